// The NAND driver on the board's flash controller and NAND chip models: identification of the fitted
// chip, page, spare and sector transfers, the ECC retries, bad-block marking, page copy and partition
// erase. The chip model's raw pages and counters judge what reached the flash.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "chips/nand_chip.h"
#include "drv_harness.h"
#include "soc/nandc.h"
#include "src/storage/nand/nand.h"
#include "src/storage/nand/nand_drv.h"
#include "src/storage/scardmgr.h"
#include "src/storage/storage_start.h"
#include "src/system/memmap.h"
#include "src/drivers/soc/rct.h"

namespace {

std::function<void()> g_body;
bool g_done;

void first_task(VP_INT) {
  mem_map_init();
  mem_pools_init();
  drivers_init();
  // The flash-I/O unit alone: it starts the NAND host, which identifies the chip.
  fio_init();
  g_body();
  g_done = true;
}

// Fits a chip of the given kind, boots the drivers and the flash-I/O unit, and runs body as a task.
void run_on(const char* kind, const std::function<void()>& body) {
  ASSERT_TRUE(nand_chip_choose(kind)) << kind;
  g_body = body;
  g_done = false;
  drv_options opt;
  opt.debug_print = getenv("NAND_DEBUG_PRINT") != nullptr;
  drv_boot(first_task, 0, opt);
  for (int i = 0; i < 2000 && !g_done; i++) drv_run_ms(50);
  ASSERT_TRUE(g_done) << "the test body did not finish";
}

// A buffer in DRAM (the firmware's own pool), at a chosen offset from 32-byte alignment.
struct dram_buf {
  void* raw = nullptr;
  uint8_t* base = nullptr;
  uint8_t* p = nullptr;
  dram_buf(uint32_t size, uint32_t offset = 0) {
    void* aligned = nullptr;
    if (get_align_buf(&aligned, &raw, size + 64, 32, 1) == 0) base = static_cast<uint8_t*>(aligned);
    p = base ? base + offset : nullptr;
  }
  ~dram_buf() {
    if (raw) rel_align_buf(raw, 1);
  }
};

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

struct raw_page {
  std::vector<uint8_t> main, spare;
};

raw_page peek(const nand_dev* d, uint32_t block, uint32_t page) {
  raw_page r{std::vector<uint8_t>(d->page_size), std::vector<uint8_t>(d->spare_size)};
  nand_chip_peek(uint64_t{block} * d->pages_per_block + page, r.main.data(), r.spare.data());
  return r;
}

bool all_ff(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i] != 0xff) return false;
  return true;
}

std::vector<scardmgr_ioerr> ioerrs() {
  std::vector<scardmgr_ioerr> v(SCARDMGR_IOERR_LOG);
  int n = scardmgr_get_ioerr(0, v.data(), SCARDMGR_IOERR_LOG);
  v.resize(n > 0 ? n : 0);
  // The log is a ring of fixed size: unused entries have no code.
  std::erase_if(v, [](const scardmgr_ioerr& e) { return e.code == 0; });
  return v;
}

bool logged(int code) {
  for (const scardmgr_ioerr& e : ioerrs())
    if (e.code == code && std::string(e.text) == nand_strerror(code)) return true;
  return false;
}

// Blocks of the firmware area: nothing else on this board writes there while a test runs.
constexpr uint32_t B = 20;

// ---- Identification ----

struct id_case {
  const char* kind;
  const char* name;
  uint32_t id, banks;
};
const id_case ID_CASES[] = {
    {"HY27UF082G2B", "HYNIX HY27UF082G2B_256MB_PG2K", 0xadda1095, 1},   // taken without the table
    {"K9K8G08", "SAMSUNG K9K8G08_1GB_PG2K", 0xecd35195, 1},             // shared ID, one chip enable
    {"K9WAG08", "SAMSUNG K9WAG08_2GB_PG2K", 0xecd35195, 2},             // the same ID on two
    {"K9NBG08", "SAMSUNG K9NBG08_4GB_PG2K", 0xecd35195, 4},
    {"ECF1801D", "SAMSUNG K9F1G08U0A_128MB_PG2K", 0xecf1801d, 1},   // maker and device bytes only
    {"K9F1208", "SAMSUNG K9F1208_64MB_PG512", 0xec76a5c0, 1},
};

class NandIdentify : public testing::TestWithParam<id_case> {};

