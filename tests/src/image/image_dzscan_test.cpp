// The digital-zoom scan test on a camera's card: its files written as a production line writes them,
// the pipeline it watches played by the test (the frames a watch sees, the zoom reaching its step),
// the reboot and the watchdog counted. Judged by the files it leaves (status, statistics, header) and
// its prints.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "board_prints.h"
#include "kernel.h"
#include "mw_card.h"
#include "src/drivers/vin/ov5653.h"
#include "src/image/tune/img_dzscan.h"
#include "src/storage/ff.h"

namespace {

struct fake_pipeline {
  int watches = 0, bad_watch = -1;   // the watch (counted from 0) that sees too few frames
  std::vector<uint16_t> zooms;
  std::vector<int> captures;                       // 0 a video picture, 1 a still
  int reboots = 0, wdt_on = 0, bad_capture = -1;   // the capture (from 0) whose picture never comes
  std::vector<uint16_t> modes;
  std::vector<int> records;   // 1 a recording started, 0 stopped
  int bad_record = -1;        // the start (from 0) the recorder refuses
  int clears = 0;
} g;

void watch(uint32_t, uint32_t* vin, uint32_t* dsp) {
  *vin = 30;
  *dsp = g.watches++ == g.bad_watch ? 25 : 30;
}
int zoom_to(uint16_t step) {
  g.zooms.push_back(step);
  return 0;
}
int capture(int still) {
  g.captures.push_back(still);
  return static_cast<int>(g.captures.size()) - 1 == g.bad_capture ? -1 : 0;
}
void reboot() { g.reboots++; }
int video_mode(uint16_t mode) {
  g.modes.push_back(mode);
  return 0;
}
int record(int on) {
  g.records.push_back(on);
  return on && static_cast<int>(std::count(g.records.begin(), g.records.end(), 1)) - 1 == g.bad_record ? -1 : 0;
}
int clear_recordings() {
  g.clears++;
  return 0;
}
void wdt_enable(uint32_t) { g.wdt_on = 1; }
void wdt_restart(uint32_t) {}
void wdt_disable() { g.wdt_on = 0; }

// The test's own file calls take narrow names; the camera's task takes UTF-16 ones, as the scan
// application's does.
struct narrow_names {
  ID task = 0;
  narrow_names() {
    get_tid(&task);
    ff_set_unicode(task, 0);
  }
  ~narrow_names() { ff_set_unicode(task, 1); }
};

void put(const char* path, const std::vector<uint8_t>& bytes) {
  narrow_names narrow;
  FF_FILE* f = ff_fopen(path, "wb");
  ASSERT_NE(f, nullptr) << path;
  if (!bytes.empty()) ff_fwrite(bytes.data(), 1, bytes.size(), f);
  ff_fclose(f);
}
std::vector<uint8_t> get(const char* path) {
  narrow_names narrow;
  std::vector<uint8_t> out;
  FF_FILE* f = ff_fopen(path, "rb");
  if (!f) return out;
  uint8_t b[512];
  for (int64_t n; (n = ff_fread(b, 1, sizeof b, f)) > 0;) out.insert(out.end(), b, b + n);
  ff_fclose(f);
  return out;
}
std::vector<uint8_t> status(uint16_t steps, uint16_t cur, const std::vector<uint8_t>& states) {
  std::vector<uint8_t> s = {static_cast<uint8_t>(steps), static_cast<uint8_t>(steps >> 8), static_cast<uint8_t>(cur),
                            static_cast<uint8_t>(cur >> 8)};
  s.insert(s.end(), states.begin(), states.end());
  return s;
}
bool printed(const std::string& text) {
  for (const board_print_line& l : board_debug_lines())
    if (l.text.find(text) != std::string::npos) return true;
  return false;
}
int lines_of(const std::vector<uint8_t>& bytes) {
  int n = 0;
  for (uint8_t b : bytes) n += b == '\n';
  return n;
}

struct scan_case {
  const char* name;
  uint8_t current;
  std::vector<uint8_t> status_file;   // empty: none
  int table_records;                  // -1: no table file
  int bad_watch;
  int answer;
  std::vector<uint8_t> status_after;   // empty: the status file as it was
  int header_lines, reboots;
  std::vector<uint16_t> zooms;
  std::vector<int> captures;   // 0 a video picture, 1 a still
  const char* line;
  uint8_t vin = 0;   // 0: the case's own (its index + 1)
  int bad_capture = -1;
  int bad_record = -1;
  std::vector<int> records = {};   // the recorder's starts and stops (not checked when empty)
  int clears = -1;                 // the recordings removed (not checked below 0)
};

TEST(DzoomScan, TheStatusFileCarriesTheScanAcrossResetsAndRefusedFilesChangeNothing) {
  const std::vector<scan_case> cases = {
      {"a fresh scan: step 0 assumed, every stage of the others passes",
       0,
       status(3, 0, {0, 0, 0}),
       3,
       -1,
       0,
       status(3, 3, {13, 13, 13}),
       2,
       0,
       {1, 2},
       {0, 1, 0, 1},
       "####Dzoom scan test done",
       0,
       -1,
       -1,
       {1, 0, 1, 0},
       2},
      {"a step left testing by a reset is the one that hung",
       0,
       status(3, 1, {13, 5, 0}),
       3,
       -1,
       0,
       status(3, 3, {13, 8, 13}),
       2,
       0,
       {2},
       {0, 1},
       "####Dzoom scan test done"},
      {"a frame-rate error fails the stage and reboots for the next step",
       0,
       status(3, 1, {13, 0, 0}),
       3,
       1,
       -1,
       status(3, 2, {13, 7, 0}),
       1,
       1,
       {1},
       {},
       "Frame Rate Error!!! vin:30 Vdsp:25"},
      {"a still that never comes ends its step in the still's hang state",
       0,
       status(3, 1, {13, 0, 0}),
       3,
       -1,
       -1,
       status(3, 2, {13, 14, 0}),
       1,
       1,
       {1},
       {0, 1},
       "dzscan: no still picture at step 1",
       0,
       1,
       -1,
       {1, 0},
       2},
      {"a recording the recorder refuses fails its stage and the step's recordings go",
       0,
       status(3, 1, {13, 0, 0}),
       3,
       -1,
       -1,
       status(3, 2, {13, 7, 0}),
       1,
       1,
       {1},
       {},
       "dzscan: the recorder did not record at step 1",
       0,
       -1,
       0,
       {1, 0},
       2},
      {"the current settings take no table",
       1,
       status(2, 0, {0, 0}),
       -1,
       -1,
       0,
       status(2, 2, {13, 13}),
       1,
       0,
       {1},
       {0, 1},
       "####Dzoom scan test done"},
      {"without a status file", 0, {}, 3, -1, -1, {}, 0, 0, {}, {}, "status.bin or table.bin not exist!!!"},
      {"without a table file",
       0,
       status(3, 0, {0, 0, 0}),
       -1,
       -1,
       -1,
       {},
       0,
       0,
       {},
       {},
       "status.bin or table.bin not exist!!!"},
      {"a status shorter than its steps",
       0,
       status(3, 0, {0, 0}),
       3,
       -1,
       -1,
       {},
       0,
       0,
       {},
       {},
       "not the 4 + 3 its steps"},
      {"more steps than the sensor's zoom table holds",
       0,
       status(62, 0, std::vector<uint8_t>(62, 0)),
       62,
       -1,
       -1,
       {},
       0,
       0,
       {},
       {},
       "the sensor's zoom table has room for 61"},
      {"a table of other steps", 0, status(3, 0, {0, 0, 0}), 2, -1, -1, {}, 0, 0, {}, {}, "not the 3 zoom records"},
      {"an input mode without a video mode",
       0,
       status(3, 0, {0, 0, 0}),
       3,
       -1,
       -1,
       {},
       0,
       0,
       {},
       {},
       "Unknown Enc mode!!",
       16},
  };
  struct outcome {
    int answer = 99, reboots = 0, wdt_on = 0;
    std::vector<uint8_t> after, stat, header;
    std::vector<uint16_t> zooms;
    std::vector<int> captures;
    std::vector<uint16_t> modes;
    std::vector<int> records;
    int clears = 0;
    std::vector<uint8_t> in_use;   // the first three records of the sensor's zoom table after the scan
    bool line = false;
  };
  std::vector<outcome> out(cases.size());
  const std::string card = mw_make_card("dzscan.img", 32);
  ASSERT_FALSE(card.empty());
  ASSERT_EQ(mw_insert_card(card), 0);
  const img_dzscan_io_t saved = img_dzscan_io;
  img_dzscan_io = {watch,       zoom_to,     capture,    reboot, wdt_enable,
                   wdt_restart, wdt_disable, video_mode, record, clear_recordings};
  // One camera for the table (a process has one board): each case its own input mode's files, its
  // table's bytes its own; the sensor's table put back at the end.
  auto table_byte = [](size_t i) { return static_cast<uint8_t>(0x40 + i); };
  std::vector<sensor_readout_entry> saved_table;
  ASSERT_TRUE(mw_run_camera(
      [&] {
        // The sensor in its 1080p mode, whose zoom table the scan walks.
        sensor_mode_info_t mi{};
        if (sensor_init(0) != 0 || sensor_get_mode_info(&mi) != 0 || !mi.table) return;
        const uint8_t* in_use = reinterpret_cast<const uint8_t*>(mi.table);
        saved_table.assign(mi.table, mi.table + SENSOR_ZOOM_STEPS);
        ID task = 0;
        get_tid(&task);
        for (size_t i = 0; i < cases.size(); i++) {
          const scan_case& c = cases[i];
          const int vin = c.vin ? c.vin : static_cast<int>(i) + 1;
          const std::string pre = c.current ? "cur_" : "";
          const std::string status_name = "d:\\" + pre + "status_" + std::to_string(vin) + "_0.bin";
          const std::string header_name = "d:\\" + pre + "table_" + std::to_string(vin) + "_0.h";
          const std::string table_name = "d:\\table_" + std::to_string(vin) + "_0.bin";
          board_debug_clear_lines();
          g = fake_pipeline{};
          g.bad_watch = c.bad_watch;
          g.bad_capture = c.bad_capture;
          g.bad_record = c.bad_record;
          {
            narrow_names narrow;
            ff_remove("D:\\dz_scan_stat.bin");   // each case from its own statistics
          }
          if (!c.status_file.empty()) put(status_name.c_str(), c.status_file);
          if (c.table_records >= 0)
            put(table_name.c_str(), std::vector<uint8_t>(static_cast<size_t>(c.table_records) * 26, table_byte(i)));
          outcome& o = out[i];
          o.answer = img_dzscan_test(static_cast<uint8_t>(vin), 0, c.current);
          o.in_use.assign(in_use, in_use + sizeof(sensor_readout_entry) * 3);
          o.line = printed(c.line) && ff_get_unicode(task) == 1;
          o.after = get(status_name.c_str());
          o.stat = get("D:\\dz_scan_stat.bin");
          o.header = get(header_name.c_str());
          o.reboots = g.reboots;
          o.wdt_on = g.wdt_on;
          o.zooms = g.zooms;
          o.captures = g.captures;
          o.modes = g.modes;
          o.records = g.records;
          o.clears = g.clears;
        }
        std::copy(saved_table.begin(), saved_table.end(), mi.table);
      },
      600000));
  img_dzscan_io = saved;
  ASSERT_EQ(saved_table.size(), size_t{SENSOR_ZOOM_STEPS}) << "the sensor has a zoom table in use";
  for (size_t i = 0; i < cases.size(); i++) {
    const scan_case& c = cases[i];
    const outcome& o = out[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(o.answer, c.answer);
    EXPECT_EQ(o.after, c.status_after.empty() ? c.status_file : c.status_after);
    EXPECT_EQ(lines_of(o.header), c.header_lines);
    EXPECT_EQ(o.reboots, c.reboots);
    EXPECT_EQ(o.zooms, c.zooms);
    EXPECT_EQ(o.captures, c.captures) << "a video picture, then a still, each step past 0";
    if (!c.records.empty()) EXPECT_EQ(o.records, c.records) << "each step's recording started and stopped";
    if (c.clears >= 0) EXPECT_EQ(o.clears, c.clears) << "a step starts without recordings, a failure leaves none";
    const int vin = c.vin ? c.vin : static_cast<int>(i) + 1;
    if (c.answer == 0 || c.reboots)
      EXPECT_EQ(o.modes, std::vector<uint16_t>{img_dzscan_video_mode(static_cast<uint8_t>(vin))})
          << "the group's video mode before the records go into its table";
    if (!c.current && (c.answer == 0 || c.reboots)) {
      const size_t n = std::min<size_t>(3, c.status_file[0]) * sizeof(sensor_readout_entry);
      EXPECT_EQ(std::vector<uint8_t>(o.in_use.begin(), o.in_use.begin() + static_cast<long>(n)),
                std::vector<uint8_t>(n, table_byte(i)))
          << "the file's zoom records are the table the zoom walks";
    }
    if (c.current && c.answer == 0) {
      // The current settings' lines carry the table in use: the records the case before loaded.
      const std::string word = "\t" + std::to_string(table_byte(i - 1) * 0x101) + ",";
      EXPECT_NE(std::string(o.header.begin(), o.header.end()).find(word), std::string::npos);
    }
    EXPECT_TRUE(o.line) << c.line << " (and the task's names UTF-16 again)";
    if (c.answer == 0 || c.reboots) {
      const size_t steps = c.status_file[0];
      ASSERT_EQ(o.stat.size(), 6 * (steps + 1)) << "the statistics: steps + 1 u16, then steps + 1 u32";
      uint16_t errors1 = 0;
      memcpy(&errors1, o.stat.data() + 2, 2);
      EXPECT_EQ(errors1, c.bad_watch >= 0 ? 1 : 0);
    }
    EXPECT_EQ(o.wdt_on, c.reboots ? 1 : 0) << "the watchdog stands only while a reboot is on its way";
  }
}

// The input modes' groups and the video modes the recorder takes for them; a mode outside the groups
// has none (the scan then stops with "Unknown Enc mode!!").
TEST(DzoomScan, EachInputModeGroupTakesItsVideoMode) {
  const struct {
    uint8_t vin;
    uint16_t mode;
  } rows[] = {{0, 1},  {12, 1}, {13, 1},  {1, 3},   {11, 3},  {2, 4},  {3, 5},  {10, 5},
              {4, 10}, {8, 10}, {20, 11}, {21, 13}, {36, 13}, {14, 0}, {19, 0}, {37, 0}};
  for (const auto& r : rows) EXPECT_EQ(img_dzscan_video_mode(r.vin), r.mode) << static_cast<int>(r.vin);
}

}   // namespace
