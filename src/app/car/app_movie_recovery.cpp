// Application 14 "mvrecover": the recovery question over the application the card check found the
// unfinished movie under, the repair with the waiting indicator, and the result dialog. The repair
// runs only on the user's YES, and the result waits for its SET: nothing answers for the user.
#include "app_movie_recovery.h"

#include "app_rec_main.h"
#include "app_short.h"
#include "src/app/app.h"
#include "src/app/app_pref.h"
#include "src/app/app_standins.h"
#include "src/app/ui/app_dialog.h"
#include "src/mw/mw_index.h"
#include "src/system/bootparam.h"
#include "src/system/hmsg.h"
#include "src/system/printk.h"

namespace {

// Leads the user through question, repair and result, with the phase kept as bits in the
// application record's state word. movie_recovery_start opens the question, and
// movie_recovery_on_message passes words to the open dialog, whose items call yes, no or set. yes
// starts the repair and returns; the end comes back later as a message and show_result opens the
// second dialog. The pending-recovery status is cleared by no and show_result, and
// movie_recovery_stop drops the recovery if it is still set.
constexpr int SELF = 14;
constexpr uint32_t PRIV_REPAIRING = 0x1, PRIV_QUESTION = 0x2, PRIV_RESULT = 0x4;
constexpr uint32_t STR_QUESTION = 340, STR_DONE = 341, STR_FAILED = 342, STR_NO_CARD = 40, STR_YES = 41, STR_NO = 42,
                   STR_SET = 43;
constexpr uint32_t REPAIRED = 0x40090000u, REPAIRED_TOO = 0x40030002u, REPAIR_FAILED = 0x40090001u,
                   CARD_LOST_IN_IO = 0xf0010001u, CARD_GONE = 0xf0020001u, CARD_REMOVED = 0xf0020004u,
                   DISPLAY_MORE = 0x120001u;
constexpr int32_t MODE_PICTURE = 7;
constexpr uint32_t RECOVERY_TRANSIT = 0x90080000u, IDX_DROP = 0xb4000007u;

int yes();
int no();
int set();
app_dialog_item g_yes{STR_YES, yes}, g_no{STR_NO, no}, g_set{STR_SET, set};
app_dialog g_question{2, STR_QUESTION, 2, 0, 0, {&g_yes, &app_dialog_spacer, &g_no}};
// SET sits at index 2 behind two spacers, so the selection starts there. show_result replaces the
// title before it opens the dialog.
app_dialog g_result{1, STR_DONE, 1, 2, 2, {&app_dialog_spacer, &app_dialog_spacer, &g_set}};

app_record& self() { return *app_table[SELF]; }
uint32_t& priv() { return self().state; }
bool ready() { return self().flags & APP_IDLE; }

void leave() { app_short_leave(SELF); }

int yes() {
  // The casts make the bytes signed: 0xff reads as -1 and counts as no card, where 255 would pass
  // the test.
  if (static_cast<int8_t>(status_get(S_ACTIVE_SLOT)) <= 0 || static_cast<int8_t>(status_get(S_CARD_STATE)) <= 0) {
    // Cleared before the card-loss word is sent, so that movie_recovery_on_message does not offer
    // that word to the question but goes on to the no-card result.
    priv() &= ~PRIV_QUESTION;
    app_current()->on_message(CARD_LOST_IN_IO);
    return 0;
  }
  self().flags |= APP_BUSY | APP_NO_SWITCH;
  // Set before the repair is started, because the messages that report its end are ignored without
  // this bit.
  priv() = (priv() & ~PRIV_QUESTION) | PRIV_REPAIRING;
  app_timer_register(4, rec_wait_indicator);
  app_standin("the recorder's preparation for the repair");
  printk("mvrecover: repairing the unfinished movie");
  // A refused start is posted as a message, so it takes the same way to the result dialog as a
  // repair that fails later, after yes has returned.
  if (app_device().recorder(APP_REC_MOVIE_RECOVER, nullptr, 0) < 0) hmsg_post(REPAIR_FAILED);
  return 0;
}

// Runs for the NO item and also when the card goes while the question is open. Clearing the
// pending status here keeps movie_recovery_stop from dropping the recovery a second time.
int no() {
  self().flags &= ~(APP_BUSY | APP_NO_SWITCH);
  priv() &= ~(PRIV_QUESTION | PRIV_RESULT);
  app_dialog_close();
  status_set(S_RECOVERY_PENDING, 0);
  mw_index_func(IDX_DROP, 0, 0);
  app_process_pending_events();
  leave();
  return 0;
}

// Leaves the pending status alone, since show_result cleared it before this item could be chosen.
int set() {
  self().flags &= ~APP_NO_SWITCH;
  priv() &= ~PRIV_RESULT;
  app_dialog_close();
  app_device().reset_layout();
  app_process_pending_events();
  leave();
  return 0;
}

// The repair's end (or the card's loss during it): the waiting indicator goes, the result stays
// until SET.
void show_result(uint32_t title) {
  // The end of the repair as a line, for the one who watches the console (the dialog only shows it).
  printk("mvrecover: %s", title == STR_DONE     ? "the movie repaired"
                          : title == STR_FAILED ? "the repair failed"
                                                : "the card went during the repair");
  priv() = (priv() & ~PRIV_REPAIRING) | PRIV_RESULT;
  app_timer_unregister(4, rec_wait_indicator);
  status_set(S_RECOVERY_PENDING, 0);
  // Only the busy flag goes here; APP_NO_SWITCH stays until the user answers with SET.
  self().flags &= ~APP_BUSY;
  g_result.title = title;
  // The dialog object is used again for each result, so its selection is put back on SET every
  // time.
  g_result.current = g_result.selected = 2;
  app_dialog_open(&g_result);
}

}   // namespace

