// NAND flash controller model: commands on the chips of chips/nand_chip, data commands paced page by
// page through the data port, the controller's own Hamming coder, and the two interrupt lines.
#include "nandc.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <vector>

#include "board_config.h"
#include "board_trace.h"
#include "bus.h"
#include "chips/nand_chip.h"
#include "cpu.h"
#include "dma.h"
#include "gpio.h"
#include "intc.h"
#include "regs.h"

namespace {

// Register map (offsets from NANDC_BASE).
constexpr uint32_t FIO_CTRL = 0x000;
constexpr uint32_t FIO_INT_STATUS = 0x004;
constexpr uint32_t NAND_DMA_CTRL = 0x080;
constexpr uint32_t NAND_DMA_ADDR = 0x084;
constexpr uint32_t NAND_DMA_STATUS = 0x08c;
constexpr uint32_t NAND_CMD_CTRL = 0x120;
constexpr uint32_t NAND_CMD = 0x124;
constexpr uint32_t NAND_TIMING_FIRST = 0x128;
constexpr uint32_t NAND_TIMING_LAST = 0x13c;
constexpr uint32_t NAND_STATUS = 0x140;
constexpr uint32_t NAND_ID = 0x144;
constexpr uint32_t NAND_CB_DEST = 0x148;
constexpr uint32_t NAND_INT_STATUS = 0x150;
constexpr uint32_t FIO_REG_1D0 = 0x1d0;
constexpr uint32_t FIO_REG_24C = 0x24c;

constexpr uint32_t INT_CMD_DONE = 1u << 0;
constexpr uint32_t INT_OTHER_DEVICES = (1u << 1) | (1u << 2);

constexpr uint32_t DMA_CTRL_START = 1u << 31;
constexpr uint32_t DMA_CTRL_TO_FLASH = 1u << 30;
constexpr int DMA_CTRL_DEVICE_SHIFT = 28;
constexpr uint32_t DMA_CTRL_DEVICE_MASK = 3;
constexpr uint32_t DMA_DEVICE_NAND = 0;
constexpr uint32_t DMA_CTRL_LENGTH_MASK = 0x007fffffu;

constexpr uint32_t DMA_ST_DONE = 1u << 24;
constexpr uint32_t DMA_ST_ECC_FAIL = 1u << 26;
constexpr uint32_t DMA_ST_BAD_REQUEST = 1u << 27;
constexpr uint32_t DMA_ST_LINE_BITS = 0x0f000000u;

constexpr int CTRL_ADDR_HIGH_SHIFT = 28;
constexpr int CTRL_AREA_SHIFT = 26;
constexpr uint32_t CTRL_AREA_SPARE = 3;
constexpr int CTRL_READ_ECC_SHIFT = 18;
constexpr int CTRL_PROG_ECC_SHIFT = 16;
constexpr uint32_t ECC_MAIN = 2, ECC_SPARE = 1;

enum : uint32_t { CMD_RESET = 2, CMD_COPYBACK = 7, CMD_ERASE = 9, CMD_READ_ID = 10, CMD_READ_STATUS = 12 };
constexpr uint32_t CMD_CODE_MASK = 0xf;

constexpr uint32_t SECTOR = 512;
constexpr uint32_t SECTION = 16;   // spare bytes per 512 bytes of main data

constexpr sim_time_t T_RESET = 5 * SIM_US;
constexpr sim_time_t T_SHORT = 1 * SIM_US;   // read ID, read status: a few bus cycles and the turnaround

// A data command in progress.
struct request {
  bool active = false;
  bool program = false;
  bool spare = false;   // spare areas instead of main areas
  bool ecc = false;     // the area's ECC (main code for main data, field code for spare data)
  bool bad = false;     // cannot run: the words still move so that the DMA ends
  bool uncorrectable = false;
  uint64_t page = 0;
  uint32_t column = 0;        // within the first page's area
  uint32_t left = 0;          // bytes still to move between the chip and the page buffer
  uint32_t chunk = 0;         // bytes of the current page
  bool programming = false;   // the current page's bytes are all in and being programmed
  std::vector<uint8_t> buf;   // read: bytes for the port; program: bytes from it
  size_t pos = 0;
  sim_event_id event = 0;
};

struct nandc_model {
  uint32_t fio_ctrl = 0, int_other = 0, dma_ctrl = 0, dma_addr = 0, dma_status = 0;
  uint32_t cmd_ctrl = 0, cmd = 0, status = 0, id = 0, cb_dest = 0, reg_1d0 = 0, reg_24c = 0;
  uint32_t timing[6] = {};
  uint32_t sysreg = 0;
  bool chip_failed[4] = {};   // each chip's fail bit: its last program, erase or copy-back
  bool cmd_done = false;
  bool busy = false;
  sim_event_id op_event = 0;
  uint32_t op = 0;
  uint64_t op_addr = 0, op_dest = 0;
  request r;
  bool cmd_line = false, dma_line = false;
  nandc_counters counters;
  bool attached = false;
};

nandc_model g_nc;

// ---- Lines ----

void update_lines(nandc_model& m) {
  bool cmd = m.cmd_done || (m.int_other & INT_OTHER_DEVICES);
  bool dma = (m.dma_status & DMA_ST_LINE_BITS) != 0;
  if (cmd != m.cmd_line) intc_set_line(NANDC_CMD_LINE, cmd);
  if (dma != m.dma_line) intc_set_line(NANDC_DMA_LINE, dma);
  m.cmd_line = cmd;
  m.dma_line = dma;
}

void command_done(nandc_model& m) {
  m.busy = false;
  m.cmd_done = true;
  update_lines(m);
}

// ---- The chips as the pins reach them ----

const nand_chip_kind* kind() { return nand_chip_kind_now(); }
uint64_t pages_per_chip(const nand_chip_kind& k) { return uint64_t{k.pages_per_block} * k.blocks_per_chip; }
uint64_t chip_bytes(const nand_chip_kind& k) { return pages_per_chip(k) * k.page_size; }

bool chip_enabled(const nandc_model& m, uint64_t chip) {
  const nand_chip_kind* k = kind();
  if (!k || chip >= k->chips) return false;
  if (chip == 0) return true;
  return (m.sysreg & NANDC_SYSREG_CE) && gpio_model_is_hw_function(NANDC_CE_GPIO[chip - 1]);
}

bool page_reachable(const nandc_model& m, uint64_t page) {
  const nand_chip_kind* k = kind();
  return k && page < nand_chip_pages() && chip_enabled(m, page / pages_per_chip(*k));
}

bool write_protected() { return !gpio_model_pin_level(NANDC_WP_GPIO); }

uint8_t ready_status(bool failed) {
  return static_cast<uint8_t>(NAND_STATUS_READY | NAND_STATUS_ARRAY_READY |
                              (write_protected() ? 0 : NAND_STATUS_NOT_PROTECTED) | (failed ? NAND_STATUS_FAIL : 0));
}
uint8_t busy_status() { return write_protected() ? 0 : NAND_STATUS_NOT_PROTECTED; }

// A program, erase or copy-back ended on a chip: the controller reads its status by itself.
void set_chip_status(nandc_model& m, uint64_t chip, bool failed) {
  if (chip < 4) m.chip_failed[chip] = failed;
  m.status = ready_status(failed);
}

// ---- The controller's Hamming coder ----

uint32_t parity(uint32_t v) { return static_cast<uint32_t>(std::popcount(v) & 1); }

// Check bytes of 512 bytes as stored: line parities over the nine byte-index bits and column parities
// over the three bit-index bits, every parity inverted. A byte of odd parity toggles, for each index
// bit, the odd line parity when that bit of its index is set and the even one otherwise, so the odd
// line parity of index bit k is the parity of the bytes whose index has bit k set, taken together.
// The bytes are taken eight at a time (little-endian words): index bits 3-8 are the bits of the word's
// index, bits 0-2 the byte's place within the word.
void code_512(const uint8_t* d, uint8_t out[3]) {
  static_assert(SECTOR == 64 * 8 && std::endian::native == std::endian::little);
  uint64_t all = 0, by_word_bit[6] = {};
  for (uint32_t j = 0; j < SECTOR / 8; j++) {
    uint64_t w;
    std::memcpy(&w, d + 8 * j, 8);
    all ^= w;
    for (uint32_t b = 0; b < 6; b++) by_word_bit[b] ^= w & (uint64_t{0} - ((j >> b) & 1));
  }
  constexpr uint64_t BYTE_BIT[3] = {0xff00ff00ff00ff00ull, 0xffff0000ffff0000ull, 0xffffffff00000000ull};
  uint32_t odd_index = 0;
  for (uint32_t k = 0; k < 3; k++) odd_index |= static_cast<uint32_t>(std::popcount(all & BYTE_BIT[k]) & 1) << k;
  for (uint32_t b = 0; b < 6; b++) odd_index |= static_cast<uint32_t>(std::popcount(by_word_bit[b]) & 1) << (b + 3);
  const uint32_t total = static_cast<uint32_t>(std::popcount(all) & 1);
  uint64_t folded = all ^ (all >> 32);
  folded ^= folded >> 16;
  folded ^= folded >> 8;
  const uint8_t col = static_cast<uint8_t>(folded);
  auto pair = [&](int k) {
    uint32_t o = (odd_index >> k) & 1;
    return o << 1 | (o ^ total);
  };
  uint32_t b0 = pair(3) << 6 | pair(2) << 4 | pair(1) << 2 | pair(0);
  uint32_t b1 = pair(7) << 6 | pair(6) << 4 | pair(5) << 2 | pair(4);
  uint32_t b2 = parity(col & 0xf0) << 7 | parity(col & 0x0f) << 6 | parity(col & 0xcc) << 5 | parity(col & 0x33) << 4 |
                parity(col & 0xaa) << 3 | parity(col & 0x55) << 2 | pair(8);
  out[0] = static_cast<uint8_t>(~b0);
  out[1] = static_cast<uint8_t>(~b1);
  out[2] = static_cast<uint8_t>(~b2);
}

// The 2-byte code of a 3-byte spare field, in the same scheme (two index bits, bits 7-2 of the second
// byte always 1).
void code_3(const uint8_t* d, uint8_t out[2]) {
  uint32_t p0 = parity(d[0]), p1 = parity(d[1]), p2 = parity(d[2]);
  uint8_t col = static_cast<uint8_t>(d[0] ^ d[1] ^ d[2]);
  uint32_t b0 = parity(col & 0xcc) << 7 | parity(col & 0x33) << 6 | parity(col & 0xaa) << 5 | parity(col & 0x55) << 4 |
                p2 << 3 | (p0 ^ p1) << 2 | p1 << 1 | (p0 ^ p2);
  uint32_t b1 = parity(col & 0xf0) << 1 | parity(col & 0x0f);
  out[0] = static_cast<uint8_t>(~b0);
  out[1] = static_cast<uint8_t>(0xfc | (~b1 & 3));
}

enum ecc_result { ECC_CLEAN, ECC_CORRECTED, ECC_UNCORRECTABLE };

// A syndrome whose every (odd, even) pair differs in exactly one bit points at one data bit.
ecc_result correct_512(uint8_t* d, const uint8_t stored[3]) {
  uint8_t calc[3];
  code_512(d, calc);
  uint32_t s = static_cast<uint32_t>(calc[0] ^ stored[0]) | static_cast<uint32_t>(calc[1] ^ stored[1]) << 8 |
               static_cast<uint32_t>(calc[2] ^ stored[2]) << 16;
  if (s == 0) return ECC_CLEAN;
  if (((s ^ (s >> 1)) & 0x555555u) == 0x555555u) {
    uint32_t byte = 0;
    for (int k = 0; k < 8; k++) byte |= ((s >> (2 * k + 1)) & 1) << k;
    byte |= ((s >> 17) & 1) << 8;
    uint32_t bit = ((s >> 23) & 1) << 2 | ((s >> 21) & 1) << 1 | ((s >> 19) & 1);
    d[byte] ^= static_cast<uint8_t>(1u << bit);
    return ECC_CORRECTED;
  }
  return std::popcount(s) == 1 ? ECC_CORRECTED : ECC_UNCORRECTABLE;   // one bit: the code itself
}

ecc_result correct_3(uint8_t* d, const uint8_t stored[2]) {
  uint8_t calc[2];
  code_3(d, calc);
  uint32_t s = static_cast<uint32_t>(calc[0] ^ stored[0]) | static_cast<uint32_t>(calc[1] ^ stored[1]) << 8;
  if (s == 0) return ECC_CLEAN;
  if (std::popcount(s) == 1) return ECC_CORRECTED;
  if ((s & 0xfc00u) == 0 && ((s ^ (s >> 1)) & 0x155u) == 0x155u) {
    uint32_t byte = ((s >> 3) & 1) << 1 | ((s >> 1) & 1);
    uint32_t bit = ((s >> 9) & 1) << 2 | ((s >> 7) & 1) << 1 | ((s >> 5) & 1);
    if (byte < 3) {
      d[byte] ^= static_cast<uint8_t>(1u << bit);
      return ECC_CORRECTED;
    }
  }
  return ECC_UNCORRECTABLE;
}

// Where the codes lie in a spare: one 16-byte section per 512 bytes of main data.
struct spare_layout {
  uint32_t main_code, field, field_code;
};
spare_layout layout_of(const nand_chip_kind& k) {
  return k.spare_size == SECTION ? spare_layout{6, 0, 9} : spare_layout{8, 2, 11};
}
uint32_t sections(const nand_chip_kind& k) { return k.page_size / SECTOR; }

// Corrects a raw page (main then spare) in place by the request's ECC; counts the outcome.
void check_page(nandc_model& m, request& r, uint8_t* raw) {
  const nand_chip_kind& k = *kind();
  spare_layout l = layout_of(k);
  uint8_t* spare = raw + k.page_size;
  for (uint32_t s = 0; s < sections(k); s++) {
    uint8_t* section = spare + s * SECTION;
    ecc_result e = r.spare ? correct_3(section + l.field, section + l.field_code)
                           : correct_512(raw + s * SECTOR, section + l.main_code);
    if (e == ECC_CORRECTED) m.counters.corrected++;
    if (e == ECC_UNCORRECTABLE) {
      m.counters.uncorrectable++;
      r.uncorrectable = true;
    }
  }
}

// Adds the controller's codes to a page image about to be programmed; 'from'/'to' bound the bytes of
// the area that the request brought.
void add_codes(const request& r, uint8_t* image, uint32_t from, uint32_t to) {
  const nand_chip_kind& k = *kind();
  spare_layout l = layout_of(k);
  uint8_t* spare = image + k.page_size;
  for (uint32_t s = 0; s < sections(k); s++) {
    uint8_t* section = spare + s * SECTION;
    if (r.spare) {
      uint32_t first = s * SECTION + l.field;
      if (first >= from && first + 3 <= to) code_3(section + l.field, section + l.field_code);
    } else if (s * SECTOR >= from && (s + 1) * SECTOR <= to) {
      code_512(image + s * SECTOR, section + l.main_code);
    }
  }
}

// ---- Data commands ----

uint32_t area_size(const request& r) { return r.spare ? kind()->spare_size : kind()->page_size; }
sim_time_t bus_time(uint32_t bytes) { return static_cast<sim_time_t>(bytes) * kind()->bus_ns_per_byte; }

void finish_request(void* ctx, uint64_t) {
  auto& m = *static_cast<nandc_model*>(ctx);
  request& r = m.r;
  r.event = 0;
  if (!r.active) return;
  r.active = false;
  if (r.bad) {
    m.dma_status |= DMA_ST_BAD_REQUEST;
    m.counters.bad_requests++;
  } else {
    m.dma_status |= DMA_ST_DONE | (r.uncorrectable ? DMA_ST_ECC_FAIL : 0);
  }
  m.dma_ctrl &= ~DMA_CTRL_START;
  command_done(m);
  board_trace(TRACE_MODEL, 0x4e414e44u, r.page);
}

void next_chunk(request& r) {
  r.chunk = std::min(r.left, area_size(r) - r.column);
  r.buf.clear();
  r.pos = 0;
  r.programming = false;
}

void read_page(void* ctx, uint64_t);

void schedule_read(nandc_model& m) {
  sim_time_t t = (m.r.bad ? 0 : kind()->t_read) + bus_time(m.r.chunk);
  m.r.event = sim_schedule_in(t, read_page, &m);
}

// The page is in the controller's buffer: its bytes of the request go to the port.
void read_page(void* ctx, uint64_t) {
  auto& m = *static_cast<nandc_model*>(ctx);
  request& r = m.r;
  r.event = 0;
  const nand_chip_kind& k = *kind();
  std::vector<uint8_t> raw(k.page_size + k.spare_size, 0xff);
  if (!r.bad) {
    nand_chip_read(r.page, raw.data());
    if (r.ecc) check_page(m, r, raw.data());
  }
  const uint8_t* from = raw.data() + (r.spare ? k.page_size : 0) + r.column;
  r.buf.erase(r.buf.begin(), r.buf.begin() + static_cast<std::ptrdiff_t>(r.pos));
  r.pos = 0;
  r.buf.insert(r.buf.end(), from, from + r.chunk);
  r.left -= r.chunk;
  r.page++;
  r.column = 0;
  if (r.left) {
    r.chunk = std::min(r.left, area_size(r));
    schedule_read(m);
  }
  dma_model_port_ready(NANDC_DATA_PORT);
}

void program_page(void* ctx, uint64_t) {
  auto& m = *static_cast<nandc_model*>(ctx);
  request& r = m.r;
  r.event = 0;
  const nand_chip_kind& k = *kind();
  std::vector<uint8_t> image(k.page_size + k.spare_size, 0xff);
  uint32_t at = (r.spare ? k.page_size : 0) + r.column;
  memcpy(image.data() + at, r.buf.data(), r.chunk);
  if (r.ecc) add_codes(r, image.data(), r.column, r.column + r.chunk);
  bool ok = r.bad || nand_chip_program(r.page, image.data(), write_protected());
  if (!r.bad)
    set_chip_status(m, r.page / pages_per_chip(k), !ok);
  else
    m.status = 0;
  r.left -= r.chunk;
  r.page++;
  r.column = 0;
  if (!r.left) {
    finish_request(&m, 0);
    return;
  }
  next_chunk(r);
  dma_model_port_ready(NANDC_DATA_PORT);
}

// The page's bytes are all in: the chip programs them.
void start_program(nandc_model& m) {
  request& r = m.r;
  r.programming = true;
  m.status = busy_status();
  r.event = sim_schedule_in(bus_time(r.chunk) + (r.bad ? 0 : kind()->t_prog), program_page, &m);
}

uint32_t port_words_ready(void* ctx, bool write) {
  auto& m = *static_cast<nandc_model*>(ctx);
  const request& r = m.r;
  if (!r.active || r.program != write) return 0;
  if (write) return r.programming ? 0 : static_cast<uint32_t>((r.chunk - r.buf.size()) / 4);
  return static_cast<uint32_t>((r.buf.size() - r.pos) / 4);
}

uint32_t port_read(void* ctx) {
  auto& m = *static_cast<nandc_model*>(ctx);
  request& r = m.r;
  if (!r.active || r.program || r.buf.size() - r.pos < 4) return 0xffffffffu;
  uint32_t w;
  memcpy(&w, r.buf.data() + r.pos, 4);
  r.pos += 4;
  if (r.left == 0 && r.pos == r.buf.size() && !r.event) r.event = sim_schedule_in(0, finish_request, &m);
  return w;
}

void port_write(void* ctx, uint32_t w) {
  auto& m = *static_cast<nandc_model*>(ctx);
  request& r = m.r;
  if (!r.active || !r.program || r.programming) return;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&w);
  r.buf.insert(r.buf.end(), b, b + 4);
  if (r.buf.size() >= r.chunk) start_program(m);
}

