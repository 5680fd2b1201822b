// The sink check as the camera runs it when a monitor is plugged in: the input is the sink's E-EDID
// behind the board's HDMI sink model, and the HDMI output device reads it over E-DDC (the I2C master
// driver on the board's I2C model), block by block with their checksums, extensions behind a block map
// from segments 1 and 2, then parses it, applies it to the transmitter and sets a mode from it. The
// first four bytes set up the sink and its channel's faults:
//   byte 0  bit 0: the sink has no E-DDC segment pointer; bits 1-2: the fault (none, the sink leaves
//           the bus, the cable is pulled, the sink holds the clock); bit 3: no CEC line;
//   byte 1-2  the EDID byte (little-endian, counted from the plug) the fault comes at;
//   byte 3  bits 0-3: the mode set afterwards; bits 4-7: how long the clock is held, in 200 ms steps.
// The rest is the E-EDID image (any length up to four segments; bytes past it read as 0xff). The check
// must end, with known codes, a timing list the capability mask can walk, and the board's output
// switched off again at the end so that the next input starts from an unplugged camera.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "chips/hdmi_sink.h"
#include "drv_harness.h"
#include "edid_codes.h"
#include "fuzz_drv.h"
#include "soc/i2c.h"
#include "src/drivers/hdmi/hdmi_dev.h"
#include "src/drivers/hdmi/hdmi_edid.h"
#include "src/drivers/soc/rct.h"
#include "src/drivers/vout/vdev.h"
#include "src/system/memmap.h"

namespace {

constexpr size_t HEADER = 4, MAX_IMAGE = 4 * 256;

struct input_t {
  hdmi_sink_ddc_faults faults;
  bool cec;
  uint32_t mode;
  std::vector<uint8_t> edid;
};

// Besides the parse's codes, those of the check around it: no hot-plug, a failed read, no timing for
// a mode, no sink record at all.
bool known_edid_err(uint8_t e) {
  return edid_parse_code(e) || e == HDMI_EDID_NO_HPD || e == HDMI_EDID_CHECKSUM || e == HDMI_EDID_FORMAT_NOT_FOUND ||
         e == HDMI_EDID_UNKNOWN;
}

bool known_cable(uint8_t s) {
  switch (s) {
    case 0:
    case HDMI_CABLE_PLUGGED:
    case HDMI_CABLE_HDMI:
    case HDMI_CABLE_DVI:
    case HDMI_CABLE_UNPLUGGED:
    case HDMI_CABLE_EDID_CORRUPTED:
    case HDMI_CABLE_HDMI_NO_RX:
    case HDMI_CABLE_DVI_NO_RX: return true;
    default: return false;
  }
}

void check_sink(const void* arg) {
  const auto* in = static_cast<const input_t*>(arg);
  i2c_model_clear_trace();   // the wires of one input, not of the whole run
  hdmi_sink_set_ddc_faults(in->faults);
  hdmi_sink_plug(in->edid, in->cec);
  hdmi_check(0, 0, 0, 0);
  const hdmi_sink_caps& c = g_hdmi_sink_caps;
  if (!known_edid_err(c.edid_err) || !known_cable(c.cable_status) || c.sad_count > HDMI_SINK_SADS) __builtin_trap();
  uint32_t status[HDMI_STATUS_WORDS];
  if (hdmi_get_status(0, status) != 0) __builtin_trap();
  uint32_t mask = 0;
  hdmi_video_caps(&c, &mask);
  hdmi_get_3d_caps(0, in->mode, 1);
  hdmi_set_mode(0, in->mode, 1);
  hdmi_stop(0);
  hdmi_sink_unplug();
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_drv::boot_once();
  if (size < HEADER) return 0;
  input_t in;
  in.faults.no_segment_pointer = data[0] & 1;
  in.faults.kind = static_cast<hdmi_ddc_fault>((data[0] >> 1) & 3);
  in.faults.at = data[1] | uint32_t{data[2]} << 8;
  in.faults.stretch = (data[3] >> 4) * 200 * SIM_MS;
  in.cec = !(data[0] & 8);
  in.mode = data[3] & 15;
  in.edid.assign(data + HEADER, data + HEADER + std::min(size - HEADER, MAX_IMAGE));
  fuzz_task::run(nullptr, check_sink, &in);
  return 0;
}
