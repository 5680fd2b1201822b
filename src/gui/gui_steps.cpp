// The value editors' step rules and the text forms of their fields.
#include "gui_steps.h"

#include <cstdio>

namespace {

// v stepped by delta within lo..hi, wrapping at both ends.
int cycle(int v, int delta, int lo, int hi) {
  int n = hi - lo + 1;
  // C++ gives a negative remainder for a negative left side, hence the second + n and % n.
  // Stepping hour 0 by -1 in 0..23 gives -1, then 23; stepping 12 by +1 in 1..12 gives 0, then lo
  // brings it to 1.
  return ((v - lo + delta) % n + n) % n + lo;
}

void one(gui_step_result* out, uint32_t value) { *out = {1, 0, value, 0, 0}; }

gui_date_value& date(void* v) { return *static_cast<gui_date_value*>(v); }

// Stops one short of n to leave room for the terminator, and writes nothing when n is 0. The
// unsigned char cast keeps bytes from 0x80 up from being sign-extended.
size_t widen(char16_t* out, size_t n, const char* text) {
  size_t k = 0;
  for (; n && k + 1 < n && text[k]; k++) out[k] = char16_t(static_cast<unsigned char>(text[k]));
  if (n) out[k] = 0;
  return k;
}

// Shared by all nine vehicle_step functions, because a gui_field_step has no parameter for the
// alphabet.
bool g_cyrillic = false;

// One instance for each character position, so that a table of plain function pointers can tell
// the fields apart.
template <int K>
void vehicle_step(void* value, int delta, gui_step_result* out) {
  char* c = static_cast<char*>(value) + K;
  *c = gui_vehicle_char_step(*c, delta, g_cyrillic);
  one(out, static_cast<unsigned char>(*c));
}

}   // namespace

uint32_t gui_month_length(uint32_t month, uint32_t year) {
  static const uint8_t DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = year % 400 == 0 || (year % 4 == 0 && year % 100 != 0);
  // The remainder keeps the index inside the table. An unset month (0xffffffff) leaves 3 and so
  // counts as a 30-day month.
  return month == 1 && leap ? 29 : DAYS[month % 12];
}

void gui_step_year(void* value, int delta, gui_step_result* out) {
  gui_date_value& d = date(value);
  *out = {};
  if (d.year == GUI_UNSET) return;
  int y = (int(d.year % 9999) + delta + 9999) % 9999;
  // Wraps within 2010..2030: 2030 + 1 gives 2010 and 2010 - 1 gives 2030.
  d.year = uint32_t(y < 2010 ? 2030 : y > 2030 ? 2010 : y);
  one(out, d.year);
}

void gui_step_month(void* value, int delta, gui_step_result* out) {
  gui_date_value& d = date(value);
  *out = {};
  if (d.month == GUI_UNSET) return;
  d.month = uint32_t(cycle(int(d.month % 12), delta, 0, 11));
  uint32_t len = gui_month_length(d.month, d.year);
  // The length is that of the new month, so 31 January 2015 stepped by +1 becomes 28 February. The
  // result then names two widgets, the month's at offset 0 and the day's at offset 1. An unset day
  // stays unset.
  if (d.day != GUI_UNSET && d.day > len) {
    d.day = len;
    *out = {2, 0, d.month + 1, 1, d.day};
    return;
  }
  one(out, d.month + 1);
}

void gui_step_day(void* value, int delta, gui_step_result* out) {
  gui_date_value& d = date(value);
  *out = {};
  if (d.day == GUI_UNSET) return;
  int len = int(gui_month_length(d.month % 12, d.year));
  // A day past the month's end counts as its last day before the step: 31 in a 30-day month goes
  // to 1 or 29.
  d.day = uint32_t(cycle(int(d.day > uint32_t(len) ? uint32_t(len) : d.day), delta, 1, len));
  one(out, d.day);
}

void gui_step_hour(void* value, int delta, gui_step_result* out) {
  gui_date_value& d = date(value);
  *out = {};
  if (d.hour == GUI_UNSET) return;
  d.hour = uint32_t(cycle(int(d.hour % 24), delta, 0, 23));
  one(out, d.hour);
}

void gui_step_minute(void* value, int delta, gui_step_result* out) {
  gui_date_value& d = date(value);
  *out = {};
  if (d.minute == GUI_UNSET) return;
  d.minute = uint32_t(cycle(int(d.minute % 60), delta, 0, 59));
  one(out, d.minute);
}

const char16_t gui_number_table[GUI_NUMBER_TABLE] = {
    u'0',      u'1',      u'2',      u'3',      u'4',      u'5',      u'6',      u'7',      u'8',
    u'9',      u'\u0410', u'\u0411', u'\u0412', u'\u0413', u'\u0414', u'\u0415', u'\u0401', u'\u0416',
    u'\u0417', u'\u0418', u'\u0419', u'\u041a', u'\u041b', u'\u041c', u'\u041d', u'\u041e', u'\u041f',
    u'\u0420', u'\u0421', u'\u0422', u'\u0423', u'\u0424', u'\u0425', u'\u0426', u'\u0427', u'\u0428',
    u'\u0429', u'\u042a', u'\u042b', u'\u042c', u'\u042d', u'\u042e', u'\u042f', u' '};

