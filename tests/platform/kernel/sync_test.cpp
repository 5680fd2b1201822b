// Semaphores, event flags, data queues, mailboxes, mutexes and message buffers: what each object
// kind does beyond waiting (which wait_test covers for all of them).
#include <cstring>
#include <vector>

#include "ktest.h"

namespace {

// ---- Semaphores ----

TEST(KernelSem, CountsUpToTheMaximum) {
  static std::vector<ER> got;
  static T_RSEM r;
  run_kernel([](VP_INT) {
    T_CSEM c{TA_TFIFO, 1, 2};
    ID s = acre_sem(&c);
    got = {sig_sem(s), sig_sem(s), pol_sem(s), pol_sem(s), pol_sem(s), sig_sem(s)};
    ref_sem(s, &r);
    T_CSEM bad{TA_TFIFO, 3, 2};
    got.push_back(acre_sem(&bad));
    T_CSEM zero{TA_TFIFO, 0, 0};
    got.push_back(acre_sem(&zero));
  });
  std::vector<ER> want = {E_OK, E_QOVR, E_OK, E_OK, E_TMOUT, E_OK, E_PAR, E_PAR};
  EXPECT_EQ(got, want);
  EXPECT_EQ(r.semcnt, 1u);
  EXPECT_EQ(r.wtskid, TSK_NONE);
}

// ---- Event flags ----

ID g_flg;
FLGPTN g_got[4];
ER g_er[4];

void flag_waiter(VP_INT i) {
  g_er[i] = wai_flg(g_flg, 0x3, i == 2 ? TWF_ANDW : TWF_ORW, &g_got[i]);
  note(std::string(1, static_cast<char>('A' + i)));
}

// With TA_CLR the first released waiter clears the whole pattern: a second waiter that the same bits
// would satisfy stays waiting.
TEST(KernelFlag, ClearAttributeReleasesOnlyTheFirstOfTwoWaiters) {
  static T_RFLG after;
  run_kernel([](VP_INT) {
    T_CFLG c{TA_WMUL | TA_CLR, 0};
    g_flg = acre_flg(&c);
    spawn(flag_waiter, 20, 0);
    spawn(flag_waiter, 20, 1);
    dly_tsk(1);
    set_flg(g_flg, 0x1);
    dly_tsk(1);
    ref_flg(g_flg, &after);
  });
  EXPECT_EQ(g_trace, "A");
  EXPECT_EQ(g_got[0], 0x1u);
  EXPECT_EQ(after.flgptn, 0u);
  EXPECT_NE(after.wtskid, TSK_NONE);
}

// Without TA_CLR one set releases every waiter it satisfies, AND waiters only on all their bits.
TEST(KernelFlag, AndOrWaitersAndClearFlag) {
  static FLGPTN polled;
  static ER pol_and;
  run_kernel([](VP_INT) {
    T_CFLG c{TA_WMUL, 0};
    g_flg = acre_flg(&c);
    spawn(flag_waiter, 20, 0);
    spawn(flag_waiter, 20, 1);
    spawn(flag_waiter, 20, 2);   // AND on 0x3
    dly_tsk(1);
    set_flg(g_flg, 0x2);
    dly_tsk(1);
    note("|");
    set_flg(g_flg, 0x1);
    dly_tsk(1);
    clr_flg(g_flg, ~0x2u);
    pol_and = pol_flg(g_flg, 0x3, TWF_ANDW, &polled);
    pol_flg(g_flg, 0x1, TWF_ORW, &polled);
  });
  EXPECT_EQ(g_trace, "AB|C");
  EXPECT_EQ(g_got[0], 0x2u);
  EXPECT_EQ(g_got[2], 0x3u);
  EXPECT_EQ(pol_and, E_TMOUT);
  EXPECT_EQ(polled, 0x1u);
}

TEST(KernelFlag, SingleWaiterFlagRefusesASecondWaiter) {
  static ER second, bad_mode, zero;
  run_kernel([](VP_INT) {
    T_CFLG c{TA_WSGL, 0};
    g_flg = acre_flg(&c);
    spawn(flag_waiter, 5, 0);
    FLGPTN p;
    second = twai_flg(g_flg, 1, TWF_ORW, &p, 10);
    bad_mode = pol_flg(g_flg, 1, 7, &p);
    zero = pol_flg(g_flg, 0, TWF_ORW, &p);
  });
  EXPECT_EQ(second, E_ILUSE);
  EXPECT_EQ(bad_mode, E_PAR);
  EXPECT_EQ(zero, E_PAR);
}

// An interrupt handler sets a flag; the waiting task runs when the outermost handler returns.
TEST(KernelFlag, HandlerSetsFlagWithIsetFlg) {
  static ER in_handler, task_form;
  run_kernel([](VP_INT) {
    T_CFLG c{TA_WMUL, 0};
    g_flg = acre_flg(&c);
    T_DINH d{TA_HLNG, reinterpret_cast<FP>(+[](INTNO) {
               in_handler = iset_flg(g_flg, 0x1);
               note("h");
             })};
    def_inh(33, &d);
    task_form = iset_flg(g_flg, 0x1);
    spawn(flag_waiter, 5, 0);
    harness_raise_irq(33);
    note("b");
  });
  EXPECT_EQ(task_form, E_CTX);
  EXPECT_EQ(in_handler, E_OK);
  EXPECT_EQ(g_trace, "hAb");
}

// ---- Data queues ----

// A forced send into a full queue drops the oldest word; the queue keeps its capacity.
TEST(KernelDtq, ForcedSendIntoAFullQueueDropsTheOldest) {
  static std::vector<VP_INT> out;
  static T_RDTQ r;
  static ER fsnd_sync;
  run_kernel([](VP_INT) {
    T_CDTQ c{TA_TFIFO, 3, nullptr};
    ID q = acre_dtq(&c);
    for (VP_INT w = 1; w <= 3; ++w) EXPECT_EQ(psnd_dtq(q, w), E_OK);
    EXPECT_EQ(psnd_dtq(q, 4), E_TMOUT);
    EXPECT_EQ(fsnd_dtq(q, 5), E_OK);
    EXPECT_EQ(fsnd_dtq(q, 6), E_OK);
    ref_dtq(q, &r);
    VP_INT w;
    while (prcv_dtq(q, &w) == E_OK) out.push_back(w);
    T_CDTQ sync{TA_TFIFO, 0, nullptr};
    fsnd_sync = fsnd_dtq(acre_dtq(&sync), 1);
  });
  EXPECT_EQ(r.sdtqcnt, 3u);
  std::vector<VP_INT> want = {3, 5, 6};
  EXPECT_EQ(out, want);
  EXPECT_EQ(fsnd_sync, E_ILUSE);
}

ID g_dtq;

// A forced send hands the word to a waiting receiver; so does an interrupt handler's.
TEST(KernelDtq, ForcedSendWakesAWaitingReceiver) {
  static std::vector<VP_INT> got;
  run_kernel([](VP_INT) {
    T_CDTQ c{TA_TFIFO, 2, nullptr};
    g_dtq = acre_dtq(&c);
    spawn(
        [](VP_INT) {
          VP_INT w;
          for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(rcv_dtq(g_dtq, &w), E_OK);
            got.push_back(w);
          }
        },
        5);
    T_DINH d{TA_HLNG, reinterpret_cast<FP>(+[](INTNO) { EXPECT_EQ(ifsnd_dtq(g_dtq, 0x77), E_OK); })};
    def_inh(34, &d);
    EXPECT_EQ(fsnd_dtq(g_dtq, 0x55), E_OK);
    harness_raise_irq(34);
    T_RDTQ r;
    ref_dtq(g_dtq, &r);
    EXPECT_EQ(r.sdtqcnt, 0u);
  });
  std::vector<VP_INT> want = {0x55, 0x77};
  EXPECT_EQ(got, want);
}

