// The focus calibrations of motorised lenses on the test lens: the zoom-focus calibration finds the zoom
// offset that gives the lens its nominal wide-to-tele travel and every zoom point's offset from the
// lens's stored curve; the AF lens's check finds the peak; searches of focus values without a clear peak
// fail with their phase's line. The focus values are the DSP model's AF statistics of the chart at the
// lens's blur, read after each step's wait as the calibrations read the newest frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board_prints.h"
#include "host_shell.h"
#include "io.h"
#include "src/image/img_bpc.h"
#include "src/image/img_kernel.h"
#include "src/image/tune/mshutter_cal.h"
#include "src/drivers/periph/lens.h"
#include "src/image/img_sensor.h"
#include "src/image/tune/lens_cal.h"
#include "src/image/tune/lens_focus_cal.h"
#include "test_lens.h"

namespace {

bool printed(const std::string& text) {
  for (const board_print_line& l : board_debug_lines())
    if (l.text.find(text) != std::string::npos) return true;
  return false;
}

int run_lens(uint32_t ms) {
  test_lens_run_ms(ms);
  return 0;
}
int g_gain = 0;
std::vector<int> g_gains;
int get_gain() { return g_gain; }
void set_gain(int v) { g_gains.push_back(v); }

int calibrate(uint8_t item, img_cal_request* r) {
  return img_sensor_rec.func(0xB60008A9u, item, reinterpret_cast<uintptr_t>(r));
}
int16_t word(const uint8_t* b, int i) { return static_cast<int16_t>(b[2 * i] | b[2 * i + 1] << 8); }
// Focus values a test gives by shape.
std::vector<uint32_t> g_shape;

// A lens of one motor step a focus step whose sharpest focus bends with the zoom: the kind, the ends
// of the focus and zoom travel, the curve's start, slope and bend, the blur a step off the peak.
test_lens_config curved_lens(uint8_t kind, uint32_t far_end, uint32_t zoom_max, uint32_t best, double per_zoom,
                             double per_zoom2, double blur_per_step) {
  return test_lens_config{.kind = kind,
                          .near_end = 0,
                          .far_end = far_end,
                          .zoom_min = 0,
                          .zoom_max = zoom_max,
                          .unit = 1,
                          .best = best,
                          .best_per_zoom = per_zoom,
                          .best_per_zoom2 = per_zoom2,
                          .blur_per_step = blur_per_step};
}

// A zoom lens whose sharpest focus bends with the zoom, so that the zoom offset changes the wide-to-tele
// travel: at offset 24 its tele peak lies 716 focus steps (with the half-offset correction from the
// stored 20) beyond the wide one.
test_lens_config zoom_lens() {
  test_lens_config c = curved_lens(11, 3000, 1100, 300, 0.947, -0.0002, 0.2 / 150);
  c.near_limit = 0;
  c.far_limit = 3000;
  c.zoom_point_first = 50;
  c.zoom_point_last = 1050;
  c.zoom_offset = 20;
  c.stored_shift = -7;
  return c;
}

class LensCal : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = img_lens_cal_io;
    img_lens_cal_io = {test_lens_focus_value, run_lens, get_gain, set_gain};
    g_gain = 50;
    g_gains.clear();
    board_debug_clear_lines();
  }
  void TearDown() override {
    img_lens_cal_io = saved;
    test_lens_detach();
  }
  img_lens_cal_io_t saved{};
};

// The travel the lens's own curve gives at a zoom offset, as the calibration judges it.
int32_t model_travel(int32_t offset, int32_t stored) {
  const int32_t wide = static_cast<int32_t>(test_lens_best(test_lens_zoom_point(0) + offset));
  const int32_t tele = static_cast<int32_t>(test_lens_best(test_lens_zoom_point(11) + offset));
  return tele - wide - (offset - stored) / 2;
}

