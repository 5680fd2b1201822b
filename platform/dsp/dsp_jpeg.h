// The DSP model's JPEG work with libjpeg-turbo: still captures (the main picture, its thumbnail and
// the screen-nail) and MJPEG streams, written into the picture-encode object's rings.
//
// Every picture is a baseline JPEG, 4:2:0 (Y sampled 2x2, libjpeg's default) with the standard Huffman tables, whose
// bytes before the scan are always the same 609: SOI, an 18-byte JFIF APP0, two DQT segments of one
// table each (69 bytes each), a 19-byte SOF0, the four standard DHT segments (DC and AC luminance,
// DC and AC chrominance), then SOS, the scan and EOI.
//
// Descriptors: the main picture type 5, the thumbnail type 6, the screen-nail type 6 with the DSP flag
// DSP_DESC_SECOND_STREAM; an end-of-stream descriptor closes each capture session and MJPEG stream.
#pragma once

#include <cstdint>
#include <vector>

#include "dsp_model.h"
#include "dsp_picture.h"

constexpr uint32_t DSP_JPEG_HEADER_BYTES = 609;
constexpr uint32_t DSP_THUMB_MAX_BYTES = 24576;

// The DSP's raw buffer: a still capture from the video input leaves the frame's raw Bayer samples
// there (16-bit little-endian words, two bytes a sample, lines back to back), reported in the encode
// message until the next capture or a mode change. A still processed from memory names its source:
// raw samples when its type (output_select) is 5, else a Y plane and an interleaved CbCr plane.
constexpr uint32_t DSP_RAW_BASE = 0xc3600000u;
constexpr uint32_t DSP_RAW_SPAN = 0xa00000u;   // a 5-megapixel frame
struct dsp_jpeg_raw {
  bool valid;
  uint32_t addr, width, height, pitch;   // ARM address; pitch in bytes
  vin_bayer_order order;
};
dsp_jpeg_raw dsp_jpeg_get_raw();
// The picture a still capture encoded, as the encode message reports it while the capture's session
// runs: a Y plane and an interleaved CbCr plane (4:2:0) at a pitch, in the DSP's still buffer.
constexpr uint32_t DSP_STILL_YUV_BASE = 0xc4000000u;
// The largest photo the camera makes, 4608 x 3456: a still that did not fit would never report its
// encoded picture, and the firmware's capture would wait for it for ever.
constexpr uint32_t DSP_STILL_YUV_SPAN = 0x1800000u;
// The thumbnail picture of the latest capture from the video input (the thumbnail frame's picture
// before it is coded), reported in the encode message as the thumbnail picture until the next
// capture or a mode change: what the firmware codes a further thumbnail from, in memory.
constexpr uint32_t DSP_STILL_THUMB_BASE = DSP_STILL_YUV_BASE + DSP_STILL_YUV_SPAN;
constexpr uint32_t DSP_STILL_THUMB_SPAN = 0x100000u;
// Fills the encode message's raw-picture, thumbnail-picture and encoded-picture fields.
void dsp_jpeg_message(uint8_t* msg);

// Commands of the JPEG work (encode set-up, still capture, processing from memory, MJPEG capture,
// JPEG stop); true when taken.
bool dsp_jpeg_command(dsp_model_ctx* c, const uint8_t* cmd);
// The frame's JPEG work; true when it ran (the encoder is in a JPEG mode).
bool dsp_jpeg_frame(dsp_model_ctx* c);
// While H.264 is encoded: a picture asked for (JPEG with H.264 capture, 0x400a) is coded from the
// frame, a main picture at the stream's size and a 160 x 120 thumbnail, into the video rings
// (descriptor types 5 and 6), each counted in the JPEG total. With the MJPEG-with-H.264 capture on
// (0x4008), a still capture asked for meanwhile is coded from the frame into the picture-encode rings
// instead: its main picture (the command's size, else the stream's) and thumbnail, counted in the
// JPEG and thumbnail totals, while the stream goes on.
void dsp_jpeg_piv_frame(dsp_model_ctx* c);
// The H.264 stream ended: the capture beside it ends too.
void dsp_jpeg_stream_ended();
void dsp_jpeg_reset();
// A new operation mode: sessions end, the set-up (rings, matrix) stays.
void dsp_jpeg_idle();

// One picture as the DSP codes it: the YCbCr picture at quality q (1-100) or with the 128-byte
// quantisation matrix (64 luminance, then 64 chrominance values in natural order) when given.
std::vector<uint8_t> dsp_jpeg_encode(const dsp_yuv& pic, int quality, const uint8_t* qmatrix);
// The thumbnail: the highest quality from 90 down whose picture fits 'max_bytes'.
std::vector<uint8_t> dsp_jpeg_encode_within(const dsp_yuv& pic, uint32_t max_bytes);
