// The media player (application 0x15) over the grid's card (seven movies the camera's muxer wrote, then
// two photos, the second turned by EXIF orientation 6), the players' opens, operations and mode
// switches taken by the test: UP and DOWN walk the mixed list round, each entry through its kind's pipe
// (the mode switched when the kind changes, a photo opened with its turn, no step while a photo
// decodes), OK plays a movie (an output pulled under it opens it again where it was) and, playing, leaves; the slide
// show over the two photos; the end of a movie by each play option; "DELETE FILE?" on a photo, on a movie (its GPS log
// with it) and on a locked movie.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dcf_card.h"
#include "player_card.h"
#include "src/app/app.h"
#include "src/app/app_pref.h"
#include "src/app/screens/app_media_player.h"
#include "src/mw/dmf/dmf.h"
#include "tests/harness/host_shell.h"
#include "tests/harness/scratch_dir.h"
#include "thumb_card.h"

namespace {

constexpr uint32_t KEY = 0xfffe0000u, SHOWN = 0x40040008u, END_OF_MOVIE = 0x40040001u, STEP_DRAWN = 0x4004000au;
constexpr int APP_MEDIA = 0x15, APP_RECORDER = 16;
constexpr app_field P_PLAY_OPTIONS{0x5c, 1};

constexpr auto word = app_card_word;
constexpr auto key = player_card_key;

int32_t transit(int32_t mode, uint32_t flag) {
  char m[32];
  snprintf(m, sizeof m, "mode %d %x", int(mode), unsigned(flag));
  player_card_log.push_back(m);
  return 0;
}

int32_t turn(uint32_t code) {
  player_card_log.push_back("turn " + std::to_string(code));
  return 0;
}
// The zoom and window moves the player takes (refused above g_zoom_limit), and its stills.
int32_t g_zoom_limit = 1000;
int32_t zoom(int32_t a, int32_t b, int32_t z) {
  if (z > g_zoom_limit) return -1;
  player_card_log.push_back("zoom " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(z));
  return 0;
}
int32_t still(uint32_t mode) {
  player_card_log.push_back("still " + std::to_string(mode));
  return 0;
}
std::vector<uint32_t> g_texts;   // the strings bound to text objects (a dialog's title among them)
bool asked(uint32_t title) {
  for (uint32_t t : g_texts)
    if (t == title) return true;
  return false;
}
int32_t graphics(uint32_t cmd, uintptr_t a, uintptr_t b) {
  if (cmd == 0xB5000010u) g_texts.push_back(uint32_t(b));
  return player_card_graphics(cmd, a, b);
}

// The player current over the recorder on 'file' of the mixed list, its ready word taken.
void open_player(const char16_t* file) {
  ASSERT_TRUE(app_card_view([](app_device_ops& ops) {
    player_card_ops(ops);
    ops.rec_transit = transit;
    ops.play_rotate = turn;
    ops.play_zoom = zoom;
    ops.play_capture_still = still;
    ops.graphics = graphics;
  }));
  media_player_reset();
  player_card_start(APP_MEDIA, MEDIA_PLAYER_LIST, std::u16string(u"D:\\DCIM\\100MEDIA\\") + file);
  player_card_ready();
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}
std::string current() {
  char16_t path[64] = {};
  QMP_dmf_get_cur_file(MEDIA_PLAYER_LIST, path, 64);
  return player_card_name(path);
}

}   // namespace

