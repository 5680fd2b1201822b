// What the recorder applications (15, 16, 17 and 20) ask of their own record and of the recorder: the
// flag word (the framework's APP_* beside REC_FLAG_*), the private word (REC_PRIV_*), the storage's
// state and the recorder state they note in S_REC_READY.
#pragma once

#include <cstdint>

#include "app_rec_main.h"
#include "src/app/app.h"
#include "src/app/app_pref.h"
#include "src/app/app_standins.h"

struct rec_app {
  int self;

  app_record& record() const { return *app_table[self]; }
  uint32_t& flags() const { return record().flags; }
  uint32_t& priv() const { return record().state; }
  bool has(uint32_t f) const { return (flags() & f) != 0; }
  bool priv_has(uint32_t b) const { return (priv() & b) != 0; }
  bool ready() const { return has(APP_IDLE); }
  bool busy() const { return has(APP_BUSY); }
};

// The card is checked and mounted.
inline bool rec_storage_ready() { return status_get(S_STORAGE_STATE) == 2; }
// The recorder state a recorder application notes (0 idle, 1 preview, 2 still preview or pre-recording,
// 3 recording).
inline void rec_app_mode(uint32_t m) { status_set(S_REC_READY, m); }
// The preview request with the application's preview flags, noted as preview.
inline void rec_app_preview(uint32_t preview_flags) {
  rec_app_transit(1, preview_flags);
  rec_app_mode(1);
}
// A recorder query of one word.
inline int32_t rec_app_query(uint32_t what) { return app_device().recorder(what, nullptr, 0); }
