// The OSD text family: times, the clock, the zoom ratio and the speed, each formatted, widened and
// stored in its string slot, its object bound to the slot.
#include "app_osd_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "src/app/app.h"
#include "src/app/app_card.h"
#include "src/app/app_pref.h"
#include "src/app/app_standins.h"
#include "src/app/app_boot.h"
#include "src/app/ui/app_dialog.h"
#include "src/drivers/soc/calendar.h"
#include "src/gui/gui_steps.h"

namespace {

// That is 3599999 seconds, the largest time three hour digits can print: 999:59:59.
constexpr int32_t MAX_SHOWN_SECONDS = 999 * 3600 + 59 * 60 + 59;
// Counts characters with the ending zero, so a text longer than 63 is cut when set_string widens
// it.
constexpr size_t TEXT_ROOM = 64;
// The record, remaining and play times share slot 14: storing one replaces the text read by the
// objects of the other two.
constexpr uint32_t SLOT_TIME = 14, SLOT_TOTAL_TIME = 400, SLOT_ZOOM = 34;
constexpr uint32_t SLOT_DELETE_PROGRESS = 332, OBJ_DELETE_PROGRESS = 323;
constexpr uint32_t OBJ_RECORD_TIME = 12, OBJ_PLAY_TIME = 13, OBJ_TOTAL_TIME = 14, OBJ_REMAINING = 15, OBJ_ZOOM = 64;

// Only stores the text. Binding an object to the slot is left to the caller, and each negative
// device result comes back as -1.
int set_string(uint32_t slot, const char* text) {
  char16_t wide[TEXT_ROOM];
  app_str_to_wstr(wide, TEXT_ROOM, text);
  // The text of the language shown now: the other languages keep theirs.
  return app_device().set_string(pref_get(P_LANGUAGE), slot, wide) < 0 ? -1 : 0;
}

// Sixteen characters are enough for "999:59:59", the longest text app_format_duration makes, and
// its zero.
int set_time(uint32_t slot, uint32_t object, int32_t seconds) {
  char text[16];
  app_format_duration(seconds, text, sizeof text);
  return app_set_osd_text(slot, object, text);
}

}   // namespace

// A null source gives an empty string. With no room at all nothing is written, not even the zero.
void app_str_to_wstr(char16_t* dst, size_t room, const char* src) {
  if (!room) return;
  size_t i = 0;
  // The cast keeps bytes from 0x80 up at 0x0080-0x00FF; a signed char would be sign-extended to
  // 0xFF80 and above. The loop stops one short of the room to leave a place for the zero.
  for (; src && src[i] && i + 1 < room; i++) dst[i] = static_cast<unsigned char>(src[i]);
  dst[i] = 0;
}

void app_format_duration(int32_t seconds, char* out, size_t room) {
  // Every negative time reads "unknown", not just -1.
  if (seconds < 0) {
    snprintf(out, room, "unknown");
    return;
  }
  // Three digits of hours hold 999: a longer time shows the largest, not a wrapped hundreds digit.
  if (seconds > MAX_SHOWN_SECONDS) seconds = MAX_SHOWN_SECONDS;
  // 3725 seconds give 3725 / 3600 = 1, 62 % 60 = 2 and 3725 % 60 = 5, shown as "001:02:05".
  snprintf(out, room, "%03d:%02d:%02d", static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
           static_cast<int>(seconds % 60));
}

void app_format_clock_time(int hour, int minute, char* out, size_t room) {
  // The remainder is 0 for both midnight and noon, which a 12-hour clock writes as 12; 15 gives 3.
  int shown = hour % 12 == 0 ? 12 : hour % 12;
  snprintf(out, room, "%02d:%02d%s", shown, minute, hour < 12 ? "AM" : "PM");
}

void app_format_zoom_ratio(int ratio, char* out, size_t room) {
  if (ratio <= 100) {
    snprintf(out, room, " ");
    return;
  }
  // The second decimal is dropped, not rounded: 250 shows "X2.5" and 199 shows "X1.9".
  snprintf(out, room, "X%d.%d", ratio / 100, ratio / 10 % 10);
}

