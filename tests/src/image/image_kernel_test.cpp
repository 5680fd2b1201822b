// The image kernel's 3A records: exposures spread over the sensor's latencies, white-balance gains
// as the DSP receives them, the statistics window fitted to the capture window, the per-tile
// statistics with the white balance taken out, white balance from a tile, the histograms, and the
// 3A callback registration.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <array>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "board_prints.h"
#include "dsp_fixture.h"
#include "io.h"
#include "src/dsp/dsp_cmdq.h"
#include "src/image/img_bpc.h"
#include "src/image/img_frame.h"
#include "src/image/aaa/aaa.h"
#include "src/image/aaa/aaa_link.h"
#include "src/image/img_kernel.h"
#include "src/image/img_colour.h"
#include "src/image/img_dzoom.h"
#include "src/image/img_iq_tables.h"
#include "src/image/img_mgr.h"
#include "src/image/img_requests.h"
#include "src/image/img_sensor.h"
#include "src/image/img_shading.h"
#include "src/image/img_slowshutter.h"
#include "src/image/img_snapshot.h"
#include "src/image/img_still_seq.h"
#include "src/drivers/periph/lens.h"
#include "src/system/mqueue.h"
#include "platform/board/chips/ov5653.h"
#include "platform/board/sim.h"
#include "src/drivers/soc/rct.h"
#include "src/drivers/vin/ov5653.h"
#include "src/dsp/dsp_msg.h"
#include "src/image/idsp/img_dsp.h"
#include "src/dsp/dsp_types.h"
#include "src/system/hmsg.h"
#include "soc/gpio.h"
#include "src/image/img_vin.h"
#include "platform/dsp/dsp_picture.h"
#include "src/system/memmap.h"
#include "src/mw/mw.h"
#include "src/drivers/soc/gpio.h"
#include "soc/vin.h"
#include "src/drivers/vin/vin.h"

namespace {

// ---- exposure latencies ----

std::vector<std::string> g_writes;
int rec_shutter(int, int i) {
  g_writes.push_back("shutter " + std::to_string(i));
  return 0;
}
int rec_gain(int i) {
  g_writes.push_back("gain " + std::to_string(i));
  return 0;
}
int rec_iris(int i) {
  g_writes.push_back("iris " + std::to_string(i));
  return 0;
}

// The kernel as the last exposure left it: shutter 1000, gain 40, iris 0, digital gain 1024 applied.
void fresh_kernel() {
  img_aaa_records_init();
  img_exposure_io = {rec_shutter, rec_gain, rec_iris};
  img_exposure_latency = {{2, 1, 1, 1}, 0xff, 1024, {1000, 40, 0, 1024}};
  g_writes.clear();
}

struct frame_writes {
  int written;
  std::vector<std::string> writes;
};
// A new exposure, then frames that go on with it until nothing more is due.
std::vector<frame_writes> frames_of(const img_exposure_rec& e, int frames) {
  std::vector<frame_writes> out;
  for (int f = 0; f < frames; f++) {
    g_writes.clear();
    int n = img_apply_video_exposure(f == 0 ? 1 : 0, &e);
    out.push_back({n, g_writes});
  }
  return out;
}

TEST(ImageExposure, EachComponentIsWrittenSoThatAllTakeEffectInTheSameFrame) {
  struct exposure_case {
    const char* name;
    img_exposure_rec e;
    std::vector<frame_writes> want;
  };
  const exposure_case cases[] = {
      {"only the gain: written at once", {5, 1000, 48, 0, 1024, 0, 0, 0}, {{1, {"gain 48"}}, {0, {}}, {0, {}}}},
      {"shutter and gain: the shutter first, the gain a frame later",
       {5, 1100, 48, 0, 1024, 0, 0, 0},
       {{1, {"shutter 1100"}}, {1, {"gain 48"}}, {0, {}}}},
      {"shutter, gain and digital gain",
       {5, 900, 30, 0, 2048, 0, 0, 0},
       {{1, {"shutter 900"}}, {2, {"gain 30"}}, {0, {}}}},
      {"the exposure last applied: nothing", {5, 1000, 40, 0, 1024, 0, 0, 0}, {{0, {}}, {0, {}}, {0, {}}}},
  };
  for (const exposure_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_kernel();
    std::vector<frame_writes> got = frames_of(c.e, 3);
    for (size_t f = 0; f < c.want.size(); f++) {
      EXPECT_EQ(got[f].written, c.want[f].written) << "frame " << f;
      EXPECT_EQ(got[f].writes, c.want[f].writes) << "frame " << f;
    }
    EXPECT_EQ(int(img_aaa.exposure[IMG_EXP_VIDEO].shutter_index), int(c.e.shutter_index));
  }
  // The digital gain goes into the kernel's word in the gain's frame.
  fresh_kernel();
  frames_of({5, 900, 30, 0, 2048, 0, 0, 0}, 2);
  EXPECT_EQ(img_aaa.dgain, 2048);
  // A second exposure equal to the first writes nothing more.
  g_writes.clear();
  EXPECT_EQ(img_apply_video_exposure(1, &img_aaa.exposure[IMG_EXP_VIDEO]), 0);
  EXPECT_TRUE(g_writes.empty());
}

TEST(ImageExposure, AnExposureAtOnceWaitsForTheAeAndKeepsItsRecordByMode) {
  fresh_kernel();
  const img_exposure_rec video = {7, 1012, 50, 0, 1024, 0, 0, 0}, still = {9, 1140, 60, 0, 1024, 0, 0, 0};
  EXPECT_EQ(img_apply_exposure(IMG_MODE_VIDEO, &video), -1) << "the AE does not run";
  EXPECT_TRUE(g_writes.empty());
  img_aaa.running[IMG_AE] = 1;
  EXPECT_EQ(img_apply_exposure(IMG_MODE_VIDEO, &video), 0);
  EXPECT_EQ(img_apply_exposure(IMG_MODE_STILL, &still), 0);
  const std::vector<std::string> want = {"shutter 1012", "gain 50", "iris 0", "shutter 1140", "gain 60", "iris 0"};
  EXPECT_EQ(g_writes, want);
  EXPECT_EQ(int(img_aaa.saved[IMG_EXP_VIDEO].ev_index), 7);
  EXPECT_EQ(int(img_aaa.saved[IMG_EXP_STILL].ev_index), 9);
  EXPECT_EQ(int(img_aaa.exposure[IMG_EXP_CURRENT].ev_index), 9);
  EXPECT_EQ(img_aaa.video_ev, 7) << "a still exposure leaves the video EV index";
}

// While the slow shutter changes the frame rate (its frame counted, four frames needed), the AE's
// exposure goes back to the sensor whole from the fourth frame on: the shutter at the fourth, the
// gain and digital gain from the fifth, whether they differ from the last applied or not (the trade
// replaced them on the sensor); what was written is the last applied value after, so the same exposure
// once the change is over writes nothing. Without the AE nothing is written for it.
TEST(ImageExposure, DuringASlowShutterChangeTheAesExposureGoesBackWholeOnceTheChangeIsThrough) {
  struct change_frame {
    uint16_t frame;
    int start;
    std::vector<std::string> writes;
  };
  const img_exposure_rec ae = {5, 1100, 48, 0, 2048, 0, 0, 0};
  const change_frame frames[] = {
      {1, 1, {}},
      {3, 0, {}},
      {4, 0, {"shutter 1100"}},
      {5, 0, {"shutter 1100", "gain 48"}},
      {6, 1, {"shutter 1100", "gain 48"}},
      {0, 1, {}},
  };
  fresh_kernel();
  img_aaa.running[IMG_AE] = 1;
  img_slowshutter_state.frames_needed = 4;
  for (const change_frame& f : frames) {
    SCOPED_TRACE("frame " + std::to_string(f.frame));
    g_writes.clear();
    img_slowshutter_state.frame = f.frame;
    EXPECT_EQ(img_apply_video_exposure(f.start, &ae), f.frame ? 1 : 0);
    EXPECT_EQ(g_writes, f.writes);
  }
  EXPECT_EQ(img_aaa.dgain, 2048);
  EXPECT_EQ(img_exposure_latency.last[IMG_PART_SHUTTER], 1100);
  EXPECT_EQ(img_exposure_latency.last[IMG_PART_GAIN], 48);
  // The AE off: the change is the slow shutter's alone, and the exposure goes its usual way.
  fresh_kernel();
  img_slowshutter_state.frame = 5;
  EXPECT_EQ(img_apply_video_exposure(1, &ae), 1);
  EXPECT_EQ(g_writes, std::vector<std::string>{"shutter 1100"});
  img_slowshutter_state = img_slowshutter_state_t{};
}

// ---- statistics ----

void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}
// A tile as the DSP gives it: sums over the tile's pixels, shifted by the window's shifts.
void tile(uint32_t i, uint32_t g, uint32_t r, uint32_t y, uint32_t b, uint32_t low = 0, uint32_t high = 0) {
  uint8_t* t = img_aaa_stats.bytes + 12 * i;
  put16(t, g);
  put16(t + 2, r);
  put16(t + 4, y);
  put16(t + 6, b);
  put16(t + 8, low);
  put16(t + 10, high);
}

// 12 x 8 tiles of 16 x 16 pixels (256), sums shifted by 8: a tile's value is its mean.
void stats_kernel(img_wb_gains_t wb) {
  img_aaa_records_init();
  memset(&img_aaa_stats, 0, sizeof img_aaa_stats);
  img_aaa.win_video = {0, 0, 16, 16, 12, 8, 16383, 0, 8, 8, 0, 0};
  img_aaa.wb_current = img_aaa.wb_video = wb;
  for (uint32_t i = 0; i < 96; i++) tile(i, 1000, 1000, 1000, 1000);
}

TEST(ImageStatistics, TilesWithTheWhiteBalanceTakenOutMatchThoseAtUnity) {
  stats_kernel({1024, 1024, 1024});
  tile(5, 800, 400, 700, 200, 32, 32);   // a quarter of the pixels left out of the colour sums
  ASSERT_EQ(img_tile_stats(), 0);
  EXPECT_EQ(img_aaa.tile_count, 96);
  EXPECT_EQ(img_aaa.tile_luma[5], 700);
  EXPECT_EQ(img_aaa.tile_valid[5], 192);
  EXPECT_EQ(img_aaa.tile_g[5], 800 * 256 / 192);
  EXPECT_EQ(img_aaa.tile_r[5], 400 * 256 / 192);
  EXPECT_EQ(img_aaa.tile_wluma[0], (213 + 732 + 74) * 1000 / 1024);
  const uint16_t unity_r = img_aaa.tile_r[0], unity_b = img_aaa.tile_b[0];

  // Red gain 2 doubles the red the DSP gathers; the kernel's tiles stay those of unity.
  stats_kernel({2048, 1024, 1024});
  for (uint32_t i = 0; i < 96; i++) tile(i, 1000, 2000, 1000, 1000);
  ASSERT_EQ(img_tile_stats(), 0);
  EXPECT_NEAR(img_aaa.tile_r[0], unity_r, 1);
  EXPECT_NEAR(img_aaa.tile_b[0], unity_b, 1);
  // A still's gains chosen before any frame carries them (the metering's for a flash still) divide
  // nothing out: the frames outside the still mode carry the video's; the still mode's carry the
  // still's.
  img_aaa.wb_current = {850, 1024, 1387};
  ASSERT_EQ(img_tile_stats(), 0);
  EXPECT_NEAR(img_aaa.tile_r[0], unity_r, 1);
  EXPECT_NEAR(img_aaa.tile_b[0], unity_b, 1);
  img_aaa.wb_video = {1024, 1024, 1024};
  img_aaa.wb_still = {2048, 1024, 1024};
  img_kernel_state.mode = IMG_MODE_STILL;
  ASSERT_EQ(img_tile_stats(), 0);
  img_kernel_state.mode = IMG_MODE_IDLE;
  EXPECT_NEAR(img_aaa.tile_r[0], unity_r, 1);

  // Gains without red, green or blue have nothing to divide by.
  for (img_wb_gains_t wb :
       {img_wb_gains_t{0, 1024, 1024}, img_wb_gains_t{1024, 0, 1024}, img_wb_gains_t{1024, 1024, 0}}) {
    stats_kernel(wb);
    img_aaa.tile_count = 7;
    EXPECT_EQ(img_tile_stats(), -1);
    EXPECT_EQ(img_aaa.tile_count, 7) << "nothing changed";
  }
}

TEST(ImageStatistics, WhiteBalanceFromATileOrTheCentreBlock) {
  struct wb_case {
    const char* name;
    uint32_t t;
    int result;
    img_wb_gains_t want;
  };
  // The centre block of 12 x 8 tiles: rows 3 to 5, columns 5 and 6, red 500 and blue 2000 there.
  const wb_case cases[] = {
      {"tile 0", 0, 0, {1024, 1024, 1024}},     {"the centre block", 10001, 0, {2048, 1024, 512}},
      {"tile 96 is past the grid", 96, -1, {}}, {"another number", 10002, -1, {}},
      {"a tile without red", 1, -1, {}},        {"a tile without blue", 2, -1, {}},
  };
  for (const wb_case& c : cases) {
    SCOPED_TRACE(c.name);
    stats_kernel({1024, 1024, 1024});
    for (uint32_t y = 3; y <= 5; y++)
      for (uint32_t x = 5; x <= 6; x++) tile(y * 12 + x, 1000, 500, 1000, 2000);
    tile(1, 1000, 0, 1000, 1000);
    tile(2, 1000, 1000, 1000, 0);
    img_aaa.wb_video = {1, 1, 1};
    EXPECT_EQ(img_wb_from_tile(c.t), c.result);
    if (c.result == 0) {
      EXPECT_EQ(int(img_aaa.wb_current.r), int(c.want.r));
      EXPECT_EQ(int(img_aaa.wb_current.g), int(c.want.g));
      EXPECT_EQ(int(img_aaa.wb_current.b), int(c.want.b));
    } else {
      EXPECT_EQ(int(img_aaa.wb_video.r), 1) << "no gains set";
    }
  }
}

// The tile summary: per tile of the last statistics its five values, the entry's last u16 and the
// entries past the tile count left as the caller had them.
TEST(ImageStatistics, TheTileSummaryGivesEachTilesFiveValues) {
  img_aaa_records_init();
  img_aaa.tile_count = 3;
  for (uint16_t t = 0; t < 4; t++) {
    img_aaa.tile_luma[t] = static_cast<uint16_t>(100 + t);
    img_aaa.tile_r[t] = static_cast<uint16_t>(200 + t);
    img_aaa.tile_g[t] = static_cast<uint16_t>(300 + t);
    img_aaa.tile_b[t] = static_cast<uint16_t>(400 + t);
    img_aaa.tile_wluma[t] = static_cast<uint16_t>(500 + t);
  }
  std::vector<uint16_t> out(6 * IMG_TILES, 0xABCD);
  ASSERT_EQ(img_tile_summary(reinterpret_cast<uint8_t*>(out.data())), 0);
  for (uint16_t t = 0; t < 3; t++)
    EXPECT_EQ(std::vector<uint16_t>(out.begin() + 6 * t, out.begin() + 6 * t + 6),
              (std::vector<uint16_t>{static_cast<uint16_t>(100 + t), static_cast<uint16_t>(200 + t),
                                     static_cast<uint16_t>(300 + t), static_cast<uint16_t>(400 + t),
                                     static_cast<uint16_t>(500 + t), 0xABCD}))
        << "tile " << t;
  EXPECT_EQ(out[6 * 3], 0xABCD) << "past the tile count";
  EXPECT_EQ(img_tile_summary(nullptr), -1);
}

TEST(ImageStatistics, HistogramsMergeTheirBinsAndAnEmptyOneHasNoShares) {
  stats_kernel({1024, 1024, 1024});
  uint8_t* h = img_aaa_stats.bytes + IMG_AAA_HIST_OFFSET;
  for (uint32_t i = 0; i < 64; i++) put32(h + 4 * i, i + 1);
  struct merge_case {
    uint32_t n, count, first, last;
  };
  for (merge_case c : {merge_case{1, 64, 1, 64}, merge_case{4, 16, 1 + 2 + 3 + 4, 61 + 62 + 63 + 64},
                       merge_case{64, 1, 64 * 65 / 2, 64 * 65 / 2}}) {
    SCOPED_TRACE(c.n);
    uint32_t count = 0, bins[64] = {};
    ASSERT_EQ(img_luma_histogram(c.n, &count, bins), 0);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(bins[0], c.first);
    EXPECT_EQ(bins[count - 1], c.last);
  }
  uint32_t count = 0, bins[64] = {};
  EXPECT_EQ(img_luma_histogram(0, &count, bins), -1);
  EXPECT_EQ(img_luma_histogram(65, &count, bins), -1);

  uint16_t rows = 0, cols = 0, table[256];
  ASSERT_EQ(img_luma_histogram_norm(&rows, &cols, table), 0);
  EXPECT_EQ(rows, 8);
  EXPECT_EQ(cols, 12);
  EXPECT_EQ(table[0], 1 * 4096 / 2080);
  EXPECT_EQ(table[4 * 63], 64 * 4096 / 2080);
  EXPECT_EQ(table[1], 0) << "only every fourth entry";
  memset(h, 0, 256 * 4);
  EXPECT_EQ(img_luma_histogram_norm(&rows, &cols, table), -1) << "no statistics yet";
}

// ---- callbacks ----

int g_frames_a, g_frames_b, g_starts;
void frame_a(img_aaa_state_t*, img_aaa_result_t*) { g_frames_a++; }
void frame_b(img_aaa_state_t*, img_aaa_result_t*) { g_frames_b++; }
void start_a(int) { g_starts++; }

TEST(ImageAaaCallbacks, RegisteredOncePerRun) {
  img_aaa_callbacks_reset();
  img_aaa_callbacks_t first{start_a, frame_a, nullptr, nullptr, nullptr, nullptr, nullptr};
  EXPECT_EQ(img_register_aaa_callbacks(&first), 0);
  img_aaa_callbacks_t second{nullptr, frame_b, nullptr, nullptr, nullptr, nullptr, nullptr};
  EXPECT_EQ(img_register_aaa_callbacks(&second), -1) << "once per run";
  img_aaa_callbacks_reset();
  EXPECT_EQ(img_register_aaa_callbacks(&second), 0);
  img_aaa_callbacks_reset();
}

// ---- the 3A's records ----

int g_ae_restarts, g_awb_restarts;
int count_ae_restart() {
  g_ae_restarts++;
  return 0;
}
void count_awb_restart() { g_awb_restarts++; }

img_ae_control_t control(uint8_t metering, std::array<uint16_t, 4> limits, std::array<uint16_t, 4> values,
                         uint8_t last = 0) {
  img_ae_control_t c{};
  c.exposure_mode = 1;
  c.anti_flicker = 2;
  c.metering = metering;
  c.iso = 3;
  for (int i = 0; i < 4; i++) c.limit[i] = limits[i], c.value[i] = values[i];
  c.more[2] = last;
  return c;
}

TEST(ImageRecords, TheAeControlIsClampedAndOnlyAChangeRestartsARunningAe) {
  img_aaa_callbacks_reset();
  img_aaa_callbacks_t cb{nullptr, nullptr, nullptr, nullptr, nullptr, count_ae_restart, count_awb_restart};
  ASSERT_EQ(img_register_aaa_callbacks(&cb), 0);
  img_aaa_records_init();
  struct ae_case {
    const char* name;
    img_ae_control_t given;
    bool running;
    std::array<uint16_t, 4> limits, values;
    int restarts;
  };
  const img_ae_control_t wide = control(0, {40, 5, 5, 5}, {30, 24, 0, 99});
  const img_ae_control_t wide_last = control(0, {40, 5, 5, 5}, {30, 24, 0, 99}, 7);
  const std::array<uint16_t, 4> wide_limits = {36, 36, 36, 9}, wide_values = {24, 24, 0, 24};
  const std::array<uint16_t, 4> limits = {20, 25, 30, 35}, values = {1, 2, 3, 4};
  const std::vector<ae_case> cases = {
      {"clamped, each limit at least the one before", wide, true, wide_limits, wide_values, 1},
      {"the same record again", wide, true, wide_limits, wide_values, 0},
      {"only the last byte differs", wide_last, true, wide_limits, wide_values, 0},
      {"a new metering while the AE is off", control(1, limits, values), false, limits, values, 0},
      {"a new metering while the AE runs", control(2, limits, values), true, limits, values, 1},
  };

  for (const ae_case& c : cases) {
    SCOPED_TRACE(c.name);
    g_ae_restarts = 0;
    img_aaa.running[IMG_AE] = c.running;
    EXPECT_EQ(img_set_ae_control(&c.given), 0);
    img_ae_control_t got{};
    ASSERT_EQ(img_get_ae_control(&got), 0);
    EXPECT_EQ((std::array<uint16_t, 4>{got.limit[0], got.limit[1], got.limit[2], got.limit[3]}), c.limits);
    EXPECT_EQ((std::array<uint16_t, 4>{got.value[0], got.value[1], got.value[2], got.value[3]}), c.values);
    EXPECT_EQ(got.metering, c.given.metering);
    EXPECT_EQ(got.anti_flicker, 2);
    EXPECT_EQ(g_ae_restarts, c.restarts);
  }
  EXPECT_EQ(img_set_ae_control(nullptr), -1);
  EXPECT_EQ(img_get_ae_control(nullptr), -1);

  // A white-balance mode restarts a running AWB when it differs from the one before.
  struct awb_case {
    uint8_t mode;
    bool running;
    int restarts;
  };
  for (const awb_case& c : std::vector<awb_case>{{9, true, 1}, {9, true, 0}, {4, false, 0}, {9, true, 1}}) {
    g_awb_restarts = 0;
    img_aaa.running[IMG_AWB] = c.running;
    EXPECT_EQ(img_set_awb_mode(c.mode), 0);
    EXPECT_EQ(img_aaa.awb_mode, c.mode);
    EXPECT_EQ(g_awb_restarts, c.restarts) << "mode " << int{c.mode};
  }
  img_aaa_callbacks_reset();
}

