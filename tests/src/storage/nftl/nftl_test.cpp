// The translation layer on the in-memory NAND of the bench: mounting, the write paths and what they
// cost in programs and erases, failures of the flash, the table area, and long random workloads
// (with remounts and power cuts) against a plain in-memory copy of the partition.
#include <gtest/gtest.h>

#include "nftl_test_util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "nftl_bench.h"

namespace {

using namespace nftl_test;
#ifndef NFTL_TRIALS
#define NFTL_TRIALS 80
#endif

nftl_bench_part small_part(uint32_t zones = 1, uint32_t bz = 32, uint32_t reserve = 4) {
  nftl_bench_part p;
  p.first_block = 2;
  p.zones = zones;
  p.blocks_per_zone = bz;
  p.reserve = reserve;
  return p;
}

uint32_t spb(int layout) { return layout == 1 ? 32 : 256; }

// A read of logical block 0 meets a page that no longer reads: the driver marks the block (`bad`) and
// the layer gives the logical block up.
void give_up_block_0(uint16_t* bad) {
  *bad = nftl_lba_to_pba(ctx(), 0);
  fake().read_fail.insert(ctx()->data_first + *bad);
  int r = 0;
  read_back(0, 256, &r);
  ASSERT_EQ(r, NAND_OP_READ_ER);
}

class NftlLayout : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Pages, NftlLayout, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& i) { return i.param == 1 ? "p512" : "p2k"; });

}   // namespace

// ---- The request split ----

struct split_case {
  int layout;
  uint32_t sector, count;
  nftl_split want;
};

TEST(NftlSplit, CutsRunsByPageAndBlockForBothLayouts) {
  const split_case cases[] = {
      // 512-byte pages: head up to the block's end, whole blocks, tail pages.
      {1, 0, 4, {0, 0, 0, 0, 0, 0, 0, 4, 0}},
      {1, 4, 4, {0, 4, 0, 0, 4, 0, 0, 0, 0}},
      {1, 30, 70, {0, 30, 0, 0, 2, 0, 2, 4, 0}},
      {1, 64, 32, {0, 0, 2, 0, 0, 0, 1, 0, 0}},
      {1, 33, 31, {0, 1, 1, 0, 31, 0, 0, 0, 0}},
      // 2 KB pages: sectors completing the first page, whole pages, a last partial page.
      {2, 0, 256, {0, 0, 0, 0, 0, 0, 1, 0, 0}},
      {2, 1, 2, {1, 0, 0, 2, 0, 0, 0, 0, 0}},
      {2, 1, 10, {1, 0, 0, 3, 1, 3, 0, 0, 0}},
      {2, 4, 8, {0, 1, 0, 0, 2, 0, 0, 0, 0}},
      {2, 255, 1, {3, 63, 0, 1, 0, 0, 0, 0, 0}},
      {2, 254, 263, {2, 63, 0, 2, 0, 0, 1, 1, 1}},
      {2, 250, 20, {2, 62, 0, 2, 1, 0, 0, 3, 2}},
      {2, 512, 7, {0, 0, 2, 0, 0, 0, 0, 1, 3}},
  };
  for (const split_case& c : cases) {
    nftl_split s;
    nftl_split_request(uint8_t(c.layout), c.sector, c.count, &s);
    const uint16_t got[9] = {s.sector,    s.page,   s.lba,        s.head_sectors, s.head_pages,
                             s.head_last, s.blocks, s.tail_pages, s.tail_sectors};
    const nftl_split& w = c.want;
    const uint16_t want[9] = {w.sector,    w.page,   w.lba,        w.head_sectors, w.head_pages,
                              w.head_last, w.blocks, w.tail_pages, w.tail_sectors};
    for (int i = 0; i < 9; i++)
      EXPECT_EQ(got[i], want[i]) << "layout " << c.layout << " sector " << c.sector << " count " << c.count << " value "
                                 << i + 1;
    // The pieces add up to the run.
    uint32_t spp = c.layout == 1 ? 1 : 4, blk = c.layout == 1 ? 32 : 256;
    uint32_t sum =
        s.head_sectors + s.head_pages * spp + s.head_last + s.blocks * blk + s.tail_pages * spp + s.tail_sectors;
    EXPECT_EQ(sum, c.count);
  }
}

TEST(NftlTableArea, ChunkCountFollowsTheGoodBlocks) {
  // Two 1024-block zones on 2 KB pages: 6 pages per chunk in a 4-block area.
  EXPECT_EQ(nftl_tchunk_count(64, 4, 6), 42u);
  EXPECT_EQ(nftl_tchunk_count(64, 3, 6), 32u);
  EXPECT_EQ(nftl_tchunk_count(32, 4, 11), 11u);
  EXPECT_EQ(nftl_tchunk_count(64, 4, 0), 0u);
}

// ---- Mounting and the paths of a write ----

TEST_P(NftlLayout, FreshPartitionMountsUnmappedAndReadsErased) {
  int L = GetParam();
  nftl_bench_device(L, 40, {small_part()});
  ASSERT_TRUE(nftl_bench_run([&] {
    ASSERT_EQ(nftl_api_init(P, 0), 0);
    EXPECT_EQ(nftl_api_get_total_sectors(P), 28 * spb(L));
    nftl_info info;
    ASSERT_EQ(nftl_api_get_info(P, &info), 0);
    EXPECT_EQ(info.data_first_block, 2u);
    EXPECT_EQ(info.lblocks_per_zone, 28);
    EXPECT_EQ(info.blocks_per_zone, 32);
    EXPECT_EQ(info.bad_blocks, 0u);
    for (uint32_t l = 0; l < 28; l++) EXPECT_EQ(nftl_lba_to_pba(ctx(), l), NFTL_NONE);
    EXPECT_TRUE(all_ff(read_back(0, 3 * spb(L))));
    EXPECT_TRUE(all_ff(read_back(28 * spb(L) - 5, 5)));
    std::vector<uint8_t> one(512);
    EXPECT_EQ(nftl_api_read(P, one.data(), 28 * spb(L) - 1, 2), -1);   // past the end
    EXPECT_EQ(nftl_api_read(P, one.data(), 0, 0), -1);
    EXPECT_EQ(nftl_api_read(P, nullptr, 0, 1), -1);
    EXPECT_EQ(nftl_api_init(P, 0), NFTL_ERR_NO_BLOCK);   // already initialised
    EXPECT_EQ(fake().erases, 0u);
  }));
}

TEST(NftlApi, CallsBeforeTheLockWorkAndUninitialisedReadsRefuse) {
  nftl_bench_device(2, 40, {small_part()});
  ASSERT_TRUE(nftl_bench_run([] {
    std::vector<uint8_t> buf(512);
    EXPECT_EQ(nftl_api_read(P, buf.data(), 0, 1), -1);
    EXPECT_EQ(nftl_api_write(P, buf.data(), 0, 1), -1);
    EXPECT_EQ(nftl_api_is_init(P), 0);
    ASSERT_EQ(nftl_api_init(P, 0), 0);   // no mutex yet: unlocked, still works
    EXPECT_EQ(nftl_api_write(P, buf.data(), 0, 1), 0);
    ASSERT_EQ(nftl_api_init_lock(P), 0);
    EXPECT_EQ(nftl_api_read(P, buf.data(), 0, 1), 0);
    EXPECT_EQ(nftl_api_deinit(P), 0);
    EXPECT_EQ(nftl_api_deinit_lock(P), 0);
    EXPECT_EQ(nftl_api_is_init(P), 0);
    EXPECT_EQ(nftl_api_init(7, 0), -1);
    EXPECT_FALSE(fake().printed("lock failure"));
  }));
}

TEST_P(NftlLayout, AppendsInPlaceThenRewriteMergesIntoANewBlock) {
  // The merge of a rewrite into a new block itself: no log blocks.
  nftl_set_log_blocks(false);
  int L = GetParam();
  nftl_bench_device(L, 40, {small_part()});
  ASSERT_TRUE(nftl_bench_run([&] {
    ASSERT_EQ(nftl_api_init(P, 0), 0);
    std::vector<uint8_t> a = pattern(8, 1), b = pattern(1, 2);
    ASSERT_EQ(nftl_api_write(P, a.data(), 0, 4), 0);
    uint16_t first = nftl_lba_to_pba(ctx(), 0);
    ASSERT_NE(first, NFTL_NONE);
    uint64_t erases = fake().erases;
    ASSERT_EQ(nftl_api_write(P, a.data() + 4 * 512, 4, 4), 0);
    EXPECT_EQ(nftl_lba_to_pba(ctx(), 0), first) << "sectors 4-7 must append into the same block";
    EXPECT_EQ(fake().erases, erases);
    EXPECT_EQ(read_back(0, 8), a);

    uint64_t copies = fake().copies;
    ASSERT_EQ(nftl_api_write(P, b.data(), 0, 1), 0);
    uint16_t moved = nftl_lba_to_pba(ctx(), 0);
    EXPECT_NE(moved, first);
    EXPECT_EQ(fake().erases, erases + 1) << "the old block is erased";
    // 512-byte pages copy sectors 1-7 page by page; 2 KB pages merge sectors 1-3 and copy page 1.
    EXPECT_EQ(fake().copies - copies, L == 1 ? 7u : 1u);
    EXPECT_EQ(nftl_get_pba_table(ctx())[first], NFTL_NONE);
    std::vector<uint8_t> want = a;
    std::memcpy(want.data(), b.data(), 512);
    EXPECT_EQ(read_back(0, 8), want);
    // The old block is free and blank again: the next search may take it.
    EXPECT_FALSE(nftl_is_bad_blk(ctx(), first, nullptr, 2));
    nftl_bitmap map;
    ASSERT_EQ(nftl_read_blk_info(ctx(), first, &map), 0);
    EXPECT_TRUE(nftl_bm_empty(map));
    // And a remount by scan finds the same.
    ASSERT_EQ(nftl_api_deinit(P), 0);
    ASSERT_EQ(nftl_api_init(P, 0), 0);
    EXPECT_EQ(nftl_lba_to_pba(ctx(), 0), moved);
    EXPECT_EQ(read_back(0, 8), want);
  }));
}

TEST_P(NftlLayout, WholeBlockWriteReplacesTheBlockWithoutCopies) {
  int L = GetParam();
  nftl_bench_device(L, 40, {small_part()});
  ASSERT_TRUE(nftl_bench_run([&] {
    ASSERT_EQ(nftl_api_init(P, 0), 0);
    std::vector<uint8_t> a = pattern(spb(L), 3), b = pattern(spb(L), 4);
    ASSERT_EQ(nftl_api_write(P, a.data(), spb(L), spb(L)), 0);
    uint16_t first = nftl_lba_to_pba(ctx(), 1);
    uint64_t erases = fake().erases, copies = fake().copies;
    ASSERT_EQ(nftl_api_write(P, b.data(), spb(L), spb(L)), 0);
    EXPECT_NE(nftl_lba_to_pba(ctx(), 1), first);
    EXPECT_EQ(fake().erases, erases + 1);
    EXPECT_EQ(fake().copies, copies);
    EXPECT_EQ(read_back(spb(L), spb(L)), b);
  }));
}