// A page's words at once, as the calls above one by one (n no more than port_words_ready gave).
void port_read_words(void* ctx, uint8_t* to, uint32_t n) {
  auto& m = *static_cast<nandc_model*>(ctx);
  request& r = m.r;
  if (!r.active || r.program || r.buf.size() - r.pos < size_t{4} * n) {
    for (uint32_t i = 0; i < n; i++) {
      uint32_t w = port_read(ctx);
      memcpy(to + 4 * i, &w, 4);
    }
    return;
  }
  memcpy(to, r.buf.data() + r.pos, size_t{4} * n);
  r.pos += size_t{4} * n;
  if (r.left == 0 && r.pos == r.buf.size() && !r.event) r.event = sim_schedule_in(0, finish_request, &m);
}

void port_write_words(void* ctx, const uint8_t* from, uint32_t n) {
  auto& m = *static_cast<nandc_model*>(ctx);
  request& r = m.r;
  if (!r.active || !r.program || r.programming || r.buf.size() + size_t{4} * n > r.chunk) {
    for (uint32_t i = 0; i < n; i++) {
      uint32_t w;
      memcpy(&w, from + 4 * i, 4);
      port_write(ctx, w);
    }
    return;
  }
  r.buf.insert(r.buf.end(), from, from + size_t{4} * n);
  if (r.buf.size() >= r.chunk) start_program(m);
}

