// The lyric reader. Every read is bounded by the bytes read from the card: a tag or a word tag cut
// off by the end of the file ends the scan there instead of reading past it.
#include "app_lyrics.h"

namespace {

bool digit(const uint8_t* b, uint32_t size, uint32_t i) { return i < size && b[i] >= '0' && b[i] <= '9'; }

// The tag at the '[' at p: its time and how many of the eight characters of [mm:ss.xx] it has, each
// part optional, in this order: two digits of minutes, ':', two of seconds, '.', two of hundredths.
int32_t tag_time(const uint8_t* b, uint32_t size, uint32_t p, int* counted) {
  static constexpr int32_t DIGIT_MS[6] = {600000, 60000, 10000, 1000, 100, 10};
  static constexpr char SEPARATORS[2] = {':', '.'};
  uint32_t i = p + 1;
  int32_t ms = 0;
  int n = 0;
  for (int field = 0; field < 3; field++) {
    if (field > 0 && i < size && b[i] == uint8_t(SEPARATORS[field - 1])) {
      i++;
      n++;
    }
    for (int d = 0; d < 2 && digit(b, size, i); d++) {
      ms += (b[i] - '0') * DIGIT_MS[field * 2 + d];
      i++;
      n++;
    }
  }
  *counted = n;
  return ms;
}

}   // namespace

int lyrics_parse(const uint8_t* bytes, uint32_t size, lyric_entry* table, int room) {
  int count = 0;
  for (uint32_t p = 0; p < size;) {
    if (bytes[p] != '[') {
      p++;
      continue;
    }
    int counted = 0;
    int32_t ms = tag_time(bytes, size, p, &counted);
    if (counted != 8) {
      p += 2;
      continue;
    }
    // The tag ends at its ninth character: a tag of more digits (thousandths) is not one of ours.
    uint32_t close = p + 9;
    if (close >= size || count >= room) break;   // cut off by the end, or the table full
    if (bytes[close] != ']') {
      p += 2;
      continue;
    }
    table[count++] = {ms, close + 1};
    p = close + 2;   // the byte after the tag is not looked at as another tag's start
  }
  return count;
}

int lyrics_entry_at(const lyric_entry* table, int count, int32_t time_ms) {
  // The entries stay in file order, and a file may time its lines out of order: the line on show is the
  // first whose time has come and whose successor's has not (the last lasts to the end of the sound).
  for (int i = 0; i < count; i++)
    if (table[i].time_ms <= time_ms && (i + 1 == count || time_ms < table[i + 1].time_ms)) return i;
  return -1;
}

int lyrics_line(const uint8_t* bytes, uint32_t size, const lyric_entry& entry, char16_t* out) {
  int n = 0;
  for (uint32_t i = entry.text; i < size && bytes[i] != '[' && n < LYRIC_LINE; i++) {
    uint8_t c = bytes[i];
    if (c == '<') {
      while (i < size && bytes[i] != '>') i++;
      // A word tag that the file's end cuts off, or whose '>' is its last byte, ends the line.
      if (i + 1 >= size) break;
      out[n++] = char16_t(bytes[++i]);
      continue;
    }
    if (c >= 0x20) out[n++] = char16_t(c);
  }
  out[n] = 0;
  return n;
}
