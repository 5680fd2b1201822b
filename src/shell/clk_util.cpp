// Clock utilities: the core-clock stepper and the DRAM delay-line change.
//
// The core PLL is never moved by more than one multiplier notch at a time: each notch is loaded and
// left to settle before the next, with the CPU locked so that nothing runs on a clock in between.
#include "clk_util.h"

#include "io.h"
#include "kernel.h"
#include "src/drivers/soc/rct.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

namespace {

constexpr uint32_t RCT_BASE = 0x70170000u;
constexpr uint32_t RCT_CORE_PLL = RCT_BASE + 0x000;
constexpr uint32_t RCT_CORE_ANALOG1 = RCT_BASE + 0x104;

constexpr uint32_t PLL_LOAD = 1u << 0;
constexpr uint32_t PLL_BIT20 = 1u << 20;   // kept set while the multiplier steps
constexpr int PLL_INT_SHIFT = 24;
constexpr uint32_t PLL_INT_MASK = 0x7f;
constexpr uint32_t PLL_INT_MAX = 0x7f;
constexpr int PLL_SDIV_SHIFT = 12;
constexpr int PLL_SOUT_SHIFT = 16;
constexpr uint32_t PLL_FIELD4 = 0xf;
constexpr uint32_t CORE_ANALOG1_INT_PLUS_ONE = 1u << 6;
constexpr uint32_t REF_HZ = 27000000u;

// Turns of the counting loop a loaded notch is given to settle.
constexpr int CORE_PLL_SETTLE_TURNS = 3000000;
// The DLL routine is a handful of instructions: two cache lines cover it.
constexpr uint32_t DLL_ROUTINE_BYTES = 64;
constexpr int ICACHE_WAY_BITS = 0x7;   // ways 0-2; 8 says that none was free

void busy_turns(int n) {
  for (int i = 0; i < n; i++) cpu_relax();
}

// The core frequency with multiplier field 'int_field' and the PLL's other fields as in 'ctrl'.
uint32_t core_freq_at(uint32_t ctrl, uint32_t int_field) {
  uint32_t mult = int_field + 1 + ((readl(RCT_CORE_ANALOG1) & CORE_ANALOG1_INT_PLUS_ONE) ? 1 : 0);
  uint32_t sdiv = ((ctrl >> PLL_SDIV_SHIFT) & PLL_FIELD4) + 1;
  uint32_t sout = ((ctrl >> PLL_SOUT_SHIFT) & PLL_FIELD4) + 1;
  return REF_HZ * mult * sdiv / sout / 2;
}

// The CPU lock in task context; a caller that already holds it keeps it.
struct task_cpu_lock {
  bool taken = false;
  task_cpu_lock() {
    if (!sns_loc()) taken = loc_cpu() == E_OK;
  }
  ~task_cpu_lock() {
    if (taken) unl_cpu();
  }
};

void caches_off_and_on() {
  cache_flush_range(dram_ptr(DRAM_BASE), DRAM_SIZE);
  cpu_icache_invalidate_all();
  mmu_disable();
  mmu_enable();
}

}  // namespace

uint32_t rct_set_core_freq(uint32_t hz) {
  uint32_t now = rct_get_core_freq();
  if (now != hz) {
    bool up = hz > now;
    task_cpu_lock lock;
    for (;;) {
      uint32_t ctrl = readl(RCT_CORE_PLL);
      uint32_t n = (ctrl >> PLL_INT_SHIFT) & PLL_INT_MASK;
      // At the end of the multiplier's range the nearest reachable frequency is where stepping stops:
      // one notch further would wrap the field to the other end of the range.
      if (up ? n == PLL_INT_MAX : n == 0) break;
      n = up ? n + 1 : n - 1;
      ctrl = (ctrl & ~(PLL_INT_MASK << PLL_INT_SHIFT) & ~PLL_LOAD) | (n << PLL_INT_SHIFT);
      writel(RCT_CORE_PLL, ctrl | PLL_BIT20);
      writel(RCT_CORE_PLL, ctrl | PLL_BIT20 | PLL_LOAD);
      busy_turns(CORE_PLL_SETTLE_TURNS);
      now = rct_get_core_freq();
      if (up ? now >= hz : now <= hz) break;
    }
  }
  clk_change_notify(CLK_CHANGE_CORE, now);
  return now;
}

void rct_core_freq_range(uint32_t* lowest, uint32_t* highest) {
  uint32_t ctrl = readl(RCT_CORE_PLL);
  *lowest = core_freq_at(ctrl, 0);
  *highest = core_freq_at(ctrl, PLL_INT_MAX);
}

int rct_change_dram_dll(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
  task_cpu_lock lock;
  caches_off_and_on();
  rct_dram_dll_words[0] = w0;
  rct_dram_dll_words[1] = w1;
  rct_dram_dll_words[2] = w2;
  rct_dram_dll_words[3] = w3;
  // While the delay lines change the DRAM cannot be read: the routine must come from a locked cache
  // way. The lockdown is put back as it was, so the way is free again and other locked code stays.
  uint32_t lockdown = icache_lock_get();
  int way = icache_lock_range(reinterpret_cast<const void*>(&rct_set_dram_dll), DLL_ROUTINE_BYTES);
  bool locked = way > 0 && (way & ICACHE_WAY_BITS) != 0;
  if (locked) rct_set_dram_dll();
  icache_lock_set(lockdown);
  caches_off_and_on();
  if (!locked) {
    printk("rct_change_dram_dll: no free instruction-cache way");
    return -1;
  }
  return 0;
}

uint32_t rct_get_dram_freq() { return rct_get_core_freq(); }
void rct_set_dram_freq(uint32_t) {}
void rct_set_idsp_freq() {}
