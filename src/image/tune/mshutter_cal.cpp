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
#include "src/system/printk.h"

namespace {

int sleep_ms(uint32_t ms) { return dly_tsk(ms); }

}   // namespace

// The raw-capture brightness measurement is not built: until it is, only a measurement put in its
// place (a shutter model in the tests) lets the calibration run.
img_mshutter_io_t img_mshutter_io = {nullptr, sleep_ms};
uint16_t img_mshutter_delay;

namespace {

constexpr uint32_t STEPS[MSHUTTER_STEP_COUNT] = {800, 500, 200, 100, 50};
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

int img_mshutter_calibrate(img_cal_request* request) {
  lens_info li;
  memset(&li, 0, sizeof li);
  lens_get_info(&li);
  if (!(li.caps & LENS_CAP_MSHUTTER)) {
    printk("M.shutter calibration fail(%d) !!!  No M.shutter exists", MS_NONE);
    return MS_NONE;
  }
  if (!request || !request->data || request->size < 5 || !img_mshutter_io.measure) return MS_NONE;
  const uint16_t shutter = static_cast<uint16_t>(request->data[0] | request->data[1] << 8);
  const uint32_t initial = request->data[2] | request->data[3] << 8;
  const uint8_t dump = request->data[4];
  sensor_agc_info_t agc{};
  sensor_get_agc_info(&agc);
  sensor_properties_t props{};
  sensor_get_properties(&props);
  const uint32_t exposure = uint32_t{shutter} << 16 | REFERENCE_EXPOSURE_LOW;
  const uint32_t gain = agc.unity_index;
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
    const uint32_t ratio = static_cast<uint32_t>(uint64_t{diff} * 100 / target);
    printk("[~* M.SHUTTER CAL.*~] diff_lum = %d ratio = %d delay_time:%d", diff, ratio, delay);
    dir = experiment > target ? 1 : -1;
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
    delay += dir * static_cast<int32_t>(STEPS[index]);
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
  printk("#%d target:%d experiment:%d step_index:%d dir:%d curr_step:%d curr_thd:%d", pass, target, experiment, index,
         dir, STEPS[index], THRESHOLDS[index]);
  report(request, result, 0, target, experiment);
  return result;
}
