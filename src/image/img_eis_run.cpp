// The stabiliser on a board configured for one: its start, what its window steps do to the pipeline
// (the recorder's commands, the video input's capture window), its set-up at each preview start and
// its frames in the "Image Stabilizer" task.
#include <algorithm>
#include <cstring>

#include "dis/dis_algo.h"
#include "dis/gyro_params.h"
#include "img_dzoom.h"
#include "img_eis.h"
#include "img_still_seq.h"
#include "io.h"
#include "kernel.h"
#include "src/drivers/vin/ov5653.h"
#include "src/drivers/vin/vin.h"
#include "src/dsp/dsp_cmd_ctl.h"
#include "src/dsp/dsp_cmd_img.h"
#include "src/image/idsp/img_dsp.h"
#include "src/dsp/iav_api.h"
#include "src/drivers/periph/adc.h"
#include "img_frame.h"
#include "img_mgr.h"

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

// ---- the gyro ----

// The gyro's samples: the ADC's acquisition rings of all four channels (the log keeps all four), read
// from where the last frame stopped.
constexpr uint32_t GYRO_RING = 0x84;
constexpr uint32_t GYRO_ADC_MS = 5;
// The frame's step runs this long before the next frame starts, when the video input takes its window.
constexpr uint32_t GYRO_LEAD_MS = 3;
uint16_t g_ring[ADC_CHANNELS][GYRO_RING];
adc_acq g_acq;
bool g_acq_on;
uint32_t g_read;
eis_state_t g_eis;
struct gyro_setup {
  uint8_t channel[2];
  int32_t zero[2];     // 1/256 of the converter's steps
  uint32_t sense[2];   // 1/256 steps a degree a second
} g_gyro;
// The log: the four channels' samples as they come, until it is full.
uint16_t* g_log;
uint32_t g_log_count, g_log_size;

// The lens's view across the sensor's width, which the video modes read whole: a degree is the
// window's width over 48 pixels, on both axes (square pixels).
constexpr uint32_t VIEW_DEG = 48;

void gyro_setup_params() {
  gyro_board_cfg cfg;
  memset(&cfg, 0, sizeof cfg);
  gyro_get_board_cfg(&cfg);
  g_gyro.channel[0] = gyro_cfg_x_channel(cfg.config);
  g_gyro.channel[1] = gyro_cfg_y_channel(cfg.config);
  img_eis_ctrl.sign_x = cfg.config & GYRO_CFG_X_POSITIVE ? 1 : -1;
  img_eis_ctrl.sign_y = cfg.config & GYRO_CFG_Y_POSITIVE ? 1 : -1;
  // A cleared calibration record takes the description's defaults.
  const uint32_t cleared[8] = {};
  init_gyro_params(1, cleared);
  init_gyro_params(0, cleared);
  uint32_t p[GYRO_PARAM_WORDS];
  gyro_get_params(p);
  g_gyro.zero[0] = static_cast<int32_t>(p[GYRO_MEAN_X]);
  g_gyro.zero[1] = static_cast<int32_t>(p[GYRO_MEAN_Y]);
  g_gyro.sense[0] = p[GYRO_SENSE_X] ? p[GYRO_SENSE_X] : 256;
  g_gyro.sense[1] = p[GYRO_SENSE_Y] ? p[GYRO_SENSE_Y] : 256;
}

void gyro_acquire_start() {
  if (g_acq_on) return;
  adc_set_rate(GYRO_ADC_MS);
  for (int c = 0; c < ADC_CHANNELS; c++) g_acq.ch[c] = adc_acq_channel{g_ring[c], GYRO_RING, 0, 0};
  adc_acq_add(&g_acq);
  g_read = 0;
  g_acq_on = true;
}

// The samples come in since the last read: the mean of each axis (1/256 steps less the zero point), its
// last, and how many (0 when none came).
uint32_t gyro_read(int32_t mean[2], int32_t last[2]) {
  const uint32_t w = g_acq.ch[0].windex % GYRO_RING;
  const uint32_t n = (w + GYRO_RING - g_read) % GYRO_RING;
  int64_t sum[2] = {0, 0};
  for (uint32_t i = 0; i < n; i++) {
    const uint32_t at = (g_read + i) % GYRO_RING;
    for (int a = 0; a < 2; a++) {
      last[a] = int32_t{g_ring[g_gyro.channel[a] & 3][at]} * 256 - g_gyro.zero[a];
      sum[a] += last[a];
    }
    if (g_log && g_log_count < g_log_size)
      for (int c = 0; c < ADC_CHANNELS; c++) g_log[c * IMG_EIS_LOG_STRIDE + g_log_count] = g_ring[c][at];
    if (g_log && g_log_count < g_log_size) g_log_count++;
  }
  g_read = w;
  for (int a = 0; a < 2; a++) mean[a] = n ? static_cast<int32_t>(sum[a] / n) : 0;
  return n;
}

