// The simulated board as the runner (camsim) drives it: this header gathers the small ones the parts
// include by themselves: board_run.h (its lifecycle: created, powered on, driven, finished),
// board_config.h, board_stop.h, board_trace.h, board_program.h, board_prints.h, io.h and sim.h.
// DRAM's stuck bits, for the memory test's tests alone, are in board_dram.h.
#pragma once

#include "board_config.h"
#include "board_prints.h"
#include "board_program.h"
#include "board_run.h"
#include "board_stop.h"
#include "board_trace.h"
#include "io.h"
#include "sim.h"
