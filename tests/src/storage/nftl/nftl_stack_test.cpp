// The translation layer on the real NAND driver and the board's controller and chip models: the stg
// partition of the layout the driver computes, the chip's own counters for what a write costs, its
// faults (failing programs, bit flips the controller's ECC corrects or cannot), and long workloads
// judged by md5sum against a plain copy.
#include <gtest/gtest.h>

#include "nftl_test_util.h"
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "chips/nand_chip.h"
#include "nand_stack.h"
#include "src/storage/nand/nand.h"
#include "src/storage/nand/nand_drv.h"
#include "src/storage/nftl/nftl.h"
#include "tests/harness/scratch_dir.h"

namespace {

using namespace nftl_test;

std::function<void()> g_body;
void run_body() { g_body(); }

// Boots the board with the NAND driver on the models (chip kind `chip`, the default when null) and
// runs body as the first task.
bool run_stack(const std::function<void()>& body, const char* chip = nullptr) {
  nand_chip_choose(chip);
  g_body = body;
  return nand_stack_run(run_body);
}

// The absolute chip page of page p of a partition block.
uint64_t chip_page(uint32_t pba, uint32_t p) {
  return (uint64_t(ctx()->data_first) + pba) * ctx()->pages_per_block + p;
}

// The partition as a power loss leaves it: nothing saved, the RAM gone.
void power_loss() {
  ctx()->initialised = 0;
  nftl_clear_ctx(ctx());
}

struct chip_case {
  const char* chip;
  uint32_t sectors_per_block;
};
void PrintTo(const chip_case& c, std::ostream* os) { *os << c.chip; }

class NftlStack : public ::testing::TestWithParam<chip_case> {};
INSTANTIATE_TEST_SUITE_P(Chips, NftlStack, ::testing::Values(chip_case{"HY27UF082G2B", 256}, chip_case{"K9F1208", 32}),
                         [](const ::testing::TestParamInfo<chip_case>& i) { return std::string(i.param.chip); });

}   // namespace

TEST(NftlStackStg, StgOnTheDefaultChipMountsWithTwoZonesAndFortyTwoChunks) {
  ASSERT_TRUE(run_stack([] {
    ASSERT_TRUE(nand_media_present());
    ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    nftl_info info;
    ASSERT_EQ(nftl_api_get_info(P, &info), 0);
    EXPECT_EQ(info.zones, 2u);
    EXPECT_EQ(info.table_blocks, 4u);
    EXPECT_EQ(info.logical_sectors, 2u * info.lblocks_per_zone * 256);
    EXPECT_EQ(info.bad_blocks, 0u);
    EXPECT_EQ(ctx()->ta_pages, 6u);
    EXPECT_EQ(ctx()->ta_chunks, 42u);
    for (uint32_t l = 0; l < 2u * info.lblocks_per_zone; l++) ASSERT_EQ(nftl_lba_to_pba(ctx(), l), NFTL_NONE);
    EXPECT_TRUE(all_ff(read_back(0, 300)));
    EXPECT_TRUE(all_ff(read_back(info.logical_sectors - 300, 300)));
    // Closed and mounted again: the tables come from the table area.
    ASSERT_EQ(nftl_api_deinit(P), 0);
    nand_chip_counters before = nand_chip_stats();
    ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    EXPECT_TRUE(ctx()->ta_loaded);
    EXPECT_EQ(ctx()->ta_chunk, 1u);
    EXPECT_LT(nand_chip_stats().page_reads - before.page_reads, 100u) << "no scan of the data blocks";
  }));
}

