// The gyro's shaker calibration: the arithmetic on a run's samples, and the run (the stabiliser
// stopped, the ADC's samples of both axes collected by an acquisition client of their own).
#include "gyro_cal.h"

#include <cmath>
#include <cstring>

#include "kernel.h"
#include "src/drivers/periph/adc.h"
#include "src/image/dis/gyro_params.h"
#include "src/image/img_eis.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr uint32_t GYRO_HALF_RANGE = 512;   // steps either side of the middle of the converter
constexpr double MIN_SWING = 4;             // steps of the rate's swing a shaker must give
constexpr uint32_t DEFAULT_ADC_MS = 5;

double mean_of(const uint16_t* s, uint32_t from, uint32_t to) {
  double sum = 0;
  for (uint32_t i = from; i < to; i++) sum += s[i];
  return to > from ? sum / (to - from) : 0;
}

// The upward zero crossings of the de-meaned samples, each armed again only once the signal has gone
// below -hysteresis: their places in idx (at most max), their count.
uint32_t crossings(const uint16_t* s, uint32_t n, double mean, double hysteresis, uint32_t* idx, uint32_t max) {
  uint32_t count = 0;
  bool armed = false;
  for (uint32_t i = 1; i < n; i++) {
    const double v = s[i] - mean, p = s[i - 1] - mean;
    if (v < -hysteresis) armed = true;
    if (armed && p < 0 && v >= 0) {
      if (count < max) idx[count] = i;
      count++;
      armed = false;
    }
  }
  return count;
}

uint32_t to_q8(double steps) { return static_cast<uint32_t>(std::lround(steps * 256)); }

}   // namespace

int gyro_cal_compute(const gyro_cal_input& in, uint32_t out[GYRO_CAL_WORDS], uint32_t* axis) {
  if (in.adc_ms == 0 || in.count < 2 || !in.samples[0] || !in.samples[1] || in.seconds == 0) return -1;
  uint32_t w[GYRO_CAL_WORDS];
  memcpy(w, out, sizeof w);
  w[0] = 6;
  const uint32_t n = in.count;
  uint32_t which = axis ? *axis : 0;
  if (in.amplitude == 0) {
    // At rest: the middle of the extremes (the 2 x seconds largest and smallest samples) and the spread.
    const uint32_t k = 2 * in.seconds < n / 2 ? 2 * in.seconds : n / 2;
    if (!in.values || !in.index || n > 0x7fff) return -1;
    int32_t* values = in.values;
    int16_t* index = in.index;
    for (int a = 0; a < 2; a++) {
      for (uint32_t i = 0; i < n; i++) values[i] = in.samples[a][i];
      sort_desc_with_index(values, index, static_cast<int>(n));
      double hi = 0, lo = 0;
      for (uint32_t i = 0; i < k; i++) {
        hi += values[i];
        lo += values[n - 1 - i];
      }
      const double mean = mean_of(in.samples[a], 0, n);
      double var = 0;
      for (uint32_t i = 0; i < n; i++) var += (in.samples[a][i] - mean) * (in.samples[a][i] - mean);
      w[1 + a] = to_q8((hi + lo) / (2.0 * k));
      w[3 + a] = to_q8(std::sqrt(var / n));
      if (w[5 + a] == 0) w[5 + a] = in.nominal_sense;
    }
  } else {
    // The gyro reads 2 pi f A degrees a second at the swing's peak: past its range the run says nothing.
    const double peak_dps = 2 * PI * in.frequency * in.amplitude / 10.0;
    if (in.frequency == 0 || peak_dps * in.nominal_sense / 256.0 >= GYRO_HALF_RANGE) {
      printk("ERROR: amplitude is not correct!!!");
      return -1;
    }
    double mean[2], swing[2];
    for (int a = 0; a < 2; a++) {
      mean[a] = mean_of(in.samples[a], 0, n);
      uint16_t lo = 0xffff, hi = 0;
      for (uint32_t i = 0; i < n; i++) {
        lo = in.samples[a][i] < lo ? in.samples[a][i] : lo;
        hi = in.samples[a][i] > hi ? in.samples[a][i] : hi;
      }
      swing[a] = hi - lo;
    }
    which = swing[1] > swing[0] ? 1 : 0;
    if (swing[which] < 2 * MIN_SWING) {
      printk("ERROR: amplitude is not correct!!!");
      return -1;
    }
    const uint16_t* s = in.samples[which];
    constexpr uint32_t MAX_CROSSINGS = 1024;
    static uint32_t idx[MAX_CROSSINGS];
    const uint32_t expected = in.seconds * in.frequency;
    const uint32_t c = crossings(s, n, mean[which], swing[which] / 8, idx, MAX_CROSSINGS);
    const double period = 1000.0 / in.frequency / in.adc_ms;   // samples
    for (uint32_t i = 1; i < c && i < MAX_CROSSINGS; i++)
      if (idx[i] - idx[i - 1] < period / 4) {
        printk("ERROR: double zero points, strange.....");
        return -1;
      }
    if (c < 2 || c + 1 < expected || c > expected + 1 || c > MAX_CROSSINGS) {
      printk("ERROR: freq is too low OR shaker's freq is not the same as user's input freq!!!");
      return -1;
    }
    // Whole periods, from the first crossing to the last.
    const uint32_t from = idx[0], to = idx[c - 1];
    const double measured_period_ms = static_cast<double>(to - from) / (c - 1) * in.adc_ms;
    for (int a = 0; a < 2; a++) w[1 + a] = to_q8(mean_of(in.samples[a], from, to));
    const double m = mean_of(s, from, to);
    double sq = 0;
    for (uint32_t i = from; i < to; i++) sq += (s[i] - m) * (s[i] - m);
    const double peak_steps = std::sqrt(sq / (to - from)) * std::sqrt(2.0);
    const double dps = 2 * PI * (1000.0 / measured_period_ms) * in.amplitude / 10.0;
    w[5 + which] = to_q8(peak_steps / dps);
    if (w[5 + (1 - which)] == 0) w[5 + (1 - which)] = in.nominal_sense;
  }
  w[7] = 0;
  for (int i = 1; i <= 6; i++) w[7] += w[i];
  memcpy(out, w, sizeof w);
  if (axis) *axis = which;
  return 0;
}

