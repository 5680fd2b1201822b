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

// The measurement: three still raw pictures with the 3A and the black level off at the given exposure
// (shutter index in the upper half) and gain, through the electronic (kind 0) or the mechanical
// shutter (kind 1); one Bayer colour summed over the centre 30 % of the picture; the average of the
// three totals in 1/65536. With 'dump' each picture is also written to d: as "E_WxH_shtS_N.raw" or
// "M_WxH_shtS_delayD_N.raw". 0 when no picture could be taken.
uint32_t img_mshutter_measure(uint32_t kind, uint8_t dump, uint32_t exposure, uint32_t gain);
// A busy raw capture is tried again every 80 ms, for at most 2 s.
constexpr uint32_t MSHUTTER_RAW_RETRY_MS = 80, MSHUTTER_RAW_TRIES = 25;

// The delay last set, which the raw files' names carry.
extern uint16_t img_mshutter_delay;
