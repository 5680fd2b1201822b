// DCF file operations on a card filled by mtools: lock (the read-only attribute mattrib shows),
// delete, copy, move and merge, each judged by mtools afterwards, with fsck.fat -n clean.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dcf_card.h"
#include "fat_image.h"
#include "src/mw/mw_asyncop.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_util.h"
#include "src/storage/ff.h"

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

// The card operations run in the operation manager's task: wait until it has done them all, then
// count the outcomes it posted to the application.
struct op_outcomes {
  int done = 0, failed = 0;
};
op_outcomes wait_operations() {
  while (mw_async_op_pending() > 0) dly_tsk(10);
  op_outcomes o;
  hmsg_code_t got = 0;
  while (hmsg_trcv(&got, TMO_POL) == E_OK) {
    o.done += got == MW_HMSG_OP_DONE;
    o.failed += got == MW_HMSG_OP_FAILED;
  }
  return o;
}

// The current file's mode reads as it was just set, locked and unlocked again (the current file's
// name, size and mode are kept apart from the index).
TEST(DcfOps, TheCurrentFilesModeReadsAsItWasSet) {
  std::string card = dcf_make_card("ops_cur.img", {}, k_files, "", 0);
  ASSERT_FALSE(card.empty());
  std::vector<uint32_t> modes;
  ASSERT_TRUE(dcf_run(card, [&] {
    dcf_configure(DCF_TYPE2);
    ASSERT_EQ(dcf_activate(), 0);
    wait_operations();
    for (auto [vrtype, path] :
         {std::pair{0, "DCIM/100MEDIA/FILE0001.JPG"}, std::pair{2, "DCIM/100MEDIA/FILE0004.MP4"}}) {
      std::u16string f = d(path);
      uint32_t mode = 9;
      char16_t cur[64] = {};
      QMP_dmf_set_cur_file(vrtype, f.c_str());
      QMP_dmf_get_cur_file(vrtype, cur, 64);   // the current file's name, size and mode kept
      for (int set : {1, 0}) {
        QMP_dmf_set_file_mode(vrtype, f.c_str(), set);
        QMP_dmf_get_file_mode(vrtype, f.c_str(), &mode);
        modes.push_back(mode);
      }
    }
  }));
  EXPECT_EQ(modes, (std::vector<uint32_t>{1, 0, 1, 0}));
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
  op_outcomes outcomes;
  ASSERT_TRUE(dcf_run(card, [&] {
    dcf_configure(DCF_TYPE2);
    ASSERT_EQ(dcf_activate(), 0);
    wait_operations();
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
    outcomes = wait_operations();
  }));
  // One message for each copy, move and whole deletion (the parts of one deletion end in one); the
  // folder hand-overs are the DCF's own requests and post nothing.
  EXPECT_EQ(outcomes.done, 5);
  EXPECT_EQ(outcomes.failed, 0);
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

// With five files a folder, a folder of seven shows its first five in directory order; deleting one of
// them brings the sixth into the index (the deleted file, still on the card until the operation
// manager removes it, is not counted).
TEST(DcfOps, DeletingFromAnOverfullFolderBringsItsNextFileIn) {
  std::string card = dcf_make_card("overfull.img", {"DCIM/100MEDIA"}, {}, "DCIM/100MEDIA", 7);
  ASSERT_FALSE(card.empty());
  std::vector<std::string> order;
  std::string listing = dcf_mdir_names(card, "DCIM/100MEDIA");
  for (size_t at = 0; (at = listing.find("FILE", at)) != std::string::npos; at += 12)
    order.push_back(listing.substr(at, 12));
  ASSERT_EQ(order.size(), 7u) << listing;
  auto path = [](const std::string& n) { return dcf_u16("D:\\DCIM\\100MEDIA\\" + n); };
  int before = 0, after = 0, del = -1, sixth_before = 0, sixth_after = -1, seventh_after = 0;
  uint32_t size = 0;
  ASSERT_TRUE(dcf_run(card, [&] {
    dcf_configure(DCF_TYPE2);
    dcf_tune(0, 0, -1, 5);
    ASSERT_EQ(dcf_activate(), 0);
    before = QMP_dmf_get_file_amount(3);
    sixth_before = QMP_dmf_get_file_size(0, path(order[5]).c_str(), &size);
    del = QMP_dmf_del_file(0, path(order[1]).c_str());
    after = QMP_dmf_get_file_amount(3);
    sixth_after = QMP_dmf_get_file_size(0, path(order[5]).c_str(), &size);
    seventh_after = QMP_dmf_get_file_size(0, path(order[6]).c_str(), &size);
    wait_operations();
  }));
  EXPECT_EQ(before, 5);
  EXPECT_EQ(sixth_before, -1) << "beyond the folder's five";
  EXPECT_EQ(del, 0);
  EXPECT_EQ(after, 5);
  EXPECT_EQ(sixth_after, 0) << order[5] << " entered";
  EXPECT_EQ(size, 64u);
  EXPECT_EQ(seventh_after, -1);
  EXPECT_FALSE(dcf_card_has(card, "DCIM/100MEDIA/" + order[1]));
  std::string out;
  EXPECT_TRUE(mw_fsck_clean(card, &out)) << out;
}

// A movie split into thirty parts has more companions than the walk takes at once: every part is
// deleted, copied or moved, the operation manager tells the application once, when the last part is
// gone, and a refresh finds no leftover part of number 1.
enum whole_op { WHOLE_DELETE, WHOLE_COPY, WHOLE_MOVE };

class DcfWholeMovie : public ::testing::TestWithParam<whole_op> {};

std::vector<std::string> movie_parts(const std::string& dir) {
  std::vector<std::string> parts = {dir + "/FILE0001.MP4"};
  for (int i = 1; i <= 30; i++) {
    char n[16];
    snprintf(n, sizeof n, "FI%02d0001.MP4", i);
    parts.push_back(dir + "/" + n);
  }
  return parts;
}

// Files of number 1 in a folder, as the camera sees them now.
int number_one_files(const char16_t* pattern) {
  static FF_DTA dta;
  int n = 0;
  for (int r = ff_fsfirst(pattern, 0x61, &dta); r == 0; r = ff_fsnext(&dta)) n++;
  return n;
}

TEST_P(DcfWholeMovie, TakesEveryPart) {
  whole_op op = GetParam();
  std::vector<std::string> files = movie_parts("DCIM/100MEDIA");
  files.push_back("DCIM/100MEDIA/FILE0002.MP4");
  std::string card = dcf_make_card("whole" + std::to_string(op) + ".img", {}, files, "", 0);
  ASSERT_FALSE(card.empty());
  std::vector<std::string> md5;
  for (const std::string& f : movie_parts("DCIM/100MEDIA")) md5.push_back(dcf_card_md5(card, f));
  int r = -1, before = 0, after = 0, refreshed = 0, left_at_finish = -1, parts_after = 0;
  op_outcomes o;
  ASSERT_TRUE(dcf_run(card, [&] {
    dcf_configure(DCF_TYPE1);
    ASSERT_EQ(dcf_activate(), 0);
    wait_operations();
    before = QMP_dmf_get_file_amount(2);
    const char16_t* src = u"D:\\DCIM\\100MEDIA\\FILE0001.MP4";
    const char16_t* dst = u"D:\\DCIM\\101MEDIA\\FILE0001.MP4";
    if (op == WHOLE_DELETE) {
      r = QMP_dmf_del_file(2, src);
      // The one message of a deletion comes after its last part.
      hmsg_code_t got = 0;
      while (hmsg_trcv(&got, 5000) == E_OK && got != MW_HMSG_OP_DONE) {}
      if (got == MW_HMSG_OP_DONE) left_at_finish = number_one_files(u"D:\\DCIM\\100MEDIA\\????0001*");
    } else {
      r = op == WHOLE_COPY ? QMP_dmf_copy_file(2, src, dst) : QMP_dmf_mov_file(2, src, dst);
    }
    o = wait_operations();
    after = QMP_dmf_get_file_amount(2);
    if (op != WHOLE_DELETE) parts_after = dmf_get_segment_num(2, dst);
    ASSERT_EQ(dcf_activate(), 0);
    refreshed = QMP_dmf_get_file_amount(2);
  }));
  EXPECT_EQ(r, 0);
  std::string src_listing = dcf_mdir_names(card, "DCIM/100MEDIA");
  std::string dst_listing = dcf_mdir_names(card, "DCIM/101MEDIA");
  int src_left = 0, dst_made = 0;
  for (size_t at = 0; (at = src_listing.find("0001.MP4", at)) != std::string::npos; at++) src_left++;
  for (size_t at = 0; (at = dst_listing.find("0001.MP4", at)) != std::string::npos; at++) dst_made++;
  EXPECT_EQ(before, 2);
  switch (op) {
    case WHOLE_DELETE:
      EXPECT_EQ(src_left, 0) << src_listing;
      EXPECT_EQ(left_at_finish, 0) << "\"finished\" only when every part is gone";
      EXPECT_EQ(o.done, 0) << "one message for the whole movie";
      EXPECT_EQ(after, 1);
      EXPECT_EQ(refreshed, 1) << "no part comes back";
      break;
    case WHOLE_COPY:
    case WHOLE_MOVE: {
      EXPECT_EQ(src_left, op == WHOLE_COPY ? 31 : 0) << src_listing;
      EXPECT_EQ(dst_made, 31) << dst_listing;
      std::vector<std::string> to = movie_parts("DCIM/101MEDIA");
      for (size_t i = 0; i < to.size(); i++) EXPECT_EQ(dcf_card_md5(card, to[i]), md5[i]) << to[i];
      EXPECT_EQ(o.done, 31) << "each copy and move is told";
      EXPECT_EQ(parts_after, 31);
      EXPECT_EQ(after, op == WHOLE_COPY ? 3 : 2);
      EXPECT_EQ(refreshed, after);
      break;
    }
  }
  EXPECT_EQ(o.failed, 0);
  std::string out;
  EXPECT_TRUE(mw_fsck_clean(card, &out)) << out;
}
INSTANTIATE_TEST_SUITE_P(Ops, DcfWholeMovie, ::testing::Values(WHOLE_DELETE, WHOLE_COPY, WHOLE_MOVE),
                         [](const ::testing::TestParamInfo<whole_op>& i) {
                           return std::string(i.param == WHOLE_DELETE ? "Delete"
                                              : i.param == WHOLE_COPY ? "Copy"
                                                                      : "Move");
                         });

struct creation_case {
  const char* name;
  std::vector<std::string> files;     // on the card, under DCIM
  int max_file;                       // files a folder
  bool clean_dirs;                    // flag bit 12
  const char* made;                   // a file made and written first ("" none), under DCIM
  std::vector<std::string> deleted;   // then deleted in this order, under DCIM
  int folder, file;                   // the creation index after them
  const char* next;                   // the name made then
};
// Without folder clean-up the creation index stays in its folder at file 0. With it the folder left
// empty is removed, so the index moves to the file before the deleted one, in whichever folder, and
// to the first folder when no file is left.
const creation_case CREATION_CASES[] = {
    {"InItsFolder",
     {"100MEDIA/FILE0001.JPG", "100MEDIA/FILE0002.JPG", "100MEDIA/FILE0003.JPG"},
     3,
     false,
     "101MEDIA\\FILE0001.JPG",
     {"101MEDIA\\FILE0001.JPG"},
     101,
     0,
     "101MEDIA\\FILE0001.JPG"},
    {"ToTheFileBefore",
     {"100MEDIA/FILE0001.JPG", "100MEDIA/FILE0002.JPG", "100MEDIA/FILE0003.JPG"},
     3,
     true,
     "101MEDIA\\FILE0001.JPG",
     {"101MEDIA\\FILE0001.JPG"},
     100,
     3,
     "101MEDIA\\FILE0001.JPG"},
    {"StaysInAnEmptyFolder",
     {"100MEDIA/FILE0001.JPG", "101MEDIA/FILE0005.JPG"},
     9,
     false,
     "",
     {"101MEDIA\\FILE0005.JPG"},
     101,
     0,
     "101MEDIA\\FILE0001.JPG"},
    {"ToTheFolderBefore",
     {"100MEDIA/FILE0001.JPG", "101MEDIA/FILE0005.JPG"},
     9,
     true,
     "",
     {"101MEDIA\\FILE0005.JPG"},
     100,
     1,
     "100MEDIA\\FILE0002.JPG"},
    {"NoneLeftInItsFolder",
     {"100MEDIA/FILE0001.JPG"},
     1,
     false,
     "101MEDIA\\FILE0001.JPG",
     {"100MEDIA\\FILE0001.JPG", "101MEDIA\\FILE0001.JPG"},
     101,
     0,
     "101MEDIA\\FILE0001.JPG"},
    {"NoneLeftToTheFirstFolder",
     {"100MEDIA/FILE0001.JPG"},
     1,
     true,
     "101MEDIA\\FILE0001.JPG",
     {"100MEDIA\\FILE0001.JPG", "101MEDIA\\FILE0001.JPG"},
     100,
     0,
     "100MEDIA\\FILE0001.JPG"},
};

class DcfCreationIndex : public ::testing::TestWithParam<creation_case> {};

TEST_P(DcfCreationIndex, MovesWhenItsFileIsDeleted) {
  const creation_case& c = GetParam();
  std::vector<std::string> files;
  for (const std::string& f : c.files) files.push_back("DCIM/" + f);
  std::string card = dcf_make_card(std::string("creation_") + c.name + ".img", {}, files, "", 0);
  ASSERT_FALSE(card.empty());
  std::string made, next;
  std::vector<int> r;
  int32_t index = -1, shown = -1;
  ASSERT_TRUE(dcf_run(card, [&] {
    dcf_configure(DCF_TYPE2);
    uint32_t clean = DCF_F_CLEAN_DIRS;
    dcf_tune(c.clean_dirs ? clean : 0, c.clean_dirs ? 0 : clean, -1, c.max_file);
    ASSERT_EQ(dcf_activate(), 0);
    char16_t out[64] = {};
    if (c.made[0]) {
      r.push_back(dmf_create_file(0, u"JPG", out, 64, 0));
      made = dcf_utf8(out);
      dcf_write_file(out, 1000);
    }
    for (const std::string& f : c.deleted) r.push_back(QMP_dmf_del_file(0, dcf_u16("D:\\DCIM\\" + f).c_str()));
    wait_operations();
    dcf_obj_t* num = dcf_numbering_obj(dcf_active_drive(), 0);
    index = num->create_index;
    shown = num->cache[DCF_C_CREATE].dir_index;
    r.push_back(dmf_create_file(0, u"JPG", out, 64, 0));
    next = dcf_utf8(out);
    dcf_write_file(out, 1000);
  }));
  EXPECT_EQ(r, std::vector<int>(c.deleted.size() + (c.made[0] ? 2 : 1), 0));
  if (c.made[0]) {
    EXPECT_EQ(made, std::string("D:\\DCIM\\") + c.made);
  }
  EXPECT_EQ(dcf_folder_of(index), c.folder);
  EXPECT_EQ(dcf_file_of(index), c.file);
  if (c.file > 0) {
    EXPECT_EQ(dcf_folder_of(shown), c.folder) << "the replacement's folder is brought into the creation cache";
  }
  EXPECT_EQ(next, std::string("D:\\DCIM\\") + c.next);
  std::string n = next.substr(3);
  for (char& ch : n)
    if (ch == '\\') ch = '/';
  EXPECT_TRUE(dcf_card_has(card, n)) << dcf_mdir_names(card, "DCIM");
  std::string out;
  EXPECT_TRUE(mw_fsck_clean(card, &out)) << out;
}
INSTANTIATE_TEST_SUITE_P(Deleted, DcfCreationIndex, ::testing::ValuesIn(CREATION_CASES),
                         [](const auto& i) { return std::string(i.param.name); });

// Deleting every file of a kind is the operation manager's: it cleans the DCF folders, the index is
// scanned again, and one message tells the application. A locked file stays; its clean-up reports the
// file it could not remove, so the message is the failure one.
class DcfDeleteAll : public ::testing::TestWithParam<bool> {};

TEST_P(DcfDeleteAll, GoesThroughTheOperationManagerAndKeepsLockedFiles) {
  bool locked = GetParam();
  std::string card =
      dcf_make_card(locked ? "delall_locked.img" : "delall.img", {},
                    {"DCIM/100MEDIA/FILE0001.JPG", "DCIM/100MEDIA/FILE0002.MP4", "DCIM/100MEDIA/FILE0002.THM",
                     "DCIM/101MEDIA/FILE0003.MP4", "DCIM/101MEDIA/FILE0004.JPG", "DCIM/NOTES.TXT"},
                    "", 0);
  ASSERT_FALSE(card.empty());
  if (locked) {
    ASSERT_EQ(run_cmd("mattrib -i '" + card + "' +r ::/DCIM/101MEDIA/FILE0004.JPG"), 0);
  }
  int queued = -1, amount = -1, left_in_queue = -1;
  op_outcomes o;
  ASSERT_TRUE(dcf_run(card, [&] {
    dcf_configure(DCF_TYPE2);
    ASSERT_EQ(dcf_activate(), 0);
    wait_operations();
    uintptr_t rec[3] = {3, 0, 1};
    queued = mw_dmf_cmd(MW_DMF_DEL_ALL_FILES, 0, reinterpret_cast<uintptr_t>(rec));
    left_in_queue = mw_async_op_pending();
    o = wait_operations();
    amount = QMP_dmf_get_file_amount(3);
  }));
  EXPECT_EQ(queued, 0);
  EXPECT_EQ(left_in_queue, 1) << "the request returns before the manager works";
  EXPECT_EQ(o.done, locked ? 0 : 1);
  EXPECT_EQ(o.failed, locked ? 1 : 0);
  EXPECT_EQ(amount, locked ? 1 : 0);
  EXPECT_EQ(dcf_mdir_names(card, "DCIM/100MEDIA").find("FILE"), std::string::npos);
  EXPECT_EQ(dcf_card_has(card, "DCIM/101MEDIA/FILE0004.JPG"), locked);
  EXPECT_FALSE(dcf_card_has(card, "DCIM/101MEDIA/FILE0003.MP4"));
  EXPECT_TRUE(dcf_card_has(card, "DCIM/NOTES.TXT"));
  std::string out;
  EXPECT_TRUE(mw_fsck_clean(card, &out)) << out;
}
INSTANTIATE_TEST_SUITE_P(Locks, DcfDeleteAll, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "OneLocked" : "NoneLocked"; });

