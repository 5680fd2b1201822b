// The contrast auto focus on test lenses of its kinds: each kind's configuration word, shifts, search
// range and planner; the speed levels and the peak interpolation by tables of cases; the focus log
// written to the card in a camera (awk counts every line's numbers, fsck.fat judges the card).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board_prints.h"
#include "host_shell.h"
#include "mw_card.h"
#include "src/image/af/af_contrast.h"
#include "src/image/af/af_frame.h"
#include "test_lens.h"

namespace {

int printed_count(const std::string& text) {
  int n = 0;
  for (const board_print_line& l : board_debug_lines())
    if (l.text.find(text) != std::string::npos) n++;
  return n;
}

void kinds() {
  struct kind_case {
    uint8_t kind;
    uint32_t config;
    uint8_t shift[4];
    uint32_t margin;
    char planner;
  };
  const std::vector<kind_case> cases = {
      {8, 0x33300001, {6, 6, 7, 7}, 4, 'A'},  {9, 0x33300001, {6, 6, 7, 7}, 15, 'A'},
      {10, 0x33300000, {6, 6, 7, 7}, 5, 'B'}, {11, 0x05500001, {6, 6, 7, 7}, 4, 'A'},
      {20, 0x01000001, {3, 3, 3, 3}, 0, 'C'},
  };
  for (const kind_case& c : cases) {
    SCOPED_TRACE(int{c.kind});
    test_lens_config lc;
    lc.kind = c.kind;
    test_lens_attach(lc);
    af_frame_info info;
    memset(&info, 0, sizeof info);
    EXPECT_EQ(img_af_start(&info), AF_ALGO_CONTRAST);
    EXPECT_EQ(info.config, c.config) << "the word in the exchange record";
    const af_contrast_kind_t* k = af_contrast_kind();
    for (int i = 0; i < 4; i++) EXPECT_EQ(k->shifts[i], c.shift[i]);
    EXPECT_EQ(k->planner, c.planner);
    info.limit_near = 100;
    info.limit_far = 1900;
    info.limit_near2 = 300;
    info.limit_far2 = 1700;
    struct range_case {
      uint8_t selector;
      uint32_t near_pos, far_pos;
    };
    const uint32_t fm = 1900 - c.margin;
    const bool general = c.planner == 'C';
    for (range_case r :
         {range_case{0, 100, fm}, range_case{1, 300, fm}, range_case{2, 1900, 1900}, range_case{3, 100, 1700}}) {
      const af_contrast_range_t got = af_contrast_set_range(&info, r.selector);
      EXPECT_EQ(got.near_pos, general ? 100u : r.near_pos) << int{r.selector};
      EXPECT_EQ(got.far_pos, general ? 1900u : r.far_pos) << int{r.selector};
    }
    test_lens_detach();
  }
}

// In a camera: the initialisation reads the sensor's status and properties.
TEST(ContrastAf, EachKindHasItsConfigurationWordShiftsRangeAndPlanner) {
  const std::string card = mw_make_card("af_kinds.img", 32);
  ASSERT_FALSE(card.empty());
  ASSERT_EQ(mw_insert_card(card), 0);
  ASSERT_TRUE(mw_run_camera([&] { kinds(); }));
}

TEST(ContrastAf, SpeedLevelsAndThePeakInterpolationFollowTheirLaws) {
  struct level_case {
    uint8_t level;
    uint32_t factor;
  };
  for (level_case c : {level_case{0, 0}, level_case{1, 1}, level_case{2, 21}, level_case{9, 161}, level_case{10, 181},
                       level_case{11, 0}, level_case{255, 0}})
    EXPECT_EQ(af_contrast_speed_factor(c.level), c.factor) << int{c.level};
  struct peak_case {
    const char* name;
    uint32_t a, c, b;
    int32_t step, offset;
  };
  for (peak_case p : {peak_case{"equal neighbours", 600, 1000, 600, 8, 0},
                      peak_case{"the back neighbour missing (as the peak)", 1000, 1000, 600, 8, -4},
                      peak_case{"the front neighbour missing", 600, 1000, 1000, 8, 4},
                      peak_case{"leaning forward", 200, 1000, 800, 8, 2},
                      peak_case{"leaning back", 800, 1000, 200, 8, -2}, peak_case{"flat", 1000, 1000, 1000, 8, 0}})
    EXPECT_EQ(af_contrast_peak_offset(p.a, p.c, p.b, p.step), p.offset) << p.name;
}

// The focus log: debug code 0xbee0 (twice: it acts once) and a continuous command fill it, the next
// command writes "d:\log_0.txt"; a second log past 3600 frames keeps 3600 lines. A position wider
// than its column makes its lines longer, never cut.
TEST(ContrastAf, TheFocusLogWritesOneLineOfSixteenNumbersAFrameToTheCard) {
  const std::string card = mw_make_card("af_log.img", 64);
  ASSERT_FALSE(card.empty());
  ASSERT_EQ(mw_insert_card(card), 0);
  int ready = -1;
  uint32_t held = 0;
  ASSERT_TRUE(mw_run_camera([&] {
    test_lens_config lc;
    lc.kind = 8;
    test_lens_attach(lc);
    af_frame_info info;
    memset(&info, 0, sizeof info);
    img_af_start(&info);
    info.frame_rate = 30;
    auto frames = [&](int n, uint8_t cls, uint8_t cmd) {
      for (int i = 0; i < n; i++) {
        info.cmd_class = cls;
        info.cmd = cmd;
        info.drv_position = i % 50 == 0 ? 1234567u : 500u + static_cast<uint32_t>(i);
        img_af_entry(&info);
      }
    };
    frames(3, 1, 1);
    info.debug_code = 0xbee0;
    frames(2, 1, 1);
    frames(120, 5, 5);
    frames(1, 1, 1);
    frames(3700, 5, 5);
    held = af_contrast_log_count();
    frames(1, 1, 1);
    ready = printed_count("dump AF data ready");
    info.debug_code = 0;
    frames(1, 1, 1);
    test_lens_detach();
  }));
  EXPECT_EQ(ready, 1) << "a debug code written twice acts once";
  EXPECT_EQ(held, AF_LOG_ENTRIES) << "the log stops recording when full";
  EXPECT_EQ(printed_count("start dump caf data"), 2);
  EXPECT_EQ(printed_count("save af log file"), 2);
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
  struct file_case {
    const char* name;
    int lines;
  };
  for (file_case f : {file_case{"LOG_0.TXT", 120}, file_case{"LOG_1.TXT", 3600}}) {
    SCOPED_TRACE(f.name);
    const std::string out =
        host_output("mtype -i '" + card + "' ::/" + f.name + " | awk 'NF != 16 {bad++} END {print NR, bad + 0}'");
    EXPECT_EQ(out, std::to_string(f.lines) + " 0\n");
  }
}

// ---- the searches on the test lens, for each kind ----

uint8_t contrast_sub() { return af_contrast_status().sub; }

struct contrast_run {
  test_af_rig rig;
  void start(uint8_t kind, uint32_t from) {
    test_lens_config c;
    c.kind = kind;
    test_lens_attach(c);
    test_lens_set_focus(from);
    const img_af_tile_geometry_t g = {0, 0, TEST_FRAME_W, TEST_FRAME_H, TEST_FRAME_W / 8, TEST_FRAME_H / 5,
                                      8, 5, {0, 0}};
    img_af_set_geometry(0, &g);
    img_af_set_geometry(1, &g);
    rig = test_af_rig{};
    rig.state_of = contrast_sub;
    rig.enables = 7;
    EXPECT_EQ(img_af_start(&rig.info), AF_ALGO_CONTRAST);
  }
  static int off_peak() {
    return std::abs(static_cast<int>(test_lens_focus()) - static_cast<int>(test_lens_best(test_lens_zoom())));
  }
};

class ContrastAfKinds : public ::testing::TestWithParam<uint8_t> {};

// In a camera (the initialisation reads the sensor). Single focus from either side ends within one
// step unit of the sharpest focus, confirmed, and the lens stays. Continuous focus from far off: the
// fine search keeps climbing and hands over to the full search, which passes the peak; the fine search
// comes back to it and the watch holds; a 40 % darker scene moves the measure past the watch's
// threshold, and a new search settles on the peak again. Zoom tracking keeps the focus on the curve.
TEST_P(ContrastAfKinds, SingleAndContinuousFocusSettleOnThePeak) {
  const uint8_t kind = GetParam();
  const uint32_t unit = test_lens_config{}.unit;
  const std::string card = mw_make_card("af_search_" + std::to_string(kind) + ".img", 32);
  ASSERT_FALSE(card.empty());
  ASSERT_EQ(mw_insert_card(card), 0);
  ASSERT_TRUE(mw_run_camera([&] {
    contrast_run r;
    for (uint32_t from : {200u, 1900u}) {
      SCOPED_TRACE(from);
      r.start(kind, from);
      ASSERT_TRUE(r.rig.until(2, 6, 900)) << "sub-state " << int{contrast_sub()};
      EXPECT_EQ(af_contrast_status().top, 2);
      EXPECT_EQ(af_contrast_status().result, 1);
      EXPECT_EQ(r.rig.info.saf_result, 1);
      EXPECT_EQ(r.rig.info.active, 0);
      EXPECT_LE(r.off_peak(), static_cast<int>(unit)) << "at " << test_lens_focus();
      const uint32_t moves = test_lens_moves();
      for (int i = 0; i < 20; i++) r.rig.frame(2);
      EXPECT_EQ(test_lens_moves(), moves);
    }
    r.start(kind, 300);
    ASSERT_TRUE(r.rig.until(1, 6, 1200)) << "sub-state " << int{contrast_sub()};
    for (uint8_t s : {3, 4, 1, 2, 6})
      EXPECT_NE(std::find(r.rig.states.begin(), r.rig.states.end(), s), r.rig.states.end()) << int{s};
    EXPECT_LE(r.off_peak(), static_cast<int>(2 * unit)) << "at " << test_lens_focus();
    const uint32_t moves = test_lens_moves();
    for (int i = 0; i < 120; i++) r.rig.frame(1);
    EXPECT_EQ(contrast_sub(), 6);
    EXPECT_EQ(test_lens_moves(), moves) << "the watch holds";
    r.rig.states = {contrast_sub()};
    r.rig.light = 0.6;
    for (int i = 0; i < 600 && (r.rig.states.size() < 3 || contrast_sub() != 6 || test_lens_busy()); i++)
      r.rig.frame(1);
    ASSERT_GE(r.rig.states.size(), 3u);
    EXPECT_EQ(r.rig.states[1], 3) << "the watch restarts the fine search";
    EXPECT_EQ(contrast_sub(), 6);
    EXPECT_LE(r.off_peak(), static_cast<int>(2 * unit)) << "at " << test_lens_focus();
    // A command that arrives with the zoom-tracking busy word: the focus follows the lens's calibrated
    // curve while the zoom moves.
    r.start(kind, 1236);
    img_aaa_stat_buf_t st;
    test_lens_af_stats(0, 1, &st);
    lens_zoom_in(600, 800);
    for (int i = 0; i < 60; i++) {
      test_lens_run_ms(33);
      img_af_gather_input(&r.rig.info, &st, 30, 1000);
      r.rig.info.cmd_class = 1;
      r.rig.info.cmd = 1;
      r.rig.info.caf_enables = 7;
      if (i == 0) r.rig.info.lens_busy = 2;
      img_af_entry(&r.rig.info);
      img_af_apply(&r.rig.info);
    }
    EXPECT_EQ(af_contrast_status().top, 3);
    EXPECT_EQ(test_lens_zoom(), 800u);
    EXPECT_GT(test_lens_focus(), 1236u + 150) << "the focus moved with the zoom";
    EXPECT_LE(r.off_peak(), static_cast<int>(unit)) << "at " << test_lens_focus();
    test_lens_detach();
  }));
}

// The measures grow with the exposure. The AE moving the picture's light during a single focus (the
// exposure word climbing or falling a step a frame, the statistics showing it three frames on) misleads
// no search: a falling measure is no peak passed and a rising one no slope to climb; the search takes
// up again where the lens stands once the exposure rests, and ends on the peak, confirmed.
TEST(ContrastAf, AnExposureMovingDuringASingleFocusMisleadsNoSearch) {
  struct ramp_case {
    const char* name;
    uint32_t from;
    double light_from, light_to;
    int exposure_step;
    int start, frames;
  };
  const std::string card = mw_make_card("af_ramp.img", 32);
  ASSERT_FALSE(card.empty());
  ASSERT_EQ(mw_insert_card(card), 0);
  ASSERT_TRUE(mw_run_camera([&] {
    for (const ramp_case& k : {ramp_case{"darker on the climb", 200, 1.0, 0.45, 6, 12, 40},
                               ramp_case{"brighter on the climb", 200, 0.4, 1.0, -6, 12, 60},
                               ramp_case{"darker from the far side", 1900, 1.0, 0.5, 6, 20, 30}}) {
      SCOPED_TRACE(k.name);
      contrast_run r;
      r.start(8, k.from);
      r.rig.light = k.light_from;
      bool done = false;
      for (int i = 0; i < 900 && !done; i++) {
        if (i >= k.start && i < k.start + k.frames) {
          r.rig.exposure = static_cast<uint16_t>(r.rig.exposure + k.exposure_step);
          r.rig.light = k.light_from + (k.light_to - k.light_from) * (i - k.start + 1) / k.frames;
        }
        r.rig.frame(2);
        done = i > k.start + k.frames && contrast_sub() == 6 && !test_lens_busy();
      }
      ASSERT_TRUE(done) << "sub-state " << int{contrast_sub()};
      EXPECT_EQ(af_contrast_status().result, 1);
      EXPECT_EQ(r.rig.info.saf_result, 1);
      EXPECT_LE(r.off_peak(), static_cast<int>(test_lens_config{}.unit)) << "at " << test_lens_focus();
      test_lens_detach();
    }
  }));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ContrastAfKinds, ::testing::Values(8, 9, 10, 11, 20),
                         [](const ::testing::TestParamInfo<uint8_t>& i) { return "kind" + std::to_string(i.param); });

}   // namespace
