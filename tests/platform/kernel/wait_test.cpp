// Waiting, the same way for every kind of object a task can wait on: time-outs (polling, forever and
// finite, to the millisecond), priority-ordered wait queues, rel_wai, ter_tsk of a waiting task and the
// deletion of an object that has waiters.
#include <cstring>

#include "ktest.h"

namespace {

// One kind of wait: how to make an object that blocks, wait on it, let exactly one waiter through and
// delete it. 'make' runs in the test body (task 1), which may be left holding the object.
struct wait_kind {
  const char* name;
  STAT ttw;
  bool has_object;   // has a queue: TA_TPRI, deletion
  ID (*make)(bool tpri);
  ER (*wait)(ID id, TMO tmo);
  void (*give)(ID id);
  ER (*del)(ID id);
  void (*after)(ID id) = nullptr;   // what a waiter does once through (passes a mutex on)
};

T_MSG g_msgs[8];
int g_next_msg = 0;
VP g_block = nullptr;
UB g_mbf_msg[4] = {1, 2, 3, 4};
std::vector<ID> g_sleepers;

ATR qatr(bool tpri) { return tpri ? TA_TPRI : TA_TFIFO; }

const wait_kind KINDS[] = {
    {"sem", TTW_SEM, true,
     [](bool tpri) {
       T_CSEM c{qatr(tpri), 0, 1};
       return acre_sem(&c);
     },
     [](ID id, TMO tmo) { return twai_sem(id, tmo); }, [](ID id) { EXPECT_EQ(sig_sem(id), E_OK); }, del_sem},
    {"flg", TTW_FLG, true,
     [](bool tpri) {
       T_CFLG c{qatr(tpri) | TA_WMUL | TA_CLR, 0};
       return acre_flg(&c);
     },
     [](ID id, TMO tmo) {
       FLGPTN p;
       return twai_flg(id, 1, TWF_ORW, &p, tmo);
     },
     [](ID id) { EXPECT_EQ(set_flg(id, 1), E_OK); }, del_flg},
    {"snd_dtq", TTW_SDTQ, true,
     [](bool tpri) {
       T_CDTQ c{qatr(tpri), 1, nullptr};
       ID id = acre_dtq(&c);
       EXPECT_EQ(psnd_dtq(id, 99), E_OK);
       return id;
     },
     [](ID id, TMO tmo) { return tsnd_dtq(id, 7, tmo); },
     [](ID id) {
       VP_INT d;
       EXPECT_EQ(prcv_dtq(id, &d), E_OK);
     },
     del_dtq},
    {"rcv_dtq", TTW_RDTQ, true,
     [](bool) {
       T_CDTQ c{TA_TFIFO, 2, nullptr};
       return acre_dtq(&c);
     },
     [](ID id, TMO tmo) {
       VP_INT d;
       return trcv_dtq(id, &d, tmo);
     },
     [](ID id) { EXPECT_EQ(psnd_dtq(id, 5), E_OK); }, del_dtq},
    {"mbx", TTW_MBX, true,
     [](bool tpri) {
       T_CMBX c{qatr(tpri), 0, nullptr};
       return acre_mbx(&c);
     },
     [](ID id, TMO tmo) {
       T_MSG* m;
       return trcv_mbx(id, &m, tmo);
     },
     [](ID id) { EXPECT_EQ(snd_mbx(id, &g_msgs[g_next_msg++]), E_OK); }, del_mbx},
    {"mtx", TTW_MTX, true,
     [](bool tpri) {
       T_CMTX c{qatr(tpri), 0};
       ID id = acre_mtx(&c);
       EXPECT_EQ(loc_mtx(id), E_OK);
       return id;
     },
     [](ID id, TMO tmo) { return tloc_mtx(id, tmo); },
     [](ID id) {
       T_RMTX r;
       ID self;
       get_tid(&self);
       if (ref_mtx(id, &r) == E_OK && r.htskid == self) {
         EXPECT_EQ(unl_mtx(id), E_OK);
       }
     },
     del_mtx, [](ID id) { EXPECT_EQ(unl_mtx(id), E_OK); }},
    {"snd_mbf", TTW_SMBF, true,
     [](bool tpri) {
       T_CMBF c{qatr(tpri), 4, TSZ_MBF(1, 4), nullptr};
       ID id = acre_mbf(&c);
       EXPECT_EQ(psnd_mbf(id, g_mbf_msg, 4), E_OK);
       return id;
     },
     [](ID id, TMO tmo) { return tsnd_mbf(id, g_mbf_msg, 4, tmo); },
     [](ID id) {
       UB buf[4];
       EXPECT_EQ(prcv_mbf(id, buf), 4);
     },
     del_mbf},
    {"rcv_mbf", TTW_RMBF, true,
     [](bool) {
       T_CMBF c{TA_TFIFO, 4, TSZ_MBF(2, 4), nullptr};
       return acre_mbf(&c);
     },
     [](ID id, TMO tmo) {
       UB buf[4];
       ER er = trcv_mbf(id, buf, tmo);
       return er > 0 ? E_OK : er;
     },
     [](ID id) { EXPECT_EQ(psnd_mbf(id, g_mbf_msg, 4), E_OK); }, del_mbf},
    {"mpf", TTW_MPF, true,
     [](bool tpri) {
       T_CMPF c{qatr(tpri), 1, 32, nullptr};
       ID id = acre_mpf(&c);
       EXPECT_EQ(pget_mpf(id, &g_block), E_OK);
       return id;
     },
     [](ID id, TMO tmo) {
       VP b;
       return tget_mpf(id, &b, tmo);
     },
     // The block goes straight to the first waiter; handing the same block on again stands for
     // that waiter giving it back.
     [](ID id) { EXPECT_EQ(rel_mpf(id, g_block), E_OK); }, del_mpf},
    {"mpl", TTW_MPL, true,
     [](bool tpri) {
       T_CMPL c{qatr(tpri), 128, nullptr};
       ID id = acre_mpl(&c);
       EXPECT_EQ(pget_mpl(id, 64, &g_block), E_OK);
       return id;
     },
     [](ID id, TMO tmo) {
       VP b;
       return tget_mpl(id, 64, &b, tmo);
     },
     // First fit hands the same block to the waiter; handing it on again stands for that waiter
     // giving it back.
     [](ID id) { EXPECT_EQ(rel_mpl(id, g_block), E_OK); }, del_mpl},
    {"slp", TTW_SLP, false, [](bool) { return ID(0); }, [](ID, TMO tmo) { return tslp_tsk(tmo); },
     [](ID) {
       if (!g_sleepers.empty()) {
         EXPECT_EQ(wup_tsk(g_sleepers.front()), E_OK);
         g_sleepers.erase(g_sleepers.begin());
       }
     },
     nullptr},
    {"dly", TTW_DLY, false, [](bool) { return ID(0); },
     [](ID, TMO tmo) { return dly_tsk(tmo == TMO_FEVR ? 1000000 : static_cast<RELTIM>(tmo)); }, [](ID) {}, nullptr},
};

const wait_kind* g_kind = nullptr;
ID g_obj = 0;
TMO g_tmo = 0;

// A waiter records when it started and ended waiting and what the wait gave.
struct wait_record {
  uint64_t start_us = 0;
  uint64_t end_us = 0;
  ER result = 1;
  bool done = false;
};
wait_record g_rec[8];

void waiter(VP_INT i) {
  g_rec[i].start_us = now_us();
  ER er = g_kind->wait(g_obj, g_tmo);
  g_rec[i].end_us = now_us();
  g_rec[i].result = er;
  g_rec[i].done = true;
  note(std::string(1, static_cast<char>('A' + i)));
  if (er == E_OK && g_kind->after) g_kind->after(g_obj);
}

std::string kind_name(const testing::TestParamInfo<const wait_kind*>& info) { return info.param->name; }

// ---- Time-outs ----

struct timeout_case {
  const wait_kind* kind;
  TMO tmo;
};

class WaitTimeout : public testing::TestWithParam<timeout_case> {};

// A finite time-out of N ms ends no earlier than N ms after the call and within the tick after.
TEST_P(WaitTimeout, EndsToTheMillisecond) {
  g_kind = GetParam().kind;
  g_tmo = GetParam().tmo;
  run_kernel([](VP_INT) {
    g_obj = g_kind->make(false);
    dly_tsk(3);   // somewhere between two ticks
    spawn(waiter, 5, 0);
    dly_tsk(100);   // keeps what it holds (a mutex) while the waiter times out
  });
  ASSERT_TRUE(g_rec[0].done);
  EXPECT_EQ(g_rec[0].result, g_kind->ttw == TTW_DLY ? E_OK : E_TMOUT);
  uint64_t waited = g_rec[0].end_us - g_rec[0].start_us;
  EXPECT_GE(waited, static_cast<uint64_t>(g_tmo) * 1000);
  EXPECT_LE(waited, static_cast<uint64_t>(g_tmo) * 1000 + 1000);
}

std::vector<timeout_case> timeout_cases() {
  std::vector<timeout_case> v;
  for (const wait_kind& k : KINDS)
    for (TMO t : {1, 7, 25}) v.push_back({&k, t});
  return v;
}
INSTANTIATE_TEST_SUITE_P(Kernel, WaitTimeout, testing::ValuesIn(timeout_cases()),
                         [](const testing::TestParamInfo<timeout_case>& i) {
                           return std::string(i.param.kind->name) + "_" + std::to_string(i.param.tmo) + "ms";
                         });

class WaitKind : public testing::TestWithParam<const wait_kind*> {};

// Polling never waits and says E_TMOUT; waiting forever lasts until the object gives. (A delay has no
// polling form.)
class WaitPolling : public testing::TestWithParam<const wait_kind*> {};

TEST_P(WaitPolling, PollingFailsAtOnceForeverWaitsForTheGive) {
  g_kind = GetParam();
  static uint64_t poll_us;
  static ER poll_er;
  run_kernel(
      [](VP_INT) {
        g_obj = g_kind->make(false);
        // Another task polls: the body may hold the object (a mutex).
        spawn(
            [](VP_INT) {
              uint64_t t0 = now_us();
              poll_er = g_kind->wait(g_obj, TMO_POL);
              poll_us = now_us() - t0;
            },
            5);
        g_tmo = TMO_FEVR;
        g_sleepers.push_back(spawn(waiter, 5, 0));
        dly_tsk(2000);
        EXPECT_FALSE(g_rec[0].done);
        g_kind->give(g_obj);
        dly_tsk(1);
      },
      2500);
  EXPECT_EQ(poll_er, E_TMOUT);
  EXPECT_LT(poll_us, 1000u);
  ASSERT_TRUE(g_rec[0].done);
  EXPECT_EQ(g_rec[0].result, E_OK);
  EXPECT_GE(g_rec[0].end_us - g_rec[0].start_us, 2000000u);
}

// rel_wai ends any wait, a delay included, with E_RLWAI; the task goes on at once.
TEST_P(WaitKind, RelWaiEndsTheWaitWithRlwai) {
  g_kind = GetParam();
  static ER rel_er;
  static T_RTSK before;
  run_kernel([](VP_INT) {
    g_obj = g_kind->make(false);
    g_tmo = TMO_FEVR;
    ID w = spawn(waiter, 5, 0);
    dly_tsk(5);
    EXPECT_EQ(ref_tsk(w, &before), E_OK);
    rel_er = rel_wai(w);
    EXPECT_EQ(rel_wai(w), E_OBJ);   // no longer waiting
  });
  EXPECT_EQ(before.tskstat, TTS_WAI);
  EXPECT_EQ(before.tskwait, g_kind->ttw);
  EXPECT_EQ(rel_er, E_OK);
  ASSERT_TRUE(g_rec[0].done);
  EXPECT_EQ(g_rec[0].result, E_RLWAI);
}

// A task terminated while it waits leaves the queue: the next waiter is served, the object works on.
TEST_P(WaitKind, TerTskOfAWaitingTaskLeavesTheQueue) {
  g_kind = GetParam();
  static STAT after;
  run_kernel([](VP_INT) {
    g_obj = g_kind->make(false);
    g_tmo = TMO_FEVR;
    ID a = spawn(waiter, 5, 0);
    dly_tsk(1);
    g_sleepers.clear();
    ID b = spawn(waiter, 5, 1);
    g_sleepers.push_back(b);
    dly_tsk(1);
    EXPECT_EQ(ter_tsk(a), E_OK);
    after = task_state(a);
    if (g_kind->ttw == TTW_DLY) {
      EXPECT_EQ(rel_wai(b), E_OK);
    }
    g_kind->give(g_obj);
    dly_tsk(5);
  });
  EXPECT_EQ(after, TTS_DMT);
  EXPECT_FALSE(g_rec[0].done);
  ASSERT_TRUE(g_rec[1].done);
  EXPECT_EQ(g_rec[1].result, g_kind->ttw == TTW_DLY ? E_RLWAI : E_OK);
  EXPECT_EQ(g_trace, "B");
}

INSTANTIATE_TEST_SUITE_P(Kernel, WaitPolling, testing::ValuesIn([] {
                           std::vector<const wait_kind*> v;
                           for (const wait_kind& k : KINDS)
                             if (k.ttw != TTW_DLY) v.push_back(&k);
                           return v;
                         }()),
                         kind_name);
INSTANTIATE_TEST_SUITE_P(Kernel, WaitKind, testing::ValuesIn([] {
                           std::vector<const wait_kind*> v;
                           for (const wait_kind& k : KINDS) v.push_back(&k);
                           return v;
                         }()),
                         kind_name);

// ---- Objects with a wait queue ----

class WaitQueue : public testing::TestWithParam<const wait_kind*> {};

std::vector<const wait_kind*> queued_kinds(bool with_receivers) {
  std::vector<const wait_kind*> v;
  for (const wait_kind& k : KINDS)
    if (k.has_object && (with_receivers || (k.ttw != TTW_RDTQ && k.ttw != TTW_RMBF))) v.push_back(&k);
  return v;
}

// Waiters start waiting in the order A (20), B (15), C (25): a TA_TPRI queue serves B A C, a FIFO one
// A B C.
void three_waiters(bool tpri) {
  g_obj = g_kind->make(tpri);
  g_tmo = TMO_FEVR;
  spawn(waiter, 20, 0);
  dly_tsk(1);
  spawn(waiter, 15, 1);
  dly_tsk(1);
  spawn(waiter, 25, 2);
  dly_tsk(1);
  for (int i = 0; i < 3; ++i) {
    g_kind->give(g_obj);
    dly_tsk(1);
  }
}

// Receivers of data queues and message buffers always queue in arrival order: TA_TPRI orders senders.
class WaitQueueOrdered : public testing::TestWithParam<const wait_kind*> {};

TEST_P(WaitQueueOrdered, PriorityQueueServesTheMostUrgentFirst) {
  g_kind = GetParam();
  run_kernel([](VP_INT) { three_waiters(true); });
  EXPECT_EQ(g_trace, "BAC");
}

TEST_P(WaitQueue, FifoQueueServesInArrivalOrder) {
  g_kind = GetParam();
  run_kernel([](VP_INT) { three_waiters(false); });
  EXPECT_EQ(g_trace, "ABC");
}

// Deleting an object wakes every waiter with E_DLT; the id is free again.
TEST_P(WaitQueue, DeletionWakesEveryWaiterWithDlt) {
  g_kind = GetParam();
  static ER del_er;
  static ER again;
  run_kernel([](VP_INT) {
    g_obj = g_kind->make(false);
    g_tmo = TMO_FEVR;
    spawn(waiter, 20, 0);
    spawn(waiter, 15, 1);
    dly_tsk(1);
    del_er = g_kind->del(g_obj);
    again = g_kind->del(g_obj);
    dly_tsk(1);
  });
  EXPECT_EQ(del_er, E_OK);
  EXPECT_EQ(again, E_NOEXS);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(g_rec[i].done) << i;
    EXPECT_EQ(g_rec[i].result, E_DLT) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Kernel, WaitQueue, testing::ValuesIn(queued_kinds(true)), kind_name);
INSTANTIATE_TEST_SUITE_P(Kernel, WaitQueueOrdered, testing::ValuesIn(queued_kinds(false)), kind_name);

// ---- Waits from the wrong place ----

// A handler cannot wait: each waiting service called from an interrupt handler returns E_CTX.
TEST(KernelWaitContext, ServicesThatWaitRefuseNonTaskContext) {
  static std::vector<ER> got;
  static ID sem, flg, dtq;
  run_kernel([](VP_INT) {
    T_CSEM cs{TA_TFIFO, 0, 1};
    sem = acre_sem(&cs);
    T_CFLG cf{TA_WMUL, 0};
    flg = acre_flg(&cf);
    T_CDTQ cd{TA_TFIFO, 1, nullptr};
    dtq = acre_dtq(&cd);
    T_DINH d{TA_HLNG, reinterpret_cast<FP>(+[](INTNO) {
               FLGPTN p;
               VP_INT w;
               got = {slp_tsk(),        dly_tsk(1),      wai_sem(sem), pol_sem(sem), wai_flg(flg, 1, TWF_ORW, &p),
                      rcv_dtq(dtq, &w), snd_dtq(dtq, 1), sig_sem(sem), act_tsk(1)};
             })};
    def_inh(40, &d);
    harness_raise_irq(40);
  });
  ASSERT_EQ(got.size(), 9u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], E_CTX) << i;
}

