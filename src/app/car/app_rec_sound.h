// Application 19, the sound recorder ("Recorder" in its messages): the record key starts a sound file
// and the next press stops it. The video side rests in the picture-decoding mode meanwhile; its ready
// word (0x00000007) makes the application ready and ends each recording, the sound recorder's own
// state word 9 reports the recording running. Its record words follow the car recorder's (busy 0x1,
// recording 0x80, ready 0x100, storage error 0x10); private bit 0x4 marks a recording asked for.
#pragma once

#include <cstdint>

struct rec_sound_state_t {
  uint32_t started_ms;   // the system time of the record key's start
  uint32_t elapsed;      // seconds recorded
  int32_t record_kind;   // 0 nothing, 4 sound
  bool made;             // a recording was made since the start
  uint8_t meter_channel;
};
extern rec_sound_state_t rec_sound_state;

int rec_sound_on_message(uint32_t word);
int rec_sound_start();
int rec_sound_stop();
// The recording tick on timer 1: the elapsed seconds on object 12.
void rec_sound_tick(int why);
// Back to the state of a start (tests).
void rec_sound_reset();
