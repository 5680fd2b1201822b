// The audio control interface: the one way the rest of the system drives sound. Each operation checks
// the audio tasks' states, sends them command messages and, where the caller needs it, polls their
// state bytes until they have moved.
#pragma once

#include <cstdint>

#include "src/dsp/dsp_types.h"

// Audio format codes: the high nibble selects the codec.
constexpr uint8_t AUDIO_FMT_PCM = 0x00;
constexpr uint8_t AUDIO_FMT_G711 = 0x10;
constexpr uint8_t AUDIO_FMT_AAC = 0x20;
constexpr uint8_t AUDIO_FMT_MPEG = 0x30;
constexpr uint8_t AUDIO_FMT_NONE = 0x40;
constexpr uint8_t AUDIO_FMT_AC3 = 0x50;
constexpr uint8_t AUDIO_FMT_ADPCM = 0x60;
constexpr uint8_t AUDIO_FMT_PCM_BE = 0x70;

// Encode set-up record, built by the middleware's audio encode service.
struct audio_enc_cfg {
  uint8_t format;
  uint32_t rate;
  uint8_t clk_src;
  uint8_t enc_opt;
  uint8_t aac_transport;   // 0 raw, 1 ADTS, 2 ADIF, 3 LOAS (taken only when notify is nonzero)
  uint8_t notify;
  uint32_t notify_frames;
  uint32_t in_word;
  uint32_t iav_obj;
  uint8_t channels;
  uint16_t fade_in, fade_out;
  uint8_t drift_shift;
};

// Notification to the encoder's queue: frames, PCM bytes they represent.
constexpr uint32_t AUDIO_ENC_PROGRESS = 0x50000006u;

// Start-up (once, by the start-up task).
void audio_init();
void audio_init_hw();
void audio_init_codec_types();
void audio_init_misc();

// State getters.
void audio_dec_get_state(uint8_t* out);
void audio_enc_get_state(uint8_t* out);
void audio_in_get_state(uint8_t* out);
void audio_out_get_state(uint8_t* out);

// The audio API event flag.
void audio_beep_flag_set();
void audio_beep_flag_clear();
void audio_set_cmd_done();
void audio_clr_cmd_done();
int audio_wait_cmd_done();
int audio_wait_beep_idle(uint32_t ms);
int audio_wait_both(uint32_t ms);
int audio_wait_both_forever();
int audio_beep_sem_take(uint32_t ms);

// Recording.
void audio_enc_setup(const audio_enc_cfg* cfg);
void audio_enc_start();
void audio_enc_start_b();
void audio_enc_stop();
void audio_enc_stop_quick();
void audio_record_stop();
int audio_record_wait_idle();
int audio_record_wait_running();
int audio_record_wait_stopped();
int audio_enc_wait_settled();
void audio_in_mute(uint32_t step);
void audio_in_unmute(uint32_t step);
void audio_enc_post_reset();
void audio_enc_post_run();
void audio_in_post_run();
void audio_enc_set_notify_queue(uint32_t queue, uint32_t frames);
// Whether the last encode set-up got its frame memory (without it nothing is encoded).
bool audio_enc_flow_ok();
void audio_enc_bytes_to_frames(uint32_t* frames, uint32_t* seconds, uint8_t format, uint32_t rate, uint32_t bytes);

// The always-on input.
void audio_in_only_setup(const audio_enc_cfg* cfg);
void audio_in_only_start();
void audio_in_only_stop();
void audio_in_only_stop_wait();
int audio_in_wait_idle();
int audio_in_wait_running();
void audio_in_flag_set();
void audio_in_flag_clear();
void audio_in_get_levels(int32_t* out, uint32_t n);
void audio_in_set_block(uint32_t k);
uint32_t audio_in_block_enabled();
uint32_t audio_in_get_block_count_a();
uint32_t audio_in_get_block_count_b();
void audio_in_set_ext_word(uint32_t v);
void audio_in_clr_ext_word();
void audio_aac_low_rate_on();
void audio_aac_low_rate_off();
void audio_in_drop_samples(uint32_t n);
// Samples of silence in front of the first captured sample of the next recording (before its set-up).
void audio_in_set_start_offset(uint32_t samples);
void audio_in_insert_samples(uint32_t n);
uint32_t audio_in_get_sync_word();
void audio_in_dsp_ready();
void audio_in_set_proc_mode(uint8_t channel);
void audio_in_clr_proc_mode();
void audio_in_set_proc_mode_b(uint8_t channel);
void audio_in_clr_proc_mode_b();
void audio_in_apply_fades(const audio_enc_cfg* cfg);
uint32_t audio_get_codec_rate();
void audio_codec_reg_on();
void audio_codec_reg_off();
void audio_enc_start_hook();
int audio_in_ready();