TEST_P(NftlStack, AppendsInPlaceAndRewritesIntoANewBlock) {
  // The merge of a rewrite into a new block itself: no log blocks.
  nftl_set_log_blocks(false);
  uint32_t n = GetParam().sectors_per_block;
  ASSERT_TRUE(run_stack(
      [n] {
        ASSERT_EQ(nftl_api_init(P, 0), 0);
        std::vector<uint8_t> a = pattern(8, 1), b = pattern(1, 2), w = pattern(n, 3);
        ASSERT_EQ(nftl_api_write(P, a.data(), 0, 4), 0);
        uint16_t first = nftl_lba_to_pba(ctx(), 0);
        nand_chip_counters c0 = nand_chip_stats();
        ASSERT_EQ(nftl_api_write(P, a.data() + 2048, 4, 4), 0);
        EXPECT_EQ(nftl_lba_to_pba(ctx(), 0), first);
        EXPECT_EQ(nand_chip_stats().block_erases, c0.block_erases);
        ASSERT_EQ(nftl_api_write(P, b.data(), 0, 1), 0);
        EXPECT_NE(nftl_lba_to_pba(ctx(), 0), first);
        EXPECT_EQ(nand_chip_stats().block_erases, c0.block_erases + 1) << "only the old block is erased";
        std::vector<uint8_t> want = a;
        std::memcpy(want.data(), b.data(), 512);
        EXPECT_EQ(read_back(0, 8), want);
        // A whole block written twice: the second goes to a new block and frees the first.
        ASSERT_EQ(nftl_api_write(P, w.data(), 3 * n, n), 0);
        uint16_t whole = nftl_lba_to_pba(ctx(), 3);
        nand_chip_counters c1 = nand_chip_stats();
        ASSERT_EQ(nftl_api_write(P, w.data(), 3 * n, n), 0);
        EXPECT_NE(nftl_lba_to_pba(ctx(), 3), whole);
        EXPECT_EQ(nand_chip_stats().block_erases, c1.block_erases + 1);
        EXPECT_EQ(read_back(3 * n, n), w);
        ASSERT_EQ(nftl_api_deinit(P), 0);
        ASSERT_EQ(nftl_api_init(P, 0), 0);
        EXPECT_EQ(read_back(0, 8), want);
        EXPECT_EQ(read_back(3 * n, n), w);
      },
      GetParam().chip));
}

// Random writes over a window of the partition (short runs, runs across blocks, whole blocks), with
// closes, power losses and mounts in between, against a plain copy; md5sum judges the end.
TEST_P(NftlStack, RandomWorkloadWithRemountsMatchesAPlainCopy) {
  uint32_t n = GetParam().sectors_per_block;
  ASSERT_TRUE(run_stack(
      [n] {
        ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
        const uint32_t window = 10 * n;   // ten logical blocks at the start, two at the end
        uint32_t total = nftl_api_get_total_sectors(P);
        uint32_t far = total - 2 * n;
        std::vector<uint8_t> ref(12 * n * 512, 0xFF);
        std::mt19937 rng(n);
        auto where = [&](uint32_t s) { return s < window ? s : window + (s - far); };
        for (int step = 0; step < 120; step++) {
          uint32_t kind = rng() % 10;
          uint32_t count = kind < 6 ? 1 + rng() % 16 : kind < 9 ? 1 + rng() % (n + n / 2) : n;
          bool at_end = rng() % 5 == 0;
          uint32_t span = at_end ? 2 * n : window;
          uint32_t off = kind == 9 ? rng() % (span / n) * n : rng() % (span - count + 1);
          uint32_t sector = at_end ? far + off : off;
          std::vector<uint8_t> d = pattern(count, rng());
          ASSERT_EQ(nftl_api_write(P, d.data(), sector, count), 0) << "step " << step;
          std::memcpy(ref.data() + where(sector) * 512, d.data(), d.size());
          if (step % 10 == 5) {
            // A read at any sector offset, across pages and blocks.
            uint32_t rc = 1 + rng() % (2 * n), rs = rng() % (window - rc);
            ASSERT_EQ(read_back(rs, rc), std::vector<uint8_t>(ref.begin() + rs * 512, ref.begin() + (rs + rc) * 512))
                << "step " << step;
          }
          if (step % 40 == 39) {
            if (step % 80 == 39) {
              ASSERT_EQ(nftl_api_deinit(P), 0);
            } else {
              power_loss();
            }
            ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
          }
        }
        std::vector<uint8_t> got = read_back(0, window), tail = read_back(far, 2 * n);
        got.insert(got.end(), tail.begin(), tail.end());
        EXPECT_EQ(md5(got, "flash"), md5(ref, "ref"));
      },
      GetParam().chip));
}

