// The image kernel's stabiliser: what moves the capture window within the margin kept around the
// recorded picture. Built so far: its state and status (a board without a stabiliser keeps both zero),
// the output window by sensor type and mode, the window's margin when the output window fits, the
// enable and disable rules with the three-step window change they queue, and the application of an
// offset (rounded to the pixels the window can move by: even pixels keep the Bayer phase) with the
// pattern a window origin gives. What the steps do to the rest of the pipeline goes through
// img_eis_io.
#pragma once

#include <cstdint>

struct img_eis_window {
  int32_t x, y, width, height;
};

// The stabilised window inside a full window that fits: a margin of width / 20 and height / 20, each
// rounded down to an even number, on every side; the margin is also the largest offset.
void img_eis_fit_window(const img_eis_window& full, img_eis_window* stab, int32_t* max_x, int32_t* max_y);

// An offset component (8.8 fixed point) in whole pixels: to the nearest even pixel (a tie goes toward
// zero), or to the nearest pixel (a tie away from zero) where the Bayer pattern follows the origin.
int32_t img_eis_round_even(int32_t offset_88);
int32_t img_eis_round_pixel(int32_t offset_88);
// The Bayer pattern of a window origin moved by (x, y) pixels, from the parities of their magnitudes:
// both even 2, x odd and y even 1, x even and y odd 0, both odd 3.
uint8_t img_eis_pattern(int32_t x, int32_t y);

// The stabiliser's state: whether it runs, whether this board has one, its kind (EIS from a gyro, DIS
// from the DSP's motion estimate), a window change running, the requests, the DSP's no-delay commands
// in use, the ADC rate, the mode saved while it pauses, an enable refused.
struct img_eis_state_t {
  uint8_t running, configured, use_gyro, changing, enable_req, disable_req, dsp_channels, adc_rate, saved_mode;
  uint32_t saved_vsync;
  uint8_t unsupported;
};
extern img_eis_state_t img_eis_state;

// The output window of a sensor type's mode (types 4, 6 and 7); false for a mode the table does not
// give (the window stays as it was).
bool img_eis_output_window(uint8_t type, uint8_t mode, img_eis_window* out);
// The frame rate of a mode that reports none.
uint32_t img_eis_default_rate(uint8_t type, uint8_t mode);

// The stabiliser's control: the mode it was set up for, the windows, the requests' flags and the
// offset. The margin (max_x, max_y) is in whole pixels.
struct img_eis_ctrl_t {
  uint8_t sensor_type, sensor_mode;
  uint32_t frame_rate;         // the mode's
  uint8_t window_change_req;   // a re-centring asked while off
  uint8_t window_fits;         // the output window is the full window reduced by its margin
  uint8_t dis_delay;           // frames before the DIS starts
  uint8_t pattern_channel;     // the DSP's Bayer-pattern command is in use (EIS)
  uint8_t slow_rate;           // the frame rate runs below the mode's or a slow-shutter change runs
  int8_t sign_x, sign_y;       // the gyro's axes
  uint8_t zoom_step;
  img_eis_window full, output, stab, target, capture;
  int32_t max_x, max_y;
  int32_t offset_x, offset_y;   // applied, whole pixels
  int16_t result_x, result_y;   // the algorithm's last output
  uint32_t vin_frames;          // the video input's frame count, for the refusal's line
  uint8_t exposure_share;       // the part of a frame's time the gyro's samples skip for the exposure
};
extern img_eis_ctrl_t img_eis_ctrl;

// The window-change steps: 0 pending, 1 started, 2 done.
constexpr uint8_t IMG_EIS_STEP_DONE = 2;
extern uint8_t img_eis_steps[3];

// What the stabiliser asks of the pipeline; an empty slot does nothing and succeeds.
struct img_eis_io_t {
  int (*recorder)(uint32_t cmd, uint32_t a, uint32_t b);   // the recorder's stabiliser commands
  int (*resize)(const img_eis_window& w);                  // the video input and the zoom path
  int (*capture_window)(const img_eis_window& w);
  int (*bad_pixel_window)(int32_t x, int32_t y);
  int (*pattern)(uint8_t bayer);                    // the DSP's no-delay Bayer command
  int (*mctf)(const uint8_t* rec);                  // IMG_EIS_MCTF_BYTES
  int (*timer)(uint32_t ticks, uint32_t control);   // the DIS's millisecond timer
  // Waits up to ms for a window change's end (the stabiliser's flag); the end of one says so.
  void (*wait_change)(uint32_t ms);
  void (*changed)();
};
extern img_eis_io_t img_eis_io;

