// General-purpose timer model. Each timer counts down at the peripheral bus clock while its enable bit
// is set; when it runs down it reloads from its reload register at that very tick (a reload of R gives
// a period of exactly R ticks) and, with its interrupt bit set, pulses its interrupt line. A timer whose
// reload is 0 rests at 0 once it has run down, until its counter is written or it is enabled again.
// The counters are worked out from the board's clock when read; only the expiries are scheduled.
#include "timer.h"

#include <array>

#include "bus.h"
#include "intc.h"
#include "rct.h"
#include "regs.h"
#include "sim.h"

namespace {

// Register map: timer n (0-2) at TIMER_STRIDE * n, then the shared control register.
constexpr uint32_t TIMER_STRIDE = 0x10;
constexpr uint32_t TIMER_COUNTER = 0x0;
constexpr uint32_t TIMER_RELOAD = 0x4;
constexpr uint32_t TIMER_MATCH1 = 0x8;
constexpr uint32_t TIMER_MATCH2 = 0xc;
constexpr uint32_t TIMER_CTRL = 0x30;
constexpr uint32_t TIMER_PAGE_SIZE = 0x1000;

// Control register: four bits per timer, timer n at bits 4n-4n+3.
constexpr int TIMER_CTRL_FIELD_BITS = 4;
constexpr uint32_t TIMER_CTRL_FIELD_MASK = 0xf;
constexpr uint32_t TIMER_CTRL_ENABLE = 1u << 0;
constexpr uint32_t TIMER_CTRL_IRQ = 1u << 2;   // interrupt when the counter runs down
constexpr uint32_t TIMER_CTRL_MASK = (1u << (TIMER_COUNT * TIMER_CTRL_FIELD_BITS)) - 1;

constexpr int TIMER_LINES[TIMER_COUNT] = {INTC_LINE_TIMER1, INTC_LINE_TIMER2, INTC_LINE_TIMER3};

struct hw_timer {
  soc_down_counter counter;
  uint32_t reload = 0;
  uint32_t match1 = 0;   // held for the firmware; this system runs the timers without matches
  uint32_t match2 = 0;
  uint64_t expiries = 0;
};

struct timer_model {
  std::array<hw_timer, TIMER_COUNT> timers{};
  uint32_t ctrl = 0;
};

timer_model g_timers;

uint32_t ctrl_field(const timer_model& m, int n) {
  return (m.ctrl >> (n * TIMER_CTRL_FIELD_BITS)) & TIMER_CTRL_FIELD_MASK;
}

void timer_expired(void* ctx, uint64_t n);

void reschedule(timer_model& m, int n) {
  soc_counter_schedule(m.timers[n].counter, timer_expired, &m, static_cast<uint64_t>(n));
}

void timer_expired(void* ctx, uint64_t index) {
  auto& m = *static_cast<timer_model*>(ctx);
  int n = static_cast<int>(index);
  hw_timer& t = m.timers[n];
  t.expiries++;
  soc_counter_reload_at_expiry(t.counter, t.reload);
  if (ctrl_field(m, n) & TIMER_CTRL_IRQ) intc_pulse_line(TIMER_LINES[n]);
  reschedule(m, n);
}

void write_ctrl(timer_model& m, uint32_t value) {
  uint32_t old = m.ctrl;
  m.ctrl = value & TIMER_CTRL_MASK;
  sim_time_t now = sim_now();
  for (int n = 0; n < TIMER_COUNT; n++) {
    uint32_t bit = TIMER_CTRL_ENABLE << (n * TIMER_CTRL_FIELD_BITS);
    if ((old & bit) == (m.ctrl & bit)) continue;
    hw_timer& t = m.timers[n];
    if (m.ctrl & bit) {
      soc_counter_start(t.counter, now);
    } else {
      soc_counter_stop(t.counter, now);
    }
    reschedule(m, n);
  }
}

void clock_changed(void* ctx) {
  auto& m = *static_cast<timer_model*>(ctx);
  for (int n = 0; n < TIMER_COUNT; n++) {
    soc_counter_set_clock(m.timers[n].counter, sim_now(), rct_apb_hz());
    reschedule(m, n);
  }
}

uint32_t timer_read(void* model, uint32_t offset, int size) {
  auto& m = *static_cast<timer_model*>(model);
  uint32_t word_offset = reg_word_offset(offset);
  uint32_t word = 0;
  if (word_offset == TIMER_CTRL) {
    word = m.ctrl;
  } else if (word_offset < TIMER_STRIDE * TIMER_COUNT) {
    const hw_timer& t = m.timers[word_offset / TIMER_STRIDE];
    switch (word_offset % TIMER_STRIDE) {
      case TIMER_COUNTER: word = soc_counter_value(t.counter, sim_now()); break;
      case TIMER_RELOAD: word = t.reload; break;
      case TIMER_MATCH1: word = t.match1; break;
      case TIMER_MATCH2: word = t.match2; break;
    }
  }
  return reg_read_lane(word, offset, size);
}

void timer_write(void* model, uint32_t offset, uint32_t value, int size) {
  auto& m = *static_cast<timer_model*>(model);
  uint32_t word_offset = reg_word_offset(offset);
  if (word_offset == TIMER_CTRL) {
    write_ctrl(m, reg_merge_lane(m.ctrl, offset, value, size));
    return;
  }
  if (word_offset >= TIMER_STRIDE * TIMER_COUNT) return;
  int n = static_cast<int>(word_offset / TIMER_STRIDE);
  hw_timer& t = m.timers[n];
  switch (word_offset % TIMER_STRIDE) {
    case TIMER_COUNTER: {
      sim_time_t now = sim_now();
      uint32_t old = soc_counter_value(t.counter, now);
      soc_counter_load(t.counter, now, reg_merge_lane(old, offset, value, size));
      reschedule(m, n);
      break;
    }
    case TIMER_RELOAD: t.reload = reg_merge_lane(t.reload, offset, value, size); break;
    case TIMER_MATCH1: t.match1 = reg_merge_lane(t.match1, offset, value, size); break;
    case TIMER_MATCH2: t.match2 = reg_merge_lane(t.match2, offset, value, size); break;
  }
}

const bus_ops g_timer_ops = {timer_read, timer_write};

void timer_reset(timer_model& m) {
  for (hw_timer& t : m.timers)
    if (t.counter.expiry_event != 0) sim_cancel(t.counter.expiry_event);
  m = timer_model{};
  for (hw_timer& t : m.timers) soc_counter_set_clock(t.counter, sim_now(), rct_apb_hz());
}

}   // namespace

void timer_attach() {
  timer_reset(g_timers);
  rct_on_clock_change(clock_changed, &g_timers);
  bus_map(TIMER_BASE, TIMER_PAGE_SIZE, &g_timer_ops, &g_timers, "timer");
}

uint64_t timer_expiries(int n) {
  if (n < 1 || n > TIMER_COUNT) return 0;
  return g_timers.timers[n - 1].expiries;
}
