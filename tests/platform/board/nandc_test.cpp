// The NAND controller and chip models driven through their registers and DMA channel 0, as a driver
// would: program, read and erase semantics (AND programming, requests over many pages, spare areas),
// the check bytes the controller writes against a Hamming code computed here from its bit definitions,
// correction and uncorrectable reports, both interrupt lines, ID and chip-enable answers, injected
// faults and write protection, copy-back, request errors, persistence in the board directory and what
// a fresh NAND costs there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "board_run.h"
#include "chips/nand_chip.h"
#include "io.h"
#include "sim.h"
#include "soc/dma.h"
#include "soc/intc.h"
#include "soc/nandc.h"
#include "tests/harness/scratch_dir.h"

namespace nandc_test {

// Registers as a driver names them (offsets from NANDC_BASE).
constexpr uint32_t INT_STATUS = 0x004, DMA_CTRL = 0x080, DMA_ADDR = 0x084, DMA_STATUS = 0x08c;
constexpr uint32_t CMD_CTRL = 0x120, CMD = 0x124, STATUS = 0x140, ID = 0x144, CB_DEST = 0x148, NAND_INT = 0x150;
constexpr uint32_t CONTROL = 0x03e00150u | 0x400u;
constexpr uint32_t DMA_READ = 0x86800000u, DMA_PROGRAM = 0xc6800000u;
constexpr uint32_t ST_DONE = 1u << 24, ST_ECC = 1u << 26, ST_BAD = 1u << 27;
enum { RESET = 2, COPYBACK = 7, ERASE = 9, READ_ID = 10, READ_STATUS = 12 };
enum { AREA_MAIN = 0, AREA_SPARE = 1, AREA_MAIN_ECC = 2, AREA_SPARE_ECC = 3 };

// DMA channel 0 and the GPIO bank of pins 32-63.
constexpr uint32_t DMA0_CTRL = DMA_BASE + 0x300, DMA0_SRC = DMA_BASE + 0x304, DMA0_DST = DMA_BASE + 0x308;
constexpr uint32_t DMA0_STA = DMA_BASE + 0x30c;
constexpr uint32_t GPIO1 = 0x7000a000u;

constexpr uint32_t BUF = 0xc0400000u;

uint32_t rd(uint32_t off) { return readl(NANDC_BASE + off); }
void wr(uint32_t off, uint32_t v) { writel(NANDC_BASE + off, v); }
uint8_t* mem(uint32_t phys) { return static_cast<uint8_t*>(dram_ptr(phys)); }

void nothing(void*, uint64_t) {}
void run_for(sim_time_t t) {
  sim_schedule_in(t, nothing, nullptr);
  board_run_for(t);
}

struct geometry {
  uint32_t page, spare, ppb;
};
geometry geo() {
  const nand_chip_kind* k = nand_chip_kind_now();
  return {k->page_size, k->spare_size, k->pages_per_block};
}
uint64_t page_addr(uint64_t block, uint64_t page) { return (block * geo().ppb + page) * geo().page; }

uint32_t control_for(int area, bool program, uint64_t addr) {
  uint32_t c = CONTROL | static_cast<uint32_t>(addr >> 32) << 28;
  if (area == AREA_MAIN_ECC) c |= 1u << 26 | (program ? 0x20000u : 0x80000u);
  if (area == AREA_SPARE) c |= 3u << 26;
  if (area == AREA_SPARE_ECC) c |= 3u << 26 | (program ? 0x10000u : 0x40000u);
  return c;
}

// Waits for command done (and the DMA status for data commands), then acknowledges both as the
// firmware's handlers do; gives the DMA status.
uint32_t wait_done(bool data, sim_time_t limit = 200 * SIM_MS) {
  sim_time_t until = sim_now() + limit;
  while (sim_now() < until) {
    bool cmd = rd(INT_STATUS) & 1;
    bool dma = rd(DMA_STATUS) & 0x0f000000u;
    if (cmd && (!data || dma)) break;
    run_for(2 * SIM_US);
  }
  uint32_t st = rd(DMA_STATUS);
  wr(INT_STATUS, rd(INT_STATUS));
  if (data) wr(DMA_STATUS, st);
  return st;
}

// A data command in the driver's order: DMA channel first, then the flash address and DMA control.
uint32_t transfer(uint64_t addr, uint32_t buf, uint32_t len, int area, bool program, bool dma_first = true) {
  auto channel = [&] {
    writel(DMA0_STA, 0);
    writel(DMA0_SRC, program ? buf : NANDC_DATA_PORT);
    writel(DMA0_DST, program ? NANDC_DATA_PORT : buf);
    writel(DMA0_CTRL, 0x80000000u | (program ? DMA_ATTR_SRC_INC : DMA_ATTR_DST_INC) | len);
  };
  wr(CMD_CTRL, control_for(area, program, addr));
  if (dma_first) channel();
  wr(DMA_ADDR, static_cast<uint32_t>(addr));
  wr(DMA_CTRL, len | (program ? DMA_PROGRAM : DMA_READ));
  if (!dma_first) channel();
  return wait_done(true);
}
uint32_t read_pages(uint64_t addr, uint32_t buf, uint32_t len, int area) {
  return transfer(addr, buf, len, area, false);
}
uint32_t prog_pages(uint64_t addr, uint32_t buf, uint32_t len, int area) {
  return transfer(addr, buf, len, area, true);
}

uint32_t command(uint64_t addr, uint32_t code) {
  wr(CMD_CTRL, CONTROL | static_cast<uint32_t>(addr >> 32) << 28);
  wr(CMD, static_cast<uint32_t>(addr) | code);
  wait_done(false);
  return code == READ_ID ? rd(ID) : rd(STATUS);
}
uint32_t erase(uint64_t block) { return command(page_addr(block, 0), ERASE); }

void fill_random(uint32_t phys, uint32_t len, uint32_t seed) {
  uint32_t x = seed * 2654435761u + 1;
  for (uint32_t i = 0; i < len; i++) {
    x = x * 1103515245u + 12345u;
    mem(phys)[i] = static_cast<uint8_t>(x >> 16);
  }
}

std::vector<uint8_t> bytes(uint32_t phys, uint32_t len) { return std::vector<uint8_t>(mem(phys), mem(phys) + len); }

// ---- The Hamming code from its bit definitions ----

int bit_of(uint32_t v, int k) { return (v >> k) & 1; }
int byte_parity(uint8_t b) { return __builtin_popcount(b) & 1; }

// Line parity over the bytes whose index has bit k equal to 'odd'.
int line_parity(const uint8_t* d, int n, int k, int odd) {
  int v = 0;
  for (int i = 0; i < n; i++)
    if (bit_of(static_cast<uint32_t>(i), k) == odd) v ^= byte_parity(d[i]);
  return v;
}
// Column parity over the bit positions j whose bit m equals 'odd'.
int column_parity(const uint8_t* d, int n, int m, int odd) {
  int v = 0;
  for (int i = 0; i < n; i++)
    for (int j = 0; j < 8; j++)
      if (bit_of(static_cast<uint32_t>(j), m) == odd) v ^= bit_of(d[i], j);
  return v;
}

// Every parity stored inverted: bytes 0-1 the line pairs (odd above even) of index bits 3..0 and 7..4,
// byte 2 the column pairs of bit-index bits 2, 1, 0 and the line pair of index bit 8.
std::array<uint8_t, 3> ref_code_512(const uint8_t* d) {
  int b0 = 0, b1 = 0;
  for (int k = 0; k < 4; k++) {
    b0 |= (line_parity(d, 512, k, 1) << 1 | line_parity(d, 512, k, 0)) << (2 * k);
    b1 |= (line_parity(d, 512, k + 4, 1) << 1 | line_parity(d, 512, k + 4, 0)) << (2 * k);
  }
  int b2 = line_parity(d, 512, 8, 1) << 1 | line_parity(d, 512, 8, 0);
  for (int m = 0; m < 3; m++) b2 |= (column_parity(d, 512, m, 1) << 1 | column_parity(d, 512, m, 0)) << (2 * m + 2);
  return {static_cast<uint8_t>(~b0), static_cast<uint8_t>(~b1), static_cast<uint8_t>(~b2)};
}

// The 3-byte field's code: column pairs of bit-index bits 1 and 0, then the line pairs of index bits 1
// and 0; the second byte's bits 1-0 the column pair of bit-index bit 2, bits 7-2 set.
std::array<uint8_t, 2> ref_code_3(const uint8_t* d) {
  int b0 = column_parity(d, 3, 1, 1) << 7 | column_parity(d, 3, 1, 0) << 6 | column_parity(d, 3, 0, 1) << 5 |
           column_parity(d, 3, 0, 0) << 4 | line_parity(d, 3, 1, 1) << 3 | line_parity(d, 3, 1, 0) << 2 |
           line_parity(d, 3, 0, 1) << 1 | line_parity(d, 3, 0, 0);
  int b1 = column_parity(d, 3, 2, 1) << 1 | column_parity(d, 3, 2, 0);
  return {static_cast<uint8_t>(~b0), static_cast<uint8_t>(0xfc | (~b1 & 3))};
}

TEST(NandHammingReference, MatchesKnownValues) {
  std::vector<uint8_t> d(512, 0);
  d[0] = 0x01;
  EXPECT_EQ(ref_code_512(d.data()), (std::array<uint8_t, 3>{0xaa, 0xaa, 0xaa}));
  std::fill(d.begin(), d.end(), 0xff);
  EXPECT_EQ(ref_code_512(d.data()), (std::array<uint8_t, 3>{0xff, 0xff, 0xff}));
  uint8_t f[3] = {1, 0, 0};
  EXPECT_EQ(ref_code_3(f), (std::array<uint8_t, 2>{0xaa, 0xfe}));
  uint8_t z[3] = {0, 0, 0};
  EXPECT_EQ(ref_code_3(z), (std::array<uint8_t, 2>{0xff, 0xff}));
}

// ---- Fixtures ----

struct Nand : ::testing::Test {
  void board(const char* chip = nullptr, const std::string& dir = "") {
    nand_chip_choose(chip);
    board_config cfg;
    cfg.dir = dir;
    board_create(cfg);
    ASSERT_NE(nand_chip_kind_now(), nullptr);
  }
  void SetUp() override { board(); }
};

// Spare byte positions of the controller's codes for 512 bytes of main data number s.
struct code_pos {
  uint32_t main_code, field, field_code;
};
code_pos pos_of(uint32_t s) {
  return geo().spare == 16 ? code_pos{6, 0, 9} : code_pos{16 * s + 8, 16 * s + 2, 16 * s + 11};
}

TEST_F(Nand, ProgramAndsIntoThePageAndEraseSetsTheBlockBackToFF) {
  geometry g = geo();
  fill_random(BUF, g.page, 1);
  fill_random(BUF + g.page, g.page, 2);
  std::vector<uint8_t> a = bytes(BUF, g.page), b = bytes(BUF + g.page, g.page);
  EXPECT_EQ(prog_pages(page_addr(7, 3), BUF, g.page, AREA_MAIN), ST_DONE);
  EXPECT_EQ(prog_pages(page_addr(7, 3), BUF + g.page, g.page, AREA_MAIN), ST_DONE);
  EXPECT_EQ(read_pages(page_addr(7, 3), BUF + 2 * g.page, g.page, AREA_MAIN), ST_DONE);
  std::vector<uint8_t> want(g.page);
  for (uint32_t i = 0; i < g.page; i++) want[i] = a[i] & b[i];
  EXPECT_EQ(bytes(BUF + 2 * g.page, g.page), want);
  EXPECT_EQ(erase(7) & 0xc1, 0xc0u);
  EXPECT_EQ(read_pages(page_addr(7, 0), BUF, g.page * g.ppb, AREA_MAIN), ST_DONE);
  EXPECT_EQ(bytes(BUF, g.page * g.ppb), std::vector<uint8_t>(g.page * g.ppb, 0xff));
}

// A whole block in one request, one in the other order of set-up, spare areas of consecutive pages, and
// a run crossing into the next block: each page lands where its address says.
TEST_F(Nand, RequestsOverManyPagesLandPageByPage) {
  geometry g = geo();
  uint32_t block_bytes = g.page * g.ppb;
  fill_random(BUF, block_bytes, 3);
  EXPECT_EQ(prog_pages(page_addr(20, 0), BUF, block_bytes, AREA_MAIN_ECC), ST_DONE);
  std::vector<uint8_t> main(g.page), spare(g.spare);
  for (uint32_t p = 0; p < g.ppb; p++) {
    ASSERT_TRUE(nand_chip_peek(20ull * g.ppb + p, main.data(), nullptr));
    ASSERT_EQ(main, bytes(BUF + p * g.page, g.page)) << "page " << p;
  }
  EXPECT_EQ(transfer(page_addr(20, 0), BUF + 0x100000, block_bytes, AREA_MAIN_ECC, false, false), ST_DONE);
  EXPECT_EQ(bytes(BUF + 0x100000, block_bytes), bytes(BUF, block_bytes));

  // Spares of pages 3-9 in one request.
  for (uint32_t i = 0; i < 7 * g.spare; i++) mem(BUF)[i] = static_cast<uint8_t>(i + 48);
  EXPECT_EQ(prog_pages(page_addr(21, 3), BUF, 7 * g.spare, AREA_SPARE), ST_DONE);
  for (uint32_t p = 0; p < 7; p++) {
    ASSERT_TRUE(nand_chip_peek(21ull * g.ppb + 3 + p, main.data(), spare.data()));
    EXPECT_EQ(spare, bytes(BUF + p * g.spare, g.spare)) << "spare of page " << 3 + p;
    EXPECT_EQ(main, std::vector<uint8_t>(g.page, 0xff));
  }
  EXPECT_EQ(read_pages(page_addr(21, 3), BUF + 0x1000, 7 * g.spare, AREA_SPARE), ST_DONE);
  EXPECT_EQ(bytes(BUF + 0x1000, 7 * g.spare), bytes(BUF, 7 * g.spare));

  // One block's worth from page 7 runs on into the next block.
  fill_random(BUF, block_bytes, 4);
  EXPECT_EQ(prog_pages(page_addr(30, 7), BUF, block_bytes, AREA_MAIN_ECC), ST_DONE);
  ASSERT_TRUE(nand_chip_peek(31ull * g.ppb + 6, main.data(), nullptr));
  EXPECT_EQ(main, bytes(BUF + (g.ppb - 1) * g.page, g.page));
  ASSERT_TRUE(nand_chip_peek(31ull * g.ppb + 7, main.data(), nullptr));
  EXPECT_EQ(main, std::vector<uint8_t>(g.page, 0xff));
}

// The check bytes on both page sizes equal the code computed here; erased data carries FF FF FF.
class NandCodes : public Nand, public ::testing::WithParamInterface<const char*> {
  void SetUp() override { board(GetParam()); }
};

TEST_P(NandCodes, CheckBytesInTheSpareAreTheInvertedHammingCodeOfEverySector) {
  geometry g = geo();
  fill_random(BUF, g.page, 5);
  mem(BUF)[0] = 0x01;   // a sector whose code is known by heart (AA AA AA) when the rest is zero
  memset(mem(BUF) + 1, 0, 511);
  EXPECT_EQ(prog_pages(page_addr(2, 1), BUF, g.page, AREA_MAIN_ECC), ST_DONE);
  std::vector<uint8_t> spare(g.spare);
  ASSERT_TRUE(nand_chip_peek(2ull * g.ppb + 1, nullptr, spare.data()));
  for (uint32_t s = 0; s < g.page / 512; s++) {
    std::array<uint8_t, 3> want = ref_code_512(mem(BUF) + 512 * s);
    code_pos c = pos_of(s);
    EXPECT_EQ((std::array<uint8_t, 3>{spare[c.main_code], spare[c.main_code + 1], spare[c.main_code + 2]}), want)
        << "sector " << s;
    EXPECT_EQ(spare[c.field_code], 0xff);   // no spare code without spare ECC
  }
  EXPECT_EQ(spare[pos_of(0).main_code], 0xaa);

  // Spare ECC: the 2-byte code of the field replaces what the transfer brought at its place.
  for (uint32_t i = 0; i < g.spare; i++) mem(BUF)[i] = static_cast<uint8_t>(0x30 + i);
  std::vector<uint8_t> sent = bytes(BUF, g.spare);
  EXPECT_EQ(prog_pages(page_addr(2, 2), BUF, g.spare, AREA_SPARE_ECC), ST_DONE);
  ASSERT_TRUE(nand_chip_peek(2ull * g.ppb + 2, nullptr, spare.data()));
  for (uint32_t s = 0; s < g.page / 512; s++) {
    code_pos c = pos_of(s);
    std::array<uint8_t, 2> want = ref_code_3(sent.data() + c.field);
    EXPECT_EQ((std::array<uint8_t, 2>{spare[c.field_code], spare[c.field_code + 1]}), want) << "section " << s;
    EXPECT_EQ(spare[c.field], sent[c.field]);
  }
  EXPECT_EQ(read_pages(page_addr(2, 2), BUF + 0x1000, g.spare, AREA_SPARE_ECC), ST_DONE);

  // An erased page reads clean with ECC.
  EXPECT_EQ(read_pages(page_addr(3, 0), BUF, g.page, AREA_MAIN_ECC), ST_DONE);
}

INSTANTIATE_TEST_SUITE_P(Chips, NandCodes, ::testing::Values("HY27UF082G2B", "K9F1208"));

// Bit flips on reads: one per sector is corrected, two in one sector are reported with the data as read.
struct flip_case {
  const char* name;
  std::vector<std::pair<uint32_t, int>> flips;   // byte of main-then-spare, bit
  int area;
  uint32_t status;
  bool data_as_written;
};
void PrintTo(const flip_case& c, std::ostream* os) { *os << c.name; }

class NandFlips : public Nand, public ::testing::WithParamInterface<flip_case> {};

TEST_P(NandFlips, ReadWithEccCorrectsOneBitAndReportsMore) {
  const flip_case& c = GetParam();
  geometry g = geo();
  fill_random(BUF, g.page, 6);
  ASSERT_EQ(prog_pages(page_addr(4, 0), BUF, g.page, AREA_MAIN_ECC), ST_DONE);
  for (uint32_t i = 0; i < g.spare; i++) mem(BUF + 0x2000)[i] = static_cast<uint8_t>(0x41 + i);
  for (uint32_t s = 0; s < g.page / 512; s++) memset(mem(BUF + 0x2000) + pos_of(s).main_code, 0xff, 3);
  ASSERT_EQ(prog_pages(page_addr(4, 0), BUF + 0x2000, g.spare, AREA_SPARE_ECC), ST_DONE);
  std::vector<uint8_t> main(g.page), spare(g.spare);
  ASSERT_TRUE(nand_chip_peek(4ull * g.ppb, main.data(), spare.data()));
  for (auto [byte, bit] : c.flips) nand_chip_flip(4ull * g.ppb, byte, bit, 2);
  bool spare_read = c.area == AREA_SPARE_ECC;
  uint32_t len = spare_read ? g.spare : g.page;
  for (int attempt = 0; attempt < 2; attempt++) {
    memset(mem(BUF + 0x10000), 0, len);
    EXPECT_EQ(read_pages(page_addr(4, 0), BUF + 0x10000, len, c.area), c.status) << "read " << attempt;
    std::vector<uint8_t> got = bytes(BUF + 0x10000, len);
    EXPECT_EQ(got == (spare_read ? spare : main), c.data_as_written) << "read " << attempt;
  }
  // The flips lasted two reads.
  EXPECT_EQ(read_pages(page_addr(4, 0), BUF + 0x10000, len, c.area), ST_DONE);
  EXPECT_EQ(bytes(BUF + 0x10000, len), spare_read ? spare : main);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NandFlips,
    ::testing::Values(
        flip_case{"OneDataBit", {{100, 3}}, AREA_MAIN_ECC, ST_DONE, true},
        flip_case{"LastBitOfASector", {{1535, 7}}, AREA_MAIN_ECC, ST_DONE, true},
        flip_case{"OneBitInEachSector", {{5, 0}, {600, 1}, {1100, 2}, {2047, 7}}, AREA_MAIN_ECC, ST_DONE, true},
        flip_case{"OneBitOfTheStoredCode", {{2048 + 9, 4}}, AREA_MAIN_ECC, ST_DONE, true},
        flip_case{"TwoBitsInOneSector", {{10, 0}, {300, 5}}, AREA_MAIN_ECC, ST_DONE | ST_ECC, false},
        flip_case{"TwoBitsWithoutEcc", {{10, 0}, {300, 5}}, AREA_MAIN, ST_DONE, false},
        flip_case{"OneBitOfASpareField", {{2048 + 16 + 3, 6}}, AREA_SPARE_ECC, ST_DONE, true},
        flip_case{"TwoBitsOfASpareField", {{2048 + 2, 0}, {2048 + 4, 1}}, AREA_SPARE_ECC, ST_DONE | ST_ECC, false}),
    [](const ::testing::TestParamInfo<flip_case>& i) { return std::string(i.param.name); });

// A bit that went bad in the array (poked, so it stays) is corrected on every read and stays wrong in
// the array, as a controller's correction never writes back.
TEST_F(Nand, ABitWrongInTheArrayIsCorrectedOnEveryRead) {
  geometry g = geo();
  fill_random(BUF, g.page, 15);
  ASSERT_EQ(prog_pages(page_addr(6, 2), BUF, g.page, AREA_MAIN_ECC), ST_DONE);
  std::vector<uint8_t> main(g.page), spare(g.spare);
  ASSERT_TRUE(nand_chip_peek(6ull * g.ppb + 2, main.data(), spare.data()));
  main[777] ^= 0x10;
  ASSERT_TRUE(nand_chip_poke(6ull * g.ppb + 2, main.data(), nullptr));
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(read_pages(page_addr(6, 2), BUF + 0x10000, g.page, AREA_MAIN_ECC), ST_DONE);
    EXPECT_EQ(bytes(BUF + 0x10000, g.page), bytes(BUF, g.page));
  }
  EXPECT_EQ(nandc_stats().corrected, 3u);
  EXPECT_EQ(read_pages(page_addr(6, 2), BUF + 0x10000, g.page, AREA_MAIN), ST_DONE);
  EXPECT_EQ(mem(BUF + 0x10000)[777], mem(BUF)[777] ^ 0x10);
  std::vector<uint8_t> after(g.spare);
  nand_chip_peek(6ull * g.ppb + 2, nullptr, after.data());
  EXPECT_EQ(after, spare) << "a poke of the main bytes alone leaves the spare";
}

