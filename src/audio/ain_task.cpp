// The audio input task: owns the I2S receive ring (16 descriptors over 16 capture buffers), fades,
// analyses and converts every captured frame into the encoder's PCM layout, compensates clock drift by
// lengthening or shortening the next transfer of a buffer, and hands each frame to the encoder task.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "audio_internal.h"
#include "io.h"
#include "src/drivers/audio/aud_adda.h"
#include "src/drivers/audio/audio_hw.h"
#include "src/dsp/dsp_msg.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

// Runs sound capture as a state machine driven by messages: commands, buffers given back by the
// encoder, and finished ring descriptors. CMD, ENC and RING give the next state, and HANDLERS
// gives the function for that step. A finished descriptor normally leads to deliver_frame, which
// applies the fade, has convert_frame analyse and pack the buffer at rd_index, and posts the
// result, while pending counts the frames not yet given back. All of this works on ain, and the
// setters for fades, drift and channel choice change it under the task's mutex. ain_reset_state
// has to run before the task, since it clears ain and fills HANDLERS.
ain_ctx_t ain;

namespace {

// The tables below hold these values as plain numbers, so the order is fixed. S_MARK5 is no
// resting state: it selects h_frame_released, which puts the old state back.
enum { S_INIT, S_IDLE, S_PROC, S_STOP, S_4, S_MARK5, S_MARK6, S_MUTE, STATES };

constexpr uint32_t I2S_RX_DATA = 0x6000a080u;
constexpr uint32_t RX_CONTROL = 0xB20007u;
constexpr uint32_t DESC_STOP = 1u << 24;
constexpr uint32_t LENGTH_MASK = 0x3ffff;
// One frame per ring buffer: the PCM slots share the ring's index, so a seventeenth outstanding
// frame would need a slot still held.
constexpr uint32_t PENDING_LIMIT = 16;

// Entry n is full scale at -2n dB.
struct level_table {
  uint32_t v[60];
  // The entries fall from index 0 to 59, an order the binary search in ain_get_level_index depends
  // on.
  level_table() {
    for (int n = 0; n < 60; n++)
      v[n] = static_cast<uint32_t>(std::llround(2147483647.0 * std::pow(10.0, -2.0 * n / 20)));
  }
};
const level_table LEVELS_T;
const uint32_t* const LEVELS = LEVELS_T.v;

// Entry k - 2 is 128 / k rounded, for k from 2 to 15: k = 3 gives 43. It spares audio_fade_step a
// division.
constexpr uint8_t RECIP[14] = {64, 43, 32, 26, 21, 18, 16, 14, 13, 12, 11, 10, 9, 9};
constexpr uint8_t FRAME_MS[3][8] = {
    {21, 32, 21, 24, 42, 32, 42, 5}, {23, 34, 23, 26, 46, 34, 46, 5}, {32, 48, 32, 36, 64, 48, 63, 7}};

ID mtx() { return audio_tasks[ATASK_IN].mutex; }
bool attached() { return !ain.detached; }
void to_encoder(uint16_t code) { audio_send_to(ATASK_ENC, code); }
// A sample takes two 32-bit words, and drift_limit adds room for a lengthened transfer: 1024
// samples with a limit of 2 need 8208 bytes. dma_buf_setup spaces the buffers by this size, so the
// limit has to be set before the ring is laid out.
uint32_t buf_bytes() { return (ain.frame_samples + ain.drift_limit) * 8; }
uint32_t full_length() { return ain.channels * ain.frame_samples * 4; }

// ---- Ring ----

void dma_buf_setup() {
  uint8_t* base = audio_ctrl.enc_in_buf;
  // Moves up to the next multiple of 8 even when already aligned (0x1000 becomes 0x1008), so the
  // allocation needs 8 bytes beyond the 16 buffers.
  base = base ? reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(base) & ~uintptr_t{7}) + 8) : nullptr;
  for (int i = 0; i < 16; i++) ain.ring.buf[i] = base ? base + i * buf_bytes() : nullptr;
  ain.ring.desc = reinterpret_cast<dma_desc*>(audio_ctrl.dma_area[0]);
  if (ain.opt_word & (1u << 14)) {
    preproc_level.blocks = 0x400 >> 9;
    preproc_level.chan_mode = 2;
  }
}

uint32_t* status_words() { return reinterpret_cast<uint32_t*>(audio_ctrl.dma_area[1]); }