TEST_P(NandIdentify, FittedChipIsKnownByItsIdAndChipEnables) {
  const id_case& c = GetParam();
  run_on(c.kind, [&] {
    nand_dev* d = nand_get_dev();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(nand_media_present(), 1);
    EXPECT_STREQ(d->name, c.name);
    EXPECT_EQ(d->id, c.id);
    EXPECT_EQ(d->banks, c.banks);
    const nand_chip_kind* k = nand_chip_kind_now();
    EXPECT_EQ(d->page_size, k->page_size);
    EXPECT_EQ(d->pages_per_block, k->pages_per_block);
    EXPECT_EQ(d->blocks_per_chip, k->blocks_per_chip);
    // Every bank answers with the chip's ID, and the last block of the last bank is really reached.
    for (uint32_t b = 0; b < d->banks; b++) {
      uint8_t low = 0;
      EXPECT_EQ(nand_read_id_chip(&low, static_cast<int>(b)), 0);
      EXPECT_EQ(low, static_cast<uint8_t>(c.id));
    }
    uint32_t last = d->banks * d->blocks_per_chip - 1;
    std::vector<uint8_t> data = pattern(d->page_size, 3);
    dram_buf buf(d->page_size);
    memcpy(buf.p, data.data(), data.size());
    EXPECT_EQ(nand_erase_block(last), 0);
    EXPECT_EQ(nand_prog_block_pages(last, 0, 1, buf.p, NAND_AREA_MAIN_ECC), 0);
    EXPECT_EQ(peek(d, last, 0).main, data);
    // The layout behind the firmware fits and gives stg a usable table and data area.
    EXPECT_EQ(d->out_of_space, 0);
    EXPECT_GT(d->part[NAND_PART_STG].lblocks_per_zone, 0u);
    EXPECT_GT(d->part[NAND_PART_PREF].lblocks_per_zone, 0u);
    char line[160];
    snprintf(line, sizeof line, "%s with (id: 0x%x) (banks: %u)", c.name, c.id, c.banks);
    EXPECT_TRUE(drv_printed(line)) << line;
  });
}

INSTANTIATE_TEST_SUITE_P(Chips, NandIdentify, testing::ValuesIn(ID_CASES),
                         [](const testing::TestParamInfo<id_case>& i) { return std::string(i.param.kind); });

TEST(NandIdentify, AnUnknownChipLeavesTheDeviceUnidentifiedAndRefused) {
  run_on("UNLISTED", [] {
    nand_dev* d = nand_get_dev();
    ASSERT_NE(d, nullptr);   // published before identification
    EXPECT_EQ(d->identified, 0);
    EXPECT_EQ(nand_media_present(), 0);
    EXPECT_TRUE(drv_printed("wrong nand flash type (id = 0x9a3c1095)"));
    dram_buf buf(2048);
    uint64_t programs = nand_chip_stats().page_programs;
    EXPECT_EQ(nand_prog_block_pages(B, 0, 1, buf.p, NAND_AREA_MAIN), NAND_OP_DRIVER_ER);
    EXPECT_EQ(nand_read_block_pages(B, 0, 1, buf.p, NAND_AREA_MAIN), NAND_OP_DRIVER_ER);
    EXPECT_EQ(nand_erase_block(B), NAND_OP_DRIVER_ER);
    EXPECT_EQ(nand_chip_stats().page_programs, programs);
    // The drive slot is still there, to report no medium.
    EXPECT_NE(scardmgr_get_slot(0), nullptr);
  });
}

// ---- Page transfers ----

// Buffers at any alignment, in DRAM or not, carry the same bytes; the chip holds exactly what was
// programmed, and the controller's check bytes are the inverted software codes of every sector.
class NandPageKinds : public testing::TestWithParam<const char*> {};

