// The movie recorder's operations: the VBR calibration, the bit-rate set-up, the set-up, start and
// stop of the DSP's encoders with their IAV objects, and the free-space check before a recording.
#include <cstring>

#include "rec_av.h"
#include "rec_mmgr.h"
#include "rec_support.h"
#include "src/dsp/dsp_msg.h"
#include "src/dsp/iav_api.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/format/fmt.h"
#include "src/audio/audio.h"
#include "src/mw/mw_extdata.h"
#include "src/mw/mw_neighbours.h"
#include "src/system/printk.h"

namespace {

constexpr int32_t LOCK_MS = 10000, LOCK_1S = 1000;
constexpr uint32_t SYS_WAIT_FRAMES = 0xB0000024;
constexpr uint32_t MONITOR_RESUME = 0xB1000006, MONITOR_PAUSE = 0xB1000007;
constexpr uint32_t VIDEO_TAG_H264 = 0x48323634;
constexpr uint32_t TICK_MS = 1;
constexpr uint32_t RATE_SCALE_ONE = 256;   // the DSP's real-time rate scale: the configured rate

struct vbr_entry {
  uint16_t w, h, code;
  float b, a, c;
  int32_t d;
  uint16_t M, N;
  uint32_t idr;
};
// The calibration values of the encoder's rate model, by size, frame rate and GOP.
constexpr vbr_entry VBR_CAL[25] = {
    {1280, 720, 3, 133.33f, 101.55f, 1.0f, 0, 3, 15, 4},   {848, 480, 3, 133.33f, 101.55f, 1.2f, 0, 3, 15, 4},
    {1920, 1088, 1, 290.42f, 500.0f, 1.0f, 0, 1, 8, 4},    {1920, 1088, 1, 290.42f, 500.0f, 1.0f, 0, 1, 4, 4},
    {1920, 1088, 15, 290.42f, 500.0f, 1.0f, 0, 1, 8, 4},   {1440, 1088, 1, 375.14f, 110.9f, 0.97f, 0, 3, 15, 4},
    {1280, 720, 1, 375.14f, 110.9f, 1.0f, 0, 3, 15, 4},    {848, 480, 1, 375.14f, 110.9f, 0.82f, 0, 3, 15, 4},
    {640, 480, 1, 375.14f, 110.9f, 1.0f, 0, 3, 15, 4},     {320, 240, 1, 2039.93f, -3000.0f, 1.0f, 0, 1, 8, 4},
    {320, 240, 1, 2039.93f, -3000.0f, 1.0f, 0, 3, 15, 4},  {320, 240, 120, 47.02f, 200.0f, 1.0f, 0, 7, 49, 4},
    {720, 480, 3, 375.14f, 110.9f, 1.0f, 0, 3, 15, 4},     {720, 480, 0, 375.14f, 110.9f, 1.0f, 0, 3, 15, 4},
    {720, 576, 25, 375.14f, 110.9f, 1.0f, 0, 3, 15, 4},    {1280, 720, 50, 217.69f, -1.09f, 0.88f, 0, 3, 15, 4},
    {848, 480, 50, 217.69f, -1.09f, 1.0f, 0, 3, 15, 4},    {1920, 1088, 25, 346.58f, 250.0f, 1.0f, 0, 1, 8, 4},
    {1920, 1088, 25, 346.58f, 250.0f, 1.0f, 0, 1, 4, 4},   {1440, 1088, 25, 346.58f, 250.0f, 1.0f, 0, 3, 15, 4},
    {1280, 720, 25, 397.86f, 50.0f, 1.0f, 0, 3, 15, 4},    {848, 480, 25, 278.43f, 300.0f, 1.0f, 0, 3, 15, 4},
    {640, 480, 25, 570.75f, 50.0f, 1.0f, 0, 3, 15, 4},     {320, 240, 25, 2039.93f, -3000.0f, 1.0f, 0, 1, 8, 4},
    {320, 240, 25, 2039.93f, -3000.0f, 1.0f, 0, 3, 15, 4},
};

void monitor(uint32_t cmd, uint32_t id) {
  if (id != 255) mw_monitor_func(cmd, id, 0);
}

int32_t vbr_call(rec_av_ctx_t* c, const rec_vbr_req* r) {
  auto fn = reinterpret_cast<int32_t (*)(const void*)>(c->vbr_cal_fn);
  return fn ? fn(r) : 0;
}

// Waits until the DSP has encoded at least the stream's minimum picture count, one frame at a time;
// a DSP whose frames have stopped is not waited for longer than a second. In an interval capture no
// picture comes by itself: the missing ones are captured, the refusals of a busy capture retried
// every 17 ms for as long as the frame wait may take.
void wait_min_pictures(const rec_av_ctx_t* c, const rec_vfmt_t& f) {
  uint32_t total = dsp_get_h264_pic_total();
  if (c->interval && iav_interval_capture_active() && total < f.min_pictures) {
    for (int i = 0; i < 1800 && start_interval_capture(f.min_pictures - total) != 0; i++) dly_tsk(17);
  }
  int misses = 0;
  for (int i = 0; i < 300 && dsp_get_h264_pic_total() < f.min_pictures && misses < 10; i++)
    if (QMP_system_cmd(SYS_WAIT_FRAMES, 1, 100) != 0) misses++;
}

// A stream's encode set-up from the instance's stream records. The second stream's commands carry
// the stream flag (its id is forced to 0 on this chip) and write into the main stream's object.
h264_encode_setup_req encode_setup_req(const rec_av_ctx_t* c, int stream) {
  const rec_venc_t& v = c->venc[stream];
  const rec_vfmt_t& f = c->vfmt[stream];
  h264_encode_setup_req s{};
  s.flag = static_cast<uint8_t>(stream);
  s.M = v.M;
  s.N = v.N;
  s.quality = v.quality;
  s.vin_frame_rate = s.vout_frame_rate = rec_dsp_rate_code(v.frame_rate);
  s.average_bitrate = v.avg_bitrate;
  s.idr_interval = v.idr_interval;
  s.obj_id = c->vfmt[0].obj;
  s.vbr_setting = v.rate_mode == 1 ? 1 : 3;
  s.vbr_cntl = f.max;
  return s;
}

// The encode command with the stream's video usability information as the usability set-up left
// it in the encoder options: the pixel aspect (codes 0 and 1 carry none), the video format and the
// colour description, the timing flag and the frame cropping. The second stream takes the pixel
// aspect and the cropping of its own size.
h264_encode_req encode_start_req(const rec_av_ctx_t* c, int stream) {
  const rec_mux_cfg_t& m = *c->mux_cfg;
  h264_encode_req e{};
  e.flag = static_cast<uint8_t>(stream);
  e.interval = stream == 0 && c->interval ? INTERVAL_START : 0;
  e.res_rate_min = m.res_rate_min;
  e.vui_enable = 1;
  e.vui_flags = H264_VUI_VIDEO_SIGNAL_TYPE | H264_VUI_COLOUR_DESCRIPTION | H264_VUI_TIMING_INFO;
  uint8_t aspect = m.aspect_code;
  uint16_t sar_w = m.sar_w, sar_h = m.sar_h;
  e.frame_cropping_flag = m.crop_on;
  e.frame_crop_bottom_offset = m.crop_bottom;
  if (stream == 1) {
    const rec_venc_t& v = c->venc[1];
    rec_sar_t sar = rec_sar_for_size(v.width, v.height);
    aspect = sar.code;
    sar_w = sar.w;
    sar_h = sar.h;
    e.frame_cropping_flag = v.height == 1088 || v.height == 368;
    e.frame_crop_bottom_offset = e.frame_cropping_flag ? (v.interlace ? 2 : 4) : 0;
  }
  if (aspect > 1) {
    e.vui_flags |= H264_VUI_ASPECT_RATIO_INFO;
    e.aspect_ratio_idc = aspect;
    e.SAR_width = sar_w;
    e.SAR_height = sar_h;
  }
  e.video_format = m.video_format;
  e.colour_primaries = m.colour[1];
  e.transfer_characteristics = m.colour[2];
  e.matrix_coefficients = m.colour[3];
  return e;
}

// The encoder streams of a recording: the main one, and the second when it has a size.
int stream_count(const rec_av_ctx_t* c) { return rec_second_stream_on(c) ? 2 : 1; }

// The set-up of the recording's streams (the second stream first told its size).
int send_encode_info(const rec_av_ctx_t* c) {
  int n = stream_count(c);
  if (n == 2) {
    const rec_venc_t &v0 = c->venc[0], &v1 = c->venc[1];
    second_stream_req sec{0, v0.width, v0.height, v1.width, v1.height};
    if (enable_second_stream(&sec) != 0) printk("rec_setup_movie_encode: enable_second_stream failed");
  }
  h264_encode_setup_req s[2] = {encode_setup_req(c, 0), encode_setup_req(c, 1)};
  return set_video_encode_info(s, n);
}

int start_encode(const rec_av_ctx_t* c) {
  h264_encode_req e[2] = {encode_start_req(c, 0), encode_start_req(c, 1)};
  return start_video_encode(e, stream_count(c));
}

int stop_encode(const rec_av_ctx_t* c) {
  h264_encode_stop_req s[2] = {{0, 0, rec_core.options[0]}, {0, 1, rec_core.options[0]}};
  return stop_video_encode(s, stream_count(c));
}

// The encoder stopped at once (stop method 0xFF in both streams' records), with no wait for its end
// of stream.
int stop_encode_now(const rec_av_ctx_t* c) {
  h264_encode_stop_req s[2] = {{0, 0, 0xFF}, {0, 1, 0xFF}};
  return stop_video_encode(s, stream_count(c));
}

// The audio encoder coding the microphone into the recording's audio object.
void audio_setup(const rec_av_ctx_t* c, int obj) {
  audio_enc_cfg ac{};
  ac.format = static_cast<uint8_t>(c->aenc->type);
  ac.rate = c->aenc->rate[0];
  ac.channels = static_cast<uint8_t>(c->aenc->channels[0]);
  ac.iav_obj = static_cast<uint32_t>(obj);
  ac.fade_in = c->aenc->fade_in;
  ac.fade_out = c->aenc->fade_out;
  audio_enc_setup(&ac);
}

// Waits (bounded) until the image manager's zoom is no longer busy; a manager that cannot be asked
// has nothing pending.
constexpr uint32_t SENSOR_ZOOM_STATUS = 0xB60008A5;
bool image_busy() {
  uint8_t status[4] = {};   // request active, busy, the first stage's step (u16)
  return mw_sensorimg_func(SENSOR_ZOOM_STATUS, reinterpret_cast<uintptr_t>(status), 0) >= 0 && status[1] != 0;
}
void wait_image_settled() {
  for (int i = 0; i < 1000 && image_busy(); i++) dly_tsk(1);
}

}   // namespace

