// The audio output task: plays PCM through the I2S transmitter from a ring of 16 DMA descriptors over 16
// output buffers, refilling one buffer per played descriptor from the frames the decoder posts, with
// fades, mute, pause and resume, the end of stream, silence on underrun and a click-free ramp, the
// audio/video check, and the beeps.
#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "audio_play.h"
#include "io.h"
#include "src/drivers/audio/audio_hw.h"
#include "src/drivers/periph/dma_ring.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

aout_ctx_t aout;

namespace {

enum {
  S_INIT = 0,
  S_IDLE = 1,
  S_PLAY = 2,
  S_STOP = 3,
  S_DRAIN = 4,
  S_MARK5 = 5,
  S_BEEP = 6,
  S_MARK7 = 7,
  S_MARK8 = 8,
  S_9 = 9,
  S_MUTE = 10,
  S_PAUSE = 11,
  S_PAUSED = 12,
  STATES = 13
};

constexpr uint32_t I2S_TX_DATA = 0x6000a0c0u;
constexpr uint32_t TX_CONTROL = 0x720007u;
constexpr uint32_t DESC_STOP = 1u << 24;
constexpr uint32_t FREE = 0xffffffffu;
constexpr int FIFO_POLLS = 100;

ID mtx() { return audio_tasks[ATASK_OUT].mutex; }
void to_decoder(uint16_t code, uint32_t p1 = 0, uint32_t p2 = 0) { audio_send_to(ATASK_DEC, code, p1, p2); }
// A buffer holds a frame as played: converted to the output's rate when that differs.
uint32_t frame_words() { return aout.frame_room > aout.frame_samples ? aout.frame_room : aout.frame_samples; }
uint32_t buf_words() { return frame_words() + (aout.stretch_mode == 1 ? 4 : 0); }
uint32_t buf_stride() { return (frame_words() + aout.extra_words + (aout.stretch_mode == 1 ? 4 : 0)) * 4 + 32; }
uint32_t* words(int i) { return reinterpret_cast<uint32_t*>(aout.buf[i & 15]); }

void fill_descriptors() {
  dma_desc* d = aout.desc;
  if (!d || !aout.buf[0]) return;
  for (int i = 0; i < 16; i++) {
    d[i].src = dram_phys(aout.buf[i]);
    d[i].dst = I2S_TX_DATA;
    d[i].next = dram_phys(&d[(i + 1) % 16]);
    d[i].report = dram_phys(&aout.status[i]);
    d[i].length = buf_words() * 4;
    d[i].attr = TX_CONTROL;
  }
}

void clear_buffer(int i) {
  if (!aout.buf[i & 15]) return;
  memset(aout.buf[i & 15], 0, buf_words() * 4);
  aout.desc[i & 15].length = aout.frame_samples * 4;
  cache_clean_range(aout.buf[i & 15], buf_words() * 4);
}
void set_stop(int i) {
  if (aout.desc) aout.desc[i & 15].attr |= DESC_STOP;
}
void clear_stops() {
  if (!aout.desc) return;
  for (int i = 0; i < 16; i++) aout.desc[i].attr &= ~DESC_STOP;
}
// The ring ends after buffer i, which was filled long ago: it must sound as silence, not as the frame
// it held 16 frames before.
void stop_silent(int i) {
  clear_buffer(i);
  set_stop(i);
}
void advance_write() { aout.write_index = static_cast<uint8_t>((aout.write_index + 1) & 15); }

void fade_in() {
  if (!aout.fade_in_done) {
    aout.cur_gain =
        static_cast<uint16_t>(std::min<uint32_t>(uint32_t{aout.cur_gain} + aout.active_step, aout.target_gain));
    if (aout.cur_gain >= aout.target_gain) aout.fade_in_done = 1;
  } else {
    aout.cur_gain = aout.target_gain;
  }
}
void fade_out() {
  if (aout.fade_out_done) {
    aout.cur_gain = 0;
    return;
  }
  int32_t g = int32_t{aout.cur_gain} - aout.active_step;
  aout.cur_gain = static_cast<uint16_t>(std::max(g, 0));
  if (aout.cur_gain == 0) aout.fade_out_done = 1;
}

// ---- Frames ----

// The frame converted to the output's rate, on its way to the effects.
uint32_t conv_words[AOUT_CONV_MAX_WORDS];

// Copies the current frame into the buffer at the write index; answers the samples it plays (at the
// output's rate, before the effects).
uint32_t copy_frame(uint16_t gain) {
  int w = aout.write_index;
  uint32_t* out = words(w);
  const uint32_t* in =
      aout.cur.w[3] != FREE && aout.cur.w[3] ? static_cast<const uint32_t*>(dram_ptr(aout.cur.w[3])) : nullptr;
  if (!out) return 0;
  uint32_t n = aout.frame_samples;
  if (in && aout_conv_on(aout.conv)) {
    uint32_t room = frame_words() < AOUT_CONV_MAX_WORDS ? frame_words() : AOUT_CONV_MAX_WORDS;
    n = aout_convert(&aout.conv, in, aout.frame_samples, conv_words, room);
    in = conv_words;
  }
  uint32_t len = n;
  if (!in) {
    memset(out, 0, n * 4);
  } else if (aout_fx.enabled == 0) {
    memcpy(out, in, n * 4);
  } else {
    len = aout_effects_process(in, out, n, static_cast<int16_t>(gain));
  }
  aout.desc[w].length = len * 4;
  cache_clean_range(out, len * 4);
  aout.last_word = len ? out[len - 1] : 0;
  return n;
}

bool take_frame(uint16_t gain_after_step, bool fade_is_in, bool apply_fade) {
  (void)gain_after_step;
  if (aout_get_frame_info() != 0) return false;
  if (apply_fade) {
    if (fade_is_in)
      fade_in();
    else
      fade_out();
  }
  uint32_t played = copy_frame(aout.cur_gain);
  aout.frames_played++;
  if (aout.pending) aout.pending--;
  aout.accum += played;
  if (aout.rate && aout.accum >= aout.rate / 2) {
    aout.accum -= aout.rate / 2;
    aout.played_ms += 500;
  }
  to_decoder(0x4101, aout.skip_req, aout.repeat_req);
  to_decoder(0x4105);
  aout.skip_req = aout.repeat_req = 0;
  return true;
}
bool frame_is_last() { return aout.cur.b != 0 && aout.cur.b != 0xff; }

void ramp() {
  int w = aout.write_index;
  uint32_t* out = words(w);
  if (!out) return;
  int32_t l = static_cast<int16_t>(aout.last_word & 0xffff), r = static_cast<int16_t>(aout.last_word >> 16);
  auto step = [](int32_t v) { return v > 16 ? v - 16 : v < -16 ? v + 16 : 0; };
  for (uint32_t i = 0; i < aout.frame_samples; i++) {
    l = step(l);
    r = step(r);
    out[i] = static_cast<uint16_t>(l) | uint32_t{static_cast<uint16_t>(r)} << 16;
  }
  aout.desc[w].length = aout.frame_samples * 4;
  cache_clean_range(out, aout.frame_samples * 4);
}

void free_played_slot() {
  aout.played_pts[aout.played_index] = FREE;
  aout.played_index = static_cast<uint8_t>((aout.played_index + 1) & 15);
}

// The frame just copied was the last: a silent buffer behind it ends the ring, and the output drains.
void end_behind_last() {
  clear_buffer(aout.write_index);
  set_stop(aout.write_index);
  advance_write();
  to_decoder(0x4100);
  aout.fsm.next_state = S_DRAIN;
  aout.eos = 1;
}

void tx_on() {
  if (aout.tx_on) return;
  i2s_tx_enable();
  aout.tx_on = 1;
}
void tx_off() {
  if (!aout.tx_on) return;
  i2s_tx_disable();
  aout.tx_on = 0;
}

int wait_fifo_empty() {
  for (int i = 0; i < FIFO_POLLS; i++) {
    dly_tsk(10);
    uint32_t st = 0;
    i2s_get_status(&st);
    if (st & 1) return 0;
  }
  printk("!!!!! DAI TX FIFO still not empty !!!!!");
  return 1;
}

void do_reset(bool keep_frames) {
  if (!audio_ctrl.dec_flow_ready) return;
  if (!keep_frames) {
    for (int k = 0; k < 16; k++) {
      int i = (aout.write_index + k) & 15;
      set_stop(i);
      clear_buffer(i);
    }
    for (uint32_t& p : aout.played_pts) p = FREE;
    aout.pending = 0;
    aout.write_index = aout.played_index = 0;
    aout_flush_intake();
  }
  aout.cur_gain = 0;
  aout.fade_in_done = aout.fade_out_done = 0;
  aout.frames_played = 0;
  aout.late = aout.early = 0;
  aout.eos = 0;
  aout.beep_busy = 0;
  // A beep mixed into the playback ends with it (its mixing is switched off below): left pending, it would
  // sound for ever to every wait for its end (a player's stop waits for one).
  aout.beep_pending = 0;
  // The DSP's ready mark belongs to the playback it came for: kept, it would switch the next movie's
  // sound on at its start, before the video reaches the time its player asked for.
  aout.dsp_ready = 0;
  // Nor is a new playback's first time stamp a step from the previous playback's last.
  aout.last_a = FREE;
  aout.ring_built = keep_frames ? aout.ring_built : 0;
  aout.mode = keep_frames ? aout.mode : 0;
  aout_fx.enabled &= static_cast<uint16_t>(~(1u << 15));
  aout_fx.applied &= static_cast<uint16_t>(~(1u << 15));
  audio_ctrl.out_enabled = 0;
  audio_beep_flag_set();
}

// ---- Handlers ----

void h_layout() { aout_buffer_layout(); }
void h_effect() {
  const audio_msg_t* m = audio_cur_msg[ATASK_OUT];
  aout_effect_switch(m->param1, m->param2);
  aout.fsm.next_state = aout.fsm.state;
}
void h_pending() {
  aout.pending++;
  aout.fsm.next_state = aout.fsm.state;
}
void h_release() {
  audio_beep_flow_mem_release();
  do_reset(false);
  tx_off();
  aout_buffer_layout();
}
void h_reset() { do_reset(false); }
void h_reset_clock() {
  do_reset(false);
  tx_off();
  audio_set_sfreq_dir(48000, 1);
}

void start_ring(uint32_t first) {
  audio_out_dma_start(aout.desc, 2, 16, aout.video_pts, first);
  audio_clk_dma_on(APOLL_DEC);
}

// Start (fade-in or muted) and resume share their steps.
void start(bool resume) {
  audio_beep_flow_mem_release();
  aout.cur_gain = 0;
  aout.played_ms = resume ? aout.played_ms : 0;
  if (resume) aout.stretch_mode = 0;
  fill_descriptors();
  clear_stops();
  aout.ring_built = 1;
  bool final_taken = false;
  if (aout.pending == 0 && !(resume && aout.write_index != aout.played_index)) {
    clear_buffer(aout.write_index);
    set_stop(aout.write_index);
    advance_write();
    to_decoder(0x4100);
    aout.fsm.next_state = S_DRAIN;
    aout.cur.b = 1;
    audio_ctrl.err_out |= 0x8000000;
    final_taken = true;
  } else if (!resume) {
    uint32_t n = std::min<uint32_t>(aout.pending, 4);
    for (uint32_t i = 0; i < n; i++) {
      if (!take_frame(0, aout.fsm.next_state != S_MUTE, true)) break;
      advance_write();
      if (frame_is_last()) {
        end_behind_last();
        final_taken = true;
        break;
      }
    }
  }
  start_ring(resume ? aout.played_index : 0);
  audio_wake_player(aout.mode == 1 ? AUDIO_WAKE_OUT : AUDIO_WAKE_MOVIE);
  if (aout.ring_built && (aout.mode == 1 || final_taken || aout.dsp_ready || resume)) tx_on();
  audio_set_cmd_done();
}

void h_start_fade_in() {
  aout.fade_in_done = 0;
  aout.fade_out_done = 1;
  aout.active_step = static_cast<uint16_t>(aout.fade_in_step);
  start(false);
}
void h_start_muted() {
  aout.fade_in_done = 1;
  aout.fade_out_done = 1;
  aout.active_step = 0x1000;
  start(false);
}
void h_resume() {
  aout.fade_in_done = 0;
  aout.fade_out_done = 1;
  aout.active_step = static_cast<uint16_t>(aout.fade_in_step);
  start(true);
}

void h_begin_fade_out() {
  aout.active_step = static_cast<uint16_t>(aout.fade_out_step);
  aout.fade_out_done = 0;
}
void h_begin_mute() {
  aout.active_step = 0x1000;
  aout.fade_out_done = 0;
}
void h_unmute() {
  aout.active_step = 0x1000;
  aout.fade_out_done = 1;
  aout.fade_in_done = 0;
  to_decoder(0x4104);
}
void h_eos_noted() {
  aout.eos = 1;
  aout.played_ms += 500;
}
void h_mute_eos() {
  aout.eos = 1;
  audio_out_dma_stop();
}

void av_check() {
  if (aout.mode != 0) return;
  uint32_t a = aout.played_pts[(aout.played_index + 1) & 15];
  uint32_t v = aout.video_slot, f = aout.frame_ticks;
  uint32_t o = static_cast<uint32_t>(audio_ctrl.av_offset);
  uint32_t w = f + o + f / 2;
  if (a != FREE && aout.last_a != FREE && a - aout.last_a > 2 * f) printk("AOUT APTS Drift[%u,%u]", a, aout.last_a);
  if (a != FREE) aout.last_a = a;
  if (v != FREE && a != FREE) {
    if (a + w < v) {
      aout.late++;
    } else if (o + v < (a <= w ? a : a - w)) {
      aout.early++;
    }
  }
  aout.skip_req = aout.repeat_req = 0;
}

void h_play() {
  av_check();
  free_played_slot();
  if (aout.pending && take_frame(0, true, true)) {
    advance_write();
    if (frame_is_last()) {
      end_behind_last();
    }
    return;
  }
  // Underrun: the ring keeps running on silence.
  clear_buffer(aout.write_index);
  advance_write();
  audio_ctrl.err_out |= 0x8000000;
  to_decoder(0x4105);
}

void h_stop_step() {
  free_played_slot();
  if (aout.pending && take_frame(0, false, true)) {
    if (aout.fade_out_done || frame_is_last()) {
      set_stop(aout.write_index);
      to_decoder(0x4100);
      aout.fsm.next_state = S_DRAIN;
    }
    advance_write();
    return;
  }
  ramp();
  set_stop(aout.write_index);
  advance_write();
  to_decoder(0x4100);
  aout.fsm.next_state = S_DRAIN;
  aout.cur_gain = 0;
  aout.fade_out_done = 1;
  audio_ctrl.err_out |= 0x8000000;
}

void h_mute_step() {
  free_played_slot();
  if (aout.pending && take_frame(0, false, true)) {
    advance_write();
    if (aout.fade_out_done) to_decoder(0x4103);
    if (frame_is_last()) {
      clear_buffer(aout.write_index);
      set_stop(aout.write_index);
      advance_write();
      to_decoder(0x4100);
      aout.fsm.next_state = S_DRAIN;
    }
  } else {
    aout.fade_out_done = 1;
    to_decoder(0x4103);
    clear_buffer(aout.write_index);
    advance_write();
    audio_ctrl.err_out |= 0x8000000;
    to_decoder(0x4105);
  }
  if (!aout.start_notified) {
    aout.start_notified = 1;
    audio_set_cmd_done();
  }
}

void h_pause_step() {
  aout.active_step = static_cast<uint16_t>(aout.fade_out_step);
  aout.fade_out_done = 0;
  aout.fade_in_done = 1;
  if (aout.pending && take_frame(0, true, false)) {
    aout.cur_gain = aout.target_gain;
    aout.fade_out_done = 1;
    set_stop(aout.write_index);
    to_decoder(0x4100);
    advance_write();
    return;
  }
  ramp();
  set_stop(aout.write_index);
  advance_write();
  to_decoder(0x4100);
  aout.cur_gain = 0;
  aout.fade_out_done = 1;
  audio_ctrl.err_out |= 0x8000000;
}

// The frames that arrive while the ring runs out are kept: they play first at the resume.
void h_pause_drain() {
  free_played_slot();
  if (!aout.eos && aout.pending && take_frame(0, true, false)) {
    advance_write();
    if (frame_is_last()) stop_silent(aout.write_index);
    return;
  }
  if (!aout.pending) audio_ctrl.err_out |= 0x8000000;
}

void h_drain() {
  free_played_slot();
  if (aout.eos) {
    if (aout.pending && take_frame(0, true, true)) {
      advance_write();
      if (frame_is_last()) stop_silent(aout.write_index);
    } else {
      stop_silent(aout.write_index);
      audio_ctrl.err_out |= 0x8000000;
    }
    return;
  }
  clear_buffer(aout.write_index);
  set_stop(aout.write_index);
  advance_write();
}

void ring_stopped_common() {
  audio_clk_dma_off(APOLL_DEC);
  do_reset(false);
  wait_fifo_empty();
  tx_off();
  aout_buffer_layout();
  audio_set_sfreq_dir(48000, 1);
  audio_set_cmd_done();
  audio_beep_flow_mem_release();
}
void h_ring_stopped() {
  to_decoder(0x4100);
  to_decoder(0x4102);
  ring_stopped_common();
}
void h_ring_stopped_drain() {
  to_decoder(0x4102);
  if (aout.rate && aout.accum >= aout.rate / 2) aout.played_ms += 1000;
  ring_stopped_common();
}
void h_paused() {
  to_decoder(0x4106);
  if (aout.rate && aout.accum >= aout.rate / 2) aout.played_ms += 1000;
  audio_clk_dma_off(APOLL_DEC);
  wait_fifo_empty();
  tx_off();
  audio_set_cmd_done();
  audio_beep_flow_mem_release();
}

void set_beep_return(uint8_t state);
void h_beep_start() {
  const audio_msg_t* m = audio_cur_msg[ATASK_OUT];
  aout.beep_return_state = aout.fsm.state;
  set_beep_return(aout.fsm.state);
  if (aout_beep_start(static_cast<uint8_t>(m->param1 & 0xff), static_cast<uint8_t>(m->param2), true) != 0) {
    aout.fsm.next_state = aout.fsm.state;
    aout.beep_busy = 0;
    aout.beep_pending = 0;
    audio_beep_flag_set();
  }
}
void h_beep_over_playback() {
  const audio_msg_t* m = audio_cur_msg[ATASK_OUT];
  if (aout_beep_start(static_cast<uint8_t>(m->param1 & 0xff), static_cast<uint8_t>(m->param2), false) != 0) {
    aout.beep_busy = 0;
    aout.beep_pending = 0;
    audio_beep_flag_set();
  }
  aout.fsm.next_state = aout.fsm.state;
}
void h_beep_next() { aout_beep_next_buffer(); }
void h_beep_ended() { aout_beep_end(); }
void h_beep_abort() {
  audio_out_dma_stop();
  aout_beep_end();
  do_reset(false);
}

// ---- Tables ----

constexpr uint8_t X = 0xff;
// Commands 0x400-0x40a: set up, effect, (2), stop, release, beep, (6), mute, unmute, reset, pause.
uint8_t CMD[STATES * 11] = {
    1, 5, X, X, X, 6, X, X,  X, 0, X,    // 0
    1, 5, X, X, 0, 6, X, X,  X, 0, X,    // 1
    X, 5, X, 3, X, 7, X, 10, X, 0, 11,   // 2
    X, 5, X, X, X, X, X, X,  X, 0, X,    // 3
    X, 5, X, X, X, X, X, X,  X, 0, X,    // 4
    X, X, X, X, X, X, X, X,  X, X, X,    // 5
    X, X, X, X, X, X, X, X,  X, 0, X,    // 6
    X, X, X, X, X, X, X, X,  X, X, X,    // 7
    X, X, X, X, X, X, X, X,  X, X, X,    // 8
    X, X, X, X, X, X, X, X,  X, X, X,    // 9
    X, 5, X, 3, X, 7, X, X,  2, 0, 11,   // 10
    X, 5, X, X, X, X, X, X,  X, 0, X,    // 11
    X, 5, X, X, 0, 6, X, X,  X, 0, X,    // 12
};
// Decoder events 0x1400-0x1404: frame posted, start, start muted, end of stream, resume.
constexpr uint8_t DEC[STATES * 5] = {
    X, X, X,  X, X,   // 0
    8, 2, 10, X, X,   // 1
    8, X, X,  4, X,   // 2
    8, X, X,  X, X,   // 3
    8, X, X,  X, X,   // 4
    X, X, X,  X, X,   // 5
    X, X, X,  X, X,   // 6
    X, X, X,  X, X,   // 7
    X, X, X,  X, X,   // 8
    X, X, X,  X, X,   // 9
    8, X, X,  4, X,   // 10
    8, X, X,  X, X,   // 11
    8, X, X,  X, 2,   // 12
};
// Ring events 0x5400-0x5402: played, stopped, boot beep ended. The beep's end returns to the state the
// beep started from (its entry is set at the beep's start).
uint8_t RING[STATES * 3] = {
    X,  X,  X,   // 0
    X,  X,  X,   // 1
    2,  1,  X,   // 2
    3,  1,  X,   // 3
    4,  1,  X,   // 4
    X,  X,  X,   // 5
    6,  1,  X,   // 6: the end returns to the state the beep started from
    X,  X,  X,   // 7
    X,  X,  X,   // 8
    X,  X,  X,   // 9
    10, 1,  X,   // 10
    11, 12, X,   // 11
    X,  X,  X,   // 12
};
const audio_fsm_class CLASSES[] = {{0, 11, CMD}, {1, 5, DEC}, {5, 3, RING}};
void set_beep_return(uint8_t state) { RING[S_BEEP * 3 + 1] = state; }
audio_handler HANDLERS[STATES * STATES];
const uint16_t STATIC_CODES[] = {0x5400, 0x5401, 0x5402};

void set_handler(int from, int to, audio_handler h) { HANDLERS[from * STATES + to] = h; }

void build_handlers() {
  for (audio_handler& h : HANDLERS) h = audio_fsm_nop;
  for (int s : {S_INIT, S_IDLE}) set_handler(s, S_IDLE, h_layout);
  for (int s : {S_INIT, S_IDLE, S_PLAY, S_STOP, S_DRAIN, S_MUTE, S_PAUSE, S_PAUSED}) set_handler(s, S_MARK5, h_effect);
  for (int s : {S_IDLE, S_PLAY, S_STOP, S_DRAIN, S_MUTE, S_PAUSE, S_PAUSED}) set_handler(s, S_MARK8, h_pending);
  for (int s : {S_INIT, S_IDLE, S_PAUSED}) set_handler(s, S_BEEP, h_beep_start);
  for (int s : {S_PLAY, S_MUTE}) set_handler(s, S_MARK7, h_beep_over_playback);
  set_handler(S_INIT, S_INIT, h_reset);
  set_handler(S_IDLE, S_INIT, h_release);
  set_handler(S_PAUSED, S_INIT, h_release);
  set_handler(S_IDLE, S_PLAY, h_start_fade_in);
  set_handler(S_IDLE, S_MUTE, h_start_muted);
  set_handler(S_PLAY, S_STOP, h_begin_fade_out);
  set_handler(S_PLAY, S_MUTE, h_begin_mute);
  set_handler(S_PLAY, S_INIT, h_reset_clock);
  set_handler(S_PLAY, S_PAUSE, h_pause_step);
  set_handler(S_PLAY, S_DRAIN, h_eos_noted);
  set_handler(S_PLAY, S_PLAY, h_play);
  set_handler(S_PLAY, S_IDLE, h_ring_stopped);
  for (int s : {S_STOP, S_DRAIN, S_MUTE, S_PAUSE}) set_handler(s, S_INIT, h_reset);
  set_handler(S_STOP, S_STOP, h_stop_step);
  set_handler(S_STOP, S_IDLE, h_ring_stopped);
  set_handler(S_DRAIN, S_DRAIN, h_drain);
  set_handler(S_DRAIN, S_IDLE, h_ring_stopped_drain);
  set_handler(S_BEEP, S_INIT, h_beep_abort);
  set_handler(S_BEEP, S_BEEP, h_beep_next);
  for (int s : {S_INIT, S_IDLE, S_PAUSED}) set_handler(S_BEEP, s, h_beep_ended);
  set_handler(S_MUTE, S_STOP, h_begin_fade_out);
  set_handler(S_MUTE, S_PLAY, h_unmute);
  set_handler(S_MUTE, S_PAUSE, h_pause_step);
  set_handler(S_MUTE, S_DRAIN, h_mute_eos);
  set_handler(S_MUTE, S_MUTE, h_mute_step);
  set_handler(S_MUTE, S_IDLE, h_ring_stopped);
  set_handler(S_PAUSE, S_PAUSE, h_pause_drain);
  set_handler(S_PAUSE, S_PAUSED, h_paused);
  set_handler(S_PAUSED, S_PLAY, h_resume);
}

// The boot beep's end is handled in every state, outside the tables.
bool gate(const audio_msg_t* m) {
  if (m->code == 0x5402) {
    aout_boot_beep_end();
    return false;
  }
  return audio_ctrl.out_enabled != 0;
}

void pre(const audio_msg_t* m) {
  if (m->code == 0x5400) aout.video_slot = aout.video_pts[m->param1 & 15];
  // A beep that the state does not take (asked for while the output pauses) never sounds: it is no
  // longer pending, or every wait for its end (a player's before each of its steps) would wait for it.
  // Nor does one that comes after the output was stopped (it is not let through).
  if (m->code == 0x405 &&
      (audio_ctrl.out_enabled == 0 || (aout.fsm.state < STATES && CMD[aout.fsm.state * 11 + 5] == X))) {
    aout.beep_pending = 0;
    audio_beep_flag_set();
  }
}

}   // namespace

