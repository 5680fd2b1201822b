// The boot programs' SD/MMC driver: polled, single-threaded, one SDMA transfer at a time.
#include "src/boot/bld/sdmmc.h"

#include <cstring>

#include "baremetal.h"
#include "src/boot/bld/hal.h"
#include "src/boot/bld/nand.h"
#include "src/storage/fw_format.h"

namespace boot {

sdmmc_card g_sdmmc;

namespace {

// Register map of the SD host controller.
constexpr uint32_t SD_BASE = 0x60002000u;
constexpr uint32_t SD_DMA_ADDR = SD_BASE + 0x00;
constexpr uint32_t SD_BLK_SIZE = SD_BASE + 0x04;
constexpr uint32_t SD_BLK_CNT = SD_BASE + 0x06;
constexpr uint32_t SD_ARG = SD_BASE + 0x08;
constexpr uint32_t SD_XFR = SD_BASE + 0x0c;
constexpr uint32_t SD_CMD = SD_BASE + 0x0e;
constexpr uint32_t SD_RSP0 = SD_BASE + 0x10;
constexpr uint32_t SD_STA = SD_BASE + 0x24;
constexpr uint32_t SD_HOST = SD_BASE + 0x28;
constexpr uint32_t SD_PWR = SD_BASE + 0x29;
constexpr uint32_t SD_CLK = SD_BASE + 0x2c;
constexpr uint32_t SD_TMO = SD_BASE + 0x2e;
constexpr uint32_t SD_RESET = SD_BASE + 0x2f;
constexpr uint32_t SD_NIS = SD_BASE + 0x30;
constexpr uint32_t SD_EIS = SD_BASE + 0x32;
constexpr uint32_t SD_NISEN = SD_BASE + 0x34;
constexpr uint32_t SD_EISEN = SD_BASE + 0x36;
constexpr uint32_t SD_NIXEN = SD_BASE + 0x38;
constexpr uint32_t SD_EIXEN = SD_BASE + 0x3a;

constexpr uint32_t STA_CMD_INHIBIT = 1u << 0, STA_DAT_INHIBIT = 1u << 1, STA_CARD_INSERTED = 1u << 16;
constexpr uint8_t RESET_ALL = 1u << 0, RESET_CMD = 1u << 1, RESET_DAT = 1u << 2;
constexpr uint16_t EIS_CMD_ERRORS = 0x000f;   // the response's time-out, CRC, end bit and index errors
constexpr uint16_t EIS_CMD_TIMEOUT = 0x0001;
constexpr uint16_t CLK_ICLK_EN = 1u << 0, CLK_ICLK_STABLE = 1u << 1, CLK_SDCLK_EN = 1u << 2;
constexpr uint16_t NIS_CMD_DONE = 1u << 0, NIS_XFER_DONE = 1u << 1, NIS_DMA = 1u << 3;
constexpr uint16_t NIS_ERROR = 1u << 15;     // set while any error status bit is
constexpr uint16_t BLK_SIZE_512K = 0x7200;   // 512-byte blocks, SDMA stops at each 512 KB boundary

// Command words: the index in bits 13-8, response and check flags in bits 7-0.
constexpr uint32_t CMD0 = 0x0000, CMD1 = 0x0102, CMD2 = 0x0209, CMD3 = 0x031a, CMD7 = 0x071b, CMD8 = 0x081a,
                   CMD9 = 0x0909, CMD13 = 0x0d1a, CMD16 = 0x101a, CMD17 = 0x113a, CMD18 = 0x123a, CMD24 = 0x183a,
                   CMD25 = 0x193a, CMD55 = 0x371a, ACMD6 = 0x061a, ACMD23 = 0x171a, ACMD41 = 0x2902, ACMD42 = 0x2a1a;
// MMC's SEND_EXT_CSD: CMD8 with a data block.
constexpr uint32_t MMC_CMD8 = 0x083a;
constexpr uint32_t EXT_SEC_COUNT = 212;
constexpr uint32_t CMD12 = 0x0cdb;   // STOP_TRANSMISSION as an abort, with its busy response

// Card status (R1) bits that say the card refused the command or failed it. The state, ready, app and
// locked bits are no errors.
constexpr uint32_t R1_OUT_OF_RANGE = 1u << 31, R1_ADDRESS_ERROR = 1u << 30, R1_BLOCK_LEN_ERROR = 1u << 29,
                   R1_ERASE_SEQ_ERROR = 1u << 28, R1_ERASE_PARAM = 1u << 27, R1_WP_VIOLATION = 1u << 26,
                   R1_LOCK_UNLOCK_FAILED = 1u << 24, R1_COM_CRC_ERROR = 1u << 23, R1_ILLEGAL_COMMAND = 1u << 22,
                   R1_CARD_ECC_FAILED = 1u << 21, R1_CC_ERROR = 1u << 20, R1_ERROR = 1u << 19,
                   R1_CSD_OVERWRITE = 1u << 16, R1_WP_ERASE_SKIP = 1u << 15;
constexpr uint32_t R1_ERRORS = R1_OUT_OF_RANGE | R1_ADDRESS_ERROR | R1_BLOCK_LEN_ERROR | R1_ERASE_SEQ_ERROR |
                               R1_ERASE_PARAM | R1_WP_VIOLATION | R1_LOCK_UNLOCK_FAILED | R1_COM_CRC_ERROR |
                               R1_ILLEGAL_COMMAND | R1_CARD_ECC_FAILED | R1_CC_ERROR | R1_ERROR | R1_CSD_OVERWRITE |
                               R1_WP_ERASE_SKIP;
constexpr uint32_t R1_STATE_SHIFT = 9, R1_STATE_MASK = 0xf, STATE_DATA = 5, STATE_RCV = 6;

constexpr uint32_t TMO_CMD = 1000, TMO_LONG = 0x3000, TMO_DATA = 5000;
constexpr int ACMD41_TRIES = 3000, CMD1_TRIES = 1000, INIT_RETRIES = 3;
constexpr uint32_t REGION = 512 * 1024, CHUNK_SECTORS = 1024, SECTOR = 512;
constexpr uint64_t BYTE_ADDRESSED_MAX = 1ull << 32;

// GPIO bank three's function select and last register for each slot type, and the flash unit's mode
// bit 0 (set: the pins serve the second device).
constexpr uint32_t TYPE3_FUNC = 0x1f, TYPE3_LAST = 0x1f, TYPE11_FUNC = 0x7e1, TYPE11_LAST = 0x1fe1;

uint32_t g_next_mmc_rca = 1;
bool g_last_silent = false;   // the last command got no answer at all (a response time-out)
uint32_t g_work = 0;          // SDMMC_WORK_AREA bytes of DRAM: the bounce sector, then the test reads

bool any_bit(uint32_t value, uintptr_t bits) { return (value & bits) != 0; }

// Status reads between two looks at the timer while waiting for the controller (about 10 us).
constexpr uint64_t STATUS_POLLS = 1024;

// Waits until the normal status shows one of 'bits' or an error (its summary bit), or 'timeout' units
// have passed since t0 by the timer; returns the status read last. The status is polled in bounded
// runs between the timer's looks, so that a wait for the card is one poll of one register.
uint16_t wait_status(uint16_t bits, uint32_t t0, uint32_t timeout) {
  const uint16_t any = bits | NIS_ERROR;
  for (;;) {
    uint16_t nis = readw_poll(SD_NIS, any_bit, any, STATUS_POLLS);
    if ((nis & any) || tmr_elapsed(t0, tmr_count()) >= timeout) return nis;
  }
}

void wait_bits_clear(uint32_t reg, uint32_t bits, bool byte) {
  while ((byte ? readb(reg) : readl(reg)) & bits) cpu_relax();
}

// CSD/CID bit b (8 and above) of the last long response: the controller keeps bits 127..8.
uint32_t rsp_bits(int start, int len) {
  uint32_t r[4];
  for (int i = 0; i < 4; i++) r[i] = readl(SD_RSP0 + 4 * uint32_t(i));
  uint32_t v = 0;
  for (int i = 0; i < len; i++) {
    int b = start + i - 8;
    v |= ((r[b / 32] >> (b % 32)) & 1u) << i;
  }
  return v;
}

int setup_controller(int type) {
  tmr_start();
  if (type == SDMMC_TYPE_SLOT) {
    gpio_bank_set_func(2, TYPE3_FUNC, TYPE3_LAST);
    fio_route_sd(false);
  } else if (type == SDMMC_TYPE_SHARED) {
    gpio_bank_set_func(2, TYPE11_FUNC, TYPE11_LAST);
    fio_route_sd(true);
  } else {
    return -13;
  }
  tmr_wait(3);
  writeb(SD_RESET, RESET_ALL);
  wait_bits_clear(SD_RESET, RESET_ALL, true);
  writeb(SD_PWR, 0x0f);
  writeb(SD_TMO, 0x0e);
  writew(SD_CLK, 0x8005);
  while (!(readw(SD_CLK) & CLK_ICLK_STABLE)) cpu_relax();
  writew(SD_NISEN, 0x1cf), writew(SD_NIXEN, 0x1cf);
  writew(SD_EISEN, 0x1ff), writew(SD_EIXEN, 0x1ff);
  if (type == SDMMC_TYPE_SLOT && !(readl(SD_STA) & STA_CARD_INSERTED)) {
    uart_putstr("No card present.\r\n");
    return -13;
  }
  return 0;
}

// The card's status (CMD13), which also clears the errors it reports; -1 when it gives none.
int card_status(uint32_t* status) {
  if (sdmmc_command(CMD13, g_sdmmc.rca << 16, TMO_CMD) != 0) return -1;
  *status = readl(SD_RSP0);
  return 0;
}

void put_refused(const char* what, uint32_t cmd, uint32_t status) {
  uart_putstr(what);
  if (cmd) {
    uart_puthex(cmd);
    uart_putstr(" )");
  }
  uart_putstr(" refused (0x");
  uart_puthex(status);
  uart_putstr(")\r\n");
}

// A command with an R1 answer: done only when the card took it. A refusal's errors are read back at
// once (once the card has its address), so that they do not stand in the answer to the next command.
int r1_command(uint32_t cmd, uint32_t arg, uint32_t timeout) {
  if (sdmmc_command(cmd, arg, timeout) != 0) return -1;
  uint32_t status = readl(SD_RSP0);
  if (!(status & R1_ERRORS)) return 0;
  put_refused("sdmmc_command( 0x", cmd, status);
  uint32_t again;
  if (g_sdmmc.rca) card_status(&again);
  return -1;
}

uint32_t addr_of(uint32_t sector) { return g_sdmmc.high_capacity ? sector : sector * SECTOR; }

// Steps 1-8 of the identification; 0 or the failure.
int identify(int kind) {
  sdmmc_card& c = g_sdmmc;
  if (sdmmc_command(CMD0, 0, TMO_CMD) != 0) return -1;
  bool mmc = kind == 3 || kind == 4;
  uint32_t acmd41_arg = 0x00ff0000;
  if (!mmc) {
    bool first_acmd41 = true;
    if (kind == 1) {
      first_acmd41 = false;
    } else if (sdmmc_command(CMD8, 0x1aa, TMO_CMD) == 0) {
      c.sd_v2 = 1;
      acmd41_arg |= 0x40000000;
    } else if (sdmmc_command(CMD0, 0, TMO_CMD) != 0) {
      return -1;
    }
    if (first_acmd41 && (sdmmc_command(CMD55, 0, TMO_CMD) != 0 || sdmmc_command(ACMD41, acmd41_arg, TMO_CMD) != 0)) {
      mmc = true;   // no answer to ACMD41: an MMC card
    } else {
      // Every repeat carries the voltage window too: a card asked with an empty window only answers
      // an inquiry and never leaves its idle state. A card whose power-up has already finished (one
      // the boot ROM has just read from) is ready at the first answer and has left its idle state:
      // it would take no further CMD55.
      // A card that answered and then falls silent has gone (pulled, lost its power): it is given up
      // at the first silence rather than asked 3000 times more, a time-out each.
      uint32_t again = acmd41_arg;
      bool ready = first_acmd41 && (readl(SD_RSP0) & 0x80000000u);
      for (int n = 0; !ready; n++) {
        if (n >= ACMD41_TRIES) return -1;
        bool answered = sdmmc_command(CMD55, 0, TMO_CMD) == 0 && sdmmc_command(ACMD41, again, TMO_CMD) == 0;
        if (answered && (readl(SD_RSP0) & 0x80000000u)) break;
        if (!answered && g_last_silent) return -1;
      }
      c.ocr = readl(SD_RSP0);
      c.high_capacity = (c.ocr >> 30) & 1;
    }
  }
  if (mmc) {
    c.mmc = 1;
    if (sdmmc_command(CMD0, 0, TMO_LONG) != 0) return -1;
    int n = 0;
    for (;; n++) {
      if (n >= CMD1_TRIES) return -1;
      // An MMC answers every CMD1, busy or not: silence means no MMC (nor any card this driver knows,
      // as it answered no ACMD41 either), and asking again would only spend seconds.
      if (sdmmc_command(CMD1, 0x40ff0000, TMO_LONG) != 0) return -1;
      if (readl(SD_RSP0) & 0x80000000u) break;
    }
    c.ocr = readl(SD_RSP0);
    c.high_capacity = (c.ocr >> 30) & 1;
  }
  if (sdmmc_command(CMD2, 0, TMO_CMD) != 0) return -1;
  for (int i = 0; i < 4; i++) c.cid[i] = readl(SD_RSP0 + 4 * uint32_t(i));
  if (c.mmc) {
    c.rca = g_next_mmc_rca++;
    if (r1_command(CMD3, c.rca << 16, TMO_CMD) != 0) return -1;
  } else {
    if (sdmmc_command(CMD3, 0, TMO_CMD) != 0) return -1;
    c.rca = readl(SD_RSP0) >> 16;
  }
  if (sdmmc_command(CMD9, c.rca << 16, TMO_CMD) != 0) return -1;
  if (rsp_bits(126, 2) == 1) {
    c.c_size = rsp_bits(48, 22);
    c.capacity = (uint64_t(c.c_size) + 1) * 512 * 1024;
  } else {
    c.c_size = rsp_bits(62, 12);
    c.c_size_mult = rsp_bits(47, 3);
    c.read_bl_len = rsp_bits(80, 4);
    c.capacity = (uint64_t(c.c_size) + 1) << (c.c_size_mult + 2) << c.read_bl_len;
  }
  // A card without block addressing is reached through 32-bit byte addresses: what its CSD claims
  // beyond 4 GB can never be addressed, and a sector there would wrap round onto the card's start
  // (where the loader and its partition table lie).
  if (!c.high_capacity && c.capacity > BYTE_ADDRESSED_MAX) c.capacity = BYTE_ADDRESSED_MAX;
  writeb(SD_HOST, 0);
  if (r1_command(CMD13, c.rca << 16, TMO_CMD) != 0 || r1_command(CMD7, c.rca << 16, TMO_CMD) != 0) return -1;
  if (!c.mmc) {
    if (r1_command(CMD55, c.rca << 16, TMO_CMD) != 0 || r1_command(ACMD42, 0, TMO_LONG) != 0) return -1;
    if (r1_command(CMD55, c.rca << 16, TMO_CMD) != 0 || r1_command(ACMD6, 2, TMO_LONG) != 0) return -1;
    writeb(SD_HOST, 2);
  }
  if (r1_command(CMD16, SECTOR, TMO_CMD) != 0) return -1;
  writew(SD_CLK, uint16_t(readw(SD_CLK) & ~(CLK_SDCLK_EN | CLK_ICLK_EN)));
  writew(SD_CLK, uint16_t(c.clk_div | 5));
  while (!(readw(SD_CLK) & CLK_ICLK_STABLE)) cpu_relax();
  writew(SD_BLK_SIZE, BLK_SIZE_512K);
  return 0;
}

// After a transfer that failed, was refused or never ended: the controller's data side put back to
// idle; the card, which goes on sending or taking blocks until it is told to stop and until then takes
// no other command, stopped (its busy after the stop is no transfer's completion); and its status read,
// which clears the errors it holds from this transfer, so that they do not refuse the next command.
// A card whose status cannot be read is stopped when a multi-block data phase had begun.
void stop_transmission(bool multi_data) {
  writeb(SD_RESET, RESET_DAT);
  wait_bits_clear(SD_RESET, RESET_DAT, true);
  uint32_t status = 0;
  bool known = card_status(&status) == 0;
  uint32_t state = (status >> R1_STATE_SHIFT) & R1_STATE_MASK;
  if (known ? state != STATE_DATA && state != STATE_RCV : !multi_data) return;
  sdmmc_command(CMD12, 0, TMO_CMD);
  while (readl(SD_STA) & STA_DAT_INHIBIT) cpu_relax();
  writew(SD_NIS, readw(SD_NIS));
  card_status(&status);
}

// One SDMA transfer of count sectors at buf (inside one 512 KB region); cmd, when given, is the
// command word of a one-block read in place of the sector read (its argument 0).
int transfer(uint32_t sector, uint32_t count, uint32_t buf, bool write, uint32_t cmd = 0) {
  if (buf / REGION != (buf + count * SECTOR - 1) / REGION) {
    uart_putstr("WARNING: crosses 512KB DMA boundary!\r\n");
    return -1;
  }
  if (write)
    dcache_clean_range(buf, count * SECTOR);
  else
    dcache_flush_range(buf, count * SECTOR);
  while (readl(SD_STA) & (STA_CMD_INHIBIT | STA_DAT_INHIBIT)) cpu_relax();
  writel(SD_DMA_ADDR, buf);
  writel(SD_ARG, cmd ? 0 : addr_of(sector));
  if (count == 1) {
    writew(SD_BLK_CNT, 0);
    writew(SD_XFR, write ? 0x01 : 0x11);
    writew(SD_CMD, uint16_t(cmd ? cmd : write ? CMD24 : CMD17));
  } else {
    writew(SD_BLK_CNT, uint16_t(count));
    writew(SD_XFR, write ? 0x27 : 0x37);
    writew(SD_CMD, uint16_t(write ? CMD25 : CMD18));
  }
  uint16_t err = 0;
  bool answered = wait_status(NIS_CMD_DONE, tmr_count(), TMO_CMD) & NIS_CMD_DONE;
  if (!answered) err = readw(SD_EIS);
  writew(SD_NIS, NIS_CMD_DONE);
  const char* what = write ? "sdmmc_write_sector()" : "sdmmc_read_sector()";
  // A card that refuses the command answers with the reason and moves no block (or takes blocks it
  // then drops): the data phase is not waited for.
  uint32_t status = answered && !err ? readl(SD_RSP0) : 0;
  if (status & R1_ERRORS) {
    put_refused(what, 0, status);
    stop_transmission(false);
    return -1;
  }
  bool complete = false;
  uint32_t t0 = tmr_count();
  while (!err) {
    uint16_t nis = wait_status(NIS_XFER_DONE | NIS_DMA, t0, TMO_DATA);
    err = readw(SD_EIS);
    if (nis & NIS_DMA) {
      writew(SD_NIS, NIS_DMA);
      writel(SD_DMA_ADDR, readl(SD_DMA_ADDR));
    }
    if ((complete = nis & NIS_XFER_DONE)) break;
    if (!(nis & (NIS_DMA | NIS_ERROR))) break;   // the time-out
  }
  writew(SD_NIS, readw(SD_NIS));
  if (err) {
    writew(SD_EIS, err);
    uart_putstr(what);
    uart_putstr(" failed (0x");
    uart_puthex(err);
    uart_putstr(")\r\n");
    // A damaged response (its CRC, end bit or index) still means the card took the command and is
    // sending or taking blocks: it is stopped as after a data error. The command line is put back to
    // idle first, so that the status and stop commands go out.
    if (err & EIS_CMD_ERRORS) {
      writeb(SD_RESET, RESET_CMD);
      wait_bits_clear(SD_RESET, RESET_CMD, true);
    }
    stop_transmission(count > 1);
    return -1;
  }
  // A data phase still running at the time-out moved not every block: no transfer.
  if (!complete) {
    uart_putstr(what);
    uart_putstr(" timeout\r\n");
    stop_transmission(count > 1);
    return -1;
  }
  // A multi-block read that ends at the card's last sector has the card reading ahead past its end,
  // which it reports as out of range at the next command: read back here, it refuses nothing.
  if (!write && !cmd && count > 1 && (uint64_t{sector} + count) * SECTOR == g_sdmmc.capacity) card_status(&status);
  return 0;
}

uint32_t bounce() { return g_work; }

// An MMC in sector mode tells its size in its EXT_CSD alone (its CSD gives a stand-in of at most a few
// GB): the medium's last partitions, which the programmer erases, lie by that size.
int mmc_sector_count() {
  if (transfer(0, 1, bounce(), false, MMC_CMD8) != 0) return -1;
  const uint8_t* e = phys(bounce()) + EXT_SEC_COUNT;
  uint32_t sectors = e[0] | e[1] << 8 | e[2] << 16 | uint32_t(e[3]) << 24;
  if (sectors == 0) return -1;
  g_sdmmc.capacity = uint64_t{sectors} * SECTOR;
  return 0;
}

// Tells an SD card how many sectors the next write covers. MMC has no ACMD23 (it would fail every
// write), so an MMC card is told nothing.
int pre_erase(uint32_t sectors) {
  if (g_sdmmc.mmc) return 0;
  if (r1_command(CMD55, g_sdmmc.rca << 16, TMO_CMD) != 0) return -1;
  return r1_command(ACMD23, sectors, TMO_CMD);
}

int split(uint32_t sector, uint32_t count, uint32_t buf, bool write) {
  while (count > 0) {
    uint32_t chunk = count < CHUNK_SECTORS ? count : CHUNK_SECTORS;
    uint32_t done = 0;
    while (done < chunk) {
      uint32_t at = buf + done * SECTOR;
      if (at / REGION != (at + SECTOR - 1) / REGION) {
        // A sector across the boundary goes alone, through the bounce buffer.
        uint32_t b = bounce();
        if (write) {
          memcpy(phys(b), phys(at), SECTOR);
          if (pre_erase(1) != 0) return -1;
        }
        if (transfer(sector + done, 1, b, write) != 0) return -1;
        if (!write) memcpy(phys(at), phys(b), SECTOR);
        done++;
        continue;
      }
      uint32_t room = (REGION - at % REGION) / SECTOR;   // whole sectors left in this region
      uint32_t n = chunk - done < room ? chunk - done : room;
      if (n == 0) n = 1;
      if (write && pre_erase(n) != 0) return -1;
      if (transfer(sector + done, n, at, write) != 0) return -1;
      done += n;
    }
    sector += chunk;
    buf += chunk * SECTOR;
    count -= chunk;
  }
  return 0;
}

// ---- the sector medium ----

sm_dev g_sm;

int sm_erase_op(uint32_t sector, uint32_t count, uint32_t) { return sm_erase(sector, count); }

}   // namespace

// ---- timer ----

namespace {
// Timer 3's ticks in a unit, from the APB clock as the timer starts: the loader sets its clocks once at
// its start, so a poll reads the counter alone rather than the three PLL registers at every turn.
uint32_t g_tmr_unit = 0;
}   // namespace

void tmr_init() { tmr_start(); }
void tmr_start() {
  timer_free_run(3);
  g_tmr_unit = rct_get_apb_freq() / 2000;
}
void tmr_stop() { timer_disable(3); }
uint32_t tmr_count() { return timer_raw_count(3); }
uint32_t tmr_elapsed(uint32_t start, uint32_t now) {
  return g_tmr_unit ? (start - now) / g_tmr_unit : 0;   // the counter runs down
}
void tmr_wait(uint32_t units) {
  uint32_t t0 = tmr_count();
  while (tmr_elapsed(t0, tmr_count()) < units) cpu_relax();
}

// ---- the controller ----

int sdmmc_command(uint32_t cmd, uint32_t arg, uint32_t timeout) {
  writel(SD_ARG, arg);
  writew(SD_CMD, uint16_t(cmd));
  uint16_t nis = wait_status(NIS_CMD_DONE, tmr_count(), timeout);
  uint16_t eis = readw(SD_EIS);
  bool timed_out = !(nis & NIS_CMD_DONE) && !eis;
  writew(SD_NIS, nis);
  writew(SD_EIS, eis);
  g_last_silent = false;
  if ((nis & NIS_CMD_DONE) && !eis && !timed_out) return 0;
  g_last_silent = timed_out || (eis & EIS_CMD_TIMEOUT);
  uart_putstr("sdmmc_command( 0x");
  uart_puthex(cmd);
  uart_putstr(" ) timeout\r\n");
  if (eis) {
    writeb(SD_RESET, RESET_CMD);
    wait_bits_clear(SD_STA, STA_CMD_INHIBIT, false);
    uart_putstr("sdmmc_command( 0x");
    uart_puthex(cmd);
    uart_putstr(" ) failed\r\n");
  }
  return -1;
}

void sdmmc_set_work_area(uint32_t addr) { g_work = addr; }

int sdmmc_init(int type, int kind) {
  if (!g_work) return -1;
  int r = -1;
  uint32_t div = 0x100;
  for (int attempt = 0; attempt <= INIT_RETRIES; attempt++) {
    g_sdmmc = sdmmc_card{};
    g_sdmmc.clk_div = div;
    r = setup_controller(type);
    if (r != 0) return r;
    r = identify(kind);
    if (r != 0) return r;
    // Only a failed test read (or EXT_CSD read) is retried, at a slower clock.
    r = g_sdmmc.mmc && g_sdmmc.high_capacity ? mmc_sector_count() : 0;
    if (r == 0) r = sdmmc_read(0, 1, g_work + SECTOR);
    if (r == 0) r = sdmmc_read(0, 2, g_work + SECTOR);
    if (r == 0) return 0;
    div = div ? div * 2 : 0x100;
  }
  uart_putstr("sdmmc init fail\r\n");
  return r;
}

int sdmmc_read_sector(uint32_t sector, uint32_t count, uint32_t buf) { return transfer(sector, count, buf, false); }
int sdmmc_write_sector(uint32_t sector, uint32_t count, uint32_t buf) { return transfer(sector, count, buf, true); }
int sdmmc_read(uint32_t sector, uint32_t count, uint32_t buf) { return split(sector, count, buf, false); }
int sdmmc_write(uint32_t sector, uint32_t count, uint32_t buf) { return split(sector, count, buf, true); }

// ---- the sector medium ----

int sm_dev_init(int type) {
  int r = -1;
  if (type >= 0) {
    g_sm = sm_dev{};
    g_sm.sector_size = SECTOR;
    g_sm.type = type;
    r = -1;
    if (type == SDMMC_TYPE_SLOT || type == SDMMC_TYPE_SHARED) {
      r = sdmmc_init(type, 0);
      if (r == 0) {
        g_sm.read = sdmmc_read;
        g_sm.write = sdmmc_write;
        g_sm.erase = sm_erase_op;
        g_sm.total_sectors = uint32_t(g_sdmmc.capacity / SECTOR);
        uint32_t layout[fwfmt::SM_PART_COUNT][2];
        if (fwfmt::sm_layout(g_sdmmc.capacity / SECTOR, layout)) {
          for (int i = 0; i < SM_PARTS; i++) g_sm.part[i] = {layout[i][0], layout[i][1]};
          g_sm.initialised = 1;
          return 0;
        }
        r = -1;
      }
    }
  }
  uart_putstr("Secotr-Media initial failure: ");
  uart_putdec(uint32_t(type));
  uart_putstr("\r\n");
  return r;
}

sm_dev* sm_get_dev() { return &g_sm; }
uint32_t sm_total_sectors() { return g_sm.total_sectors; }
const sm_part* sm_get_part(int number) { return number >= 0 && number < SM_PARTS ? &g_sm.part[number] : nullptr; }

int sm_read(uint32_t sector, uint32_t buf, uint32_t bytes) {
  if (!g_sm.initialised) return -1;
  uint32_t whole = bytes / SECTOR, rest = bytes % SECTOR;
  if (whole && g_sm.read(sector, whole, buf) != 0) return -1;
  if (rest) {
    uint32_t b = bounce();
    if (g_sm.read(sector + whole, 1, b) != 0) return -1;
    memcpy(phys(buf + whole * SECTOR), phys(b), rest);
  }
  return 0;
}

int sm_write(uint32_t sector, uint32_t buf, uint32_t bytes) {
  if (!g_sm.initialised) return -1;
  uint32_t whole = bytes / SECTOR, rest = bytes % SECTOR;
  if (whole && g_sm.write(sector, whole, buf) != 0) return -1;
  if (rest) {
    uint32_t b = bounce();
    memset(phys(b), 0, SECTOR);
    memcpy(phys(b), phys(buf + whole * SECTOR), rest);
    if (g_sm.write(sector + whole, 1, b) != 0) return -1;
  }
  return 0;
}

int sm_erase(uint32_t first, uint32_t count) {
  if (!g_sm.initialised) return -1;
  uint32_t b = bounce();
  int sum = 0;
  for (uint32_t i = 0; i < count; i++) {
    memset(phys(b), 0, SECTOR);
    sum += g_sm.write(first + i, 1, b);
  }
  return sum;
}

int sm_boot_param_build(int number, uint8_t record[512]) {
  memset(record, 0, 512);
  if (number != fwfmt::BLD && number != fwfmt::PBA && number != fwfmt::PRI) return -1;
  uint32_t layout[fwfmt::SM_PART_COUNT][2];
  // The fixed ranges of the three programs do not depend on the medium's size.
  fwfmt::sm_layout(fwfmt::SM_MIN_SECTORS + 1, layout);
  auto put = [&](uint32_t off, uint32_t v) {
    for (int i = 0; i < 4; i++) record[off + uint32_t(i)] = uint8_t(v >> (8 * i));
  };
  put(0x00, fwfmt::SM_BOOT_PARAM_MAGIC);
  put(0x08, 256);
  put(0x70, layout[number][0]);
  put(0x74, layout[number][1]);
  put(0x78, number == fwfmt::BLD ? 0xc0000000u : 0xc0100000u);
  return 0;
}

}   // namespace boot