// The chapter check asks the format module for the name's media class: a movie answers its number
// of parts, anything else the class.
TEST(DcfOps, ChapterCheckAnswersPartsForMoviesAndTheClassOtherwise) {
  std::string card =
      dcf_make_card("chapter.img", {},
                    {"DCIM/100MEDIA/FILE0006.MP4", "DCIM/100MEDIA/FI010006.MP4", "DCIM/100MEDIA/FI020006.MP4",
                     "DCIM/100MEDIA/FI030006.MP4", "DCIM/100MEDIA/FILE0007.MOV", "DCIM/100MEDIA/FILE0008.JPG",
                     "DCIM/100MEDIA/FILE0009.WAV"},
                    "", 0);
  ASSERT_FALSE(card.empty());
  struct row {
    const char16_t* name;
    int expected;
  };
  const row rows[] = {{u"D:\\DCIM\\100MEDIA\\FILE0006.MP4", 4},
                      {u"D:\\DCIM\\100MEDIA\\FILE0007.MOV", 1},
                      {u"D:\\DCIM\\100MEDIA\\FILE0008.JPG", 2},
                      {u"D:\\DCIM\\100MEDIA\\FILE0009.WAV", 3},
                      {u"D:\\DCIM\\100MEDIA\\FILE0010.TXT", 0}};
  std::vector<int> got;
  ASSERT_TRUE(dcf_run(card, [&] {
    dcf_configure(DCF_TYPE2);
    ASSERT_EQ(dcf_activate(), 0);
    for (const row& r : rows) {
      uintptr_t rec[2] = {3, reinterpret_cast<uintptr_t>(r.name)};
      got.push_back(mw_dmf_cmd(0xBC000081, 0, reinterpret_cast<uintptr_t>(rec)));
    }
  }));
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], rows[i].expected) << dcf_utf8(rows[i].name);
}

