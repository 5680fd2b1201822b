// The "Recorder State Transition Manager": one task that serialises every state change of every
// recorder. Requests and events arrive as three-word messages; each goes to the state function of the
// recorder it names, or of every recorder that is not idle.
#include <cstring>

#include "rec.h"
#include "src/dsp/dsp_msg.h"
#include "src/system/mqueue.h"
#include "src/system/printk.h"
#include "src/system/tskstat.h"
#include "src/storage/ff.h"

rec_stm_t rec_stm;
int16_t rec_stm_queue_id;
uint32_t rec_stm_trace[REC_STM_TRACE];
int rec_stm_trace_count;

namespace {

constexpr PRI STM_PRI = 41;
constexpr SIZE STM_STACK = 8 * 1024;
constexpr uint32_t QUEUE_ENTRIES = 128;

uint8_t g_stack[STM_STACK];

void stm_task(VP_INT) {
  printk("State transition manager ready, mbx_id = %d", rec_stm.queue_id);
  rec_stm.ready = 1;
  for (;;) {
    uint32_t code = 0, p1 = 0, p2 = 0;
    if (rcv_mqueue(rec_stm.queue_id, &code, &p1, &p2) != 0) continue;
    if (rec_stm_trace_count < REC_STM_TRACE) rec_stm_trace[rec_stm_trace_count++] = code;
    if (p2 != 0) {
      // A message naming a free table entry is dropped.
      rec_pipe_t* p = rec_pipe(static_cast<int32_t>(p2));
      if (p && p->ops->state) p->ops->state(code, p1, p->instance);
      continue;
    }
    for (int i = 1; i < REC_MAX_PIPES; i++) {
      rec_pipe_t* p = rec_pipe(i);
      if (!p || !p->ops->func || !p->ops->state) continue;
      if ((p->ops->func(MW_REC_GET_STATE, p->instance, 0) & 0xff) != 0) p->ops->state(code, p1, p->instance);
    }
  }
}

}   // namespace

int rec_stm_init() {
  memset(g_stack, 0, sizeof g_stack);
  rec_stm = rec_stm_t{};
  int q = cre_mqueue(QUEUE_ENTRIES);
  if (q <= 0) return -1;
  rec_stm.queue_id = static_cast<int16_t>(q);
  T_CTSK ct{TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(stm_task), STM_PRI, STM_STACK, g_stack};
  ER_ID t = acre_tsk(&ct);
  if (t <= 0) return -1;
  rec_stm.task_id = t;
  task_set_name(t, "Recorder State Transition Manager");
  ff_set_unicode(t, 1);
  rec_stm_queue_id = rec_stm.queue_id;
  iav_register_illegal_signal_queue(rec_stm_queue_id);
  return 0;
}

int rec_stm_count(uint32_t code) {
  int n = 0;
  for (int i = 0; i < rec_stm_trace_count; i++) n += rec_stm_trace[i] == code;
  return n;
}

int rec_stm_post(uint32_t code, uint32_t param1, uint32_t param2) {
  if (rec_stm.queue_id <= 0) return -1;
  return snd_mqueue(rec_stm.queue_id, code, param1, param2);
}
