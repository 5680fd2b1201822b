// Playback through the DSP model's decode mode: an H.264 stream (B pictures, a ring smaller than the
// stream, so it wraps) written into the video-decode object a few pictures at a time, the pictures the
// DSP hands to the video output compared with ffmpeg's decode of the same stream, the decoded-picture
// total and the read address in the status messages, and a screenshot of the panel showing the last
// picture; a JPEG still for photo playback, judged against djpeg.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dsp_fixture.h"
#include "io.h"
#include "platform/dsp/dsp_decode.h"
#include "soc/vout.h"
#include "src/drivers/vout/vdev.h"
#include "src/drivers/vout/vout.h"
#include "src/dsp/dsp_msg.h"
#include "src/dsp/iav_api.h"
#include "src/dsp/iav_obj.h"

namespace {

constexpr uint32_t W = 320, H = 240, FRAMES = 60, PICS_PER_FEED = 5;
constexpr uint32_t RING = 32 * 1024;   // smaller than the stream: it wraps a few times

std::string temp_path(const char* ext) {
  return "/tmp/dsp_dec_" + std::to_string(getpid()) + "_" + std::to_string(rand()) + ext;
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// The access units of an Annex B stream whose units each start with a delimiter.
std::vector<std::vector<uint8_t>> split_units(const std::vector<uint8_t>& b) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 4 < b.size(); i++)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1 && (b[i + 4] & 0x1f) == 9) starts.push_back(i);
  std::vector<std::vector<uint8_t>> units;
  for (size_t k = 0; k < starts.size(); k++) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] : b.size();
    units.emplace_back(b.begin() + static_cast<ptrdiff_t>(starts[k]), b.begin() + static_cast<ptrdiff_t>(end));
  }
  return units;
}

// A picture as the DSP handed it to the output: Y, then Cb and Cr planes (from the interleaved plane).
struct planes {
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> y, cb, cr;
};
planes take_shown() {
  planes p;
  const vout_frame_record& f = vout_model_frame();
  if (f.format != VOUT_FRAME_YUV420 || !f.width) return p;
  p.w = f.width;
  p.h = f.height;
  const auto* y = static_cast<const uint8_t*>(dram_ptr(f.y_addr));
  const auto* uv = static_cast<const uint8_t*>(dram_ptr(f.uv_addr));
  for (uint32_t r = 0; r < p.h; r++) p.y.insert(p.y.end(), y + r * f.pitch, y + r * f.pitch + p.w);
  for (uint32_t r = 0; r < p.h / 2; r++)
    for (uint32_t x = 0; x < p.w / 2; x++) {
      p.cb.push_back(uv[r * f.pitch + 2 * x]);
      p.cr.push_back(uv[r * f.pitch + 2 * x + 1]);
    }
  return p;
}

double psnr(const uint8_t* a, const uint8_t* b, size_t n) {
  double se = 0;
  for (size_t i = 0; i < n; i++) se += (a[i] - b[i]) * (a[i] - b[i]);
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(n) / se);
}

// The picture shown against a yuv420p frame of ffmpeg's: the worst of the three planes.
double psnr_yuv(const planes& p, const uint8_t* ref, uint32_t w, uint32_t h) {
  if (p.w != w || p.h != h) return 0;
  size_t ys = size_t{w} * h, cs = ys / 4;
  double a = psnr(p.y.data(), ref, ys), b = psnr(p.cb.data(), ref + ys, cs), c = psnr(p.cr.data(), ref + ys + cs, cs);
  return std::fmin(a, std::fmin(b, c));
}

struct playback {
  std::vector<std::vector<uint8_t>> units;
  std::vector<uint32_t> counts;   // the decoded-picture total after each feed
  std::vector<planes> shown;      // the picture on show then
  uint32_t final_count = 0, final_state = 0, errors = 0;
  int64_t undecoded = -1;
  bool rp_at_wp = false;
  bool done = false;
};
playback* g_play = new playback;

// Writes bytes at the ring's write position (wrapping), then commits them.
void write_ring(int id, const uint8_t* data, uint32_t n) {
  const iav_obj_t* o = iavobj_get(id);
  uint32_t at = static_cast<uint32_t>(iavobj_get_bits_wp(id));
  for (uint32_t i = 0; i < n; i++) {
    *static_cast<uint8_t*>(dram_ptr(at)) = data[i];
    at = at >= o->bits_limit ? o->bits_base : at + 1;
  }
  iavobj_write_bits(id, n);
}

