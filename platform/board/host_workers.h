// The host threads the models compute on beside the board's own: the DSP model's picture pass and its
// encoder. Only host time is spent there: a model hands work out and takes the results back within one
// call or at a point the simulated clock decides, so what the firmware sees and every byte written are
// the same whatever the number of threads and however fast each runs.
#pragma once

#include <sched.h>

// How many host threads the models may compute on at once: the board configuration's dsp_threads, or
// (0) up to DEFAULT of the processors the process may use.
constexpr int HOST_WORKERS_DEFAULT = 4;
constexpr int HOST_WORKERS_MAX = 16;
int host_workers_count();
// Test interface: the count in place of the configuration's (0 back to it).
void host_workers_set_count(int n);

// Binds the calling thread (and the threads it starts from now on) to the processors the workers run
// on: host_workers_count() of those the process may use, from the one after the board's own on (from
// the board's own when the workers take them all). The board's threads stay on their one processor.
void host_workers_bind_self();
// Those processors: 'want' of 'allowed' for a board on processor 'board' (-1: none of its own).
cpu_set_t host_workers_processors(const cpu_set_t& allowed, int board, int want);

// Runs job(arg, i) for every i in [0, jobs): the caller takes the first, the pool's threads the others
// (as many at once as the count allows), and the call returns once all have ended. Jobs must be
// independent of each other and of their order.
void host_workers_run(int jobs, void (*job)(void* arg, int i), void* arg);
