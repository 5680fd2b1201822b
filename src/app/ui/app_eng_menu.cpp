// The engineering menu and its list selector over the item table. The menu draws the current page's
// screen of six rows (title and value text), moves the highlight with up and down (wrapping within the
// page), changes pages with left and right over the enabled ones, and hands OK to the page's select;
// a select that opens the list selector stacks application 4, which steps through the item's values and
// on OK sets the chosen one and tells the menu, which redraws the value.
#include "app_eng_menu.h"

#include <cstdio>

#include "src/app/app.h"
#include "src/app/app_pref.h"
#include "src/app/app_services.h"
#include "src/app/app_standins.h"
#include "src/app/ui/app_desktop.h"
#include "src/app/ui/app_dialog.h"
#include "src/app/ui/app_mode_menu.h"
#include "src/app/screens/app_image_player.h"
#include "src/app/screens/app_media_player.h"
#include "src/app/screens/app_sound_player.h"
#include "src/app/screens/app_music_player.h"
#include "src/app/screens/app_thumb_view.h"
#include "src/app/screens/app_plist_pbar.h"
#include "src/app/screens/app_editor_pbar.h"
#include "src/app/screens/app_list_page.h"
#include "src/app/screens/app_thumb_playlist.h"
#include "src/app/screens/app_file_browser.h"
#include "src/app/screens/app_thumb_select.h"
#include "src/app/screens/app_video_player.h"
#include "src/app/screens/app_simple_player.h"
#include "src/app/ui/app_sound_list.h"
#include "src/app/ui/app_osd_text.h"
#include "src/app/ui/app_vmode.h"
#include "src/drivers/soc/calendar.h"
#include "src/system/printk.h"

