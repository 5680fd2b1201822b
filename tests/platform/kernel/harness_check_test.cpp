// The harness's own guard: a test whose first task stops before the end of its body fails, naming the
// wait, because every check the body did not reach would otherwise pass by never running.
//
// Each case runs one sample of harness_samples in a child process and judges its exit status and
// output, as CTest would.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

struct sample_case {
  const char* sample;
  bool fails;
  const char* text;   // in the child's output when it fails
};

class HarnessCheck : public ::testing::TestWithParam<sample_case> {};

TEST_P(HarnessCheck, ABodyThatDoesNotFinishFailsNamingTheWait) {
  const sample_case& c = GetParam();
  std::string cmd = std::string(HARNESS_SAMPLES) + " --gtest_filter=HarnessSample." + c.sample + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  int status = pclose(p);
  ASSERT_NE(out.find("[ RUN      ] HarnessSample."), std::string::npos) << out;
  EXPECT_EQ(status != 0, c.fails) << out;
  if (c.fails) {
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
  } else {
    EXPECT_EQ(out.find("never finished"), std::string::npos) << out;
  }
  EXPECT_EQ(out.find("never reached"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Samples, HarnessCheck,
    ::testing::Values(sample_case{"WaitsOnASemaphoreNobodySignals", true,
                                  "the first task never finished: it waits in wai_sem on semaphore 1"},
                      sample_case{"SleepsForEver", true, "the first task never finished: it waits in slp_tsk"},
                      sample_case{"WaitsOnAnEmptyDataQueue", true,
                                  "the first task never finished: it waits in rcv_dtq on data queue 1"},
                      sample_case{"DelayLongerThanTheRun", true, "the first task never finished: it waits in dly_tsk"},
                      sample_case{"SaysItNeverReturns", false, ""}, sample_case{"FinishesItsBody", false, ""}),
    [](const ::testing::TestParamInfo<sample_case>& i) { return std::string(i.param.sample); });
