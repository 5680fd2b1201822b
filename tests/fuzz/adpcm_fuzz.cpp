// The IMA-ADPCM decoder on untrusted blocks, fed as the audio decoder task feeds it: the record set up once
// a stream (samples per block, channels), then one block a call, the input pointer moved on by what each
// call consumed. The first byte picks the stream: bit 0 two channels; bit 1 the sound-alone path (one
// stream of blocks, advanced by `consumed`) rather than a movie's (each coded frame one block, preceded in
// the input by its length in two bytes, big-endian); bits 2-3 the samples per block: 0 and 1 the camera's
// 2041, 2 from the next two bytes (big-endian, 1-8192), 3 from the next byte (1-256); bits 4-5 set to 3 make
// the record unusable (no samples, or a channel count of 0 or 3), which the decoder must refuse. A block
// shorter than its layout is not handed to the decoder (the task plays it silent). Each block is copied
// into a buffer of exactly the bytes the caller has, and decoded into one of exactly the pairs it asked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "adpcm_dec.h"
#include "adpcm_enc.h"
#include "ima_tables.h"

namespace {

constexpr int32_t CAMERA_BLOCK_SAMPLES = 2041;

// One call as the task makes it; `avail` bytes are the caller's, the block's layout needs `need` of them.
void decode_one(const uint8_t* p, size_t avail, int channels, int32_t samples, uint32_t need) {
  uint8_t* in = static_cast<uint8_t*>(malloc(avail));
  int16_t* out = static_cast<int16_t*>(malloc(size_t(samples) * 4));
  if (!in || !out) abort();
  memcpy(in, p, avail);
  memset(out, 0x5a, size_t(samples) * 4);
  adpcm_dec_info_t& d = adpcm_dec_info;
  d.in_words = reinterpret_cast<const uint32_t*>(in);
  d.out_pcm = out;
  int r = adpcm_decode_block();
  if (d.consumed != need) __builtin_trap();   // a block's whole layout, header words and data words
  uint32_t hdr[2];
  memcpy(&hdr[0], in, 4);
  memcpy(&hdr[1], in + (channels == 2 ? 4 : 0), 4);
  bool refused =
      ((hdr[0] >> 16) & 0xff) > IMA_MAX_STEP_INDEX || (channels == 2 && ((hdr[1] >> 16) & 0xff) > IMA_MAX_STEP_INDEX);
  if (r != (refused ? -1 : 0)) __builtin_trap();
  for (int32_t n = 0; n < samples; n++) {
    if (refused && (out[2 * n] != 0 || out[2 * n + 1] != 0)) __builtin_trap();   // a refused block plays silent
    if (channels == 1 && out[2 * n] != out[2 * n + 1]) __builtin_trap();         // mono: both halves the same
  }
  if (!refused) {
    // The first pair is the header samples; the running state stays inside the table.
    if (out[0] != int16_t(hdr[0] & 0xffff) || out[1] != int16_t(hdr[channels == 2 ? 1 : 0] & 0xffff)) __builtin_trap();
    if (d.step_index[0] > IMA_MAX_STEP_INDEX || d.step_index[1] > IMA_MAX_STEP_INDEX) __builtin_trap();
    if (d.pred[0] != out[2 * (samples - 1)]) __builtin_trap();
  }
  free(in);
  free(out);
}

// A record the decoder cannot use is refused before it reads or writes anything.
void unusable(uint8_t mode, const uint8_t* data, size_t size) {
  adpcm_dec_info_t& d = adpcm_dec_info;
  int16_t out[4] = {1, 2, 3, 4};
  uint32_t in[4] = {};
  memcpy(in, data, size < sizeof in ? size : sizeof in);
  d.block_samples = (mode & 1) ? 0 : CAMERA_BLOCK_SAMPLES;
  d.adpcm_channels = (mode & 1) ? 1 : (mode & 2) ? 3 : 0;
  d.in_words = in;
  d.out_pcm = out;
  if (adpcm_decode_block() != -1 || d.consumed != 0) __builtin_trap();
  if (out[0] != 1 || out[1] != 2 || out[2] != 3 || out[3] != 4) __builtin_trap();
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t mode = data[0];
  data++;
  size--;
  if (((mode >> 4) & 3) == 3) {
    unusable(mode, data, size);
    return 0;
  }
  int channels = (mode & 1) ? 2 : 1;
  int32_t samples = CAMERA_BLOCK_SAMPLES;
  if (((mode >> 2) & 3) == 2) {
    if (size < 2) return 0;
    samples = 1 + int32_t((uint32_t(data[0]) << 8 | data[1]) % 8192);
    data += 2;
    size -= 2;
  } else if (((mode >> 2) & 3) == 3) {
    if (size < 1) return 0;
    samples = 1 + data[0];
    data++;
    size--;
  }
  // The task's set-up, once a stream.
  adpcm_dec_info.block_samples = samples;
  adpcm_dec_info.adpcm_channels = uint8_t(channels);
  adpcm_dec_info.consumed = 0;
  uint32_t need = au_adpcm_block_bytes(uint32_t(samples), channels);

  size_t pos = 0;
  if (mode & 2) {
    // Sound alone: the stream's bytes one after the other, as many whole blocks as there are.
    while (size - pos >= need) {
      decode_one(data + pos, size - pos, channels, samples, need);
      pos += adpcm_dec_info.consumed;
    }
    return 0;
  }
  // A movie's sound: each coded frame holds one block; a frame shorter than the block is not decoded.
  while (pos + 2 <= size) {
    size_t len = size_t(data[pos]) << 8 | data[pos + 1];
    pos += 2;
    if (len > size - pos) len = size - pos;
    if (len >= need) decode_one(data + pos, len, channels, samples, need);
    pos += len;
  }
  return 0;
}