// The measured white balance of the centre tiles, read by the application as three u16 words.
TEST(ImageRecords, TheMeasuredWhiteBalanceIsTheMeanOverTheCentreTilesThatHaveAllThree) {
  struct tile {
    uint16_t r, g, b;
  };
  struct summary_case {
    const char* name;
    tile t41, t42, t53, t54;
    std::array<uint16_t, 3> words;
  };
  const std::vector<summary_case> cases = {
      {"four grey tiles", {800, 800, 800}, {600, 600, 600}, {900, 900, 900}, {700, 700, 700}, {1024, 1024, 1024}},
      {"a warm cast", {2048, 1024, 512}, {2048, 1024, 512}, {2048, 1024, 512}, {2048, 1024, 512}, {512, 1024, 2048}},
      {"a tile without blue is left out",
       {512, 1024, 2048},
       {1024, 1024, 1024},
       {2048, 1024, 512},
       {900, 900, 0},
       {1194, 1024, 1194}},
      {"no tile with all three", {0, 1, 1}, {1, 0, 1}, {1, 1, 0}, {0, 0, 0}, {0, 1024, 0}},
  };
  for (const summary_case& c : cases) {
    img_aaa_records_init();
    const std::pair<int, tile> at[4] = {{41, c.t41}, {42, c.t42}, {53, c.t53}, {54, c.t54}};
    for (const auto& [i, t] : at) img_aaa.tile_r[i] = t.r, img_aaa.tile_g[i] = t.g, img_aaa.tile_b[i] = t.b;
    img_awb_summary_t s{};
    ASSERT_EQ(img_awb_stat_summary(&s), 0);
    std::array<uint16_t, 3> words{};
    memcpy(words.data(), &s, sizeof s);
    EXPECT_EQ(words, c.words) << c.name;
  }
  EXPECT_EQ(img_awb_stat_summary(nullptr), -1);
}

// ---- the image-quality tables ----

TEST(ImageIqTables, EachTableLoadsOnceAndASourcesWindowComesFromTheTableInUse) {
  img_aaa_records_init();
  img_colour_init();
  iq_sets_init();
  img_iq_tables_init();
  img_vin_source.source = 1;
  img_apply_colour_defaults(img_iq_tables.colour, 1);
  EXPECT_EQ(img_aaa.win_video.columns, 12) << "the build's window";
  EXPECT_EQ(img_aaa.win_video.tile_width, 64);

  // A colour-style table whose sources 3, 4, 8 and 9 take 10 x 6 tiles of 96, its still conversion
  // offset moved.
  std::vector<uint8_t> colour(img_colour_table_build, img_colour_table_build + IMG_COLOUR_TABLE_BYTES);
  const img_aaa_window_rec w = {8, 4, 96, 96, 10, 6, 16000, 10, 13, 13, 0, 0};
  memcpy(colour.data() + IMG_CT_WINDOW_3_4_8_9, &w, sizeof w);
  colour[IMG_CT_RGB2YUV_STILL + 18] = 20;
  std::vector<uint8_t> aaa(img_aaa_param_build, img_aaa_param_build + IMG_AAA_PARAM_BYTES);
  aaa[IMG_AP_ENABLE] = 1;
  aaa[IMG_AP_ENABLE + 1] = 1;
  aaa[IMG_AP_VIDEO_EV] = 0x41;
  aaa[IMG_AP_VIDEO_EV + 1] = 0x01;
  const auto* sets = reinterpret_cast<const uint8_t*>(iq_sets_build);   // the three video sets, then the still set
  std::vector<uint8_t> video(sets, sets + IMG_VIDEO_FILTER_BYTES);
  video[sizeof(iq_param_set)] = 5;   // set 1's noise row count
  std::vector<uint8_t> still(iq_sets_build[IQ_STILL_SET], iq_sets_build[IQ_STILL_SET] + IMG_STILL_FILTER_BYTES);
  still[0] = 3;

  EXPECT_EQ(img_load_colour_tables(nullptr), 0) << "a null source does nothing";
  EXPECT_EQ(img_load_colour_tables(colour.data()), 0);
  EXPECT_EQ(img_load_aaa_params(aaa.data()), 0);
  EXPECT_EQ(img_load_video_filter_table(video.data()), 0);
  EXPECT_EQ(img_load_still_filter_table(still.data()), 0);
  EXPECT_EQ(img_colour.base[1].y_offset, 20);
  EXPECT_EQ(img_aaa.enable.ae, 1);
  EXPECT_EQ(img_aaa.enable.awb, 1);
  EXPECT_EQ(img_kernel_state.aaa_stat_switch, 1);
  EXPECT_EQ(img_aaa.video_ev, 0x141);
  EXPECT_EQ(iq_sets[1].noise_rows, 5);
  EXPECT_EQ(iq_sets[IQ_STILL_SET].noise_rows, 3);

  // Loaded once a run: a second load changes nothing.
  const std::vector<uint8_t> other(0x3000, 0x55);
  for (int (*load)(const void*) :
       {img_load_colour_tables, img_load_aaa_params, img_load_video_filter_table, img_load_still_filter_table})
    EXPECT_EQ(load(other.data()), -1);
  EXPECT_EQ(img_aaa.enable.ae, 1);
  EXPECT_EQ(iq_sets[1].noise_rows, 5);
  EXPECT_EQ(iq_sets[0].noise_rows, iq_sets_build[0][0]);

  // The source's window comes from the loaded table.
  img_vin_source.source = 4;
  img_apply_colour_defaults(img_iq_tables.colour, 1);
  EXPECT_EQ(img_aaa.win_video.columns, 10);
  EXPECT_EQ(img_aaa.win_video.tile_width, 96);
  EXPECT_EQ(img_aaa.win_full.rows, 6);
  img_vin_source.source = 2;   // a source without windows keeps the last
  img_apply_colour_defaults(img_iq_tables.colour, 1);
  EXPECT_EQ(img_aaa.win_video.columns, 10);
  iq_sets_init();
}

// ---- what the DSP receives (the board and the DSP in encode mode) ----

struct sent_case {
  const char* name;
  int result;
  std::vector<uint32_t> words;   // the command's words after its code
};
std::vector<sent_case> g_sent;
img_aaa_window_rec g_fitted, g_refused_kept, g_sent_window;

std::vector<uint32_t> pending_words(uint32_t code, int n = 4) {
  std::vector<uint32_t> out;
  const dsp_cmd_ring_t* r = dsp_cmdq.rings;
  uint32_t at = (r->rd + 1) % r->size;
  for (uint32_t i = 0; i < r->count; i++) {
    uint32_t w[32];
    for (uint32_t k = 0; k < 32; k++) {
      uint32_t v = 0;
      for (uint32_t b = 0; b < 4; b++) v |= uint32_t{r->buf[(at + 4 * k + b) % r->size]} << (8 * b);
      w[k] = v;
    }
    at = (at + 128) % r->size;
    if ((w[0] & 0xffffff) == code) out.assign(w + 1, w + 1 + n);
  }
  return out;
}

void send_and_take(const char* name, uint32_t code, int (*entry)(), int n = 4) {
  dsp_cmd_batch_begin();
  int r = entry();
  g_sent.push_back({name, r, pending_words(code, n)});
  dsp_cmd_batch_end();
  dly_tsk(40);
}

constexpr uint32_t RGB_GAIN = 0x2002;

void send_gains(VP_INT) {
  img_aaa_records_init();
  send_and_take("gains scaled by 64", RGB_GAIN, [] {
    static const img_wb_gains_t g{1500, 1024, 1800};
    return img_set_wb_gain(IMG_MODE_STILL, &g);
  });
  send_and_take("no green", RGB_GAIN, [] {
    static const img_wb_gains_t g{1024, 0, 1024};
    return img_set_wb_gain(IMG_MODE_STILL, &g);
  });
  send_and_take("no blue is sent", RGB_GAIN, [] {
    static const img_wb_gains_t g{1024, 1024, 0};
    return img_set_wb_gain(IMG_MODE_STILL, &g);
  });
  send_and_take("digital gain 2 doubles them", RGB_GAIN, [] {
    static const img_wb_gains_t g{1024, 1024, 1024};
    img_aaa.dgain = 2048;
    return img_set_wb_gain(IMG_MODE_STILL, &g);
  });
  send_and_take("no digital gain", RGB_GAIN, [] {
    static const img_wb_gains_t g{1024, 1024, 1024};
    img_aaa.dgain = 0;
    return img_set_wb_gain(IMG_MODE_STILL, &g);
  });
  img_aaa.dgain = 1024;
  // A 16 x 8 window of 64 x 64 tiles from column 0 on a capture window 960 wide.
  img_set_capture_size(960, 720);
  const img_aaa_window_rec wide = {0, 0, 64, 64, 16, 8, 16300, 100, 12, 12, 0, 0};
  img_set_aaa_window(IMG_MODE_VIDEO, &wide);
  g_fitted = img_aaa.win_video;
  const img_aaa_window_rec empty = {0, 0, 64, 64, 0, 8, 16300, 100, 12, 12, 0, 0};
  g_sent.push_back({"no columns", img_set_aaa_window(IMG_MODE_VIDEO, &empty), {}});
  const img_aaa_window_rec no_rows = {0, 0, 64, 64, 16, 0, 16300, 100, 12, 12, 0, 0};
  g_sent.push_back({"no rows", img_set_aaa_window(IMG_MODE_VIDEO, &no_rows), {}});
  g_refused_kept = img_aaa.win_video;
  // 12 columns of 90 (as many as the DSP takes), sent once AE/AWB statistics are on.
  const img_aaa_window_rec twelve = {0, 0, 90, 64, 12, 8, 16300, 100, 12, 12, 0, 0};
  img_set_aaa_window(IMG_MODE_VIDEO, &twelve);
  g_sent_window = img_aaa.win_video;
  img_set_aaa_stat_switch(1);
}

TEST(ImageKernelDsp, WhiteBalanceGainsAndTheStatisticsWindowAsTheDspTakesThem) {
  g_sent.clear();
  dsp_fixture_boot(send_gains);
  drv_run_ms(2000);
  const std::vector<sent_case> want = {
      {"gains scaled by 64", 0, {1500 * 64, 1024 * 64, 1024 * 64, 1800 * 64}},
      {"no green", -1, {}},
      {"no blue is sent", 0, {1024 * 64, 1024 * 64, 1024 * 64, 0}},
      {"digital gain 2 doubles them", 0, {2048 * 64, 2048 * 64, 2048 * 64, 2048 * 64}},
      {"no digital gain", -1, {}},
      {"no columns", -1, {}},
      {"no rows", -1, {}},
  };
  ASSERT_EQ(g_sent.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(g_sent[i].result, want[i].result);
    EXPECT_EQ(g_sent[i].words, want[i].words);
  }
  EXPECT_TRUE(dsp_printed("\n------Set wb gain zero!!-------\n"));
  EXPECT_TRUE(dsp_printed("WARNING: AEAWB HORIZONTAL TILE SETTINGS OUT OF CAPTURE WINDOW RANGE, RESET!!!"));
  EXPECT_FALSE(dsp_printed("WARNING: AEAWB VERTICAL TILE SETTINGS OUT OF CAPTURE WINDOW RANGE, RESET!!!"));
  EXPECT_EQ(g_fitted.tile_width, 58);
  EXPECT_EQ(g_fitted.col_start, 16);
  EXPECT_EQ(g_fitted.columns, 16);
  EXPECT_EQ(g_fitted.tile_height, 64) << "8 rows of 64 fit 720 lines";
  EXPECT_EQ(g_refused_kept.tile_width, 58) << "the refused windows change nothing";
  EXPECT_EQ(g_refused_kept.rows, 8) << "the refused windows change nothing";
  EXPECT_EQ(g_sent_window.tile_width, 78);
  EXPECT_EQ(g_sent_window.col_start, 12);
  EXPECT_EQ(img_aaa_stat_setup.ae_awb_tile_width, 78);
  EXPECT_EQ(img_aaa_stat_setup.ae_awb_tile_col_start, 12);
  EXPECT_EQ(img_aaa_stat_state.aeawb_enabled, 1u);
}

}   // namespace