TEST(NftlWrite, PartialPagesKeepTheOtherSectorsOfThePage) {
  // The merge of a rewrite into a new block itself: no log blocks.
  nftl_set_log_blocks(false);
  nftl_bench_device(2, 40, {small_part()});
  ASSERT_TRUE(nftl_bench_run([] {
    ASSERT_EQ(nftl_api_init(P, 0), 0);
    std::vector<uint8_t> a = pattern(4, 5), b = pattern(2, 6), c = pattern(2, 7);
    // Sector 0 alone, then sectors 1-2 of the same page in place.
    ASSERT_EQ(nftl_api_write(P, a.data(), 0, 1), 0);
    uint16_t first = nftl_lba_to_pba(ctx(), 0);
    ASSERT_EQ(nftl_api_write(P, b.data(), 1, 2), 0);
    EXPECT_EQ(nftl_lba_to_pba(ctx(), 0), first);
    std::vector<uint8_t> want(4 * 512, 0xFF);
    std::memcpy(want.data(), a.data(), 512);
    std::memcpy(want.data() + 512, b.data(), 1024);
    EXPECT_EQ(read_back(0, 4), want);
    // Sectors 1-2 again: a new block whose page 0 keeps sector 0.
    ASSERT_EQ(nftl_api_write(P, c.data(), 1, 2), 0);
    EXPECT_NE(nftl_lba_to_pba(ctx(), 0), first);
    std::memcpy(want.data() + 512, c.data(), 1024);
    EXPECT_EQ(read_back(0, 4), want);
    ASSERT_EQ(nftl_api_deinit(P), 0);
    ASSERT_EQ(nftl_api_init(P, 0), 0);
    EXPECT_EQ(read_back(0, 4), want);
    // Sector 3 was never written: an append still fits there.
    uint16_t now = nftl_lba_to_pba(ctx(), 0);
    ASSERT_EQ(nftl_api_write(P, a.data() + 3 * 512, 3, 1), 0);
    EXPECT_EQ(nftl_lba_to_pba(ctx(), 0), now);
    std::memcpy(want.data() + 3 * 512, a.data() + 3 * 512, 512);
    EXPECT_EQ(read_back(0, 4), want);
  }));
}

TEST_P(NftlLayout, ReadAcrossAnUnmappedMiddleBlock) {
  int L = GetParam();
  nftl_bench_device(L, 40, {small_part()});
  ASSERT_TRUE(nftl_bench_run([&] {
    ASSERT_EQ(nftl_api_init(P, 0), 0);
    uint32_t n = spb(L);
    std::vector<uint8_t> a = pattern(n, 8), c = pattern(n, 9);
    ASSERT_EQ(nftl_api_write(P, a.data(), 0, n), 0);
    ASSERT_EQ(nftl_api_write(P, c.data(), 2 * n, n), 0);
    std::vector<uint8_t> got = read_back(3, 3 * n - 6);
    EXPECT_EQ(0, std::memcmp(got.data(), a.data() + 3 * 512, (n - 3) * 512));
    EXPECT_TRUE(all_ff(std::vector<uint8_t>(got.begin() + (n - 3) * 512, got.begin() + (2 * n - 3) * 512)));
    EXPECT_EQ(0, std::memcmp(got.data() + (2 * n - 3) * 512, c.data(), (n - 3) * 512));
  }));
}

// A block whose sectors were written but whose bitmap update was lost (power cut) must not be
// appended into: the append would program over the unrecorded pages.
TEST_P(NftlLayout, AppendAvoidsPagesProgrammedWithoutABitmap) {
  int L = GetParam();
  nftl_bench_device(L, 40, {small_part()});
  ASSERT_TRUE(nftl_bench_run([&] {
    ASSERT_EQ(nftl_api_init(P, 0), 0);
    std::vector<uint8_t> a = pattern(8, 10), b = pattern(4, 11);
    ASSERT_EQ(nftl_api_write(P, a.data(), 0, 4), 0);
    // Sectors 4-7 appended, cut after the data (and the controller's check bytes) went in, before
    // their tags and the bitmap.
    fake().budget = 2;
    try {
      nftl_api_write(P, a.data() + 4 * 512, 4, 4);
      FAIL() << "no power cut";
    } catch (nftl_power_cut&) {}
    fake().budget = -1;
    nftl_bench_power_loss(P);
    ASSERT_EQ(nftl_api_init(P, 0), 0);
    ASSERT_EQ(nftl_api_write(P, b.data(), 4, 4), 0);
    std::vector<uint8_t> want = a;
    std::memcpy(want.data() + 4 * 512, b.data(), 4 * 512);
    EXPECT_EQ(read_back(0, 8), want);
  }));
}

// ---- The mount scan ----

TEST_P(NftlLayout, ScanResolvesDuplicatesOrphansAndLateFirstPages) {
  int L = GetParam();
  nftl_bench_device(L, 40, {small_part()});
  ASSERT_TRUE(nftl_bench_run([&] {
    ASSERT_EQ(nftl_api_init(P, 0), 0);
    uint32_t n = spb(L), spp = L == 1 ? 1 : 4;
    std::vector<uint8_t> a = pattern(n, 12), late = pattern(2, 13);
    ASSERT_EQ(nftl_api_write(P, a.data(), 0, n), 0);   // lba 0, whole block, in block 0
    ctx()->hint[0] = 25;                               // lba 2 goes high in the zone
    ASSERT_EQ(nftl_api_write(P, a.data(), 2 * n, n), 0);
    // lba 5 gets only sectors from page 3 on: page 0's spare carries no number.
    ASSERT_EQ(nftl_api_write(P, late.data(), 5 * n + 3 * spp + 1, 2), 0);
    uint16_t b0 = nftl_lba_to_pba(ctx(), 0), b2 = nftl_lba_to_pba(ctx(), 2), b5 = nftl_lba_to_pba(ctx(), 5);
    ASSERT_EQ(nftl_api_deinit(P), 0);
    nftl_fake_nand& f = fake();
    uint32_t base = 2;
    auto copy_block = [&](uint32_t from, uint32_t to) {
      std::memcpy(f.main_at(base + to, 0), f.main_at(base + from, 0), f.ppb * f.page);
      std::memcpy(f.spare_at(base + to, 0), f.spare_at(base + from, 0), f.ppb * f.spare);
    };
    // A copy of lba 0 in a higher block with other data: the lower pba (the original) keeps lba 0.
    copy_block(b0, 30);
    f.main_at(base + 30, 0)[0] ^= 0xFF;
    // A copy of lba 2 in a lower block: that copy wins and the original is erased.
    ASSERT_EQ(b0, 0);
    ASSERT_EQ(b2, 25);
    copy_block(b2, 20);
    f.main_at(base + 20, 0)[1] ^= 0xFF;
    // An orphan: a bitmap without any number; and a number beyond the zone's logical blocks.
    copy_block(b0, 21);
    for (uint32_t p = 0; p < f.ppb; p++)
      for (uint32_t s = 0; s < spp; s++) std::memset(f.spare_at(base + 21, p) + (L == 1 ? 0 : s * 16 + 2), 0xFF, 2);
    copy_block(b0, 22);
    for (uint32_t p = 0; p < f.ppb; p++)
      for (uint32_t s = 0; s < spp; s++) f.spare_at(base + 22, p)[L == 1 ? 0 : s * 16 + 2] = 28;
    ASSERT_EQ(nftl_api_init(P, 0), 0);
    EXPECT_EQ(nftl_lba_to_pba(ctx(), 0), b0);
    EXPECT_EQ(read_back(0, n), a);
    EXPECT_EQ(nftl_lba_to_pba(ctx(), 2), 20);
    std::vector<uint8_t> want2 = a;
    want2[1] ^= 0xFF;
    EXPECT_EQ(read_back(2 * n, n), want2);
    EXPECT_EQ(nftl_lba_to_pba(ctx(), 5), b5);
    std::vector<uint8_t> got5 = read_back(5 * n, n);
    EXPECT_EQ(0, std::memcmp(got5.data() + (3 * spp + 1) * 512, late.data(), 1024));
    for (uint32_t blk : {30u, 21u, 22u, uint32_t(b2)}) {
      nftl_bitmap map;
      ASSERT_EQ(nftl_read_blk_info(ctx(), blk, &map), 0);
      EXPECT_TRUE(nftl_bm_empty(map)) << "block " << blk << " should have been erased";
      EXPECT_EQ(nftl_get_pba_table(ctx())[blk], NFTL_NONE);
    }
    EXPECT_TRUE(fake().printed("nftl_cre_lba_tbl LBA abnormal, erase block 22"));
    EXPECT_TRUE(fake().printed("nftl_cre_lba_tbl erase current block 21"));
  }));
}

TEST(NftlMount, FactoryBadBlocksAreListedAndNeverUsed) {
  nftl_bench_device(1, 40, {small_part()});
  nftl_bench_factory_bad(2 + 0);
  nftl_bench_factory_bad(2 + 5);
  ASSERT_TRUE(nftl_bench_run([] {
    ASSERT_EQ(nftl_api_init(P, 0), 0);
    nftl_stats st;
    ASSERT_EQ(nftl_api_get_stats(P, &st), 0);
    EXPECT_EQ(st.bad_blocks, 2u);
    EXPECT_NE(st.bad_list_addr, 0u);
    std::vector<uint8_t> a = pattern(28 * 32, 14);
    ASSERT_EQ(nftl_api_write(P, a.data(), 0, 28 * 32), 0);
    for (uint32_t l = 0; l < 28; l++) {
      EXPECT_NE(nftl_lba_to_pba(ctx(), l), 0);
      EXPECT_NE(nftl_lba_to_pba(ctx(), l), 5);
    }
    EXPECT_EQ(read_back(0, 28 * 32), a);
  }));
}

TEST(NftlMount, TooManyBadBlocksRefuseTheMount) {
  nftl_bench_part p = small_part(2, 1000, 24);
  nftl_bench_device(1, 2010, {p});
  for (uint32_t b = 0; b < 1024; b++) nftl_bench_factory_bad(2 + b);
  ASSERT_TRUE(nftl_bench_run([] {
    EXPECT_EQ(nftl_api_init(P, 0), NFTL_ERR_NO_BLOCK);
    EXPECT_EQ(nftl_api_is_init(P), 0);
    EXPECT_TRUE(fake().printed("nftl_stg: dranger! too many bad blocks!"));
  }));
}

// ---- Failures of the flash ----

struct fault_case {
  const char* name;
  int layout;
  uint32_t pre_sector, pre_count;   // written before the fault
  uint32_t sector, count;           // the write that meets it
  bool fail_old;                    // program failure in the old block (an append) or the new one
  bool unmarkable = false;          // and the failing block takes no bad mark (the driver gives -7)
};
void PrintTo(const fault_case& c, std::ostream* os) { *os << c.name; }

class NftlProgramFault : public ::testing::TestWithParam<fault_case> {};
INSTANTIATE_TEST_SUITE_P(Cases, NftlProgramFault,
                         ::testing::Values(fault_case{"append_p512", 1, 0, 4, 4, 4, true},
                                           fault_case{"append_p2k_partial", 2, 0, 5, 5, 6, true},
                                           fault_case{"merge_p512", 1, 0, 8, 2, 3, false},
                                           fault_case{"merge_p2k", 2, 0, 300, 1, 2, false},
                                           fault_case{"whole_block_p2k", 2, 0, 20, 256, 256, false},
                                           fault_case{"tail_fresh_p2k", 2, 0, 0, 512, 9, false},
                                           fault_case{"append_unmarkable_p2k", 2, 0, 5, 5, 6, true, true},
                                           fault_case{"merge_unmarkable_p512", 1, 0, 8, 2, 3, false, true}),
                         [](const ::testing::TestParamInfo<fault_case>& i) { return std::string(i.param.name); });

