// Tasks: the ready queues and the dispatcher, waits and time-outs, the task services, task
// exceptions.
//
// Each activation of a task runs on a CPU context of its own, made when it first gets the CPU. A task
// that is terminated while blocked or preempted is simply never switched to again; its next activation
// starts from its entry on a fresh context.
#include <cstdio>
#include <cstring>

#include "board_trace.h"
#include "cpu.h"
#include "io.h"
#include "kernel_impl.h"

namespace kern {

// All kernel data hangs off this one object, made during static initialisation. Access to it is
// serialised by masking IRQ, which kservice does for the service calls.
kernel_state* K = new kernel_state();

// Saves the caller's PSR and then masks IRQ until the destructor runs. The time is charged and the
// boundary passed while the caller's own mask still holds.
kservice::kservice() {
  cpu_spend(CPU_KERNEL_SERVICE_PS);
  cpu_boundary();
  psr = cpu_psr_read();
  cpu_psr_write(psr | PSR_I_BIT);
}

static void deliver_tex();

// Writes back psr, which lock() and unlock() may have edited, so a CPU lock outlives the call that
// took it. Only then is a task exception delivered: the routine runs under the caller's interrupt
// mask and not inside the kernel's critical section. Early returns pass here as well, so a failing
// service can still deliver.
kservice::~kservice() {
  cpu_psr_write(psr);
  if (K->run && K->run->pndptn && K->run->texena && K->run->texrtn && !in_ctx() && !K->locked) deliver_tex();
}

// Everything before the start counts as non-task context. That makes dispatch_if do nothing while
// the initial tasks are being created.
bool in_ctx() { return !K->started || K->nest > 0; }

// The caller gets E_CTX whether or not the message is enabled; ctx_assert only adds a line on the
// debug output.
ER ctx_error(const char* service) {
  if (K->ctx_assert) {
    char line[96];
    int n = snprintf(line, sizeof line, "kernel: %s called from the wrong context", service);
    board_debug_print(line, static_cast<size_t>(n));
  }
  return E_CTX;
}

// A wait entered under CPU lock or disabled dispatching could not give the CPU away: dispatch_if
// would return at once and the task would run on although it is off the ready queue.
bool may_wait() { return !in_ctx() && !K->locked && !K->dsp_disabled && K->run; }

ER check_tmo(TMO tmo) { return tmo < TMO_FEVR ? E_PAR : E_OK; }

// TSK_SELF needs a running task in task context, so an interrupt handler gets E_ID for it. On a
// null result *er holds the reason, and callers pass it straight on.
tcb* tsk_get(ID id, ER* er) {
  if (id == TSK_SELF) {
    if (in_ctx() || !K->run) {
      *er = E_ID;
      return nullptr;
    }
    *er = E_OK;
    return K->run;
  }
  return obj_get(K->tsk, id, er);
}

// ---- Ready queues: one FIFO per priority and a bitmap of the non-empty ones ----

void ready_insert(tcb* t) {
  PRI p = t->pri;
  t->rq_next = nullptr;
  t->rq_prev = K->rq_tail[p];
  if (K->rq_tail[p])
    K->rq_tail[p]->rq_next = t;
  else
    K->rq_head[p] = t;
  K->rq_tail[p] = t;
  K->rq_map[p / 64] |= 1ull << (p % 64);
}

// Finds the queue through t->pri, so the priority must not change while the task is queued;
// set_cur_pri removes first and inserts afterwards. The task must really be on the queue,
// otherwise the head and tail are overwritten with its null links.
void ready_remove(tcb* t) {
  PRI p = t->pri;
  if (t->rq_prev)
    t->rq_prev->rq_next = t->rq_next;
  else
    K->rq_head[p] = t->rq_next;
  if (t->rq_next)
    t->rq_next->rq_prev = t->rq_prev;
  else
    K->rq_tail[p] = t->rq_prev;
  t->rq_next = t->rq_prev = nullptr;
  if (!K->rq_head[p]) K->rq_map[p / 64] &= ~(1ull << (p % 64));
}

// The lowest set bit is the smallest number and so the most urgent priority. Null means that
// nothing is ready, which ctx_of turns into the idle context.
static tcb* sched_top() {
  for (size_t i = 0; i < sizeof K->rq_map / sizeof K->rq_map[0]; ++i)
    if (K->rq_map[i]) return K->rq_head[i * 64 + __builtin_ctzll(K->rq_map[i])];
  return nullptr;
}

// ---- Switching ----

static void task_main(void* arg);

// The context for the task's activation: its own, one from the pool, or a new one.
static cpu_ctx* ctx_of(tcb* t) {
  if (!t) return cpu_idle_ctx();
  if (!t->kc) {
    kctx* kc = K->free_ctx;
    if (kc) {
      K->free_ctx = kc->next_free;
      kc->next_free = nullptr;
    } else {
      kc = new kctx();
      // kc is passed as the argument, not the task, because the context outlives an activation and
      // task_main looks up kc->task afresh each time it starts over.
      kc->ctx = cpu_ctx_create(task_main, kc, "task");
    }
    kc->task = t;
    t->kc = kc;
  }
  return t->kc->ctx;
}

// The abandoned flag tells how the context left off: true means it is still suspended inside
// switch_to and must unwind when resumed, false means that it ended in end_activation and jumps to
// its top by itself.
static void pool_ctx(kctx* kc, bool abandoned) {
  kc->task = nullptr;
  kc->abandoned = abandoned;
  kc->next_free = K->free_ctx;
  K->free_ctx = kc;
}

// The activation has ended without its context running: the context goes to the pool if it can be
// unwound, else it stays parked for good.
static void release_ctx(tcb* t) {
  // in_vector was recorded when this context was switched out. If it stopped inside an interrupt
  // entry, a longjmp would skip the rest of that entry, so such a context is not reused.
  kctx* kc = t->kc;
  t->kc = nullptr;
  if (kc && !kc->in_vector) pool_ctx(kc, true);
}

// Task id 0 stands for idle on either side of the switch.
static void note_switch(tcb* next, tcb* old) {
  ID nid = next ? next->id : 0;
  ID oid = old ? old->id : 0;
  if (K->dispatch_hook) K->dispatch_hook(nid, oid);
  board_trace(TRACE_DISPATCH, static_cast<uint64_t>(nid), static_cast<uint64_t>(oid));
}

// Suspends the current context inside cpu_switch and returns only when that context is resumed.
// K->run is set before the switch, since the resumed side continues with it as its own task. A
// null next goes idle, and a null old means the idle context is being left.
static void switch_to(tcb* next) {
  tcb* old = K->run;
  // Kept in a local because release_ctx may clear old->kc while this context is suspended; the
  // abandoned test after the switch still needs it.
  kctx* mine = old ? old->kc : nullptr;
  K->run = next;
  note_switch(next, old);
  cpu_ctx* to = ctx_of(next);
  if (mine) mine->in_vector = cpu_in_interrupt();
  // The PSR belongs to the suspended context: it stays on this stack and is written back on
  // resumption, whatever mask the other context was using.
  uint32_t psr = cpu_psr_read();
  cpu_switch(to);
  // Handed back after the activation that waited here was terminated: this context now runs another.
  if (mine && mine->abandoned) {
    mine->abandoned = false;
    // Drops the dead activation's frames and lands at the setjmp in task_main, which then picks up
    // the task that ctx_of stored in kc->task.
    longjmp(mine->top, 1);
  }
  cpu_psr_write(psr);
}

// Call it once the queues are consistent, since other tasks may run before it returns. Nothing is
// lost when it declines: unl_cpu, ena_dsp and the interrupt exit test again.
void dispatch_if() {
  if (in_ctx() || K->locked || K->dsp_disabled) return;
  tcb* next = sched_top();
  if (next != K->run) switch_to(next);
}

// Changes made by handlers take effect here, which is why the i-services do not dispatch
// themselves. Only the outermost level may switch, since an inner one would leave the interrupted
// handler half done.
void dispatch_at_irq_exit() {
  if (K->nest != 0 || !K->started || K->locked || K->dsp_disabled) return;
  tcb* next = sched_top();
  if (next != K->run) switch_to(next);
}

// The start of scheduling: the boot context is finished.
void exit_to_next() {
  tcb* next = sched_top();
  K->run = next;
  note_switch(next, nullptr);
  cpu_ctx_exit(ctx_of(next));
}

// The running activation has ended (its bookkeeping is done): its context joins the pool and hands the
// CPU on; when the context is given out again it starts over from its top.
[[noreturn]] static void end_activation(kctx* kc, tcb* old) {
  // Pooled before the next context is chosen, and the pool hands out the last one added first, so
  // a next task without a context receives this very one. Its kc->task is then already set when
  // the longjmp restarts task_main.
  pool_ctx(kc, false);
  tcb* next = sched_top();
  K->run = next;
  note_switch(next, old);
  cpu_switch(ctx_of(next));
  longjmp(kc->top, 1);
}

static void task_main(void* arg) {
  kctx* const kc = static_cast<kctx*>(arg);
  // Each reuse of the context returns here through longjmp. Only kc is carried across the jump and
  // it never changes; the task is read again below.
  setjmp(kc->top);
  tcb* t = kc->task;
  // A task starts with interrupts unmasked, whatever the context that handed the CPU over had.
  cpu_psr_write(cpu_psr_read() & ~(PSR_I_BIT | PSR_F_BIT));
  reinterpret_cast<void (*)(VP_INT)>(t->task)(t->stacd);
  // A task function that simply returns ends like one that called ext_tsk.
  ext_tsk();
}

// ---- Wait queues and time-outs ----

void wq_insert(wait_queue* q, tcb* t, bool prio) {
  tcb* after = q->tail;
  if (prio)
    while (after && after->pri > t->pri) after = after->wq_prev;
  t->wq = q;
  t->wprio = prio;
  t->wq_prev = after;
  t->wq_next = after ? after->wq_next : q->head;
  if (t->wq_next)
    t->wq_next->wq_prev = t;
  else
    q->tail = t;
  if (after)
    after->wq_next = t;
  else
    q->head = t;
}

// Waits without a queue, such as sleep and delay, have a null wq and pass through, so
// wait_complete can call this for any wait.
void wq_remove(tcb* t) {
  wait_queue* q = t->wq;
  if (!q) return;
  if (t->wq_prev)
    t->wq_prev->wq_next = t->wq_next;
  else
    q->head = t->wq_next;
  if (t->wq_next)
    t->wq_next->wq_prev = t->wq_prev;
  else
    q->tail = t->wq_prev;
  t->wq = nullptr;
  t->wq_next = t->wq_prev = nullptr;
}

ID wq_first_id(const wait_queue* q) { return q->head ? q->head->id : TSK_NONE; }

// Keeps the list sorted by expiry, with equal times in order of arming, so tmo_expire looks at the
// head only. At tick 100 a time-out of 10 gives tmo_at 111.
static void tmo_arm(tcb* t, TMO tmo) {
  // The current tick period has partly gone: one more tick keeps the wait at least tmo ms long.
  t->tmo_at = K->tick + static_cast<uint64_t>(tmo) + 1;
  tcb* after = nullptr;
  tcb* at = K->tmo_head;
  while (at && at->tmo_at <= t->tmo_at) {
    after = at;
    at = at->tmo_next;
  }
  t->tmo_prev = after;
  t->tmo_next = at;
  if (at) at->tmo_prev = t;
  if (after)
    after->tmo_next = t;
  else
    K->tmo_head = t;
  t->tmo_armed = true;
}

// Harmless for a task that has no time-out armed, as in a wait with TMO_FEVR.
void tmo_disarm(tcb* t) {
  if (!t->tmo_armed) return;
  if (t->tmo_prev)
    t->tmo_prev->tmo_next = t->tmo_next;
  else
    K->tmo_head = t->tmo_next;
  if (t->tmo_next) t->tmo_next->tmo_prev = t->tmo_prev;
  t->tmo_next = t->tmo_prev = nullptr;
  t->tmo_armed = false;
}

// Called by isig_tim: ends every wait whose time has come.
void tmo_expire() {
  // wait_cancel disarms the task, which takes it off the head, so the loop moves on. The elapsed
  // time is the normal end of a delay, hence E_OK there and E_TMOUT elsewhere.
  while (K->tmo_head && K->tmo_head->tmo_at <= K->tick) {
    tcb* t = K->tmo_head;
    wait_cancel(t, t->wait == TTW_DLY ? E_OK : E_TMOUT);
  }
}

// Applies to the running task and only does the bookkeeping: the task keeps the CPU until
// wait_end, so a caller can do more work in between. Check may_wait first. TMO_POL is not treated
// specially and must be handled by the caller.
void wait_begin(STAT cause, ID objid, wobj_kind kind, void* obj, wait_queue* q, bool prio, TMO tmo) {
  tcb* t = K->run;
  ready_remove(t);
  t->state = TTS_WAI;
  t->wait = cause;
  t->wobjid = objid;
  t->wkind = kind;
  t->wobj = obj;
  t->wercd = E_OK;
  if (q) wq_insert(q, t, prio);
  if (tmo != TMO_FEVR) tmo_arm(t, tmo);
}

// The task is off the ready queue, so dispatch_if switches away and comes back only after the wait
// has ended and the task is chosen again. The result is the wercd stored by wait_complete. If the
// wait was already completed, there may be no switch at all.
ER wait_end() {
  tcb* t = K->run;
  dispatch_if();
  return t->wercd;
}

ER wait_here(STAT cause, ID objid, wobj_kind kind, void* obj, wait_queue* q, bool prio, TMO tmo) {
  wait_begin(cause, objid, kind, obj, q, prio, tmo);
  return wait_end();
}

// The common end of a wait, for success as well as failure. It does not dispatch; the caller does
// that once its own changes are done.
void wait_complete(tcb* t, ER ercd) {
  wq_remove(t);
  tmo_disarm(t);
  t->wercd = ercd;
  t->wait = 0;
  t->wobjid = 0;
  t->wkind = WOBJ_NONE;
  t->wobj = nullptr;
  // A suspended waiter loses only the waiting half of its state. It stays off the ready queue
  // until it is resumed, with its result kept in wercd.
  if (t->state == TTS_WAS) {
    t->state = TTS_SUS;
  } else {
    t->state = TTS_RDY;
    ready_insert(t);
  }
}

// For waits that end without getting what they waited for. Kind and object are copied first
// because wait_complete clears them, and the object is told afterwards, when its queue no longer
// contains the task.
void wait_cancel(tcb* t, ER ercd) {
  wobj_kind kind = t->wkind;
  void* obj = t->wobj;
  wait_complete(t, ercd);
  switch (kind) {
    case WOBJ_MTX: mtx_waiter_left(static_cast<mtx_cb*>(obj)); break;
    case WOBJ_SMBF: mbf_waiter_left(obj); break;
    case WOBJ_MPL: mpl_waiter_left(obj); break;
    default: break;
  }
}

// Uses wait_complete and not wait_cancel, so the object being deleted is not called back for each
// waiter. Each pass removes the head, which ends the loop.
void wait_delete_all(wait_queue* q) {
  while (q->head) wait_complete(q->head, E_DLT);
}

// ---- Priorities ----

void set_cur_pri(tcb* t, PRI pri) {
  // An unchanged priority keeps the task's place in its queue; chg_pri therefore does its own
  // requeueing.
  if (t->pri == pri) return;
  bool ready = t->state == TTS_RDY;
  if (ready) ready_remove(t);
  t->pri = pri;
  if (ready) ready_insert(t);
  // A priority-ordered wait queue keeps its order.
  if (t->wq && t->wprio) {
    wait_queue* q = t->wq;
    wq_remove(t);
    wq_insert(q, t, true);
  }
}

// ---- Activation ----

static void activate(tcb* t, VP_INT stacd) {
  t->state = TTS_RDY;
  t->bpri = t->pri = t->ipri;
  t->wupcnt = 0;
  t->suscnt = 0;
  t->pndptn = 0;
  t->texena = false;
  t->stacd = stacd;
  t->wait = 0;
  t->wercd = E_OK;
  ready_insert(t);
}

// Takes the task out of whatever it was doing: ready queue, wait, held mutexes.
static void make_dormant(tcb* t) {
  if (t->state == TTS_RDY) {
    ready_remove(t);
  } else if (t->state & TTS_WAI) {
    t->state = TTS_WAI;   // no longer suspended: wait_cancel puts it on the ready queue
    wait_cancel(t, E_DLT);
    // Undoes the insertion just made by wait_cancel, since the task is not to run.
    ready_remove(t);
  }
  // Set before the mutexes are released, so that a priority change on this task no longer touches
  // a ready queue.
  t->state = TTS_DMT;
  mtx_release_all(t);
}

static ER check_ctsk(const T_CTSK* c) {
  if (!c || !c->task) return E_PAR;
  if (c->tskatr & ~(TA_ASM | TA_ACT)) return E_RSATR;
  if (c->itskpri < TMIN_TPRI || c->itskpri > TMAX_TPRI) return E_PAR;
  return E_OK;
}

static void create(ID id, const T_CTSK* c) {
  // Ids start at 1 and the table at 0.
  tcb* t = &K->tsk[id - 1];
  *t = tcb();
  t->exists = true;
  t->id = id;
  t->atr = c->tskatr;
  t->exinf = c->exinf;
  t->task = c->task;
  t->ipri = t->bpri = t->pri = c->itskpri;
  t->stksz = c->stksz;
  t->stk = c->stk;
  t->state = TTS_DMT;
  if (t->atr & TA_ACT) activate(t, t->exinf);
}

}   // namespace kern

