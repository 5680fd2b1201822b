// Memory map, pools, aligned buffers and cache maintenance. The board has no MMU: the map record, the
// translation tables and the pools are real, the control-register steps have nothing to act on.
#include "memmap.h"

#include "io.h"
#include "mmu.h"
#include "printk.h"

mem_map_t mem_map;

namespace {

constexpr uint32_t HEAP_ALIGN = 0x10000u;
// The sum adds a full 64 KB before rounding down, so an end that is already aligned still leaves a
// gap: 0xc06f0000 gives a heap start of 0xc0700000, and the dump ends at 0xc06f2000.
static_assert(MEM_AAA_DUMP + MEM_AAA_DUMP_SIZE <= ((MEM_PROGRAM_END + HEAP_ALIGN) & ~(HEAP_ALIGN - 1)),
              "the dump area runs into the cached heap");
constexpr uint32_t CACHE_WHOLE_THRESHOLD = 0x10000u;
constexpr int ICACHE_MAX_LINES = 128;
constexpr uint32_t ICACHE_NO_WAY = 8;
constexpr uint32_t ICACHE_WAY_MASK = 0xfu;

constexpr uint32_t DSP_CODE_REV2 = 0xc7e00000u;
constexpr uint32_t DSP_MEMD_REV2 = 0xc7f00000u;
constexpr uint32_t DSP_DATA_REV2 = 0xc7eb9c00u;

// The instruction-cache lockdown register, kept by the core.
uint32_t icache_lockdown;

// What a tuning tool may write.
constexpr int TUNING_SLOTS = 4;
struct tuning_range {
  uint32_t start, size;
};
// A pool ID of 0 or a range size of 0 marks a free slot.
struct tuning_set {
  ID pools[TUNING_SLOTS];
  tuning_range ranges[TUNING_SLOTS];
} tuning;

mem_region region(uint32_t start, uint32_t end, uint32_t size) { return mem_region{start, end, size}; }

bool in_noncached_heap(const void* addr) {
  // Addresses outside DRAM are ruled out before the conversion to a physical address.
  if (!dram_contains(addr, 1)) return false;
  uint32_t a = dram_phys(addr);
  return a >= mem_map.noncached_heap.start && a <= mem_map.noncached_heap.end;
}

void* whole_dram() { return dram_ptr(DRAM_BASE); }

// The 32-byte lines from addr rounded down to addr + size rounded up; at least one.
void line_range(const void* addr, uint32_t size, const void** first, size_t* len) {
  uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  uintptr_t lo = a & ~uintptr_t{CACHE_LINE - 1};
  // Two bytes at offset 0x1f touch two lines: the start rounds down to 0 and the end up to 0x40,
  // giving 64 bytes.
  uintptr_t hi = (a + size + CACHE_LINE - 1) & ~uintptr_t{CACHE_LINE - 1};
  // Size 0 at an aligned address would give an empty range, so it is widened to one line.
  if (hi <= lo) hi = lo + CACHE_LINE;
  *first = reinterpret_cast<const void*>(lo);
  *len = hi - lo;
}

void report_region(const char* label, const mem_region& r) {
  // A region of size 0 is absent and prints nothing.
  if (r.size) printk("%-20s0x%08x - 0x%08x [0x%08x]", label, r.start, r.end, r.size);
}

}   // namespace

void mem_map_init() {
  uint32_t cached_start = (MEM_PROGRAM_END + HEAP_ALIGN) & ~(HEAP_ALIGN - 1);
  mem_map.fios_dma = region(MEM_FIOS_START, MEM_FIOS_START + MEM_FIOS_SIZE - 1, MEM_FIOS_SIZE);
  mem_map.rtos_app = region(MEM_PROGRAM_START, MEM_PROGRAM_END - 1, MEM_PROGRAM_END - MEM_PROGRAM_START);
  mem_map.ramdisk = region(0, 0, 0);
  mem_map.dsp = region(MEM_DSP_START, MEM_DSP_START + MEM_DSP_SIZE - 1, MEM_DSP_SIZE);
  mem_map.noncached_heap =
      region(MEM_NONCACHED_HEAP, MEM_NONCACHED_HEAP + MEM_NONCACHED_HEAP_SIZE - 1, MEM_NONCACHED_HEAP_SIZE);
  // The cached heap takes what lies between the program and the non-cached heap, so a larger
  // program shrinks it.
  mem_map.cached_heap = region(cached_start, MEM_NONCACHED_HEAP - 1, MEM_NONCACHED_HEAP - cached_start);
  // The second heaps are absent; their size of 0 says so, whatever start and end hold.
  mem_map.cached_heap2 = region(0xc8000000u, 0xc7ffffffu, 0);
  mem_map.noncached_heap2 = region(0xc7ffffffu, 0xc7ffffffu, 0);
  mem_map.total = MEM_TOTAL;
  // Translation is switched off while the tables are rebuilt, and on again once they are complete.
  mmu_disable();
  mmu_tables_build();
  mmu_enable();
}

