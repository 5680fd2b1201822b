// The harness's own guard: a test whose first task stops before the end of its body fails, naming the
// wait, because every check the body did not reach would otherwise pass by never running.
//
// Each case runs one sample of harness_samples in a child process and judges its exit status, output and
// XML report, as CTest would: once started directly, once as a fork of the test server (the tool client),
// whose run must end as the program's own.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/harness/file_bytes.h"
#include "tests/harness/scratch_dir.h"

struct sample_case {
  const char* sample;
  bool fails;
  const char* text;   // in the child's output when it fails
};

namespace {

struct sample_run {
  int status;
  std::string out;
  std::string xml;
};

sample_run run_sample(const std::string& filter, bool served) {
  std::string xml = scratch_dir("harness_check") + "/report.xml";
  std::string cmd = std::string(served ? TOOL_CLIENT " " : "") + HARNESS_SAMPLES + " --gtest_filter=" + filter +
                    " --gtest_output=xml:" + xml + " </dev/null 2>&1";
  sample_run r{-1, "", ""};
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) r.out += buf;
  r.status = pclose(p);
  r.xml = file_string(xml);
  return r;
}

}   // namespace

class HarnessCheck : public ::testing::TestWithParam<sample_case> {};

TEST_P(HarnessCheck, ABodyThatDoesNotFinishFailsNamingTheWait) {
  const sample_case& c = GetParam();
  for (bool served : {false, true}) {
    SCOPED_TRACE(served ? "through the test server" : "started directly");
    sample_run r = run_sample(std::string("HarnessSample.") + c.sample, served);
    const std::string& out = r.out;
    ASSERT_NE(out.find("[ RUN      ] HarnessSample."), std::string::npos) << out;
    EXPECT_EQ(r.status != 0, c.fails) << out;
    EXPECT_NE(r.xml.find(c.fails ? "failures=\"1\"" : "failures=\"0\""), std::string::npos) << r.xml;
    if (c.fails) {
      EXPECT_NE(out.find(c.text), std::string::npos) << out;
    } else {
      EXPECT_EQ(out.find("never finished"), std::string::npos) << out;
    }
    EXPECT_EQ(out.find("never reached"), std::string::npos) << out;
  }
}

// The server registers the value-parameterised tests before it forks; the run's own start must not
// register them again.
TEST(HarnessCheckServed, AValueParameterisedCaseRunsOnce) {
  sample_run r = run_sample("Delays/HarnessSampleValues.FinishesItsBody/1", true);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Running 1 test from 1 test suite."), std::string::npos) << r.out;
  EXPECT_NE(r.xml.find("tests=\"1\""), std::string::npos) << r.xml;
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
