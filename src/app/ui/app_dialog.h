// The modal dialog every application asks its user through (a title and up to three buttons on fixed
// graphic objects, driven by the keys its owner passes on) and the wait box (a title and a row of
// progress dots an application advances while a long operation runs).
#pragma once

#include <cstdint>

struct app_dialog_item {
  uint32_t text;      // string id of the button
  int (*handler)();   // run when the button is chosen; its result is ignored
};
// The spacer of a two-button dialog's middle slot: a blank and a handler that does nothing.
extern app_dialog_item app_dialog_spacer;
constexpr uint32_t APP_STRING_BLANK = 30;

struct app_dialog {
  uint32_t type;    // 1 one button (item 2), 2 two (items 0 and 2), 3 three
  uint32_t title;   // string id
  uint32_t count;
  uint32_t current;    // the button OK acts on
  uint32_t selected;   // the highlighted one (kept equal to current)
  app_dialog_item* items[3];
};

struct app_wait_box {
  uint32_t title;
  uint32_t dots;
  uint32_t step;
  uint32_t phases;   // the animated title's phases (app_show_processing_text)
  uint32_t phase;
  app_dialog_item* items[3];
};

// Colours a graphic object (foreground, background).
void app_set_colour(uint32_t object, uint32_t fg, uint32_t bg);

int app_dialog_open(app_dialog* d);
int app_dialog_close();
// 0 consumed, -1 for the caller to handle, or the parent application's answer to a forwarded word.
int app_dialog_on_message(app_dialog* d, uint32_t word);
// The setup menu's objects instead of the standard ones until the next close.
void app_dialog_set_menu_style(int on);

int app_wait_box_open(app_wait_box* b);
void app_wait_box_step(app_wait_box* b);
int app_wait_box_close(app_wait_box* b);
void app_show_processing_text(app_wait_box* b);

// Back to the state of a start (tests).
void app_dialog_reset();
