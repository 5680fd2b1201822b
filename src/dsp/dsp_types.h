// The records the ARM side shares with the video DSP, byte for byte: the command slot and the command
// area, the init data, the VOUT set-up record, the status-message offsets and the frame descriptor.
// Everything here is little-endian and laid out as the DSP reads or writes it; addresses inside these
// records are DSP addresses (the ARM address with its top four bits cleared).
//
// Time stamps. Every PTS exchanged with the DSP, and every time word derived from one, counts a
// 90 kHz clock: one frame at 29.97 Hz is 3003 ticks, at 25 Hz 3600. The encoder's picture PTS (message
// offset 0x74), the decoder's latest PTS (0x14), the PTS windows and the audio-sync PTS all use it.
//
// Frame descriptor (`bits_info_t`), settled once for every reader of an IAV object:
//   word 0  frame word. 0xffffffff marks the DSP's end-of-stream descriptor. A muxer that has written
//           the frame of a shared encoder ring (and a picture context that has taken a picture) stores
//           the consumed mark 0xc0000001 here instead of removing the descriptor; the mux manager
//           releases such descriptors and clears the mark.
//   word 1  time word, written by the DSP: the frame's PTS in 90 kHz ticks, low 30 bits. The DSP
//           interface itself never interprets or changes it (it only moves positions); the muxers read
//           it as the frame's time, and demuxers feeding a decoder store the low 31 bits of the
//           presentation time here.
//   word 2  start address of the frame in the bitstream buffer: a DSP address when the DSP writes it,
//           made an ARM address (OR 0xc0000000) when the ARM side accepts the descriptor.
//   word 3  bits 0-2 frame type (1 IDR, 5 JPEG main picture, 6 JPEG thumbnail), bits 3-7 the DSP's
//           flags (preserved), bits 8-31 frame size in bytes (0xffffff end of stream, 0 consumed).
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Commands ----
constexpr uint32_t DSP_CMD_SIZE = 128;
constexpr uint32_t DSP_CMD_AREA_SIZE = 4096;
constexpr uint32_t DSP_CMD_MAX = 31;   // commands in one block of the area

struct dsp_cmd_t {
  uint32_t code;   // bits 0-23 command, 24-29 stream, 30 flag
  uint8_t body[DSP_CMD_SIZE - 4];
};
static_assert(sizeof(dsp_cmd_t) == 128);

struct dsp_cmd_area_t {
  uint32_t seq;     // +1 at every flush, also when nothing is sent
  uint32_t count;   // commands in this block
  dsp_cmd_t cmd[DSP_CMD_MAX];
  uint8_t unused[DSP_CMD_AREA_SIZE - 8 - DSP_CMD_MAX * DSP_CMD_SIZE];
};
static_assert(sizeof(dsp_cmd_area_t) == 4096);

// ---- Init data, at the fixed address the DSP reads when it starts ----
constexpr uint32_t DSP_INIT_DATA_ADDR = 0xc00f0000u;
struct dsp_init_data_t {
  uint32_t default_binary_data_ptr;
  uint32_t cmd_data_ptr;
  uint32_t cmd_data_size;
  uint32_t result_queue_ptr;
  uint32_t result_queue_size;
  uint32_t vin_shadow_registers_ptr;
  uint32_t vout_set_ptr;
  uint32_t operation_mode;
  uint32_t default_config_ptr;
  uint32_t default_config_size;
  uint32_t DSP_buf_ptr;
  uint32_t DSP_buf_size;
  uint32_t enable_512mb;
  uint32_t unused[19];
};
static_assert(sizeof(dsp_init_data_t) == 128);
constexpr uint32_t DSP_INIT_DATA_WORDS = 13;

// ---- VOUT set-up record ----
struct __attribute__((packed)) dsp_vout_setup_t {
  uint8_t format;
  uint8_t frame_rate;
  uint8_t Audio_Sampling_Clock_Freq;
  uint8_t Audio_Output_Clock_Freq;
  uint16_t width;
  uint16_t height;
  uint32_t OSD1_addr;
  uint32_t OSD2_addr;
  uint16_t OSD1_width;
  uint16_t OSD1_height;
  uint16_t OSD1_pitch;
  uint16_t OSD2_width;
  uint16_t OSD2_height;
  uint16_t OSD2_pitch;
  uint32_t default_image_y_addr;
  uint32_t default_image_u_addr;
  uint16_t default_image_pitch;
  uint16_t default_image_height;
  uint8_t polarity;
  uint8_t flip_control;
  uint8_t reset;
  uint8_t OSD_progressive;
  uint16_t line_offset;
  uint16_t unused;
};
static_assert(sizeof(dsp_vout_setup_t) == 48);

// ---- Result queue and status messages ----
constexpr uint32_t DSP_MSG_SIZE = 128;
constexpr uint32_t DSP_RESULT_QUEUE_SIZE = 2048;

