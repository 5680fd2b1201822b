// Directory searches: "*" and "?" patterns against long and short names, the attribute masks the
// callers use, the volume label, and attribute changes on the entry found last.
#include "fat_image.h"
#include "platform/fat/prfile2.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// Fills a small FAT16 volume in memory with one known directory, then checks what searches on it
// return and what changes made through them do. SetUp runs before each test, so a test may change
// attributes or delete files without affecting the next. Searches go through a PF_DTA record that
// pf_fsfirst fills and pf_fsnext advances; names() drains one into a list. The drive is still
// mounted when SetUp ends, and the tests that judge the volume with fsck.fat unmount it first.
class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d = make_image(4096, "-F 16 -s 1");
    pf_attach_mem(&d);
    ASSERT_EQ(pf_mkdir("d:\\DCIM"), 0);
    ASSERT_EQ(pf_mkdir("d:\\DCIM\\Sub Folder"), 0);
    for (const char* n : {"A.TXT", "B.TXT", "AB.TXT", "readme.md", "Long Name Movie.mp4", "H.TXT", "RO.TXT"}) {
      std::string p = std::string("d:\\DCIM\\") + n;
      PF_FILE* f = pf_fopen(p.c_str(), "w");
      ASSERT_NE(f, nullptr) << n;
      // The content is the first three characters of the name, so every file has a size of 3; the
      // shortest name, A.TXT, has five characters.
      ASSERT_EQ(pf_fwrite(n, 1, 3, f), 3u);
      ASSERT_EQ(pf_fclose(f), 0);
    }
    // These two files tell the masks apart: H.TXT appears only when the mask has 0x02, while
    // RO.TXT appears without 0x01.
    ASSERT_EQ(pf_chmod("d:\\DCIM\\H.TXT", FAT_ATTR_HIDDEN), 0);
    ASSERT_EQ(pf_chmod("d:\\DCIM\\RO.TXT", FAT_ATTR_READONLY | FAT_ATTR_ARCHIVE), 0);
  }

  // Long names found by a search, in directory order.
  std::vector<std::string> names(const char* pattern, uint8_t mask) {
    std::vector<std::string> out;
    PF_DTA dta;
    // Any nonzero result ends the loop, so an empty list can mean no match or a failed search;
    // pf_errnum() tells which.
    for (int r = pf_fsfirst(pattern, mask, &dta); r == 0; r = pf_fsnext(&dta)) out.push_back(dta.long_name);
    return out;
  }

  // The library works on this object through its address, so it has to live as long as the drive
  // is in use.
  mem_disk d;
};

TEST_F(SearchTest, PatternsAndMasks) {
  struct row {
    const char* pattern;
    uint8_t mask;
    std::vector<std::string> want;
  } rows[] = {
      {"d:\\DCIM\\*",
       0x7f,
       {".", "..", "Sub Folder", "A.TXT", "B.TXT", "AB.TXT", "readme.md", "Long Name Movie.mp4", "H.TXT", "RO.TXT"}},
      // Directories and hidden entries only with their bits in the mask; read-only always.
      {"d:\\DCIM\\*", 0x20, {"A.TXT", "B.TXT", "AB.TXT", "readme.md", "Long Name Movie.mp4", "RO.TXT"}},
      {"d:\\DCIM\\*",
       0x12,
       {".", "..", "Sub Folder", "A.TXT", "B.TXT", "AB.TXT", "readme.md", "Long Name Movie.mp4", "H.TXT", "RO.TXT"}},
      {"d:\\DCIM\\?.TXT", 0x61, {"A.TXT", "B.TXT"}},
      {"d:\\DCIM\\?.TXT", 0x7f, {"A.TXT", "B.TXT", "H.TXT"}},
      {"d:\\DCIM\\??.TXT", 0x41, {"AB.TXT", "RO.TXT"}},
      {"d:\\DCIM\\*.txt", 0x60, {"A.TXT", "B.TXT", "AB.TXT", "RO.TXT"}},
      {"d:\\DCIM\\*movie*", 0x7f, {"Long Name Movie.mp4"}},
      {"d:\\DCIM\\LONGNA~1.MP4", 0x7f, {"Long Name Movie.mp4"}},   // the alias matches too
      {"d:\\DCIM\\*.*",
       0x10,
       {".", "..", "Sub Folder", "A.TXT", "B.TXT", "AB.TXT", "readme.md", "Long Name Movie.mp4", "RO.TXT"}},
      {"d:\\DCIM\\nothing*", 0x7f, {}},
  };
  // The vectors are compared in order, so the rows also fix directory order, which here is the
  // order of creation in SetUp. For "?.TXT", 0x61 lacks the hidden bit and gives A and B, while
  // 0x7f adds H.
  for (auto& r : rows) EXPECT_EQ(names(r.pattern, r.mask), r.want) << r.pattern << " mask " << int(r.mask);
  EXPECT_TRUE(names("d:\\NOPE\\*", 0x7f).empty());
  EXPECT_EQ(pf_errnum(), FAT_ENOENT);
}