TEST_P(NftlStack, ProgramFailureOfTheChipRepeatsOnAnotherBlock) {
  uint32_t n = GetParam().sectors_per_block;
  ASSERT_TRUE(run_stack(
      [n] {
        ASSERT_EQ(nftl_api_init(P, 0), 0);
        std::vector<uint8_t> a = pattern(2 * n, 4), b = pattern(6, 5);
        ASSERT_EQ(nftl_api_write(P, a.data(), 0, n + 3), 0);
        // The append into logical block 1 meets a block that no longer programs (nor takes a mark).
        uint16_t target = nftl_lba_to_pba(ctx(), 1);
        nand_chip_fail_block(ctx()->data_first + target, true, false);
        ASSERT_EQ(nftl_api_write(P, b.data(), n + 3, 6), 0);
        std::vector<uint8_t> want(2 * n * 512, 0xFF);
        std::memcpy(want.data(), a.data(), (n + 3) * 512);
        std::memcpy(want.data() + (n + 3) * 512, b.data(), 6 * 512);
        EXPECT_NE(nftl_lba_to_pba(ctx(), 1), target);
        EXPECT_TRUE(nftl_is_bad_blk(ctx(), target, nullptr, 2));
        nftl_stats st;
        ASSERT_EQ(nftl_api_get_stats(P, &st), 0);
        EXPECT_EQ(st.prog_errors, 1u);
        EXPECT_EQ(read_back(0, 2 * n), want);
        ASSERT_EQ(nftl_api_deinit(P), 0);
        ASSERT_EQ(nftl_api_init(P, 0), 0);
        EXPECT_EQ(read_back(0, 2 * n), want);
        // The failing block takes no mark either: it was erased, so no stale copy competes at the scan.
        EXPECT_NE(nftl_lba_to_pba(ctx(), 1), target);
        nftl_bitmap map;
        ASSERT_EQ(nftl_read_blk_info(ctx(), target, &map), 0);
        EXPECT_TRUE(nftl_bm_empty(map));
        // Written again, the data still lands somewhere that holds it.
        ASSERT_EQ(nftl_api_write(P, a.data(), 0, 2 * n), 0);
        EXPECT_EQ(read_back(0, 2 * n), a);
      },
      GetParam().chip));
}

// Logical block 0 gets sectors 0-9; then its block stops taking programs and erases for good (so no
// bad mark holds on it either) and sector 0 is rewritten: the rewrite goes into a new, higher block
// and the old one keeps its copy, unmarked. Logical block 1 gets sectors 3-5. Returns the old block.
struct stale_copy {
  std::vector<uint8_t> before, after, other;   // logical block 0 before and after; block 1's sectors
};
stale_copy stale_copy_data() {
  stale_copy d;
  d.before = pattern(10, 31);
  d.after = d.before;
  std::vector<uint8_t> head = pattern(1, 32);
  std::copy(head.begin(), head.end(), d.after.begin());
  d.other = pattern(3, 33);
  return d;
}
uint16_t write_stale_copy(uint32_t n) {
  stale_copy d = stale_copy_data();
  EXPECT_EQ(nftl_api_write(P, d.before.data(), 0, 10), 0);
  uint16_t old = nftl_lba_to_pba(ctx(), 0);
  nand_chip_fail_block(ctx()->data_first + old, true, true);
  EXPECT_EQ(nftl_api_write(P, d.after.data(), 0, 1), 0);
  EXPECT_GT(nftl_lba_to_pba(ctx(), 0), old);
  EXPECT_EQ(nftl_api_write(P, d.other.data(), n + 3, 3), 0);
  return old;
}

