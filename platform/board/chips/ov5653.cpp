// OV5653 model: the register file with its group hold, the power and reset pins, the frame timing on
// the sensor clock, and the rendering of the scene into raw Bayer frames for the video-input block.
//
// A frame is rendered only when the video-input block's consumer asks for it. The frame record carries
// a snapshot of everything the picture depends on (window, flip, exposure, gain, white balance, the
// scene's light and the frame's time), so rendering is a pure function of the record. A line of the
// picture is the same along every row of a chart band but for the flicker of the lamp, which differs
// per row (a rolling shutter exposes each row at its own time): per band and row parity one template
// line is worked out, and each row is its template times the row's light.
#include "ov5653.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "board_config.h"
#include "board_trace.h"
#include "events.h"
#include "flash_unit.h"
#include "scene.h"
#include "soc/gpio.h"
#include "soc/i2c.h"
#include "soc/rct.h"
#include "soc/vin.h"

namespace {

// Registers.
constexpr uint16_t R_CHIP_ID_H = 0x300a, R_CHIP_ID_L = 0x300b;
constexpr uint16_t R_SYSTEM_CTRL = 0x3008;
constexpr uint8_t SYSTEM_SOFT_RESET = 0x80, SYSTEM_STANDBY = 0x40;
constexpr uint16_t R_GROUP_ACCESS = 0x3212;
constexpr uint8_t GROUP_ID_MASK = 0x0f, GROUP_END = 0x10, GROUP_LAUNCH = 0xa0, GROUP_OP_MASK = 0xf0;
constexpr uint16_t R_AWB_GAIN = 0x3400;   // red, green, blue: 12 bits each in register pairs
constexpr uint16_t R_AWB_MANUAL = 0x3406;
constexpr uint16_t R_EXPOSURE = 0x3500;   // 0x3500-0x3502
constexpr uint16_t R_GAIN_H = 0x350a, R_GAIN_L = 0x350b;
constexpr uint16_t R_EXTRA_LINES = 0x350c;   // 0x350c-0x350d
constexpr uint16_t R_ANALOG_3613 = 0x3613, R_ANALOG_3621 = 0x3621;
constexpr uint8_t A3613_GAIN_X2 = 0x80, A3621_BINNING = 0x80, A3621_GAIN_NOT_X2 = 0x40;
constexpr uint16_t R_HS = 0x3800, R_VS = 0x3802, R_HW = 0x3804, R_VH = 0x3806, R_HO = 0x3808, R_VO = 0x380a;
constexpr uint16_t R_HTS = 0x380c, R_VTS = 0x380e;
constexpr uint16_t R_TIMING_CTRL = 0x3818;
constexpr uint8_t TIMING_FLIP = 0x20, TIMING_MIRROR = 0x40;
constexpr uint16_t R_SCALER = 0x5901;
constexpr uint8_t SCALER_HALF = 0x04;

constexpr int GROUPS = 4;
constexpr size_t GROUP_CAPACITY = 256;   // register writes one group holds
constexpr uint32_t VSYNC_LINES = 8;      // how long GPIO 70 stays low at a frame start

// Sensitivity: a white-ish surface (reflectance 1) at brightness 1, gain 1 and 20 ms exposure reaches
// full scale.
constexpr double FULL_SCALE_EXPOSURE_S = 0.020;
constexpr float FULL_SCALE = 1023.0f;

struct reg_write {
  uint16_t reg;
  uint8_t value;
};

struct group {
  std::vector<reg_write> writes;
  bool launched = false;
};

struct ov_model {
  std::array<uint8_t, 0x10000> regs{};
  uint16_t chip_id = 0x5651;
  // I2C transaction.
  int index_got = 0;
  uint16_t index = 0;
  // Pins.
  bool powered_down = true;
  bool in_reset = false;
  // Group hold.
  std::array<group, GROUPS> groups;
  int recording = -1;
  // Streaming.
  sim_event_id frame_event = 0;
  sim_event_id vsync_event = 0;
  uint64_t frames = 0;
  uint32_t exposure_in_force = 0;   // sixteenths of a line, from the frame start before
  ov5653_frame_info last{};
  uint64_t period_rem = 0;
};

ov_model g_ov;
FILE* g_frame_log = nullptr;   // a line for each frame start (camsim's --sensor-log)

// Defective pixels of the array ("sensor defects N"): none until asked for, then N places drawn from the
// board's seed, alternately hot (full scale whatever the light) and dead (black), each at least a pixel
// of its own colour away from the next so that a correction has good neighbours.
std::vector<ov5653_defect> g_defects;
// The black level's rise with the analog gain ("sensor black_slope N"): N levels more for every whole
// 6 dB of gain; 0 (the default) keeps it at OV5653_BLACK_LEVEL whatever the gain.
uint32_t g_black_slope;
// The lens's fall-off ("sensor falloff N"): the light at a place of the array is 1 - N% x r^2 / 2, r the
// distance from the array's centre in half-widths and half-heights (N% at a corner); 0 none.
uint32_t g_falloff;
// The read noise ("sensor noise N"): every sample moves by a deviate of N levels' standard deviation,
// drawn from the frame's number and the sample's place, so a frame reads the same each time it is
// rendered and the next frame differs; 0 (the default) none.
uint32_t g_noise;

// The frame snapshot the record carries.
struct ov_frame_state {
  scene_state scene;
  double start_s;
  double line_s;
  double exposure_s;
  float gain[3];                           // analog gain x white balance x full scale, per colour
  double win_x0, win_y0, step_x, step_y;   // array position of delivered pixel (0, 0) and the step per pixel
  double shift_u, shift_v;                 // the chart moved by the camera's shake and pan at the frame's start
  uint32_t out_w, out_h;
  bool flip, mirror;
  vin_bayer_order order;
  float black;   // the black level of this frame's gain
  // A flash unit's light against the lamp's, per colour: a row's template level (the lamp's light over
  // the exposure) is multiplied by 1 + this x the flash light that fell in the row's exposure. 0 where
  // the lamp gives no light at all (the template then holds nothing to scale).
  float flash_factor[3];
};
static_assert(sizeof(ov_frame_state) <= VIN_SOURCE_STATE_BYTES);

uint16_t reg16(uint16_t r) { return static_cast<uint16_t>(g_ov.regs[r] << 8 | g_ov.regs[r + 1]); }

void load_defaults(ov_model& m) {
  m.regs.fill(0);
  m.regs[R_CHIP_ID_H] = static_cast<uint8_t>(m.chip_id >> 8);
  m.regs[R_CHIP_ID_L] = static_cast<uint8_t>(m.chip_id);
  m.regs[R_SYSTEM_CTRL] = SYSTEM_STANDBY | 0x02;
  // Full array, full resolution.
  auto set16 = [&](uint16_t r, uint16_t v) {
    m.regs[r] = static_cast<uint8_t>(v >> 8);
    m.regs[r + 1] = static_cast<uint8_t>(v);
  };
  set16(R_HW, OV5653_ARRAY_WIDTH);
  set16(R_VH, OV5653_ARRAY_HEIGHT);
  set16(R_HO, OV5653_ARRAY_WIDTH);
  set16(R_VO, OV5653_ARRAY_HEIGHT);
  set16(R_HTS, 0x1320);
  set16(R_VTS, 0x07aa);
  for (int c = 0; c < 3; c++) set16(static_cast<uint16_t>(R_AWB_GAIN + 2 * c), 0x400);
  m.regs[R_GAIN_L] = 0x00;
  m.regs[R_EXPOSURE + 1] = 0x10;   // 256 / 16 lines
  for (group& g : m.groups) g = group{};
  m.recording = -1;
}

bool answering() { return !g_ov.powered_down && !g_ov.in_reset; }

bool streaming() {
  return answering() && !(g_ov.regs[R_SYSTEM_CTRL] & SYSTEM_STANDBY) && rct_sensor_hz() != 0 && reg16(R_HTS) != 0 &&
         reg16(R_VTS) != 0;
}

void frame_start(void*, uint64_t);

void update_streaming() {
  bool on = streaming();
  if (on && !g_ov.frame_event) {
    // The first frame start comes a frame period after the sensor starts to read out.
    uint64_t hz = rct_sensor_hz();
    uint64_t lines = reg16(R_VTS) + reg16(R_EXTRA_LINES);
    sim_time_t period = static_cast<sim_time_t>(reg16(R_HTS) * lines * SIM_S / (4 * hz));
    g_ov.period_rem = 0;
    g_ov.frame_event = sim_schedule_in(period, frame_start, nullptr);
  } else if (!on && g_ov.frame_event) {
    sim_cancel(g_ov.frame_event);
    g_ov.frame_event = 0;
  }
}

void apply_group(group& g) {
  for (const reg_write& w : g.writes) g_ov.regs[w.reg] = w.value;
  g.writes.clear();
  g.launched = false;
}

void write_reg(uint16_t r, uint8_t v) {
  board_trace(TRACE_MODEL, 0x6f760000u | r, v);
  if (r == R_GROUP_ACCESS) {
    g_ov.regs[r] = v;
    int id = v & GROUP_ID_MASK;
    if (id >= GROUPS) return;
    if ((v & GROUP_LAUNCH) == GROUP_LAUNCH) {
      g_ov.recording = -1;
      g_ov.groups[id].launched = true;
      if (!streaming()) apply_group(g_ov.groups[id]);
    } else if ((v & GROUP_OP_MASK) == GROUP_END) {
      g_ov.recording = -1;
    } else if ((v & GROUP_OP_MASK) == 0) {
      g_ov.recording = id;
      g_ov.groups[id].writes.clear();
      g_ov.groups[id].launched = false;
    }
    return;
  }
  if (g_ov.recording >= 0) {
    group& g = g_ov.groups[g_ov.recording];
    if (g.writes.size() < GROUP_CAPACITY) g.writes.push_back({r, v});
    return;
  }
  if (r == R_CHIP_ID_H || r == R_CHIP_ID_L) return;
  if (r == R_SYSTEM_CTRL && (v & SYSTEM_SOFT_RESET)) {
    load_defaults(g_ov);
    g_ov.regs[R_SYSTEM_CTRL] = v & ~SYSTEM_SOFT_RESET;
  } else {
    g_ov.regs[r] = v;
  }
  update_streaming();
}

// I2C slave: two index bytes, then values with auto-increment.
void ov_start(void*, bool) { g_ov.index_got = 0; }
bool ov_write(void*, uint8_t byte) {
  if (!answering()) return false;
  if (g_ov.index_got < 2) {
    g_ov.index = static_cast<uint16_t>(g_ov.index_got == 0 ? byte << 8 : (g_ov.index & 0xff00) | byte);
    g_ov.index_got++;
    return true;
  }
  write_reg(g_ov.index++, byte);
  return true;
}
uint8_t ov_read(void*, bool) {
  if (!answering()) return 0xff;
  return g_ov.regs[g_ov.index++];
}
const i2c_slave_ops g_ov_ops = {ov_start, ov_write, ov_read, nullptr};

void pwdn_changed(int, bool level, void*) {
  g_ov.powered_down = level;
  if (level) load_defaults(g_ov);   // the supply is cut: nothing is kept
  update_streaming();
}

void reset_changed(int, bool level, void*) {
  g_ov.in_reset = !level;
  if (!level) load_defaults(g_ov);
  update_streaming();
}

void clock_changed(void*) { update_streaming(); }

void vsync_end(void*, uint64_t) {
  g_ov.vsync_event = 0;
  gpio_model_set_input(OV5653_VSYNC_GPIO, true);
}

double analog_gain() {
  uint32_t g = (g_ov.regs[R_GAIN_H] & 1u) << 8 | g_ov.regs[R_GAIN_L];
  double gain = (16.0 + (g & 0xf)) / 16.0;
  for (int b = 4; b <= 8; b++)
    if (g & (1u << b)) gain *= 2;
  if (g_ov.regs[R_ANALOG_3621] & A3621_BINNING) {
    if (!(g_ov.regs[R_ANALOG_3621] & A3621_GAIN_NOT_X2)) gain *= 2;
    if (g_ov.regs[R_ANALOG_3613] & A3613_GAIN_X2) gain *= 2;
  }
  return gain;
}

bool render_bayer(const vin_source_frame& f, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, void* out,
                  size_t stride);
bool render_bayer_looks(const vin_source_frame& f, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, void* out,
                        size_t stride, uint32_t* looks, const uint32_t* held);

void frame_start(void*, uint64_t) {
  g_ov.frame_event = 0;
  if (!streaming()) return;
  for (group& g : g_ov.groups)
    if (g.launched) apply_group(g);
  sim_time_t now = sim_now();
  uint64_t hz = rct_sensor_hz();
  uint32_t hts = reg16(R_HTS), vts = reg16(R_VTS), extra = reg16(R_EXTRA_LINES);
  // The period in whole nanoseconds, the remainders carried so that the rate does not drift.
  unsigned __int128 num = static_cast<unsigned __int128>(hts) * (vts + extra) * SIM_S + g_ov.period_rem;
  uint64_t den = 4 * hz;
  sim_time_t period = static_cast<sim_time_t>(num / den);
  g_ov.period_rem = static_cast<uint64_t>(num % den);
  double line_s = hts / static_cast<double>(den);

  ov5653_frame_info& info = g_ov.last;
  info.seq = static_cast<uint32_t>(++g_ov.frames);
  info.start = now;
  info.period = period;
  info.hts = hts;
  info.vts = vts;
  info.extra_lines = extra;
  uint32_t frame_lines = vts + extra;
  info.exposure_lines = std::min(g_ov.exposure_in_force >> 4, frame_lines);
  info.gain = analog_gain();
  // The scaler halves the line (0x5901 bit 2).
  info.width = reg16(R_HO) >> (g_ov.regs[R_SCALER] & SCALER_HALF ? 1 : 0);
  info.height = reg16(R_VO);
  info.flip = g_ov.regs[R_TIMING_CTRL] & TIMING_FLIP;
  info.mirror = g_ov.regs[R_TIMING_CTRL] & TIMING_MIRROR;
  // This frame start's exposure registers expose the next frame.
  g_ov.exposure_in_force =
      (g_ov.regs[R_EXPOSURE] & 0x0fu) << 16 | g_ov.regs[R_EXPOSURE + 1] << 8 | g_ov.regs[R_EXPOSURE + 2];
  if (g_frame_log)
    fprintf(g_frame_log, "%.6f %u %u %.9f %.6f\n", static_cast<double>(now) / SIM_S, info.seq, info.exposure_lines,
            line_s, info.gain);

  vin_source_frame f;
  f.width = info.width;
  f.height = info.height;
  f.format = VIN_FMT_BAYER16;
  f.bayer = info.flip ? VIN_BAYER_GRBG : VIN_BAYER_BGGR;
  f.seq = info.seq;
  f.start = now;
  f.line_time = static_cast<sim_time_t>(line_s * 1e9);
  f.render = render_bayer;
  f.render_looks = render_bayer_looks;
  ov_frame_state st{};
  st.scene = scene_seen();   // through the lens
  st.start_s = static_cast<double>(now) / SIM_S;
  st.line_s = line_s;
  st.exposure_s = info.exposure_lines * line_s;
  double wb[3] = {1, 1, 1};
  if (g_ov.regs[R_AWB_MANUAL] & 1u)
    for (int c = 0; c < 3; c++) wb[c] = (reg16(static_cast<uint16_t>(R_AWB_GAIN + 2 * c)) & 0xfff) / 1024.0;
  for (int c = 0; c < 3; c++)
    st.gain[c] = static_cast<float>(FULL_SCALE * info.gain * wb[c] * st.scene.brightness * st.scene.cast[c] *
                                    st.exposure_s / FULL_SCALE_EXPOSURE_S);
  double hw = reg16(R_HW), vh = reg16(R_VH);
  double hs = static_cast<int16_t>(reg16(R_HS)), vs = static_cast<int16_t>(reg16(R_VS));
  st.win_x0 = (OV5653_ARRAY_WIDTH - hw) / 2 + hs;
  st.win_y0 = (OV5653_ARRAY_HEIGHT - vh) / 2 + vs;
  st.step_x = info.width ? hw / info.width : 1;
  st.step_y = info.height ? vh / info.height : 1;
  st.out_w = info.width;
  st.out_h = info.height;
  st.flip = info.flip;
  st.mirror = info.mirror;
  st.order = f.bayer;
  st.black = static_cast<float>(ov5653_model_black_level(info.gain));
  const float* flash = flash_unit_colour();
  for (int c = 0; c < 3; c++) {
    const double lamp = double{st.scene.brightness} * st.scene.cast[c] * st.exposure_s;
    st.flash_factor[c] = lamp > 0 ? static_cast<float>(flash[c] / lamp) : 0.0f;
  }
  scene_motion(st.scene, st.start_s, &st.shift_u, &st.shift_v);
  std::memcpy(f.state, &st, sizeof st);

  gpio_model_set_input(OV5653_VSYNC_GPIO, false);
  if (g_ov.vsync_event) sim_cancel(g_ov.vsync_event);
  g_ov.vsync_event = sim_schedule_in(static_cast<sim_time_t>(VSYNC_LINES * line_s * 1e9), vsync_end, nullptr);
  board_trace(TRACE_MODEL, 0x6f76f500u, info.seq);
  vin_model_source_frame(VIN_PORT_SENSOR, f);
  g_ov.frame_event = sim_schedule_in(period, frame_start, nullptr);
}

// Colour (0 red, 1 green, 2 blue) at row parity p and column parity q of a frame of order o.
int bayer_colour(vin_bayer_order o, uint32_t p, uint32_t q) {
  static constexpr int COLOURS[5][2][2] = {
      {{1, 1}, {1, 1}}, {{0, 1}, {1, 2}}, {{1, 0}, {2, 1}}, {{1, 2}, {0, 1}}, {{2, 1}, {1, 0}}};
  uint32_t i = o <= VIN_BAYER_BGGR ? static_cast<uint32_t>(o) : 0u;
  return COLOURS[i][p & 1][q & 1];
}

// The template lines of a band, both row parities, as the frame's chart, light and window make them.
// A band whose look does not change with time keeps its lines from frame to frame until something
// they depend on changes (the key): only the moving bar and the clock are worked out every frame.
struct template_key {
  uint32_t x0 = 0, w = 0, out_w = 0;
  bool mirror = false;
  vin_bayer_order order = VIN_BAYER_NONE;
  double win_x0 = 0, step_x = 0, shift_u = 0, t = 0;   // t: the frame's time for a moving band, else 0
  float gain[3] = {0, 0, 0}, blur = 0, black = 0;
  uint8_t target = 0;
  bool operator==(const template_key&) const = default;
};
struct band_lines {
  bool valid = false;
  template_key key;
  uint32_t made = 0;                 // which making of a template this is (templated_look)
  std::vector<float> level[2];       // per row parity: the samples above black at the lamp's full light
  std::vector<uint16_t> steady[2];   // the same as delivered samples, for a row under steady light
};
// The fall-off's squared distance across, of each column of a row [x0, x0 + w): the same for every row
// of the frames of one window.
struct falloff_columns {
  double win_x0 = 0, step_x = 0;
  uint32_t out_w = 0, x0 = 0, w = 0;
  bool mirror = false, valid = false;
  std::vector<double> ax2;
};
struct render_cache {
  std::array<band_lines, SCENE_BANDS> bands;
  std::vector<double> u;
  std::vector<float> chan[3];
  falloff_columns falloff;
};
// The board's thread renders; a forked child starts with its own copy, which its keys still fit.
thread_local render_cache t_render;

// A delivered sample: black plus the level at the row's light, cut at full scale. One plain loop the
// compiler vectorises.
void expose_line(const float* level, float light, uint32_t w, float black_level, uint16_t* out) {
  const float black = black_level + 0.5f;
  for (uint32_t x = 0; x < w; x++) {
    float v = black + level[x] * light;
    out[x] = static_cast<uint16_t>(static_cast<int32_t>(v < FULL_SCALE ? v : FULL_SCALE));
  }
}

// The same under two lights, one for the even columns and one for the odd (a Bayer row's two colours).
void expose_line_pair(const float* level, const float light[2], uint32_t x0, uint32_t w, float black_level,
                      uint16_t* out) {
  const float black = black_level + 0.5f;
  for (uint32_t x = 0; x < w; x++) {
    float v = black + level[x] * light[(x0 + x) & 1];
    out[x] = static_cast<uint16_t>(static_cast<int32_t>(v < FULL_SCALE ? v : FULL_SCALE));
  }
}

// Every making of a band's template lines, on any thread, is counted: a row that is a template line as
// it stands has the look of that making and its row parity, the same from frame to frame while the
// template stands (among the latest 2^31 makings, no two share a look).
std::atomic<uint32_t> g_templates_made{0};
uint32_t templated_look(const band_lines& b, uint32_t row) { return 2 * b.made + (row & 1); }

const band_lines& lines_of(const ov_frame_state& st, int band, uint32_t x0, uint32_t w) {
  template_key key{x0,
                   w,
                   st.out_w,
                   st.mirror,
                   st.order,
                   st.win_x0,
                   st.step_x,
                   st.shift_u,
                   scene_band_moves(band) && !st.scene.still ? st.start_s : 0,
                   {st.gain[0], st.gain[1], st.gain[2]},
                   st.scene.blur,
                   st.black,
                   st.scene.target};
  band_lines& b = t_render.bands[band];
  if (b.valid && b.key == key) return b;
  const double array_w = OV5653_ARRAY_WIDTH;
  // Column u of every delivered column (the blur needs the whole line).
  std::vector<double>& u = t_render.u;
  u.resize(st.out_w);
  for (uint32_t x = 0; x < st.out_w; x++) {
    double dx = st.mirror ? st.out_w - 1 - x : x;
    u[x] = (st.win_x0 + (dx + 0.5) * st.step_x) / array_w - st.shift_u;
  }
  std::vector<float>* chan = t_render.chan;
  for (int c = 0; c < 3; c++) chan[c].assign(st.out_w, 0.0f);
  for (uint32_t x = 0; x < st.out_w; x++) {
    float rgb[3];
    scene_target_rgb(st.scene, band, u[x], st.start_s, rgb);
    for (int c = 0; c < 3; c++) chan[c][x] = rgb[c] * st.gain[c];
  }
  double pixels_across = array_w / st.step_x;   // delivered pixels the blur's picture width spans
  for (int c = 0; c < 3; c++) scene_blur_line(chan[c], st.scene, pixels_across);
  for (uint32_t parity = 0; parity < 2; parity++) {
    std::vector<float>& t = b.level[parity];
    t.resize(w);
    for (uint32_t x = 0; x < w; x++) t[x] = chan[bayer_colour(st.order, parity, x0 + x)][x0 + x];
    b.steady[parity].resize(w);
    expose_line(t.data(), 1.0f, w, st.black, b.steady[parity].data());
  }
  b.key = key;
  b.valid = true;
  b.made = g_templates_made.fetch_add(1, std::memory_order_relaxed) % 0x7fffffffu + 1;
  return b;
}

// The lens's fall-off on delivered row 'row', columns [x0, x0 + w): each sample's level above black scaled.
void apply_falloff(const ov_frame_state& st, uint32_t row, uint32_t x0, uint32_t w, uint16_t* line) {
  const double cx = OV5653_ARRAY_WIDTH / 2.0, cy = OV5653_ARRAY_HEIGHT / 2.0, k = g_falloff / 100.0 / 2.0;
  falloff_columns& c = t_render.falloff;
  if (!c.valid || c.win_x0 != st.win_x0 || c.step_x != st.step_x || c.out_w != st.out_w || c.mirror != st.mirror ||
      c.x0 != x0 || c.w != w) {
    c = falloff_columns{st.win_x0, st.step_x, st.out_w, x0, w, st.mirror, true, std::move(c.ax2)};
    c.ax2.resize(w);
    for (uint32_t i = 0; i < w; i++) {
      const double dx = st.mirror ? st.out_w - 1 - (x0 + i) : x0 + i;
      const double ax = (st.win_x0 + (dx + 0.5) * st.step_x - cx) / cx;
      c.ax2[i] = ax * ax;
    }
  }
  const double dy = st.flip ? st.out_h - 1 - row : row;
  const double ay = (st.win_y0 + (dy + 0.5) * st.step_y - cy) / cy, ay2 = ay * ay;
  const double* ax2 = c.ax2.data();
  for (uint32_t i = 0; i < w; i++) {
    const double f = 1.0 - k * (ax2[i] + ay2);
    const double v = st.black + (line[i] - st.black) * f + 0.5;
    line[i] = static_cast<uint16_t>(v < 0 ? 0 : v > FULL_SCALE ? FULL_SCALE : v);
  }
}

uint64_t mix64(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// The read noise on delivered row 'row', columns [x0, x0 + w): the sum of four uniform deviates (of
// variance 1/12 each) scaled to the noise's deviation, clipped to the sample range.
void apply_noise(uint32_t seq, uint32_t row, uint32_t x0, uint32_t w, uint16_t* line) {
  const double scale = g_noise * std::sqrt(3.0) / 65536.0;
  for (uint32_t i = 0; i < w; i++) {
    uint64_t h = mix64((uint64_t{seq} << 40) ^ (uint64_t{row} << 20) ^ (x0 + i));
    double sum = static_cast<double>(h & 0xffff) + static_cast<double>(h >> 16 & 0xffff) +
                 static_cast<double>(h >> 32 & 0xffff) + static_cast<double>(h >> 48) - 2 * 65535.0;
    long v = std::lround(line[i] + sum * scale);
    line[i] = static_cast<uint16_t>(std::clamp(v, 0L, static_cast<long>(FULL_SCALE)));
  }
}

// The defects on delivered row 'row', columns [x0, x0 + w), written over the line.
void apply_defects(const ov_frame_state& st, uint32_t row, uint32_t x0, uint32_t w, uint16_t* line) {
  const uint32_t dy = st.flip ? st.out_h - 1 - row : row;
  for (const ov5653_defect& d : g_defects) {
    double fy = (d.y - st.win_y0) / st.step_y, fx = (d.x - st.win_x0) / st.step_x;
    if (fy < 0 || fx < 0 || static_cast<uint32_t>(fy) != dy) continue;
    uint32_t dx = static_cast<uint32_t>(fx);
    if (dx >= st.out_w) continue;
    uint32_t x = st.mirror ? st.out_w - 1 - dx : dx;
    if (x < x0 || x >= x0 + w) continue;
    line[x - x0] = d.hot ? static_cast<uint16_t>(FULL_SCALE) : static_cast<uint16_t>(st.black);
  }
}

// A row's look: a row that is its band's template line as it stands (steady light, nothing applied
// over it) has its template's look (templated_look); any other row is its own (0). A row whose
// template the output's line already holds is left as it is.
bool render_bayer_looks(const vin_source_frame& f, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, void* out,
                        size_t stride, uint32_t* looks, const uint32_t* held) {
  ov_frame_state st;
  std::memcpy(&st, f.state, sizeof st);
  if (x0 + w > st.out_w || y0 + h > st.out_h || stride < w * 2u) return false;
  const double array_h = OV5653_ARRAY_HEIGHT;
  // A row of a band is its template line times the row's light; under steady light it is the
  // template's samples as they stand.
  for (uint32_t y = 0; y < h; y++) {
    uint32_t row = y0 + y;
    double dy = st.flip ? st.out_h - 1 - row : row;
    int band = scene_band((st.win_y0 + (dy + 0.5) * st.step_y) / array_h - st.shift_v);
    const band_lines& b = lines_of(st, band, x0, w);
    // The row is read out at the end of its line and exposed for the exposure time before that.
    double t1 = st.start_s + (row + 1) * st.line_s;
    float light = static_cast<float>(scene_light(st.scene, t1 - st.exposure_s, t1));
    auto* line = reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(out) + y * stride);
    const double flash = st.exposure_s > 0 ? flash_unit_light(t1 - st.exposure_s, t1) : 0;
    const uint32_t look =
        flash <= 0 && light == 1.0f && !g_falloff && !g_noise && g_defects.empty() ? templated_look(b, row) : 0;
    if (looks) looks[y] = look;
    if (look && held && held[y] == look) continue;
    if (flash > 0) {
      float lights[2];
      for (uint32_t q = 0; q < 2; q++)
        lights[q] = light + static_cast<float>(flash) * st.flash_factor[bayer_colour(st.order, row, q)];
      expose_line_pair(b.level[row & 1].data(), lights, x0, w, st.black, line);
    } else if (light == 1.0f)
      std::memcpy(line, b.steady[row & 1].data(), size_t{w} * 2);
    else
      expose_line(b.level[row & 1].data(), light, w, st.black, line);
    if (g_falloff) apply_falloff(st, row, x0, w, line);
    if (g_noise) apply_noise(f.seq, row, x0, w, line);
    if (!g_defects.empty()) apply_defects(st, row, x0, w, line);
  }
  return true;
}

bool render_bayer(const vin_source_frame& f, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, void* out,
                  size_t stride) {
  return render_bayer_looks(f, x0, y0, w, h, out, stride, nullptr, nullptr);
}

// "sensor defects N" | "sensor defects off" | "sensor black_slope N" | "sensor falloff N" | "sensor noise N"
bool sensor_verb(const std::string& args, std::string* error) {
  std::istringstream in(args);
  std::string what, n_word, rest;
  in >> what >> n_word;
  long n = n_word == "off" ? 0 : std::strtol(n_word.c_str(), nullptr, 10);
  bool number = !n_word.empty() && n_word.find_first_not_of("0123456789") == std::string::npos;
  bool ok = !(in >> rest) && ((what == "defects" && (n_word == "off" || (number && n <= 4096))) ||
                              (what == "black_slope" && number && n <= 64) ||
                              (what == "falloff" && number && n <= 90) || (what == "noise" && number && n <= 64));
  if (!ok) {
    *error =
        "sensor wants: defects N (0-4096) | defects off | black_slope N (0-64 levels a 6 dB) | falloff N (0-90 % at "
        "the corners) | noise N (0-64 levels of deviation)";
    return false;
  }
  if (board_verb_checking()) return true;
  if (what == "defects")
    ov5653_model_set_defects(static_cast<uint32_t>(n), board_cfg().seed);
  else if (what == "falloff")
    g_falloff = static_cast<uint32_t>(n);
  else if (what == "noise")
    g_noise = static_cast<uint32_t>(n);
  else
    g_black_slope = static_cast<uint32_t>(n);
  return true;
}

}   // namespace

