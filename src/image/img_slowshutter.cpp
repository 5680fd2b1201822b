// The slow-shutter change: a request sets the target rate and its divider from the sensor's native
// rate; the change then runs frame by frame: at its first frame the recorder hears the divider
// (0xBA00202E), at the apply frame the sensor takes the new rate and, when the frame length changes,
// the exposure is traded (the shutter to the longest time of the new rate, the gain by as many steps
// the other way); at frame 6 the change ends and a request kept meanwhile starts.
#include "img_slowshutter.h"

#include "img_dzoom.h"
#include "img_frame.h"
#include "img_kernel.h"
#include "img_still_seq.h"
#include "img_vin.h"
#include "src/drivers/vin/ov5653.h"
#include "src/system/printk.h"

img_slowshutter_req_t img_slowshutter_req;
img_slowshutter_state_t img_slowshutter_state;

namespace {

constexpr mw_cmd_t REC_MONITOR_MODE = 0xBA00202E;

img_slowshutter_req_t& R = img_slowshutter_req;
img_slowshutter_state_t& S = img_slowshutter_state;

uint32_t now_ms() { return img_now_ms(); }

// The divider of a rate from a native rate; 0 for a rate without a step (-1 for a native rate the
// table does not know: the divider stays).
struct divider_row {
  uint8_t native;
  uint8_t fps[6], div[6];
};
constexpr divider_row DIVIDERS[] = {
    {60, {60, 30, 15, 8, 4, 0}, {1, 2, 4, 8, 16, 0}},
    {30, {60, 30, 15, 8, 4, 0}, {1, 1, 2, 4, 8, 0}},
    {50, {50, 25, 12, 6, 3, 0}, {1, 2, 4, 8, 16, 0}},
    {25, {50, 25, 12, 6, 3, 0}, {1, 1, 2, 4, 8, 0}},
};
int divider_of(uint32_t native, uint8_t fps) {
  for (const divider_row& r : DIVIDERS) {
    if (r.native != native) continue;
    for (int i = 0; i < 6 && r.fps[i]; i++)
      if (r.fps[i] == fps) return r.div[i];
    return 0;
  }
  return -1;
}

uint16_t frame_extra(uint8_t mode, uint32_t fps) {
  uint16_t hts = 0, extra = 0;
  sensor_get_frame_rate_lines(mode, fps, &hts, &extra);
  return extra;
}

// The shutter index of one frame at fps (the longest time the rate allows): the 1/30 s index moved by
// the doublings between 30 and fps.
int frame_shutter(uint32_t fps) {
  sensor_properties_t p{};
  sensor_get_properties(&p);
  const int s30 = p.v[9], d = p.v[1] & 0xff;
  int s = s30;
  for (uint32_t f = 30; f > fps && f > 1; f /= 2) s -= d;
  for (uint32_t f = 30; f < fps; f *= 2) s += d;
  return s;
}

// The exposure traded for the new frame length, and kept: the shutter goes to the longest time the
// new rate allows and the gain comes down by as much. A shutter that still fits the new frame is
// lengthened only as far as the gain can come down: a bright scene at unity gain keeps its shutter
// (traded whole, the picture came out brighter by what the gain could not take back); a shutter too
// long for a shorter frame goes to its longest time whatever the gain can make up. The values written
// become the last applied ones.
void trade_exposure() {
  img_exposure_rec& v = img_aaa.exposure[IMG_EXP_VIDEO];
  sensor_properties_t p{};
  sensor_get_properties(&p);
  sensor_agc_info_t agc{};
  sensor_get_agc_info(&agc);
  const int d = p.v[1] & 0xff, g = agc.per_doubling ? agc.per_doubling : 16, r = d / g ? d / g : 1;
  int delta = frame_shutter(R.target_fps) - v.shutter_index;   // below 0 a longer exposure
  const int room = (agc.highest_index - v.gain_index) * r;
  if (delta < 0 && -delta > room) delta = room > 0 ? -room : 0;
  S.shutter_delta = static_cast<int16_t>(delta);
  if (delta == 0) return;
  int gain = v.gain_index - delta / r;
  if (gain > agc.highest_index) gain = agc.highest_index;
  if (gain < agc.lowest_index) gain = agc.lowest_index;
  v.shutter_index = static_cast<int16_t>(v.shutter_index + delta);
  v.gain_index = static_cast<uint16_t>(gain);
  img_exposure_io.shutter(0, v.shutter_index);
  img_exposure_latency.last[IMG_PART_SHUTTER] = v.shutter_index;
  img_exposure_latency.last[IMG_PART_GAIN] = static_cast<int16_t>(v.gain_index);
  R.gain = v.gain_index;
  R.gain_pending = 1;
}

}   // namespace

