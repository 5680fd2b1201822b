// The gyro stabiliser's arithmetic by tables of cases: the gyro step (a fast shake taken out, a slow
// turn let through, nothing published while the window changes), the shaker calibration's sums on made
// samples (sensitivities, zero points, deviations, the sum word and each refusal with its line), the
// calibration record's own checks and the gyro log's sample count.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "board_prints.h"
#include "src/image/dis/dis_algo.h"
#include "src/image/img_eis.h"
#include "src/image/tune/gyro_cal.h"

namespace {

bool printed(const char* text) {
  for (const board_print_line& l : board_debug_lines())
    if (l.text.find(text) != std::string::npos) return true;
  return false;
}

constexpr double PI = 3.14159265358979323846;

// ---- the gyro step ----

int32_t g_published[2];
void publish(int32_t x, int32_t y, int32_t* ax, int32_t* ay) {
  g_published[0] = x;
  g_published[1] = y;
  *ax = x / 256;
  *ay = y / 256;
}

// The board's conversion at 1280 pixels across 48 degrees, 10 steps a degree a second: a rate of
// 10 x 256 (1/256 steps) is a degree a second, 26.67 pixels a second.
eis_context context(bool compensate) {
  eis_context c{};
  for (eis_axis_params& a : c.axis) a = eis_axis_params{256, 1280 * 256 / 48, 2560, 0, int64_t{1000} * 256 * 256};
  c.frame_rate = 30;
  c.zoom_factor = 256;
  c.limit_x = c.limit_y = 64 * 256;
  c.compensate = compensate;
  c.publish = publish;
  return c;
}

// The camera turning at 'dps' (a function of time, s) on both axes: frames at 30 a second, each the
// mean rate over its 33 ms, the offset published against where the camera then points (pixels).
struct turn_run {
  std::vector<double> position, offset;
};
turn_run run(double (*dps)(double), int frames, bool compensate = true) {
  eis_state_t s;
  eis_state_reset(&s);
  const eis_context c = context(compensate);
  turn_run r;
  double at = 0;
  for (int f = 0; f < frames; f++) {
    double sum = 0;
    for (int k = 0; k < 100; k++) sum += dps((f + (k + 0.5) / 100) / 30.0);
    at += sum / 100 / 30 * 1280 / 48;
    const int32_t rate[2] = {static_cast<int32_t>(std::lround(sum / 100 * 2560)),
                             static_cast<int32_t>(std::lround(sum / 100 * 2560))};
    uint32_t speed[2];
    g_published[0] = g_published[1] = 12345;
    eis_frame(&s, c, rate, 1000 * 256 / 30, rate, 0, speed);
    r.position.push_back(at);
    r.offset.push_back(g_published[0] / 256.0);
  }
  return r;
}

double rms_of_difference(const turn_run& r, int from) {
  double sum = 0;
  for (size_t i = static_cast<size_t>(from); i < r.position.size(); i++) {
    const double d = r.position[i] - r.offset[i];
    sum += d * d;
  }
  return std::sqrt(sum / static_cast<double>(r.position.size() - static_cast<size_t>(from)));
}

TEST(EisFrame, AFastShakeIsTakenOutASlowTurnPassesAndNothingIsPublishedWhileTheWindowChanges) {
  // A 6 Hz shake of 20 pixels: the offset follows it, the picture (the path less the offset) moves
  // under a tenth as far.
  const turn_run shake = run([](double t) { return 2 * PI * 6 * 0.75 * std::cos(2 * PI * 6 * t); }, 90);
  double shaken = 0;
  for (size_t i = 30; i < shake.position.size(); i++) shaken += shake.position[i] * shake.position[i];
  shaken = std::sqrt(shaken / 60);
  EXPECT_GT(shaken, 10);
  EXPECT_LT(rms_of_difference(shake, 30), shaken / 10);
  // A slow turn of 2 degrees a second (53 pixels a second): the offset stays the smoothing's lag, a
  // few pixels, however far the camera has turned.
  const turn_run slow = run([](double) { return 2.0; }, 120);
  EXPECT_GT(slow.position.back(), 200);
  for (size_t i = 20; i < slow.offset.size(); i++) EXPECT_NEAR(slow.offset[i], slow.offset[20], 0.5) << i;
  EXPECT_LT(slow.offset.back(), 15);
  // The offset never leaves the margin.
  const turn_run hard = run([](double t) { return 2 * PI * 6 * 5.0 * std::cos(2 * PI * 6 * t); }, 60);
  for (double o : hard.offset) EXPECT_LE(std::fabs(o), 64);
  // While not compensating nothing is published.
  const turn_run off = run([](double) { return 2.0; }, 10, false);
  for (double o : off.offset) EXPECT_EQ(o, 12345.0 / 256);
}

TEST(EisFrame, TheSmoothingTableFollowsSixtyAndThirtyAndTheLeadCarriesThePathOn) {
  eis_state_t s;
  eis_state_reset(&s);
  eis_context c = context(true);
  const int32_t none[2] = {0, 0};
  uint32_t speed[2];
  struct table_case {
    uint32_t rate;
    int table;
  };
  for (table_case t : {table_case{60, 0}, table_case{25, 0}, table_case{30, 2}, table_case{50, 2}}) {
    c.frame_rate = t.rate;
    eis_frame(&s, c, none, 8533, none, 0, speed);
    EXPECT_EQ(s.fir_table, t.table) << t.rate;
  }
  EXPECT_EQ(s.still_frames, 4u);
  // A degree a second for 10 ms ahead is 0.267 pixels (68 / 256) beyond the path.
  eis_state_reset(&s);
  const int32_t degree[2] = {2560, 0};
  eis_frame(&s, c, none, 8533, degree, 10 * 256, speed);
  EXPECT_EQ(g_published[0], 68);
  EXPECT_EQ(g_published[1], 0);
  EXPECT_EQ(s.still_frames, 1u);
  // A path that has walked far (a zero point off for days) is moved back with its ring: the offset
  // stays what it was and nothing runs past the 32-bit range.
  eis_state_reset(&s);
  const int32_t drift[2] = {2560 * 5, 0};   // 5 degrees a second: 4.4 pixels a frame
  for (int f = 0; f < 20; f++) eis_frame(&s, c, drift, 8533, none, 0, speed);
  s.position[0] += EIS_PATH_RECENTRE;
  for (int32_t& r : s.ring[0]) r += EIS_PATH_RECENTRE;
  const int32_t before = g_published[0];
  eis_frame(&s, c, drift, 8533, none, 0, speed);
  EXPECT_NEAR(g_published[0], before, 2);
  EXPECT_GT(before, 20 * 256) << "the smoothing's lag, inside the margin";
  EXPECT_LT(before, 64 * 256);
  EXPECT_LT(std::abs(s.position[0]), 1 << 24);
}

// ---- the shaker calibration ----

// Samples of a gyro at zero points (steps), sensitivity (steps a degree a second), shaken on one axis
// at amp tenths of a degree and hz, every 5 ms for the seconds, with a noise of +-1 step.
struct made_samples {
  std::vector<uint16_t> x, y;
  std::vector<int32_t> values;
  std::vector<int16_t> index;
};
made_samples make(uint32_t seconds, int axis, double amp, double hz, double zx = 517, double zy = 506, double sx = 10.0,
                  double sy = 9.6) {
  made_samples m;
  const uint32_t n = seconds * 200;
  for (uint32_t i = 0; i < n; i++) {
    const double t = i * 0.005, noise = (i * 7919 % 3) - 1.0;
    const double dps = 2 * PI * hz * amp / 10 * std::cos(2 * PI * hz * t + 0.3);
    m.x.push_back(static_cast<uint16_t>(std::lround(zx + noise + (axis == 0 ? sx * dps : 0))));
    m.y.push_back(static_cast<uint16_t>(std::lround(zy - noise + (axis == 1 ? sy * dps : 0))));
  }
  m.values.resize(n);
  m.index.resize(n);
  return m;
}
gyro_cal_input input(made_samples& m, uint32_t seconds, uint32_t amp, uint32_t hz, uint32_t adc_ms = 5) {
  gyro_cal_input in{};
  in.seconds = seconds;
  in.amplitude = amp;
  in.frequency = hz;
  in.adc_ms = adc_ms;
  in.nominal_sense = 2560;
  in.samples[0] = m.x.data();
  in.samples[1] = m.y.data();
  in.count = static_cast<uint32_t>(m.x.size());
  in.values = m.values.data();
  in.index = m.index.data();
  return in;
}

TEST(GyroShakerCalibration, TheShakenAxissSensitivityAndBothZeroPointsWithTheSumWord) {
  struct shake_case {
    const char* name;
    uint32_t seconds;
    int axis;
    uint32_t amp, hz;
    double sense;
  };
  for (shake_case c : {shake_case{"across, 1 degree at 2 Hz", 3, 0, 10, 2, 10.0},
                       shake_case{"up and down, 1 degree at 2 Hz", 3, 1, 10, 2, 9.6},
                       shake_case{"across, 0.5 degrees at 5 Hz for 10 s", 10, 0, 5, 5, 10.0}}) {
    SCOPED_TRACE(c.name);
    made_samples m = make(c.seconds, c.axis, c.amp, c.hz);
    uint32_t words[GYRO_CAL_WORDS] = {0, 0, 0, 11, 12, 0, 0, 0}, axis = 9;
    ASSERT_EQ(gyro_cal_compute(input(m, c.seconds, c.amp, c.hz), words, &axis), 0);
    EXPECT_EQ(axis, static_cast<uint32_t>(c.axis));
    EXPECT_EQ(words[0], 6u);
    EXPECT_NEAR(words[5 + c.axis], c.sense * 256, c.sense * 256 * 0.01);
    EXPECT_EQ(words[5 + 1 - c.axis], 2560u) << "the other axis: the board's";
    EXPECT_NEAR(words[1], 517 * 256, 32);
    EXPECT_NEAR(words[2], 506 * 256, 32);
    EXPECT_EQ(words[3], 11u) << "deviations kept";
    EXPECT_EQ(words[7], words[1] + words[2] + words[3] + words[4] + words[5] + words[6]);
  }
}

TEST(GyroShakerCalibration, AtRestTheZeroPointsFromTheExtremesAndTheSpreadAndTheSensitivitiesKept) {
  made_samples m = make(2, 0, 0, 0, 600.0, 400.0);
  uint32_t words[GYRO_CAL_WORDS] = {0, 0, 0, 0, 0, 2600, 0, 0}, axis = 0;
  ASSERT_EQ(gyro_cal_compute(input(m, 2, 0, 0), words, &axis), 0);
  EXPECT_EQ(words[1], 600u * 256);
  EXPECT_EQ(words[2], 400u * 256);
  // A noise of -1, 0 and +1 steps in turn spreads sqrt(2/3) of a step.
  EXPECT_NEAR(words[3], std::sqrt(2.0 / 3) * 256, 2);
  EXPECT_NEAR(words[4], std::sqrt(2.0 / 3) * 256, 2);
  EXPECT_EQ(words[5], 2600u) << "stored";
  EXPECT_EQ(words[6], 2560u) << "none stored: the board's";
  EXPECT_EQ(words[7], words[1] + words[2] + words[3] + words[4] + words[5] + words[6]);
}

TEST(GyroShakerCalibration, EachRefusalPrintsItsLineAndLeavesTheResult) {
  struct refusal_case {
    const char* name;
    uint32_t made_hz, asked_hz, amp, adc_ms;
    const char* line;
  };
  for (refusal_case c : {
           refusal_case{"a shaker at 3 Hz, 2 Hz asked", 3, 2, 10, 5,
                        "ERROR: freq is too low OR shaker's freq is not the same as user's input freq!!!"},
           refusal_case{"a shaker at 1 Hz, 2 Hz asked", 1, 2, 10, 5,
                        "ERROR: freq is too low OR shaker's freq is not the same as user's input freq!!!"},
           refusal_case{"no shaker running", 0, 2, 10, 5, "ERROR: amplitude is not correct!!!"},
           refusal_case{"an amplitude past the gyro's range", 2, 2, 60, 5, "ERROR: amplitude is not correct!!!"},
           refusal_case{"an ADC interval of 0", 2, 2, 10, 0, nullptr},
       }) {
    SCOPED_TRACE(c.name);
    board_debug_clear_lines();
    made_samples m = make(3, 0, c.made_hz ? 10 : 0, c.made_hz);
    uint32_t words[GYRO_CAL_WORDS] = {1, 2, 3, 4, 5, 6, 7, 8}, axis = 0;
    EXPECT_EQ(gyro_cal_compute(input(m, 3, c.amp, c.asked_hz, c.adc_ms), words, &axis), -1);
    for (uint32_t i = 0; i < GYRO_CAL_WORDS; i++) EXPECT_EQ(words[i], i + 1);
    if (c.line) EXPECT_TRUE(printed(c.line));
  }
}

TEST(GyroShakerCalibration, ARecordTooSmallForItsInputsOrAnotherItemIsRefused) {
  uint8_t area[256] = {};
  for (uint16_t size : {0, 40, 100, 191}) {
    img_cal_request r{size, area, 0, 0};
    EXPECT_EQ(img_gyro_calibrate(0, &r), -1) << size;
    EXPECT_EQ(r.status, 0) << size;
  }
  img_cal_request r{256, area, 0, 0};
  EXPECT_EQ(img_gyro_calibrate(2, &r), -1);
  EXPECT_EQ(img_gyro_calibrate(0, nullptr), -1);
  img_cal_request no_data{256, nullptr, 0, 0};
  EXPECT_EQ(img_gyro_calibrate(0, &no_data), -1);
}

// ---- the gyro log ----

TEST(EisLog, TheSampleCountOfEachFormAndTheRatesThatGiveNone) {
  struct log_case {
    bool log2;
    uint32_t seconds;
    uint8_t share;
    uint32_t rate, interval;
    int64_t samples;
  };
  for (log_case c :
       {log_case{false, 2, 0, 30, 5, 2 * 6 * 30}, log_case{false, 1, 5, 30, 5, 1 * 4 * 30},
        log_case{false, 3, 0, 60, 1, 3 * 16 * 60}, log_case{true, 2, 0, 30, 5, 400}, log_case{true, 2, 200, 0, 5, 400},
        log_case{false, 2, 16, 30, 5, 0}, log_case{false, 2, 17, 30, 5, -1}, log_case{false, 2, 255, 30, 5, -1},
        log_case{false, 2, 0, 0, 5, -1}, log_case{false, 2, 0, 30, 0, -1}, log_case{true, 2, 0, 30, 0, -1}})
    EXPECT_EQ(img_eis_log_samples(c.log2, c.seconds, c.share, c.rate, c.interval), c.samples)
        << c.log2 << " " << c.seconds << " " << int{c.share} << " " << c.rate << " " << c.interval;
}

}   // namespace