void app_format_speed(bool fix, const char* speed_text, char* out, size_t room) {
  // The limit is tested on the number read from the text, and 300 itself is still shown.
  if (!fix || !speed_text || atoi(speed_text) > 300) {
    snprintf(out, room, "%03dKM/H", 0);
    return;
  }
  // The GPS's speed text, zero-padded to three characters as the number would be.
  size_t n = strlen(speed_text);
  // The precision takes as many zeros from "000" as are wanting: "45" takes one and gives
  // "045KM/H", "120" takes none.
  snprintf(out, room, "%.*s%sKM/H", static_cast<int>(n < 3 ? 3 - n : 0), "000", speed_text);
}

// Stores first and binds second, so after a failed store the object keeps its former binding. The
// object is not shown here; a caller that needs it visible sends the show command itself.
int app_set_osd_text(uint32_t slot, uint32_t object, const char* text) {
  if (set_string(slot, text) < 0) return -1;
  return app_device().graphics(0xB5000010u, object, slot) < 0 ? -1 : 0;
}

// These four differ only in slot and object. They change the text but not whether the object is
// visible.
int app_set_record_time(int32_t seconds) { return set_time(SLOT_TIME, OBJ_RECORD_TIME, seconds); }
int app_set_remaining_time(int32_t seconds) { return set_time(SLOT_TIME, OBJ_REMAINING, seconds); }
int app_set_play_time(int32_t seconds) { return set_time(SLOT_TIME, OBJ_PLAY_TIME, seconds); }
int app_set_total_time(int32_t seconds) { return set_time(SLOT_TOTAL_TIME, OBJ_TOTAL_TIME, seconds); }

int app_show_zoom_ratio(int ratio) {
  char text[16];
  app_format_zoom_ratio(ratio, text, sizeof text);
  // At 100 or below only the slot changes, to the blank. An object already bound to it then reads
  // as empty without being hidden.
  if (ratio <= 100) return set_string(SLOT_ZOOM, text);
  if (app_set_osd_text(SLOT_ZOOM, OBJ_ZOOM, text) < 0) return -1;
  app_device().graphics(0xB500000Cu, 0, OBJ_ZOOM);
  return 0;
}

// The player's rectangles are in the panel OSD's pixels (0xB7000026 of channel 0); each layout takes
// them scaled to its own size. Outlines: the whole picture in colour 15, the part shown in 11, both
// filled with the transparent 255.
int app_show_zoom_window(int ratio) {
  constexpr uint32_t OBJ_WHOLE = 141, OBJ_PART = 142, SHOW = 0xB500000Cu, HIDE = 0xB500000Du, SET_POS = 0xB500000Eu,
                     SET_SIZE = 0xB500000Fu, OSD_SIZE = 0xB7000026u;
  // Indexed by layout, like the x, y, w and h arrays below: entry 0 is 640 x 480, entry 1 is 320 x
  // 240.
  constexpr uint32_t LAYOUT_W[2] = {640, 320}, LAYOUT_H[2] = {480, 240};
  const app_device_ops& d = app_device();
  // Two rectangles of x, y, width and height: entries 0-3 are the whole picture, 4-7 the part
  // shown.
  int32_t rects[8] = {};
  // The order of the tests matters: at 100 or below the player is not asked, and a device without
  // play_zoom_info is not called through a null pointer. Above 100, a missing or failed query
  // hides both outlines and returns -1.
  if (ratio <= 100 || !d.play_zoom_info || d.play_zoom_info(rects) < 0) {
    d.graphics(HIDE, 0, OBJ_WHOLE);
    d.graphics(HIDE, 0, OBJ_PART);
    return ratio <= 100 ? 0 : -1;
  }
  uint32_t osd[2] = {};
  d.display(OSD_SIZE, 0, reinterpret_cast<uintptr_t>(osd));
  // If the display leaves either size at zero, 320 x 240 is taken, which also keeps the scaling
  // from dividing by zero. Layout 1 then gets the rectangles as given and layout 0 gets them
  // doubled.
  if (!osd[0] || !osd[1]) osd[0] = LAYOUT_W[1], osd[1] = LAYOUT_H[1];
  const uint32_t colours[2][2] = {{15, 255}, {11, 255}};
  for (int k = 0; k < 2; k++) {
    const int32_t* r = rects + 4 * k;
    uint16_t x[2], y[2], w[2], h[2];
    for (int l = 0; l < 2; l++) {
      auto scaled = [](int32_t v, uint32_t to, uint32_t from) {
        // Zero and negative values become 0. The product is made in 64 bits so it cannot overflow
        // before the division: 100 on a 320-wide OSD becomes 200 on the 640-wide layout.
        return static_cast<uint16_t>(v <= 0 ? 0 : uint64_t(v) * to / from);
      };
      x[l] = scaled(r[0], LAYOUT_W[l], osd[0]);
      y[l] = scaled(r[1], LAYOUT_H[l], osd[1]);
      w[l] = scaled(r[2], LAYOUT_W[l], osd[0]);
      h[l] = scaled(r[3], LAYOUT_H[l], osd[1]);
    }
    uint32_t object = k == 0 ? OBJ_WHOLE : OBJ_PART;
    // The command takes three words: the object, then the addresses of two arrays with one entry
    // per layout.
    const uintptr_t pos[3] = {object, reinterpret_cast<uintptr_t>(x), reinterpret_cast<uintptr_t>(y)};
    const uintptr_t size[3] = {object, reinterpret_cast<uintptr_t>(w), reinterpret_cast<uintptr_t>(h)};
    // Size, place and colours are set before the show command, so an outline that was hidden
    // appears already in its new form.
    d.graphics(SET_SIZE, 0, reinterpret_cast<uintptr_t>(size));
    d.graphics(SET_POS, 0, reinterpret_cast<uintptr_t>(pos));
    app_set_colour(object, colours[k][0], colours[k][1]);
    d.graphics(SHOW, 0, object);
  }
  return 0;
}