namespace {

// Runs two applications of the shared record table, the menu and its list selector, as callbacks
// placed in their records. A word sent to the menu goes first to the focused page, then to the
// page change, and what is left goes to the parent application. The page number lives in the
// status record and the highlighted item in the page itself, and that is how a stacked selector
// learns what it edits, as nothing is passed to it. Drawing a page runs its enter hook, closes
// gaps in its items and reads their values again before the rows are shown. A chosen value comes
// back as a word carrying ENG_MSG_CHOSEN, and the installer must have filled the records before
// either application is started.
constexpr int APP_MENU = ENG_MENU_APP, APP_LIST = 4, APP_DATE = 6, APP_ENCODER = 7, APP_EV = 8, APP_PANEL = 9,
              APP_FORMAT = 10, APP_RESET = 11;
constexpr uint32_t SHOW = 0xB500000Cu, HIDE = 0xB500000Du, BIND = 0xB5000010u, HIDE_LAYER = 0xB5000015u,
                   SHOW_LAYER = 0xB5000016u, UPDATE = 0xB5000019u;
constexpr uint32_t KEY_UP = 0xfffe0000u, KEY_DOWN = 0xfffe0001u, KEY_LEFT = 0xfffe0002u, KEY_RIGHT = 0xfffe0003u,
                   KEY_MENU = 0xfffe0010u, KEY_OK = 0xfffe0011u, KEY_1C = 0xfffe001cu;
// The board has no OK key: its OK (the panel's and the remote's) reaches the applications as the record key.
constexpr uint32_t KEY_RECORD = 0xfffe000cu;
constexpr uint32_t STATE_FOCUS = 0x40, STATE_REBOOT_NOTICE = 0x800;
// Colour pairs of our palette (outline or line, then text or fill): rows navy on the navy frame, texts
// white; the highlighted row's frame and texts yellow.
constexpr uint32_t FRAME_NORMAL_FG = 13, FRAME_NORMAL_BG = 13, TEXT_NORMAL_FG = 1, TEXT_NORMAL_BG = 2,
                   FRAME_HIGH_FG = 6, FRAME_HIGH_BG = 13, TEXT_HIGH_FG = 1, TEXT_HIGH_BG = 6;
constexpr uint32_t ENG_TIMER_CLOCK = 1;

void gfx(uint32_t cmd, uintptr_t a, uintptr_t b) { app_device().graphics(cmd, a, b); }
void show(uint32_t o) { eng_show(o); }
void hide(uint32_t o) { eng_hide(o); }
void bind(uint32_t o, uint32_t s) { eng_bind(o, s); }
void update() { eng_update(); }
// Goes by table slot and not by app_current, since the menu's record is also needed while a
// selector stacked over it is the current application.
app_record& menu_rec() { return *app_table[APP_MENU]; }

// ---- Menu state ----
struct menu_state {
  uint32_t focus;   // 1 while the current item has the focus
  // Which group of six rows is on the display: the current item divided by ENG_ROWS.
  uint32_t screen;
  // The focus bits of the pages holding the focus; a page gets keys only while its own bit is set
  // here.
  uint32_t mask;
};
menu_state g_menu;
// The minute last drawn; -1 equals no real minute, so the first reading counts as a change.
int g_clock_minute = -1;

// Null for a number out of range and for the empty slots at the table's end, so callers have to
// check the result.
eng_menu_page* page_of(int n) { return n >= 0 && n < ENG_PAGES ? eng_menu_pages[n] : nullptr; }
int current_page_number() { return int(status_get(S_ENG_PAGE)); }
eng_menu_page* current_page() { return page_of(current_page_number()); }
bool usable(int n) { return page_of(n) && page_of(n)->enabled; }
int first_enabled() {
  for (int n = 0; n < ENG_PAGES; n++)
    if (usable(n)) return n;
  return -1;
}

// ---- Rows ----
void colour_row(uint32_t row, bool high) {
  // A row's frame and value text are found by adding the row to two base ids, so each group of
  // objects must be numbered consecutively.
  app_set_colour(ENG_OBJ_ROW_FRAME + row, high ? FRAME_HIGH_FG : FRAME_NORMAL_FG,
                 high ? FRAME_HIGH_BG : FRAME_NORMAL_BG);
  app_set_colour(ENG_OBJ_VALUE + row, high ? TEXT_HIGH_FG : TEXT_NORMAL_FG, high ? TEXT_HIGH_BG : TEXT_NORMAL_BG);
}
void hide_rows() {
  for (uint32_t r = 0; r < ENG_ROWS; r++) {
    hide(ENG_OBJ_ROW_FRAME + r);
    hide(ENG_OBJ_VALUE + r);
  }
}
void show_row(eng_menu_page* p, uint32_t row) {
  // Screen 1, row 2 is item 8. Rows past the last item are hidden, or they would go on showing
  // what the previous screen left there.
  uint32_t index = g_menu.screen * ENG_ROWS + row;
  if (index >= p->count) {
    hide(ENG_OBJ_ROW_FRAME + row);
    hide(ENG_OBJ_VALUE + row);
    return;
  }
  eng_menu_item* it = p->items[index];
  bind(ENG_OBJ_VALUE + row, it->text(it, it->current));
  show(ENG_OBJ_ROW_FRAME + row);
  show(ENG_OBJ_VALUE + row);
}
// Derives screen and row from the current item (item 8 is screen 1, row 2) and paints every row
// plain, so a caller that wants the highlight must put it back afterwards.
void show_screen(eng_menu_page* p) {
  g_menu.screen = p->current / ENG_ROWS;
  p->row = p->current % ENG_ROWS;
  for (uint32_t r = 0; r < ENG_ROWS; r++) {
    colour_row(r, false);
    show_row(p, r);
  }
}
void draw_page(eng_menu_page* p) {
  // The enter hook runs before anything is counted because it may rewrite the item list, as the
  // video page's does.
  if (p->enter) p->enter(p);
  // The null slots compacted and the rest counted.
  uint32_t n = 0;
  // Compacts in place: n never passes k, so no slot is overwritten before it has been read. The
  // loop after it clears the leftover copies at the end.
  for (uint32_t k = 0; k < ENG_PAGE_ITEMS; k++)
    if (p->items[k]) p->items[n++] = p->items[k];
  for (uint32_t k = n; k < ENG_PAGE_ITEMS; k++) p->items[k] = nullptr;
  p->count = n;
  // Every draw reads the values again: the setup menu and the recorder change the same preferences.
  for (uint32_t k = 0; k < n; k++) p->items[k]->current = uint32_t(p->items[k]->get(p->items[k]));
  p->initialised = 1;
  // The list may have shrunk since the last draw; an item past the new end falls back to the
  // first.
  if (p->current >= p->count) p->current = 0;
  show_screen(p);
}
// A page without items never takes the focus, so keys are not offered to it and current is not
// used as an index. For the others the record's state, the mask and the focus flag are set
// together and cleared together in unfocus.
void focus(eng_menu_page* p) {
  if (p->count == 0) return;
  menu_rec().state |= STATE_FOCUS;
  g_menu.mask |= p->focus_bit;
  g_menu.focus = 1;
  colour_row(p->row, true);
}
// Paints p->row plain, so it must be called before the row or the page changes; otherwise the old
// highlight stays on the display.
void unfocus(eng_menu_page* p) {
  colour_row(p->row, false);
  menu_rec().state &= ~STATE_FOCUS;
  g_menu.mask &= ~p->focus_bit;
  g_menu.focus = 0;
}
// Works on the object draw_tabs gave the page, so the tabs must have been drawn first.
void colour_tab(eng_menu_page* p, bool high) {
  app_set_colour(p->tab_object, high ? TEXT_HIGH_FG : TEXT_NORMAL_FG, high ? TEXT_HIGH_BG : TEXT_NORMAL_BG);
}

// The enabled pages from 0 on take the tab objects in turn.
void draw_tabs() {
  // At most ENG_ROWS tabs are handed out. Disabled pages use none, so the tabs close up without
  // gaps.
  uint32_t tab = 0;
  for (int n = 0; n < ENG_PAGES && tab < ENG_ROWS; n++) {
    eng_menu_page* p = page_of(n);
    if (!p || !p->enabled) continue;
    p->tab_object = ENG_OBJ_TAB + tab++;
    bind(p->tab_object, p->tab_text);
    colour_tab(p, n == current_page_number());
    show(p->tab_object);
  }
}

// ---- The clock on the setup page ----
void clock_refresh(int why) {
  if (why != APP_TIMER_TICK) return;
  calendar_time now{};
  // Ticks within the same minute, or a clock that cannot be read, leave the display alone.
  if (app_device().get_time(&now) != 0 || now.min == g_clock_minute) return;
  g_clock_minute = now.min;
  eng_menu_page* p = current_page();
  if (!p || !(menu_rec().flags & APP_STARTED)) return;
  // Redrawing the rows asks each item for its text, which is what writes the new time into the
  // clock's string. The highlight is then restored, as the redraw paints all rows plain.
  show_screen(p);
  if (g_menu.focus) colour_row(p->row, true);
  update();
}

// ---- Page functions ----
eng_menu_item* const VIDEO_ALL[] = {&eng_video_items[ENG_RESOLUTION], &eng_video_items[ENG_VIDEO_QUALITY],
                                    &eng_video_items[ENG_PRE_RECORD], &eng_video_items[ENG_TIME_LAPSE]};
int video_enter(eng_menu_page* p) {
  uint32_t vin = status_get(S_VIN_MODE);
  // The resolution's values: the YUV mode's table with a YUV input, else the input's list; their texts
  // in the slots its rows show.
  const uint32_t* codes = nullptr;
  int n = app_menu_resolution_list(&codes);
  app_build_mode_texts(codes, n);
  // Set before the page reads its values, with a failed lookup counted as no values. The list
  // selector uses this count as its limit.
  eng_video_items[ENG_RESOLUTION].count = n > 0 ? uint32_t(n) : 0;
  uint32_t shown = 4;
  // Under parent 38 only the resolution is offered, with application type 2 the quality as well,
  // and otherwise all four items.
  if (menu_rec().parent == 38)
    shown = 1;
  else if (pref_get(P_APP_TYPE) == 2)
    shown = 2;
  // Every slot is written again on each entry, so items left out last time can return.
  for (uint32_t k = 0; k < ENG_PAGE_ITEMS; k++) p->items[k] = k < shown ? VIDEO_ALL[k] : nullptr;
  if (vin >= 100 && vin <= 131) p->current = 0;
  return 0;
}
// The page index can serve as the item number because VIDEO_ALL keeps the order of eng_video_item.
int video_select(eng_menu_page*, uint32_t item) { return eng_video_select(int(item)); }
int open_list(eng_menu_page*, uint32_t) {
  app_current()->switch_to(APP_LIST);
  return 0;
}
int nothing(eng_menu_page*) { return 0; }
// The image page: the bias has its own editor (application 8), the rest the list selector.
// The encoder page's four items open the parameter editor on their group.
int encoder_select(eng_menu_page*, uint32_t) {
  app_current()->switch_to(APP_ENCODER);
  return 0;
}
// Compares the item's address and not its position, so the page can be reordered without touching
// this.
int image_select(eng_menu_page* p, uint32_t item) {
  app_current()->switch_to(p->items[item] == &eng_other_items[ENG_EV] ? APP_EV : APP_LIST);
  return 0;
}

// Wider than the check on the video page: any busy application counts, whatever the system mode.
bool busy() { return app_find_busy() != 0; }
// Notes the present minute before the timer is registered; the draw that follows already shows it,
// so the first tick redraws only if the minute has moved on.
int setup_enter(eng_menu_page*) {
  calendar_time now{};
  app_device().get_time(&now);
  g_clock_minute = now.min;
  app_timer_register(ENG_TIMER_CLOCK, clock_refresh);
  return 0;
}
int setup_leave(eng_menu_page*) {
  app_timer_unregister(ENG_TIMER_CLOCK, clock_refresh);
  return 0;
}
int setup_select(eng_menu_page* p, uint32_t item) {
  // The clock timer is stopped before another application takes the display, so no tick draws menu
  // rows over it.
  setup_leave(p);
  const eng_menu_item* it = p->items[item];
  eng_menu_item* o = eng_other_items;
  bool clocked = it == &o[ENG_TIME_SETUP], numbered = it == &eng_setup_items[ENG_FILE_NUMBER];
  // Only the clock and the file numbering are refused while something is busy; the other items
  // open regardless.
  if ((clocked || numbered) && busy()) {
    eng_notice(STR_SYSTEM_BUSY);
    return 0;
  }
  int next = APP_LIST;
  if (clocked)
    next = APP_DATE;
  else if (it == &o[ENG_FORMAT])
    next = APP_FORMAT;
  else if (it == &o[ENG_DEFAULT_SETTING])
    next = APP_RESET;
  else if (it == &o[ENG_LCD_CONTROL])
    next = APP_PANEL;
  app_current()->switch_to(next);
  return 0;
}

// Each page has a focus bit of its own, 0x01 up to 0x40, so that the mask can tell them apart.
// This page's item list starts empty and is filled by video_enter.
eng_menu_page g_video{0x01, ENG_STR_TAB_FIRST + 0, 1, 0, 0, 0, 0, 0, video_enter, video_select, nothing, {}};
eng_menu_page g_photo{0x02,
                      ENG_STR_TAB_FIRST + 1,
                      1,
                      0,
                      0,
                      0,
                      0,
                      0,
                      nullptr,
                      open_list,
                      nothing,
                      {&eng_more_items[ENG_PHOTO_QUALITY], &eng_other_items[ENG_PHOTO_SIZE],
                       &eng_more_items[ENG_SEQUENCE], &eng_image_items[ENG_AEB_MODE], &eng_more_items[ENG_PHOTO_MODE]}};
// Ten items make two screens, six rows and then four.
eng_menu_page g_image{0x04,
                      ENG_STR_TAB_FIRST + 2,
                      1,
                      0,
                      0,
                      0,
                      0,
                      0,
                      nullptr,
                      image_select,
                      nothing,
                      {&eng_image_items[ENG_FLICKER], &eng_other_items[ENG_AUTO_EXPOSURE],
                       &eng_other_items[ENG_WHITE_BALANCE], &eng_other_items[ENG_DIGITAL_EFFECT],
                       &eng_image_items[ENG_CONTRAST], &eng_image_items[ENG_SHARPNESS], &eng_other_items[ENG_METERING],
                       &eng_other_items[ENG_ISO], &eng_image_items[ENG_DIGITAL_ZOOM], &eng_other_items[ENG_EV]}};
eng_menu_page g_audio{0x08,    ENG_STR_TAB_FIRST + 3,
                      0,       0,
                      0,       0,
                      0,       0,
                      nullptr, open_list,
                      nothing, {&eng_other_items[ENG_AUDIO_TYPE], &eng_other_items[ENG_AUDIO_FREQ]}};
// eng_show_playback_items rewrites this list, so the four items here are only the starting state.
eng_menu_page g_playback{0x10,
                         ENG_STR_TAB_FIRST + 4,
                         1,
                         0,
                         0,
                         0,
                         0,
                         0,
                         nullptr,
                         open_list,
                         nothing,
                         {&eng_more_items[ENG_PLAY_OPTIONS], &eng_other_items[ENG_MOVIE_EDIT],
                          &eng_other_items[ENG_PLAYLIST_EDIT], &eng_more_items[ENG_USB]}};
eng_menu_page g_setup{
    0x20,
    ENG_STR_TAB_FIRST + 5,
    1,
    0,
    0,
    0,
    0,
    0,
    setup_enter,
    setup_select,
    setup_leave,
    {&eng_setup_items[ENG_TV_TYPE], &eng_setup_items[ENG_FILE_NUMBER], &eng_other_items[ENG_TIME_SETUP],
     &eng_other_items[ENG_FORMAT], &eng_other_items[ENG_DEFAULT_SETTING], &eng_other_items[ENG_LCD_CONTROL],
     &eng_setup_items[ENG_DATE_STAMP], &eng_setup_items[ENG_POWER_OFF], &eng_setup_items[ENG_FLASHLIGHT]}};
// Starts disabled; eng_menu_start switches it on or off from the status record each time the menu
// opens.
eng_menu_page g_encoder{0x40,
                        ENG_STR_TAB_FIRST + 6,
                        0,
                        0,
                        0,
                        0,
                        0,
                        0,
                        nullptr,
                        encoder_select,
                        nothing,
                        {&eng_more_items[ENG_GOP], &eng_more_items[ENG_RC_MODE], &eng_more_items[ENG_LOOP_FILTER],
                         &eng_more_items[ENG_MCTF]}};
// Copies by value that eng_menu_reset restores from. Keep it below the page definitions, so that
// it copies them after they have been initialised.
const eng_menu_page PAGES_AT_START[7] = {g_video, g_photo, g_image, g_audio, g_playback, g_setup, g_encoder};

// ---- The menu's keys ----
// Up and down move the highlight within the page, wrapping; a new screen (or a wrap) redraws the rows.
void step_item(eng_menu_page* p, bool down) {
  app_beep(2);
  // The old row is painted plain while p->row still names it.
  unfocus(p);
  uint32_t old_screen = p->current / ENG_ROWS;
  // With nine items, down from item 8 goes to 0, and up from 0 goes to 8, which is screen 1, row
  // 2. The count must not be 0, as count - 1 would wrap; page_key has already turned such a page
  // away.
  bool wrapped = down ? p->current + 1 >= p->count : p->current == 0;
  p->current = wrapped ? (down ? 0 : p->count - 1) : (down ? p->current + 1 : p->current - 1);
  if (wrapped || p->current / ENG_ROWS != old_screen)
    show_screen(p);
  else
    p->row = p->current % ENG_ROWS;
  focus(p);
}
// Returns 0 when the word is used up; any other result lets eng_menu_on_message go on with it.
// While a notice is open the dialog gets every word and the page none.
int page_key(eng_menu_page* p, uint32_t word) {
  if (menu_rec().state & (ENG_STATE_NOTICE | STATE_REBOOT_NOTICE)) {
    int r = app_dialog_on_message(eng_notice_dialog(), word);
    if (r == 0) update();
    return r;
  }
  if (p->count == 0) return -1;
  switch (word) {
    case KEY_UP:
    case KEY_DOWN: step_item(p, word == KEY_DOWN); break;
    case KEY_OK:
      app_beep(2);
      // The select may switch to another application, which picks up the page's current item when
      // it starts.
      p->select(p, p->current);
      break;
    default: return -1;
  }
  update();
  return 0;
}
void change_page(bool next) {
  app_beep(2);
  int from = current_page_number();
  eng_menu_page* old = current_page();
  if (old) unfocus(old);
  int to = -1;
  // Tries the other pages nearest first, leaving out the present one. Adding ENG_PAGES - k steps
  // backwards without a negative remainder: left from page 0 passes the empty end slots and stops
  // at the encoder page if enabled, else at setup.
  for (int k = 1; k < ENG_PAGES; k++) {
    int n = (from + (next ? k : ENG_PAGES - k)) % ENG_PAGES;
    if (usable(n)) {
      to = n;
      break;
    }
  }
  // With no other enabled page the focus is handed back and the display stays as it was.
  if (to < 0 || !old) {
    if (old) focus(old);
    return;
  }
  colour_tab(old, false);
  hide_rows();
  // The old page's leave hook runs before the page number changes; for setup it ends the clock's
  // timer, which would otherwise redraw the new page each minute.
  if (old->leave) old->leave(old);
  status_set(S_ENG_PAGE, uint32_t(to));
  eng_menu_page* p = current_page();
  colour_tab(p, true);
  draw_page(p);
  focus(p);
  update();
}
// Only words from 0x40060003 to 0x40060011 get here. Of those, 0x05, 0x0b and 0x0d to 0x10 are
// passed to the parent with the menu left on the display.
bool switches_back(uint32_t code) {
  uint32_t low = code & 0xff;
  return low == 0x03 || low == 0x04 || (low >= 0x06 && low <= 0x0a) || low == 0x0c || low == 0x11;
}
// Refusing the menu as its own parent matters, since its handler would call itself without end.
// When a switch is asked for it comes first, so the parent is already being switched to when it
// gets the word.
int to_parent(uint32_t word, bool switch_first) {
  int parent = menu_rec().parent;
  if (parent <= 0 || parent >= APP_COUNT || parent == APP_MENU) return -1;
  if (switch_first) app_current()->switch_to(parent);
  return app_table[parent]->on_message(word);
}

// ---- The list selector ----
eng_list_state g_list;
// Looked up afresh from page and index at each call, so it turns null if the page's list has
// become shorter than the index.
eng_menu_item* list_item() {
  eng_menu_page* p = page_of(g_list.page);
  return p && g_list.item < p->count ? p->items[g_list.item] : nullptr;
}
void draw_list() {
  eng_menu_item* it = list_item();
  if (!it) return;
  uint32_t count = it->count;
  for (uint32_t r = 0; r < ENG_LIST_ROWS; r++) {
    // Row r shows value first + r: with first at 2, five rows show values 2 to 6. Rows past the
    // count are hidden.
    uint32_t v = g_list.first + r;
    bool high = v == g_list.value;
    app_set_colour(ENG_OBJ_LIST_ROW_FRAME + r, high ? FRAME_HIGH_FG : FRAME_NORMAL_FG,
                   high ? FRAME_HIGH_BG : FRAME_NORMAL_BG);
    app_set_colour(ENG_OBJ_LIST_VALUE + r, high ? TEXT_HIGH_FG : TEXT_NORMAL_FG, high ? TEXT_HIGH_BG : TEXT_NORMAL_BG);
    if (v < count) {
      bind(ENG_OBJ_LIST_VALUE + r, it->text(it, v));
      show(ENG_OBJ_LIST_ROW_FRAME + r);
      show(ENG_OBJ_LIST_VALUE + r);
    } else {
      hide(ENG_OBJ_LIST_ROW_FRAME + r);
      hide(ENG_OBJ_LIST_VALUE + r);
    }
  }
}
void list_back() {
  app_record* cur = app_current();
  if (cur->parent > 0 && cur->parent < APP_COUNT) cur->switch_to(cur->parent);
}

}   // namespace

