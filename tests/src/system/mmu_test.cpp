// The translation tables of the memory map: what each region's addresses map to, with which access
// and cache policy.
#include <gtest/gtest.h>

#include "board_run.h"
#include "memmap.h"
#include "mmu.h"

namespace {

// Builds the memory map on a bare board and compares the descriptors found for chosen addresses
// with the expected words. Many cases sit on the first or last page of a region, so a boundary
// that moves shows up, and a descriptor of 0 stands for an address that faults.
struct map_case {
  uint32_t va;
  uint32_t descriptor;
  const char* what;
};

TEST(MmuTables, EachRegionGetsItsPolicy) {
  board_config cfg;
  cfg.bare = true;
  board_create(cfg);
  mem_map_init();
  // Sections need no coarse table. The paged range 0xc0000000 to 0xc3500000 takes 53 tables of 1
  // MB each, and the megabyte with the high vectors takes one more.
  EXPECT_EQ(mmu_coarse_tables_used(), 54u);
  // The low bits hold the policy: in 0xc0080ffe bits 3 and 2 make the page cached and write-back,
  // while 0xc010000a sets only bit 3, for write-through.
  const map_case cases[] = {
      {0x00000000u, 0, "low memory faults"},
      {0x5ff00000u, 0, "below the registers"},
      {0x60003000u, 0x60000c12u, "register section, read/write, not cached"},
      {0x7ff00000u, 0x7ff00c12u, "last register section"},
      {0x80000000u, 0, "between registers and DRAM"},
      {0xc0000000u, 0xc0000ff2u, "fios/dma page, not cached"},
      {0xc007f000u, 0xc007fff2u, "last fios/dma page"},
      {0xc0080000u, 0xc0080ffeu, "DSP log, cached write-back"},
      {0xc0100000u, 0xc010000au, "program code, read-only, write-through"},
      {0xc03cb000u, 0xc03cb00au, "last code page"},
      {0xc03cc000u, 0xc03ccffeu, "initialised data, read/write, cached"},
      {0xc0700000u, 0xc0700ffeu, "cached heap"},
      {0xc349f000u, 0xc349fffeu, "last cached heap page"},
      {0xc34a0000u, 0xc34a0ff2u, "non-cached heap"},
      {0xc34ff000u, 0xc34ffff2u, "last non-cached heap page"},
      {0xc3500000u, 0xc3500c12u, "DSP region section, not cached"},
      {0xc7f00000u, 0xc7f00c12u, "last DSP section"},
      {0xc8000000u, 0, "above DRAM"},
      {0xffef0000u, 0, "below the vectors' megabyte"},
      {0xffff0000u, 0xc010000au, "high vectors: the program's vector table"},
      {0xffff1000u, 0xc010100au, "the page after the vectors"},
  };
  for (const map_case& c : cases) EXPECT_EQ(mmu_descriptor(c.va), c.descriptor) << std::hex << c.va << " " << c.what;
}

}   // namespace
