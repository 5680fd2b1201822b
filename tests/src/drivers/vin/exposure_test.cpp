// Exposure, gain and frame rate: the tables' rules and telling rows, what each setting writes to the
// sensor, when the sensor applies it, and what it does to the picture's level.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <thread>

#include "chips/flash_unit.h"
#include "chips/scene.h"
#include "events.h"
#include "host_workers.h"
#include "platform/dsp/dsp_picture.h"
#include "soc/gpio.h"
#include "soc/i2c.h"
#include "src/drivers/vin/ov5653.h"
#include "src/image/img_kernel.h"
#include "vin_harness.h"

namespace {

int g_result;

uint32_t model16(uint16_t r) { return static_cast<uint32_t>(ov5653_model_reg(r) << 8 | ov5653_model_reg(r + 1)); }
uint32_t model_exposure_lines() {
  return (static_cast<uint32_t>(ov5653_model_reg(0x3500)) << 12) | (ov5653_model_reg(0x3501) << 4) |
         (ov5653_model_reg(0x3502) >> 4);
}

// ---- Tables ----

TEST(ExposureTables, TellingRowsAndTheRule) {
  EXPECT_EQ(sensor_exposure_time[0], 4096000000u);
  EXPECT_EQ(sensor_exposure_time[384], 512000000u);
  EXPECT_EQ(sensor_exposure_time[850], 40960000u);
  EXPECT_EQ(sensor_exposure_time[1012], 17066667u);
  EXPECT_EQ(sensor_exposure_time[1024], 16000000u);
  EXPECT_EQ(sensor_exposure_time[2047], 68526u);
  for (int i = 1; i < SENSOR_SHUTTER_INDICES; i++) {
    ASSERT_LT(sensor_exposure_time[i], sensor_exposure_time[i - 1]) << "the times fall with the index: " << i;
    double rule = 4096000000.0 * std::exp2(-i / 128.0);
    ASSERT_NEAR(sensor_exposure_time[i] / rule, 1.0, 0.10) << i;
  }
  struct row {
    int index;
    uint16_t code;
    int16_t log;
  };
  for (const row& r : {row{0, 0x4050, 3000}, row{384, 0x400a, 0}, row{400, 0xc00a, -125}, row{1012, 0xc12b, -4906},
                       row{2047, 0x9fd3, -12992}}) {
    EXPECT_EQ(sensor_exposure_fraction[r.index].code, r.code) << r.index;
    EXPECT_EQ(sensor_exposure_fraction[r.index].log, r.log) << r.index;
  }
}

TEST(ExposureTables, FractionsDecodeToNominalTimes) {
  struct row {
    int index;
    uint32_t num, den;
  };
  for (const row& r : {row{0, 8, 1}, row{384, 1, 1}, row{1012, 10, 300}, row{1140, 10, 600}, row{2047, 1, 8147}}) {
    uint32_t n = 0, d = 0;
    ASSERT_EQ(sensor_get_shutter_fraction(r.index, &n, &d), 0);
    EXPECT_EQ(n, r.num) << r.index;
    EXPECT_EQ(d, r.den) << r.index;
  }
  uint32_t n, d;
  EXPECT_EQ(sensor_get_shutter_fraction(2048, &n, &d), -1);
}

TEST(GainTable, FollowsTheRuleWithTheMaximumAtIndexZero) {
  EXPECT_EQ(sensor_gain_table[96].linear, 256u);
  EXPECT_EQ(sensor_gain_table[96].log, 0);
  EXPECT_EQ(sensor_gain_table[80].r350b, 0x10u);
  EXPECT_EQ(sensor_gain_table[74].log, 1459);
  EXPECT_EQ(sensor_gain_table[0].linear, 15872u);
  EXPECT_EQ(sensor_gain_table[0].log, 5954);
  EXPECT_EQ(sensor_gain_table[0].r350a << 8 | sensor_gain_table[0].r350b, 0x1ff);
  for (int i = 1; i < SENSOR_GAIN_ENTRIES; i++) {
    int n = 96 - i;
    EXPECT_EQ(sensor_gain_table[i].r350a << 8 | sensor_gain_table[i].r350b, ((1 << (n / 16)) - 1) << 4 | (n % 16)) << i;
  }
}

// ---- What reaches the sensor ----

struct shutter_case {
  const char* name;
  int mode, setting, index;
  int result;
  uint32_t lines;   // written exposure in lines
  uint32_t extra;   // 0x350c-0x350d
};
void PrintTo(const shutter_case& c, std::ostream* os) { *os << c.name; }
class Shutter : public testing::TestWithParam<shutter_case> {};
const shutter_case* g_shutter;

// Mode 0: 2898 pixel clocks a line at 95,885,776 Hz are 30,223 ns, 15,474 in microseconds x 512.
TEST_P(Shutter, WritesTheLinesTheLineTimeGives) {
  g_shutter = &GetParam();
  vin_run(
      [] {
        sensor_init(g_shutter->mode);
        g_result = sensor_set_shutter(g_shutter->setting, g_shutter->index);
      },
      1500);
  EXPECT_EQ(g_result, GetParam().result);
  if (GetParam().result != 0) return;
  EXPECT_EQ(model_exposure_lines(), GetParam().lines);
  EXPECT_EQ(model16(0x350c), GetParam().extra);
  EXPECT_EQ(sensor_mode_info.shutter_index, GetParam().index);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, Shutter,
    testing::Values(shutter_case{"sixtieth", 0, 0, 1140, 0, 551, 0},
                    shutter_case{"hundred_twentieth", 0, 0, 1268, 0, 275, 0},
                    shutter_case{"thirtieth_is_limited_to_vts_minus_4", 0, 0, 1012, 0, 0x44c, 0},
                    shutter_case{"a_second_in_video_too", 0, 0, 384, 0, 0x44c, 0},
                    // Still: 30,217 ns lines at 95,904,096 Hz (15,471); 40,960,000 / 15,471 = 2647 lines.
                    shutter_case{"still_extends_the_frame", 0, 1, 850, 0, 2647 - 4, 2647 - 0x450},
                    shutter_case{"index_0", 0, 0, 0, -1, 0, 0}, shutter_case{"index_2048", 0, 0, 2048, -1, 0, 0}),
    [](const testing::TestParamInfo<shutter_case>& i) { return std::string(i.param.name); });

TEST(Shutter, TimeSearchTakesTheNearestIndexAndATieKeepsTheLonger) {
  static uint16_t exact, between;
  vin_run(
      [] {
        sensor_init(0);
        sensor_set_shutter_time(0, 17066667);
        sensor_get_shutter_index(&exact);
        // Nearer to index 1140's time than to 1139's.
        sensor_set_shutter_time(0, sensor_exposure_time[1140] + 10);
        sensor_get_shutter_index(&between);
      },
      1500);
  EXPECT_EQ(exact, 1012);
  EXPECT_EQ(between, 1140);
}

struct gain_case {
  const char* name;
  int mode;
  int kind;   // 0 index, 1 dB, 2 gain (log2 x 1000)
  int value;
  int result;
  uint32_t reg;   // 0x350a-0x350b
  uint8_t r3613;
  uint16_t index;   // stored
  int16_t log;      // stored
};
void PrintTo(const gain_case& c, std::ostream* os) { *os << c.name; }
class Gain : public testing::TestWithParam<gain_case> {};
const gain_case* g_gain;

TEST_P(Gain, ReachesTheGainRegistersAsTheTableGives) {
  g_gain = &GetParam();
  vin_run(
      [] {
        sensor_init(g_gain->mode);
        sensor_write_reg(0x350a, 0x01);   // something else, so that a write shows
        sensor_write_reg(0x350b, 0x23);
        g_result = g_gain->kind == 0   ? sensor_set_agc_index(g_gain->value)
                   : g_gain->kind == 1 ? sensor_set_agc_db(g_gain->value)
                                       : sensor_set_agc_gain(g_gain->value);
        dly_tsk(100);   // a grouped write lands at the next frame start
      },
      1500);
  EXPECT_EQ(g_result, GetParam().result);
  if (GetParam().result != 0) {
    EXPECT_EQ(model16(0x350a), 0x123u) << "nothing written";
    return;
  }
  EXPECT_EQ(model16(0x350a), GetParam().reg);
  EXPECT_EQ(ov5653_model_reg(0x3613), GetParam().r3613);
  EXPECT_EQ(sensor_state.gain_index, GetParam().index);
  EXPECT_EQ(sensor_state.gain_log, GetParam().log);
}
INSTANTIATE_TEST_SUITE_P(Cases, Gain,
                         testing::Values(gain_case{"db_6_is_index_80", 0, 1, 6, 0, 0x010, 0x44, 80, 1000},
                                         gain_case{"db_3_is_index_88", 0, 1, 3, 0, 0x008, 0x44, 88, 585},
                                         gain_case{"db_4_is_refused", 0, 1, 4, -1, 0, 0, 0, 0},
                                         gain_case{"db_36_is_refused", 0, 1, 36, -1, 0, 0, 0, 0},
                                         gain_case{"gain_1500_is_index_74", 0, 2, 1500, 0, 0x016, 0x44, 74, 1459},
                                         gain_case{"gain_1000_is_index_80", 0, 2, 1000, 0, 0x010, 0x44, 80, 1000},
                                         gain_case{"gain_6000_is_refused", 0, 2, 6000, -1, 0, 0, 0, 0},
                                         gain_case{"index_90_full_resolution", 0, 0, 90, 0, 0x006, 0x44, 90, 459},
                                         // Binned: indices 1-64 take the entry 32 further on and both doubling bits.
                                         gain_case{"index_10_binned_uses_entry_42", 2, 0, 10, 0, 0x076, 0xc4, 10, 5459},
                                         gain_case{"index_70_binned_uses_entry_86", 2, 0, 70, 0, 0x00a, 0x44, 70, 1700},
                                         gain_case{"index_0_is_refused", 0, 0, 0, -1, 0, 0, 0, 0},
                                         gain_case{"index_97_is_refused", 0, 0, 97, -1, 0, 0, 0, 0}),
                         [](const testing::TestParamInfo<gain_case>& i) { return std::string(i.param.name); });

// The sensor's analog gain at an index in the full readout (mode 0) and after a change to a binned
// one (mode 2), whose matrix rewrites the gain's range bits: the same gain.
TEST(Gain, AnIndexKeepsItsGainThroughAChangeToABinnedReadout) {
  static double full[3], binned[3];
  static constexpr int INDICES[3] = {96, 70, 10};
  vin_run(
      [] {
        for (int i = 0; i < 3; i++) {
          sensor_init(0);
          sensor_set_agc_index(INDICES[i]);
          dly_tsk(100);
          full[i] = ov5653_model_frame().gain;
          set_sensor_mode(2);
          dly_tsk(100);
          binned[i] = ov5653_model_frame().gain;
        }
      },
      3000);
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(INDICES[i]);
    EXPECT_GT(full[i], 0.9);
    EXPECT_NEAR(binned[i], full[i], 0.02 * full[i]);
  }
}

