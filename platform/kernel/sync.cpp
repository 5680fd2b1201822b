// Synchronisation and communication: semaphores, event flags, data queues, mailboxes, mutexes and
// message buffers.
#include <cstdlib>
#include <cstring>

#include "kernel_impl.h"

namespace kern {

// Implements the task-facing sync and messaging services on one pattern: look up the record by id,
// serve the call at once if the object's state allows, otherwise park the running task on the
// object's queue. A service that supplies something gives it to the first waiter through that
// task's w union and ends the wait with wait_complete, so the woken service reads its result from
// its own tcb. Task-context services then call dispatch_if; the i-prefixed ones, for handlers, do
// not. Mutexes differ in that their records live in K, and their owners and waiters drive current
// priorities through recalc_pri.
struct sem_cb {
  bool exists = false;
  ATR atr = 0;
  // Above zero only while wq is empty: a signal goes to a waiter first, and a task waits only when
  // the count is zero.
  UINT cnt = 0;
  UINT max = 0;
  wait_queue wq;
};

struct flg_cb {
  bool exists = false;
  ATR atr = 0;
  // The current bits; twai_flg and flg_release zero it when they satisfy a wait on a TA_CLR flag.
  FLGPTN ptn = 0;
  wait_queue wq;
};

struct dtq_cb {
  bool exists = false;
  ATR atr = 0;
  // Zero is allowed: no word is ever stored then, and each one passes directly from sender to
  // receiver.
  UINT cap = 0;
  VP_INT* buf = nullptr;
  bool own = false;   // the kernel allocated the area
  // Index of the oldest word; the next free slot is derived from head and count, so no tail index
  // is kept.
  UINT head = 0;
  UINT count = 0;
  wait_queue swq;   // senders, in the queue's order
  wait_queue rwq;   // receivers, FIFO
};

struct mbx_cb {
  bool exists = false;
  ATR atr = 0;
  // Checked at creation and applied to messages only under TA_MPRI.
  PRI maxmpri = 0;
  // Messages are linked through their own msgque field, not copied, so a queued message's memory
  // must stay valid until it is received.
  T_MSG* head = nullptr;
  T_MSG* tail = nullptr;
  wait_queue wq;
};

struct mbf_cb {
  bool exists = false;
  ATR atr = 0;
  // Not checked against size, so a message may be legal and still never fit the ring; it then
  // passes straight from a waiting sender to a receiver.
  UINT maxmsz = 0;
  SIZE size = 0;
  UB* buf = nullptr;
  bool own = false;
  SIZE head = 0;
  // Bytes occupied, the length in front of each message included.
  SIZE used = 0;
  UINT count = 0;
  wait_queue swq;
  wait_queue rwq;
};

struct sync_state {
  sem_cb sem[TNUM_SEMID];
  flg_cb flg[TNUM_FLGID];
  dtq_cb dtq[TNUM_DTQID];
  mbx_cb mbx[TNUM_MBXID];
  mbf_cb mbf[TNUM_MBFID];
};
// Allocated once and never deleted, so no static destructor takes the records away from tasks
// still parked in a wait.
static sync_state& S = *new sync_state();

// ---- Mutex priority rules ----

static bool mtx_is(const mtx_cb* m, ATR kind) { return (m->atr & 3u) == kind; }

// The most urgent, that is lowest, of the base priority, the ceilings held and the first waiter of
// each inheriting mutex held. Looking at the head alone is enough because tloc_mtx queues those
// waiters in priority order. With base 10, a held ceiling of 7 and an inheriting mutex whose first
// waiter is at 4, the result is 4.
static PRI calc_pri(const tcb* t) {
  PRI p = t->bpri;
  for (const mtx_cb* m = t->mtx_held; m; m = m->held_next) {
    if (mtx_is(m, TA_CEILING) && m->ceilpri < p) p = m->ceilpri;
    if (mtx_is(m, TA_INHERIT) && m->wq.head && m->wq.head->pri < p) p = m->wq.head->pri;
  }
  return p;
}

// Recomputes the task's current priority and carries a change along the chain of owners of the
// inheriting mutexes it waits for.
void recalc_pri(tcb* t) {
  for (;;) {
    PRI np = calc_pri(t);
    // An unchanged priority cannot alter anything further along the chain, so the walk stops here.
    if (np == t->pri) return;
    set_cur_pri(t, np);
    // Only a task that itself waits for a mutex can pass its new priority on to another owner.
    if (!(t->state & TTS_WAI) || t->wkind != WOBJ_MTX) return;
    mtx_cb* m = static_cast<mtx_cb*>(t->wobj);
    if (!mtx_is(m, TA_INHERIT) || !m->owner) return;
    t = m->owner;
  }
}

// Smaller numbers are more urgent and 0 means no ceiling applies, hence the separate test for the
// first one found. A task holding a ceiling of 5 while waiting for one of 3 gets 3.
PRI mtx_ceiling_limit(const tcb* t) {
  PRI limit = 0;
  auto consider = [&](const mtx_cb* m) {
    if (mtx_is(m, TA_CEILING) && (limit == 0 || m->ceilpri < limit)) limit = m->ceilpri;
  };
  for (const mtx_cb* m = t->mtx_held; m; m = m->held_next) consider(m);
  if ((t->state & TTS_WAI) && t->wkind == WOBJ_MTX) consider(static_cast<const mtx_cb*>(t->wobj));
  return limit;
}

// The mutex must have no owner and must not already be on a held list. The recalculation may raise
// the new owner at once, through the ceiling or through waiters still queued.
static void mtx_lock(mtx_cb* m, tcb* t) {
  m->owner = t;
  m->held_next = t->mtx_held;
  t->mtx_held = m;
  recalc_pri(t);
}

// Takes the mutex from its owner and hands it to the first waiter, if any.
static void mtx_unlock(mtx_cb* m) {
  tcb* old = m->owner;
  // Mutexes may be released in any order, so the list is searched through the address of each
  // link; that removes the first entry and a middle one alike.
  for (mtx_cb** p = &old->mtx_held; *p; p = &(*p)->held_next) {
    if (*p == m) {
      *p = m->held_next;
      break;
    }
  }
  m->held_next = nullptr;
  m->owner = nullptr;
  if (tcb* t = m->wq.head) {
    // The waiter leaves the queue before it becomes owner. Otherwise calc_pri could count it as a
    // waiter on its own mutex, and recalc_pri would still see it as waiting for that mutex.
    wait_complete(t, E_OK);
    mtx_lock(m, t);
  }
  // Comes after the unlinking so that this mutex no longer counts. An owner with base 10 and first
  // waiters at 3 and 6 on two inheriting mutexes drops from 3 to 6 on releasing the first, and to
  // 10 on releasing the second.
  recalc_pri(old);
}

// Each pass unlinks the list's head, which is what ends the loop; every mutex goes to its first
// waiter on the way.
void mtx_release_all(tcb* t) {
  while (t->mtx_held) mtx_unlock(t->mtx_held);
}

// The departed waiter may have been the one whose priority the owner inherited. Ceilings do not
// depend on waiters, so other kinds need nothing.
void mtx_waiter_left(mtx_cb* m) {
  if (m->owner && mtx_is(m, TA_INHERIT)) recalc_pri(m->owner);
}

// ---- Event flag condition ----

static bool flg_met(FLGPTN ptn, FLGPTN waiptn, MODE mode) {
  // With pattern 0b0101 and a wait for 0b0011, the OR mode is met by bit 0, while the AND mode is
  // not because bit 1 is missing.
  return (mode & TWF_ORW) ? (ptn & waiptn) != 0 : (ptn & waiptn) == waiptn;
}

// Releases waiters in queue order; a TA_CLR flag is cleared by the first release, which ends it.
static void flg_release(flg_cb* f) {
  tcb* t = f->wq.head;
  while (t) {
    // Saved first because wait_complete takes the task off the queue. A waiter whose condition is
    // not met is passed over and does not hold back those behind it.
    tcb* next = t->wq_next;
    if (flg_met(f->ptn, t->w.flg.waiptn, t->w.flg.wfmode)) {
      // Recorded before a TA_CLR clear, so the waiter learns the pattern that released it and not
      // zero.
      t->w.flg.relptn = f->ptn;
      wait_complete(t, E_OK);
      if (f->atr & TA_CLR) {
        f->ptn = 0;
        return;
      }
    }
    t = next;
  }
}

// ---- Data queue ring ----

static void dtq_push(dtq_cb* q, VP_INT data) {
  // The caller must have checked for a free slot, which also rules out a modulo by a zero cap.
  // With cap 4, head 3 and count 2 the stored words sit at 3 and 0, and the new one goes to (3 +
  // 2) % 4 = 1.
  q->buf[(q->head + q->count) % q->cap] = data;
  q->count++;
}

// Needs count above zero; an empty queue is not detected here.
static VP_INT dtq_pop(dtq_cb* q) {
  VP_INT data = q->buf[q->head];
  q->head = (q->head + 1) % q->cap;
  q->count--;
  return data;
}

// ---- Message buffer ring: each message is its length (a UINT) followed by its bytes ----

static void mbf_copy_in(mbf_cb* b, SIZE at, const void* src, SIZE n) {
  const UB* s = static_cast<const UB*>(src);
  // Wraps byte by byte, so a message, or even its length field, may straddle the end of the ring.
  for (SIZE i = 0; i < n; ++i) b->buf[(at + i) % b->size] = s[i];
}

static void mbf_copy_out(const mbf_cb* b, SIZE at, void* dst, SIZE n) {
  UB* d = static_cast<UB*>(dst);
  for (SIZE i = 0; i < n; ++i) d[i] = b->buf[(at + i) % b->size];
}

// The length field needs room too. With a 4-byte UINT, 10 free bytes take a message of 6 but not
// one of 7. A ring of size 0 fits nothing, which keeps mbf_put from dividing by zero.
static bool mbf_fits(const mbf_cb* b, UINT msgsz) { return b->size - b->used >= sizeof(UINT) + msgsz; }

// Call only after mbf_fits. With size 16, head 10, an empty ring and a 4-byte UINT, a 5-byte
// message puts its length at 10 to 13 and its bytes at 14, 15, 0, 1 and 2; used becomes 9.
static void mbf_put(mbf_cb* b, const void* msg, UINT msgsz) {
  SIZE at = (b->head + b->used) % b->size;
  mbf_copy_in(b, at, &msgsz, sizeof msgsz);
  mbf_copy_in(b, (at + sizeof msgsz) % b->size, msg, msgsz);
  b->used += sizeof msgsz + msgsz;
  b->count++;
}

// Copies as many bytes as the stored length says, so msg must have room for maxmsz. Head and used
// move by the length field and the bytes together, mirroring mbf_put.
static UINT mbf_take(mbf_cb* b, void* msg) {
  UINT msgsz;
  mbf_copy_out(b, b->head, &msgsz, sizeof msgsz);
  mbf_copy_out(b, (b->head + sizeof msgsz) % b->size, msg, msgsz);
  b->head = (b->head + sizeof msgsz + msgsz) % b->size;
  b->used -= sizeof msgsz + msgsz;
  b->count--;
  return msgsz;
}

// Senders are served strictly in queue order: one that does not fit holds back those behind it.
static void mbf_serve_senders(mbf_cb* b) {
  while (tcb* t = b->swq.head) {
    if (!mbf_fits(b, t->w.mbf.size)) return;
    mbf_put(b, t->w.mbf.buf, t->w.mbf.size);
    wait_complete(t, E_OK);
  }
}

// When a sender at the head leaves early, a smaller message behind it may now fit, so the queue is
// tried again.
void mbf_waiter_left(void* mbf) { mbf_serve_senders(static_cast<mbf_cb*>(mbf)); }

}   // namespace kern

