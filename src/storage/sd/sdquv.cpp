// SD host controller driver: one controller (register page 0x60002000) serving two slots on pins it
// shares with the NAND controller. Every request holds the flash-I/O unit for its whole length; the
// card clock runs only while a command is out; completion comes from the controller interrupt
// through the host's event flag.
#include <cstring>

#include "io.h"
#include "kernel.h"
#include "sd_services.h"
#include "sdmmc.h"
#include "src/storage/task_stop.h"

namespace {

// Register map.
constexpr uint32_t SD_BASE = 0x60002000u;
constexpr uint32_t SD_DMA_ADDR = SD_BASE + 0x00;
constexpr uint32_t SD_BLK_SIZE = SD_BASE + 0x04;
constexpr uint32_t SD_BLK_CNT = SD_BASE + 0x06;
constexpr uint32_t SD_ARG = SD_BASE + 0x08;
constexpr uint32_t SD_XFR = SD_BASE + 0x0c;
constexpr uint32_t SD_CMD = SD_BASE + 0x0e;
constexpr uint32_t SD_RSP0 = SD_BASE + 0x10;
constexpr uint32_t SD_RSP1 = SD_BASE + 0x14;
constexpr uint32_t SD_RSP2 = SD_BASE + 0x18;
constexpr uint32_t SD_RSP3 = SD_BASE + 0x1c;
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
constexpr uint32_t SD_AC12ES = SD_BASE + 0x3c;
constexpr uint32_t SD_CAP = SD_BASE + 0x40;
constexpr uint32_t SD_VER = SD_BASE + 0xfe;

constexpr uint16_t XFR_DMA = 0x01, XFR_MULTI_AUTO12 = 0x26, XFR_SDIO_MULTI = 0x22, XFR_READ = 0x10;
constexpr uint16_t CMD_DATA = 0x20;
constexpr uint32_t STA_CMD_INHIBIT = 1u << 0, STA_DAT_INHIBIT = 1u << 1, STA_WPS = 1u << 19;
constexpr uint8_t HOST_4BIT = 1u << 1, HOST_HIGHSPEED = 1u << 2, HOST_8BIT = 1u << 3;
constexpr uint8_t PWR_ON = 0x01, PWR_18V = 0x0a, PWR_30V = 0x0c, PWR_33V = 0x0e;
constexpr uint16_t CLK_ICLK_EN = 1u << 0, CLK_ICLK_STABLE = 1u << 1, CLK_SDCLK_EN = 1u << 2;
constexpr uint8_t RESET_ALL = 1u << 0, RESET_CMD = 1u << 1, RESET_DAT = 1u << 2;
constexpr uint8_t TMO_NORMAL = 0x0e, TMO_BUSTEST = 0x07;
constexpr uint16_t NIS_CMD_DONE = 1u << 0, NIS_XFER_DONE = 1u << 1, NIS_DMA = 1u << 3, NIS_CARD_INT = 1u << 8;
constexpr uint16_t EIS_CMD_TMOUT = 1u << 0, EIS_CMD_CRC = 1u << 1, EIS_CMD_END = 1u << 2, EIS_DATA_TMOUT = 1u << 4,
                   EIS_DATA_CRC = 1u << 5, EIS_DATA_END = 1u << 6, EIS_ACMD12 = 1u << 8;
// The auto-CMD12 bit (0x100) lies inside the data mask, so a failed automatic stop counts as a
// failure of the transfer. Together the two masks make up EIS_ENABLES: 0x00f | 0x1f0 = 0x1ff.
constexpr uint16_t EIS_CMD_MASK = 0x000f, EIS_DATA_MASK = 0x01f0;
constexpr uint16_t NIS_ENABLES = 0x01cf, EIS_ENABLES = 0x01ff;
constexpr uint32_t CAP_33V = 1u << 24, CAP_30V = 1u << 25, CAP_18V = 1u << 26;
// The boundary field sits in bits 12 to 14 of the block size register and stands for 4096 << field
// bytes; 7 gives 524288. DMA_REGION_SHIFT has to agree with it, since 1 << 19 is 524288 too.
constexpr int BLK_BOUNDARY_512K = 0x7000;
constexpr uint32_t DMA_REGION_SHIFT = 19;

// Board wiring.
constexpr int SD_IRQ_LINE = 18;
constexpr int SD_CD_LINE = 24;
constexpr int SD_CD_GPIO = 67;
// An entry of -1 means the board has no such pin, so every user tests for a negative number before
// touching the GPIO.
constexpr int SD_BOARD_GPIO[5] = {76, -1, -1, -1, -1};   // slot-0 power, host-1 power, slot-1 power, CD, WP
constexpr int FIO_DEV_SD_SLOT0 = 3, FIO_DEV_SD_SLOT1 = 4;
constexpr int IRQ_FLAGS_MASKED_PER_LINE = 5;

// Bounded waits.
constexpr int LINE_FAST_POLLS = 1000;
constexpr int LINE_SLOW_POLLS = 1000;
constexpr int WAIT_REG_FAST_POLLS = 10;

sdmmc_host_t g_host0;
bool g_sdio_enabled = false;

// The kernel has separate lock calls for task and interrupt context. These helpers pick the right
// one, because read_cd_gpio and sdquv_reset_all are reached from both.
ER lock_cpu() { return sns_ctx() ? iloc_cpu() : loc_cpu(); }
ER unlock_cpu() { return sns_ctx() ? iunl_cpu() : unl_cpu(); }

// The result is the low byte of the command register, below the opcode. CMD18 with an R1 response
// gives 18 << 8 | 0x1a = 0x121a, and CMD_DATA makes it 0x123a. An unlisted type yields 0.
uint16_t resp_bits(uint32_t type) {
  switch (type) {
    case SDMMC_RSP_R1:
    case SDMMC_RSP_R5:
    case SDMMC_RSP_R6:
    case SDMMC_RSP_R7: return 0x1a;
    case SDMMC_RSP_R1B:
    case SDMMC_RSP_R5B: return 0x1b;
    case SDMMC_RSP_R2: return 0x09;
    case SDMMC_RSP_R3:
    case SDMMC_RSP_R4: return 0x02;
    default: return 0x00;
  }
}

// Changes just the card clock bit, so the divider and the internal clock set up by sdquv_set_ios
// survive each gating.
void card_clock(bool on) {
  uint16_t v = readw(SD_CLK);
  writew(SD_CLK, on ? static_cast<uint16_t>(v | CLK_SDCLK_EN) : static_cast<uint16_t>(v & ~CLK_SDCLK_EN));
}

// Puts the controller back to its idle state with interrupts enabled. The reset also wipes clock,
// voltage and bus settings, which is why sdquv_reset_all follows it with sdquv_set_ios. Old status
// is cleared before the enables are raised, so that no stale event raises an interrupt.
void full_reset_registers() {
  writeb(SD_RESET, RESET_ALL);
  sdquv_wait_reg(SD_RESET, RESET_ALL, 1, 0, 0);
  writeb(SD_TMO, TMO_NORMAL);
  writel(SD_NIS, 0xffffffffu);   // clears both status words
  writew(SD_NISEN, 0), writew(SD_EISEN, 0), writew(SD_NIXEN, 0), writew(SD_EIXEN, 0);
  writew(SD_NISEN, NIS_ENABLES);
  writew(SD_NIXEN, NIS_ENABLES);
  writew(SD_EISEN, EIS_ENABLES);
  writew(SD_EIXEN, EIS_ENABLES);
}

// Waits for a line of the present-state register to go free: fast polls, then one per millisecond.
bool wait_line_free(uint32_t bit) {
  // The slow half sleeps, so this belongs in task context. A line that never frees costs 1000 fast
  // polls and then 1000 sleeps of a millisecond, roughly a second, before the caller hears false.
  if (readl_poll_bits(SD_STA, bit, 0, LINE_FAST_POLLS)) return true;
  for (int i = 0; i < LINE_SLOW_POLLS; i++) {
    if ((readl(SD_STA) & bit) == 0) return true;
    dly_tsk(1);
  }
  return false;
}

// Several error bits can be set together, and the first test that matches wins: 0x0003 (time-out
// and CRC) reports a bad CRC. Bit 3 is in EIS_CMD_MASK but has no test here, so alone it gives
// SDMMC_ERR_INVALID.
int cmd_error(uint16_t eis) {
  if (eis & EIS_CMD_END) return SDMMC_ERR_FAILED;
  if (eis & EIS_CMD_CRC) return SDMMC_ERR_BADCRC;
  if (eis & EIS_CMD_TMOUT) return SDMMC_ERR_TIMEOUT;
  return SDMMC_ERR_INVALID;
}

// Same precedence as cmd_error. An auto-CMD12 failure alone, 0x0100, matches none of the three
// tests and comes out as SDMMC_ERR_INVALID.
int data_error(uint16_t eis) {
  if (eis & EIS_DATA_END) return SDMMC_ERR_FAILED;
  if (eis & EIS_DATA_CRC) return SDMMC_ERR_BADCRC;
  if (eis & EIS_DATA_TMOUT) return SDMMC_ERR_TIMEOUT;
  return SDMMC_ERR_INVALID;
}

// The four registers are treated as one 128-bit number shifted left by 8, most significant word
// first. With 0x12345678 in SD_RSP0, resp[3] becomes 0x34567800 and the low byte of resp[2] 0x12,
// so a reader of a short response must join those two words again.
void copy_response(sdmmc_cmd_t* cmd) {
  uint32_t r0 = readl(SD_RSP0), r1 = readl(SD_RSP1), r2 = readl(SD_RSP2), r3 = readl(SD_RSP3);
  cmd->resp[0] = (r3 << 8) | (r2 >> 24);
  cmd->resp[1] = (r2 << 8) | (r1 >> 24);
  cmd->resp[2] = (r1 << 8) | (r0 >> 24);
  cmd->resp[3] = r0 << 8;
}

int slot_power_gpio(int slot) { return slot == 0 ? SD_BOARD_GPIO[0] : SD_BOARD_GPIO[2]; }

// The pin normally belongs to its hardware function and is turned into an input just for the
// reading. The CPU lock keeps anything else from running while it is switched over. The level
// starts at 1, which callers take as no card.
uint16_t read_cd_gpio() {
  uint16_t level = 1;
  lock_cpu();
  gpio_set_func(SD_CD_GPIO, GPIO_FUNC_IN);
  gpio_get(SD_CD_GPIO, &level);
  gpio_set_func(SD_CD_GPIO, GPIO_FUNC_HW);
  unlock_cpu();
  return level;
}

// What sdquv_wait_reg waits for: (value & mask) == value when cond is 0, != otherwise.
struct wait_cond {
  uint32_t mask;
  int cond;
  uint32_t value;
};

// Has the shape the register poll helpers call back. The argument is the address of a wait_cond on
// the caller's stack, so it is good only during that call. Mask 0x02 with cond 1 and value 0 waits
// for the bit to be set; cond 0 and value 0 waits for it to clear.
bool wait_holds(uint32_t v, uintptr_t arg) {
  const auto* w = reinterpret_cast<const wait_cond*>(arg);
  return w->cond == 0 ? (v & w->mask) == w->value : (v & w->mask) != w->value;
}

// A task ended inside its request (a stop whose patience ran out): the controller is reset, so that
// no interrupt answers into the ended task's request record and no DMA writes into its buffer, and
// the host is free for the next request.
void sdquv_task_cut(ID task) {
  sdmmc_host_t* host = &g_host0;
  // Acts only when the ending task owns the request in progress; the end of any other task must
  // not disturb a transfer.
  if (!host->cur_req || host->cur_task != task) return;
  int slot = host->slots[1].in_flight ? 1 : 0;
  fio_select(slot == 0 ? FIO_DEV_SD_SLOT0 : FIO_DEV_SD_SLOT1, 1);
  // The request is dropped before the reset, so an interrupt arriving in between finds no request
  // and writes no result into it. The slot had to be worked out earlier, from the in_flight mark
  // cleared here.
  host->cur_req = nullptr;
  host->cur_task = 0;
  host->slots[slot].in_flight = 0;
  sdquv_reset_all(host, slot);
  // sdquv_reset_all restores the saved clock setting, which starts the card clock again if a clock
  // was set, so it is gated afterwards.
  card_clock(false);
  fio_release(1);
}

}   // namespace

