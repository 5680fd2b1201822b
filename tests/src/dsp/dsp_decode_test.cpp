// Playback through the DSP model's decode mode: an H.264 stream (B pictures, a ring smaller than the
// stream, so it wraps) written into the video-decode object a few pictures at a time, the pictures the
// DSP hands to the video output compared with ffmpeg's decode of the same stream, the decoded-picture
// total and the read address in the status messages, and a screenshot of the panel showing the last
// picture; a JPEG still for photo playback (upright and turned), judged against djpeg and ffmpeg; a
// cross-fade from one photo to the next; the JPEG decode freeze; captures of the paused video and of the photo on show
// into a picture-encode object, judged with djpeg and ffmpeg against what was shown; a raw Bayer picture shown in its
// colours and turned; a page of four JPEG scenes in their rectangles; thumbnails kept by thumbnail saving, against
// djpeg; the playback speed; forward and backward scans of the intra pictures; zooms into a photo with an offset window
// and an inset; the fades of a movie's first and last pictures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dsp_fixture.h"
#include "io.h"
#include "platform/dsp/dsp_decode.h"
#include "platform/dsp/dsp_jpeg.h"
#include "platform/dsp/dsp_picture.h"
#include "sim.h"
#include "soc/vout.h"
#include "src/drivers/vout/vdev.h"
#include "src/drivers/vout/vout.h"
#include "src/dsp/dsp_msg.h"
#include "src/dsp/iav_api.h"
#include "src/dsp/iav_obj.h"
#include "src/system/mqueue.h"
#include "tests/harness/file_bytes.h"
#include "tests/harness/png_read.h"

