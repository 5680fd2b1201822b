// MPEG audio decoder: MPEG-1, MPEG-2 (lower sampling frequencies) and MPEG-2.5 frames of Layers I, II and III
// into interleaved 16-bit PCM. Integer arithmetic only, one static context, nothing allocated; the caller hands
// over a byte buffer that it refills between calls.
//
// Use: mp3dec_open(); then per call set in_ptr, in_bytes and out_pcm (room for MP3DEC_MAX_OUT_BYTES), clear
// consumed, mp3dec_decode(), read result / out_bytes / sample_rate / mode / layer / version and advance the input
// by consumed. A call decodes at most one frame; a frame cut short by the end of the input is completed by the
// next call.
#pragma once

#include <cstdint>

enum : uint8_t {
  MP3DEC_FRAME_DECODED = 0,
  MP3DEC_NEED_INPUT = 1,   // more input needed, or no valid frame in it
};

// Version flags of the last header.
enum : uint8_t {
  MP3DEC_VERSION_LSF = 1,   // MPEG-2 or MPEG-2.5
  MP3DEC_VERSION_MPEG25 = 2,
};

constexpr uint32_t MP3DEC_MAX_OUT_BYTES = 1152 * 4;

// The interface record; field order as the audio decoder task knows it.
struct mp3dec_info_t {
  uint32_t sample_rate;   // of the last decoded header, Hz
  uint8_t reserved0;
  uint8_t mode;            // 0 stereo, 1 joint stereo, 2 dual channel, 3 single channel
  uint32_t layer;          // 1, 2 or 3
  uint32_t consumed;       // bytes of input used by the last call
  uint32_t out_bytes;      // bytes of PCM written by the last call
  int32_t in_bytes;        // caller: bytes of input available
  uint8_t* out_pcm;        // caller: 16-bit pairs, first channel first
  const uint8_t* in_ptr;   // caller: first byte of input
  uint8_t produced;        // caller: the audio decoder task's own "last call gave output" flag
  uint8_t caller_flags;    // caller: the frame descriptor's end flags; not read here
  uint8_t version;         // MP3DEC_VERSION_*
  uint8_t result;          // MP3DEC_FRAME_DECODED or MP3DEC_NEED_INPUT
  char revision[8];        // "1442"
  char build[64];
};

extern mp3dec_info_t mp3dec_info;
extern mp3dec_info_t* mp3dec_info_ptr;

void mp3dec_open();
void mp3dec_close();
void mp3dec_decode();
