// The audio decoder task: decodes the coded frames a player places in an audio-decode IAV object into
// 16 PCM buffers and hands each to the output task. Mode 0 plays a movie's sound (one coded frame per
// descriptor, aligned with the video's start); mode 1 plays sound alone (pieces gathered in an 8 KB
// linear buffer, output after a pre-roll).
#include <cstring>
#include <initializer_list>

#include "audio_play.h"
#include "io.h"
#include "src/audio/codec/aacdec.h"
#include "src/audio/codec/adpcm_dec.h"
#include "src/audio/codec/adpcm_enc.h"
#include "src/audio/codec/mp3dec.h"
#include "src/dsp/iav_obj.h"
#include "src/system/memmap.h"
#include "src/system/mqueue.h"
#include "src/system/printk.h"

adec_ctx_t adec;
uint32_t adec_last_pts, adec_taken_pts;

namespace {

enum { S_INIT, S_IDLE, S_RUN, S_END, S_MARK, S_MUTE, S_PAUSE, STATES };
constexpr uint32_t LINEAR_BYTES = 8192;
constexpr int PREROLL_FRAMES = 16;
constexpr uint32_t PREROLL_TIMEOUT_MS = 1000;

struct frame_row {
  uint32_t samples, bytes;
};
constexpr frame_row FRAMES[8] = {{1024, 4096}, {1536, 3072}, {2048, 2048}, {1152, 2048},
                                 {2048, 1024}, {1536, 2560}, {2041, 2048}, {240, 960}};

uint8_t type() { return static_cast<uint8_t>(adec.format >> 4 < 8 ? adec.format >> 4 : 0); }

void notify(uint32_t code) {
  if (adec.notify_queue) snd_mqueue(static_cast<int>(adec.notify_queue), code, 0, 0);
}

// ---- Decoder operations per type ----

void pcm_decode(bool swap) {
  uint32_t* out = adec.cur_pcm + adec.write_offset;
  uint32_t room = adec.frame_samples - adec.write_offset;
  uint32_t bytes = adec.bs_bytes > 0 ? static_cast<uint32_t>(adec.bs_bytes) : 0;
  const uint8_t* in = adec.read_ptr;
  uint32_t n = 0;
  if (adec.channels == 1) {
    n = room < bytes / 2 ? room : bytes / 2;
    for (uint32_t i = 0; i < n; i++) {
      uint16_t s = swap ? static_cast<uint16_t>(in[2 * i] << 8 | in[2 * i + 1])
                        : static_cast<uint16_t>(in[2 * i] | in[2 * i + 1] << 8);
      out[i] = s | uint32_t{s} << 16;
    }
    adec.consumed = n * 2;
  } else {
    n = room < bytes / 4 ? room : bytes / 4;
    for (uint32_t i = 0; i < n; i++) {
      const uint8_t* p = in + 4 * i;
      out[i] = swap ? uint32_t{p[1]} | uint32_t{p[0]} << 8 | uint32_t{p[3]} << 16 | uint32_t{p[2]} << 24
                    : uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    }
    adec.consumed = n * 4;
  }
  for (uint32_t i = n; i < room; i++) out[i] = 0;
  adec.decoded = n > 0;
  if (!n) printk("pcmdec inter_buf empty");
  cache_clean_range(adec.cur_pcm, adec.frame_samples * 4);
  adec.write_offset = adec.frame_samples;
}

void aac_setup() {
  aacdec_info_t& i = aacdec_info;
  i.mem_base = audio_ctrl.big_buf_ready ? audio_ctrl.big_buf : nullptr;
  aacdec_setup();
  adec_ctx_fill();
}
void aac_open() { aacdec_open(); }
void aac_decode() {
  // A frame with SBR fills a whole buffer: after a core-rate frame (an HE-AAC stream whose first frames carry
  // no SBR data) the rest of the buffer is shorter than that, so the decoder writes into a spare buffer and
  // what fits is copied.
  static uint32_t spare[AACDEC_MAX_FRAME_WORDS];
  aacdec_info_t& i = aacdec_info;
  uint32_t bytes = adec.bs_bytes > 0 ? static_cast<uint32_t>(adec.bs_bytes) : 0;
  uint32_t room = adec.frame_samples > adec.write_offset ? adec.frame_samples - adec.write_offset : 0;
  bool direct = room >= static_cast<uint32_t>(AACDEC_MAX_FRAME_WORDS);
  uint32_t* dst = adec.cur_pcm + adec.write_offset;
  i.out_pcm = direct ? dst : spare;
  i.in_ptr = adec.read_ptr;
  i.in_bytes = static_cast<int32_t>(bytes);
  i.in_window = static_cast<int32_t>(bytes < 2048 ? bytes : 2048);
  aacdec_set_input();
  aacdec_decode();
  if (i.error) {
    printk("AAC DEC Error [%d:%s]", adec.decoded_frames, aacdec_error_text(i.error));
    adec.dec_error = i.error;
  }
  if (!direct && i.out_ready) {
    uint32_t words = static_cast<uint32_t>(i.frame_len) < room ? static_cast<uint32_t>(i.frame_len) : room;
    memcpy(dst, spare, words * 4);
  }
  if (i.sample_rate > 0) adec.rate = static_cast<uint32_t>(i.sample_rate);
  adec.decoded = i.out_ready;
  if (adec.decoded) adec.write_offset += i.sbr_mode == 0 ? adec.frame_samples / 2 : adec.frame_samples;
  if (adec.write_offset > adec.frame_samples) adec.write_offset = adec.frame_samples;
  adec.consumed = i.consumed > 0 ? static_cast<uint32_t>(i.consumed) : 0;
  cache_clean_range(adec.cur_pcm, adec.frame_samples * 4);
}

void adpcm_setup() {
  adpcm_dec_info.block_samples = static_cast<int32_t>(adec.frame_samples);
  adpcm_dec_info.adpcm_channels = adec.channels;
}
void adpcm_open() { adec.consumed = 0; }
// A frame that is not decoded plays silent, and the bytes it was offered go.
void adpcm_drop_frame() {
  for (uint32_t i = 0; i < adec.frame_samples; i++) adec.cur_pcm[i] = 0;
  adec.consumed = adec.bs_bytes > 0 ? static_cast<uint32_t>(adec.bs_bytes) : 0;
}
void adpcm_decode() {
  // A block shorter than its layout (header words and data words for the frame length) is not decoded:
  // the decoder would read past the coded frame. The frame stays silent.
  uint32_t need = au_adpcm_block_bytes(adec.frame_samples, adec.channels == 1 ? 1 : 2);
  if (adec.bs_bytes < static_cast<int32_t>(need)) {
    adpcm_drop_frame();
    adec.decoded = 1;
    adec.write_offset = adec.frame_samples;
    return;
  }
  adpcm_dec_info.in_words = reinterpret_cast<const uint32_t*>(adec.read_ptr);
  adpcm_dec_info.out_pcm = reinterpret_cast<int16_t*>(adec.cur_pcm);
  int r = adpcm_decode_block();
  adec.consumed = adpcm_dec_info.consumed;
  if (r < 0 && adec.consumed == 0) {
    // A set-up the decoder refuses (no samples, a channel count it does not code, a block longer than
    // its count can say) decodes nothing and consumes nothing: taken at its word, the stream would
    // never move and the same bytes would be offered for ever. They are dropped, the frame plays
    // silent, and the player hears of the error.
    adpcm_drop_frame();
    adec.dec_error = -1;
  }
  adec.decoded = 1;
  adec.write_offset = adec.frame_samples;
  cache_clean_range(adec.cur_pcm, adec.frame_samples * 4);
}

void mpeg_open() { mp3dec_open(); }
void mpeg_decode() {
  // The decoder writes a whole frame where it is told: when the buffer's rest is shorter than the largest
  // frame (after a frame that came out short), it writes into a spare buffer and what fits is copied.
  static uint32_t spare[MP3DEC_MAX_OUT_BYTES / 4];
  mp3dec_info_t& i = mp3dec_info;
  uint32_t bytes = adec.bs_bytes > 0 ? static_cast<uint32_t>(adec.bs_bytes) : 0;
  uint32_t room = adec.frame_samples > adec.write_offset ? adec.frame_samples - adec.write_offset : 0;
  uint32_t* dst = adec.cur_pcm + adec.write_offset;
  bool direct = room >= MP3DEC_MAX_OUT_BYTES / 4;
  i.out_pcm = reinterpret_cast<uint8_t*>(direct ? dst : spare);
  i.in_ptr = adec.read_ptr;
  i.in_bytes = static_cast<int32_t>(bytes);
  i.caller_flags = static_cast<uint8_t>(adec.frame.flags);
  i.consumed = 0;
  mp3dec_decode();
  uint32_t words = i.out_bytes / 4;
  if (words > room) words = room;
  if (!direct) memcpy(dst, spare, words * 4);
  if (i.sample_rate && i.sample_rate != adec.rate) {
    adec.rate = i.sample_rate;
    adec.rate_applied = 0;
  }
  adec.decoded = words > 0;
  i.produced = adec.decoded;
  adec.write_offset += words;
  adec.partial = adec.write_offset < adec.frame_samples;
  adec.consumed = i.consumed;
  cache_clean_range(adec.cur_pcm, adec.frame_samples * 4);
}

void g711_setup() {
  if (adec.format & 0x0e) printk("ADEC: Wrong G.711 Type setting !!");
}
void nothing() {}

struct adec_op {
  void (*setup)();
  void (*open)();
  void (*decode)();
  void (*stopped)();
  void (*release)();
};
const adec_op OPS[8] = {
    {nothing, nothing, [] { pcm_decode(false); }, nothing, nothing},
    {g711_setup, nothing, nothing, nothing, nothing},
    {aac_setup, aac_open, aac_decode, nothing, nothing},
    {nothing, mpeg_open, mpeg_decode, nothing, nothing},
    {nothing, nothing, nothing, nothing, nothing},
    {nothing, nothing, nothing, nothing, nothing},
    {adpcm_setup, adpcm_open, adpcm_decode, nothing, nothing},
    {nothing, nothing, [] { pcm_decode(true); }, nothing, nothing},
};
const adec_op& op() { return OPS[type()]; }

// ---- Frames ----

void release_held() {
  if (adec.holding && !adec.repeat_req) {
    if (iavobj_update_desc_rp(static_cast<int>(adec.iav_obj)) != 0) {
      audio_ctrl.err_dec |= 1u << 8;
      adec.bs_status = -1;
    }
    adec.holding = 0;
  }
}

// Takes the next coded frame into the descriptor copy; false without one.
bool take_next() {
  release_held();
  if (adec_take_frame(static_cast<int>(adec.iav_obj), &adec.frame) != 0) {
    audio_ctrl.err_dec |= 1u << 9;
    adec.bs_status = -1;
    adec.have_bs = 0;
    adec.holding = 0;
    return false;
  }
  adec.bs_status = 0;
  adec.holding = 1;
  adec.have_bs = 1;
  return true;
}

void append_taken() {
  uint32_t keep = adec.bs_bytes > 0 ? static_cast<uint32_t>(adec.bs_bytes) : 0;
  if (keep && adec.read_ptr != adec.linear) memmove(adec.linear, adec.read_ptr, keep);
  uint32_t size = adec.frame.size;
  if (keep + size > LINEAR_BYTES) size = LINEAR_BYTES - keep;
  if (size && adec.frame.addr) memcpy(adec.linear + keep, dram_ptr(adec.frame.addr), size);
  adec.read_ptr = adec.linear;
  adec.bs_bytes = static_cast<int32_t>(keep + size);
  // The bytes are copied: the descriptor goes back at once.
  if (adec.holding) {
    iavobj_update_desc_rp(static_cast<int>(adec.iav_obj));
    adec.holding = 0;
  }
}

void point_at_taken() {
  adec.read_ptr = adec.frame.addr ? static_cast<const uint8_t*>(dram_ptr(adec.frame.addr)) : nullptr;
  adec.bs_bytes = static_cast<int32_t>(adec.frame.size);
}

void hand_over() {
  adec.decoded_frames++;
  adec.pending++;
  if (adec.end_mark) adec.frame.flags = 1;
  audio_frame_info info{};
  info.w[0] = adec.frame.number;
  info.w[1] = adec.frame_pts;
  info.w[2] = adec.frame.addr;
  info.w[3] = dram_phys(adec.cur_pcm);
  info.w[4] = adec.frame_samples;
  info.w[5] = adec.frame.flags;
  info.b = adec.eos;
  if (adec_post_frame_info(info) != 0) audio_ctrl.err_dec |= 1u << 19;
  adec.write_index = static_cast<uint8_t>((adec.write_index + 1) & 15);
  adec.cur_pcm = adec.pcm_slot[adec.write_index];
  audio_send_to(ATASK_OUT, 0x1400);
}

void finish_frame() {
  bool full = adec.decoded && adec.write_offset >= adec.frame_samples;
  if (!full && adec.eos) {
    uint32_t from = adec.decoded || adec.write_offset ? adec.write_offset : 0;
    for (uint32_t i = from; i < adec.frame_samples; i++) adec.cur_pcm[i] = 0;
    cache_clean_range(adec.cur_pcm, adec.frame_samples * 4);
  }
  if (full || adec.eos) {
    hand_over();
    adec.write_offset = 0;
    if (adec.eos) {
      audio_send_to(ATASK_OUT, 0x1403);
      adec.fsm.next_state = S_END;
    }
  }
}

void mark_end() {
  adec.eos = 1;
  loc_mtx(audio_tasks[ATASK_DEC].mutex);
  audio_ctrl.dec_end = 1;
  unl_mtx(audio_tasks[ATASK_DEC].mutex);
  audio_clr_cmd_done();
}

void step_movie() {
  for (adec.tries = 0; adec.tries < 3 && adec.write_offset < adec.frame_samples && !adec.eos; adec.tries++) {
    if (adec.pending >= 16) {
      audio_ctrl.err_dec |= 1u << 27;
      continue;
    }
    if (!adec.have_bs) {
      audio_ctrl.err_dec |= 1u << 25;
    } else {
      if (adec.frame.pts - adec.prev_pts > adec.drift && adec.prev_pts) printk("ADEC APTS Drift");
      adec.prev_pts = adec.frame.pts;
      if (adec.write_offset == 0) adec.frame_pts = adec.frame.pts;
      op().decode();
      if (adec.dec_error) notify(0xc0000806u), adec.dec_error = 0;
      if ((adec.frame.flags & 7) == 1) mark_end();
      finish_frame();
      if (adec.eos) break;
    }
    if (take_next()) point_at_taken();
  }
  adec.tries = 0;
}

void step_alone() {
  for (adec.tries = 0; adec.tries < 3 && !adec.eos; adec.tries++) {
    if (adec.pending >= 16) {
      audio_ctrl.err_dec |= 1u << 27;
      break;
    }
    if (!adec.have_bs || adec.bs_bytes <= 0) {
      audio_ctrl.err_dec |= 1u << 25;
      if (!adec.last_taken && take_next()) append_taken();
      if (adec.bs_bytes <= 0) break;
      adec.have_bs = 1;
    }
    if (adec.write_offset == 0) adec.frame_pts = adec.frame.pts;
    op().decode();
    if (adec.dec_error) notify(0xc0000806u), adec.dec_error = 0;
    if (adec.decoded && !adec.rate_applied) {
      adec.rate_applied = 1;
      aout_play_stream_at(adec.rate);
    }
    adec.bs_bytes -= static_cast<int32_t>(adec.consumed);
    adec.read_ptr += adec.consumed;
    if (adec.last_taken && (adec.bs_bytes < 9 || adec.force_end || (!adec.decoded && adec.consumed == 0))) {
      adec.have_bs = 0;
      mark_end();
    }
    finish_frame();
    if (adec.eos) break;
    if (!adec.last_taken &&
        LINEAR_BYTES - static_cast<uint32_t>(adec.bs_bytes > 0 ? adec.bs_bytes : 0) >= adec.max_frame) {
      if (take_next()) {
        if ((adec.frame.flags & 7) == 1) adec.last_taken = 1;
        append_taken();
      }
    }
    if (adec.write_offset >= adec.frame_samples) adec.write_offset = 0;
  }
  adec.tries = 0;
}

void decode_step() {
  // A step still queued when a stop released the decode flow has nothing to decode into.
  if (!audio_ctrl.dec_flow_ready || !adec.cur_pcm) return;
  if (adec.mode == 1)
    step_alone();
  else
    step_movie();
}

void clear_run_fields(bool keep_frames) {
  if (!keep_frames) {
    adec.pending = 0;
    adec.write_index = adec.read_index = 0;
    adec.decoded_frames = 0;
  }
  adec.bs_bytes = 0;
  adec.have_bs = adec.decoded = adec.partial = 0;
  adec.eos = 0;
  adec.end_mark = 0;
  adec.last_taken = 0;
  adec.write_offset = 0;
  adec.rate_applied = 0;
  adec.cur_pcm = adec.pcm_slot[adec.write_index];
}

void do_reset() {
  audio_clk_tick_off(APOLL_DEC);
  audio_clk_dma_off(APOLL_DEC);
  release_held();
  clear_run_fields(false);
  adec.video_start = -1;
  adec.started = 0;
  adec.skip_req = adec.repeat_req = 0;
  adec.prev_pts = 0;
  loc_mtx(audio_tasks[ATASK_DEC].mutex);
  audio_ctrl.dec_end = 0;
  unl_mtx(audio_tasks[ATASK_DEC].mutex);
  if (adec.mode == 1 && adec.out_ended) notify(0x50000024u);
  if (adec.mode == 1) audio_wake_player(AUDIO_WAKE_DEC);
  adec.out_ended = 0;
}

// ---- Handlers ----

void h_setup() {
  op().setup();
  op().open();
  clear_run_fields(false);
  loc_mtx(audio_tasks[ATASK_DEC].mutex);
  audio_ctrl.dec_end = 0;
  unl_mtx(audio_tasks[ATASK_DEC].mutex);
  if (adec.mode == 1) {
    adec.video_start = 1;
    adec.started = 1;
  }
}

void start(uint16_t code) {
  adec.preroll_done = 0;
  bool got = take_next();
  if (got) {
    if (adec.mode == 1) {
      if ((adec.frame.flags & 7) == 1) adec.last_taken = 1;
      append_taken();
    } else {
      point_at_taken();
      adec.frame_pts = adec.frame.pts;
    }
  }
  if (!adec.started) {
    // No frame at or after the video's start: the player's wait for the movie's sound ends here.
    loc_mtx(audio_tasks[ATASK_DEC].mutex);
    audio_ctrl.dec_end = 0;
    unl_mtx(audio_tasks[ATASK_DEC].mutex);
    adec.fsm.next_state = S_IDLE;
    audio_wake_player(AUDIO_WAKE_MOVIE);
    audio_set_cmd_done();
    return;
  }
  for (int i = 0; i < 32 && adec.decoded_frames < PREROLL_FRAMES && !adec.eos && adec.pending < 16; i++) {
    uint32_t before = adec.decoded_frames;
    decode_step();
    if (adec.decoded_frames == before && !adec.have_bs && adec.bs_bytes <= 0) break;
  }
  adec.preroll_done = 1;
  if (adec.mode == 1 && adec.decoded_frames == 0 && !adec.eos) {
    printk("Audio: Not enough decoded frames in %dmsec", PREROLL_TIMEOUT_MS);
    adec.fsm.next_state = S_IDLE;
    do_reset();
    audio_wake_player(AUDIO_WAKE_OUT);
    notify(0x50000024u);
    audio_wake_player(AUDIO_WAKE_DEC);
    audio_set_cmd_done();
    return;
  }
  audio_send_to(ATASK_OUT, code);
  if (adec.eos && adec.mode == 0) adec.fsm.next_state = S_END;
  audio_clk_tick_on(APOLL_DEC);
}

void h_start() { start(0x1401); }
void h_start_muted() { start(0x1402); }
void h_release_reset() {
  op().release();
  do_reset();
}
void h_reset() { do_reset(); }
void h_step() {
  decode_step();
  audio_clk_tick_on(APOLL_DEC);
}
void h_two_steps() {
  decode_step();
  decode_step();
  audio_clk_tick_on(APOLL_DEC);
}
void h_op3() { op().stopped(); }
void h_released() {
  const audio_msg_t* m = audio_cur_msg[ATASK_DEC];
  if (adec.pending) {
    adec.pending--;
    adec.read_index = static_cast<uint8_t>((adec.read_index + 1) & 15);
  }
  if (m->param1) adec.skip_req = m->param1;
  if (m->param2) adec.repeat_req = m->param2;
  adec.fsm.next_state = adec.fsm.state;
}
void h_out_stopped() {
  audio_clk_tick_off(APOLL_DEC);
  release_held();
  clear_run_fields(false);
  adec.out_ended = 1;
  if (adec.mode == 1) {
    notify(0x50000024u);
    audio_wake_player(AUDIO_WAKE_DEC);
  }
}
// A pause keeps everything a resume goes on from: the frames the output holds, the PCM indexes, the
// decoded count and the position in the coded stream.
void h_out_paused() {
  audio_clk_tick_off(APOLL_DEC);
  adec.decoded = adec.partial = 0;
  if (adec.mode == 1) {
    notify(0x50000024u);
    audio_wake_player(AUDIO_WAKE_DEC);
  }
}
void h_out_stopped_full() {
  h_out_stopped();
  adec.pending = 0;
}
void h_resume() {
  adec.video_start = 1;
  adec.started = 1;
  audio_ctrl.out_enabled = 1;
  if (adec.out_ended) {
    adec.preroll_done = 1;
    audio_send_to(ATASK_OUT, 0x1404);
    audio_send_to(ATASK_OUT, 0x1403);
    adec.fsm.next_state = S_END;
    return;
  }
  for (int i = 0; i < 32 && adec.pending < 16 && !adec.eos; i++) {
    uint32_t before = adec.decoded_frames;
    decode_step();
    if (adec.decoded_frames == before) break;
  }
  audio_send_to(ATASK_OUT, 0x1404);
  if (adec.eos && adec.mode == 0) adec.fsm.next_state = S_END;
  audio_clk_tick_on(APOLL_DEC);
}

// ---- Tables ----

constexpr uint8_t X = 0xff;
// Commands 0x100-0x10a: set up, start, (2), stop, decode now (4-8), start muted, reset.
constexpr uint8_t CMD[STATES * 11] = {
    1, X, X, X, X, X, X, X, X, X, 0,   // 0
    1, 2, X, 0, X, X, X, X, X, 5, 0,   // 1
    X, X, X, X, 2, 2, 2, 2, 2, X, 0,   // 2
    X, X, X, X, 3, 3, 3, 3, 3, X, 0,   // 3
    X, X, X, X, X, X, X, X, X, X, X,   // 4
    X, X, X, X, 5, 5, 5, 5, 5, X, 0,   // 5
    X, X, X, 0, X, X, 2, X, X, X, 0,   // 6
};
// Output events 0x4100-0x4106: dry, released, stopped, muted, unmuted, next, paused.
constexpr uint8_t OUT[STATES * 7] = {
    X, X, X, X, X, X, X,   // 0
    X, X, X, X, X, X, X,   // 1
    3, 4, 1, 5, X, 2, 6,   // 2
    3, 4, 1, 3, 3, 3, 6,   // 3
    X, X, X, X, X, X, X,   // 4
    3, 4, 1, X, 2, 5, 6,   // 5
    X, X, X, X, X, X, X,   // 6
};
constexpr uint8_t TICK[STATES] = {X, X, 2, 3, X, 5, X};
const audio_fsm_class CLASSES[] = {{0, 11, CMD}, {4, 7, OUT}, {6, 1, TICK}};
audio_handler HANDLERS[STATES * STATES];
const uint16_t STATIC_CODES[] = {0x6000};

void set_handler(int from, int to, audio_handler h) { HANDLERS[from * STATES + to] = h; }

void build_handlers() {
  for (audio_handler& h : HANDLERS) h = audio_fsm_nop;
  set_handler(S_INIT, S_IDLE, h_setup);
  set_handler(S_INIT, S_INIT, h_reset);
  set_handler(S_IDLE, S_IDLE, h_setup);
  set_handler(S_IDLE, S_RUN, h_start);
  set_handler(S_IDLE, S_MUTE, h_start_muted);
  set_handler(S_IDLE, S_INIT, h_release_reset);
  set_handler(S_RUN, S_RUN, h_step);
  set_handler(S_RUN, S_END, h_op3);
  set_handler(S_RUN, S_IDLE, h_out_stopped);
  set_handler(S_RUN, S_PAUSE, h_out_paused);
  set_handler(S_RUN, S_INIT, h_reset);
  set_handler(S_END, S_IDLE, h_out_stopped_full);
  // The output stopping for a pause reports its start (0x4100) first: the decoder pauses from there as
  // from running, or the frames the output keeps and the stream position would be lost.
  set_handler(S_END, S_PAUSE, h_out_paused);
  set_handler(S_END, S_INIT, h_reset);
  set_handler(S_MUTE, S_MUTE, h_two_steps);
  set_handler(S_MUTE, S_END, h_op3);
  set_handler(S_MUTE, S_IDLE, h_out_stopped);
  set_handler(S_MUTE, S_PAUSE, h_out_paused);
  set_handler(S_MUTE, S_INIT, h_reset);
  set_handler(S_PAUSE, S_INIT, h_release_reset);
  set_handler(S_PAUSE, S_RUN, h_resume);
  for (int s : {S_RUN, S_END, S_MUTE}) set_handler(s, S_MARK, h_released);
}

// The tick is disarmed before every class-6 message so that one is outstanding at a time.
void pre(const audio_msg_t* m) {
  if (msg_class(m->code) == 6) audio_clk_tick_off(APOLL_DEC);
}

}   // namespace