void eng_show(uint32_t o) { app_device().graphics(SHOW, 0, o); }
void eng_hide(uint32_t o) { app_device().graphics(HIDE, 0, o); }
// The argument order differs between the commands: show and hide take the object last, while bind
// takes the object first and then the string id.
void eng_bind(uint32_t o, uint32_t s) { app_device().graphics(BIND, o, s); }
void eng_update() { app_device().graphics(UPDATE, 0, 0); }
// Writes the slot for the current language only, through a buffer of 48 wide characters whose size
// is passed as the limit.
void eng_set_text(uint32_t slot, const char* text) {
  char16_t wide[48];
  app_str_to_wstr(wide, 48, text);
  app_device().set_string(pref_get(P_LANGUAGE), slot, wide);
}

eng_menu_item* eng_menu_current_item() {
  eng_menu_page* p = current_page();
  return p && p->current < p->count ? p->items[p->current] : nullptr;
}
uint32_t eng_menu_current_row() {
  eng_menu_page* p = current_page();
  return p ? p->current % ENG_ROWS : 0;
}

void eng_widget_done(bool changed) {
  eng_menu_page* p = current_page();
  // The word carries the page in the second byte and the item counted from 1 in the lowest: page
  // 5, item 2 adds 0x0503. The menu's handler checks only the upper half and redraws from its own
  // state.
  if (changed && p)
    app_table[APP_MENU]->on_message(ENG_MSG_CHOSEN + (uint32_t(current_page_number()) << 8) + p->current + 1);
  app_record* cur = app_current();
  // The first test keeps a call made while the menu itself is current from leaving the menu.
  if (cur->id != APP_MENU && cur->parent > 0 && cur->parent < APP_COUNT) cur->switch_to(cur->parent);
  update();
}

