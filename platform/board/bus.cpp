// The register bus. Regions are few (one per block), so a sorted table with a small cache of the last found serves.
#include "bus.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "board_internal.h"
#include "cpu.h"
#include "io.h"
#include "sim_internal.h"

namespace {

struct region {
  uint32_t base;
  uint32_t size;
  const bus_ops* ops;
  void* model;
  const char* name;
};

// The region found last for each of a few address pages: a driver's wait loop reads several blocks
// in turn (its controller, a timer, the clock unit), and each keeps its own entry instead of each read
// searching the table again.
constexpr uint32_t RECENT_PAGE_SHIFT = 12, RECENT_ENTRIES = 32;

struct bus_state {
  std::vector<region> regions;   // sorted by base, never overlapping
  std::array<const region*, RECENT_ENTRIES> recent{};
  uint64_t passed = 0;   // poll reads whose time passed in one step
};

board_lasting<bus_state> g_bus_state;
bus_state& B() { return *g_bus_state; }

const region* find(uint32_t addr) {
  bus_state& b = B();
  const region*& recent = b.recent[(addr >> RECENT_PAGE_SHIFT) % RECENT_ENTRIES];
  if (recent && addr - recent->base < recent->size) return recent;
  auto it = std::upper_bound(b.regions.begin(), b.regions.end(), addr,
                             [](uint32_t a, const region& r) { return a < r.base; });
  if (it == b.regions.begin()) return nullptr;
  --it;
  if (addr - it->base >= it->size) return nullptr;
  recent = &*it;
  return recent;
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
    dram_bus_stored(addr, size);
    return;
  }
  if (const region* r = find(addr)) {
    r->ops->write(r->model, addr - r->base, value, size);
    return;
  }
  cpu_exception(CPU_VEC_DABT, addr);
}

// A poll's next reads that would all give the same value and change nothing are passed over: their
// time is spent in one step. That holds while every boundary before them would do nothing (no event
// due, no interrupt taken, no host input, the run goes on) and the model says the register stays as
// it is. The next read that would end the poll is left to be made as usual. Returns how many reads
// were passed over, their value in *value.
uint64_t pass_stable_reads(uint32_t addr, int size, uint64_t most, io_poll_done done, uintptr_t arg, uint32_t* value) {
  if (!most || in_dram(addr, size)) return 0;
  const region* r = find(addr);
  if (!r || !r->ops->stable) return 0;
  uint64_t now = sim_now_ps(), quiet = cpu_quiet_until_ps();
  if (quiet <= now) return 0;
  uint32_t word = 0;
  sim_time_t until = 0;
  if (!r->ops->stable(r->model, addr - r->base, size, &word, &until)) return 0;
  uint64_t until_ps = until > UINT64_MAX / 1000 ? UINT64_MAX : until * 1000;
  uint64_t end = std::min(quiet, until_ps);
  if (end <= now || done(word, arg)) return 0;
  // Reads start at now, now + one access, ...: those starting before 'end' see nothing change.
  uint64_t n = std::min(most, (end - now + BUS_ACCESS_PS - 1) / BUS_ACCESS_PS);
  sim_consume_ps(n * BUS_ACCESS_PS);
  B().passed += n;
  *value = word;
  return n;
}

bool bits_match(uint32_t value, uintptr_t arg) {
  auto* mw = reinterpret_cast<const uint32_t*>(arg);
  return (value & mw[0]) == mw[1];
}

}   // namespace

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
  b.recent.fill(nullptr);
}

void bus_unmap(uint32_t base) {
  bus_state& b = B();
  std::erase_if(b.regions, [&](const region& r) { return r.base == base; });
  b.recent.fill(nullptr);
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

namespace {

uint32_t poll(uint32_t addr, int size, io_poll_done done, uintptr_t arg, uint64_t max_reads, uint64_t* reads) {
  uint64_t n = 0;
  uint32_t v = 0;
  while (n < max_reads) {
    v = bus_read(addr, size);
    n++;
    if (done(v, arg)) break;
    n += pass_stable_reads(addr, size, max_reads - n, done, arg, &v);
  }
  if (reads) *reads = n;
  return v;
}

bool poll_bits(uint32_t addr, int size, uint32_t mask, uint32_t want, uint64_t max_reads, uint64_t* reads) {
  const uint32_t mw[2] = {mask, want};
  uint64_t n = 0;
  uint32_t v = poll(addr, size, bits_match, reinterpret_cast<uintptr_t>(mw), max_reads, &n);
  if (reads) *reads = n;
  return n > 0 && (v & mask) == want;
}

}   // namespace

uint32_t readl_poll(uint32_t addr, io_poll_done done, uintptr_t arg, uint64_t max_reads, uint64_t* reads) {
  return poll(addr, 4, done, arg, max_reads, reads);
}
uint16_t readw_poll(uint32_t addr, io_poll_done done, uintptr_t arg, uint64_t max_reads, uint64_t* reads) {
  return static_cast<uint16_t>(poll(addr, 2, done, arg, max_reads, reads));
}
uint8_t readb_poll(uint32_t addr, io_poll_done done, uintptr_t arg, uint64_t max_reads, uint64_t* reads) {
  return static_cast<uint8_t>(poll(addr, 1, done, arg, max_reads, reads));
}

bool readl_poll_bits(uint32_t addr, uint32_t mask, uint32_t want, uint64_t max_reads, uint64_t* reads) {
  return poll_bits(addr, 4, mask, want, max_reads, reads);
}

uint64_t bus_reads_passed() { return B().passed; }
