// The sensor's black level by gain: with the lens capped, a raw picture at each 6-dB gain step of the
// video and of the still pipeline, the largest of the four Bayer phases' mean over the picture's
// centre, negated, is the offset the black-level tables take for that gain.
#include <algorithm>
#include <cstring>

#include "img_bpc.h"
#include "img_kernel.h"
#include "img_sensor_cal.h"
#include "img_shading.h"
#include "io.h"
#include "kernel.h"
#include "src/drivers/vin/ov5653.h"
#include "src/system/printk.h"

namespace {

constexpr uint32_t RAW_STILL = 0x40021, RAW_VIDEO = 0x40020;
constexpr int STEPS = IMG_BLC_STEPS;

void wait_ms(uint32_t ms) { img_bpc_capture_ops.wait(ms); }

// The largest phase mean of the centre (rows and columns from a quarter to three quarters, every second
// one of each phase), in 12-bit terms (the 10-bit samples times 4).
int16_t centre_level(const img_bpc_raw_t& r) {
  const auto* px = static_cast<const uint8_t*>(dram_ptr(r.addr));
  uint32_t sum[4] = {}, count[4] = {};
  for (uint32_t y = r.height / 4; y < 3 * r.height / 4; y++)
    for (uint32_t x = r.width / 4; x < 3 * r.width / 4; x++) {
      const uint8_t* p = px + size_t{y} * r.pitch + 2 * x;
      int phase = static_cast<int>((y & 1) * 2 + (x & 1));
      sum[phase] += static_cast<uint32_t>(((p[0] | p[1] << 8) & 0x3ff) << 2);
      count[phase]++;
    }
  uint32_t top = 0;
  for (int k = 0; k < 4; k++)
    if (count[k]) top = std::max(top, (sum[k] + count[k] / 2) / count[k]);
  return static_cast<int16_t>(top);
}

// One pass (video or still): the offset of each gain step, or false when a picture did not come.
bool pass(uint32_t kind, int16_t out[STEPS]) {
  for (int s = 0; s < STEPS; s++) {
    const int db = 6 * s;
    sensor_set_agc_db(db);
    printk("$$$ updated_ae_info.agc_index: %d", 96 - (16 * db) / 6);
    wait_ms(500);
    img_bpc_raw_t r{};
    if (img_bpc_capture_ops.capture(kind, &r) != 0) {
      printk("capture raw failed!");
      return false;
    }
    printk("### Raw Width:%u Raw Height:%u", static_cast<unsigned>(r.width), static_cast<unsigned>(r.height));
    out[s] = static_cast<int16_t>(-centre_level(r));
    img_bpc_capture_ops.release();
    wait_ms(100);
  }
  return true;
}

}   // namespace

int img_black_level_calibrate(uint8_t* rec) {
  if (!rec) return -1;
  uint8_t saved_black[IMG_BLACK_REC_BYTES] = {};
  img_get_black_level(saved_black);
  const uint8_t zero[IMG_BLACK_REC_BYTES] = {};
  img_set_black_level(zero);
  // The AE would set its own gain between the steps: it is off for the measurement and back after it.
  img_aaa_enable_t saved_aaa{};
  img_get_aaa_enable(&saved_aaa);
  img_aaa_enable_t off{};
  img_set_aaa_enable(&off);
  uint16_t saved_gain = 0;
  sensor_get_agc_db(&saved_gain);
  int16_t video[STEPS] = {}, still[STEPS] = {};
  bool ok = pass(RAW_VIDEO, video) && pass(RAW_STILL, still);
  for (int s = 0; s < STEPS; s++) {
    memcpy(rec + 2 * s, &video[s], 2);
    memcpy(rec + IMG_BLC_STILL_AT + 2 * s, &still[s], 2);
  }
  sensor_set_agc_db(saved_gain);
  img_set_aaa_enable(&saved_aaa);
  img_set_black_level(saved_black);
  return ok ? 0 : -1;
}
