// The IAV requests that pass a set-up or an encode-time feature to the DSP: the second stream, OSD
// blending and insertion, frame-rate and rate-control adjustments, fades, MCTF and the captures that
// run beside an encoding. Each checks its mode (and state) gate, then issues its command.
#include "dsp_cmd_ctl.h"
#include "dsp_cmd_img.h"
#include "dsp_core.h"
#include "dsp_msg.h"
#include "iav_api.h"
#include "iav_obj.h"
#include "kernel.h"

namespace {

constexpr RELTIM HD_ECHO_SETTLE = 33;

bool enc_or_default() { return iav_gate_enc() || dsp_default_mode_on(); }
bool enc0() { return dsp_get_op_mode() == ENCODE_MODE; }
bool enc0_or_default() { return enc0() || dsp_default_mode_on(); }

}   // namespace

int enable_second_stream(const second_stream_req* req) {
  if (!enc_or_default()) return -1;
  return dsp_cmd_enable_second_stream(req);
}

int set_osd_blend(const osd_blend_req* req) { return dsp_cmd_osd_blend(req); }
int osd_insert(const osd_insert_req* req) { return dsp_cmd_osd_insert(req); }

int adjust_frame_rate(const adjust_frame_rate_req* req) {
  if (!enc0()) return -1;
  return dsp_cmd_adjust_frame_rate(req);
}

int set_sensor_repeat_frame(uint32_t count) {
  if (!iav_gate_enc()) return -1;
  return dsp_cmd_sensor_repeat_frame(count);
}

int set_slow_shutter_upsampling(uint8_t rate) {
  if (!iav_gate_enc()) return -1;
  return dsp_cmd_slow_shutter_upsampling(rate);
}

int set_video_fin_fout_setup(const video_fin_fout_setup_req* req) {
  if (!enc_or_default()) return -1;
  return dsp_cmd_video_fin_fout_setup(req);
}

int start_video_fin_fout(uint8_t type) {
  if (!iav_gate_enc()) return -1;
  return dsp_cmd_video_fin_fout(type);
}

int set_hd_echo_setup(uint8_t enable) {
  if (!enc0_or_default()) return -1;
  int r = dsp_cmd_hd_echo_setup(enable);
  dly_tsk(HD_ECHO_SETTLE);
  return r;
}

int set_system_info_setup(const system_info_setup_req* req) { return dsp_cmd_system_info_setup(req); }

int set_vout_switch_in_encoding(uint8_t enable) {
  uint8_t m = dsp_get_op_mode();
  if (m != ENCODE_MODE && m != UNKNOWN_MODE) return -1;
  return dsp_cmd_switch_vout_in_encoding(enable);
}

int set_rate_control(uint8_t sel) {
  if (!enc0_or_default()) return -1;
  return dsp_cmd_rate_control(sel);
}

int set_video_bitrate_realtime(uint32_t scale) {
  if (!enc0_or_default()) return -1;
  return dsp_cmd_bitrate_scale(scale);
}

int set_mctf_strength(const mctf_strength_req* req) {
  if (!enc0_or_default()) return -1;
  return dsp_cmd_mctf_strength_setup(req);
}

int set_frame_skip(const frame_skip_req* req) {
  if (!enc0_or_default()) return -1;
  return dsp_cmd_frame_skip(req);
}

int start_mjpeg_h264_capture(uint32_t enable) {
  if (!iav_gate_enc() || dsp_get_enc_state() != ENC_BUSY_STATE) return -1;
  int r = dsp_cmd_mjpeg_h264_capture(enable);
  if (r == 0) iav_state.mjpeg_h264 = enable != 0;
  return r;
}

int start_jpeg_h264_capture(uint32_t enable) {
  if (!enc0() || dsp_get_enc_state() != ENC_BUSY_STATE) return -1;
  return dsp_cmd_jpeg_h264_capture(enable);
}

int start_still_process_from_memory(const still_process_from_memory_req* req) {
  uint8_t s = dsp_get_enc_state();
  if (!iav_gate_enc() || (s != ENC_IDLE_STATE && s != ENC_PAUSE_STATE)) return -1;
  int pic = iav_bound_obj(IAV_PICTURE_ENC);
  if (pic) iavobj_flush_buffer(pic);
  return dsp_cmd_still_process_from_memory(req);
}

int iav_nop() { return 0; }
int iav_nop2(uint32_t, uint32_t, uint32_t) { return 0; }
int iav_unsupported() { return -1; }
