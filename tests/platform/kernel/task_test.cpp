// Tasks: scheduling by priority and FIFO within a priority, activation and exit, termination,
// suspension, priority changes, the reference packets, the id limit, task exceptions and the
// dispatch hook.
#include <vector>

#include <sys/resource.h>

#include "ktest.h"
#include "harness.h"

namespace {

void mark(VP_INT c) { note(std::string(1, static_cast<char>(c))); }

// ---- Priority preemption and FIFO order ----

struct order_case {
  const char* name;
  std::vector<std::pair<char, PRI>> tasks;   // created in this order by a body of priority 10
  std::string want;
};

class KernelSchedule : public testing::TestWithParam<order_case> {};

const order_case* g_order = nullptr;

// Tasks more urgent than the body run as soon as they are created; the others run when the body
// waits, most urgent first and in creation order among equals.
TEST_P(KernelSchedule, RunsByPriorityThenFifo) {
  g_order = &GetParam();
  run_kernel([](VP_INT) {
    for (auto [c, pri] : g_order->tasks) spawn(mark, pri, c);
    note("|");
    dly_tsk(1);
  });
  EXPECT_EQ(g_trace, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, KernelSchedule,
    testing::Values(order_case{"LessUrgentWaitForTheBody", {{'a', 20}, {'b', 30}, {'c', 15}}, "|cab"},
                    order_case{"MoreUrgentPreemptAtCreation", {{'a', 5}, {'b', 20}, {'c', 1}}, "ac|b"},
                    order_case{"EqualPrioritiesInCreationOrder", {{'a', 20}, {'b', 20}, {'c', 20}}, "|abc"},
                    order_case{"EqualToTheBodyWaitsBehindIt", {{'a', 10}, {'b', 10}}, "|ab"},
                    order_case{"MixedLevels", {{'a', 20}, {'b', 12}, {'c', 20}, {'d', 12}, {'e', 1}}, "e|bdac"}),
    [](const testing::TestParamInfo<order_case>& i) { return i.param.name; });

// A task whose priority is raised above the running one's takes the CPU at once; rot_rdq moves the
// first task of a priority behind its equals.
TEST(KernelTask, ChgPriPreemptsAndRotRdqRotates) {
  run_kernel([](VP_INT) {
    ID a = spawn(mark, 20, 'a');
    spawn(mark, 20, 'b');
    ID c = spawn(mark, 20, 'c');
    EXPECT_EQ(rot_rdq(20), E_OK);     // b c a
    EXPECT_EQ(chg_pri(c, 5), E_OK);   // c runs now
    note("|");
    PRI p;
    EXPECT_EQ(get_pri(a, &p), E_OK);
    EXPECT_EQ(p, 20);
    EXPECT_EQ(chg_pri(a, TMAX_TPRI + 1), E_PAR);
    EXPECT_EQ(chg_pri(TSK_SELF, 30), E_OK);   // the body falls behind b and a
    note("#");
  });
  EXPECT_EQ(g_trace, "c|ba#");
}

// ---- Activation, exit, termination ----

int g_runs = 0;
void counted(VP_INT) {
  g_runs++;
  note("r");
  harness_first_task_done();
  slp_tsk();
}

// ext_tsk leaves the task dormant, not deleted: act_tsk starts it again from its entry. Activations
// asked while it runs are queued and each restarts it when it exits.
TEST(KernelTask, ExtTskLeavesDormantActTskRestarts) {
  static STAT after_exit;
  static ER_UINT queued;
  run_kernel([](VP_INT) {
    ID t = spawn([](VP_INT) { note("e"); }, 5);
    after_exit = task_state(t);
    EXPECT_EQ(act_tsk(t), E_OK);
    EXPECT_EQ(task_state(t), TTS_DMT);
    ID w = spawn(counted, 20);
    dly_tsk(1);
    EXPECT_EQ(act_tsk(w), E_OK);
    EXPECT_EQ(act_tsk(w), E_OK);
    queued = can_act(w);   // drops both
    EXPECT_EQ(act_tsk(w), E_OK);
    EXPECT_EQ(ter_tsk(w), E_OK);   // the queued activation starts it again
    dly_tsk(1);
  });
  EXPECT_EQ(after_exit, TTS_DMT);
  EXPECT_EQ(queued, 2);
  EXPECT_EQ(g_trace, "eerr");
  EXPECT_EQ(g_runs, 2);
}

// ter_tsk of a ready task: it never runs again, and sta_tsk hands the start code to a new activation.
TEST(KernelTask, TerTskOfAReadyTaskAndStaTsk) {
  static ER self_ter, again;
  run_kernel([](VP_INT) {
    ID t = spawn(mark, 20, 'x');
    EXPECT_EQ(task_state(t), TTS_RDY);
    EXPECT_EQ(ter_tsk(t), E_OK);
    again = ter_tsk(t);
    self_ter = ter_tsk(TSK_SELF);
    EXPECT_EQ(sta_tsk(t, 'y'), E_OK);
    EXPECT_EQ(sta_tsk(t, 'z'), E_OBJ);
    dly_tsk(1);
    EXPECT_EQ(del_tsk(t), E_OK);
    EXPECT_EQ(act_tsk(t), E_NOEXS);
  });
  EXPECT_EQ(again, E_OBJ);
  EXPECT_EQ(self_ter, E_ILUSE);
  EXPECT_EQ(g_trace, "y");
}

// ter_tsk of a task preempted by an interrupt in the middle of its work: it runs no more of its code.
TEST(KernelTask, TerTskOfAPreemptedTask) {
  static volatile int progress = 0;
  run_kernel(
      [](VP_INT) {
        ID spinner = spawn(
            [](VP_INT) {
              for (;;) {
                cpu_relax();
                progress = progress + 1;
              }
            },
            20);
        dly_tsk(3);   // the spinner runs until the tick preempts it for the body
        int seen = progress;
        EXPECT_GT(seen, 0);
        EXPECT_EQ(task_state(spinner), TTS_RDY);
        EXPECT_EQ(ter_tsk(spinner), E_OK);
        dly_tsk(3);
        EXPECT_EQ(progress, seen);
      },
      20);
}

// The object limit: 96 tasks, ids from 1; the 97th is refused.
TEST(KernelTask, The97thTaskIsRefused) {
  static ER_ID last, over;
  static ER bad_id, taken;
  run_kernel([](VP_INT) {
    for (int i = 2; i <= TNUM_TSKID; ++i) {
      T_CTSK c{TA_HLNG, 0, reinterpret_cast<FP>(mark), 20, 512, nullptr};
      last = acre_tsk(&c);
    }
    T_CTSK c{TA_HLNG, 0, reinterpret_cast<FP>(mark), 20, 512, nullptr};
    over = acre_tsk(&c);
    bad_id = cre_tsk(97, &c);
    taken = cre_tsk(50, &c);
  });
  EXPECT_EQ(last, 96);
  EXPECT_EQ(over, E_NOID);
  EXPECT_EQ(bad_id, E_ID);
  EXPECT_EQ(taken, E_OBJ);
}

TEST(KernelTask, CreationParametersAreChecked) {
  static std::vector<ER> got;
  run_kernel([](VP_INT) {
    T_CTSK ok{TA_HLNG, 0, reinterpret_cast<FP>(mark), 20, 512, nullptr};
    T_CTSK no_entry = ok, low = ok, high = ok, attr = ok;
    no_entry.task = nullptr;
    low.itskpri = 0;
    high.itskpri = TMAX_TPRI + 1;
    attr.tskatr = 0x80;
    got = {acre_tsk(nullptr), acre_tsk(&no_entry), acre_tsk(&low),          acre_tsk(&high),
           acre_tsk(&attr),   cre_tsk(0, &ok),     act_tsk(TNUM_TSKID + 1), act_tsk(60)};
  });
  std::vector<ER> want = {E_PAR, E_PAR, E_PAR, E_PAR, E_RSATR, E_ID, E_ID, E_NOEXS};
  EXPECT_EQ(got, want);
}

// ---- States in the reference packet ----

struct state_case {
  const char* name;
  void (*arrange)(ID t);   // the target is a task of priority 20 that sleeps at once
  STAT tskstat;
  STAT tskwait;
};

class KernelRefTsk : public testing::TestWithParam<state_case> {};

const state_case* g_state = nullptr;
T_RTSK g_rtsk;

TEST_P(KernelRefTsk, ReportsStateAndCounts) {
  g_state = &GetParam();
  run_kernel([](VP_INT) {
    T_CTSK c{TA_HLNG,
             0,
             reinterpret_cast<FP>(+[](VP_INT) {
               if (g_state->arrange == nullptr) {
                 ref_tsk(TSK_SELF, &g_rtsk);
                 return;
               }
               slp_tsk();
               slp_tsk();
             }),
             20,
             3000,
             nullptr};
    ID t = acre_tsk(&c);
    if (g_state->arrange) {
      act_tsk(t);
      dly_tsk(1);
      g_state->arrange(t);
      ref_tsk(t, &g_rtsk);
    } else {
      chg_pri(t, 5);   // dormant tasks refuse a priority change
      act_tsk(t);
      chg_pri(t, 5);
    }
  });
  EXPECT_EQ(g_rtsk.tskstat, GetParam().tskstat);
  EXPECT_EQ(g_rtsk.tskwait, GetParam().tskwait);
  EXPECT_EQ(g_rtsk.stksz, 3000u);
}

INSTANTIATE_TEST_SUITE_P(Kernel, KernelRefTsk,
                         testing::Values(state_case{"Running", nullptr, TTS_RUN, 0},
                                         state_case{"Waiting", [](ID) {}, TTS_WAI, TTW_SLP},
                                         state_case{"Ready", [](ID t) { wup_tsk(t); }, TTS_RDY, 0},
                                         state_case{"Suspended",
                                                    [](ID t) {
                                                      wup_tsk(t);
                                                      sus_tsk(t);
                                                    },
                                                    TTS_SUS, 0},
                                         state_case{"WaitingAndSuspended", [](ID t) { sus_tsk(t); }, TTS_WAS, TTW_SLP},
                                         state_case{"Dormant", [](ID t) { ter_tsk(t); }, TTS_DMT, 0}),
                         [](const testing::TestParamInfo<state_case>& i) { return i.param.name; });

TEST(KernelTask, RefTskCountsAndPriorities) {
  static T_RTSK r;
  run_kernel([](VP_INT) {
    ID t = spawn([](VP_INT) { slp_tsk(); }, 20);
    dly_tsk(1);
    chg_pri(t, 25);
    act_tsk(t);
    sus_tsk(t);
    sus_tsk(t);
    ref_tsk(t, &r);
  });
  EXPECT_EQ(r.tskstat, TTS_WAS);
  EXPECT_EQ(r.tskpri, 25);
  EXPECT_EQ(r.tskbpri, 25);
  EXPECT_EQ(r.actcnt, 1u);
  EXPECT_EQ(r.suscnt, 2u);
  EXPECT_EQ(r.wupcnt, 0u);
  EXPECT_EQ(r.lefttmo, TMO_FEVR);
}

// ---- Wake-up, suspension ----

TEST(KernelTask, WakeUpsAreCountedAndSuspensionsNest) {
  static std::vector<ER> got;
  run_kernel([](VP_INT) {
    ID t = spawn(
        [](VP_INT) {
          slp_tsk();
          note("1");
          slp_tsk();   // a counted wake-up: no wait
          note("2");
          slp_tsk();
          note("3");
        },
        20);
    dly_tsk(1);
    wup_tsk(t);
    wup_tsk(t);
    EXPECT_EQ(sus_tsk(t), E_OK);
    EXPECT_EQ(sus_tsk(t), E_OK);
    EXPECT_EQ(rsm_tsk(t), E_OK);
    dly_tsk(1);
    note("|");   // still suspended once
    EXPECT_EQ(rsm_tsk(t), E_OK);
    EXPECT_EQ(rsm_tsk(t), E_OBJ);
    dly_tsk(1);
    note("|");
    sus_tsk(t);
    sus_tsk(t);
    wup_tsk(t);
    EXPECT_EQ(frsm_tsk(t), E_OK);
    dly_tsk(1);
    got = {wup_tsk(TSK_SELF) /* counted */, can_wup(TSK_SELF), wup_tsk(t)};
  });
  EXPECT_EQ(g_trace, "|12|3");
  std::vector<ER> want = {E_OK, 1, E_OBJ};
  EXPECT_EQ(got, want);
}

// ---- CPU lock and dispatch disable ----

TEST(KernelTask, DispatchDisabledAndLockedHoldBackMoreUrgentTasks) {
  static BOOL in_dsp, in_loc, in_dpn, out_dpn;
  run_kernel([](VP_INT) {
    dis_dsp();
    spawn(mark, 5, 'a');
    in_dsp = sns_dsp();
    note("1");
    ena_dsp();
    loc_cpu();
    in_loc = sns_loc();
    in_dpn = sns_dpn();
    spawn(mark, 5, 'b');
    note("-");
    unl_cpu();
    out_dpn = sns_dpn();
    note("2");
  });
  EXPECT_EQ(g_trace, "1a-b2");
  EXPECT_TRUE(in_dsp);
  EXPECT_TRUE(in_loc);
  EXPECT_TRUE(in_dpn);
  EXPECT_FALSE(out_dpn);
}

// ---- Task exceptions ----

TEST(KernelTask, TaskExceptionRunsWhenEnabledWithThePendingPattern) {
  static std::vector<TEXPTN> seen;
  static T_RTEX before;
  run_kernel([](VP_INT) {
    ID t = spawn(
        [](VP_INT) {
          T_DTEX d{TA_HLNG, reinterpret_cast<FP>(+[](TEXPTN p, VP_INT) {
                     seen.push_back(p);
                     EXPECT_TRUE(sns_tex());
                   })};
          def_tex(TSK_SELF, &d);
          slp_tsk();
          ena_tex();
          note("e");
          slp_tsk();
        },
        5);
    EXPECT_EQ(ras_tex(t, 0x1), E_OK);
    EXPECT_EQ(ras_tex(t, 0x4), E_OK);
    ref_tex(t, &before);
    wup_tsk(t);   // runs to ena_tex: the routine sees 0x5
    EXPECT_EQ(ras_tex(t, 0x8), E_OK);
    wup_tsk(t);   // the pattern comes at its next service call
    EXPECT_EQ(ras_tex(t, 0), E_PAR);
    ID plain = spawn(mark, 20, 'p');
    EXPECT_EQ(ras_tex(plain, 1), E_OBJ);   // no routine defined
  });
  EXPECT_EQ(before.texstat, TTEX_DIS);
  EXPECT_EQ(before.pndptn, 0x5u);
  std::vector<TEXPTN> want = {0x5, 0x8};
  EXPECT_EQ(seen, want);
}

// ---- The dispatch hook ----

std::vector<std::pair<ID, ID>> g_switches;

TEST(KernelTask, DispatchHookSeesEverySwitch) {
  run_kernel([](VP_INT) {
    kernel_set_dispatch_hook([](ID n, ID o) { g_switches.emplace_back(n, o); });
    ID t = spawn([](VP_INT) { slp_tsk(); }, 5);   // 1 -> t, t waits: t -> 1
    dly_tsk(1);                                   // 1 -> idle, the tick: idle -> 1
    wup_tsk(t);                                   // 1 -> t, t ends: t -> 1
    kernel_set_dispatch_hook(nullptr);
  });
  std::vector<std::pair<ID, ID>> want = {{2, 1}, {1, 2}, {0, 1}, {1, 0}, {2, 1}, {1, 2}};
  EXPECT_EQ(g_switches, want);
}

}   // namespace

namespace {

int host_threads() {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  int n = -1;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "Threads: %d", &n) == 1) break;
  fclose(f);
  return n;
}

