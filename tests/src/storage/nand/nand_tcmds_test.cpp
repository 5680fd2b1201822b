// The NAND test commands typed at the shell's 't' command, with the NAND driver on the board's NAND
// controller and chip models: the low-level self-test passes on each chip kind, and the raw-block
// operations of flash_op leave on the chip what the model's own raw view shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"
#include "chips/nand_chip.h"
#include "drv_harness.h"
#include "io.h"
#include "shell_fixture.h"
#include "soc/nandc.h"
#include "src/drivers/soc/irq.h"
#include "src/storage/fio_tcmds.h"
#include "src/storage/nand/nand.h"
#include "src/storage/nftl/nftl_api.h"
#include "src/storage/ff.h"
#include "src/storage/scardmgr.h"
#include "storage_bench.h"
#include "src/system/memmap.h"
#include "src/drivers/soc/rct.h"

namespace {

constexpr uint32_t FIO_INT_STATUS = NANDC_BASE + 0x004, FIO_DMA_STATUS = NANDC_BASE + 0x08c;

// The flash-I/O interrupt work as the unit's handlers do it: the NAND's part, then the acknowledgement.
void cmd_isr(uintptr_t) {
  uint32_t st = readl(FIO_INT_STATUS);
  if (st & 1) nand_cmd_isr();
  writel(FIO_INT_STATUS, st & 7);
}
void dma_isr(uintptr_t) {
  nand_dma_isr();
  writel(FIO_DMA_STATUS, readl(FIO_DMA_STATUS));
}

std::function<void()> g_before;   // runs before the driver starts (faults "from the factory")
std::function<void()> g_after;    // runs once the driver has started
std::vector<std::string> g_lines;
std::vector<line_result> g_ran;
volatile bool g_done;

void first_task(VP_INT) {
  mem_map_init();
  mem_pools_init();
  drivers_init();
  if (g_before) g_before();
  for (uint32_t line : {NANDC_CMD_LINE, NANDC_DMA_LINE}) {
    vic_set_type(line, VIC_HIGH_LEVEL);
    request_irq(line, IRQF_MASK_WHILE_RUNNING, line == NANDC_CMD_LINE ? cmd_isr : dma_isr, 0);
    irq_enable(line, line == NANDC_CMD_LINE ? cmd_isr : dma_isr);
  }
  if (!nand_get_dev()) nand_host_init();
  if (g_after) g_after();
  storage_tcmds_init();
  g_term = fake_terminal{};
  quvsh_env* env = make_console_env();
  for (const std::string& l : g_lines) {
    line_result r = shell_run_line(env, l);
    std::string out;
    for (char c : r.out)
      if (c != '\r' && c != '\0') out.push_back(c);
    g_ran.push_back(line_result{r.status, out});
  }
  g_done = true;
  harness_first_task_done();
  slp_tsk();
}

// Types the lines at a shell on a board with the given chip; gives each line's status and output.
std::vector<line_result> run_lines(const std::vector<std::string>& lines, const char* chip = nullptr) {
  nand_chip_choose(chip);
  g_lines = lines;
  g_ran.clear();
  g_done = false;
  drv_boot(first_task);
  for (uint64_t t = 0; t < 600000 && !g_done; t += 50) drv_run_ms(50);
  EXPECT_TRUE(g_done);
  return g_ran;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string prints() {
  std::string all;
  for (const std::string& p : drv_prints()) all += p + "\n";
  return all;
}

// ---- The low-level test ----

// The test's blocks 1022-1023 lie in a partition of the default layout (drive a:'s, or on a chip of
// small blocks the DSP's): these cases run on a flash whose storage partition ends before them, or
// two blocks short of its end (the test then takes those two).
void free_test_blocks() {
  nand_layout_entry& stg = nand_get_dev()->layout.part[NAND_PART_STG];
  if (stg.first_block < 1022)
    stg.blocks = std::min(stg.blocks, 1022 - stg.first_block);
  else
    stg.blocks -= 2;
}

class NandFlash : public ::testing::TestWithParam<const char*> {};

TEST_P(NandFlash, LowLevelTestPassesAllElevenSubTests) {
  g_after = free_test_blocks;
  std::vector<line_result> r = run_lines({"t flash 1"}, GetParam());
  g_after = nullptr;
  ASSERT_EQ(r.size(), 1u);
  std::string p = prints();
  EXPECT_EQ(r[0].status, 0) << p;
  static const char* const PASSED[] = {
      "nand_main_only_test successful",
      "nand_main_ecc_test1 page by page access successful",
      "nand_main_ecc_test2 continuous access successful",
      "nand_spare_test successful",
      "nand_continuous_spare_test successful",
      "nand_ecc_test successful",
      "nand_write_pages_in_block_test successful",
      "nand_copyback_test successful",
      "nand_4bank_test successful",
      "nand_auto_read_status_test successful",
      "nand_erase_test_blocks successful",
  };
  for (const char* line : PASSED) EXPECT_TRUE(has(p, line)) << line << "\n" << p;
  EXPECT_FALSE(has(p, " fail")) << p;
  EXPECT_TRUE(has(p, "auto status: e0")) << p;
}

INSTANTIATE_TEST_SUITE_P(Chips, NandFlash, ::testing::Values("HY27UF082G2B", "K9F1208", "K9WAG08"));

// A fault the low-level test must see: the test block fails to erase.
TEST(NandFlashFaults, AnEraseFailureOfATestBlockFailsTheLastSubTest) {
  g_before = [] { nand_chip_fail_block(1023, false, true); };
  g_after = free_test_blocks;
  std::vector<line_result> r = run_lines({"t flash 0"});
  g_before = nullptr;
  g_after = nullptr;
  ASSERT_EQ(r.size(), 1u);
  std::string p = prints();
  EXPECT_EQ(r[0].status, -1);
  EXPECT_TRUE(has(p, "block 1023 erase fail")) << p;
  EXPECT_TRUE(has(p, "nand_erase_test_blocks fail")) << p;
  EXPECT_TRUE(has(p, "nand_main_only_test fail")) << p;
}

// On the default layout blocks 1022-1023 hold drive a:'s data, and no two blocks lie outside the
// partitions: the test refuses, naming the partition, and erases or programs nothing.
TEST(NandFlashFaults, TheTestRefusesBlocksInsideAPartitionAndWritesNothing) {
  g_after = [] { nand_chip_take_written_blocks(); };
  std::vector<line_result> r = run_lines({"t flash 0"});
  g_after = nullptr;
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, -1);
  EXPECT_TRUE(has(r[0].out, "blocks 1022-1023 lie in partition stg")) << r[0].out;
  EXPECT_EQ(nand_chip_take_written_blocks(), std::vector<uint64_t>{});
  EXPECT_FALSE(has(prints(), "nand_main_only_test")) << prints();
}

// ---- Wrong words: one table ----

struct word_case {
  const char* line;
  int status;
  const char* out;
};

TEST(NandFlashOp, WrongWordsGiveTheUsageOrTheListAndChangeNothing) {
  static const word_case CASES[] = {
      {"t flash", -1, "Usage: flash [intlve]\n\twhere intlve is number of banks to interleave\n"},
      {"t flash 1 2", -1, "Usage: flash [intlve]\n\twhere intlve is number of banks to interleave\n"},
      {"t flash 2", -1, "Unsupported\n"},
      {"t flash_op", -1,
       "valid test targets for flash are:\n\trs\n\tws\n\trp\n\tbr\n\twp\n\tcb\n\terase\n\tmbb\n\tsbb\n\trbb\n"
       "\tdestroy\n\tthruput\n"},
      {"t flash_op rbb", -1, "Usage: rbb [init|late|other|all]\nWhere [init|late|other|all] means bad block type\n"},
      {"t flash_op rbb some", -1,
       "Usage: rbb [init|late|other|all]\nWhere [init|late|other|all] means bad block type\n"},
      {"t flash_op rs m inc 1 0", -1, "Usage: rs [m|me|s] [rand|inc|dec|dump] [block] [sector] [sectors]\n"},
      {"t flash_op ws m dump 1 0 1", -1, "Usage: ws [m|me|s] [rand|inc|dec|zero] [block] [sector] [sectors]\n"},
      {"t flash_op rp x inc 1 0 1", -1, "Usage: rp [m|me|s] [rand|inc|dec|dump] [block] [page] [pages]\n"},
      {"t flash_op ws m inc 1 250 7", -1, "invalid argument!\n"},
      {"t flash_op wp m inc 2047 60 5", -1, "invalid argument!\n"},
      {"t flash_op erase 2040 9", -1, "invalid argument!\n"},
      {"t flash_op mbb 1 1 256", -1, "Usage: mbb [start block] [len] [init|value]\n"},
      {"t flash_op destroy 1 x 1 0", -1, "Usage: destroy [block] [s|c] [times] [dly]\n"},
      // A word that is not wholly a number names no block (not block 0, nor what its digits begin with).
      {"t flash_op erase bst 1", -1, "Usage: erase [start block] [len]\n"},
      {"t flash_op erase 1O 1", -1, "Usage: erase [start block] [len]\n"},
      {"t flash_op mbb x 1 init", -1, "Usage: mbb [start block] [len] [init|value]\n"},
      {"t flash_op wp me inc 1 0 one", -1, "Usage: wp [m|me|s] [rand|inc|dec|zero] [block] [page] [pages]\n"},
      {"t flash_op cb 200 3 -1", -1, "Usage: cb [from block] [page] [to block]\n"},
      {"t flash_op destroy 0x1g s 1 0", -1, "Usage: destroy [block] [s|c] [times] [dly]\n"},
  };
  std::vector<std::string> lines;
  for (const word_case& c : CASES) lines.push_back(c.line);
  std::vector<line_result> r = run_lines(lines);
  ASSERT_EQ(r.size(), std::size(CASES));
  for (size_t i = 0; i < r.size(); i++) {
    EXPECT_EQ(r[i].status, CASES[i].status) << CASES[i].line;
    EXPECT_EQ(r[i].out, CASES[i].out) << CASES[i].line;
  }
  EXPECT_EQ(nand_chip_stats().page_programs, 0u);
  EXPECT_EQ(nand_chip_stats().block_erases, 0u);
}

TEST(NandFlashOp, SectorsLandWhereTheirNumbersSayAndReadBackByPattern) {
  std::vector<line_result> r = run_lines({
      "t flash_op ws me inc 100 2 3",
      "t flash_op rs me inc 100 2 3",
      "t flash_op rs me dec 100 2 1",
      "t flash_op ws s zero 100 5 1",
      "t flash_op rs s dump 100 5 1",
  });
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].out, "write block 100 sector 2 with 3 sectors... \nsuccess\n");
  EXPECT_EQ(r[0].status, 0);
  EXPECT_EQ(r[1].out, "read block 100 sector 2 with 3 sectors... \nsuccess\n");
  EXPECT_EQ(r[2].status, -1);
  EXPECT_TRUE(has(r[2].out, "sector 2 byte 0 is 0x0 but should be 0xff\nfailed!\n")) << r[2].out;
  EXPECT_EQ(r[4].out,
            "read block 100 sector 5 with 1 sectors... \n==================\n"
            "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n==================\n");
  // What the chip holds: sectors 2-3 of page 0 and sector 0 of page 1, the rest erased.
  const uint32_t ppb = 64;
  std::vector<uint8_t> main(2048), spare(64);
  nand_chip_peek(100 * ppb, main.data(), nullptr);
  for (uint32_t i = 0; i < 1024; i++) ASSERT_EQ(main[i], 0xff) << i;
  for (uint32_t i = 0; i < 1024; i++) ASSERT_EQ(main[1024 + i], uint8_t(i)) << i;
  nand_chip_peek(100 * ppb + 1, main.data(), spare.data());
  for (uint32_t i = 0; i < 512; i++) ASSERT_EQ(main[i], uint8_t(1024 + i)) << i;
  for (uint32_t i = 512; i < 2048; i++) ASSERT_EQ(main[i], 0xff) << i;
  EXPECT_EQ(std::vector<uint8_t>(spare.begin() + 16, spare.begin() + 32), std::vector<uint8_t>(16, 0));
}

