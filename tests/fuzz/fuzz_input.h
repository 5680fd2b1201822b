// The input of a fuzz target read as fields: bytes taken in order, multi-byte fields little-endian,
// and 0 for every byte once the input is used up, so that any input, however short, reads as a whole
// record and a target needs no length checks of its own.
//   fuzz_input::reader in{data, size};
//   while (in.more()) { uint8_t op = in.u8(); uint32_t at = in.u32(); ... }
// A copy reads ahead without moving the original (a look at the records still to come).
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz_input {

// The input as libFuzzer hands it over, passed whole to the task that reads it.
struct input_t {
  const uint8_t* data;
  size_t size;
};

struct reader {
  const uint8_t* p;
  size_t n;   // bytes left
  bool more() const { return n != 0; }
  uint8_t u8() { return n ? (n--, *p++) : 0; }
  // The low part read first in its own statement: the operands of | have no order of their own.
  uint16_t u16() {
    uint16_t lo = u8();
    return static_cast<uint16_t>(lo | u8() << 8);
  }
  uint32_t u32() {
    uint32_t lo = u16();
    return lo | uint32_t(u16()) << 16;
  }
  void bytes(uint8_t* out, size_t len) {
    for (size_t i = 0; i < len; i++) out[i] = u8();
  }
};

}   // namespace fuzz_input
