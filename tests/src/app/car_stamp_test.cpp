// The recording stamp: its three texts from the preferences, the GPS records and the clock by a table
// of cases; the update drawing only what changed, placing the lines in the lower right corner and
// handing the recorder its blending regions; the layout's margins and boxes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "src/app/app_pref.h"
#include "src/app/car/car_gps.h"
#include "src/app/car/car_stamp.h"
#include "src/drivers/soc/calendar.h"
#include "src/mw/recorder/rec_blend.h"
#include "tests/src/system/system_fixture.h"

namespace {

constexpr app_field S_GPS_DISPLAY{0x120, 1}, P_NUMBER{0xc4, 1};
// A glyph's width; a drawn line's rows (the font's 44 in the drawing's 32-row steps).
constexpr int CHAR_W = 18, LINE_H = 64;

calendar_time g_clock;
std::map<uint32_t, std::string> g_slot_text;
std::map<uint32_t, std::u16string> g_slot_wide;   // the texts as the slots got them
std::vector<uint32_t> g_drawn;                    // the objects drawn
std::vector<uint32_t> g_buffers;                  // the blending buffers they were drawn into
struct sent {
  uint32_t mode, count;
  std::vector<rec_blend_region> regions;
};
std::vector<sent> g_sent;
uint8_t g_planes[3][16];

int fake_clock(calendar_time* out) {
  *out = g_clock;
  return 0;
}
// Characters drawn wider than CHAR_W (a test's proportional font; none by default).
std::string g_wide_chars;
constexpr int WIDE_W = 40;
int text_px(const std::string& s) {
  int w = 0;
  for (char ch : s) w += g_wide_chars.find(ch) == std::string::npos ? CHAR_W : WIDE_W;
  return w;
}
int fake_width(uint32_t slot, int) { return text_px(g_slot_text[slot]); }
void fake_set_text(uint32_t slot, uint32_t, const char16_t* text, uint32_t) {
  g_slot_wide[slot] = text;
  std::string s;
  for (; *text; text++) s += static_cast<char>(*text);
  g_slot_text[slot] = s;
}
// Drawn at the text's own size, or resized to the size asked (the drawing's padding aside).
int fake_draw(uint32_t buffer, uint32_t object, int, int width, int height, rec_blend_region* out) {
  g_drawn.push_back(object);
  g_buffers.push_back(buffer);
  for (int i = 0; i < STAMP_LINES; i++)
    if (STAMP_OBJECT[i] == object) out->width = uint16_t(text_px(g_slot_text[STAMP_SLOT[i]]));
  out->pitch = out->width;
  out->height = LINE_H;
  if (width > 0 && height > 0) out->width = out->pitch = uint16_t(width), out->height = uint16_t((height + 31) & ~31);
  out->y_addr = g_planes[0], out->uv_addr = g_planes[1], out->alpha_addr = g_planes[2];
  return 0;
}
int fake_send(const rec_blend_set* set) {
  sent s{set->mode, set->count, {}};
  for (uint32_t i = 0; i < set->count; i++) s.regions.push_back(*set->region[i]);
  g_sent.push_back(s);
  return 0;
}
// The movie 1280 x 720 (or the size a test sets), its second stream (kind 8) 320 x 240.
int32_t g_movie_w, g_movie_h;
int fake_picture(int kind, int32_t* w, int32_t* h) {
  *w = kind == 8 ? 320 : g_movie_w, *h = kind == 8 ? 240 : g_movie_h;
  return 0;
}
int fake_setup() { return 0; }
int g_two_streams;
int fake_two_streams() { return g_two_streams; }
const stamp_ops FAKE = {fake_clock, fake_width,   fake_set_text, fake_draw,
                        fake_send,  fake_picture, fake_setup,    fake_two_streams};

void set_number(const char* ten) {
  for (int i = 0; i < 10; i++) app_pref_image()[P_NUMBER.offset + i] = static_cast<uint8_t>(ten[i]);
}

// A fix at 40 km/h on the example's place, the GPS display on, the clock at 31 Jan 2013 10:20:05.
void fresh() {
  app_fixture_reset();
  app_pref_load();
  stamp_set_ops(&FAKE);
  rec_stamp_enable();
  g_slot_text.clear();
  g_slot_wide.clear();
  g_drawn.clear();
  g_buffers.clear();
  g_sent.clear();
  g_wide_chars.clear();
  g_movie_w = 1280, g_movie_h = 720;
  g_two_streams = 1;
  g_clock = calendar_time{5, 20, 10, 31, 0, 2013, 4, 30, 0};
  gps_fix = gps_fix_state{};
  gps_fix.fix = 1;
  strcpy(gps_rx.speed_text, "40");
  strcpy(gps_rx.latitude, "N4807.0380");
  strcpy(gps_rx.longitude, "E01131.0000");
  status_set(S_GPS_DISPLAY, 1);
  set_number("AB1234567X");
  pref_set(P_DATE_STAMP, 1);
}

struct text_case {
  const char* name;
  void (*change)();
  uint16_t pref_set_to_1;   // a preference byte set to 1 (0: none)
  const char* number;
  const char* speed;
  const char* date;
};
void none() {}
const char* const NUMBER = "AB1234567  VIGIL";
const char* const SPEED = "040km/h N4807.0380E01131.0000";
const char* const DATE = "2013/01/31 10:20:05";
const text_case TEXTS[] = {
    {"fix", none, 0, NUMBER, SPEED, DATE},
    {"no_fix", [] { gps_fix.fix = 0; }, 0, NUMBER, "000km/h", DATE},
    {"speed_300", [] { strcpy(gps_rx.speed_text, "300"); }, 0, NUMBER, "300km/h N4807.0380E01131.0000", DATE},
    {"speed_301", [] { strcpy(gps_rx.speed_text, "301"); }, 0, NUMBER, "000km/h N4807.0380E01131.0000", DATE},
    {"speed_not_a_number", [] { strcpy(gps_rx.speed_text, "x"); }, 0, NUMBER, "000km/h N4807.0380E01131.0000", DATE},
    {"gps_display_off", [] { status_set(S_GPS_DISPLAY, 0); }, 0, NUMBER, " ", DATE},
    {"speed_off", none, 0xd8, NUMBER, " ", DATE},
    {"brand_off", none, 0xd9, "AB1234567", SPEED, DATE},
    {"number_off", none, 0xda, " ", SPEED, DATE},
    {"date_off", none, 0xd7, NUMBER, SPEED, " "},
    {"new_year", [] { g_clock = calendar_time{59, 59, 23, 31, 11, 2026, 4, 364, 0}; }, 0, NUMBER, SPEED,
     "2026/12/31 23:59:59"},
};

class StampTexts : public testing::TestWithParam<text_case> {};

TEST_P(StampTexts, FromThePreferencesTheGpsAndTheClock) {
  const text_case& c = GetParam();
  fresh();
  c.change();
  if (c.pref_set_to_1) pref_set(app_field{c.pref_set_to_1, 1}, 1);
  rec_stamp_texts();
  EXPECT_STREQ(rec_stamp.text[STAMP_NUMBER], c.number);
  EXPECT_STREQ(rec_stamp.text[STAMP_SPEED], c.speed);
  EXPECT_STREQ(rec_stamp.text[STAMP_DATE], c.date);
}

INSTANTIATE_TEST_SUITE_P(Cases, StampTexts, testing::ValuesIn(TEXTS),
                         [](const testing::TestParamInfo<text_case>& i) { return std::string(i.param.name); });

// The first update draws the three lines; the date sits in the lower right corner inside the
// margins, the speed line right above it, the vehicle number near the top; the recorder gets the
// three as its main stream's area. Within the same second nothing is drawn and the area is sent
// again; the next second draws the date alone; the blending goes off once.
TEST(StampUpdate, DrawsWhatChangedPlacesTheLinesAndSendsTheArea) {
  fresh();
  rec_stamp_update(1);
  ASSERT_EQ(g_drawn, (std::vector<uint32_t>{460, 59, 60}));
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].mode, 1u);
  ASSERT_EQ(g_sent[0].count, 3u);
  const rec_blend_region& number = g_sent[0].regions[STAMP_NUMBER];
  const rec_blend_region& speed = g_sent[0].regions[STAMP_SPEED];
  const rec_blend_region& date = g_sent[0].regions[STAMP_DATE];
  int date_w = CHAR_W * 19;
  // Right margin 1280 / 15 = 85, bottom 720 / 15 = 48, the box the text's width + 6 by 35.
  EXPECT_EQ(date.x, (1280 - 85 - (date_w + 6)) & ~1);
  EXPECT_EQ(date.y, (720 - 48 - 35) & ~1);
  EXPECT_EQ(speed.y, (720 - 48 - 35 - LINE_H) & ~1);
  EXPECT_EQ(number.y, ((720 - 48 - 35) / 10) & ~1);
  for (const rec_blend_region* r : {&number, &speed, &date}) {
    EXPECT_EQ(r->enable, 1);
    EXPECT_LE(r->x + r->width, 1280 - 85 + 6);
  }
  EXPECT_EQ(g_slot_text[653], "2013/01/31 10:20:05");

  g_drawn.clear();
  rec_stamp_update(1);
  EXPECT_TRUE(g_drawn.empty()) << "the same second draws nothing";
  EXPECT_EQ(g_sent.size(), 2u);

  g_clock.sec = 6;
  rec_stamp_update(1);
  EXPECT_EQ(g_drawn, (std::vector<uint32_t>{60}));
  EXPECT_EQ(g_slot_text[653], "2013/01/31 10:20:06");

  rec_stamp_update(STAMP_OFF);
  ASSERT_EQ(g_sent.size(), 4u);
  EXPECT_EQ(g_sent[3].count, 0u) << "blending off";
  rec_stamp_update(STAMP_OFF);
  EXPECT_EQ(g_sent.size(), 4u) << "already off";
}

