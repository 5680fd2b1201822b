// The video player (application 22) over a card of three movies the camera's muxer wrote, the player's
// operations taken by the test: the ready word opens the current movie paused, OK plays and pauses,
// a short press of UP steps the volume and DOWN held two ticks scans forward at eight times, and the
// end of a movie goes where the play option (pref 0x5c) says.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "dcf_card.h"
#include "fat_image.h"
#include "iso_test_util.h"
#include "mw_card.h"
#include "player_card.h"
#include "src/app/app.h"
#include "src/app/app_pref.h"
#include "src/app/app_standins.h"
#include "src/app/screens/app_player_common.h"
#include "src/app/screens/app_video_player.h"
#include "src/app/ui/app_player_services.h"
#include "src/drivers/periph/key_input.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/mw_util.h"
#include "src/storage/ff.h"
#include "src/system/hmsg.h"

namespace {

const std::string DIR = "DCIM/100MEDIA/";
constexpr uint32_t KEY = 0xfffe0000u, RELEASE = 0xfffea000u, END = 0x40040001u;
constexpr app_field P_PLAY_OPTIONS{0x5c, 1};

std::vector<std::string>& g_log = player_card_log;
int32_t play_time() { return 1500; }
int32_t zoom(int32_t a, int32_t b, int32_t z) {
  player_card_log.push_back("zoom " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(z));
  return 0;
}
std::vector<uintptr_t> g_bound;   // the strings bound to any object
// The zoom window's objects (141, 142): placed, sized, coloured, shown and hidden ("pos 141 x0,y0
// x1,y1" in the two layouts, "size ...", "colour 141 A B", "show 141", "hide 141").
std::vector<std::string> g_window;
int32_t graphics(uint32_t cmd, uintptr_t a, uintptr_t b) {
  if (cmd == 0xB5000010u) g_bound.push_back(b);
  const auto* rec = reinterpret_cast<const uintptr_t*>(b);
  auto pair = [](uintptr_t p, int l) {
    const auto* x = reinterpret_cast<const uint16_t*>(p);
    return std::to_string(x[l]);
  };
  if ((cmd == 0xB500000Eu || cmd == 0xB500000Fu) && (rec[0] == 141 || rec[0] == 142))
    g_window.push_back(std::string(cmd == 0xB500000Eu ? "pos " : "size ") + std::to_string(rec[0]) + " " +
                       pair(rec[1], 0) + "," + pair(rec[2], 0) + " " + pair(rec[1], 1) + "," + pair(rec[2], 1));
  if (cmd == 0xB5000013u && (a == 141 || a == 142))
    g_window.push_back("colour " + std::to_string(a) + " " + std::to_string(rec[0]) + " " + std::to_string(rec[1]));
  if ((cmd == 0xB500000Cu || cmd == 0xB500000Du) && (b == 141 || b == 142))
    g_window.push_back((cmd == 0xB500000Cu ? "show " : "hide ") + std::to_string(b));
  return 0;
}
// The player's zoom rectangles in the panel OSD's 320 x 240: the whole picture and a part of it.
int32_t zoom_info(int32_t* rects) {
  const int32_t r[8] = {0, 0, 320, 240, 20, 30, 266, 200};
  for (int i = 0; i < 8; i++) rects[i] = r[i];
  return 0;
}
int32_t display(uint32_t cmd, uintptr_t, uintptr_t b) {
  if (cmd == 0xB7000026u) {
    auto* osd = reinterpret_cast<uint32_t*>(b);
    osd[0] = 320;
    osd[1] = 240;
    return 1;
  }
  return 0;
}
bool bound(uintptr_t string) {
  for (uintptr_t b : g_bound)
    if (b == string) return true;
  return false;
}

// The scan-step rules the player was handed.
std::vector<uint32_t (*)(uint16_t, uint16_t, uint32_t, uint32_t)> g_rules;
int32_t take_rule(uint32_t (*rule)(uint16_t, uint16_t, uint32_t, uint32_t)) {
  g_rules.push_back(rule);
  return 0;
}

constexpr auto run_words = app_card_run_words;
constexpr auto word = app_card_word;

void make_current(const char* name) {
  std::u16string path = u"D:\\DCIM\\100MEDIA\\";
  for (const char* c = name; *c; c++) path += char16_t(*c);
  QMP_dmf_set_cur_file(2, path.c_str());
}

// The player current over the recorder's place on movie 'first', its ready word taken.
void open_player(const char* first) {
  ASSERT_TRUE(app_card_view([](app_device_ops& ops) {
    player_card_ops(ops);
    ops.play_time = play_time;
    ops.play_zoom = zoom;
    ops.graphics = graphics;
    ops.play_step_rule = take_rule;
    ops.play_zoom_info = zoom_info;
    ops.display = display;
  }));
  g_rules.clear();
  player_services_reset();
  app_timer_init();
  make_current(first);
  app_current()->switch_to(APP_VIDEO_PLAYER);
  g_log.clear();
  run_words(50);   // the ready word the mode switch posts
}

// Three movies of a second each through the camera's own muxer (the demuxer reads what it writes).
bool record_movies() {
  int32_t slot = 'D' - 'A';
  if (iav_pool_init(0x800000) != 0 || mw_set_active_slot(&slot) != 0) return false;
  std::vector<iso_frame> video = iso_x264_frames(320, 240, 30, "keyint=30:min-keyint=30:scenecut=0:bframes=0", nullptr);
  std::vector<iso_frame> sound = iso_aac_frames(47, 48000, 2);
  int r = 0;
  for (const char16_t* n :
       {u"D:\\DCIM\\100MEDIA\\FILE0001.MP4", u"D:\\DCIM\\100MEDIA\\FILE0002.MP4", u"D:\\DCIM\\100MEDIA\\FILE0003.MP4"})
    r |= iso_record_mp4(n, 320, 240, 500000, video, sound);
  return r == 0;
}
std::string make_card() { return dcf_make_card("video_player.img", {"DCIM/100MEDIA"}, {}, "", 0); }

}   // namespace