const dma_port_ops PORT_OPS = {port_read, port_write, port_words_ready, port_read_words, port_write_words};

// Whether every page the request touches is there and answers.
bool request_runs(const nandc_model& m, const request& r) {
  const nand_chip_kind* k = kind();
  if (!k || r.left == 0 || r.left % 4 || r.column % 4 || r.column >= area_size(r)) return false;
  uint32_t first = area_size(r) - r.column;
  uint64_t pages = 1 + (r.left > first ? (r.left - first + area_size(r) - 1) / area_size(r) : 0);
  for (uint64_t p = r.page; p < r.page + pages; p++)
    if (!page_reachable(m, p)) return false;
  return true;
}

void start_request(nandc_model& m) {
  m.counters.commands++;
  request& r = m.r;
  r = request{};
  r.active = true;
  r.program = m.dma_ctrl & DMA_CTRL_TO_FLASH;
  r.spare = ((m.cmd_ctrl >> CTRL_AREA_SHIFT) & 3) == CTRL_AREA_SPARE;
  uint32_t ecc = (m.cmd_ctrl >> (r.program ? CTRL_PROG_ECC_SHIFT : CTRL_READ_ECC_SHIFT)) & 3;
  r.ecc = (ecc & (r.spare ? ECC_SPARE : ECC_MAIN)) != 0;
  uint64_t addr = uint64_t{m.cmd_ctrl >> CTRL_ADDR_HIGH_SHIFT} << 32 | m.dma_addr;
  r.left = m.dma_ctrl & DMA_CTRL_LENGTH_MASK;
  const nand_chip_kind* k = kind();
  if (k) {
    r.page = addr / k->page_size;
    r.column = static_cast<uint32_t>(addr % k->page_size);
  }
  r.bad = !request_runs(m, r);
  if (r.bad && (!k || r.left % 4)) {
    // Nothing sensible can move: end at once.
    r.left = 0;
    finish_request(&m, 0);
    return;
  }
  if (r.bad) r.column = 0;
  m.busy = true;
  next_chunk(r);
  if (r.program)
    dma_model_port_ready(NANDC_DATA_PORT);
  else
    schedule_read(m);
}

