// gpslog: reads a clip's GPS data file (DCIM\100MEDIA\GPS\NAME.dat). Checks the key line (nine digits
// 1-9 and LF), descrambles every later line with the key's value, prints the G values of each line
// ("X Y Z" in milli-g) on standard output and, given a second file, writes the lines' sentences there as
// NMEA (CR LF), for any NMEA reader. Exit 0, or 1 with a reason for a file that is not a data file.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "src/app/car/car_datalog.h"

namespace {

bool read_file(const char* path, std::string* out) {
  FILE* f = fopen(path, "rb");
  if (!f) return false;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

}   // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: gpslog FILE.dat [NMEA_OUT]\n");
    return 1;
  }
  std::string data;
  if (!read_file(argv[1], &data)) {
    fprintf(stderr, "gpslog: cannot read %s\n", argv[1]);
    return 1;
  }
  int32_t key[GPS_LOG_KEY_DIGITS];
  bool key_ok = data.size() >= GPS_LOG_KEY_LINE && data[GPS_LOG_KEY_DIGITS] == '\n';
  for (int i = 0; key_ok && i < GPS_LOG_KEY_DIGITS; i++) {
    key_ok = data[i] >= '1' && data[i] <= '9';
    key[i] = data[i] - '0';
  }
  if (!key_ok) {
    fprintf(stderr, "gpslog: %s: no key line (nine digits 1-9 and a line feed)\n", argv[1]);
    return 1;
  }
  FILE* nmea = nullptr;
  if (argc == 3 && !(nmea = fopen(argv[2], "wb"))) {
    fprintf(stderr, "gpslog: cannot write %s\n", argv[2]);
    return 1;
  }
  int value = gps_log_key_value(key);
  size_t pos = GPS_LOG_KEY_LINE;
  int lines = 0, bad = 0;
  while (pos < data.size()) {
    size_t end = data.find('\n', pos);
    if (end == std::string::npos) break;   // a line cut by a power loss: not written whole
    std::string line = data.substr(pos, end - pos);
    pos = end + 1;
    gps_log_shift(line.data(), line.size(), -value);
    int x, y, z, used = 0;
    if (sscanf(line.c_str(), "%d\t%d\t%d\t%n", &x, &y, &z, &used) != 3 || used == 0) {
      bad++;
      continue;
    }
    printf("%d %d %d\n", x, y, z);
    lines++;
    std::string sentence = line.substr(static_cast<size_t>(used));
    if (nmea && sentence.compare(0, 1, "$") == 0) fprintf(nmea, "%s\r\n", sentence.c_str());
  }
  if (nmea) fclose(nmea);
  fprintf(stderr, "gpslog: %d lines%s\n", lines, bad ? " (some unreadable)" : "");
  return bad ? 1 : 0;
}
