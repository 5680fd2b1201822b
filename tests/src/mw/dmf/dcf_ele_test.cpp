// The DCF's lookups that no command calls: the element information by a name (the folder and number
// the name gives, the main file of its extension) and the n-th file of the navigation folder, on a
// card filled by mtools.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dcf_card.h"
#include "drv_harness.h"
#include "fat_image.h"

namespace {

// Both tests build a fresh card image from this one list, query the DCF inside dcf_run and mostly
// judge the collected answers once the run is over. The list mixes plain files with the parts,
// thumbnail and small version of number 2, and with names of unfitting length (FILE0007_0007,
// FILE0008X). A file added here can therefore change both the per-name results and the folder
// counts.
const std::vector<std::string> k_files = {
    "DCIM/100MEDIA/FILE0001.JPG",  "DCIM/100MEDIA/FILE0002.MP4", "DCIM/100MEDIA/FILE0002.THM",
    "DCIM/100MEDIA/FI010002.MP4",  "DCIM/100MEDIA/FI020002.MP4", "DCIM/100MEDIA/FILE0002_SMALL.MP4",
    "DCIM/100MEDIA/FILE0003.MP4",  "DCIM/100MEDIA/FILE0004.WAV", "DCIM/100MEDIA/FILE0007_0007.MP4",
    "DCIM/100MEDIA/FILE0008X.MP4", "DCIM/101MEDIA/FILE0010.JPG", "DCIM/101MEDIA/FILE0011.JPG",
    "DCIM/101MEDIA/FILE0015.JPG",  "DCIM/101MEDIA/FILE0015.THM"};

// One name to look up and the record fields it must yield; refused names expect zeros, the state
// the record has before the call.
struct by_name_case {
  const char16_t* name;
  int result;
  const char* printed;   // the message it prints ("" none)
  int parts, thumb, secondary, locked;
  uint32_t size;
};
// FILE0002.MP4 has parts 3 and size 3072 because FI010002 and FI020002 are added to it: 3 x 1024
// bytes. The lower-case row must give the same record. FILE0015.JPG expects thumb 0 although a THM
// of its number is on the card.
const by_name_case BY_NAME[] = {
    {u"D:\\DCIM\\100MEDIA\\FILE0001.JPG", 0, "", 1, 0, 0, 0, 1024},
    {u"D:\\DCIM\\100MEDIA\\FILE0002.MP4", 0, "", 3, 1, 0x11, 0, 3072},
    {u"D:\\DCIM\\100MEDIA\\file0002.mp4", 0, "", 3, 1, 0x11, 0, 3072},
    {u"D:\\DCIM\\100MEDIA\\FILE0003.MP4", 0, "", 1, 0, 0, 1, 1024},
    {u"D:\\DCIM\\100MEDIA\\FILE0004.WAV", 0, "", 1, 0, 0, 0, 1024},
    {u"D:\\DCIM\\101MEDIA\\FILE0015.JPG", 0, "", 1, 0, 0, 0, 1024},
    {u"D:\\DCIM\\100MEDIA\\FILE0001", -1, "check_dcf_ele_by_fn: invalid filename (1)", 0, 0, 0, 0, 0},
    {u"D:\\DCIM\\100MEDIA\\FILEAB01.JPG", -1, "check_dcf_ele_by_fn: invalid filename (2)", 0, 0, 0, 0, 0},
    {u"FILE0001.JPG", -1, "check_dcf_ele_by_fn: invalid filename (3)", 0, 0, 0, 0, 0},
    {u"D:\\DCIM\\100MEDIA\\FILE0007.MP4", -1, "Invalid file found, prefix is too long", 0, 0, 0, 0, 0},
    {u"D:\\DCIM\\100MEDIA\\FILE0008.MP4", -1, "check_dcf_ele_by_fn: file prefix didnot fit the config length", 0, 0, 0,
     0, 0},
    {u"D:\\DCIM\\100MEDIA\\FILE0001.MP4", -1, "", 0, 0, 0, 0, 0},   // no movie of number 1
    {u"D:\\DCIM\\100MEDIA\\FILE0009.JPG", -1, "", 0, 0, 0, 0, 0},
};

TEST(DcfEle, ByNameGivesTheRecordOfItsNumberAndRefusesOtherNames) {
  std::string card = dcf_make_card("ele_by_name.img", {}, k_files, "", 0);
  ASSERT_FALSE(card.empty());
  // The read-only attribute goes on the image before the DCF scans it; the FILE0003.MP4 row
  // expects it back as locked = 1.
  ASSERT_EQ(run_cmd("mattrib -i '" + card + "' +r ::/DCIM/100MEDIA/FILE0003.MP4"), 0);
  struct got_t {
    int r;
    dcf_ele_info_t by_name, by_index;
    int by_index_r;
    int printed;
  };
  std::vector<got_t> got;
  ASSERT_TRUE(dcf_run(card, [&] {
    dcf_configure(DCF_TYPE2);
    ASSERT_EQ(dcf_activate(), 0);
    dcf_obj_t* obj = dcf_get_obj(3);
    ASSERT_NE(obj, nullptr);
    for (const by_name_case& c : BY_NAME) {
      got_t g{};
      // The message count runs on from row to row, so the difference around the call is what
      // belongs to this name.
      int before = c.printed[0] ? drv_count_printed(c.printed) : 0;
      g.r = check_dcf_ele_by_fn(obj, c.name, &g.by_name);
      g.printed = c.printed[0] ? drv_count_printed(c.printed) - before : 0;
      // The same file is looked up a second way, through the index computed from its name. A name
      // that gives no valid index skips the lookup and records -1.
      int32_t index = dcfu_fn_to_index(c.name, obj->dir_digits, obj->file_digits);
      g.by_index_r = dcfu_index_valid(obj, index) ? get_ele_info(obj, &g.by_index, index, nullptr, 0) : -1;
      got.push_back(g);
    }
  }));
  // An ASSERT that fails inside the lambda leaves only the lambda, so a short list has to be
  // caught here before rows are paired by position.
  ASSERT_EQ(got.size(), std::size(BY_NAME));
  for (size_t i = 0; i < got.size(); i++) {
    const by_name_case& c = BY_NAME[i];
    const got_t& g = got[i];
    SCOPED_TRACE(dcf_utf8(c.name));
    EXPECT_EQ(g.r, c.result);
    if (c.printed[0]) {
      EXPECT_EQ(g.printed, 1) << c.printed;
    }
    EXPECT_EQ(g.by_name.parts, c.parts);
    EXPECT_EQ(g.by_name.thumb, c.thumb);
    EXPECT_EQ(g.by_name.secondary, c.secondary);
    EXPECT_EQ(g.by_name.locked, static_cast<uint32_t>(c.locked));
    EXPECT_EQ(g.by_name.size, c.size);
    if (c.result == 0) {
      EXPECT_EQ(g.by_index_r, 0);
      EXPECT_EQ(memcmp(&g.by_name, &g.by_index, sizeof g.by_name), 0) << "the record of its number";
    }
  }
}

// The n-th file of the navigation folder, for n from 1 to the folder's count, in number order; -1
// after it and for n 0.
TEST(DcfEle, NthInDirAnswersTheNavigationFolderFileNumbers) {
  std::string card = dcf_make_card("ele_nth.img", {}, k_files, "", 0);
  ASSERT_FALSE(card.empty());
  std::vector<int32_t> nth100, nth101;
  int count100 = 0, count101 = 0;
  ASSERT_TRUE(dcf_run(card, [&] {
    dcf_configure(DCF_TYPE2);
    ASSERT_EQ(dcf_activate(), 0);
    dcf_obj_t* obj = dcf_get_obj(3);
    ASSERT_NE(obj, nullptr);
    // The current file is set first because it selects the folder being counted and walked. The
    // counts start at folder 100, so folder 101 is slot 1. Running n from 0 to count + 1 takes in
    // both out-of-range ends: a count of 3 gives five answers.
    auto walk = [&](const char16_t* in, std::vector<int32_t>& out, int& count) {
      ASSERT_EQ(QMP_dmf_set_cur_file(3, in), 0);
      count = obj->dir_count[dcf_folder_of(obj->cur_file) - 100];
      for (int n = 0; n <= count + 1; n++) out.push_back(dcfu_nth_in_dir(obj, n));
    };
    walk(u"D:\\DCIM\\101MEDIA\\FILE0011.JPG", nth101, count101);
    walk(u"D:\\DCIM\\100MEDIA\\FILE0003.MP4", nth100, count100);
  }));
  // FILE0015.JPG and FILE0015.THM share a number and count once, which leaves 10, 11 and 15.
  EXPECT_EQ(count101, 3);
  EXPECT_EQ(nth101, (std::vector<int32_t>{-1, 10, 11, 15, -1}));
  // The files of number 2 count as one, and FILE0007_0007 and FILE0008X are not counted, so the
  // numbers are 1 to 4.
  EXPECT_EQ(count100, 4);
  EXPECT_EQ(nth100, (std::vector<int32_t>{-1, 1, 2, 3, 4, -1}));
}

}   // namespace
