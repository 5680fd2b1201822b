// Lines typed at the interactive shell: what each prints, pipelines, lists, compound statements,
// background jobs and Ctrl-C.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell_fixture.h"
#include "harness.h"

namespace {

quvsh_env* g_root = nullptr;
std::vector<typed_entry> g_typed;

void shell_on_fake_terminal(VP_INT) {
  make_pool1();
  g_term = fake_terminal{};
  g_term.typed = g_typed;
  g_root = quvsh_start_on_device(nullptr, fake_getc, fake_putc, fake_flush);
  harness_first_task_done();
  slp_tsk();
}

// Runs the shell over typed lines for a while and gives what it printed after the banner. Each line
// ending in CR is typed at the next prompt.
std::vector<typed_entry> lines_of(const std::string& typed) {
  std::vector<typed_entry> v;
  size_t start = 0;
  for (size_t i = 0; i < typed.size(); i++) {
    if (typed[i] == '\r') {
      v.push_back(typed_entry{typed.substr(start, i + 1 - start), true, 20});
      start = i + 1;
    }
  }
  if (start < typed.size()) v.push_back(typed_entry{typed.substr(start)});
  return v;
}

std::string run_shell(const std::vector<typed_entry>& typed, uint64_t ms = 2000) {
  g_typed = typed;
  harness_boot(shell_on_fake_terminal);
  harness_run_ms(ms);
  std::string out = term_text();
  size_t p = out.find("type 'help' for help\r\n\r\n");
  return p == std::string::npos ? out : out.substr(p + 24);
}

struct line_case {
  const char* name;
  const char* typed;
  const char* printed;   // from the first prompt on
};

const std::vector<line_case>& cases() {
  static const std::vector<line_case> c = {
      {"echo", "echo a b\r", "a:\\> echo a b\r\r\na b\r\na:\\> "},
      {"if_then", "if true ; then echo y ; fi\r", "a:\\> if true ; then echo y ; fi\r\r\ny\r\na:\\> "},
      {"if_without_separators", "if true then echo y fi\r",
       "a:\\> if true then echo y fi\r\r\nline 1: syntax error 'then'\r\na:\\> "},
      {"else_branch", "if false ; then echo y ; else echo n ; fi\r",
       "a:\\> if false ; then echo y ; else echo n ; fi\r\r\nn\r\na:\\> "},
      {"while_false_runs_nothing", "while false ; do echo x ; done\r",
       "a:\\> while false ; do echo x ; done\r\r\na:\\> "},
      {"until_true_runs_nothing", "until true ; do echo x ; done\r", "a:\\> until true ; do echo x ; done\r\r\na:\\> "},
      {"pipeline_of_three_prints_the_last", "echo a | echo b | echo c\r",
       "a:\\> echo a | echo b | echo c\r\r\nc\r\na:\\> "},
      {"parenthesised_list", "( echo a ; echo b )\r", "a:\\> ( echo a ; echo b )\r\r\na\r\nb\r\na:\\> "},
      // A compound statement as a side of a pipeline runs as a parenthesised list does, in a task of its
      // own: the right side runs too. time's report goes beside the timed command's output, not into
      // the pipe.
      {"parenthesised_list_left_of_a_pipe", "( echo a ) | echo b\r", "a:\\> ( echo a ) | echo b\r\r\nb\r\na\r\na:\\> "},
      {"if_left_of_a_pipe", "if true ; then echo y ; fi | echo c\r",
       "a:\\> if true ; then echo y ; fi | echo c\r\r\nc\r\ny\r\na:\\> "},
      {"while_right_of_a_pipe", "echo z | while false ; do echo w ; done ; echo after\r",
       "a:\\> echo z | while false ; do echo w ; done ; echo after\r\r\nafter\r\na:\\> "},
      {"time_left_of_a_pipe", "time echo t | echo r\r",
       "a:\\> time echo t | echo r\r\r\nr\r\nt\r\n\r\nreal       0m 0.000s\r\nuser       0m 0.000s\r\na:\\> "},
      {"unknown_command", "nosuch x\r", "a:\\> nosuch x\r\r\n-quvsh: nosuch: command not found!\r\na:\\> "},
      {"unterminated_quote_dropped", "echo 'abc\r", "a:\\> echo 'abc\r\r\n\r\na:\\> "},
      {"background_job_reported", "echo hi &\r\r",
       "a:\\> echo hi &\r\r\na:\\> hi\r\n\r\r\n[1] Done\techo hi \r\na:\\> "},
  };
  return c;
}

class ShellLine : public ::testing::TestWithParam<size_t> {};

TEST_P(ShellLine, PrintsWhatTheLineSays) {
  const line_case& c = cases()[GetParam()];
  EXPECT_EQ(run_shell(lines_of(c.typed)), c.printed);
}

INSTANTIATE_TEST_SUITE_P(Lines, ShellLine, ::testing::Range<size_t>(0, cases().size()),
                         [](const auto& info) { return std::string(cases()[info.param].name); });

TEST(ShellInterrupt, CtrlCEndsAnEndlessLoopWithTheInterruptStatus) {
  std::string out = run_shell({typed_entry{"while true ; do echo x ; done\r"}, typed_entry{"\x03", false, 50}}, 3000);
  ASSERT_NE(g_root, nullptr);
  EXPECT_EQ(g_root->status, QUVSH_STATUS_INTERRUPT);
  EXPECT_NE(out.find("x\r\n"), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 5), "a:\\> ") << "back at the prompt";
}

