// "t play": plays a movie from the card at the console, standing in for the video player until it
// exists. It does the player's part around a demuxer: the DSP in its decode mode, a video-decode
// object and an audio-decode object, the decode set-up and start, then the demuxer's process modes in
// a loop (forward at speed 1, a forward or backward scan, a time search first), each call's pictures
// announced to the DSP, whose pictures go to the video output; the sound goes to the audio decoder,
// which starts with the picture of its first time stamp. A pause holds the picture of that second on
// show; a thumbnail shows the picture the demuxer picks for that second.
//
// The demuxer is the one the format registry finds for the name: the loop knows only the format
// interface and the movie record, so every movie demuxer plays here. A photo (JPG, JPEG, THM) goes
// through the EXIF demuxer's feed of its main picture, thumbnail or screen-nail into the still
// decoder, and stays on show until the next play.
#include "play_tcmd.h"

#include "plyr.h"
#include "plyr_photo.h"
#include "plyr_qmp.h"
#include "plyr_thumb.h"
#include "plyr_video.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "io.h"

#include "src/audio/audio.h"
#include "src/dsp/dsp_msg.h"
#include "src/dsp/iav_api.h"
#include "src/dsp/dsp_cmd_dec.h"
#include "src/dsp/iav_obj.h"
#include "src/drivers/hdmi/hdmi_tx.h"
#include "src/mw/format/fmt.h"
#include "src/mw/mw.h"
#include "src/mw/mw_api.h"
#include "src/mw/mw_audio.h"
#include "src/mw/mw_display.h"
#include "src/mw/mw_dsp_link.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_streams.h"
#include "src/mw/mw_system.h"
#include "src/mw/mw_wstr.h"
#include "src/mw/recorder/rec.h"
#include "src/mw/recorder/rec_tcmd.h"
#include "src/shell/quvsh.h"
#include "src/storage/ff.h"
#include "src/system/sysutil.h"