TEST_F(Nand, ZerosProgrammedWithoutEccOverAnEccPageReadUncorrectable) {
  geometry g = geo();
  uint32_t block_bytes = g.page * g.ppb;
  fill_random(BUF, block_bytes, 7);
  ASSERT_EQ(prog_pages(page_addr(9, 0), BUF, block_bytes, AREA_MAIN_ECC), ST_DONE);
  memset(mem(BUF), 0, block_bytes);
  ASSERT_EQ(prog_pages(page_addr(9, 0), BUF, block_bytes, AREA_MAIN), ST_DONE);
  EXPECT_EQ(read_pages(page_addr(9, 0), BUF, block_bytes, AREA_MAIN_ECC), ST_DONE | ST_ECC);
  // Against zeros, a sector of odd parity looks like one flipped bit (every parity pair differs), so a
  // single-error code "corrects" it; the even ones are reported.
  nandc_counters c = nandc_stats();
  EXPECT_GT(c.uncorrectable, 0u);
  EXPECT_EQ(c.corrected + c.uncorrectable, g.ppb * (g.page / 512));
}

// Command done on line 16 and DMA done on line 17, cleared by either acknowledgement of each.
TEST_F(Nand, BothLinesRiseAtTheEndOfARequestAndEitherAcknowledgementClearsCommandDone) {
  geometry g = geo();
  for (int way = 0; way < 2; way++) {
    wr(CMD_CTRL, control_for(AREA_MAIN, false, 0));
    writel(DMA0_STA, 0);
    writel(DMA0_SRC, NANDC_DATA_PORT);
    writel(DMA0_DST, BUF);
    writel(DMA0_CTRL, 0x80000000u | DMA_ATTR_DST_INC | g.page);
    wr(DMA_ADDR, 0);
    wr(DMA_CTRL, g.page | DMA_READ);
    EXPECT_FALSE(intc_line_level(NANDC_CMD_LINE));
    EXPECT_TRUE(rd(DMA_CTRL) & 0x80000000u);
    run_for(5 * SIM_MS);
    EXPECT_FALSE(rd(DMA_CTRL) & 0x80000000u);
    EXPECT_TRUE(intc_line_level(NANDC_CMD_LINE));
    EXPECT_TRUE(intc_line_level(NANDC_DMA_LINE));
    EXPECT_EQ(rd(INT_STATUS) & 1, 1u);
    EXPECT_EQ(rd(NAND_INT) & 1, 1u);
    if (way == 0)
      wr(INT_STATUS, 1);   // the flash-I/O handler's write-back
    else
      wr(NAND_INT, 0);   // the NAND command-done work
    EXPECT_FALSE(intc_line_level(NANDC_CMD_LINE));
    EXPECT_EQ(rd(INT_STATUS) & 1, 0u);
    EXPECT_TRUE(intc_line_level(NANDC_DMA_LINE));
    wr(DMA_STATUS, rd(DMA_STATUS));
    EXPECT_FALSE(intc_line_level(NANDC_DMA_LINE));
    EXPECT_EQ(rd(DMA_STATUS), 0u);
    EXPECT_EQ(readl(DMA0_STA) & 0x00400000u, 0x00400000u);   // the channel finished too
  }
  // A command without data raises only command done.
  command(0, READ_STATUS);
  EXPECT_FALSE(intc_line_level(NANDC_DMA_LINE));
}