void eng_show_playback_items(bool shown) {
  eng_menu_item* usb = &eng_more_items[ENG_USB];
  eng_menu_item* const all[] = {&eng_more_items[ENG_PLAY_OPTIONS], &eng_other_items[ENG_MOVIE_EDIT],
                                &eng_other_items[ENG_PLAYLIST_EDIT], usb};
  uint32_t n = 0;
  for (eng_menu_item* it : all)
    if (shown || it == usb) g_playback.items[n++] = it;
  for (uint32_t k = n; k < ENG_PAGE_ITEMS; k++) g_playback.items[k] = nullptr;
  g_playback.count = n;
  // The USB item is always added and always last, so n is at least 1 and n - 1 is its index: 3
  // with all items shown, 0 when it stands alone.
  g_playback.current = n - 1;
}

// The index is the page number kept in the status record, so reordering the table changes which
// page a stored number means.
eng_menu_page* eng_menu_pages[ENG_PAGES] = {&g_video, &g_photo,   &g_image, &g_audio, &g_playback,
                                            &g_setup, &g_encoder, nullptr,  nullptr};

int eng_menu_start() {
  app_record& r = menu_rec();
  r.flags |= APP_INITIALISED | APP_STARTED;
  // Decided before the stored page is checked and the tabs are drawn, because both look at which
  // pages are enabled.
  g_encoder.enabled = status_get(S_ADV_MENU) == 1 ? 1 : 0;
  int parent = r.parent;
  if (parent != 0x10 && parent != 0x11 && parent != 0x14) app_standin("display setting 0x19 to 0");
  // The stored page may have been disabled since; the menu then opens on the first enabled page,
  // or on 0 if there is none.
  if (!usable(current_page_number())) status_set(S_ENG_PAGE, uint32_t(first_enabled() < 0 ? 0 : first_enabled()));
  draw_tabs();
  // Set before the page is drawn, since drawing reads these fields back; 0xff is past every count
  // and so reads as the first entry.
  status_set(S_PLAY_ACTION, 0xff);
  status_set(S_PLAY_ACTION2, 0xff);
  status_set(S_ENG_OUTPUT_TYPE, status_get(S_VOUT_TYPE));
  show(ENG_OBJ_FRAME);
  show(ENG_OBJ_FRAME + 1);
  eng_menu_page* p = current_page();
  if (p) draw_page(p);
  r.flags |= APP_IDLE;
  if (p) focus(p);
  app_dzoom_keys_menu();
  gfx(HIDE_LAYER, 0, 0);
  update();
  return 0;
}

