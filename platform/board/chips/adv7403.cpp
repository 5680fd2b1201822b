// ADV7403 model: the two register maps, the lock of the composite source, the fields it sends.
#include "adv7403.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "board_trace.h"
#include "events.h"
#include "scene.h"
#include "soc/i2c.h"
#include "soc/vin.h"

namespace {

// Main map.
constexpr uint8_t R_MAP_SELECT = 0x0e;
constexpr uint8_t MAP_SECOND = 0x20;
constexpr uint8_t R_OUTPUT = 0x05;
constexpr uint8_t OUTPUT_COMPONENT = 0x01;   // the component processor drives the output
constexpr uint8_t R_POWER = 0x0f;
constexpr uint8_t POWER_RESET = 0x80;
constexpr uint8_t R_STATUS1 = 0x10;
constexpr uint8_t STATUS1_IN_LOCK = 0x01, STATUS1_FSC_LOCK = 0x04;
constexpr int STATUS1_STD_SHIFT = 4;
constexpr uint8_t STD_NTSC_M = 0, STD_PAL_BGHID = 4;
constexpr uint8_t R_MEASURE_B1 = 0xb1, R_MEASURE_B2 = 0xb2, R_MEASURE_B3 = 0xb3, R_MEASURE_B4 = 0xb4;
constexpr uint8_t MEASURE_VALID = 0x80;
constexpr uint8_t R_RATE_CA = 0xca, R_RATE_CB = 0xcb;
// Second map.
constexpr uint8_t R2_FIRST = 0x40, R2_LAST = 0x4c;
constexpr uint8_t R2_INT_STATUS1 = 0x42, R2_INT_CLEAR1 = 0x43;
constexpr uint8_t R2_RAW_STATUS = 0x49;
constexpr uint8_t INT_CVBS_LOCK = 0x01, INT_CVBS_UNLOCK = 0x02, INT_SYNC_LOCK = 0x10, INT_SYNC_UNLOCK = 0x08;
constexpr uint8_t RAW_CVBS_LOCKED = 0x07;

struct standard {
  uint32_t lines;   // per frame
  uint32_t field_lines[2];
  uint32_t active;             // picture lines per field
  uint32_t samples_per_line;   // 27 MHz samples (BT.656 bytes) per line, blanking included
};
constexpr standard NTSC = {525, {263, 262}, 240, 1716};
constexpr standard PAL = {625, {313, 312}, 288, 1728};
constexpr uint32_t ACTIVE_BYTES = 1440;
constexpr double SAMPLE_HZ = 27000000.0;

// A component standard on the decoder's 16-bit output: one pixel (its luma byte and one chroma byte)
// a clock. The picture lies where the driver's modes put their windows.
struct component_timing {
  uint32_t clocks;           // per line, blanking included
  uint32_t field_lines[2];   // a progressive frame's lines in [0]
  uint32_t x, y;             // the picture's first clock of a line and first line of a field
  uint32_t width, height;    // pixels, lines per field (per frame when progressive)
  uint64_t hz_num, hz_den;   // the pixel clock
  bool interlaced;
};
// Indexed by adv7403_component: 480p at 27 MHz, 720p and 1080i at 74.25 / 1.001 MHz (59.94 frames,
// 59.94 fields).
constexpr component_timing COMPONENT[] = {{},
                                          {858, {525, 0}, 52, 32, 720, 480, 27000000, 1, false},
                                          {1650, {750, 0}, 220, 22, 1280, 720, 74250000000, 1001, false},
                                          {2200, {563, 562}, 188, 20, 1920, 540, 74250000000, 1001, true}};

struct adv_model {
  std::array<uint8_t, 256> main{};
  std::array<uint8_t, 256> second{};
  uint8_t index = 0;
  int got = 0;
  adv7403_source source = ADV7403_SOURCE_NONE;
  bool locked = false;
  int forced_raw = -1;
  adv7403_component component = ADV7403_COMPONENT_NONE;
  sim_event_id lock_event = 0;
  sim_event_id field_event = 0;
  uint32_t field = 0;
  uint64_t fields = 0;
};
adv_model g_adv;

void defaults() {
  g_adv.main.fill(0);
  g_adv.second.fill(0);
  g_adv.locked = false;
}

const standard& std_of(adv7403_source s) { return s == ADV7403_SOURCE_PAL ? PAL : NTSC; }

void field_start(void*, uint64_t);

void stop_fields() {
  if (g_adv.field_event) sim_cancel(g_adv.field_event);
  g_adv.field_event = 0;
}

// A plugged component source reaches the output once the registers select the component processor.
bool component_out() { return g_adv.component != ADV7403_COMPONENT_NONE && (g_adv.main[R_OUTPUT] & OUTPUT_COMPONENT); }

// The fields (or frames) start when there is something to send; field_start stops when there is not.
void follow_output() {
  if (g_adv.field_event || !(g_adv.locked || component_out())) return;
  g_adv.field = 0;
  g_adv.field_event = sim_schedule_in(0, field_start, nullptr);
}

// The composite source's lock is the standard-definition core's: the synchronisation lock (bits 3 and 4)
// is the component processor's, which only a component source raises.
void lose_lock() {
  if (g_adv.locked) g_adv.second[R2_INT_STATUS1] |= INT_CVBS_UNLOCK;
  g_adv.locked = false;
  stop_fields();
}

void locked_now(void*, uint64_t) {
  g_adv.lock_event = 0;
  if (g_adv.source == ADV7403_SOURCE_NONE) return;
  g_adv.locked = true;
  g_adv.second[R2_INT_STATUS1] |= INT_CVBS_LOCK;
  follow_output();
}

// The source changed or the decoder restarted: it searches for the signal again.
void relock() {
  lose_lock();
  if (g_adv.lock_event) sim_cancel(g_adv.lock_event);
  g_adv.lock_event = g_adv.source == ADV7403_SOURCE_NONE ? 0 : sim_schedule_in(ADV7403_LOCK_TIME, locked_now, nullptr);
  follow_output();
}

uint8_t read_reg(uint8_t r) {
  bool second = (g_adv.main[R_MAP_SELECT] & MAP_SECOND) && r >= R2_FIRST && r <= R2_LAST;
  if (second) {
    if (r == R2_RAW_STATUS) {
      if (g_adv.forced_raw >= 0) return static_cast<uint8_t>(g_adv.forced_raw);
      return g_adv.locked ? RAW_CVBS_LOCKED : 0;
    }
    return g_adv.second[r];
  }
  if (r == R_STATUS1) {
    if (!g_adv.locked) return 0;
    uint8_t std = g_adv.source == ADV7403_SOURCE_PAL ? STD_PAL_BGHID : STD_NTSC_M;
    return static_cast<uint8_t>(STATUS1_IN_LOCK | STATUS1_FSC_LOCK | std << STATUS1_STD_SHIFT);
  }
  return g_adv.main[r];
}

void write_reg(uint8_t r, uint8_t v) {
  board_trace(TRACE_MODEL, 0x61640000u | r, v);
  bool second = (g_adv.main[R_MAP_SELECT] & MAP_SECOND) && r >= R2_FIRST && r <= R2_LAST;
  if (second) {
    if (r == R2_INT_CLEAR1)
      g_adv.second[R2_INT_STATUS1] &= static_cast<uint8_t>(~v);
    else if (r != R2_INT_STATUS1 && r != R2_RAW_STATUS)
      g_adv.second[r] = v;
    return;
  }
  if (r == R_STATUS1) return;
  if (r == R_POWER && (v & POWER_RESET)) {
    uint8_t keep_b1[6] = {g_adv.main[R_MEASURE_B1], g_adv.main[R_MEASURE_B2], g_adv.main[R_MEASURE_B3],
                          g_adv.main[R_MEASURE_B4], g_adv.main[R_RATE_CA],    g_adv.main[R_RATE_CB]};
    bool was = g_adv.locked;
    defaults();
    g_adv.locked = was;   // relock below reports the loss
    // The measurement follows the input, not the registers.
    g_adv.main[R_MEASURE_B1] = keep_b1[0];
    g_adv.main[R_MEASURE_B2] = keep_b1[1];
    g_adv.main[R_MEASURE_B3] = keep_b1[2];
    g_adv.main[R_MEASURE_B4] = keep_b1[3];
    g_adv.main[R_RATE_CA] = keep_b1[4];
    g_adv.main[R_RATE_CB] = keep_b1[5];
    g_adv.main[R_POWER] = v;
    relock();
    return;
  }
  g_adv.main[r] = v;
  if (r == R_OUTPUT) follow_output();
}

void adv_start(void*, bool) { g_adv.got = 0; }
bool adv_write(void*, uint8_t byte) {
  if (g_adv.got++ == 0) {
    g_adv.index = byte;
    return true;
  }
  write_reg(g_adv.index++, byte);
  return true;
}
uint8_t adv_read(void*, bool) { return read_reg(g_adv.index++); }
const i2c_slave_ops g_adv_ops = {adv_start, adv_write, adv_read, nullptr};

// ---- Fields ----

struct field_state {
  scene_state scene;
  double start_s;
  uint32_t line_bytes;   // of the delivered line
  uint32_t x0;           // bytes before the picture on a line
  uint32_t pixels;       // picture pixels per line
  uint32_t first;        // the picture's first line
  uint32_t active;       // picture lines per field (per frame when progressive)
  uint32_t field;
  uint32_t fields;   // 2 interlaced, 1 progressive
};
static_assert(sizeof(field_state) <= VIN_SOURCE_STATE_BYTES);

uint8_t clip8(double v) { return static_cast<uint8_t>(std::clamp(v + 0.5, 0.0, 255.0)); }

bool render_uyvy(const vin_source_frame& f, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, void* out,
                 size_t stride) {
  field_state st;
  std::memcpy(&st, f.state, sizeof st);
  if (x0 + w > st.line_bytes || y0 + h > f.height || (x0 & 3u) || (w & 3u) || stride < w) return false;
  const uint32_t PIXELS = st.pixels, picture_bytes = 2 * PIXELS;
  // One line of UYVY per chart band (and one of black), gamma-encoded as a camera would send it.
  std::array<std::vector<uint8_t>, SCENE_BANDS> lines;
  auto build = [&](int band) {
    std::vector<float> ch[3];
    for (auto& c : ch) c.resize(PIXELS);
    for (uint32_t x = 0; x < PIXELS; x++) {
      float rgb[3];
      scene_chart_rgb(band, (x + 0.5) / PIXELS, st.start_s, rgb);
      for (int c = 0; c < 3; c++) ch[c][x] = std::min(1.0f, rgb[c] * st.scene.brightness * st.scene.cast[c] / 0.9f);
    }
    for (auto& c : ch) scene_blur_line(c, st.scene, PIXELS);
    std::vector<uint8_t>& l = lines[band];
    l.resize(picture_bytes);
    for (uint32_t x = 0; x < PIXELS; x += 2) {
      double y[2], cb = 0, cr = 0;
      for (int k = 0; k < 2; k++) {
        double r = std::pow(ch[0][x + k], 0.45), g = std::pow(ch[1][x + k], 0.45), b = std::pow(ch[2][x + k], 0.45);
        y[k] = 0.299 * r + 0.587 * g + 0.114 * b;
        cb += (b - y[k]) / 1.772 / 2;
        cr += (r - y[k]) / 1.402 / 2;
      }
      l[2 * x] = clip8(128 + 224 * cb);
      l[2 * x + 1] = clip8(16 + 219 * y[0]);
      l[2 * x + 2] = clip8(128 + 224 * cr);
      l[2 * x + 3] = clip8(16 + 219 * y[1]);
    }
  };
  // The bytes of [x0, x0 + w) that hold the picture; the blanking around it is black.
  const uint32_t from = std::max(x0, st.x0), to = std::min(x0 + w, st.x0 + picture_bytes);
  for (uint32_t i = 0; i < h; i++) {
    uint8_t* dst = static_cast<uint8_t*>(out) + i * stride;
    for (uint32_t x = 0; x < w; x += 2) {
      dst[x] = 128;
      dst[x + 1] = 16;
    }
    uint32_t line = y0 + i;
    if (line < st.first || line >= st.first + st.active || from >= to) continue;
    uint32_t row = st.fields * (line - st.first) + st.field;
    int band = scene_band((row + 0.5) / (st.fields * st.active));
    if (lines[band].empty()) build(band);
    std::memcpy(dst + (from - x0), lines[band].data() + (from - st.x0), to - from);
  }
  return true;
}

// The output's next field: the component processor's frame (or field) while it drives the output,
// else the composite field while that source is locked.
void field_start(void*, uint64_t) {
  g_adv.field_event = 0;
  const bool component = component_out();
  if (!component && !g_adv.locked) return;
  vin_source_frame f;
  f.format = VIN_FMT_UYVY;
  f.seq = static_cast<uint32_t>(++g_adv.fields);
  f.start = sim_now();
  f.render = render_uyvy;
  field_state st{scene_now(), static_cast<double>(sim_now()) / SIM_S, 0, 0, 0, 0, 0, 0, 0};
  sim_time_t period;
  if (component) {
    const component_timing& t = COMPONENT[g_adv.component];
    if (!t.interlaced) g_adv.field = 0;
    uint32_t lines = t.field_lines[g_adv.field];
    f.width = t.clocks;
    f.height = lines;
    f.pixel_samples = true;
    f.interlaced = t.interlaced;
    f.line_time = static_cast<sim_time_t>(t.clocks * SIM_S * t.hz_den / t.hz_num);
    st.line_bytes = 2 * t.clocks;
    st.x0 = 2 * t.x;
    st.pixels = t.width;
    st.first = t.y;
    st.active = t.height;
    st.fields = t.interlaced ? 2 : 1;
    // Whole lines of the pixel clock: 750 lines of 1650 clocks at 74.25 / 1.001 MHz are 1001/60000 s.
    period = static_cast<sim_time_t>(uint64_t{lines} * t.clocks * SIM_S * t.hz_den / t.hz_num);
  } else {
    const standard& s = std_of(g_adv.source);
    uint32_t lines = s.field_lines[g_adv.field];
    f.width = ACTIVE_BYTES;
    f.height = lines;
    f.interlaced = true;
    f.line_time = static_cast<sim_time_t>(s.samples_per_line / SAMPLE_HZ * 1e9);
    st.line_bytes = ACTIVE_BYTES;
    st.pixels = ACTIVE_BYTES / 2;
    st.first = ADV7403_FIRST_ACTIVE_LINE;
    st.active = s.active;
    st.fields = 2;
    // Whole fields in 27 MHz samples: 263 + 262 lines of 1716 samples are 1001/30000 s exactly.
    period = static_cast<sim_time_t>(static_cast<uint64_t>(lines) * s.samples_per_line * SIM_S / 27000000);
  }
  f.field = g_adv.field;
  st.field = g_adv.field;
  std::memcpy(f.state, &st, sizeof st);
  vin_model_source_frame(VIN_PORT_BT656, f);
  if (f.interlaced) g_adv.field ^= 1u;
  g_adv.field_event = sim_schedule_in(period, field_start, nullptr);
}

// "cvbs ntsc|pal|none"
bool cvbs_verb(const std::string& args, std::string* error) {
  std::string a = args;
  while (!a.empty() && (a.back() == ' ' || a.back() == '\t')) a.pop_back();
  while (!a.empty() && (a.front() == ' ' || a.front() == '\t')) a.erase(0, 1);
  if (a == "ntsc")
    adv7403_model_set_source(ADV7403_SOURCE_NTSC);
  else if (a == "pal")
    adv7403_model_set_source(ADV7403_SOURCE_PAL);
  else if (a == "none")
    adv7403_model_set_source(ADV7403_SOURCE_NONE);
  else {
    *error = "cvbs wants ntsc, pal or none";
    return false;
  }
  return true;
}

// "ypbpr 480p|720p|1080i|none"
bool ypbpr_verb(const std::string& args, std::string* error) {
  std::string a = args;
  while (!a.empty() && (a.back() == ' ' || a.back() == '\t')) a.pop_back();
  while (!a.empty() && (a.front() == ' ' || a.front() == '\t')) a.erase(0, 1);
  static const std::pair<const char*, adv7403_component> NAMES[] = {{"480p", ADV7403_COMPONENT_480P},
                                                                    {"720p", ADV7403_COMPONENT_720P},
                                                                    {"1080i", ADV7403_COMPONENT_1080I},
                                                                    {"none", ADV7403_COMPONENT_NONE}};
  for (const auto& [name, c] : NAMES)
    if (a == name) {
      adv7403_model_set_component(c);
      return true;
    }
  *error = "ypbpr wants 480p, 720p, 1080i or none";
  return false;
}

}   // namespace

