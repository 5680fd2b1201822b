// The video pipe's control half, run by the player's flow-control task: the IDLE and PLAY states,
// the open of a clip (its decoder objects sized by the memory left), the play changes by the play
// sub-state (normal play, scans, pause, step, jump, item, stop), the 64-bit picture time from the
// DSP's 31-bit stamps, the waits for a target picture, the end of the stream, the error stop, and
// the sound that plays with the pictures. The direct commands run in the caller's task.
#include <cstring>
#include <initializer_list>

#include "plyr.h"
#include "plyr_video.h"
#include "src/audio/audio.h"
#include "src/dsp/dsp_cmd_dec.h"
#include "src/dsp/dsp_msg.h"
#include "src/dsp/iav_api.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/format/fmt.h"
#include "src/mw/mw_audio.h"
#include "src/mw/mw_display.h"
#include "src/mw/mw_dsp_link.h"
#include "src/mw/mw_monitor.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_wstr.h"
#include "src/system/mqueue.h"
#include "src/system/printk.h"

namespace {

constexpr uint32_t SECOND = 90000;
constexpr int POLLS = 5000;
constexpr uint32_t TAG_PCM = 1, TAG_IMA_ADPCM = 0x11;
constexpr uint32_t MIN_IAV = 0x400;
constexpr uint32_t OPT_BYTES[4] = {0xC0000, 0x80000, 0x80000, 0x100000};
constexpr uint32_t CAPTURE_BUF = 0xC0000;
constexpr uint32_t RES_VIDEO_DEC = 0xB8008001, RES_ENCODE = 0xB8008000;
constexpr uint32_t APP_EOS = 0x40040001, APP_STOPPED = 0x40040004, APP_PLAYING = 0x40040003, APP_ERROR = 0x4004000D;
constexpr uint32_t TRANSIT_QUIET = 0x80000;   // a transition whose state is not told to the application
// The end watch waits for the decoder to show the last picture; a decoder whose picture stands still
// this long (plus a picture's time at a slow speed) will never show it, and the play ends on an error.
constexpr uint32_t EOS_LOOK_MS = 500, EOS_STILL_MS = 5000;
// The word of the movie's sound started (bit 0x10) comes with the output's first ring, a few frames
// after the picture it starts with; as the sound player's waits, bounded.
constexpr TMO AUDIO_CONFIRM_MS = 3000;

// One video pipe: its context slot and whether it is taken.
plyr_video_ctx g_video;
bool g_video_taken;
ID g_eos_cyc;           // the end watch's looks (made at the first end, kept)
int32_t g_eos_player;   // the player whose end they watch

uintptr_t p(const void* x) { return reinterpret_cast<uintptr_t>(x); }

void tell_app(uint32_t code) { QMP_system_cmd(0xB0000093, code, 0); }
// A beep that sounds holds the audio output until it ends (the wait for its end costs a second when
// none sounds).
void wait_running_beep() {
  if (audio_beep_busy()) mw_wait_beep_done();
}
int32_t res(uint32_t cmd, uintptr_t a, uintptr_t b) { return mw_resource_func(cmd, a, b); }

// ---- small helpers of the context ----

void set_substate(plyr_video_ctx* c, int32_t s) { plyr_locked_write(PLYR_EV_VIDEO_LOCK, &c->sub_state, s); }

void set_direction(plyr_video_ctx* c, int32_t d) {
  plyr_wait_event(PLYR_EV_VIDEO_LOCK2);
  c->direction = d;
  plyr_set_event(PLYR_EV_VIDEO_LOCK2);
}

void demux_ask(plyr_video_ctx* c, uint32_t code, uint32_t word) { plyr_video_demux_ask(c, code, word); }
uint32_t time_block(uint64_t t) { return plyr_time_block(t); }

uint32_t default_speed_hdlr(uint16_t idr, uint16_t m, uint32_t mn, uint32_t speed, plyr_video_ctx*) {
  const uint32_t blk[4] = {idr, m, mn, speed};
  return static_cast<uint32_t>(mw_format_func(MW_FMT_FIT_SIZE, 0, p(blk)));
}

// Frames a scan step advances at the current speed; 1 at normal speed.
uint32_t scan_step(plyr_video_ctx* c) {
  const mw_movie_info_t* r = c->info;
  if (!r || c->speed <= 0x100) return 1;
  uint32_t n =
      c->demux_speed_hdlr(static_cast<uint16_t>(r->idr_interval), r->gop_m, uint32_t{r->gop_m} * r->gop_n, c->speed, c);
  return n ? n : 1;
}

uint32_t display_frame(plyr_video_ctx*) {
  // One frame of a 29.97 display (the panel and HDMI outputs of this camera run at it).
  return SECOND / 29 + 1;
}

uint64_t clamp_target(plyr_video_ctx* c, uint64_t t) {
  uint64_t total = plyr_video_total_duration(c);
  if (t < c->frame_dur) t = c->frame_dur;
  if (t > total) t = total;
  return t;
}

int64_t cur_pts(plyr_video_ctx* c, bool peek = false) { return plyr_video_get_cur_pts(peek, c); }

// ---- audio ----

// The HDMI sink's audio at the clip's rate; back at 48 kHz when the sound ends or the clip closes.
void hdmi_audio_at_clip_rate(plyr_video_ctx* c) { plyr_hdmi_audio(&c->hdmi_rate, c->acfg.rate, 0); }
void hdmi_audio_back(plyr_video_ctx* c) {
  if (c->hdmi_rate == 48000) return;
  wait_running_beep();
  if (plyr_hdmi_audio(&c->hdmi_rate, 48000, 0)) mw_beep_stop();
}

// The display's two A/V sync monitors, on while a movie's sound plays with its pictures.
void av_monitors(plyr_video_ctx* c, bool on) {
  if (c->av_monitors == on) return;
  for (int mon : {MW_MON_VOUT, MW_MON_VOUT2})
    if (mw_monitor_ids[mon] >= 0 && mw_monitor_ids[mon] != 255)
      mw_monitor_func(on ? MW_MON_VALIDATE : MW_MON_INVALIDATE, static_cast<uint32_t>(mw_monitor_ids[mon]), 0);
  c->av_monitors = on;
}

void audio_stop(plyr_video_ctx* c) {
  av_monitors(c, false);
  if (!c->audio_on && !c->audio_paused) return;
  printk("plyr_audio_stop(this_plyr_pt) begin...");
  wait_running_beep();
  // A playing sound fades out and stops first, and an ending one drains: the tasks take the stop and
  // the release only from idle (or paused). Sent to a running pair, the stop waited its 3 s for
  // nothing and then released the decode flow under the running decoder, which decoded into it.
  if (audio_playback_is_running() == 0) audio_out_stop();
  if (audio_playback_is_active() && audio_playback_is_paused() != 0) audio_playback_wait_idle();
  audio_playback_stop_wait();
  // The sink goes back to the camera's own rate, unless a display change is on its way (the output
  // may be another by then).
  if (!plyr_on_hdmi() || c->vout_resets == 0) hdmi_audio_back(c);
  c->audio_on = c->audio_paused = 0;
  printk("plyr_audio_stop(this_plyr_pt) end!");
}

void audio_start(plyr_video_ctx* c, uint64_t t) {
  printk("plyr_audio_start() begin...");
  wait_running_beep();
  auto start = static_cast<uint32_t>(t & 0x7FFFFFFF);
  audio_dec_set_start_pts(start);
  audio_dec_setup(&c->acfg);
  hdmi_audio_at_clip_rate(c);
  // The output takes the set-up and goes idle before the decoder starts (a start before is refused).
  audio_playback_wait_idle();
  plyr_clear_movie_audio();
  audio_dec_start();
  printk("ply_audio_start() end!");
}

}   // namespace

