// The application's way to the codec and the audio tasks through the middleware: thin pass-throughs
// to the codec control layer and the audio control interface, the beep waits, and the public
// interface's audio functions. Each answers 0 unless said otherwise.
#pragma once

#include <cstdint>

// Codec: mute, select, unmute.
int mw_audio_adda_enable(uint32_t input);
int mw_audio_adda_set_output(uint32_t mask);
int mw_audio_set_output(uint32_t route);   // the application's name for the output select
int mw_audio_bypass(uint32_t on);
// The output level, from the value's low byte.
int mw_audio_set_level(uint32_t value);
int mw_audio_adda_set_vol(uint32_t value);
// Plays the beep of the value's low byte without waiting for its end; the audio layer's answer.
int mw_audio_beep(uint32_t value);
// The audio layer takes no bare value from outside its tasks: -1, nothing is sent.
int mw_audio_send(uint32_t value);
// The external codec's stream: on from the ready state, and off.
int mw_extaud_start();
int mw_extaud_stop();
int mw_audio_noop();
// The audio master clock's source 0-3 (any other: the audio layer's message and the 27 MHz crystal).
int mw_audio_pll_config(uint32_t mode);
// The S/PDIF receiver check: 0 PCM, 1 a coded bitstream, 2 no valid signal within 16 checks.
int mw_audio_spdif_check(uint32_t value);
// The codec's switch pairs: on this board only a pass through the codec's lock (10 ms at most).
int mw_audio_switch_1(uint32_t on);
int mw_audio_switch_2(uint32_t on);
int mw_audio_switch_3(uint32_t on);
int mw_audio_switch_4(uint32_t on);
int mw_audio_switch_5(uint32_t on);
int mw_audio_unsupported();

// Beep waits: up to 500 polls 10 ms apart, 5 s in all ("mw_wait_beep_done(): Cannot wait beep done!!" when the
// beep never ended); both answer 0. The second, and mw_beep_stop alone, signal the audio layer's
// command-done event.
int mw_wait_beep_done();
int mw_wait_beep_done_stop();
int mw_beep_stop();

// The public interface's audio functions: the pass-throughs' answers.
int32_t QMP_audio_bypass(uint32_t on);
int32_t QMP_audio_switch_2(uint32_t on);
int32_t QMP_audio_switch_3(uint32_t on);
int32_t QMP_audio_switch_4(uint32_t on);
int32_t QMP_audio_unsupported();
int32_t QMP_audio_spdif_check(uint32_t value);
int32_t QMP_extaud_start();
int32_t QMP_extaud_stop();
