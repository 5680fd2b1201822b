// The movie-editing screens over the real ISO editor, on a card of 6-second movies the camera's muxer
// recorded (29.97 fps, a key frame every 30 pictures, AAC): the player and the play time are the
// test's, so the points land where it says. Crop with A at 1.5 s and B at 4.5 s leaves a movie ffprobe
// finds 3 s long within a group of pictures and copies it to the internal drive (md5-equal); divide
// at 3 s gives two movies whose durations add up to the original's; partial delete of 2-4 s keeps the
// movie's ends; merging two marked movies gives one whose duration is the sum, which ffmpeg decodes
// whole. The question titles follow the selection mode and the drive, a point B equal to A only
// beeps, the keys that play do nothing after the movie's end until the direction is reversed, and a
// movie of another frame rate opens "ABORT, RESOLUTION ARE DIFFERENT." instead of the merge question.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app_card_view.h"
#include "dcf_card.h"
#include "fat_image.h"
#include "iso_test_util.h"
#include "kernel.h"
#include "mw_card.h"
#include "player_card.h"
#include "src/app/app.h"
#include "src/app/app_pref.h"
#include "src/app/app_standins.h"
#include "src/app/screens/app_editor_pbar.h"
#include "src/app/screens/app_thumb_select.h"
#include "src/app/screens/app_thumb_view.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/mw_util.h"
#include "src/system/hmsg.h"
#include "tests/harness/host_shell.h"
#include "tests/harness/scratch_dir.h"