audio_fsm_desc aout_desc = {"audio_output_process_task", &aout.fsm, STATES,    CLASSES, 3,   HANDLERS, STATIC_CODES, 3,
                            &audio_ctrl.err_out,         true,      ATASK_OUT, pre,     gate};

void aout_task(VP_INT) { audio_task_loop(aout_desc); }

void aout_reset_state() {
  aout = aout_ctx_t{};
  aout.rate = 48000;
  aout.target_gain = 32767;
  aout.last_selection = 0xff;
  aout.last_a = FREE;
  for (uint32_t& p : aout.played_pts) p = FREE;
  for (uint32_t& p : aout.video_pts) p = FREE;
  aout.fade_in_step = aout.fade_out_step = 0x7fff;
  build_handlers();
}

void aout_set_last_selection(uint8_t v) { aout.last_selection = v; }

void aout_play_stream_at(uint32_t stream_rate) {
  uint32_t play = aout.play_rate ? aout.play_rate : stream_rate;
  audio_set_sfreq_dir(play, 1);
  // A rate the codec does not run at (96 kHz on the panel's codec) is converted to the one it runs at:
  // played unconverted, the stream would last as much longer as the rates differ.
  if (!aout.play_rate && aout.rate == stream_rate) return;
  adec.rate = stream_rate;
  ID m = mtx();
  if (m > 0) loc_mtx(m);
  aout_conv_start(&aout.conv, stream_rate, aout.rate);
  if (m > 0) unl_mtx(m);
}

