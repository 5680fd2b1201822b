// DRAM: one 128 MB host block standing for physical 0xc0000000-0xc7ffffff. It is mapped lazily, so an
// untouched board costs no memory.
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board_dram.h"
#include "board_internal.h"
#include "cpu.h"
#include "io.h"

namespace {

uint8_t* dram_base = nullptr;

[[noreturn]] void dram_fault(const char* what, uint64_t value) {
  char why[128];
  snprintf(why, sizeof why, "%s 0x%llx outside DRAM", what, static_cast<unsigned long long>(value));
  if (!cpu_halted()) {
    // Reported at once, like any other fault of the firmware: the CPU stops here.
    cpu_halt(why);
  }
  fprintf(stderr, "camsim: %s\n", why);
  abort();
}

}   // namespace

void dram_create() {
  if (dram_base) return;
  void* p = mmap(nullptr, DRAM_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    perror("camsim: cannot map DRAM");
    abort();
  }
  dram_base = static_cast<uint8_t*>(p);
}

void* dram_ptr(uint32_t phys) {
  if (!dram_base) dram_create();
  if (phys < DRAM_BASE || phys - DRAM_BASE >= DRAM_SIZE) dram_fault("dram_ptr of physical address", phys);
  return dram_base + (phys - DRAM_BASE);
}

uint32_t dram_phys(const void* ptr) {
  auto p = static_cast<const uint8_t*>(ptr);
  if (!dram_base || p < dram_base || p >= dram_base + DRAM_SIZE)
    dram_fault("dram_phys of host pointer", reinterpret_cast<uintptr_t>(ptr));
  return DRAM_BASE + static_cast<uint32_t>(p - dram_base);
}

namespace {
// One word of the array with stuck bits: bits in 'mask' always hold 'value', whatever is stored.
struct stuck_word {
  uint32_t addr = 0, mask = 0, value = 0;
} g_stuck;
}   // namespace

void dram_inject_stuck_bits(uint32_t addr, uint32_t mask, uint32_t value) {
  g_stuck = {addr & ~3u, mask, value & mask};
  if (mask) dram_bus_stored(g_stuck.addr, 4);
}

void dram_bus_stored(uint32_t addr, int size) {
  if (!g_stuck.mask || addr > g_stuck.addr + 3 || addr + uint32_t(size) <= g_stuck.addr) return;
  uint32_t w;
  memcpy(&w, dram_ptr(g_stuck.addr), 4);
  w = (w & ~g_stuck.mask) | g_stuck.value;
  memcpy(dram_ptr(g_stuck.addr), &w, 4);
}

bool dram_contains(const void* ptr, size_t len) {
  auto p = static_cast<const uint8_t*>(ptr);
  return dram_base && p >= dram_base && len <= DRAM_SIZE && p + len <= dram_base + DRAM_SIZE;
}

// Cache maintenance: the board has no cache to keep coherent, but it holds the firmware to the rules a
// real cache imposes. A range outside DRAM is a fault; the counts show in reports.
namespace {
struct cache_counts {
  uint64_t clean = 0, invalidate = 0, flush = 0, misaligned = 0;
} g_cache;

void cache_check(const void* start, size_t len, uint64_t* counter) {
  if (len == 0) return;
  if (!dram_contains(start, len)) dram_fault("cache maintenance of", reinterpret_cast<uintptr_t>(start));
  if ((reinterpret_cast<uintptr_t>(start) | len) & (CACHE_LINE - 1)) g_cache.misaligned++;
  (*counter)++;
}
}   // namespace

void cpu_dcache_clean(const void* start, size_t len) { cache_check(start, len, &g_cache.clean); }
void cpu_dcache_invalidate(const void* start, size_t len) { cache_check(start, len, &g_cache.invalidate); }
void cpu_dcache_flush(const void* start, size_t len) { cache_check(start, len, &g_cache.flush); }
void cpu_icache_invalidate_all() {}
void cpu_dcache_invalidate_all() {}

namespace {
// The core's reset value: MMU and both caches off, the should-be-one bits set.
uint32_t g_cp15_ctrl = 0x00050078u;
}   // namespace

uint32_t cpu_cp15_ctrl_read() { return g_cp15_ctrl; }
void cpu_cp15_ctrl_write(uint32_t value) { g_cp15_ctrl = value; }

uint64_t board_cache_ops_misaligned() { return g_cache.misaligned; }
