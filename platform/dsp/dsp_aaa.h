// The DSP model's 3A statistics: once the AAA statistics set-up command has enabled them, every
// frame of the video input gives one 0xa00-byte block in the statistics object's ring, whose DSP
// address and size the encode status message carries (offsets 0x10 and 0x14). The chip's statistics
// come out late: the DSP works on a frame's picture while the frames after it come in, and the block of
// frame k reaches the ring with the message of frame k + DSP_AAA_CHIP_DELAY_FRAMES (the firmware reads
// the block before the newest, so the 3A of frame k + 3 sees it: the stepping-lens auto focus credits a
// focus value to the lens position three samples back for that). The board sets the delay
// (board_config::aaa_delay_frames): the chip's on every board unless a test asks for none.
//
// Block layout (little-endian), always at these offsets whatever is enabled:
//   0x000  up to 96 AE/AWB tiles of 12 bytes, row by row: u16 green, red, luma, blue, then u16 the
//          samples below the minimum and above the maximum (left out of the colour values);
//   0x480  up to 40 AF tiles of 8 bytes: u16 luma, two horizontal focus values (the mean and the root
//          mean square of the green samples' differences), spare;
//   0x5c0  four histograms of 64 u32 bins: luma, red, green, blue.
// Samples are taken at 14 bits (the sensor's 10-bit samples, black removed, times 16). A colour or
// luma value is the sum over the tile's counted pixels (its width x height, less the share left out)
// shifted right by the command's shift, saturated at 0xffff; the two counts are the pixels left out,
// shifted by the min/max shift: so a shift of log2(width x height) gives the 14-bit mean. An AF value
// is the tile's mean (or root mean square) times 2^(6 - shift) (6 gives the mean itself). The tile
// grid: columns x rows tiles of the command's width and height after the start offsets, the whole grid
// (start, tiles, the same margin again) stretched over the capture window. Every second quad of Bayer
// samples is looked at, each way.
#pragma once

#include <cstdint>

#include "dsp_model.h"

constexpr uint32_t DSP_AAA_BLOCK_BYTES = 0xa00;
constexpr uint32_t DSP_AAA_AF_OFFSET = 0x480;
constexpr uint32_t DSP_AAA_HIST_OFFSET = 0x5c0;
constexpr uint32_t DSP_AAA_CHIP_DELAY_FRAMES = 2, DSP_AAA_MAX_DELAY_FRAMES = 4;

bool dsp_aaa_command(dsp_model_ctx* c, const uint8_t* cmd);
// Writes the frame's block when enabled; sets the message's address and size (0xdeadbeef and 0
// without statistics).
void dsp_aaa_frame(dsp_model_ctx* c, uint32_t* msg_addr, uint32_t* msg_size);
void dsp_aaa_reset();   // the delay from the board's configuration
// The frames between a frame and the message that delivers its statistics (at most the maximum).
void dsp_aaa_set_delay(uint32_t frames);

// The block of one rendered Bayer frame under a set-up command (its 64 bytes as sent), the samples
// corrected by the frame's black-level registers (by quad place, as vin_frame has them; null: none).
// looks, when not null, are the frame's lines' looks as its render gave them (vin_frame_render): a
// quad line whose two looks are those of one counted before is not looked at again. The block is the
// same with them or without.
void dsp_aaa_compute(const uint16_t* raw, uint32_t width, uint32_t height, vin_bayer_order order, const uint8_t* setup,
                     uint8_t block[DSP_AAA_BLOCK_BYTES], const int16_t* black = nullptr,
                     const uint32_t* looks = nullptr);
// How the block is worked out, the same block every way: the AE tiles and the histograms by vectorised
// loops over runs of quads (the processor's AVX2 copy of them where it has one, or the plain copy), or
// quad by quad. The fastest (the default) is the AVX2 or plain copy, under the sanitizers too: only the
// runs' way counts a quad line of looks counted before once. A test may ask for each.
enum dsp_aaa_way { DSP_AAA_FASTEST, DSP_AAA_VECTOR_AVX2, DSP_AAA_VECTOR, DSP_AAA_QUADS };
void dsp_aaa_set_way(dsp_aaa_way way);
