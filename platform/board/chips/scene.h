// What the camera looks at: a test chart lit by a lamp, the same for the image sensor and the camera
// behind the composite input. The chart, in coordinates (u, v) over the picture ([0, 1) each, u to the
// right, v down), holds bands one above the other:
//   colour bars (white, yellow, cyan, green, magenta, red, blue, black);
//   a grey step chart of 16 steps from black to white;
//   a dark band with a white bar that moves to the right and wraps around (a quarter turn a second);
//   the clock: 34 cells, a white start cell, the 32 bits of the time in milliseconds (most significant
//   first, white = 1), a black end cell.
// So every frame differs and its time can be read back from the picture. The lamp's brightness, its
// colour cast, its flicker on 50 or 60 Hz mains and the focus blur come from the event verb "scene".
#pragma once

#include <cstdint>
#include <vector>

enum : uint8_t { SCENE_CHART = 0, SCENE_FLAT = 1, SCENE_DARK = 2 };
constexpr float SCENE_FLAT_REFLECTANCE = 0.5f;

struct scene_state {
  float brightness = 1.0f;              // scales the light; 1 is a bright overcast day
  float cast[3] = {1.0f, 1.0f, 1.0f};   // red, green and blue of the light
  uint32_t flicker_hz = 0;              // mains frequency of a flickering lamp, 0 for steady light
  float flicker_depth = 0.0f;           // the light swings between 1 - depth and 1 + depth at twice the mains rate
  float blur = 0.0f;                    // focus blur: the half width of the blur spot, in parts of the picture width
  float distance = 2.0f;                // the subject's distance in metres, for a lens that focuses
  bool still = false;                   // the moving bar and the clock stand at time 0 (a still subject)
  // What the image sensor looks at: the chart, a uniform grey card filling the view ("scene flat", for
  // the calibrations that need an even light), or nothing at all ("scene dark": the lens capped).
  uint8_t target = SCENE_CHART;
  // The camera's own motion ("scene shake", "scene pan"): the chart moves across the picture, by
  // parts of its width (u) and height (v). A shake swings sinusoidally from the time it was asked; a
  // pan moves at a steady speed (parts a second) from where it started.
  float shake[2] = {0.0f, 0.0f};   // amplitude along u and v
  float shake_hz = 0.0f;
  double shake_from = 0.0;           // s
  float pan[2] = {0.0f, 0.0f};       // speed along u and v, parts a second
  double pan_from = 0.0;             // s
  double pan_base[2] = {0.0, 0.0};   // where the chart stood when the pan's speed was last set
};

// Registers the event verb "scene"; the scene starts steady, at brightness 1, in focus.
void scene_attach();
void scene_register_verbs();
scene_state scene_now();
void scene_set(const scene_state& s);
// A lens that focuses (a board's motorised lens) gives the blur of its focus for the scene; the image
// sensor sees the scene through it: the scene's own blur or the lens's, the larger.
void scene_set_lens(float (*blur)(const scene_state& s));
scene_state scene_seen();

// Bands of rows: rows of one band look the same along u. Band 0 is the plain grey background.
constexpr int SCENE_BANDS = 5;
int scene_band(double v);
// Whether a band's look changes with time (the moving bar and the clock): the others stay as they are
// until the light, the exposure or the window changes.
bool scene_band_moves(int band);
// The chart's reflectance (linear, 0-1) of red, green and blue at u on a row of the band, at time t s.
void scene_chart_rgb(int band, double u, double t, float rgb[3]);
// What the image sensor sees at u on a row of the band: the chart (at time 0 when the scene stands
// still), or the flat or dark target.
void scene_target_rgb(const scene_state& s, int band, double u, double t, float rgb[3]);
// How far the chart stands moved at time t (s) by the camera's shake and pan, in parts of the picture's
// width and height (positive: the chart seen further right and further down).
void scene_motion(const scene_state& s, double t, double* du, double* dv);
// The mean of the light over the interval [t0, t1] (s), 1 for steady light.
double scene_light(const scene_state& s, double t0, double t1);
// Blurs one line of samples along u in place: a box of the half width blur x picture width, in
// samples of a line that is 'width' samples across the whole picture.
void scene_blur_line(std::vector<float>& line, const scene_state& s, double picture_width);

// Test interface: where the clock lies, and reading the time back from one line of luma across the
// clock band, given the u of its first and last sample (a mirrored picture has u_first > u_last).
// Returns false when the clock is not all in the line or its start and end cells are not told apart.
// The chart's middle holds everything, so that the narrowest crop of the sensor still shows the clock.
constexpr int SCENE_CLOCK_CELLS = 34;
constexpr double SCENE_CLOCK_V0 = 0.56, SCENE_CLOCK_V1 = 0.64;   // the clock band's rows
constexpr double SCENE_CLOCK_U0 = 0.30, SCENE_CLOCK_U1 = 0.70;
constexpr double SCENE_MOVING_V0 = 0.48, SCENE_MOVING_V1 = 0.55;   // the moving bar's rows
bool scene_read_clock(const float* luma, int count, double u_first, double u_last, uint32_t* ms);
