// The data log's lines: the key line, the key value's range against CR and LF, a data line that
// descrambles to the G values and the sentence, and a line cut to its buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "src/app/car/car_datalog.h"

namespace {

TEST(GpsLogLines, KeyLinesAreNineDigitsOneToNineAndLf) {
  uint32_t seed = 12345;
  for (int clip = 0; clip < 50; clip++) {
    int32_t key[GPS_LOG_KEY_DIGITS];
    gps_log_draw_key(&seed, key);
    char line[16];
    ASSERT_EQ(gps_log_key_line(key, line, sizeof line), 10);
    for (int i = 0; i < 9; i++) EXPECT_TRUE(line[i] >= '1' && line[i] <= '9') << line;
    EXPECT_EQ(line[9], '\n');
    EXPECT_EQ(static_cast<uint32_t>(key[8]), seed) << "the last digit seeds the next clip's key";
  }
}

// Whatever the digits, no scrambled tab or printable character becomes CR or LF, so a reader splits the
// file at its LF bytes before descrambling.
TEST(GpsLogLines, NoKeyValueTurnsATabOrAPrintableIntoCrOrLf) {
  int32_t ones[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1}, nines[9] = {9, 9, 9, 9, 9, 9, 9, 9, 9};
  int lo = gps_log_key_value(ones), hi = gps_log_key_value(nines);
  EXPECT_GE(lo, 5);
  EXPECT_LE(hi, 139);
  for (int key = lo; key <= hi; key++) {
    for (int c = 9; c < 127; c++) {
      if (c != 9 && c < 32) continue;
      char b = static_cast<char>(c);
      gps_log_shift(&b, 1, key);
      EXPECT_NE(b, '\n') << key << " " << c;
      EXPECT_NE(b, '\r') << key << " " << c;
    }
  }
}

TEST(GpsLogLines, ADataLineDescramblesToTheSampleAndTheSentence) {
  const int16_t sample[3] = {0, -16, 1000};
  const std::string rmc = "$GPRMC,223050.000,A,4807.038,N,01131.000,E,22.35,84.40,280223,,*00";
  char line[GPS_LOG_LINE_SIZE];
  int n = gps_log_data_line(sample, rmc.c_str(), 77, line, sizeof line);
  std::string clear = "0\t-16\t1000\t" + rmc + "\n";
  ASSERT_EQ(n, static_cast<int>(clear.size()));
  EXPECT_EQ(line[n - 1], '\n');
  EXPECT_EQ(std::string(line, n).find('\t'), std::string::npos) << "the tabs are scrambled too";
  gps_log_shift(line, static_cast<size_t>(n), -77);
  EXPECT_EQ(std::string(line, n), clear);
  std::string longer(300, 'A');
  n = gps_log_data_line(sample, longer.c_str(), 77, line, sizeof line);
  EXPECT_EQ(n, 255);
  EXPECT_EQ(line[254], '\n') << "cut, with its line end";
}

}   // namespace

// A movie's data file is its folder's GPS\NAME.dat by the movie's own name, the car recorder's eight
// characters or the thirteen of the date-time names alike (the loop deletes and the player copies by
// it); no folder, or a path past the room, gives none.
TEST(GpsLogPath, TheMoviesOwnNameOfEightOrThirteenCharacters) {
  const std::u16string too_long = u"D:\\" + std::u16string(GPS_LOG_PATH_UNITS, u'X') + u".MOV";
  const struct {
    const char16_t* movie;
    const char* path;   // "" none
  } rows[] = {
      {u"D:\\DCIM\\100MEDIA\\FILE0003.MP4", "D:\\DCIM\\100MEDIA\\GPS\\FILE0003.dat"},
      {u"A:\\DCIM\\100MEDIA\\2013010112345.MOV", "A:\\DCIM\\100MEDIA\\GPS\\2013010112345.dat"},
      {u"D:\\DCIM\\100MEDIA\\NOEXT", "D:\\DCIM\\100MEDIA\\GPS\\NOEXT.dat"},
      {u"FILE0001.MP4", ""},
      {too_long.c_str(), ""},
  };
  for (const auto& r : rows) {
    char out[GPS_LOG_PATH_UNITS * 3] = {};
    bool made = gps_log_path(r.movie, out, sizeof out);
    EXPECT_EQ(made ? std::string(out) : std::string(), r.path);
  }
  // A room too small for the path gives none rather than a cut name.
  char small[20] = {};
  EXPECT_FALSE(gps_log_path(u"D:\\DCIM\\100MEDIA\\FILE0003.MP4", small, sizeof small));
}
