// "peri_task" and its data queue. Events are sequences of queue words led by their kind; the task reads
// an event word by word, so an event goes into the queue whole or not at all: the posters count the
// words that are in the queue or on their way, and drop an event that does not fit.
#include "peri_task.h"

#include <cstring>

#include "drv_print.h"

namespace {

struct peri_state {
  ID dtq = 0;
  ID tid = 0;
  uint32_t queued = 0;   // words posted and not yet taken by the task
  VP_INT queue_area[PERI_QUEUE_WORDS];
};
peri_state g_peri;

constexpr int UART_EVENT_WORDS = 3, ADC_EVENT_WORDS = 7, IR_EVENT_WORDS = 3;

void peri_texrtn(TEXPTN, VP_INT) { printk("peri task exception!"); }

bool take(VP_INT* w) {
  ER er = rcv_dtq(g_peri.dtq, w);
  if (er == E_OK) {
    loc_cpu();
    if (g_peri.queued > 0) g_peri.queued--;
    unl_cpu();
  }
  return er == E_OK;
}

void peri_task_main(VP_INT creator) {
  T_DTEX dtex{TA_HLNG, reinterpret_cast<FP>(peri_texrtn)};
  def_tex(TSK_SELF, &dtex);
  wup_tsk(static_cast<ID>(creator));
  for (;;) {
    VP_INT kind;
    if (!take(&kind)) continue;
    if (kind == PERI_EVENT_UART) {
      VP_INT fn, byte;
      bool ok = take(&fn);
      ok = take(&byte) && ok;
      if (ok && fn) reinterpret_cast<peri_uart_fn>(fn)(static_cast<uint8_t>(byte & 0xff));
    } else if (kind == PERI_EVENT_ADC) {
      VP_INT w[6];
      bool ok = true;
      for (VP_INT& x : w) ok = take(&x) && ok;
      // The words after the callback and argument are the channels from 3 down to 0.
      if (ok && w[0])
        reinterpret_cast<peri_adc_fn>(w[0])(static_cast<uintptr_t>(w[1]), static_cast<uint32_t>(w[5]),
                                            static_cast<uint32_t>(w[4]), static_cast<uint32_t>(w[3]),
                                            static_cast<uint32_t>(w[2]));
    } else if (kind == PERI_EVENT_IR) {
      VP_INT fn, code;
      bool ok = take(&fn);
      ok = take(&code) && ok;
      if (ok && fn) reinterpret_cast<peri_ir_fn>(fn)(static_cast<uint32_t>(code));
    }
  }
}

// Sends one event's words, all or none; false when it did not fit (or the task is not started).
bool post(const VP_INT* words, int n) {
  bool handler = sns_ctx();
  if (handler)
    iloc_cpu();
  else
    loc_cpu();
  bool ok = g_peri.dtq > 0 && g_peri.queued + n <= PERI_QUEUE_WORDS;
  if (ok) {
    for (int i = 0; i < n && ok; i++)
      ok = (handler ? ipsnd_dtq(g_peri.dtq, words[i]) : psnd_dtq(g_peri.dtq, words[i])) == E_OK;
    g_peri.queued += n;
  }
  if (handler)
    iunl_cpu();
  else
    unl_cpu();
  return ok;
}

}   // namespace

void peri_task_start() {
  g_peri = peri_state{};
  T_CDTQ cdtq{TA_TFIFO, PERI_QUEUE_WORDS, g_peri.queue_area};
  ER_ID dtq = acre_dtq(&cdtq);
  if (dtq <= 0) return;
  g_peri.dtq = dtq;
  ID self = 0;
  get_tid(&self);
  T_CTSK ctsk{TA_HLNG, 0, reinterpret_cast<FP>(peri_task_main), PERI_TASK_PRI, PERI_TASK_STACK, nullptr};
  ER_ID tid = acre_tsk(&ctsk);
  if (tid <= 0) return;
  g_peri.tid = tid;
  task_set_name(tid, "peri_task");
  sta_tsk(tid, self);
  slp_tsk();
}

void peri_task_dispatch_uart(peri_uart_fn callback, uint8_t byte) {
  const VP_INT w[UART_EVENT_WORDS] = {PERI_EVENT_UART, reinterpret_cast<VP_INT>(callback), byte};
  if (!post(w, UART_EVENT_WORDS)) printk("peri_task_dispatch_uart() queue overflow!");
}

void peri_task_dispatch_adc(peri_adc_fn callback, uintptr_t arg, uint32_t ch0, uint32_t ch1, uint32_t ch2,
                            uint32_t ch3) {
  const VP_INT w[ADC_EVENT_WORDS] = {
      PERI_EVENT_ADC, reinterpret_cast<VP_INT>(callback), static_cast<VP_INT>(arg), ch3, ch2, ch1, ch0};
  if (!post(w, ADC_EVENT_WORDS)) printk("peri_task_dispatch_adc() queue overflow!");
}

void peri_task_dispatch_ir(peri_ir_fn callback, uint32_t code) {
  const VP_INT w[IR_EVENT_WORDS] = {PERI_EVENT_IR, reinterpret_cast<VP_INT>(callback), code};
  if (!post(w, IR_EVENT_WORDS)) printk("peri_task_dispatch_ir() queue overflow!");
}

ID peri_task_id() { return g_peri.tid; }
