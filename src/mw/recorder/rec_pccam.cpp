// The PC-camera recorder: the camera streamed to a host as an H.264 movie stream (into a file or a
// stream such as the external one a USB class consumes). Its instance keeps its own copies of the
// movie recorder's records, so the movie's encoder set-up, start and stop and the movie mux
// context serve it; the state machine is its own (idle <-> streaming, with the preview set up and
// torn down around it); motion JPEG (state 6) is rec_pccam_mjpeg.cpp's.
#include <cstring>

#include "rec_av.h"
#include "rec_mmgr.h"
#include "rec_pccam.h"
#include "rec_still.h"
#include "rec_support.h"
#include "src/audio/audio.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_util.h"
#include "src/system/bootparam.h"
#include "src/system/printk.h"

namespace {

constexpr int32_t LOCK_MS = 10000;
constexpr uint32_t RES_TAKE = 0xB8000005, RES_GIVE = 0xB8000006, RES_RECORD = 0xB8008006;
constexpr uintptr_t RES_WAIT_MS = 1000;
constexpr uint32_t MONITOR_RESUME = 0xB1000006, MONITOR_PAUSE = 0xB1000007, MONITOR_PLAYER = 0xB1000008;
constexpr uint32_t SYS_SOURCE_GONE = 0xB0000021, SYS_WAIT_FRAMES = 0xB0000024;
constexpr uint32_t SYS_CUR_DRIVE = 0xB0000084, SYS_FREE_SPACE = 0xB0000075, SYS_IAV_FREE = 0xB0000013;
constexpr uint32_t SENSOR_MODE = 0xB6000850, YUV_START = 0xB6000012;
constexpr uint32_t SENSOR_STOP = 0, SENSOR_ENCODE = 5;
constexpr uint32_t STREAM_IS_STORAGE = MW_STREAM_SPECIAL + 0x08;
constexpr uint32_t EV_SOURCE_LOST = 0xBA00008A, MSG_SOURCE_LOST = 0x50000041;
constexpr uint32_t AUDIO_FPS = 48;   // AAC's frames a second at 48 kHz, rounded up
constexpr uint32_t MW_REC_SET_MJPEG_QUALITY = 0xBA002037, MW_REC_START_MJPEG = 0xBA002038;
constexpr uint32_t MW_REC_STILL_IN_STREAM = 0xBA002051, MW_REC_STILL_IN_STREAM_START = 0xBA002052;

bool g_initialised;
// The picture size the encoder configuration gave (0xBA00200A, the main stream's): kept while idle
// and set up on the encoder when the stream starts.
rec_enc_cfg g_size;

rec_av_ctx_t* inst_of(int inst) {
  rec_av_ctx_t* c = inst == REC_PCCAM_INSTANCE ? rec_pccam_inst : nullptr;
  return c && c->used ? c : nullptr;
}

void monitor(rec_av_ctx_t* c, int n, uint32_t cmd) {
  uint32_t id = c->monitors[n - 1];
  if (id != 255) mw_monitor_func(cmd, id, 0);
}

// Switches the image pipeline and waits for its acknowledgement bit (the YUV input has none: the bit
// is set here).
void image_mode(rec_av_ctx_t* c, uint32_t mode, uint32_t option, uint32_t bit) {
  rec_av_clear_flags(c->index, bit);
  if (rec_core.input_kind == 1) {
    printk("source is not sensor");
    if (mode != SENSOR_STOP) mw_yuvimg_func(YUV_START, 1, 0);
    rec_av_setflags(c->index, bit);
  } else if (mw_sensorimg_func(SENSOR_MODE, mode, option) < 0) {
    return;
  }
  rec_av_take(c, bit);
}

bool video_only(const rec_av_ctx_t* c) { return c->content == 1; }

// Whether this recorder holds the recording resource: the content may change between the take and
// the give ("mwaudio=disable" makes a stream with sound video only after the take), and the give
// follows the take, not the content.
bool g_resource_held;

void take_resource(rec_av_ctx_t* c) {
  if (video_only(c)) return;
  if (mw_resource_func(RES_TAKE, RES_RECORD, RES_WAIT_MS) < 0)
    printk("mw_pccam_rec_state: Can't get resource to MJPEG");
  else
    g_resource_held = true;
}

void give_resource() {
  if (!g_resource_held) return;
  g_resource_held = false;
  if (mw_resource_func(RES_GIVE, RES_RECORD, 0) < 0) printk("mw_pccam_rec__state: Can't release from MRECORD");
}

uint32_t mode_word(const rec_av_ctx_t* c) {
  return c->content == 2 ? REC_PCCAM_SOUND_ONLY : c->content == 1 ? REC_PCCAM_VIDEO_ONLY : REC_PCCAM_WITH_SOUND;
}

uint32_t fps_of(const rec_av_ctx_t* c) { return rec_fps_of(c->venc[0].frame_rate); }

// ---- streaming (state 5) ----

int start_stream(rec_av_ctx_t* c) {
  take_resource(c);
  rec_preview_apply(c);
  monitor(c, 6, MONITOR_PLAYER);
  QMP_system_cmd(SYS_SOURCE_GONE, 0, 0);
  rec_mux_busy_set();
  if (bp_exists("mwaudio", "disable")) {
    printk(" --> force video only record");
    c->content = 1;
  }
  if (!rec_pccam_check_space(c->kinds[2].stream_value, &c->vfmt[0], fps_of(c))) return -1;
  if (g_size.width && g_size.height) rec_vin_encode_setup(c, &g_size, 0);
  rec_av_clear_flags(c->index, REC_IFLG_ENCODE);
  if (rec_setup_pccam_encode(c) != 0) return -1;
  if (mmgr_setup_movie(c, 0) != 0) {
    rec_stop_movie_recorder(c, 0, true);
    return -1;
  }
  rec_mmgr_post(MMGR_MOVIE_START, 0, 0);
  image_mode(c, SENSOR_ENCODE, 0, REC_IFLG_ENCODE);
  if (rec_start_movie_encode(c) != 0) {
    rec_mmgr_post(MMGR_MOVIE_DROP, 0, 0);
    rec_stop_movie_recorder(c, 0, true);
    return -1;
  }
  monitor(c, 2, MONITOR_RESUME);
  monitor(c, 1, MONITOR_RESUME);
  if (c->content == 0) monitor(c, 3, MONITOR_RESUME);
  return 0;
}

int stop_stream(rec_av_ctx_t* c) {
  // The movie stop retries an encoder that will not stop a bounded number of times and then closes
  // the stream itself (a source that is gone never ends it), so one call ends the stream.
  rec_stop_movie_recorder(c, 0, false);
  rec_still_in_video_end(c);
  QMP_system_cmd(SYS_WAIT_FRAMES, 2, 100);
  monitor(c, 2, MONITOR_PAUSE);
  monitor(c, 1, MONITOR_PAUSE);
  audio_record_stop();
  rec_mux_drain();
  image_mode(c, SENSOR_STOP, 0, REC_IFLG_STOPPED);
  give_resource();
  c->content = 0;
  return 0;
}

// ---- motion JPEG (state 6) ----

uint32_t mjpeg_width(const rec_av_ctx_t* c) { return g_size.width ? g_size.width : c->venc[0].width; }
uint32_t mjpeg_height(const rec_av_ctx_t* c) { return g_size.height ? g_size.height : c->venc[0].height; }

// The pipeline in encoding mode, then the pictures: the capture itself is started by
// MW_REC_START_MJPEG (rec_pccam_start_mjpeg), and the transition waits for its first pictures.
int start_mjpeg(rec_av_ctx_t* c) {
  take_resource(c);
  if (mode_word(c) == REC_PCCAM_SOUND_ONLY) {
    printk("mw_pccam_rec_state: motion JPEG of sound alone is not built");
    return -1;
  }
  if (mode_word(c) == REC_PCCAM_WITH_SOUND && !rec_pccam_mjpeg_takes_sound()) {
    printk("mw_pccam_rec_state: the output's format takes no sound beside the pictures");
    return -1;
  }
  if (g_size.width && g_size.height) rec_vin_encode_setup(c, &g_size, 0);
  rec_preview_apply(c);
  monitor(c, 6, MONITOR_PLAYER);
  QMP_system_cmd(SYS_SOURCE_GONE, 0, 0);
  rec_mux_busy_set();
  if (!rec_pccam_check_space(rec_pccam_mjpeg_stream(), &c->vfmt[0], fps_of(c))) return -1;
  rec_av_clear_flags(c->index, REC_IFLG_PCCAM_FIRST);
  // The encoding mode with the pipeline's motion-JPEG sequence (option 1), which starts the capture
  // (MW_REC_START_MJPEG at its tenth frame) and takes the sensor back before the stop's idle.
  rec_pccam_mjpeg_expect(true);
  image_mode(c, SENSOR_ENCODE, 1, REC_IFLG_ENCODE);
  if (rec_av_wait(c->index, REC_IFLG_PCCAM_FIRST) != 0) {
    // No capture came, or its output could not be written: back to idle.
    printk("mw_pccam_rec_state: no motion-JPEG pictures");
    rec_pccam_stop(mode_word(c));
    rec_mux_drain();
    image_mode(c, SENSOR_STOP, 0, REC_IFLG_STOPPED);
    return -1;
  }
  monitor(c, 2, MONITOR_PAUSE);
  monitor(c, 1, MONITOR_PAUSE);
  return 0;
}

int stop_mjpeg(rec_av_ctx_t* c) {
  rec_av_clear_flags(c->index, REC_IFLG_PCCAM_MJPEG_DONE);
  rec_pccam_stop(mode_word(c));
  rec_av_take(c, REC_IFLG_PCCAM_MJPEG_DONE);
  audio_record_stop();
  rec_mux_drain();
  image_mode(c, SENSOR_STOP, 0, REC_IFLG_STOPPED);
  give_resource();
  c->content = 0;
  return 0;
}

void report(rec_av_ctx_t* c, uint32_t flags, int r) {
  if (!(flags & REC_TRANSIT_QUIET) && r != -3) rec_hmsg(c->state);
  if (flags & REC_TRANSIT_SIGNAL) rec_av_setflags(c->index, REC_IFLG_HANDLED);
}

}   // namespace

