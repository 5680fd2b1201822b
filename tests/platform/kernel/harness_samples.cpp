// Test bodies that stop before their end, and two that do not: the samples that harness_check_test
// runs one at a time in a child process. Not a test program of its own (CTest does not run it).
#include <gtest/gtest.h>

#include "harness.h"
#include "kernel.h"

namespace {

ID make_sem() {
  T_CSEM c{TA_TFIFO, 0, 1};
  return acre_sem(&c);
}

}   // namespace

TEST(HarnessSample, WaitsOnASemaphoreNobodySignals) {
  harness_boot([](VP_INT) {
    wai_sem(make_sem());
    ADD_FAILURE() << "never reached";
  });
  harness_run_ms(50);
}

TEST(HarnessSample, SleepsForEver) {
  harness_boot([](VP_INT) { slp_tsk(); });
  harness_run_ms(50);
}

TEST(HarnessSample, WaitsOnAnEmptyDataQueue) {
  harness_boot([](VP_INT) {
    T_CDTQ c{TA_TFIFO, 4, nullptr};
    ID q = acre_dtq(&c);
    VP_INT v;
    rcv_dtq(q, &v);
  });
  harness_run_ms(50);
}

TEST(HarnessSample, DelayLongerThanTheRun) {
  harness_boot([](VP_INT) { dly_tsk(1000); });
  harness_run_ms(50);
}

TEST(HarnessSample, SaysItNeverReturns) {
  harness_boot([](VP_INT) {
    harness_first_task_never_returns();
    for (;;) dly_tsk(10);
  });
  harness_run_ms(50);
}

TEST(HarnessSample, FinishesItsBody) {
  harness_boot([](VP_INT) { dly_tsk(10); });
  harness_run_ms(50);
}

// A value-parameterised sample: run as a fork of the test server, which registers such tests once before
// it forks, each case still runs once.
class HarnessSampleValues : public ::testing::TestWithParam<int> {};

TEST_P(HarnessSampleValues, FinishesItsBody) {
  harness_boot([](VP_INT) { dly_tsk(10); });
  harness_run_ms(50);
}

INSTANTIATE_TEST_SUITE_P(Delays, HarnessSampleValues, ::testing::Values(10, 20));
