// Application 18, the recorder of the video decoder's input ("Recorder" in its messages): movies of
// the YUV input with pause and resume and pre-recording, stopped when the input's signal goes. Its
// start puts the input on the decoder and follows the decoder's signal (app_yuv_resync). Its record
// words follow the car recorder's (busy 0x1, recording 0x80, ready 0x100, storage error 0x10, stop
// with the waiting indicator 0x40); private bit 0x8 marks the input's signal present.
#pragma once

#include <cstdint>

struct rec_avin_state_t {
  uint32_t elapsed;      // seconds recorded
  int32_t record_kind;   // 0 nothing, 1 movie
  int32_t pause_state;   // 0 none, 1 recording, 2 paused
  bool signal_lost;      // the input's signal went (message 0x0000000a) and has not come back
  uint8_t meter_channel;
};
extern rec_avin_state_t rec_avin_state;

int rec_avin_on_message(uint32_t word);
int rec_avin_start();
int rec_avin_stop();
// The recording tick on timer 1: the elapsed seconds on object 12.
void rec_avin_tick(int why);
// Back to the state of a start (tests).
void rec_avin_reset();