using namespace kern;

ER cre_tsk(ID tskid, const T_CTSK* pk_ctsk) {
  kservice s;
  // Unlike acre_tsk, this also works before the start, when kernel_start creates the initial
  // tasks. The dispatch below then does nothing.
  if (in_ctx() && K->started) return ctx_error("cre_tsk");
  ER er = obj_free_id(K->tsk, tskid);
  if (er == E_OK) er = check_ctsk(pk_ctsk);
  if (er != E_OK) return er;
  create(tskid, pk_ctsk);
  dispatch_if();
  return E_OK;
}

ER_ID acre_tsk(const T_CTSK* pk_ctsk) {
  kservice s;
  if (in_ctx()) return ctx_error("acre_tsk");
  ER er = check_ctsk(pk_ctsk);
  if (er != E_OK) return er;
  ER_ID id = obj_alloc_id(K->tsk);
  if (id < 0) return id;
  create(id, pk_ctsk);
  dispatch_if();
  return id;
}

ER del_tsk(ID tskid) {
  kservice s;
  if (in_ctx()) return ctx_error("del_tsk");
  if (tskid == TSK_SELF) return E_OBJ;
  ER er;
  tcb* t = tsk_get(tskid, &er);
  if (!t) return er;
  if (t->state != TTS_DMT) return E_OBJ;
  // A dormant task has no context, queue link or held mutex, so clearing the flag is enough;
  // create overwrites the whole block on reuse.
  t->exists = false;
  return E_OK;
}

