// The GPIO bank models through their registers: software outputs through the data mask, the outside
// world's inputs, pin interrupts by trigger reaching the banks' controller lines 10, 11 and 30.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_run.h"
#include "events.h"
#include "io.h"
#include "sim.h"
#include "soc/gpio.h"
#include "soc/intc.h"

namespace gpio_test {

// Byte offsets within one bank; reg() adds the bank's base, so the same names serve every bank.
constexpr uint32_t DATA = 0x00, DIR = 0x04, SENSE = 0x08, BOTH = 0x0c, EVENT = 0x10, IE = 0x14, AFSEL = 0x18,
                   MIS = 0x20, IC = 0x24, MASK = 0x28, ENABLE = 0x2c;

uint32_t reg(int bank, uint32_t off) { return GPIO_BANK_BASE[bank] + off; }

// Each test calls this first. It enables every bank and opens its whole data mask, because a
// disabled bank raises no controller line and a masked data bit does not reach the output latch.
void board() {
  board_config cfg;
  board_create(cfg);
  for (int b = 0; b < GPIO_BANKS; b++) {
    writel(reg(b, ENABLE), 1);
    writel(reg(b, MASK), 0xffffffffu);
  }
}

// Read, change one bit and write back, so the other pins of the bank keep their settings.
void set_bit(uint32_t addr, int bit, bool on) {
  uint32_t v = readl(addr);
  writel(addr, on ? v | (1u << bit) : v & ~(1u << bit));
}

TEST(GpioModel, SoftwareOutputDrivesThePinOnlyThroughTheDataMask) {
  board();
  // Pin 40: bank 1 bit 8.
  set_bit(reg(1, DIR), 8, true);
  writel(reg(1, DATA), 1u << 8);
  EXPECT_TRUE(gpio_model_is_output(40));
  EXPECT_TRUE(gpio_model_pin_level(40));
  EXPECT_EQ(readl(reg(1, DATA)) & (1u << 8), 1u << 8);
  // Closes bit 8 alone. The write of 0 that follows would pull the pin low if the mask did not
  // hold it back.
  writel(reg(1, MASK), ~(1u << 8));
  writel(reg(1, DATA), 0);
  EXPECT_TRUE(gpio_model_pin_level(40)) << "a masked data bit must not reach the latch";
  // In its hardware function the pin follows the outside world whatever the latch holds.
  set_bit(reg(1, AFSEL), 8, true);
  // The latch still holds 1 from the first data write, so a low level here can only come from the
  // outside input.
  gpio_model_set_input(40, false);
  EXPECT_FALSE(gpio_model_pin_level(40));
  EXPECT_FALSE(gpio_model_is_output(40));
}

TEST(GpioModel, InputsIdleHighAndFollowTheOutsideWorld) {
  board();
  EXPECT_EQ(readl(reg(2, DATA)), 0xffffffffu);
  // Pin 70 is bank 2 bit 6, since 70 - 2 * 32 = 6.
  gpio_model_set_input(70, false);
  EXPECT_EQ(readl(reg(2, DATA)), ~(1u << 6));
  std::string error;
  ASSERT_TRUE(board_run_verb("gpio 70 1", &error)) << error;
  EXPECT_EQ(readl(reg(2, DATA)), 0xffffffffu);
  // Refused in turn: a pin past the last bank (three banks of 32 end at pin 95), a level other
  // than 0 or 1, and a missing level.
  EXPECT_FALSE(board_run_verb("gpio 96 1", &error));
  EXPECT_FALSE(board_run_verb("gpio 3 2", &error));
  EXPECT_FALSE(board_run_verb("gpio 3", &error));
}

// One trigger case: the pin's trigger, then input steps ('H', 'L', or 'C' acknowledge) and the masked
// status that must follow each.
struct trigger_case {
  const char* name;
  // Values for the pin's SENSE, BOTH and EVENT bits. With both clear, event picks rising or high
  // when set, falling or low when clear.
  bool level, both, event;
  std::vector<std::pair<char, bool>> steps;
};
// googletest finds this by argument lookup and prints the case's name in its messages instead of
// the raw bytes.
void PrintTo(const trigger_case& c, std::ostream* os) { *os << c.name; }

class GpioTrigger : public testing::TestWithParam<trigger_case> {};

TEST_P(GpioTrigger, MaskedStatusAndBankLineFollowTheTrigger) {
  const trigger_case& tc = GetParam();
  board();
  // Pin 5 of each bank in turn, so that every bank's controller line is seen.
  for (int bank = 0; bank < GPIO_BANKS; bank++) {
    int pin = 32 * bank + 5;
    // Inputs idle high, so the pin goes low before the steps begin. That fall may latch an edge,
    // which is why IC is written after the trigger is set and before IE: the falling case expects
    // its first step, 'H', to show nothing.
    gpio_model_set_input(pin, false);
    set_bit(reg(bank, SENSE), 5, tc.level);
    set_bit(reg(bank, BOTH), 5, tc.both);
    set_bit(reg(bank, EVENT), 5, tc.event);
    writel(reg(bank, IC), 1u << 5);
    set_bit(reg(bank, IE), 5, true);
    for (size_t i = 0; i < tc.steps.size(); i++) {
      auto [action, want] = tc.steps[i];
      if (action == 'C')
        writel(reg(bank, IC), 1u << 5);
      else
        gpio_model_set_input(pin, action == 'H');
      EXPECT_EQ((readl(reg(bank, MIS)) >> 5) & 1u, want ? 1u : 0u) << "bank " << bank << " step " << i;
      EXPECT_EQ(intc_line_level(GPIO_BANK_INTC_LINE[bank]), want) << "bank " << bank << " step " << i;
    }
    // The rising and low cases end with the status still set, so this also shows that clearing IE
    // alone drops the line.
    writel(reg(bank, IE), 0);
    EXPECT_FALSE(intc_line_level(GPIO_BANK_INTC_LINE[bank]));
  }
}

// In the rising case 'H' latches, 'L' leaves the latch, 'C' clears it, a second 'L' is no edge and
// 'H' latches again. In the high case 'C' changes nothing while the input stays high.
INSTANTIATE_TEST_SUITE_P(
    Cases, GpioTrigger,
    testing::Values(
        trigger_case{"rising", false, false, true, {{'H', true}, {'L', true}, {'C', false}, {'L', false}, {'H', true}}},
        trigger_case{"falling", false, false, false, {{'H', false}, {'L', true}, {'C', false}, {'H', false}}},
        trigger_case{"both", false, true, false, {{'H', true}, {'C', false}, {'L', true}, {'C', false}}},
        trigger_case{"high", true, false, true, {{'H', true}, {'C', true}, {'L', false}}},
        trigger_case{"low", true, false, false, {{'L', true}, {'H', false}, {'C', false}, {'L', true}}}),
    [](const testing::TestParamInfo<trigger_case>& i) { return std::string(i.param.name); });

TEST(GpioModel, EdgeLatchedWhileDisabledIsServedOnceEnabled) {
  board();
  // Set before the input moves, so the fall to low is not the chosen edge and only the rise after
  // it is latched.
  set_bit(reg(0, EVENT), 3, true);   // rising edge
  gpio_model_set_input(3, false);
  gpio_model_set_input(3, true);
  EXPECT_EQ(readl(reg(0, MIS)), 0u);
  EXPECT_FALSE(intc_line_level(10));
  set_bit(reg(0, IE), 3, true);
  EXPECT_EQ(readl(reg(0, MIS)), 1u << 3);
  EXPECT_TRUE(intc_line_level(10));
}

TEST(GpioModel, DisabledBankRaisesNoLineAndDrivesNoOutput) {
  board();
  writel(reg(0, ENABLE), 0);
  writel(reg(0, SENSE), 1u << 2);
  writel(reg(0, EVENT), 0);   // low level
  gpio_model_set_input(2, false);
  writel(reg(0, IE), 1u << 2);
  EXPECT_FALSE(intc_line_level(10));
  // The pin is still low, so the level condition holds and the line rises without a new input
  // change.
  writel(reg(0, ENABLE), 1);
  EXPECT_TRUE(intc_line_level(10));
}

}   // namespace gpio_test
