// The ADV7403 driver on the decoder model with its composite source: start-up and the register
// tables, NTSC and PAL found and locked, the loss of the source, the component measurement, the
// raw composite state, and the fields the video input takes.
#include <gtest/gtest.h>

#include <string>

#include "chips/adv7403.h"
#include "chips/scene.h"
#include "soc/i2c.h"
#include "soc/vin.h"
#include "src/drivers/vin/adv7403.h"
#include "src/drivers/vout/vdev.h"
#include "vin_harness.h"

namespace {

int g_result;
uint8_t g_mode;

// The drivers stage's registration, as vin_dec_init runs it.
void registered() { vin_dec_init(); }

// Through the registry, whose set-mode slot carries the mode number in its first word.
int set_mode(uint32_t mode, uint32_t arg) {
  return vin_dec_set_mode(reinterpret_cast<const void*>(static_cast<uintptr_t>(mode)), arg);
}

// The chart's clock read on a rendered frame (or field: its rows are every other line of the
// picture) shows the frame's time.
bool shows_its_time(const vin_frame& f, const std::vector<uint8_t>& px) {
  uint32_t row = static_cast<uint32_t>((SCENE_CLOCK_V0 + SCENE_CLOCK_V1) / 2 * f.height);
  std::vector<float> luma(f.width);
  for (uint32_t x = 0; x < f.width; x++) luma[x] = px[row * f.bytes_per_line + 2 * x + 1];
  uint32_t ms = 0;
  return scene_read_clock(luma.data(), static_cast<int>(f.width), 0.5 / f.width, (f.width - 0.5) / f.width, &ms) &&
         ms == f.time / SIM_MS;
}

TEST(Adv7403, BeforeTheFirstSetModeItAnswersNotSetUpWithoutI2cTraffic) {
  static int lock, detect;
  vin_run(
      [] {
        registered();
        i2c_model_clear_trace();
        lock = vin_dec_get_lock_status();
        detect = vin_dec_detect_standard(&g_mode);
      },
      10);
  EXPECT_EQ(lock, 0x80);
  EXPECT_EQ(detect, 0x80);
  EXPECT_EQ(i2c_model_trace_text(), "");
}

TEST(Adv7403, ARegistryWithoutTheDecoderAnswersAbsent) {
  static int lock, init;
  vin_run(
      [] {
        vin_dec_clear();
        lock = vin_dec_get_lock_status();
        init = vin_dec_init_device();
      },
      10);
  EXPECT_EQ(lock, 0x80);
  EXPECT_EQ(init, -1);
}

TEST(Adv7403, CompositeModeWithAnotherArgumentWritesNoTable) {
  static uint32_t control;
  vin_run(
      [] {
        registered();
        i2c_model_clear_trace();
        g_result = set_mode(15, 1);
        control = vin_model_reg(0);
      },
      500);
  EXPECT_EQ(g_result, 0);
  std::string t = i2c_model_trace_text();
  EXPECT_NE(t.find("42 0f 80"), std::string::npos) << "the decoder is reset";
  EXPECT_EQ(t.find("42 e9"), std::string::npos) << "no composite table";
  EXPECT_EQ(adv7403_state.cvbs_set, 1);
  EXPECT_EQ(control & ~0x100u, 0x9090u) << "the composite class word, enabled";
  EXPECT_EQ(vin_model_reg(0x2c), 12u);
  EXPECT_EQ(vin_model_reg(0x30), (1439u << 16) | 251u);
}

struct std_case {
  const char* name;
  adv7403_source source;
  uint32_t mode, arg;
  int result;
  uint8_t detected;
  const char* text;
  uint8_t e9;   // the table's standard register
};
void PrintTo(const std_case& c, std::ostream* os) { *os << c.name; }
class Standard : public testing::TestWithParam<std_case> {};
const std_case* g_std;

TEST_P(Standard, IsDetectedLockedAndCaptured) {
  g_std = &GetParam();
  static int lock;
  vin_run(
      [] {
        adv7403_model_set_source(g_std->source);
        registered();
        set_mode(g_std->mode, g_std->arg);
        dly_tsk(100);
        g_mode = 0xee;
        g_result = vin_dec_detect_standard(&g_mode);
        lock = vin_dec_get_lock_status();
      },
      2000);
  EXPECT_EQ(g_result, GetParam().result);
  if (GetParam().result == 0) {
    EXPECT_EQ(g_mode, GetParam().detected);
    EXPECT_TRUE(drv_printed(GetParam().text));
    EXPECT_EQ(lock & 0x2, 0x2) << "composite locked";
    EXPECT_TRUE(drv_printed("Composite input is locked"));
    ASSERT_FALSE(vin_captured().empty());
    const vin_frame& f = vin_captured().back().frame;
    EXPECT_EQ(f.format, VIN_FMT_UYVY);
    EXPECT_EQ(f.width, 720u);
    EXPECT_EQ(f.height, GetParam().mode == ADV7403_MODE_PAL ? 288u : 240u) << "the mode's window";
    EXPECT_TRUE(f.interlaced);
    // Fields at the standard's rate.
    const auto& starts = vin_frame_starts();
    ASSERT_GT(starts.size(), 20u);
    double rate = (starts.size() - 11) * 1e9 / static_cast<double>(starts.back() - starts[10]);
    EXPECT_NEAR(rate, GetParam().source == ADV7403_SOURCE_PAL ? 50.0 : 59.94, 0.01);
  } else {
    EXPECT_EQ(g_mode, 0xff);
  }
  EXPECT_EQ(adv7403_model_reg(0, 0xe9), GetParam().e9);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, Standard,
    testing::Values(std_case{"ntsc_set_a", ADV7403_SOURCE_NTSC, 15, 2, 0, 15, "NTSC signal detected!", 0x14},
                    std_case{"pal_set_b", ADV7403_SOURCE_PAL, 31, 3, 0, 31, "PAL signal detected!", 0x07},
                    std_case{"pal_source_on_an_ntsc_set_up", ADV7403_SOURCE_PAL, 15, 2, 0, 31, "PAL signal detected!",
                             0x14},
                    std_case{"no_source", ADV7403_SOURCE_NONE, 15, 2, -2, 0xff, "", 0x14}),
    [](const testing::TestParamInfo<std_case>& i) { return std::string(i.param.name); });

TEST(Adv7403, LossOfTheSourceIsReportedAndTheFieldsStop) {
  static int before, after;
  static uint64_t fields_at_loss;
  vin_run(
      [] {
        adv7403_model_set_source(ADV7403_SOURCE_NTSC);
        registered();
        set_mode(15, 2);
        dly_tsk(100);
        before = vin_dec_get_lock_status();
        adv7403_model_set_source(ADV7403_SOURCE_NONE);
        fields_at_loss = adv7403_model_fields();
        dly_tsk(50);
        after = vin_dec_get_lock_status();
        g_result = vin_dec_detect_standard(&g_mode);
      },
      2000);
  EXPECT_EQ(before & 0x3, 0x2) << "the composite input locked, the component processor not";
  EXPECT_EQ(after & 0x3, 0x0);
  EXPECT_FALSE(drv_printed("Input is unlocked")) << "no component input was locked";
  EXPECT_TRUE(drv_printed("Composite Input is unlocked"));
  EXPECT_EQ(g_result, -2);
  EXPECT_EQ(adv7403_model_fields(), fields_at_loss);
}

TEST(Adv7403, ComponentMeasurementOf480pIsMode3AndARateCountOf1755ChangesNothing) {
  static adv7403_mode_t table[ADV7403_MODES];
  vin_run(
      [] {
        registered();
        set_mode(3, 0);
        // Block length 6840 at 27 MHz is 7255 at 28.636 MHz; 1755 x 28.63636 / 27 is a count of 1862.
        adv7403_model_set_measurement(7255, 6, 550, 1862);
        g_result = vin_dec_detect_standard(&g_mode);
        vin_dec_get_mode_table(table);
      },
      2000);
  EXPECT_EQ(g_result, 0);
  EXPECT_EQ(g_mode, 3);
  EXPECT_EQ(table[3].rate, 1) << "unchanged";
  EXPECT_EQ(adv7403_model_reg(0, 0x86), 0x02);
}

// The component source the event verb plugs: each standard's measurement is the decoder's mode of
// it (480p 3, 720p 2, 1080i 1) at the mode's own rate; unplugged, nothing is detected and the input
// reports its loss.
struct component_case {
  const char* name;
  adv7403_component source;
  int result, mode;
  uint8_t rate;
};
class Adv7403Component : public testing::TestWithParam<component_case> {};
const component_case* g_component;
TEST_P(Adv7403Component, APluggedStandardIsDetectedAsItsModeAndItsLossIsReported) {
  g_component = &GetParam();
  static adv7403_mode_t table[ADV7403_MODES];
  static int lock_after;
  vin_run(
      [] {
        registered();
        set_mode(3, 0);
        vin_dec_get_lock_status();
        adv7403_model_set_component(g_component->source);
        g_result = vin_dec_detect_standard(&g_mode);
        vin_dec_get_mode_table(table);
        adv7403_model_set_component(ADV7403_COMPONENT_NONE);
        lock_after = vin_dec_get_lock_status();
      },
      3000);
  EXPECT_EQ(g_result, GetParam().result);
  EXPECT_EQ(g_mode, GetParam().mode);
  if (GetParam().mode != 0xff) {
    EXPECT_EQ(table[GetParam().mode].rate, GetParam().rate);
    EXPECT_TRUE(drv_printed("Input is unlocked")) << "the unplugging";
  }
  EXPECT_EQ(lock_after & 0x1, 0);
}
INSTANTIATE_TEST_SUITE_P(Sources, Adv7403Component,
                         testing::Values(component_case{"p480", ADV7403_COMPONENT_480P, 0, 3, 1},
                                         component_case{"p720", ADV7403_COMPONENT_720P, 0, 2, 1},
                                         component_case{"i1080", ADV7403_COMPONENT_1080I, 0, 1, 0},
                                         component_case{"none", ADV7403_COMPONENT_NONE, -2, 0xff, 0}),
                         [](const testing::TestParamInfo<component_case>& i) { return std::string(i.param.name); });

// A plugged component source in its own mode goes out on the 16-bit bus: the mode's window is the
// picture (a pixel a sample), 480p and 720p as whole frames, 1080i as alternating fields, all at
// 59.94 a second; the chart's clock reads the frame's time, and the frames stop when it is unplugged.
struct component_out_case {
  const char* name;
  adv7403_component source;
  uint32_t mode, width, height;
  bool interlaced;
};
class Adv7403ComponentOut : public testing::TestWithParam<component_out_case> {};
const component_out_case* g_out;
TEST_P(Adv7403ComponentOut, GoesOutAsItsModesWindow) {
  g_out = &GetParam();
  static uint64_t at_unplug;
  vin_run(
      [] {
        adv7403_model_set_component(g_out->source);
        registered();
        set_mode(g_out->mode, 0);
        dly_tsk(300);
        adv7403_model_set_component(ADV7403_COMPONENT_NONE);
        at_unplug = adv7403_model_fields();
      },
      100);
  EXPECT_EQ(adv7403_model_fields(), at_unplug) << "nothing after the unplugging";
  const auto& got = vin_captured();
  ASSERT_GT(got.size(), 10u);
  const vin_frame& f = got.back().frame;
  EXPECT_EQ(f.format, VIN_FMT_UYVY);
  EXPECT_EQ(f.width, GetParam().width);
  EXPECT_EQ(f.height, GetParam().height);
  EXPECT_EQ(f.interlaced, GetParam().interlaced);
  EXPECT_EQ(f.field, GetParam().interlaced ? 1u - got[got.size() - 2].frame.field : 0u);
  const auto& starts = vin_frame_starts();
  double rate = (starts.size() - 6) * 1e9 / static_cast<double>(starts.back() - starts[5]);
  EXPECT_NEAR(rate, 59.94, 0.01);
  std::vector<uint8_t> px(vin_frame_bytes(f));
  ASSERT_TRUE(vin_frame_render(f, px.data(), f.bytes_per_line));
  // The window holds the picture to its edges: no black blanking in its corners.
  for (size_t at : {size_t{1}, size_t{f.bytes_per_line} - 1, px.size() - f.bytes_per_line + 1, px.size() - 1})
    EXPECT_GT(px[at], 40) << "luma at byte " << at;
  EXPECT_TRUE(shows_its_time(f, px));
}
INSTANTIATE_TEST_SUITE_P(Sources, Adv7403ComponentOut,
                         testing::Values(component_out_case{"p480", ADV7403_COMPONENT_480P, 3, 720, 480, false},
                                         component_out_case{"p720", ADV7403_COMPONENT_720P, 2, 1280, 720, false},
                                         component_out_case{"i1080", ADV7403_COMPONENT_1080I, 1, 1920, 540, true}),
                         [](const testing::TestParamInfo<component_out_case>& i) { return std::string(i.param.name); });

TEST(Adv7403, ARateCountOf60HzMakes480pSixty) {
  static adv7403_mode_t table[ADV7403_MODES];
  vin_run(
      [] {
        registered();
        set_mode(3, 0);
        adv7403_model_set_measurement(7255, 6, 550, 1861);   // 1754: 60 Hz
        vin_dec_detect_standard(&g_mode);
        vin_dec_get_mode_table(table);
      },
      2000);
  EXPECT_EQ(table[3].rate, 60);
}

struct raw_case {
  int first, second;
  int cvbs_bit;   // at the second poll
};
class RawComposite : public testing::TestWithParam<raw_case> {};
const raw_case* g_raw;
TEST_P(RawComposite, AlternatingStatesReportUnlocked) {
  g_raw = &GetParam();
  static int second;
  vin_run(
      [] {
        registered();
        set_mode(15, 2);
        adv7403_model_force_raw_status(g_raw->first);
        vin_dec_get_lock_status();
        adv7403_model_force_raw_status(g_raw->second);
        second = vin_dec_get_lock_status();
      },
      1000);
  EXPECT_EQ((second >> 1) & 1, GetParam().cvbs_bit);
}
// Each case named by its input: unnamed, CTest would name it by the bytes of the record.
INSTANTIATE_TEST_SUITE_P(Cases, RawComposite,
                         testing::Values(raw_case{6, 7, 0}, raw_case{7, 7, 1}, raw_case{7, 6, 0}, raw_case{6, 6, 1}),
                         [](const testing::TestParamInfo<raw_case>& i) {
                           return "states_" + std::to_string(i.param.first) + "_" + std::to_string(i.param.second);
                         });

TEST(Adv7403, DecodedPictureShowsTheChartClock) {
  vin_run(
      [] {
        adv7403_model_set_source(ADV7403_SOURCE_PAL);
        registered();
        set_mode(31, 2);
      },
      600);
  ASSERT_FALSE(vin_captured().empty());
  const vin_frame& f = vin_captured().back().frame;
  std::vector<uint8_t> px(vin_frame_bytes(f));
  ASSERT_TRUE(vin_frame_render(f, px.data(), f.bytes_per_line));
  EXPECT_TRUE(shows_its_time(f, px));
}

}   // namespace
