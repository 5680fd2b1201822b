// The calibration sites: one production measurement each, run by the framework after its countdown.
// A site answers 0 (the framework saves its block and status) or -1 with the result's error.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cal.h"
#include "src/app/app.h"
#include "src/app/app_standins.h"
#include "io.h"
#include "kernel.h"
#include "src/drivers/periph/lens.h"
#include "src/system/printk.h"

// The white-balance record of a unit equal to the reference under both lights: the first six gains
// (this unit's red, green, blue under the low and the high colour temperature) are the last six (the
// reference's), so every ratio is 1024 and the start-up applies no correction until a unit is measured.
const uint8_t CAL_WB_DEFAULT[24] = {
    0x00, 0x04, 0x00, 0x04, 0x00, 0x04, 0x00, 0x04, 0x00, 0x04, 0x00, 0x04,
    0x00, 0x04, 0x00, 0x04, 0x00, 0x04, 0x00, 0x04, 0x00, 0x04, 0x00, 0x04,
};
// The lens-shading default: the board's sensor model has no fall-off to correct, so every one of the
// 67 points {radius step, gain 1.0 in 1/256} is flat.
const uint8_t CAL_LSC_DEFAULT[67 * 3] = {
#define CAL_LSC_FLAT(i) uint8_t(i), 0x00, 0x01
    CAL_LSC_FLAT(0),  CAL_LSC_FLAT(1),  CAL_LSC_FLAT(2),  CAL_LSC_FLAT(3),  CAL_LSC_FLAT(4),  CAL_LSC_FLAT(5),
    CAL_LSC_FLAT(6),  CAL_LSC_FLAT(7),  CAL_LSC_FLAT(8),  CAL_LSC_FLAT(9),  CAL_LSC_FLAT(10), CAL_LSC_FLAT(11),
    CAL_LSC_FLAT(12), CAL_LSC_FLAT(13), CAL_LSC_FLAT(14), CAL_LSC_FLAT(15), CAL_LSC_FLAT(16), CAL_LSC_FLAT(17),
    CAL_LSC_FLAT(18), CAL_LSC_FLAT(19), CAL_LSC_FLAT(20), CAL_LSC_FLAT(21), CAL_LSC_FLAT(22), CAL_LSC_FLAT(23),
    CAL_LSC_FLAT(24), CAL_LSC_FLAT(25), CAL_LSC_FLAT(26), CAL_LSC_FLAT(27), CAL_LSC_FLAT(28), CAL_LSC_FLAT(29),
    CAL_LSC_FLAT(30), CAL_LSC_FLAT(31), CAL_LSC_FLAT(32), CAL_LSC_FLAT(33), CAL_LSC_FLAT(34), CAL_LSC_FLAT(35),
    CAL_LSC_FLAT(36), CAL_LSC_FLAT(37), CAL_LSC_FLAT(38), CAL_LSC_FLAT(39), CAL_LSC_FLAT(40), CAL_LSC_FLAT(41),
    CAL_LSC_FLAT(42), CAL_LSC_FLAT(43), CAL_LSC_FLAT(44), CAL_LSC_FLAT(45), CAL_LSC_FLAT(46), CAL_LSC_FLAT(47),
    CAL_LSC_FLAT(48), CAL_LSC_FLAT(49), CAL_LSC_FLAT(50), CAL_LSC_FLAT(51), CAL_LSC_FLAT(52), CAL_LSC_FLAT(53),
    CAL_LSC_FLAT(54), CAL_LSC_FLAT(55), CAL_LSC_FLAT(56), CAL_LSC_FLAT(57), CAL_LSC_FLAT(58), CAL_LSC_FLAT(59),
    CAL_LSC_FLAT(60), CAL_LSC_FLAT(61), CAL_LSC_FLAT(62), CAL_LSC_FLAT(63), CAL_LSC_FLAT(64), CAL_LSC_FLAT(65),
    CAL_LSC_FLAT(66),
#undef CAL_LSC_FLAT
};