// The right side of a pipeline ending first leaves the left side's command to finish: its own wait
// (a sleep here; a driver's request in general) is not cut short by the end of the other side.
TEST(ShellPipeline, TheLeftSideRunsOnWhenTheRightSideEndsFirst) {
  std::string early = run_shell(lines_of("sleep 1 | nosuch ; echo after\r"), 700);
  EXPECT_EQ(early.find("after\r\n"), std::string::npos) << "the sleep ended early:\n" << early;
  harness_run_ms(1300);
  EXPECT_NE(term_text().find("after\r\na:\\> "), std::string::npos) << term_text();
}

// A pipeline run in the background gives the prompt back at once, as any job does, whatever its
// sides take; it is reported done at the first prompt after all of them have ended, and then every
// environment of it goes back.
struct background_pipeline_case {
  friend void PrintTo(const background_pipeline_case& c, std::ostream* os) { *os << c.line; }
  const char* name;
  const char* line;
  const char* printed;   // from the first prompt on
};

const background_pipeline_case BACKGROUND_PIPELINES[] = {
    {"right_side_ends_last", "echo a | sleep 1 &\r",
     "a:\\> echo a | sleep 1 &\r\r\na:\\> echo next\r\r\nnext\r\na:\\> \r\r\n[1] Done\techo a \r\na:\\> \r\r\na:\\> "},
    {"left_side_ends_first_of_three", "sleep 1 | sleep 2 | echo c &\r",
     "a:\\> sleep 1 | sleep 2 | echo c &\r\r\na:\\> c\r\necho next\r\r\nnext\r\na:\\> \r\r\na:\\> \r\r\n"
     "[1] Done\tsleep 1 \r\na:\\> "},
};

class ShellBackgroundPipeline : public ::testing::TestWithParam<background_pipeline_case> {};

TEST_P(ShellBackgroundPipeline, GivesThePromptBackAtOnce) {
  const background_pipeline_case& c = GetParam();
  // The lines after it come at prompts 20 ms, 1.5 s and 2.5 s after it was typed.
  std::string out = run_shell({typed_entry{c.line}, typed_entry{"echo next\r", true, 20}, typed_entry{"\r", true, 1500},
                               typed_entry{"\r", true, 1000}},
                              3500);
  EXPECT_EQ(out, c.printed);
  EXPECT_EQ(quvsh_stats.env_created - quvsh_stats.env_destroyed, 1u) << "only the interactive shell's";
  EXPECT_EQ(quvsh_stats.pipes_created, quvsh_stats.pipes_deleted);
}

