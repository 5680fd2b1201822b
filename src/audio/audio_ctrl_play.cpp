// The audio control interface for playback and beeps: set-up, start, stop, pause and resume of the
// decoder and the output, mute, volume, the state waits, and the beep starts.
#include <algorithm>

#include "audio_play.h"
#include "src/drivers/audio/aud_adda.h"
#include "src/drivers/audio/audio_hw.h"
#include "src/dsp/iav_obj.h"
#include "src/system/printk.h"

namespace {

// The top volume step uses this value because 512 * 64 would be 32768, one more than a signed
// 16-bit sample gain can hold.
constexpr uint16_t VOLUME_UNITY = 32767;

uint8_t dec_state() {
  uint8_t s = 0;
  audio_dec_get_state(&s);
  return s;
}
uint8_t out_state() {
  uint8_t s = 0;
  audio_out_get_state(&s);
  return s;
}
// The two states are read one after the other, decoder first, so this is not a single snapshot.
// The output is not queried when the decoder state already differs.
bool pair(uint8_t d, uint8_t o) { return dec_state() == d && out_state() == o; }
bool running() { return pair(2, 2) || pair(5, 10); }

// Sleeps before the first check, which gives a task time to act on a message posted just before
// the call. Returns 0 once the condition holds and 1 when the polls run out, so 30 ms with 100
// polls blocks for about three seconds at most.
template <typename F>
int poll_after(uint32_t ms, int polls, F reached) {
  for (int i = 0; i < polls; i++) {
    dly_tsk(ms);
    if (reached()) return 0;
  }
  return 1;
}
// Checks before it sleeps, so a condition that already holds costs no delay. The results are the
// same as for poll_after.
template <typename F>
int poll_before(uint32_t ms, int polls, F reached) {
  for (int i = 0; i < polls; i++) {
    if (reached()) return 0;
    dly_tsk(ms);
  }
  return 1;
}

// Takes a plain function pointer, so a lambda passed here cannot capture; it has to work on
// globals such as aout and audio_ctrl.
void with_out_mutex(void (*f)()) {
  ID m = audio_tasks[ATASK_OUT].mutex;
  loc_mtx(m);
  f();
  unl_mtx(m);
}

// beep_pending is set before the start message is posted, so a beep counts as sounding even while
// the output state has not yet changed.
bool beep_sounding() {
  uint8_t s = out_state();
  return s == 3 || s == 4 || s == 6 || aout.beep_pending;
}

// The flag, the ratio and the repeat setting are all written before the message goes out, so the
// output task finds them in place when it handles 0x405. Nothing here checks for a beep in
// progress; that is up to the caller.
void send_beep(uint8_t id, uint8_t repeat) {
  aout.beep_pending = 1;
  audio_beep_flag_clear();
  audio_beep_select_ratio(id);
  aout.repeat = repeat;
  audio_ctrl.out_enabled = 1;
  audio_send_to(ATASK_OUT, 0x405, id, aout.beep_param);
}

// The semaphore is held from the checks until the message is posted, so two callers cannot both
// find the output free and both start a beep. Once one check fails, the && chain skips the
// remaining waits, and the semaphore is given back before -1 is returned.
int beep_start(uint8_t id, uint32_t wait_ms, uint8_t repeat, bool wait_end) {
  if (audio_beep_sem_take(1) != 0) return -1;
  FLGPTN got = 0;
  bool ok = twai_flg(audio_ctrl.api_flag, AUDIO_FLAG_CMD_DONE, TWF_ANDW, &got, 1) == E_OK;
  ok = ok && !beep_sounding();
  ok = ok && audio_wait_beep_idle(wait_ms) == 0;
  if (!ok) {
    sig_sem(audio_ctrl.beep_sem);
    return -1;
  }
  send_beep(id, repeat);
  // Given back before the blocking wait below, so other beep callers are not locked out for the
  // whole length of the sound.
  sig_sem(audio_ctrl.beep_sem);
  if (wait_end) {
    printk("Beep playback.....blocked loop......[app Blocked]");
    audio_wait_both_forever();
  }
  return 0;
}

}   // namespace

// ---- Playback ----