// ---- Commands ----

void op_done(void* ctx, uint64_t) {
  auto& m = *static_cast<nandc_model*>(ctx);
  m.op_event = 0;
  const nand_chip_kind* k = kind();
  switch (m.op) {
    case CMD_RESET: break;
    case CMD_READ_ID: m.id = k && chip_enabled(m, m.op_addr / chip_bytes(*k)) ? k->id : 0; break;
    case CMD_READ_STATUS: {
      uint64_t chip = k ? m.op_addr / chip_bytes(*k) : 0;
      m.status = k && chip_enabled(m, chip) ? ready_status(m.chip_failed[chip]) : 0;
      break;
    }
    case CMD_ERASE: {
      uint64_t block = m.op_addr / (uint64_t{k->pages_per_block} * k->page_size);
      set_chip_status(m, m.op_addr / chip_bytes(*k), !nand_chip_erase(block, write_protected()));
      break;
    }
    case CMD_COPYBACK: {
      uint64_t src = m.op_addr / k->page_size, dst = m.op_dest / k->page_size;
      // The page moves through the chip's own page register: it cannot leave the chip.
      bool same_chip = src / pages_per_chip(*k) == dst / pages_per_chip(*k);
      std::vector<uint8_t> raw(k->page_size + k->spare_size);
      bool ok = same_chip && nand_chip_read(src, raw.data()) && nand_chip_program(dst, raw.data(), write_protected());
      set_chip_status(m, dst / pages_per_chip(*k), !ok);
      break;
    }
  }
  command_done(m);
}

