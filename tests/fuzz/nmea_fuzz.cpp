// What the GPS receiver sends on its UART: the bytes through the receive callback as the UART's task
// hands them over, the kept $GPRMC parsed at every line end as the second's timer would, and the
// satellite page drawn every third line. The first two bytes are the camera's settings: USB power,
// the clock update, the speed cut and the time zone. The receiver's buffers must stay terminated, the
// speed a number, the position texts within their fields, and the clock set only to a real time.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "board_prints.h"
#include "tests/src/app/app_fixture.h"
#include "src/app/app_pref.h"
#include "src/app/car/car_gps.h"
#include "src/drivers/soc/calendar.h"

namespace {

int clock_get(calendar_time* out) {
  *out = calendar_time{};
  out->year = 2020;
  out->mday = 1;
  return 0;
}

int clock_set(const calendar_time* t) {
  bool real = t->year >= 1999 && t->year <= 2100 && t->mon >= 0 && t->mon <= 11 && t->mday >= 1 && t->mday <= 31 &&
              t->hour >= 0 && t->hour <= 23 && t->min >= 0 && t->min <= 59 && t->sec >= 0 && t->sec <= 59 &&
              t->wday >= 0 && t->wday <= 6;
  if (!real) __builtin_trap();
  return 0;
}

const gps_clock_ops CLOCK = {clock_get, clock_set};

bool terminated(const char* s, size_t size) { return memchr(s, 0, size) != nullptr; }

void check() {
  if (gps_rx.line_index >= sizeof gps_rx.line || gps_rx.line[sizeof gps_rx.line - 1] != 0) __builtin_trap();
  if (!terminated(gps_rx.rmc, sizeof gps_rx.rmc) || !terminated(gps_rx.gsv, sizeof gps_rx.gsv)) __builtin_trap();
  if (!terminated(gps_rx.speed_text, sizeof gps_rx.speed_text) ||
      !terminated(gps_rx.latitude, sizeof gps_rx.latitude) || !terminated(gps_rx.longitude, sizeof gps_rx.longitude))
    __builtin_trap();
  for (const char* p = gps_rx.speed_text; *p; p++)
    if (*p < '0' || *p > '9') __builtin_trap();
  if (gps_fix.gsv_selector > 2 || gps_fix.icon_frame >= GPS_ICON_FRAMES) __builtin_trap();
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  board_debug_clear_lines();
  app_fixture_reset();
  app_pref_load();
  gps_rx = gps_rx_state{};
  gps_fix = gps_fix_state{};
  strcpy(gps_rx.rmc, "GPS,");
  gps_set_clock_ops(&CLOCK);
  g_dev.bus_power = data[0] & 1;
  pref_set(P_GPS_TIME_UPDATE, (data[0] >> 1) & 1);
  pref_set(P_E2, (data[0] >> 2) & 7);
  pref_set(P_GMT_SETUP, data[1]);
  int lines = 0;
  for (size_t i = 2; i < size; i++) {
    gps_uart_rx(data[i]);
    if (data[i] == '\n') {
      gps_parse_rmc();
      if (++lines % 3 == 0) gps_satellite_page();
      int32_t t[6];
      if (gps_rmc_checked_time(gps_rx.rmc, t) &&
          (t[1] < 1 || t[1] > 12 || t[2] < 1 || t[2] > 31 || t[3] > 23 || t[4] > 59 || t[5] > 59))
        __builtin_trap();
    }
    check();
  }
  gps_parse_rmc();
  gps_satellite_page();
  check();
  gps_set_clock_ops(nullptr);
  return 0;
}
