// The vendor channels as the camera receives what a host sends: the USB tests' camera (no card), the
// board's USB host on the cable and the tuning class (2) or the bitstream class (3) running. An input
// is a class byte (bit 0: 0 tuning, 1 bitstream; the process switches class only when it changes),
// then host operations after a fresh enumeration:
//   op % 4 == 0  a 32-byte command block: a flags byte (bit 0: the signature as the host's tool sends
//                it), then the command word, two arguments and four phase sizes (u16 each) for the
//                tuning class, or the code and six parameters for the bitstream class; then the
//                acknowledgement (8 bytes) or reply (16 bytes) read back
//             1  raw bulk OUT: a 16-bit length (at most 4096) and the bytes
//             2  raw bulk IN: a 16-bit length to read (at most 16384)
//             3  control: an 8-byte SETUP, then for an OUT request its data stage
// Bytes the input runs short of read as zero. The bitstream's reboot command (0x2000) goes as a poll:
// the board's reset is the command's purpose, not a fault. The camera must answer or NAK every transfer
// and stay able to enumerate again.
#include <cstdint>
#include <string>
#include <vector>

#include "board_prints.h"
#include "chips/usb_host.h"
#include "fuzz_usb_host.h"
#include "src/usb/tuning/usb_aaa_cmds.h"
#include "usb_camera.h"

namespace {

constexpr int MAX_OPS = 32;
constexpr uint32_t SIGNATURE = 0x55434d44, BITSTREAM_REBOOT = 0x2000, BITSTREAM_POLL = 0x1000f;
constexpr uint32_t MAX_OUT = 4096, MAX_IN = 16384;

usb_host_device g_dev;
int g_class = -1;   // 0 tuning, 1 bitstream

void start_class(std::string* out) {
  usb_aaa_cmds_init();
  *out =
      usb_camera_run_line(g_class ? "t usb class bitstream" : "t usb class aaa") == 0 ? "started" : usb_camera_printed;
}

// The first input boots the camera with its class; a later one that asks for the other class starts it
// from the console, as a user would, and the host enumerates it.
void select_class(int wanted) {
  if (wanted == g_class) return;
  bool first = g_class < 0;
  g_class = wanted;
  std::string why;
  usb_host_options ho;
  ho.timeout = 50 * SIM_MS;
  if (first) {
    if (!usb_enumerate_class(start_class, ho, &g_dev, &why)) fuzz_usb::trap("usb_vendor_fuzz", "start", why);
    return;
  }
  usb_camera_table_fn = start_class;
  if (!usb_ask(usb_camera_cmd::table_checks) || usb_camera_table != "started")
    fuzz_usb::trap("usb_vendor_fuzz", "switch class", usb_camera_table);
  if (!usb_host_wait_attach(2 * SIM_S)) fuzz_usb::trap("usb_vendor_fuzz", "attach", "");
}

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

using fuzz_input::reader;

int block(reader& in) {
  uint8_t b[32] = {};
  uint8_t flags = in.u8();
  in.bytes(b, 4);
  if (flags & 1) put32(b, SIGNATURE);
  if (g_class == 0) {
    for (int i = 0; i < 3; i++) put32(b + 4 + 4 * i, in.u32());
    for (int i = 0; i < 4; i++) put32(b + 16 + 4 * i, in.u16());
  } else {
    for (int i = 0; i < 7; i++) put32(b + 4 + 4 * i, in.u32());
    if ((b[4] | b[5] << 8 | b[6] << 16 | static_cast<uint32_t>(b[7]) << 24) == BITSTREAM_REBOOT)
      put32(b + 4, BITSTREAM_POLL);
  }
  int r = usb_host_bulk_out(g_dev.bulk_out, b, sizeof b);
  if (r < 0) return r;
  uint8_t answer[16];
  return usb_host_bulk_in(g_dev.bulk_in, answer, g_class == 0 ? 8 : 16);
}

int run_op(reader& in, std::vector<uint8_t>& buf) {
  switch (in.u8() % 4) {
    case 0: return block(in);
    case 1: {
      uint32_t len = in.u16() % (MAX_OUT + 1);
      buf.assign(len, 0);
      in.bytes(buf.data(), len);
      return usb_host_bulk_out(g_dev.bulk_out, buf.data(), len);
    }
    case 2: {
      uint32_t len = in.u16() % (MAX_IN + 1);
      buf.assign(len, 0);
      return usb_host_bulk_in(g_dev.bulk_in, buf.data(), len);
    }
    default: return fuzz_usb::control(in, buf);
  }
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  select_class(data[0] & 1);
  board_debug_clear_lines();   // the prints of one input, not of the whole run
  std::string why;
  // The previous input may leave a phase half done: a bus reset and the enumeration bring the device
  // back as a host would; a camera that cannot enumerate again is a finding.
  if (!usb_host_enumerate(&g_dev, &why) || g_dev.bulk_in == 0 || g_dev.bulk_out == 0)
    fuzz_usb::trap("usb_vendor_fuzz", "enumerate again", why);
  fuzz_usb::run_ops(data + 1, size - 1, MAX_OPS, run_op);
  return 0;
}
