// The flash-I/O controller: the registers its devices share (routing, start-up values, its two
// interrupts) and its NAND side: the request layer that programs one command and sleeps until the
// controller (and, for page data, the DMA) says it is done, the twelve host operations that fill a
// request under the shared flash-I/O unit, the interrupt work, the controller timing, and the host's
// start-up. The SD hosts reach the unit through fio_unit_route alone.
#include <cstring>

#include "io.h"
#include "kernel.h"
#include "src/drivers/periph/dma.h"
#include "src/drivers/soc/gpio.h"
#include "src/drivers/soc/irq.h"
#include "src/drivers/soc/rct.h"
#include "src/storage/nand/nand_drv.h"
#include "src/storage/storage_start.h"
#include "src/storage/task_stop.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

namespace {

// Register map of the controller (page 0x60001000) and its data port.
constexpr uint32_t NAND_BASE = 0x60001000u;
constexpr uint32_t NAND_FIO_CTR = NAND_BASE + 0x000;
constexpr uint32_t FIO_INT_STATUS = NAND_BASE + 0x004;
constexpr uint32_t NAND_DMA_CTR = NAND_BASE + 0x080;
constexpr uint32_t NAND_DMA_ADDR = NAND_BASE + 0x084;
constexpr uint32_t NAND_DMA_STA = NAND_BASE + 0x08c;
constexpr uint32_t NAND_CMD_CTR = NAND_BASE + 0x120;
constexpr uint32_t NAND_CMD = NAND_BASE + 0x124;
constexpr uint32_t NAND_TIMING0 = NAND_BASE + 0x128;   // six words, to 0x13c
constexpr uint32_t NAND_STA = NAND_BASE + 0x140;
constexpr uint32_t NAND_ID = NAND_BASE + 0x144;
constexpr uint32_t NAND_COPY_DST = NAND_BASE + 0x148;
constexpr uint32_t NAND_INT = NAND_BASE + 0x150;
constexpr uint32_t FIO_REG_1D0 = NAND_BASE + 0x1d0;
constexpr uint32_t FIO_REG_24C = NAND_BASE + 0x24c;
constexpr uint32_t FIO_DATA_PORT = 0x60000000u;

// Flash-I/O control bits.
constexpr uint32_t FIO_CTR_ECC = 1u << 2;
constexpr uint32_t FIO_CTR_SPARE = 1u << 4;
constexpr uint32_t FIO_CTR_CMD_BITS = 0x7u << 2;   // bits 2-4, cleared at command done
constexpr uint32_t FIO_CTR_SECOND_DEVICE = 1u << 0;
constexpr uint32_t FIO_CTR_BIT1 = 1u << 1;
// The unit's interrupt status, its two lines and its start-up values.
constexpr uint32_t INT_CMD_DONE = 1u << 0, INT_BIT1 = 1u << 1, INT_BIT2 = 1u << 2;
constexpr uint32_t REG_24C_START = 0x30, REG_24C_BIT2_ACK = 0xf0;
constexpr uint32_t FIO_CMD_LINE = 16, FIO_DMA_LINE = 17;
// The device the unit's DMA serves (DMA control bits 28-29).
constexpr uint32_t DMA_DEVICE_SHIFT = 28, DMA_DEVICE_MASK = 3u << DMA_DEVICE_SHIFT;
constexpr uint32_t DMA_DEVICE_NAND = 0;
constexpr int FIO_DEVICES = 5;
// Command control bits.
constexpr uint32_t CC_ISSUE = 1u << 10;
constexpr uint32_t CC_COPYBACK = 1u << 20;
constexpr uint32_t CC_ADDR_HI_SHIFT = 28;
constexpr uint32_t CC_AREA_MAIN_ECC = 1u << 26;
constexpr uint32_t CC_AREA_SPARE = 3u << 26;
constexpr uint32_t CC_READ_ECC_SHIFT = 18;
constexpr uint32_t CC_PROG_ECC_SHIFT = 16;
constexpr uint32_t PRE_INIT_CONTROL = 0x03e00150u;
// DMA control of the controller, and the DMA channel's descriptor attributes.
constexpr uint32_t DMA_CTR_READ = 0x86800000u;
constexpr uint32_t DMA_CTR_PROGRAM = 0xc6800000u;
constexpr uint32_t DESC_ATTR_READ = 0x2e800000u;
constexpr uint32_t DESC_ATTR_PROGRAM = 0x1e800000u;
constexpr int NAND_DMA_CHANNEL = 0;

// Event-flag bits.
constexpr FLGPTN EV_CMD_DONE = 1u << 0;
constexpr FLGPTN EV_DMA_DONE = 1u << 1;
constexpr TMO NAND_WAIT_MS = 5000;
constexpr TMO NOR_READ_WAIT_MS = 50000;
constexpr TMO NOR_PROGRAM_WAIT_MS = 25000;

// The chip's write-protect line: high only while a command may change the flash.
constexpr uint32_t GPIO_NAND_WP = 39;
constexpr int FIO_DEV_NAND = 0;

nand_host g_host;

bool changes_flash(uint32_t cmd) {
  return cmd == NAND_CMD_ERASE || cmd == NAND_CMD_COPYBACK || cmd == NAND_CMD_PROGRAM;
}

// One command's time on the controller: the write-protect line is lifted only for a command that
// changes the flash, and event bits left by a command that timed out must not answer for this one.
struct command_window {
  bool wp_off;
  command_window(nand_host* host, bool changes) : wp_off(changes) {
    if (wp_off) gpio_set(GPIO_NAND_WP);
    clr_flg(host->flag, 0);
  }
  ~command_window() {
    if (wp_off) gpio_clr(GPIO_NAND_WP);
  }
  command_window(const command_window&) = delete;
  command_window& operator=(const command_window&) = delete;
};

// 0 when every bit of ptn arrived in time; the time-out itself is only a debug line, the caller
// decides what the missing event means. A wait released by another task (rel_wai) is taken up again
// for the rest of the time: the controller is still at the command, and a request given up then
// leaves the next one to a busy controller that refuses it, answered by this command's events.
ER wait_events(nand_host* host, FLGPTN ptn, uint32_t cmd, TMO tmo, const char* who) {
  FLGPTN got = 0;
  SYSTIM start = 0, now = 0;
  get_tim(&start);
  ER er = twai_flg(host->flag, ptn, TWF_ANDW, &got, tmo);
  while (er == E_RLWAI && get_tim(&now) == E_OK && now - start < static_cast<SYSTIM>(tmo))
    er = twai_flg(host->flag, ptn, TWF_ANDW, &got, tmo - static_cast<TMO>(now - start));
  if (er != E_OK) {
    printk("%s twai_flg failed", who);
    printk("command 0x%x(0xe:read, 0xf:write)", cmd);
    printk("ercd %d", er);
  }
  return er;
}

uint32_t area_select(int area) {
  if (area == NAND_AREA_MAIN_ECC) return CC_AREA_MAIN_ECC;
  if (area == NAND_AREA_SPARE || area == NAND_AREA_SPARE_ECC) return CC_AREA_SPARE;
  return 0;
}

// Page read or program by DMA between the data port and memory. Buffers the DMA cannot reach (not
// 8-byte aligned, or not in DRAM at all) go through the flash-I/O bounce area.
int data_request(nand_req* r, uint32_t cc, TMO tmo, const char* who) {
  bool read = r->cmd == NAND_CMD_READ;
  bool direct = (reinterpret_cast<uintptr_t>(r->buf) & 7) == 0 && dram_contains(r->buf, r->len);
  if (!direct && r->len > MEM_FIOS_SIZE) return -1;
  uint8_t* target = direct ? r->buf : fio_bounce_buffer();
  if (read) {
    cache_flush_range(target, r->len);
  } else {
    if (!direct) fio_bounce_copy_in(target, r->buf, r->len);
    cache_clean_range(target, r->len);
  }
  uint32_t ecc = static_cast<uint32_t>(r->ecc) & 3;
  cc |= area_select(r->area);
  cc |= read ? ecc << CC_READ_ECC_SHIFT : ecc << CC_PROG_ECC_SHIFT;
  uint32_t fio = readl(NAND_FIO_CTR) & ~FIO_CTR_CMD_BITS;
  if (r->area != NAND_AREA_MAIN) fio |= FIO_CTR_SPARE;
  if (read && ecc != 0) fio |= FIO_CTR_ECC;
  writel(NAND_FIO_CTR, fio);
  writel(NAND_CMD_CTR, cc);

  dma_desc desc{};
  desc.src = read ? FIO_DATA_PORT : dram_phys(target);
  desc.dst = read ? dram_phys(target) : FIO_DATA_PORT;
  desc.length = r->len;
  desc.attr = read ? DESC_ATTR_READ : DESC_ATTR_PROGRAM;
  r->dma_status = 0;
  dma_start(&desc, NAND_DMA_CHANNEL);
  writel(NAND_DMA_ADDR, r->addr_lo);
  writel(NAND_DMA_CTR, r->len | (read ? DMA_CTR_READ : DMA_CTR_PROGRAM));
  // A time-out is only reported: the DMA status decides.
  wait_events(r->host, EV_CMD_DONE | EV_DMA_DONE, r->cmd, tmo, who);
  dma_wait(NAND_DMA_CHANNEL);
  int result = nand_status_to_err(r->dma_status);
  if (read && !direct) fio_bounce_copy_out(r->buf, target, r->len);
  return result;
}

void fill(nand_req* r, nand_host* host, nand_dev* dev, uint32_t cmd, uint64_t addr) {
  *r = nand_req{};
  r->kind = NAND_REQ_NAND;
  r->cmd = cmd;
  r->host = host;
  r->dev = dev;
  r->addr_hi = static_cast<uint32_t>(addr >> 32) & 0xf;
  r->addr_lo = static_cast<uint32_t>(addr);
}

// Every host command goes through here, under a stretch a stop waits for: one cut short would leave
// the write-protect line lifted and the controller going on into a buffer the stop gives back.
int issue(nand_req* r) {
  ff_stop_deferred whole;
  fio_select(FIO_DEV_NAND, 1);
  int result = nand_quv_request(r);
  fio_release(1);
  return result;
}

// ---- The host operations, in slot order ----

int quv_reset(nand_host* host, nand_dev* dev) {
  fill(&host->req, host, dev, NAND_CMD_RESET, 0);
  return issue(&host->req);
}

int quv_read_id(nand_host* host, nand_dev* dev, uint64_t addr, uint32_t* id) {
  fill(&host->req, host, dev, NAND_CMD_READ_ID, addr);
  host->req.result = id;
  return issue(&host->req);
}

// Before the chip is known there is no control value: a fixed one that any supported chip answers.
int quv_pre_init_read_id4(nand_host* host, nand_dev*, uint64_t addr) {
  fio_select(FIO_DEV_NAND, 1);
  clr_flg(host->flag, 0);
  writel(NAND_CMD_CTR, PRE_INIT_CONTROL | static_cast<uint32_t>(addr >> 32 & 0xf) << CC_ADDR_HI_SHIFT);
  writel(NAND_CMD, static_cast<uint32_t>(addr) | NAND_CMD_READ_ID);
  FLGPTN got = 0;
  ER er = twai_flg(host->flag, EV_CMD_DONE, TWF_ANDW, &got, NAND_WAIT_MS);
  int result;
  if (er != E_OK) {
    printk("nand_quv_pre_init_read_id4 twai_flg failed: %d", er);
    result = -1;
  } else {
    result = static_cast<int>(readl(NAND_ID));
  }
  fio_release(1);
  return result;
}

int quv_read_status(nand_host* host, nand_dev* dev, uint64_t addr, uint32_t* status) {
  fill(&host->req, host, dev, NAND_CMD_READ_STATUS, addr);
  host->req.result = status;
  return issue(&host->req);
}

int quv_unsupported(nand_host*, nand_dev*) { return -1; }

uint32_t quv_get_status(nand_host*, nand_dev*) {
  fio_select(FIO_DEV_NAND, 1);
  uint32_t st = readl(NAND_STA);
  fio_release(1);
  return st;
}

int quv_copyback(nand_host* host, nand_dev* dev, uint64_t src, uint32_t dst) {
  fill(&host->req, host, dev, NAND_CMD_COPYBACK, src);
  host->req.copy_dst = dst;
  return issue(&host->req);
}

int quv_erase(nand_host* host, nand_dev* dev, uint64_t addr) {
  fill(&host->req, host, dev, NAND_CMD_ERASE, addr);
  return issue(&host->req);
}

int quv_read_once(nand_host* host, nand_dev* dev, uint64_t addr, uint8_t* buf, uint32_t len, int area, int ecc) {
  fill(&host->req, host, dev, NAND_CMD_READ, addr);
  host->req.buf = buf;
  host->req.len = len;
  host->req.area = area;
  host->req.ecc = ecc;
  return issue(&host->req);
}

// An uncorrectable read is tried again: a marginal cell often reads correctly the next time.
int quv_read(nand_host* host, nand_dev* dev, uint64_t addr, uint8_t* buf, uint32_t len, int area, int ecc) {
  int result = quv_read_once(host, dev, addr, buf, len, area, ecc);
  uint32_t retries = 0;
  while (result == NAND_HOST_ECC_ER && retries + 1 < NAND_READ_ATTEMPTS) {
    if (++retries == 1) host->retried_reads++;
    result = quv_read_once(host, dev, addr, buf, len, area, ecc);
  }
  if (retries > host->max_retries) host->max_retries = retries;
  return result;
}

int quv_program(nand_host* host, nand_dev* dev, uint64_t addr, const uint8_t* buf, uint32_t len, int area, int ecc) {
  fill(&host->req, host, dev, NAND_CMD_PROGRAM, addr);
  host->req.buf = const_cast<uint8_t*>(buf);   // only read: the DMA runs memory to flash
  host->req.len = len;
  host->req.area = area;
  host->req.ecc = ecc;
  return issue(&host->req);
}

int quv_set_timing(nand_host*, nand_dev* dev) {
  fio_select(FIO_DEV_NAND, 1);
  for (uint32_t i = 0; i < 6; i++) writel(NAND_TIMING0 + 4 * i, dev->timing[i]);
  fio_release(1);
  return 0;
}

const nand_host_ops QUV_OPS = {quv_reset,       quv_read_id,    quv_pre_init_read_id4, quv_read_status,
                               quv_unsupported, quv_get_status, quv_copyback,          quv_erase,
                               quv_read,        quv_read_once,  quv_program,           quv_set_timing};

}   // namespace

