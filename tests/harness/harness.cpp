#include "harness.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>

#include "board_prints.h"
#include "board_program.h"
#include "board_run.h"
#include "cpu.h"
#include "hostio.h"
#include "io.h"
#include "soc/intc.h"
#include "soc/rct.h"
#include "soc/timer.h"

namespace {

// What the harness programs of the chip in chip_timer mode (the controller's and timer 1's registers).
constexpr uint32_t INTC_REG_IRQ_STATUS = INTC_BASE + 0x00;
constexpr uint32_t INTC_REG_ENABLE = INTC_BASE + 0x10;
constexpr uint32_t INTC_REG_SOFT = INTC_BASE + 0x18;
constexpr uint32_t INTC_REG_SOFT_CLR = INTC_BASE + 0x1c;
constexpr uint32_t INTC_REG_SENSE = INTC_BASE + 0x24;
constexpr uint32_t INTC_REG_EVENT = INTC_BASE + 0x2c;
constexpr uint32_t INTC_REG_EDGE_CLR = INTC_BASE + 0x38;
constexpr uint32_t TIMER1_COUNTER = TIMER_BASE + 0x00;
constexpr uint32_t TIMER1_RELOAD = TIMER_BASE + 0x04;
constexpr uint32_t TIMER_CTRL = TIMER_BASE + 0x30;
constexpr uint32_t TIMER1_ENABLE_IRQ = 0x1 | 0x4;

struct harness_state {
  void (*first_task)(VP_INT) = nullptr;
  VP_INT arg = 0;
  harness_options opt;
  uint64_t pending[2] = {};   // test interrupt numbers waiting to be taken
  sim_time_t started_at = 0;
  bool started = false;
};

// The check that a test's first task finished, for this harness and for any other harness whose
// board program runs a test body as a task.
struct first_task_watch {
  ID tskid = 0;   // 0: nothing watched
  bool done = false;
  bool never_returns = false;   // the test said so
};
first_task_watch& fw() {
  static first_task_watch* w = new first_task_watch;
  return *w;
}
harness_state& hs() {
  static harness_state* h = new harness_state;
  return *h;
}

void raise(INTNO n) {
  if (n >= 128) return;
  hs().pending[n / 64] |= 1ull << (n % 64);
  cpu_set_irq_line(true);
}

int decode() {
  harness_state& h = hs();
  for (int w = 0; w < 2; ++w) {
    if (!h.pending[w]) continue;
    int bit = __builtin_ctzll(h.pending[w]);
    h.pending[w] &= ~(1ull << bit);
    if (!h.pending[0] && !h.pending[1]) cpu_set_irq_line(false);
    return w * 64 + bit;
  }
  cpu_set_irq_line(false);
  return -1;
}

void tick_event(void*, uint64_t) {
  raise(HARNESS_TICK_INTNO);
  sim_schedule_in(SIM_MS, tick_event, nullptr);
}

void tick_handler(INTNO) { isig_tim(); }

// The controller's lowest pending line, acknowledged (a latched edge or a software-raised line).
int chip_decode() {
  uint32_t status = readl(INTC_REG_IRQ_STATUS);
  if (!status) return -1;
  int line = __builtin_ctz(status);
  writel(INTC_REG_EDGE_CLR, 1u << line);
  writel(INTC_REG_SOFT_CLR, 1u << line);
  return line;
}

void chip_timer_start() {
  uint32_t bit = 1u << INTC_LINE_TIMER1;
  writel(INTC_REG_SENSE, readl(INTC_REG_SENSE) & ~bit);   // edge
  writel(INTC_REG_EVENT, readl(INTC_REG_EVENT) | bit);    // rising
  writel(INTC_REG_ENABLE, bit);
  uint32_t per_ms = rct_apb_hz() / 1000;
  writel(TIMER1_RELOAD, per_ms);
  writel(TIMER1_COUNTER, per_ms);
  writel(TIMER_CTRL, readl(TIMER_CTRL) | TIMER1_ENABLE_IRQ);
}

void raise_event(void*, uint64_t n) { raise(static_cast<INTNO>(n)); }

void first_task_main(VP_INT) {
  harness_state& h = hs();
  h.started_at = sim_now();
  h.started = true;
  h.first_task(h.arg);
  harness_first_task_done();
}

const char* wait_name(STAT wait) {
  switch (wait) {
    case TTW_SLP: return "slp_tsk (sleeping until woken)";
    case TTW_DLY: return "dly_tsk";
    case TTW_SEM: return "wai_sem on semaphore";
    case TTW_FLG: return "wai_flg on event flag";
    case TTW_SDTQ: return "snd_dtq on data queue";
    case TTW_RDTQ: return "rcv_dtq on data queue";
    case TTW_MBX: return "rcv_mbx on mailbox";
    case TTW_MTX: return "loc_mtx on mutex";
    case TTW_SMBF: return "snd_mbf on message buffer";
    case TTW_RMBF: return "rcv_mbf on message buffer";
    case TTW_CAL: return "cal_por on rendezvous port";
    case TTW_ACP: return "acp_por on rendezvous port";
    case TTW_RDV: return "the end of a rendezvous";
    case TTW_MPF: return "get_mpf on fixed-size pool";
    case TTW_MPL: return "get_mpl on variable-size pool";
    default: return "an unknown wait";
  }
}

// A first task that never returned means the test's body stopped somewhere before its end, and every
// check it did not reach passed by not running. Checked once the test's own code is over, in the
// global tear-down of the test program (one test case per process).
class first_task_check : public ::testing::Environment {
 public:
  void TearDown() override {
    std::string why = harness_unfinished_first_task();
    if (!why.empty()) ADD_FAILURE() << why;
  }
};

// The initialisation routine: the decoder, the tick's handler and its source.
void harness_init(VP_INT) {
  bool chip = hs().opt.chip_timer;
  kernel_set_irq_decoder(chip ? chip_decode : decode);
  if (!hs().opt.tick) return;
  T_DINH dinh{TA_HLNG, reinterpret_cast<FP>(tick_handler)};
  def_inh(chip ? static_cast<INTNO>(INTC_LINE_TIMER1) : HARNESS_TICK_INTNO, &dinh);
  if (chip)
    chip_timer_start();
  else
    sim_schedule_in(SIM_MS, tick_event, nullptr);
}

void harness_program(uint32_t, uint32_t, uint32_t) {
  harness_state& h = hs();
  static const T_KINI ini[] = {{harness_init, 0}};
  static T_KTSK tsk[1];
  tsk[0].tskid = 1;
  tsk[0].ctsk =
      T_CTSK{TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(first_task_main), h.opt.priority, h.opt.stksz, nullptr};
  static T_KCFG cfg{ini, 1, tsk, 1};
  kernel_start(&cfg);
}
BOARD_PROGRAM(kernel_harness, harness_program);

}   // namespace