[[gnu::noinline]] void exit_inner() { ext_tsk(); }
[[gnu::noinline]] void exit_middle() {
  std::string frame = "frame";   // a frame with a destructor, which does not run
  exit_inner();
  note(frame + "!");   // never reached
}

// Tasks that end in every way, created and ended over and over, do not pile up host threads: an ended
// activation's context serves the next one. (Only a task terminated inside an interrupt handler's
// dispatch keeps its context parked.)
TEST(KernelTask, EndedActivationsReuseTheirContexts) {
  static int before, after;
  static int runs = 0;
  run_kernel(
      [](VP_INT) {
        spawn([](VP_INT) {}, 20);
        dly_tsk(1);
        before = host_threads();
        for (int i = 0; i < 300; ++i) {
          ID a = spawn([](VP_INT) { runs++; }, 5);   // returns
          ID b = spawn(
              [](VP_INT) {
                runs++;
                exit_middle();
              },
              5);   // ext_tsk deep inside
          ID c = spawn(
              [](VP_INT) {
                runs++;
                slp_tsk();
              },
              5);   // terminated while waiting
          ID d = spawn(
              [](VP_INT) {
                runs++;
                exd_tsk();
              },
              5);   // exits and deletes itself
          EXPECT_EQ(ter_tsk(c), E_OK);
          EXPECT_EQ(act_tsk(a), E_OK);   // and once more
          for (ID t : {a, b, c}) EXPECT_EQ(del_tsk(t), E_OK);
          EXPECT_EQ(del_tsk(d), E_NOEXS);
        }
        after = host_threads();
      },
      50);
  EXPECT_EQ(runs, 300 * 5);
  EXPECT_GT(before, 0);
  EXPECT_LE(after, before + 4);
  EXPECT_EQ(g_trace.find('!'), std::string::npos);
}

// A task that waits with nothing else ready is woken by the next tick on its own host thread: the idle
// runs on the thread of the task that handed it the CPU, so the wait and the wake-up hand nothing
// over between host threads (each would be a sleep of the task's thread: two per wait).
TEST(KernelTask, AWaitWithNothingElseReadyKeepsItsHostThread) {
  static long slept = -1;
  run_kernel(
      [](VP_INT) {
        dly_tsk(1);
        rusage before{}, after{};
        getrusage(RUSAGE_THREAD, &before);
        for (int i = 0; i < 200; ++i) dly_tsk(2);
        getrusage(RUSAGE_THREAD, &after);
        slept = after.ru_nvcsw - before.ru_nvcsw;
      },
      700);
  EXPECT_GE(slept, 0) << "the task did not finish its waits";
  EXPECT_LE(slept, 5);
}

}   // namespace
