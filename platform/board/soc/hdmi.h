// The HDMI transmitter block (register page 0x6000b000, but for the host port's words 0x018-0x027 and
// 0x080 and the flash controller's chip-enable word 0x04c). It holds what the driver programs (timing, InfoFrame
// packets, audio clock regeneration, the General Control Packet), shows the sink's hot-plug level and
// receiver sense in its status word, and carries the CEC engine with the CEC bus behind it: frames the
// engine sends take their time on the wire (start bit 4.5 ms, 24 ms a byte) and are acknowledged by
// whoever owns the destination address; frames from other devices land in its receive registers with
// the frame-received interrupt (status bit 3), which drives line 26 while enabled in word 0x000.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vout.h"

constexpr uint32_t HDMI_MODEL_BASE = 0x6000b000u;
constexpr int HDMI_MODEL_IRQ_LINE = 26;

void hdmi_attach();

// ---- What the sink side sees ----
// The sink on the connector: hot-plug level, receiver sense (the sink powered).
void hdmi_model_set_hpd(bool high);
void hdmi_model_set_rx_sense(bool on);
uint32_t hdmi_model_reg(uint32_t offset);   // a register as the block holds it
// The transmitter sends a picture (clock on, TX output enabled, output stage on).
bool hdmi_model_transmitting();
bool hdmi_model_hdmi_mode();   // data islands (InfoFrames, audio) on; off for DVI
// One InfoFrame as it goes out: header bytes (type, version, length) and PB0-PB27, from the packet
// area at 'offset' (0x1a4 AVI, 0x1c8 SPD, 0x1ec Audio, 0x210 Vendor-Specific).
std::vector<uint8_t> hdmi_model_infoframe(uint32_t offset);
// Composes the picture on the wire: the video output's active area through its HDMI colour conversion.
bool hdmi_model_compose(vout_picture* out, std::string* why);

// ---- The CEC bus ----
struct hdmi_cec_frame {
  std::vector<uint8_t> bytes;   // header, opcode, operands
  bool from_camera = false;
  bool acked = false;
  uint64_t time = 0;   // when the frame ended on the wire (simulated ns)
};
// A follower on the bus (besides the camera's engine): owns a logical address and acknowledges
// frames to it; it hears every frame that ends on the bus.
using hdmi_cec_listener = void (*)(void* ctx, const hdmi_cec_frame& frame);
void hdmi_model_cec_add_device(uint8_t logical_address, hdmi_cec_listener listener, void* ctx);
void hdmi_model_cec_remove_device(uint8_t logical_address);
// Another device starts a frame (queued behind the one on the wire).
void hdmi_model_cec_send(const std::vector<uint8_t>& bytes);
// Test interface: every frame that went over the bus, in order.
const std::vector<hdmi_cec_frame>& hdmi_model_cec_trace();
void hdmi_model_cec_clear_trace();
// The engine's own logical address (register 0x538), 0xf while it has none.
uint8_t hdmi_model_cec_own_address();
