// The OSD text family: the formatters by tables of the values a screen shows, and the texts stored in
// their string slots with their objects bound, as the graphics service is asked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_fixture.h"
#include "src/app/app_pref.h"
#include "src/app/ui/app_osd_text.h"
#include "tests/src/system/system_fixture.h"

namespace {

using call = fake_device::call;

template <typename F>
std::string formatted(F f) {
  char out[32] = "?";
  f(out, sizeof out);
  return out;
}

TEST(OsdText, Durations) {
  struct row {
    int32_t seconds;
    const char* text;
  };
  // 1000 hours and more: the largest time three digits hold, not a wrapped hundreds digit.
  for (row r :
       {row{-1, "unknown"}, row{0, "000:00:00"}, row{3661, "001:01:01"}, row{359999, "099:59:59"},
        row{360000, "100:00:00"}, row{3599999, "999:59:59"}, row{3600000, "999:59:59"}, row{2147483647, "999:59:59"}})
    EXPECT_EQ(formatted([&](char* o, size_t n) { app_format_duration(r.seconds, o, n); }), r.text) << r.seconds;
}

TEST(OsdText, TwelveHourClock) {
  struct row {
    int hour, minute;
    const char* text;
  };
  for (row r : {row{0, 5, "12:05AM"}, row{1, 0, "01:00AM"}, row{11, 59, "11:59AM"}, row{12, 0, "12:00PM"},
                row{13, 7, "01:07PM"}, row{23, 59, "11:59PM"}})
    EXPECT_EQ(formatted([&](char* o, size_t n) { app_format_clock_time(r.hour, r.minute, o, n); }), r.text) << r.hour;
}

// The number editor's 44 characters by their strings: the digits, the Russian capitals with YO after
// YE, the blank last; no character for the ids around them.
TEST(OsdText, NumberCharactersByTheirStrings) {
  struct row {
    uint32_t id;
    char16_t c;
  };
  for (row r : {row{671, 0}, row{672, u'0'}, row{681, u'9'}, row{682, u'\u0410'}, row{687, u'\u0415'},
                row{688, u'\u0401'}, row{689, u'\u0416'}, row{714, u'\u042f'}, row{715, u' '}, row{716, 0}})
    EXPECT_EQ(app_number_char(r.id), r.c) << r.id;
}

TEST(OsdText, ZoomRatioAndSpeed) {
  struct zoom {
    int ratio;
    const char* text;
  };
  for (zoom z : {zoom{100, " "}, zoom{99, " "}, zoom{150, "X1.5"}, zoom{125, "X1.2"}, zoom{1000, "X10.0"}})
    EXPECT_EQ(formatted([&](char* o, size_t n) { app_format_zoom_ratio(z.ratio, o, n); }), z.text) << z.ratio;
  struct speed {
    bool fix;
    const char* text;
    const char* shown;
  };
  for (speed s : {speed{false, "45", "000KM/H"}, speed{true, "45", "045KM/H"}, speed{true, "7", "007KM/H"},
                  speed{true, "300", "300KM/H"}, speed{true, "301", "000KM/H"}, speed{true, nullptr, "000KM/H"}})
    EXPECT_EQ(formatted([&](char* o, size_t n) { app_format_speed(s.fix, s.text, o, n); }), s.shown)
        << (s.text ? s.text : "none");
}

void slots_body() {
  app_fixture_reset();
  pref_set(P_LANGUAGE, 3);
  EXPECT_EQ(app_set_record_time(3599999), 0);
  EXPECT_EQ(g_dev.strings[14], u"999:59:59");
  EXPECT_EQ(g_dev.string_language, 3u) << "the language shown now";
  EXPECT_EQ(app_set_total_time(-1), 0);
  EXPECT_EQ(g_dev.strings[400], u"unknown");
  EXPECT_EQ(g_dev.graphics, (std::vector<call>{{0xB5000010u, 12, 14}, {0xB5000010u, 14, 400}}));
  // The zoom ratio: a blank at 100, nothing bound or shown; above it bound to object 64 and shown.
  g_dev.graphics.clear();
  EXPECT_EQ(app_show_zoom_ratio(100), 0);
  EXPECT_EQ(g_dev.strings[34], u" ");
  EXPECT_TRUE(g_dev.graphics.empty());
  EXPECT_EQ(app_show_zoom_ratio(150), 0);
  EXPECT_EQ(g_dev.strings[34], u"X1.5");
  EXPECT_EQ(g_dev.graphics, (std::vector<call>{{0xB5000010u, 64, 34}, {0xB500000Cu, 0, 64}}));
}
TEST(OsdText, TextsGoToTheirSlotsAndObjects) { app_run(slots_body); }

TEST(OsdText, WideningStopsAtTheRoom) {
  char16_t w[4] = {9, 9, 9, 9};
  app_str_to_wstr(w, 4, "ABCDEF");
  EXPECT_EQ(std::u16string(w), u"ABC");
  app_str_to_wstr(w, 4, "\xe9");
  EXPECT_EQ(w[0], 0xe9);
  EXPECT_EQ(w[1], 0);
}

}   // namespace