// Puts every descriptor back to a whole buffer at its normal length, which also undoes a start
// split, a drift change and the stop flags. Without ring memory it does nothing.
void ring_build() {
  dma_desc* d = ain.ring.desc;
  uint32_t* st = status_words();
  if (!d || !st || !ain.ring.buf[0]) return;
  for (int i = 0; i < 16; i++) {
    d[i].src = I2S_RX_DATA;
    d[i].dst = dram_phys(ain.ring.buf[i]);
    // The last descriptor links back to the first, so the ring runs until a stop flag ends it.
    d[i].next = dram_phys(&d[(i + 1) % 16]);
    d[i].report = dram_phys(&st[i]);
    d[i].length = full_length();
    d[i].attr = RX_CONTROL;
    st[i] = 0;
    ain.ring.status[i] = 0;
    memset(ain.ring.buf[i], 0, buf_bytes());
  }
  // The zeros must reach memory before capture starts: a dirty cache line written back later would
  // overwrite samples the DMA had stored. The buffers are contiguous, so one range covers them.
  cache_clean_range(ain.ring.buf[0], 16 * buf_bytes());
}

// Turns the start offset into a first buffer and a position inside it. With 1024-sample frames an
// offset of 2500 gives buffer 2 and sample 452; an offset of 2048 gives buffer 2 and sample 0. It
// needs a frame_samples above 0, because the loop subtracts it. partial_done stays 0 until the
// start has used the result.
void start_offset_split() {
  uint32_t s = ain.start_offset;
  if (s == 0) {
    ain.ring.partial_done = 1;
    return;
  }
  uint32_t index = 0;
  while (s > ain.frame_samples) {
    s -= ain.frame_samples;
    index++;
  }
  // An offset of whole frames would leave an empty first transfer: the split moves on to the next buffer.
  if (s == ain.frame_samples && index + 1 < 16) {
    s = 0;
    index++;
  }
  // An offset longer than the ring starts in the last buffer.
  index = std::min<uint32_t>(index, 15);
  ain.ring.start_index = index;
  ain.ring.start_offset = s;
  if (s == 0) {
    ain.ring.partial_done = 0;
    return;
  }
  dma_desc* d = ain.ring.desc;
  if (d) {
    // The address moves by 8 bytes per skipped sample, while the length shrinks by 4 bytes per
    // channel. The skipped head keeps the zeros from ring_build and is heard as silence.
    d[index].dst = dram_phys(ain.ring.buf[index] + s * 8);
    d[index].length = full_length() - s * ain.channels * 4;
  }
  ain.ring.partial_done = 0;
}

// Marks all 16 descriptors, so the ring ends wherever the DMA happens to be; the other attribute
// bits stay as they are.
void set_stop_flags(bool on) {
  dma_desc* d = ain.ring.desc;
  if (!d) return;
  for (int i = 0; i < 16; i++) d[i].attr = on ? d[i].attr | DESC_STOP : d[i].attr & ~DESC_STOP;
}

void receiver_off() {
  if (ain.rx_on) {
    ain.rx_on = 0;
    i2s_rx_disable();
  }
}

// Clears the counters, indices and drift debts but leaves gains, fade flags and the ring alone. A
// sync word of 0xffffffff means that no capture has started.
void do_reset() {
  ain.pending = 0;
  ain.captured = 0;
  ain.captured_ms = 0;
  ain.wr_index = ain.rd_index = 0;
  ain.stop_pending = 0;
  ain.to_drop = ain.to_insert = 0;
  ain.sync_word = 0xffffffffu;
}

// The receiver and the DMA stop before ring_build, which would otherwise rewrite descriptors and
// buffers still in use. The start split is not applied again here.
void reset_off_build() {
  do_reset();
  receiver_off();
  audio_in_dma_stop();
  audio_clk_dma_off(APOLL_ENC);
  ring_build();
}

// ---- Fades ----

void fade_in_step() {
  if (!ain.fade_in_done) {
    // The sum is taken in 32 bits and capped: 0x7000 plus a step of 0x2000 ends at a target of
    // 0x7fff instead of passing it.
    uint32_t g = std::min<uint32_t>(uint32_t{ain.cur_gain} + static_cast<uint16_t>(ain.fade_in_step), ain.target_gain);
    ain.cur_gain = static_cast<uint16_t>(g);
    if (ain.cur_gain >= ain.target_gain) ain.fade_in_done = 1;
  } else {
    // After the fade the gain follows target_gain, so a new target counts from the next frame.
    ain.cur_gain = ain.target_gain;
  }
}

