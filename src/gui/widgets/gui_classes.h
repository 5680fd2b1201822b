// The widget classes the menus and the desktop are built from: a forwarding wrapper, a three-picture
// carousel, a value row (a label and a value from a list or a range), a menu row hosting a value row
// or one of four row sub-widgets, a menu page of up to four rows with paging, and a selector strip of
// up to six children. Every class record starts with the same header (the window header's slot
// order); what they draw goes through toolkit widgets, one graphics command a call. Keys are the
// application's words 0xfffe0000 + key id; the classes answer keys 2, 3, 16 and 17.
#pragma once

#include <cstdint>

#include "gui_widget.h"

// The classes' protocol: the first words and slots of every record below.
struct gui_class {
  uint32_t owner;   // owner word, row index, or (a selector's child) the key it answers to
  uint32_t flags;   // GUI_VALID, GUI_ACTIVE
  void* data;
  int (*init)(gui_class* w);
  int (*on_key)(gui_class* w, uint32_t message, uint32_t user, uint32_t arg);   // 0 handled, -1 not
  int (*set_flags)(gui_class* w, uint32_t and_mask, uint32_t or_mask);
  int (*get_flags)(gui_class* w);
  int (*show)(gui_class* w, uint32_t mode);
  int (*hide)(gui_class* w);
};
int gui_class_set_flags(gui_class* w, uint32_t and_mask, uint32_t or_mask);
int gui_class_get_flags(gui_class* w);

constexpr uint32_t GUI_KEY_WORD = 0xfffe0000u;
constexpr uint32_t GUI_KEY_ID_LEFT = 2, GUI_KEY_ID_RIGHT = 3, GUI_KEY_ID_MENU = 16, GUI_KEY_ID_OK = 17;

// The application's two row animations (the carousel's and the menu page's exit, the value row's
// sweep after a commit); unset, they do nothing.
struct gui_class_app {
  void (*animate_object_row)(int which);
  void (*row_sweep)(int row);
};
void gui_classes_set_app(const gui_class_app* app);

// ---- Wrapper: forwards init, show and hide to its target ----
struct gui_wrap {
  gui_class hdr;
  gui_class* target;
};
int gui_wrap_create(gui_wrap* w, uint32_t owner, gui_class* target);

// ---- Carousel ----
struct gui_carousel_item {
  uint32_t text;                  // the caption while it is current
  uint32_t picture, picture_hl;   // its bitmap, normal and highlighted
  uint32_t flags;                 // bit 1: has a handler
  int (*handler)(int arg);        // on a key: 0 ends the key, 1 selects; activate calls it with -1
};
struct gui_carousel_desc {
  uint32_t caption_object, caption_string;
  uint32_t objects[3];   // the three pictures, left to right
  const gui_carousel_item* items;
  uint32_t count;   // at least 3
};
struct gui_carousel {
  gui_class hdr;
  int (*redraw)(gui_carousel* c);
  int (*refresh)(gui_carousel* c);
  int (*next)(gui_carousel* c);
  int (*previous)(gui_carousel* c);
  int (*select)(gui_carousel* c);
  int (*activate)(gui_carousel* c);
  const gui_carousel_desc* desc;
  uint32_t index;       // the current item
  uint32_t highlight;   // the picture (0-2) it sits at
  gui_widget_ex caption;
  gui_widget pictures[3];
};
int gui_carousel_create(gui_carousel* c, const gui_carousel_desc* desc);

// ---- Value row ----
struct gui_choice {
  int32_t value;
  uint32_t text;
};
struct gui_range {
  int32_t minimum;
  uint32_t unused;
  int32_t maximum;
};
constexpr uint32_t GUI_VALUE_LIST = 1, GUI_VALUE_RANGE = 2;
constexpr uint32_t GUI_VALUE_VALID = 1u << 0, GUI_VALUE_HANDLER = 1u << 1;
struct gui_value_desc {
  uint32_t kind;   // GUI_VALUE_LIST or GUI_VALUE_RANGE
  uint32_t flags;
  uint32_t index;   // the list's current choice
  int32_t value;
  const void* choices;   // gui_choice[count] or one gui_range
  uint32_t count;
  int (*handler)(int32_t value, uint32_t user);
  uint32_t user;
};
// A row's objects: the caption (the value row's label) and the value.
struct gui_row_desc {
  uint32_t caption_object, value_object, value_string;
  uint16_t normal_colour, selected_colour;
};
struct gui_value_row {
  gui_class hdr;   // owner: the row index 0-3
  int (*confirm)(gui_value_row* r, uint32_t arg);
  int (*step_up)(gui_value_row* r);
  int (*step_down)(gui_value_row* r);
  int (*value_flags)(gui_value_row* r);
  int (*commit)(gui_value_row* r);
  int (*display)(gui_value_row* r);
  int (*show_label)(gui_value_row* r, uint32_t text);
  int (*bind)(gui_value_row* r, gui_value_desc* value);
  const gui_row_desc* desc;
  gui_value_desc* value;
  gui_widget_ex label, text;
};
int gui_value_row_create(gui_value_row* r, uint32_t row, const gui_row_desc* desc);

