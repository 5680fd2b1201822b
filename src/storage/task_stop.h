// Stretches of a task's work that a stop must not cut, as it must not cut a file-system call: a card
// request whose controller writes into the caller's memory, a data object's change with its own
// buffers and records. ff_stop_task waits until the task has left its stretch, and a task a stop
// waits for begins none: it sleeps there, holding nothing of one, until it is ended. Stretches nest;
// outside a task they do nothing. Keep them short: a stop waits for one at most as long as for a
// file-system call.
#pragma once

#include "kernel.h"

// The task calling, 0 outside a task.
ID ff_calling_task();

void ff_defer_stop();
void ff_allow_stop();

// A stretch over a scope.
struct ff_stop_deferred {
  ff_stop_deferred() { ff_defer_stop(); }
  ~ff_stop_deferred() { ff_allow_stop(); }
  ff_stop_deferred(const ff_stop_deferred&) = delete;
  ff_stop_deferred& operator=(const ff_stop_deferred&) = delete;
};

// A driver whose stretch a stop may cut (its patience ran out, the task ended inside the stretch)
// registers here what stops the hardware still working for that task.
using ff_stretch_cut_fn = void (*)(ID task);
void ff_on_stretch_cut(ff_stretch_cut_fn fn);

// The stopper's side (ff_stop_task): a stop starts waiting for the task; whether the task is inside a
// stretch; the stop is over, the task ended by it or not.
void ff_stop_begin_wait(ID task);
bool ff_stop_deferring(ID task);
void ff_stop_end_wait(ID task, bool ended);