TEST_P(NandPageKinds, AnyBufferAlignmentCarriesTheSameData) {
  run_on(GetParam(), [] {
    nand_dev* d = nand_get_dev();
    const uint32_t pages = 3, bytes = pages * d->page_size;
    std::vector<uint8_t> data = pattern(bytes, 11);
    ASSERT_EQ(nand_erase_block(B), 0);
    ASSERT_EQ(nand_erase_block(B + 2), 0);
    // Programmed once from an odd DRAM address and once from host memory.
    dram_buf odd(bytes, 3);
    memcpy(odd.p, data.data(), bytes);
    ASSERT_EQ(nand_prog_block_pages(B, 1, pages, odd.p, NAND_AREA_MAIN_ECC), 0);
    ASSERT_EQ(nand_prog_block_pages(B + 2, 1, pages, data.data(), NAND_AREA_MAIN_ECC), 0);
    for (uint32_t p = 0; p < pages; p++) {
      raw_page r = peek(d, B, 1 + p);
      EXPECT_TRUE(std::equal(r.main.begin(), r.main.end(), data.begin() + p * d->page_size)) << "page " << p;
      EXPECT_EQ(peek(d, B + 2, 1 + p).main, r.main);
      for (uint32_t s = 0; s < d->sectors_per_page; s++) {
        uint8_t code[3];
        nand_ecc_512(r.main.data() + s * 512, code);
        const uint8_t* at = d->spare_size == 16 ? &r.spare[6] : &r.spare[s * 16 + 8];
        for (int i = 0; i < 3; i++) EXPECT_EQ(at[i], static_cast<uint8_t>(~code[i])) << "sector " << s;
      }
    }
    for (uint32_t offset : {0u, 1u, 2u, 4u, 6u}) {
      dram_buf in(bytes, offset);
      memset(in.base, 0, bytes + 64);
      ASSERT_EQ(nand_read_block_pages(B, 1, pages, in.p, NAND_AREA_MAIN_ECC), 0);
      EXPECT_EQ(memcmp(in.p, data.data(), bytes), 0) << "offset " << offset;
      EXPECT_EQ(in.base[offset + bytes], 0x00) << "a read ran past its buffer";
    }
    std::vector<uint8_t> host(bytes + 1);
    ASSERT_EQ(nand_read_block_pages(B + 2, 1, pages, host.data() + 1, NAND_AREA_MAIN_ECC), 0);
    EXPECT_EQ(memcmp(host.data() + 1, data.data(), bytes), 0);
  });
}