int app_show_delete_progress(int n, int total) {
  // The fixed words take 13 characters, which leaves 18 for the digits of both numbers; snprintf
  // cuts anything longer.
  char text[32];
  snprintf(text, sizeof text, "Deleting %d of %d", n, total);
  return app_set_osd_text(SLOT_DELETE_PROGRESS, OBJ_DELETE_PROGRESS, text);
}

// ---- The notice line and the message box ----

namespace {

constexpr uint32_t OBJ_NOTICE = 65, OBJ_BOX_FRAME = 4, OBJ_BOX_TEXT = 3;
constexpr uint32_t SLOT_BOX = 1;
constexpr uint32_t STR_BLANK = 30, STR_NO_CARD = 40, STR_CARD_FULL = 37, STR_CARD_UNUSABLE = 113;
// The notice code is the index, so the order is the meaning: an entry put in the middle would
// shift the codes after it. Codes 7 and 15 give the same string.
constexpr uint32_t NOTICE_STRINGS[] = {30, 331, 35, 337, 338, 336, 339, 38, 37, 39, 182, 597, 598, 599, 661, 38};
constexpr int BLINK_TICKS = 5;

// Written by app_show_notice_string (how the blink ends) and by app_notice_blink (the ticks
// counted so far).
struct notice_blink {
  uint8_t stop_after_five;
  int ticks;
};
notice_blink g_blink;

// These three drop the result of the graphics call, so functions that use only them return 0
// whatever the service answers.
void show(uint32_t obj) { app_device().graphics(0xB500000Cu, 0, obj); }
void hide(uint32_t obj) { app_device().graphics(0xB500000Du, 0, obj); }
void bind(uint32_t obj, uint32_t slot) { app_device().graphics(0xB5000010u, obj, slot); }

}   // namespace

uint32_t app_notice_string(int code) {
  // The limit follows the table's size, so an entry added at its end is reachable at once.
  constexpr int n = static_cast<int>(sizeof NOTICE_STRINGS / sizeof NOTICE_STRINGS[0]);
  return code >= 0 && code < n ? NOTICE_STRINGS[code] : STR_BLANK;
}

int app_show_notice(int code, int blink) { return app_show_notice_string(app_notice_string(code), blink); }

// The string is bound before the line is shown, so an earlier notice does not flash up. A blink
// value other than 1 or 2 registers no timer.
int app_show_notice_string(uint32_t string, int blink) {
  bind(OBJ_NOTICE, string);
  show(OBJ_NOTICE);
  if (blink == 1 || blink == 2) {
    // Set before the timer is registered, so that the first tick already finds it. The tick count
    // is not reset here; the removal call of app_notice_blink does that.
    g_blink.stop_after_five = blink == 1 ? 1 : 0;
    app_timer_register(2, app_notice_blink);
  }
  return 0;
}