int rec_pccam_check_space(uint32_t stream, rec_vfmt_t* f, uint32_t fps) {
  const mw_stream_ops_t* out = nullptr;
  mw_stream_func(MW_STREAM_LOOKUP, stream, reinterpret_cast<uintptr_t>(&out));
  if (!out || !out->func || out->func(STREAM_IS_STORAGE, 0) != 1) {
    rec_core.capture_space = 1;
    return 1;
  }
  recorder_wait_flags(REC_LOCK_PCCAM, LOCK_MS);
  if (f->width == 0) {
    rec_source_info src{};
    if (rec_read_source_info(&src)) {
      f->width = src.width;
      f->height = src.height;
    }
  }
  uint32_t estimate = static_cast<uint32_t>(uint64_t{f->width} * f->height * fps * 2 / 1024);
  recorder_set_flags(REC_LOCK_PCCAM);
  int32_t drive = QMP_system_cmd(SYS_CUR_DRIVE, 0, 0);
  int32_t free_kb = drive < 0 ? 0 : QMP_system_cmd(SYS_FREE_SPACE, static_cast<uintptr_t>('A' + drive), 0);
  rec_core.required_space = estimate;
  rec_core.capture_space = free_kb > 0 && estimate < static_cast<uint32_t>(free_kb) ? 1 : 0;
  if (!rec_core.capture_space)
    printk("RECORDER: Storage freespace = %dKB, min required space = %dKB", static_cast<int>(free_kb < 0 ? 0 : free_kb),
           static_cast<int>(estimate));
  return rec_core.capture_space;
}