// A task that is not dormant, including the caller itself, gets its request counted up to
// TMAX_ACTCNT. exit_task and ter_tsk use up one count per ended activation.
static ER act(tcb* t) {
  if (t->state == TTS_DMT) {
    activate(t, t->exinf);
    return E_OK;
  }
  if (t->actcnt >= TMAX_ACTCNT) return E_QOVR;
  t->actcnt++;
  return E_OK;
}

ER act_tsk(ID tskid) {
  kservice s;
  if (in_ctx()) return ctx_error("act_tsk");
  ER er;
  tcb* t = tsk_get(tskid, &er);
  if (!t) return er;
  er = act(t);
  dispatch_if();
  return er;
}

// A more urgent task made ready here gets the CPU at the interrupt exit.
ER iact_tsk(ID tskid) {
  kservice s;
  if (!in_ctx()) return ctx_error("iact_tsk");
  if (tskid == TSK_SELF) return E_ID;
  ER er;
  tcb* t = tsk_get(tskid, &er);
  if (!t) return er;
  return act(t);
}

ER_UINT can_act(ID tskid) {
  kservice s;
  if (in_ctx()) return ctx_error("can_act");
  ER er;
  tcb* t = tsk_get(tskid, &er);
  if (!t) return er;
  UINT n = t->actcnt;
  t->actcnt = 0;
  return static_cast<ER_UINT>(n);
}

