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

// The longest path the library takes (520 characters with the drive) is taken whole, in either form;
// one character more is refused as an invalid argument, and nothing is made under a shortened name.
TEST(NamesTest, PathsUpToTheLongestAreTakenWholeOneMoreIsRefused) {
  mem_disk d = make_image(4096, "-F 16 -s 1");
  pf_attach_mem(&d);
  struct row {
    const char* what;
    int (*call)(const std::string& path);
  } rows[] = {
      {"pf_mkdir", [](const std::string& p) { return pf_mkdir(p.c_str()); }},
      {"pf_mkdir_w", [](const std::string& p) { return pf_mkdir_w(u16(p).c_str()); }},
      {"pf_fopen",
       [](const std::string& p) {
         PF_FILE* f = pf_fopen(p.c_str(), "w");
         return f ? pf_fclose(f) : -1;
       }},
      {"pf_fopen_w",
       [](const std::string& p) {
         PF_FILE* f = pf_fopen_w(u16(p).c_str(), u"w");
         return f ? pf_fclose(f) : -1;
       }},
      {"pf_rename, the new name", [](const std::string& p) { return pf_rename("d:\\source.txt", p.c_str()); }},
      {"pf_move_w, the new name", [](const std::string& p) { return pf_move_w(u"d:\\source.txt", u16(p).c_str()); }},
  };
  constexpr size_t kLongest = 520;
  char top = 'a';
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Two directories of 200 characters each, then the last name up to the length wanted.
    std::string dirs = "d:\\" + std::string(200, top++) + "\\" + std::string(200, 'x');
    std::string longest = dirs + "\\" + std::string(kLongest - dirs.size() - 1, 'n');
    ASSERT_EQ(longest.size(), kLongest);
    ASSERT_EQ(pf_mkdir(dirs.substr(0, dirs.rfind('\\')).c_str()), 0);
    ASSERT_EQ(pf_mkdir(dirs.c_str()), 0);
    PF_FILE* src = pf_fopen("d:\\source.txt", "w");
    ASSERT_NE(src, nullptr);
    ASSERT_EQ(pf_fclose(src), 0);

    EXPECT_EQ(r.call(longest + "n"), -1);
    EXPECT_EQ(pf_errnum(), FAT_EINVAL);
    PF_STAT st;
    EXPECT_EQ(pf_fstat(longest.c_str(), &st), -1) << "made under a shortened name";
    EXPECT_EQ(pf_errnum(), FAT_ENOENT);
    EXPECT_EQ(pf_fstat("d:\\source.txt", &st), 0);

    EXPECT_EQ(r.call(longest), 0);
    EXPECT_EQ(pf_fstat_w(u16(longest).c_str(), &st), 0);
    pf_remove("d:\\source.txt");
  }
  ASSERT_EQ(pf_unmount('d', 0), 0);
  fsck_result f = run_fsck(d);
  EXPECT_TRUE(f.clean) << f.output;
}

}   // namespace