using namespace kern;

// ---- Semaphores ----

static ER sem_check(const T_CSEM* c) {
  if (!c) return E_PAR;
  if (c->sematr & ~TA_TPRI) return E_RSATR;
  // The initial count may equal the maximum but not exceed it, so cnt <= max holds from the start.
  if (c->maxsem == 0 || c->maxsem > TMAX_MAXSEM || c->isemcnt > c->maxsem) return E_PAR;
  return E_OK;
}

// Relies on obj_create or obj_acreate having validated both the packet and the id. The whole
// record is reset first, so nothing survives from a deleted semaphore with the same id.
static void sem_make(ID id, const T_CSEM* c) {
  sem_cb* s = &S.sem[id - 1];
  *s = sem_cb();
  s->exists = true;
  s->atr = c->sematr;
  s->cnt = c->isemcnt;
  s->max = c->maxsem;
}

ER cre_sem(ID semid, const T_CSEM* pk_csem) {
  return obj_create("cre_sem", S.sem, semid, pk_csem, sem_check, sem_make);
}

ER_ID acre_sem(const T_CSEM* pk_csem) { return obj_acreate("acre_sem", S.sem, pk_csem, sem_check, sem_make); }

ER del_sem(ID semid) {
  kservice ks;
  if (in_ctx()) return ctx_error("del_sem");
  ER er;
  sem_cb* s = obj_get(S.sem, semid, &er);
  if (!s) return er;
  s->exists = false;
  wait_delete_all(&s->wq);
  dispatch_if();
  return E_OK;
}

