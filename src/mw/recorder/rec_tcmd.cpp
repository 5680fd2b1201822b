// "t rec": records a movie from the console. Until the application exists it does what the
// application's recorder does before it records: the media files on the card (DCF folders, the
// temporary index, the root D:), the sensor and the encoder configuration, the IAV buffers, the
// container, the split mode and time; then it asks for preview and recording.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "rec_tcmd.h"

#include "io.h"

#include "rec_av.h"
#include "rec_blend.h"
#include "rec_mmgr.h"
#include "rec_pccam.h"
#include "rec_preview.h"
#include "rec_sound.h"
#include "rec_still.h"
#include "rec_support.h"
#include "src/mw/dmf/dcf_v2/dcf.h"
#include "src/dsp/dsp_msg.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/dmf/idx_store.h"
#include "src/gui/gobj_blend.h"
#include "src/gui/gobj_res.h"
#include "src/drivers/soc/calendar.h"
#include "src/mw/mw_api.h"
#include "src/mw/mw_dsp_link.h"
#include "src/mw/mw_monitor.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_streams.h"
#include "src/mw/mw_util.h"
#include "src/mw/mw_wstr.h"
#include "src/mw/player/play_tcmd.h"
#include "src/mw/player/plyr_qmp.h"
#include "src/shell/quvsh.h"
#include "src/storage/ff.h"
#include "src/storage/scardmgr.h"
#include "src/storage/sm.h"
#include "src/system/sysutil.h"
#include "src/system/printk.h"
#include "src/system/tskstat.h"