// The chips answer by the address's chip bits, and only on the chip enables that are given to them.
struct bank_case {
  const char* chip;
  uint32_t id;
  uint32_t chips;
};
void PrintTo(const bank_case& c, std::ostream* os) { *os << c.chip; }
class NandBanks : public Nand, public ::testing::WithParamInterface<bank_case> {
  void SetUp() override { board(GetParam().chip); }
};

TEST_P(NandBanks, IdAnswersOnEveryChipEnableThatHasAChip) {
  const bank_case& c = GetParam();
  const nand_chip_kind* k = nand_chip_kind_now();
  uint64_t chip_bytes = uint64_t{k->page_size} * k->pages_per_block * k->blocks_per_chip;
  command(0, RESET);
  EXPECT_EQ(command(0, READ_ID), c.id);
  EXPECT_EQ(command(chip_bytes, READ_ID), 0u) << "chip enable 1 not given to the chips yet";
  writel(NANDC_SYSREG, readl(NANDC_SYSREG) | NANDC_SYSREG_CE);
  writel(GPIO1 + 0x18, readl(GPIO1 + 0x18) | 1u << (47 - 32) | 1u << (52 - 32) | 1u << (53 - 32));
  for (uint32_t bank = 0; bank < 4; bank++)
    EXPECT_EQ(command(bank * chip_bytes, READ_ID), bank < c.chips ? c.id : 0u) << "bank " << bank;
  EXPECT_EQ(command(0, READ_STATUS), 0xe0u);
  if (c.chips > 1) {
    // Data on the last chip stays there.
    uint64_t last = (c.chips - 1) * chip_bytes + page_addr(5, 1);
    fill_random(BUF, k->page_size, 8);
    EXPECT_EQ(prog_pages(last, BUF, k->page_size, AREA_MAIN_ECC), ST_DONE);
    EXPECT_EQ(read_pages(last, BUF + 0x10000, k->page_size, AREA_MAIN_ECC), ST_DONE);
    EXPECT_EQ(bytes(BUF + 0x10000, k->page_size), bytes(BUF, k->page_size));
    EXPECT_EQ(read_pages(page_addr(5, 1), BUF + 0x10000, k->page_size, AREA_MAIN), ST_DONE);
    EXPECT_EQ(bytes(BUF + 0x10000, k->page_size), std::vector<uint8_t>(k->page_size, 0xff));
    writel(GPIO1 + 0x18, 0);
    EXPECT_EQ(read_pages(last, BUF, k->page_size, AREA_MAIN), ST_BAD);
    EXPECT_EQ(command(last, ERASE) & 0x40, 0u) << "no chip answered: not ready";
  }
}