// Mode 2, the main and the second stream: each line drawn twice, into its main buffer (5, 0, 1) laid
// out in the main stream's picture and into its second-stream buffer (2, 3, 4) laid out in the second
// stream's (320 x 240: margins of 16); the recorder gets the main's as mode 4 and the second's as
// mode 5. Within the same second nothing is drawn and both are sent again; the next second draws
// the date for both; the blending goes off for both streams.
TEST(StampUpdate, TheSecondStreamGetsTheLinesLaidOutInItsOwnPicture) {
  fresh();
  rec_stamp_update(2);
  ASSERT_EQ(g_drawn, (std::vector<uint32_t>{460, 460, 59, 59, 60, 60}));
  EXPECT_EQ(g_buffers, (std::vector<uint32_t>{5, 2, 0, 3, 1, 4}));
  ASSERT_EQ(g_sent.size(), 2u);
  EXPECT_EQ(g_sent[0].mode, 4u);
  EXPECT_EQ(g_sent[1].mode, 5u);
  ASSERT_EQ(g_sent[1].count, 3u);
  int date_w = CHAR_W * 19;
  EXPECT_EQ(g_sent[0].regions[STAMP_DATE].x, (1280 - 85 - (date_w + 6)) & ~1);
  EXPECT_EQ(g_sent[0].regions[STAMP_DATE].y, (720 - 48 - 35) & ~1);
  // The second stream's lines are wider than its picture between the margins: narrowed to 288 columns.
  EXPECT_EQ(g_sent[1].regions[STAMP_DATE].x, 16);
  EXPECT_EQ(g_sent[1].regions[STAMP_DATE].width, 288);
  // The date's drawn rows (64) would pass the bottom from its place (189): they end at the bottom.
  EXPECT_EQ(g_sent[1].regions[STAMP_DATE].y, 240 - LINE_H);
  EXPECT_EQ(g_sent[1].regions[STAMP_SPEED].y, (240 - 16 - 35 - LINE_H) & ~1);

  g_drawn.clear();
  rec_stamp_update(2);
  EXPECT_TRUE(g_drawn.empty()) << "the same second draws nothing";
  ASSERT_EQ(g_sent.size(), 4u);
  EXPECT_EQ(g_sent[3].mode, 5u);

  g_clock.sec = 6;
  g_buffers.clear();
  rec_stamp_update(2);
  EXPECT_EQ(g_drawn, (std::vector<uint32_t>{60, 60}));
  EXPECT_EQ(g_buffers, (std::vector<uint32_t>{1, 4}));

  g_sent.clear();
  rec_stamp_update(STAMP_OFF);
  ASSERT_EQ(g_sent.size(), 2u);
  EXPECT_EQ(g_sent[0].count, 0u);
  EXPECT_EQ(g_sent[1].mode, 5u);
  EXPECT_EQ(g_sent[1].count, 0u) << "the second stream's off";
}