namespace {

struct size_row {
  const char* name;
  uint8_t source;   // the recorder's video mode: the image pipeline's source
  uint16_t w, h;
  uint8_t rate_class;   // 0 the NTSC rate, else whole frames per second
  uint32_t bitrate;
};
constexpr size_row SIZES[] = {
    {"720", 4, 1280, 720, 0, 8000000},
    {"1080", 1, 1920, 1080, 0, 12000000},
    {"240", 16, 320, 240, 120, 2000000},
};

// The video decoder's composite devices (the recorder's video modes 100 + the decoder's mode).
constexpr uint8_t YUV_NTSC = 115, YUV_PAL = 131;

constexpr int SLOT_D = 3;   // the card manager's slot of drive D:
constexpr uint32_t MONITOR_SET_PARAM = 0xB1000002;
constexpr uint32_t VIDEO_BITS = 6 * 1024 * 1024, VIDEO_DESC = 64 * 1024, VIDEO_THRES = 5 * 1024 * 1024;

using options = rec_console_opts;

const size_row* size_of(const char* name) {
  for (const size_row& s : SIZES)
    if (strcmp(name, s.name) == 0) return &s;
  return nullptr;
}

// A decimal number that fits 32 bits (a leading 0 is no octal prefix); false for a word that is not
// wholly one.
bool number(const char* w, uint32_t* v) { return str_to_u32_whole(w, v, 10) == 0; }

// WIDTHxHEIGHT within the bounds, the width in steps of 16 and the height of 8.
bool size_word(const char* v, uint32_t min_w, uint32_t min_h, uint32_t max_w, uint32_t max_h, uint32_t* w,
               uint32_t* h) {
  const char* x = strchr(v, 'x');
  char width[12] = {};
  if (!x || static_cast<size_t>(x - v) >= sizeof width) return false;
  memcpy(width, v, static_cast<size_t>(x - v));
  return number(width, w) && number(x + 1, h) && *w >= min_w && *h >= min_h && *w <= max_w && *h <= max_h &&
         *w % 16 == 0 && *h % 8 == 0;
}

bool g_media_ready;
bool g_media_by_app;
// Set by the console's first request of a state or use of the media files (t rec, t play, t editor,
// t dmf): from then on the recorder is the console's and the application leaves it alone (its
// reports, its requests and its loop recording's deletions).
bool g_console_holds;
// The application's recorder and image requests under way (each inside rec_console_app_enter and
// leave): the console's take waits for them, so that none lands in the middle of its set-up.
volatile int g_app_requests;
constexpr int TAKE_POLLS = 500, TAKE_POLL_MS = 10;

void take() {
  if (g_console_holds) return;
  g_console_holds = true;
  for (int i = 0; i < TAKE_POLLS && g_app_requests > 0; i++) dly_tsk(TAKE_POLL_MS);
}
int g_rec_id = 1;

uintptr_t p(const void* x) { return reinterpret_cast<uintptr_t>(x); }

int32_t cmd(uint32_t c, uintptr_t a) { return mw_recorder_func(c, static_cast<uintptr_t>(g_rec_id), a); }
int32_t state() { return cmd(MW_REC_GET_STATE, 0); }

// The movie recorder still holds the capture object of a picture that followed no capture.
bool spare_object_held() {
  const rec_av_ctx_t* c = rec_av_inst(0);
  return c && c->cap_obj > 0 && c->cap_obj_spare;
}

uint32_t now_ms() {
  SYSTIM t = 0;
  get_tim(&t);
  return static_cast<uint32_t>(t);
}

// How long the registry waits for the state function to handle a signalled request.
constexpr uint32_t HANDLED_WAIT_MS = 10000;

// Asks for a state and waits until the recorder is in it; -1 when the request was refused. An answer
// that comes before the registry's wait ran out comes from the state function, which refused the
// request: that is final. Only after a wait that ran out (a stop that closes a long file takes more)
// may the recorder still get there.
int32_t exec_on(int id, uint32_t word, int32_t want) {
  take();
  auto state_of = [id] { return mw_recorder_func(MW_REC_GET_STATE, static_cast<uintptr_t>(id), 0); };
  uint32_t asked = now_ms();
  int32_t r = mw_recorder_func(word | REC_TRANSIT_SIGNAL, static_cast<uintptr_t>(id), 0);
  if (state_of() == want) return 0;
  if (now_ms() - asked < HANDLED_WAIT_MS) return r < 0 ? r : -1;
  for (int i = 0; i < 600 && state_of() != want; i++) dly_tsk(100);
  return state_of() == want ? 0 : r;
}
int32_t exec(uint32_t word, int32_t want) { return exec_on(g_rec_id, word, want); }

// The limit of the recording last started, for the report of what it dropped.
uint32_t g_limit_mb;

// The frames of the recording that went into no file, and why.
void report_dropped(quvsh_env* env) {
  const mmgr_movie_report_t& rp = mmgr_movie_report;
  if (!rp.dropped && !rp.second_dropped) return;
  if (rp.dropped_why == MMGR_DROPPED_LIMIT)
    quvsh_printf(env, "%u frames dropped: the file reached its size limit of %u MB (split it with 'split SECONDS')\n",
                 rp.dropped + rp.second_dropped, g_limit_mb);
  else
    quvsh_printf(env, "%u frames dropped: the recording's file could not be written\n", rp.dropped + rp.second_dropped);
}

// What a stop leaves: the files, the frames in them, the frames encoded, and what went into no file.
void report_stop(quvsh_env* env) {
  const mmgr_movie_report_t& rp = mmgr_movie_report;
  quvsh_printf(env, "recorder state %d, %u files, %u frames, %u encoded\n", static_cast<int>(state()), rp.files,
               rp.frames, rp.encoded);
  if (rp.second_files) quvsh_printf(env, "second stream: %u files, %u frames\n", rp.second_files, rp.second_frames);
  report_dropped(env);
}

// Waits until the recording's first file is made (or could not be); true when it is open. A
// pre-recording makes it only when it turns into a recording.
bool first_file_opened() {
  for (int i = 0; i < 500 && mmgr_movie_report.first_open == 0 && state() == REC_STATE_MRECORD; i++) dly_tsk(10);
  return mmgr_movie_report.first_open >= 0;
}

bool card_present() {
  scardmgr_status card{};
  return scardmgr_get_status(SLOT_D, &card) == 0 && card.present;
}

// Right after the boot the application checks the card only once its own start is done: a drive with
// no free space known yet is waited for a few seconds before the recorder is asked (it refuses at
// once without room).
constexpr int CARD_WAIT_POLLS = 30, CARD_POLL_MS = 100;
void wait_for_card() {
  for (int i = 0; i < CARD_WAIT_POLLS && rec_free_space_kb() == 0; i++) dly_tsk(CARD_POLL_MS);
}

// Why the recorder refused to record or could not make its first file, in the user's words.
void say_why_refused(quvsh_env* env, const options& o) {
  uint32_t free_kb = rec_free_space_kb();
  const size_row* sz = size_of(o.size);
  uint32_t kbits = (sz ? *sz : SIZES[0]).bitrate / 1000;
  bool present = card_present();
  if (state() == REC_STATE_NO_SIGNAL) {
    quvsh_printf(env, "recording refused: no signal from the video decoder\n");
  } else if (free_kb == 0 && present) {
    quvsh_printf(env,
                 "recording refused: the card in D: holds no file system the camera reads ('format d' makes one)\n");
  } else if (free_kb == 0) {
    quvsh_printf(env, "recording refused: no card in D:\n");
  } else if (rec_core.required_space && free_kb <= rec_core.required_space) {
    quvsh_printf(env, "recording refused: D: has %u KB free, the recording needs more than %u KB\n", free_kb,
                 rec_core.required_space);
  } else if (o.limit_mb) {
    quvsh_printf(env,
                 "recording refused: the muxer could not open the first file: a limit of %u MB may hold too few "
                 "seconds at %u kbit/s\n",
                 o.limit_mb, kbits);
  } else {
    quvsh_printf(env, "recording refused: the muxer could not open the first file\n");
  }
}

int media_setup_wide();

// The media-file manager names its files in UTF-16, and its first scan makes the DCF root from the
// calling task: the console's task names files in 8 bits, so it switches for the set-up.
int media_setup() {
  take();
  if (g_media_ready) return 0;
  int was = ff_is_unicode();
  ff_set_my_unicode(1);
  int r = media_setup_wide();
  ff_set_my_unicode(was);
  return r;
}

int media_setup_wide() {
  static dcf_root_param_t media{};
  media.w[0] = 0;
  media.w[1] = p(u"DCIM");
  media.w[2] = p(u"MEDIA");
  media.w[3] = p(u"FILE");
  media.w[4] = p(u"SMALL");
  if (!g_media_by_app)
    for (int t = 0; t < 3; t++) QMP_config_dmf(0, t, &media);
  // A system started from a card keeps the index on the card's raw partition (it may have no NAND
  // to speak of); otherwise a temporary index file beside the movie.
  mw_index_setup(sm_is_boot_medium() ? 3 : 0);
  // The application chooses the drive the camera records to (the card, else the internal drive) and
  // makes it the root: the console records there. Without the application, the card in D:.
  static char16_t root[] = u"D:";
  int active = g_media_by_app ? mw_get_active_slot() : -1;
  if (active >= 0 && active < 26) {
    root[0] = static_cast<char16_t>(u'A' + active);
  } else {
    root[0] = u'D';
    int r = mw_set_root(root);
    if (r == -1 || r == -2) return -1;
  }
  int32_t id = mw_dmf_cmd(MW_DMF_GET_IMPL, p(root), 2);
  mw_dmf_cmd(MW_DMF_REFRESH, static_cast<uintptr_t>(id < 0 ? 0 : id), p(root));
  g_media_ready = true;
  return 0;
}

// The record thumbnail's picture kind: the EXIF muxer's picture alone, "THM", through the file
// stream (which the editors' in-place changes of a movie use too).
void thumbnail_kind() {
  uintptr_t tf[4] = {REC_KIND_THM, static_cast<uintptr_t>(mw_ids.fmt_exif_mux), 0, p(u"THM")};
  cmd(MW_REC_SET_FILE_FORMAT, p(tf));
  uintptr_t ts[4] = {REC_KIND_THM, static_cast<uintptr_t>(mw_ids.str_fio), 0, 0};
  cmd(MW_REC_SET_STREAM, p(ts));
}

void configure(const options& o) {
  const size_row* sz = size_of(o.size);
  const size_row& s = sz ? *sz : SIZES[0];
  // The recorder selects the source in the image pipeline, which brings the sensor up in its mode.
  // The decoder's composite input takes its first register set (2).
  uint8_t video_mode[12] = {o.yuv_source ? o.yuv_source : s.source, static_cast<uint8_t>(o.yuv_source ? 2 : 0)};
  cmd(MW_REC_SET_VIDEO_MODE, p(video_mode));
  uint32_t sound[4] = {o.sound_type, 0, o.sound_rate, o.sound_channels};
  cmd(MW_REC_SET_AUDIO, p(sound));
  cmd(MW_REC_SET_CONTENT, o.sound ? 0 : 1);   // 0 video and sound, 1 video only
  // The aspect class the preview is fitted by: 1 4:3, 2 wider.
  uint8_t aspect = s.w * 3 == s.h * 4 ? 1 : 2;
  // The composite input's pictures come at its standard's rate: PAL's 25 a second.
  uint8_t rate_class = o.yuv_source == YUV_PAL ? 25 : s.rate_class;
  rec_enc_cfg cfg{1, s.w, s.h, aspect, rate_class, 0};
  cmd(MW_REC_SET_ENCODER_CONFIG, p(&cfg));
  // The second stream: a size of 0 leaves it out.
  rec_enc_cfg second{1, o.second_w, o.second_h, aspect, rate_class, 1};
  cmd(MW_REC_SET_ENCODER_CONFIG, p(&second));
  // The packed word: the ceiling in 64ths of the average (bits 23-31), the floor in percent of it.
  uint32_t packed = o.vbr ? 96u << 23 | 50u << 16 : 64u << 23 | 100u << 16;
  for (uint32_t stream = 0; stream < 2; stream++) {
    uint32_t gop[5] = {0, stream, o.gop_m, o.gop_n, o.idr};
    cmd(MW_REC_VIDEO_SET_GOP, p(gop));
    uint32_t rate[4] = {o.vbr ? 3u : 1u, stream ? o.second_kbits * 1000 : s.bitrate, packed | 50u << 8 | 50u, stream};
    cmd(MW_REC_VIDEO_SET_BITRATE, p(rate));
  }
  uint32_t buf[7] = {0, VIDEO_BITS, VIDEO_THRES, VIDEO_DESC, 0, 0, 0};
  cmd(MW_REC_SET_BUFFER_SIZE, p(buf));
  if (o.format >= 0 || !g_media_by_app) {
    int32_t fmt = o.format >= 0 ? o.format : mw_ids.fmt_mp4_mux;
    const char16_t* ext = fmt == mw_ids.fmt_mov_mux ? u"MOV" : fmt == mw_ids.fmt_avi_mux ? u"AVI" : u"MP4";
    uintptr_t ff[4] = {1, static_cast<uintptr_t>(fmt), 0, p(ext)};
    cmd(MW_REC_SET_FILE_FORMAT, p(ff));
  }
  uintptr_t st[4] = {2, static_cast<uintptr_t>(mw_ids.str_aio), 0, 0};
  cmd(MW_REC_SET_STREAM, p(st));
  // The record thumbnail: its picture kind, then the flag.
  if (o.thm) thumbnail_kind();
  cmd(0xBA002040, o.thm);
  cmd(MW_REC_SET_SPLIT, o.split_mode);
  cmd(MW_REC_SET_SPLIT_TIME, o.split_s);
  cmd(MW_REC_SET_SIZE_LIMIT, o.limit_mb);
  cmd(MW_REC_SET_PRERECORD_LIMIT, o.pre_ms);
  // The storage monitor watches the card while recording (word 3 of the recorder's monitor table).
  cmd(MW_REC_SET_MONITOR + 3, static_cast<uintptr_t>(mw_monitor_ids[MW_MON_STORAGE]));
  // The frame-rate monitors compare the encoder's stamps with the recording's frame period: without
  // it every frame looks late.
  for (int mon : {MW_MON_VDSP, MW_MON_AVSYNC}) {
    uintptr_t rate[2] = {MW_MON_PARAM + 0x01, rec_dsp_rate_code(rate_class)};
    if (mw_monitor_ids[mon] >= 0)
      mw_monitor_func(MONITOR_SET_PARAM, static_cast<uint32_t>(mw_monitor_ids[mon]), p(rate));
  }
  // The fade times (after the frame rate, which turns them into frames; the sound fades with them);
  // a recording without clears the last ones, and the recorder's own sound fades stand until then.
  static bool faded;
  if (o.fade_in_ms || o.fade_out_ms || faded) {
    uint32_t fade_in[2] = {0, o.fade_in_ms}, fade_out[2] = {0, o.fade_out_ms};
    cmd(0xBA002017, p(fade_in));
    cmd(0xBA002018, p(fade_out));
    faded = o.fade_in_ms || o.fade_out_ms;
  }
  static bool filtered;
  if (o.mctf || filtered) cmd(0xBA002079, o.mctf ? 1 : 0);
  filtered = o.mctf;
  cmd(0xBA00208B, 255);   // no extension tracks but the one asked for
  if (o.track) {
    uint32_t period[4] = {static_cast<uint32_t>(cmd(0xBA002087, REC_EXT_OWNER_GPS)), 1, 500, 1};
    cmd(0xBA002088, p(period));
  }
}

bool parse(int argc, char** argv, options* o) {
  for (int i = 2; i < argc; i++) {
    const char* a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (size_of(a)) {
      o->size = a;
      continue;
    }
    if (!v) return false;
    if (strcmp(a, "gop") == 0) {
      // M N IDR: anchor distance, pictures per group, groups per IDR picture. The maker box keeps M
      // and N in a byte each, and a group of IDR pictures past 8192 frames no player window holds.
      uint32_t m = 0, n = 0, idr = 0;
      if (i + 3 >= argc || !number(argv[i + 1], &m) || !number(argv[i + 2], &n) || !number(argv[i + 3], &idr) ||
          m < 1 || m > 16 || n < m || n > 255 || idr < 1 || idr > 255 || n * idr > 8192)
        return false;
      o->gop_m = m, o->gop_n = n, o->idr = n * idr;
      i += 3;
      continue;
    }
    // "sound CODING RATE CHANNELS": the codings the audio encoder has, at the rates the codec clocks.
    if (strcmp(a, "sound") == 0 && strcmp(v, "on") != 0 && strcmp(v, "off") != 0) {
      static const struct {
        const char* name;
        uint32_t type;
      } CODINGS[] = {{"aac", 0x20}, {"adpcm", 0x60}, {"pcm", 0x00}};
      static constexpr uint32_t RATES[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
      uint32_t rate = 0, channels = 0;
      const auto* coding =
          std::find_if(std::begin(CODINGS), std::end(CODINGS), [v](const auto& c) { return strcmp(c.name, v) == 0; });
      if (coding == std::end(CODINGS) || i + 3 >= argc || !number(argv[i + 2], &rate) ||
          !number(argv[i + 3], &channels) || std::find(std::begin(RATES), std::end(RATES), rate) == std::end(RATES) ||
          channels < 1 || channels > 2)
        return false;
      o->sound = true, o->sound_type = coding->type, o->sound_rate = rate, o->sound_channels = channels;
      i += 3;
      continue;
    }
    if (strcmp(a, "fade") == 0) {
      // IN OUT, milliseconds each (the recorder keeps them in 16 bits).
      uint32_t in = 0, out = 0;
      if (i + 2 >= argc || !number(argv[i + 1], &in) || !number(argv[i + 2], &out) || in > 10000 || out > 10000)
        return false;
      o->fade_in_ms = in, o->fade_out_ms = out;
      i += 2;
      continue;
    }
    // The options that take a number take only a number.
    uint32_t n = 0;
    bool numeric = strcmp(a, "split") == 0 || strcmp(a, "mode") == 0 || strcmp(a, "limit") == 0 ||
                   strcmp(a, "pre") == 0 || strcmp(a, "second-rate") == 0 || strcmp(a, "thm") == 0;
    if (numeric && !number(v, &n)) return false;
    // And those that take a word, one of their words.
    auto either = [v](const char* one, const char* other) { return strcmp(v, one) == 0 || strcmp(v, other) == 0; };
    if ((strcmp(a, "sound") == 0 || strcmp(a, "track") == 0 || strcmp(a, "stamp") == 0 || strcmp(a, "mctf") == 0) &&
        !either("on", "off"))
      return false;
    if (strcmp(a, "rc") == 0 && !either("cbr", "vbr")) return false;
    if (strcmp(a, "yuv") == 0 && !either("ntsc", "pal")) return false;
    if (strcmp(a, "fmt") == 0 && !either("mp4", "mov") && !either("avi", "dummy")) return false;
    if (strcmp(a, "split") == 0) {
      o->split_s = n;
      if (!o->split_mode) o->split_mode = 3;
    } else if (strcmp(a, "mode") == 0) {
      if (n > MMGR_SPLIT_NEW_MOVIE) return false;   // the recorder's split modes are 0-4
      o->split_mode = n;
    } else if (strcmp(a, "limit") == 0) {
      o->limit_mb = n;
    } else if (strcmp(a, "pre") == 0) {
      o->pre_ms = n;
    } else if (strcmp(a, "thm") == 0) {
      if (n > 2) return false;
      o->thm = n;
    } else if (strcmp(a, "sound") == 0) {
      o->sound = strcmp(v, "on") == 0;
    } else if (strcmp(a, "mctf") == 0) {
      o->mctf = strcmp(v, "on") == 0;
    } else if (strcmp(a, "track") == 0) {
      o->track = strcmp(v, "on") == 0;
    } else if (strcmp(a, "stamp") == 0) {
      o->stamp = strcmp(v, "on") == 0;
    } else if (strcmp(a, "rc") == 0) {
      o->vbr = strcmp(v, "vbr") == 0;
    } else if (strcmp(a, "yuv") == 0) {
      o->yuv_source = strcmp(v, "ntsc") == 0 ? YUV_NTSC : YUV_PAL;
    } else if (strcmp(a, "second") == 0) {
      // WIDTHxHEIGHT, or "off"
      uint32_t w = 0, h = 0;
      if (strcmp(v, "off") != 0 && !size_word(v, 16, 16, 1920, 1088, &w, &h)) return false;
      o->second_w = static_cast<uint16_t>(w);
      o->second_h = static_cast<uint16_t>(h);
    } else if (strcmp(a, "second-rate") == 0) {
      if (n < 64 || n > 20000) return false;
      o->second_kbits = n;
    } else if (strcmp(a, "fmt") == 0) {
      o->format = strcmp(v, "mov") == 0     ? mw_ids.fmt_mov_mux
                  : strcmp(v, "avi") == 0   ? mw_ids.fmt_avi_mux
                  : strcmp(v, "dummy") == 0 ? mw_ids.fmt_dummy_mux
                                            : -1;
    } else {
      return false;
    }
    i++;
  }
  return true;
}

// ---- the date stamp ----
//
// Until the application's stamp exists: the date-time text object drawn into blending area 1 once
// a second while the recorder records, and handed to the recorder as the main stream's area, in the
// lower right corner of the picture.

constexpr uint32_t STAMP_OBJECT = 60, STAMP_SLOT = 653, STAMP_FONT = 35, STAMP_AREA = 1;
constexpr uint32_t STAMP_POOL = 6889962, STAMP_AREA_BYTES = 565248;
// Drawn pixels opaque, the background transparent (palette index 0 behind), 2 x 2 chroma blocks.
constexpr uint32_t STAMP_CONFIG = 0x000000ffu;
constexpr uint32_t STAMP_MARGIN = 16;
constexpr int STAMP_STACK = 16384;

struct stamp_t {
  ID task;
  char shown[32];
  alignas(16) uint8_t stack[STAMP_STACK];
};
stamp_t g_stamp;

// The areas and the object's room, once per recording: its string at the stamp's font fits one line.
bool stamp_setup() {
  cmd(0xBA002058, 1);
  mw_recorder_core_set(0xBA008011, 1);   // regions are checked against the encode size
  if (gblend_pool_size() == 0 && QMP_gobj_grow_gblend(STAMP_POOL) != 0) return false;
  gblend_entry list[GBLEND_AREAS] = {};
  list[STAMP_AREA] = {STAMP_CONFIG, int32_t(STAMP_AREA_BYTES)};
  if (QMP_gobj_free_gblend(GBLEND_AREAS, p(list)) != 0) return false;
  static const uint16_t w[2] = {736, 736}, h[2] = {44, 44};
  QMP_gobj_set_size(STAMP_OBJECT, p(w), p(h));
  return true;
}

// The clock's text drawn and handed over when it changed; false when the GUI could not draw it.
bool stamp_update() {
  calendar_time t{};
  QMP_system_cmd(0xB0000061, p(&t), 0);
  char text[32];
  snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d", int(t.year), int(t.mon + 1), int(t.mday), int(t.hour),
           int(t.min), int(t.sec));
  if (strcmp(text, g_stamp.shown) == 0) return true;
  char16_t wide[32];
  size_t n = 0;
  for (; text[n] && n + 1 < 32; n++) wide[n] = char16_t(text[n]);
  wide[n] = 0;
  QMP_gobj_set_string(static_cast<uintptr_t>(gobj_language()), STAMP_SLOT, p(wide));
  uint8_t* buf[3] = {};
  uint32_t size[2] = {};
  if (QMP_gobj_gblend_draw(STAMP_AREA, STAMP_OBJECT, STAMP_FONT, 0, 0, 0, p(buf), p(size)) != 0) return false;
  const rec_av_ctx_t* c = rec_av_inst(0);
  uint32_t W = c ? c->venc[0].width : 0, H = c ? c->venc[0].height : 0;
  if (W < size[0] + STAMP_MARGIN || H < size[1] + STAMP_MARGIN) return false;
  rec_blend_region r{1,
                     uint16_t((W - size[0] - STAMP_MARGIN) & ~1u),
                     uint16_t((H - size[1] - STAMP_MARGIN) & ~1u),
                     uint16_t(size[0]),
                     uint16_t(size[0]),
                     uint16_t(size[1]),
                     buf[0],
                     buf[1],
                     buf[2]};
  rec_blend_set set{1, 1, {&r, nullptr, nullptr}};
  if (state() != REC_STATE_MRECORD) return true;
  cmd(0xBA002059, p(&set));
  memcpy(g_stamp.shown, text, sizeof text);
  return true;
}

void stamp_task(VP_INT) {
  g_stamp.shown[0] = 0;
  if (!stamp_setup()) {
    printk("t rec: no stamp: the blending areas could not be set up");
    return;
  }
  while (state() == REC_STATE_MRECORD) {
    if (!stamp_update()) {
      printk("t rec: no stamp: the date object could not be drawn (t gui start first)");
      return;
    }
    dly_tsk(20);
  }
}

void start_stamp(quvsh_env* env) {
  if (!g_stamp.task) {
    T_CTSK ct{TA_HLNG, 0, reinterpret_cast<FP>(stamp_task), 70, STAMP_STACK, g_stamp.stack};
    ER_ID t = acre_tsk(&ct);
    if (t <= 0) {
      quvsh_printf(env, "no stamp: no task\n");
      return;
    }
    g_stamp.task = ID(t);
    task_set_name(g_stamp.task, "t rec stamp");
  }
  act_tsk(g_stamp.task);
}

// The last photo's name, narrowed.
void last_photo_name(char (&name)[64]) {
  for (int i = 0; i < 63 && mmgr_photo_report.last[i]; i++) name[i] = static_cast<char>(mmgr_photo_report.last[i]);
}

// ---- photos ----
//
// Until the photo applications exist: "t rec photo" takes the recorder's still capture from preview
// as they will, with the EXIF muxer writing the pictures to the card's DCF folder.

struct photo_opts {
  uint32_t count = 1;
  uint32_t burst = 0;   // pictures of a burst, 0 none
  uint16_t w = 0, h = 0;
  uint16_t thumb_w = 160, thumb_h = 120;
  // Three-picture mode: the still options set, the capture's thumbnail frame (at the thumbnail size,
  // 640 x 480 unless given) becomes the file's screen-nail and a 160 x 120 thumbnail follows into the
  // same file.
  bool three = false;
  // The photo recorder's pipeline (the photo capturer's) instead of the movie recorder's still
  // capture: the movie recorder goes idle first, the photo recorder goes idle after the photo.
  bool photo_pipe = false;
  // The still preview first, as a shutter's half press asks for it: the image pipeline meters the
  // still (its still 3A) and locks (state 3), and the capture goes on from the lock.
  bool lock = false;
};

bool parse_photo(int argc, char** argv, photo_opts* o) {
  bool thumb = false;
  for (int i = 2; i < argc; i += 2) {
    const char* a = argv[i];
    if (strcmp(a, "3pic") == 0 || strcmp(a, "lock") == 0) {
      (a[0] == '3' ? o->three : o->lock) = true;
      i--;
      continue;
    }
    // Every other option takes one word.
    if (i + 1 >= argc) return false;
    const char* v = argv[i + 1];
    if (strcmp(a, "pipe") == 0) {
      if (strcmp(v, "photo") != 0 && strcmp(v, "movie") != 0) return false;
      o->photo_pipe = strcmp(v, "photo") == 0;
    } else if (strcmp(a, "count") == 0) {
      if (!number(v, &o->count) || o->count < 1 || o->count > 255) return false;
    } else if (strcmp(a, "burst") == 0) {
      if (!number(v, &o->burst) || o->burst < 2 || o->burst > 9) return false;
    } else if (strcmp(a, "size") == 0) {
      uint32_t w = 0, h = 0;
      // The DSP's still is at most 4608 wide (what its still decoder takes back).
      if (!size_word(v, 64, 48, 4608, 3456, &w, &h)) return false;
      o->w = static_cast<uint16_t>(w);
      o->h = static_cast<uint16_t>(h);
    } else if (strcmp(a, "thumb") == 0) {
      // The recorder takes widths of 32s below 720 (it answers any other with 160 x 120).
      uint32_t w = 0, h = 0;
      if (!size_word(v, 32, 24, 704, 528, &w, &h)) return false;
      o->thumb_w = static_cast<uint16_t>(w);
      o->thumb_h = static_cast<uint16_t>(h);
      thumb = true;
    } else {
      return false;
    }
  }
  // The shared file holds one picture.
  if (o->three && (o->burst || o->count != 1)) return false;
  if (o->three && !thumb) o->thumb_w = 640, o->thumb_h = 480;
  return true;
}

int photo_on(quvsh_env* env, const photo_opts& o);

int photo(quvsh_env* env, int argc, char** argv) {
  photo_opts o;
  if (!parse_photo(argc, argv, &o)) {
    quvsh_printf(env,
                 "usage: t rec photo [count N] [burst N] [size WxH] [thumb WxH] [3pic] [lock] [pipe photo|movie]\n");
    return -1;
  }
  if (!o.photo_pipe) return photo_on(env, o);
  take();
  if (state() != REC_STATE_IDLE && exec(MW_REC_EXEC_IDLE, REC_STATE_IDLE) != 0) {
    quvsh_printf(env, "recorder busy (state %d)\n", static_cast<int>(state()));
    return -1;
  }
  int movie = g_rec_id;
  g_rec_id = mw_ids.rec_sm[3];
  int r = photo_on(env, o);
  // A capture that never ended waits in state 4 (or 3) for the request that ends it.
  int32_t now = state();
  if (now != REC_STATE_IDLE && now != REC_STATE_PREVIEW) exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
  if (state() != REC_STATE_IDLE) exec(MW_REC_EXEC_IDLE, REC_STATE_IDLE);
  g_rec_id = movie;
  return r;
}

int photo_on(quvsh_env* env, const photo_opts& o) {
  int32_t s = state();
  if (s != REC_STATE_IDLE && s != REC_STATE_PREVIEW) {
    quvsh_printf(env, "recorder busy (state %d)\n", static_cast<int>(s));
    return -1;
  }
  play_console_stop();
  bool card = media_setup() == 0;
  if (s == REC_STATE_IDLE) {
    configure(options{});
    if (exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW) != 0) {
      quvsh_printf(env, "photo refused: no preview\n");
      return -1;
    }
  }
  // Either recorder's capture from preview writes the photo kind.
  uintptr_t ff[4] = {REC_KIND_PICTURE, static_cast<uintptr_t>(mw_ids.fmt_exif_mux), 0, p(u"JPG")};
  cmd(MW_REC_SET_FILE_FORMAT, p(ff));
  uintptr_t st[4] = {REC_KIND_PICTURE, static_cast<uintptr_t>(mw_ids.str_fio), 0, 0};
  cmd(MW_REC_SET_STREAM, p(st));
  rec_enc_cfg still{2, o.w, o.h, 1, 0, 0};
  cmd(MW_REC_SET_ENCODER_CONFIG, p(&still));
  uint32_t thumb[2] = {o.thumb_w, o.thumb_h};
  if (cmd(0xBA002027, p(thumb)) != 0)
    quvsh_printf(env, "photo: thumbnail 160x120 (%ux%u refused)\n", o.thumb_w, o.thumb_h);
  cmd(0xBA002010, o.count);
  mmgr_photo_report_t before = mmgr_photo_report;
  // A burst: the still option with the burst count; each picture ends in state 3 and the next is
  // asked for from there, the last request for preview ends the capture.
  uint32_t shots = o.burst ? o.burst : 1, want = o.burst ? o.burst : o.count;

