// Where the live picture lies on the output: the fit of a picture's aspect on an output's by a table
// (letter-box, pillar-box, pan and scan), the output's aspect class, the sensor modes' preview
// sizes, a centred window; and a recording camera whose preview follows its output, judged by the
// video-output controller's video window (where the picture is scanned out).
#include <gtest/gtest.h>

#include <string>

#include "disp_fixture.h"
#include "io.h"
#include "rec_fixture.h"
#include "soc/vout.h"
#include "src/drivers/vout/vout.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_display.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/recorder/rec.h"
#include "src/mw/recorder/rec_av.h"
#include "src/mw/recorder/rec_geometry.h"
#include "src/mw/recorder/rec_tcmd.h"

namespace {

struct fit_case {
  const char* name;
  uint32_t out_w, out_h;
  uint8_t output, picture;
  bool pan_scan;
  rec_fit_t want;
};

constexpr uint8_t A43 = REC_ASPECT_4_3, A169 = REC_ASPECT_16_9, A32 = REC_ASPECT_3_2;

const fit_case FITS[] = {
    {"wide on the 4:3 panel is letter-boxed", 960, 240, A43, A169, false, {960, 180, 0, 30, 1}},
    {"wide on a 4:3 television", 720, 480, A43, A169, false, {720, 360, 0, 60, 1}},
    {"wide on a 3:2 output, rounded to 4", 720, 480, A32, A169, false, {720, 404, 0, 38, 1}},
    {"4:3 on 1080 lines is pillar-boxed", 1920, 1080, A169, A43, false, {1440, 1080, 240, 0, 2}},
    {"4:3 on 720 lines", 1280, 720, A169, A43, false, {960, 720, 160, 0, 2}},
    {"3:2 on 16:9", 1920, 1080, A169, A32, false, {1620, 1080, 150, 0, 2}},
    {"pan and scan on a 480-line panel stops at 848", 640, 480, A43, A169, true, {848, 480, 0, 0, 3}},
    {"pan and scan on the 240-line panel", 320, 240, A43, A169, true, {432, 240, 0, 0, 3}},
    {"pan and scan of a narrower picture is a pillar-box", 1280, 720, A169, A43, true, {960, 720, 160, 0, 2}},
    {"the same aspect fills the output", 1920, 1080, A169, A169, false, {1920, 1080, 0, 0, 0}},
    {"no aspect of its own fills the output", 960, 240, A43, 0, false, {960, 240, 0, 0, 0}},
};

void PrintTo(const fit_case& c, std::ostream* os) { *os << c.name; }

class RecPreviewFit : public ::testing::TestWithParam<fit_case> {};

TEST_P(RecPreviewFit, SizeAndPlaceAsTheAspectsGive) {
  const fit_case& c = GetParam();
  rec_fit_t f = rec_fit_preview(c.out_w, c.out_h, c.output, c.picture, c.pan_scan);
  EXPECT_EQ(f.w, c.want.w);
  EXPECT_EQ(f.h, c.want.h);
  EXPECT_EQ(f.x, c.want.x);
  EXPECT_EQ(f.y, c.want.y);
  EXPECT_EQ(f.kind, c.want.kind);
}

INSTANTIATE_TEST_SUITE_P(Cases, RecPreviewFit, ::testing::ValuesIn(FITS), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

TEST(RecGeometry, OutputAspectSensorPreviewSizesAndTheCentredWindow) {
  struct out_case {
    uint32_t device;
    uint16_t w, h, variant;
    uint8_t want;
  };
  const out_case OUTS[] = {
      {D1_DEV_LCD, 960, 240, 1, A43},    {D1_DEV_LCD, 360, 240, 2, A43},   {D1_DEV_TVE, 720, 480, 1, A43},
      {D1_DEV_TVE, 720, 480, 2, A169},   {D1_DEV_HDMI, 720, 576, 2, A169}, {D1_DEV_HDMI, 1920, 1080, 1, A169},
      {D1_DEV_HDMI, 1280, 720, 0, A169}, {D1_DEV_DEV3, 640, 480, 0, A43},  {D1_DEV_DEV3, 1620, 1080, 0, A32},
  };
  for (const out_case& o : OUTS) {
    d1_vout_t v{};
    v.key.device = o.device;
    v.key.variant = o.variant;
    v.width = o.w;
    v.height = o.h;
    EXPECT_EQ(rec_vout_aspect(v), o.want) << o.device << " " << o.w << "x" << o.h << " variant " << o.variant;
  }

  struct sensor_case {
    uint8_t mode;
    uint32_t hz;
    uint16_t w, h;
  };
  const sensor_case SENSORS[] = {
      {4, 216000000, 1280, 720},   {4, 135000000, 640, 480}, {33, 200000000, 1280, 720},
      {6, 180000001, 1440, 1088},  {6, 180000000, 640, 480}, {12, 100000000, 1280, 720},
      {10, 100000000, 1920, 1088}, {17, 0, 848, 480},        {2, 216000000, 2592, 1944},
  };
  for (const sensor_case& s : SENSORS) {
    uint16_t w = 0, h = 0;
    rec_sensor_preview_size_of(s.mode, s.hz, 2592, 1944, &w, &h);
    EXPECT_EQ(w, s.w) << "mode " << int{s.mode} << " at " << s.hz;
    EXPECT_EQ(h, s.h) << "mode " << int{s.mode} << " at " << s.hz;
  }

  // Equal aspects: no offset; rounded up to 16 in mode 1; the second aspect 2 centres vertically on
  // the source's centre, any other horizontally; never left of or above the source.
  rec_window_t same{1, 1, 1, 1270, 710, 960u << 16, 540u << 16, 9, 9, 0, 0, 0};
  rec_center_window(&same);
  EXPECT_EQ(same.out_w, 1280);
  EXPECT_EQ(same.out_h, 720);
  EXPECT_EQ(same.x, 0);
  EXPECT_EQ(same.y, 0);
  EXPECT_EQ(same.zoom, 1u << 16);
  rec_window_t vertical{0, 1, 2, 1440, 810, 960u << 16, 540u << 16, 0, 0, 0, 0, 0};
  rec_center_window(&vertical);
  EXPECT_EQ(vertical.y, 540 - 405);
  EXPECT_EQ(vertical.x, 0);
  rec_window_t horizontal{0, 2, 1, 1440, 1080, 960u << 16, 540u << 16, 0, 0, 0, 0, 0};
  rec_center_window(&horizontal);
  EXPECT_EQ(horizontal.x, 240);
  rec_window_t wider{0, 2, 1, 2000, 1080, 960u << 16, 540u << 16, 0, 0, 0, 0, 0};
  rec_center_window(&wider);
  EXPECT_EQ(wider.x, 0);
}

// ---- a recording camera ----

constexpr uint32_t VWIN_START = 0x420, VWIN_END = 0x424, ACT_START = 0x418;
uint32_t col_of(uint32_t w) { return (w >> 16) & 0xfff; }
uint32_t row_of(uint32_t w) { return w & 0x7ff; }

struct shown {
  d1_image_t image{};
  uint32_t x = 0, y = 0, w = 0, h = 0;   // the controller's video window inside its active area
};

shown on_output() {
  shown s;
  vout_flush_queue();
  d1_vout_t v{};
  mw_display_func(0xB700001D, 0, reinterpret_cast<uintptr_t>(&v));
  s.image = v.image;
  uint32_t st = vout_model_reg(VWIN_START), en = vout_model_reg(VWIN_END), act = vout_model_reg(ACT_START);
  s.x = col_of(st) - col_of(act);
  s.y = row_of(st) - row_of(act);
  s.w = col_of(en) - col_of(st) + 1;
  s.h = row_of(en) - row_of(st) + 1;
  return s;
}

int32_t output(uint32_t mode) {
  d1_mode_key_t key{D1_DEV_DEV3, mode, 1, 0};
  int32_t r = mw_display_func(0xB700000A, 0, reinterpret_cast<uintptr_t>(&key));
  mw_display_func(0xB700000B, 0, D1_LAYER_VIDEO);
  dly_tsk(300);   // the recorder hears of the change and fits its preview
  return r;
}

void expect_shown(const shown& s, uint16_t w, uint16_t h, uint16_t x, uint16_t y, const char* what) {
  EXPECT_EQ(s.image.w, w) << what;
  EXPECT_EQ(s.image.h, h) << what;
  EXPECT_EQ(s.image.x, x) << what;
  EXPECT_EQ(s.image.y, y) << what;
  EXPECT_EQ(s.w, w) << what;
  EXPECT_EQ(s.h, h) << what;
  EXPECT_EQ(s.x, x) << what;
  EXPECT_EQ(s.y, y) << what;
}

// A 4:3 preview on a 1080-line output is pillar-boxed, on a 720-line one too, fills a 4:3 output;
// a 16:9 recording on the 4:3 output is letter-boxed; the preview follows each change of output,
// the window command re-applies it, and the output's whole window comes back when the preview ends.
TEST(RecGeometry, ThePreviewFollowsItsOutput) {
  shown p1080, p720, p480, wide480, disturbed, window_cmd, zoom_full, released;
  int32_t window_rc = -9, zoom_rc = -9;
  uint32_t zoom_x = 0, zoom_y = 0, src_w = 0, src_h = 0;
  ASSERT_TRUE(rec_run("", [&] {
    disp_register_fake_device();
    ASSERT_EQ(output(1), 0);
    rec_console_opts o;
    o.size = "240";
    rec_console_configure(o);
    rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
    p1080 = on_output();
    output(2);
    p720 = on_output();
    output(4);
    p480 = on_output();
    uint32_t win[4] = {0, 0, 320, 240};
    output(1);
    // Each command puts the preview back in its place after something else moved the window.
    d1_image_req_t moved{320, 240, 8, 8};
    mw_display_func(0xB7000021, 0, reinterpret_cast<uintptr_t>(&moved));
    disturbed = on_output();
    window_rc = mw_recorder_func(0xBA002092, static_cast<uintptr_t>(mw_rec_movie()), reinterpret_cast<uintptr_t>(win));
    window_cmd = on_output();
    mw_display_func(0xB7000021, 0, reinterpret_cast<uintptr_t>(&moved));
    const rec_av_ctx_t* c = rec_av_inst(0);
    const_cast<rec_vin_t*>(c->vin)->zoom_x = 0x10000;
    zoom_rc = mw_recorder_func(0xBA00202F, static_cast<uintptr_t>(mw_rec_movie()), 0);
    zoom_full = on_output();
    zoom_x = c->vin->zoom_x;
    zoom_y = c->vin->zoom_y;
    src_w = c->vin->src_w;
    src_h = c->vin->src_h;
    rec_console_exec(MW_REC_EXEC_IDLE, REC_STATE_IDLE);
    o.size = "720";
    output(4);
    rec_console_configure(o);
    rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
    wide480 = on_output();
    rec_console_exec(MW_REC_EXEC_IDLE, REC_STATE_IDLE);
    released = on_output();
  }));
  expect_shown(p1080, 1440, 1080, 240, 0, "4:3 on 1920x1080");
  expect_shown(p720, 960, 720, 160, 0, "4:3 on 1280x720");
  expect_shown(p480, 640, 480, 0, 0, "4:3 on 640x480");
  EXPECT_EQ(window_rc, 0);
  EXPECT_EQ(disturbed.image.x, 8) << "the window moved away";
  expect_shown(window_cmd, 1440, 1080, 240, 0, "the window command on 1920x1080");
  EXPECT_EQ(zoom_rc, 0);
  expect_shown(zoom_full, 1440, 1080, 240, 0, "the full zoom on 1920x1080");
  EXPECT_EQ(zoom_x, src_w * 32768);
  EXPECT_EQ(zoom_y, src_h * 32768);
  EXPECT_GT(src_w, 0u);
  expect_shown(wide480, 640, 360, 0, 60, "16:9 on 640x480");
  EXPECT_GE(rec_count_printed_prefix("vout device_h=480 display_h=480 video_h =360"), 1);
  expect_shown(released, 640, 480, 0, 0, "after the preview");
}

}   // namespace
