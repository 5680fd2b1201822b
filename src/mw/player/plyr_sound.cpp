// The sound pipe (pipe type 2): a sound file (AAC, MP3, WAV; AC-3 has no decoder) through the audio
// decoder alone. The demux half (in the demux manager task) feeds the file's frames into the
// decoder's object whenever its descriptors run low; the control half (in the flow-control task)
// sizes that object for the file's frame size, starts, pauses, resumes and stops the sound and posts
// its end.
#include <cstring>

#include "plyr.h"
#include "plyr_pipe.h"
#include "plyr_video.h"
#include "src/audio/audio.h"
#include "src/drivers/vout/vdev.h"
#include "src/dsp/dsp_msg.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/format/auddemux.h"
#include "src/mw/format/fmt.h"
#include "src/mw/mw_audio.h"
#include "src/mw/mw_display.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_streams.h"
#include "src/mw/mw_wstr.h"
#include "src/system/printk.h"

namespace {

// The resource id of the sound decoder: take_decoder asks for it and leave_play gives it back.
constexpr uint32_t RES_SOUND_DEC = 0xB8008003;
constexpr uint32_t APP_EOS = 0x40040001, APP_STOPPED = 0x40040004, APP_PLAYING = 0x40040003;
// What the control half asks of the demux half. OPEN carries a block with the name and the first
// feed size, RESUME a block of two words (size, flag), FEED the size itself, and CLOSE nothing.
constexpr uint32_t DMX_OPEN = 0xC000080C, DMX_RESUME = 0xC000080D, DMX_FEED = 0xC000080E, DMX_CLOSE = 0xC000080F;
constexpr uint32_t SOUND_END = 0xC000042C;
constexpr int FORMATS = 10;

// The audio output's parameters (0xC0000211): their fifth byte is the channel mode (7: 5.1), the
// sixth adds a channel.
struct sound_out_params {
  uint8_t b[6];
  uint16_t h0, h1, h2;
  uint32_t w[3];
  uint8_t flag;
};
// The caller's record is copied over this one byte for byte, so the size is fixed: 6 bytes, three
// 16-bit words (12), three 32-bit words (24) and the flag make 25, padded to 28.
static_assert(sizeof(sound_out_params) == 28, "seven words");
constexpr sound_out_params OUT_PARAMS_INIT = {{3, 0, 0, 0, 2, 0}, 0, 0, 2, {0, 0, 0x7FFFFFFF}, 1};

// IDLE is outside play, PLAY is in play with no sound open, and READY has a sound open but not
// started. VOUT parks the sound during a display change, with the state to return to in saved_sub.
enum : int32_t { SUB_IDLE = 0, SUB_PLAY = 1, SUB_READY = 2, SUB_PLAYING = 3, SUB_PAUSED = 4, SUB_VOUT = 0x90 };

// The one context of the pipe, used by both tasks. The sub-state is read and written under the
// sound lock, and the format, its context and the stream context belong to the demux half.
struct sound_ctx {
  int32_t player_id = -1;
  uint8_t state = PLYR_IDLE;
  int32_t sub_state = SUB_IDLE, saved_sub = 0;
  // vout_resets counts the display changes still under way: a layer change and a reconfiguration
  // each add one, and their completion messages take one off, never below 0.
  int32_t vout_resets = 0, vout_busy = 0;
  mw_sound_info_t* info = nullptr;
  audio_dec_cfg acfg{};
  sound_out_params out = OUT_PARAMS_INIT;
  uint32_t out_rate = 48000;
  // The limits on the decoder's object: the most memory it may count on, and the part of that left
  // unused. The defaults set no cap and reserve nothing.
  uint32_t iav_max = ~0u, iav_reserve = 0;
  // -1 when there is no object. Valid numbers are above 0, which is what the tests before a flush
  // or a delete rely on.
  int32_t obj = -1;
  uint32_t bits = 0, descs = 0;
  // Feed sizes passed to the format's process call. feed_first answers the decoder's low-data
  // message, and feed_next goes with the start of play and with a resume. open_sound sets both by
  // codec.
  uint32_t feed_first = 8, feed_next = 0x10;
  uint32_t config_word = 2000;
  ID cyc = 0;
  int32_t formats[FORMATS] = {};
  // True from the first open until play is left, so several sounds opened in a row share one claim
  // of the decoder.
  bool decoding = false;
  // The demux half.
  const mw_format_ops_t* fmt = nullptr;
  mw_format_ctx_t fctx{};
  mw_stream_ctx_t* src = nullptr;
  // invalidate passes requested to plyr_demux_next, and the step message copies it into done when
  // the demux half gets to it.
  uint32_t requested = 0, done = 0;
  const mw_stream_ops_t* stream = nullptr;
  int32_t stream_id = 0;
};
sound_ctx g_sound;
bool g_taken;

uintptr_t p(const void* x) { return reinterpret_cast<uintptr_t>(x); }
int32_t res(uint32_t cmd, uintptr_t a, uintptr_t b) { return mw_resource_func(cmd, a, b); }
void tell_app(uint32_t code) { QMP_system_cmd(0xB0000093, code, 0); }
void wait_running_beep() {
  if (audio_beep_busy()) mw_wait_beep_done();
}

int32_t substate(sound_ctx* c) { return plyr_locked_read(PLYR_EV_SOUND_LOCK, &c->sub_state); }
void set_substate(sound_ctx* c, int32_t s) { plyr_locked_write(PLYR_EV_SOUND_LOCK, &c->sub_state, s); }

// The audio tasks' signals (bits 0x100, 0x200), bounded as the audio layer's own waits are: a signal
// that never comes would hold the flow-control task, and every player with it, for ever.
constexpr TMO AUDIO_WAIT_MS = 3000;
// Callers clear the bit before they start the audio operation, or a signal left from an earlier
// one would end the wait at once. clr_flg keeps the bits set in its argument, hence ~bit. After a
// timeout the caller simply goes on.
void wait_audio(FLGPTN bit) {
  FLGPTN got = 0;
  if (twai_flg(G_player.flag, bit, TWF_ORW, &got, AUDIO_WAIT_MS) == E_OK)
    clr_flg(G_player.flag, ~bit);
  else
    printk("plyr_sound: no audio signal 0x%x", static_cast<unsigned>(bit));
}

void sound_demux_ask(sound_ctx* c, uint32_t code, uint32_t word) { plyr_demux_ask(c->player_id, code, word); }
void invalidate(sound_ctx* c) { plyr_demux_next(&c->requested); }

// The check of the decoder's free descriptors, every 200 ms from a cyclic handler.
void low_check(VP_INT) { iav_check_audio_dec_low(); }

void cyc_start(sound_ctx* c) {
  if (c->cyc > 0) sta_cyc(c->cyc);
}
void cyc_stop(sound_ctx* c) {
  if (c->cyc > 0) stp_cyc(c->cyc);
}

// The output rate on an HDMI output: the rates the sink takes.
uint32_t hdmi_rate_of(uint32_t rate, bool say) {
  // Low rates go up by a whole factor: 8000 x 6 and 16000 x 3 give 48000, 11025 x 4 and 22050 x 2
  // give 44100. A rate not listed, such as 96000, becomes 48000.
  switch (rate) {
    case 8000:
    case 12000:
    case 16000:
    case 24000: return 48000;
    case 11025:
    case 22050: return 44100;
    case 32000:
    case 44100:
    case 48000: return rate;
    default:
      if (say) printk("unknown samples %d", static_cast<int>(rate));
      return 48000;
  }
}

uint32_t hdmi_channel_mode(const sound_ctx* c) { return c->out.b[4] == 7 ? 0xB : 0; }

// Takes the file's record, sizes the decoder's object from it, sets up decoder and output, then
// asks the demux half to open the file. After a failure the object may still exist with its number
// in obj; queued deletes it then.
int open_sound(sound_ctx* c, const char16_t* path) {
  mw_sound_info_t* r = nullptr;
  mw_format_func(MW_FMT_CACHE_SOUND, p(&r), p(path));
  if (!r) return -1;
  // A record parsed before is used as it is; else the format registered for the file fills it in.
  // If no format is found the record stays invalid unless it already was valid, and the test below
  // refuses the file.
  if (!r->parsed) {
    const mw_format_ops_t* f = nullptr;
    if (plyr_find_format_by_id(path, FORMATS, c->formats, &f) == 1 && f) {
      const uintptr_t blk[4] = {p(f), p(r), static_cast<uintptr_t>(c->stream_id), static_cast<uintptr_t>(c->stream_id)};
      mw_format_func(MW_FMT_GET_MEDIA_INFO, p(blk), 0);
    }
  }
  if (!r->valid) return -1;
  c->info = r;
  auto code = static_cast<uint8_t>(r->codec_type);
  auto avail = static_cast<uint32_t>(QMP_system_cmd(0xB0000013, 0xFFFF, 0));
  if (avail > c->iav_max) avail = c->iav_max;
  // With 200000 bytes available, a cap of 131072 and a reserve of 65536, m is 65536. A reserve as
  // large as the memory gives 0, hence no frames and a refused open.
  uint32_t m = avail > c->iav_reserve ? avail - c->iav_reserve : 0;
  uint32_t f = audio_get_dec_frame_size(code, 1);
  uint32_t n = plyr_sound_buffer_frames(m, f);
  if (!n) return -1;
  // bits + descs is n x (f + 16), the sum plyr_sound_buffer_frames divided by, so it stays within
  // m. For m = 65536 and f = 1024, n is 63 (if under the frame cap): 64512 + 1008 = 65520.
  c->descs = 16 * n;
  c->bits = n * f;
  c->obj = iavobj_create(c->bits, c->descs);
  if (c->obj <= 0) {
    c->obj = -1;
    return -1;
  }
  // The audio decoder's object: its free descriptors are checked every 200 ms.
  iav_bind_obj(IAV_AUDIO_DEC, c->obj);
  switch (code) {
    case AUDIO_FMT_PCM: c->feed_first = 0x20, c->feed_next = 0x40; break;
    case AUDIO_FMT_MPEG: c->feed_first = 8, c->feed_next = 0x40; break;
    case AUDIO_FMT_AC3: c->feed_first = 0x10, c->feed_next = 0x20; break;
    case AUDIO_FMT_ADPCM: c->feed_first = 0x20, c->feed_next = 0x40; break;
    default: c->feed_first = 8, c->feed_next = 0x10; break;
  }
  bool hdmi = plyr_on_hdmi();
  // On other outputs the sound goes out at the file's own rate; on HDMI the decoder gets the
  // file's rate as rate and the converted one as out_rate.
  c->out_rate = hdmi ? hdmi_rate_of(r->sample_rate, true) : r->sample_rate;
  audio_dec_cfg& a = c->acfg;
  a = audio_dec_cfg{};
  a.iav_obj = static_cast<uint8_t>(c->obj);
  a.format = code;
  a.dec_mode = 1;
  a.rate = r->sample_rate;
  a.out_rate = c->out_rate;
  a.channels = static_cast<uint8_t>(r->channels);
  a.sample_width = 16;
  a.dec_word = c->config_word;
  if (code == AUDIO_FMT_AAC) a.dec_param = static_cast<uint8_t>(r->stream_format);
  if (code == AUDIO_FMT_ADPCM) a.frame_len = r->samples_per_block;
  if (code == AUDIO_FMT_AC3) {
    // Indexed by the channel mode: 7 gives 5, or 6 when the sixth byte is set, and the default
    // mode 2 gives 2.
    static constexpr uint8_t MODES[8] = {2, 1, 2, 2, 2, 2, 2, 5};
    a.dec_param = static_cast<uint8_t>(MODES[c->out.b[4] & 7] + (c->out.b[5] ? 1 : 0));
  }
  iavobj_flush_buffer(c->obj);
  r->audio_obj = plyr_object_ref(c->obj);
  // A beep may still be sounding and an earlier playback still running on the same audio path, so
  // both are waited out before the decoder is set up anew.
  wait_running_beep();
  if (audio_playback_is_active()) audio_playback_stop_wait();
  audio_dec_setup(&a);
  if (hdmi) hdmi_set_audio(0, hdmi_channel_mode(c), c->out_rate);
  mw_beep_stop();
  invalidate(c);
  uint32_t blk = plyr_name_block(path, c->feed_first);
  if (!blk) return -1;
  sound_demux_ask(c, DMX_OPEN, blk);
  // When the object runs short of descriptors the demux manager's queue is told. close_sound cuts
  // this link before it deletes the object.
  iavobj_set_mem_runout_sync(plyr_dmgr_queue, c->obj, IAV_MEM_DESC, 8);
  if (c->cyc <= 0) {
    // Created without the start attribute, so the check does not run yet: operate starts it with
    // the sound. One handler lasts from open to close.
    T_CCYC cyc{TA_HLNG, 0, reinterpret_cast<FP>(low_check), 200, 0};
    ER_ID id = acre_cyc(&cyc);
    if (id > 0) c->cyc = static_cast<ID>(id);
  }
  sound_demux_ask(c, PLYR_DEMUX_STEP, 0);
  set_substate(c, SUB_READY);
  return 0;
}

// Stops the sound from whatever state it is in and ends in PLAY, where the next open is accepted.
// With no sound open it returns at once, so a second call does no harm.
void close_sound(sound_ctx* c) {
  int32_t s = substate(c);
  if (s == SUB_IDLE || s == SUB_PLAY) return;
  wait_running_beep();
  // A parked sound that was playing counts as paused too, since the display change has already
  // paused its output. Stopping it again would mean waiting for a signal.
  bool paused = s == SUB_PAUSED || (s == SUB_VOUT && (c->saved_sub == SUB_PLAYING || c->saved_sub == SUB_PAUSED));
  if (paused) {
    printk("plyr_sound_close: Already paused. No need to stop anymore");
  } else if (s == SUB_PLAYING) {
    // A sound that has ended stops no more (and gives no signal).
    if (audio_playback_is_active() && audio_playback_wait_running() == 0) {
      // Cleared before the stop, so that the wait below sees this stop's signal and not an older
      // one.
      clr_flg(G_player.flag, ~PLYR_EV_AUDIO_DEC);
      audio_out_stop();
      wait_audio(PLYR_EV_AUDIO_DEC);
    }
    if (c->obj > 0) iavobj_flush_buffer(c->obj);
    cyc_stop(c);
  }
  audio_playback_stop_wait();
  mw_beep_stop();
  cyc_stop(c);
  if (c->cyc > 0) {
    del_cyc(c->cyc);
    c->cyc = 0;
  }
  // The notice to the queue is cut and the demux half is asked to close the file before the object
  // goes, because both work with that object.
  if (c->obj > 0) iavobj_set_mem_runout_sync(0, c->obj, IAV_MEM_DESC, 0);
  invalidate(c);
  sound_demux_ask(c, DMX_CLOSE, 0);
  sound_demux_ask(c, PLYR_DEMUX_STEP, 0);
  if (c->obj > 0) iavobj_delete(c->obj);
  c->obj = -1;
  set_substate(c, SUB_PLAY);
  // The sink goes back to 48000, the rate the context starts with, whatever rate the sound had
  // used.
  if (plyr_on_hdmi()) hdmi_set_audio(0, hdmi_channel_mode(c), 48000);
}

// Play (301, 310), pause (312), stop (304) by the sub-state; the result word for the caller.
int32_t operate(sound_ctx* c, uint32_t op) {
  int32_t s = substate(c);
  switch (s) {
    case SUB_READY:
      // Sends the decoder's events to the demux manager's queue; sound_demux turns the end event
      // into a message for this task.
      audio_dec_set_notify_queue(static_cast<uint32_t>(plyr_dmgr_queue));
      if (op == 304) {
        tell_app(APP_PLAYING);
        close_sound(c);
        return 0;
      }
      // The object is emptied, then the feed and its step are queued, all before the decoder is
      // set up and started, so that data is on its way when it begins.
      invalidate(c);
      if (c->obj > 0) iavobj_flush_buffer(c->obj);
      sound_demux_ask(c, DMX_FEED, c->feed_next);
      sound_demux_ask(c, PLYR_DEMUX_STEP, 0);
      wait_running_beep();
      audio_dec_setup(&c->acfg);
      cyc_start(c);
      clr_flg(G_player.flag, ~PLYR_EV_AUDIO_OUT);
      audio_dec_start();
      wait_audio(PLYR_EV_AUDIO_OUT);
      set_substate(c, SUB_PLAYING);
      // A pause straight after the open still starts the decoder first and then pauses the output,
      // so a later play takes the resume path and not the start path.
      if (op == 312) {
        audio_out_pause();
        set_substate(c, SUB_PAUSED);
      }
      tell_app(APP_PLAYING);
      return 0;
    case SUB_PLAYING:
      if (op == 312) {
        // On failure the sub-state stays PLAYING and the check of the descriptors keeps running.
        if (audio_playback_wait_running() != 0) {
          printk("PLYR_SOUND: plyr_sound_pause() fail!");
          return -1;
        }
        clr_flg(G_player.flag, ~PLYR_EV_AUDIO_DEC);
        audio_out_pause();
        wait_audio(PLYR_EV_AUDIO_DEC);
        set_substate(c, SUB_PAUSED);
        // A paused decoder uses up no data, so the low check rests until the resume starts it
        // again.
        cyc_stop(c);
      } else if (op == 304) {
        close_sound(c);
      }
      return 0;
    case SUB_PAUSED:
      if (op == 301 || op == 310) {
        invalidate(c);
        auto* blk = static_cast<uint32_t*>(plyr_block_get(2 * sizeof(uint32_t)));
        // Without a block the refeed is left out, but the step and the resume still go ahead.
        if (blk) {
          // Back no chunk: the decoder kept its place in the stream through the pause, and the last
          // chunk fed again would sound twice (a repeated 4 KB, 43 ms of 48 kHz mono).
          blk[0] = c->feed_next;
          blk[1] = 0;
          sound_demux_ask(c, DMX_RESUME, plyr_word_of(blk));
        }
        sound_demux_ask(c, PLYR_DEMUX_STEP, 0);
        wait_running_beep();
        cyc_start(c);
        clr_flg(G_player.flag, ~PLYR_EV_AUDIO_OUT);
        audio_dec_resume();
        wait_audio(PLYR_EV_AUDIO_OUT);
        set_substate(c, SUB_PLAYING);
      } else if (op == 304) {
        close_sound(c);
      }
      return 0;
    // While parked, a play or pause only changes the state to return to: a pause of a playing
    // sound makes saved_sub PAUSED, and resume_after_vout then leaves the output paused.
    case SUB_VOUT:
      if (op == 304)
        close_sound(c);
      else if (op == 312 && c->saved_sub == SUB_PLAYING)
        c->saved_sub = SUB_PAUSED;
      else if (op != 312 && c->saved_sub == SUB_PAUSED)
        c->saved_sub = SUB_PLAYING;
      return 0;
    default:
      printk(s == SUB_IDLE ? "Not in READY state when plyr_sound_trickplay" : "Not open yet.");
      if (op == 304) close_sound(c);
      return 0;
  }
}

// After a display change: the HDMI audio again (the sink may be another), the sound again where it
// played.
void resume_after_vout(sound_ctx* c) {
  int32_t s = substate(c);
  if (s == SUB_IDLE || s == SUB_PLAY) {
    printk("plyr_sound_vout_changed: Already be in IDLE or READY state");
    return;
  }
  if (s != SUB_VOUT) return;
  // Only a started sound, PLAYING or PAUSED, sets the HDMI audio again. The rate is worked out
  // without a message, as the open has already reported an unknown one.
  if (plyr_on_hdmi() && c->saved_sub > SUB_READY && c->info)
    hdmi_set_audio(0, hdmi_channel_mode(c), hdmi_rate_of(c->info->sample_rate, false));
  if (c->saved_sub == SUB_PLAYING) audio_dec_resume();
  set_substate(c, c->saved_sub);
}

// The messages of the flow-control task, with the flag bits already masked off by sound_state,
// which holds the display lock around the call.
void queued(mw_cmd_t word, uintptr_t arg, sound_ctx* c) {
  switch (word) {
    case PLYR_VOUT_CONFIGURED: plyr_vout_settle(c->player_id, &c->vout_busy); break;
    case 0xC000040F:
      if (c->vout_resets > 0) c->vout_resets--;
      // With two changes under way the first completion leaves the count at 1 and the sound
      // parked; the second brings it to 0 and resumes it, provided no layer work is still busy.
      if (c->vout_resets == 0 && !c->vout_busy && substate(c) != SUB_IDLE) resume_after_vout(c);
      break;
    case PLYR_VOUT_LAYER_DONE:
      c->vout_busy = 0;
      if (c->vout_resets > 0) c->vout_resets--;
      break;
    // The message block holds the path, the stream operations and the stream id. Both it and the
    // path are message blocks released here, the path also when the open is refused.
    case 0xC0000425: {
      auto* q = static_cast<uintptr_t*>(plyr_block_at(arg));
      if (!q) break;
      auto* path = reinterpret_cast<char16_t*>(q[0]);
      c->stream = reinterpret_cast<const mw_stream_ops_t*>(q[1]);
      c->stream_id = static_cast<int32_t>(q[2]);
      plyr_block_rel(q);
      // An open is taken only in PLAY, so a sound still open must be stopped first.
      if (substate(c) != SUB_PLAY) {
        dly_tsk(100);
      } else if (open_sound(c, path) != 0) {
        printk("plyr_sound_open(): open fail");
        if (c->obj > 0) iavobj_delete(c->obj);
        c->obj = -1;
      }
      plyr_block_rel(path);
      break;
    }
    case 0xC0000428:
    case 0xC0000429:
    case 0xC000042A:
    case 0xC000042B: {
      static constexpr uint32_t OPS[4] = {301, 310, 312, 304};
      // The four words are consecutive and index the table: 0xC000042A - 0xC0000428 = 2 gives 312,
      // pause.
      int32_t r = operate(c, OPS[word - 0xC0000428]);
      // The result word is a block of the message pool (the caller's task reads it once we are done).
      if (auto* w = static_cast<int32_t*>(plyr_block_at(arg))) *w = r;
      break;
    }
    case SOUND_END: {
      // The audio layer says the same when its output pauses (a pause, a display change): a paused
      // sound has not ended.
      int32_t s = substate(c);
      // A parked sound is left out as well, because the display change pauses the output and so
      // brings this same message.
      if (s == SUB_READY || s == SUB_PLAYING) {
        tell_app(APP_EOS);
        tell_app(APP_STOPPED);
      }
      break;
    }
    default: break;
  }
}

// Into PLAY nothing is taken: the decoder and its resources come at the first open (as the other
// pipes do).
void leave_play(void* x) {
  auto* c = static_cast<sound_ctx*>(x);
  wait_running_beep();
  if (audio_playback_is_active()) audio_playback_stop_wait();
  audio_set_sfreq_dir(48000, 1);
  mw_beep_stop();
  close_sound(c);
  if (c->decoding) {
    plyr_dec_release();
    res(0xB8000006, RES_SOUND_DEC, 0);
    c->decoding = false;
  }
}

void transit(mw_cmd_t word, uintptr_t arg, sound_ctx* c) {
  static const plyr_transit_t T{PLYR_GO_PLAY_SOUND, PLYR_PLAY, SUB_PLAY, PLYR_EV_SOUND_LOCK, "sound", "play"};
  plyr_transit(T, word, arg, &c->state, &c->sub_state, nullptr, leave_play, c);
}

// Called before each open but does its work once per stay in play. A refused resource is only
// logged, and the claim goes on.
void take_decoder(sound_ctx* c) {
  if (c->decoding) return;
  if (res(0xB8000005, RES_SOUND_DEC, 0) < 0) printk("PLYR_STMGR: Resource not available!");
  wait_running_beep();
  mw_audio_pll_config(0);
  mw_beep_stop();
  plyr_dec_claim();
  c->decoding = true;
}

// ---- the pipe's operations ----

sound_ctx* ctx_of(int32_t) { return &g_sound; }

// The whole context goes back to its defaults, registered formats and memory limits included, so
// these must be set after the init.
int32_t sound_init(int32_t player_id) {
  if (!plyr_pipe_claim(&g_taken, "sound")) return -1;
  g_sound = sound_ctx{};
  g_sound.player_id = player_id;
  plyr_pipe_ready("sound", true, PLYR_EV_DISPLAY_LOCK);
  return 0;
}

int32_t sound_set(uint32_t, uint32_t, int32_t) { return -1; }
int32_t sound_get(uint32_t, uint32_t*, int32_t) { return -1; }

// Commands answered at once in the caller's task, without the queue. A command the sound pipe does
// not know gives 0, not an error.
int32_t sound_func(mw_cmd_t cmd, uintptr_t arg, int32_t h) {
  sound_ctx* c = ctx_of(h);
  switch (cmd) {
    case PLYR_WAIT_VOUT_RESET: return 0;
    case 0xC0000205: return static_cast<int32_t>(audio_out_get_played_ms());
    case PLYR_GET_STATE: return c->state;
    case PLYR_GET_SUBSTATE: return substate(c);
    case 0xC000020B: c->config_word = static_cast<uint32_t>(arg); return 0;
    case 0xC0000211:
      if (!arg) return -1;
      memcpy(&c->out, reinterpret_cast<const void*>(arg), sizeof c->out);
      return 0;
    case 0xC0000219:
    case 0xC000021B: return plyr_format_cmd(cmd, arg, FORMATS, c->formats);
    case 0xC000021C: {
      auto* w = reinterpret_cast<const uint32_t*>(arg);
      if (!w) return -1;
      // w[0] is the cap and w[1] the reserve. Equal values are refused too, as they would leave no
      // memory for frames.
      if (w[1] >= w[0]) {
        printk("PLYR_PHOTO_FUNC: iav max sz %d is smaller than min sz %d Bytes", static_cast<int>(w[0]),
               static_cast<int>(w[1]));
        return -1;
      }
      c->iav_max = w[0];
      c->iav_reserve = w[1];
      return 0;
    }
    case PLYR_VOUT_LAYER_CHANGE: c->vout_resets++; return 0;
    case PLYR_VOUT_RECONFIG: {
      c->vout_resets++;
      int32_t s = substate(c);
      // A second reconfiguration while parked must not save the state again: saved_sub would
      // become VOUT and the sound would never leave it.
      if (s != SUB_IDLE && s != SUB_VOUT) {
        c->saved_sub = s;
        if (s == SUB_PLAYING) audio_out_pause();
        set_substate(c, SUB_VOUT);
      }
      return 0;
    }
    default: return 0;
  }
}

// Entry for the flow-control task: a transition goes to transit, other words to queued, all
// between taking and giving back the display lock. For an open the decoder is claimed first, since
// open_sound sets it up.
int32_t sound_state(mw_cmd_t cmd, uintptr_t arg, int32_t h) {
  sound_ctx* c = ctx_of(h);
  plyr_wait_event(PLYR_EV_DISPLAY_LOCK);
  if (cmd & PLYR_CLASS_TRANSIT) {
    transit(cmd, arg, c);
  } else {
    if ((cmd & ~PLYR_FLAGS) == 0xC0000425) take_decoder(c);
    queued(cmd & ~PLYR_FLAGS, arg, c);
  }
  plyr_set_event(PLYR_EV_DISPLAY_LOCK);
  return 0;
}

// The demux half, in the demux manager's task.
int32_t sound_demux(uint32_t code, uintptr_t arg, int32_t h) {
  sound_ctx* c = ctx_of(h);
  // The end is passed on to the flow-control task, which owns the sub-state and decides whether
  // the sound has really ended. Outside play it is dropped.
  if (code == AUDIO_DEC_EVENT) {
    if (c->state == PLYR_PLAY) plyr_stmgr_post(SOUND_END, static_cast<uint32_t>(c->player_id), 0);
    return 0;
  }
  // Low-data messages count only while a format is open, which lets their case below use fmt
  // without a test. Other codes return before the lock is taken.
  bool step = code == DMX_OPEN || code == DMX_RESUME || code == DMX_FEED || code == DMX_CLOSE ||
              code == PLYR_DEMUX_STEP || (code == AUDIO_DECODE_DATA_LOW && c->fmt);
  if (!step) return 0;
  plyr_wait_event(PLYR_EV_DEMUX_LOCK);
  switch (code) {
    case PLYR_DEMUX_STEP: c->done = c->requested; break;
    case DMX_OPEN: {
      auto* b = static_cast<uintptr_t*>(plyr_block_at(arg));
      if (!b) break;
      auto* name = reinterpret_cast<const char16_t*>(b[0]);
      auto size = static_cast<uint32_t>(b[1]);
      plyr_block_rel(b);
      mw_sound_info_t* r = nullptr;
      mw_format_func(MW_FMT_CACHE_SOUND, p(&r), p(name));
      const mw_format_ops_t* f = nullptr;
      if (!r || plyr_find_format_by_id(name, FORMATS, c->formats, &f) != 1 || !f) {
        printk("plyr_sound_demux_handler: Can not get registered format");
        break;
      }
      c->feed_first = size;
      c->src = mw_stream_get_context();
      if (!c->src) break;
      r->media_type = MW_MEDIA_SOUND;
      mw_wstr_ncpy(r->url, name, FMT_URL_UNITS - 1);
      // The source refers to the context's own src field, so that field must outlast the open
      // file. With no stream operations given, the file stream is used.
      r->p_source = {c->stream ? c->stream : &mw_stream_fio, &c->src};
      c->fctx = mw_format_ctx_t{MW_MEDIA_SOUND, r, nullptr};
      if (f->open(&c->fctx) != 0) {
        mw_stream_rel_context(c->src);
        c->src = nullptr;
        break;
      }
      // Set only after a successful open: until then a feed, a resume or a low-data message finds
      // no format and does nothing.
      c->fmt = f;
      break;
    }
    case DMX_RESUME: {
      auto* b = static_cast<uint32_t*>(plyr_block_at(arg));
      // With no block the resume falls back on feed_next and flag 0, the values operate puts in
      // it.
      uint32_t size = b ? b[0] : c->feed_next, flag = b ? b[1] : 0;
      plyr_block_rel(b);
      if (c->fmt) c->fmt->process(&c->fctx, FMT_OP_AUDIO_REFEED, size, flag);
      break;
    }
    case DMX_FEED:
      if (c->fmt) c->fmt->process(&c->fctx, FMT_OP_FORWARD, arg, 0);
      break;
    case AUDIO_DECODE_DATA_LOW: c->fmt->process(&c->fctx, FMT_OP_FORWARD, c->feed_first, 0); break;
    case DMX_CLOSE:
      // The format closes while its stream context still exists. The record's source is then
      // cleared, or it would go on pointing at a released context.
      if (c->fmt) c->fmt->close(&c->fctx);
      if (c->src) mw_stream_rel_context(c->src);
      if (c->fctx.info) static_cast<mw_sound_info_t*>(c->fctx.info)->p_source = fmt_stream_ref{};
      c->src = nullptr;
      c->fmt = nullptr;
      c->fctx = mw_format_ctx_t{};
      break;
    default: break;
  }
  plyr_set_event(PLYR_EV_DEMUX_LOCK);
  // A low-data message comes from the audio side and not from the control half, so it must not
  // signal that a requested step is done.
  if (code != AUDIO_DECODE_DATA_LOW) plyr_set_event(PLYR_EV_DEMUX_DONE);
  return 0;
}

}   // namespace

// The order of the entries is the interface. A const object has internal linkage by default, so
// extern is what lets other files refer to it.
extern const mw_plyr_pipe_ops_t plyr_sound_pipe_ops = {sound_init,         plyr_pipe_zero, plyr_pipe_zero,
                                                       sound_set,          sound_get,      sound_func,
                                                       plyr_pipe_reserved, sound_state,    sound_demux};

// The whole frames that fit, each counted with 16 extra, up to the cap: 65536 / (1024 + 16) = 63.
// A frame size of 0, as for a codec without one, gives 0 and avoids the division; open_sound
// refuses the file then.
uint32_t plyr_sound_buffer_frames(uint32_t memory, uint32_t frame_size) {
  uint32_t n = frame_size ? memory / (frame_size + 16) : 0;
  return n > PLYR_SOUND_MAX_FRAMES ? PLYR_SOUND_MAX_FRAMES : n;
}
