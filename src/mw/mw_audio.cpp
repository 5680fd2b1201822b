// The middleware's audio pass-throughs: the codec control layer (each change of route or input inside
// a mute, so the switch is not heard) and the audio control interface.
#include "mw_audio.h"

#include "kernel.h"
#include "mw_neighbours.h"
#include "src/audio/audio.h"
#include "src/drivers/audio/aud_adda.h"
#include "src/system/printk.h"

namespace {

constexpr FLGPTN ADDA_FREE = 1;
constexpr TMO ADDA_SWITCH_WAIT_MS = 10;
constexpr int BEEP_POLLS = 500;
constexpr RELTIM BEEP_POLL_MS = 10;
// The audio layer waits this long for a previous beep before it gives up on the new one.
constexpr uint32_t BEEP_QUEUE_WAIT_MS = 50;

// This board's codec has no switch pairs: a switch only passes through the codec's lock, so that it
// stays ordered with the codec's other changes. A holder that keeps the lock past the bound is gone
// around, as the codec layer itself does.
int adda_switch() {
  ID flag = aud_adda_flag_id();
  if (flag <= 0) return 0;
  FLGPTN got = 0;
  twai_flg(flag, ADDA_FREE, TWF_ANDW, &got, ADDA_SWITCH_WAIT_MS);
  set_flg(flag, ADDA_FREE);
  return 0;
}

// The polls' whole time: each poll of the audio layer may itself wait up to ~2 s for a beep that does
// not end, so 500 of them alone are no bound (a beep lasts well under a second).
constexpr SYSTIM BEEP_WAIT_MS = BEEP_POLLS * BEEP_POLL_MS;

int wait_beep_done() {
  SYSTIM t0 = 0, t = 0;
  get_tim(&t0);
  for (int i = 0; i < BEEP_POLLS && (get_tim(&t), t - t0 < BEEP_WAIT_MS); i++) {
    if (audio_beep_wait_done() == 0) return 0;
    dly_tsk(BEEP_POLL_MS);
  }
  printk("mw_wait_beep_done(): Cannot wait beep done!!");
  return 0;
}

}   // namespace

int mw_audio_adda_enable(uint32_t input) {
  aud_adda_mute();
  aud_adda_set_input(input);
  aud_adda_unmute();
  return 0;
}
int mw_audio_adda_set_output(uint32_t mask) {
  aud_adda_mute();
  aud_adda_set_output(mask);
  aud_adda_unmute();
  return 0;
}
int mw_audio_set_output(uint32_t route) { return mw_audio_adda_set_output(route); }
int mw_audio_bypass(uint32_t on) {
  if (on)
    aud_adda_bypass_on();
  else
    aud_adda_bypass_off();
  return 0;
}
int mw_audio_set_level(uint32_t value) {
  audio_out_set_volume(value & 0xFF);
  return 0;
}
int mw_audio_adda_set_vol(uint32_t value) { return mw_audio_set_level(value); }
int mw_audio_beep(uint32_t value) { return audio_beep_play(static_cast<uint8_t>(value & 0xFF), BEEP_QUEUE_WAIT_MS); }
int mw_audio_send(uint32_t value) { return audio_send_value(value) == 0 ? 0 : -1; }
int mw_extaud_start() {
  extaud_run();
  return 0;
}
int mw_extaud_stop() {
  extaud_stop();
  return 0;
}
int mw_audio_noop() { return 0; }
int mw_audio_pll_config(uint32_t mode) {
  audio_set_clk_src(mode);
  return 0;
}
int mw_audio_spdif_check(uint32_t value) { return extaud_spdif_detect(value); }
int mw_audio_switch_1(uint32_t) { return adda_switch(); }
int mw_audio_switch_2(uint32_t) { return adda_switch(); }
int mw_audio_switch_3(uint32_t) { return adda_switch(); }
int mw_audio_switch_4(uint32_t) { return adda_switch(); }
int mw_audio_switch_5(uint32_t) { return adda_switch(); }
int mw_audio_unsupported() { return -1; }

int mw_wait_beep_done() { return wait_beep_done(); }
int mw_wait_beep_done_stop() {
  wait_beep_done();
  return mw_beep_stop();
}
int mw_beep_stop() {
  audio_set_cmd_done();
  return 0;
}

int32_t QMP_audio_bypass(uint32_t on) { return mw_audio_bypass(on); }
int32_t QMP_audio_switch_2(uint32_t on) { return mw_audio_switch_2(on); }
int32_t QMP_audio_switch_3(uint32_t on) { return mw_audio_switch_3(on); }
int32_t QMP_audio_switch_4(uint32_t on) { return mw_audio_switch_4(on); }
int32_t QMP_audio_unsupported() { return mw_audio_unsupported(); }
int32_t QMP_audio_spdif_check(uint32_t value) { return mw_audio_spdif_check(value); }
int32_t QMP_extaud_start() { return mw_extaud_start(); }
int32_t QMP_extaud_stop() { return mw_extaud_stop(); }

namespace {
// The A/V sync monitor's corrections: the input task takes them into its next transfers.
int audio_in_drop(int32_t samples) {
  if (samples > 0) audio_in_drop_samples(static_cast<uint32_t>(samples));
  return 0;
}
int audio_in_insert(int32_t samples) {
  if (samples > 0) audio_in_insert_samples(static_cast<uint32_t>(samples));
  return 0;
}
}   // namespace
mw_audio_in_ops mw_audio_in = {audio_in_drop, audio_in_insert};