void harness_boot(void (*first_task)(VP_INT), VP_INT arg, const harness_options& opt) {
  harness_state& h = hs();
  h.first_task = first_task;
  h.arg = arg;
  h.opt = opt;
  harness_watch_first_task(1);
  board_config cfg;
  cfg.bare = !opt.chip_timer;
  cfg.seed = opt.seed;
  cfg.realtime = opt.realtime;
  cfg.debug_print = opt.debug_print;
  board_create(cfg);
  board_power_on("kernel_harness", 0, 0, 0);
  // The boot and the kernel's start take no simulated time; a zero-length run lets them happen.
  board_run_for(0);
}

board_stop_cause harness_run_for(sim_time_t duration) { return board_run_for(duration); }

void harness_watch_first_task(ID tskid) {
  first_task_watch& w = fw();
  // Inside a test (not in a benchmark), the end of the program checks that the first task finished.
  if (!w.tskid && ::testing::UnitTest::GetInstance()->current_test_info())
    ::testing::AddGlobalTestEnvironment(new first_task_check);
  w.tskid = tskid;
}

void harness_first_task_done() { fw().done = true; }

void harness_first_task_never_returns() { fw().never_returns = true; }

std::string harness_unfinished_first_task() {
  first_task_watch& w = fw();
  if (!w.tskid || w.done || w.never_returns) return "";
  // A board that halted, reset or lost power runs no more firmware: the test judges that stop itself.
  board_stop_cause stop = board_stop_cause_now();
  if (cpu_halted() || stop == BOARD_STOP_POWER_OFF || stop == BOARD_STOP_RESET || stop == BOARD_STOP_WATCHDOG ||
      stop == BOARD_STOP_HALTED)
    return "";
  T_RTSK r{};
  char text[256];
  if (kernel_peek_tsk(w.tskid, &r) != E_OK) return "the first task never finished and no longer exists";
  if (r.tskstat == TTS_DMT) return "the first task ended before the end of its body (ext_tsk or ter_tsk)";
  if (r.tskstat & TTS_WAI) {
    if (r.tskwait == TTW_SLP || r.tskwait == TTW_DLY || r.tskwait == TTW_RDV)
      snprintf(text, sizeof text, "the first task never finished: it waits in %s", wait_name(r.tskwait));
    else
      snprintf(text, sizeof text, "the first task never finished: it waits in %s %d", wait_name(r.tskwait),
               static_cast<int>(r.wobjid));
  } else if (r.tskstat & TTS_SUS) {
    snprintf(text, sizeof text, "the first task never finished: it is suspended");
  } else {
    snprintf(text, sizeof text, "the first task never finished: it was still running when the test's time ran out");
  }
  std::string out = text;
  out += " (a body meant to run for ever calls harness_first_task_never_returns())";
  return out;
}

void harness_raise_irq(INTNO intno) {
  if (hs().opt.chip_timer) {
    if (intno >= INTC_LINES) return;
    writel(INTC_REG_ENABLE, 1u << intno);
    writel(INTC_REG_SOFT, 1u << intno);
    return;
  }
  raise(intno);
  cpu_boundary();   // as the register write that asserts a line would be
}

void harness_raise_irq_at(sim_time_t when, INTNO intno) { sim_schedule_at(when, raise_event, nullptr, intno); }

std::string harness_console() { return hostio_tx_captured(HOSTIO_CONSOLE); }

void harness_console_input(const std::string& text) { hostio_push(HOSTIO_CONSOLE, text.data(), text.size()); }

std::vector<std::string> harness_prints() {
  std::vector<std::string> out;
  for (const board_print_line& l : board_debug_lines()) out.push_back(l.text);
  return out;
}

void harness_printf(const char* fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  board_debug_print(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
}

uint64_t harness_ms() { return (sim_now() - hs().started_at) / SIM_MS; }