// ---- Request layer ----

int nand_quv_request(nand_req* r) {
  if (!r || !r->host || !r->dev) return -1;
  if (r->kind == NAND_REQ_NOR) return nor_quv_request(r);
  nand_host* host = r->host;
  command_window window(host, changes_flash(r->cmd));
  uint32_t cc = r->dev->control | CC_ISSUE | r->addr_hi << CC_ADDR_HI_SHIFT;
  int result = 0;
  switch (r->cmd) {
    case NAND_CMD_RESET:
      writel(NAND_CMD, NAND_CMD_RESET);
      if (wait_events(host, EV_CMD_DONE, r->cmd, NAND_WAIT_MS, "nand_quv_request") != E_OK) result = -1;
      break;
    case NAND_CMD_COPYBACK:
      cc |= CC_COPYBACK;
      writel(NAND_COPY_DST, r->copy_dst);
      [[fallthrough]];
    case NAND_CMD_READ_ID:
    case NAND_CMD_READ_STATUS:
    case NAND_CMD_ERASE:
      writel(NAND_CMD_CTR, cc);
      writel(NAND_CMD, r->addr_lo | r->cmd);
      // A command that never finished is no success, and its registers hold nothing of it.
      if (wait_events(host, EV_CMD_DONE, r->cmd, NAND_WAIT_MS, "nand_quv_request") != E_OK) {
        result = -1;
        break;
      }
      if (r->cmd == NAND_CMD_READ_ID && r->result) *r->result = readl(NAND_ID);
      if (r->cmd == NAND_CMD_READ_STATUS && r->result) *r->result = readl(NAND_STA);
      break;
    case NAND_CMD_READ:
    case NAND_CMD_PROGRAM: result = data_request(r, cc, NAND_WAIT_MS, "nand_quv_request"); break;
    default: result = -1; break;
  }
  return result;
}

