#include "src/storage/task_bufs.h"

#include "src/storage/task_stop.h"
#include "src/system/memmap.h"

namespace {

constexpr int RECORDS = 16;
// A buffer (raw set) or a step (step set), of a task.
struct record {
  ID task;
  void* raw;
  void (*step)(uintptr_t);
  uintptr_t arg;
  const void* owner;   // the scope object that took it
};
record g_records[RECORDS];

void take_record(const record& want) {
  loc_cpu();
  for (record& r : g_records)
    if (!r.owner) {
      r = want;
      break;
    }
  unl_cpu();
}

// True when the scope's record was still there (nothing ended it for a stopped task).
bool drop_record(const void* owner) {
  bool found = false;
  loc_cpu();
  for (record& r : g_records)
    if (r.owner == owner) {
      r = record{};
      found = true;
      break;
    }
  unl_cpu();
  return found;
}

}   // namespace

ff_task_buf::ff_task_buf(uint32_t size, uint32_t align) {
  if (!size) return;
  if (get_align_buf(&p, &raw, size, align, 1) != 0) {
    p = raw = nullptr;
    return;
  }
  ID me = ff_calling_task();
  if (me) take_record(record{me, raw, nullptr, 0, this});
}

ff_task_buf::~ff_task_buf() {
  if (!raw) return;
  drop_record(this);
  rel_align_buf(raw, 1);
}

ff_task_finally::ff_task_finally(void (*s)(uintptr_t), uintptr_t a) : step(s), arg(a) {
  ID me = ff_calling_task();
  if (me) take_record(record{me, nullptr, step, arg, this});
}

ff_task_finally::~ff_task_finally() {
  drop_record(this);
  step(arg);
}

int ff_end_task_holdings(ID task) {
  int ended = 0;
  for (;;) {
    record got{};
    loc_cpu();
    for (record& r : g_records)
      if (r.owner && r.task == task) {
        got = r;
        r = record{};
        break;
      }
    unl_cpu();
    if (!got.owner) return ended;
    if (got.raw) rel_align_buf(got.raw, 1);
    if (got.step) got.step(got.arg);
    ended++;
  }
}
