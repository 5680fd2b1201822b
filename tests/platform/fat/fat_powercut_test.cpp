// Power cuts: the medium takes no write after the N-th sector; a seeded run cuts a workload at 200
// points, half of them on FAT16 and half on FAT32. After every cut fsck.fat -n may report only damage that loses no
// data (clusters nobody owns, clusters past a file's recorded end, a second FAT one change behind, a stale free count:
// see allowed_line in fat_image.cpp), and mcopy reads every file that the steps before the interrupted one left, as
// they left it.
#include "fat_image.h"
#include "platform/fat/prfile2.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

std::vector<wstep> cut_workload() {
  std::vector<wstep> w = {
      {wop::mkdir, u"DCIM"},
      {wop::mkdir, u"DCIM\\100MEDIA"},
      {wop::write, u"DCIM\\100MEDIA\\CLIP0001.MOV", {}, 30000, 0, 1},
      {wop::write, u"A long name for a small file.txt", {}, 700, 0, 2},
      {wop::write, u"\u8a18\u9332 log.txt", {}, 2500, 0, 3},
      {wop::append, u"DCIM\\100MEDIA\\CLIP0001.MOV", {}, 9000, 0, 4},
      {wop::overwrite, u"DCIM\\100MEDIA\\CLIP0001.MOV", {}, 3000, 10000, 5},
      {wop::write, u"DCIM\\100MEDIA\\CLIP0002.MOV", {}, 20000, 0, 6},
      {wop::rename, u"A long name for a small file.txt", u"DCIM\\renamed small file.txt"},
      {wop::cinsert, u"DCIM\\100MEDIA\\CLIP0002.MOV", {}, 0, 2},
      {wop::cdelete, u"DCIM\\100MEDIA\\CLIP0001.MOV", {}, 3, 2},
      {wop::divide, u"DCIM\\100MEDIA\\CLIP0002.MOV", u"DCIM\\100MEDIA\\CLIP0002.edt", 9000},
      {wop::remove, u"\u8a18\u9332 log.txt"},
      {wop::combine, u"DCIM\\100MEDIA\\CLIP0001.MOV", u"DCIM\\100MEDIA\\CLIP0002.edt"},
      {wop::mkdir, u"MISC"},
      {wop::rename, u"DCIM\\100MEDIA", u"MISC\\moved media"},
      {wop::truncate, u"MISC\\moved media\\CLIP0002.MOV"},
      {wop::write, u"MISC\\moved media\\CLIP0002.MOV", {}, 5000, 0, 7},
  };
  // Enough entries to grow a directory by a cluster or two.
  for (uint32_t i = 0; i < 40; i++)
    w.push_back({wop::write, u16("MISC\\file with a long name " + std::to_string(i) + ".dat"), {}, 37 * i, 0, 10 + i});
  for (uint32_t i = 0; i < 40; i += 3)
    w.push_back({wop::remove, u16("MISC\\file with a long name " + std::to_string(i) + ".dat")});
  w.push_back({wop::write, u"last.bin", {}, 15000, 0, 99});
  return w;
}

struct cut_case {
  const char* name;
  uint32_t kb;
  const char* opts;
  uint32_t cluster_bytes;
  uint32_t first_cut, cuts;   // this case's share of the 200 seeded cut points
};

// 200 seeded cut points, 100 on each width, in cases of 20 so that each stays short.
const cut_case kCases[] = {
    {"fat16_0", 4096, "-F 16 -s 1", 512, 0, 20},    {"fat16_1", 4096, "-F 16 -s 1", 512, 20, 20},
    {"fat16_2", 4096, "-F 16 -s 1", 512, 40, 20},   {"fat16_3", 4096, "-F 16 -s 1", 512, 60, 20},
    {"fat16_4", 4096, "-F 16 -s 1", 512, 80, 20},   {"fat32_0", 34816, "-F 32 -s 1", 512, 100, 20},
    {"fat32_1", 34816, "-F 32 -s 1", 512, 120, 20}, {"fat32_2", 34816, "-F 32 -s 1", 512, 140, 20},
    {"fat32_3", 34816, "-F 32 -s 1", 512, 160, 20}, {"fat32_4", 34816, "-F 32 -s 1", 512, 180, 20},
};

class PowerCutTest : public ::testing::TestWithParam<cut_case> {};

TEST_P(PowerCutTest, LeavesAtMostLostClustersAndEveryFinishedFileIntact) {
  const cut_case& c = GetParam();
  const mem_disk base = make_image(c.kb, c.opts);
  const std::vector<wstep> steps = cut_workload();

  // Reference run: the sectors written by the end of each step, and the model after it.
  std::vector<uint64_t> written;
  std::vector<wmodel> after;
  {
    mem_disk d = base;
    pf_attach_mem(&d);
    wmodel m;
    m.cluster_bytes = c.cluster_bytes;
    for (const wstep& s : steps) {
      ASSERT_EQ(apply_step(s, m), "") << utf8(s.a);
      written.push_back(d.sectors_written);
      after.push_back(m);
    }
    ASSERT_EQ(pf_unmount('d', 0), 0);
    fsck_result r = run_fsck(d);
    ASSERT_TRUE(r.clean) << r.output;
  }

  std::mt19937 rng(20261216);
  std::uniform_int_distribution<uint64_t> pick(0, written.back() - 1);
  std::vector<uint64_t> cuts;
  for (int i = 0; i < 200; i++) cuts.push_back(pick(rng));
  // One medium and one image file for all cuts: each cut starts from the base again by putting
  // back the sectors the previous one wrote.
  mem_disk d = base;
  d.track = true;
  image_mirror mirror;
  mirror.full(d);
  for (uint32_t k = c.first_cut; k < c.first_cut + c.cuts; k++) {
    uint64_t n = cuts[k];
    for (uint32_t s : d.written_list)
      std::memcpy(d.data.data() + uint64_t(s) * d.bps, base.data.data() + uint64_t(s) * d.bps, d.bps);
    d.written_list.clear();
    d.sectors_written = 0;
    d.write_budget = int64_t(n);
    pf_attach_mem(&d);
    wmodel m;
    m.cluster_bytes = c.cluster_bytes;
    for (const wstep& s : steps) apply_step(s, m);   // steps after the cut write nothing
    prf2_reset();                                    // the power is gone: nothing more is written
    size_t cut_step = 0;
    while (written[cut_step] <= n) cut_step++;
    wmodel expect;
    if (cut_step > 0) expect = after[cut_step - 1];
    std::vector<std::u16string> undecided = step_touches(steps[cut_step], after[cut_step]);
    for (auto& t : step_touches(steps[cut_step], expect)) undecided.push_back(t);
    std::string where = "cut after sector " + std::to_string(n) + " in step " + std::to_string(cut_step) + " (" +
                        utf8(steps[cut_step].a) + ")";
    mirror.sync(d, base);
    fsck_result r = run_fsck_file(mirror.path);
    EXPECT_TRUE(r.only_lost) << where << "\n" << r.output;
    EXPECT_EQ(check_image_with_mtools(mirror.path, expect, undecided), "") << where;
  }
}

INSTANTIATE_TEST_SUITE_P(Cuts, PowerCutTest, ::testing::ValuesIn(kCases),
                         [](const auto& i) { return std::string(i.param.name); });

}   // namespace
