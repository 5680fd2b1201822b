#include "vout.h"

#include <array>

#include "bus.h"
#include "regs.h"

namespace {

constexpr uint32_t VOUT_PAGE_SIZE = 0x1000;
constexpr uint32_t VOUT_CH0_CTRL = 0x400;
// Channel 0 after reset: held in reset (bit 31), so not started by a boot loader.
constexpr uint32_t VOUT_CH0_CTRL_RESET = 1u << 31;

struct vout_model {
  std::array<uint32_t, VOUT_PAGE_SIZE / 4> regs{};
  vout_frame_record frame;
};
vout_model g_vout;

uint32_t vout_read(void* model, uint32_t offset, int size) {
  auto& m = *static_cast<vout_model*>(model);
  return reg_read_lane(m.regs[reg_word_offset(offset) / 4], offset, size);
}

void vout_write(void* model, uint32_t offset, uint32_t value, int size) {
  auto& m = *static_cast<vout_model*>(model);
  uint32_t& r = m.regs[reg_word_offset(offset) / 4];
  r = reg_merge_lane(r, offset, value, size);
}

const bus_ops g_vout_ops = {vout_read, vout_write};

}  // namespace

void vout_attach() {
  g_vout = vout_model{};
  g_vout.regs[VOUT_CH0_CTRL / 4] = VOUT_CH0_CTRL_RESET;
  bus_map(VOUT_BASE, VOUT_PAGE_SIZE, &g_vout_ops, &g_vout, "vout");
}

void vout_model_present(const vout_frame_record& frame) { g_vout.frame = frame; }
const vout_frame_record& vout_model_frame() { return g_vout.frame; }
uint32_t vout_model_reg(uint32_t offset) { return g_vout.regs[(offset & (VOUT_PAGE_SIZE - 1)) / 4]; }
