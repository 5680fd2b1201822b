// The APP Button Task with the built-in key table: the driver's key changes, timed as the task times
// them, and the words that reach the application queue with their times.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_fixture.h"
#include "src/drivers/periph/key_input.h"
#include "tests/src/system/system_fixture.h"

namespace {

// A word taken from the application queue, with the milliseconds since the collector started.
struct timed_word {
  uint32_t word;
  uint64_t ms;
  bool operator==(const timed_word&) const = default;
};
std::vector<timed_word> g_got;

// One key change: at 'ms' after the start, key 'key' goes to 'state' (0 down, 1 up); -1: a parameter.
struct change {
  // Counted from the script's start, not from the previous change. The entries must be in rising
  // order, because the unsigned difference between two of them is used as a delay.
  uint32_t ms;
  int key;
  int state;
};
std::vector<change> g_script;
uint32_t g_until_ms;
void (*g_setup)();

// Runs as a task of its own beside the script and never returns. It keeps emptying the queue, so
// each time is close to the moment the word was posted.
void collector(VP_INT) {
  SYSTIM start = 0;
  get_tim(&start);
  for (;;) {
    hmsg_code_t w = 0;
    // No word within 50 ms is normal between keys; it just waits again.
    if (hmsg_trcv(&w, 50) != E_OK) continue;
    SYSTIM now = 0;
    get_tim(&now);
    g_got.push_back({w, static_cast<uint64_t>(now - start)});
  }
}

void script_body() {
  app_fixture_reset();
  app_button_task_init();
  app_button_setup();
  // Comes after the table's set-up, so a case's own settings change the finished table.
  if (g_setup) g_setup();
  T_CTSK ctsk{TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(collector), 20, 4096, nullptr};
  acre_tsk(&ctsk);
  uint32_t at = 0;
  for (const change& c : g_script) {
    // For changes at 0 and 2500 the delays are 0 and 2500 ms; with an end at 3000 the last wait is
    // 500 ms.
    dly_tsk(c.ms - at);
    at = c.ms;
    app_button_key_callback(c.key, c.state);
  }
  dly_tsk(g_until_ms - at);
}

std::vector<uint32_t> words_of(const std::vector<timed_word>& t) {
  std::vector<uint32_t> w;
  for (const timed_word& x : t) w.push_back(x.word);
  return w;
}

void run_script(std::vector<change> script, uint32_t until, void (*setup)() = nullptr) {
  g_got.clear();
  g_script = std::move(script);
  g_until_ms = until;
  g_setup = setup;
  // The run is given 100 ms more than the script, room for its last wait to end.
  app_run(script_body, until + 100);
}

TEST(AppButton, LongPressOfKeyTwoGivesTheFactoryWordAfterTwoSeconds) {
  run_script({{0, 2, 0}, {2500, 2, 1}}, 3000);
  // The key number is in the low digits, and a release has an a above them: 0xfffe0002 down,
  // 0xfffea002 up. The factory word falls between the two.
  ASSERT_EQ(words_of(g_got), (std::vector<uint32_t>{0xfffe0002, 0xfffebbbb, 0xfffea002}));
  EXPECT_LE(g_got[0].ms, 5u);
  EXPECT_GE(g_got[1].ms, 2000u);
  EXPECT_LE(g_got[1].ms, 2030u);
  EXPECT_GE(g_got[2].ms, 2500u);
}

TEST(AppButton, CombinationFiresOnceAndItsReleaseKeepsTheResult) {
  // The second key goes down at 100 ms and the combination fires 1500 ms later, at 1600. Letting
  // go of key 3 gives the combination's release before the key's own; 51 is 0x33.
  run_script({{0, 51, 0}, {100, 3, 0}, {1700, 3, 1}, {1900, 51, 1}}, 2200);
  ASSERT_EQ(words_of(g_got),
            (std::vector<uint32_t>{0xfffe0033, 0xfffe0003, 0xfffe0092, 0xfffea092, 0xfffea003, 0xfffea033}));
  EXPECT_GE(g_got[2].ms, 1600u);
  EXPECT_LE(g_got[2].ms, 1630u);
}

TEST(AppButton, PlainKeysPostEachPressOnceAndSilentKeysNothing) {
  // Keys 8 and 9 are set to 0 and must stay silent. State 2 at 300 ms is neither down nor up and
  // posts nothing.
  run_script({{0, 8, 0}, {50, 8, 1}, {100, 9, 0}, {150, 9, 1}, {200, 1, 0}, {260, 1, 1}, {300, 1, 2}}, 600, [] {
    app_button_set(0xb9052008, 0);
    app_button_set(0xb9052009, 0);
  });
  EXPECT_EQ(words_of(g_got), (std::vector<uint32_t>{0xfffe0001, 0xfffea001}));
}

TEST(AppButton, AutoReleaseKeyReleasesItselfAfterItsTime) {
  // The script never sends key 60 up, so the release word (60 is 0x3c) can come only from the
  // task's own timing.
  run_script({{0, 60, 0}}, 1500);
  ASSERT_EQ(words_of(g_got), (std::vector<uint32_t>{0xfffe003c, 0xfffea03c}));
  EXPECT_GE(g_got[1].ms, 1250u);
  EXPECT_LE(g_got[1].ms, 1280u);
}

// The board's ladder keys 17 and 15 serve as the record and snapshot buttons.
TEST(AppButton, BoardKeysGiveTheRecordAndSnapshotWords) {
  run_script({{0, 17, 0}, {50, 17, 1}, {100, 15, 0}, {150, 15, 1}}, 300);
  // Here the word does not carry the key's number: 17 gives 0x0c and 15 gives 0x0d.
  EXPECT_EQ(words_of(g_got), (std::vector<uint32_t>{0xfffe000c, 0xfffea00c, 0xfffe000d, 0xfffea00d}));
}

std::vector<int> g_results;
void params_body() {
  app_fixture_reset();
  app_button_task_init();
  app_button_setup();
  uintptr_t v = 0;
  // A braced list is evaluated from left to right, so each cast of v sees the value that the get
  // before it stored, and the combination calls build on one another.
  g_results = {app_button_set(0xb9032010, 700), app_button_get(0xb9032010, &v), static_cast<int>(v),
               app_button_get(0xb9072000, &v), static_cast<int>(v),
               // A key at or past key_count is no parameter.
               app_button_set(0xb9022046, 0xf2), app_button_get(0xb9052fff, &v), app_button_set(0xb9072000, 71),
               app_button_set(0xb9999999, 1),
               // Combinations: a pair in either order once, at most six, removal of what is there.
               app_button_combkey(0xb9011000, 3, 51, 0x94), app_button_combkey(0xb9011000, 4, 5, 0x94),
               app_button_combkey(0xb9011000, 6, 7, 0x95), app_button_combkey(0xb9011000, 8, 9, 0x96),
               app_button_combkey(0xb9011000, 10, 11, 0x97), app_button_combkey(0xb9011000, 12, 14, 0x98),
               app_button_combkey(0xb9021000, 4, 5, 0), app_button_combkey(0xb9021000, 4, 5, 0),
               app_button_combkey(0xb9031000, 1, 2, 3)};
}
TEST(AppButton, ParametersAndCombinationsRefuseWhatTheTableCannotHold) {
  app_run(params_body);
  // The table reports 70 keys, so key 0x46, which is 70, is the first one refused. The pair 3 and
  // 51 is already there, and only three more fit before the limit of six. Removing 4 and 5 works
  // once, and the second try finds nothing.
  EXPECT_EQ(g_results, (std::vector<int>{0, 0, 700, 0, 70, -1, -1, -1, -1, -1, 0, 0, 0, -1, -1, 0, -1, -1}));
  EXPECT_TRUE(printed("APP_BUTTON SET TABLE: Unknown parameter."));
  EXPECT_TRUE(printed("APP_BUTTON GET TABLE: Unknown parameter."));
  EXPECT_TRUE(printed("APP BUTTON COMBKEY: This set of COMBKEY was already set up"));
  EXPECT_TRUE(printed("APP_BUTTON COMBKEY: Too many COMBKEYs were set up"));
  EXPECT_TRUE(printed("APP_BUTTON COMBKEY: Did not find this set of COMBKEY"));
  EXPECT_TRUE(printed("APP_BUTTON COMBKEY: Unknown command."));
}

// Through the key driver: the task is its one handler, so each press reaches the application once.
void driver_body() {
  app_fixture_reset();
  button_task_start();
  app_button_task_init();
  app_button_setup();
  T_CTSK ctsk{TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(collector), 20, 4096, nullptr};
  acre_tsk(&ctsk);
  button_post_event(1, 0);
  dly_tsk(50);
  button_post_event(1, 1);
  dly_tsk(50);
  // The press after this must leave no word; the wait that follows gives a stray one time to
  // arrive.
  app_button_disable();
  button_post_event(1, 0);
  dly_tsk(100);
}
TEST(AppButton, IsTheKeyDriversOneHandler) {
  // run_script is not used here, so the words of an earlier test are cleared by hand.
  g_got.clear();
  app_run(driver_body, 300);
  EXPECT_EQ(words_of(g_got), (std::vector<uint32_t>{0xfffe0001, 0xfffea001}));
}

}   // namespace