TEST(NandFlashOp, PagesEraseCopyAndBurstReadThroughTheBlockApi) {
  std::vector<line_result> r = run_lines({
      "t flash_op wp me rand 200 0 64",
      "t flash_op rp me rand 200 0 64",
      "t flash_op br rand 200 1 64",
      "t flash_op cb 200 3 202",
      "t flash_op erase 200 2",
      "t flash_op rp m rand 200 0 1",
  });
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[0].out, "write block 200 page 0 with 64 pages... \nsuccess\n");
  EXPECT_EQ(r[1].out, "read block 200 page 0 with 64 pages... \nsuccess\n");
  EXPECT_EQ(r[2].out, "burst read block 200,1 pages_in_blk 64 ... \nsuccess\n");
  EXPECT_EQ(r[3].status, 0) << r[3].out;
  EXPECT_EQ(r[4].out, "erase block 200 success\nerase block 201 success\n");
  EXPECT_EQ(r[5].status, -1);
  EXPECT_TRUE(has(r[5].out, "page 0 byte 0 is 0xff but should be")) << r[5].out;
  std::vector<uint8_t> m1(2048), s1(64), m2(2048), s2(64);
  nand_chip_peek(200 * 64 + 3, m1.data(), s1.data());
  EXPECT_EQ(m1, std::vector<uint8_t>(2048, 0xff)) << "erased";
  nand_chip_peek(202 * 64 + 3, m2.data(), s2.data());
  EXPECT_NE(m2, std::vector<uint8_t>(2048, 0xff)) << "the copy stays after the source's erase";
}

