// The music player (application 0x1a) over a card whose AUDIO folder holds three sounds sox wrote (the
// second at 22050 Hz), a lyric file beside the first, a text file and a sound whose name is 55
// characters long; the player's opens and operations, its play time, the lyric slot's texts and the
// volume bar's drawing taken by the test. The AUDIO list counts the three; the lyric line follows the
// play time by the file's tags; a held volume key steps by 4 every half second up to 64 and the bar
// hides 5 s after the release; over HDMI the 22050 Hz sound is walked over; "DELETE FILE?" YES removes
// the sound from the card (mdir, fsck.fat) and the last one's delete leaves the player.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dcf_card.h"
#include "player_card.h"
#include "src/app/app.h"
#include "src/app/app_pref.h"
#include "src/app/screens/app_audio_list.h"
#include "src/app/screens/app_music_player.h"
#include "src/app/ui/app_list_view.h"
#include "src/drivers/periph/key_input.h"
#include "src/storage/ff.h"
#include "tests/harness/host_shell.h"
#include "tests/harness/scratch_dir.h"

namespace {

constexpr uint32_t KEY = 0xfffe0000u, RELEASE = 0xfffea000u, SHOW = 0xB500000Cu, HIDE = 0xB500000Du;
constexpr int APP_RECORDER = 16;
const std::string LONG_NAME = std::string(51, 'b') + ".WAV";   // 55 characters

std::vector<std::string>& g_log = player_card_log;
int32_t g_time_ms;   // the player's play time
int32_t play_time() { return g_time_ms; }
std::vector<std::u16string> g_lyrics;   // the texts written into the lyric slot
int32_t set_string(uint32_t, uint32_t slot, const char16_t* text) {
  if (slot == 604) g_lyrics.push_back(text);
  return 0;
}
struct drawn {
  uint32_t cmd, object, ms;
};
std::vector<drawn> g_bar;   // shows and hides of the volume bar's objects
int32_t graphics(uint32_t cmd, uintptr_t a, uintptr_t b) {
  player_card_graphics(cmd, a, b);
  if ((cmd == SHOW || cmd == HIDE) && (b == 114 || b == 115)) {
    SYSTIM now = 0;
    get_tim(&now);
    g_bar.push_back({cmd, uint32_t(b), uint32_t(now)});
  }
  return 0;
}

constexpr auto run_words = app_card_run_words;
constexpr auto word = app_card_word;
constexpr auto key = player_card_key;
constexpr auto taken = player_card_taken;

std::string make_card() {
  std::string card = dcf_make_card("music_player.img", {"DCIM/100MEDIA", "AUDIO"}, {}, "", 0);
  std::string dir = scratch_dir("music_player_sounds");
  std::string made =
      host_output("cd " + dir +
                  " && sox -D -n -r 48000 -c 1 -b 16 A1.WAV synth 1 sine 440"
                  " && sox -D -n -r 22050 -c 1 -b 16 A2.WAV synth 1 sine 440"
                  " && sox -D -n -r 44100 -c 1 -b 16 A3.WAV synth 1 sine 440 && cp A1.WAV " +
                  LONG_NAME +
                  " && printf '[ar:x]\\n[00:05.20]Hello\\n[1:05.20]No\\n[00:07.00][00:09.00]Hi\\n' > A1.lrc"
                  " && echo text > NOTES.TXT && mcopy -o -i " +
                  card + " A1.WAV A1.lrc A2.WAV NOTES.TXT " + LONG_NAME + " A3.WAV ::/AUDIO/ && echo ok");
  return made == "ok\n" ? card : "";
}

// The player current over the recorder on the AUDIO list's entry 'first', its ready word taken.
void open_player(int first) {
  ASSERT_TRUE(app_card_view([](app_device_ops& ops) {
    player_card_ops(ops);
    ops.play_time = play_time;
    ops.set_string = set_string;
    ops.graphics = graphics;
    ops.display = player_card_hdmi_display;
  }));
  music_player_reset();
  g_time_ms = 0;
  audio_list_set_cur(first);
  player_card_start(APP_MUSIC_PLAYER, 0, u"");
  g_log.clear();
  player_card_ready();
}

std::string narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

}   // namespace

