// The stabiliser on a board configured for one: its start, what its window steps do to the pipeline
// (the recorder's commands, the video input's capture window), its set-up at each preview start and
// its frames in the "Image Stabilizer" task.
#include <cstring>

#include "dis/dis_algo.h"
#include "img_dzoom.h"
#include "img_eis.h"
#include "img_still_seq.h"
#include "io.h"
#include "src/drivers/vin/ov5653.h"
#include "src/drivers/vin/vin.h"
#include "src/dsp/dsp_cmd_ctl.h"
#include "src/dsp/dsp_cmd_img.h"
#include "src/image/idsp/img_dsp.h"
#include "src/dsp/iav_api.h"

namespace {

// The DSP's stabilisation result in its no-delay buffer, with the word that changes with each result.
constexpr uint32_t DSP_DIS_RESULT = 0x800, DSP_DIS_RESULT_WORD = 0x804;

dis_state_t g_dis;
uint32_t g_last_result_word;

// The DIS step's offset goes to the capture window; what the window took comes back.
void publish(int32_t x_88, int32_t y_88, int32_t* applied_x, int32_t* applied_y) {
  img_eis_apply_offset(x_88, y_88);
  *applied_x = img_eis_ctrl.offset_x;
  *applied_y = img_eis_ctrl.offset_y;
}

// One DIS step on the DSP's result of this frame (none when the DSP has left no new one).
void dis_step() {
  img_eis_ctrl_t& c = img_eis_ctrl;
  dis_stats_t rec{};
  const uint32_t buf = dsp_get_nodelay_buf();
  if (buf) {
    memcpy(&rec, dram_ptr(buf + DSP_DIS_RESULT), sizeof rec);
    uint32_t word = 0;
    memcpy(&word, dram_ptr(buf + DSP_DIS_RESULT_WORD), sizeof word);
    rec.valid = word != g_last_result_word ? 1 : 0;
    g_last_result_word = word;
  }
  const dis_context ctx{c.stab.width,  c.stab.height, c.stab.width, c.stab.height, c.max_x * 256,
                        c.max_y * 256, c.frame_rate,  false,        false,         publish};
  uint32_t speed[2];
  dis_frame(&g_dis, ctx, &rec, speed);
  c.result_x = static_cast<int16_t>(g_dis.axis[0].offset >> 8);
  c.result_y = static_cast<int16_t>(g_dis.axis[1].offset >> 8);
}

// The recorder takes the two words of its stabiliser commands by address, for every pipeline (id 0).
int recorder_words(uint32_t cmd, uint32_t a, uint32_t b) {
  const uint32_t words[2] = {a, b};
  return img_still_io.recorder ? img_still_io.recorder(cmd, 0, reinterpret_cast<uintptr_t>(words)) : -1;
}

// The MCTF strength record is the DSP's strength command's, byte for byte.
int mctf(const uint8_t* rec) {
  static_assert(sizeof(mctf_strength_req) == IMG_EIS_MCTF_BYTES);
  mctf_strength_req r;
  memcpy(&r, rec, sizeof r);
  return set_mctf_strength(&r);
}

int vin_window(const img_eis_window& w) {
  if (w.width <= 0 || w.height <= 0 || w.x < 0 || w.y < 0) return -1;
  return vin_set_capture_window(static_cast<uint32_t>(w.x), static_cast<uint32_t>(w.y),
                                static_cast<uint32_t>(w.x + w.width - 1), static_cast<uint32_t>(w.y + w.height - 1));
}

// The zoom step the capture window stands at now, and its window.
img_eis_window step_window(int step) {
  sensor_mode_info_t mi{};
  sensor_get_mode_info(&mi);
  if (!mi.table || step < 0) return {};
  const sensor_readout_entry& e = mi.table[step];
  return {e.x, e.y, e.width, e.height};
}

// A zoom step the capture window moved to: with a fitting window the stabiliser stops (its margin
// belonged to the step it left).
void follow_zoom() {
  img_eis_ctrl_t& c = img_eis_ctrl;
  const int step = img_dzoom_ctrl.current;
  if (step == c.zoom_step) return;
  c.zoom_step = static_cast<uint8_t>(step);
  c.full = step_window(step);
  if (c.window_fits && img_eis_state.running) img_eis_disable();
}

void frame(bool dis) {
  follow_zoom();
  img_eis_step_window_change();
  if (!img_eis_state.running || img_eis_state.changing) return;
  // The DIS starts some frames after its enable, once the DSP's motion estimate has settled.
  if (!dis) return;
  if (img_eis_ctrl.dis_delay) {
    if (--img_eis_ctrl.dis_delay == 0) dis_state_reset(&g_dis);
    return;
  }
  dis_step();
}

}   // namespace

void img_eis_init(uint8_t gyro_config) {
  img_eis_configure(gyro_config != 0);
  img_eis_io = {recorder_words, nullptr, vin_window, nullptr, nullptr, mctf, nullptr};
}

void img_eis_kernel_start() {
  if (!img_eis_state.configured) return;
  sensor_status_t st{};
  sensor_get_status(&st);
  sensor_mode_info_t mi{};
  sensor_get_mode_info(&mi);
  img_eis_ctrl_t& c = img_eis_ctrl;
  // A new mode programs its own capture window: a running stabiliser ends with the old one.
  const bool new_mode = mi.mode != c.sensor_mode || st.header[1] != c.sensor_type;
  if (new_mode && (img_eis_state.running || img_eis_state.changing)) {
    img_eis_state.running = img_eis_state.changing = img_eis_state.enable_req = img_eis_state.disable_req = 0;
    c.offset_x = c.offset_y = 0;
  }
  c.zoom_step = 0;
  img_eis_setup_mode(st.header[1], mi.mode, mi.frame_rate, step_window(0));
}

int img_eis_dsp_channels(bool on) {
  if (!img_eis_state.configured) return -1;
  return on ? img_enable_no_delay(img_eis_state.dsp_channels) : img_disable_no_delay(img_eis_state.dsp_channels);
}

void img_eis_frame_dis() { frame(true); }
void img_eis_frame_gyro() { frame(false); }
