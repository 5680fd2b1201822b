// Register polls through readl_poll against the same polls written as plain read loops. On the whole
// chip with the kernel's tick from timer 1, a second task preempting the poller and interrupts taken
// in the middle of polls, every poll must end after the same number of reads at the same picosecond
// with the same value, and the run's trace digest and console output must be the same. One board per
// process: the plain loops run in a forked child, which sends back its log.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "board_trace.h"
#include "bus.h"
#include "harness.h"
#include "io.h"
#include "sim_internal.h"
#include "soc/adc.h"
#include "soc/uart.h"

namespace {

constexpr uint32_t UART_THR = UART0_BASE + 0x00, UART_IER = UART0_BASE + 0x04, UART_LCR = UART0_BASE + 0x0c,
                   UART_LSR = UART0_BASE + 0x14;
constexpr uint32_t LSR_TEMT = 0x40;
constexpr uint32_t ADC_CONTROL = ADC_BASE + 0x00, ADC_DATA3 = ADC_BASE + 0x10, ADC_DONE = 1, ADC_START = 2;

bool g_use_poll = false;
std::string g_log;
bool g_done = false;

bool temt_or_zero(uint32_t v, uintptr_t) { return v == 0 || (v & LSR_TEMT); }

void note(const char* what, uint64_t reads, uint32_t v) {
  char line[160];
  snprintf(line, sizeof line, "%s reads %llu at %llu ps value %#x\n", what, (unsigned long long)reads,
           (unsigned long long)sim_now_ps(), v);
  g_log += line;
}

// Until the transmitter is empty, either way.
void poll_line(const char* what, uint64_t max) {
  uint64_t n = 0;
  uint32_t v = 0;
  if (g_use_poll) {
    v = readl_poll(UART_LSR, temt_or_zero, 0, max, &n);
  } else {
    while (n < max) {
      v = readl(UART_LSR);
      n++;
      if (temt_or_zero(v, 0)) break;
    }
  }
  note(what, n, v);
}

// The same with byte reads of the line status.
void poll_line_byte(const char* what, uint64_t max) {
  uint64_t n = 0;
  uint32_t v = 0;
  if (g_use_poll) {
    v = readb_poll(UART_LSR, temt_or_zero, 0, max, &n);
  } else {
    while (n < max) {
      v = readb(UART_LSR);
      n++;
      if (temt_or_zero(v, 0)) break;
    }
  }
  note(what, n, v);
}

// Until the converter's done bit, either way.
void poll_done(const char* what, uint64_t max) {
  uint64_t n = 0;
  bool ok = false;
  if (g_use_poll) {
    ok = readl_poll_bits(ADC_CONTROL, ADC_DONE, ADC_DONE, max, &n);
  } else {
    while (n < max) {
      n++;
      if (readl(ADC_CONTROL) & ADC_DONE) {
        ok = true;
        break;
      }
    }
  }
  note(what, n, ok);
}

// Wakes every 3 ms and reads a register: it preempts the poller in the middle of its polls.
void neighbour(VP_INT) {
  for (;;) {
    dly_tsk(3);
    (void)readl(ADC_DATA3);
  }
}

void scenario(VP_INT) {
  T_CTSK t{TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(neighbour), 5, 4096, nullptr};
  acre_tsk(&t);
  // 8N1 at divisor 7: a character is about 83 us, some 9000 reads of the line status.
  writel(UART_LCR, 0x80);
  writel(UART_THR, 7);
  writel(UART_IER, 0);
  writel(UART_LCR, 0x03);
  for (const char* p = "polled output crosses ticks\r\n"; *p; p++) {
    poll_line("uart", 4000000);
    writel(UART_THR, static_cast<uint8_t>(*p));
  }
  // A bound that runs out before the character is out (a status of 0, a second character waiting
  // behind the one shifting out, would end the poll at once).
  poll_line("uart", 4000000);
  writel(UART_THR, 'x');
  poll_line("uart bound", 1000);
  poll_line("uart rest", 4000000);
  writel(UART_THR, 'b');
  poll_line_byte("uart byte", 4000000);
  for (int i = 0; i < 40; i++) {
    writel(ADC_CONTROL, ADC_START);
    poll_done("adc", 20000);
    dly_tsk(1);
  }
  // With interrupts masked, a tick falls due during the poll and is taken once they open again.
  loc_cpu();
  for (int i = 0; i < 3; i++) {
    writel(UART_THR, 'm');
    poll_line("uart masked", 4000000);
  }
  unl_cpu();
  adc_model_set_stuck(true);
  writel(ADC_CONTROL, ADC_START);
  poll_done("adc stuck", 200000);
  poll_done("adc none", 0);
  g_done = true;
  harness_first_task_done();
  slp_tsk();
}

std::string run_scenario(bool use_poll) {
  g_use_poll = use_poll;
  harness_options opt;
  opt.chip_timer = true;
  harness_boot(scenario, 0, opt);
  for (int i = 0; i < 200 && !g_done; i++) harness_run_ms(1);
  char tail[96];
  snprintf(tail, sizeof tail, "done %d digest %016llx\n", g_done, (unsigned long long)board_trace_digest());
  return g_log + "console " + harness_console() + "\n" + tail;
}

TEST(RegisterPoll, PassingStableReadsChangesNothingTheFirmwareOrTheTraceCanSee) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    std::string log = run_scenario(false);
    size_t at = 0;
    while (at < log.size()) {
      ssize_t n = write(fds[1], log.data() + at, log.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    close(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  std::string loops;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) loops.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::string polls = run_scenario(true);
  EXPECT_EQ(polls, loops);
  EXPECT_NE(polls.find("done 1"), std::string::npos) << polls;
  EXPECT_NE(polls.find("console polled output crosses ticks\r\nxbmmm"), std::string::npos) << polls;
  EXPECT_NE(polls.find("uart bound reads 1000 "), std::string::npos) << polls;
  EXPECT_NE(polls.find("adc stuck reads 200000 "), std::string::npos) << polls;
  EXPECT_NE(polls.find("adc none reads 0 "), std::string::npos) << polls;
  // Nearly all of those reads were passed over rather than made.
  EXPECT_GT(bus_reads_passed(), 500000u);
}

}   // namespace
