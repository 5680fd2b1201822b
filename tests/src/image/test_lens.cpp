// The motorised test lens: stepping focus and zoom motors that move toward their targets as the test's
// clock runs, limits, busy states, calibration data (the sharpest focus at each zoom point) and a
// mechanical shutter whose own delay the calibration has to find.
#include "test_lens.h"

#include <cmath>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include "platform/board/chips/scene.h"
#include "platform/dsp/dsp_aaa.h"

namespace {

// Simulates a lens driver whose state lives in the single global g. test_lens_attach resets it and
// registers OPS, and moves requested through those operations only set a motor's target. Positions
// change when test_lens_run_ms advances the clock, so a lens stays busy until the test runs time.
// Focus and zoom positions give a blur, and test_lens_af_stats renders a chart at that blur and
// measures it. test_af_rig::frame chains these steps once a frame and feeds the kernel a delayed
// picture.
struct motor {
  uint32_t position, target, speed;   // speed in motor steps a second
  double carry;
};

struct lens_state {
  test_lens_config cfg;
  motor focus, zoom;
  uint16_t delay;
  uint32_t moves;
  bool shutter_armed;
};
lens_state g;

constexpr uint32_t ZOOM_POINTS = 12;

uint32_t zoom_point_position(uint32_t i) {
  const uint32_t lo = g.cfg.zoom_point_first >= 0 ? static_cast<uint32_t>(g.cfg.zoom_point_first) : g.cfg.zoom_min;
  const uint32_t hi = g.cfg.zoom_point_last >= 0 ? static_cast<uint32_t>(g.cfg.zoom_point_last) : g.cfg.zoom_max;
  // Multiplying before dividing keeps the integer spacing exact and puts the last point on hi: a
  // span of 0 to 1100 gives 0, 100, 200 up to 1100. The subtraction is unsigned, so hi must not
  // lie below lo.
  return lo + (hi - lo) * i / (ZOOM_POINTS - 1);
}

void info(lens_info* i) {
  memset(i, 0, sizeof *i);
  i->caps = g.cfg.caps;
  i->one = 1;
  i->kind = g.cfg.kind;
  i->ranges[3] = g.cfg.zoom_min;
  i->ranges[4] = g.cfg.zoom_max;
  i->ranges[7] = g.cfg.near_end;
  i->focus_end = g.cfg.far_end;
  i->zoom_speed = g.cfg.zoom_speed;
  i->focus_speed = g.cfg.focus_speed;
  // This is the delay last given to set_delay, 0 after attaching. The shutter's real delay is not
  // reported by any lens operation.
  i->mshutter_delay = g.delay;
  i->step_unit = g.cfg.unit;
}
int zoom_status(lens_zoom_status* s) {
  *s = {};
  s->position = static_cast<uint16_t>(g.zoom.position);
  s->position_steps = g.zoom.position;
  s->busy = g.zoom.position != g.zoom.target;
  return 0;
}
int focus_status(lens_focus_status* s) {
  *s = {};
  s->words[0] = g.focus.position;
  s->words[1] = g.cfg.near_limit;
  // The search limits may be narrower than the travel: with the defaults 40 and 1960 are reported,
  // while focus_move lets the motor reach 0 and 2000.
  s->words[2] = g.cfg.far_limit;
  s->words[3] = g.cfg.far_limit;
  s->words[4] = g.cfg.near_limit;
  s->h[0] = g.focus.position != g.focus.target;
  return 0;
}
uint32_t clamp(int64_t v, uint32_t lo, uint32_t hi) { return v < lo ? lo : v > hi ? hi : static_cast<uint32_t>(v); }
void start(motor& m, int dir, uint32_t speed, uint32_t steps, uint32_t lo, uint32_t hi) {
  // The sum is signed and 64 bits wide so that a move past zero clamps instead of wrapping: from
  // 100, 300 steps down give -200, which becomes lo. It counts from the present position, so a new
  // move replaces one still running.
  m.target = clamp(int64_t{m.position} + int64_t{dir} * steps, lo, hi);
  m.speed = speed && speed < g.cfg.max_steps_per_s ? speed : g.cfg.max_steps_per_s;
  m.carry = 0;
}
int focus_move(int dir, uint32_t speed, uint32_t steps) {
  // A lens may have its near end above its far end; clamp needs the two in ascending order.
  const uint32_t lo = g.cfg.near_end < g.cfg.far_end ? g.cfg.near_end : g.cfg.far_end;
  const uint32_t hi = g.cfg.near_end < g.cfg.far_end ? g.cfg.far_end : g.cfg.near_end;
  start(g.focus, dir, speed, steps, lo, hi);
  g.moves++;
  return 0;
}
int zoom_move(int dir, uint32_t speed, uint32_t steps) {
  start(g.zoom, dir, speed, steps, g.cfg.zoom_min, g.cfg.zoom_max);
  return 0;
}
// Gives the true sharpest focus in motor steps, without stored_shift, whereas calib_control's
// stored curve is in focus steps. An index past the last point returns -1 and leaves *out
// untouched.
int lookup(uint32_t index, uint32_t position, uint32_t* out) {
  if (index >= ZOOM_POINTS) return -1;
  *out = test_lens_best(zoom_point_position(index));
  return zoom_point_position(index) > position ? 1 : 0;
}
// The calibration data: the number of zoom points, then their zoom positions from 0x204.
int calib_data(void* out) {
  // The caller's buffer must hold at least 0x234 bytes: twelve 4-byte positions from 0x204. The
  // bytes between the count and the table are not written.
  auto* b = static_cast<uint8_t*>(out);
  b[0] = ZOOM_POINTS;
  for (uint32_t i = 0; i < ZOOM_POINTS; i++) {
    const uint32_t p = zoom_point_position(i);
    memcpy(b + 0x204 + 4 * i, &p, 4);
  }
  return 0;
}
int calib_control(int command, int argument) {
  switch (command) {
    case 0x0d: return ZOOM_POINTS;
    case 0x0e:
      return argument >= 0 && argument < static_cast<int>(ZOOM_POINTS) ? static_cast<int>(zoom_point_position(argument))
                                                                       : -1;
    case 0x0c: return g.cfg.zoom_offset;
    case 0x24: return 1000 + 3 * argument;
    case 0x25: return 20 + argument;
    case 0x0f: return 40 + g.cfg.fno_per_zoom_point * argument;
    case 0x22:
    case 0x23: return argument >= 0 && argument < static_cast<int>(ZOOM_POINTS) ? test_lens_stored_focus(argument) : -1;
    default: return -1;
  }
}
int shutter(int close) {
  if (!(g.cfg.caps & LENS_CAP_MSHUTTER)) return -1;
  g.shutter_armed = close != 0;
  return 0;
}
int set_delay(uint16_t d) {
  g.delay = d;
  return 0;
}
int hook() { return -1; }

// The initialisers are positional and must follow the field order of lens_ops. zoom_move and
// focus_move have the same signature, so swapping them would still compile.
const lens_ops OPS = {info,       zoom_status,   focus_status, zoom_move, focus_move, lookup,
                      calib_data, calib_control, shutter,      set_delay, hook};

void run(motor& m, uint32_t ms) {
  if (m.position == m.target) return;
  // The carry keeps the fraction of a step between calls, so slow motors don't lose distance: 100
  // steps a second over 33 ms is 3.3, which moves 3 and keeps 0.3.
  m.carry += static_cast<double>(m.speed) * ms / 1000.0;
  const auto n = static_cast<uint32_t>(m.carry);
  m.carry -= n;
  const uint32_t left = m.target > m.position ? m.target - m.position : m.position - m.target;
  // Limiting the travel to what is left makes the motor land exactly on its target, which the busy
  // checks rely on, as they compare for equality.
  const uint32_t go = n < left ? n : left;
  m.position = m.target > m.position ? m.position + go : m.position - go;
}

}   // namespace