TEST_P(NftlProgramFault, RepeatsOnAnotherBlockAndLosesNothing) {
  // The merge of a rewrite into a new block itself: no log blocks.
  nftl_set_log_blocks(false);
  const fault_case& fc = GetParam();
  nftl_bench_device(fc.layout, 40, {small_part()});
  ASSERT_TRUE(nftl_bench_run([&] {
    ASSERT_EQ(nftl_api_init(P, 0), 0);
    uint32_t total = 4 * spb(fc.layout);
    std::vector<uint8_t> ref(total * 512, 0xFF);
    if (fc.pre_count) {
      std::vector<uint8_t> a = pattern(fc.pre_count, 20);
      ASSERT_EQ(nftl_api_write(P, a.data(), fc.pre_sector, fc.pre_count), 0);
      std::memcpy(ref.data() + fc.pre_sector * 512, a.data(), a.size());
    }
    uint32_t lba = fc.sector / spb(fc.layout);
    uint16_t old = nftl_lba_to_pba(ctx(), lba);
    // The block the write will program: the old one for an append, else the one the search picks.
    int target = fc.fail_old        ? old
                 : old == NFTL_NONE ? nftl_search_erased_block(ctx(), lba)
                                    : nftl_search_erased_block_cb(ctx(), lba, old);
    ASSERT_GE(target, 0);
    ASSERT_NE(target, NFTL_NONE);
    fake().prog_fail.insert(2 + uint32_t(target));
    if (fc.unmarkable) fake().unmarkable.insert(2 + uint32_t(target));
    std::vector<uint8_t> b = pattern(fc.count, 21);
    ASSERT_EQ(nftl_api_write(P, b.data(), fc.sector, fc.count), 0);
    std::memcpy(ref.data() + fc.sector * 512, b.data(), b.size());
    EXPECT_NE(nftl_lba_to_pba(ctx(), lba), target);
    EXPECT_TRUE(nftl_is_bad_blk(ctx(), uint32_t(target), nullptr, 2)) << "the failed block is listed";
    EXPECT_EQ(nftl_get_pba_table(ctx())[target], NFTL_NONE);
    nftl_stats st;
    ASSERT_EQ(nftl_api_get_stats(P, &st), 0);
    EXPECT_EQ(st.prog_errors, 1u);
    EXPECT_EQ(st.handler_calls, 1u);
    EXPECT_EQ(read_back(0, total), ref);
    ASSERT_EQ(nftl_api_deinit(P), 0);
    ASSERT_EQ(nftl_api_init(P, 0), 0);
    EXPECT_EQ(read_back(0, total), ref);
    if (!fc.unmarkable) {
      EXPECT_TRUE(nftl_is_bad_blk(ctx(), uint32_t(target), nullptr, 2)) << "marked bad on flash";
      EXPECT_TRUE(fake().printed("nftl_bad_blk_handler (NAND_OP_PROG_ER)"));
    } else {
      // Without a mark the block was erased: no stale copy for the scan to prefer.
      nftl_bitmap map;
      ASSERT_EQ(nftl_read_blk_info(ctx(), uint32_t(target), &map), 0);
      EXPECT_TRUE(nftl_bm_empty(map));
      EXPECT_TRUE(fake().printed("nftl_bad_blk_handler (NAND_OP_MARK_BBLK_ER)"));
    }
  }));
}

TEST_P(NftlLayout, ReadErrorGivesTheLogicalBlockUp) {
  int L = GetParam();
  nftl_bench_device(L, 40, {small_part()});
  ASSERT_TRUE(nftl_bench_run([&] {
    ASSERT_EQ(nftl_api_init(P, 0), 0);
    uint32_t n = spb(L);
    std::vector<uint8_t> a = pattern(2 * n, 22);
    ASSERT_EQ(nftl_api_write(P, a.data(), 0, 2 * n), 0);
    uint16_t bad = nftl_lba_to_pba(ctx(), 1);
    fake().read_fail.insert(2 + bad);
    int r = 0;
    read_back(n + 1, 2, &r);
    EXPECT_EQ(r, NAND_OP_READ_ER);
    EXPECT_EQ(nftl_lba_to_pba(ctx(), 1), NFTL_NONE);
    EXPECT_TRUE(nftl_is_bad_blk(ctx(), bad, nullptr, 2));
    EXPECT_TRUE(all_ff(read_back(n, n)));
    EXPECT_TRUE(reads_as(a, 0, n));
    nftl_stats st;
    ASSERT_EQ(nftl_api_get_stats(P, &st), 0);
    EXPECT_EQ(st.read_errors, 1u);
    EXPECT_TRUE(fake().printed("nftl_stg: nftl_lread (NAND_OP_READ_ER) (lba = 1, pba = " + std::to_string(bad) + ")"));
    // The block stays out of service across a remount: the driver marked it.
    ASSERT_EQ(nftl_api_deinit(P), 0);
    ASSERT_EQ(nftl_api_init(P, 0), 0);
    EXPECT_TRUE(nftl_is_bad_blk(ctx(), bad, nullptr, 2));
    EXPECT_TRUE(all_ff(read_back(n, n)));
  }));
}

// A block whose page no longer reads and which takes no bad mark either: the driver answers -7 instead
// of -4. The logical block is given up all the same, the next write of it lands, and nothing else moves.
struct unmarkable_read_case {
  const char* name;
  int layout;
  bool read_first;   // a read meets the page first; else a rewrite's copy of the old pages does
};
void PrintTo(const unmarkable_read_case& c, std::ostream* os) { *os << c.name; }

class NftlUnmarkableRead : public ::testing::TestWithParam<unmarkable_read_case> {};
INSTANTIATE_TEST_SUITE_P(
    Cases, NftlUnmarkableRead,
    ::testing::Values(unmarkable_read_case{"read_p512", 1, true}, unmarkable_read_case{"read_p2k", 2, true},
                      unmarkable_read_case{"copy_p512", 1, false}, unmarkable_read_case{"copy_p2k", 2, false}),
    [](const ::testing::TestParamInfo<unmarkable_read_case>& i) { return std::string(i.param.name); });

TEST_P(NftlUnmarkableRead, GivesTheLogicalBlockUpAndTheNextWriteLands) {
  // The merge of a rewrite into a new block itself: no log blocks.
  nftl_set_log_blocks(false);
  const unmarkable_read_case& tc = GetParam();
  nftl_bench_device(tc.layout, 40, {small_part()});
  ASSERT_TRUE(nftl_bench_run([&] {
    ASSERT_EQ(nftl_api_init(P, 0), 0);
    uint32_t n = spb(tc.layout), spp = tc.layout == 1 ? 1 : 4;
    std::vector<uint8_t> a = pattern(2 * n, 26);
    ASSERT_EQ(nftl_api_write(P, a.data(), 0, 2 * n), 0);
    uint16_t bad = nftl_lba_to_pba(ctx(), 1);
    fake().read_fail.insert(2 + bad);
    fake().unmarkable.insert(2 + bad);
    // The first page of logical block 1, whole: a rewrite copies the old block's other pages.
    std::vector<uint8_t> b = pattern(spp, 27);
    if (tc.read_first) {
      int r = 0;
      read_back(n + 1, 1, &r);
      EXPECT_EQ(r, NAND_OP_MARK_BBLK_ER);
      EXPECT_TRUE(fake().printed("nftl_lread (NAND_OP_READ_ER) (lba = 1, pba = " + std::to_string(bad) + ")"));
    } else {
      EXPECT_EQ(nftl_api_write(P, b.data(), n, spp), NAND_OP_READ_ER);
    }
    EXPECT_EQ(nftl_lba_to_pba(ctx(), 1), NFTL_NONE);
    EXPECT_EQ(nftl_get_pba_table(ctx())[bad], NFTL_NONE);
    EXPECT_TRUE(nftl_is_bad_blk(ctx(), bad, nullptr, 2));
    nftl_stats st;
    ASSERT_EQ(nftl_api_get_stats(P, &st), 0);
    EXPECT_EQ(st.read_errors, 1u);
    ASSERT_EQ(nftl_api_write(P, b.data(), n, spp), 0);
    std::vector<uint8_t> want(n * 512, 0xFF);
    std::memcpy(want.data(), b.data(), b.size());
    EXPECT_EQ(read_back(n, n), want);
    EXPECT_TRUE(reads_as(a, 0, n));
    // The unmarked block still holds the old copy: a scan must take the newer one.
    ASSERT_EQ(nftl_api_deinit(P), 0);
    ASSERT_EQ(nftl_api_init(P, 0), 0);
    EXPECT_EQ(read_back(n, n), want);
    EXPECT_TRUE(reads_as(a, 0, n));
  }));
}

// An append whose program fails on a block that takes no bad mark goes to a new block, which needs the
// failed block's other pages; when those no longer read either (the driver's -7 again), that is a read
// of the old block: the logical block is given up, once, as any merge that cannot read it does. It was
// taken for another program failure and repeated on block after block until the retry ring ran out.
TEST_P(NftlLayout, AnAppendMovedOffABlockThatNoLongerReadsGivesTheLogicalBlockUpOnce) {
  int L = GetParam();
  nftl_bench_device(L, 40, {small_part()});
  ASSERT_TRUE(nftl_bench_run([&] {
    ASSERT_EQ(nftl_api_init(P, 0), 0);
    uint32_t n = spb(L), pre = L == 1 ? 4 : 5, count = L == 1 ? 4 : 6;
    std::vector<uint8_t> a = pattern(pre, 28), other = pattern(n, 29), b = pattern(count, 30);
    ASSERT_EQ(nftl_api_write(P, a.data(), 0, pre), 0);
    ASSERT_EQ(nftl_api_write(P, other.data(), n, n), 0);
    uint16_t old = nftl_lba_to_pba(ctx(), 0);
    fake().prog_fail.insert(2 + old);
    fake().read_fail.insert(2 + old);
    fake().unmarkable.insert(2 + old);
    EXPECT_EQ(nftl_api_write(P, b.data(), pre, count), NAND_OP_READ_ER);
    nftl_stats st;
    ASSERT_EQ(nftl_api_get_stats(P, &st), 0);
    EXPECT_EQ(st.handler_calls, 2u) << "the program failure, then the read of the old block";
    EXPECT_EQ(st.prog_errors, 1u);
    EXPECT_EQ(st.read_errors, 1u);
    EXPECT_EQ(nftl_lba_to_pba(ctx(), 0), NFTL_NONE);
    EXPECT_EQ(nftl_get_pba_table(ctx())[old], NFTL_NONE);
    EXPECT_TRUE(nftl_is_bad_blk(ctx(), old, nullptr, 2));
    EXPECT_TRUE(all_ff(read_back(0, n)));
    EXPECT_EQ(read_back(n, n), other);
    // The next write of the logical block lands, and a scan finds no stale copy to prefer.
    ASSERT_EQ(nftl_api_write(P, b.data(), pre, count), 0);
    std::vector<uint8_t> want(n * 512, 0xFF);
    std::memcpy(want.data() + pre * 512, b.data(), b.size());
    EXPECT_EQ(read_back(0, n), want);
    ASSERT_EQ(nftl_api_deinit(P), 0);
    ASSERT_EQ(nftl_api_init(P, 0), 0);
    EXPECT_EQ(read_back(0, n), want);
    EXPECT_EQ(read_back(n, n), other);
  }));
}

