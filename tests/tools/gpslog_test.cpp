// tools/gpslog on a data file written with the camera's line format: the G values of every line, the
// sentences as NMEA that gpsdecode reads back at their time and place, and a file without a key line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/harness/host_shell.h"
#include "src/app/car/car_datalog.h"

namespace {

void write(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

TEST(GpsLogTool, ReadsTheGValuesAndTheSentencesOfADataFile) {
  char dir[] = "/tmp/gpslog_test_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string dat = std::string(dir) + "/FILE0001.dat", nmea = std::string(dir) + "/out.nmea";
  uint32_t seed = 7;
  int32_t key[GPS_LOG_KEY_DIGITS];
  gps_log_draw_key(&seed, key);
  char line[GPS_LOG_LINE_SIZE];
  std::string file(line, gps_log_key_line(key, line, sizeof line));
  const char* sentences[] = {"$GPRMC,223050.000,A,4807.038,N,01131.000,E,22.35,84.40,280223,,*00",
                             "$GPRMC,223051.000,A,4807.044,N,01131.008,E,22.55,84.40,280223,,*04"};
  const int16_t samples[2][3] = {{0, 0, 1000}, {-16, 31, 984}};
  for (int i = 0; i < 2; i++)
    file.append(line, gps_log_data_line(samples[i], sentences[i], gps_log_key_value(key), line, sizeof line));
  write(dat, file + "12\t3");   // and a line cut by a power loss
  EXPECT_EQ(host_output(std::string(GPSLOG) + " " + dat + " " + nmea + " 2>/dev/null"), "0 0 1000\n-16 31 984\n");
  std::string json = host_output("gpsdecode < " + nmea);
  EXPECT_NE(json.find("\"time\":\"2023-02-28T22:30:51.000Z\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"lat\":48.117400000,\"lon\":11.516800000"), std::string::npos) << json;
  write(dat, "123\n" + file);
  EXPECT_NE(system((std::string(GPSLOG) + " " + dat + " 2>/dev/null >/dev/null").c_str()), 0) << "no key line";
  host_output("rm -rf " + std::string(dir));
}

}   // namespace
