// The kernel's exposure and white balance. The sensor takes a new shutter two frames after it is
// written and a new gain, iris or digital gain one frame after: a video exposure spreads its writes
// so that all of them take effect in the same frame, and a value equal to the last applied one is
// never written again.
#include <cstring>
#include <iterator>

#include "img_frame.h"
#include "img_kernel.h"
#include "img_slowshutter.h"
#include "src/drivers/periph/lens.h"
#include "src/drivers/vin/ov5653.h"
#include "src/system/printk.h"

img_aaa_state_t img_aaa;
img_exposure_ops img_exposure_io;

// Initialised data: from the build's values at every power-up, never reset by a mode change.
img_exposure_latency_t img_exposure_latency = {{2, 1, 1, 1}, 0xff, 1024, {-1, -1, -1, -1}};

namespace {

constexpr uint16_t UNITY = 1024;
// The build's 3A parameter table: nothing enabled (the application or the console switches the
// auto exposure on).
constexpr img_aaa_enable_t IMG_AAA_DEFAULT_ENABLE = {0, 0, 0, 0, 0, 0, 0, 0};
// The AE control record of the build: the user's settings automatic, the limits at their lowest.
constexpr img_ae_control_t IMG_AE_CONTROL_DEFAULT = {0, 0, 0, 0, {9, 9, 9, 9}, {0, 0, 0, 0}, 0, {0, 0, 0}};
constexpr uint32_t LOW_26_BITS = (1u << 26) - 1;
constexpr uint16_t STILL_MECH_SHUTTER = 0x10;
constexpr uint8_t SHUTTER_VIDEO = 0, SHUTTER_STILL = 1, SHUTTER_MECHANICAL = 2;

int driver_shutter(int shutter_mode, int index) { return sensor_set_shutter(shutter_mode, index); }
int driver_gain(int index) { return sensor_set_agc_index(index); }
int driver_iris(int index) { return lens_set_iris(index); }

bool still_mode(uint8_t mode) { return mode == IMG_MODE_STILL_PREVIEW || mode == IMG_MODE_STILL; }

int16_t part_of(const img_exposure_rec& r, int part) {
  switch (part) {
    case IMG_PART_SHUTTER: return r.shutter_index;
    case IMG_PART_GAIN: return static_cast<int16_t>(r.gain_index);
    case IMG_PART_IRIS: return static_cast<int16_t>(r.iris_index);
    default: return static_cast<int16_t>(r.dgain);
  }
}

void write_part(const img_exposure_rec& r, int part) {
  switch (part) {
    case IMG_PART_SHUTTER: img_exposure_io.shutter(SHUTTER_VIDEO, r.shutter_index); break;
    case IMG_PART_GAIN: img_exposure_io.gain(r.gain_index); break;
    case IMG_PART_IRIS: img_exposure_io.iris(r.iris_index); break;
    default: img_aaa.dgain = r.dgain; break;
  }
}

// The part written and kept as the last applied value.
void write_applied(const img_exposure_rec& r, int part) {
  write_part(r, part);
  img_exposure_latency.last[part] = part_of(r, part);
}

// The sensor type whose gain goes before its shutter in a slow-shutter change.
constexpr uint8_t SENSOR_GAIN_FIRST_TYPE = 0x21;

void store_video_ev(uint8_t mode, const img_exposure_rec& r) {
  img_aaa.video_ev = r.ev_index;
  if (mode < std::size(img_aaa.ev_word)) img_aaa.ev_word[mode] = r.ev_index;
}

void recompute_stat_switch() {
  const img_aaa_enable_t& e = img_aaa.enable;
  img_kernel_state.aaa_stat_switch = (e.ae || e.awb || e.af) ? 1 : 0;
}

}   // namespace

namespace {
// The video's white-balance gains as sent, with the statistics blocks the DSP had brought then: a block
// carries the gains of its own picture, which the statistics' delay puts some frames back.
struct wb_sent {
  uint32_t blocks;
  img_wb_gains_t gains;
};
constexpr uint32_t WB_SENT_KEPT = 8;
wb_sent g_wb_sent[WB_SENT_KEPT];
uint32_t g_wb_sent_count;
}   // namespace

void img_exposure_io_default() { img_exposure_io = {driver_shutter, driver_gain, driver_iris}; }

