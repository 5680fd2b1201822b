/*
 * Builds the log's text in memory: a key drawn digit by digit is summed into one value, and that
 * value shifts each data line.
 */
#include "car_datalog.h"

#include <cstdio>
#include <cstdlib>

void gps_log_draw_key(uint32_t* seed, int32_t key[GPS_LOG_KEY_DIGITS]) {
  for (int i = 0; i < GPS_LOG_KEY_DIGITS; i++) {
    // Seeded anew for each digit, so the whole key follows from *seed, and the last digit seeds
    // the next key.
    srand(*seed);
    key[i] = rand() % 9 + 1;
    *seed = static_cast<uint32_t>(key[i]);
  }
}

int gps_log_key_value(const int32_t key[GPS_LOG_KEY_DIGITS]) {
  int v = 0;
  // The digits 1 to 9 in order give 3+2+6+4+15+6+14+8+9 = 67.
  for (int i = 0; i < GPS_LOG_KEY_DIGITS; i++) v += GPS_LOG_WEIGHTS[i] * key[i];
  return v;
}

int gps_log_key_line(const int32_t key[GPS_LOG_KEY_DIGITS], char* out, size_t room) {
  return snprintf(out, room, "%d%d%d%d%d%d%d%d%d\n", key[0], key[1], key[2], key[3], key[4], key[5], key[6], key[7],
                  key[8]);
}

void gps_log_shift(char* line, size_t len, int by) {
  for (size_t i = 0; i < len; i++)
    if (line[i] != '\r' && line[i] != '\n') line[i] = static_cast<char>(static_cast<uint8_t>(line[i]) + by);
}

int gps_log_data_line(const int16_t sample[3], const char* rmc, int key_value, char* out, size_t room) {
  int n = snprintf(out, room, "%d\t%d\t%d\t%s\n", sample[0], sample[1], sample[2], rmc);
  if (n < 0) return 0;
  // With room 256 and 300 characters wanted, n becomes 255 and the LF goes to out[254], before the
  // terminator.
  if (static_cast<size_t>(n) >= room) {
    n = static_cast<int>(room) - 1;
    out[n - 1] = '\n';
  }
  gps_log_shift(out, static_cast<size_t>(n), key_value);
  return n;
}