// One gyro step, timed just before the next frame starts (the video input takes the window the step
// sets at the frame's start): the samples since the last step up to a fresh one (polled for, so that
// the path is known up to a millisecond ago), the path carried on from it to that start.
void gyro_step() {
  img_eis_ctrl_t& c = img_eis_ctrl;
  const uint32_t rate = c.frame_rate ? c.frame_rate : 30;
  const uint32_t period = 1000 / rate, start = img_vsync_rec.last_irq2_ms;
  // The ADC's interval as it runs (a calibration or the console may have set another).
  adc_status st{};
  adc_get_status(&st);
  const uint32_t interval = st.rate ? st.rate : GYRO_ADC_MS;
  const uint32_t due = start + period - GYRO_LEAD_MS - std::min(interval, period / 2);
  uint32_t now = img_now_ms();
  if (static_cast<int32_t>(due - now) > 0 && due - now <= period) dly_tsk(static_cast<RELTIM>(due - now));
  const uint32_t seen = g_acq.ch[0].windex;
  for (uint32_t i = 0; i <= std::min(interval, period / 2) && g_acq.ch[0].windex == seen; i++) dly_tsk(1);
  int32_t mean[2], last[2] = {0, 0};
  const uint32_t n = gyro_read(mean, last);
  if (!n) return;
  now = img_now_ms();
  const int32_t ahead = static_cast<int32_t>(start + period - now);
  const uint32_t lead_ms = ahead > 0 ? static_cast<uint32_t>(ahead) : 0;
  eis_context ctx{};
  const uint32_t px_per_deg = static_cast<uint32_t>(c.full.width > 0 ? c.full.width : 0) * 256 / VIEW_DEG;
  for (int a = 0; a < 2; a++) {
    // |rate| (1/256 steps) / sensitivity (1/256 steps a degree a second) = degrees a second; x pixels a
    // degree (x 256) x the time (ms x 256) x the zoom (x 256) / (1000 x 256 x 256) = pixels x 256.
    ctx.axis[a] = eis_axis_params{256, static_cast<uint16_t>(std::min<uint32_t>(px_per_deg, 0xffff)),
                                  int64_t{g_gyro.sense[a]}, 0, int64_t{1000} * 256 * 256};
  }
  ctx.frame_rate = rate;
  ctx.zoom_factor = 256;
  ctx.limit_x = c.max_x * 256;
  ctx.limit_y = c.max_y * 256;
  ctx.compensate = img_eis_state.running && !img_eis_state.changing;
  ctx.publish = publish;
  uint32_t speed[2];
  eis_frame(&g_eis, ctx, mean, n * interval * 256, last, lead_ms * 256 + 128, speed);
  c.result_x = static_cast<int16_t>(g_eis.offset[0] >> 8);
  c.result_y = static_cast<int16_t>(g_eis.offset[1] >> 8);
}

void frame(bool dis) {
  follow_zoom();
  img_eis_step_window_change();
  if (!dis) {
    gyro_acquire_start();
    if (!img_eis_state.running || img_eis_state.changing) {
      eis_state_reset(&g_eis);
      int32_t mean[2], last[2];
      gyro_read(mean, last);   // the samples of a stopped stabiliser are passed over (or logged)
      return;
    }
    gyro_step();
    return;
  }
  if (!img_eis_state.running || img_eis_state.changing) return;
  // The DIS starts some frames after its enable, once the DSP's motion estimate has settled.
  if (img_eis_ctrl.dis_delay) {
    if (--img_eis_ctrl.dis_delay == 0) dis_state_reset(&g_dis);
    return;
  }
  dis_step();
}

// The stabilisation switch's caller waits for the stabiliser task to end a window change; a board
// without the task has no change to wait for.
void wait_change(uint32_t ms) {
  FLGPTN got = 0;
  if (img_stab_task_rec.flag > 0)
    twai_flg(img_stab_task_rec.flag, IMG_STAB_CHANGED_BIT, TWF_ORW, &got, static_cast<TMO>(ms));
  else
    dly_tsk(static_cast<RELTIM>(ms));
}
void changed() {
  if (img_stab_task_rec.flag > 0) set_flg(img_stab_task_rec.flag, IMG_STAB_CHANGED_BIT);
}

}   // namespace

void img_eis_init(uint8_t gyro_config) {
  img_eis_configure(gyro_config != 0);
  img_eis_io = {recorder_words, nullptr, vin_window, nullptr, nullptr, mctf, nullptr, wait_change, changed};
  if (gyro_config != 0) gyro_setup_params();
}

void img_eis_set_gyro_log(bool on, uint16_t* buffer, uint32_t samples) {
  g_log_count = 0;
  g_log_size = on ? std::min(samples, IMG_EIS_LOG_STRIDE) : 0;
  g_log = on ? buffer : nullptr;
}

int64_t img_eis_log_samples(bool log2, uint32_t seconds, uint8_t share, uint32_t frame_rate, uint32_t interval_ms) {
  if (interval_ms == 0) return -1;
  if (log2) return int64_t{seconds} * 1000 / interval_ms;
  const int64_t per_frame_ms = 1000 - 60 * int64_t{share};
  if (frame_rate == 0 || per_frame_ms <= 0) return -1;
  return int64_t{seconds} * (per_frame_ms / frame_rate / interval_ms) * frame_rate;
}
uint32_t img_eis_gyro_logged() { return g_log_count; }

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
