// The simulated board's lifecycle: it is created, powered on and driven by the runner (camsim) and by the
// tests that run a board of their own.
#pragma once

#include <cstdint>

#include "board_config.h"
#include "board_stop.h"
#include "sim.h"

// One board per process: firmware globals start fresh only in a new process, so a reset ends the run
// and the runner starts a new process on the same board directory.
void board_create(const board_config& cfg);

// Power-on: the CPU is reset and the reset vector's program is entered on a fresh boot context.
// 'program' names a registered program; its entry gets (r0, r1, r2).
void board_power_on(const char* program, uint32_t r0, uint32_t r1, uint32_t r2);
// The same, entering through the program stub at a DRAM address, as the boot ROM or a loader would.
void board_power_on_at(uint32_t addr, uint32_t r0, uint32_t r1, uint32_t r2);

// Drives the board until 'until' (absolute simulated time) or until the run ends otherwise. The calling
// thread is the idle context: it runs whenever no firmware context can. Returns the cause.
board_stop_cause board_run_until(sim_time_t until);
board_stop_cause board_run_for(sim_time_t duration);

// The board is done: models write back their persistent state. The runner calls it once at the end.
void board_finish();