int eng_menu_stop() {
  app_record& r = menu_rec();
  // One run over the ids clears the menu's and the list's objects together, so both groups have to
  // stay between the tabs and the last list value.
  for (uint32_t o = ENG_OBJ_TAB; o < ENG_OBJ_LIST_VALUE + ENG_LIST_ROWS; o++) hide(o);
  // The dialog is closed while the bits still tell that it is open; they are cleared only
  // afterwards.
  if (r.state & (ENG_STATE_NOTICE | STATE_REBOOT_NOTICE)) app_dialog_close();
  r.state &= ~(ENG_STATE_NOTICE | STATE_REBOOT_NOTICE);
  eng_menu_page* p = current_page();
  if (!(r.flags & APP_IDLE) && p) unfocus(p);
  // Stopping on the setup page does not run its leave hook, so the clock's timer is removed here
  // as well.
  app_timer_unregister(ENG_TIMER_CLOCK, clock_refresh);
  app_dzoom_keys_zoom();
  gfx(SHOW_LAYER, 0, 0);
  update();
  return 0;
}

int eng_menu_on_message(uint32_t word) {
  if (app_check_started(APP_MENU) < 0) return -1;
  // Translated before the page sees it, so the record key acts as OK on the rows and in an open
  // notice.
  if (word == KEY_RECORD) word = KEY_OK;
  eng_menu_page* p = current_page();
  if (p && g_menu.focus && (g_menu.mask & p->focus_bit) && page_key(p, word) == 0) return 0;
  // While the notice is open, a word the dialog did not use ends here, so neither a page change
  // nor the parent can act behind it.
  if (p && (menu_rec().state & ENG_STATE_NOTICE)) return 0;
  if ((word & 0xffff0000u) == ENG_MSG_CHOSEN) {
    // A value chosen in a widget: its row shows the new value (at once when the menu is on the screen,
    // else when the widget gives it back the screen).
    if (p && app_current_id() == APP_MENU) {
      show_screen(p);
      if (g_menu.focus) colour_row(p->row, true);
      update();
    }
    return 0;
  }
  switch (word) {
    // These arrive here when the page did not take them, for example because it has no items. They
    // are used up so that the parent does not react to them.
    case KEY_1C:
    case KEY_UP:
    case KEY_DOWN:
    case KEY_OK: return 0;
    case KEY_LEFT:
    case KEY_RIGHT: change_page(word == KEY_RIGHT); return 0;
    case KEY_MENU: {
      int parent = menu_rec().parent;
      if (parent > 0 && parent < APP_COUNT && parent != APP_MENU) app_current()->switch_to(parent);
      return 0;
    }
    case 0xf0010001u:
    case 0xf0020003u:
    case 0xf0020004u: return to_parent(word, true);
    default: break;
  }
  if (word >= 0x40060003u && word <= 0x40060011u) return to_parent(word, switches_back(word));
  return to_parent(word, false);
}