bool aout_conv_on(const aout_conv_t& c) { return c.in_rate && c.out_rate && c.in_rate != c.out_rate; }

void aout_conv_start(aout_conv_t* c, uint32_t in_rate, uint32_t out_rate) {
  *c = aout_conv_t{};
  c->in_rate = in_rate;
  c->out_rate = out_rate;
}

uint32_t aout_conv_room(const aout_conv_t& c, uint32_t n) {
  if (!aout_conv_on(c)) return n;
  return static_cast<uint32_t>((uint64_t{n} * c.out_rate + c.in_rate - 1) / c.in_rate) + 1;
}

uint32_t aout_convert(aout_conv_t* c, const uint32_t* in, uint32_t n, uint32_t* out, uint32_t room) {
  if (!aout_conv_on(*c)) {
    uint32_t m = n < room ? n : room;
    memcpy(out, in, m * 4);
    return m;
  }
  // Place p / out_rate counts input samples from the last word of the frame before (place 0) to
  // the last of this one (place n).
  const uint64_t end = uint64_t{n} * c->out_rate;
  uint32_t k = 0;
  for (; c->pos < end && k < room; c->pos += c->in_rate, k++) {
    auto i = static_cast<uint32_t>(c->pos / c->out_rate);
    auto f = static_cast<int64_t>(c->pos % c->out_rate);
    uint32_t a = i == 0 ? c->last : in[i - 1], b = in[i];
    uint32_t word = 0;
    for (int half = 0; half < 32; half += 16) {
      int64_t x = static_cast<int16_t>(a >> half), y = static_cast<int16_t>(b >> half);
      int64_t v = x + (y - x) * f / static_cast<int64_t>(c->out_rate);
      word |= uint32_t{static_cast<uint16_t>(v)} << half;
    }
    out[k] = word;
  }
  // Output the room cut short leaves out is skipped, not owed: the next frame begins on time.
  if (c->pos < end) c->pos += (end - c->pos + c->in_rate - 1) / c->in_rate * c->in_rate;
  c->pos -= end;
  if (n) c->last = in[n - 1];
  return k;
}
void aout_set_rate(uint32_t running, uint8_t resample) {
  aout.rate = running;
  aout.rate_differs = resample;
}