INSTANTIATE_TEST_SUITE_P(Chips, NandBanks,
                         ::testing::Values(bank_case{"HY27UF082G2B", 0xADDA1095u, 1},
                                           bank_case{"K9F1208", 0xEC76A5C0u, 1}, bank_case{"K9K8G08", 0xECD35195u, 1},
                                           bank_case{"K9WAG08", 0xECD35195u, 2}, bank_case{"K9NBG08", 0xECD35195u, 4},
                                           bank_case{"ECF1801D", 0xECF1801Du, 1},
                                           bank_case{"UNLISTED", 0x9A3C1095u, 1}),
                         [](const ::testing::TestParamInfo<bank_case>& i) { return std::string(i.param.chip); });

TEST_F(Nand, ArrayOperationsTakeTheChipsTimesAndShowBusyMeanwhile) {
  geometry g = geo();
  sim_time_t t0 = sim_now();
  read_pages(page_addr(1, 0), BUF, g.page, AREA_MAIN);
  sim_time_t read = sim_now() - t0;
  EXPECT_GE(read, 25 * SIM_US + 2048 * 20);
  EXPECT_LT(read, 200 * SIM_US);
  t0 = sim_now();
  prog_pages(page_addr(1, 0), BUF, 4 * g.page, AREA_MAIN);
  EXPECT_GE(sim_now() - t0, 4 * 250 * SIM_US);
  wr(CMD_CTRL, CONTROL);
  wr(CMD, static_cast<uint32_t>(page_addr(1, 0)) | ERASE);
  run_for(500 * SIM_US);
  EXPECT_TRUE(nandc_busy());
  EXPECT_EQ(rd(STATUS) & 0x40, 0u);
  wr(CMD, READ_STATUS);   // refused while the erase runs
  EXPECT_EQ(nandc_stats().refused, 1u);
  t0 = sim_now();
  wait_done(false);
  EXPECT_GE(sim_now() - t0, 1400 * SIM_US);
  EXPECT_EQ(rd(STATUS), 0xe0u);
}

