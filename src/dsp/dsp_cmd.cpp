#include "dsp_cmd.h"

#include <cstring>

#include "dsp_cmdq.h"
#include "dsp_core.h"
#include "iav_obj.h"
#include "src/system/printk.h"

dsp_cmd_state_t dsp_cmd_state;

namespace {

// A command record being filled: cleared, then fields put at their offsets, little-endian.
struct cmd_rec {
  uint8_t b[128] = {};
  uint32_t len;
  explicit cmd_rec(uint32_t code, uint32_t length) : len(length) { put32(0, code); }
  void put8(uint32_t off, uint32_t v) { b[off] = static_cast<uint8_t>(v); }
  void put16(uint32_t off, uint32_t v) {
    put8(off, v);
    put8(off + 1, v >> 8);
  }
  void put32(uint32_t off, uint32_t v) {
    put16(off, v);
    put16(off + 2, v >> 16);
  }
  uint32_t get32(uint32_t off) const {
    return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (uint32_t{b[off + 3]} << 24);
  }
};

struct field {
  const char* name;
  uint32_t off;
  uint8_t size;   // 1, 2, 4
  bool decimal;
};

uint32_t field_value(const cmd_rec& c, const field& f) {
  if (f.size == 1) return c.b[f.off];
  if (f.size == 2) return c.b[f.off] | (c.b[f.off + 1] << 8);
  return c.get32(f.off);
}

// Queues or appends the command, stores the result and logs it when the builder's switch is on.
int send(const cmd_rec& c, const char* title, bool default_capable, const field* fields, int nfields,
         bool use_trace = false, int how = 0) {
  bool to_default = default_capable && dsp_default_mode_on();
  int r;
  if (to_default)
    r = dsp_default_cmd_append(c.b, c.len);
  else if (how == 1)
    r = dsp_cmd_write(0, c.b, c.len, 1);
  else if (how == 2)
    r = dsp_cmd_write_direct(c.b, c.len);
  else
    r = dsp_cmd_write(0, c.b, c.len, 0);
  dsp_cmd_state.last_result = r;
  if (use_trace ? dsp_cmd_state.trace_on : dsp_cmd_state.log_on) {
    if (default_capable)
      printk("%s %s", to_default ? "[default_cmd]:" : "", title);
    else
      printk("%s", title);
    if (r >= 0) {
      printk("DSP_LOG: cmd_code = 0x%X", static_cast<unsigned>(c.get32(0)));
      for (int i = 0; i < nfields; i++) {
        if (fields[i].decimal)
          printk("DSP_LOG: %s = %u", fields[i].name, static_cast<unsigned>(field_value(c, fields[i])));
        else
          printk("DSP_LOG: %s = 0x%X", fields[i].name, static_cast<unsigned>(field_value(c, fields[i])));
      }
    }
  }
  return r;
}

}   // namespace

void dsp_cmd_log_enable(int on) { dsp_cmd_state.log_on = on != 0; }
void dsp_cmd_trace_enable(int on) { dsp_cmd_state.trace_on = on != 0; }
int dsp_cmd_log_active() { return dsp_cmd_state.log_on || dsp_cmd_state.trace_on ? 1 : 0; }

int dsp_cmd_h264_encode_setup(const h264_encode_setup_req* req) {
  uint32_t code = DSP_CMD_H264_ENCODE_SETUP + (uint32_t{req->stream} << 24) + ((req->flag & 1u) << 30);
  cmd_rec c(code, 76);
  c.put8(4, req->mode);
  c.put8(5, req->M);
  c.put8(6, req->N);
  c.put8(7, req->quality);
  c.put32(8, req->average_bitrate);
  c.put32(12, req->vbr_cntl);
  c.put32(16, req->vbr_setting | (uint32_t{req->allow_I_adv} << 8) | (uint32_t{req->cpb_buf_idc} << 16) |
                  (uint32_t{req->en_panic_rc & 3u} << 24) | (uint32_t{req->cpb_cmp_idc & 3u} << 26) |
                  (uint32_t{req->fast_rc_idc & 15u} << 28));
  if (req->stream == 0 && req->flag == 0) {
    c.put32(24, dsp_addr(static_cast<uint32_t>(iavobj_get_bits_base(req->obj_id))));
    c.put32(28, dsp_addr(static_cast<uint32_t>(iavobj_get_bits_limit(req->obj_id))));
    c.put32(32, dsp_addr(static_cast<uint32_t>(iavobj_get_desc_base(req->obj_id))));
    c.put32(36, dsp_addr(static_cast<uint32_t>(iavobj_get_desc_limit(req->obj_id))));
  }
  c.put8(41, req->vin_frame_rate & 0x7f);
  uint32_t vout = req->vout_frame_rate & 0x7f;
  if (req->mode == 2 && req->vout_frame_rate != 0 && req->vout_frame_rate != 1 && req->vout_frame_rate != 3)
    vout |= 0x80;
  c.put8(42, vout);
  c.put32(48, req->idr_interval);
  static const field F[] = {{"mode", 4, 1, false},
                            {"M", 5, 1, true},
                            {"N", 6, 1, true},
                            {"quality", 7, 1, false},
                            {"average_bitrate", 8, 4, true},
                            {"vbr_cntl", 12, 4, false},
                            {"vbr_setting", 16, 1, false},
                            {"bits_fifo_base", 24, 4, false},
                            {"bits_fifo_limit", 28, 4, false},
                            {"info_fifo_base", 32, 4, false},
                            {"info_fifo_limit", 36, 4, false},
                            {"vin_frame_rate", 41, 1, false},
                            {"vout_frame_rate", 42, 1, false},
                            {"idr_interval", 48, 4, true}};
  return send(c, "h264 encode setup command", true, F, 14);
}

