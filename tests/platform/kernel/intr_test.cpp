// The interrupt entry: decoder, statistics hooks around the handler, nesting, the dispatch at the
// outermost level only, spurious entries; exceptions reaching def_exc handlers; dis_int and ena_int.
#include <vector>

#include "cpu.h"
#include "ktest.h"

namespace {

std::vector<std::string> g_seq;

void hook_enter(INTNO n) { g_seq.push_back("enter" + std::to_string(n)); }
void hook_exit(INTNO n) {
  EXPECT_TRUE(cpu_psr_read() & PSR_I_BIT);
  g_seq.push_back("exit" + std::to_string(n));
}

void define(INTNO n, void (*h)(INTNO)) {
  T_DINH d{TA_HLNG, reinterpret_cast<FP>(h)};
  EXPECT_EQ(def_inh(n, &d), E_OK);
}

TEST(KernelIrq, HooksBracketTheHandlerWithItsNumber) {
  static BOOL ctx_in_handler;
  static ID interrupted;
  run_kernel([](VP_INT) {
    kernel_set_isr_hooks(hook_enter, hook_exit);
    define(35, [](INTNO n) {
      g_seq.push_back("handler" + std::to_string(n));
      ctx_in_handler = sns_ctx();
      iget_tid(&interrupted);
    });
    harness_raise_irq(35);
    kernel_set_isr_hooks(nullptr, nullptr);
  });
  EXPECT_EQ(g_seq, (std::vector<std::string>{"enter35", "handler35", "exit35"}));
  EXPECT_TRUE(ctx_in_handler);
  EXPECT_EQ(interrupted, 1);
}

// An entry with nothing pending calls neither the hooks nor any handler.
TEST(KernelIrq, SpuriousEntryTouchesNothing) {
  run_kernel([](VP_INT) {
    kernel_set_isr_hooks(hook_enter, hook_exit);
    define(36, [](INTNO) { g_seq.push_back("handler"); });
    cpu_set_irq_line(true);   // no source pending: the decoder says -1
    cpu_boundary();
    kernel_set_isr_hooks(nullptr, nullptr);
  });
  EXPECT_TRUE(g_seq.empty());
}

// A handler that unmasks IRQ can be interrupted; a task readied by the inner handler runs only when
// the outermost one has returned.
TEST(KernelIrq, DispatchOnlyAtTheOutermostLevel) {
  static ID waiter;
  run_kernel([](VP_INT) {
    waiter = spawn(
        [](VP_INT) {
          slp_tsk();
          g_seq.push_back("task");
        },
        5);
    define(37, [](INTNO) {
      g_seq.push_back("outer-in");
      cpu_psr_write(cpu_psr_read() & ~PSR_I_BIT);
      harness_raise_irq(38);   // nested at once
      g_seq.push_back("outer-out");
    });
    define(38, [](INTNO) {
      g_seq.push_back("inner");
      EXPECT_EQ(iwup_tsk(waiter), E_OK);
    });
    harness_raise_irq(37);
    g_seq.push_back("body");
  });
  EXPECT_EQ(g_seq, (std::vector<std::string>{"outer-in", "inner", "outer-out", "task", "body"}));
}

// A number whose handler is undefined (or defined back to nothing) returns at once.
TEST(KernelIrq, UndefinedHandlerReturnsAtOnce) {
  static std::vector<ER> got;
  run_kernel([](VP_INT) {
    kernel_set_isr_hooks(hook_enter, hook_exit);
    define(39, [](INTNO) { g_seq.push_back("handler"); });
    got = {def_inh(39, nullptr), def_inh(TNUM_INHNO, nullptr)};
    harness_raise_irq(39);
    harness_raise_irq(127);
    kernel_set_isr_hooks(nullptr, nullptr);
  });
  EXPECT_EQ(got, (std::vector<ER>{E_OK, E_PAR}));
  EXPECT_EQ(g_seq, (std::vector<std::string>{"enter39", "exit39", "enter127", "exit127"}));
}

// A data abort (a read where nothing is mapped) reaches the handler defined for exception 4, with the
// address; the task goes on when the handler returns.
TEST(KernelException, DataAbortReachesTheDefinedHandler) {
  static uint32_t fault;
  static EXCNO number;
  static BOOL in_ctx;
  static std::vector<ER> got;
  run_kernel([](VP_INT) {
    T_DEXC d{TA_HLNG, reinterpret_cast<FP>(+[](EXCNO n, const T_EXCINF* info) {
               number = n;
               fault = info->fault_addr;
               in_ctx = sns_ctx();
             })};
    got = {def_exc(CPU_VEC_DABT, &d), def_exc(CPU_VEC_IRQ, &d), def_exc(TNUM_EXCNO, &d)};
    (void)readl(0x5ff00000);
    g_seq.push_back("after");
  });
  EXPECT_EQ(got, (std::vector<ER>{E_OK, E_PAR, E_PAR}));
  EXPECT_EQ(number, static_cast<EXCNO>(CPU_VEC_DABT));
  EXPECT_EQ(fault, 0x5ff00000u);
  EXPECT_TRUE(in_ctx);
  EXPECT_EQ(g_seq, std::vector<std::string>{"after"});
}

std::vector<std::pair<char, INTNO>> g_ctrl;

TEST(KernelIrq, DisIntAndEnaIntCallTheControllerRoutines) {
  static std::vector<ER> got;
  run_kernel([](VP_INT) {
    got.push_back(dis_int(3));   // no controller routines yet
    kernel_set_int_ctrl(
        [](INTNO n) {
          g_ctrl.emplace_back('d', n);
          return ER(E_OK);
        },
        [](INTNO n) {
          g_ctrl.emplace_back('e', n);
          return n == 99 ? ER(E_PAR) : ER(E_OK);
        });
    got.push_back(dis_int(3));
    got.push_back(ena_int(3));
    got.push_back(ena_int(99));
    got.push_back(ena_int(TNUM_INHNO));
  });
  EXPECT_EQ(got, (std::vector<ER>{E_NOSPT, E_OK, E_OK, E_PAR, E_PAR}));
  EXPECT_EQ(g_ctrl, (std::vector<std::pair<char, INTNO>>{{'d', 3}, {'e', 3}, {'e', 99}}));
}

// With the context assertion on, a wrong-context call is reported on the debug print.
TEST(KernelIrq, ContextAssertionReportsWrongContextCalls) {
  static ER er;
  run_kernel([](VP_INT) {
    kernel_set_ctx_assert(TRUE);
    define(41, [](INTNO) { er = slp_tsk(); });
    harness_raise_irq(41);
  });
  EXPECT_EQ(er, E_CTX);
  EXPECT_EQ(harness_prints(), std::vector<std::string>{"kernel: slp_tsk called from the wrong context"});
}

}   // namespace