void audio_dec_setup(const audio_dec_cfg* cfg) {
  // A null configuration changes nothing and posts nothing. Otherwise the records are filled first
  // and the two set-up messages go out near the end, after the frame lengths are set and the flow
  // memory is allocated.
  if (!cfg) return;
  adec.format = cfg->format;
  adec.iav_obj = cfg->iav_obj;
  adec.mode = cfg->dec_mode;
  adec.dec_param = cfg->dec_param;
  adec.channels = cfg->channels;
  adec.dec_word = cfg->dec_word;
  adec.sample_width = cfg->sample_width;
  adec.iav_word = cfg->iav_word;
  aout.format = cfg->format;
  aout.mode = cfg->dec_mode;
  aout.resample = cfg->resample;
  aout.out_len = cfg->out_len;
  aout.channels = cfg->channels;
  aout.sample_width = cfg->sample_width;
  // Must follow the copy of cfg->resample above, which it overrides in mode 1.
  if (cfg->dec_mode == 1) aout.resample = 0;
  // Zero stands for equal rates: 32000 in and 48000 out stores 48000, while 48000 for both stores
  // 0.
  aout.play_rate = cfg->out_rate != cfg->rate ? cfg->out_rate : 0;
  // Cleared before the new rate is applied and before audio_dec_set_frame_len passes it to
  // aout_conv_room, so no conversion from the previous stream affects the buffer length.
  aout.conv = aout_conv_t{};
  aout_play_stream_at(cfg->rate);
  adec.multichan = aout.multichan = audio_cfg.multichan;
  // The row is the high nibble of the format. The column is the rate family: 0 for 48000 Hz and
  // its fractions, 1 for 44100 Hz, 2 for 32000 Hz. Out-of-range values fall back to row 0 or
  // column 0.
  static constexpr uint32_t TICKS[8][3] = {{1920, 2090, 2880}, {3840, 4180, 5760}, {1920, 2090, 2880},
                                           {2160, 2351, 3240}, {3840, 4180, 5760}, {2880, 3135, 4320},
                                           {3827, 4165, 5740}, {450, 490, 675}};
  uint32_t t =
      TICKS[cfg->format >> 4 < 8 ? cfg->format >> 4 : 0][audio_cfg.rate_family < 3 ? audio_cfg.rate_family : 0];
  // The table holds the values for the top rate of each family, and the ratio scales them to lower
  // rates: row 0 at 24000 Hz gives 1920 * 2 = 3840. A ratio of 0 counts as 1; rate_config can
  // store 0, since 48000 / rate is 0 for an unlisted rate above 48000.
  adec.drift = aout.frame_ticks = t * (audio_heap_ids.rate_ratio ? audio_heap_ids.rate_ratio : 1);
  audio_out_apply_route(cfg);
  audio_ctrl.clk_src = cfg->clk_src;
  audio_ctrl.out_enabled = 1;
  // Stored before audio_dec_set_frame_len runs, because ADPCM takes its frame length from this
  // field.
  adec.cfg_frame_len = cfg->frame_len;
  audio_dec_set_frame_len();
  audio_dec_flow_mem_alloc();
  audio_send_to(ATASK_DEC, 0x100);
  audio_send_to(ATASK_OUT, 0x400);
  adec_last_pts = 0;
  audio_dec_setup_hook();
}

void audio_out_apply_route(const audio_dec_cfg* cfg) {
  if (!cfg) return;
  aout.route_a = cfg->route_a;
  aout.route_b = cfg->route_b;
}

// The decoder's and the output's frame length, and the largest coded frame the decoder takes, for the
// format the set-up gave (sound alone takes frames up to 4 KB whatever its format).
void audio_dec_set_frame_len() {
  uint32_t samples = adec_frame_samples_of(adec.format);
  // ADPCM has no fixed frame length here and uses the one from the set-up; other formats use the
  // length looked up from the format.
  adec.frame_samples = aout.frame_samples = adec.format == AUDIO_FMT_ADPCM ? adec.cfg_frame_len : samples;
  adec.max_frame = adec.mode == 1 ? 4096 : adec_frame_bytes_of(adec.format);
  // A frame converted to the output's rate may be longer than the decoder's.
  aout.frame_room = aout_conv_room(aout.conv, aout.frame_samples);
  // The output's buffers are laid out a whole decoder frame long even where the converted frame is
  // shorter (its silence and the stop's ramp fill that much): sized by the converted frame alone, the
  // upper half of the ring lay past the flow memory, over the decoder's linear buffer.
  aout.dma_words = std::max(aout.frame_room, aout.frame_samples) + aout.extra_words + (aout.stretch_mode == 1 ? 4 : 0);
}

