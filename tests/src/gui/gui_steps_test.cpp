// The value editors' step rules and the text widgets' forms, by tables of cases.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "src/gui/gui_steps.h"

namespace {

// Builds the string from a bare pointer, so it relies on gui_digits_text ending its text with a
// zero.
std::u16string digits(long v, int width) {
  char16_t out[50];
  gui_digits_text(out, 50, v, width);
  return out;
}

}   // namespace

// Each row applies one step to a copy of its input, then compares the whole value and the reported
// result. Years wrap within 2010 to 2030; a field holding GUI_UNSET must stay as it is and report
// kind 0.
TEST(GuiSteps, DateFieldsWrapAndTheMonthKeepsTheDayInItsLength) {
  struct row {
    const char* name;
    gui_field_step step;
    gui_date_value in;
    int delta;
    gui_date_value want;
    gui_step_result result;
  };
  // Months are stored from 0 but reported from 1. Stepping 31 January 2012 up turns month 0 into 1
  // and cuts the day to 29: kind 2 reports two changes, value_a 2 for the month and value_b 29 for
  // the day. When the day still fits, kind is 1.
  const row rows[] = {
      {"2030 up", gui_step_year, {0, 0, 0, 1, 0, 2030}, 1, {0, 0, 0, 1, 0, 2010}, {1, 0, 2010, 0, 0}},
      {"2010 down", gui_step_year, {0, 0, 0, 1, 0, 2010}, -1, {0, 0, 0, 1, 0, 2030}, {1, 0, 2030, 0, 0}},
      {"2013 down", gui_step_year, {0, 0, 0, 29, 1, 2013}, -1, {0, 0, 0, 29, 1, 2012}, {1, 0, 2012, 0, 0}},
      {"31 Jan 2012 up", gui_step_month, {0, 0, 0, 31, 0, 2012}, 1, {0, 0, 0, 29, 1, 2012}, {2, 0, 2, 1, 29}},
      {"31 Jan 2013 up", gui_step_month, {0, 0, 0, 31, 0, 2013}, 1, {0, 0, 0, 28, 1, 2013}, {2, 0, 2, 1, 28}},
      {"31 Jan 2000 up", gui_step_month, {0, 0, 0, 31, 0, 2000}, 1, {0, 0, 0, 29, 1, 2000}, {2, 0, 2, 1, 29}},
      {"31 Jan 1900 up", gui_step_month, {0, 0, 0, 31, 0, 1900}, 1, {0, 0, 0, 28, 1, 1900}, {2, 0, 2, 1, 28}},
      {"15 Jan down", gui_step_month, {0, 0, 0, 15, 0, 2013}, -1, {0, 0, 0, 15, 11, 2013}, {1, 0, 12, 0, 0}},
      {"1 Apr down", gui_step_day, {0, 0, 0, 1, 3, 2013}, -1, {0, 0, 0, 30, 3, 2013}, {1, 0, 30, 0, 0}},
      {"28 Feb 2013 up", gui_step_day, {0, 0, 0, 28, 1, 2013}, 1, {0, 0, 0, 1, 1, 2013}, {1, 0, 1, 0, 0}},
      {"23 h up", gui_step_hour, {0, 0, 23, 1, 0, 2013}, 1, {0, 0, 0, 1, 0, 2013}, {1, 0, 0, 0, 0}},
      {"0 min down", gui_step_minute, {0, 0, 0, 1, 0, 2013}, -1, {0, 59, 0, 1, 0, 2013}, {1, 0, 59, 0, 0}},
      {"unset year", gui_step_year, {0, 0, 0, 1, 0, GUI_UNSET}, 1, {0, 0, 0, 1, 0, GUI_UNSET}, {0, 0, 0, 0, 0}},
      {"unset month", gui_step_month, {0, 0, 0, 31, GUI_UNSET, 2013}, 1, {0, 0, 0, 31, GUI_UNSET, 2013}, {}},
      {"unset day", gui_step_day, {0, 0, 0, GUI_UNSET, 3, 2013}, -1, {0, 0, 0, GUI_UNSET, 3, 2013}, {}},
      {"unset minute", gui_step_minute, {0, GUI_UNSET, 0, 1, 0, 2013}, 1, {0, GUI_UNSET, 0, 1, 0, 2013}, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    gui_date_value v = r.in;
    // Filled with nines so that a step which leaves the result unwritten fails, notably in the
    // unset rows, where zeros are expected.
    gui_step_result res{9, 9, 9, 9, 9};
    r.step(&v, r.delta, &res);
    // Compares the whole structure, so a step that disturbs a neighbouring field fails too.
    EXPECT_EQ(0, memcmp(&v, &r.want, sizeof v));
    EXPECT_EQ(res.kind, r.result.kind);
    EXPECT_EQ(res.value_a, r.result.value_a);
    EXPECT_EQ(res.offset_b, r.result.offset_b);
    EXPECT_EQ(res.value_b, r.result.value_b);
  }
  struct length_row {
    uint32_t year, february;
  };
  // The century rule: 1900 divides by 100 but not by 400, so its February has 28 days, while 2000
  // has 29.
  for (const length_row& l : {length_row{1900, 28}, {2000, 29}, {2012, 29}, {2013, 28}})
    EXPECT_EQ(gui_month_length(1, l.year), l.february) << l.year;
}

TEST(GuiSteps, VehicleNightAndTimeZoneFieldsCycle) {
  struct char_row {
    char in;
    int delta;
    char want;
  };
  // Without the third argument the cycle is digits, Latin capitals, blank, then '0' again. A
  // character outside it, such as '-' or 'a', comes back unchanged.
  const char_row chars[] = {{'9', 1, 'A'},  {'A', -1, '9'}, {'Z', 1, ' '}, {' ', -1, 'Z'}, {' ', 1, '0'},
                            {'0', -1, ' '}, {'5', 1, '6'},  {'-', 1, '-'}, {'a', -1, 'a'}};
  for (const char_row& c : chars) EXPECT_EQ(gui_vehicle_char_step(c.in, c.delta), c.want) << c.in << c.delta;
  // The Cyrillic cycle, in code page 1251's bytes: '9' up to A (0xc0), YE (0xc5) up to YO (0xa8) and on
  // to ZHE (0xc6), YA (0xdf) up to the blank and on to '0'; a Latin letter and a lower-case letter stay.
  const char_row cyrillic[] = {{'9', 1, '\xc0'},     {'\xc0', -1, '9'}, {'\xc5', 1, '\xa8'}, {'\xa8', 1, '\xc6'},
                               {'\xc6', -1, '\xa8'}, {'\xdf', 1, ' '},  {' ', 1, '0'},       {'0', -1, ' '},
                               {' ', -1, '\xdf'},    {'A', 1, 'A'},     {'\xe0', 1, '\xe0'}};
  for (const char_row& c : cyrillic)
    EXPECT_EQ(gui_vehicle_char_step(c.in, c.delta, true), c.want) << int(uint8_t(c.in)) << c.delta;
  // Every character of the table steps to the next one and back, and has its byte.
  for (int k = 0; k < GUI_NUMBER_TABLE; k++) {
    // The byte is kept as a char, which may be signed, so it is cast to uint8_t before the lookup;
    // otherwise 0xc0 could arrive as a negative number.
    char c = char(gui_number_byte(gui_number_table[k]));
    ASSERT_NE(c, 0) << k;
    EXPECT_EQ(gui_number_wide(uint8_t(c)), gui_number_table[k]) << k;
    // The modulo makes the last entry step to the first, which checks the wrap as well.
    EXPECT_EQ(gui_vehicle_char_step(c, 1, true), char(gui_number_byte(gui_number_table[(k + 1) % GUI_NUMBER_TABLE])));
  }
  EXPECT_EQ(gui_number_wide(0xe0), u'\u00e0') << "a byte of no letter stands for its own code";
  EXPECT_EQ(gui_number_byte(u'\u0451'), 0) << "the lower-case yo has no byte";
  // Each vehicle field steps its own character.
  char number[GUI_VEHICLE_CHARS + 1] = "AB12345Z9 ";
  gui_step_result res{};
  // Index 7 turns 'Z' into a blank and index 8 turns '9' into 'A'. The order matters because both
  // write the same res, and the checks below expect the second step's 'A'.
  gui_vehicle_steps[7](number, 1, &res);
  gui_vehicle_steps[8](number, 1, &res);
  EXPECT_STREQ(number, "AB12345 A ");
  EXPECT_EQ(res.kind, 1u);
  EXPECT_EQ(res.value_a, uint32_t('A'));

  struct night_row {
    gui_field_step step;
    gui_night_value in;
    int delta;
    gui_night_value want;
  };
  // The start hour cycles through 13 to 24 and the end hour through 1 to 12. An end hour of 13,
  // outside its range, is brought back in: up gives 1, down gives 12.
  const night_row nights[] = {{gui_step_night_from, {24, 5}, 1, {13, 5}}, {gui_step_night_from, {13, 5}, -1, {24, 5}},
                              {gui_step_night_from, {19, 5}, 1, {20, 5}}, {gui_step_night_to, {19, 12}, 1, {19, 1}},
                              {gui_step_night_to, {19, 1}, -1, {19, 12}}, {gui_step_night_to, {19, 13}, 1, {19, 1}},
                              {gui_step_night_to, {19, 13}, -1, {19, 12}}};
  for (const night_row& n : nights) {
    gui_night_value v = n.in;
    n.step(&v, n.delta, &res);
    EXPECT_EQ(v.from, n.want.from);
    EXPECT_EQ(v.to, n.want.to);
  }
  struct gmt_row {
    gui_field_step step;
    gui_gmt_value in;
    int delta;
    gui_gmt_value want;
  };
  // The offset runs from -11 to 12 and wraps at both ends, while the second value runs from 1 to
  // 12. Each step must leave the other field alone.
  const gmt_row gmts[] = {{gui_step_gmt_offset, {12, 3}, 1, {-11, 3}},
                          {gui_step_gmt_offset, {-11, 3}, -1, {12, 3}},
                          {gui_step_gmt_offset, {-4, 3}, -1, {-5, 3}},
                          {gui_step_gmt_second, {0, 12}, 1, {0, 1}},
                          {gui_step_gmt_second, {0, 1}, -1, {0, 12}}};
  for (const gmt_row& g : gmts) {
    gui_gmt_value v = g.in;
    g.step(&v, g.delta, &res);
    EXPECT_EQ(v.offset, g.want.offset);
    EXPECT_EQ(v.second, g.want.second);
  }
  // Still holds the result of the last row above, where 1 stepped down to 12, so that row must
  // stay last.
  EXPECT_EQ(int32_t(res.value_a), 12);
  gui_gmt_value west{-4, 1};
  gui_step_gmt_offset(&west, -1, &res);
  // value_a is unsigned, so -5 is held as 0xfffffffb. Casting to int32_t before widening restores
  // the sign; a 64-bit long would otherwise receive 4294967291.
  EXPECT_EQ(digits(long(int32_t(res.value_a)), 2), u"-5") << "a negative offset as the widget writes it";
}

TEST(GuiSteps, DigitsCharactersAndColourWords) {
  // The width is a minimum, filled with leading zeros: 7 becomes "07", but 123 keeps its three
  // digits. A minus sign counts towards it, so -5 needs no zero.
  EXPECT_EQ(digits(7, 2), u"07");
  EXPECT_EQ(digits(123, 2), u"123");
  EXPECT_EQ(digits(-5, 2), u"-5");
  EXPECT_EQ(digits(2012, 4), u"2012");
  EXPECT_EQ(digits(7, 4), u"0007");
  char16_t c[4];
  EXPECT_EQ(gui_char_text(c, 4, 'Z'), 1u);
  EXPECT_EQ(std::u16string(c), u"Z");
  EXPECT_EQ(gui_char_text(c, 4, '\xdf'), 1u);
  EXPECT_EQ(std::u16string(c), u"\u042f") << "a number's Cyrillic letter";
  char16_t small[3];
  // The room includes the ending zero, so three units hold two digits, and the leading ones are
  // kept.
  EXPECT_EQ(gui_digits_text(small, 3, 2012, 4), 2u) << "cut to the room given";
  EXPECT_EQ(std::u16string(small), u"20");
  EXPECT_EQ(gui_colour_word(0x0f, 0x10), 0x0f10);
  EXPECT_EQ(gui_colour_word(0x1ff, 0x10), 0xff10) << "A above 255 spills into the high byte and is cut";
  // The parts are added, not ORed: 0x0f00 + 0x110 is 0x1010, where an OR would give 0x0f10.
  EXPECT_EQ(gui_colour_word(0x0f, 0x110), 0x1010) << "B above 255 spills into A's byte";
}