// Injected failures and write protection show in the status and leave the array as it was.
TEST_F(Nand, FailingBlocksAndWriteProtectionFailWithTheStatusBit) {
  geometry g = geo();
  fill_random(BUF, g.page, 9);
  nand_chip_fail_block(12, true, false);
  EXPECT_EQ(prog_pages(page_addr(12, 0), BUF, g.page, AREA_MAIN_ECC), ST_DONE);
  EXPECT_EQ(rd(STATUS), 0xe1u);
  std::vector<uint8_t> main(g.page);
  nand_chip_peek(12ull * g.ppb, main.data(), nullptr);
  EXPECT_EQ(main, std::vector<uint8_t>(g.page, 0xff));
  EXPECT_EQ(command(page_addr(12, 0), READ_STATUS), 0xe1u);
  EXPECT_EQ(erase(12), 0xe0u);
  nand_chip_fail_block(12, false, true);
  EXPECT_EQ(erase(12), 0xe1u);
  EXPECT_EQ(prog_pages(page_addr(12, 0), BUF, g.page, AREA_MAIN_ECC), ST_DONE);
  EXPECT_EQ(rd(STATUS), 0xe0u);

  // GPIO 39 driven low protects the chips.
  writel(GPIO1 + 0x2c, 1);
  writel(GPIO1 + 0x28, 1u << 7);
  writel(GPIO1 + 0x04, 1u << 7);
  writel(GPIO1 + 0x00, 0);
  EXPECT_EQ(erase(12) & 0x81, 0x01u);
  EXPECT_EQ(prog_pages(page_addr(13, 0), BUF, g.page, AREA_MAIN), ST_DONE);
  EXPECT_EQ(rd(STATUS) & 0x81, 0x01u);
  nand_chip_peek(12ull * g.ppb, main.data(), nullptr);
  EXPECT_EQ(main, bytes(BUF, g.page)) << "the protected erase left the page";
  writel(GPIO1 + 0x00, 1u << 7);
  EXPECT_EQ(prog_pages(page_addr(13, 0), BUF, g.page, AREA_MAIN), ST_DONE);
  EXPECT_EQ(rd(STATUS), 0xe0u);
}