TEST_P(NftlStack, BitFlipsAreCorrectedOrGiveTheLogicalBlockUp) {
  uint32_t n = GetParam().sectors_per_block;
  ASSERT_TRUE(run_stack(
      [n] {
        ASSERT_EQ(nftl_api_init(P, 0), 0);
        std::vector<uint8_t> a = pattern(2 * n, 6);
        ASSERT_EQ(nftl_api_write(P, a.data(), 0, 2 * n), 0);
        // One flipped bit in sector 0: the controller corrects it.
        uint16_t b0 = nftl_lba_to_pba(ctx(), 0);
        nand_chip_flip(chip_page(b0, 0), 100, 3, 1);
        EXPECT_EQ(read_back(0, n), std::vector<uint8_t>(a.begin(), a.begin() + n * 512));
        // Two in one sector, on every attempt: uncorrectable, logical block 1 is given up.
        uint16_t b1 = nftl_lba_to_pba(ctx(), 1);
        nand_chip_flip(chip_page(b1, 1), 10, 0, 100);
        nand_chip_flip(chip_page(b1, 1), 20, 5, 100);
        int r = 0;
        read_back(n, n, &r);
        EXPECT_EQ(r, NAND_OP_READ_ER);
        EXPECT_EQ(nftl_lba_to_pba(ctx(), 1), NFTL_NONE);
        EXPECT_TRUE(all_ff(read_back(n, n)));
        EXPECT_EQ(read_back(0, n), std::vector<uint8_t>(a.begin(), a.begin() + n * 512));
        nftl_stats st;
        ASSERT_EQ(nftl_api_get_stats(P, &st), 0);
        EXPECT_EQ(st.read_errors, 1u);
        EXPECT_EQ(nand_is_bad_blk(ctx()->data_first + b1), NAND_BLK_LATE_BAD);
      },
      GetParam().chip));
}

// A weak cell in a page that every rewrite of sector 0 copies into the next block: a bit of the data,
// or of the check bytes the controller stored for it, reads wrong. A copy that moved the bits as they
// are would carry each error on and add the next round's to it, until the sector no longer corrects;
// every new block must instead hold the page as it was written, with its own check bytes.
struct weak_cell_case {
  const char* where;
  bool check_bytes;
};
void PrintTo(const weak_cell_case& c, std::ostream* os) { *os << c.where; }
class NftlStackWeakCell : public ::testing::TestWithParam<std::tuple<chip_case, weak_cell_case>> {};
INSTANTIATE_TEST_SUITE_P(
    Chips, NftlStackWeakCell,
    ::testing::Combine(::testing::Values(chip_case{"HY27UF082G2B", 256}, chip_case{"K9F1208", 32}),
                       ::testing::Values(weak_cell_case{"Data", false}, weak_cell_case{"CheckBytes", true})),
    [](const auto& i) { return std::string(std::get<0>(i.param).chip) + std::get<1>(i.param).where; });

TEST_P(NftlStackWeakCell, RewritesOfOneBlockDoNotPileUpBitErrors) {
  // The merge of a rewrite into a new block itself: no log blocks.
  nftl_set_log_blocks(false);
  auto [chip, cell] = GetParam();
  uint32_t n = chip.sectors_per_block;
  bool check_bytes = cell.check_bytes;
  ASSERT_TRUE(run_stack(
      [n, check_bytes] {
        ASSERT_EQ(nftl_api_init(P, 0), 0);
        const nand_dev* d = nand_get_dev();
        std::vector<uint8_t> want = pattern(n, 7);
        ASSERT_EQ(nftl_api_write(P, want.data(), 0, n), 0);
        // Page 5, in its last sector: copied by every rewrite of sector 0.
        const uint32_t page = 5, sector = d->sectors_per_page - 1;
        const uint32_t code = d->page_size + nand_spare_pos_of(d, sector).main_code;
        std::vector<uint8_t> main(d->page_size), spare(d->spare_size);
        for (uint32_t round = 0; round < 12; round++) {
          uint16_t pba = nftl_lba_to_pba(ctx(), 0);
          ASSERT_NE(pba, NFTL_NONE);
          nand_chip_peek(chip_page(pba, page), main.data(), spare.data());
          uint32_t byte = sector * 512 + 40 + round, bit = round % 8;
          if (check_bytes) {
            // A bit that holds 1: a 0 read there and programmed would stay.
            byte = code + round % 3;
            uint8_t v = spare[byte - d->page_size];
            ASSERT_NE(v, 0) << "round " << round;
            bit = uint32_t(__builtin_ctz(v));
          }
          nand_chip_flip(chip_page(pba, page), byte, int(bit), 1000);
          std::vector<uint8_t> head = pattern(1, 100 + round);
          ASSERT_EQ(nftl_api_write(P, head.data(), 0, 1), 0) << "round " << round;
          ASSERT_NE(nftl_lba_to_pba(ctx(), 0), pba) << "round " << round;
          std::memcpy(want.data(), head.data(), 512);
        }
        EXPECT_EQ(read_back(0, n), want);
        nftl_stats st;
        ASSERT_EQ(nftl_api_get_stats(P, &st), 0);
        EXPECT_EQ(st.read_errors, 0u);
        // The last block holds the page exactly as written, its check bytes fitting it.
        nand_chip_peek(chip_page(nftl_lba_to_pba(ctx(), 0), page), main.data(), spare.data());
        uint32_t at = page * d->page_size;
        EXPECT_TRUE(std::equal(main.begin(), main.end(), want.begin() + at));
        EXPECT_TRUE(nand_main_codes_match(d, spare.data(), main.data()));
      },
      chip.chip));
}

