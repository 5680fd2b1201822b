// The thumbnail grid (application 0x1b) and the browsing routines it stands on: a page record for each
// kind of list, six cells a page in two rows of three, the highlighted cell always the list's current
// file, a row of tabs choosing the list, and the hand-over of the current file to its player.
#pragma once

#include <cstdint>

#include "src/app/ui/app_dialog.h"

constexpr int APP_THUMB_MOVIE = 0x1b;
constexpr int THUMB_KINDS = 6, THUMB_CELLS = 6, THUMB_NAME = 64;
constexpr int32_t THUMB_KIND_PHOTO = 2, THUMB_KIND_MOVIE = 3, THUMB_KIND_ENTRIES = 4;
// The player of a playlist's entries (the cut editor takes them when an editor action is chosen).
constexpr int APP_SIMPLE_VIDEO_PLAYER = 0x19;
// The key word that switches the grid between the photos and the movies.
constexpr uint32_t THUMB_KEY_KINDS = 0xfffe0035u;

// Graphic objects: the cells 76-81 in list order, their markers 82-87, the tabs from 71 on, the title
// 90, the file-name line 91, the notice 65, the cells' lock icons 492-497.
constexpr uint32_t THUMB_OBJ_FIRST_CELL = 76, THUMB_OBJ_FIRST_MARK = 82, THUMB_OBJ_FIRST_TAB = 71, THUMB_OBJ_TITLE = 90,
                   THUMB_OBJ_FILE_NAME = 91, THUMB_OBJ_NOTICE = 65, THUMB_OBJ_FIRST_LOCK = 492;
// A cell's frame colour: highlighted, filled, empty (the clear colour).
constexpr uint32_t THUMB_COLOUR_HIGHLIGHT = 0x49, THUMB_COLOUR_FILLED = 7, THUMB_COLOUR_EMPTY = 0xff;

struct thumb_page {
  int32_t kind;
  int32_t tab_bitmap_normal, tab_bitmap_grid, tab_bitmap_focus;
  int32_t tab_object;
  uint8_t enabled, tab_focus, changed, vrtype;
  int32_t total, last_total;
  int32_t cursor;   // the highlighted entry in the whole list
  int32_t page_first, page_last, page_count, pages, page;
  int32_t first_cell, last_cell, hl_cell, prev_hl_cell;
  char16_t paths[THUMB_CELLS][THUMB_NAME];   // the page's entries, zero where empty
  int32_t plist_ids[THUMB_CELLS], file_ids[THUMB_CELLS];
};
// The record of a kind (0-5), and the current one (status half-word 0x1a; null for none).
thumb_page* thumb_page_of(int32_t kind);
thumb_page* thumb_current_page();

int thumb_page_count(int32_t kind);
int thumb_page_open(int32_t kind);
void thumb_page_layout();
void thumb_page_fill();
int thumb_page_draw();
int thumb_draw_thumbnails();
int thumb_make_current();
void thumb_recolor();
void thumb_cursor_up();
void thumb_cursor_down();
void thumb_cursor_left();
void thumb_cursor_right();
void thumb_tabs_layout();
void thumb_tabs_init_all();        // the photos and the movies
void thumb_tabs_init_movie();      // the movies only
void thumb_tabs_init_playlist();   // the open playlist's entries only
void thumb_set_title(int32_t kind);
int thumb_open_current();

// The lock icons of the page's locked files (objects 492-497 by cell), the others hidden.
void app_thumb_update_lock_icons();
// Timer 2's notice callbacks: five ticks of blinking, after which an empty list shows "NO FILES"
// steadily again; and blinking until removed (the media scan's "REFRESH....").
void thumb_notice_blink_timer_handler(int why);
void thumb_notice_toggle_timer_handler(int why);

// The words every grid view handles alike for its record (the mode's ready word, the thumbnail
// player's and the media scan's words, the card checked or gone, the output events): 1 when the word
// was one of them. A view that shows no page of its kind redraws itself by 'redraw' where the others
// open the kind's page again (the media scan's end, the card checked).
struct app_record;
int thumb_view_word(app_record& r, uint32_t word, void (*redraw)() = nullptr);
// A grid view's start before its drawing: the first start's list (none), and at the start the
// system's playback mode and the thumbnails' mode asked for ('started' tells). True when the view was
// ready before (its page is to be drawn now).
bool thumb_view_enter(app_record& r, bool* started);
// A ready view's page of the current kind, with its title; the card's state in its place when the
// card cannot be read, the media scan's notice until the scan is done.
void thumb_view_draw();
// A notice of a grid view's on timer 2, blinking five ticks or until hidden.
void thumb_view_notice(int code, bool until_hidden = false);

// A grid view's stop: everything hidden, its notices stopped; a view being left (not ready) also
// closes the dialog its private bits 'dialogs' say is open and stops the thumbnails.
void thumb_view_leave(app_record& r, uint32_t dialogs);
// A grid view's dialog opened under its private bit (the view's other dialog bits cleared), and closed.
void thumb_dialog_open(app_record& r, app_dialog& d, uint32_t bit, uint32_t dialogs);
int thumb_dialog_close(app_record& r, uint32_t dialogs);

// A browsing view's deletes: "DELETE FILE?" (ALL, YES, NO), "DELETE ALL?" (YES, NO), the result box
// (one button) and the wait box of a delete that takes a while, over the view's handlers and its
// private bits; the flags the view's record carries while the wait box is open; the delete's counts.
struct thumb_delete_handlers {
  int (*ask_all)();
  int (*yes_one)();
  int (*yes_all)();
  int (*close)();
};
struct thumb_delete_bits {
  uint32_t ask_one, ask_all, result, wait, dialogs;   // private bits (dialogs: all of the view's)
  uint32_t wait_flags;                                // record flags
};
struct thumb_deletes {
  int id;   // the view's application
  thumb_delete_bits bits;
  app_dialog_item all, yes_one, yes_all, no, button;
  app_dialog ask_one, ask_all, result;
  app_wait_box wait;
  int total, remaining;
};
// The records of view 'id' over 'h', the result box's button 'button_text' ("OK" or "SET").
void thumb_deletes_init(thumb_deletes& d, int id, const thumb_delete_bits& bits, const thumb_delete_handlers& h,
                        uint32_t button_text);
// The dialog the view's private bits say is open, or null.
app_dialog* thumb_deletes_open(thumb_deletes& d);
// The delete key: "DELETE FILE?" over a usable list with no child and no dialog open (a write-protected
// card only blinks its notice); "ALL": "DELETE ALL?" in its place.
void thumb_deletes_ask(thumb_deletes& d, bool usable_list);
int thumb_deletes_ask_all(thumb_deletes& d);
// A dialog opened under its bit; the result box with a title (after the dialog on show closed).
void thumb_deletes_show(thumb_deletes& d, app_dialog& box);
void thumb_deletes_result(thumb_deletes& d, uint32_t title);
// The wait box for 'total' deletes (the dialog on show closed, its dots on timer 3), and closed.
void thumb_deletes_wait_open(thumb_deletes& d, int total);
void thumb_deletes_wait_close(thumb_deletes& d);
// A word while the wait box is open: each delete done shows the progress, the last one closes the box
// and 'redraw' runs when the view is ready; a failure opens "DELETE FAILED!", a card gone only closes
// the box; other words are swallowed.
void thumb_deletes_waiting(thumb_deletes& d, uint32_t word, void (*redraw)());

// The record's handlers installed in the application table.
void app_thumb_view_install();
// Back to the state of a start (tests).
void thumb_view_reset();
