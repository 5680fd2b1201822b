// The thumbnail grid (application 0x1b) over a card of seven movies the camera's muxer wrote and two
// photos (one turned by its EXIF orientation), the thumbnail player's opens and the graphics taken by
// the test: the page of six around the current movie, the highlight a row or a cell on, the page turned
// at its edges, the tabs' switch to the photos with their turns in the open's mode word, and OK handing
// the current movie to the video player.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app_card_view.h"
#include "dcf_card.h"
#include "iso_test_util.h"
#include "mw_card.h"
#include "src/app/app.h"
#include "src/app/app_pref.h"
#include "src/app/app_services.h"
#include "src/app/screens/app_file_browser.h"
#include "src/app/screens/app_thumb_playlist.h"
#include "src/app/screens/app_thumb_select.h"
#include "src/app/screens/app_thumb_view.h"
#include "src/app/ui/app_list_view.h"
#include "src/app/ui/app_player_services.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/format/fmt.h"
#include "src/mw/mw_api.h"
#include "src/mw/mw_util.h"
#include "src/system/hmsg.h"
#include "tests/harness/host_shell.h"
#include "thumb_card.h"

namespace {

constexpr uint32_t KEY = 0xfffe0000u, RELEASE = 0xfffea000u, READY = 8;

std::vector<std::string> g_opens;         // the thumbnail player's opens: "NAME MODE"
std::vector<std::string> g_plist_opens;   // the simple video player's opens of a playlist
uint32_t g_cells;                         // cells asked for since the last page
std::string name_of(const char16_t* path) {
  std::string s;
  for (; *path; path++) s += char(*path);
  return s.substr(s.rfind('\\') + 1);
}
int32_t open(const char16_t* path, int32_t mode) {
  char m[16];
  snprintf(m, sizeof m, "%x", unsigned(mode));
  if (name_of(path).find(".pls") != std::string::npos) {
    g_plist_opens.push_back(name_of(path) + " " + m);
    return 0;
  }
  g_opens.push_back(name_of(path) + " " + m);
  // The page's last cell in: the player shows the page and says so.
  if (++g_cells == (uint32_t(mode) & 0xfff)) {
    g_cells = 0;
    hmsg_post(0x40040006u);
  }
  return 0;
}
int g_player_stops;   // the player's stops (operation 304 with 0: the thumbnail pipe's too)
int32_t control(int32_t op, uint32_t arg) {
  if (op == 304 && arg == 0) g_player_stops++;
  return 0;
}
int32_t transit(int32_t, uint32_t) { return 0; }
std::map<uint32_t, uint32_t> g_colour;          // each cell's last frame colour
std::map<uint32_t, bool> g_shown;               // the objects shown
std::map<uint32_t, uint32_t> g_text;            // each text object's string
std::map<uint32_t, std::u16string> g_strings;   // the string slots written
std::map<uint32_t, uint32_t> g_bitmap;          // each bitmap object's last bitmap
int32_t set_string(uint32_t, uint32_t slot, const char16_t* text) {
  g_strings[slot] = text;
  return 0;
}
int32_t graphics(uint32_t cmd, uintptr_t a, uintptr_t b) {
  if (cmd == 0xB5000013u && b) g_colour[uint32_t(a)] = uint32_t(reinterpret_cast<const uintptr_t*>(b)[0]);
  if (cmd == 0xB500000Cu || cmd == 0xB500000Du) g_shown[uint32_t(b)] = cmd == 0xB500000Cu;
  if (cmd == 0xB5000014u) g_shown.clear();
  if (cmd == 0xB5000010u) g_text[uint32_t(a)] = uint32_t(b);
  if (cmd == 0xB5000012u) g_bitmap[uint32_t(a)] = uint32_t(b);
  return 0;
}
// The cells whose lock icon shows ("-" for none), e.g. "-L----".
std::string lock_icons() {
  std::string out;
  for (uint32_t k = 0; k < THUMB_CELLS; k++) out += g_shown[THUMB_OBJ_FIRST_LOCK + k] ? "L" : "-";
  return out;
}

constexpr auto run_words = app_card_run_words;
constexpr auto word = app_card_word;

std::string current(int32_t vrtype) {
  char16_t path[64] = {};
  QMP_dmf_get_cur_file(vrtype, path, 64);
  return name_of(path);
}
// The one highlighted cell (0-5), -1 when none or more than one.
int highlighted() {
  int hl = -1;
  for (uint32_t o = THUMB_OBJ_FIRST_CELL; o < THUMB_OBJ_FIRST_CELL + THUMB_CELLS; o++)
    if (g_colour[o] == THUMB_COLOUR_HIGHLIGHT) hl = hl < 0 ? int(o - THUMB_OBJ_FIRST_CELL) : 99;
  return hl > 5 ? -1 : hl;
}

std::vector<std::string> g_clips;   // the strip's loads and moves: "NAME MODE DIRECTION FLAG" ("-" no file)
std::vector<int32_t> g_stills;      // the stills shown: the middle clip's value
int32_t clip_open(const char16_t* path, int32_t mode, int32_t direction, int32_t, uint8_t flag) {
  char m[32];
  snprintf(m, sizeof m, " %x %d %x", unsigned(mode), int(direction), unsigned(flag));
  g_clips.push_back((path[0] ? name_of(path) : std::string("-")) + m);
  // A move sent: the player draws it and says so.
  if (flag == 0xff) hmsg_post(0x40040006u);
  return 0;
}
int32_t clip_show(int32_t value, int32_t index, int32_t) {
  if (index == BROWSER_CURRENT_SLOT) g_stills.push_back(value);
  hmsg_post(0x40040006u);
  return 0;
}

// The grid (or another browsing view) current over the recorder's place on a file of a list (by
// default the kind's), its ready word taken.
void open_grid(int32_t kind, const char16_t* file, int app = APP_THUMB_MOVIE, int32_t vrtype = -1) {
  ASSERT_TRUE(app_card_view([](app_device_ops& ops) {
    ops.play_open = open;
    ops.play_control = control;
    ops.rec_transit = transit;
    ops.graphics = graphics;
    ops.set_string = set_string;
    ops.clip_open = clip_open;
    ops.clip_show = clip_show;
  }));
  app_timer_init();
  run_words(200);   // the database's scan ends
  QMP_dmf_set_cur_file(vrtype >= 0 ? vrtype : kind == THUMB_KIND_MOVIE ? 2 : 0, file);
  status_set(S_STORAGE_STATE, 2);
  status_set(S_PLAY_RETURN_MODE, uint32_t(kind));
  app_current()->switch_to(app);
  word(READY);
  run_words(100);
}

}   // namespace