static ER sem_signal(ID semid) {
  ER er;
  sem_cb* s = obj_get(S.sem, semid, &er);
  if (!s) return er;
  if (s->wq.head) {
    // The unit goes directly to the waiter and cnt stays at zero, so no other task can take it
    // before the waiter runs.
    wait_complete(s->wq.head, E_OK);
  } else if (s->cnt < s->max) {
    s->cnt++;
  } else {
    return E_QOVR;
  }
  return E_OK;
}

ER sig_sem(ID semid) {
  kservice ks;
  if (in_ctx()) return ctx_error("sig_sem");
  ER er = sem_signal(semid);
  dispatch_if();
  return er;
}

ER isig_sem(ID semid) {
  kservice ks;
  // Handlers only. The released task is made ready but no switch is requested here, unlike in
  // sig_sem.
  if (!in_ctx()) return ctx_error("isig_sem");
  return sem_signal(semid);
}

ER twai_sem(ID semid, TMO tmout) {
  kservice ks;
  if (in_ctx()) return ctx_error("wai_sem");
  ER er = check_tmo(tmout);
  if (er != E_OK) return er;
  sem_cb* s = obj_get(S.sem, semid, &er);
  if (!s) return er;
  if (s->cnt > 0) {
    s->cnt--;
    return E_OK;
  }
  // Polling is answered before may_wait, so a caller that may not wait still gets E_TMOUT and not
  // a context error.
  if (tmout == TMO_POL) return E_TMOUT;
  if (!may_wait()) return ctx_error("wai_sem");
  return wait_here(TTW_SEM, semid, WOBJ_SEM, s, &s->wq, (s->atr & TA_TPRI) != 0, tmout);
}

ER wai_sem(ID semid) { return twai_sem(semid, TMO_FEVR); }
ER pol_sem(ID semid) { return twai_sem(semid, TMO_POL); }

ER ref_sem(ID semid, T_RSEM* pk_rsem) {
  kservice ks;
  if (in_ctx()) return ctx_error("ref_sem");
  if (!pk_rsem) return E_PAR;
  ER er;
  sem_cb* s = obj_get(S.sem, semid, &er);
  if (!s) return er;
  pk_rsem->wtskid = wq_first_id(&s->wq);
  pk_rsem->semcnt = s->cnt;
  return E_OK;
}

// ---- Event flags ----

static ER flg_check(const T_CFLG* c) {
  if (!c) return E_PAR;
  if (c->flgatr & ~(TA_TPRI | TA_WMUL | TA_CLR)) return E_RSATR;
  return E_OK;
}

static void flg_make(ID id, const T_CFLG* c) {
  flg_cb* f = &S.flg[id - 1];
  *f = flg_cb();
  f->exists = true;
  f->atr = c->flgatr;
  f->ptn = c->iflgptn;
}

ER cre_flg(ID flgid, const T_CFLG* pk_cflg) {
  return obj_create("cre_flg", S.flg, flgid, pk_cflg, flg_check, flg_make);
}

