// The PC camera's motion JPEG: the DSP codes every picture of the encoding pipeline as a whole JPEG
// into a picture object sized by the time the IAV pool holds, and a movie context of the PC camera
// writes them ("MJPG" pictures) to the output the stream format's kind 3 names, until the capture's
// end mark. With sound the microphone is coded into a sound object of the capture's own, whose frames
// the context hands to the muxer as the encoder tells of them (a muxer that takes sound, the custom
// one, sends both). The capture is started by MW_REC_START_MJPEG once the transition to motion JPEG
// has the pipeline encoding, and ended by the transition back to idle.
#include <cstring>

#include "rec_av.h"
#include "rec_mmgr.h"
#include "rec_still.h"
#include "rec_pccam.h"
#include "rec_support.h"
#include "platform/board/io.h"
#include "src/audio/audio.h"
#include "src/dsp/iav_api.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/mw.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_util.h"
#include "src/system/printk.h"

namespace {

constexpr int32_t LOCK_MS = 10000;
constexpr uint32_t MMGR_MJPEG_START = 0x40030041, MJPEG_FRAMES = 0x50000005, SOUND_FRAMES = 0x50000006;
constexpr uint32_t SYS_IAV_FREE = 0xB0000013;
constexpr uint32_t STREAM_IS_STORAGE = MW_STREAM_SPECIAL + 0x08;
constexpr uint32_t EV_MJPEG_ENDED = 0xBA00004E;
constexpr uint32_t MJPG = 0x4D4A5047;   // "MJPG" from the most significant byte
constexpr uint32_t MOVIE_PROCESS = 5, SOUND_COUNT = 0x80000000u;
constexpr uint32_t STORAGE_KEPT = 256 * 1024;
constexpr uint8_t DEFAULT_QUALITY = 85;
enum : uint8_t { ST_IDLE = 0, ST_START = 1, ST_WRITE = 2 };
enum : uint8_t { PHASE_NONE = 0, PHASE_WAITING = 1, PHASE_RUNNING = 2 };

struct pccam_mjpeg_t {
  uint8_t phase;
  int32_t obj;          // the picture object (0 none)
  int32_t sound_obj;    // the sound object (0 none: pictures alone)
  uint32_t pictures;    // sent by the muxer
  mmgr_ctx_t* ctx;      // the movie context writing the pictures
  uint32_t format_id;   // kind 3: the output's format, name and stream
  char16_t name[5];
  uint32_t stream;
  uint8_t quality;
};
pccam_mjpeg_t g_mj;

bool on_storage(uint32_t stream) {
  const mw_stream_ops_t* out = nullptr;
  mw_stream_func(MW_STREAM_LOOKUP, stream, reinterpret_cast<uintptr_t>(&out));
  return out && out->func && out->func(STREAM_IS_STORAGE, 0) == 1;
}

int free_kb() {
  int slot = mw_get_active_slot();
  return slot < 0 ? 0 : mw_get_free_space(static_cast<uint32_t>('A' + slot));
}

void forget_object() {
  if (g_mj.obj <= 0) return;
  iavobj_clear_frame_thres_sync(g_mj.obj);
  iavobj_clear_mem_runout_sync(g_mj.obj);
}

// The context's end: the file closed and counted, the object's notices unbound (the stop deletes the
// object), the stop's handshake bit and the picture mux lock given, the context released.
void end_context(mmgr_ctx_t* ctx, mmgr_movie_ctx_t* m) {
  m->closed = 1;
  m->info.video_count = g_mj.pictures;
  mmgr_movie_close(ctx, m);
  forget_object();
  // What the muxer did not take of the sound is dropped: nothing reads the object after the context.
  if (g_mj.sound_obj > 0) {
    audio_enc_set_notify_queue(0, 0);
    while (iavobj_check_avail_desc(g_mj.sound_obj) > 0) iavobj_remove_next_frame(g_mj.sound_obj);
  }
  if (rec_pccam_inst) rec_av_setflags(rec_pccam_inst->index, REC_IFLG_PCCAM_MJPEG_DONE);
  recorder_set_flags(REC_LOCK_MUX_PRI);
  ctx->state = ST_IDLE;
  rel_movie_context(ctx);
  g_mj.ctx = nullptr;
}

// The pictures at the head of the object that the muxer has sent (marked for the mux manager to give
// back after the call): not every muxer counts pictures as frames.
uint32_t sent_pictures() {
  uint32_t n = 0;
  for (int k = 1; k <= iavobj_check_avail_desc(g_mj.obj); k++) {
    int64_t at = iavobj_peek_next_frame(g_mj.obj, static_cast<uint32_t>(k));
    if (at <= 0 || static_cast<const uint32_t*>(dram_ptr(static_cast<uint32_t>(at)))[0] != BITS_INFO_CONSUMED) break;
    n++;
  }
  return n;
}

// The sound frames the muxer has sent (it counts them and leaves them in the object) go back to the
// encoder's ring.
void give_back_sound(mmgr_movie_ctx_t* m) {
  if (g_mj.sound_obj <= 0) return;
  for (; m->info.custom_acursor > 0; m->info.custom_acursor--) iavobj_remove_next_frame(g_mj.sound_obj);
}

// The microphone coded into a sound object of the capture: as large as R tenths of a second of its
// frames, each told to the mux manager. false when there is no room or the encoder cannot run.
bool sound_setup(const rec_av_ctx_t* c, uint32_t R, uint32_t frames_a_second, uint32_t frame_bytes) {
  uint32_t S = (R + 9) / 10;
  int a = iavobj_create(S * frames_a_second * frame_bytes, (S * frames_a_second * 16 + 8191) / 8192 * 8192);
  if (a <= 0) return false;
  audio_enc_cfg ac{};
  ac.format = static_cast<uint8_t>(c->aenc->type);
  ac.rate = c->aenc->rate[0];
  ac.channels = static_cast<uint8_t>(c->aenc->channels[0]);
  ac.iav_obj = static_cast<uint32_t>(a);
  ac.notify = 1;
  ac.notify_frames = 1;
  audio_enc_set_notify_queue(static_cast<uint32_t>(rec_mmgr_queue_id), 1);
  audio_enc_setup(&ac);
  if (audio_record_wait_idle() != 0 || !audio_enc_flow_ok()) {
    audio_record_stop();
    audio_enc_set_notify_queue(0, 0);
    iavobj_delete(a);
    return false;
  }
  g_mj.sound_obj = a;
  return true;
}

int data_ready(bool sound, uint32_t n, mmgr_ctx_t* ctx) {
  mmgr_movie_ctx_t* m = mmgr_movie_of(ctx);
  if (!m || ctx->state == ST_IDLE) return 0;
  if (ctx->state == ST_START) {
    if (rec_pccam_inst) rec_av_setflags(rec_pccam_inst->index, REC_IFLG_PCCAM_FIRST);
    ctx->state = ST_WRITE;
    if (on_storage(static_cast<uint32_t>(m->file_stream)) && free_kb() <= 0) printk("PCCAMMUX: No storage present");
    // A file that cannot be made or opened ends the context at once: the pictures would otherwise
    // stay in the object, unwritten, until the capture stalls on a full ring.
    if (mmgr_movie_open(ctx, m) != 0) {
      printk("PCCAMMUX: the output cannot be opened");
      end_context(ctx, m);
      return 0;
    }
  }
  uint32_t before = sent_pictures();
  int r = ctx->format->process(m->fctx, MOVIE_PROCESS, sound ? n | SOUND_COUNT : n, 0);
  g_mj.pictures += sent_pictures() - before;
  give_back_sound(m);
  if (r == -6) end_context(ctx, m);
  return 0;
}

void delete_sound() {
  if (g_mj.sound_obj <= 0) return;
  audio_record_stop();
  audio_enc_set_notify_queue(0, 0);
  iavobj_delete(g_mj.sound_obj);
  g_mj.sound_obj = 0;
}

// The sound's coding as the muxer is told of it: the wave format of the encoder's frames, and the
// channels and rate the frames hold (the 0x21 and 0x22 coders halve the rate, 0x22 is mono).
void sound_info(const rec_av_ctx_t* c, mw_movie_info_t& r) {
  uint32_t type = c->aenc->type;
  r.audio_format = type == 0x60 ? 0x11 : type == 0x50 ? 0x2000 : type == 0x00 || type == 0x70 ? 1 : 0xFF;
  r.audio_channels = type == 0x22 ? 1 : c->aenc->channels[0];
  r.audio_rate = type == 0x21 || type == 0x22 ? c->aenc->rate[0] / 2 : c->aenc->rate[0];
  r.audio_bits = 16;
  r.frmsz_a = static_cast<uint16_t>(audio_get_enc_frame_samples(static_cast<uint8_t>(type)));
  r.audio_chunk_ticks = r.audio_rate ? r.frmsz_a * 90000.0 / r.audio_rate : 0;
  r.audio_pts_base = 0;
  r.audio_obj = {g_mj.sound_obj, static_cast<uint32_t>(iavobj_get_bits_base(g_mj.sound_obj)),
                 static_cast<uint32_t>(iavobj_get_bits_limit(g_mj.sound_obj)) + 1};
}

}   // namespace

