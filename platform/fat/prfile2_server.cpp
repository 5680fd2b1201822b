// The library's server task "prfile2": every call is a request through one mailbox, and the
// caller sleeps until the server has carried it out and woken it. The request lives in the caller's
// frame, so a caller must not be ended while its request is out: a task about to be stopped is held
// at its next call instead (see prf2_hold).
#include "platform/fat/prfile2.h"

#include "platform/fat/fat_volume.h"
#include "platform/fat/prfile2_kernel.h"

namespace {

constexpr PRI kServerPriority = 50;
constexpr SIZE kServerStack = 8192;

struct request {
  T_MSG head;   // first: the mailbox links requests through it
  prf2_job_fn fn;
  void* ctx;
  int* err;
  int result;
  ID caller;
  volatile bool done;
};

ER_ID k_cre_tsk(const T_CTSK* c, const char*) { return acre_tsk(c); }
const prf2_kernel_binding kDirect = {k_cre_tsk, act_tsk, get_tid, slp_tsk, wup_tsk, acre_mbx, snd_mbx, rcv_mbx};

const prf2_kernel_binding* g_k = &kDirect;
ID g_server = 0, g_mbx = 0;
// Per task: held at its next call (it sleeps there until it is ended or let go), and a request of
// it out at the server.
volatile uint8_t g_held[PRF2_MAX_CALLERS];
volatile uint8_t g_in_call[PRF2_MAX_CALLERS];

bool counted(ID id) { return id > 0 && id < PRF2_MAX_CALLERS; }

void server_task(VP_INT) {
  for (;;) {
    T_MSG* m;
    if (g_k->rcv_mbx(g_mbx, &m) != E_OK) continue;
    auto* r = reinterpret_cast<request*>(m);
    r->result = r->fn(r->ctx, r->err);
    r->done = true;
    ID caller = r->caller;
    if (counted(caller)) g_in_call[caller] = 0;
    g_k->wup_tsk(caller);
  }
}

int hand_over(prf2_job_fn fn, void* ctx, int* err) {
  ID me;
  if (g_k->get_tid(&me) != E_OK || me == TSK_NONE) {
    // Outside a task nobody can sleep for the answer.
    *err = FAT_EBUSY;
    return -1;
  }
  if (me == g_server) return fn(ctx, err);   // a driver call-back inside a request
  if (counted(me)) {
    // Held for a stop: nothing of this call has started, so ending the task here loses nothing.
    while (g_held[me]) g_k->slp_tsk();
    g_in_call[me] = 1;
  }
  request r{};
  r.fn = fn;
  r.ctx = ctx;
  r.err = err;
  r.caller = me;
  if (g_k->snd_mbx(g_mbx, &r.head) != E_OK) {
    if (counted(me)) g_in_call[me] = 0;
    *err = FAT_EBUSY;
    return -1;
  }
  // A wake-up meant for something else returns early; only the server's answer ends the wait.
  while (!r.done) g_k->slp_tsk();
  return r.result;
}

int caller_task() {
  ID me;
  return g_k->get_tid(&me) == E_OK ? int(me) : 0;
}

const prf2_transport kServer = {hand_over, caller_task};

}   // namespace

void prf2_set_kernel_binding(const prf2_kernel_binding* k) { g_k = k ? k : &kDirect; }

int prf2_start_server() {
  if (g_server) return 0;
  T_CMBX mc{TA_TFIFO | TA_MFIFO, 0, nullptr};
  ER_ID mbx = g_k->cre_mbx(&mc);
  if (mbx <= 0) return -1;
  T_CTSK tc{TA_HLNG, 0, reinterpret_cast<FP>(server_task), kServerPriority, kServerStack, nullptr};
  ER_ID tid = g_k->cre_tsk(&tc, "prfile2");
  if (tid <= 0) return -1;
  g_mbx = mbx;
  g_server = tid;
  if (g_k->act_tsk(tid) != E_OK) return -1;
  prf2_set_transport(&kServer);
  return 0;
}

ID prf2_server_task() { return g_server; }

void prf2_hold(ID task, bool held) {
  if (counted(task)) g_held[task] = held ? 1 : 0;
}

bool prf2_in_call(ID task) { return counted(task) && g_in_call[task]; }