TEST_F(LensCal, TheZoomFocusCalibrationFindsTheZoomOffsetAndEveryPointsFocusOffset) {
  const test_lens_config c = zoom_lens();
  test_lens_attach(c);
  test_lens_set_focus(2500);
  uint8_t area[64];
  memset(area, 0xcc, sizeof area);
  img_cal_request r{sizeof area, area, 0, 0};
  ASSERT_EQ(calibrate(LENS_CAL_FOCUS, &r), 0);
  // The record: 12 points + 14 words, its bytes, the tag, 0, 1, nine zeros, the count, the offset.
  EXPECT_EQ(word(area, 0), 26);
  EXPECT_EQ(word(area, 1), 52);
  EXPECT_EQ(static_cast<uint16_t>(word(area, 2)), 0xBEEF);
  EXPECT_EQ(word(area, 3), 0);
  EXPECT_EQ(word(area, 4), 1);
  for (int i = 5; i < 14; i++) EXPECT_EQ(word(area, i), 0) << i;
  EXPECT_EQ(word(area, 14), 12);
  EXPECT_EQ(r.result_len, 56);
  const int32_t offset = word(area, 15);
  EXPECT_LE(std::abs(model_travel(offset, c.zoom_offset) - LENS_CAL_ZOOM_TRAVEL), 1) << "offset " << offset;
  EXPECT_NEAR(offset, 24, 1);
  EXPECT_TRUE(printed("Z_CAL done")) << "the search ended on the travel";
  // Each point's offset is where the lens is sharpest there, against what the lens has stored.
  for (uint32_t i = 0; i < 12; i++) {
    const int32_t truth =
        static_cast<int32_t>(test_lens_best(test_lens_zoom_point(i) + offset)) - test_lens_stored_focus(i);
    EXPECT_NEAR(word(area, 16 + static_cast<int>(i)), truth, 1) << "zoom point " << i;
  }
  // The gain followed the f-number (6 a point: one eighth of it is 0 at the first point, 8 at the last)
  // and came back to where it was.
  ASSERT_FALSE(g_gains.empty());
  EXPECT_EQ(g_gains.front(), 50);
  EXPECT_NE(std::find(g_gains.begin(), g_gains.end(), 50 - 66 / 8), g_gains.end());
  EXPECT_EQ(g_gains.back(), 50);
}

TEST_F(LensCal, TheAfLensesCheckFindsThePeakAtTheFirstZoomPoint) {
  test_lens_config c = zoom_lens();
  c.kind = 12;
  test_lens_attach(c);
  uint8_t area[16] = {};
  img_cal_request r{sizeof area, area, 0, 0};
  ASSERT_EQ(calibrate(LENS_CAL_PEAK_CHECK, &r), 0);
  EXPECT_EQ(word(area, 0), IMG_CAL_OK);
  EXPECT_EQ(word(area, 1), 4);
  const int32_t truth = static_cast<int32_t>(test_lens_best(test_lens_zoom_point(0) + c.zoom_offset));
  EXPECT_NEAR(word(area, 2), truth, 1);
  EXPECT_NEAR(word(area, 3), truth - test_lens_stored_focus(0), 1);
  EXPECT_EQ(r.result_len, 8);
  // Its calibration is the zoom lens's, announced as the AF calibration; a failed wide search is NG1.
  g_shape = {100};
  img_lens_cal_io.focus_value = [] { return g_shape[0]; };
  uint8_t record[64] = {};
  img_cal_request rc{sizeof record, record, 0, 0};
  board_debug_clear_lines();
  EXPECT_EQ(calibrate(LENS_CAL_FOCUS, &rc), -1);
  EXPECT_TRUE(printed("==== AF calibration 1 begins at"));
  EXPECT_TRUE(printed("NG1(0 100)"));
  EXPECT_EQ(record[0], IMG_CAL_FAILED);
  // Item 3 has nothing to do for this kind; the others are refused with the lens untouched.
  img_cal_request r3{sizeof area, area, 0, 0};
  EXPECT_EQ(calibrate(LENS_CAL_MSHUTTER, &r3), 0);
  for (uint8_t item : {0, 4, 5}) {
    const uint32_t moves = test_lens_moves();
    area[0] = 0;
    EXPECT_EQ(calibrate(item, &r), -1) << int{item};
    EXPECT_EQ(area[0], IMG_CAL_FAILED);
    EXPECT_EQ(test_lens_moves(), moves);
  }
}

// Focus values by coarse step (positions of ten focus steps), flat between them: shapes without the
// peak each phase asks for.
uint32_t shaped_value() {
  const uint32_t k = test_lens_focus() / 10;
  return k < g_shape.size() ? g_shape[k] : g_shape.back();
}