ER_ID acre_flg(const T_CFLG* pk_cflg) { return obj_acreate("acre_flg", S.flg, pk_cflg, flg_check, flg_make); }

ER del_flg(ID flgid) {
  kservice ks;
  if (in_ctx()) return ctx_error("del_flg");
  ER er;
  flg_cb* f = obj_get(S.flg, flgid, &er);
  if (!f) return er;
  f->exists = false;
  wait_delete_all(&f->wq);
  dispatch_if();
  return E_OK;
}

static ER flg_set(ID flgid, FLGPTN setptn) {
  ER er;
  flg_cb* f = obj_get(S.flg, flgid, &er);
  if (!f) return er;
  // Bits are only added here; flg_release then compares the combined pattern with each waiter, so
  // a wait can be met by several calls together.
  f->ptn |= setptn;
  flg_release(f);
  return E_OK;
}

ER set_flg(ID flgid, FLGPTN setptn) {
  kservice ks;
  if (in_ctx()) return ctx_error("set_flg");
  ER er = flg_set(flgid, setptn);
  dispatch_if();
  return er;
}

ER iset_flg(ID flgid, FLGPTN setptn) {
  kservice ks;
  if (!in_ctx()) return ctx_error("iset_flg");
  return flg_set(flgid, setptn);
}

ER clr_flg(ID flgid, FLGPTN clrptn) {
  kservice ks;
  if (in_ctx()) return ctx_error("clr_flg");
  ER er;
  flg_cb* f = obj_get(S.flg, flgid, &er);
  if (!f) return er;
  // The argument is a mask of bits to keep: a pattern of 0b0111 with clrptn 0b0101 becomes 0b0101.
  // Clearing cannot satisfy a wait, so no waiter is examined.
  f->ptn &= clrptn;
  return E_OK;
}

ER twai_flg(ID flgid, FLGPTN waiptn, MODE wfmode, FLGPTN* p_flgptn, TMO tmout) {
  kservice ks;
  if (in_ctx()) return ctx_error("wai_flg");
  ER er = check_tmo(tmout);
  if (er != E_OK) return er;
  // An empty wait pattern is refused: in AND mode it would always be met, and in OR mode never.
  if (waiptn == 0 || (wfmode & ~TWF_ORW) || !p_flgptn) return E_PAR;
  flg_cb* f = obj_get(S.flg, flgid, &er);
  if (!f) return er;
  // Without TA_WMUL a second waiter is refused before the pattern is looked at, so even a poll
  // gets E_ILUSE.
  if (!(f->atr & TA_WMUL) && f->wq.head) return E_ILUSE;
  if (flg_met(f->ptn, waiptn, wfmode)) {
    *p_flgptn = f->ptn;
    if (f->atr & TA_CLR) f->ptn = 0;
    return E_OK;
  }
  if (tmout == TMO_POL) return E_TMOUT;
  if (!may_wait()) return ctx_error("wai_flg");
  tcb* t = K->run;
  // The condition is stored in the tcb before waiting because flg_release evaluates it there on
  // behalf of the parked task.
  t->w.flg.waiptn = waiptn;
  t->w.flg.wfmode = wfmode;
  t->w.flg.relptn = 0;
  er = wait_here(TTW_FLG, flgid, WOBJ_FLG, f, &f->wq, (f->atr & TA_TPRI) != 0, tmout);
  if (er == E_OK) *p_flgptn = t->w.flg.relptn;
  return er;
}

ER wai_flg(ID flgid, FLGPTN waiptn, MODE wfmode, FLGPTN* p_flgptn) {
  return twai_flg(flgid, waiptn, wfmode, p_flgptn, TMO_FEVR);
}
ER pol_flg(ID flgid, FLGPTN waiptn, MODE wfmode, FLGPTN* p_flgptn) {
  return twai_flg(flgid, waiptn, wfmode, p_flgptn, TMO_POL);
}

ER ref_flg(ID flgid, T_RFLG* pk_rflg) {
  kservice ks;
  if (in_ctx()) return ctx_error("ref_flg");
  if (!pk_rflg) return E_PAR;
  ER er;
  flg_cb* f = obj_get(S.flg, flgid, &er);
  if (!f) return er;
  pk_rflg->wtskid = wq_first_id(&f->wq);
  pk_rflg->flgptn = f->ptn;
  return E_OK;
}

// ---- Data queues ----

static ER dtq_check(const T_CDTQ* c) {
  if (!c) return E_PAR;
  if (c->dtqatr & ~TA_TPRI) return E_RSATR;
  return E_OK;
}

static ER dtq_make(ID id, const T_CDTQ* c) {
  dtq_cb* q = &S.dtq[id - 1];
  VP_INT* buf = static_cast<VP_INT*>(c->dtq);
  bool own = false;
  // An area is allocated only when the caller gave none and the capacity is above zero. Failure
  // returns before the record is touched, so the id stays free.
  if (!buf && c->dtqcnt > 0) {
    buf = static_cast<VP_INT*>(calloc(c->dtqcnt, sizeof(VP_INT)));
    if (!buf) return E_NOMEM;
    own = true;
  }
  *q = dtq_cb();
  q->exists = true;
  q->atr = c->dtqatr;
  q->cap = c->dtqcnt;
  q->buf = buf;
  q->own = own;
  return E_OK;
}

ER cre_dtq(ID dtqid, const T_CDTQ* pk_cdtq) {
  return obj_create("cre_dtq", S.dtq, dtqid, pk_cdtq, dtq_check, dtq_make);
}