audio_fsm_desc adec_desc = {"audio_decode_task", &adec.fsm, STATES,    CLASSES, 3,      HANDLERS, STATIC_CODES, 1,
                            &audio_ctrl.err_dec, true,      ATASK_DEC, pre,     nullptr};

void adec_reset_state() {
  void* ctx[8];
  memcpy(ctx, adec.ctx, sizeof ctx);
  adec = adec_ctx_t{};
  memcpy(adec.ctx, ctx, sizeof ctx);
  adec.rate = 48000;
  adec.video_start = -1;
  adec_frame_clear(&adec.frame);
  build_handlers();
}

void adec_task(VP_INT) { audio_task_loop(adec_desc); }

// Only the AAC decoder's context takes the set-up's words: the other decoders read the decoder record.
void adec_ctx_fill() {
  aacdec_info_t& i = aacdec_info;
  i.format = adec.dec_param <= 3 ? int32_t{adec.dec_param} : int32_t{AACDEC_FORMAT_ADTS};
  i.raw_rate = static_cast<int32_t>(adec.rate);
  i.caller_word1 = adec.sample_width;
  i.caller_word2 = static_cast<int32_t>(adec.dec_word);
}

void adec_register_ctx(uint32_t index) {
  switch (index) {
    case 2: adec.ctx[2] = &aacdec_info; break;
    case 3: adec.ctx[3] = &mp3dec_info; break;
    case 6: adec.ctx[6] = &adpcm_dec_info; break;
    case 0: adec.ctx[0] = &adec; break;   // the PCM copy keeps its state here
    default: adec.ctx[index] = nullptr; break;
  }
}