void img_aaa_records_init() {
  img_aaa = {};
  g_wb_sent_count = 0;
  img_exposure_io_default();
  const img_exposure_rec start = {0, 0, 0, 0, UNITY, 0, 0, 0};
  for (img_exposure_rec& e : img_aaa.exposure) e = start;
  img_aaa.dgain = UNITY;
  img_aaa.dgain2 = UNITY;
  img_aaa.ev_limit = 0xffff;
  const img_wb_gains_t unity = {UNITY, UNITY, UNITY};
  img_aaa.wb_current = img_aaa.wb_video = img_aaa.wb_still = unity;
  img_aaa.wb_saved[0] = img_aaa.wb_saved[1] = unity;
  img_aaa.enable = IMG_AAA_DEFAULT_ENABLE;
  recompute_stat_switch();
  img_set_ae_control(&IMG_AE_CONTROL_DEFAULT);
}

// ---- enable record ----

int img_set_aaa_enable(const img_aaa_enable_t* rec) {
  if (!rec) return -1;
  img_aaa.enable = *rec;
  recompute_stat_switch();
  return 0;
}

int img_get_aaa_enable(img_aaa_enable_t* out) {
  if (!out) return -1;
  *out = img_aaa.enable;
  return 0;
}

int img_set_aaa_fn_enable(img_aaa_fn fn, uint8_t on, uint16_t param) {
  uint8_t* enable = &img_aaa.enable.ae + fn;
  uint8_t* parameter = &img_aaa.enable.ae_param + fn;
  *enable = on;
  *parameter = static_cast<uint8_t>(param);
  if (on) img_kernel_state.aaa_stat_switch = 1;   // never cleared here
  return 0;
}

int img_set_adj_enable(uint8_t on) {
  img_aaa.enable.adj = on;
  return 0;
}

int img_set_ae_off() {
  img_aaa.enable.ae = 0;
  recompute_stat_switch();
  return 0;
}

// ---- exposure ----

int img_apply_exposure(uint8_t mode, const img_exposure_rec* rec) {
  if (!rec || img_aaa.running[IMG_AE] != 1) return -1;
  int shutter_mode = SHUTTER_VIDEO;
  if (still_mode(mode))
    shutter_mode = (img_kernel_state.still_flags & STILL_MECH_SHUTTER) ? SHUTTER_MECHANICAL : SHUTTER_STILL;
  else
    store_video_ev(mode, *rec);
  img_exposure_io.shutter(shutter_mode, rec->shutter_index);
  img_exposure_io.gain(rec->gain_index);
  img_exposure_io.iris(rec->iris_index);
  img_aaa.dgain = rec->dgain;
  if (mode == IMG_MODE_STILL) {
    img_aaa.saved[IMG_EXP_STILL] = img_aaa.exposure[IMG_EXP_STILL] = *rec;
  } else {
    img_aaa.saved[IMG_EXP_VIDEO] = img_aaa.exposure[IMG_EXP_VIDEO] = *rec;
  }
  img_aaa.exposure[IMG_EXP_CURRENT] = *rec;
  return 0;
}

int img_slowshutter_decide(int s) {
  sensor_properties_t p{};
  sensor_get_properties(&p);
  sensor_mode_info_t mi{};
  sensor_get_mode_info(&mi);
  const int f = mi.frame_rate, t60 = p.v[7], t30 = p.v[9], t15 = p.v[11];
  if (f != 30 && f != 60) return 0;
  const int fps = s >= t60 && f >= 60 ? 60 : s >= t30 ? 30 : s >= t15 ? 15 : 0;
  if (fps) img_set_slowshutter(mi.mode, static_cast<uint8_t>(fps));
  return fps;
}

int img_set_ae_slowshutter(uint8_t on) {
  img_aaa.ae_slowshutter = on ? 1 : 0;
  // Switched off, nothing would bring a lowered rate back: the mode's own rate is asked at once.
  sensor_mode_info_t mi{};
  sensor_get_mode_info(&mi);
  const uint8_t native = static_cast<uint8_t>(mi.frame_rate);
  if (!on && img_slowshutter_req.target_fps && img_slowshutter_req.target_fps != native)
    img_set_slowshutter(mi.mode, native);
  return img_aaa.running[IMG_AE] == 1 ? img_aaa_restart_ae() : 0;
}

