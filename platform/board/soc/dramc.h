// The DDR2 DRAM controller (the first registers of page 0x60004000; the DSP control register further
// up the page is not the controller's). The board's DRAM works from power-on, so the controller comes
// up as the bootstrap leaves it; a bootstrap that runs its initialisation again finds every command
// done at once.
#pragma once

#include <cstdint>

constexpr uint32_t DRAMC_BASE = 0x60004000u;

void dramc_attach();
