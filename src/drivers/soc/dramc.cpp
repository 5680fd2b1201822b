#include "dramc.h"

#include "io.h"

namespace {
constexpr uint32_t DRAMC_BASE = 0x60004000u;
constexpr uint32_t DRAMC_REGS_END = 0x20;   // configuration, timings and the mode words
}   // namespace

uint32_t dramc_read(uint32_t offset) { return offset < DRAMC_REGS_END ? readl(DRAMC_BASE + (offset & ~3u)) : 0; }