struct zoom_row {
  const char* name;
  bool remote;   // the remote's key: no release
  int presses;   // each followed by a tick of timer 2
};
const zoom_row ZOOM_ROWS[] = {
    {"panel, a tick, the release, a tick", false, 1},
    {"remote, a tick", true, 1},
    {"remote, three presses a tick apart", true, 3},
};

TEST(VideoPlayerCard, ReadyOpensPausedOkPlaysAndPausesUpStepsTheVolumeDownHeldScans) {
  std::string card = make_card();
  ASSERT_FALSE(card.empty());
  std::vector<std::string> opened, played, paused, scanned, zoomed, window_zoomed, window_whole, held;
  int volume_before = -1, volume_after = -1, busy_playing = -1, busy_paused = -1;
  ASSERT_TRUE(dcf_run(card, [&] {
    ASSERT_TRUE(record_movies());
    open_player("FILE0002.MP4");
    opened = g_log;
    g_log.clear();
    word(KEY + 0x0c);   // the panel's OK, its record key
    word(RELEASE + 0x0c);
    played = g_log;
    busy_playing = app_table[APP_VIDEO_PLAYER]->flags & APP_BUSY;
    volume_before = int(pref_get(P_VOLUME));
    word(KEY + 2);   // UP let go before a tick: the volume
    word(RELEASE + 2);
    volume_after = int(pref_get(P_VOLUME));
    g_log.clear();
    word(KEY + 3);   // DOWN held: two ticks of timer 1 start the scan
    run_words(2200);
    word(RELEASE + 3);
    scanned = g_log;
    g_log.clear();
    word(KEY + 0x11);   // the remote's OK pauses
    word(RELEASE + 0x11);
    paused = g_log;
    busy_paused = app_table[APP_VIDEO_PLAYER]->flags & APP_BUSY;
    // The zoom keys twice, then OK: the first OK only takes the zoom back to 100.
    g_log.clear();
    for (int k = 0; k < 2; k++) {
      word(KEY + 0x08);
      word(RELEASE + 0x08);
    }
    // The player's word that the zoom moved: the window's two outlines from its rectangles.
    g_window.clear();
    word(0x4004000cu);
    window_zoomed = g_window;
    word(KEY + 0x11);
    word(RELEASE + 0x11);
    zoomed = g_log;
    g_window.clear();
    word(0x4004000cu);
    window_whole = g_window;
    // Held zoom keys: the panel's steps now and at each tick of timer 2 until its release; the remote's,
    // which posts no release (its repeat frames press the key again), one step a press.
    for (const zoom_row& r : ZOOM_ROWS) {
      g_log.clear();
      ir_key_active = r.remote ? 1 : 0;
      for (int k = 0; k < r.presses; k++) {
        word(KEY + 0x08);
        app_timer_tick(2);
      }
      if (!r.remote) word(RELEASE + 0x08);
      app_timer_tick(2);
      ir_key_active = 0;
      word(KEY + 0x11);   // back to 100
      word(RELEASE + 0x11);
      std::string steps = std::string(r.name) + ":";
      for (const std::string& l : g_log) steps += " " + l + ";";
      held.push_back(steps);
    }
  }));
  EXPECT_EQ(held, (std::vector<std::string>{
                      "panel, a tick, the release, a tick: zoom 0 0 110; zoom 0 0 120; zoom 0 0 100;",
                      "remote, a tick: zoom 0 0 110; zoom 0 0 100;",
                      "remote, three presses a tick apart: zoom 0 0 110; zoom 0 0 120; zoom 0 0 130; zoom 0 0 100;",
                  }));
  EXPECT_EQ(zoomed, (std::vector<std::string>{"zoom 0 0 110", "zoom 0 0 120", "zoom 0 0 100"}));
  EXPECT_EQ(window_zoomed, (std::vector<std::string>{"size 141 640,480 320,240", "pos 141 0,0 0,0", "colour 141 15 255",
                                                     "show 141", "size 142 532,400 266,200", "pos 142 40,60 20,30",
                                                     "colour 142 11 255", "show 142"}))
      << "the TV layout's 640 x 480 doubles the panel's rectangles";
  EXPECT_EQ(window_whole, (std::vector<std::string>{"hide 141", "hide 142"})) << "back at 100";
  EXPECT_EQ(opened, std::vector<std::string>{"open FILE0002.MP4 1"});
  EXPECT_EQ(played, std::vector<std::string>{"op 310 256"});
  EXPECT_EQ(busy_playing, 1);
  EXPECT_EQ(volume_after, volume_before + 1);
  EXPECT_EQ(scanned, std::vector<std::string>{"op 310 2048"});
  EXPECT_EQ(paused, std::vector<std::string>{"op 312 0"});
  EXPECT_EQ(busy_paused, 0);
  EXPECT_TRUE(g_rules.empty()) << "the DCF camera keeps the player's own scan-step rule";
}

