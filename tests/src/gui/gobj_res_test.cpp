// The resource packs on the camera: the build's packs read from the ROM (programmed from the firmware
// file into the NAND model) and from the card's resource directory, the strings in their languages
// with English for an untranslated id, bitmaps read once, released and read again, each decoded
// bitmap against its PNG source (PIL as judge); damaged card packs refused one field at a time with
// the packs loaded before left in place; a string slot never written past its room.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gui_fixture.h"
#include "src/gui/gobj_res.h"
#include "src/storage/ff.h"
#include "src/storage/romfs.h"
#include "tests/harness/host_shell.h"
#include "tests/harness/scratch_dir.h"

namespace {

using bytes = std::vector<uint8_t>;

const bytes& pack(const std::string& name) { return gui_pack(name); }
uint32_t le32(const bytes& b, size_t o) { return b[o] | b[o + 1] << 8 | b[o + 2] << 16 | uint32_t(b[o + 3]) << 24; }
void put16(bytes& b, size_t o, uint32_t v) { b[o] = uint8_t(v), b[o + 1] = uint8_t(v >> 8); }
void put32(bytes& b, size_t o, uint32_t v) { put16(b, o, v & 0xffff), put16(b, o + 2, v >> 16); }

std::u16string u(const char16_t* s) { return s ? std::u16string(s) : std::u16string(u"(null)"); }

// A file on the card, written by the camera itself (the card is mounted while it runs).
bool put_card_file(const char* name, const bytes& b) {
  ff_set_my_unicode(0);
  std::string path = std::string("d:\\resource\\") + name;
  ff_mkdir("d:\\resource");
  FF_FILE* f = ff_fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = ff_fwrite(b.data(), 1, b.size(), f) == int64_t(b.size());
  return ff_fclose(f) == 0 && ok;
}

bool run_camera(const std::function<void()>& body) { return gui_run_camera(body); }

// The pixels of a decoded bitmap as a PGM-like raw file for PIL: width, height, then indexes.
void keep_row(void* ctx, int y, const uint8_t* px) {
  auto* out = static_cast<std::pair<int, bytes>*>(ctx);
  out->second.insert(out->second.end(), px, px + out->first);
  (void)y;
}
bytes decode(const uint8_t* bmp) {
  gobj_bmp_info b;
  if (!gobj_bmp_parse(bmp, 0xffffff, &b)) return {};
  std::pair<int, bytes> out{b.w, {}};
  out.second = {uint8_t(b.w), uint8_t(b.w >> 8), uint8_t(b.h), uint8_t(b.h >> 8)};
  if (!gobj_bmp_rows(b, keep_row, &out)) return {};
  return out.second;
}

}   // namespace

