// The date-sort database of a DCF root on cards made by mkfs.fat and filled by mtools (files dated by
// touch -d and copied with their times): the date files the scan leaves, read back with mtools, and
// the walk, insertion and removal of dates and ids.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dcf_card.h"
#include "drv_harness.h"
#include "fat_image.h"
#include "src/mw/mw_asyncop.h"

namespace fs = std::filesystem;

namespace {

struct dated_file {
  const char* path;
  const char* date;   // touch -d
};
const dated_file k_dated[] = {
    {"DCIM/100MEDIA/FILE0001.JPG", "2012-10-17 09:00"}, {"DCIM/100MEDIA/FILE0002.MP4", "2012-10-17 10:00"},
    {"DCIM/100MEDIA/FILE0002.THM", "2012-10-17 10:00"}, {"DCIM/100MEDIA/FILE0003.JPG", "2013-01-05 08:00"},
    {"DCIM/101MEDIA/FILE0010.MP4", "2013-01-05 09:00"}, {"DCIM/101MEDIA/FILE0011.JPG", "2011-03-02 12:00"},
    {"DCIM/101MEDIA/FILE0012.JPG", "2012-10-17 23:00"},
};
constexpr int32_t CODE_2011_03_02 = ((2011 - 1980) << 9) | (3 << 5) | 2;
constexpr int32_t CODE_2012_10_17 = 16721;
constexpr int32_t CODE_2013_01_05 = ((2013 - 1980) << 9) | (1 << 5) | 5;

std::string dated_card(const std::string& name) {
  std::string card = mw_make_card(name, 64);
  if (card.empty()) return "";
  fs::path tree = fs::path(scratch_dir()) / ("tree_" + name);
  fs::remove_all(tree);
  uint32_t seed = 1;
  for (const dated_file& f : k_dated) {
    fs::path p = tree / f.path;
    fs::create_directories(p.parent_path());
    std::vector<uint8_t> data = pattern_bytes(1024, seed++);
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), 1024);
    if (run_cmd("touch -d '" + std::string(f.date) + "' '" + p.string() + "'") != 0) return "";
  }
  if (run_cmd("cd '" + tree.string() + "' && mcopy -s -m -Q -i '" + card + "' * ::/ >/dev/null 2>&1") != 0) return "";
  return card;
}

// The ids of a date file copied out with mcopy.
std::vector<int32_t> card_ids(const std::string& card, const std::string& name) {
  std::vector<uint8_t> b = dcf_card_bytes(card, "MISC/D/" + name);
  std::vector<int32_t> ids;
  for (size_t i = 0; i + 4 <= b.size(); i += 4)
    ids.push_back(int32_t(b[i] | b[i + 1] << 8 | b[i + 2] << 16 | uint32_t(b[i + 3]) << 24));
  return ids;
}

std::set<std::string> card_dbx(const std::string& card) {
  std::string list;
  run_cmd("mdir -b -i '" + card + "' ::/MISC/D", &list);
  std::set<std::string> names;
  size_t at = 0;
  while (at < list.size()) {
    size_t nl = list.find('\n', at);
    std::string line = list.substr(at, nl - at);
    at = nl == std::string::npos ? list.size() : nl + 1;
    size_t slash = line.rfind('/');
    if (!line.empty()) names.insert(slash == std::string::npos ? line : line.substr(slash + 1));
  }
  return names;
}

int32_t id(int folder, int file) { return dcf_index(folder, file); }

void date_sort_on() {
  dcf_configure(DCF_TYPE2);
  dcf_tune(DCF_F_DATE_SORT, 0, -1, -1);
}

dcf_drive_t* drive() { return dcf_active_drive(); }

