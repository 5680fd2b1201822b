// The test chart and its lamp. Sources snapshot the scene at a frame start and render from the
// snapshot, so a frame shows the light of its own time whenever it is rendered.
#include "scene.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>

#include "events.h"
#include "sim.h"

namespace {

// The live scene. scene_verb and scene_set replace it whole, and scene_now and scene_seen hand out
// copies, so a snapshot already taken keeps its values when the scene changes later.
scene_state g_scene;
float (*g_lens_blur)(const scene_state&);

struct band_rows {
  double v0, v1;
};
// Bands 1-4 (band 0 is whatever lies between them).
constexpr band_rows BANDS[SCENE_BANDS] = {
    {0, 0}, {0.25, 0.36}, {0.37, 0.47}, {SCENE_MOVING_V0, SCENE_MOVING_V1}, {SCENE_CLOCK_V0, SCENE_CLOCK_V1}};

constexpr float BACKGROUND = 0.18f;
constexpr float WHITE = 0.90f, BLACK = 0.03f;
constexpr float BARS[8][3] = {{WHITE, WHITE, WHITE}, {0.75f, 0.75f, BLACK}, {BLACK, 0.75f, 0.75f},
                              {BLACK, 0.75f, BLACK}, {0.75f, BLACK, 0.75f}, {0.75f, BLACK, BLACK},
                              {BLACK, BLACK, 0.75f}, {BLACK, BLACK, BLACK}};
constexpr int STEPS = 16;
constexpr float MOVING_BAND = 0.08f;
constexpr double BAR_SPEED = 0.25;   // picture widths a second
constexpr double BAR_WIDTH = 0.05;
constexpr double PI = 3.14159265358979323846;

// The added 1e-6 keeps a product that rounding left a hair under a whole millisecond from flooring
// to the one before. Going through 64 bits makes the count wrap at 2^32 ms instead of overflowing
// the conversion; t must not be negative.
uint32_t clock_ms(double t) { return static_cast<uint32_t>(static_cast<uint64_t>(std::floor(t * 1000.0 + 1e-6))); }

// The CIE standard illuminants as the sensor sees them (the white balance's tuning is made from the
// same casts).
struct lamp {
  const char* name;
  float r, g, b;
};
constexpr lamp LAMPS[] = {
#include "tools/aaatuning/lamps.inc"
};

// "scene brightness F" | "scene cast R G B" | "scene lamp A|D50|D65|F2|F7|F11" | "scene flicker off|50|60 [DEPTH]" |
// "scene blur F" | "scene distance D" | "scene still|moving" | "scene reset"
bool scene_verb(const std::string& args, std::string* error) {
  std::istringstream in(args);
  std::string what;
  in >> what;
  // Edits go to a copy, so a line that fails halfway leaves the live scene as it was.
  scene_state s = g_scene;
  bool ok = true;
  if (what == "brightness") {
    ok = static_cast<bool>(in >> s.brightness) && s.brightness >= 0;
  } else if (what == "cast") {
    ok = static_cast<bool>(in >> s.cast[0] >> s.cast[1] >> s.cast[2]) && s.cast[0] >= 0 && s.cast[1] >= 0 &&
         s.cast[2] >= 0;
  } else if (what == "lamp") {
    std::string name;
    ok = false;
    if (in >> name) {
      for (const lamp& l : LAMPS) {
        if (name != l.name) continue;
        s.cast[0] = l.r;
        s.cast[1] = l.g;
        s.cast[2] = l.b;
        ok = true;
      }
    }
  } else if (what == "flicker") {
    std::string hz;
    in >> hz;
    if (hz == "off" || hz == "0") {
      s.flicker_hz = 0;
      s.flicker_depth = 0;
    } else if (hz == "50" || hz == "60") {
      s.flicker_hz = static_cast<uint32_t>(std::atoi(hz.c_str()));
      s.flicker_depth = 0.8f;
      float depth;
      if (in >> depth) s.flicker_depth = depth;
      // A depth of at most 1 keeps the light in scene_light from going negative at the bottom of
      // the flicker.
      ok = s.flicker_depth >= 0 && s.flicker_depth <= 1;
    } else {
      ok = false;
    }
  } else if (what == "blur") {
    ok = static_cast<bool>(in >> s.blur) && s.blur >= 0 && s.blur < 0.5f;
  } else if (what == "distance") {
    ok = static_cast<bool>(in >> s.distance) && s.distance >= 0.1f && s.distance <= 1000.0f;
  } else if (what == "still" || what == "moving") {
    s.still = what == "still";
  } else if (what == "flat" || what == "dark" || what == "chart") {
    s.target = what == "flat" ? SCENE_FLAT : what == "dark" ? SCENE_DARK : SCENE_CHART;
  } else if (what == "shake") {
    // "shake off" | "shake AU AV HZ": amplitudes up to a fifth of the picture, 0.05-30 Hz.
    const double now = static_cast<double>(sim_now()) / SIM_S;
    std::string first;
    in >> first;
    if (first == "off") {
      s.shake[0] = s.shake[1] = s.shake_hz = 0;
    } else {
      // The first word was taken as text to test for "off", so the number in it is parsed from a
      // stream of its own.
      std::istringstream a(first);
      ok = static_cast<bool>(a >> s.shake[0]) && static_cast<bool>(in >> s.shake[1] >> s.shake_hz) &&
           std::fabs(s.shake[0]) <= 0.2f && std::fabs(s.shake[1]) <= 0.2f && s.shake_hz >= 0.05f && s.shake_hz <= 30.0f;
      // The sine in scene_motion counts from here, so the new swing starts at zero offset.
      s.shake_from = now;
    }
  } else if (what == "pan") {
    // "pan off" (the chart stays where the pan left it) | "pan VU VV": up to a picture a second.
    const double now = static_cast<double>(sim_now()) / SIM_S;
    // Bank the distance covered at the old speed before the speed changes, or the picture would
    // jump. A pan of 0.1 begun at 2 s and changed at 5 s adds 0.3 to the base.
    for (int a = 0; a < 2; a++) s.pan_base[a] += s.pan[a] * (now - s.pan_from);
    s.pan_from = now;
    std::string first;
    in >> first;
    if (first == "off") {
      s.pan[0] = s.pan[1] = 0;
    } else {
      std::istringstream a(first);
      ok = static_cast<bool>(a >> s.pan[0]) && static_cast<bool>(in >> s.pan[1]) && std::fabs(s.pan[0]) <= 1.0f &&
           std::fabs(s.pan[1]) <= 1.0f;
    }
  } else if (what == "reset") {
    s = scene_state{};
  } else {
    ok = false;
  }
  std::string rest;
  // Leftover words make the whole line fail: "still 5" is rejected.
  if (ok && (in >> rest)) ok = false;
  if (!ok) {
    *error =
        "scene wants: brightness F | cast R G B | lamp A|D50|D65|F2|F7|F11 | flicker off|50|60 [depth 0-1] | blur F "
        "(0-0.5 of the width) | distance D (0.1-1000 m) | still | moving | flat | dark | chart | shake AU AV HZ (up to "
        "0.2 of the picture, 0.05-30 Hz) | shake off | pan VU VV (up to a picture a second) | pan off | reset";
    return false;
  }
  // The script's lines are checked when it is read: a scene line takes effect only at its time.
  if (!board_verb_checking()) g_scene = s;
  return true;
}

}   // namespace