char16_t gui_number_wide(uint8_t byte) {
  if (byte >= 0xc0 && byte <= 0xdf) return char16_t(0x0410 + (byte - 0xc0));
  if (byte == 0xa8) return u'\u0401';
  return char16_t(byte);
}

uint8_t gui_number_byte(char16_t c) {
  if (c >= 0x0410 && c <= 0x042f) return uint8_t(0xc0 + (c - 0x0410));
  if (c == 0x0401) return 0xa8;
  // Codes from 0x80 up outside the mapped letters give 0, although gui_number_wide passes such
  // bytes through. The two functions are inverses only for ASCII and the mapped letters.
  return c < 0x80 ? uint8_t(c) : 0;
}

void gui_vehicle_use_cyrillic(bool cyrillic) { g_cyrillic = cyrillic; }

char gui_vehicle_char_step(char c, int delta, bool cyrillic) {
  if (cyrillic) {
    char16_t wide = gui_number_wide(uint8_t(c));
    int at = -1;
    for (int k = 0; k < GUI_NUMBER_TABLE && at < 0; k++)
      if (gui_number_table[k] == wide) at = k;
    if (at < 0) return c;
    // The blank is the last entry, index 43, so a step up from it gives index 0, the digit 0.
    return char(gui_number_byte(gui_number_table[cycle(at, delta, 0, GUI_NUMBER_TABLE - 1)]));
  }
  // The cycle: space, '0'-'9', 'A'-'Z' (37 characters).
  int at = c == ' ' ? 0 : c >= '0' && c <= '9' ? 1 + (c - '0') : c >= 'A' && c <= 'Z' ? 11 + (c - 'A') : -1;
  if (at < 0) return c;
  // '9' is position 10 and steps up to 11, 'A'; 'Z' is position 36 and steps up to 0, the space.
  at = cycle(at, delta, 0, 36);
  return at == 0 ? ' ' : at <= 10 ? char('0' + at - 1) : char('A' + at - 11);
}

const gui_field_step gui_vehicle_steps[GUI_VEHICLE_FIELDS] = {
    vehicle_step<0>, vehicle_step<1>, vehicle_step<2>, vehicle_step<3>, vehicle_step<4>,
    vehicle_step<5>, vehicle_step<6>, vehicle_step<7>, vehicle_step<8>,
};

void gui_step_night_from(void* value, int delta, gui_step_result* out) {
  auto& v = *static_cast<gui_night_value*>(value);
  v.from = uint16_t(cycle(v.from, delta, 13, 24));
  one(out, v.from);
}

void gui_step_night_to(void* value, int delta, gui_step_result* out) {
  auto& v = *static_cast<gui_night_value*>(value);
  // The start keeps a stored 13 (night until 13:00), which the editor does not offer: a step takes it
  // into the range, down to 12 and up round to 1.
  int from = v.to > 12 ? (delta > 0 ? 0 : 13) : v.to;
  // A stored 13 stepped up enters as 0 and becomes 1; stepped down it enters as 13 and becomes 12.
  v.to = uint16_t(cycle(from, delta, 1, 12));
  one(out, v.to);
}

void gui_step_gmt_offset(void* value, int delta, gui_step_result* out) {
  auto& v = *static_cast<gui_gmt_value*>(value);
  v.offset = int8_t(cycle(v.offset, delta, -11, 12));
  // Sign-extended before it becomes unsigned: -3 is reported as 0xfffffffd, which reads as -3
  // again when taken as a signed 32-bit number.
  one(out, uint32_t(int32_t(v.offset)));
}

void gui_step_gmt_second(void* value, int delta, gui_step_result* out) {
  auto& v = *static_cast<gui_gmt_value*>(value);
  v.second = int8_t(cycle(v.second, delta, 1, 12));
  one(out, uint32_t(int32_t(v.second)));
}

size_t gui_digits_text(char16_t* out, size_t n, long value, int width) {
  char text[52];
  // The widths are minimums: 123 at width 2 is written in full. Any width other than 4 means two
  // digits.
  snprintf(text, sizeof text, width == 4 ? "%04ld" : "%02ld", value);
  return widen(out, n, text);
}

size_t gui_char_text(char16_t* out, size_t n, char c) {
  // A zero character, or a buffer without room for one character and its terminator, gives an
  // empty text and length 0.
  if (n < 2 || !c) {
    if (n) out[0] = 0;
    return 0;
  }
  out[0] = gui_number_wide(uint8_t(c));
  out[1] = 0;
  return 1;
}