// NOR requests share the controller's command and DMA path. This build has no NOR device, so nothing
// issues them; the path is kept for the command set the controller offers.
int nor_quv_request(nand_req* r) {
  if (!r || !r->host || !r->dev) return -1;
  nand_host* host = r->host;
  command_window window(host, r->cmd == NAND_CMD_ERASE || r->cmd == NAND_CMD_PROGRAM);
  int result = 0;
  switch (r->cmd) {
    case NAND_CMD_READ: result = data_request(r, 0, NOR_READ_WAIT_MS, "nor_quv_request"); break;
    case NAND_CMD_PROGRAM: result = data_request(r, 0, NOR_PROGRAM_WAIT_MS, "nor_quv_request"); break;
    case 2:
    case 4:
    case 5:
    case 6:
    case 8:
    case 9:
    case 10:
    case 12:
    case 13: {
      uint32_t ctl = (r->cmd == 4 || r->cmd == 5) ? 0x40000u : r->cmd == 6 ? 0x60000u : r->cmd == 8 ? 0x200000u : 0;
      writel(NAND_CMD_CTR, ctl);
      writel(NAND_CMD, (r->addr_lo * r->nor_arg[0]) | r->cmd);
      if (wait_events(host, EV_CMD_DONE, r->cmd, NAND_WAIT_MS, "nor_quv_request") != E_OK)
        result = -1;
      else if (r->cmd == 8)
        result = static_cast<int>(readl(NAND_COPY_DST));
      break;
    }
    default: result = -1; break;
  }
  return result;
}