namespace {

// The image quality by gain: the CFA noise filter (enable, three centre weights, three thresholds) and
// the luma sharpness's alpha limits the DSP receives for AGC 1536, between video rows 1 and 2.
constexpr uint32_t CFA_NOISE = 0xf001, LUMA_SHARPNESS = 0xf005;
void send_iq(VP_INT) {
  iq_sets_init();
  aaa_kernel = {};
  aaa_kernel.frame_rate = 30;
  aaa_kernel.mode_flag = 1;
  send_and_take(
      "noise, 30 fps binned", CFA_NOISE, [] { return img_iq_adj_noise(1536, 0); }, 7);
  send_and_take(
      "sharpness, 30 fps binned", LUMA_SHARPNESS, [] { return img_iq_adj_noise(1536, 0); }, 10);
  aaa_kernel.mode_flag = 0;
  send_and_take(
      "noise, 30 fps", CFA_NOISE, [] { return img_iq_adj_noise(1536, 0); }, 7);
  send_and_take(
      "sharpness, 30 fps", LUMA_SHARPNESS, [] { return img_iq_adj_noise(1536, 0); }, 10);
}

TEST(ImageQualityDsp, TheNoiseFilterAndSharpnessFollowTheRowsMixedByTheGain) {
  g_sent.clear();
  dsp_fixture_boot(send_iq);
  drv_run_ms(2000);
  iq_sets_init();
  const iq_noise_row a = iq_sets[0].noise[1], b = iq_sets[0].noise[2];
  auto mean = [](uint32_t x, uint32_t y) { return (x + y) / 2; };
  const uint32_t w = mean(a.centre[0], b.centre[0]), g = mean(a.centre[1], b.centre[1]);
  const uint32_t t = mean(a.threshold, b.threshold), pos = mean(a.alpha_max_pos, b.alpha_max_pos),
                 neg = mean(a.alpha_max_neg, b.alpha_max_neg);
  ASSERT_EQ(g_sent.size(), 4u);
  EXPECT_EQ(g_sent[0].words, (std::vector<uint32_t>{1, w, g, w, t, t, t})) << "the mean of rows 1 and 2";
  EXPECT_EQ(g_sent[2].words,
            (std::vector<uint32_t>{1, w / 2, g / 2, w / 2, t * 1800 / 1024, t * 1800 / 1024, t * 1800 / 1024}))
      << "30 fps without the mode flag: the centre weights halved";
  ASSERT_EQ(g_sent[1].words.size(), 10u);
  ASSERT_EQ(g_sent[3].words.size(), 10u);
  // The sharpness command's words: control, six coefficients, then the two alpha limits.
  EXPECT_EQ(g_sent[1].words[7], pos);
  EXPECT_EQ(g_sent[1].words[8], neg);
  EXPECT_EQ(g_sent[3].words[7], pos / 2);
  EXPECT_EQ(g_sent[3].words[8], neg / 2);
}

// A darkening scene: the AE's gain index rises a step at a time (16 a doubling, unity at 96), and
// the noise filter and sharpness the DSP receives at each step are the video set's rows mixed at the
// gain's AGC index (gain 72, one and a half doublings, the mean of rows 1 and 2); a gain the AE keeps
// sends nothing again.
struct gain_step {
  uint16_t gain;
  std::vector<uint32_t> noise, sharpness;
};
std::vector<gain_step> g_gain_steps;
std::vector<std::string> g_dump_lines;   // the IQ dump's row lines
void send_darkening(VP_INT) {
  iq_sets_init();
  aaa_kernel = {};
  aaa_kernel.frame_rate = 30;
  aaa_kernel.mode_flag = 1;
  aaa_iq_follow_gain(0xffff);   // no AE's gain: the first step below is a change whatever ran before
  // With the console's IQ dump on, each new AGC index's row is printed once.
  char* dump[] = {const_cast<char*>("img"), const_cast<char*>("-iq"), const_cast<char*>("adj"),
                  const_cast<char*>("video")};
  aaa_dump_cmd(nullptr, 4, dump);
  board_debug_clear_lines();
  for (uint16_t gain : {96, 88, 80, 72, 72, 56, 32, 8}) {
    dsp_cmd_batch_begin();
    aaa_iq_follow_gain(gain);
    g_gain_steps.push_back({gain, pending_words(CFA_NOISE, 7), pending_words(LUMA_SHARPNESS, 10)});
    dsp_cmd_batch_end();
    dly_tsk(40);
  }
  for (const board_print_line& l : board_debug_lines())
    if (l.text.rfind("------  agc_index :", 0) == 0) g_dump_lines.push_back(l.text);
  aaa_dump_cmd(nullptr, 4, dump);
}

TEST(ImageQualityDsp, AsTheGainRisesTheFiltersTheDspReceivesFollowTheRowsAtItsAgcIndex) {
  g_gain_steps.clear();
  g_dump_lines.clear();
  dsp_fixture_boot(send_darkening);
  drv_run_ms(2000);
  iq_sets_init();
  ASSERT_EQ(g_gain_steps.size(), 8u);
  for (size_t i = 0; i < g_gain_steps.size(); i++) {
    const gain_step& s = g_gain_steps[i];
    SCOPED_TRACE(s.gain);
    if (i == 4) {
      EXPECT_TRUE(s.noise.empty()) << "the same gain again";
      EXPECT_TRUE(s.sharpness.empty());
      continue;
    }
    const iq_noise_row r = iq_noise_at(iq_sets[0], (96u - s.gain) * IQ_AGC_STEP / 16);
    EXPECT_EQ(s.noise,
              (std::vector<uint32_t>{1, r.centre[0], r.centre[1], r.centre[2], r.threshold, r.threshold, r.threshold}));
    ASSERT_EQ(s.sharpness.size(), 10u);
    EXPECT_EQ(s.sharpness[7], r.alpha_max_pos);
    EXPECT_EQ(s.sharpness[8], r.alpha_max_neg);
  }
  const iq_noise_row a = iq_sets[0].noise[1], b = iq_sets[0].noise[2];
  EXPECT_EQ(g_gain_steps[3].noise[4], (uint32_t{a.threshold} + b.threshold) / 2) << "gain 72: rows 1 and 2";
  EXPECT_NE(g_gain_steps[0].noise, g_gain_steps[7].noise) << "the filters move with the gain";
  ASSERT_EQ(g_dump_lines.size(), 7u) << "a line for each new index, none for 72 again";
  const iq_noise_row r = iq_noise_at(iq_sets[0], 1536);
  char want[160];
  snprintf(want, sizeof want, "------  agc_index :  1536, %5d%5d%5d%5d  %5d%5d%5d  %5d%5d %5d %5d %5d%5d", r.centre[0],
           r.centre[1], r.centre[2], r.threshold, r.alpha_max_pos, r.alpha_max_neg, r.thresh_gradient, 0, 0,
           r.bad_pixel, r.black_level, r.yuv_selector, r.yuv_value);
  EXPECT_EQ(g_dump_lines[3], want);
}

// The bad-pixel strength by gain: sent when the row's strength changes, not at every gain change; a
// camera whose maps were never taken gets the dynamic correction alone, and the maps' memory stays in
// the pool until a load or a detection takes it, after which the strength goes with the map.
constexpr uint32_t BAD_PIXEL_SETUP = 0x200a;
uint32_t g_bpc_allocs;   // bytes the bad-pixel correction took from the pool
int fake_describe(int p, img_bpc_desc_t* out) {
  *out = p == 0 ? img_bpc_desc_t{1, 8, 4, 0, 0, 100, 20, 1, 0x01} : img_bpc_desc_t{};
  return 0;
}
uint32_t counted_alloc(uint32_t size) {
  static uint32_t next = DRAM_BASE + 0x07000000u;
  g_bpc_allocs += size;
  next += (size + 31) & ~31u;
  return next - ((size + 31) & ~31u);
}
int fake_window(int, uint16_t* x, uint16_t* y, uint16_t* w, uint16_t* h) {
  *x = 8;
  *y = 4;
  *w = 64;
  *h = 16;
  return 0;
}
int fake_page() { return 0; }
uint32_t g_map_words[2];   // the map's address and bytes in the last set-up sent with the map

void send_strengths(VP_INT) {
  iq_sets_init();
  iq_adj_reset();
  img_bpc_reset();
  aaa_kernel = {};
  aaa_kernel.frame_rate = 30;
  aaa_kernel.mode_flag = 1;
  img_bpc_io.describe = fake_describe;
  img_bpc_io.alloc = counted_alloc;
  img_bpc_io.window = fake_window;
  img_bpc_io.video_page = fake_page;
  const int n = 18;   // enable, map, bytes, pitch, offsets, window, hot-pixel thresholds, table, shifts and mode
  send_and_take(
      "the first adjustment", BAD_PIXEL_SETUP, [] { return img_iq_adj_noise(0, 0); }, n);
  send_and_take(
      "another gain, the same strength", BAD_PIXEL_SETUP, [] { return img_iq_adj_noise(1536, 0); }, n);
  send_and_take(
      "row 3's strength", BAD_PIXEL_SETUP, [] { return img_iq_adj_noise(3072, 0); }, n);
  g_sent.push_back({"maps' memory before", 0, {g_bpc_allocs}});
  img_bpc_mem_init();
  send_and_take(
      "the strongest, with the map", BAD_PIXEL_SETUP, [] { return img_iq_adj_noise(6144, 0); }, n);
  g_map_words[0] = img_bpc.page[0].map[0];
  g_map_words[1] = 16 * (img_bpc.page[0].width_bits / 8u);
  img_bpc_io_default();
  img_bpc_reset();
}

TEST(ImageQualityDsp, TheBadPixelStrengthGoesWhenItChangesAndTakesNoMapsBeforeTheyAreNeeded) {
  g_sent.clear();
  g_bpc_allocs = 0;
  dsp_fixture_boot(send_strengths);
  drv_run_ms(2000);
  ASSERT_EQ(g_sent.size(), 5u);
  auto entry = [](int strength) {
    return std::vector<uint8_t>(img_bpc_thresholds(strength), img_bpc_thresholds(strength) + IMG_BPC_THRESH_BYTES);
  };
  auto table_at = [](uint32_t addr) {
    const auto* t = static_cast<const uint8_t*>(dram_ptr(addr | 0xc0000000u));   // the DSP's address
    return std::vector<uint8_t>(t, t + IMG_BPC_THRESH_BYTES);
  };
  const std::vector<uint32_t>& first = g_sent[0].words;
  ASSERT_EQ(first.size(), 18u) << "sent at the first adjustment";
  EXPECT_EQ(first[0], 3u) << "dynamic correction on at strength 1";
  EXPECT_EQ(first[1], 0u) << "no map";
  EXPECT_EQ(first[2], 0u);
  EXPECT_EQ(first[17] >> 24, 3u) << "mode on";
  EXPECT_EQ(table_at(first[16]), entry(1));
  EXPECT_TRUE(g_sent[1].words.empty()) << "rows 1 and 2 hold the same strength: nothing sent";
  ASSERT_EQ(g_sent[2].words.size(), 18u);
  EXPECT_EQ(table_at(g_sent[2].words[16]), entry(2));
  EXPECT_EQ(g_sent[3].words, (std::vector<uint32_t>{IMG_BPC_THRESH_BYTES * IMG_BPC_STRENGTHS}))
      << "the thresholds only, once";
  const std::vector<uint32_t>& strongest = g_sent[4].words;
  ASSERT_EQ(strongest.size(), 18u);
  EXPECT_EQ(strongest[0], 3u);
  EXPECT_EQ(strongest[1] | 0xc0000000u, g_map_words[0]) << "the page's map at the window's origin";
  EXPECT_EQ(strongest[2], g_map_words[1]);
  EXPECT_EQ(table_at(strongest[16]), entry(5));
}

// The tone curve and the colour matrix as the DSP takes them: the curve's three tables where the
// command points, in 64 steps under colour effect 1; the matrix's nine values in the command.
constexpr uint32_t GAMMA_CURVE = 0x2008, RGB_TO_RGB = 0x2006;
std::vector<std::vector<uint16_t>> g_curves;   // red of each curve command, as the DSP reads it

void take_curve() {
  std::vector<uint32_t> w = pending_words(GAMMA_CURVE, 3);
  if (w.size() != 3) return;
  const auto* t = static_cast<const uint16_t*>(dram_ptr(w[0] | 0xc0000000u));
  g_curves.emplace_back(t, t + 256);
}

void send_colour(VP_INT) {
  img_colour_init();
  send_and_take(
      "matrix", RGB_TO_RGB,
      [] {
        static const img_rgb2rgb_t m = {{1100, -50, -50, -30, 1080, -26, 0, -200, 1224}};
        return img_set_rgb2rgb(IMG_MODE_VIDEO, &m);
      },
      5);
  static img_tone_curve_t curve{};
  for (int c = 0; c < 3; c++)
    for (int e = 0; e < 256; e++) curve.curve[c][e] = static_cast<uint16_t>(e * 1023 / 255);
  for (int effect : {0, 1}) {
    dsp_cmd_batch_begin();
    g_sent.push_back(
        {"curve", effect == 0 ? img_set_tone_curve(IMG_MODE_VIDEO, &curve) : img_set_colour_effect(1), {}});
    take_curve();
    dsp_cmd_batch_end();
    dly_tsk(40);
  }
  g_sent.push_back({"no curve", img_set_tone_curve(IMG_MODE_VIDEO, nullptr), {}});
  // A colour-temperature shift of 10: the red column x 1124 / 1024, the blue x 924 / 1024; 0 sends the
  // kept matrix as it is.
  send_and_take(
      "shift 10", RGB_TO_RGB, [] { return img_set_colour_temp_shift(10); }, 5);
  send_and_take(
      "shift 0", RGB_TO_RGB, [] { return img_set_colour_temp_shift(0); }, 5);
}

TEST(ImageKernelDsp, TheToneCurveAndTheColourMatrixAsTheDspTakesThem) {
  g_sent.clear();
  g_curves.clear();
  dsp_fixture_boot(send_colour);
  drv_run_ms(2000);
  ASSERT_EQ(g_sent.size(), 6u);
  auto pair = [](int a, int b) {
    return static_cast<uint32_t>(static_cast<uint16_t>(a) | static_cast<uint16_t>(b) << 16);
  };
  ASSERT_EQ(g_sent[0].words.size(), 5u);
  g_sent[0].words[4] &= 0xffff;   // the command's last two bytes are past the matrix
  EXPECT_EQ(g_sent[0].words,
            (std::vector<uint32_t>{pair(1100, -50), pair(-50, -30), pair(1080, -26), pair(0, -200), pair(1224, 0)}));
  EXPECT_EQ(g_sent[1].result, 0);
  EXPECT_EQ(g_sent[2].result, 0) << "the effect re-sends the curve";
  EXPECT_EQ(g_sent[3].result, -1);
  auto shifted = [](int v, int k) { return static_cast<int>((int64_t{v} * k) >> 10); };
  ASSERT_EQ(g_sent[4].words.size(), 5u);
  g_sent[4].words[4] &= 0xffff;
  EXPECT_EQ(g_sent[4].words,
            (std::vector<uint32_t>{pair(shifted(1100, 1124), -50), pair(shifted(-50, 924), shifted(-30, 1124)),
                                   pair(1080, shifted(-26, 924)), pair(0, -200), pair(shifted(1224, 924), 0)}));
  ASSERT_EQ(g_sent[5].words.size(), 5u);
  g_sent[5].words[4] &= 0xffff;
  EXPECT_EQ(g_sent[5].words, g_sent[0].words) << "shift 0: the kept matrix unchanged";
  EXPECT_EQ(img_aaa.ct_shift, 0);
  ASSERT_EQ(g_curves.size(), 2u);
  for (int e : {0, 5, 130, 255}) EXPECT_EQ(g_curves[0][e], e * 1023 / 255) << "as given, entry " << e;
  for (int e : {0, 5, 130, 255}) EXPECT_EQ(g_curves[1][e], (e & ~3) * 1023 / 255) << "64 steps, entry " << e;
  EXPECT_EQ(img_colour.curve[0].curve[0][5], 5 * 1023 / 255) << "the kernel keeps the curve as given";
}

}   // namespace

namespace {

// A preview's start sends the picture the kernel holds (the colour-style table's matrix, conversion
// and tone curve), whatever the DSP had; a colour style sends its own, a style past the table's three
// style 0's.
constexpr uint32_t RGB_TO_YUV = 0x2007;
struct colour_sent {
  std::vector<uint32_t> matrix, conversion;
  uint16_t curve_at_64 = 0;
};
std::vector<colour_sent> g_colour_sent;

void take_colour(void (*entry)()) {
  dsp_cmd_batch_begin();
  g_curves.clear();
  entry();
  take_curve();
  g_colour_sent.push_back({pending_words(RGB_TO_RGB, 4), pending_words(RGB_TO_YUV, 6),
                           g_curves.empty() ? uint16_t{0} : g_curves.back()[64]});
  dsp_cmd_batch_end();
  dly_tsk(40);
}

// Style s of a table: matrix {1024 + s, ...}, a curve whose entry 64 is 100 + s, conversion Y offset 20 + s.
std::vector<uint8_t> styled_table() {
  std::vector<uint8_t> t(img_colour_table_build, img_colour_table_build + IMG_COLOUR_TABLE_BYTES);
  for (int s = 0; s < IMG_COLOUR_STYLES; s++) {
    uint8_t* m = t.data() + IMG_CT_RGB2RGB + sizeof(img_rgb2rgb_t) * s;
    const int16_t v = static_cast<int16_t>(1024 + s);
    memcpy(m, &v, 2);
    uint8_t* c = t.data() + IMG_CT_TONE + sizeof(img_tone_curve_t) * s;
    for (int colour = 0; colour < 3; colour++) {
      const uint16_t e = static_cast<uint16_t>(100 + s);
      memcpy(c + 512 * colour + 2 * 64, &e, 2);
    }
    uint8_t* y = t.data() + IMG_CT_RGB2YUV + sizeof(img_rgb_to_yuv_t) * s;
    const int16_t off = static_cast<int16_t>(20 + s);
    memcpy(y + 18, &off, 2);
  }
  return t;
}

void send_start(VP_INT) {
  img_aaa_records_init();
  img_colour_init();
  iq_sets_init();
  img_iq_tables_init();
  static const std::vector<uint8_t> table = styled_table();
  img_load_colour_tables(table.data());
  img_vin_source.source = 1;
  img_kernel_state.mode = IMG_MODE_VIDEO;
  take_colour([] { img_kernel_start(); });
  take_colour([] { img_set_colour_style(2); });
  take_colour([] { img_kernel_start(); });
  take_colour([] { img_set_colour_style(7); });
}

TEST(ImageKernelDsp, APreviewStartSendsTheTablesPictureAndAColourStyleItsOwn) {
  g_colour_sent.clear();
  dsp_fixture_boot(send_start);
  drv_run_ms(2000);
  ASSERT_EQ(g_colour_sent.size(), 4u);
  struct want {
    const char* name;
    int style;
  };
  const want cases[] = {{"the start", 0}, {"style 2", 2}, {"a start keeps the style", 2}, {"style 7 is 0", 0}};
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].name);
    const colour_sent& got = g_colour_sent[i];
    ASSERT_EQ(got.matrix.size(), 4u);
    EXPECT_EQ(got.matrix[0], uint32_t{1024u + cases[i].style}) << "the style's matrix, red from red";
    ASSERT_EQ(got.conversion.size(), 6u);
    EXPECT_EQ(got.conversion[0] & 0x1fff, static_cast<uint32_t>(img_table_rgb2yuv[0].matrix_values[0]))
        << "the BT.601 Y row";
    EXPECT_EQ(got.conversion[4] >> 16, 20u + cases[i].style) << "the style's Y offset";
    EXPECT_EQ(got.curve_at_64, 100 + cases[i].style);
  }
  uint8_t style = 9;
  EXPECT_EQ(img_get_colour_style(&style), 0);
  EXPECT_EQ(style, 0);
  EXPECT_EQ(img_get_colour_style(nullptr), -1);
}

}   // namespace

namespace {

// The black level in the video input's registers: by quad place in the order of the image-format
// record's pattern (0 both flips, 1 none, 2 the vertical flip, 3 the horizontal one, another zeros),
// read back in channel order; the mode's offsets on it; a preview's start sends the level asked for
// last.
struct black_seen {
  std::string what;
  std::array<int, 4> regs, channels;
};
std::vector<black_seen> g_black;

std::array<int, 4> black_regs() {
  std::array<int, 4> r{};
  for (uint32_t k = 0; k < 4; k++) {
    uint32_t v = vin_model_reg(VIN_BLACK_LEVEL + 4 * k) & 0x7fff;
    r[k] = v & 0x4000 ? static_cast<int>(v) - 0x8000 : static_cast<int>(v);
  }
  return r;
}
void see_black(const std::string& what) {
  int16_t ch[4] = {};
  img_get_black_level_regs(ch);
  g_black.push_back({what, black_regs(), {ch[0], ch[1], ch[2], ch[3]}});
}

// The record's video and still levels set, then a zero level applied in the mode.
void with_levels(int16_t video, int16_t still, uint8_t mode, const char* what) {
  uint8_t rec[IMG_BLACK_REC_BYTES] = {};
  memcpy(rec + 4, &video, 2);
  memcpy(rec + 24, &still, 2);
  img_set_black_level(rec);
  img_kernel_state.mode = mode;
  static const int16_t zero[4] = {};
  img_apply_black_level(zero);
  see_black(what);
}

void send_black(VP_INT) {
  dsp_start_sensor(18, 120, 320, 240);
  img_black_init();
  img_kernel_state.mode = IMG_MODE_VIDEO;
  static const int16_t level[4] = {-10, -20, -30, -40};
  for (uint8_t p : {0, 1, 2, 3, 5}) {
    img_black.pattern = p;
    img_apply_black_level(level);
    see_black("pattern " + std::to_string(p));
  }
  img_black.pattern = 1;
  with_levels(100, 50, IMG_MODE_VIDEO, "the video offset");
  with_levels(100, 50, IMG_MODE_STILL, "the still offset");
  uint8_t got[IMG_BLACK_REC_BYTES] = {};
  img_get_black_level(got);
  g_black.push_back({"read", {got[4], got[24], 0, 0}, {}});
  with_levels(0, 50, IMG_MODE_STILL, "a video level of 0 clears the still offset too");
  img_kernel_state.mode = IMG_MODE_VIDEO;
  img_apply_black_level(level);
  const uint16_t cleared[4] = {};
  vin_set_channel_values(cleared);
  img_vin_source.source = 1;
  img_kernel_start();
  see_black("a start");
}

TEST(ImageKernelDsp, TheBlackLevelGoesToTheRegistersByTheSensorsPattern) {
  g_black.clear();
  dsp_fixture_boot(send_black);
  drv_run_ms(3000);
  const std::array<int, 4> level = {-10, -20, -30, -40};
  const std::vector<black_seen> want = {
      {"pattern 0", {-40, -30, -20, -10}, level},
      {"pattern 1", level, level},
      {"pattern 2", {-30, -40, -10, -20}, level},
      {"pattern 3", {-20, -10, -40, -30}, level},
      {"pattern 5", {}, {}},
      {"the video offset", {100, 100, 100, 100}, {100, 100, 100, 100}},
      {"the still offset", {50, 50, 50, 50}, {50, 50, 50, 50}},
      {"read", {100, 50, 0, 0}, {}},
      {"a video level of 0 clears the still offset too", {}, {}},
      {"a start", {}, level},   // in the sensor's pattern, whichever it reports
  };
  ASSERT_EQ(g_black.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    SCOPED_TRACE(want[i].what);
    if (want[i].what != "a start") {
      EXPECT_EQ(g_black[i].regs, want[i].regs);
    }
    EXPECT_EQ(g_black[i].channels, want[i].channels);
  }
  EXPECT_EQ(img_apply_black_level(nullptr), -1);
  EXPECT_EQ(img_set_black_level(nullptr), -1);
  EXPECT_EQ(img_get_black_level(nullptr), -1);
}

}   // namespace

namespace {

// The lens shading as the DSP takes it: the mode's record kept, the current mode's sent with its grid
// over the capture window (1280 x 720 in tiles of 128: 11 x 7 corners), the DSP's own copies of the
// tables; the model then shades; the enable switch sends the current record; a preview's start sends
// an enabled one; a table outside DRAM is refused.
constexpr uint32_t VIGNETTE = 0x2003;
struct shading_sent {
  std::string what;
  int result;
  std::vector<uint32_t> words;
  bool model_on;
};
std::vector<shading_sent> g_shading;
std::vector<uint8_t> g_first_table;   // the red table the DSP was pointed at first

void send_shading_case(const std::string& what, int (*entry)()) {
  dsp_cmd_batch_begin();
  int r = entry();
  std::vector<uint32_t> w = pending_words(VIGNETTE, 6);
  dsp_cmd_batch_end();
  dly_tsk(80);
  if (g_first_table.empty() && w.size() == 6) {
    const auto* t = static_cast<const uint8_t*>(dram_ptr(w[1] | 0xc0000000u));
    g_first_table.assign(t, t + IMG_SHADING_TABLE_BYTES);
  }
  g_shading.push_back({what, r, w, dsp_picture_vignette_on()});
}

img_shading_rec_t g_shading_rec;

void send_shading(VP_INT) {
  dsp_start_sensor(2, 0, 1280, 720);
  vin_set_capture_window(0, 0, 1279, 719);
  img_shading_init();
  VP mem = nullptr;
  get_mpl(MEM_POOL_CACHED, 4 * IMG_SHADING_TABLE_BYTES, &mem);
  auto* tables = static_cast<uint8_t*>(mem);
  memset(tables, 0x80, 4 * IMG_SHADING_TABLE_BYTES);
  memset(tables, 192, IMG_SHADING_TABLE_BYTES);   // red 1.5
  g_shading_rec = {1, 3, 0, 0, 0, {}, {}};
  for (uint32_t i = 0; i < 4; i++) g_shading_rec.gain[i] = dram_phys(tables + i * IMG_SHADING_TABLE_BYTES);
  img_kernel_state.mode = IMG_MODE_VIDEO;
  send_shading_case("the video record in the video mode",
                    [] { return img_set_lens_shading(IMG_MODE_VIDEO, &g_shading_rec); });
  send_shading_case("the still record is kept", [] { return img_set_lens_shading(IMG_MODE_STILL, &g_shading_rec); });
  send_shading_case("switched off", [] { return img_set_lens_shading_enable(0); });
  send_shading_case("a start while off", [] {
    img_start_lens_shading();
    return 0;
  });
  send_shading_case("switched on", [] { return img_set_lens_shading_enable(1); });
  send_shading_case("a start while on", [] {
    img_start_lens_shading();
    return 0;
  });
  send_shading_case("a table outside DRAM", [] {
    img_shading_rec_t bad = g_shading_rec;
    bad.gain[2] = DRAM_BASE + DRAM_SIZE - 1024;
    return img_set_lens_shading(IMG_MODE_VIDEO, &bad);
  });
}

TEST(ImageKernelDsp, TheLensShadingOfTheCurrentModeGoesToTheDspsVignetteCompensation) {
  g_shading.clear();
  g_first_table.clear();
  dsp_fixture_boot(send_shading);
  drv_run_ms(3000);
  struct want {
    const char* what;
    int result;
    int enable;   // -1: nothing sent
    bool model_on;
  } cases[] = {{"the video record in the video mode", 0, 1, true},
               {"the still record is kept", 0, -1, true},
               {"switched off", 0, 0, false},
               {"a start while off", 0, -1, false},
               {"switched on", 0, 1, true},
               {"a start while on", 0, 1, true},
               {"a table outside DRAM", -1, -1, true}};
  ASSERT_EQ(g_shading.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) {
    const want& c = cases[i];
    SCOPED_TRACE(c.what);
    EXPECT_EQ(g_shading[i].result, c.result);
    EXPECT_EQ(g_shading[i].model_on, c.model_on);
    if (c.enable < 0) {
      EXPECT_TRUE(g_shading[i].words.empty());
      continue;
    }
    ASSERT_EQ(g_shading[i].words.size(), 6u);
    EXPECT_EQ(g_shading[i].words[0], static_cast<uint32_t>(c.enable) | 3u << 8 | 11u << 16 | 7u << 24)
        << "enable, the 128-pixel tiles, 11 x 7 corners";
    EXPECT_NE(g_shading[i].words[1], g_shading_rec.gain[0] & 0x3fffffffu) << "the DSP reads its own copy";
  }
  ASSERT_EQ(g_first_table.size(), IMG_SHADING_TABLE_BYTES);
  EXPECT_EQ(g_first_table[0], 192);
  EXPECT_EQ(img_shading.still.enable, 1);
  EXPECT_EQ(img_set_lens_shading(IMG_MODE_VIDEO, nullptr), -1);
}

}   // namespace

