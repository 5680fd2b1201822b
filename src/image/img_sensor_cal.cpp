// The sensor calibrations of the image pipeline. Black level by gain: with the lens capped, a raw
// picture at each 6-dB gain step of the video and of the still pipeline, the largest of the four Bayer
// phases' mean over the picture's centre, negated, is the offset the black-level tables take for that
// gain. White balance: the white balance's calibration capture averages the colour of the picture's
// centre (a grey card under the lamp) for 2 s; its ratios are this unit's reference under a low and a
// high colour temperature, stored beside the targets the golden unit measured.
#include <algorithm>
#include <cstring>
#include <tuple>

#include "img_bpc.h"
#include "img_kernel.h"
#include "img_sensor_cal.h"
#include "img_shading.h"
#include "io.h"
#include "kernel.h"
#include "src/drivers/vin/ov5653.h"
#include "aaa/aaa.h"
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

namespace {

uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void wr16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// The calibration data's twelve words: low-colour-temperature reference, high reference, low target,
// high target (red, green, blue each).
enum : int { LCT_REF = 0, HCT_REF = 3, LCT_TGT = 6, HCT_TGT = 9 };

void print_pair(const char* name, const uint8_t* cal, int ref, int tgt) {
  static const char* const C[] = {"Ravg", "Gavg", "Bavg"};
  for (int c = 0; c < 3; c++) printk("%s Ref %s : %d", name, C[c], rd16(cal + 2 * (ref + c)));
  for (int c = 0; c < 3; c++) printk("%s Tgt %s : %d", name, C[c], rd16(cal + 2 * (tgt + c)));
}

// The white balance's calibration capture for 2 s; its mean into the record's measured gains.
void measure(uint8_t* r) {
  uint8_t avg[6] = {};
  awb_set_method(4);
  wait_ms(2000);
  awb_get_avg_gains(avg);
  awb_set_method(0);
  wr16(r + 1, rd16(avg));
  wr16(r + 3, 1024);
  wr16(r + 5, rd16(avg + 4));
}

}   // namespace

int img_awb_calibrate(uint8_t* r) {
  if (!r) return -1;
  const uint8_t item = r[0];
  if ((item == 1 || item == 2) && rd16(r + 9) != 1024 && rd16(r + 9) != 0) {
    const uint32_t g = rd16(r + 9);
    wr16(r + 7, rd16(r + 7) * 1024u / g);
    wr16(r + 11, rd16(r + 11) * 1024u / g);
    wr16(r + 9, 1024);
  }
  uint8_t cal[IMG_WB_CAL_BYTES];
  memcpy(cal, img_aaa.colour_record, sizeof cal);
  img_aaa_enable_t saved{};
  img_get_aaa_enable(&saved);
  img_aaa_enable_t on = saved;
  on.ae = on.awb = 1;
  img_set_aaa_enable(&on);
  int rc = 0;
  if (item <= 2) {
    measure(r);
    if (item == 0) {
      printk("------------------------------");
      printk("\tRavg : %d", rd16(r + 1));
      printk("\tGavg : %d", rd16(r + 3));
      printk("\tBavg : %d", rd16(r + 5));
      printk("------------------------------");
    } else {
      const int ref = item == 1 ? LCT_REF : HCT_REF, tgt = item == 1 ? LCT_TGT : HCT_TGT;
      for (int c = 0; c < 3; c++) {
        memcpy(cal + 2 * (ref + c), r + 1 + 2 * c, 2);
        memcpy(cal + 2 * (tgt + c), r + 7 + 2 * c, 2);
      }
      print_pair(item == 1 ? "LCT" : "HCT", cal, ref, tgt);
      memcpy(img_aaa.colour_record, cal, sizeof cal);
    }
  } else if (item == 3) {
    for (int i = 0; i < 6; i++) wr16(r + 1 + 2 * i, 1024);
    for (int i = 0; i < 12; i++) wr16(cal + 2 * i, 1024);
    memcpy(img_aaa.colour_record, cal, sizeof cal);
  } else if (item == 4) {
    for (const auto& [name, ref, tgt] : {std::tuple{"LCT", int{LCT_REF}, int{LCT_TGT}}, {"HCT", HCT_REF, HCT_TGT}}) {
      printk("%s Ref Ravg: %d, Ref Gavg: %d, Ref Bavg: %d", name, rd16(cal + 2 * ref), rd16(cal + 2 * ref + 2),
             rd16(cal + 2 * ref + 4));
      printk("%s Tgt Ravg: %d, Tgt Gavg: %d, Tgt Bavg: %d", name, rd16(cal + 2 * tgt), rd16(cal + 2 * tgt + 2),
             rd16(cal + 2 * tgt + 4));
    }
  } else {
    rc = -1;
  }
  img_set_aaa_enable(&saved);
  return rc;
}
