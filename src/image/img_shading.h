// The image kernel's black level: a calibrated base per Bayer channel, the video and the still
// offsets on it, the last level asked for; sent to the video input's four black-level registers in
// the order of the sensor's Bayer pattern.
#pragma once

#include <cstdint>

struct img_black_state_t {
  int16_t base[4];   // the calibration's, per channel (none calibrated: 0)
  int16_t video_offset[4], still_offset[4];
  int16_t request[4];   // the level last asked for, before the offsets
  uint8_t pattern;      // the image-format record's pattern byte: the sensor's, taken at a preview's start
};
extern img_black_state_t img_black;

// The channels' order is that of the sensor's readout with its pattern code 1 (unflipped): the
// registers take them by the place of each sample in the frame's 2x2 quads, which a flip moves.
// Pattern 0 both flips, 1 none, 2 the vertical flip, 3 the horizontal one; another sends zeros.
constexpr int IMG_BLACK_CHANNELS = 4;

void img_black_init();
// The mode's offsets (the still ones in mode 4) added to the four values, sent. 0; -1 for a null one.
int img_apply_black_level(const int16_t level[IMG_BLACK_CHANNELS]);
// A preview's start: the sensor's pattern taken, the last level asked for sent again.
int img_reapply_black_level();
// The record's i16 at 4 the video level, at 24 the still level: 0 clears every offset, else each
// offset is the level less the channel's base. -1 for a null record.
constexpr uint32_t IMG_BLACK_REC_BYTES = 26;
int img_set_black_level(const uint8_t* rec);
// The record's u16 at 4 and at 24: base + video and base + still offset (of the last channel, as the
// calibration tools read it). -1 for a null record.
int img_get_black_level(uint8_t* rec);
// The four registers back in channel order.
int img_get_black_level_regs(int16_t out[IMG_BLACK_CHANNELS]);
