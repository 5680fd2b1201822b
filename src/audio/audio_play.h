// The playback side's records: the decoder task's and the output task's state, the IAV frame record of
// the decoder, the beeps and the output post-processing. Only the audio library includes this.
#pragma once

#include <cstdint>

#include "audio_internal.h"

// One coded frame taken from the audio-decode IAV object.
struct adec_frame_t {
  uint32_t number;
  uint32_t pts;
  uint32_t addr;
  uint32_t unused;
  uint32_t size;
  uint32_t flags;
  uint8_t end;
};

struct adec_ctx_t {
  audio_fsm fsm;
  int32_t bs_status;
  uint32_t rate;
  uint8_t format;
  uint8_t channels;
  uint8_t sample_width;
  uint32_t pending;
  uint32_t iav_obj;
  uint8_t mode;
  uint8_t write_index, read_index;
  int32_t bs_bytes;
  uint32_t frame_samples;
  uint32_t decoded_frames;
  uint32_t consumed;
  const uint8_t* read_ptr;
  uint32_t* cur_pcm;
  uint32_t max_frame;
  uint32_t frame_pts;
  int32_t video_start;
  uint8_t have_bs;
  uint8_t started;
  uint8_t decoded, partial;
  uint8_t holding;
  uint8_t rate_applied;
  uint8_t* linear;
  uint32_t notify_queue;
  uint32_t skip_req, repeat_req;
  uint32_t repeat_active;
  uint32_t end_mark;
  int32_t dec_error;
  adec_frame_t frame;
  uint8_t eos;
  uint32_t drift;
  uint8_t preroll_done;
  uint32_t preroll_timeout;
  uint32_t write_offset;
  uint8_t tries;
  uint8_t force_end;
  // Beside the record.
  uint8_t dec_param;
  uint32_t dec_word;
  uint32_t iav_word;
  uint8_t multichan;
  uint8_t resample;
  uint8_t last_taken;       // mode 1: the descriptor flagged last was appended
  uint32_t cfg_frame_len;   // the set-up's IMA-ADPCM frame length
  uint8_t out_ended;        // the output reported its end
  uint32_t end_of_input;
  uint32_t abort;
  uint32_t prev_pts;
  uint32_t* pcm_slot[16];
  void* ctx[8];
};
extern adec_ctx_t adec;
extern uint32_t adec_last_pts, adec_taken_pts;

// The output's rate conversion: a stream decoded at one rate played at another. Linear between
// neighbouring samples, each 16-bit half of a word on its own; the place between samples carries
// from frame to frame, so the frames join without a step.
// The longest frame a conversion makes: a 2048-sample frame from 8 kHz to 48 kHz.
constexpr uint32_t AOUT_CONV_MAX_WORDS = 2048 * 6 + 2;
struct aout_conv_t {
  uint32_t in_rate, out_rate;   // no conversion unless both are set and differ
  uint64_t pos;                 // the next output sample's place after the last input word, in 1 / out_rate
  uint32_t last;                // the last input word of the frame before
};
bool aout_conv_on(const aout_conv_t& c);
// Starts a conversion from in_rate to out_rate (either 0 or both equal: none).
void aout_conv_start(aout_conv_t* c, uint32_t in_rate, uint32_t out_rate);
// The most words n input words become (n when there is no conversion).
uint32_t aout_conv_room(const aout_conv_t& c, uint32_t n);
// Converts n input words into out, at most room of them; answers the words written.
uint32_t aout_convert(aout_conv_t* c, const uint32_t* in, uint32_t n, uint32_t* out, uint32_t room);
// A stream of this rate is about to play: the codec at the set-up's play rate (the stream converted
// to it) or at the stream's own; the decoder keeps the stream's rate as its own.
void aout_play_stream_at(uint32_t stream_rate);