void abort_all(nandc_model& m) {
  if (m.op_event) sim_cancel(m.op_event);
  if (m.r.event) sim_cancel(m.r.event);
  m.op_event = 0;
  m.r = request{};
  m.dma_ctrl &= ~DMA_CTRL_START;
}

void run_command(nandc_model& m, uint32_t v) {
  uint32_t code = v & CMD_CODE_MASK;
  bool known =
      code == CMD_RESET || code == CMD_READ_ID || code == CMD_READ_STATUS || code == CMD_ERASE || code == CMD_COPYBACK;
  if (!known || (m.busy && code != CMD_RESET)) {
    m.counters.refused++;
    return;
  }
  if (code == CMD_RESET) abort_all(m);
  m.counters.commands++;
  m.busy = true;
  m.op = code;
  uint64_t high = uint64_t{m.cmd_ctrl >> CTRL_ADDR_HIGH_SHIFT} << 32;
  m.op_addr = high | (v & ~CMD_CODE_MASK);
  m.op_dest = high | m.cb_dest;
  sim_time_t t = code == CMD_RESET ? T_RESET : T_SHORT;
  const nand_chip_kind* k = kind();
  if (code == CMD_ERASE || code == CMD_COPYBACK) {
    bool reach = k && page_reachable(m, m.op_addr / k->page_size) &&
                 (code != CMD_COPYBACK || page_reachable(m, m.op_dest / k->page_size));
    if (!reach) {
      // No chip took the command: it ends at once with nothing done and the status not ready.
      m.op = CMD_RESET;
      m.status = 0;
    } else {
      t = code == CMD_ERASE ? k->t_erase : k->t_read + k->t_prog;
      m.status = busy_status();
    }
  }
  m.op_event = sim_schedule_in(t, op_done, &m);
}

