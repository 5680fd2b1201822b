// The gyro parameter set and the descending sort.
#include "gyro_params.h"

#include <cstring>

#include "src/drivers/soc/rct.h"
#include "src/system/printk.h"

namespace {

// The board's straps for its stabiliser: 13 a stabiliser configured, 14 a gyro fitted.
constexpr uint32_t STRAP_STABILISER = 1u << 13, STRAP_GYRO = 1u << 14;

uint32_t g_params[GYRO_PARAM_WORDS];

constexpr uint64_t MEAN_SCALE = 1u << 18;
constexpr uint64_t MEAN_UNIT = 2500, DEVIATION_UNIT = 10000;

}   // namespace

void gyro_get_board_cfg(gyro_board_cfg* out) {
  if (!out) return;
  out->config = 0;
  // No stabiliser (the camera as built): model 0xff; a stabiliser without a gyro: 0, digital.
  uint32_t straps = 0;
  const bool known = rct_straps_known(&straps);
  out->model = known && (straps & STRAP_STABILISER) && !(straps & STRAP_GYRO) ? 0 : 0xff;
  out->scale_num = 1;
  out->scale_div = 1;
  if (known && (straps & STRAP_STABILISER) && (straps & STRAP_GYRO)) {
    // The fitted gyro: its axes on ADC channels 1 (across) and 2 (up and down), both reading higher for
    // a picture moving right and down; 10 counts a degree a second; its zero points within 1000-1500 mV
    // of the converter's 2500, its noise under 10 mV.
    out->config = GYRO_BOARD_CONFIG;
    out->model = GYRO_BOARD_MODEL;
    out->sense_a = out->sense_b = GYRO_BOARD_SENSE;
    out->mean_upper = 1500;
    out->mean_lower = 1000;
    out->deviation_bound = 40;
  }
}

void (*gyro_board_source)(gyro_board_cfg* out) = gyro_get_board_cfg;

int init_gyro_params(int mode, const uint32_t* data) {
  gyro_board_cfg cfg;
  memset(&cfg, 0, sizeof cfg);
  gyro_board_source(&cfg);
  if (cfg.model == 0 || !data) return -1;
  // The checksum covers the first n of the six values: a larger count would sum past the record.
  const uint32_t n = data[0];
  if (n > GYRO_DATA_VALUES) return -1;
  uint32_t sum = 0;
  for (uint32_t i = 1; i <= n; i++) sum += data[i];
  if (data[7] != sum) return -1;
  const uint64_t s = cfg.scale_num, d = cfg.scale_div ? cfg.scale_div : 1;
  if (mode == 1) {
    const uint64_t lo = s * cfg.mean_lower * MEAN_SCALE / MEAN_UNIT / d;
    const uint64_t hi = s * cfg.mean_upper * MEAN_SCALE / MEAN_UNIT / d;
    const uint64_t sd = s * cfg.deviation_bound * MEAN_SCALE / DEVIATION_UNIT / d;
    const bool inside = lo < data[1] && data[1] < hi && lo < data[2] && data[2] < hi && data[3] < sd && data[4] < sd;
    g_params[GYRO_MEAN_X] = inside ? data[1] : static_cast<uint32_t>((lo + hi) / 2);
    g_params[GYRO_MEAN_Y] = inside ? data[2] : static_cast<uint32_t>((lo + hi) / 2);
    g_params[GYRO_STD_X] = g_params[GYRO_STD_Y] = 0;
    printk("init_gyro_params, MEAN_X:%d, MEAN_Y:%d, STD_X:%d, STD_Y:%d", g_params[GYRO_MEAN_X], g_params[GYRO_MEAN_Y],
           g_params[GYRO_STD_X], g_params[GYRO_STD_Y]);
  } else if (mode == 0) {
    g_params[GYRO_SENSE_X] = g_params[GYRO_SENSE_Y] = (uint32_t{cfg.sense_a} * 256 + uint32_t{cfg.sense_b} * 256) / 2;
    printk("init_gyro_params, SENSE_X:%d, SENSE_Y:%d", g_params[GYRO_SENSE_X], g_params[GYRO_SENSE_Y]);
  }
  return 0;
}

void gyro_get_params(uint32_t out[GYRO_PARAM_WORDS]) { memcpy(out, g_params, sizeof g_params); }
void gyro_params_reset() { memset(g_params, 0, sizeof g_params); }

void sort_desc_with_index(int32_t* values, int16_t* index, int n) {
  for (int i = 0; i < n; i++) index[i] = static_cast<int16_t>(i);
  sort_desc_exchange(values, index, n);
}