void fade_out_step() {
  if (ain.fade_out_done) {
    ain.cur_gain = 0;
    return;
  }
  // Signed arithmetic lets the last step pass zero: 100 less 300 gives -200, which becomes 0 and
  // ends the fade.
  int32_t g = int32_t{ain.cur_gain} - static_cast<uint16_t>(ain.fade_out_step);
  ain.cur_gain = static_cast<uint16_t>(std::max(g, 0));
  if (ain.cur_gain == 0) {
    ain.fade_out_done = 1;
    printk("[AIN] FadeOut done");
  }
}

// ---- Frame analysis and conversion ----

void analyse(uint8_t* buf) {
  uint32_t opt = ain.opt_word;
  // This is still the length of the transfer just finished; convert_frame sets the next one only
  // after this function returns.
  const dma_desc& d = ain.ring.desc[ain.rd_index];
  if (opt & (1u << 12)) {
    preproc_noise.blocks = ain.frame_samples >> 9;
    preproc_noise.buf = reinterpret_cast<const uint32_t*>(buf);
    preproc_noise.chan_mode = ain.chan_mode;
    au_preproc_noise_floor();
    if (ain.nf_left == 0) {
      printk("Enviornment Noise Floor [AVG:Max] = %08X:%08X", ain.nf_sum, ain.nf_max);
      ain.opt_word &= ~(1u << 12);
    } else {
      ain.nf_left--;
      // Adds the mean of both channels divided by 2^nf_shift, so after 2^nf_shift frames the sum
      // is already the average. Levels 3200 and 1600 with a shift of 4 add 150.
      ain.nf_sum += ((ain.level[0] + ain.level[1]) >> ain.nf_shift) >> 1;
      ain.nf_max = std::max(ain.nf_max, (ain.peak[0] + ain.peak[1]) / 2);
    }
  }
  if (opt & ((1u << 15) | (1u << 13))) {
    if (opt & (1u << 15)) au_preproc_agc_gate();
    if (opt & (1u << 13)) au_preproc_agc_step();
    codec_set_input_gain(static_cast<uint8_t>(preproc_agc_blk.gain));
  }
  if (opt & (1u << 11)) {
    preproc_opt.length = static_cast<uint16_t>((d.length & LENGTH_MASK) / 4);
    preproc_opt.fir_in = preproc_opt.fir_out = reinterpret_cast<uint32_t*>(buf);
    au_preproc_fir();
  }
  if (opt & (1u << 10)) {
    if (!ain.ring.pcm_callback) {
      printk("[AIN] WARNING!! CALL BACK function is NULL");
    } else {
      // The callback receives physical addresses, and a sample count taken from the transfer,
      // which differs from frame_samples while drift is being corrected.
      ain_pcm_cb_rec r{dram_phys(buf),
                       dram_phys(buf),
                       (d.length & LENGTH_MASK) / 8,
                       static_cast<uint8_t>(audio_if_cfg.wide ? 24 : 16),
                       static_cast<uint8_t>(ain.sel_a ? 1 : ain.channels),
                       ain.selected};
      ain.ring.pcm_callback(&r);
    }
  }
  if (opt & (1u << 14)) {
    preproc_level.blocks = ain.frame_samples >> 9;
    preproc_level.buf = reinterpret_cast<const uint32_t*>(buf);
    preproc_level.chan_mode = ain.chan_mode;
    au_preproc_level_meter();
    ain.level[0] = preproc_level.energy_l;
    ain.peak[0] = preproc_level.peak_l;
    ain.level[1] = preproc_level.energy_r;
    ain.peak[1] = preproc_level.peak_r;
  }
  // A transfer altered for drift is brought back to frame_samples here, for example from 1022
  // samples to 1024, so the encoder's frame size never changes.
  uint32_t moved = (d.length & LENGTH_MASK) / 8;
  if (moved != ain.frame_samples) {
    preproc_opt.in_length = static_cast<uint16_t>(moved);
    preproc_opt.length = static_cast<uint16_t>(ain.frame_samples);
    preproc_opt.conv_in = preproc_opt.conv_out = reinterpret_cast<uint32_t*>(buf);
    au_preproc_length_convert();
    cache_flush_range(buf, ain.frame_samples * 8);
  }
}

