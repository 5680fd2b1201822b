// The MMU translation tables of the memory map.
#pragma once

#include <cstdint>

// In the program's zero-initialised memory: the 16 KB first-level table (16 KB aligned), then the
// 1 KB coarse tables one after another.
constexpr uint32_t MMU_L1_TABLE = 0xc06d0000u;
constexpr uint32_t MMU_L1_SIZE = 0x4000u;
constexpr uint32_t MMU_COARSE_TABLES = MMU_L1_TABLE + MMU_L1_SIZE;

void mmu_tables_build();
uint32_t mmu_coarse_tables_used();
// The descriptor that maps a virtual address: the first-level entry, or the page's entry.
uint32_t mmu_descriptor(uint32_t va);