void img_init_slowshutter() {
  printk("----- Enering img_init_slowshutter  TIME:%d -----", static_cast<int>(now_ms()));
  sensor_mode_info_t mi{};
  sensor_get_mode_info(&mi);
  R = img_slowshutter_req_t{};
  S = img_slowshutter_state_t{};
  R.mode = S.sensor_mode = mi.mode;
  sensor_status_t st{};
  sensor_get_status(&st);
  S.sensor_type = st.header[1];
  R.target_fps = R.current_fps = S.fps = static_cast<uint8_t>(mi.frame_rate);
  R.divider = 1;
  R.ready = 1;
  printk("----- Leaving img_init_slow_shutter TIME:%d -----", static_cast<int>(now_ms()));
}

int img_set_slowshutter(uint8_t mode, uint8_t fps) {
  if (mode == 8 || mode == 9) return -1;
  if (fps == R.target_fps) return 1;
  if (img_dzoom_ctrl.busy) {
    printk("Not allow slowshutter in dzoom changing");
    return 1;
  }
  printk("----- Enering img_set_slowshutter T:%d FR:%d to %d-----", static_cast<int>(now_ms()),
         static_cast<int>(R.current_fps), static_cast<int>(fps));
  if (R.in_progress) {
    R.kept_fps = fps;
    printk("----- Keep slowshuttter next frame = %d -----", static_cast<int>(fps));
    return 1;
  }
  sensor_mode_info_t mi{};
  sensor_get_mode_info(&mi);
  int div = divider_of(mi.frame_rate, fps);
  // A rate without a step is refused before anything changes: the running rate is kept.
  if (div == 0) {
    printk("Not support the frame rate");
    return -1;
  }
  const uint8_t from = R.current_fps;
  R.target_fps = fps;
  R.mode = mode;
  R.in_progress = R.start = R.active = 1;
  R.ready = 0;
  if (div > 0) R.divider = static_cast<uint8_t>(div);
  S.sensor_mode = mode;
  S.frame = 0;
  S.shutter_delta = 0;
  bool same = mode == 28 || frame_extra(mode, fps) == frame_extra(mode, from);
  S.frame_length_changes = same ? 0 : 1;
  if (same)
    S.frames_needed = (mode == 23 || mode == 18 || mode == 27 || mode == 28 || mode == 32) ? 2 : 3;
  else
    S.frames_needed = fps < from ? 4 : 5;
  if (mode == 11 || (S.frame_length_changes && fps < from))
    S.apply_frame = 3;
  else if (S.frame_length_changes || mode == 17)
    S.apply_frame = 4;
  else
    S.apply_frame = 2;
  printk("----- Leaving img_set_slowshutter TIME:%d -----", static_cast<int>(now_ms()));
  return 0;
}

void img_slowshutter_step() {
  if (!R.in_progress) {
    S.frame = 0;
    if (R.kept_fps) {
      uint8_t k = R.kept_fps;
      R.kept_fps = 0;
      img_set_slowshutter(R.mode, k);
    }
    return;
  }
  S.frame++;
  if (S.frame == 1) {
    R.start_vsync = sensor_state.vsync_count;
    uint32_t words[2] = {1, R.divider};
    img_still_io.recorder(REC_MONITOR_MODE, 0, reinterpret_cast<uintptr_t>(words));
  }
  if (S.frame == S.apply_frame) {
    sensor_set_frame_rate(R.mode, R.target_fps);
    if (S.frame_length_changes) trade_exposure();
    R.current_fps = R.target_fps;
  } else if (R.gain_pending) {
    // The gain a frame after the shutter, so that both take effect in the same frame.
    img_exposure_io.gain(R.gain);
    R.gain_pending = 0;
  }
  if (S.frame >= IMG_SLOWSHUTTER_END_FRAME) {
    R.ready = 1;
    R.in_progress = 0;
  }
}

int img_get_slowshutter_state(uint8_t out[7]) {
  if (!out) return -1;
  out[0] = R.target_fps;
  out[1] = R.in_progress;
  out[2] = R.ready;
  out[3] = 0;
  out[4] = static_cast<uint8_t>(S.frame);
  out[5] = static_cast<uint8_t>(S.frame >> 8);
  out[6] = static_cast<uint8_t>(S.frames_needed);
  return 0;
}