TEST_F(Nand, CopyBackCopiesPageAndSpareWithinTheChip) {
  geometry g = geo();
  fill_random(BUF, g.page, 10);
  ASSERT_EQ(prog_pages(page_addr(40, 0), BUF, g.page, AREA_MAIN_ECC), ST_DONE);
  for (uint64_t to : {42, 43}) {   // either plane
    wr(CB_DEST, static_cast<uint32_t>(page_addr(to, 5)));
    EXPECT_EQ(command(page_addr(40, 0), COPYBACK), 0xe0u);
    std::vector<uint8_t> m1(g.page), s1(g.spare), m2(g.page), s2(g.spare);
    nand_chip_peek(40ull * g.ppb, m1.data(), s1.data());
    nand_chip_peek(to * g.ppb + 5, m2.data(), s2.data());
    EXPECT_EQ(m1, m2);
    EXPECT_EQ(s1, s2);
    EXPECT_EQ(read_pages(page_addr(to, 5), BUF + 0x10000, g.page, AREA_MAIN_ECC), ST_DONE);
    EXPECT_EQ(bytes(BUF + 0x10000, g.page), bytes(BUF, g.page));
  }
}

// A page cannot be copied back from one chip to another.
class NandTwoChips : public Nand {
  void SetUp() override { board("K9WAG08"); }
};

