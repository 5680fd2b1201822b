// The stabilisation algorithms' building blocks by tables of cases: a histogram's motion (the median
// rule, the most frequent bin, the cluster rule), the binning of negative motion, the sort, the pan
// detector, the offset through shake and pans, the smoothing tables and their choice by frame rate.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "src/image/dis/dis_algo.h"
#include "src/image/dis/gyro_params.h"
#include "board_prints.h"
#include "src/image/img_eis.h"

namespace {

// A histogram from (motion, count) pairs.
std::vector<uint16_t> histogram(const std::map<int, uint16_t>& at) {
  std::vector<uint16_t> h(DIS_BINS, 0);
  for (auto [motion, count] : at) h[motion < 0 ? motion + 64 : motion] = count;
  return h;
}

TEST(DisHistogram, TheMotionOfAnAxisByTheMedianTheMostFrequentBinAndTheClusterRule) {
  struct hist_case {
    const char* name;
    std::map<int, uint16_t> bins;
    bool estimated;
    int32_t motion;
  };
  const std::vector<hist_case> cases = {
      {"one clear peak", {{5, 100}, {4, 10}, {6, 10}}, true, 5},
      {"bin 32 is -32", {{-32, 100}}, true, -32},
      {"bin 31 is +31", {{31, 100}}, true, 31},
      {"median 4 from the most frequent: still estimated", {{0, 30}, {-4, 25}, {-5, 25}}, true, -5},
      {"median 5 from the most frequent: none", {{0, 30}, {-5, 25}, {-6, 25}}, false, 0},
      {"two equal peaks: the larger cluster", {{-1, 40}, {1, 40}, {2, 40}}, true, 1},
      {"two equal lone peaks: the first cluster", {{-1, 40}, {1, 40}}, true, -1},
      {"a single bin of half the total", {{3, 50}, {2, 30}, {-2, 20}}, true, 3},
      {"no blocks", {}, false, 0},
  };
  for (const hist_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint16_t> h = histogram(c.bins);
    int32_t motion = 99;
    EXPECT_EQ(dis_estimate_axis(h.data(), &motion), c.estimated);
    EXPECT_EQ(motion, c.motion);
  }
}

TEST(DisHistogram, TheSortPutsTheCountsInDescendingOrderWithTheirIndices) {
  uint16_t counts[3] = {3, 1, 2};
  uint8_t index[3] = {0, 1, 2};
  dis_sort_desc(counts, index, 3);
  EXPECT_EQ(std::vector<uint16_t>(counts, counts + 3), (std::vector<uint16_t>{3, 2, 1}));
  EXPECT_EQ(std::vector<uint8_t>(index, index + 3), (std::vector<uint8_t>{0, 2, 1}));
  uint16_t many[DIS_BINS];
  uint8_t idx[DIS_BINS];
  for (int i = 0; i < DIS_BINS; i++) {
    many[i] = static_cast<uint16_t>((i * 37) % 64);
    idx[i] = static_cast<uint8_t>(i);
  }
  dis_sort_desc(many, idx, DIS_BINS);
  for (int i = 1; i < DIS_BINS; i++) EXPECT_GE(many[i - 1], many[i]) << i;
  for (int i = 0; i < DIS_BINS; i++) EXPECT_EQ(many[i], (idx[i] * 37) % 64) << "indices follow their counts";
}

TEST(DisOffset, ShakeAccumulatesAPanDecaysTowardZeroAndStillnessKeeps) {
  struct offset_case {
    const char* name;
    int32_t offset, motion;
    int8_t pan;
    int32_t after;
  };
  for (offset_case c : {offset_case{"still: unchanged, no 99 %", 500, 0, 0, 500},
                        offset_case{"a motion on 99 % of the offset", 500, 10, 0, 505},
                        offset_case{"a negative motion", -300, -7, 0, -304},
                        offset_case{"a pan decays by a quarter of the motion", 100, 40, 2, 90},
                        offset_case{"a pan never crosses 0 (positive)", 10, 100, 2, 0},
                        offset_case{"a pan never crosses 0 (negative)", -10, -100, -3, 0},
                        offset_case{"a pan at 0 stays", 0, 50, 1, 0}}) {
    EXPECT_EQ(dis_offset_step(c.offset, c.motion, c.pan), c.after) << c.name;
  }
}

TEST(DisPan, TheDetectorTellsShakeFromPansByStrength) {
  std::vector<int32_t> steady(DIS_RING, 4), back(DIS_RING, -4), shake(DIS_RING), slight(DIS_RING, 0);
  for (int i = 0; i < DIS_RING; i++) shake[i] = i % 2 ? 4 : -4;
  std::vector<uint8_t> all(DIS_RING, 0);
  struct pan_case {
    const char* name;
    dis_pan_input in;
    int8_t state;
  };
  const std::vector<pan_case> cases = {
      {"fast: 3", {12, 12, 0, 0, 0, false, steady.data(), all.data()}, 3},
      {"fast the other way: -3", {30, 24, 0, 0, 0, false, back.data(), all.data()}, -3},
      {"a strong pan goes on while it moves", {0, 12, 2, 1, 0, false, slight.data(), all.data()}, 2},
      {"the zoom moving", {0, 12, 0, 0, 0, true, shake.data(), all.data()}, 2},
      {"a steady drift back", {0, 12, 0, 0, 0, false, back.data(), all.data()}, -2},
      {"a steady drift over the ring", {0, 12, 0, 0, 0, false, steady.data(), all.data()}, 2},
      {"shake: none", {0, 12, 0, 0, 0, false, shake.data(), all.data()}, 0},
      {"a slow run past 10 frames", {0, 12, 0, 11, 0, false, slight.data(), all.data()}, 1},
      {"a slow run the other way", {0, 12, 0, 0, 11, false, slight.data(), all.data()}, -1},
      {"10 frames are no run yet", {0, 12, 0, 10, 0, false, slight.data(), all.data()}, 0},
      {"nor 10 the other way", {0, 12, 0, 0, 10, false, slight.data(), all.data()}, 0},
  };
  for (const pan_case& c : cases) EXPECT_EQ(dis_pan_detect(c.in), c.state) << c.name;
}

TEST(DisFir, TheTablesSumsTheirSmoothingAndTheChoiceByFrameRate) {
  const int64_t sums[DIS_FIR_TABLES] = {69123, 72454, 70541, 60942};
  for (int t = 0; t < DIS_FIR_TABLES; t++) {
    EXPECT_EQ(dis_fir_sum(t), sums[t]) << t;
    int32_t flat[DIS_FIR_TAPS];
    for (int32_t& v : flat) v = 1000;
    EXPECT_EQ(dis_fir(flat, t), 1000) << "a still position stays " << t;
  }
  // One sample of 100000 at the centre: the centre tap's share, truncated toward 0 either sign.
  int32_t pulse[DIS_FIR_TAPS] = {};
  pulse[7] = 100000;
  EXPECT_EQ(dis_fir(pulse, 0), 8625 * 100000 / 69123);
  pulse[7] = -100000;
  EXPECT_EQ(dis_fir(pulse, 0), -(8625 * 100000 / 69123));
  // A negative tap at the oldest sample of table 2.
  int32_t oldest[DIS_FIR_TAPS] = {};
  oldest[0] = 70541;
  EXPECT_EQ(dis_fir(oldest, 2), -1115);
  struct rate_case {
    uint32_t rate;
    int current, table;
  };
  for (rate_case c :
       {rate_case{60, 3, 0}, rate_case{30, 3, 2}, rate_case{25, 3, 3}, rate_case{120, 1, 1}, rate_case{0, 2, 2}})
    EXPECT_EQ(dis_fir_table_for(c.rate, c.current), c.table) << c.rate;
}

TEST(EisRate, AnAngularRateBecomesPixelMotionOutsideTheDeadZoneWithItsSign) {
  // sensitivity 2.0 (512 >> 8), gain 3 / 4, the 30-fps period unit 8533, zoom 256 / 256.
  const eis_axis_params p = {512, 3, 4, 10, 256};
  struct rate_case {
    int32_t rate;
    uint32_t zoom;
    int32_t motion;
  };
  for (rate_case c : {rate_case{10, 256, 0}, rate_case{-10, 256, 0}, rate_case{11, 256, 16 * 8533},
                      rate_case{-11, 256, -16 * 8533}, rate_case{100, 512, 150 * 8533 * 2}, rate_case{0, 256, 0}})
    EXPECT_EQ(eis_rate_to_motion(c.rate, p, dis_period_unit(30), c.zoom), c.motion) << c.rate << " " << c.zoom;
  EXPECT_EQ(dis_period_unit(30), 8533u);
  EXPECT_EQ(dis_period_unit(60), 4266u);
  EXPECT_EQ(dis_period_unit(0), 256000u);
  eis_axis_params none = p;
  none.divisor = 0;
  EXPECT_EQ(eis_rate_to_motion(1000, none, 8533, 256), 0) << "a divisor of 0";
}

// ---- the stabiliser's window arithmetic ----

TEST(EisWindow, AFittingWindowKeepsATwentiethOnEverySideInEvenPixels) {
  struct fit_case {
    img_eis_window full;
    img_eis_window stab;
    int32_t mx, my;
  };
  for (fit_case c : {fit_case{{0, 0, 1280, 720}, {64, 36, 1152, 648}, 64, 36},
                     fit_case{{8, 4, 1920, 1080}, {104, 58, 1728, 972}, 96, 54},
                     fit_case{{0, 0, 700, 500}, {34, 24, 632, 452}, 34, 24}}) {
    img_eis_window stab{};
    int32_t mx = 0, my = 0;
    img_eis_fit_window(c.full, &stab, &mx, &my);
    EXPECT_EQ(mx, c.mx) << c.full.width;
    EXPECT_EQ(my, c.my) << c.full.height;
    EXPECT_EQ(stab.x, c.stab.x);
    EXPECT_EQ(stab.y, c.stab.y);
    EXPECT_EQ(stab.width, c.stab.width);
    EXPECT_EQ(stab.height, c.stab.height);
  }
}

TEST(EisWindow, OffsetsRoundToEvenPixelsWithTiesTowardZeroOrToPixelsWithTheirPattern) {
  struct round_case {
    double pixels;
    int32_t even, pixel;
  };
  for (round_case c : {round_case{3.5, 4, 4}, round_case{3.0, 2, 3}, round_case{-3.5, -4, -4}, round_case{-3.0, -2, -3},
                       round_case{1.0, 0, 1}, round_case{1.1, 2, 1}, round_case{0.9, 0, 1}, round_case{0.4, 0, 0},
                       round_case{5.01, 6, 5}, round_case{0, 0, 0}}) {
    const auto v = static_cast<int32_t>(c.pixels * 256);
    EXPECT_EQ(img_eis_round_even(v), c.even) << c.pixels;
    EXPECT_EQ(img_eis_round_pixel(v), c.pixel) << c.pixels;
  }
  struct pattern_case {
    int32_t x, y;
    uint8_t pattern;
  };
  for (pattern_case c : {pattern_case{0, 0, 2}, pattern_case{3, 0, 1}, pattern_case{-2, 5, 0}, pattern_case{-1, -1, 3}})
    EXPECT_EQ(img_eis_pattern(c.x, c.y), c.pattern) << c.x << " " << c.y;
}

// ---- the DIS step ----

// A camera shaken or panned in front of a still scene, the DIS step closing the loop: each frame the
// picture moves by the camera's motion, the window by the change of the offset applied (even pixels, a
// frame after the motion it answers), and the DSP's vectors (a block's place before less its place
// now, in the window) spread over three bins as a block matcher's do.
struct dis_run {
  dis_state_t state{};
  std::vector<int32_t> applied;    // the window's offset each frame (pixels)
  std::vector<int32_t> place;      // the picture's place in the window (pixels)
  std::vector<int32_t> residual;   // the picture's motion in the window each frame (pixels)
  std::vector<uint32_t> speed;
};
int32_t g_applied_x;
dis_run run_dis(const std::vector<int32_t>& camera, bool stats = true) {
  dis_run r;
  dis_state_reset(&r.state);
  dis_context c{1152, 648, 1152, 648, 64 * 256, 36 * 256, 30, false, false, nullptr};
  c.publish = [](int32_t x, int32_t, int32_t* ax, int32_t* ay) {
    g_applied_x = *ax = img_eis_round_even(x);
    *ay = 0;
  };
  g_applied_x = 0;
  int32_t window = 0, previous_window = 0, picture = 0;
  for (int32_t move : camera) {
    picture += move;
    const int32_t in_window = move - (window - previous_window);
    r.place.push_back(picture - window);
    r.residual.push_back(in_window);
    dis_stats_t st{};
    st.valid = stats ? 1 : 0;
    const int v = -in_window;
    st.hist[0][(v + 64) % 64] = 100;
    st.hist[0][(v + 65) % 64] = 30;
    st.hist[0][(v + 63) % 64] = 30;
    st.hist[1][0] = 160;
    st.blocks[0] = 160;
    uint32_t speed[2];
    dis_frame(&r.state, c, &st, speed);
    previous_window = window;
    window = g_applied_x;
    r.applied.push_back(window);
    r.speed.push_back(speed[0]);
  }
  return r;
}
double rms(const std::vector<int32_t>& v, size_t from) {
  double s = 0;
  for (size_t i = from; i < v.size(); i++) s += double(v[i]) * v[i];
  return std::sqrt(s / double(v.size() - from));
}
// A shake of +-amplitude pixels over a period of frames, as the camera's motion frame by frame.
std::vector<int32_t> shake_of(double amplitude, double period, int frames) {
  std::vector<int32_t> moves;
  int32_t last = 0;
  for (int f = 1; f <= frames; f++) {
    const auto at = static_cast<int32_t>(std::lround(amplitude * std::sin(2 * M_PI * f / period)));
    moves.push_back(at - last);
    last = at;
  }
  return moves;
}
std::vector<int32_t> places_of(const std::vector<int32_t>& moves) {
  std::vector<int32_t> p;
  int32_t at = 0;
  for (int32_t m : moves) p.push_back(at += m);
  return p;
}

TEST(DisFrame, AShakeIsFollowedAndCancelledAPanPassesThroughAndStillnessKeepsTheOffset) {
  // Shakes at 1 Hz and slower (30 fps): the picture's place in the window moves under a quarter of what
  // the camera's shake moves it (the window follows a frame late, so the rest grows with the frequency:
  // 2 sin(pi / 30) = 0.21 at 1 Hz), and the window stays within its margin.
  for (auto [amplitude, period] : {std::pair{8.0, 30.0}, std::pair{16.0, 30.0}, std::pair{24.0, 45.0}}) {
    const std::vector<int32_t> shake = shake_of(amplitude, period, 150);
    const dis_run s = run_dis(shake);
    const double held = rms(s.place, 30), shaken = rms(places_of(shake), 30);
    EXPECT_LT(held, shaken / 4) << amplitude << " px over " << period << " frames: " << held << " of " << shaken;
    for (int32_t a : s.applied) EXPECT_LE(std::abs(a), 64) << "within the margin";
  }
  // Then the camera holds still: the offset stays where it was.
  std::vector<int32_t> held = shake_of(16, 30, 140);
  held.insert(held.end(), 30, 0);
  const dis_run h = run_dis(held);
  EXPECT_NE(h.applied[139], 0);
  EXPECT_EQ(h.applied.back(), h.applied[141]);
  // A steady pan of 5 pixels a frame: the offset first follows, then decays toward 0 and never
  // crosses it, so the pan goes through.
  const dis_run p = run_dis(std::vector<int32_t>(120, 5));
  int32_t peak = 0;
  for (int32_t a : p.applied) {
    EXPECT_GE(a, 0);
    peak = std::max(peak, a);
  }
  EXPECT_GT(peak, 8);
  EXPECT_LE(p.applied.back(), 2);
  EXPECT_EQ(p.residual.back(), 5) << "the pan passes";
  // A fast pan reaches the pan speed: 15 pixels a frame at 30 fps reads 14.
  const dis_run f = run_dis(std::vector<int32_t>(3, 15));
  EXPECT_EQ(f.speed[0], 14u);
  // Without statistics nothing moves.
  const dis_run n = run_dis(shake_of(16, 30, 60), false);
  for (size_t i = 0; i < n.applied.size(); i++) {
    EXPECT_EQ(n.applied[i], 0);
    EXPECT_EQ(n.speed[i], 0u);
  }
}

TEST(DisFrame, MoreBlocksCountedThanTheWindowHoldsIsNoEstimate) {
  dis_state_t st;
  dis_state_reset(&st);
  const dis_context c{64, 64, 64, 64, 16 * 256, 16 * 256, 30, false, false, nullptr};
  dis_stats_t s{};
  s.valid = 1;
  s.hist[0][60] = 50;   // -4 pixels
  s.hist[1][0] = 50;
  s.blocks[0] = 65;   // 8 x 8 blocks fit 64
  uint32_t speed[2] = {9, 9};
  dis_frame(&st, c, &s, speed);
  EXPECT_EQ(speed[0], 0u);
  EXPECT_EQ(st.axis[0].no_estimate[DIS_RING - 1], 1);
  EXPECT_EQ(st.axis[0].offset, 0);
  s.blocks[0] = 64;
  dis_frame(&st, c, &s, speed);
  EXPECT_EQ(st.axis[0].no_estimate[DIS_RING - 1], 0);
  EXPECT_EQ(st.axis[0].offset, 4 * 256) << "the picture came 4 pixels right: the window follows";
}

// ---- the stabiliser's control: enable, disable, the window change, the offset ----

// What the stabiliser asked of the pipeline, in order.
std::vector<std::string> g_asked;
std::vector<uint8_t> g_mctf;
std::vector<uint32_t> g_waits;   // the switch's waits for a window change's end, in ms
bool g_frames_come;
std::string window_text(const img_eis_window& w) {
  return std::to_string(w.x) + "," + std::to_string(w.y) + " " + std::to_string(w.width) + "x" +
         std::to_string(w.height);
}

class EisControl : public ::testing::Test {
 protected:
  void SetUp() override {
    g_asked.clear();
    g_mctf.clear();
    board_debug_clear_lines();
    img_eis_io = {
        [](uint32_t cmd, uint32_t a, uint32_t b) {
          char t[48];
          snprintf(t, sizeof t, "rec %X %u %u", cmd, a, b);
          g_asked.push_back(t);
          return 0;
        },
        [](const img_eis_window& w) {
          g_asked.push_back("resize " + window_text(w));
          return 0;
        },
        [](const img_eis_window& w) {
          g_asked.push_back("capwin " + window_text(w));
          return 0;
        },
        [](int32_t x, int32_t y) {
          g_asked.push_back("bpc " + std::to_string(x) + "," + std::to_string(y));
          return 0;
        },
        [](uint8_t p) {
          g_asked.push_back("pattern " + std::to_string(p));
          return 0;
        },
        [](const uint8_t* rec) {
          g_mctf.assign(rec, rec + IMG_EIS_MCTF_BYTES);
          return 0;
        },
        [](uint32_t ticks, uint32_t control) {
          g_asked.push_back("timer " + std::to_string(ticks) + " " + std::to_string(control));
          return 0;
        },
        // The stabiliser task's frame comes while the switch waits (when the test lets it).
        [](uint32_t ms) {
          g_waits.push_back(ms);
          if (g_frames_come) img_eis_step_window_change();
        },
        [] { g_asked.push_back("changed"); },
    };
    g_waits.clear();
    g_frames_come = true;
  }
  void TearDown() override {
    img_eis_io = {};
    img_eis_state = {};
    img_eis_ctrl = {};
  }
  // A DIS board in a 1280 x 720 mode of sensor type 7 whose zoom step 0 is the output window.
  static void dis_board(uint8_t mode = 1, uint32_t rate = 30) {
    img_eis_configure(0);
    img_eis_setup_mode(7, mode, rate, {0, 0, 1280, 720});
  }
  static bool printed(const char* text) {
    for (const board_print_line& l : board_debug_lines())
      if (l.text.find(text) != std::string::npos) return true;
    return false;
  }
  // Window-change steps until the change is through (at most ten).
  static int frames_to_settle() {
    int n = 0;
    while (img_eis_state.changing && n < 10) {
      img_eis_step_window_change();
      n++;
    }
    return n;
  }
};

TEST_F(EisControl, DisRunsOnlyInThirtyFrameModesOfItsOwnAndEnablesThroughItsWindowChange) {
  struct refusal_case {
    uint8_t mode;
    uint32_t rate;
  };
  for (refusal_case c : {refusal_case{1, 25}, refusal_case{0, 30}, refusal_case{4, 30}, refusal_case{8, 30},
                         refusal_case{9, 30}, refusal_case{2, 60}}) {
    board_debug_clear_lines();
    g_asked.clear();
    dis_board(c.mode, c.rate);
    img_eis_enable();
    EXPECT_TRUE(printed("current mode doesn't support DIS!")) << int{c.mode} << " at " << c.rate;
    EXPECT_EQ(img_eis_state.unsupported, 1);
    EXPECT_EQ(img_eis_state.changing, 0);
    EXPECT_TRUE(g_asked.empty()) << g_asked.front();
  }
  // A mode reporting no rate takes its own: type 7's mode 2 runs at 30.
  g_asked.clear();
  dis_board(2, 0);
  EXPECT_EQ(img_eis_ctrl.frame_rate, 30u);
  EXPECT_EQ(img_eis_ctrl.window_fits, 1);
  img_eis_enable();
  EXPECT_EQ(img_eis_state.unsupported, 0);
  EXPECT_EQ(img_eis_state.changing, 1);
  EXPECT_EQ(img_eis_ctrl.dis_delay, 10);
  uint8_t status[IMG_EIS_STATUS_BYTES];
  img_eis_get_status(status);
  EXPECT_EQ(status[0], 0) << "not running before its window changed";
  EXPECT_EQ(status[2], 1);
  // A fitting window skips the recorder's resize: only the capture window moves to the stabilised one.
  EXPECT_EQ(frames_to_settle(), 1);
  const std::vector<std::string> enabled = {"rec BA002033 1 1", "timer 108000 1280", "capwin 64,36 1152x648",
                                            "bpc 64,36", "changed"};
  EXPECT_EQ(g_asked, enabled);
  EXPECT_EQ(img_eis_state.running, 1);
  const std::vector<uint8_t> mctf = {0x40, 0x6E, 0xAA, 0xD2, 6,    6,    8,    8,    0x32,
                                     0x32, 0x2D, 0x28, 3,    0x20, 0x27, 0x2E, 0x36, 0xF7};
  EXPECT_EQ(g_mctf, mctf);
  // Enabling again changes nothing; a re-centring while it runs is refused.
  g_asked.clear();
  img_eis_enable();
  img_eis_request_window_change();
  EXPECT_TRUE(printed("@@ please turn of EIS first!!"));
  EXPECT_TRUE(g_asked.empty());
  EXPECT_EQ(img_eis_state.changing, 0);
}

TEST_F(EisControl, AWindowThatDoesNotFitChangesInThreeStepsAndTheDisableTakesTheFullWindowBack) {
  // Type 6's 1280 x 720 mode never fits (its readout moves the window): no margin of its own.
  img_eis_configure(0);
  img_eis_setup_mode(6, 1, 30, {0, 0, 1344, 816});
  EXPECT_EQ(img_eis_ctrl.window_fits, 0);
  img_eis_window out{};
  ASSERT_TRUE(img_eis_output_window(6, 1, &out));
  EXPECT_EQ(window_text(out), "2,46 1280x720");
  img_eis_enable();
  ASSERT_EQ(frames_to_settle(), 2) << "the recorder's window takes its size a frame later";
  const std::vector<std::string> enabled = {"rec BA002033 1 1", "timer 108000 1280",   "resize 0,0 1344x816",
                                            "rec BA00202F 0 0", "capwin 0,0 1344x816", "bpc 0,0",
                                            "changed"};
  EXPECT_EQ(g_asked, enabled);
  EXPECT_EQ(img_eis_state.running, 1);
  g_asked.clear();
  img_eis_disable();
  EXPECT_EQ(frames_to_settle(), 2);
  const std::vector<std::string> disabled = {
      "rec BA002033 0 0", "resize 0,0 1344x816", "rec BA00202F 0 0", "capwin 0,0 1344x816", "bpc 0,0", "changed"};
  EXPECT_EQ(g_asked, disabled);
  EXPECT_EQ(img_eis_state.running, 0);
  // Off, a re-centring takes the output window, once.
  g_asked.clear();
  img_eis_request_window_change();
  img_eis_request_window_change();
  EXPECT_EQ(frames_to_settle(), 1);
  const std::vector<std::string> recentred = {"capwin 2,46 1280x720", "bpc 2,46", "changed"};
  EXPECT_EQ(g_asked, recentred);
}

TEST_F(EisControl, OffsetsMoveTheStabilisedWindowByEvenPixelsWithinTheMarginAndOnlyWhileItRuns) {
  dis_board();
  EXPECT_EQ(img_eis_apply_offset(256, 256), -1);
  EXPECT_TRUE(printed("EIS disable !!!, vin: 0"));
  img_eis_enable();
  frames_to_settle();
  struct offset_case {
    double x, y;
    const char* capture;
    int16_t ox, oy;
  };
  for (offset_case c :
       {offset_case{3.5, 3.0, "68,38 1152x648", 4, 2}, offset_case{-3.5, -3.0, "60,34 1152x648", -4, -2},
        offset_case{0, 0, "64,36 1152x648", 0, 0}, offset_case{80.0, -50.0, "128,0 1152x648", 64, -36}}) {
    g_asked.clear();
    ASSERT_EQ(img_eis_apply_offset(static_cast<int32_t>(c.x * 256), static_cast<int32_t>(c.y * 256)), 0);
    ASSERT_EQ(g_asked.size(), 1u);
    EXPECT_EQ(g_asked[0], std::string("capwin ") + c.capture) << c.x << " " << c.y;
    uint8_t status[IMG_EIS_STATUS_BYTES];
    img_eis_get_status(status);
    int16_t applied[2];
    memcpy(applied, status + 8, sizeof applied);
    EXPECT_EQ(applied[0], c.ox);
    EXPECT_EQ(applied[1], c.oy);
  }
  // The disable puts the offset back to 0; while its window changes no offset moves the window.
  img_eis_disable();
  EXPECT_EQ(img_eis_apply_offset(256, 256), -1);
  EXPECT_TRUE(printed("EIS change capwin !!!"));
  uint8_t status[IMG_EIS_STATUS_BYTES];
  img_eis_get_status(status);
  EXPECT_EQ(status[8] | status[9] | status[10] | status[11], 0);
}

// The stabilisation switch of the sensor-image words: refused by the recorder's state, else the
// enable or disable with the window change waited out (one already running first).
TEST_F(EisControl, TheSwitchAsksTheRecordersStateAndWaitsOutTheWindowChangeItStarts) {
  struct switch_case {
    const char* name;
    int32_t state;
    bool on, frames_come, change_running;
    int result;
    uint8_t running;
    size_t waits;
  };
  const switch_case cases[] = {
      {"idle", 0, true, true, false, -1, 0, 0},
      {"state 7", 7, true, true, false, -1, 0, 0},
      {"state 8", 8, true, true, false, -1, 0, 0},
      {"idle in the low byte", 0x300, true, true, false, -1, 0, 0},
      {"no recorder answers", -1, true, true, false, -1, 0, 0},
      {"preview: on", 1, true, true, false, 0, 1, 1},
      {"recording: on", 2, true, true, false, 0, 1, 1},
      {"no frames: the change never ends", 1, true, false, false, -1, 0, IMG_EIS_SWITCH_FRAMES},
      {"an enable running is waited out before the disable", 1, false, true, true, 0, 0, 2},
  };
  for (const switch_case& c : cases) {
    SCOPED_TRACE(c.name);
    board_debug_clear_lines();
    dis_board();
    if (c.change_running) img_eis_enable();
    g_asked.clear();
    g_waits.clear();
    g_frames_come = c.frames_come;
    EXPECT_EQ(img_eis_switch(c.on, c.state), c.result);
    EXPECT_EQ(img_eis_state.running, c.running);
    EXPECT_EQ(g_waits.size(), c.waits);
    for (uint32_t ms : g_waits) EXPECT_EQ(ms, 34u) << "a frame period at 30 fps";
    EXPECT_EQ(printed("stabiliser: the window change did not end"), !c.frames_come);
    if (c.result < 0 && c.frames_come) EXPECT_TRUE(g_asked.empty()) << g_asked.front();
  }
  // Switched on in preview: the DIS's enable and its window change, whose end the waiter hears of.
  dis_board();
  g_asked.clear();
  ASSERT_EQ(img_eis_switch(true, 1), 0);
  const std::vector<std::string> on = {"rec BA002033 1 1", "timer 108000 1280", "capwin 64,36 1152x648", "bpc 64,36",
                                       "changed"};
  EXPECT_EQ(g_asked, on);
  g_asked.clear();
  ASSERT_EQ(img_eis_switch(false, 1), 0);
  const std::vector<std::string> off = {"rec BA002033 0 0", "capwin 0,0 1280x720", "bpc 0,0", "changed"};
  EXPECT_EQ(g_asked, off);
  EXPECT_EQ(img_eis_state.running, 0);
  // A board without a stabiliser has nothing to switch: no change to wait for, 0.
  img_eis_state = {};
  g_waits.clear();
  EXPECT_EQ(img_eis_switch(true, 1), 0);
  EXPECT_TRUE(g_waits.empty());
  EXPECT_EQ(img_eis_state.running, 0);
}

TEST_F(EisControl, WithTheGyrosPatternChannelOffsetsTakeWholePixelsAndTheirPattern) {
  img_eis_configure(1);
  img_eis_setup_mode(7, 1, 30, {0, 0, 1280, 720});
  img_eis_ctrl.pattern_channel = 1;
  img_eis_enable();
  frames_to_settle();
  ASSERT_EQ(img_eis_state.running, 1);
  g_asked.clear();
  ASSERT_EQ(img_eis_apply_offset(3 * 256, 2 * 256), 0);
  const std::vector<std::string> odd = {"pattern 1", "capwin 67,38 1152x648"};
  EXPECT_EQ(g_asked, odd);
  // Below the mode's rate a parity change goes back a pixel towards the unrounded offset: 4.4 after 3
  // gives 5 (x keeps odd), 2.0 after 2 stays.
  img_eis_ctrl.slow_rate = 1;
  g_asked.clear();
  ASSERT_EQ(img_eis_apply_offset(static_cast<int32_t>(4.4 * 256), 2 * 256), 0);
  const std::vector<std::string> kept = {"pattern 1", "capwin 69,38 1152x648"};
  EXPECT_EQ(g_asked, kept);
  // Modes 8 and 9 refuse the EIS.
  img_eis_disable();
  frames_to_settle();
  img_eis_setup_mode(7, 8, 30, {0, 0, 1280, 720});
  img_eis_enable();
  EXPECT_TRUE(printed("current mode doesn't support EIS!"));
  EXPECT_EQ(img_eis_state.unsupported, 1);
}

TEST(EisWindow, OutputWindowsAndRatesOfTheSensorTypesModes) {
  struct mode_case {
    uint8_t type, mode;
    const char* window;   // nullptr: none given
    uint32_t rate;
  };
  for (mode_case c :
       {mode_case{4, 0, "0,0 1920x1080", 30}, mode_case{4, 5, "0,0 1280x720", 25}, mode_case{4, 7, "160,0 960x720", 25},
        mode_case{4, 4, "96,54 1728x972", 25}, mode_case{4, 10, "0,0 960x540", 60}, mode_case{4, 11, "0,0 960x540", 50},
        mode_case{4, 8, nullptr, 30}, mode_case{6, 0, nullptr, 60}, mode_case{6, 11, "2,46 1280x720", 50},
        mode_case{6, 3, "162,46 960x720", 30}, mode_case{7, 6, "0,0 1280x720", 25}, mode_case{7, 1, "0,0 1280x720", 60},
        mode_case{28, 0, nullptr, 60}}) {
    img_eis_window w{};
    const bool given = img_eis_output_window(c.type, c.mode, &w);
    EXPECT_EQ(given, c.window != nullptr) << int{c.type} << "/" << int{c.mode};
    if (given && c.window) EXPECT_EQ(window_text(w), c.window) << int{c.type} << "/" << int{c.mode};
    EXPECT_EQ(img_eis_default_rate(c.type, c.mode), c.rate) << int{c.type} << "/" << int{c.mode};
  }
}

// ---- the gyro parameters and the sort ----

// A description with bounds: means 1000 .. 3000 (in the ADC's 2500ths), deviations below 50.
uint8_t g_model = 0x21;
void bounded_gyro(gyro_board_cfg* c) {
  c->model = g_model;
  c->sense_a = 2;
  c->sense_b = 4;
  c->scale_num = 1;
  c->scale_div = 1;
  c->mean_upper = 3000;
  c->mean_lower = 1000;
  c->deviation_bound = 50;
}

std::vector<uint32_t> record(uint32_t n, std::vector<uint32_t> values, int32_t checksum_error = 0) {
  std::vector<uint32_t> d(8, 0);
  d[0] = n;
  for (size_t i = 0; i < values.size() && i < 6; i++) d[1 + i] = values[i];
  uint32_t sum = 0;
  for (uint32_t i = 1; i <= n && i <= 6; i++) sum += d[i];
  d[7] = sum + static_cast<uint32_t>(checksum_error);
  return d;
}

class GyroParams : public ::testing::Test {
 protected:
  void SetUp() override {
    gyro_params_reset();
    g_model = 0x21;
    gyro_board_source = bounded_gyro;
  }
  void TearDown() override {
    gyro_board_source = gyro_get_board_cfg;
    gyro_params_reset();
  }
  static std::vector<uint32_t> params() {
    std::vector<uint32_t> p(GYRO_PARAM_WORDS);
    gyro_get_params(p.data());
    return p;
  }
};

// lo = 1000 x 2^18 / 2500 = 104857, hi = 314572 (their middle 209714), the deviation bound 1310.
TEST_F(GyroParams, MeansInsideTheBoundsAreKeptElseTheMiddleAndTheChecksumAndCountAreChecked) {
  struct gyro_case {
    const char* name;
    int mode;
    std::vector<uint32_t> data;
    int rc;
    uint32_t mean_x, mean_y, sense;
  };
  const std::vector<gyro_case> cases = {
      {"a cleared record: the middle", 1, record(0, {}), 0, 209714, 209714, 0},
      {"measured means inside", 1, record(4, {200000, 150000, 100, 100}), 0, 200000, 150000, 0},
      {"a mean outside: the middle", 1, record(4, {400000, 150000, 100, 100}), 0, 209714, 209714, 0},
      {"a deviation too large: the middle", 1, record(4, {200000, 150000, 1310, 100}), 0, 209714, 209714, 0},
      {"the sensitivity", 0, record(0, {}), 0, 0, 0, (2 * 256 + 4 * 256) / 2},
      {"another mode: nothing", 5, record(0, {}), 0, 0, 0, 0},
      {"a checksum one off", 1, record(4, {200000, 150000, 100, 100}, 1), -1, 0, 0, 0},
      {"a count above six", 1, record(7, {1, 2, 3, 4, 5, 6}), -1, 0, 0, 0},
  };
  for (const gyro_case& c : cases) {
    SCOPED_TRACE(c.name);
    gyro_params_reset();
    EXPECT_EQ(init_gyro_params(c.mode, c.data.data()), c.rc);
    const std::vector<uint32_t> p = params();
    EXPECT_EQ(p[GYRO_MEAN_X], c.mean_x);
    EXPECT_EQ(p[GYRO_MEAN_Y], c.mean_y);
    EXPECT_EQ(p[GYRO_STD_X], 0u);
    EXPECT_EQ(p[GYRO_SENSE_X], c.sense);
    EXPECT_EQ(p[GYRO_SENSE_Y], c.sense);
  }
  // A refused record keeps the set it finds.
  ASSERT_EQ(init_gyro_params(1, record(4, {200000, 150000, 100, 100}).data()), 0);
  EXPECT_EQ(init_gyro_params(1, record(4, {250000, 250000, 100, 100}, -1).data()), -1);
  EXPECT_EQ(params()[GYRO_MEAN_X], 200000u);
  // No gyro, no data.
  g_model = 0;
  EXPECT_EQ(init_gyro_params(1, record(0, {}).data()), -1);
  g_model = 0x21;
  EXPECT_EQ(init_gyro_params(1, nullptr), -1);
}

TEST_F(GyroParams, ThisSystemsDescriptionHasNoBoundsSoTheMeansAreZero) {
  gyro_board_source = gyro_get_board_cfg;
  gyro_board_cfg c{};
  gyro_get_board_cfg(&c);
  EXPECT_EQ(c.model, 0xff);
  EXPECT_EQ(c.scale_num, 1);
  EXPECT_EQ(c.scale_div, 1);
  EXPECT_EQ(init_gyro_params(1, record(0, {}).data()), 0);
  EXPECT_EQ(params()[GYRO_MEAN_X], 0u);
}

TEST(GyroSort, DescendingWithTheStartingPositionsAndEqualValuesNeverSwapped) {
  struct sort_case {
    std::vector<int32_t> values, sorted;
    std::vector<int16_t> index;
  };
  for (const sort_case& c :
       {sort_case{{3, 1, 2}, {3, 2, 1}, {0, 2, 1}}, sort_case{{5}, {5}, {0}},
        sort_case{{-1, 7, 7, -9}, {7, 7, -1, -9}, {2, 1, 0, 3}}, sort_case{{2, 2, 2}, {2, 2, 2}, {0, 1, 2}}}) {
    std::vector<int32_t> v = c.values;
    std::vector<int16_t> idx(v.size(), -5);
    sort_desc_with_index(v.data(), idx.data(), static_cast<int>(v.size()));
    EXPECT_EQ(v, c.sorted);
    EXPECT_EQ(idx, c.index);
  }
  int16_t none = -5;
  sort_desc_with_index(nullptr, &none, 0);
  EXPECT_EQ(none, -5);
}

}   // namespace
