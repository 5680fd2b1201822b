// Application 13 "Firmfl": the firmware question, the update through the asynchronous operations and
// its end. The preferences become the car defaults only once the update has succeeded: a failed or
// refused update leaves them as the user had them.
#include "app_fw_update.h"

#include "app_rec_main.h"
#include "app_short.h"
#include "src/app/app.h"
#include "src/app/app_card.h"
#include "src/app/app_pref.h"
#include "src/app/app_standins.h"
#include "src/app/ui/app_dialog.h"
#include "src/mw/mw_asyncop.h"
#include "src/mw/mw_neighbours.h"
#include "src/system/printk.h"

namespace {

constexpr int SELF = 13, POWER_OFF = 12;
constexpr uint32_t PRIV_QUESTION = 0x1, PRIV_RUNNING = 0x2;
constexpr uint32_t STR_QUESTION = 320, STR_YES = 41, STR_NO = 42;
constexpr uint32_t HMSG_DONE = MW_HMSG_OP_DONE, HMSG_FAILED = MW_HMSG_OP_FAILED, CARD_LOST_IN_IO = 0xf0010001u,
                   CARD_CHANGED = 0xf0020003u, CARD_REMOVED = 0xf0020004u, PLAYER_STOP = 304;
constexpr uint32_t GFX_LANGUAGE = 0xB5000009u;

int yes();
int no();
app_dialog_item g_yes{STR_YES, yes}, g_no{STR_NO, no};
// The question opens on YES, where the dialog's first selection is drawn.
app_dialog g_question{2, STR_QUESTION, 2, 0, 0, {&g_yes, &app_dialog_spacer, &g_no}};
// The firmware file's path for the operation (it reads the name when its turn comes).
char16_t g_path[32];
int g_running;

app_record& self() { return *app_table[SELF]; }
uint32_t& priv() { return self().state; }

void leave() { app_short_leave(SELF); }

void end_wait() {
  app_timer_unregister(4, rec_wait_indicator);
  self().flags &= ~APP_BUSY;
  status_set(S_FW_UPDATE_PENDING, 0);
}

void failed() {
  priv() &= ~(PRIV_QUESTION | PRIV_RUNNING);
  g_running = 0;
  end_wait();
  app_process_pending_events();
  leave();
}

int yes() {
  priv() = (priv() & ~PRIV_QUESTION) | PRIV_RUNNING;
  app_timer_register(4, rec_wait_indicator);
  self().flags |= APP_BUSY;
  const char* name = APP_MARKER_FILE;
  int n = 0;
  g_path[n++] = static_cast<char16_t>('A' + status_get(S_MARKER_DRIVE));
  g_path[n++] = u':';
  g_path[n++] = u'\\';
  while (*name && n < static_cast<int>(sizeof g_path / sizeof g_path[0]) - 1)
    g_path[n++] = static_cast<char16_t>(*name++);
  g_path[n] = 0;
  g_running = 1;
  printk("Firmfl: programming the firmware file");
  if (mw_async_op_cmd(MW_AOP_FW_UPDATE, 0, reinterpret_cast<uintptr_t>(g_path)) < 0) failed();
  return 0;
}

int no() {
  priv() &= ~PRIV_QUESTION;
  self().flags &= ~APP_BUSY;
  status_set(S_FW_UPDATE_PENDING, 0);
  leave();
  return 0;
}

// The update has programmed every image: the preferences start again from the car defaults, saved
// over the preference record (the default image beside it, with the G-sensor's calibration, stays),
// and the camera powers off.
void succeeded() {
  priv() &= ~PRIV_RUNNING;
  g_running = 0;
  end_wait();
  app_pref_car_defaults();
  app_device().graphics(GFX_LANGUAGE, pref_get(P_LANGUAGE), 0);
  app_pref_save();
  self().switch_to(POWER_OFF);
}

}   // namespace

int fw_update_start() {
  app_record& r = self();
  r.flags |= APP_INITIALISED | APP_STARTED | APP_IDLE;
  printk("app %d (Firmfl) starts", SELF);
  app_standin("output ready");
  status_set(S_FW_UPDATE_PENDING, 1);
  r.flags |= APP_NO_SWITCH;
  priv() |= PRIV_QUESTION;
  g_question.current = g_question.selected = 0;
  app_dialog_open(&g_question);
  return 0;
}

int fw_update_on_message(uint32_t word) {
  if (app_check_started(SELF) < 0) return -1;
  if ((priv() & PRIV_QUESTION) && app_dialog_on_message(&g_question, word) == 0) return 0;
  if (app_short_display_event(word)) {
    app_short_display(SELF, word);
    return 0;
  }
  switch (word) {
    case HMSG_DONE:
      if (g_running && (self().flags & APP_IDLE)) succeeded();
      return 0;
    case HMSG_FAILED:
      if (g_running) failed();
      return 0;
    case CARD_LOST_IN_IO: app_short_card_lost(); [[fallthrough]];
    case CARD_CHANGED:
    case CARD_REMOVED:
      // The update itself goes on (it reports its end); the question is gone with the card.
      if (g_running) return 0;
      status_set(S_FW_UPDATE_PENDING, 0);
      app_dialog_close();
      priv() &= ~PRIV_QUESTION;
      self().flags &= ~APP_BUSY;
      app_player_control(PLAYER_STOP, 0);
      leave();
      return 0;
    default: return 0;
  }
}

int fw_update_stop() {
  if (priv() & PRIV_QUESTION) app_dialog_close();
  priv() &= ~PRIV_QUESTION;
  self().flags &= ~APP_NO_SWITCH;
  uint32_t mode = pref_get(P_SYSTEM_MODE);
  if (mode == 3 || mode == 4) app_standin("the output refresh");
  return 0;
}

void fw_update_reset() {
  g_running = 0;
  g_path[0] = 0;
}