// Has no time limit: it returns only once the condition holds. A short burst of polls comes first,
// and its value is accepted only if it passes the test itself; otherwise the register is read
// afresh in the slow loop. Widths other than 1 and 2 are read as 32 bits.
void sdquv_wait_reg(uint32_t addr, uint32_t mask, int width, int cond, uint32_t value) {
  auto read = [&]() -> uint32_t { return width == 1 ? readb(addr) : width == 2 ? readw(addr) : readl(addr); };
  const wait_cond w{mask, cond, value};
  auto arg = reinterpret_cast<uintptr_t>(&w);
  auto holds = [&]() { return wait_holds(read(), arg); };
  uint64_t n = 0;
  uint32_t v = width == 1   ? readb_poll(addr, wait_holds, arg, WAIT_REG_FAST_POLLS, &n)
               : width == 2 ? readw_poll(addr, wait_holds, arg, WAIT_REG_FAST_POLLS, &n)
                            : readl_poll(addr, wait_holds, arg, WAIT_REG_FAST_POLLS, &n);
  if (n > 0 && wait_holds(v, arg)) return;
  // The slow poll sleeps a tick at a time from a task; from an interrupt handler it spins.
  while (!holds()) {
    if (sns_ctx())
      cpu_relax();
    else
      dly_tsk(1);
  }
}

