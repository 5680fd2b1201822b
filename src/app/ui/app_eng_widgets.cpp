// The engineering menu's widget applications: each edits the menu's current item (or a group of
// preferences) over the menu, takes the keys while it is current and goes back to the menu with OK or
// the menu key. The slider steps a value along a bar, the date editor sets the clock, the exposure-bias
// editor previews each step at once, the panel editor adjusts the panel's three picture values, and the
// two confirmations format the storage and ask for the preferences' reset.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "app_eng_menu.h"
#include "src/app/app.h"
#include "src/app/app_card.h"
#include "src/app/app_pref.h"
#include "src/app/app_services.h"
#include "src/app/app_standins.h"
#include "src/app/ui/app_desktop.h"
#include "src/app/ui/app_dialog.h"
#include "src/app/ui/app_util.h"
#include "src/drivers/soc/calendar.h"
#include "src/system/printk.h"

namespace {

// Application ids, used as indexes into app_table. They must stay in step with the records there,
// because install and to_parent look the records up by these numbers.
constexpr int APP_SLIDER = 5, APP_DATE = 6, APP_ENCODER = 7, APP_EV = 8, APP_PANEL = 9, APP_FORMAT = 10, APP_RESET = 11;
constexpr uint32_t KEY_UP = 0xfffe0000u, KEY_DOWN = 0xfffe0001u, KEY_LEFT = 0xfffe0002u, KEY_RIGHT = 0xfffe0003u,
                   KEY_MENU = 0xfffe0010u, KEY_OK = 0xfffe0011u, KEY_RECORD = 0xfffe000cu;
// The two answers to a format in progress. Only format_on_message reads them, and only while
// g_formatting is set.
constexpr uint32_t HMSG_DONE = 0x40060000u, HMSG_FAILED = 0x40060001u;
constexpr uint32_t SET_SIZE = 0xB500000Fu;
constexpr uint32_t TEXT_NORMAL_FG = 1, TEXT_NORMAL_BG = 2, TEXT_HIGH_FG = 1, TEXT_HIGH_BG = 6;

// Strings: the widgets' rewritten slots and the confirmations' texts.
constexpr uint32_t STR_VALUE = 279, STR_DATE_FIELD = 303, STR_OK = 308, STR_CAUTION = 309, STR_FORMAT_DONE = 310,
                   STR_FORMAT_FAILED = 311, STR_RESET_ASK = 312, STR_AFTER_REBOOT = 313, STR_PROCESSING = 330,
                   STR_SET = 43, STR_YES = 41, STR_NO = 42;
// Objects: the slider's title, frame, bar and value; the date fields (280-284) with their highlight
// frames (260-264); the bias editor's title and frame; the panel's three rows.
constexpr uint32_t OBJ_SLIDER_TITLE = 227, OBJ_SLIDER_FRAME = 228, OBJ_SLIDER_BAR = 237, OBJ_SLIDER_VALUE = 238,
                   OBJ_DATE_FRAME = 260, OBJ_DATE_FIELD = 280, OBJ_EV_TITLE = 286, OBJ_EV_FRAME = 287,
                   OBJ_PANEL_ROW = 288;
// DATE_FIELDS covers year, month, day, hour and minute. The seconds have no field on the screen
// and are carried along unseen in date_state.
constexpr uint32_t SLIDER_W = 480, SLIDER_H = 40, DATE_FIELDS = 5, PANEL_ROWS = 3;

// The record key counts as OK in the widgets. Other words pass unchanged, so a word handed on to
// the parent is still the one that came in.
uint32_t key_of(uint32_t word) { return word == KEY_RECORD ? KEY_OK : word; }
void colour(uint32_t o, bool high) {
  app_set_colour(o, high ? TEXT_HIGH_FG : TEXT_NORMAL_FG, high ? TEXT_HIGH_BG : TEXT_NORMAL_BG);
}
// Hands a word the widget has no use for to the parent application and returns its answer. The
// answer is -1 when the parent id is 0 or less, is past the table, or is the application itself;
// without that last test the call would recurse without end.
int to_parent(int self, uint32_t word) {
  int parent = app_table[self]->parent;
  return parent > 0 && parent < APP_COUNT && parent != self ? app_table[parent]->on_message(word) : -1;
}
void start_flags(int self) { app_table[self]->flags |= APP_INITIALISED | APP_STARTED | APP_IDLE; }

// ---- Application 5: the slider ----
struct slider_state {
  // Null when the menu has no current item. The slider then draws nothing and only waits for OK or
  // the menu key.
  eng_menu_item* item;
  // The value under edit. The item itself changes only when OK calls its set.
  uint32_t value;
};
slider_state g_slider;
// Redraws the bar and the value text after each step. The size command gets the addresses of w and
// h, which are local arrays, so they are valid only until this function returns. The second entry
// of each is worked out for a bar of half the size: with 10 values and value 4, the widths are 480
// * 5 / 10 = 240 and 240 * 5 / 10 = 120.
void draw_slider() {
  eng_menu_item* it = g_slider.item;
  uint16_t w[2] = {uint16_t(eng_slider_width(it, g_slider.value, SLIDER_W)),
                   uint16_t(eng_slider_width(it, g_slider.value, SLIDER_W / 2))};
  uint16_t h[2] = {SLIDER_H, SLIDER_H / 2};
  const uintptr_t size[3] = {OBJ_SLIDER_BAR, reinterpret_cast<uintptr_t>(w), reinterpret_cast<uintptr_t>(h)};
  app_device().graphics(SET_SIZE, 0, reinterpret_cast<uintptr_t>(size));
  eng_bind(OBJ_SLIDER_VALUE, it->text(it, g_slider.value));
  eng_show(OBJ_SLIDER_BAR);
  eng_show(OBJ_SLIDER_VALUE);
  eng_update();
}
int slider_start() {
  start_flags(APP_SLIDER);
  g_slider = {eng_menu_current_item(), 0};
  if (!g_slider.item) return 0;
  // An item whose current value lies outside its range starts at 0, so later steps begin from a
  // valid value.
  g_slider.value = g_slider.item->current < g_slider.item->count ? g_slider.item->current : 0;
  eng_bind(OBJ_SLIDER_TITLE, g_slider.item->title_string);
  eng_show(OBJ_SLIDER_TITLE);
  eng_show(OBJ_SLIDER_FRAME);
  draw_slider();
  return 0;
}
int slider_stop() {
  for (uint32_t o : {OBJ_SLIDER_TITLE, OBJ_SLIDER_FRAME, OBJ_SLIDER_BAR, OBJ_SLIDER_VALUE}) eng_hide(o);
  return 0;
}
// Steps stop at both ends instead of wrapping. Nothing reaches the item before OK, so the menu key
// can leave without undoing anything.
int slider_on_message(uint32_t word) {
  if (app_check_started(APP_SLIDER) < 0) return -1;
  eng_menu_item* it = g_slider.item;
  word = key_of(word);
  // Without an item, OK and the menu key still close the widget, so the user is not stuck in it.
  // Other words are swallowed here, since the code below dereferences the item.
  if (!it) {
    if (word == KEY_OK || word == KEY_MENU) eng_widget_done(false);
    return 0;
  }
  switch (word) {
    case KEY_UP:
    case KEY_RIGHT:
      // Written as value + 1 < count so that a count of 0 cannot underflow, as count - 1 would in
      // unsigned arithmetic.
      if (g_slider.value + 1 < it->count) g_slider.value++;
      draw_slider();
      return 0;
    case KEY_DOWN:
    case KEY_LEFT:
      if (g_slider.value > 0) g_slider.value--;
      draw_slider();
      return 0;
    case KEY_OK:
      it->set(it, g_slider.value);
      eng_widget_done(true);
      return 0;
    case KEY_MENU: eng_widget_done(false); return 0;
    default: return to_parent(APP_SLIDER, word);
  }
}

// ---- Application 6: the date and time ----
// The years the clock keeps (a clock outside them is set back to 2013-01-01 within a second).
constexpr uint32_t YEAR_FIRST = 2013, YEAR_LAST = 2030;
struct date_state {
  // Kept 1-based for the display, while calendar_time counts months from 0. date_start adds the 1
  // and the OK key takes it off again.
  uint32_t year, month, day, hour, minute, second;   // month 1-12
  // The field under the cursor: 0 year, 1 month, 2 day, 3 hour, 4 minute, the order of the values
  // in draw_date.
  uint32_t field;
};
date_state g_date;
// Days in a month numbered 1-12, by the Gregorian leap rule: 2016 and 2000 give February 29 days,
// 2014 and 1900 give 28. The remainder keeps the index inside the table whatever month is passed.
uint32_t month_days(uint32_t year, uint32_t month) {
  static constexpr uint8_t DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = year % 400 == 0 || (year % 4 == 0 && year % 100 != 0);
  return month == 2 && leap ? 29 : DAYS[(month - 1) % 12];
}
// Moves one step within lo to hi and rolls over at the ends. Only the sign of by counts, not its
// size. The end is tested before the subtraction because the values are unsigned: wrap(0, -1, 0,
// 4) gives 4 and never computes 0 - 1, and wrap(12, 1, 1, 12) gives 1.
uint32_t wrap(uint32_t v, int by, uint32_t lo, uint32_t hi) {
  if (by > 0) return v >= hi ? lo : v + 1;
  return v <= lo ? hi : v - 1;
}
void draw_date() {
  // The order here fixes the field numbers, the string slots and the objects together: field f
  // uses slot 303 + f and object 280 + f. step_date follows the same order.
  const uint32_t values[DATE_FIELDS] = {g_date.year, g_date.month, g_date.day, g_date.hour, g_date.minute};
  for (uint32_t f = 0; f < DATE_FIELDS; f++) {
    char text[8];
    // The remainder limits the text to four digits, which fits the buffer with its terminator
    // whatever the value is.
    snprintf(text, sizeof text, f == 0 ? "%04u" : "%02u", static_cast<unsigned>(values[f] % 10000));
    eng_set_text(STR_DATE_FIELD + f, text);
    eng_bind(OBJ_DATE_FIELD + f, STR_DATE_FIELD + f);
    colour(OBJ_DATE_FIELD + f, f == g_date.field);
    eng_show(OBJ_DATE_FIELD + f);
  }
  eng_update();
}
int date_start() {
  start_flags(APP_DATE);
  calendar_time now{};
  app_device().get_time(&now);
  uint32_t year = uint32_t(now.year);
  // The seconds read here are written back unchanged when OK sets the clock.
  g_date = {year, uint32_t(now.mon + 1), uint32_t(now.mday), uint32_t(now.hour), uint32_t(now.min), uint32_t(now.sec),
            0};
  // A year or month out of range resets the whole date to 2013-01-01 but leaves the time alone. A
  // negative year from the clock is caught as well, since it becomes a huge unsigned number. This
  // has to come before the day check, which needs a valid year and month.
  if (year < YEAR_FIRST || year > YEAR_LAST || g_date.month < 1 || g_date.month > 12) {
    g_date.year = YEAR_FIRST, g_date.month = 1, g_date.day = 1;
  }
  if (g_date.day < 1 || g_date.day > month_days(g_date.year, g_date.month)) g_date.day = 1;
  if (g_date.hour > 23) g_date.hour = 0;
  if (g_date.minute > 59) g_date.minute = 0;
  eng_show(OBJ_DATE_FRAME);
  draw_date();
  return 0;
}
int date_stop() {
  eng_hide(OBJ_DATE_FRAME);
  for (uint32_t f = 0; f < DATE_FIELDS; f++) eng_hide(OBJ_DATE_FIELD + f);
  return 0;
}
// Steps the field under the cursor by one, each within its own range. The day's range depends on
// the year and month already chosen.
void step_date(int by) {
  date_state& d = g_date;
  switch (d.field) {
    case 0: d.year = wrap(d.year, by, YEAR_FIRST, YEAR_LAST); break;
    case 1: d.month = wrap(d.month, by, 1, 12); break;
    case 2: d.day = wrap(d.day, by, 1, month_days(d.year, d.month)); break;
    case 3: d.hour = wrap(d.hour, by, 0, 23); break;
    default: d.minute = wrap(d.minute, by, 0, 59); break;
  }
  // A new year or month can leave the day past the month's end, so it is pulled back: 31 March
  // stepped to April becomes 30 April, and 29 February 2016 stepped to 2017 becomes 28 February.
  // The earlier day is not remembered when the month is stepped back.
  if (d.day > month_days(d.year, d.month)) d.day = month_days(d.year, d.month);
}
// The arrow keys change only g_date and fall through to the redraw at the end. OK and the menu key
// return before it, because the widget is being left and its objects must not be shown again.
int date_on_message(uint32_t word) {
  if (app_check_started(APP_DATE) < 0) return -1;
  switch (key_of(word)) {
    case KEY_LEFT: g_date.field = wrap(g_date.field, -1, 0, DATE_FIELDS - 1); break;
    case KEY_RIGHT: g_date.field = wrap(g_date.field, 1, 0, DATE_FIELDS - 1); break;
    case KEY_UP: step_date(1); break;
    case KEY_DOWN: step_date(-1); break;
    case KEY_OK: {
      calendar_time t{};
      t.sec = int32_t(g_date.second), t.min = int32_t(g_date.minute), t.hour = int32_t(g_date.hour);
      t.mday = int32_t(g_date.day), t.mon = int32_t(g_date.month) - 1, t.year = int32_t(g_date.year);
      // The weekday is worked out from the edited date, since the one read at the start may no
      // longer fit.
      t.wday = calendar_weekday(t.year, t.mon, t.mday);
      app_device().set_time(&t);
      eng_widget_done(true);
      return 0;
    }
    case KEY_MENU: eng_widget_done(false); return 0;
    default: return to_parent(APP_DATE, word);
  }
  draw_date();
  return 0;
}

// ---- Application 8: the exposure bias ----
constexpr int EV_LAST = 12, EV_ZERO = 6;
struct ev_state {
  // saved is the index when the editor opened, which the menu key puts back.
  int index, saved;
};
ev_state g_ev;
// The bias is shown in the menu's own row: the row's value object is bound to the widget's string
// slot in place of the item's text. The menu therefore has to redraw that row once the editor is
// done.
void draw_ev() {
  static const char* const TEXTS[EV_LAST + 1] = {"-2.0 EV", "-1.7 EV", "-1.3 EV", "-1.0 EV", "-0.7 EV",
                                                 "-0.3 EV", " 0.0 EV", "+0.3 EV", "+0.7 EV", "+1.0 EV",
                                                 "+1.3 EV", "+1.7 EV", "+2.0 EV"};
  eng_set_text(STR_VALUE, TEXTS[g_ev.index]);
  eng_bind(ENG_OBJ_VALUE + eng_menu_current_row(), STR_VALUE);
  eng_update();
}
int ev_start() {
  start_flags(APP_EV);
  // Read as a signed 16-bit number, so a stored 0xffff becomes -1 and falls back to the middle
  // index. The index must be within 0-12 before draw_ev uses it to pick a text.
  int index = int(int16_t(pref_get(P_AE_BIAS)));
  g_ev.index = g_ev.saved = index < 0 || index > EV_LAST ? EV_ZERO : index;
  eng_menu_item* it = eng_menu_current_item();
  eng_bind(OBJ_EV_TITLE, it ? it->title_string : STR_EV_SETTING);
  eng_show(OBJ_EV_TITLE);
  eng_show(OBJ_EV_FRAME);
  draw_ev();
  return 0;
}
int ev_stop() {
  eng_hide(OBJ_EV_TITLE);
  eng_hide(OBJ_EV_FRAME);
  return 0;
}
int ev_on_message(uint32_t word) {
  if (app_check_started(APP_EV) < 0) return -1;
  switch (key_of(word)) {
    case KEY_LEFT:
    case KEY_RIGHT: {
      int step = key_of(word) == KEY_RIGHT ? 1 : -1;
      int next = g_ev.index + step;
      g_ev.index = next < 0 ? 0 : next > EV_LAST ? EV_LAST : next;
      printk("rval = %d, step = %d", g_ev.index, step);
      draw_ev();
      // The preview: the bias applied at once (the applier keeps it in the preference too).
      app_show_exposure_bias(g_ev.index);
      return 0;
    }
    // Swallowed on purpose: through the default case they would go on to the parent application
    // while the editor is still open.
    case KEY_UP:
    case KEY_DOWN: return 0;
    case KEY_OK:
      pref_set(P_AE_BIAS, uint32_t(g_ev.index));
      eng_widget_done(true);
      return 0;
    case KEY_MENU:
      // The preview undone: the bias stored before.
      app_show_exposure_bias(g_ev.saved);
      // Reported as changed even though the edit was dropped, because draw_ev bound the menu row's
      // value to the widget's slot and the row must get its own text back.
      eng_widget_done(true);
      return 0;
    default: return to_parent(APP_EV, word);
  }
}

// ---- Application 9: the panel's picture values ----
constexpr app_field P_PANEL[PANEL_ROWS] = {{0x60, 1}, {0x61, 1}, {0x62, 1}};
// The working copies of the three preferences, in the same order as P_PANEL. The widget shows and
// steps these; the preferences are written only on OK.
constexpr app_field S_PANEL[PANEL_ROWS] = {{0xc8, 1}, {0xc9, 1}, {0xca, 1}};
// The row under the cursor, 0-2, used as the index into both field tables.
uint32_t g_panel_row;
void apply_panel(uint32_t row, int value) {
  // The panel takes the low byte; its picture adjustments are the board's empty operations.
  printk("eng panel: adjustment %lu = %d", static_cast<unsigned long>(row), value & 0xff);
  app_standin("the panel's picture adjustment");
}
void draw_panel() {
  for (uint32_t r = 0; r < PANEL_ROWS; r++) {
    char text[8];
    snprintf(text, sizeof text, "%3u", static_cast<unsigned>(status_get(S_PANEL[r])));
    eng_set_text(STR_VALUE + r, text);
    eng_bind(OBJ_PANEL_ROW + r, STR_VALUE + r);
    colour(OBJ_PANEL_ROW + r, r == g_panel_row);
    eng_show(OBJ_PANEL_ROW + r);
  }
  eng_update();
}
int panel_start() {
  start_flags(APP_PANEL);
  g_panel_row = 0;
  for (uint32_t r = 0; r < PANEL_ROWS; r++) status_set(S_PANEL[r], pref_get(P_PANEL[r]));
  draw_panel();
  return 0;
}
int panel_stop() {
  for (uint32_t r = 0; r < PANEL_ROWS; r++) eng_hide(OBJ_PANEL_ROW + r);
  return 0;
}
int panel_on_message(uint32_t word) {
  if (app_check_started(APP_PANEL) < 0) return -1;
  switch (key_of(word)) {
    case KEY_UP: g_panel_row = wrap(g_panel_row, -1, 0, PANEL_ROWS - 1); break;
    case KEY_DOWN: g_panel_row = wrap(g_panel_row, 1, 0, PANEL_ROWS - 1); break;
    // Steps of 5 around a byte. The value may leave 0-255 for a moment and the mask brings it
    // back: 253 + 5 = 258 is stored as 2, and 3 - 5 = -2 as 254. Exactly 0 going down gives 255,
    // and exactly 255 going up gives 0. The log line prints the value before the mask.
    case KEY_LEFT:
    case KEY_RIGHT: {
      int v = int(status_get(S_PANEL[g_panel_row]));
      int step = key_of(word) == KEY_RIGHT ? 5 : -5;
      if (step < 0)
        v = v >= 1 ? v - 5 : 255;
      else
        v = v <= 254 ? v + 5 : 0;
      printk("rval = %d, step = %d", v, step);
      status_set(S_PANEL[g_panel_row], uint32_t(v) & 0xff);
      apply_panel(g_panel_row, v);
      break;
    }
    case KEY_OK:
      for (uint32_t r = 0; r < PANEL_ROWS; r++) {
        apply_panel(r, int(status_get(S_PANEL[r])));
        pref_set(P_PANEL[r], status_get(S_PANEL[r]));
      }
      eng_widget_done(true);
      return 0;
    case KEY_MENU: eng_widget_done(false); return 0;
    default: return to_parent(APP_PANEL, word);
  }
  draw_panel();
  return 0;
}

// ---- Application 7: the encoder's parameters ----
// A group of preference fields, one a row in the list selector's rows (five on the screen, the list
// scrolling under them); the item's title picks the group. In a gated group the rows below the first
// are reached only while the first field is not 0.
struct enc_field {
  const char* name;
  app_field pref;
  uint8_t cls, type;   // the value text's class and type
  // The lowest and highest value a step may reach, both included. The rate's 1 to 250 appears as
  // 0.1 to 25.0, since its class and type print tenths.
  int lo, hi;
};
struct enc_group {
  const char* title;
  // Points at a table of count entries. count is written by hand in ENC_GROUPS, so adding a field
  // means changing it there too.
  const enc_field* fields;
  uint32_t count;
  bool gated;
  // Called after the group's fields are stored. It takes no values, and null means that storing
  // them is all there is to do.
  void (*apply)();
};
constexpr enc_field GOP_FIELDS[] = {{"MODE", {0x1d, 1}, 2, 0, 0, 1},
                                    {"M", {0x1e, 1}, 2, 1, 1, 8},
                                    {"N", {0x1f, 1}, 2, 2, 1, 255},
                                    {"IDR", {0x20, 1}, 2, 3, 1, 255}};
// The rate control: by the quality table (QLTY) or by hand (MANU), then the manual mode, its rate in
// tenths of a megabit and the tuning bytes.
constexpr enc_field RC_FIELDS[] = {{"QUALITY", {0x13, 1}, 1, 0, 0, 1},    {"MODE", {0x15, 1}, 1, 1, 1, 3},
                                   {"BIT RATE", {0x16, 2}, 1, 2, 1, 250}, {"TUNING 1", {0x18, 1}, 1, 3, 0, 255},
                                   {"TUNING 2", {0x19, 1}, 1, 3, 0, 255}, {"TUNING 3", {0x1a, 1}, 1, 3, 0, 127},
                                   {"TUNING 4", {0x1b, 1}, 1, 3, 0, 255}, {"TUNING 5", {0x1c, 1}, 1, 3, 0, 255}};
constexpr enc_field LOOP_FIELDS[] = {
    {"ENABLE", {0x21, 1}, 2, 0, 0, 1}, {"ALPHA", {0x22, 1}, 2, 1, 0, 12}, {"BETA", {0x23, 1}, 2, 2, 0, 12}};
constexpr const char* MCTF_NAMES[18] = {"MCTF",    "MCTF 1",  "MCTF 2",  "MCTF 3",  "MCTF 4",  "MCTF 5",
                                        "MCTF 6",  "MCTF 7",  "MCTF 8",  "MCTF 9",  "MCTF 10", "MCTF 11",
                                        "MCTF 12", "MCTF 13", "MCTF 14", "MCTF 15", "MCTF 16", "MCTF 17"};
// The first byte says "Yes" at 0 and "No" at 255; the others are plain numbers.
constexpr enc_field mctf_field(int k) {
  return {MCTF_NAMES[k], {uint16_t(0x24 + k), 1}, 3, uint8_t(k == 0 ? 0 : 3), 0, 255};
}
// Eighteen one-byte preferences in a row, from 0x24 to 0x35.
constexpr enc_field MCTF_FIELDS[] = {mctf_field(0),  mctf_field(1),  mctf_field(2),  mctf_field(3),  mctf_field(4),
                                     mctf_field(5),  mctf_field(6),  mctf_field(7),  mctf_field(8),  mctf_field(9),
                                     mctf_field(10), mctf_field(11), mctf_field(12), mctf_field(13), mctf_field(14),
                                     mctf_field(15), mctf_field(16), mctf_field(17)};
void apply_gop() { app_set_gop(); }
void apply_rc() { app_rc_qmode_selector(); }
constexpr enc_group ENC_GROUPS[] = {{"GOP STRUCTURE", GOP_FIELDS, 4, false, apply_gop},
                                    {"RC MODE", RC_FIELDS, 8, true, apply_rc},
                                    {"LOOP FILTER", LOOP_FIELDS, 3, false, nullptr},
                                    {"MCTF", MCTF_FIELDS, 18, true, nullptr}};
// ENC_MAX_FIELDS must be at least the largest group's count, now 18, because it sizes the value
// array. The row texts take string slots 282-286, just after the panel editor's 279-281.
constexpr uint32_t ENC_ROWS = 5, ENC_MAX_FIELDS = 18, STR_ENC_ROW = 282;
struct enc_state {
  const enc_group* group;
  int value[ENC_MAX_FIELDS];
  // The field under the cursor and the field shown in the top row. After each key, row lies within
  // first to first + 4.
  uint32_t row, first;
};
enc_state g_enc;

int enc_limit(const enc_field& f, int v) { return v < f.lo ? f.lo : v > f.hi ? f.hi : v; }
// The rows the cursor may reach: all, or in a gated group only the first while it is 0.
uint32_t enc_reachable() {
  const enc_group& g = *g_enc.group;
  return g.gated && g_enc.value[0] == 0 ? 1 : g.count;
}
// Draws the five rows from field first on. Rows past the group's last field are hidden, so a group
// of three fields leaves the last two rows empty.
void draw_enc() {
  const enc_group& g = *g_enc.group;
  for (uint32_t r = 0; r < ENC_ROWS; r++) {
    uint32_t k = g_enc.first + r;
    uint32_t frame = ENG_OBJ_LIST_ROW_FRAME + r, text = ENG_OBJ_LIST_VALUE + r;
    if (k >= g.count) {
      eng_hide(frame);
      eng_hide(text);
      continue;
    }
    char value[16], line[32];
    eng_value_text(g.fields[k].cls, g.fields[k].type, g_enc.value[k], value, sizeof value);
    snprintf(line, sizeof line, "%-12s%8s", g.fields[k].name, value);
    eng_set_text(STR_ENC_ROW + r, line);
    eng_bind(text, STR_ENC_ROW + r);
    bool high = k == g_enc.row;
    app_set_colour(frame, high ? 15 : 236, high ? 15 : 236);
    colour(text, high);
    eng_show(frame);
    eng_show(text);
  }
  eng_update();
}
int enc_start() {
  start_flags(APP_ENCODER);
  eng_menu_item* it = eng_menu_current_item();
  g_enc = {};
  // The first group is the default, so group is never null even when there is no current item or
  // its title matches none of the groups.
  g_enc.group = &ENC_GROUPS[0];
  for (const enc_group& g : ENC_GROUPS)
    if (it && !strcmp(it->title, g.title)) g_enc.group = &g;
  const enc_group& g = *g_enc.group;
  // The values are taken as stored, without limits. A value out of range is shown as it is and
  // comes into range at its first step.
  for (uint32_t k = 0; k < g.count; k++) g_enc.value[k] = int(pref_get(g.fields[k].pref));
  eng_bind(ENG_OBJ_LIST_TITLE, (it ? *it : eng_more_items[ENG_GOP]).title_string);
  eng_show(ENG_OBJ_LIST_TITLE);
  eng_show(ENG_OBJ_LIST_FRAME);
  draw_enc();
  return 0;
}
// The rows are the list selector's: its stop hides them.
int enc_stop() { return eng_list_stop(); }
// Edits stay in g_enc until OK, so the menu key leaves the preferences as they were. In a gated
// group the first value can change only while the cursor is on row 0, so closing the gate never
// leaves the cursor on a row it may not reach.
int enc_on_message(uint32_t word) {
  if (app_check_started(APP_ENCODER) < 0) return -1;
  const enc_group& g = *g_enc.group;
  switch (key_of(word)) {
    case KEY_UP:
      if (g_enc.row > 0) g_enc.row--;
      break;
    case KEY_DOWN:
      if (g_enc.row + 1 < enc_reachable()) g_enc.row++;
      break;
    case KEY_LEFT:
    case KEY_RIGHT: {
      const enc_field& f = g.fields[g_enc.row];
      int& v = g_enc.value[g_enc.row];
      // The "Yes"/"No" field takes its two values only.
      if (f.cls == 3 && f.type == 0)
        v = v == 0 ? 255 : 0;
      else
        v = enc_limit(f, v + (key_of(word) == KEY_RIGHT ? 1 : -1));
      printk("rval = %d, step = %d", v, key_of(word) == KEY_RIGHT ? 1 : -1);
      break;
    }
    case KEY_OK:
      // The whole group is stored, including rows a closed gate kept out of reach, and before
      // apply is called.
      for (uint32_t k = 0; k < g.count; k++) pref_set(g.fields[k].pref, uint32_t(g_enc.value[k]));
      if (g.apply) g.apply();
      eng_widget_done(true);
      return 0;
    case KEY_MENU: eng_widget_done(false); return 0;
    default: return to_parent(APP_ENCODER, word);
  }
  // Scrolls just far enough to keep the cursor on the screen: with first at 0, moving to row 5
  // sets first to 5 - 4 = 1, so fields 1-5 are shown.
  if (g_enc.row < g_enc.first) g_enc.first = g_enc.row;
  if (g_enc.row >= g_enc.first + ENC_ROWS) g_enc.first = g_enc.row - (ENC_ROWS - 1);
  draw_enc();
  return 0;
}

// ---- Applications 10 and 11: the confirmations ----
bool g_formatting, g_dialog_open;
// The handler behind NO, OK and SET: it closes the whole widget, not just the dialog. The flag is
// cleared first so that confirm_stop does not close a dialog that has already been answered.
int back() {
  g_dialog_open = false;
  eng_widget_done(false);
  return 0;
}
app_dialog_item g_no{STR_NO, back}, g_ok{STR_OK, back}, g_set{STR_SET, back};
app_dialog_item g_wait_button{STR_OK, nullptr};
app_dialog g_confirm{};
app_dialog g_notice{1, 0, 1, 2, 2, {&app_dialog_spacer, &app_dialog_spacer, &g_ok}};
app_wait_box g_wait{STR_PROCESSING, 9, 0, 0, 0, {&g_wait_button, nullptr, nullptr}};

// Replaces the answered question with a one-button notice. The title must not be 0, since
// open_dialog uses it to tell that the notice is the one open. The dialog is a global because its
// address is used again for every later key.
void open_notice(uint32_t title, app_dialog_item* button) {
  g_notice = {1, title, 1, 2, 2, {&app_dialog_spacer, &app_dialog_spacer, button}};
  app_dialog_open(&g_notice);
  g_dialog_open = true;
  eng_update();
}
void wait_dots(int why) {
  if (why == APP_TIMER_TICK) {
    app_wait_box_step(&g_wait);
    eng_update();
  }
}
// YES to the format. A result other than 0 means it did not start, and the failure notice opens at
// once. Otherwise the wait box and its timer run until format_on_message receives the outcome.
int format_yes() {
  g_dialog_open = false;
  if (app_format_active_drive() != 0) {
    open_notice(STR_FORMAT_FAILED, &g_set);
    return 0;
  }
  g_formatting = true;
  app_wait_box_open(&g_wait);
  app_timer_register(2, wait_dots);
  eng_update();
  return 0;
}
// g_formatting is cleared first so that the next keys reach the notice, and the timer goes before
// the box so that no tick steps a closed box. The card's state and the remaining shots are brought
// up to date only after a success.
void format_end(bool done) {
  g_formatting = false;
  app_timer_unregister(2, wait_dots);
  app_wait_box_close(&g_wait);
  if (done) {
    app_format_repair_root();
    app_refresh_card_state();
    app_calc_remain_shots();
  }
  open_notice(done ? STR_FORMAT_DONE : STR_FORMAT_FAILED, done ? &g_ok : &g_set);
}
// A confirmation's start: its question with YES and NO, NO chosen.
int open_confirm(int self, uint32_t title, app_dialog_item* yes, app_dialog_item* no) {
  start_flags(self);
  // confirm_stop can leave this flag set when the widget is left during a format. Still set, it
  // would make format_on_message swallow the new question's keys.
  g_formatting = false;
  // A title left from an earlier notice would make open_dialog send the keys to that notice
  // instead of the new question.
  g_notice.title = 0;
  g_confirm = {2, title, 2, 2, 2, {yes, &app_dialog_spacer, no}};
  app_dialog_open(&g_confirm);
  g_dialog_open = true;
  eng_update();
  return 0;
}
app_dialog* open_dialog() { return g_notice.title ? &g_notice : &g_confirm; }
// The keys to the open question or notice; with neither open, the word is the parent's.
int confirm_keys(int self, uint32_t word) {
  if (!g_dialog_open) return to_parent(self, word);
  app_dialog_on_message(open_dialog(), key_of(word));
  eng_update();
  return 0;
}
app_dialog_item g_yes_format{STR_YES, format_yes};
int format_start() { return open_confirm(APP_FORMAT, STR_CAUTION, &g_yes_format, &g_no); }
// The stop of both confirmations. It closes whatever is still on the screen: an unanswered dialog,
// or the wait box with its timer, which would otherwise go on stepping the box.
int confirm_stop() {
  if (g_dialog_open) app_dialog_close();
  g_dialog_open = false;
  if (g_formatting) {
    app_timer_unregister(2, wait_dots);
    app_wait_box_close(&g_wait);
  }
  eng_update();
  return 0;
}
int format_on_message(uint32_t word) {
  if (app_check_started(APP_FORMAT) < 0) return -1;
  // While the format runs, only its two results count. Every other word is dropped and not passed
  // to the parent, so no key can leave the widget in the meantime.
  if (g_formatting) {
    if (word == HMSG_DONE || word == HMSG_FAILED) format_end(word == HMSG_DONE);
    return 0;
  }
  return confirm_keys(APP_FORMAT, word);
}

// Only records the answer and saves it at once; nothing is reset here. NO stores 0, which also
// withdraws a request made earlier. YES shows a notice first, and its OK button then closes the
// widget.
int reset_answer(uint32_t request) {
  g_dialog_open = false;
  pref_set(P_RESET_REQUEST, request);
  app_pref_save();
  if (request)
    open_notice(STR_AFTER_REBOOT, &g_ok);
  else
    back();
  return 0;
}
int reset_yes() { return reset_answer(1); }
int reset_no() { return reset_answer(0); }
app_dialog_item g_yes_reset{STR_YES, reset_yes}, g_no_reset{STR_NO, reset_no};
int reset_start() { return open_confirm(APP_RESET, STR_RESET_ASK, &g_yes_reset, &g_no_reset); }
int reset_on_message(uint32_t word) {
  if (app_check_started(APP_RESET) < 0) return -1;
  return confirm_keys(APP_RESET, word);
}

// Sets only the three operations. The record's other fields, such as its parent and flags, stay as
// they are, and the table must already hold a record for the id.
void install(int id, int (*on_message)(uint32_t), int (*start)(), int (*stop)()) {
  app_record& r = *app_table[id];
  r.on_message = on_message;
  r.start = start;
  r.stop = stop;
}

}   // namespace