plyr_audio_resample_t plyr_video_audio_resample(double fps, uint8_t rate_code, uint8_t scan) {
  auto fs = static_cast<float>(fps);
  if (fs <= 30.1f) fs *= 2;
  float fd = rate_code == 0 ? 29.97f : rate_code == 1 ? 59.94f : static_cast<float>(rate_code);
  if (scan == 1) fd *= 2;
  float d = fs - fd;
  if (d > 5 || d < -5) {
    printk("NTSC <-> PAL, ucode auto drop/repeat frames");
    fs = fd;
  } else if (d > 4 || d < -4) {
    printk("27.5 fps. ucode auto drop/repeat frames");
    fs = fd;
  }
  plyr_audio_resample_t r{0, 0};
  if (fs > fd) r = {1, static_cast<uint32_t>(fd / (fs - fd))};
  if (fs < fd) r = {2, static_cast<uint32_t>(fd / (fd - fs))};
  printk("Source = %.02f, device = %.02f, audio up_down sample = %d", static_cast<double>(fs), static_cast<double>(fd),
         static_cast<int>(r.interval));
  return r;
}

plyr_audio_start_t plyr_video_audio_start_rule(uint64_t t, uint64_t total, uint64_t next) {
  if (total <= t || total - t <= PLYR_AUDIO_MARGIN) return PLYR_AUDIO_NONE;
  return next > t && next - t > PLYR_AUDIO_MARGIN ? PLYR_AUDIO_START : PLYR_AUDIO_AT_BOUNDARY;
}

bool plyr_video_eos_is_current(uint32_t mode, bool forward, uint32_t step) {
  bool fw = mode == FMT_OP_FORWARD || (mode >> 16) == 1;
  uint32_t mstep = mode == FMT_OP_FORWARD ? 1 : mode & 0xFFFF;
  return fw == forward && mstep == step;
}

// PCM as the container holds it: little-endian in AVI and in an ISO track of 1024 samples a chunk
// (the muxer's 'sowt'), big-endian otherwise ('twos').
uint8_t plyr_audio_dec_format(const mw_movie_info_t* r, bool avi) {
  if (r->audio_format == TAG_IMA_ADPCM) return AUDIO_FMT_ADPCM;
  if (r->audio_format != TAG_PCM) return AUDIO_FMT_AAC;
  return avi || r->frmsz_a == 0x400 ? AUDIO_FMT_PCM : AUDIO_FMT_PCM_BE;
}

