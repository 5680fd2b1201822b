// The application's view of the card in D: for the card tests: the DCF configured as the application
// configures it and active, the camera's own device calls but for those 'tune' replaces, fresh
// records, and the card's slot active and usable in sys_status. False when the DCF did not come up.
#pragma once

#include "dcf_card.h"
#include "src/app/app.h"
#include "src/app/app_pref.h"
#include "src/app/app_standins.h"
#include "src/system/hmsg.h"

inline bool app_card_view(void (*tune)(app_device_ops& ops)) {
  dcf_configure(DCF_TYPE2);
  if (dcf_activate() != 0) return false;
  static app_device_ops ops;
  app_set_device_ops(nullptr);
  ops = app_device();
  tune(ops);
  app_set_device_ops(&ops);
  app_table_reset();
  status_set(S_ACTIVE_SLOT, 4);
  status_set(S_CARD_STATE, 0x0c);
  return true;
}

// The words posted since, through the main loop's handling (timer ticks to their callbacks, the rest
// to the current application), for about 'ms'.
inline void app_card_run_words(int ms) {
  for (int waited = 0; waited < ms; waited += 10) {
    hmsg_code_t w = 0;
    while (hmsg_trcv(&w, TMO_POL) == E_OK) app_handle_word(w);
    dly_tsk(10);
  }
}
// One word handled, then what it posted.
inline void app_card_word(uint32_t w) {
  app_handle_word(w);
  app_card_run_words(20);
}