// Passes stacd in place of exinf and never queues: a task that is not dormant gives E_OBJ.
ER sta_tsk(ID tskid, VP_INT stacd) {
  kservice s;
  if (in_ctx()) return ctx_error("sta_tsk");
  if (tskid == TSK_SELF) return E_OBJ;
  ER er;
  tcb* t = tsk_get(tskid, &er);
  if (!t) return er;
  if (t->state != TTS_DMT) return E_OBJ;
  activate(t, stacd);
  dispatch_if();
  return E_OK;
}

// Ends the running task's activation; a queued activation starts it again at once.
[[noreturn]] static void exit_task(bool del) {
  // There is no kservice here because the function never returns and a destructor would never run,
  // so the entry steps are done by hand.
  cpu_boundary();
  cpu_psr_write(cpu_psr_read() | PSR_I_BIT);
  if (in_ctx() || !K->run) {
    ctx_error(del ? "exd_tsk" : "ext_tsk");
    cpu_halt("ext_tsk called from a non-task context");
  }
  tcb* t = K->run;
  // Leaving the task ends its CPU lock and dispatch-disabled state.
  K->locked = false;
  K->dsp_disabled = false;
  make_dormant(t);
  kctx* kc = t->kc;
  // Detached before the new activation is queued, so that a restarted task gets its context
  // through ctx_of and does not continue this one.
  t->kc = nullptr;
  if (del) {
    t->exists = false;
  } else if (t->actcnt > 0) {
    t->actcnt--;
    activate(t, t->exinf);
  }
  end_activation(kc, t);
}

