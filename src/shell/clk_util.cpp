// Clock utilities: the DRAM delay-line change, run from a locked instruction-cache way. The clock
// controller itself is the clock driver's (src/drivers/soc/rct.h).
#include "clk_util.h"

#include "io.h"
#include "kernel.h"
#include "src/drivers/soc/rct.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

namespace {

// The DLL routine is a handful of instructions: two cache lines cover it.
constexpr uint32_t DLL_ROUTINE_BYTES = 64;
constexpr int ICACHE_WAY_BITS = 0x7;   // ways 0-2; 8 says that none was free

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

}   // namespace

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