TEST(ThumbViewCard, TheGridPagesAroundTheCurrentMovieMovesByRowAndCellAndTurnsAtTheEdges) {
  std::string card = thumb_card_make("thumb_view.img");
  ASSERT_FALSE(card.empty());
  struct step {
    uint32_t key;
    const char* current;
    int cell;
    std::vector<std::string> opens;   // the page's opens when it turned
  };
  const std::vector<std::string> page0 = {"FILE0001.MP4 6", "FILE0002.MP4 6", "FILE0003.MP4 6",
                                          "FILE0004.MP4 6", "FILE0005.MP4 6", "FILE0006.MP4 6"};
  const std::vector<std::string> page1 = {"FILE0007.MP4 1"};
  const std::vector<step> steps = {
      {KEY + 3, "FILE0002.MP4", 1, {}},      // a cell on
      {KEY + 1, "FILE0005.MP4", 4, {}},      // a row down
      {KEY + 1, "FILE0007.MP4", 0, page1},   // off the last row: the last cell, then on to the next page
      {KEY + 3, "FILE0001.MP4", 0, page0},   // past the list's end: round to the first
      {KEY + 2, "FILE0007.MP4", 0, page1},   // before the first: the last
      {KEY + 2, "FILE0006.MP4", 5, page0},   // back over the page's edge
      {KEY + 0, "FILE0003.MP4", 2, {}},      // a row up
      {KEY + 0, "FILE0007.MP4", 0, page1},   // off the first row: the first cell, then back round
  };
  std::vector<std::string> first_page, currents, after_ok;
  std::vector<int> cells;
  std::vector<std::vector<std::string>> opens;
  int app_after_ok = -1, total = -1, pages = -1;
  ASSERT_TRUE(dcf_run(card, [&] {
    ASSERT_TRUE(thumb_card_record_movies());
    g_opens.clear();
    open_grid(THUMB_KIND_MOVIE, u"D:\\DCIM\\100MEDIA\\FILE0001.MP4");
    first_page = g_opens;
    total = thumb_current_page()->total;
    pages = thumb_current_page()->pages;
    for (const step& s : steps) {
      g_opens.clear();
      word(s.key);
      word(s.key - KEY + RELEASE);
      currents.push_back(current(2));
      cells.push_back(highlighted());
      opens.push_back(g_opens);
    }
    word(KEY + 0x11);
    word(RELEASE + 0x11);
    app_after_ok = app_current_id();
  }));
  EXPECT_EQ(total, 7);
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(first_page, page0);
  ASSERT_EQ(currents.size(), steps.size());
  for (size_t k = 0; k < steps.size(); k++) {
    EXPECT_EQ(currents[k], steps[k].current) << "step " << k;
    EXPECT_EQ(cells[k], steps[k].cell) << "step " << k;
    EXPECT_EQ(opens[k], steps[k].opens) << "step " << k;
  }
  EXPECT_EQ(app_after_ok, APP_VIDEO_PLAYER) << "OK plays the current movie";
}

// The tabs' key (with "DELETE FILE?" open, which it closes) switches to the photos, whose opens carry
// their turn.
TEST(ThumbViewCard, TheTabsSwitchToThePhotosWhoseOpensCarryTheirTurn) {
  std::string card = thumb_card_make("thumb_view.img");
  ASSERT_FALSE(card.empty());
  std::vector<std::string> photos;
  std::string cur;
  int app_after_ok = -1, dialog = -1;
  ASSERT_TRUE(dcf_run(card, [&] {
    ASSERT_TRUE(thumb_card_record_movies());
    open_grid(THUMB_KIND_MOVIE, u"D:\\DCIM\\100MEDIA\\FILE0003.MP4");
    QMP_dmf_set_cur_file(0, u"D:\\DCIM\\100MEDIA\\FILE0008.JPG");
    word(KEY + 0x0e);   // "DELETE FILE?", which the tabs' key closes
    g_opens.clear();
    word(KEY + 0x35);
    photos = g_opens;
    dialog = int(app_table[APP_THUMB_MOVIE]->state & 0xf) | int(app_table[APP_THUMB_MOVIE]->flags & 0x40);
    cur = current(0);
    word(KEY + 0x11);
    word(RELEASE + 0x11);
    app_after_ok = app_current_id();
  }));
  // Orientation 6 turns the picture by code 1 (0x1000 with the page's two cells).
  EXPECT_EQ(photos, (std::vector<std::string>{"FILE0008.JPG 2", "FILE0009.JPG 1002"}));
  EXPECT_EQ(cur, "FILE0008.JPG");
  EXPECT_EQ(dialog, 0) << "the question closed";
  EXPECT_EQ(app_after_ok, 0x17) << "OK shows the current photo in the image player";
}

// Played back from the recorder (system mode 1) on a card of photos only: the grid opens on the empty
// movies with "NO FILES" and the tab row focused, and the panel's right key (it has no tabs' key) moves
// along the tabs to the photos, whose page opens; right again goes round to the movies.
TEST(ThumbViewCard, OnACardOfPhotosTheRightKeyTakesTheEmptyMoviesTabToThePhotos) {
  constexpr uint32_t NO_FILES = 35;
  std::string card = thumb_card_make("thumb_view.img");
  ASSERT_FALSE(card.empty());
  // After each step: the title's string, "NO FILES" when it shows, the thumbnail player's opens.
  std::vector<std::string> after;
  auto look = [&] {
    std::string s = std::to_string(g_text[THUMB_OBJ_TITLE]);
    if (g_shown[THUMB_OBJ_NOTICE] && g_text[THUMB_OBJ_NOTICE] == NO_FILES) s += " NO FILES";
    for (const std::string& o : g_opens) s += ", " + o;
    after.push_back(s);
    g_opens.clear();
  };
  ASSERT_TRUE(dcf_run(card, [&] {
    int32_t slot = 'D' - 'A';
    ASSERT_EQ(mw_set_active_slot(&slot), 0);
    pref_set(P_SYSTEM_MODE, 1);
    g_opens.clear();
    open_grid(THUMB_KIND_PHOTO, u"D:\\DCIM\\100MEDIA\\FILE0008.JPG");
    look();
    for (int k = 0; k < 2; k++) {
      word(KEY + 3);
      word(RELEASE + 3);
      run_words(50);
      look();
    }
  }));
  // 388 MOVIE, 389 PHOTO.
  EXPECT_EQ(after,
            (std::vector<std::string>{"388 NO FILES", "389, FILE0008.JPG 2, FILE0009.JPG 1002", "388 NO FILES"}));
}

