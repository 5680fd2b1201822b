// Helpers shared by the chip's block models: byte lanes of 32-bit registers, and down-counters clocked
// by a bus clock whose value is worked out from the board's clock when it is read, so that a counter
// running at 108 MHz costs one scheduled event per expiry instead of one per count.
#pragma once

#include <cstdint>

#include "sim.h"

// Register pages are word-organised; 8- and 16-bit accesses reach one lane of the word at the aligned
// offset, little-endian as on the chip.
inline uint32_t reg_word_offset(uint32_t offset) { return offset & ~3u; }
inline uint32_t reg_lane_shift(uint32_t offset) { return (offset & 3u) * 8u; }
inline uint32_t reg_lane_mask(int size) { return size >= 4 ? 0xffffffffu : ((1u << (size * 8)) - 1u); }
// The lane of 'word' that a read of 'size' bytes at 'offset' returns.
inline uint32_t reg_read_lane(uint32_t word, uint32_t offset, int size) {
  return (word >> reg_lane_shift(offset)) & reg_lane_mask(size);
}
// 'old' with the lane that a write of 'size' bytes at 'offset' reaches replaced by 'value'.
inline uint32_t reg_merge_lane(uint32_t old, uint32_t offset, uint32_t value, int size) {
  uint32_t shift = reg_lane_shift(offset);
  uint32_t mask = reg_lane_mask(size) << shift;
  return (old & ~mask) | ((value << shift) & mask);
}
// For write-1-to-act registers (set, clear, acknowledge): only the written lane carries bits.
inline uint32_t reg_lane_bits(uint32_t offset, uint32_t value, int size) {
  return (value & reg_lane_mask(size)) << reg_lane_shift(offset);
}

// A 32-bit down-counter on a clock of 'hz'. Ticks are counted from 'epoch' (the time the clock last
// changed), so an expiry time computed from a tick number never drifts however long the counter runs,
// even when one tick is not a whole number of nanoseconds (108 MHz).
struct soc_down_counter {
  uint32_t hz = 0;   // 0: the clock is stopped
  bool running = false;
  sim_time_t epoch = 0;
  uint64_t anchor_tick = 0;   // ticks since epoch at which the counter held anchor_value
  uint32_t anchor_value = 0;
  bool at_rest = false;   // ran down with a reload of 0: stays at 0 until loaded or started again
  sim_event_id expiry_event = 0;
};

// The counter's value at 'now' (0 once it has run down; the owner's expiry event reloads it).
uint32_t soc_counter_value(const soc_down_counter& c, sim_time_t now);
// Loads 'value' at 'now', keeping the counter's running state (a resting counter runs down again).
void soc_counter_load(soc_down_counter& c, sim_time_t now, uint32_t value);
void soc_counter_start(soc_down_counter& c, sim_time_t now);
void soc_counter_stop(soc_down_counter& c, sim_time_t now);
// The clock changed: the count so far is kept and counting goes on at the new rate (nothing happens
// when the rate is the same, so a change of some other clock leaves the phase alone).
void soc_counter_set_clock(soc_down_counter& c, sim_time_t now, uint32_t hz);
// Whether the counter runs down at all.
bool soc_counter_counting(const soc_down_counter& c);
// Cancels the pending expiry event and, while the counter runs down, schedules fn(ctx, arg) at the
// instant it reaches 0. Owners call it after every change.
void soc_counter_schedule(soc_down_counter& c, sim_event_fn fn, void* ctx, uint64_t arg = 0);
// In the expiry event: the counter goes on from 'reload' at the very tick it reached 0; with a reload
// of 0 it rests.
void soc_counter_reload_at_expiry(soc_down_counter& c, uint32_t reload);
