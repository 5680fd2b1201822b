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

}  // namespace storage_util
