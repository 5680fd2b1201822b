// The OV5653 driver on the sensor model: start-up against the chip id, refused modes without I2C
// traffic, the frame rate of each mode measured on the simulated clock, readouts by zoom step, the
// flip, the frame-start wait, and the picture the sensor sends (its clock read back from it).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "soc/i2c.h"
#include "src/drivers/vin/ov5653.h"
#include "vin_harness.h"

namespace {

// The test bodies go to vin_run as plain function pointers, so their lambdas cannot capture;
// results leave through these globals or through static locals, and the checks run after vin_run
// returns.
int g_result;
uint64_t g_elapsed_ms;

// The sensor keeps 16-bit values high byte first: 0x07 at 0x3808 and 0x80 at 0x3809 give 0x0780,
// which is 1920.
uint32_t model16(uint16_t r) { return static_cast<uint32_t>(ov5653_model_reg(r) << 8 | ov5653_model_reg(r + 1)); }

TEST(Ov5653, InitFindsTheChipAndStartsTheSensorPath) {
  vin_run([] { g_result = sensor_init(0); }, 2000);
  EXPECT_EQ(g_result, 0);
  EXPECT_TRUE(drv_printed("chip_id = 0x51"));
  EXPECT_TRUE(drv_printed("sensor_init(), mode=0"));
  EXPECT_TRUE(drv_printed("###Binning mode:0"));
  EXPECT_TRUE(ov5653_model_streaming());
  EXPECT_EQ(model16(0x3808), 1920u);
  EXPECT_EQ(model16(0x380a), 1084u);
  EXPECT_EQ(model16(0x380c), 0x0b52u);
  EXPECT_EQ(model16(0x380e), 0x0450u);
  EXPECT_EQ(ov5653_model_reg(0x3503), 0x17) << "manual exposure and gain from the initial load";
  ASSERT_FALSE(vin_captured().empty()) << "the video input runs";
  const vin_frame& f = vin_captured().back().frame;
  EXPECT_EQ(f.width, 1920u);
  EXPECT_EQ(f.height, 1080u);
  EXPECT_EQ(f.src_y, 4u);
  EXPECT_EQ(f.format, VIN_FMT_BAYER16);
  EXPECT_GT(sensor_state.vsync_count, 30u) << "the frame-start interrupt on GPIO 70 counts";
}

// A wrong id makes sensor_init return -1, but the register load is not undone: the model still
// streams, so a caller cannot take the failure to mean a stopped sensor.
TEST(Ov5653, WrongChipIdIsReportedAndFails) {
  vin_run(
      [] {
        ov5653_model_set_chip_id(0x5650);
        g_result = sensor_init(0);
      },
      2000);
  EXPECT_EQ(g_result, -1);
  EXPECT_TRUE(drv_printed("chip_id = 0x50"));
  EXPECT_TRUE(drv_printed(" WRONG SENSOR CHIP VERSION!! Please use Versin R1B sensor!!"));
  EXPECT_TRUE(ov5653_model_streaming()) << "the sensor stays programmed";
}

class AbsentMode : public testing::TestWithParam<int> {};
int g_mode;

// The trace is cleared just before the two calls, so an empty trace proves that both refuse before
// they touch the bus. The -1 among the modes stands for an index below the table.
TEST_P(AbsentMode, IsRefusedWithTheTextAndNoI2cTraffic) {
  g_mode = GetParam();
  static int r2;
  vin_run(
      [] {
        i2c_model_clear_trace();
        g_result = sensor_init(g_mode);
        r2 = set_sensor_mode(g_mode);
      },
      100);
  EXPECT_EQ(g_result, -1);
  EXPECT_EQ(r2, -1);
  EXPECT_TRUE(drv_printed("display mode " + std::to_string(GetParam()) + " not ready yet !!"));
  EXPECT_EQ(i2c_model_trace_text(), "");
  EXPECT_FALSE(ov5653_model_streaming());
}
INSTANTIATE_TEST_SUITE_P(Modes, AbsentMode, testing::Values(4, 5, 9, 12, 17, 21, 23, -1));

struct rate_case {
  int mode;
  double fps;   // from the mode's pixel clock and HTS x VTS, to three decimals
  uint32_t width, height;
};
void PrintTo(const rate_case& c, std::ostream* os) { *os << "mode " << c.mode; }
class FrameRate : public testing::TestWithParam<rate_case> {};

// The rate over the frame starts the video input took after the mode settled, against what the
// sensor's registers and clock give.
TEST_P(FrameRate, MeasuredOnTheSimulatedClockEqualsTheRegisters) {
  g_mode = GetParam().mode;
  vin_run([] { g_result = sensor_init(g_mode); }, 4000);
  ASSERT_EQ(g_result, 0);
  const auto& starts = vin_frame_starts();
  ASSERT_GT(starts.size(), 12u);
  // Skipping the first four starts keeps the settling of the mode out of the rate. With more than
  // 12 starts required, at least 8 intervals remain; mode 13, at 9.984 frames a second, gives
  // about 39 starts in 4 s.
  size_t first = 4, last = starts.size() - 1;
  // The starts from first to last bound last - first intervals, and 1e9 turns nanoseconds into
  // seconds: 8 intervals in 0.26693 s give 29.97.
  double measured = (last - first) * 1e9 / static_cast<double>(starts[last] - starts[first]);
  // A frame lasts HTS times its total lines, where the pair at 0x350c adds lines to VTS. In mode
  // 0, 0x0b52 = 2898 and 0x0450 = 1104 give 3199392 clocks without added lines.
  double from_regs = 4.0 * sensor_modes[g_mode].input_clock /
                     (static_cast<double>(model16(0x380c)) * (model16(0x380e) + model16(0x350c)));
  EXPECT_NEAR(measured, GetParam().fps, 0.0005);
  EXPECT_NEAR(measured, from_regs, 0.001);
  const vin_frame& f = vin_captured().back().frame;
  EXPECT_EQ(f.width, GetParam().width);
  EXPECT_EQ(f.height, GetParam().height);
}
INSTANTIATE_TEST_SUITE_P(Modes, FrameRate,
                         testing::Values(rate_case{0, 29.970, 1920, 1080}, rate_case{1, 59.940, 1280, 720},
                                         rate_case{2, 29.970, 1280, 720}, rate_case{3, 29.970, 960, 720},
                                         rate_case{8, 29.970, 1296, 972}, rate_case{10, 59.940, 1280, 720},
                                         rate_case{13, 9.984, 2592, 1944}, rate_case{16, 29.970, 960, 720},
                                         rate_case{18, 120.000, 320, 240}),
                         [](const testing::TestParamInfo<rate_case>& i) { return std::to_string(i.param.mode); });

// After the zoom index is set, the mode already in use is set again; set_sensor_mode then answers
// 1, where sensor_init answers 0 on success. The window width follows from the zoom, 1920 / 4 =
// 480, while the sensor reads out a larger 1168 x 662.
TEST(Ov5653, ZoomStep60InMode0ReadsOutColumn4) {
  vin_run(
      [] {
        sensor_init(0);
        sensor_set_zoom_index(60, 0);
        g_result = set_sensor_mode(0);
      },
      2000);
  EXPECT_EQ(g_result, 1);
  EXPECT_EQ(model16(0x3808), 1168u);
  EXPECT_EQ(model16(0x380a), 662u);
  EXPECT_EQ(sensor_status_record().slots[0].win_width, 480u) << "four times zoom of 1920";
  EXPECT_TRUE(drv_printed("set_sensor_mode = 0"));
}

// Clearing the trace after the first init leaves the second one's traffic alone. The searches
// match device byte, register high and low byte, then data: 6c 38 08 05 writes 0x05 to 0x3808, the
// high byte of 1280 = 0x0500.
TEST(Ov5653, SecondInitNeitherPulsesResetNorReloads) {
  vin_run(
      [] {
        sensor_init(0);
        i2c_model_clear_trace();
        g_result = sensor_init(2);
      },
      2000);
  EXPECT_EQ(g_result, 0);
  std::string t = i2c_model_trace_text();
  EXPECT_EQ(t.find("6c 30 08"), std::string::npos) << "no software reset or wake";
  EXPECT_NE(t.find("6c 38 08 05"), std::string::npos) << "the 720p readout";
  EXPECT_EQ(model16(0x3808), 1280u);
}

// 500 waits of 1 ms: each delay ends at the second tick after it starts, as the kernel's time-outs do.
TEST(Ov5653, ModeChangeWithoutFrameStartsGivesUpAfter500Waits) {
  vin_run(
      [] {
        sensor_init(0);
        sensor_write_reg(0x3008, 0x42);   // standby: no frames
        SYSTIM a, b;
        get_tim(&a);
        set_sensor_mode(2);
        get_tim(&b);
        g_elapsed_ms = b - a;
      },
      3000);
  // A wait takes between 1 and 2 ms, which puts 500 of them between 500 and 1000 ms; the upper
  // limit leaves 100 ms for the rest of the mode change.
  EXPECT_GE(g_elapsed_ms, 500u);
  EXPECT_LT(g_elapsed_ms, 1100u);
  int waits = 0;
  for (const std::string& l : drv_prints()) waits += l.rfind("==== G_vsync_count = ", 0) == 0;
  EXPECT_GE(waits, 500);
  EXPECT_EQ(sensor_state.vsync_wait, 0u);
}

TEST(Ov5653, FlipChangesThePatternCodeAndTheColourOrder) {
  static uint8_t code_before, code_after;
  vin_run(
      [] {
        sensor_init(0);
        sensor_status_t st;
        sensor_get_status(&st);
        code_before = st.header[6];
        sensor_write_reg(0x3818, 0xa0);
        sensor_get_status(&st);
        code_after = st.header[6];
        // The pause lets frames with the new colour order arrive, about 6 at 29.97 a second, so
        // the last capture checked below is not one from before the flip.
        dly_tsk(200);
      },
      600);
  EXPECT_EQ(code_before, 1);
  EXPECT_EQ(code_after, 2);
  EXPECT_EQ(sensor_current_entry()->pipeline[0], 2);
  ASSERT_FALSE(vin_captured().empty());
  EXPECT_EQ(vin_captured().back().frame.bayer, VIN_BAYER_GRBG);
}

// The two messages are independent: 0xffff0003 prints both, 0x10002 neither, 0x20001 just the
// second. The return value is -1 in each case, so the printed text is what tells them apart.
struct command_case {
  uint32_t code;
  bool obsolete, unsupported;
};
class SensorCommand : public testing::TestWithParam<command_case> {};
TEST_P(SensorCommand, AlwaysAnswersMinusOne) {
  static uint32_t code;
  code = GetParam().code;
  vin_run([] { g_result = sensor_command(code, nullptr, 0); }, 10);
  EXPECT_EQ(g_result, -1);
  char a[64], b[64];
  snprintf(a, sizeof a, "[OV5653] WARNING: Command code 0x%08X is obsolete", code);
  snprintf(b, sizeof b, "[OV5653] Unsupported command code 0x%08X", code);
  EXPECT_EQ(drv_printed(a), GetParam().obsolete);
  EXPECT_EQ(drv_printed(b), GetParam().unsupported);
}
// Each case named by its input: unnamed, CTest would name it by the bytes of the record.
INSTANTIATE_TEST_SUITE_P(Codes, SensorCommand,
                         testing::Values(command_case{0xffff0003, true, true}, command_case{0x10002, false, false},
                                         command_case{0x10001, false, false}, command_case{0x20001, false, true},
                                         command_case{0x30002, false, true}),
                         [](const testing::TestParamInfo<command_case>& i) {
                           char name[32];
                           snprintf(name, sizeof name, "code_%08x", i.param.code);
                           return std::string(name);
                         });

// The refusal does not show in the return value, which is 0; the printed text reports it.
// Comparing the whole slot of mode 13 before and after catches a change to any field.
TEST(Ov5653, OutputSizeOutsideTheVideoModesChangesNothing) {
  static sensor_mode_slot before, after;
  vin_run(
      [] {
        sensor_init(13);
        before = sensor_status_record().slots[13];
        g_result = sensor_set_output_size(100, 100);
        after = sensor_status_record().slots[13];
      },
      3000);
  EXPECT_EQ(g_result, 0);
  EXPECT_TRUE(drv_printed("Sensor is set at wrong mode"));
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
}

// The picture: every frame shows its own time, and a frame rendered long after still shows it.
TEST(Ov5653Picture, EachFrameShowsItsTimeOnTheChartClock) {
  vin_run([] { sensor_init(0); }, 1500);
  const auto& caps = vin_captured();
  ASSERT_GT(caps.size(), 5u);
  // The check for more than 5 captures keeps the unsigned size() - 3 from wrapping.
  for (size_t i = caps.size() - 3; i < caps.size(); i++) {
    uint32_t ms = 0;
    ASSERT_TRUE(vin_read_clock(caps[i].frame, &ms)) << "frame " << i;
    EXPECT_EQ(ms, caps[i].frame.time / SIM_MS);
  }
  EXPECT_NE(vin_render(caps[caps.size() - 2].frame), vin_render(caps.back().frame)) << "the chart moves";
}

class ClockInEveryReadout : public testing::TestWithParam<int> {};
TEST_P(ClockInEveryReadout, ReadsBackTheFrameTime) {
  g_mode = GetParam();
  vin_run([] { sensor_init(g_mode); }, 1500);
  ASSERT_FALSE(vin_captured().empty());
  uint32_t ms = 0;
  ASSERT_TRUE(vin_read_clock(vin_captured().back().frame, &ms));
  EXPECT_EQ(ms, vin_captured().back().frame.time / SIM_MS);
}
INSTANTIATE_TEST_SUITE_P(Modes, ClockInEveryReadout, testing::Values(1, 3, 8, 13, 18));

TEST(Ov5653Picture, MirroredAndFlippedPictureStillShowsTheClock) {
  vin_run(
      [] {
        sensor_init(18);
        sensor_write_reg(0x3818, 0x80 | 0x40 | 0x20);
      },
      1500);
  ASSERT_FALSE(vin_captured().empty());
  // c.sensor is the state stored when the frame arrived, so the flags prove that this very frame
  // was turned both ways; vin_read_clock must then undo both turns.
  const vin_capture& c = vin_captured().back();
  EXPECT_TRUE(c.sensor.flip && c.sensor.mirror);
  uint32_t ms = 0;
  ASSERT_TRUE(vin_read_clock(c.frame, &ms));
  EXPECT_EQ(ms, c.frame.time / SIM_MS);
}

}   // namespace