// Silent bitstream for the muxers and editors.
struct audio_silent_req {
  uint32_t buffer;   // out: physical address of the buffer
  uint8_t format;
  uint8_t channel;
  uint32_t rate;
};
int audio_silent_bs_alloc();
int audio_silent_bs_load(audio_silent_req* req);
void audio_silent_bs_release();
const uint8_t* audio_silent_bs_buffer();

// Frame sizes.
uint32_t audio_get_dec_frame_size(uint8_t format, uint32_t mode);
uint32_t audio_get_enc_frame_size(uint8_t format);
uint32_t audio_get_enc_frame_samples(uint8_t format);
uint32_t audio_get_frame_ticks(uint8_t format);

// Configuration, clocks and rates.
void audio_set_sfreq(uint32_t rate);
void audio_set_sfreq_dir(uint32_t rate, int dir);   // 0 encode, 1 decode
void audio_set_clk_mode(uint32_t mode);
void audio_set_clk_src(uint32_t src);
void audio_register_enc_ctx(uint32_t index);
void audio_register_dec_ctx(uint32_t index);

// Errors of the tasks, for diagnosis and the tests.
uint32_t audio_get_err(int which);   // 0 dec, 1 enc, 2 in, 3 out, 4 mem, 5 ext

// ---- Playback and beeps ----

// Decode set-up record, built by the middleware's audio decode service.
struct audio_dec_cfg {
  uint8_t format;
  uint8_t iav_obj;
  uint8_t dec_mode;    // 0 the sound of a movie, 1 sound alone
  uint8_t dec_param;   // AAC: the transport (0 raw, 1 ADIF, 2 ADTS, 3 LATM)
  uint8_t resample;
  uint8_t clk_src;
  uint32_t out_len;
  uint32_t rate;
  uint8_t channels;
  uint32_t dec_word;
  uint8_t sample_width;
  uint16_t route_a, route_b;
  uint32_t frame_len;   // IMA-ADPCM only
  uint32_t iav_word;
  // The rate the output plays at when the output takes only some rates (sound alone on HDMI): the
  // decoded samples are converted to it. 0: the stream's rate.
  uint32_t out_rate;
};

// Notifications to the decoder's queue.
constexpr uint32_t AUDIO_DEC_EVENT = 0x50000024u;
constexpr uint32_t AUDIO_DEC_ERROR = 0xc0000806u;

