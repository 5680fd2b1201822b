// Memory, register and clock commands run through the shell's command lookup on a board with the
// chip's models: what they print, their status, and what the models and the clock queries see.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "clk_util.h"
#include "harness.h"
#include "cpu.h"
#include "quvsh_cmd_mem.h"
#include "shell_fixture.h"
#include "soc/rct.h"
#include "src/drivers/soc/rct.h"
#include "src/drivers/sys/exceptions.h"
#include "src/storage/scardmgr.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

namespace {

// Base of the clock controller's registers. The tests use the core PLL's control word at offset 0,
// the auxiliary divider at 0x40 and two delay-line registers at 0xf0 and 0xf4.
constexpr uint32_t RCT = 0x70170000u;
constexpr uint32_t NOTHING_THERE = 0x50000000u;   // no block of the chip answers here
constexpr uint32_t SCRATCH = 0xc0200000u;         // DRAM no test structure uses

// The task entry takes only a VP_INT, so the test's closure reaches it through this global.
std::function<void()> g_body;
// Set only once the body has returned. If it is still false after the run, the body was cut short
// by a halt or by the time limit, and what it collected may be incomplete.
bool g_done = false;
quvsh_env* g_env = nullptr;

// The terminal and the console environment are made anew before the body runs, because run() uses
// g_env and would otherwise meet a null pointer or the environment of an earlier board. The task
// sleeps at the end instead of returning.
void body_task(VP_INT) {
  make_pool1();
  g_term = fake_terminal{};
  g_env = make_console_env();
  g_body();
  g_done = true;
  harness_first_task_done();
  slp_tsk();
}

// Runs body in the first task of a board with the chip's models, for at most 'ms' of simulated time.
void on_chip_board(std::function<void()> body, uint64_t ms = 200) {
  g_body = std::move(body);
  // Cleared before each boot, so that a finished body of an earlier test cannot pass for this one.
  g_done = false;
  harness_options opt;
  opt.chip_timer = true;
  harness_boot(body_task, 0, opt);
  harness_run_ms(ms);
}

using result = line_result;

// Usable only inside a body given to on_chip_board, where g_env belongs to the running board.
result run(const std::string& line) { return shell_run_line(g_env, line); }

// One typed line with its expected result. The printed text is compared whole, line endings
// included.
struct usage_case {
  const char* line;
  int status;
  const char* printed;
};

// Runs each line in turn on one board and checks what it printed and its status; 'after' runs on the
// board once the lines are done, 'before' before the first.
template <size_t N>
void expect_lines(const usage_case (&cases)[N], const std::function<void()>& after = {},
                  const std::function<void()>& before = {}) {
  // Results are collected on the board and compared only after the simulation has ended, so the
  // checks run in the test itself and not in the simulated task.
  std::vector<result> got;
  on_chip_board([&] {
    if (before) before();
    for (const usage_case& c : cases) got.push_back(run(c.line));
    if (after) after();
  });
  // Guards the indexing below, as an unfinished body leaves fewer than N results. The assertion
  // returns from this helper only; the calling test carries on with its next statement.
  ASSERT_TRUE(g_done);
  for (size_t i = 0; i < N; i++) {
    EXPECT_EQ(got[i].status, cases[i].status) << cases[i].line;
    EXPECT_EQ(got[i].out, cases[i].printed) << cases[i].line;
  }
}

TEST(MemCommands, ArgumentErrorsPrintTheUsageLine) {
  // Each command is given too few or too many words. dll accepts none or two, so both one and
  // three are refused.
  static const usage_case cases[] = {
      {"readb", -1, "Usage: readb <addr>\r\n"},
      {"readw 1 2", -1, "Usage: readw <addr>\r\n"},
      {"readl", -1, "Usage: readl <addr>\r\n"},
      {"writeb 1", -1, "Usage: writeb <addr> <val>\r\n"},
      {"writew", -1, "Usage: writew <addr> <val>\r\n"},
      {"writel 1 2 3", -1, "Usage: writel <addr> <val>\r\n"},
      {"corefreq 1 2", -1, "Usage: corefreq [freq]!\r\n"},
      {"dramfreq 1 2", -1, "Usage: dramfreq [freq]\r\n"},
      {"idspfreq 1 2", -1, "Usage: idspfreq [freq]\r\n"},
      {"dll 5", -1, "Usage: dll [dll0] [dll1]\r\n"},
      {"dll 1 2 3", -1, "Usage: dll [dll0] [dll1]\r\n"},
      {"eeprom", -1, "EEPROM does not support on this platform!\r\n"},
      {"eeprom 1 2", -1, "EEPROM does not support on this platform!\r\n"},
  };
  expect_lines(cases);
}

TEST(MemCommands, ReadsShowTheWidthInHexadecimalDigits) {
  // The top byte 0x0f is the multiplier field, and (15 + 1) * 13.5 MHz gives the 216 MHz. Memory
  // is little-endian, so readw at the base shows the low half 0x0101 and readb at offset 3 shows
  // the top byte 0x0f. The decimal and octal words name the same address as 0x70170000.
  static const usage_case cases[] = {
      // The core PLL's control word as the boot loader leaves it: 216 MHz.
      {"readl 0x70170000", 0, "0x0f100101\r\n"},   {"readw 0x70170000", 0, "0x0101\r\n"},
      {"readb 0x70170003", 0, "0x0f\r\n"},         {"readl 1880555520", 0, "0x0f100101\r\n"},   // decimal
      {"readl 016005600000", 0, "0x0f100101\r\n"},                                              // octal
  };
  expect_lines(cases);
}

TEST(MemCommands, WritesStoreOnlyTheirWidth) {
  uint8_t bytes[8] = {};
  std::vector<result> got;
  on_chip_board([&] {
    // The 0xaa fill makes a write that is too wide visible: byte 1 lies between the byte write and
    // the halfword write and has to keep its 0xaa.
    memset(dram_ptr(SCRATCH), 0xaa, 8);
    // The value is wider than the access on purpose: 0x1ff has to be stored as 0xff, and 0x1beef
    // on the next line as 0xbeef.
    got.push_back(run("writeb 0xc0200000 0x1ff"));
    got.push_back(run("writew 0xc0200002 0x1beef"));
    got.push_back(run("writel 0xc0200004 0x12345678"));
    memcpy(bytes, dram_ptr(SCRATCH), 8);
    got.push_back(run("readl 0xc0200000"));
  });
  ASSERT_TRUE(g_done);
  for (int i = 0; i < 3; i++) EXPECT_EQ(got[i].status, 0) << got[i].out;
  for (int i = 0; i < 3; i++) EXPECT_EQ(got[i].out, "");
  // Little-endian order: 0xbeef lies as ef be, and 0x12345678 as 78 56 34 12. Read back as one
  // word, the first four bytes ff aa ef be give 0xbeefaaff.
  const uint8_t want[8] = {0xff, 0xaa, 0xef, 0xbe, 0x78, 0x56, 0x34, 0x12};
  EXPECT_EQ(memcmp(bytes, want, 8), 0);
  EXPECT_EQ(got[3].out, "0xbeefaaff\r\n");
}

// An address, value or clock word that is not wholly a number is refused: read by its leading digits
// it wrote another address or value (0xc020000O is 0xc020000, 5x is 5, -1 is every bit).
TEST(MemCommands, WordsThatAreNotWhollyNumbersAreRefusedAndWriteNothing) {
  // Two of these fail for other reasons than a stray letter: 0x1c0200000 is a number but needs 33
  // bits, and 0x has a prefix without digits. The closing readl shows that the scratch word still
  // holds its fill.
  static const usage_case cases[] = {
      {"writel 0xc020000O 5", -1, "Usage: writel <addr> <val>\r\n"},
      {"writel 0xc0200000 5x", -1, "Usage: writel <addr> <val>\r\n"},
      {"writeb 0xc0200000 -1", -1, "Usage: writeb <addr> <val>\r\n"},
      {"writew 0xc0200000 0x", -1, "Usage: writew <addr> <val>\r\n"},
      {"writel 0x1c0200000 5", -1, "Usage: writel <addr> <val>\r\n"},
      {"readl 0x7017OOOO", -1, "Usage: readl <addr>\r\n"},
      {"readb RCT", -1, "Usage: readb <addr>\r\n"},
      {"dll 0x100621 1O50146", -1, "Usage: dll [dll0] [dll1]\r\n"},
      {"dramfreq 100MHz", -1, "Usage: dramfreq [freq]\r\n"},
      {"readl 0xc0200000", 0, "0xaaaaaaaa\r\n"},
  };
  uint8_t bytes[4] = {};
  uint32_t dll2 = 0;
  // The first closure is 'after' and the second is 'before', following the parameter order of
  // expect_lines, so the second one runs first and prepares the memory and the register.
  expect_lines(
      cases,
      [&] {
        // Reads the memory directly, so this check does not depend on the readl command being
        // right.
        memcpy(bytes, dram_ptr(SCRATCH), 4);
        dll2 = readl(RCT + 0x0f0);
      },
      [] {
        memset(dram_ptr(SCRATCH), 0xaa, 4);
        // A dll command that goes through leaves 0 in this register, as the DllCommand test below
        // checks, so a surviving 0x55 shows that the refused one never got that far.
        writel(RCT + 0x0f0, 0x55);
      });
  const uint8_t want[4] = {0xaa, 0xaa, 0xaa, 0xaa};
  EXPECT_EQ(memcmp(bytes, want, 4), 0) << "nothing written";
  EXPECT_EQ(dll2, 0x55u) << "the delay line stays";
}

TEST(MemCommands, RegisterWritesReachTheBlock) {
  uint32_t aux = 0;
  on_chip_board([&] {
    run("writel 0x70170040 0x800");   // the clock controller's auxiliary divider
    aux = rct_get_aux_freq();
  });
  ASSERT_TRUE(g_done);
  // Integer division: 27000000 / 2048 gives 13183.
  EXPECT_EQ(aux, 27000000u / 0x800);
}

// Where nothing answers the operator gets the word, and the camera goes on; an abort anywhere else
// still stops the CPU as before.
TEST(MemCommands, AnAddressWithoutABlockIsReportedAndTheSystemGoesOn) {
  std::vector<result> got;
  bool halted_between = true;
  on_chip_board([&] {
    // Installs the firmware's own abort handling, which the direct readl further down relies on to
    // halt the CPU.
    exc_handlers_init();
    got.push_back(run("readl 0x50000000"));
    got.push_back(run("readb 0x50000001"));
    got.push_back(run("writew 0x50000000 1"));
    // Sampled after three aborted probes and before the deliberate abort, because by the end of
    // the run the CPU is halted in any case.
    halted_between = cpu_halted();
    got.push_back(run("readl 0x70170000"));
    readl(NOTHING_THERE);   // not through a probe: the firmware's abort handler halts
    got.push_back(run("readl 0x70170000"));
  });
  // The body never gets past the direct readl, so g_done stays false and the last run() adds
  // nothing. That is why exactly four results are expected.
  EXPECT_FALSE(g_done) << "an abort outside the commands halts";
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].status, QUVSH_MEM_ABORTED);
  EXPECT_EQ(got[0].out, "readl: nothing answers at 0x50000000 (data abort)\r\n");
  EXPECT_EQ(got[1].out, "readb: nothing answers at 0x50000001 (data abort)\r\n");
  EXPECT_EQ(got[2].status, QUVSH_MEM_ABORTED);
  EXPECT_EQ(got[2].out, "writew: nothing answers at 0x50000000 (data abort)\r\n");
  EXPECT_FALSE(halted_between);
  EXPECT_EQ(got[3].out, "0x0f100101\r\n");
  EXPECT_TRUE(cpu_halted());
  EXPECT_NE(std::string(cpu_halt_reason()).find("ABORT"), std::string::npos) << cpu_halt_reason();
}