TEST(NftlStackStg, EraseModeOneKeepsFactoryBadBlocksAndEmptiesThePartition) {
  ASSERT_TRUE(run_stack([] {
    // A factory-bad block in the middle of stg's data area.
    const uint32_t bad_block = nand_get_dev()->part[NAND_PART_STG].data_first_block + 600;
    nand_chip_factory_bad(bad_block);
    ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    EXPECT_TRUE(nftl_is_bad_blk(ctx(), bad_block - ctx()->data_first, nullptr, 2));
    std::vector<uint8_t> a = pattern(700, 7);
    ASSERT_EQ(nftl_api_write(P, a.data(), 1000, 700), 0);
    ASSERT_EQ(nftl_api_erase_partition(P, 1), 0);
    EXPECT_EQ(nftl_api_is_init(P), 1);
    EXPECT_TRUE(all_ff(read_back(1000, 700)));
    EXPECT_TRUE(nftl_is_bad_blk(ctx(), bad_block - ctx()->data_first, nullptr, 2));
    EXPECT_EQ(nand_is_bad_blk(bad_block), NAND_BLK_FACTORY_BAD);
    ASSERT_EQ(nftl_api_write(P, a.data(), 0, 700), 0);
    ASSERT_EQ(nftl_api_deinit(P), 0);
    ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    EXPECT_TRUE(ctx()->ta_loaded);
    EXPECT_EQ(read_back(0, 700), a);
  }));
}

TEST(NftlStackStg, ABadTableAreaBlockShrinksTheChunkCount) {
  ASSERT_TRUE(run_stack([] {
    const nand_part_geom& g = nand_get_dev()->part[NAND_PART_STG];
    nand_chip_factory_bad(g.table_first_block + 1);
    ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    EXPECT_EQ(ctx()->ta_bad_count, 1u);
    EXPECT_EQ(ctx()->ta_chunks, 32u);
    std::vector<uint8_t> a = pattern(64, 8);
    ASSERT_EQ(nftl_api_write(P, a.data(), 9000, 64), 0);
    // Enough closes and mounts to walk the chunks across the bad block.
    for (int cycle = 0; cycle < 12; cycle++) {
      ASSERT_EQ(nftl_api_deinit(P), 0);
      ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
      ASSERT_TRUE(ctx()->ta_loaded) << "cycle " << cycle;
    }
    EXPECT_EQ(read_back(9000, 64), a);
    EXPECT_EQ(nand_is_bad_blk(g.table_first_block + 1), NAND_BLK_FACTORY_BAD);
  }));
}

// A mount loads the saved tables but cannot invalidate their chunk (its block no longer programs): a
// complete chunk would load again at the next mount however stale by then, so a write goes on only
// once the area is started over, and the next mount, on a chip that works again, reads what the last
// write that succeeded put there.
TEST(NftlStackStg, AMountThatCannotInvalidateItsLoadedTablesKeepsThemFromGoingStale) {
  ASSERT_TRUE(run_stack([] {
    const nand_part_geom& g = nand_get_dev()->part[NAND_PART_STG];
    std::vector<uint8_t> a = pattern(300, 11), b = pattern(300, 12);
    ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    ASSERT_EQ(nftl_api_write(P, a.data(), 5000, 300), 0);
    ASSERT_EQ(nftl_api_deinit(P), 0);
    nand_chip_fail_block(g.table_first_block, true, false);
    ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    EXPECT_EQ(read_back(5000, 300), a);
    int r = nftl_api_write(P, b.data(), 5000, 300);
    nand_chip_clear_faults();
    ASSERT_EQ(nftl_api_deinit(P), 0);
    ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    EXPECT_EQ(read_back(5000, 300), r == 0 ? b : a) << "the write gave " << r;
  }));
}