// The lines for two streams while no second stream records: the movie gets them in its own area
// (mode 1, laid out in its picture), not in the two streams' main area, which is then the still's.
TEST(StampUpdate, TwoStreamsLinesWithoutASecondStreamGoIntoTheMovie) {
  fresh();
  g_two_streams = 0;
  rec_stamp_update(2);
  EXPECT_EQ(g_drawn, (std::vector<uint32_t>{460, 59, 60}));
  EXPECT_EQ(g_buffers, (std::vector<uint32_t>{5, 0, 1}));
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].mode, 1u);
  ASSERT_EQ(g_sent[0].count, 3u);
  EXPECT_EQ(g_sent[0].regions[STAMP_DATE].x, (1280 - 85 - (CHAR_W * 19 + 6)) & ~1);
  g_sent.clear();
  rec_stamp_update(STAMP_OFF);
  ASSERT_EQ(g_sent.size(), 1u) << "one area to switch off";
  EXPECT_EQ(g_sent[0].mode, 1u);
  EXPECT_EQ(g_sent[0].count, 0u);
}

// The vehicle number's bytes are 8-bit: its Cyrillic letters (code page 1251's capitals) reach its
// line's slot as those letters, any other byte above 0x7f as its own code, none as a negative char.
TEST(StampUpdate, TheVehicleNumbersBytesReachItsSlotAsItsCharacters) {
  fresh();
  set_number(
      "\xc0\xa8\xdf\xe2\xff"
      "AB12X");
  rec_stamp_update(1);
  EXPECT_EQ(g_slot_wide[STAMP_SLOT[STAMP_NUMBER]], u"\u0410\u0401\u042f\u00e2\u00ffAB12  VIGIL")
      << "the Cyrillic capitals as the editor stores them, other bytes as their own codes";
}