int img_apply_video_exposure(int start, const img_exposure_rec* rec) {
  if (!rec) return 0;
  img_exposure_pending_t& p = img_aaa.pending;
  img_exposure_latency_t& lat = img_exposure_latency;
  // While the slow shutter changes the frame rate it trades the exposure for the new frame length
  // itself; from the frame its change is through, the AE's exposure goes back to the sensor whole
  // (the shutter first, the gain a frame later: both in force in the same frame), whether it changed
  // or not. What is written becomes the last applied value, so that no later exposure is taken as
  // standing on the sensor when the trade replaced it.
  uint8_t ss[7] = {};
  img_get_slowshutter_state(ss);
  const uint16_t n = static_cast<uint16_t>(ss[4] | ss[5] << 8), m = ss[6];
  if (n != 0 && img_aaa.running[IMG_AE] == 1 && rec->gain_index != 0) {
    const bool gain_first = img_slowshutter_state.sensor_type == SENSOR_GAIN_FIRST_TYPE;
    if (gain_first && n >= m) write_applied(*rec, IMG_PART_GAIN);
    if (n >= m) write_applied(*rec, IMG_PART_SHUTTER);
    if (!gain_first && n >= m + 1) write_applied(*rec, IMG_PART_GAIN);
    if (n >= m + 1) write_applied(*rec, IMG_PART_DGAIN);
    p.countdown = 0;
    p.count = 0;
    memset(p.flag, 0, sizeof p.flag);
    img_aaa.exposure[IMG_EXP_VIDEO] = *rec;
    return 1;
  }
  if (p.countdown <= 0) {
    if (start == 0) return 0;
    if (start == 1) {
      p.count = 0;
      memset(p.flag, 0, sizeof p.flag);
      for (int k = 0; k < IMG_PARTS; k++) {
        int16_t v = part_of(*rec, k);
        if (v == lat.last[k]) continue;
        lat.last[k] = v;
        p.flag[k] = 1;
        if (k == IMG_PART_SHUTTER || p.countdown < lat.delay[k]) p.countdown = lat.delay[k];
        p.count++;
      }
      img_aaa.exposure[IMG_EXP_VIDEO] = *rec;
      if (p.count == 0) return 0;
    }
  }
  int written = 0;
  for (int k = 0; k < IMG_PARTS; k++) {
    if (!p.flag[k] || lat.delay[k] != p.countdown) continue;
    write_part(*rec, k);
    p.flag[k] = 0;
    written++;
    if (--p.count == 0) p.countdown = 0;
  }
  if (p.countdown > 0) p.countdown--;
  img_aaa.exposure[IMG_EXP_VIDEO] = *rec;
  return written;
}

int img_get_exposure(uint8_t mode, img_exposure_rec* out) {
  if (!out) return -1;
  *out = img_aaa.exposure[mode == IMG_MODE_STILL ? IMG_EXP_STILL : IMG_EXP_VIDEO];
  return 0;
}

int img_set_exposure_deferred(uint8_t mode, const img_exposure_rec* rec) {
  if (!rec) return -1;
  if (mode == IMG_MODE_STILL || mode == IMG_MODE_STILL_PREVIEW) {
    img_aaa_result.still_exposure = *rec;
    img_aaa.saved[IMG_EXP_STILL] = *rec;
  } else {
    img_aaa_result.exposure_changed = 1;
    img_aaa_result.video_exposure = *rec;
    img_aaa.saved[IMG_EXP_VIDEO] = *rec;
  }
  return 0;
}

// ---- white balance ----

// Gains sent once 'blocks' blocks had come reach the DSP's next picture, whose block comes the delay's
// frames later and is read as the one before the newest: IMG_AAA_STATS_DELAY + 2 blocks on. Before any
// gains old enough were sent (or after the DSP started its count afresh) the latest stand.
img_wb_gains_t img_wb_gains_of_block(uint32_t blocks) {
  for (uint32_t i = 0; i < WB_SENT_KEPT && i < g_wb_sent_count; i++) {
    const wb_sent& e = g_wb_sent[(g_wb_sent_count - 1 - i) % WB_SENT_KEPT];
    if (e.blocks <= blocks && blocks - e.blocks >= IMG_AAA_STATS_DELAY + 2) return e.gains;
  }
  return img_aaa.wb_video;
}