// 3:2 keeps samples 0 and 2 of every 3, 3:1 sample 0 of every 3 (packed in pairs in mono mode).
void decimate(uint32_t* out, const uint32_t* src, uint32_t n, bool dup) {
  auto left = [&](uint32_t i) { return src[2 * i] & 0xffff; };
  // With dup, src already points at the chosen channel, so the word after it belongs to the other
  // one.
  auto right = [&](uint32_t i) { return (dup ? src[2 * i] : src[2 * i + 1]) & 0xffff; };
  bool stereo = ain.chan_mode == 2;
  uint32_t o = 0;
  if (ain.decimator == 1) {
    // An incomplete last group is left out: 1024 input samples make 341 groups, so 682 samples
    // come out.
    for (uint32_t i = 0; i + 2 < n; i += 3) {
      if (stereo) {
        out[o++] = left(i) | right(i) << 16;
        out[o++] = left(i + 2) | right(i + 2) << 16;
      } else {
        out[o++] = left(i) | left(i + 2) << 16;
      }
    }
  } else if (stereo) {
    for (uint32_t i = 0; i < n; i += 3) out[o++] = left(i) | right(i) << 16;
  } else {
    for (uint32_t i = 0; i + 3 < n; i += 6) out[o++] = left(i) | left(i + 3) << 16;
  }
}

void convert_frame() {
  uint32_t b = ain.rd_index;
  uint8_t* cap = ain.ring.buf[b];
  ain.cur_out = ain.pcm_slot[b];
  if (!cap || !ain.cur_out) return;
  // The DMA writes memory behind the cache, so the lines are flushed before the CPU reads the
  // buffer.
  cache_flush_range(cap, buf_bytes());
  analyse(cap);
  const uint32_t* w = reinterpret_cast<const uint32_t*>(cap);
  uint32_t* out = reinterpret_cast<uint32_t*>(ain.cur_out);
  bool dup = ain.sel_a || ain.sel_b;
  // Starting one word later makes src[2 * i] the right channel; both output channels are then read
  // from that place.
  const uint32_t* src = dup ? w + (ain.selected & 1) : w;
  uint32_t n = ain.frame_samples;
  if (ain.decim_enable) {
    decimate(out, src, n, dup);
  } else if (ain.format == AUDIO_FMT_AC3) {
    for (uint32_t i = 0; i < n; i++) {
      uint32_t l = src[2 * i], r = dup ? src[2 * i] : src[2 * i + 1];
      // This format takes one word per channel with the 16-bit sample in the upper half: 0x1234
      // becomes 0x12340000. The other formats pack both channels into one word, left in the lower
      // half.
      out[2 * i] = l << 16;
      out[2 * i + 1] = r << 16;
    }
  } else {
    for (uint32_t i = 0; i < n; i++) {
      uint32_t l = src[2 * i], r = dup ? src[2 * i] : src[2 * i + 1];
      out[i] = (l & 0xffff) | (r << 16);
    }
  }
  // Drift: the transfer of this buffer that comes next takes more or fewer samples.
  int64_t dd = int64_t{ain.to_insert} - ain.to_drop;
  // Opposite requests cancel first: 5 to insert and 3 to drop leave 2 to insert.
  if (dd > 0) {
    ain.to_drop = 0;
    ain.to_insert = static_cast<uint32_t>(dd);
  } else if (dd < 0) {
    ain.to_insert = 0;
    ain.to_drop = static_cast<uint32_t>(-dd);
  } else {
    ain.to_drop = ain.to_insert = 0;
  }
  dma_desc& d = ain.ring.desc[b];
  uint32_t lim = ain.drift_limit;
  if (ain.to_insert > 0) {
    // Inserting means capturing less: with a limit of 2 and 5 samples owed, this buffer's next
    // transfer takes 1022 samples instead of 1024, analyse stretches them to a full frame, and 3
    // stay owed for the following buffers.
    uint32_t k = std::min(ain.to_insert, lim);
    d.length = ain.channels * (n - k) * 4;
    ain.to_insert -= k;
  } else if (ain.to_drop > 0) {
    // Dropping captures k samples more, into the extra room counted by buf_bytes, and analyse
    // shortens them to a full frame.
    uint32_t k = std::min(ain.to_drop, lim);
    d.length = ain.channels * (n + k) * 4;
    ain.to_drop -= k;
  } else {
    // Without this the buffer would keep a length changed on an earlier round.
    d.length = ain.channels * n * 4;
  }
  ain.rd_index = static_cast<uint8_t>((b + 1) & 15);
}