struct core_case {
  const char* name;
  uint32_t request;
  uint32_t reached;   // the first frequency at or beyond the request, one 13.5 MHz notch at a time
};

class CoreFreq : public ::testing::TestWithParam<core_case> {};

// Global because the callback is a plain function without access to the test's locals. It outlives
// each parameterised case, so the test clears it before booting.
std::vector<std::pair<uint32_t, uint32_t>> g_notified;
void on_clock_change(uintptr_t, uint32_t events, uint32_t value) { g_notified.push_back({events, value}); }

// Compares three views of the new frequency: the command's output, the driver's query, and the
// clock the chip model runs on. A driver that only remembered the request would fail the last one.
TEST_P(CoreFreq, StepsToTheFirstFrequencyAtOrBeyondTheRequest) {
  const core_case& c = GetParam();
  result shown{}, set{};
  uint32_t queried = 0, apb = 0;
  g_notified.clear();
  on_chip_board(
      [&] {
        // Registered ahead of both commands. One notification is expected in total, so the bare
        // corefreq query must send none, and a change over several notches must send only the
        // final value. The unchanged request sends one too.
        clk_change_register(on_clock_change, 0, CLK_CHANGE_CORE);
        shown = run("corefreq");
        set = run("corefreq " + std::to_string(c.request));
        queried = rct_get_core_freq();
        apb = rct_get_apb_freq();
      },
      3000);
  ASSERT_TRUE(g_done);
  EXPECT_EQ(shown.out, "core freq: 216000000\r\n");
  EXPECT_EQ(set.status, 0);
  EXPECT_EQ(set.out, "core freq: " + std::to_string(c.reached) + "\r\n");
  EXPECT_EQ(queried, c.reached);
  EXPECT_EQ(rct_core_hz(), c.reached) << "the clock the chip runs on";
  // The APB clock follows at half the core clock, for example 108 MHz at 216 MHz.
  EXPECT_EQ(apb, c.reached / 2);
  ASSERT_EQ(g_notified.size(), 1u);
  EXPECT_EQ(g_notified[0].first, CLK_CHANGE_CORE);
  EXPECT_EQ(g_notified[0].second, c.reached);
}

