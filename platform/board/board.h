// The simulated board: its lifecycle, how a run is driven and ends, the trace digest, the program
// registry and the captured debug prints. Used by the runner (camsim), the models and the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io.h"
#include "sim.h"

constexpr int BOARD_HOST_CPU_AUTO = -1;
constexpr int BOARD_HOST_CPU_ANY = -2;

struct board_config {
  std::string dir;         // board directory (persistent state); empty: nothing persists
  bool realtime = false;   // pace the clock to the wall clock
  uint64_t seed = 1;
  bool debug_print = false;   // echo captured debug prints on stderr
  bool bare = false;          // no chip models: only DRAM, the bus and the clock (unit tests)
  // The host processor every thread of the board runs on (only one runs at a time, and a hand-off
  // between threads on one processor is the cheapest): BOARD_HOST_CPU_AUTO picks one of those the
  // process may use by its process id, so that boards started side by side (parallel tests) spread over
  // the processors; BOARD_HOST_CPU_ANY leaves the threads where the host puts them.
  int host_cpu = BOARD_HOST_CPU_AUTO;
  // Host threads the models may compute on at once (the DSP's picture pass and encoder), bound to as
  // many processors from host_cpu's on; 0: up to four. Changes host time only, never a result.
  int dsp_threads = 0;
  // The boot-source straps: boot from the card in the socket instead of the NAND.
  bool boot_from_card = false;
};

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

// One board per process: firmware globals start fresh only in a new process, so a reset ends the run
// and the runner starts a new process on the same board directory.
void board_create(const board_config& cfg);
const board_config& board_cfg();

// Power-on: the CPU is reset and the reset vector's program is entered on a fresh boot context.
// 'program' names a registered program; its entry gets (r0, r1, r2).
void board_power_on(const char* program, uint32_t r0, uint32_t r1, uint32_t r2);
// The same, entering through the program stub at a DRAM address, as the boot ROM or a loader would.
void board_power_on_at(uint32_t addr, uint32_t r0, uint32_t r1, uint32_t r2);

// Drives the board until 'until' (absolute simulated time) or until the run ends otherwise. The calling
// thread is the idle context: it runs whenever no firmware context can. Returns the cause.
board_stop_cause board_run_until(sim_time_t until);
board_stop_cause board_run_for(sim_time_t duration);
// Models ask for the run to end (power-off, reset, watchdog); takes effect at the next boundary.
void board_request_stop(board_stop_cause cause);
board_stop_cause board_stop_cause_now();

// Deterministic trace: every dispatch, interrupt, event and debug print is folded into a digest.
void board_trace(uint32_t kind, uint64_t a, uint64_t b);
uint64_t board_trace_digest();
enum board_trace_kind : uint32_t {
  TRACE_DISPATCH = 1,
  TRACE_IRQ = 2,
  TRACE_EVENT = 3,
  TRACE_PRINT = 4,
  TRACE_EXCEPTION = 5,
  TRACE_HALT = 6,
  TRACE_INPUT = 7,
  TRACE_MODEL = 8,
};

// Programs linked into the runner (io.h registers them). A program stub in DRAM names one; cpu_jump
// enters it.
board_program_entry board_find_program(const char* name);
// The stub a program image carries at its load address.
struct program_stub {
  uint32_t magic;   // PROGRAM_STUB_MAGIC
  char name[24];    // NUL-terminated program name
  uint32_t build_id;
  uint32_t check;   // ~(sum of the words above)
};
constexpr uint32_t PROGRAM_STUB_MAGIC = 0x42545350u;   // "PSTB"
void program_stub_make(program_stub* stub, const char* name, uint32_t build_id);
bool program_stub_valid(const program_stub* stub);

// Captured debug prints, with the simulated time each line was printed at.
struct board_print_line {
  sim_time_t time;
  std::string text;
};
const std::vector<board_print_line>& board_debug_lines();
// Forgets the lines captured so far (a run that prints without end, as a fuzzer's, keeps only what
// its current step printed).
void board_debug_clear_lines();

// After the CPU halts only a model that resets the chip by itself (the watchdog) can change anything:
// it tells whether it is armed to do so. Without one armed the run ends at once as halted; with one,
// the clock goes straight on to its reset.
using board_armed_fn = bool (*)();
void board_set_reset_armed(board_armed_fn fn);

// Hooks models register so that a run can write persistent state back and reset cleanly.
using board_hook_fn = void (*)(void* ctx);
void board_on_stop(board_hook_fn fn, void* ctx);   // run by board_finish, in registration order
// The board is done: models write back their persistent state. The runner calls it once at the end.
void board_finish();

// DRAM's test interface: from now on the bits of 'mask' in the word at addr hold 'value' whatever is
// stored there through the bus, as a stuck cell of the array would (mask 0 mends it).
void dram_inject_stuck_bits(uint32_t addr, uint32_t mask, uint32_t value);
