// The display service's layout of an OSD onto its output, by a table of output and OSD sizes: the
// scale factors, the offset of the OSD inside the output (as the controller's OSD window holds it),
// where scan-out starts in the buffer and the line step (as the DSP's VOUT record holds them); and
// the service's commands around it: layers, variants, flips, tables, listeners, the OSD flip and
// mirror mode and the rotated LCD panel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drv_harness.h"
#include "disp_fixture.h"
#include "io.h"
#include "soc/vout.h"
#include "src/drivers/vout/vout.h"
#include "src/dsp/dsp_core.h"
#include "src/mw/mw_neighbours.h"

namespace {

constexpr uint32_t OSD1_ZOOM = 0x45c, OSD1_START = 0x460, OSD1_END = 0x464, VWIN_START = 0x420;
constexpr uint32_t ACT_START = 0x418;
uint32_t col_of(uint32_t w) { return (w >> 16) & 0xfff; }
uint32_t row_of(uint32_t w) { return w & 0x7ff; }

d1_mode_key_t fake_key(uint32_t mode) { return {D1_DEV_DEV3, mode, 1, 0}; }

struct layout_case {
  const char* name;
  uint32_t mode;     // fake output (see the fixture)
  uint32_t ow, oh;   // the OSD
  uint32_t pitch, h_scale, v_scale;
  uint32_t x, y;             // inside the active area
  uint32_t scan_w, scan_h;   // the DSP's OSD width and height
  uint32_t step;             // the DSP's OSD line step
  uint32_t start_offset;
  uint8_t step_two;   // interlaced output with an even vertical scale
};

const layout_case CASES[] = {
    {"720x480 on 1920x1080", 1, 720, 480, 1024, 2, 2, 240, 60, 720, 480, 1024, 0, 0},
    {"320x240 on 1280x720", 2, 320, 240, 1024, 4, 3, 0, 0, 320, 240, 1024, 0, 0},
    {"1000 wide on 1280 scans the pitch", 2, 1000, 720, 1024, 1, 1, 140, 0, 1024, 720, 1024, 0, 0},
    {"wider and taller than 320x240", 3, 400, 300, 1024, 1, 1, 0, 0, 320, 240, 1024, 30 * 1024 + 40, 0},
    {"an odd excess floors", 3, 401, 240, 1024, 1, 1, 0, 0, 320, 240, 1024, 41, 0},
    {"twice as tall steps over lines", 4, 640, 1000, 1024, 1, 1, 0, 0, 640, 480, 2048, 20 * 2048, 0},
    {"1280 wide OSD pitch", 1, 1280, 720, 1280, 1, 1, 320, 180, 1280, 720, 1280, 0, 0},
    {"interlaced 720x480", 5, 360, 240, 1024, 2, 2, 0, 0, 360, 240, 1024, 0, 1},
};

void PrintTo(const layout_case& c, std::ostream* os) { *os << c.name; }

class DisplayLayout : public ::testing::TestWithParam<layout_case> {};

TEST_P(DisplayLayout, PlacesTheOsdAsItsSizeAndTheOutputsGive) {
  const layout_case c = GetParam();
  d1_osd_t osd{};
  dsp_vout_setup_t dsp{};
  uint32_t zoom = 0, start = 0, end = 0, act = 0;
  int rc_config = -9, rc_alloc = -9, rc_enable = -9;
  ASSERT_TRUE(disp_run([&] {
    d1_mode_key_t key = fake_key(c.mode);
    rc_config = disp_cmd_p(0xB700000A, 0, &key);
    d1_size_req_t size{c.ow, c.oh};
    rc_alloc = disp_cmd_p(0xB7000010, 0, &size);
    rc_enable = disp_cmd(0xB700000B, 0, D1_LAYER_OSD);
    vout_flush_queue();   // what the DSP interface does at the next frame interrupt
    disp_cmd_p(0xB7000029, 0, &osd);
    dsp = *dsp_vout_master(0);
    zoom = vout_model_reg(OSD1_ZOOM);
    start = vout_model_reg(OSD1_START);
    end = vout_model_reg(OSD1_END);
    act = vout_model_reg(ACT_START);
  }));
  EXPECT_EQ(rc_config, 0);
  EXPECT_EQ(rc_alloc, 0);
  EXPECT_EQ(rc_enable, 0);
  EXPECT_EQ(osd.pitch, c.pitch);
  EXPECT_EQ(osd.h_scale, c.h_scale);
  EXPECT_EQ(osd.v_scale, c.v_scale);
  EXPECT_EQ(osd.start_offset, c.start_offset);
  // The DSP scans from the buffer's start plus the offset, with the layout's size and line step.
  EXPECT_EQ(dsp.OSD1_addr, (dram_phys(osd.buffer[0]) + c.start_offset) & 0x0fffffffu);
  EXPECT_EQ(dsp.OSD1_width, c.scan_w);
  EXPECT_EQ(dsp.OSD1_height, c.scan_h);
  EXPECT_EQ(dsp.OSD1_pitch, c.step);
  EXPECT_EQ(dsp.OSD_progressive, c.step_two);
  // The controller's window: at the offset inside the active area, zoomed by the scales.
  EXPECT_EQ(col_of(start) - col_of(act), c.x);
  EXPECT_EQ(row_of(start) - row_of(act), c.y);
  EXPECT_EQ(zoom & 0xf, c.h_scale - 1);
  EXPECT_EQ(col_of(end) - col_of(start) + 1, c.scan_w * c.h_scale);
  uint32_t field_h = c.step_two ? c.scan_h / 2 : c.scan_h;
  EXPECT_EQ(row_of(end) - row_of(start) + 1, field_h * c.v_scale);
  EXPECT_TRUE(zoom & (1u << 12)) << "the OSD layer is on";
}

INSTANTIATE_TEST_SUITE_P(Cases, DisplayLayout, ::testing::ValuesIn(CASES), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

// ---- layers ----

TEST(DisplayLayers, OsdStateOnlyWhileOnAndTheLastLayerLeavesTheVideoLayerOnInBackgroundFormat) {
  std::vector<int> states;
  int again = -9, last = -9;
  uint32_t vwin = 0;
  uint8_t dsp_format = 0xff;
  ASSERT_TRUE(disp_run([&] {
    d1_mode_key_t key = fake_key(2);
    disp_cmd_p(0xB700000A, 0, &key);
    states.push_back(disp_cmd(0xB7000008, 0, 2));   // configured, no OSD yet
    disp_cmd(0xB700000B, 0, D1_LAYER_OSD);
    states.push_back(disp_cmd(0xB7000008, 0, 2));
    states.push_back(disp_cmd(0xB7000008, 0, 1));   // no video layer
    again = disp_cmd(0xB700000B, 0, D1_LAYER_OSD);
    last = disp_cmd(0xB700000C, 0, D1_LAYER_OSD);
    states.push_back(disp_cmd(0xB7000008, 0, 2));
    states.push_back(disp_cmd(0xB7000008, 0, 0x10));
    states.push_back(disp_cmd(0xB7000008, 0, 7));
    vout_flush_queue();
    vwin = vout_model_reg(VWIN_START);
    dsp_format = dsp_vout_master(0)->format;
  }));
  EXPECT_EQ(states, (std::vector<int>{0, 2, 0, 0, 1, -1}));
  EXPECT_EQ(again, 1);
  EXPECT_EQ(drv_count_printed("Enable display layer : no corresponding layer needs to be enable"), 1);
  EXPECT_EQ(drv_count_printed("d1_check_vout_state: unsupport layer"), 1);
  EXPECT_EQ(last, 0);
  EXPECT_TRUE(vwin & (1u << 15)) << "the driver's video layer stays enabled";
  EXPECT_EQ(dsp_format, D1_FMT_BG_PROGRESSIVE);
}

TEST(DisplayLayers, BadLayerBitsAndTheWholeOutputOff) {
  std::vector<int> r;
  d1_vout_t after{};
  ASSERT_TRUE(disp_run([&] {
    r.push_back(disp_cmd(0xB700000B, 0, 0x10));
    r.push_back(disp_cmd(0xB700000B, 0, 0));
    r.push_back(disp_cmd(0xB700000C, 0, 0x20));
    r.push_back(disp_cmd(0xB700000C, 0, 1));   // no device yet
    d1_mode_key_t key = fake_key(3);
    disp_cmd_p(0xB700000A, 0, &key);
    disp_cmd(0xB700000B, 0, D1_LAYER_VIDEO | D1_LAYER_OSD);
    r.push_back(disp_cmd(0xB700000C, 0, D1_WHOLE_OUTPUT));
    r.push_back(disp_cmd(0xB700000C, 0, D1_WHOLE_OUTPUT));   // no device any more
    disp_cmd_p(0xB700001D, 0, &after);
  }));
  EXPECT_EQ(r, (std::vector<int>{-1, -1, -1, 1, 0, 1}));
  EXPECT_EQ(drv_count_printed("Enable display layer : does not support layer 16"), 1);
  EXPECT_EQ(drv_count_printed("Disable display layer : does not support layer 32"), 1);
  EXPECT_EQ(after.key.device, D1_DEV_NONE);
  EXPECT_EQ(after.enabled, 0);
  EXPECT_EQ(after.layers, D1_LAYER_VIDEO | D1_LAYER_OSD) << "kept for the next configuration";
}

// ---- configuration ----

TEST(DisplayConfig, TheSameKeyWithAnotherVariantChangesOnlyTheVariantAndASecondRegistrationIsRefused) {
  int first = -9, same = -9, reg = -9, bad = -9;
  d1_vout_t v{};
  ASSERT_TRUE(disp_run([&] {
    d1_mode_key_t key = fake_key(2);
    first = disp_cmd_p(0xB700000A, 0, &key);
    key.variant = 2;
    same = disp_cmd_p(0xB700000A, 0, &key);
    disp_cmd_p(0xB700001D, 0, &v);
    reg = mw_display_func(0xB7000001, reinterpret_cast<uintptr_t>(&mw_display_rec), 0);
    bad = disp_cmd(0xB7000007, 0, 0);
  }));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(same, 1);
  EXPECT_EQ(v.key.variant, 2u);
  EXPECT_EQ(v.key.mode, 2u);
  EXPECT_EQ(v.width, 1280);
  EXPECT_EQ(v.height, 720);
  EXPECT_EQ(v.scan, 2);
  EXPECT_EQ(reg, -1);
  EXPECT_EQ(drv_count_printed("Display has been registered."), 1);
  EXPECT_EQ(bad, -1);
}

TEST(DisplayConfig, AModeTheDeviceRefusesFallsBackToTheRunningOne) {
  int r = -9;
  d1_vout_t v{};
  ASSERT_TRUE(disp_run([&] {
    d1_mode_key_t key = fake_key(4);
    disp_cmd_p(0xB700000A, 0, &key);
    d1_mode_key_t unknown = fake_key(99);
    r = disp_cmd_p(0xB700000A, 0, &unknown);
    disp_cmd_p(0xB700001D, 0, &v);
  }));
  EXPECT_EQ(r, 0);
  EXPECT_EQ(drv_count_printed("Config new VOUT device fail."), 1);
  EXPECT_EQ(v.key.mode, 4u) << "the channel reports the mode it runs";
  EXPECT_EQ(v.width, 640);
}

TEST(DisplayConfig, ThreeDOnAnOutputThatIsNotHdmiWarnsAndStays2D) {
  d1_vout_t v{};
  ASSERT_TRUE(disp_run([&] {
    d1_mode_key_t key = fake_key(2);
    disp_cmd_p(0xB700000A, 0, &key);
    d1_3d_req_t req{1, 1};
    disp_cmd_p(0xB700002D, 0, &req);
    disp_cmd_p(0xB700001D, 0, &v);
  }));
  EXPECT_EQ(drv_count_printed("WARN: Device id 3 doesn't support 3D mode. Force to use 2D mode."), 1);
  EXPECT_EQ(v.key.mode, 2u);
  EXPECT_EQ(v.sbs_3d, 1u);
}

// ---- OSD buffers ----

TEST(DisplayOsd, AFlipWithAClearPendingClearsTheBufferGoingOffScreenOnce) {
  d1_osd_t o{};
  std::vector<int> byte_of_buffer0, current;
  std::vector<uint32_t> dsp_addr;
  ASSERT_TRUE(disp_run([&] {
    mw_display_func(0xB7000004, D1_PARAM_DOUBLE_BUFFER, 1);
    d1_mode_key_t key = fake_key(3);
    disp_cmd_p(0xB700000A, 0, &key);
    d1_size_req_t size{320, 240};
    disp_cmd_p(0xB7000010, 0, &size);
    disp_cmd(0xB700000B, 0, D1_LAYER_OSD);
    disp_cmd_p(0xB7000029, 0, &o);
    current.push_back(static_cast<int>(o.current));
    o.buffer[0][5] = 0x33;           // drawn on screen
    disp_cmd(0xB700000E, 0, 0x44);   // fills buffer 1 (off screen), clear pending
    disp_cmd(0xB700000F, 0);         // buffer 1 on screen; buffer 0 cleared to 0x44
    byte_of_buffer0.push_back(o.buffer[0][5]);
    dsp_addr.push_back(uint32_t{dsp_vout_master(0)->OSD1_addr});   // a copy: the record is packed
    o.buffer[0][5] = 0x55;
    disp_cmd(0xB700000F, 0);   // back to buffer 0: nothing pending, nothing cleared
    byte_of_buffer0.push_back(o.buffer[0][5]);
    dsp_addr.push_back(uint32_t{dsp_vout_master(0)->OSD1_addr});   // a copy: the record is packed
    uint32_t cur = 0;
    mw_display_func(0xB7000005, D1_PARAM_OSD_CURRENT, reinterpret_cast<uintptr_t>(&cur));
    current.push_back(static_cast<int>(cur));
  }));
  EXPECT_EQ(o.size, 2u * 240 * 1024);
  EXPECT_EQ(o.buffer[1], o.buffer[0] + o.size / 2);
  EXPECT_EQ(byte_of_buffer0, (std::vector<int>{0x44, 0x55}));
  EXPECT_EQ(dsp_addr,
            (std::vector<uint32_t>{dram_phys(o.buffer[1]) & 0x0fffffffu, dram_phys(o.buffer[0]) & 0x0fffffffu}));
  EXPECT_EQ(current, (std::vector<int>{1, 1}));
}

TEST(DisplayOsd, SizeOverridesPerModeAndTheDefaultOutputSize) {
  uint32_t size[2] = {};
  std::vector<int> r;
  std::vector<uint32_t> sizes;
  ASSERT_TRUE(disp_run([&] {
    d1_mode_key_t key = fake_key(2);
    disp_cmd_p(0xB700000A, 0, &key);
    r.push_back(disp_cmd_p(0xB7000026, 0, size));
    sizes.insert(sizes.end(), size, size + 2);
    d1_mode_key_t any_variant{D1_DEV_DEV3, 2, 0, 0xFE};
    d1_osd_window_req_t req{&any_variant, 638, 360};
    disp_cmd_p(0xB7000024, 0, &req);
    r.push_back(disp_cmd_p(0xB7000026, 0, size));
    sizes.insert(sizes.end(), size, size + 2);
    disp_cmd_p(0xB7000025, 0, &any_variant);
    r.push_back(disp_cmd_p(0xB7000026, 0, size));
    sizes.insert(sizes.end(), size, size + 2);
  }));
  EXPECT_EQ(r, (std::vector<int>{0, 1, 0}));
  EXPECT_EQ(sizes, (std::vector<uint32_t>{1280, 720, 640, 360, 1280, 720}));
}

// ---- tables and listeners ----

TEST(DisplayTables, AWindowMovesTheVideoAndDeletingTheLastMultiWindowRestoresTheGrid) {
  d1_vout_t with{}, cells{}, grid{};
  ASSERT_TRUE(disp_run([&] {
    d1_mode_key_t key = fake_key(2);
    disp_cmd_p(0xB700000A, 0, &key);
    d1_rect_t rect{101, 20, 638, 400};
    d1_window_req_t w{&key, 0, &rect, 1};
    disp_cmd(0xB7000011, reinterpret_cast<uintptr_t>(&w));
    disp_cmd_p(0xB700001D, 0, &with);
    d1_rect_t four[4] = {{0, 0, 320, 180}, {320, 0, 320, 180}, {0, 180, 320, 180}, {320, 180, 320, 180}};
    d1_multiwin_req_t m{&key, 4, four};
    disp_cmd(0xB7000013, reinterpret_cast<uintptr_t>(&m));
    disp_cmd_p(0xB700001D, 0, &cells);
    disp_cmd(0xB7000014, reinterpret_cast<uintptr_t>(&key));
    disp_cmd_p(0xB700001D, 0, &grid);
  }));
  // An odd x grows by one, a width is aligned up to 4.
  EXPECT_EQ(with.window_set[0], 1);
  EXPECT_EQ(with.window[0].x, 102);
  EXPECT_EQ(with.window[0].w, 640);
  EXPECT_EQ(with.image.w, 640);
  EXPECT_EQ(with.image.h, 400);
  EXPECT_EQ(cells.cell_count, 4u);
  EXPECT_EQ(cells.cells[3].x, 320);
  ASSERT_EQ(grid.cell_count, 6u);
  // Three columns by two rows over the image (640 x 400), row by row.
  EXPECT_EQ(grid.cells[1].x, 213);
  EXPECT_EQ(grid.cells[1].w, 213);
  EXPECT_EQ(grid.cells[4].y, 200);
  EXPECT_EQ(grid.cells[5].x, 426);
}

int g_changes, g_done3;
void on_change(int) { g_changes++; }
void on_done(int) { g_done3++; }

TEST(DisplayTables, ListenersHearAReconfigurationAndAnEleventhIsRefused) {
  static d1_listener_t ls[11];
  std::vector<int> r;
  ASSERT_TRUE(disp_run([&] {
    for (int i = 0; i < 11; i++) {
      ls[i] = {};
      ls[i].on_change = on_change;
      ls[i].change_on_event2 = i == 0;
      ls[i].on_done = on_done;
      ls[i].done_on_event3 = i == 0;
      ls[i].stage = 1;
      r.push_back(disp_cmd(0xB700001B, reinterpret_cast<uintptr_t>(&ls[i])));
    }
    r.push_back(disp_cmd(0xB700001B, reinterpret_cast<uintptr_t>(&ls[0])));
    g_changes = g_done3 = 0;
    d1_mode_key_t key = fake_key(2);
    disp_cmd_p(0xB700000A, 0, &key);
    r.push_back(disp_cmd(0xB700001C, reinterpret_cast<uintptr_t>(&ls[0])));
    r.push_back(disp_cmd(0xB700001C, reinterpret_cast<uintptr_t>(&ls[0])));
  }));
  // The recorders' and the player's listeners, registered at start-up, hold the first two of the ten
  // slots.
  EXPECT_EQ(r, (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, -1, -1, -1, -1, 0, -1}));
  EXPECT_EQ(g_changes, 1);
  EXPECT_EQ(g_done3, 1) << "on_done only for its stage (event 3 with argument 1)";
}

// A device that refuses the new mode and the old one (a channel without a device has none): the
// change still ends for its listeners and the output's resource is given back, so the next
// configuration runs instead of waiting for it for ever.
TEST(DisplayConfig, ADeviceThatRefusesBothModesGivesTheOutputBack) {
  static d1_listener_t l;
  int refused = -9, next = -9;
  d1_vout_t v{};
  ASSERT_TRUE(disp_run([&] {
    l = {};
    l.on_change = on_change;
    l.change_on_event2 = 1;
    l.on_done = on_done;
    l.done_on_event3 = 1;
    l.stage = 1;
    disp_cmd(0xB700001B, reinterpret_cast<uintptr_t>(&l));
    g_changes = g_done3 = 0;
    d1_mode_key_t unknown = fake_key(99);
    refused = disp_cmd_p(0xB700000A, 0, &unknown);
    d1_mode_key_t key = fake_key(4);
    next = disp_cmd_p(0xB700000A, 0, &key);
    disp_cmd_p(0xB700001D, 0, &v);
    disp_cmd(0xB700001C, reinterpret_cast<uintptr_t>(&l));
  }));
  EXPECT_LT(refused, 0);
  EXPECT_EQ(drv_count_printed("Fatal error: Config device fail"), 1);
  EXPECT_EQ(g_changes, 2);
  EXPECT_EQ(g_done3, 2) << "each change ends for the listener, the refused one too";
  EXPECT_EQ(next, 0);
  EXPECT_EQ(v.width, 640);
}

// ---- flip and rotation ----

constexpr uint32_t OSD_FMT = 0x438, OSD_MODE_BIT = 1u << 11;
constexpr uint8_t UNTOUCHED = 0xEE;   // put into the DSP's flip byte where a step must not reach it

struct flip_step {
  const char* what;
  mw_cmd_t cmd;
  uint32_t value;
  uint8_t dsp_flip;   // the DSP's flip byte after the step: rotate * 8 + flip
  uint32_t flip, rotate;
  bool osd_mode;   // the controller's OSD mode bit
};

TEST(DisplayFlip, FlipAndRotationReachTheDspAndTheControllerOfAnEnabledPanel) {
  const flip_step steps[] = {
      {"flip 1", 0xB7000019, 1, 1, 1, 0, true},
      {"flip keeps three bits", 0xB7000019, 8 + 2, 2, 2, 0, true},
      {"flip 0", 0xB7000019, 0, 0, 0, 0, false},
      {"flip 1 again", 0xB7000019, 1, 1, 1, 0, true},
      {"rotate", 0xB700001A, 1, 8 + 1, 1, 1, true},
      {"rotate to the same state does nothing", 0xB700001A, 3, UNTOUCHED, 1, 1, true},
      {"flip of the rotated panel", 0xB7000019, 0, 8, 0, 1, false},
      {"rotate back", 0xB700001A, 0, 0, 0, 0, false},
  };
  struct seen {
    uint8_t dsp_flip;
    uint32_t flip, rotate, osd_fmt;
  };
  std::vector<seen> got;
  uint8_t before_enable = 0;
  d1_vout_t rotated{}, upright{};
  ASSERT_TRUE(disp_run([&] {
    dsp_vout_set_flip(UNTOUCHED, 0);
    disp_cmd(0xB7000019, 1);   // no output enabled yet: nothing to flip
    before_enable = dsp_vout_master(0)->flip_control;
    d1_mode_key_t panel{D1_DEV_LCD, 0x26, 0, 0};   // 320 x 240
    disp_cmd_p(0xB700000A, 0, &panel);
    disp_cmd(0xB700000B, 0, D1_LAYER_VIDEO);
    for (const flip_step& s : steps) {
      dsp_vout_set_flip(UNTOUCHED, 0);
      disp_cmd(s.cmd, s.value);
      vout_flush_queue();
      d1_vout_t v{};
      disp_cmd_p(0xB700001D, 0, &v);
      got.push_back({dsp_vout_master(0)->flip_control, v.flip, v.rotate, vout_model_reg(OSD_FMT)});
      if (s.cmd == 0xB700001A && s.value == 1) {
        // The rotated panel: the window reads back turned, and an image request is turned before use.
        d1_image_req_t img{100, 60, 10, 4};
        disp_cmd_p(0xB7000021, 0, &img);
        disp_cmd_p(0xB700001D, 0, &rotated);
      }
    }
    disp_cmd_p(0xB700001D, 0, &upright);
  }));
  EXPECT_EQ(before_enable, UNTOUCHED);
  ASSERT_EQ(got.size(), std::size(steps));
  for (size_t i = 0; i < got.size(); i++) {
    const flip_step& s = steps[i];
    EXPECT_EQ(got[i].dsp_flip, s.dsp_flip) << s.what;
    EXPECT_EQ(got[i].flip, s.flip) << s.what;
    EXPECT_EQ(got[i].rotate, s.rotate) << s.what;
    EXPECT_EQ((got[i].osd_fmt & OSD_MODE_BIT) != 0, s.osd_mode) << s.what;
  }
  EXPECT_EQ(rotated.window[0].w, 240);
  EXPECT_EQ(rotated.window[0].h, 320);
  EXPECT_EQ(rotated.image.w, 60) << "w and h of the request exchanged";
  EXPECT_EQ(rotated.image.h, 100);
  EXPECT_EQ(rotated.image.x, 4) << "x and y of the request exchanged";
  EXPECT_EQ(rotated.image.y, 10);
  EXPECT_EQ(upright.window[0].w, 320);
  EXPECT_EQ(upright.window[0].h, 240);
}

TEST(DisplayFlip, OnlyAnLcdPanelIsRotated) {
  uint8_t dsp_flip = 0;
  d1_vout_t v{};
  ASSERT_TRUE(disp_run([&] {
    d1_mode_key_t key = fake_key(3);
    disp_cmd_p(0xB700000A, 0, &key);
    disp_cmd(0xB700000B, 0, D1_LAYER_VIDEO);
    dsp_vout_set_flip(UNTOUCHED, 0);
    disp_cmd(0xB700001A, 1);
    dsp_flip = dsp_vout_master(0)->flip_control;
    disp_cmd_p(0xB700001D, 0, &v);
  }));
  EXPECT_EQ(dsp_flip, UNTOUCHED);
  EXPECT_EQ(v.rotate, 0u);
  EXPECT_EQ(v.window[0].w, 320);
}

}   // namespace