void sdquv_host_init(int index) {
  if (index != 0) return;
  printk("Initialize QUV SD host controller %d", index);
  rct_set_sd_divider();
  g_sdio_enabled = bp_exists("sdio", "enable") != 0;
  gpio_set_func(SD_BOARD_GPIO[0], GPIO_FUNC_OUT);
  gpio_clr(SD_BOARD_GPIO[0]);
  sdmmc_host_t* host = &g_host0;
  // Clearing the host must come before the operations, the flag and the partition types are filled
  // in. It also leaves power_mode at 0, so the sdquv_set_ios call below sees no power change and
  // leaves the slot's power pin alone.
  memset(host, 0, sizeof *host);
  host->ops = sdmmc_host_ops{sdquv_card_present, sdquv_write_protect, sdquv_request,  sdquv_reset_lines,
                             sdquv_set_ios,      sdquv_power_off,     sdquv_reset_all};
  host->index = index;
  host->slots[0].partition_type = -1;
  host->slots[1].partition_type = -1;
  T_CFLG cflg = {TA_CLR, 0};
  // The flag has to exist before the interrupts are enabled, since both handlers set it. TA_CLR
  // empties it whenever a wait is satisfied, so events consumed by one request do not satisfy the
  // next.
  host->flag = acre_flg(&cflg);
  (void)readw(SD_VER);
  full_reset_registers();
  sdmmc_ios_t off = {};
  sdquv_set_ios(host, &off, 0);
  vic_set_type(SD_IRQ_LINE, VIC_HIGH_LEVEL);
  irq_request(SD_IRQ_LINE, IRQ_FLAGS_MASKED_PER_LINE, sdquv_isr, host);
  irq_enable(SD_IRQ_LINE, sdquv_isr);
  vic_set_type(SD_CD_LINE, VIC_BOTH_EDGES);
  irq_request(SD_CD_LINE, IRQ_FLAGS_MASKED_PER_LINE, sdquv_cd_isr, host);
  irq_enable(SD_CD_LINE, sdquv_cd_isr);
  sdmmc_register_host(host);
  ff_on_stretch_cut(sdquv_task_cut);
}