// The end of a movie by the play option, the play begun (OK) at one movie of three and ending at
// another: where the player goes and what it opens.
TEST(VideoPlayerCard, TheEndOfAMovieFollowsThePlayOption) {
  std::string card = make_card();
  ASSERT_FALSE(card.empty());
  struct row {
    uint32_t option;
    const char* first;   // the movie the play begins at
    const char* ends;    // the movie that ends
    std::vector<std::string> log;
    int app;
  };
  const std::vector<row> rows = {
      {0, "FILE0002.MP4", "FILE0002.MP4", {"op 304 1"}, 0},
      {1, "FILE0002.MP4", "FILE0002.MP4", {"op 304 1", "open FILE0003.MP4 1", "op 310 256"}, APP_VIDEO_PLAYER},
      {1, "FILE0002.MP4", "FILE0003.MP4", {"op 304 1", "open FILE0001.MP4 1", "op 310 256"}, APP_VIDEO_PLAYER},
      {1, "FILE0002.MP4", "FILE0001.MP4", {"op 304 1"}, 0},   // round the list back at the first: leave
      {2, "FILE0002.MP4", "FILE0002.MP4", {"op 304 1", "open FILE0002.MP4 1", "op 310 256"}, APP_VIDEO_PLAYER},
      {3, "FILE0003.MP4", "FILE0003.MP4", {"op 304 1", "open FILE0001.MP4 1", "op 310 256"}, APP_VIDEO_PLAYER},
  };
  std::vector<std::vector<std::string>> logs;
  std::vector<int> apps;
  ASSERT_TRUE(dcf_run(card, [&] {
    ASSERT_TRUE(record_movies());
    for (const row& r : rows) {
      open_player(r.first);
      pref_set(P_PLAY_OPTIONS, r.option);
      word(KEY + 0x11);
      word(RELEASE + 0x11);
      make_current(r.ends);
      g_log.clear();
      word(END);
      // The player left stops the movie (304 0) after the end's own stop.
      if (g_log.size() > 1 && g_log.back() == "op 304 0") g_log.pop_back();
      logs.push_back(g_log);
      apps.push_back(app_current_id());
    }
  }));
  ASSERT_EQ(logs.size(), rows.size());
  for (size_t k = 0; k < rows.size(); k++) {
    EXPECT_EQ(logs[k], rows[k].log) << rows[k].option << " " << rows[k].ends;
    EXPECT_EQ(apps[k], rows[k].app) << rows[k].option << " " << rows[k].ends;
  }
}