TEST(Gain, EvOfAnIndexAboveTheTableIsRefused) {
  static int16_t out, ok;
  static int r_ok;
  vin_run(
      [] {
        g_result = sensor_get_ev_of_agc_index(97, &out);
        r_ok = sensor_get_ev_of_agc_index(80, &ok);
      },
      10);
  EXPECT_EQ(g_result, -1);
  EXPECT_EQ(static_cast<uint16_t>(out), 0xffffu);
  EXPECT_TRUE(drv_printed("Non-valid ev index."));
  EXPECT_EQ(r_ok, 0);
  EXPECT_EQ(ok, 1000);
}

TEST(FrameRate, SlowShutterStretchesTheFrame) {
  static uint32_t extra15;
  vin_run(
      [] {
        sensor_init(0);
        sensor_set_frame_rate(0, 15);
        dly_tsk(300);
        extra15 = static_cast<uint32_t>(ov5653_model_reg(0x350c) << 8 | ov5653_model_reg(0x350d));
        sensor_set_shutter(0, 884);   // 1/15 s now fits the stretched frame
      },
      1500);
  EXPECT_EQ(extra15, 0x450u) << "one VTS more";
  EXPECT_TRUE(drv_printed("*~ OV5653 slow shutter ~*"));
  EXPECT_EQ(model_exposure_lines(), 2 * 0x450u - 4);
  const auto& starts = vin_frame_starts();
  ASSERT_GT(starts.size(), 4u);
  double fps = 1e9 / static_cast<double>(starts.back() - starts[starts.size() - 2]);
  EXPECT_NEAR(fps, 29.970 / 2, 0.001);
}