bool rec_pccam_mjpeg_takes_sound() { return g_mj.format_id != static_cast<uint32_t>(mw_ids.fmt_dummy_mux); }

void rec_pccam_mjpeg_output(uint32_t cmd, const uintptr_t* w) {
  if (cmd == MW_REC_SET_STREAM) {
    g_mj.stream = static_cast<uint32_t>(w[1]);
    return;
  }
  g_mj.format_id = static_cast<uint32_t>(w[1]);
  memset(g_mj.name, 0, sizeof g_mj.name);
  if (auto* name = reinterpret_cast<const char16_t*>(w[3]))
    for (int i = 0; i < 4 && name[i]; i++) g_mj.name[i] = name[i];
}

uint32_t rec_pccam_mjpeg_stream() { return g_mj.stream; }

void rec_pccam_mjpeg_quality(uint32_t q) {
  recorder_wait_flags(REC_LOCK_RAW_JPEG, LOCK_MS);
  g_mj.quality = static_cast<uint8_t>(q > 100 ? 100 : q);
  recorder_set_flags(REC_LOCK_RAW_JPEG);
}

void rec_pccam_mjpeg_expect(bool on) { g_mj.phase = on ? PHASE_WAITING : PHASE_NONE; }

// What a memory block of the IAV pool costs beyond its bytes (its alignment and the pool's keeping).
constexpr uint64_t BLOCK_SLACK = 64 * 1024;

