// Watchdog model. While enabled the counter runs down from where the last restart (the restart key
// written to the restart register) left it; at 0 the watchdog sets its time-out status and, in reset
// mode and with the chip reset by the watchdog allowed in the clock controller, resets the chip. It
// then goes on from its reload value, so an interrupt-mode watchdog times out once per period. A reload
// of 0 leaves it resting at 0 after one time-out.
#include "wdt.h"

#include "board_stop.h"
#include "bus.h"
#include "rct.h"
#include "regs.h"
#include "sim.h"

namespace {

// Register map.
constexpr uint32_t WDT_COUNTER = 0x00;   // read: ticks left
constexpr uint32_t WDT_RELOAD = 0x04;
constexpr uint32_t WDT_RESTART = 0x08;   // write WDT_RESTART_KEY: counter = reload
constexpr uint32_t WDT_CONTROL = 0x0c;
constexpr uint32_t WDT_STATUS = 0x10;
constexpr uint32_t WDT_STATUS_CLR = 0x14;    // write 1 to clear the time-out status
constexpr uint32_t WDT_RESET_WIDTH = 0x18;   // 8 bits
constexpr uint32_t WDT_PAGE_SIZE = 0x1000;

constexpr uint32_t WDT_RESTART_KEY = 0x4755;
constexpr uint32_t WDT_CTRL_ENABLE = 1u << 0;
constexpr uint32_t WDT_CTRL_RESET = 1u << 1;   // reset the chip on time-out
constexpr uint32_t WDT_CTRL_IRQ = 1u << 2;     // interrupt on time-out
constexpr uint32_t WDT_CTRL_MASK = WDT_CTRL_ENABLE | WDT_CTRL_RESET | WDT_CTRL_IRQ;
constexpr uint32_t WDT_STATUS_TIMED_OUT = 1u << 0;
constexpr uint32_t WDT_RESET_WIDTH_MASK = 0xff;

struct wdt_model {
  soc_down_counter counter;
  uint32_t reload = 0;
  uint32_t control = 0;
  uint32_t status = 0;
  uint32_t reset_width = 0;
  uint64_t timeouts = 0;
};

wdt_model g_wdt;

void timed_out(void* ctx, uint64_t arg);

void reschedule(wdt_model& m) { soc_counter_schedule(m.counter, timed_out, &m); }

void timed_out(void* ctx, uint64_t) {
  auto& m = *static_cast<wdt_model*>(ctx);
  m.timeouts++;
  m.status |= WDT_STATUS_TIMED_OUT;
  soc_counter_reload_at_expiry(m.counter, m.reload);
  if ((m.control & WDT_CTRL_RESET) && rct_wdt_reset_enabled()) board_request_stop(BOARD_STOP_WATCHDOG);
  reschedule(m);
}

void clock_changed(void* ctx) {
  auto& m = *static_cast<wdt_model*>(ctx);
  soc_counter_set_clock(m.counter, sim_now(), rct_apb_hz());
  reschedule(m);
}

uint32_t wdt_read(void* model, uint32_t offset, int size) {
  auto& m = *static_cast<wdt_model*>(model);
  uint32_t word = 0;
  switch (reg_word_offset(offset)) {
    case WDT_COUNTER: word = soc_counter_value(m.counter, sim_now()); break;
    case WDT_RELOAD: word = m.reload; break;
    case WDT_CONTROL: word = m.control; break;
    case WDT_STATUS: word = m.status; break;
    case WDT_RESET_WIDTH: word = m.reset_width; break;
    default: break;   // restart, status clear and unused offsets read 0
  }
  return reg_read_lane(word, offset, size);
}

void wdt_write(void* model, uint32_t offset, uint32_t value, int size) {
  auto& m = *static_cast<wdt_model*>(model);
  sim_time_t now = sim_now();
  switch (reg_word_offset(offset)) {
    case WDT_RELOAD: m.reload = reg_merge_lane(m.reload, offset, value, size); break;
    case WDT_RESTART:
      if (reg_merge_lane(0, offset, value, size) != WDT_RESTART_KEY) break;
      soc_counter_load(m.counter, now, m.reload);
      reschedule(m);
      break;
    case WDT_CONTROL: {
      uint32_t old = m.control;
      m.control = reg_merge_lane(m.control, offset, value, size) & WDT_CTRL_MASK;
      if ((m.control & WDT_CTRL_ENABLE) && !(old & WDT_CTRL_ENABLE)) {
        soc_counter_start(m.counter, now);
      } else if (!(m.control & WDT_CTRL_ENABLE) && (old & WDT_CTRL_ENABLE)) {
        soc_counter_stop(m.counter, now);
      }
      reschedule(m);
      break;
    }
    case WDT_STATUS_CLR:
      if (reg_lane_bits(offset, value, size) & WDT_STATUS_TIMED_OUT) m.status &= ~WDT_STATUS_TIMED_OUT;
      break;
    case WDT_RESET_WIDTH:
      m.reset_width = reg_merge_lane(m.reset_width, offset, value, size) & WDT_RESET_WIDTH_MASK;
      break;
    default: break;   // the counter is read-only
  }
}

// Reading changes nothing. Every register but the counter moves only with a write or the expiry's
// event; the counter runs with the clock, so it is not stable.
bool wdt_stable(void* model, uint32_t offset, int size, uint32_t* value, sim_time_t* until) {
  if (reg_word_offset(offset) == WDT_COUNTER) return false;
  *value = wdt_read(model, offset, size);
  *until = BUS_STABLE_UNTIL_EVENT;
  return true;
}

const bus_ops g_wdt_ops = {wdt_read, wdt_write, wdt_stable};

void wdt_reset(wdt_model& m) {
  if (m.counter.expiry_event != 0) sim_cancel(m.counter.expiry_event);
  m = wdt_model{};
  soc_counter_set_clock(m.counter, sim_now(), rct_apb_hz());
}

bool armed_to_reset() {
  const wdt_model& m = g_wdt;
  return (m.control & WDT_CTRL_ENABLE) && (m.control & WDT_CTRL_RESET) && rct_wdt_reset_enabled() &&
         soc_counter_counting(m.counter);
}

}   // namespace

void wdt_attach() {
  wdt_reset(g_wdt);
  board_set_reset_armed(armed_to_reset);
  rct_on_clock_change(clock_changed, &g_wdt);
  bus_map(WDT_BASE, WDT_PAGE_SIZE, &g_wdt_ops, &g_wdt, "wdt");
}

uint64_t wdt_timeouts() { return g_wdt.timeouts; }