TEST_F(LensCal, FocusValuesWithoutAClearPeakFailWithTheirPhasesLine) {
  struct shape_case {
    const char* name;
    std::vector<uint32_t> values;
    uint32_t range_end;
    const char* line;
  };
  // A value under the maximum is a fall: the range ends after the falls a case allows.
  const std::vector<shape_case> cases = {
      {"three rises, three falls",
       {100, 100, 110, 120, 130, 125, 120, 115},
       70,
       "Lens calibration fail(coarse)(zp: 0)"},
      {"a peak under 1.2 x the first value",
       {100, 100, 105, 110, 115, 112, 110, 108, 106, 104},
       400,
       "Lens calibration fail(coarse)(zp: 0)"},
      {"a coarse peak whose steps are flat",
       {100, 100, 110, 120, 130, 125, 120, 115, 110, 105},
       400,
       "Lens calibration fail(fine)(zp: 0)"},
  };
  for (const shape_case& s : cases) {
    SCOPED_TRACE(s.name);
    test_lens_config c = zoom_lens();
    c.far_end = s.range_end;
    c.far_limit = s.range_end;
    test_lens_attach(c);
    g_shape = s.values;
    img_lens_cal_io.focus_value = shaped_value;
    board_debug_clear_lines();
    uint8_t area[64] = {};
    img_cal_request r{sizeof area, area, 0, 0};
    EXPECT_EQ(calibrate(LENS_CAL_FOCUS, &r), -1);
    EXPECT_EQ(area[0], IMG_CAL_FAILED);
    EXPECT_TRUE(printed(s.line)) << s.line;
    EXPECT_EQ(g_gains.back(), 50) << "the gain restored";
  }
}

}   // namespace

namespace {

// ---- the focus-tracking calibration of type-6 lenses ----

// The zoom points the calibration visits: 120 zoom steps apart, 50 before the last.
uint32_t type6_zoom(int zp) { return zp <= 10 ? 120u * static_cast<uint32_t>(zp) : 1250u; }
constexpr int32_t TYPE6_OFFSETS[12] = {12, 16, 22, 28, 33, 39, 46, 52, 58, 65, 74, 76};

test_lens_config type6_lens() {
  test_lens_config c = curved_lens(6, 30000, 1400, 6000, 6, -0.0015, 0.2 / 8000);
  c.max_steps_per_s = 40000;
  return c;
}

TEST(LensTrack, TheTablesInterpolateTheTwelvePointsByTwelfths) {
  int32_t points[12];
  for (int i = 0; i < 12; i++) points[i] = 100 + 24 * i;   // 2 an entry
  uint16_t out[126];
  img_lens_track_interpolate(points, out);
  for (int i = 0; i < 125; i++) EXPECT_EQ(out[i], 100 + 2 * i) << i;
  EXPECT_EQ(out[125], 100 + 24 * 11) << "the last entry is the last point";
  for (int i = 0; i < 12; i++) points[i] = i % 2 ? 500 : 200;
  img_lens_track_interpolate(points, out);
  EXPECT_EQ(out[12], 500);
  EXPECT_EQ(out[18], 350);
  EXPECT_EQ(out[30], 350) << "falling by halves";
}

TEST_F(LensCal, TypeSixFindsEachZoomPointsPeakAndBuildsTheTrackingTables) {
  test_lens_attach(type6_lens());
  std::vector<uint8_t> area(LENS_TRACK_RESULT_BYTES, 0xcc);
  img_cal_request r{static_cast<uint16_t>(area.size()), area.data(), 0, 0};
  ASSERT_EQ(calibrate(LENS_CAL_FOCUS, &r), 0);
  EXPECT_EQ(word(area.data(), 0), 126);
  EXPECT_EQ(word(area.data(), 1), 254);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.result_len, 1);
  EXPECT_EQ(word(area.data(), 256), 1016) << "the first readings' average";
  // The lens's own sharpest positions, in the table's units.
  double far[12], near[12];
  for (int zp = 0; zp < 12; zp++) {
    far[zp] = test_lens_best(type6_zoom(zp)) / 64.0 - TYPE6_OFFSETS[zp] - 137;
    near[zp] = far[zp] - (20 + zp);
  }
  for (int i = 0; i < 126; i++) {
    const int a = i / 12, w = i % 12;
    const double f = i == 125 ? far[11] : far[a] + (far[a + 1] - far[a]) * w / 12;
    const double n = i == 125 ? near[11] : near[a] + (near[a + 1] - near[a]) * w / 12;
    EXPECT_NEAR(word(area.data(), 2 + i), f, 2) << "far entry " << i;
    EXPECT_NEAR(word(area.data(), 128 + i), n, 2) << "near entry " << i;
  }
}

