// SD host controller model. A command goes out when the upper byte of the command register is
// written; its response comes back after the frame times on the card clock and is checked (end bit,
// and CRC7 and index where the command register asks). A data command then moves its blocks by SDMA:
// each block takes the longer of its bus time and the card's own time, the DMA stops at every buffer
// boundary with the DMA interrupt until the system address is written again, and a multi-block
// transfer with automatic CMD12 ends with the stop command, whose response lands in the top response
// word. Status bits latch only where their status enable is set and are cleared by writing 1; the
// interrupt line follows status AND signal enable.
#include "sdhc.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "board_config.h"
#include "board_stop.h"
#include "bus.h"
#include "chips/sdcard.h"
#include "cpu.h"
#include "gpio.h"
#include "intc.h"
#include "io.h"
#include "nandc.h"
#include "regs.h"
#include "sim.h"

namespace {

// Register map (offsets from SDHC_BASE).
constexpr uint32_t SD_SDMA_ADDR = 0x00;
constexpr uint32_t SD_BLK_SIZE = 0x04;   // 16 bits; block count at 0x06
constexpr uint32_t SD_ARGUMENT = 0x08;
constexpr uint32_t SD_XFR_MODE = 0x0c;   // 16 bits; command at 0x0e
constexpr uint32_t SD_RESP0 = 0x10;      // four words, 0x10-0x1f
constexpr uint32_t SD_BUF_DATA = 0x20;
constexpr uint32_t SD_PRESENT = 0x24;
constexpr uint32_t SD_HOST_CTL = 0x28;     // host control 0x28, power 0x29, block gap 0x2a, wake-up 0x2b
constexpr uint32_t SD_CLK_CTL = 0x2c;      // clock 0x2c (16), time-out 0x2e, software reset 0x2f
constexpr uint32_t SD_INT_STATUS = 0x30;   // normal 0x30, error 0x32
constexpr uint32_t SD_INT_STATUS_EN = 0x34;
constexpr uint32_t SD_INT_SIGNAL_EN = 0x38;
constexpr uint32_t SD_ACMD12_ERR = 0x3c;
constexpr uint32_t SD_CAPS = 0x40;
constexpr uint32_t SD_CAPS_HI = 0x44;
constexpr uint32_t SD_MAX_CURRENT = 0x48;
constexpr uint32_t SD_SLOT_INT_VERSION = 0xfc;   // slot interrupt status 0xfc, version 0xfe

// Block size register.
constexpr uint32_t BLK_SIZE_MASK = 0xfff;
constexpr int BLK_BOUNDARY_SHIFT = 12;
constexpr uint32_t BLK_BOUNDARY_MASK = 7;

// Transfer mode.
constexpr uint32_t XFR_DMA = 1u << 0;
constexpr uint32_t XFR_BLK_COUNT_EN = 1u << 1;
constexpr uint32_t XFR_AUTO_CMD12 = 1u << 2;
constexpr uint32_t XFR_READ = 1u << 4;
constexpr uint32_t XFR_MULTI = 1u << 5;

// Command register.
constexpr int CMD_INDEX_SHIFT = 8;
constexpr uint32_t CMD_INDEX_MASK = 0x3f;
constexpr uint32_t CMD_DATA = 1u << 5;
constexpr uint32_t CMD_INDEX_CHECK = 1u << 4;
constexpr uint32_t CMD_CRC_CHECK = 1u << 3;
constexpr uint32_t CMD_RESP_MASK = 3;
enum : uint32_t { RESP_NONE = 0, RESP_136 = 1, RESP_48 = 2, RESP_48_BUSY = 3 };

// Present state.
constexpr uint32_t PS_CMD_INHIBIT = 1u << 0;
constexpr uint32_t PS_DAT_INHIBIT = 1u << 1;
constexpr uint32_t PS_DAT_ACTIVE = 1u << 2;
constexpr uint32_t PS_WRITE_ACTIVE = 1u << 8;
constexpr uint32_t PS_READ_ACTIVE = 1u << 9;
constexpr uint32_t PS_CARD_INSERTED = 1u << 16;
constexpr uint32_t PS_CARD_STABLE = 1u << 17;
constexpr uint32_t PS_CARD_DETECT = 1u << 18;
constexpr uint32_t PS_WRITE_PROTECT = 1u << 19;   // this board's socket: set while the switch protects
constexpr uint32_t PS_DAT_LEVELS = 0xfu << 20;
constexpr uint32_t PS_CMD_LEVEL = 1u << 24;

// Host control, clock control, software reset.
constexpr uint8_t HC_4BIT = 1u << 1;
constexpr uint8_t HC_8BIT = 1u << 3;   // this controller's own bit
constexpr uint16_t CLK_INT_EN = 1u << 0;
constexpr uint16_t CLK_INT_STABLE = 1u << 1;
constexpr uint16_t CLK_CARD_EN = 1u << 2;
constexpr int CLK_DIV_SHIFT = 8;
constexpr uint8_t RST_ALL = 1u << 0;
constexpr uint8_t RST_CMD = 1u << 1;
constexpr uint8_t RST_DAT = 1u << 2;
constexpr uint32_t TMO_MASK = 0xf;

// Normal and error interrupt status.
constexpr uint16_t NIS_CMD_COMPLETE = 1u << 0;
constexpr uint16_t NIS_XFER_COMPLETE = 1u << 1;
constexpr uint16_t NIS_DMA = 1u << 3;
constexpr uint16_t NIS_INSERT = 1u << 6;
constexpr uint16_t NIS_REMOVE = 1u << 7;
constexpr uint16_t NIS_ERROR = 1u << 15;   // summary of the error status, read only
constexpr uint16_t EIS_CMD_TIMEOUT = 1u << 0;
constexpr uint16_t EIS_CMD_CRC = 1u << 1;
constexpr uint16_t EIS_CMD_END_BIT = 1u << 2;
constexpr uint16_t EIS_CMD_INDEX = 1u << 3;
constexpr uint16_t EIS_DATA_TIMEOUT = 1u << 4;
constexpr uint16_t EIS_DATA_CRC = 1u << 5;
constexpr uint16_t EIS_AUTO_CMD12 = 1u << 8;
constexpr uint16_t EIS_DMA = 1u << 9;   // the DMA could not reach the system address
constexpr uint16_t ACMD12_TIMEOUT = 1u << 1;
constexpr uint16_t ACMD12_CRC = 1u << 2;
constexpr uint16_t ACMD12_END_BIT = 1u << 3;
constexpr uint16_t ACMD12_INDEX = 1u << 4;

// Capabilities: 3.3 V and 3.0 V, SDMA, high speed, 48 MHz base and time-out clocks, 2 KB blocks.
constexpr uint32_t CAPS_VALUE =
    (1u << 24) | (1u << 25) | (1u << 22) | (1u << 21) | (2u << 16) | (48u << 8) | (1u << 7) | 48u;
constexpr uint32_t MAX_CURRENT_VALUE = 0x00404040u;
constexpr uint16_t VERSION_VALUE = 0x0001;   // standard host 2.0

// The flash-I/O selection, as the NAND controller's page holds it.
constexpr uint32_t FIO_CTRL_SECOND_DEVICE = 1u << 0;
constexpr int FIO_DMA_DEVICE_SHIFT = 28;
constexpr uint32_t FIO_DMA_DEVICE_MASK = 3;
constexpr uint32_t FIO_DEVICE_SD = 3;

// Frame times in card clocks: command out, the card's turnaround, the response (or the 64-clock
// window in which none came).
constexpr uint32_t CMD_FRAME_CLOCKS = 48;
constexpr uint32_t NCR_CLOCKS = 8;
constexpr uint32_t NO_RESPONSE_CLOCKS = 64;
constexpr uint32_t BLOCK_FRAME_CLOCKS = 18;    // start bit, CRC16, end bit
constexpr uint32_t WRITE_STATUS_CLOCKS = 10;   // CRC status token and turnaround
constexpr sim_time_t RESET_TIME = 1 * SIM_US;
constexpr uint32_t MAX_BLOCK = 2048;

struct socket {
  sdcard* card = nullptr;
  bool powered = true;
  int lines = 4;
};

struct command {
  bool active = false;
  bool waiting_clock = false;   // written while the card clock was off: goes out when it runs
  uint8_t index = 0;
  uint16_t reg = 0;
  sdcard* card = nullptr;
  sdcard_response resp;
  sim_event_id event = 0;
};

struct transfer {
  bool active = false;
  bool read = false;
  bool auto_cmd12 = false;
  bool waiting_clock = false;
  bool paused = false;        // at an SDMA boundary until the system address is written
  bool block_ready = false;   // write: the block is in the buffer; read: it came from the card
  sdcard* card = nullptr;
  uint64_t card_gen = 0;   // the socket change count when the transfer began
  uint32_t block_size = 0;
  uint32_t blocks_left = 0;   // UINT32_MAX: until the card stops
  uint32_t boundary = 0;
  uint32_t buf_off = 0;
  sdcard_data_result result = SDCARD_DATA_OK;
  uint8_t buf[MAX_BLOCK] = {};
  sim_event_id event = 0;
};

struct sdhc_model {
  uint32_t sdma = 0;
  uint16_t blk_size = 0, blk_count = 0;
  uint32_t arg = 0;
  uint16_t xfr_mode = 0, cmd = 0;
  uint8_t resp[16] = {};
  uint8_t host_ctl = 0, pwr_ctl = 0, blk_gap = 0, wakeup = 0;
  uint16_t clk_ctl = 0;
  uint8_t tmo_ctl = 0;
  uint8_t reset_pending = 0;
  sim_event_id reset_event = 0;
  uint16_t nis = 0, eis = 0;
  uint16_t nis_en = 0, eis_en = 0, nis_sig = 0, eis_sig = 0;
  uint16_t acmd12_err = 0;
  bool busy = false;   // the card holds DAT0 low after an R1b response
  sim_event_id busy_event = 0;
  uint32_t base_hz = SDHC_DEFAULT_BASE_HZ;
  bool irq = false;
  uint64_t boundary_pauses = 0;
  command c;
  transfer x;