// Only with the stamp on (pref 0x64), and only once the recording's start made the blending ready.
// At 1920 x 1080 with a fix the three lines come near the recorder's blending room (REC_BLEND_LIMIT
// pixels: the first two regions' width, the third's pitch, by their height); a number of wide
// capitals passes it, and the recorder would then refuse the whole area and burn no line.
struct room_case {
  const char* name;
  const char* number;
  bool brand_off;
  bool number_shown;
  uint16_t number_width;   // the number region's width sent (0: as drawn)
  const char* print;       // told once (nullptr: nothing)
};
const room_case ROOM[] = {
    {"fits", "AB1234567X", false, true, 0, nullptr},
    // 354 + 522 + 342 columns of 64 rows: 77952 pixels; the number line keeps 1200 - 864 columns,
    // which hold "D123YU777" (228) whole and cut the brand.
    {"number_line_cut_at_its_brand", "D123YU777X", false, true, 336,
     "stamp: the lines' 77952 pixels pass the blending room of 76800: number line cut at its end"},
    // Without the brand the number itself would be cut: the line is left out.
    {"number_too_wide_left_out", "DDDDDDDDDX", true, false, 0,
     "stamp: the lines' 78336 pixels pass the blending room of 76800: number line left out"},
};

class StampRoom : public testing::TestWithParam<room_case> {};

