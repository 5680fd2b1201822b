/*
 * Gives the question applications their way out, their answer to a pulled card and their display
 * events, working on the caller's entry in app_table.
 */
#include "app_short.h"

#include "src/app/app.h"
#include "src/app/app_card.h"
#include "src/app/app_pref.h"
#include "src/app/app_standins.h"
#include "src/app/ui/app_osd_text.h"
#include "src/system/hmsg.h"
#include "src/system/printk.h"

namespace {
constexpr int RECORDER = 16;
}

void app_short_leave(int self) {
  app_record& r = *app_table[self];
  // An id of 0, one out of range or 'self' is no way back; the pending switches then decide.
  if (r.previous > 0 && r.previous < APP_COUNT && r.previous != self) {
    r.switch_to(r.previous);
    return;
  }
  if (app_check_system_switch() != 0) r.switch_to(app_mode_app_id() > 0 ? app_mode_app_id() : RECORDER);
}

void app_short_card_lost() {
  printk("Illegal operation: Remove card during IO/busy");
  uint8_t id = 0;
  // Slot ids count from 1: id 2 posts 0x00010101.
  if (app_get_pending_card_slot(&id) && id > 0)
    hmsg_post(0x00010001u | static_cast<uint32_t>(id - 1) << 8);
  else
    app_check_card_status();
}

bool app_short_display_event(uint32_t word, uint32_t more) {
  return word == 0x120000u || word == more || (word >= 0x12000au && word <= 0x120014u);
}

void app_short_display(int self, uint32_t word) {
  if (app_table[self]->flags & APP_IDLE)
    app_standin("the display-event routine");
  else
    status_set(S_DEFERRED_MESSAGE, word);
}