namespace {
// What the card holds of the movies (M) and their logs (L) after the run.
std::string movies_and_logs(const std::string& card) {
  std::string out;
  for (int k = 1; k <= 7; k++) {
    std::string n = "FILE000" + std::to_string(k);
    out += dcf_card_has(card, "DCIM/100MEDIA/" + n + ".MP4") ? "M" : "-";
    out += dcf_card_has(card, "DCIM/100MEDIA/GPS/" + n + ".dat") ? "L" : "-";
    out += " ";
  }
  return out;
}
bool clean(const std::string& card) {
  return host_output("fsck.fat -n " + card + " >/dev/null 2>&1; echo $?") == "0\n";
}
}   // namespace

// "DELETE FILE?" (the remote's key 0x0e), left to YES, OK: the movie and its GPS log go, the grid counts
// the six left; fsck.fat finds the card clean.
TEST(ThumbViewCard, DeleteFileYesRemovesTheMovieAndItsGpsLog) {
  std::string card = thumb_card_make("thumb_view.img");
  ASSERT_FALSE(card.empty());
  int total = -1, asked = -1;
  ASSERT_TRUE(dcf_run(card, [&] {
    ASSERT_TRUE(thumb_card_record_movies());
    open_grid(THUMB_KIND_MOVIE, u"D:\\DCIM\\100MEDIA\\FILE0002.MP4");
    word(KEY + 0x0e);
    asked = app_table[APP_THUMB_MOVIE]->state & 0x2 ? 1 : 0;
    word(KEY + 2);
    word(KEY + 0x11);
    run_words(200);
    total = thumb_current_page()->total;
  }));
  EXPECT_EQ(asked, 1) << "the question open";
  EXPECT_EQ(total, 6);
  EXPECT_EQ(movies_and_logs(card), "ML -- ML ML ML ML ML ");
  EXPECT_TRUE(clean(card));
}

// The lock key (let go) on the highlighted movie locks it (read-only on the card), and a second time
// unlocks it; on the photos' list it does nothing. At the locked-size limit (1024 MB locked) the key
// leaves the movie as it was and blinks "MAX LOCKED FILESIZE IS REACHED!". The page's lock icons
// follow its locked files through the key, the moves, the page turns and the tabs.
TEST(ThumbViewCard, TheLockKeyLocksAndUnlocksTheHighlightedMovie) {
  std::string card = thumb_card_make("thumb_view.img");
  ASSERT_FALSE(card.empty());
  std::vector<uint32_t> modes;
  std::vector<std::string> icons;
  uint32_t limit_notice = 0;
  ASSERT_TRUE(dcf_run(card, [&] {
    ASSERT_TRUE(thumb_card_record_movies());
    open_grid(THUMB_KIND_MOVIE, u"D:\\DCIM\\100MEDIA\\FILE0002.MP4");
    QMP_dmf_set_file_mode(2, u"D:\\DCIM\\100MEDIA\\FILE0005.MP4", 1);
    word(THUMB_KEY_KINDS);   // the photos, and back to the movies' page
    word(THUMB_KEY_KINDS);
    icons.push_back(lock_icons());
    // At the locked-size limit the key only blinks its notice; a MB below it locks.
    app_loop_set_locked_mb(APP_LOCKED_QUOTA_MB);
    word(KEY + 0x0a);
    word(RELEASE + 0x0a);
    uint32_t refused = 9;
    QMP_dmf_get_file_mode(2, u"D:\\DCIM\\100MEDIA\\FILE0002.MP4", &refused);
    modes.push_back(refused);
    limit_notice = g_shown[THUMB_OBJ_NOTICE] ? g_text[THUMB_OBJ_NOTICE] : 0;
    app_loop_set_locked_mb(APP_LOCKED_QUOTA_MB - 1);
    for (int k = 0; k < 2; k++) {
      word(KEY + 0x0a);
      word(RELEASE + 0x0a);
      uint32_t mode = 9;
      QMP_dmf_get_file_mode(2, u"D:\\DCIM\\100MEDIA\\FILE0002.MP4", &mode);
      modes.push_back(mode);
      icons.push_back(lock_icons());
    }
    word(KEY + 0x0a);
    word(RELEASE + 0x0a);   // locked at the end
    word(KEY + 2);          // to FILE0001, then round to the second page's FILE0007
    word(KEY + 2);
    icons.push_back(lock_icons());
    word(KEY + 3);   // back to the first page
    icons.push_back(lock_icons());
    word(THUMB_KEY_KINDS);
    icons.push_back(lock_icons());
    word(RELEASE + 0x0a);   // on the photos: nothing
  }));
  EXPECT_EQ(limit_notice, 661u) << "MAX LOCKED FILESIZE IS REACHED!";
  EXPECT_EQ(modes, (std::vector<uint32_t>{0, 1, 0}));
  EXPECT_EQ(icons, (std::vector<std::string>{"----L-", "-L--L-", "----L-", "------", "-L--L-", "------"}));
  EXPECT_NE(dcf_attrib(card, "DCIM/100MEDIA/FILE0002.MP4").find('R'), std::string::npos);
  EXPECT_EQ(dcf_attrib(card, "DCIM/100MEDIA/FILE0008.JPG").find('R'), std::string::npos);
  EXPECT_EQ(dcf_attrib(card, "DCIM/100MEDIA/FILE0009.JPG").find('R'), std::string::npos);
}

