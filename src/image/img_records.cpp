// The kernel's copies of the 3A's records: the AE control record (clamped for the AE, which starts
// again when a caller changes it), the tables the library reads as they come, the white-balance mode
// and the white balance measured on the centre tiles.
#include <algorithm>
#include <cstring>

#include "img_kernel.h"
#include "src/drivers/vin/ov5653.h"
#include "src/system/printk.h"

namespace {

constexpr uint16_t LIMIT_MIN = 9, LIMIT_MAX = 36, VALUE_MAX = 24;
// The AE control record a caller set last, before clamping (initialised data: nothing set yet).
img_ae_control_t g_ae_control_prev = [] {
  img_ae_control_t r;
  memset(&r, 0xff, sizeof r);
  return r;
}();
constexpr uint32_t AE_CONTROL_COMPARED = 23;

// The four centre tiles of the 12-column grid.
constexpr uint8_t CENTRE_TILES[4] = {41, 42, 53, 54};

struct blob_place {
  uint8_t* at;
  uint32_t size;
};
blob_place place_of(img_aaa_blob which) {
  switch (which) {
    case IMG_AE_TABLE: return {img_aaa.ae_table, sizeof img_aaa.ae_table};
    case IMG_AE_CURVE: return {img_aaa.ae_curve, sizeof img_aaa.ae_curve};
    case IMG_AWB_TABLE: return {img_aaa.awb_table, sizeof img_aaa.awb_table};
    case IMG_AF_CONTROL: return {img_aaa.af_control, sizeof img_aaa.af_control};
    case IMG_AF_TABLE: return {img_aaa.af_table, sizeof img_aaa.af_table};
  }
  return {nullptr, 0};
}

}   // namespace

int img_set_ae_control(const img_ae_control_t* rec) {
  if (!rec) return -1;
  sensor_mode_info_t mi{};
  sensor_get_mode_info(&mi);
  img_ae_control_t k;
  memcpy(&k, rec, sizeof k);
  if (mi.frame_rate == 15) k.frame_rate = 15;
  for (uint16_t& l : k.limit) l = std::clamp(l, LIMIT_MIN, LIMIT_MAX);
  for (uint16_t& v : k.value) v = std::min(v, VALUE_MAX);
  k.limit[1] = std::max(k.limit[1], k.limit[0]);
  k.limit[2] = std::max(k.limit[2], k.limit[1]);
  img_aaa.ae_control = k;
  bool changed = memcmp(rec, &g_ae_control_prev, AE_CONTROL_COMPARED) != 0;
  memcpy(&g_ae_control_prev, rec, sizeof g_ae_control_prev);
  if (changed && img_aaa.running[IMG_AE] == 1 && img_aaa_restart_ae() < 0)
    printk("------------------- ae algorithm initial error !! -------------------");
  return 0;
}

int img_get_ae_control(img_ae_control_t* out) {
  if (!out) return -1;
  *out = img_aaa.ae_control;
  return 0;
}

int img_set_aaa_blob(img_aaa_blob which, const void* data) {
  blob_place p = place_of(which);
  if (!data || !p.at) return -1;
  memcpy(p.at, data, p.size);
  // The AF control record's first word is the AF mode the library reads back.
  if (which == IMG_AF_CONTROL) memcpy(&img_aaa.af_mode, p.at, sizeof img_aaa.af_mode);
  return 0;
}

int img_get_aaa_blob(img_aaa_blob which, void* out) {
  blob_place p = place_of(which);
  if (!out || !p.at) return -1;
  memcpy(out, p.at, p.size);
  return 0;
}

int img_set_awb_mode(uint8_t mode) {
  img_aaa.awb_mode = mode;
  uint8_t& prev = img_exposure_latency.prev_awb_mode;
  if (mode != prev && img_aaa.running[IMG_AWB] == 1) img_aaa_restart_awb();
  prev = mode;
  return 0;
}

int img_awb_stat_summary(img_awb_summary_t* out) {
  if (!out) return -1;
  uint32_t red = 0, blue = 0, n = 0;
  for (uint8_t t : CENTRE_TILES) {
    uint32_t r = img_aaa.tile_r[t], g = img_aaa.tile_g[t], b = img_aaa.tile_b[t];
    if (!r || !g || !b) continue;
    red += g * 1024 / r;
    blue += g * 1024 / b;
    n++;
  }
  // The mean of the tiles counted: a tile left out would otherwise pull the gains towards 0.
  *out = {static_cast<uint16_t>(n ? red / n : 0), 0, 4, static_cast<uint16_t>(n ? blue / n : 0)};
  return 0;
}
