// The HDMI output as the video-output device of channel 0: the registry record "QUVO" with its
// operations, the mode choice and programming for an HDMI or DVI sink, the sink check that reads the
// E-EDID, the InfoFrames, the colour conversion, the audio set-up and the shutdown.
#pragma once

#include <cstdint>

#include "hdmi_edid.h"

struct vout_hdmi_dev;

// The five-word status record.
struct hdmi_output_status {
  uint32_t video_caps;
  uint32_t reserved;
  uint32_t clock_row;      // 2 (27 MHz), 6 (74.25/1.001 MHz), 7 (74.25 MHz)
  uint32_t color_format;   // 0 RGB 4:4:4, 1 YCbCr 4:4:4, 2 YCbCr 4:2:2
  uint8_t s3d_structure, s3d_ext, reserved2[2];
};
static_assert(sizeof(hdmi_output_status) == 5 * 4);
extern hdmi_output_status g_hdmi_status;

// The connection record: initialised, the 3D-output word, then the sink capabilities.
struct hdmi_connection {
  uint32_t initialised;
  uint32_t output_3d;
  hdmi_sink_caps* caps;
};
extern hdmi_connection g_hdmi_conn;

void hdmi_dev_register();
int hdmi_set_mode(uint32_t chan, uint32_t mode, uint32_t format);
int hdmi_dev_set_mode(vout_hdmi_dev* dev, uint32_t mode, uint32_t format);
int hdmi_dev_set_audio(vout_hdmi_dev* dev, uint32_t ca, uint32_t rate);
int hdmi_dev_shutdown(vout_hdmi_dev* dev);
int hdmi_dev_check(vout_hdmi_dev* dev, uint32_t a, uint32_t b, uint32_t c);
int hdmi_dev_set_csc(vout_hdmi_dev* dev, uint32_t color_format, uint32_t b, uint32_t c);
int hdmi_dev_set_format(vout_hdmi_dev* dev, uint32_t format);
int hdmi_dev_get_3d_caps(vout_hdmi_dev* dev, uint32_t mode, uint32_t format);
int hdmi_dev_test_pattern(vout_hdmi_dev* dev, uint32_t pattern);
uint32_t hdmi_mode_to_vic(uint32_t mode, uint32_t aspect);
int hdmi_pick_timing(uint32_t chan, uint32_t timing_index);
int hdmi_find_sink_timing(hdmi_sink_caps* caps, uint32_t width, uint32_t height, uint32_t front_porch,
                          uint32_t interlaced);
int hdmi_vout_program_timing(uint32_t chan, hdmi_sink_caps* caps, int entry, uint32_t total, uint32_t divisor);
void hdmi_vout_setup(uint32_t timing, uint32_t color_format, uint32_t aspect, uint32_t full_range);
void hdmi_load_csc(uint32_t kind, uint32_t full_range);
void hdmi_send_avi(uint32_t aspect, uint32_t mode, uint32_t unused, uint32_t color_format);
void hdmi_send_vsif(uint32_t video_format, uint32_t hdmi_vic, uint32_t structure, uint32_t ext);
// The sink's 16-bit CEC physical address, 0xffff when the channel has no sink record.
uint16_t hdmi_get_phys_addr(uint32_t chan);
// The EDID check of a mode change (also the sink check's), with the timing index of the mode.
int hdmi_edid_check(hdmi_sink_caps* caps, uint32_t timing);
