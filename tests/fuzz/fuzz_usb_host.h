// The input read as a host's work, for the targets that drive the board's USB host: bytes taken in
// order (0 once the input is used up), and a control request made from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "chips/usb_host.h"

namespace fuzz_usb {

struct reader {
  const uint8_t* p;
  size_t n;
  uint8_t u8() { return n ? (n--, *p++) : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
  uint32_t u32() { return uint32_t(u16()) | uint32_t(u16()) << 16; }
  void bytes(uint8_t* out, size_t len) {
    for (size_t i = 0; i < len; i++) out[i] = u8();
  }
};

// Any setup packet the input holds, its data stage from the input when it goes to the device.
inline void control(reader& in, std::vector<uint8_t>& buf) {
  uint8_t s[8];
  in.bytes(s, 8);
  uint16_t len = static_cast<uint16_t>(s[6] | s[7] << 8);
  buf.assign(len, 0);
  if (!(s[0] & 0x80)) in.bytes(buf.data(), len);
  usb_host_control(s[0], s[1], static_cast<uint16_t>(s[2] | s[3] << 8), static_cast<uint16_t>(s[4] | s[5] << 8),
                   buf.data(), len);
}

}   // namespace fuzz_usb