TEST(NftlFaults, ReadErrorWhileMergingLosesOnlyThatLogicalBlock) {
  nftl_bench_device(2, 40, {small_part()});
  ASSERT_TRUE(nftl_bench_run([] {
    ASSERT_EQ(nftl_api_init(P, 0), 0);
    std::vector<uint8_t> a = pattern(512, 23);
    ASSERT_EQ(nftl_api_write(P, a.data(), 0, 512), 0);
    uint16_t old = nftl_lba_to_pba(ctx(), 0);
    fake().read_fail.insert(2 + old);
    std::vector<uint8_t> b = pattern(2, 24);
    EXPECT_EQ(nftl_api_write(P, b.data(), 1, 2), NAND_OP_READ_ER);
    EXPECT_EQ(nftl_lba_to_pba(ctx(), 0), NFTL_NONE);
    EXPECT_TRUE(all_ff(read_back(0, 256)));
    EXPECT_TRUE(reads_as(a, 256, 256));
    // The half-written new block is not handed out dirty: the next writes land intact.
    std::vector<uint8_t> c = pattern(256, 25);
    ASSERT_EQ(nftl_api_write(P, c.data(), 0, 256), 0);
    ASSERT_EQ(nftl_api_write(P, c.data(), 512, 256), 0);
    EXPECT_EQ(read_back(0, 256), c);
    EXPECT_EQ(read_back(512, 256), c);
  }));
}

// The free blocks of a zone fail every program: the write burns them, finds no block, re-tests the
// blocks this system marked and rebuilds the tables once, then gives up. Also when the failing blocks
// take no bad mark (nor erase): the rebuild keeps them listed, where a scan alone, finding no mark,
// would hand them out again, and the write would repeat the round on them at every depth of its retry.
class NftlExhaustedZone : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Marks, NftlExhaustedZone, ::testing::Values(false, true),
                         [](const auto& i) { return std::string(i.param ? "Unmarkable" : "Marked"); });

TEST_P(NftlExhaustedZone, ReclaimsAndRebuildsOnceThenGivesUp) {
  bool unmarkable = GetParam();
  nftl_bench_device(1, 12, {small_part(1, 8, 2)});
  ASSERT_TRUE(nftl_bench_run([&] {
    ASSERT_EQ(nftl_api_init(P, 0), 0);
    std::vector<uint8_t> a = pattern(6 * 32, 26), b = pattern(32, 27);
    ASSERT_EQ(nftl_api_write(P, a.data(), 0, 6 * 32), 0);
    for (uint32_t p = 0; p < 8; p++)
      if (nftl_get_pba_table(ctx())[p] == NFTL_NONE) {
        fake().prog_fail.insert(2 + p);
        if (unmarkable) fake().unmarkable.insert(2 + p), fake().erase_fail.insert(2 + p);
      }
    ASSERT_EQ(fake().prog_fail.size(), 2u);
    EXPECT_EQ(nftl_api_write(P, b.data(), 0, 32), NFTL_ERR_FATAL);
    int tries = 0, retries = 0;
    for (const std::string& s : fake().prints) {
      tries += s == "nftl_stg: Try to do nftl_reclaim_bad_block...";
      retries += s == "nftl_stg: Retry nftl_search_erased_block";
    }
    EXPECT_EQ(tries, 1);
    EXPECT_EQ(retries, 1);
    EXPECT_EQ(read_back(0, 6 * 32), a) << "the old data stays";
    nftl_stats st;
    ASSERT_EQ(nftl_api_get_stats(P, &st), 0);
    EXPECT_EQ(st.bad_blocks, 2u);
  }));
}

TEST(NftlReclaim, MaskTwoRetestsOnlyTheBlocksThisSystemMarked) {
  nftl_bench_device(1, 40, {small_part()});
  nftl_bench_factory_bad(2 + 3);
  ASSERT_TRUE(nftl_bench_run([] {
    ASSERT_EQ(nftl_api_init(P, 0), 0);
    // Blocks 10 and 11 marked by this system; 11 still fails its programs.
    ASSERT_EQ(nftl_makr_bad_blk(ctx(), 10), 0);
    ASSERT_EQ(nftl_makr_bad_blk(ctx(), 11), 0);
    fake().prog_fail.insert(2 + 11);
    ASSERT_EQ(nftl_api_get_part(P)->bad_count, 3u);
    ASSERT_EQ(nftl_api_reclaim_bad_blocks(P, 2), 0);
    EXPECT_TRUE(nftl_is_bad_blk(ctx(), 3, nullptr, 2));
    EXPECT_FALSE(nftl_is_bad_blk(ctx(), 10, nullptr, 2));
    EXPECT_TRUE(nftl_is_bad_blk(ctx(), 11, nullptr, 2));
    EXPECT_EQ(nftl_is_bad_blk(ctx(), 3, nullptr, 0), 1);
    EXPECT_EQ(nftl_is_bad_blk(ctx(), 10, nullptr, 0), 0);
    EXPECT_EQ(nftl_is_bad_blk(ctx(), 11, nullptr, 0), 2);
    EXPECT_EQ(ctx()->bad_count, 2u);
    // The freed block is blank and usable.
    nftl_bitmap map;
    ASSERT_EQ(nftl_read_blk_info(ctx(), 10, &map), 0);
    EXPECT_TRUE(nftl_bm_empty(map));
    // Mask 1 would re-test the factory block (and the bench's flash lets it pass).
    ASSERT_EQ(nftl_api_reclaim_bad_blocks(P, 1), 0);
    EXPECT_FALSE(nftl_is_bad_blk(ctx(), 3, nullptr, 2));
  }));
}

TEST(NftlApi, EraseModeOneLeavesAnInitialisedEmptyPartition) {
  nftl_bench_device(2, 40, {small_part()});
  nftl_bench_factory_bad(2 + 7);
  ASSERT_TRUE(nftl_bench_run([] {
    ASSERT_EQ(nftl_api_init_lock(P), 0);
    ASSERT_EQ(nftl_api_init(P, 0), 0);
    std::vector<uint8_t> a = pattern(600, 28);
    ASSERT_EQ(nftl_api_write(P, a.data(), 100, 600), 0);
    ASSERT_EQ(nftl_api_erase_partition(P, 1), 0);
    EXPECT_EQ(nftl_api_is_init(P), 1);
    for (uint32_t l = 0; l < 28; l++) EXPECT_EQ(nftl_lba_to_pba(ctx(), l), NFTL_NONE);
    EXPECT_TRUE(all_ff(read_back(0, 1024)));
    EXPECT_TRUE(nftl_is_bad_blk(ctx(), 7, nullptr, 2)) << "the factory-bad block stays listed";
    EXPECT_EQ(nftl_api_health(P, nullptr, 0), 0);
    ASSERT_EQ(nftl_api_write(P, a.data(), 0, 600), 0);
    EXPECT_EQ(read_back(0, 600), a);
    EXPECT_EQ(nftl_api_erase_partition(P, 9), -1);
    EXPECT_TRUE(fake().printed("nftl_stg: erase_partition: blanking failed!"));
    // On a closed partition the erase leaves it closed.
    ASSERT_EQ(nftl_api_deinit(P), 0);
    ASSERT_EQ(nftl_api_erase_partition(P, 1), 0);
    EXPECT_EQ(nftl_api_is_init(P), 0);
    ASSERT_EQ(nftl_api_init(P, 0), 0);
    EXPECT_TRUE(all_ff(read_back(0, 600)));
  }));
}

TEST(NftlHealth, UnwrittenSectorsHoldingDataAreReported) {
  nftl_bench_device(2, 40, {small_part()});
  ASSERT_TRUE(nftl_bench_run([] {
    ASSERT_EQ(nftl_api_init(P, 0), 0);
    std::vector<uint8_t> a = pattern(6, 29);
    ASSERT_EQ(nftl_api_write(P, a.data(), 0, 6), 0);
    EXPECT_EQ(nftl_api_health(P, nullptr, 0), 0);
    uint16_t pba = nftl_lba_to_pba(ctx(), 0);
    fake().main_at(2 + pba, 3)[513] = 0;   // page 3, sector 1: never written
    fake().main_at(2 + 20, 0)[0] = 0x7F;   // a free block
    nftl_health_rec rec[4] = {};
    EXPECT_EQ(nftl_api_health(P, rec, 4), 2);
    EXPECT_EQ(rec[0].pba, pba);
    EXPECT_EQ(rec[0].page, 3);
    EXPECT_EQ(rec[0].sector, 1);
    EXPECT_EQ(rec[1].pba, 20);
    EXPECT_EQ(nftl_count_zero_bits8(0x7F), 1);
    EXPECT_EQ(nftl_count_one_bits16(0x8001), 2);
  }));
}

// The check meets a page of a written block that does not read. It fails, and leaves the block as it
// is: marked (as the driver's ordinary read marks it), the block would still hold its logical block
// until the next mount's scan, which skips marked blocks, dropped it with no error to tell of it.
TEST(NftlHealth, APageThatDoesNotReadFailsTheCheckAndLeavesItsBlockUnmarked) {
  nftl_bench_device(2, 40, {small_part()});
  ASSERT_TRUE(nftl_bench_run([] {
    ASSERT_EQ(nftl_api_init(P, 0), 0);
    std::vector<uint8_t> a = pattern(6, 33);
    ASSERT_EQ(nftl_api_write(P, a.data(), 0, 6), 0);
    uint16_t pba = nftl_lba_to_pba(ctx(), 0);
    fake().read_fail.insert(ctx()->data_first + pba);
    EXPECT_EQ(nftl_api_health(P, nullptr, 0), -1);
    EXPECT_EQ(nftl_is_bad_blk(ctx(), pba, nullptr, 0), 0);
    fake().read_fail.clear();
    nftl_bench_power_loss(P);
    ASSERT_EQ(nftl_api_init(P, 0), 0);
    EXPECT_TRUE(reads_as(a, 0, 6));
  }));
}

// ---- The table area ----

nftl_bench_part table_part(uint32_t chunk_pages, uint32_t table_blocks = 4) {
  nftl_bench_part p = small_part(2, 16, 3);
  p.table_blocks = table_blocks;
  p.chunk_pages = chunk_pages;
  return p;
}

TEST(NftlTableArea, CloseSavesAndTheNextMountLoadsAndOpensTheNextChunk) {
  nftl_bench_device(2, 40, {table_part(6)});
  ASSERT_TRUE(nftl_bench_run([] {
    ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    nftl_ctx* c = ctx();
    EXPECT_EQ(c->ta_chunks, 42u);
    EXPECT_FALSE(c->ta_loaded);
    EXPECT_EQ(c->ta_chunk, 0u);
    std::vector<uint8_t> a = pattern(700, 30);
    ASSERT_EQ(nftl_api_write(P, a.data(), 3000, 700), 0);
    std::vector<uint16_t> l2p(c->lba_tbl, c->lba_tbl + 26);
    ASSERT_EQ(nftl_api_deinit(P), 0);
    uint64_t reads = fake().reads;
    ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    EXPECT_TRUE(c->ta_loaded);
    EXPECT_EQ(c->ta_chunk, 1u);
    EXPECT_TRUE(c->ta_open);
    EXPECT_LT(fake().reads - reads, 40u) << "no scan of the 32 data blocks";
    EXPECT_EQ(std::vector<uint16_t>(c->lba_tbl, c->lba_tbl + 26), l2p);
    EXPECT_EQ(read_back(3000, 700), a);
    // An explicit save, then a write: the saved chunk is invalidated before the write goes on.
    ASSERT_EQ(nftl_api_save_tables(P), 0);
    EXPECT_FALSE(c->ta_open);
    ASSERT_EQ(nftl_api_write(P, a.data(), 0, 10), 0);
    EXPECT_EQ(c->ta_chunk, 2u);
    nftl_bench_power_loss(P);
    ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    EXPECT_FALSE(c->ta_loaded) << "after a write and a power loss the mount scans";
    EXPECT_EQ(read_back(0, 10), std::vector<uint8_t>(a.begin(), a.begin() + 5120));
    EXPECT_EQ(read_back(3000, 700), a);
  }));
}