TEST(FrameRate, AnUnsupportedRateIsReportedAndNotStretched) {
  vin_run(
      [] {
        sensor_init(0);
        g_result = sensor_set_frame_rate(0, 20);
      },
      1500);
  EXPECT_EQ(g_result, 0);
  EXPECT_TRUE(drv_printed("====This frame rate not supported===="));
  EXPECT_EQ(model16(0x350c), 0u);
}

// ---- When the sensor applies them, and the picture ----

uint64_t g_written_in;   // the sensor frame during which the settings were written

void settle_then_write(void (*write)()) {
  sensor_init(0);
  scene_state s;
  s.brightness = 0.6f;   // nothing clips below 4x the starting signal
  scene_set(s);
  sensor_set_shutter(0, 1268);   // 275 lines
  sensor_set_agc_db(0);
  dly_tsk(200);
  uint32_t c = sensor_state.vsync_count;
  while (sensor_state.vsync_count == c) dly_tsk(1);
  dly_tsk(5);   // well inside the frame
  g_written_in = ov5653_model_frames();
  write();
  dly_tsk(300);
}

const vin_capture* frame_seq(uint64_t seq) {
  for (const vin_capture& c : vin_captured())
    if (c.sensor.seq == seq) return &c;
  return nullptr;
}

TEST(Latency, ExposureTakesTwoFramesAndGainOneAndTheLevelFollows) {
  vin_run(
      [] {
        settle_then_write([] {
          sensor_set_shutter(0, 1140);   // 551 lines: twice as long
          sensor_set_agc_db(6);          // twice the gain
        });
      },
      2000);
  const vin_capture *n = frame_seq(g_written_in), *n1 = frame_seq(g_written_in + 1), *n2 = frame_seq(g_written_in + 2);
  ASSERT_TRUE(n && n1 && n2);
  EXPECT_EQ(n->sensor.exposure_lines, 275u);
  EXPECT_EQ(n1->sensor.exposure_lines, 275u);
  EXPECT_EQ(n2->sensor.exposure_lines, 551u);
  EXPECT_DOUBLE_EQ(n->sensor.gain, 1.0);
  EXPECT_DOUBLE_EQ(n1->sensor.gain, 2.0);
  EXPECT_DOUBLE_EQ(n2->sensor.gain, 2.0);
  double m0 = vin_mean_level(n->frame), m1 = vin_mean_level(n1->frame), m2 = vin_mean_level(n2->frame);
  EXPECT_NEAR(m1 / m0, 2.0, 0.03) << m0 << " " << m1 << " " << m2;
  EXPECT_NEAR(m2 / m0, 551.0 / 275 * 2, 0.06);
}