int sdquv_card_present(sdmmc_host_t*, int slot) {
  if (slot == 0) return read_cd_gpio() == 0 ? 1 : 0;
  // With no card-detect pin wired, the second slot counts as occupied exactly when the "sdio"
  // "enable" setting was found at start-up.
  if (SD_BOARD_GPIO[3] < 0) return g_sdio_enabled ? 1 : 0;
  uint16_t level = 1;
  gpio_get(SD_BOARD_GPIO[3], &level);
  return level == 0 ? 1 : 0;
}

int sdquv_write_protect(sdmmc_host_t*, int slot) {
  if (slot == 0) {
    fio_select(FIO_DEV_SD_SLOT0, 1);
    int wp = (readl(SD_STA) & STA_WPS) ? 1 : 0;
    fio_release(1);
    return wp;
  }
  fio_select(FIO_DEV_SD_SLOT1, 1);
  uint16_t level = 0;
  if (SD_BOARD_GPIO[4] >= 0) gpio_get(SD_BOARD_GPIO[4], &level);
  fio_release(1);
  return level;
}

void sdquv_set_ios(sdmmc_host_t* host, sdmmc_ios_t* ios, int slot) {
  uint32_t caps = readl(SD_CAP);
  uint8_t pwr = 0;
  if (ios->vdd != 0) {
    if (ios->vdd <= 5 && (caps & CAP_18V))
      pwr = PWR_18V;
    else if (ios->vdd <= 20 && (caps & CAP_30V))
      pwr = PWR_30V;
    else if (caps & CAP_33V)
      pwr = PWR_33V;
  }
  // Both slots share one power register, so a request for no voltage switches it off only when
  // neither slot is marked present.
  if (pwr == 0) {
    if (!host->slots[0].present && !host->slots[1].present) writeb(SD_PWR, 0);
  } else {
    writeb(SD_PWR, pwr);
  }
  if (ios->clock == 0) {
    writew(SD_CLK, 0);
  } else {
    // In Hz a clock past 4.29 GHz would wrap to a small one and take the slowest divider.
    uint64_t target = uint64_t(ios->clock) * 1000;
    uint32_t base = rct_get_sd_freq();
    uint32_t div = 0, freq = base;
    // Doubles the divider until the clock is no faster than asked, or 128 is reached. For a 48 MHz
    // base and a clock of 400 (kHz), it runs through 1, 2, 4 up to 64, where 48000000 / 128 =
    // 375000 Hz fits. A divider of 0 passes the base clock undivided.
    while (freq > target && div < 128) {
      div = div ? div * 2 : 1;
      freq = base / (2 * div);
    }
    ios->actual_clock = freq;
    // The internal clock is started alone and must report stable before the card sees it;
    // otherwise the card could be fed an unsettled clock.
    writew(SD_CLK, static_cast<uint16_t>(div << 8 | CLK_ICLK_EN));
    sdquv_wait_reg(SD_CLK, CLK_ICLK_STABLE, 2, 1, 0);
    writew(SD_CLK, static_cast<uint16_t>(div << 8 | CLK_ICLK_EN | CLK_SDCLK_EN));
  }
  int gpio = slot_power_gpio(slot);
  if (ios->power_mode == 0) {
    if (host->ios.power_mode != 0) {
      if (gpio >= 0) gpio_clr(gpio);
      writeb(SD_PWR, 0);
    }
  } else if (host->ios.power_mode == 0) {
    if (gpio >= 0) gpio_set(gpio);
    writeb(SD_PWR, static_cast<uint8_t>(readb(SD_PWR) | PWR_ON));
  }
  // Saved last, because the power switching above compares the new power mode with the previous
  // one held here.
  host->ios = *ios;
}