TEST_P(StampRoom, TheLinesSentFitTheRecordersBlendingRoom) {
  const room_case& c = GetParam();
  fresh();
  g_movie_w = 1920, g_movie_h = 1080;
  g_wide_chars = "DYU";
  set_number(c.number);
  if (c.brand_off) pref_set(app_field{0xd9, 1}, 1);
  size_t prints = prints_with("stamp: the lines'").size();
  rec_stamp_update(1);
  g_clock.sec++;   // the next second redraws the date: the fit is told once
  rec_stamp_update(1);
  ASSERT_EQ(g_sent.size(), 2u);
  for (const sent& s : g_sent) {
    ASSERT_EQ(s.count, 3u);
    const rec_blend_region &n = s.regions[STAMP_NUMBER], &sp = s.regions[STAMP_SPEED], &d = s.regions[STAMP_DATE];
    uint32_t total =
        (n.enable ? uint32_t(n.width) * n.height : 0) + uint32_t(sp.width) * sp.height + uint32_t(d.pitch) * d.height;
    EXPECT_LE(total, REC_BLEND_LIMIT);
    EXPECT_TRUE(sp.enable && d.enable);   // the speed and the date whole
    EXPECT_EQ(sp.width, text_px(SPEED));
    EXPECT_EQ(bool(n.enable), c.number_shown);
    if (c.number_shown) EXPECT_EQ(n.width, c.number_width ? c.number_width : text_px(g_slot_text[STAMP_SLOT[0]]));
    EXPECT_EQ(n.pitch, text_px(g_slot_text[STAMP_SLOT[0]]));   // the planes as drawn
  }
  std::vector<std::string> told = prints_with("stamp: the lines'");
  ASSERT_EQ(told.size() - prints, c.print ? 1u : 0u);
  if (c.print) EXPECT_NE(told.back().find(c.print), std::string::npos) << told.back();
}
INSTANTIATE_TEST_SUITE_P(Cases, StampRoom, testing::ValuesIn(ROOM),
                         [](const testing::TestParamInfo<room_case>& i) { return std::string(i.param.name); });

TEST(StampUpdate, TheRefreshRunsOnlyWithTheStampOn) {
  fresh();
  rec_stamp_reset();
  rec_stamp_refresh(1);
  EXPECT_TRUE(g_sent.empty()) << "the blending is not ready";
  rec_stamp_enable();
  pref_set(P_DATE_STAMP, 0);
  rec_stamp_refresh(1);
  EXPECT_TRUE(g_sent.empty());
  pref_set(P_DATE_STAMP, 1);
  rec_stamp_refresh(1);
  EXPECT_EQ(g_sent.size(), 1u);
}

// Pictures 640 or 1440 wide take three quarters of the text's width as the box; below 848 the right
// margin is the height's fifteenth.
TEST(StampLayout, MarginsAndBoxesByThePictureWidth) {
  fresh();
  g_slot_text[653] = "2013/01/31 10:20:05";
  app_stamp_layout_t l{};
  l.width = 640, l.height = 480;
  app_stamp_layout(0, &l, 653, 0);   // kind 0 keeps the record's size
  EXPECT_EQ(l.right_margin, 480 / 15);
  EXPECT_EQ(l.box_width, CHAR_W * 19 * 3 / 4);
  EXPECT_EQ(l.scaled, 1);
  app_stamp_layout_t m{};
  app_stamp_layout(1, &m, 653, 1);   // the small flag: 432 x 240
  EXPECT_EQ(m.width, 432);
  EXPECT_EQ(m.right_margin, 240 / 15);
  EXPECT_EQ(m.box_width, CHAR_W * 19 + 6);
  EXPECT_EQ(m.y, 240 - 16 - 35);
}