void mmu_enable() {
  // The data cache is emptied before it is enabled, so that no stale line can be hit.
  cpu_dcache_invalidate_all();
  cpu_cp15_ctrl_write(cpu_cp15_ctrl_read() | CP15_CTRL_MMU | CP15_CTRL_DCACHE | CP15_CTRL_ICACHE);
}

// The instruction cache bit is left as it was.
void mmu_disable() { cpu_cp15_ctrl_write(cpu_cp15_ctrl_read() & ~(CP15_CTRL_MMU | CP15_CTRL_DCACHE)); }

void mem_map_report(const mem_map_t* map) {
  printk("Memory Usage:");
  report_region("fios/dma:", map->fios_dma);
  report_region("rtos + app:", map->rtos_app);
  report_region("cached heap:", map->cached_heap);
  report_region("non-cached heap:", map->noncached_heap);
  report_region("ramdisk:", map->ramdisk);
  report_region("dsp:", map->dsp);
  report_region("cached_heap2:", map->cached_heap2);
  report_region("non-cached_heap2:", map->noncached_heap2);
  printk("total memory: 0x%08x", map->total);
}

// Takes the heap bounds from mem_map, so mem_map_init must run first. Tuning registrations made
// before this call are lost.
void mem_pools_init() {
  T_CMPL cached = {TA_TFIFO, mem_map.cached_heap.size, dram_ptr(mem_map.cached_heap.start)};
  cre_mpl(MEM_POOL_CACHED, &cached);
  T_CMPL noncached = {TA_TFIFO, mem_map.noncached_heap.size, dram_ptr(mem_map.noncached_heap.start)};
  cre_mpl(MEM_POOL_NONCACHED, &noncached);
  tuning = tuning_set{};
}

void mem_tuning_pool_add(ID pool) {
  for (ID& slot : tuning.pools) {
    // Slots fill from the front, so a pool registered before is met ahead of the first free slot
    // and is not entered twice.
    if (slot == pool) return;
    if (slot == 0) {
      slot = pool;
      return;
    }
  }
  printk("tuning memory: no room for pool %d", static_cast<int>(pool));
}

void mem_tuning_range_add(const void* start, uint32_t size) {
  uint32_t phys = dram_phys(start);
  for (tuning_range& slot : tuning.ranges) {
    // Registering the same start again replaces the size of that range.
    if (slot.size == 0 || slot.start == phys) {
      slot = tuning_range{phys, size};
      return;
    }
  }
  printk("tuning memory: no room for 0x%08x", phys);
}

bool mem_tuning_writable(uint32_t phys, uint32_t bytes) {
  if (bytes == 0 || phys < MEM_FIOS_START || phys - MEM_FIOS_START > MEM_TOTAL - bytes) return false;
  // The access must fit in a single range; adjoining ranges are not joined. The end is tested by
  // subtraction to avoid overflow, and bytes <= r.size is needed because r.size - bytes would
  // otherwise wrap. In a range of 0xa00000 bytes, 0x100 bytes at offset 0x9fff00 fit and 0x101 do
  // not.
  for (const tuning_range& r : tuning.ranges)
    if (r.size && phys >= r.start && phys - r.start <= r.size - bytes && bytes <= r.size) return true;
  const void* p = dram_ptr(phys);
  for (ID pool : tuning.pools)
    if (pool > 0 && ref_mpl_blk(pool, p, bytes) == E_OK) return true;
  return false;
}