TEST(Latency, AGroupedGainLandsAtTheFrameStartAfterTheLaunch) {
  vin_run([] { settle_then_write([] { sensor_set_agc_index(80); }); }, 2000);
  const vin_capture *n = frame_seq(g_written_in), *n1 = frame_seq(g_written_in + 1);
  ASSERT_TRUE(n && n1);
  EXPECT_DOUBLE_EQ(n->sensor.gain, 1.0);
  EXPECT_DOUBLE_EQ(n1->sensor.gain, 2.0);
}

// The image kernel's video exposure on the sensor, handed to it at every frame start as the Image
// Manager does (a new one marked at its first frame): a new shutter and gain take effect in the same
// frame (the shutter written first, the gain a frame later), and the same exposure again writes nothing
// on the bus.
uint64_t g_new_from, g_equal_from, g_equal_to;   // sensor frames: the first of each exposure, the end
std::string g_new_bus, g_equal_bus;

// The sensor frame of the first.
uint64_t kernel_exposure_frames(const img_exposure_rec& e, int frames) {
  uint64_t first = 0;
  for (int f = 0; f < frames; f++) {
    uint32_t c = sensor_state.vsync_count;
    while (sensor_state.vsync_count == c) dly_tsk(1);
    if (f == 0) first = ov5653_model_frames();
    img_apply_video_exposure(f == 0 ? 1 : 0, &e);
  }
  return first;
}

TEST(Latency, TheKernelsNewShutterAndGainLandInOneFrameAndAnEqualExposureWritesNothing) {
  vin_run(
      [] {
        sensor_init(0);
        img_exposure_io_default();
        const img_exposure_rec first = {0, 1268, 96, 0, 1024, 0, 0, 0};   // 275 lines at unity gain
        const img_exposure_rec next = {0, 1140, 80, 0, 1024, 0, 0, 0};    // 551 lines at twice the gain
        kernel_exposure_frames(first, 4);
        i2c_model_clear_trace();
        g_new_from = kernel_exposure_frames(next, 4);
        g_new_bus = i2c_model_trace_text();
        i2c_model_clear_trace();
        g_equal_from = kernel_exposure_frames(next, 4);
        g_equal_to = ov5653_model_frames();
        g_equal_bus = i2c_model_trace_text();
      },
      300);
  const vin_capture *before = frame_seq(g_new_from + 1), *landed = frame_seq(g_new_from + 2);
  ASSERT_TRUE(before && landed);
  EXPECT_EQ(before->sensor.exposure_lines, 275u);
  EXPECT_DOUBLE_EQ(before->sensor.gain, 1.0);
  EXPECT_EQ(landed->sensor.exposure_lines, 551u);
  EXPECT_DOUBLE_EQ(landed->sensor.gain, 2.0);
  // The new one's exposure lines, then its gain in a register group.
  EXPECT_LT(g_new_bus.find("S 6c 35 00 00 P S 6c 35 01 22 P S 6c 35 02 70 P"), g_new_bus.find("S 6c 35 0b 10 P"))
      << g_new_bus;
  EXPECT_NE(g_new_bus.find("S 6c 35 0b 10 P"), std::string::npos) << g_new_bus;
  EXPECT_GE(g_equal_to - g_equal_from, 3u);
  EXPECT_EQ(g_equal_bus, "") << "the equal exposure";
  for (uint64_t seq = g_equal_from; seq <= g_equal_to; seq++) {
    const vin_capture* c = frame_seq(seq);
    ASSERT_TRUE(c) << seq;
    EXPECT_EQ(c->sensor.exposure_lines, 551u) << seq;
    EXPECT_DOUBLE_EQ(c->sensor.gain, 2.0) << seq;
  }
}