// ---- Registers ----

uint32_t* plain_reg(nandc_model& m, uint32_t word) {
  switch (word) {
    case FIO_CTRL: return &m.fio_ctrl;
    case NAND_DMA_ADDR: return &m.dma_addr;
    case NAND_CMD_CTRL: return &m.cmd_ctrl;
    case NAND_CB_DEST: return &m.cb_dest;
    case FIO_REG_1D0: return &m.reg_1d0;
    case FIO_REG_24C: return &m.reg_24c;
    default: break;
  }
  if (word >= NAND_TIMING_FIRST && word <= NAND_TIMING_LAST) return &m.timing[(word - NAND_TIMING_FIRST) / 4];
  return nullptr;
}

bool known(uint32_t word) {
  switch (word) {
    case FIO_INT_STATUS:
    case NAND_DMA_CTRL:
    case NAND_DMA_STATUS:
    case NAND_CMD:
    case NAND_STATUS:
    case NAND_ID:
    case NAND_INT_STATUS: return true;
    default: return false;
  }
}

uint32_t nandc_read(void* model, uint32_t offset, int size) {
  auto& m = *static_cast<nandc_model*>(model);
  uint32_t word = reg_word_offset(offset);
  uint32_t v = 0;
  if (uint32_t* r = plain_reg(m, word)) {
    v = *r;
  } else if (!known(word)) {
    cpu_exception(CPU_VEC_DABT, NANDC_BASE + offset);
    return 0;
  } else {
    switch (word) {
      case FIO_INT_STATUS: v = (m.cmd_done ? INT_CMD_DONE : 0) | m.int_other; break;
      case NAND_DMA_CTRL: v = m.dma_ctrl; break;
      case NAND_DMA_STATUS: v = m.dma_status; break;
      case NAND_CMD: v = m.cmd; break;
      case NAND_STATUS: v = m.status; break;
      case NAND_ID: v = m.id; break;
      case NAND_INT_STATUS: v = m.cmd_done ? INT_CMD_DONE : 0; break;
    }
  }
  return reg_read_lane(v, offset, size);
}