ER_ID acre_dtq(const T_CDTQ* pk_cdtq) { return obj_acreate("acre_dtq", S.dtq, pk_cdtq, dtq_check, dtq_make); }

ER del_dtq(ID dtqid) {
  kservice ks;
  if (in_ctx()) return ctx_error("del_dtq");
  ER er;
  dtq_cb* q = obj_get(S.dtq, dtqid, &er);
  if (!q) return er;
  q->exists = false;
  // An area supplied by the caller is left to the caller.
  if (q->own) free(q->buf);
  q->buf = nullptr;
  wait_delete_all(&q->swq);
  wait_delete_all(&q->rwq);
  dispatch_if();
  return E_OK;
}

// Puts the word into the queue or a waiting receiver's hands; false when neither can take it.
static bool dtq_offer(dtq_cb* q, VP_INT data) {
  // A receiver waits only while the queue is empty, so handing it the word directly cannot
  // overtake a stored one.
  if (tcb* r = q->rwq.head) {
    r->w.data = data;
    wait_complete(r, E_OK);
    return true;
  }
  if (q->count < q->cap) {
    dtq_push(q, data);
    return true;
  }
  return false;
}

static ER dtq_send(ID dtqid, VP_INT data, TMO tmout, const char* service) {
  ER er = check_tmo(tmout);
  if (er != E_OK) return er;
  dtq_cb* q = obj_get(S.dtq, dtqid, &er);
  if (!q) return er;
  // Waiting senders come first: a newcomer does not even try the queue while one is parked, which
  // keeps the words in order.
  if (!q->swq.head && dtq_offer(q, data)) return E_OK;
  if (tmout == TMO_POL) return E_TMOUT;
  if (!may_wait()) return ctx_error(service);
  // The word travels in the tcb until a receiver collects it or moves it into the queue.
  K->run->w.data = data;
  return wait_here(TTW_SDTQ, dtqid, WOBJ_SDTQ, q, &q->swq, (q->atr & TA_TPRI) != 0, tmout);
}

ER tsnd_dtq(ID dtqid, VP_INT data, TMO tmout) {
  kservice ks;
  if (in_ctx()) return ctx_error("snd_dtq");
  ER er = dtq_send(dtqid, data, tmout, "snd_dtq");
  dispatch_if();
  return er;
}

ER snd_dtq(ID dtqid, VP_INT data) { return tsnd_dtq(dtqid, data, TMO_FEVR); }
ER psnd_dtq(ID dtqid, VP_INT data) { return tsnd_dtq(dtqid, data, TMO_POL); }

ER ipsnd_dtq(ID dtqid, VP_INT data) {
  kservice ks;
  if (!in_ctx()) return ctx_error("ipsnd_dtq");
  return dtq_send(dtqid, data, TMO_POL, "ipsnd_dtq");
}

// A forced send never waits: a full queue loses its oldest word.
static ER dtq_force(ID dtqid, VP_INT data) {
  ER er;
  dtq_cb* q = obj_get(S.dtq, dtqid, &er);
  if (!q) return er;
  // With no storage there is no oldest word to drop, so the forced send is refused even if a
  // receiver is waiting.
  if (q->cap == 0) return E_ILUSE;
  if (dtq_offer(q, data)) return E_OK;
  // Reached only when the queue is full and nobody is receiving. With cap 3 holding A, B, C,
  // forcing D leaves B, C, D. Parked senders stay parked.
  dtq_pop(q);
  dtq_push(q, data);
  return E_OK;
}

ER fsnd_dtq(ID dtqid, VP_INT data) {
  kservice ks;
  if (in_ctx()) return ctx_error("fsnd_dtq");
  ER er = dtq_force(dtqid, data);
  dispatch_if();
  return er;
}

ER ifsnd_dtq(ID dtqid, VP_INT data) {
  kservice ks;
  if (!in_ctx()) return ctx_error("ifsnd_dtq");
  return dtq_force(dtqid, data);
}

ER trcv_dtq(ID dtqid, VP_INT* p_data, TMO tmout) {
  kservice ks;
  if (in_ctx()) return ctx_error("rcv_dtq");
  ER er = check_tmo(tmout);
  if (er != E_OK) return er;
  if (!p_data) return E_PAR;
  dtq_cb* q = obj_get(S.dtq, dtqid, &er);
  if (!q) return er;
  if (q->count > 0) {
    *p_data = dtq_pop(q);
    // The pop has just freed a slot, so the first parked sender's word goes in at the back, behind
    // all the words stored before it.
    if (tcb* snd = q->swq.head) {
      dtq_push(q, snd->w.data);
      wait_complete(snd, E_OK);
    }
    dispatch_if();
    return E_OK;
  }
  if (tcb* snd = q->swq.head) {   // a queue without room: straight from the sender
    *p_data = snd->w.data;
    wait_complete(snd, E_OK);
    dispatch_if();
    return E_OK;
  }
  if (tmout == TMO_POL) return E_TMOUT;
  if (!may_wait()) return ctx_error("rcv_dtq");
  tcb* t = K->run;
  er = wait_here(TTW_RDTQ, dtqid, WOBJ_RDTQ, q, &q->rwq, false, tmout);
  // The word was placed in this tcb by dtq_offer; after a time-out or deletion p_data is left
  // untouched.
  if (er == E_OK) *p_data = t->w.data;
  return er;
}

ER rcv_dtq(ID dtqid, VP_INT* p_data) { return trcv_dtq(dtqid, p_data, TMO_FEVR); }
ER prcv_dtq(ID dtqid, VP_INT* p_data) { return trcv_dtq(dtqid, p_data, TMO_POL); }

