// The value editors' step rules and the text widgets' number and character forms: pure functions
// the date, vehicle-number, night-time and time-zone editors are built on. A step rule changes one
// field of its editor's value record by +1 or -1 and says which widgets show the change.
#pragma once

#include <cstddef>
#include <cstdint>

// kind 0 nothing changed, 1 one widget, 2 two; offsets from the current field position.
struct gui_step_result {
  uint32_t kind, offset_a, value_a, offset_b, value_b;
};
using gui_field_step = void (*)(void* value, int delta, gui_step_result* out);

// The date and time editor's value; a field holding -1 is unset and its rule changes nothing.
struct gui_date_value {
  uint32_t second, minute, hour, day, month, year;   // day 1-31, month 0-11
};
constexpr uint32_t GUI_UNSET = 0xffffffffu;
// The night-time editor's value: from 13-24, to 1-12.
struct gui_night_value {
  uint16_t from, to;
};
// The time-zone editor's value: the offset -11 to +12 and a second value 1-12.
struct gui_gmt_value {
  int8_t offset, second;
};
constexpr int GUI_VEHICLE_CHARS = 10, GUI_VEHICLE_FIELDS = 9;

uint32_t gui_month_length(uint32_t month, uint32_t year);   // month 0-11
void gui_step_year(void* value, int delta, gui_step_result* out);
void gui_step_month(void* value, int delta, gui_step_result* out);
void gui_step_day(void* value, int delta, gui_step_result* out);
void gui_step_hour(void* value, int delta, gui_step_result* out);
void gui_step_minute(void* value, int delta, gui_step_result* out);
// The vehicle number's characters, one byte each: ASCII, and the capital Cyrillic letters where code
// page 1251 holds them (A-YA 0xc0-0xdf, YO 0xa8), so that a stored number, its editor and the stamp
// agree on every letter. Any other byte stands for its own code.
char16_t gui_number_wide(uint8_t byte);
uint8_t gui_number_byte(char16_t c);   // 0: no byte holds c
// The Cyrillic number editor's characters in their order: the digits, the 33 capital letters of the
// Russian alphabet (YO after YE) and a blank.
constexpr int GUI_NUMBER_TABLE = 44;
extern const char16_t gui_number_table[GUI_NUMBER_TABLE];
constexpr int GUI_LANGUAGE_RUSSIAN = 3;
// Latin: space, '0'-'9', 'A'-'Z' in a cycle; Cyrillic: the table above in a cycle. Any other
// character (a letter of the other alphabet among them) stays.
char gui_vehicle_char_step(char c, int delta, bool cyrillic = false);
// The vehicle editor's fields 0-8, each stepping its own character of the ten, in the alphabet the
// editor last chose (gui_vehicle_use_cyrillic: by its menu language, Cyrillic for Russian).
extern const gui_field_step gui_vehicle_steps[GUI_VEHICLE_FIELDS];
void gui_vehicle_use_cyrillic(bool cyrillic);
void gui_step_night_from(void* value, int delta, gui_step_result* out);
void gui_step_night_to(void* value, int delta, gui_step_result* out);
void gui_step_gmt_offset(void* value, int delta, gui_step_result* out);
void gui_step_gmt_second(void* value, int delta, gui_step_result* out);

// The text a widget's put_2digits ("%02ld"), put_4digits ("%04ld") and put_char ("%c", a number's
// character: gui_number_wide) write, widened to UTF-16 into out (at most n - 1 characters and the
// terminator); the length written.
size_t gui_digits_text(char16_t* out, size_t n, long value, int width);
size_t gui_char_text(char16_t* out, size_t n, char c);
// A widget's colour word from colours A and B: (a x 256 + b) modulo 65536.
inline uint16_t gui_colour_word(uint32_t a, uint32_t b) { return uint16_t(a * 256 + b); }
