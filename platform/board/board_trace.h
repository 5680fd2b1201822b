// The board's deterministic trace: every dispatch, interrupt, event and debug print is folded into a
// digest.
#pragma once

#include <cstdint>

void board_trace(uint32_t kind, uint64_t a, uint64_t b);
uint64_t board_trace_digest();
enum board_trace_kind : uint32_t {
  TRACE_DISPATCH = 1,
  TRACE_IRQ = 2,
  TRACE_EVENT = 3,
  TRACE_PRINT = 4,
  TRACE_EXCEPTION = 5,
  TRACE_HALT = 6,
  TRACE_INPUT = 7,
  TRACE_MODEL = 8,
};