void adv7403_attach() {
  if (g_adv.lock_event) sim_cancel(g_adv.lock_event);
  stop_fields();
  g_adv = adv_model{};
  defaults();
  i2c_bus_add_slave(ADV7403_I2C_BUS, ADV7403_I2C_ADDR7, &g_adv_ops, nullptr);
  adv7403_register_verbs();
}

void adv7403_register_verbs() {
  board_register_verb("cvbs", cvbs_verb, "ntsc|pal|none   the composite source behind the video decoder");
  board_register_verb("ypbpr", ypbpr_verb, "480p|720p|1080i|none   the component source behind the video decoder");
}

void adv7403_model_set_source(adv7403_source s) {
  if (s == g_adv.source) return;
  g_adv.source = s;
  relock();
}

adv7403_source adv7403_model_source() { return g_adv.source; }
bool adv7403_model_locked() { return g_adv.locked; }

uint8_t adv7403_model_reg(int map, uint8_t reg) { return map ? g_adv.second[reg] : g_adv.main[reg]; }

void adv7403_model_force_raw_status(int value) { g_adv.forced_raw = value; }

void adv7403_model_set_measurement(uint16_t block, uint8_t sync, uint16_t lines, uint16_t rate_count) {
  g_adv.main[R_MEASURE_B1] = static_cast<uint8_t>(MEASURE_VALID | ((block >> 8) & 0x3f));
  g_adv.main[R_MEASURE_B2] = static_cast<uint8_t>(block);
  g_adv.main[R_MEASURE_B3] = static_cast<uint8_t>((sync << 3) | ((lines >> 8) & 0x7));
  g_adv.main[R_MEASURE_B4] = static_cast<uint8_t>(lines);
  g_adv.main[R_RATE_CA] = static_cast<uint8_t>((rate_count >> 8) & 0x1f);
  g_adv.main[R_RATE_CB] = static_cast<uint8_t>(rate_count);
}

