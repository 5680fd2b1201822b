// The GPS data log's lines: each clip's data file begins with a key line of nine digits 1-9 and LF in
// the clear; every later line ("X\tY\tZ\tRMC\n", the G-sensor sample in milli-g and the kept $GPRMC) has
// each byte but CR and LF raised by the key value modulo 256. The key value is a weighted sum of the
// digits; our weights keep it in 15-135, so no scrambled tab or printable character becomes CR or LF
// and a reader can split the file into lines before it descrambles them.
//
// While the car recorder records, a writer on application timer 1 adds a line a second to the data file
// of the clip being recorded, "GPS\NAME.dat" in the clip's folder; each line is flushed to the card
// before the next, so a power cut loses at most the line being written.
#pragma once

#include <cstddef>
#include <cstdint>

struct FF_FILE;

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

constexpr int GPS_LOG_PATH_UNITS = 64;
constexpr uint32_t GPS_LOG_NEW_CLIP = 0x4006ff01u;   // posted by the writer when a new clip began

struct gps_log_state {
  uint8_t open;
  FF_FILE* file;
  int16_t lock;   // the semaphore that serialises writes with their flush; made once
  int32_t key[GPS_LOG_KEY_DIGITS];
  char16_t clip_path[GPS_LOG_PATH_UNITS];
  char data_path[GPS_LOG_PATH_UNITS * 3];
  char last_clip[GPS_LOG_PATH_UNITS * 3];
  uint32_t seed;
};
extern gps_log_state gps_log;

// The data file of a movie: "D:\DCIM\100MEDIA\FILE0003.MP4" gives "D:\DCIM\100MEDIA\GPS\FILE0003.dat",
// the movie's own name (8 characters, 13 with the date-time names) without its extension; the loop
// recording removes it by the same name. False when the path has no folder or does not fit.
bool gps_log_path(const char16_t* movie, char* out, size_t room);
// A movie's data file removed (the loop making room, a delete from the thumbnails); a movie without
// one is no error.
void gps_log_remove(const char16_t* movie);

int gps_log_open();           // 0, or -1 when the file cannot be opened
void gps_log_start_clip();    // the car recorder's answer to GPS_LOG_NEW_CLIP
void gps_log_tick(int why);   // application timer 1, while recording
int gps_log_close();          // 0, or -1 when no file is open
// Each line flushed to the card with its write (true); false only for the benchmark's comparison.
extern bool gps_log_sync_lines;
