// Cluster editing on files of one, two and many clusters, at the first, a middle and the last
// cluster: sizes and contents as mcopy reads them, and fsck.fat clean after every edit.
#include "fat_image.h"
#include "platform/fat/prfile2.h"

#include <gtest/gtest.h>

namespace {

constexpr uint32_t kCs = 2048;                           // mkfs.fat -s 4
const uint32_t kSizes[] = {1500, 4000, 7 * kCs - 100};   // 1, 2 and 7 clusters

uint32_t clusters(uint32_t size) { return (size + kCs - 1) / kCs; }

class ClusterEditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d = make_image(10240, "-F 16 -s 4");
    pf_attach_mem(&d);
    m.cluster_bytes = kCs;
  }

  // Runs the steps, then unmounts and lets the tools judge.
  void run_and_judge(const std::vector<wstep>& steps, const std::string& what) {
    for (const wstep& s : steps) ASSERT_EQ(apply_step(s, m), "") << what;
    ASSERT_EQ(pf_unmount('d', 0), 0);
    fsck_result r = run_fsck(d);
    EXPECT_TRUE(r.clean) << what << "\n" << r.output;
    EXPECT_EQ(check_with_mtools(d, m), "") << what;
  }

  mem_disk d;
  wmodel m;
};

TEST_F(ClusterEditTest, InsertDeleteDivideAtFirstMiddleLast) {
  int seed = 1;
  for (uint32_t size : kSizes) {
    uint32_t n = clusters(size);
    uint32_t at[] = {0, n / 2, n - 1};
    for (uint32_t p : at) {
      std::string tag = std::to_string(n) + " clusters at " + std::to_string(p);
      std::u16string f = u16("f" + std::to_string(seed) + ".bin");
      std::vector<wstep> steps = {
          {wop::write, f + u"i", {}, size, 0, uint32_t(seed)},       {wop::cinsert, f + u"i", {}, p, 2},
          {wop::write, f + u"d", {}, size, 0, uint32_t(seed + 100)}, {wop::cdelete, f + u"d", {}, p, 1},
          {wop::write, f + u"v", {}, size, 0, uint32_t(seed + 200)}, {wop::divide, f + u"v", f + u"v2", p * kCs + 100},
          {wop::write, f + u"a", {}, size, 0, uint32_t(seed + 300)}, {wop::divide, f + u"a", f + u"a2", p * kCs},
      };
      run_and_judge(steps, tag);
      pf_attach_mem(&d);
      seed++;
    }
  }
  // Appending clusters behind the last one of a file that fills its clusters exactly.
  run_and_judge({{wop::write, u"whole.bin", {}, 3 * kCs, 0, 77}, {wop::cinsert, u"whole.bin", {}, 3, 1}}, "append");
}

TEST_F(ClusterEditTest, CombineOneTwoAndManyClusters) {
  int seed = 1;
  for (uint32_t first : kSizes)
    for (uint32_t second : kSizes) {
      std::u16string a = u16("c" + std::to_string(seed) + "a.bin"), b = u16("c" + std::to_string(seed) + "b.bin");
      run_and_judge({{wop::write, a, {}, first, 0, uint32_t(seed)},
                     {wop::write, b, {}, second, 0, uint32_t(seed + 50)},
                     {wop::combine, a, b}},
                    std::to_string(first) + " + " + std::to_string(second));
      pf_attach_mem(&d);
      seed++;
    }
  // A divide and a combine give the file back with one cluster of room at the cut.
  run_and_judge({{wop::write, u"movie.avi", {}, 5 * kCs + 10, 0, 9},
                 {wop::divide, u"movie.avi", u"U.edt", 2 * kCs + 700},
                 {wop::combine, u"movie.avi", u"U.edt"}},
                "divide then combine");
}

TEST_F(ClusterEditTest, RefusesWhatItCannotDoAndChangesNothing) {
  wstep w{wop::write, u"x.bin", {}, 3 * kCs, 0, 5};
  ASSERT_EQ(apply_step(w, m), "");
  ASSERT_EQ(apply_step({wop::write, u"y.bin", {}, 10, 0, 6}, m), "");
  EXPECT_LT(pf_cinsert("d:\\x.bin", 100, kCs), 0);   // not on a cluster boundary
  EXPECT_EQ(pf_errnum(), FAT_EINVAL);
  EXPECT_LT(pf_cdelete("d:\\x.bin", 3 * kCs, kCs), 0);     // past the chain
  EXPECT_LT(pf_divide("d:\\x.bin", "d:\\y.bin", 10), 0);   // the second name exists
  EXPECT_EQ(pf_errnum(), FAT_EEXIST);
  EXPECT_LT(pf_divide("d:\\x.bin", "d:\\z.bin", 3 * kCs + 1), 0);   // past the end
  EXPECT_LT(pf_cinsert("d:\\x.bin", 0, 10000 * kCs), 0);            // more than is free: all or nothing
  EXPECT_EQ(pf_errnum(), FAT_ENOSPC);
  PF_FILE* f = pf_fopen("d:\\x.bin", "r");
  ASSERT_NE(f, nullptr);
  EXPECT_LT(pf_cdelete("d:\\x.bin", 0, kCs), 0);   // open elsewhere
  EXPECT_EQ(pf_errnum(), FAT_ELOCK);
  EXPECT_LT(pf_combine("d:\\y.bin", "d:\\x.bin"), 0);
  pf_fclose(f);
  ASSERT_EQ(pf_chmod("d:\\x.bin", FAT_ATTR_READONLY), 0);
  EXPECT_LT(pf_cinsert("d:\\x.bin", 0, kCs), 0);
  EXPECT_EQ(pf_errnum(), FAT_EACCES);
  ASSERT_EQ(pf_chmod("d:\\x.bin", FAT_ATTR_ARCHIVE), 0);
  PF_DEV_INF dev;
  ASSERT_EQ(pf_getdev('d', &dev), 0);
  uint32_t free_before = dev.ecl;
  ASSERT_EQ(pf_unmount('d', 0), 0);
  fsck_result r = run_fsck(d);
  EXPECT_TRUE(r.clean) << r.output;
  EXPECT_EQ(check_with_mtools(d, m), "");
  pf_attach_mem(&d);
  ASSERT_EQ(pf_getdev('d', &dev), 0);
  EXPECT_EQ(dev.ecl, free_before);
  EXPECT_EQ(dev.bps, 512u);
  EXPECT_EQ(dev.spc, 4u);
}

