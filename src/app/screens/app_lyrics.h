// The music player's lyric reader: the bytes of a sound's .lrc file read into a table of timed lines,
// and the line on screen at a play time. Only tags of the full form [mm:ss.xx] time a line; every other
// bracket (a metadata tag such as [ar:...], one-digit fields, thousandths) is passed over. Of several
// tags written back to back only the first counts, and its line reads empty. A word tag <...> inside
// a line is dropped, and the byte after its '>' is taken as text whatever it is.
#pragma once

#include <cstdint>

constexpr int LYRIC_ENTRIES = 100, LYRIC_LINE = 255;

struct lyric_entry {
  int32_t time_ms;   // from the start of the sound
  uint32_t text;     // the index of the line's first byte (the one after the tag's ']')
};

// The entries of the file's bytes in file order, at most 'room'; their number.
int lyrics_parse(const uint8_t* bytes, uint32_t size, lyric_entry* table, int room);
// The entry on screen at a play time: the first i with time[i] <= t < time[i + 1] (the last entry
// lasting to the end of the sound); -1 when none (before the first entry of an ordered file).
int lyrics_entry_at(const lyric_entry* table, int count, int32_t time_ms);
// The entry's line as the screen shows it (one UTF-16 character a byte, line ends dropped, at most
// LYRIC_LINE characters), zero-terminated in out (room LYRIC_LINE + 1); its length.
int lyrics_line(const uint8_t* bytes, uint32_t size, const lyric_entry& entry, char16_t* out);
