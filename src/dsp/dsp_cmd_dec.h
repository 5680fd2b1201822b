// The builders of the decode and playback commands (0x1004, 0x1005 and the 0x5xxx class). Addresses in
// the caller's records are ARM addresses; the builders send DSP addresses. The bitstream rings come
// from the IAV objects the records name.
#pragma once

#include <cstdint>

constexpr uint32_t DSP_CMD_H264_DECODE_SETUP = 0x1004;
constexpr uint32_t DSP_CMD_H264_DECODE = 0x5002;
constexpr uint32_t DSP_CMD_JPEG_DECODE = 0x5003;
constexpr uint32_t DSP_CMD_RAW_PIC_DECODE = 0x5004;
constexpr uint32_t DSP_CMD_RESCALE_POSTPROC = 0x5005;
constexpr uint32_t DSP_CMD_DECODE_BITS_UPDATE = 0x5006;
constexpr uint32_t DSP_CMD_H264_PLAYBACK_SPEED = 0x5007;
constexpr uint32_t DSP_CMD_H264_TRICKPLAY = 0x5008;
constexpr uint32_t DSP_CMD_H264_DECODE_STOP = 0x5009;
constexpr uint32_t DSP_CMD_MULTI_SCENE_DECODE = 0x5010;
constexpr uint32_t DSP_CMD_CAPTURE_VIDEO_PICTURE = 0x5011;
constexpr uint32_t DSP_CMD_JPEG_DECODE_FREEZE = 0x5012;
constexpr uint32_t DSP_CMD_H264_DECODE_CFG = 0x5013;
constexpr uint32_t DSP_CMD_CAPTURE_STILL_PICTURE = 0x5014;
constexpr uint32_t DSP_CMD_MULTI_SCENE_SETUP = 0x5015;

// The last 51,200 bytes of a picture-encode object's bitstream buffer hold a capture's thumbnail.
constexpr uint32_t DSP_CAPTURE_THUMB_BYTES = 51200;

struct h264_decode_setup_req {
  int obj_id;   // the video-decode object: its ring is the decoder's input
  uint32_t fade_in_pic_addr, fade_in_pic_pitch, fade_in_alpha_start, fade_in_alpha_step, fade_in_total_frames;
  uint32_t fade_out_pic_addr, fade_out_pic_pitch, fade_out_alpha_start, fade_out_alpha_step, fade_out_total_frames;
};
struct jpeg_decode_setup_req {
  int obj_id;   // the picture-decode object
  uint32_t cross_fade_alpha_start, cross_fade_alpha_step, cross_fade_total_frames;
  uint8_t background_y, background_cb, background_cr;
};
struct h264_decode_req {
  uint32_t bits_fifo_start, bits_fifo_end;   // the first and the last byte of the data (0: none yet)
  uint32_t num_pics, num_frame_decode, first_frame_display, fade_in_on, fade_out_on;
};
struct jpeg_decode_req {
  uint32_t bits_fifo_start, bits_fifo_end;   // the picture's first and last byte
  uint8_t rotation, ycbcr_position;
  uint32_t frame_duration, num_frame_decode;
  uint8_t already_decoded;
};
struct raw_pic_decode_req {
  uint32_t raw_pic_addr;
  uint16_t input_width, input_height, input_pitch;
  uint8_t rotation, bayer_pattern, resolution, already_decoded;
};
struct rescale_postproc_req {
  uint16_t input_center_x, input_center_y;
  uint16_t display_win_offset_x, display_win_offset_y, display_win_width, display_win_height;
  uint32_t zoom_factor_x, zoom_factor_y;
  uint8_t apply_yuv, apply_luma, apply_noise, pip_enable;
  uint16_t pip_x_offset, pip_y_offset, pip_x_size, pip_y_size;
};
struct h264_playback_speed_req {
  uint16_t speed;
  uint8_t scan_mode, direction;
};
struct h264_decode_cfg_req {
  uint8_t if_low_pow_mode, if_default_mvmax, if_half_clipped, ver_mvmax;
};
struct multi_scene_entry {
  uint16_t offset_x, offset_y, width, height;
  uint32_t source_base;                                       // ARM address
  uint32_t source_size;                                       // 24 bits
  uint8_t source_type, rotation, thumbnail_id, decode_only;   // 4 bits each
};
struct multi_scene_decode_req {
  uint8_t total_scenes, start_scene_num, scene_num, end, fast_mode;   // end and fast_mode: 4 bits
  multi_scene_entry scene[6];                                         // entries past total_scenes are zero
};
struct multi_scene_setup_req {
  uint8_t if_save_thumbnail, total_thumbnail;
  uint16_t saving_thumbnail_width, saving_thumbnail_height;
};
struct capture_video_picture_req {
  int obj_id;   // the picture-encode object the capture goes into
  uint8_t qmatrix[128];
  uint16_t target_pic_width, target_pic_height;
  uint8_t pic_structure;
  uint8_t thumbnail_letterbox_strip_height, thumbnail_letterbox_strip_y, thumbnail_letterbox_strip_cb,
      thumbnail_letterbox_strip_cr;
  uint16_t thumbnail_width, thumbnail_height;
};
struct capture_still_picture_req {
  int obj_id;
  uint8_t qmatrix[128];
  uint16_t thumbnail_width, thumbnail_height;
  uint16_t thumbnail_letterbox_strip_width, thumbnail_letterbox_strip_height;
  uint8_t thumbnail_letterbox_strip_y, thumbnail_letterbox_strip_cb, thumbnail_letterbox_strip_cr;
};

int dsp_cmd_h264_decode_setup(const h264_decode_setup_req* req);
int dsp_cmd_jpeg_decode_setup(const jpeg_decode_setup_req* req);
int dsp_cmd_h264_decode(const h264_decode_req* req);
int dsp_cmd_jpeg_decode(const jpeg_decode_req* req);
int dsp_cmd_raw_pic_decode(const raw_pic_decode_req* req);
int dsp_cmd_rescale_postproc(const rescale_postproc_req* req);
// New data in a decoder's ring: its first and last byte (ARM addresses) and the pictures it holds.
int dsp_cmd_decode_bits_fifo_update(uint32_t start, uint32_t end, uint32_t num_pics);
int dsp_cmd_h264_playback_speed(const h264_playback_speed_req* req);
int dsp_cmd_h264_trickplay(uint8_t mode);   // 0 pause, 1 resume, 2 step
int dsp_cmd_h264_decode_stop(uint8_t stop_flag);
int dsp_cmd_multi_scene_decode(const multi_scene_decode_req* req);
int dsp_cmd_capture_video_picture(const capture_video_picture_req* req);
int dsp_cmd_jpeg_decode_freeze(uint8_t if_freeze);
int dsp_cmd_h264_decode_cfg(const h264_decode_cfg_req* req);
int dsp_cmd_capture_still_picture(const capture_still_picture_req* req);
int dsp_cmd_multi_scene_setup(const multi_scene_setup_req* req);
