// The stretches a stop must not cut, kept per task. Apart from the file API so that the card layer's
// benches, which stand in for the rest of the storage, take only this.
#include "src/storage/task_stop.h"

#include <cstdint>

namespace {

// Per task: how deep it is in stretches, and whether a stop waits for it.
volatile uint8_t deferred_depth[TNUM_TSKID + 1];
volatile uint8_t stop_waits[TNUM_TSKID + 1];

bool counted(ID task) { return task > 0 && task <= TNUM_TSKID; }

constexpr int CUT_HANDLERS = 4;
ff_stretch_cut_fn cut_handlers[CUT_HANDLERS];

// A task a stop waits for, outside every stretch, sleeps here until it is ended: it holds nothing of
// a stretch, and its stopper, which may run at its priority, gets the processor back at once (the
// task may have nothing else to wait for: a long console listing, for one).
void park_for_stop(ID me) {
  if (deferred_depth[me] == 0)
    while (stop_waits[me]) slp_tsk();
}

}   // namespace

ID ff_calling_task() {
  ID me = 0;
  if (sns_ctx() || get_tid(&me) != E_OK) return 0;
  return me;
}

void ff_defer_stop() {
  ID me = ff_calling_task();
  if (!counted(me)) return;
  park_for_stop(me);
  deferred_depth[me] = uint8_t(deferred_depth[me] + 1);
}

void ff_allow_stop() {
  ID me = ff_calling_task();
  if (!counted(me) || deferred_depth[me] == 0) return;
  deferred_depth[me] = uint8_t(deferred_depth[me] - 1);
  park_for_stop(me);
}

void ff_stop_begin_wait(ID task) {
  if (counted(task)) stop_waits[task] = 1;
}

bool ff_stop_deferring(ID task) { return counted(task) && deferred_depth[task] > 0; }

void ff_on_stretch_cut(ff_stretch_cut_fn fn) {
  for (ff_stretch_cut_fn& h : cut_handlers) {
    if (h == fn) return;
    if (!h) {
      h = fn;
      return;
    }
  }
}

void ff_stop_end_wait(ID task, bool ended) {
  if (!counted(task)) return;
  stop_waits[task] = 0;
  if (ended && deferred_depth[task] > 0)
    for (ff_stretch_cut_fn h : cut_handlers)
      if (h) h(task);
  if (ended) deferred_depth[task] = 0;   // whatever it was in ended with it
}