void aout_buffer_layout() {
  uint8_t* base = audio_ctrl.dec_out_buf;
  aout.desc = reinterpret_cast<dma_desc*>(audio_ctrl.dma_area[2]);
  aout.status = reinterpret_cast<uint32_t*>(audio_ctrl.dma_area[3]);
  aout.frames_played = 0;
  aout.eos = 0;
  if (!base || !audio_ctrl.dec_flow_ready || !aout.desc || !aout.status) {
    for (uint8_t*& b : aout.buf) b = nullptr;
    return;
  }
  base = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(base) & ~uintptr_t{7}) + 8);
  for (int i = 0; i < 16; i++) aout.buf[i] = base + i * buf_stride();
  fill_descriptors();
  for (int i = 0; i < 16; i++) {
    aout.status[i] = 0;
    memset(aout.buf[i], 0, buf_words() * 4);
  }
  cache_clean_range(aout.buf[0], 16 * buf_stride());
  aout.ring_built = 1;
}

int aout_get_frame_info() {
  const audio_task_rec& r = audio_tasks[ATASK_OUT];
  VP_INT w = 0;
  if (prcv_dtq(r.info_queue, &w) != E_OK || !w) {
    memset(&aout.cur, 0xff, sizeof aout.cur);
    audio_ctrl.err_out |= AERR_INFO_EMPTY;
    return -1;
  }
  audio_frame_info* f = reinterpret_cast<audio_frame_info*>(w);
  aout.cur = *f;
  rel_mpl(r.info_pool, f);
  uint32_t& slot = aout.played_pts[aout.write_index];
  if (slot != FREE)
    printk("[AOUT] PTS Queue Overlap");
  else
    slot = aout.cur.w[1];
  return 0;
}