int32_t rec_calc_vbr_calibration(const void* req) {
  auto* r = static_cast<const rec_vbr_req*>(req);
  const vbr_entry* hit = nullptr;
  for (const vbr_entry& e : VBR_CAL)
    if (e.w == r->width && e.h == r->height && e.code == r->frame_rate && e.M == r->M && e.N == r->N && e.idr == r->idr)
      hit = &e;
  if (!hit) {
    printk(
        "!!!@@@rec_calc_vbr_calibration: Cannot find fitting data; width: %u, height: %u, frate: 0x%x, "
        "GOP(M,N,Idr_interval) %u %u %u",
        r->width, r->height, r->frame_rate, r->M, r->N, r->idr);
    SYSTIM now = 0;
    get_tim(&now);
    return static_cast<int32_t>(now % 255);
  }
  uint32_t fps = hit->code <= 1 ? 30 : (hit->code == 3 ? 60 : hit->code);
  float p = static_cast<float>(fps) * hit->w * hit->h;
  auto bpp = static_cast<float>(static_cast<double>(r->bitrate) / p);
  float value = (hit->a * bpp + hit->b) * hit->c * p;
  return static_cast<int32_t>(static_cast<double>(value) * 1e-8) - hit->d;
}

int rec_set_video_brate_realtime(uint32_t now, uint32_t cur, uint8_t encoding) {
  if (!encoding) {
    printk("rec_set_video_brate_realtime: VIDEO is not encoding!");
    return -1;
  }
  // A current rate of 0 gives no scale; a scale too large for the command's word is no rate.
  if (!cur) return -1;
  uint64_t scale = uint64_t{now} * RATE_SCALE_ONE / cur;
  if (scale == 0 || scale > 0xFFFFFFFFu) return -1;
  return set_video_bitrate_realtime(static_cast<uint32_t>(scale));
}