TEST(Picture, LongExposureAndHighGainClipAtFullScale) {
  vin_run(
      [] {
        sensor_init(0);
        sensor_set_shutter(0, 1268);
        sensor_set_agc_db(0);
        dly_tsk(300);
        sensor_set_shutter(0, 1012);
        sensor_set_agc_db(18);
        dly_tsk(300);
      },
      1500);
  const auto& caps = vin_captured();
  ASSERT_GT(caps.size(), 12u);
  // The last frame of each setting is measured.
  const vin_capture *short_frame = nullptr, *long_frame = nullptr;
  for (const vin_capture& c : caps) {
    if (c.sensor.exposure_lines == 275 && c.sensor.gain == 1.0) short_frame = &c;
    if (c.sensor.exposure_lines == 0x44c && c.sensor.gain == 8.0) long_frame = &c;
  }
  ASSERT_TRUE(short_frame && long_frame);
  const double m_short = vin_mean_level(short_frame->frame), m_long = vin_mean_level(long_frame->frame);
  std::vector<uint16_t> px = vin_render(long_frame->frame);
  const uint16_t peak = *std::max_element(px.begin(), px.end());
  EXPECT_GT(m_short, 20.0);
  EXPECT_GT(m_long, 0.85 * (1023 - OV5653_BLACK_LEVEL)) << "all but the darkest patches clipped";
  EXPECT_LT(m_long, 1100.0 / 275 * 8 * m_short / 4) << "the clip holds the level far below the exposure ratio";
  EXPECT_EQ(peak, 1023);
}

// A flash unit on the trigger line, fired by the video input's strobe: the trigger pulse over lines 400
// to 420 of every frame (the line given to its hardware function) reaches the line at those lines
// after each frame start, and lights the rows whose exposure it overlaps: none before row 399, the
// whole 20 lines of light from row 419 to the rows whose exposure began at line 400, by the flash's
// share of the light in each colour (daylight's colour against the lamp's), nothing further down.
// The strobe disarmed, the line stays low and the frame is the lamp's alone.
struct flash_seen {
  std::vector<sim_time_t> rises, falls;
};
flash_seen g_flash_seen;
void trigger_seen(int, bool level, void*) { (level ? g_flash_seen.rises : g_flash_seen.falls).push_back(sim_now()); }