TEST(NandFlashOp, MarksAreListedByClassAndRetestClearsABlockThatWorks) {
  g_before = [] {
    nand_chip_factory_bad(5);
    nand_chip_fail_block(12, false, true);
  };
  std::vector<line_result> r = run_lines({
      "t flash_op mbb 10 1 init",
      "t flash_op mbb 11 2 0",
      "t flash_op sbb",
      "t flash_op rbb late",
      "t flash_op sbb",
  });
  g_before = nullptr;
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].out, "Mark block 10 to bad.\nsuccess\n");
  EXPECT_EQ(r[1].out, "Mark block 11 to bad.\nsuccess\nMark block 12 to bad.\nsuccess\n");
  EXPECT_EQ(r[2].out,
            "----- Initial bad blocks -----\n5\n10\n\n----- Late developed bad blocks -----\n11\n12\n\n"
            "----- Other bad blocks -----\n\nTotal bad blocks: 4\n");
  EXPECT_EQ(r[3].out, "block 11 is a good block\nblock 12 is a bad block\n");
  EXPECT_EQ(r[4].out,
            "----- Initial bad blocks -----\n5\n10\n\n----- Late developed bad blocks -----\n12\n\n"
            "----- Other bad blocks -----\n\nTotal bad blocks: 3\n");
  // The marks as they lie in the spares: factory position in pages 0-1, this system's in pages 2-3.
  std::vector<uint8_t> spare(64);
  for (uint32_t p = 0; p < 4; p++) {
    nand_chip_peek(10 * 64 + p, nullptr, spare.data());
    EXPECT_EQ(spare[0], p < 2 ? 0x00 : 0xff) << "block 10 page " << p;
    nand_chip_peek(12 * 64 + p, nullptr, spare.data());
    EXPECT_EQ(spare[0], p < 2 ? 0xff : 0x00) << "block 12 page " << p;
  }
}

