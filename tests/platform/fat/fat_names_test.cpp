// Names: 8.3 aliases with "~n" as the standard forms them, the 8-bit forms as ISO-8859-1, and
// long names that mtools shows as written.
#include "fat_image.h"
#include "platform/fat/prfile2.h"

#include <gtest/gtest.h>

namespace {

std::string alias_of(const char16_t* path) {
  PF_DTA dta;
  if (pf_fsfirst_w(path, 0x7f, &dta) != 0) return "<not found>";
  return dta.short_name;
}

TEST(NamesTest, ShortAliasesWithNumericTails) {
  mem_disk d = make_image(4096, "-F 16 -s 1");
  pf_attach_mem(&d);
  struct row {
    const char16_t* name;
    const char* alias;
  } rows[] = {
      {u"README.TXT", "README.TXT"},       // fits: no long name, no tail
      {u"readme2.txt", "README2.TXT"},     // fits in lower case: case bits
      {u"ReadMe3.Txt", "README3.TXT"},     // mixed case: long name, alias without tail
      {u"my.long.file.txt", "MY~1.TXT"},   // basis up to the first period
      {u"Long Name Movie.mp4", "LONGNA~1.MP4"},
      {u"Long Name Movie 2.mp4", "LONGNA~2.MP4"},
      {u"   .hidden config", "HIDDEN~1"},   // leading spaces and periods dropped
      {u"Caf\u00e9.txt", "CAF_~1.TXT"},     // no short form for the character: lossy
      {u"a+b=c.dat", "A_B_C~1.DAT"},
      {u"\u65e5\u672c.jpg", "__~1.JPG"},
      {u"name.jpeg", "NAME~1.JPE"},   // extension longer than three
  };
  for (auto& r : rows) {
    std::u16string p = std::u16string(u"d:\\") + r.name;
    PF_FILE* f = pf_fopen_w(p.c_str(), u"w");
    ASSERT_NE(f, nullptr) << utf8(r.name);
    pf_fclose(f);
    EXPECT_EQ(alias_of(p.c_str()), r.alias) << utf8(r.name);
  }
  // The tenth and later aliases of one basis give up a character of it for the tail.
  for (int i = 3; i <= 11; i++) {
    std::u16string p = u16("d:\\Long Name Movie " + std::to_string(i) + ".mp4");
    PF_FILE* f = pf_fopen_w(p.c_str(), u"w");
    ASSERT_NE(f, nullptr);
    pf_fclose(f);
    std::string want = i < 10 ? "LONGNA~" + std::to_string(i) + ".MP4" : "LONGN~" + std::to_string(i) + ".MP4";
    EXPECT_EQ(alias_of(p.c_str()), want);
  }
  ASSERT_EQ(pf_unmount('d', 0), 0);
  fsck_result r = run_fsck(d);
  EXPECT_TRUE(r.clean) << r.output;
  std::string out;
  run_cmd("mdir -i '" + write_image(d, "n.img") + "' ::/", &out);
  for (const char* shown : {"my.long.file.txt", "Caf\xc3\xa9.txt", "\xe6\x97\xa5\xe6\x9c\xac.jpg", "ReadMe3.Txt",
                            "LONGN~11 MP4", "readme2  txt"})
    EXPECT_NE(out.find(shown), std::string::npos) << shown << "\n" << out;
}

TEST(NamesTest, EightBitNamesAreLatin1) {
  mem_disk d = make_image(4096, "-F 16 -s 1");
  pf_attach_mem(&d);
  PF_FILE* f = pf_fopen(
      "d:\\Gr\xfc\xdf"
      "e \xe0 vous.txt",
      "w");   // "Grüße à vous.txt"
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(pf_fwrite("hi", 1, 2, f), 2u);
  ASSERT_EQ(pf_fclose(f), 0);
  PF_STAT st;
  ASSERT_EQ(pf_fstat_w(u"d:\\GR\u00dc\u00dfE \u00c0 VOUS.TXT", &st), 0);   // the same name, wide, other case
  EXPECT_EQ(st.size, 2u);
  PF_DTA dta;
  ASSERT_EQ(pf_fsfirst("d:\\gr*", 0x7f, &dta), 0);
  EXPECT_STREQ(dta.long_name,
               "Gr\xfc\xdf"
               "e \xe0 vous.txt");
  EXPECT_EQ(std::u16string(dta.long_name_w),
            u"Gr\u00fc\u00df"
            u"e \u00e0 vous.txt");
  // A name with characters beyond the 8-bit page shows them as '_' in the 8-bit field.
  ASSERT_NE(f = pf_fopen_w(u"d:\\\u5199\u771f.jpg", u"w"), nullptr);
  pf_fclose(f);
  ASSERT_EQ(pf_fsfirst("d:\\*.jpg", 0x7f, &dta), 0);
  EXPECT_STREQ(dta.long_name, "__.jpg");
  ASSERT_EQ(pf_unmount('d', 0), 0);
  EXPECT_EQ(mtools_read(d,
                        "/Gr\xc3\xbc\xc3\x9f"
                        "e \xc3\xa0 vous.txt"),
            "hi");
}

}   // namespace