void sdquv_reset_lines(sdmmc_host_t*) {
  writeb(SD_RESET, RESET_CMD);
  sdquv_wait_reg(SD_RESET, RESET_CMD, 1, 0, 0);
  writeb(SD_RESET, RESET_DAT);
  sdquv_wait_reg(SD_RESET, RESET_DAT, 1, 0, 0);
  writew(SD_NIS, 0xffff);
  writew(SD_EIS, 0xffff);
}

int sdquv_reset_all(sdmmc_host_t* host, int slot) {
  lock_cpu();
  full_reset_registers();
  // Works on a copy, since sdquv_set_ios writes the actual clock into its argument and then stores
  // it as the host's settings. Forcing power_mode to 1 means a reset always leaves the host
  // recorded as powered.
  sdmmc_ios_t ios = host->ios;
  ios.power_mode = 1;
  unlock_cpu();
  sdquv_set_ios(host, &ios, slot);
  return 0;
}

int sdquv_power_off(sdmmc_host_t* host, int slot) {
  lock_cpu();
  sdmmc_ios_t ios = host->ios;
  ios.clock = 0;
  ios.power_mode = 0;
  unlock_cpu();
  sdquv_set_ios(host, &ios, slot);
  return 0;
}

void sdquv_request(sdmmc_host_t* host, int slot, sdmmc_req_t* req) {
  sdmmc_slot_t* card = &host->slots[slot];
  sdmmc_cmd_t* cmd = req->cmd;
  sdmmc_data_t* data = req->data;
  // The refusals up to the fio_select call return directly because nothing is held yet. Past it,
  // each exit must go through finish, or the flash-I/O unit would stay taken.
  if (!host->ops.card_present(host, slot)) {
    cmd->error = SDMMC_ERR_NO_CARD;
    host->cur_req = nullptr;
    return;
  }
  if (card->suspended) {
    cmd->error = SDMMC_ERR_UNUSABLE;
    return;
  }
  uint32_t buf_phys = 0;
  if (data) {
    buf_phys = dram_phys(data->buf);
    // The check uses the last byte, not the one after it. A 512-byte block at 0x0007fe00 ends at
    // 0x0007ffff and is accepted; two blocks end at 0x000801ff, in the next region, and are
    // refused.
    uint32_t last = buf_phys + data->blksz * data->blocks - 1;
    if ((buf_phys >> DMA_REGION_SHIFT) != (last >> DMA_REGION_SHIFT)) {
      printk("WARNING: sdquv_request() crosses 512KB DMA boundary!");
      cmd->error = SDMMC_ERR_INVALID;
      return;
    }
  }
  fio_select(slot == 0 ? FIO_DEV_SD_SLOT0 : FIO_DEV_SD_SLOT1, 1);
  // Clock and voltage are set again when the other card was used last. A card with address 0 has
  // none assigned yet and cannot be told apart that way, so it gets the set-up on every request.
  if (host->selected_rca != card->rca || card->rca == 0) {
    sdmmc_ios_t ios = host->ios;
    ios.clock = static_cast<uint32_t>(card->desired_clock);
    ios.vdd = 23;
    ios.power_mode = 1;
    sdquv_set_ios(host, &ios, slot);
    host->selected_rca = card->rca;
  }
  card->in_flight = 1;
  // Clearing with a pattern of 0 drops every event bit. Both interrupt handlers can set the flag
  // with no request waiting, and such a leftover would end this wait early.
  if (card->present) clr_flg(host->flag, 0);
  host->cur_req = req;
  host->cur_task = ff_calling_task();
  card_clock(false);

  uint8_t hostctl = static_cast<uint8_t>(readb(SD_HOST) & ~HOST_HIGHSPEED);
  uint16_t cmdreg = static_cast<uint16_t>(cmd->opcode << 8 | resp_bits(cmd->resp_type));
  uint16_t mode = 0, blkcnt = 0;
  uint8_t tmo = TMO_NORMAL;
  if (data) {
    if (data->flags & SDMMC_DATA_8BIT)
      hostctl = static_cast<uint8_t>((hostctl | HOST_8BIT) & ~HOST_4BIT);
    else if (data->flags & SDMMC_DATA_4BIT)
      hostctl = static_cast<uint8_t>((hostctl | HOST_4BIT) & ~HOST_8BIT);
    else
      hostctl = static_cast<uint8_t>(hostctl & ~(HOST_4BIT | HOST_8BIT));
    uint32_t op = cmd->opcode;
    // Only the multi-block commands 18, 25 and 53 carry a block count; other data commands keep 0,
    // apart from the bus tests 14 and 19 below, which use 1.
    if (op == 18 || op == 25 || op == 53) blkcnt = static_cast<uint16_t>(data->blocks);
    // CMD53 gets no automatic CMD12, unlike CMD18 and CMD25. With the direction and DMA bits
    // added, a CMD18 read ends as 0x37, a CMD25 write as 0x27, a CMD53 read as 0x33 and a
    // single-block read as 0x11.
    if (op == 53)
      mode = XFR_SDIO_MULTI;
    else if ((op == 18 || op == 25) && data->blocks != 0)
      mode = XFR_MULTI_AUTO12;
    if (op == 14 || op == 19) blkcnt = 1, tmo = TMO_BUSTEST;
    if (!(data->flags & SDMMC_DATA_WRITE)) mode |= XFR_READ;
    mode |= XFR_DMA;
    cmdreg |= CMD_DATA;
  }
  // The clock runs before the line is waited for, because a card needs clock edges to release its
  // busy signal.
  card_clock(true);
  if (data) {
    if (!wait_line_free(STA_DAT_INHIBIT)) {
      data->error = SDMMC_ERR_DATA_LINE_BUSY;
      goto finish;
    }
    if (data->flags & SDMMC_DATA_WRITE)
      cpu_dcache_clean(data->buf, data->blksz * data->blocks);
    else
      cpu_dcache_flush(data->buf, data->blksz * data->blocks);
    // The end of an earlier command's busy signal is a transfer complete too; it has come by now
    // (the line is free), so it must not count as this transfer's.
    if (card->present) clr_flg(host->flag, 0);
    writew(SD_HOST, hostctl);
    writeb(SD_TMO, tmo);
    writel(SD_DMA_ADDR, buf_phys);
    writew(SD_BLK_SIZE, static_cast<uint16_t>((data->blksz & 0xfff) | BLK_BOUNDARY_512K));
    writew(SD_BLK_CNT, blkcnt);
    writel(SD_ARG, cmd->arg);
    writew(SD_XFR, mode);
  } else {
    // A command without data waits for the command line alone, so it can go out while the data
    // line is still busy.
    if (!wait_line_free(STA_CMD_INHIBIT)) {
      cmd->error = SDMMC_ERR_CMD_LINE_BUSY;
      goto finish;
    }
    writew(SD_HOST, hostctl);
    writel(SD_ARG, cmd->arg);
  }
  // Writing the command register starts the command, so the argument, mode, block and DMA
  // registers must all be in place by now.
  writew(SD_CMD, cmdreg);
  {
    FLGPTN want = data ? (SDQUV_EV_CMD | SDQUV_EV_DATA) : SDQUV_EV_CMD, got = 0;
    // E_OK means only that the events arrived; success or failure is in the error fields that
    // sdquv_isr filled in. A data request needs both events, which may come in separate
    // interrupts.
    ER er = twai_flg(host->flag, want, TWF_ANDW, &got, static_cast<TMO>(cmd->timeout));
    if (er != E_OK) {
      cmd->error = SDMMC_ERR_ISR_TIMEOUT;
      if (data) data->error = SDMMC_ERR_ISR_TIMEOUT;
      sdquv_reset_all(host, slot);
      printk("sdquv_request wait failed cmd=%d ercd=%d", static_cast<int>(cmd->opcode), er);
    } else {
      card_clock(false);
    }
  }
finish:
  // Once the request is cleared, a late interrupt no longer reaches the caller's record. The unit
  // is released last, since another task may then start its own request and overwrite these
  // fields.
  host->cur_req = nullptr;
  host->cur_task = 0;
  card->in_flight = 0;
  fio_release(1);
}

