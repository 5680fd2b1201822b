// The button task: the one reader of the key-event queue. It drops words no handler may see (key ids
// from 0x38 on, events from 3 on) and hands the rest to the single registered handler; with a repeat
// time-out set, a press or hold is handed again at every time-out until the next word arrives, except
// one from a source that reports no release.
#include "key_input.h"

#include "src/system/tskstat.h"

namespace {

struct button_task_record {
  volatile bool running;
  button_handler handler;
  uint32_t repeat_ms;
  ID tid;
  ID dtq;
};
button_task_record g_button;

constexpr VP_INT NO_WORD = -1;

void deliver(uint32_t word) {
  int key = static_cast<int32_t>(word) >> 16;
  int event = static_cast<int>(word & 0xfffu);
  if (key >= BUTTON_KEY_LIMIT || event >= BUTTON_EVENT_LIMIT) return;
  button_handler h = g_button.handler;
  if (h) h(key, event);
}

void button_task(VP_INT) {
  VP_INT last = NO_WORD;
  while (g_button.running) {
    VP_INT word;
    uint32_t repeat = g_button.repeat_ms;
    ER er = repeat ? trcv_dtq(g_button.dtq, &word, static_cast<TMO>(repeat)) : rcv_dtq(g_button.dtq, &word);
    if (er == E_TMOUT) {
      if (last == NO_WORD) continue;
      word = last;
    } else if (er != E_OK) {
      continue;
    }
    deliver(static_cast<uint32_t>(word));
    // A release is not repeated, nor a press whose release will never come.
    uint32_t w = static_cast<uint32_t>(word);
    last = (w & 0xfffu) == BUTTON_RELEASED || (w & BUTTON_NO_RELEASE) ? NO_WORD : word;
  }
  ext_tsk();
}

}   // namespace

void button_task_start() {
  if (g_button.tid > 0) return;
  T_CDTQ cdtq{TA_TFIFO, BUTTON_QUEUE_WORDS, nullptr};
  ER_ID dtq = acre_dtq(&cdtq);
  if (dtq <= 0) return;
  g_button.dtq = dtq;
  g_button.running = true;
  T_CTSK ctsk{TA_HLNG, 0, reinterpret_cast<FP>(button_task), BUTTON_TASK_PRI, BUTTON_TASK_STACK, nullptr};
  ER_ID tid = acre_tsk(&ctsk);
  if (tid <= 0) return;
  g_button.tid = tid;
  task_set_name(tid, "button_task");
  key_hook_install();
  act_tsk(tid);
}

void button_task_stop() { g_button.running = false; }
ID button_task_id() { return g_button.tid; }

// A full queue drops its oldest word.
void button_post_event(int key, int event) {
  if (g_button.dtq > 0) fsnd_dtq(g_button.dtq, static_cast<VP_INT>(button_event(key, event)));
}
void button_post_event_isr(int key, int event) {
  if (g_button.dtq > 0) ifsnd_dtq(g_button.dtq, static_cast<VP_INT>(button_event(key, event)));
}
void button_post_event_no_release(int key, int event) {
  if (g_button.dtq > 0) fsnd_dtq(g_button.dtq, static_cast<VP_INT>(button_event(key, event) | BUTTON_NO_RELEASE));
}

void button_hook_register(button_handler handler) {
  if (!g_button.handler) g_button.handler = handler;
}
void button_hook_unregister(button_handler handler) {
  if (g_button.handler == handler) g_button.handler = nullptr;
}
void button_set_repeat(uint32_t ms) { g_button.repeat_ms = ms; }
