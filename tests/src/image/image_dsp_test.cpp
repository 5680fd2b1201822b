// The image-DSP parameter interface on the DSP interface and the DSP model: the bytes each entry
// queues (read from the command ring while a batch holds it), the gates by the DSP's mode and the
// default command list, the value checks, and the statistics bookkeeping.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "dsp_fixture.h"
#include "src/dsp/dsp_cmdq.h"
#include "src/dsp/dsp_core.h"
#include "src/dsp/dsp_msg.h"
#include "src/dsp/iav_obj.h"
#include "src/system/memmap.h"
#include "io.h"
#include "src/image/idsp/img_dsp.h"
#include "src/image/af/af_frame.h"
#include "src/image/img_colour.h"
#include "src/image/img_kernel.h"

namespace {

// The commands waiting in the ring, each as its bytes (up to the last non-zero one, as hex).
std::vector<std::string> pending() {
  std::vector<std::string> out;
  const dsp_cmd_ring_t* r = dsp_cmdq.rings;
  uint32_t at = (r->rd + 1) % r->size;
  for (uint32_t i = 0; i < r->count; i++) {
    uint8_t slot[128];
    for (uint32_t k = 0; k < 128; k++) slot[k] = r->buf[(at + k) % r->size];
    at = (at + 128) % r->size;
    uint32_t n = 128;
    while (n > 4 && slot[n - 1] == 0) n--;
    std::string hex;
    char b[4];
    for (uint32_t k = 0; k < n; k++) {
      snprintf(b, sizeof b, "%02x", slot[k]);
      hex += b;
    }
    out.push_back(hex);
  }
  return out;
}

// One entry, what it queues while the batch holds the ring.
struct queued {
  std::string name;
  int result;
  std::vector<std::string> commands;
};

std::vector<queued> g_queued;

void hold_and_take(const char* name, int (*entry)()) {
  dsp_cmd_batch_begin();
  int r = entry();
  g_queued.push_back({name, r, pending()});
  dsp_cmd_batch_end();
  dly_tsk(40);   // the next frame takes the batch
}

const img_luma_sharpness_t SHARPNESS = {0x11, {1, 2, 3, 4, 5, 6}, 0x21, 0x22, 0x0304};
const rgb_gain_req GAIN = {0x1234, 0x400, 0x401, 0x5678};
const img_rgb_to_yuv_t TO_YUV = {{263, 516, 100, -152, -298, 450, 450, -377, -1}, 16, -1, 128};
const cfa_noise_filter_req CFA_NOISE = {1, 2, 3, 4, 0x105, 0x106, 0x107};

TEST(ImageDsp, EachEntryQueuesItsCommandsFields) {
  dsp_fixture_boot([](VP_INT) {
    hold_and_take("luma sharpness", [] { return img_set_luma_sharpness(&SHARPNESS); });
    hold_and_take("rgb gain", [] { return img_set_rgb_gain(&GAIN); });
    hold_and_take("rgb to yuv", [] { return img_set_rgb_to_yuv(&TO_YUV); });
    hold_and_take("cfa noise filter", [] { return img_set_cfa_noise_filter(&CFA_NOISE); });
    hold_and_take("noise filter 10", [] { return img_set_noise_filter(10); });
    hold_and_take("main resampler", [] { return img_set_main_resampler_bandwidth(20, 7); });
    hold_and_take("luma sharpen 5", [] { return img_set_luma_sharpen(5); });
    hold_and_take("cfa resampler 20", [] { return img_set_cfa_resampler_bandwidth(20); });
    hold_and_take("dgain saturation", [] {
      static const uint32_t level = 0xABC;
      return img_set_dgain_sat_level(&level);
    });
    hold_and_take("chroma median", [] {
      static const uint32_t on = 1;
      return img_set_chroma_median_filter(&on);
    });
    hold_and_take("luma direction", [] {
      static const uint32_t strength = 3;
      return img_set_luma_direction_filter(&strength);
    });
    hold_and_take("rgb to rgb", [] {
      static const int16_t m[9] = {1024, 0, 0, 0, 1024, 0, -3, 0, 1024};
      return img_set_rgb_to_rgb(m);
    });
    hold_and_take("bad pixel crop", [] {
      static const img_bpc_mask_crop_t crop = {1, 0x123, 0x456};
      return img_set_bad_pixel_mask_crop(&crop);
    });
    hold_and_take("slow shutter", [] { return img_set_slow_shutter_upsampling(2); });
    hold_and_take("fast aaa capture", [] { return img_fast_aaa_capture(1920, 1080); });
    hold_and_take("special", [] { return img_dsp_special(1, 2, 3); });
    hold_and_take("vout switch in eis", [] { return img_set_vout_switch_in_eis(0x101); });
    hold_and_take("statistics enable", [] {
      img_aaa_stat_init();
      return img_aaa_stat_enable(1, 0, 1);   // AE/AWB without its geometry: sent as off
    });
  });
  drv_run_ms(3000);
  // Each command's words as the DSP reads them (little-endian; up to its last non-zero byte).
  const std::vector<queued> want = {
      {"luma sharpness", 0, {"05f000001100000001000000020000000300000004000000050000000600000021000000220000000403"}},
      {"rgb gain", 0, {"022000003412000000040000010400007856"}},
      // -152 as 13 bits is 0x1f68, -1 is 0x1fff; the u offset -1 as 9 bits is 0x1ff.
      {"rgb to yuv", 0, {"07200000070104026400681fd61ec201c201871eff1f1000ff0180"}},
      {"cfa noise filter", 0, {"01f000000100000002000000030000000400000005010000060100000701"}},
      {"noise filter 10", 0, {"092000000a"}},
      {"main resampler", 0, {"06f000001407"}},
      {"luma sharpen 5", 0, {"0520000005"}},
      {"cfa resampler 20", 0, {"07f0000014"}},
      {"dgain saturation", 0, {"02f00000bc0a"}},
      {"chroma median", 0, {"03f0000001"}},
      {"luma direction", 0, {"04f0000003"}},
      {"rgb to rgb", 0, {"06200000000400000000000000040000fdff00000004"}},
      {"bad pixel crop", 0, {"06ff0000010023015604"}},
      {"slow shutter", 0, {"0e20000002"}},
      {"fast aaa capture", 0, {"0230000080073804"}},
      {"special", 0, {"03ff0000010000000200000003"}},
      {"vout switch in eis", 0, {"0c10000001"}},
      // The default geometry (12 x 8 tiles of 64, AF 8 x 5 of 90 x 96); AE/AWB off without its own.
      {"statistics enable",
       0,
       {"042000000001000000000000000000000c000800000000004000400064000000ac3f000006000600000008000500000000005a0060005a"
        "00600007000c0001"}},
  };
  ASSERT_EQ(g_queued.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(g_queued[i].name, want[i].name);
    EXPECT_EQ(g_queued[i].result, want[i].result);
    EXPECT_EQ(g_queued[i].commands, want[i].commands);
  }
}

// ---- gates ----

// What an entry of each gate does in a DSP mode: its result and the commands it added (to the ring
// or, while it is built, to the default list).
struct gate_outcome {
  int result;
  uint32_t added;
  bool operator==(const gate_outcome&) const = default;
};
void PrintTo(const gate_outcome& g, std::ostream* os) { *os << "{" << g.result << ", " << g.added << "}"; }

uint32_t commands_now() { return dsp_cmdq.rings->count + (dsp_default_mode_on() ? dsp_default_cmd_count() : 0); }

gate_outcome outcome_of(int (*entry)()) {
  dsp_cmd_batch_begin();
  uint32_t before = commands_now();
  int r = entry();
  gate_outcome g{r, commands_now() - before};
  dsp_cmd_batch_end();
  dly_tsk(40);
  return g;
}

uint8_t g_curves[3 * DSP_TONE_CURVE_BYTES];
std::vector<gate_outcome> g_gates;
bool g_default_list;

void run_gates(VP_INT) {
  if (g_default_list) dsp_default_cmd_create(1);
  g_gates.push_back(outcome_of([] { return img_set_rgb_gain(&GAIN); }));              // G1
  g_gates.push_back(outcome_of([] { return img_set_gamma_curve(g_curves); }));        // G2
  g_gates.push_back(outcome_of([] { return img_enable_no_delay(NODELAY_BAYER); }));   // G2
  g_gates.push_back(outcome_of([] { return img_nodelay_bayer_pattern(2); }));         // G3 (no command)
  g_gates.push_back(outcome_of([] { return img_set_vout_switch_in_eis(1); }));        // G4
  g_gates.push_back(outcome_of([] { return img_dsp_special(1, 2, 3); }));             // none
  if (g_default_list) dsp_default_cmd_create(0);
}

struct gate_case {
  const char* name;
  int mode;
  bool default_list;
  std::vector<gate_outcome> want;   // G1, G2, G2, G3, G4, none
};

void PrintTo(const gate_case& c, std::ostream* os) { *os << c.name; }

class ImageDspGate : public ::testing::TestWithParam<gate_case> {};

TEST_P(ImageDspGate, EntriesOfEachGateSendOrAreRefused) {
  const gate_case& c = GetParam();
  g_default_list = c.default_list;
  dsp_fixture_options opt;
  opt.mode = c.mode;
  dsp_fixture_boot(run_gates, opt);
  drv_run_ms(1000);
  EXPECT_EQ(g_gates, c.want);
}

const gate_case GATE_CASES[] = {
    {"Encode", 0, false, {{0, 1}, {0, 1}, {0, 1}, {0, 0}, {0, 1}, {0, 1}}},
    {"Decode", 1, false, {{-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}, {0, 1}}},
    // Commands made while the default list is built join the DSP's boot configuration; the no-delay
    // entries and the EIS switch act only on a running encoder.
    {"DecodeBuildingTheDefaultList", 1, true, {{0, 1}, {0, 1}, {0, 1}, {-1, 0}, {-1, 0}, {0, 1}}},
};
INSTANTIATE_TEST_SUITE_P(Modes, ImageDspGate, ::testing::ValuesIn(GATE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- value checks and the statistics ----

// The RGB-to-YUV record above with its 16-bit value at index 'at' (0-8 the matrix, 9-11 the offsets)
// changed.
int to_yuv_with(int at, int16_t v) {
  img_rgb_to_yuv_t m = TO_YUV;
  memcpy(reinterpret_cast<uint8_t*>(&m) + 2 * at, &v, 2);
  return img_set_rgb_to_yuv(&m);
}

struct check_case {
  const char* name;
  int (*entry)();
  int result;
  const char* says;   // the line printed, or null
};
const check_case CHECKS[] = {
    {"noise filter 11", [] { return img_set_noise_filter(11); }, -1, nullptr},
    {"luma sharpen 6", [] { return img_set_luma_sharpen(6); }, -1, nullptr},
    {"main resampler 20, 21", [] { return img_set_main_resampler_bandwidth(20, 21); }, -1, "Legal value is 0 - 20"},
    {"cfa resampler 21", [] { return img_set_cfa_resampler_bandwidth(21); }, -1, "Legal value is 0 - 20"},
    {"rgb to yuv -4096", [] { return to_yuv_with(4, -4096); }, -1,
     "Exceed rgb to yuv matrix_value range, please check it's value"},
    {"rgb to yuv y offset 1024", [] { return to_yuv_with(9, 1024); }, -1,
     "Exceed rgb to yuv y_offset value, please check it's value"},
    {"rgb to yuv u offset -256", [] { return to_yuv_with(10, -256); }, -1,
     "Exceed rgb to yuv u_offset value, please check it's value"},
    {"rgb to yuv v offset 256", [] { return to_yuv_with(11, 256); }, -1,
     "Exceed rgb to yuv v_offset value, please check it's value"},
};

std::vector<queued> g_checked;
img_aaa_stat_state_t g_after_refusals, g_after_af_first, g_after_geometry;
aaa_statistics_setup_req g_setup_after_refusals;
int g_r13, g_r2500, g_r_af_early, g_r_geometry, g_r_enable, g_fetch_off, g_fetch_on;
std::vector<std::string> g_af_early_sent, g_geometry_sent;
img_aaa_stat_buf_t g_buf_off, g_buf_on;

void fill_block(uint8_t* b) {
  for (uint32_t i = 0; i < 0xA00; i++) b[i] = static_cast<uint8_t>(1 + i / 64);
}

void run_checks(VP_INT) {
  for (const check_case& c : CHECKS) hold_and_take(c.name, c.entry);
  g_checked = g_queued;
  img_aaa_stat_init();
  int good = iavobj_create(2 * 2560, 0x400), odd = iavobj_create(2500, 0x400);
  img_aeawb_geometry_t ae{13, 8, 0, 0, 64, 64, 100, 16300, 6, 6, 0, 0, static_cast<uint32_t>(good)};
  g_r13 = img_aaa_stat_setup_aeawb(&ae);
  ae.num_col = 12;
  ae.buffer_obj = static_cast<uint32_t>(odd);
  g_r2500 = img_aaa_stat_setup_aeawb(&ae);
  g_after_refusals = img_aaa_stat_state;
  g_setup_after_refusals = img_aaa_stat_setup;
  // AF asked for before its geometry: left off, the set-up still sent with the other two.
  dsp_cmd_batch_begin();
  g_r_af_early = img_aaa_stat_enable(0, 1, 1);
  g_af_early_sent = pending();
  dsp_cmd_batch_end();
  g_after_af_first = img_aaa_stat_state;
  // A geometry the DSP takes: 6 x 4 tiles, sent at once only while its statistics are on.
  ae = {6, 4, 2, 2, 128, 128, 100, 16300, 6, 6, 0, 0, static_cast<uint32_t>(good)};
  dsp_cmd_batch_begin();
  g_r_geometry = img_aaa_stat_setup_aeawb(&ae);
  g_geometry_sent = pending();
  dsp_cmd_batch_end();
  g_after_geometry = img_aaa_stat_state;
  // The fetch over a block of the DSP's layout, with AF statistics off and then on.
  void* raw = nullptr;
  void* block = nullptr;
  get_align_buf(&block, &raw, 0xA00, 32, 0);
  fill_block(static_cast<uint8_t*>(block));
  img_af_geometry_t af{8, 5, 0, 0, 90, 96, 90, 96, 7, 12, 1, 0, static_cast<uint32_t>(good)};
  img_aaa_stat_setup_af(&af);
  dly_tsk(1);
  iav_state.prev_aaa_addr = dram_phys(block);
  g_fetch_off = img_aaa_stat_fetch(&g_buf_off);
  g_r_enable = img_aaa_stat_enable(1, 1, 1);
  dly_tsk(1);
  iav_state.prev_aaa_addr = dram_phys(block);
  g_fetch_on = img_aaa_stat_fetch(&g_buf_on);
}

TEST(ImageDsp, ValuesOutsideTheirRangeAreRefusedAndTheStatisticsKeepTheirGeometry) {
  dsp_fixture_boot(run_checks);
  drv_run_ms(2000);
  ASSERT_EQ(g_checked.size(), std::size(CHECKS));
  for (size_t i = 0; i < std::size(CHECKS); i++) {
    SCOPED_TRACE(CHECKS[i].name);
    EXPECT_EQ(g_checked[i].result, CHECKS[i].result);
    EXPECT_TRUE(g_checked[i].commands.empty()) << "a refused call sends nothing";
    if (CHECKS[i].says) {
      EXPECT_TRUE(dsp_printed(CHECKS[i].says));
    }
  }
  EXPECT_EQ(g_r13, -1) << "13 columns";
  EXPECT_EQ(g_r2500, -1) << "a buffer of 2,500 bytes";
  EXPECT_EQ(g_after_refusals.aeawb_info_set, 0u);
  EXPECT_EQ(g_after_refusals.aeawb_tiles, 96u);
  EXPECT_EQ(g_setup_after_refusals.ae_awb_tile_num_col, 12);

  EXPECT_EQ(g_r_af_early, 0);
  EXPECT_EQ(g_after_af_first.af_enabled, 0u);
  EXPECT_TRUE(dsp_printed("ERR: af statistics info is not setup, so af can not be enabled"));
  ASSERT_EQ(g_af_early_sent.size(), 1u);
  EXPECT_EQ(g_af_early_sent[0].substr(0, 14), "04200000000100") << "AE/AWB 0, histogram 1, AF 0";

  EXPECT_EQ(g_r_geometry, 0);
  EXPECT_EQ(g_after_geometry.aeawb_tiles, 24u);
  EXPECT_TRUE(g_geometry_sent.empty()) << "AE/AWB statistics are off: nothing sent yet";

  // The tiles from the block's start, the AF tiles from 0x480 only while on, the histogram from 0x5c0.
  ASSERT_EQ(g_fetch_off, 0);
  ASSERT_EQ(g_fetch_on, 0);
  EXPECT_EQ(g_r_enable, 0);
  uint8_t block[0xA00];
  fill_block(block);
  EXPECT_EQ(0, memcmp(g_buf_off.bytes, block, 24 * 12));
  EXPECT_EQ(g_buf_off.bytes[24 * 12], 0) << "no more tiles than the geometry has";
  EXPECT_EQ(g_buf_off.bytes[IMG_AAA_AF_OFFSET], 0) << "no AF tiles while AF is off";
  EXPECT_EQ(0, memcmp(g_buf_off.bytes + IMG_AAA_HIST_OFFSET, block + IMG_AAA_HIST_OFFSET, IMG_AAA_HIST_BYTES));
  EXPECT_EQ(0, memcmp(g_buf_on.bytes + IMG_AAA_AF_OFFSET, block + IMG_AAA_AF_OFFSET, 40 * 8));
  EXPECT_EQ(0, memcmp(g_buf_on.bytes + IMG_AAA_HIST_OFFSET, block + IMG_AAA_HIST_OFFSET, IMG_AAA_HIST_BYTES));
}

// ---- the colour conversion the kernel sends ----

// The RGB-to-YUV command's twelve values back as signed numbers (13-bit matrix, 11-bit Y offset,
// 9-bit chroma offsets).
std::vector<int> conversion_of(std::string hex) {
  std::vector<int> out;
  hex.resize(8 + 4 * 12, '0');   // the bytes after the last non-zero one
  if (hex.size() < 8 || hex.substr(0, 8) != "07200000") return out;
  for (int i = 0; i < 12; i++) {
    size_t at = 8 + 4 * static_cast<size_t>(i);
    int v =
        at + 4 <= hex.size() ? static_cast<int>(std::stoul(hex.substr(at + 2, 2) + hex.substr(at, 2), nullptr, 16)) : 0;
    int bits = i < 9 ? 13 : i == 9 ? 11 : 9;
    if (v >= 1 << (bits - 1)) v -= 1 << bits;
    out.push_back(v);
  }
  return out;
}

struct colour_case {
  const char* name;
  int (*set)();
  std::vector<int> sent;   // nine matrix values, then the Y, U and V offsets
};
const colour_case COLOUR_CASES[] = {
    {"neutral: the style's BT.601 base",
     [] { return img_set_colour_effect(IMG_EFFECT_NONE); },
     {263, 516, 100, -152, -298, 450, 450, -377, -73, 16, 128, 128}},
    {"effect 4: no chroma",
     [] { return img_set_colour_effect(IMG_EFFECT_MONO); },
     {263, 516, 100, 0, 0, 0, 0, 0, 0, 16, 128, 128}},
    {"effect 2: a tint",
     [] { return img_set_colour_effect(IMG_EFFECT_SEPIA); },
     {263, 516, 100, 0, 0, 0, 0, 0, 0, 16, 103, 153}},
    // The luma turned over: the Y offset moves by the Y row's full-scale output, 879 x 255 / 1024.
    {"effect 3: negative",
     [] { return img_set_colour_effect(IMG_EFFECT_NEGATIVE); },
     {-263, -516, -100, 152, 298, -450, -450, 377, 73, 234, 128, 128}},
    {"effect 5: chroma x 1.5",
     [] { return img_set_colour_effect(IMG_EFFECT_STRONG); },
     {263, 516, 100, -228, -447, 675, 675, -565, -109, 16, 128, 128}},
    {"contrast 128 doubles the luma row, brightness moves its offset",
     [] {
       img_set_colour_effect(IMG_EFFECT_NONE);
       img_colour_adjust_t a{-20, 128, 64, 0};
       return img_set_colour_adjust(&a);
     },
     {526, 1032, 200, -152, -298, 450, 450, -377, -73, -4, 128, 128}},
    // Hue 20 counts as 15 (30 degrees): cos 1774 and sin 1024 of 2048 give a = 55, b = 32 at saturation 64.
    {"hue 20 turns as 15",
     [] {
       img_colour_adjust_t a{0, 64, 64, 20};
       return img_set_colour_adjust(&a);
     },
     {263, 516, 100, 94, -444, 350, 462, -174, -287, 16, 128, 128}},
};

std::vector<queued> g_colours;

TEST(ImageColour, EffectsAndAdjustmentsMakeTheConversionTheDspIsSent) {
  dsp_fixture_boot([](VP_INT) {
    img_colour_init();
    for (const colour_case& c : COLOUR_CASES) hold_and_take(c.name, c.set);
    g_colours = g_queued;
  });
  drv_run_ms(2000);
  ASSERT_EQ(g_colours.size(), std::size(COLOUR_CASES));
  for (size_t i = 0; i < std::size(COLOUR_CASES); i++) {
    SCOPED_TRACE(COLOUR_CASES[i].name);
    EXPECT_EQ(g_colours[i].result, 0);
    ASSERT_FALSE(g_colours[i].commands.empty());
    EXPECT_EQ(conversion_of(g_colours[i].commands.back()), COLOUR_CASES[i].sent);
  }
}

// The AF tiles without fitting, for the current mode: the window as given is the DSP's AF set-up, and
// the auto focus's grid in the capture window's pixels (twice the statistics' units); a refused window
// leaves both as they were.
aaa_statistics_setup_req g_af_direct_setup;
img_af_tile_geometry_t g_af_direct_grid, g_af_after_refusal;
int g_af_direct = -9, g_af_refused = -9;

void run_af_direct(VP_INT) {
  const img_aaa_window_rec w = {10, 20, 60, 50, 4, 3, 16383, 0, 7, 12, 0, 0};
  g_af_direct = img_set_af_window_direct(0xff, &w);
  g_af_direct_setup = img_aaa_stat_setup;
  img_af_get_geometry(0, &g_af_direct_grid);
  const img_aaa_window_rec nine_rows = {10, 20, 60, 50, 4, 9, 16383, 0, 7, 12, 0, 0};
  g_af_refused = img_set_af_window_direct(0xff, &nine_rows);
  img_af_get_geometry(0, &g_af_after_refusal);
}

TEST(ImageDsp, TheAfTilesWithoutFittingAreTheDspsSetUpAndTheAutoFocussGrid) {
  dsp_fixture_boot(run_af_direct);
  drv_run_ms(500);
  EXPECT_EQ(g_af_direct, 0);
  const aaa_statistics_setup_req& r = g_af_direct_setup;
  EXPECT_EQ((std::vector<uint16_t>{r.af_tile_num_col, r.af_tile_num_row, r.af_tile_col_start, r.af_tile_row_start,
                                   r.af_tile_width, r.af_tile_height}),
            (std::vector<uint16_t>{4, 3, 10, 20, 60, 50}));
  const img_af_tile_geometry_t& g = g_af_direct_grid;
  EXPECT_EQ((std::vector<uint16_t>{g.col_start, g.row_start, g.active_width, g.active_height, g.tile_width,
                                   g.tile_height, g.columns, g.rows}),
            (std::vector<uint16_t>{20, 40, 480, 300, 120, 100, 4, 3}));
  EXPECT_EQ(g_af_refused, -1) << "nine rows: more than the DSP's AF statistics take";
  EXPECT_EQ(g_af_after_refusal.rows, 3);
}

}   // namespace