TEST(NftlTableArea, SaveWithoutWritesSurvivesAPowerLoss) {
  nftl_bench_device(1, 60, {table_part(12)});
  ASSERT_TRUE(nftl_bench_run([] {
    ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    std::vector<uint8_t> a = pattern(100, 31);
    ASSERT_EQ(nftl_api_write(P, a.data(), 50, 100), 0);
    ASSERT_EQ(nftl_api_save_tables(P), 0);
    nftl_bench_power_loss(P);
    ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    EXPECT_TRUE(ctx()->ta_loaded);
    EXPECT_EQ(read_back(50, 100), a);
  }));
}

TEST(NftlTableArea, TheAreaWrapsAfterItsLastChunkIsConsumed) {
  // 4 blocks of 64 pages in chunks of 60 pages: 4 chunks.
  nftl_bench_device(2, 40, {table_part(60)});
  ASSERT_TRUE(nftl_bench_run([] {
    nftl_ctx* c = ctx();
    std::vector<uint8_t> a = pattern(20, 32);
    ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    ASSERT_EQ(c->ta_chunks, 4u);
    ASSERT_EQ(nftl_api_write(P, a.data(), 7, 20), 0);
    std::vector<uint32_t> chunks;
    std::vector<uint64_t> erases;
    for (int cycle = 0; cycle < 6; cycle++) {
      ASSERT_EQ(nftl_api_deinit(P), 0);
      uint64_t e = fake().erases;
      ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
      EXPECT_TRUE(c->ta_loaded) << "cycle " << cycle;
      chunks.push_back(c->ta_chunk);
      erases.push_back(fake().erases - e);
      EXPECT_EQ(read_back(7, 20), a);
    }
    EXPECT_EQ(chunks, (std::vector<uint32_t>{1, 2, 3, 0, 1, 2}));
    EXPECT_EQ(erases, (std::vector<uint64_t>{0, 0, 0, 4, 0, 0}));
  }));
}

TEST(NftlTableArea, ABadTableBlockIsSkippedAndShrinksTheChunkCount) {
  nftl_bench_device(2, 40, {table_part(6)});
  nftl_bench_factory_bad(2 + 1);
  ASSERT_TRUE(nftl_bench_run([] {
    ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    nftl_ctx* c = ctx();
    EXPECT_EQ(c->ta_chunks, 32u);
    EXPECT_EQ(c->ta_bad_count, 1u);
    // Walk the chunks over the bad block and back: every save and load skips it.
    std::vector<uint8_t> a = pattern(30, 33);
    ASSERT_EQ(nftl_api_write(P, a.data(), 0, 30), 0);
    for (int cycle = 0; cycle < 14; cycle++) {
      ASSERT_EQ(nftl_api_deinit(P), 0);
      ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
      ASSERT_TRUE(c->ta_loaded) << "cycle " << cycle;
    }
    EXPECT_EQ(c->ta_chunk, 14u);
    EXPECT_EQ(read_back(0, 30), a);
    EXPECT_EQ(fake().spare_at(2 + 1, 0)[0], 0) << "the factory-bad block was never erased";
  }));
}

TEST(NftlTableArea, EraseKeepsTheAreaWorking) {
  nftl_bench_device(2, 40, {table_part(6)});
  ASSERT_TRUE(nftl_bench_run([] {
    ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    std::vector<uint8_t> a = pattern(40, 36);
    ASSERT_EQ(nftl_api_write(P, a.data(), 500, 40), 0);
    ASSERT_EQ(nftl_api_erase_partition(P, 1), 0);
    ASSERT_EQ(nftl_api_write(P, a.data(), 0, 40), 0);
    ASSERT_EQ(nftl_api_deinit(P), 0);
    ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    EXPECT_TRUE(ctx()->ta_loaded);
    EXPECT_EQ(read_back(0, 40), a);
    EXPECT_TRUE(all_ff(read_back(500, 40)));
  }));
}

// The first write after an explicit save cannot invalidate the saved chunk (its header page no longer
// programs), and the area cannot start over either. The write must not go on while a complete chunk
// with stale tables could load at the next mount; once none can (the restart's erase took it, or the
// block holding it erases on its own), the partition goes on without its table area, as one whose area
// failed at mount: the next mount scans. It used to stay read-only, mount after mount.
struct area_fault_case {
  const char* name;
  uint32_t cycles;                  // mount-close cycles first: the saved chunk is this one
  std::set<uint32_t> prog, erase;   // blocks that fail from the save on (the area starts at block 2); a
                                    // failing program changes nothing there
  bool writes;                      // the partition takes writes again
};
void PrintTo(const area_fault_case& c, std::ostream* os) { *os << c.name; }
class NftlAreaFault : public ::testing::TestWithParam<area_fault_case> {};
INSTANTIATE_TEST_SUITE_P(
    Cases, NftlAreaFault,
    ::testing::Values(area_fault_case{"first_area_block_no_longer_programs", 0, {2}, {}, true},
                      // Chunk 12 lies in block 3, behind a block whose erase stops the restart.
                      area_fault_case{"block_before_the_saved_chunk_does_not_erase", 12, {3}, {2}, true},
                      area_fault_case{"saved_chunk_neither_programs_nor_erases", 0, {2}, {2}, false}),
    [](const ::testing::TestParamInfo<area_fault_case>& i) { return std::string(i.param.name); });

TEST_P(NftlAreaFault, AWriteGoesOnOnlyOnceNoStaleTablesCanLoad) {
  const area_fault_case& fc = GetParam();
  nftl_bench_device(2, 40, {table_part(6)});
  ASSERT_TRUE(nftl_bench_run([&] {
    ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    for (uint32_t i = 0; i < fc.cycles; i++) {
      ASSERT_EQ(nftl_api_deinit(P), 0);
      ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    }
    ASSERT_EQ(ctx()->ta_chunk, fc.cycles);
    std::vector<uint8_t> a = pattern(300, 37), b = pattern(300, 38), c = pattern(300, 39);
    ASSERT_EQ(nftl_api_write(P, a.data(), 0, 300), 0);
    ASSERT_EQ(nftl_api_save_tables(P), 0);
    fake().prog_fail = fake().prog_void = fc.prog;
    fake().erase_fail = fc.erase;
    const std::vector<uint8_t>& now = fc.writes ? b : a;
    EXPECT_EQ(nftl_api_write(P, b.data(), 0, 300), fc.writes ? 0 : -1);
    EXPECT_EQ(read_back(0, 300), now);
    // The faults stay: the next mount after a power loss loads no stale tables.
    nftl_bench_power_loss(P);
    ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    EXPECT_EQ(bool(ctx()->ta_loaded), !fc.writes) << "only the tables still true load";
    EXPECT_EQ(read_back(0, 300), now);
    EXPECT_EQ(nftl_api_write(P, c.data(), 0, 300), fc.writes ? 0 : -1);
    const std::vector<uint8_t>& last = fc.writes ? c : a;
    EXPECT_EQ(read_back(0, 300), last);
    // The flash mended: the area works again and the data stays.
    fake().prog_fail.clear();
    fake().prog_void.clear();
    fake().erase_fail.clear();
    nftl_bench_power_loss(P);
    ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    EXPECT_EQ(read_back(0, 300), last);
    ASSERT_EQ(nftl_api_write(P, b.data(), 0, 300), 0);
    ASSERT_EQ(nftl_api_deinit(P), 0);
    ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    EXPECT_TRUE(ctx()->ta_loaded);
    EXPECT_EQ(read_back(0, 300), b);
  }));
}

TEST(NftlTableArea, AnOpenChunkWithAFailedSaveIsNotReused) {
  nftl_bench_device(2, 40, {table_part(6)});
  ASSERT_TRUE(nftl_bench_run([] {
    ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    std::vector<uint8_t> a = pattern(40, 34), b = pattern(40, 35);
    ASSERT_EQ(nftl_api_write(P, a.data(), 0, 40), 0);
    // Power fails in the middle of the save at close: data pages half programmed, no complete mark.
    fake().budget = 2;
    try {
      nftl_api_deinit(P);
      FAIL() << "no power cut";
    } catch (nftl_power_cut&) {}
    fake().budget = -1;
    nftl_bench_power_loss(P);
    ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    EXPECT_FALSE(ctx()->ta_loaded);
    EXPECT_EQ(ctx()->ta_chunk, 1u) << "the half-saved chunk is given up";
    ASSERT_EQ(nftl_api_write(P, b.data(), 0, 40), 0);
    ASSERT_EQ(nftl_api_deinit(P), 0);
    ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    EXPECT_TRUE(ctx()->ta_loaded);
    EXPECT_EQ(read_back(0, 40), b);
  }));
}

// ---- Long workloads against a plain copy ----

struct workload {
  int layout;
  uint32_t seed;
  uint32_t table_mode;
};
void PrintTo(const workload& w, std::ostream* os) { *os << "layout " << w.layout << " seed " << w.seed; }

class NftlWorkload : public ::testing::TestWithParam<workload> {};
INSTANTIATE_TEST_SUITE_P(Cases, NftlWorkload,
                         ::testing::Values(workload{1, 1, 0}, workload{2, 2, 0}, workload{2, 3, NFTL_MODE_TABLE_AREA},
                                           workload{1, 4, NFTL_MODE_TABLE_AREA}),
                         [](const ::testing::TestParamInfo<workload>& i) {
                           return std::string(i.param.layout == 1 ? "p512" : "p2k") +
                                  (i.param.table_mode ? "_table_area" : "_scan");
                         });

// Random writes and reads (short runs, runs across blocks, whole blocks), remounts in between,
// judged by md5sum against an in-memory copy of the partition.
TEST_P(NftlWorkload, RandomWritesAndRemountsMatchAPlainCopy) {
  const workload& w = GetParam();
  nftl_bench_part part = table_part(w.layout == 1 ? 12 : 6);
  if (!w.table_mode) part.table_blocks = 0;
  nftl_bench_device(w.layout, 40, {part});
  ASSERT_TRUE(nftl_bench_run([&] {
    ASSERT_EQ(nftl_api_init(P, w.table_mode), 0);
    uint32_t total = nftl_api_get_total_sectors(P);
    std::vector<uint8_t> ref(total * 512, 0xFF);
    std::mt19937 rng(w.seed);
    uint32_t spb_ = spb(w.layout);
    for (int step = 0; step < 400; step++) {
      uint32_t kind = rng() % 10;
      uint32_t count = kind < 6 ? 1 + rng() % 8 : kind < 9 ? 1 + rng() % (2 * spb_) : spb_;
      uint32_t sector = kind == 9 ? rng() % (total / spb_) * spb_ : rng() % (total - count);
      std::vector<uint8_t> d = quick_pattern(count, rng());
      ASSERT_EQ(nftl_api_write(P, d.data(), sector, count), 0) << "step " << step;
      std::memcpy(ref.data() + sector * 512, d.data(), d.size());
      if (step % 37 == 0) {
        uint32_t s = rng() % (total - 64);
        ASSERT_TRUE(reads_as(ref, s, 64)) << "step " << step;
      }
      if (step % 97 == 96) {
        if (rng() % 2) {
          ASSERT_EQ(nftl_api_deinit(P), 0);
        } else {
          nftl_bench_power_loss(P);
        }
        ASSERT_EQ(nftl_api_init(P, w.table_mode), 0);
      }
    }
    EXPECT_EQ(md5(read_back(0, total), "flash"), md5(ref, "ref"));
    EXPECT_EQ(nftl_api_health(P, nullptr, 0), 0);
  }));
}