// Clears the lens callback too, so a lens has to be set after this call.
void scene_attach() {
  g_scene = scene_state{};
  g_lens_blur = nullptr;
  scene_register_verbs();
}

void scene_register_verbs() {
  board_register_verb(
      "scene", scene_verb,
      "brightness F | cast R G B | lamp A|D50|D65|F2|F7|F11 | flicker off|50|60 [depth] | blur F | "
      "distance D | still | moving | flat | dark | chart | shake AU AV HZ | shake off | pan VU VV | pan off | reset   "
      "the chart's light, or a flat grey card, or a capped lens, and the camera's shake and pan");
}

scene_state scene_now() { return g_scene; }

void scene_set_lens(float (*blur)(const scene_state& s)) { g_lens_blur = blur; }
// The wider of the scene's own blur and the lens's wins; they are not added. The result goes into
// the copy only: stored in g_scene, it would keep the blur from shrinking again when the lens
// gives less.
scene_state scene_seen() {
  scene_state s = g_scene;
  if (g_lens_blur) s.blur = std::max(s.blur, g_lens_blur(s));
  return s;
}

// A still chart is drawn as at time 0, which freezes both the moving bar and the clock. The flat
// and dark targets ignore band, u and t.
void scene_target_rgb(const scene_state& s, int band, double u, double t, float rgb[3]) {
  if (s.target == SCENE_CHART) {
    scene_chart_rgb(band, u, s.still ? 0.0 : t, rgb);
    return;
  }
  const float v = s.target == SCENE_FLAT ? SCENE_FLAT_REFLECTANCE : 0.0f;
  rgb[0] = rgb[1] = rgb[2] = v;
}
void scene_set(const scene_state& s) { g_scene = s; }