int nor_media_present() { return 0; }

// ---- Interrupt work ----

void nand_cmd_isr() {
  writel(NAND_FIO_CTR, readl(NAND_FIO_CTR) & ~FIO_CTR_CMD_BITS);
  writel(NAND_INT, 0);
  if (g_host.flag > 0) iset_flg(g_host.flag, EV_CMD_DONE);
}

void nand_dma_isr() {
  g_host.req.dma_status = readl(NAND_DMA_STA);
  if (g_host.flag > 0) iset_flg(g_host.flag, EV_DMA_DONE);
}

namespace {

// The unit's interrupts. Each line is masked while its handler runs.
void fio_cmd_isr(uintptr_t) {
  vic_disable(FIO_CMD_LINE);
  uint32_t st = readl(FIO_INT_STATUS);
  if (st & INT_CMD_DONE) nand_cmd_isr();
  if (st & INT_BIT1) writel(FIO_REG_1D0, 0);
  if (st & INT_BIT2) writel(FIO_REG_24C, REG_24C_BIT2_ACK);
  writel(FIO_INT_STATUS, st & (INT_CMD_DONE | INT_BIT1 | INT_BIT2));
  vic_enable(FIO_CMD_LINE);
}

void fio_dma_isr(uintptr_t) {
  vic_disable(FIO_DMA_LINE);
  if ((readl(NAND_DMA_CTR) & DMA_DEVICE_MASK) >> DMA_DEVICE_SHIFT == DMA_DEVICE_NAND) nand_dma_isr();
  writel(NAND_DMA_STA, readl(NAND_DMA_STA));
  vic_enable(FIO_DMA_LINE);
}

}   // namespace