namespace {

std::vector<call> shows_and_hides(uint32_t obj) {
  std::vector<call> out;
  for (const call& c : g_dev.graphics)
    if ((c.cmd == 0xB500000Cu || c.cmd == 0xB500000Du) && c.b == obj) out.push_back(c);
  return out;
}
constexpr call SHOW65{0xB500000Cu, 0, 65}, HIDE65{0xB500000Du, 0, 65};

// The notice line: the code's string bound to object 65 and shown; blink 1 hides on odd ticks and
// shows on even ones and ends at the fifth, hidden; blink 2 goes on until hidden; a code outside the
// table is a blank.
void notice_body() {
  app_fixture_reset();
  app_timer_init();
  app_table[1]->flags |= APP_STARTED | APP_IDLE;
  app_do_switch(1);
  app_fixture_switch_to_recorder();
  struct code {
    int code;
    uint32_t string;
  };
  for (code c : {code{0, 30}, code{7, 38}, code{8, 37}, code{14, 661}, code{15, 38}, code{16, 30}, code{-1, 30}})
    EXPECT_EQ(app_notice_string(c.code), c.string) << c.code;
  g_dev.graphics.clear();
  app_show_notice(8, 1);
  EXPECT_EQ(g_dev.graphics.front(), (call{0xB5000010u, 65, 37}));
  for (int t = 0; t < 7; t++) app_timer_tick(2);
  EXPECT_EQ(shows_and_hides(65), (std::vector<call>{SHOW65, HIDE65, SHOW65, HIDE65, SHOW65, HIDE65, HIDE65}))
      << "shown, then five blinks; the callback's removal at the fifth leaves it hidden";
  EXPECT_EQ(app_timer_count(2), 0);
  g_dev.graphics.clear();
  app_show_notice(6, 2);
  for (int t = 0; t < 8; t++) app_timer_tick(2);
  EXPECT_EQ(app_timer_count(2), 1) << "blinks until hidden";
  app_hide_notice();
  EXPECT_EQ(app_timer_count(2), 0);
  EXPECT_EQ(shows_and_hides(65).back(), HIDE65);
}
TEST(OsdText, NoticeBlinks) { app_run(notice_body); }

// The card's state in the message box, by the drive and its readiness; nothing with USB power.
void card_status_body() {
  struct row {
    const char* name;
    int8_t active, state;
    int32_t free_kb;
    uint32_t bus_power;
    uint32_t string;   // 0: the box stays hidden
  };
  const row rows[] = {
      {"no card", 0, 0, 0, 0, 40},       {"not formatted", 4, 0, 0, 0, 113}, {"invalid", 4, -2, 0, 0, 113},
      {"unsupported", 4, -3, 0, 0, 113}, {"full", 4, 0x0c, 12287, 0, 37},    {"ready", 4, 0x0c, 12288, 0, 0},
      {"usb power", 0, 0, 0, 1, 0},
  };
  for (const row& r : rows) {
    app_fixture_reset();
    status_set(S_ACTIVE_SLOT, static_cast<uint8_t>(r.active));
    status_set(S_CARD_STATE, static_cast<uint8_t>(r.state));
    g_dev.free_kb = r.free_kb;
    g_dev.bus_power = r.bus_power;
    app_check_card_status();
    uint32_t bound = 0;
    for (const call& c : g_dev.graphics)
      if (c.cmd == 0xB5000010u && c.a == 3) bound = static_cast<uint32_t>(c.b);
    EXPECT_EQ(bound, r.string) << r.name;
  }
  // The box's own text, but not while a USB cable brings power.
  app_fixture_reset();
  app_show_message_box("Card error");
  EXPECT_EQ(g_dev.strings[1], u"Card error");
  app_fixture_reset();
  g_dev.bus_power = 1;
  app_show_message_box("Card error");
  EXPECT_EQ(g_dev.strings[1], u"");
}
TEST(OsdText, CardStatusInTheMessageBox) { app_run(card_status_body); }

}   // namespace

