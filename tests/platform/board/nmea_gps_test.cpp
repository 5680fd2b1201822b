// The GPS receiver model on the UART's receive line, judged by a real NMEA reader (gpsdecode): a fix a
// second at the route's points from a GPX track through gpsbabel; nothing from the noise verb's bytes or
// from a port at another rate; no fix with status V; typed console lines between sentences, whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "board_run.h"
#include "chips/nmea_gps.h"
#include "events.h"
#include "hostio.h"
#include "io.h"
#include "sim.h"
#include "soc/uart.h"

namespace nmea_gps_test {

constexpr uint32_t RBR = UART0_BASE + 0x00, IER = UART0_BASE + 0x04, LCR = UART0_BASE + 0x0c, LSR = UART0_BASE + 0x14;
constexpr uint16_t DIV_9600 = 88;   // 13.5 MHz / (16 x 88) = 9588 baud
constexpr uint16_t DIV_115200 = 7;

struct point {
  double lat, lon, speed;   // degrees, m/s
  const char* time;
};
const point ROUTE[] = {
    {48.117300, 11.516667, 11.5, "2023-02-28T22:30:50"}, {48.117400, 11.516800, 11.6, "2023-02-28T22:30:51"},
    {48.117500, 11.516900, 12.0, "2023-02-28T22:30:52"}, {48.117650, 11.517100, 0.0, "2023-02-28T22:30:53"},
    {48.117800, 11.517300, 3.25, "2023-02-28T22:30:54"}, {48.118000, 11.517500, 8.5, "2023-02-28T22:30:55"},
    {48.118200, 11.517700, 9.0, "2023-02-28T22:30:56"},
};

std::string route_gpx() {
  std::string g =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gpx version=\"1.1\" creator=\"camtest\" "
      "xmlns=\"http://www.topografix.com/GPX/1/1\"><trk><trkseg>\n";
  for (const point& p : ROUTE) {
    char line[256];
    snprintf(line, sizeof line,
             "<trkpt lat=\"%.6f\" lon=\"%.6f\"><ele>520</ele><fix>3d</fix><sat>8</sat><time>%sZ</time>"
             "<speed>%.2f</speed><course>84.4</course></trkpt>\n",
             p.lat, p.lon, p.time, p.speed);
    g += line;
  }
  return g + "</trkseg></trk></gpx>\n";
}

void board_with_route(const std::string& route) {
  std::string why;
  ASSERT_TRUE(nmea_gps_set_source_text(route, &why)) << why;
  board_config cfg;
  board_create(cfg);
}

void configure(uint16_t div) {
  writel(LCR, 0x80);
  writel(RBR, div & 0xff);
  writel(IER, div >> 8);
  writel(LCR, 0x03);
}

// What the receiver takes off the line until 'until', read as soon as each character is there.
std::string receive_until(sim_time_t until) {
  std::string got;
  while (sim_now() < until) {
    board_run_for(200 * SIM_US);
    while (readl(LSR) & 1) got += static_cast<char>(readl(RBR));
  }
  return got;
}

std::string gpsdecode(const std::string& bytes) {
  char path[] = "/tmp/nmea_gps_test_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  std::string out;
  FILE* p = popen(("gpsdecode < " + std::string(path) + " 2>/dev/null").c_str(), "r");
  EXPECT_NE(p, nullptr);
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) pclose(p);
  unlink(path);
  return out;
}

struct fix {
  std::string time;
  double lat, lon, speed;
};

std::vector<fix> fixes_of(const std::string& json) {
  std::vector<fix> out;
  static const std::regex tpv(
      "\"class\":\"TPV\".*\"time\":\"([^\"]+)\\.000Z\".*\"lat\":([-0-9.]+),\"lon\":([-0-9.]+).*\"speed\":([0-9.]+)");
  size_t start = 0;
  while (start < json.size()) {
    size_t end = json.find('\n', start);
    std::string line = json.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::smatch m;
    if (std::regex_search(line, m, tpv)) out.push_back({m[1], std::stod(m[2]), std::stod(m[3]), std::stod(m[4])});
    start = end == std::string::npos ? json.size() : end + 1;
  }
  return out;
}