namespace {

// The lens-shading tables between the packed layout and the DSP's rows of 20, and re-laid for a flip:
// a 3 x 2 grid whose entry at (x, y) of table t is 10 t + 3 y + x + 1.
struct layout_seen {
  int copy_in, copy_out, flip_v, flip_h, bad_flip, bad_direction, too_many_rows;
  std::vector<uint8_t> dsp_red, back_red, flipped_v[4], flipped_h_red;
};
layout_seen g_layout;

std::vector<uint8_t> first(const img_shading_rec_t& r, int t, size_t n) {
  const auto* p = static_cast<const uint8_t*>(dram_ptr(r.gain[t]));
  return std::vector<uint8_t>(p, p + n);
}

void send_layout(VP_INT) {
  VP mem = nullptr;
  get_mpl(MEM_POOL_CACHED, 12 * IMG_SHADING_TABLE_BYTES, &mem);
  auto* m = static_cast<uint8_t*>(mem);
  memset(m, 0xee, 12 * IMG_SHADING_TABLE_BYTES);
  auto rec_at = [&](int first_table) {
    img_shading_rec_t r = {1, 3, 3, 2, 5, {}, {}};
    for (int t = 0; t < 4; t++) r.gain[t] = dram_phys(m + (first_table + t) * IMG_SHADING_TABLE_BYTES);
    return r;
  };
  img_shading_rec_t packed = rec_at(0), dsp = rec_at(4), back = rec_at(8);
  for (int t = 0; t < 4; t++)
    for (int y = 0; y < 2; y++)
      for (int x = 0; x < 3; x++)
        m[t * IMG_SHADING_TABLE_BYTES + 3 * y + x] = static_cast<uint8_t>(10 * t + 3 * y + x + 1);
  dsp.columns = dsp.rows = 0;
  layout_seen& s = g_layout;
  s.copy_in = img_copy_lens_shading(0, &packed, &dsp);
  s.dsp_red = first(dsp, 0, 24);
  s.copy_out = img_copy_lens_shading(1, &dsp, &back);
  s.back_red = first(back, 0, 8);
  s.flip_v = img_flip_lens_shading(1, &dsp, 1);
  for (int t = 0; t < 4; t++) s.flipped_v[t] = first(dsp, t, 23);
  s.flip_h = img_flip_lens_shading(0, &back, 2);
  s.flipped_h_red = first(back, 0, 6);
  s.bad_flip = img_flip_lens_shading(0, &back, 4);
  s.bad_direction = img_copy_lens_shading(2, &packed, &dsp);
  img_shading_rec_t tall = packed;
  tall.rows = 200;   // 200 rows of 20 leave the 2048-byte tables
  s.too_many_rows = img_copy_lens_shading(0, &tall, &dsp);
}

TEST(ImageKernelDsp, LensShadingTablesChangeLayoutAndFlip) {
  dsp_fixture_boot(send_layout);
  drv_run_ms(500);
  const layout_seen& s = g_layout;
  EXPECT_EQ(s.copy_in, 0);
  std::vector<uint8_t> want_dsp(24, 0);
  for (int x = 0; x < 3; x++) {
    want_dsp[x] = static_cast<uint8_t>(x + 1);
    want_dsp[20 + x] = static_cast<uint8_t>(4 + x);
  }
  EXPECT_EQ(s.dsp_red, want_dsp) << "rows 20 apart, the rest zero";
  EXPECT_EQ(s.copy_out, 0);
  EXPECT_EQ(s.back_red, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 0, 0})) << "packed again, the rest zero";
  EXPECT_EQ(s.flip_v, 0);
  EXPECT_EQ(std::vector<uint8_t>(s.flipped_v[0].begin(), s.flipped_v[0].begin() + 3), (std::vector<uint8_t>{4, 5, 6}))
      << "the rows in reverse";
  EXPECT_EQ(s.flipped_v[1][0], 24) << "the even lines' green takes the odd lines'";
  EXPECT_EQ(s.flipped_v[2][0], 14);
  EXPECT_EQ(s.flip_h, 0);
  EXPECT_EQ(s.flipped_h_red, (std::vector<uint8_t>{3, 2, 1, 6, 5, 4})) << "each row in reverse";
  EXPECT_EQ(s.bad_flip, -1);
  EXPECT_EQ(s.bad_direction, -1);
  EXPECT_EQ(s.too_many_rows, -1);
}

}   // namespace

namespace {

// The shading tables at their levels: a 6 x 5 grid of 10 y + x (+ 50 for each further channel) handed
// over at each level the header can name, the coarser levels built by 2 x 2 and 4 x 4 means whose
// blocks start one (two) points before 2j (4j) and keep inside the grid at its edges.
struct shading_case {
  const char* what;
  uint8_t kind, level;
  uint16_t a, b;   // the header's u16 at 13 and 15
  bool outside;    // channel 2's grid outside DRAM
  int result;
  uint8_t kind_code, header_level;
  std::vector<uint8_t> dims;   // width, height of levels 1-3
};
const shading_case SHADING_CASES[] = {
    {"level 1 grids, both coarser built", 0, 0, 300, 200, false, 0, 3, 0, {6, 5, 4, 3, 3, 2}},
    {"kind 3 takes them a level coarser", 3, 0, 300, 200, false, 0, 2, 0, {0, 0, 6, 5, 3, 2}},
    {"level byte 1", 0, 1, 150, 100, false, 0, 2, 1, {0, 0, 6, 5, 3, 2}},
    {"level byte 2 counts as 3", 0, 2, 60, 40, false, 0, 2, 3, {0, 0, 0, 0, 6, 5}},
    {"kind 3 past the coarsest holds none", 3, 2, 60, 40, false, 0, 0, 3, {0, 0, 0, 0, 0, 0}},
    {"a grid outside DRAM is refused", 0, 0, 300, 200, true, -1, 0, 3, {0, 0, 0, 0, 0, 0}},
    {"a built level past its buffer is refused", 0, 0, 65535, 200, false, -1, 0, 3, {0, 0, 0, 0, 0, 0}},
};
struct shading_seen {
  int result;
  uint8_t kind_code, header_level;
  std::vector<uint8_t> dims;
  std::vector<uint8_t> level2_red, level3_red, level3_blue;
};
std::vector<shading_seen> g_levels;

std::vector<uint8_t> grid_of(int level, int channel) {
  const img_shading_levels_t& s = img_shading_levels;
  const uint8_t* g = s.grid[level][channel];
  return std::vector<uint8_t>(g, g + s.width[level] * s.height[level]);
}

void send_shading_tables(VP_INT) {
  VP mem = nullptr;
  get_mpl(MEM_POOL_CACHED, 4 * 30, &mem);
  auto* m = static_cast<uint8_t*>(mem);
  for (int c = 0; c < 4; c++)
    for (int y = 0; y < 5; y++)
      for (int x = 0; x < 6; x++) m[30 * c + 6 * y + x] = static_cast<uint8_t>(10 * y + x + 50 * c);
  for (const shading_case& c : SHADING_CASES) {
    img_shading_levels = img_shading_levels_t{};
    img_shading_tables_req_t req{1, c.kind, 6, 5, 7, {}, {}};
    for (int k = 0; k < 4; k++) req.grid[k] = dram_phys(m + 30 * k);
    if (c.outside) req.grid[2] = DRAM_BASE + DRAM_SIZE - 10;
    uint8_t header[IMG_SHADING_HEADER_BYTES] = {c.level};
    memcpy(header + 13, &c.a, 2);
    memcpy(header + 15, &c.b, 2);
    shading_seen seen;
    seen.result = img_set_shading_tables(&req, header);
    const img_shading_levels_t& s = img_shading_levels;
    seen.kind_code = s.kind_code;
    seen.header_level = s.header[0];
    for (int k = 0; k < 3; k++) {
      seen.dims.push_back(s.width[k]);
      seen.dims.push_back(s.height[k]);
    }
    seen.level2_red = grid_of(1, 0);
    seen.level3_red = grid_of(2, 0);
    seen.level3_blue = grid_of(2, 3);
    g_levels.push_back(seen);
  }
}

TEST(ImageKernelDsp, ShadingTablesKeepTheirLevelAndBuildTheCoarserOnes) {
  g_levels.clear();
  dsp_fixture_boot(send_shading_tables);
  drv_run_ms(200);
  ASSERT_EQ(g_levels.size(), std::size(SHADING_CASES));
  for (size_t i = 0; i < std::size(SHADING_CASES); i++) {
    const shading_case& c = SHADING_CASES[i];
    const shading_seen& s = g_levels[i];
    SCOPED_TRACE(c.what);
    EXPECT_EQ(s.result, c.result);
    EXPECT_EQ(s.kind_code, c.kind_code);
    if (c.result == 0) EXPECT_EQ(s.header_level, c.header_level);
    EXPECT_EQ(s.dims, c.dims);
  }
  // Level 2 from level 1: 2 x 2 means at columns 0, 1, 3, 4 and rows 0, 1, 3 (10 y0 + x0 + 5);
  // level 3: 4 x 4 means at columns 0, 2, 2 and rows 0, 1 (10 y0 + x0 + 16).
  EXPECT_EQ(g_levels[0].level2_red, (std::vector<uint8_t>{5, 6, 8, 9, 15, 16, 18, 19, 35, 36, 38, 39}));
  EXPECT_EQ(g_levels[0].level3_red, (std::vector<uint8_t>{16, 18, 18, 26, 28, 28}));
  EXPECT_EQ(g_levels[0].level3_blue, (std::vector<uint8_t>{166, 168, 168, 176, 178, 178}));
  // Given as level 2, level 3 is their 2 x 2 means at columns 0, 1, 3 and rows 0, 1 (10 y0 + x0 + 5).
  EXPECT_EQ(g_levels[1].level2_red.size(), 30u);
  EXPECT_EQ(g_levels[1].level3_red, (std::vector<uint8_t>{5, 6, 8, 15, 16, 18}));
  EXPECT_EQ(g_levels[3].level3_red.size(), 30u);
  EXPECT_EQ(g_levels[3].level3_red[29], 45) << "the grids themselves";
}

}   // namespace

namespace {

// The still sequences, a frame at a time, with the recorder and the DSP's encoder played by the test:
// the encoder takes a capture three frames after its request (busy) and is idle with the picture and
// its thumbnail (two more in the JPEG total) the frame after. The GPIO model reports the trigger line.
struct still_event {
  uint32_t step;
  std::string what;
};
struct still_run {
  std::vector<still_event> events;
  uint32_t done_frame = 0;        // the frame of the still's end (0: never)
  uint32_t trigger_high_ms = 0;   // how long the trigger line was high
  std::vector<uint16_t> iso;      // the EXIF record of each picture
  std::string board_lines;        // the board signal lines driven high after it
  // The video input's strobe on the trigger line (the line in its hardware function): each pulse's
  // first and last line counted from its frame's start.
  std::vector<std::string> strobes;
};
struct still_play {
  int busy_at = -1;           // frame the encoder goes busy (-1: no capture pending)
  int never_ready = 0;        // the recorder never takes a still
  int never_done = 0;         // the capture never ends
  bool one_session = false;   // the burst is one capture: the totals go on from picture to picture
  uint32_t frame = 0;
  uint32_t high_since = 0;
  sim_time_t strobe_since = 0;
  std::vector<uint32_t> ask_at;   // frames at which the recorder asks for the still again
  still_run* run = nullptr;
};
still_play g_play;

uint32_t sim_ms() {
  SYSTIM t = 0;
  get_tim(&t);
  return static_cast<uint32_t>(t);
}
void note(const std::string& what) { g_play.run->events.push_back({img_kernel_state.frame_in_mode, what}); }
int32_t play_recorder(mw_cmd_t cmd, uintptr_t a, uintptr_t b) {
  char text[64];
  if (cmd == 0xBA00203F) return g_play.never_ready ? -1 : 0;
  if (cmd == 0xBA00202C) {
    const uint32_t* w = reinterpret_cast<const uint32_t*>(b);
    snprintf(text, sizeof text, "capture {%u, %u}", w[0], w[1]);
    g_play.busy_at = static_cast<int>(g_play.frame) + 3;
  } else if (cmd == 0xBA000005) {
    snprintf(text, sizeof text, "0x%08X {0x%08X, %u}", cmd, static_cast<unsigned>(a), static_cast<unsigned>(b));
  } else if (cmd == 0xBA002032) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(b);
    snprintf(text, sizeof text, "0x%08X {%u, %u}", cmd, p[0], p[IMG_RAW_CAPTURE_PARAMS_BYTES - 1]);
  } else {
    snprintf(text, sizeof text, "0x%08X", cmd);
  }
  note(text);
  return 0;
}
// The line of the sensor's frame at time t (the latest frame start's line time).
double sensor_line_at(sim_time_t t) {
  const ov5653_frame_info f = ov5653_model_frame();
  const double line_ns = static_cast<double>(f.period) / (f.vts + f.extra_lines);
  return static_cast<double>(t - f.start) / line_ns;
}
// The trigger line as software drives it, or as the video input's strobe does (a pulse flash gives it
// to its hardware function).
void trigger_level(int pin, bool level, void*) {
  if (gpio_model_is_hw_function(pin)) {
    if (level) {
      g_play.strobe_since = sim_now();
    } else if (g_play.strobe_since) {
      char text[48];
      snprintf(text, sizeof text, "lines %ld-%ld", std::lround(sensor_line_at(g_play.strobe_since)),
               std::lround(sensor_line_at(sim_now())));
      g_play.run->strobes.push_back(text);
      g_play.strobe_since = 0;
    }
    return;
  }
  if (!gpio_model_is_output(pin)) return;
  if (level) {
    g_play.high_since = sim_ms();
    note("trigger high");
  } else if (g_play.high_since) {
    g_play.run->trigger_high_ms += sim_ms() - g_play.high_since;
    g_play.high_since = 0;
  }
}
// The board's signal lines of the type-4 electronic still that are outputs driven high.
std::string board_lines() {
  std::string lines;
  for (int pin : {41, 57})
    if (gpio_model_is_output(pin) && gpio_model_pin_level(pin))
      lines += (lines.empty() ? "" : " ") + std::to_string(pin);
  return lines;
}
// The DSP's encode message of this frame.
void play_encoder() {
  dsp_enc_msg_t& m = dsp_enc_msg;
  if (g_play.busy_at < 0 || g_play.never_done) return;
  if (static_cast<int>(g_play.frame) == g_play.busy_at) {
    m.encode_op_mode = RJPEG_MODE;
    m.state = 1;
    if (!g_play.one_session) m.total_pic_encoded_jpeg_mode = m.total_thumbnail_encoded_jpeg_mode = 0;
  } else if (static_cast<int>(g_play.frame) == g_play.busy_at + 1) {
    m.state = 0;
    m.total_pic_encoded_jpeg_mode++;
    m.total_thumbnail_encoded_jpeg_mode++;
    // As the DSP keeps them: every raw picture in the one raw buffer, told apart by its counter.
    m.raw_pic_addr = 0x100000;
    dsp_ctl.raw_pic_count++;
    g_play.busy_at = -1;
  }
}

struct still_case {
  const char* name;
  uint8_t type;
  uint8_t flash;
  std::vector<still_event> want;
  uint32_t done_frame;
  uint32_t trigger_high_ms;        // about 2 ticks for a GPIO flash
  int32_t board = 0;               // the system's board id during the still
  uint32_t clock = 0;              // the core clock (0: the board's)
  sensor_eshutter_entry entry{};   // the sensor's electronic-shutter entries (this sensor's are zeros)
  // The strobe's pulses (with the frames a sensor frame apart): the pulse flash over the entry's line
  // (0 on this sensor; moved by the flash offset) for 1, 2 or 13 lines by the flash byte.
  std::vector<std::string> strobes{};
};

void set_sensor_type(uint8_t type) {
  sensor_status_t st{};
  sensor_get_status(&st);
  st.header[1] = type;
  sensor_set_status(&st);
}

// A still from mode 4's first frame to its end (or max frames), its frames frame_ms apart (from 3 ms
// after one of the sensor's frame starts with after_frame_start).
still_run take_still(uint8_t type, uint8_t flash, uint16_t flags, uint32_t max_frames, int never_ready = 0,
                     int never_done = 0, std::vector<uint32_t> ask_at = {}, uint32_t frame_ms = 1,
                     bool after_frame_start = false) {
  still_run run;
  g_play = still_play{};
  g_play.ask_at = ask_at;
  g_play.run = &run;
  g_play.never_ready = never_ready;
  g_play.never_done = never_done;
  set_sensor_type(type);
  for (img_exposure_rec& e : img_still_result.entry) e.flash = flash;
  dsp_enc_msg = dsp_enc_msg_t{};
  dsp_enc_msg.encode_op_mode = VIDEO_MODE;
  img_kernel_state.mode = img_kernel_state.next_mode = IMG_MODE_STILL;
  img_kernel_state.still_flags = flags;
  img_kernel_state.frame_in_mode = 0;
  img_still_timing = img_still_timing_t{};
  if (after_frame_start) {
    for (uint64_t f = ov5653_model_frames(); ov5653_model_frames() == f;) dly_tsk(1);
    dly_tsk(3);
  }
  for (uint32_t f = 1; f <= max_frames; f++) {
    g_play.frame = f;
    play_encoder();
    img_kernel_state.frame_in_mode++;
    if (img_still_vsync()) {
      run.done_frame = f;
      break;
    }
    for (uint32_t a : g_play.ask_at)
      if (a == f) img_set_mode(IMG_MODE_STILL, flags);
    dly_tsk(frame_ms);
  }
  for (uint32_t i = 0; i < IMG_STILL_PICTURES; i++) {
    exif_image_info_t x{};
    if (img_get_still_exif(i, &x) == 0) run.iso.push_back(x.iso_speed);
  }
  return run;
}

// A burst through the kernel's frame handler with the video mode asked for at a frame (the recorder
// cutting the burst short); done_frame: the frame the kernel is back in the video mode.
int play_jpeg_stop() {
  note("JPEG stop");
  return 0;
}
still_run take_burst_cut_short(uint32_t video_at, bool one_session) {
  still_run run;
  g_play = still_play{};
  g_play.run = &run;
  g_play.one_session = one_session;
  set_sensor_type(28);
  for (img_exposure_rec& e : img_still_result.entry) e.flash = 0;
  dsp_enc_msg = dsp_enc_msg_t{};
  dsp_enc_msg.encode_op_mode = VIDEO_MODE;
  img_kernel_state.mode = img_kernel_state.next_mode = IMG_MODE_STILL;
  img_kernel_state.still_flags = 0x09;
  img_kernel_state.frame_in_mode = 0;
  img_kernel_state.raw_target = 0;
  img_still_timing = img_still_timing_t{};
  img_still_io = {play_recorder, img_dsp_timer_mode, play_jpeg_stop};
  for (uint32_t f = 1; f <= 60; f++) {
    g_play.frame = f;
    play_encoder();
    if (f == video_at) img_set_mode(IMG_MODE_VIDEO, 0);
    img_aaa_frame_handler(img_kernel_state.last_frame);
    if (img_kernel_state.mode == IMG_MODE_VIDEO) {
      run.done_frame = f;
      break;
    }
    dly_tsk(1);
  }
  img_still_io = {play_recorder};
  return run;
}

std::vector<still_case> g_still_cases;
std::vector<still_run> g_still_runs;
still_run g_burst, g_never_ready, g_never_done, g_cut_after, g_cut_now;
std::string g_burst_told;
uint8_t g_burst_total;
sensor_status_t g_status_before;
bool g_stills_done;

