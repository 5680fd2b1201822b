// The mechanical-shutter delay calibration: the brightness of mechanical-shutter raw captures is
// brought to that of an electronic-shutter reference by walking the shutter's enable delay in ever
// smaller steps. The captures are the measurement's (img_mshutter_io); the walk is here.
#include <cstdlib>
#include <cstring>

#include "kernel.h"
#include "lens_cal.h"
#include "mshutter_cal.h"
#include "src/drivers/periph/lens.h"
#include "src/drivers/vin/ov5653.h"
#include "src/image/img_bpc.h"
#include "src/image/img_kernel.h"
#include "src/image/img_shading.h"
#include "io.h"
#include <cstdio>
#include "src/system/printk.h"

namespace {

// Each measurement and wait of the calibration goes through the img_mshutter_io table, which
// img_mshutter_calibrate calls once with kind 0 for the target and then with kind 1 after every
// change of delay. The default measurement takes over 3A, black level, shutter and gain for three
// raw captures, averages the centre of the picture and puts the settings back. A measurement of 0
// stands for failure as well as black, and the walk ends as abnormal on it. The outcome replaces
// the input parameters in the request's buffer, so they are read first.
int sleep_ms(uint32_t ms) { return dly_tsk(ms); }

}   // namespace

img_mshutter_io_t img_mshutter_io = {img_mshutter_measure, sleep_ms};
// Mirrors the delay last handed to the lens; img_mshutter_measure puts it into the names of dumped
// mechanical captures.
uint16_t img_mshutter_delay;

namespace {

constexpr uint32_t STEPS[MSHUTTER_STEP_COUNT] = {800, 500, 200, 100, 50};
// Entry i is the bound under which the walk leaves STEPS[i] for the next smaller step. With a
// target of 1000 and a difference of 120 (12 %), the bounds 30 and 15 are passed and 10 is not, so
// the step is 200. The last entry is only logged, since the index stops there.
constexpr uint32_t THRESHOLDS[MSHUTTER_STEP_COUNT] = {30, 15, 10, 5, 1};   // percent of the target
constexpr int MAX_PASSES = 20;
constexpr uint32_t PASS_WAIT_MS = 2000;
constexpr uint32_t REFERENCE_EXPOSURE_LOW = 0x82;

enum : int { MS_OK = 0, MS_NONE = -1, MS_NO_CONVERGENCE = -2, MS_ABNORMAL = -3 };

void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}

// The result in the request's buffer (cleared to its size first): success {1, 2, delay}, a failure
// {2, 8, target, experiment}.
void report(img_cal_request* r, int result, uint32_t delay, uint32_t target, uint32_t experiment) {
  // A buffer too small for the record stays untouched, and the return code alone then tells the
  // outcome.
  if (!r || !r->data) return;
  const uint32_t need = result == MS_OK ? 6 : 12;
  if (r->size < need) return;
  memset(r->data, 0, r->size);
  if (result == MS_OK) {
    put16(r->data, IMG_CAL_OK);
    put16(r->data + 2, 2);
    put16(r->data + 4, delay);
  } else {
    put16(r->data, IMG_CAL_FAILED);
    put16(r->data + 2, 8);
    put32(r->data + 4, target);
    put32(r->data + 8, experiment);
  }
  r->result_len = static_cast<uint8_t>(need);
}

}   // namespace

