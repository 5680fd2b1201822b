// The simple video player (application 0x19), which plays a playlist as one movie: its short names of
// the playlist and of the entry playing, each on its own line. (The player's record is not built yet.)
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
