#include "dramc.h"

#include <array>

#include "bus.h"
#include "regs.h"

namespace {

// Register map.
constexpr uint32_t DRAMC_CTRL = 0x00;   // bit 29 clock enable, bit 31 controller enabled
constexpr uint32_t DRAMC_CONFIG = 0x04;
constexpr uint32_t DRAMC_TIMING = 0x08;
constexpr uint32_t DRAMC_PRECHARGE = 0x0c;   // write 1: precharge all banks
constexpr uint32_t DRAMC_MODE = 0x10;
constexpr uint32_t DRAMC_EMR1 = 0x14;
constexpr uint32_t DRAMC_EMR2 = 0x18;
constexpr uint32_t DRAMC_EMR3 = 0x1c;
constexpr uint32_t DRAMC_REFRESH = 0x20;     // bit 31: auto-refresh; bits 24-31 read busy
constexpr uint32_t DRAMC_DLL_RESET = 0x24;   // bit 0: request, reads 1 while busy
constexpr uint32_t DRAMC_CALIB = 0x28;       // bit 0: request, reads 1 while busy
constexpr uint32_t DRAMC_REGS_SIZE = 0x2c;

// The settings the bootstrap writes for the board's 128 MB of DDR2: controller enabled, the mode
// register without DLL reset, the extended mode register after off-chip-driver calibration.
constexpr uint32_t BOOT_CTRL = 0x1000000au | (1u << 29) | (1u << 31);
constexpr uint32_t BOOT_CONFIG = 0x365b5e3au;
constexpr uint32_t BOOT_TIMING = 0x2au;
constexpr uint32_t BOOT_MODE = 0x1652u;
constexpr uint32_t BOOT_EMR1 = 0x4u;

struct dramc_model {
  std::array<uint32_t, DRAMC_REGS_SIZE / 4> regs{};
};
dramc_model g_dramc;

uint32_t& reg(dramc_model& m, uint32_t offset) { return m.regs[offset / 4]; }

uint32_t dramc_read(void* model, uint32_t offset, int size) {
  auto& m = *static_cast<dramc_model*>(model);
  return reg_read_lane(reg(m, reg_word_offset(offset)), offset, size);
}

void dramc_write(void* model, uint32_t offset, uint32_t value, int size) {
  auto& m = *static_cast<dramc_model*>(model);
  uint32_t word = reg_word_offset(offset);
  uint32_t now = reg_merge_lane(reg(m, word), offset, value, size);
  switch (word) {
    // Commands complete within the access: their busy bits are never seen set.
    case DRAMC_PRECHARGE:
    case DRAMC_REFRESH:
    case DRAMC_DLL_RESET:
    case DRAMC_CALIB: reg(m, word) = 0; return;
    case DRAMC_CTRL:
    case DRAMC_CONFIG:
    case DRAMC_TIMING:
    case DRAMC_MODE:
    case DRAMC_EMR1:
    case DRAMC_EMR2:
    case DRAMC_EMR3:
    default: reg(m, word) = now; return;
  }
}

const bus_ops g_dramc_ops = {dramc_read, dramc_write};

}   // namespace

void dramc_attach() {
  g_dramc = dramc_model{};
  reg(g_dramc, DRAMC_CTRL) = BOOT_CTRL;
  reg(g_dramc, DRAMC_CONFIG) = BOOT_CONFIG;
  reg(g_dramc, DRAMC_TIMING) = BOOT_TIMING;
  reg(g_dramc, DRAMC_MODE) = BOOT_MODE;
  reg(g_dramc, DRAMC_EMR1) = BOOT_EMR1;
  bus_map(DRAMC_BASE, DRAMC_REGS_SIZE, &g_dramc_ops, &g_dramc, "dramc");
}