void run_stills(VP_INT) {
  hmsg_init();
  sensor_init(0);
  sensor_get_status(&g_status_before);
  dsp_set_op_mode(ENCODE_MODE);
  img_still_io = {play_recorder};
  img_exposure_io_default();
  gpio_model_on_level(sensor_board_trigger_gpio(), trigger_level, nullptr);
  const int32_t board = mw_registry.startup_mode;
  const uint32_t clock = rct_get_core_freq();
  for (const still_case& c : g_still_cases) {
    mw_registry.startup_mode = c.board;
    rct_set_core_freq(c.clock ? c.clock : clock);
    for (sensor_eshutter_entry& e : sensor_state.eshutter) e = c.entry;
    for (uint32_t pin : {41u, 57u}) {
      gpio_clr(pin);
      gpio_set_func(pin, GPIO_FUNC_SW_INPUT);
    }
    // The stills whose strobe is judged run a sensor frame a frame, so that their armed frames hold
    // frame starts; the others a millisecond a frame.
    g_still_runs.push_back(take_still(c.type, c.flash, 1, 40, 0, 0, {}, c.strobes.empty() ? 1 : 34));
    g_still_runs.back().board_lines = board_lines();
  }
  rct_set_core_freq(clock);
  for (sensor_eshutter_entry& e : sensor_state.eshutter) e = {};
  mw_registry.startup_mode = board;
  // A burst of three bracketed pictures: the exposure entries one doubling of gain apart.
  img_aaa.running[IMG_AE] = 1;
  sensor_agc_info_t agc{};
  sensor_get_agc_info(&agc);
  const uint16_t g0 = agc.unity_index;
  for (int i = 0; i < 3; i++)
    img_still_result.entry[i] = {100, 1000, static_cast<uint16_t>(g0 - i * agc.per_doubling), 0, 1024, 0, 0, 0};
  // The burst record names three pictures; the recorder hears the count.
  const uint8_t burst_record[IMG_BURST_RECORD_BYTES] = {3, 0xe0, 0, 0x20};
  still_run told;
  g_play = still_play{};
  g_play.run = &told;
  img_set_burst_record(burst_record);
  g_burst_told = told.events.size() == 1 ? told.events[0].what : "";
  g_burst_total = img_kernel_state.burst_total;
  // The recorder asks for the second and third pictures (from its state 3) while the kernel takes
  // them: each is told the still mode is there, and the burst goes on.
  img_vin_source.source = 1;
  g_burst = take_still(28, 0, 0x09, 60, 0, 0, {10, 18});
  // The video mode asked for at the second picture's step 3: that picture is the last. At the third
  // picture's step 3 of a burst the encoder codes as one capture (two pictures in its total): it is
  // stopped and the still ends there.
  g_cut_after = take_burst_cut_short(11, false);
  g_cut_now = take_burst_cut_short(19, true);
  img_vin_source.source = 0;
  img_burst_record_init();
  img_still_result = img_still_result_t{};
  g_never_ready = take_still(28, 0, 1, 400, 1, 0);
  g_never_done = take_still(28, 0, 1, 400, 0, 1);
  g_play = still_play{};
  sensor_set_status(&g_status_before);
  img_still_io_default();
  g_stills_done = true;
}

TEST(ImageStill, EachSensorTypesSequenceAsksTheRecorderAndFiresItsFlashOnItsOwnSteps) {
  g_still_cases = {
      {"type 28, no flash: kind 1 at step 4, the still reached at 5, done when the encoder is idle",
       28,
       0,
       {{4, "capture {1, 0}"}, {5, "0xBA000045"}},
       8,
       0},
      {"type 28, flash byte 51: the GPIO flash at step 6",
       28,
       51,
       {{4, "capture {1, 0}"}, {5, "0xBA000045"}, {6, "trigger high"}},
       8,
       2},
      {"type 28, flash byte 50: a pulse flash, kind 2, no GPIO pulse",
       28,
       50,
       {{4, "capture {2, 0}"}, {5, "0xBA000045"}},
       8,
       0},
      {"type 16, flash byte 51: kind 1, the GPIO flash at step 5",
       16,
       51,
       {{4, "capture {1, 0}"}, {5, "0xBA000045"}, {5, "trigger high"}},
       8,
       2},
      {"type 6: kind 0, no flash, the preview flag at the end",
       6,
       51,
       {{4, "capture {0, 0}"}, {5, "0xBA000045"}, {8, "0xBA00202D"}},
       8,
       0},
      {"type 13, flash byte 51: kind 1, GPIO flash at step 6, the preview flag at the end",
       13,
       51,
       {{4, "capture {1, 0}"}, {5, "0xBA000045"}, {6, "trigger high"}, {8, "0xBA00202D"}},
       8,
       2},
      {"type 24: no member, the still ends at once", 24, 0, {{1, "0xBA000045"}}, 1, 0},
      {"type 4 on board 0x302: kind 1, the board's signal on line 41",
       4,
       0,
       {{4, "capture {1, 0}"}, {5, "0xBA000045"}},
       8,
       0,
       0x302},
      {"type 4 on board 0x303: the signal on line 57", 4, 0, {{4, "capture {1, 0}"}, {5, "0xBA000045"}}, 8, 0, 0x303},
      {"type 4 on another board: no signal", 4, 0, {{4, "capture {1, 0}"}, {5, "0xBA000045"}}, 8, 0, 0x301},
      {"type 4, flash byte 1 (the pulse flash), 216 MHz: kind 2 at step 3, the signal at the end",
       4,
       1,
       {{3, "capture {2, 0}"}, {5, "0xBA000045"}},
       8,
       0,
       0x303,
       216000000,
       {},
       {"lines 0-1"}},
      {"type 4, flash byte 2, 180 MHz: kind 2 at step 4",
       4,
       2,
       {{4, "capture {2, 0}"}, {5, "0xBA000045"}},
       8,
       0,
       0x303,
       180000000,
       {},
       {"lines 0-2"}},
      {"type 4, flash byte 30, the entry's line before the mode's first: kind 2 at step 1",
       4,
       30,
       {{1, "capture {2, 0}"}, {5, "0xBA000045"}},
       8,
       0,
       0x302,
       216000000,
       {1, 0, 10, 20},
       {"lines 10-23"}},
      {"type 7, flash byte 1: the type-4 pulse-flash skeleton",
       7,
       1,
       {{3, "capture {2, 0}"}, {5, "0xBA000045"}},
       8,
       0,
       0,
       216000000,
       {},
       {"lines 0-1"}},
      {"type 7, no flash on board 0x303: the electronic skeleton, no signal",
       7,
       0,
       {{4, "capture {1, 0}"}, {5, "0xBA000045"}},
       8,
       0,
       0x303},
  };
  g_still_runs.clear();
  dsp_fixture_options opt;
  opt.boot = false;
  opt.drivers = true;
  g_stills_done = false;
  dsp_fixture_boot(run_stills, opt);
  for (int i = 0; i < 400 && !g_stills_done; i++) drv_run_ms(100);
  ASSERT_TRUE(g_stills_done);
  ASSERT_EQ(g_still_runs.size(), g_still_cases.size());
  for (size_t i = 0; i < g_still_cases.size(); i++) {
    const still_case& c = g_still_cases[i];
    const still_run& r = g_still_runs[i];
    SCOPED_TRACE(c.name);
    std::vector<std::string> got, want;
    for (const still_event& e : r.events) got.push_back(std::to_string(e.step) + " " + e.what);
    for (const still_event& e : c.want) want.push_back(std::to_string(e.step) + " " + e.what);
    EXPECT_EQ(got, want);
    EXPECT_EQ(r.done_frame, c.done_frame);
    EXPECT_NEAR(r.trigger_high_ms, c.trigger_high_ms, 1);
    EXPECT_EQ(r.board_lines, c.type != 4 ? "" : c.board == 0x302 ? "41" : c.board == 0x303 ? "57" : "");
    // As many pulses as the armed frames held frame starts, each over the same lines.
    std::vector<std::string> strobes = r.strobes;
    strobes.erase(std::unique(strobes.begin(), strobes.end()), strobes.end());
    EXPECT_EQ(strobes, c.strobes);
  }
  EXPECT_EQ(dsp_prints_with("One more raw captured").size(), 14u + 3u + 2u + 2u)
      << "once a picture (fourteen stills, a burst of three, two bursts cut short after two)";
  EXPECT_EQ(dsp_prints_with("mt9p401_e_shutter_with_flash is INVALID!!!!").size(), 1u) << "type 7's";
  EXPECT_EQ(dsp_prints_with("mt9p001_e_shutter_with_flash is INVALID!!!!").size(), 2u)
      << "the two pulse-flash stills on this sensor's zero entries";

  // The burst: three requests, each picture its steps 1 to 8 (the still ends at frame 24), ISO one
  // doubling apart.
  std::vector<uint32_t> requests;
  for (const still_event& e : g_burst.events)
    if (e.what.rfind("capture", 0) == 0) requests.push_back(e.step);
  EXPECT_EQ(requests, (std::vector<uint32_t>{4, 4, 4}));
  EXPECT_EQ(g_burst.done_frame, 24u) << "the recorder's requests for its later pictures start nothing again";
  EXPECT_EQ(g_burst_told, "0xBA000005 {0xBA008006, 3}");
  EXPECT_EQ(g_burst_total, 3);
  std::vector<uint32_t> reached;
  for (const still_event& e : g_burst.events)
    if (e.what == "0xBA000045") reached.push_back(e.step);
  EXPECT_EQ(reached, (std::vector<uint32_t>{5, 2, 2})) << "the still's own at step 5, then one a request";
  ASSERT_EQ(g_burst.iso.size(), 3u);
  EXPECT_NEAR(g_burst.iso[1], 2.0 * g_burst.iso[0], 0.1 * g_burst.iso[0]);
  EXPECT_NEAR(g_burst.iso[2], 2.0 * g_burst.iso[1], 0.1 * g_burst.iso[1]);

  // A burst cut short by the video mode: the picture under way is the last, or with two coded, none
  // more; the still ends as its sequence ends (the recorder told the still mode was reached).
  auto seen = [](const still_run& r) {
    std::vector<std::string> got;
    for (const still_event& e : r.events)
      if (e.what != "0xBA000045") got.push_back(std::to_string(e.step) + " " + e.what);
    return got;
  };
  EXPECT_EQ(seen(g_cut_after), (std::vector<std::string>{"4 capture {1, 0}", "4 capture {1, 0}"}));
  EXPECT_EQ(g_cut_after.done_frame, 16u) << "the second picture's end";
  EXPECT_EQ(seen(g_cut_now), (std::vector<std::string>{"4 capture {1, 0}", "4 capture {1, 0}", "3 JPEG stop"}));
  EXPECT_EQ(g_cut_now.done_frame, 19u);
  EXPECT_EQ(dsp_prints_with("still: cut short at picture 3 of 3").size(), 1u);

  // A recorder that never takes the still: the sequence gives up and tells it the still mode is
  // reached, so that its wait ends.
  EXPECT_EQ(g_never_ready.done_frame, 3 + IMG_STILL_ENCODER_WAIT) << "steps 1-3, then step 4 retried";
  ASSERT_FALSE(g_never_ready.events.empty());
  EXPECT_EQ(g_never_ready.events.back().what, "0xBA000045");
  EXPECT_FALSE(dsp_prints_with("the encoder never became ready, given up after 150 frames").empty());
  // A capture whose picture never comes gives up the same way, from step 7.
  EXPECT_EQ(g_never_done.done_frame, 6 + IMG_STILL_PICTURE_WAIT);
  EXPECT_FALSE(dsp_prints_with("the picture never came, given up after 300 frames").empty());
}

}   // namespace

namespace {

// The slow shutter on the sensor model: a request from 30 to 15 frames a second tells the recorder the
// divider at the change's first frame, doubles the sensor's frame period from its apply frame (3: the
// frame length changes and the rate goes down), trades the exposure there (the shutter to 1/15 s, the
// gain down by the same doubling a frame later) and ends at frame 6; a request during the change is
// kept and starts after it; refusals leave the running rate.
struct slow_frame {
  uint16_t frame;
  std::vector<std::string> seen;
  double period_ms;   // the sensor's frame period two frames on
};
std::vector<slow_frame> g_slow_frames;
std::vector<std::string> g_slow_seen;
std::vector<std::pair<std::string, int>> g_slow_requests;
struct slow_decision_case {
  const char* name;
  uint32_t mode_fps;
  int shutter;
  int asked;        // the rate asked (0 none)
  uint8_t target;   // where the slow shutter goes
};
const slow_decision_case SLOW_DECISIONS[] = {
    {"30 fps mode, 1/120 s: 30, the rate it runs at", 30, 1268, 30, 30},
    {"30 fps mode, exactly 1/30 s: 30", 30, 1012, 30, 30},
    {"30 fps mode, a step past 1/30 s: 15", 30, 1011, 15, 15},
    {"30 fps mode, 1/15 s: 15", 30, 884, 15, 15},
    {"30 fps mode, past 1/15 s: nothing asked", 30, 883, 0, 30},
    {"60 fps mode, 1/60 s: 60", 60, 1140, 60, 60},
    {"60 fps mode, past 1/60 s: 30", 60, 1139, 30, 30},
    {"50 Hz mode (25 fps): nothing asked", 25, 884, 0, 25},
};
std::vector<std::pair<int, uint8_t>> g_slow_decisions;
bool g_slow_done;

int32_t slow_recorder(mw_cmd_t cmd, uintptr_t, uintptr_t b) {
  const uint32_t* w = reinterpret_cast<const uint32_t*>(b);
  char t[64];
  snprintf(t, sizeof t, "0x%08X {%u, %u}", cmd, w ? w[0] : 0, w ? w[1] : 0);
  g_slow_seen.push_back(t);
  return 0;
}
int slow_shutter_write(int, int i) {
  g_slow_seen.push_back("shutter " + std::to_string(i));
  return 0;
}
int slow_gain_write(int i) {
  g_slow_seen.push_back("gain " + std::to_string(i));
  return 0;
}
int slow_iris_write(int) { return 0; }

double period_ms() { return static_cast<double>(ov5653_model_frame().period) / 1e6; }

// The exposure traded by a change to 15 frames a second and back, from a video exposure of its own:
// it stays the same exposure (the shutter lengthened only as far as the gain comes down: 128 shutter
// steps a doubling, 16 gain steps).
struct slow_trade_case {
  const char* name;
  int16_t shutter;
  uint16_t gain;
  std::vector<std::string> writes;
};
const slow_trade_case SLOW_TRADES[] = {
    {"a bright scene at unity gain keeps its shutter", 1268, 96, {}},
    {"half a doubling of gain to give: the shutter half a doubling longer, which 1/30 s still holds",
     1268,
     88,
     {"shutter 1204", "gain 96"}},
    {"at 1/30 s: 1/15 s and a doubling less gain, and back",
     1012,
     70,
     {"shutter 884", "gain 86", "shutter 1012", "gain 70"}},
};
std::vector<std::vector<std::string>> g_slow_trades;

void run_slow(VP_INT) {
  sensor_init(0);
  dly_tsk(200);
  img_still_io = {slow_recorder};
  img_exposure_io = {slow_shutter_write, slow_gain_write, slow_iris_write};
  img_init_slowshutter();
  img_aaa.exposure[IMG_EXP_VIDEO] = {1000, 1012, 60, 0, 1024, 0, 0, 0};
  auto ask = [](const char* what, uint8_t mode, uint8_t fps) {
    g_slow_requests.push_back({what, img_set_slowshutter(mode, fps)});
  };
  ask("30 fps: the rate it runs at", 0, 30);
  ask("12 fps has no step from 30", 0, 12);
  ask("sensor mode 8", 8, 15);
  ask("sensor mode 9", 9, 15);
  const double before = period_ms();
  ask("15 fps", 0, 15);
  for (uint16_t f = 1; f <= 12; f++) {
    g_slow_seen.clear();
    if (f == 2) ask("30 fps during the change: kept", 0, 30);
    img_slowshutter_step();
    slow_frame s{img_slowshutter_state.frame, g_slow_seen, 0};
    dly_tsk(140);   // two frames at 15 a second
    s.period_ms = period_ms() / before;
    g_slow_frames.push_back(s);
  }
  // The trade on other exposures: to 15 frames a second and back, six frames each.
  for (const slow_trade_case& c : SLOW_TRADES) {
    img_init_slowshutter();
    img_aaa.exposure[IMG_EXP_VIDEO] = {1000, c.shutter, c.gain, 0, 1024, 0, 0, 0};
    std::vector<std::string> writes;
    for (uint8_t fps : {15, 30}) {
      img_set_slowshutter(0, fps);
      for (int f = 0; f < 7; f++) {
        g_slow_seen.clear();
        img_slowshutter_step();
        for (const std::string& w : g_slow_seen)
          if (w[0] != '0') writes.push_back(w);
      }
    }
    g_slow_trades.push_back(writes);
  }
  // On a 50 Hz mode 8 frames a second has no step.
  const uint32_t native = sensor_mode_info.frame_rate;
  sensor_mode_info.frame_rate = 50;
  img_init_slowshutter();
  ask("8 fps on a 50 Hz mode", 0, 8);
  ask("25 fps on a 50 Hz mode", 0, 25);
  // The AE's slow shutter: the rate a video shutter needs (the sensor's 1/60, 1/30 and 1/15 s at 1140,
  // 1012 and 884), asked of the slow shutter on a 30 and a 60 frame mode; none on a 50 Hz mode.
  for (const slow_decision_case& c : SLOW_DECISIONS) {
    sensor_mode_info.frame_rate = static_cast<uint16_t>(c.mode_fps);
    img_init_slowshutter();
    const int asked = img_slowshutter_decide(c.shutter);
    g_slow_decisions.push_back({asked, img_slowshutter_req.target_fps});
  }
  sensor_mode_info.frame_rate = native;
  img_init_slowshutter();
  img_still_io_default();
  img_exposure_io_default();
  g_slow_done = true;
}

TEST(ImageSlowShutter, AChangeRunsSixFramesTradesTheExposureAtItsApplyFrameAndKeepsALaterRequest) {
  g_slow_decisions.clear();
  g_slow_frames.clear();
  g_slow_trades.clear();
  g_slow_requests.clear();
  g_slow_done = false;
  dsp_fixture_options opt;
  opt.boot = false;
  opt.drivers = true;
  dsp_fixture_boot(run_slow, opt);
  for (int i = 0; i < 100 && !g_slow_done; i++) drv_run_ms(100);
  ASSERT_TRUE(g_slow_done);
  const std::vector<std::pair<std::string, int>> want_requests = {
      {"30 fps: the rate it runs at", 1},
      {"12 fps has no step from 30", -1},
      {"sensor mode 8", -1},
      {"sensor mode 9", -1},
      {"15 fps", 0},
      {"30 fps during the change: kept", 1},
      {"8 fps on a 50 Hz mode", -1},
      {"25 fps on a 50 Hz mode", 0},
  };
  EXPECT_EQ(g_slow_requests, want_requests);
  ASSERT_EQ(g_slow_decisions.size(), std::size(SLOW_DECISIONS));
  for (size_t i = 0; i < g_slow_decisions.size(); i++) {
    SCOPED_TRACE(SLOW_DECISIONS[i].name);
    EXPECT_EQ(g_slow_decisions[i].first, SLOW_DECISIONS[i].asked);
    EXPECT_EQ(g_slow_decisions[i].second, SLOW_DECISIONS[i].target) << "the rate the slow shutter goes to";
  }
  EXPECT_TRUE(dsp_printed("----- Keep slowshuttter next frame = 30 -----"));
  ASSERT_EQ(g_slow_trades.size(), std::size(SLOW_TRADES));
  for (size_t i = 0; i < g_slow_trades.size(); i++)
    EXPECT_EQ(g_slow_trades[i], SLOW_TRADES[i].writes) << SLOW_TRADES[i].name;
  EXPECT_TRUE(dsp_printed("Not support the frame rate"));
  ASSERT_EQ(g_slow_frames.size(), 12u);
  struct want_frame {
    uint16_t frame;
    std::vector<std::string> seen;
    double period;
  };
  // Frames 7-12: the kept request (30 frames a second) from the frame after the change's end: its
  // first frame at 7, applied at frame 4 of it (the frame length changes, the rate goes up).
  const std::vector<want_frame> want = {
      {1, {"0xBA00202E {1, 2}"}, 1},
      {2, {}, 1},
      {3, {"shutter 884"}, 2},
      {4, {"gain 76"}, 2},
      {5, {}, 2},
      {6, {}, 2},
      {0, {}, 2},
      {1, {"0xBA00202E {1, 1}"}, 2},
      {2, {}, 2},
      {3, {}, 2},
      {4, {"shutter 1012"}, 1},
      {5, {"gain 60"}, 1},
  };
  for (size_t i = 0; i < want.size(); i++) {
    SCOPED_TRACE("step " + std::to_string(i + 1));
    EXPECT_EQ(g_slow_frames[i].frame, want[i].frame);
    EXPECT_EQ(g_slow_frames[i].seen, want[i].seen);
    EXPECT_NEAR(g_slow_frames[i].period_ms, want[i].period, 0.02);
  }
}

}   // namespace