namespace {

constexpr uint32_t KEY = 0xfffe0000u, RELEASE = 0xfffea000u;
constexpr uint32_t STR_COPY_TO_CARD = 574, STR_CROP_AND_COPY = 623, STR_PARTIAL_DELETE = 624, STR_DIVIDE = 625,
                   STR_DONE = 631, STR_MERGE = 633, STR_RESOLUTION = 346;
constexpr uint32_t OBJ_DIALOG_TITLE = 323;
constexpr int APP_RECORDER = 16;
constexpr app_field S_SELECTION{0x1c, 1};
const std::string DIR = "DCIM/100MEDIA/";

int32_t g_time_ms;                      // the play time the player reports
std::vector<std::string> g_log;         // the player's opens and operations, the beeps
std::map<uint32_t, uint32_t> g_bound;   // each text object's string
std::map<uint32_t, bool> g_shown;
int32_t graphics(uint32_t cmd, uintptr_t a, uintptr_t b) {
  if (cmd == 0xB5000010u) g_bound[uint32_t(a)] = uint32_t(b);
  if (cmd == 0xB500000Cu || cmd == 0xB500000Du) g_shown[uint32_t(b)] = cmd == 0xB500000Cu;
  if (cmd == 0xB5000014u) g_shown.clear();
  return 0;
}
// The dialog's title while it shows (0 when none shows).
uint32_t title() { return g_shown[OBJ_DIALOG_TITLE] ? g_bound[OBJ_DIALOG_TITLE] : 0; }

void on_card() {
  ASSERT_TRUE(app_card_view([](app_device_ops& ops) {
    player_card_ops(ops);
    ops.graphics = graphics;
    ops.play_time = [] { return g_time_ms; };
    ops.play_beep = [](uint32_t id) { g_log.push_back("beep " + std::to_string(id)); };
  }));
  app_timer_init();
  pref_set(P_POWER_SOURCE, 1);
  app_card_run_words(200);   // the database's scan ends
  status_set(S_STORAGE_STATE, 2);
  // The editors go back to the recorder here (the grids wait for their pictures, which no player
  // of this test draws).
  status_set(S_THUMB_APP, APP_RECORDER);
}

void key(uint32_t id) {
  app_card_word(KEY + id);
  app_card_word(RELEASE + id);
}
// The cut editor opened on a movie in a selection mode, its playback mode ready.
void open_cut(const char16_t* movie, uint32_t selection) {
  QMP_dmf_set_cur_file(2, movie);
  status_set(S_SELECTION, selection);
  app_current()->switch_to(APP_RECORDER);
  app_current()->switch_to(APP_EDITOR_VIDEO_PBAR);
  g_time_ms = 0;
  app_card_word(7);
  ASSERT_EQ(app_current_id(), APP_EDITOR_VIDEO_PBAR);
}
// An OK at a play time.
void ok_at(int32_t ms) {
  g_time_ms = ms;
  key(0x11);
}
// YES of the open question (the cursor starts on NO), then the edit and the copy until a result box
// shows, for up to 'ms'.
uint32_t yes_and_result(int ms) {
  key(2);
  key(0x11);
  for (int waited = 0; waited < ms; waited += 100) {
    app_card_run_words(100);
    if (app_table[APP_EDITOR_VIDEO_PBAR]->state & 0x20 || app_table[APP_EDITOR_MERGE_PBAR]->state & 0x8) break;
  }
  return title();
}

// A file's duration by ffprobe (its bytes written out first), -1 when it has none.
double duration_of(const std::vector<uint8_t>& bytes, const std::string& name) {
  if (bytes.empty()) return -1;
  std::string path = scratch_dir("editor_pbar") + "/" + name;
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  std::string out = host_output("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path + "'");
  return out.empty() ? -1 : atof(out.c_str());
}
bool decodes_whole(const std::vector<uint8_t>& bytes, const std::string& name) {
  std::string path = scratch_dir("editor_pbar") + "/" + name;
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return host_output("ffmpeg -v error -xerror -i '" + path + "' -f null - 2>&1") == "";
}

bool clean(const std::string& card) {
  return host_output("fsck.fat -n " + card + " >/dev/null 2>&1; echo $?") == "0\n";
}

}   // namespace

TEST(EditorPbarCard, CropDivideDeleteAndMergeEditTheMoviesWhereThePointsSay) {
  std::string card = dcf_make_card("editor_pbar.img", {"DCIM/100MEDIA", "DCIM/100MEDIA/GPS"}, {}, "", 0);
  ASSERT_FALSE(card.empty());
  std::vector<iso_frame> video =
      iso_x264_frames(320, 240, 180, "keyint=30:min-keyint=30:scenecut=0:bframes=0", nullptr);
  std::vector<iso_frame> sound = iso_aac_frames(282, 48000, 2);
  std::map<std::string, std::vector<uint8_t>> files, halves;
  std::map<std::string, uint32_t> titles;
  std::vector<std::string> beeps_after_same_point, ops_after_end;
  int stage_after_same_point = -1, left_to = -1;
  ASSERT_TRUE(dcf_run(card, [&] {
    int32_t slot = 'D' - 'A';
    ASSERT_EQ(iav_pool_init(0x800000), 0);
    ASSERT_EQ(mw_set_active_slot(&slot), 0);
    for (const char16_t* n :
         {u"D:\\DCIM\\100MEDIA\\FILE0001.MP4", u"D:\\DCIM\\100MEDIA\\FILE0002.MP4", u"D:\\DCIM\\100MEDIA\\FILE0003.MP4",
          u"D:\\DCIM\\100MEDIA\\FILE0004.MP4", u"D:\\DCIM\\100MEDIA\\FILE0005.MP4"})
      ASSERT_EQ(iso_record_mp4(n, 320, 240, 500000, video, sound), 0);
    // Another frame rate, the same picture size.
    iso_own_file slow{"FILE0006.MP4", u"D:\\DCIM\\100MEDIA\\FILE0006.MP4", &fmt_mp4mux_rec, "", 1, 30, 1, true, false};
    slow.video_rate = 15000;
    slow.video_scale = 1000;
    iso_record(slow, video, &sound);
    on_card();
    editor_pbar_reset();

    // Crop on the card: A at 1.5 s, the same point again only beeps, B at 4.5 s.
    open_cut(u"D:\\DCIM\\100MEDIA\\FILE0001.MP4", 0);
    ok_at(1500);
    g_log.clear();
    ok_at(1500);
    beeps_after_same_point = g_log;
    stage_after_same_point = editor_cut().stage;
    ok_at(4500);
    titles["crop"] = title();
    titles["crop result"] = yes_and_result(5000);
    key(0x11);
    files["crop"] = mw_camera_file(u"D:\\DCIM\\100MEDIA\\FILE0001.MP4");
    files["crop copy"] = mw_camera_file(u"A:\\DCIM\\100MEDIA\\FILE0001.MP4");

    // With the internal drive active the crop asks to copy to the card; NO (where the cursor starts)
    // leaves the movie as it was.
    status_set(S_ACTIVE_SLOT, 1);
    open_cut(u"D:\\DCIM\\100MEDIA\\FILE0005.MP4", 0);
    ok_at(1500);
    ok_at(4500);
    titles["crop on the internal drive"] = title();
    key(0x11);
    left_to = app_current_id();
    status_set(S_ACTIVE_SLOT, 4);

    // Partial delete of 2-4 s.
    open_cut(u"D:\\DCIM\\100MEDIA\\FILE0002.MP4", 1);
    ok_at(2000);
    ok_at(4000);
    titles["partial delete"] = title();
    titles["partial delete result"] = yes_and_result(5000);
    key(0x11);
    files["partial delete"] = mw_camera_file(u"D:\\DCIM\\100MEDIA\\FILE0002.MP4");

    // Divide at 3 s: the first OK sets A and pauses, the second asks. After the movie's end the keys
    // that play do nothing until key 1 reverses.
    open_cut(u"D:\\DCIM\\100MEDIA\\FILE0003.MP4", 2);
    ok_at(3000);
    app_card_word(0x40040001u);
    player_card_taken();
    for (uint32_t k : {0u, 2u, 3u}) key(k);
    ops_after_end = player_card_taken();
    key(1);
    std::vector<std::string> reversed = player_card_taken();
    ops_after_end.push_back(reversed.empty() ? "none" : reversed.back());
    ok_at(3000);
    titles["divide"] = title();
    titles["divide result"] = yes_and_result(5000);
    key(0x11);
    // Every movie but the ones the other cases edit: the divided movie's two halves.
    char16_t name[64] = {};
    for (int k = QMP_dmf_get_first_file(2, name, 64), n = 0; k >= 0 && name[0] && n < 20;
         k = QMP_dmf_get_next_file(2, name, 64), n++) {
      std::string s;
      for (const char16_t* q = name; *q; q++) s += char(*q);
      s = s.substr(s.rfind('\\') + 1);
      if (s != "FILE0001.MP4" && s != "FILE0002.MP4" && s != "FILE0004.MP4" && s != "FILE0005.MP4" &&
          s != "FILE0006.MP4")
        halves[s] = mw_camera_file(name);
    }

    // Merge: the two marked movies, then one of another frame rate.
    auto merge = [&](const char16_t* a, const char16_t* b) {
      status_set(S_SELECTION, 3);
      app_current()->switch_to(APP_RECORDER);
      app_current()->switch_to(APP_THUMB_SELECT);
      app_card_word(8);
      app_card_word(0x40040006u);   // the grid's page shown
      // The two marked.
      thumb_selection_clear();
      thumb_selection& sel = thumb_selection_list();
      memcpy(sel.paths[0], a, (std::char_traits<char16_t>::length(a) + 1) * 2);
      memcpy(sel.paths[1], b, (std::char_traits<char16_t>::length(b) + 1) * 2);
      sel.count = 2;
      // The board's OK held a second hands them on.
      app_card_word(KEY + 0x0c);
      app_card_run_words(1000);
      app_card_word(RELEASE + 0x0c);
      EXPECT_EQ(app_current_id(), APP_EDITOR_MERGE_PBAR);
      app_card_run_words(50);
    };
    merge(u"D:\\DCIM\\100MEDIA\\FILE0004.MP4", u"D:\\DCIM\\100MEDIA\\FILE0006.MP4");
    titles["merge other rate"] = title();
    key(0x11);
    merge(u"D:\\DCIM\\100MEDIA\\FILE0004.MP4", u"D:\\DCIM\\100MEDIA\\FILE0005.MP4");
    titles["merge"] = title();
    titles["merge result"] = yes_and_result(8000);
    key(0x11);
    files["merge"] = mw_camera_file(u"D:\\DCIM\\100MEDIA\\FILE0004.MP4");
  }));
  EXPECT_NE(std::find(beeps_after_same_point.begin(), beeps_after_same_point.end(), "beep 4"),
            beeps_after_same_point.end());
  EXPECT_EQ(stage_after_same_point, 1);
  EXPECT_EQ(titles["crop"], STR_CROP_AND_COPY) << "a card is the active drive";
  EXPECT_EQ(titles["crop result"], STR_DONE);
  EXPECT_NEAR(duration_of(files["crop"], "crop.mp4"), 3.0, 1.0) << "B - A within a group of pictures";
  EXPECT_EQ(mw_md5(files["crop"]), mw_md5(files["crop copy"]));
  EXPECT_EQ(titles["crop on the internal drive"], STR_COPY_TO_CARD);
  EXPECT_EQ(left_to, APP_RECORDER) << "NO goes back where the editor was opened from";
  EXPECT_EQ(titles["partial delete"], STR_PARTIAL_DELETE);
  EXPECT_EQ(titles["partial delete result"], STR_DONE);
  EXPECT_NEAR(duration_of(files["partial delete"], "pdel.mp4"), 4.0, 1.0);
  EXPECT_EQ(titles["divide"], STR_DIVIDE);
  EXPECT_EQ(titles["divide result"], STR_DONE);
  double sum = 0;
  for (const auto& [n, bytes] : halves) sum += duration_of(bytes, n);
  EXPECT_EQ(halves.size(), 2u) << "the divided movie's two halves";
  EXPECT_NEAR(sum, 6.0, 0.1);
  EXPECT_EQ(ops_after_end, (std::vector<std::string>{"op 311 256"})) << "key 1 plays backwards";
  EXPECT_EQ(titles["merge other rate"], STR_RESOLUTION);
  EXPECT_EQ(titles["merge"], STR_MERGE);
  EXPECT_EQ(titles["merge result"], STR_DONE);
  EXPECT_NEAR(duration_of(files["merge"], "merge.mp4"), 12.0, 0.2);
  EXPECT_TRUE(decodes_whole(files["merge"], "merge.mp4"));
  EXPECT_TRUE(clean(card));
}