namespace {

constexpr uint32_t IMG_LENS_CALIBRATE = 0xB60008A9u, IMG_GYRO_INFO = 0xB60008D2u, IMG_GYRO_CALIBRATE = 0xB60008D3u;
enum : uint8_t { LENS_AF = 1, LENS_IRIS = 2, LENS_MSHUTTER = 3 };

// What a site hands the image pipeline to fill: the data area and its size.
struct cal_request {
  uint16_t size;
  uint8_t* data;
  uint8_t status;
  uint8_t result;
};

void put16(uint8_t* p, int16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
int32_t get32(const uint8_t* p) {
  return static_cast<int32_t>(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
}

int32_t lens_request(uint8_t kind, uint8_t* area, uint16_t size) {
  cal_request req{size, area, 0, 0};
  return app_device().image(IMG_LENS_CALIBRATE, kind, reinterpret_cast<uintptr_t>(&req));
}

int site_unsupported(const int16_t*, cal_result* r) {
  r->error = 3;
  r->count = 0;
  return -1;
}

int site_tilt(const int16_t*, cal_result*) { return 0; }

int site_af(const int16_t* p, cal_result* r) {
  uint8_t* a = cal_site_area(CAL_AF);
  put16(a, p[0]);
  put16(a + 2, p[1]);
  if (lens_request(LENS_AF, a, 2048) == 0) {
    r->status = 1;
    r->count = 0;
    return 0;
  }
  r->error = a[0] == 2 ? 3 : 1;
  r->count = 0;
  return -1;
}

int site_iris(const int16_t* p, cal_result* r) {
  uint8_t* a = cal_site_area(CAL_IRIS);
  put16(a, p[0]);
  put16(a + 2, p[1]);
  r->count = 0;
  if (lens_request(LENS_IRIS, a, 256) == 0) {
    r->status = 1;
    return 0;
  }
  r->error = 3;
  return -1;
}

int site_mshutter(const int16_t* p, cal_result* r) {
  uint8_t* a = cal_site_area(CAL_MSHUTTER);
  put16(a, p[0]);
  put16(a + 2, p[1]);
  a[4] = static_cast<uint8_t>(p[2]);
  int32_t answer = lens_request(LENS_MSHUTTER, a, 256);
  r->count = 0;
  switch (answer) {
    case 0:
      r->status = 1;
      r->count = 1;
      r->value[0] = a[4] | a[5] << 8;
      return 0;
    case -1: r->error = 3; return -1;
    case -2:
    case -3:
      r->error = answer == -2 ? 18 : 19;
      r->count = 2;
      r->value[0] = get32(a + 4);
      r->value[1] = get32(a + 8);
      return -1;
    default: return answer;
  }
}

int site_gyro(const int16_t* p, cal_result* r) {
  char text[152] = "";
  uint8_t* a = cal_site_area(CAL_GYRO);
  a[0x34] = static_cast<uint8_t>(p[1]);
  a[0x38] = static_cast<uint8_t>(p[2]);
  a[0x3c] = static_cast<uint8_t>(p[3]);
  // The answer's second byte is 0 without a gyro; a pipeline that cannot answer leaves it 0 too.
  uint8_t info[16] = {};
  app_device().image(IMG_GYRO_INFO, reinterpret_cast<uintptr_t>(info), 0);
  r->count = 0;
  if (info[1] == 0) {
    r->error = 4;
    return -1;
  }
  int answer = -1;
  bool shake_done = (r->status & 0x02) != 0;
  if (p[0] != 1 || shake_done) {
    cal_request req{256, a, 0, 0};
    uint8_t mode = p[0] == 1 ? 1 : static_cast<uint8_t>(p[0]);
    answer = app_device().image(IMG_GYRO_CALIBRATE, mode, reinterpret_cast<uintptr_t>(&req)) == 0 ? 0 : -1;
  }
  const char* tag = answer == 0 ? "[OK]" : "[NG]";
  int32_t mean_x = get32(a + 0x04), mean_y = get32(a + 0x08), std_x = get32(a + 0x0c), std_y = get32(a + 0x10);
  int32_t sense_x = get32(a + 0x14), sense_y = get32(a + 0x18);
  uint8_t bits = 0;
  if (p[0] == 0 && p[2] == 0) {
    bits = 0x02;
    r->count = 2;
    r->value[0] = sense_x;
    r->value[1] = sense_y;
    snprintf(text, sizeof text, "%sGyro Calibration: Sense_X:%d, Sense_Y:%d", tag, sense_x, sense_y);
  } else if (p[0] == 0) {
    bool x = a[0x30] == 0;
    bits = x ? 0x08 : 0x10;
    r->count = 1;
    r->value[0] = x ? sense_x : sense_y;
    snprintf(text, sizeof text, "%sGyro Calibration: Sense_%s:%d", tag, x ? "X" : "Y", x ? sense_x : sense_y);
  } else if (p[0] == 1) {
    bits = 0x04;
    r->count = 4;
    r->value[0] = mean_x;
    r->value[1] = mean_y;
    r->value[2] = std_x;
    r->value[3] = std_y;
    snprintf(text, sizeof text, "%sGyro Calibration: Mean_X:%d, Mean_Y:%d, Std_X:%d, Std_Y:%d", tag, mean_x, mean_y,
             std_x, std_y);
  }
  if (answer == 0) {
    r->error = 0;
    r->status = static_cast<uint8_t>(r->status | bits);
    if ((r->status & 0x18) == 0x18) r->status |= 0x02;
    if ((r->status & 0x06) == 0x06) r->status |= 0x01;
  } else if (p[0] == 1 && !shake_done) {
    r->error = 20;
    snprintf(text, sizeof text, "Gyro shake calibration isn't done!!!");
  } else {
    r->error = 1;
  }
  printk("%s", text);
  cal_show_result(answer, text);
  return answer;
}

// The black level by gain, measured by the image pipeline with the lens capped, checked against the
// build's references and stored. This build's image-quality data hold no black-level tables of their own:
// every reference is the sensor's nominal black level (16 of 1023, -64 in the 12-bit terms of the
// measurement), which a unit whose black level rises with gain beyond the threshold fails.
constexpr int16_t BLC_REFERENCE = -64;
constexpr uint32_t IMG_BLACK_LEVEL_CALIBRATE = 0xB60008B6u, IMG_SET_BLACK_LEVEL = 0xB600084Fu;

int site_blc(const int16_t* p, cal_result* r) {
  const int threshold = p[0];
  dly_tsk(3000);   // the preview settles before the 3A is stopped (the image pipeline stops it)
  uint8_t rec[40] = {};
  int16_t video[10] = {}, still[10] = {};
  r->count = 0;
  int answer = app_device().image(IMG_BLACK_LEVEL_CALIBRATE, reinterpret_cast<uintptr_t>(rec), 0) == 0 ? 0 : -1;
  memcpy(video, rec, 10);
  memcpy(still, rec + 20, 10);
  char text[96] = "";
  if (answer != 0) {
    r->error = 16;
    snprintf(text, sizeof text, "[NG]BLC Calibration: no picture");
  }
  for (int i = 0; i < 5 && answer == 0; i++) {
    int dv = std::abs(BLC_REFERENCE - video[i]), ds = std::abs(BLC_REFERENCE - still[i]);
    if (dv <= threshold && ds <= threshold) continue;
    bool v = dv > threshold;
    snprintf(text, sizeof text, "[NG]BLC Calibration: %s[%d] BLC-Diff - %d", v ? "Video" : "Still", i, v ? dv : ds);
    r->error = 16;
    r->count = 2;
    r->value[0] = v ? dv : ds;
    r->value[1] = threshold;
    answer = -1;
  }
  if (answer == 0) {
    for (int i = 5; i <= 8; i++) video[i] = video[4];
    video[9] = video[0];
    for (int i = 5; i <= 7; i++) still[i] = still[4];
    still[8] = still[1];
    still[9] = still[0];
    uint8_t* a = cal_site_area(CAL_BLC);
    memcpy(a, video, 20);
    memcpy(a + 20, still, 20);
    app_device().image(IMG_SET_BLACK_LEVEL, reinterpret_cast<uintptr_t>(a), 0);
    snprintf(text, sizeof text, "[OK]BLC Calibration");
    r->status = 1;
  }
  printk("%s", text);   // the framework shows the result on the message line
  printk("video: %d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d", video[0], video[1], video[2], video[3], video[4], video[5],
         video[6], video[7], video[8], video[9]);
  printk("still: %d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d", still[0], still[1], still[2], still[3], still[4], still[5],
         still[6], still[7], still[8], still[9]);
  return answer;
}

// White balance: the image pipeline's measurement of the grey card under the lamp (the low colour
// temperature's, mode 1, or the high one's, 2; anything else a test that stores nothing) against the
// golden unit's gains within the tolerances; the kernel's calibration data then go into the area. The
// white-balance gains in force are put back after a failure, the anti-flicker mode after every run.
constexpr uint32_t IMG_AWB_CALIBRATE = 0xB6000828u, IMG_SET_AE_CONTROL = 0xB6000858u, IMG_GET_AE_CONTROL = 0xB6000859u,
                   IMG_SET_WB_GAIN = 0xB6000866u, IMG_GET_WB_GAIN = 0xB6000867u, IMG_GET_WB_CAL = 0xB600086Au;
constexpr uint32_t AE_CONTROL_BYTES = 24, WB_GAIN_BYTES = 6, WB_CAL_BYTES = 24;

int site_wb(const int16_t* p, cal_result* r) {
  const uint8_t mode = p[0] == 1 || p[0] == 2 ? static_cast<uint8_t>(p[0]) : 0;
  const char* name = mode == 1 ? "LCT" : mode == 2 ? "HCT" : "Test";
  uint8_t ae[AE_CONTROL_BYTES] = {}, saved_ae[AE_CONTROL_BYTES] = {}, gains[WB_GAIN_BYTES] = {};
  app_device().image(IMG_GET_AE_CONTROL, reinterpret_cast<uintptr_t>(saved_ae), 0);
  memcpy(ae, saved_ae, sizeof ae);
  ae[1] = static_cast<uint8_t>(p[5]) == 50 ? 2 : 1;   // the anti-flicker byte: 50 Hz mains, else 60 Hz
  app_device().image(IMG_SET_AE_CONTROL, reinterpret_cast<uintptr_t>(ae), 0);
  app_device().image(IMG_GET_WB_GAIN, 0, reinterpret_cast<uintptr_t>(gains));
  dly_tsk(1000);
  uint8_t rec[13] = {mode};
  put16(rec + 7, p[1]);
  put16(rec + 9, 1024);
  put16(rec + 11, p[2]);
  app_device().image(IMG_AWB_CALIBRATE, reinterpret_cast<uintptr_t>(rec), 0);
  dly_tsk(1000);
  const int red = get16(rec + 1), blue = get16(rec + 5);
  char text[96];
  int answer = 0;
  if (mode && (std::abs(red - p[1]) > p[3] || std::abs(blue - p[2]) > p[4])) {
    snprintf(text, sizeof text, "[NG]WB Calibration: (%s)RGain/BGain:%d/%d", name, red, blue);
    r->error = 15;
    r->count = 3;
    r->value[0] = mode;
    r->value[1] = red;
    r->value[2] = blue;
    answer = -1;
  } else {
    snprintf(text, sizeof text, "[OK]WB Calibration: (%s)RGain/BGain:%d/%d", name, red, blue);
  }
  if (answer != 0) {
    app_device().image(IMG_SET_WB_GAIN, 1, reinterpret_cast<uintptr_t>(gains));
  } else if (mode) {
    app_device().image(IMG_GET_WB_CAL, reinterpret_cast<uintptr_t>(cal_site_area(CAL_WB)), 0);
    static_assert(WB_CAL_BYTES <= 256);
    if (r->status != 1) r->status = static_cast<uint8_t>(r->status | (mode == 1 ? 0x04 : 0x02));
    if ((r->status & 0x06) == 0x06) r->status = 1;
  }
  app_device().image(IMG_SET_AE_CONTROL, reinterpret_cast<uintptr_t>(saved_ae), 0);
  printk("%s", text);   // the framework shows the result on the message line
  return answer;
}

// The AE held for a measurement (the vignette and the dark pixels under the AE).
constexpr uint32_t IMG_AAA_SET = 0xB6000857u, IMG_AAA_GET = 0xB6000885u, IMG_EXPOSURE_NOW = 0xB600086Eu,
                   IMG_EXPOSURE_STILL = 0xB600086Fu, IMG_VIGNETTE_MEASURE = 0xB60008B4u, IMG_ZOOM_INFO = 0xB6000895u,
                   IMG_ZOOM_MOVE = 0xB6000896u, IMG_ZOOM_STATUS = 0xB6000899u;
constexpr uint32_t VIG_STEP_BYTES = 12314, VIG_REC_BYTES = 24;
constexpr int VIG_STEPS = 5;
// A site's own 3A while it holds the exposure: AE and AWB, the image quality; no focus.
constexpr uint8_t VIG_AAA[8] = {1, 1, 0, 1, 0, 0, 0, 0};

struct exposure_rec {   // the image pipeline's exposure record (14 bytes)
  uint16_t ev, shutter, gain, iris, dgain;
  uint8_t exif, flash, spare[2];
};
static_assert(sizeof(exposure_rec) == 14);

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

int vig_fail(cal_result* r, uint8_t error, int answer) {
  r->error = error;
  return answer;
}

// The 3A enables a site saves and replaces with its own (VIG_AAA) while it holds the exposure, put back
// by restore() or at the latest when the site returns.
struct site_aaa {
  uint8_t saved[8] = {};
  bool held = false;
  void hold() {
    app_device().image(IMG_AAA_GET, reinterpret_cast<uintptr_t>(saved), 0);
    app_device().image(IMG_AAA_SET, reinterpret_cast<uintptr_t>(VIG_AAA), 0);
    held = true;
  }
  void restore() {
    if (held) app_device().image(IMG_AAA_SET, reinterpret_cast<uintptr_t>(saved), 0);
    held = false;
  }
  ~site_aaa() { restore(); }
};

// The AE held on a target for five seconds (the exposure it reached read each second into now), then
// let go: false, after the operator's line, when it needed a shorter shutter than the sensor has.
bool ae_held_within_shutter(int target, exposure_rec* now) {
  app_device().ae(APP_AE_TEST, 1, static_cast<uint32_t>(target));
  for (int i = 0; i < 5; i++) {
    dly_tsk(1000);
    app_device().image(IMG_EXPOSURE_NOW, reinterpret_cast<uintptr_t>(now), 0);
    printk("AE shutter index:%d agc index:%d", now->shutter, now->gain);
  }
  const int32_t largest = app_device().ae(APP_AE_SHUTTER_LIMIT, 0, 0);
  const bool lit = !(largest > 0 && now->shutter > largest);
  if (!lit) printk("NG: Lighting too strong. Please adjust the lighting or use ND.");
  app_device().ae(APP_AE_TEST, 0, 0);
  return lit;
}

// Bad pixels: a detection on a flat grey card (the bright, the dark or the still's grey pixels) into
// the two-by-two binning's map on the video readout, then the full readout's on still pictures, each
// map packed into the calibration area by the image pipeline. A map with more defects than the
// limit (p3 percent of its pixels) fails the unit. Mode 9 (dark pixels with the AE's lighting check)
// needs the AE test mode the image pipeline does not give yet.
constexpr uint32_t IMG_BPC_LOAD = 0xB6000840u, IMG_BPC_SAVE = 0xB6000841u;

struct bpc_step {
  uint32_t page, mode;   // the map's readout page and the detection's mode (1 video, 4 still)
  const char* name;
  uint8_t bright_error, dark_error, gray_error;
};
constexpr bpc_step BPC_STEPS[2] = {{1, 1, "2xbin", 9, 6, 2}, {0, 4, "1xbin", 8, 5, 17}};

#pragma pack(push, 1)
struct bpc_request {   // the image pipeline's detection parameters
  uint8_t frames, type, method, agc_db;
  uint16_t shutter_index, bright_thresh, dark_thresh;
  uint8_t save_files;
  uint16_t block_w, block_h;
  uint8_t byte15, abs_mode;
};
#pragma pack(pop)
static_assert(sizeof(bpc_request) == 17);

bool bpc_params_valid(const int16_t* p) {
  const int mode = p[0];
  const uint16_t bright = static_cast<uint16_t>(p[1]), dark = static_cast<uint16_t>(p[2]);
  if (mode != 0 && mode != 1 && mode != 2 && mode != 8 && mode != 9) return false;
  if (mode == 8 ? bright > 50 || dark > 1000 : bright > 1000 || dark > 1000) return false;
  return p[3] >= 0 && p[3] <= 100 && p[4] >= 0 && p[4] <= 1 && p[5] >= 1 && p[5] <= 30;
}

int bpc_fail(cal_result* r, uint8_t error, const char* text, int count, int limit) {
  r->error = error;
  r->count = 2;
  r->value[0] = count;
  r->value[1] = limit;
  printk("%s", text);
  return -1;
}

int site_badpixel_run(const int16_t* p, cal_result* r, int marker);

int site_badpixel(const int16_t* p, cal_result* r) {
  if (!bpc_params_valid(p)) {
    r->error = 2;
    printk("[NG]Invalid Parameter");
    return -1;
  }
  const int mode = p[0];
  if (!app_device().bpc || (mode == 9 && !app_device().ae)) {
    printk("[CAL]badpixel: no bad-pixel maps or no AE test mode in this image pipeline");
    return site_unsupported(p, r);
  }
  // Mode 9: the dark pixels at the gain the AE needs on the site's target (p7), that gain in dB the
  // detection's marker; the 3A as it was at every end.
  site_aaa aaa;
  int marker = 0;
  if (mode == 9) {
    aaa.hold();
    exposure_rec now{};
    if (!ae_held_within_shutter(p[7], &now)) {
      aaa.restore();
      dly_tsk(4000);
      r->error = 13;
      return -1;
    }
    dly_tsk(100);
    const int32_t agc = app_device().ae(APP_AE_AGC, 0, 0);
    const int highest = agc & 0xffff, step = agc >> 16 & 0xffff;
    marker = step && highest > now.gain ? (highest - now.gain) / step * 6 : 0;
  }
  return site_badpixel_run(p, r, marker);
}

int site_badpixel_run(const int16_t* p, cal_result* r, int marker) {
  const int mode = p[0];
  const int level = mode == 2 ? p[7] : mode == 9 ? p[8] : 160;
  bpc_request req{};
  req.frames = static_cast<uint8_t>(p[5]);
  req.type = mode == 0 || mode == 8 ? 0 : mode == 2 ? 2 : 1;
  req.method = 1;
  req.agc_db = static_cast<uint8_t>(mode == 0 || mode == 8 ? 12 : mode == 9 ? marker : 0);
  req.bright_thresh = static_cast<uint16_t>(p[1]);
  req.dark_thresh = static_cast<uint16_t>(p[2]);
  req.save_files = p[6] > 1 ? 1 : static_cast<uint8_t>(p[6] < 0 ? 1 : p[6]);
  req.block_w = req.block_h = static_cast<uint16_t>(level >= 24 && level <= 160 ? level : 160);
  req.abs_mode = mode == 8 ? 1 : 0;
  int counts[2] = {0, 0};   // 2x, 1x
  uint32_t cleared = 0;     // the pages this run emptied
  for (int i = 0; i < 2; i++) {
    const bpc_step& st = BPC_STEPS[i];
    uint32_t size[2] = {};
    if (app_device().bpc(APP_BPC_MAP_SIZE, st.page, reinterpret_cast<uintptr_t>(size)) != 0) continue;
    // The production line's cameras switch the video to resolution 25 for the binned readout. This
    // sensor serves every video mode from its full readout (the switch would only move the capture
    // window under a running preview, and the detection's map with it): the video readout stays.
    // A sensor whose video is read out in full keeps both maps on one page: emptied once a run, or
    // the full readout's step would throw away what the video's just found.
    const int page = app_device().bpc(APP_BPC_PAGE_OF, st.mode, 0);
    if (p[4] == 1 && page >= 0 && !(cleared >> page & 1)) {
      app_device().bpc(APP_BPC_CLEAR, st.mode, 0);
      cleared |= 1u << page;
    } else if (p[4] == 0) {
      app_device().image(IMG_BPC_LOAD, st.mode, 0);
    }
    app_device().bpc(APP_BPC_FLAG, 1, 0);
    int n = app_device().bpc(APP_BPC_DETECT, st.mode, reinterpret_cast<uintptr_t>(&req));
    app_device().bpc(APP_BPC_FLAG, 0, 0);
    if (n < 0) {
      r->error = 1;
      printk("[NG]Unknown Error");
      return -1;
    }
    const int limit = static_cast<int>(uint64_t{static_cast<uint16_t>(p[3])} * size[0] * size[1] / 100);
    if (n > limit) {
      char text[96];
      const char* kind = req.type == 0 ? "bright" : req.type == 1 ? "dark" : "gray";
      snprintf(text, sizeof text, "[NG]Bad Pixel Calibration: (%s)# of %s pixel/Thd: %d/%d",
               req.type == 2 && st.mode == 4 ? "still" : st.name, kind, n, limit);
      uint8_t error = req.type == 0 ? st.bright_error : req.type == 1 ? st.dark_error : st.gray_error;
      return bpc_fail(r, error, text, n, limit);
    }
    if (app_device().image(IMG_BPC_SAVE, st.mode, 0) != 0) {
      r->error = 11;
      printk("[NG]Bad Pixel Map Compression Failure");
      return -1;
    }
    counts[i] = n;
  }
  if (p[4] == 1) r->status = 0;
  if (!(p[4] == 0 && r->status == 1)) {
    r->status = static_cast<uint8_t>(r->status | (mode == 0 ? 0x04 : mode == 1 ? 0x02 : mode == 2 ? 0x08 : 0));
    if (r->status == 0x0e) r->status = 1;
  }
  const int one = mode == 2 ? 0 : counts[1], gray = mode == 2 ? counts[1] : 0;
  r->error = 0;
  r->count = 4;
  r->value[0] = one;
  r->value[1] = counts[0];
  r->value[2] = 0;
  r->value[3] = gray;
  printk(
      "[OK]Bad Pixel Calibration (1xbin)# of bad pixels:%d (2xbin)# of bad pixels:%d (4xbin)# of bad pixels:%d "
      "(still)# of bad gray pixels:%d",
      one, counts[0], 0, gray);
  return 0;
}

// Vignette: the lens's fall-off measured on a uniform target at each optical zoom step (at most five,
// in increasing order) under the AE held on the site's target, each step's gain tables kept in the
// area for the start-up to hand the image pipeline. A fixed lens has no zoom to move: every step is
// measured where the lens stands.
// What the digital zoom (0xB60008A3) and the optical zoom's move (0xB6000896) take.
struct zoom_request {
  uint8_t direction;   // 0 in, 1 out
  uint8_t pad;
  uint16_t speed;
  int32_t steps;
};
static_assert(sizeof(zoom_request) == 8);

// The optical zoom's status (0xB6000899, the lens driver's record): the position is its word at 4
// (0 without a zoom lens), busy while the motor moves.
lens_zoom_status zoom_now() {
  lens_zoom_status z{};
  if (app_device().image(IMG_ZOOM_STATUS, reinterpret_cast<uintptr_t>(&z), 0) != 0) z = {};
  return z;
}

int site_vignette(const int16_t* p, cal_result* r) {
  const int ae_target = p[0], threshold = p[1], lookup_shift = p[2] & 0xff, save_files = p[3] & 0xff, ratio = p[4],
            steps = p[5] & 0xff;
  if (steps > VIG_STEPS) {
    printk("NG: NUM_CAL_STEPS(%d) exceed limit(%d)!!!", steps, VIG_STEPS);
    r->count = 2;
    r->value[0] = steps;
    r->value[1] = VIG_STEPS;
    return vig_fail(r, 2, -1);
  }
  uint16_t zoom[VIG_STEPS] = {};
  for (int i = 0; i < steps; i++) zoom[i] = static_cast<uint16_t>(p[6 + i]);
  for (int i = 1; i < steps; i++)
    if (zoom[i] < zoom[i - 1]) {
      printk("NG: VIGNETTE CAL STEP MUST BE INCREASING");
      return vig_fail(r, 12, -1);
    }
  printk("[VIG_CAL PARAM] ae_target: %d", ae_target);
  printk("[VIG_CAL PARAM] threshold: %d", threshold);
  printk("[VIG_CAL PARAM] lookup_shift: %d", lookup_shift);
  printk("[VIG_CAL PARAM] save_file_flag: %d", save_files);
  printk("[VIG_CAL PARAM] compensate_ratio: %d", ratio);
  printk("[VIG_CAL PARAM] num_cal_steps: %d", steps);
  for (int i = 1; i < steps; i++) printk("[VIG_CAL PARAM] ozoom_step[%d]: %d", i, zoom[i]);
  uint8_t* area = cal_site_area(CAL_VIGNETTE);
  if (!app_device().ae || !dram_contains(area, 2 + VIG_STEPS * VIG_STEP_BYTES + sizeof(exposure_rec))) {
    // The pipeline writes the tables by DRAM address, and the AE must hold still for the measurement.
    printk("[CAL]vignette: no AE test mode or no DRAM area for the tables");
    return site_unsupported(p, r);
  }
  lens_info zoom_info{};
  const bool zoom_lens = app_device().image(IMG_ZOOM_INFO, reinterpret_cast<uintptr_t>(&zoom_info), 0) == 0;
  site_aaa aaa;
  aaa.hold();
  exposure_rec now{};
  if (!ae_held_within_shutter(ae_target, &now)) {
    aaa.restore();
    dly_tsk(4000);
    return vig_fail(r, 13, -1);
  }
  dly_tsk(100);
  area[0] = 1;
  area[1] = static_cast<uint8_t>(steps);
  // The AE information with the exposure the AE held, in the area behind the tables (the pipeline
  // reads it by DRAM address).
  uint8_t* held = area + 2 + VIG_STEPS * VIG_STEP_BYTES;
  exposure_rec info{};
  app_device().image(IMG_EXPOSURE_STILL, reinterpret_cast<uintptr_t>(&info), 0);
  info.shutter = now.shutter;
  info.gain = now.gain;
  memcpy(held, &info, sizeof info);
  const zoom_request dzoom = {1, 0, 1, 30};
  app_device().image(0xB60008A3u, reinterpret_cast<uintptr_t>(&dzoom), 0);
  dly_tsk(1000);
  int most = 0;
  for (int i = 0; i < steps; i++) {
    const int pos = static_cast<int>(zoom_now().position_steps);
    if (zoom_lens && zoom[i] != pos) {
      const zoom_request move = {static_cast<uint8_t>(zoom[i] > pos ? 0 : 1), 0,
                                 static_cast<uint16_t>(zoom_info.zoom_speed / 2), std::abs(zoom[i] - pos)};
      app_device().image(IMG_ZOOM_MOVE, reinterpret_cast<uintptr_t>(&move), 0);
      if (zoom_info.caps & 1)
        for (int t = 0; t < 1000 && zoom_now().busy; t++) dly_tsk(10);
    }
    const uint8_t aaa_off[8] = {};
    app_device().image(IMG_AAA_SET, reinterpret_cast<uintptr_t>(aaa_off), 0);
    uint8_t* table = area + 2 + VIG_STEP_BYTES * static_cast<uint32_t>(i);
    memset(table, 0, VIG_STEP_BYTES);
    put32(table + 5, zoom[i]);
    uint8_t rec[VIG_REC_BYTES] = {1};   // a video frame: the exposure the AE held stays on the sensor
    const int limit = lookup_shift ? 0xa00 : 0x1200;
    put16(rec + 2, static_cast<int16_t>(threshold > limit ? limit : threshold));
    put32(rec + 4, dram_phys(held));
    rec[8] = 3;   // tiles of 128 pixels: the grid the DSP's tables hold
    rec[9] = static_cast<uint8_t>(save_files ? 3 : 0);
    rec[10] = static_cast<uint8_t>(lookup_shift ? 1 : 0);
    put16(rec + 12, static_cast<int16_t>(ratio < 0 ? 0 : ratio > 1024 ? 1024 : ratio));
    put32(rec + 18, dram_phys(table));
    if (app_device().image(IMG_VIGNETTE_MEASURE, reinterpret_cast<uintptr_t>(rec), 0) != 0) {
      printk("NG: vignette calibration step %d failed", i);
      memset(table, 0, VIG_STEP_BYTES);
      dly_tsk(4000);
      return vig_fail(r, 14, -1);
    }
    most = std::max<int>(most, get16(rec + 22));
  }
  r->status = 1;
  r->count = 1;
  r->value[0] = most;
  return 0;
}

// The fixed-lens value: the line shows it every second. Run from the countdown the site would hold the
// application task for good (no key reaches a camera in that loop): on the timer the camera goes on,
// and a key press ends the display. It stores nothing and its answer (1) shows no result over the value.
constexpr uint32_t IMG_AF_TILE_STATS = 0xB600087Du, IMG_AAA_STAT_SWITCH = 0xB6000852u;
constexpr int SITE_SHOWS_ITS_OWN = 1;

void ff_tick(int why) {
  if (why != APP_TIMER_REMOVED) cal_show_fixed_lens_value();
}

int site_ff(const int16_t*, cal_result*) {
  cal_fixed_lens_begin();
  cal_show_fixed_lens_value();
  app_timer_register(1, ff_tick);
  printk("[CAL]the fixed lens value shows every second until a key is pressed");
  return SITE_SHOWS_ITS_OWN;
}

using site_op = int (*)(const int16_t* params, cal_result* result);
constexpr site_op SITES[CAL_SITES] = {
    nullptr,       site_af, site_gyro,        site_mshutter, site_iris, site_unsupported, site_vignette,
    site_badpixel, site_wb, site_unsupported, site_blc,      site_ff,   site_tilt,
};

}   // namespace

uint32_t cal_fixed_lens_value() {
  // The AF tile read-out: its geometry and count, then three arrays of 40 values.
  struct {
    uint16_t tile_w, tile_h, cols, rows, count;
    uint16_t values[40], second[40], third[40];
  } t{};
  if (app_device().image(IMG_AF_TILE_STATS, reinterpret_cast<uintptr_t>(&t), 0) != 0 || t.count == 0) return 0;
  uint32_t sum = 0;
  for (uint32_t i = 0; i < t.count && i < 40; i++) sum += t.values[i];
  return sum / t.count;
}

void cal_fixed_lens_begin() {
  const uint8_t aaa_off[8] = {};
  app_device().image(IMG_AAA_SET, reinterpret_cast<uintptr_t>(aaa_off), 0);
  app_device().image(IMG_AAA_STAT_SWITCH, 1, 0);
}

void cal_show_fixed_lens_value() {
  char text[CAL_TEXT_BYTES];
  snprintf(text, sizeof text, "Fixed lens value: %u", cal_fixed_lens_value());
  cal_show_ok(0, text);
}

bool cal_ff_running() { return app_timer_holds(1, ff_tick); }

bool cal_ff_key(uint32_t word) {
  if (word - 0xfffe0000u >= 0x100u || !cal_ff_running()) return false;
  app_timer_unregister(1, ff_tick);
  app_obj_hide(CAL_OBJ_LINE);
  printk("[CAL]fixed lens value display ended by key 0x%x", word & 0xffu);
  return true;
}

int cal_run_site(int site, const int16_t* params, cal_result* result) {
  if (site < 1 || site >= CAL_SITES || !SITES[site]) return -1;
  result->error = 0;
  result->count = 0;
  return SITES[site](params, result);
}