void nandc_write(void* model, uint32_t offset, uint32_t value, int size) {
  auto& m = *static_cast<nandc_model*>(model);
  uint32_t word = reg_word_offset(offset);
  if (uint32_t* r = plain_reg(m, word)) {
    *r = reg_merge_lane(*r, offset, value, size);
    return;
  }
  if (!known(word)) {
    cpu_exception(CPU_VEC_DABT, NANDC_BASE + offset);
    return;
  }
  switch (word) {
    case FIO_INT_STATUS: {
      uint32_t bits = reg_lane_bits(offset, value, size);
      if (bits & INT_CMD_DONE) m.cmd_done = false;
      m.int_other &= ~bits;
      break;
    }
    case NAND_INT_STATUS:
      if (!(reg_merge_lane(m.cmd_done ? INT_CMD_DONE : 0, offset, value, size) & INT_CMD_DONE)) m.cmd_done = false;
      break;
    case NAND_DMA_STATUS: m.dma_status &= ~reg_lane_bits(offset, value, size); break;
    case NAND_DMA_CTRL: {
      uint32_t v = reg_merge_lane(m.dma_ctrl, offset, value, size);
      bool start = (v & DMA_CTRL_START) && ((v >> DMA_CTRL_DEVICE_SHIFT) & DMA_CTRL_DEVICE_MASK) == DMA_DEVICE_NAND;
      if (start && m.busy) {
        m.counters.refused++;
        return;
      }
      m.dma_ctrl = start ? v : v & ~DMA_CTRL_START;
      if (start) start_request(m);
      break;
    }
    case NAND_CMD:
      m.cmd = reg_merge_lane(m.cmd, offset, value, size);
      run_command(m, m.cmd);
      break;
    default: break;   // status and ID are read-only
  }
  update_lines(m);
}