// "DELETE FILE?", ALL, "DELETE ALL?" YES over seven movies of which the third is locked: the others and
// their logs go, the locked one and its log stay (read-only on the card), and so do the photos.
TEST(ThumbViewCard, DeleteAllKeepsTheLockedMovieAndItsLog) {
  std::string card = thumb_card_make("thumb_view.img");
  ASSERT_FALSE(card.empty());
  int total = -1, locked = -1;
  ASSERT_TRUE(dcf_run(card, [&] {
    ASSERT_TRUE(thumb_card_record_movies());
    open_grid(THUMB_KIND_MOVIE, u"D:\\DCIM\\100MEDIA\\FILE0001.MP4");
    locked = QMP_dmf_set_file_mode(2, u"D:\\DCIM\\100MEDIA\\FILE0003.MP4", 1);
    word(KEY + 0x0e);
    word(KEY + 2);
    word(KEY + 2);
    word(KEY + 0x11);   // ALL
    word(KEY + 2);
    word(KEY + 0x11);   // YES
    run_words(2000);
    total = thumb_current_page()->total;
  }));
  EXPECT_GE(locked, 0);
  EXPECT_EQ(total, 1);
  EXPECT_EQ(movies_and_logs(card), "-- -- ML -- -- -- -- ");
  EXPECT_NE(dcf_attrib(card, "DCIM/100MEDIA/FILE0003.MP4").find('R'), std::string::npos);
  EXPECT_TRUE(dcf_card_has(card, "DCIM/100MEDIA/FILE0008.JPG"));
  EXPECT_TRUE(clean(card));
}

// The photos' list emptied by two deletes shows "NO FILES" and keeps it: through timer 2's ticks,
// after a "CARD PROTECTED" notice has blinked its five ticks (its text back steadily), and after a
// media scan's "REFRESH...." that blinks until the scan is done.
TEST(ThumbViewCard, AnEmptiedListShowsNoFilesSteadily) {
  constexpr uint32_t NOTICE = THUMB_OBJ_NOTICE, NO_FILES = 35, CARD_PROTECTED = 38, REFRESH = 331;
  std::string card = thumb_card_make("thumb_view.img");
  ASSERT_FALSE(card.empty());
  struct seen {
    uint32_t text;
    bool shown;
    bool operator==(const seen&) const = default;
  };
  std::vector<seen> after;
  std::vector<bool> blink;
  auto look = [&] { after.push_back({g_text[NOTICE], g_shown[NOTICE]}); };
  auto ticks = [&](int n) {
    for (int t = 0; t < n; t++) {
      app_timer_tick(2);
      blink.push_back(g_shown[NOTICE]);
    }
  };
  ASSERT_TRUE(dcf_run(card, [&] {
    int32_t slot = 'D' - 'A';
    ASSERT_EQ(mw_set_active_slot(&slot), 0);
    open_grid(THUMB_KIND_MOVIE, u"");
    QMP_dmf_set_cur_file(0, u"D:\\DCIM\\100MEDIA\\FILE0008.JPG");
    word(THUMB_KEY_KINDS);   // the photos
    int photos = thumb_current_page()->total;
    ASSERT_EQ(photos, 2);
    for (int k = 0; k < 2; k++) {
      word(KEY + 0x0e);
      word(KEY + 2);
      word(KEY + 0x11);   // YES
      run_words(100);
    }
    look();
    ticks(6);
    look();
    blink.clear();
    status_set(S_CARD_WRITE_PROTECTED, 1);
    word(KEY + 0x0e);
    look();
    ticks(6);
    look();
    status_set(S_CARD_WRITE_PROTECTED, 0);
    word(0x4006000du);   // a media scan
    look();
    ticks(3);
    word(0x4006000eu);
    ticks(3);
    look();
  }));
  EXPECT_FALSE(dcf_card_has(card, "DCIM/100MEDIA/FILE0008.JPG"));
  EXPECT_FALSE(dcf_card_has(card, "DCIM/100MEDIA/FILE0009.JPG"));
  ASSERT_EQ(after.size(), 6u);
  EXPECT_EQ(after[0], (seen{NO_FILES, true}));
  EXPECT_EQ(after[1], (seen{NO_FILES, true})) << "no blink took it";
  EXPECT_EQ(after[2], (seen{CARD_PROTECTED, true}));
  EXPECT_EQ(after[3], (seen{NO_FILES, true})) << "back once the notice ran out";
  EXPECT_EQ(after[4], (seen{REFRESH, true}));
  EXPECT_EQ(after[5], (seen{NO_FILES, true})) << "the scan's end stopped the blink";
  // The notice's five ticks (hidden, shown, ... hidden, then the text back), the scan's three, and
  // nothing blinking after it.
  EXPECT_EQ(blink, (std::vector<bool>{false, true, false, true, true, true, false, true, false, true, true, true}));
  EXPECT_TRUE(clean(card));
}

namespace {
// The cells whose selection mark shows, e.g. "M-M---".
std::string marks() {
  std::string out;
  for (uint32_t k = 0; k < THUMB_CELLS; k++) out += g_shown[THUMB_OBJ_FIRST_MARK + k] ? "M" : "-";
  return out;
}
std::string selected() {
  std::string out;
  const thumb_selection& sel = thumb_selection_list();
  for (const auto& path : sel.paths)
    if (path[0]) out += name_of(path).substr(4, 4) + " ";
  return out;
}
constexpr app_field S_EDIT_ACTION{0x1c, 1}, S_PLAYLIST_ACTION{0x1d, 1}, P_RESOLUTION_SAVED{0x88, 4};
uintptr_t w(const void* p) { return reinterpret_cast<uintptr_t>(p); }
// The playlists' registry started, and the grid that marks movies for a new playlist on FILE0001.MP4.
void open_marking_grid() {
  static const char16_t* const cfg[4] = {u"MISC", u"pList", u"pls", nullptr};
  QMP_plist_init(0, w(cfg[0]), w(cfg[1]), w(cfg[2]), 4);
  status_set(S_THUMB_APP, APP_THUMB_MOVIE);
  status_set(S_EDIT_ACTION, 0xff);
  status_set(S_PLAYLIST_ACTION, 0);
  open_grid(THUMB_KIND_MOVIE, u"D:\\DCIM\\100MEDIA\\FILE0001.MP4", APP_THUMB_SELECT);
}
}   // namespace

