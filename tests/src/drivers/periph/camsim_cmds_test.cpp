// The whole camera under camsim: the main program's drivers stage registers the peripheral test
// commands, the console script types them at its shell, and the event script drives what the ADC
// channels and a GPIO pin see.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/harness/host_shell.h"
#include "tests/harness/scratch_dir.h"

namespace {

std::string run_camsim(const std::string& typed, const std::string& events) {
  std::string dir = scratch_dir("periph_camsim");
  std::ofstream(dir + "/typed.txt") << typed;
  std::ofstream(dir + "/events.txt") << events;
  std::string out = host_shell(std::string(CAMSIM_PATH) + " --direct --board " + dir + "/b --for 5 --console " + dir +
                               "/typed.txt --events " + dir + "/events.txt </dev/null");
  return out;
}

TEST(CamsimCmds, TypedAtTheCamerasConsoleWithInputsFromTheEventScript) {
  std::string out = run_camsim("t adc sense\nt gpio 40 sw in-poll\n", "0.5 adc 0 300\n0.5 adc 3 612\n0.5 gpio 40 0\n");
  EXPECT_NE(out.find("a:\\> t adc sense\r\r\n300 (0.97 V) 0 (0.00 V) 0 (0.00 V) 612 (1.97 V) \r\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("press any key to stop ...\r\ngpio40: 0\r\r\ngpio40: 0\r\r\n"), std::string::npos) << out;
}

}   // namespace