int eng_list_start() {
  app_record& r = *app_table[APP_LIST];
  r.flags |= APP_INITIALISED | APP_STARTED | APP_IDLE;
  eng_menu_page* p = current_page();
  // Page and item are copied at the start, so the list keeps naming the same item even if the
  // page's current one moves.
  g_list.page = current_page_number();
  g_list.item = p ? p->current : 0;
  eng_menu_item* it = list_item();
  if (!it) return 0;
  // A current value past the count opens the list at 0, and that clamped value is also what a
  // cancel puts back.
  g_list.saved = g_list.value = it->current < it->count ? it->current : 0;
  // Places a value beyond the first five on the bottom row: value 6 gives first 2, so values 2 to
  // 6 show, while values 0 to 4 give 0.
  g_list.first = g_list.value >= ENG_LIST_ROWS - 1 ? g_list.value - (ENG_LIST_ROWS - 1) : 0;
  bind(ENG_OBJ_LIST_TITLE, it->title_string);
  show(ENG_OBJ_LIST_TITLE);
  show(ENG_OBJ_LIST_FRAME);
  draw_list();
  update();
  return 0;
}

int eng_list_stop() {
  hide(ENG_OBJ_LIST_TITLE);
  hide(ENG_OBJ_LIST_FRAME);
  for (uint32_t r = 0; r < ENG_LIST_ROWS; r++) {
    hide(ENG_OBJ_LIST_ROW_FRAME + r);
    hide(ENG_OBJ_LIST_VALUE + r);
  }
  update();
  return 0;
}