void audio_dec_setup(const audio_dec_cfg* cfg);
// The set-up's steps on their own: the record's two output routes, and the frame lengths of the
// format the last set-up gave.
void audio_out_apply_route(const audio_dec_cfg* cfg);
void audio_dec_set_frame_len();
// Hooks of the output's start-up set-up and of the decode service after a set-up: nothing to do here.
void audio_out_cfg_hook();
void audio_dec_setup_hook();
// Under the output's mutex: its resampling mode and target length.
void audio_out_set_resample(uint8_t mode, uint32_t length);
// 1 when the object is one of the bound stream objects (the decoder's check before it takes frames).
int audio_dec_check_obj(int obj);
// The decoder's last time stamp and frame count and the output's last time stamp, to the debug print.
void audio_dec_debug_print();
// The output's transmitter on its own: on (the output's start hook, the transmitter, out_enabled
// cleared) and off (the output ring stopped, a second to drain, the transmitter off).
void audio_out_i2s_on();
void audio_out_i2s_off();
// Copies the decode set-up's transport, nominal rate, parameter word and sample width into the
// current decoder's context.
void adec_ctx_fill();
// A message with this code to the audio task the code's target names (the control interface as
// sender): 0, or -1 for a code whose sender or target is no audio task's.
int audio_send_value(uint32_t value);
void audio_dec_start();
void audio_out_stop();
void audio_out_stop_quick();
void audio_out_pause();
void audio_dec_resume();
void audio_playback_stop_wait();
void audio_out_post_reset();
void audio_dec_decode_now();
void audio_out_mute();
void audio_out_mute_wait();
void audio_out_unmute();
void audio_out_unmute_quiet();
void audio_out_set_volume(uint32_t volume);
uint16_t audio_volume_gain(uint32_t volume);
int audio_playback_is_active();
int audio_playback_is_idle();
int audio_playback_is_paused();
int audio_playback_is_running();
int audio_playback_wait_idle();
int audio_playback_wait_paused();
int audio_playback_wait_running();
int audio_playback_wait_stopped();
int audio_dec_wait_settled();
void audio_dec_set_start_pts(uint32_t pts);
void audio_out_dsp_ready(uint32_t value);
void audio_out_get_rate_param(uint32_t* out);
void audio_dec_set_notify_queue(uint32_t queue);
// The player's wake-ups (the player lies above audio and hands them in): out when the output's ring
// starts or resumes in sound-alone mode, or a sound-alone pre-roll fails; dec when the sound-alone
// decoder resets, the output stopped or paused, or a pre-roll fails; movie when the ring starts or
// resumes in movie mode, or a movie start finds no audio frame at or after the video start. A null
// record (or entry) calls nothing.
struct audio_player_hooks {
  void (*out)();
  void (*dec)();
  void (*movie)();
};
void audio_set_player_hooks(const audio_player_hooks* hooks);
int audio_fmt_is_unsupported(uint8_t format);
int audio_out_wait_fifo_empty();
// The output's fade times (milliseconds) for start, resume and stop.
void audio_out_set_fades(uint16_t fade_in, uint16_t fade_out);
// The player has delivered everything: an empty object is then no error.
void audio_dec_set_end_of_input(uint32_t on);
uint32_t audio_out_get_pts();
// The output's played time: 500 ms more for every half second it has sent.
uint32_t audio_out_get_played_ms();

void audio_beep_init();
// Every entry of the three families' tables back to mode 1, rate code 4, nothing registered.
void audio_beep_table_reset();
int audio_beep_play_wait(uint8_t id);
int audio_beep_play(uint8_t id, uint32_t wait);
int audio_beep_play_loop(uint8_t id, uint32_t wait);
void audio_beep_play_now(uint8_t id);
void audio_beep_play_loop_now(uint8_t id);
int audio_beep_wait_done();
int audio_beep_play_stopped(uint8_t id);
int audio_beep_busy();
void audio_beep_set_param(uint8_t v);
void audio_beep_repeat_off();
void audio_beep_register(uint8_t id, uint32_t address, uint32_t rate, uint32_t size, uint8_t mode);
void audio_beep_request_stop();

// ---- The external codec (S/PDIF, IEC 61937) ----

struct extaud_cfg {
  uint8_t ndesc;   // ring slots, at most 64
  uint8_t sel;
  uint8_t mode;
  uint8_t src_i2s;   // 1 the I2S receiver, 0 the host port
  uint32_t rate;
  uint32_t slot_len;     // slot length in units of 8 bytes
  uint32_t hport_mode;   // its low byte
  uint32_t iav_obj;
};
void extaud_setup(const extaud_cfg* cfg);
void extaud_start();
void extaud_run();
void extaud_stop();
void extaud_release();
void extaud_post_6();
void extaud_set_notify_queue(uint32_t queue, uint32_t frames);
int extaud_wait_ready();
int extaud_wait_stream();
void extaud_get_state(uint8_t* out);
void extaud_get_spdif_valid(uint8_t* out);
void extaud_spdif_watch_on();
void extaud_spdif_watch_off();
int extaud_spdif_detect(uint32_t arg);
int extaud_wait_spdif_valid(uint32_t arg);