int rec_setup_pccam_mjpeg(rec_av_ctx_t* c, uint32_t w, uint32_t h, uint32_t fps, bool sound) {
  recorder_pass_flags(REC_LOCK_MUX_PRI, LOCK_MS);
  recorder_wait_flags(REC_LOCK_PCCAM, LOCK_MS);
  recorder_wait_flags(REC_LOCK_RAW_JPEG, LOCK_MS);
  auto free = static_cast<uint32_t>(QMP_system_cmd(SYS_IAV_FREE, 0xFFFF, 0));
  if (on_storage(g_mj.stream)) free = free > STORAGE_KEPT ? free - STORAGE_KEPT : 0;
  // Bytes a second of pictures (4 bits a pixel) and their descriptors, and of the sound.
  uint64_t V = (uint64_t{fps} * w * h + 16 * fps) / 2;
  uint32_t F = audio_get_enc_frame_size(static_cast<uint8_t>(c->aenc->type));
  uint32_t A = c->aenc->type == 0x22 ? 24 : 48;
  uint64_t per_second = uint64_t{A} * F + V + 16 * A;
  auto R = static_cast<uint32_t>(uint64_t{free} * 10 / (per_second ? per_second : 1));
  if (R > 600) R = 600;
  uint64_t bits = uint64_t{R} * (uint64_t{fps} * w * h / 2) / 10 / 8192 * 8192;
  if (bits > 0x1FFE000) bits = 0x1FFE000;
  // The sound's object takes its seconds rounded up (sound_setup): the pictures leave it that much,
  // and each block's keeping, or the two together ask more than the memory holds and the sound's
  // object is refused.
  uint64_t sound_bytes = sound ? uint64_t{(R + 9) / 10} * A * F + BLOCK_SLACK : 0;
  if (bits + sound_bytes + BLOCK_SLACK > free)
    bits = free > sound_bytes + BLOCK_SLACK ? (free - sound_bytes - BLOCK_SLACK) / 8192 * 8192 : 0;
  uint64_t kept = uint64_t{rec_core.required_space} * 1024;
  uint32_t thres = bits > kept ? static_cast<uint32_t>(bits - kept) : 0;
  uint32_t desc = (R * fps * 16 / 10 + 8191) / 8192 * 8192;
  int obj = bits && desc ? iavobj_create(static_cast<uint32_t>(bits), desc) : -1;
  recorder_set_flags(REC_LOCK_PCCAM);
  if (obj <= 0) {
    printk("rec_setup_pccam_mjpeg: no picture object for %u + %u bytes", static_cast<unsigned>(bits),
           static_cast<unsigned>(desc));
    recorder_set_flags(REC_LOCK_RAW_JPEG);
    return -1;
  }
  g_mj.obj = obj;
  g_mj.sound_obj = 0;
  if (sound && !sound_setup(c, R, A, F)) {
    printk("rec_setup_pccam_mjpeg: no sound (the audio encoder is not ready)");
    iavobj_delete(obj);
    g_mj.obj = 0;
    recorder_set_flags(REC_LOCK_RAW_JPEG);
    return -1;
  }
  c->buf.v_bits = static_cast<uint32_t>(bits);
  c->buf.v_thres = thres;
  c->buf.v_desc = desc;
  rec_jpeg_set_quality(g_mj.quality ? g_mj.quality : DEFAULT_QUALITY, c->pic_q);
  if (rec_jpeg_encode_into(c, obj) != 0) printk("rec_setup_pccam_mjpeg: the JPEG encode set-up was refused");
  recorder_wait_flags(REC_LOCK_PIC_OBJ, LOCK_MS);
  iavobj_set_frame_thres_sync(rec_mmgr_queue_id, obj, 1);
  iavobj_set_mem_runout_sync(rec_stm_queue_id, obj, IAV_MEM_BITS, thres);
  // From the next picture on, with no end of its own: the stop ends it.
  mjpeg_capture_req q{1, 0xFFFFFFFFu, 1, 1};
  int r = start_mjpeg_capture(&q);
  recorder_set_flags(REC_LOCK_PIC_OBJ);
  recorder_set_flags(REC_LOCK_RAW_JPEG);
  if (r != 0) {
    printk("rec_setup_pccam_mjpeg: the capture was refused");
    forget_object();
    iavobj_delete(obj);
    g_mj.obj = 0;
    delete_sound();
    return -1;
  }
  return 0;
}