int rec_set_rate_control(rec_av_ctx_t* c, rec_venc_t* v, rec_vfmt_t* f, const rec_rate_req* r, uint32_t packed) {
  recorder_wait_flags(REC_LOCK_VENC, LOCK_MS);
  recorder_wait_flags(REC_LOCK_FORMAT, LOCK_MS);
  v->rate_mode = r->mode;
  v->rate_word = packed;
  v->avg_bitrate = r->avg;
  v->buffer_word = 0;
  c->mux_cfg->res_rate_min = rec_core.res_rate_min;
  f->rate_mode = r->mode;
  if (r->mode == 3 || r->mode == 2) {
    f->avg = r->avg;
    f->min = r->min;
    f->max = r->max;
    v->buffer_word = (r->mode == 3 ? r->max : r->avg) / 1000 * 9 / 8;
    printk("VBR min=%d avg=%d max=%d", static_cast<int>(f->min), static_cast<int>(f->avg), static_cast<int>(f->max));
    if (r->mode == 2 && c->monitors[4] != 255) {
      uintptr_t words[2] = {0xB1008011, r->avg};
      mw_monitor_func(0xB1000002, c->monitors[4], reinterpret_cast<uintptr_t>(words));
    }
  } else {
    f->min = f->avg = f->max = r->avg;
  }
  if (f->max < f->avg) {
    printk("max_brate %d < average_bitrate %d. be set equal", static_cast<int>(f->max), static_cast<int>(f->avg));
    f->max = f->avg;
  } else if (f->min > f->avg) {
    printk("min_brate %d > average_bitrate %d. be set equal", static_cast<int>(f->min), static_cast<int>(f->avg));
    f->min = f->avg;
  }
  recorder_set_flags(REC_LOCK_FORMAT);
  recorder_set_flags(REC_LOCK_VENC);
  return 0;
}

