// The mechanical-shutter calibration's measurement: the average brightness of raw captures through the
// electronic (kind 0) or the mechanical shutter (kind 1), and the waits between passes. Tests put a
// shutter model in its place.
#pragma once

#include <cstdint>

constexpr int MSHUTTER_STEP_COUNT = 5;

struct img_mshutter_io_t {
  uint32_t (*measure)(uint32_t kind, uint8_t dump, uint32_t exposure, uint32_t gain);
  int (*sleep_ms)(uint32_t ms);
};
extern img_mshutter_io_t img_mshutter_io;

// The delay last set, which the raw files' names carry.
extern uint16_t img_mshutter_delay;
