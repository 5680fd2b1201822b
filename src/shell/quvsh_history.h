// The history ring of an interactive shell: one block of the cached heap.
#pragma once

constexpr int QUVSH_HISTORY_SLOTS = 256;
constexpr int QUVSH_HISTORY_LINE = 256;

struct quvsh_history {
  char slots[QUVSH_HISTORY_SLOTS][QUVSH_HISTORY_LINE];   // NUL-terminated lines, each with its LF
  int enabled;
  int oldest;
  int head;     // the slot for the next line, always kept empty
  int browse;   // the entry Up and Down last showed
};
