// The AE's test modes for production and bring-up: a fixed target the calibrations hold the exposure
// on, and the scans that step the gain or the shutter through their tables one setting at a time
// while the console prints the luma each gives (the sensor's response curve, read off the log).
#include <cstdint>

#include "aaa.h"
#include "src/system/printk.h"

ae_test_record ae_test;

void ae_set_test_mode(uint8_t mode, uint16_t length) {
  ae_test = {mode, length};
  ae_state.test_mode = mode;
  ae_state.test_length = length;
}

namespace {

// Position p within [first, last], else first again: a scan's next step.
uint32_t within(uint32_t p, uint32_t first, uint32_t last) { return p < first || p > last ? first : p; }

// A scan's step: the setting applied, the scan's position past it, the luma measured (M) returned.
uint32_t take_step(ae_result* r, const ae_setting& s, uint32_t* pos) {
  aaa_kernel.current = s;
  r->video = s;
  r->changed = 1;
  ++*pos;
  ae_state.measured = ae_measure_luma(aaa_kernel.metering_mode) / 16;
  return ae_state.measured;
}

}   // namespace

int ae_test_scan(ae_result* result, int kind, uint16_t length) {
  const aaa_kernel_view& k = aaa_kernel;
  // Positions at the shutter's resolution: each gain index covers shutter steps / gain steps of them.
  const uint32_t per_gain = k.gain_steps && k.shutter_steps / k.gain_steps ? k.shutter_steps / k.gain_steps : 1;
  const uint32_t range = uint32_t{k.gain_unity} * per_gain;
  if (!range) return 0;
  uint32_t first = 0, last = range - 1;
  if (kind >= 2) {
    first = static_cast<uint32_t>(kind - 2) * 128;
    if (first > last) return 3;   // a block past this sensor's gains: nothing to scan
    const uint32_t end = first + 128u * length;
    if (end < last) last = end;
  }
  uint32_t& pos = ae_state.test_pos[0];
  pos = within(pos, first, last);
  ae_setting s = k.current;
  s.shutter = k.times.s60;
  s.iris = 0;
  s.gain = static_cast<uint16_t>(pos / per_gain + 1);
  s.dgain = 1024;
  const uint32_t M = take_step(result, s, &pos);
  printk("-- ae_luma_stat = %5d,agc_index = %5d,dgain = %5d ---", static_cast<int>(M), static_cast<int>(s.gain),
         static_cast<int>(s.dgain));
  return kind < 2 ? length : 3;
}

int ae_test_shutter_scan(ae_result* result, int mode, uint16_t length) {
  const aaa_kernel_view& k = aaa_kernel;
  // At a resolution of 128 a doubling the scan covers 576 shutter indices from 1600, at 64 256 from 768.
  const uint32_t n = ae_program_built.resolution == 64 ? 64 : 128;
  const uint32_t positions = n == 128 ? 576 : 256, base = n == 128 ? 1600 : 768;
  const uint32_t first = static_cast<uint32_t>(mode - 12) * n;
  if (first >= positions) return 10;
  uint32_t last = positions - 1;
  if (first + n * length < last) last = first + n * length;
  uint32_t& pos = ae_state.test_pos[1];
  pos = within(pos, first, last);
  ae_setting s = k.current;
  s.shutter = static_cast<uint16_t>(base + pos);
  s.gain = k.gain_unity;
  // The correction's gain for the index (its own place in the table, which may start after the scan).
  const ae_state_t& st = ae_state;
  s.dgain = st.correction && s.shutter >= st.correction_first && s.shutter < st.correction_first + st.correction_count
                ? static_cast<int16_t>(st.correction[s.shutter - st.correction_first])
                : 1024;
  s.iris = 0;
  const uint32_t M = take_step(result, s, &pos);
  printk("-- ae_luma_stat = %5d, sht_idx = %5d, dgain = %5d ---", static_cast<int>(M), static_cast<int>(s.shutter),
         static_cast<int>(s.dgain));
  return 10;
}