namespace {

void clock_and_names_body() {
  app_fixture_reset();
  EXPECT_EQ(app_set_clock_text(2026, 12, 19, 0, 5, 0, 1), 0);
  EXPECT_EQ(g_dev.strings[19], u"2026/12/19");
  EXPECT_EQ(g_dev.strings[20], u"12:05AM");
  // The clock's reset value: unknown unless the caller says it was set.
  EXPECT_EQ(app_set_clock_text(2007, 1, 1, 0, 0, 30, 0), -1);
  EXPECT_EQ(app_set_clock_text(2007, 1, 1, 0, 0, 30, 1), 0);
  EXPECT_EQ(app_set_clock_text(2007, 1, 1, 0, 1, 0, 0), 0);
  app_set_clip_time(-1, 2, 0);
  EXPECT_EQ(g_dev.strings[402], u"---");
  app_set_clip_time(0, 3, 3725);
  EXPECT_EQ(g_dev.strings[403], u"01:02:05");
  struct name {
    const char16_t* path;
    int result;
    const char16_t* shown;
  };
  for (name n : {name{u"D:\\DCIM\\100MEDIA\\FILE0001.MP4", 0, u"FILE0001.MP4"},
                 name{u"D:\\DCIM\\100MEDIA\\01010000_0001.MP4", 0, u"01010000~.MP4"},
                 name{u"D:\\A\\ABCDEFGHI.MP4", 0, u"ABCDEFGH~.MP4"}, name{u"FILE0001.MP4", -1, u"(none)"}}) {
    g_dev.strings[394] = u"(none)";
    EXPECT_EQ(app_set_short_name(0, n.path), n.result);
    EXPECT_EQ(g_dev.strings[394], n.shown);
  }
  g_dev.graphics.clear();
  app_set_two_digit_text(7);
  EXPECT_EQ(g_dev.strings[603], u"07");
  EXPECT_EQ(g_dev.graphics, (std::vector<call>{{0xB5000010u, 28, 603}, {0xB500000Cu, 0, 28}, {0xB500000Cu, 0, 29}}));
}
TEST(OsdText, ClockClipTimesShortNamesAndTwoDigits) { app_run(clock_and_names_body); }

}   // namespace

namespace {

void clock_tick_body() {
  app_fixture_reset();
  g_dev.clock.year = 2031;
  g_dev.clock.mon = 4;
  g_dev.clock.mday = 1;
  g_dev.clock.hour = 13;
  g_dev.clock.min = 7;
  app_clock_tick(APP_TIMER_TICK);
  EXPECT_EQ(g_dev.clock_sets, 1);
  EXPECT_EQ(g_dev.clock.year, 2013);
  EXPECT_EQ(g_dev.clock.mon, 0);
  EXPECT_EQ(g_dev.clock.hour, 0);
  EXPECT_EQ(g_dev.strings[19], u"2013/01/01");
  EXPECT_EQ(g_dev.strings[20], u"12:00AM");
  // In range (2030 and 2013 too): shown as it stands, the clock not written.
  for (int year : {2030, 2013}) {
    g_dev.clock.year = year;
    g_dev.clock.mon = 11;
    g_dev.clock.mday = 31;
    g_dev.clock.hour = 13;
    g_dev.clock.min = 7;
    app_clock_tick(APP_TIMER_TICK);
    EXPECT_EQ(g_dev.strings[19], year == 2030 ? u"2030/12/31" : u"2013/12/31");
    EXPECT_EQ(g_dev.strings[20], u"01:07PM");
  }
  EXPECT_EQ(g_dev.clock_sets, 1);
  g_dev.clock.year = 2012;
  app_clock_tick(APP_TIMER_TICK);
  EXPECT_EQ(g_dev.clock.year, 2013) << "before 2013 as well";
  g_dev.strings[19].clear();
  app_clock_tick(APP_TIMER_REMOVED);
  EXPECT_TRUE(g_dev.strings[19].empty()) << "the removal shows nothing";
}
TEST(OsdText, ClockTickSetsAClockOutsideItsYearsBack) {
  app_run(clock_tick_body);
  EXPECT_EQ(prints_with("reset max time").size(), 2u);
}

}   // namespace