  // A normal still (a raw encode before may have left its mode).
  cmd(0xBA002002, o.burst ? 1u | 0x8u : 1u);
  if (o.burst) mw_recorder_core_set(0xBA008006, o.burst);
  // Three-picture mode: two pictures into one file.
  if (o.three) {
    mw_recorder_core_set(0xBA008004, 1);
    want = 2;
  }
  int32_t r = 0;
  bool ended = true;
  if (o.lock) {
    // The lock may follow the still preview before the request's answer is read.
    exec(MW_REC_EXEC_STILL_PREVIEW, REC_STATE_STILL_PREVIEW);
    for (int i = 0; i < 60 && state() == REC_STATE_STILL_PREVIEW; i++) dly_tsk(50);
    if (state() != REC_STATE_FLOCK) {
      quvsh_printf(env, "photo: no still lock (recorder state %d)\n", static_cast<int>(state()));
      r = -1;
    }
  }
  for (uint32_t k = 0; k < shots && r == 0 && ended; k++) {
    uint32_t word = uint32_t{MW_REC_EXEC_CAPTURE} | REC_TRANSIT_SIGNAL | (k ? 0u : uint32_t{REC_TRANSIT_DIRECT});
    r = mw_recorder_func(word, static_cast<uintptr_t>(g_rec_id), 0);
    // The capture ends (in preview, or in state 3 for a burst's picture) once its pictures are on the
    // card.
    ended = false;
    uint32_t files = before.files + (o.burst ? k + 1 : want);
    int32_t rest = o.burst ? REC_STATE_FLOCK : REC_STATE_PREVIEW;
    for (int i = 0; i < 300 && !ended; i++) {
      dly_tsk(50);
      const mmgr_photo_report_t& now = mmgr_photo_report;
      int32_t st = state();
      bool done = now.files >= files || now.flushed > before.flushed || now.no_space > before.no_space;
      // The shared file's second picture is written after the capture is back in preview, and so
      // may the photo recorder's pictures be (its capture does not wait for them).
      bool later = o.three || (o.photo_pipe && r == 0);
      ended = (done && st == rest) || (st == REC_STATE_PREVIEW && !later);
    }
  }
  if (o.three) {
    mw_recorder_core_set(0xBA008004, 0);
    // The thumbnail's DSP session ends after its picture is on the card, and its object then goes.
    for (int i = 0; i < 50 && (dsp_get_enc_state() != 0 || spare_object_held()); i++) dly_tsk(20);
  }
  int32_t burst_state = state();
  if (o.burst) {
    cmd(0xBA002002, 1);
    mw_recorder_core_set(0xBA008006, 0);
    if (state() == REC_STATE_FLOCK) exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
  }
  if (r != 0 || !ended || mmgr_photo_report.files < before.files + want) {
    if (!card || rec_free_space_kb() == 0)
      quvsh_printf(env, "photo refused: no card\n");
    else if (mmgr_photo_report.no_space > before.no_space || !rec_core.capture_space)
      quvsh_printf(env, "photo refused: not enough free space\n");
    else
      quvsh_printf(env, "photo failed (recorder state %d)\n", static_cast<int>(state()));
    return -1;
  }
  if (o.burst) quvsh_printf(env, "burst of %u: recorder state %d after it\n", o.burst, static_cast<int>(burst_state));
  char name[64] = {};
  last_photo_name(name);
  quvsh_printf(env, "photo: %s, recorder state %d\n", name, static_cast<int>(state()));
  return 0;
}

