// What a storage operation holds for the task calling it: working buffers of the cached heap (an
// update, a firmware file's generation, a drive format) and steps that must follow the operation
// whatever happens to it (a drive mounted again after its partition's erase). A stopped task's frames
// run no destructor: the shell that stops a command ends these for the command's task, as it closes
// its files.
#pragma once

#include <cstdint>

#include "kernel.h"

// A buffer of size bytes aligned to align, recorded as the calling task's; released with the scope.
// p is nullptr when memory ran out. With every record taken (or outside a task) it is not recorded.
struct ff_task_buf {
  void* p = nullptr;
  void* raw = nullptr;
  ff_task_buf(uint32_t size, uint32_t align);
  ~ff_task_buf();
  ff_task_buf(const ff_task_buf&) = delete;
  ff_task_buf& operator=(const ff_task_buf&) = delete;
  uint8_t* bytes() const { return static_cast<uint8_t*>(p); }
};

// A step run at the end of the scope, or by ff_end_task_holdings when the task is stopped inside it.
// With every record taken (or outside a task) it runs at the end of the scope only.
struct ff_task_finally {
  void (*step)(uintptr_t);
  uintptr_t arg;
  ff_task_finally(void (*step)(uintptr_t), uintptr_t arg);
  ~ff_task_finally();
  ff_task_finally(const ff_task_finally&) = delete;
  ff_task_finally& operator=(const ff_task_finally&) = delete;
};

// The task has ended or was stopped: every buffer still recorded as its own is released and every
// step still recorded is run. How many records were ended.
int ff_end_task_holdings(ID task);
