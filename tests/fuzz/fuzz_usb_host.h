// The input read as a host's work, for the targets that drive the board's USB host: a control request
// made from the input's bytes (fuzz_input.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "chips/usb_host.h"
#include "fuzz_input.h"

namespace fuzz_usb {

// Any setup packet the input holds, its data stage from the input when it goes to the device. Returns
// what usb_host_control does.
inline int control(fuzz_input::reader& in, std::vector<uint8_t>& buf) {
  uint8_t s[8];
  in.bytes(s, 8);
  uint16_t len = static_cast<uint16_t>(s[6] | s[7] << 8);
  buf.assign(len, 0);
  if (!(s[0] & 0x80)) in.bytes(buf.data(), len);
  return usb_host_control(s[0], s[1], static_cast<uint16_t>(s[2] | s[3] << 8), static_cast<uint16_t>(s[4] | s[5] << 8),
                          buf.data(), len);
}

}   // namespace fuzz_usb
