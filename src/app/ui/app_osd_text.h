// The OSD texts of the applications: a value formatted, widened to UTF-16 and stored as the text of a
// string slot of the string pack (in the current language only), with a graphic object bound to the
// slot. The formatters are apart, so that what a screen will read can be told without one.
#pragma once

#include <cstddef>
#include <cstdint>

// Widens byte by byte, ending with a zero character; 'room' counts characters, the zero included.
void app_str_to_wstr(char16_t* dst, size_t room, const char* src);

// "HHH:MM:SS" (three-digit hours), "unknown" for -1; 1000 hours or more show 999:59:59.
void app_format_duration(int32_t seconds, char* out, size_t room);
// The 12-hour clock: hour 0 shows 12 "AM", 1-11 "AM", 12 shows 12 "PM", 13-23 hour - 12 "PM".
void app_format_clock_time(int hour, int minute, char* out, size_t room);
// A zoom ratio in hundredths: 100 (or less) a blank, above it "X" and the ratio with one decimal.
void app_format_zoom_ratio(int ratio, char* out, size_t room);
// The speed: "%03dKM/H" of 0 without a fix or for a speed text reading above 300, else the speed
// text padded to three characters.
void app_format_speed(bool fix, const char* speed_text, char* out, size_t room);

// Each stores its text in the slot named and binds the object to it (0, or -1 from the graphics
// service).
int app_set_record_time(int32_t seconds);      // slot 14 -> object 12
int app_set_remaining_time(int32_t seconds);   // slot 14 -> object 15
int app_set_play_time(int32_t seconds);        // slot 14 -> object 13
int app_set_total_time(int32_t seconds);       // slot 400 -> object 14
int app_show_zoom_ratio(int ratio);            // slot 34 -> object 64, shown above 100
int app_set_osd_text(uint32_t slot, uint32_t object, const char* text);