// ---- The flash-I/O unit ----

void fio_unit_start() {
  writel(NAND_FIO_CTR, readl(NAND_FIO_CTR) & ~FIO_CTR_BIT1);
  writel(NAND_INT, 0);
  writel(FIO_REG_1D0, 0);
  writel(FIO_REG_24C, REG_24C_START);
  vic_set_type(FIO_CMD_LINE, VIC_HIGH_LEVEL);
  request_irq(FIO_CMD_LINE, IRQF_MASK_WHILE_RUNNING, fio_cmd_isr, 0);
  irq_enable(FIO_CMD_LINE, fio_cmd_isr);
  vic_set_type(FIO_DMA_LINE, VIC_HIGH_LEVEL);
  request_irq(FIO_DMA_LINE, IRQF_MASK_WHILE_RUNNING, fio_dma_isr, 0);
  irq_enable(FIO_DMA_LINE, fio_dma_isr);
}

bool fio_unit_route(int device) {
  if (device < 0 || device >= FIO_DEVICES) return false;
  static const uint32_t DMA_DEVICE[FIO_DEVICES] = {0, 1, 2, 3, 3};
  static const int SELECT[FIO_DEVICES] = {-1, 1, 0, 0, 1};   // -1 leaves the select bit
  uint32_t ctrl = readl(NAND_FIO_CTR);
  bool was_set = ctrl & FIO_CTR_SECOND_DEVICE;
  writel(NAND_DMA_CTR, (readl(NAND_DMA_CTR) & ~DMA_DEVICE_MASK) | DMA_DEVICE[device] << DMA_DEVICE_SHIFT);
  if (SELECT[device] == 1)
    writel(NAND_FIO_CTR, ctrl | FIO_CTR_SECOND_DEVICE);
  else if (SELECT[device] == 0)
    writel(NAND_FIO_CTR, ctrl & ~FIO_CTR_SECOND_DEVICE);
  return SELECT[device] == 1 && !was_set;
}

