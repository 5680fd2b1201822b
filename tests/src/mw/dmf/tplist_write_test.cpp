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
#include "tplist_stranger.h"

namespace {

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
