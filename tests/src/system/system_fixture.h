// Test support for the system core: a kernel on a bare board with the memory pools in place (for the
// services), and the whole main program booted from its reset entry on a board with a tag list.
#pragma once

#include <string>
#include <vector>

#include "board_config.h"
#include "board_stop.h"
#include "harness.h"
#include "kernel.h"

// Boots the kernel harness; its first task builds the memory map and pools 1 and 2, as the main task's
// core services do, then runs 'body'.
void services_boot(void (*body)(VP_INT), VP_INT arg = 0, PRI priority = 10);

// Captured debug prints containing 'part'.
std::vector<std::string> prints_with(const std::string& part);
bool printed(const std::string& text);

// The main program on a board with the chip's models. 'tags' writes the tag list into DRAM (nullptr:
// the boot loader's list with 'cmdline'); the program is entered as the boot loader enters it.
struct main_boot_result {
  std::vector<std::string> stages;   // names of the stages main_task ran, in order
  bool done = false;                 // main_task reached its end
  std::string cmdline;               // the boot command line the program took
  board_stop_cause cause = BOARD_RUNNING;
};
main_boot_result boot_main(const char* cmdline, void (*tags)(uint32_t addr) = nullptr, uint32_t tag_addr = 0xc0000100u,
                           sim_time_t run_for = 2 * SIM_S, const board_config& cfg = board_config{});
