// The register bus. Regions are few (one per block), so a sorted table with a one-entry cache serves.
#include "bus.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "board_internal.h"
#include "cpu.h"
#include "io.h"

namespace {

struct region {
  uint32_t base;
  uint32_t size;
  const bus_ops* ops;
  void* model;
  const char* name;
};

struct bus_state {
  std::vector<region> regions;   // sorted by base, never overlapping
  const region* last = nullptr;
};

bus_state& B() {
  static bus_state* b = new bus_state;
  return *b;
}

const region* find(uint32_t addr) {
  bus_state& b = B();
  if (b.last && addr - b.last->base < b.last->size) return b.last;
  auto it = std::upper_bound(b.regions.begin(), b.regions.end(), addr,
                             [](uint32_t a, const region& r) { return a < r.base; });
  if (it == b.regions.begin()) return nullptr;
  --it;
  if (addr - it->base >= it->size) return nullptr;
  b.last = &*it;
  return b.last;
}

bool in_dram(uint32_t addr, int size) {
  return addr >= DRAM_BASE && addr - DRAM_BASE <= DRAM_SIZE - static_cast<uint32_t>(size);
}

uint32_t bus_read(uint32_t addr, int size) {
  cpu_bus_access();
  if (in_dram(addr, size)) {
    uint32_t v = 0;
    memcpy(&v, dram_ptr(addr), size);
    return v;
  }
  if (const region* r = find(addr)) return r->ops->read(r->model, addr - r->base, size);
  cpu_exception(CPU_VEC_DABT, addr);
  return 0;
}

void bus_write(uint32_t addr, uint32_t value, int size) {
  cpu_bus_access();
  if (in_dram(addr, size)) {
    memcpy(dram_ptr(addr), &value, size);
    return;
  }
  if (const region* r = find(addr)) {
    r->ops->write(r->model, addr - r->base, value, size);
    return;
  }
  cpu_exception(CPU_VEC_DABT, addr);
}

}  // namespace

void bus_map(uint32_t base, uint32_t size, const bus_ops* ops, void* model, const char* name) {
  bus_state& b = B();
  for (const region& r : b.regions) {
    if (base < r.base + r.size && r.base < base + size) {
      fprintf(stderr, "camsim: %s at 0x%08x overlaps %s at 0x%08x\n", name, base, r.name, r.base);
      abort();
    }
  }
  b.regions.push_back(region{base, size, ops, model, name});
  std::sort(b.regions.begin(), b.regions.end(), [](const region& x, const region& y) { return x.base < y.base; });
  b.last = nullptr;
}

void bus_unmap(uint32_t base) {
  bus_state& b = B();
  std::erase_if(b.regions, [&](const region& r) { return r.base == base; });
  b.last = nullptr;
}

const char* bus_owner(uint32_t addr) {
  const region* r = find(addr);
  return r ? r->name : nullptr;
}

uint32_t readl(uint32_t addr) { return bus_read(addr, 4); }
uint16_t readw(uint32_t addr) { return static_cast<uint16_t>(bus_read(addr, 2)); }
uint8_t readb(uint32_t addr) { return static_cast<uint8_t>(bus_read(addr, 1)); }
void writel(uint32_t addr, uint32_t value) { bus_write(addr, value, 4); }
void writew(uint32_t addr, uint16_t value) { bus_write(addr, value, 2); }
void writeb(uint32_t addr, uint8_t value) { bus_write(addr, value, 1); }