void decode_body(VP_INT) {
  playback& p = *g_play;
  dsp_set_dec_obj_select(1);   // the decode handler follows the object bound as video decode
  int id = iavobj_create(RING, 0x4000);
  h264_decode_setup_req setup{};
  setup.obj_id = id;
  if (set_h264_decode_setup(&setup) != 0) return;
  iavobj_flush_buffer(id);
  bool started = false;
  for (size_t u = 0; u < p.units.size(); u += PICS_PER_FEED) {
    uint32_t bytes = 0, pics = 0;
    for (size_t k = u; k < p.units.size() && k < u + PICS_PER_FEED; k++, pics++)
      bytes += static_cast<uint32_t>(p.units[k].size());
    for (int t = 0; t < 500 && iavobj_query_bits_space(id) < bytes; t++) dly_tsk(10);
    uint32_t start = static_cast<uint32_t>(iavobj_get_bits_wp(id));
    for (size_t k = u; k < u + pics; k++) write_ring(id, p.units[k].data(), static_cast<uint32_t>(p.units[k].size()));
    iavobj_feed_decoder(id, start, pics);
    if (!started) {
      h264_decode_req req{};
      req.num_frame_decode = FRAMES;
      start_h264_decode(&req);
      started = true;
    }
    dly_tsk(200);
    p.counts.push_back(dsp_get_dec_pic_count());
    p.shown.push_back(take_shown());
  }
  dly_tsk(500);
  p.final_count = dsp_get_dec_pic_count();
  p.final_state = dsp_get_dec_state();
  p.errors = dsp_get_dec_error_total();
  p.undecoded = iavobj_check_undecoded_size(id);
  const iav_obj_t* o = iavobj_get(id);
  p.rp_at_wp = o->bits_rp == o->bits_wp;
  // The panel shows the video layer at the picture's size (three clocks a pixel on its serial RGB).
  vout_reset(0);
  lcd_set_mode(0, 0x22, 0);
  vout_start(0, 0);
  vout_set_video_window(0, 3 * W, H, 0, 0);
  vout_enable_layers(0, VOUT_EN_VIDEO);
  vout_flush_queue();
  dly_tsk(100);
  p.done = true;
}

dsp_fixture_options decode_options() {
  dsp_fixture_options o;
  o.drivers = true;
  o.mode = 1;
  return o;
}

bool read_png_rgb(const std::string& path, int* w, int* h, std::vector<uint8_t>* rgb) {
  png_image img;
  memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return false;
  img.format = PNG_FORMAT_RGB;
  *w = static_cast<int>(img.width);
  *h = static_cast<int>(img.height);
  rgb->resize(PNG_IMAGE_SIZE(img));
  bool ok = png_image_finish_read(&img, nullptr, rgb->data(), 0, nullptr);
  png_image_free(&img);
  return ok;
}

TEST(DspDecode, AStreamFedInPiecesIsShownAsFfmpegDecodesIt) {
  std::string file = temp_path(".h264");
  dsp_run_tool(
      "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=30000/1001 -frames:v 60 -c:v libx264 "
      "-threads 1 -preset veryfast -bf 2 -g 15 -x264-params aud=1 -pix_fmt yuv420p " +
      file);
  std::vector<uint8_t> stream = read_file(file);
  ASSERT_FALSE(stream.empty());
  std::string ref = dsp_run_tool("ffmpeg -v error -i " + file + " -f rawvideo -pix_fmt yuv420p -");
  std::string ref_rgb = dsp_run_tool("ffmpeg -v error -i " + file + " -f rawvideo -pix_fmt rgb24 -");
  unlink(file.c_str());
  const size_t frame_bytes = size_t{W} * H * 3 / 2;
  ASSERT_EQ(ref.size(), frame_bytes * FRAMES);
  ASSERT_EQ(ref_rgb.size(), size_t{W} * H * 3 * FRAMES);

  *g_play = playback{};
  g_play->units = split_units(stream);
  ASSERT_EQ(g_play->units.size(), FRAMES);
  ASSERT_GT(stream.size(), 2 * RING);
  dsp_fixture_boot(decode_body, decode_options());
  drv_run_ms(4000);
  const playback& p = *g_play;
  ASSERT_TRUE(p.done);

  // The total rises as the pictures are shown; each shown picture is ffmpeg's picture of that number.
  ASSERT_EQ(p.counts.size(), FRAMES / PICS_PER_FEED);
  for (size_t i = 0; i < p.counts.size(); i++) {
    uint32_t n = p.counts[i];
    ASSERT_GE(n, 1u) << "feed " << i;
    ASSERT_LE(n, FRAMES);
    if (i) {
      EXPECT_GE(n, p.counts[i - 1]);
    }
    const auto* want = reinterpret_cast<const uint8_t*>(ref.data()) + (n - 1) * frame_bytes;
    EXPECT_GT(psnr_yuv(p.shown[i], want, W, H), 40.0) << "feed " << i << ", picture " << n;
  }
  EXPECT_EQ(p.final_count, FRAMES);
  EXPECT_EQ(p.final_state, DEC_H264DEC_STATE);
  EXPECT_EQ(p.errors, 0u);
  EXPECT_EQ(p.undecoded, 0) << "the DSP read every byte written";
  EXPECT_TRUE(p.rp_at_wp);
  dsp_decode_info info = dsp_decode_get_info();
  EXPECT_EQ(info.pictures, FRAMES);
  EXPECT_EQ(info.bytes_read, stream.size());
  const auto* last = reinterpret_cast<const uint8_t*>(ref.data()) + (FRAMES - 1) * frame_bytes;
  EXPECT_GT(psnr_yuv(take_shown(), last, W, H), 40.0);

  // The panel's screenshot shows the last picture: against ffmpeg's RGB of it.
  std::string dir = "/tmp", why, name = "dsp_dec_" + std::to_string(getpid());
  vout_set_screenshot_dir(dir);
  ASSERT_TRUE(vout_screenshot("lcd", name, &why)) << why;
  std::string png = dir + "/" + name + ".png";
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  ASSERT_TRUE(read_png_rgb(png, &w, &h, &rgb));
  unlink(png.c_str());
  ASSERT_EQ(w, static_cast<int>(W));
  ASSERT_EQ(h, static_cast<int>(H));
  const auto* want = reinterpret_cast<const uint8_t*>(ref_rgb.data()) + (FRAMES - 1) * size_t{W} * H * 3;
  double q = psnr(rgb.data(), want, rgb.size());
  EXPECT_GT(q, 40.0);
  RecordProperty("screenshot_psnr", std::to_string(q));
}

