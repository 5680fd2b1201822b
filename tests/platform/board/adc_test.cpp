// The ADC model through its registers, and what drives its channels: the event verb "adc", the panel's
// ladder keys and GPIO keys through the verb "key".
#include <gtest/gtest.h>

#include <string>

#include "board_run.h"
#include "chips/panel_keys.h"
#include "events.h"
#include "io.h"
#include "sim.h"
#include "soc/adc.h"
#include "soc/gpio.h"

namespace adc_test {

// Bit 0 of CONTROL is the done flag and writing 2 starts a conversion. Channel c's result is at
// DATA0 + 4 * c, so DATA0 + 4 is channel 1.
constexpr uint32_t CONTROL = ADC_BASE + 0x00, DATA0 = ADC_BASE + 0x04, ENABLE = ADC_BASE + 0x14,
                   POWER = ADC_BASE + 0x18;

void board() {
  board_config cfg;
  board_create(cfg);
}

// A polled conversion as the driver makes it; false when the done bit never came.
bool convert(uint32_t out[4]) {
  // This write also drops the done bit of the conversion before, so the poll below cannot end on a
  // stale result.
  writel(CONTROL, 2);
  int polls = 0;
  while (!(readl(CONTROL) & 1u)) {
    // The limit turns a converter that never finishes into a false return; without it the stuck
    // case would loop forever.
    if (++polls > 10000) return false;
    cpu_relax();
  }
  for (int c = 0; c < 4; c++) out[c] = readl(DATA0 + 4 * c);
  return true;
}

TEST(AdcModel, ConversionLatchesAllFourChannelsAfterTheConversionTime) {
  board();
  uint32_t v[4];
  ASSERT_TRUE(convert(v));
  EXPECT_EQ(v[0], 1023u) << "no key pressed";
  EXPECT_EQ(v[3], 900u) << "a charged battery";
  adc_model_set_input(1, 321);
  writel(CONTROL, 2);
  EXPECT_EQ(readl(CONTROL) & 1u, 0u);
  // The input became 321 before the start, yet the register must not show it until the conversion
  // time has passed.
  EXPECT_EQ(readl(DATA0 + 4), 0u) << "results latch only when the conversion ends";
  board_run_for(ADC_CONVERSION_TIME);
  EXPECT_EQ(readl(CONTROL) & 1u, 1u);
  EXPECT_EQ(readl(DATA0 + 4), 321u);
  adc_model_set_input(2, 5000);
  ASSERT_TRUE(convert(v));
  EXPECT_EQ(v[2], 1023u) << "inputs saturate at full scale";
  // Two calls of convert and the one start written by hand make three.
  EXPECT_EQ(adc_model_conversions(), 3u);
}

TEST(AdcModel, PowerEnableAndControlBitTwoAreKept) {
  board();
  // Bit 2 reads as set on a fresh board, before any write, so only the write of 0 further down
  // shows that it can be cleared.
  EXPECT_EQ(readl(CONTROL) & 4u, 4u);
  writel(ENABLE, 1);
  writel(POWER, 1);
  EXPECT_TRUE(adc_model_powered());
  writel(CONTROL, 0);
  EXPECT_EQ(readl(CONTROL) & 4u, 0u);
  EXPECT_EQ(readl(ENABLE), 1u);
}

TEST(AdcModel, StuckConverterNeverSetsDone) {
  board();
  adc_model_set_stuck(true);
  uint32_t v[4];
  EXPECT_FALSE(convert(v));
}

TEST(AdcModel, EventVerbSetsAChannelAndRefusesBadArguments) {
  board();
  std::string error;
  ASSERT_TRUE(board_run_verb("adc 3 612", &error)) << error;
  EXPECT_EQ(adc_model_input(3), 612u);
  // The verb is stricter than adc_model_set_input: 1024 is refused here, where the call saturates
  // 5000 to 1023. Channels end at 3, and a missing, extra, negative or non-numeric argument is
  // refused too.
  for (const char* bad : {"adc 4 1", "adc 0 1024", "adc 0", "adc x 1", "adc 0 1 2", "adc -1 5"})
    EXPECT_FALSE(board_run_verb(bad, &error)) << bad;
}

// Each case sets one of pin and ladder and leaves the other at -1; the test looks at pin first.
struct key_case {
  int id;
  int pin;      // GPIO key, or -1
  int ladder;   // channel-0 value while pressed, or -1
};
class PanelKey : public testing::TestWithParam<key_case> {};

TEST_P(PanelKey, KeyVerbHoldsTheKeyForItsTime) {
  const key_case& k = GetParam();
  board();
  std::string error;
  ASSERT_TRUE(board_run_verb("key " + std::to_string(k.id) + " 200", &error)) << error;
  // A pressed GPIO key pulls its pin low, while a ladder key puts its own value on channel 0. The
  // model's input is read directly, so no conversion is needed.
  auto pressed = [&] {
    return k.pin >= 0 ? !gpio_model_pin_level(k.pin) : adc_model_input(0) == static_cast<uint32_t>(k.ladder);
  };
  EXPECT_TRUE(pressed());
  // The checks at 199 ms and 201 ms bracket the 200 ms hold without depending on the order of
  // events at its exact end.
  board_run_for(199 * SIM_MS);
  EXPECT_TRUE(pressed());
  board_run_for(2 * SIM_MS);
  EXPECT_FALSE(pressed());
  EXPECT_EQ(adc_model_input(0), 1023u);
}
INSTANTIATE_TEST_SUITE_P(Panel, PanelKey,
                         testing::Values(key_case{14, 50, -1}, key_case{10, 71, -1}, key_case{17, -1, 50},
                                         key_case{15, -1, 175}, key_case{3, -1, 375}, key_case{2, -1, 575}),
                         [](const testing::TestParamInfo<key_case>& i) { return "key" + std::to_string(i.param.id); });

TEST(AdcModel, KeyVerbRefusesKeysTheBoardHasNot) {
  board();
  std::string error;
  // Key 14 exists, so its three lines fail on the time alone: missing, negative, or followed by an
  // extra argument.
  for (const char* bad : {"key 11 100", "key 14", "key 14 -5", "key 14 10 20"})
    EXPECT_FALSE(board_run_verb(bad, &error)) << bad;
}

}   // namespace adc_test
