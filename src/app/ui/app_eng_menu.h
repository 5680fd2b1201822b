// The engineering menu (application 3): tabbed pages of the item table, six rows a screen, the keys
// moving through the items and the pages; and the list selector (application 4) that an item's select
// opens to choose one of its values.
#pragma once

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

// The graphic objects: tabs 165-170, the frame 171-172, row frames 173 + row, item titles 179 + row
// (texts in string slots 434 + row the menu rewrites), values 185 + row; the list selector's title 192
// (slot 440), frame 193, row frames 200 + row, values 205 + row.
constexpr uint32_t ENG_OBJ_TAB = 165, ENG_OBJ_FRAME = 171, ENG_OBJ_ROW_FRAME = 173, ENG_OBJ_TITLE = 179,
                   ENG_OBJ_VALUE = 185, ENG_OBJ_LIST_TITLE = 192, ENG_OBJ_LIST_FRAME = 193,
                   ENG_OBJ_LIST_ROW_FRAME = 200, ENG_OBJ_LIST_VALUE = 205;
constexpr uint32_t ENG_STR_ROW_TITLE = 434, ENG_STR_LIST_TITLE = 440, ENG_STR_TAB_FIRST = 441;
// A list selector's choice told to the menu: the word + (page << 8) + the item's id (its index + 1).
constexpr uint32_t ENG_MSG_CHOSEN = 0xf0030000u;
// sys_status: the current page.
constexpr app_field S_ENG_PAGE{0x18, 2}, S_ENG_OUTPUT_TYPE{0xbd, 1};

// Applications 3 and 4 take these operations in their records.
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

// Back to the state of a start (tests).
void eng_menu_reset();