// The status the controller shows moves only at its events and at register writes: a poll of it
// reads the same until something happens.
bool nandc_stable(void* model, uint32_t offset, int size, uint32_t* value, sim_time_t* until) {
  switch (reg_word_offset(offset)) {
    case FIO_INT_STATUS:
    case NAND_DMA_STATUS:
    case NAND_STATUS:
    case NAND_INT_STATUS:
    case NAND_DMA_CTRL:
      *value = nandc_read(model, offset, size);
      *until = BUS_STABLE_UNTIL_EVENT;
      return true;
    default: return false;
  }
}

const bus_ops g_nandc_ops = {nandc_read, nandc_write, nandc_stable};

uint32_t sysreg_read(void* model, uint32_t offset, int size) {
  return reg_read_lane(static_cast<nandc_model*>(model)->sysreg, offset, size);
}
void sysreg_write(void* model, uint32_t offset, uint32_t value, int size) {
  auto& m = *static_cast<nandc_model*>(model);
  m.sysreg = reg_merge_lane(m.sysreg, offset, value, size);
}
const bus_ops g_sysreg_ops = {sysreg_read, sysreg_write};

}   // namespace

void nandc_attach() {
  nandc_model& m = g_nc;
  abort_all(m);
  bool mapped = m.attached;
  m = nandc_model{};
  if (!mapped) {
    bus_map(NANDC_BASE, NANDC_PAGE_SIZE, &g_nandc_ops, &m, "nandc");
    bus_map(NANDC_SYSREG, 4, &g_sysreg_ops, &m, "nand-ce");
  }
  m.attached = true;
  dma_model_add_port(NANDC_DATA_PORT, &PORT_OPS, &m);
  std::string error;
  nand_chip_register_verbs();
  if (!nand_chip_open(board_cfg().dir, &error)) fprintf(stderr, "camsim: no NAND on the board: %s\n", error.c_str());
  m.status = ready_status(false);
}

uint32_t nandc_sysreg() { return g_nc.sysreg; }
uint32_t nandc_fio_ctrl() { return g_nc.fio_ctrl; }
uint32_t nandc_fio_dma_ctrl() { return g_nc.dma_ctrl; }

bool nandc_cmd_line() { return g_nc.cmd_line; }
bool nandc_dma_line() { return g_nc.dma_line; }
bool nandc_busy() { return g_nc.busy; }
nandc_counters nandc_stats() { return g_nc.counters; }