void audio_dec_setup_hook() {}
void audio_out_cfg_hook() {}

void audio_out_set_resample(uint8_t mode, uint32_t length) {
  ID m = audio_tasks[ATASK_OUT].mutex;
  // ITRON object IDs are positive, so without a valid mutex ID the fields are written without
  // locking.
  if (m > 0) loc_mtx(m);
  aout.resample = mode;
  aout.out_len = length;
  if (m > 0) unl_mtx(m);
}

int audio_dec_check_obj(int obj) { return iavobj_is_bound(obj) ? 1 : 0; }

// audio_out_get_pts locks the output mutex, so do not call this while holding it.
void audio_dec_debug_print() {
  printk("[ADEC] Last Valid PTS = %x", adec_last_pts);
  printk("[ADEC] Frame Count = %d", adec.decoded_frames);
  printk("[AOUT] Last Valid PTS = %x", audio_out_get_pts());
}

// Starts only from decoder and output state 1; in other states the request is dropped with a
// message. While the output is muted, 0x109 is posted in place of 0x101.
void audio_dec_start() {
  if (!pair(1, 1)) {
    printk("I am running......don't push me");
    return;
  }
  audio_send_to(ATASK_DEC, audio_ctrl.out_muted ? 0x109 : 0x101);
}

namespace {
bool dec_ended() {
  ID m = audio_tasks[ATASK_DEC].mutex;
  loc_mtx(m);
  bool e = audio_ctrl.dec_end != 0;
  unl_mtx(m);
  return e;
}
}   // namespace

// When there is nothing to stop, no message reaches the output task, so the command is marked done
// here and a caller waiting for completion is not left hanging.
void audio_out_stop() {
  if (dec_ended()) {
    audio_set_cmd_done();
  } else if (pair(1, 1)) {
    audio_set_cmd_done();
    printk("Audio Block Already Stopped");
  } else {
    audio_send_to(ATASK_OUT, 0x403);
  }
}

void audio_out_stop_quick() {
  if (dec_ended()) {
    audio_set_cmd_done();
  } else if (pair(1, 1)) {
    audio_set_cmd_done();
    printk("Audio Block Already Stopped");
  } else {
    // Half the current gain, for example 16383 at a gain of 32767. It is set before the stop
    // message so that the output task finds it when the stop arrives.
    with_out_mutex([] { aout.fade_out_step = static_cast<int16_t>(aout.cur_gain / 2); });
    audio_send_to(ATASK_OUT, 0x403);
  }
}

// Mode 0 has no paused state here: pausing is a full stop, and audio_dec_resume correspondingly
// does a fresh start.
void audio_out_pause() {
  if (adec.mode == 0) {
    audio_out_stop();
  } else if (pair(6, 12)) {
    audio_set_cmd_done();
    printk("Audio Block Already paused");
  } else {
    audio_send_to(ATASK_OUT, 0x40a);
  }
}

void audio_dec_resume() {
  if (adec.mode == 0) {
    audio_dec_start();
  } else if (pair(6, 12)) {
    audio_send_to(ATASK_DEC, 0x106);
  } else {
    printk("I am running......don't push me");
  }
}

// Blocks the caller for up to 100 polls of 30 ms until both tasks report state 0. A timeout is
// logged with the two states.
void audio_playback_stop_wait() {
  with_out_mutex([] { audio_ctrl.out_enabled = 1; });
  audio_send_to(ATASK_DEC, 0x103);
  audio_send_to(ATASK_OUT, 0x404);
  if (poll_after(30, 100, [] { return pair(0, 0); }) != 0)
    printk("audio stop: the decoder (state %d) and the output (state %d) did not both go idle", dec_state(),
           out_state());
  audio_dec_flow_mem_release();
}

void audio_out_post_reset() {
  audio_ctrl.out_enabled = 1;
  audio_send_to(ATASK_OUT, 0x409);
}
void audio_dec_decode_now() { audio_send_to(ATASK_DEC, 0x104); }

