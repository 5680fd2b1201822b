#include "system_fixture.h"

#include "board_prints.h"
#include "board_run.h"
#include "boot_tags.h"
#include "bootparam.h"
#include "cpu.h"
#include "io.h"
#include "memmap.h"
#include "soc/timer.h"
#include "src/main/startup.h"

namespace {

void (*services_body)(VP_INT);

void services_task(VP_INT arg) {
  mem_map_init();
  mem_pools_init();
  services_body(arg);
}

// Until the clock driver programs hardware timer 1 the kernel has no tick: the test gives it one, as
// the kernel harness does, through the interrupt decoder, which signals the tick itself.
bool test_tick_pending;
void test_tick_event(void*, uint64_t) {
  test_tick_pending = true;
  cpu_set_irq_line(true);
  sim_schedule_in(SIM_MS, test_tick_event, nullptr);
}
int test_tick_decoder() {
  if (test_tick_pending) {
    test_tick_pending = false;
    cpu_set_irq_line(false);
    isig_tim();
  }
  return -1;
}

}   // namespace

void services_boot(void (*body)(VP_INT), VP_INT arg, PRI priority) {
  services_body = body;
  harness_options opt;
  opt.priority = priority;
  harness_boot(services_task, arg, opt);
}

std::vector<std::string> prints_with(const std::string& part) {
  std::vector<std::string> out;
  for (const board_print_line& l : board_debug_lines())
    if (l.text.find(part) != std::string::npos) out.push_back(l.text);
  return out;
}

bool printed(const std::string& text) {
  for (const board_print_line& l : board_debug_lines())
    if (l.text == text) return true;
  return false;
}

main_boot_result boot_main(const char* cmdline, void (*tags)(uint32_t addr), uint32_t tag_addr, sim_time_t run_for,
                           const board_config& cfg) {
  board_create(cfg);
  if (tags)
    tags(tag_addr);
  else
    boot_tags_write(tag_addr, cmdline);
  board_power_on("main", 0, BOOT_MACHINE_NUMBER, tag_addr);
  board_run_for(0);
  // The clock driver's tick, when it exists, has started timer 1 by now.
  board_run_for(5 * SIM_MS);
  if (timer_expiries(1) == 0) {
    kernel_set_irq_decoder(test_tick_decoder);
    sim_schedule_in(SIM_MS, test_tick_event, nullptr);
  }
  main_boot_result r;
  r.cause = board_run_for(run_for);
  int stages[STAGE_COUNT];
  int n = startup_stages_run(stages, STAGE_COUNT);
  for (int i = 0; i < n; i++) r.stages.push_back(startup_stage_name(stages[i]));
  r.done = startup_done();
  r.cmdline = bp_get_cmdline();
  return r;
}
