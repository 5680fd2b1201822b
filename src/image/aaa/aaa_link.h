// Where the 3A library meets the image kernel: the kernel's operations by the names the library
// uses for them, and the library's start and frame callbacks that the kernel's hook table holds.
#pragma once

#include "src/image/img_kernel.h"

// The kernel's white-balance gains and its exposure of a class (1 video, 4 still).
inline int img_get_wb_gains(img_wb_gains_t* out) { return img_get_wb_gain(out); }
inline int img_set_wb_gains(uint8_t mode, const img_wb_gains_t* gains) { return img_set_wb_gain(mode, gains); }
inline int img_get_ae_info(uint8_t cls, img_exposure_rec* out) { return img_get_exposure(cls, out); }

// Registers the library's callbacks with the kernel (once per run, from the Image Manager's start).
int aaa_link();
// Slot 0: the 3A start for a sensor source (source_changed: a new source since the last start).
void aaa_start(int source_changed);
// Slot 1: one frame of the 3A on the kernel's statistics.
void aaa_frame(img_aaa_state_t* kernel, img_aaa_result_t* result);
// The video image quality by the AE's new gain index: the noise filter and sharpness of the video set
// at the gain's AGC index (its doublings above unity, IQ_AGC_STEP a doubling), sent only when the gain
// changed since the last call.
void aaa_iq_follow_gain(uint16_t gain);
// The boot line's "aaa=off": the AE, the AWB and the AF held off from the start. A function the firmware
// switches on meanwhile (a calibration's own 3A, the digital zoom's recovery after a move) is recorded
// as enabled but does not start, so the sensor keeps its own exposure; the console's "t aaa ae|awb|af
// on" (the user asking) lifts the hold of that function, which then starts at the next frame.
void aaa_hold_off();
void aaa_lift_hold(img_aaa_fn fn);
// Registers the console's "t aaa".
void aaa_tcmd_init();

// What the library takes from outside besides its records: a configuration word (sensor-image
// 0xB600085B), a word of the video source the kernel keeps for it (0xB60008AB, read back by 0xB60008AC),
// commands (0xB6001601) and a call of two words (0xB60008AD). This library has no command of its own
// to run: it keeps what it was given and counts the commands and calls.
struct aaa_outside_t {
  int16_t config_word;
  int16_t source_word;
  uint32_t commands;   // commands and calls taken
  uint32_t last_command;
  uint32_t last_call[2];
};
extern aaa_outside_t aaa_outside;
int aaa_command(uint32_t command);
int aaa_call(uint32_t a, uint32_t b);
