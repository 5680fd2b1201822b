/*
 * Supplies the services the card layer calls: interrupts, pins and buffers act on the simulated
 * board, while posts, error logs and registrations are only recorded in the one object bench()
 * returns. sd_bench_boot stores the body, attaches the models and boots a kernel whose first task
 * runs it; sd_bench_run then advances simulated time until that task sets g_done. A rising
 * controller line raises interrupt 18, and dispatch passes it to the handler irq_request stored.
 * The wait relies on g_done starting false, as it does for the first run in a process.
 */
#include "sd_bench.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cpu.h"
#include "harness.h"
#include "io.h"
#include "kernel.h"
#include "sd_services.h"
#include "soc/nandc.h"
#include "soc/nandc.h"
#include "soc/sdhc.h"

namespace {

constexpr int LINES = 32;
struct hook {
  void (*handler)(void*) = nullptr;
  void* arg = nullptr;
};
hook g_hooks[LINES];
// Kernel object ids, 0 until the first call that needs the mutex or the pool creates it.
ID g_fio_mutex = 0;
ID g_pool = 0;
constexpr uint32_t POOL_BASE = 0xc4000000u;
constexpr uint32_t POOL_SIZE = 8u << 20;
constexpr uint32_t FIO_CTRL = 0x60001000u, FIO_DMA_CTRL = 0x60001080u;
std::function<void()> g_body;
bool g_done = false;

void dispatch(INTNO intno) {
  hook& h = g_hooks[intno];
  if (h.handler) h.handler(h.arg);
  // The controller's line is a level: still high after the handler, it is taken again.
  if (intno == 18 && sdhc_irq_level()) harness_raise_irq_at(sim_now(), 18);
}

void line_changed(bool level) {
  if (level) harness_raise_irq_at(sim_now(), 18);
}

void first_task(VP_INT) {
  g_body();
  g_done = true;
  harness_first_task_done();
  slp_tsk();
}

}   // namespace

sd_bench& bench() {
  static sd_bench* b = new sd_bench;
  return *b;
}

void sd_bench_boot(const std::function<void()>& body) {
  g_body = body;
  sdhc_attach();
  nandc_attach();   // the page that routes the pins
  sdhc_set_irq_observer(line_changed);
  harness_options opt;
  opt.stksz = 64 * 1024;
  harness_boot(first_task, 0, opt);
}

bool sd_bench_run(const std::function<void()>& body, sim_time_t limit) {
  sd_bench_boot(body);
  // Counted in simulated time and tested between 10 ms steps; a halted CPU ends the wait early.
  sim_time_t until = sim_now() + limit;
  while (!g_done && sim_now() < until && !cpu_halted()) harness_run_for(10 * SIM_MS);
  return g_done;
}

void sd_bench_card_detect_edge() { harness_raise_irq_at(sim_now(), 24); }

// ---- The services ----

int fio_select(int device, int lock) {
  if (lock) {
    if (!g_fio_mutex) {
      T_CMTX c = {TA_TFIFO, 0};
      g_fio_mutex = acre_mtx(&c);
    }
    loc_mtx(g_fio_mutex);
    bench().fio_locks++;
    bench().fio_held++;
  }
  // Device 5 takes the lock alone; both registers stay as they are.
  if (device == 5) return 0;
  // Values for bits 28 and 29 of FIO_DMA_CTRL, indexed by device: device 3 clears both bits, then
  // sets 3 << 28 = 0x30000000.
  static const uint32_t dma_bits[5] = {0, 1, 2, 3, 3};
  static const int select[5] = {-1, 1, 0, 0, 1};   // -1: unchanged
  uint32_t ctrl = readl(FIO_CTRL);
  bool was_set = ctrl & 1;
  writel(FIO_DMA_CTRL, (readl(FIO_DMA_CTRL) & ~(3u << 28)) | dma_bits[device] << 28);
  if (select[device] == 1)
    writel(FIO_CTRL, ctrl | 1);
  else if (select[device] == 0)
    writel(FIO_CTRL, ctrl & ~1u);
  // Device 4 sets bit 0 above; only if that changed the bit does the caller sleep, so the call
  // needs task context.
  if (device == 4 && !was_set) dly_tsk(1);
  return 0;
}

void fio_release(int lock) {
  if (lock) {
    // Counted down before the unlock, so that fio_held changes only while the mutex is owned.
    bench().fio_held--;
    unl_mtx(g_fio_mutex);
  }
}

int irq_request(int line, int, void (*handler)(void*), void* arg) {
  if (line < 0 || line >= LINES) return -1;
  // Stored before def_inh installs the shared dispatcher, so that the first interrupt already
  // finds its handler.
  g_hooks[line] = hook{handler, arg};
  T_DINH d = {TA_HLNG, reinterpret_cast<FP>(dispatch)};
  return def_inh(static_cast<INHNO>(line), &d);
}
int irq_enable(int line, void (*)(void*)) { return ena_int(static_cast<INTNO>(line)); }
void irq_clear(int, void (*)(void*)) {}
void vic_set_type(int, int) {}
uint32_t rct_get_sd_freq() { return SDHC_DEFAULT_BASE_HZ; }
void rct_set_sd_divider() {}