// The capture time of the first sample of frame 'index' (0 = the first frame delivered since the start),
// in 90 kHz ticks: the ring started at the sync word, behind the silence of the start offset.
uint32_t capture_time(uint32_t index) {
  // With a lead of 2500 samples, frame 2 of 1024 begins at 2048 - 2500 = -452: the 452 samples of
  // silence in front of the first captured one. At 48000 Hz that is 847 ticks before time_base.
  // The 64-bit product matters, as 32 bits would overflow after some 46 such frames.
  int64_t samples = int64_t{index} * ain.frame_samples - ain.lead_samples;
  int64_t ticks = ain.rate ? samples * 90000 / ain.rate : 0;
  return static_cast<uint32_t>(ain.time_base + ticks);
}

// Takes the buffer at rd_index through gain, conversion and posting. The callers step the fade
// first, so cur_gain already belongs to this frame.
void deliver_frame(uint32_t index) {
  if (ain.pending >= PENDING_LIMIT) {
    audio_ctrl.err_in |= 0x1000000;
    return;
  }
  uint8_t* cap = ain.ring.buf[ain.rd_index];
  if (ain.cur_gain == 0) {
    // Faded out (a mute, or a start at gain 0): the frame is silence whatever the target gain.
    if (cap) memset(cap, 0, buf_bytes());
  } else if (ain.cur_gain != ain.target_gain && cap && (ain.opt_word & 1u)) {
    // A fade in progress: the frame takes the gain it has reached.
    preproc_opt.gain = static_cast<int16_t>(ain.cur_gain);
    // Two words per sample, and the drift room is included because a lengthened transfer fills it.
    preproc_opt.length = static_cast<uint16_t>((ain.frame_samples + ain.drift_limit) * 2);
    preproc_opt.volume_in = preproc_opt.volume_out = reinterpret_cast<uint32_t*>(cap);
    au_preproc_volume();
  }
  convert_frame();
  // The output slot and the time are in place before the frame is posted and the encoder is told
  // of it.
  ain.frame_time = capture_time(index);
  if (attached()) {
    // Counted only while attached, since without the encoder no 0x2300 would bring the count down
    // again.
    ain.pending++;
    ain_post_frame_info();
    to_encoder(0x3202);
  }
  uint32_t per_ms = ain.rate / 1000;
  // Adds whole milliseconds: 1024 samples at 48000 Hz add 1024 / 48 = 21.
  if (per_ms) ain.captured_ms += ain.frame_samples / per_ms;
}

// ---- Handlers ----

void h_init2idle() {
  // The split must come last, because ring_build would overwrite the descriptor it changes.
  dma_buf_setup();
  ring_build();
  start_offset_split();
}
void h_idle_setup() {
  dma_buf_setup();
  ring_build();
}
void h_reset0() {
  do_reset();
  receiver_off();
}
void h_reset_build() { reset_off_build(); }

void start_ring(uint32_t first) {
  audio_in_dma_start(ain.ring.desc, 1, 16, first);
  audio_clk_dma_on(APOLL_ENC);
}
void receiver_on() {
  // Read just before the receiver is switched on, so it stands for the first captured sample.
  // time_base keeps a copy because ain_reset_sync_word may clear sync_word while frames still need
  // their times.
  ain.sync_word = dsp_get_enc_pts();
  ain.time_base = ain.sync_word;
  if (ain.rx_enable) {
    i2s_rx_enable();
    ain.rx_on = 1;
  }
}

void h_idle2proc() {
  if (attached()) to_encoder(0x3204);
  set_stop_flags(false);
  uint32_t first = 0;
  ain.lead_samples = 0;
  if (!ain.ring.partial_done) {
    ain.lead_samples = ain.ring.start_index * ain.frame_samples + ain.ring.start_offset;
    // The buffers before the split get no transfer, so their completions are posted by hand. They
    // then pass through h_proc2pro as silent frames, which brings rd_index up to start_index.
    for (uint32_t i = 0; i < ain.ring.start_index; i++) audio_isend_in_msg(0x5300, 0, 0);
    first = ain.ring.start_index;
    // An offset of whole buffers has nothing left to shorten.
    if (ain.ring.start_offset == 0) ain.ring.partial_done = 1;
  }
  start_ring(first);
  // The gain starts at 0 and h_proc2pro raises it frame by frame.
  ain.fade_in_done = 0;
  ain.cur_gain = 0;
  ain.fade_out_done = 1;
  receiver_on();
}

