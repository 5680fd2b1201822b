// The audio encoder task: codes the PCM frames the input task captures and writes them, one
// descriptor per frame, into the audio-encode IAV object, reporting progress to the recorder.
#include <cstring>
#include <initializer_list>

#include "audio_internal.h"
#include "io.h"
#include "src/audio/codec/aacenc.h"
#include "src/audio/codec/adpcm_enc.h"
#include "src/dsp/iav_audio.h"
#include "src/dsp/iav_obj.h"
#include "src/system/memmap.h"
#include "src/system/mqueue.h"
#include "src/system/printk.h"

aenc_state aenc;
aac_mode_row aac_mode_table[3] = {{0, 128000, 1, 1024}, {1, 64000, 1, 2048}, {3, 40000, 2, 2048}};

namespace {

constexpr char AAC_TRANSPORT[4] = {'r', 't', 'a', 'l'};
// Bytes the coded frame may take at most: the PCM copy of a stereo frame of 2048 samples.
constexpr uint32_t AENC_MAX_FRAME = 8192;

enum { S_INIT, S_IDLE, S_ENC, S_END, S_COUNT_MARK, S_MUTE, STATES };

uint8_t format_index() { return static_cast<uint8_t>(aenc.format >> 4 < 8 ? aenc.format >> 4 : 0); }

// ---- Codec methods ----

struct aenc_method {
  void (*setup)();
  void (*open)();
  void (*encode)();
  void (*reset)();
  void (*close)();
};

void nothing() {}

void pcm_copy() {
  const uint32_t* in = reinterpret_cast<const uint32_t*>(aenc.in_ptr);
  uint8_t* out = aenc.out_ptr;
  for (uint32_t i = 0; i < aenc.frame_len; i++) {
    if (aenc.channels == 2) {
      memcpy(out + 4 * i, &in[i], 4);
    } else {
      uint16_t l = static_cast<uint16_t>(in[i]);
      memcpy(out + 2 * i, &l, 2);
    }
  }
  aenc.out_size = aenc.channels * aenc.frame_len * 2;
  aenc.in_ptr += aenc.frame_len * 4;
}

void pcm_swap() {
  const uint8_t* in = aenc.in_ptr;
  uint8_t* out = aenc.out_ptr;
  for (uint32_t i = 0; i < aenc.frame_len; i++) {
    const uint8_t* w = in + 4 * i;
    uint8_t* o = out + 4 * i;
    if (aenc.channels == 2) {
      o[0] = w[1], o[1] = w[0], o[2] = w[3], o[3] = w[2];
    } else {
      o[0] = w[1], o[1] = w[0], o[2] = 0, o[3] = 0;
    }
  }
  aenc.out_size = aenc.frame_len * 4;
  aenc.in_ptr += aenc.frame_len * 4;
}

struct g711_ctx {
  uint32_t type, channels, frame_len, word3;
};
void g711_setup() {
  g711_ctx* c = static_cast<g711_ctx*>(aenc.ctx[1]);
  aenc.out_size = 0;
  // Start-up registers no G.711 context: without one the set-up refuses rather than write through null.
  if (!c) {
    printk("AENC: no G.711 context");
    return;
  }
  uint32_t t = aenc.sub_mode;
  if (t > 1) {
    printk("AENC: Wrong G.711 Type setting !!");
    t = 0;
  }
  c->type = t;
  c->channels = aenc.channels;
  c->frame_len = aenc.frame_len;
  c->word3 = 0;
}
void g711_open() {
  if (g711_ctx* c = static_cast<g711_ctx*>(aenc.ctx[1])) c->word3 = 0;
  aenc.out_size = 0;
}

void aac_setup() {
  au_aacenc_config_t& c = au_aacenc_config;
  if (aenc.rate <= 12000) {
    aac_mode_table[0].bitrate = 64000;
    aac_mode_table[0].qc_mode = 2;
  }
  const aac_mode_row& row = aac_mode_table[aenc.sub_mode < 3 ? aenc.sub_mode : 0];
  c.sample_rate = c.core_rate = aenc.rate;
  c.channels_in = c.channels_out = aenc.channels;
  c.tns_enable = 1;
  c.transport = AAC_TRANSPORT[aenc.aac_transport & 3];
  c.object_type = row.object_type;
  c.bitrate = aenc.channels == 1 ? row.bitrate / 2 : row.bitrate;
  c.qc_mode = row.qc_mode;
  c.work_mem = audio_ctrl.big_buf_ready ? audio_ctrl.big_buf : nullptr;
  c.out_buf_size = AENC_MAX_FRAME;
  if (au_aacenc_setup(&c) != 0) printk("AENC: AAC set-up failed");
}
void aac_open() { au_aacenc_open(); }
void aac_encode() {
  au_aacenc_config_t& c = au_aacenc_config;
  c.in_pcm = reinterpret_cast<const int16_t*>(aenc.in_ptr);
  c.out_buf = aenc.out_ptr;
  c.out_buf_size = AENC_MAX_FRAME;
  au_aacenc_frame();
  aenc.out_size = (c.frame_bits + 7) / 8;
  cache_flush_range(aenc.out_ptr, aenc.out_size ? aenc.out_size : 1);
  aenc.in_ptr += aenc.frame_len * 4;
}

void ac3_setup() { printk("au_ac3enc_setup() is not correctly linked."); }
void ac3_open() { printk("au_ac3enc_open() is not correctly linked."); }
void ac3_frame() {
  printk("au_ac3enc_frame() is not correctly linked.");
  aenc.out_size = 0;
}

void adpcm_setup() {
  au_adpcmenc_config_t& c = au_adpcmenc_config;
  c.block_samples = aenc.frame_len;
  c.pred[0] = c.pred[1] = 0;
  c.step_index[0] = c.step_index[1] = 0;
  c.adpcm_channels = aenc.channels;
  aenc.out_size = 0;
}
void adpcm_zero() { aenc.out_size = 0; }
void adpcm_encode() {
  au_adpcmenc_config_t& c = au_adpcmenc_config;
  c.in_pcm = reinterpret_cast<const int16_t*>(aenc.in_ptr);
  c.out_words = reinterpret_cast<uint32_t*>(aenc.out_ptr);
  au_adpcmenc_frame();
  aenc.out_size = c.produced;
  aenc.in_ptr += aenc.frame_len * 4;
}

const aenc_method METHODS[8] = {
    {nothing, nothing, pcm_copy, nothing, nothing},
    {g711_setup, g711_open, nothing, g711_open, nothing},
    {aac_setup, aac_open, aac_encode, nothing, nothing},
    {nothing, nothing, nothing, nothing, nothing},
    {nothing, nothing, nothing, nothing, nothing},
    {ac3_setup, ac3_open, ac3_frame, nothing, nothing},
    {adpcm_setup, adpcm_zero, adpcm_encode, adpcm_zero, nothing},
    {nothing, nothing, pcm_swap, nothing, nothing},
};
const aenc_method& method() { return METHODS[format_index()]; }

// ---- Steps ----

// Gives the input task back n PCM buffers (and any it has not taken yet) in one 0x2300, whose first
// value counts them. Never waits: while the encoder waited for descriptors the input task's queue
// filled with the receive ring's frame-done messages, and the input task itself waited for room in
// the encoder's queue; a release that waited then held both tasks for good. A release the full queue
// refuses goes with the next one (each captured frame brings the encoder another chance).
void release_buffers(uint32_t n) {
  uint32_t total = aenc.unsent_releases + n;
  if (total == 0) return;
  aenc.unsent_releases = audio_try_send_to(ATASK_IN, 0x2300, total) == 0 ? 0 : static_cast<uint16_t>(total);
}

// The end of a time without free descriptors: how many frames it cost, told once.
void end_desc_wait() {
  if (aenc.dropping) printk("AENC: %u sound frames dropped", static_cast<unsigned>(aenc.dropped));
  aenc.desc_wait = aenc.dropping = 0;
  aenc.dropped = 0;
}

void do_reset() {
  end_desc_wait();
  release_buffers(0);
  aenc.unsent_releases = 0;
  aenc.pending = 0;
  aenc.frame_no = 0;
  // Frames the input task posted that will never be encoded.
  for (int i = 0; i < 16; i++) {
    if (aenc_get_frame_info() != 0) break;
    dly_tsk(10);
  }
}

void tick_and_watch_off() {
  audio_clk_tick_off(APOLL_ENC);
  audio_clk_dma_off(APOLL_ENC);
}

void report(uint32_t frames) {
  if (aenc.notify_queue)
    snd_mqueue(static_cast<int>(aenc.notify_queue), AUDIO_ENC_PROGRESS, frames,
               frames * aenc.channels * aenc.frame_len * 2);
}

void count_for_report() {
  if (aenc.countdown == 0) {
    aenc.countdown = aenc.notify_frames ? aenc.notify_frames - 1 : 0;
    report(aenc.notify_frames);
  } else {
    aenc.countdown--;
  }
}

// The descriptor's time word keeps the low 30 bits of the 90 kHz clock, as the DSP writes it.
constexpr uint32_t PTS_MASK = 0x3fffffffu;
uint32_t frame_ticks() { return aenc.rate ? static_cast<uint32_t>(uint64_t{aenc.frame_len} * 90000 / aenc.rate) : 0; }

bits_info_t* take_descriptor() {
  int64_t d = iavobj_get_desc_wp(static_cast<int>(aenc.iav_obj));
  return d < 0 ? nullptr : static_cast<bits_info_t*>(dram_ptr(static_cast<uint32_t>(d)));
}

// How long the encoder waits for a free descriptor before it drops frames: 12 frames' time, while the
// input ring's 16 buffers still take the frames captured meanwhile.
SYSTIM desc_wait_limit_ms() {
  return aenc.rate && aenc.frame_len ? static_cast<SYSTIM>(uint64_t{12} * aenc.frame_len * 1000 / aenc.rate) : 250;
}

// No free descriptor for the frame about to be encoded. True: wait a moment and try again (the muxer
// frees descriptors at a lower priority: it gets the processor meanwhile). False: nothing has taken
// the coded sound for too long (a stream nobody reads): the frame is dropped instead, and so is each
// next one while that lasts, so that the input keeps capturing and a stop or reset is taken at once.
bool wait_for_descriptor() {
  SYSTIM now = 0;
  get_tim(&now);
  if (!aenc.desc_wait) {
    printk("AENC PCM FULL, Get Desriptor from IAV Failed.....");
    printk(aenc.pending == 15 ? "AENC Buffer Full ...... Get Descriptor From IAV Error"
                              : "Get Descriptor From IAV Error");
    aenc.desc_wait = 1;
    aenc.wait_from = now;
  }
  if (now < aenc.wait_from) aenc.wait_from = now;   // the clock was set back meanwhile
  if (!aenc.dropping && now - aenc.wait_from < desc_wait_limit_ms()) return true;
  if (!aenc.dropping)
    printk("AENC: no descriptor free for %u ms: sound frames dropped until the stream is read again",
           static_cast<unsigned>(now - aenc.wait_from));
  aenc.dropping = 1;
  aenc.dropped++;
  return false;
}

void encode_frames() {
  uint32_t n = aenc.frames_per_call;
  if (aenc.pending == 0 || aenc_get_frame_info() != 0) {
    audio_ctrl.err_enc |= 0x200;
    printk("[AENC] Request Bitstream Buffer from IAV Error");
    return;
  }
  aenc.in_ptr = aenc.info.w[3] ? static_cast<const uint8_t*>(dram_ptr(aenc.info.w[3])) : nullptr;
  if (!aenc.in_ptr) return;
  cache_flush_range(aenc.in_ptr, aenc.frame_len * 4);
  while (n > 0) {
    bits_info_t* d = take_descriptor();
    int64_t at = d ? iavobj_get_desc_bitsbuf(static_cast<int>(aenc.iav_obj), AENC_MAX_FRAME) : -1;
    if (!d || at < 0) {
      if (!iavobj_get(static_cast<int>(aenc.iav_obj))) return;
      if (wait_for_descriptor()) {
        dly_tsk(1);
        continue;
      }
      // The PCM frame is given back unencoded.
      aenc.rd_slot = (aenc.rd_slot + 1) & 15;
      aenc.pending--;
      release_buffers(1);
      return;
    }
    end_desc_wait();
    aenc.desc = d;
    aenc.out_ptr = static_cast<uint8_t*>(dram_ptr(static_cast<uint32_t>(at)));
    d->start = static_cast<uint32_t>(at);
    method().encode();
    aenc.frame_no++;
    d->frame = aenc.frame_no;
    aenc.last_time = aenc.info.w[1];
    d->time = aenc.last_time & PTS_MASK;
    d->type_size = (d->type_size & 0xffu) | (aenc.out_size << 8);
    iavobj_commit_bits(static_cast<int>(aenc.iav_obj), static_cast<uint32_t>(at), aenc.out_size);
    if (iavobj_update_desc_wp(static_cast<int>(aenc.iav_obj)) < 0) {
      audio_ctrl.err_enc |= 0x100;
    } else {
      if (aenc.notify_on) count_for_report();
      n--;
    }
    aenc.rd_slot = (aenc.rd_slot + 1) & 15;
    aenc.pending--;
    release_buffers(1);
  }
}

void end_of_stream() {
  bits_info_t* d = take_descriptor();
  int64_t at = iavobj_get_desc_bitsbuf(static_cast<int>(aenc.iav_obj), 0);
  if (!d || at < 0) {
    printk("Get Descriptor From IAV Error");
    return;
  }
  aenc.out_ptr = static_cast<uint8_t*>(dram_ptr(static_cast<uint32_t>(at)));
  d->start = static_cast<uint32_t>(at);
  d->frame = BITS_INFO_EOS_FRAME;
  // The end of the sound: where a frame after the last one would start.
  d->time = (aenc.last_time + frame_ticks()) & PTS_MASK;
  d->type_size = (d->type_size & 0xffu) | (BITS_INFO_EOS_SIZE << 8);
  iavobj_update_desc_wp(static_cast<int>(aenc.iav_obj));
}

// ---- Handlers ----

void h_setup() {
  aenc.pending = 0;
  aenc.unsent_releases = 0;
  aenc.frame_no = 0;
  aenc.frames_per_call = 1;
  aenc.wr_slot = aenc.rd_slot = 0;
  method().setup();
  method().open();
}
void h_reset() { do_reset(); }
void h_close_reset() {
  method().close();
  do_reset();
}
void h_run() { aenc.countdown = aenc.notify_frames ? aenc.notify_frames - 1 : 0; }
void h_stop() {
  do_reset();
  tick_and_watch_off();
  audio_set_sfreq_dir(48000, 0);
  audio_set_cmd_done();
}
void h_encode_loud() {
  release_buffers(0);
  if (aenc.pending == 0) {
    audio_ctrl.err_enc |= 0x1000000;
    printk("[AENC] PCM Data is not ready. %d", aenc.pending);
    return;
  }
  encode_frames();
}
void h_encode_quiet() {
  release_buffers(0);
  if (aenc.pending == 0) {
    audio_ctrl.err_enc |= 0x1000000;
    return;
  }
  encode_frames();
}
void h_eos() { end_of_stream(); }
void h_reset_off() {
  do_reset();
  tick_and_watch_off();
}
void h_final() {
  if (aenc.notify_on) {
    // The frames counted since the last report: the countdown started at notify_frames - 1.
    uint32_t frames = aenc.notify_frames ? aenc.notify_frames - 1 - aenc.countdown : 0;
    report(frames);
  }
  do_reset();
  tick_and_watch_off();
  audio_set_sfreq_dir(48000, 0);
  audio_set_cmd_done();
}
void h_counted() {
  if (aenc.pending != 0) aenc.wr_slot = (aenc.wr_slot + 1) & 15;
  aenc.pending++;
  aenc.fsm.next_state = aenc.fsm.state;
}

// ---- Tables ----

constexpr uint8_t X = 0xff;
// Commands 0x200-0x205: set up, run, (none), stop, unmute, reset.
constexpr uint8_t CMD[STATES * 6] = {
    1, X, X, X, X, 0,   // 0
    1, 2, X, 0, X, 0,   // 1
    X, X, X, X, X, 0,   // 2
    X, X, X, X, X, 0,   // 3
    X, X, X, X, X, X,   // 4
    X, X, X, X, 2, 0,   // 5
};
// Input events 0x3200-0x3206: captured, last, ready, stopped, started, muted, started muted.
constexpr uint8_t EVT[STATES * 7] = {
    X, X, X, X, X, X, X,   // 0
    X, X, 4, X, 2, X, 5,   // 1
    2, 3, 4, X, X, 5, X,   // 2
    X, X, 4, 1, X, X, X,   // 3
    X, X, X, X, X, X, X,   // 4
    5, 3, 4, X, X, X, X,   // 5
};
constexpr uint8_t TICK[STATES] = {X, X, 2, 3, X, 5};
const audio_fsm_class CLASSES[] = {{0, 6, CMD}, {3, 7, EVT}, {6, 1, TICK}};

audio_handler HANDLERS[STATES * STATES];
const uint16_t STATIC_CODES[] = {0x6000};

void set_handler(int from, int to, audio_handler h) { HANDLERS[from * STATES + to] = h; }

void build_handlers() {
  for (audio_handler& h : HANDLERS) h = audio_fsm_nop;
  set_handler(S_INIT, S_IDLE, h_setup);
  set_handler(S_INIT, S_INIT, h_reset);
  set_handler(S_IDLE, S_IDLE, h_setup);
  set_handler(S_IDLE, S_ENC, h_run);
  set_handler(S_IDLE, S_INIT, h_close_reset);
  set_handler(S_IDLE, S_MUTE, h_run);
  set_handler(S_ENC, S_INIT, h_stop);
  set_handler(S_ENC, S_ENC, h_encode_loud);
  set_handler(S_ENC, S_END, h_eos);
  set_handler(S_END, S_INIT, h_reset_off);
  set_handler(S_END, S_IDLE, h_final);
  set_handler(S_MUTE, S_INIT, h_reset_off);
  set_handler(S_MUTE, S_MUTE, h_encode_quiet);
  set_handler(S_MUTE, S_END, h_eos);
  for (int s : {S_IDLE, S_ENC, S_END, S_MUTE}) set_handler(s, S_COUNT_MARK, h_counted);
}

}   // namespace