// The raw capture's settings: "size WxH" (the capture size of raw pictures, encoder configuration
// action 4; 0x0 none) and "quality A B" (the raw-quality command's pair); false on a bad word.
bool raw_settings(int argc, char** argv) {
  for (int i = 2; i < argc; i++) {
    if (strcmp(argv[i], "size") == 0 && i + 1 < argc) {
      uint32_t w = 0, h = 0;
      if (strcmp(argv[i + 1], "0x0") != 0 && !size_word(argv[i + 1], 64, 48, 4608, 3456, &w, &h)) return false;
      rec_enc_cfg raw{4, static_cast<uint16_t>(w), static_cast<uint16_t>(h), 1, 0, 0};
      cmd(MW_REC_SET_ENCODER_CONFIG, p(&raw));
      i++;
    } else if (strcmp(argv[i], "quality") == 0 && i + 2 < argc) {
      uint32_t q[2] = {};
      if (!number(argv[i + 1], &q[0]) || !number(argv[i + 2], &q[1])) return false;
      if (cmd(0xBA002041, p(q)) != 0) return false;
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

// The raw capture's settings when any is set.
void report_raw_settings(quvsh_env* env) {
  const rec_av_ctx_t* c = rec_av_inst(0);
  if (!c) return;
  rec_raw_quality_t q = rec_raw_quality(c->raw_capture);
  if (c->raw_w || q.a || q.b)
    quvsh_printf(env, "raw capture: size %ux%u, quality %u %u\n", c->raw_w, c->raw_h, q.a, q.b);
}

// "t rec raw [size WxH] [quality A B]": the raw picture of a capture from preview, its three
// addresses, and its width x height x 2 bytes written to D:\RAW.RAW; then its end.
int raw(quvsh_env* env, int argc, char** argv) {
  int32_t s = state();
  if (s != REC_STATE_IDLE && s != REC_STATE_PREVIEW) {
    quvsh_printf(env, "recorder busy (state %d)\n", static_cast<int>(s));
    return -1;
  }
  if (!raw_settings(argc, argv)) {
    quvsh_printf(env, "usage: t rec raw [size WxH|0x0] [quality A B]\n");
    return -1;
  }
  play_console_stop();
  media_setup();
  if (s == REC_STATE_IDLE) {
    configure(options{});
    exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
  }
  uintptr_t ff[4] = {REC_KIND_STILL, static_cast<uintptr_t>(mw_ids.fmt_exif_mux), 0, p(u"JPG")};
  cmd(MW_REC_SET_FILE_FORMAT, p(ff));
  uint32_t words[4] = {REC_TRANSIT_DIRECT, 0, 0, 0};
  if (cmd(0xBA00201C, p(words)) != 0) {
    quvsh_printf(env, "raw refused (recorder state %d)\n", static_cast<int>(state()));
    return -1;
  }
  uint32_t addr = 0, pitch = 0, w = 0, h = 0;
  dsp_get_raw_pic_info(&addr, &pitch, &w, &h);
  uint32_t bytes = w * h * 2;
  int was = ff_is_unicode();
  ff_set_my_unicode(1);
  FF_FILE* f = addr && bytes ? ff_fopen(u"D:\\RAW.RAW", u"w") : nullptr;
  uint32_t wrote = 0;
  if (f) {
    wrote = static_cast<uint32_t>(ff_fwrite(dram_ptr(words[1]), 1, bytes, f));
    ff_fclose(f);
  }
  ff_set_my_unicode(was);
  cmd(0xBA00201D, 0);
  for (int i = 0; i < 100 && state() != REC_STATE_PREVIEW; i++) dly_tsk(20);
  quvsh_printf(env, "raw: 0x%08x 0x%08x 0x%08x, %ux%u, %u bytes in D:\\RAW.RAW, recorder state %d\n", words[1],
               words[2], words[3], w, h, wrote, static_cast<int>(state()));
  return wrote == bytes && bytes ? 0 : -1;
}

// "t rec mjpeg N": a motion-JPEG capture from preview of N pictures (1-255), each a JPEG file of
// the still's kind; the capture ends in preview when its context has written them.
int mjpeg_capture(quvsh_env* env, int argc, char** argv) {
  uint32_t n = 0;
  if (argc < 3 || !number(argv[2], &n) || n == 0 || n > 255) {
    quvsh_printf(env, "usage: t rec mjpeg N (1-255)\n");
    return -1;
  }
  uint32_t files = 0, dropped = 0;
  int r = rec_console_mjpeg(n, 0, &files, &dropped);
  if (r == -2) {
    quvsh_printf(env, "recorder busy (state %d)\n", static_cast<int>(state()));
    return -1;
  }
  char name[64] = {};
  last_photo_name(name);
  quvsh_printf(env, "mjpeg: %u files, %u dropped, last %s, recorder state %d\n", files, dropped, files ? name : "-",
               static_cast<int>(state()));
  return r;
}

// "WHAT: NAME" of the last picture file written.
void print_last_picture(quvsh_env* env, const char* what) {
  char name[64] = {};
  last_photo_name(name);
  quvsh_printf(env, "%s: %s\n", what, name);
}

// "t rec piv": a picture taken while recording, into a JPEG file beside the movie's.
int piv(quvsh_env* env) {
  if (state() != REC_STATE_MRECORD) {
    quvsh_printf(env, "piv refused: not recording (recorder state %d)\n", static_cast<int>(state()));
    return -1;
  }
  uintptr_t ff[4] = {REC_KIND_PIV, static_cast<uintptr_t>(mw_ids.fmt_exif_mux), 0, p(u"JPG")};
  cmd(MW_REC_SET_FILE_FORMAT, p(ff));
  uintptr_t st[4] = {REC_KIND_PIV, static_cast<uintptr_t>(mw_ids.str_fio), 0, 0};
  cmd(MW_REC_SET_STREAM, p(st));
  uint32_t before = mmgr_photo_report.files;
  if (cmd(0xBA002009, 0) != 0) {
    quvsh_printf(env, "piv refused\n");
    return -1;
  }
  for (int i = 0; i < 100 && mmgr_photo_report.files == before; i++) dly_tsk(50);
  if (mmgr_photo_report.files == before) {
    quvsh_printf(env, "piv failed: no picture\n");
    return -1;
  }
  print_last_picture(env, "piv");
  return 0;
}

// "t rec pbcap [side|frame]": a picture of the movie "t play FILE pause S" holds on show, as a photo
// (or, with "side", the movie's THM file beside it); with "frame" the photo the photo player holds
// frozen (a composed photo) as a photo.
int pbcap(quvsh_env* env, int argc, char** argv) {
  uint32_t mode = argc > 2 && strcmp(argv[2], "side") == 0 ? 1 : 0;
  bool frame = argc > 2 && strcmp(argv[2], "frame") == 0;
  uint32_t before = mmgr_photo_report.files;
  if (frame ? QMP_play_capture_frame() != 0 : QMP_play_capture_still(mode) != 0) {
    quvsh_printf(env, frame ? "pbcap refused: no frozen photo\n" : "pbcap refused: no paused movie\n");
    return -1;
  }
  if (mmgr_photo_report.files == before) {
    quvsh_printf(env, "pbcap failed: no picture\n");
    return -1;
  }
  print_last_picture(env, "pbcap");
  return 0;
}

// "t rec box on|off": a processing function of the preview YUV processor (as an application would
// register one) that draws a white box over the second quarter of the preview picture, across and
// down, while the DSP encodes: the panel shows what the function drew.
void draw_box(rec_preview_picture_t* pic) {
  uint32_t w = pic->width, h = pic->height, pitch = pic->pitch;
  if (!w || !h || !pitch || w > pitch) return;
  for (uint32_t y = h / 4; y < h / 2; y++) memset(dram_ptr(pic->y + y * pitch + w / 4), 235, w / 4);
  for (uint32_t y = h / 8; y < h / 4; y++) memset(dram_ptr(pic->uv + y * pitch + (w / 4 & ~1u)), 128, w / 4 & ~1u);
}
const rec_preview_reg_t BOX{draw_box};
int g_box_slot = -1;

int box(quvsh_env* env, int argc, char** argv) {
  bool on = argc > 2 && strcmp(argv[2], "on") == 0;
  if (argc != 3 || (!on && strcmp(argv[2], "off") != 0)) {
    quvsh_printf(env, "usage: t rec box on|off\n");
    return -1;
  }
  if (g_box_slot < 0) g_box_slot = mw_recorder_func(0xBA00206C, 0, p(&BOX));
  if (g_box_slot < 0) {
    quvsh_printf(env, "box refused: no processing slot\n");
    return -1;
  }
  uint32_t enable[2] = {static_cast<uint32_t>(g_box_slot), on ? 1u : 0u};
  int r = mw_recorder_func(0xBA00206D, 0, p(enable));
  quvsh_printf(env, "box %s (slot %d)\n", on ? "on" : "off", g_box_slot);
  return r;
}

// "t rec sound SECONDS [pcm|adpcm] [1|2]": a sound file of the sound recorder (a WAV by the dummy
// muxer) on the card, with the movie recorder idle meanwhile.
int sound(quvsh_env* env, int argc, char** argv) {
  uint32_t seconds = 0, channels = 0;
  const char* coding = argc > 3 ? argv[3] : "pcm";
  bool pcm = strcmp(coding, "pcm") == 0, adpcm = strcmp(coding, "adpcm") == 0;
  if (argc < 3 || argc > 5 || !number(argv[2], &seconds) || seconds == 0 || seconds > 3600 || !(pcm || adpcm) ||
      (argc == 5 && (!number(argv[4], &channels) || channels < 1 || channels > 2))) {
    quvsh_printf(env, "usage: t rec sound SECONDS [pcm|adpcm] [1|2]\n");
    return -1;
  }
  int32_t busy = state();
  int r = rec_console_sound(seconds, pcm, channels);
  int32_t now = mw_recorder_func(MW_REC_GET_STATE, static_cast<uintptr_t>(mw_ids.rec_sm[1]), 0);
  if (r == -2) {
    quvsh_printf(env, "recorder busy (state %d)\n", static_cast<int>(busy));
  } else if (r == -3) {
    quvsh_printf(env, "sound refused: no card in D:\n");
  } else if (r == -4) {
    quvsh_printf(env, "sound refused (sound recorder state %d)\n", static_cast<int>(now));
  } else if (r == -5) {
    quvsh_printf(env, "sound recorder state %d, no file\n", static_cast<int>(now));
  } else {
    char name[64] = {};
    mw_wstr_to_str(rec_sound_report.last, name);
    quvsh_printf(env, "sound recorder state %d, %s\n", static_cast<int>(now), name);
  }
  return r == 0 ? 0 : -1;
}

// "t rec pccam h264|mjpeg SECONDS [240|720|1080] [ext] [sound]": the PC-camera recorder's H.264
// stream or motion JPEG (see rec_console_pccam).
int pccam(quvsh_env* env, int argc, char** argv) {
  uint32_t seconds = 0;
  const char* size = "240";
  bool mjpeg = argc >= 3 && strcmp(argv[2], "mjpeg") == 0;
  bool ext = false, sound = false, still = false,
       ok = argc >= 4 && (mjpeg || strcmp(argv[2], "h264") == 0) && number(argv[3], &seconds) && seconds > 0 &&
            seconds <= 3600;
  for (int i = 4; ok && i < argc; i++) {
    if (strcmp(argv[i], "ext") == 0)
      ext = true;
    else if (strcmp(argv[i], "sound") == 0)
      sound = true;
    else if (strcmp(argv[i], "still") == 0 && !mjpeg)
      still = true;
    else if (size_of(argv[i]))
      size = argv[i];
    else
      ok = false;
  }
  if (!ok) {
    quvsh_printf(env, "usage: t rec pccam h264|mjpeg SECONDS [240|720|1080] [ext] [sound] [still]\n");
    return -1;
  }
  int32_t busy = state();
  uint32_t frames = 0, encoded = 0;
  bool got = false;
  int r = rec_console_pccam(size, seconds, ext, &frames, &encoded, mjpeg, sound, still ? &got : nullptr);
  if (still && got)
    print_last_picture(env, "still");
  else if (still)
    quvsh_printf(env, "still: -\n");
  if (r == -2)
    quvsh_printf(env, "recorder busy (state %d)\n", static_cast<int>(busy));
  else if (r == -3)
    quvsh_printf(env, "pccam refused: no card in D:\n");
  else if (r != 0)
    quvsh_printf(env, "pccam refused\n");
  else if (mjpeg)
    quvsh_printf(env, "pccam state %d, %u pictures\n",
                 static_cast<int>(mw_recorder_func(MW_REC_GET_STATE, static_cast<uintptr_t>(mw_ids.rec_sm[2]), 0)),
                 frames);
  else
    quvsh_printf(env, "pccam state %d, %u frames, %u encoded\n",
                 static_cast<int>(mw_recorder_func(MW_REC_GET_STATE, static_cast<uintptr_t>(mw_ids.rec_sm[2]), 0)),
                 frames, encoded);
  return r == 0 ? 0 : -1;
}

void usage(quvsh_env* env) {
  quvsh_printf(
      env,
      "usage: t rec start [720|1080|240] [split SECONDS] [mode 0-4] [limit MB] [pre MS] [fmt mp4|mov|avi|dummy]\n"
      "                   [sound on|off|aac RATE 1|2|adpcm RATE 1|2|pcm RATE 1|2] [rc cbr|vbr] [track on|off]\n"
      "                   [second WxH|off] [second-rate KBITS] [fade IN_MS OUT_MS]\n"
      "                   [mctf on|off] [yuv ntsc|pal]\n"
      "                   [gop M N IDR] [stamp on|off] [thm 0|1|2]\n"
      "       t rec stop | idle | preview | state | pool | split | pause | resume | rate KBITS\n"
      "       t rec photo [count N] [burst N] [size WxH] [thumb WxH] [3pic] [pipe photo|movie] | piv | mjpeg N\n"
      "       t rec raw [size WxH|0x0] [quality A B]\n"
      "       t rec pbcap [side|frame]\n"
      "       t rec box on|off\n"
      "       t rec sound SECONDS [pcm|adpcm] [1|2]\n"
      "       t rec pccam h264|mjpeg SECONDS [240|720|1080] [ext] [sound] [still]\n");
}

int t_rec_main(quvsh_env* env, int argc, char** argv) {
  if (argc < 2) {
    usage(env);
    return -1;
  }
  const char* what = argv[1];
  if (strcmp(what, "state") == 0) {
    quvsh_printf(env, "recorder state %d\n", static_cast<int>(state()));
    if (state() == REC_STATE_MRECORD) report_dropped(env);
    report_raw_settings(env);
    return 0;
  }
  if (strcmp(what, "pool") == 0) {
    // What a recording's or a capture's buffers could be given now.
    quvsh_printf(env, "IAV pool: %u KB in its largest free block\n",
                 static_cast<unsigned>(mw_iav_mem_max_free() / 1024));
    return 0;
  }
  if (strcmp(what, "start") == 0) {
    options o;
    if (!parse(argc, argv, &o)) {
      usage(env);
      return -1;
    }
    bool first = !g_console_holds;
    take();
    int32_t s = state();
    if (s == REC_STATE_PRERECORD) {
      int r = exec(MW_REC_EXEC_RECORD, REC_STATE_MRECORD);
      quvsh_printf(env, "recorder state %d\n", static_cast<int>(state()));
      return r;
    }
    // A lost input leaves the recorder in 10, which takes idle: the start sets the input up again.
    if (s == REC_STATE_NO_SIGNAL && exec(MW_REC_EXEC_IDLE, REC_STATE_IDLE) == 0) s = REC_STATE_IDLE;
    if (s != REC_STATE_IDLE && s != REC_STATE_PREVIEW) {
      quvsh_printf(env, "recorder busy (state %d)\n", static_cast<int>(s));
      return -1;
    }
    // The application's preview: the console takes the recorder from idle, as it configures it there.
    if (first && s == REC_STATE_PREVIEW && exec(MW_REC_EXEC_IDLE, REC_STATE_IDLE) == 0) s = REC_STATE_IDLE;
    play_console_stop();   // a picture the console's player left on show
    bool card = media_setup() == 0;
    configure(o);
    g_limit_mb = o.limit_mb;
    if (s == REC_STATE_IDLE) exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
    if (card) wait_for_card();
    int r = card && state() != REC_STATE_NO_SIGNAL ? 0 : -1;
    if (r == 0)
      r = o.pre_ms ? exec(MW_REC_EXEC_PRERECORD, REC_STATE_PRERECORD) : exec(MW_REC_EXEC_RECORD, REC_STATE_MRECORD);
    // A recording whose first file cannot be made records nothing: back to preview.
    if (r == 0 && !o.pre_ms && !first_file_opened()) {
      exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
      r = -1;
    }
    if (r != 0) say_why_refused(env, o);
    if (r == 0 && o.stamp && !o.pre_ms) start_stamp(env);
    quvsh_printf(env, "recorder state %d\n", static_cast<int>(state()));
    return r;
  }
  if (strcmp(what, "stop") == 0 || strcmp(what, "preview") == 0) {
    const rec_av_ctx_t* c = rec_av_inst(0);
    bool thm = c && c->rec_thm && state() == REC_STATE_MRECORD;
    uint32_t files = mmgr_photo_report.files;
    int r = exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
    // The record thumbnail is written after the stop: its file (and the DSP's session, and its
    // object's going) first.
    for (int i = 0;
         thm && i < 100 && (mmgr_photo_report.files == files || dsp_get_enc_state() != 0 || spare_object_held()); i++)
      dly_tsk(20);
    if (thm && mmgr_photo_report.files != files) {
      char name[64] = {};
      last_photo_name(name);
      quvsh_printf(env, "thumbnail: %s\n", name);
    }
    report_stop(env);
    return r;
  }
  if (strcmp(what, "idle") == 0) {
    // A still preview (or its 3A's lock) takes no request for idle: the video preview first.
    if (state() == REC_STATE_STILL_PREVIEW || state() == REC_STATE_FLOCK) exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
    int r = exec(MW_REC_EXEC_IDLE, REC_STATE_IDLE);
    quvsh_printf(env, "recorder state %d\n", static_cast<int>(state()));
    return r;
  }
  if (strcmp(what, "split") == 0) return cmd(MW_REC_SPLIT_NOW, 0);
  if (strcmp(what, "photo") == 0) return photo(env, argc, argv);
  if (strcmp(what, "box") == 0) return box(env, argc, argv);
  if (strcmp(what, "piv") == 0) return piv(env);
  if (strcmp(what, "raw") == 0) return raw(env, argc, argv);
  if (strcmp(what, "mjpeg") == 0) return mjpeg_capture(env, argc, argv);
  if (strcmp(what, "pbcap") == 0) return pbcap(env, argc, argv);
  if (strcmp(what, "sound") == 0) return sound(env, argc, argv);
  if (strcmp(what, "pccam") == 0) return pccam(env, argc, argv);
  if (strcmp(what, "pause") == 0) {
    const uint64_t* t = nullptr;
    int r = cmd(MW_REC_PAUSE, p(&t));
    quvsh_printf(env, "recorder paused after %u ms\n", t ? static_cast<unsigned>(*t / 90) : 0u);
    return r;
  }
  if (strcmp(what, "resume") == 0) {
    int r = cmd(MW_REC_RESUME, 0);
    if (r != 0) quvsh_printf(env, "recorder not resumed\n");
    return r;
  }
  uint32_t kbits = 0;
  if (strcmp(what, "rate") == 0 && argc == 3 && number(argv[2], &kbits) && kbits <= UINT32_MAX / 1000) {
    // The new rate against the configured one, which the DSP scales while it encodes.
    uint32_t want = kbits * 1000;
    rec_av_ctx_t* c = rec_av_inst(0);
    uint32_t rates[2] = {want, c ? c->venc[0].avg_bitrate : 0};
    int r = cmd(MW_REC_SET_BRATE_REALTIME, p(rates));
    if (r != 0) quvsh_printf(env, "bit rate not changed\n");
    return r;
  }
  usage(env);
  return -1;
}

// Before the power goes a recording is stopped, so that its file is closed whole.
void stop_before_poweroff(quvsh_env* env) {
  int32_t s = state();
  if (s != REC_STATE_MRECORD && s != REC_STATE_PRERECORD) return;
  quvsh_printf(env, "stopping the recording before power-off\n");
  exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
  // The asynchronous stream writes a closed file's last banks after the close: until they are on the
  // card the file is not whole.
  const mw_stream_ops_t* aio = nullptr;
  mw_stream_func(MW_STREAM_LOOKUP, static_cast<uint32_t>(mw_ids.str_aio), reinterpret_cast<uintptr_t>(&aio));
  if (aio && aio->func) aio->func(MW_STREAM_SPECIAL + 0x01, 0);
  report_stop(env);
}

}   // namespace

void rec_tcmd_init() {
  // The build's image-quality tables, loaded as the application's start-up loads its own: once a run,
  // at start-up (the 3A parameters carry the enables, which the console may switch before a recording).
  for (uint32_t i = 0; i < 4; i++)
    if (mw_image_link.iq_tables[i]) mw_sensorimg_func(0xB6000820u + i, p(mw_image_link.iq_tables[i]), 0);
  quvsh_t_cmd_add("rec", t_rec_main);
  quvsh_poweroff_hook_add(stop_before_poweroff);
}

int rec_console_movie_thumb(const char16_t* movie, uint16_t w, uint16_t h) {
  take();
  int32_t s = state();
  if (s != REC_STATE_IDLE && s != REC_STATE_PREVIEW) return -2;
  play_console_stop();
  if (media_setup() != 0) return -1;
  if (s == REC_STATE_IDLE) {
    configure(options{});
    if (exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW) != 0) return -1;
    // The preview's first picture.
    QMP_system_cmd(0xB0000024, 2, 100);
  }
  thumbnail_kind();
  mmgr_photo_report_t before = mmgr_photo_report;
  rec_av_ctx_t* c = rec_av_inst(0);
  if (!c || rec_thumb_for_movie(c, movie, w, h) != 0) return -1;
  // The context ends once the editor has the picture in the movie, or has refused it; then the
  // DSP's session, and the picture's object goes.
  for (int i = 0; i < 150; i++) {
    const mmgr_photo_report_t& now = mmgr_photo_report;
    if ((now.files != before.files || now.flushed != before.flushed) && dsp_get_enc_state() == 0 &&
        !spare_object_held())
      break;
    dly_tsk(20);
  }
  return mmgr_photo_report.files != before.files ? 0 : -1;
}

int rec_console_media_setup() { return media_setup(); }
void rec_console_leave_media_to_app() { g_media_by_app = true; }
void rec_console_configure(const rec_console_opts& o) { configure(o); }
int32_t rec_console_exec(uint32_t word, int32_t want) { return exec(word, want); }

int64_t rec_console_seconds_ms(const char* text, int64_t max_s) {
  int64_t whole = 0, frac = 0, scale = 1000;
  const char* p = text;
  if (!*p) return -1;
  for (; *p >= '0' && *p <= '9'; p++) {
    whole = whole * 10 + (*p - '0');
    if (whole > max_s) return -1;
  }
  if (*p == '.')
    for (p++; *p >= '0' && *p <= '9'; p++)
      if (scale > 1) frac += (*p - '0') * (scale /= 10);
  return *p ? -1 : whole * 1000 + frac;
}
int32_t rec_console_state() { return state(); }
bool rec_console_holds_recorder() { return g_console_holds; }
bool rec_console_app_enter() {
  if (g_console_holds) return false;
  g_app_requests = g_app_requests + 1;
  return true;
}
void rec_console_app_leave() { g_app_requests = g_app_requests - 1; }

int rec_console_sound(uint32_t seconds, bool pcm, uint32_t channels) {
  if (!channels) channels = pcm ? 2 : 1;
  int id = mw_ids.rec_sm[1];
  take();
  if (state() != REC_STATE_IDLE && exec(MW_REC_EXEC_IDLE, REC_STATE_IDLE) != 0) return -2;
  play_console_stop();
  if (media_setup() != 0) return -3;
  wait_for_card();
  auto sound_cmd = [id](uint32_t c, uintptr_t a) { return mw_recorder_func(c, static_cast<uintptr_t>(id), a); };
  uintptr_t ff[4] = {0, static_cast<uintptr_t>(mw_ids.fmt_dummy_mux), 0, p(u"WAV")};
  sound_cmd(MW_REC_SET_FILE_FORMAT, p(ff));
  uintptr_t st[4] = {0, static_cast<uintptr_t>(mw_ids.str_aio), 0, 0};
  sound_cmd(MW_REC_SET_STREAM, p(st));
  uint32_t audio[4] = {pcm ? 0x00u : 0x60u, 0, 48000, channels};
  sound_cmd(MW_REC_SET_AUDIO, p(audio));
  uint32_t files = rec_sound_report.files;
  // The recorder reaches its state when the first frames are in the file, a second or two after the
  // encoder started: the length counts from the request.
  uint32_t asked = now_ms();
  if (exec_on(id, MW_REC_EXEC_SOUND, REC_STATE_SOUND_RECORD) != 0) return -4;
  uint32_t gone = now_ms() - asked;
  if (gone < seconds * 1000) dly_tsk(seconds * 1000 - gone);
  int r = exec_on(id, MW_REC_EXEC_IDLE, REC_STATE_IDLE);
  if (rec_sound_report.files == files) return -5;
  return r == 0 ? 0 : -1;
}

int rec_console_mjpeg(uint32_t n, int32_t format, uint32_t* files, uint32_t* dropped) {
  *files = *dropped = 0;
  int32_t s = state();
  if (s != REC_STATE_IDLE && s != REC_STATE_PREVIEW) return -2;
  take();
  play_console_stop();
  media_setup();
  if (s == REC_STATE_IDLE) {
    configure(options{});
    if (exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW) != 0) return -1;
  }
  uintptr_t ff[4] = {REC_KIND_STILL, static_cast<uintptr_t>(format ? format : mw_ids.fmt_exif_mux), 0, p(u"JPG")};
  cmd(MW_REC_SET_FILE_FORMAT, p(ff));
  uintptr_t st[4] = {REC_KIND_STILL, static_cast<uintptr_t>(mw_ids.str_fio), 0, 0};
  cmd(MW_REC_SET_STREAM, p(st));
  cmd(0xBA002010, n);
  cmd(0xBA002002, 0x10000);
  mmgr_photo_report_t before = mmgr_photo_report;
  uint32_t word = uint32_t{MW_REC_EXEC_CAPTURE} | REC_TRANSIT_SIGNAL | REC_TRANSIT_DIRECT;
  int32_t r = mw_recorder_func(word, static_cast<uintptr_t>(g_rec_id), 0);
  // The capture is in state 4 while its pictures are written; their context's end brings preview.
  for (int i = 0; i < 300 && r == 0 && state() != REC_STATE_PREVIEW; i++) dly_tsk(50);
  cmd(0xBA002002, 1);
  cmd(0xBA002010, 1);
  *files = mmgr_photo_report.files - before.files;
  *dropped = mmgr_photo_report.dropped - before.dropped;
  return r == 0 && *files + *dropped == n && state() == REC_STATE_PREVIEW ? 0 : -1;
}