void audio_out_mute() {
  audio_ctrl.out_muted = 1;
  audio_send_to(ATASK_OUT, 0x407);
}
void audio_out_mute_wait() {
  audio_ctrl.out_muted = 1;
  audio_send_to(ATASK_OUT, 0x407);
  int r = poll_after(30, 100, [] {
    uint8_t d = dec_state();
    return d == 5 || d == 1 || d == 0;
  });
  printk(r == 0 ? "[ADEC/AOUT]Its at mute status" : "[ADEC/AOUT]Its not at mute status");
  // The codec is muted after the wait, whichever way the wait ended.
  aud_adda_mute();
}
void audio_out_unmute() {
  audio_ctrl.out_muted = 0;
  audio_send_to(ATASK_OUT, 0x408);
  aud_adda_unmute();
}
// Leaves the codec's own mute as it is, unlike audio_out_unmute.
void audio_out_unmute_quiet() {
  audio_ctrl.out_muted = 0;
  audio_send_to(ATASK_OUT, 0x408);
}

// Each step adds 512, so 32 gives 16384. Values above 64 are treated as 64, which gives the unity
// gain.
uint16_t audio_volume_gain(uint32_t v) {
  v = std::min<uint32_t>(v, 64);
  return v == 64 ? VOLUME_UNITY : static_cast<uint16_t>(512 * v);
}

void audio_out_set_volume(uint32_t v) {
  ID m = audio_tasks[ATASK_OUT].mutex;
  if (m > 0) loc_mtx(m);
  aout.target_gain = audio_volume_gain(v);
  if (m > 0) unl_mtx(m);
  // Volume 0 only changes the target gain; no message is posted for it.
  if (v != 0) audio_send_to(ATASK_OUT, 0x401, 0, v);
}

// These four return 0 when the tested state pair matches and 1 when it does not. So
// audio_playback_is_active gives 1 unless both states are 0, while the other three give 0 when
// their condition holds.
int audio_playback_is_active() { return pair(0, 0) ? 0 : 1; }
int audio_playback_is_idle() { return pair(1, 1) ? 0 : 1; }
int audio_playback_is_paused() { return pair(6, 12) ? 0 : 1; }
int audio_playback_is_running() { return running() ? 0 : 1; }
int audio_playback_wait_idle() {
  return poll_after(20, 300, [] { return pair(1, 1); });
}
int audio_playback_wait_paused() {
  return poll_after(20, 300, [] { return pair(6, 12); });
}
int audio_playback_wait_running() { return poll_after(10, 100, running); }
int audio_playback_wait_stopped() {
  return poll_before(30, 100, [] { return pair(0, 0); });
}
// Looks at the decoder alone, accepting the same three states as audio_out_mute_wait.
int audio_dec_wait_settled() {
  return poll_before(30, 100, [] {
    uint8_t d = dec_state();
    return d == 5 || d == 1 || d == 0;
  });
}

void audio_dec_set_start_pts(uint32_t pts) {
  ID m = audio_tasks[ATASK_DEC].mutex;
  loc_mtx(m);
  adec.video_start = static_cast<int32_t>(pts);
  unl_mtx(m);
}

void audio_out_dsp_ready(uint32_t value) {
  ID m = audio_tasks[ATASK_OUT].mutex;
  if (m <= 0) return;
  loc_mtx(m);
  aout.dsp_value = value;
  aout.dsp_ready = 1;
  // Transmission starts here only if the ring is built and the decoder has started. tx_on keeps an
  // already running transmitter from being enabled again.
  if (aout.ring_built && adec.started && !aout.tx_on) {
    i2s_tx_enable();
    aout.tx_on = 1;
  }
  unl_mtx(m);
}

void audio_out_get_rate_param(uint32_t* out) {
  ID m = audio_tasks[ATASK_OUT].mutex;
  loc_mtx(m);
  *out = aout.double_rate ? aout.rate / 2 : aout.rate;
  unl_mtx(m);
}
void audio_dec_set_notify_queue(uint32_t queue) { adec.notify_queue = queue; }

namespace {
audio_player_hooks g_hooks;
}   // namespace