TEST(AudioListCard, CountsTheSoundsWithNamesUpTo54CharactersAndStepsRoundTheList) {
  std::string card = make_card();
  ASSERT_FALSE(card.empty());
  int count = -1, past = 0, readonly = -1;
  std::vector<std::string> names, stepped;
  ASSERT_TRUE(dcf_run(card, [&] {
    ASSERT_TRUE(app_card_view(player_card_ops));
    audio_list_reset();
    count = audio_list_count();
    char16_t path[AUDIO_LIST_PATH];
    for (int k = 0; k < 3; k++) {
      audio_list_get(path, k);
      names.push_back(narrow(path));
    }
    past = audio_list_get(path, 3);
    audio_list_set_cur(2);
    audio_list_next(path);
    stepped.push_back(narrow(path));
    audio_list_prev(path);
    stepped.push_back(narrow(path));
    app_wide_names wide;
    ff_chmod_path(u"D:\\AUDIO\\A3.WAV", 0x01);
    audio_list_is_readonly(u"D:\\AUDIO\\A3.WAV", &readonly);
  }));
  EXPECT_EQ(count, 3);
  EXPECT_EQ(names, (std::vector<std::string>{"D:\\AUDIO\\A1.WAV", "D:\\AUDIO\\A2.WAV", "D:\\AUDIO\\A3.WAV"}));
  EXPECT_LT(past, 0);
  EXPECT_EQ(stepped, (std::vector<std::string>{"D:\\AUDIO\\A1.WAV", "D:\\AUDIO\\A3.WAV"}));
  EXPECT_EQ(readonly, 1);
}

// Playing from 0: no line before the first tag's 5.2 s, "Hello" from it, and from 7 s the empty line
// of the two tags written back to back; "[ar:x]" and "[1:05.20]" time nothing.
TEST(MusicPlayerCard, TheLyricLineFollowsThePlayTimeByTheFilesTags) {
  std::string card = make_card();
  ASSERT_FALSE(card.empty());
  std::vector<std::string> ready;
  std::vector<std::u16string> at_5_0, at_5_5, at_7_5;
  uint32_t picture = 0;
  ASSERT_TRUE(dcf_run(card, [&] {
    open_player(0);
    ready = taken();
    picture = player_card_picture_shown ? player_card_picture_bitmap : 0;
    g_lyrics.clear();
    key(0x11);   // play
    g_time_ms = 5000;
    run_words(300);
    at_5_0 = g_lyrics;
    g_time_ms = 5500;
    run_words(300);
    at_5_5 = g_lyrics;
    g_time_ms = 7500;
    run_words(300);
    at_7_5 = g_lyrics;
  }));
  EXPECT_EQ(ready, (std::vector<std::string>{"open A1.WAV 1", "open logo.jpg 0"}));
  EXPECT_EQ(picture, 571u) << "the sound's picture shows";
  EXPECT_TRUE(at_5_0.empty());
  EXPECT_EQ(at_5_5, std::vector<std::u16string>{u"Hello"});
  EXPECT_EQ(at_7_5, (std::vector<std::u16string>{u"Hello", u""}));
}