// The cluster link: with every third cluster remembered, reads after backward seeks still give
// the file's bytes, and the buffer holds every third cluster of the chain.
TEST_F(ClusterEditTest, ClusterLinkKeepsReadsRight) {
  ASSERT_EQ(apply_step({wop::write, u"clip.mov", {}, 40 * kCs + 123, 0, 42}, m), "");
  PF_FILE* f = pf_fopen("d:\\clip.mov", "r");
  ASSERT_NE(f, nullptr);
  uint32_t links[16] = {};
  PF_CLUSTER_LINK link{links, 16, 2};
  ASSERT_EQ(pf_fsetclstlink(f, 0, nullptr), 0);
  ASSERT_EQ(pf_fsetclstlink(f, 1, &link), 0);
  std::vector<uint8_t> want = pattern_bytes(40 * kCs + 123, 42);
  for (uint32_t pos : {39u * kCs + 5, 3u * kCs, 0u, 20u * kCs + 1000, 7u}) {
    ASSERT_EQ(pf_fseek_abs(f, &pos), 0);
    uint8_t buf[3000];
    uint32_t n = pf_fread(buf, 1, sizeof buf, f);
    ASSERT_EQ(n, std::min<uint32_t>(sizeof buf, uint32_t(want.size()) - pos));
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), std::vector<uint8_t>(want.begin() + pos, want.begin() + pos + n))
        << pos;
  }
  ASSERT_EQ(pf_fclose(f), 0);
  // The first file on an empty FAT16 volume is one run from the first data cluster (2) on.
  for (uint32_t k = 0; k < 14; k++) EXPECT_EQ(links[k], 2 + 3 * k) << k;
  EXPECT_EQ(links[14], 0u);   // 40 clusters: entries 0..13
}

// A file grown without its bytes being written (a store that writes every byte before it reads it
// back), on each FAT width, from nothing and from a file that ends inside a cluster: the size and
// the chain are as if it had been written, the bytes it held stay, a write at its end reads back,
// and a reserve below the size changes nothing.
TEST(ClusterReserveTest, AReservedFileHasItsSizeAndChainAndKeepsItsBytes) {
  struct reserve_case {
    const char* mkfs;
    uint32_t kb, kept, size;
  };
  const reserve_case cases[] = {
      {"-F 12 -s 2", 2048, 0, 40000},      {"-F 12 -s 2", 2048, 1500, 40000},   {"-F 16 -s 4", 10240, 0, 100000},
      {"-F 16 -s 4", 10240, 1500, 100000}, {"-F 32 -s 1", 40960, 1500, 300000},
  };
  for (const reserve_case& c : cases) {
    SCOPED_TRACE(std::string(c.mkfs) + ", " + std::to_string(c.kept) + " bytes kept");
    mem_disk d = make_image(c.kb, c.mkfs);
    pf_attach_mem(&d);
    std::vector<uint8_t> kept = pattern_bytes(c.kept, 3), tail = pattern_bytes(10, 4);
    PF_FILE* f = pf_fopen("d:\\res.bin", "w+");
    ASSERT_NE(f, nullptr);
    if (c.kept) ASSERT_EQ(pf_fwrite(kept.data(), 1, c.kept, f), c.kept);
    EXPECT_EQ(pf_freserve(f, c.size), 0);
    EXPECT_EQ(pf_freserve(f, c.size / 2), 0) << "a smaller size changes nothing";
    uint32_t size = 0;
    EXPECT_EQ(pf_fsize(f, &size), 0);
    EXPECT_EQ(size, c.size);
    uint32_t at = c.size - 10;
    ASSERT_EQ(pf_fseek_abs(f, &at), 0);
    ASSERT_EQ(pf_fwrite(tail.data(), 1, 10, f), 10u);
    ASSERT_EQ(pf_fclose(f), 0);
    ASSERT_EQ(pf_unmount('d', 0), 0);
    fsck_result r = run_fsck(d);
    EXPECT_TRUE(r.clean) << r.output;
    std::string back = mtools_read(d, "/RES.BIN");
    ASSERT_EQ(back.size(), c.size);
    EXPECT_EQ(back.substr(0, c.kept), std::string(kept.begin(), kept.end()));
    EXPECT_EQ(back.substr(c.size - 10), std::string(tail.begin(), tail.end()));
  }
}

}   // namespace
