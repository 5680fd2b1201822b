// Clock operations only the board core uses: advancing the clock and running due events.
#pragma once

#include "sim.h"

void sim_consume_ps(uint64_t ps);   // lets time pass without running events
uint64_t sim_now_ps();              // the clock to the picosecond (bus accesses are not whole ns)
void sim_run_due();                 // runs every event whose time has come
// No event is due yet and the clock is before 'limit' (one look, on every instruction boundary).
bool sim_quiet_before(sim_time_t limit);
bool sim_next_event(sim_time_t* when);   // time of the earliest event, false when none
void sim_set_now(sim_time_t t);          // jumps forward (the idle CPU waiting for the next event)
void sim_seed(uint64_t seed);