void test_lens_attach(const test_lens_config& c) {
  g = {};
  g.cfg = c;
  // Position and target start equal, so a newly attached lens is idle at its near end and lowest
  // zoom.
  g.focus = {c.near_end, c.near_end, 0, 0};
  g.zoom = {c.zoom_min, c.zoom_min, 0, 0};
  lens_register(&OPS);
}
void test_lens_detach() { lens_register(nullptr); }
const test_lens_config& test_lens_config_now() { return g.cfg; }
void test_lens_run_ms(uint32_t ms) {
  run(g.focus, ms);
  run(g.zoom, ms);
}
uint32_t test_lens_focus() { return g.focus.position; }
uint32_t test_lens_zoom() { return g.zoom.position; }
// Setting the target as well leaves the motor at rest. This skips the range clamp and doesn't
// count as a move.
void test_lens_set_focus(uint32_t p) { g.focus.position = g.focus.target = p; }
bool test_lens_busy() { return g.focus.position != g.focus.target || g.zoom.position != g.zoom.target; }
uint32_t test_lens_moves() { return g.moves; }
bool test_lens_shutter_armed() { return g.shutter_armed; }

uint32_t test_lens_best(uint32_t zoom) {
  const double z = static_cast<double>(zoom) - g.cfg.zoom_min;
  // With the defaults, zoom 400 gives 1236 + 100 = 1336. A negative offset wraps in the cast, and
  // the unsigned addition wraps it back, so the result holds as long as the sum itself isn't
  // negative.
  return g.cfg.best + static_cast<uint32_t>(std::lround(g.cfg.best_per_zoom * z + g.cfg.best_per_zoom2 * z * z));
}
uint32_t test_lens_zoom_point(uint32_t i) { return zoom_point_position(i); }
int32_t test_lens_stored_focus(uint32_t i) {
  return static_cast<int32_t>(test_lens_best(zoom_point_position(i)) / g.cfg.unit) + g.cfg.stored_shift;
}
uint32_t test_lens_focus_value() {
  img_aaa_stat_buf_t st;
  test_lens_af_stats(test_lens_blur(g.focus.position, g.zoom.position), 1.0, &st, TEST_FRAME_W / 2, TEST_FRAME_H / 2);
  uint32_t sum = 0;
  // The 8 x 5 tiles take 8 bytes each, with the value read low byte first from byte 4 of the tile.
  for (uint32_t t = 0; t < 40; t++) {
    const uint8_t* p = st.bytes + IMG_AAA_AF_OFFSET + 8 * t + 4;
    sum += static_cast<uint32_t>(p[0] | p[1] << 8);
  }
  return sum / 40;
}
double test_lens_blur(uint32_t focus, uint32_t zoom) {
  // The subtraction is done in doubles because unsigned values would wrap for a focus below the
  // peak. With the defaults, 100 steps off give 0.025, and the cap of 0.2 is reached at 800.
  const double off = std::fabs(static_cast<double>(focus) - static_cast<double>(test_lens_best(zoom)));
  const double b = off * g.cfg.blur_per_step;
  return b < g.cfg.blur_max ? b : g.cfg.blur_max;
}
double test_lens_shutter_exposure() {
  return 1.0 + (static_cast<double>(g.cfg.shutter_delay) - g.delay) * g.cfg.exposure_per_delay;
}

