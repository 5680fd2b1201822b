// The USB device stack and its mass-storage class as the camera receives what a host sends: the USB
// tests' camera (tests/src/usb/usb_camera.h: its drivers, storage and USB controller driver as the start-up
// starts them), a small FAT16 card (16 MB, sparse) as drive d:, mass storage started and the board's USB host on the
// cable. Each input is a sequence of host transfers after a fresh enumeration (a bus reset, so one input's addresses
// and configuration do not reach the next):
//   op % 5 == 0  control: an 8-byte SETUP, then for an OUT request its data stage (wLength bytes)
//             1  command: lun, CDB length, the CDB, direction (bit 0: in), a 16-bit length, and for an
//                OUT command its data; sent as a well-formed CBW, data stage and CSW
//             2  raw bulk OUT: a 16-bit length and the bytes (a CBW the host would never build)
//             3  raw bulk IN: a 16-bit length to read
//             4  reset recovery (mass-storage reset, both halts cleared)
// Bytes the input runs short of read as zero. The camera must answer every transfer (data, STALL or a
// NAK the host gives up on) and stay able to enumerate again.
// A transfer the camera rightly NAKs (a bulk IN with no command outstanding, which no host sends) costs
// the whole give-up time in NAK retries, each a run of the board: some 2500 of them, a quarter of a
// second of this process's time, so 48 such transfers outlast the fuzzer's time limit. A host does
// not go on talking to a device after its transfers time out (it resets it, as the next input does):
// the input ends at its second timed-out transfer.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "board_prints.h"
#include "chips/usb_host.h"
#include "fuzz_usb_host.h"
#include "usb_camera.h"

namespace {

constexpr int MAX_OPS = 48;
constexpr uint32_t MAX_DATA = 16 * 1024;   // a command's data stage: 32 sectors

usb_host_device g_dev;

// Once a process: a fresh card, the camera booted with it, the cable plugged, mass storage started and the
// device enumerated. A NAKed transfer is given up soon: the camera may rightly have nothing.
void boot() {
  std::string card = usb_make_card("usb_fuzz.img", 16), why;
  if (card.empty() || !usb_boot(card) || !usb_connect(&g_dev, UDC_BUS_HIGH, "", &why, 50 * SIM_MS))
    fuzz_usb::trap("usb_fuzz", "start", why);
}

using fuzz_input::reader;

// Returns the transfer's result: negative when it failed.
int run_op(reader& in, std::vector<uint8_t>& buf) {
  switch (in.u8() % 5) {
    case 0: return fuzz_usb::control(in, buf);
    case 1: {
      uint8_t lun = in.u8(), cdb_len = in.u8() % 17, cdb[16] = {};
      in.bytes(cdb, cdb_len);
      bool dir_in = in.u8() & 1;
      uint32_t len = in.u16() % (MAX_DATA + 1);
      buf.assign(len, 0);
      if (!dir_in) in.bytes(buf.data(), len);
      return usb_host_bot(g_dev, lun, cdb, cdb_len, dir_in, buf.data(), len).status;
    }
    case 2: {
      uint32_t len = in.u16() % 1025;
      buf.assign(len, 0);
      in.bytes(buf.data(), len);
      return usb_host_bulk_out(g_dev.bulk_out, buf.data(), len);
    }
    case 3: {
      uint32_t len = in.u16() % 1025;
      buf.assign(len, 0);
      return usb_host_bulk_in(g_dev.bulk_in, buf.data(), len);
    }
    default: return usb_host_bot_reset(g_dev);
  }
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool booted = false;
  if (!booted) boot();
  booted = true;
  board_debug_clear_lines();   // the prints of one input, not of the whole run
  std::string why;
  // The previous input may leave the device halted or unconfigured: a bus reset and reset recovery
  // bring it back as a host would; a camera that cannot enumerate again is a finding.
  if (!usb_host_enumerate(&g_dev, &why) || g_dev.bulk_in == 0 || g_dev.bulk_out == 0)
    fuzz_usb::trap("usb_fuzz", "enumerate again", why);
  usb_host_bot_reset(g_dev);
  fuzz_usb::run_ops(data, size, MAX_OPS, run_op);
  return 0;
}