TEST(MediaPlayerCard, TheKeysWalkTheMixedListEachEntryThroughItsKindsPipe) {
  std::string card = thumb_card_make("media_player.img");
  ASSERT_FALSE(card.empty());
  std::vector<std::string> seen;
  int app_after_ok = -1;
  ASSERT_TRUE(dcf_run(card, [&] {
    ASSERT_TRUE(thumb_card_record_movies());
    open_player(u"FILE0007.MP4");
    seen.push_back("start: " + joined(player_card_taken()));
    key(3);   // DOWN, paused: the next entry, a photo
    key(3);   // not yet decoded: no step
    seen.push_back("down twice: " + joined(player_card_taken()) + " at " + current());
    word(SHOWN);
    key(3);
    word(SHOWN);
    key(3);   // round to the first movie
    seen.push_back("down twice: " + joined(player_card_taken()));
    key(2);   // UP: back to the turned photo
    word(SHOWN);
    seen.push_back("up: " + joined(player_card_taken()));
    // The slide show from the photo shown (its fade into each photo): the other photo at the next tick of
    // timer 5, and round to the first photo, which ends the show (the fade cleared, the photo again).
    key(0x11);
    word(SHOWN);
    for (int tick = 0; tick < 3; tick++) {
      app_timer_tick(5);
      app_card_run_words(20);
      word(SHOWN);
    }
    seen.push_back("slides: " + joined(player_card_taken()));
    key(3);
    key(0x11);   // OK on a paused movie: play
    seen.push_back("ok: " + joined(player_card_taken()));
    word(0x12000bu);   // an output pulled under the movie: opened again where it was, playing on
    seen.push_back("output: " + joined(player_card_taken()));
    key(0x11);   // playing at normal speed: leave
    app_after_ok = app_current_id();
    seen.push_back("ok again: " + joined(player_card_taken()));
  }));
  EXPECT_EQ(seen,
            (std::vector<std::string>{
                "start: mode 7 10000000, open FILE0007.MP4 1",
                "down twice: mode 7 a0080000, h_factor 256, open FILE0008.JPG 100 at FILE0008.JPG",
                "down twice: h_factor 256, open FILE0009.JPG 4196, mode 7 90080000, open FILE0001.MP4 1",
                "up: mode 7 a0080000, h_factor 256, open FILE0009.JPG 4196",
                "slides: fade 255 1000, h_factor 256, open FILE0009.JPG 4196, h_factor 256, open FILE0008.JPG 100, "
                "h_factor 256, open FILE0009.JPG 4196, fade 0 0",
                "ok: mode 7 90080000, open FILE0001.MP4 1, op 310 256",
                "output: op 304 0, open FILE0001.MP4 3, op 320 0, op 310 256",
                "ok again: op 304 0",
            }));
  EXPECT_EQ(app_after_ok, APP_RECORDER);
}

// Zoom and pan: on a photo the zoom keys step 10 at a time (500 ms repeats while held, up to 800, a
// tick that comes before the player has drawn the last step leaves its step to the drawing's word,
// nothing steps after the release; a refused step keeps the zoom), the direction keys pan the zoomed
// photo (UP and DOWN the first offset, keys 0 and 1 the second) and OK returns to 100; a movie zooms
// only above 162 MHz, its record key toggles the pan mode in which the direction keys move the window
// and OK returns to 100. The still key writes the picture shown, a playing movie paused for it and
// played on after.
TEST(MediaPlayerCard, ZoomPanAndTheStillKeyOnAPhotoAndAMovie) {
  std::string card = thumb_card_make("media_player.img");
  ASSERT_FALSE(card.empty());
  std::vector<std::string> seen;
  ASSERT_TRUE(dcf_run(card, [&] {
    ASSERT_TRUE(thumb_card_record_movies());
    open_player(u"FILE0008.JPG");
    word(SHOWN);
    player_card_taken();
    auto zoom_at = [] { return " at " + std::to_string(media_player().photo_zoom); };
    word(KEY + 0x08);
    app_timer_tick(2);
    app_card_run_words(20);
    seen.push_back("zoom in held, a tick before the picture: " + joined(player_card_taken()) + zoom_at());
    word(STEP_DRAWN);
    word(STEP_DRAWN);
    app_timer_tick(2);
    app_timer_tick(2);
    word(0xfffea008u);
    word(STEP_DRAWN);
    app_timer_tick(2);
    seen.push_back("the pictures, two ticks, the release: " + joined(player_card_taken()) + zoom_at());
    key(0);
    key(2);
    seen.push_back("pan left, up: " + joined(player_card_taken()));
    word(KEY + 0x08);
    for (int k = 0; k < 70; k++) {
      app_timer_tick(2);
      word(STEP_DRAWN);
    }
    word(0xfffea008u);
    seen.push_back("zoom in held 70 ticks: " + std::to_string(player_card_taken().size()) + " steps" + zoom_at());
    g_zoom_limit = 500;
    key(9);
    seen.push_back("refused: " + joined(player_card_taken()) + zoom_at());
    g_zoom_limit = 1000;
    key(0x11);
    seen.push_back("ok: " + joined(player_card_taken()) + zoom_at());
    key(0x0e);
    seen.push_back("still: " + joined(player_card_taken()) + " at " + current());
    // The next photo: its size for the playback's size icon, the preview window by its aspect.
    status_set(S_PREVIEW_H, 0);
    status_set({0x38, 4}, 0);
    key(3);
    word(SHOWN);
    seen.push_back("next photo " + std::to_string(status_get({0x38, 4})) + "x" + std::to_string(status_get({0x3c, 4})) +
                   " preview " + std::to_string(status_get(S_PREVIEW_W)) + "x" +
                   std::to_string(status_get(S_PREVIEW_H)));
    key(3);   // the first movie
    player_card_taken();
    status_set(S_HD_CAPABLE, 0);
    key(8);
    status_set(S_HD_CAPABLE, 1);
    key(8);
    key(0);   // not in pan mode: a paused movie steps
    key(0x0c);
    key(0);
    key(3);
    key(0x11);
    seen.push_back("movie zoom, pan mode, ok: " + joined(player_card_taken()));
    key(0x11);
    key(0x0e);
    seen.push_back("still while playing: " + joined(player_card_taken()) + " at " + current());
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "zoom in held, a tick before the picture: zoom 0 0 110 at 110",
                      "the pictures, two ticks, the release: zoom 0 0 120, zoom 0 0 130 at 130",
                      "pan left, up: zoom 0 -8 130, zoom -8 0 130",
                      "zoom in held 70 ticks: 67 steps at 800",
                      "refused:  at 800",
                      "ok: zoom 0 0 100 at 100",
                      "still: still 0 at FILE0008.JPG",
                      "next photo 320x240 preview 320x240",
                      "movie zoom, pan mode, ok: zoom 0 0 110, op 303 0, zoom 0 -8 110, zoom 8 0 110, zoom 0 0 100",
                      "still while playing: op 310 256, op 312 0, still 0, op 310 256 at FILE0001.MP4",
                  }));
}

