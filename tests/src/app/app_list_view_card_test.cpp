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
#include "src/app/ui/app_list_view.h"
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
    if (run_cmd("sox -n -r 8000 -c 1 -b 16 '" + wav + "' synth " + std::to_string(n) + " sine 440") != 0 ||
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
int32_t record_graphics(uint32_t cmd, uintptr_t a, uintptr_t b) {
  if (cmd == 0xB5000010u) g_bound[uint32_t(a)] = b;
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

}   // namespace