// With dispatching disabled or the CPU locked a task cannot wait either; polling still works.
TEST(KernelWaitContext, NoWaitWhileDispatchDisabledOrLocked) {
  static ER dsp_wait, dsp_poll, loc_wait, loc_dly;
  run_kernel([](VP_INT) {
    T_CSEM cs{TA_TFIFO, 0, 1};
    ID sem = acre_sem(&cs);
    dis_dsp();
    dsp_wait = twai_sem(sem, 10);
    dsp_poll = pol_sem(sem);
    ena_dsp();
    loc_cpu();
    loc_wait = wai_sem(sem);
    loc_dly = dly_tsk(1);
    unl_cpu();
  });
  EXPECT_EQ(dsp_wait, E_CTX);
  EXPECT_EQ(dsp_poll, E_TMOUT);
  EXPECT_EQ(loc_wait, E_CTX);
  EXPECT_EQ(loc_dly, E_CTX);
}

// A time-out below TMO_FEVR (TMO_NBLK included) is refused.
TEST(KernelWaitContext, BadTimeoutIsRefused) {
  static ER a, b;
  run_kernel([](VP_INT) {
    a = tslp_tsk(-2);
    T_CSEM cs{TA_TFIFO, 0, 1};
    b = twai_sem(acre_sem(&cs), -5);
  });
  EXPECT_EQ(a, E_PAR);
  EXPECT_EQ(b, E_PAR);
}

}   // namespace