constexpr uint32_t AUDIO_BITS = 0x80000, AUDIO_DESCS = 1024;

int rec_setup_movie_encode(rec_av_ctx_t* c) {
  recorder_pass_flags(REC_LOCK_MUX_PRI, LOCK_MS);
  recorder_pass_flags(REC_LOCK_MUX_SEC, LOCK_MS);
  recorder_pass_flags(REC_LOCK_MUX_PIC, LOCK_MS);
  recorder_wait_flags(REC_LOCK_VENC, LOCK_MS);
  recorder_wait_flags(REC_LOCK_AUDIO, LOCK_MS);
  rec_venc_t& v = c->venc[0];
  rec_vfmt_t& f = c->vfmt[0];
  c->mux_cfg->scan_mode = v.interlace ? 4 : 1;
  uint32_t type = c->aenc->type;
  uint32_t audio_tag = type == 0x60 ? 0x11 : (type == 0x50 ? 0x2000 : (type == 0x00 || type == 0x70 ? 1 : 0xFF));
  int obj = iavobj_create(c->buf.v_bits, c->buf.v_desc);
  f.obj = obj > 0 ? obj : -1;
  if (f.obj < 0) printk("rec_setup_movie_encode: cannot create the video IAV object");
  if (c->content != 2 && f.obj > 0) {
    if (v.vbr_cal) {
      rec_vbr_req r{v.width, v.height, v.frame_rate, 0, v.avg_bitrate, v.M, v.N, v.idr_interval};
      int32_t cal = vbr_call(c, &r);
      v.rate_word = (v.rate_word & ~0xFFu) | (static_cast<uint32_t>(cal) & 0xFF);
    }
    if (send_encode_info(c) != 0) printk("rec_setup_movie_encode: set_video_encode_info failed");
    recorder_wait_flags(REC_LOCK_FRATE, LOCK_MS);
    video_fin_fout_setup_req fade{c->timing->frames_a, c->timing->frames_b};
    set_video_fin_fout_setup(&fade);
    recorder_set_flags(REC_LOCK_FRATE);
  }
  c->aenc->obj = -1;
  if (c->content != 1) {
    // The audio tasks code the microphone into an object of the recording's own, which the movie
    // mux context hands to the muxer beside the video: as large as the memory division made it.
    int a = iavobj_create(c->buf.a_bits ? c->buf.a_bits : AUDIO_BITS, c->buf.a_desc ? c->buf.a_desc : AUDIO_DESCS);
    if (a > 0) audio_setup(c, a);
    // An encoder without memory for its frames codes nothing: the movie goes without sound (a sound
    // track that never gets a frame leaves the file unreadable).
    if (a > 0 && audio_record_wait_idle() == 0 && audio_enc_flow_ok()) {
      c->aenc->obj = a;
    } else {
      if (a > 0) iavobj_delete(a);
      if (a > 0 && !audio_enc_flow_ok()) audio_record_stop();
      printk("rec_setup_movie_encode: no sound (the audio encoder is not ready)");
    }
  }
  if (c->content == 2 && f.obj > 0) {
    iavobj_delete(f.obj);
    f.obj = -1;
  }
  rec_vui_setup(c);
  recorder_wait_flags(REC_LOCK_FORMAT, LOCK_MS);
  f.min_pictures = 1;
  rec_stream_format_setup(c, 0, audio_tag, c->content == 2 ? 0 : VIDEO_TAG_H264);
  // The second stream's frames lie in the main stream's object, at the second stream's size.
  rec_vfmt_t& f2 = c->vfmt[1];
  f2.obj = -1;
  if (stream_count(c) == 2 && f.obj > 0) {
    f2.obj = f.obj;
    rec_stream_format_setup(c, 1, audio_tag, VIDEO_TAG_H264);
  }
  recorder_set_flags(REC_LOCK_FORMAT);
  recorder_set_flags(REC_LOCK_VENC | REC_LOCK_AUDIO);
  return f.obj > 0 || c->content == 2 ? 0 : -1;
}