namespace {

// The preflash: a still asked for with the flash flag set goes to mode 3 first; its steps make the
// trigger line an output, fire the flash for its busy-wait (100 x 100 turns) through the trigger line
// at a core clock above 180 MHz or through the flash line's data bit at 180 MHz or less, keep the
// preflash frame's tiles, and the still mode follows with the video exposure back. Through the trigger
// line the pulse comes 31 ticks into its frame, on the board 0x303 30 ticks at flash level 1 and 35 at
// level 2. The DSP's statistics of a picture come IMG_AAA_STATS_DELAY frames later than the block
// before the newest: the tiles kept are those of the picture the flash lit (the fourth, whose block
// the 3A reads at frame 5 + the delay), and the still follows a frame after. The 3A of the preflash
// mode is given the kept tiles.
struct preflash_case {
  const char* name;
  uint32_t clock;
  int32_t board;    // the start-up mode the system gives as the board id
  uint8_t level;    // the still setting's flash byte
  uint32_t frame;   // the frame of the pulse
  double wait_ms;   // from the frame's start to the pulse (-1: not judged)
};
const preflash_case PREFLASH_CASES[] = {
    {"216 MHz, no board id", 216000000, -1, 1, 3, 31},
    {"180 MHz: the data bit", 180000000, -1, 1, 4, -1},
    {"216 MHz, board 0x303, level 1", 216000000, 0x303, 1, 3, 30},
    {"216 MHz, board 0x303, level 2", 216000000, 0x303, 2, 3, 35},
    {"216 MHz, board 0x303, level 3", 216000000, 0x303, 3, 3, 31},
    {"216 MHz, board 0x302, level 2", 216000000, 0x302, 2, 3, 31},
};
constexpr size_t PREFLASH_RUNS = sizeof PREFLASH_CASES / sizeof PREFLASH_CASES[0];
struct preflash_run {
  std::vector<uint8_t> modes;          // the mode after each frame
  std::vector<uint32_t> pulse_frame;   // the frame in which the line went high
  std::vector<double> pulse_us;
  std::vector<double> wait_ms;   // from the frame's start to the line's rise
  std::vector<std::string> writes;
  int kept_picture = -1;   // whose statistics the preflash kept
};
preflash_run g_preflash_runs[PREFLASH_RUNS];
preflash_run* g_preflash_now;
uint32_t g_preflash_frame;
uint64_t g_pulse_start, g_preflash_frame_start;
bool g_preflash_done;

void preflash_level(int pin, bool level, void*) {
  if (!gpio_model_is_output(pin)) return;
  if (level) {
    g_pulse_start = sim_now();
    g_preflash_now->pulse_frame.push_back(g_preflash_frame);
    g_preflash_now->wait_ms.push_back(static_cast<double>(sim_now() - g_preflash_frame_start) / 1e6);
  } else if (g_pulse_start) {
    g_preflash_now->pulse_us.push_back(static_cast<double>(sim_now() - g_pulse_start) / 1000.0);
    g_pulse_start = 0;
  }
}
int preflash_shutter(int, int i) {
  g_preflash_now->writes.push_back("shutter " + std::to_string(i));
  return 0;
}
int preflash_gain(int i) {
  g_preflash_now->writes.push_back("gain " + std::to_string(i));
  return 0;
}
int preflash_iris(int) { return 0; }

// What the 3A's frame callback was given: the AE tiles and the block's next bytes, by mode.
struct stats_seen {
  bool tiles_are_buffer = false, rest_is_frame = false, called = false;
};
stats_seen g_seen_preflash, g_seen_video;
img_aaa_stat_buf_t g_fresh_stats;
void seen_stats(img_aaa_state_t*, img_aaa_result_t*) {
  stats_seen& s = img_kernel_state.mode == IMG_MODE_PREFLASH ? g_seen_preflash : g_seen_video;
  s.called = true;
  s.tiles_are_buffer = memcmp(img_aaa_stats.bytes, img_preflash_buffer, IMG_PREFLASH_BYTES) == 0;
  s.rest_is_frame = memcmp(img_aaa_stats.bytes + IMG_PREFLASH_BYTES, g_fresh_stats.bytes + IMG_PREFLASH_BYTES,
                           sizeof g_fresh_stats.bytes - IMG_PREFLASH_BYTES) == 0;
}
// The per-frame application in the preflash mode and in the video mode, the preflash buffer a pattern
// no frame's tiles have.
void apply_with_preflash_buffer() {
  dsp_set_op_mode(ENCODE_MODE);
  void* raw = nullptr;
  void* block = nullptr;
  get_align_buf(&block, &raw, 0xA00, 32, 0);
  for (uint32_t i = 0; i < 0xA00; i++) static_cast<uint8_t*>(block)[i] = static_cast<uint8_t>(i * 3);
  img_aaa_stat_state.aeawb_tiles = 96;
  img_aaa_callbacks_reset();
  const img_aaa_callbacks_t cb{nullptr, seen_stats, nullptr, nullptr, nullptr, nullptr, nullptr};
  img_register_aaa_callbacks(&cb);
  const uint8_t keep = img_kernel_state.aaa_stat_switch;
  img_set_aaa_stat_switch(1);
  for (uint32_t i = 0; i < IMG_PREFLASH_BYTES; i++) img_preflash_buffer[i] = static_cast<uint8_t>(i * 7 + 1);
  for (uint8_t mode : {IMG_MODE_PREFLASH, IMG_MODE_VIDEO}) {
    img_kernel_state.mode = img_kernel_state.next_mode = mode;
    iav_state.prev_aaa_addr = dram_phys(block);   // the DSP's latest block, made since the switch
    iav_state.aaa_blocks += IMG_AAA_STATS_DELAY + 2;
    img_aaa_stat_fetch(&g_fresh_stats);
    img_aaa_stat_apply();
  }
  img_kernel_state.aaa_stat_switch = keep;
  img_aaa_callbacks_reset();
}

// The statistics block of each picture: its tiles' luma words the picture's number (1000 + n).
constexpr uint32_t PREFLASH_PICTURES = 12;
uint8_t* g_picture_blocks[PREFLASH_PICTURES];
uint16_t tile_luma_word(const uint8_t* block) { return static_cast<uint16_t>(block[4] | block[5] << 8); }
void make_picture_blocks() {
  for (uint32_t n = 0; n < PREFLASH_PICTURES; n++) {
    void* raw = nullptr;
    void* block = nullptr;
    get_align_buf(&block, &raw, 0xA00, 32, 0);
    g_picture_blocks[n] = static_cast<uint8_t*>(block);
    memset(block, 0, 0xA00);
    for (uint32_t t = 0; t < 96; t++) {
      g_picture_blocks[n][12 * t + 4] = static_cast<uint8_t>((1000 + n) & 0xff);
      g_picture_blocks[n][12 * t + 5] = static_cast<uint8_t>((1000 + n) >> 8);
    }
  }
}
// At frame f the DSP has brought the block of picture f - 1 - the delay, as the one before the newest.
void bring_block_of_frame(uint32_t f) {
  const uint32_t n = f > IMG_AAA_STATS_DELAY + 1 ? f - IMG_AAA_STATS_DELAY - 1 : 0;
  iav_state.prev_aaa_addr = dram_phys(g_picture_blocks[n]);
  iav_state.aaa_blocks++;
}

void run_preflash(VP_INT) {
  sensor_init(0);
  const uint8_t op_mode = dsp_get_op_mode();
  dsp_set_op_mode(ENCODE_MODE);
  make_picture_blocks();
  img_aaa_stat_state.aeawb_tiles = 96;
  gpio_model_on_level(sensor_board_trigger_gpio(), preflash_level, nullptr);
  img_exposure_io = {preflash_shutter, preflash_gain, preflash_iris};
  img_aaa.running[IMG_AE] = 1;
  img_vin_source.source = 1;
  const int32_t board = mw_registry.startup_mode;
  for (size_t c = 0; c < PREFLASH_RUNS; c++) {
    g_preflash_now = &g_preflash_runs[c];
    rct_set_core_freq(PREFLASH_CASES[c].clock);
    mw_registry.startup_mode = PREFLASH_CASES[c].board;
    img_aaa.exposure[IMG_EXP_VIDEO] = {1000, 1140, 60, 0, 1024, 0, 0, 0};
    img_kernel_state.mode = img_kernel_state.next_mode = IMG_MODE_VIDEO;
    img_aaa_result.still_flash = 1;
    img_aaa_result.still_exposure.flash = PREFLASH_CASES[c].level;
    img_set_mode(IMG_MODE_STILL, 1);
    g_preflash_now->modes.push_back(img_kernel_state.mode);
    for (g_preflash_frame = 1; g_preflash_frame <= 11 && img_kernel_state.mode == IMG_MODE_PREFLASH;
         g_preflash_frame++) {
      img_kernel_state.last_frame = g_preflash_frame;
      g_preflash_frame_start = sim_now();
      bring_block_of_frame(g_preflash_frame);
      img_aaa_frame_handler(g_preflash_frame);
      g_preflash_now->modes.push_back(img_kernel_state.mode);
    }
    g_preflash_now->kept_picture = tile_luma_word(img_preflash_buffer) - 1000;
  }
  dsp_set_op_mode(op_mode);
  mw_registry.startup_mode = board;
  img_aaa_result.still_flash = 0;
  img_aaa_result.still_exposure.flash = 0;
  img_aaa.running[IMG_AE] = 0;
  apply_with_preflash_buffer();
  img_kernel_state.mode = img_kernel_state.next_mode = IMG_MODE_IDLE;
  img_vin_source.source = 0;
  img_exposure_io_default();
  g_preflash_done = true;
}

TEST(ImagePreflash, AFlashStillFiresThePreflashForItsBusyWaitThenTakesTheStill) {
  g_preflash_done = false;
  dsp_fixture_options opt;
  opt.boot = false;
  opt.drivers = true;
  dsp_fixture_boot(run_preflash, opt);
  for (int i = 0; i < 100 && !g_preflash_done; i++) drv_run_ms(100);
  ASSERT_TRUE(g_preflash_done);
  for (size_t c = 0; c < PREFLASH_RUNS; c++) {
    const preflash_case& k = PREFLASH_CASES[c];
    const preflash_run& r = g_preflash_runs[c];
    SCOPED_TRACE(k.name);
    std::vector<uint8_t> modes(7 + IMG_AAA_STATS_DELAY, IMG_MODE_PREFLASH);
    modes.back() = IMG_MODE_STILL;
    EXPECT_EQ(r.modes, modes) << "mode 3 first, the still at frame 6 + the delay";
    EXPECT_EQ(r.kept_picture, 4) << "the lit picture's statistics";
    EXPECT_EQ(r.pulse_frame, std::vector<uint32_t>{k.frame});
    ASSERT_EQ(r.pulse_us.size(), 1u);
    // 10000 turns of the busy-wait, each 92.6 ns of the CPU.
    EXPECT_NEAR(r.pulse_us[0], 926.0, 20.0);
    ASSERT_EQ(r.wait_ms.size(), 1u);
    // A delay of n ticks asked between two ticks ends at the (n + 1)th tick from then.
    if (k.wait_ms >= 0) EXPECT_NEAR(r.wait_ms[0], k.wait_ms + 1, 0.5);
    // The preflash exposure at the 1/30 s time (a doubling less gain), the video exposure back at its end.
    EXPECT_EQ(r.writes, (std::vector<std::string>{"shutter 1012", "gain 76", "shutter 1140", "gain 60"}));
  }
  // In the preflash mode the 3A measures the preflash frame's AE tiles (the buffer's 96 x 12 bytes), the
  // rest of the block the frame's own; in the video mode the frame's tiles.
  ASSERT_TRUE(g_seen_preflash.called && g_seen_video.called);
  EXPECT_TRUE(g_seen_preflash.tiles_are_buffer);
  EXPECT_TRUE(g_seen_preflash.rest_is_frame);
  EXPECT_FALSE(g_seen_video.tiles_are_buffer);
  EXPECT_TRUE(g_seen_video.rest_is_frame);
}

// The 3A runs on each statistics block once, and on none the DSP made before the switch was sent: after
// the switch the DSP's pipeline may still bring the delay's blocks of before, and the block the 3A reads
// is the one before the newest. A frame that brought no block (a frame without statistics) runs no 3A:
// it would measure the last block again.
uint32_t g_measured;
std::vector<int> g_measured_at;
bool g_fresh_done;
void count_measured(img_aaa_state_t*, img_aaa_result_t*) { g_measured++; }
void run_fresh(VP_INT) {
  const uint8_t op_mode = dsp_get_op_mode();
  dsp_set_op_mode(ENCODE_MODE);
  make_picture_blocks();
  img_aaa_stat_state.aeawb_tiles = 96;
  img_aaa_callbacks_reset();
  const img_aaa_callbacks_t cb{nullptr, count_measured, nullptr, nullptr, nullptr, nullptr, nullptr};
  img_register_aaa_callbacks(&cb);
  const uint8_t keep = img_kernel_state.aaa_stat_switch;
  img_kernel_state.mode = img_kernel_state.next_mode = IMG_MODE_VIDEO;
  img_set_aaa_stat_switch(1);
  // Blocks at the frames after the switch, then a frame without one, then one.
  const std::vector<bool> brings = {true, true, true, true, true, false, true};
  for (size_t f = 0; f < brings.size(); f++) {
    if (brings[f]) bring_block_of_frame(static_cast<uint32_t>(f + 1));
    const uint32_t before = g_measured;
    img_aaa_stat_apply();
    g_measured_at.push_back(g_measured != before);
  }
  img_kernel_state.aaa_stat_switch = keep;
  img_kernel_state.mode = img_kernel_state.next_mode = IMG_MODE_IDLE;
  img_aaa_callbacks_reset();
  dsp_set_op_mode(op_mode);
  g_fresh_done = true;
}

TEST(ImageStats, The3AMeasuresEachNewBlockOnceAndNoneMadeBeforeTheSwitch) {
  dsp_fixture_options opt;
  opt.boot = false;
  opt.drivers = true;
  dsp_fixture_boot(run_fresh, opt);
  for (int i = 0; i < 100 && !g_fresh_done; i++) drv_run_ms(100);
  ASSERT_TRUE(g_fresh_done);
  std::vector<int> want(IMG_AAA_STATS_DELAY + 1, 0);   // the pipeline's blocks of before, and the first new
  want.insert(want.end(), {1, 1, 0, 1});
  EXPECT_EQ(g_measured_at, want);
}

// A block carries the white-balance gains of its own picture, which the statistics' delay puts some
// frames back: the kernel divides out those, not the gains it sent since. A grey scene at unity gives
// 1000 in each colour; the DSP's picture p was balanced by the gains sent up to frame p - 1 and its
// block is read at frame p + the delay + 1 (the one before the newest). The gains change twice.
struct carried_frame {
  uint32_t frame;
  uint16_t r, b;   // the kernel's red and blue of the block read then
};
std::vector<carried_frame> g_carried;
bool g_carried_done;
void run_carried_gains(VP_INT) {
  const uint16_t scale = img_get_wb_scale();
  img_set_wb_scale(1024);
  stats_kernel({1024, 1024, 1024});
  img_kernel_state.mode = IMG_MODE_VIDEO;
  const img_wb_gains_t unity{1024, 1024, 1024};
  img_set_wb_gain(IMG_MODE_VIDEO, &unity);
  std::vector<img_wb_gains_t> sent_by = {unity};   // the gains in force after frame f
  constexpr uint32_t LATE = IMG_AAA_STATS_DELAY + 1;
  for (uint32_t f = 1; f <= 12; f++) {
    iav_state.aaa_blocks++;
    const img_wb_gains_t under = sent_by[f > LATE ? f - LATE - 1 : 0];
    for (uint32_t i = 0; i < 96; i++) tile(i, 1000, 1000u * under.r / under.g, 1000, 1000u * under.b / under.g);
    if (img_tile_stats() == 0) g_carried.push_back({f, img_aaa.tile_r[0], img_aaa.tile_b[0]});
    img_wb_gains_t next = sent_by.back();
    if (f == 3) next = {2048, 1024, 512};
    if (f == 5) next = {1536, 1024, 768};
    if (!(next.r == sent_by.back().r && next.b == sent_by.back().b)) img_set_wb_gain(IMG_MODE_VIDEO, &next);
    sent_by.push_back(next);
  }
  img_kernel_state.mode = IMG_MODE_IDLE;
  img_set_wb_scale(scale);
  img_aaa_records_init();
  g_carried_done = true;
}

TEST(ImageStats, TheWhiteBalanceTakenOutIsTheOneTheBlocksPictureHad) {
  dsp_fixture_options opt;
  opt.boot = false;
  opt.drivers = true;
  dsp_fixture_boot(run_carried_gains, opt);
  for (int i = 0; i < 100 && !g_carried_done; i++) drv_run_ms(100);
  ASSERT_TRUE(g_carried_done);
  ASSERT_EQ(g_carried.size(), 12u);
  for (const carried_frame& c : g_carried) {
    EXPECT_NEAR(c.r, 1000, 2) << "frame " << c.frame;
    EXPECT_NEAR(c.b, 1000, 2) << "frame " << c.frame;
  }
}

}   // namespace

