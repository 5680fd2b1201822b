// The memory map of the 128 MB of DRAM, the two general heaps as kernel variable-size memory pools
// (pool 1 cached, pool 2 non-cached), aligned buffers from them, and cache maintenance by range.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel.h"

constexpr ID MEM_POOL_CACHED = 1;
constexpr ID MEM_POOL_NONCACHED = 2;

// Fixed regions of the map (physical addresses).
constexpr uint32_t MEM_FIOS_START = 0xc0000000u;
constexpr uint32_t MEM_FIOS_SIZE = 0x80000u;
constexpr uint32_t MEM_DSP_LOG = 0xc0080000u;
constexpr uint32_t MEM_PRINT_RING = 0xc00a0000u;
constexpr uint32_t MEM_PRINT_AREA_SIZE = 0x20000u;
constexpr uint32_t MEM_PROGRAM_START = 0xc0100000u;
constexpr uint32_t MEM_PROGRAM_RO_END = 0xc03cc000u;   // code and constant data end here
constexpr uint32_t MEM_PROGRAM_END = 0xc06f0000u;      // end of the zero-initialised memory
constexpr uint32_t MEM_NONCACHED_HEAP = 0xc34a0000u;
constexpr uint32_t MEM_NONCACHED_HEAP_SIZE = 0x60000u;
constexpr uint32_t MEM_DSP_START = 0xc3500000u;
constexpr uint32_t MEM_DSP_SIZE = 0x4b00000u;
// Inside the DSP region: the DSP's raw buffer. A still capture leaves its raw picture there, and a
// raw picture the firmware places there is what a raw encode codes (two bytes a sample).
constexpr uint32_t MEM_DSP_RAW_BUF = 0xc3600000u;
constexpr uint32_t MEM_DSP_RAW_BUF_SIZE = 0xa00000u;
// The tuning channel's areas, outside the heaps: the raw picture a tuning tool loads goes into the
// DSP's raw buffer (the raw path codes what lies there); the image-DSP memory dump lies in the gap
// between the program's memory and the cached heap, which starts at the next 64-KB boundary.
constexpr uint32_t MEM_AAA_RAW_LOAD = MEM_DSP_RAW_BUF;
constexpr uint32_t MEM_AAA_RAW_LOAD_SIZE = MEM_DSP_RAW_BUF_SIZE;
constexpr uint32_t MEM_AAA_DUMP = MEM_PROGRAM_END;
constexpr uint32_t MEM_AAA_DUMP_SIZE = 8192;
constexpr uint32_t MEM_TOTAL = 0x8000000u;

struct mem_region {
  uint32_t start;
  uint32_t end;    // inclusive
  uint32_t size;   // 0: the region is absent
};

struct mem_map_t {
  mem_region fios_dma;
  mem_region rtos_app;
  mem_region ramdisk;
  mem_region dsp;
  mem_region noncached_heap;
  mem_region cached_heap;
  mem_region cached_heap2;
  mem_region noncached_heap2;
  uint32_t total;
};
extern mem_map_t mem_map;

// Where the DSP's images lie inside the DSP region.
struct dsp_mem_layout {
  uint32_t code;
  uint32_t memd;
  uint32_t data;
};

void mem_map_init();
void mmu_enable();
void mmu_disable();
void mem_map_report(const mem_map_t* map);
// Creates pools 1 and 2 over the cached and the non-cached heap.
void mem_pools_init();

// The memory a host's tuning tool may write (the extension unit's memory access): the data of the blocks
// in use in the pools registered here (never their headers) and the ranges registered whole. Nothing
// else: the firmware's code, data and stacks and the kernel's memory stay out of a host's reach. The
// registrations start empty at mem_pools_init.
void mem_tuning_pool_add(ID pool);
void mem_tuning_range_add(const void* start, uint32_t size);
bool mem_tuning_writable(uint32_t phys, uint32_t bytes);

int get_align_buf(void** aligned, void** raw, uint32_t size, uint32_t align, int cached);
int rel_align_buf(void* raw, int cached);

void cache_clean_range(const void* addr, uint32_t size);
void cache_invalidate_range(const void* addr, uint32_t size);
void cache_flush_range(const void* addr, uint32_t size);
// Cleans and invalidates the whole data cache (around USB DMA set-ups).
void cache_clean_invalidate_all();
int icache_lock_range(const void* addr, uint32_t size);
void icache_lock_set(uint32_t ways);
// The lockdown register's way bits as they stand, so that a temporary lock can be undone.
uint32_t icache_lock_get();
void dsp_mem_layout_get(dsp_mem_layout* out);