TEST_F(NandTwoChips, CopyBackToTheOtherChipFailsAndLeavesIt) {
  geometry g = geo();
  uint64_t chip_bytes = uint64_t{g.page} * g.ppb * nand_chip_kind_now()->blocks_per_chip;
  writel(NANDC_SYSREG, NANDC_SYSREG_CE);
  writel(GPIO1 + 0x18, 1u << (47 - 32));
  fill_random(BUF, g.page, 14);
  ASSERT_EQ(prog_pages(page_addr(40, 0), BUF, g.page, AREA_MAIN_ECC), ST_DONE);
  uint64_t to = chip_bytes + page_addr(40, 1);
  wr(CB_DEST, static_cast<uint32_t>(to));
  EXPECT_EQ(command(page_addr(40, 0), COPYBACK), 0xe1u);
  EXPECT_EQ(read_pages(to, BUF + 0x10000, g.page, AREA_MAIN), ST_DONE);
  EXPECT_EQ(bytes(BUF + 0x10000, g.page), std::vector<uint8_t>(g.page, 0xff));
}

// Requests that cannot run end with bit 27 alone, and the DMA still finishes.
TEST_F(Nand, RequestsBeyondTheDeviceOrOutOfShapeEndWithTheErrorBit) {
  geometry g = geo();
  uint64_t end = nand_chip_pages() * g.page;
  EXPECT_EQ(read_pages(end, BUF, g.page, AREA_MAIN), ST_BAD);
  EXPECT_EQ(readl(DMA0_STA) & 0x00400000u, 0x00400000u);
  EXPECT_EQ(read_pages(end - g.page, BUF, 2 * g.page, AREA_MAIN), ST_BAD);
  EXPECT_EQ(prog_pages(end - g.page, BUF, 2 * g.page, AREA_MAIN), ST_BAD);
  EXPECT_EQ(read_pages(page_addr(1, 0) + g.spare, BUF, 16, AREA_SPARE), ST_BAD) << "column past the spare";
  EXPECT_EQ(nand_chip_stats().page_programs, 0u);
  EXPECT_EQ(nandc_stats().bad_requests, 4u);
  // A good request afterwards works.
  EXPECT_EQ(read_pages(page_addr(1, 0), BUF, g.page, AREA_MAIN), ST_DONE);
}