// The family's other members on lenses whose sharpest focus lies inside their searches: each finds
// its zoom points' peaks and spreads the points (through its intermediate table) over its result's
// entries evenly, the near table at word 128, the readings' average at word 256.
struct member_case {
  uint8_t type;
  int points;
  const int32_t* offsets;
  uint32_t best, far_end;   // the sharpest focus at zoom 0, the focus travel
  int intermediate, entries;
  uint32_t start, stop;   // the searches' span (focus steps)
};
constexpr int32_t OFFSETS9[12] = {9, 81, 156, 237, 321, 407, 492, 569, 625, 639, 583, 531};
constexpr int32_t OFFSETS13[14] = {12, 16, 22, 28, 33, 39, 46, 52, 58, 65, 74, 76, 76, 76};

std::vector<double> spread_evenly(const std::vector<double>& in, int n) {
  std::vector<double> out(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    const double at = static_cast<double>(i) * static_cast<double>(in.size() - 1) / (n - 1);
    const size_t a = static_cast<size_t>(at);
    out[static_cast<size_t>(i)] =
        a + 1 < in.size() ? in[a] + (in[a + 1] - in[a]) * (at - static_cast<double>(a)) : in.back();
  }
  return out;
}

TEST_F(LensCal, TheFamilysOtherMembersFindTheirPeaksInsideTheirSearchesAndSpreadThemOverTheirTables) {
  const member_case cases[] = {
      {9, 12, OFFSETS9, 20000, 60000, 120, 126, 0, 0x352 * 64},
      {8, 12, OFFSETS9, 20000, 60000, 120, 126, 0, 0x352 * 64},
      {10, 12, TYPE6_OFFSETS, 110000, 130000, 123, 124, 0x680 * 64, 0x79C * 64},
      {13, 14, OFFSETS13, 88000, 100000, 0, 126, 0x500 * 64, 0x5FA * 64},
  };
  for (const member_case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    test_lens_config l = curved_lens(c.type, c.far_end, 1500, c.best, 6, -0.0015, 0.2 / 8000);
    l.max_steps_per_s = 40000;
    test_lens_attach(l);
    std::vector<uint8_t> area(LENS_TRACK_RESULT_BYTES, 0xcc);
    img_cal_request r{static_cast<uint16_t>(area.size()), area.data(), 0, 0};
    ASSERT_EQ(calibrate(LENS_CAL_FOCUS, &r), 0);
    EXPECT_EQ(word(area.data(), 0), c.entries);
    EXPECT_EQ(word(area.data(), 1), 254);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(word(area.data(), 256), 1000 + 3 * (c.points - 1) / 2) << "the first readings' average";
    std::vector<double> far, near;
    for (int zp = 0; zp < c.points; zp++) {
      const uint32_t zoom = zp <= c.points - 2 ? 120u * static_cast<uint32_t>(zp) : 120u * (c.points - 2) + 50;
      far.push_back(test_lens_best(zoom) / 64.0 - c.offsets[zp] - 137);
      near.push_back(far.back() - (20 + zp));
    }
    if (c.intermediate) {
      far = spread_evenly(far, c.intermediate);
      near = spread_evenly(near, c.intermediate);
    }
    far = spread_evenly(far, c.entries);
    near = spread_evenly(near, c.entries);
    // Within 3: the peak's fine step and its unit of 64 steps, and each spread's whole numbers.
    for (int i = 0; i < c.entries; i++) {
      EXPECT_NEAR(word(area.data(), 2 + i), far[static_cast<size_t>(i)], 3) << "far entry " << i;
      EXPECT_NEAR(word(area.data(), 128 + i), near[static_cast<size_t>(i)], 3) << "near entry " << i;
    }
    test_lens_detach();
  }
}