void adec_set_rate(uint32_t nominal, uint32_t, uint8_t resample) {
  adec.rate = nominal;
  adec.resample = resample;
}

uint32_t adec_frame_samples_of(uint8_t format) { return FRAMES[format >> 4 < 8 ? format >> 4 : 0].samples; }
uint32_t adec_frame_bytes_of(uint8_t format) { return FRAMES[format >> 4 < 8 ? format >> 4 : 0].bytes; }

void audio_dec_get_state(uint8_t* out) {
  ID m = audio_tasks[ATASK_DEC].mutex;
  loc_mtx(m);
  *out = adec.fsm.state;
  unl_mtx(m);
}

// ---- Decode flow memory ----

void audio_dec_flow_mem_alloc() {
  audio_ctrl_t& c = audio_ctrl;
  uint32_t n = adec.frame_samples + (aout.resample == 1 ? 8 : 0);
  uint32_t ch = adec.multichan ? adec.sample_width : 1;
  uint32_t slot = (ch ? ch : 1) * n * 4;
  uint32_t w = aout.dma_words;
  uint32_t out = ((w + (w & 1)) * 4 + 72) * 16;
  if (c.dec_flow_ready) {
    // A set-up whose frames fit the flow kept from an earlier one plays in it; a longer frame would be
    // decoded and sent past its buffers: the flow is made again at this set-up's sizes.
    if (slot <= c.dec_slot_bytes && out <= c.dec_out_bytes) {
      printk("audio decode flow mem had been allocated");
      return;
    }
    printk("audio decode flow mem of %u/%u bytes is short of %u/%u: allocated again",
           static_cast<unsigned>(c.dec_slot_bytes), static_cast<unsigned>(c.dec_out_bytes), static_cast<unsigned>(slot),
           static_cast<unsigned>(out));
    audio_dec_flow_mem_release();
  }
  c.dec_pcm_buf = static_cast<uint8_t*>(audio_heap_get(16 * slot));
  if (!c.dec_pcm_buf) c.err_mem |= 0x10000;
  for (int i = 0; i < 16; i++)
    adec.pcm_slot[i] = c.dec_pcm_buf ? reinterpret_cast<uint32_t*>(c.dec_pcm_buf + i * slot) : nullptr;
  c.dec_out_buf = static_cast<uint8_t*>(audio_heap_get(out));
  if (!c.dec_out_buf) c.err_mem |= 0x20000;
  c.dec_slot_bytes = c.dec_pcm_buf ? slot : 0;
  c.dec_out_bytes = c.dec_out_buf ? out : 0;
  aout.odd_length = w & 1;
  adec.linear = static_cast<uint8_t*>(audio_heap_get(LINEAR_BYTES));
  if (!adec.linear) c.err_mem |= 0x40000;
  adec.cur_pcm = adec.pcm_slot[0];
  c.dec_flow_ready = 1;
  audio_tasks[ATASK_DEC].reserved = audio_tasks[ATASK_OUT].reserved = -1;
}

