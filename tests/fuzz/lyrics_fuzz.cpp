// A sound's lyric file (.lrc on the card) as the music player reads it: the timed entries of its
// bytes and each entry's line. Every entry must point into the bytes, the times must be those a
// [mm:ss.xx] tag can give, and every line fit its room.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "src/app/screens/app_lyrics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  std::vector<uint8_t> bytes(data, data + size);   // exactly the bytes read, so a read past them is seen
  lyric_entry table[LYRIC_ENTRIES];
  int n = lyrics_parse(bytes.data(), uint32_t(size), table, LYRIC_ENTRIES);
  if (n < 0 || n > LYRIC_ENTRIES) __builtin_trap();
  for (int i = 0; i < n; i++) {
    if (table[i].text > size || table[i].time_ms < 0 || table[i].time_ms > 6039990) __builtin_trap();
    char16_t line[LYRIC_LINE + 1];
    int len = lyrics_line(bytes.data(), uint32_t(size), table[i], line);
    if (len < 0 || len > LYRIC_LINE || line[len] != 0) __builtin_trap();
  }
  // At each entry's time the line on show is the first whose window [its time, the next one's) holds
  // that time, the last entry's window open at its end; none only when no window holds it.
  for (int i = 0; i < n; i++) {
    const int32_t t = table[i].time_ms;
    auto holds = [&](int j) { return table[j].time_ms <= t && (j + 1 == n || t < table[j + 1].time_ms); };
    int at = lyrics_entry_at(table, n, t), first = -1;
    for (int j = 0; j < n && first < 0; j++)
      if (holds(j)) first = j;
    if (at != first) __builtin_trap();
  }
  return 0;
}
