// An HDMI sink on the camera's HDMI connector: a television (or a monitor) with its E-EDID on the
// display data channel (I2C bus 1: the E-DDC segment pointer at 0x30, the EDID at 0x50, 256 bytes a
// segment) and, for a sink with a CEC line, a television at CEC logical address 0 that acknowledges
// and answers the requests a television answers. Plugged in, it raises hot-plug and receiver sense;
// unplugged, both drop and the DDC and CEC devices leave their buses.
//
// Event verbs: "hdmi_plug FILE" (the sink's E-EDID image, 128 bytes a block, as mkedid writes it),
// "hdmi_unplug", "hdmi_standby on|off" (the sink's receiver powered down or up) and
// "cec_tv DEST OPCODE [OPERAND...]" (hex bytes; DEST "cam" is the camera's own address), which makes
// the television send a frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim.h"

constexpr int HDMI_SINK_DDC_BUS = 1;
constexpr uint8_t HDMI_SINK_SEGMENT_ADDR7 = 0x30, HDMI_SINK_EDID_ADDR7 = 0x50;

void hdmi_sink_attach();
void hdmi_sink_register_verbs();

// Test interface.
void hdmi_sink_plug(const std::vector<uint8_t>& edid, bool cec = true);
void hdmi_sink_unplug();
bool hdmi_sink_plugged();
void hdmi_sink_standby(bool standby);   // receiver sense off while in standby
// Faults of the sink's display data channel, counted in the EDID bytes it sends from the plug on. A
// sink without a segment pointer (one of a single E-DDC segment) acknowledges nothing at 0x30 and reads
// from its first segment whatever pointer the source wrote. From the byte `at` on, by kind: the sink
// leaves the bus (no byte it is sent acknowledged, every byte read the pulled-up 0xff), the cable is pulled (the bus as
// before, and hot-plug and receiver sense drop), or the sink holds the clock low for `stretch` through
// the byte's step (once).
enum hdmi_ddc_fault : uint8_t { HDMI_DDC_OK, HDMI_DDC_LEAVES_BUS, HDMI_DDC_PULLED, HDMI_DDC_STRETCH };
struct hdmi_sink_ddc_faults {
  bool no_segment_pointer = false;
  hdmi_ddc_fault kind = HDMI_DDC_OK;
  uint32_t at = 0;
  sim_time_t stretch = 0;
};
// For the next plug (a plug without faults afterwards needs them reset).
void hdmi_sink_set_ddc_faults(const hdmi_sink_ddc_faults& faults);
// What the television learned over CEC.
struct hdmi_sink_tv_state {
  bool on = true;
  uint16_t active_source = 0xffff;   // physical address of the last <Active Source>
  std::string osd_name;              // of the last <Set OSD Name>
  std::string osd_string;            // of the last <Set OSD String>
  int record_status = -1, deck_status = -1, power_status = -1, menu_status = -1;
};
const hdmi_sink_tv_state& hdmi_sink_tv();