TEST_F(SearchTest, RecordCarriesShortAndLongNamesSizeAndStamps) {
  PF_DTA dta;
  ASSERT_EQ(pf_fsfirst_w(u"d:\\DCIM\\long*", 0x7f, &dta), 0);
  EXPECT_STREQ(dta.short_name, "LONGNA~1.MP4");
  EXPECT_EQ(std::u16string(dta.long_name_w), u"Long Name Movie.mp4");
  EXPECT_EQ(std::u16string(dta.short_name_w), u"LONGNA~1.MP4");
  EXPECT_EQ(dta.size, 3u);
  EXPECT_EQ(dta.attr, FAT_ATTR_ARCHIVE);
  // Year since 1980, month and day packed as 46 * 512 + 32 + 1 = 23585, which is 1 January 2026.
  EXPECT_EQ(dta.date, ((2026 - 1980) << 9) | (1 << 5) | 1);
  EXPECT_NE(pf_fsnext(&dta), 0);
  // A lower-case 8.3 name keeps its case through the case bits, without a long entry.
  ASSERT_EQ(pf_fsfirst("d:\\DCIM\\README.MD", 0x7f, &dta), 0);
  EXPECT_STREQ(dta.long_name, "readme.md");
  EXPECT_STREQ(dta.short_name, "README.MD");
  // mtools shows the same names.
  std::string out;
  // The drive is still mounted here, so mdir sees only what has already reached the medium.
  run_cmd("mdir -i '" + write_image(d, "s.img") + "' ::/DCIM", &out);
  EXPECT_NE(out.find("LONGNA~1 MP4"), std::string::npos) << out;
  EXPECT_NE(out.find("Long Name Movie.mp4"), std::string::npos) << out;
  EXPECT_NE(out.find("readme   md"), std::string::npos) << out;
}

TEST_F(SearchTest, VolumeLabelOnlyWithItsBit) {
  ASSERT_EQ(pf_setvol('d', "CAMERA"), 0);
  PF_DTA dta;
  ASSERT_EQ(pf_fsfirst("d:\\*", FAT_ATTR_VOLUME, &dta), 0);
  EXPECT_STREQ(dta.short_name, "CAMERA");
  EXPECT_EQ(dta.attr, FAT_ATTR_VOLUME);
  EXPECT_NE(pf_fsnext(&dta), 0);   // nothing else with the label mask alone
  std::set<std::string> plain;
  // 0x37 has the directory and hidden bits but not the volume bit 0x08, so the label must stay out
  // of the result.
  for (int r = pf_fsfirst("d:\\*", 0x37, &dta); r == 0; r = pf_fsnext(&dta)) plain.insert(dta.long_name);
  EXPECT_EQ(plain, std::set<std::string>{"DCIM"});
  PF_VOLTAB vol;
  ASSERT_EQ(pf_getvol('d', &vol), 0);
  EXPECT_STREQ(vol.label, "CAMERA");
  EXPECT_EQ(vol.fat_type, 16u);
  ASSERT_EQ(pf_unmount('d', 0), 0);
  std::string out;
  run_cmd("mlabel -s -i '" + write_image(d, "l.img") + "' ::", &out);
  EXPECT_NE(out.find("CAMERA"), std::string::npos) << out;
  fsck_result r = run_fsck(d);
  EXPECT_TRUE(r.clean) << r.output;
}

TEST_F(SearchTest, ChangesAttributesOfTheEntryFoundLast) {
  PF_DTA dta;
  ASSERT_EQ(pf_fsfirst("d:\\DCIM\\B.TXT", 0x7f, &dta), 0);
  ASSERT_EQ(pf_chmod_found(&dta, FAT_ATTR_READONLY, FAT_ATTR_READONLY), 0);
  // The archive bit survives the change, and the search record itself shows the new attributes.
  EXPECT_EQ(dta.attr, FAT_ATTR_ARCHIVE | FAT_ATTR_READONLY);
  EXPECT_NE(pf_remove("d:\\DCIM\\B.TXT"), 0);
  EXPECT_EQ(pf_errnum(), FAT_EACCES);
  uint32_t n = 0;
  ASSERT_EQ(pf_chmoddir("d:\\DCIM", "*.TXT", 0x2007f, PF_ATTR_SUB | uint32_t(FAT_ATTR_READONLY), &n), 0);
  // A, B, AB, H and RO match. B and RO were already read-only and the other three were not, so the
  // count is of matching entries, not of altered ones.
  EXPECT_EQ(n, 5u);
  ASSERT_EQ(pf_cleandir("d:\\DCIM", "*.TXT", 0x21027, &n), 0);
  EXPECT_EQ(n, 5u);
  // This mask includes hidden entries, so the absence of H.TXT shows that it was deleted and not
  // just filtered out.
  EXPECT_EQ(names("d:\\DCIM\\*", 0x37),
            (std::vector<std::string>{".", "..", "Sub Folder", "readme.md", "Long Name Movie.mp4"}));
  ASSERT_EQ(pf_unmount('d', 0), 0);
  fsck_result r = run_fsck(d);
  EXPECT_TRUE(r.clean) << r.output;
}

}   // namespace
