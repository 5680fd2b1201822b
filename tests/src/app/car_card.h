// The car recorder recording on the card in D: for the data log's card test and bench: application 16
// current with its busy and recording flags, the card inserted, the writer's records fresh and a
// G-sensor sample of (0, 0, 1000). Runs in the camera's first task.
#pragma once

#include <string>
#include <vector>

#include "dcf_card.h"
#include "src/app/app.h"
#include "src/app/app_pref.h"
#include "src/app/car/car_clip.h"
#include "src/app/car/car_gsensor.h"
#include "src/system/hmsg.h"

inline std::vector<uint32_t> car_card_drain() {
  std::vector<uint32_t> out;
  hmsg_code_t w = 0;
  while (hmsg_trcv(&w, TMO_POL) == E_OK) out.push_back(w);
  return out;
}

inline bool car_card_recording() {
  dcf_configure(DCF_TYPE2);
  if (dcf_activate() != 0) return false;
  app_table_reset();
  app_timer_init();
  app_pref_load();
  app_table[1]->flags |= APP_STARTED | APP_IDLE;
  app_do_switch(1);
  app_do_switch(16);
  app_table[16]->flags |= APP_BUSY | APP_LOCKED;
  app_loop_state.card_inserted = 1;
  car_clip = {};
  car_clip.recording = 1;
  gsensor.sample[0] = 0;
  gsensor.sample[1] = 0;
  gsensor.sample[2] = 1000;
  car_card_drain();
  return true;
}
