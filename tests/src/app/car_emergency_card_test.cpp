// The car-video recorder's emergency-clip machine on a card made by mkfs.fat with three one-minute
// clips in the DCF folder: the editor commands it sends (a fake editor keeps their trace and joins the
// files as the merge does; a clip's length is given), the recorder's split requests, the copy task's
// file in the emergency folder (byte for byte the joined sources), the sources gone, mattrib's locks
// and fsck.fat; the ways a build ends early.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "car_card.h"
#include "dcf_card.h"
#include "fat_image.h"
#include "kernel.h"
#include "mw_card.h"
#include "src/app/app.h"
#include "src/app/app_pref.h"
#include "src/app/app_standins.h"
#include "src/app/car/car_emergency.h"
#include "src/app/ui/app_editor.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/editor/editor.h"
#include "src/mw/mw_wstr.h"
#include "src/mw/recorder/rec.h"
#include "src/storage/ff.h"
#include "src/system/hmsg.h"
#include "tests/harness/host_shell.h"

namespace {

const std::string DIR = "DCIM/100MEDIA/";
const char16_t* const CLIP[3] = {u"D:\\DCIM\\100MEDIA\\FILE0001.MP4", u"D:\\DCIM\\100MEDIA\\FILE0002.MP4",
                                 u"D:\\DCIM\\100MEDIA\\FILE0003.MP4"};

// The editor's commands as the fake saw them: the command, its argument, the edit list's names.
struct edit {
  uint32_t cmd;
  uintptr_t arg;
  std::vector<std::u16string> list;
  bool operator==(const edit&) const = default;
};
std::vector<edit> g_edits;
std::vector<std::u16string> g_list;
uint32_t g_fail;                         // the queued command whose result is a failure (0: none)
uint32_t g_fail_word = EDT_MSG_FAILED;   // and that failure
std::vector<uint32_t> g_results;

// The merge as the editor does it: the second file's bytes after the first's, under the first name.
void join(const std::u16string& a, const std::u16string& b) {
  std::vector<uint8_t> tail = mw_camera_file(b.c_str());
  FF_FILE* f = ff_fopen(a.c_str(), u"a");
  ff_fwrite(tail.data(), 1, tail.size(), f);
  ff_fclose(f);
  QMP_dmf_del_file(2, b.c_str());
  QMP_dmf_update_fsize(2);
}

int32_t fake_editor(uint32_t cmd, uintptr_t, uintptr_t arg) {
  if (cmd == MW_EDITOR_ADD_EDIT_LIST) g_list.push_back(reinterpret_cast<const edt_list_add_t*>(arg)->name);
  if (cmd == MW_EDITOR_CLEAN_EDIT_LIST) g_list.clear();
  g_edits.push_back({cmd, cmd == MW_EDITOR_ADD_EDIT_LIST ? 0 : arg, g_list});
  if (cmd == MW_EDITOR_CROP || cmd == MW_EDITOR_MERGE) {
    bool fail = cmd == g_fail;
    if (!fail && cmd == MW_EDITOR_MERGE && g_list.size() == 2) join(g_list[0], g_list[1]);
    g_results.push_back(fail ? g_fail_word : EDT_MSG_DONE);
  }
  return 0;
}

int g_splits;
int32_t g_split_answer;
app_device_ops g_ops;
int32_t fake_recorder(uint32_t what, const uint32_t*, int) {
  if (what != MW_REC_SPLIT_NOW) return 0;
  if (g_split_answer == 0) g_splits++;
  return g_split_answer;
}

// The clip the recorder is writing, "" none.
std::u16string g_writing;
int fake_open_movie(int index, char16_t* out, int len) {
  if (index != 0 || g_writing.empty() || g_writing.size() >= static_cast<size_t>(len)) return -1;
  std::copy(g_writing.begin(), g_writing.end(), out);
  out[g_writing.size()] = 0;
  return 0;
}

// The application's part: the oldest result the editor posted, handed to the machine.
void deliver_result() {
  if (g_results.empty()) return;
  uint32_t w = g_results.front();
  g_results.erase(g_results.begin());
  rec_car_editor_result(w);
}

// The copy task's report, waited for.
uint32_t wait_copy() {
  for (int i = 0; i < 200; i++) {
    for (uint32_t w : car_card_drain())
      if (w == REC_CAR_COPY_DONE || w == REC_CAR_COPY_FAILED) return w;
    dly_tsk(50);
  }
  return 0;
}

int32_t one_minute(const char16_t*) { return 60000; }

// In the camera: the card's movies listed, the machine fresh in the emergency mode, the fakes in.
void emergency_on_card() {
  ASSERT_TRUE(car_card_recording());
  status_set(S_ACTIVE_SLOT, 4);   // the card in D:
  QMP_dmf_update_fsize(2);
  QMP_dmf_set_cur_file(2, CLIP[2]);
  rec_car_emergency_reset_all();
  rec_car_status.mode = REC_CAR_EMERGENCY_MODE;
  rec_car_status.record_kind = 1;
  rec_car_set_length_fn(one_minute);
  g_ops = app_device();
  g_ops.recorder = fake_recorder;
  g_ops.rec_open_movie = fake_open_movie;
  g_writing.clear();
  app_set_device_ops(&g_ops);
  app_editor_set_entry(fake_editor);
  g_edits.clear();
  g_list.clear();
  g_results.clear();
  g_splits = 0;
  g_split_answer = 0;
  g_fail = 0;
  g_fail_word = EDT_MSG_FAILED;
}

void ticks(int n) {
  for (int i = 0; i < n; i++) rec_car_tick(APP_TIMER_TICK);
}

// A card with three clips in the DCF folder and the emergency folder holding 'kept' clips (-1: a
// plain file where the folder goes).
std::string three_clips(const std::string& name, std::vector<std::vector<uint8_t>>* bytes, int kept = 0) {
  std::vector<std::string> files;
  for (int i = 1; i <= 3; i++) files.push_back(DIR + "FILE000" + std::to_string(i) + ".MP4");
  for (int i = 1; i <= kept; i++) files.push_back("EMERGENCY/FILE900" + std::to_string(i) + ".MP4");
  if (kept < 0) files.push_back("EMERGENCY");
  std::string card = dcf_make_card(
      name, kept < 0 ? std::vector<std::string>{DIR} : std::vector<std::string>{DIR, "EMERGENCY"}, files, "", 0);
  if (bytes)
    for (int i = 0; i < 3; i++) bytes->push_back(dcf_card_bytes(card, files[static_cast<size_t>(i)]));
  return card;
}

// A trigger 20 s after a split (clip 2 began at second 60): the last 40 s of clip 1 are cropped and
// clip 2 merged onto it; 60 ticks later the recorder is asked to split again and clip 3 joins; the copy
// task writes the joined clip into the emergency folder under clip 1's name and the sources go.
TEST(EmergencyClip, ATriggerAfterASplitJoinsTheMinuteBeforeAndAfterInTheEmergencyFolder) {
  std::vector<std::vector<uint8_t>> src;
  std::string card = three_clips("emergency_ok.img", &src);
  ASSERT_FALSE(card.empty());
  int trigger = -9, splits_after_trigger = -1, splits_after_minute = -1;
  uint32_t copy = 0;
  int32_t state_waiting = -1, state_end = -1;
  std::vector<edit> crop_edits, first_merge, last_merge;
  ASSERT_TRUE(dcf_run(card, [&] {
    emergency_on_card();
    rec_car_status.elapsed = 60;
    rec_car_split_report();   // clip 2 begins
    EXPECT_TRUE(g_edits.empty());
    ticks(20);
    trigger = rec_car_emergency_trigger();
    splits_after_trigger = g_splits;
    rec_car_split_report();   // clip 3 begins at the trigger
    crop_edits = g_edits;
    g_edits.clear();
    deliver_result();   // the crop's result: the merge of clips 1 and 2
    first_merge = g_edits;
    g_edits.clear();
    deliver_result();
    state_waiting = rec_car_video.state;
    EXPECT_EQ(rec_car_emergency_trigger(), -1) << "a trigger while a clip is built";
    ticks(59);
    EXPECT_EQ(g_splits, 1);
    ticks(1);
    splits_after_minute = g_splits;
    rec_car_split_report();
    last_merge = g_edits;
    deliver_result();
    copy = wait_copy();
    rec_car_copy_result(copy);
    state_end = rec_car_video.state;
    app_editor_set_entry(nullptr);
    app_set_device_ops(nullptr);
    rec_car_set_length_fn(nullptr);
  }));
  EXPECT_EQ(trigger, 0);
  EXPECT_EQ(splits_after_trigger, 1);
  ASSERT_GE(crop_edits.size(), 5u);
  // Clean, start (60 s - 40 s, in ms), end (the clip's length less 100 ms), add clip 1, crop.
  EXPECT_EQ(crop_edits[0].cmd, MW_EDITOR_CLEAN_EDIT_LIST);
  EXPECT_EQ(crop_edits[1].cmd, MW_EDITOR_SET_MARK_A);
  EXPECT_EQ(crop_edits[1].arg, 20000u);
  EXPECT_EQ(crop_edits[2].cmd, MW_EDITOR_SET_MARK_B);
  EXPECT_EQ(crop_edits[2].arg, 59900u);
  EXPECT_EQ(crop_edits[4], (edit{MW_EDITOR_CROP, 0, {CLIP[0]}}));
  ASSERT_FALSE(first_merge.empty());
  EXPECT_EQ(first_merge.back(), (edit{MW_EDITOR_MERGE, 0, {CLIP[0], CLIP[1]}}));
  EXPECT_EQ(state_waiting, 6);
  EXPECT_EQ(splits_after_minute, 2);
  ASSERT_FALSE(last_merge.empty());
  EXPECT_EQ(last_merge.back(), (edit{MW_EDITOR_MERGE, 0, {CLIP[0], CLIP[2]}}));
  EXPECT_EQ(copy, REC_CAR_COPY_DONE);
  EXPECT_EQ(state_end, 0);
  std::vector<uint8_t> want = src[0];
  for (int i = 1; i < 3; i++) want.insert(want.end(), src[i].begin(), src[i].end());
  EXPECT_EQ(dcf_card_bytes(card, "EMERGENCY/FILE0001.MP4"), want);
  for (int i = 1; i <= 3; i++) EXPECT_FALSE(dcf_card_has(card, DIR + "FILE000" + std::to_string(i) + ".MP4")) << i;
  std::string out;
  EXPECT_TRUE(mw_fsck_clean(card, &out)) << out;
}

// The ways a build can go besides the plain one, by a table: each case's steps in the camera, then the
// queued editor commands (crop, merge) with their edit lists, the split requests, where the machine
// ended, the emergency folder's clip, and the DCF folder's clips with their locks.
struct end_case {
  const char* name;
  int kept;   // clips in the emergency folder beforehand (-1: a plain file in its place)
  void (*steps)(int* trigger);
  std::vector<edit> queued;
  uint32_t first_mark_a;   // the first crop's start (ms)
  int splits;
  std::string emergency;           // the clip in the emergency folder, "" none
  std::vector<std::string> left;   // the DCF folder's clips afterwards, "R" after a locked one's name
};

void second_clip_at_60() {
  rec_car_status.elapsed = 60;
  rec_car_split_report();
}
void trigger_after(int seconds, int* trigger) {
  ticks(seconds);
  *trigger = rec_car_emergency_trigger();
  rec_car_split_report();
}
void finish_copy() { rec_car_copy_result(wait_copy()); }
// The second minute recorded: the tick's split request and its report, the merge's result, the copy.
void second_minute() {
  ticks(60);
  rec_car_split_report();
  deliver_result();
  finish_copy();
}

const std::vector<end_case>& end_cases() {
  const std::u16string c1 = CLIP[0], c2 = CLIP[1], c3 = CLIP[2];
  static const std::vector<end_case> c = {
      {"editor_failure_locks_the_clips_and_frees_the_trigger",
       0,
       [](int* t) {
         g_fail = MW_EDITOR_CROP;
         second_clip_at_60();
         trigger_after(20, t);
         deliver_result();
         g_fail = 0;
         EXPECT_EQ(rec_car_video.state, 0);
         EXPECT_EQ(rec_car_emergency_trigger(), 0) << "the next trigger is taken";
       },
       {{MW_EDITOR_CROP, 0, {c1}}},
       20000,
       2,
       "",
       {"FILE0001.MP4 R", "FILE0002.MP4 R", "FILE0003.MP4 R"}},
      // The clip being written when the build is given up takes its lock once it has closed: the
      // recorder's next write into a read-only file would fail and stop the recording.
      {"a_give_up_locks_the_clip_being_written_once_it_closes",
       0,
       [](int* t) {
         g_fail = MW_EDITOR_CROP;
         second_clip_at_60();
         trigger_after(20, t);
         g_writing = CLIP[2];
         deliver_result();
         dly_tsk(600);
         uint32_t mode = 9;
         QMP_dmf_get_file_mode(2, CLIP[2], &mode);
         EXPECT_EQ(mode & 1, 0u) << "not while it is written";
         g_writing.clear();
         rec_car_split_report();
       },
       {{MW_EDITOR_CROP, 0, {c1}}},
       20000,
       1,
       "",
       {"FILE0001.MP4 R", "FILE0002.MP4 R", "FILE0003.MP4 R"}},
      // A second after a split the crop's start lies in the first key-frame period, which the
      // editor refuses (its marks change nothing): the whole clip goes on into the build.
      {"a_refused_crop_keeps_the_whole_clip",
       0,
       [](int* t) {
         g_fail = MW_EDITOR_CROP;
         g_fail_word = EDT_MSG_BAD_MARKS;
         second_clip_at_60();
         trigger_after(1, t);
         deliver_result();
         deliver_result();
         second_minute();
       },
       {{MW_EDITOR_CROP, 0, {c1}}, {MW_EDITOR_MERGE, 0, {c1, c2}}, {MW_EDITOR_MERGE, 0, {c1, c3}}},
       1000,
       2,
       "FILE0001.MP4",
       {}},
      {"stop_in_the_second_minute_completes_the_clip",
       0,
       [](int* t) {
         second_clip_at_60();
         trigger_after(20, t);
         deliver_result();
         deliver_result();
         ticks(30);
         rec_car_recording_ended(1);
         deliver_result();
         finish_copy();
       },
       {{MW_EDITOR_CROP, 0, {c1}}, {MW_EDITOR_MERGE, 0, {c1, c2}}, {MW_EDITOR_MERGE, 0, {c1, c3}}},
       20000,
       1,
       "FILE0001.MP4",
       {}},
      {"stop_before_the_first_merge_waits_for_it",
       0,
       [](int* t) {
         second_clip_at_60();
         trigger_after(20, t);
         rec_car_recording_ended(1);
         deliver_result();
         deliver_result();
         deliver_result();
         finish_copy();
       },
       {{MW_EDITOR_CROP, 0, {c1}}, {MW_EDITOR_MERGE, 0, {c1, c2}}, {MW_EDITOR_MERGE, 0, {c1, c3}}},
       20000,
       1,
       "FILE0001.MP4",
       {}},
      {"card_pulled_gives_up",
       0,
       [](int* t) {
         second_clip_at_60();
         trigger_after(20, t);
         deliver_result();
         deliver_result();
         rec_car_recording_ended(0);
         EXPECT_EQ(rec_car_video.state, 0);
         ticks(70);
       },
       {{MW_EDITOR_CROP, 0, {c1}}, {MW_EDITOR_MERGE, 0, {c1, c2}}},
       20000,
       1,
       "",
       {"FILE0001.MP4 R", "FILE0003.MP4 R"}},
      {"failed_copy_keeps_and_locks_the_clip",
       -1,
       [](int* t) {
         second_clip_at_60();
         trigger_after(20, t);
         deliver_result();
         deliver_result();
         second_minute();
         EXPECT_EQ(rec_car_video.state, 0);
       },
       {{MW_EDITOR_CROP, 0, {c1}}, {MW_EDITOR_MERGE, 0, {c1, c2}}, {MW_EDITOR_MERGE, 0, {c1, c3}}},
       20000,
       2,
       "",
       {"FILE0001.MP4 R"}},
      {"three_clips_in_the_folder_refuse_the_trigger",
       3,
       [](int* t) { trigger_after(20, t); },
       {},
       0,
       0,
       "",
       {"FILE0001.MP4", "FILE0002.MP4", "FILE0003.MP4"}},
      {"ninety_seconds_into_a_clip_start_thirty_seconds_in",
       0,
       [](int* t) {
         second_clip_at_60();
         trigger_after(90, t);
         deliver_result();
         // Loop recording's deletion spares the build's clips and the one being written.
         EXPECT_EQ(rec_car_card_full(), 0);
         EXPECT_EQ(rec_car_card_full(), -1);
         second_minute();
       },
       {{MW_EDITOR_CROP, 0, {c2}}, {MW_EDITOR_MERGE, 0, {c2, c3}}},
       30000,
       2,
       "FILE0002.MP4",
       {}},
      {"in_the_first_clip_it_is_taken_whole",
       0,
       [](int* t) {
         // A split the recorder refuses is no trigger.
         g_split_answer = -1;
         EXPECT_EQ(rec_car_emergency_trigger(), -1);
         EXPECT_FALSE(rec_car_building());
         g_split_answer = 0;
         trigger_after(20, t);
         second_minute();
       },
       {{MW_EDITOR_MERGE, 0, {c2, c3}}},
       0,
       2,
       "FILE0002.MP4",
       {"FILE0001.MP4"}},
      {"a_new_recording_starts_its_references_again",
       0,
       [](int* t) {
         second_clip_at_60();
         ticks(30);
         rec_car_recording_started();
         trigger_after(20, t);
         second_minute();
       },
       {{MW_EDITOR_MERGE, 0, {c2, c3}}},
       0,
       2,
       "FILE0002.MP4",
       {"FILE0001.MP4"}},
  };
  return c;
}

class EmergencyEnd : public testing::TestWithParam<end_case> {};
TEST_P(EmergencyEnd, TheBuildEndsAsTheCaseSays) {
  const end_case& c = GetParam();
  std::string card = three_clips(std::string("emergency_") + c.name + ".img", nullptr, c.kept);
  ASSERT_FALSE(card.empty());
  int trigger = -9, splits = -1;
  std::vector<edit> queued;
  uint32_t mark_a = 0;
  ASSERT_TRUE(dcf_run(card, [&] {
    emergency_on_card();
    c.steps(&trigger);
    splits = g_splits;
    for (size_t i = 0; i < g_edits.size(); i++) {
      if (g_edits[i].cmd == MW_EDITOR_SET_MARK_A && !mark_a) mark_a = static_cast<uint32_t>(g_edits[i].arg);
      if (g_edits[i].cmd == MW_EDITOR_CROP || g_edits[i].cmd == MW_EDITOR_MERGE) queued.push_back(g_edits[i]);
    }
    dly_tsk(600);   // the lock writes
    app_editor_set_entry(nullptr);
    app_set_device_ops(nullptr);
    rec_car_set_length_fn(nullptr);
  }));
  EXPECT_EQ(trigger, c.kept == 3 ? -1 : 0);
  EXPECT_EQ(queued, c.queued);
  EXPECT_EQ(mark_a, c.first_mark_a);
  EXPECT_EQ(splits, c.splits);
  std::vector<std::string> left;
  for (int i = 1; i <= 3; i++) {
    std::string name = "FILE000" + std::to_string(i) + ".MP4";
    if (!dcf_card_has(card, DIR + name)) continue;
    left.push_back(name + (dcf_attrib(card, DIR + name).find('R') != std::string::npos ? " R" : ""));
  }
  EXPECT_EQ(left, c.left);
  if (c.emergency.empty()) {
    if (c.kept == 0) {
      EXPECT_EQ(dcf_mdir(card, "EMERGENCY").find("FILE"), std::string::npos);
    }
  } else {
    EXPECT_TRUE(dcf_card_has(card, "EMERGENCY/" + c.emergency));
  }
  std::string out;
  EXPECT_TRUE(mw_fsck_clean(card, &out)) << out;
}
INSTANTIATE_TEST_SUITE_P(Cases, EmergencyEnd, testing::ValuesIn(end_cases()),
                         [](const testing::TestParamInfo<end_case>& i) { return std::string(i.param.name); });

// A clip the recorder closed and the next one begun: the new file on the card and in the movie list,
// then the split report.
void lock_mode_split(int n) {
  char16_t name[64];
  mw_str_to_wstr(("D:\\DCIM\\100MEDIA\\FILE000" + std::to_string(n) + ".MP4").c_str(), name);
  dcf_write_file(name, 1024);
  dcf_activate();
  QMP_dmf_set_cur_file(2, name);
  rec_car_lock_split_report();
  rec_car_sensor_lock_file(APP_TIMER_TICK);
  dly_tsk(600);   // the lock writes
}

// Lock mode: a trigger after the recording's first split locks the clip before the running one, the
// running one and the next (one at each split); one before the first split locks the running clip and
// the next. Past a quarter of the card the oldest locked clip goes. The capacity check reads the card.
struct lock_case {
  const char* name;
  bool before_first_split;
  uint64_t volume;
  std::vector<std::string> left;
};
const std::vector<lock_case>& lock_cases() {
  static const std::vector<lock_case> c = {
      {"after_a_split",
       false,
       1ull << 30,
       {"FILE0001.MP4", "FILE0002.MP4 R", "FILE0003.MP4 R", "FILE0004.MP4 R", "FILE0005.MP4"}},
      {"before_the_first_split",
       true,
       1ull << 30,
       {"FILE0001.MP4", "FILE0002.MP4", "FILE0003.MP4 R", "FILE0004.MP4 R", "FILE0005.MP4"}},
      // A quarter of 12 KB: the third locked clip of 1 KB makes the oldest go.
      {"quota", false, 12288, {"FILE0001.MP4", "FILE0003.MP4 R", "FILE0004.MP4 R", "FILE0005.MP4"}},
  };
  return c;
}

class EmergencyLock : public testing::TestWithParam<lock_case> {};
TEST_P(EmergencyLock, ATriggerLocksTheClipsAroundItWithinAQuarterOfTheCard) {
  const lock_case& c = GetParam();
  std::string card = three_clips(std::string("emergency_lock_") + c.name + ".img", nullptr);
  ASSERT_FALSE(card.empty());
  int capacity = 0;
  uint64_t volume = 0;
  ASSERT_TRUE(dcf_run(card, [&] {
    emergency_on_card();
    rec_car_status.mode = REC_CAR_LOCK_MODE;
    app_set_device_ops(nullptr);
    capacity = rec_car_check_capacity();
    volume = rec_car_video.storage_volume;
    rec_car_video.storage_volume = c.volume;
    rec_car_recording_started();
    if (!c.before_first_split) {
      rec_car_lock_split_report();   // the first split: FILE0003 runs
      rec_car_lock_trigger();
      rec_car_sensor_lock_file(APP_TIMER_TICK);
      dly_tsk(600);
    } else {
      rec_car_lock_trigger();
    }
    lock_mode_split(4);
    lock_mode_split(5);
    EXPECT_EQ(rec_car_video.lock_remaining, 0);
    EXPECT_EQ(app_timer_count(1), 0) << "the lock callback removed itself";
    rec_car_set_length_fn(nullptr);
    app_editor_set_entry(nullptr);
  }));
  EXPECT_EQ(capacity, -1) << "a 64 MB card";
  EXPECT_GT(volume, 60u << 20);
  EXPECT_LE(volume, 64u << 20);
  std::vector<std::string> left;
  for (int i = 1; i <= 5; i++) {
    std::string name = "FILE000" + std::to_string(i) + ".MP4";
    if (!dcf_card_has(card, DIR + name)) continue;
    left.push_back(name + (dcf_attrib(card, DIR + name).find('R') != std::string::npos ? " R" : ""));
  }
  EXPECT_EQ(left, c.left);
  std::string out;
  EXPECT_TRUE(mw_fsck_clean(card, &out)) << out;
}
INSTANTIATE_TEST_SUITE_P(Cases, EmergencyLock, testing::ValuesIn(lock_cases()),
                         [](const testing::TestParamInfo<lock_case>& i) { return std::string(i.param.name); });

}   // namespace