// The movie grid that marks movies and the playlist applications it hands them to, over seven MP4
// movies and a MOV. For a new playlist OK marks and unmarks (the cells' marks follow) and the record
// key asks "ADD FILES TO NEW PLAYLIST?": NO goes back to the marks, YES writes the playlist with the
// three movies in the order marked and leaves with the marks cleared. For merging, a third mark is
// taken but only two open the merge editor, and the MOV (another container than the first marked
// movie's) is refused; marked for a playlist beside an MP4 it gives "ABORT, MEDIA TYPES ARE
// MISMATCHED." and OK goes back with both marks. For the current playlist, which holds 60 entries,
// only four are taken, a fifth opens "NO MORE SELECT IN THIS PLAYLIST", and YES adds the four. The
// grids keep an output event until they are ready and act on it when they are.
TEST(ThumbSelectCard, MarksGoIntoPlaylistsOrTheMergeWithinTheirLimits) {
  std::string card = thumb_card_make("thumb_select.img");
  ASSERT_FALSE(card.empty());
  std::vector<std::string> seen;   // marks, selection, application after each step
  auto look = [&](const char* what) {
    seen.push_back(std::string(what) + ": " + marks() + " " + selected() + std::to_string(app_current_id()));
  };
  auto ok = [&] { word(KEY + 0x11); };
  // The board's OK (the record key) held about 'ms' simulated milliseconds: under a second it marks,
  // a second or longer hands the marks on, both at the release.
  auto board_ok = [&](int ms) {
    word(KEY + 0x0c);
    run_words(ms - 20);
    word(RELEASE + 0x0c);
  };
  auto hand_on = [&] { board_ok(1020); };
  auto yes = [&] {
    word(KEY + 2);
    word(KEY + 0x11);
    run_words(100);
  };
  auto shown_text = [&](uint32_t str) {
    for (const auto& [o, t] : g_text)
      if (t == str && g_shown[o]) return true;
    return false;
  };
  uint32_t kept = 0, put_aside = 0;
  auto grid = [&](uint32_t edit, uint32_t playlist) {
    status_set(S_EDIT_ACTION, edit);
    status_set(S_PLAYLIST_ACTION, playlist);
    app_current()->switch_to(APP_THUMB_SELECT);
    // Output events before the grid is ready (its mode's word not yet taken): the last one kept.
    status_set(S_DEFERRED_MESSAGE, 0);
    app_current()->on_message(0x12000au);
    app_current()->on_message(0x120000u);
    kept = status_get(S_DEFERRED_MESSAGE);
    QMP_dmf_set_cur_file(2, u"D:\\DCIM\\100MEDIA\\FILE0001.MP4");
    word(READY);
    run_words(100);
  };
  auto back = [&] {
    app_current()->switch_to(APP_THUMB_SELECT);
    run_words(100);
    word(KEY + 0x10);
    word(READY);
  };
  // The current playlist's entries, by their numbers.
  auto entries = [&] {
    std::string out;
    char16_t name[128] = {}, entry[128] = {};
    int32_t index = 0;
    if (QMP_plist_cmd012(w(name)) != 0 || QMP_plist_cmd027(w(name)) != 0) return std::string("none");
    int32_t n = QMP_plist_cmd02e();
    for (int k = 0; k < n && k < 3; k++)
      if ((k == 0 ? QMP_plist_cmd01a(w(entry), 128, w(&index)) : QMP_plist_cmd01e(w(entry), 128, w(&index))) == 0)
        out += name_of(entry).substr(4, 4) + " ";
    QMP_plist_cmd028(1, 0);
    return out + std::to_string(n);
  };
  std::string first_list, second_list, held;
  int box = -1;
  bool mismatched = false, asked_new = false, asked_add = false;
  ASSERT_TRUE(dcf_run(card, [&] {
    ASSERT_TRUE(thumb_card_record_movies());
    std::vector<iso_frame> video =
        iso_x264_frames(320, 240, 10, "keyint=10:min-keyint=10:scenecut=0:bframes=0", nullptr);
    ASSERT_EQ(iso_record_mp4(u"D:\\DCIM\\100MEDIA\\FILE0010.MOV", 320, 240, 500000, video, iso_aac_frames(16, 48000, 2),
                             &fmt_movmux_rec),
              0);
    open_marking_grid();
    ok();
    word(KEY + 3);
    board_ok(900);
    word(KEY + 3);
    ok();
    look("three");
    word(KEY + 2);
    board_ok(40);
    look("unmarked");
    ok();
    word(KEY + 0x0c);
    run_words(1000);
    held = marks() + " " + selected() + std::to_string(app_current_id());   // before the release
    word(RELEASE + 0x0c);
    asked_new = shown_text(327);
    look("asked");
    board_ok(100);   // NO, its release in the grid again, which marks nothing
    run_words(100);
    look("no");
    hand_on();
    yes();
    look("written");
    first_list = entries();
    word(READY);

    grid(3, 0xff);
    // One when ready: the resolution put aside.
    pref_set(P_VIDEO_RESOLUTION, 7);
    pref_set(P_RESOLUTION_SAVED, 0);
    app_current()->on_message(0x120000u);
    put_aside = pref_get(P_RESOLUTION_SAVED);
    for (int k = 0; k < 3; k++) {
      ok();
      word(KEY + 3);
    }
    hand_on();
    look("merge three");
    for (int k = 0; k < 4; k++) word(KEY + 2);   // round to the MOV
    ok();
    look("merge MOV");
    word(KEY + 3);
    ok();   // the first unmarked
    hand_on();
    look("merge two");
    back();

    grid(0xff, 0);
    ok();
    word(KEY + 2);   // the MOV
    ok();
    hand_on();
    mismatched = shown_text(350);
    ok();
    run_words(100);
    look("mismatch OK");
    back();

    char16_t name[128] = {};
    ASSERT_EQ(QMP_plist_cmd022(w(name)), 0);
    ASSERT_EQ(QMP_plist_cmd027(w(name)), 0);
    for (int k = 0; k < 60; k++)
      ASSERT_EQ(QMP_plist_cmd030(w(name), 0, w(u"D:\\DCIM\\100MEDIA\\FILE0007.MP4"), 0), 0) << k;
    QMP_plist_cmd028(0, 0);
    grid(0xff, 1);
    for (int k = 0; k < 5; k++) {
      ok();
      word(KEY + 3);
    }
    look("add");
    box = app_table[APP_THUMB_SELECT]->state & 0x8 ? 1 : 0;
    board_ok(100);   // the box's OK: its release marks nothing (the box would open again)
    box += app_table[APP_THUMB_SELECT]->state & 0x8 ? 10 : 0;
    hand_on();
    asked_add = shown_text(328);
    yes();
    look("added");
    second_list = entries();
  }));
  EXPECT_EQ(kept, 0x120000u);
  EXPECT_EQ(put_aside, 7u);
  EXPECT_TRUE(asked_new);
  EXPECT_TRUE(mismatched);
  EXPECT_TRUE(asked_add);
  EXPECT_EQ(box, 1) << "the box opened and closed";
  EXPECT_EQ(held, "MMM--- 0001 0002 0003 31") << "the OK held a second: nothing marked nor handed on";
  EXPECT_EQ(first_list, "0001 0002 0003 3");
  EXPECT_EQ(second_list, "0007 0007 0007 64");
  const std::vector<std::string> want = {
      "three: MMM--- 0001 0002 0003 31",
      "unmarked: M-M--- 0001 0003 31",
      "asked: ------ 0001 0002 0003 39",
      "no: MMM--- 0001 0002 0003 31",
      "written: ------ 27",
      "merge three: MMM--- 0001 0002 0003 31",
      "merge MOV: ------ 0001 0002 0003 31",
      "merge two: ------ 0002 0003 35",
      "mismatch OK: -M---- 0001 0010 31",
      "add: MMMM-- 0001 0002 0003 0004 31",
      "added: ------ 32",
  };
  EXPECT_EQ(seen, want);
  EXPECT_TRUE(clean(card));
}