int movie_recovery_start() {
  app_record& r = self();
  r.flags |= APP_INITIALISED | APP_STARTED | APP_IDLE | APP_NO_SWITCH;
  printk("app %d (mvrecover) starts", SELF);
  // Assigned, not added, so phase bits left from an earlier run are gone.
  priv() = PRIV_QUESTION;
  app_device().rec_transit(MODE_PICTURE, RECOVERY_TRANSIT);
  // The question opens on YES, where the dialog's first selection is drawn.
  g_question.current = g_question.selected = 0;
  app_dialog_open(&g_question);
  return 0;
}

int movie_recovery_on_message(uint32_t word) {
  if (app_check_started(SELF) < 0) return -1;
  bool dialog = priv() & (PRIV_QUESTION | PRIV_RESULT);
  // Taken before the dialog can see it: an open question is answered as NO, while a result stays
  // up until SET.
  if (dialog && word == CARD_GONE) {
    if (priv() & PRIV_QUESTION) no();
    return 0;
  }
  // An answer of 0 means the dialog has used the word. Other words go on to the display events and
  // then to the switch.
  if (dialog && app_dialog_on_message((priv() & PRIV_QUESTION) ? &g_question : &g_result, word) == 0) return 0;
  if (app_short_display_event(word, DISPLAY_MORE)) {
    app_short_display(SELF, word);
    return 0;
  }
  switch (word) {
    case REPAIRED:
    case REPAIRED_TOO:
      // show_result clears the repairing bit, so a second report of the same repair, or a late
      // one, is dropped here.
      if (!(priv() & PRIV_REPAIRING) || !ready()) return 0;
      if (bp_exists("thm_mode", "auto") && pref_get(P_FILE_SYSTEM) == 0) app_standin("the repaired movie's thumbnail");
      show_result(STR_DONE);
      return 0;
    case REPAIR_FAILED:
      if ((priv() & PRIV_REPAIRING) && ready()) show_result(STR_FAILED);
      return 0;
    case CARD_LOST_IN_IO:
      app_short_card_lost();
      status_set(S_FW_UPDATE_PENDING, 0);
      // No repairing bit is asked for, because yes sends this word before a repair has begun.
      if (ready()) show_result(STR_NO_CARD);
      return 0;
    // Unlike a loss during input or output, a removal that the dialog does not take closes it and
    // leaves at once, without a result to confirm.
    case CARD_REMOVED:
      status_set(S_FW_UPDATE_PENDING, 0);
      self().flags &= ~APP_NO_SWITCH;
      priv() &= ~PRIV_RESULT;
      app_dialog_close();
      app_process_pending_events();
      leave();
      return 0;
    default: return 0;
  }
}

int movie_recovery_stop() {
  self().flags &= ~(APP_BUSY | APP_NO_SWITCH);
  priv() &= ~(PRIV_QUESTION | PRIV_RESULT);
  app_dialog_close();
  app_timer_unregister(4, rec_wait_indicator);
  // Still 1 when the application ends without an answer or before a repair has reported, for
  // example after a card removal. The recovery is then dropped just as for NO.
  if (status_get(S_RECOVERY_PENDING) == 1) {
    status_set(S_RECOVERY_PENDING, 0);
    mw_index_func(IDX_DROP, 0, 0);
  }
  uint32_t code = pref_get(P_VIDEO_RESOLUTION);
  if (code == 15 || code == 16) app_standin("the output's OSD configuration");
  app_standin("the main loop's timer-1 idle callback");
  return 0;
}