int rec_start_movie_encode(rec_av_ctx_t* c) {
  recorder_clear_flags(REC_CORE_PAUSE_CLOSED);
  rec_vfmt_t& f = c->vfmt[0];
  if (c->content == 2) return 0;
  recorder_wait_flags(REC_LOCK_FORMAT, LOCK_MS);
  uint32_t per_post = c->buf.v_desc < 5 ? 1 : (c->venc[0].frame_a > 2 ? c->venc[0].frame_a : 3);
  iavobj_set_frame_thres_sync(rec_mmgr_queue_id, f.obj, per_post);
  iavobj_set_mem_runout_sync(rec_stm_queue_id, f.obj, IAV_MEM_BITS, c->buf.v_thres > 3 ? c->buf.v_thres : 0);
  c->vin->preview_flag = rec_core.input_kind >= 2 ? 1 : 0;
  // The DSP keeps a real-time rate change across encodes: a new recording starts at the
  // configured rate (a resume keeps the change).
  set_video_bitrate_realtime(RATE_SCALE_ONE);
  // The motion filter asked for takes the noise filter over, at rates of up to 30 pictures a second.
  if (c->mctf_on && rec_fps_of(c->venc[0].frame_rate) <= 30) {
    c->vin->nf_strength = MCTF_STRENGTH;
    rec_preview_apply(c);
    rec_mctf_switch(true);
    rec_mctf_send(c->mctf_form1);
    static constexpr uint8_t FIRST[4] = {64, 110, 170, 210};
    memcpy(c->mctf_form1, FIRST, 4);
    QMP_system_cmd(SYS_WAIT_FRAMES, 1, 200);
  }
  // A fade in starts from the encoder's first picture: started during the preview, its frames would
  // pass before the recording.
  if (c->timing->frames_a) {
    recorder_wait_flags(REC_LOCK_FRATE, LOCK_MS);
    start_video_fin_fout(FADE_IN);
    recorder_set_flags(REC_LOCK_FRATE);
  }
  int r = start_encode(c);
  c->encoding = r == 0;
  if (r == 0 && c->aenc->obj > 0) {
    audio_enc_start();
    audio_record_wait_running();
  }
  recorder_set_flags(REC_LOCK_FORMAT);
  recorder_clear_flags(REC_CORE_PRI_OPEN | REC_CORE_SEC_OPEN);
  return r == 0 ? 0 : -1;
}