void sdquv_isr(void* arg) {
  auto* host = static_cast<sdmmc_host_t*>(arg);
  uint16_t nis = readw(SD_NIS), eis = readw(SD_EIS), nisen = readw(SD_NISEN);
  if (nis == 0) return;
  // The card holds this interrupt up by itself, so on a level-triggered line it would fire again
  // at once. Its status enable is dropped here and comes back with the next full_reset_registers.
  if ((nis & NIS_CARD_INT) && (nisen & NIS_CARD_INT)) writew(SD_NISEN, static_cast<uint16_t>(nisen & ~NIS_CARD_INT));
  writew(SD_NIS, nis);
  if (eis & EIS_ACMD12) (void)readw(SD_AC12ES);
  writew(SD_EIS, eis);
  if (nis & NIS_DMA) {
    uint32_t boundary = 4096u << ((readw(SD_BLK_SIZE) >> 12) & 7);
    writel(SD_DMA_ADDR, readl(SD_DMA_ADDR) + boundary);
  }
  sdmmc_req_t* req = host->cur_req;
  int slot = host->slots[1].in_flight ? 1 : 0;
  if (nis & NIS_CMD_DONE) {
    if (req && req->cmd) {
      if ((eis & EIS_CMD_MASK) == 0) {
        req->cmd->error = 0;
      } else {
        req->cmd->error = cmd_error(eis);
        sdquv_reset_all(host, slot);
      }
      copy_response(req->cmd);
    }
    // Set even when no request is recorded; sdquv_request clears such leftovers before it waits.
    iset_flg(host->flag, SDQUV_EV_CMD);
  }
  if ((nis & NIS_XFER_DONE) && req && req->data) {
    if ((eis & EIS_DATA_MASK) == 0) {
      req->data->error = 0;
      // A block count of 0 is counted as one block, so 512-byte blocks give 512 bytes for a count
      // of 0 and 4096 for 8.
      req->data->bytes_xfered = req->data->blksz * (req->data->blocks ? req->data->blocks : 1);
    } else {
      req->data->error = data_error(eis);
      sdquv_reset_all(host, slot);
    }
    iset_flg(host->flag, SDQUV_EV_DATA);
  }
  // An error can arrive without its completion bit. This branch and the next cover that case, and
  // their tests exclude the branches above, so one error is not handled twice.
  if ((eis & EIS_DATA_MASK) && !(nis & NIS_XFER_DONE) && req && req->data) {
    req->data->error = data_error(eis);
    sdquv_reset_all(host, slot);
    iset_flg(host->flag, SDQUV_EV_DATA);
  }
  if ((eis & EIS_CMD_MASK) && !(nis & NIS_CMD_DONE) && req && req->cmd) {
    req->cmd->error = cmd_error(eis);
    sdquv_reset_all(host, slot);
    copy_response(req->cmd);
    // A data command the card did not answer has no data phase: the transfer has failed (the
    // request path recovers the card as after a bad block), and its waiter hears of it now rather
    // than after the whole transfer time-out.
    bool unanswered = (eis & EIS_CMD_TMOUT) && req->data;
    if (unanswered) req->data->error = req->cmd->error;
    iset_flg(host->flag, SDQUV_EV_CMD | (unanswered ? SDQUV_EV_DATA : 0));
  }
  irq_clear(SD_IRQ_LINE, sdquv_isr);
}

void sdquv_cd_isr(void* arg) {
  auto* host = static_cast<sdmmc_host_t*>(arg);
  if (read_cd_gpio() == 1) {
    // The reset would break a transfer on the second slot, so it is skipped while one runs.
    // Otherwise both events are set, which wakes a request on the removed card without waiting out
    // its time-out.
    if (!host->slots[1].in_flight) {
      iset_flg(host->flag, SDQUV_EV_CMD | SDQUV_EV_DATA);
      full_reset_registers();
    }
    // The upper half of the word is slot 3 and the lower half the event, as debou_handle splits
    // them. The 1 selects the interrupt form of the queue call.
    debou_post(0x00030002u, 1);
  } else {
    debou_post(0x00030001u, 1);
  }
  irq_clear(SD_CD_LINE, sdquv_cd_isr);
}