int eng_list_on_message(uint32_t word) {
  if (app_check_started(APP_LIST) < 0) return -1;
  if (word == KEY_RECORD) word = KEY_OK;
  eng_menu_item* it = list_item();
  // Without an item nothing was drawn, yet menu and OK must still lead back, or the user would be
  // stuck here.
  if (!it) {
    if (word == KEY_MENU || word == KEY_OK) list_back();
    return 0;
  }
  switch (word) {
    case KEY_UP:
    case KEY_DOWN: {
      // One step; past the visible five the rows scroll, at the ends the value stays.
      if (word == KEY_UP && g_list.value > 0) g_list.value--;
      if (word == KEY_DOWN && g_list.value + 1 < it->count) g_list.value++;
      // Scrolls just far enough to keep the value visible: with first at 2, stepping up to 1 makes
      // first 1, and stepping down to 7 makes it 3.
      if (g_list.value < g_list.first) g_list.first = g_list.value;
      if (g_list.value >= g_list.first + ENG_LIST_ROWS) g_list.first = g_list.value - (ENG_LIST_ROWS - 1);
      draw_list();
      update();
      return 0;
    }
    case KEY_OK: {
      app_beep(2);
      // The row pointer was fetched before the set and is used after it on purpose: the USB item's
      // set can shorten the playback page, after which list_item would find nothing.
      it->set(it, g_list.value);
      printk("eng menu: %s set to %lu", it->title, static_cast<unsigned long>(g_list.value));
      uint32_t id = g_list.item + 1;
      // The menu is not the current application yet, so it only accepts the word; the new value
      // shows when it draws its page again.
      app_table[APP_MENU]->on_message(ENG_MSG_CHOSEN + (uint32_t(g_list.page) << 8) + id);
      if (app_table[APP_LIST]->flags & APP_IDLE) list_back();
      return 0;
    }
    case KEY_MENU:
      // Stepping moves only the list's own value, so a cancel has no preference to undo.
      it->current = g_list.saved;
      list_back();
      return 0;
    default: return 0;
  }
}

