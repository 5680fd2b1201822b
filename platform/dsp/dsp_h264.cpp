#include "dsp_h264.h"

#include <x264.h>

#include <cstring>

#include "dsp_picture.h"

namespace {

uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t rd32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Offsets of the fields read, in the set-up (0x1002), encode (0x3004), pre-processing (0x3001) and
// second-stream (0x2125) commands.
constexpr uint32_t SETUP_M = 5, SETUP_N = 6, SETUP_BITRATE = 8, SETUP_VBR_CNTL = 12, SETUP_RC_WORD = 16;
constexpr uint32_t SETUP_IDR_INTERVAL = 48;
constexpr uint32_t START_GOP_WORD = 80;   // firstGOPstartB in bits 16-23
constexpr uint32_t PRE_MAIN_W = 12, PRE_MAIN_H = 14, PRE_ENC_W = 16, PRE_ENC_H = 18;
constexpr uint32_t SECOND_ENC_W = 12, SECOND_ENC_H = 14;

constexpr uint32_t RC_CONSTANT = 1;   // vbr_setting: 1 constant bit rate; other values variable
constexpr uint32_t DEFAULT_BITRATE = 4000000;
constexpr uint32_t SLOTS = 64;   // pictures that may be inside an encoder (B pictures and delay)

struct stream_enc {
  x264_t* enc = nullptr;
  x264_picture_t pic{};
  dsp_yuv yuv;
  dsp_gop gop;
  dsp_h264_info info{};
  uint64_t n = 0;   // pictures in
  struct slot {
    uint32_t pts, frame_no;
  } slots[SLOTS]{};
};
stream_enc g_enc[2];

uint32_t even(uint32_t v) { return v & ~1u; }

bool open_stream(dsp_model_ctx* c, int s, uint32_t w, uint32_t h) {
  stream_enc& e = g_enc[s];
  const uint8_t* setup = c->media.setup[s];
  w = even(w);
  h = even(h);
  if (w < 16 || h < 16 || w > 4096 || h > 2304) return false;
  e.gop.M = setup[SETUP_M] ? setup[SETUP_M] : 1;
  if (e.gop.M > 16) e.gop.M = 16;
  e.gop.N = setup[SETUP_N] ? setup[SETUP_N] : e.gop.M;
  e.gop.idr_interval = rd32(setup + SETUP_IDR_INTERVAL);
  e.gop.first_gop_start_b = ((rd32(c->media.start[s] + START_GOP_WORD) >> 16) & 0xff) != 0;
  uint32_t bitrate = rd32(setup + SETUP_BITRATE);
  if (!bitrate) bitrate = DEFAULT_BITRATE;
  uint32_t vbr_setting = rd32(setup + SETUP_RC_WORD) & 0xff;
  uint32_t max_rate = rd32(setup + SETUP_VBR_CNTL);

  x264_param_t p;
  x264_param_default_preset(&p, "ultrafast", nullptr);
  p.i_log_level = X264_LOG_NONE;
  p.i_threads = 1;
  p.i_lookahead_threads = 1;
  p.b_sliced_threads = 0;
  p.b_deterministic = 1;
  p.i_slice_count = 1;
  p.i_width = static_cast<int>(w);
  p.i_height = static_cast<int>(h);
  p.i_csp = X264_CSP_I420;
  p.i_fps_num = c->rate_num ? c->rate_num : 30000;
  p.i_fps_den = c->rate_den ? c->rate_den : 1001;
  p.i_timebase_num = p.i_fps_den;
  p.i_timebase_den = p.i_fps_num;
  p.b_vfr_input = 0;
  // Every picture's type is forced: no scene cut, no adaptive B pictures, no key-frame of its own.
  p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
  p.i_keyint_min = 1;
  p.i_scenecut_threshold = 0;
  p.i_bframe = static_cast<int>(e.gop.M - 1);
  p.i_bframe_adaptive = X264_B_ADAPT_NONE;
  p.i_bframe_pyramid = X264_B_PYRAMID_NONE;
  p.b_open_gop = 1;   // the B pictures that end a group may refer to the next group's I
  p.rc.i_lookahead = 0;
  p.rc.b_mb_tree = 0;
  p.i_sync_lookahead = 0;
  p.b_aud = 1;
  p.b_repeat_headers = 1;
  p.b_annexb = 1;
  // The constant rate is the commanded one at every moment: a coded picture buffer of half a second
  // drained at that rate, topped up with filler data where the pictures need fewer bits, and the
  // buffer's parameters in the stream. The variable rate aims at the commanded average and, with a
  // ceiling above it, never passes the ceiling over a second's buffer; a scene that needs fewer bits
  // (a still chart codes almost losslessly below the average) simply costs less.
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = static_cast<int>(bitrate / 1000);
  if (vbr_setting == RC_CONSTANT || vbr_setting == 0) {
    p.rc.i_vbv_max_bitrate = p.rc.i_bitrate;
    p.rc.i_vbv_buffer_size = p.rc.i_bitrate / 2;
    p.rc.b_filler = 1;
    p.i_nal_hrd = X264_NAL_HRD_CBR;
  } else if (max_rate > bitrate) {
    p.rc.i_vbv_max_bitrate = static_cast<int>(max_rate / 1000);
    p.rc.i_vbv_buffer_size = p.rc.i_vbv_max_bitrate;
  }
  e.enc = x264_encoder_open(&p);
  if (!e.enc) return false;
  x264_picture_init(&e.pic);
  e.pic.img.i_csp = X264_CSP_I420;
  e.pic.img.i_plane = 3;
  e.yuv.resize(w, h);
  e.n = 0;
  e.info = dsp_h264_info{w,
                         h,
                         static_cast<uint32_t>(p.i_fps_num),
                         static_cast<uint32_t>(p.i_fps_den),
                         static_cast<uint32_t>(p.rc.i_bitrate),
                         vbr_setting == RC_CONSTANT || vbr_setting == 0 ? 0u : 1u,
                         e.gop,
                         0,
                         0};
  return true;
}

void close_stream(stream_enc& e) {
  if (e.enc) x264_encoder_close(e.enc);
  e.enc = nullptr;
}

uint32_t type_of(const x264_picture_t& out) {
  switch (out.i_type) {
    case X264_TYPE_IDR: return 1;
    case X264_TYPE_I: return 2;   // an I after which B pictures may refer back past it: not an IDR
    case X264_TYPE_P: return 3;
    default: return 4;
  }
}

// Writes what the encoder handed out; the second stream's frames share the main stream's rings and
// carry the second-stream flag.
void put_units(dsp_model_ctx* c, int s, x264_nal_t* nal, int nnal, int size, const x264_picture_t& out) {
  if (size <= 0 || nnal <= 0) return;
  stream_enc& e = g_enc[s];
  // The NAL units of one picture lie back to back in the encoder's buffer.
  const uint8_t* data = nal[0].p_payload;
  const auto& slot = e.slots[static_cast<uint64_t>(out.i_pts) % SLOTS];
  uint32_t type = type_of(out) | (s == 1 ? DSP_DESC_SECOND_STREAM : 0u);
  if (dsp_model_put_picture(c, 0, data, static_cast<uint32_t>(size), type, slot.pts, slot.frame_no)) {
    c->h264_total++;
    e.info.units_out++;
  }
}

}   // namespace

