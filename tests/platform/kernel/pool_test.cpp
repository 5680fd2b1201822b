// Memory pools: fixed-size blocks and first-fit variable-size blocks over a caller's region, their
// reference figures, and releases of blocks the pool never handed out.
#include <cstring>
#include <vector>

#include "ktest.h"

namespace {

TEST(KernelMpf, HandsOutEveryBlockOnceAndRefusesStrayReleases) {
  static std::vector<VP> blocks;
  static std::vector<ER> bad;
  static T_RMPF full, empty;
  static UB area[TSZ_MPF(4, 20)];
  run_kernel([](VP_INT) {
    T_CMPF c{TA_TFIFO, 4, 20, area};
    ID p = acre_mpf(&c);
    ref_mpf(p, &full);
    VP b;
    while (pget_mpf(p, &b) == E_OK) blocks.push_back(b);
    ref_mpf(p, &empty);
    bad = {rel_mpf(p, area + 1), rel_mpf(p, area + sizeof area), rel_mpf(p, blocks[1])};
    bad.push_back(rel_mpf(p, blocks[1]));   // twice
    VP again;
    EXPECT_EQ(pget_mpf(p, &again), E_OK);
    EXPECT_EQ(again, blocks[1]);
  });
  EXPECT_EQ(full.fblkcnt, 4u);
  EXPECT_EQ(empty.fblkcnt, 0u);
  ASSERT_EQ(blocks.size(), 4u);
  for (size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_GE(static_cast<UB*>(blocks[i]), area);
    EXPECT_LE(static_cast<UB*>(blocks[i]) + 20, area + sizeof area);
    for (size_t j = 0; j < i; ++j) EXPECT_NE(blocks[i], blocks[j]);
  }
  EXPECT_EQ(bad, (std::vector<ER>{E_PAR, E_PAR, E_OK, E_PAR}));
}

alignas(16) UB g_region[4096];
ID g_mpl;

struct mpl_figures {
  SIZE fmplsz;
  UINT fblksz;
};

mpl_figures figures() {
  T_RMPL r{};
  EXPECT_EQ(ref_mpl(g_mpl, &r), E_OK);
  return {r.fmplsz, r.fblksz};
}

// First fit: a freed hole is reused by the next request that fits in it; ref_mpl gives the free
// total and the largest block, and both come back whole when everything is released.
TEST(KernelMpl, FirstFitReusesHolesAndReportsFreeSpace) {
  static mpl_figures at_start, holed, at_end;
  static VP a, b, c, d, e;
  run_kernel([](VP_INT) {
    T_CMPL cm{TA_TFIFO, sizeof g_region, g_region};
    g_mpl = acre_mpl(&cm);
    at_start = figures();
    EXPECT_EQ(pget_mpl(g_mpl, 100, &a), E_OK);
    EXPECT_EQ(pget_mpl(g_mpl, 300, &b), E_OK);
    EXPECT_EQ(pget_mpl(g_mpl, 100, &c), E_OK);
    memset(a, 0xaa, 100);
    memset(b, 0xbb, 300);
    memset(c, 0xcc, 100);
    EXPECT_EQ(rel_mpl(g_mpl, b), E_OK);
    holed = figures();
    EXPECT_EQ(pget_mpl(g_mpl, 200, &d), E_OK);   // fits in b's hole
    EXPECT_EQ(pget_mpl(g_mpl, 200, &e), E_OK);   // does not: after c
    for (VP p : {a, c, d, e}) EXPECT_EQ(rel_mpl(g_mpl, p), E_OK);
    at_end = figures();
  });
  EXPECT_GE(at_start.fblksz, sizeof g_region - 32);
  EXPECT_EQ(at_start.fmplsz, at_start.fblksz);
  EXPECT_EQ(d, b);
  EXPECT_GT(static_cast<UB*>(e), static_cast<UB*>(c));
  EXPECT_GT(holed.fmplsz, holed.fblksz);   // two free pieces
  // What a and c take, with a little overhead per block.
  EXPECT_LE(holed.fmplsz, at_start.fmplsz - 200);
  EXPECT_GE(holed.fmplsz, at_start.fmplsz - 200 - 4 * 32);
  EXPECT_EQ(at_end.fmplsz, at_start.fmplsz);
  EXPECT_EQ(at_end.fblksz, at_start.fblksz);
}

// A pointer that is not a block of the pool, or a block released twice, is refused and the pool
// stays as it was.
TEST(KernelMpl, StrayAndRepeatedReleasesAreRefused) {
  static std::vector<ER> got;
  static mpl_figures before, after;
  run_kernel([](VP_INT) {
    T_CMPL cm{TA_TFIFO, sizeof g_region, g_region};
    g_mpl = acre_mpl(&cm);
    VP a, b;
    pget_mpl(g_mpl, 64, &a);
    pget_mpl(g_mpl, 64, &b);
    got.push_back(rel_mpl(g_mpl, a));
    before = figures();
    static UB elsewhere[64];
    got.push_back(rel_mpl(g_mpl, a));
    got.push_back(rel_mpl(g_mpl, static_cast<UB*>(b) + 16));
    got.push_back(rel_mpl(g_mpl, elsewhere));
    got.push_back(rel_mpl(g_mpl, nullptr));
    after = figures();
    VP huge;
    got.push_back(pget_mpl(g_mpl, sizeof g_region, &huge));
    got.push_back(pget_mpl(g_mpl, 0, &huge));
  });
  EXPECT_EQ(got, (std::vector<ER>{E_OK, E_PAR, E_PAR, E_PAR, E_PAR, E_PAR, E_PAR}));
  EXPECT_EQ(after.fmplsz, before.fmplsz);
  EXPECT_EQ(after.fblksz, before.fblksz);
}

// A release serves the waiters in queue order while the first one's request fits: a large request at
// the head holds back a small one behind it.
TEST(KernelMpl, WaitersAreServedInOrderWhileTheFirstFits) {
  static VP big;
  run_kernel([](VP_INT) {
    T_CMPL cm{TA_TPRI, 1024, g_region};
    g_mpl = acre_mpl(&cm);
    EXPECT_EQ(pget_mpl(g_mpl, 900, &big), E_OK);
    spawn(
        [](VP_INT) {
          VP p;
          EXPECT_EQ(get_mpl(g_mpl, 600, &p), E_OK);
          note("L");
        },
        20);
    spawn(
        [](VP_INT) {
          VP p;
          EXPECT_EQ(get_mpl(g_mpl, 16, &p), E_OK);
          note("s");
        },
        25);
    dly_tsk(1);
    VP small;
    EXPECT_EQ(pget_mpl(g_mpl, 16, &small), E_TMOUT);   // the waiters come first
    note("|");
    rel_mpl(g_mpl, big);
    dly_tsk(1);
  });
  EXPECT_EQ(g_trace, "|Ls");
}

}   // namespace