// A word is pointer-sized: a pointer survives the trip. The caller's own area works as the queue.
TEST(KernelDtq, WordsCarryPointersAndTheCallersArea) {
  static int target = 42;
  static VP_INT area[TSZ_DTQ(2) / sizeof(VP_INT)];
  static int* back;
  run_kernel([](VP_INT) {
    T_CDTQ c{TA_TFIFO, 2, area};
    ID q = acre_dtq(&c);
    snd_dtq(q, reinterpret_cast<VP_INT>(&target));
    EXPECT_EQ(area[0], reinterpret_cast<VP_INT>(&target));
    VP_INT w;
    rcv_dtq(q, &w);
    back = reinterpret_cast<int*>(w);
  });
  EXPECT_EQ(sizeof(VP_INT), sizeof(void*));
  EXPECT_EQ(back, &target);
}

// A queue without room passes words straight from sender to receiver.
TEST(KernelDtq, ZeroCapacityQueueIsARendezvous) {
  static std::vector<VP_INT> got;
  run_kernel([](VP_INT) {
    T_CDTQ c{TA_TFIFO, 0, nullptr};
    g_dtq = acre_dtq(&c);
    EXPECT_EQ(psnd_dtq(g_dtq, 1), E_TMOUT);
    spawn([](VP_INT) { snd_dtq(g_dtq, 9); }, 20);
    dly_tsk(1);
    VP_INT w;
    EXPECT_EQ(prcv_dtq(g_dtq, &w), E_OK);
    got.push_back(w);
  });
  EXPECT_EQ(got, std::vector<VP_INT>{9});
}

