// The simple video player (application 0x19) over playlists of the grid's card (movies the camera's
// muxer wrote), the player's opens, operations, time and item look-ups taken by the test: the ready
// word opens the playlist standing paused at the entries page's cursor, the short names on their
// lines; DOWN and UP scan at doubled and halved speeds within x4 and 1/64, key 1 reverses, OK returns a
// scan to normal speed and, playing at it, leaves; key 0 pauses and, paused, steps a frame backwards
// in the direction played; the capture key takes a still of the paused picture (pausing a playing one
// first) or is refused on a protected card; the time tick follows the entry playing with the cursor
// and the entry's name; the playlist's end by play option 1 goes through the registry and leaves when
// it comes back to the start; deleting an entry plays on at the cursor, deleting the only one removes
// the playlist file.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "dcf_card.h"
#include "player_card.h"
#include "src/app/app.h"
#include "src/app/app_pref.h"
#include "src/app/screens/app_simple_player.h"
#include "src/app/screens/app_thumb_view.h"
#include "src/mw/mw_api.h"
#include "tests/harness/host_shell.h"
#include "thumb_card.h"

namespace {

constexpr uint32_t KEY = 0xfffe0000u, END_OF_PLAYLIST = 0x40040001u, TICKER_ON = 0x40040003u;
constexpr int APP_THUMBS = 0x1b;
constexpr app_field P_PLAY_OPTIONS{0x5c, 1};
constexpr auto word = app_card_word;
constexpr auto key = player_card_key;
uintptr_t w(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The player's time and the item it answers for it (with that item's first file).
int32_t g_time_ms, g_item;
std::u16string g_item_name;
int32_t play_time() { return g_time_ms; }
int32_t item_at(int32_t, char16_t* name) {
  if (name) std::copy(g_item_name.begin(), g_item_name.end() + 1, name);
  return g_item;
}
int32_t capture(uint32_t mode) {
  player_card_log.push_back("still " + std::to_string(mode));
  return 0;
}
std::map<uint32_t, std::u16string> g_slots;
std::map<uint32_t, uint32_t> g_bound;
int32_t set_string(uint32_t, uint32_t slot, const char16_t* text) {
  g_slots[slot] = text;
  return 0;
}
int32_t graphics(uint32_t cmd, uintptr_t a, uintptr_t b) {
  if (cmd == 0xB5000010u) g_bound[uint32_t(a)] = uint32_t(b);
  return player_card_graphics(cmd, a, b);
}
std::string narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }
// The names on their lines: the playlist's (object 68) and the entry's (69).
std::string names() { return narrow(g_slots[g_bound[68]]) + " " + narrow(g_slots[g_bound[69]]); }

std::u16string movie(int n) { return u"D:\\DCIM\\100MEDIA\\FILE000" + std::u16string(1, char16_t(u'0' + n)) + u".MP4"; }
// A new playlist of the registry holding the movies, left current; its name.
std::u16string make_playlist(std::initializer_list<int> movies) {
  char16_t name[128] = {};
  EXPECT_EQ(QMP_plist_cmd022(w(name)), 0);
  EXPECT_EQ(QMP_plist_cmd027(w(name)), 0);
  for (int n : movies) EXPECT_EQ(QMP_plist_cmd030(w(name), 0, w(movie(n).c_str()), 0), 0) << n;
  QMP_plist_cmd028(0, 0);
  return name;
}
// The player current over the grid on playlist 'list' with the entries page's cursor at 'cursor', its
// ready word taken.
void open_player(const std::u16string& list, int32_t cursor) {
  ASSERT_TRUE(app_card_view([](app_device_ops& ops) {
    player_card_ops(ops);
    ops.play_time = play_time;
    ops.play_item_at_time = item_at;
    ops.play_capture_still = capture;
    ops.set_string = set_string;
    ops.graphics = graphics;
  }));
  simple_player_reset();
  QMP_plist_cmd013(w(list.c_str()));
  status_set(S_THUMB_APP, APP_THUMBS);
  thumb_page_of(THUMB_KIND_ENTRIES)->cursor = cursor;
  player_card_start(APP_SIMPLE_PLAYER, 2, u"");
  player_card_ready();
}
std::string taken() {
  std::string out;
  for (const std::string& s : player_card_taken()) out += (out.empty() ? "" : ", ") + s;
  return out;
}
std::string current_playlist() {
  char16_t name[128] = {};
  QMP_plist_cmd012(w(name));
  return player_card_name(name);
}

}   // namespace

