// The screenshot verb and --screenshot-dir on the whole camera under camsim. Nothing in the booted
// camera sets a display mode yet (the display service comes with the middleware), so the outputs
// answer why they show nothing; what a set-up output shows is judged by the driver-level tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/harness/host_shell.h"
#include "tests/harness/scratch_dir.h"

namespace {

std::string temp_dir() { return scratch_dir("vout_camsim"); }

TEST(CamsimScreenshot, HelpNamesTheOptionAndTheVerb) {
  std::string out = host_shell(std::string(CAMSIM_PATH) + " --help");
  EXPECT_TRUE(has(out, "--screenshot-dir DIR")) << out;
  EXPECT_TRUE(has(out, "screenshot lcd|tv|hdmi NAME")) << out;
}

TEST(CamsimScreenshot, OutputsThatShowNothingSaySoAndAPathIsNoName) {
  std::string dir = temp_dir();
  ASSERT_EQ(mkdir((dir + "/shots").c_str(), 0755), 0);
  auto run_with = [&](const std::string& events) {
    std::ofstream(dir + "/events.txt") << events;
    return host_shell(std::string(CAMSIM_PATH) + " --direct --board " + dir + "/board --for 3 --console /dev/null" +
                      " --cmdline 'quvsh=disable' --screenshot-dir " + dir + "/shots --events " + dir +
                      "/events.txt </dev/null");
  };
  // What the outputs show is known when the event fires.
  std::string out = run_with("1 screenshot lcd boot\n1.5 screenshot tv boot\n");
  EXPECT_TRUE(has(out, "events.txt:1: the LCD panel is not set up")) << out;
  EXPECT_TRUE(has(out, "events.txt:2: the video output is held in reset")) << out;
  EXPECT_TRUE(has(out, "time limit")) << out;
  // A name or an output it cannot take is refused with the script, before the run.
  out = run_with("1 screenshot lcd boot\n2 screenshot lcd ../escape\n");
  EXPECT_TRUE(has(out, "events.txt:2: screenshot name '../escape' is not a plain file name")) << out;
  EXPECT_FALSE(has(out, "time limit")) << out;
  out = run_with("2.5 screenshot vga boot\n");
  EXPECT_TRUE(has(out, "events.txt:1: screenshot wants lcd|tv|hdmi NAME")) << out;
  EXPECT_FALSE(has(out, "time limit")) << out;
}

}   // namespace
