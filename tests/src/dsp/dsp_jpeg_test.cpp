// The DSP model's JPEG work through the firmware's IAV calls: a still capture gives the main picture,
// its thumbnail and the screen-nail, each decoding with djpeg at its size, the thumbnail within its
// reserved bytes and every picture's 609 bytes before the scan in the layout the EXIF muxer reads;
// an MJPEG stream gives the commanded count of pictures, then its end.
#include <gtest/gtest.h>
#include <unistd.h>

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
  int result = -1;
};
session* g_s = new session;
bool g_mjpeg;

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
}

dsp_fixture_options sensor_options() {
  dsp_fixture_options o;
  o.drivers = true;
  return o;
}

// djpeg's picture size ("W H"), empty when it does not decode.
std::string djpeg_size(const std::vector<uint8_t>& jpeg) {
  std::string file = "/tmp/dsp_jpeg_" + std::to_string(getpid()) + "_" + std::to_string(rand()) + ".jpg";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
  std::string pnm = dsp_run_tool("djpeg -pnm " + file + " 2>/dev/null | head -c 20");
  unlink(file.c_str());
  size_t a = pnm.find('\n'), b = pnm.find('\n', a + 1);
  return a == std::string::npos || b == std::string::npos ? "" : pnm.substr(a + 1, b - a - 1);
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
