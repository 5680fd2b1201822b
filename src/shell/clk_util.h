// Clock utilities the shell's clock commands call and the application shares: changing the DRAM
// delay lines while nothing runs from DRAM, and the DRAM and image-processor clock setters, which this
// chip does not need. The core-clock stepper is the clock driver's (rct_set_core_freq).
#pragma once

#include <cstdint>

#include "src/drivers/soc/rct.h"

// Runs the clock driver's DLL routine with the four words, locked into the instruction cache with the
// CPU locked. 0, or -1 (nothing changed) when no instruction-cache way is free for the routine.
int rct_change_dram_dll(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3);

// The DRAM runs on the core clock here, and the image processor's clock is not set apart from it.
uint32_t rct_get_dram_freq();
void rct_set_dram_freq(uint32_t hz);
void rct_set_idsp_freq();