int rec_stop_movie_recorder(rec_av_ctx_t* c, int mode, bool pre) {
  rec_vfmt_t& f = c->vfmt[0];
  monitor(MONITOR_PAUSE, c->monitors[0]);
  // A paused recording has its encoders stopped already: its context closes the file when told.
  bool paused = c->paused != 0;
  if (!paused) wait_min_pictures(c, f);
  bool at_once = mode != REC_STOP_NORMAL;
  // A fade out runs its frames before the encoder stops (the last 8 of them come out behind the stop).
  bool fading = c->timing->frames_a || c->timing->frames_b;
  uint32_t fade_out = paused || at_once || !rec_core.capture_space ? 0 : c->timing->frames_b;
  if (fade_out) {
    recorder_wait_flags(REC_LOCK_FRATE, LOCK_MS);
    start_video_fin_fout(FADE_OUT);
    recorder_set_flags(REC_LOCK_FRATE);
  }
  // The sound ends with its end-of-stream frame, which the muxer takes as the audio's end.
  if (c->aenc->obj > 0 && !paused) audio_enc_stop();
  if (fade_out > 8) {
    uint32_t fps = rec_fps_of(c->venc[0].frame_rate);
    dly_tsk((fade_out - 8) * 1000 / (fps ? fps : 30));
  }
  if (!rec_core.capture_space) {
    for (int i = 1; i < REC_MAX_PIPES; i++)
      if (rec_pipe(i)) mw_recorder_func(0xBA000048, static_cast<uintptr_t>(i), 0);
  } else if (c->content != 2) {
    // With no file open the context is told to close; otherwise the DSP's end of stream drains it.
    bool open = recorder_ref_flags(REC_CORE_PRI_OPEN) != 0;
    // A lost source ends the file at its last whole group of pictures: what follows the last key
    // frame may never be completed by the input.
    if (mode == REC_STOP_SOURCE_LOST) rec_mmgr_post(MMGR_FORCE_STOP_I, 1, 0);
    if (pre || paused || open) rec_mmgr_post(MMGR_MOVIE_CLOSE, 0, 0);
    if (c->encoding && at_once) {
      // Once: a lost source may have taken the encoder with it.
      bool stopped = stop_encode_now(c) == 0;
      if (!stopped) printk("rec_stop_movie_recorder: the encoder did not stop (mode %d)", mode);
      if (!stopped || mode == REC_STOP_SOURCE_LOST) {
        iavobj_clear_frame_thres_sync(f.obj);
        rec_mmgr_post(0x50000000, 0xffff, 0);
      }
    } else if (c->encoding) {
      int tries = 0;
      while (stop_encode(c) != 0) {
        // The DSP has left encode mode (a source loss): the end of stream never comes, so the stop
        // gives up after a bound and closes the file itself.
        if (++tries >= REC_STOP_ENCODE_RETRIES) {
          printk("rec_stop_movie_recorder: the encoder did not stop after %d tries", tries);
          iavobj_clear_frame_thres_sync(f.obj);
          rec_mmgr_post(0x50000000, 0xffff, 0);
          rec_hmsg(HMSG_REC_MUX_FAIL);
          break;
        }
        dly_tsk(TICK_MS);
      }
    }
  }
  // The mux manager finishes the file before the stop returns.
  recorder_pass_flags(REC_LOCK_MUX_PRI, -1);
  recorder_pass_flags(REC_LOCK_MUX_SEC, -1);
  recorder_pass_flags(REC_LOCK_MUX_PIC, -1);
  mmgr_movie_report.encoded = c->encoded_before + (paused ? 0 : dsp_get_h264_pic_total());
  c->encoded_before = 0;
  c->paused = 0;
  c->encoding = 0;
  if (f.obj > 0) {
    iavobj_clear_frame_thres_sync(f.obj);
    iavobj_clear_mem_runout_sync(f.obj);
    iavobj_delete(f.obj);
  }
  f.obj = -1;
  c->vfmt[1].obj = -1;
  if (c->aenc->obj > 0) {
    if (!paused) {
      audio_record_wait_idle();
      audio_record_stop();
    }
    iavobj_delete(c->aenc->obj);
  }
  c->aenc->obj = -1;
  // The motion filter is off between recordings.
  if (c->vin->nf_strength == MCTF_STRENGTH) {
    rec_mctf_switch(false);
    c->vin->nf_strength = 0;
  }
  // The next recording starts from the full picture.
  if (fading) {
    recorder_wait_flags(REC_LOCK_FRATE, LOCK_MS);
    video_fin_fout_setup_req reset{10, c->timing->frames_b};
    set_video_fin_fout_setup(&reset);
    start_video_fin_fout(FADE_RESET);
    recorder_set_flags(REC_LOCK_FRATE);
  }
  monitor(MONITOR_RESUME, c->monitors[0]);
  return 0;
}