namespace {

constexpr uint32_t W = 320, H = 240, FRAMES = 60, PICS_PER_FEED = 5;
constexpr uint32_t RING = 32 * 1024;   // smaller than the stream: it wraps a few times

std::vector<uint8_t> read_file(const std::string& path) { return ::file_bytes(path); }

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

// A still decode: the set-up given (its object id filled in), the JPEG's bytes written into the object
// and the decode started on them. False when the set-up is refused.
bool start_one_jpeg(int id, const std::vector<uint8_t>& jpeg, jpeg_decode_setup_req setup = {}, uint8_t rotation = 0) {
  setup.obj_id = id;
  if (set_jpeg_decode_setup(&setup) != 0) return false;
  iavobj_flush_buffer(id);
  uint32_t start = static_cast<uint32_t>(iavobj_get_bits_wp(id));
  write_ring(id, jpeg.data(), static_cast<uint32_t>(jpeg.size()));
  jpeg_decode_req req{};
  req.bits_fifo_start = start;
  req.bits_fifo_end = iavobj_get(id)->bits_wp;
  req.rotation = rotation;
  start_jpeg_decode(&req);
  return true;
}

// A movie decode set up and a whole stream written into the object, handed to the decoder as
// 'pictures' pictures; the caller starts the decode. False when the set-up is refused.
bool feed_h264(int id, const std::vector<uint8_t>& stream, uint32_t pictures) {
  h264_decode_setup_req setup{};
  setup.obj_id = id;
  if (set_h264_decode_setup(&setup) != 0) return false;
  iavobj_flush_buffer(id);
  uint32_t start = static_cast<uint32_t>(iavobj_get_bits_wp(id));
  write_ring(id, stream.data(), static_cast<uint32_t>(stream.size()));
  iavobj_feed_decoder(id, start, pictures);
  return true;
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

// A 320 x 240 x264 stream of the test source with B pictures and a group every 15 pictures, with
// delimiters; ffmpeg's decode of it in each pixel layout asked for.
std::vector<uint8_t> x264_stream(uint32_t frames, const std::string& x264_params,
                                 std::initializer_list<std::pair<const char*, std::string*>> decodes) {
  std::string file = dsp_temp_path(".h264");
  dsp_run_tool("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=30000/1001 -frames:v " +
               std::to_string(frames) + " -c:v libx264 -threads 1 -preset veryfast -bf 2 -g 15 -x264-params aud=1" +
               x264_params + " -pix_fmt yuv420p " + file);
  std::vector<uint8_t> stream = read_file(file);
  for (const auto& d : decodes)
    *d.second = dsp_run_tool("ffmpeg -v error -i " + file + " -f rawvideo -pix_fmt " + d.first + " -");
  unlink(file.c_str());
  return stream;
}

TEST(DspDecode, AStreamFedInPiecesIsShownAsFfmpegDecodesIt) {
  std::string ref, ref_rgb;
  std::vector<uint8_t> stream = x264_stream(FRAMES, "", {{"yuv420p", &ref}, {"rgb24", &ref_rgb}});
  ASSERT_FALSE(stream.empty());
  const size_t frame_bytes = size_t{W} * H * 3 / 2;
  ASSERT_EQ(ref.size(), frame_bytes * FRAMES);
  ASSERT_EQ(ref_rgb.size(), size_t{W} * H * 3 * FRAMES);

  *g_play = playback{};
  g_play->units = dsp_split_access_units(stream);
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
  std::string dir = dsp_scratch(), why, name = "lcd";
  vout_set_screenshot_dir(dir);
  ASSERT_TRUE(vout_screenshot("lcd", name, &why)) << why;
  std::string png = dir + "/" + name + ".png";
  png_rgb shot;
  ASSERT_TRUE(png_read_rgb(png, &shot));
  ASSERT_EQ(shot.width, static_cast<int>(W));
  ASSERT_EQ(shot.height, static_cast<int>(H));
  const auto* want = reinterpret_cast<const uint8_t*>(ref_rgb.data()) + (FRAMES - 1) * size_t{W} * H * 3;
  double q = psnr(shot.rgb.data(), want, shot.rgb.size());
  EXPECT_GT(q, 40.0);
  RecordProperty("screenshot_psnr", std::to_string(q));
}

// ---- Photo playback ----
struct still {
  std::vector<uint8_t> jpeg;
  uint8_t rotation = 0;
  uint32_t state = 0, count = 0, y = 0, uv = 0, pitch = 0, w = 0, h = 0, errors = 0;
  planes shown;
  bool done = false;
};
still* g_still = new still;

void jpeg_body(VP_INT) {
  still& s = *g_still;
  int id = iavobj_create(0x100000, 0x4000);
  jpeg_decode_setup_req setup{};
  setup.background_y = 0x10;
  setup.background_cb = setup.background_cr = 0x80;
  if (!start_one_jpeg(id, s.jpeg, setup, s.rotation)) return;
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
  uint8_t rotation;            // of the decode command
  uint32_t shown_w, shown_h;   // what the DSP shows (turned; a photo larger than its buffers is scaled down)
  const char* filter;          // ffmpeg's filter that makes the shown picture of the photo; null: not compared
  double min_psnr;
};
void PrintTo(const still_case& c, std::ostream* os) { *os << c.name; }

class DspJpegDecode : public ::testing::TestWithParam<still_case> {};

TEST_P(DspJpegDecode, APhotoIsDecodedIntoTheStillStateAndShown) {
  const still_case& c = GetParam();
  std::string file = dsp_temp_path(".jpg");
  std::string size = std::to_string(c.w) + "x" + std::to_string(c.h);
  dsp_run_tool("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + size +
               " -frames:v 1 -q:v 3 -pix_fmt yuvj420p -huffman default " + file);
  *g_still = still{};
  g_still->rotation = c.rotation;
  g_still->jpeg = read_file(file);
  ASSERT_FALSE(g_still->jpeg.empty());
  // djpeg reads the photo at its size: it is the baseline JPEG a camera would show.
  EXPECT_EQ(dsp_run_tool("djpeg -pnm " + file + " | head -c 2").substr(0, 2), "P6");
  std::string ref =
      c.filter ? dsp_run_tool("ffmpeg -v error -i " + file + " -vf " + c.filter + " -f rawvideo -pix_fmt yuv420p -")
               : "";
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
  if (c.filter) {
    ASSERT_EQ(ref.size(), size_t{c.shown_w} * c.shown_h * 3 / 2);
    double q = psnr_yuv(s.shown, reinterpret_cast<const uint8_t*>(ref.data()), c.shown_w, c.shown_h);
    EXPECT_GT(q, c.min_psnr);
    RecordProperty("psnr", std::to_string(q));
  }
}

INSTANTIATE_TEST_SUITE_P(Photos, DspJpegDecode,
                         ::testing::Values(still_case{"vga", 640, 480, 0, 640, 480, "null", 40},
                                           still_case{"five_megapixel", 2592, 1944, 0, 1450, 1088, nullptr, 0},
                                           still_case{"vga_quarter_turn", 640, 480, 1, 480, 640, "transpose=clock", 40},
                                           still_case{"five_megapixel_quarter_turn", 2592, 1944, 2, 816, 1088,
                                                      "transpose=cclock,scale=816:1088:flags=area", 30}),
                         [](const ::testing::TestParamInfo<still_case>& i) { return std::string(i.param.name); });

// What the still decoder refuses: Huffman tables other than the standard ones, a SOF other than
// baseline, a first component sampled other than 2x1 or 2x2 or the others other than 1x1 (ffmpeg's
// 4:2:2, luma 2x2 over chroma 1x2), over 4608 pixels wide. Each is a
// decode error with no picture shown (a feed that skipped the re-encoder fails visibly).
struct refused_case {
  const char* name;
  const char* make;     // shell commands writing $OUT from the test picture $SRC (640x480 PPM)
  uint32_t width = 0;   // non-zero: the SOF0's width patched to it
};
void PrintTo(const refused_case& c, std::ostream* os) { *os << c.name; }
class DspJpegRefused : public ::testing::TestWithParam<refused_case> {};

TEST_P(DspJpegRefused, TheStillDecoderShowsNothing) {
  const refused_case& c = GetParam();
  std::string src = dsp_temp_path(".ppm"), out = dsp_temp_path(".jpg");
  dsp_run_tool("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x480 -frames:v 1 " + src + " && SRC=" + src +
               " OUT=" + out + " sh -c '" + c.make + "'");
  *g_still = still{};
  g_still->jpeg = read_file(out);
  std::vector<uint8_t>& j = g_still->jpeg;
  for (size_t i = 2; c.width && i + 9 < j.size(); i++)
    if (j[i] == 0xFF && j[i + 1] == 0xC0) {
      j[i + 7] = static_cast<uint8_t>(c.width >> 8);
      j[i + 8] = static_cast<uint8_t>(c.width);
      break;
    }
  unlink(src.c_str());
  unlink(out.c_str());
  ASSERT_GT(g_still->jpeg.size(), 600u);
  dsp_fixture_boot(jpeg_body, decode_options());
  drv_run_ms(600);
  const still& s = *g_still;
  ASSERT_TRUE(s.done);
  EXPECT_EQ(s.count, 0u);
  EXPECT_EQ(s.errors, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Photos, DspJpegRefused,
    ::testing::Values(refused_case{"optimised_tables", "cjpeg -optimize $SRC > $OUT"},
                      refused_case{"progressive", "cjpeg -progressive $SRC > $OUT"},
                      refused_case{"extended",
                                   "cjpeg -optimize -arithmetic $SRC > $OUT || cjpeg -arithmetic $SRC > $OUT"},
                      refused_case{"sampled_1x1", "cjpeg -sample 1x1 $SRC > $OUT"},
                      refused_case{"chroma_sampled_1x2",
                                   "ffmpeg -v error -y -i $SRC -pix_fmt yuvj422p -huffman default -f mjpeg $OUT"},
                      refused_case{"wider_than_4608", "cjpeg $SRC > $OUT", 4609}),
    [](const ::testing::TestParamInfo<refused_case>& i) { return std::string(i.param.name); });

// A cross-fade between two photos: the JPEG decode set-up's alpha falls by its step each frame, the
// photo before lying over the new one, until the new one shows alone; judged on the chroma levels of
// ffmpeg's decode of each photo. The latest stamp's low byte carries each step's alpha, then 0.
constexpr uint32_t XFADE_START = 230, XFADE_STEP = 46, XFADE_FRAMES = 5;
std::vector<std::vector<uint8_t>>* g_xfade_jpegs = new std::vector<std::vector<uint8_t>>;
std::vector<double>* g_xfade_cb = new std::vector<double>;   // the Cb mean of each picture shown after the second
std::vector<uint32_t>* g_xfade_alpha = new std::vector<uint32_t>;   // the latest stamp's low byte beside each

double cb_mean(const planes& p) {
  double sum = 0;
  for (uint8_t v : p.cb) sum += v;
  return p.cb.empty() ? -1 : sum / static_cast<double>(p.cb.size());
}

// A red and a blue 320 x 240 photo (ffmpeg's, with the standard tables) into g_xfade_jpegs; the Cb
// level ffmpeg decodes for each.
std::vector<double> red_and_blue_photos() {
  std::string base = dsp_temp_path("");
  dsp_run_tool(
      "ffmpeg -v error -y -f lavfi -i color=red:size=320x240 -f lavfi -i color=blue:size=320x240 -map 0 "
      "-frames:v 1 -pix_fmt yuvj420p -huffman default " +
      base + "0.jpg -map 1 -frames:v 1 -pix_fmt yuvj420p -huffman default " + base + "1.jpg");
  g_xfade_jpegs->clear();
  std::vector<double> want_cb;
  for (int i = 0; i < 2; i++) {
    std::string jpg = base + std::to_string(i) + ".jpg";
    g_xfade_jpegs->push_back(read_file(jpg));
    std::string yuv = dsp_run_tool("ffmpeg -v error -i " + jpg + " -f rawvideo -pix_fmt yuv420p -");
    unlink(jpg.c_str());
    if (yuv.size() != 320u * 240 * 3 / 2) return {};
    want_cb.push_back(static_cast<uint8_t>(yuv[320 * 240 + 40 * 160 + 80]));
  }
  return want_cb;
}

void xfade_body(VP_INT) {
  int id = iavobj_create(0x100000, 0x4000);
  jpeg_decode_setup_req setup{};
  setup.cross_fade_alpha_start = XFADE_START;
  setup.cross_fade_alpha_step = XFADE_STEP;
  setup.cross_fade_total_frames = XFADE_FRAMES;
  if (!start_one_jpeg(id, (*g_xfade_jpegs)[0], setup)) return;
  dly_tsk(100);
  if (!start_one_jpeg(id, (*g_xfade_jpegs)[1], setup)) return;
  // A new picture on show: another frame buffer, or the same one with other samples.
  uint32_t last = vout_model_frame().y_addr;
  double last_cb = cb_mean(take_shown());
  for (int t = 0; t < 150; t++) {
    dly_tsk(2);
    uint32_t now = vout_model_frame().y_addr;
    double now_cb = cb_mean(take_shown());
    if (now != last || now_cb != last_cb) {
      g_xfade_cb->push_back(now_cb);
      g_xfade_alpha->push_back(dsp_get_dec_latest_pts() & 0xFF);
    }
    last = now;
    last_cb = now_cb;
  }
}

TEST(DspJpegCrossFade, ThePhotoBeforeGivesWayToTheNewOneStepByStep) {
  std::vector<double> want_cb = red_and_blue_photos();   // ffmpeg's Cb of each photo
  ASSERT_EQ(want_cb.size(), 2u);
  g_xfade_cb->clear();
  g_xfade_alpha->clear();
  dsp_fixture_boot(xfade_body, decode_options());
  drv_run_ms(800);
  const std::vector<double>& cb = *g_xfade_cb;
  EXPECT_EQ(dsp_decode_get_info().errors, 0u);
  // The new photo, the fade's steps (the first at the start alpha), then the new photo for good.
  ASSERT_GE(cb.size(), XFADE_FRAMES + 1) << "pictures shown after the second decode";
  size_t first = cb.size() - (XFADE_FRAMES + 1);
  EXPECT_LE(first, 1u);
  for (uint32_t k = 0; k < XFADE_FRAMES; k++) {
    double alpha = XFADE_START - double{XFADE_STEP} * k;
    EXPECT_NEAR(cb[first + k], (want_cb[1] * (255 - alpha) + want_cb[0] * alpha) / 255, 1.0) << "step " << k;
    EXPECT_EQ((*g_xfade_alpha)[first + k], static_cast<uint32_t>(alpha)) << "the stamp's low byte, step " << k;
  }
  EXPECT_NEAR(cb.back(), want_cb[1], 1.0) << "the new photo alone";
  EXPECT_EQ(g_xfade_alpha->back(), 0u) << "no fade running";
}

// The JPEG decode freeze: mode 1 keeps the picture on show while the next decode goes elsewhere
// (the message reports where, for the ARM to draw into); mode 3 shows that picture as the ARM left it
// and holds it, a decode after it reaching the display only at mode 0.
struct freeze_look {
  double cb = -1;          // the Cb mean on show
  uint8_t luma = 0;        // a luma sample on show
  uint32_t y_addr = 0;     // the buffer on show
  uint32_t reported = 0;   // the latest still's luma buffer the message reports
};
std::vector<freeze_look>* g_freeze = new std::vector<freeze_look>;

void freeze_look_now() {
  dly_tsk(60);   // a few frames: the display and the message follow
  planes p = take_shown();
  uint32_t y = 0, uv = 0, pitch = 0, w = 0, h = 0;
  dsp_get_dec_jpeg_info(&y, &uv, &pitch, &w, &h);
  g_freeze->push_back(
      {cb_mean(p), p.y.empty() ? uint8_t{0} : p.y[40 * p.w + 40], vout_model_frame().y_addr, y | 0xC0000000u});
}

void freeze_body(VP_INT) {
  int id = iavobj_create(0x100000, 0x4000);
  if (!start_one_jpeg(id, (*g_xfade_jpegs)[0])) return;
  freeze_look_now();   // 0: red, unfrozen
  set_jpeg_decode_freeze(1);
  if (!start_one_jpeg(id, (*g_xfade_jpegs)[1])) return;
  freeze_look_now();   // 1: blue decoded out of sight, red still on show
  // The ARM draws into the reported picture: a grey luma.
  const freeze_look& held = g_freeze->back();
  uint32_t y = 0, uv = 0, pitch = 0, w = 0, h = 0;
  dsp_get_dec_jpeg_info(&y, &uv, &pitch, &w, &h);
  if (pitch && h) memset(dram_ptr(held.reported), 0x99, size_t{pitch} * h);
  set_jpeg_decode_freeze(3);
  freeze_look_now();   // 2: the drawn picture on show
  if (!start_one_jpeg(id, (*g_xfade_jpegs)[0])) return;
  freeze_look_now();   // 3: red decoded, the drawn picture still on show
  set_jpeg_decode_freeze(0);
  freeze_look_now();   // 4: red on show
}

TEST(DspJpegFreeze, ModeOneHoldsThePictureOnShowAndModeThreeShowsWhatTheArmDrew) {
  std::vector<double> want_cb = red_and_blue_photos();
  ASSERT_EQ(want_cb.size(), 2u);
  g_freeze->clear();
  dsp_fixture_boot(freeze_body, decode_options());
  drv_run_ms(1000);
  const std::vector<freeze_look>& f = *g_freeze;
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(dsp_decode_get_info().errors, 0u);
  EXPECT_NEAR(f[0].cb, want_cb[0], 1.0) << "red on show";
  EXPECT_NEAR(f[1].cb, want_cb[0], 1.0) << "mode 1: red stays on show";
  EXPECT_NE(f[1].reported, f[1].y_addr) << "mode 1: the new picture lies in the other buffer";
  EXPECT_EQ(f[2].y_addr, f[1].reported) << "mode 3: the drawn buffer on show";
  EXPECT_EQ(f[2].luma, 0x99) << "mode 3: as the ARM drew it";
  EXPECT_NEAR(f[2].cb, want_cb[1], 1.0) << "mode 3: the blue picture's chroma, untouched";
  EXPECT_EQ(f[3].y_addr, f[2].y_addr) << "a decode in mode 3 leaves the held picture on show";
  EXPECT_EQ(f[3].luma, 0x99);
  EXPECT_NEAR(f[4].cb, want_cb[0], 1.0) << "mode 0: the latest decode on show";
}

// ---- Captures of the picture on show ----
constexpr uint32_t CAPTURE_BITS = 0x80000, THUMB_AREA = 0xC800;

struct capture_case {
  const char* name;
  bool photo;                    // 0x5014 on a photo, else 0x5011 on the paused video
  uint16_t target_w, target_h;   // 0: the picture's own size
  uint16_t thumb_w, thumb_h;
  uint16_t strip_w, strip_h;   // letterbox strips of the thumbnail
  uint32_t main_w, main_h;     // what the main picture must be
};
void PrintTo(const capture_case& c, std::ostream* os) { *os << c.name; }

struct captured {
  int result = -1, frames_before = -1;
  planes shown;
  std::vector<dsp_mq_msg> msgs;
  std::vector<bits_info_t> desc;
  std::vector<uint8_t> main, thumb;
  uint32_t base = 0, limit = 0, frame_count = 0, capture_count = 0;
  bool done = false;
};
captured* g_cap = new captured;
const capture_case* g_case;
std::vector<uint8_t>* g_capture_src = new std::vector<uint8_t>;

std::vector<uint8_t> bytes_at(uint32_t addr, uint32_t n) {
  const auto* p = static_cast<const uint8_t*>(dram_ptr(addr | 0xc0000000u));
  return std::vector<uint8_t>(p, p + n);
}

void capture_body(VP_INT) {
  captured& k = *g_cap;
  const capture_case& c = *g_case;
  dsp_set_dec_obj_select(1);
  const std::vector<uint8_t>& src = *g_capture_src;
  int id = iavobj_create(0x100000, 0x4000);
  if (c.photo) {
    if (!start_one_jpeg(id, src)) return;
  } else {
    if (!feed_h264(id, src, 20)) return;
    h264_decode_req req{};
    req.num_frame_decode = 20;
    start_h264_decode(&req);
    dly_tsk(300);
    set_video_trick_play(2);   // the capture takes the paused picture
  }
  dly_tsk(200);
  k.shown = take_shown();
  int pic = iavobj_create(CAPTURE_BITS, 0x400);
  int q = cre_mqueue(8);
  uint8_t qm[128];
  for (int i = 0; i < 128; i++) qm[i] = static_cast<uint8_t>(i < 64 ? 4 + i / 8 : 6 + (i - 64) / 8);
  if (c.photo) {
    capture_still_picture_req r{};
    r.obj_id = pic;
    memcpy(r.qmatrix, qm, sizeof qm);
    r.thumbnail_width = c.thumb_w;
    r.thumbnail_height = c.thumb_h;
    r.thumbnail_letterbox_strip_width = c.strip_w;
    r.thumbnail_letterbox_strip_height = c.strip_h;
    r.thumbnail_letterbox_strip_y = 0x10;
    r.thumbnail_letterbox_strip_cb = r.thumbnail_letterbox_strip_cr = 0x80;
    set_capture_still_picture(&r);
    iavobj_set_frame_thres_sync(q, pic, 1);
    k.result = capture_still_picture();
  } else {
    capture_video_picture_req r{};
    r.obj_id = pic;
    memcpy(r.qmatrix, qm, sizeof qm);
    r.target_pic_width = c.target_w;
    r.target_pic_height = c.target_h;
    r.thumbnail_width = c.thumb_w;
    r.thumbnail_height = c.thumb_h;
    r.thumbnail_letterbox_strip_height = static_cast<uint8_t>(c.strip_h);
    r.thumbnail_letterbox_strip_y = 0x10;
    r.thumbnail_letterbox_strip_cb = r.thumbnail_letterbox_strip_cr = 0x80;
    set_capture_video_picture(&r);
    iavobj_set_frame_thres_sync(q, pic, 1);
    k.result = capture_video_picture();
  }
  dly_tsk(100);
  k.msgs = dsp_drain_mqueue(q);
  const iav_obj_t* o = iavobj_get(pic);
  k.base = o->bits_base;
  k.limit = o->bits_limit;
  while (iavobj_check_avail_desc(pic) > 0) {
    bits_info_t b;
    memcpy(&b, dram_ptr(static_cast<uint32_t>(iavobj_peek_next_frame(pic, 1))), sizeof b);
    k.desc.push_back(b);
    std::vector<uint8_t> bytes = bytes_at(b.start, bits_info_size(&b));
    ((b.type_size & 0xff) == 5 ? k.main : k.thumb) = bytes;
    iavobj_remove_next_frame(pic);
  }
  k.frame_count = dsp_dec_msg.jpeg_frame_count;
  k.capture_count = dsp_dec_msg.jpeg_capture_count;
  k.done = true;
}

// The luma of a JPEG, scaled to w x h (area), as ffmpeg decodes it.
std::string jpeg_luma(const std::vector<uint8_t>& jpeg, uint32_t w, uint32_t h, const char* crop = nullptr) {
  std::string file = dsp_temp_path(".jpg");
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
  std::string vf =
      std::string(crop ? crop : "") + "scale=" + std::to_string(w) + ":" + std::to_string(h) + ":flags=area";
  std::string out = dsp_run_tool("ffmpeg -v error -i " + file + " -vf " + vf + " -f rawvideo -pix_fmt gray -");
  unlink(file.c_str());
  return out;
}

std::string djpeg_size(const std::vector<uint8_t>& jpeg) {
  std::string file = dsp_temp_path(".jpg");
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
  std::string head = dsp_run_tool("djpeg -pnm " + file + " | head -c 20");
  unlink(file.c_str());
  // "P6\nW H\n255\n": the size line.
  size_t a = head.find('\n'), b = head.find('\n', a + 1);
  return a == std::string::npos || b == std::string::npos ? "" : head.substr(a + 1, b - a - 1);
}

class DspPlaybackCapture : public ::testing::TestWithParam<capture_case> {};

TEST_P(DspPlaybackCapture, ThePictureOnShowIsCodedIntoTheCaptureObject) {
  const capture_case& c = GetParam();
  std::string file = dsp_temp_path(c.photo ? ".jpg" : ".h264");
  if (c.photo)
    dsp_run_tool(
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=640x480 -frames:v 1 -q:v 3 -pix_fmt yuvj420p -huffman default " +
        file);
  else
    dsp_run_tool(
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 20 -c:v libx264 -threads 1 "
        "-preset veryfast -bf 0 -g 10 -x264-params aud=1 -pix_fmt yuv420p " +
        file);
  *g_capture_src = read_file(file);
  unlink(file.c_str());
  ASSERT_FALSE(g_capture_src->empty());
  *g_cap = captured{};
  g_case = &c;
  dsp_fixture_boot(capture_body, decode_options());
  drv_run_ms(1500);
  const captured& k = *g_cap;
  ASSERT_TRUE(k.done);
  EXPECT_EQ(k.result, 0);
  ASSERT_EQ(k.shown.w, c.photo ? 640u : W);
  // One announcement of the pair, the two descriptors where the firmware's split puts them.
  ASSERT_EQ(k.msgs.size(), 1u);
  EXPECT_EQ(k.msgs[0].code, IMAGE_DATA_READY);
  EXPECT_EQ(k.msgs[0].p1, 2u);
  ASSERT_EQ(k.desc.size(), 2u);
  EXPECT_EQ(k.desc[0].start | 0xc0000000u, k.base);
  EXPECT_EQ(k.desc[1].start | 0xc0000000u, k.limit - (THUMB_AREA - 1));
  EXPECT_EQ(k.desc[1].type_size & 0xff, 6u);
  EXPECT_EQ(c.photo ? k.capture_count : k.frame_count, 1u);
  ASSERT_GT(k.main.size(), DSP_JPEG_HEADER_BYTES);
  ASSERT_GT(k.thumb.size(), DSP_JPEG_HEADER_BYTES);
  EXPECT_LE(k.main.size(), CAPTURE_BITS - THUMB_AREA);
  EXPECT_LE(k.thumb.size(), THUMB_AREA);
  // Each ends with EOI and decodes at its size.
  EXPECT_EQ(k.main[k.main.size() - 1], 0xd9);
  EXPECT_EQ(k.thumb[k.thumb.size() - 1], 0xd9);
  EXPECT_EQ(djpeg_size(k.main), std::to_string(c.main_w) + " " + std::to_string(c.main_h));
  uint32_t tw = c.thumb_w ? c.thumb_w : 160, th = c.thumb_h ? c.thumb_h : 120;
  EXPECT_EQ(djpeg_size(k.thumb), std::to_string(tw) + " " + std::to_string(th));
  // The main picture is the one shown (the output shows a movie's frame and a photo in the studio
  // range) in the full range of a JPEG's samples.
  dsp_yuv full;
  full.w = k.shown.w;
  full.h = k.shown.h;
  full.y = k.shown.y;
  dsp_picture_to_full_range(&full);
  const std::vector<uint8_t>& shown = full.y;
  std::string y = jpeg_luma(k.main, k.shown.w, k.shown.h);
  ASSERT_EQ(y.size(), shown.size());
  double q = psnr(reinterpret_cast<const uint8_t*>(y.data()), shown.data(), y.size());
  EXPECT_GT(q, 40.0);
  RecordProperty("main_psnr", std::to_string(q));
  // The thumbnail: the strips in their colour, the picture between them the shown one, scaled.
  std::string ty = jpeg_luma(k.thumb, tw, th);
  ASSERT_EQ(ty.size(), size_t{tw} * th);
  for (uint32_t r = 0; r < c.strip_h; r++)
    for (uint32_t x : {0u, tw / 2, tw - 1}) EXPECT_NEAR(static_cast<uint8_t>(ty[r * tw + x]), 0, 6) << r;
  uint32_t iw = tw - 2 * c.strip_w, ih = th - 2 * c.strip_h;
  std::string crop = "crop=" + std::to_string(iw) + ":" + std::to_string(ih) + ":" + std::to_string(c.strip_w) + ":" +
                     std::to_string(c.strip_h) + ",";
  std::string inner = jpeg_luma(k.thumb, k.shown.w / 4, k.shown.h / 4, crop.c_str());
  std::vector<uint8_t> small;
  for (uint32_t r = 0; r < k.shown.h / 4; r++)
    for (uint32_t x = 0; x < k.shown.w / 4; x++) {
      uint32_t sum = 0;
      for (uint32_t i = 0; i < 16; i++) sum += shown[(4 * r + i / 4) * k.shown.w + 4 * x + i % 4];
      small.push_back(static_cast<uint8_t>((sum + 8) / 16));
    }
  ASSERT_EQ(inner.size(), small.size());
  EXPECT_GT(psnr(reinterpret_cast<const uint8_t*>(inner.data()), small.data(), small.size()), 22.0);
}

INSTANTIATE_TEST_SUITE_P(Captures, DspPlaybackCapture,
                         ::testing::Values(capture_case{"paused_video", false, 0, 0, 0, 0, 0, 0, W, H},
                                           capture_case{"paused_video_scaled_letterboxed", false, 640, 480, 160, 120, 0,
                                                        16, 640, 480},
                                           capture_case{"photo_pillarboxed", true, 0, 0, 160, 120, 20, 0, 640, 480}),
                         [](const ::testing::TestParamInfo<capture_case>& i) { return std::string(i.param.name); });

// ---- Raw pictures and pages of scenes ----
constexpr uint32_t RAW_AT = 0xc5000000u, SCENES_AT = 0xc5400000u;

struct shown_result {
  uint32_t state = 0, count = 0, errors = 0;
  planes shown;
  bool done = false;
};
shown_result* g_shown = new shown_result;
std::vector<std::vector<uint8_t>>* g_scene_jpegs = new std::vector<std::vector<uint8_t>>;
shown_result* g_stopped = new shown_result;

// The mean of a plane over a rectangle.
double mean(const std::vector<uint8_t>& plane, uint32_t pw, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  double sum = 0;
  for (uint32_t r = y; r < y + h; r++)
    for (uint32_t c = x; c < x + w; c++) sum += plane[size_t{r} * pw + c];
  return sum / (double{1} * w * h);
}

// What the decoder shows a moment after the command.
void take_shown_result() {
  dly_tsk(100);
  shown_result& s = *g_shown;
  s.state = dsp_get_dec_state();
  s.count = dsp_get_dec_pic_count();
  s.errors = dsp_get_dec_error_total();
  s.shown = take_shown();
  s.done = true;
}

// A 320 x 240 RGGB picture, red on the left half and blue on the right (10-bit samples), under a black
// band along its top; decoded as it is, then turned by each rotation code, then with a code that
// names no rotation.
constexpr uint32_t RAW_W = 320, RAW_H = 240, RAW_BAND = 16;
planes* g_turned = new planes[5];
uint32_t g_raw_errors[2];

void raw_body(VP_INT) {
  auto* p = static_cast<uint8_t*>(dram_ptr(RAW_AT));
  for (uint32_t y = 0; y < RAW_H; y++)
    for (uint32_t x = 0; x < RAW_W; x++) {
      bool red = (y % 2 == 0) && (x % 2 == 0), blue = (y % 2 == 1) && (x % 2 == 1);
      uint16_t v = y >= RAW_BAND && (x < RAW_W / 2 ? red : blue) ? 900 : 40;
      p[2 * (y * RAW_W + x)] = static_cast<uint8_t>(v);
      p[2 * (y * RAW_W + x) + 1] = static_cast<uint8_t>(v >> 8);
    }
  for (uint8_t rotation = 1; rotation < 5; rotation++) {
    raw_pic_decode_req r{RAW_AT, RAW_W, RAW_H, 2 * RAW_W, rotation, 0, 10, 0};
    start_raw_pic_decode(&r);
    dly_tsk(100);
    g_turned[rotation] = take_shown();
  }
  g_raw_errors[0] = dsp_get_dec_error_total();
  raw_pic_decode_req bad{RAW_AT, RAW_W, RAW_H, 2 * RAW_W, 7, 0, 10, 0};
  start_raw_pic_decode(&bad);
  dly_tsk(100);
  g_raw_errors[1] = dsp_get_dec_error_total();
  raw_pic_decode_req r{RAW_AT, RAW_W, RAW_H, 2 * RAW_W, 0, 0, 10, 0};
  start_raw_pic_decode(&r);
  take_shown_result();
}

// The planes of a picture as one yuv420p frame.
std::string yuv420p_of(const planes& p) {
  std::string out(p.y.begin(), p.y.end());
  out.append(p.cb.begin(), p.cb.end());
  out.append(p.cr.begin(), p.cr.end());
  return out;
}

TEST(DspRawDecode, ARawPictureIsShownInItsColoursAndTurnedAsCommanded) {
  *g_shown = shown_result{};
  dsp_fixture_boot(raw_body, decode_options());
  drv_run_ms(800);
  const shown_result& s = *g_shown;
  ASSERT_TRUE(s.done);
  EXPECT_EQ(s.state, DEC_JPEGSTILL_STATE);
  EXPECT_EQ(s.count, 5u) << "four turned, one upright; the bad code decodes nothing";
  EXPECT_EQ(g_raw_errors[0], 0u);
  EXPECT_EQ(g_raw_errors[1], 1u) << "a rotation code that names no rotation is a decode error";
  ASSERT_EQ(s.shown.w, RAW_W);
  ASSERT_EQ(s.shown.h, RAW_H);
  // Red: Cr well above neutral, Cb below; blue the other way round.
  EXPECT_GT(mean(s.shown.cr, 160, 10, 10, 60, 100), 170);
  EXPECT_LT(mean(s.shown.cb, 160, 10, 10, 60, 100), 110);
  EXPECT_GT(mean(s.shown.cb, 160, 90, 10, 60, 100), 170);
  EXPECT_LT(mean(s.shown.cr, 160, 90, 10, 60, 100), 128);
  // Each turned picture is ffmpeg's turn of the upright one.
  std::string upright = dsp_temp_path(".yuv");
  std::ofstream(upright, std::ios::binary) << yuv420p_of(s.shown);
  const char* filters[5] = {"", "transpose=clock", "transpose=cclock", "hflip,vflip", "hflip"};
  for (int rotation = 1; rotation < 5; rotation++) {
    const planes& t = g_turned[rotation];
    bool quarter = rotation == 1 || rotation == 2;
    ASSERT_EQ(t.w, quarter ? RAW_H : RAW_W) << rotation;
    ASSERT_EQ(t.h, quarter ? RAW_W : RAW_H) << rotation;
    std::string want = dsp_run_tool("ffmpeg -v error -f rawvideo -pix_fmt yuv420p -s 320x240 -i " + upright + " -vf " +
                                    filters[rotation] + " -f rawvideo -pix_fmt yuv420p -");
    ASSERT_EQ(want.size(), size_t{RAW_W} * RAW_H * 3 / 2) << rotation;
    EXPECT_GT(psnr_yuv(t, reinterpret_cast<const uint8_t*>(want.data()), t.w, t.h), 50.0) << rotation;
  }
  unlink(upright.c_str());
}

// Four scenes in a 2 x 2 grid on the set-up's black background; a fifth whose bytes are no JPEG.
void scenes_body(VP_INT) {
  jpeg_decode_setup_req setup{};
  setup.obj_id = iavobj_create(0x10000, 0x400);
  setup.background_y = 0x10;
  setup.background_cb = setup.background_cr = 0x80;
  set_jpeg_decode_setup(&setup);
  multi_scene_decode_req req{};
  uint32_t at = SCENES_AT;
  const std::vector<std::vector<uint8_t>>& jpegs = *g_scene_jpegs;
  req.total_scenes = static_cast<uint8_t>(jpegs.size());
  req.scene_num = req.total_scenes;
  req.end = 1;
  for (size_t i = 0; i < jpegs.size(); i++) {
    memcpy(dram_ptr(at), jpegs[i].data(), jpegs[i].size());
    req.scene[i] = {static_cast<uint16_t>(i % 2 * 160),
                    static_cast<uint16_t>(i / 2 % 2 * 120),
                    160,
                    120,
                    at,
                    static_cast<uint32_t>(jpegs[i].size()),
                    0,
                    0,
                    0,
                    0};
    at += 0x10000;
  }
  start_multi_scene_decode(&req);
  take_shown_result();
  // The decode stopped (a player's stop): the scenes leave the output.
  stop_h264_decode(0);
  dly_tsk(100);
  g_stopped->state = dsp_get_dec_state();
  g_stopped->shown = take_shown();
  g_stopped->done = true;
}

TEST(DspMultiScene, EachSceneIsShownInItsRectangle) {
  const char* colours[] = {"red", "green", "blue", "white"};
  g_scene_jpegs->clear();
  // The four photos in one ffmpeg run, and ffmpeg's decode of each in a second.
  std::string base = dsp_temp_path(""), make = "ffmpeg -v error -y", decode = "ffmpeg -v error -y";
  for (const char* c : colours) make += std::string(" -f lavfi -i color=") + c + ":size=320x240";
  for (int i = 0; i < 4; i++) {
    std::string jpg = base + std::to_string(i) + ".jpg";
    make += " -map " + std::to_string(i) + " -frames:v 1 -pix_fmt yuvj420p -huffman default " + jpg;
    decode += " -i " + jpg;
  }
  for (int i = 0; i < 4; i++)
    decode += " -map " + std::to_string(i) + " -pix_fmt yuv420p -f rawvideo " + base + std::to_string(i) + ".yuv";
  dsp_run_tool(make);
  dsp_run_tool(decode);
  std::vector<std::vector<double>> want;   // ffmpeg's Y, Cb, Cr of each scene
  for (int i = 0; i < 4; i++) {
    std::string jpg = base + std::to_string(i) + ".jpg", raw = base + std::to_string(i) + ".yuv";
    g_scene_jpegs->push_back(read_file(jpg));
    std::vector<uint8_t> yuv = read_file(raw);
    unlink(jpg.c_str());
    unlink(raw.c_str());
    ASSERT_EQ(yuv.size(), 320u * 240 * 3 / 2);
    want.push_back({static_cast<double>(yuv[0]), static_cast<double>(yuv[320 * 240]),
                    static_cast<double>(yuv[320 * 240 * 5 / 4])});
  }
  g_scene_jpegs->push_back(std::vector<uint8_t>(2000, 0x5a));   // not a picture
  *g_shown = *g_stopped = shown_result{};
  dsp_fixture_boot(scenes_body, decode_options());
  drv_run_ms(500);
  const shown_result& s = *g_shown;
  ASSERT_TRUE(s.done);
  EXPECT_EQ(s.state, DEC_MULTISCENE_STATE);
  EXPECT_EQ(dsp_decode_get_info().jpeg_pictures, 4u);
  EXPECT_EQ(s.errors, 1u) << "the fifth scene";
  ASSERT_EQ(s.shown.w, 320u);
  ASSERT_EQ(s.shown.h, 240u);
  for (uint32_t i = 0; i < 4; i++) {
    uint32_t x = i % 2 * 160, y = i / 2 * 120;
    EXPECT_NEAR(mean(s.shown.y, 320, x + 8, y + 8, 144, 104), want[i][0], 3) << colours[i];
    EXPECT_NEAR(mean(s.shown.cb, 160, x / 2 + 4, y / 2 + 4, 72, 52), want[i][1], 3) << colours[i];
    EXPECT_NEAR(mean(s.shown.cr, 160, x / 2 + 4, y / 2 + 4, 72, 52), want[i][2], 3) << colours[i];
  }
  // After the stop the output shows its own black picture, or none: nothing of the scenes.
  const shown_result& t = *g_stopped;
  ASSERT_TRUE(t.done);
  EXPECT_EQ(t.state, DEC_IDLE_STATE);
  auto within = [](const std::vector<uint8_t>& plane, int lo, int hi) {
    return std::all_of(plane.begin(), plane.end(), [&](uint8_t v) { return v >= lo && v <= hi; });
  };
  EXPECT_TRUE(within(t.shown.y, 0, 0x12) && within(t.shown.cb, 0x7e, 0x82) && within(t.shown.cr, 0x7e, 0x82))
      << "a picture of " << t.shown.w << " x " << t.shown.h << " still on show";
}

// Thumbnail saving: with saving on, a page of four decode-only scenes draws nothing and keeps each
// JPEG at the saving size in the slot of its thumbnail id; a second page of kept thumbnails (in the
// other order, the last turned half round) shows each as djpeg decodes its JPEG at half size. A scene
// naming a slot past the set-up's total is a decode error. Each page's end raises the stamp by 0x100.
constexpr uint32_t SAVE_W = 160, SAVE_H = 120, SAVED = 4;
struct saving_result {
  planes after_first, after_second;
  uint32_t stamps[3] = {}, errors[2] = {};
  bool done = false;
};
saving_result* g_saving = new saving_result;

void saving_body(VP_INT) {
  saving_result& k = *g_saving;
  jpeg_decode_setup_req setup{};
  setup.obj_id = iavobj_create(0x10000, 0x400);
  setup.background_y = 0x10;
  setup.background_cb = setup.background_cr = 0x80;
  set_jpeg_decode_setup(&setup);
  multi_scene_setup_req save{1, SAVED, SAVE_W, SAVE_H};
  set_multi_scene_setup(&save);
  k.stamps[0] = dsp_get_dec_latest_pts();
  multi_scene_decode_req page{};
  page.total_scenes = page.scene_num = SAVED;
  page.end = 1;
  uint32_t at = SCENES_AT;
  const std::vector<std::vector<uint8_t>>& jpegs = *g_scene_jpegs;
  for (uint32_t i = 0; i < SAVED; i++) {
    memcpy(dram_ptr(at), jpegs[i].data(), jpegs[i].size());
    page.scene[i] = {0, 0, SAVE_W, SAVE_H, at, static_cast<uint32_t>(jpegs[i].size()), 0, 0, static_cast<uint8_t>(i),
                     1};
    at += 0x10000;
  }
  start_multi_scene_decode(&page);
  dly_tsk(100);
  k.after_first = take_shown();
  k.stamps[1] = dsp_get_dec_latest_pts();
  multi_scene_decode_req kept{};
  kept.total_scenes = kept.scene_num = SAVED;
  kept.end = 1;
  for (uint32_t i = 0; i < SAVED; i++)
    kept.scene[i] = {
        static_cast<uint16_t>(i % 2 * SAVE_W),        static_cast<uint16_t>(i / 2 * SAVE_H), SAVE_W, SAVE_H, 0, 0, 1,
        static_cast<uint8_t>(i == SAVED - 1 ? 3 : 0), static_cast<uint8_t>(SAVED - 1 - i),   0};
  start_multi_scene_decode(&kept);
  dly_tsk(100);
  k.after_second = take_shown();
  k.stamps[2] = dsp_get_dec_latest_pts();
  k.errors[0] = dsp_get_dec_error_total();
  multi_scene_decode_req past{};
  past.total_scenes = past.scene_num = 1;
  past.scene[0] = {0, 0, SAVE_W, SAVE_H, 0, 0, 1, 0, SAVED + 1, 0};
  start_multi_scene_decode(&past);
  dly_tsk(100);
  k.errors[1] = dsp_get_dec_error_total();
  k.done = true;
}

TEST(DspMultiScene, SavedThumbnailsAreShownAsDjpegDecodesTheirPicturesAtTheSavingSize) {
  const char* sources[SAVED] = {"testsrc2", "smptebars", "rgbtestsrc", "testsrc"};
  std::string base = dsp_temp_path(""), make = "ffmpeg -v error -y";
  for (const char* src : sources) make += std::string(" -f lavfi -i ") + src + "=size=320x240";
  for (uint32_t i = 0; i < SAVED; i++)
    make += " -map " + std::to_string(i) + " -frames:v 1 -q:v 2 -pix_fmt yuvj420p -huffman default " + base +
            std::to_string(i) + ".jpg";
  dsp_run_tool(make);
  // djpeg's half-size decode of each (one shell), turned into yuv420p by one ffmpeg run.
  g_scene_jpegs->clear();
  std::string decode, convert = "ffmpeg -v error -y";
  for (uint32_t i = 0; i < SAVED; i++) {
    std::string n = base + std::to_string(i);
    decode += (i ? " && " : "") + std::string("djpeg -scale 1/2 -pnm -outfile ") + n + ".ppm " + n + ".jpg";
    convert += " -i " + n + ".ppm";
  }
  for (uint32_t i = 0; i < SAVED; i++)
    convert += " -map " + std::to_string(i) + " -pix_fmt yuv420p -f rawvideo " + base + std::to_string(i) + ".yuv";
  dsp_run_tool(decode);
  dsp_run_tool(convert);
  std::vector<std::string> half;
  for (uint32_t i = 0; i < SAVED; i++) {
    std::string n = base + std::to_string(i);
    g_scene_jpegs->push_back(read_file(n + ".jpg"));
    std::vector<uint8_t> yuv = read_file(n + ".yuv");
    half.emplace_back(yuv.begin(), yuv.end());
    for (const char* ext : {".jpg", ".ppm", ".yuv"}) unlink((n + ext).c_str());
    ASSERT_EQ(half.back().size(), size_t{SAVE_W} * SAVE_H * 3 / 2) << sources[i];
  }
  *g_saving = saving_result{};
  dsp_fixture_boot(saving_body, decode_options());
  drv_run_ms(700);
  const saving_result& k = *g_saving;
  ASSERT_TRUE(k.done);
  EXPECT_EQ(k.stamps[1], k.stamps[0] + 0x100);
  EXPECT_EQ(k.stamps[2], k.stamps[0] + 0x200);
  EXPECT_EQ(k.errors[0], 0u);
  EXPECT_EQ(k.errors[1], 1u) << "a slot past the set-up's total";
  ASSERT_EQ(k.after_first.w, SAVE_W);
  EXPECT_NEAR(mean(k.after_first.y, SAVE_W, 0, 0, SAVE_W, SAVE_H), 16, 0.5) << "decode-only scenes draw nothing";
  ASSERT_EQ(k.after_second.w, 2 * SAVE_W);
  ASSERT_EQ(k.after_second.h, 2 * SAVE_H);
  for (uint32_t i = 0; i < SAVED; i++) {
    uint32_t slot = SAVED - 1 - i;
    std::string want = half[slot].substr(0, size_t{SAVE_W} * SAVE_H);
    if (i == SAVED - 1) std::reverse(want.begin(), want.end());   // turned half round
    std::vector<uint8_t> cell;
    for (uint32_t r = 0; r < SAVE_H; r++)
      for (uint32_t x = 0; x < SAVE_W; x++)
        cell.push_back(k.after_second.y[size_t{i / 2 * SAVE_H + r} * 2 * SAVE_W + i % 2 * SAVE_W + x]);
    double q = psnr(cell.data(), reinterpret_cast<const uint8_t*>(want.data()), cell.size());
    EXPECT_GT(q, 30.0) << "cell " << i << ": " << sources[slot];
    RecordProperty(std::string("psnr_") + sources[slot], std::to_string(q));
  }
}

// ---- Playback speed and zoom ----
// The pictures shown in the same time at half, normal and double speed: the count follows the speed.
struct speed_case {
  const char* name;
  uint16_t speed;
  uint32_t shown_in_second;   // pictures of the 30 fps stream shown in one second
};
void PrintTo(const speed_case& c, std::ostream* os) { *os << c.name; }
const speed_case* g_speed;
uint32_t g_speed_counts[2];

void speed_body(VP_INT) {
  dsp_set_dec_obj_select(1);
  const std::vector<uint8_t>& src = *g_capture_src;
  int id = iavobj_create(0x100000, 0x4000);
  if (!feed_h264(id, src, 90)) return;
  h264_playback_speed_req sp{g_speed->speed, 0, 0};
  set_h264_playback_speed(&sp);
  h264_decode_req req{};
  req.num_frame_decode = 90;
  start_h264_decode(&req);
  dly_tsk(200);
  g_speed_counts[0] = dsp_get_dec_pic_count();
  dly_tsk(1000);
  g_speed_counts[1] = dsp_get_dec_pic_count();
}

class DspPlaybackSpeed : public ::testing::TestWithParam<speed_case> {};

TEST_P(DspPlaybackSpeed, PicturesAreShownAtTheCommandedSpeed) {
  static std::vector<uint8_t> stream;
  if (stream.empty()) {
    std::string file = dsp_temp_path(".h264");
    dsp_run_tool(
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=160x120:rate=30 -frames:v 90 -c:v libx264 -threads 1 "
        "-preset veryfast -g 15 -x264-params aud=1 -pix_fmt yuv420p " +
        file);
    stream = read_file(file);
    unlink(file.c_str());
  }
  ASSERT_FALSE(stream.empty());
  *g_capture_src = stream;
  g_speed = &GetParam();
  g_speed_counts[0] = g_speed_counts[1] = 0;
  dsp_fixture_boot(speed_body, decode_options());
  drv_run_ms(1500);
  uint32_t shown = g_speed_counts[1] - g_speed_counts[0];
  EXPECT_NEAR(shown, GetParam().shown_in_second, 2) << g_speed_counts[0] << " then " << g_speed_counts[1];
  EXPECT_EQ(dsp_decode_get_info().errors, 0u);
}

INSTANTIATE_TEST_SUITE_P(Speeds, DspPlaybackSpeed,
                         ::testing::Values(speed_case{"half", 0x80, 15}, speed_case{"normal", 0x100, 30},
                                           speed_case{"double", 0x200, 60}),
                         [](const ::testing::TestParamInfo<speed_case>& i) { return std::string(i.param.name); });

// What a demuxer writes into the ring: no delimiters, its own 22-byte time unit (type 26) before each
// group's first picture and an end-of-sequence unit after each run. Two runs of 15 pictures with B
// pictures (the decoder holds two back for reordering), each announced alone in a decode of unknown
// length: at each end of sequence the held pictures come out at once, so each run is shown whole,
// picture by picture as ffmpeg decodes the stream, without waiting for more data.
constexpr uint32_t RUN_PICS = 15;
struct run_look {
  uint32_t count;
  planes shown;
  uint32_t ms;   // after its run was fed
};
std::vector<run_look>* g_run_looks = new std::vector<run_look>;
uint32_t g_run_counts[2];
std::vector<std::vector<uint8_t>>* g_runs = new std::vector<std::vector<uint8_t>>;

void runs_body(VP_INT) {
  dsp_set_dec_obj_select(1);
  int id = iavobj_create(0x100000, 0x4000);
  h264_decode_setup_req setup{};
  setup.obj_id = id;
  if (set_h264_decode_setup(&setup) != 0) return;
  iavobj_flush_buffer(id);
  for (size_t k = 0; k < g_runs->size(); k++) {
    const std::vector<uint8_t>& run = (*g_runs)[k];
    uint32_t start = static_cast<uint32_t>(iavobj_get_bits_wp(id));
    write_ring(id, run.data(), static_cast<uint32_t>(run.size()));
    iavobj_feed_decoder(id, start, RUN_PICS);
    if (k == 0) {
      h264_decode_req req{};
      start_h264_decode(&req);
    }
    uint32_t seen = dsp_get_dec_pic_count();
    for (sim_time_t fed = sim_now(); sim_now() - fed < 1500 * SIM_MS;) {
      uint32_t n = dsp_get_dec_pic_count();
      if (n != seen) g_run_looks->push_back({n, take_shown(), static_cast<uint32_t>((sim_now() - fed) / SIM_MS)});
      seen = n;
      dly_tsk(1);
    }
    g_run_counts[k] = dsp_get_dec_pic_count();
  }
}

TEST(DspDecode, OwnTimeUnitsPassAndEachEndOfSequenceFlushesTheHeldPictures) {
  std::string ref;
  std::vector<uint8_t> stream = x264_stream(2 * RUN_PICS, ":scenecut=0", {{"yuv420p", &ref}});
  std::vector<std::vector<uint8_t>> units = dsp_split_access_units(stream);
  ASSERT_EQ(units.size(), 2 * RUN_PICS);
  const size_t frame_bytes = size_t{W} * H * 3 / 2;
  ASSERT_EQ(ref.size(), frame_bytes * 2 * RUN_PICS);
  // The time unit as the demuxers write it (scale 1001, rate 30000, the group's time), with its
  // marker bits; the delimiters (00 00 00 01 09 xx) go.
  const uint8_t time_unit[22] = {0,    0,    0,    1,    0x7A, 1,    1,    0x00, 0x00, 0x20, 0xFA,
                                 0x48, 0x00, 0x0E, 0xA6, 0x04, 0x00, 0x00, 0x02, 0x01, 1,    0xE0};
  const uint8_t eos[5] = {0, 0, 0, 1, 0x0A};
  g_runs->assign(2, {});
  for (size_t u = 0; u < units.size(); u++) {
    std::vector<uint8_t>& run = (*g_runs)[u / RUN_PICS];
    if (u % RUN_PICS == 0) run.insert(run.end(), time_unit, time_unit + sizeof time_unit);
    ASSERT_EQ(units[u][4] & 0x1F, 9);
    // Each unit behind a 4-byte start code, as the demuxers write them (x264 gives the one after
    // its delimiter three).
    if (units[u][6] == 0 && units[u][7] == 0 && units[u][8] == 1) run.push_back(0);
    run.insert(run.end(), units[u].begin() + 6, units[u].end());
    if (u % RUN_PICS == RUN_PICS - 1) run.insert(run.end(), eos, eos + sizeof eos);
  }
  g_run_looks->clear();
  g_run_counts[0] = g_run_counts[1] = 0;
  dsp_fixture_boot(runs_body, decode_options());
  drv_run_ms(5000);
  EXPECT_EQ(g_run_counts[0], RUN_PICS) << "the first run is shown whole before the second comes";
  EXPECT_EQ(g_run_counts[1], 2 * RUN_PICS);
  ASSERT_EQ(g_run_looks->size(), 2 * RUN_PICS) << "one picture at a time";
  for (size_t i = 0; i < g_run_looks->size(); i++) {
    const run_look& l = (*g_run_looks)[i];
    EXPECT_EQ(l.count, i + 1);
    // A picture a frame period (33.4 ms) from the feed, the run's last ones too.
    EXPECT_LE(l.ms, (i % RUN_PICS + 2) * 34) << "picture " << i;
    const auto* want = reinterpret_cast<const uint8_t*>(ref.data()) + i * frame_bytes;
    EXPECT_GT(psnr_yuv(l.shown, want, W, H), 40.0) << "picture " << i;
  }
  dsp_decode_info info = dsp_decode_get_info();
  EXPECT_EQ(info.errors, 0u);
  EXPECT_EQ(info.drains, 2u) << "one flush at each end of sequence";
}

// The decode's fades: the movie's first pictures come up out of black (no fade picture given) and its
// last ones go into a white picture in memory; each picture shown is ffmpeg's picture of that number
// mixed with the fade picture at the alpha of its step.
constexpr uint32_t FADE_PICS = 45, FADE_STEPS = 10, FADE_ALPHA_STEP = 25, FADE_W = 160, FADE_H = 120;
constexpr uint32_t WHITE_AT = 0xc5800000u;
std::vector<double>* g_fade_levels = new std::vector<double>;   // the Y mean of picture n (from 1) as shown

double shown_luma_mean() {
  planes p = take_shown();
  if (p.y.empty()) return -1;
  double sum = 0;
  for (uint8_t v : p.y) sum += v;
  return sum / static_cast<double>(p.y.size());
}

void fade_body(VP_INT) {
  dsp_set_dec_obj_select(1);
  auto* white = static_cast<uint8_t*>(dram_ptr(WHITE_AT));
  memset(white, 235, FADE_W * FADE_H);
  memset(white + FADE_W * FADE_H, 128, FADE_W * FADE_H / 2);
  int id = iavobj_create(0x100000, 0x4000);
  h264_decode_setup_req setup{};
  setup.obj_id = id;
  setup.fade_in_alpha_start = 255;
  setup.fade_in_alpha_step = FADE_ALPHA_STEP;
  setup.fade_in_total_frames = FADE_STEPS;
  setup.fade_out_pic_addr = WHITE_AT;
  setup.fade_out_pic_pitch = FADE_W;
  setup.fade_out_alpha_start = FADE_ALPHA_STEP;
  setup.fade_out_alpha_step = FADE_ALPHA_STEP;
  setup.fade_out_total_frames = FADE_STEPS;
  if (set_h264_decode_setup(&setup) != 0) return;
  iavobj_flush_buffer(id);
  const std::vector<uint8_t>& src = *g_capture_src;
  uint32_t start = static_cast<uint32_t>(iavobj_get_bits_wp(id));
  write_ring(id, src.data(), static_cast<uint32_t>(src.size()));
  iavobj_feed_decoder(id, start, FADE_PICS);
  h264_decode_req req{};
  req.num_frame_decode = FADE_PICS;
  req.fade_in_on = req.fade_out_on = 1;
  start_h264_decode(&req);
  std::vector<double>& levels = *g_fade_levels;
  for (int t = 0; t < 600 && levels.size() < FADE_PICS; t++) {
    dly_tsk(4);
    uint64_t n = dsp_decode_get_info().pictures;
    if (n > levels.size()) levels.resize(n, -1);
    if (n) levels[n - 1] = shown_luma_mean();
  }
}

TEST(DspDecodeFade, TheFirstPicturesFadeInFromBlackAndTheLastOutToThePicture) {
  std::string file = dsp_temp_path(".h264");
  dsp_run_tool(
      "ffmpeg -v error -y -f lavfi -i testsrc2=size=160x120:rate=30 -frames:v 45 -c:v libx264 -threads 1 "
      "-preset veryfast -bf 2 -g 15 -x264-params aud=1 -pix_fmt yuv420p " +
      file);
  *g_capture_src = read_file(file);
  std::string ref = dsp_run_tool("ffmpeg -v error -i " + file + " -f rawvideo -pix_fmt yuv420p -");
  unlink(file.c_str());
  const size_t pixels = size_t{FADE_W} * FADE_H, frame_bytes = pixels * 3 / 2;
  ASSERT_EQ(ref.size(), frame_bytes * FADE_PICS);
  g_fade_levels->clear();
  dsp_fixture_boot(fade_body, decode_options());
  drv_run_ms(2500);
  const std::vector<double>& levels = *g_fade_levels;
  ASSERT_EQ(levels.size(), FADE_PICS);
  EXPECT_EQ(dsp_decode_get_info().errors, 0u);
  for (uint32_t n = 1; n <= FADE_PICS; n++) {
    double movie = 0;
    for (size_t k = 0; k < pixels; k++) movie += static_cast<uint8_t>(ref[(n - 1) * frame_bytes + k]);
    movie /= static_cast<double>(pixels);
    double alpha = 0, over = 0;
    if (n <= FADE_STEPS) {
      alpha = 255.0 - FADE_ALPHA_STEP * (n - 1);
      over = 16;
    } else if (n > FADE_PICS - FADE_STEPS) {
      alpha = FADE_ALPHA_STEP * (1.0 + n - (FADE_PICS - FADE_STEPS) - 1);
      over = 235;
    }
    if (levels[n - 1] < 0) continue;   // passed over between two looks
    EXPECT_NEAR(levels[n - 1], (movie * (255 - alpha) + over * alpha) / 255, 1.0) << "picture " << n;
  }
  size_t seen = 0;
  for (double v : levels) seen += v >= 0;
  EXPECT_GE(seen, FADE_PICS - 3) << "nearly every picture looked at";
}

// Scans: in scan mode 1 only the intra pictures are decoded and shown, stamped by their place in the
// stream; backward, the groups fed from the last to the first show their intra pictures in that order,
// the stamps counting down from the decode command's first stamp.
constexpr uint32_t SCAN_PICS = 60, SCAN_GOP = 15, SCAN_W = 160, SCAN_H = 120, SCAN_PERIOD = 3000;
struct scan_case {
  const char* name;
  uint8_t scan_mode, direction;
  bool groups_reversed;
  uint32_t first_pts;
  std::vector<uint32_t> shown, stamps;   // the stream's pictures shown, in order, and their stamps
};
void PrintTo(const scan_case& c, std::ostream* os) { *os << c.name; }
const scan_case* g_scan;
struct scan_look {
  planes shown;
  uint32_t pts;
};
std::vector<scan_look>* g_scan_looks = new std::vector<scan_look>;

void scan_body(VP_INT) {
  dsp_set_dec_obj_select(1);
  const scan_case& c = *g_scan;
  std::vector<std::vector<uint8_t>> units = dsp_split_access_units(*g_capture_src);
  if (units.size() != SCAN_PICS) return;
  int id = iavobj_create(0x100000, 0x4000);
  h264_decode_setup_req setup{};
  setup.obj_id = id;
  if (set_h264_decode_setup(&setup) != 0) return;
  iavobj_flush_buffer(id);
  uint32_t start = static_cast<uint32_t>(iavobj_get_bits_wp(id));
  for (uint32_t g = 0; g < SCAN_PICS / SCAN_GOP; g++) {
    uint32_t group = c.groups_reversed ? SCAN_PICS / SCAN_GOP - 1 - g : g;
    for (uint32_t k = 0; k < SCAN_GOP; k++) {
      const std::vector<uint8_t>& u = units[group * SCAN_GOP + k];
      write_ring(id, u.data(), static_cast<uint32_t>(u.size()));
    }
  }
  iavobj_feed_decoder(id, start, SCAN_PICS);
  h264_playback_speed_req sp{0x100, c.scan_mode, c.direction};
  set_h264_playback_speed(&sp);
  h264_decode_req req{};
  req.num_frame_decode = SCAN_PICS;
  req.first_frame_display = c.first_pts;
  start_h264_decode(&req);
  uint64_t seen = 0;
  for (int t = 0; t < 200; t++) {
    dly_tsk(4);
    uint64_t n = dsp_decode_get_info().pictures;
    if (n != seen) g_scan_looks->push_back({take_shown(), dsp_get_dec_latest_pts()});
    seen = n;
  }
}

class DspPlaybackScan : public ::testing::TestWithParam<scan_case> {};

TEST_P(DspPlaybackScan, OnlyTheIntraPicturesAreShownInTheScansDirection) {
  const scan_case& c = GetParam();
  std::string file = dsp_temp_path(".h264");
  dsp_run_tool(
      "ffmpeg -v error -y -f lavfi -i testsrc2=size=160x120:rate=30 -frames:v 60 -c:v libx264 -threads 1 "
      "-preset veryfast -bf 2 -g 15 -x264-params aud=1:scenecut=0 -pix_fmt yuv420p " +
      file);
  *g_capture_src = read_file(file);
  std::string types = dsp_run_tool("ffprobe -v error -show_entries frame=pict_type -of csv=p=0 " + file);
  std::string ref = dsp_run_tool("ffmpeg -v error -i " + file + " -f rawvideo -pix_fmt yuv420p -");
  unlink(file.c_str());
  const size_t frame_bytes = size_t{SCAN_W} * SCAN_H * 3 / 2;
  ASSERT_EQ(ref.size(), frame_bytes * SCAN_PICS);
  // ffprobe says where the intra pictures are: where the case expects them.
  std::string intra;
  for (size_t i = 0, n = 0; i < types.size(); i++)
    if (types[i] == 'I' || types[i] == 'P' || types[i] == 'B') {
      if (types[i] == 'I') intra += std::to_string(n) + " ";
      n++;
    }
  ASSERT_EQ(intra, "0 15 30 45 ");
  g_scan = &c;
  g_scan_looks->clear();
  dsp_fixture_boot(scan_body, decode_options());
  drv_run_ms(1200);
  const std::vector<scan_look>& looks = *g_scan_looks;
  ASSERT_EQ(looks.size(), c.shown.size());
  EXPECT_EQ(dsp_decode_get_info().errors, 0u);
  EXPECT_EQ(dsp_decode_get_info().pictures, c.shown.size());
  for (size_t i = 0; i < looks.size(); i++) {
    const auto* want = reinterpret_cast<const uint8_t*>(ref.data()) + c.shown[i] * frame_bytes;
    EXPECT_GT(psnr_yuv(looks[i].shown, want, SCAN_W, SCAN_H), 40.0) << "look " << i << ": picture " << c.shown[i];
    EXPECT_EQ(looks[i].pts, c.stamps[i]) << "look " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Scans, DspPlaybackScan,
                         ::testing::Values(scan_case{"intra_forward",
                                                     1,
                                                     0,
                                                     false,
                                                     0,
                                                     {0, 15, 30, 45},
                                                     {0, 15 * SCAN_PERIOD, 30 * SCAN_PERIOD, 45 * SCAN_PERIOD}},
                                           scan_case{"backward",
                                                     0,
                                                     1,
                                                     true,
                                                     45 * SCAN_PERIOD,
                                                     {45, 30, 15, 0},
                                                     {45 * SCAN_PERIOD, 30 * SCAN_PERIOD, 15 * SCAN_PERIOD, 0}}),
                         [](const ::testing::TestParamInfo<scan_case>& i) { return std::string(i.param.name); });

// Zooms into a photo: the window shows the part around the centre that the zoom makes of it, at the
// window's offset on the set-up's black; with the picture-in-picture on, the whole photo lies over it,
// small, at the inset's offset. Judged against ffmpeg's crop and scale of the photo; the message's
// rescale fields name the picture shown.
struct zoom_case {
  const char* name;
  uint16_t cx, cy, ox, oy, ww, wh;   // centre, window offset and size (zoom 2)
  bool pip;
  uint16_t px, py, pw, ph;
};
void PrintTo(const zoom_case& c, std::ostream* os) { *os << c.name; }
const zoom_case* g_zoom;
uint32_t g_rescale[5];
void zoom_body(VP_INT) {
  const zoom_case& c = *g_zoom;
  const std::vector<uint8_t>& src = *g_capture_src;
  int id = iavobj_create(0x100000, 0x4000);
  jpeg_decode_setup_req setup{};
  setup.background_y = 0x10;
  setup.background_cb = setup.background_cr = 0x80;
  if (!start_one_jpeg(id, src, setup)) return;
  dly_tsk(100);
  rescale_postproc_req r{};
  r.input_center_x = c.cx;
  r.input_center_y = c.cy;
  r.display_win_offset_x = c.ox;
  r.display_win_offset_y = c.oy;
  r.display_win_width = c.ww;
  r.display_win_height = c.wh;
  r.zoom_factor_x = r.zoom_factor_y = 0x20000;
  r.pip_enable = c.pip;
  r.pip_x_offset = c.px;
  r.pip_y_offset = c.py;
  r.pip_x_size = c.pw;
  r.pip_y_size = c.ph;
  start_rescale_postproc(&r);
  take_shown_result();
  const dsp_dec_msg_t& m = dsp_dec_msg;
  g_rescale[0] = m.jpeg_rescale_width;
  g_rescale[1] = m.jpeg_rescale_height;
  g_rescale[2] = m.jpeg_rescale_pitch;
  g_rescale[3] = m.jpeg_rescale_y_addr;
  g_rescale[4] = m.yuv422_y_addr;
}

// The PSNR of a rectangle of the shown luma against a grey picture of the rectangle's size, leaving
// out the samples inside 'skip' (in the shown picture's coordinates).
double rect_psnr(const planes& p, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, const std::string& ref,
                 const dsp_box& skip = {0, 0, 0, 0}) {
  std::vector<uint8_t> a, b;
  for (uint32_t r = 0; r < h; r++)
    for (uint32_t x = 0; x < w; x++) {
      uint32_t sx = x0 + x, sy = y0 + r;
      if (sx >= skip.x && sx < skip.x + skip.w && sy >= skip.y && sy < skip.y + skip.h) continue;
      a.push_back(p.y[size_t{sy} * p.w + sx]);
      b.push_back(static_cast<uint8_t>(ref[size_t{r} * w + x]));
    }
  return psnr(a.data(), b.data(), a.size());
}

class DspRescale : public ::testing::TestWithParam<zoom_case> {};

TEST_P(DspRescale, AZoomShowsThePartOfThePhotoAroundItsCentre) {
  const zoom_case& c = GetParam();
  std::string file = dsp_temp_path(".jpg");
  dsp_run_tool(
      "ffmpeg -v error -y -f lavfi -i testsrc2=size=640x480 -frames:v 1 -q:v 2 -pix_fmt yuvj420p -huffman default " +
      file);
  *g_capture_src = read_file(file);
  // The part of the photo the window shows: half the window's size around the centre, doubled.
  uint32_t cw = c.ww / 2u, ch = c.wh / 2u, x0 = c.cx - cw / 2, y0 = c.cy - ch / 2;
  std::string crop = "crop=" + std::to_string(cw) + ":" + std::to_string(ch) + ":" + std::to_string(x0) + ":" +
                     std::to_string(y0) + ",scale=" + std::to_string(c.ww) + ":" + std::to_string(c.wh) +
                     ":flags=neighbor,format=yuv420p,extractplanes=y";
  // The luma plane alone, as it is (no range conversion).
  std::string window = dsp_run_tool("ffmpeg -v error -i " + file + " -vf " + crop + " -f rawvideo -");
  std::string inset =
      c.pip ? dsp_run_tool("ffmpeg -v error -i " + file + " -vf scale=" + std::to_string(c.pw) + ":" +
                           std::to_string(c.ph) + ":flags=area,format=yuv420p,extractplanes=y -f rawvideo -")
            : "";
  unlink(file.c_str());
  ASSERT_EQ(window.size(), size_t{c.ww} * c.wh);
  *g_shown = shown_result{};
  g_zoom = &c;
  dsp_fixture_boot(zoom_body, decode_options());
  drv_run_ms(600);
  const shown_result& s = *g_shown;
  ASSERT_TRUE(s.done);
  EXPECT_EQ(s.errors, 0u);
  uint32_t w = c.ox + c.ww, h = c.oy + c.wh;
  ASSERT_EQ(s.shown.w, w);
  ASSERT_EQ(s.shown.h, h);
  EXPECT_EQ(g_rescale[0], w);
  EXPECT_EQ(g_rescale[1], h);
  EXPECT_GE(g_rescale[2], w);
  EXPECT_EQ(g_rescale[3] | 0xc0000000u, vout_model_frame().y_addr) << "the rescaled picture is the one shown";
  if (c.ox) {
    EXPECT_NEAR(mean(s.shown.y, w, 0, 0, c.ox, h), 16, 0.5) << "the background left of the window";
  }
  if (c.oy) {
    EXPECT_NEAR(mean(s.shown.y, w, 0, 0, w, c.oy), 16, 0.5) << "the background above the window";
  }
  dsp_box skip = c.pip ? dsp_box{c.px, c.py, c.pw, c.ph} : dsp_box{0, 0, 0, 0};
  double q = rect_psnr(s.shown, c.ox, c.oy, c.ww, c.wh, window, skip);
  EXPECT_GT(q, 35.0);
  RecordProperty("window_psnr", std::to_string(q));
  if (c.pip) {
    ASSERT_EQ(inset.size(), size_t{c.pw} * c.ph);
    double qi = rect_psnr(s.shown, c.px, c.py, c.pw, c.ph, inset);
    EXPECT_GT(qi, 30.0);
    RecordProperty("inset_psnr", std::to_string(qi));
  }
}

INSTANTIATE_TEST_SUITE_P(Zooms, DspRescale,
                         ::testing::Values(zoom_case{"quarter", 160, 120, 0, 0, 640, 480, false, 0, 0, 0, 0},
                                           zoom_case{"offset_window_with_inset", 320, 240, 32, 16, 480, 360, true, 344,
                                                     24, 160, 120}),
                         [](const ::testing::TestParamInfo<zoom_case>& i) { return std::string(i.param.name); });

}   // namespace

namespace {

// What the decode messages reported while a stream played: the error statuses seen, the last
// total, the pictures shown.
struct error_look {
  std::vector<uint8_t> stream;
  std::set<uint32_t> statuses;
  uint32_t total = 0, pictures = 0;
  uint64_t lost = 0;   // pictures sent that libavcodec gave nothing for
};
std::vector<error_look>* g_err = new std::vector<error_look>;

// The streams one after the other, each decoded from a fresh start.
void error_body(VP_INT) {
  dsp_set_dec_obj_select(1);
  int id = iavobj_create(0x100000, 0x4000);
  for (error_look& e : *g_err) {
    if (!feed_h264(id, e.stream, FRAMES)) return;
    h264_decode_req req{};
    req.num_frame_decode = FRAMES;
    start_h264_decode(&req);
    for (int t = 0; t < 600; t++) {
      if (dsp_get_dec_state() == DEC_H264DEC_STATE && dsp_dec_msg.error_status)
        e.statuses.insert(dsp_dec_msg.error_status);
      dly_tsk(5);
    }
    e.total = dsp_get_dec_error_total();
    e.pictures = dsp_get_dec_pic_count();
    e.lost = dsp_decode_get_info().lost;
    stop_h264_decode(0);
    for (int t = 0; t < 100 && dsp_get_dec_state() != DEC_IDLE_STATE; t++) dly_tsk(10);
  }
}

}   // namespace

// The decoder's error reports by a table of streams: a clean one reports none; units whose first
// start code has 3 bytes report status 1 (one each) and still show; slices damaged in the middle
// (ffmpeg -xerror refuses the stream) report 0x1C for the pictures libavcodec concealed (those and
// the ones predicted from them); a key picture's slice header spoilt loses that picture and the ones
// predicted from it (libavcodec gives nothing for them): each is reported 0x1C and takes its place,
// the picture before staying on show, so the count still reaches the stream's pictures.
TEST(DspDecode, DamagedPicturesAndShortStartCodesAreReportedByTheirStatus) {
  std::vector<uint8_t> stream = x264_stream(FRAMES, "", {});
  std::vector<std::vector<uint8_t>> units = dsp_split_access_units(stream);
  ASSERT_EQ(units.size(), FRAMES);
  struct error_case {
    const char* name;
    // 0 clean, 1 every tenth unit's first start code cut to 3 bytes, 2 slices damaged, 3 the second
    // group's key picture's slice header spoilt
    int kind;
    uint32_t status;
  };
  const error_case cases[] = {
      {"clean", 0, 0}, {"short start codes", 1, 1}, {"damaged slices", 2, 0x1C}, {"a key picture lost", 3, 0x1C}};
  std::vector<uint32_t> changed;
  g_err->assign(std::size(cases), {});
  for (size_t k = 0; k < std::size(cases); k++) {
    const error_case& c = cases[k];
    std::vector<uint8_t>& out = (*g_err)[k].stream;
    changed.push_back(0);
    for (size_t u = 0; u < units.size(); u++) {
      std::vector<uint8_t> unit = units[u];
      if (c.kind == 1 && u % 10 == 5) {
        ASSERT_EQ(unit[0], 0);
        unit.erase(unit.begin());
        changed[k]++;
      }
      if (c.kind == 2 && u % 10 == 5 && unit.size() > 400) {
        // A run of bytes in the middle of the picture's last slice (no start code in it).
        std::fill(unit.begin() + long(unit.size() / 2), unit.begin() + long(unit.size() / 2 + 60), 0x5A);
        changed[k]++;
      }
      if (c.kind == 3 && u == 15) {
        // The bytes after the key slice's unit header: its first macroblock, type and parameter set.
        for (size_t i = 0; i + 8 < unit.size(); i++)
          if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && (unit[i + 3] & 0x1F) == 5) {
            for (size_t b = i + 4; b < i + 8; b++) unit[b] ^= 0xFF;
            changed[k]++;
            break;
          }
        ASSERT_EQ(changed[k], 1u) << "unit 15 is a key picture";
      }
      out.insert(out.end(), unit.begin(), unit.end());
    }
    if (c.kind >= 2) {
      ASSERT_GE(changed[k], c.kind == 2 ? 4u : 1u);
      std::string file = dsp_temp_path(".h264");
      FILE* f = fopen(file.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      fwrite(out.data(), 1, out.size(), f);
      fclose(f);
      // One decoding thread: with frame threads ffmpeg prints the damage but whether its exit
      // status says so depends on how the threads meet the bad picture.
      EXPECT_NE(system(("ffmpeg -v quiet -xerror -threads 1 -i " + file + " -f null - 2>/dev/null").c_str()), 0)
          << "ffmpeg refuses the damaged stream";
      unlink(file.c_str());
    }
  }
  dsp_fixture_boot(error_body, decode_options());
  drv_run_ms(15000);
  for (size_t k = 0; k < std::size(cases); k++) {
    const error_case& c = cases[k];
    const error_look& e = (*g_err)[k];
    SCOPED_TRACE(c.name);
    if (c.status) {
      EXPECT_EQ(e.statuses, std::set<uint32_t>{c.status});
      // A damaged picture's damage reaches the pictures predicted from it: as many reports or more.
      EXPECT_GE(e.total, c.kind == 1 ? changed[k] : 1u);
      EXPECT_LE(e.total, FRAMES);
    } else {
      EXPECT_TRUE(e.statuses.empty());
      EXPECT_EQ(e.total, 0u);
    }
    if (c.kind == 1) {
      EXPECT_EQ(e.total, changed[k]) << "one report a unit";
    }
    EXPECT_GE(e.pictures, FRAMES - 1) << "the pictures still show";
    if (c.kind == 3) {
      EXPECT_GT(e.lost, 1u) << "libavcodec gave the key picture and those after it";
      EXPECT_GE(e.total, e.lost);
    }
  }
}