// ---- Mailboxes ----

TEST(KernelMbx, PriorityMessagesComeMostUrgentFirstFifoAmongEquals) {
  static T_MSG_PRI m[5];
  static std::vector<int> order;
  static ER too_low;
  run_kernel([](VP_INT) {
    T_CMBX c{TA_MPRI, 10, nullptr};
    ID b = acre_mbx(&c);
    PRI pris[5] = {5, 2, 5, 9, 2};
    for (int i = 0; i < 5; ++i) {
      m[i].msgpri = pris[i];
      EXPECT_EQ(snd_mbx(b, &m[i].msgque), E_OK);
    }
    T_MSG_PRI bad{};
    bad.msgpri = 11;
    too_low = snd_mbx(b, &bad.msgque);
    T_MSG* got;
    while (prcv_mbx(b, &got) == E_OK) order.push_back(static_cast<int>(reinterpret_cast<T_MSG_PRI*>(got) - m));
  });
  EXPECT_EQ(order, (std::vector<int>{1, 4, 0, 2, 3}));
  EXPECT_EQ(too_low, E_PAR);
}

TEST(KernelMbx, FifoMessagesInSendingOrder) {
  static T_MSG m[3];
  static std::vector<T_MSG*> got;
  static T_RMBX r;
  run_kernel([](VP_INT) {
    T_CMBX c{TA_MFIFO, 0, nullptr};
    ID b = acre_mbx(&c);
    for (T_MSG& x : m) snd_mbx(b, &x);
    ref_mbx(b, &r);
    T_MSG* p;
    while (prcv_mbx(b, &p) == E_OK) got.push_back(p);
  });
  EXPECT_EQ(r.pk_msg, &m[0]);
  EXPECT_EQ(got, (std::vector<T_MSG*>{&m[0], &m[1], &m[2]}));
}

// ---- Mutexes ----

ID g_m1, g_m2;
PRI pri_of(ID t) {
  PRI p = 0;
  get_pri(t, &p);
  return p;
}

// Priority inheritance through a chain of two mutexes: L holds m1; M holds m2 and waits for m1; H
// waits for m2. H's priority reaches L through M, and falls back as the mutexes are released.
TEST(KernelMutex, InheritanceFollowsAChainOfTwoMutexes) {
  static PRI l_chain, m_chain, l_after_m_left;
  static ID low, mid;
  run_kernel([](VP_INT) {
    T_CMTX c{TA_INHERIT, 0};
    g_m1 = acre_mtx(&c);
    g_m2 = acre_mtx(&c);
    low = spawn(
        [](VP_INT) {
          loc_mtx(g_m1);
          slp_tsk();
          note("L");
          unl_mtx(g_m1);
          note("l");
        },
        30);
    dly_tsk(1);
    mid = spawn(
        [](VP_INT) {
          loc_mtx(g_m2);
          loc_mtx(g_m1);
          note("M");
          unl_mtx(g_m1);
          unl_mtx(g_m2);
          note("m");
        },
        20);
    dly_tsk(1);
    spawn(
        [](VP_INT) {
          loc_mtx(g_m2);
          note("H");
          unl_mtx(g_m2);
        },
        5);
    l_chain = pri_of(low);
    m_chain = pri_of(mid);
    wup_tsk(low);   // L runs at 5, hands m1 to M, falls to 30
    l_after_m_left = pri_of(low);
    dly_tsk(2);
  });
  EXPECT_EQ(l_chain, 5);
  EXPECT_EQ(m_chain, 5);
  EXPECT_EQ(l_after_m_left, 30);
  // L releases m1: M (at 5 for H) runs, passes m2 to H; H runs before M and L finish.
  EXPECT_EQ(g_trace, "LMHml");
}

