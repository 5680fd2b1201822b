// The audio codec control layer: the one door to the board's codec, every operation serialised by one
// event flag whose wait is bounded, so a stuck holder costs a caller 10 ms and a message, never the
// audio. Operations this codec does not need only take and give back the flag.
#pragma once

#include <cstdint>

#include "kernel.h"

constexpr TMO AUD_ADDA_LOCK_TIMEOUT_MS = 10;
constexpr int AUD_ADDA_RATES = 9;
inline constexpr uint32_t aud_adda_rates[AUD_ADDA_RATES] = {8000,  11025, 12000, 16000, 22050,
                                                            24000, 32000, 44100, 48000};

void aud_adda_init();
ID aud_adda_flag_id();

void aud_adda_start();
void aud_adda_activate();
void aud_adda_set_sfreq();
uint32_t aud_adda_get_supported_sfreq(uint32_t rate, uint8_t* flag);
void aud_adda_get_sfreq_cfg(uint32_t rate, uint8_t cfg[2]);
int aud_adda_get_oversampling(uint32_t rate);
void aud_adda_mute();
void aud_adda_unmute();
void aud_adda_bypass_on();
void aud_adda_bypass_off();
void aud_adda_set_output(uint32_t mask);
void aud_adda_set_input(uint32_t input);
uint32_t aud_adda_get_spdif_rx_status();
uint32_t aud_adda_get_spdif_rx_format();
void aud_adda_get_config(uint8_t* cfg);
void aud_adda_clock_changed();
// The audio layer's notifications, which this codec needs nothing for: the default path set-up at
// start-up, the update after a rate change, its part of a clock-mode change, the external codec's
// set-up step; and the input-gain update (no gain applied, result 0).
void aud_adda_path_setup();
void aud_adda_rate_update();
void aud_adda_format_update();
void aud_adda_ext_setup();
int codec_set_input_gain(uint8_t gain);