namespace {

// Ring sizes of the player's decode objects (bytes, descriptor bytes: 16 a descriptor).
constexpr uint32_t VIDEO_RING = 2 * 1024 * 1024, VIDEO_DESCS = 16 * 16;
constexpr uint32_t AUDIO_RING = 256 * 1024, AUDIO_DESCS = 512 * 16;
constexpr uint32_t PICS_A_CALL = 4;   // frames the demuxer feeds a call
constexpr int PRIME_CALLS = 128;      // calls before the decoders start: the rings well filled
constexpr uint64_t TICKS = 90000;
// The end of the play: no new picture for this long once the demuxer has fed everything.
constexpr uint32_t SETTLE_MS = 1500;
constexpr uint64_t ENDED = ~uint64_t{0};
constexpr uint32_t LCD_MODE = 0x26;          // the 320 x 240 panel
constexpr uint32_t NO_STAMP = 0xFFFFFFFFu;   // the audio output plays nothing yet

struct play_opts {
  uint32_t speed = 1;
  bool back = false;
  int64_t from_ms = -1, thumb_ms = -1, pause_ms = -1;
};

// The output the console's plays take: the panel, or after "t play out hdmi MODE" the HDMI output in
// that mode (16:9).
struct play_output {
  uint32_t device = D1_DEV_LCD, mode = LCD_MODE, variant = 0;
} g_output;
void take_output() { QMP_disp_config_vout(g_output.device, g_output.mode, g_output.variant, 0); }
bool on_hdmi() { return g_output.device == D1_DEV_HDMI; }

// What a play leaves standing between commands: a paused picture stays on show with its objects.
struct play_state {
  int video = 0, audio = 0;
  bool sound = false;
} g_play;

uint32_t now_ms() {
  SYSTIM t = 0;
  get_tim(&t);
  return static_cast<uint32_t>(t);
}

int64_t seconds_ms(const char* text) { return rec_console_seconds_ms(text, 86400); }

bool parse(int argc, char** argv, play_opts* o) {
  for (int i = 2; i < argc; i += 2) {
    if (i + 1 >= argc) return false;
    const char *a = argv[i], *v = argv[i + 1];
    if (strcmp(a, "speed") == 0 || strcmp(a, "back") == 0) {
      uint32_t n = 0;
      if (str_to_u32_whole(v, &n, 10) != 0 || n < 1 || n > 0xFFFF) return false;
      o->speed = n;
      o->back = a[0] == 'b';
      continue;
    }
    int64_t ms = seconds_ms(v);
    if (ms < 0) return false;
    if (strcmp(a, "from") == 0) {
      o->from_ms = ms;
    } else if (strcmp(a, "thumb") == 0) {
      o->thumb_ms = ms;
    } else if (strcmp(a, "pause") == 0) {
      o->pause_ms = ms;
    } else {
      return false;
    }
  }
  return true;
}

void stop_player_play();

// The play before: its decode stopped, its sound stopped and its objects given back.
void stop_play() {
  stop_player_play();
  if (g_play.sound) audio_playback_stop_wait();
  if (g_play.video && stop_h264_decode(0) == 0)
    for (int i = 0; i < 50 && dsp_get_dec_state() != DEC_IDLE_STATE; i++) dly_tsk(10);   // a few frames
  if (g_play.audio) iavobj_delete(g_play.audio);
  if (g_play.video) iavobj_delete(g_play.video);
  g_play = play_state{};
}

fmt_iav_ref ref_of(int id) {
  return {id, static_cast<uint32_t>(iavobj_get_bits_base(id)), static_cast<uint32_t>(iavobj_get_bits_limit(id)) + 1};
}

// The movie open through its demuxer, and closed again when the play ends.
struct open_movie {
  mw_movie_info_t r{};
  mw_format_ctx_t ctx{};
  const mw_format_ops_t* fmt = nullptr;
  mw_stream_ctx_t* src = mw_stream_get_context();
  mw_stream_ctx_t* idx = mw_stream_get_context();
  bool opened = false;
  ~open_movie() {
    if (opened) fmt->close(&ctx);
    if (src) mw_stream_rel_context(src);
    if (idx) mw_stream_rel_context(idx);
  }
  int open(const char16_t* name) {
    if (!src || !idx) return -1;
    if (mw_format_func(MW_FMT_FIND_DEMUXER, reinterpret_cast<uintptr_t>(name), reinterpret_cast<uintptr_t>(&fmt)) <=
            0 ||
        !fmt)
      return -1;
    r.media_type = MW_MEDIA_MOVIE;
    mw_wstr_ncpy(r.url, name, FMT_URL_UNITS - 1);
    r.p_source = {&mw_stream_fio, &src};
    r.p_idx = {&mw_stream_fio, &idx};
    ctx.media_type = MW_MEDIA_MOVIE;
    ctx.info = &r;
    if (fmt->open(&ctx) != 0) return -1;
    opened = true;
    fmt->process(&ctx, FMT_OP_GET_INFO, 0, 0);
    return r.valid && r.video_count ? 0 : -1;
  }
  int process(uint32_t mode, uint64_t t) {
    return fmt->process(&ctx, mode, static_cast<uintptr_t>(t & 0xFFFFFFFFu), static_cast<uintptr_t>(t >> 32));
  }
};

uint64_t ms_ticks(int64_t ms) { return static_cast<uint64_t>(ms) * TICKS / 1000; }

// One process call, its pictures announced to the DSP; false once the demuxer fails. *fed tells
// whether it fed any.
bool feed_once(open_movie& m, uint32_t mode, uint32_t count, bool* fed = nullptr) {
  auto start = static_cast<uint32_t>(iavobj_get_bits_wp(g_play.video));
  int rc = m.process(mode, count);
  if (rc < 0) return false;
  auto wp = static_cast<uint32_t>(iavobj_get_bits_wp(g_play.video));
  if (wp != start) iavobj_feed_decoder(g_play.video, start, rc > 0 ? static_cast<uint32_t>(rc) : 1);
  if (fed) *fed = wp != start;
  return true;
}

bool streams_ended(const open_movie& m, bool sound) {
  return m.r.video_pts == ENDED && (!sound || m.r.audio_pts == ENDED);
}

// The sound of a speed-1 play: the decoder set up on the audio object, its start held until the
// video shows the first picture (stamp start_pts).
void start_sound(const open_movie& m, uint32_t start_pts) {
  audio_dec_cfg c{};
  c.format = plyr_audio_dec_format(&m.r, m.fmt == &fmt_avidemux_rec);
  if (c.format == AUDIO_FMT_ADPCM) c.frame_len = m.r.frmsz_a;
  c.iav_obj = static_cast<uint8_t>(g_play.audio);
  c.dec_mode = 0;
  c.dec_param = 0;   // the samples as the file holds them (raw AAC)
  c.rate = m.r.audio_rate;
  c.channels = static_cast<uint8_t>(m.r.audio_channels);
  c.sample_width = 16;
  // A beep holds the output (it takes no set-up meanwhile and ends in its reset state): the sound
  // waits for its end, or the decoder's start is refused and the play stays silent.
  mw_wait_beep_done();
  audio_dec_set_start_pts(start_pts);
  iav_req_audio_sync_start_at(start_pts, static_cast<uint32_t>(2 * m.r.video_frame_ticks));
  audio_dec_setup(&c);
  audio_playback_wait_idle();
  audio_dec_start();
  g_play.sound = true;
}

// The card set up, the recorder out of the way and the play before stopped; false (with the reason
// printed) when a play cannot start.
bool ready_to_play(quvsh_env* env) {
  if (rec_console_media_setup() != 0) {
    quvsh_printf(env, "play: no card in D:\n");
    return false;
  }
  int32_t rs = rec_console_state();
  if (rs == REC_STATE_MRECORD || rs == REC_STATE_PRERECORD) {
    quvsh_printf(env, "play: the recorder records ('t rec stop' first)\n");
    return false;
  }
  stop_play();
  if (rs != REC_STATE_IDLE) rec_console_exec(MW_REC_EXEC_IDLE, REC_STATE_IDLE);
  return true;
}

int play(quvsh_env* env, const char* file, const play_opts& o) {
  char16_t name[FMT_URL_UNITS] = {};
  if (strlen(file) >= 64 || mw_str_to_wstr(file, name) < 0) {
    quvsh_printf(env, "play: %s: name too long\n", file);
    return -1;
  }
  if (!ready_to_play(env)) return -1;
  // The demuxers name files in UTF-16; the console's task names them in 8 bits.
  int was = ff_is_unicode();
  ff_set_my_unicode(1);
  open_movie m;
  int r = m.open(name);
  ff_set_my_unicode(was);
  if (r != 0) {
    quvsh_printf(env, "play: %s: no demuxer reads it\n", file);
    return -1;
  }
  if (mw_resource_func(0xB8000007, MW_DSP_MODE_DECODE, 0) != 0 || mw_dsp_op_mode() != MW_DSP_MODE_DECODE) {
    quvsh_printf(env, "play: the DSP does not decode\n");
    return -1;
  }
  // The pictures on the panel, on the video layer.
  mw_display_console_takes_output();
  take_output();
  QMP_disp_enable_layer(D1_LAYER_VIDEO);
  g_play.video = iavobj_create(VIDEO_RING, VIDEO_DESCS);
  bool sound = o.speed == 1 && !o.back && o.thumb_ms < 0 && m.r.audio_format && m.r.audio_count;
  if (sound) g_play.audio = iavobj_create(AUDIO_RING, AUDIO_DESCS);
  if (g_play.video <= 0 || (sound && g_play.audio <= 0)) {
    quvsh_printf(env, "play: no memory for the decode objects\n");
    play_console_stop();
    return -1;
  }
  m.r.video_obj = ref_of(g_play.video);
  if (sound) m.r.audio_obj = ref_of(g_play.audio);
  dsp_set_dec_obj_select(1);
  h264_decode_setup_req setup{};
  setup.obj_id = g_play.video;
  if (set_h264_decode_setup(&setup) != 0) {
    quvsh_printf(env, "play: the decoder refused its set-up\n");
    play_console_stop();
    return -1;
  }
  iavobj_flush_buffer(g_play.video);

  ff_set_my_unicode(1);
  // Where the play starts: a time search, or for a backward scan the end.
  uint64_t start = o.from_ms >= 0 ? ms_ticks(o.from_ms) : 0;
  uint32_t mode = o.back ? FMT_OP_BWD_SCAN | o.speed : o.speed > 1 ? FMT_OP_FWD_SCAN | o.speed : FMT_OP_FORWARD;
  bool ok = true;
  if (o.thumb_ms >= 0) {
    m.r.pps_flag = 1;   // the thumbnail's picture is committed to the ring
    auto at = static_cast<uint32_t>(iavobj_get_bits_wp(g_play.video));
    ok = m.process(FMT_OP_THUMB, ms_ticks(o.thumb_ms)) >= 0;
    if (ok) iavobj_feed_decoder(g_play.video, at, 1);
  } else if (o.back && o.from_ms < 0) {
    start = static_cast<uint64_t>(m.r.video_count - 1) * static_cast<uint64_t>(m.r.video_frame_ticks);
    ok = m.process(FMT_OP_TIME_SEARCH_BW, start) >= 0;
  } else if (o.from_ms > 0) {
    ok = m.process(o.back ? FMT_OP_TIME_SEARCH_BW : FMT_OP_TIME_SEARCH_FW, start + fmt_reorder_delay(&m.r)) >= 0;
    // Speed 1 starts at the IDR frame at or before the time (the frames after it need it), its
    // sound from that frame's time.
    if (ok && o.speed == 1 && !o.back) {
      ok = m.process(FMT_OP_SPEED_FW, uint64_t{m.r.gop_n} * m.r.idr_interval) >= 0;
      start = fmt_landed_time(&m.r);
      if (ok && sound) ok = m.process(FMT_OP_RESUME_AUDIO, start) >= 0;
    }
  }
  // A scan starts at the frame kind its speed shows, at or before the start.
  if (ok && o.speed > 1 && o.thumb_ms < 0) ok = m.process(o.back ? FMT_OP_SPEED_BW : FMT_OP_SPEED_FW, o.speed) >= 0;
  if (ok && o.speed > 1) {
    h264_playback_speed_req sp{0x100, 1, static_cast<uint8_t>(o.back ? 1 : 0)};
    set_h264_playback_speed(&sp);
  }
  auto first_pts = static_cast<uint32_t>(start & 0x7FFFFFFFu);
  // The first pictures and sound before the decoders start: the audio decoder looks for the frame of
  // the first picture's time among the frames it finds at its start.
  for (int i = 0; ok && o.thumb_ms < 0 && i < PRIME_CALLS && !streams_ended(m, sound); i++)
    ok = feed_once(m, mode, PICS_A_CALL);
  if (ok && sound) start_sound(m, first_pts);
  h264_decode_req req{};
  req.num_frame_decode = o.thumb_ms >= 0 ? 1 : 0;
  req.first_frame_display = first_pts;
  if (ok) start_h264_decode(&req);
  // The decoder's counts start again with the decode: until the DSP reports the decode state, its
  // messages still carry the count of the play before (a paused one leaves it standing).
  for (int i = 0; ok && i < 30 && dsp_get_dec_state() != DEC_H264DEC_STATE; i++) dly_tsk(10);

  // The loop: the demuxer feeds as the rings have room; the pictures show at the stream's rate.
  uint32_t shown_first = 0, sound_from = 0, last_count = 0, last_change = now_ms(), last_fed = now_ms();
  bool paused = false;
  for (; ok;) {
    bool fed = false;
    if (o.thumb_ms < 0 && !streams_ended(m, sound)) ok = feed_once(m, mode, PICS_A_CALL, &fed);
    if (fed) last_fed = now_ms();
    if (ok && o.thumb_ms < 0 && streams_ended(m, sound) && sound) {
      m.process(FMT_OP_FEED_EOS, 0);
      audio_dec_set_end_of_input(1);
      sound = false;   // fed whole
    }
    uint32_t n = dsp_get_dec_pic_count();
    if (n && !shown_first) {
      shown_first = now_ms();
      quvsh_printf(env, "play: first picture at %u ms, stamp %u\n", shown_first, dsp_get_dec_latest_pts());
    }
    if (n != last_count) last_count = n, last_change = now_ms();
    uint32_t heard = g_play.sound ? audio_out_get_pts() : NO_STAMP;
    if (!sound_from && heard != NO_STAMP) {
      sound_from = now_ms();
      quvsh_printf(env, "play: sound from %u ms, stamp %u\n", sound_from, heard);
    }
    if (o.pause_ms >= 0 && n && dsp_get_dec_latest_pts() >= first_pts + ms_ticks(o.pause_ms)) {
      set_video_trick_play(2);
      if (g_play.sound) audio_out_pause();
      paused = true;
      break;
    }
    // The end: everything fed (or a demuxer that feeds no more) and no new picture for a while.
    bool done = o.thumb_ms >= 0 || streams_ended(m, sound) || now_ms() - last_fed > SETTLE_MS;
    if (done && now_ms() - last_change > SETTLE_MS) break;
    dly_tsk(o.thumb_ms >= 0 || streams_ended(m, sound) ? 20 : 5);
  }
  ff_set_my_unicode(was);
  uint32_t pts = dsp_get_dec_latest_pts();
  if (!ok) {
    quvsh_printf(env, "play: %s: the demuxer failed\n", file);
    play_console_stop();
    return -1;
  }
  quvsh_printf(env, "play: %s %u pictures, the last at %u.%03u s\n", paused ? "paused after" : "played",
               dsp_get_dec_pic_count(), pts / 90000, pts % 90000 / 90);
  // A paused or thumbnail picture stays on show until the next play (or the recorder's start).
  if (!paused && o.thumb_ms < 0) play_console_stop();
  return 0;
}

// ---- a movie through the player ----

// The player's words to the application, seen on their way: the console prints them as they come.
constexpr int WORDS = 16;
hmsg_code_t g_words[WORDS];
int g_word_count;
mw_hmsg_fn g_app_post;

ER tap_post(hmsg_code_t code) {
  if ((code >> 16) == 0x4004 && g_word_count < WORDS) g_words[g_word_count++] = code;
  return g_app_post ? g_app_post(code) : E_OK;
}

constexpr uint32_t MODE_PLAYBACK = 7, MODE_MOVIE = 0x10000000, MODE_PHOTO = 0x20000000, MODE_SOUND = 0x40000000,
                   MODE_CAMERA = 1, MODE_CAMERA_WORD = 0x30000000;
constexpr hmsg_code_t WORD_EOS = 0x40040001, WORD_STOPPED = 0x40040004;
constexpr hmsg_code_t WORD_PHOTO_SHOWN = 0x40040008, WORD_PHOTO_FAILED = 0x40040009, WORD_ZOOMED = 0x4004000A,
                      WORD_NAV_DRAWN = 0x4004000B;
constexpr uint32_t END_WAIT_MS = 600000;   // a play that never ends is given up after ten minutes

// The time a stamp of the play was (or will be) on show, on the kernel's clock: the pictures show at
// the stream's rate, so the picture on show and its stamp place every other stamp.
uint32_t shown_at(uint32_t stamp) {
  uint32_t now = now_ms(), on_show = dsp_get_dec_latest_pts();
  if (on_show == 0xFFFFFFFFu) return now;
  return now - (on_show > stamp ? (on_show - stamp) / 90 : 0);
}

bool g_player_play;   // the player holds a play of the console's

void stop_player_play() {
  if (!g_player_play) return;
  g_player_play = false;
  QMP_play_control(304, 0);
  mw_rec_transit(MODE_CAMERA, MODE_CAMERA_WORD);
}

// The player's words to the application are taken (and printed) from here, with the mode switch to
// the playback of that kind.
void take_words(uint32_t kind) {
  g_word_count = 0;
  g_app_post = mw_registry.hmsg;
  mw_set_hmsg_callback(tap_post);
  mw_rec_transit(MODE_PLAYBACK, kind);
}

// The demuxers name files in UTF-16; the console's task names them in 8 bits.
template <typename F>
int32_t in_unicode(F call) {
  int was = ff_is_unicode();
  ff_set_my_unicode(1);
  int32_t r = call();
  ff_set_my_unicode(was);
  return r;
}
int32_t open_wide(const char16_t* name, int32_t mode) {
  return in_unicode([name, mode] { return QMP_play_open(name, mode); });
}

constexpr int32_t OP_VOUT = 900;   // not the player's: the output's mode changed under the play

// An operation of the player's at a stamp of the play ("at S OP N"): a forward scan (310) or a
// backward scan (311) at N times the normal speed, a jump to N ms (320), a pause and N steps
// forward (303; a step is taken only while paused), or a pause of N ms and the normal play on from
// the paused picture (312, then 310 at the normal speed); or the output in use configured in mode N
// under the playing movie ("vout", as a player does when the television's type is set).
struct timed_op {
  int64_t at_ms = -1;
  int32_t op = 0;
  uint32_t arg = 0;
  const char* name = "";
};

bool parse_timed_op(const char* at, const char* what, const char* value, timed_op* t) {
  static const struct {
    const char* name;
    int32_t op;
    uint32_t scale, most;
  } OPS[] = {{"scan", 310, 0x100, 64}, {"back", 311, 0x100, 64},  {"jump", 320, 1, 3600000},
             {"step", 303, 1, 30},     {"resume", 312, 1, 60000}, {"vout", OP_VOUT, 1, 12}};
  uint32_t n = 0;
  t->at_ms = seconds_ms(at);
  if (t->at_ms < 0 || str_to_u32_whole(value, &n, 10) != 0) return false;
  for (const auto& o : OPS)
    if (strcmp(what, o.name) == 0 && n <= o.most && (o.scale == 1 || n >= 1)) {
      t->op = o.op, t->arg = n * o.scale, t->name = o.name;
      return true;
    }
  return false;
}

// N steps forward (303) from the paused picture, each once the picture before it stands, each
// step's picture count and stamp printed. True when all went.
bool steps(quvsh_env* env, uint32_t n) {
  int32_t q = 0;
  for (uint32_t i = 0; q == 0 && i < n; i++) {
    dly_tsk(200);
    uint32_t count = dsp_get_dec_pic_count();
    q = QMP_play_control(303, 0);
    for (int w = 0; w < 100 && dsp_get_dec_pic_count() == count; w++) dly_tsk(5);
    quvsh_printf(env, "play: step %u (%u ms): %d, picture %u stamp %u\n", i + 1, now_ms(), static_cast<int>(q),
                 dsp_get_dec_pic_count(), dsp_get_dec_latest_pts());
  }
  return q == 0;
}

// Pauses the play (operation 312) and steps n pictures forward (303), each once the picture before
// it stands: prints the stamp of the paused picture and of each step's. True when all went.
bool step_paused(quvsh_env* env, uint32_t n, uint32_t stamp) {
  int32_t q = QMP_play_control(312, 0);
  uint32_t count = dsp_get_dec_pic_count();
  quvsh_printf(env, "play: pause at stamp %u (%u ms): %d, picture %u stamp %u\n", stamp, now_ms(), static_cast<int>(q),
               count, dsp_get_dec_latest_pts());
  return q == 0 && steps(env, n);
}

// The open in the paused mode, the output as a player application chooses it, and n steps.
int32_t open_paused(quvsh_env* env, const char* file, const char16_t* name, uint32_t n) {
  mw_display_console_takes_output();
  take_output();
  QMP_disp_enable_layer(D1_LAYER_VIDEO);
  uint32_t sent = now_ms();
  int32_t r = open_wide(name, 1);
  // The display settles and the picture stands.
  dly_tsk(300);
  quvsh_printf(env, "play: %s opened paused (%u ms, returned at %u ms): %d, paused %d, picture %u stamp %u\n", file,
               sent, now_ms(), static_cast<int>(r), static_cast<int>(mw_player_func(0xC0000203, PLYR_VIDEO, 0)),
               dsp_get_dec_pic_count(), dsp_get_dec_latest_pts());
  return r == 0 && !steps(env, n) ? -1 : r;
}

// "t play FILE [pause S | at S OP N]": the mode switch to movie playback, the open and play of the video
// player, its words printed as they arrive until the end, the time it reports there; then the player
// stopped and the camera mode back. After a timed operation every picture's stamp is printed.
// From an open in the paused mode (paused_steps, the steps taken there), the play goes on by 310.
int play_movie(quvsh_env* env, const char* file, const char16_t* name, int64_t pause_ms, const timed_op& t = timed_op{},
               int32_t paused_steps = -1) {
  if (!ready_to_play(env)) return -1;
  take_words(MODE_MOVIE);
  const uint32_t confirms[2] = {plyr_video_context()->audio_confirms[0], plyr_video_context()->audio_confirms[1]};
  int32_t r = 0;
  if (paused_steps >= 0) {
    r = open_paused(env, file, name, static_cast<uint32_t>(paused_steps));
    uint32_t stamp = dsp_get_dec_latest_pts(), sent = now_ms();
    if (r == 0) r = QMP_play_control(310, 0x100);
    quvsh_printf(env, "play: play on at stamp %u (%u ms, returned at %u ms): %d\n", stamp, sent, now_ms(),
                 static_cast<int>(r));
  } else {
    r = open_wide(name, 0);
    // The output a player application chooses once the clip is open (the DSP decodes): the panel, its
    // video layer on; then the play at normal speed (operation 301).
    mw_display_console_takes_output();
    take_output();
    QMP_disp_enable_layer(D1_LAYER_VIDEO);
    if (r == 0) r = QMP_play_control(301, 0);
  }
  int printed = 0;
  uint32_t first = 0, heard_from = 0, last_count = 0, last_stamp = 0, start = now_ms();
  bool ended = false, paused = false, op_done = false;
  while (r == 0 && !ended && !paused && now_ms() - start < END_WAIT_MS) {
    uint32_t n = dsp_get_dec_pic_count();
    if (n && !first && dsp_get_dec_state() == DEC_H264DEC_STATE) {
      first = shown_at(0);
      quvsh_printf(env, "play: first picture at %u ms, stamp %u\n", first, 0u);
    }
    // A decode started again (a jump, a scan) counts its pictures from 0.
    if (n < last_count && n > 0 && op_done) last_count = 0;
    if (n > last_count && dsp_get_dec_state() == DEC_H264DEC_STATE) {
      last_count = n;
      last_stamp = dsp_get_dec_latest_pts();
      if (op_done) quvsh_printf(env, "play: picture %u, stamp %u\n", n, last_stamp);
    }
    if (t.at_ms >= 0 && !op_done && first && last_stamp >= ms_ticks(t.at_ms)) {
      op_done = true;
      if (t.op == 303) {
        paused = step_paused(env, t.arg, last_stamp);
        continue;
      }
      if (t.op == 312) {
        int32_t q = QMP_play_control(312, 0);
        quvsh_printf(env, "play: pause at stamp %u (%u ms): %d\n", last_stamp, now_ms(), static_cast<int>(q));
        dly_tsk(t.arg);
      }
      uint32_t sent = now_ms();
      int32_t q = t.op == OP_VOUT ? QMP_disp_config_vout(g_output.device, t.arg, g_output.variant, 0)
                  : t.op == 312   ? QMP_play_control(310, 0x100)
                                  : QMP_play_control(t.op, t.arg);
      quvsh_printf(env, "play: %s %u at stamp %u (%u ms, returned at %u ms): %d\n", t.name, t.arg, last_stamp, sent,
                   now_ms(), static_cast<int>(q));
      // A scan asked again at the speed it runs at changes nothing: its pictures go on.
      if (q == 0 && (t.op == 310 || t.op == 311)) {
        dly_tsk(300);
        uint32_t before = dsp_get_dec_pic_count();
        int32_t again = QMP_play_control(t.op, t.arg);
        quvsh_printf(env, "play: %s %u again at picture %u: %d, picture %u\n", t.name, t.arg, before,
                     static_cast<int>(again), dsp_get_dec_pic_count());
      }
    }
    // A pause holds the picture of that second on show (operation 312).
    if (pause_ms >= 0 && first && last_stamp >= ms_ticks(pause_ms) && QMP_play_control(312, 0) == 0) {
      paused = true;
      last_count = dsp_get_dec_pic_count();
      last_stamp = dsp_get_dec_latest_pts();
    }
    uint32_t heard = audio_out_get_pts();
    if (!heard_from && heard != NO_STAMP) {
      heard_from = shown_at(heard);
      quvsh_printf(env, "play: sound from %u ms, stamp %u\n", heard_from, heard);
      // The rate the HDMI sink regenerates the sound's clock at (its N).
      if (on_hdmi()) quvsh_printf(env, "play: hdmi audio N %u\n", hdmi_get_acr_n());
    }
    for (; printed < g_word_count; printed++) {
      quvsh_printf(env, "play: word 0x%08x\n", g_words[printed]);
      if (g_words[printed] == WORD_STOPPED) ended = true;
    }
    dly_tsk(5);
  }
  // An error stop tells its reason after the stop.
  dly_tsk(100);
  for (; printed < g_word_count; printed++) quvsh_printf(env, "play: word 0x%08x\n", g_words[printed]);
  int32_t end_ms = QMP_play_get_time();
  // The sound's starts in this play: those whose word came, those whose wait ran out.
  quvsh_printf(env, "play: sound starts confirmed %u, unconfirmed %u\n",
               plyr_video_context()->audio_confirms[0] - confirms[0],
               plyr_video_context()->audio_confirms[1] - confirms[1]);
  bool eos = false;
  for (int i = 0; i < g_word_count; i++) eos = eos || g_words[i] == WORD_EOS;
  if (r != 0)
    quvsh_printf(env, "play: %s: the player refused it (%d)\n", file, static_cast<int>(r));
  else
    quvsh_printf(env, "play: %s %u pictures, the last at %u.%03u s; the player's time %d ms; done at %u ms\n",
                 paused ? "paused after"
                 : eos  ? "played"
                        : "stopped after",
                 last_count, last_stamp / 90000, last_stamp % 90000 / 90, static_cast<int>(end_ms), now_ms());
  mw_set_hmsg_callback(g_app_post);
  g_player_play = true;
  // A paused picture stays on show until the next play (or the recorder's start).
  if (!paused) stop_player_play();
  if (!paused && on_hdmi()) quvsh_printf(env, "play: stopped, hdmi audio N %u\n", hdmi_get_acr_n());
  return r == 0 && (eos || paused) ? 0 : -1;
}

// "t play FILE paused N [play [at S OP N]]": the open in its paused mode (1), which shows the clip's first
// picture and holds it; then N steps forward (303), each once the picture before it stands. The picture
// stays on show until the next play; with "play" the normal play goes on from it (310) to the end, with
// the timed operation on the way.
int play_opened_paused(quvsh_env* env, const char* file, const char16_t* name, uint32_t n) {
  if (!ready_to_play(env)) return -1;
  take_words(MODE_MOVIE);
  int32_t r = open_paused(env, file, name, n);
  for (int printed = 0; printed < g_word_count; printed++) quvsh_printf(env, "play: word 0x%08x\n", g_words[printed]);
  mw_set_hmsg_callback(g_app_post);
  g_player_play = true;
  return r == 0 ? 0 : -1;
}

// ---- sounds ----

bool is_sound(const char16_t* name) {
  const char16_t* ext = fmt_get_extension(name);
  for (const char16_t* e : {u"WAV", u"AAC", u"MP3", u"AC3", u"PCM"})
    if (ext && mw_wstr_casecmp(ext, e) == 0) return true;
  return false;
}

// "t play SOUND [pause S P]": the mode switch to sound playback, the open and play through the sound
// player, its words as they come until the end (0x40040004), the time it reports at the end; with
// pause, S ms after the play a pause (operation 312) and P ms later the play again (301), each with
// the time it returned at. Then the stop and the camera mode back.
int play_sound_player(quvsh_env* env, const char* file, const char16_t* name, int32_t pause_at, int32_t pause_for) {
  if (!ready_to_play(env)) return -1;
  // What the sound list asks before it offers a file: one the decoder cannot play (AC-3) is unusable.
  const mw_format_ops_t* fmt = nullptr;
  mw_file_info_t info{};
  info.media_class = 3;
  mw_file_info_req_t req{nullptr, name, &info, mw_ids.str_fio, mw_ids.str_fio};
  if (mw_format_func(MW_FMT_FIND_DEMUXER, reinterpret_cast<uintptr_t>(name), reinterpret_cast<uintptr_t>(&fmt)) == 1)
    req.fmt = fmt;
  int was = ff_is_unicode();
  ff_set_my_unicode(1);   // the demuxers name files in UTF-16
  int usable = req.fmt ? mw_format_func(MW_FMT_GET_FILE_INFO, reinterpret_cast<uintptr_t>(&req), 0) : -1;
  ff_set_my_unicode(was);
  if (usable != 0) {
    quvsh_printf(env, "play: %s: unusable (codec type 0x%x)\n", file, static_cast<unsigned>(info.codec_type));
    return -1;
  }
  take_words(MODE_SOUND);
  uint32_t start = now_ms();
  int32_t r = open_wide(name, 2);
  uint32_t played = now_ms();
  quvsh_printf(env, "play: %s: open and play %d at %u ms, returned at %u ms\n", file, static_cast<int>(r), start,
               played);
  // On HDMI: the rate the sink regenerates the sound's clock at (its N) and the rate the codec's
  // clock, which the transmitter's sound follows, runs at.
  if (r == 0 && on_hdmi())
    quvsh_printf(env, "play: hdmi audio N %u, codec %u Hz\n", hdmi_get_acr_n(), audio_get_codec_rate());
  int printed = 0;
  bool ended = false, paused = false, resumed = pause_at < 0;
  int32_t last_ms = 0;
  uint32_t paused_at = 0;
  while (r == 0 && !ended && now_ms() - start < END_WAIT_MS) {
    int32_t t = QMP_play_get_time();
    if (t > 0) last_ms = t;
    for (; printed < g_word_count; printed++) {
      quvsh_printf(env, "play: word 0x%08x at %u ms\n", g_words[printed], now_ms());
      if (g_words[printed] == WORD_STOPPED) ended = true;
    }
    if (!paused && !resumed && now_ms() - played >= static_cast<uint32_t>(pause_at)) {
      uint32_t from = now_ms();
      int32_t q = QMP_play_control(312, 0);
      paused = true;
      paused_at = now_ms();
      quvsh_printf(env, "play: pause at %u ms: %d, returned at %u ms; the player's time %d ms\n", from,
                   static_cast<int>(q), paused_at, static_cast<int>(QMP_play_get_time()));
    } else if (paused && !resumed && now_ms() - paused_at >= static_cast<uint32_t>(pause_for)) {
      uint32_t from = now_ms();
      int32_t q = QMP_play_control(301, 0);
      resumed = true;
      quvsh_printf(env, "play: play at %u ms: %d, returned at %u ms\n", from, static_cast<int>(q), now_ms());
    }
    dly_tsk(5);
  }
  quvsh_printf(env, "play: %s %s; the player's time %d ms\n", file, ended ? "played" : "did not end",
               static_cast<int>(last_ms));
  mw_set_hmsg_callback(g_app_post);
  QMP_play_control(304, 0);
  mw_rec_transit(MODE_CAMERA, MODE_CAMERA_WORD);
  return r == 0 && ended ? 0 : -1;
}

// ---- photos ----

void usage(quvsh_env* env);

constexpr uint32_t PHOTO_WAIT_MS = 10000;

bool is_photo(const char16_t* name) {
  const char16_t* ext = fmt_get_extension(name);
  for (const char16_t* e : {u"JPG", u"JPEG", u"THM"})
    if (ext && mw_wstr_casecmp(ext, e) == 0) return true;
  return false;
}

// "t play PHOTO [main|thumb|nail] [rotate N] [zoom Z] [next]" through the photo player: the mode switch
// to photo playback, the panel with its video layer, the open (the picture, the rotation code and the
// zoom packed as the request carries them) and its word; the photo stays on show until the next play.
// With next, the photo opens in the photo player on show as the image player's steps open theirs (no
// mode switch: the fade set with "t play fade" runs from the photo before).
int play_photo_player(quvsh_env* env, const char* file, const char16_t* name, uint32_t mode, uint32_t rotation,
                      uint32_t zoom, bool next) {
  if (next) {
    if (!g_player_play || QMP_play_get_state(PLYR_PHOTO) != PLYR_PLAY) {
      quvsh_printf(env, "play: no photo on show\n");
      return -1;
    }
    g_word_count = 0;
    mw_set_hmsg_callback(tap_post);
  } else {
    if (!ready_to_play(env)) return -1;
    take_words(MODE_PHOTO);
    // The panel is the console's from here (the application, should it start later, leaves it alone).
    mw_display_console_takes_output();
    take_output();
    QMP_disp_enable_layer(D1_LAYER_VIDEO);
  }
  uint32_t packed = (mode == FMT_OP_THUMB        ? 0x02000000u
                     : mode == FMT_OP_SCREENNAIL ? 0x01000000u
                                                 : 0) |
                    (rotation & 0xF) << 12 | (zoom & 0xFFF);
  quvsh_printf(env, "play: %s: open at %u ms\n", file, now_ms());
  int32_t r = open_wide(name, static_cast<int32_t>(packed));
  uint32_t word = 0;
  for (uint32_t start = now_ms(); r == 0 && !word && now_ms() - start < PHOTO_WAIT_MS; dly_tsk(5))
    for (int i = 0; i < g_word_count; i++)
      if (g_words[i] == WORD_PHOTO_SHOWN || g_words[i] == WORD_PHOTO_FAILED) word = g_words[i];
  mw_set_hmsg_callback(g_app_post);
  g_player_play = true;
  const plyr_photo_ctx* c = plyr_photo_context();
  if (r != 0 || word != WORD_PHOTO_SHOWN) {
    quvsh_printf(env, "play: %s: the photo does not show\n", file);
    stop_player_play();
    return -1;
  }
  // The file's own picture size, whichever of its pictures is on show.
  mw_image_info_t* r_info = nullptr;
  mw_format_func(MW_FMT_CACHE_IMAGE, reinterpret_cast<uintptr_t>(&r_info), reinterpret_cast<uintptr_t>(name));
  const char* what = mode == FMT_OP_THUMB ? "thumbnail" : mode == FMT_OP_SCREENNAIL ? "screen-nail" : "photo";
  // Where a still capture's 160 x 120 thumbnail puts the picture (the frame description).
  uint8_t rec[0x84 + 48] = {};
  QMP_play_capture_description(rec);
  quvsh_printf(env, "play: %s %ux%u, its %s on show (thumbnail offsets %u,%u) at %u ms\n", file,
               r_info ? r_info->width : static_cast<unsigned>(c->pic_w),
               r_info ? r_info->height : static_cast<unsigned>(c->pic_h), what, rec[0x84 + 12] | rec[0x84 + 13] << 8,
               rec[0x84 + 14] | rec[0x84 + 15] << 8, now_ms());
  if (c->freeze_mode == 3)
    quvsh_printf(env, "play: composed: post-processors %d, frozen at %u ms\n", static_cast<int>(c->postproc_result),
                 now_ms());
  return 0;
}

// The console's post-processors: one that turns the displayed picture into its negative (luma and
// chroma mirrored about the middles of their video ranges, as an RGB negative comes out), and one
// that fails.
int32_t negate_shown(const uint32_t* job) {
  uint32_t pitch = job[35], w = job[36], h = job[37];
  if (!pitch || w > pitch || h < 2) return -1;
  auto* y = static_cast<uint8_t*>(dram_ptr(job[33]));
  auto* uv = static_cast<uint8_t*>(dram_ptr(job[34]));
  auto mirror = [](uint8_t* v, int sum) {
    int m = sum - *v;
    *v = static_cast<uint8_t>(m < 0 ? 0 : m > 255 ? 255 : m);
  };
  for (uint32_t r = 0; r < h; r++)
    for (uint32_t x = 0; x < w; x++) mirror(y + size_t{r} * pitch + x, 16 + 235);
  for (uint32_t r = 0; r < h / 2; r++)
    for (uint32_t x = 0; x < w; x++) mirror(uv + size_t{r} * pitch + x, 256);
  return 0;
}
int32_t fail_always(const uint32_t*) { return -1; }
const plyr_postproc_impl_t NEGATE{negate_shown}, FAIL{fail_always};
int32_t g_negate_slot = -1, g_fail_slot = -1;

// "t play postproc fail|negate|off...": the console's post-processors, each registered with the photo
// player once, enabled in the order named (off disables both).
int postproc(quvsh_env* env, int argc, char** argv) {
  for (int i = 2; i < argc; i++)
    if (strcmp(argv[i], "fail") != 0 && strcmp(argv[i], "negate") != 0 && strcmp(argv[i], "off") != 0) argc = 0;
  if (argc < 3) {
    usage(env);
    return -1;
  }
  for (int i = 2; i < argc; i++) {
    if (strcmp(argv[i], "off") == 0) {
      for (int32_t slot : {g_fail_slot, g_negate_slot})
        if (slot >= 0) mw_player_func(0xC0000214, PLYR_PHOTO, static_cast<uintptr_t>(slot));
      quvsh_printf(env, "play: post-processors off\n");
      continue;
    }
    bool negate = argv[i][0] == 'n';
    int32_t& slot = negate ? g_negate_slot : g_fail_slot;
    if (slot < 0) slot = mw_player_func(0xC0000212, PLYR_PHOTO, reinterpret_cast<uintptr_t>(negate ? &NEGATE : &FAIL));
    int32_t r = slot < 0 ? -1 : mw_player_func(0xC0000213, PLYR_PHOTO, static_cast<uintptr_t>(slot));
    quvsh_printf(env, "play: post-processor %s in slot %d: %d\n", argv[i], static_cast<int>(slot), static_cast<int>(r));
  }
  return 0;
}

// "t play capture begin|end": the photo on show handed over to a still capture (its picture buffer
// given up while the frozen picture stays on show) and taken back.
int capture(quvsh_env* env, int argc, char** argv) {
  bool begin = argc == 3 && strcmp(argv[2], "begin") == 0;
  if (argc != 3 || (!begin && strcmp(argv[2], "end") != 0)) {
    usage(env);
    return -1;
  }
  int32_t r = mw_player_func(begin ? 0xC0000220 : 0xC0000221, PLYR_PHOTO, 0);
  quvsh_printf(env, "play: capture %s: %d, sub-state %d at %u ms\n", argv[2], static_cast<int>(r),
               static_cast<int>(mw_player_func(PLYR_GET_SUBSTATE, PLYR_PHOTO, 0)), now_ms());
  return r < 0 ? -1 : 0;
}

int photo(quvsh_env* env, int argc, char** argv) {
  uint32_t mode = FMT_OP_FULL_VIEW, rotation = 0, zoom = 0;
  bool ok = true, next = false;
  for (int i = 2; ok && i < argc; i++) {
    if (strcmp(argv[i], "next") == 0)
      next = true;
    else if (strcmp(argv[i], "thumb") == 0)
      mode = FMT_OP_THUMB;
    else if (strcmp(argv[i], "nail") == 0)
      mode = FMT_OP_SCREENNAIL;
    else if (strcmp(argv[i], "main") == 0)
      mode = FMT_OP_FULL_VIEW;
    else if ((strcmp(argv[i], "rotate") == 0 || strcmp(argv[i], "zoom") == 0) && i + 1 < argc)
      ok = str_to_u32_whole(argv[i + 1], argv[i][0] == 'r' ? &rotation : &zoom, 10) == 0 &&
           (argv[i][0] == 'r' ? rotation <= 4 : zoom <= 0xFFF),
      i++;
    else
      ok = false;
  }
  if (!ok) {
    quvsh_printf(env, "usage: t play PHOTO [main|thumb|nail] [rotate 0-4] [zoom Z] [next]\n");
    return -1;
  }
  char16_t name[FMT_URL_UNITS] = {};
  mw_str_to_wstr(argv[1], name);
  return play_photo_player(env, argv[1], name, mode, rotation, zoom, next);
}

// "t play thumbs [open] [movie] [dark] [fail IMG] [stop IMG] [at MS] [cells N] FILE[,R|,rm]...": a page of
// thumbnails through the thumbnail player, one cell a file (R its rotation code; rm: the file removed
// once its cell is asked for): the browse mode, the panel with its video layer (dark: without), each
// cell's open (open: the pictures' main pictures and the movies' frames; movie: a movie's frame even
// beside its THM; fail: the picture of a cell that cannot be read; stop: the force stop after the first
// cell's request, with the picture the cells show then; at: the movies' frames at MS; cells:
// the page's cell count the requests carry, the files' by default), the page's word and each cell's
// rectangle. The page stays on show until the next play.
constexpr hmsg_code_t WORD_PAGE_SHOWN = 0x40040006, WORD_PAGE_FAILED = 0x40040007;

// Each of the page's first 'cells' cells the thumbnail player has placed: its rectangle and kind.
void print_cells(quvsh_env* env, int cells) {
  for (int i = 0; i < cells; i++) {
    uint16_t rect[4] = {};
    bool frame = false;
    if (plyr_thumb_cell_rect(i, rect, &frame))
      quvsh_printf(env, "play: cell %d at %u,%u %ux%u, %s\n", i, rect[0], rect[1], rect[2], rect[3],
                   frame ? "a frame of the movie" : "a picture");
  }
}

int thumbs(quvsh_env* env, int argc, char** argv) {
  bool opened = false, movie = false, dark = false;
  const char* fail = nullptr;
  const char* stop = nullptr;
  uint32_t at = 0, count = 0;
  int first = 2;
  for (; first < argc; first++) {
    if (strcmp(argv[first], "open") == 0) {
      opened = true;
    } else if (strcmp(argv[first], "movie") == 0) {
      movie = true;
    } else if (strcmp(argv[first], "fail") == 0 && first + 1 < argc) {
      fail = argv[++first];
    } else if (strcmp(argv[first], "stop") == 0 && first + 1 < argc) {
      stop = argv[++first];
    } else if (strcmp(argv[first], "dark") == 0) {
      dark = true;
    } else if ((strcmp(argv[first], "at") == 0 || strcmp(argv[first], "cells") == 0) && first + 1 < argc) {
      uint32_t* v = argv[first][0] == 'a' ? &at : &count;
      if (str_to_u32_whole(argv[++first], v, 10) != 0 || count > 0xFFF) first = argc;
    } else {
      break;
    }
  }
  int cells = argc - first;
  if (cells < 1 || cells > PLYR_THUMB_CELLS || (count && count < static_cast<uint32_t>(cells))) {
    quvsh_printf(
        env, "usage: t play thumbs [open] [movie] [dark] [fail IMG] [stop IMG] [at MS] [cells N] FILE[,R|,rm]...\n");
    return -1;
  }
  if (!ready_to_play(env)) return -1;
  g_word_count = 0;
  g_app_post = mw_registry.hmsg;
  mw_set_hmsg_callback(tap_post);
  mw_rec_transit(STM_BROWSE, 0x80000000u);
  mw_display_console_takes_output();
  take_output();
  if (dark)
    QMP_disp_disable_layer(D1_LAYER_VIDEO);
  else
    QMP_disp_enable_layer(D1_LAYER_VIDEO);
  QMP_play_thumb_set_param(0xC0008105, movie ? 1 : 0);
  char16_t wide[FMT_URL_UNITS] = {};
  if (fail && mw_str_to_wstr(fail, wide) >= 0) in_unicode([&wide] { return QMP_play_thumb_open_fail_image(wide); });
  memset(wide, 0, sizeof wide);
  if (stop && mw_str_to_wstr(stop, wide) >= 0) in_unicode([&wide] { return QMP_play_thumb_force_stop_image(wide); });
  if (at) QMP_play_control(320, at);
  // A cell the open refuses (-1) still takes its place in the page: the page goes on.
  int32_t r = 0;
  for (int i = first; i < argc && r == 0; i++) {
    char file[FMT_URL_UNITS] = {};
    strncpy(file, argv[i], sizeof file - 1);
    uint32_t rotation = 0;
    bool remove = false;
    char* comma = strrchr(file, ',');
    if (comma && comma[1] >= '0' && comma[1] <= '4' && !comma[2]) {
      rotation = static_cast<uint32_t>(comma[1] - '0');
      *comma = 0;
    } else if (comma && strcmp(comma, ",rm") == 0) {
      remove = true;
      *comma = 0;
    }
    memset(wide, 0, sizeof wide);
    if (mw_str_to_wstr(file, wide) < 0) r = -1;
    if (r == 0 && opened) QMP_play_set_open_flag(1);
    uint32_t page = count ? count : static_cast<uint32_t>(cells);
    int32_t q = r == 0 ? open_wide(wide, static_cast<int32_t>(page | rotation << 12)) : -1;
    // A file taken off the card once its cell is asked for (the page reads every cell after its last).
    if (q == 0 && remove) in_unicode([&wide] { return static_cast<int32_t>(ff_remove(wide)); });
    // The pages the decoder has shown by then (its stamp counts them): none until the last cell is in.
    dly_tsk(50);
    quvsh_printf(env, "play: cell %d %s: %d at %u ms, decoder pages %u\n", i - first, file, static_cast<int>(q),
                 now_ms(), dsp_get_dec_latest_pts() >> 8);
    // The force stop during the page's open, once its first cell is asked for.
    if (stop && i == first) QMP_play_thumb_force_stop();
  }
  uint32_t word = 0;
  for (uint32_t start = now_ms(); r == 0 && !word && now_ms() - start < PHOTO_WAIT_MS; dly_tsk(5))
    for (int i = 0; i < g_word_count; i++)
      if (g_words[i] == WORD_PAGE_SHOWN || g_words[i] == WORD_PAGE_FAILED) word = g_words[i];
  mw_set_hmsg_callback(g_app_post);
  g_player_play = true;
  quvsh_printf(env, "play: page word 0x%08x at %u ms, decoder pages %u\n", word, now_ms(),
               dsp_get_dec_latest_pts() >> 8);
  print_cells(env, cells);
  return word == WORD_PAGE_SHOWN ? 0 : -1;
}

// "t play strip FILE[,R]... | strip again N": the multi-scene view, a strip of clips through the
// thumbnail player: the browse mode, the panel with its video layer, then each file moved into the
// strip from its start (R the clip's rotation code), one move of three steps a file; or the layout on
// show sent N times at once (the thumbnail player keeps at most four waiting). Each step drawn is
// printed (its time and each clip's rectangle, in the order drawn), then the words of the moves.
int strip(quvsh_env* env, int argc, char** argv) {
  uint32_t again = 0;
  bool resend = argc == 4 && strcmp(argv[2], "again") == 0;
  if (argc < 3 || argc > 10 || (resend && (str_to_u32_whole(argv[3], &again, 10) != 0 || again < 1 || again > 8))) {
    quvsh_printf(env, "usage: t play strip FILE[,R]... | strip again N\n");
    return -1;
  }
  if (!resend) {
    if (!ready_to_play(env)) return -1;
    mw_rec_transit(STM_BROWSE, 0x80000000u);
    mw_display_console_takes_output();
    take_output();
    QMP_disp_enable_layer(D1_LAYER_VIDEO);
    QMP_play_clear_clip_list();
    g_player_play = true;
  }
  g_word_count = 0;
  g_app_post = mw_registry.hmsg;
  mw_set_hmsg_callback(tap_post);
  plyr_thumb_step_log(nullptr, 0, true);
  int32_t r = 0;
  for (uint32_t i = 0; resend && i < again; i++) r = QMP_play_load_clip_list(plyr_clip_layout());
  for (int i = 2; !resend && i < argc; i++) {
    char file[FMT_URL_UNITS] = {};
    strncpy(file, argv[i], sizeof file - 1);
    uint32_t rotation = 0;
    char* comma = strrchr(file, ',');
    if (comma && comma[1] >= '0' && comma[1] <= '4' && !comma[2]) {
      rotation = static_cast<uint32_t>(comma[1] - '0');
      *comma = 0;
    }
    char16_t wide[FMT_URL_UNITS] = {};
    int32_t q = mw_str_to_wstr(file, wide) < 0 ? -1 : in_unicode([&wide, rotation] {
      return QMP_play_open_clip_list(wide, static_cast<int32_t>(rotation << 12), 1, 0, 0xFF);
    });
    quvsh_printf(env, "play: strip %s: %d at %u ms\n", file, static_cast<int>(q), now_ms());
    if (q != 0) r = q;
  }
  // The moves end once no step came for a second.
  plyr_thumb_step_log_t steps[16];
  int n = 0;
  for (uint32_t start = now_ms(), last = start; now_ms() - last < 1000 && now_ms() - start < PHOTO_WAIT_MS;) {
    dly_tsk(50);
    int m = plyr_thumb_step_log(nullptr, 0, false);
    if (m != n) n = m, last = now_ms();
  }
  n = plyr_thumb_step_log(steps, 16, false);
  for (int i = 0; i < n; i++) {
    quvsh_printf(env, "play: strip step %d at %u ms:", i, steps[i].ms);
    for (int k = 0; k < steps[i].scenes; k++)
      quvsh_printf(env, " %u %u,%u %ux%u;", steps[i].clip[k], steps[i].rect[k][0], steps[i].rect[k][1],
                   steps[i].rect[k][2], steps[i].rect[k][3]);
    quvsh_printf(env, "\n");
  }
  for (int i = 0; i < g_word_count; i++) quvsh_printf(env, "play: word 0x%08x\n", g_words[i]);
  mw_set_hmsg_callback(g_app_post);
  return r;
}

// "t play out lcd | out hdmi MODE": the output the plays after it take.
int out(quvsh_env* env, int argc, char** argv) {
  uint32_t mode = 0;
  if (argc == 3 && strcmp(argv[2], "lcd") == 0) {
    g_output = play_output{};
    return 0;
  }
  if (argc != 4 || strcmp(argv[2], "hdmi") != 0 || str_to_u32_whole(argv[3], &mode, 0) != 0 || mode < 1 ||
      mode > 0xFF) {
    usage(env);
    return -1;
  }
  g_output = play_output{D1_DEV_HDMI, mode, 2};
  return 0;
}

// "t play vout MODE": the panel configured in MODE under what is on show (the players redraw it),
// then, once the decoder's picture count moved (or three seconds passed), the counts before and after
// and the thumbnail page's cells where they are now.
int vout(quvsh_env* env, int argc, char** argv) {
  uint32_t mode = 0;
  if (argc != 3 || str_to_u32_whole(argv[2], &mode, 0) != 0 || mode > 0xFF) {
    usage(env);
    return -1;
  }
  uint32_t before = dsp_get_dec_latest_pts() >> 8;
  int32_t r = QMP_disp_config_vout(D1_DEV_LCD, mode, 0, 0);
  uint32_t start = now_ms();
  while ((dsp_get_dec_latest_pts() >> 8) == before && now_ms() - start < 3000) dly_tsk(5);
  quvsh_printf(env, "play: vout 0x%x: %d, decoder pages %u then %u at %u ms\n", mode, static_cast<int>(r), before,
               dsp_get_dec_latest_pts() >> 8, now_ms());
  print_cells(env, PLYR_THUMB_CELLS);
  return r < 0 ? -1 : 0;
}

// "t play grow 0|1": whether the photo's output grows with its zoom (up to the channel) or stays the
// fitted window.
int grow(quvsh_env* env, int argc, char** argv) {
  uint32_t v = 0;
  if (argc != 3 || str_to_u32_whole(argv[2], &v, 10) != 0 || v > 1) {
    usage(env);
    return -1;
  }
  mw_player_func(0xC0000226, PLYR_PHOTO, v);
  return 0;
}

// "t play rotate N": the photo on show turned by rotation code N.
int rotate(quvsh_env* env, int argc, char** argv) {
  uint32_t code = 0;
  if (argc != 3 || str_to_u32_whole(argv[2], &code, 10) != 0 || code > 4) {
    usage(env);
    return -1;
  }
  if (!g_player_play || QMP_play_get_state(PLYR_PHOTO) != PLYR_PLAY) {
    quvsh_printf(env, "play: no photo on show\n");
    return -1;
  }
  int32_t r = QMP_play_rotate(code << 12);
  dly_tsk(100);
  quvsh_printf(env, "play: rotated to %u: %d at %u ms\n", code, static_cast<int>(r), now_ms());
  return r < 0 ? -1 : 0;
}

void usage(quvsh_env* env) {
  quvsh_printf(
      env,
      "usage: t play FILE [speed N|back N] [from S] [thumb S] [pause S] | FILE at S scan|back N | FILE at S jump MS | FILE at S step N|resume MS | FILE at S vout MODE [pause S] | FILE paused N [play [at S OP N]] | PHOTO [main|thumb|nail] [rotate 0-4] "
      "[zoom Z] [next] | SOUND [pause S P] | zoom Z [DX DY] | rotate 0-4 | fade LEVEL MS | grow 0|1 | nav 0|1 MODE [W H] | postproc fail|negate|off... | "
      "capture begin|end | thumbs [open] [movie] [dark] [fail IMG] "
      "[stop IMG] [at MS] [cells N] FILE[,R|,rm]... | strip FILE[,R]... | strip again N | vout MODE | out lcd|hdmi MODE\n");
}

bool whole_int(const char* s, int32_t* out) {
  char* end = nullptr;
  long v = strtol(s, &end, 10);
  if (!*s || *end || v < -100000 || v > 100000) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// "t play fade LEVEL MS": the cross-fade the next photos open with (alpha LEVEL over MS); -1 -1 clears
// it, 0 0 clears it and decodes the photo on show again. Prints the set-up the photo pipe holds and
// the DSP's count of decoded pictures.
int fade(quvsh_env* env, int argc, char** argv) {
  int32_t level = 0, ms = 0;
  if (argc != 4 || !whole_int(argv[2], &level) || !whole_int(argv[3], &ms) || level < -1 || level > 255 || ms < -1) {
    usage(env);
    return -1;
  }
  if (!g_player_play || QMP_play_get_state(PLYR_PHOTO) != PLYR_PLAY) {
    quvsh_printf(env, "play: no photo on show\n");
    return -1;
  }
  int32_t r = QMP_play_set_fade(level, ms);
  dly_tsk(200);
  const plyr_photo_ctx* c = plyr_photo_context();
  quvsh_printf(env, "play: fade %d %d: %d (alpha %u step %u over %u frames), pictures %u at %u ms\n",
               static_cast<int>(level), static_cast<int>(ms), static_cast<int>(r), c->fade_level, c->fade_step,
               c->fade_frames, dsp_get_dec_pic_count(), now_ms());
  return r < 0 ? -1 : 0;
}

// "t play zoom Z [DX DY]": the paused movie on show zoomed to Z percent about its centre moved by (DX,
// DY) source pixels: the check's answer, the largest factor for the panel's window and the zoom
// indicator's two rectangles.
// With the photo player's zoom report on: once the zoom is done (its word), whether the navigation
// overlay was drawn before it (0x4004000B), the two rectangles the player reports and the frames'
// palette colours {Y, U, V}.
void nav_report(quvsh_env* env) {
  bool zoomed = false, drawn = false;
  for (uint32_t start = now_ms(); !zoomed && now_ms() - start < PHOTO_WAIT_MS; dly_tsk(5))
    for (int i = 0; i < g_word_count; i++) {
      drawn = drawn || g_words[i] == WORD_NAV_DRAWN;
      zoomed = zoomed || g_words[i] == WORD_ZOOMED;
    }
  mw_set_hmsg_callback(g_app_post);
  int32_t q[8] = {};
  mw_player_func(0xC000020F, PLYR_PHOTO, reinterpret_cast<uintptr_t>(q));
  const plyr_photo_ctx* c = plyr_photo_context();
  d1_osd_t o{};
  mw_display_func(0xB7000029, 0, reinterpret_cast<uintptr_t>(&o));
  const uint8_t none[3] = {}, *a = o.ycc ? o.ycc + 3 * c->frame_bytes[1] : none,
                *b = o.ycc ? o.ycc + 3 * c->frame_bytes[2] : none;
  quvsh_printf(env, "play: nav %s; whole %d,%d %dx%d, shown %d,%d %dx%d; colours %u,%u,%u and %u,%u,%u\n",
               !zoomed ? "no zoom word"
               : drawn ? "drawn"
                       : "not drawn",
               static_cast<int>(q[0]), static_cast<int>(q[1]), static_cast<int>(q[2]), static_cast<int>(q[3]),
               static_cast<int>(q[4]), static_cast<int>(q[5]), static_cast<int>(q[6]), static_cast<int>(q[7]), a[0],
               a[1], a[2], b[0], b[1], b[2]);
}

// "t play nav REPORT MODE [W H]": the photo player's zoom report (the navigation overlay) on or off
// and its OSD scale mode; with W H the panel's OSD is W x H for its mode (0 0: the output's own size
// again), which the overlay's thumbnail is reduced to.
int nav(quvsh_env* env, int argc, char** argv) {
  int32_t report = 0, mode = 0, w = 0, h = 0;
  if ((argc != 4 && argc != 6) || !whole_int(argv[2], &report) || !whole_int(argv[3], &mode) || report < 0 ||
      report > 1 || (argc == 6 && (!whole_int(argv[4], &w) || !whole_int(argv[5], &h) || w < 0 || h < 0))) {
    usage(env);
    return -1;
  }
  mw_player_func(0xC000020D, PLYR_PHOTO, static_cast<uintptr_t>(report));
  mw_player_func(0xC000020E, PLYR_PHOTO, static_cast<uintptr_t>(mode));
  if (argc == 6) {
    d1_vout_t v{};
    mw_display_func(0xB700001D, 0, reinterpret_cast<uintptr_t>(&v));
    d1_osd_window_req_t req{&v.key, static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
    if (w && h)
      mw_display_func(0xB7000024, 0, reinterpret_cast<uintptr_t>(&req));
    else
      mw_display_func(0xB7000025, 0, reinterpret_cast<uintptr_t>(&v.key));
  }
  return 0;
}

int zoom(quvsh_env* env, int argc, char** argv) {
  int32_t z = 0, dx = 0, dy = 0;
  if ((argc != 3 && argc != 5) || !whole_int(argv[2], &z) ||
      (argc == 5 && (!whole_int(argv[3], &dx) || !whole_int(argv[4], &dy)))) {
    usage(env);
    return -1;
  }
  if (!g_player_play) {
    quvsh_printf(env, "play: no movie on show\n");
    return -1;
  }
  if (QMP_play_get_state(PLYR_PHOTO) == PLYR_PLAY) {
    const plyr_photo_ctx* c = plyr_photo_context();
    bool nav = c->zoom_report != 0;
    if (nav) {
      g_word_count = 0;
      mw_set_hmsg_callback(tap_post);
    }
    // The photo's check shortens a move that is partly possible; the centre it reached tells.
    int32_t r = QMP_play_zoom(dx, dy, z);
    quvsh_printf(env, "play: zoom %d by %d,%d: %d; centre %d,%d, out %ux%u at %u ms\n", static_cast<int>(z),
                 static_cast<int>(dx), static_cast<int>(dy), static_cast<int>(r), static_cast<int>(c->centre_x),
                 static_cast<int>(c->centre_y), c->out_w, c->out_h, now_ms());
    if (nav) nav_report(env);
    return r < 0 ? -1 : 0;
  }
  QMP_play_set_zoom_report(1);
  int32_t r = QMP_play_zoom(dx, dy, z);
  int32_t rects[8] = {};
  QMP_play_get_zoom_info(rects);
  quvsh_printf(env, "play: zoom %d by %d,%d: %d; the largest %d; whole %d,%d %dx%d, shown %d,%d %dx%d at %u ms\n",
               static_cast<int>(z), static_cast<int>(dx), static_cast<int>(dy), static_cast<int>(r),
               static_cast<int>(QMP_play_cmd224(320, 240)), static_cast<int>(rects[0]), static_cast<int>(rects[1]),
               static_cast<int>(rects[2]), static_cast<int>(rects[3]), static_cast<int>(rects[4]),
               static_cast<int>(rects[5]), static_cast<int>(rects[6]), static_cast<int>(rects[7]), now_ms());
  // The picture takes the new rescale at the next frame.
  dly_tsk(100);
  return r < 0 ? -1 : 0;
}

int t_play(quvsh_env* env, int argc, char** argv) {
  play_opts o;
  if (argc >= 2 && strlen(argv[1]) < 64) {
    char16_t name[FMT_URL_UNITS] = {};
    if (mw_str_to_wstr(argv[1], name) >= 0 && is_photo(name)) return photo(env, argc, argv);
    if (mw_str_to_wstr(argv[1], name) >= 0 && is_sound(name)) {
      int32_t at = -1, len = 0;
      if (argc == 2 || (argc == 5 && strcmp(argv[2], "pause") == 0 && whole_int(argv[3], &at) && at >= 0 &&
                        whole_int(argv[4], &len) && len >= 0))
        return play_sound_player(env, argv[1], name, at, len);
      usage(env);
      return -1;
    }
  }
  if ((argc == 6 || (argc == 8 && strcmp(argv[6], "pause") == 0)) && strcmp(argv[2], "at") == 0) {
    timed_op t;
    char16_t name[FMT_URL_UNITS] = {};
    int64_t pause_ms = argc == 8 ? seconds_ms(argv[7]) : -1;
    if (strlen(argv[1]) >= 64 || mw_str_to_wstr(argv[1], name) < 0 || !parse_timed_op(argv[3], argv[4], argv[5], &t) ||
        (argc == 8 && pause_ms < 0)) {
      usage(env);
      return -1;
    }
    return play_movie(env, argv[1], name, pause_ms, t);
  }
  bool play_on = argc >= 5 && strcmp(argv[4], "play") == 0;
  if ((argc == 4 || (play_on && (argc == 5 || (argc == 9 && strcmp(argv[5], "at") == 0)))) &&
      strcmp(argv[2], "paused") == 0) {
    char16_t name[FMT_URL_UNITS] = {};
    uint32_t n = 0;
    timed_op t;
    if (strlen(argv[1]) >= 64 || mw_str_to_wstr(argv[1], name) < 0 || str_to_u32_whole(argv[3], &n, 10) != 0 ||
        n > 30 || (argc == 9 && !parse_timed_op(argv[6], argv[7], argv[8], &t))) {
      usage(env);
      return -1;
    }
    if (play_on) return play_movie(env, argv[1], name, -1, t, static_cast<int32_t>(n));
    return play_opened_paused(env, argv[1], name, n);
  }
  if (argc >= 2 && strcmp(argv[1], "zoom") == 0) return zoom(env, argc, argv);
  if (argc >= 2 && strcmp(argv[1], "rotate") == 0) return rotate(env, argc, argv);
  if (argc >= 2 && strcmp(argv[1], "fade") == 0) return fade(env, argc, argv);
  if (argc >= 2 && strcmp(argv[1], "grow") == 0) return grow(env, argc, argv);
  if (argc >= 2 && strcmp(argv[1], "vout") == 0) return vout(env, argc, argv);
  if (argc >= 2 && strcmp(argv[1], "out") == 0) return out(env, argc, argv);
  if (argc >= 2 && strcmp(argv[1], "nav") == 0) return nav(env, argc, argv);
  if (argc >= 2 && strcmp(argv[1], "postproc") == 0) return postproc(env, argc, argv);
  if (argc >= 2 && strcmp(argv[1], "capture") == 0) return capture(env, argc, argv);
  if (argc >= 2 && strcmp(argv[1], "thumbs") == 0) return thumbs(env, argc, argv);
  if (argc >= 2 && strcmp(argv[1], "strip") == 0) return strip(env, argc, argv);
  if (argc < 2 || !parse(argc, argv, &o) || (argc % 2) != 0) {
    usage(env);
    return -1;
  }
  if (argc == 2 && strcmp(argv[1], "stop") == 0) {
    play_console_stop();
    return 0;
  }
  if (argc == 2 || (argc == 4 && strcmp(argv[2], "pause") == 0)) {
    char16_t name[FMT_URL_UNITS] = {};
    if (strlen(argv[1]) >= 64 || mw_str_to_wstr(argv[1], name) < 0) {
      quvsh_printf(env, "play: %s: name too long\n", argv[1]);
      return -1;
    }
    return play_movie(env, argv[1], name, o.pause_ms);
  }
  return play(env, argv[1], o);
}

}   // namespace

void play_tcmd_init() { quvsh_t_cmd_add("play", t_play); }

void play_console_stop() {
  bool played = g_play.video != 0;
  stop_play();
  // The recorder encodes: the DSP goes back to the mode the camera records in.
  if (played && mw_dsp_op_mode() == MW_DSP_MODE_DECODE) mw_resource_func(0xB8000007, MW_DSP_MODE_ENCODE, 0);
}