// Volume up held from 40: 44 at the press, then 4 more every tick of timer 2 (500 ms) up to 64; the
// bar shows while held and hides 5 s after the release; a press within the 5 s cancels the hide. The
// remote's key, which posts no release, steps once a press.
TEST(MusicPlayerCard, AHeldVolumeKeyStepsByFourEveryHalfSecondToSixtyFourAndTheBarHidesFiveSecondsAfter) {
  std::string card = make_card();
  ASSERT_FALSE(card.empty());
  std::vector<int> volumes, remote;
  uint32_t released = 0, hidden = 0, hides_after_repress = 0, remote_hidden = 0;
  ASSERT_TRUE(dcf_run(card, [&] {
    open_player(0);
    pref_set(P_VOLUME, 40);
    app_handle_word(KEY + 8);
    volumes.push_back(int(pref_get(P_VOLUME)));
    for (int k = 0; k < 6; k++) {
      run_words(500);
      volumes.push_back(int(pref_get(P_VOLUME)));
    }
    SYSTIM now = 0;
    get_tim(&now);
    released = uint32_t(now);
    g_bar.clear();
    word(RELEASE + 8);
    run_words(5500);
    for (const drawn& d : g_bar)
      if (d.cmd == HIDE && d.object == 114) hidden = d.ms;
    // Pressed and let go again, then pressed within the 5 s: no hide comes.
    word(KEY + 9);
    word(RELEASE + 9);
    run_words(3000);
    g_bar.clear();
    word(KEY + 9);
    run_words(3000);
    for (const drawn& d : g_bar) hides_after_repress += d.cmd == HIDE && d.object == 114;
    word(RELEASE + 9);
    // The remote's key posts no release (its repeat frames press it again): one step a press, the bar
    // hidden 5 s after the last.
    pref_set(P_VOLUME, 40);
    ir_key_active = 1;
    for (int k = 0; k < 2; k++) {
      word(KEY + 8);
      run_words(1500);
      remote.push_back(int(pref_get(P_VOLUME)));
    }
    g_bar.clear();
    run_words(4000);
    ir_key_active = 0;
    for (const drawn& d : g_bar) remote_hidden += d.cmd == HIDE && d.object == 114;
  }));
  EXPECT_EQ(volumes, (std::vector<int>{44, 48, 52, 56, 60, 64, 64}));
  EXPECT_EQ(remote, (std::vector<int>{44, 48})) << "the remote's key, twice";
  EXPECT_EQ(remote_hidden, 1u);
  ASSERT_GT(hidden, 0u);
  EXPECT_NEAR(double(hidden - released), 5000, 520);
  EXPECT_EQ(hides_after_repress, 0u);
}

// Over HDMI DOWN from the first sound walks over the 22050 Hz one. "DELETE FILE?" YES (the async
// delete's end awaited) removes the sound shown; the last entry deleted, the one before it is opened; a
// read-only sound is kept ("THE FILE IS READ-ONLY!", OK opens it again); the last sound's delete leaves
// the player.
TEST(MusicPlayerCard, OverHdmiA22kHzSoundIsSkippedAndDeleteFileYesRemovesTheSoundUntilTheLastLeaves) {
  std::string card = make_card();
  ASSERT_FALSE(card.empty());
  std::vector<std::string> stepped, after_delete, after_locked;
  std::vector<int> counts;
  int app_after = -1;
  ASSERT_TRUE(dcf_run(card, [&] {
    open_player(0);
    status_set(S_VOUT_TYPE, 2);
    taken();
    key(3);
    stepped = taken();
    status_set(S_VOUT_TYPE, 0);
    app_wide_names wide;   // the test's own chmod calls
    auto delete_shown = [&] {
      word(KEY + 0x26);
      key(2);
      key(0x11);   // YES
      run_words(500);
      counts.push_back(audio_list_count());
    };
    delete_shown();   // A3
    after_delete = taken();
    ff_chmod_path(u"D:\\AUDIO\\A2.WAV", 0x01);
    delete_shown();   // A2, read-only
    key(0x11);        // OK
    after_locked = taken();
    ff_chmod_path(u"D:\\AUDIO\\A2.WAV", 0x00);
    delete_shown();   // A2
    delete_shown();   // A1, the last
    app_after = app_current_id();
  }));
  EXPECT_EQ(stepped, (std::vector<std::string>{"op 304 1", "open A3.WAV 1"}));
  EXPECT_EQ(counts, (std::vector<int>{2, 2, 1, 0}));
  ASSERT_FALSE(after_delete.empty());
  EXPECT_EQ(after_delete.back(), "open A2.WAV 1");
  ASSERT_FALSE(after_locked.empty());
  EXPECT_EQ(after_locked.back(), "open A2.WAV 1");
  EXPECT_EQ(app_after, APP_RECORDER);
  std::string left = dcf_mdir_names(card, "AUDIO");
  for (const char* gone : {"A1.WAV", "A2.WAV", "A3.WAV"}) EXPECT_EQ(left.find(gone), std::string::npos) << left;
  EXPECT_NE(left.find(LONG_NAME), std::string::npos) << left;
  EXPECT_NE(left.find("A1.lrc"), std::string::npos) << left;
  EXPECT_EQ(host_output("fsck.fat -n " + card + " >/dev/null 2>&1; echo $?"), "0\n");
}

