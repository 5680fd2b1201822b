#include "dsp_model.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "board_trace.h"
#include "bus.h"
#include "dsp_aaa.h"
#include "dsp_dis.h"
#include "dsp_decode.h"
#include "dsp_h264.h"
#include "dsp_jpeg.h"
#include "dsp_vout_link.h"
#include "events.h"
#include "io.h"
#include "soc/intc.h"
#include "soc/regs.h"
#include "soc/vin.h"
#include "soc/vout.h"
#include "ucode_blob.h"

namespace {

// ---- The model's own map of what the firmware shares with it ----
constexpr uint32_t INIT_DATA_ADDR = 0xc00f0000u;
constexpr uint32_t INIT_DEFAULT_BINARY = 0x00;
constexpr uint32_t INIT_CMD_PTR = 0x04;
constexpr uint32_t INIT_RESULT_PTR = 0x0c;
constexpr uint32_t INIT_RESULT_SIZE = 0x10;
constexpr uint32_t INIT_VOUT_PTR = 0x18;
constexpr uint32_t INIT_OP_MODE = 0x1c;
constexpr uint32_t INIT_DEFAULT_PTR = 0x20;
constexpr uint32_t INIT_DSP_BUF_PTR = 0x28;
constexpr uint32_t INIT_DSP_BUF_SIZE = 0x2c;

constexpr uint32_t AREA_SEQ = 0x0;
constexpr uint32_t AREA_COUNT = 0x4;
constexpr uint32_t AREA_CMDS = 0x8;
constexpr uint32_t AREA_MAX = 31;
constexpr uint32_t CMD_SIZE = 128;
constexpr uint32_t MSG_SIZE = 128;

// Register values.
constexpr uint32_t CLK_RUN = 0xf;
constexpr uint32_t CLK_STOP = 0xf0;
constexpr uint32_t RESET_PULSE = 0x108;
constexpr uint32_t WAKE_VALUE = 0x101;
constexpr uint32_t RESET_WORDS = 16;
constexpr uint32_t WAKE_WORD = 2;
constexpr uint32_t CTRL_DRAM_BASE = 0x0;
constexpr uint32_t CTRL_WORD = 0x8;
constexpr uint32_t CTRL_SIZE = 0xc;

// Commands the microcode answers itself.
constexpr uint32_t CMD_H264_ENC_SETUP = 0x1002;
constexpr uint32_t CMD_RESET_OPERATION = 0x1006;
constexpr uint32_t CMD_VOUT_RESTART = 0x1007;
constexpr uint32_t CMD_VIN_TIMER_MODE = 0x1008;
constexpr uint32_t CMD_CHIP_SELECT = 0x1009;
constexpr uint32_t CMD_VIDEO_PREPROC = 0x3001;
constexpr uint32_t CMD_H264_ENCODE = 0x3004;
constexpr uint32_t CMD_H264_ENCODE_STOP = 0x3007;
constexpr uint32_t CMD_ENABLE_SECOND_STREAM = 0x2125;
constexpr uint32_t CMD_OSD_BLEND = 0x4013;
constexpr uint32_t CMD_INTERVAL_CAPTURE = 0x4014;   // 4 action, 8 num_of_frame
constexpr uint32_t CMD_BITRATE_SCALE = 0xff0a;      // 4 scale, 256 the commanded rate
constexpr uint32_t CMD_FADE_SETUP = 0x200b;         // 4 fade_in_duration, 6 fade_out_duration (frames)
constexpr uint32_t CMD_FADE = 0x4007;               // 4: 0 back to the full picture, 1 fade in, 2 fade out
constexpr uint32_t CMD_RGB_TO_YUV = 0x2007;         // 4: nine matrix values, then the Y, U, V offsets
constexpr uint32_t CMD_RGB_TO_RGB = 0x2006;         // 4: nine matrix values (1/1024), row by row
constexpr uint32_t CMD_GAMMA_CURVE = 0x2008;        // 4, 8, 12: the DSP addresses of the red, green, blue curves
constexpr uint32_t TONE_CURVE_BYTES = 512;
constexpr uint32_t CMD_VIGNETTE = 0x2003;    // 4 enable, 5 tile flags, 6, 7 grid columns, rows; 8-20 the tables
constexpr uint32_t CMD_BAD_PIXEL = 0x200a;   // 4 enable, 8 map, 12 its bytes, 16 pitch, 28, 32 window w, h
constexpr uint32_t CMD_RGB_GAIN = 0x2002;    // 4: red, green (even, odd rows), blue; 65536 = 1.0
constexpr uint32_t CMD_SENSOR_REPEAT_FRAME = 0x200f;       // 4: the frames to repeat the last picture for
constexpr uint32_t CMD_SLOW_SHUTTER_UPSAMPLING = 0x200e;   // 4: the upsampling rate (0 and 1: none)
constexpr uint32_t CMD_DEBUG_0 = 0xff00;                   // 4: where the image-parameter state goes
constexpr uint32_t CMD_NO_DELAY = 0xff08;                  // 4 the enabled parameters, 8 their DRAM block
constexpr uint32_t CMD_SPECIAL = 0xff03;                   // 4 what, 8 and 12 its words
constexpr uint32_t SPECIAL_MEM_PROFILE = 15;               // 8: where the reply goes
constexpr uint32_t NO_DELAY_WB = 4, NO_DELAY_WB_OFFSET = 0x40;
constexpr uint32_t SETUP_FADE_IN_GAIN = 44, SETUP_FADE_OUT_GAIN = 46;
constexpr uint32_t FADE_RESET = 0, FADE_IN = 1, FADE_OUT = 2, FADE_FULL = 256;
constexpr uint32_t INTERVAL_START = 1, INTERVAL_CAPTURE = 2, INTERVAL_END = 3;
constexpr uint32_t START_DURATION = 16;   // encode_duration of the encode command

// Message fields (encode and decode).
constexpr uint32_t MSG_NUM_CMDS = 0x0c;
constexpr uint32_t EMSG_AAA = 0x10;
constexpr uint32_t EMSG_ENC_Y = 0x48;
constexpr uint32_t EMSG_PREV_Y = 0x54;   // then the CbCr plane's address and the pitch
constexpr uint32_t EMSG_H264 = 0x60;
constexpr uint32_t EMSG_JPEG = 0x64;
constexpr uint32_t EMSG_THUMB = 0x68;
constexpr uint32_t EMSG_OP_MODE = 0x6c;
constexpr uint32_t EMSG_STATE = 0x70;
constexpr uint32_t EMSG_CAP = 0x71;
constexpr uint32_t EMSG_PTS = 0x74;
constexpr uint32_t EMSG_FADE_GAIN = 0x7c;
constexpr uint32_t DMSG_CLOCK = 0x10;
constexpr uint32_t DMSG_PTS = 0x14;
constexpr uint32_t DMSG_BITS_RP = 0x24;
constexpr uint32_t DMSG_STATE = 0x2c;
constexpr uint32_t DMSG_PIC = 0x38;
constexpr uint32_t DMSG_RESCALE_PITCH = 0x40;
constexpr uint32_t NO_ADDR = 0xdeadbeefu;

// Encoder values as the microcode reports them.
constexpr uint8_t OP_VIDEO = 1, OP_TIMER = 6;
constexpr uint8_t ENC_IDLE = 0, ENC_BUSY = 1;
constexpr uint8_t CAP_IDLE = 0, CAP_BUSY = 1;
constexpr uint8_t DEC_IDLE = 0;

constexpr uint32_t PTS_HZ = 90000;

struct dsp_model {
  bool attached = false;
  uint32_t clk[2][2] = {};
  uint32_t reset_words[RESET_WORDS] = {};
  uint32_t ctrl[CTRL_SIZE / 4] = {};
  bool running = false;
  bool cold = true;   // the next start reads the init data and runs the default list
  bool refused = false;
  const char* refused_reason = nullptr;
  bool stalled = false;
  // The video decoder's top field, waiting for the bottom field that completes its frame.
  bool have_top = false;
  vin_frame top;
  uint32_t drop_frames = 0;
  bool hold_captures = false;
  bool test_frames = true;
  // From the init data.
  uint32_t cmd_area = 0, result_queue = 0, result_size = 0, vout_set = 0;
  uint32_t slot = 0;
  uint32_t last_seq = 0;
  uint32_t taken_in_block = 0;
  // Frame clock.
  uint32_t rate_num = 30000, rate_den = 1001;
  sim_time_t epoch = 0;
  uint64_t epoch_frame = 0;
  sim_event_id next = 0;
  dsp_model_ctx ctx{};
  const dsp_mode_ops* ops[2] = {nullptr, nullptr};
  dsp_model_block_tap tap = nullptr;
  // Once a pre-processing command has selected the video input, the frames follow the sensor's frame
  // starts; the model's own clock stands in again when they stop.
  bool input_selected = false;
  bool vin_locked = false;
  sim_time_t last_vin_start = 0;
  // In decode mode a scanning video output times the frames (its line-1 interrupt is the decode path's
  // frame interrupt); the own clock stands in while it does not scan.
  bool vout_locked = false;
  sim_time_t last_vout_line1 = 0;
  dsp_model_state stats{};
};
dsp_model g_dsp;

uint32_t rd32(uint32_t addr) {
  const uint8_t* p = static_cast<const uint8_t*>(dram_ptr(addr));
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void wr32(uint32_t addr, uint32_t v) {
  uint8_t* p = static_cast<uint8_t*>(dram_ptr(addr));
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
uint32_t get32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

// A DSP address as the ARM sees it, or 0 when the range does not lie in DRAM.
uint32_t to_arm(uint32_t dsp, uint32_t len) {
  if (!dsp) return 0;
  uint32_t a = dsp | 0xc0000000u;
  uint64_t end = uint64_t{a} + len;
  if (a < DRAM_BASE || end > uint64_t{DRAM_BASE} + DRAM_SIZE) return 0;
  return a;
}

uint32_t pts_step_for(uint32_t num, uint32_t den) { return static_cast<uint32_t>(uint64_t{PTS_HZ} * den / num); }

sim_time_t frame_time(const dsp_model& m, uint64_t n) {
  unsigned __int128 t = static_cast<unsigned __int128>(n - m.epoch_frame) * SIM_S * m.rate_den / m.rate_num;
  return m.epoch + static_cast<sim_time_t>(t);
}

void frame_event(void*, uint64_t);

void schedule_next(dsp_model& m) { m.next = sim_schedule_at(frame_time(m, m.ctx.frame + 1), frame_event, &m); }

// The input rate a pre-processing command selects: code 0 the NTSC rate, 1 twice it, others whole
// frames per second.
void set_input_rate(dsp_model& m, uint32_t code) {
  uint32_t num = 30000, den = 1001;
  if (code == 1)
    num = 60000;
  else if (code > 1 && code <= 240)
    num = code, den = 1;
  if (num == m.rate_num && den == m.rate_den) return;
  m.epoch = frame_time(m, m.ctx.frame);
  m.epoch_frame = m.ctx.frame;
  m.rate_num = m.ctx.rate_num = num;
  m.rate_den = m.ctx.rate_den = den;
  m.ctx.pts_step = pts_step_for(num, den);
}

// ---- The model's own behaviour per mode ----
void enter_mode(dsp_model& m, int mode) {
  dsp_model_ctx& c = m.ctx;
  c.mode = mode;
  c.enc_op_mode = OP_VIDEO;   // preview runs, the encoder waits
  c.enc_state = ENC_IDLE;
  c.cap_state = 0;
  c.h264_total = c.jpeg_total = c.thumb_total = 0;
  c.stop_pending = false;
  c.media_encoding = false;
  c.interval = false;
  c.interval_left = 0;
  c.fade = dsp_model_fade{};
  dsp_h264_reset();
  dsp_jpeg_idle();
  dsp_decode_reset();
  c.dec_state = DEC_IDLE;
  c.dec_pic_number = 0;
  m.slot = 0;   // the first message of a mode goes to slot 0: its word 0 is the mode answer
}

// The encode stream a command of the encoder names. Stream ids are forced to 0 on this chip, so the
// per-stream flag (bit 30) tells the second stream from the main one.
int stream_of(uint32_t word) {
  uint32_t id = (word >> 24) & 0x3f;
  return id == 0 && (word >> 30 & 1u) ? 1 : static_cast<int>(id);
}

void keep(uint8_t* to, const uint8_t* cmd) { memcpy(to, cmd, DSP_MODEL_CMD_BYTES); }

// Interval capture (time-lapse) within an encoding: the start (with the encode command) and each
// capture request code that many of the coming pictures, the capture state busy until they went in;
// between requests the encoder takes nothing. The end keeps the state busy until the encode stop.
void interval_command(dsp_model_ctx* c, uint32_t action, uint32_t frames) {
  if (c->enc_state != ENC_BUSY || c->enc_op_mode != OP_VIDEO) return;
  switch (action) {
    case INTERVAL_START:
      c->interval = true;
      c->interval_left = frames ? frames : 1;
      c->cap_state = CAP_BUSY;
      return;
    case INTERVAL_CAPTURE:
      if (!c->interval || c->cap_state != CAP_IDLE) return;
      c->interval_left = frames ? frames : 1;
      c->cap_state = CAP_BUSY;
      return;
    case INTERVAL_END:
      if (!c->interval) return;
      c->interval_left = 0;
      c->cap_state = CAP_BUSY;
      return;
    default: return;
  }
}

// The end of an encoding: the interval capture (if any) ends with it.
void encode_ended(dsp_model_ctx* c) {
  c->media_encoding = false;
  dsp_model_put_eos(c, 0);
  c->enc_state = ENC_IDLE;
  c->stop_pending = false;
  if (c->interval) c->cap_state = CAP_IDLE;
  c->interval = false;
  c->interval_left = 0;
  dsp_jpeg_stream_ended();
}

// A fade of the encoded pictures: a fade in rises from the encode set-up's initial gain (black when
// 0) to the full picture, a fade out falls from the gain in force to the set-up's final gain, each over
// the set-up's frames (at once when 0); the first step is in the picture of the frame that takes it.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void start_fade(dsp_model_ctx* c, uint32_t type) {
  dsp_model_fade& f = c->fade;
  const uint8_t* setup = c->media.setup[0];
  auto gain_at = [&](uint32_t at) {
    uint32_t g = c->media.setup_set[0] ? get16(setup + at) : 0;
    return g < FADE_FULL ? g : FADE_FULL;
  };
  switch (type) {
    case FADE_RESET: f.from = f.to = FADE_FULL, f.len = 0; break;
    case FADE_IN: f.from = gain_at(SETUP_FADE_IN_GAIN), f.to = FADE_FULL, f.len = f.in_frames; break;
    case FADE_OUT: f.from = f.gain, f.to = gain_at(SETUP_FADE_OUT_GAIN), f.len = f.out_frames; break;
    default: return;
  }
  f.pos = 0;
  f.gain = f.len ? f.from : f.to;
}

void fade_step(dsp_model_fade& f) {
  if (f.pos >= f.len) return;
  f.pos++;
  int64_t span = static_cast<int64_t>(f.to) - static_cast<int64_t>(f.from);
  f.gain = static_cast<uint32_t>(static_cast<int64_t>(f.from) + span * f.pos / f.len);
}

bool encode_command(dsp_model_ctx* c, const uint8_t* cmd) {
  uint32_t word = get32(cmd);
  uint32_t code = word & 0xffffff;
  int stream = stream_of(word);
  switch (code) {
    case CMD_H264_ENC_SETUP:
      if (stream < 2) {
        keep(c->media.setup[stream], cmd);
        c->media.setup_set[stream] = true;
        // Only the main stream's set-up names rings; the second stream writes into the same ones.
        if (stream == 0) {
          dsp_model_stream& s = c->stream[0];
          s.bits_base = to_arm(get32(cmd + 24), 1);
          s.bits_limit = to_arm(get32(cmd + 28), 1);
          s.info_base = to_arm(get32(cmd + 32), 1);
          s.info_limit = to_arm(get32(cmd + 36), 1);
          s.bits_next = s.bits_base;
          s.info_next = s.info_base;
        }
      }
      return true;
    case CMD_H264_ENCODE:
      if (stream < 2) {
        keep(c->media.start[stream], cmd);
        c->media.start_set[stream] = true;
      }
      if (stream == 0 && c->enc_op_mode == OP_VIDEO && c->enc_state == ENC_IDLE) {
        c->enc_state = ENC_BUSY;
        c->h264_total = 0;
        c->stop_pending = false;
        c->media_encoding = false;
      }
      return true;
    case CMD_H264_ENCODE_STOP:
      if (stream == 0 && c->enc_state != ENC_IDLE) c->stop_pending = true;
      return true;
    case CMD_VIDEO_PREPROC:
      keep(c->media.preproc, cmd);
      c->media.preproc_set = true;
      return true;
    case CMD_ENABLE_SECOND_STREAM:
      keep(c->media.second, cmd);
      c->media.second_set = true;
      return true;
    case CMD_OSD_BLEND: {
      // A stream the encoder has not (0 main, 1 second) takes nothing.
      uint8_t s = cmd[5];
      if (s > 1) return true;
      keep(c->media.blend[s], cmd);
      c->media.blend_set[s] = cmd[6] || cmd[36] || cmd[60];
      return true;
    }
    case CMD_INTERVAL_CAPTURE: interval_command(c, get32(cmd + 4), get32(cmd + 8)); return true;
    case CMD_BITRATE_SCALE: dsp_h264_set_rate_scale(get32(cmd + 4)); return true;
    case CMD_FADE_SETUP:
      c->fade.in_frames = get16(cmd + 4);
      c->fade.out_frames = get16(cmd + 6);
      return true;
    case CMD_FADE: start_fade(c, cmd[4]); return true;
    case CMD_SENSOR_REPEAT_FRAME: c->repeat_left = get32(cmd + 4); return true;
    case CMD_SLOW_SHUTTER_UPSAMPLING: c->upsampling = cmd[4]; return true;
    case CMD_RGB_TO_YUV: dsp_picture_set_rgb_to_yuv(cmd + 4); return true;
    case CMD_RGB_TO_RGB: dsp_picture_set_rgb_to_rgb(cmd + 4); return true;
    case CMD_GAMMA_CURVE: {
      // Curves the DSP cannot read (outside DRAM) leave the ones it has.
      uint32_t at[3];
      for (int i = 0; i < 3; i++)
        if (!(at[i] = to_arm(get32(cmd + 4 + 4 * i), TONE_CURVE_BYTES))) return true;
      dsp_picture_set_tone_curves(static_cast<const uint8_t*>(dram_ptr(at[0])),
                                  static_cast<const uint8_t*>(dram_ptr(at[1])),
                                  static_cast<const uint8_t*>(dram_ptr(at[2])));
      return true;
    }
    case CMD_VIGNETTE: {
      // Tables the DSP cannot read (outside DRAM) switch the compensation off.
      const uint8_t* t[4] = {};
      for (int i = 0; i < 4; i++)
        if (uint32_t at = to_arm(get32(cmd + 8 + 4 * i), VIGNETTE_TABLE_BYTES))
          t[i] = static_cast<const uint8_t*>(dram_ptr(at));
      dsp_picture_set_vignette(cmd[4] != 0, cmd[5], cmd[6], cmd[7], t);
      return true;
    }
    case CMD_BAD_PIXEL: {
      // A map the DSP cannot read whole (outside DRAM) switches the correction off.
      uint32_t pitch = get32(cmd + 16), bytes = get32(cmd + 12), h = get32(cmd + 32);
      uint32_t lines = pitch ? std::min(h, bytes / pitch) : 0;
      uint32_t at = pitch && lines ? to_arm(get32(cmd + 8), pitch * lines) : 0;
      dsp_picture_set_bad_pixel(get32(cmd + 4) != 0 && at, at ? static_cast<const uint8_t*>(dram_ptr(at)) : nullptr,
                                pitch, lines);
      return true;
    }
    case CMD_RGB_GAIN: {
      const uint32_t g[4] = {get32(cmd + 4), get32(cmd + 8), get32(cmd + 12), get32(cmd + 16)};
      dsp_picture_set_wb_gains(g);
      std::memcpy(c->still_wb, g, sizeof c->still_wb);
      return true;
    }
    case CMD_DEBUG_0:
      // The image-parameter state into the buffer named; an address outside DRAM (the firmware's
      // 0xffffffff that ends a dump) writes nothing.
      if (uint32_t at = to_arm(get32(cmd + 4), DSP_PICTURE_DUMP_BYTES))
        dsp_picture_dump_state(static_cast<uint8_t*>(dram_ptr(at)));
      return true;
    case CMD_SPECIAL:
      // The memory profile: {base, size, end of what the model works in} of the DSP's buffer, in DSP
      // addresses. The model works in the decode frame buffers (the preview's too); the base is written
      // last, the firmware polls it. Other special commands (the bad-frame detection) change nothing here.
      if (get32(cmd + 4) == SPECIAL_MEM_PROFILE)
        if (uint32_t at = to_arm(get32(cmd + 8), 12)) {
          wr32(at + 4, rd32(INIT_DATA_ADDR + INIT_DSP_BUF_SIZE));
          wr32(at + 8, (DSP_DEC_FRAME_BASE + 2 * DSP_DEC_FRAME_SPAN) & 0x0fffffffu);
          wr32(at, rd32(INIT_DATA_ADDR + INIT_DSP_BUF_PTR));
        }
      return true;
    case CMD_NO_DELAY:
      c->no_delay_mask = cmd[4];
      c->no_delay_addr = get32(cmd + 8);
      return true;
    default: return dsp_jpeg_command(c, cmd) || dsp_aaa_command(c, cmd);
  }
}

// The parameters the DSP reads from its no-delay block at each frame: the white-balance gains (the
// stabilisation's motion record is written there too: dsp_dis.h).
void no_delay_frame(dsp_model_ctx* c) {
  if (!(c->no_delay_mask & NO_DELAY_WB) || !c->no_delay_addr) return;
  uint32_t at = (c->no_delay_addr | DRAM_BASE) + NO_DELAY_WB_OFFSET;
  if (uint64_t{at} - DRAM_BASE + 16 > DRAM_SIZE) return;
  const uint32_t g[4] = {rd32(at), rd32(at + 4), rd32(at + 8), rd32(at + 12)};
  dsp_picture_set_wb_gains(g);
}

void encode_frame(dsp_model_ctx* c) {
  fade_step(c->fade);
  no_delay_frame(c);
  dsp_dis_frame(c);
  dsp_aaa_frame(c, &c->aaa_addr, &c->aaa_size);
  if (c->enc_state == ENC_IDLE || c->enc_op_mode != OP_VIDEO) {
    if (dsp_jpeg_frame(c)) return;
  }
  if (c->enc_state != ENC_BUSY) return;
  if (c->stop_pending) {
    // The pictures still inside the encoder come out before the end of the stream.
    if (c->media_encoding) dsp_h264_stop(c);
    encode_ended(c);
    return;
  }
  // The first frame of an encoding opens the encoders from the commands in force; without a picture
  // size commanded (no pre-processing command) the model writes test frames instead.
  if (c->h264_total == 0 && !c->media_encoding && !dsp_h264_running()) c->media_encoding = dsp_h264_start(c);
  // Between interval captures nothing new is coded.
  bool take = !c->interval || (c->interval_left > 0 && !g_dsp.hold_captures);
  if (take && c->interval && --c->interval_left == 0 && c->cap_state == CAP_BUSY) c->cap_state = CAP_IDLE;
  if (c->media_encoding) {
    if (!take) {
      // Only what the encoder already made comes out.
      dsp_h264_collect(c);
      return;
    }
    // Interval pictures follow each other at the stream's rate, whenever they were taken.
    dsp_h264_frame(c, c->interval);
    dsp_jpeg_piv_frame(c);
    // An encode duration (pictures) ends the stream by itself once that many went in.
    uint32_t duration = get32(c->media.start[0] + START_DURATION);
    if (duration && dsp_h264_get_info(0).pictures_in >= duration) {
      dsp_h264_stop(c);
      encode_ended(c);
    }
    return;
  }
  if (!g_dsp.test_frames || !take) return;
  // A small test frame: an IDR every 15 frames, the sizes varying so that the rings wrap unevenly.
  uint32_t size = 2048 + static_cast<uint32_t>(c->frame % 7) * 96;
  if (dsp_model_put_frame(c, 0, nullptr, size, c->h264_total % 15 == 0 ? 1 : 2)) c->h264_total++;
}

bool decode_command(dsp_model_ctx* c, const uint8_t* cmd) { return dsp_decode_command(c, cmd); }

void decode_frame(dsp_model_ctx* c) { dsp_decode_frame(c); }

const dsp_mode_ops ENCODE_OPS = {"encode", encode_command, encode_frame};
const dsp_mode_ops DECODE_OPS = {"decode", decode_command, decode_frame};

const dsp_mode_ops* mode_ops(const dsp_model& m, int mode) {
  if (mode == 0) return m.ops[0] ? m.ops[0] : &ENCODE_OPS;
  if (mode == 1) return m.ops[1] ? m.ops[1] : &DECODE_OPS;
  return nullptr;
}

void run_command(dsp_model& m, const uint8_t* cmd);

// The default command list runs at every start of a mode (the boot's first one included), before the
// mode's first frame: what the ARM side set up while the DSP ran another mode takes effect there.
void run_default_list(dsp_model& m) {
  m.stats.default_cmds = 0;
  uint32_t list = to_arm(rd32(INIT_DATA_ADDR + INIT_DEFAULT_PTR), 4096);
  if (!list) return;
  uint32_t n = rd32(list + AREA_COUNT);
  if (n > AREA_MAX) n = AREA_MAX;
  for (uint32_t i = 0; i < n; i++) {
    uint8_t cmd[CMD_SIZE];
    memcpy(cmd, dram_ptr(list + AREA_CMDS + i * CMD_SIZE), CMD_SIZE);
    // A reset in the list would start a mode again: the list does not run itself.
    if ((get32(cmd) & 0xffffff) == CMD_RESET_OPERATION) continue;
    run_command(m, cmd);
  }
  m.stats.default_cmds = n;
}

void run_command(dsp_model& m, const uint8_t* cmd) {
  dsp_model_ctx& c = m.ctx;
  uint32_t code = get32(cmd) & 0xffffff;
  m.stats.commands++;
  if (m.stats.last_cmd_count < 32) m.stats.last_cmd_codes[m.stats.last_cmd_count++] = get32(cmd);
  c.num_cmds++;
  switch (code) {
    case CMD_RESET_OPERATION: {
      // The operation mode to come is the one the init data names now.
      uint32_t mode = rd32(INIT_DATA_ADDR + INIT_OP_MODE);
      enter_mode(m, mode == 1 ? 1 : 0);
      run_default_list(m);
      return;
    }
    case CMD_VIN_TIMER_MODE:
      if (c.mode == 0) c.enc_op_mode = OP_TIMER;
      return;
    case CMD_VIDEO_PREPROC: {
      uint32_t rate = (get32(cmd + 4) >> 24) & 0x7f;
      rate |= static_cast<uint32_t>(cmd[59]) << 7;
      c.input_rate_code = rate;
      set_input_rate(m, rate);
      m.input_selected = true;
      if (c.mode == 0 && c.enc_op_mode == OP_TIMER) c.enc_op_mode = OP_VIDEO;
      break;
    }
    case CMD_CHIP_SELECT:
    case CMD_VOUT_RESTART: return;
    default: break;
  }
  const dsp_mode_ops* ops = mode_ops(m, c.mode);
  if (ops && ops->command) ops->command(&c, cmd);
}

// Runs the commands of a block: all of a new block, or the ones appended to the current one.
void read_command_area(dsp_model& m) {
  uint32_t area = m.cmd_area;
  if (!area) return;
  uint32_t seq = rd32(area + AREA_SEQ);
  uint32_t count = rd32(area + AREA_COUNT);
  if (count > AREA_MAX) count = AREA_MAX;
  uint32_t first = 0;
  if (seq == m.last_seq) {
    if (count <= m.taken_in_block) return;
    first = m.taken_in_block;
  }
  m.last_seq = seq;
  m.stats.last_seq = seq;
  if (first == 0 && m.tap) m.tap(seq, count, static_cast<const uint8_t*>(dram_ptr(area)));
  if (count > first) m.stats.last_cmd_count = 0;
  for (uint32_t i = first; i < count; i++) {
    uint8_t cmd[CMD_SIZE];
    memcpy(cmd, dram_ptr(area + AREA_CMDS + i * CMD_SIZE), CMD_SIZE);
    run_command(m, cmd);
  }
  m.taken_in_block = count;
}

void write_message(dsp_model& m) {
  if (!m.result_queue || m.result_size < MSG_SIZE) return;
  const dsp_model_ctx& c = m.ctx;
  uint32_t at = m.result_queue + m.slot * MSG_SIZE;
  memset(dram_ptr(at), 0, MSG_SIZE);
  wr32(at, static_cast<uint32_t>(c.mode));
  wr32(at + MSG_NUM_CMDS, c.num_cmds);
  if (c.mode == 0) {
    wr32(at + EMSG_AAA, c.aaa_size ? c.aaa_addr : NO_ADDR);
    wr32(at + EMSG_AAA + 4, c.aaa_size);
    wr32(at + EMSG_ENC_Y, NO_ADDR);
    // The preview picture, as the video output shows it (made at the end of the frame before).
    uint32_t py = 0, puv = 0, ppitch = 0;
    bool shown = dsp_vout_link_preview_planes(&py, &puv, &ppitch);
    wr32(at + EMSG_PREV_Y, shown ? py & 0x0fffffffu : NO_ADDR);
    wr32(at + EMSG_PREV_Y + 4, shown ? puv & 0x0fffffffu : NO_ADDR);
    wr32(at + EMSG_PREV_Y + 8, ppitch);
    wr32(at + EMSG_H264, c.h264_total);
    wr32(at + EMSG_JPEG, c.jpeg_total);
    wr32(at + EMSG_THUMB, c.thumb_total);
    wr32(at + EMSG_OP_MODE, c.enc_op_mode);
    uint8_t* p = static_cast<uint8_t*>(dram_ptr(at));
    p[EMSG_STATE] = c.enc_state;
    p[EMSG_CAP] = c.cap_state;
    wr32(at + EMSG_PTS, c.pts);
    wr32(at + EMSG_FADE_GAIN, c.fade.gain);
    dsp_jpeg_message(p);
  } else {
    wr32(at + DMSG_CLOCK, c.dec_clock);
    wr32(at + DMSG_PTS, c.pts);
    wr32(at + DMSG_BITS_RP, c.dec_bits_rp);
    static_cast<uint8_t*>(dram_ptr(at))[DMSG_STATE] = c.dec_state;
    wr32(at + DMSG_PIC, c.dec_pic_number);
    wr32(at + DMSG_RESCALE_PITCH, 0xffffffffu);
    dsp_decode_message(&c, static_cast<uint8_t*>(dram_ptr(at)));
  }
  m.slot = (m.slot + 1) % (m.result_size / MSG_SIZE);
  m.stats.messages++;
}

sim_time_t frame_period(const dsp_model& m);
// While upsampling the frames run on the DSP's own clock: the input counts as running while its frame
// starts come within the rate's frames (and one more).
bool upsampled_input(const dsp_model& m) {
  const uint32_t r = m.ctx.upsampling;
  return r > 1 && sim_now() - m.last_vin_start < (r + 1) * frame_period(m);
}

// One frame of the DSP's work, at its own clock or at a frame start of the video input.
void do_frame(dsp_model& m) {
  dsp_model_ctx& c = m.ctx;
  c.frame++;
  m.stats.frames++;
  if (m.stalled) return;
  c.num_cmds = 0;
  c.pts += c.pts_step;
  if (m.drop_frames) {
    m.drop_frames--;
    return;
  }
  read_command_area(m);
  const dsp_mode_ops* ops = mode_ops(m, c.mode);
  if (ops && ops->frame) ops->frame(&c);
  write_message(m);
  board_trace(TRACE_MODEL, 0xd5f0000u | static_cast<uint32_t>(c.mode), c.frame);
  // The encode frame interrupt follows the encode message; in decode mode the message is in place
  // before the video output's frame interrupt.
  if (c.mode == 0) intc_pulse_line(DSP_LINE_VDSP);
  if (m.vout_set) {
    // In decode mode the decoded picture takes the place of the record's; in encode mode the preview,
    // while the video input runs.
    dsp_decode_picture shown;
    bool decoded = c.mode == 1 && dsp_decode_shown(&shown);
    dsp_vout_preview preview{};
    bool previewing = c.mode == 0 && c.have_input && (m.vin_locked || upsampled_input(m)) && c.enc_op_mode != OP_TIMER;
    if (previewing) preview = {c.input, c.fade.gain, c.enc_state == ENC_BUSY && c.enc_op_mode == OP_VIDEO};
    dsp_vout_link_frame(m.vout_set, decoded ? &shown : nullptr, previewing ? &preview : nullptr);
  }
}

sim_time_t frame_period(const dsp_model& m) { return SIM_S * m.rate_den / m.rate_num; }

void frame_event(void* p, uint64_t) {
  dsp_model& m = *static_cast<dsp_model*>(p);
  m.next = 0;
  if (!m.running) return;
  bool vout_timed = m.vout_locked && m.ctx.mode == 1 && sim_now() - m.last_vout_line1 < 2 * frame_period(m);
  if (vout_timed || (m.vin_locked && sim_now() - m.last_vin_start < 2 * frame_period(m))) {
    m.next = sim_schedule_in(frame_period(m), frame_event, &m);
    return;
  }
  if (m.vin_locked || m.vout_locked) {
    // The input (or the output) fell silent: the own clock runs on from here.
    m.vin_locked = m.vout_locked = false;
    m.epoch = sim_now();
    m.epoch_frame = m.ctx.frame;
  }
  uint64_t n = m.ctx.frame + 1;
  do_frame(m);
  m.ctx.frame = n;
  schedule_next(m);
}

void vin_start(void* p, const vin_frame& f) {
  dsp_model& m = *static_cast<dsp_model*>(p);
  // The video input hands on the port its input select names: the sensor's frames, or the video
  // decoder's fields, each top field woven with the bottom field after it into one frame, which
  // starts with the bottom field.
  // Decode mode runs on the video output's frames: the input's frames pass it by.
  if (!m.running || !m.input_selected || m.ctx.mode != 0) return;
  vin_frame woven;
  const vin_frame* in = &f;
  if (f.port == VIN_PORT_BT656 && f.interlaced) {
    if (f.field == 0) {
      m.top = f;
      m.have_top = true;
      return;
    }
    if (!m.have_top) return;
    m.have_top = false;
    woven = m.top;
    woven.woven = true;
    woven.bottom = f.source;
    in = &woven;
  }
  const bool was_locked = m.vin_locked;
  const sim_time_t since = sim_now() - m.last_vin_start;
  m.last_vin_start = sim_now();
  if (m.ctx.have_input && m.ctx.repeat_left > 0) {
    m.ctx.repeat_left--;
  } else {
    m.ctx.input = *in;
    m.ctx.have_input = true;
  }
  // Upsampling: the frames follow the DSP's own clock at the encoder's rate, each showing the latest
  // input picture, so that a slower sensor keeps the stream's time base. Out of it the own clock goes
  // on while the sensor's frames are still the long ones (the frame under way when the rate came
  // back), so that no frame time is lost.
  const bool own_clock = m.ctx.mode == 0 && !was_locked &&
                         (m.ctx.upsampling > 1 || (m.ctx.upsampling == 1 && since > frame_period(m) * 3 / 2));
  if (own_clock) return;
  m.vin_locked = true;
  do_frame(m);
  if (m.ctx.upsampling > 1 && m.ctx.mode == 0) {
    m.vin_locked = false;
    m.epoch = sim_now();
    m.epoch_frame = m.ctx.frame;
    if (m.next) sim_cancel(m.next);
    schedule_next(m);
  }
}

void vout_line1(void* p) {
  dsp_model& m = *static_cast<dsp_model*>(p);
  if (!m.running || m.ctx.mode != 1) return;
  m.vout_locked = true;
  m.last_vout_line1 = sim_now();
  do_frame(m);
}

// ---- Start and stop ----
void cold_start(dsp_model& m) {
  m.cmd_area = to_arm(rd32(INIT_DATA_ADDR + INIT_CMD_PTR), 4096);
  m.result_size = rd32(INIT_DATA_ADDR + INIT_RESULT_SIZE);
  if (m.result_size > 0x10000) m.result_size = 0;
  m.result_queue = to_arm(rd32(INIT_DATA_ADDR + INIT_RESULT_PTR), m.result_size);
  m.vout_set = to_arm(rd32(INIT_DATA_ADDR + INIT_VOUT_PTR), 48);
  m.last_seq = m.cmd_area ? rd32(m.cmd_area + AREA_SEQ) : 0;
  m.taken_in_block = m.cmd_area ? rd32(m.cmd_area + AREA_COUNT) : 0;
  dsp_h264_reset();
  dsp_h264_set_rate_scale(DSP_RATE_SCALE_ONE);
  m.ctx = dsp_model_ctx{};
  m.input_selected = m.vin_locked = m.vout_locked = false;
  m.rate_num = m.ctx.rate_num = 30000;
  m.rate_den = m.ctx.rate_den = 1001;
  m.ctx.pts_step = pts_step_for(m.rate_num, m.rate_den);
  uint32_t mode = rd32(INIT_DATA_ADDR + INIT_OP_MODE);
  enter_mode(m, mode == 1 ? 1 : 0);
  run_default_list(m);
  m.ctx.num_cmds = 0;
  (void)INIT_DEFAULT_BINARY;
}

// The microcode never becomes ready when an image is not one we accept.
const char* check_images() {
  using namespace ucode;
  for (const ucode_file& f : UCODE_FILES) {
    size_t avail = DRAM_BASE + DRAM_SIZE - f.addr;
    std::span<const uint8_t> room(static_cast<const uint8_t*>(dram_ptr(f.addr)), avail < f.max ? avail : f.max);
    switch (check_blob(room, f.kind)) {
      case BLOB_OK: continue;
      case BLOB_TOO_SHORT: return "image cut short";
      case BLOB_BAD_MAGIC: return "bad magic";
      case BLOB_BAD_KIND: return "wrong image kind";
      case BLOB_BAD_LENGTH: return "length outside the image area";
      case BLOB_BAD_SUM: return "checksum mismatch";
    }
  }
  return nullptr;
}

void update_run(dsp_model& m) {
  bool held = false;
  for (uint32_t w : m.reset_words)
    if (w == RESET_PULSE) held = true;
  bool want = !held && m.clk[0][0] == CLK_RUN && m.clk[1][0] == CLK_RUN;
  if (want == m.running) return;
  m.running = want;
  if (!want) {
    if (m.next) sim_cancel(m.next);
    m.next = 0;
    return;
  }
  if (m.cold) {
    m.refused_reason = check_images();
    m.refused = m.refused_reason != nullptr;
    if (m.refused) {
      board_trace(TRACE_MODEL, 0xd5fdeadu, 0);
      m.running = false;
      return;
    }
    cold_start(m);
    m.cold = false;
  }
  m.epoch = sim_now();
  m.epoch_frame = m.ctx.frame;
  schedule_next(m);
}

// ---- Registers ----
uint32_t clk_read(void* model, uint32_t offset, int size) {
  auto* w = static_cast<uint32_t*>(model);
  return reg_read_lane(w[reg_word_offset(offset) / 4], offset, size);
}
void clk_write(void* model, uint32_t offset, uint32_t value, int size) {
  auto* w = static_cast<uint32_t*>(model);
  uint32_t word = reg_word_offset(offset) / 4;
  w[word] = reg_merge_lane(w[word], offset, value, size);
  update_run(g_dsp);
}
const bus_ops CLK_OPS = {clk_read, clk_write};

uint32_t reset_read(void*, uint32_t offset, int size) {
  return reg_read_lane(g_dsp.reset_words[reg_word_offset(offset) / 4], offset, size);
}
void reset_write(void*, uint32_t offset, uint32_t value, int size) {
  dsp_model& m = g_dsp;
  uint32_t word = reg_word_offset(offset) / 4;
  uint32_t v = reg_merge_lane(m.reset_words[word], offset, value, size);
  if (word == WAKE_WORD && v == WAKE_VALUE) {
    // The wake register brings a stalled DSP back at its next frame.
    m.stalled = false;
    m.reset_words[word] = 0;
    return;
  }
  m.reset_words[word] = v;
  if (v == RESET_PULSE) m.cold = true;
  update_run(m);
}
const bus_ops RESET_OPS = {reset_read, reset_write};

uint32_t ctrl_read(void*, uint32_t offset, int size) {
  return reg_read_lane(g_dsp.ctrl[reg_word_offset(offset) / 4], offset, size);
}
void ctrl_write(void*, uint32_t offset, uint32_t value, int size) {
  uint32_t word = reg_word_offset(offset) / 4;
  g_dsp.ctrl[word] = reg_merge_lane(g_dsp.ctrl[word], offset, value, size);
}
const bus_ops CTRL_OPS = {ctrl_read, ctrl_write};

// Writes 'len' bytes into a ring that runs from base to limit (inclusive), wrapping.
uint32_t ring_write(uint32_t base, uint32_t limit, uint32_t at, const uint8_t* data, uint32_t len, uint32_t salt) {
  if (!data) {
    for (uint32_t i = 0; i < len; i++) {
      *static_cast<uint8_t*>(dram_ptr(at)) = static_cast<uint8_t>((i * 31u + salt) >> 2);
      at = at >= limit ? base : at + 1;
    }
    return at;
  }
  while (len) {
    uint32_t room = limit - at + 1;
    uint32_t n = len < room ? len : room;
    memcpy(dram_ptr(at), data, n);
    data += n;
    len -= n;
    at = n == room ? base : at + n;
  }
  return at;
}

}   // namespace

void dsp_model_attach() {
  dsp_aaa_reset();
  dsp_dis_reset();
  dsp_picture_reset_image();
  dsp_h264_reset();
  dsp_jpeg_reset();
  dsp_decode_reset();
  g_dsp = dsp_model{};
  g_dsp.attached = true;
  dsp_model_register_verbs();
  g_dsp.clk[0][0] = g_dsp.clk[1][0] = CLK_STOP;
  bus_map(DSP_CLK0_BASE, 8, &CLK_OPS, g_dsp.clk[0], "dsp-clk0");
  bus_map(DSP_CLK1_BASE, 8, &CLK_OPS, g_dsp.clk[1], "dsp-clk1");
  bus_map(DSP_RESET_BASE, RESET_WORDS * 4, &RESET_OPS, &g_dsp, "dsp-reset");
  bus_map(DSP_CTRL_BASE, CTRL_SIZE, &CTRL_OPS, &g_dsp, "dsp-ctrl");
  vin_consumer consumer;
  consumer.on_start = vin_start;
  consumer.ctx = &g_dsp;
  vin_model_set_consumer(consumer);
  vout_model_set_line1_hook(vout_line1, &g_dsp);
  dsp_vout_link_reset();
  (void)CTRL_DRAM_BASE;
  (void)CTRL_WORD;
}

void dsp_model_set_mode_ops(int mode, const dsp_mode_ops* ops) {
  if (mode == 0 || mode == 1) g_dsp.ops[mode] = ops;
}

bool dsp_model_put_frame(dsp_model_ctx* ctx, int stream, const uint8_t* data, uint32_t size, uint32_t type) {
  return dsp_model_put_picture(ctx, stream, data, size, type & 7, ctx->pts, static_cast<uint32_t>(ctx->frame));
}

bool dsp_model_put_picture(dsp_model_ctx* ctx, int stream, const uint8_t* data, uint32_t size, uint32_t type,
                           uint32_t pts, uint32_t frame_no) {
  if (stream < 0 || stream > 1) return false;
  dsp_model_stream& s = ctx->stream[stream];
  if (!s.bits_base || !s.info_base || s.bits_limit <= s.bits_base || s.info_limit <= s.info_base) return false;
  uint32_t start = s.bits_next;
  s.bits_next = ring_write(s.bits_base, s.bits_limit, start, data, size, frame_no);
  uint32_t d = s.info_next;
  wr32(d, frame_no);
  wr32(d + 4, pts & 0x3fffffffu);
  wr32(d + 8, start & 0x0fffffffu);
  wr32(d + 12, (size << 8) | (type & 0xff));
  s.info_next = d + 16 > s.info_limit ? s.info_base : d + 16;
  return true;
}

bool dsp_model_put_eos(dsp_model_ctx* ctx, int stream, uint32_t frame_word, uint32_t flags) {
  if (stream < 0 || stream > 1) return false;
  dsp_model_stream& s = ctx->stream[stream];
  if (!s.info_base) return false;
  uint32_t d = s.info_next;
  wr32(d, frame_word);
  wr32(d + 4, ctx->pts & 0x3fffffffu);
  wr32(d + 8, s.bits_next & 0x0fffffffu);
  wr32(d + 12, 0xffffffu << 8 | (flags & 0xff));
  s.info_next = d + 16 > s.info_limit ? s.info_base : d + 16;
  return true;
}

dsp_model_state dsp_model_get_state() {
  dsp_model_state s = g_dsp.stats;
  s.running = g_dsp.running;
  s.refused = g_dsp.refused;
  s.refused_reason = g_dsp.refused_reason;
  s.stalled = g_dsp.stalled;
  s.mode = g_dsp.ctx.mode;
  s.frame_rate_num = g_dsp.rate_num;
  s.frame_rate_den = g_dsp.rate_den;
  return s;
}

void dsp_model_set_block_tap(dsp_model_block_tap tap) { g_dsp.tap = tap; }

void dsp_model_stall() { g_dsp.stalled = true; }

namespace {
// "dsp stall": the microcode hangs at its next frame, as a test of what waits on the DSP wants.
bool dsp_verb(const std::string& args, std::string* error) {
  if (args != "stall") {
    *error = "dsp wants stall";
    return false;
  }
  if (!board_verb_checking()) dsp_model_stall();
  return true;
}
}   // namespace

void dsp_model_register_verbs() {
  board_register_verb("dsp", dsp_verb, "stall   the DSP stops at its next frame (until its wake register is written)");
}
void dsp_model_drop_frames(uint32_t n) { g_dsp.drop_frames = n; }
void dsp_model_hold_captures(bool on) { g_dsp.hold_captures = on; }
void dsp_model_set_test_frames(bool on) { g_dsp.test_frames = on; }