// Marked for a new playlist, a 1280-wide movie beside a 1920-wide one: the board's OK held hands them
// on, and "ABORT, RESOLUTION ARE DIFFERENT." opens in place of the question; its OK goes back to the
// grid with both marks.
TEST(ThumbSelectCard, MoviesOfTwoPictureSizesAreRefusedForAPlaylist) {
  std::string card = dcf_make_card("thumb_sizes.img", {"DCIM/100MEDIA"}, {}, "", 0);
  ASSERT_FALSE(card.empty());
  bool refused = false, asked = true;
  std::string after;
  int app_after = -1;
  ASSERT_TRUE(dcf_run(card, [&] {
    int32_t slot = 'D' - 'A';
    ASSERT_EQ(iav_pool_init(0x800000), 0);
    ASSERT_EQ(mw_set_active_slot(&slot), 0);
    const char* params = "keyint=10:min-keyint=10:scenecut=0:bframes=0";
    ASSERT_EQ(iso_record_mp4(u"D:\\DCIM\\100MEDIA\\FILE0001.MP4", 1280, 720, 2000000,
                             iso_x264_frames(1280, 720, 10, params, nullptr), iso_aac_frames(16, 48000, 2)),
              0);
    ASSERT_EQ(iso_record_mp4(u"D:\\DCIM\\100MEDIA\\FILE0002.MP4", 1920, 1080, 4000000,
                             iso_x264_frames(1920, 1080, 10, params, nullptr), iso_aac_frames(16, 48000, 2)),
              0);
    open_marking_grid();
    status_set(S_HD_CAPABLE, 1);   // the board's core clock plays 1080 lines
    word(KEY + 0x11);
    word(KEY + 3);
    word(KEY + 0x11);
    word(KEY + 0x0c);   // the board's OK held a second: the marks handed on
    run_words(1000);
    word(RELEASE + 0x0c);
    auto shown_text = [](uint32_t str) {
      for (const auto& [o, t] : g_text)
        if (t == str && g_shown[o]) return true;
      return false;
    };
    refused = shown_text(346);
    asked = shown_text(327);
    word(KEY + 0x11);
    run_words(100);
    after = marks() + " " + selected();
    app_after = app_current_id();
  }));
  EXPECT_TRUE(refused) << "ABORT, RESOLUTION ARE DIFFERENT.";
  EXPECT_FALSE(asked) << "no question";
  EXPECT_EQ(after, "MM---- 0001 0002 ");
  EXPECT_EQ(app_after, APP_THUMB_SELECT);
  EXPECT_TRUE(clean(card));
}