namespace {

// ---- the digital stabiliser's test hook ----

int g_dis_published;
TEST(DisTestHook, WhileEnabledTheHistogramsArePrintedAndNoOffsetIsPublished) {
  dis_state_t s;
  dis_state_reset(&s);
  dis_context c{1152, 648, 1152, 648, 64 * 256, 36 * 256, 30, false, false, nullptr};
  c.publish = [](int32_t, int32_t, int32_t* ax, int32_t* ay) {
    g_dis_published++;
    *ax = *ay = 0;
  };
  dis_stats_t st{};
  st.valid = 1;
  st.hist[0][64 - 3] = 100;   // the picture moved 3 pixels right
  st.hist[0][64 - 2] = 20;
  st.hist[1][0] = 120;
  st.blocks[0] = 120;
  uint32_t speed[2];
  const uint32_t a = 7, b = 9, on = 1, off = 0;
  dis_set_test(&a, &b, &on);
  board_debug_clear_lines();
  g_dis_published = 0;
  dis_frame(&s, c, &st, speed);
  EXPECT_EQ(g_dis_published, 0);
  EXPECT_TRUE(printed("VIN = 1, index: 61 62 "));   // (the empty bins' order is the sort's)
  EXPECT_TRUE(printed(", value:   100    20     0     0"));
  EXPECT_TRUE(printed("VIN = 1, index:  0 "));
  EXPECT_TRUE(printed("@@ Mode:-3, Med:-3"));
  EXPECT_TRUE(printed("**** No.0 histogram is successful!! ****"));
  EXPECT_TRUE(printed("**** No.1 histogram is successful!! ****"));
  EXPECT_TRUE(printed("row_pos = 7, col_pos = 9, mv_x = -3, mv_y = 0"));
  dis_set_test(nullptr, nullptr, &off);
  EXPECT_FALSE(dis_test_enabled());
  dis_frame(&s, c, &st, speed);
  EXPECT_EQ(g_dis_published, 1);
}

}   // namespace
