// A motorised test lens (not the camera's): the lens driver's operations over stepping focus and zoom
// motors and a mechanical shutter. The focus position sets the scene's blur through a focus curve with
// one sharp peak (whose place follows the zoom), the zoom the field of view, the shutter's own delay
// the exposure of a mechanical-shutter capture. Motors move at their speed (motor steps a second, at
// most the lens's own) as the test's clock runs them.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "src/drivers/periph/lens.h"
#include "src/image/af/af_frame.h"
#include "src/image/idsp/img_dsp.h"

struct test_lens_config {
  uint8_t kind = '@';
  uint8_t caps = 0;                             // LENS_CAP_MSHUTTER for a shutter
  uint32_t near_end = 0, far_end = 2000;        // focus range (lens_info 0x20 and 0x24)
  uint32_t near_limit = 40, far_limit = 1960;   // what the driver reports as the search limits
  uint32_t zoom_min = 0, zoom_max = 1100;
  uint16_t unit = 8;   // motor steps per focus step
  uint16_t focus_speed = 30, zoom_speed = 20;
  uint32_t max_steps_per_s = 20000;
  uint32_t best = 1236;                                  // the sharpest focus at zoom 0
  double best_per_zoom = 0.25;                           // how the sharpest focus moves with the zoom
  double best_per_zoom2 = 0;                             // and its bend (per zoom step squared)
  int32_t zoom_point_first = -1, zoom_point_last = -1;   // the twelve zoom points' span (-1: the limits)
  int32_t zoom_offset = -277;                            // the stored zoom offset (-277: never calibrated)
  int32_t stored_shift = 0;                              // the stored focus curve less the true one, in focus steps
  int32_t fno_per_zoom_point = 6;                        // the f-number value rises by this a zoom point from 40
  double blur_per_step = 0.00025;                        // blur (parts of the picture width) a motor step off the peak
  double blur_max = 0.2;
  uint16_t shutter_delay = 1730;        // the shutter's own delay
  double exposure_per_delay = 0.0004;   // the exposure's change per delay unit the setting is off
};

void test_lens_attach(const test_lens_config& c);   // registers it as the board's lens
void test_lens_detach();
const test_lens_config& test_lens_config_now();
void test_lens_run_ms(uint32_t ms);
uint32_t test_lens_focus();
uint32_t test_lens_zoom();
void test_lens_set_focus(uint32_t position);
bool test_lens_busy();
uint32_t test_lens_best(uint32_t zoom);
double test_lens_blur(uint32_t focus, uint32_t zoom);
// The exposure of a mechanical-shutter capture against the electronic one at the delay set.
double test_lens_shutter_exposure();
uint32_t test_lens_moves();       // focus moves started so far
bool test_lens_shutter_armed();   // a capture now goes through the mechanical shutter
// The zoom position of calibration point i, and the lens's stored focus position there (focus steps).
uint32_t test_lens_zoom_point(uint32_t i);
int32_t test_lens_stored_focus(uint32_t i);
// The focus value the calibrations read at the lens's position now: the mean of the AF tiles' second
// filter values of the chart at the lens's blur, in a picture of half the size (it only needs a peak).
uint32_t test_lens_focus_value();

// The AF statistics of one frame of the scene at a blur (and light): a small Bayer picture of the
// chart rendered as the sensor does, measured by the DSP model's statistics on the kernel's AF grid.
constexpr uint32_t TEST_FRAME_W = 480, TEST_FRAME_H = 270;
void test_lens_af_stats(double blur, double light, img_aaa_stat_buf_t* out, uint32_t width = TEST_FRAME_W,
                        uint32_t height = TEST_FRAME_H);

// The camera's frame loop around the AF: the lens moves through the frame, the statistics show the
// picture of three frames before, the kernel gathers the inputs, runs the entry and moves the lens.
// 'state_of' names the state the test follows (of the algorithm running).
struct test_af_rig {
  static constexpr size_t LAG = 3;
  af_frame_info info{};
  std::deque<double> blurs;
  double light = 1.0;
  uint16_t exposure = 1000;   // the exposure word the AE gives this frame
  uint32_t fps = 30;
  std::vector<uint8_t> states;
  uint8_t (*state_of)() = nullptr;
  uint8_t enables = 0;   // the continuous-AF enable byte
  void frame(uint8_t cmd);
  // Frames until the state is reached (and the lens stands still), at most n.
  bool until(uint8_t cmd, uint8_t state, int n);
};
