// The DSP model's motion statistics for digital stabilisation: while the no-delay block's channel 0x10
// is on, each new picture of the video input is matched block by block against the picture before, and
// the 284-byte record goes to the no-delay block's offset 0x800:
//   0x000  u32 the picture's input frame number;
//   0x004  u32 the result word, one more with each record;
//   0x008  u16 width, height of the picture matched; u16 block columns, rows;
//   0x010  64 u16 bins of the horizontal block motion, then 64 of the vertical: bin b counts blocks
//          moved by b pixels for b = 0..31 and by b - 64 for b = 32..63, a motion being the block's place
//          in the picture before less its place now (a picture moving right counts negative);
//   0x110  u16 blocks matched both ways, only across, only up and down, neither (too even to match:
//          a flat block or one of a single edge along the way looked at), and 0;
//   0x11a  u16 0.
// Like a block matcher of the hardware, each 64 x 64 block is matched by its projections: the column
// sums of its rows (for the motion across) and the row sums of its columns (up and down), of 2 x 2
// pixels so that every place sums each colour of the Bayer pattern once, against those of the picture
// before over +-32 pixels, taken where the other axis's motion says the block came from (a first guess
// of both from the block's 8 x 8 sums, then each axis's estimate refines the other's). A block whose best match does
// not stand clearly below its next best two pixels away counts as unmatched that way; ties go to the smaller motion.
#pragma once

#include <cstdint>

#include "dsp_model.h"

constexpr uint8_t DSP_NO_DELAY_DIS = 0x10;
constexpr uint32_t DSP_DIS_RECORD_OFFSET = 0x800, DSP_DIS_RECORD_BYTES = 284;
constexpr uint32_t DSP_DIS_BLOCK = 64, DSP_DIS_RANGE = 32;

// The record of a picture against the one before (same size), into out (284 bytes), with the header's
// frame number and result word left as they are. False when the pictures differ in size or are too
// small for one block.
bool dsp_dis_match(const uint16_t* before, const uint16_t* now, uint32_t width, uint32_t height, uint8_t* out);

// At each frame: the record of a new input picture when the channel is on.
void dsp_dis_frame(dsp_model_ctx* c);
void dsp_dis_reset();
