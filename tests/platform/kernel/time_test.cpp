// System time, cyclic handlers (phase, period, TA_STA, TA_PHS) and alarm handlers.
#include <vector>

#include "ktest.h"

namespace {

std::vector<uint64_t> g_fired;   // tick count (get_tim) at each activation
void record(VP_INT) {
  SYSTIM t;
  get_tim(&t);
  g_fired.push_back(t);
}

ID make_cyc(ATR atr, RELTIM period, RELTIM phase) {
  T_CCYC c{atr, 0, reinterpret_cast<FP>(record), period, phase};
  ER_ID id = acre_cyc(&c);
  EXPECT_GT(id, 0);
  return id;
}

struct cyc_case {
  const char* name;
  ATR atr;
  RELTIM phase;
  int start_at;                 // tick at which the body calls sta_cyc, or -1
  int stop_at;                  // tick at which the body calls stp_cyc, or -1
  int restart_at;               // tick at which the body calls sta_cyc again, or -1
  std::vector<uint64_t> want;   // activation ticks up to tick 60, the cyclic created at tick 2
};

class KernelCyclic : public testing::TestWithParam<cyc_case> {};
const cyc_case* g_cyc;

// A cyclic handler of period 10 created at tick 2.
TEST_P(KernelCyclic, ActivatesOnPhaseAndPeriod) {
  g_cyc = &GetParam();
  run_kernel(
      [](VP_INT) {
        dly_tsk(1);   // tick 2
        SYSTIM t0;
        get_tim(&t0);
        EXPECT_EQ(t0, 2u);
        ID c = make_cyc(g_cyc->atr, 10, g_cyc->phase);
        auto until = [](int tick) {
          SYSTIM now;
          get_tim(&now);
          if (static_cast<SYSTIM>(tick) > now) dly_tsk(static_cast<RELTIM>(tick - now - 1));
        };
        if (g_cyc->start_at >= 0) {
          until(g_cyc->start_at);
          sta_cyc(c);
        }
        if (g_cyc->stop_at >= 0) {
          until(g_cyc->stop_at);
          stp_cyc(c);
        }
        if (g_cyc->restart_at >= 0) {
          until(g_cyc->restart_at);
          sta_cyc(c);
        }
        until(60);
        stp_cyc(c);
      },
      100);
  EXPECT_EQ(g_fired, GetParam().want);
}

// Times are ticks of get_tim. A phase or period of N from a call at tick t first fires at tick
// t + N + 1 (never earlier than N ms), then every period exactly.
INSTANTIATE_TEST_SUITE_P(
    Kernel, KernelCyclic,
    testing::Values(
        cyc_case{"StartedWithPhase", TA_STA, 5, -1, -1, -1, {8, 18, 28, 38, 48, 58}},
        cyc_case{"StartedWithoutPhase", TA_STA, 0, -1, -1, -1, {3, 13, 23, 33, 43, 53}},
        cyc_case{"StartLaterRestartsThePeriod", 0, 5, 20, -1, -1, {31, 41, 51}},
        cyc_case{"StopAndRestartWithoutPhaseAttribute", TA_STA, 5, -1, 25, 34, {8, 18, 45, 55}},
        cyc_case{"PhaseAttributeKeepsTheScheduleAcrossAStop", TA_STA | TA_PHS, 5, -1, 25, 34, {8, 18, 38, 48, 58}},
        cyc_case{"PhaseAttributeStartedLater", TA_PHS, 5, 20, -1, -1, {28, 38, 48, 58}}),
    [](const testing::TestParamInfo<cyc_case>& i) { return i.param.name; });

TEST(KernelCyclicRef, ReportsStateAndTimeLeft) {
  static T_RCYC started, stopped;
  static ER zero_period;
  run_kernel([](VP_INT) {
    ID c = make_cyc(TA_STA, 10, 4);
    ref_cyc(c, &started);
    stp_cyc(c);
    ref_cyc(c, &stopped);
    T_CCYC bad{TA_HLNG, 0, reinterpret_cast<FP>(record), 0, 0};
    zero_period = acre_cyc(&bad);
  });
  EXPECT_EQ(started.cycstat, TCYC_STA);
  EXPECT_EQ(started.lefttim, 4u);
  EXPECT_EQ(stopped.cycstat, TCYC_STP);
  EXPECT_EQ(zero_period, E_PAR);
}

// An alarm fires once, after its time; a stopped alarm never fires; a handler can start an alarm.
TEST(KernelAlarm, FiresOnceAfterItsTime) {
  static T_RALM armed, after;
  static ID second;
  run_kernel([](VP_INT) {
    T_CALM a{TA_HLNG, 0, reinterpret_cast<FP>(+[](VP_INT) {
               record(0);
               EXPECT_EQ(ista_alm(second, 3), E_OK);
             })};
    ID first = acre_alm(&a);
    T_CALM b{TA_HLNG, 0, reinterpret_cast<FP>(record)};
    second = acre_alm(&b);
    ID third = acre_alm(&b);
    EXPECT_EQ(sta_alm(first, 6), E_OK);
    EXPECT_EQ(sta_alm(third, 2), E_OK);
    EXPECT_EQ(stp_alm(third), E_OK);
    ref_alm(first, &armed);
    dly_tsk(20);
    ref_alm(first, &after);
  });
  EXPECT_EQ(g_fired, (std::vector<uint64_t>{7, 11}));
  EXPECT_EQ(armed.almstat, TALM_STA);
  EXPECT_EQ(armed.lefttim, 6u);
  EXPECT_EQ(after.almstat, TALM_STP);
}

// set_tim moves the system time; time-outs keep their length.
TEST(KernelTime, SetTimMovesTheClockNotTheTimeouts) {
  static SYSTIM before, after;
  static uint64_t slept_us;
  run_kernel([](VP_INT) {
    SYSTIM t = 1000000;
    EXPECT_EQ(set_tim(&t), E_OK);
    get_tim(&before);
    uint64_t t0 = now_us();
    tslp_tsk(10);
    slept_us = now_us() - t0;
    get_tim(&after);
  });
  EXPECT_EQ(before, 1000000u);
  EXPECT_EQ(after, 1000000u + 11);
  EXPECT_GE(slept_us, 10000u);
  EXPECT_LE(slept_us, 11000u);
}

TEST(KernelTime, TickOnlyFromAHandler) {
  static ER from_task;
  static SYSTIM t0, t1;
  run_kernel([](VP_INT) {
    get_tim(&t0);
    from_task = isig_tim();
    get_tim(&t1);
  });
  EXPECT_EQ(from_task, E_CTX);
  EXPECT_EQ(t0, t1);
}

}   // namespace

namespace {

// The product's way: hardware timer 1 interrupts through the controller every 1 ms and its handler
// signals the tick. Delays keep to the millisecond on it, and a test interrupt still gets through.
TEST(KernelTime, HardwareTimerDrivesTheTick) {
  static uint64_t slept_us;
  static SYSTIM t0, t1;
  static bool soft_seen;
  harness_options opt;
  opt.chip_timer = true;
  harness_boot(
      [](VP_INT) {
        get_tim(&t0);
        uint64_t start = now_us();
        dly_tsk(100);
        slept_us = now_us() - start;
        get_tim(&t1);
        T_DINH d{TA_HLNG, reinterpret_cast<FP>(+[](INTNO) { soft_seen = true; })};
        def_inh(20, &d);
        harness_raise_irq(20);
      },
      0, opt);
  harness_run_ms(200);
  EXPECT_GE(slept_us, 100000u);
  EXPECT_LE(slept_us, 101000u);
  EXPECT_EQ(t1 - t0, 101u);
  EXPECT_TRUE(soft_seen);
}

}   // namespace