INSTANTIATE_TEST_SUITE_P(Chips, NandPageKinds, testing::Values("HY27UF082G2B", "K9F1208"),
                         [](const testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

TEST(NandPages, RunsCrossIntoFollowingBlocks) {
  run_on("HY27UF082G2B", [] {
    nand_dev* d = nand_get_dev();
    const uint32_t ppb = d->pages_per_block, pages = ppb + 10, start = ppb - 4;
    for (uint32_t b = B; b < B + 3; b++) ASSERT_EQ(nand_erase_block(b), 0);
    std::vector<uint8_t> data = pattern(size_t{pages} * d->page_size, 5);
    dram_buf out(pages * d->page_size);
    memcpy(out.p, data.data(), data.size());
    ASSERT_EQ(nand_prog_pages(B, start, pages, out.p, NAND_AREA_MAIN_ECC), 0);
    // Page i of the run lies in block B + (start + i) / ppb.
    for (uint32_t i : {0u, 3u, 4u, ppb + 3, pages - 1}) {
      uint32_t at = start + i;
      EXPECT_TRUE(std::equal(data.begin() + size_t{i} * d->page_size, data.begin() + size_t{i + 1} * d->page_size,
                             peek(d, B + at / ppb, at % ppb).main.begin()))
          << "page " << i;
    }
    EXPECT_TRUE(all_ff(peek(d, B, start - 1).main.data(), d->page_size));
    EXPECT_TRUE(all_ff(peek(d, B + 2, (start + pages) % ppb).main.data(), d->page_size));
    dram_buf in(pages * d->page_size);
    ASSERT_EQ(nand_read_pages(B, start, pages, in.p, NAND_AREA_MAIN_ECC), 0);
    EXPECT_EQ(memcmp(in.p, data.data(), data.size()), 0);
    // Spare runs advance by the spare size.
    ASSERT_EQ(nand_erase_block(B + 3), 0);
    ASSERT_EQ(nand_erase_block(B + 4), 0);
    std::vector<uint8_t> spares = pattern(size_t{8} * d->spare_size, 9);
    for (size_t i = 0; i < spares.size(); i += 16) spares[i] = 0xff;   // leave the bad-block markers alone
    ASSERT_EQ(nand_prog_pages(B + 3, ppb - 4, 8, spares.data(), NAND_AREA_SPARE), 0);
    EXPECT_EQ(peek(d, B + 4, 3).spare, std::vector<uint8_t>(spares.end() - d->spare_size, spares.end()));
    std::vector<uint8_t> back(spares.size());
    ASSERT_EQ(nand_read_pages(B + 3, ppb - 4, 8, back.data(), NAND_AREA_SPARE), 0);
    EXPECT_EQ(back, spares);
  });
}

TEST(NandPages, BadArgumentsAreRefusedAndProgramNothing) {
  run_on("HY27UF082G2B", [] {
    nand_dev* d = nand_get_dev();
    uint32_t total = d->banks * d->blocks_per_chip, ppb = d->pages_per_block;
    dram_buf buf(4 * d->page_size);
    struct {
      const char* what;
      uint32_t block, page, pages;
      uint8_t* buf;
      int area;
    } cases[] = {
        {"block past the device", total, 0, 1, buf.p, NAND_AREA_MAIN},
        {"page past the block", B, ppb, 1, buf.p, NAND_AREA_MAIN},
        {"run past the block", B, ppb - 1, 2, buf.p, NAND_AREA_MAIN},
        {"unknown area", B, 0, 1, buf.p, 7},
        {"no buffer", B, 0, 1, nullptr, NAND_AREA_MAIN},
    };
    uint64_t programs = nand_chip_stats().page_programs;
    for (const auto& c : cases) {
      EXPECT_EQ(nand_prog_block_pages(c.block, c.page, c.pages, c.buf, c.area), NAND_OP_DRIVER_ER) << c.what;
      EXPECT_EQ(nand_read_block_pages(c.block, c.page, c.pages, c.buf, c.area), NAND_OP_DRIVER_ER) << c.what;
    }
    EXPECT_EQ(nand_prog_pages(total - 1, 0, ppb + 1, buf.p, NAND_AREA_MAIN), NAND_OP_DRIVER_ER);
    EXPECT_EQ(nand_write_sectors(total - 1, ppb - 1, 0, d->sectors_per_page + 1, buf.p, NAND_AREA_MAIN),
              NAND_OP_DRIVER_ER);
    EXPECT_EQ(nand_erase_block(total), NAND_OP_DRIVER_ER);
    EXPECT_EQ(nand_read_id_chip(nullptr, 0), NAND_OP_DRIVER_ER);
    uint8_t id;
    EXPECT_EQ(nand_read_id_chip(&id, 1), NAND_OP_DRIVER_ER);   // one bank only
    // The last block's last page is still in reach; only one page past it is not.
    EXPECT_EQ(nand_chip_stats().page_programs - programs, 0u);
    EXPECT_EQ(nand_erase_block(total - 1), 0);
    EXPECT_EQ(nand_prog_pages(total - 1, ppb - 1, 1, buf.p, NAND_AREA_MAIN), 0);
  });
}

// ---- ECC retries and uncorrectable reads ----

TEST(NandEccRetry, ThreeFailedReadsThenAGoodOneSucceedAndAreCounted) {
  run_on("HY27UF082G2B", [] {
    nand_dev* d = nand_get_dev();
    nand_host* h = nand_get_host();
    std::vector<uint8_t> data = pattern(d->page_size, 21);
    ASSERT_EQ(nand_erase_block(B), 0);
    ASSERT_EQ(nand_prog_block_pages(B, 5, 1, data.data(), NAND_AREA_MAIN_ECC), 0);
    uint64_t page = uint64_t{B} * d->pages_per_block + 5;
    // One flipped bit is corrected without a retry.
    nand_chip_flip(page, 700, 3, 1);
    std::vector<uint8_t> in(d->page_size);
    EXPECT_EQ(nand_read_block_pages(B, 5, 1, in.data(), NAND_AREA_MAIN_ECC), 0);
    EXPECT_EQ(in, data);
    EXPECT_EQ(h->retried_reads, 0u);
    // Two in one sector for three reads: the fourth attempt reads clean.
    nand_chip_flip(page, 1100, 1, 3);
    nand_chip_flip(page, 1200, 6, 3);
    std::fill(in.begin(), in.end(), 0);
    EXPECT_EQ(nand_read_block_pages(B, 5, 1, in.data(), NAND_AREA_MAIN_ECC), 0);
    EXPECT_EQ(in, data);
    EXPECT_EQ(h->retried_reads, 1u);
    EXPECT_EQ(h->max_retries, 3u);
    EXPECT_EQ(nand_is_bad_blk(B), NAND_BLK_GOOD);
    EXPECT_TRUE(ioerrs().empty());
  });
}

TEST(NandEccRetry, AReadThatStaysUncorrectableMarksTheBlock) {
  run_on("HY27UF082G2B", [] {
    nand_dev* d = nand_get_dev();
    std::vector<uint8_t> data = pattern(d->page_size, 22);
    ASSERT_EQ(nand_erase_block(B), 0);
    ASSERT_EQ(nand_prog_block_pages(B, 5, 1, data.data(), NAND_AREA_MAIN_ECC), 0);
    uint64_t page = uint64_t{B} * d->pages_per_block + 5;
    nand_chip_flip(page, 10, 0, 100);
    nand_chip_flip(page, 20, 0, 100);
    std::vector<uint8_t> in(d->page_size);
    EXPECT_EQ(nand_read_block_pages(B, 5, 1, in.data(), NAND_AREA_MAIN_ECC), NAND_OP_READ_ER);
    EXPECT_EQ(nand_get_host()->max_retries, 3u);
    EXPECT_EQ(nand_is_bad_blk(B), NAND_BLK_LATE_BAD);
    // The mark is in pages 2 and 3 (byte 0 of every 16-byte section); pages 0 and 1 stay unmarked.
    for (uint32_t p = 0; p < 4; p++) {
      raw_page r = peek(d, B, p);
      for (int s = 0; s < 4; s++) EXPECT_EQ(r.spare[s * 16], p < 2 ? 0xff : 0x00) << "page " << p;
    }
    EXPECT_TRUE(logged(NAND_OP_READ_ER));
  });
}

// ---- Program and erase failures ----

TEST(NandFailures, FailedProgramsAndErasesGiveTheirCodesAndMarkTheBlock) {
  run_on("HY27UF082G2B", [] {
    nand_dev* d = nand_get_dev();
    std::vector<uint8_t> data = pattern(d->page_size, 31);
    // Erase fails, programs still work: the block is marked, late-bad.
    nand_chip_fail_block(B, false, true);
    EXPECT_EQ(nand_erase_block(B), NAND_OP_ERASE_ER);
    EXPECT_EQ(nand_is_bad_blk(B), NAND_BLK_LATE_BAD);
    EXPECT_TRUE(logged(NAND_OP_ERASE_ER));
    // Programs fail: the test form says so without marking ...
    ASSERT_EQ(nand_erase_block(B + 1), 0);
    nand_chip_fail_block(B + 1, true, false);
    EXPECT_EQ(nand_raw_prog_pages(B + 1, 0, 1, data.data(), NAND_AREA_MAIN_ECC), NAND_OP_PROG_ER);
    EXPECT_TRUE(logged(NAND_OP_PROG_ER));
    // ... and the marking form cannot write the mark into such a block either: that is its own code.
    EXPECT_EQ(nand_prog_block_pages(B + 1, 0, 1, data.data(), NAND_AREA_MAIN_ECC), NAND_OP_MARK_BBLK_ER);
    EXPECT_EQ(nand_is_bad_blk(B + 1), NAND_BLK_GOOD);
    EXPECT_TRUE(logged(NAND_OP_MARK_BBLK_ER));
    EXPECT_EQ(nand_write_sectors(B + 1, 0, 1, 1, data.data(), NAND_AREA_MAIN_ECC), NAND_OP_MARK_BBLK_ER);
  });
}

// ---- Bad-block marks and partition erase ----

TEST(NandPartErase, FactoryMarkedBlocksAreNeverErased) {
  run_on("HY27UF082G2B", [] {
    nand_dev* d = nand_get_dev();
    const nand_layout_entry raw = d->layout.part[NAND_PART_RAW];
    ASSERT_GT(raw.blocks, 8u);
    uint32_t factory = raw.first_block + 2, late = raw.first_block + 4, used = raw.first_block + 6;
    std::vector<uint8_t> data = pattern(d->page_size, 41);
    for (uint32_t b : {factory, late, used}) ASSERT_EQ(nand_erase_block(b), 0);
    for (uint32_t b : {factory, late, used})
      ASSERT_EQ(nand_prog_block_pages(b, 9, 1, data.data(), NAND_AREA_MAIN_ECC), 0);
    nand_chip_factory_bad(factory);
    ASSERT_EQ(nand_mark_bad_blk(late), 0);
    EXPECT_EQ(nand_is_bad_blk(factory), NAND_BLK_FACTORY_BAD);
    EXPECT_EQ(nand_is_bad_blk(late), NAND_BLK_LATE_BAD);

    // Skipping marked blocks: only good ones are erased.
    ASSERT_EQ(nand_erase_part_blocks(NAND_PART_RAW, 1), 0);
    EXPECT_TRUE(all_ff(peek(d, used, 9).main.data(), d->page_size));
    EXPECT_EQ(peek(d, late, 9).main, data);
    EXPECT_EQ(peek(d, factory, 9).main, data);
    // Not skipping: this system's mark goes with the erase, the maker's stays with its data.
    ASSERT_EQ(nand_erase_part_blocks(NAND_PART_RAW, 0), 0);
    EXPECT_TRUE(all_ff(peek(d, late, 9).main.data(), d->page_size));
    EXPECT_EQ(nand_is_bad_blk(late), NAND_BLK_GOOD);
    EXPECT_EQ(peek(d, factory, 9).main, data);
    EXPECT_EQ(nand_is_bad_blk(factory), NAND_BLK_FACTORY_BAD);
    EXPECT_TRUE(drv_printed("Initial bad block. <block " + std::to_string(factory) + ">"));
    EXPECT_EQ(nand_erase_part_blocks(NAND_PARTS, 0), NAND_OP_DRIVER_ER);
  });
}

TEST(NandPartErase, TheTestFormsMarkBlocksThatFailAndStopWhenAMarkDoesNotHold) {
  run_on("HY27UF082G2B", [] {
    nand_dev* d = nand_get_dev();
    const nand_layout_entry pref = d->layout.part[NAND_PART_PREF];
    uint32_t weak = pref.first_block + 1;
    nand_chip_fail_block(weak, false, true);
    EXPECT_EQ(nand_erase_part_test2(NAND_PART_PREF), 0);
    EXPECT_EQ(nand_is_bad_blk(weak), NAND_BLK_LATE_BAD);
    for (uint32_t b = pref.first_block; b < pref.first_block + pref.blocks; b++) {
      if (b == weak) continue;
      EXPECT_EQ(nand_is_bad_blk(b), NAND_BLK_GOOD) << b;
      raw_page r = peek(d, b, d->pages_per_block - 1);
      EXPECT_TRUE(all_ff(r.main.data(), r.main.size()) && all_ff(r.spare.data(), r.spare.size())) << b;
    }
    // A block that takes no program cannot be marked: the test stops there.
    const nand_layout_entry calib = d->layout.part[NAND_PART_CALIB];
    nand_chip_fail_block(calib.first_block + 2, true, false);
    EXPECT_EQ(nand_erase_part_test1(NAND_PART_CALIB), NAND_OP_DRIVER_ER);
    EXPECT_TRUE(drv_printed("nand_mark_bad_blkfailed at " + std::to_string(calib.first_block + 2)));
  });
}

// ---- Sectors ----

// A run of sectors programs only the pages it touches; the sectors it does not cover stay erased.
TEST(NandSectors, WritesTouchOnlyTheirPagesAndReadBack) {
  run_on("HY27UF082G2B", [] {
    nand_dev* d = nand_get_dev();
    const uint32_t spp = d->sectors_per_page, ppb = d->pages_per_block;
    struct {
      uint32_t page, sector, sectors, programs;
    } cases[] = {
        {3, 2, 3, 2},         // sectors 2-3 of one page and 0 of the next
        {3, 0, 4, 1},         // a whole page
        {3, 1, 2, 1},         // inside one page
        {3, 3, 10, 4},        // tail, two whole pages, head
        {ppb - 1, 2, 4, 2},   // across the block's end
        {3, 6, 1, 1},         // a sector number beyond the page carries into the next page
    };
    int seed = 50;
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "page " << c.page << " sector " << c.sector << " x" << c.sectors);
      ASSERT_EQ(nand_erase_block(B), 0);
      ASSERT_EQ(nand_erase_block(B + 1), 0);
      std::vector<uint8_t> data = pattern(size_t{c.sectors} * 512, seed++);
      uint64_t programs = nand_chip_stats().page_programs;
      ASSERT_EQ(nand_write_sectors(B, c.page, c.sector, c.sectors, data.data(), NAND_AREA_MAIN_ECC), 0);
      EXPECT_EQ(nand_chip_stats().page_programs - programs, c.programs);
      uint32_t first = c.page * spp + c.sector;
      for (uint32_t s = c.page * spp; s < (ppb + 2) * spp; s++) {
        uint32_t block = B + s / (ppb * spp), page = s / spp % ppb;
        raw_page r = peek(d, block, page);
        const uint8_t* got = r.main.data() + (s % spp) * 512;
        if (s >= first && s < first + c.sectors)
          EXPECT_EQ(memcmp(got, data.data() + (s - first) * 512, 512), 0) << "sector " << s;
        else
          EXPECT_TRUE(all_ff(got, 512)) << "sector " << s;
        if (s % spp == 0 && s >= first + c.sectors + spp) break;
      }
      std::vector<uint8_t> back(data.size() + 3);
      ASSERT_EQ(nand_read_sectors(B, c.page, c.sector, c.sectors, back.data() + 3, NAND_AREA_MAIN_ECC), 0);
      EXPECT_EQ(memcmp(back.data() + 3, data.data(), data.size()), 0);
    }
  });
}

