// Application 17, the camcorder-style recorder of the DV device type with a sensor ("Recorder" in its
// messages): movies with pause and resume, time lapse, pre-recording and a delayed start, and stills
// taken from the movie preview (single shots, sequences or exposure brackets). Its record words and
// private bits are the car recorder's (application 16); what the two share lives there.
#pragma once

#include <cstdint>

struct rec_dv_state_t {
  int32_t record_kind;   // 0 nothing, 1 movie, 2 still
  int32_t pause_state;   // 0 none, 1 recording, 2 paused
  uint32_t elapsed;      // seconds recorded
  int32_t countdown;     // the delayed start's seconds left
  uint8_t meter_channel;
  uint32_t zoom_state[3];
  int32_t bracket_left;   // a bracket's pictures not yet written
};
extern rec_dv_state_t rec_dv_state;

int rec_dv_on_message(uint32_t word);
int rec_dv_start();
int rec_dv_stop();
// The OSD by mode 0-4 (the preview layout at the first start, the preview after a recording, the
// recording's, the full preview OSD, the capture's object).
void rec_dv_osd(int mode);
// The recording tick on timer 1 (5 or 6 in time lapse steps 2 and 3).
void rec_dv_tick(int why);
// The delayed start's countdown on timer 1: the record key (or the still key for a still) at 0.
void rec_dv_countdown_tick(int why);
// The end of a still capture that an error cut short.
void rec_dv_capture_done();
// Back to the state of a start (tests).
void rec_dv_reset();