ER ref_dtq(ID dtqid, T_RDTQ* pk_rdtq) {
  kservice ks;
  if (in_ctx()) return ctx_error("ref_dtq");
  if (!pk_rdtq) return E_PAR;
  ER er;
  dtq_cb* q = obj_get(S.dtq, dtqid, &er);
  if (!q) return er;
  pk_rdtq->stskid = wq_first_id(&q->swq);
  pk_rdtq->rtskid = wq_first_id(&q->rwq);
  pk_rdtq->sdtqcnt = q->count;
  return E_OK;
}

// ---- Mailboxes ----

static ER mbx_check(const T_CMBX* c) {
  if (!c) return E_PAR;
  if (c->mbxatr & ~(TA_TPRI | TA_MPRI)) return E_RSATR;
  if ((c->mbxatr & TA_MPRI) && (c->maxmpri < TMIN_MPRI || c->maxmpri > TMAX_MPRI)) return E_PAR;
  return E_OK;
}

static void mbx_make(ID id, const T_CMBX* c) {
  mbx_cb* b = &S.mbx[id - 1];
  *b = mbx_cb();
  b->exists = true;
  b->atr = c->mbxatr;
  b->maxmpri = c->maxmpri;
}

ER cre_mbx(ID mbxid, const T_CMBX* pk_cmbx) {
  return obj_create("cre_mbx", S.mbx, mbxid, pk_cmbx, mbx_check, mbx_make);
}

ER_ID acre_mbx(const T_CMBX* pk_cmbx) { return obj_acreate("acre_mbx", S.mbx, pk_cmbx, mbx_check, mbx_make); }

ER del_mbx(ID mbxid) {
  kservice ks;
  if (in_ctx()) return ctx_error("del_mbx");
  ER er;
  mbx_cb* b = obj_get(S.mbx, mbxid, &er);
  if (!b) return er;
  b->exists = false;
  wait_delete_all(&b->wq);
  dispatch_if();
  return E_OK;
}

// Valid only for a message that really starts as a T_MSG_PRI, which senders to a TA_MPRI mailbox
// must supply.
static PRI msg_pri(const T_MSG* m) { return reinterpret_cast<const T_MSG_PRI*>(m)->msgpri; }

ER snd_mbx(ID mbxid, T_MSG* pk_msg) {
  kservice ks;
  if (in_ctx()) return ctx_error("snd_mbx");
  if (!pk_msg) return E_PAR;
  ER er;
  mbx_cb* b = obj_get(S.mbx, mbxid, &er);
  if (!b) return er;
  bool prio = (b->atr & TA_MPRI) != 0;
  // The priority field is read only for a TA_MPRI mailbox, since plain messages need not have one.
  if (prio && (msg_pri(pk_msg) < TMIN_MPRI || msg_pri(pk_msg) > b->maxmpri)) return E_PAR;
  if (tcb* r = b->wq.head) {
    r->w.msg = pk_msg;
    wait_complete(r, E_OK);
    dispatch_if();
    return E_OK;
  }
  if (prio) {
    // Behind every message of its priority or a more urgent one.
    T_MSG** at = &b->head;
    while (*at && msg_pri(*at) <= msg_pri(pk_msg)) at = &(*at)->msgque;
    // With priorities 1, 3, 3, 5 queued, a new 3 goes in just before the 5, so equal priorities
    // stay in sending order.
    pk_msg->msgque = *at;
    *at = pk_msg;
    if (!pk_msg->msgque) b->tail = pk_msg;
  } else {
    pk_msg->msgque = nullptr;
    if (b->tail)
      b->tail->msgque = pk_msg;
    else
      b->head = pk_msg;
    b->tail = pk_msg;
  }
  return E_OK;
}

ER trcv_mbx(ID mbxid, T_MSG** ppk_msg, TMO tmout) {
  kservice ks;
  if (in_ctx()) return ctx_error("rcv_mbx");
  ER er = check_tmo(tmout);
  if (er != E_OK) return er;
  if (!ppk_msg) return E_PAR;
  mbx_cb* b = obj_get(S.mbx, mbxid, &er);
  if (!b) return er;
  if (T_MSG* m = b->head) {
    b->head = m->msgque;
    // The tail must be dropped with the last message, or the next FIFO send would link onto a
    // message already handed out.
    if (!b->head) b->tail = nullptr;
    *ppk_msg = m;
    return E_OK;
  }
  if (tmout == TMO_POL) return E_TMOUT;
  if (!may_wait()) return ctx_error("rcv_mbx");
  tcb* t = K->run;
  er = wait_here(TTW_MBX, mbxid, WOBJ_MBX, b, &b->wq, (b->atr & TA_TPRI) != 0, tmout);
  if (er == E_OK) *ppk_msg = t->w.msg;
  return er;
}

ER rcv_mbx(ID mbxid, T_MSG** ppk_msg) { return trcv_mbx(mbxid, ppk_msg, TMO_FEVR); }
ER prcv_mbx(ID mbxid, T_MSG** ppk_msg) { return trcv_mbx(mbxid, ppk_msg, TMO_POL); }

ER ref_mbx(ID mbxid, T_RMBX* pk_rmbx) {
  kservice ks;
  if (in_ctx()) return ctx_error("ref_mbx");
  if (!pk_rmbx) return E_PAR;
  ER er;
  mbx_cb* b = obj_get(S.mbx, mbxid, &er);
  if (!b) return er;
  pk_rmbx->wtskid = wq_first_id(&b->wq);
  // A peek: the message stays queued, and the pointer is null when the mailbox is empty.
  pk_rmbx->pk_msg = b->head;
  return E_OK;
}