// The tables saved at close are on the board directory's NAND: the next board on it loads them, and
// after a run that ended without a close (power off after writes) it scans. Each board is a process.
TEST(NftlStackStg, TheNextBoardLoadsTheSavedTablesOrScansAfterAPowerOff) {
  std::string dir = scratch_dir("nftl_stack");
  std::vector<uint8_t> a = pattern(300, 9), b = pattern(40, 10);
  auto board = [&](const std::function<void()>& body) {
    g_body = [&] {
      body();
      if (::testing::Test::HasFailure()) nand_stack_fail();
    };
    nand_stack_opts o;
    o.dir = dir;
    return nand_stack_run_child(run_body, o);
  };
  EXPECT_TRUE(board([&] {
    ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    ASSERT_EQ(nftl_api_write(P, a.data(), 5000, 300), 0);
    ASSERT_EQ(nftl_api_deinit(P), 0);
  }));
  EXPECT_TRUE(board([&] {
    ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    EXPECT_TRUE(ctx()->ta_loaded);
    EXPECT_EQ(read_back(5000, 300), a);
    ASSERT_EQ(nftl_api_write(P, b.data(), 100, 40), 0);   // and the power goes
  }));
  EXPECT_TRUE(board([&] {
    ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    EXPECT_FALSE(ctx()->ta_loaded);
    EXPECT_EQ(read_back(5000, 300), a);
    EXPECT_EQ(read_back(100, 40), b);
  }));
  EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

// A block whose erase failed and that took no bad mark still holds its copy of a logical block; the
// next mount's scan finds two blocks for it and must take the newer, whichever block number is lower,
// and erase (or list) the other. Also for a whole-block rewrite, whose old block is not read first.
TEST_P(NftlStack, ABlockThatWouldNotEraseNorTakeAMarkDoesNotBringItsOldCopyBack) {
  // The merge of a rewrite into a new block itself: no log blocks.
  nftl_set_log_blocks(false);
  uint32_t n = GetParam().sectors_per_block;
  ASSERT_TRUE(run_stack(
      [n] {
        ASSERT_EQ(nftl_api_init(P, 0), 0);
        stale_copy d = stale_copy_data();
        uint16_t old = write_stale_copy(n);
        std::vector<uint8_t> whole = pattern(n, 35), again = pattern(n, 36);
        ASSERT_EQ(nftl_api_write(P, whole.data(), 4 * n, n), 0);
        uint16_t old_whole = nftl_lba_to_pba(ctx(), 4);
        nand_chip_fail_block(ctx()->data_first + old_whole, true, true);
        ASSERT_EQ(nftl_api_write(P, again.data(), 4 * n, n), 0);
        ASSERT_GT(nftl_lba_to_pba(ctx(), 4), old_whole);
        EXPECT_TRUE(read_back(0, 10) == d.after);
        for (int mount = 0; mount < 2; mount++) {
          if (mount == 0) {
            power_loss();
          } else {
            ASSERT_EQ(nftl_api_deinit(P), 0);
          }
          ASSERT_EQ(nftl_api_init(P, 0), 0);
          EXPECT_TRUE(read_back(0, 10) == d.after) << "mount " << mount;
          EXPECT_TRUE(read_back(n + 3, 3) == d.other) << "mount " << mount;
          EXPECT_TRUE(read_back(4 * n, n) == again) << "mount " << mount;
          for (uint16_t b : {old, old_whole}) {
            EXPECT_EQ(nftl_get_pba_table(ctx())[b], NFTL_NONE) << "mount " << mount << " block " << b;
            EXPECT_TRUE(nftl_is_bad_blk(ctx(), b, nullptr, 2)) << "mount " << mount << " block " << b;
          }
        }
      },
      GetParam().chip));
}

// Tables loaded from the table area say nothing of the write numbers on the flash: a logical block
// written afresh after its copy was given up (unreadable, so marked bad) must still be numbered above
// the stale copy before it, left on the flash and listed, so that the scan after a power loss takes the
// new data.
TEST(NftlStackStg, AfterLoadedTablesAFreshBlockIsNumberedAboveTheListedCopies) {
  // The merge of a rewrite into a new block itself: no log blocks.
  nftl_set_log_blocks(false);
  ASSERT_TRUE(run_stack([] {
    const uint32_t n = 256;
    ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    write_stale_copy(n);
    uint16_t cur = nftl_lba_to_pba(ctx(), 0);
    ASSERT_EQ(nftl_api_deinit(P), 0);
    ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    ASSERT_TRUE(ctx()->ta_loaded);
    nand_chip_flip(chip_page(cur, 0), 10, 0, 100);
    nand_chip_flip(chip_page(cur, 0), 20, 5, 100);
    int r = 0;
    read_back(0, 10, &r);
    ASSERT_EQ(r, NAND_OP_READ_ER);
    ASSERT_EQ(nftl_lba_to_pba(ctx(), 0), NFTL_NONE);
    std::vector<uint8_t> fresh = pattern(10, 37);
    ASSERT_EQ(nftl_api_write(P, fresh.data(), 0, 10), 0);
    power_loss();
    nand_chip_clear_faults();
    ASSERT_EQ(nftl_api_init(P, NFTL_MODE_TABLE_AREA), 0);
    EXPECT_FALSE(ctx()->ta_loaded);
    EXPECT_TRUE(read_back(0, 10) == fresh);
    EXPECT_TRUE(read_back(n + 3, 3) == stale_copy_data().other);
  }));
}

// The NAND as the translation layer left it before blocks carried a write number, after the workload
// of write_stale_copy (made then, on each chip kind): every programmed page as its chip page number
// (32-bit little-endian) followed by the page's main and spare bytes. Such blocks count as older than
// any numbered one and as equal among themselves, so the image mounts by the rule it was written
// under - of two copies the lower block's, here the old one - and goes on working.
TEST_P(NftlStack, AnImageFromBeforeWriteNumbersMountsAsBeforeAndGoesOn) {
  uint32_t n = GetParam().sectors_per_block;
  std::string path = std::string(NFTL_FIXTURES) + "/stale_copy_" + GetParam().chip + ".bin";
  ASSERT_TRUE(run_stack(
      [n, path] {
        const nand_chip_kind* k = nand_chip_kind_now();
        FILE* f = fopen(path.c_str(), "rb");
        ASSERT_TRUE(f) << path;
        std::vector<uint8_t> rec(4 + k->page_size + k->spare_size);
        int pages = 0;
        while (fread(rec.data(), 1, rec.size(), f) == rec.size()) {
          uint32_t page = uint32_t(rec[0]) | uint32_t(rec[1]) << 8 | uint32_t(rec[2]) << 16 | uint32_t(rec[3]) << 24;
          ASSERT_TRUE(nand_chip_poke(page, rec.data() + 4, rec.data() + 4 + k->page_size));
          pages++;
        }
        fclose(f);
        ASSERT_GT(pages, 0);
        stale_copy d = stale_copy_data();
        ASSERT_EQ(nftl_api_init(P, 0), 0);
        EXPECT_TRUE(read_back(0, 10) == d.before);
        EXPECT_TRUE(read_back(n + 3, 3) == d.other);
        std::vector<uint8_t> one = pattern(1, 34), want = d.before;
        std::copy(one.begin(), one.end(), want.begin() + 512);
        ASSERT_EQ(nftl_api_write(P, one.data(), 1, 1), 0);
        for (int mount = 0; mount < 2; mount++) {
          EXPECT_TRUE(read_back(0, 10) == want) << "mount " << mount;
          EXPECT_TRUE(read_back(n + 3, 3) == d.other) << "mount " << mount;
          power_loss();
          ASSERT_EQ(nftl_api_init(P, 0), 0);
        }
      },
      GetParam().chip));
}