// Starts at buffer 0 with the gain at 0 and both fades marked as done, so the frames stay silent
// until h_mute2proc begins a fade in.
void h_idle2mute() {
  to_encoder(0x3206);
  set_stop_flags(false);
  ain.lead_samples = 0;
  start_ring(0);
  ain.fade_in_done = 1;
  ain.cur_gain = 0;
  ain.fade_out_done = 1;
  receiver_on();
}

// Serves both stop and mute. cur_gain is left alone, so a fade out begins at the level a running
// fade in has reached.
void h_proc2stop() {
  ain.fade_in_done = 1;
  ain.fade_out_done = 0;
}
void h_mute2proc() {
  ain.fade_out_done = 1;
  ain.fade_in_done = 0;
}
// The encoder's 0x2300 gives back as many buffers as its first value says (0: one).
void h_frame_released() {
  const audio_msg_t* m = audio_cur_msg[ATASK_IN];
  uint32_t n = m && m->param1 ? m->param1 : 1;
  // Stops at zero: 3 pending with 5 given back leave 0 instead of wrapping round.
  ain.pending = static_cast<decltype(ain.pending)>(ain.pending > n ? ain.pending - n : 0);
  // Undoes the table's move to S_MARK5.
  ain.fsm.next_state = ain.fsm.state;
}

void h_proc2pro() {
  // The shortened transfer is for the first round only. The full length is restored before
  // deliver_frame, so analyse does not take the frame for a drift-corrected one and stretch it.
  if (!ain.ring.partial_done) {
    dma_desc& d = ain.ring.desc[ain.ring.start_index];
    d.dst = dram_phys(ain.ring.buf[ain.ring.start_index]);
    d.length = full_length();
    ain.ring.partial_done = 1;
  }
  ain.wr_index = static_cast<uint8_t>((ain.wr_index + 1) & 15);
  // Counted even when the frame finds no room, so the index passed on, and with it the capture
  // time, keeps pace with the ring.
  ain.captured++;
  if (ain.pending < PENDING_LIMIT) {
    fade_in_step();
    deliver_frame(ain.captured - 1);
  } else {
    audio_ctrl.err_in |= 0x8000000;
    printk("AIN PCM Full (ain_proc2pro) %d.....", ain.pending);
  }
  if (attached()) to_encoder(0x3200);
}

void h_stop2stop() {
  // The stop flags are already set here; descriptors that still finish are reported but deliver no
  // frame. The ring's 0x5301 then leads to S_IDLE.
  if (ain.fade_out_done) {
    if (attached()) to_encoder(0x3200);
    return;
  }
  if (ain.pending < PENDING_LIMIT) {
    fade_out_step();
    // The frame that reaches gain 0 is still delivered, as silence, and the ring is told to end.
    if (ain.fade_out_done) set_stop_flags(true);
    deliver_frame(ain.captured);
  } else {
    audio_ctrl.err_in |= 0x8000000;
    printk("AIN PCM Full (ain_stop2stop).....%d", ain.pending);
    // With no room for the rest of the fade, it is cut short and the ring stops at once.
    set_stop_flags(true);
    ain.fade_out_done = 1;
  }
  if (attached()) to_encoder(0x3200);
  ain.captured++;
  ain.wr_index = static_cast<uint8_t>((ain.wr_index + 1) & 15);
  if (ain.fade_out_done) {
    if (attached()) to_encoder(0x3201);
    ain.stop_pending = 1;
  }
}

void h_mute2mute() {
  if (ain.pending < PENDING_LIMIT) {
    fade_out_step();
    deliver_frame(ain.captured);
  } else {
    audio_ctrl.err_in |= 0x8000000;
    printk("AIN PCM Full (ain_mute2mute) .....");
  }
  ain.captured++;
  ain.wr_index = static_cast<uint8_t>((ain.wr_index + 1) & 15);
  to_encoder(0x3200);
  if (ain.fade_out_done) to_encoder(0x3205);
}

void h_mute2stop() {
  // A fade still running is left to h_stop2stop, which sets the stop flags and sends 0x3201 when
  // it ends.
  if (!ain.fade_out_done) return;
  to_encoder(0x3201);
  set_stop_flags(true);
  ain.stop_pending = 1;
}

void h_stop2idle() {
  if (attached()) to_encoder(0x3203);
  reset_off_build();
}

// ---- Tables ----