void ov5653_attach() {
  if (g_ov.frame_event) sim_cancel(g_ov.frame_event);
  if (g_ov.vsync_event) sim_cancel(g_ov.vsync_event);
  uint16_t id = 0x5651;
  g_ov = ov_model{};
  g_ov.chip_id = id;
  load_defaults(g_ov);
  g_ov.powered_down = gpio_model_pin_level(OV5653_PWDN_GPIO);
  g_ov.in_reset = !gpio_model_pin_level(OV5653_RESET_GPIO);
  i2c_bus_add_slave(OV5653_I2C_BUS, OV5653_I2C_ADDR7, &g_ov_ops, nullptr);
  gpio_model_on_level(OV5653_PWDN_GPIO, pwdn_changed, nullptr);
  gpio_model_on_level(OV5653_RESET_GPIO, reset_changed, nullptr);
  rct_on_clock_change(clock_changed, nullptr);
  g_defects.clear();
  g_black_slope = 0;
  g_falloff = 0;
  g_noise = 0;
  board_register_verb("sensor", sensor_verb,
                      "defects N | defects off | black_slope N | falloff N   defective pixels, the black level's rise "
                      "with gain, the lens's fall-off");
}

void ov5653_model_set_defects(uint32_t n, uint64_t seed) {
  g_defects.clear();
  uint64_t r = seed * 0x9e3779b97f4a7c15ull + 0x5deece66dull;
  auto next = [&r] {
    r ^= r << 13;
    r ^= r >> 7;
    r ^= r << 17;
    return r;
  };
  // Away from the array's edges, where no readout of this build looks.
  const uint32_t margin = 16;
  for (uint32_t tries = 0; g_defects.size() < n && tries < n * 64; tries++) {
    uint32_t x = margin + static_cast<uint32_t>(next() % (OV5653_ARRAY_WIDTH - 2 * margin));
    uint32_t y = margin + static_cast<uint32_t>(next() % (OV5653_ARRAY_HEIGHT - 2 * margin));
    bool near = false;
    for (const ov5653_defect& d : g_defects)
      near = near || (std::abs(static_cast<int>(d.x) - static_cast<int>(x)) <= 4 &&
                      std::abs(static_cast<int>(d.y) - static_cast<int>(y)) <= 4);
    if (!near) g_defects.push_back({x, y, g_defects.size() % 2 == 0});
  }
}

const std::vector<ov5653_defect>& ov5653_model_defects() { return g_defects; }

uint32_t ov5653_model_black_level(double gain) {
  double db = gain > 0 ? 20.0 * std::log10(gain) : 0;
  uint32_t steps = db > 0 ? static_cast<uint32_t>(db / 6.0 + 1e-6) : 0;
  return OV5653_BLACK_LEVEL + g_black_slope * steps;
}

uint8_t ov5653_model_reg(uint16_t reg) { return g_ov.regs[reg]; }

void ov5653_model_set_chip_id(uint16_t id) {
  g_ov.chip_id = id;
  g_ov.regs[R_CHIP_ID_H] = static_cast<uint8_t>(id >> 8);
  g_ov.regs[R_CHIP_ID_L] = static_cast<uint8_t>(id);
}

bool ov5653_model_streaming() { return streaming(); }
uint64_t ov5653_model_frames() { return g_ov.frames; }
ov5653_frame_info ov5653_model_frame() { return g_ov.last; }

bool ov5653_model_set_frame_log(const char* path) {
  if (g_frame_log) fclose(g_frame_log);
  g_frame_log = path && *path ? fopen(path, "w") : nullptr;
  return !path || !*path || g_frame_log;
}
