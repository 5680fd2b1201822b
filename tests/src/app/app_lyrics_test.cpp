// The lyric reader by a table of files: which tags time a line, at what time, and the line each shows;
// the line at play times before, between and after the entries; bytes cut off by the file's end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/app/screens/app_lyrics.h"

namespace {

std::string utf8(const char16_t* s) {
  std::string out;
  for (; *s; s++) out += *s < 0x80 ? char(*s) : '?';
  return out;
}
// "TIME:LINE|" for each entry of the file.
std::string read(const std::string& file, int room = LYRIC_ENTRIES) {
  std::vector<lyric_entry> table(size_t(room) + 1);
  auto* b = reinterpret_cast<const uint8_t*>(file.data());
  int n = lyrics_parse(b, uint32_t(file.size()), table.data(), room);
  std::string out;
  for (int i = 0; i < n; i++) {
    char16_t line[LYRIC_LINE + 1];
    lyrics_line(b, uint32_t(file.size()), table[size_t(i)], line);
    out += std::to_string(table[size_t(i)].time_ms) + ":" + utf8(line) + "|";
  }
  return out;
}

}   // namespace

TEST(Lyrics, OnlyFullTagsTimeALineAndEachLineReadsAsTheScreenShowsIt) {
  struct row {
    const char* file;
    const char* entries;
  } rows[] = {
      {"[00:05.20]Hello", "5200:Hello|"},
      {"[ar:x]\n[1:05.20]one digit\n[00:05.20]Hello\n", "5200:Hello|"},
      {"[00:05.20][00:09.00]Hi", "5200:|"},   // back to back: the first, empty
      {"[00:01.00]a\r\n[01:02.03]b\n[10:00.99]c", "1000:a|62030:b|600990:c|"},
      {"[00:01.000]thousandths", ""},
      {"[00:01.00]<00:01.00>Word <00:01.50>two", "1000:Word two|"},   // word tags dropped
      {"[00:01.00]<x>\x01y", "1000:\x01y|"},                          // the byte after '>' whatever it is
      {"[00:01.00]x\tz", "1000:xz|"},                                 // bytes below 0x20 dropped
      // Cut off by the end: a tag without its ']', a word tag without its '>' or ending at it.
      {"[00:01.00]a[00:02.00", "1000:a|"},
      {"[00:01.00]ab<00:0", "1000:ab|"},
      {"[00:01.00]ab<00>", "1000:ab|"},
      {"[", ""},
      {"[00:0", ""},
      {"", ""},
  };
  for (const row& r : rows) EXPECT_EQ(read(r.file), r.entries) << r.file;
}

TEST(Lyrics, TheTableKeepsItsRoomAndALineItsLength) {
  EXPECT_EQ(read("[00:01.00]a[00:02.00]b[00:03.00]c", 2), "1000:a|2000:b|");
  std::string longer = "[00:01.00]" + std::string(300, 'x');
  EXPECT_EQ(read(longer), "1000:" + std::string(LYRIC_LINE, 'x') + "|");
}

TEST(Lyrics, TheLineOnScreenIsTheEntryWhoseWindowHoldsThePlayTime) {
  const lyric_entry table[] = {{5200, 0}, {9000, 0}, {12000, 0}};
  struct row {
    int32_t ms;
    int entry;
  } rows[] = {{0, -1}, {5199, -1}, {5200, 0}, {8999, 0}, {9000, 1}, {12000, 2}, {999999, 2}};
  for (const row& r : rows) EXPECT_EQ(lyrics_entry_at(table, 3, r.ms), r.entry) << r.ms;
  EXPECT_EQ(lyrics_entry_at(table, 0, 6000), -1);
  // A file whose lines are timed out of order: at 12.5 s the second entry (12500) is on show, not none.
  const lyric_entry unordered[] = {{65200, 0}, {12500, 0}};
  EXPECT_EQ(lyrics_entry_at(unordered, 2, 12500), 1);
  EXPECT_EQ(lyrics_entry_at(unordered, 2, 65200), 1) << "the last entry lasts to the end";
  EXPECT_EQ(lyrics_entry_at(unordered, 2, 100), -1);
}