// The start is 216 MHz, and the direction decides the rounding. A request for 230 MHz passes
// 229.5, which is still below it, and stops at 243. A request for 200 MHz passes 202.5, which is
// still above it, and stops at 189.
INSTANTIATE_TEST_SUITE_P(Requests, CoreFreq,
                         ::testing::Values(core_case{"unchanged", 216000000, 216000000},
                                           core_case{"one_notch_up", 229500000, 229500000},
                                           core_case{"between_notches_up", 230000000, 243000000},
                                           core_case{"one_notch_down", 202500000, 202500000},
                                           core_case{"between_notches_down", 200000000, 189000000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CoreFreqBounds, ValuesThePllCannotReachAreRefused) {
  // The bounds follow from the 7-bit multiplier field: 0 means 1 * 13.5 MHz = 13500000 Hz, and 127
  // means 128 * 13.5 MHz = 1728000000 Hz. Words that are not numbers get the usage line, while
  // numbers outside the range get the message that names it.
  static const usage_case cases[] = {
      {"corefreq 0", -1, "corefreq: 0 Hz is out of the core PLL's range (13500000 to 1728000000 Hz)\r\n"},
      {"corefreq abc", -1, "Usage: corefreq [freq]!\r\n"},
      {"corefreq 13500000Hz", -1, "Usage: corefreq [freq]!\r\n"},
      {"corefreq 1728000001", -1,
       "corefreq: 1728000001 Hz is out of the core PLL's range (13500000 to 1728000000 Hz)\r\n"},
  };
  uint32_t ctrl = 0;
  expect_lines(cases, [&] { ctrl = readl(RCT); });
  EXPECT_EQ(ctrl, 0x0f100101u) << "the PLL was not touched";
}

// Stepping past the end of the 7-bit multiplier would wrap it to the other end of the range.
TEST(CoreFreqBounds, SteppingStopsAtTheEndOfTheMultiplier) {
  uint32_t up = 0, ctrl_up = 0, down = 0, ctrl_down = 0;
  on_chip_board(
      [&] {
        // Field 126 is 127 * 13.5 MHz = 1714.5 MHz, one notch below the top, so a single step
        // reaches the end and the next one would wrap.
        writel(RCT, 0x7e100101);   // multiplier field 126
        // Calls the driver directly, because the corefreq command refuses such a request before
        // any stepping starts.
        up = rct_set_core_freq(0xffffffffu);
        ctrl_up = readl(RCT);
        // Field 1 is 27 MHz, one notch above the bottom. A step too many would turn the field from
        // 0 into 127.
        writel(RCT, 0x01100101);   // multiplier field 1
        down = rct_set_core_freq(0);
        ctrl_down = readl(RCT);
      },
      3000);
  ASSERT_TRUE(g_done);
  EXPECT_EQ(up, 1728000000u);
  EXPECT_EQ(ctrl_up >> 24, 0x7fu);
  EXPECT_EQ(down, 13500000u);
  EXPECT_EQ(ctrl_down >> 24, 0u);
}

TEST(ClockCommands, DramAndIdspShowTheCoreClockWhateverTheyAreGiven) {
  // The word given is only checked for being a number; a valid one changes nothing, so the answer
  // stays at 216 MHz.
  static const usage_case cases[] = {
      {"dramfreq", 0, "dram freq: 216000000\r\n"},        {"dramfreq 100000000", 0, "dram freq: 216000000\r\n"},
      {"dramfreq abc", -1, "Usage: dramfreq [freq]\r\n"}, {"idspfreq", 0, "idsp freq: 216000000\r\n"},
      {"idspfreq 5", 0, "idsp freq: 216000000\r\n"},
  };
  expect_lines(cases);
}

TEST(DllCommand, ShowsAndChangesTheDelayLinesAndPutsTheCacheLockdownBack) {
  result before{}, change{}, after{};
  // The variables start at 1, so the zeros expected at the end can only come from reading the
  // registers.
  uint32_t dll2 = 1, dll3 = 1, lockdown = 0;
  on_chip_board([&] {
    // Nonzero values, so that the zeros read afterwards show that the dll command cleared both
    // registers.
    writel(RCT + 0x0f0, 0x55);
    writel(RCT + 0x0f4, 0x66);
    icache_lock_set(0x1);   // a way some other code has locked
    before = run("dll");
    // One word is hexadecimal and the other decimal: 1050146 is 0x100622, the value that the
    // second dll shows for dll1.
    change = run("dll 0x100621 1050146");
    after = run("dll");
    dll2 = readl(RCT + 0x0f0);
    dll3 = readl(RCT + 0x0f4);
    lockdown = icache_lock_get();
  });
  ASSERT_TRUE(g_done);
  EXPECT_EQ(before.out, "dll0: 0x00100620\r\ndll1: 0x00100620\r\n");
  EXPECT_EQ(change.status, 0);
  EXPECT_EQ(change.out, "");
  EXPECT_EQ(after.out, "dll0: 0x00100621\r\ndll1: 0x00100622\r\n");
  EXPECT_EQ(dll2, 0u);
  EXPECT_EQ(dll3, 0u);
  EXPECT_EQ(lockdown, 0x1u) << "the routine's way is free again, the other stays locked";
}

TEST(DllCommand, NoFreeCacheWayChangesNothing) {
  result change{}, after{};
  on_chip_board([&] {
    // With the lockdown bits 0 to 2 set, the command finds no way to lock its routine into and has
    // to give up before it writes a delay line.
    icache_lock_set(0x7);
    change = run("dll 1 2");
    after = run("dll");
  });
  ASSERT_TRUE(g_done);
  EXPECT_EQ(change.status, -1);
  EXPECT_EQ(change.out, "dll: no instruction-cache way is free for the DLL routine; nothing changed\r\n");
  // Still the boot values, so the refused command did not store the 1 and 2 it was given.
  EXPECT_EQ(after.out, "dll0: 0x00100620\r\ndll1: 0x00100620\r\n");
}

// The commands sit at their places in the table: the lookup order is the table's.
TEST(MemCommands, TableOrder) {
  const std::vector<std::string> order = {"dmesg",  "dramcfg", "drives", "dsputil",  "echo",     "eeprom",   "eval",
                                          "pref",   "readb",   "readl",  "readw",    "t",        "true",     "writeb",
                                          "writel", "writew",  "yyinfo", "corefreq", "dramfreq", "idspfreq", "dll"};
  // Walks the command list once and moves on in 'order' only when the wanted name turns up. Other
  // commands may stand in between, but one that comes too early is passed over and never found
  // again. If dramcfg stood before dmesg, next would stop at 1 and the message would name dramcfg.
  size_t next = 0;
  for (const quvsh_cmd* c = quvsh_cmd_list(); c && c->magic == QUVSH_CMD_MAGIC; c = c->next)
    if (next < order.size() && order[next] == c->name) next++;
  EXPECT_EQ(next, order.size()) << "stopped before " << (next < order.size() ? order[next] : "");
}

}   // namespace

// ---- dmesg, dramcfg, drives ----

namespace dmesg_tests {

// Gives the tests a printf-like way to put a line into the ring, since ring_vprintf takes a
// va_list.
int ring_line(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = ring_vprintf(fmt, ap);
  va_end(ap);
  return n;
}

TEST(Dmesg, ArgumentErrorsPrintTheUsageLine) {
  static const char* const USAGE = "usage: dmesg [rtos|dsp|dsp_debug] -[num lines]\r\n";
  // The status tells which check failed: -1 for a wrong number of words or an unknown log name, -2
  // for a count without its dash, -3 for a dash not followed by a whole number.
  static const usage_case cases[] = {
      {"dmesg", -1, USAGE},           {"dmesg rtos", -1, USAGE},      {"dmesg rtos -1 x", -1, USAGE},
      {"dmesg kernel -1", -1, USAGE}, {"dmesg rtos 10", -2, USAGE},   {"dmesg dsp x", -2, USAGE},
      {"dmesg rtos -x", -3, USAGE},   {"dmesg rtos -10x", -3, USAGE}, {"dmesg rtos -", -3, USAGE},
      {"dmesg rtos --1", -3, USAGE},
  };
  expect_lines(cases);
}

TEST(Dmesg, AnUninitialisedPrintLayerGivesNothing) {
  // Nothing has been logged on this board before the commands run. An empty log counts as success,
  // with status 0 and no output.
  static const usage_case cases[] = {
      {"dmesg rtos -10", 0, ""}, {"dmesg dsp -10", 0, ""}, {"dmesg dsp_debug -10", 0, ""}};
  expect_lines(cases);
}

TEST(Dmesg, RtosPrintsTheLastLinesOfTheRing) {
  // The count after the dash may be hexadecimal, and a count of 0 is valid and prints nothing. The
  // logged texts carry no line ending of their own; the expected output has one after each line.
  static const usage_case cases[] = {
      {"dmesg rtos -2", 0, "line 4\r\r\nline 5\r\r\n"},
      {"dmesg rtos -0x3", 0, "line 3\r\r\nline 4\r\r\nline 5\r\r\n"},
      {"dmesg rtos -0", 0, ""},
  };
  expect_lines(cases, {}, [] {
    for (int i = 1; i <= 5; i++) ring_line("line %d", i);
  });
}

// A line that passes the end of the 128 KB ring continues at its start and comes out whole.
TEST(Dmesg, ALineAcrossTheRingsEndComesOutInOrder) {
  std::string want_last, want_two;
  result last{}, two{};
  on_chip_board([&] {
    std::string prev;
    // The texts alone come to 131283 bytes, more than the ring's 131072, so the last line starts
    // before the ring's end and finishes at its start.
    for (int i = 0; i < 131; i++) {
      std::string text(1000, static_cast<char>('a' + i % 26));
      // The letters repeat every 26 lines; the number at the end makes each line unique, so a line
      // taken from the wrong place would show.
      text += std::to_string(i);
      ring_line("%s", text.c_str());
      // Has to come before prev is replaced, while prev still holds the line before this one.
      want_two = prev + text + "\r\r\n";
      prev = text + "\r\r\n";
      want_last = prev;
    }
    last = run("dmesg rtos -1");
    two = run("dmesg rtos -2");
  });
  ASSERT_TRUE(g_done);
  EXPECT_EQ(last.out, want_last);
  EXPECT_EQ(two.out, want_two);
}

constexpr uint32_t CODE_IMAGE = 0xc7e00000u;
constexpr uint32_t MEMD_IMAGE = 0xc7f00000u;

void put_text(uint32_t at, const char* text) { memcpy(dram_ptr(at), text, strlen(text) + 1); }

// Records in the DSP log as the DSP writes them, taken in by the print daemon.
void dsp_records(uint32_t code_addr) {
  ring_line("start");
  // The core image's address is the caller's choice, and passing 0 leaves it without one. The memd
  // image always gets MEMD_IMAGE.
  printk_set_dsp_ucode_addr(code_addr, MEMD_IMAGE, MEMD_IMAGE);
  put_text(CODE_IMAGE + 0x100, "frame %d done\n");
  put_text(MEMD_IMAGE + 0x40, "memd says %s");
  put_text(MEMD_IMAGE + 0x80, "hello");
  auto* ring = static_cast<dsp_log_record*>(dram_ptr(0xc0080000u));
  // The record names its text by an address whose low part is the offset in the image: 0xf0000100
  // finds the text at CODE_IMAGE + 0x100. The argument 7 fills the %d, and the leading 1 is the
  // number shown in "[core:1]".
  ring[0] = dsp_log_record{1, 0, 0, {}, 0xf0000100u, {7}};
  // The second field is 1 here, which selects the memd image. The argument for %s is itself such
  // an address and leads to "hello" at offset 0x80.
  ring[1] = dsp_log_record{2, 1, 0, {}, 0xf0000040u, {0xf0000080u}};
  ring[2] = dsp_log_record{3, 1, 0, {}, 0, {}};   // empty: no line
  dly_tsk(600);                                   // the print daemon's poll
}

TEST(Dmesg, DspPrintsTheRecordsThereAreOldestFirst) {
  result five{}, debug{};
  // The 600 ms wait in dsp_records is longer than the default run of 200 ms, so this board gets
  // 1000.
  on_chip_board(
      [&] {
        dsp_records(CODE_IMAGE);
        five = run("dmesg dsp -5");
        debug = run("dmesg dsp_debug -1");
      },
      1000);
  ASSERT_TRUE(g_done);
  // Five lines are asked for, but only two records have a text, so two lines come out; the empty
  // third record adds none.
  const std::string want = "[core:1] frame 7 done\r\n[memd:2] memd says hello\r\n";
  EXPECT_EQ(five.status, 0);
  EXPECT_EQ(five.out, want);
  EXPECT_EQ(debug.out, want);
}

TEST(Dmesg, AnImageWithoutLoadAddressShowsQuestionMarks) {
  result r{};
  on_chip_board(
      [&] {
        // Without a load address the core record's text cannot be found, so question marks stand
        // in for it. Its prefix and the memd record still print as usual.
        dsp_records(0);
        r = run("dmesg dsp -4");
      },
      1000);
  ASSERT_TRUE(g_done);
  EXPECT_EQ(r.out, "[core:1] ???\r\n[memd:2] memd says hello\r\n");
}

TEST(Dramcfg, ShowsTheDramControllersSettings) {
  static const char* const WANT =
      "DRAM_CFG:     0xb000000a\r\nDRAM_TIMING:  0x365b5e3a\r\nDRAM_TIMING2: 0x0000002a\r\n"
      "DRAM_MODE:    0x00001652\r\nDRAM_EMR1:    0x00000004\r\nDRAM_EMR2:    0x00000000\r\n"
      "DRAM_EMR3:    0x00000000\r\n";
  // Words after dramcfg are ignored, not refused, so both lines print the same.
  static const usage_case cases[] = {{"dramcfg", 0, WANT}, {"dramcfg any words", 0, WANT}};
  expect_lines(cases);
}

scardmgr_slot g_sd{}, g_rom{};

TEST(Drives, ListsTheRegisteredSlotsInOrder) {
  result none{}, two{};
  on_chip_board([&] {
    none = run("drives");
    strcpy(g_rom.name, "ROMFS");
    strcpy(g_sd.name, "SD card");
    // The higher index is registered first, so the order of the listing must come from the index
    // and not from the order of registration. The letter is 'A' plus the index: 3 gives D and 25
    // gives Z.
    scardmgr_register_slot(25, &g_rom);
    scardmgr_register_slot(3, &g_sd);
    two = run("drives");
  });
  ASSERT_TRUE(g_done);
  EXPECT_EQ(none.out, "0 drives present in system\r\n");
  EXPECT_EQ(two.status, 0);
  EXPECT_EQ(two.out, "2 drives present in system\r\ndrive 'D' - SD card\r\ndrive 'Z' - ROMFS\r\n");
}

}   // namespace dmesg_tests

// Typed at the interactive shell on the whole chip, the commands answer at the prompt.
TEST(MemCommandsTyped, AnswerAtThePrompt) {
  // Each \r is the Enter key. The expected text holds the prompt, the echoed line and the answer
  // for each command, and the last prompt shows that the shell is ready for more input.
  std::string out = shell_typed("readl 0x70170000\rcorefreq\rdll\r", 1000, true);
  EXPECT_EQ(out,
            "a:\\> readl 0x70170000\r\r\n0x0f100101\r\n"
            "a:\\> corefreq\r\r\ncore freq: 216000000\r\n"
            "a:\\> dll\r\r\ndll0: 0x00100620\r\ndll1: 0x00100620\r\n"
            "a:\\> ");
}