int scene_band(double v) {
  // Starts at 1 because entry 0 is a placeholder. The top row belongs to a band and the end row
  // does not: 0.25 gives band 1, 0.36 gives band 0.
  for (int b = 1; b < SCENE_BANDS; b++)
    if (v >= BANDS[b].v0 && v < BANDS[b].v1) return b;
  return 0;
}

// Must name the bands whose colour depends on t in scene_chart_rgb.
bool scene_band_moves(int band) { return band == 3 || band == 4; }

void scene_chart_rgb(int band, double u, double t, float rgb[3]) {
  float grey = BACKGROUND;
  switch (band) {
    case 1: {
      // Positions off the picture take the end bars, which also keeps the index inside BARS. For
      // example, u = 0.3 gives 2.4, bar 2.
      int bar = u <= 0 ? 0 : u >= 1 ? 7 : static_cast<int>(u * 8);
      for (int c = 0; c < 3; c++) rgb[c] = BARS[bar][c];
      return;
    }
    case 2: {
      int step = u <= 0 ? 0 : u >= 1 ? STEPS - 1 : static_cast<int>(u * STEPS);
      grey = BLACK + (WHITE - BLACK) * static_cast<float>(step) / (STEPS - 1);
      break;
    }
    case 3: {
      // The bar's left edge, wrapped to 0-1: at 5 s it has gone 1.25 widths and stands at 0.25. It
      // crosses the picture every 4 s.
      double p = BAR_SPEED * t - std::floor(BAR_SPEED * t);
      double d = u - p;
      // Carries a bar that runs off the right edge on at the left: with p = 0.98, u = 0.01 gives d
      // = 0.03, still inside the bar.
      if (d < 0) d += 1;
      grey = d < BAR_WIDTH ? WHITE : MOVING_BAND;
      break;
    }
    case 4: {
      // The strip is a white cell, the bits of clock_ms from the highest down, and a black cell.
      // Cell n shows bit 32 - n, so at 5 ms cells 30 and 32 are white. scene_read_clock gets the
      // same number back only with 34 cells in all.
      double c = (u - SCENE_CLOCK_U0) / (SCENE_CLOCK_U1 - SCENE_CLOCK_U0) * SCENE_CLOCK_CELLS;
      if (c < 0 || c >= SCENE_CLOCK_CELLS) break;
      int cell = static_cast<int>(c);
      if (cell == 0)
        grey = WHITE;
      else if (cell == SCENE_CLOCK_CELLS - 1)
        grey = BLACK;
      else
        grey = (clock_ms(t) >> (32 - cell)) & 1u ? WHITE : BLACK;
      break;
    }
    default: break;
  }
  rgb[0] = rgb[1] = rgb[2] = grey;
}

