// GPIO bank model. A pin is a software output when its function-select bit is 0 and its direction bit
// is 1; then the data register's latch drives it. Every other pin follows what the outside world drives
// (for a pin in its hardware function, the peripheral behind it). Writes to the data register reach the
// latch only through the data-mask bits.
//
// Interrupts: a level pin is active while its level equals its event bit; an edge pin latches an edge of
// the asked direction (or either, with both edges) until the interrupt-clear register acknowledges it.
// Edges latch whether or not the pin's interrupt is enabled. The bank's controller line is high while
// any enabled pin is active, and only while the bank is enabled.
#include "gpio.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "board_trace.h"
#include "bus.h"
#include "events.h"
#include "intc.h"
#include "regs.h"

namespace {

// Register map of one bank (bit n = pin 32 x bank + n).
constexpr uint32_t GPIO_DATA = 0x00;
constexpr uint32_t GPIO_DIR = 0x04;     // 1 output
constexpr uint32_t GPIO_SENSE = 0x08;   // 0 edge, 1 level
constexpr uint32_t GPIO_BOTH_EDGES = 0x0c;
constexpr uint32_t GPIO_EVENT = 0x10;        // 1 rising or high, 0 falling or low
constexpr uint32_t GPIO_IE = 0x14;           // interrupt enable
constexpr uint32_t GPIO_AFSEL = 0x18;        // 1 hardware function
constexpr uint32_t GPIO_RAW_STATUS = 0x1c;   // active pins before the enable
constexpr uint32_t GPIO_MIS = 0x20;          // masked interrupt status
constexpr uint32_t GPIO_IC = 0x24;           // write 1s: acknowledge latched edges
constexpr uint32_t GPIO_MASK = 0x28;         // 1 lets a data write reach the latch
constexpr uint32_t GPIO_ENABLE = 0x2c;       // bit 0: the bank runs
constexpr uint32_t GPIO_PAGE_SIZE = 0x1000;
constexpr uint32_t GPIO_ENABLE_ON = 1u << 0;

struct gpio_bank {
  int index = 0;
  // Registers.
  uint32_t latch = 0;
  uint32_t dir = 0;
  uint32_t sense = 0;
  uint32_t both_edges = 0;
  uint32_t event = 0;
  uint32_t ie = 0;
  uint32_t afsel = 0;
  uint32_t mask = 0;
  uint32_t enable = 0;
  // The outside world and the edge latches.
  uint32_t input = 0xffffffffu;
  uint32_t latched = 0;
  uint32_t last_level = 0xffffffffu;
  bool line_out = false;
};

std::array<gpio_bank, GPIO_BANKS> g_banks;
bool g_attached = false;

struct level_hook {
  gpio_level_hook fn = nullptr;
  void* ctx = nullptr;
};
std::array<level_hook, GPIO_PINS> g_hooks;
std::array<level_hook, GPIO_PINS> g_wired;
std::array<bool, GPIO_PINS> g_watched;

uint32_t outputs(const gpio_bank& b) { return b.dir & ~b.afsel; }

uint32_t pin_levels(const gpio_bank& b) {
  uint32_t out = b.enable & GPIO_ENABLE_ON ? outputs(b) : 0;
  return (b.latch & out) | (b.input & ~out);
}

uint32_t raw_status(const gpio_bank& b) {
  uint32_t level_active = ~(pin_levels(b) ^ b.event);
  return (level_active & b.sense) | (b.latched & ~b.sense);
}

uint32_t masked_status(const gpio_bank& b) { return raw_status(b) & b.ie; }

void update_line(gpio_bank& b) {
  bool high = (b.enable & GPIO_ENABLE_ON) && masked_status(b) != 0;
  if (high == b.line_out) return;
  b.line_out = high;
  intc_set_line(GPIO_BANK_INTC_LINE[b.index], high);
}

// Latches the edges that the change from the last levels makes, then drives the bank's line.
void levels_changed(gpio_bank& b) {
  uint32_t now = pin_levels(b);
  uint32_t changed = now ^ b.last_level;
  uint32_t rising = changed & now;
  uint32_t falling = changed & ~now;
  uint32_t wanted = (b.both_edges & changed) | (~b.both_edges & ((rising & b.event) | (falling & ~b.event)));
  b.latched |= wanted & ~b.sense;
  b.last_level = now;
  update_line(b);
  for (int i = 0; changed && i < 32; i++)
    if ((changed >> i) & 1u) {
      int pin = b.index * 32 + i;
      const level_hook& h = g_hooks[pin];
      if (h.fn) h.fn(pin, (now >> i) & 1u, h.ctx);
      const level_hook& w = g_wired[pin];
      if (w.fn) w.fn(pin, (now >> i) & 1u, w.ctx);
      if (g_watched[pin])
        fprintf(stderr, "camsim: gpio %d %u at %.6f s\n", pin, (now >> i) & 1u, static_cast<double>(sim_now()) / SIM_S);
    }
}

uint32_t gpio_read(void* model, uint32_t offset, int size) {
  auto& b = *static_cast<gpio_bank*>(model);
  uint32_t word = 0;
  switch (reg_word_offset(offset)) {
    case GPIO_DATA: word = pin_levels(b); break;
    case GPIO_DIR: word = b.dir; break;
    case GPIO_SENSE: word = b.sense; break;
    case GPIO_BOTH_EDGES: word = b.both_edges; break;
    case GPIO_EVENT: word = b.event; break;
    case GPIO_IE: word = b.ie; break;
    case GPIO_AFSEL: word = b.afsel; break;
    case GPIO_RAW_STATUS: word = raw_status(b); break;
    case GPIO_MIS: word = masked_status(b); break;
    case GPIO_MASK: word = b.mask; break;
    case GPIO_ENABLE: word = b.enable; break;
    default: break;   // interrupt clear and unused offsets read 0
  }
  return reg_read_lane(word, offset, size);
}

void gpio_write(void* model, uint32_t offset, uint32_t value, int size) {
  auto& b = *static_cast<gpio_bank*>(model);
  switch (reg_word_offset(offset)) {
    case GPIO_DATA: {
      uint32_t lane = reg_lane_mask(size) << reg_lane_shift(offset);
      uint32_t reach = b.mask & lane;
      b.latch = (b.latch & ~reach) | ((value << reg_lane_shift(offset)) & reach);
      break;
    }
    case GPIO_DIR: b.dir = reg_merge_lane(b.dir, offset, value, size); break;
    case GPIO_SENSE:
      b.sense = reg_merge_lane(b.sense, offset, value, size);
      b.latched &= ~b.sense;   // a level pin has no edge memory
      break;
    case GPIO_BOTH_EDGES: b.both_edges = reg_merge_lane(b.both_edges, offset, value, size); break;
    case GPIO_EVENT: b.event = reg_merge_lane(b.event, offset, value, size); break;
    case GPIO_IE: b.ie = reg_merge_lane(b.ie, offset, value, size); break;
    case GPIO_AFSEL: b.afsel = reg_merge_lane(b.afsel, offset, value, size); break;
    case GPIO_IC: b.latched &= ~reg_lane_bits(offset, value, size); break;
    case GPIO_MASK: b.mask = reg_merge_lane(b.mask, offset, value, size); break;
    case GPIO_ENABLE: b.enable = reg_merge_lane(b.enable, offset, value, size) & GPIO_ENABLE_ON; break;
    default: return;   // status registers and unused offsets ignore writes
  }
  levels_changed(b);
}

const bus_ops g_gpio_ops = {gpio_read, gpio_write};

bool valid_pin(int pin) { return pin >= 0 && pin < GPIO_PINS; }

// "gpio <pin> <0|1>": the outside world drives a pin.
bool gpio_verb(const std::string& args, std::string* error) {
  char* end = nullptr;
  long pin = strtol(args.c_str(), &end, 0);
  char* end2 = nullptr;
  long level = strtol(end, &end2, 0);
  while (*end2 == ' ' || *end2 == '\t') end2++;
  if (end == args.c_str() || end2 == end || *end2 != '\0' || !valid_pin(static_cast<int>(pin)) ||
      (level != 0 && level != 1)) {
    *error = "gpio wants a pin 0-95 and a level 0 or 1";
    return false;
  }
  if (board_verb_checking()) return true;
  gpio_model_set_input(static_cast<int>(pin), level != 0);
  return true;
}

}   // namespace

