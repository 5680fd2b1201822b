// The AAC decoder on untrusted bytes, fed as the audio decoder task feeds it. The first byte picks the
// transport (low two bits: raw, ADIF, ADTS, LATM/LOAS), for raw streams also the configured sample
// rate (bits 2-5, an index of the rate table), for the others the SBR mode (bits 2-3: 1 the complex
// banks, 2 the real low-power ones whatever the core, else the core's choice), the stereo-to-mono downmix
// (bit 6) and SBR output at the core rate (bit 7). A stream is decoded through a window of at most 2048 bytes advanced
// by what each call consumed; raw access units come one a call, each preceded by its length in two bytes (big-endian).
#include <cstddef>
#include <cstdint>

#include "aacdec.h"
#include "sbrdec.h"

namespace {

constexpr int32_t RATES[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                               16000, 12000, 11025, 8000,  7350,  48000, 44100, 12345};

alignas(8) uint8_t work[AACDEC_WORK_BYTES];
uint32_t out[AACDEC_MAX_FRAME_WORDS * 2];

void call(const uint8_t* p, size_t n) {
  aacdec_info.in_ptr = p;
  aacdec_info.in_bytes = int32_t(n);
  aacdec_info.in_window = n < size_t(AACDEC_MAX_INPUT_WINDOW) ? int32_t(n) : AACDEC_MAX_INPUT_WINDOW;
  aacdec_info.out_pcm = out;
  aacdec_set_input();
  aacdec_decode();
  if (aacdec_info.out_ready && (aacdec_info.frame_len < 0 || aacdec_info.frame_len > AACDEC_MAX_FRAME_WORDS))
    __builtin_trap();   // more samples announced than the caller's buffer holds
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t mode = data[0];
  data++;
  size--;
  aacdec_info.mem_base = work;
  aacdec_setup();
  aacdec_info.format = mode & 3;
  aacdec_info.raw_rate = RATES[(mode >> 2) & 15];
  aacdec_info.downmix = (mode >> 6) & 1;
  aacdec_info.sbr_same_rate = int8_t((mode >> 7) & 1);
  int path = aacdec_info.format == AACDEC_FORMAT_RAW ? 0 : (mode >> 2) & 3;
  sbrdec::path_choice = path == 1 ? sbrdec::PATH_HQ : path == 2 ? sbrdec::PATH_LP : sbrdec::PATH_BY_CORE;
  aacdec_open();

  if (aacdec_info.format == AACDEC_FORMAT_RAW) {
    size_t pos = 0;
    while (pos + 2 <= size) {
      size_t len = size_t(data[pos]) << 8 | data[pos + 1];
      pos += 2;
      if (len > size - pos) len = size - pos;
      call(data + pos, len);
      pos += len;
    }
    return 0;
  }
  size_t pos = 0;
  for (int calls = 0; pos < size && calls <= int(size); calls++) {
    call(data + pos, size - pos);
    if (aacdec_info.consumed <= 0) break;
    if (size_t(aacdec_info.consumed) > size - pos) __builtin_trap();   // consumed more than it was given
    pos += size_t(aacdec_info.consumed);
  }
  return 0;
}
