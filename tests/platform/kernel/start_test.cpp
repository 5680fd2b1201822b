// The kernel's start: the initialisation table, the two static tasks of the product's configuration,
// and the halt when a static task cannot be created.
#include <vector>

#include "board_program.h"
#include "board_run.h"
#include "cpu.h"
#include "ktest.h"

namespace {

std::vector<std::string> g_seq;

void init_a(VP_INT x) { g_seq.push_back("init" + std::to_string(x)); }

// Task 1 runs and exits; task 2 (same priority) polls task 1's state every 50 ms until it is dormant,
// then lowers its priority number to 5, as the product's start-up does.
void init_task(VP_INT) {
  EXPECT_FALSE(sns_ctx());
  g_seq.push_back("task1");
  dly_tsk(120);
  g_seq.push_back("task1-exit");
}

void main_task(VP_INT) {
  g_seq.push_back("task2");
  T_RTST r;
  int polls = 0;
  while (ref_tst(1, &r) == E_OK && r.tskstat != TTS_DMT) {
    polls++;
    dly_tsk(50);
  }
  g_seq.push_back("polls" + std::to_string(polls));
  chg_pri(TSK_SELF, 5);
  T_RTSK me;
  ref_tsk(TSK_SELF, &me);
  g_seq.push_back("pri" + std::to_string(me.tskpri) + "/stk" + std::to_string(me.stksz));
}

const T_KINI INI[] = {{init_a, 1}, {init_a, 2}};
const T_KTSK TASKS[] = {
    {1, {TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(init_task), 32, 512, nullptr}},
    {2, {TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(main_task), 32, 0x2000, nullptr}},
};

void tick_handler(INTNO) { isig_tim(); }
void tick(void*, uint64_t) {
  cpu_set_irq_line(true);
  sim_schedule_in(SIM_MS, tick, nullptr);
}
int decode() {
  cpu_set_irq_line(false);
  return 12;
}
void product_ticks(VP_INT) {
  kernel_set_irq_decoder(decode);
  T_DINH d{TA_HLNG, reinterpret_cast<FP>(tick_handler)};
  def_inh(12, &d);
  sim_schedule_in(SIM_MS, tick, nullptr);
}
const T_KINI PRODUCT_INI[] = {{init_a, 1}, {init_a, 2}, {product_ticks, 0}};

void product_program(uint32_t, uint32_t, uint32_t) {
  static const T_KCFG cfg{PRODUCT_INI, 3, TASKS, 2};
  kernel_start(&cfg);
}
BOARD_PROGRAM(kernel_product_start, product_program);

TEST(KernelStart, InitialisationTableThenTheTwoStaticTasks) {
  board_config cfg;
  cfg.bare = true;
  board_create(cfg);
  board_power_on("kernel_product_start", 0, 0, 0);
  board_run_for(400 * SIM_MS);
  EXPECT_EQ(g_seq,
            (std::vector<std::string>{"init1", "init2", "task1", "task2", "task1-exit", "polls3", "pri5/stk8192"}));
}

void bad_program(uint32_t, uint32_t, uint32_t) {
  static const T_KTSK bad[] = {
      {1, {TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(init_task), 32, 512, nullptr}},
      {1, {TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(main_task), 32, 512, nullptr}},   // id taken
  };
  static const T_KCFG cfg{INI, 2, bad, 2};
  kernel_start(&cfg);
}
BOARD_PROGRAM(kernel_bad_start, bad_program);

// A static task that cannot be created stops the system with interrupts masked, before any task runs.
TEST(KernelStart, CreationFailureHalts) {
  board_config cfg;
  cfg.bare = true;
  board_create(cfg);
  board_power_on("kernel_bad_start", 0, 0, 0);
  EXPECT_EQ(board_run_for(10 * SIM_MS), BOARD_STOP_HALTED);
  EXPECT_TRUE(cpu_halted());
  EXPECT_STREQ(cpu_halt_reason(), "PANIC: initial task creation error -41");
  EXPECT_EQ(g_seq, (std::vector<std::string>{"init1", "init2"}));
}

}   // namespace
