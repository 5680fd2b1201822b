// The GPS receiver: sentences through the receive callback, the kept $GPRMC parsed into the fix
// state by a table of cases, the clock set once from a sentence that checks, and the icon.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "src/app/app_pref.h"
#include "src/app/car/car_gps.h"
#include "src/drivers/soc/calendar.h"

namespace {

constexpr app_field S_GPS_FIX{0x120, 1};

std::string nmea(const std::string& body) {
  unsigned sum = 0;
  for (char c : body) sum ^= static_cast<uint8_t>(c);
  char tail[8];
  snprintf(tail, sizeof tail, "*%02X", sum);
  return "$" + body + tail;
}

// The classic example: 12:35:19, 48 07.038' N, 11 31.000' E, 22.4 knots, 23 March 1994 (2094 here).
const std::string EXAMPLE = "GPRMC,123519,A,4807.0380,N,01131.0000,E,022.4,084.4,230394,003.1,W";

std::string rmc(const std::string& time, const char* status, const std::string& knots, const std::string& date) {
  return nmea("GPRMC," + time + "," + status + ",4807.0380,N,01131.0000,E," + knots + ",084.4," + date + ",003.1,W");
}

std::string wrong_checksum(std::string s) {
  s.back() = s.back() == '0' ? '1' : '0';
  return s;
}

void feed(const std::string& s) {
  for (char c : s) gps_uart_rx(static_cast<uint8_t>(c));
}

void fresh(uint32_t bus_power = 1) {
  app_fixture_reset();
  app_pref_load();
  gps_rx = gps_rx_state{};
  gps_fix = gps_fix_state{};
  strcpy(gps_rx.rmc, "GPS,");
  g_dev.bus_power = bus_power;
}

struct parse_case {
  const char* name;
  std::string sentence;   // fed with CR LF after a sentence of GGA
  uint32_t speed_cut;     // pref 0xe2
  uint32_t bus_power;
  uint32_t fix;
  const char* speed;
  const char* latitude;
  const char* longitude;
  bool kept;   // the kept sentence afterwards is the one fed (else cleared)
};

const std::vector<parse_case>& parse_cases() {
  static const std::vector<parse_case> c = {
      {"example", nmea(EXAMPLE), 0, 1, 1, "40", "N4807.0380", "E01131.0000", true},
      {"empty_speed_reads_0", rmc("123519", "A", "", "230394"), 0, 1, 1, "0", "N4807.0380", "E01131.0000", true},
      {"status_v_no_fix_no_position", rmc("123519", "V", "022.4", "230394"), 0, 1, 0, "40", "", "", true},
      {"cut_at_60_takes_61", rmc("123519", "A", "033.0", "230394"), 1, 1, 1, "0", "N4807.0380", "E01131.0000", true},
      {"cut_at_60_keeps_59", rmc("123519", "A", "032.9", "230394"), 1, 1, 1, "59", "N4807.0380", "E01131.0000", true},
      {"cut_7_at_120", rmc("123519", "A", "065.0", "230394"), 7, 1, 1, "0", "N4807.0380", "E01131.0000", true},
      {"cut_8_is_no_cut", rmc("123519", "A", "065.0", "230394"), 8, 1, 1, "120", "N4807.0380", "E01131.0000", true},
      {"not_a_number_reads_0", rmc("123519", "A", "x2", "230394"), 0, 1, 1, "0", "N4807.0380", "E01131.0000", true},
      {"no_usb_power_drops_the_fix", nmea(EXAMPLE), 0, 0, 0, "40", "N4807.0380", "E01131.0000", false},
  };
  return c;
}

const parse_case* g_case;

void parse_body() {
  const parse_case& c = *g_case;
  fresh(c.bus_power);
  pref_set(P_E2, c.speed_cut);
  feed(nmea("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,") + "\r\n" + c.sentence + "\r\n");
  gps_parse_rmc();
  EXPECT_EQ(gps_fix.fix, c.fix);
  EXPECT_STREQ(gps_rx.speed_text, c.speed);
  EXPECT_STREQ(gps_rx.latitude, c.latitude);
  EXPECT_STREQ(gps_rx.longitude, c.longitude);
  EXPECT_EQ(status_get(S_GPS_FIX), c.bus_power);
  // The parse reads the kept sentence and leaves it as it came (the data log writes it).
  EXPECT_EQ(std::string(gps_rx.rmc), c.kept ? c.sentence : "");
}

class GpsParse : public testing::TestWithParam<parse_case> {};
TEST_P(GpsParse, FixSpeedAndPositionFromTheKeptSentence) {
  g_case = &GetParam();
  app_run(parse_body);
}
INSTANTIATE_TEST_SUITE_P(Cases, GpsParse, testing::ValuesIn(parse_cases()),
                         [](const testing::TestParamInfo<parse_case>& i) { return std::string(i.param.name); });

// ---- The receiver ----

void receiver_body() {
  fresh();
  const std::string first = nmea(EXAMPLE);
  feed(first + "\r\n");
  ASSERT_EQ(std::string(gps_rx.rmc), first);
  // Line ends while the parser runs leave the kept sentence alone; the next line end after it keeps.
  gps_rx.parse_busy = 1;
  const std::string second = rmc("123520", "A", "010.0", "230394");
  feed(second + "\r\n");
  EXPECT_EQ(std::string(gps_rx.rmc), first);
  gps_rx.parse_busy = 0;
  feed("\r");
  EXPECT_EQ(std::string(gps_rx.rmc), second);
  // While a line is being kept the parser skips its turn.
  gps_rx.copy_busy = 1;
  gps_parse_rmc();
  EXPECT_STREQ(gps_rx.speed_text, "");
  gps_rx.copy_busy = 0;
  // A line past the buffer: the rest is dropped, nothing beyond the line buffer written.
  feed("$GPGGA," + std::string(300, '7') + "\r\n");
  EXPECT_LE(gps_rx.line_index, 127u);
  EXPECT_EQ(gps_rx.line[127], 0);
  EXPECT_EQ(std::string(gps_rx.rmc), second);
  // Typed console lines and other sentences are not kept.
  feed("ls a:\\\r" + nmea("GPVTG,084.4,T,077.8,M,022.4,N,041.5,K") + "\r\n");
  EXPECT_EQ(std::string(gps_rx.rmc), second);
  // Only the $GPGSV of the selector's message number is kept.
  const std::string gsv1 = nmea("GPGSV,3,1,12,04,40,083,46,05,17,308,41,09,25,203,39,12,72,124,44");
  const std::string gsv2 = nmea("GPGSV,3,2,12,17,33,054,42,20,12,266,36,23,58,172,45,25,08,321,");
  feed(gsv1 + "\r\n" + gsv2 + "\r\n");
  EXPECT_EQ(std::string(gps_rx.gsv), gsv1);
  gps_satellite_page();
  feed(gsv1 + "\r\n" + gsv2 + "\r\n");
  EXPECT_EQ(std::string(gps_rx.gsv), gsv2);
}
TEST(GpsReceiver, KeepsWhatThePartsReadAndNothingPastItsBuffer) { app_run(receiver_body); }

// ---- The clock from the GPS ----

struct clock_case {
  const char* name;
  std::string sentence;
  int zone;             // pref 0xde, signed
  const char* expect;   // the clock afterwards, or nullptr: not set
};

const std::vector<clock_case>& clock_cases() {
  static const std::vector<clock_case> c = {
      {"into_march", rmc("223059", "A", "0", "280223"), 4, "2023-03-01 02:31:00"},
      {"leap_year_29_february", rmc("223059", "A", "0", "280224"), 4, "2024-02-29 02:31:00"},
      {"new_year", rmc("235959.000", "A", "0", "311223"), 0, "2024-01-01 00:00:00"},
      {"negative_zone_the_day_before", rmc("021000", "A", "0", "010324"), -5, "2024-02-29 21:10:01"},
      // The mends: digits that do not check never reach the clock.
      {"month_0", rmc("223059", "A", "0", "280023"), 4, nullptr},
      {"hour_99", rmc("993059", "A", "0", "280223"), 4, nullptr},
      {"31_april", rmc("223059", "A", "0", "310423"), 4, nullptr},
      {"bad_checksum", wrong_checksum(rmc("223059", "A", "0", "280223")), 4, nullptr},
      {"no_checksum", "$" + EXAMPLE, 4, nullptr},
      {"fields_missing", nmea("GPRMC,223059,A,4807.0380,N,01131.0000,E,0,0,280223"), 4, nullptr},
  };
  return c;
}

const clock_case* g_clock;
calendar_time g_rtc;
int clock_get(calendar_time* out) {
  *out = g_rtc;
  return 0;
}
int clock_set(const calendar_time* t) {
  g_rtc = *t;
  return 0;
}
const gps_clock_ops FAKE_CLOCK = {clock_get, clock_set};

std::string clock_text() {
  const calendar_time& t = g_rtc;
  char s[32];
  snprintf(s, sizeof s, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.mon + 1, t.mday, t.hour, t.min, t.sec);
  return s;
}

void clock_body() {
  const clock_case& c = *g_clock;
  fresh();
  g_rtc = calendar_time{0, 0, 12, 1, 0, 2020, 0, 0, 0};
  gps_set_clock_ops(&FAKE_CLOCK);
  pref_set(P_GPS_TIME_UPDATE, 1);
  pref_set(P_GMT_SETUP, static_cast<uint32_t>(static_cast<uint8_t>(c.zone)));
  feed(c.sentence + "\r\n");
  gps_parse_rmc();
  EXPECT_EQ(clock_text(), c.expect ? c.expect : "2020-01-01 12:00:00") << c.sentence;
  EXPECT_EQ(gps_fix.clock_set, c.expect ? 1u : 0u);
  // Once per power-on: a later sentence changes the fix but not the clock.
  feed(rmc("101010", "V", "0", "010125") + "\r\n");
  gps_parse_rmc();
  feed(rmc("101010", "A", "0", "010125") + "\r\n");
  gps_parse_rmc();
  EXPECT_EQ(gps_fix.fix, 1u);
  if (c.expect) {
    EXPECT_EQ(clock_text(), c.expect);
    EXPECT_EQ(g_rtc.wday, calendar_weekday(g_rtc.year, g_rtc.mon, g_rtc.mday));
  }
  gps_set_clock_ops(nullptr);
}

class GpsClock : public testing::TestWithParam<clock_case> {};
TEST_P(GpsClock, SetOnceFromASentenceThatChecks) {
  g_clock = &GetParam();
  app_run(clock_body);
}
INSTANTIATE_TEST_SUITE_P(Cases, GpsClock, testing::ValuesIn(clock_cases()),
                         [](const testing::TestParamInfo<clock_case>& i) { return std::string(i.param.name); });

// ---- The icon ----

std::vector<uintptr_t> icon_bitmaps() {
  std::vector<uintptr_t> out;
  for (const fake_device::call& c : g_dev.graphics)
    if (c.cmd == 0xB5000012u && c.a == GPS_ICON_OBJECT) out.push_back(c.b);
  return out;
}

void icon_body() {
  fresh();
  app_fixture_in_recorder();
  g_dev.bus_power = 1;
  feed(rmc("123519", "V", "0", "230394") + "\r\n");
  for (int i = 0; i < 5; i++) gps_icon_tick(0);
  EXPECT_EQ(icon_bitmaps(), (std::vector<uintptr_t>{141, 142, 143, 144, 141})) << "searching";
  g_dev.graphics.clear();
  feed(nmea(EXAMPLE) + "\r\n");
  gps_icon_tick(0);
  gps_icon_tick(0);
  EXPECT_EQ(icon_bitmaps(), (std::vector<uintptr_t>{140})) << "a fix shows once";
  g_dev.graphics.clear();
  g_dev.bus_power = 0;
  gps_icon_tick(0);
  gps_icon_tick(0);
  EXPECT_EQ(status_get(S_GPS_FIX), 0u);
  EXPECT_EQ(g_dev.graphics.back(), (fake_device::call{0xB500000Du, 0, GPS_ICON_OBJECT})) << "hidden";
}
TEST(GpsIcon, AnimatesWhileSearchingShowsTheFixOnceAndHidesWithoutPower) { app_run(icon_body); }

}   // namespace