void ext_tsk() { exit_task(false); }
void exd_tsk() { exit_task(true); }

ER ter_tsk(ID tskid) {
  kservice s;
  if (in_ctx()) return ctx_error("ter_tsk");
  ER er;
  tcb* t = tsk_get(tskid, &er);
  if (!t) return er;
  if (t == K->run) return E_ILUSE;
  if (t->state == TTS_DMT) return E_OBJ;
  make_dormant(t);
  // Must come before the dispatch: with the old context still attached, a queued activation would
  // resume in the middle of the terminated one.
  release_ctx(t);
  if (t->actcnt > 0) {
    t->actcnt--;
    activate(t, t->exinf);
  }
  dispatch_if();
  return E_OK;
}

ER chg_pri(ID tskid, PRI tskpri) {
  kservice s;
  if (in_ctx()) return ctx_error("chg_pri");
  ER er;
  tcb* t = tsk_get(tskid, &er);
  if (!t) return er;
  if (tskpri == TPRI_INI) tskpri = t->ipri;
  if (tskpri < TMIN_TPRI || tskpri > TMAX_TPRI) return E_PAR;
  if (t->state == TTS_DMT) return E_OBJ;
  PRI ceil = mtx_ceiling_limit(t);
  // Smaller numbers are more urgent, so this refuses a base priority above the ceiling: with a
  // limit of 4, priority 3 gives E_ILUSE and 4 is accepted. Zero means that no limit applies.
  if (ceil != 0 && tskpri < ceil) return E_ILUSE;
  t->bpri = tskpri;
  // The base priority moves the task behind its new equals even when the current one stays.
  if (t->state == TTS_RDY) {
    ready_remove(t);
    ready_insert(t);
  }
  recalc_pri(t);
  dispatch_if();
  return E_OK;
}