// Sector-addressed requests: a column inside the first page.
TEST_F(Nand, ColumnAddressesStartInsideThePage) {
  geometry g = geo();
  fill_random(BUF, 3 * 512, 11);
  EXPECT_EQ(prog_pages(page_addr(50, 0) + 2 * 512, BUF, 3 * 512, AREA_MAIN_ECC), ST_DONE);
  std::vector<uint8_t> main(g.page), spare(g.spare);
  nand_chip_peek(50ull * g.ppb, main.data(), spare.data());
  EXPECT_EQ(std::vector<uint8_t>(main.begin(), main.begin() + 1024), std::vector<uint8_t>(1024, 0xff));
  EXPECT_EQ(std::vector<uint8_t>(main.begin() + 1024, main.end()), bytes(BUF, 1024));
  EXPECT_EQ((std::array<uint8_t, 3>{spare[16 * 3 + 8], spare[16 * 3 + 9], spare[16 * 3 + 10]}),
            ref_code_512(mem(BUF) + 512));
  nand_chip_peek(50ull * g.ppb + 1, main.data(), nullptr);
  EXPECT_EQ(std::vector<uint8_t>(main.begin(), main.begin() + 512), bytes(BUF + 1024, 512));
  EXPECT_EQ(read_pages(page_addr(50, 0) + 3 * 512, BUF + 0x10000, 2 * 512, AREA_MAIN_ECC), ST_DONE);
  EXPECT_EQ(bytes(BUF + 0x10000, 1024), bytes(BUF + 512, 1024));
  // Spare sections by column: section 2 of page 0 and on.
  for (int i = 0; i < 32; i++) mem(BUF)[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(prog_pages(page_addr(51, 0) + 2 * 16, BUF, 32, AREA_SPARE), ST_DONE);
  nand_chip_peek(51ull * g.ppb, nullptr, spare.data());
  EXPECT_EQ(std::vector<uint8_t>(spare.begin() + 32, spare.end()), bytes(BUF, 32));
  EXPECT_EQ(spare[31], 0xff);
}

// ---- The board directory ----

std::string make_dir() { return scratch_dir("nandc_test"); }

// Runs 'body' on a board of its own over 'dir', in a child process (one board per process).
template <typename F>
int in_child(F body) {
  pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST(NandBoardDir, WhatWasProgrammedOutlivesTheBoardAndTheConfigurationChoosesTheChip) {
  std::string dir = make_dir();
  ASSERT_FALSE(dir.empty());
  {
    std::ofstream cfg(dir + "/" + NAND_BOARD_CONFIG);
    cfg << "# the NAND of this board\nchip = K9F1208\nfactory_bad = 3 4000\n";
  }
  int child = in_child([&] {
    board_config cfg;
    cfg.dir = dir;
    board_create(cfg);
    EXPECT_EQ(command(0, READ_ID), 0xEC76A5C0u);
    fill_random(BUF, 512 * 32, 12);
    EXPECT_EQ(prog_pages(page_addr(100, 0), BUF, 512 * 32, AREA_MAIN_ECC), ST_DONE);
    EXPECT_EQ(erase(3), 0xe0u);   // erasing a factory-bad block clears its mark, as on a real chip
    board_finish();
  });
  ASSERT_EQ(child, 0);
  board_config cfg;
  cfg.dir = dir;
  board_create(cfg);
  EXPECT_STREQ(nand_chip_kind_now()->name, "K9F1208");
  fill_random(BUF, 512 * 32, 12);
  EXPECT_EQ(read_pages(page_addr(100, 0), BUF + 0x100000, 512 * 32, AREA_MAIN_ECC), ST_DONE);
  EXPECT_EQ(bytes(BUF + 0x100000, 512 * 32), bytes(BUF, 512 * 32));
  std::vector<uint8_t> spare(16);
  nand_chip_peek(4000ull * 32 + 1, nullptr, spare.data());
  EXPECT_EQ(spare[5], 0x00) << "factory mark in page 1";
  nand_chip_peek(4000ull * 32 + 2, nullptr, spare.data());
  EXPECT_EQ(spare[5], 0xff);
  nand_chip_peek(3ull * 32, nullptr, spare.data());
  EXPECT_EQ(spare[5], 0xff) << "the erased mark stays erased: marks are made only with a new NAND";
  // A block programmed by the earlier board is really erased by this one.
  EXPECT_EQ(erase(100), 0xe0u);
  std::vector<uint8_t> page(512);
  nand_chip_peek(100ull * 32 + 5, page.data(), spare.data());
  EXPECT_EQ(page, std::vector<uint8_t>(512, 0xff));
  EXPECT_EQ(spare, std::vector<uint8_t>(16, 0xff));
}

uint64_t allocated(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : ~0ull;
}

TEST(NandBoardDir, AFreshNandCostsNothingAndAnErasedBlockIsGivenBack) {
  std::string dir = make_dir();
  ASSERT_FALSE(dir.empty());
  board_config cfg;
  cfg.dir = dir;
  board_create(cfg);
  std::string main = dir + "/" + NAND_BOARD_MAIN, spare = dir + "/" + NAND_BOARD_SPARE;
  struct stat st;
  ASSERT_EQ(stat(main.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), 256ull << 20);
  EXPECT_LT(allocated(main), 64u * 1024);
  EXPECT_LT(allocated(spare), 64u * 1024);
  std::ifstream in(dir + "/" + NAND_BOARD_CONFIG);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "chip = HY27UF082G2B");
  geometry g = geo();
  fill_random(BUF, g.page * g.ppb, 13);
  ASSERT_EQ(prog_pages(page_addr(60, 0), BUF, g.page * g.ppb, AREA_MAIN_ECC), ST_DONE);
  EXPECT_GE(allocated(main), uint64_t{g.page} * g.ppb);
  EXPECT_EQ(erase(60), 0xe0u);
  EXPECT_LT(allocated(main), 64u * 1024);
}

TEST(NandBoardDir, AnUnknownChipInTheConfigurationLeavesTheBoardWithoutNand) {
  std::string dir = make_dir();
  ASSERT_FALSE(dir.empty());
  {
    std::ofstream cfg(dir + "/" + NAND_BOARD_CONFIG);
    cfg << "chip = NO_SUCH_CHIP\n";
  }
  board_config cfg;
  cfg.dir = dir;
  board_create(cfg);
  EXPECT_EQ(nand_chip_kind_now(), nullptr);
  EXPECT_EQ(command(0, READ_ID), 0u);
  EXPECT_EQ(read_pages(0, BUF, 2048, AREA_MAIN), ST_BAD);
}

}   // namespace nandc_test
