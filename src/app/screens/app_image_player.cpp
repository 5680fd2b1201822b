// The image player. Its start asks for the photo playback mode; the mode's ready word (7) shows the
// list's current photo. Each photo is opened in the photo player turned by its EXIF orientation at
// zoom 100, and the player's word for it (shown or not) ends the decode: no other photo is asked for
// before it. A photo that cannot be read is walked over; a list with none readable, and a photo the
// player could not show, send the player back. OK starts and stops the slide show: the next photo at
// every tick of timer 5, ended once the show comes round to the photo it began at (unless the repeat
// preference is set) or a photo fails. "DELETE FILE?" deletes the photo shown; a locked one is only
// reported.
#include "app_image_player.h"

#include <cstring>

#include "src/app/app.h"
#include "src/app/app_pref.h"
#include "src/app/app_services.h"
#include "src/app/app_standins.h"
#include "src/app/ui/app_dialog.h"
#include "src/app/ui/app_list_view.h"
#include "src/app/ui/app_osd_text.h"
#include "src/app/ui/app_player_services.h"
#include "src/app/ui/app_util.h"
#include "app_player_common.h"
#include "src/mw/dmf/dmf.h"
#include "src/system/printk.h"

namespace {

constexpr int SELF = APP_IMAGE_PLAYER, APP_THUMBNAILS = 0x1b;
constexpr int32_t PHOTOS = 0;
constexpr int NAME = 64;
constexpr uint32_t KEY = 0xfffe0000u, RELEASE = 0xfffea000u;
constexpr uint32_t KEY_BACK = KEY + 0x00, KEY_PROTECTED = KEY + 0x01, KEY_UP = KEY + 0x02, KEY_DOWN = KEY + 0x03,
                   KEY_DELETE_A = KEY + 0x0e, KEY_DELETE_B = KEY + 0x10, KEY_OK = KEY + 0x11,
                   KEY_OSD_LEVEL = KEY + 0x1c, KEY_THUMBNAILS = KEY + 0x35;
constexpr uint32_t MODE_READY = 7, SHOWN = 0x40040008u, NOT_SHOWN = 0x40040009u, CARD_CHECKED = 0xf0020003u,
                   CARD_REMOVED = 0xf0020004u, OUTPUT_CHANGED = 0xf0030500u;
constexpr uint32_t HIDE_ALL = 0xB5000014u, UPDATE = 0xB5000019u, PANEL_SETTING = 0xB7000019u;
constexpr uint32_t PHOTO_PLAYBACK = 0x20000000u;
constexpr int32_t OP_STOP = 304;
constexpr uint32_t STR_YES = 41, STR_NO = 42, STR_OK = 308, STR_DELETE_FAILED = 334;
constexpr int NOTICE_CARD_PROTECTED = 7;
constexpr app_field P_SLIDE_REPEAT{0x7a, 1};
// The private word: the slide show, the message box, the delete question, the delete, a decode asked
// for and not yet answered.
constexpr uint32_t PRIVATE_SLIDES = 0x1, PRIVATE_RESULT = 0x4, PRIVATE_ASK = 0x8, PRIVATE_DELETING = 0x10,
                   PRIVATE_DECODING = 0x20;
// The turn codes of the rotation indexes 0-3 (EXIF orientation 1, 6, 3, 8).
constexpr uint32_t TURNS[4] = {0, 0x1000, 0x3000, 0x2000};
constexpr uint32_t ZOOM_WHOLE = 100;

image_player_state g_state;

constexpr player_app P{SELF};
app_record& self() { return P.rec(); }
constexpr auto gfx = player_gfx;
bool decoding() { return self().state & PRIVATE_DECODING; }
bool sliding() { return self().state & PRIVATE_SLIDES; }

void show_name() {
  player_show_name(g_state.path);
  app_show_zoom_ratio(g_state.zoom);
}

bool step_list(char16_t* path, bool forward) { return player_step_list(PHOTOS, path, forward); }

constexpr auto leave_to = player_leave_to;

// ---- The slide show ----
void slide_tick(int why);
// The show ends: its fade cleared and the photo shown again, or, leaving, cleared without a decode.
void end_slides(bool leaving = false) {
  self().state &= ~PRIVATE_SLIDES;
  player_fade(leaving ? -1 : 0, leaving ? -1 : 0);
  app_timer_unregister(5, slide_tick);
  if (!decoding()) self().flags &= ~APP_BUSY;
}
void slide_tick(int why) {
  if (why != APP_TIMER_TICK || !sliding()) return;
  if (image_player_show(1) < 0) {
    end_slides();
    return;
  }
  // Once round: the start photo shown again ends the show.
  if (P.ready() && pref_get(P_SLIDE_REPEAT) == 0 &&
      memcmp(g_state.path, g_state.slide_start, sizeof g_state.path) == 0) {
    end_slides();
    app_process_pending_events();
  }
}
void ok_key() {
  if (sliding()) {
    end_slides();
    image_player_show(0);
  } else if (QMP_dmf_get_file_amount(PHOTOS) < 2) {
    // One photo makes no show.
  } else if (decoding()) {
    printk("The previous jpeg has not decoded yet, Cannot doing slide show");
  } else {
    self().state |= PRIVATE_SLIDES;
    player_fade(0xff, 1000);
    if (image_player_show(0) < 0) {
      end_slides();
    } else {
      memcpy(g_state.slide_start, g_state.path, sizeof g_state.slide_start);
      app_timer_register(5, slide_tick);
    }
  }
  if (!decoding()) {
    self().flags &= ~APP_BUSY;
    app_process_pending_events();
  }
}

// Back to where the photo was chosen: the previous application, or the return-to word when another
// application is current.
void back() {
  if (sliding()) end_slides();
  if (!decoding()) self().flags &= ~APP_BUSY;
  player_back(P);
}

// ---- Deleting ----
int delete_yes();
int close_dialog();
app_dialog_item g_yes{STR_YES, delete_yes}, g_no{STR_NO, close_dialog}, g_ok{STR_OK, close_dialog};
player_delete g_delete =
    player_delete_dialogs(PHOTOS, PRIVATE_ASK, PRIVATE_RESULT, PRIVATE_DELETING, 4, &g_yes, &g_no, &g_ok);

int close_dialog() {
  if (player_delete_close(P, g_delete)) image_player_show(0);
  gfx(UPDATE, 0, 0);
  return 0;
}
int delete_yes() {
  player_delete_yes(P, g_delete, g_state.path);
  return 0;
}
void delete_ended(bool done) {
  if (done) app_show_delete_progress(1, 1);
  if (!player_delete_end(P, g_delete, done)) return;
  if (QMP_dmf_get_file_amount(PHOTOS) <= 0) {
    back();
    return;
  }
  image_player_show(0);
  gfx(UPDATE, 0, 0);
}
void ask_delete() {
  if (!player_delete_allowed(P) || decoding() || P.dialog_open()) return;
  player_delete_open(P, g_delete, g_delete.ask, PRIVATE_ASK);
  if (sliding()) end_slides();
  self().flags &= ~APP_BUSY;
  app_process_pending_events();
}

// ---- The record ----
int on_message(uint32_t word) {
  int answer = 0;
  // Only the delete's result counts while it runs (and the exit request).
  if (player_words_first(P, g_delete, word, "Image Player", delete_ended, back, &answer)) return answer;
  switch (word) {
    case MODE_READY:
      if (P.ready()) return 0;
      self().flags |= APP_IDLE;
      app_device().display(PANEL_SETTING, 0, 0);
      image_player_show(0);
      return 0;
    case KEY_UP:
    case KEY_DOWN:
      if (!sliding() && !P.dialog_open()) image_player_show(word == KEY_UP ? 2 : 1);
      return 0;
    case KEY_BACK: back(); return 0;
    case KEY_PROTECTED:
      if (!P.has_child() && status_get(S_CARD_WRITE_PROTECTED) != 0) app_show_notice(NOTICE_CARD_PROTECTED, 1);
      return 0;
    case KEY_DELETE_A:
    case KEY_DELETE_B: ask_delete(); return 0;
    // The panel's OK is its record key, taken when it is let go, as in the grid.
    case KEY_OK:
    case RELEASE + 0x0c:
      if (P.ready() && !P.dialog_open()) ok_key();
      return 0;
    case KEY_OSD_LEVEL: app_standin("the on-screen display's level stepped"); return 0;
    case KEY_THUMBNAILS: leave_to(APP_THUMBNAILS); return 0;
    case CARD_CHECKED:
      if (P.ready()) back();
      return 0;
    case CARD_REMOVED: back(); return 0;
    case OUTPUT_CHANGED: app_output_event(0x120012u); return 0;
    case SHOWN:
      show_name();
      app_device().reset_layout();
      if (!sliding()) self().flags &= ~APP_BUSY;
      self().state &= ~PRIVATE_DECODING;
      if (P.ready()) app_process_pending_events();
      gfx(UPDATE, 0, 0);
      return 0;
    case NOT_SHOWN:
      self().flags &= ~APP_BUSY;
      self().state &= ~PRIVATE_DECODING;
      back();
      return 0;
    default: break;
  }
  player_other_word(P, word, back);
  return 0;
}

int start() {
  if (player_first_start(P, PHOTO_PLAYBACK)) g_state.rotation = 0;
  if (P.ready()) show_name();   // back from an overlay
  app_timer_register(1, app_battery_timer_handler);
  return 0;
}

int stop() {
  app_record& r = self();
  gfx(HIDE_ALL, 0, 0);
  app_device().reset_layout();
  app_timer_unregister(1, app_battery_timer_handler);
  if (!(r.flags & APP_IDLE)) {
    // Being left: the photo and the show stop, a dialog closes.
    r.flags &= ~APP_BUSY;
    r.state &= ~(PRIVATE_DECODING | PRIVATE_RESULT | PRIVATE_ASK);
    player_control(OP_STOP, 0);
    player_delete_abandon(P, g_delete);
    if (sliding()) end_slides(true);
  }
  return 0;
}

}   // namespace