// The grid of the current playlist's entries (application 0x20) over a playlist of three of the
// card's movies in an order of its own: the page shows them in the playlist's order under the title
// "Playlist 0001"; OK (the panel's record key) on the second plays it in the simple video player; back
// from the player, which leaves the page's cursor on the entry it played last, the highlight stands
// there. "DELETE FILE?" YES takes the highlighted entry out of the playlist (the movie stays on the
// card); the last entry's delete removes the playlist file and hands back to the grid it came from.
// "DELETE ALL?" on a second playlist removes it whole.
TEST(ThumbPlaylistCard, EntriesPlayInTheSimplePlayerAndTheLastOneDeletedTakesThePlaylist) {
  std::string card = thumb_card_make("thumb_playlist.img");
  ASSERT_FALSE(card.empty());
  std::string opens, title, first_name, second_name;
  std::vector<std::string> seen;   // the playlist's entries, the highlight and the application
  auto entries = [] {
    std::string out;
    char16_t name[128] = {};
    if (QMP_plist_cmd012(w(name)) != 0 || QMP_plist_cmd027(w(name)) != 0) return std::string("none");
    thumb_page* p = thumb_page_of(THUMB_KIND_ENTRIES);
    for (int k = 0; k < p->page_count; k++) out += name_of(p->paths[k]).substr(4, 4) + " ";
    return out + std::to_string(QMP_plist_cmd02e());
  };
  auto look = [&] {
    int app = app_current_id();
    std::string hl = app == APP_THUMB_SELECT || app == APP_THUMB_MOVIE ? "-" : std::to_string(highlighted());
    seen.push_back(entries() + " " + hl + " " + std::to_string(app));
  };
  auto make = [&](std::initializer_list<const char16_t*> movies) {
    char16_t name[128] = {};
    EXPECT_EQ(QMP_plist_cmd022(w(name)), 0);
    EXPECT_EQ(QMP_plist_cmd027(w(name)), 0);
    for (const char16_t* m : movies) EXPECT_EQ(QMP_plist_cmd030(w(name), 0, w(m), 0), 0);
    QMP_plist_cmd028(0, 0);
    return name_of(name);
  };
  auto delete_one = [&] {
    word(KEY + 0x26);
    word(KEY + 2);      // YES
    word(KEY + 0x0c);   // the panel's OK
    run_words(100);
  };
  ASSERT_TRUE(dcf_run(card, [&] {
    ASSERT_TRUE(thumb_card_record_movies());
    static const char16_t* const cfg[3] = {u"MISC", u"pList", u"pls"};
    QMP_plist_init(0, w(cfg[0]), w(cfg[1]), w(cfg[2]), 4);
    first_name = make({u"D:\\DCIM\\100MEDIA\\FILE0003.MP4", u"D:\\DCIM\\100MEDIA\\FILE0001.MP4",
                       u"D:\\DCIM\\100MEDIA\\FILE0002.MP4"});
    status_set(S_THUMB_APP, APP_THUMB_MOVIE);
    status_set(S_EDIT_ACTION, 0xff);
    g_opens.clear();
    open_grid(THUMB_KIND_ENTRIES, u"", APP_THUMB_PLAYLIST);
    for (const std::string& o : g_opens) opens += o + ",";
    title = std::string(g_strings[393].begin(), g_strings[393].end());
    look();
    word(KEY + 3);
    word(KEY + 0x0c);
    look();
    thumb_page_of(THUMB_KIND_ENTRIES)->cursor = 2;   // the player left on the third entry
    app_current()->switch_to(APP_THUMB_PLAYLIST);
    word(READY);
    run_words(100);
    look();
    delete_one();
    look();
    delete_one();
    delete_one();
    look();

    second_name = make({u"D:\\DCIM\\100MEDIA\\FILE0004.MP4", u"D:\\DCIM\\100MEDIA\\FILE0005.MP4"});
    app_current()->switch_to(APP_THUMB_PLAYLIST);
    word(READY);
    run_words(100);
    look();
    word(KEY + 0x26);
    word(KEY + 2);   // ALL
    word(KEY + 2);
    word(KEY + 0x0c);
    word(KEY + 2);   // YES of "DELETE ALL?"
    word(KEY + 2);
    word(KEY + 0x0c);
    run_words(100);
    look();
  }));
  EXPECT_EQ(opens, "FILE0003.MP4 3,FILE0001.MP4 3,FILE0002.MP4 3,");
  EXPECT_EQ(g_plist_opens, std::vector<std::string>{"pList0001.pls 3"}) << "the simple video player plays it";
  EXPECT_EQ(title, "Playlist 0001");
  const std::vector<std::string> want = {
      "0003 0001 0002 3 0 32",   // opened on the first entry
      "0003 0001 0002 3 1 25",   // the second to the simple video player
      "0003 0001 0002 3 2 32",   // back on the entry the player left
      "0003 0001 2 1 32",        // the third out of the playlist
      "none - 27",               // the last out: the playlist gone, back to the movies' grid
      "0004 0005 2 0 32",
      "none - 27",   // "DELETE ALL?": the second playlist gone
  };
  EXPECT_EQ(seen, want);
  EXPECT_EQ(first_name, "pList0001.pls");
  EXPECT_FALSE(dcf_card_has(card, "MISC/" + first_name));
  EXPECT_FALSE(dcf_card_has(card, "MISC/" + second_name));
  EXPECT_EQ(movies_and_logs(card), "ML ML ML ML ML ML ML ");
  EXPECT_TRUE(clean(card));
}

// ---- The file browser (application 0x21): the strip of five over the movies and photos ----
namespace {
// The strip's slots by their numbers ("-" empty) and the line under it, e.g. "- - 0001 0002 0003: FILE0001.MP4  1/9".
std::string strip() {
  const browser_strip& s = browser_strip_now();
  std::string out;
  for (const auto& p : s.paths) out += (p[0] ? name_of(p).substr(4, 4) : std::string("-")) + " ";
  std::u16string line = g_strings[31];
  return out + ": " + std::string(line.begin(), line.end());
}
std::string clips() {
  std::string out;
  for (const std::string& c : g_clips) out += c + ",";
  g_clips.clear();
  return out;
}
// The browser current on a file of the mixed list, its ready word taken.
void open_browser(const char16_t* file) {
  status_set(S_THUMB_APP, APP_FILE_BROWSER);
  g_clips.clear();
  open_grid(5, file, APP_FILE_BROWSER, BROWSER_VRTYPE);
}
uint32_t bitmap_of(uint32_t object) { return g_shown[object] ? g_bitmap[object] : 0; }
}   // namespace