uint32_t dsp_gop_type(const dsp_gop& g, uint64_t n) {
  uint64_t M = g.M ? g.M : 1, N = g.N ? g.N : M;
  uint64_t G = g.idr_interval ? N * g.idr_interval : N;
  if (n == 0) return 1;
  uint64_t k = g.first_gop_start_b ? n + (M - 1) : n;
  if (k % G == 0) return 1;
  if (k % N == 0) return 2;
  if (k % M == 0) return 3;
  if ((k + 1) % G == 0) return 3;   // no B may precede an IDR in display order
  return 4;
}

bool dsp_h264_start(dsp_model_ctx* c) {
  dsp_h264_reset();
  if (!c->media.preproc_set) return false;
  const uint8_t* pre = c->media.preproc;
  uint32_t w = rd16(pre + PRE_ENC_W), h = rd16(pre + PRE_ENC_H);
  if (!w || !h) w = rd16(pre + PRE_MAIN_W), h = rd16(pre + PRE_MAIN_H);
  if (!open_stream(c, 0, w, h)) return false;
  if (c->media.start_set[1] && c->media.setup_set[1] && c->media.second_set)
    open_stream(c, 1, rd16(c->media.second + SECOND_ENC_W), rd16(c->media.second + SECOND_ENC_H));
  return true;
}

bool dsp_h264_running() { return g_enc[0].enc != nullptr; }

void dsp_h264_frame(dsp_model_ctx* c) {
  for (int s = 0; s < 2; s++) {
    stream_enc& e = g_enc[s];
    if (!e.enc) continue;
    dsp_picture_from_input(c->have_input ? &c->input : nullptr, &e.yuv);
    // The blend command names the stream it mixes into (byte 5: 0 main, 1 second).
    if (c->media.blend_set && c->media.blend[5] == s) dsp_picture_blend(&e.yuv, c->media.blend);
    e.pic.img.plane[0] = e.yuv.y.data();
    e.pic.img.plane[1] = e.yuv.cb.data();
    e.pic.img.plane[2] = e.yuv.cr.data();
    e.pic.img.i_stride[0] = static_cast<int>(e.yuv.w);
    e.pic.img.i_stride[1] = e.pic.img.i_stride[2] = static_cast<int>(e.yuv.w / 2);
    uint32_t t = dsp_gop_type(e.gop, e.n);
    e.pic.i_type = t == 1 ? X264_TYPE_IDR : t == 2 ? X264_TYPE_I : t == 3 ? X264_TYPE_P : X264_TYPE_B;
    e.pic.i_pts = static_cast<int64_t>(e.n);
    e.slots[e.n % SLOTS] = {c->pts, static_cast<uint32_t>(c->frame)};
    e.n++;
    e.info.pictures_in++;
    x264_nal_t* nal = nullptr;
    int nnal = 0;
    x264_picture_t out;
    int size = x264_encoder_encode(e.enc, &nal, &nnal, &e.pic, &out);
    put_units(c, s, nal, nnal, size, out);
  }
}

void dsp_h264_stop(dsp_model_ctx* c) {
  for (int s = 0; s < 2; s++) {
    stream_enc& e = g_enc[s];
    if (!e.enc) continue;
    while (x264_encoder_delayed_frames(e.enc) > 0) {
      x264_nal_t* nal = nullptr;
      int nnal = 0;
      x264_picture_t out;
      int size = x264_encoder_encode(e.enc, &nal, &nnal, nullptr, &out);
      if (size < 0) break;
      put_units(c, s, nal, nnal, size, out);
    }
    close_stream(e);
  }
}

void dsp_h264_reset() {
  for (stream_enc& e : g_enc) close_stream(e);
}

dsp_h264_info dsp_h264_get_info(int stream) {
  return stream == 0 || stream == 1 ? g_enc[stream].info : dsp_h264_info{};
}
