// The on-chip HDMI transmitter, fed by VOUT channel 0: hot-plug and receiver-sense detection by a
// cyclic handler, power-up and start of the core, video timing from the HDMI timing table, InfoFrame
// packets, AV mute, audio clock regeneration and the audio input set-up, and E-DDC reads of the EDID.
// The HDMI output device and the EDID layer drive it; the CEC stack shares its page and its interrupt
// line.
#pragma once

#include <cstdint>

constexpr int HDMI_TIMING_ROWS = 83;
constexpr int HDMI_TIMING_ROW_BYTES = 37;
constexpr int HDMI_TIMING_VIC_ROWS = 32;   // the rows searched by VIC

// Timing indexes of the formats the output device uses.
enum hdmi_timing_index {
  HDMI_T_480P = 1,
  HDMI_T_720P60 = 2,
  HDMI_T_1080I60 = 3,
  HDMI_T_480I = 4,
  HDMI_T_576P = 12,
  HDMI_T_720P50 = 13,
  HDMI_T_1080I50 = 14,
  HDMI_T_576I = 15,
  HDMI_T_1080P50 = 24,
  HDMI_T_1080P25 = 26,
  HDMI_T_1080P30 = 27,
};

// A row of the timing table as its 37 bytes say it (16-bit fields little-endian in the row).
struct hdmi_timing {
  uint8_t vic_4x3, vic_16x9, variant;
  uint16_t pixel_clock;   // 10 kHz
  uint8_t flags;          // HDMI_TF_*
  uint16_t field_rate;    // 0.01 Hz
  uint16_t h_total, v_total, h_act_start, v_act_start, h_active, v_active, aspect;
  uint16_t h_sync, v_sync, v_back, h_back, h_front, v_front, v_sync2_start;
  uint8_t repetition;
};
constexpr uint8_t HDMI_TF_HSYNC_HIGH = 1u << 0, HDMI_TF_VSYNC_HIGH = 1u << 1, HDMI_TF_INTERLACED = 1u << 2;

// Packet record: one byte value a half-word: type, version, length, a scratch sum, then PB0-PB27.
constexpr int HDMI_PACKET_HALFWORDS = 32;
struct hdmi_packet {
  uint16_t v[HDMI_PACKET_HALFWORDS];
};
constexpr int HDMI_PB0 = 4;   // index of PB0 in the record
constexpr uint32_t HDMI_PKT_GCP = 3, HDMI_PKT_VS = 0x81, HDMI_PKT_AVI = 0x82, HDMI_PKT_SPD = 0x83,
                   HDMI_PKT_AUDIO = 0x84, HDMI_PKT_MPEG = 0x85;
constexpr uint32_t HDMI_PKT_OFF = 0, HDMI_PKT_ONCE = 1, HDMI_PKT_REPEAT = 2;

// Audio clock regeneration rows (pixel clocks) and their sampling-rate columns.
constexpr int HDMI_ACR_ROWS = 10;
constexpr int HDMI_ACR_RATES = 7;

int hdmi_hpd_start();
int hdmi_hpd_is_high();
void hdmi_irq_enable(uint32_t bits);
int hdmi_reg_read(uint32_t addr, uint32_t* out);
int hdmi_tx_power_on();
void hdmi_tx_start(uint32_t timing, uint32_t non_cea, uint32_t hdmi);
void hdmi_set_video_timing(uint32_t timing);
void hdmi_set_hdmi_mode(int on);
void hdmi_tx_enable();
void hdmi_tx_disable();
void hdmi_clock_on();
void hdmi_clock_off();
void hdmi_output_stage_on();
void hdmi_output_stage_off();
void hdmi_set_avmute(int on);
void hdmi_packet_ctrl(uint32_t type, uint32_t mode);
int hdmi_store_infoframe(uint32_t type, const hdmi_packet* packet);
void hdmi_write_infoframes();
void hdmi_packet_update();
void hdmi_set_test_mode(int clear);
void hdmi_set_acr_n(uint32_t n);
uint32_t hdmi_get_acr_n();   // the N the sink regenerates the audio clock from
void hdmi_set_acr_cts(int software, uint32_t cts);
void hdmi_acr_enable();
void hdmi_acr_disable();
void hdmi_set_audio_oversample(uint32_t code);
void hdmi_set_audio_layout(uint32_t layout);
void hdmi_set_i2s_format(uint32_t mode, uint32_t field1, uint32_t field2);
void hdmi_set_i2s_bits(uint32_t bits, uint32_t option);
void hdmi_i2s_channel_enable(int line);
void hdmi_i2s_channel_disable(int line);
void hdmi_audio_unit_reset();
void hdmi_audio_enable();
void hdmi_audio_disable();
// Reads count values over E-DDC into buffer; on a pool failure nothing is read and the buffer is
// filled so that its checksum fails.
void hdmi_ddc_read(uint32_t segment, uint32_t word_offset, uint8_t* buffer, int count);
uint32_t hdmi_acr_lookup_n(uint32_t rate, int row);
uint32_t hdmi_acr_lookup_cts(uint32_t rate, int row);
int hdmi_ca_channel_count(uint32_t ca);
int hdmi_get_timing(uint32_t index, uint8_t out[HDMI_TIMING_ROW_BYTES]);
// The row decoded (false for an index of 83 or more).
bool hdmi_timing_row(uint32_t index, hdmi_timing* out);
void hdmi_set_reg300();
void hdmi_set_reg2b0_bit0();
// The CEC engine's bits of the clock register, for the CEC stack.
void hdmi_cec_clock(int on);
int hdmi_cec_clock_is_on();
