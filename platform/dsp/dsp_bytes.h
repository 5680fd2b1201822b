// The DSP's records in DRAM are little-endian: 16- and 32-bit words put byte by byte.
#pragma once

#include <cstdint>

inline void dsp_put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void dsp_put32(uint8_t* p, uint32_t v) {
  dsp_put16(p, v);
  dsp_put16(p + 2, v >> 16);
}
