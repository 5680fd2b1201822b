// The image player (application 0x17) over a card of five photos of ffmpeg's (the second, third and
// fourth turned by EXIF orientations 6, 3 and 8), the photo player's opens taken by the test, which
// answers each as shown: UP and DOWN round the list with each photo's turn in the open's mode, one
// photo asked for at a time; the slide show a photo every five seconds (faded in), once round to the first
// unless the repeat preference is set; "DELETE FILE?" YES on the card (mdir, fsck.fat), a locked photo
// kept, and the last photo's delete leaving the player.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dcf_card.h"
#include "player_card.h"
#include "src/app/app.h"
#include "src/app/app_pref.h"
#include "src/app/screens/app_image_player.h"
#include "src/mw/dmf/dmf.h"
#include "src/system/hmsg.h"
#include "tests/harness/host_shell.h"
#include "tests/harness/scratch_dir.h"

namespace {

constexpr uint32_t KEY = 0xfffe0000u, SHOWN = 0x40040008u;
constexpr app_field P_SLIDE_REPEAT{0x7a, 1};
constexpr int APP_RECORDER = 16;

struct opened {
  std::string name;
  int32_t mode;
  uint32_t ms;   // the system time of the open
};
std::vector<opened> g_opens;
bool g_answer = true;   // the player reports each photo shown
int32_t open(const char16_t* path, int32_t mode) {
  SYSTIM now = 0;
  get_tim(&now);
  g_opens.push_back({player_card_name(path), mode, uint32_t(now)});
  if (g_answer) hmsg_post(SHOWN);
  return 0;
}

constexpr auto run_words = app_card_run_words;
constexpr auto word = app_card_word;
constexpr auto key = player_card_key;
std::string names() {
  std::string out;
  for (const opened& o : g_opens) out += o.name.substr(7, 1);
  return out;
}
// The player's fades since the last look.
std::string fades() {
  std::string out;
  for (const std::string& s : player_card_taken())
    if (s.rfind("fade ", 0) == 0) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// FILE0001.JPG ... FILE0005.JPG, each with an EXIF orientation (1, 6, 3, 8, 1) and ISO speed (100, 400,
// 6400, 125, 50).
std::string make_card() {
  std::string card = dcf_make_card("image_player.img", {"DCIM/100MEDIA"}, {}, "", 0);
  std::string dir = scratch_dir("image_player_photos");
  // One exiftool run writes the five (a command each, -execute between them): a write of the ISO speed
  // loads every maker note's tables (the tag is in many), a third of a second each time.
  const int tags[][2] = {{1, 100}, {6, 400}, {3, 6400}, {8, 125}, {1, 50}};
  std::string copies, writes;
  for (int k = 1; k <= 5; k++) {
    const std::string name = "FILE000" + std::to_string(k) + ".JPG";
    copies += " && cp p.jpg " + name;
    writes += std::string(k > 1 ? " -execute" : "") + " -Orientation=" + std::to_string(tags[k - 1][0]) +
              " -ISO=" + std::to_string(tags[k - 1][1]) + " " + name;
  }
  std::string made = host_output(
      "cd " + dir + " && ffmpeg -v error -y -f lavfi -i testsrc=size=320x240 -frames:v 1 -pix_fmt yuvj422p p.jpg" +
      copies + " && exiftool" + writes + " -common_args -q -overwrite_original -n && mcopy -o -i " + card +
      " FILE000?.JPG ::/DCIM/100MEDIA/ && echo ok");
  return made == "ok\n" ? card : "";
}

// The player current over the recorder on photo 'first', its ready word taken.
void open_player(int first) {
  ASSERT_TRUE(app_card_view([](app_device_ops& ops) {
    player_card_ops(ops);
    ops.play_open = open;
  }));
  image_player_reset();
  player_card_start(APP_IMAGE_PLAYER, 0,
                    u"D:\\DCIM\\100MEDIA\\FILE000" + std::u16string(1, char16_t('0' + first)) + u".JPG");
  g_opens.clear();
  g_answer = true;
  player_card_ready();
}

bool clean(const std::string& card) {
  return host_output("fsck.fat -n " + card + " >/dev/null 2>&1; echo $?") == "0\n";
}

}   // namespace

TEST(ImagePlayerCard, UpAndDownGoRoundTheListOnePhotoAtATimeEachTurnedByItsOrientation) {
  std::string card = make_card();
  ASSERT_FALSE(card.empty());
  std::string stepped, refused, iso_icons;
  std::vector<int32_t> modes;
  ASSERT_TRUE(dcf_run(card, [&] {
    open_player(4);
    iso_icons = std::to_string(status_get({0xd0, 1}));
    for (uint32_t k : {3u, 3u, 3u, 2u, 2u}) {   // DOWN to 5, round to 1, to 2; UP back to 1, round to 5
      key(k);
      iso_icons += " " + std::to_string(status_get({0xd0, 1}));
    }
    stepped = names();
    for (const opened& o : g_opens) modes.push_back(o.mode);
    // A photo not yet shown: no other is asked for.
    g_opens.clear();
    g_answer = false;
    key(3);
    key(3);
    refused = names();
  }));
  EXPECT_EQ(stepped, "451215");
  EXPECT_EQ(iso_icons, "0 1 2 4 2 1") << "the ISO icon's index of each photo's EXIF speed (125 none)";
  // Zoom 100 with the turn of each photo's orientation: 8 gives 0x2000, 6 0x1000, 1 none.
  EXPECT_EQ(modes, (std::vector<int32_t>{0x2064, 100, 100, 0x1064, 100, 100}));
  EXPECT_EQ(refused, "1");
}

// OK starts the show at the photo shown; each tick of timer 5 shows the next, so five photos come
// 5 s apart, and the show ends on the first once round: nothing more is opened, and UP and DOWN,
// ignored during the show, work again. With the repeat preference the show goes on round.
TEST(ImagePlayerCard, TheSlideShowShowsEachPhotoOnceFiveSecondsApartAndStopsOnTheFirst) {
  std::string card = make_card();
  ASSERT_FALSE(card.empty());
  std::string once, during_keys, after_keys, repeated, fades_once, fades_left;
  std::vector<uint32_t> gaps;
  ASSERT_TRUE(dcf_run(card, [&] {
    open_player(2);
    g_opens.clear();
    fades();
    key(0x11);
    run_words(7000);
    key(3);   // during the show: nothing
    during_keys = names();
    run_words(20000);
    run_words(11000);   // two more ticks' time: the show has ended
    once = names();
    fades_once = fades();
    for (size_t k = 1; k < g_opens.size(); k++) gaps.push_back(g_opens[k].ms - g_opens[k - 1].ms);
    g_opens.clear();
    key(3);
    after_keys = names();
    pref_set(P_SLIDE_REPEAT, 1);
    g_opens.clear();
    key(0x11);
    run_words(30500);
    repeated = names();
    fades();
    // Left while the show runs: its fade cleared without a decode.
    app_current()->switch_to(APP_RECORDER);
    run_words(50);
    fades_left = fades();
  }));
  EXPECT_EQ(fades_once, "fade 255 1000, fade 0 0") << "the show's fade, cleared at its end";
  EXPECT_EQ(fades_left, "fade -1 -1");
  EXPECT_EQ(during_keys, "23");
  EXPECT_EQ(once, "234512");
  ASSERT_EQ(gaps.size(), 5u);
  for (size_t k = 1; k < gaps.size(); k++) EXPECT_NEAR(gaps[k], 5000, 20) << "photo " << k;
  EXPECT_EQ(after_keys, "3");
  EXPECT_EQ(repeated, "3451234");
}

// "DELETE FILE?" (the delete key), left to YES, OK: the photo goes from the card and the database's
// current one is shown; a locked photo gives "THE FILE IS READ-ONLY!", stays, and is shown again after
// OK; deleting the only photo left sends the player back to the recorder. fsck.fat finds the card clean.
TEST(ImagePlayerCard, DeleteFileYesRemovesThePhotoKeepsALockedOneAndTheLastLeavesThePlayer) {
  std::string card = make_card();
  ASSERT_FALSE(card.empty());
  std::string after_delete, after_locked;
  int app_after_locked = -1, app_after_last = -1, locked = -1, left_after_locked = -1;
  auto delete_shown = [] {
    word(KEY + 0x0e);
    key(2);
    key(0x11);   // YES
    run_words(200);
  };
  ASSERT_TRUE(dcf_run(card, [&] {
    open_player(2);
    g_opens.clear();
    delete_shown();
    after_delete = names();
    locked = QMP_dmf_set_file_mode(0, u"D:\\DCIM\\100MEDIA\\FILE0001.JPG", 1);
    g_opens.clear();
    delete_shown();
    key(0x11);   // OK
    after_locked = names();
    app_after_locked = app_current_id();
    left_after_locked = QMP_dmf_get_file_amount(0);
    // The others deleted behind the player, the locked one unlocked and deleted last.
    for (int k : {3, 4, 5}) {
      std::u16string p = u"D:\\DCIM\\100MEDIA\\FILE000" + std::u16string(1, char16_t('0' + k)) + u".JPG";
      QMP_dmf_del_file(0, p.c_str());
    }
    QMP_dmf_set_file_mode(0, u"D:\\DCIM\\100MEDIA\\FILE0001.JPG", 0);
    delete_shown();
    app_after_last = app_current_id();
  }));
  EXPECT_EQ(after_delete, "1");
  EXPECT_GE(locked, 0);
  EXPECT_EQ(after_locked, "1") << "the locked photo shown again";
  EXPECT_EQ(app_after_locked, APP_IMAGE_PLAYER);
  EXPECT_EQ(left_after_locked, 4) << "the locked photo kept";
  EXPECT_EQ(app_after_last, APP_RECORDER);
  std::string left = dcf_mdir_names(card, "DCIM/100MEDIA");
  EXPECT_EQ(left.find("JPG"), std::string::npos) << left;
  EXPECT_TRUE(clean(card));
}
