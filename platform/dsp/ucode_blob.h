// The DSP microcode blobs of this board and the DSP partition image that carries them.
//
// The microcode itself is not ours to have, so the three files under ucode/k7t_60/ are blobs of our own
// that the DSP model accepts in its place. The package builder (tools/) writes them and the DSP partition
// image; the DSP model checks what the microcode loader copied to DRAM. Both include this header, so the
// layout lives here alone. The firmware reads only what the real microcode also carries (the version and
// date words at 0x20 and 0x24 of the code and memd images) and the partition table below, with its own
// definitions.
//
// Blob layout (all words little-endian; a blob's length is a multiple of 4):
//
//   0x00 u32 magic      UCODE_BLOB_MAGIC ("K7UC")
//   0x04 u32 kind       0 code, 1 memd, 2 default binary
//   0x08 u32 length     length of the whole blob in bytes
//   0x0c u32 checksum   chosen so that the 32-bit sum of all words of the blob is 0
//   0x10 16 bytes       zero
//   0x20 u32 version    major in bits 16-31, minor in bits 0-15
//   0x24 u32 date       year in bits 16-31, month in bits 8-15, day in bits 0-7
//   0x28 24 bytes       zero
//   0x40 ...            payload (a deterministic pattern of the kind; the model reads nothing of it)
//
// Size limits come from where the loader puts the images: the code image at 0xc7e00000 runs up to the
// default binary at 0xc7eb9c00 (at most 0xb9c00 bytes), the default binary gets at most 0x40000 bytes,
// the memd image at 0xc7f00000 at most the last 1 MB of DRAM.
//
// DSP partition image (the data of the "dsp" firmware partition behind its 256-byte image header, loaded
// at 0xc34fffb0 so that the images start 0x50 bytes further, at the DSP buffer):
//
//   0x00 16 bytes  record 0, code:           offset (0x50), size, crc32, 0xffffffff
//   0x10 16 bytes  record 1, memd:           offset, size, crc32, 0xffffffff
//   0x20 16 bytes  record 2, default binary: offset, size, crc32, 0xffffffff
//   0x30 32 bytes  two spare records, all 0xff
//   0x50 ...       the three images back to back, in record order
//
// The crc32 is the reflected IEEE 802.3 CRC (zlib's crc32) of the image's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ucode {

constexpr uint32_t UCODE_BLOB_MAGIC = 0x4355374b;   // "K7UC"
constexpr uint32_t UCODE_BLOB_HDR_SIZE = 0x40;

enum : uint32_t {
  UCODE_KIND_CODE = 0,
  UCODE_KIND_MEMD = 1,
  UCODE_KIND_DEFBIN = 2,
};
constexpr uint32_t UCODE_KIND_COUNT = 3;

// Field offsets inside a blob.
constexpr uint32_t UCODE_OFF_MAGIC = 0x00;
constexpr uint32_t UCODE_OFF_KIND = 0x04;
constexpr uint32_t UCODE_OFF_LENGTH = 0x08;
constexpr uint32_t UCODE_OFF_CHECKSUM = 0x0c;
constexpr uint32_t UCODE_OFF_VERSION = 0x20;
constexpr uint32_t UCODE_OFF_DATE = 0x24;

// Where the loader puts each kind and how much room it has there.
constexpr uint32_t UCODE_CODE_ADDR = 0xc7e00000;
constexpr uint32_t UCODE_MEMD_ADDR = 0xc7f00000;
constexpr uint32_t UCODE_DEFBIN_ADDR = 0xc7eb9c00;
constexpr uint32_t UCODE_CODE_MAX = 0xb9c00;
constexpr uint32_t UCODE_MEMD_MAX = 0x100000;
constexpr uint32_t UCODE_DEFBIN_MAX = 0x40000;

// The blob files the build commits, their kinds in record order.
struct ucode_file {
  const char* name;   // file name under ucode/k7t_60/
  uint32_t kind;
  uint32_t size;   // length of the blob this board ships
  uint32_t max;    // room at its destination
  uint32_t addr;   // destination in DRAM
};
constexpr ucode_file UCODE_FILES[UCODE_KIND_COUNT] = {
    {"code.bin", UCODE_KIND_CODE, 0x10000, UCODE_CODE_MAX, UCODE_CODE_ADDR},
    {"memd.bin", UCODE_KIND_MEMD, 0x8000, UCODE_MEMD_MAX, UCODE_MEMD_ADDR},
    {"default_binary.1Gbit.bin", UCODE_KIND_DEFBIN, 0x8000, UCODE_DEFBIN_MAX, UCODE_DEFBIN_ADDR},
};
// Version 1.0 of 2026/12/01, the words at 0x20 and 0x24.
constexpr uint32_t UCODE_VERSION = 0x00010000;
constexpr uint32_t UCODE_DATE = (2026u << 16) | (12u << 8) | 1u;