// ---- Menu entries, the row sub-widgets of kinds 3-6 and the menu row ----
// Five words: the caption, the kind (1-2 a value row, 3-6 a sub-widget), a word the sub-widgets show
// (a string id), the value, a word kept for the owner.
struct gui_menu_entry {
  uint32_t text, kind, word;
  gui_value_desc* value;
  uint32_t user;
};
struct gui_row_sub {
  gui_class hdr;                                     // owner: the row index
  int (*show_mode)(gui_row_sub* s, uint32_t mode);   // 2 shows, anything else hides
  int (*apply)(gui_row_sub* s, const gui_menu_entry* entry);
  uint32_t kind;   // 3-6
  const gui_row_desc* desc;
  gui_widget_ex text;
};
int gui_row_widget3_create(gui_row_sub* s, uint32_t row, const gui_row_desc* desc);
int gui_row_widget4_create(gui_row_sub* s, uint32_t row, const gui_row_desc* desc);
int gui_row_widget5_create(gui_row_sub* s, uint32_t row, const gui_row_desc* desc);
int gui_row_widget6_create(gui_row_sub* s, uint32_t row, const gui_row_desc* desc);

struct gui_menu_row {
  gui_class hdr;   // owner: the row index 0-3
  int (*pass)(gui_menu_row* r, uint32_t arg);
  int (*nop1)(gui_menu_row* r);
  int (*nop2)(gui_menu_row* r);
  int (*apply)(gui_menu_row* r);
  int (*enter)(gui_menu_row* r);
  int (*highlight)(gui_menu_row* r, int selected);
  int (*show_caption)(gui_menu_row* r);
  int (*bind_entry)(gui_menu_row* r, const gui_menu_entry* entry);
  const gui_row_desc* desc;
  const gui_menu_entry* entry;
  gui_class* child;   // the active child: the value row or a sub-widget; null without a valid one
  gui_value_row value;
  gui_row_sub sub[4];
  gui_widget_ex caption;
};
int gui_menu_row_create(gui_menu_row* r, uint32_t row, const gui_row_desc* desc);

// ---- Menu page ----
constexpr int GUI_PAGE_ROWS = 4;
struct gui_menu_page_desc {
  uint32_t title_object, title_string, title_text, frame_object;
  gui_row_desc rows[GUI_PAGE_ROWS];
  uint32_t count;                 // entries
  int (*handler)(uint32_t arg);   // called on leaving; may be null
};
// The layouts' menu page: frame 477, title 476 ("SETUP", slot 729), rows of captions 478, 479, 481, 482 and
// values 461-464 (slots 730-733), white and, selected, yellow; no entries and no handler yet.
extern const gui_menu_page_desc gui_menu_page_layout;

struct gui_menu_page {
  gui_class hdr;
  int (*count_up)(gui_menu_page* p);
  int (*nop_arg)(gui_menu_page* p, uint32_t arg);
  int (*selection)(gui_menu_page* p);
  int (*show_at)(gui_menu_page* p, int position);
  int (*redraw)(gui_menu_page* p);
  int (*nop)(gui_menu_page* p);
  int (*leave)(gui_menu_page* p);
  int (*previous)(gui_menu_page* p);
  int (*next)(gui_menu_page* p);
  const gui_menu_page_desc* desc;
  const gui_menu_entry* entries;
  uint32_t rows;     // built: up to four, fewer for a shorter page
  uint32_t cursor;   // the selected entry
  uint32_t counter;
  gui_widget_ex title;
  gui_widget frame;
  gui_menu_row row[GUI_PAGE_ROWS];
};
int gui_menu_page_create(gui_menu_page* p, const gui_menu_page_desc* desc, const gui_menu_entry* entries);

// ---- Selector strip ----
constexpr int GUI_SELECTOR_CHILDREN = 6;
constexpr uint32_t GUI_NONE_SELECTED = 255;
struct gui_selector {
  gui_class hdr;
  int (*deselect)(gui_selector* s);
  int (*add_child)(gui_selector* s, gui_class* child);
  int (*select_by_key)(gui_selector* s, int32_t key, uint32_t arg);
  gui_class* children[GUI_SELECTOR_CHILDREN];
  uint32_t count;
  uint32_t current;   // GUI_NONE_SELECTED
};
int gui_selector_create(gui_selector* s, uint32_t owner);
