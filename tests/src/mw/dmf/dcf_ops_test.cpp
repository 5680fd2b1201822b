// DCF file operations on a card filled by mtools: lock (the read-only attribute mattrib shows),
// delete, copy, move and merge, each judged by mtools afterwards, with fsck.fat -n clean.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dcf_card.h"
#include "fat_image.h"
#include "src/mw/mw_neighbours.h"

namespace {

const std::vector<std::string> k_files = {
    "DCIM/100MEDIA/FILE0001.JPG",       "DCIM/100MEDIA/FILE0002.MP4", "DCIM/100MEDIA/FILE0002.THM",
    "DCIM/100MEDIA/FILE0002_SMALL.MP4", "DCIM/100MEDIA/FI010002.MP4", "DCIM/100MEDIA/FILE0003.MP4",
    "DCIM/100MEDIA/FILE0003.THM",       "DCIM/100MEDIA/FILE0004.MP4", "DCIM/100MEDIA/FILE0005.JPG",
    "DCIM/100MEDIA/FILE0006.MP4",       "DCIM/100MEDIA/FILE0007.MP4", "DCIM/100MEDIA/FILE0007.THM",
    "DCIM/100MEDIA/FILE0002.JPG"};

std::u16string d(const std::string& p) {
  std::string s = "D:\\" + p;
  for (char& c : s)
    if (c == '/') c = '\\';
  return dcf_u16(s);
}

bool read_only(const std::string& card, const std::string& path) {
  return dcf_attrib(card, path).find('R') != std::string::npos;
}

TEST(DcfOps, LockDeleteCopyMoveAndMergeChangeTheCardAndTheIndex) {
  std::string card = dcf_make_card("ops.img", {}, k_files, "", 0);
  ASSERT_FALSE(card.empty());
  std::string md5_4 = dcf_card_md5(card, "DCIM/100MEDIA/FILE0004.MP4");
  std::string md5_5 = dcf_card_md5(card, "DCIM/100MEDIA/FILE0005.JPG");
  std::string md5_7 = dcf_card_md5(card, "DCIM/100MEDIA/FILE0007.MP4");
  std::vector<int> r;
  uint32_t size6 = 0, size6_after = 0, mode2 = 9, locked_total = 9;
  int amount_before = 0, amount_after = 0, parts6 = 0;
  ASSERT_TRUE(dcf_run(card, [&] {
    dcf_configure(DCF_TYPE2);
    ASSERT_EQ(dcf_activate(), 0);
    amount_before = QMP_dmf_get_file_amount(3);
    auto s = [](const std::string& p) { return d(p); };
    std::u16string f1 = s("DCIM/100MEDIA/FILE0001.JPG"), f2 = s("DCIM/100MEDIA/FILE0002.MP4"),
                   f3 = s("DCIM/100MEDIA/FILE0003.MP4"), f4 = s("DCIM/100MEDIA/FILE0004.MP4"),
                   f5 = s("DCIM/100MEDIA/FILE0005.JPG"), f6 = s("DCIM/100MEDIA/FILE0006.MP4"),
                   f7 = s("DCIM/100MEDIA/FILE0007.MP4");
    // Lock: a movie takes its companions along, a photo only itself.
    r.push_back(QMP_dmf_set_file_mode(2, f2.c_str(), 1));
    r.push_back(QMP_dmf_set_file_mode(0, f1.c_str(), 1));
    r.push_back(QMP_dmf_get_file_mode(2, f2.c_str(), &mode2));
    uintptr_t tm[2] = {3, reinterpret_cast<uintptr_t>(&locked_total)};
    mw_dmf_cmd(MW_DMF_GET_TOTAL_FMODE, 0, reinterpret_cast<uintptr_t>(tm));
    // A locked movie is not deleted.
    r.push_back(QMP_dmf_del_file(2, f2.c_str()));
    // Delete: the movie and its thumbnail.
    r.push_back(QMP_dmf_del_file(2, f3.c_str()));
    // Copy to a new folder, move to another.
    r.push_back(QMP_dmf_copy_file(2, f4.c_str(), s("DCIM/101MEDIA/FILE0004.MP4").c_str()));
    r.push_back(QMP_dmf_mov_file(0, f5.c_str(), s("DCIM/102MEDIA/FILE0005.JPG").c_str()));
    // Merge the seventh movie into the sixth: it becomes its first split part.
    r.push_back(QMP_dmf_get_file_size(2, f6.c_str(), &size6));
    r.push_back(dmf_merge_file(2, f6.c_str(), f7.c_str()));
    r.push_back(QMP_dmf_get_file_size(2, f6.c_str(), &size6_after));
    parts6 = dmf_get_segment_num(2, f6.c_str());
    // Unlocked, the movie goes with its part, thumbnail and secondary file.
    r.push_back(QMP_dmf_set_file_mode(2, f2.c_str(), 0));
    r.push_back(QMP_dmf_del_file(2, f2.c_str()));
    amount_after = QMP_dmf_get_file_amount(3);
  }));
  EXPECT_EQ(r, (std::vector<int>{0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(mode2, 1u);
  EXPECT_EQ(locked_total, 1u);
  EXPECT_TRUE(read_only(card, "DCIM/100MEDIA/FILE0001.JPG"));
  EXPECT_FALSE(read_only(card, "DCIM/100MEDIA/FILE0002.JPG")) << "a photo's lock stays on the photo";
  // Deleted: the third movie with its thumbnail; the unlocked second with its part, thumbnail and
  // secondary file, while the photo of the same number stays.
  std::string listing = dcf_mdir_names(card, "DCIM/100MEDIA");
  for (const char* gone : {"FILE0003.MP4", "FILE0003.THM", "FILE0002.MP4", "FILE0002.THM", "FILE0002_SMALL.MP4",
                           "FI010002.MP4", "FILE0005.JPG", "FILE0007.MP4", "FILE0007.THM"})
    EXPECT_EQ(listing.find(std::string("/") + gone + "\n"), std::string::npos) << gone << "\n" << listing;
  EXPECT_NE(listing.find("/FILE0002.JPG\n"), std::string::npos) << listing;
  EXPECT_EQ(dcf_card_md5(card, "DCIM/100MEDIA/FILE0004.MP4"), md5_4);
  EXPECT_EQ(dcf_card_md5(card, "DCIM/101MEDIA/FILE0004.MP4"), md5_4);
  EXPECT_EQ(dcf_card_md5(card, "DCIM/102MEDIA/FILE0005.JPG"), md5_5);
  EXPECT_EQ(dcf_card_md5(card, "DCIM/100MEDIA/FI010006.MP4"), md5_7);
  EXPECT_EQ(size6, 1024u);
  EXPECT_EQ(size6_after, 2048u);
  EXPECT_EQ(parts6, 2);
  EXPECT_EQ(amount_before, 7) << "numbers 1 to 7 in the all-media index (the photo and movie of number 2 are one)";
  std::string out;
  EXPECT_TRUE(mw_fsck_clean(card, &out)) << out;
  EXPECT_GT(amount_before, amount_after);
}

// The scan deletes empty DCF files, but not an empty movie that an interrupted recording's index
// names: recovery must find it. A read-only movie's companions become read-only with it.
TEST(DcfScan, EmptyFilesGoUnlessAnIndexNamesThemAndLocksSpread) {
  std::string card =
      dcf_make_card("scan.img", {},
                    {"DCIM/100MEDIA/FILE0001.MP4@0", "DCIM/100MEDIA/UILE0001.IDX", "DCIM/100MEDIA/FILE0002.MP4@0",
                     "DCIM/100MEDIA/FILE0003.JPG@0", "DCIM/100MEDIA/FILE0004.JPG", "DCIM/100MEDIA/FILE0009.MP4",
                     "DCIM/100MEDIA/FILE0009.THM", "DCIM/100MEDIA/FILE0019.MP4"},
                    "", 0);
  ASSERT_FALSE(card.empty());
  ASSERT_EQ(run_cmd("mattrib -i '" + card + "' +r ::/DCIM/100MEDIA/FILE0009.MP4"), 0);
  uint32_t locked = 0;
  ASSERT_TRUE(dcf_run(card, [&] {
    dcf_configure(DCF_TYPE2);
    ASSERT_EQ(dcf_activate(), 0);
    uintptr_t tm[2] = {2, reinterpret_cast<uintptr_t>(&locked)};
    mw_dmf_cmd(MW_DMF_GET_TOTAL_FMODE, 0, reinterpret_cast<uintptr_t>(tm));
  }));
  EXPECT_TRUE(dcf_card_has(card, "DCIM/100MEDIA/FILE0001.MP4"));
  EXPECT_FALSE(dcf_card_has(card, "DCIM/100MEDIA/FILE0002.MP4"));
  EXPECT_FALSE(dcf_card_has(card, "DCIM/100MEDIA/FILE0003.JPG"));
  EXPECT_TRUE(read_only(card, "DCIM/100MEDIA/FILE0009.THM"));
  EXPECT_FALSE(read_only(card, "DCIM/100MEDIA/FILE0019.MP4")) << "only the companions of number 9";
  EXPECT_EQ(locked, 1u);
  std::string out;
  EXPECT_TRUE(mw_fsck_clean(card, &out)) << out;
}

// Date-prefix names carry digits before the number: the lock of 01010000_0009.MP4 reaches the files
// of number 9 only, not 01010009_0003.MP4 (made at 00:09), which "*0009*" would also match.
TEST(DcfScan, LockSpreadsByTheCompanionPatternInTheDatePrefixNaming) {
  std::string card = dcf_make_card("roadx.img", {},
                                   {"DCIM/100MEDIA/01010000_0009.MP4", "DCIM/100MEDIA/01010000_0009.THM",
                                    "DCIM/100MEDIA/01010009_0003.MP4", "DCIM/100MEDIA/01010009_0003.THM"},
                                   "", 0);
  ASSERT_FALSE(card.empty());
  ASSERT_EQ(run_cmd("mattrib -i '" + card + "' +r ::/DCIM/100MEDIA/01010000_0009.MP4"), 0);
  int amount = 0;
  ASSERT_TRUE(dcf_run(card, [&] {
    dcf_configure(DCF_ROADX);
    dcf_tune(0x10000, 0, -1, -1, 3);
    ASSERT_EQ(dcf_activate(), 0);
    amount = QMP_dmf_get_file_amount(2);
  }));
  EXPECT_EQ(amount, 2);
  EXPECT_TRUE(read_only(card, "DCIM/100MEDIA/01010000_0009.THM"));
  EXPECT_FALSE(read_only(card, "DCIM/100MEDIA/01010009_0003.MP4"));
  EXPECT_FALSE(read_only(card, "DCIM/100MEDIA/01010009_0003.THM"));
  std::string out;
  EXPECT_TRUE(mw_fsck_clean(card, &out)) << out;
}

}   // namespace
