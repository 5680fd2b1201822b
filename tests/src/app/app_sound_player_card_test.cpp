// The sound player (application 0x18) over a card of three sound recordings sox wrote (the second at
// 22050 Hz, the others at 48 kHz) and no photo, the player's opens and operations taken by the test:
// the ready word opens the current sound paused with the logo behind it, OK plays and OK again leaves,
// key 0 pauses, DOWN opens the next sound and plays on; with HDMI carrying the output the 22050 Hz
// sound is walked over; play option 1 plays the list once round from where it began and leaves;
// "DELETE FILE?" YES removes the sound from the card (mdir, fsck.fat) and the last one's leaves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dcf_card.h"
#include "player_card.h"
#include "src/app/app.h"
#include "src/app/app_pref.h"
#include "src/app/screens/app_sound_player.h"
#include "src/mw/dmf/dmf.h"
#include "tests/harness/host_shell.h"
#include "tests/harness/scratch_dir.h"

namespace {

constexpr uint32_t KEY = 0xfffe0000u, END = 0x40040001u;
constexpr app_field P_PLAY_OPTIONS{0x5c, 1};
constexpr int APP_RECORDER = 16;

std::vector<std::string>& g_log = player_card_log;

constexpr auto run_words = app_card_run_words;
constexpr auto word = app_card_word;
constexpr auto key = player_card_key;
constexpr auto taken = player_card_taken;

std::string make_card() {
  std::string card = dcf_make_card("sound_player.img", {"DCIM/100MEDIA"}, {}, "", 0);
  std::string dir = scratch_dir("sound_player_sounds");
  std::string made = host_output("cd " + dir +
                                 " && sox -D -n -r 48000 -c 1 -b 16 FILE0001.WAV synth 1 sine 440"
                                 " && sox -D -n -r 22050 -c 1 -b 16 FILE0002.WAV synth 1 sine 440"
                                 " && sox -D -n -r 48000 -c 1 -b 16 FILE0003.WAV synth 1 sine 440 && mcopy -o -i " +
                                 card + " FILE000?.WAV ::/DCIM/100MEDIA/ && echo ok");
  return made == "ok\n" ? card : "";
}

// The player current over the recorder on sound 'first', its ready word taken.
void open_player(int first) {
  ASSERT_TRUE(app_card_view([](app_device_ops& ops) {
    player_card_ops(ops);
    ops.display = player_card_hdmi_display;
  }));
  sound_player_reset();
  player_card_start(APP_SOUND_PLAYER, 1,
                    u"D:\\DCIM\\100MEDIA\\FILE000" + std::u16string(1, char16_t('0' + first)) + u".WAV");
  g_log.clear();
  player_card_ready();
}

using lines = std::vector<std::string>;

}   // namespace

TEST(SoundPlayerCard, ReadyOpensPausedOkPlaysKeyZeroPausesDownPlaysTheNextAndOkLeaves) {
  std::string card = make_card();
  ASSERT_FALSE(card.empty());
  lines ready, played, paused, next, stepped_playing;
  int app_after_ok = -1;
  uint32_t picture = 0;
  ASSERT_TRUE(dcf_run(card, [&] {
    open_player(1);
    ready = taken();
    picture = player_card_picture_shown ? player_card_picture_bitmap : 0;
    key(0x11);
    played = taken();
    key(0);
    paused = taken();
    key(3);   // paused: the next sound opened, paused
    next = taken();
    key(0x11);
    taken();
    key(3);   // playing: the next sound round the list plays on
    stepped_playing = taken();
    key(0x11);
    app_after_ok = app_current_id();
  }));
  EXPECT_EQ(ready, (lines{"open FILE0001.WAV 1", "open logo.jpg 0"}));
  EXPECT_EQ(picture, 571u) << "the sound's picture shows";
  EXPECT_EQ(played, (lines{"op 310 0"}));
  EXPECT_EQ(paused, (lines{"op 312 0"}));
  EXPECT_EQ(next, (lines{"op 304 1", "open FILE0002.WAV 1"}));
  EXPECT_EQ(stepped_playing, (lines{"op 304 1", "open FILE0003.WAV 1", "op 310 0"}));
  EXPECT_EQ(app_after_ok, APP_RECORDER);
}

