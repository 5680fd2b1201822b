// The line editor: what typed keys leave in the line, what goes back to the terminal, and the ring.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quvsh_history.h"
#include "harness.h"
#include "shell_fixture.h"

namespace {

// The editor ends a line by sending "\r\n" through the console stream, which puts a CR before every
// LF: the terminal sees CR CR LF.
struct edit_case {
  const char* name;
  std::string typed;
  int result;
  std::string line;   // the buffer afterwards
  const char* sent;   // what the terminal received, or nullptr to skip
};

const std::string& refused_echo() {
  static const std::string s = std::string(253, 'q') + "\r\r\n-quvsh: line longer than 253 characters: not run!\r\r\n";
  return s;
}

const std::vector<edit_case>& cases() {
  static const std::vector<edit_case> c = {
      {"plain_line", "ls\r", 3, "ls\n", "ls\r\r\n"},
      {"insert_after_left", std::string("ab\x1b[DX\r"), 4, "aXb\n", "ab\x1b[DX\r\r\n"},
      {"backspace_at_start_sends_nothing",
       std::string("\x08"
                   "a\r"),
       2, "a\n", "a\r\r\n"},
      {"backspace_removes_before_cursor", std::string("abc\x1b[D\x08\r"), 3, "ac\n", nullptr},
      {"ctrl_c_empties_the_line", std::string("abc\x03"), 0, "", "abc\r\r\n"},
      {"enter_alone", "\r", 0, "", "\r\r\n"},
      {"delete_key_ends_with_minus_3", std::string("a\x1b[3~"), -3, "", nullptr},
      {"application_up_key_reads_one_more", std::string("\x1bOAx"), -3, "", nullptr},
      {"del_byte_inserted", std::string("a\x7f\r"), 3, "a\x7f\n", nullptr},
      {"high_byte_ends_with_minus_2", std::string("a\xc3"), -2, "", nullptr},
      {"home_and_end", std::string("abc\x1b[2~X\x1b[5~Y\r"), 6,
       "Xab"
       "cY\n",
       nullptr},
      // A full line waits for its end: Enter takes it whole (a longer one is refused below).
      {"full_line_then_enter", std::string(253, 'q') + "\r", 254, std::string(253, 'q') + "\n", nullptr},
      // Longer than the buffer: refused whole, up to its end, so that no tail of it becomes a line.
      // The GPS receiver's sentences share the line: dropped unechoed, the next typed line read on.
      {"gps_sentence_dropped_unechoed", "$GPRMC,123519,A,4807.038,N*6A\r\nls\r", 3, "ls\n", "ls\r\r\n"},
      {"dollar_line_not_a_sentence_echoed_late", "$GX\r", 4, "$GX\n", "$GX\r\r\n"},
      {"held_start_echoed_at_enter", "$G\r", 3, "$G\n", "$G\r\r\n"},
      {"longer_line_is_refused_whole", std::string(300, 'q') + "\r", 0, "", refused_echo().c_str()},
  };
  return c;
}

std::vector<std::pair<int, std::string>> g_results;
std::vector<std::string> g_sent;

void run_cases(VP_INT) {
  make_pool1();
  for (const edit_case& c : cases()) {
    quvsh_env* env = make_console_env();
    g_term = fake_terminal{};
    g_term.input = c.typed;
    char buf[256] = {};
    int r = quvsh_line_edit(env, buf, 254, 1);
    g_results.emplace_back(r, r > 0 ? std::string(buf, strlen(buf)) : std::string());
    g_sent.push_back(term_text());
  }
  harness_first_task_done();
  slp_tsk();
}

class LineEdit : public ::testing::TestWithParam<size_t> {};

TEST_P(LineEdit, KeysGiveTheLineAndTheEcho) {
  harness_boot(run_cases);
  harness_run_ms(100);
  ASSERT_EQ(g_results.size(), cases().size());
  const edit_case& c = cases()[GetParam()];
  EXPECT_EQ(g_results[GetParam()].first, c.result);
  if (c.result >= 0) {
    EXPECT_EQ(g_results[GetParam()].second, c.line);
  }
  if (c.sent) {
    EXPECT_EQ(g_sent[GetParam()], c.sent);
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, LineEdit, ::testing::Range<size_t>(0, cases().size()),
                         [](const auto& info) { return std::string(cases()[info.param].name); });

// The ring keeps 255 entries: after 256 lines the oldest is gone; Up walks back from the newest.
std::vector<std::string> g_ring;
std::string g_up_line;
void run_ring(VP_INT) {
  make_pool1();
  quvsh_env* env = make_console_env();
  env->history = quvsh_history_create();
  quvsh_stats.history_loaded = 1;   // no flash drive here: nothing to load
  for (int i = 0; i < 256; i++) {
    g_term = fake_terminal{};
    g_term.input = "line" + std::to_string(i) + "\r";
    char buf[256] = {};
    quvsh_line_edit(env, buf, 254, 1);
  }
  quvsh_history* h = env->history;
  for (int i = h->oldest; i != h->head; i = i == 255 ? 0 : i + 1) g_ring.push_back(h->slots[i]);
  g_term = fake_terminal{};
  g_term.input = std::string("\x1b[A\x1b[A\r");
  char buf[256] = {};
  quvsh_line_edit(env, buf, 254, 1);
  g_up_line = buf;
  harness_first_task_done();
  slp_tsk();
}

TEST(LineEditHistory, KeepsTheNewest255AndUpRecallsThem) {
  harness_boot(run_ring);
  harness_run_ms(100);
  ASSERT_EQ(g_ring.size(), 255u);
  EXPECT_EQ(g_ring.front(), "line1\n");
  EXPECT_EQ(g_ring.back(), "line255\n");
  EXPECT_EQ(g_up_line, "line254\n");
}

}   // namespace
