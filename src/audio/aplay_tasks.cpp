// The playback side's three tasks (decoder, output, external codec) as far as they are built: their
// loops run, with state records and tables still to come, so every message leaves them where they are.
#include "audio_internal.h"

namespace {

// audio_task_loop reaches these records through the pointers in the descriptors below, so a reset
// or a getter here works on the same record as the running loop.
audio_fsm g_dec_fsm, g_out_fsm, g_ext_fsm;
uint32_t g_dec_rate = 48000, g_out_rate = 48000;
uint8_t g_last_selection = 0xff;
uint32_t g_volume = 64;
uint8_t g_beep_param = 0;

audio_fsm_desc g_dec = {"audio_decode_task", &g_dec_fsm, 7,         nullptr, 0,      nullptr, nullptr, 0,
                        &audio_ctrl.err_dec, true,       ATASK_DEC, nullptr, nullptr};
// The descriptor passes the length separately as 3, so a code added here needs that count raised
// with it.
const uint16_t OUT_STATIC[] = {0x5400, 0x5401, 0x5402};
audio_fsm_desc g_out = {"audio_output_process_task", &g_out_fsm, 13,        nullptr, 0,      nullptr, OUT_STATIC, 3,
                        &audio_ctrl.err_out,         true,       ATASK_OUT, nullptr, nullptr};
const uint16_t EXT_STATIC[] = {0x5700, 0x5701, 0x6700};
audio_fsm_desc g_ext = {"external_audio_codec_task", &g_ext_fsm, 7,         nullptr, 0,      nullptr, EXT_STATIC, 3,
                        &audio_ctrl.err_ext,         false,      ATASK_EXT, nullptr, nullptr};

}   // namespace

void adec_task(VP_INT) { audio_task_loop(g_dec); }
void aout_task(VP_INT) { audio_task_loop(g_out); }
void aext_task(VP_INT) { audio_task_loop(g_ext); }
// The fresh record is assigned in place, which keeps the pointer in g_dec valid; aout_reset_state
// and aext_reset_state work the same way.
void adec_reset_state() { g_dec_fsm = audio_fsm{}; }
void aout_reset_state() { g_out_fsm = audio_fsm{}; }
void aext_reset_state() { g_ext_fsm = audio_fsm{}; }
void adec_register_ctx(uint32_t) {}
void adec_set_rate(uint32_t nominal, uint32_t, uint8_t) { g_dec_rate = nominal; }
void aout_set_rate(uint32_t running, uint8_t) { g_out_rate = running; }
void audio_out_set_volume(uint32_t volume) { g_volume = volume; }
void audio_beep_set_param(uint8_t p) { g_beep_param = p; }
// Nothing is loaded; the beep flag is set at once, so a waiter on it isn't held up.
void audio_beep_load_sounds() { audio_beep_flag_set(); }
void aout_set_last_selection(uint8_t v) { g_last_selection = v; }
void aext_poll(audio_clk_obj*) {}

void audio_dec_get_state(uint8_t* out) {
  // The id is read once, so the lock and the unlock name the same mutex. The state byte is copied
  // between them, which keeps the read apart from other holders of that mutex.
  ID m = audio_tasks[ATASK_DEC].mutex;
  loc_mtx(m);
  *out = g_dec_fsm.state;
  unl_mtx(m);
}
void audio_out_get_state(uint8_t* out) {
  ID m = audio_tasks[ATASK_OUT].mutex;
  loc_mtx(m);
  *out = g_out_fsm.state;
  unl_mtx(m);
}