constexpr uint32_t IMG_EIS_MCTF_BYTES = 18;
void img_eis_mctf_record(uint8_t strength, uint8_t mask, uint8_t* out);
int img_eis_set_mctf(uint8_t strength, uint8_t mask);
// The strength (motion coherence) and the selection byte (the mask with 0xF0) last sent.
void img_eis_get_mctf(uint8_t* strength, uint8_t* selection);

// Sets the stabiliser up for a board with one: its kind, the sensor mode (type, mode, frame rate; a
// rate of 0 takes the mode's own) and the digital zoom's full window at step 0.
void img_eis_configure(uint8_t use_gyro);
void img_eis_setup_mode(uint8_t type, uint8_t mode, uint32_t rate, const img_eis_window& full);
// The requests: each queues a window change that img_eis_step_window_change then runs, a frame a step.
void img_eis_enable();
void img_eis_disable();
void img_eis_request_window_change();
void img_eis_step_window_change();
// The stabilisation switch of the sensor-image words, with the current recorder's state: -1 while the
// recorder is idle or in state 7 or 8, or none answers (negative) (nothing asked); else a window change already running
// is waited out, the stabiliser enabled (on) or disabled, and the change that starts waited out; 0. A change that does
// not end within IMG_EIS_SWITCH_FRAMES frames (none come while the preview is stopped) prints "stabiliser: the window
// change did not end" and gives -1 (a change queued still ends at the frames to come).
constexpr int IMG_EIS_SWITCH_FRAMES = 10;
int img_eis_switch(bool on, int32_t recorder_state);
// An offset (8.8 fixed point) moves the capture window from the stabilised one: 0, or -1 while the
// stabiliser is off or changing its window.
int img_eis_apply_offset(int32_t x_88, int32_t y_88);

// The stabiliser on the board: its start at the Image Manager's (gyro configuration 0 digital, else
// the gyro), its set-up for the sensor mode at each preview start, and one frame of the stabiliser
// task's: the window change's next step, then the DIS step on the DSP's result of the frame (the
// gyro's rates are not taken yet).
void img_eis_init(uint8_t gyro_config);
void img_eis_kernel_start();
void img_eis_frame_dis();
// The DSP's no-delay commands the stabiliser uses (0x18 for DIS: its motion record and the bad-pixel
// window; 0x09 for EIS: the Bayer pattern and the bad-pixel window), on or off with the video mode.
int img_eis_dsp_channels(bool on);
void img_eis_frame_gyro();
// The gyro's log: on, each sample of the four ADC channels goes into buffer (channel c's at c x
// IMG_EIS_LOG_STRIDE samples on) until it holds 'samples' (at most the stride); img_eis_gyro_logged
// says how many.
constexpr uint32_t IMG_EIS_LOG_STRIDE = 10240;
void img_eis_set_gyro_log(bool on, uint16_t* buffer, uint32_t samples);
uint32_t img_eis_gyro_logged();
// The samples a gyro log of 'seconds' takes: "log" (the stabiliser's samples) seconds x ((1000 - 60 x
// share) / rate / interval) x rate, "log2" (the ADC's own) seconds x 1000 / interval, integer
// divisions; -1 for an ADC interval or frame rate of 0, or a share that leaves a frame no samples.
int64_t img_eis_log_samples(bool log2, uint32_t seconds, uint8_t share, uint32_t frame_rate, uint32_t interval_ms);

// The status record: byte 0 running, byte 2 changing, byte 3 the DSP's commands in use, i16 at 4 and 6
// the algorithm's last output (x, y), i16 at 8 and 10 the offset applied to the capture window (both 0
// while no stabiliser has run). -1 for a null record.
constexpr uint32_t IMG_EIS_STATUS_BYTES = 12;
int img_eis_get_status(uint8_t* out);
// Whether this board has a stabiliser.
uint8_t img_eis_get_state();
