// The engineering menu (application 3): tabbed pages of the item table, six rows a screen, the keys
// moving through the items and the pages; and the list selector (application 4) that an item's select
// opens to choose one of its values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/app/ui/app_eng_items.h"

constexpr int ENG_PAGES = 9, ENG_PAGE_ITEMS = 18, ENG_ROWS = 6, ENG_LIST_ROWS = 5;

struct eng_menu_page {
  uint32_t focus_bit;     // this page's bit in the menu's focus mask
  uint32_t tab_text;      // the tab's caption (a string id)
  uint32_t enabled;       // 0: left out of the navigation
  uint32_t initialised;   // set by the first draw
  uint32_t tab_object;    // 165 + the tab's position, set when the tabs are drawn
  uint32_t count;         // items, counted at each draw
  uint32_t current;       // the current item
  uint32_t row;           // its row on the screen (0-5)
  int (*enter)(eng_menu_page* page);
  int (*select)(eng_menu_page* page, uint32_t item);
  int (*leave)(eng_menu_page* page);
  eng_menu_item* items[ENG_PAGE_ITEMS];   // null slots are compacted at the draw
};
// The pages by number; 7 and 8 are absent (null).
extern eng_menu_page* eng_menu_pages[ENG_PAGES];
constexpr int ENG_PAGE_VIDEO = 0, ENG_PAGE_PHOTO = 1, ENG_PAGE_IMAGE = 2, ENG_PAGE_AUDIO = 3, ENG_PAGE_PLAYBACK = 4,
              ENG_PAGE_SETUP = 5, ENG_PAGE_ENCODER = 6;

// The graphic objects: tabs 165-170, the frame 171-172, row frames 173 + row, values 185 + row (the value
// texts name their item: the rows have no pictures); the list selector's title 192 (the item's title
// string), frame 193, row frames 200 + row, values 205 + row.
constexpr uint32_t ENG_OBJ_TAB = 165, ENG_OBJ_FRAME = 171, ENG_OBJ_ROW_FRAME = 173, ENG_OBJ_VALUE = 185,
                   ENG_OBJ_LIST_TITLE = 192, ENG_OBJ_LIST_FRAME = 193, ENG_OBJ_LIST_ROW_FRAME = 200,
                   ENG_OBJ_LIST_VALUE = 205;
constexpr uint32_t ENG_STR_TAB_FIRST = 441;
// A list selector's choice told to the menu: the word + (page << 8) + the item's id (its index + 1).
constexpr uint32_t ENG_MSG_CHOSEN = 0xf0030000u;
// sys_status: the current page.
constexpr app_field S_ENG_PAGE{0x18, 2}, S_ENG_OUTPUT_TYPE{0xbd, 1};

// Applications 3 and 4 take these operations in their records (and with them the widgets, the desktop,
// the mode menu and reboot theirs).
void app_eng_menu_install();
int eng_menu_start();
int eng_menu_stop();
int eng_menu_on_message(uint32_t word);
int eng_list_start();
int eng_list_stop();
int eng_list_on_message(uint32_t word);

// The list selector's state: the page and item it edits, the first visible value, the value when it
// opened and the one under the cursor.
struct eng_list_state {
  int page;
  uint32_t item;
  uint32_t first;
  uint32_t saved;
  uint32_t value;
};
const eng_list_state& eng_list();

// The page and item the menu is on (the widget applications edit it); null when the page is empty.
eng_menu_item* eng_menu_current_item();
// The menu's row of the current item (its value object is 185 + row).
uint32_t eng_menu_current_row();
// The graphics the menu and its widgets draw with: one command each.
void eng_show(uint32_t object);
void eng_hide(uint32_t object);
void eng_bind(uint32_t object, uint32_t string);
void eng_set_text(uint32_t slot, const char* text);
void eng_update();
// A widget application done: the menu redraws its row (0xf0030000 + (page << 8) + id), then the
// widget goes back to its parent.
void eng_widget_done(bool changed);

// The widget applications 5 (slider), 6 (date and time), 8 (exposure bias), 9 (panel picture), 10
// (format confirmation) and 11 (reset confirmation), installed with the menu.
void app_eng_widgets_install();
// The slider's bar width for a value (full at the last value of the item's range).
// The engineering menu's value texts by the value's class and type: class 0 type 0 "ADV"/"SIM", class 1
// type 0 "QLTY"/"MANU", type 1 "CBR"/"PCBR"/"VBR" (1-3), type 2 tenths ("%d.%d"), class 3 type 0
// "Yes" (0) / "No" (255), anything else "%3d".
void eng_value_text(uint32_t cls, uint32_t type, int value, char* out, size_t room);
uint32_t eng_slider_width(const eng_menu_item* item, uint32_t value, uint32_t full);

// Back to the state of a start (tests).
void eng_menu_reset();
