// A pipe between the two sides of "a | b": a kernel data queue of 256 entries, one byte an entry, in a
// block of the cached heap. The writer never blocks: a full pipe loses its oldest bytes.
#pragma once

#include <cstdint>

#include "kernel.h"

constexpr UINT QUVSH_PIPE_ENTRIES = 256;

struct quvsh_pipe {
  uint8_t area[TSZ_DTQ(QUVSH_PIPE_ENTRIES)];
  ID dtq;
  int closed;
};

quvsh_pipe* quvsh_pipe_create();   // nullptr when no block or no queue could be had
void quvsh_pipe_delete(quvsh_pipe* pipe);
void quvsh_pipe_put(quvsh_pipe* pipe, uint8_t byte);
// Waits while the pipe is empty; -1 once the writer has closed it and everything written was read.
int quvsh_pipe_get(quvsh_pipe* pipe);
// The writer is done: a reader waiting on the empty pipe, or reading past its end, gets -1.
void quvsh_pipe_close(quvsh_pipe* pipe);
