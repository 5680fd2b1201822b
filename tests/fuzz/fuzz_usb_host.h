// The input read as a host's work, for the targets that drive the board's USB host: a control request
// made from the input's bytes (fuzz_input.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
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

// A camera that cannot start or enumerate again is a finding: said, then the trap.
[[noreturn]] inline void trap(const char* target, const char* what, const std::string& why) {
  fprintf(stderr, "%s: the camera does not %s: %s\n", target, what, why.c_str());
  __builtin_trap();
}

// The input's operations (op reads one and answers the transfer's result), at most max of them; a host
// does not go on talking to a device after two of its transfers time out.
template <typename Op>
void run_ops(const uint8_t* data, size_t size, int max, Op op) {
  fuzz_input::reader in{data, size};
  std::vector<uint8_t> buf;
  int timeouts = 0;
  for (int n = 0; n < max && in.n && timeouts < 2; n++) timeouts += op(in, buf) == USB_HOST_TIMEOUT;
}

}   // namespace fuzz_usb