TEST(Picture, AFlashOnTheStrobeLightsTheRowsWhoseExposureThePulseOverlaps) {
  constexpr float STRENGTH = 5.0f, BRIGHTNESS = 0.5f;
  constexpr uint32_t FROM = 400, TO = 420, EXPOSURE = 275;
  static uint64_t armed_until;
  g_flash_seen = {};
  vin_run(
      [] {
        sensor_init(0);
        scene_state s;
        s.target = SCENE_FLAT;
        s.brightness = BRIGHTNESS;
        scene_set(s);
        flash_unit_set_strength(STRENGTH);
        gpio_model_on_level(FLASH_UNIT_GPIO, trigger_seen, nullptr);
        sensor_set_shutter(0, 1268);   // 275 lines
        sensor_set_agc_db(0);
        dly_tsk(200);
        sensor_config_trigger_gpio(0);   // the line to the strobe
        sensor_trigger_pulse p{0, 1, FROM, TO};
        sensor_set_trigger_pulse(&p);
        dly_tsk(300);
        p = {0, 0, 0, 0};
        sensor_set_trigger_pulse(&p);
        armed_until = ov5653_model_frames();
        dly_tsk(200);
      },
      200);
  gpio_model_on_level(FLASH_UNIT_GPIO, nullptr, nullptr);
  const auto& caps = vin_captured();
  const vin_capture *lit = nullptr, *after = nullptr;
  for (const vin_capture& c : caps) {
    if (c.sensor.seq + 1 < armed_until && c.sensor.exposure_lines == EXPOSURE) lit = &c;
    if (c.sensor.seq > armed_until + 1 && c.sensor.exposure_lines == EXPOSURE) after = &c;
  }
  ASSERT_TRUE(lit && after);
  // The line: high from line 400 to line 420 of each frame it was armed in.
  const sim_time_t line = lit->frame.source.line_time;
  ASSERT_GT(g_flash_seen.rises.size(), 5u);
  ASSERT_EQ(g_flash_seen.falls.size(), g_flash_seen.rises.size());
  bool found = false;
  for (size_t i = 0; i < g_flash_seen.rises.size(); i++)
    if (g_flash_seen.rises[i] > lit->frame.time && g_flash_seen.rises[i] < lit->frame.done) {
      EXPECT_EQ(g_flash_seen.rises[i] - lit->frame.time, FROM * line);
      EXPECT_EQ(g_flash_seen.falls[i] - g_flash_seen.rises[i], (TO - FROM) * line);
      found = true;
    }
  EXPECT_TRUE(found) << "a pulse in the lit frame";
  for (sim_time_t t : g_flash_seen.rises) EXPECT_LT(t, after->frame.time) << "none once disarmed";

  // Each colour of a row: the mean above black of its samples of that colour.
  auto row_colours = [](const vin_frame& f, const std::vector<uint16_t>& px, uint32_t row, double out[3]) {
    double sum[3] = {}, n[3] = {};
    for (uint32_t x = 0; x < f.width; x++) {
      // BGGR from the window's first row: even rows blue and green, odd rows green and red.
      const int c = row & 1 ? (x & 1 ? 0 : 1) : (x & 1 ? 1 : 2);
      sum[c] += px[row * f.width + x] - double{OV5653_BLACK_LEVEL};
      n[c]++;
    }
    for (int c = 0; c < 3; c++) out[c] = n[c] ? sum[c] / n[c] : 0;
  };
  ASSERT_EQ(lit->frame.bayer, VIN_BAYER_BGGR);
  std::vector<uint16_t> px = vin_render(lit->frame), plain = vin_render(after->frame);
  const float* fc = flash_unit_colour();
  const double share = STRENGTH * (TO - FROM) / (BRIGHTNESS * EXPOSURE);   // the flash's light against the lamp's
  // Row r of the sensor's frame (the window's row r - src_y) is exposed over lines r + 1 - 275 to r + 1
  // of its frame.
  const uint32_t y0 = lit->frame.src_y;
  auto pulse_lines = [](uint32_t r) {
    const double a = std::max<double>(r + 1.0 - EXPOSURE, FROM), b = std::min<double>(r + 1.0, TO);
    return std::max(0.0, b - a);
  };
  for (uint32_t row : {398u, 399u, 409u, 410u, 419u, 420u, 500u, 501u, 674u, 675u, 690u, 691u, 700u, 701u}) {
    SCOPED_TRACE("row " + std::to_string(row));
    double with[3], without[3];
    ASSERT_EQ(after->frame.src_y, y0);
    row_colours(lit->frame, px, row - y0, with);
    row_colours(after->frame, plain, row - y0, without);
    for (int c = 0; c < 3; c++) {
      if (with[c] == 0 && without[c] == 0) continue;   // not one of this row's colours
      ASSERT_GT(without[c], 50.0);
      EXPECT_NEAR(with[c] / without[c], 1 + share * fc[c] * pulse_lines(row) / (TO - FROM), 0.02) << "colour " << c;
    }
  }
}

// The read noise on a flat grey card: one colour's samples spread by the deviation asked for, a frame
// renders the same each time, and the next frame's noise is drawn anew (the difference of two frames
// spreads by the deviation times the square root of 2).
TEST(Picture, ReadNoiseHasItsDeviationAndIsNewEachFrame) {
  vin_run(
      [] {
        sensor_init(0);
        scene_state s;
        s.target = SCENE_FLAT;
        scene_set(s);
        std::string error;
        EXPECT_TRUE(board_run_verb("sensor noise 4", &error)) << error;
        EXPECT_FALSE(board_run_verb("sensor noise 65", &error));
        sensor_set_shutter(0, 1268);
        dly_tsk(300);
      },
      300);
  const auto& caps = vin_captured();
  ASSERT_GT(caps.size(), 4u);
  const vin_frame &a = caps[caps.size() - 2].frame, &b = caps.back().frame;
  std::vector<uint16_t> pa = vin_render(a), pa2 = vin_render(a), pb = vin_render(b);
  ASSERT_EQ(pa.size(), pb.size());
  EXPECT_EQ(pa, pa2) << "a frame reads the same each time";
  // One Bayer place (even rows, even columns), away from the edges.
  double sum = 0, sum2 = 0, dsum2 = 0;
  size_t n = 0;
  for (uint32_t y = 100; y + 100 < a.height; y += 2)
    for (uint32_t x = 100; x + 100 < a.width; x += 2) {
      double v = pa[size_t{y} * a.width + x], d = v - pb[size_t{y} * a.width + x];
      sum += v;
      sum2 += v * v;
      dsum2 += d * d;
      n++;
    }
  const double mean = sum / n, sd = std::sqrt(sum2 / n - mean * mean), dsd = std::sqrt(dsum2 / n);
  EXPECT_GT(mean, 100) << "a lit card";
  EXPECT_NEAR(sd, 4.0, 0.4);
  EXPECT_NEAR(dsd, 4.0 * std::sqrt(2.0), 0.6);
}

