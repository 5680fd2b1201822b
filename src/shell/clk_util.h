// Clock utilities the shell's clock commands call and the application shares: stepping the core
// clock, changing the DRAM delay lines while nothing runs from DRAM, and the DRAM and image-processor
// clock setters, which this chip does not need.
#pragma once

#include <cstdint>

// Steps the core PLL's multiplier one notch at a time towards hz and returns the core frequency
// reached: the first one at or beyond hz, or the nearest the 7-bit multiplier allows. The clock-change
// listeners hear of the result even when nothing changed.
uint32_t rct_set_core_freq(uint32_t hz);
// The core frequencies the multiplier reaches with the PLL's other fields as they are now.
void rct_core_freq_range(uint32_t* lowest, uint32_t* highest);

// Runs the clock driver's DLL routine with the four words, locked into the instruction cache with the
// CPU locked. 0, or -1 (nothing changed) when no instruction-cache way is free for the routine.
int rct_change_dram_dll(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3);

// The DRAM runs on the core clock here, and the image processor's clock is not set apart from it.
uint32_t rct_get_dram_freq();
void rct_set_dram_freq(uint32_t hz);
void rct_set_idsp_freq();
