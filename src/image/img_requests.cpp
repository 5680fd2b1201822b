// The kernel's settings that only the Image Manager's requests reach.
#include "img_requests.h"

#include <algorithm>
#include <cstring>

#include "aaa/aaa.h"
#include "idsp/img_dsp.h"
#include "img_frame.h"
#include "kernel.h"
#include "src/drivers/periph/lens.h"
#include "src/drivers/soc/rct.h"
#include "src/drivers/vin/ov5653.h"
#include "src/mw/mw_neighbours.h"
#include "src/system/printk.h"

// Copies request data into one shared record, and for some requests also drives the sensor, lens,
// AF filter or recorder straight away. The noise level is different: it rewrites rows of the
// filter tables in place, working from values saved on its first call. Some calls depend on
// earlier ones: the clock switch-on uses the frequency saved by a switch-off, an extension switch
// needs stored ids, and an extension call needs a registered third function.
img_request_records_t img_request_records;

namespace {

// The noise rows' sharpening limits (bytes 6 and 7 of each 16-byte entry from the table's start) and
// gradient threshold (the u16 at 8), as the first noise-level call found them.
constexpr int NOISE_ENTRIES = 10;
struct noise_saved {
  bool taken;
  uint8_t limits[2][NOISE_ENTRIES][2];
  uint16_t threshold[2][NOISE_ENTRIES];
};
noise_saved g_noise;

uint8_t* filter_table(int which) { return reinterpret_cast<uint8_t*>(&iq_sets[which == 0 ? 0 : IQ_STILL_SET]); }

// The sensor type whose clock the requests switch (the others keep theirs running).
constexpr uint8_t CLOCK_SWITCHED_TYPE = 2;
uint8_t sensor_type() {
  static sensor_status_t st;
  sensor_get_status(&st);
  return st.header[1];
}

}   // namespace

// Clearing the saved noise rows makes the next noise-level call take its base from the tables as
// they stand then. It also allows the extension functions to be registered again.
void img_request_records_init() {
  img_request_records = {};
  g_noise = {};
}

int img_set_sensor_low_power(uint8_t on) {
  if (on)
    sensor_low_power_on();
  else
    sensor_low_power_off();
  return 0;
}

int img_sensor_clock(bool on) {
  if (sensor_type() != CLOCK_SWITCHED_TYPE) return 0;
  if (on) {
    // The clock must run before the sensor leaves standby, so the order here is the reverse of the
    // switch-off.
    rct_set_sensor_freq(img_request_records.sensor_clock_hz);
    dly_tsk(1);
    sensor_low_power_off();
    return 0;
  }
  sensor_low_power_on();
  const uint32_t fps = sensor_mode_info.frame_rate ? sensor_mode_info.frame_rate : 30;
  // The division is done in integers first: 30 fps gives 60 / 30 * 20 = 40, 15 fps gives 80, and
  // 24 fps also gives 40.
  dly_tsk(static_cast<RELTIM>(60 / fps * 20));
  // Read before the clock is set to 0, or the switch-on would have no frequency to restore.
  img_request_records.sensor_clock_hz = rct_get_sensor_freq();
  rct_set_sensor_freq(0);
  return 0;
}

int img_set_noise_level(uint8_t level) {
  static const uint8_t FACTOR[5] = {16, 24, 32, 48, 64};
  // Level 0 would index before the start of FACTOR.
  if (level == 0) return -1;
  const uint32_t factor = level <= 5 ? FACTOR[level - 1] : level;
  img_request_records.noise_factor = static_cast<uint8_t>(factor);
  for (int t = 0; t < 2; t++) {
    uint8_t* table = filter_table(t);
    for (int e = 0; e < NOISE_ENTRIES; e++) {
      uint8_t* entry = table + 16 * e;
      if (!g_noise.taken) {
        memcpy(g_noise.limits[t][e], entry + 6, 2);
        memcpy(&g_noise.threshold[t][e], entry + 8, 2);
      }
      // Scaling starts from the saved limits, so repeated calls don't compound. A factor of 32
      // leaves them unchanged; at 48 a limit of 100 becomes 150, and 200 would give 300 and is
      // held at 255.
      for (int b = 0; b < 2; b++)
        entry[6 + b] = static_cast<uint8_t>(std::min<uint32_t>(255, factor * g_noise.limits[t][e][b] / 32));
      // A lower level after a higher one takes the threshold back: it is the saved one's either way.
      const uint32_t saved = g_noise.threshold[t][e];
      const auto threshold = static_cast<uint16_t>(factor > 32 ? std::min<uint32_t>(0xffff, saved * 3 / 2) : saved);
      memcpy(entry + 8, &threshold, 2);
    }
  }
  // Set only after both tables are done; setting it inside the loops would leave the later rows
  // with a saved value of 0.
  g_noise.taken = true;
  return 0;
}