void scene_motion(const scene_state& s, double t, double* du, double* dv) {
  const double swing = s.shake_hz > 0 ? std::sin(2 * PI * s.shake_hz * (t - s.shake_from)) : 0.0;
  double d[2];
  // Both axes share one sine, so the shake runs along a straight line.
  for (int a = 0; a < 2; a++) d[a] = s.pan_base[a] + s.pan[a] * (t - s.pan_from) + s.shake[a] * swing;
  *du = d[0];
  *dv = d[1];
}

// The mean of 1 + depth x cos(wt) over the exposure, taken from its integral. At 50 Hz the light
// repeats every 10 ms, so an exposure of 10 ms or a multiple gives 1.0 whatever its start.
double scene_light(const scene_state& s, double t0, double t1) {
  if (s.flicker_hz == 0 || s.flicker_depth == 0) return 1.0;
  double w = 4 * PI * s.flicker_hz;   // the lamp flickers at twice the mains frequency
  // Too short an interval to divide by, so the light at that instant is used.
  if (t1 - t0 < 1e-9) return 1.0 + s.flicker_depth * std::cos(w * t1);
  return 1.0 + s.flicker_depth * (std::sin(w * t1) - std::sin(w * t0)) / (w * (t1 - t0));
}

void scene_blur_line(std::vector<float>& line, const scene_state& s, double picture_width) {
  int r = static_cast<int>(s.blur * picture_width + 0.5);
  int n = static_cast<int>(line.size());
  if (r <= 0 || n == 0) return;
  // Running sums give each window's total by one subtraction, whatever the radius, and hold the
  // original samples while the line is overwritten in place.
  std::vector<double> sum(n + 1, 0.0);
  for (int i = 0; i < n; i++) sum[i + 1] = sum[i] + line[i];
  for (int i = 0; i < n; i++) {
    // The window is cut at the line's ends and divided by the samples it really holds, so the
    // edges do not darken. With r = 2, sample 0 averages samples 0 to 2.
    int a = i - r < 0 ? 0 : i - r, b = i + r + 1 > n ? n : i + r + 1;
    line[i] = static_cast<float>((sum[b] - sum[a]) / (b - a));
  }
}

// u_first and u_last are the chart positions of the first and last samples; a mirrored line, with
// u_last the smaller, works too. On failure *ms is left untouched.
bool scene_read_clock(const float* luma, int count, double u_first, double u_last, uint32_t* ms) {
  if (count < 2 || u_first == u_last) return false;
  bool outside = false;
  auto cell = [&](int i) {
    double u = SCENE_CLOCK_U0 + (i + 0.5) * (SCENE_CLOCK_U1 - SCENE_CLOCK_U0) / SCENE_CLOCK_CELLS;
    double x = (u - u_first) / (u_last - u_first) * (count - 1);
    if (x < 0 || x > count - 1) outside = true;
    int i_x = static_cast<int>(x + 0.5);
    return luma[i_x < 0 ? 0 : i_x >= count ? count - 1 : i_x];
  };
  float hi = cell(0), lo = cell(SCENE_CLOCK_CELLS - 1);
  // Checking the two end cells is enough, as the others lie between them. A white cell not clearly
  // brighter than the black one means there is no readable clock.
  if (outside || hi - lo < 0.1f * (hi > 0 ? hi : 1)) return false;
  // The threshold comes from the line's own white and black cells, so it follows the exposure and
  // the light.
  float mid = (hi + lo) / 2;
  uint32_t v = 0;
  for (int i = 1; i < SCENE_CLOCK_CELLS - 1; i++) v = (v << 1) | (cell(i) > mid ? 1u : 0u);
  *ms = v;
  return true;
}