namespace {

// A handler that returns with the CPU still locked does not keep the system from dispatching.
TEST(KernelIrq, HandlerLockEndsWithTheHandler) {
  static ER lock_er;
  static BOOL locked_in_handler, locked_after;
  run_kernel([](VP_INT) {
    ID t = spawn(
        [](VP_INT) {
          slp_tsk();
          g_seq.push_back("task");
        },
        5);
    (void)t;
    define(42, [](INTNO) {
      lock_er = iloc_cpu();
      locked_in_handler = sns_loc();
      ID tid;
      iget_tid(&tid);
      EXPECT_EQ(iwup_tsk(2), E_OK);
    });
    harness_raise_irq(42);
    locked_after = sns_loc();
    g_seq.push_back("body");
  });
  EXPECT_EQ(lock_er, E_OK);
  EXPECT_TRUE(locked_in_handler);
  EXPECT_FALSE(locked_after);
  EXPECT_EQ(g_seq, (std::vector<std::string>{"task", "body"}));
}

// irot_rdq from a handler rotates the ready queue; the rotation takes effect at the handler's end.
TEST(KernelIrq, HandlerRotatesTheReadyQueue) {
  run_kernel([](VP_INT) {
    for (char c : {'a', 'b', 'c'})
      spawn([](VP_INT x) { g_seq.push_back(std::string(1, static_cast<char>(x))); }, 20, c);
    define(43, [](INTNO) { EXPECT_EQ(irot_rdq(20), E_OK); });
    harness_raise_irq(43);
    dly_tsk(1);
  });
  EXPECT_EQ(g_seq, (std::vector<std::string>{"b", "c", "a"}));
}

TEST(KernelSystem, RefSysAndRefVer) {
  static T_RSYS in_task, in_handler;
  static T_RVER ver;
  run_kernel([](VP_INT) {
    ref_sys(&in_task);
    define(44, [](INTNO) { ref_sys(&in_handler); });
    harness_raise_irq(44);
    ref_ver(&ver);
  });
  EXPECT_EQ(in_task.runtskid, 1);
  EXPECT_EQ(in_task.intnest, 0u);
  EXPECT_EQ(in_handler.intnest, 1u);
  EXPECT_EQ(in_handler.runtskid, 1);
  EXPECT_EQ(ver.spver, TKERNEL_SPVER);
}

}   // namespace

namespace {

// The harness's console: a task talks to the console UART by its registers and the test reads and
// feeds the console channel.
TEST(KernelHarness, ConsoleThroughTheUart) {
  constexpr uint32_t UART = 0x70005000u;
  constexpr uint32_t THR = UART + 0x00, LCR = UART + 0x0c, LSR = UART + 0x14;
  static std::string echoed;
  harness_options opt;
  opt.chip_timer = true;
  harness_boot(
      [](VP_INT) {
        writel(LCR, 0x80);   // divisor latch open
        writel(UART + 0x00, 1);
        writel(UART + 0x04, 0);
        writel(LCR, 0x03);           // 8 data bits, no parity, 1 stop bit
        writel(UART + 0x08, 0x07);   // FIFOs on: input can arrive between polls
        for (char c : std::string("ok\r\n")) {
          while (!(readl(LSR) & 0x20)) dly_tsk(1);
          writel(THR, static_cast<uint8_t>(c));
        }
        for (int i = 0; i < 200 && echoed.size() < 2; ++i) {
          if (readl(LSR) & 0x01)
            echoed += static_cast<char>(readl(THR));
          else
            dly_tsk(1);
        }
      },
      0, opt);
  harness_run_ms(20);
  harness_console_input("hi");
  harness_run_ms(100);
  EXPECT_EQ(harness_console(), "ok\r\n");
  EXPECT_EQ(echoed, "hi");
}

}   // namespace