TEST(NandFlashOp, DestroyCountsCyclesAndStopsOrGoesOnAtAFailedStatus) {
  g_before = [] { nand_chip_fail_block(401, false, true); };
  std::vector<line_result> r = run_lines({
      "t flash_op destroy 400 s 5 0",
      "t flash_op destroy 401 s 0 0",
      "t flash_op destroy 401 c 3 1",
  });
  g_before = nullptr;
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].out, "To destory block 400 \nerase+write count: 5\n");
  EXPECT_EQ(r[1].out, "To destory block 401 \nerase: block destroyed!\nerase+write count: 0\n");
  EXPECT_EQ(r[2].out,
            "To destory block 401 \nerase: block destroyed!\nerase: block destroyed!\nerase: block destroyed!\n"
            "erase+write count: 3\n");
  EXPECT_EQ(nand_chip_stats().block_erases, 5u);
}

// Throughput of the storage partition through drive a:'s slot, area by area; with a card at d: the
// per-area lines land in d:\cf_log.csv, which mtools reads back and fsck.fat accepts.
struct thruput_case {
  const char* name;
  bool card;
};
void PrintTo(const thruput_case& c, std::ostream* os) { *os << c.name; }
class NandThruput : public ::testing::TestWithParam<thruput_case> {};

TEST_P(NandThruput, WritesAndReadsEveryAreaAndLogsThemWhenACardIsIn) {
  bool card = GetParam().card;
  g_card.disk = make_image(8192, "-F 16 -s 1");
  g_before = [card] {
    scardmgr_init();
    ff_init();
    if (card) attach_card();
  };
  static uint32_t total;
  g_after = [] {
    ASSERT_GE(nftl_api_init(NFTL_STG, NFTL_MODE_TABLE_AREA), 0);
    total = nftl_api_get_total_sectors(NFTL_STG);
  };
  std::vector<line_result> r = run_lines({"t flash_op thruput 65536 2"}, "K9F1208");
  g_before = nullptr;
  g_after = nullptr;
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, 0) << r[0].out;
  uint32_t mb = total / 2 / 2048;
  EXPECT_TRUE(has(r[0].out, "area size: " + std::to_string(mb) + " MB\narea 0 start from 0 MB\n")) << r[0].out;
  EXPECT_TRUE(has(r[0].out, "area 1 start from " + std::to_string(mb) + " MB\n")) << r[0].out;
  std::string log = mtools_read(g_card.disk, "/cf_log.csv");
  if (!card) {
    EXPECT_TRUE(has(log, "not found")) << log;
    return;
  }
  // Two lines "area,write,read" whose rates are those printed.
  std::vector<std::string> printed;
  for (size_t at = 0; (at = r[0].out.find("time throughput : ", at)) != std::string::npos; at++)
    printed.push_back(r[0].out.substr(at + 18, r[0].out.find(' ', at + 18) - at - 18));
  ASSERT_EQ(printed.size(), 4u) << r[0].out;
  EXPECT_EQ(log, "0," + printed[0] + "," + printed[1] + "\n1," + printed[2] + "," + printed[3] + "\n");
  EXPECT_TRUE(run_fsck(g_card.disk).clean);
}

INSTANTIATE_TEST_SUITE_P(Cards, NandThruput,
                         ::testing::Values(thruput_case{"CardIn", true}, thruput_case{"NoCard", false}),
                         [](const ::testing::TestParamInfo<thruput_case>& i) { return std::string(i.param.name); });

}   // namespace
