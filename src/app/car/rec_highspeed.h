// The high-frame-rate recordings (resolution codes 26 and up) of the movie recorders 15, 16 and 17:
// their record, pause and delayed-start keys go through this handler before the application's own
// words, with its own elapsed counter, pause state and countdown. The application's handler takes the
// rest: the preview that ends a recording, the recorder's errors and the storage events.
#pragma once

#include <cstdint>

struct rec_highspeed_t {
  int self;   // the application whose recording runs (0 none)
  uint32_t elapsed;
  int32_t countdown;
  int32_t pause_state;   // 0 none, 1 recording, 2 paused
};
extern rec_highspeed_t rec_highspeed;

// The preferred resolution is a high-frame-rate one (pref 0x0c 26 or more).
bool rec_highspeed_resolution();
// A word of recorder application 'self' with a high-frame-rate resolution: 0 it was taken, 1 the
// application's own handler goes on.
int rec_highspeed_on_message(int self, uint32_t word);
// The filter a movie recorder runs before its own words: with a high-frame-rate resolution the
// record information reset (when ready) and the handler. True when the handler took the word.
bool rec_highspeed_takes(int self, uint32_t word);
// A recorder application's stop: the handler's ticks, countdown and waiting indicator removed.
void rec_highspeed_clean_up(int self);
// The elapsed time on object 12 (the application's start while such a recording runs).
void rec_highspeed_osd();

void rec_highspeed_tick(int why);             // timer 1 while recording
void rec_highspeed_countdown_tick(int why);   // timer 1 while the delayed start counts down