// 50 Hz mains: the lamp flickers at 100 Hz; a 1/100 s exposure integrates whole periods, a shorter one
// shows bands across the rows.
TEST(Picture, FlickerBandsVanishAtTheMainsExposure) {
  static double spread_short, spread_mains;
  auto spread = [](const vin_frame& f) {
    std::vector<uint16_t> px = vin_render(f);
    double lo = 1e9, hi = 0;
    for (uint32_t y = 820; y + 1 < f.height; y += 2) {   // the plain background below the chart
      double sum = 0;
      for (uint32_t x = 0; x < f.width; x++) sum += px[y * f.width + x];
      lo = std::min(lo, sum / f.width);
      hi = std::max(hi, sum / f.width);
    }
    return (hi - lo) / hi;
  };
  vin_run(
      [] {
        sensor_init(0);
        scene_state s;
        s.flicker_hz = 50;
        s.flicker_depth = 0.8f;
        scene_set(s);
        sensor_set_shutter(0, 1268);   // 1/120 s
        dly_tsk(300);
        sensor_set_shutter(0, 1234);   // 1/100 s
        dly_tsk(300);
      },
      1500);
  for (const vin_capture& c : vin_captured()) {
    if (c.sensor.exposure_lines == 275) spread_short = spread(c.frame);
    if (c.sensor.exposure_lines == 330) spread_mains = spread(c.frame);
  }
  EXPECT_GT(spread_short, 0.2);
  EXPECT_LT(spread_mains, 0.02);
}

// A frame renders from its own record alone, whatever was rendered before it: the lines a frame keeps
// from the one before (the chart's still bands) must give way when the light, the flicker or the time
// differs, and a range of lines is the whole frame's lines there.
TEST(Picture, EachFrameRendersTheSameWhateverCameBeforeAndAnyRangeIsTheWholesLines) {
  vin_run(
      [] {
        sensor_init(0);
        dly_tsk(150);
        scene_state s;
        s.brightness = 0.5f;
        scene_set(s);
        dly_tsk(150);
        s.flicker_hz = 60;
        s.flicker_depth = 0.5f;
        scene_set(s);
        dly_tsk(150);
        scene_set(scene_state{});
        dly_tsk(150);
      },
      200);
  const auto& caps = vin_captured();
  ASSERT_GT(caps.size(), 12u);
  // Each frame alone, on a thread of its own that has rendered nothing before it.
  std::vector<std::vector<uint16_t>> alone(caps.size());
  for (size_t k = 0; k < caps.size(); k++) std::thread([&] { alone[k] = vin_render(caps[k].frame); }).join();
  // In order, backwards, every third: the same samples every time.
  for (size_t k = 0; k < caps.size(); k++) EXPECT_EQ(vin_render(caps[k].frame), alone[k]) << "frame " << k;
  for (size_t k = caps.size(); k-- > 0;) EXPECT_EQ(vin_render(caps[k].frame), alone[k]) << "frame " << k;
  for (size_t k = 0; k < caps.size(); k += 3) EXPECT_EQ(vin_render(caps[k].frame), alone[k]) << "frame " << k;
  const vin_frame& f = caps[caps.size() / 2].frame;
  for (uint32_t y0 : {0u, 1u, 517u, f.height - 3}) {
    std::vector<uint16_t> lines(size_t{f.width} * 3);
    ASSERT_TRUE(vin_frame_render_lines(f, y0, 3, lines.data(), f.bytes_per_line));
    std::vector<uint16_t> whole = vin_render(f);
    EXPECT_TRUE(std::equal(lines.begin(), lines.end(), whole.begin() + size_t{y0} * f.width)) << "from line " << y0;
  }
  std::vector<uint16_t> spare(size_t{f.width} * 2);
  EXPECT_FALSE(vin_frame_render_lines(f, f.height - 1, 2, spare.data(), f.bytes_per_line));
  // The lines' looks: lines of one look hold the same samples, in a frame and from frame to frame, the
  // chart's bands under steady light repeat their lines, and a range's looks are the whole frame's
  // there. Under the flicker every row has a light of its own: none repeats. Frames rendered one after
  // the other into one buffer, each told the looks its lines hold, are the frames rendered alone.
  size_t repeating = 0, own = 0;
  std::map<uint32_t, std::vector<uint16_t>> seen;
  std::vector<uint16_t> px;
  std::vector<uint32_t> held, looks;
  for (size_t n = 0; n < caps.size(); n++) {
    const vin_frame& k = caps[n].frame;
    if (px.size() != size_t{k.width} * k.height) px.assign(size_t{k.width} * k.height, 0), held.assign(k.height, 0);
    looks.assign(k.height, 7);
    ASSERT_TRUE(vin_frame_render(k, px.data(), k.bytes_per_line, looks.data(), held.data()));
    EXPECT_EQ(px, alone[n]) << "frame " << n << " over the one before";
    held = looks;
    size_t repeated = 0;
    for (uint32_t y = 0; y < k.height; y++) {
      if (!looks[y]) continue;
      std::vector<uint16_t> line(px.begin() + size_t{y} * k.width, px.begin() + size_t{y + 1} * k.width);
      auto [at, first] = seen.emplace(looks[y], line);
      if (!first) ASSERT_EQ(at->second, line) << "frame " << n << ", line " << y << " of look " << looks[y];
      repeated += !first;
    }
    (repeated ? repeating : own)++;
    std::vector<uint32_t> some(5);
    std::vector<uint16_t> five(size_t{k.width} * 5);
    ASSERT_TRUE(vin_frame_render_lines(k, 517, 5, five.data(), k.bytes_per_line, some.data()));
    EXPECT_TRUE(std::equal(some.begin(), some.end(), looks.begin() + 517));
  }
  EXPECT_GT(repeating, 0u) << "steady light repeats the bands' lines";
  EXPECT_GT(own, 0u) << "the flicker's frames";
}