// With a suffix for each type, a folder number can hold folders of several suffixes; the movie index
// gives number 100 its video folder. A same-numbered movie in the image folder is not the index's:
// deleting, copying, moving or locking it is refused, and neither file changes (before, the walk went
// through the video folder and deleted, carried or locked the movie the user did not name).
TEST(DcfOps, ASameNumberedMovieInAFolderOfAnotherSuffixIsRefused) {
  std::string card =
      dcf_make_card("suffix.img", {}, {"DCIM/100VIDEO/QUVV0001.MP4", "DCIM/100IMAGE/QUVV0001.MP4"}, "", 0);
  ASSERT_FALSE(card.empty());
  std::string video = dcf_card_md5(card, "DCIM/100VIDEO/QUVV0001.MP4");
  std::string image = dcf_card_md5(card, "DCIM/100IMAGE/QUVV0001.MP4");
  ASSERT_NE(video, image);
  std::vector<int> got;
  ASSERT_TRUE(dcf_run(card, [&] {
    dcf_configure(DCF_TYPE3);
    ASSERT_EQ(dcf_activate(), 0);
    const char16_t* named = u"D:\\DCIM\\100IMAGE\\QUVV0001.MP4";
    got.push_back(QMP_dmf_del_file(2, named));
    got.push_back(QMP_dmf_copy_file(2, named, u"D:\\DCIM\\101VIDEO\\QUVV0001.MP4"));
    got.push_back(QMP_dmf_mov_file(2, named, u"D:\\DCIM\\102VIDEO\\QUVV0001.MP4"));
    got.push_back(QMP_dmf_set_file_mode(2, named, 1));
    // The index's own movie, named with its folder in another case and separator, is still taken.
    got.push_back(QMP_dmf_set_file_mode(2, u"d:/dcim/100video/QUVV0001.MP4", 1));
    wait_operations();
  }));
  EXPECT_EQ(got, (std::vector<int>{-1, -1, -1, -1, 0}));
  EXPECT_EQ(dcf_card_md5(card, "DCIM/100VIDEO/QUVV0001.MP4"), video);
  EXPECT_EQ(dcf_card_md5(card, "DCIM/100IMAGE/QUVV0001.MP4"), image);
  for (const char* made : {"DCIM/101VIDEO", "DCIM/102VIDEO"})
    EXPECT_NE(dcf_mdir_names(card, made).find("not found"), std::string::npos) << made;
  EXPECT_FALSE(read_only(card, "DCIM/100IMAGE/QUVV0001.MP4"));
  EXPECT_TRUE(read_only(card, "DCIM/100VIDEO/QUVV0001.MP4"));
}

