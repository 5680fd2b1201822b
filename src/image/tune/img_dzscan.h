// The digital-zoom scan test: one video-input mode's zoom steps, each switched to and watched (the
// frame rate at the video input against the frames the DSP delivers, the monitor's late, early and
// lost frames) through its stages, with the progress on the card so that the test goes on after a
// watchdog reset: a step found in a testing state at the start is the one that hung. Started by the
// image module's 0xB60008F0 (the digital-zoom scan application, a step of its list a boot) or by
// "t img -dzscan".
//
// Files in the card's root, by input mode V and LCD mode L:
//   d:\status_V_L.bin (d:\cur_status_V_L.bin with the current settings): u16 steps, u16 current step,
//     a state byte a step
//   d:\table_V_L.bin: a 26-byte zoom record a step, loaded into the sensor's zoom table in use (not read
//     with the current settings, which take that table)
//   d:\table_V_L.h (d:\cur_table_V_L.h): a line a finished step, the video set-up after the last
//   D:\dz_scan_stat.bin: (steps + 1) u16 counters, then (steps + 1) u32 counters
#pragma once

#include <cstdint>

enum img_dzscan_state : uint8_t {
  DZS_NOT_TESTED = 0,
  DZS_ZOOM_TESTING = 1,
  DZS_ZOOM_PASS = 2,
  DZS_ZOOM_FAIL = 3,
  DZS_ZOOM_HANG = 4,
  DZS_RECORD_TESTING = 5,
  DZS_RECORD_PASS = 6,
  DZS_RECORD_FAIL = 7,
  DZS_RECORD_HANG = 8,
  DZS_CAPTURE_TESTING = 9,
  DZS_CAPTURE_PASS = 10,
  DZS_CAPTURE_HANG = 11,
  DZS_STILL_TESTING = 12,
  DZS_STILL_PASS = 13,
  DZS_STILL_HANG = 14,
};

constexpr uint32_t IMG_DZSCAN_ZOOM_RECORD = 26;
constexpr uint32_t IMG_DZSCAN_MAX_STEPS = 1024;
constexpr uint32_t IMG_DZSCAN_WATCHDOG_MS = 4000;

// What the test drives, replaceable by a test: the pipeline watched for ms at the step (the frames the
// video input should have given at its rate, and the frames the DSP delivered), the digital zoom moved
// to a step (0 when it got there), a capture at the step (the recorder's raw picture of the video or
// the still pipeline, 0 when it came), the reboot, the watchdog; the recorder's video mode of the
// input mode's group with the encoder's memory for it (0 when taken), a recording started (1) or
// stopped (0) (0 when the recorder got there), the recordings removed (0, or the file system's
// answer).
struct img_dzscan_io_t {
  void (*watch)(uint32_t ms, uint32_t* vin_frames, uint32_t* dsp_frames);
  int (*zoom_to)(uint16_t step);
  int (*capture)(int still);
  void (*reboot)();
  void (*wdt_enable)(uint32_t ms);
  void (*wdt_restart)(uint32_t ms);
  void (*wdt_disable)();
  int (*video_mode)(uint16_t mode);
  int (*record)(int on);
  int (*clear_recordings)();
};

// The recorder's video mode for an input mode, by its group (0 for an input mode the scan does not
// know).
uint16_t img_dzscan_video_mode(uint8_t vin);
extern img_dzscan_io_t img_dzscan_io;

// Runs the scan from where its status file stands until every step is done (then 0), -1 when its
// files are missing or do not fit; a failing stage reboots the board to go on with the next step.
int img_dzscan_test(uint8_t vin, uint8_t lcd, uint8_t current);