TEST(SimplePlayerCard, ThePlaylistPlaysAsOneMovieScansStepsCapturesAndGoesThroughTheRegistry) {
  std::string card = thumb_card_make("simple_player.img");
  ASSERT_FALSE(card.empty());
  std::vector<std::string> seen;
  ASSERT_TRUE(dcf_run(card, [&] {
    ASSERT_TRUE(thumb_card_record_movies());
    static const char16_t* const cfg[4] = {u"MISC", u"pList", u"pls", nullptr};
    QMP_plist_init(0, w(cfg[0]), w(cfg[1]), w(cfg[2]), 4);
    std::u16string first = make_playlist({1, 2, 3}), second = make_playlist({4});
    open_player(first, 1);
    seen.push_back("ready: " + taken() + "; " + names());
    for (int k = 0; k < 3; k++) key(3);
    seen.push_back("down x3: " + taken());
    for (int k = 0; k < 9; k++) key(2);
    seen.push_back("up x9: " + taken());
    key(1);
    key(3);
    key(0x11);
    seen.push_back("reverse, down, ok: " + taken());
    key(0);
    key(0);
    seen.push_back("key 0 twice: " + taken());
    key(0x0e);
    key(0x11);
    key(0x0e);
    seen.push_back("capture paused, ok, capture playing: " + taken());
    status_set(S_CARD_WRITE_PROTECTED, 1);
    key(0x0e);
    seen.push_back("protected: " + taken() + " notice " + std::to_string(g_bound[65]));
    status_set(S_CARD_WRITE_PROTECTED, 0);
    // The time tick: the entry playing and its name.
    word(TICKER_ON);
    g_time_ms = 5000, g_item = 2, g_item_name = movie(3);
    for (int k = 0; k < 4; k++) app_timer_tick(3);
    app_card_run_words(20);
    seen.push_back("ticks: cursor " + std::to_string(thumb_page_of(THUMB_KIND_ENTRIES)->cursor) + "; " + names() +
                   " time " + narrow(g_slots[14]));
    key(0x11);
    key(0x11);
    seen.push_back("ok at normal speed: app " + std::to_string(app_current_id()) + " " + taken());

    // The end by play option 1: the second playlist, then back at the start: leave with the second
    // current.
    pref_set(P_PLAY_OPTIONS, 1);
    open_player(first, 0);
    taken();
    key(0x11);
    word(END_OF_PLAYLIST);
    seen.push_back("end 1: " + taken() + "; " + names());
    word(END_OF_PLAYLIST);
    seen.push_back("end 2: " + taken() + " app " + std::to_string(app_current_id()) + " current " + current_playlist());

    // Deleting: the cursor's entry out of three, paused again at the cursor; the only entry, and the
    // playlist file goes.
    open_player(first, 1);
    taken();
    g_time_ms = 3000, g_item = 1;
    key(0x26);
    bool asked = false;
    for (const auto& [object, string] : g_bound) asked |= string == 321;
    seen.push_back(std::string("delete asked: ") + (asked ? "DELETE FILE?" : "nothing") + " " + taken());
    key(2);
    key(0x11);
    seen.push_back("yes: " + taken() + " entries " + std::to_string(thumb_page_of(THUMB_KIND_ENTRIES)->total) +
                   " app " + std::to_string(app_current_id()));
    open_player(second, 0);
    taken();
    g_item = 0;
    int32_t before = QMP_plist_cmd024();
    key(0x26);
    key(2);
    key(0x11);
    seen.push_back("only entry: " + taken() + " playlists " + std::to_string(before) + " -> " +
                   std::to_string(QMP_plist_cmd024()) + " app " + std::to_string(app_current_id()));
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "ready: open pList0001.pls 3, op 322 1, op 312 0; 0001 100-0001",
                      "down x3: op 310 512, op 310 1024, op 310 1024",
                      "up x9: op 310 512, op 310 256, op 310 128, op 310 64, op 310 32, op 310 16, op 310 8, op 310 4, "
                      "op 310 4",
                      "reverse, down, ok: op 311 256, op 311 512, op 311 256",
                      "key 0 twice: op 312 0, op 303 1",
                      "capture paused, ok, capture playing: still 0, op 311 256, op 312 0, still 0, op 311 256",
                      "protected:  notice 38",
                      "ticks: cursor 2; 0001 100-0003 time 000:00:05",
                      "ok at normal speed: app 16 op 304 0",
                      "end 1: op 310 256, op 304 1, open pList0002.pls 3, op 310 256; 0002 100-0004",
                      "end 2: op 304 1, op 304 0, open FILE0007.MP4 1 app 27 current pList0002.pls",
                      "delete asked: DELETE FILE? ",
                      "yes: op 304 0, open pList0001.pls 3, op 322 1, op 312 0 entries 2 app 25",
                      "only entry: op 304 0, op 304 0, open FILE0007.MP4 1 playlists 2 -> 1 app 27",
                  }));
  // The first playlist keeps its two entries, the second's file is gone.
  EXPECT_TRUE(dcf_card_has(card, "/MISC/pList0001.pls"));
  EXPECT_FALSE(dcf_card_has(card, "/MISC/pList0002.pls"));
  EXPECT_EQ(host_output("fsck.fat -n " + card + " >/dev/null 2>&1; echo $?"), "0\n");
}
