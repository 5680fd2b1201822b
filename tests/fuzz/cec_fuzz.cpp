// The camera's CEC stack as it runs on the HDMI link: a television plugged in (the board's HDMI sink
// model with its CEC line), the camera taking its logical address and announcing itself, then the
// frames of the input sent over the bus by the other devices (whatever their header says), which the
// transmitter's CEC engine receives and the "CEC Message Handler" task answers. The input is a list of
// frames: a byte whose bits 0-3 give the frame's length less one (1-16 bytes) and bits 4-7 the pause
// before it in 10 ms steps, then the frame's bytes (header, opcode, operands). After the frames, the
// camera must still hold the address it took and answer the television's <Give Physical Address> with
// its report; every frame it sent must be one the bus carries (1-16 bytes, from its own address). Each
// input plugs the television in and out again, so that it starts from an unplugged camera.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "chips/hdmi_sink.h"
#include "drv_harness.h"
#include "fuzz_drv.h"
#include "fuzz_input.h"
#include "soc/hdmi.h"
#include "src/drivers/hdmi/hdmi_cec.h"
#include "src/drivers/hdmi/hdmi_dev.h"
#include "src/drivers/soc/rct.h"
#include "src/drivers/vout/vdev.h"
#include "src/system/memmap.h"
#include "tools/mkedid/edid_fixtures.h"

namespace {

using fuzz_input::input_t;

// Waits up to ms of board time for cond.
template <typename F>
bool wait_for(F cond, int ms) {
  for (int t = 0; t < ms; t += 10) {
    if (cond()) return true;
    dly_tsk(10);
  }
  return cond();
}

bool camera_frames_ok(uint8_t own) {
  for (const hdmi_cec_frame& f : hdmi_model_cec_trace())
    if (f.from_camera && (f.bytes.empty() || f.bytes.size() > 16 || (f.bytes[0] >> 4) != own)) return false;
  return true;
}

void on_the_link(const void* arg) {
  const auto* in = static_cast<const input_t*>(arg);
  static const std::vector<uint8_t> tv = edid_fixture("tv");
  hdmi_model_cec_clear_trace();
  hdmi_sink_plug(tv);
  dly_tsk(1200);   // the hot-plug seen, as the display service sees it before its check
  hdmi_check(0, 0, 0, 0);
  if (!wait_for([] { return g_hdmi_cec.own_addr != CEC_UNREGISTERED; }, 3000)) {
    for (const std::string& l : drv_prints()) fprintf(stderr, "  | %s\n", l.c_str());
    __builtin_trap();
  }
  uint8_t own = g_hdmi_cec.own_addr;
  uint16_t phys = g_hdmi_cec.phys_addr;
  dly_tsk(300);   // the announcement on the wire

  std::vector<uint8_t> last;
  int last_sent = 0;
  for (size_t at = 0; at < in->size;) {
    uint8_t head = in->data[at++];
    size_t len = (head & 15) + 1u;
    if (len > in->size - at) len = in->size - at;
    if (len == 0) break;
    dly_tsk(10 * (head >> 4));
    std::vector<uint8_t> frame(in->data + at, in->data + at + len);
    last_sent = frame == last ? last_sent + 1 : 1;
    last = frame;
    hdmi_model_cec_send(frame);
    at += len;
  }
  // The bus carries the frames one after another (a frame of 16 bytes takes 0.4 s): the last one
  // over, the answers to it come within 0.8 s.
  auto ended = [&] {
    int n = 0;
    for (const hdmi_cec_frame& f : hdmi_model_cec_trace()) n += !f.from_camera && f.bytes == last;
    return n >= last_sent;
  };
  if (!wait_for(ended, 5000)) __builtin_trap();
  dly_tsk(800);

  // Still on the link, at the same address, and answering.
  if (g_hdmi_cec.own_addr != own || !camera_frames_ok(own)) __builtin_trap();
  hdmi_model_cec_clear_trace();
  hdmi_model_cec_send({static_cast<uint8_t>(CEC_TV << 4 | own), 0x83});
  const std::vector<uint8_t> report = {static_cast<uint8_t>(own << 4 | CEC_BROADCAST), 0x84,
                                       static_cast<uint8_t>(phys >> 8), static_cast<uint8_t>(phys), 0x01};
  bool answered = wait_for(
      [&] {
        for (const hdmi_cec_frame& f : hdmi_model_cec_trace())
          if (f.from_camera && f.bytes == report) return true;
        return false;
      },
      1500);
  if (!answered) __builtin_trap();
  hdmi_stop(0);
  hdmi_sink_unplug();
  if (!wait_for([] { return g_hdmi_cec.own_addr == CEC_UNREGISTERED; }, 1000)) __builtin_trap();
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_drv::boot_once();
  input_t in{data, size};
  fuzz_task::run(nullptr, on_the_link, &in);
  return 0;
}
