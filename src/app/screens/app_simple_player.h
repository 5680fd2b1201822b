// The simple video player (application 0x19): a playlist of the registry played as one movie, from the
// entry highlighted on the playlist-entries page, whose cursor follows the entry playing. Scans at
// power-of-two speeds, steps frames, captures a still of the paused picture, deletes the playing entry
// from the playlist (the playlist file with its last entry), and at the playlist's end moves through
// the registry by the play option (pref 0x5c). Its short names of the playlist and of the entry.
#pragma once

#include <cstdint>

// The naming scheme (status byte 0x5c): 0 the DCF names, 1 the date-time names.
// The playlist's short name: by scheme 0 the four characters before the name's last '.', by scheme 1
// the four that begin eight characters before the path's end ("pList0001.pls" gives "0001"). The
// entry's: by scheme 0 the folder's number (the three characters 17 before the '.') and the file's
// (the four before it) joined by '-' ("D:\DCIM\100MEDIA\FILE0001.MOV" gives "100-0001"), by scheme 1
// the five characters before the '.'. 0, or -1 (out emptied) when the path holds no '.' or is too
// short for the scheme's characters. 'out' holds SIMPLE_PLAYER_SHORT_NAME units.
constexpr int SIMPLE_PLAYER_SHORT_NAME = 12;
int simple_player_playlist_short_name(const char16_t* path, int scheme, char16_t* out);
int simple_player_entry_short_name(const char16_t* path, int scheme, char16_t* out);

// The names shown: the playlist's on object 68 (string slot 31) and the entry's on object 69 (slot 32),
// each blank (string 30) when it has none. 0, or -1 for a blank.
int simple_player_show_playlist_name(const char16_t* path);
int simple_player_show_entry_name(const char16_t* path);

constexpr int APP_SIMPLE_PLAYER = 0x19;
constexpr int SIMPLE_PLAYER_NAME = 64;
struct simple_player_state {
  int32_t ticks;        // the elapsed time's tick counter (0-3: written at 0)
  int32_t media_flag;   // non-zero: the speed limit is x64, else x4
  char16_t playlist[SIMPLE_PLAYER_NAME], list_start[SIMPLE_PLAYER_NAME], entry[SIMPLE_PLAYER_NAME];
  uint32_t width, height, scan, rate, duration_ms;   // the playlist's movie (its first entry's picture)
};
const simple_player_state& simple_player();

// The playlist played: 1 opened and standing paused at the entry of the entries page's cursor; 2
// opened again (a new playlist) keeping the direction, state and speed. 0.
int simple_player_play(int mode);

// The record's handlers into the application table.
void app_simple_player_install();
// Back to the state of a start (tests).
void simple_player_reset();