constexpr uint8_t X = 0xff;
// Commands 0x300-0x309: set up, (1), start, stop, release, (5), mute, start muted, unmute, reset.
constexpr uint8_t CMD[STATES * 10] = {
    1, X, X, X, X, X, X, X, X, 0,   // 0
    1, X, 2, X, 0, X, X, 7, X, 0,   // 1
    X, X, X, 3, X, X, 7, X, X, 0,   // 2
    X, X, X, X, X, X, X, X, X, 0,   // 3
    X, X, X, X, X, X, X, X, X, X,   // 4
    X, X, X, X, X, X, X, X, X, X,   // 5
    X, X, X, X, X, X, X, X, X, X,   // 6
    X, X, X, 3, X, X, X, X, 2, 0,   // 7
};
// Encoder events 0x2300 released, 0x2301.
constexpr uint8_t ENC[STATES * 2] = {X, X, X, X, 5, X, 5, X, X, X, X, X, X, X, 5, X};
// Ring events 0x5300 descriptor done, 0x5301 ring stopped.
constexpr uint8_t RING[STATES * 2] = {X, X, X, X, 2, 1, 3, 1, X, X, X, X, X, X, 7, 1};
// The first number is the top hex digit of the code (0x2300 belongs to class 2) and the second is
// the width of a table row.
const audio_fsm_class CLASSES[] = {{0, 10, CMD}, {2, 2, ENC}, {5, 2, RING}};

audio_handler HANDLERS[STATES * STATES];
const uint16_t STATIC_CODES[] = {0x5300, 0x5301};

void set_handler(int from, int to, audio_handler h) { HANDLERS[from * STATES + to] = h; }

void build_handlers() {
  // Every pair gets a harmless handler first; filling the table later would wipe the entries set
  // below.
  for (audio_handler& h : HANDLERS) h = audio_fsm_nop;
  set_handler(S_INIT, S_IDLE, h_init2idle);
  set_handler(S_INIT, S_INIT, h_reset0);
  set_handler(S_IDLE, S_IDLE, h_idle_setup);
  set_handler(S_IDLE, S_PROC, h_idle2proc);
  set_handler(S_IDLE, S_MUTE, h_idle2mute);
  set_handler(S_IDLE, S_INIT, h_reset_build);
  set_handler(S_PROC, S_STOP, h_proc2stop);
  set_handler(S_PROC, S_MUTE, h_proc2stop);
  set_handler(S_PROC, S_INIT, h_reset_build);
  set_handler(S_PROC, S_PROC, h_proc2pro);
  set_handler(S_STOP, S_INIT, h_reset_build);
  set_handler(S_STOP, S_STOP, h_stop2stop);
  set_handler(S_STOP, S_IDLE, h_stop2idle);
  set_handler(S_MUTE, S_STOP, h_mute2stop);
  set_handler(S_MUTE, S_PROC, h_mute2proc);
  set_handler(S_MUTE, S_INIT, h_reset_build);
  set_handler(S_MUTE, S_MUTE, h_mute2mute);
  for (int s : {S_PROC, S_STOP, S_MUTE}) set_handler(s, S_MARK5, h_frame_released);
}

}   // namespace

audio_fsm_desc ain_desc = {"audio_input_process_task", &ain.fsm, STATES,   CLASSES, 3,      HANDLERS, STATIC_CODES, 2,
                           &audio_ctrl.err_in,         true,     ATASK_IN, nullptr, nullptr};

void ain_reset_state() {
  ain = ain_ctx_t{};
  ain.rate = 48000;
  ain.sync_word = 0xffffffffu;
  ain.channels = 2;
  ain.chan_mode = 2;
  ain.ring_chan = 2;
  ain.rx_enable = 1;
  ain.target_gain = 0x7fff;
  ain.other_gain = 0x7fff;
  build_handlers();
}

void ain_task(VP_INT) {
  do_reset();
  audio_task_loop(ain_desc);
}

// ---- Operations of the control interface ----

uint32_t ain_get_sync_word() {
  loc_mtx(mtx());
  uint32_t v = ain.sync_word;
  unl_mtx(mtx());
  return v;
}
void ain_reset_sync_word() {
  // µITRON object IDs are positive, so this call also works before the mutex has been created.
  if (mtx() > 0) loc_mtx(mtx());
  ain.sync_word = 0xffffffffu;
  if (mtx() > 0) unl_mtx(mtx());
}