// The end of a movie played from the last movie, by the play option: 0 leaves; 1 plays the next movie
// (the photos walked over, round to the first) until the next is the movie the play began at, then
// leaves with the one before it current; 2 plays the same again; 3 the next round the list.
TEST(MediaPlayerCard, AMoviesEndFollowsThePlayOptionOverTheMoviesOnly) {
  std::string card = thumb_card_make("media_player.img");
  ASSERT_FALSE(card.empty());
  struct row {
    uint32_t option;
    int ends;
    const char* opened;   // the movies opened after the ends (their numbers)
    int app;              // the application after them
    const char* current;
  };
  static constexpr row ROWS[] = {
      {0, 1, "", APP_RECORDER, "FILE0007.MP4"},
      {1, 7, "123456", APP_RECORDER, "FILE0006.MP4"},
      {2, 2, "77", APP_MEDIA, "FILE0007.MP4"},
      {3, 2, "12", APP_MEDIA, "FILE0002.MP4"},
  };
  std::vector<std::string> got, want;
  ASSERT_TRUE(dcf_run(card, [&] {
    ASSERT_TRUE(thumb_card_record_movies());
    for (const row& r : ROWS) {
      open_player(u"FILE0007.MP4");
      pref_set(P_PLAY_OPTIONS, r.option);
      key(0x11);
      player_card_taken();
      for (int k = 0; k < r.ends; k++) word(END_OF_MOVIE);
      std::string opened;
      for (const std::string& s : player_card_taken())
        if (s.rfind("open FILE000", 0) == 0) opened += s.substr(12, 1);
      got.push_back(std::to_string(r.option) + ": " + opened + " app " + std::to_string(app_current_id()) + " at " +
                    current());
      want.push_back(std::to_string(r.option) + ": " + r.opened + " app " + std::to_string(r.app) + " at " + r.current);
    }
  }));
  EXPECT_EQ(got, want);
}

// A photo's EXIF orientation on the card (exiftool), "" without one.
std::string orientation_on(const std::string& card, const std::string& file) {
  std::string copy = scratch_dir("media_player_photo") + "/" + file;
  return host_output("mcopy -o -i " + card + " ::/DCIM/100MEDIA/" + file + " " + copy +
                     " && exiftool -n -s3 -Orientation " + copy);
}