TEST(NandSectors, SpareSectionsGoByThemselves) {
  run_on("HY27UF082G2B", [] {
    nand_dev* d = nand_get_dev();
    ASSERT_EQ(nand_erase_block(B), 0);
    // Sections 1-2 of page 7 and nothing else of its spare.
    std::vector<uint8_t> sections = pattern(32, 61);
    ASSERT_EQ(nand_write_sectors(B, 7, 1, 2, sections.data(), NAND_AREA_SPARE), 0);
    raw_page r = peek(d, B, 7);
    EXPECT_TRUE(all_ff(r.spare.data(), 16));
    EXPECT_EQ(memcmp(r.spare.data() + 16, sections.data(), 32), 0);
    EXPECT_TRUE(all_ff(r.spare.data() + 48, 16));
    EXPECT_TRUE(all_ff(r.main.data(), r.main.size()));
    std::vector<uint8_t> back(32);
    ASSERT_EQ(nand_read_sectors(B, 7, 1, 2, back.data(), NAND_AREA_SPARE), 0);
    EXPECT_EQ(back, sections);
  });
}

// ---- Page copy ----

TEST(NandCopy, CopyBackWithinAPlaneAndReadProgramAcrossPlanes) {
  run_on("HY27UF082G2B", [] {
    nand_dev* d = nand_get_dev();
    // Blocks 20 and 22 share a plane (plane = block bit 0), 21 is on the other.
    std::vector<uint8_t> data = pattern(d->page_size, 71);
    for (uint32_t b : {B, B + 1, B + 2}) ASSERT_EQ(nand_erase_block(b), 0);
    ASSERT_EQ(nand_prog_block_pages(B, 12, 1, data.data(), NAND_AREA_MAIN_ECC), 0);
    raw_page src = peek(d, B, 12);
    struct {
      uint32_t dst;
      uint64_t commands;                    // data and chip commands the copy took
    } cases[] = {{B + 2, 3}, {B + 1, 4}};   // the source read and checked (main, spare), then copy-back
    for (const auto& c : cases) {
      uint64_t before = nandc_stats().commands;
      ASSERT_EQ(nand_copy_page(B, 12, c.dst), 0);
      EXPECT_EQ(nandc_stats().commands - before, c.commands) << "to block " << c.dst;
      raw_page dst = peek(d, c.dst, 12);
      EXPECT_EQ(dst.main, src.main) << "to block " << c.dst;
      EXPECT_EQ(dst.spare, src.spare) << "to block " << c.dst;
    }
  });
}