// A search that would pass its stop fails there: type 9's lens sharpest beyond 0x352, the focus never
// moved past it. Lens types outside the family and its shutter-less type 8's item 3 are refused.
TEST_F(LensCal, AMembersSearchEndsAtItsStopAndKindsWithoutTheItemAreRefused) {
  test_lens_config l = curved_lens(9, 80000, 1500, 0x352 * 64 + 4000, 6, 0, 0.2 / 8000);
  l.max_steps_per_s = 40000;
  test_lens_attach(l);
  test_lens_set_focus(50000);   // the peak within the coarse search's reach, but past the stop
  std::vector<uint8_t> area(LENS_TRACK_RESULT_BYTES, 0);
  img_cal_request r{static_cast<uint16_t>(area.size()), area.data(), 0, 0};
  EXPECT_EQ(calibrate(LENS_CAL_FOCUS, &r), -1);
  EXPECT_EQ(area[0], IMG_CAL_FAILED);
  EXPECT_TRUE(printed("Lens calibration fail(coarse)(zp: 0)"));
  EXPECT_LE(test_lens_focus(), 0x352u * 64);
  test_lens_detach();
  for (uint8_t kind : {7, 8, 14}) {
    SCOPED_TRACE(static_cast<int>(kind));
    test_lens_attach(curved_lens(kind, 60000, 1500, 20000, 6, 0, 0.2 / 8000));
    area.assign(area.size(), 0);
    r = {static_cast<uint16_t>(area.size()), area.data(), 0, 0};
    const uint32_t moves = test_lens_moves();
    EXPECT_EQ(calibrate(kind == 8 ? LENS_CAL_MSHUTTER : LENS_CAL_FOCUS, &r), -1);
    EXPECT_EQ(area[0], IMG_CAL_FAILED);
    EXPECT_EQ(test_lens_moves(), moves) << "the lens untouched";
    test_lens_detach();
  }
}

// Three rises and three falls are no peak: the first zoom point fails, refused in the record.
TEST_F(LensCal, TypeSixFailsItsCoarseSearchOnThreeRisesAndFalls) {
  test_lens_config c = type6_lens();
  c.far_end = 30 * 0x3C0;
  test_lens_attach(c);
  g_shape = {100, 110, 120, 130, 125, 120, 115, 115};
  img_lens_cal_io.focus_value = [] {
    const uint32_t k = test_lens_focus() / 0x3C0;
    return k < g_shape.size() ? g_shape[k] : g_shape.back();
  };
  std::vector<uint8_t> area(LENS_TRACK_RESULT_BYTES, 0);
  img_cal_request r{static_cast<uint16_t>(area.size()), area.data(), 0, 0};
  EXPECT_EQ(calibrate(LENS_CAL_FOCUS, &r), -1);
  EXPECT_EQ(area[0], IMG_CAL_FAILED);
  EXPECT_TRUE(printed("Lens calibration fail(coarse)(zp: 0)"));
}

}   // namespace