// Returns MS_OK or a negative code. Without a mechanical shutter or a usable request it returns
// before anything is captured or the lens delay is changed.
int img_mshutter_calibrate(img_cal_request* request) {
  lens_info li;
  memset(&li, 0, sizeof li);
  lens_get_info(&li);
  if (!(li.caps & LENS_CAP_MSHUTTER)) {
    printk("M.shutter calibration fail(%d) !!!  No M.shutter exists", MS_NONE);
    return MS_NONE;
  }
  if (!request || !request->data || request->size < 5 || !img_mshutter_io.measure) return MS_NONE;
  // The input is five bytes: the shutter index and the initial delay, both low byte first, then
  // the dump flag.
  const uint16_t shutter = static_cast<uint16_t>(request->data[0] | request->data[1] << 8);
  const uint32_t initial = request->data[2] | request->data[3] << 8;
  const uint8_t dump = request->data[4];
  sensor_agc_info_t agc{};
  sensor_get_agc_info(&agc);
  sensor_properties_t props{};
  sensor_get_properties(&props);
  // img_mshutter_measure takes the shutter index back out of the upper half as a signed 16-bit
  // value.
  const uint32_t exposure = uint32_t{shutter} << 16 | REFERENCE_EXPOSURE_LOW;
  const uint32_t gain = agc.unity_index;
  // The reference is taken once, with the same shutter index and gain as the later captures, so
  // the shutter mode is what differs between them.
  const uint32_t target = img_mshutter_io.measure(0, dump, exposure, gain);
  printk("[~* M.SHUTTER CAL.*~] target = 0x%x", target);
  int32_t delay = static_cast<int32_t>(initial);
  printk("[~* M.SHUTTER CAL.*~] mshutter_enable_time = %d", delay);
  lens_set_mshutter_delay(static_cast<uint16_t>(delay));
  img_mshutter_delay = static_cast<uint16_t>(delay);

  int result = MS_NO_CONVERGENCE, pass = 0, index = 0, last_dir = 0, last_index = -1, dir = 0;
  uint32_t experiment = 0;
  // A black reference can be matched by nothing.
  if (target == 0) result = MS_ABNORMAL;
  for (pass = 1; target != 0 && pass <= MAX_PASSES; pass++) {
    img_mshutter_io.sleep_ms(PASS_WAIT_MS);
    experiment = img_mshutter_io.measure(1, dump, exposure, gain);
    printk("[~* M.SHUTTER CAL.*~] target = 0x%x, experiment_gr = 0x%x", target, experiment);
    const uint32_t diff = experiment > target ? experiment - target : target - experiment;
    // The truncated ratio serves the log only; the decisions below compare products. For a target
    // of 1000 and a difference of 19 it shows 1, yet the 1 % test rightly fails.
    const uint32_t ratio = static_cast<uint32_t>(uint64_t{diff} * 100 / target);
    printk("[~* M.SHUTTER CAL.*~] diff_lum = %d ratio = %d delay_time:%d", diff, ratio, delay);
    dir = experiment > target ? 1 : -1;
    // The bounds are lopsided: with a target of 400, a result of 1200 or more, or of 300 or less,
    // ends the walk. A failed measurement returns 0 and so ends here too.
    if ((dir > 0 && diff >= 2 * target) || (dir < 0 && diff >= target / 4)) {
      result = MS_ABNORMAL;
      break;
    }
    if (uint64_t{diff} * 100 <= target) {
      result = MS_OK;
      break;
    }
    while (index < MSHUTTER_STEP_COUNT - 1 && uint64_t{diff} * 100 < uint64_t{target} * THRESHOLDS[index]) index++;
    // A turn that would take the same step again overshoots both ways: the next smaller step, or at
    // the smallest the delay between the two is as good as the steps can make it.
    if (last_dir != 0 && dir != last_dir && index == last_index) {
      if (index == MSHUTTER_STEP_COUNT - 1) {
        result = MS_OK;
        break;
      }
      index++;
    }
    // Too bright a result lengthens the delay, too dark a one shortens it. The index never goes
    // back within a run, so steps only shrink.
    delay += dir * static_cast<int32_t>(STEPS[index]);
    // Tested before the cast to 16 bits, which would turn a negative delay into a large positive
    // one.
    if (delay < 0) {
      result = MS_ABNORMAL;
      break;
    }
    lens_set_mshutter_delay(static_cast<uint16_t>(delay));
    img_mshutter_delay = static_cast<uint16_t>(delay);
    printk("#%d step_index:%d dir:%d curr_step:%d curr_thd:%d", pass, index, dir, STEPS[index], THRESHOLDS[index]);
    last_dir = dir;
    last_index = index;
  }
  if (result == MS_OK) {
    printk("M.shutter calibration success(%d) !!!", result);
    printk("delay_time:%d", delay);
    lens_set_mshutter_delay(static_cast<uint16_t>(delay));
    report(request, result, static_cast<uint32_t>(delay), target, experiment);
    return MS_OK;
  }
  printk("M.shutter calibration fail(%d) !!!  %s", result,
         result == MS_ABNORMAL ? "Abnormal lighting" : "Cannot converge");
  // After an exhausted walk pass reads 21, one more than the passes made.
  printk("#%d target:%d experiment:%d step_index:%d dir:%d curr_step:%d curr_thd:%d", pass, target, experiment, index,
         dir, STEPS[index], THRESHOLDS[index]);
  report(request, result, 0, target, experiment);
  return result;
}

namespace {

constexpr uint32_t RAW_STILL = 0x40021;
constexpr int SHUTTER_STILL = 1, SHUTTER_MECHANICAL = 2;   // the sensor driver's still shutter modes
// The sum at the end of img_mshutter_measure names three totals, so this count can't change alone.
constexpr int MEASURE_PICTURES = 3;

// A raw picture; a busy capture is tried again every 80 ms, within the bound.
int capture(img_bpc_raw_t* r) {
  // On success the caller owns the raw picture and must release it; after a failure there is none
  // to release.
  for (uint32_t t = 0; t < MSHUTTER_RAW_TRIES; t++) {
    if (img_bpc_capture_ops.capture(RAW_STILL, r) == 0) return 0;
    img_mshutter_io.sleep_ms(MSHUTTER_RAW_RETRY_MS);
  }
  printk("[~* M.SHUTTER CAL.*~] raw capture failed");
  return -1;
}

}   // namespace

