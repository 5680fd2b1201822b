// The USB video class's requests as the camera receives what a host sends: the USB tests' camera
// (tests/src/usb/usb_camera.h) with the class started in its UVC personality and the board's USB host
// on the cable. Each input is a sequence of host transfers after a fresh enumeration:
//   op % 3 == 0  control: an 8-byte SETUP, then for an OUT request its data stage (wLength bytes)
//             1  a class request to an entity: GET (bit 0 of the first byte) or SET, bRequest,
//                the control selector, the entity and the interface, a length below 2100, and
//                for a SET its data
//             2  SET_INTERFACE: the interface and the alternate setting
//             3  another personality (UVC, UAC, WebCam, PC Camera, IP Camera by a byte): the class
//                restarted in it and enumerated again
// Each input starts in the UVC personality. Bytes the input runs short of read as zero. The camera must answer every
// transfer (data, the status stage or a STALL) and stay able to enumerate again; the input ends at its second timed-out
// transfer.
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "board_prints.h"
#include "chips/usb_host.h"
#include "fuzz_usb_host.h"
#include "src/usb/udc.h"
#include "src/usb/usb.h"
#include "usb_camera.h"

namespace {

constexpr int MAX_OPS = 48;

usb_host_device g_dev;

void start_uvc(std::string* out) {
  uavc_select_uvc();
  *out = usb_class_initialize(7) == 0 ? "started" : "refused";
}

void (*const PERSONALITIES[])() = {uavc_select_uvc, uavc_select_uac, uavc_select_webcam, uavc_select_pccam,
                                   uavc_select_ipcam};
size_t g_personality = 0;   // the one the class runs in

// In the camera's first task, as the console's "t usb class" does: off the bus, the class stopped,
// the personality selected, the class started.
void restart(std::string* out) {
  udc_soft_disconnect();
  usb_class_stop();
  PERSONALITIES[g_personality]();
  *out = usb_class_initialize(7) == 0 ? "started" : "refused";
}

void switch_to(size_t personality) {
  g_personality = personality;
  usb_camera_table_fn = restart;
  if (!usb_ask(usb_camera_cmd::table_checks) || usb_camera_table != "started")
    fuzz_usb::trap("uavc_fuzz", "restart", usb_camera_table);
  std::string why;
  if (!usb_host_wait_attach(2 * SIM_S) || !usb_host_enumerate(&g_dev, &why))
    fuzz_usb::trap("uavc_fuzz", "enumerate in the new personality", why);
}

// Once a process: the camera booted, the cable plugged, the class started and enumerated. A NAKed
// transfer is given up soon.
void boot() {
  std::string why;
  usb_host_options ho;
  ho.timeout = 50 * SIM_MS;
  if (!usb_enumerate_class(start_uvc, ho, &g_dev, &why)) fuzz_usb::trap("uavc_fuzz", "start", why);
}

using fuzz_input::reader;

int run_op(reader& in, std::vector<uint8_t>& buf) {
  switch (in.u8() % 4) {
    case 0: return fuzz_usb::control(in, buf);
    case 1: {
      bool get = in.u8() & 1;
      uint8_t request = in.u8(), selector = in.u8(), entity = in.u8(), intf = in.u8();
      uint16_t len = static_cast<uint16_t>(in.u16() % 2100);
      buf.assign(len, 0);
      if (!get) in.bytes(buf.data(), len);
      return usb_host_control(get ? 0xA1 : 0x21, request, static_cast<uint16_t>(selector << 8),
                              static_cast<uint16_t>(entity << 8 | intf), buf.data(), len);
    }
    case 2: {
      uint8_t intf = in.u8() % 3, alt = in.u8() % 3;
      int r = usb_host_control(0x01, 0x0B, alt, intf, nullptr, 0);
      usb_run_ms(2);
      return r;
    }
    default: switch_to(in.u8() % std::size(PERSONALITIES)); return 0;
  }
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool booted = false;
  if (!booted) boot();
  booted = true;
  board_debug_clear_lines();
  std::string why;
  if (g_personality != 0) {
    switch_to(0);
  } else if (!usb_host_enumerate(&g_dev, &why)) {
    fuzz_usb::trap("uavc_fuzz", "enumerate again", why);
  }
  fuzz_usb::run_ops(data, size, MAX_OPS, run_op);
  return 0;
}
