// Boots a kernel on a board with the chip models, the way the main program's reset code does for the
// drivers: the interrupt controller reset, the firmware's interrupt decoding and masking, and (unless
// asked not to) the system tick from hardware timer 1. The test code runs as the first task.
#pragma once

#include <string>
#include <vector>

#include "board.h"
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

// In the first task: the camera's start-up as far as its drives (the memory map and pools, the
// message queue, the drivers, the drives), the card manager's events then going to listener.
void drv_start_drives(void (*listener)(int slot, int event));
