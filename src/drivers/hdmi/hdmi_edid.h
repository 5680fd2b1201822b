// The sink's E-EDID (block 0 and its CEA-861 extensions) read over E-DDC and parsed into the one
// record that answers every later question about the sink: HDMI or DVI, its video formats, colour
// formats, basic audio and short audio descriptors, its CEC physical address and its 3D capabilities.
#pragma once

#include <cstdint>

constexpr int EDID_BLOCK = 128;
constexpr int HDMI_SINK_TIMINGS = 32;
constexpr int HDMI_SINK_VIC3D = 16;
constexpr int HDMI_SINK_SADS = 12;

// edid_err values.
constexpr uint8_t HDMI_EDID_OK = 0;
constexpr uint8_t HDMI_EDID_BAD_HEADER = 0x08;
constexpr uint8_t HDMI_EDID_BAD_VERSION = 0x09;
constexpr uint8_t HDMI_EDID_NO_EXTENSION = 0x0c;
constexpr uint8_t HDMI_EDID_NO_HDMI_VSDB = 0x0d;
constexpr uint8_t HDMI_EDID_BLOCK_MAP = 0x0e;
constexpr uint8_t HDMI_EDID_NO_HPD = 0x10;
constexpr uint8_t HDMI_EDID_CHECKSUM = 0x11;
// A CEA block whose data blocks or descriptors do not fit inside its 128 bytes.
constexpr uint8_t HDMI_EDID_CEA_MALFORMED = 0x12;
constexpr uint8_t HDMI_EDID_FORMAT_NOT_FOUND = 0x21;
constexpr uint8_t HDMI_EDID_UNKNOWN = 0xff;

// sink_type and cable_status values.
constexpr uint8_t HDMI_SINK_HDMI = 2, HDMI_SINK_DVI = 4;
constexpr uint8_t HDMI_CABLE_PLUGGED = 1, HDMI_CABLE_HDMI = 3, HDMI_CABLE_DVI = 4, HDMI_CABLE_UNPLUGGED = 0x10,
                  HDMI_CABLE_EDID_CORRUPTED = 0x11, HDMI_CABLE_HDMI_NO_RX = 0x12, HDMI_CABLE_DVI_NO_RX = 0x13;

// The decoded form of a detailed timing descriptor (or of a table row for a VIC).
struct hdmi_sink_timing {
  uint16_t pixel_clock;          // 10 kHz
  uint16_t h_active, v_active;   // v_active: of one field for an interlaced format
  uint16_t h_blank, v_blank, h_sync_offset, v_sync_offset, h_sync_width, v_sync_width;
  uint16_t h_image_mm, v_image_mm;
  uint8_t h_border, v_border, interlaced, stereo, sync_type;
  uint8_t reserved[2];
  uint8_t vic;
};

struct hdmi_vic3d {
  uint8_t vic;
  uint16_t v3d_struct_modes;   // bit n: 3D_Structure n
  uint16_t detail;
};

struct hdmi_sink_caps {
  uint8_t edid_err;
  uint8_t sink_type;
  uint8_t cable_status;
  uint8_t single_ext;
  uint8_t reserved0;
  const uint8_t* block0;
  uint8_t block0_data[EDID_BLOCK];
  const uint8_t* cea_block1;
  uint8_t block1_data[EDID_BLOCK];
  const uint8_t* block_map;
  const uint8_t* std_timing[8];
  const uint8_t* descriptor[4];
  uint8_t reserved1[16];
  const uint8_t* block2;
  uint8_t block2_data[EDID_BLOCK];
  const uint8_t* block3;
  uint8_t block3_data[EDID_BLOCK];
  // The short audio descriptors of the CEA blocks, three bytes each, in order (the parse keeps them
  // so that a caller can see what the sink plays; the count saturates at the room).
  uint8_t sad[HDMI_SINK_SADS][3];
  uint8_t sad_count;
  hdmi_sink_timing timings[HDMI_SINK_TIMINGS];
  uint16_t cur_timing;
  uint16_t non_cea;
  uint8_t no_sd_interlaced;
  uint8_t last_svd_50hz;
  uint8_t vsdb[5];
  uint8_t vsdb_flags;
  uint8_t max_tmds;
  uint8_t vsdb_present;
  uint8_t latency[4];
  uint8_t hdmi_3d_flags;
  uint8_t hdmi_lens;
  uint8_t hdmi_vic[7];
  uint16_t struct_all;
  uint16_t struct_mask;
  uint8_t vic_order[10][2];
  uint8_t color_formats;
  uint32_t audio_caps;
  uint8_t reserved3;
  hdmi_vic3d vic3d[HDMI_SINK_VIC3D];
};

extern hdmi_sink_caps g_hdmi_sink_caps;

// Clears the record (edid_err 0xff).
void hdmi_sink_caps_reset(hdmi_sink_caps* caps);
void hdmi_edid_read(hdmi_sink_caps* caps);
struct vout_hdmi_dev;
int hdmi_read_edid_block(vout_hdmi_dev* dev, uint32_t segment, uint32_t word_offset, uint8_t* buffer);
void hdmi_edid_parse(hdmi_sink_caps* caps);
// 0, or -1 when the block's data blocks or descriptors leave its 128 bytes.
int hdmi_edid_parse_cea(hdmi_sink_caps* caps, int block);
void hdmi_edid_parse_dtd(const uint8_t* descriptor, hdmi_sink_caps* caps);
void hdmi_caps_add_vic(hdmi_sink_caps* caps, uint32_t vic);
void hdmi_caps_set_3d_vic(hdmi_sink_caps* caps, int index, uint8_t vic);
void hdmi_caps_set_3d_struct(hdmi_sink_caps* caps, int index, uint16_t modes);
void hdmi_caps_add_3d(hdmi_sink_caps* caps, int index, uint32_t structure, uint32_t detail);
uint32_t hdmi_video_caps(const hdmi_sink_caps* caps, uint32_t* out);
uint32_t hdmi_audio_caps(const hdmi_sink_caps* caps);
uint8_t hdmi_color_formats(const hdmi_sink_caps* caps);
// The sink's CEC physical address from the vendor-specific data block (0xffff without one).
uint16_t hdmi_sink_phys_addr(const hdmi_sink_caps* caps);

// Bits of the video capability mask.
constexpr uint32_t HDMI_VO_1080P = 1u << 0, HDMI_VO_720P = 1u << 1, HDMI_VO_480P = 1u << 2, HDMI_VO_1080I = 1u << 3,
                   HDMI_VO_576P = 1u << 4, HDMI_VO_480I = 1u << 5, HDMI_VO_576I = 1u << 6, HDMI_VO_720P50 = 1u << 7,
                   HDMI_VO_1080I50 = 1u << 8, HDMI_VO_1080P50 = 1u << 9, HDMI_VO_1080P24 = 1u << 10,
                   HDMI_VO_1080P25 = 1u << 11, HDMI_VO_1080P30 = 1u << 12;