namespace {

// ---- the mechanical shutter's measurement on raw pictures ----

// A camera of fakes for the raw captures: a 1280 x 720 Bayer picture whose red samples stand at 900,
// scaled by the exposure the test lens's shutter gives at its delay when the capture goes through it;
// the other colours at 300 (only one colour is measured). Files go to a scratch directory.
struct raw_camera {
  uint32_t addr = DRAM_BASE + 0x07000000u;
  uint32_t w = 1280, h = 720;
  int busy = 0;   // captures refused before one is taken (-1: always)
  int tries = 0, released = 0;
  uint16_t drawn = 0;
  std::string dir;
  std::vector<std::string> files;
};
raw_camera* g_raw;

int raw_capture(uint32_t, img_bpc_raw_t* out) {
  raw_camera& c = *g_raw;
  c.tries++;
  if (c.busy < 0 || c.tries <= c.busy) return -1;
  const double e = test_lens_shutter_armed() ? test_lens_shutter_exposure() : 1.0;
  const auto red = static_cast<uint16_t>(std::min(1023.0, 900 * e));
  auto* px = static_cast<uint16_t*>(dram_ptr(c.addr));
  if (red != c.drawn)   // the picture of the last capture stands until the exposure changes
    for (uint32_t y = 0; y < c.h; y++)
      for (uint32_t x = 0; x < c.w; x++) px[y * c.w + x] = (x % 2 == 0 && y % 2 == 0) ? red : 300;
  c.drawn = red;
  *out = {c.addr, c.w * 2, c.w, c.h};
  return 0;
}
int raw_release() { return ++g_raw->released, 0; }
int raw_write(const char* path, const void* data, uint32_t bytes) {
  const std::string p(path);
  const std::string name = p.substr(p.find_last_of('\\') + 1);
  g_raw->files.push_back(p);
  FILE* f = fopen((g_raw->dir + "/" + name).c_str(), "wb");
  if (!f) return -1;
  const size_t n = fwrite(data, 1, bytes, f);
  fclose(f);
  return n == bytes ? 0 : -1;
}
void raw_wait(uint32_t) {}
int no_wait(uint32_t) { return 0; }
std::vector<uint32_t> g_sleeps;
int count_sleep(uint32_t ms) { return g_sleeps.push_back(ms), 0; }
int exposure_ok(int, int) { return 0; }
int gain_ok(int) { return 0; }

class MshutterMeasure : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mshutter_XXXXXX";
    cam.dir = mkdtemp(tmpl);
    g_raw = &cam;
    img_bpc_capture_ops = {raw_capture, raw_release, raw_write, raw_wait};
    saved_io = img_mshutter_io;
    img_mshutter_io = {img_mshutter_measure, no_wait};
    img_exposure_io = {exposure_ok, gain_ok, gain_ok};
    test_lens_config lc;
    lc.kind = 9;
    lc.caps = LENS_CAP_MSHUTTER;
    lc.shutter_delay = 1730;
    test_lens_attach(lc);
    board_debug_clear_lines();
  }
  void TearDown() override {
    img_bpc_capture_ops_default();
    img_exposure_io_default();
    img_mshutter_io = saved_io;
    test_lens_detach();
    host_output("rm -rf '" + cam.dir + "'");
  }
  raw_camera cam;
  img_mshutter_io_t saved_io{};
};

int calibrate_shutter(uint16_t initial, uint8_t dump, uint8_t* area, size_t size) {
  memset(area, 0, size);
  area[0] = 0x40;
  area[1] = 0x01;
  area[2] = static_cast<uint8_t>(initial);
  area[3] = static_cast<uint8_t>(initial >> 8);
  area[4] = dump;
  img_cal_request r{static_cast<uint16_t>(size), area, 0, 0};
  return calibrate(LENS_CAL_MSHUTTER, &r);
}

// From a wrong delay the measured pictures bring the delay within the smallest step of the lens's own;
// with the dump flag every picture is on the card as a Bayer raw ffmpeg reads; the 3A and the black
// level come back as they were.
TEST_F(MshutterMeasure, RawPicturesBringTheDelayToTheShuttersOwnAndTheDumpsReadAsBayer) {
  img_aaa_enable_t before{1, 1, 0, 1, 0, 0, 0, 0};
  img_set_aaa_enable(&before);
  uint8_t area[32];
  ASSERT_EQ(calibrate_shutter(900, 1, area, sizeof area), 0);
  lens_info li{};
  lens_get_info(&li);
  EXPECT_LE(std::abs(static_cast<int>(li.mshutter_delay) - 1730), 50) << li.mshutter_delay;
  EXPECT_EQ(area[4] | area[5] << 8, li.mshutter_delay);
  EXPECT_TRUE(
      printed("[~* M.SHUTTER CAL.*~] cal_luma_region: {start_x, start_y, #of_pixel, #of_line} = {448, 252, "
              "384, 216}"));
  img_aaa_enable_t after{};
  img_get_aaa_enable(&after);
  EXPECT_EQ(memcmp(&before, &after, sizeof before), 0);
  EXPECT_EQ(cam.released, cam.tries) << "every picture released";
  ASSERT_GE(cam.files.size(), 6u);
  EXPECT_EQ(cam.files[0], "d:\\E_1280x720_sht320_0.raw");
  EXPECT_EQ(cam.files[2], "d:\\E_1280x720_sht320_2.raw");
  EXPECT_EQ(cam.files[3], "d:\\M_1280x720_sht320_delay900_0.raw");
  for (const char* f : {"E_1280x720_sht320_0.raw", "M_1280x720_sht320_delay900_0.raw"}) {
    int st = 0;
    const std::string out =
        host_output("ffmpeg -v error -f rawvideo -pixel_format bayer_rggb16le -video_size 1280x720 -i '" + cam.dir +
                        "/" + f + "' -f framemd5 - 2>&1",
                    &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find("1280x720"), std::string::npos) << out;
  }
}

