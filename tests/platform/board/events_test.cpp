// The timed event script: every line is checked before anything is scheduled, and events run at their
// simulated time in file order.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board_run.h"
#include "events.h"
#include "hostio.h"
#include "io.h"
#include "sim.h"

namespace {

std::vector<std::pair<sim_time_t, std::string>> heard;
bool probe_verb(const std::string& args, std::string* error) {
  if (args == "refuse") {
    *error = "refused";
    return false;
  }
  if (board_verb_checking()) return true;
  heard.emplace_back(sim_now(), args);
  return true;
}

void bare_board_with_probe() {
  board_config cfg;
  cfg.bare = true;
  board_create(cfg);
  board_register_verb("probe", probe_verb, "ARGS");
}

struct script_case {
  const char* name;
  const char* text;
  const char* error_part;   // nullptr: loads
};

class EventScript : public ::testing::TestWithParam<script_case> {};

TEST_P(EventScript, LoadsOrSaysWhichLineIsWrong) {
  bare_board_with_probe();
  std::string error;
  bool ok = board_load_events_text(GetParam().text, "script", &error);
  if (!GetParam().error_part) {
    EXPECT_TRUE(ok) << error;
  } else {
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find(GetParam().error_part), std::string::npos) << error;
    board_run_for(10 * SIM_S);
    EXPECT_TRUE(heard.empty()) << "a bad script schedules nothing";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, EventScript,
    ::testing::Values(script_case{"good", "# a comment\n\n0.5 probe a\n1 probe b c\n", nullptr},
                      script_case{"unknown_verb", "0.5 probe a\n2 press key 14\n", "script:2: unknown verb \"press\""},
                      script_case{"bad_time", "soon probe a\n", "script:1: bad time \"soon\""},
                      script_case{"negative_time", "-1 probe a\n", "script:1: bad time"},
                      script_case{"no_verb", "3\n", "script:1: unknown verb"},
                      script_case{"after_without_text", "after\n1 probe a\n", "script:1: \"after\" wants"},
                      script_case{"after_then_bad_line", "after boot\n1 probe refuse\n", "script:2: refused"},
                      // The verb's own check runs at load: a line it refuses stops the script then.
                      script_case{"refused_arguments", "1 probe fine\n2 probe refuse\n", "script:2: refused"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EventScriptRun, EventsRunAtTheirTimeInOrder) {
  bare_board_with_probe();
  std::string error;
  ASSERT_TRUE(board_load_events_text("2 probe late\n0.25 probe early\n2 probe late2\n", "s", &error)) << error;
  board_run_until(3 * SIM_S);
  std::vector<std::pair<sim_time_t, std::string>> want = {
      {250 * SIM_MS, "early"}, {2 * SIM_S, "late"}, {2 * SIM_S, "late2"}};
  EXPECT_EQ(heard, want);
}

// "after TEXT" groups count from the first print holding their text, each armed once the group before
// it has heard its own: a print of the second group's text before the first group's is ignored, and so
// is the first group's text once more.
TEST(EventScriptRun, AfterGroupsCountFromTheirPrintInTurn) {
  bare_board_with_probe();
  std::string error;
  ASSERT_TRUE(
      board_load_events_text("0.1 probe first\nafter boot ready\n0.5 probe a\n0 probe a0\n"
                             "after second\n0 probe b\n",
                             "s", &error))
      << error;
  struct print_at {
    sim_time_t at;
    const char* text;
  };
  static const print_at prints[] = {{500 * SIM_MS, "second\n"},
                                    {1000 * SIM_MS, "the boot ready now\n"},
                                    {1200 * SIM_MS, "boot ready again\n"},
                                    {2000 * SIM_MS, "a second line\n"}};
  for (const auto& p : prints)
    sim_schedule_at(
        p.at,
        [](void* t, uint64_t) { board_debug_print(static_cast<const char*>(t), strlen(static_cast<const char*>(t))); },
        const_cast<char*>(p.text));
  board_run_until(3 * SIM_S);
  std::vector<std::pair<sim_time_t, std::string>> want = {
      {100 * SIM_MS, "first"}, {1000 * SIM_MS, "a0"}, {1500 * SIM_MS, "a"}, {2000 * SIM_MS, "b"}};
  EXPECT_EQ(heard, want);
}

// The console's output counts too, a whole line at a time however it was written.
TEST(EventScriptRun, AfterGroupsHearTheConsolesWholeLines) {
  bare_board_with_probe();
  std::string error;
  ASSERT_TRUE(board_load_events_text("after a:\\> t gui eng\n0.25 probe menu\n", "s", &error)) << error;
  sim_schedule_at(
      SIM_S, [](void*, uint64_t) { hostio_tx(HOSTIO_CONSOLE, "a:\\> t gui", 10); }, nullptr);
  sim_schedule_at(
      2 * SIM_S, [](void*, uint64_t) { hostio_tx(HOSTIO_CONSOLE, " eng\r\n", 6); }, nullptr);
  board_run_until(3 * SIM_S);
  std::vector<std::pair<sim_time_t, std::string>> want = {{2250 * SIM_MS, "menu"}};
  EXPECT_EQ(heard, want);
}

TEST(EventScriptRun, StopVerbEndsTheRunCleanlyAtItsTime) {
  board_config cfg;
  cfg.bare = true;
  board_create(cfg);
  std::string error;
  ASSERT_TRUE(board_load_events_text("1.5 stop\n", "s", &error)) << error;
  sim_schedule_at(
      5 * SIM_S, [](void*, uint64_t) {}, nullptr);
  EXPECT_EQ(board_run_until(10 * SIM_S), BOARD_STOP_TIME_LIMIT);
  EXPECT_EQ(sim_now(), 1500 * SIM_MS);
}

}   // namespace
