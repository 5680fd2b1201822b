// The sound list's view (application 29) over the media-file manager on a card that mtools filled with
// WAV files sox wrote: pages and rows by the count, stepping and paging wrapping at both ends, the
// second filling after the count changed, the rows' names and playing times, the read-only toggle
// judged by mattrib, and an empty list that stepping leaves alone.
#include <gtest/gtest.h>

#include <cstdio>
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
#include "src/app/screens/app_list_page.h"
#include "src/app/ui/app_list_view.h"
#include "src/app/ui/app_sound_list.h"
#include "src/system/hmsg.h"
#include "tests/harness/host_shell.h"
#include "tests/harness/scratch_dir.h"

namespace {

const std::string DIR = "DCIM/100MEDIA/";

std::string name_of(int n) {
  char text[16];
  snprintf(text, sizeof text, "FILE%04d.WAV", n);
  return text;
}
// A card with 'files' sound recordings FILE0001.WAV ..., file n lasting n seconds (8 kHz mono).
std::string sound_card(const std::string& name, int files) {
  std::string card = dcf_make_card(name, {DIR}, {}, "", 0);
  if (card.empty()) return "";
  std::string dir = scratch_dir("list_view_" + name);
  for (int n = 1; n <= files; n++) {
    std::string wav = dir + "/" + name_of(n);
    if (run_cmd("sox -D -n -r 8000 -c 1 -b 16 '" + wav + "' synth " + std::to_string(n) + " sine 440") != 0 ||
        run_cmd("mcopy -o -i '" + card + "' '" + wav + "' ::/" + DIR + name_of(n)) != 0)
      return "";
  }
  return card;
}

// What the view's graphics commands leave: each object's string, its colour word, the objects shown;
// and the texts written into the string slots.
std::map<uint32_t, uintptr_t> g_bound, g_colour;
std::map<uint32_t, bool> g_shown;
std::map<uint32_t, std::string> g_text;
uint32_t g_title;
int32_t record_graphics(uint32_t cmd, uintptr_t a, uintptr_t b) {
  if (cmd == 0xB5000010u) g_bound[uint32_t(a)] = b;
  if (cmd == 0xB5000010u && (a == 322 || a == 323)) g_title = uint32_t(b);   // the dialogs' titles
  if (cmd == 0xB5000013u) g_colour[uint32_t(a)] = b;
  if (cmd == 0xB500000Cu) g_shown[uint32_t(b)] = true;
  if (cmd == 0xB500000Du) g_shown[uint32_t(b)] = false;
  if (cmd == 0xB5000014u) g_shown.clear();
  return 0;
}
int32_t record_string(uint32_t, uint32_t slot, const char16_t* text) {
  std::string s;
  for (; text && *text; text++) s += char(*text);
  g_text[slot] = s;
  return 0;
}

void on_card() {
  ASSERT_TRUE(app_card_view([](app_device_ops& ops) {
    ops.graphics = record_graphics;
    ops.set_string = record_string;
  }));
  app_list_view_reset();
  app_current()->switch_to(APP_SOUND_LIST);
}

std::string current() {
  char16_t cur[64] = {};
  QMP_dmf_get_cur_file(1, cur, 64);
  std::string s = dcf_utf8(cur);
  return s.substr(s.rfind('\\') + 1);
}
// The view in one line: index, page/pages, rows, the rows' short names and times (the highlighted
// one marked '*'), and the list's current file.
std::string view() {
  const app_list_view& v = app_list();
  std::string s = "index " + std::to_string(v.index) + " page " + std::to_string(v.page) + "/" +
                  std::to_string(v.pages) + " rows " + std::to_string(v.rows) + ":";
  for (int r = 0; r < v.rows; r++) {
    bool high = v.highlighted == APP_LIST_OBJ_NAME + uint32_t(r);
    s += std::string(" ") + (high ? "*" : "") + g_text[394 + uint32_t(r)] + "=" + g_text[400 + uint32_t(r)];
  }
  return s + " current " + current();
}

TEST(AppListViewCard, TwelveSoundsPageStepAndWrapAndTenFillTwice) {
  std::string card = sound_card("twelve.img", 12);
  ASSERT_FALSE(card.empty());
  std::vector<std::string> out;
  ASSERT_TRUE(dcf_run(card, [&] {
    on_card();
    QMP_dmf_set_cur_file(1, u"D:\\DCIM\\100MEDIA\\FILE0012.WAV");
    int r = app_list_view_refresh();
    out.push_back("refresh " + std::to_string(r) + ": " + view() + " last " + std::to_string(app_list().last) +
                  " pages shown " + g_text[33]);
    app_list_view_step_down();   // past the last file: the first page
    out.push_back("down: " + view());
    app_list_view_step_up();   // before the first: the last page again
    out.push_back("up: " + view());
    app_list_view_page_down();   // from the last page: index 0
    out.push_back("page down: " + view());
    app_list_view_page_up();   // from the first page: count - 1
    out.push_back("page up: " + view());
    app_list_view_page_up();
    out.push_back("page up: " + view());
    app_list_view_step_down();
    app_list_view_step_down();
    out.push_back("down twice: " + view());
    // Two files gone: the count changed, the page is filled twice, the current file (the list's last)
    // in its last row.
    QMP_dmf_del_file(1, u"D:\\DCIM\\100MEDIA\\FILE0001.WAV");
    QMP_dmf_del_file(1, u"D:\\DCIM\\100MEDIA\\FILE0002.WAV");
    r = app_list_view_refresh();
    out.push_back("ten: " + std::to_string(r) + ": " + view() + " pages shown " + g_text[33]);
    // One more gone, the current file in the middle of its page: the highlight stays on it.
    QMP_dmf_del_file(1, u"D:\\DCIM\\100MEDIA\\FILE0003.WAV");
    QMP_dmf_set_cur_file(1, u"D:\\DCIM\\100MEDIA\\FILE0010.WAV");
    r = app_list_view_refresh();
    out.push_back("nine: " + std::to_string(r) + ": " + view());
  }));
  EXPECT_EQ(out, (std::vector<std::string>{
                     "refresh 0: index 11 page 2/3 rows 2: FILE0011.WAV=00:00:11 *FILE0012.WAV=00:00:12 current "
                     "FILE0012.WAV last 11 pages shown 0003/0003",
                     "down: index 0 page 0/3 rows 5: *FILE0001.WAV=00:00:01 FILE0002.WAV=00:00:02 "
                     "FILE0003.WAV=00:00:03 FILE0004.WAV=00:00:04 FILE0005.WAV=00:00:05 current FILE0001.WAV",
                     "up: index 11 page 2/3 rows 2: FILE0011.WAV=00:00:11 *FILE0012.WAV=00:00:12 current FILE0012.WAV",
                     "page down: index 0 page 0/3 rows 5: *FILE0001.WAV=00:00:01 FILE0002.WAV=00:00:02 "
                     "FILE0003.WAV=00:00:03 FILE0004.WAV=00:00:04 FILE0005.WAV=00:00:05 current FILE0001.WAV",
                     "page up: index 11 page 2/3 rows 2: FILE0011.WAV=00:00:11 *FILE0012.WAV=00:00:12 current "
                     "FILE0012.WAV",
                     "page up: index 9 page 1/3 rows 5: FILE0006.WAV=00:00:06 FILE0007.WAV=00:00:07 "
                     "FILE0008.WAV=00:00:08 FILE0009.WAV=00:00:09 *FILE0010.WAV=00:00:10 current FILE0010.WAV",
                     "down twice: index 11 page 2/3 rows 2: FILE0011.WAV=00:00:11 *FILE0012.WAV=00:00:12 current "
                     "FILE0012.WAV",
                     "ten: 0: index 9 page 1/2 rows 5: FILE0008.WAV=00:00:08 FILE0009.WAV=00:00:09 "
                     "FILE0010.WAV=00:00:10 FILE0011.WAV=00:00:11 *FILE0012.WAV=00:00:12 current FILE0012.WAV pages "
                     "shown 0002/0002",
                     "nine: 0: index 6 page 1/2 rows 4: FILE0009.WAV=00:00:09 *FILE0010.WAV=00:00:10 "
                     "FILE0011.WAV=00:00:11 FILE0012.WAV=00:00:12 current FILE0010.WAV",
                 }));
}

// One page of four: stepping past the last row puts the highlight on the first without a new filling;
// the read-only mark follows the attribute, toggled twice it is gone again (mattrib judges the card).
TEST(AppListViewCard, OnePageWrapsTheHighlightAndReadOnlyTogglesBack) {
  std::string card = sound_card("four.img", 4);
  ASSERT_FALSE(card.empty());
  std::vector<std::string> out;
  ASSERT_TRUE(dcf_run(card, [&] {
    on_card();
    QMP_dmf_set_cur_file(1, u"D:\\DCIM\\100MEDIA\\FILE0004.WAV");
    app_list_view_refresh();
    g_text[394] = "?";   // a new filling would write the first row's name again
    app_list_view_step_down();
    out.push_back("down: " + view());
    app_list_view_step_up();
    out.push_back("up: " + view());
    app_list_view_step_down();   // back on the first file
    auto mark = [] { return std::to_string(g_bound[APP_LIST_OBJ_MARK]); };
    int a = app_list_toggle_read_only();
    std::string once = mark();
    int b = app_list_toggle_read_only();
    out.push_back("toggled: " + std::to_string(a) + " " + once + ", again: " + std::to_string(b) + " " + mark());
    app_list_view_step_down();
    app_list_toggle_read_only();   // the second file stays read-only
    out.push_back("second: " + std::to_string(g_bound[APP_LIST_OBJ_MARK + 1]));
  }));
  EXPECT_EQ(out, (std::vector<std::string>{
                     "down: index 0 page 0/1 rows 4: *?=00:00:01 FILE0002.WAV=00:00:02 FILE0003.WAV=00:00:03 "
                     "FILE0004.WAV=00:00:04 current FILE0001.WAV",
                     "up: index 3 page 0/1 rows 4: ?=00:00:01 FILE0002.WAV=00:00:02 FILE0003.WAV=00:00:03 "
                     "*FILE0004.WAV=00:00:04 current FILE0004.WAV",
                     "toggled: 0 406, again: 0 30",
                     "second: 407",
                 }));
  EXPECT_EQ(dcf_attrib(card, DIR + "FILE0001.WAV").find('R'), std::string::npos)
      << dcf_attrib(card, DIR + "FILE0001.WAV");
  EXPECT_NE(dcf_attrib(card, DIR + "FILE0002.WAV").find('R'), std::string::npos)
      << dcf_attrib(card, DIR + "FILE0002.WAV");
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

// No sound on the card: "NO FILES"; stepping, paging and making current change nothing (the index
// would go to -1 and name the slot before the first).
TEST(AppListViewCard, AnEmptyListShowsNoFilesAndStepsNowhere) {
  std::string card = sound_card("none.img", 0);
  ASSERT_FALSE(card.empty());
  std::vector<std::string> out;
  ASSERT_TRUE(dcf_run(card, [&] {
    on_card();
    int r = app_list_view_refresh();
    out.push_back("refresh " + std::to_string(r) + " notice " + std::to_string(g_bound[APP_LIST_OBJ_NOTICE]) +
                  " shown " + std::to_string(g_shown[APP_LIST_OBJ_NOTICE]));
    app_list_view_step_up();
    app_list_view_step_down();
    app_list_view_page_up();
    app_list_view_page_down();
    app_thumb_make_current();
    const app_list_view& v = app_list();
    out.push_back("index " + std::to_string(v.index) + " highlighted " + std::to_string(v.highlighted) + " previous " +
                  std::to_string(v.previous));
    // No usable card: the refresh refuses and leaves the view.
    status_set(S_CARD_STATE, 0);
    out.push_back("no card: " + std::to_string(app_list_view_refresh()));
  }));
  EXPECT_EQ(out, (std::vector<std::string>{"refresh -1 notice 35 shown 1", "index 0 highlighted 0 previous 0",
                                           "no card: -1"}));
}

// ---- The sound list (application 29) by its keys ----

constexpr uint32_t K_UP = 0xfffe0000u, K_DOWN = 0xfffe0001u, K_LEFT = 0xfffe0002u, K_RIGHT = 0xfffe0003u,
                   K_MENU = 0xfffe0010u, K_OK = 0xfffe0011u, K_DELETE = 0xfffe0026u, K_BOARD_OK = 0xfffe000cu;
void key(uint32_t word) { app_table[APP_SOUND_LIST]->on_message(word); }
// The words the application's queue receives (the delete's results among them) to the list, until
// a quiet half second.
void pump() {
  hmsg_code_t w = 0;
  while (hmsg_trcv(&w, 500) == E_OK)
    if (app_current_id() == APP_SOUND_LIST) key(w);
}
std::string dialog() {
  const app_record& r = *app_table[APP_SOUND_LIST];
  char text[64];
  snprintf(text, sizeof text, "flags 0x%x state 0x%x title %u", r.flags & (APP_BUSY | APP_NO_SWITCH), r.state,
           unsigned(g_title));
  return text;
}

// Seven recordings, the third read-only: the keys step and page with the view's wraps; the delete
// question's NO (here by the menu key, which the open question takes) deletes nothing; YES deletes the
// highlighted one behind the wait box; the read-only one fails with "DELETE FAILED!"; ALL deletes
// every other recording, and the keys wait while it runs; the board's OK (the record key) answers the
// questions as the OK word does and, with none open, hands the last one to the sound player.
// mdir and fsck.fat judge the card.
TEST(AppSoundListCard, KeysStepPageAndDeleteOneOrAllButTheReadOnlyRecording) {
  std::string card = sound_card("sound_list.img", 7);
  ASSERT_FALSE(card.empty());
  ASSERT_EQ(run_cmd("mattrib -i '" + card + "' +r '::/" + DIR + name_of(3) + "'"), 0);
  std::vector<std::string> out;
  int played = -1;
  ASSERT_TRUE(dcf_run(card, [&] {
    on_card();
    QMP_dmf_set_cur_file(1, u"D:\\DCIM\\100MEDIA\\FILE0001.WAV");
    key(7);
    out.push_back("ready: " + view());
    key(K_UP);
    out.push_back("up: " + view());
    key(K_RIGHT);
    out.push_back("right: " + view());
    key(K_LEFT);
    out.push_back("left: " + view());
    key(K_DOWN);
    key(K_DOWN);
    key(K_DELETE);
    out.push_back("asked: " + dialog());
    key(K_MENU);
    out.push_back("menu: " + dialog() + " app " + std::to_string(app_current_id()) + " " + current());
    key(K_DELETE);
    key(K_LEFT);   // NO -> YES
    key(K_BOARD_OK);
    out.push_back("yes: " + dialog());
    pump();
    out.push_back("deleted: " + dialog() + " progress " + g_text[332] + ": " + view());
    key(K_DOWN);
    key(K_DELETE);
    key(K_LEFT);
    key(K_OK);
    pump();
    out.push_back("read-only: " + dialog());
    key(K_BOARD_OK);
    out.push_back("set: " + dialog() + ": " + view());
    key(K_DELETE);
    key(K_LEFT);
    key(K_LEFT);   // ALL
    key(K_OK);
    out.push_back("all: " + dialog());
    key(K_LEFT);   // NO -> YES
    key(K_BOARD_OK);
    key(K_DOWN);   // waits for the deletion
    pump();
    out.push_back("all deleted: " + dialog() + " progress " + g_text[332] + ": " + view());
    key(K_BOARD_OK);
    played = app_current_id();
  }));
  EXPECT_EQ(out, (std::vector<std::string>{
                     "ready: index 0 page 0/2 rows 5: *FILE0001.WAV=00:00:01 FILE0002.WAV=00:00:02 "
                     "FILE0003.WAV=00:00:03 FILE0004.WAV=00:00:04 FILE0005.WAV=00:00:05 current FILE0001.WAV",
                     "up: index 6 page 1/2 rows 2: FILE0006.WAV=00:00:06 *FILE0007.WAV=00:00:07 current FILE0007.WAV",
                     "right: index 0 page 0/2 rows 5: *FILE0001.WAV=00:00:01 FILE0002.WAV=00:00:02 "
                     "FILE0003.WAV=00:00:03 FILE0004.WAV=00:00:04 FILE0005.WAV=00:00:05 current FILE0001.WAV",
                     "left: index 6 page 1/2 rows 2: FILE0006.WAV=00:00:06 *FILE0007.WAV=00:00:07 current "
                     "FILE0007.WAV",
                     "asked: flags 0x40 state 0x2 title 321",
                     "menu: flags 0x0 state 0x0 title 321 app 29 FILE0002.WAV",
                     "yes: flags 0x41 state 0x4 title 332",
                     "deleted: flags 0x0 state 0x0 title 332 progress Deleting 1 of 1: index 0 page 0/2 rows 5: "
                     "*FILE0001.WAV=00:00:01 FILE0003.WAV=00:00:03 FILE0004.WAV=00:00:04 FILE0005.WAV=00:00:05 "
                     "FILE0006.WAV=00:00:06 current FILE0001.WAV",
                     "read-only: flags 0x40 state 0x8 title 334",
                     "set: flags 0x0 state 0x0 title 334: index 1 page 0/2 rows 5: FILE0001.WAV=00:00:01 "
                     "*FILE0003.WAV=00:00:03 FILE0004.WAV=00:00:04 FILE0005.WAV=00:00:05 FILE0006.WAV=00:00:06 "
                     "current FILE0003.WAV",
                     "all: flags 0x40 state 0x1 title 322",
                     "all deleted: flags 0x0 state 0x0 title 332 progress Deleting 5 of 5: index 0 page 0/1 rows 1: "
                     "*FILE0003.WAV=00:00:03 current FILE0003.WAV",
                 }));
  EXPECT_EQ(played, 24) << "the sound player";
  std::string dir = host_shell("mdir -b -i '" + card + "' ::/" + DIR);
  EXPECT_EQ(dir, "::/" + DIR + name_of(3) + "\n") << dir;
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

// The list page (application 0x1e) opened from the sound recordings' list with the merge action
// chosen: the recordings' pages under the header "MERGE"; OK (the Part's and the panel's record key)
// makes the highlighted recording read-only or writable again (mattrib), each row's mark following;
// on a write-protected card it changes nothing; the back key returns to the list, and so does a card
// pulled while the page shows.
TEST(AppListPageCard, OkProtectsTheHighlightedRecordingAndTheBackKeyReturnsToItsList) {
  std::string card = sound_card("list_page.img", 7);
  ASSERT_FALSE(card.empty());
  std::vector<std::string> out;
  auto to_page = [] {
    app_current()->switch_to(APP_LIST_PAGE);
    app_current()->on_message(7);
  };
  auto page_key = [](uint32_t w) { app_current()->on_message(w); };
  auto marks = [] {
    std::string m;
    for (int r = 0; r < app_list().rows; r++) m += g_bound[APP_LIST_OBJ_MARK + uint32_t(r)] == 30 ? "-" : "R";
    return m;
  };
  ASSERT_TRUE(dcf_run(card, [&] {
    on_card();
    QMP_dmf_set_cur_file(1, u"D:\\DCIM\\100MEDIA\\FILE0002.WAV");
    key(7);
    status_set(app_field{0x1c, 1}, 3);   // the merge action
    to_page();
    out.push_back("page " + std::to_string(app_current_id()) + " header " +
                  std::to_string(g_bound[APP_LIST_OBJ_HEADER]) + ": " + view());
    page_key(K_DOWN);
    page_key(K_OK);
    page_key(K_DOWN);
    page_key(0xfffe000cu);
    page_key(K_UP);
    page_key(K_OK);
    page_key(K_DOWN);
    out.push_back("marked " + marks() + ": " + view());
    status_set(S_CARD_WRITE_PROTECTED, 1);
    page_key(K_OK);
    status_set(S_CARD_WRITE_PROTECTED, 0);
    out.push_back("protected card " + marks());
    page_key(K_MENU);
    out.push_back("back " + std::to_string(app_current_id()));
    key(7);
    to_page();
    page_key(0xf0020004u);
    out.push_back("card gone " + std::to_string(app_current_id()));
  }));
  EXPECT_EQ(out, (std::vector<std::string>{
                     "page 30 header 428: index 1 page 0/2 rows 5: FILE0001.WAV=00:00:01 *FILE0002.WAV=00:00:02 "
                     "FILE0003.WAV=00:00:03 FILE0004.WAV=00:00:04 FILE0005.WAV=00:00:05 current FILE0002.WAV",
                     "marked ---R-: index 3 page 0/2 rows 5: FILE0001.WAV=00:00:01 FILE0002.WAV=00:00:02 "
                     "FILE0003.WAV=00:00:03 *FILE0004.WAV=00:00:04 FILE0005.WAV=00:00:05 current FILE0004.WAV",
                     "protected card ---R-",
                     "back 29",
                     "card gone 29",
                 }));
  for (int n = 1; n <= 7; n++)
    EXPECT_EQ(dcf_attrib(card, DIR + name_of(n)).find('R') != std::string::npos, n == 4) << name_of(n);
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

}   // namespace
