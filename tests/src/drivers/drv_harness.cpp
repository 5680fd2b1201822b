/*
 * Starts a simulated board whose program is a small kernel with one task, runs a test function in
 * that task, and lets the host side read back what was printed. drv_boot leaves the function, its
 * argument and the options in one shared record, which the board program and then the first task
 * read after power-on. Card events go the other way: a listener appends them to a list that
 * drv_wait_card polls from inside a task.
 */
#include "drv_harness.h"

#include "board_prints.h"
#include "board_program.h"
#include "board_run.h"
#include "cpu.h"
#include "harness.h"
#include "io.h"
#include "src/drivers/soc/cpu_irq.h"
#include "src/drivers/soc/irq.h"
#include "src/drivers/soc/rct.h"
#include "src/storage/scardmgr.h"
#include "src/storage/storage_start.h"
#include "src/system/hmsg.h"
#include "src/system/memmap.h"
#include "src/system/mqueue.h"

namespace {

struct drv_state {
  void (*first_task)(VP_INT) = nullptr;
  VP_INT arg = 0;
  drv_options opt;
};
drv_state& ds() {
  static drv_state* s = new drv_state;
  return *s;
}

std::vector<drv_card_event> g_card_events;

uint64_t now_ms() { return sim_now() / SIM_MS; }

void card_listener(int slot, int event) { g_card_events.push_back({slot, event, now_ms()}); }

void first_task_main(VP_INT) {
  if (ds().opt.tick) timer_init();
  ds().first_task(ds().arg);
  harness_first_task_done();
  ext_tsk();
}

void drv_program(uint32_t, uint32_t, uint32_t) {
  // IRQs are masked before the controller is reset and the decoder installed, so none is taken
  // half way through the set-up.
  cpu_psr_write(cpu_psr_read() | PSR_I_BIT);
  vic_reset();
  kernel_set_irq_decoder(irq_decode);
  static T_KTSK tsk[1];
  tsk[0].tskid = 1;
  tsk[0].ctsk = T_CTSK{TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(first_task_main), ds().opt.priority, 8192, nullptr};
  static T_KCFG cfg{nullptr, 0, tsk, 1};
  kernel_start(&cfg);
}
BOARD_PROGRAM(drv_test, drv_program);

}   // namespace

void drv_boot(void (*first_task)(VP_INT), VP_INT arg, const drv_options& opt) {
  // The record must be filled before board_power_on: the program takes only three integers, here
  // zeros, so ds() is how the test reaches it.
  ds().first_task = first_task;
  ds().arg = arg;
  ds().opt = opt;
  harness_watch_first_task(1);
  board_config cfg;
  cfg.seed = opt.seed;
  cfg.dir = opt.dir;
  cfg.realtime = opt.realtime;
  cfg.debug_print = opt.debug_print;
  board_create(cfg);
  board_power_on("drv_test", 0, 0, 0);
  board_run_for(0);
}

board_stop_cause drv_run_for(sim_time_t duration) { return board_run_for(duration); }

std::vector<std::string> drv_prints() {
  std::vector<std::string> out;
  for (const board_print_line& l : board_debug_lines()) out.push_back(l.text);
  return out;
}

bool drv_printed(const std::string& text) { return drv_count_printed(text) > 0; }

int drv_count_printed(const std::string& text) {
  int n = 0;
  for (const board_print_line& l : board_debug_lines()) n += l.text == text;
  return n;
}

void drv_start_drivers() {
  mem_map_init();
  mem_pools_init();
  hmsg_init();
  mqueue_init();
  drivers_init();
}

void drv_start_camera() {
  g_card_events.clear();
  drv_start_drivers();
  storage_start_drives();
  scardmgr_add_listener(card_listener);
}

const std::vector<drv_card_event>& drv_card_events() { return g_card_events; }

// Scans before looking at the clock, so an event already recorded is found even with a timeout of
// 0. The 5 ms sleep between scans means it can give up slightly after the deadline.
bool drv_wait_card(int slot, int event, uint64_t timeout_ms, size_t from, uint64_t* at_ms) {
  uint64_t until = now_ms() + timeout_ms;
  for (;;) {
    for (size_t i = from; i < g_card_events.size(); i++)
      if (g_card_events[i].slot == slot && g_card_events[i].event == event) {
        if (at_ms) *at_ms = g_card_events[i].ms;
        return true;
      }
    if (now_ms() >= until) return false;
    dly_tsk(5);
  }
}