void aout_flush_intake() {
  aout.write_index = 0;
  aout.pending = 0;
  for (int i = 0; i < 32; i++) {
    const audio_task_rec& r = audio_tasks[ATASK_OUT];
    VP_INT w = 0;
    if (prcv_dtq(r.info_queue, &w) != E_OK || !w) break;
    rel_mpl(r.info_pool, reinterpret_cast<void*>(w));
    aout.played_pts[aout.write_index] = FREE;
    dly_tsk(10);
  }
}

void aout_set_fade_steps(uint16_t fade_in, uint16_t fade_out) {
  int16_t a = audio_fade_step(fade_in, aout.target_gain, aout.format);
  int16_t b = audio_fade_step(fade_out, aout.target_gain, aout.format);
  loc_mtx(mtx());
  aout.fade_in_step = a;
  aout.fade_out_step = b;
  unl_mtx(mtx());
}

void audio_out_get_state(uint8_t* out) {
  loc_mtx(mtx());
  *out = aout.fsm.state;
  unl_mtx(mtx());
}

void audio_out_i2s_on() {
  audio_out_cfg_hook();
  i2s_tx_enable();
  aout.tx_on = 1;
  audio_ctrl.out_enabled = 0;
}

void audio_out_i2s_off() {
  audio_out_dma_stop();
  dly_tsk(1000);   // what the ring had queued drains out of the transmitter's FIFO
  i2s_tx_disable();
  aout.tx_on = 0;
}
