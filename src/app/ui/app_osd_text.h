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
// The zoom's position: at 100 or below objects 141 (the whole picture) and 142 (its visible part)
// hidden; above, each placed and sized from the player's two rectangles and shown.
int app_show_zoom_window(int ratio);
int app_set_osd_text(uint32_t slot, uint32_t object, const char* text);

// "Deleting N of TOTAL" (slot 332 -> object 323, the wait box's title).
int app_show_delete_progress(int n, int total);

// ---- The notice line (object 65) and the message box (objects 4 and 3) ----
// Shows the notice of a code (its string from the table; an unknown code a blank): blink 1 blinks
// for five ticks of timer 2 and ends hidden, blink 2 blinks until hidden.
int app_show_notice(int code, int blink);
// The same with a string of the pack in place of a code's.
int app_show_notice_string(uint32_t string, int blink);
int app_hide_notice();
void app_notice_blink(int why);   // timer 2
uint32_t app_notice_string(int code);
// The text in slot 1 shown in the box, unless a USB cable brings power (the PC's screen is the one read).
int app_show_message_box(const char* text);
// The box showing a string of the pack.
int app_show_message_box_string(uint32_t string_id);
int app_hide_message_box();
// The card's state in the box: "NO CARD" without a drive, "CARD FULL" below the recording's 12 MB, the
// unusable card's string; nothing while a USB cable brings power.
int app_check_card_status();

// ---- The clock, clip times, short names, the two-digit number ----
// The date "YYYY/MM/DD" (slot 19 -> object 17) and the 12-hour time (slot 20 -> object 18); -1 when
// the clock reads exactly 2007-01-01 00:00 and 'set' is 0 (a clock never set), else 0.
int app_set_clock_text(int year, int month, int day, int hour, int minute, int second, int set);
// Timer 1: the clock shown, a year outside 2013-2030 set back to 2013-01-01 00:00:00 first.
void app_clock_tick(int why);
// "---" for a value of -1, else the seconds as "HH:MM:SS": slot 400 + b -> object 100 + b, shown.
int app_set_clip_time(int32_t value, uint32_t b, int32_t seconds);
// The name after the path's last backslash, a name longer than eight characters before its last four
// cut to its first eight, "~" and the last four: slot 394 + row -> object 94 + row, shown; -1 without a
// backslash.
int app_set_short_name(uint32_t row, const char16_t* path);
// The number editor's character of string 672-715 (the digits, the Russian capitals, a blank: the
// strings hold them too); 0 for any other id.
char16_t app_number_char(uint32_t string_id);
// 0-99 as two digits: slot 603 -> object 28; objects 28 and 29 shown as a pair.
int app_set_two_digit_text(int value);
// The audio level meter of the recorder screens: bar object 47 + i for levels[i] (-60 to 0, six at
// most), 15 wide and 2 x (level + 60) high, standing on y 460, the bars filled from the middle outwards,
// on a screen of 960 x 480: each layout (TV 640 x 480, panel 320 x 240) takes them scaled to its size.
void app_place_bars(const int32_t* levels, int n);
// The rate-control text on object 61: with the manual rate (pref 0x13) "CBR", "PCBR" or "VBR" (by pref
// 0x15) and the rate in tenths of Mbit/s, "CBR  6.0 Mbps", in slot 164; otherwise the quality's slot
// (158 + pref 0x14).
int app_show_bitrate(uint32_t tenths);
