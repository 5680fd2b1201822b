// The register bus: each model claims an address range; readl/writel route to it. An access where
// nothing is mapped is a data abort.
#pragma once

#include <cstdint>

#include "sim.h"

struct bus_ops {
  // size is 1, 2 or 4; offset is from the region's base.
  uint32_t (*read)(void* model, uint32_t offset, int size);
  void (*write)(void* model, uint32_t offset, uint32_t value, int size);
  // Optional: how long a read of this register stays what it is. True when a read made now, and every
  // read of it started before *until, would give *value and change nothing in the model, as long as no
  // other access, event or host input comes between (the model's state moves only with those, so
  // BUS_STABLE_UNTIL_EVENT says "until something happens to me"). False when the model cannot tell
  // or the read has an effect (a status cleared by reading): every read is then made on its own.
  // The bus uses it to let the time of a register poll pass in one step.
  bool (*stable)(void* model, uint32_t offset, int size, uint32_t* value, sim_time_t* until) = nullptr;
};
constexpr sim_time_t BUS_STABLE_UNTIL_EVENT = ~sim_time_t{0};

void bus_map(uint32_t base, uint32_t size, const bus_ops* ops, void* model, const char* name);
void bus_unmap(uint32_t base);
// Name of the model at addr, or nullptr: for reports.
const char* bus_owner(uint32_t addr);
// Reads of register polls (readl_poll) whose time passed in one step instead of being made: for tests
// and benchmarks.
uint64_t bus_reads_passed();

// One bus access at the APB's 108 MHz, in picoseconds.
constexpr uint64_t BUS_ACCESS_PS = 9259;
