// Application 14 (the movie recovery) over the car recorder: the card check's unfinished movie asks
// its question; the repair runs only on YES, its result (or the card's loss during it) stays on
// screen until SET, and NO drops the recovery and returns to the recorder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_fixture.h"
#include "src/app/app_pref.h"
#include "src/app/app_standins.h"
#include "tests/src/system/system_fixture.h"

namespace {

struct recovery_case {
  const char* name;
  std::vector<uint32_t> words;   // after the question is open
  bool repaired;                 // the repair was asked of the recorder
  uint32_t result;               // the result dialog's title (0: none)
  const char* after;             // the application and the pending word at the end
};

recovery_case g_case;
std::string g_log;

bool title_bound(uint32_t text) {
  for (const fake_device::call& c : g_dev.graphics)
    if (c.cmd == 0xB5000010u && c.b == text) return true;
  return false;
}

void recovery_body() {
  app_fixture_in_recorder();
  status_set(S_STORAGE_STATE, 2);
  status_set(S_ACTIVE_SLOT, 3);
  status_set(S_CARD_STATE, 1);
  app_handle_word(0x4006000bu);   // the card check found an unfinished movie
  app_pump();
  g_log = "app " + std::to_string(app_current_id()) + " pending " + std::to_string(status_get(S_RECOVERY_PENDING));
  for (uint32_t w : g_case.words) {
    app_handle_word(w);
    app_pump();
  }
  bool asked = false;
  for (const fake_device::setting& s : g_dev.recorder) asked |= s.what == APP_REC_MOVIE_RECOVER;
  g_log += std::string(asked ? " repaired" : " not repaired") + " then app " + std::to_string(app_current_id()) +
           " pending " + std::to_string(status_get(S_RECOVERY_PENDING));
}

class MovieRecovery : public testing::TestWithParam<recovery_case> {};

TEST_P(MovieRecovery, TheRepairRunsOnlyOnYesAndItsResultWaitsForSet) {
  g_case = GetParam();
  app_run(recovery_body);
  EXPECT_EQ(g_log, std::string("app 14 pending 1") + (g_case.repaired ? " repaired" : " not repaired") + " then " +
                       g_case.after);
  for (uint32_t text : {341u, 342u, 40u}) EXPECT_EQ(title_bound(text), text == g_case.result) << text;
  // The result's line on the console, one for each result.
  const std::pair<uint32_t, const char*> lines[] = {{341u, "mvrecover: the movie repaired"},
                                                    {342u, "mvrecover: the repair failed"},
                                                    {40u, "mvrecover: the card went during the repair"}};
  for (const auto& [text, line] : lines) EXPECT_EQ(printed(line), text == g_case.result) << line;
}

constexpr uint32_t RIGHT = 0xfffe0003u, OK = 0xfffe0011u, BOARD_OK = 0xfffe000cu, DONE = 0x40090000u,
                   FAILED = 0x40090001u, CARD_LOST = 0xf0010001u;
INSTANTIATE_TEST_SUITE_P(
    Answers, MovieRecovery,
    testing::Values(
        // The question opens on YES: right moves to NO, OK chooses it; the recovery is dropped.
        recovery_case{"no", {RIGHT, OK}, false, 0, "app 16 pending 0"},
        // A repair's report before any YES is not the user's answer.
        recovery_case{"a_stray_report", {DONE}, false, 0, "app 14 pending 1"},
        recovery_case{"yes_repaired_waits_for_set", {OK, DONE}, true, 341, "app 14 pending 0"},
        recovery_case{"yes_repaired_then_set", {OK, DONE, OK}, true, 341, "app 16 pending 0"},
        recovery_case{"yes_failed_then_set", {OK, FAILED, OK}, true, 342, "app 16 pending 0"},
        // The board's OK (the record key) answers both boxes.
        recovery_case{"no_by_the_board", {RIGHT, BOARD_OK}, false, 0, "app 16 pending 0"},
        recovery_case{"yes_by_the_board_then_set", {BOARD_OK, DONE, BOARD_OK}, true, 341, "app 16 pending 0"},
        recovery_case{"card_pulled_during_the_repair", {OK, CARD_LOST}, true, 40, "app 14 pending 0"}),
    [](const testing::TestParamInfo<recovery_case>& i) { return std::string(i.param.name); });

// YES without a card in the active slot repairs nothing: the card's loss is reported to the
// application instead, which shows "NO CARD".
void no_card_body() {
  app_fixture_in_recorder();
  status_set(S_STORAGE_STATE, 2);
  status_set(S_ACTIVE_SLOT, 0);
  app_handle_word(0x4006000bu);
  app_pump();
  app_handle_word(0xfffe0011u);
  app_pump();
  bool asked = false;
  for (const fake_device::setting& s : g_dev.recorder) asked |= s.what == APP_REC_MOVIE_RECOVER;
  g_log = std::string(asked ? "repaired" : "not repaired") + " app " + std::to_string(app_current_id());
}
TEST(MovieRecoveryNoCard, YesWithoutACardShowsNoCard) {
  app_run(no_card_body);
  EXPECT_EQ(g_log, "not repaired app 14");
  EXPECT_TRUE(printed("Illegal operation: Remove card during IO/busy"));
  EXPECT_TRUE(title_bound(40));
}

}   // namespace