// Encode message offsets.
constexpr uint32_t ENC_MSG_MODE = 0x00;
constexpr uint32_t ENC_MSG_NUM_CMDS = 0x0c;
constexpr uint32_t ENC_MSG_AAA_ADDR = 0x10;
constexpr uint32_t ENC_MSG_AAA_SIZE = 0x14;
constexpr uint32_t ENC_MSG_RAW_COUNT = 0x18;   // raw pictures taken since the DSP started
constexpr uint32_t ENC_MSG_RAW_W = 0x1c;
constexpr uint32_t ENC_MSG_RAW_H = 0x20;
constexpr uint32_t ENC_MSG_RAW_PITCH = 0x24;
constexpr uint32_t ENC_MSG_RAW_ADDR = 0x38;
constexpr uint32_t ENC_MSG_THUMB_Y = 0x3c;
constexpr uint32_t ENC_MSG_THUMB_UV = 0x40;
constexpr uint32_t ENC_MSG_THUMB_PITCH = 0x44;
constexpr uint32_t ENC_MSG_ENC_Y = 0x48;
constexpr uint32_t ENC_MSG_ENC_UV = 0x4c;
constexpr uint32_t ENC_MSG_ENC_PITCH = 0x50;
constexpr uint32_t ENC_MSG_PREV_Y = 0x54;
constexpr uint32_t ENC_MSG_PREV_UV = 0x58;
constexpr uint32_t ENC_MSG_PREV_PITCH = 0x5c;
constexpr uint32_t ENC_MSG_H264_TOTAL = 0x60;
constexpr uint32_t ENC_MSG_JPEG_TOTAL = 0x64;
constexpr uint32_t ENC_MSG_THUMB_TOTAL = 0x68;
constexpr uint32_t ENC_MSG_OP_MODE = 0x6c;
constexpr uint32_t ENC_MSG_STATE = 0x70;
constexpr uint32_t ENC_MSG_CAP_STATE = 0x71;
constexpr uint32_t ENC_MSG_PTS = 0x74;
constexpr uint32_t ENC_MSG_ERROR = 0x78;
constexpr uint32_t ENC_MSG_FADE = 0x7c;

// Decode message offsets.
constexpr uint32_t DEC_MSG_NUM_CMDS = 0x0c;
constexpr uint32_t DEC_MSG_CLOCK = 0x10;
constexpr uint32_t DEC_MSG_PTS = 0x14;
constexpr uint32_t DEC_MSG_JPEG_FRAMES = 0x18;
constexpr uint32_t DEC_MSG_YUV_Y = 0x1c;
constexpr uint32_t DEC_MSG_YUV_UV = 0x20;
constexpr uint32_t DEC_MSG_BITS_RP = 0x24;
constexpr uint32_t DEC_MSG_JPEG_SIZE = 0x28;
constexpr uint32_t DEC_MSG_STATE = 0x2c;
constexpr uint32_t DEC_MSG_ERR_STATUS = 0x30;
constexpr uint32_t DEC_MSG_ERR_TOTAL = 0x34;
constexpr uint32_t DEC_MSG_PIC_NUMBER = 0x38;
constexpr uint32_t DEC_MSG_THUMB_SIZE = 0x3c;
constexpr uint32_t DEC_MSG_RESCALE_PITCH = 0x40;
constexpr uint32_t DEC_MSG_RESCALE_W = 0x44;
constexpr uint32_t DEC_MSG_RESCALE_H = 0x46;
constexpr uint32_t DEC_MSG_RESCALE_Y = 0x48;
constexpr uint32_t DEC_MSG_RESCALE_UV = 0x4c;
constexpr uint32_t DEC_MSG_JPEG_Y = 0x50;
constexpr uint32_t DEC_MSG_JPEG_UV = 0x54;
constexpr uint32_t DEC_MSG_JPEG_PITCH = 0x58;
constexpr uint32_t DEC_MSG_JPEG_W = 0x5c;
constexpr uint32_t DEC_MSG_JPEG_H = 0x60;
constexpr uint32_t DEC_MSG_JPEG_CAPTURES = 0x64;

constexpr uint32_t DSP_NO_ADDR = 0xdeadbeefu;

// ---- Frame descriptor ----
struct bits_info_t {
  uint32_t frame;       // word 0
  uint32_t time;        // word 1
  uint32_t start;       // word 2
  uint32_t type_size;   // word 3
};
static_assert(sizeof(bits_info_t) == 16);
constexpr uint32_t BITS_INFO_EOS_FRAME = 0xffffffffu;
constexpr uint32_t BITS_INFO_EOS_SIZE = 0xffffffu;
constexpr uint32_t BITS_INFO_CONSUMED = 0xc0000001u;
inline uint32_t bits_info_size(const bits_info_t* d) { return d->type_size >> 8; }

// Operation modes.
enum dsp_op_mode : uint8_t { ENCODE_MODE = 0, DECODE_MODE = 1, RESET_MODE = 2, UNKNOWN_MODE = 3 };
// encode_op_mode values.
enum { STOP_V_ENC = 0, VIDEO_MODE = 1, SJPEG_MODE = 2, MJPEG_MODE = 3, FST3A_MODE = 4, RJPEG_MODE = 5, TIMER_MODE = 6 };
// Encoder states.
enum {
  ENC_IDLE_STATE = 0,
  ENC_BUSY_STATE = 1,
  ENC_PAUSE_STATE = 2,
  ENC_FLUSH_STATE = 3,
  ENC_RJPEG_STOP = 4,
  ENC_RJPEG_RESUMABLE = 5,
  ENC_UNKNOWN_STATE = 6
};
enum { CAP_IDLE_STATE = 0, CAP_BUSY_STATE = 1 };
// Decoder states.
enum {
  DEC_IDLE_STATE = 0,
  DEC_H264DEC_STATE = 1,
  DEC_H264DEC_IDLE_STATE = 2,
  DEC_TRANSITION_1_TO_0_STATE = 3,
  DEC_TRANSITION_1_TO_2_STATE = 4,
  DEC_JPEGSTILL_STATE = 5,
  DEC_TRANSITION_5_TO_0 = 6,
  DEC_MULTISCENE_STATE = 7,
  DEC_TRANSITION_7_TO_0_STATE = 8,
  DEC_UNKNOWN_STATE = 9
};

// Addresses crossing to and from the DSP.
inline uint32_t dsp_addr(uint32_t arm) { return arm & 0x0fffffffu; }
inline uint32_t arm_addr(uint32_t dsp) { return dsp | 0xc0000000u; }