int rec_check_movie_space(rec_av_ctx_t* c, int mode) {
  rec_vfmt_t& f = c->vfmt[0];
  if (mode == 2 && f.format_id < 5) {
    printk("Starting audio before video is not allowed in current format type");
    return 0;
  }
  recorder_wait_flags(REC_LOCK_FORMAT, LOCK_1S);
  int enough = 1;
  const rec_file_kind_t& k = c->kinds[2];
  const mw_stream_ops_t* out = nullptr;
  mw_stream_func(MW_STREAM_LOOKUP, k.stream_value, reinterpret_cast<uintptr_t>(&out));
  if (out && out->func && out->func(MW_STREAM_SPECIAL + 0x08, 0) == 1) {
    uint32_t free_kb = rec_free_space_kb();
    recorder_wait_flags(REC_LOCK_VENC, LOCK_1S);
    const rec_venc_t& v = c->venc[0];
    uint32_t block[10] = {
        v.avg_bitrate,    f.frame_duration,          f.time_scale,          v.interlace ? 2u : 1u, 0, 0, 0,
        c->aenc->rate[0], c->content == 1 ? 0u : 1u, f.size_limit_mb * 1024};
    recorder_set_flags(REC_LOCK_VENC);
    int32_t need = mw_format_func(MW_FMT_QUERY, f.format_id, reinterpret_cast<uintptr_t>(block));
    uint32_t required = need < 0 ? 0 : static_cast<uint32_t>(need);
    rec_core.required_space = required;
    enough = free_kb > required;
    if (!enough)
      printk("RECORDER: Storage freespace = %dKB, min required space = %dKB", static_cast<int>(free_kb),
             static_cast<int>(required));
  }
  rec_core.capture_space = static_cast<uint8_t>(enough);
  recorder_set_flags(REC_LOCK_FORMAT);
  return enough;
}

int rec_pause_movie_recorder(rec_av_ctx_t* c) {
  // The pause holds one file open over the encoders' stop; two files held over it are not built.
  if (stream_count(c) == 2) {
    printk("rec_pause_movie_recorder: no pause with the second stream");
    return -1;
  }
  if (c->stop_encode || !c->encoding) {
    printk("Recorder has stop encode in pause cmd");
    monitor(MONITOR_RESUME, c->monitors[0]);
    return 0;
  }
  wait_image_settled();
  for (int i = 0; i < 1000 && c->piv_busy; i++) dly_tsk(TICK_MS);
  // The file is open before the context is told to hold it.
  recorder_pass_flags(REC_CORE_PRI_OPEN, LOCK_MS);
  recorder_clear_flags(REC_CORE_PAUSE_CLOSED);
  rec_mmgr_post(MMGR_MOVIE_PAUSE, 0, 0);
  recorder_wait_flags(REC_CORE_PAUSE_CLOSED, LOCK_MS);
  rec_vfmt_t& f = c->vfmt[0];
  wait_min_pictures(c, f);
  c->encoding = 0;
  if (c->content != 2) {
    if (stop_encode(c) != 0) {
      printk("rec_pause_movie_recorder: the encoder did not stop");
      c->encoding = 1;
      rec_mmgr_post(MMGR_MOVIE_RESUME, 0, 0);
      return -1;
    }
  }
  int r = 0;
  if (c->aenc->obj > 0) {
    uint32_t fps = rec_fps_of(c->venc[0].frame_rate);
    dly_tsk(fps ? 1000 / fps : 33);
    monitor(MONITOR_PAUSE, c->monitors[0]);
    audio_enc_stop();
    if (audio_record_wait_idle() != 0) {
      printk("audio_encode_chksta_rdy fail");
      r = -1;
    }
    audio_record_stop();
  }
  // The tracks stop too; the context writes every picture up to the encoder's end of stream (which
  // it keeps out of the file) once the sound has caught up with them, and drops what the sound and
  // the tracks recorded after the last picture.
  rec_ext_tracks_pause(c);
  rec_mmgr_post(MMGR_MOVIE_PAUSE, 0, 0);
  recorder_wait_flags(REC_CORE_PAUSE_CLOSED, LOCK_MS);
  c->encoded_before += dsp_get_h264_pic_total();
  c->paused = 1;
  monitor(MONITOR_RESUME, c->monitors[0]);
  return r;
}

