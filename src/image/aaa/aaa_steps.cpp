// The exposure-step arithmetic: a ratio of two exposures in steps of 2^(1/N), through the tables of
// Q10 multipliers the build's generator writes.
#include "aaa.h"
#include "src/image/img_tables.h"

namespace {

uint32_t table_value(uint32_t n, bool up, uint32_t i) {
  switch (n) {
    case 16: return up ? aaa_up16[i] : aaa_down16[i];
    case 32: return up ? aaa_up32[i] : aaa_down32[i];
    case 64: return up ? aaa_up64[i] : aaa_down64[i];
    default: return up ? aaa_up128[i] : aaa_down128[i];
  }
}

// The searches go from 1 up while the condition holds: the multipliers are monotonic.
int16_t steps(uint32_t n, uint32_t value, uint32_t reference) {
  uint32_t max = ae_step_count(n);
  if (max == 0) return 0;
  max--;
  int i = 0;
  if (value <= reference) {
    while (static_cast<uint32_t>(i) < max &&
           value <= uint64_t{reference} * table_value(n, false, static_cast<uint32_t>(i + 1)) / 1024)
      i++;
    return static_cast<int16_t>(i);
  }
  while (static_cast<uint32_t>(i) < max &&
         value >= uint64_t{reference} * table_value(n, true, static_cast<uint32_t>(i + 1)) / 1024)
    i++;
  return static_cast<int16_t>(-i);
}

}   // namespace

uint32_t ae_step_count(uint32_t n) {
  switch (n) {
    case 16: return 97;
    case 32: return 97;
    case 64: return 193;
    case 128: return 769;
    default: return 0;
  }
}

uint32_t ae_step_up(uint32_t n, uint32_t i) { return i < ae_step_count(n) ? table_value(n, true, i) : 0; }
uint32_t ae_step_down(uint32_t n, uint32_t i) { return i < ae_step_count(n) ? table_value(n, false, i) : 0; }

int16_t ae_ev_steps(uint32_t value, uint32_t reference) { return steps(ae_program_built.resolution, value, reference); }
int16_t ae_ev_steps16(uint32_t value, uint32_t reference) { return steps(16, value, reference); }

uint32_t ae_ev_ratio(int direction, uint32_t i) {
  if (direction != 0 && direction != 1) return 0;
  uint32_t n = ae_program_built.resolution;
  return direction == 0 ? ae_step_up(n, i) : ae_step_down(n, i);
}