// A time-out of the most urgent waiter gives the owner its priority back.
TEST(KernelMutex, InheritanceEndsWhenTheWaiterTimesOut) {
  static PRI during, after;
  static ID owner;
  run_kernel([](VP_INT) {
    T_CMTX c{TA_INHERIT, 0};
    g_m1 = acre_mtx(&c);
    owner = spawn(
        [](VP_INT) {
          loc_mtx(g_m1);
          slp_tsk();
        },
        30);
    dly_tsk(1);
    spawn([](VP_INT) { EXPECT_EQ(tloc_mtx(g_m1, 5), E_TMOUT); }, 8);
    during = pri_of(owner);
    dly_tsk(10);
    after = pri_of(owner);
  });
  EXPECT_EQ(during, 8);
  EXPECT_EQ(after, 30);
}

// A ceiling mutex raises its holder to the ceiling; a task more urgent than the ceiling may not lock
// it, nor lower its base priority below it while holding it.
TEST(KernelMutex, CeilingRaisesTheHolder) {
  static std::vector<ER> got;
  static PRI holding, released;
  run_kernel([](VP_INT) {
    T_CMTX c{TA_CEILING, 7};
    g_m1 = acre_mtx(&c);
    got.push_back(loc_mtx(g_m1));
    holding = pri_of(TSK_SELF);
    got.push_back(loc_mtx(g_m1));          // already its own
    got.push_back(chg_pri(TSK_SELF, 3));   // more urgent than the ceiling
    got.push_back(unl_mtx(g_m1));
    released = pri_of(TSK_SELF);
    got.push_back(unl_mtx(g_m1));   // not the owner
    chg_pri(TSK_SELF, 3);
    got.push_back(loc_mtx(g_m1));
  });
  EXPECT_EQ(got, (std::vector<ER>{E_OK, E_ILUSE, E_ILUSE, E_OK, E_ILUSE, E_ILUSE}));
  EXPECT_EQ(holding, 7);
  EXPECT_EQ(released, 10);
}

// A task that ends or is terminated while holding mutexes gives them up: the waiters get them.
TEST(KernelMutex, TerminatedOrExitedTaskUnlocksItsMutexes) {
  static std::vector<ER> got;
  static T_RMTX after_ter, after_exit;
  run_kernel([](VP_INT) {
    T_CMTX c{TA_TPRI, 0};
    g_m1 = acre_mtx(&c);
    g_m2 = acre_mtx(&c);
    ID holder = spawn(
        [](VP_INT) {
          loc_mtx(g_m1);
          loc_mtx(g_m2);
          slp_tsk();
        },
        30);
    dly_tsk(1);
    ID waiter = spawn(
        [](VP_INT) {
          got.push_back(loc_mtx(g_m1));
          got.push_back(loc_mtx(g_m2));
          // returns holding both: ext_tsk unlocks them
        },
        20);
    dly_tsk(1);
    EXPECT_EQ(ter_tsk(holder), E_OK);
    ref_mtx(g_m1, &after_ter);
    EXPECT_EQ(after_ter.htskid, waiter);
    dly_tsk(1);
    ref_mtx(g_m1, &after_exit);
    got.push_back(ploc_mtx(g_m2));
  });
  EXPECT_EQ(got, (std::vector<ER>{E_OK, E_OK, E_OK}));
  EXPECT_EQ(after_exit.htskid, TSK_NONE);
}

// ---- Message buffers ----

TEST(KernelMbf, MessagesKeepTheirSizesAndWrapAroundTheRing) {
  static std::vector<std::string> got;
  static T_RMBF r;
  static ER too_long;
  run_kernel([](VP_INT) {
    T_CMBF c{TA_TFIFO, 16, 40, nullptr};
    ID b = acre_mbf(&c);
    char buf[16];
    const char* words[] = {"alpha", "be", "gamma-delta", "e", "zeta-eta-theta", "iota"};
    for (const char* w : words) {
      ER er;
      while ((er = psnd_mbf(b, const_cast<char*>(w), static_cast<UINT>(strlen(w)))) == E_TMOUT) {
        ER_UINT n = prcv_mbf(b, buf);   // full: make room
        ASSERT_GT(n, 0);
        got.emplace_back(buf, static_cast<size_t>(n));
      }
      EXPECT_EQ(er, E_OK) << w;
    }
    ref_mbf(b, &r);
    too_long = psnd_mbf(b, buf, 17);
    ER_UINT n;
    while ((n = prcv_mbf(b, buf)) > 0) got.emplace_back(buf, static_cast<size_t>(n));
  });
  EXPECT_EQ(got, (std::vector<std::string>{"alpha", "be", "gamma-delta", "e", "zeta-eta-theta", "iota"}));
  EXPECT_EQ(too_long, E_PAR);
  EXPECT_GT(r.smsgcnt, 0u);
}

}   // namespace
