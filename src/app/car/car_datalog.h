// The GPS data log's lines: each clip's data file begins with a key line of nine digits 1-9 and LF in
// the clear; every later line ("X\tY\tZ\tRMC\n", the G-sensor sample in milli-g and the kept $GPRMC) has
// each byte but CR and LF raised by the key value modulo 256. The key value is a weighted sum of the
// digits; our weights keep it in 15-135, so no scrambled tab or printable character becomes CR or LF
// and a reader can split the file into lines before it descrambles them.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int GPS_LOG_KEY_DIGITS = 9;
constexpr size_t GPS_LOG_KEY_LINE = GPS_LOG_KEY_DIGITS + 1;
constexpr size_t GPS_LOG_LINE_SIZE = 256;
constexpr int GPS_LOG_WEIGHTS[GPS_LOG_KEY_DIGITS] = {3, 1, 2, 1, 3, 1, 2, 1, 1};

// Nine digits 1-9 from the C library's generator seeded with *seed; each digit becomes the next seed.
void gps_log_draw_key(uint32_t* seed, int32_t key[GPS_LOG_KEY_DIGITS]);
int gps_log_key_value(const int32_t key[GPS_LOG_KEY_DIGITS]);
// The key line into out (room for GPS_LOG_KEY_LINE + 1): its length.
int gps_log_key_line(const int32_t key[GPS_LOG_KEY_DIGITS], char* out, size_t room);
// A data line, scrambled with the key value, into out (room GPS_LOG_LINE_SIZE): its length, the tail
// of a longer line cut (the LF kept).
int gps_log_data_line(const int16_t sample[3], const char* rmc, int key_value, char* out, size_t room);
// Every byte but CR and LF raised (by key_value) or lowered (by -key_value) modulo 256.
void gps_log_shift(char* line, size_t len, int by);