// The hooks are copied, so the caller's structure need not outlive the call. Passing null clears
// them, and audio_wake_player then does nothing.
void audio_set_player_hooks(const audio_player_hooks* hooks) { g_hooks = hooks ? *hooks : audio_player_hooks{}; }
void audio_wake_player(audio_wake w) {
  void (*f)() = w == AUDIO_WAKE_OUT ? g_hooks.out : w == AUDIO_WAKE_DEC ? g_hooks.dec : g_hooks.movie;
  if (f) f();
}
int audio_fmt_is_unsupported(uint8_t format) {
  return format == 0x10 || format == 0x11 || format == 0x40 || format == 0x50 || format == 0x70 ? -1 : 0;
}
// Bit 0 of the I2S status is taken as transmit FIFO empty. The wait lasts about one second at
// most.
int audio_out_wait_fifo_empty() {
  for (int i = 0; i < 100; i++) {
    dly_tsk(10);
    uint32_t st = 0;
    i2s_get_status(&st);
    if (st & 1) return 0;
  }
  printk("!!!!! DAI TX FIFO still not empty !!!!!");
  return 1;
}
void audio_out_set_fades(uint16_t fade_in, uint16_t fade_out) { aout_set_fade_steps(fade_in, fade_out); }
void audio_dec_set_end_of_input(uint32_t on) { adec.end_of_input = on; }
uint32_t audio_out_get_pts() {
  ID m = audio_tasks[ATASK_OUT].mutex;
  loc_mtx(m);
  uint32_t v = aout.cur.w[1];
  unl_mtx(m);
  return v;
}
uint32_t audio_out_get_played_ms() {
  ID m = audio_tasks[ATASK_OUT].mutex;
  loc_mtx(m);
  uint32_t v = aout.played_ms;
  unl_mtx(m);
  return v;
}

// ---- Beeps ----

int audio_beep_play_wait(uint8_t id) { return beep_start(id, 50, 0, true); }
int audio_beep_play(uint8_t id, uint32_t wait) { return beep_start(id, wait, 0, false); }
int audio_beep_play_loop(uint8_t id, uint32_t wait) { return beep_start(id, wait, 1, false); }
// Skips the semaphore, the command-done wait and the busy check that beep_start makes, so it does
// not block on them.
void audio_beep_play_now(uint8_t id) { send_beep(id, 0); }
void audio_beep_play_loop_now(uint8_t id) { send_beep(id, 1); }
int audio_beep_busy() { return beep_sounding() ? 1 : 0; }
void audio_beep_repeat_off() { aout.repeat = 0; }

int audio_beep_wait_done() {
  if (audio_beep_sem_take(1) != 0) return -1;
  audio_clr_cmd_done();
  int r = audio_wait_beep_idle(1000);
  // Runs even if the wait above failed; the result is 0 only when both succeeded. The semaphore is
  // held throughout, so beep_start cannot begin a new beep in between.
  int free = poll_after(10, 100, [] { return !beep_sounding(); });
  sig_sem(audio_ctrl.beep_sem);
  return r == 0 && free == 0 ? 0 : -1;
}

// Needs the whole audio path at rest: encoder, input, decoder and output must all reach state 0
// within their waits, otherwise it returns -1.
int audio_beep_play_stopped(uint8_t id) {
  if (audio_beep_sem_take(1) != 0) return -1;
  FLGPTN got = 0;
  bool ok = twai_flg(audio_ctrl.api_flag, AUDIO_FLAG_CMD_DONE, TWF_ANDW, &got, 1) == E_OK;
  ok = ok && audio_wait_beep_idle(100) == 0;
  ok = ok && poll_after(10, 100, [] {
               uint8_t e = 0, i = 0;
               audio_enc_get_state(&e);
               audio_in_get_state(&i);
               return e == 0 && i == 0;
             }) == 0;
  ok = ok && poll_after(30, 100, [] { return pair(0, 0); }) == 0;
  if (!ok) {
    sig_sem(audio_ctrl.beep_sem);
    return -1;
  }
  aout.beep_pending = 1;
  audio_beep_flag_clear();
  audio_beep_select_ratio(id);
  // The beep is started by a direct call rather than a message to the output task, and its result
  // is passed back to the caller.
  int r = aout_boot_beep(id);
  sig_sem(audio_ctrl.beep_sem);
  return r;
}