ER get_pri(ID tskid, PRI* p_tskpri) {
  kservice s;
  if (in_ctx()) return ctx_error("get_pri");
  if (!p_tskpri) return E_PAR;
  ER er;
  tcb* t = tsk_get(tskid, &er);
  if (!t) return er;
  if (t->state == TTS_DMT) return E_OBJ;
  *p_tskpri = t->pri;
  return E_OK;
}

// TTS_RUN is never stored: the running task is kept as TTS_RDY and told apart by K->run.
static STAT state_of(const tcb* t) {
  if (t->state == TTS_RDY && t == K->run) return TTS_RUN;
  return t->state;
}

// Takes back the extra tick added by tmo_arm: armed at tick 100 for 10, the task shows 10 at once
// and 0 at tick 110, and the wait ends at tick 111. Not waiting gives 0, waiting without a limit
// TMO_FEVR.
static TMO left_of(const tcb* t) {
  if (!(t->state & TTS_WAI)) return 0;
  if (!t->tmo_armed) return TMO_FEVR;
  uint64_t left = t->tmo_at > K->tick + 1 ? t->tmo_at - K->tick - 1 : 0;
  return static_cast<TMO>(left);
}

static void fill_rtsk(const tcb* t, T_RTSK* pk_rtsk) {
  *pk_rtsk = T_RTSK{};
  pk_rtsk->tskstat = state_of(t);
  pk_rtsk->tskpri = t->pri;
  pk_rtsk->tskbpri = t->bpri;
  // The stored cause is reported only while the waiting bit is set, which includes a suspended
  // waiter.
  pk_rtsk->tskwait = (t->state & TTS_WAI) ? t->wait : 0;
  pk_rtsk->wobjid = (t->state & TTS_WAI) ? t->wobjid : 0;
  pk_rtsk->lefttmo = left_of(t);
  pk_rtsk->actcnt = t->actcnt;
  pk_rtsk->wupcnt = t->wupcnt;
  pk_rtsk->suscnt = t->suscnt;
  pk_rtsk->stksz = t->stksz;
}

ER ref_tsk(ID tskid, T_RTSK* pk_rtsk) {
  kservice s;
  if (in_ctx()) return ctx_error("ref_tsk");
  if (!pk_rtsk) return E_PAR;
  ER er;
  tcb* t = tsk_get(tskid, &er);
  if (!t) return er;
  fill_rtsk(t, pk_rtsk);
  return E_OK;
}

// The host's view while the board is stopped: no kernel entry, so no simulated time passes and no
// interrupt is taken.
ER kernel_peek_tsk(ID tskid, T_RTSK* pk_rtsk) {
  // TSK_SELF is refused because the host is not a task.
  if (!pk_rtsk || tskid == TSK_SELF) return E_PAR;
  ER er;
  tcb* t = obj_get(K->tsk, tskid, &er);
  if (!t) return er;
  fill_rtsk(t, pk_rtsk);
  return E_OK;
}

ER ref_tsk_stk(ID tskid, VP* p_stk, SIZE* p_stksz) {
  kservice s;
  if (in_ctx()) return ctx_error("ref_tsk_stk");
  if (!p_stk || !p_stksz) return E_PAR;
  ER er;
  tcb* t = tsk_get(tskid, &er);
  if (!t) return er;
  *p_stk = t->stk;
  *p_stksz = t->stksz;
  return E_OK;
}

ER ref_tst(ID tskid, T_RTST* pk_rtst) {
  kservice s;
  if (in_ctx()) return ctx_error("ref_tst");
  if (!pk_rtst) return E_PAR;
  ER er;
  tcb* t = tsk_get(tskid, &er);
  if (!t) return er;
  pk_rtst->tskstat = state_of(t);
  pk_rtst->tskwait = (t->state & TTS_WAI) ? t->wait : 0;
  return E_OK;
}

ER get_tid(ID* p_tskid) {
  kservice s;
  if (in_ctx()) return ctx_error("get_tid");
  if (!p_tskid) return E_PAR;
  *p_tskid = K->run ? K->run->id : TSK_NONE;
  return E_OK;
}

// Called from a handler, this gives the interrupted task, or TSK_NONE if the CPU was idle.
ER iget_tid(ID* p_tskid) {
  kservice s;
  if (!in_ctx()) return ctx_error("iget_tid");
  if (!p_tskid) return E_PAR;
  *p_tskid = K->run ? K->run->id : TSK_NONE;
  return E_OK;
}

// ---- Sleep, wake-up, release, suspend, delay ----

