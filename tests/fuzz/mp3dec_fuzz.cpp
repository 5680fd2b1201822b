// The MPEG audio decoder on untrusted bytes, fed as the audio decoder task feeds it. The first byte picks
// the size of the input window (64 << (bits 0-2) bytes); the window grows by that much whenever a call
// neither consumes nor decodes anything (the caller's buffer filling up) and moves on by what each call
// consumed, to the end of the data.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "mp3dec.h"

namespace {

constexpr size_t GUARD = 64;
uint8_t out[MP3DEC_MAX_OUT_BYTES + GUARD];

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t window = size_t(64) << (data[0] & 7);
  data++;
  size--;
  mp3dec_open();
  size_t pos = 0, cur = window;
  memset(out + MP3DEC_MAX_OUT_BYTES, 0xa5, GUARD);
  for (size_t calls = 0; calls <= 4 * size + 16; calls++) {
    size_t n = size - pos < cur ? size - pos : cur;
    mp3dec_info.in_ptr = data + pos;
    mp3dec_info.in_bytes = int32_t(n);
    mp3dec_info.out_pcm = out;
    mp3dec_info.consumed = 0;
    mp3dec_decode();
    if (mp3dec_info.consumed > n) __builtin_trap();                       // consumed more than it was given
    if (mp3dec_info.out_bytes > MP3DEC_MAX_OUT_BYTES) __builtin_trap();   // more PCM than a frame
    for (size_t i = 0; i < GUARD; i++)
      if (out[MP3DEC_MAX_OUT_BYTES + i] != 0xa5) __builtin_trap();   // wrote past the frame
    if (mp3dec_info.out_bytes && mp3dec_info.result != MP3DEC_FRAME_DECODED) __builtin_trap();
    pos += mp3dec_info.consumed;
    if (mp3dec_info.consumed == 0 && mp3dec_info.result != MP3DEC_FRAME_DECODED) {
      if (n == size - pos) break;
      cur += window;
    } else {
      cur = window;
    }
  }
  return 0;
}