// The strip is loaded around the current file (slot 2; none before the first file or past the last),
// last slot first, each file moved in from the strip's start and the photo turned by its EXIF
// orientation; left slides to the next file (the file coming in at slot 4 sent with the move), right
// back, each stopping at its end of the list; the line names the file, its place and the count, the
// icons its kind and a playable movie. The up key's first press only arms the auto-advance, the
// second starts it: each timer-1 tick shows the movie a second on (from its start past its end,
// here at once: the movies last 0.4 s), a slide stops it. The board's OK (the record key) hands the
// current file to the media player.
TEST(FileBrowserCard, TheStripSlidesAroundTheCurrentFileAndTheUpKeyAdvancesTheMovie) {
  std::string card = thumb_card_make("file_browser.img");
  ASSERT_FALSE(card.empty());
  std::vector<std::string> seen;
  std::string loaded, slid, advanced;
  std::vector<int32_t> ticks;
  int played = -1;
  auto look = [&](const char* what) {
    char icons[48];
    snprintf(icons, sizeof icons, " kind %u play 0x%x", unsigned(bitmap_of(BROWSER_OBJ_KIND)),
             unsigned(bitmap_of(BROWSER_OBJ_PLAY)));
    seen.push_back(std::string(what) + ": " + strip() + icons);
  };
  ASSERT_TRUE(dcf_run(card, [&] {
    ASSERT_TRUE(thumb_card_record_movies());
    open_browser(u"D:\\DCIM\\100MEDIA\\FILE0001.MP4");
    loaded = clips();
    look("ready");
    word(KEY + 3);
    look("right at the first");
    for (int k = 0; k < 7; k++) word(KEY + 2);
    look("seven on");
    g_clips.clear();
    word(KEY + 2);
    slid = clips();
    look("the last");
    word(KEY + 2);
    look("left at the last");
    word(KEY + 3);
    word(KEY + 3);
    g_clips.clear();
    look("back on the movie");
    g_stills.clear();
    word(KEY + 0);
    app_timer_tick(1);
    ticks.push_back(int32_t(g_stills.size()));
    word(KEY + 0);
    look("advancing");
    g_stills.clear();
    app_timer_tick(1);
    app_timer_tick(1);
    ticks.insert(ticks.end(), g_stills.begin(), g_stills.end());
    word(KEY + 3);
    g_stills.clear();
    app_timer_tick(1);
    ticks.push_back(int32_t(g_stills.size()));
    advanced = clips();
    look("slid back");
    word(KEY + 0x0c);
    played = app_current_id();
  }));
  EXPECT_EQ(loaded, "FILE0003.MP4 0 1 4,FILE0002.MP4 0 1 3,FILE0001.MP4 0 1 2,- 0 1 1,- 0 1 0,");
  EXPECT_EQ(slid, "- 0 0 ff,");
  EXPECT_EQ(advanced, "FILE0004.MP4 0 1 ff,");
  const std::vector<std::string> want = {
      "ready: - - 0001 0002 0003 : FILE0001.MP4  1/9 kind 10 play 0x257",
      "right at the first: - - 0001 0002 0003 : FILE0001.MP4  1/9 kind 10 play 0x257",
      "seven on: 0006 0007 0008 0009 - : FILE0008.JPG  8/9 kind 11 play 0x0",
      "the last: 0007 0008 0009 - - : FILE0009.JPG  9/9 kind 11 play 0x0",
      "left at the last: 0007 0008 0009 - - : FILE0009.JPG  9/9 kind 11 play 0x0",
      "back on the movie: 0005 0006 0007 0008 0009 : FILE0007.MP4  7/9 kind 10 play 0x257",
      "advancing: 0005 0006 0007 0008 0009 : FILE0007.MP4  7/9 kind 10 play 0x209",
      "slid back: 0004 0005 0006 0007 0008 : FILE0006.MP4  6/9 kind 10 play 0x257",
  };
  EXPECT_EQ(seen, want);
  // Armed only: no still; then two ticks from its start again; none after the slide.
  EXPECT_EQ(ticks, (std::vector<int32_t>{0, BROWSER_FIRST_POSITION, BROWSER_FIRST_POSITION, 0}));
  EXPECT_EQ(played, APP_MEDIA_PLAYER);
}

// "DELETE FILE?" YES on the current movie removes it and its GPS log; "ALL" then YES of "DELETE ALL?"
// removes every unlocked movie (with its log) and both photos and keeps the locked movie, which YES
// then refuses ("THE FILE IS READ-ONLY!"); unlocked and deleted, the strip goes and "NO FILES" shows.
// fsck.fat finds the card clean.
TEST(FileBrowserCard, DeletesTakeTheCurrentFileOrEveryUnlockedOneUntilNoFilesShow) {
  std::string card = thumb_card_make("file_browser.img");
  ASSERT_FALSE(card.empty());
  std::vector<std::string> seen;
  std::string logs_after_one;
  uint32_t refused_title = 0;
  bool no_files = false, stopped = false;
  ASSERT_TRUE(dcf_run(card, [&] {
    ASSERT_TRUE(thumb_card_record_movies());
    open_browser(u"D:\\DCIM\\100MEDIA\\FILE0002.MP4");
    ASSERT_EQ(QMP_dmf_set_file_mode(2, u"D:\\DCIM\\100MEDIA\\FILE0003.MP4", 1), 0);
    word(KEY + 0x26);
    word(KEY + 2);   // YES
    word(KEY + 0x0c);
    run_words(100);
    seen.push_back(strip());
    logs_after_one = movies_and_logs(card);
    word(KEY + 0x26);
    word(KEY + 2);
    word(KEY + 2);   // ALL
    word(KEY + 0x0c);
    word(KEY + 2);   // YES of "DELETE ALL?"
    word(KEY + 2);
    word(KEY + 0x0c);
    run_words(200);
    seen.push_back(strip());
    word(KEY + 0x26);
    word(KEY + 2);
    word(KEY + 0x0c);
    refused_title = g_text[323];
    word(KEY + 0x0c);   // OK
    ASSERT_EQ(QMP_dmf_set_file_mode(2, u"D:\\DCIM\\100MEDIA\\FILE0003.MP4", 0), 0);
    g_player_stops = 0;
    word(KEY + 0x26);
    word(KEY + 2);
    word(KEY + 0x0c);
    run_words(100);
    no_files = g_shown[THUMB_OBJ_NOTICE] && g_text[THUMB_OBJ_NOTICE] == 35;
    // The strip's objects hidden and its pictures taken off the video layer by the player's stop.
    stopped = !g_shown[BROWSER_OBJ_KIND] && !g_shown[THUMB_OBJ_FILE_NAME] && g_player_stops > 0;
    seen.push_back(strip());
  }));
  EXPECT_EQ(logs_after_one, "ML -- ML ML ML ML ML ");
  // The database makes the file before the deleted one current.
  EXPECT_EQ(seen, (std::vector<std::string>{"- - 0001 0003 0004 : FILE0001.MP4  1/8",
                                            "- - 0003 - - : FILE0003.MP4  1/1", "- - - - - : FILE0003.MP4  1/1"}));
  EXPECT_EQ(refused_title, 335u);
  EXPECT_TRUE(no_files);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(movies_and_logs(card), "-- -- -- -- -- -- -- ");
  EXPECT_FALSE(dcf_card_has(card, "DCIM/100MEDIA/FILE0008.JPG"));
  EXPECT_FALSE(dcf_card_has(card, "DCIM/100MEDIA/FILE0009.JPG"));
  EXPECT_TRUE(clean(card));
}