// A value that has no word in its class and type falls through to the plain number, so a stray
// preference is still readable. In tenths, 125 becomes "12.5" and 5 becomes "0.5". The output is
// cut to room.
void eng_value_text(uint32_t cls, uint32_t type, int value, char* out, size_t room) {
  const char* word = nullptr;
  if (cls == 0 && type == 0) word = value == 0 ? "ADV" : value == 1 ? "SIM" : nullptr;
  if (cls == 1 && type == 0) word = value == 0 ? "QLTY" : value == 1 ? "MANU" : nullptr;
  if (cls == 1 && type == 1) word = value == 1 ? "CBR" : value == 2 ? "PCBR" : value == 3 ? "VBR" : nullptr;
  if (cls == 3 && type == 0) word = value == 0 ? "Yes" : value == 255 ? "No" : nullptr;
  if (word)
    snprintf(out, room, "%s", word);
  else if (cls == 1 && type == 2)
    snprintf(out, room, "%d.%d", value / 10, value % 10);
  else
    snprintf(out, room, "%3d", value);
}

// The bar counts the value itself, so value 0 is never an empty bar as long as full is at least
// the count: with 10 values and 480 full, value 0 gives 48 and value 9 gives 480. Larger values
// are treated as the last one; no item or a count of 0 gives 0, which also avoids dividing by
// zero.
uint32_t eng_slider_width(const eng_menu_item* item, uint32_t value, uint32_t full) {
  if (!item || item->count == 0) return 0;
  uint32_t v = value < item->count ? value : item->count - 1;
  return full * (v + 1) / item->count;
}

void app_eng_widgets_install() {
  install(APP_SLIDER, slider_on_message, slider_start, slider_stop);
  install(APP_DATE, date_on_message, date_start, date_stop);
  install(APP_ENCODER, enc_on_message, enc_start, enc_stop);
  install(APP_EV, ev_on_message, ev_start, ev_stop);
  install(APP_PANEL, panel_on_message, panel_start, panel_stop);
  install(APP_FORMAT, format_on_message, format_start, confirm_stop);
  install(APP_RESET, reset_on_message, reset_start, confirm_stop);
}
