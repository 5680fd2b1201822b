// The firmware's debug prints the board captured, with the simulated time each line was printed at.
#pragma once

#include <string>
#include <vector>

#include "sim.h"

struct board_print_line {
  sim_time_t time;
  std::string text;
};
const std::vector<board_print_line>& board_debug_lines();
// Forgets the lines captured so far (a run that prints without end, as a fuzzer's, keeps only what
// its current step printed).
void board_debug_clear_lines();
