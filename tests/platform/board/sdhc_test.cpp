// The SD host controller model driven through its registers by a small test program, as a driver
// would: card identification for every card kind, SDMA transfers across buffer boundaries, automatic
// CMD12, interrupt status and lines, injected faults, card removal and power cuts. What lands on the
// card image is judged by cmp, mtools and fsck.fat.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "board_program.h"
#include "board_run.h"
#include "chips/sdcard.h"
#include "cpu.h"
#include "io.h"
#include "sim.h"
#include "soc/nandc.h"
#include "soc/sdhc.h"
#include "tests/harness/scratch_dir.h"

namespace sdhc_test {

// Register offsets and bits, as a driver names them.
constexpr uint32_t SDMA = 0x00, BLKSZ = 0x04, BLKCNT = 0x06, ARG = 0x08, XFR = 0x0c, CMD = 0x0e;
constexpr uint32_t RESP = 0x10, PRESENT = 0x24, HOSTCTL = 0x28, CLKCTL = 0x2c, TMOCTL = 0x2e, RESET = 0x2f;
// NIS and EIS latch an event only where NIS_EN and EIS_EN allow it; NIS_SIG and EIS_SIG then
// decide whether a latched bit drives the interrupt line.
constexpr uint32_t NIS = 0x30, EIS = 0x32, NIS_EN = 0x34, EIS_EN = 0x36, NIS_SIG = 0x38, EIS_SIG = 0x3a;
// These two are offsets from FIO_BASE, unlike the others, so they must not go through rd() or
// wr(), which add SDHC_BASE.
constexpr uint32_t FIO_DMA_CTRL = 0x80, FIO_CTRL = 0x00;
// Low byte of the command register: bits 1-0 give the answer's length (1: 136 bits, 2: 48 bits, 3:
// 48 bits with busy), bit 3 asks for the CRC check and bit 4 for the index check. R3 asks for
// neither.
constexpr uint16_t R_NONE = 0x00, R1 = 0x1a, R1B = 0x1b, R2 = 0x09, R3 = 0x02;
constexpr uint16_t DATA = 0x20;
[[maybe_unused]] constexpr uint16_t NIS_CC = 1, NIS_TC = 2, NIS_DMA = 8, NIS_INS = 0x40, NIS_REM = 0x80,
                                    NIS_ERR = 0x8000;
[[maybe_unused]] constexpr uint16_t E_CMD_TMO = 1, E_CMD_CRC = 2, E_DATA_TMO = 0x10, E_DATA_CRC = 0x20,
                                    E_ACMD12 = 0x100;
// Guest address of the transfer buffers; the test side reaches the same bytes through dram_ptr().
constexpr uint32_t BUF = 0xc0200000u;

uint32_t rd(uint32_t off) { return readl(SDHC_BASE + off); }
uint16_t rdw(uint32_t off) { return readw(SDHC_BASE + off); }
void wr(uint32_t off, uint32_t v) { writel(SDHC_BASE + off, v); }
void wrw(uint32_t off, uint16_t v) { writew(SDHC_BASE + off, v); }
void wrb(uint32_t off, uint8_t v) { writeb(SDHC_BASE + off, v); }

void wait_ns(sim_time_t ns) {
  sim_time_t until = sim_now() + ns;
  while (sim_now() < until) cpu_relax();
}

// Waits for any of 'bits' (or an error) in the normal status; gives the error status and clears all.
uint16_t wait_status(uint16_t bits, sim_time_t limit = 4 * SIM_S) {
  // The deadline is in simulated time. On expiry 0xffff comes back and nothing is acknowledged;
  // callers that test for nonzero take it as a failure.
  sim_time_t until = sim_now() + limit;
  uint16_t nis = 0;
  while (((nis = rdw(NIS)) & (bits | NIS_ERR)) == 0) {
    if (sim_now() > until) return 0xffff;
    cpu_relax();
  }
  uint16_t eis = rdw(EIS);
  // Only the awaited bits are written back. A DMA or transfer-complete bit latched together with
  // command-complete thus survives for the loop in data_cmd().
  wrw(NIS, nis & bits);
  wrw(EIS, eis);
  return eis;
}

// What the test program remembers about the selected card. rca stays 0 until identification
// assigns an address, which is what CMD55 must carry before that point.
struct host {
  uint32_t resp[4] = {};
  uint16_t rca = 0;
  int width = 1;
};

// One command without data; returns the error status (0: answered cleanly).
uint16_t cmd(host& h, uint8_t index, uint32_t arg, uint16_t type) {
  while (rd(PRESENT) & 1) cpu_relax();
  // The argument goes first because the write to the command register starts the command. CMD8
  // with R1, for example, is written as 0x081a.
  wr(ARG, arg);
  wrw(CMD, static_cast<uint16_t>(index << 8 | type));
  uint16_t e = wait_status(NIS_CC);
  // The response registers are copied even after an error, so resp means something only when the
  // returned status is 0.
  for (int i = 0; i < 4; i++) h.resp[i] = rd(RESP + 4 * i);
  if (type == R1B && e == 0) {
    while (rd(PRESENT) & 2) cpu_relax();
    // The end of busy also latches transfer-complete. Left set, it would look like the end of the
    // next data_cmd() before that transfer had finished.
    wrw(NIS, NIS_TC);
  }
  return e;
}

uint16_t acmd(host& h, uint8_t index, uint32_t arg, uint16_t type) {
  // CMD55 makes the card read the next command as an application command. If it fails, the second
  // command is not sent, as the card would take it for an ordinary one.
  uint16_t e = cmd(h, 55, static_cast<uint32_t>(h.rca) << 16, R1);
  return e ? e : cmd(h, index, arg, type);
}

void set_clock(uint32_t div) {
  // Bit 0 starts the internal clock, bit 1 reports it stable and bit 2 passes it to the card. The
  // first write leaves bit 2 off, so the card sees no clock while the divider settles.
  wrw(CLKCTL, static_cast<uint16_t>(div << 8 | 1));
  while ((rdw(CLKCTL) & 2) == 0) cpu_relax();
  // The card clock is 48 MHz / (2 * div), and div 0 passes 48 MHz undivided: 128 gives 187.5 kHz
  // and 1 gives 24 MHz.
  wrw(CLKCTL, static_cast<uint16_t>(div << 8 | 5));
}

// Changes the host's side only. The card has to be switched by its own command, or the two
// disagree about the data lines in the next transfer.
void set_width(host& h, int width) {
  h.width = width;
  writeb(SDHC_BASE + HOSTCTL, width == 8 ? 0x08 : width == 4 ? 0x02 : 0);
}

// A data command moving 'blocks' blocks of 'size' bytes at 'addr' by SDMA with the boundary code.
// At each DMA stop the test restarts at the address the controller reached, as the standard host
// reads it. Returns the error status of the transfer (or of the command).
struct xfer_result {
  // 0 for a clean transfer, 0xffff when no end or error showed before the deadline, otherwise the
  // error bits.
  uint16_t eis;
  // Number of SDMA boundary stops that were restarted.
  int pauses;
  uint16_t nis = 0;   // the normal status at the end
};
xfer_result data_cmd(host& h, uint8_t index, uint32_t arg, uint32_t addr, uint16_t blocks, uint16_t size, bool read,
                     bool multi, int boundary_code = 7, bool auto12 = true) {
  while (rd(PRESENT) & 3) cpu_relax();
  wr(SDMA, addr);
  // The boundary is 4 KB << code, so 0 stops at each 4 KB address boundary and 7 at each 512 KB
  // one. Code 7 with 512-byte blocks is written as 0x7200.
  wrw(BLKSZ, static_cast<uint16_t>(boundary_code << 12 | size));
  wrw(BLKCNT, blocks);
  wr(ARG, arg);
  // Bit 0 turns DMA on, 0x10 means card to host, 0x20 multi-block, 0x02 makes the block count
  // valid and 0x04 adds the automatic CMD12. A multi-block write gives 0x27, a single read 0x11;
  // without 0x02 the count register plays no part.
  uint16_t mode = 1 | (read ? 0x10 : 0) | (multi ? 0x20 | 0x02 | (auto12 ? 0x04 : 0) : 0);
  // One 32-bit write fills the mode (low half) and the command (high half), so the mode is in
  // place when the command starts. For CMD25 with automatic CMD12 the value is 0x193a0027.
  wr(XFR, static_cast<uint32_t>(index << 8 | DATA | R1) << 16 | mode);
  uint16_t e = wait_status(NIS_CC);
  h.resp[0] = rd(RESP);
  // A failed command has no data phase to wait for, so pauses and nis stay 0.
  if (e) return {e, 0};
  int pauses = 0;
  for (;;) {
    uint16_t nis;
    // Each stop starts a new 10 s limit, so the limit bounds a single stretch between stops and
    // not the whole transfer.
    sim_time_t until = sim_now() + 10 * SIM_S;
    while (((nis = rdw(NIS)) & (NIS_TC | NIS_DMA | NIS_ERR)) == 0 && sim_now() < until) cpu_relax();
    // The DMA stop is handled before the end. If both bits are seen at once, only NIS_DMA is
    // acknowledged and the next round still finds NIS_TC.
    if (nis & NIS_DMA) {
      wrw(NIS, NIS_DMA);
      pauses++;
      // Looks like a no-op but is the restart: the register reads as the address reached, and
      // writing it makes the controller go on from there.
      wr(SDMA, rd(SDMA));
      continue;
    }
    uint16_t eis = rdw(EIS);
    // Everything seen is acknowledged, including card insertion or removal, so a caller learns of
    // those from the returned nis and not from the register.
    wrw(NIS, nis);
    wrw(EIS, eis);
    if ((nis & (NIS_TC | NIS_ERR)) == 0) return {0xffff, pauses, nis};
    return {eis, pauses, nis};
  }
}

// Controller start-up as a driver does it, with the flash-I/O pins given to SD slot 'slot'.
void host_start(int slot) {
  // The full reset comes first because it would wipe the settings made below; the bit clears
  // itself when the reset is finished.
  wrb(RESET, 1);
  while (readb(SDHC_BASE + RESET) & 1) cpu_relax();
  // Longest data timeout: 2^27 cycles of 48 MHz, about 2.8 s. Tests that expect a timeout lower it
  // after this call.
  writeb(SDHC_BASE + TMOCTL, 0x0e);
  // Without the two enables no status bit would latch, and each wait_status() would run to its
  // limit.
  wrw(NIS_EN, 0x01cf), wrw(EIS_EN, 0x01ff), wrw(NIS_SIG, 0x01cf), wrw(EIS_SIG, 0x01ff);
  // Both bits set hand the pins to the SD controller. With 0 they belong to the NAND controller
  // and no card answers.
  writel(FIO_BASE + FIO_DMA_CTRL, 3u << 28);
  writel(FIO_BASE + FIO_CTRL, slot ? 1 : 0);
  // Power control: bus power on at 3.3 V.
  writeb(SDHC_BASE + 0x29, 0x0f);
  set_clock(128);   // 187.5 kHz for identification
}

// The raw outcome of sd_init(). csd and cid keep the response register's layout and must pass
// through r2_words() before bits() can pick fields.
struct init_result {
  // Usually the number of the command that failed. 410 means the card never reported ready and 60
  // that the data transfer of CMD6 failed.
  int err = 0;   // step that failed, 0: none
  uint32_t ocr = 0;
  uint32_t csd[4] = {};
  uint32_t cid[4] = {};
  int width = 1;
  bool high_speed = false;
};

// SD memory identification up to 4-bit transfer at the highest clock the card takes.
init_result sd_init(host& h) {
  init_result r;
  cmd(h, 0, 0, R_NONE);
  // A card that knows CMD8 echoes the argument 0x1aa. One that stays silent is treated as version
  // 1: it is put back to idle with CMD0, is not offered high capacity and is not sent CMD6.
  bool v2 = cmd(h, 8, 0x1aa, R1) == 0 && (h.resp[0] & 0xfff) == 0x1aa;
  if (!v2) cmd(h, 0, 0, R_NONE);
  for (int i = 0;; i++) {
    // Bit 30 announces support for high capacity and 0x00ff8000 is the voltage window. The comma
    // expression here and below stores the step number and then returns r.
    if (acmd(h, 41, 0x00ff8000u | (v2 ? 0x40000000u : 0), R3)) return r.err = 41, r;
    if (h.resp[0] & 0x80000000u) break;
    // Bit 31 shows power-up finished. The card gets about a thousand tries with 1 ms between them.
    if (i > 1000) return r.err = 410, r;
    wait_ns(SIM_MS);
  }
  r.ocr = h.resp[0];
  if (cmd(h, 2, 0, R2)) return r.err = 2, r;
  memcpy(r.cid, h.resp, sizeof r.cid);
  if (cmd(h, 3, 0, R1)) return r.err = 3, r;
  // An SD card chooses its own address and publishes it in the top half of the CMD3 answer. Later
  // addressed commands depend on it.
  h.rca = static_cast<uint16_t>(h.resp[0] >> 16);
  // CMD9 has to come before CMD7, since the card gives its CSD only while it is not selected.
  if (cmd(h, 9, static_cast<uint32_t>(h.rca) << 16, R2)) return r.err = 9, r;
  memcpy(r.csd, h.resp, sizeof r.csd);
  if (cmd(h, 7, static_cast<uint32_t>(h.rca) << 16, R1B)) return r.err = 7, r;
  // The card changes to 4 bits first and the host follows. The command line is unaffected, so
  // nothing goes wrong between the two steps.
  if (acmd(h, 6, 2, R1)) return r.err = 6, r;
  set_width(h, 4);
  r.width = 4;
  set_clock(1);   // 24 MHz
  if (v2) {
    // CMD6 switch to high speed, then the clock beyond 25 MHz.
    xfer_result x = data_cmd(h, 6, 0x80fffff1u, BUF + 0x100000, 1, 64, true, false);
    // 0x80fffff1 asks to switch group 1 to function 1 and leaves the other groups alone (0xf
    // each). The card answers with a 64-byte status block.
    if (x.eis) return r.err = 60, r;
    auto* st = static_cast<uint8_t*>(dram_ptr(BUF + 0x100000));
    // The low half of byte 16 is the function group 1 really took. Only 1 allows the faster clock;
    // a card that refused stays at 24 MHz.
    if ((st[16] & 0xf) == 1) {
      r.high_speed = true;
      set_clock(0);   // 48 MHz
    }
  }
  // Fixes the block length at 512 bytes, which standard-capacity cards would otherwise take from
  // their own default.
  if (cmd(h, 16, 512, R1)) return r.err = 16, r;
  return r;
}

// Runs 'body' as the firmware of a bare board with the controller attached.
std::function<void()> g_body;
// Set by the board program and polled by run(). It is also set when a fatal assertion inside the
// body fails, since that only returns from the lambda.
bool g_done = false;
// Firmware has nowhere to return to, so it spins after the body until run() stops stepping the
// board.
void body_program(uint32_t, uint32_t, uint32_t) {
  g_body();
  g_done = true;
  for (;;) cpu_relax();
}
BOARD_PROGRAM(sdhc_body, body_program);

// Gives each test a fresh board with the SD and NAND controllers attached and a directory for its
// images. The test's code runs as firmware through run(), while checks on images and card
// registers follow outside it.
struct Sdhc : ::testing::Test {
  std::string dir;
  void SetUp() override {
    dir = scratch_dir("sdhc_test");
    board_config cfg;
    cfg.bare = true;
    board_create(cfg);
    sdhc_attach();
    nandc_attach();   // the page that routes the pins
  }
  // Both slots are ejected whether or not they hold a card; some tests have already ejected slot 0
  // themselves.
  void TearDown() override {
    sdcard_eject(0);
    sdcard_eject(1);
  }
  std::string path(const char* name) const { return dir + "/" + name; }
  // A 4 GB high-capacity card in slot 0.
  void insert_sdhc(sdcard_options opt = {}) {
    // The size is fixed here and overrides one set by the caller; the other options pass through.
    opt.size = 4ull << 30;
    ASSERT_EQ(sdcard_insert(0, path("card.img"), SDCARD_SDHC, opt), 0);
  }
  // Runs 'body' with the card identified and in transfer state at 4 bits.
  void run_ready(std::function<void(host&)> body) {
    // If identification fails, the assertion leaves this lambda without calling body and run()
    // still ends normally. Results a test collects must therefore start with values it can tell
    // from success where that matters.
    run([&] {
      host_start(0);
      host h;
      ASSERT_EQ(sd_init(h).err, 0);
      body(h);
    });
  }
  // Steps the board in 10 ms slices until the body is done, the CPU halts or the simulated-time
  // limit passes. Locals captured by reference are filled in when it returns.
  void run(std::function<void()> body, sim_time_t limit = 60 * SIM_S) {
    g_body = std::move(body);
    g_done = false;
    board_power_on("sdhc_body", 0, 0, 0);
    sim_time_t until = sim_now() + limit;
    while (!g_done && sim_now() < until && !cpu_halted()) board_run_for(10 * SIM_MS);
    ASSERT_TRUE(g_done) << (cpu_halted() ? cpu_halt_reason() : "the program did not finish");
  }
};

// Picks len bits (at most 32) from bit 'start' upwards, numbered as in the card's registers.
// Fields may cross words: bits(csd, 62, 12) takes bits 62-63 from words[2] and 64-73 from
// words[1].
uint32_t bits(const uint32_t* words, int start, int len) {
  // The driver's response words: word 0 = bits 127-96 of the register ... word 3 = bits 31-0.
  uint64_t v = 0;
  for (int i = 0; i < len; i++) {
    int b = start + i;
    v |= static_cast<uint64_t>((words[3 - b / 32] >> (b % 32)) & 1) << i;
  }
  return static_cast<uint32_t>(v);
}

// The response register holds bits 127-8 of a 136-bit answer: shift it into the driver's layout.
void r2_words(const uint32_t* reg, uint32_t* out) {
  // Each output word joins 24 bits of one register word with the top 8 of the one below. CSD bit
  // 126 sits at register bit 118, that is reg[3] bit 22, and lands in out[0] bit 30. The low byte,
  // where the CRC would be, becomes 0.
  out[0] = reg[3] << 8 | reg[2] >> 24;
  out[1] = reg[2] << 8 | reg[1] >> 24;
  out[2] = reg[1] << 8 | reg[0] >> 24;
  out[3] = reg[0] << 8;
}

// PrintTo makes gtest show the case's name in failures in place of raw bytes.
struct kind_case {
  friend void PrintTo(const kind_case& c, std::ostream* os) { *os << c.name; }
  const char* name;
  sdcard_kind kind;
  uint64_t size;
  bool v1;
  bool ccs;
  uint64_t capacity;   // from the CSD as a driver decodes it
};

class SdhcInit : public Sdhc, public ::testing::WithParamInterface<kind_case> {};

TEST_P(SdhcInit, CardReachesFourBitsAndTheCsdGivesItsSize) {
  const kind_case& k = GetParam();
  sdcard_options opt;
  opt.size = k.size;
  opt.sd_v1 = k.v1;
  ASSERT_EQ(sdcard_insert(0, path("card.img"), k.kind, opt), 0);
  // Declared outside the lambda so that the checks below can read what the board program found.
  init_result r;
  run([&] {
    host_start(0);
    host h;
    r = sd_init(h);
  });
  ASSERT_EQ(r.err, 0);
  // OCR bit 30 tells whether the card is addressed by block (set) or by byte.
  EXPECT_EQ((r.ocr >> 30) & 1, k.ccs ? 1u : 0u);
  uint32_t csd[4];
  r2_words(r.csd, csd);
  uint64_t cap;
  // The top two bits give the CSD layout. In the newer one the size counts units of 512 KB: for 4
  // GB the field is 8191 and 8192 * 512 KB = 4 GB. The widening to 64 bits comes before the
  // multiplication, which would overflow 32.
  if (bits(csd, 126, 2) == 1) {
    cap = (static_cast<uint64_t>(bits(csd, 48, 22)) + 1) * 512 * 1024;   // C_SIZE kept whole
  } else {
    // Older layout: (size + 1) << (multiplier + 2 + block length exponent). Fields of 4095, 7 and
    // 10 give 4096 << 19 = 2 GB.
    cap = (static_cast<uint64_t>(bits(csd, 62, 12)) + 1) << (bits(csd, 47, 3) + 2 + bits(csd, 80, 4));
  }
  EXPECT_EQ(cap, k.capacity);
  sdcard_registers regs;
  sdcard_get_registers(sdcard_in_slot(0), &regs);
  // The card's own view, which shows that it was switched and not just the host.
  EXPECT_EQ(regs.bus_width, 4);
  // sd_init() sends the high-speed switch only to cards that answered CMD8.
  EXPECT_EQ(regs.high_speed, !k.v1);
  // State 4 is the transfer state, in which data commands are accepted.
  EXPECT_EQ(regs.state, 4);
  uint32_t cid[4];
  r2_words(r.cid, cid);
  EXPECT_EQ(bits(cid, 24, 32), opt.serial);
  EXPECT_EQ(sdhc_card_clock_hz(), k.v1 ? 24000000u : 48000000u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SdhcInit,
                         ::testing::Values(kind_case{"sdsc_v1", SDCARD_SDSC, 64ull << 20, true, false, 64ull << 20},
                                           kind_case{"sdsc_v2", SDCARD_SDSC, 2ull << 30, false, false, 2ull << 30},
                                           kind_case{"sdhc", SDCARD_SDHC, 4ull << 30, false, true, 4ull << 30},
                                           kind_case{"sdhc_32g", SDCARD_SDHC, 32ull << 30, false, true, 32ull << 30},
                                           kind_case{"sdxc_64g", SDCARD_SDXC, 64ull << 30, false, true, 64ull << 30}),
                         [](const auto& info) { return std::string(info.param.name); });

void fill_pattern(uint32_t addr, uint32_t len, uint32_t seed) {
  auto* p = static_cast<uint8_t*>(dram_ptr(addr));
  // The block number (i >> 9) is needed because 512 * 131 is a multiple of 256: without it all
  // blocks would be alike and swapped blocks would go unnoticed. With it, 256 blocks in a row
  // differ.
  for (uint32_t i = 0; i < len; i++) p[i] = static_cast<uint8_t>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
}

// Gives an empty vector if the file cannot be opened and a shorter one at end of file, so callers
// compare the size or the whole vector before relying on the content.
std::vector<uint8_t> read_file(const std::string& p, uint64_t off, size_t len) {
  std::vector<uint8_t> v(len);
  FILE* f = fopen(p.c_str(), "rb");
  if (!f) return {};
  fseek(f, static_cast<long>(off), SEEK_SET);
  size_t n = fread(v.data(), 1, len, f);
  fclose(f);
  v.resize(n);
  return v;
}

TEST_F(Sdhc, MultiBlockTransfersCrossSdmaBoundariesAndLandOnTheImage) {
  insert_sdhc();
  constexpr uint32_t blocks = 40;
  // The buffer starts 3 KB before a 4 KB boundary: the DMA stops mid-block and at block ends.
  const uint32_t src = BUF + 0x1000 - 0xc00;
  // 0x300 past a boundary, so that in the read the first 4 KB stop comes after 3328 bytes, in the
  // middle of the seventh block.
  const uint32_t dst = BUF + 0x400000 + 0x300;
  fill_pattern(src, blocks * 512, 1);
  xfer_result w{}, r{};
  run_ready([&](host& h) {
    // Boundary code 0 selects 4 KB stops. The card is block addressed, so the argument 1000 is a
    // block number.
    w = data_cmd(h, 25, 1000, src, blocks, 512, false, true, 0);
    r = data_cmd(h, 18, 1000, dst, blocks, 512, true, true, 0);
  });
  EXPECT_EQ(w.eis, 0);
  EXPECT_EQ(r.eis, 0);
  EXPECT_EQ(w.pauses, 5);   // 20 KB from 3 KB below a boundary: boundaries at +3, +7, +11, +15, +19 KB
  // The read stops after 3328, 7424, 11520, 15616 and 19712 of its 20480 bytes.
  EXPECT_EQ(r.pauses, 5);
  EXPECT_EQ(memcmp(dram_ptr(src), dram_ptr(dst), blocks * 512), 0);
  // The image holds the blocks at block 1000, as cmp sees them.
  std::string expect = path("expect.bin");
  FILE* f = fopen(expect.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(dram_ptr(src), 1, blocks * 512, f);
  fclose(f);
  // 512000 is 1000 * 512, the byte offset of the first block in the image; the expected file is
  // compared from its start.
  std::string c = "cmp -s -i 512000:0 -n " + std::to_string(blocks * 512) + " " + path("card.img") + " " + expect;
  EXPECT_EQ(system(c.c_str()), 0);
  // Only those blocks changed.
  auto before = read_file(path("card.img"), 999 * 512, 512);
  auto after = read_file(path("card.img"), (1000 + blocks) * 512ull, 512);
  EXPECT_EQ(before, std::vector<uint8_t>(512, 0));
  EXPECT_EQ(after, std::vector<uint8_t>(512, 0));
}

TEST_F(Sdhc, SingleBlockCommandWithBlockCountZeroMovesOneBlock) {
  sdcard_options opt;
  opt.size = 64ull << 20;
  ASSERT_EQ(sdcard_insert(0, path("card.img"), SDCARD_SDSC, opt), 0);
  fill_pattern(BUF, 1024, 3);
  // The read buffer is preset with 0xee so that a second block, if one were delivered, would
  // overwrite the marker checked below.
  memset(dram_ptr(BUF + 0x10000), 0xee, 1024);
  xfer_result w{}, r{};
  run_ready([&](host& h) {
    // A standard-capacity card takes byte addresses, so block 7 is 7 * 512. The block count of 0
    // has no effect because data_cmd() leaves the count disabled for single blocks.
    w = data_cmd(h, 24, 7 * 512, BUF, 0, 512, false, false);
    r = data_cmd(h, 17, 7 * 512, BUF + 0x10000, 0, 512, true, false);
  });
  EXPECT_EQ(w.eis, 0);
  EXPECT_EQ(r.eis, 0);
  EXPECT_EQ(memcmp(dram_ptr(BUF), dram_ptr(BUF + 0x10000), 512), 0);
  auto* tail = static_cast<uint8_t*>(dram_ptr(BUF + 0x10000 + 512));
  EXPECT_EQ(tail[0], 0xee);
  EXPECT_EQ(tail[511], 0xee);
  auto img = read_file(path("card.img"), 7 * 512, 1024);
  ASSERT_EQ(img.size(), 1024u);
  EXPECT_EQ(memcmp(img.data(), dram_ptr(BUF), 512), 0);
  // The pattern's byte at offset 512 would be 22 (3 * 7 + 1), so a stray second block could not
  // pass as the untouched zero.
  EXPECT_EQ(img[512], 0);
}

TEST_F(Sdhc, ReadEndingAtTheLastBlockSucceedsAndTheCardReportsOutOfRange) {
  insert_sdhc();
  // One past the last block: 4 GB / 512 = 8388608. The read covers the final eight blocks and is
  // stopped by the automatic CMD12.
  uint32_t last = static_cast<uint32_t>((4ull << 30) / 512);
  xfer_result r{};
  uint32_t stop_resp = 0, status1 = 0, status2 = 0;
  run_ready([&](host& h) {
    r = data_cmd(h, 18, last - 8, BUF, 8, 512, true, true);
    // Taken before CMD13 is sent, while the register still holds the answer to the automatic stop.
    stop_resp = rd(RESP + 12);
    cmd(h, 13, static_cast<uint32_t>(h.rca) << 16, R1);
    status1 = h.resp[0];
    cmd(h, 13, static_cast<uint32_t>(h.rca) << 16, R1);
    status2 = h.resp[0];
  });
  EXPECT_EQ(r.eis, 0);
  EXPECT_NE(stop_resp & 0x80000000u, 0u) << "the automatic CMD12's answer sits in the top response word";
  EXPECT_NE(status1 & 0x80000000u, 0u);
  EXPECT_EQ(status2 & 0x80000000u, 0u) << "a status read clears it";
  // Bits 12-9 hold the card's state; 4 means it is back in the transfer state despite the reported
  // error.
  EXPECT_EQ((status2 >> 9) & 0xf, 4u);
}

TEST_F(Sdhc, PreEraseCountPrecedesEachMultiBlockWriteInTheTrace) {
  insert_sdhc();
  fill_pattern(BUF, 16 * 512, 5);
  run_ready([&](host& h) {
    // Drops the identification commands, so the trace starts with the first CMD55.
    sdcard_trace_clear(sdcard_in_slot(0));
    for (uint16_t n : {4, 16}) {
      ASSERT_EQ(acmd(h, 23, n, R1), 0);
      ASSERT_EQ(data_cmd(h, 25, 64, BUF, n, 512, false, true).eis, 0);
    }
  });
  const auto& t = sdcard_trace(sdcard_in_slot(0));
  std::vector<std::string> seen;
  for (auto& e : t) {
    // CMD25 is shown with its block count because its argument is 64 both times; the other entries
    // show their argument.
    seen.push_back((e.app ? "A" : "C") + std::to_string(e.index) + ":" +
                   std::to_string(e.index == 25 ? e.blocks : e.arg));
  }
  // The argument of CMD55 carries the address the card chose, so it is taken from the trace. The
  // C12 entries come from the controller, as the program never sends that command itself.
  std::vector<std::string> want = {"C55:" + std::to_string(t[0].arg), "A23:4",  "C25:4",  "C12:0",
                                   "C55:" + std::to_string(t[0].arg), "A23:16", "C25:16", "C12:0"};
  EXPECT_EQ(seen, want);
}

// Faults a driver must turn into its error codes: the status bits the controller shows for each.
struct fault_case {
  friend void PrintTo(const fault_case& c, std::ostream* os) { *os << c.name; }
  const char* name;
  sdcard_fault_kind kind;
  // 13 makes the test send CMD13, which has no data; -1, used for the data faults, makes it move
  // one block.
  int index;
  bool write;
  uint16_t want_eis;
};
class SdhcFault : public Sdhc, public ::testing::WithParamInterface<fault_case> {};

TEST_P(SdhcFault, ShowsAsTheControllersErrorStatusAndTheNextCommandWorks) {
  const fault_case& fc = GetParam();
  insert_sdhc();
  // Both start with values that fail the checks, so a body that ends early cannot pass.
  uint16_t eis = 0, after = 0xffff;
  run_ready([&](host& h) {
    sdcard_inject(sdcard_in_slot(0), fc.kind, fc.index, 1);
    // Shortens the data timeout to 2^20 cycles of 48 MHz, about 22 ms, so a missing data block
    // shows up quickly.
    writeb(SDHC_BASE + TMOCTL, 0x07);
    if (fc.index == 13) {
      eis = cmd(h, 13, static_cast<uint32_t>(h.rca) << 16, R1);
    } else {
      eis = data_cmd(h, fc.write ? 24 : 17, 0, BUF, 1, 512, !fc.write, false).eis;
    }
    // The driver's recovery: reset both lines, then the card answers again.
    wrb(RESET, 6);
    while (readb(SDHC_BASE + RESET) & 6) cpu_relax();
    // A clean CMD13 shows that neither the injected fault nor its status carries over to the next
    // command.
    after = cmd(h, 13, static_cast<uint32_t>(h.rca) << 16, R1);
  });
  // The mask lets the controller report further error bits beside the expected one.
  EXPECT_EQ(eis & fc.want_eis, fc.want_eis);
  EXPECT_EQ(after, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SdhcFault,
    ::testing::Values(fault_case{"response_timeout", SDCARD_FAULT_NO_RESPONSE, 13, false, E_CMD_TMO},
                      fault_case{"response_crc", SDCARD_FAULT_RESPONSE_CRC, 13, false, E_CMD_CRC},
                      fault_case{"read_crc", SDCARD_FAULT_DATA_CRC, -1, false, E_DATA_CRC},
                      fault_case{"write_crc", SDCARD_FAULT_DATA_CRC, -1, true, E_DATA_CRC},
                      fault_case{"read_timeout", SDCARD_FAULT_DATA_TIMEOUT, -1, false, E_DATA_TMO}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Sdhc, CardWriteProtectionAnswersWpViolationAndLeavesTheImage) {
  insert_sdhc();
  fill_pattern(BUF, 4 * 512, 9);
  xfer_result w{};
  uint32_t ps = 0;
  run_ready([&](host& h) {
    sdcard_set_temporary_write_protect(sdcard_in_slot(0), true);
    sdcard_set_write_protect_switch(sdcard_in_slot(0), true);
    // Sampled before the write, while the switch is already set.
    ps = rd(PRESENT);
    w = data_cmd(h, 25, 8, BUF, 4, 512, false, true);
  });
  EXPECT_NE(ps & (1u << 19), 0u) << "the socket's switch shows in present state bit 19";
  EXPECT_EQ(w.eis, 0);
  // Still the answer to CMD25, since the automatic CMD12 leaves its own in the top word. The
  // card's refusal is found only here: the controller saw a complete transfer and reports no
  // error.
  EXPECT_NE(rd(RESP) & (1u << 26), 0u);
  EXPECT_EQ(read_file(path("card.img"), 8 * 512, 4 * 512), std::vector<uint8_t>(4 * 512, 0));
}

TEST_F(Sdhc, HostChecksCrcOnlyWhereTheCommandRegisterAsks) {
  insert_sdhc();
  uint16_t checked = 0, unchecked = 0xffff;
  run([&] {
    host_start(0);
    host h;
    cmd(h, 0, 0, R_NONE);
    cmd(h, 8, 0x1aa, R1);
    // No address has been assigned yet, so CMD55 carries 0. It is repeated below because it covers
    // just one following command.
    cmd(h, 55, 0, R1);
    unchecked = cmd(h, 41, 0, R3);   // R3 carries no CRC: 48 bits unchecked
    cmd(h, 55, 0, R1);
    // 0x0a is R3 plus bit 3. The answer has no valid CRC in that field, so checking it must fail.
    checked = cmd(h, 41, 0, 0x0a);   // the same with the CRC check bit
  });
  EXPECT_EQ(unchecked, 0);
  EXPECT_NE(checked & E_CMD_CRC, 0);
}

TEST_F(Sdhc, PinsGivenToTheNandControllerReachNoCard) {
  insert_sdhc();
  uint16_t nand = 0, sd = 0xffff;
  run([&] {
    host_start(0);
    host h;
    // Takes the pins away after host_start() has given them to the card slot; nothing else in the
    // controller's set-up changes.
    writel(FIO_BASE + FIO_DMA_CTRL, 0);
    cmd(h, 0, 0, R_NONE);
    nand = cmd(h, 8, 0x1aa, R1);
    writel(FIO_BASE + FIO_DMA_CTRL, 3u << 28);
    // The same command answers once the pins are back, without a new reset of the controller.
    sd = cmd(h, 8, 0x1aa, R1);
  });
  EXPECT_EQ(nand, E_CMD_TMO);
  EXPECT_EQ(sd, 0);
}

TEST_F(Sdhc, StatusLatchesOnlyWhenEnabledAndTheLineFollowsTheSignalEnable) {
  insert_sdhc();
  uint16_t masked = 0xffff, latched = 0, cleared = 0xffff;
  bool line_masked = true, line_on = false, line_off = true;
  run([&] {
    host_start(0);
    wrw(NIS_EN, 0);
    wr(ARG, 0);
    // The registers are driven directly because cmd() would wait for a status bit that is masked
    // here. CMD0 with no response needs only a command value of 0.
    wrw(CMD, 0);
    wait_ns(SIM_MS);
    masked = rdw(NIS);
    // The enable acts when the event happens, so a second command is needed; the first one's
    // completion was not kept.
    wrw(NIS_EN, 0x01cf);
    wrw(NIS_SIG, 0);
    wrw(CMD, 0);
    wait_ns(SIM_MS);
    latched = rdw(NIS);
    line_masked = sdhc_irq_level();
    // Allowing the signal raises the line at once for a bit that is already latched, without a new
    // event.
    wrw(NIS_SIG, 0x01cf);
    line_on = sdhc_irq_level();
    // Writing 1 clears the bit, and the line drops with it.
    wrw(NIS, 0x0001);
    cleared = rdw(NIS);
    line_off = sdhc_irq_level();
  });
  EXPECT_EQ(masked, 0);
  EXPECT_EQ(latched, NIS_CC);
  EXPECT_FALSE(line_masked);
  EXPECT_TRUE(line_on);
  EXPECT_EQ(cleared, 0);
  EXPECT_FALSE(line_off);
}

// Taking the card out in the middle of a multi-block write: the transfer fails, the removal shows,
// and the blocks programmed before stay.
void eject_now(void*, uint64_t) { sdcard_eject(0); }

TEST_F(Sdhc, RemovalDuringAWriteFailsTheTransferAndShowsTheRemoval) {
  sdcard_options opt;
  opt.size = 4ull << 30;
  opt.speed_class = 2;   // 256 us per block
  ASSERT_EQ(sdcard_insert(0, path("card.img"), SDCARD_SDHC, opt), 0);
  fill_pattern(BUF, 64 * 512, 11);
  xfer_result w{};
  uint32_t ps = 0;
  run_ready([&](host& h) {
    writeb(SDHC_BASE + TMOCTL, 0x07);
    // Scheduled before the write because data_cmd() blocks. The card leaves after 10 * 256 + 100 =
    // 2660 us, about ten blocks into the transfer.
    sim_schedule_in(10 * 256 * SIM_US + 100 * SIM_US, eject_now, nullptr);
    w = data_cmd(h, 25, 0, BUF, 64, 512, false, true);
    ps = rd(PRESENT);
  });
  EXPECT_NE(w.eis & E_DATA_TMO, 0);
  EXPECT_NE(w.nis & NIS_REM, 0);
  // Bit 18 follows the card-detect pin and reads 0 with the socket empty, while the pin's own
  // level below is 1.
  EXPECT_EQ(ps & (1u << 18), 0u);
  EXPECT_EQ(sdhc_card_detect_level(0), 1);
  auto img = read_file(path("card.img"), 0, 64 * 512);
  int kept = 0;
  for (int b = 0; b < 64; b++)
    kept += memcmp(img.data() + b * 512, static_cast<uint8_t*>(dram_ptr(BUF)) + b * 512, 512) == 0;
  // A band and not an exact count, as the command and the transfer of the first block also take
  // part of the 2660 us. Unwritten blocks do not match, since no block of the pattern is all
  // zeros.
  EXPECT_GE(kept, 8);
  EXPECT_LE(kept, 11);
}

TEST_F(Sdhc, PowerCutAfterNBlocksKeepsExactlyThose) {
  insert_sdhc();
  fill_pattern(BUF, 32 * 512, 13);
  xfer_result w{};
  run_ready([&](host& h) {
    // The count is in blocks: five are kept out of the 32 that the command announces.
    sdcard_cut_power_after_writes(sdcard_in_slot(0), 5, false);
    writeb(SDHC_BASE + TMOCTL, 0x07);   // 22 ms: the dead card never answers
    w = data_cmd(h, 25, 100, BUF, 32, 512, false, true);
  });
  EXPECT_NE(w.eis, 0);
  auto img = read_file(path("card.img"), 100 * 512, 32 * 512);
  ASSERT_EQ(img.size(), 32u * 512);
  EXPECT_EQ(memcmp(img.data(), dram_ptr(BUF), 5 * 512), 0);
  // The other 27 blocks (32 - 5) must still be zero, including the one being sent when power went.
  EXPECT_EQ(std::vector<uint8_t>(img.begin() + 5 * 512, img.end()), std::vector<uint8_t>(27 * 512, 0));
}

TEST_F(Sdhc, BlocksTakeTheTimeOfTheCardsSpeedClass) {
  struct rate {
    int cls;
    // In units of 1,000,000 bytes per second.
    double mbps;
  };
  std::vector<rate> rates = {{4, 4.0}, {10, 10.0}};
  std::vector<double> measured;
  run([&] {
    for (rate rc : rates) {
      sdcard_options opt;
      opt.size = 4ull << 30;
      opt.speed_class = rc.cls;
      // A new card goes into the slot for each rate. It has to be identified from the start, hence
      // host_start() and a new host in each round.
      ASSERT_EQ(sdcard_insert(0, path("card.img"), SDCARD_SDHC, opt), 0);
      host_start(0);
      host h;
      ASSERT_EQ(sd_init(h).err, 0);
      // Time starts after identification, so only the 512 KB write is measured: about 131 ms at 4
      // MB/s and 52 ms at 10 MB/s. The 3 % tolerance leaves room for the commands around it.
      sim_time_t t0 = sim_now();
      ASSERT_EQ(data_cmd(h, 25, 0, BUF, 1024, 512, false, true).eis, 0);
      measured.push_back(1024.0 * 512 / (static_cast<double>(sim_now() - t0) / 1e9) / 1e6);
    }
  });
  // Guards the indexing below in case an assertion ended the body early.
  ASSERT_EQ(measured.size(), rates.size());
  for (size_t i = 0; i < rates.size(); i++)
    EXPECT_NEAR(measured[i], rates[i].mbps, rates[i].mbps * 0.03) << "class " << rates[i].cls;
}

// A FAT32 volume made by mkfs.fat inside an MBR partition: the sectors that a host-side mcopy changes
// are written through the controller onto a fresh copy, which then equals the mcopy result, lists the
// file with mdir and passes fsck.fat.
TEST_F(Sdhc, Fat32ImageWrittenThroughTheControllerStaysValidForMtoolsAndFsck) {
  // 40 MB is 81920 sectors; less the 2048 before the partition, 79872 remain for the volume.
  const uint64_t size = 40ull << 20;
  const uint64_t part_lba = 2048;
  std::string a = path("a.img"), b = path("b.img"), payload = path("payload.bin");
  {
    std::ofstream f(a, std::ios::binary);
    std::vector<uint8_t> mbr(512, 0);
    // First entry of the partition table. It gets type 0x0c (FAT32 with LBA), then the start and
    // the sector count, both little-endian.
    uint8_t* e = mbr.data() + 0x1be;
    e[4] = 0x0c;
    uint32_t start = static_cast<uint32_t>(part_lba), count = static_cast<uint32_t>(size / 512 - part_lba);
    for (int i = 0; i < 4; i++)
      e[8 + i] = static_cast<uint8_t>(start >> (8 * i)), e[12 + i] = static_cast<uint8_t>(count >> (8 * i));
    mbr[510] = 0x55, mbr[511] = 0xaa;
    f.write(reinterpret_cast<char*>(mbr.data()), 512);
  }
  // Extends the 512-byte file with zeros to the full size. The stream above is closed by its
  // scope, so the sector is already in the file.
  ASSERT_EQ(truncate(a.c_str(), static_cast<off_t>(size)), 0);
  // One sector per cluster keeps this small volume above the 65525 clusters FAT32 needs. The size
  // argument is in 1 KB units, hence the division by 2: 39936.
  std::string mk = "mkfs.fat -F 32 -s 1 -i 12345678 --offset " + std::to_string(part_lba) + " " + a + " " +
                   std::to_string((size / 512 - part_lba) / 2) + " >/dev/null";
  ASSERT_EQ(system(mk.c_str()), 0);
  {
    std::ofstream f(payload, std::ios::binary);
    // i / 1000 breaks the 256-byte period of i * 7, so misplaced sectors do not match by chance.
    for (int i = 0; i < 300000; i++) f.put(static_cast<char>(i * 7 + i / 1000));
  }
  std::string prep = "cp " + a + " " + b + " && MTOOLS_NO_VFAT=1 mcopy -i " + b + "@@" +
                     std::to_string(part_lba * 512) + " " + payload + " ::/REC001.BIN";
  ASSERT_EQ(system(prep.c_str()), 0);
  // Runs of sectors that differ.
  auto ia = read_file(a, 0, size), ib = read_file(b, 0, size);
  ASSERT_EQ(ia.size(), size);
  ASSERT_EQ(ib.size(), size);
  // First sector and length of each run. Sectors 5, 6 and 9 would give (5, 2) and (9, 1).
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  for (uint32_t s = 0; s < size / 512; s++) {
    if (memcmp(ia.data() + s * 512ull, ib.data() + s * 512ull, 512) == 0) continue;
    // A run grows only by the sector right after it and ends at 256 sectors, which bounds a
    // transfer to 128 KB.
    if (!runs.empty() && runs.back().first + runs.back().second == s && runs.back().second < 256)
      runs.back().second++;
    else
      runs.emplace_back(s, 1);
  }
  // With no differences nothing would be written and the comparison at the end would prove
  // nothing.
  ASSERT_FALSE(runs.empty());
  ia.clear();
  sdcard_options opt;
  ASSERT_EQ(sdcard_insert(0, a, SDCARD_SDSC, opt), 0);
  uint16_t worst = 0;
  run_ready([&](host& h) {
    for (auto [s, n] : runs) {
      // The sectors must be in guest memory before the command starts, as the controller fetches
      // them by DMA.
      memcpy(dram_ptr(BUF), ib.data() + s * 512ull, n * 512);
      // The standard-capacity card takes byte addresses, so the sector is multiplied by 512; at 40
      // MB this stays well within 32 bits.
      uint16_t e = n == 1 ? data_cmd(h, 24, s * 512, BUF, 1, 512, false, false).eis
                          : data_cmd(h, 25, s * 512, BUF, static_cast<uint16_t>(n), 512, false, true).eis;
      // Collects the error bits of all runs, so one failed write is enough to fail the check.
      worst |= e;
    }
  });
  EXPECT_EQ(worst, 0);
  sdcard_eject(0);
  // Equality over the whole image also shows that no sector outside the runs was touched.
  EXPECT_EQ(system(("cmp -s " + a + " " + b).c_str()), 0);
  std::string off = std::to_string(part_lba * 512);
  EXPECT_EQ(system(("mdir -i " + a + "@@" + off + " ::/ | grep -q REC001").c_str()), 0);
  EXPECT_EQ(system(("mcopy -i " + a + "@@" + off + " ::/REC001.BIN " + path("back.bin") + " && cmp -s " +
                    path("back.bin") + " " + payload)
                       .c_str()),
            0);
  // fsck.fat reads a partition, so hand it the partition's bytes.
  std::string part = path("part.img");
  // The -n option makes fsck.fat check without repairing, so its exit status reflects the volume
  // as written.
  EXPECT_EQ(system(("dd if=" + a + " of=" + part + " bs=512 skip=" + std::to_string(part_lba) +
                    " status=none && fsck.fat -n " + part + " >/dev/null")
                       .c_str()),
            0);
}

}   // namespace sdhc_test

namespace sdhc_test {

// MMC 4.x: identification, EXT_CSD, high-speed timing, then the widest bus that passes the bus test.
struct mmc_result {
  // Command number of the failed step; 10 stands for a card that never became ready and 183 for a
  // refused bus-width switch.
  int err = 0;
  uint32_t ocr = 0;
  int width = 1;
  uint32_t sectors = 0;
  // Stays 0xffff until the final read has run, so an early return cannot look like a clean read.
  uint16_t read_eis = 0xffff;
};

// CMD19 sends a pattern and CMD14 reads it back inverted by the card, 0x5a as 0xa5. The host is
// left at the tested width even on failure, so the caller has to set the final one.
bool bus_test(host& h, int width) {
  set_width(h, width);
  auto* p = static_cast<uint8_t*>(dram_ptr(BUF));
  memset(p, 0, 512);
  p[0] = 0x5a;
  if (width == 8) p[1] = 0x5a;
  if (data_cmd(h, 19, 0, BUF, 1, 512, false, false).eis) return false;
  // Cleared so that only bytes delivered by CMD14 can satisfy the comparison.
  memset(p, 0, 512);
  if (data_cmd(h, 14, 0, BUF, 1, 512, true, false).eis) return false;
  return p[0] == 0xa5 && (width != 8 || p[1] == 0xa5);
}

mmc_result mmc_init(host& h) {
  mmc_result r;
  cmd(h, 0, 0, R_NONE);
  for (int i = 0;; i++) {
    // MMC cards use CMD1 directly, without the CMD55 prefix. Bit 30 tells the card that the host
    // can address by sector.
    if (cmd(h, 1, 0x40ff0000u, R3)) return r.err = 1, r;
    if (h.resp[0] & 0x80000000u) break;
    if (i > 1000) return r.err = 10, r;
    wait_ns(SIM_MS);
  }
  r.ocr = h.resp[0];
  if (cmd(h, 2, 0, R2)) return r.err = 2, r;
  // The host assigns the address of an MMC card, where an SD card picks its own.
  h.rca = 1;
  if (cmd(h, 3, 1u << 16, R1)) return r.err = 3, r;
  if (cmd(h, 9, 1u << 16, R2)) return r.err = 9, r;
  if (cmd(h, 7, 1u << 16, R1B)) return r.err = 7, r;
  // For an MMC card CMD8 reads the 512-byte EXT_CSD; for an SD card the same number is the voltage
  // check used in sd_init().
  if (data_cmd(h, 8, 0, BUF + 0x1000, 1, 512, true, false).eis) return r.err = 8, r;
  auto* ext = static_cast<uint8_t*>(dram_ptr(BUF + 0x1000));
  // Sector count, low byte first. The top byte is widened to unsigned before its shift so that it
  // cannot run into the sign bit. 4 GB gives 0x00800000.
  r.sectors = ext[212] | ext[213] << 8 | ext[214] << 16 | static_cast<uint32_t>(ext[215]) << 24;
  if (ext[196] & 2) {
    // Writes 1 to EXT_CSD byte 185 (argument 0x03b90100). R1B makes cmd() wait until the card has
    // finished switching before the clock is raised.
    if (cmd(h, 6, 3u << 24 | 185u << 16 | 1u << 8, R1B)) return r.err = 6, r;
    set_clock(0);
  } else {
    set_clock(1);
  }
  // The widest bus is tried first. The test needs no prior switch in the card, which is told the
  // result only afterwards.
  int width = bus_test(h, 8) ? 8 : bus_test(h, 4) ? 4 : 1;
  set_width(h, width);
  // Writes EXT_CSD byte 183 with 2 for 8 bits or 1 for 4, so 8 bits gives 0x03b70200. A width of 1
  // is the card's default and needs no command.
  if (width > 1 && cmd(h, 6, 3u << 24 | 183u << 16 | static_cast<uint32_t>(width == 8 ? 2 : 1) << 8, R1B))
    return r.err = 183, r;
  r.width = width;
  // A real multi-block read confirms that card and host agree at the final clock and width.
  r.read_eis = data_cmd(h, 18, 0, BUF, 4, 512, true, true).eis;
  return r;
}

struct mmc_case {
  friend void PrintTo(const mmc_case& c, std::ostream* os) { *os << c.name; }
  const char* name;
  int card_width;
  int socket_lines;
  int want_width;
};
class SdhcMmc : public Sdhc, public ::testing::WithParamInterface<mmc_case> {};

TEST_P(SdhcMmc, ReachesTheWidestBusBothCardAndSocketCarry) {
  const mmc_case& mc = GetParam();
  sdcard_options opt;
  opt.size = 4ull << 30;
  opt.mmc_bus_width = mc.card_width;
  ASSERT_EQ(sdcard_insert(0, path("mmc.img"), SDCARD_MMC, opt), 0);
  // Limits the lines wired to the socket independently of the card, so the bus test must find the
  // narrower of the two.
  sdhc_set_data_lines(0, mc.socket_lines);
  mmc_result r;
  run([&] {
    host_start(0);
    host h;
    r = mmc_init(h);
  });
  ASSERT_EQ(r.err, 0);
  EXPECT_NE(r.ocr & 0x40000000u, 0u) << "above 2 GB an MMC card is sector addressed";
  EXPECT_EQ(r.sectors, (4ull << 30) / 512);
  EXPECT_EQ(r.width, mc.want_width);
  EXPECT_EQ(r.read_eis, 0);
  sdcard_registers regs;
  sdcard_get_registers(sdcard_in_slot(0), &regs);
  // Read from the card model, so it confirms that the switch command reached the card.
  EXPECT_EQ(regs.bus_width, mc.want_width);
  EXPECT_TRUE(regs.high_speed);
}

INSTANTIATE_TEST_SUITE_P(Widths, SdhcMmc,
                         ::testing::Values(mmc_case{"card8_socket4", 8, 4, 4}, mmc_case{"card8_socket8", 8, 8, 8},
                                           mmc_case{"card4_socket8", 4, 8, 4}, mmc_case{"card1_socket8", 1, 8, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Sdhc, SdioCardInTheSecondSlotIdentifiesAndGivesItsCisPointers) {
  sdcard_options opt;
  opt.sdio_functions = 2;
  ASSERT_EQ(sdcard_insert(1, "", SDCARD_SDIO, opt), 0);
  insert_sdhc();
  uint16_t slot0_cmd5 = 0, memory_probe = 0;
  // cis must start at zero because its bytes are ORed in one at a time.
  uint32_t r4 = 0, cis[3] = {};
  int err = 0;
  run([&] {
    host_start(0);
    host h;
    slot0_cmd5 = cmd(h, 5, 0, R3);    // the memory card in slot 0 does not answer
    writel(FIO_BASE + FIO_CTRL, 1);   // the pins to slot 1
    // The cast lets the lambda record the failing step and return in one statement.
    if (cmd(h, 5, 0, R3)) return void(err = 5);
    r4 = h.resp[0];
    for (int i = 0;; i++) {
      // The first CMD5 with argument 0 only asks for the voltage window; repeating it with that
      // window starts the card, and bit 31 shows when it is ready.
      if (cmd(h, 5, r4 & 0xffffff, R3)) return void(err = 50);
      if (h.resp[0] & 0x80000000u) break;
      if (i > 1000) return void(err = 51);
      wait_ns(SIM_MS);
    }
    // There is no CMD2 in this sequence, as a card without memory has no CID to give.
    if (cmd(h, 3, 0, R1)) return void(err = 3);
    h.rca = static_cast<uint16_t>(h.resp[0] >> 16);
    set_clock(1);
    if (cmd(h, 7, static_cast<uint32_t>(h.rca) << 16, R1B)) return void(err = 7);
    for (uint32_t fn = 0; fn <= 2; fn++) {
      for (uint32_t b = 0; b < 3; b++) {
        // CMD52 reads one byte; the register address starts at bit 9 of the argument. Each
        // function's area begins at fn * 0x100 with its CIS pointer at offset 9, so function 1,
        // byte 0 is 0x109 << 9 = 0x21200.
        if (cmd(h, 52, (fn * 0x100 + 9 + b) << 9, R1)) return void(err = 52);
        // The pointer comes low byte first: 0x00, 0x11, 0x00 gives 0x1100.
        cis[fn] |= (h.resp[0] & 0xff) << (8 * b);
      }
    }
    // CMD55 belongs to memory cards, so the timeout expected here confirms a pure I/O card.
    memory_probe = cmd(h, 55, 0, R1);
  });
  ASSERT_EQ(err, 0);
  EXPECT_EQ(slot0_cmd5, E_CMD_TMO);
  EXPECT_EQ((r4 >> 28) & 7, 2u) << "function count";
  EXPECT_EQ((r4 >> 27) & 1, 0u) << "no memory";
  EXPECT_EQ(r4 & 0xffffff, 0xff8000u);
  EXPECT_EQ(cis[0], 0x1000u);
  EXPECT_EQ(cis[1], 0x1100u);
  EXPECT_EQ(cis[2], 0x1200u);
  EXPECT_EQ(memory_probe, E_CMD_TMO);
}

}   // namespace sdhc_test