void app_notice_blink(int why) {
  // The removal call resets the count and hides the line, so a blink ends the same way whether it
  // ran out or was stopped by app_hide_notice.
  if (why == APP_TIMER_REMOVED) {
    g_blink.ticks = 0;
    hide(OBJ_NOTICE);
    return;
  }
  g_blink.ticks++;
  // While the current application has APP_NO_SWITCH set, ticks are counted but nothing is drawn
  // and the blink does not end.
  if (app_current()->flags & APP_NO_SWITCH) return;
  // Odd ticks hide and even ticks show: hidden at 1, 3 and 5, shown at 2 and 4.
  if (g_blink.ticks % 2)
    hide(OBJ_NOTICE);
  else
    show(OBJ_NOTICE);
  // The test is "at least", not "equal", because the fifth tick may have fallen while drawing was
  // held back; the next tick that gets here ends the blink.
  if (g_blink.stop_after_five && g_blink.ticks >= BLINK_TICKS) app_timer_unregister(2, app_notice_blink);
}

int app_hide_notice() {
  app_timer_unregister(2, app_notice_blink);
  // Needed for a notice that does not blink, which has no timer whose removal would hide it.
  hide(OBJ_NOTICE);
  return 0;
}

int app_show_message_box(const char* text) {
  // With bus power the call still returns 0, and neither slot 1 nor the box is touched.
  if (app_device().usb_bus_power() == 1) return 0;
  if (set_string(SLOT_BOX, text) < 0) return -1;
  bind(OBJ_BOX_TEXT, SLOT_BOX);
  show(OBJ_BOX_FRAME);
  show(OBJ_BOX_TEXT);
  return 0;
}

int app_show_message_box_string(uint32_t string_id) {
  // Binds the text object straight to the pack's string and leaves slot 1 alone. There is no test
  // for USB power here; app_check_card_status makes it before calling.
  bind(OBJ_BOX_TEXT, string_id);
  show(OBJ_BOX_FRAME);
  show(OBJ_BOX_TEXT);
  return 0;
}

int app_hide_message_box() {
  hide(OBJ_BOX_FRAME);
  hide(OBJ_BOX_TEXT);
  return 0;
}

int app_check_card_status() {
  // The old box goes first, so a card that has become usable, or a cable plugged in, leaves no
  // stale message behind.
  app_hide_message_box();
  if (app_device().usb_bus_power() != 1) {
    // A result not listed below shows nothing. The card's state is only displayed: the function
    // returns 0 in each case.
    int ready = app_check_record_ready();
    if (ready == -1)
      app_show_message_box_string(STR_NO_CARD);
    else if (ready == -2 || ready == -9 || ready == -10)
      app_show_message_box_string(STR_CARD_UNUSABLE);
    else if (ready == -4)
      app_show_message_box_string(STR_CARD_FULL);
  }
  app_standin("the photo capacity and recording time recomputed");
  return 0;
}

// ---- The clock, clip times, short names, the two-digit number ----

namespace {

constexpr uint32_t SLOT_DATE = 19, SLOT_CLOCK = 20, OBJ_DATE = 17, OBJ_CLOCK = 18;
// Clip b uses slot 400 + b, and slot 400 is also the total time's: the text of clip 0 and that of
// app_set_total_time replace each other.
constexpr uint32_t SLOT_CLIP = 400, OBJ_CLIP = 100;
constexpr uint32_t SLOT_SHORT_NAME = 394, OBJ_SHORT_NAME = 94;
constexpr uint32_t SLOT_TWO_DIGITS = 603, OBJ_TWO_DIGITS = 28, OBJ_TWO_DIGITS_PAIR = 29;
constexpr size_t SHORT_HEAD = 8, SHORT_TAIL = 4;

// For text that is already wide, such as a name taken from a path, which needs no trip through
// bytes.
int set_wide_string(uint32_t slot, const char16_t* text) {
  return app_device().set_string(pref_get(P_LANGUAGE), slot, text) < 0 ? -1 : 0;
}

}   // namespace

