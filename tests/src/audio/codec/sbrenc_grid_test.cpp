// The SBR encoder's time/frequency grid: the frame class sequence, the borders and resolutions the
// frame-info generator gives for a transient at a given slot, the split decision and the transient
// detector on slot energies.
#include <gtest/gtest.h>

#include <vector>

#include "sbrenc.h"

using namespace aacenc;

namespace {

struct frame_expect {
  uint8_t frame_class;
  std::vector<int> borders;
  std::vector<int> freq_res;
  int tran_env;
  std::vector<int> noise_borders;
};

void expect_frame(const sbr_frame_info* fi, const sbr_frame_gen_state& g, const frame_expect& e, const char* what) {
  EXPECT_EQ(g.grid.frame_class, e.frame_class) << what;
  ASSERT_EQ(fi->n_env + 1, static_cast<int>(e.borders.size())) << what;
  for (size_t i = 0; i < e.borders.size(); ++i) EXPECT_EQ(fi->borders[i], e.borders[i]) << what << " border " << i;
  for (size_t i = 0; i < e.freq_res.size(); ++i) EXPECT_EQ(fi->freq_res[i], e.freq_res[i]) << what << " res " << i;
  EXPECT_EQ(fi->tran_env, e.tran_env) << what;
  ASSERT_EQ(fi->n_noise + 1, static_cast<int>(e.noise_borders.size())) << what;
  for (size_t i = 0; i < e.noise_borders.size(); ++i)
    EXPECT_EQ(fi->noise_borders[i], e.noise_borders[i]) << what << " noise border " << i;
}

struct grid_case {
  const char* name;
  std::vector<std::pair<int, int>> results;   // detector results (position or split, transient) per frame
  std::vector<frame_expect> frames;
};

class SbrEncGrid : public ::testing::TestWithParam<grid_case> {};

TEST_P(SbrEncGrid, FrameInfoFollowsTheTransients) {
  const grid_case& c = GetParam();
  sbr_frame_gen_state g;
  sbr_frame_gen_open(&g, 1, 2, 0, 16, 1);
  for (size_t f = 0; f < c.results.size(); ++f) {
    s32 r[2] = {c.results[f].first, c.results[f].second};
    const sbr_frame_info* fi = sbr_frame_gen(&g, r);
    if (f < c.frames.size()) {
      expect_frame(fi, g, c.frames[f], c.name);
    }
  }
}

const grid_case GRID_CASES[] = {
    {"steady", {{0, 0}, {0, 0}}, {{FIXFIX, {0, 16}, {1}, 0, {0, 16}}, {FIXFIX, {0, 16}, {1}, 0, {0, 16}}}},
    {"split", {{1, 0}}, {{FIXFIX, {0, 8, 16}, {1, 1}, 0, {0, 8, 16}}}},
    {"click_at_10",
     {{10, 1}, {0, 0}, {0, 0}},
     {{FIXVAR, {0, 8, 14, 16}, {1, 1, 0}, 2, {0, 14, 16}},
      {VARFIX, {0, 4, 16}, {0, 1}, 0, {0, 4, 16}},
      {FIXFIX, {0, 16}, {1}, 0, {0, 16}}}},
    {"click_at_15",
     {{15, 1}, {0, 0}},
     {{FIXVAR, {0, 11, 19}, {1, 1}, 2, {0, 11, 19}}, {VARFIX, {3, 5, 9, 16}, {0, 0, 1}, 0, {3, 9, 16}}}},
    // a transient in each of two frames: the second frame is VARVAR and starts at the first kept
    // follow-up border of the first
    {"two_clicks",
     {{15, 1}, {10, 1}, {0, 0}},
     {{FIXVAR, {0, 11, 19}, {1, 1}, 2, {0, 11, 19}},
      {VARVAR, {3, 5, 9, 14, 16}, {0, 0, 1, 0}, 3, {3, 14, 16}},
      {VARFIX, {0, 4, 16}, {0, 1}, 0, {0, 4, 16}}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, SbrEncGrid, ::testing::ValuesIn(GRID_CASES),
                         [](const ::testing::TestParamInfo<grid_case>& i) { return std::string(i.param.name); });

TEST(SbrEncGridClass, NextClassByPreviousClassAndTransient) {
  struct row {
    uint8_t prev;
    s32 transient, spread;
    uint8_t next;
  };
  const row rows[] = {
      {FIXFIX, 1, 0, FIXVAR}, {VARFIX, 1, 0, FIXVAR}, {FIXFIX, 0, 0, FIXFIX},
      {VARFIX, 0, 0, FIXFIX}, {FIXVAR, 1, 0, VARVAR}, {VARVAR, 1, 1, VARVAR},
      {FIXVAR, 0, 0, VARFIX}, {VARVAR, 0, 0, VARFIX}, {FIXVAR, 0, 1, VARVAR},
  };
  for (const row& r : rows)
    EXPECT_EQ(sbr_frame_class_next(r.prev, r.transient, r.spread), r.next)
        << int(r.prev) << " " << r.transient << " " << r.spread;
}

// Every grid the generator hands out can be written: borders within the two-bit ranges, relative
// borders even and at most 8, and at most five envelopes, whatever the transient positions.
TEST(SbrEncGridClass, EveryGeneratedGridIsCodable) {
  sbr_frame_gen_state g;
  sbr_frame_gen_open(&g, 1, 2, 0, 16, 1);
  uint32_t seed = 5;
  for (int f = 0; f < 2000; ++f) {
    seed = seed * 1664525u + 1013904223u;
    s32 r[2] = {static_cast<s32>((seed >> 8) % 16), static_cast<s32>((seed >> 20) % 3 == 0)};
    if (!r[1]) r[0] = static_cast<s32>((seed >> 12) & 1);
    const sbr_frame_info* fi = sbr_frame_gen(&g, r);
    ASSERT_GE(fi->n_env, 1);
    ASSERT_LE(fi->n_env, SBR_MAX_ENV);
    for (int e = 0; e < fi->n_env; ++e) ASSERT_LT(fi->borders[e], fi->borders[e + 1]) << f;
    EXPECT_LE(fi->borders[0], 3) << f;
    EXPECT_GE(fi->borders[fi->n_env], 16) << f;
    EXPECT_LE(fi->borders[fi->n_env], 19) << f;
  }
}

TEST(SbrEncTransient, AStepIsFoundAtItsSlotAndSteadyEnergyIsNot) {
  struct row {
    int step_slot;   // first loud slot among the 16 new ones
    s32 position;    // reported in this call, -1 for none
  };
  const row rows[] = {{0, 4}, {5, 9}, {11, 15}, {14, -1}};
  for (const row& r : rows) {
    sbr_transient_detector t;
    sbr_transient_open(&t, 2048, 48000, 1, 32000);
    // the new slots are rows 8-23, at 2^-10 of the stored values
    static s32 nrg[24][SBR_QMF_BANDS];
    const s32 exps[2] = {10, 10};
    s32 res[2] = {0, 0};
    for (int f = 0; f < 3; ++f) {
      for (int k = 0; k < 16; ++k)
        for (int b = 0; b < SBR_QMF_BANDS; ++b) nrg[8 + k][b] = f == 2 && k >= r.step_slot ? 1000000000 : 100000;
      sbr_transient_detect(&t, nrg, exps, 20, 40, res);
      if (f == 1) {
        EXPECT_EQ(res[1], 0) << "steady frame";   // the first frame rises out of the silence before it
      }
    }
    if (r.position < 0) {
      EXPECT_EQ(res[1], 0) << r.step_slot;
      // the rise at the end of the frame is found with the next frame's slots
      for (int k = 0; k < 16; ++k)
        for (int b = 0; b < SBR_QMF_BANDS; ++b) nrg[8 + k][b] = 1000000000;
      sbr_transient_detect(&t, nrg, exps, 20, 40, res);
      EXPECT_EQ(res[1], 1) << r.step_slot;
      EXPECT_EQ(res[0], r.step_slot + 4 - 16) << r.step_slot;
    } else {
      EXPECT_EQ(res[1], 1) << r.step_slot;
      EXPECT_EQ(res[0], r.position) << r.step_slot;
    }
  }
}

TEST(SbrEncTransient, SplitOnlyForAnUnevenFrame) {
  sbr_transient_detector t;
  sbr_transient_open(&t, 2048, 48000, 1, 32000);
  const uint8_t high[5] = {20, 24, 28, 32, 40};
  static s32 nrg[24][SBR_QMF_BANDS];
  const s32 exps[2] = {0, 0};
  for (int k = 0; k < 24; ++k)
    for (int b = 0; b < SBR_QMF_BANDS; ++b) nrg[k][b] = 1000000;
  s32 res[2] = {0, 0};
  sbr_frame_split(&t, nrg, exps, high, 4, 20, res);
  EXPECT_EQ(res[0], 0);
  // a crescendo: the second half of the coded frame is far louder in the high bands
  for (int k = 8; k < 24; ++k)
    for (int b = 20; b < 40; ++b) nrg[k][b] = 1000000000;
  sbr_frame_split(&t, nrg, exps, high, 4, 20, res);
  EXPECT_EQ(res[0], 1);
  // with a transient the split is not looked at
  res[0] = 7;
  res[1] = 1;
  sbr_frame_split(&t, nrg, exps, high, 4, 20, res);
  EXPECT_EQ(res[0], 7);
}

}   // namespace
