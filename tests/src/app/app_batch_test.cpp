// The batch files of "t app": counting, parsing within the file's bytes, and running with loops.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/app/app_tcmd.h"

namespace {

std::vector<uint32_t> g_posts;
std::vector<std::pair<uint32_t, uint32_t>> g_keys;
std::vector<uint32_t> g_sleeps;
std::vector<std::string> g_said;
void post(uint32_t w) { g_posts.push_back(w); }
void key(uint32_t k, uint32_t e) { g_keys.emplace_back(k, e); }
bool sleep(uint32_t ms) {
  g_sleeps.push_back(ms);
  return g_sleeps.size() < 1000;
}
void say(const char* t) { g_said.emplace_back(t); }

int run(const std::string& text) {
  g_posts.clear();
  g_keys.clear();
  g_sleeps.clear();
  g_said.clear();
  int lines = app_batch_lines(text.data(), text.size());
  std::vector<app_batch_cmd> cmds(static_cast<size_t>(lines > 0 ? lines : 1));
  int n = app_batch_parse(text.data(), text.size(), cmds.data(), lines);
  app_batch_exec(cmds.data(), n, post, key, sleep, say);
  return lines;
}

TEST(AppBatch, LoopOfThreeAroundOneWordPostsItThreeTimes) {
  EXPECT_EQ(run("# three OK presses\nloop 3\nhmi 0xfffe0011\nend\n"), 3);
  EXPECT_EQ(g_posts, (std::vector<uint32_t>{0xfffe0011, 0xfffe0011, 0xfffe0011}));
  EXPECT_TRUE(g_said.empty());
}

TEST(AppBatch, NestedLoopSaysSoAndTheInnerReplacesTheOuter) {
  run("loop 2\nhmi 1\nloop 2\nhmi 2\nend\nend\n");
  EXPECT_EQ(g_said, std::vector<std::string>{"t app didn't support nest loop"});
  EXPECT_EQ(g_posts, (std::vector<uint32_t>{1, 2, 2}));
}

TEST(AppBatch, CommandsCommentsAndShortLines) {
  EXPECT_EQ(run("key 2 0\n#x\nab\n\nsleep 250\nkey 2 1\nbogus 1\nhmi nope\n"), 5);
  EXPECT_EQ(g_keys, (std::vector<std::pair<uint32_t, uint32_t>>{{2, 0}, {2, 1}}));
  // Each command is followed by the 100-ms pause, the sleep by its own time first.
  EXPECT_EQ(g_sleeps, (std::vector<uint32_t>{100, 250, 100, 100, 100, 100}));
}

// The text is the file's bytes, not a string: nothing past its size is read, a last line without its
// newline counts, and an end without a loop or a loop of 0 runs once.
TEST(AppBatch, ReadsOnlyTheFilesBytes) {
  std::string text = "hmi 5\nhmi 6";
  std::string padded = text + "\nhmi 7\n";
  g_posts.clear();
  std::vector<app_batch_cmd> cmds(8);
  int n = app_batch_parse(padded.data(), text.size(), cmds.data(), 8);
  app_batch_exec(cmds.data(), n, post, key, sleep, say);
  EXPECT_EQ(g_posts, (std::vector<uint32_t>{5, 6}));
  run("end\nloop 0\nhmi 9\nend\n");
  EXPECT_EQ(g_posts, (std::vector<uint32_t>{9}));
  // More lines than room: parsing stops at the room given.
  EXPECT_EQ(app_batch_parse("hmi 1\nhmi 2\nhmi 3\n", 18, cmds.data(), 2), 2);
}

// A broken-off wait (Ctrl-C in the shell) ends an endless loop.
TEST(AppBatch, ABrokenOffWaitEndsTheRun) {
  run("loop 4000000000\nhmi 1\nend\n");
  EXPECT_EQ(g_sleeps.size(), 1000u);
  EXPECT_LT(g_posts.size(), 1000u);
}

}   // namespace