// Twice the result is the level in dB below full scale. An exact match gives its own entry, a
// value between two entries gives one of these neighbours, and level 0 gives 59.
uint32_t ain_get_level_index(int channel) {
  uint32_t l = ain.level[channel ? 1 : 0];
  if (l == LEVELS[29]) return 29;
  int lo, hi;
  if (l > LEVELS[29])
    lo = 0, hi = 28;
  else
    lo = 30, hi = 59;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    if (LEVELS[mid] == l) return static_cast<uint32_t>(mid);
    if (LEVELS[mid] < l)
      hi = mid - 1;
    else
      lo = mid + 1;
  }
  return static_cast<uint32_t>(hi);
}

// The gain step per frame of a fade of T milliseconds towards gain g, for frames of a format.
int16_t audio_fade_step(uint32_t t, uint32_t g, uint8_t format) {
  uint32_t fi = format >> 4 < 8 ? format >> 4 : 0;
  uint32_t fam = audio_cfg.rate_family < 3 ? audio_cfg.rate_family : 0;
  uint32_t d = FRAME_MS[fam][fi];
  uint32_t m = audio_heap_ids.rate_ratio ? audio_heap_ids.rate_ratio : 1;
  int64_t step;
  if (t == 0 || t == 0xffff) {
    step = 0x7fff;
  } else if (t < 1024) {
    uint32_t k = t >> 6;
    // Fades under 128 ms are done in a single step.
    step = k <= 1 ? 0x7fff : ((int64_t{RECIP[k - 2]} * g * d * m) >> 13) - (int64_t{t} - 64 * k);
  } else if (t < 4096) {
    uint32_t k = t >> 8;
    step = ((int64_t{RECIP[k - 2]} * g * d * m) >> 15) - ((int64_t{t} - 256 * k) >> 4);
  } else {
    // From 4096 ms on the step ignores t and g: with d = 21 it is 168, so full gain takes about
    // 4.1 seconds.
    step = int64_t{m} * d * 8;
  }
  // A step of 0 or less would never end the fade.
  return static_cast<int16_t>(std::clamp<int64_t>(step, 1, 0x7fff));
}

void ain_set_fade_steps(uint16_t fade_in, uint16_t fade_out) {
  // The steps are worked out from the target gain of this moment; a later change of the target
  // does not rescale them.
  int16_t a = audio_fade_step(fade_in, ain.target_gain, ain.format);
  int16_t b = audio_fade_step(fade_out, ain.target_gain, ain.format);
  loc_mtx(mtx());
  ain.fade_in_step = a;
  ain.fade_out_step = b;
  unl_mtx(mtx());
}

void ain_set_quick_fadeout() {
  loc_mtx(mtx());
  // Half the present gain per frame: 32767 goes to 16384, 1 and 0, so the fade ends within three
  // frames.
  ain.fade_out_step = static_cast<int16_t>(ain.cur_gain / 2);
  unl_mtx(mtx());
}

void ain_set_drift_limit(uint32_t shift) {
  loc_mtx(mtx());
  ain.to_drop = ain.to_insert = 0;
  if (shift == 0 || shift > 31) {
    ain.drift_limit = 0;
  } else {
    // A shift of 9 allows 1024 >> 9 = 2 samples of correction per frame, one in 512, and step
    // tells the length converter that spacing. Shifts of 0 or above 31 switch the correction off.
    ain.drift_limit = ain.frame_samples >> shift;
    preproc_opt.step = 1u << shift;
  }
  ain.extra_len = ain.drift_limit;
  unl_mtx(mtx());
}

void ain_add_drop_samples(uint32_t n) {
  loc_mtx(mtx());
  // Without a limit no transfer could work the debt off, so the request is ignored.
  if (ain.drift_limit) ain.to_drop += n;
  unl_mtx(mtx());
}
void ain_add_insert_samples(uint32_t n) {
  loc_mtx(mtx());
  ain.to_insert += n;
  unl_mtx(mtx());
}
void ain_select_channel_a(uint8_t ch) {
  loc_mtx(mtx());
  // Both selections share one channel number, so setting one clears the other. convert_frame
  // treats them alike; only sel_a makes the PCM callback report a single channel.
  ain.selected = ch, ain.sel_a = 1, ain.sel_b = 0;
  unl_mtx(mtx());
}
void ain_clear_channel_a() {
  loc_mtx(mtx());
  ain.sel_a = 0;
  unl_mtx(mtx());
}
void ain_select_channel_b(uint8_t ch) {
  loc_mtx(mtx());
  ain.selected = ch, ain.sel_b = 1, ain.sel_a = 0;
  unl_mtx(mtx());
}
void ain_clear_channel_b() {
  loc_mtx(mtx());
  ain.sel_b = 0;
  unl_mtx(mtx());
}