int image_player_show(int which) {
  if (!P.ready()) {
    if (!sliding()) printk("QMP_config has not complete.");
    return -1;
  }
  if (decoding()) {
    printk("The previous jpeg has not decoded yet.");
    return -1;
  }
  char16_t path[NAME] = {};
  if (QMP_dmf_get_cur_file(PHOTOS, path, NAME) < 0 || !path[0]) QMP_dmf_get_first_file(PHOTOS, path, NAME);
  bool forward = which != 2;
  bool have = path[0] != 0;
  if (have && which != 0) have = step_list(path, forward);
  // A photo whose information cannot be read is walked over, at most once round the list.
  app_media_info info{};
  int n = QMP_dmf_get_file_amount(PHOTOS);
  for (int tries = 0; have && app_get_media_info(path, &info) != 0; tries++)
    have = tries < n && step_list(path, forward);
  if (!have) {
    printk("No valid files.");
    self().flags &= ~APP_BUSY;
    back();
    return -1;
  }
  QMP_dmf_set_cur_file(PHOTOS, path);
  player_photo_setup(info);
  g_state.zoom = int32_t(ZOOM_WHOLE);
  g_state.pan_step = int32_t(info.height / 32 + 3) & ~3;
  g_state.rotation = g_state.stored_rotation = player_rotation_index(info.orientation);
  memcpy(g_state.path, path, sizeof g_state.path);
  printk("Start playing a photo of %ux%u", unsigned(info.width), unsigned(info.height));
  const app_device_ops& d = app_device();
  if (!d.play_open || d.play_open(path, int32_t(TURNS[g_state.rotation & 3] + ZOOM_WHOLE)) != 0) {
    back();
    return -1;
  }
  self().flags |= APP_BUSY;
  self().state |= PRIVATE_DECODING;
  return QMP_dmf_get_cur_id(PHOTOS);
}

const image_player_state& image_player() { return g_state; }

void app_image_player_install() {
  player_install(P, on_message, start, stop);
  image_player_reset();
}

void image_player_reset() {
  g_state = {};
  g_delete.result.title = STR_DELETE_FAILED;
}