void gpio_attach() {
  for (int i = 0; i < GPIO_BANKS; i++) {
    g_banks[i] = gpio_bank{};
    g_banks[i].index = i;
    bus_map(GPIO_BANK_BASE[i], GPIO_PAGE_SIZE, &g_gpio_ops, &g_banks[i], "gpio");
  }
  g_attached = true;
  gpio_register_verbs();
}

void gpio_register_verbs() { board_register_verb("gpio", gpio_verb, "<pin 0-95> <0|1>   drive an input pin"); }

void gpio_model_set_input(int pin, bool level) {
  if (!g_attached || !valid_pin(pin)) return;
  gpio_bank& b = g_banks[pin / 32];
  uint32_t bit = 1u << (pin % 32);
  b.input = level ? b.input | bit : b.input & ~bit;
  board_trace(TRACE_MODEL, 0x6770000u | static_cast<uint32_t>(pin), level);
  levels_changed(b);
}

bool gpio_model_pin_level(int pin) {
  if (!valid_pin(pin)) return false;
  return (pin_levels(g_banks[pin / 32]) >> (pin % 32)) & 1u;
}

bool gpio_model_is_output(int pin) {
  if (!valid_pin(pin)) return false;
  const gpio_bank& b = g_banks[pin / 32];
  return (b.enable & GPIO_ENABLE_ON) && ((outputs(b) >> (pin % 32)) & 1u);
}

bool gpio_model_is_hw_function(int pin) {
  if (!valid_pin(pin)) return false;
  return (g_banks[pin / 32].afsel >> (pin % 32)) & 1u;
}

bool gpio_model_watch(int pin) {
  if (!valid_pin(pin)) return false;
  g_watched[pin] = true;
  return true;
}

void gpio_model_on_level(int pin, gpio_level_hook fn, void* ctx) {
  if (valid_pin(pin)) g_hooks[pin] = level_hook{fn, ctx};
}

void gpio_model_wire(int pin, gpio_level_hook fn, void* ctx) {
  if (valid_pin(pin)) g_wired[pin] = level_hook{fn, ctx};
}