  socket sockets[SDHC_SLOTS];
  uint64_t card_gen = 0;   // counts insertions and removals: a card pointer alone may be reused
  bool attached = false;
};

sdhc_model g_sd;
void (*g_irq_observer)(bool level) = nullptr;

// --- Lines and status ---

void update_irq(sdhc_model& m) {
  bool level = (m.nis & m.nis_sig & ~NIS_ERROR) != 0 || (m.eis & m.eis_sig) != 0;
  if (level != m.irq) {
    m.irq = level;
    intc_set_line(SDHC_IRQ_LINE, level);
    if (g_irq_observer) g_irq_observer(level);
  }
}

void raise_normal(sdhc_model& m, uint16_t bits) {
  m.nis |= bits & m.nis_en;
  update_irq(m);
}

void raise_error(sdhc_model& m, uint16_t bits) {
  m.eis |= bits & m.eis_en;
  update_irq(m);
}

uint16_t normal_status(const sdhc_model& m) { return static_cast<uint16_t>(m.nis | (m.eis ? NIS_ERROR : 0)); }

// --- Clock and pins ---

uint32_t card_clock(const sdhc_model& m) {
  if ((m.clk_ctl & (CLK_INT_EN | CLK_CARD_EN)) != (CLK_INT_EN | CLK_CARD_EN)) return 0;
  uint32_t div = m.clk_ctl >> CLK_DIV_SHIFT;
  return div ? m.base_hz / (2 * div) : m.base_hz;
}

int routed_slot(const sdhc_model& m) {
  (void)m;
  if (((nandc_fio_dma_ctrl() >> FIO_DMA_DEVICE_SHIFT) & FIO_DMA_DEVICE_MASK) != FIO_DEVICE_SD) return -1;
  return (nandc_fio_ctrl() & FIO_CTRL_SECOND_DEVICE) ? 1 : 0;
}

// The card the pins reach now, if it has power.
sdcard* routed_card(const sdhc_model& m) {
  int slot = routed_slot(m);
  if (slot < 0) return nullptr;
  const socket& s = m.sockets[slot];
  return s.card && s.powered && sdcard_powered(s.card) ? s.card : nullptr;
}

int bus_width(const sdhc_model& m) { return (m.host_ctl & HC_8BIT) ? 8 : (m.host_ctl & HC_4BIT) ? 4 : 1; }

sdcard_bus bus_now(const sdhc_model& m) {
  int slot = routed_slot(m);
  return sdcard_bus{card_clock(m), bus_width(m), slot >= 0 ? m.sockets[slot].lines : 0};
}

sim_time_t clocks_time(uint64_t clocks, uint32_t hz) { return (clocks * SIM_S + hz - 1) / hz; }

sim_time_t data_timeout(const sdhc_model& m) {
  uint32_t n = m.tmo_ctl & TMO_MASK;
  if (n > 14) n = 14;
  return clocks_time(1ull << (13 + n), m.base_hz);
}

uint32_t present_state(const sdhc_model& m) {
  uint32_t ps = PS_DAT_LEVELS | PS_CMD_LEVEL | PS_CARD_STABLE;
  if (m.c.active) ps |= PS_CMD_INHIBIT;
  bool dat_command = (m.c.reg & CMD_DATA) || (m.c.reg & CMD_RESP_MASK) == RESP_48_BUSY;
  if (m.x.active || m.busy || (m.c.active && dat_command)) ps |= PS_DAT_INHIBIT;
  if (m.x.active) ps |= PS_DAT_ACTIVE | (m.x.read ? PS_READ_ACTIVE : PS_WRITE_ACTIVE);
  // The controller's detect and protect pins are wired to the card socket (slot 0).
  const socket& s0 = m.sockets[0];
  if (s0.card) {
    ps |= PS_CARD_INSERTED | PS_CARD_DETECT;
    if (sdcard_write_protect_switch(s0.card)) ps |= PS_WRITE_PROTECT;
  }
  return ps;
}

// --- Commands ---

void command_done(void* ctx, uint64_t);
void start_data(sdhc_model& m);
void data_step(sdhc_model& m);

uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

void put_resp_word(sdhc_model& m, int word, uint32_t v) {
  for (int i = 0; i < 4; i++) m.resp[4 * word + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Checks a response frame as the command register asks; returns the error bits.
uint16_t check_frame(const sdcard_response& r, uint8_t index, uint16_t reg) {
  uint16_t err = 0;
  // A frame of the other length than the command register expects ends where no end bit is.
  if (r.long_frame != ((reg & CMD_RESP_MASK) == RESP_136))
    return EIS_CMD_END_BIT | ((reg & CMD_CRC_CHECK) ? EIS_CMD_CRC : 0);
  size_t last = r.long_frame ? 16 : 5;
  if ((r.frame[last] & 1) == 0) err |= EIS_CMD_END_BIT;
  if (reg & CMD_CRC_CHECK) {
    uint8_t crc = r.long_frame ? sdcard_crc7(r.frame + 1, 15) : sdcard_crc7(r.frame, 5);
    if (crc != (r.frame[last] >> 1)) err |= EIS_CMD_CRC;
  }
  if ((reg & CMD_INDEX_CHECK) && (r.frame[0] & 0x3f) != index) err |= EIS_CMD_INDEX;
  return err;
}

void send_command(sdhc_model& m) {
  command& c = m.c;
  c.waiting_clock = false;
  uint32_t hz = card_clock(m);
  c.card = routed_card(m);
  c.resp = sdcard_response{};
  if (c.card) sdcard_command(c.card, c.index, m.arg, bus_now(m), &c.resp);
  uint32_t type = c.reg & CMD_RESP_MASK;
  uint64_t clocks = CMD_FRAME_CLOCKS + NCR_CLOCKS;
  if (type == RESP_NONE)
    clocks = CMD_FRAME_CLOCKS;
  else if (!c.resp.answered)
    clocks += NO_RESPONSE_CLOCKS;
  else
    clocks += c.resp.long_frame ? 136 : 48;
  c.event = sim_schedule_in(clocks_time(clocks, hz), command_done, &m);
}

void issue_command(sdhc_model& m) {
  uint32_t ps = present_state(m);
  bool with_data = (m.cmd & CMD_DATA) != 0;
  // A command written while the lines are still busy is dropped, as the inhibit bits warn.
  if (ps & PS_CMD_INHIBIT) return;
  if ((with_data || (m.cmd & CMD_RESP_MASK) == RESP_48_BUSY) && (ps & PS_DAT_INHIBIT)) return;
  command& c = m.c;
  c.active = true;
  c.index = static_cast<uint8_t>((m.cmd >> CMD_INDEX_SHIFT) & CMD_INDEX_MASK);
  c.reg = m.cmd;
  if (card_clock(m) == 0) {
    c.waiting_clock = true;
    return;
  }
  send_command(m);
}

void busy_done(void* ctx, uint64_t) {
  auto& m = *static_cast<sdhc_model*>(ctx);
  m.busy_event = 0;
  m.busy = false;
  raise_normal(m, NIS_XFER_COMPLETE);
}

void command_done(void* ctx, uint64_t) {
  auto& m = *static_cast<sdhc_model*>(ctx);
  command& c = m.c;
  c.event = 0;
  uint32_t type = c.reg & CMD_RESP_MASK;
  if (type == RESP_NONE) {
    c.active = false;
    raise_normal(m, NIS_CMD_COMPLETE);
    return;
  }
  if (!c.resp.answered) {
    c.active = false;
    raise_error(m, EIS_CMD_TIMEOUT);
    return;
  }
  uint16_t err = check_frame(c.resp, c.index, c.reg);
  if (c.resp.long_frame) {
    // The register keeps bits 127-8 of the 136-bit answer.
    memset(m.resp, 0, sizeof m.resp);
    for (int b = 0; b < 15; b++) m.resp[b] = c.resp.frame[15 - b];
  } else {
    put_resp_word(m, 0, be32(c.resp.frame + 1));
  }
  bool with_data = (c.reg & CMD_DATA) != 0;
  if (err) raise_error(m, err);
  raise_normal(m, NIS_CMD_COMPLETE);
  if (with_data && !err) {
    c.active = false;
    start_data(m);
    return;
  }
  if (type == RESP_48_BUSY && !err) {
    // DAT0 stays low while the card is busy; the end of busy is a transfer complete.
    m.busy = true;
    m.busy_event = sim_schedule_in(c.resp.busy, busy_done, &m);
    c.active = false;
    return;
  }
  c.active = false;
}

// --- Data ---

void transfer_end(sdhc_model& m, uint16_t error) {
  transfer& x = m.x;
  x.active = false;
  if (x.event) sim_cancel(x.event);
  x.event = 0;
  if (error)
    raise_error(m, error);
  else
    raise_normal(m, NIS_XFER_COMPLETE);
}

void data_event(void* ctx, uint64_t);

void acmd12_done(void* ctx, uint64_t) {
  auto& m = *static_cast<sdhc_model*>(ctx);
  m.x.event = 0;
  transfer_end(m, m.acmd12_err ? EIS_AUTO_CMD12 : 0);
}

void auto_cmd12(sdhc_model& m) {
  transfer& x = m.x;
  sdcard_response r;
  sdcard* card = routed_card(m);
  if (card == x.card && card && m.card_gen == x.card_gen) sdcard_command(card, 12, 0, bus_now(m), &r);
  uint16_t err = 0;
  if (!r.answered) {
    err = ACMD12_TIMEOUT;
  } else {
    uint16_t e = check_frame(r, 12, CMD_CRC_CHECK | CMD_INDEX_CHECK | RESP_48_BUSY);
    if (e & EIS_CMD_CRC) err |= ACMD12_CRC;
    if (e & EIS_CMD_END_BIT) err |= ACMD12_END_BIT;
    if (e & EIS_CMD_INDEX) err |= ACMD12_INDEX;
    put_resp_word(m, 3, be32(r.frame + 1));
  }
  m.acmd12_err = err;
  // The stop goes out after the last block; the transfer completes when its busy ends.
  uint64_t clocks = CMD_FRAME_CLOCKS + NCR_CLOCKS + (r.answered ? 48 : NO_RESPONSE_CLOCKS);
  sim_time_t t = clocks_time(clocks, std::max(card_clock(m), 1u)) + r.busy;
  x.result = err ? SDCARD_DATA_TIMEOUT : SDCARD_DATA_OK;
  x.event = sim_schedule_in(t, acmd12_done, &m);
}

// Moves bytes between the block buffer and memory at the SDMA address, stopping at a boundary when
// more is to come. Returns false while paused.
bool dma_move(sdhc_model& m) {
  transfer& x = m.x;
  while (x.buf_off < x.block_size) {
    uint32_t room = x.boundary - (m.sdma % x.boundary);
    uint32_t n = std::min(x.block_size - x.buf_off, room);
    if (m.sdma < DRAM_BASE || m.sdma - DRAM_BASE > DRAM_SIZE - n) {
      fprintf(stderr, "camsim: sdhc: SDMA address 0x%08x outside DRAM\n", m.sdma);
      transfer_end(m, EIS_DMA);
      return false;
    }
    uint8_t* mem = static_cast<uint8_t*>(dram_ptr(m.sdma));
    if (x.read)
      memcpy(mem, x.buf + x.buf_off, n);
    else
      memcpy(x.buf + x.buf_off, mem, n);
    x.buf_off += n;
    m.sdma += n;
    bool more = x.buf_off < x.block_size || x.blocks_left > 1;
    if (m.sdma % x.boundary == 0 && more) {
      x.paused = true;
      m.boundary_pauses++;
      raise_normal(m, NIS_DMA);
      return false;
    }
  }
  return true;
}

sim_time_t block_bus_time(const sdhc_model& m, uint32_t size, bool write) {
  uint32_t hz = card_clock(m);
  uint64_t clocks = static_cast<uint64_t>(size) * 8 / static_cast<uint32_t>(bus_width(m)) + BLOCK_FRAME_CLOCKS +
                    (write ? WRITE_STATUS_CLOCKS : 0);
  return clocks_time(clocks, hz);
}

void start_data(sdhc_model& m) {
  transfer& x = m.x;
  x = transfer{};
  x.active = true;
  x.read = (m.xfr_mode & XFR_READ) != 0;
  x.card = m.c.card;
  x.card_gen = m.card_gen;
  x.block_size = m.blk_size & BLK_SIZE_MASK;
  x.boundary = 4096u << ((m.blk_size >> BLK_BOUNDARY_SHIFT) & BLK_BOUNDARY_MASK);
  bool multi = (m.xfr_mode & XFR_MULTI) != 0;
  // A single-block command moves one block whatever the block count says.
  if (!multi)
    x.blocks_left = 1;
  else
    x.blocks_left = (m.xfr_mode & XFR_BLK_COUNT_EN) ? m.blk_count : UINT32_MAX;
  x.auto_cmd12 = multi && (m.xfr_mode & XFR_AUTO_CMD12) != 0;
  if (x.block_size == 0 || x.block_size > MAX_BLOCK || x.blocks_left == 0) {
    transfer_end(m, 0);
    return;
  }
  if ((m.xfr_mode & XFR_DMA) == 0) {
    // Only SDMA is wired on this chip; a transfer through the buffer port never moves.
    fprintf(stderr, "camsim: sdhc: data transfer without DMA is not supported\n");
    transfer_end(m, EIS_DATA_TIMEOUT);
    return;
  }
  data_step(m);
}

// The next step of the transfer: fetch (write), send or receive a block, drain it (read).
void data_step(sdhc_model& m) {
  transfer& x = m.x;
  if (!x.active || x.paused || x.event) return;
  if (x.read && x.block_ready) {
    if (!dma_move(m)) return;
    x.block_ready = false;
    x.buf_off = 0;
    if (x.blocks_left != UINT32_MAX) x.blocks_left--;
    if (m.xfr_mode & XFR_BLK_COUNT_EN) m.blk_count--;
    if (x.blocks_left == 0) {
      if (x.auto_cmd12)
        auto_cmd12(m);
      else
        transfer_end(m, 0);
      return;
    }
  }
  if (!x.read && !x.block_ready) {
    if (!dma_move(m)) return;
    x.block_ready = true;
  }
  uint32_t hz = card_clock(m);
  if (hz == 0) {
    x.waiting_clock = true;
    return;
  }
  sdcard* card = routed_card(m);
  sim_time_t card_time = 0;
  if (card != x.card || !card || m.card_gen != x.card_gen) {
    x.result = SDCARD_DATA_TIMEOUT;
    x.event = sim_schedule_in(data_timeout(m), data_event, &m);
    return;
  }
  if (x.read)
    x.result = sdcard_read_block(card, x.buf, x.block_size, bus_now(m), &card_time);
  else
    x.result = sdcard_write_block(card, x.buf, x.block_size, bus_now(m), &card_time);
  sim_time_t t = std::max(block_bus_time(m, x.block_size, !x.read), card_time);
  if (x.result == SDCARD_DATA_TIMEOUT || card_time > data_timeout(m)) {
    x.result = SDCARD_DATA_TIMEOUT;
    t = data_timeout(m);
  }
  x.event = sim_schedule_in(t, data_event, &m);
}

void data_event(void* ctx, uint64_t) {
  auto& m = *static_cast<sdhc_model*>(ctx);
  transfer& x = m.x;
  x.event = 0;
  if (x.result == SDCARD_DATA_TIMEOUT) return transfer_end(m, EIS_DATA_TIMEOUT);
  if (x.result == SDCARD_DATA_CRC) return transfer_end(m, EIS_DATA_CRC);
  sdcard* card = routed_card(m);
  if (card != x.card || !card || m.card_gen != x.card_gen) return transfer_end(m, EIS_DATA_TIMEOUT);
  if (x.read) {
    x.block_ready = true;
    x.buf_off = 0;
    data_step(m);
    return;
  }
  // The block went in; it is on the medium once the card has programmed it.
  if (sdcard_program_block(card) != SDCARD_DATA_OK) return transfer_end(m, EIS_DATA_TIMEOUT);
  x.block_ready = false;
  x.buf_off = 0;
  if (x.blocks_left != UINT32_MAX) x.blocks_left--;
  if (m.xfr_mode & XFR_BLK_COUNT_EN) m.blk_count--;
  if (x.blocks_left == 0) {
    if (x.auto_cmd12)
      auto_cmd12(m);
    else
      transfer_end(m, 0);
    return;
  }
  data_step(m);
}

// The card clock came back: whatever waited for it goes on.
void clock_changed(sdhc_model& m) {
  if (card_clock(m) == 0) return;
  if (m.c.active && m.c.waiting_clock) send_command(m);
  if (m.x.active && m.x.waiting_clock) {
    m.x.waiting_clock = false;
    data_step(m);
  }
}

// --- Resets ---

void abort_command(sdhc_model& m) {
  if (m.c.event) sim_cancel(m.c.event);
  m.c = command{};
}

void abort_transfer(sdhc_model& m) {
  if (m.x.event) sim_cancel(m.x.event);
  m.x = transfer{};
  if (m.busy_event) sim_cancel(m.busy_event);
  m.busy_event = 0;
  m.busy = false;
}

void reset_done(void* ctx, uint64_t) {
  auto& m = *static_cast<sdhc_model*>(ctx);
  m.reset_event = 0;
  m.reset_pending = 0;
}

void software_reset(sdhc_model& m, uint8_t bits) {
  bits &= RST_ALL | RST_CMD | RST_DAT;
  if (!bits) return;
  if (bits & RST_ALL) {
    abort_command(m);
    abort_transfer(m);
    // Everything but the card-detect logic and the capabilities.
    m.sdma = 0, m.blk_size = 0, m.blk_count = 0, m.arg = 0, m.xfr_mode = 0, m.cmd = 0;
    memset(m.resp, 0, sizeof m.resp);
    m.host_ctl = m.pwr_ctl = m.blk_gap = m.wakeup = 0;
    m.clk_ctl = 0, m.tmo_ctl = 0;
    m.nis = m.eis = 0, m.nis_en = m.eis_en = m.nis_sig = m.eis_sig = 0, m.acmd12_err = 0;
  }
  if (bits & RST_CMD) {
    abort_command(m);
    m.nis &= static_cast<uint16_t>(~NIS_CMD_COMPLETE);
  }
  if (bits & RST_DAT) {
    abort_transfer(m);
    m.nis &= static_cast<uint16_t>(~(NIS_XFER_COMPLETE | NIS_DMA));
  }
  update_irq(m);
  m.reset_pending |= bits;
  if (!m.reset_event) m.reset_event = sim_schedule_in(RESET_TIME, reset_done, &m);
}

void reset_all_registers(sdhc_model& m) {
  software_reset(m, RST_ALL);
  if (m.reset_event) sim_cancel(m.reset_event);
  m.reset_event = 0;
  m.reset_pending = 0;
}

// --- Register access ---

uint32_t word_at(const sdhc_model& m, uint32_t word) {
  switch (word) {
    case SD_SDMA_ADDR: return m.sdma;
    case SD_BLK_SIZE: return m.blk_size | static_cast<uint32_t>(m.blk_count) << 16;
    case SD_ARGUMENT: return m.arg;
    case SD_XFR_MODE: return m.xfr_mode | static_cast<uint32_t>(m.cmd) << 16;
    case SD_RESP0:
    case SD_RESP0 + 4:
    case SD_RESP0 + 8:
    case SD_RESP0 + 12: {
      const uint8_t* p = m.resp + (word - SD_RESP0);
      return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
             static_cast<uint32_t>(p[3]) << 24;
    }
    case SD_BUF_DATA: return 0;
    case SD_PRESENT: return present_state(m);
    case SD_HOST_CTL:
      return m.host_ctl | static_cast<uint32_t>(m.pwr_ctl) << 8 | static_cast<uint32_t>(m.blk_gap) << 16 |
             static_cast<uint32_t>(m.wakeup) << 24;
    case SD_CLK_CTL: {
      uint16_t clk = m.clk_ctl & static_cast<uint16_t>(~CLK_INT_STABLE);
      if (clk & CLK_INT_EN) clk |= CLK_INT_STABLE;
      return clk | static_cast<uint32_t>(m.tmo_ctl) << 16 | static_cast<uint32_t>(m.reset_pending) << 24;
    }
    case SD_INT_STATUS: return normal_status(m) | static_cast<uint32_t>(m.eis) << 16;
    case SD_INT_STATUS_EN: return m.nis_en | static_cast<uint32_t>(m.eis_en) << 16;
    case SD_INT_SIGNAL_EN: return m.nis_sig | static_cast<uint32_t>(m.eis_sig) << 16;
    case SD_ACMD12_ERR: return m.acmd12_err;
    case SD_CAPS: return CAPS_VALUE;
    case SD_CAPS_HI: return 0;
    case SD_MAX_CURRENT: return MAX_CURRENT_VALUE;
    case SD_SLOT_INT_VERSION: return static_cast<uint32_t>(VERSION_VALUE) << 16 | (m.irq ? 1u : 0u);
    default: return 0;
  }
}

uint32_t sdhc_read(void* model, uint32_t offset, int size) {
  auto& m = *static_cast<sdhc_model*>(model);
  return reg_read_lane(word_at(m, reg_word_offset(offset)), offset, size);
}

// Whether a write of 'size' bytes at 'offset' reaches byte 'byte' of the page.
bool touches(uint32_t offset, int size, uint32_t byte) {
  return byte >= offset && byte < offset + static_cast<uint32_t>(size);
}

void sdhc_write(void* model, uint32_t offset, uint32_t value, int size) {
  auto& m = *static_cast<sdhc_model*>(model);
  uint32_t word = reg_word_offset(offset);
  uint32_t old = word_at(m, word);
  uint32_t v = reg_merge_lane(old, offset, value, size);
  uint32_t bits = reg_lane_bits(offset, value, size);
  if (m.reset_pending & RST_ALL) return;   // the controller ignores writes while it resets
  switch (word) {
    case SD_SDMA_ADDR:
      m.sdma = v;
      // Writing the top byte restarts a transfer stopped at a boundary.
      if (touches(offset, size, 3) && m.x.active && m.x.paused) {
        m.x.paused = false;
        data_step(m);
      }
      break;
    case SD_BLK_SIZE:
      if (m.x.active) break;
      m.blk_size = static_cast<uint16_t>(v);
      m.blk_count = static_cast<uint16_t>(v >> 16);
      break;
    case SD_ARGUMENT: m.arg = v; break;
    case SD_XFR_MODE:
      if (!m.x.active) m.xfr_mode = static_cast<uint16_t>(v);
      m.cmd = static_cast<uint16_t>(v >> 16);
      if (touches(offset, size, 0x0f)) issue_command(m);
      break;
    case SD_HOST_CTL:
      m.host_ctl = static_cast<uint8_t>(v);
      m.pwr_ctl = static_cast<uint8_t>(v >> 8) & 0x0f;
      m.blk_gap = static_cast<uint8_t>(v >> 16);
      m.wakeup = static_cast<uint8_t>(v >> 24);
      break;
    case SD_CLK_CTL: {
      m.clk_ctl = static_cast<uint16_t>(v) & static_cast<uint16_t>(~CLK_INT_STABLE);
      m.tmo_ctl = static_cast<uint8_t>(v >> 16) & TMO_MASK;
      if (touches(offset, size, 0x2f)) software_reset(m, static_cast<uint8_t>(v >> 24));
      clock_changed(m);
      break;
    }
    case SD_INT_STATUS:
      m.nis &= static_cast<uint16_t>(~bits);
      m.eis &= static_cast<uint16_t>(~(bits >> 16));
      update_irq(m);
      break;
    case SD_INT_STATUS_EN:
      m.nis_en = static_cast<uint16_t>(v) & static_cast<uint16_t>(~NIS_ERROR);
      m.eis_en = static_cast<uint16_t>(v >> 16);
      // A status whose enable is cleared reads 0.
      m.nis &= m.nis_en;
      m.eis &= m.eis_en;
      update_irq(m);
      break;
    case SD_INT_SIGNAL_EN:
      m.nis_sig = static_cast<uint16_t>(v);
      m.eis_sig = static_cast<uint16_t>(v >> 16);
      update_irq(m);
      break;
    default: break;   // read-only registers and unused offsets ignore writes
  }
}

// Reading changes nothing (status bits clear by writing 1, the buffer port reads 0), and every
// register moves only with a write, a command's or a block's event, a reset's end or a card change.
bool sdhc_stable(void* model, uint32_t offset, int size, uint32_t* value, sim_time_t* until) {
  *value = sdhc_read(model, offset, size);
  *until = BUS_STABLE_UNTIL_EVENT;
  return true;
}

const bus_ops g_sdhc_ops = {sdhc_read, sdhc_write, sdhc_stable};

// The slot-0 detect switch drives GPIO 67 (read by software in input mode) and, in the pin's hardware
// function, the controller's card-detect line.
void card_detect_changed() {
  bool empty = g_sd.sockets[0].card == nullptr;
  gpio_model_set_input(SDHC_CD_GPIO, empty);
  intc_set_line(SDHC_CD_IRQ_LINE, empty);
}

// The board directory's card sits in the card socket from power-on: a standard-capacity card up to
// 2 GB, a high-capacity one up to 32 GB, an extended-capacity one above.
void insert_board_card() {
  const std::string& dir = board_cfg().dir;
  if (dir.empty() || g_sd.sockets[0].card) return;
  std::string path = dir + "/" + SDHC_BOARD_CARD_IMAGE;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  sdcard_kind kind = sdcard_kind_for_size(size);
  sdcard_options opt;
  opt.create = false;
  sdcard_insert(0, path, kind, opt);
}

// The slot-0 supply switch follows GPIO 76: high powers the socket.
void power_pin_changed(int, bool level, void*) { sdhc_set_slot_power(0, level); }

void finish_hook(void*) {
  for (int slot = 0; slot < SDHC_SLOTS; slot++) sdcard_close(sdhc_socket_remove(slot));
}

}   // namespace

void sdhc_attach() {
  sdhc_model& m = g_sd;
  reset_all_registers(m);
  m.irq = false;
  bus_map(SDHC_BASE, SDHC_PAGE_SIZE, &g_sdhc_ops, &m, "sdhc");
  if (!m.attached) board_on_stop(finish_hook, nullptr);
  m.attached = true;
  card_detect_changed();
  gpio_model_on_level(SDHC_POWER_GPIO, power_pin_changed, nullptr);
  sdcard_register_verbs();
  insert_board_card();
}

void sdhc_socket_insert(int slot, sdcard* card) {
  if (slot < 0 || slot >= SDHC_SLOTS) return;
  sdhc_model& m = g_sd;
  socket& s = m.sockets[slot];
  if (s.card) sdcard_close(sdhc_socket_remove(slot));
  s.card = card;
  m.card_gen++;
  if (!card) return;
  // The card's supply is the socket's: it starts from power-up when the socket is powered.
  sdcard_power(card, false);
  if (s.powered) sdcard_power(card, true);
  if (slot == 0) {
    raise_normal(m, NIS_INSERT);
    card_detect_changed();
  }
}

sdcard* sdhc_socket_remove(int slot) {
  if (slot < 0 || slot >= SDHC_SLOTS) return nullptr;
  sdhc_model& m = g_sd;
  socket& s = m.sockets[slot];
  sdcard* card = s.card;
  s.card = nullptr;
  m.card_gen++;
  if (card && slot == 0) {
    raise_normal(m, NIS_REMOVE);
    card_detect_changed();
  }
  return card;
}

sdcard* sdhc_socket_card(int slot) { return slot >= 0 && slot < SDHC_SLOTS ? g_sd.sockets[slot].card : nullptr; }

int sdhc_card_detect_level(int slot) { return slot >= 0 && slot < SDHC_SLOTS && g_sd.sockets[slot].card ? 0 : 1; }

void sdhc_set_slot_power(int slot, bool on) {
  if (slot < 0 || slot >= SDHC_SLOTS) return;
  socket& s = g_sd.sockets[slot];
  s.powered = on;
  if (s.card) sdcard_power(s.card, on);
}

bool sdhc_slot_power(int slot) { return slot >= 0 && slot < SDHC_SLOTS && g_sd.sockets[slot].powered; }

void sdhc_set_base_clock(uint32_t hz) { g_sd.base_hz = hz; }
uint32_t sdhc_card_clock_hz() { return card_clock(g_sd); }

void sdhc_set_data_lines(int slot, int lines) {
  if (slot >= 0 && slot < SDHC_SLOTS) g_sd.sockets[slot].lines = lines;
}

bool sdhc_irq_level() { return g_sd.irq; }
void sdhc_set_irq_observer(void (*fn)(bool level)) { g_irq_observer = fn; }
uint64_t sdhc_boundary_pauses() { return g_sd.boundary_pauses; }