int mmgr_setup_pccam_mjpeg(rec_av_ctx_t* c, uint32_t w, uint32_t h, uint32_t rate_class) {
  mmgr_ctx_req req{c->rec_id, c->index, c->mux_pool};
  mmgr_ctx_t* ctx = mw_mmgr_get_movie_context(&req);
  if (!ctx) return -1;
  mmgr_movie_ctx_t* m = mmgr_movie_of(ctx);
  m->format_id = g_mj.format_id;
  memcpy(m->ext, g_mj.name, sizeof m->ext);
  m->file_stream = static_cast<int32_t>(g_mj.stream);
  mw_stream_func(MW_STREAM_LOOKUP, g_mj.stream, reinterpret_cast<uintptr_t>(&m->file_ops));
  if (!m->file_ops) {
    rel_movie_context(ctx);
    return -1;
  }
  m->index_ops = nullptr;
  m->split_at = 0xFFFFFFFFu;
  m->split_count = 1;
  bool sound = g_mj.sound_obj > 0;
  m->audio_on = sound ? 1 : 0;
  m->adts = sound ? 0 : -1;
  m->vdts = 0;
  m->video_obj = g_mj.obj;
  m->audio_obj = sound ? g_mj.sound_obj : -1;
  // The context gives the sound frames back itself, by the muxer's count.
  m->a_consumed = 0xFFFFFF;
  m->bitrate = 8000000;
  mw_movie_info_t& r = m->info;
  r.media_type = MW_MEDIA_MOVIE;
  r.file_type = m->format_id;
  r.video_fourcc = MJPG;
  r.video_bitrate = m->bitrate;
  r.pic_per_frame = 1;
  r.width = w;
  r.height = h;
  r.aspect_x = 4;
  r.aspect_y = 3;
  r.rate = 180000;
  r.scale = rec_frame_duration(rate_class);
  r.time_scale = 90000;
  r.video_frame_ticks = r.scale / 2.0;
  r.clock_ratio = 1.0;
  r.audio_format = 0;
  r.video_obj = {g_mj.obj, static_cast<uint32_t>(iavobj_get_bits_base(g_mj.obj)),
                 static_cast<uint32_t>(iavobj_get_bits_limit(g_mj.obj)) + 1};
  r.audio_obj = fmt_iav_ref{-1, 0, 0};
  if (sound) sound_info(c, r);
  // The muxer takes the picture class (whole JPEG pictures) from the object.
  r.desc_class = 2;
  ctx->state = ST_IDLE;
  ctx->start_code = 0;
  g_mj.ctx = ctx;
  g_mj.pictures = 0;
  mmgr_movie_report = mmgr_movie_report_t{};
  return 0;
}