// The seconds are accepted but not shown. Both texts are stored before the test for an unset
// clock, so they change even when the result is -1.
int app_set_clock_text(int year, int month, int day, int hour, int minute, int, int set) {
  char date[24], clock[16];
  snprintf(date, sizeof date, "%04d/%02d/%02d", year, month, day);
  app_format_clock_time(hour, minute, clock, sizeof clock);
  app_set_osd_text(SLOT_DATE, OBJ_DATE, date);
  app_set_osd_text(SLOT_CLOCK, OBJ_CLOCK, clock);
  // The clock's reset value with nothing set since: the caller says the time is unknown.
  if (!set && year == 2007 && month == 1 && day == 1 && hour == 0 && minute == 0) return -1;
  return 0;
}

void app_clock_tick(int why) {
  if (why == APP_TIMER_REMOVED) return;
  // A clock outside 2013-2030 starts again at 2013-01-01 00:00:00 ("reset max time").
  app_check_clock();
  // Read after app_check_clock, so a corrected date shows in the same tick. If the read fails, the
  // old texts stay.
  calendar_time t{};
  if (app_device().get_time(&t) < 0) return;
  // calendar_time counts months from 0, hence the + 1. Passing 1 for 'set' means the unset-clock
  // result cannot occur, so it is not looked at.
  app_set_clock_text(t.year, t.mon + 1, t.mday, t.hour, t.min, t.sec, 1);
}

