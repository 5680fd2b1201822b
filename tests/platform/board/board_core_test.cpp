// The board core on its own: the clock and its events, contexts taking turns on the CPU, interrupts,
// faults, program stubs and the trace digest.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "board_program.h"
#include "board_run.h"
#include "board_trace.h"
#include "bus.h"
#include "cpu.h"
#include "host_workers.h"
#include "io.h"
#include "sim.h"

namespace board_core_test {

board_config bare_board(uint64_t seed = 1) {
  board_config cfg;
  cfg.bare = true;
  cfg.seed = seed;
  return cfg;
}

std::vector<std::pair<sim_time_t, uint64_t>> fired;
void record_event(void*, uint64_t arg) { fired.emplace_back(sim_now(), arg); }

TEST(BoardClock, EventsRunInTimeOrderThenSchedulingOrder) {
  board_create(bare_board());
  sim_time_t t0 = sim_now();
  sim_schedule_at(t0 + 5 * SIM_MS, record_event, nullptr, 3);
  sim_schedule_at(t0 + 1 * SIM_MS, record_event, nullptr, 1);
  sim_schedule_at(t0 + 5 * SIM_MS, record_event, nullptr, 4);
  sim_event_id gone = sim_schedule_at(t0 + 2 * SIM_MS, record_event, nullptr, 99);
  sim_schedule_at(t0 + 3 * SIM_MS, record_event, nullptr, 2);
  EXPECT_TRUE(sim_cancel(gone));
  EXPECT_FALSE(sim_cancel(gone));
  EXPECT_EQ(board_run_until(t0 + 4 * SIM_MS), BOARD_STOP_TIME_LIMIT);
  EXPECT_EQ(sim_now(), t0 + 4 * SIM_MS);
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(board_run_until(t0 + 10 * SIM_MS), BOARD_STOP_IDLE);
  std::vector<std::pair<sim_time_t, uint64_t>> want = {
      {t0 + 1 * SIM_MS, 1}, {t0 + 3 * SIM_MS, 2}, {t0 + 5 * SIM_MS, 3}, {t0 + 5 * SIM_MS, 4}};
  EXPECT_EQ(fired, want);
}

// A firmware program that polls a DRAM word until an event sets it: time passes only through the
// bus accesses of the poll, so the poll ends just after the event.
uint32_t g_flag_addr = DRAM_BASE + 0x1000;
sim_time_t g_poll_done = 0;
uint32_t g_polls = 0;
void set_flag(void*, uint64_t) { *static_cast<uint32_t*>(dram_ptr(g_flag_addr)) = 1; }
void poll_program(uint32_t, uint32_t, uint32_t) {
  while (readl(g_flag_addr) == 0) g_polls++;
  g_poll_done = sim_now();
  for (;;) cpu_relax();
}
BOARD_PROGRAM(poll_test, poll_program);

TEST(BoardCpu, BusyPollEndsWhenTheEventFiresAndTimePassesPerAccess) {
  board_create(bare_board());
  board_power_on("poll_test", 0, 0, 0);
  sim_time_t start = sim_now();
  sim_schedule_at(start + 100 * SIM_US, set_flag, nullptr);
  EXPECT_EQ(board_run_for(1 * SIM_MS), BOARD_STOP_TIME_LIMIT);
  ASSERT_NE(g_poll_done, 0u);
  EXPECT_GE(g_poll_done, start + 100 * SIM_US);
  EXPECT_LE(g_poll_done, start + 100 * SIM_US + 20);
  // One access is 9.259 ns: about 10800 polls in 100 us.
  EXPECT_NEAR(static_cast<double>(g_polls), 100000.0 / 9.259, 50.0);
}

// Interrupts: an event raises the line; the handler runs only while the status word leaves IRQ open.
int g_irqs = 0;
bool g_irq_saw_masked = false;
bool g_irq_in_interrupt = false;
void irq_vector(const cpu_exception_info*) {
  g_irqs++;
  g_irq_saw_masked = cpu_psr_read() & PSR_I_BIT;
  g_irq_in_interrupt = cpu_in_interrupt();
  cpu_set_irq_line(false);
}
void raise_irq(void*, uint64_t) { cpu_set_irq_line(true); }
int g_irqs_while_masked = -1;
void irq_program(uint32_t, uint32_t, uint32_t) {
  cpu_set_vector(CPU_VEC_IRQ, irq_vector);
  // Reset state: masked. The line rises at 10 us, but nothing is taken until the mask opens.
  for (int i = 0; i < 5000; i++) cpu_relax();
  g_irqs_while_masked = g_irqs;
  cpu_psr_write(cpu_psr_read() & ~(PSR_I_BIT | PSR_F_BIT));
  for (;;) cpu_relax();
}
BOARD_PROGRAM(irq_test, irq_program);

TEST(BoardCpu, InterruptTakenOnlyWhenUnmaskedAndRunsMasked) {
  board_create(bare_board());
  board_power_on("irq_test", 0, 0, 0);
  sim_schedule_in(10 * SIM_US, raise_irq, nullptr);
  board_run_for(1 * SIM_MS);
  EXPECT_EQ(g_irqs_while_masked, 0);
  EXPECT_EQ(g_irqs, 1);
  EXPECT_TRUE(g_irq_saw_masked);
  EXPECT_TRUE(g_irq_in_interrupt);
}

// Two contexts handing the CPU to each other: exactly one runs at a time, in the order handed.
std::vector<int> g_order;
cpu_ctx* g_a = nullptr;
cpu_ctx* g_b = nullptr;
void ctx_b(void*) {
  for (int i = 0; i < 3; i++) {
    g_order.push_back(2);
    cpu_switch(g_a);
  }
  cpu_ctx_exit(g_a);
}
void pingpong_program(uint32_t, uint32_t, uint32_t) {
  g_a = cpu_current();
  g_b = cpu_ctx_create(ctx_b, nullptr, "b");
  for (int i = 0; i < 4; i++) {
    g_order.push_back(1);
    cpu_switch(g_b);
  }
  g_order.push_back(9);
  cpu_ctx_exit(cpu_idle_ctx());
}
BOARD_PROGRAM(pingpong_test, pingpong_program);

TEST(BoardCpu, ContextsTakeTurnsInTheOrderHandedOver) {
  board_create(bare_board());
  board_power_on("pingpong_test", 0, 0, 0);
  board_run_for(1 * SIM_MS);
  std::vector<int> want = {1, 2, 1, 2, 1, 2, 1, 9};
  EXPECT_EQ(g_order, want);
}

// Faults the board catches and reports: the CPU halts with the reason and time goes on.
struct fault_case {
  const char* program;
  const char* reason_part;
  friend void PrintTo(const fault_case& c, std::ostream* os) { *os << c.program; }
};
void unmapped_program(uint32_t, uint32_t, uint32_t) {
  readl(0x50000000);
  for (;;) cpu_relax();
}
void bad_phys_program(uint32_t, uint32_t, uint32_t) {
  static uint32_t host_word;
  dram_phys(&host_word);
  for (;;) cpu_relax();
}
void bad_stub_program(uint32_t, uint32_t, uint32_t) {
  program_stub stub;
  program_stub_make(&stub, "poll_test", 7);
  stub.build_id = 8;   // corrupt after the check was computed
  memcpy(dram_ptr(DRAM_BASE + 0x100000), &stub, sizeof stub);
  cpu_jump(DRAM_BASE + 0x100000, 0, 0, 0);
}
BOARD_PROGRAM(unmapped_test, unmapped_program);
BOARD_PROGRAM(bad_phys_test, bad_phys_program);
BOARD_PROGRAM(bad_stub_test, bad_stub_program);

class BoardFault : public ::testing::TestWithParam<fault_case> {};
// With no watchdog armed nothing can happen after a halt: the run ends at once, and so does the next.
TEST_P(BoardFault, HaltsWithTheReasonAndTheRunEndsAtOnce) {
  board_create(bare_board());
  board_power_on(GetParam().program, 0, 0, 0);
  EXPECT_EQ(board_run_for(1 * SIM_MS), BOARD_STOP_HALTED);
  ASSERT_TRUE(cpu_halted());
  EXPECT_NE(std::string(cpu_halt_reason()).find(GetParam().reason_part), std::string::npos) << cpu_halt_reason();
  sim_time_t halted_at = sim_now();
  EXPECT_LT(halted_at, 1 * SIM_MS);
  sim_schedule_in(5 * SIM_MS, record_event, nullptr, 1);
  EXPECT_EQ(board_run_for(10 * SIM_MS), BOARD_STOP_HALTED);
  EXPECT_TRUE(fired.empty());
  EXPECT_EQ(sim_now(), halted_at);
}
INSTANTIATE_TEST_SUITE_P(Faults, BoardFault,
                         ::testing::Values(fault_case{"unmapped_test", "data abort at 0x50000000"},
                                           fault_case{"bad_phys_test", "dram_phys of host pointer"},
                                           fault_case{"bad_stub_test", "undefined instruction"}),
                         [](const auto& info) { return std::string(info.param.program); });

// A valid stub enters the program it names, with the argument registers.
uint32_t g_args[3];
void named_program(uint32_t r0, uint32_t r1, uint32_t r2) {
  g_args[0] = r0, g_args[1] = r1, g_args[2] = r2;
  cpu_ctx_exit(cpu_idle_ctx());
}
BOARD_PROGRAM(named_test, named_program);

TEST(BoardPrograms, JumpThroughAValidStubEntersTheProgram) {
  board_create(bare_board());
  program_stub stub;
  program_stub_make(&stub, "named_test", 1);
  memcpy(dram_ptr(0xc0100000), &stub, sizeof stub);
  board_power_on_at(0xc0100000, 0, 1234, 0xc0000100);
  board_run_for(1 * SIM_MS);
  EXPECT_FALSE(cpu_halted()) << cpu_halt_reason();
  EXPECT_EQ(g_args[0], 0u);
  EXPECT_EQ(g_args[1], 1234u);
  EXPECT_EQ(g_args[2], 0xc0000100u);
}

// Determinism: a scenario run in two fresh processes gives one digest; another seed another.
void chatty_event(void*, uint64_t n) {
  if (n < 50) sim_schedule_in(1000 + sim_random() % 1000, chatty_event, nullptr, n + 1);
}
void chatty_program(uint32_t, uint32_t, uint32_t) {
  cpu_set_vector(CPU_VEC_IRQ, irq_vector);
  cpu_psr_write(0);
  for (int i = 0;; i++) {
    if (i % 1000 == 0) sim_schedule_in(3 * SIM_US, raise_irq, nullptr);
    cpu_relax();
  }
}
BOARD_PROGRAM(chatty_test, chatty_program);

uint64_t digest_in_child(uint64_t seed) {
  int fds[2];
  if (pipe(fds) != 0) return 0;
  pid_t pid = fork();
  if (pid == 0) {
    board_create(bare_board(seed));
    board_power_on("chatty_test", 0, 0, 0);
    sim_schedule_in(1, chatty_event, nullptr, 0);
    board_run_for(2 * SIM_MS);
    uint64_t d = board_trace_digest();
    ssize_t w = write(fds[1], &d, sizeof d);
    _exit(w == sizeof d ? 0 : 1);
  }
  close(fds[1]);
  uint64_t d = 0;
  ssize_t r = read(fds[0], &d, sizeof d);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return r == sizeof d ? d : 0;
}

TEST(BoardDigest, SameSeedSameDigestOtherSeedOtherDigest) {
  uint64_t a = digest_in_child(7);
  uint64_t b = digest_in_child(7);
  uint64_t c = digest_in_child(8);
  ASSERT_NE(a, 0u);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

TEST(BoardDram, ConvertsBothWaysAndRefusesOutsideOnTheRunner) {
  board_create(bare_board());
  void* p = dram_ptr(0xc3500000);
  EXPECT_EQ(dram_phys(p), 0xc3500000u);
  EXPECT_EQ(dram_phys(static_cast<uint8_t*>(dram_ptr(DRAM_BASE)) + DRAM_SIZE - 1), DRAM_BASE + DRAM_SIZE - 1);
  EXPECT_DEATH(dram_ptr(DRAM_BASE + DRAM_SIZE), "outside DRAM");
  EXPECT_DEATH(dram_ptr(0xbfffffff), "outside DRAM");
}

}   // namespace board_core_test

namespace board_core_test {
// A power-off written while the board is paused between runs (by the test thread) is not lost: the
// next run ends at once with it.
TEST(BoardRun, StopRequestedWhilePausedEndsTheNextRun) {
  board_create(bare_board());
  board_power_on("poll_test", 0, 0, 0);
  EXPECT_EQ(board_run_for(1 * SIM_MS), BOARD_STOP_TIME_LIMIT);
  board_request_stop(BOARD_STOP_POWER_OFF);
  sim_time_t at = sim_now();
  EXPECT_EQ(board_run_for(1 * SIM_MS), BOARD_STOP_POWER_OFF);
  EXPECT_LT(sim_now(), at + 1000);
  EXPECT_EQ(board_run_for(1 * SIM_MS), BOARD_STOP_POWER_OFF) << "a power-off is final";
}
// The DSP model's worker threads run on the processors after the board's own, wrapping round the
// allowed ones, so that the board's thread never waits behind one of them; on the board's too when
// they need every allowed processor; from the first allowed one for a board not bound to one.
TEST(HostWorkers, TheWorkersProcessorsFollowTheBoardsOwn) {
  struct processors_case {
    std::vector<int> allowed;
    int board, want;
    std::vector<int> workers;
  };
  const processors_case cases[] = {
      {{0, 1, 2, 3, 4, 5, 6, 7}, 2, 4, {3, 4, 5, 6}},
      {{0, 1, 2, 3, 4, 5, 6, 7}, 6, 4, {7, 0, 1, 2}},
      {{0, 1, 2, 3, 4, 5, 6, 7}, 7, 4, {0, 1, 2, 3}},
      {{0, 1, 2, 3}, 2, 4, {2, 3, 0, 1}},
      {{0, 1}, 1, 2, {1, 0}},
      {{0, 1, 2}, 0, 2, {1, 2}},
      {{3, 5, 9, 12, 14}, 9, 4, {12, 14, 3, 5}},
      {{0, 1, 2, 3, 4, 5}, -1, 4, {0, 1, 2, 3}},
      {{0, 1, 2, 3, 4, 5}, 8, 4, {0, 1, 2, 3}},   // a board outside the allowed ones
  };
  for (const processors_case& k : cases) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    for (int c : k.allowed) CPU_SET(c, &allowed);
    const cpu_set_t got = host_workers_processors(allowed, k.board, k.want);
    std::vector<int> want = k.workers, have;
    std::sort(want.begin(), want.end());
    for (int c = 0; c < CPU_SETSIZE; c++)
      if (CPU_ISSET(c, &got)) have.push_back(c);
    EXPECT_EQ(have, want) << "board " << k.board << ", " << k.want << " workers of " << k.allowed.size();
  }
}

}   // namespace board_core_test
