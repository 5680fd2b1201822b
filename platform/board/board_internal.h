// What the board core's files share among themselves; nothing outside platform/board includes this.
#pragma once

#include <atomic>
#include <chrono>

#include "board_stop.h"
#include "sim.h"

// A record of the board core that lives as long as the process (never freed: contexts parked at exit
// may still use it), made at its first use, whenever that is (static initialisation included). The
// check made at every use is one load, small enough to be inlined on the paths every bus access and
// every event takes; the first use makes the record under a function-local static's guard.
template <typename T>
struct board_lasting {
  std::atomic<T*> made{nullptr};
  T& operator*() {
    T* p = made.load(std::memory_order_acquire);
    return p ? *p : make();
  }
  [[gnu::noinline]] T& make() {
    static T* first = new T;
    made.store(first, std::memory_order_release);
    return *first;
  }
};

// cpu.cpp
void cpu_core_create();
void cpu_core_power_on(void (*boot)(void*), void* arg);
board_stop_cause cpu_core_run_until(sim_time_t until);
void cpu_core_request_stop(board_stop_cause cause);
board_stop_cause cpu_core_stop_cause();
void cpu_core_set_reset_armed(board_armed_fn fn);
void cpu_bus_access();   // a boundary, then one bus access worth of time
// The instant (in picoseconds) before which every instruction boundary would do nothing: no event
// falls due, no interrupt is taken, the run goes on, no host input waits, the real-time pacer need
// not wait. At most the current time when the next boundary has something to do.
uint64_t cpu_quiet_until_ps();

// hostio.cpp: waits for the wall clock, cut short by host input (true: the time was reached).
bool board_wait_host_until(std::chrono::steady_clock::time_point when);
// Hands input that host threads queued to the models' sinks, stamped with the current simulated time.
void board_deliver_host_input();
bool board_host_input_waiting();   // input queued since the last delivery

// dram.cpp
void dram_create();
// A store through the bus has reached DRAM: the array's stuck bits, if any, win over what was stored.
void dram_bus_stored(uint32_t addr, int size);