// Files of another prefix that carry a movie's number go with it as its companions, and keep their
// prefix: given the destination's, one of them took the movie's own name there (a movie lost in a move).
class DcfOtherPrefix : public ::testing::TestWithParam<bool> {};

TEST_P(DcfOtherPrefix, CompanionsKeepTheirPrefixAndTakeTheNewNumber) {
  bool move = GetParam();
  const std::vector<std::string> src = {"DCIM/100MEDIA/FILE0001.MP4", "DCIM/100MEDIA/ABCD0001.MP4",
                                        "DCIM/100MEDIA/FI010001.MP4"};
  const std::vector<std::string> dst = {"DCIM/101MEDIA/FILE0007.MP4", "DCIM/101MEDIA/ABCD0007.MP4",
                                        "DCIM/101MEDIA/FI010007.MP4"};
  std::string card = dcf_make_card(move ? "prefix_move.img" : "prefix_copy.img", {}, src, "", 0);
  ASSERT_FALSE(card.empty());
  std::vector<std::string> md5;
  for (const std::string& f : src) md5.push_back(dcf_card_md5(card, f));
  int r = -1;
  op_outcomes o;
  ASSERT_TRUE(dcf_run(card, [&] {
    dcf_configure(DCF_TYPE1);
    ASSERT_EQ(dcf_activate(), 0);
    wait_operations();
    const char16_t* from = u"D:\\DCIM\\100MEDIA\\FILE0001.MP4";
    const char16_t* to = u"D:\\DCIM\\101MEDIA\\FILE0007.MP4";
    r = move ? QMP_dmf_mov_file(2, from, to) : QMP_dmf_copy_file(2, from, to);
    o = wait_operations();
  }));
  EXPECT_EQ(r, 0);
  EXPECT_EQ(o.failed, 0);
  for (size_t i = 0; i < src.size(); i++) {
    EXPECT_EQ(dcf_card_md5(card, dst[i]), md5[i]) << dst[i] << "\n" << dcf_mdir_names(card, "DCIM/101MEDIA");
    EXPECT_EQ(dcf_card_has(card, src[i]), !move) << src[i];
  }
  std::string out;
  EXPECT_TRUE(mw_fsck_clean(card, &out)) << out;
}
INSTANTIATE_TEST_SUITE_P(Ops, DcfOtherPrefix, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "Move" : "Copy");
                         });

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