// HDMI carries the output: the 22050 Hz sound is walked over. Play option 1 from the first sound: the
// end of each opens and plays the next, and the end of the last, round to the first, leaves.
TEST(SoundPlayerCard, OverHdmiA22kHzSoundIsSkippedAndPlayOptionOnePlaysTheListOnce) {
  std::string card = make_card();
  ASSERT_FALSE(card.empty());
  lines stepped, ends;
  int app_after = -1;
  ASSERT_TRUE(dcf_run(card, [&] {
    open_player(1);
    status_set(S_VOUT_TYPE, 2);
    taken();
    key(3);
    stepped = taken();
    status_set(S_VOUT_TYPE, 0);
    key(2);   // back to the first (the 22050 Hz one is playable on the panel)
    key(2);
    pref_set(P_PLAY_OPTIONS, 1);
    key(0x11);
    taken();
    for (int k = 0; k < 3 && app_current_id() == APP_SOUND_PLAYER; k++) word(END);
    ends = taken();
    app_after = app_current_id();
  }));
  EXPECT_EQ(stepped, (lines{"op 304 1", "open FILE0003.WAV 1"}));
  EXPECT_EQ(ends, (lines{"op 304 1", "open FILE0002.WAV 1", "op 310 0", "op 304 1", "open FILE0003.WAV 1", "op 310 0",
                         "op 304 1", "op 304 1"}));
  EXPECT_EQ(app_after, APP_RECORDER);
}

// "DELETE FILE?" (key 0x26), left to YES, OK: the sound goes from the card; deleting the others the
// same way, the last one's delete leaves the player. fsck.fat finds the card clean.
TEST(SoundPlayerCard, DeleteFileYesRemovesTheSoundAndTheLastLeavesThePlayer) {
  std::string card = make_card();
  ASSERT_FALSE(card.empty());
  std::vector<int> amounts;
  int app_after = -1;
  ASSERT_TRUE(dcf_run(card, [&] {
    open_player(2);
    for (int k = 0; k < 3; k++) {
      word(KEY + 0x26);
      key(2);
      key(0x11);   // YES
      run_words(200);
      amounts.push_back(QMP_dmf_get_file_amount(1));
    }
    app_after = app_current_id();
  }));
  EXPECT_EQ(amounts, (std::vector<int>{2, 1, 0}));
  EXPECT_EQ(app_after, APP_RECORDER);
  std::string left = dcf_mdir_names(card, "DCIM/100MEDIA");
  EXPECT_EQ(left.find("WAV"), std::string::npos) << left;
  EXPECT_EQ(host_output("fsck.fat -n " + card + " >/dev/null 2>&1; echo $?"), "0\n");
}

// HDMI plugged while the 22050 Hz sound is open: it pauses behind "AUDIO STREAM NOT SUPPORTED.";
// HDMI removed before its OK stops the sound and leaves the player.
TEST(SoundPlayerCard, HdmiRemovedBeforeTheNotSupportedBoxsOkStopsTheSoundAndLeaves) {
  std::string card = make_card();
  ASSERT_FALSE(card.empty());
  lines plugged, removed;
  uint32_t state = 0;
  int app_after = -1;
  ASSERT_TRUE(dcf_run(card, [&] {
    open_player(2);
    key(0x11);   // play
    taken();
    player_card_hdmi(true);
    plugged = taken();
    state = app_table[APP_SOUND_PLAYER]->state;
    player_card_hdmi(false);
    removed = taken();
    app_after = app_current_id();
  }));
  EXPECT_EQ(plugged, (lines{"op 312 0"}));
  EXPECT_TRUE(state & 0x8);
  ASSERT_FALSE(removed.empty());
  EXPECT_EQ(removed.front(), "op 304 1");
  EXPECT_EQ(app_after, APP_RECORDER);
}