int get_align_buf(void** aligned, void** raw, uint32_t size, uint32_t align, int cached) {
  VP blk = nullptr;
  // Computed in 64 bits, so a large size is refused instead of wrapping to a small block.
  uint64_t want = uint64_t{size} + 2ull * align;
  // The alignment must be a power of two. The pool is asked last, once the arguments have passed,
  // and the request fails at once rather than waiting for memory.
  if (!aligned || !raw || align == 0 || (align & (align - 1)) || want > 0xffffffffu ||
      pget_mpl(cached ? MEM_POOL_CACHED : MEM_POOL_NONCACHED, static_cast<UINT>(want), &blk) != E_OK) {
    printk("pget_mpl() failed in get_align_buf");
    return -1;
  }
  // The aligned address lies 1 to 'align' bytes past the raw one, even if that was aligned: with
  // align 32, both 0x1000 and 0x1008 give 0x1020. At least 'size' bytes follow it.
  uintptr_t r = reinterpret_cast<uintptr_t>(blk);
  *raw = blk;
  *aligned = reinterpret_cast<void*>(r + align - (r % align));
  return 0;
}

// Needs the raw pointer from get_align_buf, not the aligned one, and the same 'cached' choice,
// which selects the pool.
int rel_align_buf(void* raw, int cached) {
  if (rel_mpl(cached ? MEM_POOL_CACHED : MEM_POOL_NONCACHED, raw) != E_OK) {
    printk("rel_mpl() failed in rel_align_buf");
    return -1;
  }
  return 0;
}

namespace {

// Clean and flush: the lines of the range, or the whole cache from 64 KB on.
void cache_range_op(const void* addr, uint32_t size, void (*op)(const void*, size_t)) {
  if (in_noncached_heap(addr)) return;
  if (size >= CACHE_WHOLE_THRESHOLD) {
    op(whole_dram(), DRAM_SIZE);
    return;
  }
  const void* first;
  size_t len;
  line_range(addr, size, &first, &len);
  op(first, len);
}

}   // namespace

void cache_clean_range(const void* addr, uint32_t size) { cache_range_op(addr, size, cpu_dcache_clean); }

void cache_flush_range(const void* addr, uint32_t size) { cache_range_op(addr, size, cpu_dcache_flush); }

void cache_clean_invalidate_all() { cpu_dcache_flush(dram_ptr(DRAM_BASE), DRAM_SIZE); }

void cache_invalidate_range(const void* addr, uint32_t size) {
  if (in_noncached_heap(addr)) return;
  // Unlike clean and flush, the length is rounded down to whole lines: 100 bytes give 3 lines, and
  // fewer than 32 bytes do nothing.
  uint32_t lines = size / CACHE_LINE;
  if (!lines) return;
  uintptr_t first = reinterpret_cast<uintptr_t>(addr) & ~uintptr_t{CACHE_LINE - 1};
  cpu_dcache_invalidate(reinterpret_cast<const void*>(first), size_t{lines} * CACHE_LINE);
}

int icache_lock_range(const void* addr, uint32_t size) {
  uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  uintptr_t lo = a & ~uintptr_t{CACHE_LINE - 1};
  uintptr_t hi = (a + size + CACHE_LINE - 1) & ~uintptr_t{CACHE_LINE - 1};
  // 4096 bytes from a line boundary are exactly 128 lines and pass; the same size from mid-line
  // touches 129 and is refused.
  if ((hi - lo) / CACHE_LINE > ICACHE_MAX_LINES) return -1;
  // Picks the first free way of 0 to 2 and returns its bit (1, 2 or 4). Way 3 is never taken here;
  // its bit, 8, is the answer when the other three are locked.
  for (uint32_t way = 0; way < 3; way++) {
    uint32_t bit = 1u << way;
    if (icache_lockdown & bit) continue;
    // Only the chosen way takes the line fills of the prefetch; then it joins the locked ways.
    icache_lockdown |= bit;
    return static_cast<int>(bit);
  }
  return ICACHE_NO_WAY;
}

// Replaces the whole lock state, so a value saved with icache_lock_get undoes a temporary lock.
void icache_lock_set(uint32_t ways) { icache_lockdown = ways & ICACHE_WAY_MASK; }

uint32_t icache_lock_get() { return icache_lockdown; }

// The three addresses lie inside the DSP region, with the data between code and memd.
void dsp_mem_layout_get(dsp_mem_layout* out) {
  out->code = DSP_CODE_REV2;
  out->memd = DSP_MEMD_REV2;
  out->data = DSP_DATA_REV2;
}
