// The gyro parameter set image stabilisation starts from (mean offsets, deviations and sensitivity of a
// two-axis gyro), checked against the board's gyro description, and the descending sort with an index
// that calibration ranks measurements with.
#pragma once

#include <cstdint>

#pragma pack(push, 1)
// The board's gyro description (the caller clears it first).
struct gyro_board_cfg {
  uint16_t config;   // bits 8-10 and 12-14: the two ADC channels
  uint8_t model;     // 0: no gyro
  uint8_t reserved[4];
  uint8_t sense_a, sense_b;
  uint8_t scale_num, scale_div;
  uint8_t reserved2;
  uint16_t mean_upper, mean_lower;
  uint8_t deviation_bound;
};
#pragma pack(pop)

// This system's description: model 0xff (no stabiliser), or 0 on a board strapped for digital
// stabilisation; scale 1/1, configuration 0; the bounds stay as cleared. A board strapped for a gyro
// as well reports it: model 1, its channels and signs, sensitivity and bounds.
void gyro_get_board_cfg(gyro_board_cfg* out);
// The configuration word's fields: bits 8-10 the x channel, 11 x reads positive, 12-14 the y channel,
// 15 y reads positive (bits 0 and 1: power lines, none here).
constexpr uint16_t GYRO_CFG_X_POSITIVE = 1u << 11, GYRO_CFG_Y_POSITIVE = 1u << 15;
constexpr uint8_t gyro_cfg_x_channel(uint16_t c) { return (c >> 8) & 7; }
constexpr uint8_t gyro_cfg_y_channel(uint16_t c) { return (c >> 12) & 7; }
constexpr uint16_t GYRO_BOARD_CONFIG = 1u << 8 | GYRO_CFG_X_POSITIVE | 2u << 12 | GYRO_CFG_Y_POSITIVE;
constexpr uint8_t GYRO_BOARD_MODEL = 1, GYRO_BOARD_SENSE = 10;
// The ADC's full scale in millivolts (the description's mean bounds count millivolts; the parameter
// set's means count 1/256 of the converter's steps: mV x 2^18 / 2500).
constexpr uint32_t GYRO_ADC_MV = 2500;
// Where init_gyro_params takes the description from (tests put their own in).
extern void (*gyro_board_source)(gyro_board_cfg* out);

// The parameter set's words.
enum : int { GYRO_MEAN_X = 1, GYRO_MEAN_Y = 2, GYRO_STD_X = 3, GYRO_STD_Y = 4, GYRO_SENSE_X = 5, GYRO_SENSE_Y = 6 };
constexpr uint32_t GYRO_PARAM_WORDS = 8, GYRO_DATA_VALUES = 6;

// From calibration data {count n, six values, checksum of the first n}: mode 1 the means (kept when
// inside the description's bounds and the deviations below its bound, else the bounds' middle) with the
// deviations 0; mode 0 the sensitivity; other modes nothing. -1 for no gyro, no data, a count above six
// or a checksum that does not match, the set unchanged.
int init_gyro_params(int mode, const uint32_t* data);
void gyro_get_params(uint32_t out[GYRO_PARAM_WORDS]);
void gyro_params_reset();

// Sorts values into descending order in place, index following with the starting positions (a
// gap-halving exchange sort: equal values are never swapped).
void sort_desc_with_index(int32_t* values, int16_t* index, int n);

// The exchange sort itself, for any value and index type.
template <typename V, typename I>
void sort_desc_exchange(V* values, I* index, int n) {
  for (int gap = n / 2; gap >= 1; gap /= 2) {
    bool swapped = true;
    while (swapped) {
      swapped = false;
      for (int i = 0; i + gap < n; i++) {
        if (values[i] < values[i + gap]) {
          const V v = values[i];
          values[i] = values[i + gap];
          values[i + gap] = v;
          const I x = index[i];
          index[i] = index[i + gap];
          index[i + gap] = x;
          swapped = true;
        }
      }
    }
  }
}
