// Application message queue and its eight timer slots.
#include "hmsg.h"

#include "memmap.h"

namespace {

struct hmsg_timer {
  uint32_t active;
  ID cyc;
};

struct hmsg_state_t {
  ID queue;
  ID lock;
  VP area;
  hmsg_timer timers[HMSG_TIMERS];
};
hmsg_state_t hmsg_state;

// Runs as a cyclic handler with the slot number as its argument, hence the interrupt form of the
// send. Slot 3 posts 0x000a0003.
void timer_tick(VP_INT slot) { ifsnd_dtq(hmsg_state.queue, static_cast<VP_INT>(HMSG_TIMER_TICK + slot)); }

}   // namespace

// The queue's storage comes from the cached pool, so mem_pools_init must come first. The semaphore
// starts at 1 with a maximum of 1 and serves as a lock on the timer slots.
void hmsg_init() {
  for (hmsg_timer& t : hmsg_state.timers) t = hmsg_timer{0, 0};
  T_CSEM csem = {TA_TPRI, 1, 1};
  hmsg_state.lock = static_cast<ID>(acre_sem(&csem));
  get_mpl(MEM_POOL_CACHED, static_cast<UINT>(TSZ_DTQ(HMSG_QUEUE_WORDS)), &hmsg_state.area);
  T_CDTQ cdtq = {TA_TFIFO, HMSG_QUEUE_WORDS, hmsg_state.area};
  hmsg_state.queue = static_cast<ID>(acre_dtq(&cdtq));
}

// A forced send never waits: when the queue is full, the kernel discards the oldest word to make
// room.
ER hmsg_post(hmsg_code_t code) {
  VP_INT word = static_cast<VP_INT>(code);
  return sns_ctx() ? ifsnd_dtq(hmsg_state.queue, word) : fsnd_dtq(hmsg_state.queue, word);
}

ER hmsg_rcv(hmsg_code_t* code) {
  VP_INT word = 0;
  ER er = rcv_dtq(hmsg_state.queue, &word);
  if (er == E_OK) *code = static_cast<hmsg_code_t>(word);
  return er;
}

// On a timeout or another error *code is left untouched.
ER hmsg_trcv(hmsg_code_t* code, TMO timeout_ms) {
  VP_INT word = 0;
  ER er = trcv_dtq(hmsg_state.queue, &word, timeout_ms);
  if (er == E_OK) *code = static_cast<hmsg_code_t>(word);
  return er;
}

int hmsg_timer_start(uint32_t slot, RELTIM period_ms) {
  if (slot >= HMSG_TIMERS) return -1;
  wai_sem(hmsg_state.lock);
  hmsg_timer& t = hmsg_state.timers[slot];
  // Restarting a slot replaces its running timer, so one slot never has two handlers ticking.
  if (t.active && t.cyc > 0) del_cyc(t.cyc);
  t.active = 1;
  // The handler starts on creation, and with the phase equal to the period the first tick comes
  // one full period later.
  T_CCYC ccyc = {TA_HLNG | TA_STA | TA_PHS, static_cast<VP_INT>(slot), reinterpret_cast<FP>(timer_tick), period_ms,
                 period_ms};
  ER_ID id = acre_cyc(&ccyc);
  t.cyc = id > 0 ? static_cast<ID>(id) : 0;
  sig_sem(hmsg_state.lock);
  return id > 0 ? 0 : -1;
}

// Stopping an idle slot succeeds too. Ticks already queued are not removed.
int hmsg_timer_stop(uint32_t slot) {
  if (slot >= HMSG_TIMERS) return -1;
  wai_sem(hmsg_state.lock);
  hmsg_timer& t = hmsg_state.timers[slot];
  if (t.active) {
    if (t.cyc > 0) {
      stp_cyc(t.cyc);
      del_cyc(t.cyc);
    }
    t.active = 0;
    t.cyc = 0;
  }
  sig_sem(hmsg_state.lock);
  return 0;
}
