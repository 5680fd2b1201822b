// The kernel's own records and the helpers its service files share. Nothing outside platform/kernel
// includes this.
//
// Exactly one context holds the CPU at any instant and every service runs with the IRQ mask bit set
// (kservice), so the records below need no host locking: a switch happens only inside switch_to.
#pragma once

#include <csetjmp>
#include <type_traits>

#include "kernel.h"

struct cpu_ctx;

namespace kern {

struct tcb;
struct mtx_cb;

// A CPU context that runs task activations one after another. An activation that ends unwinds to the
// context's top and the context waits in a pool for the next activation of any task; so does one
// that was terminated while it waited in a kernel service, when its context is next used. A context
// parked inside an interrupt vector keeps the board's record of that interrupt and is never reused.
struct kctx {
  cpu_ctx* ctx = nullptr;
  tcb* task = nullptr;      // the activation it runs now
  jmp_buf top;              // the context's entry frame
  bool in_vector = false;   // where it last handed the CPU over
  bool abandoned = false;   // its activation was terminated: unwind when it next runs
  kctx* next_free = nullptr;
};

// A queue of waiting tasks, in FIFO or priority order (FIFO among equal priorities).
struct wait_queue {
  tcb* head = nullptr;
  tcb* tail = nullptr;
};

// What a waiting task waits on; decides what its leaving the queue early means for the object.
enum wobj_kind : uint8_t {
  WOBJ_NONE = 0,
  WOBJ_SEM,
  WOBJ_FLG,
  WOBJ_SDTQ,
  WOBJ_RDTQ,
  WOBJ_MBX,
  WOBJ_MTX,
  WOBJ_SMBF,
  WOBJ_RMBF,
  WOBJ_MPF,
  WOBJ_MPL,
};

struct tcb {
  bool exists = false;
  ID id = 0;
  ATR atr = 0;
  VP_INT exinf = 0;
  FP task = nullptr;
  PRI ipri = 0;
  SIZE stksz = 0;
  VP stk = nullptr;

  STAT state = TTS_DMT;   // TTS_RDY also while running (the running task is kern::K->run)
  PRI bpri = 0;
  PRI pri = 0;
  UINT actcnt = 0;
  UINT wupcnt = 0;
  UINT suscnt = 0;
  VP_INT stacd = 0;   // the start code of the current activation

  tcb* rq_next = nullptr;
  tcb* rq_prev = nullptr;

  STAT wait = 0;   // TTW_* while waiting
  ID wobjid = 0;
  wobj_kind wkind = WOBJ_NONE;
  void* wobj = nullptr;
  wait_queue* wq = nullptr;
  bool wprio = false;   // the queue is in priority order
  tcb* wq_next = nullptr;
  tcb* wq_prev = nullptr;
  ER wercd = E_OK;

  bool tmo_armed = false;
  uint64_t tmo_at = 0;   // the tick at which the wait ends
  tcb* tmo_next = nullptr;
  tcb* tmo_prev = nullptr;

  // What the wait carries in and out.
  union {
    struct {
      FLGPTN waiptn;
      MODE wfmode;
      FLGPTN relptn;
    } flg;
    VP_INT data;
    T_MSG* msg;
    struct {
      VP buf;
      UINT size;
    } mbf;
    VP blk;
    struct {
      UINT size;
      VP blk;
    } mpl;
  } w{};

  mtx_cb* mtx_held = nullptr;   // the mutexes this task holds, through mtx_cb::held_next

  FP texrtn = nullptr;
  TEXPTN pndptn = 0;
  bool texena = false;

  kctx* kc = nullptr;   // given when the activation first gets the CPU
};

struct mtx_cb {
  bool exists = false;
  ID id = 0;
  ATR atr = 0;
  PRI ceilpri = 0;
  tcb* owner = nullptr;
  mtx_cb* held_next = nullptr;
  wait_queue wq;
};

struct kernel_state {
  bool started = false;
  UINT nest = 0;               // interrupt and exception nesting depth
  bool locked = false;         // loc_cpu
  bool dsp_disabled = false;   // dis_dsp
  bool ctx_assert = false;
  tcb* run = nullptr;   // the task holding the CPU, nullptr while idle

  tcb tsk[TNUM_TSKID];
  tcb* rq_head[TMAX_TPRI + 1] = {};
  tcb* rq_tail[TMAX_TPRI + 1] = {};
  uint64_t rq_map[(TMAX_TPRI + 64) / 64] = {};

  uint64_t tick = 0;           // ticks since start; timeouts run on it
  int64_t systim_offset = 0;   // set_tim moves the system time, never the timeouts
  tcb* tmo_head = nullptr;
  kctx* free_ctx = nullptr;

  mtx_cb mtx[TNUM_MTXID];