uint32_t img_mshutter_measure(uint32_t kind, uint8_t dump, uint32_t exposure, uint32_t gain) {
  img_aaa_enable_t saved_aaa{};
  img_get_aaa_enable(&saved_aaa);
  uint8_t saved_black[IMG_BLACK_REC_BYTES] = {};
  img_get_black_level(saved_black);
  img_exposure_rec saved_exposure{};
  img_get_exposure(4, &saved_exposure);
  const auto shutter = static_cast<int16_t>(exposure >> 16);
  uint32_t totals[MEASURE_PICTURES] = {};
  int taken = 0;
  for (int n = 0; n < MEASURE_PICTURES; n++) {
    img_aaa_enable_t off = saved_aaa;
    off.ae = off.awb = off.af = 0;
    img_set_aaa_enable(&off);
    // The sensor's still exposure set directly: the kernel applies none while its AE is off.
    img_exposure_io.shutter(kind == 1 ? SHUTTER_MECHANICAL : SHUTTER_STILL, shutter);
    img_exposure_io.gain(static_cast<int>(gain));
    const uint8_t zero[IMG_BLACK_REC_BYTES] = {};
    img_set_black_level(zero);
    if (kind == 1) lens_mech_shutter(1);
    img_bpc_raw_t r{};
    const int rc = capture(&r);
    // Switched off before the result is tested, so a failed capture doesn't leave the mechanical
    // shutter engaged.
    if (kind == 1) lens_mech_shutter(0);
    // Leaving the loop still runs the restore below; the short count then makes the result 0.
    if (rc != 0) break;
    const uint32_t w = r.width, h = r.height;
    // The region is the middle 30 % each way, its start rounded up to even. A width of 2592 gives
    // 907, then 908, and 777 pixels. With the stride of two below, one and the same position of
    // every 2x2 cell is summed.
    uint32_t x0 = w * 35 / 100, y0 = h * 35 / 100;
    x0 += x0 & 1;
    y0 += y0 & 1;
    const uint32_t rw = w * 30 / 100, rh = h * 30 / 100;
    if (n == 0)
      printk("[~* M.SHUTTER CAL.*~] cal_luma_region: {start_x, start_y, #of_pixel, #of_line} = {%d, %d, %d, %d}", x0,
             y0, rw, rh);
    if (dump) {
      char name[64];
      if (kind == 0)
        snprintf(name, sizeof name, "%c:\\E_%ux%u_sht%d_%d.raw", 'd', static_cast<unsigned>(w),
                 static_cast<unsigned>(h), shutter, n);
      else
        snprintf(name, sizeof name, "%c:\\M_%ux%u_sht%d_delay%u_%d.raw", 'd', static_cast<unsigned>(w),
                 static_cast<unsigned>(h), shutter, static_cast<unsigned>(img_mshutter_delay), n);
      img_bpc_capture_ops.write(name, dram_ptr(r.addr), r.pitch * h);
    }
    const auto* base = static_cast<const uint8_t*>(dram_ptr(r.addr));
    uint32_t sum = 0;
    for (uint32_t y = y0; y < y0 + rh && y < h; y += 2) {
      const auto* line = reinterpret_cast<const uint16_t*>(base + size_t{y} * r.pitch);
      for (uint32_t x = x0; x < x0 + rw && x < w; x += 2) sum += line[x];
    }
    totals[n] = sum;
    taken++;
    // Released only after the dump and the sum, which both read the capture's memory.
    img_bpc_capture_ops.release();
  }
  img_exposure_io.shutter(SHUTTER_STILL, saved_exposure.shutter_index);
  img_exposure_io.gain(saved_exposure.gain_index);
  img_set_black_level(saved_black);
  // Comes last, so the AE resumes only with exposure and black level back in place.
  img_set_aaa_enable(&saved_aaa);
  // Added in 64 bits because three 32-bit totals can exceed 32. Totals of 0x3000000 each average
  // to 0x300.
  const uint64_t all = uint64_t{totals[0]} + totals[1] + totals[2];
  const auto average = static_cast<uint32_t>(all / 65536 / MEASURE_PICTURES);
  printk("[~* M.SHUTTER CAL.*~] frame = {0x%x, 0x%x, 0x%x}, average = 0x%x", totals[0], totals[1], totals[2], average);
  return taken == MEASURE_PICTURES ? average : 0;
}