int rec_resume_movie_recorder(rec_av_ctx_t* c) {
  if (c->stop_encode) {
    printk("Recorder has stop encode in resume_cmd");
    return -1;
  }
  // A recorder that is not paused has an encoder running: its set-up sent again would restart the
  // DSP's rings under the pictures being written.
  if (!c->paused) {
    printk("rec_resume_movie_recorder: not paused");
    return -1;
  }
  wait_image_settled();
  uint32_t reserve_kb = (c->venc[0].avg_bitrate >> 13) * 3 + 1000;
  uint32_t free_kb = rec_free_space_kb();
  if (free_kb < reserve_kb) {
    printk("rec_resume_movie_recorder reserve size %d freespace %d", static_cast<int>(reserve_kb),
           static_cast<int>(free_kb));
    rec_hmsg(HMSG_REC_STORAGE_FULL);
    return -1;
  }
  rec_vfmt_t& f = c->vfmt[0];
  // The encoder's set-up starts its rings again from their base: the pictures before the pause have
  // all left them first.
  for (int i = 0; i < 1000 && f.obj > 0 && iavobj_check_avail_desc(f.obj) > 0; i++) dly_tsk(TICK_MS);
  recorder_wait_flags(REC_LOCK_FORMAT, LOCK_MS);
  rec_mmgr_post(MMGR_MOVIE_RESUME, 0, 0);
  int r = 0;
  if (c->content != 2) {
    if (send_encode_info(c) != 0) printk("rec_resume_movie_recorder: set_video_encode_info failed");
    r = start_encode(c);
    c->encoding = r == 0;
  }
  recorder_set_flags(REC_LOCK_FORMAT);
  if (r != 0) {
    printk("rec_resume_movie_recorder: the encoder did not start");
    return -1;
  }
  c->paused = 0;
  rec_ext_tracks_run(c);
  if (c->aenc->obj > 0) {
    monitor(MONITOR_PAUSE, c->monitors[2]);
    audio_setup(c, c->aenc->obj);
    audio_record_wait_idle();
    audio_enc_start();
    audio_record_wait_running();
    monitor(MONITOR_RESUME, c->monitors[2]);
  }
  return 0;
}

void rec_ext_tracks_setup(rec_av_ctx_t* c) {
  for (rec_ext_track_t& t : c->tracks) {
    t.inst = t.obj = -1;
    if (!t.owner || !t.state) continue;
    int32_t k = mw_extdata_func(MW_EXT_CREATE, 0, 0);
    if (k < 0 || k == 255) {
      printk("ext track task creat fail");
      continue;
    }
    int obj = iavobj_create(t.bits_size, t.size2);
    if (obj <= 0) {
      printk("ext track task creat iav_id fail");
      mw_extdata_func(MW_EXT_DELETE, 0, static_cast<uintptr_t>(k));
      continue;
    }
    auto inst = static_cast<uintptr_t>(k);
    mw_extdata_func(MW_EXT_SET_PERIOD, t.period, inst);
    mw_extdata_func(MW_EXT_RESET_STATE, 0, inst);
    mw_extdata_func(MW_EXT_START, 0, 0);
    if (mw_extdata_func(MW_EXT_BIND, static_cast<uintptr_t>(obj), inst) != 0) {
      printk("ext track task creat iav_id fail");
      mw_extdata_func(MW_EXT_DELETE, 0, inst);
      iavobj_delete(obj);
      continue;
    }
    t.inst = k;
    t.obj = obj;
  }
}

void rec_ext_tracks_run(rec_av_ctx_t* c) {
  for (rec_ext_track_t& t : c->tracks) {
    if (t.inst < 0) continue;
    mw_extdata_func(MW_EXT_ENCODE, 0, static_cast<uintptr_t>(t.inst));
    mw_extdata_func(MW_EXT_RUN, 0, static_cast<uintptr_t>(t.inst));
  }
}

void rec_ext_tracks_pause(rec_av_ctx_t* c) {
  for (rec_ext_track_t& t : c->tracks)
    if (t.inst >= 0) mw_extdata_func(MW_EXT_PAUSE, 0, static_cast<uintptr_t>(t.inst));
}

void rec_ext_tracks_end(rec_av_ctx_t* c) {
  for (rec_ext_track_t& t : c->tracks) {
    if (t.inst >= 0) {
      mw_extdata_func(MW_EXT_HALT, 0, static_cast<uintptr_t>(t.inst));
      mw_extdata_func(MW_EXT_DELETE, 0, static_cast<uintptr_t>(t.inst));
    }
    if (t.obj > 0) iavobj_delete(t.obj);
    t.inst = t.obj = -1;
  }
}