// 'value' only decides between the dashes and a time; the time shown comes from 'seconds'. Hours
// are taken modulo 100 to keep two digits.
int app_set_clip_time(int32_t value, uint32_t b, int32_t seconds) {
  char text[16];
  if (value == -1)
    snprintf(text, sizeof text, "---");
  else
    snprintf(text, sizeof text, "%02d:%02d:%02d", static_cast<int>(seconds / 3600 % 100),
             static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
  if (app_set_osd_text(SLOT_CLIP + b, OBJ_CLIP + b, text) < 0) return -1;
  show(OBJ_CLIP + b);
  return 0;
}

int app_set_short_name(uint32_t row, const char16_t* path) {
  // Moves on at each backslash, so the last one decides. A null path or one without a backslash
  // leaves it null, and the call fails before any slot is changed.
  const char16_t* name = nullptr;
  for (const char16_t* c = path; c && *c; c++)
    if (*c == u'\\') name = c + 1;
  if (!name) return -1;
  size_t len = 0;
  while (name[len]) len++;
  // Eight characters, the "~", four more and the zero: 14 in all.
  char16_t text[SHORT_HEAD + 1 + SHORT_TAIL + 1];
  size_t n = 0;
  // A name of up to 12 characters is kept whole. "MOVIE_000123.MP4" has 16 and becomes
  // "MOVIE_00~.MP4"; the tail is simply the last four characters, whether or not they are an
  // extension.
  if (len > SHORT_HEAD + SHORT_TAIL) {
    for (size_t i = 0; i < SHORT_HEAD; i++) text[n++] = name[i];
    text[n++] = u'~';
    for (size_t i = len - SHORT_TAIL; i < len; i++) text[n++] = name[i];
  } else {
    for (size_t i = 0; i < len; i++) text[n++] = name[i];
  }
  text[n] = 0;
  if (set_wide_string(SLOT_SHORT_NAME + row, text) < 0) return -1;
  bind(OBJ_SHORT_NAME + row, SLOT_SHORT_NAME + row);
  show(OBJ_SHORT_NAME + row);
  return 0;
}

char16_t app_number_char(uint32_t string_id) {
  constexpr uint32_t FIRST = 672;
  // The lower bound is tested first because the ids are unsigned: a smaller id minus 672 would
  // wrap to a huge index.
  return string_id >= FIRST && string_id < FIRST + GUI_NUMBER_TABLE ? gui_number_table[string_id - FIRST] : 0;
}

int app_set_two_digit_text(int value) {
  char text[8];
  // Values are held to 0-99 to keep two characters: -5 gives "00", 7 gives "07" and 120 gives
  // "99".
  snprintf(text, sizeof text, "%02d", value < 0 ? 0 : value > 99 ? 99 : value);
  if (app_set_osd_text(SLOT_TWO_DIGITS, OBJ_TWO_DIGITS, text) < 0) return -1;
  show(OBJ_TWO_DIGITS);
  show(OBJ_TWO_DIGITS_PAIR);
  return 0;
}

// The meter's places are given for a screen of 960 x 480; each layout takes them scaled by its own
// size (the TV's 640 x 480: x by 2/3, y as given; the panel's 320 x 240: x by 1/3, y by 1/2), rounded
// down to even pixels. This table and bar_scaled are the one place that scaling is done.
namespace {
struct bar_layout {
  uint16_t width, height;
};
constexpr bar_layout BAR_LAYOUTS[2] = {{640, 480}, {320, 240}};
constexpr uint32_t BAR_SCREEN_W = 960, BAR_SCREEN_H = 480;

// Multiplies before dividing to keep precision, then clears the lowest bit: 855 on the 320-wide
// panel is 285, made 284.
uint16_t bar_scaled(uint32_t v, uint32_t size, uint32_t from) { return static_cast<uint16_t>((v * size / from) & ~1u); }
}   // namespace

// Only places and sizes the bars; showing them is left to the caller. Levels past the sixth are
// ignored.
void app_place_bars(const int32_t* levels, int n) {
  // Indexed by level: the first two bars stand in the middle and each later pair one step further
  // out.
  static constexpr uint16_t X[6] = {855, 875, 835, 895, 815, 915};
  constexpr uint32_t FIRST_BAR = 47, SET_POS = 0xB500000Eu, SET_SIZE = 0xB500000Fu;
  constexpr uint16_t WIDTH = 15, BOTTOM = 460;
  for (int i = 0; i < n && i < 6; i++) {
    int32_t v = levels[i] < -60 ? -60 : levels[i] > 0 ? 0 : levels[i];
    // A level of -60 gives height 0, -20 gives 80 and 0 gives 120.
    auto h = static_cast<uint32_t>(2 * (v + 60));
    uint16_t x[2], y[2], w[2], hh[2];
    for (int l = 0; l < 2; l++) {
      const bar_layout& L = BAR_LAYOUTS[l];
      x[l] = bar_scaled(X[i], L.width, BAR_SCREEN_W);
      w[l] = bar_scaled(WIDTH, L.width, BAR_SCREEN_W);
      hh[l] = bar_scaled(h, L.height, BAR_SCREEN_H);
      // The top is found from the scaled height, not scaled by itself, so rounding cannot lift the
      // bar's foot. At level -19 the panel height 41 becomes 40 and the top 230 - 40 = 190;
      // scaling the top 378 would give 188 and end the bar at 228.
      y[l] = static_cast<uint16_t>(bar_scaled(BOTTOM, L.height, BAR_SCREEN_H) - hh[l]);
    }
    const uintptr_t pos[3] = {FIRST_BAR + i, reinterpret_cast<uintptr_t>(x), reinterpret_cast<uintptr_t>(y)};
    const uintptr_t size[3] = {FIRST_BAR + i, reinterpret_cast<uintptr_t>(w), reinterpret_cast<uintptr_t>(hh)};
    app_device().graphics(SET_SIZE, 0, reinterpret_cast<uintptr_t>(size));
    app_device().graphics(SET_POS, 0, reinterpret_cast<uintptr_t>(pos));
  }
}

int app_show_bitrate(uint32_t tenths) {
  constexpr uint32_t SLOT_BITRATE = 164, SLOT_QUALITY = 158, OBJ_BITRATE = 61;
  // Without the manual rate no text is made: the object is bound to one of the quality strings and
  // 'tenths' is not used.
  if (pref_get(P_RC_SELECT) == 0)
    return app_device().graphics(0xB5000010u, OBJ_BITRATE, SLOT_QUALITY + pref_get(P_RC_QMODE)) < 0 ? -1 : 0;
  uint32_t m = pref_get(P_RC_MANUAL_MODE);
  const char* kind = m == 2 ? "PCBR" : m == 3 ? "VBR" : "CBR";
  char text[24];
  // 125 tenths read "12.5 Mbps". The largest 32-bit value still fits the 24 characters.
  snprintf(text, sizeof text, "%s %2u.%u Mbps", kind, tenths / 10, tenths % 10);
  return app_set_osd_text(SLOT_BITRATE, OBJ_BITRATE, text);
}
