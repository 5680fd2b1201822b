// The GPS receiver on UART 0: sentences assembled character by character in the UART's receive task,
// the last $GPRMC and one $GPGSV kept; once a second, while the car recorder is current, the kept
// $GPRMC parsed into the fix state (fix flag, speed in km/h, position texts), the camera clock set from
// it once per power-on when the preferences ask, and the GPS icon driven. The stamp, the speed display
// and the data log read the two records.
#pragma once

#include <cstdint>

struct calendar_time;

constexpr int GPS_LINE_SIZE = 128;
constexpr int GPS_SPEED_TEXT_SIZE = 40;
constexpr int GPS_BAUD = 9600;
// Graphic object 490 shows bitmap 140 with a fix, 141-144 in turn while searching.
constexpr int GPS_ICON_OBJECT = 490, GPS_ICON_FIX = 140, GPS_ICON_SEARCH_FIRST = 141, GPS_ICON_FRAMES = 4;

enum gps_sentence_type { GPS_GGA = 0, GPS_GLL = 1, GPS_GSA = 2, GPS_GSV = 3, GPS_RMC = 4, GPS_VTG = 5 };

struct gps_rx_state {
  uint32_t line_index;
  volatile uint32_t in_sentence;
  volatile uint32_t parse_busy;   // the parser runs: line ends leave the kept sentences alone
  volatile uint32_t copy_busy;    // a line is being kept: the parser skips its turn
  char line[GPS_LINE_SIZE];
  char rmc[GPS_LINE_SIZE];   // with its "*hh"; "GPS," after start-up, all zero after a clear
  char speed_text[GPS_SPEED_TEXT_SIZE];
  char gsv[GPS_LINE_SIZE];
  char longitude[12];   // "E01131.0000"
  char latitude[11];    // "N4807.0380"
  int32_t time[6];      // year, month 1-12, day, hour, minute, second
};

struct gps_fix_state {
  uint16_t idle_turns;
  uint32_t fix;
  uint32_t gsv_selector;   // 0, 1, 2: the $GPGSV message number ("1", "2", "3") kept next
  uint32_t clock_set;
  uint32_t previous_fix;
  uint32_t icon_frame;
};

extern gps_rx_state gps_rx;
extern gps_fix_state gps_fix;

void gps_init();
void gps_uart_rx(uint8_t ch);
int gps_sentence_is(const char* line, int type);
void gps_parse_rmc();
void gps_icon_tick(int why);   // application timer 1
void gps_satellite_page();

// The clock fields of a $GPRMC whose checksum, field count, time and date are right: year (four
// digits), month 1-12, day, hour, minute, second. False for any other line.
bool gps_rmc_checked_time(const char* line, int32_t out[6]);

// The camera clock the GPS time goes to: the RTC driver's, or a test's (nullptr: the driver's).
struct gps_clock_ops {
  int (*get)(calendar_time* out);
  int (*set)(const calendar_time* t);   // 0 when set
};
void gps_set_clock_ops(const gps_clock_ops* ops);
