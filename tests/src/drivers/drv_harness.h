// Boots a kernel on a board with the chip models, the way the main program's reset code does for the
// drivers: the interrupt controller reset, the firmware's interrupt decoding and masking, and (unless
// asked not to) the system tick from hardware timer 1. The test code runs as the first task.
#pragma once

#include <string>
#include <vector>

#include "board_stop.h"
#include "kernel.h"
#include "sim.h"

struct drv_options {
  uint64_t seed = 1;
  PRI priority = 10;
  bool tick = true;   // timer_init before the test code
  std::string dir;    // board directory (persistent state)
  bool realtime = false;
  bool debug_print = false;
};

void drv_boot(void (*first_task)(VP_INT), VP_INT arg = 0, const drv_options& opt = drv_options());
board_stop_cause drv_run_for(sim_time_t duration);
inline board_stop_cause drv_run_ms(uint64_t ms) { return drv_run_for(ms * SIM_MS); }
std::vector<std::string> drv_prints();
bool drv_printed(const std::string& text);        // some captured line equals text
int drv_count_printed(const std::string& text);   // how many captured lines equal text

// The camera's start-up for tests above the drivers, from the first task, in the main program's order:
// the memory map and pools, the application messages and message queues, the drivers.
void drv_start_drivers();
// The same and then the storage drives. Every card-manager event is recorded from then on (the record
// starts empty at each call).
void drv_start_camera();
struct drv_card_event {
  int slot, event;
  uint64_t ms;   // simulated time it came
};
const std::vector<drv_card_event>& drv_card_events();
// Waits in the calling task for the slot's event among those recorded after the first `from`; false
// after timeout_ms of simulated time. at_ms, when given, gets the event's time.
bool drv_wait_card(int slot, int event, uint64_t timeout_ms, size_t from = 0, uint64_t* at_ms = nullptr);