namespace {
bool g_output[128];
}
void gpio_set_func(int pin, int func) { g_output[pin & 127] = func == GPIO_FUNC_OUT; }
void gpio_set(int pin) {
  if (pin == SDHC_POWER_GPIO) sdhc_set_slot_power(0, true);
}
void gpio_clr(int pin) {
  if (pin == SDHC_POWER_GPIO) sdhc_set_slot_power(0, false);
}
void gpio_get(int pin, uint16_t* level) {
  *level = pin == SDHC_CD_GPIO ? static_cast<uint16_t>(sdhc_card_detect_level(0)) : 1;
}

int printk(const char* fmt, ...) {
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length it wanted, not what it stored: a text of 300 characters is
  // printed as the 255 that fit.
  if (n > 0) board_debug_print(line, std::min(static_cast<size_t>(n), sizeof line - 1));
  return 0;
}

int bp_exists(const char* key, const char* value) {
  std::string want = std::string(key) + "=" + value;
  for (const std::string& p : bench().boot_params)
    if (p == want) return 1;
  return 0;
}

int get_align_buf(void** aligned, void** raw, uint32_t size, uint32_t align, int) {
  if (bench().fail_align_buf) return -1;
  if (!g_pool) {
    T_CMPL c = {TA_TFIFO, POOL_SIZE, dram_ptr(POOL_BASE)};
    g_pool = acre_mpl(&c);
  }
  VP blk = nullptr;
  // Polls, so an exhausted pool gives -1 at once instead of blocking. The extra 2 * align bytes
  // leave room for the rounding below.
  if (pget_mpl(g_pool, size + 2 * align, &blk) != E_OK) return -1;
  *raw = blk;
  // With align 64, a block at 0x1010 gives 0x1040. Rel_align_buf needs the raw address, not this
  // one.
  uintptr_t a = (reinterpret_cast<uintptr_t>(blk) + align - 1) / align * align;
  *aligned = reinterpret_cast<void*>(a);
  return 0;
}

int rel_align_buf(void* raw, int) { return rel_mpl(g_pool, raw) == E_OK ? 0 : -1; }

int stk_post(uint32_t word, int) {
  bench().stk_posts.push_back(word);
  return 0;
}
int debou_post(uint32_t word, int) {
  bench().debou_posts.push_back(word);
  return 0;
}
int scardmgr_log_ioerr(int slot, int code, const char* text) {
  bench().errors.push_back(sd_bench_log{slot, code, text ? text : ""});
  return 0;
}
void flusher_mark(int slot, int clear) { bench().flusher_marks.push_back(slot << 1 | clear); }

int bp_get_count(const char* key) {
  std::string want = std::string(key) + "=";
  // One more than the commas: "k=4,8,1" gives 3, and "k=" gives 1.
  for (const std::string& p : bench().boot_params)
    if (p.rfind(want, 0) == 0) return static_cast<int>(std::count(p.begin(), p.end(), ',')) + 1;
  return 0;
}

const char* bp_get_value(const char* key, int index) {
  std::string want = std::string(key) + "=";
  for (const std::string& p : bench().boot_params) {
    if (p.rfind(want, 0) != 0) continue;
    // One string shared by all calls: a returned pointer shows the new value after the next
    // successful lookup.
    static std::string value;
    size_t at = want.size();
    for (int i = 0; i < index; i++) {
      at = p.find(',', at);
      if (at == std::string::npos) return nullptr;
      at++;
    }
    // For the last value find gives npos, and the oversized length makes substr take the rest.
    value = p.substr(at, p.find(',', at) - at);
    return value.c_str();
  }
  return nullptr;
}

int scardmgr_register_slot(int slot, scardmgr_slot* record) {
  if (slot < 0 || slot >= 26) return -1;
  bench().slots[slot] = record;
  return 0;
}
void stk_set_medium_ops(int slot, const stk_medium_ops* ops) {
  if (slot >= 0 && slot < 13) bench().medium_ops[slot] = ops;
}
void flusher_set_callback(int drive, flusher_callback fn) {
  if (drive >= 0 && drive < 13) bench().flush_callbacks[drive] = fn;
}
int flusher_post(flusher_request* request, int) {
  bench().flusher_posts.push_back(*request);
  return 0;
}
int fio_slot_reserved(int, int) { return 0; }
int fio_boot_slot() { return -1; }
bool sm_boot_storage(uint32_t*, uint32_t*) { return false; }

// The card formatter and the boot-sector classifier belong to the file system's formatting, which
// this bench does not carry: no test here formats a card or brings one up through the storage task.
int sdprf_format(int, void*, const uint8_t*) { return -1; }
int fat_boot_sector_type(const uint8_t*) { return 0; }