// The copy key asks first ("COPY TO FLASH?" with the card in D:); YES copies the movie to A: behind the
// wait box, and its end shows "COPY FINISHED"; the copy equals the card's movie, and the movie's GPS data
// file (its folder's GPS\NAME.dat) is copied beside it, equal too.
TEST(VideoPlayerCard, TheCopyKeyAsksThenCopiesTheMovieToTheInternalDriveAndSaysSo) {
  std::string card = make_card();
  ASSERT_FALSE(card.empty());
  bool asked = false, finished = false;
  std::string copy, original, data_copy, data;
  ASSERT_TRUE(dcf_run(card, [&] {
    ASSERT_TRUE(record_movies());
    // The data file of a recording: a key line and lines of seconds (any bytes do for the copy).
    ff_mkdir(u"D:\\DCIM\\100MEDIA\\GPS");
    FF_FILE* f = ff_fopen(u"D:\\DCIM\\100MEDIA\\GPS\\FILE0001.dat", u"w");
    ASSERT_NE(f, nullptr);
    std::string lines;
    for (int k = 0; k < 300; k++) lines += "line " + std::to_string(k) + " of the movie's GPS data\r\n";
    ff_fwrite(lines.data(), 1, lines.size(), f);
    ff_fclose(f);
    open_player("FILE0001.MP4");
    g_bound.clear();
    word(KEY + 0x26);
    asked = bound(PLAYER_STR_COPY_TO_FLASH) && !bound(PLAYER_STR_COPY_TO_CARD);
    word(KEY + 2);      // from NO to YES
    word(KEY + 0x11);   // chosen
    for (int n = 0; n < 100 && !bound(PLAYER_STR_COPY_FINISHED); n++) run_words(50);
    finished = bound(PLAYER_STR_COPY_FINISHED) && !bound(PLAYER_STR_COPY_FAILED);
    copy = mw_md5(mw_camera_file(u"A:\\DCIM\\100MEDIA\\FILE0001.MP4"));
    original = mw_md5(mw_camera_file(u"D:\\DCIM\\100MEDIA\\FILE0001.MP4"));
    data_copy = mw_md5(mw_camera_file(u"A:\\DCIM\\100MEDIA\\GPS\\FILE0001.dat"));
    data = mw_md5(mw_camera_file(u"D:\\DCIM\\100MEDIA\\GPS\\FILE0001.dat"));
  }));
  EXPECT_TRUE(asked);
  EXPECT_TRUE(finished);
  EXPECT_FALSE(copy.empty());
  EXPECT_EQ(copy, original);
  EXPECT_NE(data, mw_md5({}));
  EXPECT_EQ(data_copy, data);
}

// The card's removal during the copy (the card manager's 0xf0020004 while the wait box shows): the wait
// box closes, no result box opens, the player leaves, and the card stays clean once the copy's task
// has ended.
TEST(VideoPlayerCard, TheCardRemovedDuringTheCopyClosesItsWaitAndLeaves) {
  std::string card = make_card();
  ASSERT_FALSE(card.empty());
  int copying = -1, after = -1, app = -1;
  bool result_box = true;
  ASSERT_TRUE(dcf_run(card, [&] {
    ASSERT_TRUE(record_movies());
    open_player("FILE0001.MP4");
    word(KEY + 0x26);
    word(KEY + 2);      // from NO to YES
    word(KEY + 0x11);   // chosen: the copy runs behind the wait box
    copying = int(app_table[APP_VIDEO_PLAYER]->state & 0x4);
    g_bound.clear();
    word(0xf0020004u);
    after = int(app_table[APP_VIDEO_PLAYER]->state & 0x4);
    app = app_current_id();
    run_words(3000);
    result_box = bound(PLAYER_STR_COPY_FINISHED) || bound(PLAYER_STR_COPY_FAILED);
  }));
  EXPECT_EQ(copying, 4) << "the copy ran";
  EXPECT_EQ(after, 0);
  EXPECT_NE(app, APP_VIDEO_PLAYER) << "the player left";
  EXPECT_FALSE(result_box);
  std::string out;
  EXPECT_TRUE(mw_fsck_clean(card, &out, true)) << out;
}

