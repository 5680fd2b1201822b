// The list view shared by the music list (application 28) and the sound recordings' list (29): pages
// of five rows (a shortened name, the playing time, a read-only mark), one highlighted row that always
// names the list's current file. A page is filled by walking the list's cursor from the current file.
#pragma once

#include <cstdint>

constexpr int APP_LIST_ROWS = 5, APP_LIST_SLOTS = 6, APP_LIST_NAME = 64;
constexpr int APP_MUSIC_LIST = 28, APP_SOUND_LIST = 29;

struct app_list_view {
  int32_t count;         // files in the list (0 when empty)
  int32_t known_count;   // the count of the last refresh
  int32_t index;         // the current (highlighted) file
  int32_t first, last;   // the page's first and last file
  int32_t rows;          // files on this page
  int32_t pages, page;
  uint32_t refill;        // the count changed: the next refresh fills the page once more
  uint32_t top, bottom;   // the first and last row's name object
  uint32_t highlighted, previous;
  char16_t names[APP_LIST_SLOTS][APP_LIST_NAME];   // the page's paths; a slot past the rows is all zero
  int32_t ids[APP_LIST_SLOTS];                     // the media-file manager's object ids (application 29)
};
const app_list_view& app_list();

// Graphic objects: row r's name 94 + r, time 100 + r, read-only mark 106 + r, selection mark 82 + r;
// the header 90, the page indicator 88, the file name line 91, the notice 65.
constexpr uint32_t APP_LIST_OBJ_NAME = 94, APP_LIST_OBJ_TIME = 100, APP_LIST_OBJ_MARK = 106, APP_LIST_OBJ_SELECTED = 82,
                   APP_LIST_OBJ_HEADER = 90, APP_LIST_OBJ_PAGES = 88, APP_LIST_OBJ_FILE_NAME = 91,
                   APP_LIST_OBJ_NOTICE = 65;
constexpr uint32_t APP_LIST_STR_MARK = 406, APP_LIST_STR_BLANK = 30, APP_LIST_STR_NO_FILES = 35;

// The files the current application (28 or 29) lists, counted again; the page around the current file
// drawn. -1 without a usable card or with an empty list ("NO FILES"), else 0.
int app_list_view_refresh();
int app_list_view_redraw();
int app_list_view_draw_page();
void app_list_view_compute_pages();
void app_list_view_move_highlight();
void app_list_fill_next_page();
void app_list_fill_prev_page();
// Stepping and paging wrap at both ends; each makes the highlighted file current. On an empty list
// they do nothing.
void app_list_view_step_up();
void app_list_view_step_down();
void app_list_view_page_up();
void app_list_view_page_down();
int app_thumb_make_current();
// The current file to its sound player (26 from the music list, 24 from the sound list).
int app_list_play_current();
// The editor screens' header by sys_status play_action / play_action2.
void app_list_editor_header();
// The current file's read-only attribute flipped and its row's mark rebound: the write's result, 0 when
// the attributes could not be read (nothing changed).
int app_list_toggle_read_only();
// Every file of the page's folder read-only (flag 1) or not: 0, or -1 when the change failed.
int app_list_set_folder_read_only(int flag);

// The selection list the editor screens keep: rows whose path it holds show their selection mark.
constexpr int APP_LIST_SELECTION = 32;
void app_list_set_selection(const char16_t* const* paths, int count);

// The media information the list reads of a file (the player's, read through the demuxers): its class
// (1 movie, 2 image, 3 sound), the duration in ms and, for a movie, whether it is CAVLC coded; a photo's
// size and EXIF orientation.
struct app_media_info {
  uint32_t media_type;
  uint32_t duration_ms;
  uint8_t cavlc;
  uint32_t width, height;   // a movie's picture
  uint32_t frame_rate;      // a movie's frames per second, rounded
  uint32_t scan;            // a movie's scan: 1 progressive, 2 interlaced (two pictures a frame)
  uint8_t orientation;      // a photo's EXIF orientation (0 without one)
  uint32_t sample_rate;     // a sound's samples per second
  uint32_t stream[3];       // a movie's sound stream: format, channels, samples per second
  uint8_t exif;             // a photo's EXIF holds an orientation tag (the one a turn is saved into)
  uint16_t iso_speed;       // a photo's EXIF ISO speed (0 without one)
};
int app_get_media_info(const char16_t* path, app_media_info* out);

// Back to the state of a start (tests).
void app_list_view_reset();
