// The flusher: cached FAT32 FSInfo sectors go back to the medium once a drive has been idle for a
// second. The tick only decides and queues; the writes run in the flusher's own task, outside the
// writers' time-critical paths.
#include <cstring>

#include "kernel.h"
#include "src/storage/scardmgr.h"
#include "src/storage/stk.h"
#include "src/storage/storage_util.h"
#include "src/system/printk.h"
#include "src/system/tskstat.h"

namespace {

constexpr PRI FLUSHER_PRI = 60;
constexpr SIZE FLUSHER_STACK = 4096;
constexpr UINT QUEUE_LEN = 10;

struct drive_clock {
  uint32_t last_write;   // ms; 0: clean
  flusher_callback flush;
};

drive_clock clocks[STK_SLOTS];
ID queue, cyclic, task;
volatile bool running;
// The overflow mark sits just below the stack, where a stack that runs over writes first.
struct {
  char mark[8];
  alignas(16) uint8_t stack[FLUSHER_STACK];
} flusher_stack;

using storage_util::now_ms;

void flusher_tick(VP_INT) {
  uint32_t now = now_ms();
  for (drive_clock& c : clocks) {
    if (c.last_write == 0 || now - c.last_write <= FLUSHER_IDLE_MS) continue;
    c.last_write = 0;
    if (c.flush) c.flush(1);
  }
}

void flusher_task(VP_INT) {
  while (running) {
    VP_INT word = 0;
    ER er = rcv_dtq(queue, &word);
    if (er != E_OK) {
      printk("rcv_dtq returned %d", er);
      continue;
    }
    auto* req = reinterpret_cast<flusher_request*>(word);
    if (req) scardmgr_locked_write(req->slot, req->buffer, req->first, req->count);
  }
}

}   // namespace

void flusher_init() {
  memset(clocks, 0, sizeof clocks);
  memcpy(flusher_stack.mark, "DEADBEEF", 8);
  T_CDTQ cq{TA_TFIFO, QUEUE_LEN, nullptr};
  queue = acre_dtq(&cq);
  T_CCYC cc{TA_HLNG | TA_STA, 0, reinterpret_cast<FP>(flusher_tick), FLUSHER_PERIOD_MS, FLUSHER_PERIOD_MS};
  cyclic = acre_cyc(&cc);
  running = true;
  T_CTSK ct{TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(flusher_task), FLUSHER_PRI, FLUSHER_STACK, flusher_stack.stack};
  task = acre_tsk(&ct);
  if (task > 0) task_set_name(task, "flusher_task");
}

void flusher_mark(int slot, int clear) {
  if (slot < 0 || slot >= STK_SLOTS) return;
  uint32_t now = now_ms();
  // 0 means clean, so a write at time 0 counts as 1 ms.
  clocks[slot].last_write = clear ? 0 : (now ? now : 1);
}

int flusher_post(flusher_request* request, int from_interrupt) {
  if (queue <= 0 || !request) return -1;
  return from_interrupt || sns_ctx() ? ifsnd_dtq(queue, VP_INT(request)) : fsnd_dtq(queue, VP_INT(request));
}

void flusher_set_callback(int drive, flusher_callback fn) {
  if (drive >= 0 && drive < STK_SLOTS) clocks[drive].flush = fn;
}