struct aout_ctx_t {
  audio_fsm fsm;
  uint8_t format;
  uint8_t mode;
  uint32_t rate;
  uint16_t target_gain, cur_gain;
  int16_t fade_in_step;
  uint8_t fade_in_done;
  int16_t fade_out_step;
  uint8_t fade_out_done;
  uint16_t active_step;
  uint16_t pending;
  uint32_t frame_samples;
  uint32_t played_ms;
  uint32_t frames_played;
  uint8_t tx_on;
  uint8_t ring_built;
  uint8_t write_index, played_index;
  uint8_t stretch_mode;
  uint8_t rate_differs;
  uint32_t late, early;
  uint8_t eos;
  uint8_t beep_busy;
  uint8_t start_notified;
  audio_frame_info cur;
  uint32_t frame_ticks;
  uint8_t extra_words;
  uint32_t accum;
  // Beside the record.
  uint8_t resample;
  uint32_t resample_len;
  uint32_t dma_words;
  uint8_t odd_length;
  uint8_t channels;
  uint8_t sample_width;
  uint8_t multichan;
  uint16_t route_a, route_b;
  uint32_t out_len;
  uint8_t last_selection;
  uint8_t dsp_ready;
  uint32_t dsp_value;
  uint8_t double_rate;
  uint32_t skip_req, repeat_req;
  uint32_t last_word;
  uint32_t last_a;
  uint32_t video_slot;
  uint8_t beep_return_state;
  uint8_t beep_pending;
  uint8_t beep_option;
  uint8_t beep_param;
  uint8_t repeat;
  uint8_t* buf[16];
  dma_desc* desc;
  uint32_t* status;
  uint32_t played_pts[16];
  uint32_t video_pts[16];
  // The rate the set-up asked to play at (0: the stream's), the conversion to it, and the words of a
  // frame as played that the buffers hold (0: a frame's samples).
  uint32_t play_rate;
  aout_conv_t conv;
  uint32_t frame_room;
};
extern aout_ctx_t aout;

// The IAV frame operations of the decoder.
int adec_take_frame(int obj, adec_frame_t* f);
int adec_take_first(int obj, adec_frame_t* f);
int adec_take_skip(int obj, adec_frame_t* f);
int adec_take_repeat(int obj, adec_frame_t* f);
int adec_take_normal(int obj, adec_frame_t* f);
void adec_desc_to_frame(adec_frame_t* f, const bits_info_t* d);
void adec_frame_clear(adec_frame_t* f);
void adec_release_desc(int obj);

int adec_post_frame_info(const audio_frame_info& info);
int aout_get_frame_info();
void audio_dec_flow_mem_alloc();
void audio_dec_flow_mem_release();
uint32_t adec_frame_samples_of(uint8_t format);
uint32_t adec_frame_bytes_of(uint8_t format);
void adec_register_ctx(uint32_t index);
void adec_set_rate(uint32_t nominal, uint32_t running, uint8_t resample);
void aout_set_rate(uint32_t running, uint8_t resample);
void aout_buffer_layout();
void aout_flush_intake();
void aout_set_fade_steps(uint16_t fade_in, uint16_t fade_out);

// Beeps and post-processing (the output task's side).
struct aout_effects {
  uint16_t enabled, applied;
  int16_t gain;
  uint32_t out_len;
  uint8_t stretch_mode;
  uint32_t stretch_interval, stretch_countdown;
  uint32_t last_in;
  uint8_t pair_pending;
  int16_t mix_gain[2];
  const uint32_t* in;
  uint32_t* out;
  const uint32_t* aux;
  uint32_t param[16];
  char revision[8];
};
extern aout_effects aout_fx;
void aout_effect_switch(uint32_t slot, uint32_t param2);
// Runs the enabled effects over one frame (in to out, frame samples words); the output length in words.
uint32_t aout_effects_process(const uint32_t* in, uint32_t* out, uint32_t samples, int16_t gain);
void audio_beep_init();
int aout_beep_start(uint8_t sound, uint8_t option, bool standalone);
void aout_beep_next_buffer();
void aout_beep_end();
void aout_beep_mix(uint32_t* frame, uint32_t samples);
int aout_boot_beep(uint8_t sound);
void aout_boot_beep_end();
void audio_beep_flow_mem_alloc(uint32_t bytes);
void audio_beep_flow_mem_release();
int audio_beep_select_ratio(uint8_t id);
extern uint32_t beep_dma_words;