// A capture that stays busy is tried every 80 ms for 2 s, then the reference is dark: abnormal light.
TEST_F(MshutterMeasure, ACaptureThatStaysBusyGivesUpAfterItsBound) {
  cam.busy = -1;
  g_sleeps.clear();
  img_mshutter_io.sleep_ms = count_sleep;
  uint8_t area[32];
  EXPECT_EQ(calibrate_shutter(900, 0, area, sizeof area), -3);
  EXPECT_EQ(cam.tries, static_cast<int>(MSHUTTER_RAW_TRIES));
  ASSERT_EQ(g_sleeps.size(), MSHUTTER_RAW_TRIES);
  for (uint32_t ms : g_sleeps) EXPECT_EQ(ms, MSHUTTER_RAW_RETRY_MS);
  EXPECT_TRUE(printed("[~* M.SHUTTER CAL.*~] raw capture failed"));
}

}   // namespace

// The image module's lens read-outs are the lens driver's records, as the calibrations and the zoom
// keys read them: the fixed lens says it stands at zoom 0 (the 500 at the record's start is not the
// position) with no iris to move; a motorised lens's zoom and focus report where the motors stand
// and whether they move.
TEST(LensReadOuts, TheImageModuleHandsOnTheDriversRecords) {
  auto read = [](uint32_t word, void* out) { return img_sensor_rec.func(word, reinterpret_cast<uintptr_t>(out), 0); };
  test_lens_detach();
  lens_zoom_status zoom{};
  ASSERT_EQ(read(0xB6000899u, &zoom), 0);
  EXPECT_EQ(zoom.position, 500);
  EXPECT_EQ(zoom.position_steps, 0u);
  EXPECT_EQ(zoom.busy, 0);
  lens_info info{};
  ASSERT_EQ(read(0xB6000895u, &info), 0);
  EXPECT_EQ(info.kind, LENS_KIND_FIXED);
  EXPECT_EQ(info.caps & 1, 0) << "the fixed lens has no zoom motor to wait for";
  uint16_t iris[5] = {};
  ASSERT_EQ(read(0xB6000892u, iris), 0);
  EXPECT_EQ(iris[3], 360);
  EXPECT_EQ(iris[4], 373);
  uint32_t position[2] = {7, 7};
  ASSERT_EQ(read(0xB600089Cu, position), 0);
  EXPECT_EQ(position[0], 0u);
  EXPECT_EQ(position[1], 0u);
  EXPECT_EQ(read(0xB6000899u, nullptr), -1);

  test_lens_config c;
  c.zoom_speed = 40;
  test_lens_attach(c);
  lens_zoom_in(40, 300);
  test_lens_set_focus(900);
  ASSERT_EQ(read(0xB6000899u, &zoom), 0);
  EXPECT_EQ(zoom.busy, 1) << "the zoom has not run yet";
  test_lens_run_ms(60000);
  ASSERT_EQ(read(0xB6000899u, &zoom), 0);
  EXPECT_EQ(zoom.position_steps, test_lens_zoom());
  EXPECT_GT(zoom.position_steps, 0u);
  EXPECT_EQ(zoom.busy, 0);
  lens_focus_status focus{};
  ASSERT_EQ(read(0xB600089Bu, &focus), 0);
  EXPECT_EQ(focus.words[0], test_lens_focus());
  ASSERT_EQ(read(0xB600089Au, &info), 0);
  EXPECT_EQ(info.kind, '@');
  EXPECT_EQ(info.zoom_speed, 40);
  EXPECT_EQ(info.step_unit, c.unit);
  test_lens_detach();
}
