// What the five audio tasks share: the message, the kernel objects, the task records, the control
// record, the table-driven state machine, the pollers' clock objects, the flow memory and the task
// state records. Only the audio library includes this; the rest of the system calls audio.h.
#pragma once

#include <cstdint>

#include "audio.h"
#include "kernel.h"
#include "src/drivers/periph/dma.h"
#include "src/dsp/audio_clk.h"
#include "src/dsp/dsp_types.h"

// ---- Messages ----

struct audio_msg_t {
  uint16_t code;
  uint32_t param1;
  uint32_t param2;
};
constexpr uint32_t AUDIO_MSG_BLOCK = 12;

constexpr uint8_t msg_class(uint16_t code) { return static_cast<uint8_t>(code >> 12); }
constexpr uint8_t msg_event(uint16_t code) { return static_cast<uint8_t>(code & 0xff); }

// ---- Kernel objects (entries of audio_obj_ids) ----

enum audio_obj_entry {
  AOBJ_MTX_DEC = 0,
  AOBJ_MTX_ENC = 1,
  AOBJ_MTX_IN = 2,
  AOBJ_MTX_OUT = 3,
  AOBJ_MTX_API = 4,
  AOBJ_DTQ_DEC_SPARE = 5,
  AOBJ_DTQ_ENC_SPARE = 6,
  AOBJ_DTQ_DEC = 7,
  AOBJ_DTQ_ENC = 8,
  AOBJ_DTQ_IN = 9,
  AOBJ_DTQ_OUT = 10,
  AOBJ_DTQ_DEC_INFO = 11,
  AOBJ_DTQ_ENC_INFO = 12,
  AOBJ_MPL_DEC = 13,
  AOBJ_MPL_ENC = 14,
  AOBJ_MPL_IN = 15,
  AOBJ_MPL_OUT = 16,
  AOBJ_MPL_DEC_INFO = 17,
  AOBJ_MPL_ENC_INFO = 18,
  AOBJ_MTX_EXT = 19,
  AOBJ_MPL_EXT = 20,
  AOBJ_DTQ_EXT = 21,
  AOBJ_ENTRIES = 22,
};
extern uint16_t audio_obj_ids[AOBJ_ENTRIES];

enum audio_task_index { ATASK_DEC, ATASK_ENC, ATASK_IN, ATASK_OUT, ATASK_EXT, ATASKS };

// The fields a task reaches its objects by (the unused columns of the table are left out).
struct audio_task_rec {
  int16_t task;
  int16_t cmd_queue;
  int16_t spare_queue;
  int16_t mutex;
  int16_t msg_pool;
  int16_t reserved;
  int16_t info_queue;
  int16_t info_pool;
};
extern audio_task_rec audio_tasks[ATASKS];

// ---- The control record ----

struct audio_ctrl_t {
  uint8_t enc_type;
  uint8_t enc_flow_type;
  uint8_t enc_flow_ready, dec_flow_ready, beep_flow_ready, ext_flow_ready;
  uint8_t big_buf_ready;
  uint8_t out_enabled;
  uint8_t in_muted;
  uint8_t out_muted;
  uint8_t clk_src;
  uint32_t dec_end;
  int32_t av_offset;
  uint32_t err_dec, err_enc, err_in, err_out, err_mem, err_ext;
  uint16_t api_flag;
  uint16_t beep_sem;
  uint8_t* enc_pcm_buf;
  uint8_t* enc_in_buf;
  uint8_t* dec_pcm_buf;
  uint8_t* dec_out_buf;
  uint32_t dec_slot_bytes, dec_out_bytes;   // the decode flow's PCM slot and output buffer, as allocated
  uint8_t* ext_buf;
  uint8_t* ext_desc_buf;
  uint8_t* ext_info_buf;
  uint8_t* beep_buf;
  uint8_t* dma_area[4];
  uint8_t* dma_area5;
  uint8_t* big_buf;
  uint32_t* beep_report;
};
extern audio_ctrl_t audio_ctrl;

struct audio_heap_ids_t {
  uint16_t api_mutex;
  uint8_t rate_ratio;
  uint16_t cached_heap;
  uint16_t noncached_heap;
  uint8_t* silent_bs;
};
extern audio_heap_ids_t audio_heap_ids;

constexpr uint32_t AERR_REFUSED = 0x10000;
constexpr uint32_t AERR_RECEIVE = 0x20000;
constexpr uint32_t AERR_INFO_EMPTY = 0x100;
constexpr uint32_t AERR_INFO_FULL = 0x80000;

constexpr FLGPTN AUDIO_FLAG_BEEP_IDLE = 0x1;
constexpr FLGPTN AUDIO_FLAG_CMD_DONE = 0x2;

// ---- The state machine ----

struct audio_fsm {
  uint8_t state;
  uint8_t next_state;
};
using audio_handler = void (*)();

// One message class a task has a table for: events per state; a one-event class (a tick) is indexed
// [state + event].
struct audio_fsm_class {
  uint8_t cls;
  uint8_t events;
  const uint8_t* next;   // [state][event], 0xff refuses
};