// Where copy-back is allowed, a source page whose data or check bytes read wrong goes through memory
// instead: the controller corrects it, and the destination holds what was written with check bytes
// that fit it (the chip's copy-back would have carried the error on). A page the controller cannot
// correct is not copied: the read error, and the source marked bad.
TEST(NandCopy, ASourcePageThatReadsWrongIsCorrectedOnTheWay) {
  run_on("HY27UF082G2B", [] {
    nand_dev* d = nand_get_dev();
    const uint32_t code = d->page_size + nand_spare_pos_of(d, 1).main_code;   // sector 1's first check byte
    struct {
      const char* what;
      std::vector<uint32_t> bytes;   // main-then-spare bytes whose lowest 1 bit reads as 0
      int result;
    } cases[] = {
        {"one data bit", {700}, 0},
        {"one check bit", {code}, 0},
        {"two data bits of one sector", {600, 900}, NAND_OP_READ_ER},
    };
    std::vector<uint8_t> data = pattern(d->page_size, 72);
    for (const auto& c : cases) {
      for (uint32_t b : {B, B + 2}) ASSERT_EQ(nand_erase_block(b), 0) << c.what;
      ASSERT_EQ(nand_prog_block_pages(B, 12, 1, data.data(), NAND_AREA_MAIN_ECC), 0);
      raw_page src = peek(d, B, 12);
      for (uint32_t byte : c.bytes) {
        uint8_t v = byte < d->page_size ? src.main[byte] : src.spare[byte - d->page_size];
        ASSERT_NE(v, 0) << c.what;
        nand_chip_flip(uint64_t{B} * d->pages_per_block + 12, byte, __builtin_ctz(v), 100);
      }
      uint64_t commands = nandc_stats().commands;
      EXPECT_EQ(nand_copy_page(B, 12, B + 2), c.result) << c.what;
      commands = nandc_stats().commands - commands;
      raw_page dst = peek(d, B + 2, 12);
      if (c.result == 0) {
        EXPECT_EQ(commands, 6u) << c.what << ": checked (2), then read and program (4)";
        EXPECT_EQ(dst.main, src.main) << c.what;
        EXPECT_EQ(dst.spare, src.spare) << c.what;
      } else {
        EXPECT_TRUE(all_ff(dst.main.data(), dst.main.size()) && all_ff(dst.spare.data(), dst.spare.size())) << c.what;
        EXPECT_EQ(nand_is_bad_blk(B), NAND_BLK_LATE_BAD) << c.what;
        EXPECT_TRUE(logged(NAND_OP_READ_ER));
      }
      nand_chip_clear_faults();
    }
  });
}

