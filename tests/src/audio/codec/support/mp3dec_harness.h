// Test helpers for the MPEG audio decoder: driving it over a whole stream the way the audio decoder task
// does (a window of input, advanced by what each call consumed) and collecting its PCM.
#pragma once

#include <cstdint>
#include <vector>

#include "mp3dec.h"

namespace mp3dec_test {

struct mp3_result_t {
  std::vector<int16_t> left, right;   // one value per sample instant
  int frames = 0;                     // calls that decoded a frame
  int need_input = 0;                 // calls that found no frame to decode
  int calls = 0;
  uint32_t rate = 0;
  uint32_t layer = 0;
  uint8_t mode = 0;
  uint8_t version = 0;
  size_t max_frame_bytes = 0;
};

// Feeds `data` `window` bytes a call; when a call neither consumes nor decodes anything, the next one gets
// `window` more bytes (the caller's buffer filling up), and at the end of the data the stream is over.
inline mp3_result_t mp3_decode_stream(const std::vector<uint8_t>& data, size_t window = 8192, bool open = true) {
  mp3_result_t r;
  if (open) mp3dec_open();
  static uint8_t out[MP3DEC_MAX_OUT_BYTES + 64];
  size_t pos = 0, cur = window;
  while (r.calls < 200000) {
    size_t n = data.size() - pos < cur ? data.size() - pos : cur;
    mp3dec_info.in_ptr = data.data() + pos;
    mp3dec_info.in_bytes = int32_t(n);
    mp3dec_info.out_pcm = out;
    mp3dec_info.consumed = 0;
    mp3dec_decode();
    r.calls++;
    if (mp3dec_info.result == MP3DEC_FRAME_DECODED) {
      r.frames++;
      r.rate = mp3dec_info.sample_rate;
      r.layer = mp3dec_info.layer;
      r.mode = mp3dec_info.mode;
      r.version = mp3dec_info.version;
    } else {
      r.need_input++;
    }
    // Through plain pointers: a push_back a sample is most of a long stream's time in an unoptimised build.
    const int16_t* pcm = reinterpret_cast<const int16_t*>(out);
    size_t have = r.left.size(), add = mp3dec_info.out_bytes / 4;
    r.left.resize(have + add);
    r.right.resize(have + add);
    int16_t* left = r.left.data() + have;
    int16_t* right = r.right.data() + have;
    for (size_t i = 0; i < add; i++) {
      left[i] = pcm[2 * i];
      right[i] = pcm[2 * i + 1];
    }
    if (mp3dec_info.out_bytes > r.max_frame_bytes) r.max_frame_bytes = mp3dec_info.out_bytes;
    pos += mp3dec_info.consumed;
    if (pos > data.size()) break;
    if (mp3dec_info.consumed == 0 && mp3dec_info.result != MP3DEC_FRAME_DECODED) {
      if (n == data.size() - pos) break;
      cur += window;
    } else {
      cur = window;
    }
  }
  return r;
}

}   // namespace mp3dec_test