int img_set_wb_gain(uint8_t mode, const img_wb_gains_t* gains) {
  if (!gains) return -1;
  if (gains->r == 0 || gains->g == 0 || img_aaa.dgain == 0 || img_exposure_latency.wb_scale == 0) {
    printk("\n------Set wb gain zero!!-------\n");
    return -1;
  }
  uint32_t k = ((uint32_t{img_aaa.dgain} * img_exposure_latency.wb_scale) & LOW_26_BITS) / 1024;
  auto scaled = [k](uint16_t g) { return static_cast<uint32_t>(static_cast<uint16_t>(g * k / 1024)) << 6; };
  uint32_t r = scaled(gains->r), g = scaled(gains->g), b = scaled(gains->b);
  if (mode == IMG_MODE_STILL) {
    rgb_gain_req req{r, g, g, b};
    img_set_rgb_gain(&req);
    img_aaa.wb_still = img_aaa.wb_saved[IMG_EXP_STILL] = *gains;
  } else {
    const uint32_t rec[4] = {r, g, g, b};
    img_nodelay_wb_gain(rec);
    img_aaa.wb_video = img_aaa.wb_saved[IMG_EXP_VIDEO] = *gains;
    g_wb_sent[g_wb_sent_count++ % WB_SENT_KEPT] = {img_aaa_stat_blocks(), *gains};
  }
  img_aaa.wb_current = *gains;
  return 0;
}

int img_get_wb_gain(img_wb_gains_t* out) {
  if (!out) return -1;
  *out = img_aaa.wb_current;
  return 0;
}

int img_set_wb_scale(uint16_t scale) {
  img_exposure_latency.wb_scale = scale;
  return 0;
}

uint16_t img_get_wb_scale() { return img_exposure_latency.wb_scale; }

// ---- the still's summary, the gain table ----

int img_still_summary(img_still_summary_t* out) {
  if (!out) return -1;
  const img_exposure_rec& e = img_aaa_result.still_exposure;
  uint32_t num = 0, den = 0;
  if (sensor_get_shutter_fraction(e.shutter_index, &num, &den) < 0) return -1;
  *out = {static_cast<uint16_t>(num), static_cast<uint16_t>(den), e.exif_value, 0, e.flash, img_aaa.wb_still, 0};
  return 0;
}

img_gain_table_t img_gain_table;

void img_set_gain_tables(const uint16_t* agc, const uint16_t* dgain, uint32_t count) {
  img_gain_table.agc = agc;
  img_gain_table.dgain = dgain;
  img_gain_table.count = agc && dgain ? count : 0;
}

int img_set_agc_by_index(uint16_t i) {
  const img_gain_table_t& t = img_gain_table;
  if (i >= t.count) return -1;
  img_gain_table.index = i;
  const uint16_t a = t.agc[i], d = t.dgain[i];
  img_exposure_io.gain(a);
  img_aaa.dgain = d;
  // What the sensor and the DSP now have, so that an exposure of the old values writes them again.
  img_exposure_latency.last[IMG_PART_GAIN] = static_cast<int16_t>(a);
  img_exposure_latency.last[IMG_PART_DGAIN] = static_cast<int16_t>(d);
  img_set_wb_gain(IMG_MODE_VIDEO, &img_aaa.wb_video);
  for (img_exposure_rec& e : img_aaa.exposure) {
    e.gain_index = a;
    e.dgain = d;
  }
  return 0;
}

int img_get_gain_area(uint8_t* out) {
  if (!out) return -1;
  memset(out, 0, IMG_GAIN_AREA_BYTES);
  const img_gain_table_t& t = img_gain_table;
  auto put16 = [out](uint32_t at, uint16_t v) { memcpy(out + at, &v, 2); };
  put16(0, t.index);
  for (uint32_t i = 0; i < IMG_GAIN_AREA_ENTRIES && i < t.count; i++) {
    put16(2 + 2 * i, t.agc[i]);
    put16(2 + 2 * IMG_GAIN_AREA_ENTRIES + 2 * i, t.dgain[i]);
  }
  put16(IMG_GAIN_AREA_BYTES - 2, 0);
  return 0;
}
