// The screenshot verb and --screenshot-dir on the whole camera under camsim. Nothing in the booted
// camera sets a display mode yet (the display service comes with the middleware), so the outputs
// answer why they show nothing; what a set-up output shows is judged by the driver-level tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/harness/host_shell.h"

namespace {

std::string temp_dir() {
  char tmpl[] = "/tmp/vout_camsim_XXXXXX";
  const char* d = mkdtemp(tmpl);
  return d ? d : "/tmp";
}

TEST(CamsimScreenshot, HelpNamesTheOptionAndTheVerb) {
  std::string out = host_shell(std::string(CAMSIM_PATH) + " --help");
  EXPECT_TRUE(has(out, "--screenshot-dir DIR")) << out;
  EXPECT_TRUE(has(out, "screenshot lcd|tv NAME")) << out;
}

TEST(CamsimScreenshot, OutputsThatShowNothingSaySoAndAPathIsNoName) {
  std::string dir = temp_dir();
  std::ofstream(dir + "/events.txt") << "1 screenshot lcd boot\n"
                                        "1.5 screenshot tv boot\n"
                                        "2 screenshot lcd ../escape\n"
                                        "2.5 screenshot vga boot\n";
  std::string out = host_shell(std::string(CAMSIM_PATH) + " --board " + dir + "/board --for 3 --console /dev/null" +
                               " --cmdline 'quvsh=disable' --screenshot-dir " + dir + "/shots --events " + dir +
                               "/events.txt </dev/null");
  EXPECT_TRUE(has(out, "events.txt:1: the LCD panel is not set up")) << out;
  EXPECT_TRUE(has(out, "events.txt:2: the video output is held in reset")) << out;
  EXPECT_TRUE(has(out, "events.txt:3: screenshot name '../escape' is not a plain file name")) << out;
  EXPECT_TRUE(has(out, "events.txt:4: screenshot wants lcd|tv NAME")) << out;
  EXPECT_TRUE(has(out, "time limit")) << out;
}

}   // namespace