// HDMI plugged while the 22050 Hz sound plays: it pauses and "AUDIO STREAM NOT SUPPORTED." opens
// (the menu key goes nowhere meanwhile); its OK leaves the player.
TEST(MusicPlayerCard, HdmiPluggedUnderA22kHzSoundPausesItBehindTheNotSupportedBoxWhoseOkLeaves) {
  std::string card = make_card();
  ASSERT_FALSE(card.empty());
  std::vector<std::string> plugged;
  uint32_t state = 0;
  int app_after_menu = -1, app_after_ok = -1;
  ASSERT_TRUE(dcf_run(card, [&] {
    open_player(1);
    key(0x11);   // play
    taken();
    player_card_hdmi(true);
    plugged = taken();
    state = app_table[APP_MUSIC_PLAYER]->state;
    key(0x10);
    app_after_menu = app_current_id();
    key(0x11);   // OK
    app_after_ok = app_current_id();
  }));
  EXPECT_NE(std::find(plugged.begin(), plugged.end(), "op 312 0"), plugged.end());
  EXPECT_TRUE(state & 0x8);
  EXPECT_EQ(app_after_menu, APP_MUSIC_PLAYER);
  EXPECT_EQ(app_after_ok, APP_RECORDER);
}

// The music list (application 28) by its keys over the AUDIO list: its ready word draws one page of
// the three sounds around the current one, DOWN past the last wraps to the first, OK hands it to the
// music player, whose OK while playing comes back. Again in the list: "DELETE FILE?" YES deletes the highlighted sound
// through the asynchronous delete; ALL and YES delete every sound but the read-only one, the lyric and text files
// staying (mdir, fsck.fat).
TEST(MusicListCard, KeysListTheAudioFolderPlayTheCurrentSoundAndDeleteOneOrAll) {
  std::string card = make_card();
  ASSERT_FALSE(card.empty());
  ASSERT_EQ(host_output("mattrib -i " + card + " +r ::/AUDIO/A3.WAV && echo ok"), "ok\n");
  int rows = -1, after_wrap = -1, app_after_ok = -1, app_after_back = -1;
  std::vector<std::string> names;
  std::vector<int> counts;
  constexpr uint32_t K_DOWN = 0x01, K_LEFT = 0x02, K_OK = 0x11, K_DELETE = 0x26;
  ASSERT_TRUE(dcf_run(card, [&] {
    ASSERT_TRUE(app_card_view(player_card_ops));
    app_list_view_reset();
    music_player_reset();
    audio_list_set_cur(2);
    player_card_start(APP_MUSIC_LIST, 0, u"");
    player_card_ready();
    rows = app_list().rows;
    for (int r = 0; r < rows; r++) names.push_back(narrow(app_list().names[r]));
    key(K_DOWN);
    after_wrap = audio_list_cur_index();
    key(K_OK);
    app_after_ok = app_current_id();
    player_card_ready();   // the player's mode
    key(K_OK);             // plays
    key(K_OK);             // and leaves, back to the list
    player_card_ready();
    app_after_back = app_current_id();
    key(K_DELETE);
    key(K_LEFT);   // NO -> YES
    key(K_OK);
    run_words(500);
    counts.push_back(audio_list_count());
    key(K_DELETE);
    key(K_LEFT);
    key(K_LEFT);   // ALL
    key(K_OK);
    key(K_LEFT);   // NO -> YES
    key(K_OK);
    run_words(500);
    counts.push_back(audio_list_count());
  }));
  EXPECT_EQ(rows, 3);
  EXPECT_EQ(names, (std::vector<std::string>{"D:\\AUDIO\\A1.WAV", "D:\\AUDIO\\A2.WAV", "D:\\AUDIO\\A3.WAV"}));
  EXPECT_EQ(after_wrap, 0);
  EXPECT_EQ(app_after_ok, APP_MUSIC_PLAYER);
  EXPECT_EQ(app_after_back, APP_MUSIC_LIST);
  EXPECT_EQ(counts, (std::vector<int>{2, 1}));
  std::string left = dcf_mdir_names(card, "AUDIO");
  for (const char* gone : {"A1.WAV", "A2.WAV"}) EXPECT_EQ(left.find(gone), std::string::npos) << left;
  for (const char* kept : {"A3.WAV", "A1.lrc", "NOTES.TXT"}) EXPECT_NE(left.find(kept), std::string::npos) << left;
  EXPECT_EQ(host_output("fsck.fat -n " + card + " >/dev/null 2>&1; echo $?"), "0\n");
}
