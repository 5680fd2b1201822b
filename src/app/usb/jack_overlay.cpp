// Application 42, the jack chooser: three choices laid over the application that received the jack
// event, whose words it hands on. OK gives the parent the output event of the choice and closes the
// chooser. The board has no OK key of its own: the panel's OK arrives as the record key and chooses too.
#include "src/app/app.h"
#include "src/app/app_pref.h"
#include "src/app/app_standins.h"
#include "src/system/printk.h"
#include "usb_mode.h"

namespace {

constexpr uint32_t KEY_UP = 0xfffe0000u, KEY_DOWN = 0xfffe0001u, KEY_OK = 0xfffe0011u, KEY_RECORD = 0xfffe000cu;
constexpr uint32_t IGNORED[] = {0xfffe0002u, 0xfffe0003u, 0xfffe000du, 0xfffe000eu, 0xfffe0010u};
constexpr uint32_t WORD_BACK = 0x120001u;
constexpr uint32_t OBJ_FIRST = 210, OBJ_LAST = 213, OBJ_ROWS = 218, OBJ_ROWS_LAST = 225, OBJ_MARK = 218, OBJ_TEXT = 223;
constexpr uint32_t GFX_COLOUR = 0xB5000013u, GFX_HIDE_ALL = 0xB5000014u;
constexpr int CHOICES = 3;
// The output event and the pending-event kind (status 0x9c) of each choice.
constexpr uint32_t CHOSEN_EVENT[CHOICES] = {0x120000u, 0x120012u, 0x12000eu};
constexpr uint32_t CHOSEN_KIND[CHOICES] = {1, 2, 3};
constexpr uint32_t MEDIA_SCAN_DONE = 2;

int g_choice;

app_record& me() { return *app_table[JACK_APP]; }

void colour(uint32_t object, uint32_t fg, uint32_t bg) {
  const uintptr_t pair[2] = {fg, bg};
  app_device().graphics(GFX_COLOUR, object, reinterpret_cast<uintptr_t>(pair));
}
void paint(int choice, bool highlighted) {
  uint32_t c = static_cast<uint32_t>(choice);
  if (highlighted) {
    colour(OBJ_TEXT + c, 15, 1);
    colour(OBJ_MARK + c, 15, 15);
  } else {
    colour(OBJ_TEXT + c, 237, 7);
    colour(OBJ_MARK + c, 236, 236);
  }
}

void move(int by) {
  paint(g_choice, false);
  g_choice = (g_choice + by + CHOICES) % CHOICES;
  paint(g_choice, true);
}

int hand_to_parent(uint32_t word) {
  int parent = me().parent;
  if (parent <= 0 || parent >= APP_COUNT || parent == JACK_APP) return 0;
  return app_table[parent]->on_message(word);
}

void choose() {
  if (status_get(S_STORAGE_STATE) < MEDIA_SCAN_DONE) return;
  status_set(S_AUDIO_ROUTE, CHOSEN_KIND[g_choice]);
  hand_to_parent(CHOSEN_EVENT[g_choice]);
  if (me().flags & APP_IDLE) me().switch_to(me().parent);
}

bool ignored(uint32_t word) {
  for (uint32_t k : IGNORED)
    if (k == word) return true;
  return false;
}

}   // namespace

int jack_overlay_start() {
  app_record& r = me();
  r.flags |= APP_INITIALISED | APP_STARTED;
  for (uint32_t o = OBJ_FIRST; o <= OBJ_LAST; o++) app_obj_show(o);
  for (uint32_t o = OBJ_ROWS; o <= OBJ_ROWS_LAST; o++) app_obj_show(o);
  paint(g_choice, true);
  r.flags |= APP_IDLE;
  app_standin("the overlay-entry routine");
  app_standin("the video player's zoom repeat callbacks off timer 2");
  return 0;
}

int jack_overlay_stop() {
  app_device().graphics(GFX_HIDE_ALL, 0, 0);
  me().flags &= ~APP_IDLE;
  app_standin("the overlay-exit routine");
  return 0;
}

int jack_overlay_on_message(uint32_t word) {
  if (app_check_started(JACK_APP) < 0) return -1;
  switch (word) {
    case KEY_UP:
      app_beep(2);
      move(-1);
      return 0;
    case KEY_DOWN:
      app_beep(2);
      move(1);
      return 0;
    case KEY_OK:
    case KEY_RECORD:
      app_beep(2);
      choose();
      return 0;
    case WORD_BACK: me().switch_to(me().parent); return 0;
    default: break;
  }
  if (ignored(word)) return 0;
  return hand_to_parent(word);
}

int jack_overlay_choice() { return g_choice; }
void jack_overlay_reset() { g_choice = 0; }
