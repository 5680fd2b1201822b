// The shell core: exact command lookup, what printing sends where, the 't' registry's order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell_fixture.h"
#include "harness.h"

namespace {

// "hel" guards against taking a prefix for the command, and the empty name against matching just
// anything.
TEST(ShellLookup, ExactAndCaseSensitive) {
  struct probe {
    const char* name;
    bool found;
  };
  const probe probes[] = {{"help", true}, {"Help", false}, {"HELP", false}, {"hel", false},
                          {"echo", true}, {"t", true},     {"", false}};
  for (const probe& p : probes) EXPECT_EQ(quvsh_cmd_find(p.name) != nullptr, p.found) << p.name;
}

std::string g_console_bytes;
int g_printf_null = 0, g_long_result = 0;
size_t g_long_len = 0;
// Runs as the harness's first task and only collects; the test judges the globals after the
// simulated time has passed. The task reports itself done and then sleeps, so it never returns.
void run_printing(VP_INT) {
  make_pool1();
  quvsh_env* env = make_console_env();
  quvsh_printf(env, "x\n");
  // Copied before the terminal is replaced below, which is done so that the long text is measured
  // alone.
  g_console_bytes = g_term.output;
  g_printf_null = quvsh_printf(nullptr, "x");
  g_term = fake_terminal{};
  std::string big(3000, 'y');
  g_long_result = quvsh_printf(env, "%s", big.c_str());
  g_long_len = g_term.output.size();
  harness_first_task_done();
  slp_tsk();
}

TEST(ShellPrint, ConsoleGetsCrLfAndTheNulAndLongTextsAreCut) {
  harness_boot(run_printing);
  harness_run_ms(10);
  // The length is given because the text contains a NUL, at which a plain conversion would stop
  // after three characters.
  EXPECT_EQ(g_console_bytes, std::string("x\r\n\0", 4));
  EXPECT_EQ(g_printf_null, -1);
  EXPECT_EQ(g_long_result, 1024);
  EXPECT_EQ(g_long_len, 1024u) << "1023 characters and the NUL, never past the buffer";
}

// Returns 7 only if its printing succeeded, so the status seen through quvsh_cmd_t proves both the
// call and the output.
int sub_a(quvsh_env* env, int, char**) { return quvsh_printf(env, "A\n") > 0 ? 7 : 0; }
int sub_b(quvsh_env*, int, char**) { return 0; }

std::vector<std::string> g_walk;
int g_add_null_name = 0, g_add_null_handler = 0, g_t_status = 0, g_t_app_status = 0;
std::string g_t_output;
// The argument comes from harness_boot and decides whether the constant records are linked before
// the two registrations.
void run_registry(VP_INT link_static) {
  make_pool1();
  if (link_static) quvsh_t_cmd_link_static();
  g_add_null_name = quvsh_t_cmd_add(nullptr, sub_a);
  g_add_null_handler = quvsh_t_cmd_add("x", nullptr);
  quvsh_t_cmd_add("adc", sub_a);
  quvsh_t_cmd_add("gpio", sub_b);
  // Stops at the end of the list or at the first record without the magic.
  for (quvsh_t_cmd* r = quvsh_t_cmd_list(); r && r->magic == QUVSH_T_CMD_MAGIC; r = r->next) g_walk.push_back(r->name);
  quvsh_env* env = make_console_env();
  // Arrays and not literals, because argv takes pointers to writable characters.
  char t[] = "t", adc[] = "adc", nope[] = "nope", app[] = "app";
  char* argv1[] = {t, adc};
  g_t_status = quvsh_cmd_t(env, 2, argv1);
  char* argv2[] = {t, nope};
  quvsh_cmd_t(env, 2, argv2);
  // The constant "app" answers before the application binds its handler (a script's early `t app wait`).
  char* argv3[] = {t, app};
  g_t_app_status = quvsh_cmd_t(env, 2, argv3);
  g_t_output = term_text();
  harness_first_task_done();
  slp_tsk();
}

TEST(ShellTestRegistry, ConstantRecordsThenNewestFirst) {
  harness_boot(run_registry, 1);
  harness_run_ms(10);
  EXPECT_EQ(g_add_null_name, -1);
  EXPECT_EQ(g_add_null_handler, -2);
  // adc was registered before gpio, so newest first puts gpio ahead of it; the constant records
  // keep their place in front.
  std::vector<std::string> want = {"help", "iavinfo", "app", "img", "gpio", "adc"};
  EXPECT_EQ(g_walk, want);
  EXPECT_EQ(g_t_status, 7);
  EXPECT_EQ(g_t_app_status, -1);
  EXPECT_EQ(g_t_output, "A\r\nnope: test command not found!\r\napp: the application is not started\r\n");
}

TEST(ShellTestRegistry, WithoutTheConstantLinksOnlyHelpAndTheRegistered) {
  harness_boot(run_registry, 0);
  harness_run_ms(10);
  std::vector<std::string> want = {"help", "gpio", "adc"};
  EXPECT_EQ(g_walk, want);
}

}   // namespace