TEST(GobjRes, RomPacksGiveTheirFontsStringsAndBitmaps) {
  int fonts = -9, strings = -9, bitmaps = -9, pages = 0, nfonts = 0, sets = 0, entries = 0, N = 0;
  std::u16string en37, ru37, ru_untranslated, en_untranslated, after_lang9;
  bool same_pointer = false, string0_first = false;
  int lang9 = 0, page0 = -9, heights[7] = {};
  bytes logo0, logo1;
  const uint8_t *first = nullptr, *again = nullptr;
  ASSERT_TRUE(run_camera([&] {
    fonts = gobj_load_fonts_rom();
    strings = gobj_load_strings_rom();
    bitmaps = gobj_load_bitmaps_rom();
    nfonts = gobj_font_count();
    pages = gobj_page_count();
    for (int i = 0; i < 7 && i < nfonts; i++) heights[i] = gobj_font(i)->height;
    page0 = load_one_page_rom(0);
    sets = gobj_bitmap_sets();
    entries = gobj_bitmap_entries();
    N = gobj_string_count();
    en37 = u(gobj_string(37));
    en_untranslated = u(gobj_string(53));
    gobj_set_language(3);
    ru37 = u(gobj_string(37));
    ru_untranslated = u(gobj_string(53));
    same_pointer = gobj_string_table(3)[53] == gobj_string_table(0)[53];
    string0_first = gobj_string_table(3)[0] == gobj_string_table(0)[0];
    lang9 = gobj_set_language(9);
    after_lang9 = u(gobj_string(37));
    logo0 = decode(gobj_load_one_bmp_rom(0, 552));
    logo1 = decode(gobj_load_one_bmp_rom(1, 552));
    first = gobj_load_one_bmp_rom(0, 502);
    again = gobj_load_one_bmp_rom(0, 502);
    gobj_release_pack_bitmap(0, 502);
    gobj_release_pack_bitmap(0, 502);
    again = gobj_load_one_bmp_rom(0, 502) ? again : nullptr;
  }));
  EXPECT_EQ(fonts, 0);
  EXPECT_EQ(strings, 0);
  EXPECT_EQ(bitmaps, 0);
  EXPECT_EQ(nfonts, 7);
  EXPECT_EQ(pages, 22);
  const int want_heights[7] = {24, 20, 35, 54, 76, 12, 48};
  for (int i = 0; i < 7; i++) EXPECT_EQ(heights[i], want_heights[i]) << i;
  EXPECT_EQ(page0, 0);
  EXPECT_EQ(sets, 2);
  EXPECT_EQ(entries, 639);
  EXPECT_EQ(N, 851);
  EXPECT_EQ(en37, u"CARD FULL");
  EXPECT_EQ(ru37, u"КАРТА ЗАПОЛНЕНА");
  EXPECT_EQ(ru_untranslated, en_untranslated) << "an untranslated id shows English";
  EXPECT_EQ(en_untranslated, u"YUV 576P");
  EXPECT_TRUE(same_pointer);
  EXPECT_TRUE(string0_first) << "string 0 is the first string of English's data in every language";
  EXPECT_EQ(lang9, -1) << "a language the pack lacks";
  EXPECT_EQ(after_lang9, u"CARD FULL") << "falls back to English";
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(first, again == nullptr ? nullptr : first);

  // Each decoded picture against its PNG: opaque pixels within the palette's step, the rest the key.
  std::string dir = scratch_dir("gobj_res");
  const char* pngs[2] = {"logo_tv.png", "logo_lcd.png"};
  const bytes* got[2] = {&logo0, &logo1};
  for (int s = 0; s < 2; s++) {
    ASSERT_GT(got[s]->size(), 4u) << s;
    std::ofstream(dir + "/px.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(got[s]->data()), got[s]->size());
    std::string py = std::string(
                         "from PIL import Image\n"
                         "raw=open('") +
                     dir + "/px.bin','rb').read(); pal=open('" + RES_DIR + "/palette.bin','rb').read()\n" +
                     "w,h=raw[0]|raw[1]<<8,raw[2]|raw[3]<<8; px=raw[4:]\n"
                     "s=Image.open('" +
                     SOURCE_DIR + "/src/gui/res/png/" + pngs[s] +
                     "').convert('RGBA')\n"
                     "assert s.size==(w,h) and len(px)==w*h,(s.size,w,h,len(px))\n"
                     "bad=0\n"
                     "for y in range(h):\n"
                     "  for x in range(w):\n"
                     "    i=px[y*w+x]; r,g,b,a=s.getpixel((x,y))\n"
                     "    if a<128: bad+=i!=255; continue\n"
                     "    bad+=max(abs(pal[3*i]-r),abs(pal[3*i+1]-g),abs(pal[3*i+2]-b))>26\n"
                     "print('bad',bad)\n";
    std::ofstream(dir + "/j.py") << py;
    EXPECT_EQ(host_output("/usr/bin/python3 " + dir + "/j.py 2>&1"), "bad 0\n") << pngs[s];
  }
}

// Damaged copies of the packs on the card, one field each: every one is refused (or, for what lies
// inside a block read later, that block is), and the ROM packs loaded before stay in place.
TEST(GobjRes, DamagedCardPacksAreRefusedAndKeepThePacksBefore) {
  struct damage {
    const char* what;
    const char* file;
    std::function<void(bytes&)> hurt;
    int want;   // what the loader answers
  };
  const bytes& fonts = pack("fonts.bin");
  uint32_t page_entries = 0x92 + 48 * 7;
  const std::vector<damage> cases = {
      {"fonts magic", "fonts.bin", [](bytes& b) { b[0] ^= 1; }, -1},
      {"fonts version", "fonts.bin", [](bytes& b) { b[3] = 2; }, -1},
      {"fonts page entry size", "fonts.bin", [](bytes& b) { put16(b, 6, 20); }, -1},
      {"fonts page count past the file", "fonts.bin",
       [](bytes& b) {
         put16(b, 0x80, 250);
         b.resize(0x400);
       },
       -1},
      {"fonts zero fonts", "fonts.bin", [](bytes& b) { put16(b, 0x84, 0); }, -1},
      {"a page past the file", "fonts.bin", [=](bytes& b) { put32(b, page_entries + 12, 0x7fffff00); }, -1},
      {"a page size not its table", "fonts.bin", [=](bytes& b) { put32(b, page_entries + 20, 8); }, -1},
      {"a font's pages past the table", "fonts.bin", [](bytes& b) { put16(b, 0x92 + 4, 40); }, -1},
      {"two fonts sharing a page", "fonts.bin",
       [](bytes& b) { put16(b, 0x92 + 48 + 2, 3), put16(b, 0x92 + 48 + 4, 4); }, -1},
      {"a cut file", "fonts.bin", [=](bytes& b) { b.resize(fonts.size() / 2); }, -1},
      {"strings magic", "strings.bin", [](bytes& b) { b[1] ^= 0x80; }, -1},
      {"strings languages 0", "strings.bin", [](bytes& b) { put16(b, 6, 0); }, -1},
      {"strings too many languages", "strings.bin", [](bytes& b) { put16(b, 6, 9); }, -1},
      {"a language block past the file", "strings.bin", [](bytes& b) { put32(b, 32 + 4 * 2, 0x7fffffff); }, -1},
      {"English's data not terminated", "strings.bin",
       [](bytes& b) {
         uint32_t size0 = le32(b, 32), off0 = le32(b, 64);
         put16(b, off0 + 4 * 851 + size0 - 2, 'X');
       },
       -1},
      {"bitmaps magic", "bitmaps.bin", [](bytes& b) { b[0] = 0; }, -1},
      {"bitmaps entry size", "bitmaps.bin", [](bytes& b) { put16(b, 6, 12); }, -1},
      {"bitmaps directory past the file", "bitmaps.bin",
       [](bytes& b) {
         put16(b, 10, 4000);
         b.resize(40000);
       },
       -1},
      {"bitmaps no sets", "bitmaps.bin", [](bytes& b) { put16(b, 8, 0); }, -1},
  };
  std::vector<int> got(cases.size(), -9);
  std::vector<std::u16string> text(cases.size());
  std::vector<int> nfonts(cases.size()), nbmp(cases.size());
  ASSERT_TRUE(run_camera([&] {
    gobj_load_fonts_rom();
    gobj_load_strings_rom();
    gobj_load_bitmaps_rom();
    for (size_t i = 0; i < cases.size(); i++) {
      bytes b = pack(cases[i].file);
      cases[i].hurt(b);
      if (!put_card_file(cases[i].file, b)) continue;
      std::string f = cases[i].file;
      got[i] = f == "fonts.bin"     ? gobj_load_fonts_pack()
               : f == "strings.bin" ? gobj_load_strings_pack()
                                    : gobj_load_bitmaps_pack();
      put_card_file(cases[i].file, pack(cases[i].file));   // whole again for the next case
      text[i] = u(gobj_string(37));
      nfonts[i] = gobj_font_count() * (gobj_font_source() == GOBJ_SRC_ROM);
      nbmp[i] = gobj_bitmap_entries() * (gobj_load_one_bmp_rom(0, 502) != nullptr);
    }
  }));
  for (size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ(got[i], cases[i].want) << cases[i].what;
    EXPECT_EQ(text[i], u"CARD FULL") << cases[i].what;
    EXPECT_EQ(nfonts[i], 7) << cases[i].what;
    EXPECT_EQ(nbmp[i], 639) << cases[i].what;
  }
}

// What a pack holds damaged inside a block read later: that block alone is refused.
TEST(GobjRes, DamagedBlocksInsideACardPackFallBack) {
  bytes strings = pack("strings.bin"), fonts = pack("fonts.bin"), bitmaps = pack("bitmaps.bin");
  // Russian's data unterminated; English's string 37 at an odd offset and string 40 past its data.
  uint32_t size3 = le32(strings, 32 + 12), off3 = le32(strings, 64 + 12), off0 = le32(strings, 64);
  put16(strings, off3 + 4 * 851 + size3 - 2, 'X');
  put32(strings, off0 + 4 * 37, 3);
  put32(strings, off0 + 4 * 40, 0x10000000);
  // Page 0's x-offsets falling; bitmap 502 of set 0 with a run past its row.
  uint32_t page0 = le32(fonts, 0x92 + 48 * 7 + 12);
  put16(fonts, page0 + 2 * 10, 0xfff0);
  uint32_t bmp = le32(bitmaps, 32 + 16 * 502);
  bitmaps[bmp + 16] = 0x7f;   // a run of 128 in a row of 32
  int rs = -9, rf = -9, rb = -9, ru = -9, page = -9, lang = -9;
  std::u16string s37, s40, s41;
  const uint8_t *b502 = reinterpret_cast<const uint8_t*>(1), *b504 = nullptr;
  ASSERT_TRUE(run_camera([&] {
    put_card_file("strings.bin", strings);
    put_card_file("fonts.bin", fonts);
    put_card_file("bitmaps.bin", bitmaps);
    rs = gobj_load_strings_pack();
    rf = gobj_load_fonts_pack();
    rb = gobj_load_bitmaps_pack();
    s37 = u(gobj_string(37));
    s40 = u(gobj_string(40));
    s41 = u(gobj_string(41));
    ru = gobj_set_language(3);
    lang = gobj_language();
    page = load_one_page_pack(0);
    b502 = gobj_load_one_bmp_pack(0, 502);
    b504 = gobj_load_one_bmp_pack(0, 504);
  }));
  EXPECT_EQ(rs, 0);
  EXPECT_EQ(rf, 0);
  EXPECT_EQ(rb, 0);
  EXPECT_EQ(s37, u"") << "an odd offset is the empty string";
  EXPECT_EQ(s40, u"") << "an offset past the data is the empty string";
  EXPECT_EQ(s41, u"YES");
  EXPECT_EQ(ru, -1) << "an unterminated language is refused";
  EXPECT_EQ(lang, 0) << "and English is current";
  EXPECT_EQ(page, -1) << "falling x-offsets";
  EXPECT_EQ(b502, nullptr) << "a run past its row";
  EXPECT_NE(b504, nullptr);
}

// A slot rewritten in place keeps the room it was loaded with, however its texts come and go; the
// whole-file bitmap from the resource directory is read and checked like a pack's.
TEST(GobjRes, SetStringKeepsToTheStoredRoomAndBitmapFilesAreChecked) {
  std::u16string longer, shorter, again, other, neighbour;
  int bad_lang = 0, bad_id = 0;
  const uint8_t *good = nullptr, *cut = reinterpret_cast<const uint8_t*>(1),
                *none = reinterpret_cast<const uint8_t*>(1);
  bytes bitmaps = pack("bitmaps.bin");
  uint32_t off = le32(bitmaps, 32 + 16 * 502), size = le32(bitmaps, 32 + 16 * 502 + 4);
  bytes one(bitmaps.begin() + off, bitmaps.begin() + off + size);
  bytes half(one.begin(), one.begin() + size / 2);
  ASSERT_TRUE(run_camera([&] {
    gobj_load_strings_rom();
    neighbour = u(gobj_string(38));
    gobj_set_string(0, 37, u"A TEXT LONGER THAN THE SLOT");
    longer = u(gobj_string(37));
    gobj_set_string(0, 37, u"AB");
    shorter = u(gobj_string(37));
    gobj_set_string(0, 37, u"0123456789ABCDEF");
    again = u(gobj_string(37));
    other = u(gobj_string(38));
    bad_lang = gobj_set_string(8, 37, u"X");
    bad_id = gobj_set_string(0, 851, u"X");
    put_card_file("rec.bin", one);
    put_card_file("cut.bin", half);
    good = gobj_load_one_bmp_file(u"rec");
    cut = gobj_load_one_bmp_file(u"cut");
    none = gobj_load_one_bmp_file(u"absent");
    gobj_free_mem(good);
  }));
  EXPECT_EQ(longer, u"A TEXT LO");
  EXPECT_EQ(shorter, u"AB");
  EXPECT_EQ(again, u"012345678") << "the room stays 9";
  EXPECT_EQ(neighbour, u"CARD PROTECTED");
  EXPECT_EQ(other, neighbour) << "the next slot is untouched";
  EXPECT_EQ(bad_lang, -1);
  EXPECT_EQ(bad_id, -1);
  EXPECT_NE(good, nullptr);
  EXPECT_EQ(cut, nullptr);
  EXPECT_EQ(none, nullptr);
}

namespace {

// English's text of a slot, read from the built pack itself (the language's offset table, then the
// zero-terminated UTF-16 text).
std::u16string english_text(const bytes& b, uint32_t id) {
  uint32_t n = b[8] | b[9] << 8, block = le32(b, 32 + 4 * (b[6] | b[7] << 8));
  if (id >= n) return u"(none)";
  size_t at = block + 4 * n + le32(b, block + 4 * id);
  std::u16string s;
  for (; at + 1 < b.size() && (b[at] | b[at + 1]); at += 2) s += char16_t(b[at] | b[at + 1] << 8);
  return s;
}

}   // namespace

// Slots that the firmware binds or rewrites by number (the list views' clip times, read-only marks and
// editor headers) hold their own texts, not the engineering menu's, whose value texts lie apart.
TEST(GobjRes, TheListViewsSlotsHoldTheirOwnTexts) {
  const bytes& b = pack("strings.bin");
  ASSERT_GT(b.size(), 64u);
  const struct {
    uint32_t id;
    std::u16string text;
  } rows[] = {
      {400, u"000:00:00"},
      {401, u"00:00:00"},
      {404, u"00:00:00"},
      {406, u"R"},
      {408, u"R"},
      {410, u"R"},
      {413, u"MULTIPLE SELECTION"},
      {425, u"CROP"},
      {426, u"PARTIAL DELETE"},
      {427, u"DIVIDE"},
      {428, u"MERGE"},
      {438, u"NEW PLAYLIST"},
      {439, u"ADD FILES"},
      {440, u"ARRANGE FILES"},
      // The engineering menu's: a metering value, the clock, the list selector's title.
      {535, u"CENTER"},
      {557, u"2013/01/01 00:00"},
      {572, u"FLASHLIGHT SETTING"},
  };
  for (const auto& r : rows) EXPECT_EQ(english_text(b, r.id), r.text) << r.id;
}
