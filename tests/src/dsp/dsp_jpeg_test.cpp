// The DSP model's JPEG work through the firmware's IAV calls: a still capture gives the main picture,
// its thumbnail and the screen-nail, each decoding with djpeg at its size, the thumbnail within its
// reserved bytes and every picture's 609 bytes before the scan in the layout the EXIF muxer reads;
// an MJPEG stream gives the commanded count of pictures, then its end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "dsp_fixture.h"
#include "io.h"
#include "platform/dsp/dsp_jpeg.h"
#include "src/drivers/vin/ov5653.h"
#include "src/dsp/dsp_msg.h"
#include "src/dsp/iav_api.h"
#include "src/dsp/iav_obj.h"

namespace {

struct picture {
  uint32_t type;   // word 3's low byte: type and flags
  std::vector<uint8_t> bytes;
};
struct session {
  std::vector<picture> pics;
  bool eos = false;
  uint32_t jpeg_total = 0;
  uint32_t raws = 0;   // the DSP's raw-picture counter after it
  int result = -1;
};
session* g_s = new session;
bool g_mjpeg;
// After the still: the raw picture the DSP reported, and a second still processed from it.
struct raw_still {
  bool run = false;
  uint32_t addr = 0, pitch = 0, w = 0, h = 0;
  session again;
  std::vector<uint8_t> samples;   // the raw picture's bytes
  session dump;                   // the processed picture's samples again as a dump's 12-bit words
};
raw_still* g_raw = new raw_still;

void drain(int id, session& s) {
  const iav_obj_t* o = iavobj_get(id);
  for (int t = 0; t < 200 && !s.eos; t++) {
    while (!s.eos && iavobj_check_avail_desc(id) > 0) {
      bits_info_t b;
      memcpy(&b, dram_ptr(static_cast<uint32_t>(iavobj_peek_next_frame(id, 1))), sizeof b);
      if (b.frame == BITS_INFO_EOS_FRAME) {
        s.eos = true;
      } else {
        picture p{b.type_size & 0xff, {}};
        uint32_t at = b.start;
        for (uint32_t i = 0; i < bits_info_size(&b); i++) {
          p.bytes.push_back(*static_cast<const uint8_t*>(dram_ptr(at)));
          at = at >= o->bits_limit ? o->bits_base : at + 1;
        }
        s.pics.push_back(p);
      }
      iavobj_remove_next_frame(id);
    }
    dly_tsk(20);
  }
  s.jpeg_total = dsp_get_jpeg_pic_total();
  s.raws = dsp_get_raw_pic_count();
}

void body(VP_INT) {
  session& s = *g_s;
  dsp_start_sensor(18, 120, 320, 240);
  int id = iavobj_create(0x100000, 0x400);
  jpeg_encode_setup_req setup{};
  setup.obj_id = id;
  for (int i = 0; i < 128; i++) setup.qmatrix[i] = static_cast<uint8_t>(i < 64 ? 6 + i / 8 : 10 + (i - 64) / 4);
  set_jpeg_encode_setup(&setup, 0);
  if (g_mjpeg) {
    mjpeg_capture_req m{};
    m.encode_duration = 8;
    m.framerate_control_M = 1;
    m.framerate_control_N = 2;
    s.result = start_mjpeg_capture(&m);
  } else {
    still_capture_req r{};
    r.number_frames_to_capture = 1;
    r.main_w = 640;
    r.main_h = 480;
    r.preview_w = 320;
    r.preview_h = 240;
    r.thumbnail_w = 160;
    r.thumbnail_h = 120;
    r.flush = 1;
    s.result = start_still_capture(&r, 0);
  }
  drain(id, s);
  raw_still& w = *g_raw;
  if (!w.run) return;
  dsp_get_raw_pic_info(&w.addr, &w.pitch, &w.w, &w.h);
  if (!w.addr || w.pitch * w.h > 0x1000000) return;
  const auto* raw = static_cast<const uint8_t*>(dram_ptr(w.addr));
  w.samples.assign(raw, raw + size_t{w.pitch} * w.h);
  // The top quarter of the raw picture blacked out: the processing must show it.
  memset(dram_ptr(w.addr), 0, size_t{w.pitch} * (w.h / 4));
  dly_tsk(100);                       // back in preview
  set_jpeg_encode_setup(&setup, 0);   // each capture starts the picture rings afresh, as the recorder does
  still_from_raw_req r{};
  r.bayer_pattern = static_cast<uint8_t>(dsp_jpeg_get_raw().order - VIN_BAYER_RGGB);
  r.thumbnail_w = 160;
  r.thumbnail_h = 120;
  w.again.result = start_still_from_raw(&r);
  drain(id, w.again);
  // The same samples as a dump holds them (12 bits: times 4), bit 15 marking some as corrected.
  auto* words = static_cast<uint8_t*>(dram_ptr(w.addr));
  for (size_t i = 0; i + 1 < size_t{w.pitch} * w.h; i += 2) {
    uint32_t v = (words[i] | words[i + 1] << 8) << 2 | (i % 14 == 0 ? 0x8000 : 0);
    words[i] = static_cast<uint8_t>(v);
    words[i + 1] = static_cast<uint8_t>(v >> 8);
  }
  dly_tsk(100);
  set_jpeg_encode_setup(&setup, 0);
  r.resolution = 12;
  w.dump.result = start_still_from_raw(&r);
  drain(id, w.dump);
}

dsp_fixture_options sensor_options() {
  dsp_fixture_options o;
  o.drivers = true;
  return o;
}

// djpeg's picture size ("W H"), empty when it does not decode.
std::string djpeg_size(const std::vector<uint8_t>& jpeg) {
  std::string file = dsp_temp_path(".jpg");
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
  std::string pnm = dsp_run_tool("djpeg -pnm " + file + " 2>/dev/null | head -c 20");
  unlink(file.c_str());
  size_t a = pnm.find('\n'), b = pnm.find('\n', a + 1);
  return a == std::string::npos || b == std::string::npos ? "" : pnm.substr(a + 1, b - a - 1);
}

// The luma of a JPEG scaled (area) to w x h, as ffmpeg decodes it.
std::string jpeg_gray(const std::vector<uint8_t>& jpeg, uint32_t w, uint32_t h) {
  std::string file = dsp_temp_path(".jpg");
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
  std::string out = dsp_run_tool("ffmpeg -v error -i " + file + " -vf scale=" + std::to_string(w) + ":" +
                                 std::to_string(h) + ":flags=area -f rawvideo -pix_fmt gray -");
  unlink(file.c_str());
  return out;
}

// The segments before the scan: offset, marker and length field of each, as the EXIF muxer reads them.
void expect_header_layout(const std::vector<uint8_t>& j) {
  ASSERT_GT(j.size(), DSP_JPEG_HEADER_BYTES + 4);
  struct seg {
    uint32_t at;
    uint8_t marker;
    uint32_t length;   // the length field (0: SOI)
    int table;         // the byte after the length (table id, Huffman class and id), -1 none
  };
  const seg want[] = {{0, 0xd8, 0, -1},       {2, 0xe0, 16, -1},     {20, 0xdb, 67, 0x00},   {89, 0xdb, 67, 0x01},
                      {158, 0xc0, 17, -1},    {177, 0xc4, 31, 0x00}, {210, 0xc4, 181, 0x10}, {393, 0xc4, 31, 0x01},
                      {426, 0xc4, 181, 0x11}, {609, 0xda, 12, -1}};
  for (const seg& s : want) {
    EXPECT_EQ(j[s.at], 0xff) << s.at;
    EXPECT_EQ(j[s.at + 1], s.marker) << s.at;
    if (s.length) {
      EXPECT_EQ(uint32_t{j[s.at + 2]} << 8 | j[s.at + 3], s.length) << s.at;
    }
    if (s.table >= 0) {
      EXPECT_EQ(j[s.at + 4], s.table) << s.at;
    }
  }
  EXPECT_EQ(memcmp(j.data() + 6, "JFIF", 5), 0);
  EXPECT_EQ(j[158 + 9], 3) << "three components";
  EXPECT_EQ(j[j.size() - 2], 0xff);
  EXPECT_EQ(j[j.size() - 1], 0xd9);
}

TEST(DspJpeg, AStillGivesTheMainPictureThumbnailAndScreenNail) {
  g_mjpeg = false;
  dsp_fixture_boot(body, sensor_options());
  drv_run_ms(1500);
  const session& s = *g_s;
  EXPECT_EQ(s.result, 0);
  ASSERT_TRUE(s.eos);
  ASSERT_EQ(s.pics.size(), 3u);
  EXPECT_EQ(s.pics[0].type, 5u);
  EXPECT_EQ(s.pics[1].type, 6u);
  EXPECT_EQ(s.pics[2].type, 6u | DSP_DESC_SECOND_STREAM);
  EXPECT_EQ(djpeg_size(s.pics[0].bytes), "640 480");
  EXPECT_EQ(djpeg_size(s.pics[1].bytes), "160 120");
  EXPECT_EQ(djpeg_size(s.pics[2].bytes), "320 240");
  EXPECT_LE(s.pics[1].bytes.size(), DSP_THUMB_MAX_BYTES);
  for (const picture& p : s.pics) expect_header_layout(p.bytes);
  EXPECT_EQ(s.jpeg_total, 3u) << "the main picture and the two small ones, as the status totals add them";
}

// The raw picture of a still is the frame's: a still processed again from it gives the still's picture
// at half its size (the processing's own scale), and the raw picture the DSP reports is its buffer:
// what the firmware changes in it (the top quarter blacked out) shows in the picture processed. The
// same samples as a dump's 12-bit words (some marked corrected by bit 15), processed at resolution
// 12, give that picture again.
TEST(DspJpeg, AStillFromTheRawPictureIsTheSamePictureAtHalfSize) {
  g_mjpeg = false;
  *g_s = session{};
  *g_raw = raw_still{};
  g_raw->run = true;
  dsp_fixture_boot(body, sensor_options());
  drv_run_ms(3000);
  const session& s = *g_s;
  const raw_still& w = *g_raw;
  ASSERT_TRUE(s.eos);
  ASSERT_EQ(s.pics.size(), 3u);
  EXPECT_EQ(w.addr, DSP_RAW_BASE);
  EXPECT_EQ(w.w, 320u) << "the capture window of the sensor's frame";
  EXPECT_EQ(w.h, 240u);
  EXPECT_EQ(w.pitch, 2 * w.w);
  EXPECT_EQ(s.raws, 1u);
  EXPECT_EQ(w.again.raws, 1u) << "a still processed from memory takes no raw picture";
  EXPECT_EQ(w.dump.raws, 1u);
  // Samples of 10 bits that are not all the same: a picture.
  uint32_t lo = 0xffff, hi = 0;
  for (size_t i = 0; i + 1 < w.samples.size(); i += 2) {
    uint32_t v = w.samples[i] | w.samples[i + 1] << 8;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  EXPECT_LE(hi, 1023u);
  EXPECT_GT(hi, lo + 200);
  ASSERT_EQ(w.again.result, 0);
  ASSERT_TRUE(w.again.eos);
  ASSERT_EQ(w.again.pics.size(), 3u);
  const std::vector<uint8_t>& main = w.again.pics[0].bytes;
  EXPECT_EQ(djpeg_size(main), "160 120");
  EXPECT_EQ(djpeg_size(w.again.pics[1].bytes), "160 120");
  EXPECT_EQ(djpeg_size(w.again.pics[2].bytes), "160 120") << "the screen-nail at half size too";
  expect_header_layout(main);
  // Against the first still's screen-nail (320 x 240 from the same frame) brought to 160 x 120.
  std::string a = jpeg_gray(main, 160, 120), b = jpeg_gray(s.pics[2].bytes, 160, 120);
  ASSERT_EQ(a.size(), 160u * 120);
  ASSERT_EQ(b.size(), a.size());
  uint32_t dark = 0;
  for (size_t i = 0; i < 160 * 28; i++) dark += static_cast<uint8_t>(a[i]) <= 20;
  EXPECT_GT(dark, 160u * 28 * 9 / 10) << "the blacked-out lines";
  double se = 0;
  size_t from = 160 * 32;   // below the black and the block row it touches
  for (size_t i = from; i < a.size(); i++) se += std::pow(static_cast<uint8_t>(a[i]) - static_cast<uint8_t>(b[i]), 2);
  double psnr = 10 * std::log10(255.0 * 255.0 * static_cast<double>(a.size() - from) / std::max(se, 1.0));
  RecordProperty("psnr", std::to_string(psnr));
  EXPECT_GT(psnr, 30.0);
  ASSERT_EQ(w.dump.result, 0);
  ASSERT_EQ(w.dump.pics.size(), 3u);
  EXPECT_TRUE(w.dump.pics[0].bytes == main) << "the 12-bit words are the same picture";
}

TEST(DspJpeg, AnMjpegStreamGivesTheCommandedPicturesThenItsEnd) {
  g_mjpeg = true;
  dsp_fixture_boot(body, sensor_options());
  drv_run_ms(1500);
  const session& s = *g_s;
  EXPECT_EQ(s.result, 0);
  ASSERT_TRUE(s.eos);
  ASSERT_EQ(s.pics.size(), 8u);
  for (const picture& p : s.pics) {
    EXPECT_EQ(p.type, 5u);
    EXPECT_EQ(djpeg_size(p.bytes), "320 240");
    expect_header_layout(p.bytes);
  }
  EXPECT_NE(s.pics[0].bytes, s.pics[7].bytes) << "each picture is its own frame";
}

// A detailed picture still fits the thumbnail's reserved bytes: the quality steps down until it does.
TEST(DspJpeg, TheThumbnailStepsItsQualityDownToFit) {
  dsp_yuv noisy;
  noisy.resize(160, 120);
  uint32_t x = 12345;
  for (uint8_t& v : noisy.y) v = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  for (uint8_t& v : noisy.cb) v = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  std::vector<uint8_t> best = dsp_jpeg_encode(noisy, 90, nullptr);
  ASSERT_GT(best.size(), 16000u);
  std::vector<uint8_t> fit = dsp_jpeg_encode_within(noisy, 16000);
  EXPECT_LE(fit.size(), 16000u);
  expect_header_layout(fit);
}

}   // namespace