int rec_setup_pccam_encode(rec_av_ctx_t* c) {
  recorder_pass_flags(REC_LOCK_MUX_PRI, LOCK_MS);
  // The IAV pool divided by reserved time: R tenths of a second of pictures, descriptors and sound.
  auto free = static_cast<uint32_t>(QMP_system_cmd(SYS_IAV_FREE, 0xFFFF, 0));
  uint32_t reserve = (c->iav_reserve ? 512u * 1024 : 0) + 256u * 1024;
  free = free > reserve ? free - reserve : 0;
  uint32_t A = c->content == 1 ? 0 : AUDIO_FPS, F = audio_get_enc_frame_size(static_cast<uint8_t>(c->aenc->type));
  uint32_t B = c->venc[0].avg_bitrate / 8;
  uint64_t per_tenth = uint64_t{A} * 16 + B + 960 + uint64_t{A} * F;
  uint32_t R = static_cast<uint32_t>(uint64_t{free} * 10 / (per_tenth ? per_tenth : 1));
  if (R > 600) R = 600;
  printk("IAV Video Reserved time (100ms) = %d", static_cast<int>(R));
  uint32_t code = c->venc[0].frame_rate, N = c->venc[0].N;
  uint32_t T = code <= 1 ? N / 3 + 1 : code <= 3 ? N / 6 + 1 : N * 10 / code + 1;
  printk("MEM_RUN_OUT Threshold Reserved time (100ms) = %d", static_cast<int>(T));
  if (R < 30) {
    printk("IAV Reserved time two short");
    return -1;
  }
  uint32_t bits = static_cast<uint32_t>(uint64_t{R} * B / 10) & ~8191u;
  c->buf.v_bits = bits > 0x1FFE000 ? 0x1FFE000 : bits;
  c->buf.v_thres = R > T ? static_cast<uint32_t>(uint64_t{R - T} * B / 10) : 0;
  c->buf.v_desc = (R * 960 / 10 + 8191) & ~8191u;
  uint32_t S = (R + 9) / 10;
  c->buf.a_bits = S * A * F;
  c->buf.a_desc = S * A * 16;
  c->buf.a_thres = A * (S - 1);
  return rec_setup_movie_encode(c);
}

