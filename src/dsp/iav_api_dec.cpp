// The IAV decode requests: playback of H.264 and JPEG through the DSP's decode mode, and captures of
// the picture on show. Each checks the operation mode (and the decoder state where it matters), binds
// the objects the request names and issues its commands.
#include "dsp_cmd_dec.h"
#include "dsp_msg.h"
#include "iav_api.h"
#include "iav_obj.h"
#include "kernel.h"
#include "src/system/printk.h"

namespace {

constexpr uint32_t MAX_DECODE_BITS = 0x1ffe000;
constexpr RELTIM JPEG_SETUP_SETTLE = 60;
constexpr RELTIM CAPTURE_SETTLE = 60;
constexpr RELTIM TRICK_SETTLE = 50;

constexpr uint8_t PLAYING = 1, PAUSED = 2;
enum trick_op { TRICK_PAUSE = 2, TRICK_RESUME = 3, TRICK_STEP = 4 };

struct dec_ctx {
  uint8_t play_state;
  capture_video_picture_req video_capture;
  bool video_capture_set;
  capture_still_picture_req still_capture;
  bool still_capture_set;
};
dec_ctx g_dec;

bool gate_dec1() { return dsp_get_op_mode() == DECODE_MODE; }

}   // namespace

int set_h264_decode_setup(const h264_decode_setup_req* setup) {
  if (!iav_gate_dec()) return -1;
  int64_t bl = iavobj_get_bits_buf_len(setup->obj_id);
  if (bl <= 0 || bl % 8192 || bl > MAX_DECODE_BITS) return -1;
  iav_bind_obj(IAV_VIDEO_DEC, setup->obj_id);
  return dsp_cmd_h264_decode_setup(setup);
}

int set_h264_decode_cfg(const h264_decode_cfg_req* req) {
  if (!gate_dec1()) return -1;
  return dsp_cmd_h264_decode_cfg(req);
}

int start_h264_decode(const h264_decode_req* req) {
  if (!iav_gate_dec()) return -1;
  g_dec.play_state = PLAYING;
  return dsp_cmd_h264_decode(req);
}

int stop_h264_decode(int flag) {
  if (!iav_gate_dec()) return -1;
  uint8_t st = dsp_get_dec_state();
  bool may = flag == 0 ? st != DEC_IDLE_STATE : flag == 1 && st != DEC_IDLE_STATE && st != DEC_H264DEC_IDLE_STATE;
  if (!may) return -1;
  return dsp_cmd_h264_decode_stop(static_cast<uint8_t>(flag));
}

int stop_decode(int flag) {
  if (!iav_gate_dec()) return -1;
  return dsp_cmd_h264_decode_stop(static_cast<uint8_t>(flag));
}

int set_h264_playback_speed(const h264_playback_speed_req* req) {
  if (!iav_gate_dec()) return -1;
  return dsp_cmd_h264_playback_speed(req);
}

int set_video_trick_play(int operation) {
  if (!iav_gate_dec()) return -1;
  int r;
  switch (operation) {
    case TRICK_PAUSE:
      if (g_dec.play_state != PLAYING) {
        printk("ERR : PLAYBACK_PAUSE command unsuitable");
        return -1;
      }
      r = dsp_cmd_h264_trickplay(0);
      g_dec.play_state = PAUSED;
      break;
    case TRICK_RESUME:
      if (g_dec.play_state != PAUSED) {
        printk("ERR : PLAYBACK_RESUME command unsuitable");
        return -1;
      }
      r = dsp_cmd_h264_trickplay(1);
      g_dec.play_state = PLAYING;
      break;
    case TRICK_STEP:
      if (g_dec.play_state != PAUSED) {
        printk("ERR : PLAYBACK_STEP command unsuitable");
        return -1;
      }
      r = dsp_cmd_h264_trickplay(2);
      break;
    default: printk("ERR : set_video_trick_play by wrong mode parameter"); return -1;
  }
  dly_tsk(TRICK_SETTLE);
  return r;
}

int start_rescale_postproc(const rescale_postproc_req* req) {
  if (!iav_gate_dec()) return -1;
  return dsp_cmd_rescale_postproc(req);
}

int set_jpeg_decode_setup(const jpeg_decode_setup_req* setup) {
  if (!iav_gate_dec()) return -1;
  int64_t bl = iavobj_get_bits_buf_len(setup->obj_id);
  if (bl <= 0 || bl % 8192) return -1;
  iav_bind_obj(IAV_PICTURE_DEC, setup->obj_id);
  int r = dsp_cmd_jpeg_decode_setup(setup);
  dly_tsk(JPEG_SETUP_SETTLE);
  return r;
}

int start_jpeg_decode(const jpeg_decode_req* req) {
  if (!iav_gate_dec()) return -1;
  return dsp_cmd_jpeg_decode(req);
}

int start_raw_pic_decode(const raw_pic_decode_req* req) {
  if (!iav_gate_dec()) return -1;
  return dsp_cmd_raw_pic_decode(req);
}

int set_jpeg_decode_freeze(uint8_t if_freeze) { return dsp_cmd_jpeg_decode_freeze(if_freeze); }

int set_multi_scene_setup(const multi_scene_setup_req* req) {
  if (!gate_dec1()) return -1;
  return dsp_cmd_multi_scene_setup(req);
}

int start_multi_scene_decode(const multi_scene_decode_req* req) {
  if (!iav_gate_dec()) return -1;
  return dsp_cmd_multi_scene_decode(req);
}

int set_capture_video_picture(const capture_video_picture_req* req) {
  if (!iav_gate_dec()) return -1;
  iav_bind_obj(IAV_PICTURE_ENC, req->obj_id);
  iavobj_flush_buffer(req->obj_id);
  g_dec.video_capture = *req;
  g_dec.video_capture_set = true;
  return 0;
}

int capture_video_picture() {
  if (!iav_gate_dec() || g_dec.play_state != PAUSED || !g_dec.video_capture_set) return -1;
  int r = dsp_cmd_capture_video_picture(&g_dec.video_capture);
  dly_tsk(CAPTURE_SETTLE);
  return r;
}

int set_capture_still_picture(const capture_still_picture_req* req) {
  if (!gate_dec1()) return -1;
  iav_bind_obj(IAV_PICTURE_ENC, req->obj_id);
  iavobj_flush_buffer(req->obj_id);
  g_dec.still_capture = *req;
  g_dec.still_capture_set = true;
  return 0;
}

int capture_still_picture() {
  if (!gate_dec1() || dsp_get_dec_state() != DEC_JPEGSTILL_STATE || !g_dec.still_capture_set) return -1;
  return dsp_cmd_capture_still_picture(&g_dec.still_capture);
}

uint8_t iav_get_play_state() { return g_dec.play_state; }
