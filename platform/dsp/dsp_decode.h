// The DSP model's decode mode: H.264 from the video-decode bitstream ring with libavcodec, one picture
// shown a frame, and JPEG stills for photo playback. The pictures go into the DSP's own frame buffers
// and from there to the video output in place of the VOUT record's picture.
//
// The firmware's side of the ring: the decode set-up (0x1004) names the ring (base, limit); each bits
// update (0x5006) and the decode command (0x5002) say that the bytes from a start address up to an end
// address (its last byte, inclusive) hold that many more pictures. The DSP reads from where it stopped
// and reports the address of the next byte it will read (message 0x24): everything before it may be
// overwritten. When the bytes run out while pictures are still announced, the last picture is taken
// as complete. At the end of the stream (the decode command's num_frame_decode pictures in, or, when
// it is 0, no data for 30 frames) the pictures the decoder holds back for reordering come out too,
// after which new data must begin with an IDR. An end-of-sequence unit in the data empties the
// reordering delay the same way at once: a player's runs (a scan, backward play), each closed by one,
// are shown whole and in the order fed. The demuxers' own 22-byte time unit (type 26) ahead of a
// picture is passed over.
//
// Latest PTS (message 0x14): 90 kHz ticks of the shown pictures, one frame period a picture from the
// decode command's first stamp (first_frame_display); a scan's picture (scan mode 1, backward, or
// faster than normal) that a demuxer's time unit heads has the unit's time, another is stamped by its
// place in the data since the decode start, backward counting down from the first stamp. The clock counter (0x10) runs
// a frame period every frame.
#pragma once

#include <cstdint>

#include "dsp_model.h"

// Where decoded pictures go: two buffers in the DSP's working memory, each room for 1920 x 1088 at
// 4:2:0 (Y, then interleaved CbCr), lines padded to 32 bytes.
constexpr uint32_t DSP_DEC_FRAME_BASE = 0xc6800000u;
constexpr uint32_t DSP_DEC_FRAME_SPAN = 0x320000u;
constexpr uint32_t DSP_DEC_MAX_W = 1920, DSP_DEC_MAX_H = 1088;

bool dsp_decode_command(dsp_model_ctx* c, const uint8_t* cmd);
void dsp_decode_frame(dsp_model_ctx* c);
// Fills the decode message's fields that the context does not carry (picture addresses, JPEG fields).
void dsp_decode_message(const dsp_model_ctx* c, uint8_t* msg);
// Closes the decoders and forgets the ring (a mode change, a new board).
void dsp_decode_reset();

// The picture decode mode shows, if any.
struct dsp_decode_picture {
  uint32_t y_addr, uv_addr;   // ARM addresses
  uint16_t width, height, pitch;
};
bool dsp_decode_shown(dsp_decode_picture* out);

// Test interface.
struct dsp_decode_info {
  // lost: pictures the decoder gave nothing for, shown as the picture before
  uint64_t bytes_read, packets, pictures, errors, drains, lost;
  uint32_t width, height;
  uint32_t jpeg_pictures;
};
dsp_decode_info dsp_decode_get_info();
// Writes a line for each picture the movie decoder shows to the file at path ("" or null: none):
// its simulated time in seconds, its stamp and a 64-bit FNV-1a hash of its planes as decoded (Y, Cb,
// Cr, each row at its own width, as a raw picture file holds them). False when the file cannot be made.
bool dsp_decode_set_picture_log(const char* path);
