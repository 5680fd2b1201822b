// The gyro's shaker calibration: the camera on a shaker table turning sinusoidally about one axis at a
// known amplitude and frequency (or at rest, amplitude 0), its gyro sampled through the ADC for the
// given seconds. The result has the gyro parameter set's layout, which the calibration framework
// stores and init_gyro_params takes back: {6, zero point x, zero point y, deviation x, deviation y,
// sensitivity x, sensitivity y, the sum of the six}; zero points and deviations in 1/256 of the
// converter's steps, sensitivities in 1/256 steps a degree a second. Word 12 names the axis the shaker
// turned (0 across, 1 up and down); the three inputs are the words at byte offsets size / 4 - 12, - 8
// and - 4 of the record: seconds (0: 10), amplitude (tenths of a degree; 0: at rest) and frequency (Hz).
#pragma once

#include <cstdint>

#include "lens_cal.h"

constexpr uint32_t GYRO_CAL_WORDS = 8, GYRO_CAL_AXIS_WORD = 12;
constexpr uint32_t GYRO_CAL_DEFAULT_S = 10;

struct gyro_cal_input {
  uint32_t seconds, amplitude, frequency;
  uint32_t adc_ms;              // the sampling interval
  uint32_t nominal_sense;       // the board's sensitivity (1/256 steps a degree a second)
  const uint16_t* samples[2];   // x, y: seconds x 1000 / adc_ms samples each
  uint32_t count;
  int32_t* values;   // room for count values and indices, for the sort at rest
  int16_t* index;
};

// The calibration's arithmetic on the samples: out (GYRO_CAL_WORDS words, coming in with the stored
// set, whose words the run does not measure it keeps) and the axis. At rest: the zero points midway
// between the means of the 2 x seconds largest and smallest samples (the descending sort), the
// deviations the samples' spread, the sensitivities kept (the board's when none is stored). Shaken: the
// axis of the larger swing, its upward zero crossings, which must be seconds x frequency (+-1) and
// never two within a quarter period ("ERROR: double zero points, strange....."), else "ERROR: freq is
// too low OR shaker's freq is not the same as user's input freq!!!"; the zero points the means over the
// whole periods, the axis's sensitivity the rate's swing (its root mean square x sqrt 2) over 2 pi f x
// the amplitude. An amplitude the gyro's range cannot take (or a swing under 4 steps) prints "ERROR:
// amplitude is not correct!!!". -1 for any error (out untouched), a sampling interval of 0 or no samples.
int gyro_cal_compute(const gyro_cal_input& in, uint32_t out[GYRO_CAL_WORDS], uint32_t* axis);

// The calibration (sensor-image command 0xB60008D3): item 0 (the sensitivity when the record gives an
// amplitude, else the zero points and deviations at rest) or 1 (at rest whatever the amplitude; other
// items -1). Stops the stabiliser, samples the gyro and writes the result into the record: status 2 and its
// length, 0; -1 for a missing record, one too small to hold the result and its three input words, an
// ADC interval of 0, a buffer that cannot be had, or the arithmetic's errors.
int img_gyro_calibrate(uint8_t item, img_cal_request* request);
// The gyro's description as the calibration framework reads it (0xB60008D2): the board's
// gyro_board_cfg's first 16 bytes, whose second (the configuration word's upper byte, the channels) is
// 0 without a gyro.
int img_gyro_info(uint8_t* out);
