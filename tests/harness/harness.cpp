#include "harness.h"

#include <cstdarg>
#include <cstdio>

#include "cpu.h"
#include "io.h"

namespace {

struct harness_state {
  void (*first_task)(VP_INT) = nullptr;
  VP_INT arg = 0;
  harness_options opt;
  uint64_t pending[2] = {};   // test interrupt numbers waiting to be taken
  sim_time_t started_at = 0;
  bool started = false;
};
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

void raise_event(void*, uint64_t n) { raise(static_cast<INTNO>(n)); }

void first_task_main(VP_INT) {
  harness_state& h = hs();
  h.started_at = sim_now();
  h.started = true;
  h.first_task(h.arg);
}

// The initialisation routine: the decoder, the tick's handler and its source.
void harness_init(VP_INT) {
  kernel_set_irq_decoder(decode);
  if (!hs().opt.tick) return;
  T_DINH dinh{TA_HLNG, reinterpret_cast<FP>(tick_handler)};
  def_inh(HARNESS_TICK_INTNO, &dinh);
  sim_schedule_in(SIM_MS, tick_event, nullptr);
}

void harness_program(uint32_t, uint32_t, uint32_t) {
  harness_state& h = hs();
  static const T_KINI ini[] = {{harness_init, 0}};
  static T_KTSK tsk[1];
  tsk[0].tskid = 1;
  tsk[0].ctsk = T_CTSK{TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(first_task_main), h.opt.priority, h.opt.stksz,
                       nullptr};
  static T_KCFG cfg{ini, 1, tsk, 1};
  kernel_start(&cfg);
}
BOARD_PROGRAM(kernel_harness, harness_program);

}  // namespace

void harness_boot(void (*first_task)(VP_INT), VP_INT arg, const harness_options& opt) {
  harness_state& h = hs();
  h.first_task = first_task;
  h.arg = arg;
  h.opt = opt;
  board_config cfg;
  cfg.bare = true;
  cfg.seed = opt.seed;
  cfg.realtime = opt.realtime;
  cfg.debug_print = opt.debug_print;
  board_create(cfg);
  board_power_on("kernel_harness", 0, 0, 0);
  // The boot and the kernel's start take no simulated time; a zero-length run lets them happen.
  board_run_for(0);
}

board_stop_cause harness_run_for(sim_time_t duration) { return board_run_for(duration); }

void harness_raise_irq(INTNO intno) {
  raise(intno);
  cpu_boundary();   // as the register write that asserts a line would be
}

void harness_raise_irq_at(sim_time_t when, INTNO intno) { sim_schedule_at(when, raise_event, nullptr, intno); }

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