// ---- A request whose wait is released from outside ----

// Another task may release the requesting task's wait (rel_wai) while the controller still works on
// the command. The request must not be given up then: the next one would meet a busy controller that
// refuses it, and be answered by the events of the one before.
constexpr uint32_t RELEASED_BLOCK = B + 5;
int g_prog_result[64];
bool g_worker_done;

void release_worker(VP_INT) {
  nand_dev* d = nand_get_dev();
  nand_host* h = nand_get_host();
  dram_buf w(d->page_size);
  for (uint32_t p = 0; p < d->pages_per_block; p++) {
    std::vector<uint8_t> data = pattern(d->page_size, 100 + p);
    memcpy(w.p, data.data(), d->page_size);
    uint64_t a = (uint64_t{RELEASED_BLOCK} * d->pages_per_block + p) * d->page_size;
    g_prog_result[p] = d->ops.program(h, d, a, w.p, d->page_size, NAND_AREA_MAIN, 0);
  }
  g_worker_done = true;
}

TEST(NandRequest, AWaitReleasedFromOutsideStillEndsWithItsOwnCommand) {
  run_on("HY27UF082G2B", [] {
    nand_dev* d = nand_get_dev();
    ASSERT_EQ(nand_erase_block(RELEASED_BLOCK), 0);
    g_worker_done = false;
    T_CTSK ct{TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(release_worker), 20, 8192, nullptr};
    ER_ID worker = acre_tsk(&ct);
    ASSERT_GT(worker, 0);
    int released = 0;
    for (int tick = 0; tick < 5000 && !g_worker_done; tick++) {
      if (rel_wai(worker) == E_OK) released++;
      dly_tsk(1);
    }
    ASSERT_TRUE(g_worker_done) << "the programs did not end";
    EXPECT_GE(released, 5) << "the worker was hardly ever caught waiting";
    for (uint32_t p = 0; p < d->pages_per_block; p++) {
      std::vector<uint8_t> data = pattern(d->page_size, 100 + p);
      EXPECT_EQ(g_prog_result[p], 0) << "page " << p;
      EXPECT_EQ(peek(d, RELEASED_BLOCK, p).main, data) << "page " << p;
    }
    del_tsk(worker);
    // The controller answers the next user as ever.
    std::vector<uint8_t> again = pattern(d->page_size, 7);
    ASSERT_EQ(nand_erase_block(RELEASED_BLOCK), 0);
    EXPECT_EQ(nand_prog_block_pages(RELEASED_BLOCK, 0, 1, again.data(), NAND_AREA_MAIN_ECC), 0);
    EXPECT_EQ(peek(d, RELEASED_BLOCK, 0).main, again);
  });
}

}   // namespace