// The rotation key turns the photo shown a quarter turn at a time; OK on a turned photo asks "SAVE
// ROTATED IMAGE ?", whose YES writes the turn into its EXIF orientation (from 6 two turns on: 8; two
// more: 6 again); a photo without EXIF gets "NO EXIF, CAN NOT SAVE THE CHANGE." and its OK turns it back.
TEST(MediaPlayerCard, ATurnedPhotoIsSavedIntoItsExifOrientationOrTurnedBackWithoutExif) {
  std::string card = thumb_card_make("media_player.img");
  ASSERT_FALSE(card.empty());
  std::string plain = scratch_dir("media_player_plain") + "/FILE0010.JPG";
  ASSERT_EQ(host_output("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240 -frames:v 1 -pix_fmt yuvj422p " + plain +
                        " && mcopy -o -i " + card + " " + plain + " ::/DCIM/100MEDIA/ && echo ok"),
            "ok\n");
  std::vector<std::string> seen;
  std::string saved_first;
  ASSERT_TRUE(dcf_run(card, [&] {
    open_player(u"FILE0009.JPG");
    word(SHOWN);
    player_card_taken();
    g_texts.clear();
    auto save = [] {
      key(0x11);   // "SAVE ROTATED IMAGE ?"
      key(2);
      key(0x11);   // YES
    };
    key(0x0c);
    key(0x0c);
    save();
    seen.push_back("two turns: " + joined(player_card_taken()) + " asked " + std::to_string(asked(846)));
    saved_first = orientation_on(card, "FILE0009.JPG");
    for (int k = 0; k < 2; k++) key(0x0c);
    save();
    seen.push_back("two more: " + joined(player_card_taken()));
    key(3);   // the photo without EXIF
    word(SHOWN);
    key(0x0c);
    g_texts.clear();
    key(0x11);
    bool no_exif = asked(847);
    key(0x11);   // OK
    seen.push_back("no EXIF: " + joined(player_card_taken()) + " told " + std::to_string(no_exif) + " at " +
                   std::to_string(media_player().rotation));
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "two turns: turn 12288, turn 8192 asked 1",
                      "two more: turn 0, turn 4096",
                      "no EXIF: h_factor 256, open FILE0010.JPG 100, turn 4096, turn 0 told 1 at 0",
                  }));
  EXPECT_EQ(saved_first, "8\n");
  EXPECT_EQ(orientation_on(card, "FILE0009.JPG"), "6\n");
  EXPECT_EQ(orientation_on(card, "FILE0010.JPG"), "");
  EXPECT_EQ(host_output("fsck.fat -n " + card + " >/dev/null 2>&1; echo $?"), "0\n");
}

// "DELETE FILE?" left to YES, OK: the photo goes and the entry before it shows; a movie goes with its
// GPS log; a locked movie gives "THE FILE IS READ-ONLY!" and stays, shown again after OK. fsck.fat finds
// the card clean.
TEST(MediaPlayerCard, DeleteFileTakesTheEntryShownAndAMoviesGpsLog) {
  std::string card = thumb_card_make("media_player.img");
  ASSERT_FALSE(card.empty());
  std::vector<std::string> seen;
  auto delete_shown = [] {
    word(KEY + 0x26);
    key(2);
    key(0x11);   // YES
    app_card_run_words(200);
  };
  ASSERT_TRUE(dcf_run(card, [&] {
    ASSERT_TRUE(thumb_card_record_movies());
    open_player(u"FILE0009.JPG");
    word(SHOWN);
    player_card_taken();
    delete_shown();
    seen.push_back("photo: " + joined(player_card_taken()) + " at " + current());
    word(SHOWN);
    key(2);
    key(2);   // back to FILE0006
    player_card_taken();
    delete_shown();
    seen.push_back("movie: " + joined(player_card_taken()) + " at " + current());
    ASSERT_EQ(QMP_dmf_set_file_mode(MEDIA_PLAYER_LIST, u"D:\\DCIM\\100MEDIA\\FILE0005.MP4", 1), 0);
    delete_shown();
    key(0x11);   // OK of the read-only box
    seen.push_back("locked: " + joined(player_card_taken()) + " at " + current() + " app " +
                   std::to_string(app_current_id()));
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "photo: op 304 0, h_factor 256, open FILE0008.JPG 100 at FILE0008.JPG",
                      "movie: op 304 0, open FILE0005.MP4 1 at FILE0005.MP4",
                      "locked: op 304 0, open FILE0005.MP4 1 at FILE0005.MP4 app 21",
                  }));
  EXPECT_FALSE(dcf_card_has(card, "DCIM/100MEDIA/FILE0009.JPG"));
  EXPECT_FALSE(dcf_card_has(card, "DCIM/100MEDIA/FILE0006.MP4"));
  EXPECT_FALSE(dcf_card_has(card, "DCIM/100MEDIA/GPS/FILE0006.dat"));
  EXPECT_TRUE(dcf_card_has(card, "DCIM/100MEDIA/FILE0005.MP4"));
  EXPECT_TRUE(dcf_card_has(card, "DCIM/100MEDIA/GPS/FILE0005.dat"));
  EXPECT_EQ(host_output("fsck.fat -n " + card + " >/dev/null 2>&1; echo $?"), "0\n");
}