uint64_t adv7403_model_fields() { return g_adv.fields; }

void adv7403_model_set_component(adv7403_component c) {
  // Each standard's measurement in the chip's 28.636 MHz clocks (27 MHz x 28636 / 27000): 480p a
  // 6840-clock block, 525 lines in 550 counted; 720p 4790 and 750; 1080i 6400 and 563 per field; the
  // rate count 1863 is 1756 at 27 MHz (59.94 Hz).
  struct measurement {
    uint16_t block;
    uint8_t sync;
    uint16_t lines;
  };
  static constexpr measurement M[] = {{0, 0, 0}, {7255, 6, 550}, {5081, 6, 750}, {6788, 20, 563}};
  if (c == g_adv.component) return;
  bool was = g_adv.component != ADV7403_COMPONENT_NONE;
  g_adv.component = c;
  if (c == ADV7403_COMPONENT_NONE) {
    for (uint8_t r : {R_MEASURE_B1, R_MEASURE_B2, R_MEASURE_B3, R_MEASURE_B4, R_RATE_CA, R_RATE_CB}) g_adv.main[r] = 0;
    if (was) g_adv.second[R2_INT_STATUS1] |= INT_SYNC_UNLOCK;
    return;
  }
  adv7403_model_set_measurement(M[c].block, M[c].sync, M[c].lines, 1863);
  g_adv.second[R2_INT_STATUS1] |= INT_SYNC_LOCK;
  follow_output();
}
