// Gyro model: the rate of the scene's motion, taken as the difference of its positions a millisecond
// either side of the conversion, in degrees a second of the lens's view, through each axis's
// sensitivity onto its zero point, plus a noise of the conversion's count.
#include "chips/gyro.h"

#include <cmath>

#include "board_config.h"
#include "chips/scene.h"
#include "sim.h"
#include "soc/adc.h"

namespace {

constexpr double HALF_STEP_S = 0.0005;
uint64_t g_conversions[2];

// The noise of a conversion: the same for a seed, axis and count on every run, -1..1.
double noise(int axis, uint64_t n) {
  uint64_t z = board_cfg().seed * 0x9e3779b97f4a7c15ull + n * 2 + static_cast<uint64_t>(axis);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  z ^= z >> 31;
  return static_cast<double>(z >> 11) / static_cast<double>(1ull << 53) * 2 - 1;
}

uint32_t read_axis(int axis, sim_time_t now) {
  const double v = gyro_model_counts(axis, static_cast<double>(now) / SIM_S) +
                   GYRO_NOISE_COUNTS * noise(axis, g_conversions[axis]++);
  const long r = std::lround(v);
  return static_cast<uint32_t>(r < 0 ? 0 : r > static_cast<long>(ADC_MAX_VALUE) ? ADC_MAX_VALUE : r);
}
uint32_t read_x(sim_time_t now) { return read_axis(0, now); }
uint32_t read_y(sim_time_t now) { return read_axis(1, now); }

}   // namespace

double gyro_model_counts(int axis, double t) {
  const scene_state s = scene_now();
  double u0, v0, u1, v1;
  scene_motion(s, t - HALF_STEP_S, &u0, &v0);
  scene_motion(s, t + HALF_STEP_S, &u1, &v1);
  const double parts_per_s = (axis == 0 ? u1 - u0 : v1 - v0) / (2 * HALF_STEP_S);
  const double dps = parts_per_s * (axis == 0 ? GYRO_VIEW_DEG_U : GYRO_VIEW_DEG_V);
  return GYRO_ZERO_COUNTS[axis] + GYRO_COUNTS_PER_DPS[axis] * dps;
}

void gyro_attach() {
  g_conversions[0] = g_conversions[1] = 0;
  const bool fitted = board_cfg().stabiliser == BOARD_STAB_EIS;
  adc_model_set_source(GYRO_ADC_CHANNEL_X, fitted ? read_x : nullptr);
  adc_model_set_source(GYRO_ADC_CHANNEL_Y, fitted ? read_y : nullptr);
}