TEST(NmeaGps, AReaderFindsAFixASecondAtTheRoutesPointsAndSpeeds) {
  board_with_route(route_gpx());
  configure(DIV_9600);
  std::string got = receive_until(5 * SIM_S + 500 * SIM_MS);
  EXPECT_EQ(got, nmea_gps_model_sent()) << "at 9600 baud every byte arrives as sent";
  EXPECT_NE(got.find("$GPGSV,3,3,12"), std::string::npos) << "the receiver's own satellites";
  std::vector<fix> fixes = fixes_of(gpsdecode(got));
  // Epochs at 1-5 s carry the first five points; the reader reports each cycle when the next begins.
  ASSERT_GE(fixes.size(), 4u) << got;
  ASSERT_LE(fixes.size(), 5u);
  size_t first = fixes.size() == 5 ? 0 : 1;
  for (size_t i = 0; i < fixes.size(); i++) {
    const point& p = ROUTE[first + i];
    EXPECT_EQ(fixes[i].time, p.time);
    EXPECT_NEAR(fixes[i].lat, p.lat, 1e-5) << p.time;   // ddmm.mmm keeps about 2 m
    EXPECT_NEAR(fixes[i].lon, p.lon, 1e-5) << p.time;
    EXPECT_NEAR(fixes[i].speed, p.speed, 0.01) << p.time;
  }
}

struct quiet_case {
  const char* name;
  const char* verb;
  uint16_t divisor;
};
class NmeaGpsQuiet : public testing::TestWithParam<quiet_case> {};
// Noise, a port at another rate and status V give the reader no position.
TEST_P(NmeaGpsQuiet, TheReaderFindsNoPosition) {
  const quiet_case& c = GetParam();
  board_with_route(route_gpx());
  configure(c.divisor);
  std::string error;
  if (*c.verb) {
    ASSERT_TRUE(board_run_verb(c.verb, &error)) << error;
  }
  std::string got = receive_until(4 * SIM_S + 500 * SIM_MS);
  EXPECT_GT(got.size(), 200u) << "the receiver keeps talking";
  std::string json = gpsdecode(got);
  EXPECT_EQ(json.find("\"lat\""), std::string::npos) << json;
  if (c.divisor != DIV_9600) {
    EXPECT_EQ(got.find('$'), std::string::npos) << "garbled bytes never start a sentence";
  }
  if (std::string(c.verb) == "gps noise") {
    EXPECT_EQ(json.find("\"class\":\"TPV\""), std::string::npos) << json;
  }
}
INSTANTIATE_TEST_SUITE_P(Cases, NmeaGpsQuiet,
                         testing::Values(quiet_case{"noise", "gps noise", DIV_9600},
                                         quiet_case{"port_at_115200", "", DIV_115200},
                                         quiet_case{"nofix", "gps nofix", DIV_9600}),
                         [](const testing::TestParamInfo<quiet_case>& i) { return std::string(i.param.name); });

// A line typed while a sentence is on the line goes after it, whole; the sentences stay whole around it.
TEST(NmeaGps, TypedLinesGoBetweenSentencesWholeAndVerbsSilenceOrStretchTheLine) {
  board_with_route(route_gpx());
  configure(DIV_9600);
  std::string head = receive_until(SIM_S + 20 * SIM_MS);   // in the middle of the first epoch's first sentence
  const std::string typed = "ls a:\\\r";
  hostio_push(HOSTIO_CONSOLE, typed.data(), typed.size());
  std::string error;
  ASSERT_TRUE(board_run_verb("gps long 300", &error)) << error;
  std::string got = receive_until(2 * SIM_S + 900 * SIM_MS);
  ASSERT_TRUE(board_run_verb("gps off", &error)) << error;
  std::string quiet = receive_until(4 * SIM_S + 900 * SIM_MS);
  EXPECT_EQ(quiet, "") << "off: silence";
  size_t at = got.find(typed);
  ASSERT_NE(at, std::string::npos) << got;
  EXPECT_EQ(got[at - 1], '\n') << "after a whole sentence";
  EXPECT_EQ(got[at + typed.size()], '$') << "before a whole sentence";
  std::string sentences = got.substr(0, at) + got.substr(at + typed.size());
  EXPECT_EQ(head + sentences, nmea_gps_model_sent());
  size_t long_at = got.find("$GPTXT,");
  ASSERT_NE(long_at, std::string::npos);
  EXPECT_EQ(got.find("\r\n", long_at) - long_at, 300u) << "one over-long line";
}

}   // namespace nmea_gps_test
