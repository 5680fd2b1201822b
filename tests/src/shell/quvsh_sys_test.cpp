// The task, kernel-object and system commands and date, as an operator sees them: what each prints
// and returns for wrong arguments, the task listing over tasks in every state, task control, timing,
// provoked exceptions, restart and power-off, the system monitor, the message switches and the clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board_stop.h"
#include "cpu.h"
#include "harness.h"
#include "io.h"
#include "shell_fixture.h"
#include "src/drivers/soc/calendar.h"
#include "src/drivers/soc/irq.h"
#include "src/drivers/soc/rtc.h"
#include "src/drivers/sys/exceptions.h"
#include "src/drivers/sys/sysmon.h"
#include "src/system/build_info.h"
#include "src/system/tskstat.h"

namespace {

// "\n" as the console sends it.
std::string crlf(const std::string& s) {
  // A '\r' already in the input gets no special treatment, so "\r\n" comes out as "\r\r\n".
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Runs one command line's words through the command table on a console environment, in the
// calling task; gives what it printed and stores the status.
struct ran {
  // run_words puts -9999 here when the command table has no entry for the first word, which keeps
  // a missing command apart from the statuses the tables expect.
  int status;
  std::string printed;
};
// The output is found by position: the terminal's length is noted before the handler runs, and
// whatever lies past it afterwards belongs to this command. That holds as long as no other task
// prints meanwhile.
ran run_words(quvsh_env* env, const std::vector<std::string>& words) {
  // Handlers take writable char pointers, so they work on a copy and the shared case tables stay
  // as they are. argv points into the strings of this copy, which therefore must not grow or
  // shrink after the loop below. No null pointer follows the last word; a handler has to go by the
  // count.
  std::vector<std::string> copy = words;
  std::vector<char*> argv;
  for (std::string& w : copy) argv.push_back(w.data());
  size_t before = g_term.output.size();
  quvsh_handler h = quvsh_cmd_find(argv[0]);
  if (!h) return {-9999, "no such command"};
  int status = h(env, static_cast<int>(argv.size()), argv.data());
  std::string out;
  // Zero bytes are dropped, so the result compares equal to plain text even if the terminal
  // recorded some.
  for (size_t i = before; i < g_term.output.size(); i++)
    if (g_term.output[i]) out.push_back(g_term.output[i]);
  return {status, out};
}

// A board with the chip's models (timers, clock controller, watchdog, RTC) under the kernel.
void boot_on_chip(void (*first_task)(VP_INT)) {
  // The default options serve the tests that need no chip models; those that touch interrupts,
  // reset, the watchdog or the clock boot through here.
  harness_options o;
  o.chip_timer = true;
  harness_boot(first_task, 0, o);
}

// ---- Wrong arguments: one table ----

std::string ps_usage() {
  return crlf(
      "Usage: ps [tsk|sem|flg|dtq|mbx|mtx|mpf|mpl|cyc|alm]\n       ps tskstk - Task stack info\n"
      "       ps irq - IRQ info\n       ps irq_reset - Reset IRQ statistics\n"
      "       ps profile - profler result\n       ps profile_reset - Reset profiler stats\n");
}
const std::string USB_USAGE = crlf("Usage: usbclass [bsc|msc]\nbsc - bitstream class.\nmsc - mass storage class.\n");
const std::string FFUC_USAGE = crlf(
    "Usage: ffuc get\n          set [mode]\n          set [task] [mode]\n  where mode is { none, always, auto }\n");
const std::string DATE_USAGE = crlf(
    "Usage: date [-s YYYY/MM/DD HH:MM:SS]\nUsage: date [-set_alarm YYYY/MM/DD HH:MM:SS]\n"
    "Usage: date [-get_alarm]\nUsage: date [-clr_alarm]\n");
// The line is the date and the time word joined by one space, exactly as typed. The same text is
// expected for -s and for -set_alarm.
std::string date_refused(const std::string& line) {
  return crlf("date: bad date or time '" + line + "' (1970/01/01 00:00:00 to 2037/12/31 23:59:59)!\n");
}

// One command line with the status and the exact output it must give. The name becomes part of the
// test's name, so it must be unique and hold letters, digits and underscores only.
struct arg_case {
  const char* name;
  std::vector<std::string> words;
  int status;
  std::string printed;
};

// The table is built on the first call and shared after that. Its rows copy the usage strings
// above, so that call must come after those strings are constructed. Tests refer to rows by index.
const std::vector<arg_case>& arg_cases() {
  // The numeric rows sit just past a limit. 4294968 seconds is 4294968000 ms, more than the
  // 4294967295 that 32 bits hold, while 4294967 seconds would still fit. 0x1c0100000 cut to 32
  // bits would be 0xc0100000, and 4294967296 would be 0, both addresses that look valid. Task 60
  // is within the id range but not created, so it gives E_NOEXS where 99 gives E_ID.
  static const std::vector<arg_case> c = {
      {"ps_two_kinds", {"ps", "tsk", "irq"}, -1, ps_usage()},
      {"ps_sem_is_not_built", {"ps", "sem"}, -2, ps_usage()},
      {"kill_without_id", {"kill"}, -1, crlf("Usage: kill [tid]\n")},
      {"suspend_two_ids", {"suspend", "1", "2"}, -1, crlf("Usage: suspend [tid]\n")},
      {"resume_a_word", {"resume", "abc"}, -1, crlf("Usage: resume [tid]\n")},
      {"kill_beyond_the_id_limit", {"kill", "99"}, E_ID, crlf("kill: illegal ID!\n")},
      {"kill_itself", {"kill", "0"}, E_ILUSE, crlf("kill: illegal use!\n")},
      {"kill_absent", {"kill", "60"}, E_NOEXS, crlf("kill: does not exist!\n")},
      {"suspend_absent", {"suspend", "60"}, E_NOEXS, crlf("suspend: does not exist!\n")},
      {"resume_absent", {"resume", "60"}, E_NOEXS, crlf("resume: does not exist!\n")},
      {"resume_a_running_task", {"resume", "1"}, E_OBJ, crlf("resume: object state error!\n")},
      {"nice_whatever", {"nice", "-n", "5"}, -1, crlf("not implemented!\n")},
      {"sleep_without_seconds", {"sleep"}, -1, crlf("Usage: sleep [sec]\n")},
      {"sleep_negative", {"sleep", "-1"}, -1, crlf("Usage: sleep [sec]\n")},
      {"sleep_a_word", {"sleep", "soon"}, -1, crlf("Usage: sleep [sec]\n")},
      {"sleep_past_the_delay_range", {"sleep", "4294968"}, -1, crlf("Usage: sleep [sec]\n")},
      {"time_without_command", {"time"}, -1, crlf("Usage: time [commands]\n")},
      {"trap_without_kind", {"trap"}, -1, crlf("Usage: trap [res|pre|dat|und|swi|div0|fdiv0]\n")},
      {"trap_other_kind", {"trap", "bus"}, -2, crlf("Usage: trap [res|pre|dat|und|swi|div0|fdiv0]\n")},
      {"trap_DIV0_does_nothing", {"trap", "DIV0"}, 0, ""},
      {"trap_fdiv0_does_nothing", {"trap", "fdiv0"}, 0, ""},
      {"reboot_alone", {"reboot"}, -1, crlf("Usage: reboot [yes]\n")},
      {"reboot_not_yes", {"reboot", "no"}, 0, ""},
      {"poweroff_alone", {"poweroff"}, -1, crlf("Usage: poweroff [yes]\n")},
      {"poweroff_YES_is_not_yes", {"poweroff", "YES"}, 0, ""},
      {"reset_with_argument", {"reset", "now"}, -1, crlf("usage: reset\n")},
      {"sysmon_alone", {"sysmon"}, -1, crlf("usage: sysmon [enable|disable|stat]\n")},
      {"sysmon_other_word", {"sysmon", "on"}, -1, crlf("usage: sysmon [enable|disable|stat]\n")},
      {"mesg_one_word", {"mesg", "rtos"}, -1, crlf("usage: mesg [rtos|dsp] [on|off]\n")},
      {"mesg_bad_switch", {"mesg", "rtos", "yes"}, -3, crlf("usage: mesg [rtos|dsp] [on|off]\n")},
      {"mesg_bad_kind", {"mesg", "gps", "on"}, -2, crlf("usage: mesg [rtos|dsp] [on|off]\n")},
      {"mesg_three_words", {"mesg", "rtos", "on", "now"}, -1, crlf("usage: mesg [rtos|dsp] [on|off]\n")},
      {"usbclass_alone", {"usbclass"}, -1, USB_USAGE},
      {"usbclass_other_class", {"usbclass", "hid"}, 0, USB_USAGE},
      {"ffuc_set_alone", {"ffuc", "set"}, -1, FFUC_USAGE},
      {"ffuc_unknown_mode", {"ffuc", "set", "utf8"}, -1, FFUC_USAGE},
      {"ffuc_other_word", {"ffuc", "put"}, -1, FFUC_USAGE},
      {"ffuc_too_many", {"ffuc", "set", "1", "none", "x"}, -1, FFUC_USAGE},
      // A task word that is not wholly a number names no task (its leading digits would name one).
      {"ffuc_task_with_a_letter", {"ffuc", "set", "1O", "none"}, -1, FFUC_USAGE},
      {"ffuc_task_a_word", {"ffuc", "set", "me", "auto"}, -1, FFUC_USAGE},
      {"morph_one_word", {"morph", "a.bin"}, -1, crlf("Usage: morph [file] [address]\n")},
      {"morph_bad_hex_digit", {"morph", "a.bin", "0x1G"}, -1, crlf("Usage: morph [file] [address]\n")},
      {"morph_capital_hex_prefix", {"morph", "a.bin", "0X10"}, -1, crlf("Usage: morph [file] [address]\n")},
      {"morph_letters_in_decimal", {"morph", "a.bin", "12a"}, -1, crlf("Usage: morph [file] [address]\n")},
      // Past 32 bits the address would wrap to another one.
      {"morph_hex_past_32_bits", {"morph", "a.bin", "0x1c0100000"}, -1, crlf("Usage: morph [file] [address]\n")},
      {"morph_decimal_past_32_bits", {"morph", "a.bin", "4294967296"}, -1, crlf("Usage: morph [file] [address]\n")},
      {"date_h", {"date", "-h"}, 0, DATE_USAGE},
      {"date_other_word", {"date", "now"}, 0, DATE_USAGE},
      {"date_s_without_time", {"date", "-s", "2013/08/05"}, -1, DATE_USAGE},
      {"date_month_13", {"date", "-s", "2013/13/01", "10:00:00"}, -1, date_refused("2013/13/01 10:00:00")},
      {"date_month_0", {"date", "-s", "2013/00/01", "10:00:00"}, -1, date_refused("2013/00/01 10:00:00")},
      {"date_day_0", {"date", "-s", "2013/08/00", "10:00:00"}, -1, date_refused("2013/08/00 10:00:00")},
      {"date_february_29_of_a_common_year",
       {"date", "-s", "2013/02/29", "10:00:00"},
       -1,
       date_refused("2013/02/29 10:00:00")},
      {"date_april_31", {"date", "-s", "2013/04/31", "10:00:00"}, -1, date_refused("2013/04/31 10:00:00")},
      {"date_hour_24", {"date", "-s", "2013/08/05", "24:00:00"}, -1, date_refused("2013/08/05 24:00:00")},
      {"date_minute_60", {"date", "-s", "2013/08/05", "12:60:00"}, -1, date_refused("2013/08/05 12:60:00")},
      {"date_second_60", {"date", "-s", "2013/08/05", "12:00:60"}, -1, date_refused("2013/08/05 12:00:60")},
      {"date_short_fields", {"date", "-s", "2013/8/5", "12:30:00"}, -1, date_refused("2013/8/5 12:30:00")},
      {"date_letters", {"date", "-s", "2013/0a/05", "12:30:00"}, -1, date_refused("2013/0a/05 12:30:00")},
      {"date_before_1970", {"date", "-s", "1969/12/31", "23:59:59"}, -1, date_refused("1969/12/31 23:59:59")},
      {"date_past_the_counter", {"date", "-s", "2038/01/20", "00:00:00"}, -1, date_refused("2038/01/20 00:00:00")},
      {"date_alarm_refused_too",
       {"date", "-set_alarm", "2013/08/32", "00:00:00"},
       -1,
       date_refused("2013/08/32 00:00:00")},
  };
  return c;
}

// A task entry cannot return a value to the test, so the result travels back through this global
// and the row index travels in through g_case.
ran g_ran;
size_t g_case;
// The pool is made before the console environment, as in the other first tasks here. The closing
// sleep keeps the task from running off its end once the result is stored.
void run_arg_case(VP_INT) {
  make_pool1();
  quvsh_env* env = make_console_env();
  g_ran = run_words(env, arg_cases()[g_case].words);
  harness_first_task_done();
  slp_tsk();
}

class SysCommandArguments : public ::testing::TestWithParam<size_t> {};

// g_case has to be set before the boot, because the first task reads it as soon as it runs. Ten
// milliseconds are enough since each row is expected to return at once, with no real sleep or
// wait.
TEST_P(SysCommandArguments, PrintTheirUsageOrErrorAndReturnTheStatus) {
  g_case = GetParam();
  const arg_case& c = arg_cases()[g_case];
  harness_boot(run_arg_case);
  harness_run_ms(10);
  EXPECT_EQ(g_ran.printed, c.printed);
  EXPECT_EQ(g_ran.status, c.status);
}

// The parameter is an index and not the row itself, so the row's name can be looked up for the
// test name and the table is not copied into the parameters.
INSTANTIATE_TEST_SUITE_P(Table, SysCommandArguments, ::testing::Range<size_t>(0, arg_cases().size()),
                         [](const auto& info) { return std::string(arg_cases()[info.param].name); });

// ---- ps over tasks in every state ----

struct ps_result {
  // The first three are taken while the tasks are still in the states run_ps set up; after_control
  // is the plain listing once more, after kill, resume and suspend.
  std::string ps, ps_tsk, tskstk, after_control;
  ran kill, resume, suspend;
  // The address of task 10's stack area as the chip sees it, kept so that the test can work out
  // the expected row.
  uint32_t stack_phys;
} g_ps;

// Each kind blocks in a different call, which gives ps a different wait cause to show. The delay
// of 100000 ms far outlasts the 20 ms run, and nothing signals semaphore 1 or wakes a sleeper, so
// the tasks stay where they are while the listings are taken.
void waiter(VP_INT kind) {
  if (kind == 0) slp_tsk();
  if (kind == 1) dly_tsk(100000);
  if (kind == 2) wai_sem(1);
  harness_first_task_done();
  slp_tsk();
}

// Without TA_ACT the task is created but stays dormant. A null stack leaves the choice of the area
// to the kernel; a caller that passes one must provide at least the 4096 bytes stated here.
void make_task(ID id, PRI pri, VP_INT kind, bool act, const char* name, VP stack = nullptr) {
  T_CTSK ct{};
  ct.tskatr = act ? TA_ACT : 0;
  ct.exinf = kind;
  ct.task = reinterpret_cast<FP>(waiter);
  ct.itskpri = pri;
  ct.stksz = 4096;
  ct.stk = stack;
  cre_tsk(id, &ct);
  task_set_name(id, name);
}

// The first task has priority 10 and a lower number is more urgent, so the tasks it creates at 20
// and 30 get the processor only while it waits. The order of creating, delaying and suspending
// below rests on that.
void run_ps(VP_INT) {
  make_pool1();
  quvsh_env* env = make_console_env();
  // The count starts at 0 with a maximum of 1, so the wait in kind 2 blocks at once.
  T_CSEM cs{TA_TFIFO, 0, 1};
  cre_sem(1, &cs);
  // Task 10 gets its stack from pool 1, whose memory has a chip address to list. Task 11 takes the
  // kernel's own choice and serves as the opposite case.
  VP stack = nullptr;
  pget_mpl(1, 4096, &stack);
  g_ps.stack_phys = dram_phys(stack);
  make_task(10, 20, 0, true, "sleeper", stack);
  make_task(11, 20, 0, true, "sleeper_suspended");
  make_task(12, 20, 1, true, "delayer");
  make_task(13, 20, 2, true, "sem_waiter");
  make_task(14, 20, 0, true, "held");
  sus_tsk(14);   // before it ever ran: suspended while ready
  make_task(15, 20, 0, false, "dormant");
  // Lets the activated tasks at priority 20 run up to their waits. Without it they would all still
  // be listed as READY, and the suspension of task 11 would hit a ready task and not a sleeping
  // one.
  dly_tsk(5);
  sus_tsk(11);   // waiting and suspended
  // Created after the last delay, so it has had no chance to run and is still READY when the
  // listings are taken.
  make_task(16, 30, 0, true, "ready");
  g_ps.ps = run_words(env, {"ps"}).printed;
  g_ps.ps_tsk = run_words(env, {"ps", "tsk"}).printed;
  g_ps.tskstk = run_words(env, {"ps", "tskstk"}).printed;
  // These change the states, so they must follow the three listings above. Each picks a task in a
  // fitting state: 10 sleeps, 11 is suspended and 12 is in its delay.
  g_ps.kill = run_words(env, {"kill", "10"});
  g_ps.resume = run_words(env, {"resume", "11"});
  g_ps.suspend = run_words(env, {"suspend", "12"});
  g_ps.after_control = run_words(env, {"ps"}).printed;
  harness_first_task_done();
  slp_tsk();
}

// Task 15 is dormant and must be missing from the rows. Task 1 shows "?" because nothing here
// gives it a name. Task 14 is suspended without waiting and reads SUSPEND, while 11 keeps its wait
// cause and shows the suspension in the SUS column.
TEST(SysPs, ListsEveryStateOnceAndSkipsDormantTasks) {
  harness_boot(run_ps);
  harness_run_ms(20);
  std::string want = crlf(
      " ID  PRI      STAT ACT WUP SUS  NAME\n"
      "  1   10   RUNNING   0   0   0  ?\n"
      " 10   20     SLEEP   0   0   0  sleeper\n"
      " 11   20     SLEEP   0   0   1  sleeper_suspended\n"
      " 12   20   DELAYED   0   0   0  delayer\n"
      " 13   20  WAIT_SEM   0   0   0  sem_waiter\n"
      " 14   20   SUSPEND   0   0   1  held\n"
      " 16   30     READY   0   0   0  ready\n");
  EXPECT_EQ(g_ps.ps, want);
  EXPECT_EQ(g_ps.ps_tsk, g_ps.ps) << "no kind lists as the kind tsk";
}

TEST(SysPs, StackListingGivesTheCreationAreaOfEachTask) {
  harness_boot(run_ps);
  harness_run_ms(20);
  char row[128];
  // Both address columns are expected to hold the upper end of the area, where a downward growing
  // stack begins: an area at 0x1000 would be listed as 0x2000.
  uint32_t top = g_ps.stack_phys + 4096;
  snprintf(row, sizeof row, " 10   20     SLEEP   0   0   0       4096        0  %.8x  %.8x\r\n", top, top);
  EXPECT_EQ(g_ps.tskstk.find(crlf(" ID  PRI      STAT ACT WUP SUS    STKSIZE  STKUSED    STKPTR    STKADR\n")), 0u);
  EXPECT_NE(g_ps.tskstk.find(row), std::string::npos) << g_ps.tskstk;
  EXPECT_NE(g_ps.tskstk.find(" 11   20     SLEEP   0   0   1       4096        0  00000000  00000000\r\n"),
            std::string::npos)
      << "a stack the chip cannot address reads 0";
}

TEST(SysPs, KillSuspendAndResumeSayWhatTheyDid) {
  harness_boot(run_ps);
  harness_run_ms(20);
  EXPECT_EQ(g_ps.kill.printed, crlf("kill: 10 killed\n"));
  EXPECT_EQ(g_ps.kill.status, 0);
  EXPECT_EQ(g_ps.resume.printed, crlf("resume: 11 resumed\n"));
  EXPECT_EQ(g_ps.suspend.printed, crlf("suspend: 12 suspended\n"));
  // The search text begins with the line break so that it matches only at the start of a row. A
  // bare " 10 " would also be found in the priority column of task 1.
  EXPECT_EQ(g_ps.after_control.find("\r\n 10 "), std::string::npos) << "a killed task is dormant";
  // Resume lifts the suspension and nothing more: SUS drops from 1 to 0 while the task goes on
  // sleeping.
  EXPECT_NE(g_ps.after_control.find(" 11   20     SLEEP   0   0   0  sleeper_suspended\r\n"), std::string::npos);
  EXPECT_NE(g_ps.after_control.find(" 12   20   DELAYED   0   0   1  delayer\r\n"), std::string::npos)
      << "a waiting task that is also suspended shows its wait cause";
}

// ---- ps irq ----

std::string g_irq;
// Two separate hooks are needed because a shared line tells its hooks apart by function address
// when one is enabled or disabled.
void on_line(uintptr_t) {}
void on_line2(uintptr_t) {}
void run_ps_irq(VP_INT) {
  make_pool1();
  quvsh_env* env = make_console_env();
  irq_init();
  request_irq(7, 0, on_line, 0);
  request_irq(40, IRQF_SHARED, on_line, 0);
  request_irq(40, IRQF_SHARED, on_line2, 0);
  irq_enable(7, on_line);
  irq_enable(40, on_line);
  irq_enable(40, on_line2);
  irq_disable(40, on_line2);
  g_irq = run_words(env, {"ps", "irq"}).printed;
  harness_first_task_done();
  slp_tsk();
}

TEST(SysPs, IrqListingShowsInstalledLinesWithTheirEnabledHooks) {
  boot_on_chip(run_ps_irq);
  harness_run_ms(5);
  // The chip timer's own tick line is installed by the harness outside the line manager.
  EXPECT_EQ(g_irq, crlf(" IRQ  FLAG  ACTIVE     COUNT\n"
                        "   7  0x00       1         0\n"
                        "  40  0x02       1         0\n"));
}

// ---- Typed at the shell: time and sleep ----

TEST(SysTime, SleepTakesItsSecondsOfRealTimeAndAlmostNoRunTime) {
  // The 1400 ms leave the one second of sleep enough room for the report and the next prompt to
  // appear within the run.
  std::string out = shell_typed("time sleep 1\r", 1400);
  size_t r = out.find("\r\nreal       0m 1.");
  ASSERT_NE(r, std::string::npos) << out;
  // The search text is 18 characters long, so the number read starts right after the decimal
  // point; the whole second is already fixed by the match and is added as 1000.
  int real_ms = 1000 + atoi(out.c_str() + r + 18);
  EXPECT_LE(real_ms, 1100) << "the child's end ends the wait";
  size_t u = out.find("user       0m 0.");
  ASSERT_NE(u, std::string::npos) << out;
  // Here the text up to the decimal point is 16 characters, as it has no line break in front.
  EXPECT_LE(atoi(out.c_str() + u + 16), 20) << out;
  EXPECT_EQ(out.substr(out.size() - 5), "a:\\> ") << "back at the prompt";
}

// time waits for its command as any parent does: woken at its end, so that the real time is the
// command's own, not rounded up to a polling step.
struct timed_case {
  const char* line;
  // Both bounds are inclusive and in milliseconds.
  int real_ms_min, real_ms_max;
};
// The test library calls this to show the parameter in its messages; without it a struct is shown
// as raw bytes.
void PrintTo(const timed_case& c, std::ostream* os) { *os << c.line; }
class SysTimed : public ::testing::TestWithParam<timed_case> {};

TEST_P(SysTimed, RealTimeEndsWhenTheCommandDoes) {
  const timed_case& c = GetParam();
  std::string out = shell_typed(std::string(c.line) + "\r", 1400);
  size_t r = out.find("\r\nreal       0m ");
  ASSERT_NE(r, std::string::npos) << out;
  // The seconds digit is at offset 16 and the fraction at 18, past the point: "1.003" gives 1 *
  // 1000 + 3 = 1003. The offsets hold for times below ten seconds, which all the lines used here
  // meet.
  int real_ms = atoi(out.c_str() + r + 16) * 1000 + atoi(out.c_str() + r + 18);
  EXPECT_GE(real_ms, c.real_ms_min) << out;
  EXPECT_LE(real_ms, c.real_ms_max) << out;
  EXPECT_EQ(out.substr(out.size() - 5), "a:\\> ") << "back at the prompt";
}

// The margin of 5 ms is much tighter than the 100 ms of the test above, so a parent that looked
// for the child's end at coarser intervals would fail here.
INSTANTIATE_TEST_SUITE_P(Lines, SysTimed,
                         ::testing::Values(timed_case{"time echo a", 0, 5}, timed_case{"time sleep 1", 1000, 1005}));

// ---- reset, mesg, ver ----

std::string g_reset_console, g_reset_other;
// The same environment is used twice. Clearing out_flags turns it into one that is not a console,
// so the second reset must print nothing.
void run_reset(VP_INT) {
  make_pool1();
  quvsh_env* env = make_console_env();
  g_reset_console = run_words(env, {"reset"}).printed;
  env->out_flags = 0;
  g_reset_other = run_words(env, {"reset"}).printed;
  harness_first_task_done();
  slp_tsk();
}

TEST(SysReset, ClearsAConsoleTerminalAndLeavesOtherOutputsAlone) {
  harness_boot(run_reset);
  harness_run_ms(5);
  // The escape and the letter c are separate literals because a hex escape takes in every hex
  // digit that follows, and c is one: written together they would be read as a single, too large
  // character.
  std::string want = std::string(10, ' ') +
                     "\x1b"
                     "c";
  // Written out and not passed through crlf, since the line break arrives with two carriage
  // returns.
  for (int i = 0; i < 100; i++) want += "\r\r\n";
  want +=
      "\x1b"
      "c";
  EXPECT_EQ(g_reset_console, want);
  EXPECT_EQ(g_reset_other, "");
}

std::vector<std::string> g_mesg;
// The states carry over from one command to the next, so the order of the list matters. The bare
// command comes first to show the starting states, and the last two switch both kinds off again.
void run_mesg(VP_INT) {
  make_pool1();
  quvsh_env* env = make_console_env();
  for (auto words : std::vector<std::vector<std::string>>{
           {"mesg"}, {"mesg", "rtos", "on"}, {"mesg", "dsp", "on"}, {"mesg", "rtos", "off"}, {"mesg", "dsp", "off"}})
    g_mesg.push_back(run_words(env, words).printed);
  harness_first_task_done();
  slp_tsk();
}

TEST(SysMesg, SwitchesEachKindAndPrintsBothStates) {
  harness_boot(run_mesg);
  harness_run_ms(5);
  // Each entry differs from the one before in one kind, which shows that switching one leaves the
  // other alone.
  std::vector<std::string> want = {
      crlf("rtos mesg disabled\ndsp mesg disabled\n"), crlf("rtos mesg enabled\ndsp mesg disabled\n"),
      crlf("rtos mesg enabled\ndsp mesg enabled\n"), crlf("rtos mesg disabled\ndsp mesg enabled\n"),
      crlf("rtos mesg disabled\ndsp mesg disabled\n")};
  EXPECT_EQ(g_mesg, want);
}

std::string g_ver;
// The records must be set up before the command lists them.
void run_ver(VP_INT) {
  make_pool1();
  quvsh_env* env = make_console_env();
  build_info_init();
  g_ver = run_words(env, {"ver"}).printed;
  harness_first_task_done();
  slp_tsk();
}

// The expected text is built from the same records, so it follows the build and needs no change
// when a version does. A record without text is left out on both sides.
TEST(SysVer, OneRightAlignedLinePerBuildRecord) {
  harness_boot(run_ver);
  harness_run_ms(5);
  std::string want;
  for (uint32_t i = 0; i < build_info_count(); i++) {
    const char* text = build_info_text(build_info_name(i));
    if (!text) continue;
    char line[512];
    snprintf(line, sizeof line, "%16s: %s\r\n", build_info_name(i), text);
    want += line;
  }
  // Without this check an empty record list would match an empty output and the test would prove
  // nothing.
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(g_ver, want);
}

// ---- ffuc, morph ----

std::vector<ran> g_ffuc;
// Each set is followed by a listing, so a mode is checked by reading it back. The first and last
// set name no task, the middle one names task 1, and the bare command must list just as get does.
void run_ffuc(VP_INT) {
  make_pool1();
  quvsh_env* env = make_console_env();
  for (auto words : std::vector<std::vector<std::string>>{{"ffuc", "set", "none"},
                                                          {"ffuc", "get"},
                                                          {"ffuc", "set", "1", "auto"},
                                                          {"ffuc"},
                                                          {"ffuc", "set", "always"},
                                                          {"ffuc", "get"}})
    g_ffuc.push_back(run_words(env, words));
  harness_first_task_done();
  slp_tsk();
}

TEST(SysFfuc, SetsAndShowsTheNameModeOfTasks) {
  harness_boot(run_ffuc);
  harness_run_ms(5);
  // Stops the test before the indexing below if the task did not get through all its commands.
  ASSERT_EQ(g_ffuc.size(), 6u);
  EXPECT_EQ(g_ffuc[0].status, 0);
  EXPECT_EQ(g_ffuc[1].printed, crlf("  1: none\n"));
  EXPECT_EQ(g_ffuc[2].status, 0);
  EXPECT_EQ(g_ffuc[3].printed, crlf("  1: auto\n"));
  EXPECT_EQ(g_ffuc[5].printed, crlf("  1: always\n"));
}

std::vector<ran> g_morph;
// One address is hexadecimal and the other decimal. Both must pass the argument check, so that the
// command gets as far as trying to start the file.
void run_morph(VP_INT) {
  make_pool1();
  quvsh_env* env = make_console_env();
  g_morph.push_back(run_words(env, {"morph", "x.bin", "0xc0100000"}));
  g_morph.push_back(run_words(env, {"morph", "d:\\fw\\y.bin", "1024"}));
  harness_first_task_done();
  slp_tsk();
}

TEST(SysMorph, AFileThatCannotBeStartedIsReportedAndTheShellGoesOn) {
  harness_boot(run_morph);
  harness_run_ms(5);
  ASSERT_EQ(g_morph.size(), 2u);
  EXPECT_EQ(g_morph[0].printed, crlf("morph: cannot start 'a:\\x.bin'!\n"))
      << "a relative name is in the current directory";
  // -2 sets a failed start apart from the -1 that wrong arguments give.
  EXPECT_EQ(g_morph[0].status, -2);
  EXPECT_EQ(g_morph[1].printed, crlf("morph: cannot start 'd:\\fw\\y.bin'!\n"));
}

// ---- On the chip: trap, reboot, poweroff, sysmon, date ----

struct chip_case {
  const char* name;
  std::vector<std::string> words;
  const char* halt;   // the halt reason begins with it; null: the run stops with 'cause'
  // Compared only in rows whose halt is null; the trap rows carry BOARD_RUNNING merely to fill the
  // place.
  board_stop_cause cause;
  // Also compared only when halt is null, and against the whole terminal text.
  const char* printed;
};

const std::vector<chip_case>& chip_cases() {
  static const std::vector<chip_case> c = {
      // Address 0 is the on-chip RAM the boot ROM fills; a main program entered directly left no program
      // there, so the jump meets an undefined instruction.
      {"trap_res",
       {"trap", "RES"},
       "--- ARM UNDEFINED INSTRUCTION EXCEPTION --- (address 0x00000000)",
       BOARD_RUNNING,
       ""},
      {"trap_pre", {"trap", "pre"}, "--- ARM PREFETCH EXCEPTION --- (address 0x20000000)", BOARD_RUNNING, ""},
      {"trap_dat", {"trap", "dat"}, "--- ARM ABORT EXCEPTION --- (address 0x20000000)", BOARD_RUNNING, ""},
      {"trap_und", {"trap", "und"}, "--- ARM UNDEFINED INSTRUCTION EXCEPTION ---", BOARD_RUNNING, ""},
      {"trap_swi", {"trap", "swi"}, "--- ARM SWI EXCEPTION ---", BOARD_RUNNING, ""},
      {"reboot_yes", {"reboot", "yes"}, nullptr, BOARD_STOP_RESET, "rebooting...\r\r\n\r\r\n\r\r\n"},
      {"poweroff_yes", {"poweroff", "yes"}, nullptr, BOARD_STOP_POWER_OFF, "powering off...\r\r\n\r\r\n\r\r\n"},
  };
  return c;
}

// Set once the command has returned to its caller, which an exception that halts the processor
// must prevent.
bool g_after = false;
void run_chip_case(VP_INT) {
  make_pool1();
  // Comes before the command so that the exceptions are raised with the handlers already in place.
  exc_handlers_init();
  quvsh_env* env = make_console_env();
  // The result is dropped because a command that halts or stops the board may not come back to
  // deliver it. The test looks at the board and the terminal instead.
  run_words(env, chip_cases()[g_case].words);
  g_after = true;
  harness_first_task_done();
  slp_tsk();
}

class SysChip : public ::testing::TestWithParam<size_t> {};

TEST_P(SysChip, EachKindEndsAsTheChipWould) {
  g_case = GetParam();
  const chip_case& c = chip_cases()[g_case];
  boot_on_chip(run_chip_case);
  board_stop_cause cause = harness_run_ms(50);
  if (c.halt) {
    ASSERT_TRUE(cpu_halted());
    // Only the beginning is compared, so a row may leave out the address, as the ones for und and
    // swi do.
    EXPECT_EQ(std::string(cpu_halt_reason()).substr(0, strlen(c.halt)), c.halt);
    EXPECT_FALSE(g_after) << "the command never returns";
  } else {
    EXPECT_EQ(cause, c.cause);
    EXPECT_EQ(term_text(), c.printed);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SysChip, ::testing::Range<size_t>(0, chip_cases().size()),
                         [](const auto& info) { return std::string(chip_cases()[info.param].name); });

std::vector<std::string> g_sysmon;
// Takes three snapshots: before enabling, after 100 ms enabled, and right after disabling.
void run_sysmon(VP_INT) {
  make_pool1();
  sysmon_init();
  quvsh_env* env = make_console_env();
  g_sysmon.push_back(run_words(env, {"sysmon", "stat"}).printed);
  run_words(env, {"sysmon", "enable"});
  dly_tsk(100);
  g_sysmon.push_back(run_words(env, {"sysmon", "stat"}).printed);
  run_words(env, {"sysmon", "disable"});
  g_sysmon.push_back(run_words(env, {"sysmon", "stat"}).printed);
  harness_first_task_done();
  slp_tsk();
}

// Builds the whole listing for a monitor with no dog in use: all ten rows are zero, and only the
// enabled flag and the watchdog count vary.
std::string sysmon_block(int enabled, int wdtsets) {
  std::string s = "SYSMON:\nenabled: " + std::to_string(enabled) + "\nms: 10\nwdtsets: " + std::to_string(wdtsets) +
                  "\ndogs: # active enabled   barks       ms   ticks\n";
  for (int i = 0; i < 10; i++) {
    char row[64];
    snprintf(row, sizeof row, "     %2d     0       0       0         0       0\n", i);
    s += row;
  }
  return crlf(s);
}

TEST(SysSysmon, StatShowsTheMonitorAndDisableKeepsTheBoardRunning) {
  boot_on_chip(run_sysmon);
  // The run goes on long after the monitor is disabled, so a watchdog left running would have time
  // to show itself as another stop cause.
  EXPECT_EQ(harness_run_ms(1000), BOARD_STOP_TIME_LIMIT) << "a disabled monitor lets nothing reset";
  ASSERT_EQ(g_sysmon.size(), 3u);
  EXPECT_EQ(g_sysmon[0], sysmon_block(0, 0));
  // Enabled for 100 ms, the check runs every 5 ms and restarts the watchdog each time.
  size_t p = g_sysmon[1].find("wdtsets: ");
  ASSERT_NE(p, std::string::npos);
  // Skips the 9 characters of the label to reach the number.
  int sets = atoi(g_sysmon[1].c_str() + p + 9);
  // 100 ms at one check per 5 ms makes 20; one either way is allowed for where the period starts
  // and ends.
  EXPECT_GE(sets, 19);
  EXPECT_LE(sets, 21);
  // The count just read is put back into the expected text, so everything else in the listing is
  // still compared exactly.
  EXPECT_EQ(g_sysmon[1], sysmon_block(1, sets));
  // Disabling keeps the count and adds nothing to it.
  EXPECT_EQ(g_sysmon[2], sysmon_block(0, sets));
}

std::vector<ran> g_date;
calendar_time g_date_record;
// The test reads the results by position, so a command added or moved here shifts the indexes
// there. The commands also build on each other, since the clock and the alarm keep their state
// throughout.
void run_date(VP_INT) {
  make_pool1();
  rtc_init();
  quvsh_env* env = make_console_env();
  auto run = [&](std::vector<std::string> w) { g_date.push_back(run_words(env, w)); };
  run({"date", "-s", "2013/08/05", "12:30:00"});
  // Reads the clock directly, right after it is set, to check the fields that the printed date
  // does not show as numbers.
  __rtc_get_time(&g_date_record);
  run({"date"});
  run({"date", "-s", "2013/02/30", "12:30:00"});
  // Two seconds pass after the refused line, so the next date must read 12:30:02: the clock has
  // kept running from the accepted setting.
  dly_tsk(2000);
  run({"date"});
  run({"date", "-set_alarm", "2013/08/05", "13:00:00"});
  run({"date", "-get_alarm"});
  run({"date", "-clr_alarm"});
  run({"date", "-get_alarm"});
  // The clock is past 12:30 by now, so 12:00:00 on the same day lies behind it and must be
  // refused.
  run({"date", "-set_alarm", "2013/08/05", "12:00:00"});
  // 2020 is a leap year, so February 29 is accepted here, while the argument table has it refused
  // for 2013.
  run({"date", "ignored", "-s", "2020/02/29", "23:59:59"});
  run({"date"});
  harness_first_task_done();
  slp_tsk();
}

TEST(SysDate, SetsTheClockRefusesBadLinesAndKeepsTheAlarm) {
  // The run must outlast the 2000 ms delay inside the task, with time left for the commands after
  // it.
  boot_on_chip(run_date);
  harness_run_ms(3000);
  ASSERT_EQ(g_date.size(), 11u);
  EXPECT_EQ(g_date[0].status, 0);
  EXPECT_EQ(g_date[0].printed, "");
  EXPECT_EQ(g_date_record.mon, 7) << "August is month 7 in the record";
  // Weekdays count from Sunday as 0, so 1 is the Monday that the listing prints.
  EXPECT_EQ(g_date_record.wday, 1);
  EXPECT_EQ(g_date[1].printed, crlf("Mon Aug 05 12:30:00 2013\n"));
  EXPECT_EQ(g_date[2].status, -1);
  EXPECT_EQ(g_date[3].printed, crlf("Mon Aug 05 12:30:02 2013\n")) << "the refused line never reached the clock";
  EXPECT_EQ(g_date[4].status, 0);
  EXPECT_EQ(g_date[4].printed, "");
  EXPECT_EQ(g_date[5].printed, crlf("Mon Aug 05 13:00:00 2013\n"));
  // Shows the effect of the clear command at index 6, whose own result is not checked.
  EXPECT_EQ(g_date[7].printed, crlf("date: no alarm set!\n"));
  EXPECT_EQ(g_date[8].printed, crlf("date: cannot set the alarm: the time has passed!\n"));
  EXPECT_EQ(g_date[8].status, -1);
  EXPECT_EQ(g_date[10].printed, crlf("Sat Feb 29 23:59:59 2020\n")) << "words before the option are skipped";
}

}   // namespace