static ER sleep_for(TMO tmout) {
  kservice s;
  if (in_ctx()) return ctx_error("slp_tsk");
  ER er = check_tmo(tmout);
  if (er != E_OK) return er;
  tcb* t = K->run;
  // A queued wake-up is consumed before the may_wait test, so the call succeeds without blocking
  // even while dispatching is disabled. Polling with nothing queued fails with E_TMOUT and
  // likewise never blocks.
  if (t && t->wupcnt > 0) {
    t->wupcnt--;
    return E_OK;
  }
  if (tmout == TMO_POL) return E_TMOUT;
  if (!may_wait()) return ctx_error("slp_tsk");
  return wait_here(TTW_SLP, 0, WOBJ_NONE, nullptr, nullptr, false, tmout);
}

ER slp_tsk() { return sleep_for(TMO_FEVR); }
ER tslp_tsk(TMO tmout) { return sleep_for(tmout); }

// Ends a sleep, also that of a suspended task, which then stays suspended. In any other state,
// including other kinds of wait, the request is counted and satisfies a later slp_tsk at once.
static ER wakeup(tcb* t) {
  if (t->state == TTS_DMT) return E_OBJ;
  if ((t->state & TTS_WAI) && t->wait == TTW_SLP) {
    wait_complete(t, E_OK);
    return E_OK;
  }
  if (t->wupcnt >= TMAX_WUPCNT) return E_QOVR;
  t->wupcnt++;
  return E_OK;
}

ER wup_tsk(ID tskid) {
  kservice s;
  if (in_ctx()) return ctx_error("wup_tsk");
  ER er;
  tcb* t = tsk_get(tskid, &er);
  if (!t) return er;
  er = wakeup(t);
  dispatch_if();
  return er;
}

ER iwup_tsk(ID tskid) {
  kservice s;
  if (!in_ctx()) return ctx_error("iwup_tsk");
  if (tskid == TSK_SELF) return E_ID;
  ER er;
  tcb* t = tsk_get(tskid, &er);
  if (!t) return er;
  return wakeup(t);
}

ER_UINT can_wup(ID tskid) {
  kservice s;
  if (in_ctx()) return ctx_error("can_wup");
  ER er;
  tcb* t = tsk_get(tskid, &er);
  if (!t) return er;
  if (t->state == TTS_DMT) return E_OBJ;
  UINT n = t->wupcnt;
  t->wupcnt = 0;
  return static_cast<ER_UINT>(n);
}

// Ends any kind of wait with E_RLWAI. A task that was also suspended remains so.
static ER release(tcb* t) {
  if (!(t->state & TTS_WAI)) return E_OBJ;
  wait_cancel(t, E_RLWAI);
  return E_OK;
}

ER rel_wai(ID tskid) {
  kservice s;
  if (in_ctx()) return ctx_error("rel_wai");
  if (tskid == TSK_SELF) return E_OBJ;
  ER er;
  tcb* t = tsk_get(tskid, &er);
  if (!t) return er;
  er = release(t);
  dispatch_if();
  return er;
}

ER irel_wai(ID tskid) {
  kservice s;
  if (!in_ctx()) return ctx_error("irel_wai");
  if (tskid == TSK_SELF) return E_ID;
  ER er;
  tcb* t = tsk_get(tskid, &er);
  if (!t) return er;
  return release(t);
}

ER sus_tsk(ID tskid) {
  kservice s;
  if (in_ctx()) return ctx_error("sus_tsk");
  ER er;
  tcb* t = tsk_get(tskid, &er);
  if (!t) return er;
  if (t->state == TTS_DMT) return E_OBJ;
  // Suspending oneself takes effect only through a dispatch, which these two states forbid.
  if (t == K->run && (K->locked || K->dsp_disabled)) return ctx_error("sus_tsk");
  if (t->suscnt >= TMAX_SUSCNT) return E_QOVR;
  t->suscnt++;
  if (t->state == TTS_RDY) {
    ready_remove(t);
    t->state = TTS_SUS;
  } else if (t->state == TTS_WAI) {
    // Queue position and time-out are untouched, so the wait can still be satisfied or expire
    // during the suspension.
    t->state = TTS_WAS;
  }
  // A task that suspended itself is off the ready queue, so it stops here and returns E_OK after
  // it has been resumed.
  dispatch_if();
  return E_OK;
}

static ER resume(ID tskid, bool force) {
  kservice s;
  if (in_ctx()) return ctx_error(force ? "frsm_tsk" : "rsm_tsk");
  if (tskid == TSK_SELF) return E_OBJ;
  ER er;
  tcb* t = tsk_get(tskid, &er);
  if (!t) return er;
  if (!(t->state & TTS_SUS)) return E_OBJ;
  // Suspensions nest: after two sus_tsk calls one rsm_tsk leaves a count of 1 and the task
  // suspended, while frsm_tsk clears both at once.
  t->suscnt = force ? 0 : t->suscnt - 1;
  if (t->suscnt == 0) {
    if (t->state == TTS_WAS) {
      t->state = TTS_WAI;
    } else {
      t->state = TTS_RDY;
      // Goes behind the tasks of equal priority, so a suspension costs the task its turn.
      ready_insert(t);
    }
  }
  dispatch_if();
  return E_OK;
}