namespace {

// The raw encode at the first vertical sync (the capture during video with the stored raw-capture
// parameters at frame 3, done at frame 5) and the bad-pixel-detection capture (a raw picture in the
// sensor's still mode: the still mode's full readout from frame 3, the capture asked for at frame 5 with
// kind 1 for this sensor type, done when the encoder is idle again, the video mode back).
struct raw_run {
  std::vector<still_event> events;
  uint32_t done_frame = 0;
  uint32_t width_during = 0, width_after = 0;
};
raw_run g_raw_encode, g_bpc;
bool g_raw_done;

void run_raw(VP_INT) {
  sensor_init(0);
  dly_tsk(200);
  dsp_set_op_mode(ENCODE_MODE);
  img_still_io = {play_recorder};
  img_exposure_io_default();
  img_vin_source.source = 1;
  for (uint32_t i = 0; i < IMG_RAW_CAPTURE_PARAMS_BYTES; i++) img_raw_capture_params[i] = static_cast<uint8_t>(i + 1);
  still_run trace;
  auto run = [&trace](raw_run* out, void (*seq)(), uint32_t frames) {
    g_play = still_play{};
    g_play.run = &trace;
    trace = still_run{};
    dsp_enc_msg = dsp_enc_msg_t{};
    dsp_enc_msg.encode_op_mode = VIDEO_MODE;
    img_kernel_state.capture_done = 0;
    for (uint32_t f = 1; f <= frames && !img_kernel_state.capture_done; f++) {
      g_play.frame = f;
      play_encoder();
      img_kernel_state.frame_in_mode = f;
      seq();
      if (img_kernel_state.capture_done) out->done_frame = f;
      dly_tsk(70);
      if (f == 6) out->width_during = ov5653_model_frame().width;
    }
    dly_tsk(300);
    out->width_after = ov5653_model_frame().width;
    out->events = trace.events;
  };
  run(&g_raw_encode, img_raw_encode_vsync, 10);
  set_sensor_type(28);
  img_aaa.enable.ae = 0;
  run(&g_bpc, img_bpc_capture_vsync, 20);
  g_play = still_play{};
  img_vin_source.source = 0;
  img_still_io_default();
  g_raw_done = true;
}

std::vector<std::string> step_texts(const std::vector<still_event>& events) {
  std::vector<std::string> out;
  for (const still_event& e : events) out.push_back(std::to_string(e.step) + " " + e.what);
  return out;
}

TEST(ImageRawCaptures, TheRawEncodeAndTheBadPixelDetectionCaptureAskTheRecorderOnTheirFrames) {
  g_raw_done = false;
  dsp_fixture_options opt;
  opt.boot = false;
  opt.drivers = true;
  dsp_fixture_boot(run_raw, opt);
  for (int i = 0; i < 100 && !g_raw_done; i++) drv_run_ms(100);
  ASSERT_TRUE(g_raw_done);
  EXPECT_EQ(step_texts(g_raw_encode.events), (std::vector<std::string>{"3 0xBA002032 {1, 20}", "3 0xBA000045"}));
  EXPECT_EQ(g_raw_encode.done_frame, 5u);
  EXPECT_EQ(dsp_prints_with("=== raw encode 1st vsync ===").size(), 1u);
  EXPECT_EQ(dsp_prints_with("DSP_ENC_OP_Mode is ").size(), 5u) << "every frame";

  EXPECT_EQ(step_texts(g_bpc.events), (std::vector<std::string>{"5 0xBA000045", "5 capture {1, 0}", "9 0xBA00202D"}));
  EXPECT_EQ(g_bpc.done_frame, 9u);
  EXPECT_EQ(g_bpc.width_during, 2592u) << "the still mode's full readout";
  EXPECT_EQ(g_bpc.width_after, 1920u) << "source 1's mode back";
}

// Mode 5 with the restore byte (the motion-JPEG way), frame by frame through the kernel's frame
// handler with the recorder and the DSP's timer mode played: the sequence's steps, and a stop (mode 0)
// asked for at a given frame, which the sequence takes back to the video readout and applies ten
// frames after its way back starts (six frames after the first frame from 12 with the stop pending);
// the idle mode then tells the recorder at its third frame. Without the restore byte the stop is
// applied at the next frame.
struct mode5_case {
  const char* name;
  uint8_t restore;
  uint32_t stop_at;
  std::vector<std::string> want;   // "frame command", counted over the whole run
  uint32_t idle_frame;             // the run's frame mode 0 is in from
};
struct mode5_run {
  std::vector<std::string> seen;
  uint32_t idle_frame = 0;
  uint32_t width_during = 0, width_after = 0;
  std::array<uint16_t, 4> window_during{}, window_after{};
};
std::vector<mode5_case> g_mode5_cases;
std::vector<mode5_run> g_mode5_runs;
mode5_run* g_mode5;
uint32_t g_mode5_frame;
bool g_mode5_done;

void mode5_note(const std::string& what) { g_mode5->seen.push_back(std::to_string(g_mode5_frame) + " " + what); }
int32_t mode5_recorder(mw_cmd_t cmd, uintptr_t, uintptr_t) {
  char t[16];
  snprintf(t, sizeof t, "0x%08X", cmd);
  mode5_note(t);
  return 0;
}
int mode5_timer() {
  mode5_note("timer mode");
  return 0;
}
std::array<uint16_t, 4> vin_window() {
  std::array<uint16_t, 4> w{};
  vin_get_capture_window(&w[0], &w[1], &w[2], &w[3]);
  return w;
}

void run_mode5(VP_INT) {
  sensor_init(0);
  dly_tsk(200);
  dsp_set_op_mode(ENCODE_MODE);
  img_still_io = {mode5_recorder, mode5_timer};
  img_vin_source.source = 1;
  img_kernel_state.aaa_stat_switch = 0;
  for (const mode5_case& c : g_mode5_cases) {
    g_mode5_runs.emplace_back();
    g_mode5 = &g_mode5_runs.back();
    img_kernel_state.mode = IMG_MODE_5;
    img_set_mode(IMG_MODE_5, c.restore);
    img_kernel_state.frame_in_mode = 0;
    // Until the idle mode's third frame (the frame messages stop there).
    auto idle_told = [] { return img_kernel_state.mode == IMG_MODE_IDLE && img_kernel_state.frame_in_mode >= 3; };
    for (g_mode5_frame = 1; g_mode5_frame <= 60 && !idle_told(); g_mode5_frame++) {
      if (g_mode5_frame == c.stop_at) img_set_mode(IMG_MODE_IDLE, 0);
      img_aaa_frame_handler(img_kernel_state.last_frame);
      if (img_kernel_state.mode == IMG_MODE_IDLE && !g_mode5->idle_frame) g_mode5->idle_frame = g_mode5_frame;
      dly_tsk(70);
      if (g_mode5_frame == 8) {
        g_mode5->width_during = ov5653_model_frame().width;
        g_mode5->window_during = vin_window();
      }
    }
    dly_tsk(300);
    g_mode5->width_after = ov5653_model_frame().width;
    g_mode5->window_after = vin_window();
  }
  img_vin_source.source = 0;
  img_still_io_default();
  g_mode5_done = true;
}

TEST(ImageMode5, TheSequenceTakesTheSensorBackAndAppliesAStopTenFramesAfterItsWayBackStarts) {
  const std::vector<std::string> sequence = {"1 0xBA000046", "2 timer mode", "10 0xBA002038"};
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> all = sequence;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  g_mode5_cases = {
      {"stop at frame 15: the way back from 21", 1, 15, with({"21 timer mode", "31 0xBA00200B", "34 0xBA000041"}), 31},
      {"stop at frame 4: the way back from 18 (not before frame 12)", 1, 4,
       with({"18 timer mode", "28 0xBA00200B", "31 0xBA000041"}), 28},
      {"without the restore byte: the stop at the next frame", 0, 15, {"1 0xBA000046", "18 0xBA000041"}, 15},
  };
  g_mode5_done = false;
  dsp_fixture_options opt;
  opt.boot = false;
  opt.drivers = true;
  dsp_fixture_boot(run_mode5, opt);
  for (int i = 0; i < 300 && !g_mode5_done; i++) drv_run_ms(100);
  ASSERT_TRUE(g_mode5_done);
  ASSERT_EQ(g_mode5_runs.size(), g_mode5_cases.size());
  const std::array<uint16_t, 4> mode16_window = {160, 4, 1119, 723}, video_window = {0, 4, 1919, 1083};
  for (size_t i = 0; i < g_mode5_cases.size(); i++) {
    const mode5_case& c = g_mode5_cases[i];
    const mode5_run& r = g_mode5_runs[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.seen, c.want);
    EXPECT_EQ(r.idle_frame, c.idle_frame);
    EXPECT_EQ(r.width_after, 1920u) << "source 1's readout at the end";
    EXPECT_EQ(r.window_after, video_window);
    if (!c.restore) continue;
    EXPECT_EQ(r.width_during, 1280u) << "sensor mode 16 from frame 5";
    EXPECT_EQ(r.window_during, mode16_window);
  }
}

}   // namespace

namespace {

// The digital zoom on the sensor model, its four stages stepped once a frame as the Digital Zoom task
// steps them: the steps of each stage a frame, what the recorder hears, the application's message, the
// 3A's enables and the video input's capture window.
struct zoom_frame {
  std::array<int, 4> steps;
  std::vector<std::string> seen;
};
std::vector<std::string> g_zoom_seen;

int32_t zoom_recorder(mw_cmd_t cmd, uintptr_t a, uintptr_t b) {
  if (cmd == 0xBA002046 || cmd == 0xBA00202F) return 0;   // each stage-1 move: counted by the steps
  char t[64];
  snprintf(t, sizeof t, "0x%08X 0x%08X %u", cmd, static_cast<unsigned>(a), static_cast<unsigned>(b));
  g_zoom_seen.push_back(t);
  return 0;
}

// Runs frames until the zoom is idle again (or max), syncing the first frame stage 1 stands at
// sync_at.
std::vector<zoom_frame> zoom_frames(const img_dzoom_req_t& r, int max, int sync_at = -1) {
  std::vector<zoom_frame> out;
  g_zoom_seen.clear();
  img_dzoom_request(&r);
  std::vector<std::string> at_request = g_zoom_seen;
  for (int f = 1; f <= max && img_dzoom_ctrl.busy; f++) {
    g_zoom_seen.clear();
    img_dzoom_frame_step();
    img_dzoom_check_done();
    if (img_dzoom_ctrl.stage[0].step == sync_at) {
      img_dzoom_sync();
      sync_at = -1;
    }
    hmsg_code_t m = 0;
    while (hmsg_trcv(&m, 0) == E_OK) g_zoom_seen.push_back("message " + std::to_string(m));
    zoom_frame z{{}, g_zoom_seen};
    for (int i = 0; i < 4; i++) z.steps[i] = img_dzoom_ctrl.stage[i].step;
    out.push_back(z);
  }
  if (!out.empty()) out.front().seen.insert(out.front().seen.begin(), at_request.begin(), at_request.end());
  return out;
}

std::array<uint16_t, 4> capture_window() {
  std::array<uint16_t, 4> w{};
  vin_get_capture_window(&w[0], &w[1], &w[2], &w[3]);
  return w;
}
std::array<uint16_t, 4> window_of(int step) {
  const sensor_readout_entry& e = sensor_mode_info.table[step];
  return {e.x, e.y, static_cast<uint16_t>(e.x + e.width - 1), static_cast<uint16_t>(e.y + e.height - 1)};
}

struct zoom_runs {
  std::vector<zoom_frame> in, out, slow, cut, readout;
  std::array<uint16_t, 4> window_in, window_out;
  int aaa_during, aaa_after;
  std::vector<std::pair<std::string, int>> posts;
  int current_after_cut;
  int change_step;
  size_t refusals;
  int still_frame;
  uint8_t readout_after;
  std::array<uint16_t, 4> want_in, want_out;
  bool done;
} g_zoom;

void run_zoom(VP_INT) {
  hmsg_init();
  dsp_set_op_mode(ENCODE_MODE);
  img_still_io = {zoom_recorder};
  sensor_init(2);   // 720p30: one readout for every step
  img_vin_source.source = 4;
  img_dzoom_init();
  img_dzoom_setup();
  img_aaa.enable = img_aaa_enable_t{1, 1, 0, 1, 0, 0, 0, 0};
  g_zoom.want_in = window_of(10);
  g_zoom.want_out = window_of(0);
  g_zoom.in = zoom_frames({0, 0, 1, 10}, 30);
  g_zoom.window_in = capture_window();
  g_zoom.out = zoom_frames({1, 0, 1, 10}, 30);
  g_zoom.window_out = capture_window();
  // Speed 3: each stage waits two frames between its moves.
  g_zoom.slow = zoom_frames({0, 0, 3, 3}, 30);
  zoom_frames({1, 0, 5, 3}, 40);
  // A synchronisation while going from 2 to 10 with stage 1 at 6 ends the zoom at 6.
  zoom_frames({0, 0, 1, 2}, 30);
  g_zoom.cut = zoom_frames({0, 0, 1, 8}, 30, 6);
  g_zoom.current_after_cut = img_dzoom_ctrl.current;
  zoom_frames({1, 0, 1, 6}, 30);
  // The posting checks: a capture, a fresh mode, a slow-shutter change; a stop starts nothing.
  img_dzoom_req_t r{0, 0, 1, 4};
  // Without the Image Manager there is no request pool: a request that passes the checks is refused
  // there, without a print of its own.
  auto post = [&](const char* what) {
    int res = img_dzoom_post_request(&r);
    std::vector<std::string> said = dsp_prints_with("Not allow dzoom");
    g_zoom.posts.push_back(
        {std::string(what) + ": " + (said.size() > g_zoom.refusals ? said.back() : "checks passed"), res});
    g_zoom.refusals = said.size();
  };
  img_init_slowshutter();
  img_kernel_state.mode = img_kernel_state.next_mode = IMG_MODE_VIDEO;
  img_kernel_state.frame_in_mode = 6;
  post("video, 6 frames on");
  img_kernel_state.next_mode = IMG_MODE_STILL;
  post("a still asked for");
  img_kernel_state.next_mode = IMG_MODE_VIDEO;
  img_kernel_state.frame_in_mode = 5;
  post("5 frames after a mode switch");
  img_kernel_state.frame_in_mode = 6;
  img_slowshutter_req.ready = 0;
  post("a slow-shutter change");
  img_init_slowshutter();
  img_dzoom_req_t stop{2, 0, 1, 4};
  img_dzoom_request(&stop);
  g_zoom.posts.push_back({"a stop starts nothing", img_dzoom_ctrl.busy});
  // A video decoder's input has no zoom table: a request starts nothing (and holds no mode change).
  img_vin_source.source = 100;
  img_dzoom_setup();
  img_dzoom_request(&r);
  g_zoom.posts.push_back({"a decoder input starts nothing", img_dzoom_ctrl.busy + img_dzoom_ctrl.in_progress});
  img_vin_source.source = 4;
  img_dzoom_setup();
  // A still asked for while the zoom moves: the mode changes at the frame the move ends.
  img_dzoom_req_t three{0, 0, 1, 3};
  img_dzoom_request(&three);
  img_kernel_state.next_mode = IMG_MODE_STILL;
  for (int f = 1; f <= 10 && img_kernel_state.mode != IMG_MODE_STILL; f++) {
    img_dzoom_frame_step();
    img_dzoom_check_done();
    img_apply_mode_change();
    if (img_kernel_state.mode == IMG_MODE_STILL) g_zoom.still_frame = f;
  }
  img_kernel_state.mode = img_kernel_state.next_mode = IMG_MODE_VIDEO;
  zoom_frames({1, 0, 1, 3}, 30);
  // 1080p30: its readout narrows on the way in; the first step of a new readout.
  sensor_init(0);
  img_vin_source.source = 1;
  img_dzoom_init();
  img_dzoom_setup();
  for (int s = 1; s <= 60 && !g_zoom.change_step; s++)
    if (sensor_mode_info.table[s].column != sensor_mode_info.table[s - 1].column) g_zoom.change_step = s;
  const int c = g_zoom.change_step;
  img_dzoom_ctrl.current = static_cast<int16_t>(c - 2);
  g_zoom.readout = zoom_frames({0, 0, 1, 4}, 40);
  g_zoom.readout_after = sensor_current_entry()->column;
  img_still_io_default();
  g_zoom.done = true;
}

TEST(ImageDzoom, AZoomMovesItsFourStagesAFrameApartAtItsSpeedAndBringsThe3aBackThreeFramesAfter) {
  g_zoom = zoom_runs{};
  dsp_fixture_options opt;
  opt.boot = false;
  opt.drivers = true;
  dsp_fixture_boot(run_zoom, opt);
  for (int i = 0; i < 100 && !g_zoom.done; i++) drv_run_ms(100);
  ASSERT_TRUE(g_zoom.done);
  // In from 0 to 10 at speed 1: stage 1 a step a frame, the others a frame behind each other; the
  // move ends when stage 4 reaches 10 (frame 13), the message three frames later.
  ASSERT_EQ(g_zoom.in.size(), 16u);
  for (int f = 1; f <= 16; f++) {
    SCOPED_TRACE("frame " + std::to_string(f));
    for (int s = 0; s < 4; s++) EXPECT_EQ(g_zoom.in[f - 1].steps[s], std::clamp(f - s, 0, 10)) << "stage " << s + 1;
  }
  // Leaving 1x: told by the request and again by each stage-1 move.
  EXPECT_EQ(g_zoom.in[0].seen, (std::vector<std::string>{"0xBA000005 0xBA00800C 0", "0xBA000005 0xBA00800C 0"}));
  EXPECT_EQ(g_zoom.in[9].seen, (std::vector<std::string>{"0xBA000005 0xBA00800C 0"}));
  EXPECT_TRUE(g_zoom.in[10].seen.empty());
  EXPECT_EQ(g_zoom.in[15].seen, (std::vector<std::string>{"message 1074266118"}));   // 0x40080006
  EXPECT_EQ(g_zoom.window_in, g_zoom.want_in);
  EXPECT_NE(g_zoom.want_in, g_zoom.want_out);
  EXPECT_TRUE(dsp_printed("3A Disable"));
  EXPECT_TRUE(dsp_printed("3A Recovery"));
  // Out to 0: back at 1x told at the end of stage 4, the window the whole picture again.
  ASSERT_EQ(g_zoom.out.size(), 16u);
  EXPECT_EQ(g_zoom.out[12].seen, (std::vector<std::string>{"0xBA000005 0xBA00800B 0"}));
  EXPECT_EQ(g_zoom.window_out, g_zoom.want_out);
  // Speed 3: a move every third frame.
  std::vector<int> s1;
  for (const zoom_frame& z : g_zoom.slow) s1.push_back(z.steps[0]);
  EXPECT_EQ(std::vector<int>(s1.begin(), s1.begin() + 8), (std::vector<int>{1, 1, 1, 2, 2, 2, 3, 3}));
  EXPECT_EQ(g_zoom.current_after_cut, 6);
  EXPECT_EQ(g_zoom.cut.back().steps, (std::array<int, 4>{6, 6, 6, 6}));
  const std::vector<std::pair<std::string, int>> posts = {
      {"video, 6 frames on: checks passed", -1},
      {"a still asked for: Not allow dzoom in capturing", -1},
      {"5 frames after a mode switch: Not allow dzoom right after mode switch", -1},
      {"a slow-shutter change: Not allow dzoom in slowshutter changing", -1},
      {"a stop starts nothing", 0},
      {"a decoder input starts nothing", 0}};
  EXPECT_EQ(g_zoom.posts, posts);
  EXPECT_EQ(g_zoom.still_frame, 6) << "stage 4 reaches step 3 at frame 6";
  // Across a readout change at speed 1: stage 1 moves on at once after the change (row no-yes: 0),
  // then waits 2 frames after the move that follows it (row yes-no).
  ASSERT_GT(g_zoom.change_step, 2);
  s1.clear();
  for (const zoom_frame& z : g_zoom.readout) s1.push_back(z.steps[0] - (g_zoom.change_step - 2));
  EXPECT_EQ(std::vector<int>(s1.begin(), s1.begin() + 6), (std::vector<int>{1, 2, 3, 3, 3, 4}));
  EXPECT_EQ(g_zoom.readout_after, sensor_mode_info.table[g_zoom.change_step + 2].column);
}

}   // namespace