const eng_list_state& eng_list() { return g_list; }

// Fills table slots 3 and 4, which must already point to records, then lets the other screens
// install themselves.
void app_eng_menu_install() {
  app_record& m = *app_table[APP_MENU];
  m.on_message = eng_menu_on_message;
  m.start = eng_menu_start;
  m.stop = eng_menu_stop;
  app_record& l = *app_table[APP_LIST];
  l.on_message = eng_list_on_message;
  l.start = eng_list_start;
  l.stop = eng_list_stop;
  app_eng_widgets_install();
  app_desktop_install();
  app_mode_menu_install();
  app_sound_list_install();
  app_video_player_install();
  app_simple_player_install();
  app_thumb_view_install();
  app_thumb_select_install();
  app_thumb_playlist_install();
  app_file_browser_install();
  app_list_page_install();
  app_plist_pbar_install();
  app_editor_pbar_install();
  app_image_player_install();
  app_media_player_install();
  app_sound_player_install();
  app_music_player_install();
}

void eng_menu_reset() {
  g_menu = {};
  g_list = {};
  g_clock_minute = -1;
  // Copies into the existing page objects, so the pointers in the table stay valid; the bound of 7
  // keeps clear of the null slots. The items' own values are not reset here but are read again at
  // the next draw.
  for (int n = 0; n < 7; n++) *eng_menu_pages[n] = PAGES_AT_START[n];
}
