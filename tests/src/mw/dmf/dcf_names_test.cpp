// DCF names on a camera with a card made by mkfs.fat and filled by mtools: the DCF gives each name,
// the test writes the named file itself (not empty: the scan deletes empty DCF files), and mdir and
// fsck.fat judge the card afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dcf_card.h"
#include "src/storage/ff.h"

namespace {

struct create_req {
  int vrtype;
  const char16_t* ext;
  int kind;
};

struct naming_case {
  const char* name;
  dcf_scheme scheme;
  std::vector<std::string> dirs, files;   // paths under the card's root, files of 1 KB
  std::string bulk_dir;                   // FILE0001.JPG ... in this folder
  int bulk = 0;
  uint32_t set_flags = 0, clear_flags = 0;
  int policy = -1, max_file = -1;
  std::vector<create_req> creates;
  std::vector<std::string> want;    // "" for a refused creation
  uint32_t want_state = 0;          // state bits 1 (no folder) and 2 (full) after the last creation
  int min_dir = -1, max_dir = -1;   // the folder numbers' range (-1: the default)
};

void PrintTo(const naming_case& c, std::ostream* os) { *os << c.name; }

class DcfNaming : public ::testing::TestWithParam<naming_case> {};

TEST_P(DcfNaming, GivesTheNamesOfTheScheme) {
  const naming_case& c = GetParam();
  std::string card = dcf_make_card("naming.img", c.dirs, c.files, c.bulk_dir, c.bulk);
  ASSERT_FALSE(card.empty());
  std::vector<std::string> before;
  for (const std::string& f : c.files) before.push_back(dcf_card_md5(card, f));
  std::vector<std::string> got;
  uint32_t state = 0;
  ASSERT_TRUE(dcf_run(card, [&] {
    dcf_configure(c.scheme);
    dcf_tune(c.set_flags, c.clear_flags, c.policy, c.max_file);
    if (c.min_dir >= 0 || c.max_dir >= 0) {
      dcf_config_t cfg{};
      mw_dmf_cmd(MW_DMF_GET_CONFIG, 0, reinterpret_cast<uintptr_t>(&cfg));
      if (c.min_dir >= 0) cfg.min_dir_num = static_cast<uint16_t>(c.min_dir);
      if (c.max_dir >= 0) cfg.max_dir_num = static_cast<uint16_t>(c.max_dir);
      mw_dmf_cmd(MW_DMF_SET_CONFIG, 0, reinterpret_cast<uintptr_t>(&cfg));
    }
    ASSERT_EQ(dcf_activate(), 0);
    for (const create_req& r : c.creates) {
      char16_t out[64] = {};
      int res = dmf_create_file(r.vrtype, r.ext, out, 64, r.kind);
      got.push_back(res == 0 ? dcf_utf8(out) : "");
      if (res == 0) dcf_write_file(out, 1000);
    }
    state = static_cast<uint32_t>(mw_dmf_cmd(0xBC000090, 0, 0));
  }));
  EXPECT_EQ(got, c.want);
  EXPECT_EQ(state & 6u, c.want_state);
  // What was on the card stays as it was, every name given is on the card, and the card is sound.
  for (size_t i = 0; i < c.files.size(); i++) EXPECT_EQ(dcf_card_md5(card, c.files[i]), before[i]) << c.files[i];
  for (const std::string& n : got) {
    if (n.empty()) continue;
    EXPECT_TRUE(dcf_card_has(card, n)) << n << "\n" << dcf_mdir(card, "DCIM");
  }
  std::string out;
  EXPECT_TRUE(mw_fsck_clean(card, &out)) << out;
}

const std::vector<std::string> k_six_folders = {"DCIM/100MEDIA", "DCIM/101MEDIA", "DCIM/102MEDIA",
                                                "DCIM/103MEDIA", "DCIM/104MEDIA", "DCIM/105MEDIA"};

INSTANTIATE_TEST_SUITE_P(
    Cases, DcfNaming,
    ::testing::Values(
        naming_case{"HighestFolderWithFilesGoesOn",
                    DCF_TYPE2,
                    k_six_folders,
                    {"DCIM/104MEDIA/FILE0120.JPG"},
                    "",
                    0,
                    0,
                    0,
                    -1,
                    -1,
                    {{0, u"JPG", 0}, {2, u"MP4", 0}},
                    {"D:\\DCIM\\104MEDIA\\FILE0121.JPG", "D:\\DCIM\\104MEDIA\\FILE0122.MP4"}},
        naming_case{"KeptEmptyFolderStartsAtOne",
                    DCF_TYPE2,
                    k_six_folders,
                    {"DCIM/104MEDIA/FILE0120.JPG"},
                    "",
                    0,
                    0x80,
                    0,
                    -1,
                    -1,
                    {{0, u"JPG", 0}},
                    {"D:\\DCIM\\105MEDIA\\FILE0001.JPG"}},
        naming_case{"EmptyCardStartsAtTheFirstFolder",
                    DCF_TYPE2,
                    {},
                    {},
                    "",
                    0,
                    0,
                    0,
                    -1,
                    -1,
                    {{2, u"MP4", 0}, {0, u"JPG", 0}},
                    {"D:\\DCIM\\100MEDIA\\FILE0001.MP4", "D:\\DCIM\\100MEDIA\\FILE0002.JPG"}},
        naming_case{"NineHundredNinetyNineFilesMoveOn",
                    DCF_TYPE2,
                    {},
                    {},
                    "DCIM/100MEDIA",
                    999,
                    0,
                    0,
                    -1,
                    -1,
                    {{0, u"JPG", 0}},
                    {"D:\\DCIM\\101MEDIA\\FILE0001.JPG"}},
        naming_case{"LastFolderAndFileWithPolicy0IsFull",
                    DCF_TYPE2,
                    {},
                    {"DCIM/999MEDIA/FILE9999.JPG"},
                    "",
                    0,
                    0,
                    0,
                    0,
                    -1,
                    {{0, u"JPG", 0}},
                    {""},
                    4},
        naming_case{"FullFolder999WrapsTo100",
                    DCF_TYPE2,
                    {},
                    {"DCIM/100MEDIA/FILE0005.JPG"},
                    "DCIM/999MEDIA",
                    999,
                    0,
                    0,
                    -1,
                    -1,
                    {{0, u"JPG", 0}},
                    {"D:\\DCIM\\100MEDIA\\FILE0006.JPG"}},
        naming_case{"FullFolder999WithoutWrapHasNoFolder",
                    DCF_TYPE2,
                    {},
                    {},
                    "DCIM/999MEDIA",
                    999,
                    0,
                    0x2,
                    -1,
                    -1,
                    {{0, u"JPG", 0}},
                    {""},
                    2},
        naming_case{"ForeignFilesAndFoldersAreLeftAlone",
                    DCF_TYPE2,
                    {"DCIM/MISC", "DCIM/100OTHER"},
                    {"DCIM/100MEDIA/FILE0003.JPG", "DCIM/100MEDIA/NOTES.TXT", "DCIM/100MEDIA/ABC0007.JPG",
                     "DCIM/100MEDIA/FILEXX09.JPG", "DCIM/101OTHER/FILE0050.JPG", "DCIM/MISC/FILE0900.JPG"},
                    "",
                    0,
                    0,
                    0,
                    -1,
                    -1,
                    {{0, u"JPG", 0}},
                    {"D:\\DCIM\\100MEDIA\\FILE0004.JPG"}},
        naming_case{"AnySuffixFillsTheForeignFolder",
                    DCF_TYPE2,
                    {},
                    {"DCIM/101OTHER/FILE0050.JPG"},
                    "",
                    0,
                    0x20,
                    0,
                    -1,
                    -1,
                    {{0, u"JPG", 0}},
                    {"D:\\DCIM\\101OTHER\\FILE0051.JPG"}},
        naming_case{"OneNumberingForThreeTypes",
                    DCF_TYPE1,
                    {},
                    {},
                    "",
                    0,
                    0,
                    0,
                    -1,
                    -1,
                    {{0, u"JPG", 0}, {2, u"MP4", 0}, {1, u"WAV", 0}},
                    {"D:\\DCIM\\100MEDIA\\FILE0001.JPG", "D:\\DCIM\\100MEDIA\\FILE0002.MP4",
                     "D:\\DCIM\\100MEDIA\\FILE0003.WAV"}},
        naming_case{"ThreeGroupsThreeNumberings",
                    DCF_TYPE3,
                    {},
                    {},
                    "",
                    0,
                    0,
                    0,
                    -1,
                    -1,
                    {{0, u"JPG", 0}, {2, u"MP4", 0}, {1, u"WAV", 0}, {0, u"JPG", 0}},
                    {"D:\\DCIM\\100IMAGE\\QUVI0001.JPG", "D:\\DCIM\\100VIDEO\\QUVV0001.MP4",
                     "D:\\DCIM\\100SOUND\\QUVS0001.WAV", "D:\\DCIM\\100IMAGE\\QUVI0002.JPG"}},
        naming_case{"PlaceholderPrefixOfTheConfigurableKind",
                    DCF_ROADX,
                    {},
                    {},
                    "",
                    0,
                    0,
                    0,
                    -1,
                    -1,
                    {{2, u"MP4", 0}},
                    {"D:\\DCIM\\100MEDIA\\MMDDHHMM_0001.MP4"}},
        naming_case{"FolderNumberPrefix",
                    DCF_TYPE2,
                    {},
                    {},
                    "",
                    0,
                    0x400,
                    0,
                    -1,
                    -1,
                    {{0, u"JPG", 0}},
                    {"D:\\DCIM\\100MEDIA\\100_0001.JPG"}},
        naming_case{"SplitPartsAndSecondaryFile",
                    DCF_TYPE2,
                    {},
                    {"DCIM/100MEDIA/FILE0011.MP4"},
                    "",
                    0,
                    0,
                    0,
                    -1,
                    -1,
                    {{2, u"MP4", 0}, {2, u"MP4", 1}, {2, u"MP4", 1}, {2, u"MP4", 2}, {0, u"JPG", 1}},
                    {"D:\\DCIM\\100MEDIA\\FILE0012.MP4", "D:\\DCIM\\100MEDIA\\FI010012.MP4",
                     "D:\\DCIM\\100MEDIA\\FI020012.MP4", "D:\\DCIM\\100MEDIA\\FILE0012_SMALL.MP4", ""}},
        // Ring naming takes its folder as any new file does: one that is missing and may not be made
        // gives no name (a name in it could never be written), one that is there is filled.
        naming_case{"RingNamingWithoutFolderCreationHasNoFolder",
                    DCF_TYPE2,
                    {},
                    {},
                    "",
                    0,
                    0,
                    0x1,
                    3,
                    -1,
                    {{0, u"JPG", 0}},
                    {""}},
        naming_case{"RingNamingWithoutFolderCreationFillsTheFolderThere",
                    DCF_TYPE2,
                    {"DCIM/100MEDIA"},
                    {},
                    "",
                    0,
                    0,
                    0x1,
                    3,
                    -1,
                    {{0, u"JPG", 0}, {0, u"JPG", 0}},
                    {"D:\\DCIM\\100MEDIA\\FILE0001.JPG", "D:\\DCIM\\100MEDIA\\FILE0002.JPG"}},
        // A folder the scan does not take (a number above max_dir_num) still holds its files: they are
        // read before a number is given in it. A configuration whose first folder lies above
        // max_dir_num, which would put every new folder there, is refused: the one before stays.
        naming_case{"FolderTheScanRefusedIsReadBeforeItIsFilled",
                    DCF_TYPE2,
                    {},
                    {"DCIM/101MEDIA/FILE0001.JPG"},
                    "",
                    0,
                    0,
                    0,
                    -1,
                    -1,
                    {{0, u"JPG", 0}},
                    {"D:\\DCIM\\101MEDIA\\FILE0002.JPG"},
                    0,
                    101,
                    100},
        // The folder numbers end at max_dir_num as they do at 999: a full last folder wraps to the first
        // one with room, or, without the wrapping flag, leaves no folder. A folder above it would hold
        // files the next scan leaves out of the index.
        naming_case{"FullLastFolderTheScanTakesWrapsToTheFirst",
                    DCF_TYPE2,
                    {},
                    {"DCIM/100MEDIA/FILE0005.JPG"},
                    "DCIM/101MEDIA",
                    999,
                    0,
                    0,
                    -1,
                    -1,
                    {{0, u"JPG", 0}},
                    {"D:\\DCIM\\100MEDIA\\FILE0006.JPG"},
                    0,
                    -1,
                    101},
        naming_case{"FullLastFolderTheScanTakesWithoutWrapHasNoFolder",
                    DCF_TYPE2,
                    {},
                    {},
                    "DCIM/101MEDIA",
                    999,
                    0,
                    0x2,
                    -1,
                    -1,
                    {{0, u"JPG", 0}},
                    {""},
                    2,
                    -1,
                    101},
        // An empty movie that an interrupted recording's index names stays for the recovery, and its
        // number is not given again: the new recording would take the movie and its index.
        naming_case{"EmptyMovieAnIndexNamesKeepsItsNumber",
                    DCF_TYPE2,
                    {},
                    {"DCIM/100MEDIA/FILE0001.MP4", "DCIM/100MEDIA/FILE0002.MP4@0", "DCIM/100MEDIA/UILE0002.IDX"},
                    "",
                    0,
                    0,
                    0,
                    -1,
                    -1,
                    {{2, u"MP4", 0}, {2, u"MP4", 0}},
                    {"D:\\DCIM\\100MEDIA\\FILE0003.MP4", "D:\\DCIM\\100MEDIA\\FILE0004.MP4"}},
        naming_case{"AllMediaKindIsNoKindForANewFile", DCF_TYPE2, {}, {}, "", 0, 0, 0, -1, -1, {{3, u"JPG", 0}}, {""}}),
    [](const ::testing::TestParamInfo<naming_case>& i) { return std::string(i.param.name); });

// The date-prefix modes take the clock at the moment the name is made; a placeholder prefix of the
// same length lets the scan measure the names.
TEST(DcfNamingDate, PrefixModesFollowTheClock) {
  std::string card = dcf_make_card("date.img", {}, {}, "", 0);
  ASSERT_FALSE(card.empty());
  std::vector<std::string> got, want;
  ASSERT_TRUE(dcf_run(card, [&] {
    dcf_configure(DCF_ROADX);
    ASSERT_EQ(dcf_activate(), 0);
    for (int mode : {3, 4, 1}) {
      dcf_tune(0x10000, 0, -1, -1, mode);
      calendar_time t = dcf_clock();
      char16_t out[64] = {};
      int r = dmf_create_file(2, u"MP4", out, 64, 0);
      got.push_back(r == 0 ? dcf_utf8(out) : "");
      if (r == 0) dcf_write_file(out, 500);
      char buf[64];
      if (mode == 3) snprintf(buf, sizeof buf, "%02d%02d%02d%02d_", t.mon + 1, t.mday, t.hour, t.min);
      if (mode == 4) snprintf(buf, sizeof buf, "%04d%02d%02d_", t.year, t.mon + 1, t.mday);
      // Mode 1's prefix is four characters: the nine-character placeholder no longer measures the
      // names made before, so the numbering starts again in the folder.
      if (mode == 1) snprintf(buf, sizeof buf, "100_");
      std::string number = mode == 1 ? "0001" : "000" + std::to_string(got.size());
      want.push_back(std::string("D:\\DCIM\\100MEDIA\\") + buf + number + ".MP4");
    }
  }));
  EXPECT_EQ(got, want);
  std::string out;
  EXPECT_TRUE(mw_fsck_clean(card, &out)) << out;
}

// A kind-0 object makes the DCF's 8-character names, which its scan reads by that length: in the date
// modes it keeps its own prefix, so that what it names is read back and counted after a new scan.
TEST(DcfNamingDate, KindZeroNamesStayReadableInTheDateModes) {
  std::string card = dcf_make_card("date0.img", {}, {}, "", 0);
  ASSERT_FALSE(card.empty());
  std::vector<std::string> got;
  int32_t counted = -1;
  ASSERT_TRUE(dcf_run(card, [&] {
    dcf_configure(DCF_TYPE2);
    ASSERT_EQ(dcf_activate(), 0);
    for (int mode : {2, 3, 4, 1, 3}) {
      dcf_tune(0x10000, 0, -1, -1, mode);
      if (got.size() == 4) {
        ASSERT_EQ(dcf_activate(), 0);   // a new scan before the last name
      }
      char16_t out[64] = {};
      int r = dmf_create_file(0, u"JPG", out, 64, 0);
      got.push_back(r == 0 ? dcf_utf8(out) : "");
      if (r == 0) dcf_write_file(out, 500);
    }
    counted = QMP_dmf_get_file_amount(3);
  }));
  EXPECT_EQ(got, (std::vector<std::string>{"D:\\DCIM\\100MEDIA\\FILE0001.JPG", "D:\\DCIM\\100MEDIA\\FILE0002.JPG",
                                           "D:\\DCIM\\100MEDIA\\FILE0003.JPG", "D:\\DCIM\\100MEDIA\\100_0004.JPG",
                                           "D:\\DCIM\\100MEDIA\\FILE0005.JPG"}));
  EXPECT_EQ(counted, 5);
  EXPECT_EQ(dcf_count_files(card, "DCIM/100MEDIA"), 5);
  std::string out;
  EXPECT_TRUE(mw_fsck_clean(card, &out)) << out;
}

// Fields out of their ranges are refused and leave the configuration as it was; a first folder above
// the last one the scan accepts would put every new folder where the scan never looks.
TEST(DcfConfig, FieldsOutOfRangeAreRefusedAndChangeNothing) {
  struct field_case {
    const char* name;
    void (*set)(dcf_config_t*);
    int want;
  };
  const field_case cases[] = {
      {"max_file_num 10000", [](dcf_config_t* c) { c->max_file_num = 10000; }, -1},
      {"max_dir_num 1000", [](dcf_config_t* c) { c->max_dir_num = 1000; }, -1},
      {"min_dir_num 99", [](dcf_config_t* c) { c->min_dir_num = 99; }, -1},
      {"min_dir_num above max_dir_num", [](dcf_config_t* c) { c->min_dir_num = 101, c->max_dir_num = 100; }, -1},
      {"file_pfix_mode 5", [](dcf_config_t* c) { c->file_pfix_mode = 5; }, -1},
      {"one folder", [](dcf_config_t* c) { c->min_dir_num = 200, c->max_dir_num = 200; }, 0},
  };
  std::string card = dcf_make_card("config.img", {}, {}, "", 0);
  ASSERT_FALSE(card.empty());
  ASSERT_TRUE(dcf_run(card, [&] {
    dcf_configure(DCF_TYPE2);
    for (const field_case& fc : cases) {
      SCOPED_TRACE(fc.name);
      dcf_config_t before{}, cfg{}, after{};
      mw_dmf_cmd(MW_DMF_GET_CONFIG, 0, reinterpret_cast<uintptr_t>(&before));
      cfg = before;
      fc.set(&cfg);
      EXPECT_EQ(mw_dmf_cmd(MW_DMF_SET_CONFIG, 0, reinterpret_cast<uintptr_t>(&cfg)), fc.want);
      mw_dmf_cmd(MW_DMF_GET_CONFIG, 0, reinterpret_cast<uintptr_t>(&after));
      const dcf_config_t& want = fc.want == 0 ? cfg : before;
      EXPECT_EQ(after.min_dir_num, want.min_dir_num);
      EXPECT_EQ(after.max_dir_num, want.max_dir_num);
      EXPECT_EQ(after.max_file_num, want.max_file_num);
      EXPECT_EQ(after.file_pfix_mode, want.file_pfix_mode);
    }
  }));
}

// The scan removes an empty DCF file; one it cannot remove (read-only) stays on the card, and its
// number is not given again.
TEST(DcfNamingEmpty, AnEmptyFileThatCannotBeRemovedKeepsItsNumber) {
  std::string card = dcf_make_card("empty.img", {"DCIM/100MEDIA"}, {"DCIM/100MEDIA/FILE0001.JPG"}, "", 0);
  ASSERT_FALSE(card.empty());
  std::vector<std::string> got;
  ASSERT_TRUE(dcf_run(card, [&] {
    const char16_t* empty = u"D:\\DCIM\\100MEDIA\\FILE0002.JPG";
    FF_FILE* f = ff_fopen(empty, u"w");
    ASSERT_NE(f, nullptr);
    ff_fclose(f);
    ASSERT_EQ(ff_chmod_path(empty, FF_ATTR_RDONLY | FF_ATTR_ARCHIVE), 0);
    dcf_configure(DCF_TYPE2);
    ASSERT_EQ(dcf_activate(), 0);
    for (int i = 0; i < 2; i++) {
      char16_t out[64] = {};
      int r = dmf_create_file(0, u"JPG", out, 64, 0);
      got.push_back(r == 0 ? dcf_utf8(out) : "");
      if (r == 0) dcf_write_file(out, 1000);
    }
  }));
  EXPECT_EQ(got, (std::vector<std::string>{"D:\\DCIM\\100MEDIA\\FILE0003.JPG", "D:\\DCIM\\100MEDIA\\FILE0004.JPG"}));
  EXPECT_TRUE(dcf_card_has(card, "DCIM/100MEDIA/FILE0002.JPG"));
  std::string out;
  EXPECT_TRUE(mw_fsck_clean(card, &out)) << out;
}

// The ring naming frees the number it gives by deleting what carries it; a number a locked file
// carries is passed over whole: the photo beside a locked sound file stays.
TEST(DcfNamingRing, ANumberALockedFileCarriesIsPassedOverAndNothingOfItGoes) {
  std::string card = dcf_make_card("ringlock.img", {"DCIM/100MEDIA"},
                                   {"DCIM/100MEDIA/FILE0001.JPG", "DCIM/100MEDIA/FILE0001.WAV",
                                    "DCIM/100MEDIA/FILE0002.JPG", "DCIM/100MEDIA/FILE0003.JPG"},
                                   "", 0);
  ASSERT_FALSE(card.empty());
  std::string photo = dcf_card_md5(card, "DCIM/100MEDIA/FILE0001.JPG");
  std::string given;
  ASSERT_TRUE(dcf_run(card, [&] {
    ASSERT_EQ(ff_chmod_path(u"D:\\DCIM\\100MEDIA\\FILE0001.WAV", FF_ATTR_RDONLY | FF_ATTR_ARCHIVE), 0);
    dcf_configure(DCF_TYPE2);
    dcf_tune(0, 0, 3, 3);
    ASSERT_EQ(dcf_activate(), 0);
    char16_t out[64] = {};
    ASSERT_EQ(dmf_create_file(0, u"JPG", out, 64, 0), 0);
    given = dcf_utf8(out);
    dcf_write_file(out, 1000);
  }));
  EXPECT_EQ(given, "D:\\DCIM\\100MEDIA\\FILE0002.JPG");
  EXPECT_EQ(dcf_card_md5(card, "DCIM/100MEDIA/FILE0001.JPG"), photo) << dcf_mdir(card, "DCIM/100MEDIA");
  EXPECT_TRUE(dcf_card_has(card, "DCIM/100MEDIA/FILE0001.WAV"));
  EXPECT_TRUE(dcf_card_has(card, "DCIM/100MEDIA/FILE0003.JPG"));
  std::string out;
  EXPECT_TRUE(mw_fsck_clean(card, &out)) << out;
}

}   // namespace