ER rsm_tsk(ID tskid) { return resume(tskid, false); }
ER frsm_tsk(ID tskid) { return resume(tskid, true); }

ER dly_tsk(RELTIM dlytim) {
  kservice s;
  if (!may_wait()) return ctx_error("dly_tsk");
  // Keeps the cast to TMO from turning negative, where TMO_FEVR lies. A delay of 0 is valid and
  // still waits for the next tick.
  if (dlytim > static_cast<RELTIM>(INT32_MAX)) return E_PAR;
  return wait_here(TTW_DLY, 0, WOBJ_NONE, nullptr, nullptr, false, static_cast<TMO>(dlytim));
}

// ---- Task exceptions ----

namespace kern {
// Runs the task's exception routine with exceptions disabled, as often as new causes arrive.
static void deliver_tex() {
  tcb* t = K->run;
  // Tested again each time because the routine can itself change all three conditions through
  // service calls.
  while (t->pndptn && t->texena && t->texrtn) {
    TEXPTN ptn = t->pndptn;
    // Cleared before the call, so causes raised meanwhile collect for another pass: with 1 being
    // handled, a new 4 arrives as a separate call with 4.
    t->pndptn = 0;
    // Also stops the service calls made by the routine from delivering again from their own
    // destructors.
    t->texena = false;
    reinterpret_cast<void (*)(TEXPTN, VP_INT)>(t->texrtn)(ptn, t->exinf);
    t->texena = true;
  }
}
}   // namespace kern

ER def_tex(ID tskid, const T_DTEX* pk_dtex) {
  kservice s;
  if (in_ctx()) return ctx_error("def_tex");
  ER er;
  tcb* t = tsk_get(tskid, &er);
  if (!t) return er;
  if (pk_dtex && !pk_dtex->texrtn) return E_PAR;
  if (pk_dtex && (pk_dtex->texatr & ~TA_ASM)) return E_RSATR;
  if (!pk_dtex) {
    t->texrtn = nullptr;
    t->pndptn = 0;
    t->texena = false;
    return E_OK;
  }
  // Replacing a routine leaves the pending causes and the enable state as they were; only removing
  // it clears them.
  t->texrtn = pk_dtex->texrtn;
  return E_OK;
}

static ER raise_tex(ID tskid, TEXPTN rasptn, bool from_handler) {
  ER er;
  tcb* t = tsk_get(tskid, &er);
  if (!t) return from_handler && tskid == TSK_SELF ? E_ID : er;
  if (rasptn == 0) return E_PAR;
  if (t->state == TTS_DMT || !t->texrtn) return E_OBJ;
  // Causes are merged by OR, so raising the same bit twice before delivery is seen once. Nothing
  // runs here: the routine is called when a service call made by the target task finishes with
  // exceptions enabled.
  t->pndptn |= rasptn;
  return E_OK;
}

ER ras_tex(ID tskid, TEXPTN rasptn) {
  kservice s;
  if (in_ctx()) return ctx_error("ras_tex");
  return raise_tex(tskid, rasptn, false);
}

ER iras_tex(ID tskid, TEXPTN rasptn) {
  kservice s;
  if (!in_ctx()) return ctx_error("iras_tex");
  if (tskid == TSK_SELF && !K->run) return E_ID;
  // tsk_get refuses TSK_SELF outside task context, so the interrupted task's real id is put in
  // first.
  if (tskid == TSK_SELF) tskid = K->run->id;
  return raise_tex(tskid, rasptn, true);
}

ER dis_tex() {
  kservice s;
  if (in_ctx()) return ctx_error("dis_tex");
  if (!K->run->texrtn) return E_OBJ;
  K->run->texena = false;
  return E_OK;
}

ER ena_tex() {
  kservice s;
  if (in_ctx()) return ctx_error("ena_tex");
  if (!K->run->texrtn) return E_OBJ;
  // Causes already pending are delivered by the destructor, before this call returns to the task.
  K->run->texena = true;
  return E_OK;
}

// TRUE means disabled. With no running task the answer is TRUE as well.
BOOL sns_tex() {
  kservice s;
  tcb* t = K->run;
  if (!t) return TRUE;
  return t->texena ? FALSE : TRUE;
}

ER ref_tex(ID tskid, T_RTEX* pk_rtex) {
  kservice s;
  if (in_ctx()) return ctx_error("ref_tex");
  if (!pk_rtex) return E_PAR;
  ER er;
  tcb* t = tsk_get(tskid, &er);
  if (!t) return er;
  if (t->state == TTS_DMT || !t->texrtn) return E_OBJ;
  pk_rtex->texstat = t->texena ? TTEX_ENA : TTEX_DIS;
  pk_rtex->pndptn = t->pndptn;
  return E_OK;
}