struct audio_fsm_desc {
  const char* name;
  audio_fsm* fsm;
  uint8_t states;
  const audio_fsm_class* classes;
  uint8_t class_count;
  const audio_handler* handlers;   // [state][next state]
  const uint16_t* static_codes;
  uint8_t static_count;
  uint32_t* err;
  bool yield;
  int task;   // audio_task_index
  // Called before the table with the message (the decoder's tick disarm, the external codec's status).
  void (*pre)(const audio_msg_t* m);
  // The output task's gate: false skips the tables.
  bool (*gate)(const audio_msg_t* m);
};

// The message the task is handling (the handlers read it here).
extern const audio_msg_t* audio_cur_msg[ATASKS];

void audio_fsm_nop();
// Runs one message through a task's tables (steps 3-7 of the loop); the loop is audio_task_loop.
void audio_fsm_dispatch(const audio_fsm_desc& d, const audio_msg_t* m);
[[noreturn]] void audio_task_loop(const audio_fsm_desc& d);

// ---- Sending ----

int audio_send_msg(ID queue, ID pool, uint16_t code, uint32_t param1, uint32_t param2);
int audio_send_to(int task, uint16_t code, uint32_t param1 = 0, uint32_t param2 = 0);
// As audio_send_to, without waiting: -1 (nothing sent) when the task's queue is full.
int audio_try_send_to(int task, uint16_t code, uint32_t param1 = 0, uint32_t param2 = 0);
int audio_rcv_msg(ID queue, audio_msg_t** out);
int audio_isend_ext_msg(uint16_t code, uint32_t param1, uint32_t param2);
int audio_isend_out_msg(uint16_t code, uint32_t param1, uint32_t param2);
int audio_isend_in_msg(uint16_t code, uint32_t param1, uint32_t param2);
int audio_isend_tick_a(int task);
int audio_isend_tick_b();
int audio_isend_tick_c();

// ---- Pollers ----

using audio_clk_obj = audio_clk_obj_t;
enum audio_poller { APOLL_DEC, APOLL_ENC, APOLL_TICK_IN, APOLL_TICK_OUT, APOLL_SPDIF_STOP, APOLL_EXT, APOLLS };
extern audio_clk_obj* audio_pollers[APOLLS];
void audio_clk_tick_on(int poller);
void audio_clk_tick_off(int poller);
void audio_clk_dma_on(int poller);
void audio_clk_dma_off(int poller);

// ---- Flow memory, frame information ----

struct audio_frame_info {
  uint32_t w[6];
  uint8_t b;
};
constexpr uint32_t AUDIO_FRAME_INFO_BLOCK = 28;

void* audio_heap_get(uint32_t bytes);
void audio_heap_rel(void* p);

// ---- DMA glue ----

void audio_out_dma_start(dma_desc* descriptors, int channel, uint32_t count, uint32_t* stamps, uint32_t first);
// Calls the player's wake-up of that kind, if it handed one in.
enum audio_wake { AUDIO_WAKE_OUT, AUDIO_WAKE_DEC, AUDIO_WAKE_MOVIE };
void audio_wake_player(audio_wake w);
void audio_out_dma_stop();
void audio_in_dma_start(dma_desc* descriptors, int channel, uint32_t count, uint32_t first);
void audio_in_dma_stop();
void audio_dma_init();

// ---- Configuration (clocks, rates, contexts) ----

struct audio_codec_cfg {
  uint8_t clk_src;
  uint8_t rate_family;
  uint8_t rate_index;
  uint8_t divider;
  uint8_t osr_index;
  uint8_t chan_layout;
  uint8_t multichan;
};
extern audio_codec_cfg audio_cfg;
uint8_t audio_rate_family(uint32_t rate);
uint32_t audio_codec_rate();

// ---- Encoder task ----

struct aenc_state {
  audio_fsm fsm;
  uint32_t rate;
  uint8_t format;
  uint8_t enc_opt;
  uint8_t sub_mode;
  uint32_t iav_obj;
  uint32_t notify_queue;
  uint8_t ring_chan;
  uint8_t channels;
  uint32_t frame_len;
  uint16_t pending;
  uint32_t notify_frames;
  uint32_t countdown;
  uint32_t frame_no;
  uint32_t out_size;
  uint8_t* out_ptr;
  const uint8_t* in_ptr;
  void* ctx[8];
  bits_info_t* desc;
  audio_frame_info info;
  uint32_t last_time;   // capture time of the last frame written
  uint8_t resample;
  // settings
  uint8_t wr_slot, rd_slot;
  uint8_t aac_transport;
  uint8_t notify_on;
  uint8_t frames_per_call;
  uint8_t* pcm_slot[16];
  uint16_t unsent_releases;   // PCM buffers given back that the input task's full queue has not taken yet
  // No free descriptor: since when the encoder waits (its lines printed once), and the frames dropped
  // once it stopped waiting, until a descriptor is free again.
  uint8_t desc_wait;
  uint8_t dropping;
  SYSTIM wait_from;
  uint32_t dropped;
};
extern aenc_state aenc;
extern audio_fsm_desc aenc_desc;
void aenc_task(VP_INT);
void aenc_reset_state();

