// The DRAM controller's own registers (the first words of page 0x60004000; the DSP's control registers
// further up the page belong to the DSP's driver). The controller runs as the bootstrap set it up:
// the firmware only reads it back.
#pragma once

#include <cstdint>

uint32_t dramc_read(uint32_t offset);
