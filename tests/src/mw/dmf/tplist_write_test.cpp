// The text playlist's writers on a card made by mkfs.fat and filled by mtools: a new playlist's header
// line and a playlist of two clips (one of three split files), copied out with mtools and read as a
// stranger would read them (UTF-16LE without a byte-order mark, every number fixed-width lower-case
// hex, the header's offsets the real byte offsets, every item closed by its own length, the counts
// those of the items found), by iconv, and by the camera's own reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dcf_card.h"
#include "drv_harness.h"
#include "fat_image.h"
#include "src/mw/dmf/tplist.h"

namespace {

// ---- the stranger's reader ----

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

bool hex_field(const std::string& f, size_t width, uint32_t* v) {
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
bool read_items(const std::u16string& t, uint32_t from, uint32_t to, std::vector<stranger_item>* out,
                std::string* error) {
  for (uint32_t at = from; at < to;) {
    size_t c = at / 2;
    uint32_t len = 0;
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
    if (at > to) {
      *error = "item at " + std::to_string(it.offset) + " runs past its section";
      return false;
    }
  }
  return true;
}

stranger_view read_as_stranger(const std::vector<uint8_t>& bytes) {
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
  size_t p = bar + 1;
  for (int i = 0; i < 10; i++) {
    size_t e = line.find('|', p);
    uint32_t value = 0;
    if (e == std::string::npos || !hex_field(line.substr(p, e - p), widths[i], i == 8 ? nullptr : &value))
      return v.error = "header field " + std::to_string(i + 1) + " is not fixed-width hex", v;
    v.header[i] = value;
    p = e + 1;
  }
  if (p != line.size()) return v.error = "the header line goes on after its fields", v;
  uint32_t after_header = uint32_t(line_end + 2) * 2, size = uint32_t(bytes.size());
  if (v.header[2] == 0 && v.header[5] == 0) {
    bool zeros = v.header[0] == 0 && v.header[1] == 0 && v.header[3] == 0 && v.header[4] == 0;
    if (!zeros || size != after_header) v.error = "an empty playlist with offsets or items";
    return v;
  }
  if (v.header[0] != after_header || v.header[1] != v.header[3] || v.header[4] != size)
    return v.error = "the header's offsets are not the sections'", v;
  if (!read_items(t, v.header[0], v.header[1], &v.items, &v.error) ||
      !read_items(t, v.header[3], v.header[4], &v.marks, &v.error))
    return v;
  if (v.items.size() != v.header[2] || v.marks.size() != v.items.size())
    return v.error = "the clip count is not the items'", v;
  for (const stranger_item& m : v.marks) {
    uint32_t n = 0;
    if (m.fields.empty() || !hex_field(m.fields[0], 4, &n) || m.fields.size() != 1 + 3 * n)
      return v.error = "a mark item's count is not its marks'", v;
    v.marks_counted += n;
  }
  if (v.marks_counted != v.header[5]) v.error = "the mark count is not the marks'";
  return v;
}

std::string iconv_text(const std::string& card, const std::string& path) {
  std::string out;
  run_cmd("mcopy -n -i '" + card + "' '::/" + path + "' - | iconv -f UTF-16LE -t UTF-8", &out);
  return out;
}

// ---- the writers ----

TEST(TplistWrite, UitohexIsFixedWidthLowerCase) {
  struct row {
    uint64_t value;
    int width;
    bool wide;
    int result;
    const char16_t* text;
  };
  const row rows[] = {
      {0x1234, 2, false, 4, u"1234"},         {0x12345, 2, false, -1, u""},
      {0xAB, 0, false, 8, u"000000ab"},       {0xAB, 1, false, 2, u"ab"},
      {0xFFFFFFFF, 4, false, 8, u"ffffffff"}, {0x1234567890ULL, 0, true, 16, u"0000001234567890"},
      {0x1234567890ULL, 4, true, -1, u""},
  };
  int printed = 0;
  ASSERT_TRUE(dcf_run(dcf_make_card("tplist_hex.img", {}, {}, "", 0), [&] {
    int before = drv_count_printed("uitohex: the value is out of max length!");
    for (const row& r : rows) {
      SCOPED_TRACE(dcf_utf8(r.text));
      char16_t out[20] = {};
      int got = r.wide ? uitohex64(r.value, out, r.width) : uitohex(uint32_t(r.value), out, r.width);
      EXPECT_EQ(got, r.result);
      if (got > 0) {
        EXPECT_EQ(std::u16string(out, size_t(got)), std::u16string(r.text));
      }
    }
    printed = drv_count_printed("uitohex: the value is out of max length!") - before;
  }));
  EXPECT_EQ(printed, 2);
}

// A new playlist: its title the date, a header of zeros and nothing else; then one of two clips with
// a title of 25 characters (kept as 20), its items written by the writers and read back.
TEST(TplistWrite, PlaylistsReadAsAStrangerReadsThem) {
  const std::vector<std::string> files = {"DCIM/100MEDIA/FILE0001.MP4", "DCIM/100MEDIA/FI010001.MP4",
                                          "DCIM/100MEDIA/FI020001.MP4", "DCIM/100MEDIA/FILE0002.MP4"};
  std::string card = dcf_make_card("tplist_write.img", {"MISC"}, files, "", 0);
  ASSERT_FALSE(card.empty());
  tplist_info back{};
  tplist_pi_item first{}, second{};
  char16_t first_path[128] = {}, second_path[128] = {};
  int back_r = -1, first_r = -1, second_r = -1;
  ASSERT_TRUE(dcf_run(card, [&] {
    dcf_configure(DCF_TYPE1);
    ASSERT_EQ(dcf_activate(), 0);
    FF_FILE* f = ff_fopen(u"D:\\MISC\\pList0001.pls", u"w+");
    ASSERT_NE(f, nullptr);
    tplist_info h{};
    ASSERT_EQ(tplist_write_token(f, u"2026-12-17", &h), 0);
    ASSERT_EQ(tplist_write_plist_info(f, &h), 0);
    ASSERT_EQ(ff_fclose(f), 0);

    f = ff_fopen(u"D:\\MISC\\pList0002.pls", u"w+");
    ASSERT_NE(f, nullptr);
    h = {};
    ASSERT_EQ(tplist_write_token(f, u"Holiday by the sea, 2026!", &h), 0);
    ASSERT_EQ(tplist_write_plist_info(f, &h), 0);   // places the first item
    uint32_t at = (h.token_len + 1) * 2 + 88 * 2;
    h.pi_start = at;
    const char16_t* clips[2] = {u"D:\\DCIM\\100MEDIA\\FILE0001.MP4", u"D:\\DCIM\\100MEDIA\\FILE0002.MP4"};
    for (const char16_t* clip : clips) {
      tplist_pi_item it{};
      it.offset = at;
      it.kind = 1;
      it.parts = static_cast<uint16_t>(dmf_get_segment_num(2, clip));
      it.size0 = 1024;
      it.end0 = 0xffffffff;
      ASSERT_EQ(tplist_write_pi_item(f, &it, clip), 0);
      at = tplist_next_pi(it);
    }
    h.pi_end = h.mark_start = at;
    h.clip_count = 2;
    for (int i = 0; i < 2; i++) {
      tplist_mark_item m{};
      m.offset = at;
      m.count = 1;
      ASSERT_EQ(tplist_write_mark_item(f, &m), 0);
      at += m.length + 4;
    }
    h.mark_end = at;
    h.mark_count = 2;
    h.ref_width = 1280;
    h.ref_height = 720;
    h.ref_frame_rate = 30000.0 / 1001;
    h.ref_pic_per_frame = 1;
    ASSERT_EQ(tplist_write_plist_info(f, &h), 0);
    back_r = tplist_get_plist_info(f, &back);
    first.offset = back.pi_start;
    first_r = tplist_get_pi_item(f, &first, first_path, 128);
    second.offset = tplist_next_pi(first);
    second_r = tplist_get_pi_item(f, &second, second_path, 128);
    ASSERT_EQ(ff_fclose(f), 0);
  }));
  stranger_view empty = read_as_stranger(dcf_card_bytes(card, "MISC/pList0001.pls"));
  EXPECT_EQ(empty.error, "");
  EXPECT_EQ(empty.title, "2026-12-17");
  EXPECT_EQ(iconv_text(card, "MISC/pList0001.pls"),
            "#2026-12-17|00000000|00000000|0000|00000000|00000000|0000|00000000|00000000|0000000000000000|0000|\r\n");

  stranger_view two = read_as_stranger(dcf_card_bytes(card, "MISC/pList0002.pls"));
  EXPECT_EQ(two.error, "");
  EXPECT_EQ(two.title, "Holiday by the sea, ");
  ASSERT_EQ(two.items.size(), 2u);
  // kind, path, parts, then {size, start, end} per part; the further parts' sizes from their files.
  EXPECT_EQ(two.items[0].fields,
            (std::vector<std::string>{"01", "DCIM\\100MEDIA\\FILE0001.MP4", "0003", "00000400", "00000000", "ffffffff",
                                      "00000400", "ffffffff", "fffffffe", "00000400", "fffffffe", "fffffffd"}));
  EXPECT_EQ(two.items[1].fields, (std::vector<std::string>{"01", "DCIM\\100MEDIA\\FILE0002.MP4", "0001", "00000400",
                                                           "00000000", "ffffffff"}));
  EXPECT_EQ(two.marks[0].fields, (std::vector<std::string>{"0001", "0000", "00000000", "00"}));
  std::string text = iconv_text(card, "MISC/pList0002.pls");
  EXPECT_EQ(text.substr(0, 22), "#Holiday by the sea, |");
  EXPECT_NE(text.find("|00000500|000002d0|"), std::string::npos) << "the reference width and height";

  // The camera's own reader agrees.
  EXPECT_EQ(back_r, 0);
  EXPECT_EQ(back.token_len, 21u);
  EXPECT_EQ(back.clip_count, 2);
  EXPECT_EQ(back.mark_count, 2);
  EXPECT_DOUBLE_EQ(back.ref_frame_rate, 30000.0 / 1001);
  EXPECT_EQ(first_r, 0);
  EXPECT_EQ(second_r, 0);
  EXPECT_EQ(first.parts, 3);
  EXPECT_EQ(dcf_utf8(first_path), "D:\\DCIM\\100MEDIA\\FILE0001.MP4");
  EXPECT_EQ(dcf_utf8(second_path), "D:\\DCIM\\100MEDIA\\FILE0002.MP4");
  EXPECT_EQ(second.offset, two.items[1].offset);
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

}   // namespace