void test_lens_af_stats(double blur, double light, img_aaa_stat_buf_t* out, uint32_t width, uint32_t height) {
  // A picture of one blur, light and size is measured once.
  static std::map<std::tuple<double, double, uint32_t>, img_aaa_stat_buf_t> measured;
  const auto key = std::make_tuple(blur, light, width);
  const auto hit = measured.find(key);
  if (hit != measured.end()) {
    *out = hit->second;
    return;
  }
  const uint32_t W = width, H = height;
  std::vector<uint16_t> raw(size_t{W} * H);
  scene_state s;
  // Rows of one band look the same along u: one blurred line a band. The blur's half width in pixels
  // is fractional: the mix of the two whole widths around it, so that the sharpness changes smoothly.
  const double r = blur * W;
  const auto r0 = static_cast<uint32_t>(r);
  // A blur of 0.005 at width 480 gives r = 2.4, so the line is 0.6 of the blur of width 2 and 0.4
  // of that of width 3.
  const double frac = r - r0;
  std::vector<std::vector<float>> lines(SCENE_BANDS);
  for (int band = 0; band < SCENE_BANDS; band++) {
    std::vector<float> sharp(W);
    for (uint32_t x = 0; x < W; x++) {
      float rgb[3];
      scene_chart_rgb(band, (x + 0.5) / W, 0.0, rgb);
      sharp[x] = rgb[1];
    }
    std::vector<float> lo = sharp, hi = sharp;
    s.blur = static_cast<float>(r0 / static_cast<double>(W));
    scene_blur_line(lo, s, W);
    s.blur = static_cast<float>((r0 + 1) / static_cast<double>(W));
    scene_blur_line(hi, s, W);
    lines[band].resize(W);
    for (uint32_t x = 0; x < W; x++) lines[band][x] = static_cast<float>(lo[x] * (1 - frac) + hi[x] * frac);
  }
  for (uint32_t y = 0; y < H; y++) {
    const std::vector<float>& line = lines[scene_band((y + 0.5) / H)];
    for (uint32_t x = 0; x < W; x++) {
      // The picture has a floor of 16 and clips at 1023, the 10-bit maximum: a line value of 0.5
      // at light 1 gives 466.
      const double v = 16 + line[x] * light * 900;
      raw[size_t{y} * W + x] = static_cast<uint16_t>(v > 1023 ? 1023 : v);
    }
  }
  // The statistics set-up: AF on, 8 x 5 tiles over the picture (in quads), values at an eighth.
  uint8_t setup[64] = {};
  setup[6] = 1;
  auto wr = [&](uint32_t at, uint16_t v) {
    setup[at] = static_cast<uint8_t>(v);
    setup[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  wr(42, 8);
  wr(44, 5);
  // Tile sizes are in quads, hence the halving: 480 x 270 gives tiles of 30 x 27. A remainder of
  // the division stays outside the grid.
  wr(50, W / 2 / 8);
  wr(52, H / 2 / 5);
  wr(58, 9);
  uint8_t block[DSP_AAA_BLOCK_BYTES];
  dsp_aaa_compute(raw.data(), W, H, VIN_BAYER_RGGB, setup, block);
  memset(out, 0, sizeof *out);
  memcpy(out->bytes, block, sizeof out->bytes < sizeof block ? sizeof out->bytes : sizeof block);
  measured[key] = *out;
}

void test_af_rig::frame(uint8_t cmd) {
  test_lens_run_ms(33);
  blurs.push_back(test_lens_blur(test_lens_focus(), test_lens_zoom()));
  if (blurs.size() > 8) blurs.pop_front();
  // The newest blur is at the back, so with five entries index 1 is used, three frames before.
  // Until there are four entries the oldest stands in. The queue's cap of 8 must stay above LAG.
  const double b = blurs.size() > LAG ? blurs[blurs.size() - 1 - LAG] : blurs.front();
  img_aaa_stat_buf_t st;
  test_lens_af_stats(b, light, &st);
  info.caf_enables = enables;
  img_af_frame_step(&info, &st, fps, exposure, cmd);
  const uint8_t s = state_of();
  // Only changes are recorded, so a test compares the path of states and not the frames spent in
  // each. state_of must be set before the first frame.
  if (states.empty() || states.back() != s) states.push_back(s);
}

bool test_af_rig::until(uint8_t cmd, uint8_t state, int n) {
  // A frame runs before the first check, so a state already reached still costs one frame, and n =
  // 0 returns false.
  for (int i = 0; i < n; i++) {
    frame(cmd);
    if (state_of() == state && !test_lens_busy()) return true;
  }
  return false;
}
