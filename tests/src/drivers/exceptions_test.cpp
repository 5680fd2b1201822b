// Exceptions and traps: a data abort, an undefined instruction, an integer division by zero and a
// floating-point trap each reach their handler, which reports, flushes and halts; the runner says why
// the CPU halted. Also the register dump's format and the backtrace's edge.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_stop.h"
#include "cpu.h"
#include "drv_harness.h"
#include "io.h"
#include "src/drivers/sys/exceptions.h"

namespace {

// Runs body as the first task with the floating-point traps and exception handlers already
// installed. A lambda without captures is needed for a plain function pointer, so body itself
// travels as the task's argument and is cast back before the call. The 50 ms are simulated time.
void boot(void (*body)(VP_INT)) {
  drv_options o;
  drv_boot(
      [](VP_INT b) {
        fp_traps_init();
        exc_handlers_init();
        reinterpret_cast<void (*)(VP_INT)>(b)(0);
      },
      reinterpret_cast<VP_INT>(body), o);
  drv_run_ms(50);
}

// Set by the statement after the faulting one, so it stays false only if the handler does not
// return there.
volatile bool g_after_fault = false;

struct fault_case {
  const char* name;
  void (*body)(VP_INT);
  const char* text;     // the handler's report
  const char* reason;   // part of what the runner says
  // Whether the handler also prints the register dump, recognised by its "Oops: CPU Exception!"
  // line. The floating-point case expects the report alone.
  bool dump;
};
void PrintTo(const fault_case& c, std::ostream* os) { *os << c.name; }

// The attributes keep the sanitizer's own zero check out of these two functions, so the division
// itself has to raise the trap.
__attribute__((no_sanitize("integer-divide-by-zero"))) int divide(int a, int b) { return a / b; }
__attribute__((no_sanitize("float-divide-by-zero"))) double fdivide(double a, double b) { return a / b; }

// Volatile operands stop the compiler from working out the division at build time, and volatile
// sinks stop it from dropping an unused result.
volatile int g_zero = 0;
volatile double g_fzero = 0.0;
volatile int g_sink;
volatile double g_fsink;

const fault_case FAULTS[] = {
    {"data_abort",
     [](VP_INT) {
       g_sink = static_cast<int>(readl(0x50000000u));   // no model there
       g_after_fault = true;
     },
     "--- ARM ABORT EXCEPTION ---", "ABORT EXCEPTION", true},
    {"undefined_instruction",
     [](VP_INT) {
       // A corrupt program stub where a program was expected.
       auto* p = static_cast<uint32_t*>(dram_ptr(DRAM_BASE + 0x200000));
       // Sixteen words are filled, so the words after the first are undefined as well. This case
       // leaves g_after_fault alone, because control leaves through the jump.
       for (int i = 0; i < 16; i++) p[i] = 0xdeadbeef;
       cpu_jump(DRAM_BASE + 0x200000, 0, 0, 0);
     },
     "--- ARM UNDEFINED INSTRUCTION EXCEPTION ---", "UNDEFINED INSTRUCTION", true},
    {"integer_division_by_zero",
     [](VP_INT) {
       g_sink = divide(7, g_zero);
       g_after_fault = true;
     },
     "--- DIV0 Trapped! ---", "DIV0", true},
    {"floating_point_division_by_zero",
     [](VP_INT) {
       g_fsink = fdivide(1.0, g_fzero);
       g_after_fault = true;
     },
     "--- SIGFPE (Divide by Zero) Trapped! ---", "SIGFPE (Divide by Zero)", false},
};

class Fault : public testing::TestWithParam<fault_case> {};
TEST_P(Fault, ReachesItsHandlerWhichReportsAndHalts) {
  const fault_case& fc = GetParam();
  boot(fc.body);
  EXPECT_FALSE(g_after_fault) << "nothing after the fault runs";
  EXPECT_TRUE(cpu_halted());
  // The reason is matched as a substring, while the printed report below has to equal a whole
  // captured line.
  EXPECT_NE(std::string(cpu_halt_reason()).find(fc.reason), std::string::npos) << cpu_halt_reason();
  EXPECT_TRUE(drv_printed(fc.text));
  EXPECT_EQ(drv_printed("Oops: CPU Exception!"), fc.dump);
  // Nothing can happen any more (no watchdog is armed): the run ends as halted, not in a crash.
  EXPECT_EQ(drv_run_ms(10), BOARD_STOP_HALTED);
}
INSTANTIATE_TEST_SUITE_P(Cases, Fault, testing::ValuesIn(FAULTS),
                         [](const testing::TestParamInfo<fault_case>& i) { return std::string(i.param.name); });

// Only division of a nonzero number by zero is expected to trap. Here 1e309 overflows to infinity,
// 1e-408 is below the smallest subnormal and becomes 0, 1/3 is rounded, and 0/0 is an invalid
// operation giving NaN, not a division by zero in IEEE 754 terms.
TEST(Traps, OverflowUnderflowInexactAndInvalidDoNotTrap) {
  static bool done;
  boot([](VP_INT) {
    volatile double big = 1e308, tiny = 1e-308, three = 3.0;
    g_fsink = big * 10.0;
    g_fsink = tiny / 1e100;
    g_fsink = 1.0 / three;
    g_fsink = g_fzero / g_fzero;
    done = true;
  });
  EXPECT_TRUE(done);
  EXPECT_FALSE(cpu_halted());
}

TEST(Traps, DataAbortSnapshotHasTheFaultingInstruction) {
  boot([](VP_INT) { g_sink = static_cast<int>(readl(0x50000000u)); });
  const cpu_regs* s = exc_snapshot(EXC_CAUSE_DABT);
  // On a data abort the ARM core sets lr to the address of the faulting instruction plus 8, so the
  // saved pc must be lr - 8 to name that instruction.
  EXPECT_EQ(s->pc, s->lr - 8);
}

struct mode_case {
  uint32_t mode;
  const char* name;
};
class ModeName : public testing::TestWithParam<mode_case> {};
// Bits above the low five must be ignored: 0x1d3 & 0x1f is 0x13, hence SVC_32. Bit 4 picks the
// suffix and the low four bits the name, so 4 gives UK4_26 and 20 (0x14) gives UK4_32.
TEST_P(ModeName, FromTheFiveModeBits) {
  char buf[16];
  EXPECT_STREQ(cpu_mode_name(GetParam().mode, buf, sizeof buf), GetParam().name);
}
// Each case named by its input: unnamed, CTest would name it by the bytes of the record.
INSTANTIATE_TEST_SUITE_P(Cases, ModeName,
                         testing::Values(mode_case{0, "USER_26"}, mode_case{3, "SVC_26"}, mode_case{16, "USER_32"},
                                         mode_case{0x13, "SVC_32"}, mode_case{23, "ABT_32"}, mode_case{27, "UND_32"},
                                         mode_case{31, "SYS_32"}, mode_case{4, "UK4_26"}, mode_case{20, "UK4_32"},
                                         mode_case{0x1d3, "SVC_32"}, mode_case{30, "UK14_32"}),
                         [](const testing::TestParamInfo<mode_case>& i) {
                           // Test names must be unique and hold only letters, digits and
                           // underscores; hexadecimal keeps 0x13 (mode_13) and 0x1d3 (mode_1d3)
                           // apart.
                           char name[32];
                           snprintf(name, sizeof name, "mode_%x", i.param.mode);
                           return std::string(name);
                         });

TEST(Dump, LinesAsTheConsoleShowsThem) {
  static cpu_regs r;
  boot([](VP_INT) {
    // Each register holds 0x100 plus its number, so a swapped column shows: r11 prints as fp
    // 0000010b and r12 as ip 0000010c.
    for (int i = 0; i < 13; i++) r.r[i] = 0x100u + static_cast<uint32_t>(i);
    r.sp = 0xc0001000u;
    r.lr = 0xc0100024u;
    r.pc = 0xc010001cu;
    r.cpsr = 0xa00000d3u;   // N, C; IRQ and FIQ off; SVC_32
    cpu_regs_dump(&r);
    // A zero frame pointer ends the walk at once, giving "backtraced 0 stack frames". In the next
    // call 0x20 is the Thumb bit of a status word, which gets the "not supported!" line instead of
    // a walk.
    backtrace_fp(0, 0);
    backtrace_fp(0x1000, 0x20);
  });
  std::vector<std::string> want = {"Oops: CPU Exception!",
                                   "pc : [<c010001c>]    lr : [<c0100024>]",
                                   "sp : c0001000  ip : 0000010c  fp : 0000010b",
                                   "r10: 0000010a  r9 : 00000109  r8 : 00000108",
                                   "r7 : 00000107  r6 : 00000106  r5 : 00000105",
                                   "r4 : 00000104  r3 : 00000103  r2 : 00000102",
                                   "r1 : 00000101  r0 : 00000100",
                                   "Flags: NzCv",
                                   "IRQs off  FIQs off  Mode SVC_32",
                                   "backtrace (ARM/ACPS):",
                                   "backtraced 0 stack frames",
                                   "backtrace (THUMB/ACPS): not supported!"};
  // The whole list is compared, so an extra, missing or reordered line fails too.
  std::vector<std::string> got = drv_prints();
  EXPECT_EQ(got, want);
}

}   // namespace