namespace {

// What a mount after a write of `count` sectors at `sector` (data `d`) over the partition `ref`, cut
// short or not, must read: every sector what it held or what the write brought, and the write's
// sectors its data when it was not cut.
::testing::AssertionResult old_or_new(const std::vector<uint8_t>& got, const std::vector<uint8_t>& ref,
                                      const std::vector<uint8_t>& d, uint32_t sector, uint32_t count, bool cut) {
  for (uint32_t s = 0; s < got.size() / 512; s++) {
    const uint8_t* g = got.data() + s * 512;
    bool old_ok = std::memcmp(g, ref.data() + s * 512, 512) == 0;
    bool inside = s >= sector && s < sector + count;
    bool new_ok = inside && std::memcmp(g, d.data() + (s - sector) * 512, 512) == 0;
    if (!(old_ok || new_ok) || (!cut && inside && !new_ok))
      return ::testing::AssertionFailure()
             << "sector " << s << " write " << sector << "+" << count << (cut ? " cut" : " not cut");
  }
  return ::testing::AssertionSuccess();
}

// The first sector in which two images of equal size differ (their sector count when none).
uint32_t first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  uint32_t s = 0;
  while (s < a.size() / 512 && std::memcmp(a.data() + s * 512, b.data() + s * 512, 512) == 0) s++;
  return s;
}

}   // namespace

// A power cut at any flash operation of a write: after the next mount every sector holds either
// what it held before the write or what the write brought, every other sector is untouched, and the
// partition goes on working (a later write loses none of it).
TEST_P(NftlLayout, PowerCutAtAnyPointKeepsOldOrNewData) {
  int layout = GetParam();
  nftl_bench_device(layout, 40, {small_part(1, 16, 3)});
  ASSERT_TRUE(nftl_bench_run([&] {
    std::mt19937 rng(uint32_t(layout) * 77);
    uint32_t n = spb(layout);
    for (int trial = 0; trial < NFTL_TRIALS && !::testing::Test::HasFailure(); trial++) {
      nftl_bench_device(layout, 40, {small_part(1, 16, 3)});
      nftl_bench_power_loss(P);
      ASSERT_EQ(nftl_api_init(P, 0), 0);
      uint32_t total = nftl_api_get_total_sectors(P);
      std::vector<uint8_t> ref(total * 512, 0xFF);
      auto write = [&](uint32_t sector, uint32_t count, std::vector<uint8_t>* out) {
        *out = quick_pattern(count, rng());
        return nftl_api_write(P, out->data(), sector, count);
      };
      std::vector<uint8_t> d;
      for (int i = 0; i < 6; i++) {
        uint32_t count = 1 + rng() % (n + 5), sector = rng() % (total - count);
        ASSERT_EQ(write(sector, count, &d), 0);
        std::memcpy(ref.data() + sector * 512, d.data(), d.size());
      }
      uint32_t count = 1 + rng() % (n + 5), sector = rng() % (total - count);
      fake().budget = 1 + rng() % 12;
      bool cut = false;
      try {
        ASSERT_EQ(write(sector, count, &d), 0);
      } catch (nftl_power_cut&) {
        cut = true;
      }
      fake().budget = -1;
      nftl_bench_power_loss(P);
      ASSERT_EQ(nftl_api_init(P, 0), 0);
      std::vector<uint8_t> got = read_back(0, total);
      ASSERT_TRUE(old_or_new(got, ref, d, sector, count, cut)) << "trial " << trial;
      // Whatever survived is what the partition holds from now on: more writes keep it.
      for (int i = 0; i < 4; i++) {
        uint32_t c2 = 1 + rng() % (n + 5), s2 = rng() % (total - c2);
        ASSERT_EQ(write(s2, c2, &d), 0);
        std::memcpy(got.data() + s2 * 512, d.data(), d.size());
      }
      ASSERT_EQ(nftl_api_deinit(P), 0);
      ASSERT_EQ(nftl_api_init(P, 0), 0);
      uint32_t diff = first_difference(read_back(0, total), got);
      ASSERT_EQ(diff, total) << "trial " << trial << ": sector " << diff << " changed";
    }
  }));
}

// ---- Log blocks (2 KB pages) ----

// Rewrites of one written sector after another, as the file system rewrites its tables: each goes into
// the logical block's log block (one page, no copy, no erase) until the log's 64 pages are used; the
// next merges log and block into a new block (two erases). What reads back is the latest data all
// along, after a remount and after a power loss.
TEST(NftlLog, SmallRewritesFillALogBlockAndOneMergeEndsIt) {
  nftl_bench_device(2, 40, {small_part()});
  ASSERT_TRUE(nftl_bench_run([] {
    ASSERT_EQ(nftl_api_init(P, 0), 0);
    std::vector<uint8_t> ref = pattern(512, 40);
    ASSERT_EQ(nftl_api_write(P, ref.data(), 0, 512), 0);
    uint16_t own = nftl_lba_to_pba(ctx(), 0);
    uint64_t erases = fake().erases, copies = fake().copies;
    std::mt19937 rng(41);
    for (int i = 0; i < 64; i++) {
      // One sector, or a run of up to eight across a page boundary: each rewrite takes its pages.
      uint32_t count = i % 8 == 7 ? 1 + rng() % 3 : 1;
      uint32_t sector = i % 8 == 7 ? 4 * (rng() % 60) + 3 : uint32_t(i * 37 % 256);
      std::vector<uint8_t> d = pattern(count, 100 + uint32_t(i));
      ASSERT_EQ(nftl_api_write(P, d.data(), sector, count), 0) << i;
      std::memcpy(ref.data() + sector * 512, d.data(), d.size());
      if (ctx()->logs[0].next >= 64) break;
    }
    EXPECT_EQ(nftl_lba_to_pba(ctx(), 0), own) << "the logical block stays on its block";
    EXPECT_EQ(fake().erases, erases) << "no merge while the log has room";
    EXPECT_EQ(fake().copies, copies);
    ASSERT_NE(nftl_log_of(ctx(), 0), nullptr);
    EXPECT_EQ(read_back(0, 512), ref);
    ASSERT_EQ(nftl_api_deinit(P), 0);
    ASSERT_EQ(nftl_api_init(P, 0), 0);
    EXPECT_EQ(read_back(0, 512), ref);
    nftl_bench_power_loss(P);
    ASSERT_EQ(nftl_api_init(P, 0), 0);
    EXPECT_EQ(read_back(0, 512), ref);
    ASSERT_NE(nftl_log_of(ctx(), 0), nullptr) << "the scan takes the log up again";
    // The log is full: the next rewrite merges, then starts a new log.
    std::vector<uint8_t> d = pattern(1, 200);
    ASSERT_EQ(nftl_api_write(P, d.data(), 9, 1), 0);
    std::memcpy(ref.data() + 9 * 512, d.data(), 512);
    EXPECT_NE(nftl_lba_to_pba(ctx(), 0), own);
    EXPECT_EQ(fake().erases, erases + 2) << "the old block and the log";
    EXPECT_EQ(read_back(0, 512), ref);
    nftl_bench_power_loss(P);
    ASSERT_EQ(nftl_api_init(P, 0), 0);
    EXPECT_EQ(read_back(0, 512), ref);
    EXPECT_EQ(nftl_api_health(P, nullptr, 0), 0);
  }));
}

// More logical blocks rewritten than log blocks kept open: the least recently written log is merged
// to make room; any other write of a logged block (an append into its unwritten sectors, the whole
// block) merges or drops its log first. Every step reads back as a plain copy, and so does the next
// mount.
TEST(NftlLog, LogsOfManyBlocksAndOtherWritesOfALoggedBlock) {
  nftl_bench_device(2, 60, {small_part(1, 48, 4)});
  ASSERT_TRUE(nftl_bench_run([] {
    ASSERT_EQ(nftl_api_init(P, 0), 0);
    const uint32_t blocks = NFTL_LOGS + 3;
    std::vector<uint8_t> ref(blocks * 256 * 512, 0xFF);
    for (uint32_t b = 0; b < blocks; b++) {
      // The first 200 sectors of each block written, the rest left for appends.
      std::vector<uint8_t> d = pattern(200, b);
      ASSERT_EQ(nftl_api_write(P, d.data(), b * 256, 200), 0);
      std::memcpy(ref.data() + b * 256 * 512, d.data(), d.size());
    }
    std::mt19937 rng(50);
    for (int i = 0; i < 300; i++) {
      uint32_t b = rng() % blocks, kind = rng() % 20, sector, count;
      if (kind == 0) {
        sector = b * 256 + 200 + rng() % 50;   // an append into unwritten sectors
        count = 1 + rng() % 4;
      } else if (kind == 1) {
        sector = b * 256;   // the whole block
        count = 256;
      } else {
        sector = b * 256 + rng() % 190;
        count = 1 + rng() % 9;
      }
      std::vector<uint8_t> d = pattern(count, 1000 + uint32_t(i));
      ASSERT_EQ(nftl_api_write(P, d.data(), sector, count), 0) << i;
      std::memcpy(ref.data() + sector * 512, d.data(), d.size());
      if (i % 50 == 49) ASSERT_EQ(read_back(0, blocks * 256), ref) << i;
    }
    uint32_t open = 0;
    for (const nftl_log& lg : ctx()->logs) open += lg.active;
    EXPECT_EQ(open, NFTL_LOGS);
    nftl_bench_power_loss(P);
    ASSERT_EQ(nftl_api_init(P, 0), 0);
    EXPECT_EQ(read_back(0, blocks * 256), ref);
  }));
}