void audio_dec_flow_mem_release() {
  audio_ctrl_t& c = audio_ctrl;
  if (!c.dec_flow_ready) {
    printk("audio decode flow mem had been released");
    return;
  }
  audio_heap_rel(c.dec_pcm_buf);
  audio_heap_rel(c.dec_out_buf);
  audio_heap_rel(adec.linear);
  c.dec_pcm_buf = c.dec_out_buf = nullptr;
  c.dec_slot_bytes = c.dec_out_bytes = 0;
  adec.linear = nullptr;
  for (uint32_t*& s : adec.pcm_slot) s = nullptr;
  adec.cur_pcm = nullptr;
  c.dec_flow_ready = 0;
  audio_tasks[ATASK_DEC].reserved = audio_tasks[ATASK_OUT].reserved = -1;
}

int adec_post_frame_info(const audio_frame_info& info) {
  const audio_task_rec& r = audio_tasks[ATASK_DEC];
  VP blk = nullptr;
  if (pget_mpl(r.info_pool, AUDIO_FRAME_INFO_BLOCK, &blk) != E_OK || !blk) {
    audio_ctrl.err_dec |= AERR_INFO_FULL;
    return -1;
  }
  *static_cast<audio_frame_info*>(blk) = info;
  snd_dtq(r.info_queue, reinterpret_cast<VP_INT>(blk));
  return 0;
}