audio_fsm_desc aenc_desc = {"audio_encode_task", &aenc.fsm, STATES,    CLASSES, 3,      HANDLERS, STATIC_CODES, 1,
                            &audio_ctrl.err_enc, true,      ATASK_ENC, nullptr, nullptr};

void aenc_reset_state() {
  void* ctx[8];
  memcpy(ctx, aenc.ctx, sizeof ctx);
  aenc = aenc_state{};
  memcpy(aenc.ctx, ctx, sizeof ctx);
  aenc.rate = 48000;
  build_handlers();
}

void aenc_task(VP_INT) {
  aenc.pending = 0;
  aenc.frame_no = 0;
  audio_task_loop(aenc_desc);
}

// ---- Settings of the control interface ----

void aenc_configure(const audio_enc_cfg& cfg) {
  ID mtx = audio_tasks[ATASK_ENC].mutex;
  loc_mtx(mtx);
  aenc.format = cfg.format;
  aenc.sub_mode = cfg.format & 0x0f;
  aenc.enc_opt = cfg.enc_opt;
  aenc.iav_obj = cfg.iav_obj;
  aenc.channels = cfg.channels == 1 ? 1 : 2;
  aenc.notify_on = cfg.notify;
  aenc.aac_transport = cfg.notify ? cfg.aac_transport : 0;
  aenc.notify_frames = cfg.notify_frames;
  aenc.ring_chan = 2;
  unl_mtx(mtx);
}

void aenc_set_frame_len(uint32_t n) {
  aenc.frame_len = n;
  aenc.info.w[4] = n;
}

void audio_enc_set_notify_queue(uint32_t queue, uint32_t frames) {
  ID mtx = audio_tasks[ATASK_ENC].mutex;
  loc_mtx(mtx);
  aenc.notify_queue = queue;
  aenc.notify_frames = frames;
  unl_mtx(mtx);
}

void aenc_set_aac_bitrate(uint32_t bitrate) {
  ID mtx = audio_tasks[ATASK_ENC].mutex;
  loc_mtx(mtx);
  if (format_index() == 2) au_aacenc_config.bitrate = bitrate;
  unl_mtx(mtx);
}
void aenc_set_aac_reinit(uint8_t flag) {
  ID mtx = audio_tasks[ATASK_ENC].mutex;
  loc_mtx(mtx);
  if (format_index() == 2) au_aacenc_config.reinit_enable = flag;
  unl_mtx(mtx);
}
