// The microcode images the DSP model accepts. We do not have the DSP's microcode, so the images are
// files of our own: each begins with a 64-byte header that the model checks before it runs, and the
// code image carries the version and date words where the firmware reads them. The rest of an image is
// filler made from its id, so that a built image is the same everywhere.
//
// Header (little-endian words):
//   0x00 magic: UCODE_MAGIC_CODE, _MEMD or _DFLT by image
//   0x04 image length in bytes, header included
//   0x08 checksum: FNV-1a (32-bit) over the bytes from 0x40 to the end of the image
//   0x20 version: major in bits 16-31, minor in bits 0-15
//   0x24 date: year in bits 16-31, month in bits 8-15, day in bits 0-7
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint32_t UCODE_MAGIC_CODE = 0x45444f43u;   // "CODE"
constexpr uint32_t UCODE_MAGIC_MEMD = 0x444d454du;   // "MEMD"
constexpr uint32_t UCODE_MAGIC_DFLT = 0x544c4644u;   // "DFLT"
constexpr uint32_t UCODE_HEADER_SIZE = 0x40;
constexpr uint32_t UCODE_OFF_MAGIC = 0x00;
constexpr uint32_t UCODE_OFF_LENGTH = 0x04;
constexpr uint32_t UCODE_OFF_CHECKSUM = 0x08;
constexpr uint32_t UCODE_OFF_VERSION = 0x20;
constexpr uint32_t UCODE_OFF_DATE = 0x24;

// Where the images lie and how large each may be: the code area ends where the default binary begins,
// and the VIN shadow registers follow the default binary.
constexpr uint32_t UCODE_CODE_ADDR = 0xc7e00000u;
constexpr uint32_t UCODE_MEMD_ADDR = 0xc7f00000u;
constexpr uint32_t UCODE_DFLT_ADDR = 0xc7eb9c00u;
constexpr uint32_t UCODE_CODE_MAX = 0xb9c00u;
constexpr uint32_t UCODE_MEMD_MAX = 0x100000u;
constexpr uint32_t UCODE_DFLT_MAX = 0x40000u;

// The images of the delivered package: sizes, version 2.1, built 2010/06/18.
constexpr uint32_t UCODE_CODE_SIZE = 585688;
constexpr uint32_t UCODE_MEMD_SIZE = 824796;
constexpr uint32_t UCODE_DFLT_SIZE = 262144;
constexpr uint32_t UCODE_VERSION = (2u << 16) | 1u;
constexpr uint32_t UCODE_DATE = (2010u << 16) | (6u << 8) | 18u;

enum ucode_image_id { UCODE_IMAGE_CODE = 0, UCODE_IMAGE_MEMD = 1, UCODE_IMAGE_DFLT = 2 };

uint32_t ucode_checksum(const uint8_t* bytes, size_t len);
// Builds image 'id' (0 code, 1 memd, 2 default binary) at its delivered size.
std::vector<uint8_t> ucode_blob_build(int id);
// Checks an image lying at 'bytes' (at most 'avail' bytes readable) against image 'id': magic, length
// within its area, checksum. Returns nullptr when it is good, else the reason.
const char* ucode_blob_check(int id, const uint8_t* bytes, size_t avail);
