// The sensor calibrations of the image pipeline that measure raw pictures: the black level by gain.
#pragma once

#include <cstdint>

// The black-level calibration record: five i16 video offsets from byte 0 and five i16 still offsets
// from byte 20, one per 6-dB gain step (0, 6, 12, 18, 24 dB), each the negated largest Bayer-phase
// mean (12-bit) of the picture's centre.
constexpr int IMG_BLC_STEPS = 5;
constexpr uint32_t IMG_BLC_STILL_AT = 20, IMG_BLC_REC_BYTES = 40;
// 0; -1 when a raw picture did not come (the record then holds what was measured before).
int img_black_level_calibrate(uint8_t* rec);