namespace {

// The Snapshot task on the sensor model's frame starts, with a lens that has a mechanical shutter
// (its closing time 2 ms): a first frame start more than 26 ms after the still's start takes the
// picture in the third frame, an earlier one in the second; at the third frame start the sensor goes
// to its capture mode (which this sensor refuses) and the shutter closes on timer 3's alarm, the still's shutter time
// less the closing time after the exposure opens. An exposure no longer than the closing time waits out the still
// readout as well. Timer 2 keeps counting for the task statistics. Then the stills: sensor type 4's
// mechanical-shutter sequence on those frames, type 28's refusal, and type 4 with the fixed lens (no
// shutter) taking its electronic sequence.
struct shutter_lens {
  std::vector<uint32_t> closes;   // simulated ms of each close
  int releases = 0;
};
shutter_lens g_shutter_lens;
void shutter_info(lens_info* i) {
  memset(i, 0, sizeof *i);
  i->caps = LENS_CAP_MSHUTTER;
  i->one = 1;
  i->kind = 0x40;
  i->mshutter_delay = 2000;
}
int shutter_zoom(lens_zoom_status* s) {
  *s = {};
  return 0;
}
int shutter_focus(lens_focus_status* s) {
  *s = {};
  return 0;
}
int shutter_move(int, uint32_t, uint32_t) { return -1; }
int shutter_lookup(uint32_t, uint32_t, uint32_t*) { return -1; }
int shutter_data(void*) { return -1; }
int shutter_control(int, int) { return -1; }
int shutter_close(int close) {
  if (close)
    g_shutter_lens.closes.push_back(sim_ms());
  else
    g_shutter_lens.releases++;
  return 0;
}
int shutter_delay(uint16_t) { return 0; }
int shutter_hook() { return -1; }
const lens_ops SHUTTER_LENS = {shutter_info,  shutter_zoom,   shutter_focus, shutter_move,
                               shutter_move,  shutter_lookup, shutter_data,  shutter_control,
                               shutter_close, shutter_delay,  shutter_hook};

struct snapshot_case {
  const char* name;
  uint32_t after_frame_ms;   // the still starts this long after a frame start
  uint32_t shutter_us;       // the still's shutter time (the nearest index)
  uint8_t want_frame;
};
struct snapshot_run {
  uint32_t delay_ms = 0, alarm_us = 0, shutter_ms = 0, exposure_us = 0;
  uint8_t frame = 0;
  std::vector<uint32_t> closes;
};
std::vector<snapshot_case> g_snapshot_cases;
std::vector<snapshot_run> g_snapshot_runs;
uint32_t g_readout_us, g_timer2_before, g_timer2_after;
bool g_snapshot_done;
// The stills of sensor types 4 and 28 asked for with the mechanical shutter, and type 4's with the
// fixed lens.
still_run g_mshutter_4, g_mshutter_28, g_fixed_4;
shutter_lens g_mshutter_lens;
uint16_t g_flags_after_fixed;

uint16_t shutter_index_of(uint32_t us) {
  uint16_t best = 0;
  for (uint16_t i = 0; i < SENSOR_SHUTTER_INDICES; i++)
    if (std::abs(int64_t{sensor_exposure_time[i]} - int64_t{us} * 512) <
        std::abs(int64_t{sensor_exposure_time[best]} - int64_t{us} * 512))
      best = i;
  return best;
}

// A still asked for with the mechanical shutter (flags 0x11), its kernel frames a frame period apart
// from 3 ms after a frame start (the first frame start about 30 ms later: the picture's frame is the
// third), the recorder and encoder played as for the other stills.
still_run take_mshutter_still(uint8_t type, uint16_t index) {
  g_shutter_lens = {};
  img_still_result = img_still_result_t{};
  for (img_exposure_rec& e : img_still_result.entry) e.shutter_index = index;
  still_run run = take_still(type, 0, 0x11, 30, 0, 0, {}, 33, true);
  dly_tsk(100);
  return run;
}

struct isr_run {
  std::vector<uint8_t> lines;   // the shutter's and the flash's interrupt GPIOs found
  size_t closed = 0;            // shutter closes by its handler
  std::vector<bool> levels;     // the trigger line after each flash interrupt
};
isr_run g_isr;

void run_snapshot(VP_INT) {
  sensor_init(0);
  dly_tsk(200);
  lens_register(&SHUTTER_LENS);
  img_snapshot_init();
  img_kernel_state.still_flags = 0x11;
  // Timer 2 counting free, as start-up leaves it for the task statistics.
  timer_set(1, 0xffffffffu, 0xffffffffu);
  timer_enable(1);
  dly_tsk(1);
  g_timer2_before = timer_read(1);
  for (const snapshot_case& c : g_snapshot_cases) {
    snapshot_run r;
    g_shutter_lens = {};
    img_still_timing = img_still_timing_t{};
    img_still_result.entry[0].shutter_index = shutter_index_of(c.shutter_us);
    r.exposure_us = sensor_exposure_time[img_still_result.entry[0].shutter_index] / 512;
    img_snapshot_state.shutter_ms = 0;
    for (uint64_t f = ov5653_model_frames(); ov5653_model_frames() == f;) dly_tsk(1);
    dly_tsk(c.after_frame_ms);
    SYSTIM start = 0;
    get_tim(&start);
    img_mshutter_timer_setup();
    img_snapshot_arm(static_cast<uint32_t>(start));
    for (int i = 0; i < 300 && !img_snapshot_state.shutter_ms && g_shutter_lens.closes.empty(); i++) dly_tsk(1);
    dly_tsk(50);
    img_snapshot_disarm();
    r.delay_ms = img_snapshot_state.vsync_delay_ms;
    r.alarm_us = img_snapshot_state.alarm_us;
    r.shutter_ms = img_snapshot_state.shutter_ms;
    r.frame = img_still_timing.mshutter_frame;
    r.closes = g_shutter_lens.closes;
    g_snapshot_runs.push_back(r);
    set_sensor_mode(0);
    dly_tsk(100);
  }
  sensor_status_t st{};
  sensor_get_status(&st);
  g_readout_us = sensor_state.line_time_ns * st.slots[st.header[7]].win_height / 1000;
  g_timer2_after = timer_read(1);
  timer_disable(1);
  // Half as long again as the electronic shutter's longest.
  sensor_properties_t p{};
  sensor_get_properties(&p);
  const uint16_t beyond = shutter_index_of(sensor_exposure_time[p.v[9]] / 512 * 3 / 2);
  dsp_set_op_mode(ENCODE_MODE);
  img_still_io = {play_recorder};
  g_mshutter_4 = take_mshutter_still(4, beyond);
  g_mshutter_lens = g_shutter_lens;
  g_mshutter_28 = take_mshutter_still(28, beyond);
  // The shutter's and the flash's interrupts: this board wires neither; their handlers, called, close
  // the shutter and drive the trigger line high, then low.
  g_isr.lines = {img_flash_cfg.mshutter_gpio, img_flash_cfg.flash_gpio};
  const size_t closes = g_shutter_lens.closes.size();
  img_mshutter_isr(0);
  g_isr.closed = g_shutter_lens.closes.size() - closes;
  sensor_config_trigger_gpio(1);
  sensor_set_trigger_gpio(0);
  for (int i = 0; i < 2; i++) {
    img_flash_isr(0);
    g_isr.levels.push_back(gpio_model_pin_level(sensor_board_trigger_gpio()));
  }
  lens_register(nullptr);
  g_fixed_4 = take_mshutter_still(4, beyond);
  g_flags_after_fixed = img_kernel_state.still_flags;
  img_still_io_default();
  img_still_result = img_still_result_t{};
  img_still_timing = img_still_timing_t{};
  img_kernel_state.still_flags = 0;
  g_snapshot_done = true;
}

TEST(ImageSnapshot, TheFirstFrameStartChoosesThePicturesFrameAndTimer3ClosesTheShutterOfAType4Still) {
  g_snapshot_cases = {
      {"a first frame start 30 ms after the start: the third frame", 3, 20000, 3},
      {"one 15 ms after: the second frame", 18, 20000, 2},
      {"1 ms, below the closing time: the alarm waits out the readout", 18, 1000, 2},
  };
  g_snapshot_done = false;
  dsp_fixture_options opt;
  opt.boot = false;
  opt.drivers = true;
  dsp_fixture_boot(run_snapshot, opt);
  for (int i = 0; i < 100 && !g_snapshot_done; i++) drv_run_ms(100);
  ASSERT_TRUE(g_snapshot_done);
  ASSERT_EQ(g_snapshot_runs.size(), g_snapshot_cases.size());
  for (size_t i = 0; i < g_snapshot_cases.size(); i++) {
    const snapshot_case& c = g_snapshot_cases[i];
    const snapshot_run& r = g_snapshot_runs[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.frame, c.want_frame) << "first frame start " << r.delay_ms << " ms after the start";
    ASSERT_EQ(r.closes.size(), 1u);
    int64_t want_alarm = int64_t{r.exposure_us} - 2000 + (r.exposure_us > 2000 ? 0 : g_readout_us);
    EXPECT_EQ(r.alarm_us, std::max<int64_t>(want_alarm, 0));
    EXPECT_NEAR(r.shutter_ms, r.alarm_us / 1000.0, 1.0) << "the alarm in simulated time";
    RecordProperty("case" + std::to_string(i), std::to_string(r.delay_ms) + " ms, alarm " + std::to_string(r.alarm_us) +
                                                   " us, shut after " + std::to_string(r.shutter_ms) + " ms");
  }
  EXPECT_NE(g_timer2_after, g_timer2_before) << "timer 2 runs on";
  // The capture mode asked for at each third frame start, the still's too (this sensor has no mode 13:
  // refused).
  EXPECT_EQ(dsp_prints_with("set_sensor_mode = 13").size() + dsp_prints_with("display mode 13 not ready").size(),
            3u + 1u);
  EXPECT_EQ(dsp_prints_with("ME shutter time is").size(), 3u + 1u);
  EXPECT_EQ(dsp_prints_with("[***M.SHUTTER TEST***] exposure_time = ").size(), 3u + 1u);

  // Type 4 with the mechanical shutter: the raw capture (kind 0: beyond the electronic shutter) in
  // the picture's frame, the still mode reached the frame after, the end six frames after; the shutter
  // closed once on its alarm and released at the end.
  auto seen = [](const still_run& r) {
    std::vector<std::string> got;
    for (const still_event& e : r.events) got.push_back(std::to_string(e.step) + " " + e.what);
    return got;
  };
  EXPECT_EQ(seen(g_mshutter_4), (std::vector<std::string>{"3 capture {0, 0}", "4 0xBA000045"}));
  EXPECT_EQ(g_mshutter_4.done_frame, 9u);
  EXPECT_EQ(g_mshutter_lens.closes.size(), 1u);
  EXPECT_EQ(g_mshutter_lens.releases, 1);
  // Type 28 has no mechanical-shutter sequence: refused, the still over at once.
  EXPECT_EQ(seen(g_mshutter_28), (std::vector<std::string>{"1 0xBA000045"}));
  EXPECT_EQ(g_mshutter_28.done_frame, 1u);
  EXPECT_TRUE(dsp_printed("FUNCTION NOT SUPPORTED!!!!!"));
  // The fixed lens has no shutter: type 4's electronic sequence, the flag cleared.
  EXPECT_EQ(seen(g_fixed_4), (std::vector<std::string>{"4 capture {1, 0}", "5 0xBA000045"}));
  EXPECT_EQ(g_fixed_4.done_frame, 8u);
  EXPECT_EQ(g_flags_after_fixed, 0x01);
  EXPECT_EQ(g_isr.lines, (std::vector<uint8_t>{0, 0})) << "no shutter or flash interrupt wired on this board";
  EXPECT_EQ(g_isr.closed, 1u);
  EXPECT_EQ(g_isr.levels, (std::vector<bool>{true, false}));
}

// ---- the Image Manager's requests: a sensor-image word, then what reaches the sensor, lens and DSP ----

struct request_case {
  const char* name;
  mw_cmd_t word;
  std::vector<uint8_t> block;   // given by address in a (else a is the value)
  uintptr_t a;
  uint32_t dsp_code;
  std::vector<uint32_t> words;   // the command's words after its code (none sent: empty)
};
std::vector<request_case> g_request_cases;
std::vector<std::vector<uint32_t>> g_reached;
std::vector<uint32_t> g_debug_cmd[2];   // the statistics debug record's two commands
struct request_sensor {
  uint32_t lines_unity, lines_after;
  double gain_unity, gain_after, line_us;
};
request_sensor g_request_sensor;
std::vector<uint8_t> g_noise_before, g_noise_after[2], g_table_a, g_table_b, g_debug_back;
uint8_t g_spare;
bool g_requests_done;

// The word's requests handed to the Image Manager's dispatch (its task held); the words of the DSP
// command they sent.
std::vector<uint32_t> post_word(mw_cmd_t word, uintptr_t a, uintptr_t b, uint32_t dsp_code = 0, int words = 0,
                                std::vector<uint32_t>* second = nullptr) {
  dsp_cmd_batch_begin();
  EXPECT_EQ(img_sensor_rec.func(word, a, b), 0) << std::hex << word;
  uint32_t code, p1, p2;
  while (prcv_mqueue(img_mgr_ids.queue, &code, &p1, &p2) >= 0) img_mgr_dispatch(code, p1, p2);
  std::vector<uint32_t> got = dsp_code ? pending_words(dsp_code, words) : std::vector<uint32_t>{};
  if (second) *second = pending_words(dsp_code + 1, words);
  dsp_cmd_batch_end();
  dly_tsk(40);
  return got;
}
uintptr_t at(const std::vector<uint8_t>& v) { return reinterpret_cast<uintptr_t>(v.data()); }
// Bytes 6-9 of the first ten 16-byte entries of the video and the still filter tables.
std::vector<uint8_t> noise_bytes() {
  std::vector<uint8_t> out;
  for (int set : {0, IQ_STILL_SET}) {
    const auto* t = reinterpret_cast<const uint8_t*>(&iq_sets[set]);
    for (int e = 0; e < 10; e++) out.insert(out.end(), t + 16 * e + 6, t + 16 * e + 10);
  }
  return out;
}
std::vector<uint8_t> bytes_from(uint8_t first, uint32_t n) {
  std::vector<uint8_t> v(n);
  for (uint32_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(first + i);
  return v;
}
const std::vector<uint8_t> DEBUG_RECORD = bytes_from(1, 80);

// A lens that notes each move it is asked for, its focus standing at 600.
std::vector<std::string> g_lens_moves;
void note_move(const char* motor, int dir, uint32_t speed, uint32_t steps) {
  g_lens_moves.push_back(std::string(motor) + (dir > 0 ? " +" : " -") + std::to_string(steps) + " at " +
                         std::to_string(speed));
}
void noting_info(lens_info* i) { *i = {}; }
int noting_zoom_status(lens_zoom_status* s) { return *s = {}, 0; }
int noting_focus_status(lens_focus_status* s) {
  *s = {};
  s->words[0] = 600;
  return 0;
}
int noting_zoom(int dir, uint32_t speed, uint32_t steps) { return note_move("zoom", dir, speed, steps), 0; }
int noting_focus(int dir, uint32_t speed, uint32_t steps) { return note_move("focus", dir, speed, steps), 0; }
int noting_lookup(uint32_t, uint32_t, uint32_t*) { return -1; }
int noting_data(void*) { return -1; }
int noting_control(int, int) { return -1; }
int noting_shutter(int) { return -1; }
int noting_delay(uint16_t) { return -1; }
int noting_hook() { return -1; }
const lens_ops NOTING_LENS = {noting_info,    noting_zoom_status, noting_focus_status, noting_zoom,
                              noting_focus,   noting_lookup,      noting_data,         noting_control,
                              noting_shutter, noting_delay,       noting_hook};

void run_requests(VP_INT) {
  dsp_start_sensor(2, 0, 1280, 720);
  img_mgr_init();
  sus_tsk(img_mgr_state.task);
  for (const request_case& c : g_request_cases)
    g_reached.push_back(
        post_word(c.word, c.block.empty() ? c.a : at(c.block), 0, c.dsp_code, static_cast<int>(c.words.size())));
  // The statistics debug record: two commands, 104 bytes each, their filter fields from 62 on.
  g_debug_cmd[0] = post_word(0xB6000883, at(DEBUG_RECORD), 0, 0xff04, 25, &g_debug_cmd[1]);
  g_debug_back.assign(80, 0);
  post_word(0xB6000884, at(g_debug_back), 0);

  // The shutter and gain words: what the sensor's next frames take.
  post_word(0xB600085F, 96, 0);   // unity
  dly_tsk(200);
  ov5653_frame_info f = ov5653_model_frame();
  g_request_sensor.lines_unity = f.exposure_lines;
  g_request_sensor.gain_unity = f.gain;
  post_word(0xB600085D, 1140, 0);      // 1/60 s
  post_word(0xB600085F, 96 - 16, 0);   // a doubling of gain
  dly_tsk(200);
  f = ov5653_model_frame();
  g_request_sensor.lines_after = f.exposure_lines;
  g_request_sensor.gain_after = f.gain;
  g_request_sensor.line_us = sensor_state.line_time_ns / 1000.0;

  // The lens moves: zoom in, out, a direction it does not know; focus far, near, to a position on
  // either side of where it stands (600), and to where it stands.
  lens_register(&NOTING_LENS);
  auto move = [](uint8_t dir, uint16_t speed, uint32_t steps) {
    static std::vector<uint8_t> b;
    b = {dir, 0, static_cast<uint8_t>(speed), static_cast<uint8_t>(speed >> 8)};
    for (int k = 0; k < 4; k++) b.push_back(static_cast<uint8_t>(steps >> (8 * k)));
    return at(b);
  };
  post_word(0xB6000896, move(0, 40, 300), 0);
  post_word(0xB6000896, move(1, 40, 100), 0);
  post_word(0xB6000896, move(2, 40, 500), 0);
  post_word(0xB600089D, move(1, 30, 500), 0);
  post_word(0xB600089D, move(2, 30, 200), 0);
  post_word(0xB600089D, move(0, 30, 900), 0);
  post_word(0xB600089D, move(0, 30, 400), 0);
  post_word(0xB600089D, move(0, 30, 600), 0);
  post_word(0xB6000897, 0, 0);
  post_word(0xB600089E, 0, 0);
  lens_register(nullptr);

  // The noise level on both filter tables; a lower level after a higher one.
  iq_sets_init();
  g_noise_before = noise_bytes();
  post_word(0xB600082A, 5, 0);
  g_noise_after[0] = noise_bytes();
  post_word(0xB600082A, 1, 0);
  g_noise_after[1] = noise_bytes();
  iq_sets_init();

  // The extension tables read back by their word; the spare byte.
  std::vector<uint8_t> a(IMG_EXT_TABLE_BYTES, 0x5a), b(IMG_EXT_TABLE_BYTES, 0xa5), a2(IMG_EXT_TABLE_BYTES, 0x11);
  post_word(0xB60008C7, at(a), at(b));
  post_word(0xB60008C6, at(a2), 0);
  g_table_a.assign(IMG_EXT_TABLE_BYTES, 0);
  g_table_b.assign(IMG_EXT_TABLE_BYTES, 0);
  post_word(0xB60008C3, at(g_table_a), at(g_table_b));
  post_word(0xB6000855, at(std::vector<uint8_t>{0x5c, 1, 2, 3}), 0);
  g_spare = img_request_records.spare_byte;
  rsm_tsk(img_mgr_state.task);
  g_requests_done = true;
}

// The words that post requests to the Image Manager without a handler before: the filters reach the
// DSP with the block's fields in order (a bandwidth past 20 is refused), the shutter and gain the
// sensor's next frames, the moves the lens (towards a position from where the focus stands), the noise
// level the filter tables' sharpening limits and threshold; the records read back by their words.
TEST(ImageRequests, EachWordReachesTheSensorTheLensOrTheDspAsItsRequestGives) {
  g_request_cases = {
      {"luma sharpness", 0xB6000834, bytes_from(1, 11), 0, 0xf005, {1, 2, 3, 4, 5, 6, 7, 8, 9, 0x0b0a}},
      {"CFA noise filter", 0xB6000835, bytes_from(1, 10), 0, 0xf001, {1, 2, 3, 4, 0x0605, 0x0807, 0x0a09}},
      {"digital-gain saturation level", 0xB6000836, {}, 4000, 0xf002, {4000}},
      {"chroma median", 0xB6000837, {}, 1, 0xf003, {1}},
      {"luma directional filter", 0xB6000838, {}, 3, 0xf004, {3}},
      {"main resampler bandwidth: luma, chroma", 0xB6000839, {7, 9}, 0, 0xf006, {7 | 9 << 8}},
      {"main resampler bandwidth past 20", 0xB6000839, {21, 9}, 0, 0xf006, {}},
      {"CFA leakage filter", 0xB600083A, bytes_from(1, 9), 0, 0x200c, {0x04030201, 0x08070605, 9}},
  };
  g_reached.clear();
  g_lens_moves.clear();
  g_requests_done = false;
  dsp_fixture_options opt;
  opt.drivers = true;
  dsp_fixture_boot(run_requests, opt);
  for (int i = 0; i < 200 && !g_requests_done; i++) drv_run_ms(100);
  ASSERT_TRUE(g_requests_done);
  ASSERT_EQ(g_reached.size(), g_request_cases.size());
  for (size_t i = 0; i < g_reached.size(); i++)
    EXPECT_EQ(g_reached[i], g_request_cases[i].words) << g_request_cases[i].name;
  EXPECT_TRUE(dsp_printed("Legal value is 0 - 20"));

  // Each debug command's filter fields (bytes 62-101) are the record's half for it.
  for (int k = 0; k < 2; k++) {
    SCOPED_TRACE(k);
    ASSERT_EQ(g_debug_cmd[k].size(), 25u);
    std::vector<uint8_t> cmd(4);   // the code word's place
    for (uint32_t w : g_debug_cmd[k])
      for (int b = 0; b < 4; b++) cmd.push_back(static_cast<uint8_t>(w >> (8 * b)));
    const uint8_t* r = DEBUG_RECORD.data();
    std::vector<uint8_t> want(r + 30 * k, r + 30 * k + 30);
    want.insert(want.end(), r + 0x3c + 8 * k, r + 0x3c + 8 * k + 8);
    want.insert(want.end(), r + 0x4c + 2 * k, r + 0x4c + 2 * k + 2);
    EXPECT_EQ(std::vector<uint8_t>(cmd.begin() + 62, cmd.begin() + 102), want);
  }
  EXPECT_EQ(g_debug_back, DEBUG_RECORD);

  // 1/60 s in whole lines of the mode's line; one doubling of analog gain.
  EXPECT_EQ(g_request_sensor.lines_after, static_cast<uint32_t>(1e6 / 60 / g_request_sensor.line_us));
  EXPECT_NE(g_request_sensor.lines_unity, g_request_sensor.lines_after);
  EXPECT_NEAR(g_request_sensor.gain_after / g_request_sensor.gain_unity, 2.0, 0.01);

  EXPECT_EQ(g_lens_moves,
            (std::vector<std::string>{"zoom +300 at 40", "zoom -100 at 40", "focus +500 at 30", "focus -200 at 30",
                                      "focus +300 at 30", "focus -200 at 30", "zoom +0 at 0", "focus +0 at 0"}))
      << "the stops: moves of no steps";

  // Level 5 (factor 64) doubles the limits and takes the threshold by half again; level 1 (16) then
  // halves the saved limits and gives the threshold back.
  ASSERT_EQ(g_noise_before.size(), 80u);
  for (size_t e = 0; e < 20; e++) {
    SCOPED_TRACE(e);
    const uint8_t* was = &g_noise_before[4 * e];
    const uint16_t threshold = static_cast<uint16_t>(was[2] | was[3] << 8);
    const uint8_t* five = &g_noise_after[0][4 * e];
    const uint8_t* one = &g_noise_after[1][4 * e];
    EXPECT_EQ(five[0], std::min(255, 2 * was[0]));
    EXPECT_EQ(five[1], std::min(255, 2 * was[1]));
    EXPECT_EQ(five[2] | five[3] << 8, threshold * 3 / 2);
    EXPECT_EQ(one[0], was[0] / 2);
    EXPECT_EQ(one[1], was[1] / 2);
    EXPECT_EQ(one[2] | one[3] << 8, threshold);
  }

  EXPECT_EQ(g_table_a, std::vector<uint8_t>(IMG_EXT_TABLE_BYTES, 0x11)) << "0x59 replaces table A alone";
  EXPECT_EQ(g_table_b, std::vector<uint8_t>(IMG_EXT_TABLE_BYTES, 0xa5));
  EXPECT_EQ(g_spare, 0x5c);
}

}   // namespace