  int (*irq_decoder)() = nullptr;
  void (*isr_enter)(INTNO) = nullptr;
  void (*isr_exit)(INTNO) = nullptr;
  void (*dispatch_hook)(ID, ID) = nullptr;
  ER (*int_dis)(INTNO) = nullptr;
  ER (*int_ena)(INTNO) = nullptr;
  FP inh[TNUM_INHNO] = {};
  FP exc[TNUM_EXCNO] = {};
};

// Lives on the heap and is never freed: parked task threads may outlive every destructor.
extern kernel_state* K;

// Brackets every service: an instruction boundary, then the IRQ mask for the service's duration.
// On leaving a task-context service, a pending task exception is delivered.
struct kservice {
  uint32_t psr;
  kservice();
  ~kservice();
  kservice(const kservice&) = delete;
  kservice& operator=(const kservice&) = delete;
};

bool in_ctx();                       // non-task context (handlers, before scheduling)
ER ctx_error(const char* service);   // E_CTX, reported when the context assertion is on
// A task-context service that may wait: E_CTX when the caller could not be put to wait.
bool may_wait();
ER check_tmo(TMO tmo);

tcb* tsk_get(ID id, ER* er);   // TSK_SELF resolves to the running task
void ready_insert(tcb* t);
void ready_remove(tcb* t);
void dispatch_if();   // switches when a more urgent task is ready and allowed
void dispatch_at_irq_exit();
[[noreturn]] void exit_to_next();

// Waits.
void wq_insert(wait_queue* q, tcb* t, bool prio);
void wq_remove(tcb* t);
// wait_begin puts the running task to wait; wait_end hands the CPU over and gives the wait's result.
void wait_begin(STAT cause, ID objid, wobj_kind kind, void* obj, wait_queue* q, bool prio, TMO tmo);
ER wait_end();
ER wait_here(STAT cause, ID objid, wobj_kind kind, void* obj, wait_queue* q, bool prio, TMO tmo);
void wait_complete(tcb* t, ER ercd);   // the wait is satisfied (or ends for good): the task moves on
void wait_cancel(tcb* t, ER ercd);     // leaves early: time-out, rel_wai, ter_tsk, deletion
void wait_delete_all(wait_queue* q);   // E_DLT to every waiter
ID wq_first_id(const wait_queue* q);
void tmo_disarm(tcb* t);
void tmo_expire();

// Priorities.
void set_cur_pri(tcb* t, PRI pri);
void recalc_pri(tcb* t);
void mtx_release_all(tcb* t);
void mtx_waiter_left(mtx_cb* m);
PRI mtx_ceiling_limit(const tcb* t);   // the most urgent ceiling t holds or waits for, or 0

// Leaving early from the objects whose other waiters may then be served.
void mbf_waiter_left(void* mbf);
void mpl_waiter_left(void* mpl);

// Finds an object by id in a table of control blocks with an 'exists' field.
template <class CB, size_t N>
CB* obj_get(CB (&tab)[N], ID id, ER* er) {
  if (id < 1 || static_cast<size_t>(id) > N) {
    *er = E_ID;
    return nullptr;
  }
  CB* cb = &tab[id - 1];
  if (!cb->exists) {
    *er = E_NOEXS;
    return nullptr;
  }
  *er = E_OK;
  return cb;
}

// The id a create service may use: E_ID out of range, E_OBJ when taken.
template <class CB, size_t N>
ER obj_free_id(CB (&tab)[N], ID id) {
  if (id < 1 || static_cast<size_t>(id) > N) return E_ID;
  return tab[id - 1].exists ? E_OBJ : E_OK;
}

// The lowest free id for acre_*, or E_NOID.
template <class CB, size_t N>
ER_ID obj_alloc_id(CB (&tab)[N]) {
  for (size_t i = 0; i < N; ++i)
    if (!tab[i].exists) return static_cast<ID>(i + 1);
  return E_NOID;
}

// Every cre_xxx and acre_xxx has one shape: the context check, the id, the creation packet's check,
// then the object is made. A make that cannot fail returns void; one that can returns its code.
template <class Make, class PK>
ER obj_make(Make make, ID id, const PK* pk) {
  if constexpr (std::is_void_v<std::invoke_result_t<Make, ID, const PK*>>) {
    make(id, pk);
    return E_OK;
  } else {
    return make(id, pk);
  }
}

template <class CB, size_t N, class PK, class Check, class Make>
ER obj_create(const char* service, CB (&tab)[N], ID id, const PK* pk, Check check, Make make) {
  kservice ks;
  if (in_ctx()) return ctx_error(service);
  ER er = obj_free_id(tab, id);
  if (er == E_OK) er = check(pk);
  if (er != E_OK) return er;
  return obj_make(make, id, pk);
}

template <class CB, size_t N, class PK, class Check, class Make>
ER_ID obj_acreate(const char* service, CB (&tab)[N], const PK* pk, Check check, Make make) {
  kservice ks;
  if (in_ctx()) return ctx_error(service);
  ER er = check(pk);
  if (er != E_OK) return er;
  ER_ID id = obj_alloc_id(tab);
  if (id < 0) return id;
  er = obj_make(make, id, pk);
  return er == E_OK ? id : er;
}

}   // namespace kern