int rec_console_pccam(const char* size, uint32_t seconds, bool ext, uint32_t* frames, uint32_t* encoded, bool mjpeg,
                      bool sound, bool* still) {
  // Pictures and sound frames go out one by one behind their records: a file would hold them mixed,
  // with nothing to part them.
  if (mjpeg && sound && !ext) return -1;
  if (still && mjpeg) return -1;
  if (still) *still = false;
  take();
  if (state() != REC_STATE_IDLE && exec(MW_REC_EXEC_IDLE, REC_STATE_IDLE) != 0) return -2;
  play_console_stop();
  bool card = media_setup() == 0;
  if (!ext && !card) return -3;
  if (card) wait_for_card();
  int movie = g_rec_id;
  g_rec_id = mw_ids.rec_sm[2];
  options o;
  o.size = size;
  o.sound = sound;
  // Motion JPEG's sound is the microphone's PCM, as the webcam's audio function carries it, and it
  // goes with the pictures through the custom muxer (the dummy muxer writes pictures alone).
  bool mjpeg_sound = mjpeg && sound;
  if (mjpeg_sound) o.sound_type = 0x00;
  configure(o);
  // Kind 1 the H.264 stream's output, kind 3 the motion JPEG's.
  uintptr_t kind = mjpeg ? 3 : 1;
  int32_t format = mjpeg_sound ? mw_ids.fmt_custom_mux : mw_ids.fmt_dummy_mux;
  uintptr_t ff[4] = {kind, static_cast<uintptr_t>(format), 0, p(mjpeg ? u"MJPG" : u"H264")};
  cmd(MW_REC_SET_FILE_FORMAT, p(ff));
  uintptr_t st[4] = {kind, static_cast<uintptr_t>(ext ? mw_ids.str_ext : mw_ids.str_aio), 0, 0};
  cmd(MW_REC_SET_STREAM, p(st));
  if (still) {
    uintptr_t sf[4] = {REC_KIND_STILL, static_cast<uintptr_t>(mw_ids.fmt_exif_mux), 0, p(u"JPG")};
    cmd(MW_REC_SET_FILE_FORMAT, p(sf));
    uintptr_t ss[4] = {REC_KIND_STILL, static_cast<uintptr_t>(mw_ids.str_fio), 0, 0};
    cmd(MW_REC_SET_STREAM, p(ss));
  }
  uint32_t asked = now_ms();
  int r = -1;
  if (mjpeg) {
    // The transition is posted; the image pipeline starts the capture at its tenth frame in the
    // encoding mode, and the state follows the first pictures.
    mw_recorder_func(MW_REC_EXEC_MJPEG, static_cast<uintptr_t>(g_rec_id), 0);
    for (int i = 0; i < 120 && state() != REC_STATE_MJPEG; i++) dly_tsk(100);
    r = state() == REC_STATE_MJPEG ? 0 : -1;
  } else {
    r = exec(MW_REC_EXEC_RECORD, REC_STATE_MRECORD);
  }
  if (r == 0) {
    if (still) {
      uint32_t gone = now_ms() - asked;
      if (gone < seconds * 500) dly_tsk(seconds * 500 - gone);
      uint32_t files = mmgr_photo_report.files;
      if (cmd(0xBA002051, 0) == 0 && cmd(0xBA002052, 0) == 0) {
        for (int i = 0; i < 100 && mmgr_photo_report.files == files; i++) dly_tsk(20);
        *still = mmgr_photo_report.files != files;
      }
    }
    uint32_t gone = now_ms() - asked;
    if (gone < seconds * 1000) dly_tsk(seconds * 1000 - gone);
    r = exec(MW_REC_EXEC_IDLE, REC_STATE_IDLE);
    if (frames) *frames = mmgr_movie_report.frames;
    if (encoded) *encoded = mmgr_movie_report.encoded;
  }
  g_rec_id = movie;
  return r == 0 ? 0 : -1;
}
