// A text playlist read as a stranger would read it: UTF-16LE without a byte-order mark, every number
// fixed-width lower-case hex, the header's offsets the real byte offsets, every item closed by its own
// length, the counts those of the items found. An empty playlist is its header line alone, all zeros.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dcf_card.h"
#include "fat_image.h"

// Reads a playlist's raw bytes independently of the camera's own reader, so a test can check a
// writer's output. read_as_stranger decodes the text, checks the header line, then hands the item
// and the mark section to read_items; both use hex_field for the numbers. Checking stops at the
// first fault and names it in error, while whatever was filled before stays in the view, so a
// caller looks at error first. Offsets count bytes but the decoded text is indexed by character,
// hence the factors of two.
struct stranger_item {
  uint32_t offset = 0, length = 0;   // bytes
  std::vector<std::string> fields;   // between the opening and the closing length
};
struct stranger_view {
  std::string error;   // empty: the file reads as a playlist
  std::string title;
  uint32_t header[10] = {};
  std::vector<stranger_item> items, marks;
  uint32_t marks_counted = 0;
};

// Only exactly width digits pass: with width 4, "00ff" gives 255, while "ff" and "00FF" are
// refused and leave *v alone. A null v checks the form only, which suits numbers wider than 32
// bits.
inline bool hex_field(const std::string& f, size_t width, uint32_t* v) {
  if (f.size() != width) return false;
  uint64_t x = 0;
  for (char c : f) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    x = x << 4 | uint64_t(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  if (v) *v = uint32_t(x);
  return true;
}

// The items of one section from offset to end: each "LLLLLLLL|...|LLLLLLLL\r\n".
inline bool read_items(const std::u16string& t, uint32_t from, uint32_t to, std::vector<stranger_item>* out,
                       std::string* error) {
  for (uint32_t at = from; at < to;) {
    size_t c = at / 2;
    uint32_t len = 0;
    // The length covers both of its copies but not the CR LF: 8 digits, '|', the body and 8 digits
    // again. A body holds at least one '|', so 18 is the least.
    if (c + 9 > t.size() || t[c + 8] != u'|' || !hex_field(dcf_utf8(t.substr(c, 8).c_str()), 8, &len) || len < 18) {
      *error = "item at " + std::to_string(at) + " does not open with its length";
      return false;
    }
    if (c + len + 2 > t.size() || t.substr(c + len - 8, 8) != t.substr(c, 8) || t[c + len] != u'\r' ||
        t[c + len + 1] != u'\n') {
      *error = "item at " + std::to_string(at) + " is not closed by its length and CR LF";
      return false;
    }
    stranger_item it;
    it.offset = at;
    it.length = len * 2;
    // Dropping 17 characters leaves the fields, each with its '|'. A length of 00000027 is 39
    // characters, so the body has 22, as in "0001|0000|00000000|00|".
    std::string body = dcf_utf8(t.substr(c + 9, len - 17).c_str());
    for (size_t p = 0; p < body.size();) {
      size_t bar = body.find('|', p);
      if (bar == std::string::npos) {
        *error = "item at " + std::to_string(at) + " has a field without its '|'";
        return false;
      }
      it.fields.push_back(body.substr(p, bar - p));
      p = bar + 1;
    }
    out->push_back(it);
    at += len * 2 + 4;
    // A well-formed item may still cross the section's end; the loop condition alone would let
    // that pass.
    if (at > to) {
      *error = "item at " + std::to_string(it.offset) + " runs past its section";
      return false;
    }
  }
  return true;
}

inline stranger_view read_as_stranger(const std::vector<uint8_t>& bytes) {
  stranger_view v;
  if (bytes.size() % 2) return v.error = "odd byte count", v;
  std::u16string t(bytes.size() / 2, 0);
  for (size_t i = 0; i < t.size(); i++) t[i] = char16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
  if (t.empty() || t[0] != u'#') return v.error = "no '#' first (a byte-order mark?)", v;
  size_t line_end = t.find(u"\r\n");
  if (line_end == std::u16string::npos) return v.error = "no header line", v;
  std::string line = dcf_utf8(t.substr(1, line_end - 1).c_str());
  size_t bar = line.find('|');
  v.title = line.substr(0, bar);
  static const size_t widths[10] = {8, 8, 4, 8, 8, 4, 8, 8, 16, 4};
  // Without any '|' bar is npos, so p wraps to 0 and the first field below fails.
  size_t p = bar + 1;
  for (int i = 0; i < 10; i++) {
    size_t e = line.find('|', p);
    uint32_t value = 0;
    // Field 9 has 16 digits, so only its form is checked and header[8] stays 0.
    if (e == std::string::npos || !hex_field(line.substr(p, e - p), widths[i], i == 8 ? nullptr : &value))
      return v.error = "header field " + std::to_string(i + 1) + " is not fixed-width hex", v;
    v.header[i] = value;
    p = e + 1;
  }
  if (p != line.size()) return v.error = "the header line goes on after its fields", v;
  uint32_t after_header = uint32_t(line_end + 2) * 2, size = uint32_t(bytes.size());
  // Only when both counts are zero is the playlist empty; one zero alone goes through the full
  // checks.
  if (v.header[2] == 0 && v.header[5] == 0) {
    bool zeros = v.header[0] == 0 && v.header[1] == 0 && v.header[3] == 0 && v.header[4] == 0;
    if (!zeros || size != after_header) v.error = "an empty playlist with offsets or items";
    return v;
  }
  // The sections must join without gaps: header line, items, marks, end of file.
  if (v.header[0] != after_header || v.header[1] != v.header[3] || v.header[4] != size)
    return v.error = "the header's offsets are not the sections'", v;
  if (!read_items(t, v.header[0], v.header[1], &v.items, &v.error) ||
      !read_items(t, v.header[3], v.header[4], &v.marks, &v.error))
    return v;
  if (v.items.size() != v.header[2] || v.marks.size() != v.items.size())
    return v.error = "the clip count is not the items'", v;
  for (const stranger_item& m : v.marks) {
    uint32_t n = 0;
    // A mark item holds its count and three fields for each mark: 4 fields for one mark, 7 for
    // two.
    if (m.fields.empty() || !hex_field(m.fields[0], 4, &n) || m.fields.size() != 1 + 3 * n)
      return v.error = "a mark item's count is not its marks'", v;
    v.marks_counted += n;
  }
  if (v.marks_counted != v.header[5]) v.error = "the mark count is not the marks'";
  return v;
}

inline std::string iconv_text(const std::string& card, const std::string& path) {
  std::string out;
  run_cmd("mcopy -n -i '" + card + "' '::/" + path + "' - | iconv -f UTF-16LE -t UTF-8", &out);
  return out;
}