// An output plugged during the play (0x12000b, the HDMI sink pulled): the movie stopped, opened again
// (mode 3), sought to its time and played on; paused, it is paused again.
TEST(VideoPlayerCard, AnOutputEventOpensTheMovieAgainWhereItWas) {
  std::string card = make_card();
  ASSERT_FALSE(card.empty());
  std::vector<std::string> playing, paused;
  ASSERT_TRUE(dcf_run(card, [&] {
    ASSERT_TRUE(record_movies());
    open_player("FILE0003.MP4");
    word(KEY + 0x11);
    word(RELEASE + 0x11);
    g_log.clear();
    word(0x12000bu);
    playing = g_log;
    word(KEY + 0x11);   // pause
    word(RELEASE + 0x11);
    g_log.clear();
    word(0x12000bu);
    paused = g_log;
  }));
  EXPECT_EQ(playing, (std::vector<std::string>{"op 304 0", "open FILE0003.MP4 3", "op 320 1500", "op 310 256"}));
  EXPECT_EQ(paused, (std::vector<std::string>{"op 304 0", "open FILE0003.MP4 3", "op 320 1500", "op 312 0"}));
}

// The scan-step rule by a table (idr interval, M, M x N, speed): up to the normal speed one frame; up to
// 1.5 IDR intervals the speed's multiple when it divides the interval, else the interval; then M, M x N,
// or M x N times the steps of half of it, rounded up. A clip whose media information gives no GOP (M x N
// below 2) takes 1 for the half (it divided by 0), and a step is never less than a frame.
TEST(VideoPlayerStepRule, TheFramesAScanStepAdvancesByTheClipsGop) {
  struct rule_case {
    const char* name;
    uint16_t idr, m;
    uint32_t mn, speed, frames;
  };
  const rule_case cases[] = {
      {"the normal speed", 15, 1, 15, 0x100, 1},
      {"slower", 15, 1, 15, 0x80, 1},
      {"3x divides 15", 15, 1, 15, 0x300, 3},
      {"5x divides 15", 15, 1, 15, 0x500, 5},
      {"4x does not: the interval", 15, 1, 15, 0x400, 15},
      {"22x, up to 1.5 intervals: the interval", 15, 1, 15, 0x1600, 15},
      {"30x: M x N times 30 / 7 rounded up", 15, 1, 15, 0x1E00, 75},
      {"below M / 2: M", 2, 16, 32, 0x400, 16},
      {"below M x N / 2: M x N", 2, 16, 32, 0xA00, 32},
      {"M x N / 2 exactly: once", 2, 16, 32, 0x1000, 32},
      {"one past it: twice", 2, 16, 32, 0x1100, 64},
      {"no GOP (M x N 1): the half counts as 1", 1, 1, 1, 0x400, 4},
      {"no GOP at all: a frame a step", 0, 0, 0, 0x800, 1},
  };
  for (const rule_case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(player_frame_step_rule(k.idr, k.m, k.mn, k.speed), k.frames);
  }
}

// A camera whose file system is AVCHD (preference byte 0x4d 1) hands the player the rule at the video
// player's first start, once; the DCF camera keeps the player's own.
TEST(VideoPlayerCard, AnAvchdCameraHandsThePlayerItsScanStepRuleAtTheFirstStart) {
  std::string card = make_card();
  ASSERT_FALSE(card.empty());
  g_rules.clear();
  ASSERT_TRUE(dcf_run(card, [&] {
    ASSERT_TRUE(record_movies());
    ASSERT_TRUE(app_card_view([](app_device_ops& ops) {
      player_card_ops(ops);
      ops.play_time = play_time;
      ops.play_step_rule = take_rule;
    }));
    pref_set(P_FILE_SYSTEM, 1);
    player_services_reset();
    app_timer_init();
    make_current("FILE0001.MP4");
    app_current()->switch_to(APP_VIDEO_PLAYER);
    run_words(50);
    // Started again (back from an overlay): not again.
    app_table[APP_VIDEO_PLAYER]->start();
    run_words(50);
  }));
  EXPECT_EQ(g_rules, (std::vector<uint32_t (*)(uint16_t, uint16_t, uint32_t, uint32_t)>{player_frame_step_rule}));
}
