// The calibration framework: the script grammar by a table (through the memory stream, as a file's
// bytes), the number rule, the result texts, the blocks on an in-memory "calib" store (first start,
// a block of the wrong size, the white-balance check at start-up) and a run through the countdown on
// timer 1 with the message line it leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "nvd_mem_part.h"
#include "src/app/app.h"
#include "src/app/app_standins.h"
#include "src/app/cal/cal.h"
#include "src/drivers/periph/lens.h"
#include "io.h"
#include "tests/harness/harness.h"

namespace {

struct parse_case {
  const char* name;
  const char* script;
  int tokens;   // cal_read_tokens' answer
  int parsed;   // cal_parse_command's
  int code;
  std::vector<int16_t> params;
};

const parse_case PARSES[] = {
    {"comment line then wb", "// white balance\r\ncal wb\r\n", 2, 0, CAL_WB, {}},
    {"comment ends at a line feed", "// written on Linux\ncal wb\n", 2, 0, CAL_WB, {}},
    {"braces and commas", "cal vignette {100, 0x1F, -3}", 5, 0, CAL_VIGNETTE, {100, 31, -3}},
    {"all alone is no command", "cal all\n", 2, -1, -1, {}},
    {"status all", "cal status all\n", 3, 0, CAL_CMD_STATUS, {0, 0}},
    {"status of an unknown site", "cal status moon\n", 3, 0, CAL_CMD_STATUS, {0, 0}},
    {"reset gyro", "cal reset gyro", 3, 0, CAL_CMD_RESET, {2, 0}},
    {"lower-case hex counts 47", "cal wb 0xf", 3, 0, CAL_WB, {47}},
    {"only the first line", "\r\n\r\ncal af 1 2\r\ncal wb 3\r\n", 4, 0, CAL_AF, {1, 2}},
    {"another first word", "go wb 1\n", 3, -1, -1, {}},
    {"empty lines only", "\n\r\n \t \n", 0, -1, -1, {}},
    {"a single slash is a character", "cal a/b 1", 3, -1, -1, {}},
    {"a 19-character word fits",
     "cal iso 1234567890123456789",
     3,
     0,
     CAL_ISO,
     {int16_t(1234567890123456789ll & 0xffff)}},
    {"a 20-character word is refused", "cal iso 12345678901234567890\ncal wb\n", CAL_LINE_TOO_LONG, -1, -1, {}},
    {"fourteen numbers fit",
     "cal badpixel 1 2 3 4 5 6 7 8 9 10 11 12 13 14",
     16,
     0,
     CAL_BADPIXEL,
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
    {"a seventeenth word is refused",
     "cal badpixel 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15",
     CAL_LINE_TOO_LONG,
     -1,
     -1,
     {}},
};

TEST(CalScript, TheGrammarByATable) {
  for (const parse_case& c : PARSES) {
    SCOPED_TRACE(c.name);
    cal_set_memory_stream(reinterpret_cast<const uint8_t*>(c.script), strlen(c.script));
    EXPECT_EQ(cal_read_tokens(CAL_MEMORY_STREAM), c.tokens);
    if (c.tokens == CAL_LINE_TOO_LONG) continue;
    EXPECT_EQ(cal_parse_command(), c.parsed);
    EXPECT_EQ(cal_parsed_code(), c.code);
    for (size_t i = 0; i < c.params.size(); i++) EXPECT_EQ(cal_param(static_cast<int>(i)), c.params[i]) << i;
    for (size_t i = c.params.size(); i < CAL_PARAMS; i++) EXPECT_EQ(cal_param(static_cast<int>(i)), 0) << i;
  }
  cal_set_memory_stream(nullptr, 0);
}

TEST(CalScript, TheNumberRule) {
  struct {
    const char* text;
    int value;
  } rows[] = {{"12", 12}, {"-3", -3}, {"0x1F", 31}, {"-0x10", -16}, {"f", 47}, {"0xff", 0x66 - 0x37 + 16 * 47},
              {"", 0}};
  for (const auto& r : rows) EXPECT_EQ(cal_parse_number(r.text), r.value) << r.text;
}

TEST(CalScript, ResultTexts) {
  struct {
    int code;
    cal_result r;
    const char* text;
  } rows[] = {
      {CAL_WB, {1, 0, 3, {1, 400, 500, 0}}, "OK:wb calibration:   1    400    500  "},
      {CAL_TILT, {0, 0, 0, {}}, "OK:tilt calibration: "},
      {CAL_VIGNETTE, {0, 2, 2, {6, 5, 0, 0}}, "NG:vignette calibration: INVALID PARAMETERS  6  5 "},
      {CAL_LSC, {0, 3, 0, {}}, "NG:lsc calibration: NOT SUPPORTED "},
      {CAL_BADPIXEL,
       {0, 9, 7, {1, 2, 3, 4}},
       "NG:badpixel calibration: EXCEED THRESHOLD FOR BRIGHT PIXEL(2XBIN)  1  2  3  4 "},
      {CAL_CMD_STATUS, {0, 0, 2, {CAL_AF, 1, 0, 0}}, "[STATUS]af: 0x1"},
      {CAL_CMD_RESET, {0, 0, 0, {CAL_GYRO, 0, 0, 0}}, "[RESET]gyro"},
  };
  for (const auto& row : rows) {
    char text[CAL_TEXT_BYTES];
    cal_format_result(row.code, row.r, text);
    EXPECT_STREQ(text, row.text);
  }
}

// ---- On a store ----

std::vector<fake_device::call> g_image_calls;
uint8_t g_lens_mark = 0;   // what the lens calibration writes into the area's first byte
int16_t g_blc_rise = 0;    // the black level's rise a gain step, 0: the measurement gets no picture
// The white-balance measurement's red and blue (a grey card under lamp A), and the calibration data the
// kernel then holds (every word 700 + its index at the first read, 100 more at each later one).
constexpr uint16_t WB_RED = 2281, WB_BLUE = 287;
uint16_t g_wb_reads = 0;
// The bad-pixel maps as the image pipeline would keep them: the descriptor handed over, the saves,
// the detections' requests, and the counts each detection finds (the video's, then the still's).
uint8_t g_bpc_maps[74];
std::vector<int> g_bpc_saves;
std::vector<std::vector<uint8_t>> g_bpc_requests;
int g_bpc_found[2];
int32_t fake_bpc(uint32_t op, uintptr_t a, uintptr_t b) {
  switch (op) {
    case APP_BPC_MAPS_GET: memcpy(reinterpret_cast<uint8_t*>(a), g_bpc_maps, 74); return 0;
    case APP_BPC_MAPS_SET: memcpy(g_bpc_maps, reinterpret_cast<const uint8_t*>(a), 74); return 0;
    case APP_BPC_DETECT: {
      const auto* r = reinterpret_cast<const uint8_t*>(b);
      g_bpc_requests.emplace_back(r, r + 17);
      return g_bpc_found[a == 4 ? 1 : 0];
    }
    case APP_BPC_PAGE_OF: return a == 4 ? 0 : 1;
    case APP_BPC_MAP_SIZE: {   // 2x: 64 x 10 (a limit of 6 at 1 %), 1x: 128 x 10 (12)
      auto* out = reinterpret_cast<uint32_t*>(b);
      out[0] = a == 0 ? 128 : 64;
      out[1] = 10;
      return 0;
    }
    default: return 0;
  }
}
// The vignette's pipeline: the exposure the held AE reaches (its shutter index), each measurement's
// answer and the largest gain it reports (70, 71, ... a run), the measurement records and the 3A
// enables each set carried.
uint16_t g_vig_shutter = 1200;
int g_vig_answer = 0, g_vig_gain = 70;
std::vector<std::vector<uint8_t>> g_vig_records, g_aaa_sets;
std::vector<uint16_t> g_af_tiles;   // the AF tiles' first values the pipeline reports (none: it refuses)
int32_t lens_refusing_image(uint32_t cmd, uintptr_t a, uintptr_t b) {
  g_image_calls.push_back({cmd, a, b});
  auto* rec = reinterpret_cast<uint8_t*>(a);
  if (cmd == 0xB600086Eu) {   // the current exposure: ev, shutter, gain, iris, dgain
    const uint16_t e[7] = {900, g_vig_shutter, 60, 0, 1024, 0, 0};
    memcpy(rec, e, 14);
    return 0;
  }
  if (cmd == 0xB600086Fu) {
    memset(rec, 0x11, 14);
    return 0;
  }
  if (cmd == 0xB6000885u) {
    const uint8_t on[8] = {1, 1, 0, 1, 5, 6, 7, 0};
    memcpy(rec, on, 8);
    return 0;
  }
  if (cmd == 0xB6000857u) {
    g_aaa_sets.emplace_back(rec, rec + 8);
    return 0;
  }
  if (cmd == 0xB60008B4u) {
    g_vig_records.emplace_back(rec, rec + 24);
    if (g_vig_answer != 0) return g_vig_answer;
    uint32_t table = 0;
    memcpy(&table, rec + 18, 4);
    static_cast<uint8_t*>(dram_ptr(table))[0] = 1;
    const uint16_t gain = static_cast<uint16_t>(g_vig_gain++);
    memcpy(rec + 22, &gain, 2);
    return 0;
  }
  if (cmd == 0xB6000828u) {
    const uint16_t measured[3] = {WB_RED, 1024, WB_BLUE};
    memcpy(rec + 1, measured, sizeof measured);
    return 0;
  }
  if (cmd == 0xB600086Au) {
    for (uint16_t i = 0; i < 12; i++) {
      uint16_t v = static_cast<uint16_t>(700 + i + 100 * g_wb_reads);
      memcpy(rec + 2 * i, &v, 2);
    }
    g_wb_reads++;
    return 0;
  }
  if (cmd == 0xB60008B6u && g_blc_rise) {
    for (int s = 0; s < 5; s++) {
      int16_t v = static_cast<int16_t>(-64 - g_blc_rise * s);
      memcpy(reinterpret_cast<uint8_t*>(a) + 2 * s, &v, 2);
      memcpy(reinterpret_cast<uint8_t*>(a) + 20 + 2 * s, &v, 2);
    }
    return 0;
  }
  if (cmd == 0xB60008A9u) {   // a fixed lens: the calibration is refused
    struct request {
      uint16_t size;
      uint8_t* data;
    };
    reinterpret_cast<request*>(b)->data[0] = g_lens_mark;
    return -1;
  }
  if (cmd == 0xB600087Du && !g_af_tiles.empty()) {   // the AF tile read-out: 4 x 3 tiles
    uint16_t t[5 + 120] = {8, 8, 4, 3, static_cast<uint16_t>(g_af_tiles.size())};
    std::copy(g_af_tiles.begin(), g_af_tiles.end(), t + 5);
    memcpy(rec, t, sizeof t);
    return 0;
  }
  if (cmd == 0xB6000840u) return 0;   // the bad-pixel load
  if (cmd == 0xB6000841u) {           // the save: the pipeline records the packed size in the stored copy
    g_bpc_saves.push_back(static_cast<int>(a));
    uint32_t stored = 0;
    memcpy(&stored, g_bpc_maps + 6, 4);
    int page = a == 4 ? 0 : 1;
    uint32_t size = 100 + static_cast<uint32_t>(page);
    if (stored) memcpy(static_cast<uint8_t*>(dram_ptr(stored)) + 10 + 16 * page + 4, &size, 4);
    return 0;
  }
  return -1;   // nothing else of the pipeline answers here (the gyro information among it)
}
std::vector<std::pair<uint32_t, uint32_t>> g_ae_tests;   // the AE test modes set: mode, target
int32_t fake_ae(uint32_t op, uint32_t a, uint32_t b) {
  if (op == APP_AE_TEST) g_ae_tests.emplace_back(a, b);
  return op == APP_AE_SHUTTER_LIMIT ? 2048 : op == APP_AE_AGC ? 96 | 16 << 16 : 0;
}
app_device_ops g_ops;

void start_on_store() {
  app_fixture_reset();
  g_ops = app_device();
  g_ops.image = lens_refusing_image;
  g_ops.bpc = fake_bpc;
  g_ops.ae = fake_ae;
  app_set_device_ops(&g_ops);
  g_image_calls.clear();
  nvd_obj_init(NVD_CALIB);
}

void blank_store() {
  for (mem_part& p : g_part) p = mem_part{};
  mem_part_bind(200, 1024);
}

std::vector<int> g_sizes;
std::string g_texts[16];
uint8_t g_status[16];
std::vector<uint16_t> g_wb;

void first_start_body() {
  start_on_store();
  cal_startup_load();
  for (int id = 0; id < 5; id++) g_sizes.push_back(nvd_obj_get_size(NVD_CALIB, id));
}

TEST(CalBlocks, AFirstStartCreatesTheBlocksOnABlankStore) {
  blank_store();
  g_sizes.clear();
  app_run(first_start_body, 100);
  EXPECT_EQ(g_sizes, (std::vector<int>{1024, 4096, 430080, 2048, 0}));
  const std::vector<std::string>& p = harness_prints();
  auto printed = [&](const std::string& line) {
    for (const std::string& s : p)
      if (s.find(line) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(printed("[CAL]rebuild calib ID:3 size mismatched:0/430080"));
  EXPECT_TRUE(printed("[CAL]init site 07: enable:1 status:0x00 size:358400(badpixel)"));
  // The white-balance default gives every ratio 1024: no reset at start-up.
  EXPECT_FALSE(printed("wb compensation values has error"));
}

// A block of another size is erased and its sites start from their defaults; a stored white-balance
// area with a ratio past 0x800 gives the working gains 1024 while the stored area stays.
void damaged_body() {
  start_on_store();
  cal_startup_load();   // a first start: the blocks exist
  std::vector<uint8_t> odd(1000, 0x5a);
  nvd_obj_save(NVD_CALIB, 2, odd.data(), odd.size());
  std::vector<uint8_t> wb(2048, 0);
  uint16_t gains[12] = {2049, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024};
  memcpy(wb.data(), gains, sizeof gains);
  nvd_obj_save(NVD_CALIB, 3, wb.data(), wb.size());
  cal_startup_load();
  g_sizes = {nvd_obj_get_size(NVD_CALIB, 2)};
  g_wb.assign(cal_wb_working(), cal_wb_working() + 12);
  std::vector<uint8_t> back(2048);
  nvd_obj_load(NVD_CALIB, 3, back.data(), back.size());
  g_sizes.push_back(memcmp(back.data(), gains, sizeof gains));
  uint32_t size = 0;
  uint8_t* vig = cal_site_area(CAL_VIGNETTE, &size);
  g_sizes.push_back(vig[0] + vig[size - 1]);
}

TEST(CalBlocks, AWrongSizedBlockIsRebuiltAndABadWhiteBalanceRatioResetsOnlyTheWorkingGains) {
  blank_store();
  app_run(damaged_body, 100);
  // Block 3 of 1000 bytes erased (created again by the next start), the stored white balance unchanged.
  EXPECT_EQ(g_sizes, (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(g_wb, std::vector<uint16_t>(12, 1024));
  bool rebuilt = false, reset = false;
  for (const std::string& s : harness_prints()) {
    rebuilt = rebuilt || s.find("[CAL]rebuild calib ID:3 size mismatched:1000/430080") != std::string::npos;
    reset = reset || s.find("wb compensation values has error, reset it") != std::string::npos;
  }
  EXPECT_TRUE(rebuilt);
  EXPECT_TRUE(reset);
}

// The white-balance record the tuning command measured goes into site 8's area and its block is saved:
// the next start reads it back as the working gains.
std::vector<uint8_t> g_wb_stored;
void wb_store_body() {
  start_on_store();
  cal_startup_load();
  uint16_t gains[12] = {1100, 1024, 900, 1200, 1024, 800, 1000, 1024, 950, 1150, 1024, 850};
  g_sizes = {cal_store_wb(reinterpret_cast<const uint8_t*>(gains))};
  std::vector<uint8_t> back(2048);
  nvd_obj_load(NVD_CALIB, 3, back.data(), back.size());
  g_sizes.push_back(memcmp(back.data(), gains, sizeof gains));
  g_wb_stored.assign(reinterpret_cast<const uint8_t*>(gains), reinterpret_cast<const uint8_t*>(gains) + 24);
  cal_startup_load();
  g_wb.assign(cal_wb_working(), cal_wb_working() + 12);
}

TEST(CalBlocks, TheTuningCommandsWhiteBalanceRecordIsStoredInItsSiteAndReadAtTheNextStart) {
  blank_store();
  app_run(wb_store_body, 100);
  EXPECT_EQ(g_sizes, (std::vector<int>{0, 0})) << "stored, and the block holds it";
  std::vector<uint16_t> want(12);
  memcpy(want.data(), g_wb_stored.data(), 24);
  EXPECT_EQ(g_wb, want) << "the next start's working gains";
}

// The lens sites' stored data go to the lens driver at start-up: the data from the area's byte 4 and
// their length from byte 2, by kind (focus 0, iris 1, shutter 2). The fixed lens takes them and stays
// the fixed lens; a lens that refuses its data leaves a line.
struct lens_taken {
  int kind;
  uint16_t length;
  uint8_t first;
};
std::vector<lens_taken> g_lens_taken;
int g_lens_answer;
void spy_info(lens_info* i) { *i = lens_info{}; }
int spy_status_zoom(lens_zoom_status*) { return 0; }
int spy_status_focus(lens_focus_status*) { return 0; }
int spy_move(int, uint32_t, uint32_t) { return 0; }
int spy_lookup(uint32_t, uint32_t, uint32_t*) { return -1; }
int spy_data(void*) { return -1; }
int spy_control(int, int) { return -1; }
int spy_shutter(int) { return -1; }
int spy_delay(uint16_t) { return 0; }
int spy_hook() { return -1; }
int spy_cal_data(int kind, uint16_t length, const uint8_t* data) {
  g_lens_taken.push_back({kind, length, data[0]});
  return g_lens_answer;
}
lens_ops spy_lens() {
  lens_ops o = {spy_info, spy_status_zoom, spy_status_focus, spy_move,  spy_move, spy_lookup,
                spy_data, spy_control,     spy_shutter,      spy_delay, spy_hook};
  o.set_cal_data = spy_cal_data;
  return o;
}
uint8_t g_fixed_kind;
int g_fixed_calib;

void lens_sites_body() {
  start_on_store();
  cal_startup_load();
  for (int site : {CAL_AF, CAL_IRIS, CAL_MSHUTTER}) {
    uint8_t* a = cal_site_area(site);
    a[2] = static_cast<uint8_t>(site * 10);
    a[3] = 0;
    a[4] = static_cast<uint8_t>(0xA0 + site);
  }
  static const lens_ops spy = spy_lens();
  lens_register(&spy);
  g_lens_taken.clear();
  g_lens_answer = 0;
  for (int site : {CAL_AF, CAL_IRIS, CAL_MSHUTTER}) cal_apply_site(site);
  g_lens_answer = -1;
  cal_apply_site(CAL_AF);
  lens_register(nullptr);
  cal_apply_site(CAL_AF);
  lens_info li{};
  lens_get_info(&li);
  g_fixed_kind = li.kind;
  uint8_t calib[LENS_CALIB_BYTES];
  g_fixed_calib = lens_get_calib_data(calib);
}

TEST(CalBlocks, TheLensSitesHandTheirStoredDataToTheLens) {
  blank_store();
  app_run(lens_sites_body, 100);
  ASSERT_EQ(g_lens_taken.size(), 4u);
  const int kinds[4] = {LENS_CAL_DATA_AF, LENS_CAL_DATA_IRIS, LENS_CAL_DATA_MSHUTTER, LENS_CAL_DATA_AF};
  const int sites[4] = {CAL_AF, CAL_IRIS, CAL_MSHUTTER, CAL_AF};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(g_lens_taken[i].kind, kinds[i]) << i;
    EXPECT_EQ(g_lens_taken[i].length, sites[i] * 10) << i;
    EXPECT_EQ(g_lens_taken[i].first, 0xA0 + sites[i]) << i;
  }
  const std::vector<std::string> prints = harness_prints();
  EXPECT_EQ(
      std::count_if(prints.begin(), prints.end(),
                    [](const std::string& l) { return l.find("[CAL]site 01: the lens refused its data") != l.npos; }),
      1);
  EXPECT_EQ(g_fixed_kind, LENS_KIND_FIXED) << "the fixed lens stays";
  EXPECT_EQ(g_fixed_calib, -1);
}

// Scripts run through the countdown: the screen steps through objects 352-356 and the message line
// shows the result; "reset gyro" stores block 2 and the status; the fixed lens and the missing gyro
// fail as this board does.
struct run_case {
  const char* script;
  const char* text;
  uint8_t lens_mark;
  int16_t blc_rise = 0;   // the black-level measurement's rise a 6-dB step (12-bit), 0: no picture
};
const run_case RUNS[] = {
    {"cal reset gyro\n", "[RESET]gyro", 0},
    {"cal af 10 20\n", "NG:af calibration: NORMAL ERROR ", 0},
    {"cal af 10 20\n", "NG:af calibration: NOT SUPPORTED ", 2},
    {"cal mshutter 1 2 3\n", "NG:mshutter calibration: NOT SUPPORTED ", 0},
    {"cal iris 1 2\n", "NG:iris calibration: NOT SUPPORTED ", 0},
    {"cal gyro 0 1 0 0\n", "NG:gyro calibration: NO GYRO DEVICE ", 0},
    {"cal lsc\n", "NG:lsc calibration: NOT SUPPORTED ", 0},
    {"cal status gyro\n", "[STATUS]gyro: 0x0", 0},
    // The black level: no picture; a rise of 8 a step within a threshold of 40 of the nominal -64; the
    // same rise past a threshold of 16 at the fourth step (24).
    {"cal blc 40\n", "NG:blc calibration: EXCEED THRESHOLD FOR BLC ", 0},
    {"cal blc 40\n", "OK:blc calibration", 0, 8},
    {"cal blc 16\n", "NG:blc calibration: EXCEED THRESHOLD FOR BLC  24  16 ", 0, 8},   // entry 3: 24 past 16
    // White balance: the low colour temperature's measurement within the tolerances, past the red one, a test.
    {"cal wb 1 2300 300 50 50 60\n", "OK:wb calibration", 0},
    {"cal wb 1 2000 300 50 50 60\n", "NG:wb calibration: EXCEED THRESHOLD FOR WB  1  2281  287 ", 0},
    {"cal wb 0 1 1 0 0 50\n", "OK:wb calibration", 0},
};
std::vector<std::vector<fake_device::call>> g_screens;
std::vector<int> g_block2_saves;
std::vector<uint8_t> g_wb_area;
uint8_t g_wb_status = 0xff;

void runs_body() {
  start_on_store();
  cal_startup_load();
  uint8_t* gyro = cal_site_area(CAL_GYRO);
  static_assert(std::size(RUNS) <= std::size(g_texts));
  for (size_t i = 0; i < std::size(RUNS); i++) {
    const run_case& c = RUNS[i];
    g_lens_mark = c.lens_mark;
    g_blc_rise = c.blc_rise;
    memset(gyro, 0x77, 256);   // to be cleared by the reset
    cal_set_memory_stream(reinterpret_cast<const uint8_t*>(c.script), strlen(c.script));
    cal_read_tokens(CAL_MEMORY_STREAM);
    cal_parse_command();
    g_dev.graphics.clear();
    g_dev.strings[604].clear();
    app_timer_register(1, calib_timer_handler);
    for (int t = 0; t < 7; t++) app_timer_tick(1);
    g_screens.push_back(g_dev.graphics);
    g_texts[i] = std::string(g_dev.strings[604].begin(), g_dev.strings[604].end());
    std::vector<uint8_t> stored(4096);
    nvd_obj_load(NVD_CALIB, 1, stored.data(), stored.size());
    g_block2_saves.push_back(stored[0x800] + stored[0x8ff]);
    g_status[i] = static_cast<uint8_t>(app_timer_count(1));
  }
  cal_set_memory_stream(nullptr, 0);
  g_wb_area.assign(cal_site_area(CAL_WB), cal_site_area(CAL_WB) + 24);
  char text[64];
  cal_get_site_status(CAL_WB, &g_wb_status, text);
}

TEST(CalRun, ScriptsThroughTheCountdownShowTheirResultOnTheMessageLine) {
  blank_store();
  g_screens.clear();
  g_block2_saves.clear();
  app_run(runs_body, 20000);   // the black-level site waits 3 s for the preview
  for (size_t i = 0; i < std::size(RUNS); i++) {
    SCOPED_TRACE(RUNS[i].script);
    EXPECT_EQ(g_texts[i].substr(0, strlen(RUNS[i].text)), RUNS[i].text);
    EXPECT_EQ(g_status[i], 0) << "the countdown left timer 1";
    // Shown and hidden in the countdown's order (0xB500000C show, 0xB500000D hide of object b).
    std::vector<std::pair<uint32_t, uintptr_t>> steps;
    for (const fake_device::call& c : g_screens[i])
      if ((c.cmd == 0xB500000Cu || c.cmd == 0xB500000Du) && c.b >= 352 && c.b <= 356) steps.push_back({c.cmd, c.b});
    std::vector<std::pair<uint32_t, uintptr_t>> want = {{0xB500000Du, 352}, {0xB500000Du, 355}, {0xB500000Du, 356},
                                                        {0xB500000Cu, 356}, {0xB500000Cu, 352}, {0xB500000Cu, 353},
                                                        {0xB500000Du, 353}, {0xB500000Cu, 354}, {0xB500000Du, 354},
                                                        {0xB500000Cu, 355}, {0xB500000Du, 355}, {0xB500000Cu, 355}};
    EXPECT_EQ(steps, want);
  }
  // The reset stored the cleared gyro area; the failed runs stored nothing (the 0x77 stays in RAM only).
  EXPECT_EQ(g_block2_saves[0], 0);
  for (size_t i = 1; i < g_block2_saves.size(); i++) EXPECT_EQ(g_block2_saves[i], 0) << i;
  // The passing white balance stored the kernel's calibration data; the failure and the test did not.
  std::vector<uint8_t> want(24);
  for (uint16_t i = 0; i < 12; i++) {
    want[2 * i] = static_cast<uint8_t>(700 + i);
    want[2 * i + 1] = static_cast<uint8_t>((700 + i) >> 8);
  }
  EXPECT_EQ(g_wb_area, want);
  EXPECT_EQ(g_wb_status, 0x04) << "the low colour temperature's bit";
}

// The fixed-lens site from the countdown: the 3A off, the statistics on, the tiles' mean on the message
// line at once and every second after on timer 1, the camera's keys going on; the first key press ends
// the display and goes no further; nothing is stored and no result is shown over the value.
struct ff_seen {
  std::vector<std::string> lines;   // after the countdown, after each tick
  bool aaa_off = false, stats_on = false, ticking = false, after_key = true, key_taken = false;
  uint8_t status = 0xff;
  int current = -1;
};
ff_seen g_ff;
std::string line_604() { return std::string(g_dev.strings[604].begin(), g_dev.strings[604].end()); }

void ff_body() {
  start_on_store();
  cal_startup_load();
  g_af_tiles = {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110};
  g_aaa_sets.clear();
  const char script[] = "cal ff\n";
  cal_set_memory_stream(reinterpret_cast<const uint8_t*>(script), strlen(script));
  cal_read_tokens(CAL_MEMORY_STREAM);
  cal_parse_command();
  cal_set_memory_stream(nullptr, 0);
  app_timer_register(1, calib_timer_handler);
  for (int t = 0; t < 7; t++) app_timer_tick(1);
  g_ff.lines.push_back(line_604());
  g_ff.aaa_off = !g_aaa_sets.empty() && g_aaa_sets.back() == std::vector<uint8_t>(8, 0);
  for (const fake_device::call& c : g_image_calls) g_ff.stats_on |= c.cmd == 0xB6000852u && c.a == 1;
  g_af_tiles = {20, 20, 20, 20};   // the focus moved
  app_timer_tick(1);
  g_ff.lines.push_back(line_604());
  g_ff.ticking = cal_ff_running() && !timer_has(1, calib_timer_handler);
  g_ff.key_taken = cal_ff_key(0xfffe0011u);
  g_ff.after_key = cal_ff_running() || cal_ff_key(0xfffe0011u);
  char text[64];
  cal_get_site_status(CAL_FF, &g_ff.status, text);
}

TEST(CalRun, TheFixedLensValueShowsEverySecondUntilAKey) {
  blank_store();
  g_ff = {};
  app_run(ff_body, 12000);
  EXPECT_TRUE(g_ff.aaa_off);
  EXPECT_TRUE(g_ff.stats_on);
  EXPECT_EQ(g_ff.lines, (std::vector<std::string>{"Fixed lens value: 55", "Fixed lens value: 20"}));
  EXPECT_TRUE(g_ff.ticking) << "the countdown has left timer 1 to the value";
  EXPECT_TRUE(g_ff.key_taken);
  EXPECT_FALSE(g_ff.after_key) << "the display ended and the next key goes on as usual";
  EXPECT_EQ(g_ff.status, 0) << "nothing stored";
}

// The bad-pixel site by a table of runs on one camera: the parameters' checks, the status bits of
// the bright, dark and grey runs, a count past the limit that changes nothing, and the request the
// image pipeline gets; then a restart hands the stored maps' sizes back to the pipeline, not the
// empty descriptor it starts with.
struct bpc_case {
  const char* script;
  int found_video, found_still;
  const char* text;
  uint8_t status;
};
const bpc_case BPC_RUNS[] = {
    {"cal badpixel 3 500 500 1 1 3 0\n", 0, 0, "NG:badpixel calibration: INVALID PARAMETERS", 0},
    {"cal badpixel 8 51 500 1 1 3 0\n", 0, 0, "NG:badpixel calibration: INVALID PARAMETERS", 0},
    {"cal badpixel 0 500 500 1 1 31 0\n", 0, 0, "NG:badpixel calibration: INVALID PARAMETERS", 0},
    {"cal badpixel 0 500 500 1 1 3 0\n", 5, 9, "OK:badpixel calibration:   9    5    0    0 ", 0x04},
    {"cal badpixel 1 500 500 1 0 3 0\n", 3, 4, "OK:badpixel calibration:   4    3    0    0 ", 0x06},
    {"cal badpixel 0 500 500 1 0 3 0\n", 7, 0,
     "NG:badpixel calibration: EXCEED THRESHOLD FOR BRIGHT PIXEL(2XBIN)  7  6 ", 0x06},
    {"cal badpixel 1 500 500 1 0 3 0\n", 0, 13,
     "NG:badpixel calibration: EXCEED THRESHOLD FOR DARK PIXEL(1XBIN)  13  12 ", 0x06},
    {"cal badpixel 2 500 500 1 0 3 0 100\n", 1, 2, "OK:badpixel calibration:   0    1    0    2 ", 1},
    {"cal badpixel 9 500 500 1 0 3 0 300 100\n", 1, 2, "OK:badpixel calibration:   2    1    0    0 ", 1},
};
std::vector<std::string> g_bpc_texts;
std::vector<uint8_t> g_bpc_status;
uint8_t g_restart_maps[74];

// One script line run as the countdown runs it: its result text and the site's status after it.
void run_script(const char* script, int site, std::vector<std::string>* texts, std::vector<uint8_t>* statuses) {
  cal_set_memory_stream(reinterpret_cast<const uint8_t*>(script), strlen(script));
  cal_read_tokens(CAL_MEMORY_STREAM);
  cal_parse_command();
  char text[CAL_TEXT_BYTES] = "";
  cal_run_parsed(text);
  texts->emplace_back(text);
  uint8_t status = 0xff;
  char stored[64];
  cal_get_site_status(site, &status, stored);
  statuses->push_back(status);
}

void bpc_body() {
  start_on_store();
  memset(g_bpc_maps, 0, sizeof g_bpc_maps);
  g_bpc_saves.clear();
  g_bpc_requests.clear();
  g_ae_tests.clear();
  g_aaa_sets.clear();
  g_vig_shutter = 1200;
  cal_startup_load();
  for (const bpc_case& c : BPC_RUNS) {
    g_bpc_found[0] = c.found_video;
    g_bpc_found[1] = c.found_still;
    run_script(c.script, CAL_BADPIXEL, &g_bpc_texts, &g_bpc_status);
  }
  cal_set_memory_stream(nullptr, 0);
  // A stored size past its map's room (a damaged block) is not handed on.
  uint8_t* area = cal_site_area(CAL_BADPIXEL);
  const uint32_t too_big = 60000;
  memcpy(area + 4 + 10 + 16 * 2 + 4, &too_big, 4);
  cal_save_data(CAL_BADPIXEL);
  memset(g_bpc_maps, 0, sizeof g_bpc_maps);   // the pipeline after a restart knows no stored map
  cal_startup_load();
  memcpy(g_restart_maps, g_bpc_maps, sizeof g_restart_maps);
}

uint32_t entry(const uint8_t* maps, int page, int field) {
  uint32_t v = 0;
  memcpy(&v, maps + 10 + 16 * page + 4 * field, 4);
  return v;
}

TEST(CalBadPixel, RunsStoreTheirMapsAndARestartHandsThemBack) {
  blank_store();
  g_bpc_texts.clear();
  g_bpc_status.clear();
  app_run(bpc_body, 20000);
  ASSERT_EQ(g_bpc_texts.size(), std::size(BPC_RUNS));
  for (size_t i = 0; i < std::size(BPC_RUNS); i++) {
    SCOPED_TRACE(BPC_RUNS[i].script);
    EXPECT_EQ(g_bpc_texts[i].substr(0, strlen(BPC_RUNS[i].text)), BPC_RUNS[i].text);
    EXPECT_EQ(g_bpc_status[i], BPC_RUNS[i].status);
  }
  // The first good run: a bright detection ("or" of 3 pictures, 12 dB, blocks of 160) on the video's
  // map, then on the still's; each saved (video 1, still 4). The checks refused sent nothing.
  ASSERT_GE(g_bpc_requests.size(), 2u);
  const std::vector<uint8_t> bright = {3, 0, 1, 12, 0, 0, 0xf4, 1, 0xf4, 1, 0, 160, 0, 160, 0, 0, 0};
  EXPECT_EQ(g_bpc_requests[0], bright);
  EXPECT_EQ(g_bpc_requests[1], bright);
  ASSERT_EQ(g_bpc_requests.size(), 2u * 6 - 1) << "the 2x step's failure ends its run";
  EXPECT_EQ(g_bpc_requests[8][1], 2) << "the grey run detects both kinds";
  EXPECT_EQ(g_bpc_requests[8][11], 100) << "its level is the block size";
  // Mode 9: dark pixels with the gain the AE held on its target (index 60 of 96, 16 a doubling: 12 dB)
  // as the marker, the level p8; the AE held and let go, the 3A as it was.
  const std::vector<uint8_t> dark_held = {3, 1, 1, 12, 0, 0, 0xf4, 1, 0xf4, 1, 0, 100, 0, 100, 0, 0, 0};
  EXPECT_EQ(g_bpc_requests[9], dark_held);
  EXPECT_EQ(g_bpc_requests[10], dark_held);
  EXPECT_EQ(g_ae_tests, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 300}, {0, 0}}));
  ASSERT_FALSE(g_aaa_sets.empty());
  EXPECT_EQ(g_aaa_sets.back(), (std::vector<uint8_t>{1, 1, 0, 1, 5, 6, 7, 0}));
  EXPECT_EQ(g_bpc_saves, (std::vector<int>{1, 4, 1, 4, 1, 1, 4, 1, 4}));
  // After the restart: the stored sizes, each map's room in the area (the last one's cut to the
  // area's end), the addresses inside the area.
  EXPECT_EQ(entry(g_restart_maps, 0, 1), 100u);
  EXPECT_EQ(entry(g_restart_maps, 1, 1), 101u);
  EXPECT_EQ(entry(g_restart_maps, 2, 1), 0u) << "a size past its room";
  EXPECT_EQ(entry(g_restart_maps, 0, 2), 204800u);
  EXPECT_EQ(entry(g_restart_maps, 1, 2), 102400u);
  EXPECT_EQ(entry(g_restart_maps, 2, 2), 358400u - 307278u);
  EXPECT_EQ(entry(g_restart_maps, 1, 3) - entry(g_restart_maps, 0, 3), 204800u);
  uint32_t stored = 0;
  memcpy(&stored, g_restart_maps + 6, 4);
  EXPECT_EQ(entry(g_restart_maps, 0, 3) - stored, 78u - 4u);
}

// The vignette site by a table of runs: the step count's and the steps' order checks, the AE held on
// the site's target and let go again, the lighting check, each step measured into its table in the
// area (the table's zoom step beside it), the threshold's cap by the gain format, the largest gain
// reported; a failed measurement leaves its table empty. The 3A enables end as they were.
struct vig_case {
  const char* script;
  uint16_t shutter;   // where the held AE stands
  int answer;         // the measurements' answer
  const char* text;
  uint8_t status;
  size_t measured;   // measurement requests
};
const vig_case VIG_RUNS[] = {
    {"cal vignette 300 0 0 0 1024 6 0\n", 1200, 0, "NG:vignette calibration: INVALID PARAMETERS  6  5 ", 0, 0},
    {"cal vignette 300 0 0 0 1024 2 200 100\n", 1200, 0, "NG:vignette calibration: ZOOM STEP MUST BE INCREASING", 0, 0},
    {"cal vignette 300 0 0 0 1024 1 0\n", 3000, 0, "NG:vignette calibration: LIGHTING IS TOO STRONG", 0, 0},
    {"cal vignette 300 5000 1 1 512 3 100 100 200\n", 1200, 0, "OK:vignette calibration:   72 ", 1, 3},
    {"cal vignette 300 5000 0 0 1024 1 0\n", 1200, -1, "NG:vignette calibration: ", 1, 1},
};
std::vector<std::string> g_vig_texts;
std::vector<uint8_t> g_vig_status;
std::vector<std::vector<std::pair<uint32_t, uint32_t>>> g_vig_ae;
std::vector<std::vector<std::vector<uint8_t>>> g_vig_recs, g_vig_aaa;
std::vector<uint32_t> g_vig_tables, g_vig_zooms;

void vig_body() {
  start_on_store();
  cal_startup_load();
  const uint8_t* area = cal_site_area(CAL_VIGNETTE);
  for (const vig_case& c : VIG_RUNS) {
    g_vig_shutter = c.shutter;
    g_vig_answer = c.answer;
    g_vig_gain = 70;
    g_ae_tests.clear();
    g_vig_records.clear();
    g_aaa_sets.clear();
    run_script(c.script, CAL_VIGNETTE, &g_vig_texts, &g_vig_status);
    g_vig_ae.push_back(g_ae_tests);
    g_vig_recs.push_back(g_vig_records);
    g_vig_aaa.push_back(g_aaa_sets);
    if (c.measured != 3) continue;
    for (const std::vector<uint8_t>& r : g_vig_records) {   // the tables as this run left them
      uint32_t table = 0;
      memcpy(&table, r.data() + 18, 4);
      g_vig_tables.push_back(table - dram_phys(area));
      uint32_t zoom = 0;
      memcpy(&zoom, static_cast<const uint8_t*>(dram_ptr(table)) + 5, 4);
      g_vig_zooms.push_back(zoom);
    }
  }
  cal_set_memory_stream(nullptr, 0);
}

TEST(CalVignette, StepsAreMeasuredUnderTheHeldExposureIntoTheirTables) {
  blank_store();
  app_run(vig_body, 120000);
  ASSERT_EQ(g_vig_texts.size(), std::size(VIG_RUNS));
  for (size_t i = 0; i < std::size(VIG_RUNS); i++) {
    const vig_case& c = VIG_RUNS[i];
    SCOPED_TRACE(c.script);
    EXPECT_EQ(g_vig_texts[i].substr(0, strlen(c.text)), c.text);
    EXPECT_EQ(g_vig_status[i], c.status) << "a failure keeps the last good run's status";
    EXPECT_EQ(g_vig_recs[i].size(), c.measured);
    if (i >= 2) {
      const std::vector<std::pair<uint32_t, uint32_t>> held = {{1, 300}, {0, 0}};
      EXPECT_EQ(g_vig_ae[i], held) << "held on the target, then let go";
      ASSERT_FALSE(g_vig_aaa[i].empty());
      EXPECT_EQ(g_vig_aaa[i].back(), (std::vector<uint8_t>{1, 1, 0, 1, 5, 6, 7, 0})) << "the enables restored";
    } else {
      EXPECT_TRUE(g_vig_ae[i].empty()) << "refused before anything moved";
    }
  }
  // The three steps: a video frame each, the threshold cut to 0xa00 for gains with 128 = 1.0, the
  // strength, tiles of 128, dumps on; the tables one after another in the area, each with its step.
  const std::vector<std::vector<uint8_t>>& recs = g_vig_recs[3];
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0][0], 1);
  EXPECT_EQ(recs[0][2] | recs[0][3] << 8, 0xa00);
  EXPECT_EQ(recs[0][8], 3);
  EXPECT_EQ(recs[0][9], 3);
  EXPECT_EQ(recs[0][10], 1);
  EXPECT_EQ(recs[0][12] | recs[0][13] << 8, 512);
  EXPECT_EQ(g_vig_tables, (std::vector<uint32_t>{2, 2 + 12314, 2 + 2 * 12314}));
  EXPECT_EQ(g_vig_zooms, (std::vector<uint32_t>{100, 100, 200}));
  EXPECT_EQ(g_vig_recs[4][0][2] | g_vig_recs[4][0][3] << 8, 0x1200) << "64 = 1.0: the cap is 0x1200";
}

}   // namespace