// ---- Mutexes ----

static ER mtx_check(const T_CMTX* c) {
  if (!c) return E_PAR;
  if (c->mtxatr & ~3u) return E_RSATR;
  if ((c->mtxatr & 3u) == TA_CEILING && (c->ceilpri < TMIN_TPRI || c->ceilpri > TMAX_TPRI)) return E_PAR;
  return E_OK;
}

static void mtx_make(ID id, const T_CMTX* c) {
  mtx_cb* m = &K->mtx[id - 1];
  *m = mtx_cb();
  m->exists = true;
  m->id = id;
  m->atr = c->mtxatr;
  m->ceilpri = c->ceilpri;
}

ER cre_mtx(ID mtxid, const T_CMTX* pk_cmtx) {
  return obj_create("cre_mtx", K->mtx, mtxid, pk_cmtx, mtx_check, mtx_make);
}

ER_ID acre_mtx(const T_CMTX* pk_cmtx) { return obj_acreate("acre_mtx", K->mtx, pk_cmtx, mtx_check, mtx_make); }

ER del_mtx(ID mtxid) {
  kservice ks;
  if (in_ctx()) return ctx_error("del_mtx");
  ER er;
  mtx_cb* m = obj_get(K->mtx, mtxid, &er);
  if (!m) return er;
  m->exists = false;
  wait_delete_all(&m->wq);
  // The mutex is taken off the owner's held list, as calc_pri and mtx_release_all would otherwise
  // still follow it; the owner then loses any priority it had from this mutex.
  if (tcb* owner = m->owner) {
    for (mtx_cb** p = &owner->mtx_held; *p; p = &(*p)->held_next) {
      if (*p == m) {
        *p = m->held_next;
        break;
      }
    }
    m->owner = nullptr;
    recalc_pri(owner);
  }
  dispatch_if();
  return E_OK;
}

ER tloc_mtx(ID mtxid, TMO tmout) {
  kservice ks;
  if (in_ctx()) return ctx_error("loc_mtx");
  ER er = check_tmo(tmout);
  if (er != E_OK) return er;
  mtx_cb* m = obj_get(K->mtx, mtxid, &er);
  if (!m) return er;
  tcb* t = K->run;
  // Compares the base priority, not the current one: a task with base 4 may not lock a mutex with
  // ceiling 5, while one with base 5 may.
  if (mtx_is(m, TA_CEILING) && t->bpri < m->ceilpri) return E_ILUSE;
  if (!m->owner) {
    mtx_lock(m, t);
    dispatch_if();
    return E_OK;
  }
  // Locking is not recursive; without this test the owner would wait for itself.
  if (m->owner == t) return E_ILUSE;
  if (tmout == TMO_POL) return E_TMOUT;
  if (!may_wait()) return ctx_error("loc_mtx");
  wait_begin(TTW_MTX, mtxid, WOBJ_MTX, m, &m->wq, !mtx_is(m, TA_TFIFO), tmout);
  // Done between queueing and handing over the CPU: the waiter must be in the queue for calc_pri
  // to see it, and the owner must be raised before the next task is chosen.
  if (mtx_is(m, TA_INHERIT)) recalc_pri(m->owner);
  return wait_end();
}

ER loc_mtx(ID mtxid) { return tloc_mtx(mtxid, TMO_FEVR); }
ER ploc_mtx(ID mtxid) { return tloc_mtx(mtxid, TMO_POL); }

ER unl_mtx(ID mtxid) {
  kservice ks;
  if (in_ctx()) return ctx_error("unl_mtx");
  ER er;
  mtx_cb* m = obj_get(K->mtx, mtxid, &er);
  if (!m) return er;
  // Only the owner may unlock, and an unowned mutex is refused the same way.
  if (m->owner != K->run) return E_ILUSE;
  mtx_unlock(m);
  dispatch_if();
  return E_OK;
}

ER ref_mtx(ID mtxid, T_RMTX* pk_rmtx) {
  kservice ks;
  if (in_ctx()) return ctx_error("ref_mtx");
  if (!pk_rmtx) return E_PAR;
  ER er;
  mtx_cb* m = obj_get(K->mtx, mtxid, &er);
  if (!m) return er;
  pk_rmtx->htskid = m->owner ? m->owner->id : TSK_NONE;
  pk_rmtx->wtskid = wq_first_id(&m->wq);
  return E_OK;
}

// ---- Message buffers ----

static ER mbf_check(const T_CMBF* c) {
  if (!c) return E_PAR;
  if (c->mbfatr & ~TA_TPRI) return E_RSATR;
  if (c->maxmsz == 0) return E_PAR;
  // A ring that exists at all must hold at least a length field and one byte; size 0 is allowed
  // and means direct transfer only.
  if (c->mbfsz > 0 && c->mbfsz < sizeof(UINT) + 1) return E_PAR;
  return E_OK;
}

static ER mbf_make(ID id, const T_CMBF* c) {
  mbf_cb* b = &S.mbf[id - 1];
  UB* buf = static_cast<UB*>(c->mbf);
  bool own = false;
  if (!buf && c->mbfsz > 0) {
    buf = static_cast<UB*>(malloc(c->mbfsz));
    if (!buf) return E_NOMEM;
    own = true;
  }
  *b = mbf_cb();
  b->exists = true;
  b->atr = c->mbfatr;
  b->maxmsz = c->maxmsz;
  b->size = c->mbfsz;
  b->buf = buf;
  b->own = own;
  return E_OK;
}

