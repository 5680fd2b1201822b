// The on-chip TV encoder model: its register words, and the picture the TV output shows.
#include "tve.h"

#include <array>

namespace {

constexpr uint32_t TVE_PHASE_INC0 = 0x80;   // 0x80-0x8c: subcarrier increment, low byte first
constexpr uint32_t NTSC_PHASE_INC = 0x21f07c1f, PAL_PHASE_INC = 0x2a098acb;

std::array<uint8_t, (TVE_LAST_REG - TVE_FIRST_REG) / 4 + 1> g_regs;

}   // namespace

void tve_reset() { g_regs.fill(0); }
bool tve_owns(uint32_t offset) { return offset >= TVE_FIRST_REG && offset <= TVE_LAST_REG; }
uint32_t tve_read(uint32_t offset) { return g_regs[(offset - TVE_FIRST_REG) / 4]; }
void tve_write(uint32_t offset, uint32_t value) { g_regs[(offset - TVE_FIRST_REG) / 4] = value & 0xff; }

tve_standard tve_model_standard() {
  uint32_t inc = 0;
  for (int i = 0; i < 4; i++) inc |= tve_read(TVE_PHASE_INC0 + 4 * i) << (8 * i);
  if (inc == NTSC_PHASE_INC) return TVE_NTSC;
  if (inc == PAL_PHASE_INC) return TVE_PAL;
  return TVE_COMPONENT;
}

// Composite video takes the controller's 8-bit samples at two clocks a pixel; the component DACs take
// 10-bit samples, a clock a pixel.
bool tve_model_compose(vout_picture* out, std::string* why) {
  bool interlaced = vout_model_interlaced();
  bool composite = tve_model_standard() != TVE_COMPONENT;
  int step = composite ? 2 : 1;
  int fields = interlaced ? 2 : 1;
  for (int f = 0; f < fields; f++) {
    vout_scan scan;
    if (!vout_model_scan(f, &scan, why)) return false;
    if (f == 0) {
      out->width = scan.columns / step;
      out->height = scan.rows * fields;
      out->rgb.assign(static_cast<size_t>(out->width) * out->height * 3, 0);
    }
    for (int y = 0; y < scan.rows && y * fields + f < out->height; y++)
      for (int x = 0; x < out->width; x++) {
        vout_sample s = scan.samples[static_cast<size_t>(y) * scan.columns + x * step];
        int c[3];
        for (int i = 0; i < 3; i++) c[i] = composite ? s[i] : (s[i] + 2) >> 2;
        vout_ycc_to_rgb(c[0], c[1], c[2], &out->rgb[(static_cast<size_t>(y * fields + f) * out->width + x) * 3]);
      }
  }
  return true;
}
