#include "sd_tcmd_bench.h"

#include <cstdlib>

#include "cpu.h"
#include "harness.h"
#include "io.h"
#include "kernel.h"
#include "sd_services.h"
#include "sdmmc.h"
#include "sdprf.h"
#include "soc/rct.h"
#include "soc/sdhc.h"
#include "src/storage/scardmgr.h"
#include "src/system/memmap.h"

namespace {

std::function<void()> g_body;
bool g_done;

// ---- the card's slot as the storage start-up registers it ----

int slot_read(uint8_t* buf, uint32_t first, uint32_t count) { return sd_pread(0, buf, first, count); }
int slot_write(const uint8_t* buf, uint32_t first, uint32_t count) { return sd_pwrite(0, buf, first, count); }
int slot_status(scardmgr_status* st) {
  *st = {};
  sdmmc_host_t* host = sdmmc_get_host(0);
  st->present = host && host->slots[0].present;
  st->type = 9;
  st->sector_size = 512;
  st->total_sectors = host ? uint32_t(host->slots[0].capacity / 512) : 0;
  st->flags = 1;
  return 0;
}
scardmgr_slot g_slot = [] {
  scardmgr_slot s{};
  s.read_sectors = slot_read;
  s.write_sectors = slot_write;
  s.status = slot_status;
  return s;
}();

void first_task(VP_INT) {
  mem_map_init();
  mem_pools_init();
  scardmgr_init();
  sdquv_host_init(0);
  sdmmc_host_t* host = sdmmc_get_host(0);
  host->slots[0].present = 1;
  int err = sdmmc_init_card(host, &host->slots[0], 20, 0);
  if (err == 0) err = sdprf_io_init(0);
  if (err == 0) scardmgr_register_slot(3, &g_slot);
  else harness_printf("card bring-up failed (%d)", err);
  g_body();
  g_done = true;
  slp_tsk();
}

}  // namespace

bool sd_tcmd_run(const sd_tcmd_card& card, const std::function<void()>& body) {
  sdcard_options opt;
  opt.size = card.size;
  if (sdcard_insert(0, card.image, card.kind, opt) != 0) return false;
  g_body = body;
  g_done = false;
  sdhc_attach();
  rct_attach();   // the SD clock's divider is read from the clock controller
  sdhc_set_irq_observer([](bool level) {
    if (level) harness_raise_irq_at(sim_now(), SDHC_IRQ_LINE);
  });
  harness_options o;
  o.stksz = 64 * 1024;
  o.debug_print = getenv("SD_TCMD_PRINTS") != nullptr;
  harness_boot(first_task, 0, o);
  sim_time_t until = sim_now() + 600 * SIM_S;
  while (!g_done && sim_now() < until && !cpu_halted()) harness_run_for(10 * SIM_MS);
  sdcard_eject(0);
  return g_done;
}

// ---- what the storage start-up and the drivers give the card layer on the chip ----
// (The board's own binding of these lands with the SD slot's start-up; until then the bench gives
// the interrupt lines of the bare board and the flash-I/O lock.)

namespace {
constexpr int LINES = 32;
struct hook {
  void (*handler)(void*) = nullptr;
  void* arg = nullptr;
};
hook g_hooks[LINES];
ID g_fio_mutex;

void dispatch(INTNO intno) {
  hook& h = g_hooks[intno];
  if (h.handler) h.handler(h.arg);
  if (intno == SDHC_IRQ_LINE && sdhc_irq_level()) harness_raise_irq_at(sim_now(), SDHC_IRQ_LINE);
}
}  // namespace

// The shared pins go to the card only when the flash-I/O unit selects it.
int fio_select(int device, int lock) {
  if (lock) {
    if (!g_fio_mutex) {
      T_CMTX c = {TA_TFIFO, 0};
      g_fio_mutex = acre_mtx(&c);
    }
    loc_mtx(g_fio_mutex);
  }
  constexpr uint32_t FIO_CTRL = FIO_BASE, FIO_DMA_CTRL = FIO_BASE + 0x80;
  constexpr uint32_t SD_DEVICE = 3;   // DMA-control device bits of the SD host
  if (device == 3 || device == 4) {
    writel(FIO_DMA_CTRL, (readl(FIO_DMA_CTRL) & ~(3u << 28)) | SD_DEVICE << 28);
    uint32_t ctrl = readl(FIO_CTRL);
    writel(FIO_CTRL, device == 4 ? ctrl | 1 : ctrl & ~1u);
  }
  return 0;
}
void fio_release(int lock) {
  if (lock) unl_mtx(g_fio_mutex);
}
int irq_request(int line, int, void (*handler)(void*), void* arg) {
  if (line < 0 || line >= LINES) return -1;
  g_hooks[line] = hook{handler, arg};
  T_DINH d = {TA_HLNG, reinterpret_cast<FP>(dispatch)};
  return def_inh(static_cast<INHNO>(line), &d);
}
int irq_enable(int line, void (*)(void*)) { return ena_int(static_cast<INTNO>(line)); }
void irq_clear(int, void (*)(void*)) {}
void vic_set_type(int, int) {}
void rct_set_sd_divider() {}
void gpio_set_func(int, int) {}
void gpio_set(int pin) {
  if (pin == SDHC_POWER_GPIO) sdhc_set_slot_power(0, true);
}
void gpio_clr(int pin) {
  if (pin == SDHC_POWER_GPIO) sdhc_set_slot_power(0, false);
}
void gpio_get(int pin, uint16_t* level) {
  *level = pin == SDHC_CD_GPIO ? static_cast<uint16_t>(sdhc_card_detect_level(0)) : 1;
}