int rec_pccam_start_mjpeg(rec_av_ctx_t* c, uint32_t w, uint32_t h, uint32_t fps, uint32_t rate_class) {
  // Only the transition to motion JPEG asks for it (the command reaches every recorder).
  if (g_mj.phase != PHASE_WAITING) return 0;
  int r = rec_setup_pccam_mjpeg(c, w, h, fps, c->content == 0);
  if (r != 0) return r;
  g_mj.phase = PHASE_RUNNING;
  if (mmgr_setup_pccam_mjpeg(c, w, h, rate_class) != 0) {
    printk("rec_pccam_start_mjpeg: no PC-camera context");
    return -1;
  }
  rec_mmgr_post(MMGR_MJPEG_START, 0, 0);
  if (g_mj.sound_obj > 0) {
    audio_enc_start();
    audio_record_wait_running();
  }
  return 0;
}

bool rec_pccam_mjpeg_ctx(const mmgr_ctx_t* ctx) { return ctx && ctx == g_mj.ctx; }

int rec_pccam_mjpeg_mux(uint32_t code, uint32_t param, mmgr_ctx_t* ctx) {
  switch (code) {
    case MMGR_MJPEG_START:
      if (ctx->state != ST_IDLE) return 0;
      ctx->start_code = code;
      recorder_wait_flags(REC_LOCK_MUX_PRI, LOCK_MS);
      ctx->state = ST_START;
      return 0;
    case MJPEG_FRAMES: return data_ready(false, param, ctx);
    case SOUND_FRAMES: return data_ready(true, param, ctx);
    default: return 0;
  }
}

int rec_pccam_stop(uint32_t mode) {
  g_mj.phase = PHASE_NONE;
  if (!rec_core.capture_space) {
    mw_recorder_func(EV_MJPEG_ENDED, 0, 0);
    return 0;
  }
  // The capture ends with its end mark, which ends the context.
  stop_jpeg();
  // The sound ends as the pictures do: the encoder stops (its end mark follows), then the recorder.
  if (mode != REC_PCCAM_VIDEO_ONLY) {
    audio_enc_stop();
    audio_record_wait_idle();
    audio_record_stop();
  }
  recorder_pass_flags(REC_LOCK_MUX_PRI, LOCK_MS);
  if (g_mj.obj > 0) {
    forget_object();
    iavobj_delete(g_mj.obj);
  }
  g_mj.obj = 0;
  delete_sound();
  // Without a context (the capture never started) nothing else ends the transition's wait.
  if (!g_mj.ctx && rec_pccam_inst) rec_av_setflags(rec_pccam_inst->index, REC_IFLG_PCCAM_MJPEG_DONE);
  return 0;
}