struct aac_mode_row {
  uint32_t object_type;
  uint32_t bitrate;
  uint32_t qc_mode;
  uint32_t samples;
};
extern aac_mode_row aac_mode_table[3];

// ---- Input task ----

struct ain_dma_ring_t {
  uint32_t status[16];
  dma_desc* desc;   // 16 descriptors in DRAM
  uint8_t* buf[16];
  uint32_t partial_done;
  uint32_t start_index;
  uint32_t start_offset;
  void (*pcm_callback)(const struct ain_pcm_cb_rec*);
};
struct ain_pcm_cb_rec {
  uint32_t buf, buf2, samples;
  uint8_t bits, channels, selected;
};

struct ain_ctx_t {
  audio_fsm fsm;
  uint8_t format;
  uint32_t rate;
  uint16_t target_gain, cur_gain;
  int16_t fade_in_step;
  uint8_t fade_in_done;
  uint8_t rx_enable;
  int16_t fade_out_step;
  uint8_t fade_out_done;
  uint16_t pending;
  uint32_t frame_samples;
  uint32_t captured;
  uint32_t sync_word;
  uint8_t wr_index, rd_index;
  uint8_t decim_enable, decimator;
  uint8_t stop_pending;
  uint8_t channels;
  uint8_t chan_mode;
  uint8_t selected;
  uint8_t sel_a, sel_b;
  uint8_t* cur_out;
  uint32_t level[2], peak[2];
  uint32_t drift_limit;
  uint32_t to_drop, to_insert;
  uint32_t captured_ms;
  uint32_t nf_sum, nf_max, nf_left, nf_shift;
  uint32_t start_offset;
  uint8_t detached;
  // The capture clock of the frames: the sync word of the start and the silent samples put in front of
  // the first captured one; the time of the frame being delivered (90 kHz).
  uint32_t time_base;
  uint32_t lead_samples;
  uint32_t frame_time;
  // Settings beside the record.
  uint8_t rx_on;
  uint8_t ring_chan;
  uint8_t level_only;
  uint8_t notify;
  uint32_t in_word;
  uint32_t extra_len;
  uint32_t opt_word;
  uint16_t other_gain;
  uint32_t nf_len;   // the noise-floor measurement's length, beside the frames left
  uint32_t ext_word;
  uint8_t resample;
  uint8_t ratio_index;
  uint8_t dsp_rx_on;
  uint8_t* pcm_slot[16];
  ain_dma_ring_t ring;
};
extern ain_ctx_t ain;
extern audio_fsm_desc ain_desc;
void ain_task(VP_INT);
void ain_reset_state();
void ain_set_fade_steps(uint16_t fade_in, uint16_t fade_out);
int16_t audio_fade_step(uint32_t t, uint32_t gain, uint8_t format);
void ain_set_quick_fadeout();
void ain_set_drift_limit(uint32_t shift);
void ain_add_drop_samples(uint32_t n);
void ain_add_insert_samples(uint32_t n);
uint32_t ain_get_sync_word();
void ain_reset_sync_word();
uint32_t ain_get_level_index(int channel);
void ain_select_channel_a(uint8_t ch);
void ain_clear_channel_a();
void ain_select_channel_b(uint8_t ch);
void ain_clear_channel_b();
int ain_post_frame_info();
int aenc_get_frame_info();

// ---- Pre-processing ----

struct preproc_meas {
  uint32_t blocks;
  const uint32_t* buf;
  uint32_t chan_mode;
  uint8_t chan_sel;
  uint32_t energy_l, peak_l, energy_r, peak_r;
};
struct preproc_agc {
  uint32_t step_up, step_down, hold, hold_reload, hi_thr, lo_thr, gated, loud_count, loud_frames, quiet_count,
      quiet_frames, gate_thr, gate_gain, nominal_gain, gain, floor_gain, ceil_gain, level;
};
struct preproc_opt_t {
  uint32_t opt_word;
  int16_t gain;
  uint16_t length;
  uint16_t in_length;
  uint32_t step;
  uint32_t produced;
  uint32_t* volume_in;
  uint32_t* volume_out;
  uint32_t* conv_in;
  uint32_t* conv_out;
  uint32_t* fir_in;
  uint32_t* fir_out;
  char revision[8];
};
extern preproc_opt_t preproc_opt;
extern preproc_meas preproc_level, preproc_noise;
extern preproc_agc preproc_agc_blk;
void au_preproc_init();
void au_preproc_init_blocks();
void au_preproc_noise_floor();
void au_preproc_level_meter();
void au_preproc_agc_gate();
void au_preproc_agc_step();
void au_preproc_fir_init();
void au_preproc_fir();
void au_preproc_volume();
void au_preproc_boost();
void au_preproc_length_convert();
