#include "regs.h"

namespace {

constexpr unsigned __int128 NS_PER_S = 1000000000u;

// Whole ticks of a clock of 'hz' between epoch and 'now' (128-bit: hours at 216 MHz overflow 64 bits).
uint64_t ticks_since_epoch(const soc_down_counter& c, sim_time_t now) {
  if (now <= c.epoch || c.hz == 0) return 0;
  return static_cast<uint64_t>(static_cast<unsigned __int128>(now - c.epoch) * c.hz / NS_PER_S);
}

// The first instant at which tick number 'tick' has been reached.
sim_time_t tick_time(const soc_down_counter& c, uint64_t tick) {
  unsigned __int128 ns = (static_cast<unsigned __int128>(tick) * NS_PER_S + c.hz - 1) / c.hz;
  return c.epoch + static_cast<sim_time_t>(ns);
}

}   // namespace

bool soc_counter_counting(const soc_down_counter& c) { return c.running && c.hz != 0 && !c.at_rest; }

uint32_t soc_counter_value(const soc_down_counter& c, sim_time_t now) {
  if (!c.running || c.hz == 0 || c.at_rest) return c.anchor_value;
  uint64_t ticks = ticks_since_epoch(c, now);
  if (ticks <= c.anchor_tick) return c.anchor_value;
  uint64_t elapsed = ticks - c.anchor_tick;
  return elapsed >= c.anchor_value ? 0 : c.anchor_value - static_cast<uint32_t>(elapsed);
}

void soc_counter_load(soc_down_counter& c, sim_time_t now, uint32_t value) {
  c.anchor_tick = ticks_since_epoch(c, now);
  c.anchor_value = value;
  c.at_rest = false;
}

void soc_counter_start(soc_down_counter& c, sim_time_t now) {
  if (c.running) return;
  c.running = true;
  c.at_rest = false;
  c.anchor_tick = ticks_since_epoch(c, now);
}

void soc_counter_stop(soc_down_counter& c, sim_time_t now) {
  if (!c.running) return;
  c.anchor_value = soc_counter_value(c, now);
  c.running = false;
}

void soc_counter_set_clock(soc_down_counter& c, sim_time_t now, uint32_t hz) {
  if (hz == c.hz) return;
  // The new clock starts at the old one's last edge, so no part of a tick is lost or gained.
  uint64_t tick = ticks_since_epoch(c, now);
  sim_time_t edge = c.hz == 0 ? now : tick_time(c, tick);
  c.anchor_value = soc_counter_value(c, now);
  c.epoch = edge;
  c.anchor_tick = 0;
  c.hz = hz;
}

void soc_counter_schedule(soc_down_counter& c, sim_event_fn fn, void* ctx, uint64_t arg) {
  if (c.expiry_event != 0) sim_cancel(c.expiry_event);
  c.expiry_event = 0;
  if (!soc_counter_counting(c)) return;
  c.expiry_event = sim_schedule_at(tick_time(c, c.anchor_tick + c.anchor_value), fn, ctx, arg);
}

void soc_counter_reload_at_expiry(soc_down_counter& c, uint32_t reload) {
  c.expiry_event = 0;
  c.anchor_tick += c.anchor_value;
  c.anchor_value = reload;
  c.at_rest = reload == 0;
}