ER cre_mbf(ID mbfid, const T_CMBF* pk_cmbf) {
  return obj_create("cre_mbf", S.mbf, mbfid, pk_cmbf, mbf_check, mbf_make);
}

ER_ID acre_mbf(const T_CMBF* pk_cmbf) { return obj_acreate("acre_mbf", S.mbf, pk_cmbf, mbf_check, mbf_make); }

ER del_mbf(ID mbfid) {
  kservice ks;
  if (in_ctx()) return ctx_error("del_mbf");
  ER er;
  mbf_cb* b = obj_get(S.mbf, mbfid, &er);
  if (!b) return er;
  b->exists = false;
  if (b->own) free(b->buf);
  b->buf = nullptr;
  wait_delete_all(&b->swq);
  wait_delete_all(&b->rwq);
  dispatch_if();
  return E_OK;
}

ER tsnd_mbf(ID mbfid, VP msg, UINT msgsz, TMO tmout) {
  kservice ks;
  if (in_ctx()) return ctx_error("snd_mbf");
  ER er = check_tmo(tmout);
  if (er != E_OK) return er;
  if (!msg) return E_PAR;
  mbf_cb* b = obj_get(S.mbf, mbfid, &er);
  if (!b) return er;
  // This bound is what a receiver relies on: the copy into its area has no other limit, so that
  // area must hold maxmsz bytes.
  if (msgsz == 0 || msgsz > b->maxmsz) return E_PAR;
  if (tcb* r = b->rwq.head) {
    memcpy(r->w.mbf.buf, msg, msgsz);
    r->w.mbf.size = msgsz;
    wait_complete(r, E_OK);
    dispatch_if();
    return E_OK;
  }
  // A message that would fit still waits behind parked senders, so a small one cannot overtake a
  // large one.
  if (!b->swq.head && b->size > 0 && mbf_fits(b, msgsz)) {
    mbf_put(b, msg, msgsz);
    return E_OK;
  }
  if (tmout == TMO_POL) return E_TMOUT;
  if (!may_wait()) return ctx_error("snd_mbf");
  tcb* t = K->run;
  // Only the address is kept, so the sender's message must stay intact until the wait ends.
  t->w.mbf.buf = msg;
  t->w.mbf.size = msgsz;
  return wait_here(TTW_SMBF, mbfid, WOBJ_SMBF, b, &b->swq, (b->atr & TA_TPRI) != 0, tmout);
}

ER snd_mbf(ID mbfid, VP msg, UINT msgsz) { return tsnd_mbf(mbfid, msg, msgsz, TMO_FEVR); }
ER psnd_mbf(ID mbfid, VP msg, UINT msgsz) { return tsnd_mbf(mbfid, msg, msgsz, TMO_POL); }

ER_UINT trcv_mbf(ID mbfid, VP msg, TMO tmout) {
  kservice ks;
  if (in_ctx()) return ctx_error("rcv_mbf");
  ER er = check_tmo(tmout);
  if (er != E_OK) return er;
  if (!msg) return E_PAR;
  mbf_cb* b = obj_get(S.mbf, mbfid, &er);
  if (!b) return er;
  if (b->count > 0) {
    UINT n = mbf_take(b, msg);
    // One receive can let in several senders: with a 4-byte UINT, taking a 12-byte message frees
    // 16 bytes, enough for two waiting messages of 4 bytes.
    mbf_serve_senders(b);
    dispatch_if();
    return static_cast<ER_UINT>(n);
  }
  if (tcb* snd = b->swq.head) {   // a buffer without room: straight from the sender
    UINT n = snd->w.mbf.size;
    memcpy(msg, snd->w.mbf.buf, n);
    wait_complete(snd, E_OK);
    dispatch_if();
    return static_cast<ER_UINT>(n);
  }
  if (tmout == TMO_POL) return E_TMOUT;
  if (!may_wait()) return ctx_error("rcv_mbf");
  tcb* t = K->run;
  t->w.mbf.buf = msg;
  t->w.mbf.size = 0;
  er = wait_here(TTW_RMBF, mbfid, WOBJ_RMBF, b, &b->rwq, false, tmout);
  // The sender stored the length after copying into msg. It is at least 1, so it cannot be
  // confused with an error code.
  return er == E_OK ? static_cast<ER_UINT>(t->w.mbf.size) : er;
}

ER_UINT rcv_mbf(ID mbfid, VP msg) { return trcv_mbf(mbfid, msg, TMO_FEVR); }
ER_UINT prcv_mbf(ID mbfid, VP msg) { return trcv_mbf(mbfid, msg, TMO_POL); }

ER ref_mbf(ID mbfid, T_RMBF* pk_rmbf) {
  kservice ks;
  if (in_ctx()) return ctx_error("ref_mbf");
  if (!pk_rmbf) return E_PAR;
  ER er;
  mbf_cb* b = obj_get(S.mbf, mbfid, &er);
  if (!b) return er;
  pk_rmbf->stskid = wq_first_id(&b->swq);
  pk_rmbf->rtskid = wq_first_id(&b->rwq);
  pk_rmbf->smsgcnt = b->count;
  // Raw free bytes, not the largest message that fits: the next message also needs sizeof(UINT) of
  // them for its length.
  pk_rmbf->fmbfsz = b->size - b->used;
  return E_OK;
}