int mw_pccam_rec_state(uint32_t request, uint32_t, rec_av_ctx_t* c) {
  if (request != REC_STATE_MRECORD && request != REC_STATE_MJPEG) return -1;
  int r = request == REC_STATE_MJPEG ? start_mjpeg(c) : start_stream(c);
  if (r != 0) give_resource();
  return r;
}

int rec_pccam_stm_handle(uint32_t code, uint32_t param1, int inst) {
  rec_av_ctx_t* c = inst_of(inst);
  if (!c) return -1;
  if (code == EV_SOURCE_LOST || code == MSG_SOURCE_LOST) {
    printk(" sensor signal lose in photo pipe ");
    return 0;
  }
  if (code != REC_MSG_TRANSIT) return -1;
  uint32_t request = param1 & 0xFFFF, flags = param1 & 0xFF0000;
  rec_av_take(c, REC_IFLG_LOCK);
  int r = -1;
  if (c->state == REC_STATE_IDLE)
    r = mw_pccam_rec_state(request, flags, c);
  else if (c->state == REC_STATE_MRECORD && request == REC_STATE_IDLE)
    r = stop_stream(c);
  else if (c->state == REC_STATE_MJPEG && request == REC_STATE_IDLE)
    r = stop_mjpeg(c);
  if (r == 0) c->state = static_cast<uint8_t>(request);
  report(c, flags, r);
  rec_av_setflags(c->index, REC_IFLG_LOCK);
  return 0;
}

