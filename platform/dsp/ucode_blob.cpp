/*
 * Makes and checks three kinds of image, each a header of little-endian words before a payload.
 * The builder fills the payload with repeatable pseudo-random bytes, then the header; the checker
 * tests an image against the same table row and checksum.
 */
#include "ucode_blob.h"

#include <cstring>

namespace {

struct image_kind {
  uint32_t magic;
  uint32_t size;
  uint32_t max;
};
constexpr image_kind KINDS[3] = {
    {UCODE_MAGIC_CODE, UCODE_CODE_SIZE, UCODE_CODE_MAX},
    {UCODE_MAGIC_MEMD, UCODE_MEMD_SIZE, UCODE_MEMD_MAX},
    {UCODE_MAGIC_DFLT, UCODE_DFLT_SIZE, UCODE_DFLT_MAX},
};

// The top byte is widened first, since shifting 0x80 or more left by 24 would not fit an int.
uint32_t get32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

// 32-bit FNV-1a: xor before multiply, wrapping modulo 2^32; no bytes give 2166136261.
uint32_t ucode_checksum(const uint8_t* bytes, size_t len) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < len; i++) {
    h ^= bytes[i];
    h *= 16777619u;
  }
  return h;
}

std::vector<uint8_t> ucode_blob_build(int id) {
  if (id < 0 || id > 2) return {};
  const image_kind& k = KINDS[id];
  std::vector<uint8_t> img(k.size, 0);
  uint32_t x = 0x9e3779b9u * static_cast<uint32_t>(id + 1);
  for (uint32_t i = UCODE_HEADER_SIZE; i < k.size; i++) {
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat after short periods.
    img[i] = static_cast<uint8_t>(x >> 24);
  }
  put32(&img[UCODE_OFF_MAGIC], k.magic);
  put32(&img[UCODE_OFF_LENGTH], k.size);
  put32(&img[UCODE_OFF_VERSION], UCODE_VERSION);
  put32(&img[UCODE_OFF_DATE], UCODE_DATE);
  put32(&img[UCODE_OFF_CHECKSUM], ucode_checksum(img.data() + UCODE_HEADER_SIZE, k.size - UCODE_HEADER_SIZE));
  return img;
}

// Null means the image passed; otherwise the text names the first test that failed.
const char* ucode_blob_check(int id, const uint8_t* bytes, size_t avail) {
  if (id < 0 || id > 2) return "no such image";
  const image_kind& k = KINDS[id];
  if (avail < UCODE_HEADER_SIZE) return "image area too small";
  if (get32(bytes + UCODE_OFF_MAGIC) != k.magic) return "bad magic";
  uint32_t len = get32(bytes + UCODE_OFF_LENGTH);
  // The lower bound keeps the subtraction below from wrapping to a huge count.
  if (len < UCODE_HEADER_SIZE || len > k.max || len > avail) return "length outside the image area";
  if (ucode_checksum(bytes + UCODE_HEADER_SIZE, len - UCODE_HEADER_SIZE) != get32(bytes + UCODE_OFF_CHECKSUM))
    return "checksum mismatch";
  return nullptr;
}
