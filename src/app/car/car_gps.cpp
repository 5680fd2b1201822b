// The receiver and the parse share the buffers without a lock: parse busy and copy busy keep the
// receiver from replacing the kept $GPRMC while it is parsed, and the parser from reading it while it
// is replaced. The parse reads the kept sentence and never writes it: the data log writes it as it
// came. The clock is set only from a sentence that checks (checksum, fields, time and date in range),
// never from digits a broken line happens to hold.
#include "car_gps.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "src/app/app.h"
#include "src/app/app_pref.h"
#include "src/app/app_standins.h"
#include "src/drivers/soc/calendar.h"
#include "src/drivers/soc/rtc.h"
#include "src/drivers/soc/uart.h"
#include "src/mw/mw_api.h"
#include "src/system/printk.h"

gps_rx_state gps_rx;
gps_fix_state gps_fix;

namespace {

constexpr int CAR_RECORDER_APP = 16;
constexpr app_field S_GPS_FIX{0x120, 1};                  // sentences arrive
constexpr int RMC_FIELDS_MIN = 12, RMC_FIELDS_MAX = 13;   // NMEA 2.3 adds the mode field
constexpr uint32_t SPEED_CUT_BASE = 50, SPEED_CUT_STEP = 10;
// The satellite page's lines by message number "1"-"3": graphic objects and string slots.
constexpr int GSV_OBJECT_FIRST = 498, GSV_SLOT_FIRST = 300;
constexpr int GSV_TEXT_SIZE = 32;

void obj_show(int id) { app_device().graphics(0xB500000Cu, 0, static_cast<uintptr_t>(id)); }
void obj_hide(int id) { app_device().graphics(0xB500000Du, 0, static_cast<uintptr_t>(id)); }
void obj_bitmap(int id, uint32_t bmp) { app_device().graphics(0xB5000012u, static_cast<uintptr_t>(id), bmp); }

const char* const SENTENCE_ADDRESS[] = {"$GPGGA", "$GPGLL", "$GPGSA", "$GPGSV", "$GPRMC", "$GPVTG"};
volatile int g_gsv_type = GPS_GSV;

int rtc_get(calendar_time* out) { return __rtc_get_time(out); }
int rtc_set(const calendar_time* t) { return rtc_set_time(t); }
const gps_clock_ops RTC_CLOCK = {rtc_get, rtc_set};
const gps_clock_ops* g_clock = &RTC_CLOCK;

// Field n (0 = the address) of a sentence: its first character, or nullptr past the last. Fields end
// at a comma, the checksum's "*" or the end.
const char* field(const char* s, int n) {
  const char* p = s;
  for (int i = 0; i < n; i++) {
    p = strpbrk(p, ",*");
    if (!p || *p == '*') return nullptr;
    p++;
  }
  return p;
}

// Up to 'room' - 1 characters of a field, as a string ("" for a missing one).
void field_text(const char* s, int n, char* out, size_t room) {
  const char* f = field(s, n);
  size_t len = f ? strcspn(f, ",*") : 0;
  if (len > room - 1) len = room - 1;
  if (f) memcpy(out, f, len);
  out[len] = 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool two_digits(const char* p, int lo, int hi, int32_t* out) {
  if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') return false;
  int v = (p[0] - '0') * 10 + (p[1] - '0');
  *out = v;
  return v >= lo && v <= hi;
}

int days_in_month(int32_t year, int32_t month) {
  static const int DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && calendar_is_leap(year) ? 29 : DAYS[month - 1];
}

uint32_t gps_present() { return status_get(S_GPS_FIX); }

// GPS time plus one second and the time-zone offset (whole hours, either sign), carried through
// minutes, hours, days, months and years both ways.
void apply_offset(int32_t t[6], int32_t zone_hours) {
  calendar_time c{};
  c.year = t[0];
  c.mon = t[1] - 1;
  c.mday = t[2];
  c.hour = t[3];
  c.min = t[4];
  c.sec = t[5];
  uint32_t secs = calendar_mktime(&c) + 1;
  calendar_from_secs(&secs, zone_hours * 3600, &c);
  t[0] = c.year;
  t[1] = c.mon + 1;
  t[2] = c.mday;
  t[3] = c.hour;
  t[4] = c.min;
  t[5] = c.sec;
}

void set_clock_from(const char* rmc) {
  int32_t t[6];
  if (!gps_rmc_checked_time(rmc, t)) return;   // not this sentence: a later one may check
  memcpy(gps_rx.time, t, sizeof t);
  printk("year is %d\t\tmonth is %d\t\tday is %d\n", t[0], t[1], t[2]);
  printk("hour is %d\t\tminute is %d\t\tsecond is %d\n", t[3], t[4], t[5]);
  apply_offset(gps_rx.time, static_cast<int8_t>(pref_get(P_GMT_SETUP)));
  const int32_t* g = gps_rx.time;
  printk("year2 is %d\t\tmonth2 is %d\t\tday2 is %d\n", g[0], g[1], g[2]);
  printk("hour2 is %d\t\tminute2 is %d\t\tsecond2 is %d\n", g[3], g[4], g[5]);
  calendar_time now{};
  g_clock->get(&now);
  now.sec = g[5];
  now.min = g[4];
  now.hour = g[3];
  now.mday = g[2];
  now.mon = g[1] - 1;
  now.year = g[0];
  now.wday = calendar_weekday(now.year, now.mon, now.mday);
  if (g_clock->set(&now) == 0) gps_fix.clock_set = 1;
}

}   // namespace

void gps_set_clock_ops(const gps_clock_ops* ops) { g_clock = ops ? ops : &RTC_CLOCK; }

bool gps_rmc_checked_time(const char* line, int32_t out[6]) {
  if (!gps_sentence_is(line, GPS_RMC)) return false;
  const char* star = strchr(line, '*');
  if (!star || hex_digit(star[1]) < 0 || hex_digit(star[2]) < 0) return false;
  unsigned sum = 0;
  int fields = 1;
  for (const char* p = line + 1; p < star; p++) {
    sum ^= static_cast<uint8_t>(*p);
    fields += *p == ',';
  }
  if (sum != static_cast<unsigned>(hex_digit(star[1]) * 16 + hex_digit(star[2]))) return false;
  if (fields < RMC_FIELDS_MIN || fields > RMC_FIELDS_MAX) return false;
  const char* time = field(line, 1);
  const char* date = field(line, 9);
  if (!time || !date || strcspn(date, ",*") != 6) return false;
  int32_t day, month, yy;
  if (!two_digits(time, 0, 23, &out[3]) || !two_digits(time + 2, 0, 59, &out[4]) ||
      !two_digits(time + 4, 0, 59, &out[5]))
    return false;
  if (!two_digits(date, 1, 31, &day) || !two_digits(date + 2, 1, 12, &month) || !two_digits(date + 4, 0, 99, &yy))
    return false;
  out[0] = 2000 + yy;
  out[1] = month;
  out[2] = day;
  return day <= days_in_month(out[0], month);
}

int gps_sentence_is(const char* line, int type) {
  const char* address = type >= GPS_GGA && type <= GPS_VTG ? SENTENCE_ADDRESS[type] : SENTENCE_ADDRESS[GPS_GGA];
  return strncmp(line, address, 6) == 0 ? 1 : 0;
}

void gps_init() {
  uart_config_8n1(0, GPS_BAUD);
  memset(gps_rx.line, 0, sizeof gps_rx.line);
  memset(gps_rx.rmc, 0, sizeof gps_rx.rmc);
  strcpy(gps_rx.rmc, "GPS,");
  memset(gps_rx.speed_text, 0, sizeof gps_rx.speed_text);
  gps_rx.parse_busy = 0;
  gps_rx.copy_busy = 0;
  uart_add_rx_callback(0, gps_uart_rx);
}

void gps_uart_rx(uint8_t ch) {
  gps_rx_state& r = gps_rx;
  if (ch == '$') {
    memset(r.line, 0, sizeof r.line);
    r.in_sentence = 1;
    r.line_index = 0;
    if (gps_present() == 0) status_set(S_GPS_FIX, 1);
  } else if (ch == '\r' || ch == '\n') {
    if (r.parse_busy) return;   // the line keeps collecting until the next "$"
    if (!r.in_sentence) return;
    r.copy_busy = 1;
    if (gps_sentence_is(r.line, GPS_RMC)) {
      memcpy(r.rmc, r.line, sizeof r.rmc);
    } else if (gps_sentence_is(r.line, g_gsv_type)) {
      static const char NUMBER[3] = {'1', '2', '3'};
      char want = gps_fix.gsv_selector < 3 ? NUMBER[gps_fix.gsv_selector] : '1';
      if (r.line[9] == want) memcpy(r.gsv, r.line, sizeof r.gsv);
    }
    r.in_sentence = 0;
    r.copy_busy = 0;
    return;
  }
  // The last byte stays a terminator: characters past the buffer are dropped.
  if (r.in_sentence && r.line_index < sizeof r.line - 1) r.line[r.line_index++] = static_cast<char>(ch);
}

void gps_parse_rmc() {
  gps_rx_state& r = gps_rx;
  if (r.copy_busy) return;
  r.parse_busy = 1;
  if (r.rmc[0] == '$') {
    gps_fix.idle_turns = 0;
    status_set(S_GPS_FIX, 1);
  } else if (++gps_fix.idle_turns > 1) {
    status_set(S_GPS_FIX, 0);
    gps_fix.fix = 0;
  }
  char status[2], lat[13], ns[2], lon[13], ew[2], knots[9];
  field_text(r.rmc, 2, status, sizeof status);
  gps_fix.fix = status[0] == 'A' ? 1 : 0;
  // An empty speed field reads as 0, as any text that is not a number.
  field_text(r.rmc, 7, knots, sizeof knots);
  int whole_knots = atoi(knots);
  uint32_t speed = gps_present() && whole_knots > 0 ? static_cast<uint32_t>(whole_knots) * 1852u / 1000u : 0;
  uint32_t cut = pref_get(P_E2);
  if (cut >= 1 && cut <= 7 && speed >= SPEED_CUT_BASE + SPEED_CUT_STEP * cut) speed = 0;
  if (gps_fix.fix) {
    field_text(r.rmc, 3, lat, sizeof lat);
    field_text(r.rmc, 4, ns, sizeof ns);
    field_text(r.rmc, 5, lon, sizeof lon);
    field_text(r.rmc, 6, ew, sizeof ew);
    snprintf(r.latitude, sizeof r.latitude, "%c%.9s", ns[0], lat);
    snprintf(r.longitude, sizeof r.longitude, "%c%.10s", ew[0], lon);
  }
  snprintf(r.speed_text, sizeof r.speed_text, "%u", speed);
  if (pref_get(P_GPS_TIME_UPDATE) == 1 && gps_fix.fix && !gps_fix.clock_set) set_clock_from(r.rmc);
  r.parse_busy = 0;
  // The receiver is trusted only while the camera runs on the power of its USB connector.
  if (app_usb_bus_power() == 0) {
    status_set(S_GPS_FIX, 0);
    gps_fix.fix = 0;
    memset(r.rmc, 0, sizeof r.rmc);
  }
}

void gps_icon_tick(int why) {
  if (why == 2) {
    obj_hide(GPS_ICON_OBJECT);
    gps_fix.icon_frame = 0;
    return;
  }
  if (app_current_id() != CAR_RECORDER_APP) return;
  gps_parse_rmc();
  if (gps_present() != 1) {
    obj_hide(GPS_ICON_OBJECT);
    gps_fix.fix = 0;
    gps_fix.previous_fix = 0;
    return;
  }
  if (gps_fix.fix) {
    if (!gps_fix.previous_fix) {
      obj_bitmap(GPS_ICON_OBJECT, GPS_ICON_FIX);
      obj_show(GPS_ICON_OBJECT);
    }
  } else {
    if (gps_fix.icon_frame >= GPS_ICON_FRAMES) gps_fix.icon_frame = 0;
    obj_bitmap(GPS_ICON_OBJECT, GPS_ICON_SEARCH_FIRST + gps_fix.icon_frame);
    obj_show(GPS_ICON_OBJECT);
    gps_fix.icon_frame = (gps_fix.icon_frame + 1) % GPS_ICON_FRAMES;
  }
  gps_fix.previous_fix = gps_fix.fix;
}

void gps_satellite_page() {
  char line[GPS_LINE_SIZE];
  memcpy(line, gps_rx.gsv, sizeof line);
  line[sizeof line - 1] = 0;
  gps_fix.gsv_selector = (gps_fix.gsv_selector + 1) % 3;
  const char* star = static_cast<const char*>(memchr(line, '*', 68));
  if (!star || strlen(line) < 10) return;
  char text[GSV_TEXT_SIZE] = {};
  int n = snprintf(text, sizeof text, "%c ", line[9]);
  for (int sat = 0; sat < 4 && n < GSV_TEXT_SIZE - 1; sat++) {
    char number[3] = "00", snr[3] = "00";
    char buf[4];
    field_text(line, 4 + 4 * sat, buf, sizeof buf);
    if (buf[0]) snprintf(number, sizeof number, "%.2s", buf);
    field_text(line, 7 + 4 * sat, buf, sizeof buf);
    if (buf[0]) snprintf(snr, sizeof snr, "%.2s", buf);
    n += snprintf(text + n, sizeof text - n, sat < 3 ? "%s/%s   " : "%s/%s", number, snr);
  }
  int which = line[9] - '1';
  if (which < 0 || which > 2) return;
  char16_t wide[GSV_TEXT_SIZE] = {};
  for (int i = 0; text[i] && i < GSV_TEXT_SIZE - 1; i++) wide[i] = static_cast<uint8_t>(text[i]);
  obj_hide(GSV_OBJECT_FIRST + which);
  QMP_gobj_set_string(pref_get(P_LANGUAGE), GSV_SLOT_FIRST + which, reinterpret_cast<uintptr_t>(wide));
  obj_show(GSV_OBJECT_FIRST + which);
  app_device().reset_layout();
}
