// The public interface functions reach their modules: every sensor-image and playlist function by
// the same lists the interface is built from (each sends its own command with the arguments of its
// form, to the playlist's stand-in and to an image manager of the test's own), the functions that
// pack records or do more than forward, and the display functions through the display service itself.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "format/fmt_test_util.h"
#include "image_tracer.h"
#include "src/mw/mw_api.h"
#include "src/mw/mw_display.h"
#include "src/mw/mw_neighbours.h"

namespace {

// Calls the public wrappers and checks what arrives on the other side. Each test runs its calls
// inside fmt_run and checks the results once that has returned. For the image and playlist modules
// a tracer is registered first; calls are then read from mw_standin_calls, or handed to
// take_record while mw_standin_answer points to it, which copies the caller's record into g_taken.
// The display test registers no tracer and reads the resulting state back by command.
struct forward_case {
  const char* name;
  std::function<int32_t()> call;
  mw_cmd_t cmd;
  uintptr_t a, b;
};

// p1 = 7, p2 = 9 everywhere.
#define P1(n) {"img_cmd" #n, [] { return QMP_img_cmd##n(7); }, 0xB6000##n, 7, 0},
// The same token makes the function's name and the command's last three hex digits: 877 gives
// QMP_img_cmd877 and 0xB6000877. The trailing comma lets a whole list expand inside the
// initialiser.
#define P1P2(n) {"img_cmd" #n, [] { return QMP_img_cmd##n(7, 9); }, 0xB6000##n, 7, 9},
#define NOARG(n) {"img_cmd" #n, [] { return QMP_img_cmd##n(); }, 0xB6000##n, 0, 0},
// The function takes no argument, yet its command must carry a constant 1 as the second one.
#define ONE(n) {"img_cmd" #n, [] { return QMP_img_cmd##n(); }, 0xB6000##n, 0, 1},
// The first argument is dropped and the second moves into its place, so 9 is expected in a and 0
// in b.
#define P2(n) {"img_cmd" #n, [] { return QMP_img_cmd##n(7, 9); }, 0xB6000##n, 9, 0},
#define PL_NOARG(n) {"plist_cmd" #n, [] { return QMP_plist_cmd##n(); }, 0xBD000##n, 0, 0},
#define PL_P1P2(n) {"plist_cmd" #n, [] { return QMP_plist_cmd##n(7, 9); }, 0xBD000##n, 7, 9},
#define PL_P1(n) {"plist_cmd" #n, [] { return QMP_plist_cmd##n(7); }, 0xBD000##n, 7, 0},
const std::vector<forward_case>& forward_cases() {
  // Entries written by hand don't fit the macros: img_cmd601 sends 0xB6001601, where pasting would
  // give 0xB6000601, and the others have names without their number.
  static const std::vector<forward_case> cases = {
      QMP_IMG_P1_CMDS(P1) QMP_IMG_P1P2_CMDS(P1P2) QMP_IMG_NOARG_CMDS(NOARG) QMP_IMG_ONE_CMDS(ONE)
          QMP_IMG_P2_CMDS(P2){"img_cmd601", [] { return QMP_img_cmd601(7); }, 0xB6001601, 7, 0},
      {"img_load_bad_pixel", [] { return QMP_img_load_bad_pixel(7); }, 0xB6000840, 7, 0},
      {"img_save_bad_pixel", [] { return QMP_img_save_bad_pixel(7); }, 0xB6000841, 7, 0},
      {"img_set_dzoom", [] { return QMP_img_set_dzoom(7); }, 0xB60008A3, 7, 0},
      QMP_PLIST_NOARG_CMDS(PL_NOARG) QMP_PLIST_P1P2_CMDS(PL_P1P2) QMP_PLIST_P1_CMDS(PL_P1)};
  return cases;
}

TEST(PublicInterface, EverySensorImageAndPlaylistFunctionSendsItsCommandWithItsArguments) {
  // Collecting the names lets one run report every function that fails instead of stopping at the
  // first.
  std::vector<std::string> wrong;
  size_t n = forward_cases().size();
  ASSERT_TRUE(fmt_run([&] {
    mw_playlist_func(0xBD000001, reinterpret_cast<uintptr_t>(&plist_tracer_rec), 0);
    QMP_plist_init(0, 1, 2, 3, 4);   // the playlist implementation is there from here
    mw_sensorimg_func(0xB6000801, reinterpret_cast<uintptr_t>(&sensor_tracer_rec), 0);
    for (const forward_case& c : forward_cases()) {
      // Resetting the count makes entry 0 belong to this call, and the check for exactly one entry
      // then catches a wrapper that sends nothing or sends twice.
      mw_standin_trace_count = 0;
      int32_t r = c.call();
      const mw_standin_call& s = mw_standin_calls[0];
      // The -1 is the tracer's answer, so this also checks that the wrapper hands its module's
      // result back to the caller.
      if (mw_standin_trace_count != 1 || s.cmd != c.cmd || s.a != c.a || s.b != c.b || r != -1) wrong.push_back(c.name);
    }
  }));
  // The count guards the lists themselves: a function dropped from one would otherwise just go
  // untested. Adding or removing an entry means changing this number.
  EXPECT_EQ(n, 177u) << "every sensor-image and one-command playlist function";
  EXPECT_TRUE(wrong.empty()) << "wrong: " << ::testing::PrintToString(wrong);
}

// The records the stand-ins are given, copied while the call lasts (they live on the caller's stack).
struct taken {
  mw_cmd_t cmd;
  std::vector<uint8_t> bytes;
};
// Shared by the tests that install take_record, so each clears it before its own calls.
std::vector<taken>* g_taken = new std::vector<taken>;
// The number of bytes to copy from the address a command carries. It must not exceed the caller's
// record, or take_record would read past it. Commands not listed give 0 and are recorded with no
// bytes.
size_t record_size(mw_cmd_t cmd) {
  switch (cmd) {
    case 0xB6000877: return 3 * sizeof(uintptr_t);
    case 0xB600088D: return 12;
    case 0xB6000878: return 5 * sizeof(uintptr_t);
    case 0xB600088C: return 16;
    case 0xB6000890: return sizeof(qmp_img890_t);
    case 0xB60008B7: return 2;
    case 0xBD00002C: return 3 * sizeof(uintptr_t);
    case 0xBD000030: return 4 * sizeof(uintptr_t);
    case 0xBD00002F: return 5 * sizeof(uintptr_t);
    case 0xBD000010: return sizeof(qmp_plist_init_t);
    default: return 0;
  }
}
int32_t take_record(mw_cmd_t cmd, uintptr_t a, uintptr_t) {
  auto* p = reinterpret_cast<const uint8_t*>(a);
  // A null address copies nothing, but the command is still recorded.
  size_t n = p ? record_size(cmd) : 0;
  g_taken->push_back({cmd, std::vector<uint8_t>(p, p + n)});
  if (cmd == 0xBD000010 && p) {   // the folder text too, while it exists
    auto* rec = reinterpret_cast<const qmp_plist_init_t*>(p);
    auto* folder = reinterpret_cast<const char16_t*>(rec->folder);
    const char16_t* end = folder;
    while (*end) end++;
    // The text replaces the record's own bytes, since the record holds only the folder's address.
    // The terminator is left out, so half the byte count is the number of characters.
    g_taken->back().bytes.assign(reinterpret_cast<const uint8_t*>(folder), reinterpret_cast<const uint8_t*>(end));
  }
  return -1;
}
// Reads the copied bytes back as values of T. memcpy avoids depending on the buffer's alignment,
// and bytes that don't fill a whole T at the end are dropped.
template <typename T>
std::vector<T> words(const taken& t) {
  std::vector<T> v(t.bytes.size() / sizeof(T));
  memcpy(v.data(), t.bytes.data(), v.size() * sizeof(T));
  return v;
}

TEST(PublicInterface, RecordFormsCarryTheirFields) {
  uint16_t low[2] = {640, 0}, high[2] = {2048, 0};
  g_taken->clear();
  ASSERT_TRUE(fmt_run([&] {
    mw_playlist_func(0xBD000001, reinterpret_cast<uintptr_t>(&plist_tracer_rec), 0);
    QMP_plist_init(0, 1, 2, 3, 4);
    mw_sensorimg_func(0xB6000801, reinterpret_cast<uintptr_t>(&sensor_tracer_rec), 0);
    // Installed after the playlist's initialisation so that its record isn't among the nine
    // expected below.
    mw_standin_answer = take_record;
    g_taken->clear();
    QMP_img_cmd877(1, 2, 3);
    QMP_img_cmd878(1, 2, 3, 4, 5);
    QMP_img_cmd88c(1, 2, 3, 4);
    QMP_img_cmd890(1, 2, 0x12345);
    QMP_img_cmd8b7(reinterpret_cast<uintptr_t>(low));
    QMP_img_cmd8b7(reinterpret_cast<uintptr_t>(high));
    QMP_plist_cmd02c(1, 2, 3);
    QMP_plist_cmd030(1, 2, 3, 4);
    QMP_plist_cmd02f(1, 2, 3, 4, 5);
    // The hook is a global and would otherwise stay installed after this test.
    mw_standin_answer = nullptr;
  }));
  const std::vector<taken>& t = *g_taken;
  // This has to be an ASSERT: the checks below index entries 0 to 8 directly.
  ASSERT_EQ(t.size(), 9u);
  std::vector<mw_cmd_t> cmds;
  for (const taken& e : t) cmds.push_back(e.cmd);
  EXPECT_EQ(cmds, (std::vector<mw_cmd_t>{0xB6000877, 0xB6000878, 0xB600088C, 0xB6000890, 0xB60008B7, 0xB60008B7,
                                         0xBD00002C, 0xBD000030, 0xBD00002F}));
  EXPECT_EQ(words<uintptr_t>(t[0]), (std::vector<uintptr_t>{1, 2, 3})) << "the histograms' output addresses";
  EXPECT_EQ(words<uintptr_t>(t[1]), (std::vector<uintptr_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(words<uint32_t>(t[2]), (std::vector<uint32_t>{1, 2, 3, 4}));
  qmp_img890_t r890{};
  memcpy(&r890, t[3].bytes.data(), sizeof r890);
  EXPECT_EQ(r890.a, 1u);
  EXPECT_EQ(r890.b, 2u);
  EXPECT_EQ(r890.c, 0x2345) << "the third field is 16 bits wide";
  EXPECT_EQ(words<uint16_t>(t[4]), (std::vector<uint16_t>{1024})) << "a value below 1024 is raised";
  EXPECT_EQ(words<uint16_t>(t[5]), (std::vector<uint16_t>{2048}));
  EXPECT_EQ(words<uintptr_t>(t[6]), (std::vector<uintptr_t>{1, 2, 3}));
  EXPECT_EQ(words<uintptr_t>(t[7]), (std::vector<uintptr_t>{1, 2, 3, 4}));
  EXPECT_EQ(words<uintptr_t>(t[8]), (std::vector<uintptr_t>{1, 2, 3, 4, 5}));
}

// The first argument selects the folder: 0 takes the caller's text, 1 the built-in playlist path,
// and 2 sends no command and returns 0. That is why three calls leave two folders.
TEST(PublicInterface, PlaylistInitialisationByHow) {
  // Starts at a value the call isn't expected to return, so the 0 checked at the end must have
  // come from it.
  int32_t other = -9;
  g_taken->clear();
  ASSERT_TRUE(fmt_run([&] {
    static const char16_t mine[] = u"MYLISTS";
    mw_playlist_func(0xBD000001, reinterpret_cast<uintptr_t>(&plist_tracer_rec), 0);
    mw_standin_answer = take_record;
    QMP_plist_init(0, reinterpret_cast<uintptr_t>(mine), 0, 0, 5);
    QMP_plist_init(1, 0, 0, 0, 6);
    other = QMP_plist_init(2, 0, 0, 0, 0);
    mw_standin_answer = nullptr;
  }));
  std::vector<std::u16string> folders;
  for (const taken& e : *g_taken) {
    EXPECT_EQ(e.cmd, 0xBD000010u);
    folders.emplace_back(reinterpret_cast<const char16_t*>(e.bytes.data()), e.bytes.size() / 2);
  }
  EXPECT_EQ(folders, (std::vector<std::u16string>{u"MYLISTS", u"PRIVATE\\AVCHD\\BDMV\\PLAYLIST"}));
  EXPECT_EQ(other, 0);
}

TEST(PublicInterface, AsyncNamesLongerThanASlotAreRefused) {
  std::vector<int32_t> r;
  ASSERT_TRUE(fmt_run([&] {
    // Being static, the array starts as zeros, so the 200 letters written next are already
    // terminated.
    static char16_t long_name[260];
    for (int i = 0; i < 200; i++) long_name[i] = u'a';
    r.push_back(QMP_async_cmd009(long_name, 0, 1));
    // The first name is short here, so the refusal must come from the second.
    r.push_back(QMP_async_cmd00a(u"d:\\a.pls", long_name, 0));
    long_name[199] = 0;   // 199 characters fit
    r.push_back(QMP_async_cmd00a(u"d:\\a.pls", long_name, 0));
  }));
  EXPECT_EQ(r, (std::vector<int32_t>{-1, -1, 0}));
}

// ---- display functions through the display service ----

TEST(PublicInterface, DisplayFunctionsReachTheDisplayService) {
  uint16_t rect[4] = {};
  int32_t config = -9, enable = -9, state = -9, dual = -9, nop = -9;
  d1_vout_t v{};
  d1_osd_t o{};
  ASSERT_TRUE(fmt_run([&] {
    config = QMP_disp_config_vout(D1_DEV_LCD, 0x26, 0, 0);   // the 320 x 240 panel mode
    QMP_disp_alloc_osd(0, 100, 60);
    enable = QMP_disp_enable_layer(D1_LAYER_OSD);
    state = QMP_disp_check_vout_state(0, 2);
    dual = QMP_disp_get_param002();
    nop = QMP_disp_nop();
    QMP_disp_set_double_buffer();
    QMP_disp_set_osd_level(0, 40);
    static const d1_mode_key_t key{D1_DEV_LCD, 0x26, 0, 0};
    static const d1_rect_t win{0, 0, 160, 120};
    // The mode key and the window go as addresses cast to integers, with the 1 between them as a
    // plain value.
    QMP_disp_set_window(reinterpret_cast<uintptr_t>(&key), 1, reinterpret_cast<uintptr_t>(&win));
    QMP_disp_get_image_rect(reinterpret_cast<uintptr_t>(rect));
    // Both structures are filled after all the settings, so the expectations describe the end
    // state, not each call's own effect.
    mw_display_func(0xB700001D, 0, reinterpret_cast<uintptr_t>(&v));
    mw_display_func(0xB7000029, 0, reinterpret_cast<uintptr_t>(&o));
  }));
  EXPECT_EQ(config, 0);
  EXPECT_EQ(enable, 0);
  EXPECT_EQ(state, 2);
  EXPECT_EQ(dual, 0);
  EXPECT_EQ(nop, 0);
  EXPECT_EQ(v.width, 320);
  EXPECT_EQ(v.height, 240);
  EXPECT_EQ(o.width, 100u);
  EXPECT_EQ(o.h_scale, 3u);
  EXPECT_EQ(o.level, 15u) << "the level is limited to 15";
  // The rectangle given to QMP_disp_set_window must come back unchanged from
  // QMP_disp_get_image_rect.
  EXPECT_EQ(std::vector<uint16_t>(rect, rect + 4), (std::vector<uint16_t>{0, 0, 160, 120}));
}

}   // namespace
