// The MMU translation tables of the memory map: ARMv5 short descriptors, all in domain 0. The board's
// CPU has no MMU, so the tables are built as the chip would walk them and nothing walks them; they
// lie in the program's zero-initialised memory in DRAM, where the chip keeps them.
#include "mmu.h"

#include <cstring>

#include "io.h"
#include "memmap.h"

namespace {

constexpr uint32_t MB = 0x100000u;
constexpr uint32_t PAGE = 0x1000u;
constexpr uint32_t DEVICE_START = 0x60000000u;
constexpr uint32_t DEVICE_END = 0x80000000u;
constexpr uint32_t COARSE_START = 0xc0000000u;
constexpr uint32_t COARSE_END = 0xc3500000u;   // DRAM below the DSP region
constexpr uint32_t DSP_END = 0xc8000000u;
constexpr uint32_t VECTOR_MB = 0xfff00000u;
constexpr uint32_t VECTOR_PAGE = 0xffff0000u;

// Descriptor bits.
constexpr uint32_t SECTION = 0x2u | 0x10u;
constexpr uint32_t COARSE = 0x1u | 0x10u;
constexpr uint32_t SMALL_PAGE = 0x2u;
constexpr uint32_t BUFFERED = 0x4u;
constexpr uint32_t CACHED = 0x8u;
constexpr uint32_t SECTION_AP_RW = 0x3u << 10;
constexpr uint32_t PAGE_AP_RW = 0xffu << 4;   // all four subpages read/write
constexpr uint32_t PAGE_AP_RO = 0;            // with the control register's R bit set and S bit clear

uint32_t* l1() { return static_cast<uint32_t*>(dram_ptr(MMU_L1_TABLE)); }
uint32_t* coarse(uint32_t index) { return static_cast<uint32_t*>(dram_ptr(MMU_COARSE_TABLES + index * 1024u)); }
uint32_t tables_used;

// The coarse table of a megabyte, or null when the megabyte is not mapped by pages.
uint32_t* coarse_of(uint32_t va) {
  uint32_t d = l1()[va >> 20];
  if ((d & 3u) != 1u) return nullptr;
  return static_cast<uint32_t*>(dram_ptr(d & ~0x3ffu));
}

void map_pages(uint32_t* table, uint32_t pa_of_page0, uint32_t bits) {
  for (uint32_t n = 0; n < 256; n++) table[n] = (pa_of_page0 + n * PAGE) | bits;
}

// Rewrites every page a region touches, from its start rounded down to 4 KB to its end rounded down
// to 4 KB plus 4 KB.
void refine(uint32_t start, uint32_t end, uint32_t bits) {
  uint64_t last = (static_cast<uint64_t>(end) & ~uint64_t{PAGE - 1}) + PAGE;
  for (uint64_t va = start & ~(PAGE - 1); va < last; va += PAGE) {
    uint32_t* t = coarse_of(static_cast<uint32_t>(va));
    if (t) t[(va >> 12) & 0xff] = static_cast<uint32_t>(va) | bits;
  }
}

}   // namespace

void mmu_tables_build() {
  memset(l1(), 0, MMU_L1_SIZE);
  tables_used = 0;
  for (uint64_t va = DEVICE_START; va < DEVICE_END; va += MB)
    l1()[va >> 20] = static_cast<uint32_t>(va) | SECTION | SECTION_AP_RW;
  for (uint32_t va = COARSE_START; va < COARSE_END; va += MB) {
    uint32_t* t = coarse(tables_used++);
    map_pages(t, va, SMALL_PAGE | PAGE_AP_RW | CACHED | BUFFERED);
    l1()[va >> 20] = dram_phys(t) | COARSE;
  }
  for (uint32_t va = COARSE_END; va < DSP_END; va += MB) l1()[va >> 20] = va | SECTION | SECTION_AP_RW;
  // The top megabyte: the CPU takes its exceptions at 0xffff0000 from the program's vector table at
  // its load address, page for page from there.
  uint32_t* top = coarse(tables_used++);
  uint32_t vector_index = (VECTOR_PAGE - VECTOR_MB) / PAGE;
  for (uint32_t n = 0; n < 256; n++)
    top[n] = (MEM_PROGRAM_START + ((n - vector_index) & 0xffu) * PAGE) | SMALL_PAGE | PAGE_AP_RO | CACHED;
  l1()[VECTOR_MB >> 20] = dram_phys(top) | COARSE;

  refine(mem_map.fios_dma.start, mem_map.fios_dma.end, SMALL_PAGE | PAGE_AP_RW);
  refine(MEM_PROGRAM_START, MEM_PROGRAM_RO_END - 1, SMALL_PAGE | PAGE_AP_RO | CACHED);
  refine(mem_map.noncached_heap.start, mem_map.noncached_heap.end, SMALL_PAGE | PAGE_AP_RW);
  if (mem_map.noncached_heap2.size)
    refine(mem_map.noncached_heap2.start, mem_map.noncached_heap2.end, SMALL_PAGE | PAGE_AP_RW);
}

uint32_t mmu_coarse_tables_used() { return tables_used; }

uint32_t mmu_descriptor(uint32_t va) {
  uint32_t d = l1()[va >> 20];
  if ((d & 3u) != 1u) return d;
  return static_cast<const uint32_t*>(dram_ptr(d & ~0x3ffu))[(va >> 12) & 0xff];
}