// ---- Photo playback ----
struct still {
  std::vector<uint8_t> jpeg;
  uint32_t state = 0, count = 0, y = 0, uv = 0, pitch = 0, w = 0, h = 0, errors = 0;
  planes shown;
  bool done = false;
};
still* g_still = new still;

void jpeg_body(VP_INT) {
  still& s = *g_still;
  int id = iavobj_create(0x100000, 0x4000);
  jpeg_decode_setup_req setup{};
  setup.obj_id = id;
  setup.background_y = 0x10;
  setup.background_cb = setup.background_cr = 0x80;
  if (set_jpeg_decode_setup(&setup) != 0) return;
  iavobj_flush_buffer(id);
  uint32_t start = static_cast<uint32_t>(iavobj_get_bits_wp(id));
  write_ring(id, s.jpeg.data(), static_cast<uint32_t>(s.jpeg.size()));
  jpeg_decode_req req{};
  req.bits_fifo_start = start;
  req.bits_fifo_end = iavobj_get(id)->bits_wp;
  start_jpeg_decode(&req);
  dly_tsk(200);
  s.state = dsp_get_dec_state();
  s.count = dsp_get_dec_pic_count();
  s.errors = dsp_get_dec_error_total();
  dsp_get_dec_jpeg_info(&s.y, &s.uv, &s.pitch, &s.w, &s.h);
  s.shown = take_shown();
  s.done = true;
}

struct still_case {
  const char* name;
  uint32_t w, h;               // the photo
  uint32_t shown_w, shown_h;   // what the DSP shows (a photo larger than its buffers is scaled down)
};
void PrintTo(const still_case& c, std::ostream* os) { *os << c.name; }

class DspJpegDecode : public ::testing::TestWithParam<still_case> {};

TEST_P(DspJpegDecode, APhotoIsDecodedIntoTheStillStateAndShown) {
  const still_case& c = GetParam();
  std::string file = temp_path(".jpg");
  std::string size = std::to_string(c.w) + "x" + std::to_string(c.h);
  dsp_run_tool("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + size + " -frames:v 1 -q:v 3 -pix_fmt yuvj420p " +
               file);
  *g_still = still{};
  g_still->jpeg = read_file(file);
  ASSERT_FALSE(g_still->jpeg.empty());
  // djpeg reads the photo at its size: it is the baseline JPEG a camera would show.
  EXPECT_EQ(dsp_run_tool("djpeg -pnm " + file + " | head -c 2").substr(0, 2), "P6");
  std::string ref = dsp_run_tool("ffmpeg -v error -i " + file + " -f rawvideo -pix_fmt yuv420p -");
  unlink(file.c_str());
  dsp_fixture_boot(jpeg_body, decode_options());
  drv_run_ms(600);
  const still& s = *g_still;
  ASSERT_TRUE(s.done);
  EXPECT_EQ(s.state, DEC_JPEGSTILL_STATE);
  EXPECT_EQ(s.count, 1u);
  EXPECT_EQ(s.errors, 0u);
  EXPECT_EQ(s.w, c.shown_w);
  EXPECT_EQ(s.h, c.shown_h);
  EXPECT_GE(s.pitch, s.w);
  EXPECT_EQ(s.pitch % 32, 0u);
  EXPECT_EQ(s.shown.w, c.shown_w) << "the photo is the picture the output shows";
  if (c.w == c.shown_w) {
    ASSERT_EQ(ref.size(), size_t{c.w} * c.h * 3 / 2);
    EXPECT_GT(psnr_yuv(s.shown, reinterpret_cast<const uint8_t*>(ref.data()), c.w, c.h), 40.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Photos, DspJpegDecode,
                         ::testing::Values(still_case{"vga", 640, 480, 640, 480},
                                           still_case{"five_megapixel", 2592, 1944, 1450, 1088}),
                         [](const ::testing::TestParamInfo<still_case>& i) { return std::string(i.param.name); });

}   // namespace