// Each line fits the movie's picture between its margins: at 1280 wide as drawn, at 640 in three
// quarters of the text's width (the text resized into that box), at 352 and 320 wide a line wider
// than the picture between its margins narrowed to that width (in the blending's 32-column steps).
// The height stays the font's: the speed line sits its height above the date's. The regions the
// recorder gets lie inside the picture, the drawing's padded rows too (a 240-high picture's date
// region ends at the bottom).
TEST(StampLayout, EveryLineFitsTheMoviesPicture) {
  for (int32_t w : {1280, 640, 352, 320}) {
    SCOPED_TRACE(w);
    fresh();
    int32_t h = w == 1280 ? 720 : w == 640 ? 480 : 240;
    g_movie_w = w, g_movie_h = h;
    rec_stamp_update(1);
    ASSERT_EQ(g_sent.size(), 1u);
    int margin = w >= 848 ? w / 15 : h / 15;
    const std::vector<rec_blend_region>& g = g_sent[0].regions;
    for (int line = 0; line < STAMP_LINES; line++) {
      SCOPED_TRACE(line);
      int text_w = CHAR_W * int(strlen(rec_stamp.text[line]));
      EXPECT_LE(g[line].x + g[line].width, w - margin) << "inside the right margin";
      EXPECT_GE(g[line].x, 0);
      EXPECT_LE(g[line].y + g[line].height, h);
      if (w == 1280) EXPECT_EQ(g[line].width, text_w) << "as drawn";
      if (w == 640) EXPECT_EQ(g[line].width, text_w * 3 / 4);
      int room = w - 2 * margin;
      if (w < 640) EXPECT_EQ(g[line].width, text_w + 6 > room ? room & ~31 : text_w);
    }
    EXPECT_EQ(g[STAMP_DATE].y, std::min(h - h / 15 - 35, h - g[STAMP_DATE].height) & ~1);
    EXPECT_EQ(g[STAMP_SPEED].y, (h - h / 15 - 35 - g[STAMP_SPEED].height) & ~1);
  }
}

// A still's stamp (mode 3) is laid out in the still's picture, the photo size the status record's
// entry selects (before the start-up's validation or the menu make it one, the preferred size's place
// among the supported ones): scaled by the font height over a 27th of the height (at least 1.2), in
// the lower right corner of 2592 x 1944 or 4608 x 3456; the recorder gets it as the still's area.
TEST(StampLayout, AStillsLinesAreLaidOutInTheStillsPicture) {
  fresh();
  struct still_case {
    uint32_t entry_word, pref;
    int32_t w, h;
  };
  for (still_case c :
       {still_case{0x3e, 2, 2592, 1944}, still_case{0x3e, 9, 2048, 1536}, still_case{4, 2, 4608, 3456}}) {
    SCOPED_TRACE(c.w);
    status_set(app_field{0x84, 4}, c.entry_word);
    pref_set(app_field{0x50, 4}, c.pref);
    g_slot_text[653] = "2013/01/31 10:20:05";
    app_stamp_layout_t l{};
    app_stamp_layout(2, &l, 653, 0);
    EXPECT_EQ(l.width, c.w);
    EXPECT_EQ(l.height, c.h);
    float scale = std::max(35.0f / float(c.h / 27), 1.2f);
    EXPECT_FLOAT_EQ(l.scale, scale);
    EXPECT_EQ(l.box_width, int32_t(float(CHAR_W * 19 + 6) * scale));
    EXPECT_EQ(l.x, c.w - c.w / 15 - l.box_width);
    EXPECT_EQ(l.y, c.h - c.h / 15 - int32_t(35 * scale));
  }
  status_set(app_field{0x84, 4}, 1);
  rec_stamp_update(3);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].mode, 4u) << "the still's area";
  float scale = 35.0f / float(1944 / 27) < 1.2f ? 1.2f : 35.0f / float(1944 / 27);
  EXPECT_EQ(g_sent[0].regions[STAMP_DATE].y, (1944 - 1944 / 15 - int32_t(35 * scale)) & ~1);
}

}   // namespace