namespace {

// ---- the implementation record ----

int pccam_init() {
  if (g_initialised) {
    printk("mw_pccam_recorder_init: Already initialized");
    return -1;
  }
  auto* c = static_cast<rec_av_ctx_t*>(rec_take_cleared(sizeof(rec_av_ctx_t)));
  if (!c || rec_av_records_init(*c, 2, 1, 1, 0) != 0) {
    printk("mw_pccam_recorder_init: allocate context fail");
    return -1;
  }
  c->index = REC_PCCAM_INSTANCE;
  c->ratio_word = 30;
  c->aenc->rate[0] = c->aenc->rate[1] = c->aenc->rate[2] = 48000;
  c->flip[0] = c->flip[1] = 1;
  rec_pccam_inst = c;
  g_initialised = true;
  return 0;
}

int pccam_create(int rec_id) {
  rec_av_ctx_t* c = rec_pccam_inst;
  if (!c || c->used) return -1;
  c->used = 1;
  c->rec_id = static_cast<uint8_t>(rec_id);
  return REC_PCCAM_INSTANCE;
}

int pccam_release(int inst) {
  if (rec_av_ctx_t* c = inst_of(inst)) c->used = 0;
  return 0;
}

int pccam_set(int, uint32_t, uintptr_t) { return -1; }
int pccam_get(int, uint32_t, uintptr_t) { return -1; }

int pccam_mux(uint32_t code, uint32_t param, int slot) {
  mmgr_ctx_t* ctx = mmgr_slot_ctx(slot);
  if (rec_pccam_mjpeg_ctx(ctx)) return rec_pccam_mjpeg_mux(code, param, ctx);
  return mmgr_piv_data_ready2(code, param, slot);
}

// The commands the PC camera takes, with the movie recorder's meaning on its own records; every other
// command answers 0 without effect. The application sends many of them to every recorder: those that
// set the preview and the video output (0xBA00200B, 0xBA00205B, 0xBA00206E, 0xBA002077) act only
// while the PC camera streams, since an idle one has no preview of its own to change (applied then
// they would take the movie recorder's preview over).
constexpr uint32_t TAKEN[] = {0xBA002001, 0xBA002003, 0xBA00200C, 0xBA00200D, 0xBA002013, 0xBA002016,
                              0xBA00201E, 0xBA00202D, 0xBA00202E, 0xBA002039, 0xBA002070, 0xBA002071,
                              0xBA002072, 0xBA002073, 0xBA002074, 0xBA002075, 0xBA002076, 0xBA002085};
constexpr uint32_t WHILE_STREAMING[] = {0xBA00200B, 0xBA00205B, 0xBA00206E, 0xBA002077};

int32_t pccam_func(uint32_t cmd, int inst, uintptr_t arg) {
  rec_av_ctx_t* c = inst_of(inst);
  if (!c) return -1;
  auto* w = reinterpret_cast<const uintptr_t*>(arg);
  if (cmd == MW_REC_SET_FILE_FORMAT || cmd == MW_REC_SET_STREAM) {
    // Kind 1 is the stream format's: the movie's file kind (its output and its muxer); kind 3 the
    // motion JPEG's.
    if (w && w[0] == 3) {
      rec_pccam_mjpeg_output(cmd, w);
      return 0;
    }
    // Kind 4 the still's: the stills taken in the stream.
    if (w && w[0] == REC_KIND_STILL) return rec_av_func(cmd, inst, arg);
    if (!w || w[0] != 1) return 0;
    uintptr_t movie[4] = {cmd == MW_REC_SET_STREAM ? 2u : 1u, w[1], 0, w[3]};
    return rec_av_func(cmd, inst, reinterpret_cast<uintptr_t>(movie));
  }
  if (cmd == MW_REC_SET_ENCODER_CONFIG) {
    auto* cfg = reinterpret_cast<const rec_enc_cfg*>(arg);
    if (cfg && cfg->action == 1 && cfg->stream == 0) {
      recorder_wait_flags(REC_LOCK_PCCAM, LOCK_MS);
      g_size = *cfg;
      recorder_set_flags(REC_LOCK_PCCAM);
    }
    return 0;
  }
  if (cmd == MW_REC_SET_MUX_FORMAT) {
    // The container's option bytes, and the flip bytes from the same value.
    rec_av_func(cmd, inst, arg);
    return rec_av_func(0xBA002085, inst, arg);
  }
  if (cmd == MW_REC_SET_MJPEG_QUALITY) {
    rec_pccam_mjpeg_quality(static_cast<uint32_t>(arg));
    return 0;
  }
  if (cmd == MW_REC_STILL_IN_STREAM) return c->state == REC_STATE_IDLE ? 0 : rec_still_in_video(c);
  if (cmd == MW_REC_STILL_IN_STREAM_START) return c->state == REC_STATE_IDLE ? 0 : rec_still_in_video_start(c);
  if (cmd == MW_REC_START_MJPEG)
    return rec_pccam_start_mjpeg(c, mjpeg_width(c), mjpeg_height(c), fps_of(c), c->venc[0].frame_rate);
  for (uint32_t t : WHILE_STREAMING)
    if (t == cmd) return c->state == REC_STATE_IDLE ? 0 : rec_av_func(cmd, inst, arg);
  for (uint32_t t : TAKEN)
    if (t == cmd) {
      // Bit-rate and GOP changes wait for the next stream.
      if ((cmd == 0xBA00200C || cmd == 0xBA00200D || cmd == 0xBA00201E) && c->encoding) return 0;
      return rec_av_func(cmd, inst, arg);
    }
  return 0;
}

}   // namespace

const mw_recorder_ops_t mw_pccam_recorder_rec = {pccam_init,      pccam_create, pccam_release,        pccam_set,
                                                 pccam_get,       pccam_mux,    rec_pccam_stm_handle, rec_av_wait,
                                                 rec_av_setflags, pccam_func};