// After activation: one file per date named by its code, ids ascending, together the DCF's files;
// the folder hidden and the scan file gone.
TEST(DcfDate, ScanLeavesOneSortedFilePerDate) {
  std::string card = dated_card("date_scan.img");
  ASSERT_FALSE(card.empty());
  int amount = -1, files = -1;
  ASSERT_TRUE(dcf_run(card, [&] {
    date_sort_on();
    ASSERT_EQ(dcf_activate(), 0);
    amount = QMP_dmf_get_date_seg_amount(3, nullptr);
    files = QMP_dmf_get_file_amount(3);
  }));
  EXPECT_EQ(amount, 3);
  EXPECT_EQ(files, 6);
  EXPECT_EQ(card_dbx(card), (std::set<std::string>{std::to_string(CODE_2011_03_02) + ".DBX", "16721.DBX",
                                                   std::to_string(CODE_2013_01_05) + ".DBX"}));
  EXPECT_EQ(card_ids(card, std::to_string(CODE_2011_03_02) + ".DBX"), (std::vector<int32_t>{id(101, 11)}));
  EXPECT_EQ(card_ids(card, "16721.DBX"), (std::vector<int32_t>{id(100, 1), id(100, 2), id(101, 12)}));
  EXPECT_EQ(card_ids(card, std::to_string(CODE_2013_01_05) + ".DBX"), (std::vector<int32_t>{id(100, 3), id(101, 10)}));
  EXPECT_NE(dcf_attrib(card, "MISC/D").find('H'), std::string::npos) << dcf_attrib(card, "MISC/D");
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

// A file deleted through the DCF, or taken out of its index only, leaves its date; a date left
// without files goes from the table and the card.
TEST(DcfDate, DeletedFilesLeaveTheirDates) {
  std::string card = dated_card("date_delete.img");
  ASSERT_FALSE(card.empty());
  int del_movie = -1, del_photo = -1, del_obj = -1, amount = -1;
  ASSERT_TRUE(dcf_run(card, [&] {
    date_sort_on();
    ASSERT_EQ(dcf_activate(), 0);
    del_movie = QMP_dmf_del_file(2, u"D:\\DCIM\\101MEDIA\\FILE0010.MP4");
    del_photo = QMP_dmf_del_file(0, u"D:\\DCIM\\101MEDIA\\FILE0011.JPG");
    del_obj = dmf_del_obj(0, u"D:\\DCIM\\101MEDIA\\FILE0012.JPG", 1, 0);
    while (mw_async_op_pending() > 0) dly_tsk(10);
    amount = QMP_dmf_get_date_seg_amount(3, nullptr);
  }));
  EXPECT_EQ(del_movie, 0);
  EXPECT_EQ(del_photo, 0);
  EXPECT_EQ(del_obj, 0);
  EXPECT_EQ(amount, 2);
  EXPECT_EQ(card_dbx(card), (std::set<std::string>{"16721.DBX", std::to_string(CODE_2013_01_05) + ".DBX"}));
  EXPECT_EQ(card_ids(card, "16721.DBX"), (std::vector<int32_t>{id(100, 1), id(100, 2)}));
  EXPECT_EQ(card_ids(card, std::to_string(CODE_2013_01_05) + ".DBX"), (std::vector<int32_t>{id(100, 3)}));
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

// The ids of all dates as one walk (dates in order, ids in file order, round from the last to the
// first), the place of the current id over all dates, and the dump of the table and the walk.
TEST(DcfDate, AllDatesWalkAsOneSequence) {
  std::string card = dated_card("date_overall.img");
  ASSERT_FALSE(card.empty());
  std::vector<int32_t> walk, places;
  int first = -1, last = -1, not_first = -1;
  std::vector<std::string> dump;
  ASSERT_TRUE(dcf_run(card, [&] {
    date_sort_on();
    ASSERT_EQ(dcf_activate(), 0);
    dcf_drive_t* d = drive();
    walk.push_back(get_first_file_date_seg(d));
    places.push_back(date_seg_global_pos(d));
    for (int i = 0; i < 6; i++) {
      walk.push_back(get_next_file_date_seg(d));
      places.push_back(date_seg_global_pos(d));
    }
    walk.push_back(get_prev_file_date_seg(d));   // back over the wrap
    walk.push_back(get_prev_file_date_seg(d));
    walk.push_back(get_last_file_date_seg(d));
    first = date_seg_is_first_overall(d, id(101, 11));
    not_first = date_seg_is_first_overall(d, id(100, 1));
    last = date_seg_is_last_overall(d, id(101, 10));
    get_first_file_date_seg(d);
    get_next_file_date_seg(d);
    size_t from = drv_prints().size();
    date_sort_dump();
    std::vector<std::string> lines = drv_prints();
    dump.assign(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end());
  }));
  const int32_t in_order[] = {id(101, 11), id(100, 1), id(100, 2), id(101, 12), id(100, 3), id(101, 10)};
  EXPECT_EQ(walk, (std::vector<int32_t>{in_order[0], in_order[1], in_order[2], in_order[3], in_order[4], in_order[5],
                                        in_order[0], in_order[5], in_order[4], in_order[5]}));
  EXPECT_EQ(places, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 0}));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(not_first, 0);
  EXPECT_EQ(last, 1);
  ASSERT_EQ(dump.size(), 3u + 6u + 5u);
  EXPECT_EQ(dump[0], "Date: 2011-3-2");
  EXPECT_EQ(dump[1], "\t" + std::to_string(id(101, 11)));
  EXPECT_EQ(dump[2], "Date: 2012-10-17");
  // From the second id of the walk: current, next, previous, last, first, each with the segment
  // index and the byte position.
  EXPECT_EQ(dump[9], "====> the curr file " + std::to_string(id(100, 1)) + " @[1]->0");
  EXPECT_EQ(dump[10], "<==== the next file " + std::to_string(id(100, 2)) + " @[1]->4");
  EXPECT_EQ(dump[11], "<==== the prev file " + std::to_string(id(100, 1)) + " @[1]->0");
  EXPECT_EQ(dump[12], "<==== the last file " + std::to_string(id(101, 10)) + " @[2]->4");
  EXPECT_EQ(dump[13], "<==== the first file " + std::to_string(id(101, 11)) + " @[0]->0");
}