// A partition written before log blocks (the layer without them) mounts as it did and takes its
// rewrites into logs from then on; the table area's saved tables know no logs: a close merges them,
// so the next mount loads the tables and reads the latest data.
TEST(NftlLog, AnImageWithoutLogsMountsAndAClosedPartitionSavesNoLog) {
  nftl_bench_device(2, 40, {table_part(6)});
  ASSERT_TRUE(nftl_bench_run([] {
    nftl_set_log_blocks(false);
    ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    std::vector<uint8_t> ref = pattern(600, 60);
    ASSERT_EQ(nftl_api_write(P, ref.data(), 0, 600), 0);
    std::vector<uint8_t> d = pattern(3, 61);
    ASSERT_EQ(nftl_api_write(P, d.data(), 5, 3), 0);
    std::memcpy(ref.data() + 5 * 512, d.data(), d.size());
    nftl_bench_power_loss(P);
    nftl_set_log_blocks(true);
    ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    EXPECT_EQ(read_back(0, 600), ref);
    uint16_t own = nftl_lba_to_pba(ctx(), 1);
    for (uint32_t i = 0; i < 20; i++) {
      d = pattern(1, 70 + i);
      ASSERT_EQ(nftl_api_write(P, d.data(), 256 + i * 5, 1), 0);
      std::memcpy(ref.data() + (256 + i * 5) * 512, d.data(), 512);
    }
    EXPECT_EQ(nftl_lba_to_pba(ctx(), 1), own);
    ASSERT_NE(nftl_log_of(ctx(), 1), nullptr);
    EXPECT_EQ(read_back(0, 600), ref);
    ASSERT_EQ(nftl_api_deinit(P), 0);
    ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    EXPECT_TRUE(ctx()->ta_loaded);
    EXPECT_EQ(nftl_log_of(ctx(), 1), nullptr);
    EXPECT_EQ(read_back(0, 600), ref);
    // An explicit save merges too.
    ASSERT_EQ(nftl_api_write(P, d.data(), 300, 1), 0);
    std::memcpy(ref.data() + 300 * 512, d.data(), 512);
    ASSERT_NE(nftl_log_of(ctx(), 1), nullptr);
    ASSERT_EQ(nftl_api_save_tables(P), 0);
    EXPECT_EQ(nftl_log_of(ctx(), 1), nullptr);
    nftl_bench_power_loss(P);
    ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    EXPECT_TRUE(ctx()->ta_loaded);
    EXPECT_EQ(read_back(0, 600), ref);
  }));
}

// A power cut at any flash operation of a log append or of a log's merge: after the next mount every
// sector holds what it held before the write or what the write brought, the others are untouched, and
// the partition goes on working.
TEST(NftlLog, PowerCutInALogAppendOrMergeKeepsOldOrNewData) {
  nftl_bench_device(2, 40, {small_part(1, 16, 3)});
  ASSERT_TRUE(nftl_bench_run([&] {
    std::mt19937 rng(90);
    int cuts = 0;
    for (int trial = 0; trial < NFTL_TRIALS && !::testing::Test::HasFailure(); trial++) {
      nftl_bench_device(2, 40, {small_part(1, 16, 3)});
      nftl_bench_power_loss(P);
      ASSERT_EQ(nftl_api_init(P, 0), 0);
      const uint32_t total = 2 * 256;
      std::vector<uint8_t> ref = pattern(total, uint32_t(trial));
      ASSERT_EQ(nftl_api_write(P, ref.data(), 0, total), 0);
      auto small = [&](uint32_t* sector, uint32_t* count, std::vector<uint8_t>* out) {
        *count = 1 + rng() % 6;
        *sector = rng() % (total - *count);
        *out = quick_pattern(*count, rng());
        return nftl_api_write(P, out->data(), *sector, *count);
      };
      std::vector<uint8_t> d;
      uint32_t sector, count;
      // One-sector rewrites of one logical block: in every other trial until its log is full, so that
      // the cut write meets the log's merge (some 70 flash operations), else an append (three).
      uint32_t blk = rng() % 2;
      bool merge = trial % 2 == 0;
      for (uint32_t i = 0, n = merge ? 64 : 5 + rng() % 50; i < n; i++) {
        sector = blk * 256 + rng() % 256;
        d = quick_pattern(1, rng());
        ASSERT_EQ(nftl_api_write(P, d.data(), sector, 1), 0);
        std::memcpy(ref.data() + sector * 512, d.data(), 512);
      }
      ASSERT_NE(nftl_log_of(ctx(), blk), nullptr);
      if (merge) ASSERT_EQ(nftl_log_of(ctx(), blk)->next, 64);
      count = 1 + rng() % 6;
      sector = blk * 256 + rng() % (256 - count);
      d = quick_pattern(count, rng());
      fake().budget = merge ? 1 + rng() % 75 : 1 + rng() % 4;
      bool cut = false;
      try {
        ASSERT_EQ(nftl_api_write(P, d.data(), sector, count), 0);
      } catch (nftl_power_cut&) {
        cut = true;
        cuts++;
      }
      fake().budget = -1;
      nftl_bench_power_loss(P);
      ASSERT_EQ(nftl_api_init(P, 0), 0);
      std::vector<uint8_t> got = read_back(0, total);
      ASSERT_TRUE(old_or_new(got, ref, d, sector, count, cut)) << "trial " << trial;
      for (int i = 0; i < 70; i++) {
        ASSERT_EQ(small(&sector, &count, &d), 0);
        std::memcpy(got.data() + sector * 512, d.data(), d.size());
      }
      nftl_bench_power_loss(P);
      ASSERT_EQ(nftl_api_init(P, 0), 0);
      uint32_t diff = first_difference(read_back(0, total), got);
      ASSERT_EQ(diff, total) << "trial " << trial << ": sector " << diff << " changed";
    }
    EXPECT_GT(cuts, NFTL_TRIALS / 4);
  }));
}

// A logged block one of whose two blocks (its own block or its log) has a page that no longer reads.
// A merge that is not for a write of it (a save, a close, a slot wanted for another block's log) has
// nobody to tell of the loss: it leaves both as they are, unmarked, and everything else still reads.
// The loss is the read's that meets the page: it fails, and the logical block is given up for good,
// also across a mount (the other block is erased, so the block's pages under the log's newer copies
// never read as current).
class NftlLogUnreadable : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Blocks, NftlLogUnreadable, ::testing::Values(false, true),
                         [](const auto& i) { return std::string(i.param ? "TheLog" : "TheOwnBlock"); });

TEST_P(NftlLogUnreadable, IsNotMergedAwayAndTheReadThatMeetsItGivesTheBlockUp) {
  bool log_fails = GetParam();
  nftl_bench_device(2, 40, {table_part(6)});
  ASSERT_TRUE(nftl_bench_run([&] {
    ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    std::vector<uint8_t> ref = pattern(512, 80);
    ASSERT_EQ(nftl_api_write(P, ref.data(), 0, 512), 0);
    std::vector<uint8_t> d = pattern(1, 81);
    ASSERT_EQ(nftl_api_write(P, d.data(), 5, 1), 0);
    std::memcpy(ref.data() + 5 * 512, d.data(), 512);
    uint16_t own = nftl_lba_to_pba(ctx(), 0);
    ASSERT_NE(nftl_log_of(ctx(), 0), nullptr);
    uint16_t failed = log_fails ? nftl_log_of(ctx(), 0)->pba : own;
    fake().read_fail.insert(ctx()->data_first + failed);
    EXPECT_NE(nftl_api_save_tables(P), 0);
    EXPECT_EQ(nftl_lba_to_pba(ctx(), 0), own);
    ASSERT_NE(nftl_log_of(ctx(), 0), nullptr);
    EXPECT_EQ(nftl_is_bad_blk(ctx(), failed, nullptr, 0), 0) << "not marked";
    EXPECT_TRUE(fake().printed("nftl_stg: log block " + std::to_string(nftl_log_of(ctx(), 0)->pba) +
                               " not merged (page unreadable)"));
    // The close saves no tables; the next mount scans and finds both blocks again.
    nftl_api_deinit(P);
    ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    EXPECT_FALSE(ctx()->ta_loaded);
    ASSERT_NE(nftl_log_of(ctx(), 0), nullptr);
    EXPECT_TRUE(reads_as(ref, 256, 256));
    int r = 0;
    read_back(0, 256, &r);
    EXPECT_EQ(r, NAND_OP_READ_ER);
    EXPECT_EQ(nftl_lba_to_pba(ctx(), 0), NFTL_NONE);
    EXPECT_EQ(nftl_log_of(ctx(), 0), nullptr);
    EXPECT_TRUE(all_ff(read_back(0, 256)));
    nftl_bench_power_loss(P);
    fake().read_fail.clear();
    ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    EXPECT_TRUE(all_ff(read_back(0, 256))) << "no stale copy comes back";
    EXPECT_TRUE(reads_as(ref, 256, 256));
    EXPECT_TRUE(nftl_is_bad_blk(ctx(), failed, nullptr, 0)) << "the read marked it";
    ASSERT_EQ(nftl_api_write(P, d.data(), 5, 1), 0);
    EXPECT_EQ(read_back(5, 1), d);
  }));
}

// Every log open and the least recently written one's block no longer reads: a new log takes the next
// one's slot instead, and the unreadable one keeps its data.
TEST(NftlLog, ALogThatWillNotMergeIsPassedOverForANewOne) {
  nftl_bench_device(2, 60, {small_part(1, 48, 4)});
  ASSERT_TRUE(nftl_bench_run([] {
    ASSERT_EQ(nftl_api_init(P, 0), 0);
    const uint32_t blocks = NFTL_LOGS + 1;
    std::vector<uint8_t> ref = pattern(blocks * 256, 82);
    ASSERT_EQ(nftl_api_write(P, ref.data(), 0, blocks * 256), 0);
    for (uint32_t b = 0; b < blocks; b++) {
      if (b == NFTL_LOGS) fake().read_fail.insert(ctx()->data_first + nftl_lba_to_pba(ctx(), 0));
      std::vector<uint8_t> d = pattern(1, 83 + b);
      ASSERT_EQ(nftl_api_write(P, d.data(), b * 256 + 1, 1), 0) << b;
      std::memcpy(ref.data() + (b * 256 + 1) * 512, d.data(), 512);
    }
    EXPECT_NE(nftl_log_of(ctx(), NFTL_LOGS), nullptr);
    EXPECT_NE(nftl_log_of(ctx(), 0), nullptr);
    EXPECT_EQ(nftl_log_of(ctx(), 1), nullptr) << "the next least recently written log merged";
    fake().read_fail.clear();
    nftl_bench_power_loss(P);
    ASSERT_EQ(nftl_api_init(P, 0), 0);
    EXPECT_EQ(read_back(0, blocks * 256), ref);
  }));
}

// A one-sector rewrite needs the other sectors of its page from the block, and that read fails once
// (a marginal cell; the driver marks the block). The write fails and the logical block is given up,
// as a merging write's is: kept on the marked block, it would read on until the next mount's scan
// dropped it and its log, with no error to tell of it.
TEST(NftlLog, ARewriteThatCannotReadTheRestOfItsPageFailsAndGivesTheBlockUp) {
  nftl_bench_device(2, 40, {small_part()});
  ASSERT_TRUE(nftl_bench_run([] {
    ASSERT_EQ(nftl_api_init(P, 0), 0);
    std::vector<uint8_t> ref = pattern(512, 90);
    ASSERT_EQ(nftl_api_write(P, ref.data(), 0, 512), 0);
    uint16_t own = nftl_lba_to_pba(ctx(), 0);
    fake().read_fail_once.insert(ctx()->data_first + own);
    std::vector<uint8_t> d = pattern(1, 91);
    EXPECT_EQ(nftl_api_write(P, d.data(), 5, 1), NAND_OP_READ_ER);
    EXPECT_EQ(nftl_lba_to_pba(ctx(), 0), NFTL_NONE);
    EXPECT_EQ(nftl_log_of(ctx(), 0), nullptr);
    EXPECT_TRUE(all_ff(read_back(0, 256)));
    nftl_bench_power_loss(P);
    ASSERT_EQ(nftl_api_init(P, 0), 0);
    EXPECT_TRUE(all_ff(read_back(0, 256)));
    EXPECT_TRUE(reads_as(ref, 256, 256));
    ASSERT_EQ(nftl_api_write(P, d.data(), 5, 1), 0);
    EXPECT_EQ(read_back(5, 1), d);
  }));
}

