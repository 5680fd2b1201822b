// The CRC-32 of a part of an open file, read through the file API in aligned chunks.
#include "src/storage/ff.h"
#include "src/system/memmap.h"
#include "src/system/sysutil.h"

namespace {

// Feeds a byte range of an open file to sysutil's CRC, 64 KB at a time, through one aligned buffer
// that is released whether or not the reads succeed.
constexpr size_t CRC_FILE_CHUNK = 0x10000;
constexpr uint32_t CRC_FILE_ALIGN = 32;

}   // namespace

int64_t crc32_file(FF_FILE* file, int64_t offset, int64_t len) {
  if (!file || len < 0) return -1;
  void* aligned = nullptr;
  void* raw = nullptr;
  if (get_align_buf(&aligned, &raw, CRC_FILE_CHUNK, CRC_FILE_ALIGN, 1) != 0) return -1;
  int64_t result = -1;
  if (ff_fseek(file, offset, 0) >= 0) {
    uint32_t crc = crc32_init();
    int64_t left = len;
    while (left > 0) {
      size_t want = left < static_cast<int64_t>(CRC_FILE_CHUNK) ? static_cast<size_t>(left) : CRC_FILE_CHUNK;
      int64_t got = ff_fread(aligned, 1, want, file);
      // A short read, as when the range runs past the end, leaves bytes in left, so the result
      // stays -1.
      if (got != static_cast<int64_t>(want)) break;
      crc = crc32_update(aligned, want, crc);
      left -= got;
    }
    if (left == 0) result = crc32_final(crc);
  }
  rel_align_buf(raw, 1);
  return result;
}
