// The file browser (application 0x21): the card's movies and photos as one list, shown five at a time
// in the thumbnail player's strip with the current file in the middle. Left and right slide the strip
// by a file, the up key runs a movie on through its pictures a second a tick, OK hands the current
// file to the media player, and the delete key deletes it (or every unlocked movie and photo).
#pragma once

#include <cstdint>

constexpr int APP_FILE_BROWSER = 0x21, APP_MEDIA_PLAYER = 0x15;
constexpr int BROWSER_SLOTS = 5, BROWSER_CURRENT_SLOT = 2, BROWSER_NAME = 64;
// The media-file database's list of movies and photos together.
constexpr int32_t BROWSER_VRTYPE = 3;
// The strip's kind icon (a movie's or a photo's) and play icon (a playable movie's, the auto-advance's
// running and stopped pictures).
constexpr uint32_t BROWSER_OBJ_KIND = 119, BROWSER_OBJ_PLAY = 120;
constexpr uint32_t BROWSER_BITMAP_MOVIE = 10, BROWSER_BITMAP_PHOTO = 11, BROWSER_BITMAP_PLAYABLE = 0x257,
                   BROWSER_BITMAP_ADVANCING = 0x209, BROWSER_BITMAP_HALTED = 0x20a;
// A slot's play position (ms) when it is loaded, and the auto-advance's step a tick.
constexpr int32_t BROWSER_FIRST_POSITION = 100, BROWSER_ADVANCE_MS = 1000;

struct browser_strip {
  char16_t paths[BROWSER_SLOTS][BROWSER_NAME];   // zero where the slot holds no file
  int32_t positions[BROWSER_SLOTS];
  int32_t total;     // files of the list
  int32_t current;   // the current file's index in the list
};
const browser_strip& browser_strip_now();

// The record's handlers installed in the application table.
void app_file_browser_install();
// Back to the state of a start (tests).
void file_browser_reset();