namespace {

// The sound's resampling for the clip on channel 0's display, taken by the next audio set-up.
void resample_audio(plyr_video_ctx* c) {
  d1_vout_t d = plyr_channel_info(0);
  plyr_audio_resample_t r = plyr_video_audio_resample(90000.0 / c->frame_dur, d.frame_rate, d.scan);
  c->acfg.resample = r.mode;
  c->acfg.out_len = r.interval;
}

// The audio decoder's configuration from the clip.
void audio_configure(plyr_video_ctx* c) {
  const mw_movie_info_t* r = c->info;
  audio_dec_cfg& a = c->acfg;
  a = audio_dec_cfg{};
  uint32_t tag = r->audio_format;
  a.format = plyr_audio_dec_format(r, c->dm.fmt_ops == &fmt_avidemux_rec);
  a.iav_obj = static_cast<uint8_t>(c->audio_obj > 0 ? c->audio_obj : 0);
  a.rate = r->audio_rate ? r->audio_rate : 48000;
  a.channels = static_cast<uint8_t>(r->audio_channels);
  a.sample_width = static_cast<uint8_t>(r->audio_bits ? r->audio_bits : 16);
  // IMA ADPCM decodes by whole blocks: the samples of one block, as the clip's sample entry gives them.
  if (tag == TAG_IMA_ADPCM) a.frame_len = r->frmsz_a;
}

bool has_audio(const mw_movie_info_t* r) { return r && r->audio_format && r->audio_count && r->audio_rate; }

// ---- the decoder ----

void stop_decode(plyr_video_ctx* c, int flag) {
  int32_t s = c->sub_state;
  if (s == PLYR_VSUB_IDLE || s == PLYR_VSUB_READY) return;
  int64_t now = cur_pts(c);
  if (now >= 0) c->saved_pts = static_cast<uint64_t>(now);
  plyr_video_demux_invalidate(c);
  if (flag == 0)
    plyr_stop_dec_wait_idle();
  else {
    stop_h264_decode(1);
    plyr_wait_dec_stopped();
  }
  plyr_video_demux_sync(c);
}

void flush_video(plyr_video_ctx* c) {
  if (c->video_obj > 0) iavobj_flush_buffer(c->video_obj);
}
void flush_audio(plyr_video_ctx* c) {
  if (c->audio_obj > 0) iavobj_flush_buffer(c->audio_obj);
}

void wait_decoding() {
  for (int i = 0; i < POLLS && dsp_get_dec_state() != DEC_H264DEC_STATE; i++) dly_tsk(1);
  if (dsp_get_dec_state() != DEC_H264DEC_STATE) printk("PLYR_VIDEO: Cannot wait dsp start!!");
}

void start_decoder(plyr_video_ctx* c, uint64_t t, uint32_t fed) {
  h264_decode_req req{};
  req.bits_fifo_start = static_cast<uint32_t>(iavobj_get_bits_base(c->video_obj));
  auto wp = static_cast<uint32_t>(iavobj_get_bits_wp(c->video_obj));
  req.bits_fifo_end = wp > req.bits_fifo_start ? wp - 1 : static_cast<uint32_t>(iavobj_get_bits_limit(c->video_obj));
  req.num_pics = fed;
  req.first_frame_display = static_cast<uint32_t>(t & 0x7FFFFFFF);
  start_h264_decode(&req);
}

void set_speed(uint32_t speed, int32_t direction) {
  h264_playback_speed_req sp{static_cast<uint16_t>(speed), 0, static_cast<uint8_t>(direction)};
  set_h264_playback_speed(&sp);
}

// The shown picture reaches t: inside the window of the step, and not the picture shown when the
// change began. A decoder that goes on from the picture on show (resumed, no new decode) may have
// shown more than the window's pictures by the time the resume's settle has passed (at 30 pictures a
// second the next one after the paused picture is on show for less than the settle): there only the
// near end counts, as for short frames, or a play from a pause ended in the error stop.
// fresh: the decoder was started afresh, so that a picture it counts is new even when its stamp is the
// one the DSP reported before (a clip's first picture at 0 after the open).
void wait_target(plyr_video_ctx* c, uint32_t latest, uint64_t t, bool goes_on = false, bool fresh = false) {
  uint64_t half = c->frame_dur / 2;
  uint64_t span = uint64_t{scan_step(c)} * c->frame_dur;
  if (span < display_frame(c)) span = display_frame(c);
  bool fw = c->direction == 0;
  uint64_t lo = fw ? (t > half ? t - half : 0) : (t > span + half ? t - span - half : 0);
  uint64_t hi = fw ? t + span + half : t + half;
  int64_t now = -1;
  for (int i = 0; i < POLLS; i++) {
    now = cur_pts(c, true);
    bool in = now >= 0 && (c->frame_dur < 1501 || goes_on
                               ? (fw ? static_cast<uint64_t>(now) >= lo : static_cast<uint64_t>(now) <= hi)
                               : static_cast<uint64_t>(now) >= lo && static_cast<uint64_t>(now) <= hi);
    uint32_t shown = fresh ? dsp_get_dec_pic_count() : 0;
    bool new_picture = (static_cast<uint32_t>(now) & 0x1FFFFFFF) != (latest & 0x1FFFFFFF) ||
                       (fresh && shown > 0 && shown != 0xFFFFFFFFu);
    if (in && new_picture) {
      printk("PLYR_VIDEO: hit target vpts %lld (range is %lld ~ %lld), cur vpts is %lld. ex %d",
             static_cast<long long>(t), static_cast<long long>(lo), static_cast<long long>(hi),
             static_cast<long long>(now), 0);
      return;
    }
    dly_tsk(1);
  }
  printk("PLYR_VIDEO: miss target vpts %lld (range is %lld ~ %lld), cur vpts is %lld. ex %d", static_cast<long long>(t),
         static_cast<long long>(lo), static_cast<long long>(hi), static_cast<long long>(now), 0);
  plyr_stmgr_post(DSP_RUN_TIME_ERROR, static_cast<uint32_t>(c->player_id), 0);
}

void wait_dsp_pause() {
  uint32_t last = dsp_get_dec_latest_pts();
  int same = 0;
  for (int i = 0; i < POLLS; i++) {
    dly_tsk(17);
    uint32_t now = dsp_get_dec_latest_pts();
    same = now == last ? same + 1 : 0;
    last = now;
    if (same >= 2) return;
  }
  printk("PLYR_VIDEO: Cannot wait dsp pause!!");
}

// The PTS base follows the target of a seek: bits 29-30 name its period.
void base_at(plyr_video_ctx* c, uint64_t t) {
  c->pts_base = t & ~uint64_t{0x1FFFFFFF};
  c->pts_period = static_cast<uint8_t>((t >> 29) & 3);
}

// A feed of n frames through the demux; the demux's result.
int32_t feed(plyr_video_ctx* c, uint32_t code, uint32_t n) {
  demux_ask(c, code, n);
  return plyr_video_demux_last_result();
}

void seek(plyr_video_ctx* c, bool fw, uint64_t t) {
  demux_ask(c, fw ? PLYR_VDMX_SEEK_FWD : PLYR_VDMX_SEEK_BWD, time_block(t));
}

// The start of the sound at t (the picture's time): only far enough from the end. True when it started.
bool audio_decision(plyr_video_ctx* c, uint64_t t) {
  uint64_t total = plyr_video_total_duration(c), next = plyr_video_next_item_time(t, c);
  if (!has_audio(c->info)) {
    c->audio_on = 0;
    return false;
  }
  plyr_audio_start_t rule = plyr_video_audio_start_rule(t, total, next);
  c->audio_on = rule != PLYR_AUDIO_NONE;
  if (!c->audio_on) return false;
  if (rule == PLYR_AUDIO_START) {
    audio_start(c, t);
    iav_req_audio_sync_start_at(static_cast<uint32_t>(t & 0x7FFFFFFF), c->frame_dur);
    return true;
  } else {
    printk("PLYR_VIDEO: too close to next plist, skip start audio...next vpts %lld, plst nxt vpts %lld, last vpts %lld",
           static_cast<long long>(t), static_cast<long long>(next), static_cast<long long>(total));
    return false;
  }
}

// After the target picture of a play with its sound started: the audio tasks' word that the sound
// runs, then the display's A/V sync monitors. Bounded: a word that never came would hold the
// flow-control task, and every player with it, for ever.
void confirm_audio(plyr_video_ctx* c) {
  if (plyr_wait_movie_audio(AUDIO_CONFIRM_MS) != 0) {
    printk("PLYR_VIDEO: no word of the sound's start in %d ms", static_cast<int>(AUDIO_CONFIRM_MS));
    c->audio_confirms[1]++;
  } else {
    c->audio_confirms[0]++;
  }
  dly_tsk(30);
  av_monitors(c, true);
}

// Normal play from t (0: the clip's start); flush: the decoder starts afresh there.
int start_play(plyr_video_ctx* c, uint64_t t, bool flush) {
  uint32_t latest = dsp_get_dec_latest_pts();
  plyr_video_demux_invalidate(c);
  set_direction(c, 0);
  if (flush) {
    flush_video(c);
    c->flush_pending = 0;
  }
  // A sound the audio tasks hold paused goes on from the frames it holds. Any other starts afresh at
  // t: a movie's sound, whose output a pause stops (its decoder then goes idle), among them.
  bool sound_paused = !flush && c->audio_paused && audio_playback_is_paused() == 0;
  if (!sound_paused) flush_audio(c);
  demux_ask(c, PLYR_VDMX_MODE, 1);
  if (t == 0) t = plyr_video_first_frame_time(c) - c->frame_dur;
  bool sound = has_audio(c->info);
  uint32_t fed = 0;
  if (flush) {
    if (t > 0) {
      seek(c, true, t);
      base_at(c, t);
      // The pictures and the sound from the key picture the seek landed on (the feed moves on).
      if (c->dm.cur_info) t = plyr_video_seek_landed(c);
      int32_t r = feed(c, PLYR_VDMX_FEED_FWD, 16);
      if (r < 0) {
        plyr_video_demux_sync(c);
        return -1;
      }
      fed += static_cast<uint32_t>(r);
      if (sound) demux_ask(c, PLYR_VDMX_RESUME_A, time_block(t));
    }
    uint32_t n = c->frame_dur ? SECOND / c->frame_dur : 30;
    printk("PLYR_VIDEO: prefeed %d frames to maintain at least 1 sec bitstreams in buffer", n);
    int32_t r = feed(c, sound ? PLYR_VDMX_FEED : PLYR_VDMX_FEED_FWD, n);
    if (r < 0) return -1;
    fed += static_cast<uint32_t>(r);
  } else if (sound && !sound_paused) {
    // The decoder goes on from the picture on show with the pictures already fed, but the sound's
    // frames were just flushed: the sound from t again (the audio decoder looks for its first frame
    // among those it finds at its start, and found none).
    demux_ask(c, PLYR_VDMX_RESUME_A, time_block(t));
  }
  bool started = false;
  if (sound_paused) {
    audio_dec_resume();
    c->audio_paused = 0;
    c->audio_on = 1;
  } else {
    audio_stop(c);
    started = audio_decision(c, t);
  }
  set_speed(0x100, 0);
  if (!flush) {
    set_video_trick_play(3);
    if (c->sub_state == PLYR_VSUB_EOS_PENDING && plyr_video_demux_eos(c)) {
      c->resume_state = PLYR_VSUB_NORMAL;
      return 0;
    }
  } else {
    start_decoder(c, t, fed);
    wait_decoding();
  }
  set_substate(c, PLYR_VSUB_NORMAL);
  plyr_video_demux_sync(c);
  wait_target(c, latest, t, !flush);
  if (started)
    confirm_audio(c);
  else if (c->audio_on)
    av_monitors(c, true);
  return 0;
}

int start_scan(plyr_video_ctx* c, uint64_t t, bool fw, bool flush) {
  uint32_t latest = dsp_get_dec_latest_pts();
  plyr_video_demux_invalidate(c);
  set_direction(c, fw ? 0 : 1);
  c->flush_pending = fw ? c->speed > 0x100 : 1;
  uint64_t total = plyr_video_total_duration(c), first = plyr_video_first_frame_time(c);
  if (fw) {
    t = t == 0 ? first : t + c->frame_dur;
    if (t > total) t = total;
  } else {
    t = t == 0 ? total : (t > c->frame_dur ? t - c->frame_dur : 0);
    if (t < first) t = first;
  }
  uint32_t fed = 0;
  if (flush) {
    flush_video(c);
    flush_audio(c);
    demux_ask(c, PLYR_VDMX_MODE, scan_step(c));
    seek(c, fw, t);
    base_at(c, t);
    int32_t r = feed(c, fw ? PLYR_VDMX_FEED_FWD : PLYR_VDMX_FEED_BWD, 16);
    if (r < 0) {
      plyr_video_demux_sync(c);
      return -1;
    }
    fed = static_cast<uint32_t>(r);
  }
  set_speed(c->speed, fw ? 0 : 1);
  if (flush) {
    start_decoder(c, t, fed);
    wait_decoding();
  } else {
    set_video_trick_play(3);
  }
  set_substate(c, fw ? PLYR_VSUB_FWD_SCAN : PLYR_VSUB_BWD_SCAN);
  plyr_video_demux_sync(c);
  if (flush && plyr_video_demux_eos(c) && fed < 2) {
    printk(fw ? "PLYR_VIDEO: FWD scan vno = 1 after flushed, skip wait target vpts"
              : "PLYR_VIDEO: BWD scan vno = 1 after flushed, skip wait target vpts");
    return 0;
  }
  wait_target(c, latest, t, !flush);
  return 0;
}

int start_paused(plyr_video_ctx* c, uint64_t t) {
  uint32_t latest = dsp_get_dec_latest_pts();
  flush_video(c);
  flush_audio(c);
  if (t == 0) set_direction(c, 0);
  bool fw = c->direction == 0;
  plyr_video_demux_invalidate(c);
  demux_ask(c, PLYR_VDMX_MODE, 1);
  // From the clip's start the decoder's time line is the normal play's from there (its first picture
  // at the first frame's end less a frame), so that a play on from this picture stamps its pictures as
  // a play paused and resumed does (they came a frame apart).
  uint64_t line = t;
  if (t == 0) {
    t = plyr_video_first_frame_time(c);
    line = t - c->frame_dur;
  }
  seek(c, fw, t);
  base_at(c, line);
  int32_t r = feed(c, fw ? PLYR_VDMX_FEED_FWD : PLYR_VDMX_FEED_BWD, 16);
  set_speed(0x100, c->direction);
  start_decoder(c, line, r > 0 ? static_cast<uint32_t>(r) : 0);
  set_video_trick_play(2);
  set_video_trick_play(4);
  wait_decoding();
  set_substate(c, PLYR_VSUB_PAUSED);
  plyr_video_demux_sync(c);
  wait_target(c, latest, line, false, true);
  return r < 0 ? -1 : 0;
}

// Paused: once the demuxer has reached the end the end watch stays armed (sub-state 0x80) and the
// pause is where the play goes on from, so that the end is still reported when the play reaches it.
void hold_paused(plyr_video_ctx* c) {
  if (c->sub_state == PLYR_VSUB_EOS_PENDING)
    c->resume_state = PLYR_VSUB_PAUSED;
  else
    set_substate(c, PLYR_VSUB_PAUSED);
}

void step(plyr_video_ctx* c, int32_t direction) {
  if (direction != c->direction) {
    c->flush_pending = 1;
    set_direction(c, direction);
  }
  if (c->flush_pending) {
    stop_decode(c, 0);
    start_paused(c, c->saved_pts);
    c->flush_pending = 0;
  }
  set_video_trick_play(4);
  hold_paused(c);
}

// ---- the end watch's bound ----

void eos_look_tick(VP_INT) {
  ipsnd_mqueue(plyr_stmgr_queue, PMSG_VIDEO_EOS_CHECK, static_cast<uint32_t>(g_eos_player), 0);
}

void eos_watch_start(plyr_video_ctx* c) {
  c->eos_seen_pts = dsp_get_dec_latest_pts();
  c->eos_still_ms = 0;
  g_eos_player = c->player_id;
  if (g_eos_cyc <= 0) {
    T_CCYC cyc{TA_HLNG, 0, reinterpret_cast<FP>(eos_look_tick), EOS_LOOK_MS, 0};
    ER_ID id = acre_cyc(&cyc);
    if (id <= 0) return;   // the watch then waits as the DSP's alone
    g_eos_cyc = static_cast<ID>(id);
  }
  sta_cyc(g_eos_cyc);
}

int error_force_stop(plyr_video_ctx* c);

// Twice a second while the end is awaited: a picture that has not moved for the bound (a pause at
// the end holds it on purpose) is a decoder that will not reach the end: the error stop.
void eos_look(plyr_video_ctx* c) {
  if (c->sub_state != PLYR_VSUB_EOS_PENDING) {
    if (g_eos_cyc > 0) stp_cyc(g_eos_cyc);
    return;
  }
  uint32_t now = dsp_get_dec_latest_pts();
  if (now != c->eos_seen_pts || c->resume_state == PLYR_VSUB_PAUSED) {
    c->eos_seen_pts = now;
    c->eos_still_ms = 0;
    return;
  }
  c->eos_still_ms += EOS_LOOK_MS;
  uint32_t bound = EOS_STILL_MS;
  if (c->speed && c->speed < 0x100) bound += c->frame_dur / 90 * 0x100 / c->speed;
  if (c->eos_still_ms < bound) return;
  printk("PLYR_VIDEO: the end at %u not reached, the picture stands at %u for %u ms", static_cast<unsigned>(c->eos_pts),
         static_cast<unsigned>(now), static_cast<unsigned>(c->eos_still_ms));
  stp_cyc(g_eos_cyc);
  error_force_stop(c);
}

// The end: t = -1 a stop, t = 0 the decoder shows the last picture, else the demux found it at t.
void on_eos(plyr_video_ctx* c, int64_t t, uint32_t mode) {
  int32_t s = c->sub_state;
  if (t == -1) {
    if (s == PLYR_VSUB_NORMAL || s == PLYR_VSUB_PAUSED || s == PLYR_VSUB_FWD_SCAN || s == PLYR_VSUB_BWD_SCAN ||
        s == PLYR_VSUB_EOS_PENDING) {
      audio_stop(c);
      stop_decode(c, 0);
      set_substate(c, PLYR_VSUB_ENDED);
    }
    return;
  }
  if (t == 0) {
    if (s != PLYR_VSUB_EOS_PENDING) return;
    audio_stop(c);
    stop_decode(c, 0);
    set_substate(c, PLYR_VSUB_ENDED);
    tell_app(APP_EOS);
    tell_app(APP_STOPPED);
    return;
  }
  if (s == PLYR_VSUB_IDLE || s == PLYR_VSUB_PLAY || s == PLYR_VSUB_EOS_PENDING || s == PLYR_VSUB_VOUT) return;
  uint32_t cur = s == PLYR_VSUB_NORMAL || s == PLYR_VSUB_PAUSED ? 1 : scan_step(c);
  if (!plyr_video_eos_is_current(mode, c->direction == 0, cur)) return;
  uint32_t mstep = mode == FMT_OP_FORWARD ? 1 : mode & 0xFFFF;
  c->saved_pts = static_cast<uint64_t>(t);
  uint32_t window = display_frame(c);
  if (mstep * c->frame_dur > window) window = mstep * c->frame_dur;
  c->eos_pts = static_cast<uint32_t>(t & 0x7FFFFFFF);
  c->eos_window = window;
  if (c->audio_on) audio_dec_set_end_of_input(1);
  iav_set_pts_window(c->eos_pts, c->eos_window, 1);
  c->resume_state = s;
  set_substate(c, PLYR_VSUB_EOS_PENDING);
  eos_watch_start(c);
}

int error_force_stop(plyr_video_ctx* c) {
  // The audio decoder's error notice goes to every player: with no clip open (a sound file plays)
  // there is no play of ours to stop or to report.
  int32_t s = c->sub_state;
  if (s == PLYR_VSUB_IDLE || s == PLYR_VSUB_PLAY || s == PLYR_VSUB_CLOSED) return -1;
  if (c->sub_state == PLYR_VSUB_ENDED) {
    printk("PLYR_VIDEO: Already force stop, please wait.");
    return -1;
  }
  printk("PLYR_VIDEO: plyr_video_error_force_stop. Current state %d", c->sub_state);
  stop_decode(c, 0);
  set_substate(c, PLYR_VSUB_ENDED);
  tell_app(APP_STOPPED);
  audio_stop(c);
  tell_app(APP_ERROR);
  return 0;
}

void delete_objects(plyr_video_ctx* c) {
  for (int32_t* id : {&c->video_obj, &c->audio_obj})
    if (*id > 0) iavobj_delete(*id), *id = -1;
}

void close_clip(plyr_video_ctx* c, uint32_t flag) {
  int32_t s = c->sub_state;
  if (s != PLYR_VSUB_IDLE && s != PLYR_VSUB_PLAY && s != PLYR_VSUB_CLOSED) {
    if (s != PLYR_VSUB_READY && s != PLYR_VSUB_ENDED && s != PLYR_VSUB_VOUT)
      printk("PLYR_VIDEO: Close at error state %d", s);
    if (c->video_obj > 0) {
      iavobj_clear_frame_thres_sync(c->video_obj);
      iavobj_clear_mem_runout_sync(c->video_obj);
    }
    plyr_video_demux_invalidate(c);
    demux_ask(c, PLYR_VDMX_CLOSE, 0);
    plyr_video_demux_sync(c);
    hdmi_audio_back(c);
    set_substate(c, PLYR_VSUB_CLOSED);
  }
  if (flag == 0 && c->sub_state != PLYR_VSUB_IDLE && c->sub_state != PLYR_VSUB_PLAY) {
    plyr_stop_dec_wait_idle();
    delete_objects(c);
    set_substate(c, PLYR_VSUB_PLAY);
  }
}

// ---- the open ----

// The decoder objects, sized by the memory left (the first open after PLAY).
int size_objects(plyr_video_ctx* c) {
  auto free_bytes = static_cast<uint32_t>(QMP_system_cmd(0xB0000013, 0xFFFF, 0));
  uint64_t b = free_bytes < c->iav_max ? free_bytes : c->iav_max;
  for (int k = 0; k < 4; k++)
    if (c->iav_opt[k]) b = b > OPT_BYTES[k] ? b - OPT_BYTES[k] : 0;
  b = b > MIN_IAV + c->iav_extra ? b - MIN_IAV - c->iav_extra : 0;
  uint64_t rate = 2072376;
  uint64_t delay = 100 * (10 * b / rate);
  if (delay > 2500) delay = 2500;
  printk("player FIFO delay %d ms", static_cast<int>(delay));
  c->video_bits = static_cast<uint32_t>(1875 * delay / 8192 * 8192);
  c->video_runout = c->video_bits / 10 * 9;
  c->video_descs = 1024;
  uint32_t q = static_cast<uint32_t>(768 * delay / 1000);
  c->audio_bits = (q + 15) / 16 * 4096;
  c->audio_descs = (q + 15) / 16 * 16;
  if (!c->video_bits) return -1;
  c->video_obj = iavobj_create(c->video_bits, c->video_descs * 16);
  c->audio_obj = iavobj_create(c->audio_bits, c->audio_descs * 16);
  if (c->video_obj <= 0 || c->audio_obj <= 0) {
    printk("plyr_video_open: Cannot create iav objects");
    delete_objects(c);
    return -1;
  }
  return 0;
}

fmt_iav_ref ref_of(int id) {
  return {id, static_cast<uint32_t>(iavobj_get_bits_base(id)), static_cast<uint32_t>(iavobj_get_bits_limit(id)) + 1};
}

// The DSP in its decode mode, taken from the encoder. At the first open rather than on entering PLAY:
// PLAY is also the mass-storage application's idle mode, which decodes nothing.
void take_decoder() {
  if (mw_dsp_op_mode() == MW_DSP_MODE_DECODE) return;
  res(0xB8000005, RES_ENCODE, static_cast<uintptr_t>(-1));
  res(0xB8000007, 1, 0);
  res(0xB8000006, RES_ENCODE, 0);
  plyr_wait_dec_idle();
}

// A movie's record from the format cache, read by the pipe's demuxer when not yet parsed.
mw_movie_info_t* movie_record(plyr_video_ctx* c, const char16_t* name) {
  mw_movie_info_t* r = nullptr;
  mw_format_func(MW_FMT_CACHE_MOVIE, p(&r), p(name));
  if (!r || r->parsed) return r;
  const mw_format_ops_t* f = nullptr;
  if (plyr_find_format_by_id(name, PLYR_VIDEO_FORMATS, c->formats, &f) == 1) {
    auto id = static_cast<uintptr_t>(c->dm.stream_id);
    const uintptr_t blk[4] = {p(f), p(r), id, id};
    mw_format_func(MW_FMT_GET_MEDIA_INFO, p(blk), 0);
  }
  return r;
}

// A playlist's sound rate: that of its first item with sound (0: none has any).
uint32_t playlist_audio_rate(plyr_video_ctx* c, const char16_t* path) {
  if (mw_playlist_func(0xBD000027, p(path), 0) != 0) return 0;
  uint32_t rate = 0;
  int32_t items = mw_playlist_func(0xBD00002E, 0, 0);
  char16_t name[FMT_URL_UNITS];
  for (int32_t i = 0; i < items && !rate; i++) {
    int32_t index = -1;
    const uintptr_t rec[3] = {p(name), FMT_URL_UNITS, p(&index)};
    if (mw_playlist_func(i == 0 ? 0xBD00001A : 0xBD00001E, p(rec), 0) != 0) break;
    const mw_movie_info_t* r = movie_record(c, name);
    if (has_audio(r)) rate = r->audio_rate;
  }
  mw_playlist_func(0xBD000028, p(path), 1);
  return rate;
}

int open_clip(plyr_video_ctx* c, const plyr_movie_req_t* q) {
  take_decoder();
  if (c->sub_state == PLYR_VSUB_PLAY && size_objects(c) != 0) return -1;
  if (c->video_obj <= 0) return -1;
  c->path = q->path;
  c->dm.stream[0] = q->stream[0];
  c->dm.stream[1] = q->stream[1];
  c->dm.stream_id = q->stream_id;
  // A playlist is opened on its first file's record; the demux half lays every item out after it.
  bool is_list = static_cast<uint32_t>(mw_format_func(MW_FMT_GET_TYPE_BY_EXT, 0, p(q->path))) == PLYR_TYPE_PLAYLIST;
  char16_t first[FMT_URL_UNITS];
  if (is_list && plyr_plist_first_file(q->path, first) != 0) return -1;
  mw_movie_info_t* r = movie_record(c, is_list ? first : q->path);
  if (!r) return -1;
  c->info = r;
  plyr_video_clear_errors(&c->dm.err);
  flush_video(c);
  flush_audio(c);
  r->video_obj = ref_of(c->video_obj);
  r->audio_obj = ref_of(c->audio_obj);
  r->vdts_off = r->audio_pts_base = 0;
  wait_running_beep();
  if (audio_playback_is_active()) audio_playback_stop_wait();
  dsp_set_dec_obj_select(1);
  h264_decode_setup_req setup{};
  setup.obj_id = c->video_obj;
  set_h264_decode_setup(&setup);
  mw_beep_stop();
  plyr_video_demux_invalidate(c);
  demux_ask(c, PLYR_VDMX_OPEN, plyr_word_of(q->path));
  audio_configure(c);
  if (is_list)
    if (uint32_t rate = playlist_audio_rate(c, q->path)) c->acfg.rate = rate;
  hdmi_audio_at_clip_rate(c);
  // A new clip is shown whole, about its middle.
  c->zoom.z = 100;
  c->zoom.cx = c->zoom.cy = 0;
  plyr_video_setup_displays(c);
  set_substate(c, PLYR_VSUB_READY);
  plyr_video_demux_sync(c);
  c->saved_pts = 0;
  c->frame_dur = static_cast<uint32_t>(mw_format_func(MW_FMT_FRAME_TICKS, 0, p(r)));
  if (!c->frame_dur) c->frame_dur = 3003;
  resample_audio(c);
  c->audio_on = 0;
  return 0;
}

// ---- the play changes ----

// The first operation on an opened clip: the decoder's notices go to the demux manager's queue.
void arm_notices(plyr_video_ctx* c) {
  c->pts_base = 0;
  c->pts_period = 0;
  c->flush_pending = 0;
  iavobj_set_frame_thres_sync(plyr_dmgr_queue, c->video_obj, 4);
  iavobj_set_mem_runout_sync(plyr_dmgr_queue, c->video_obj, IAV_MEM_BITS, c->video_runout);
  audio_dec_set_notify_queue(static_cast<uint32_t>(plyr_dmgr_queue));
}

bool near_first(plyr_video_ctx* c) {
  int64_t now = cur_pts(c, true);
  uint64_t first = plyr_video_first_frame_time(c);
  return now >= 0 && static_cast<uint64_t>(now) <= first + 100 && static_cast<uint64_t>(now) + 100 >= first;
}

void stop_audio_and_tracks(plyr_video_ctx* c) { audio_stop(c); }

void trickplay(plyr_video_ctx* c, uint32_t op, uint32_t arg) {
  c->last_result = 0;
  if (op == 310 || op == 311) {
    c->slowed = c->speed > 0x100 && arg <= 0x100;
    c->same_speed = arg == c->speed;
    c->speed = arg;
  }
  int32_t s = c->sub_state;
  if (s == PLYR_VSUB_EOS_PENDING) s = c->resume_state;
  if (s == PLYR_VSUB_ENDED) {
    if ((op == 311 && c->direction == 0) || (op == 310 && c->direction == 1) || op == 320 || op == 322 || op == 303)
      s = PLYR_VSUB_PAUSED;
    else if (op == 312)
      c->last_result = -1;
  }
  int32_t r = 0;
  auto jump_to = [&](uint32_t ms) { return clamp_target(c, uint64_t{ms} * 90); };
  auto item_at = [&](uint32_t n, uint64_t* t) {
    int64_t start = plyr_video_plist_item_start(static_cast<int32_t>(n), c);
    if (start < 0) return false;
    *t = static_cast<uint64_t>(start) + c->frame_dur;
    return true;
  };
  // The target of a jump or an item; no such item answers -1 and changes nothing.
  uint64_t target = 0;
  if (op == 320) target = jump_to(arg);
  if (op == 322 && s != PLYR_VSUB_IDLE && !item_at(arg, &target)) {
    c->last_result = -1;
    return;
  }
  switch (s) {
    case PLYR_VSUB_READY: {
      arm_notices(c);
      if (op == 310)
        r = c->speed == 0x100 ? start_play(c, c->saved_pts, true) : start_scan(c, c->saved_pts, true, true);
      else if (op == 311)
        r = start_scan(c, c->saved_pts, false, true);
      else if (op == 303 || op == 312)
        // A pause of the clip just opened (the open's mode 1) shows its picture at the time, paused,
        // as a step does: without it nothing would show until the play.
        r = start_paused(c, c->saved_pts);
      else if (op == 320 || op == 322)
        c->saved_pts = target;
      if (c->sub_state >= PLYR_VSUB_NORMAL && c->sub_state <= PLYR_VSUB_BWD_SCAN) {
        c->resume_state = c->sub_state;
        tell_app(APP_PLAYING);
      }
      break;
    }
    case PLYR_VSUB_NORMAL:
      if (op == 310 && c->speed != 0x100) {
        stop_audio_and_tracks(c);
        int64_t now = cur_pts(c);
        if (c->speed <= 0x100) {
          set_video_trick_play(2);
          wait_dsp_pause();
          if (plyr_video_demux_eos(c)) set_substate(c, PLYR_VSUB_EOS_PENDING);
        } else {
          stop_decode(c, 0);
        }
        r = start_scan(c, now >= 0 ? static_cast<uint64_t>(now) : c->saved_pts, true, c->speed > 0x100);
      } else if (op == 311) {
        stop_audio_and_tracks(c);
        int64_t now = cur_pts(c);
        stop_decode(c, 0);
        r = start_scan(c, now >= 0 ? static_cast<uint64_t>(now) : c->saved_pts, false, true);
      } else if (op == 312) {
        set_video_trick_play(2);
        QMP_system_cmd(0xB0000025, 1, 50);
        // The sound pauses with the picture: a pausable sound's tasks keep their frames and go on from
        // there; a movie's sound is stopped by its output and starts again with the play (the tasks'
        // stop, once the demuxer has fed the sound's end, does not come back).
        if (c->audio_on) {
          audio_out_pause();
          c->audio_on = 0;
          c->audio_paused = 1;
        }
        hold_paused(c);
      } else if (op == 304) {
        on_eos(c, -1, 0);
      } else if (op == 320 || op == 322) {
        uint64_t t = target;
        stop_audio_and_tracks(c);
        stop_decode(c, 0);
        r = start_play(c, t, true);
      }
      break;
    case PLYR_VSUB_PAUSED:
      if (op == 310) {
        int64_t now = cur_pts(c);
        uint64_t at = now >= 0 ? static_cast<uint64_t>(now) : c->saved_pts;
        if (c->speed == 0x100) {
          bool flush = c->direction == 1 || c->flush_pending;
          if (flush) stop_decode(c, 0);
          r = start_play(c, at, flush);
        } else {
          bool flush = !(c->same_speed && !c->flush_pending);
          if (flush) stop_decode(c, 0);
          r = start_scan(c, at, true, flush);
        }
      } else if (op == 311) {
        if (near_first(c)) {
          set_direction(c, 1);
          set_substate(c, PLYR_VSUB_EOS_PENDING);
          on_eos(c, 0, 0);
        } else {
          int64_t now = cur_pts(c);
          bool flush = !(c->same_speed && !c->flush_pending);
          if (flush) stop_decode(c, 0);
          r = start_scan(c, now >= 0 ? static_cast<uint64_t>(now) : c->saved_pts, false, flush);
        }
      } else if (op == 312) {
        dly_tsk(50);
      } else if (op == 303) {
        step(c, static_cast<int32_t>(arg));
      } else if (op == 304) {
        on_eos(c, -1, 0);
      } else if (op == 320 || op == 322) {
        uint64_t t = target;
        stop_decode(c, 0);
        r = start_paused(c, t);
      }
      break;
    case PLYR_VSUB_FWD_SCAN:
    case PLYR_VSUB_BWD_SCAN: {
      bool fw = s == PLYR_VSUB_FWD_SCAN;
      int64_t now = cur_pts(c);
      uint64_t at = now >= 0 ? static_cast<uint64_t>(now) : c->saved_pts;
      if ((op == 310 && fw) || (op == 311 && !fw)) {
        if (c->same_speed) {
          printk(fw ? "FWD scan 0x%x to FWD scan 0x%x, same speed, do nothing."
                    : "BWD scan 0x%x to BWD scan 0x%x, same speed, do nothing.",
                 c->speed, c->speed);
          break;
        }
        if (fw && c->speed == 0x100) {
          if (c->flush_pending)
            stop_decode(c, 0);
          else
            set_video_trick_play(2), wait_dsp_pause();
          r = start_play(c, at, c->flush_pending);
          break;
        }
        if (c->speed > 0x100 || c->slowed || !fw)
          stop_decode(c, 0);
        else
          set_video_trick_play(2), wait_dsp_pause();
        r = start_scan(c, at, fw, true);
      } else if (op == 310 || op == 311) {
        stop_decode(c, 0);
        if (op == 310 && c->speed == 0x100)
          r = start_play(c, at, true);
        else
          r = start_scan(c, at, op == 310, true);
      } else if (op == 312) {
        set_video_trick_play(2);
        hold_paused(c);
      } else if (op == 304) {
        on_eos(c, -1, 0);
      } else if (op == 320 || op == 322) {
        uint64_t t = target;
        stop_decode(c, 0);
        r = start_scan(c, t, fw, true);
      }
      break;
    }
    default: dly_tsk(50); break;
  }
  if (r < 0) c->last_result = r;
  if (op == 304) close_clip(c, arg);
}

// ---- the state machine ----

void to_play() {
  if (res(0xB8000005, RES_VIDEO_DEC, 0) < 0) printk("PLYR_STMGR: Resource not available!");
  wait_running_beep();
  mw_audio_pll_config(0);
  mw_beep_stop();
  mw_monitor_func(0xB1000008, 0, 0);
  QMP_system_cmd(0xB0000021, 0, 0);
  plyr_dec_claim();
}

void to_idle(plyr_video_ctx* c) {
  wait_running_beep();
  if (audio_playback_is_active()) audio_playback_stop_wait();
  c->audio_on = 0;
  mw_beep_stop();
  if (c->sub_state != PLYR_VSUB_IDLE) {
    on_eos(c, -1, 0);
    close_clip(c, 0);
  }
  plyr_stop_dec_wait_idle();
  delete_objects(c);
  plyr_dec_release();
  res(0xB8000006, RES_VIDEO_DEC, 0);
}

void pipe_control(mw_cmd_t word, uintptr_t arg, plyr_video_ctx* c) {
  plyr_wait_event(PLYR_EV_DISPLAY_LOCK);
  uint32_t w = word & ~PLYR_FLAGS;
  if (w != PLYR_GO_IDLE && w != PLYR_GO_PLAY_VIDEO) {
    printk("plyr_video_pipe_control(): Cannot handle cmd 0x%x", word);
    w = PLYR_GO_IDLE;
    arg = 0;
  }
  uint8_t target = w == PLYR_GO_IDLE ? PLYR_IDLE : PLYR_PLAY;
  bool ok = target != c->state;
  if (ok) {
    if (target == PLYR_PLAY)
      to_play();
    else
      to_idle(c);
    c->state = target;
    set_substate(c, target == PLYR_PLAY ? PLYR_VSUB_PLAY : PLYR_VSUB_IDLE);
    if (!(arg & TRANSIT_QUIET)) tell_app(c->state);
  }
  plyr_set_event(PLYR_EV_DISPLAY_LOCK);
}

// A display about to be configured anew (another TV or HDMI mode) under a playing or scanning clip:
// the place in the play is kept and the decoding and the sound stop (the pictures could not be shown
// on the old configuration, and the sound would run on alone); resume_after_vout goes on from there.
void suspend_for_vout(plyr_video_ctx* c) {
  int32_t s = c->sub_state;
  c->vout_saved.sub_state = s == PLYR_VSUB_EOS_PENDING ? c->resume_state : s;
  c->vout_saved.speed = c->speed;
  c->vout_saved.frame_dur = c->frame_dur;
  c->vout_saved.direction = c->direction;
  // The picture on show stays while the sound fades out; the play goes on after it.
  set_video_trick_play(2);
  audio_stop(c);
  flush_video(c);
  flush_audio(c);
  stop_decode(c, 0);
  c->vout_saved.pts = c->saved_pts;
  set_substate(c, PLYR_VSUB_VOUT);
}

// The display change is over: the clip placed on the new display, its sound's set-ups again, then
// the play as it was at the suspension: playing on from the picture on show then (the decoder starts
// afresh at the key picture a jump to that time starts at), or the scan at its speed from there.
void resume_after_vout(plyr_video_ctx* c) {
  if (c->video_obj <= 0) return;
  plyr_video_setup_displays(c);
  resample_audio(c);
  hdmi_audio_at_clip_rate(c);
  const auto& v = c->vout_saved;
  uint64_t t = v.pts;
  set_direction(c, v.direction);
  printk("PLYR_VIDEO: resume after vout change, state %d at vpts %lld", static_cast<int>(v.sub_state),
         static_cast<long long>(t));
  int r = 0;
  switch (v.sub_state) {
    case PLYR_VSUB_FWD_SCAN:
    case PLYR_VSUB_BWD_SCAN:
      c->speed = v.speed;
      r = start_scan(c, t, v.sub_state == PLYR_VSUB_FWD_SCAN, true);
      break;
    default: r = start_play(c, t, true); break;
  }
  if (r < 0) c->last_result = r;
  plyr_video_report_zoom(c);
}

// The display took its new configuration or layers: an open clip is placed on it again, and an HDMI
// sink hears the clip's rate; a play a display change suspended goes on.
void after_vout_change(plyr_video_ctx* c) {
  int32_t s = c->sub_state;
  if (c->vout_resets == 0 && !c->vout_busy && s == PLYR_VSUB_VOUT) {
    resume_after_vout(c);
  } else if (c->vout_resets == 0 && !c->vout_busy && s != PLYR_VSUB_IDLE && s != PLYR_VSUB_PLAY &&
             s != PLYR_VSUB_CLOSED && s != PLYR_VSUB_VOUT) {
    plyr_video_setup_displays(c);
    resample_audio(c);
    if (c->audio_on) audio_out_set_resample(c->acfg.resample, c->acfg.out_len);
    hdmi_audio_at_clip_rate(c);
  }
}

void queued_cmd(mw_cmd_t word, uintptr_t arg, plyr_video_ctx* c) {
  plyr_wait_event(PLYR_EV_DISPLAY_LOCK);
  auto a = static_cast<uint32_t>(arg);
  switch (word) {
    case 0xC000040E: plyr_vout_settle(c->player_id, &c->vout_busy); break;
    case 0xC000040F:
      if (c->vout_resets > 0) c->vout_resets--;
      after_vout_change(c);
      break;
    case 0xC0000410:
      c->vout_busy = 0;
      if (c->vout_resets > 0) c->vout_resets--;
      after_vout_change(c);
      break;
    case 0xC0000415: {
      auto* q = static_cast<plyr_movie_req_t*>(plyr_block_at(arg));
      if (q) {
        c->last_result = open_clip(c, q);
        c->path = nullptr;
        plyr_block_rel(q->path);
        plyr_block_rel(q);
      }
      break;
    }
    case 0xC0000418: break;
    case 0xC0000419: trickplay(c, 310, a); break;
    case 0xC000041A: trickplay(c, 311, a); break;
    case 0xC000041B: trickplay(c, 312, a); break;
    case 0xC000041C: trickplay(c, 303, a); break;
    case 0xC000041D: trickplay(c, 304, a); break;
    case 0xC000041E: trickplay(c, 320, a); break;
    case 0xC000041F: trickplay(c, 322, a); break;
    case 0xC0000420: {
      auto* b = static_cast<uint32_t*>(plyr_block_at(arg));
      if (!b) break;
      plyr_video_pan_zoom(static_cast<int16_t>(b[0] >> 16), static_cast<int16_t>(b[0] & 0xFFFF),
                          static_cast<int32_t>(b[1]), c);
      plyr_block_rel(b);
      break;
    }
    case PMSG_VIDEO_EOS:
    case PMSG_VIDEO_PLIST_EOS: {
      auto* b = static_cast<uint32_t*>(plyr_block_at(arg));
      uint32_t t = b ? b[0] : 0, mode = b ? b[1] : 0;
      plyr_block_rel(b);
      if (word == PMSG_VIDEO_EOS) on_eos(c, t, mode);
      // The next item's sound at a boundary comes with the sound pipes' issue; the pictures go on.
      break;
    }
    case DSP_RUN_TIME_ERROR:
    case AUDIO_RUN_TIME_ERROR: error_force_stop(c); break;
    case PMSG_VIDEO_EOS_CHECK: eos_look(c); break;
    default: break;
  }
  plyr_set_event(PLYR_EV_DISPLAY_LOCK);
}

// ---- the pipe record's slots ----

plyr_video_ctx* ctx_of(int32_t) { return &g_video; }

int32_t video_init(int32_t player_id) {
  if (g_video_taken) {
    printk("mw_plyr_video_init(): max pipe num exercising");
    return -1;
  }
  plyr_video_ctx* c = &g_video;
  *c = plyr_video_ctx{};
  c->player_id = player_id;
  T_CMTX cm{TA_INHERIT, 0};
  ER_ID m = acre_mtx(&cm);
  if (m <= 0) {
    printk("mw_player_init: can't create mutex");
    return -1;
  }
  c->mutex = m;
  g_video_taken = true;
  // The state manager.
  printk("Player video pipeline controller ready");
  printk("Playback video manager ready");
  c->state = PLYR_IDLE;
  c->iav_max = ~0u;
  for (uint8_t& o : c->iav_opt) o = 1;
  c->video_obj = c->audio_obj = -1;
  c->demux_speed_hdlr = default_speed_hdlr;
  c->hdmi_rate = 48000;
  plyr_video_disp_defaults(c);
  plyr_set_event(PLYR_EV_DISPLAY_LOCK | PLYR_EV_VIDEO_LOCK | PLYR_EV_VIDEO_LOCK2 | PLYR_EV_SOUND_LOCK);
  // The demux manager.
  if (plyr_video_demux_init(c) != 0) return -1;
  c->initialised = 1;
  return 0;
}

int32_t video_zero(int32_t) { return 0; }
int32_t video_reserved(int32_t) { return -1; }

int32_t video_set(uint32_t ident, uint32_t value, int32_t h) {
  plyr_video_ctx* c = ctx_of(h);
  if (ident != 0xC0008101 && ident != 0xC0008102) return -1;
  loc_mtx(c->mutex);
  if (ident == 0xC0008101)
    c->param_byte = static_cast<uint8_t>(value);
  else
    c->param_word = value;
  unl_mtx(c->mutex);
  return 0;
}

int32_t video_get(uint32_t, uint32_t*, int32_t) { return -1; }

int32_t video_state(mw_cmd_t cmd, uintptr_t arg, int32_t h) {
  plyr_video_ctx* c = ctx_of(h);
  if (cmd & PLYR_CLASS_TRANSIT)
    pipe_control(cmd, arg, c);
  else
    queued_cmd(cmd & ~PLYR_FLAGS, arg, c);
  return 0;
}

int32_t video_demux(uint32_t code, uintptr_t arg, int32_t h) { return plyr_video_dmgr_dispatch(code, arg, ctx_of(h)); }

int32_t video_time_ms(plyr_video_ctx* c) {
  int32_t s = c->sub_state;
  if (s == PLYR_VSUB_ENDED)
    return static_cast<int32_t>((c->direction == 1 ? plyr_video_first_frame_time(c) : plyr_video_total_duration(c)) /
                                90);
  if (s == PLYR_VSUB_VOUT) return static_cast<int32_t>(c->saved_pts / 90);
  if (dsp_get_dec_state() == DEC_IDLE_STATE) return 0;
  int64_t now = -1;
  for (int i = 0; i < 60 && (now = cur_pts(c)) < 0; i++) dly_tsk(17);
  return static_cast<int32_t>((now < 0 ? c->saved_pts : static_cast<uint64_t>(now)) / 90);
}

int32_t video_func(mw_cmd_t cmd, uintptr_t arg, int32_t h) {
  plyr_video_ctx* c = ctx_of(h);
  int32_t shown = 0;
  if (plyr_video_disp_cmd(cmd, arg, c, &shown)) return shown;
  switch (cmd) {
    case PLYR_WAIT_VOUT_RESET: {
      for (int i = 0; i < 3000; i++) {
        plyr_wait_event(PLYR_EV_DISPLAY_LOCK);
        int32_t n = c->vout_resets;
        plyr_set_event(PLYR_EV_DISPLAY_LOCK);
        if (n <= 0) return 0;
        dly_tsk(1);
      }
      printk("plyr_video_pbmgr_wait_vout_reset(): Cannot wait vout reset.");
      return 0;
    }
    case PLYR_RELEASE_HELD: {
      int32_t r = c->last_result;
      plyr_set_event(PLYR_EV_RELEASE);
      return r;
    }
    case 0xC0000203: {
      int32_t s = plyr_video_get_substate(c);
      return s == PLYR_VSUB_PAUSED || (s == PLYR_VSUB_EOS_PENDING && c->resume_state == PLYR_VSUB_PAUSED) ? 1 : 0;
    }
    case 0xC0000205: return video_time_ms(c);
    case 0xC0000206:
    case 0xC0000207: return plyr_video_demux_func(cmd, arg, c);
    case PLYR_GET_STATE: {
      plyr_wait_event(PLYR_EV_DISPLAY_LOCK);
      int32_t s = c->state;
      plyr_set_event(PLYR_EV_DISPLAY_LOCK);
      return s;
    }
    case PLYR_GET_SUBSTATE: return plyr_video_get_substate(c);
    case 0xC000020A: return static_cast<int32_t>(CAPTURE_BUF);
    case 0xC000020C:
      if (!arg) {
        printk("plyr_video_register_get_demux_speed_hdlr(): hdlr == NULL");
        return -1;
      }
      c->demux_speed_hdlr = reinterpret_cast<plyr_video_ctx::speed_hdlr>(arg);
      return 0;
    case 0xC0000219:
    case 0xC000021B: return plyr_format_cmd(cmd, arg, PLYR_VIDEO_FORMATS, c->formats);
    case 0xC000021C: {
      auto* w = reinterpret_cast<const plyr_iav_param_t*>(arg);
      if (!w) return -1;
      uint32_t min = w->extra + MIN_IAV;
      for (int k = 0; k < 4; k++)
        if (w->opt[k]) min += OPT_BYTES[k];
      if (w->max_size <= min) {
        printk("PLYR_VIDEO_FUNC: iav max sz %d is smaller than min sz %d Bytes", static_cast<int>(w->max_size),
               static_cast<int>(min));
        return -1;
      }
      c->iav_max = w->max_size;
      memcpy(c->iav_opt, w->opt, 4);
      c->iav_extra = w->extra;
      return 0;
    }
    case PLYR_VOUT_LAYER_CHANGE:
      plyr_wait_event(PLYR_EV_DISPLAY_LOCK);
      c->vout_resets++;
      plyr_set_event(PLYR_EV_DISPLAY_LOCK);
      return 0;
    case PLYR_VOUT_RECONFIG: {
      c->vout_resets++;
      c->vout_busy = 1;
      // A picture that moves is suspended; a paused or ended one stands as it is and is placed again
      // after the change (stopped, the decoder would start again at its key picture and show that).
      int32_t s = c->sub_state == PLYR_VSUB_EOS_PENDING ? c->resume_state : c->sub_state;
      if (s == PLYR_VSUB_NORMAL || s == PLYR_VSUB_FWD_SCAN || s == PLYR_VSUB_BWD_SCAN) suspend_for_vout(c);
      // An output configured anew sends 48 kHz (an HDMI mode set starts the transmitter's audio
      // there): the clip's rate is programmed again once the change is over, or at the sound's start.
      c->hdmi_rate = 48000;
      return 0;
    }
    case 0xC000021F:
      if (!arg) return -1;
      memset(reinterpret_cast<void*>(arg), 0, 128);
      if (c->info) mw_wstr_ncpy(reinterpret_cast<char16_t*>(arg), c->info->url, 63);
      return 0;
    default: return -1;
  }
}

}   // namespace

const plyr_video_ctx* plyr_video_context() { return &g_video; }

void plyr_video_demux_ask(plyr_video_ctx* c, uint32_t code, uint32_t word) {
  clr_flg(G_player.flag, ~PLYR_EV_DEMUX_DONE);
  plyr_dmgr_post(code, static_cast<uint32_t>(c->player_id), word);
  plyr_wait_event(PLYR_EV_DEMUX_DONE);
}

uint32_t plyr_time_block(uint64_t t) {
  uint32_t* b = plyr_block_get(8);
  b[0] = static_cast<uint32_t>(t >> 32);
  b[1] = static_cast<uint32_t>(t);
  return plyr_word_of(b);
}

const mw_plyr_pipe_ops_t plyr_video_pipe_ops = {video_init, video_zero,     video_zero,  video_set,  video_get,
                                                video_func, video_reserved, video_state, video_demux};