// The walk of dates and files, then insertions and removals, step by step.
TEST(DcfDate, WalkInsertAndRemoveByTable) {
  std::string card = dated_card("date_walk.img");
  ASSERT_FALSE(card.empty());
  struct step {
    const char* what;
    int32_t result;
    int32_t y, m, d;   // the date a date step answers (0: not checked)
  };
  std::vector<step> got;
  std::vector<int32_t> twice_before, twice_after, earliest;
  int count_after_removal = -1, cur_after_removal = -1, full = 0, full_printed = 0;
  ASSERT_TRUE(dcf_run(card, [&] {
    date_sort_on();
    ASSERT_EQ(dcf_activate(), 0);
    dcf_drive_t* d = drive();
    ASSERT_NE(d, nullptr);
    auto date_step = [&](const char* what, int (*op)(dcf_drive_t*, int32_t*, int32_t*, int32_t*)) {
      step s{what, 0, 0, 0, 0};
      s.result = op(d, &s.y, &s.m, &s.d);
      got.push_back(s);
    };
    auto file_step = [&](const char* what, int32_t r) { got.push_back({what, r, 0, 0, 0}); };
    date_step("first", date_seg_first);
    date_step("prev at the first", date_seg_prev);
    date_step("next", date_seg_next);
    file_step("first file", date_seg_first_file(d));
    file_step("next file", date_seg_next_file(d));
    file_step("next file", date_seg_next_file(d));
    file_step("next file at the last wraps", date_seg_next_file(d));
    file_step("prev file at the first wraps", date_seg_prev_file(d));
    file_step("is last", date_seg_is_last_file(d, id(101, 12)));
    file_step("position", get_file_pos_date_seg(d, id(100, 2)));
    date_step("next", date_seg_next);
    date_step("next at the last", date_seg_next);
    date_step("still the last", date_seg_get_cur);
    // An id entered twice leaves its file as it was.
    auto read_seg = [&](int32_t code) {
      std::vector<int32_t> ids;
      char16_t path[40];
      dsort_seg_path(&d->ds, code, nullptr, path);
      FF_FILE* f = ff_fopen(path, u"r");
      int32_t v;
      while (f && ff_fread(&v, 4, 1, f) == 1) ids.push_back(v);
      if (f) ff_fclose(f);
      return ids;
    };
    twice_before = read_seg(CODE_2012_10_17);
    file_step("insert present", insert_to_date_seg(d, id(100, 2), 2012, 10, 17));
    twice_after = read_seg(CODE_2012_10_17);
    file_step("insert between", insert_to_date_seg(d, id(100, 5), 2012, 10, 17));
    file_step("position of the inserted", get_file_pos_date_seg(d, id(100, 5)));
    // A new earliest day becomes segment 0 and holds exactly its id.
    file_step("insert earliest", insert_to_date_seg(d, id(102, 1), 2010, 6, 1));
    file_step("its segment", date_seg_pos(d, 2010, 6, 1));
    earliest = read_seg(dsort_code(2010, 6, 1));
    // Removing the only id of the last date removes its file and its date; the current segment
    // steps back from past the end.
    ASSERT_EQ(date_seg_last(d, nullptr, nullptr, nullptr), 2);
    file_step("remove one of two", delete_from_data_seg(d, id(100, 3), u"D:\\DCIM\\100MEDIA\\FILE0003.JPG"));
    file_step("remove the last", delete_from_data_seg(d, id(101, 10), u"D:\\DCIM\\101MEDIA\\FILE0010.MP4"));
    count_after_removal = date_seg_amount(d);
    cur_after_removal = d->ds.cur;
    FF_STAT st;
    char16_t gone[40];
    dsort_seg_path(&d->ds, CODE_2013_01_05, nullptr, gone);
    file_step("its file", ff_fstat(gone, &st) != 0 ? -1 : 0);
    // The 257th date is refused.
    int before = drv_count_printed("date_table full");
    for (int i = 0; full == 0 && i < 300; i++)
      full = insert_to_date_seg(d, id(103, i + 1), 1990 + i / 300, 1 + (i / 28) % 12, 1 + i % 28) != 0 ? i + 1 : 0;
    full_printed = drv_count_printed("date_table full") - before;
    file_step("dates when full", date_seg_amount(d));
  }));
  const step expect[] = {
      {"first", 1, 2011, 3, 2},
      {"prev at the first", -1, 0, 0, 0},
      {"next", 3, 2012, 10, 17},
      {"first file", id(100, 1), 0, 0, 0},
      {"next file", id(100, 2), 0, 0, 0},
      {"next file", id(101, 12), 0, 0, 0},
      {"next file at the last wraps", id(100, 1), 0, 0, 0},
      {"prev file at the first wraps", id(101, 12), 0, 0, 0},
      {"is last", 1, 0, 0, 0},
      {"position", 1, 0, 0, 0},
      {"next", 2, 2013, 1, 5},
      {"next at the last", -1, 0, 0, 0},
      {"still the last", 2, 2013, 1, 5},
      {"insert present", 0, 0, 0, 0},
      {"insert between", 0, 0, 0, 0},
      {"position of the inserted", 2, 0, 0, 0},
      {"insert earliest", 0, 0, 0, 0},
      {"its segment", 0, 0, 0, 0},
      {"remove one of two", 1, 0, 0, 0},
      {"remove the last", 0, 0, 0, 0},
      {"its file", -1, 0, 0, 0},
      {"dates when full", 256, 0, 0, 0},
  };
  ASSERT_EQ(got.size(), std::size(expect));
  for (size_t i = 0; i < got.size(); i++) {
    SCOPED_TRACE(std::to_string(i) + " " + expect[i].what);
    EXPECT_EQ(got[i].result, expect[i].result);
    if (expect[i].y) {
      EXPECT_EQ((std::vector<int32_t>{got[i].y, got[i].m, got[i].d}),
                (std::vector<int32_t>{expect[i].y, expect[i].m, expect[i].d}));
    }
  }
  EXPECT_EQ(twice_after, twice_before);
  EXPECT_EQ(earliest, (std::vector<int32_t>{id(102, 1)}));
  EXPECT_EQ(count_after_removal, 3);
  EXPECT_EQ(cur_after_removal, 2) << "stepped back from the removed last date";
  EXPECT_EQ(full, 256 - 3 + 1) << "the 257th date";
  EXPECT_EQ(full_printed, 1);
  EXPECT_EQ(card_ids(card, "16721.DBX"), (std::vector<int32_t>{id(100, 1), id(100, 2), id(100, 5), id(101, 12)}));
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

// Deleting a whole date: its unlocked files go with their companions, a locked one stays under the
// date; a date left without files loses its file and its place.
TEST(DcfDate, DeletingADateKeepsItsLockedFiles) {
  std::string card = dated_card("date_delete.img");
  ASSERT_FALSE(card.empty());
  ASSERT_EQ(run_cmd("mattrib -i '" + card + "' +r ::/DCIM/101MEDIA/FILE0012.JPG"), 0);
  int kept_date = -1, gone_date = -1, amount = -1, files = -1;
  ASSERT_TRUE(dcf_run(card, [&] {
    date_sort_on();
    ASSERT_EQ(dcf_activate(), 0);
    // Through the operation manager as the browsing screen asks, and directly as the manager does.
    kept_date = QMP_dmf_del_date_seg_files(3, 2012, 10, 17);
    while (mw_async_op_pending() > 0) dly_tsk(1);
    gone_date = dmf_del_date_seg(3, CODE_2011_03_02);
    while (mw_async_op_pending() > 0) dly_tsk(1);
    amount = QMP_dmf_get_date_seg_amount(3, nullptr);
    files = QMP_dmf_get_file_amount(3);
  }));
  EXPECT_EQ(kept_date, 0);
  EXPECT_EQ(gone_date, 0);
  EXPECT_EQ(amount, 2);
  EXPECT_EQ(files, 3);
  const std::pair<const char*, bool> left[] = {
      {"DCIM/100MEDIA/FILE0001.JPG", false}, {"DCIM/100MEDIA/FILE0002.MP4", false},
      {"DCIM/100MEDIA/FILE0002.THM", false}, {"DCIM/101MEDIA/FILE0011.JPG", false},
      {"DCIM/101MEDIA/FILE0012.JPG", true},  {"DCIM/100MEDIA/FILE0003.JPG", true},
      {"DCIM/101MEDIA/FILE0010.MP4", true},
  };
  for (const auto& [path, stays] : left) EXPECT_EQ(dcf_card_has(card, path), stays) << path;
  EXPECT_EQ(card_ids(card, "16721.DBX"), (std::vector<int32_t>{id(101, 12)}));
  EXPECT_FALSE(dcf_card_has(card, "MISC/D/" + std::to_string(CODE_2011_03_02) + ".DBX"));
  EXPECT_FALSE(dcf_card_has(card, "MISC/D/16721_t.DBX"));
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

// A date of more files than the operation manager's queue holds (128 requests), deleted through the
// manager: the deletions it asks of itself do not wait for room in its own queue.
TEST(DcfDate, DeletingADateOfMoreFilesThanTheQueueHolds) {
  std::string card = dcf_make_card("date_many.img", {}, {}, "DCIM/100MEDIA", 200);
  ASSERT_FALSE(card.empty());
  int queued = -1, files = -1, dates = -1, first = -1;
  bool drained = false;
  ASSERT_TRUE(dcf_run(card, [&] {
    date_sort_on();
    ASSERT_EQ(dcf_activate(), 0);
    int32_t y = 0, m = 0, d = 0;
    first = QMP_dmf_get_first_date_seg(3, &y, &m, &d);
    queued =
        QMP_dmf_del_date_seg_files(3, static_cast<uint32_t>(y), static_cast<uint32_t>(m), static_cast<uint32_t>(d));
    for (int i = 0; i < 20000 && mw_async_op_pending() > 0; i++) dly_tsk(1);
    drained = mw_async_op_pending() == 0;
    files = QMP_dmf_get_file_amount(3);
    dates = QMP_dmf_get_date_seg_amount(3, nullptr);
  }));
  EXPECT_EQ(first, 200);
  EXPECT_EQ(queued, 0);
  EXPECT_TRUE(drained);
  EXPECT_EQ(files, 0);
  EXPECT_EQ(dates, 0);
  EXPECT_EQ(dcf_count_files(card, "DCIM/100MEDIA"), -1) << "no file left, and the folder emptied (flag 0x1000) gone";
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

// A date of more ids than one sort buffer holds (one cluster: 1024 ids with 4 KB clusters): all 5000
// of them end in its file, ascending, once each; the other date's file is whole too, with the file
// made while the scan ran.
TEST(DcfDate, ADateOfMoreIdsThanOneClusterIsSortedWhole) {
  std::string card = scratch_dir() + "/date_4k.img";
  ASSERT_EQ(run_cmd("rm -f '" + card + "' && truncate -s 64M '" + card + "' && mkfs.fat -F 16 -s 8 '" + card +
                    "' >/dev/null"),
            0);
  constexpr int BIG = 5000, SMALL = 300;
  uint32_t cluster = 0;
  int built = -1;
  ASSERT_TRUE(dcf_run(card, [&] {
    date_sort_on();
    ASSERT_EQ(dcf_activate(), 0);
    dcf_drive_t* d = drive();
    FF_DEVINF dev{};
    ASSERT_EQ(ff_getdev('d', &dev), 0);
    cluster = dev.bps * dev.spc;
    // A scan that meets the ids of the big date in a scrambled order, with a few repeats, and the
    // small date's between them.
    ASSERT_EQ(init_date_sort_file(d, 0), 0);
    for (int i = 0; i < BIG; i++) {
      int n = (i * 7919) % BIG;
      ASSERT_EQ(date_sort_add_scanned(d, id(100 + n / 999, 1 + n % 999), CODE_2012_10_17), 0);
      if (i % 17 == 0) {
        ASSERT_EQ(date_sort_add_scanned(d, id(100 + n / 999, 1 + n % 999), CODE_2012_10_17), 0);
      }
      if (i < SMALL) {
        ASSERT_EQ(date_sort_add_scanned(d, id(110, 1 + i), CODE_2013_01_05), 0);
      }
    }
    // A file made while the scan runs is in the date files the build writes.
    ASSERT_EQ(insert_to_date_seg(d, id(120, 1), 2013, 1, 5), 0);
    built = date_sort_build(d);
  }));
  EXPECT_EQ(cluster, 4096u);
  EXPECT_EQ(built, 0);
  std::vector<int32_t> want;
  for (int n = 0; n < BIG; n++) want.push_back(id(100 + n / 999, 1 + n % 999));
  EXPECT_EQ(card_ids(card, "16721.DBX"), want);
  std::vector<int32_t> small;
  for (int i = 0; i < SMALL; i++) small.push_back(id(110, 1 + i));
  small.push_back(id(120, 1));
  EXPECT_EQ(card_ids(card, std::to_string(CODE_2013_01_05) + ".DBX"), small);
  EXPECT_EQ(card_dbx(card).count("RTMP.DBX") + card_dbx(card).count("rtmp.DBX"), 0u);
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

// A file where the folder should be: the root's database stays unusable, and date sorting is off,
// until the next initialisation; the file is left alone.
TEST(DcfDate, FileNamedLikeTheFolderLeavesTheRootUnusable) {
  std::string card = dated_card("date_blocked.img");
  ASSERT_FALSE(card.empty());
  fs::path blocker = fs::path(scratch_dir()) / "blocker_D";
  std::ofstream(blocker) << "not a folder";
  ASSERT_EQ(run_cmd("mmd -i '" + card + "' ::/MISC && mcopy -i '" + card + "' '" + blocker.string() + "' ::/MISC/D"),
            0);
  int printed = 0, first = 0, amount = 0;
  uint32_t bits = 0;
  ASSERT_TRUE(dcf_run(card, [&] {
    date_sort_on();
    ASSERT_EQ(dcf_activate(), 0);
    printed = drv_count_printed("Date sort init: A File with the cache directory name exists!!");
    bits = drive()->flags & DSORT_E_BITS;
    first = date_seg_first(drive(), nullptr, nullptr, nullptr);
    amount = QMP_dmf_get_date_seg_amount(3, nullptr);
  }));
  EXPECT_EQ(printed, 1);
  EXPECT_EQ(bits, DSORT_E_UNUSABLE);
  EXPECT_EQ(first, -1);
  EXPECT_EQ(amount, -1);
  EXPECT_EQ(dcf_card_md5(card, "MISC/D"),
            mw_md5(std::vector<uint8_t>{'n', 'o', 't', ' ', 'a', ' ', 'f', 'o', 'l', 'd', 'e', 'r'}));
}

// A write-protected card sets its own bit.
TEST(DcfDate, WriteProtectedCardSetsItsBit) {
  std::string card = dated_card("date_wp.img");
  ASSERT_FALSE(card.empty());
  sdcard_options opt;
  opt.create = false;
  opt.write_protect = true;
  ASSERT_EQ(sdcard_insert(0, card, SDCARD_SDSC, opt), 0);
  uint32_t bits = 0;
  int printed = 0;
  ASSERT_TRUE(mw_run_camera([&] {
    date_sort_on();
    dcf_activate();
    printed = drv_count_printed("init_date_sort_file: slot(3) is Write protected");
    bits = drive() ? drive()->flags & DSORT_E_BITS : 0xffffffff;
  }));
  EXPECT_EQ(printed, 1);
  EXPECT_EQ(bits, DSORT_E_WP);
}

// A card whose volume the file layer cannot read is not formatted when its root is set.
TEST(DcfDate, CardWithoutFileSystemIsLeftAlone) {
  std::string card = dated_card("date_nofs.img");
  ASSERT_FALSE(card.empty());
  // The boot sector gone: no FAT volume any more, the rest of the card as it was.
  {
    std::fstream f(card, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(0);
    for (int i = 0; i < 512; i++) f.put(0);
  }
  std::string sum_before;
  run_cmd("md5sum '" + card + "' | cut -d' ' -f1", &sum_before);
  int r = 0, printed = 0;
  uint32_t bits = 0;
  ASSERT_EQ(mw_insert_card(card), 0);
  ASSERT_TRUE(mw_run_camera([&] {
    dcf_configure(DCF_TYPE2);
    dcf_tune(DCF_F_DATE_SORT, 0, -1, -1);
    static dcf_drive_t d{};
    d.drive[0] = u'D';
    d.drive[1] = u':';
    r = init_date_sort_file(&d, u'D');
    printed = drv_count_printed("init_date_sort_file: slot(3) holds no file system");
    bits = d.flags & DSORT_E_BITS;
  }));
  EXPECT_EQ(r, -1);
  EXPECT_EQ(printed, 1);
  EXPECT_EQ(bits, DSORT_E_UNUSABLE);
  std::string sum_after;
  run_cmd("md5sum '" + card + "' | cut -d' ' -f1", &sum_after);
  EXPECT_EQ(sum_after, sum_before) << "the card was written";
}

}   // namespace