int dsp_cmd_h264_encode(const h264_encode_req* req) {
  uint32_t code = DSP_CMD_H264_ENCODE + (uint32_t{req->stream} << 24) + ((req->flag & 1u) << 30);
  cmd_rec c(code, 88);
  c.put32(12, req->start_encode_frame_no);
  c.put32(16, req->encode_duration);
  c.put32(80, uint32_t{req->firstGOPstartB} << 16);
  static const field F[] = {{"bits_fifo_next", 4, 4, false},
                            {"info_fifo_next", 8, 4, false},
                            {"start_encode_frame_no", 12, 4, true},
                            {"encode_duration", 16, 4, true},
                            {"firstGOPstartB", 82, 1, false}};
  return send(c, "h264 encode command", false, F, 5);
}

int dsp_cmd_h264_encode_stop(const h264_encode_stop_req* req) {
  uint32_t code = DSP_CMD_H264_ENCODE_STOP + (uint32_t{req->stream} << 24) + ((req->flag & 1u) << 30);
  cmd_rec c(code, 8);
  c.put32(4, req->stop_method);
  static const field F[] = {{"stop_method", 4, 4, false}};
  return send(c, "h264 encode_stop command", false, F, 1);
}

int dsp_cmd_video_preproc(const video_preproc_req* req) {
  cmd_rec c(DSP_CMD_VIDEO_PREPROC, 64);
  uint32_t rate = req->vin_frame_rate;
  c.put32(4, req->input_format | (uint32_t{req->sensor_id} << 8) | (uint32_t{req->keep_states} << 16) |
                 ((rate & 0x7f) << 24));
  c.put16(8, req->vidcap_w);
  c.put16(10, req->vidcap_h);
  c.put16(12, req->main_w);
  c.put16(14, req->main_h);
  c.put16(16, req->encode_w);
  c.put16(18, req->encode_h);
  c.put16(24, req->preview_w);
  c.put16(26, req->preview_h);
  c.put8(59, rate >> 7);
  uint32_t factor = 1;
  if (rate == 0 || rate == 1 || rate == 50)
    factor = 1;
  else if (rate % 60 == 0)
    factor = rate / 30;
  else if (rate % 50 == 0)
    factor = rate / 25;
  else if (rate > 60)
    printk("video preprocessing command: Unsupported vin frame rate");
  c.put8(60, factor);
  static const field F[] = {{"input_format", 4, 1, false},    {"vidcap_w", 8, 2, true},
                            {"vidcap_h", 10, 2, true},        {"encode_w", 16, 2, true},
                            {"encode_h", 18, 2, true},        {"vin_frame_rate_ext", 59, 1, false},
                            {"vdsp_int_factor", 60, 1, false}};
  return send(c, "video preprocessing command", true, F, 7);
}

int dsp_cmd_jpeg_decode_setup_reset_idsp() {
  cmd_rec c(DSP_CMD_JPEG_DECODE_SETUP, 28);
  c.put8(24, 0x10);
  c.put8(25, 0x80);
  c.put8(26, 0x80);
  static const field F[] = {
      {"background_y", 24, 1, false}, {"background_cb", 25, 1, false}, {"background_cr", 26, 1, false}};
  return send(c, "jpeg decode setup command to reset idsp", false, F, 3);
}

int dsp_cmd_reset_operation() {
  cmd_rec c(DSP_CMD_RESET_OPERATION, 4);
  return send(c, "reset operation command", false, nullptr, 0, false, 1);
}

int dsp_cmd_vout_restart() {
  cmd_rec c(DSP_CMD_VOUT_RESTART, 4);
  return send(c, "video output restart command", true, nullptr, 0);
}

int dsp_cmd_vin_timer_mode(uint8_t timer_scaler) {
  cmd_rec c(DSP_CMD_VIN_TIMER_MODE, 8);
  c.put8(4, timer_scaler);
  static const field F[] = {{"timer_scaler", 4, 1, false}};
  int r = send(c, "vin timer mode command", false, F, 1, false, 2);
  if (r == 1) printk("timer mode cmd is delayed by one sync");
  return r;
}

int dsp_cmd_chip_select(uint8_t chip_type) {
  cmd_rec c(DSP_CMD_CHIP_SELECT, 8);
  c.put8(4, chip_type);
  static const field F[] = {{"chip_type", 4, 1, false}};
  return send(c, "chip select command", true, F, 1);
}

int dsp_cmd_generic(const uint32_t* words, uint32_t n) {
  if (n > 31) return -1;
  cmd_rec c(words[0], 128);
  for (uint32_t i = 1; i <= n; i++) c.put32(i * 4, words[i]);
  return send(c, "set generic command", false, nullptr, 0);
}
