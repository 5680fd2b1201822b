// DRAM's test interface: faults of the array that a memory test must find.
#pragma once

#include <cstdint>

// From now on the bits of 'mask' in the word at addr hold 'value' whatever is stored there through the
// bus, as a stuck cell of the array would (mask 0 mends it).
void dram_inject_stuck_bits(uint32_t addr, uint32_t mask, uint32_t value);
