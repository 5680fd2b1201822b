// The JPEG Huffman re-encoder on a picture in memory: the input is a JPEG (SOI first) whose segments
// are found as the EXIF demuxer records them, then re-coded in place with a room the input's first
// byte scales. A result longer than the room, bytes written past the room, or a re-coded picture
// whose tables are not the standard ones is a finding.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "jpeg_segments.h"
#include "src/mw/format/exif.h"

namespace {

constexpr size_t PICTURE_MAX_BYTES = 256u << 10;
constexpr uint8_t GUARD = 0xA5;

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > PICTURE_MAX_BYTES || data[0] != 0xFF || data[1] != 0xD8) return 0;
  jpeg_segment_table_t t;
  jpeg_picture_info_t d;
  if (!jpeg_segments(data, size, &t, &d)) return 0;
  // Geometry the decoder would take at most (the demuxer blocks larger pictures).
  if (uint64_t{d.width} * d.height > 4u << 20) return 0;
  static std::vector<uint8_t> scratch(JPEG_RECODE_SCRATCH);
  uint32_t room = static_cast<uint32_t>(size + (size * (data[size - 1] % 4)) / 2 + 64);
  std::vector<uint8_t> buf(room + 64, GUARD);
  memcpy(buf.data(), data, size);
  int n = jpeg_transcode(buf.data(), scratch.data(), JPEG_RECODE_SCRATCH, room, &d, &t);
  for (size_t i = room; i < buf.size(); i++)
    if (buf[i] != GUARD) __builtin_trap();
  if (n < 0) return 0;
  if (static_cast<uint32_t>(n) > room || n < 4 || buf[0] != 0xFF || buf[1] != 0xD8 || buf[n - 2] != 0xFF ||
      buf[n - 1] != 0xD9)
    __builtin_trap();
  // The re-coded picture carries one DHT of the four standard tables.
  for (size_t i = 2; i + 4 <= static_cast<size_t>(n);) {
    if (buf[i] != 0xFF) __builtin_trap();
    uint32_t len = jpeg_be16(&buf[i + 2]);
    if (buf[i + 1] == 0xC4) {
      if (len != 0x1A2 || memcmp(&buf[i + 4], jpeg_std_dht[0], jpeg_std_dht_len[0]) != 0) __builtin_trap();
      break;
    }
    if (buf[i + 1] == 0xDA) __builtin_trap();
    i += 2 + len;
  }
  return 0;
}