INSTANTIATE_TEST_SUITE_P(Lines, ShellBackgroundPipeline, ::testing::ValuesIn(BACKGROUND_PIPELINES),
                         [](const auto& info) { return std::string(info.param.name); });

// What the operator types while a command runs is taken when the prompt returns, in order, as a
// serial line keeps it; a Ctrl-C among it still stops the command, and cancels what came before it.
struct ahead_case {
  const char* name;
  std::vector<typed_entry> typed;
  const char* printed;   // from the first prompt on
};

const std::vector<ahead_case>& ahead_cases() {
  static const std::vector<ahead_case> c = {
      {"line_typed_during_sleep_runs_next",
       {typed_entry{"sleep 1\r"}, typed_entry{"echo ahead\r", false, 100}},
       "a:\\> sleep 1\r\r\na:\\> echo ahead\r\r\nahead\r\na:\\> "},
      {"two_lines_and_a_partial_one_keep_their_order",
       {typed_entry{"sleep 1\r"}, typed_entry{"echo one\recho two\rech", false, 100},
        typed_entry{"o three\r", true, 20}},
       "a:\\> sleep 1\r\r\na:\\> echo one\r\r\none\r\na:\\> echo two\r\r\ntwo\r\na:\\> echo three\r\r\nthree\r\n"
       "a:\\> "},
      {"ctrl_c_behind_typed_text_still_stops_the_command",
       {typed_entry{"sleep 5\r"}, typed_entry{"echo lost\r", false, 100}, typed_entry{"\x03", false, 100},
        typed_entry{"echo after\r", false, 100}},
       "a:\\> sleep 5\r\r\na:\\> echo after\r\r\nafter\r\na:\\> "},
  };
  return c;
}

class ShellTypeAhead : public ::testing::TestWithParam<size_t> {};

TEST_P(ShellTypeAhead, IsTakenWhenThePromptReturns) {
  const ahead_case& c = ahead_cases()[GetParam()];
  // Within the run a 5 s sleep ends only by the Ctrl-C.
  EXPECT_EQ(run_shell(c.typed, 3000), c.printed);
}

INSTANTIATE_TEST_SUITE_P(Typed, ShellTypeAhead, ::testing::Range<size_t>(0, ahead_cases().size()),
                         [](const auto& info) { return std::string(ahead_cases()[info.param].name); });

TEST(ShellCounters, EveryEnvironmentAndPipeGoesBack) {
  std::string out = run_shell(lines_of("echo a | echo b\r( echo c )\ryyinfo\r"));
  EXPECT_NE(out.find("env mallocs:\t6\r\nenv frees:\t4\r\npipe mallocs:\t1\r\npipe frees:\t1\r\n"), std::string::npos)
      << out;
}

TEST(ShellBanner, BannerAndMessageSwitches) {
  g_typed = {};
  harness_boot(shell_on_fake_terminal);
  harness_run_ms(100);
  std::string out = term_text();
  std::string stars(65, '*');
  std::string want = "\x1b[4h" + stars + "\r\n*" + std::string(63, ' ') + "*\r\n*" + std::string(27, ' ') + "quvsh ;)" +
                     std::string(28, ' ') + "*\r\n*" + std::string(63, ' ') + "*\r\n" + stars +
                     "\r\n\r\nrtos mesg disabled\r\ndsp mesg disabled\r\ntype 'help' for help\r\n\r\na:\\> ";
  // The banner is sent through the fake device, whose putc is not the UART console's: no insert mode.
  EXPECT_EQ(out, want.substr(4));
}

}   // namespace
