// How a run of the board ends, and the hooks models register for its end.
#pragma once

// Why a run ended.
enum board_stop_cause {
  BOARD_RUNNING = 0,
  BOARD_STOP_TIME_LIMIT,   // the asked simulated time has passed
  BOARD_STOP_POWER_OFF,
  BOARD_STOP_RESET,   // software reset through the clock controller
  BOARD_STOP_WATCHDOG,
  BOARD_STOP_HALTED,   // the CPU halted and no watchdog is armed to reset the chip
  BOARD_STOP_IDLE,     // nothing is scheduled and no task can run: the board would wait forever
  BOARD_STOP_HOST,     // the runner ended the run: its console input was done, or it was asked to stop
};
const char* board_stop_cause_name(board_stop_cause cause);

// Models ask for the run to end (power-off, reset, watchdog); takes effect at the next boundary.
void board_request_stop(board_stop_cause cause);
board_stop_cause board_stop_cause_now();

// After the CPU halts only a model that resets the chip by itself (the watchdog) can change anything:
// it tells whether it is armed to do so. Without one armed the run ends at once as halted; with one,
// the clock goes straight on to its reset.
using board_armed_fn = bool (*)();
void board_set_reset_armed(board_armed_fn fn);

// Hooks models register so that a run can write persistent state back and reset cleanly.
using board_hook_fn = void (*)(void* ctx);
void board_on_stop(board_hook_fn fn, void* ctx);   // run by board_finish, in registration order
