// The board's one clock and its event scheduler. Time is simulated nanoseconds since power-on; models
// schedule their timed events on it and nothing reads the host clock except the real-time pacer.
#pragma once

#include <cstdint>

using sim_time_t = uint64_t;   // nanoseconds
using sim_event_fn = void (*)(void* ctx, uint64_t arg);
using sim_event_id = uint64_t;   // 0 never names an event

constexpr sim_time_t SIM_US = 1000ull;
constexpr sim_time_t SIM_MS = 1000ull * SIM_US;
constexpr sim_time_t SIM_S = 1000ull * SIM_MS;

sim_time_t sim_now();

// Events due at the same time run in the order they were scheduled. A callback runs at an instruction
// boundary on whichever context holds the CPU, so it must only change model state and raise lines:
// never call the kernel or block.
sim_event_id sim_schedule_at(sim_time_t when, sim_event_fn fn, void* ctx, uint64_t arg = 0);
sim_event_id sim_schedule_in(sim_time_t delay, sim_event_fn fn, void* ctx, uint64_t arg = 0);
bool sim_cancel(sim_event_id id);   // false when it already ran or never existed
bool sim_pending(sim_event_id id);

// Time that passes while the CPU works (a bus access, a relax). Runs events that fall due.
void sim_consume(sim_time_t ns);

// The board's seeded generator: the only randomness models may use, so runs are reproducible.
uint64_t sim_random();
