// The register bus: each model claims an address range; readl/writel route to it. An access where
// nothing is mapped is a data abort.
#pragma once

#include <cstdint>

struct bus_ops {
  // size is 1, 2 or 4; offset is from the region's base.
  uint32_t (*read)(void* model, uint32_t offset, int size);
  void (*write)(void* model, uint32_t offset, uint32_t value, int size);
};

void bus_map(uint32_t base, uint32_t size, const bus_ops* ops, void* model, const char* name);
void bus_unmap(uint32_t base);
// Name of the model at addr, or nullptr: for reports.
const char* bus_owner(uint32_t addr);

// One bus access at the APB's 108 MHz, in picoseconds.
constexpr uint64_t BUS_ACCESS_PS = 9259;