// The DSP's picture of a frame is the same made from the frame rendered whole or line by line as it
// goes (with the lines' looks or from memory without them), and on one host thread or in bands on
// several, at the recording sizes and a downscale.
TEST(Picture, TheDspPictureIsTheSameWholeOrLineByLineOnAnyNumberOfThreads) {
  vin_run(
      [] {
        sensor_init(0);
        dly_tsk(200);
      },
      100);
  ASSERT_FALSE(vin_captured().empty());
  const vin_frame& f = vin_captured().back().frame;
  std::vector<uint16_t> whole = vin_render(f);
  for (auto [w, h] : {std::pair{1920u, 1080u}, {1280u, 720u}, {1440u, 1080u}, {160u, 120u}}) {
    dsp_yuv ref;
    ref.resize(w, h);
    host_workers_set_count(1);
    dsp_picture_from_bayer(whole.data(), f.width, f.height, f.width, f.bayer, &f, &ref);
    EXPECT_GT(*std::max_element(ref.y.begin(), ref.y.end()), 150) << "the chart's white shows";
    for (int threads : {1, 2, 4, 3}) {
      host_workers_set_count(threads);
      dsp_yuv lines, from_whole, rendered;
      lines.resize(w, h);
      from_whole.resize(w, h);
      rendered.resize(w, h);
      dsp_picture_from_input(&f, &lines);
      dsp_picture_from_bayer(whole.data(), f.width, f.height, f.width, f.bayer, &f, &from_whole);
      // Rendered whole first (as for the statistics), the input's picture is made from it and its looks.
      ASSERT_TRUE(dsp_picture_render(f));
      dsp_picture_from_input(&f, &rendered);
      for (const dsp_yuv* p : {&lines, &from_whole, &rendered}) {
        EXPECT_EQ(p->y, ref.y) << w << "x" << h << " on " << threads << " threads";
        EXPECT_EQ(p->cb, ref.cb) << w << "x" << h << " on " << threads << " threads";
        EXPECT_EQ(p->cr, ref.cr) << w << "x" << h << " on " << threads << " threads";
      }
    }
  }
  host_workers_set_count(0);
}

// A raw picture read from memory (the frame's samples as the sensor gave them) becomes the picture the
// input's frame gives under the black-level correction the frame carries: a raw encode of the camera's
// own raw picture is its photo again. Without a frame no correction is made.
TEST(Picture, SamplesFromMemoryTakeTheInputsBlackLevelCorrection) {
  vin_run(
      [] {
        sensor_init(0);
        dly_tsk(200);
      },
      100);
  ASSERT_FALSE(vin_captured().empty());
  vin_frame f = vin_captured().back().frame;
  const int16_t black[4] = {-48, 32, -16, 64};   // 1/16 of a step, by place
  std::copy(black, black + 4, f.black);
  std::vector<uint16_t> whole = vin_render(f);
  dsp_yuv live, memory, uncorrected;
  for (dsp_yuv* p : {&live, &memory, &uncorrected}) p->resize(640, 360);
  dsp_picture_from_input(&f, &live);
  dsp_picture_from_bayer(whole.data(), f.width, f.height, f.width, f.bayer, &f, &memory);
  dsp_picture_from_bayer(whole.data(), f.width, f.height, f.width, f.bayer, nullptr, &uncorrected);
  EXPECT_EQ(memory.y, live.y);
  EXPECT_EQ(memory.cb, live.cb);
  EXPECT_EQ(memory.cr, live.cr);
  EXPECT_NE(uncorrected.y, live.y);
}

}   // namespace
