// Small helpers shared inside the storage layer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel.h"

namespace storage_util {

// Length of a zero-terminated text of 8-bit or 16-bit units.
template <typename C>
size_t tlen(const C* s) {
  size_t n = 0;
  while (s[n]) n++;
  return n;
}

// The system time in milliseconds, cut to 32 bits (callers compare modulo 2^32).
inline uint32_t now_ms() {
  SYSTIM t = 0;
  get_tim(&t);
  return uint32_t(t);
}

// The CPU lock around a short section of a task. A section already locked is not locked again (the
// outer holder unlocks), and an interrupt handler runs without it.
struct cpu_lock {
  bool taken;
  cpu_lock() : taken(!sns_ctx() && !sns_loc() && loc_cpu() == E_OK) {}
  ~cpu_lock() {
    if (taken) unl_cpu();
  }
  cpu_lock(const cpu_lock&) = delete;
  cpu_lock& operator=(const cpu_lock&) = delete;
};

// Little-endian fields of on-medium records, at any alignment.
inline uint16_t get_le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t get_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void put_le16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void put_le32(uint8_t* p, uint32_t v) {
  put_le16(p, v);
  put_le16(p + 2, v >> 16);
}

}   // namespace storage_util