int img_set_filter_selector(uint8_t value) {
  img_request_records.filter_selector = value;
  return 0;
}

int img_set_spare_byte(const uint8_t* block) {
  if (!block) return -1;
  img_request_records.spare_byte = block[0];
  return 0;
}

int img_set_mode_record(uint8_t mode, const uint8_t* rec) {
  if (!rec || mode >= IMG_MODES) return -1;
  memcpy(img_request_records.mode_record[mode], rec, IMG_MODE_RECORD_BYTES);
  return 0;
}

int img_set_stat_debug(const uint8_t rec[80]) {
  if (!rec) return -1;
  memcpy(img_request_records.stat_debug, rec, sizeof img_request_records.stat_debug);
  img_af_filter_config_t f;
  memcpy(&f, rec, sizeof f);
  // The record is already stored by now, so it stays readable even when the AF filter call fails.
  return img_set_af_filter(&f, img_kernel_state.aaa_stat_switch ? 1 : 0) < 0 ? -1 : 0;
}

int img_get_stat_debug(uint8_t out[80]) {
  if (!out) return -1;
  memcpy(out, img_request_records.stat_debug, sizeof img_request_records.stat_debug);
  return 0;
}

int img_set_ext_tables(const uint8_t* a, const uint8_t* b) {
  if (!a) return -1;
  memcpy(img_request_records.table_a, a, IMG_EXT_TABLE_BYTES);
  if (b) memcpy(img_request_records.table_b, b, IMG_EXT_TABLE_BYTES);
  return 0;
}

int img_get_ext_tables(uint8_t* a, uint8_t* b) {
  if (!a && !b) return -1;
  if (a) memcpy(a, img_request_records.table_a, IMG_EXT_TABLE_BYTES);
  if (b) memcpy(b, img_request_records.table_b, IMG_EXT_TABLE_BYTES);
  return 0;
}

int img_lens_zoom_move(const img_lens_move_t* m) {
  if (!m) return -1;
  if (m->direction == 0) lens_zoom_in(m->speed, m->steps);
  if (m->direction == 1) lens_zoom_out(m->speed, m->steps);
  return 0;
}

// To a position: towards it from where the focus stands, far being the higher positions (as the
// auto focus moves it).
int img_lens_focus_move(const img_lens_move_t* m) {
  if (!m) return -1;
  if (m->direction == 1) lens_focus_far(m->speed, m->steps);
  if (m->direction == 2) lens_focus_near(m->speed, m->steps);
  if (m->direction == 0) {
    lens_focus_status s{};
    if (lens_get_focus_status(&s) < 0) return 0;
    // The values are unsigned, so the comparison picks the direction before subtracting: from 120,
    // a target of 150 moves 30 far, 100 moves 20 near, and 120 doesn't move.
    const uint32_t p = s.words[0], target = m->steps;
    if (target > p) lens_focus_far(m->speed, target - p);
    if (target < p) lens_focus_near(m->speed, p - target);
  }
  return 0;
}

int img_set_ext_ids(const uint8_t rec[16]) {
  if (!rec) return -1;
  memcpy(img_request_records.ext_ids, rec, sizeof img_request_records.ext_ids);
  img_request_records.ext_ids_stored = true;
  return 0;
}

int img_ext_switch(int which, uint8_t v) {
  img_request_records_t& r = img_request_records;
  if (!r.ext_ids_stored) {
    r.table_a[0] = 0;
    if (which == 2) r.table_b[0] = 0;
    printk("\tno function id.\n");
    return 0;
  }
  // Both switches write table A's first byte, so the latest call decides it. The table keeps v
  // itself, while the recorder gets just 0 or 1.
  r.table_a[0] = v;
  if (which == 2) r.table_b[0] = v;
  uint32_t enable[2] = {0, v != 0 ? 1u : 0u};
  // Switch 2 takes its id from bytes 4 to 7 of the record, any other from bytes 0 to 3.
  memcpy(&enable[0], r.ext_ids + 4 * (which == 2 ? 1 : 0), 4);
  mw_recorder_func(0xBA00206D, 0, reinterpret_cast<uintptr_t>(enable));
  return 0;
}

int img_ext_register(const img_ext_functions_t* f) {
  img_request_records_t& r = img_request_records;
  if (!f || r.ext_registered) return -1;
  for (int i = 0; i < 3; i++)
    if (f->fn[i]) r.ext.fn[i] = f->fn[i];
  // Set even if some slots were null, so those can't be filled by a second call.
  r.ext_registered = true;
  return 0;
}

int img_ext_call(const uint32_t words[5]) {
  const auto fn = img_request_records.ext.fn[2];
  if (!words || !fn) return -1;
  return fn(words[0], words[1], words[2], words[3], words[4]) != 0 ? 0 : -1;
}