// Saved tables, then a read error gives a logical block up (the driver marks its block) and a re-test
// of the marked blocks erases that block and programs its test pattern, failing half-way. The saved
// tables still named the block: a mount after a power loss would take them and read the pattern as
// the logical block's data. The re-test invalidates them before its first erase: the mount scans.
TEST(NftlTableArea, AReTestAfterTheSaveInvalidatesTheTablesBeforeItErasesABlock) {
  nftl_bench_device(2, 40, {table_part(6)});
  ASSERT_TRUE(nftl_bench_run([] {
    ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    std::vector<uint8_t> ref = pattern(512, 95);
    ASSERT_EQ(nftl_api_write(P, ref.data(), 0, 512), 0);
    ASSERT_EQ(nftl_api_save_tables(P), 0);
    uint16_t bad = 0;
    ASSERT_NO_FATAL_FAILURE(give_up_block_0(&bad));
    ASSERT_EQ(nftl_api_reclaim_bad_blocks(P, 2), 0);
    EXPECT_TRUE(nftl_is_bad_blk(ctx(), bad, nullptr, 2)) << "the re-test's read failed";
    fake().read_fail.clear();
    nftl_bench_power_loss(P);
    ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    EXPECT_FALSE(ctx()->ta_loaded);
    EXPECT_TRUE(all_ff(read_back(0, 256)));
    EXPECT_TRUE(reads_as(ref, 256, 256));
  }));
}

// Saved tables, then a read error gives a logical block up: the tables are invalidated at once, and
// the close saves the ones without it (its block listed). Loaded again, the old ones would give the
// logical block back its marked block, and what a later write put there (into a log of it) would
// vanish at the next scan, which skips marked blocks.
TEST(NftlTableArea, AReadErrorAfterTheSaveIsInTheTablesTheCloseSaves) {
  nftl_bench_device(2, 40, {table_part(6)});
  ASSERT_TRUE(nftl_bench_run([] {
    ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    std::vector<uint8_t> ref = pattern(512, 96);
    ASSERT_EQ(nftl_api_write(P, ref.data(), 0, 512), 0);
    ASSERT_EQ(nftl_api_save_tables(P), 0);
    uint16_t bad = 0;
    ASSERT_NO_FATAL_FAILURE(give_up_block_0(&bad));
    fake().read_fail.clear();
    ASSERT_EQ(nftl_api_deinit(P), 0);
    ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    EXPECT_TRUE(ctx()->ta_loaded);
    EXPECT_EQ(nftl_lba_to_pba(ctx(), 0), NFTL_NONE);
    EXPECT_TRUE(nftl_is_bad_blk(ctx(), bad, nullptr, 2));
    std::vector<uint8_t> d = pattern(1, 97);
    ASSERT_EQ(nftl_api_write(P, d.data(), 0, 1), 0);
    nftl_bench_power_loss(P);
    ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    EXPECT_EQ(read_back(0, 1), d);
    EXPECT_TRUE(reads_as(ref, 256, 256));
  }));
}

// A re-test of a block a read error marked: erased, its zero pattern programmed, the read-back fails,
// and the mark it tries then does not hold (its spare programs fail). Unlisted, the block would be
// handed out with the pattern in it (zeros, whose check bytes look like an erased spare) and the next
// data programmed over it. It is erased and stays listed.
TEST(NftlReclaim, AFailedReTestWhoseMarkDoesNotHoldLeavesTheBlockErasedAndListed) {
  nftl_bench_device(2, 40, {small_part()});
  ASSERT_TRUE(nftl_bench_run([] {
    ASSERT_EQ(nftl_api_init(P, 0), 0);
    std::vector<uint8_t> ref = pattern(512, 98);
    ASSERT_EQ(nftl_api_write(P, ref.data(), 0, 512), 0);
    uint16_t bad = 0;
    ASSERT_NO_FATAL_FAILURE(give_up_block_0(&bad));
    uint32_t abs = ctx()->data_first + bad;
    fake().unmarkable.insert(abs);
    fake().spare_void.insert(abs);
    ASSERT_EQ(nftl_api_reclaim_bad_blocks(P, 2), 0);
    EXPECT_TRUE(fake().printed("nftl_stg: nftl_makr_bad_blk failure!"));
    EXPECT_TRUE(nftl_is_bad_blk(ctx(), bad, nullptr, 2));
    std::vector<uint8_t> block(fake().main_at(abs, 0), fake().main_at(abs, 0) + 64 * 2048);
    EXPECT_TRUE(all_ff(block));
  }));
}

// Two rewrites of a logical block went into its log; the third one's program fails (the driver marks
// the log) and the merge it calls for finds no block that takes a program: the search re-tests the
// marked blocks and rebuilds the tables by a scan, which drops the marked log. Left on its own block,
// the logical block would read the older pages under the two rewrites as current, with no error: when
// the merge then fails for want of a block, and when the re-test freed one (a block this system had
// marked passes it) and the write went on the ordinary way, reporting success. It is given up with the
// failing write, and reads erased, now and after a mount.
class NftlLogLostInARebuild : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Blocks, NftlLogLostInARebuild, ::testing::Values(false, true),
                         [](const auto& i) { return std::string(i.param ? "OneFreedByTheReTest" : "None"); });

TEST_P(NftlLogLostInARebuild, GivesTheLogicalBlockUpWithTheFailingWrite) {
  bool freed = GetParam();
  nftl_bench_device(2, 12, {small_part(1, 8, 4)});
  ASSERT_TRUE(nftl_bench_run([freed] {
    ASSERT_EQ(nftl_api_init(P, 0), 0);
    std::vector<uint8_t> ref = pattern(4 * 256, 120);
    ASSERT_EQ(nftl_api_write(P, ref.data(), 0, 4 * 256), 0);
    for (uint32_t s : {1u, 5u}) {
      std::vector<uint8_t> d = pattern(1, 121 + s);
      ASSERT_EQ(nftl_api_write(P, d.data(), s, 1), 0);
    }
    nftl_log* lg = nftl_log_of(ctx(), 0);
    ASSERT_NE(lg, nullptr);
    ASSERT_EQ(lg->next, 2);
    bool spared = !freed;
    for (uint32_t p = 0; p < 8; p++) {
      if (nftl_get_pba_table(ctx())[p] != NFTL_NONE && p != lg->pba) continue;
      if (!spared && p != lg->pba) {
        ASSERT_EQ(nftl_makr_bad_blk(ctx(), p), 0);   // passes its re-test
        spared = true;
        continue;
      }
      fake().prog_fail.insert(2 + p);
    }
    std::vector<uint8_t> d = pattern(1, 130);
    EXPECT_LT(nftl_api_write(P, d.data(), 9, 1), 0);
    EXPECT_TRUE(fake().printed("nftl_stg: Retry nftl_search_erased_block")) << "the tables were rebuilt";
    EXPECT_EQ(nftl_lba_to_pba(ctx(), 0), NFTL_NONE);
    EXPECT_TRUE(all_ff(read_back(0, 256)));
    EXPECT_TRUE(reads_as(ref, 256, 768));
    fake().prog_fail.clear();
    nftl_bench_power_loss(P);
    ASSERT_EQ(nftl_api_init(P, 0), 0);
    EXPECT_TRUE(all_ff(read_back(0, 256)));
    EXPECT_TRUE(reads_as(ref, 256, 768));
  }));
}

// A partition whose tables were saved at its close is mounted without the table area: by a re-test of
// its marked blocks (which mounts a closed partition so), by a mount asked so, or by a mount with the
// area whose area would not mount (no memory for its chunk image: it goes on scan-only). Whatever
// changes then, none of it reaches the saved chunk; mounted with the area after, the partition must not
// take those tables (a logical block rewritten since would read its old block, erased or reused by
// then). The mount invalidates them before anything changes: the next mount scans.
enum mount_way { A_MOUNT, A_RE_TEST, AN_AREA_WITHOUT_MEMORY };
class NftlMountWithoutTheArea : public ::testing::TestWithParam<mount_way> {};

INSTANTIATE_TEST_SUITE_P(
    By, NftlMountWithoutTheArea, ::testing::Values(A_MOUNT, A_RE_TEST, AN_AREA_WITHOUT_MEMORY), [](const auto& i) {
      return std::string(i.param == A_MOUNT ? "AMount" : i.param == A_RE_TEST ? "AReTest" : "AnAreaWithoutMemory");
    });

TEST_P(NftlMountWithoutTheArea, LeavesNoSavedTablesToLoad) {
  mount_way way = GetParam();
  nftl_bench_device(2, 40, {table_part(6)});
  ASSERT_TRUE(nftl_bench_run([way] {
    ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    std::vector<uint8_t> ref = pattern(3 * 256, 140);
    ASSERT_EQ(nftl_api_write(P, ref.data(), 0, 3 * 256), 0);
    ASSERT_EQ(nftl_api_deinit(P), 0);
    if (way == A_RE_TEST) {
      ASSERT_EQ(nftl_api_reclaim_bad_blocks(P, 2), 0);
    } else if (way == A_MOUNT) {
      ASSERT_EQ(nftl_api_init(P, 0), 0);
    } else {
      fake().alloc_fail.insert(6 * 2048 + 16);   // the chunk image
      ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
      EXPECT_TRUE(fake().printed("nftl_stg: nftl_tchunk_init failed (-1), scan only"));
      fake().alloc_fail.clear();
    }
    ASSERT_EQ(nftl_api_is_init(P), 1);
    EXPECT_FALSE(ctx()->ta_active);
    // Each logical block moves to another block, the old ones freed and taken again.
    std::vector<uint8_t> d = pattern(3 * 256, 141);
    for (uint32_t l : {2u, 1u, 0u}) ASSERT_EQ(nftl_api_write(P, d.data() + l * 256 * 512, l * 256, 256), 0);
    ASSERT_EQ(nftl_api_deinit(P), 0);
    ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    EXPECT_FALSE(ctx()->ta_loaded);
    EXPECT_TRUE(reads_as(d, 0, 3 * 256));
    // The area works on: closed and mounted again, the tables load.
    ASSERT_EQ(nftl_api_deinit(P), 0);
    ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    EXPECT_TRUE(ctx()->ta_loaded);
    EXPECT_TRUE(reads_as(d, 0, 3 * 256));
  }));
}

// The saved chunk's header can neither take its invalid mark nor be erased: the mount without the
// area (and so the re-test of a closed partition) is refused with its reason, and nothing changes.
TEST(NftlTableArea, AMountWithoutTheAreaThatCannotInvalidateTheSavedTablesIsRefused) {
  nftl_bench_device(2, 40, {table_part(6)});
  ASSERT_TRUE(nftl_bench_run([] {
    ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    std::vector<uint8_t> ref = pattern(256, 150);
    ASSERT_EQ(nftl_api_write(P, ref.data(), 0, 256), 0);
    ASSERT_EQ(nftl_api_deinit(P), 0);
    fake().prog_fail.insert(2);
    fake().prog_void.insert(2);
    fake().erase_fail.insert(2);
    EXPECT_EQ(nftl_api_init(P, 0), NFTL_ERR_NO_BLOCK);
    EXPECT_LT(nftl_api_reclaim_bad_blocks(P, 2), 0);
    EXPECT_EQ(nftl_api_is_init(P), 0);
    EXPECT_TRUE(fake().printed("nftl_stg: saved tables cannot be invalidated: not mounted without the table area"));
    fake().prog_fail.clear();
    fake().prog_void.clear();
    fake().erase_fail.clear();
    ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    EXPECT_TRUE(ctx()->ta_loaded);
    EXPECT_TRUE(reads_as(ref, 0, 256));
  }));
}
