// The emergency clip built by the real ISO editor from three clips the camera's muxer recorded into
// the DCF folder (240p 29.97 fps with AAC: a minute, the 20 s before the trigger, a minute after): a
// trigger 20 s after a split gives EMERGENCY\FILE0001.MP4 of 120 s whose pictures are the first
// clip's from its IDR frame at 20 s, then all of the second's and the third's (ffmpeg's framemd5:
// nothing lost or doubled at the joins), which ffmpeg -xerror decodes silently; the sources are gone
// from the DCF folder and fsck.fat finds the card clean.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "car_card.h"
#include "dcf_card.h"
#include "fat_image.h"
#include "iso_test_util.h"
#include "kernel.h"
#include "mw_card.h"
#include "src/app/app.h"
#include "src/app/app_pref.h"
#include "src/app/app_standins.h"
#include "src/app/car/car_emergency.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/mw_util.h"
#include "src/mw/recorder/rec.h"
#include "src/storage/ff.h"
#include "src/system/hmsg.h"
#include "tests/harness/file_bytes.h"
#include "tests/harness/host_shell.h"

namespace {

constexpr double F = 3003;   // 90 kHz ticks a frame

// The md5 of every picture of a movie; with status and complaints, the same ffmpeg run also decodes
// all its streams under -xerror (one decode of the movie for both) and tells its exit status and what
// it said.
std::vector<std::string> md5s(const std::string& path, int* status = nullptr, std::string* complaints = nullptr) {
  std::string out, said;
  const std::string sums = path + ".md5";
  int st = run_cmd("ffmpeg -v error -threads 1" + std::string(status ? " -xerror" : "") + " -i '" + path +
                       "' -map 0:v -f framemd5 -y '" + sums + "'" + (status ? " -map 0 -f null -" : "") + " 2>&1",
                   &said);
  if (status) *status = st;
  if (complaints) *complaints = said;
  out = file_string(sums);
  std::vector<std::string> v;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') v.push_back(line.substr(line.rfind(',') + 1));
  return v;
}

int g_splits;
int32_t count_splits(uint32_t what, const uint32_t*, int) {
  if (what == MW_REC_SPLIT_NOW) g_splits++;
  return 0;
}

// The application's part: every editor result and the copy task's report handed to the machine, for
// up to 'ms' or until the machine is in 'state'.
void pump_until(int32_t state, int ms) {
  for (int waited = 0; waited < ms && rec_car_video.state != state; waited += 20) {
    for (uint32_t w : car_card_drain()) {
      if (w >= 0x40090000u && w <= 0x40090007u) rec_car_editor_result(w);
      if (w == REC_CAR_COPY_DONE || w == REC_CAR_COPY_FAILED) rec_car_copy_result(w);
    }
    dly_tsk(20);
  }
}

TEST(EmergencyEdit, TheRealEditorJoinsTheMinuteBeforeAndAfterFrameForFrame) {
  std::string stream;   // the source's stream: its pictures make every clip
  std::vector<iso_frame> video = iso_laid_end_to_end(
      iso_x264_frames(320, 240, 300, "keyint=30:min-keyint=30:scenecut=0:bframes=0", &stream), 1800, F);
  std::vector<iso_frame> sound = iso_laid_end_to_end(iso_aac_frames(420, 48000, 2), 1800 * 1601 / 1024 + 8, 1920);
  ASSERT_EQ(video.size(), 1800u);
  std::vector<iso_frame> twenty(video.begin(), video.begin() + 600), twenty_sound(sound.begin(), sound.begin() + 940);
  std::string card = dcf_make_card("emergency_edit.img", {"DCIM/100MEDIA", "EMERGENCY"}, {}, "", 0);
  ASSERT_FALSE(card.empty());
  int recorded = -1, waiting = -1, done = -1, splits = -1;
  ASSERT_TRUE(dcf_run(card, [&] {
    int32_t slot = 'D' - 'A';
    ASSERT_EQ(iav_pool_init(0x800000), 0);
    ASSERT_EQ(mw_set_active_slot(&slot), 0);
    recorded = iso_record_mp4(u"D:\\DCIM\\100MEDIA\\FILE0001.MP4", 320, 240, 500000, video, sound) |
               iso_record_mp4(u"D:\\DCIM\\100MEDIA\\FILE0002.MP4", 320, 240, 500000, twenty, twenty_sound) |
               iso_record_mp4(u"D:\\DCIM\\100MEDIA\\FILE0003.MP4", 320, 240, 500000, video, sound);
    ASSERT_TRUE(car_card_recording());
    status_set(S_ACTIVE_SLOT, 4);   // the card in D:
    QMP_dmf_update_fsize(2);
    rec_car_emergency_reset_all();
    rec_car_status.mode = REC_CAR_EMERGENCY_MODE;
    app_device_ops ops = app_device();
    ops.recorder = count_splits;
    app_set_device_ops(&ops);
    rec_car_status.elapsed = 60;
    rec_car_split_report();   // the second clip begins
    for (int i = 0; i < 20; i++) rec_car_tick(APP_TIMER_TICK);
    EXPECT_EQ(rec_car_emergency_trigger(), 0);
    rec_car_split_report();   // the third begins at the trigger
    pump_until(6, 60000);
    waiting = rec_car_video.state;
    for (int i = 0; i < 60; i++) rec_car_tick(APP_TIMER_TICK);
    splits = g_splits;
    rec_car_split_report();
    pump_until(0, 120000);
    done = rec_car_video.state;
    app_set_device_ops(nullptr);
  }));
  ASSERT_EQ(recorded, 0);
  EXPECT_EQ(waiting, 6) << "the first minute built";
  EXPECT_EQ(splits, 2);
  EXPECT_EQ(done, 0);
  std::string clip = scratch_dir() + "/emergency.mp4";
  ASSERT_EQ(run_cmd("mcopy -n -o -i '" + card + "' ::/EMERGENCY/FILE0001.MP4 '" + clip + "'"), 0);
  // Its pictures last 120 s (3600 frames); the sound ends within the merge's silent fill after them.
  double pictures = atof(host_shell("ffprobe -v error -select_streams v -show_entries stream=duration -of "
                                    "default=nw=1:nk=1 '" +
                                    clip + "'")
                             .c_str());
  EXPECT_NEAR(pictures, 3600 * 1001 / 30000.0, 1001 / 30000.0);
  double whole =
      atof(host_shell("ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 '" + clip + "'").c_str());
  EXPECT_NEAR(whole, 120, 0.5);
  int status = -1;
  std::string complaints;
  std::vector<std::string> got = md5s(clip, &status, &complaints), first;
  // The first clip's pictures are the source's, its 300 six times over (each copy from an IDR frame), as
  // ffmpeg decodes the source's stream (kept beside it, decoded once).
  std::istringstream source(iso_raw_md5s(stream));
  std::vector<std::string> once;
  for (std::string line; std::getline(source, line);) once.push_back(line);
  ASSERT_EQ(once.size(), 300u);
  for (int copy = 0; copy < 6; copy++) first.insert(first.end(), once.begin(), once.end());
  // The same pictures make every clip: the first clip's from 600 on, 600 of the second, 1800 of the third.
  std::vector<std::string> want(first.begin() + 600, first.end());
  want.insert(want.end(), first.begin(), first.begin() + 600);
  want.insert(want.end(), first.begin(), first.end());
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the pictures in order, none lost or doubled";
  EXPECT_EQ(status, 0) << complaints;
  EXPECT_EQ(complaints, "");
  EXPECT_EQ(dcf_mdir(card, "DCIM/100MEDIA").find("FILE000"), std::string::npos) << dcf_mdir(card, "DCIM/100MEDIA");
  std::string out;
  EXPECT_TRUE(mw_fsck_clean(card, &out)) << out;
}

}   // namespace