// The DSP partition image.
constexpr uint32_t DSPIMG_TABLE_SIZE = 0x50;
constexpr uint32_t DSPIMG_RECORD_SIZE = 16;
constexpr uint32_t DSPIMG_FIRST_OFFSET = 0x50;
constexpr uint32_t DSPIMG_LOAD_ADDR = 0xc34fffb0;

inline uint32_t get_le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void put_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// The 32-bit sum of the little-endian words of 'bytes' (a trailing partial word counts as zero-padded).
inline uint32_t word_sum(std::span<const uint8_t> bytes) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 4 <= bytes.size(); i += 4) sum += get_le32(bytes.data() + i);
  if (i < bytes.size()) {
    uint8_t tail[4] = {0, 0, 0, 0};
    for (size_t k = 0; i + k < bytes.size(); k++) tail[k] = bytes[i + k];
    sum += get_le32(tail);
  }
  return sum;
}

// Results of the blob check, for the model's report.
enum blob_check : int {
  BLOB_OK = 0,
  BLOB_TOO_SHORT = -1,   // shorter than the header, or than its own length word
  BLOB_BAD_MAGIC = -2,
  BLOB_BAD_KIND = -3,     // not the kind expected at this destination
  BLOB_BAD_LENGTH = -4,   // not a multiple of 4, or larger than the room at its destination
  BLOB_BAD_SUM = -5,      // the word sum is not 0: the image was damaged or cut short
};

// Checks a blob of the given kind lying in 'bytes' (which may run past the blob's end, e.g. the whole
// room at the destination): its header, its length against the room, and its word sum.
inline blob_check check_blob(std::span<const uint8_t> bytes, uint32_t kind) {
  if (bytes.size() < UCODE_BLOB_HDR_SIZE) return BLOB_TOO_SHORT;
  const uint8_t* p = bytes.data();
  if (get_le32(p + UCODE_OFF_MAGIC) != UCODE_BLOB_MAGIC) return BLOB_BAD_MAGIC;
  if (kind >= UCODE_KIND_COUNT || get_le32(p + UCODE_OFF_KIND) != kind) return BLOB_BAD_KIND;
  uint32_t len = get_le32(p + UCODE_OFF_LENGTH);
  if (len < UCODE_BLOB_HDR_SIZE || (len & 3) != 0 || len > UCODE_FILES[kind].max) return BLOB_BAD_LENGTH;
  if (len > bytes.size()) return BLOB_TOO_SHORT;
  if (word_sum(bytes.first(len)) != 0) return BLOB_BAD_SUM;
  return BLOB_OK;
}

// Builds a blob of 'kind' and 'size' bytes (a multiple of 4, at least the header) with the given version
// and date words. The payload is a pattern seeded by the kind, so that the three blobs differ and a
// shifted or mixed-up copy fails the word sum.
inline std::vector<uint8_t> make_blob(uint32_t kind, uint32_t size, uint32_t version, uint32_t date) {
  std::vector<uint8_t> b(size, 0);
  if (size < UCODE_BLOB_HDR_SIZE || (size & 3) != 0) return {};
  put_le32(&b[UCODE_OFF_MAGIC], UCODE_BLOB_MAGIC);
  put_le32(&b[UCODE_OFF_KIND], kind);
  put_le32(&b[UCODE_OFF_LENGTH], size);
  put_le32(&b[UCODE_OFF_VERSION], version);
  put_le32(&b[UCODE_OFF_DATE], date);
  uint32_t x = 0x9e3779b9u ^ (kind * 0x85ebca6bu);
  for (uint32_t i = UCODE_BLOB_HDR_SIZE; i < size; i += 4) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    put_le32(&b[i], x);
  }
  put_le32(&b[UCODE_OFF_CHECKSUM], 0u - word_sum(b));
  return b;
}

}   // namespace ucode