// ---- Timing ----

uint32_t nand_ns_to_cycles(int minus_one, uint32_t ns, uint32_t core_hz) {
  uint32_t period = core_hz ? 1000000000u / core_hz : 0;
  if (period == 0) period = 1;
  uint32_t cycles = (ns + period - 1) / period;
  if (minus_one && cycles > 0) cycles--;
  return cycles < 1 ? 1 : cycles;
}

// 23 values, one byte each, most significant first; the values the controller counts from zero are
// converted one cycle short.
void nand_pack_timing(const uint8_t ns[NAND_TIMING_VALUES], uint32_t core_hz, uint32_t words[6]) {
  static const uint8_t MINUS_ONE[NAND_TIMING_VALUES] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0,
                                                        0, 0, 1, 1, 1, 0, 0, 0, 0, 1, 1};
  // Where value i goes: word, byte (3 = most significant).
  static const uint8_t SLOT[NAND_TIMING_VALUES][2] = {{0, 3}, {0, 2}, {0, 1}, {0, 0}, {1, 3}, {1, 2}, {1, 1}, {1, 0},
                                                      {2, 3}, {2, 2}, {2, 1}, {2, 0}, {3, 3}, {3, 2}, {3, 1}, {3, 0},
                                                      {4, 3}, {4, 2}, {4, 1}, {4, 0}, {5, 2}, {5, 1}, {5, 0}};
  for (int w = 0; w < 6; w++) words[w] = 0;
  for (int i = 0; i < NAND_TIMING_VALUES; i++) {
    uint32_t c = nand_ns_to_cycles(MINUS_ONE[i], ns[i], core_hz);
    if (c > 0xff) c = 0xff;
    words[SLOT[i][0]] |= c << (8 * SLOT[i][1]);
  }
}

// ---- Start-up ----

nand_host* nand_get_host() { return &g_host; }

void nand_host_init() {
  printk("Initialize QUV flash host controller");
  g_host = nand_host{};
  T_CFLG cflg = {TA_CLR, 0};
  ER_ID flg = acre_flg(&cflg);
  g_host.flag = flg > 0 ? static_cast<ID>(flg) : 0;
  gpio_set_func(GPIO_NAND_WP, GPIO_FUNC_SW_OUTPUT);
  gpio_clr(GPIO_NAND_WP);
  g_host.dev.ops = QUV_OPS;
  nand_media_init(&g_host);
  g_host.retried_reads = 0;
  g_host.max_retries = 0;
}
