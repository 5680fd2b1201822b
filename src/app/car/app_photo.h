// Application 20, the photo capturer ("Photo capturer" in its messages): the car recorder's photo key
// (application 16 switches here, one picture is taken at the first preview, and the written picture
// switches back to 16), and the still camera of the system mode with its self-timer and brackets. It
// works the photo recorder (type 0x50000000): preview, still preview (mode 2), capture (mode 4).
#pragma once

#include <cstdint>

struct photo_state_t {
  uint8_t shutter_return;   // the shutter key's: the written picture returns to application 16
  int32_t countdown;        // the self-timer's seconds left
  int32_t record_kind;      // 0 none, 2 still
  uint32_t capture_start_ms;
  uint32_t zoom_state[3];
};
extern photo_state_t photo_state;

int photo_capturer_on_message(uint32_t word);
int photo_start();
int photo_stop();
// The self-timer on timer 1: a second each tick, beep 2 while 4 or more remain, beep 4 for the last
// three, the shutter at 0.
void photo_selftimer_tick(int why);
// The end of a capture (its file written, or an error).
void photo_capture_done();
// Back to the state of a start (tests).
void photo_reset();
