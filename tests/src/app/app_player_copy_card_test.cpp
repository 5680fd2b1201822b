// The video player's copy key on a camera with the media-file manager over a card that mtools filled:
// the current clip and its GPS data file land in the same folders of the internal drive A:, equal to
// the card's (md5); a read-only clip and one larger than A:'s free space open the player's dialog
// with their notice and copy nothing.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app_card_view.h"
#include "dcf_card.h"
#include "fat_image.h"
#include "mw_card.h"
#include "src/app/app.h"
#include "src/app/app_pref.h"
#include "src/app/app_standins.h"
#include "src/app/ui/app_player_services.h"
#include "src/system/hmsg.h"

namespace {

const std::string DIR = "DCIM/100MEDIA/";
constexpr hmsg_code_t DONE = 0x40060000u;

std::vector<uintptr_t> g_titles;   // the strings bound to any object
int32_t record_graphics(uint32_t cmd, uintptr_t, uintptr_t b) {
  if (cmd == 0xB5000010u) g_titles.push_back(b);
  return 0;
}
int32_t g_free_kb = -1;   // -1: the drives' own
int32_t (*g_real_free)(char);
int32_t free_kb(char letter) { return g_free_kb >= 0 ? g_free_kb : g_real_free(letter); }

void on_card() {
  ASSERT_TRUE(app_card_view([](app_device_ops& ops) {
    g_real_free = ops.free_space_kb;
    ops.graphics = record_graphics;
    ops.free_space_kb = free_kb;
  }));
  player_services_reset();
}
// Words of the application queue until 'word' comes (true) or a few seconds pass.
bool wait_for(hmsg_code_t word) {
  for (int n = 0; n < 100; n++) {
    hmsg_code_t w = 0;
    if (hmsg_trcv(&w, 100) == E_OK && w == word) return true;
  }
  return false;
}
bool bound(uintptr_t string) {
  for (uintptr_t t : g_titles)
    if (t == string) return true;
  return false;
}

TEST(PlayerCopyCard, TheClipAndItsGpsDataLandOnTheOtherDriveAndRefusalsCopyNothing) {
  std::string card = dcf_make_card("player_copy.img", {},
                                   {DIR + "FILE0001.MP4", DIR + "GPS/FILE0001.dat", DIR + "FILE0002.MP4",
                                    DIR + "GPS/FILE0002.dat", DIR + "FILE0003.MP4"},
                                   "", 0);
  ASSERT_FALSE(card.empty());
  ASSERT_EQ(run_cmd("mattrib -i '" + card + "' +r '::/" + DIR + "FILE0002.MP4'"), 0);
  std::string clip, gps, none_read_only, none_space;
  bool done = false, read_only = false, no_space = false;
  ASSERT_TRUE(dcf_run(card, [&] {
    on_card();
    QMP_dmf_set_cur_file(2, u"D:\\DCIM\\100MEDIA\\FILE0001.MP4");
    player_copy_to_other_drive();
    done = wait_for(DONE);
    clip = mw_md5(mw_camera_file(u"A:\\DCIM\\100MEDIA\\FILE0001.MP4"));
    gps = mw_md5(mw_camera_file(u"A:\\DCIM\\100MEDIA\\GPS\\FILE0001.dat"));
    // The read-only clip: its notice, nothing copied.
    g_titles.clear();
    QMP_dmf_set_cur_file(2, u"D:\\DCIM\\100MEDIA\\FILE0002.MP4");
    player_copy_to_other_drive();
    read_only = bound(PLAYER_STR_READ_ONLY) && !bound(PLAYER_STR_NO_SPACE);
    player_close_dialog();
    none_read_only = mw_md5(mw_camera_file(u"A:\\DCIM\\100MEDIA\\FILE0002.MP4")) +
                     mw_md5(mw_camera_file(u"A:\\DCIM\\100MEDIA\\GPS\\FILE0002.dat"));
    // A clip of 1 KB against A: with no space left.
    g_titles.clear();
    g_free_kb = 0;
    QMP_dmf_set_cur_file(2, u"D:\\DCIM\\100MEDIA\\FILE0003.MP4");
    player_copy_to_other_drive();
    no_space = bound(PLAYER_STR_NO_SPACE);
    none_space = mw_md5(mw_camera_file(u"A:\\DCIM\\100MEDIA\\FILE0003.MP4"));
  }));
  EXPECT_TRUE(done);
  EXPECT_EQ(clip, dcf_card_md5(card, DIR + "FILE0001.MP4"));
  EXPECT_EQ(gps, dcf_card_md5(card, DIR + "GPS/FILE0001.dat"));
  EXPECT_FALSE(clip.empty());
  EXPECT_TRUE(read_only);
  EXPECT_TRUE(no_space);
  EXPECT_EQ(none_read_only, mw_md5({}) + mw_md5({}));
  EXPECT_EQ(none_space, mw_md5({}));
}

}   // namespace