namespace {

uint32_t get32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
void put32(uint8_t* p, uint32_t v) { memcpy(p, &v, sizeof v); }

}   // namespace

int img_gyro_info(uint8_t* out) {
  if (!out) return -1;
  gyro_board_cfg cfg;
  memset(&cfg, 0, sizeof cfg);
  gyro_get_board_cfg(&cfg);
  static_assert(sizeof cfg >= 16);
  memcpy(out, &cfg, 16);
  return 0;
}

int img_gyro_calibrate(uint8_t item, img_cal_request* request) {
  if (item > 1 || !request || !request->data) return -1;
  // The three inputs sit at size / 4 - 12 on: past the result's words and the axis word, inside the record.
  const uint32_t inputs = request->size / 4u;
  if (inputs < 12 || inputs - 12 < (GYRO_CAL_AXIS_WORD + 1) * 4 || inputs > request->size) {
    printk("gyro calibration: a record of %d bytes holds no inputs", request->size);
    return -1;
  }
  uint8_t* d = request->data;
  gyro_board_cfg cfg;
  memset(&cfg, 0, sizeof cfg);
  gyro_get_board_cfg(&cfg);
  if (cfg.model == 0 || cfg.model == 0xff) return -1;
  img_eis_disable();
  const uint32_t adc_ms = img_eis_state.adc_rate ? img_eis_state.adc_rate : DEFAULT_ADC_MS;
  uint32_t seconds = get32(d + inputs - 12);
  if (seconds == 0) seconds = GYRO_CAL_DEFAULT_S;
  gyro_cal_input in{};
  in.seconds = seconds;
  // Item 1 measures the zero points: the camera stands whatever amplitude the record holds.
  in.amplitude = item == 1 ? 0 : get32(d + inputs - 8);
  in.frequency = get32(d + inputs - 4);
  in.adc_ms = adc_ms;
  in.nominal_sense = (uint32_t{cfg.sense_a} * 256 + uint32_t{cfg.sense_b} * 256) / 2;
  const uint64_t count = uint64_t{seconds} * 1000 / adc_ms;
  if (count < 2 || count > 0x7fff) return -1;
  in.count = static_cast<uint32_t>(count);
  // Both axes' samples, then the sort's values and indices.
  VP blk = nullptr;
  const uint32_t bytes = in.count * (2 * sizeof(uint16_t) + sizeof(int32_t) + sizeof(int16_t));
  if (pget_mpl(MEM_POOL_NONCACHED, bytes, &blk) != E_OK || !blk) {
    printk("gyro calibration: cannot allocate %d samples", static_cast<int>(in.count));
    return -1;
  }
  auto* buf = static_cast<uint16_t*>(blk);
  in.samples[0] = buf;
  in.samples[1] = buf + in.count;
  in.values = reinterpret_cast<int32_t*>(buf + 2 * in.count);
  in.index = reinterpret_cast<int16_t*>(in.values + in.count);
  adc_acq acq{};
  acq.ch[gyro_cfg_x_channel(cfg.config) & 3] = adc_acq_channel{buf, in.count, 0, 0};
  acq.ch[gyro_cfg_y_channel(cfg.config) & 3] = adc_acq_channel{buf + in.count, in.count, 0, 0};
  adc_set_rate(adc_ms);
  adc_acq_add(&acq);
  const ER got = adc_acq_wait(&acq, in.count);
  adc_acq_remove(&acq);
  int answer = -1;
  if (got == E_OK) {
    uint32_t words[GYRO_CAL_WORDS];
    for (uint32_t i = 0; i < GYRO_CAL_WORDS; i++) words[i] = get32(d + 4 * i);
    uint32_t axis = get32(d + 4 * GYRO_CAL_AXIS_WORD);
    if (gyro_cal_compute(in, words, &axis) == 0) {
      for (uint32_t i = 0; i < GYRO_CAL_WORDS; i++) put32(d + 4 * i, words[i]);
      put32(d + 4 * GYRO_CAL_AXIS_WORD, axis);
      request->status = 2;
      request->result_len = GYRO_CAL_WORDS * 4;
      answer = 0;
    }
  }
  rel_mpl(MEM_POOL_NONCACHED, blk);
  return answer;
}
