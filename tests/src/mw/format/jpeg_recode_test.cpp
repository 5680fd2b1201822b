// The JPEG Huffman re-encoder on pictures in memory (no camera): the re-coded picture decodes with
// djpeg to the original's pixels; a room one byte below the re-coded size fails; one quantisation
// table in one segment comes out as two; a restart interval of 4 gives RST0 to RST7 in turn; a scan
// of one component fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exif_test_util.h"
#include "fat_image.h"
#include "jpeg_segments.h"
#include "src/mw/format/exif.h"

namespace {

std::vector<uint8_t> made(const std::string& cmd) {
  std::string d = scratch_dir();
  run_cmd("cd '" + d +
          "' && { test -s src.ppm || ffmpeg -v error -y -f lavfi -i testsrc=size=640x480 -frames:v 1 src.ppm; } && " +
          cmd + " > out.jpg");
  return exif_read_host(d + "/out.jpg");
}

struct recoded {
  int n = -2;
  std::vector<uint8_t> bytes;
};

recoded recode(const std::vector<uint8_t>& src, uint32_t room) {
  recoded r;
  jpeg_segment_table_t t;
  jpeg_picture_info_t d;
  if (!jpeg_segments(src.data(), src.size(), &t, &d)) return r;
  std::vector<uint8_t> scratch(JPEG_RECODE_SCRATCH), buf(room > src.size() ? room : src.size());
  std::copy(src.begin(), src.end(), buf.begin());
  r.n = jpeg_transcode(buf.data(), scratch.data(), JPEG_RECODE_SCRATCH, room, &d, &t);
  if (r.n > 0) r.bytes.assign(buf.begin(), buf.begin() + r.n);
  return r;
}

std::string md5_of(const std::vector<uint8_t>& b) {
  std::string f = scratch_dir() + "/recode.jpg";
  exif_write_host(f, b);
  return exif_ppm_md5(f);
}

// The frame header's sampling bytes of the three components.
std::vector<uint8_t> sampling(const std::vector<uint8_t>& b) {
  for (size_t i = 2; i + 17 < b.size() && b[i] == 0xFF; i += 2 + (size_t{b[i + 2]} << 8 | b[i + 3]))
    if (b[i + 1] == 0xC0) return {b[i + 11], b[i + 14], b[i + 17]};
  return {};
}

// 4:2:0 and 4:2:2 in both of their forms (ffmpeg codes 4:2:2 as luma 2x2 over chroma 1x2, which comes
// out as luma 2x1 over chroma 1x1), with restarts and with sizes that cut MCUs.
TEST(JpegRecode, TheRecodedPictureDecodesToTheSamePixelsAndNeedsItsRoom) {
  const std::string ff422 = "ffmpeg -v error -i src.ppm -pix_fmt yuvj422p -f mjpeg -";
  struct row {
    std::string cmd;
    std::vector<uint8_t> sampled;   // the re-coded picture's sampling bytes
  };
  const std::vector<row> rows = {
      {"cjpeg -optimize src.ppm", {0x22, 0x11, 0x11}},
      {"cjpeg -optimize -sample 2x1 src.ppm", {0x21, 0x11, 0x11}},
      {"cjpeg src.ppm | jpegtran -optimize -restart 4B", {0x22, 0x11, 0x11}},
      {ff422, {0x21, 0x11, 0x11}},
      {"ffmpeg -v error -i src.ppm -pix_fmt yuvj422p -huffman default -f mjpeg - | jpegtran -restart 5B",
       {0x21, 0x11, 0x11}},
      {"ffmpeg -v error -i src.ppm -vf scale=200:120 -pix_fmt yuvj422p -f mjpeg -", {0x21, 0x11, 0x11}},
      {"ffmpeg -v error -i src.ppm -vf scale=202:130 -pix_fmt yuvj422p -f mjpeg -", {0x21, 0x11, 0x11}},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.cmd);
    std::vector<uint8_t> src = made(c.cmd);
    ASSERT_GT(src.size(), 1000u);
    recoded ok = recode(src, static_cast<uint32_t>(src.size() * 2));
    ASSERT_GT(ok.n, 0);
    EXPECT_EQ(sampling(ok.bytes), c.sampled);
    EXPECT_EQ(md5_of(ok.bytes), md5_of(src));
    // The room holds the source too (a re-laid-out picture drops its restart markers and may come out
    // shorter).
    if (static_cast<size_t>(ok.n) < src.size()) continue;
    EXPECT_EQ(recode(src, static_cast<uint32_t>(ok.n)).n, ok.n) << "its own size is room enough";
    EXPECT_EQ(recode(src, static_cast<uint32_t>(ok.n) - 1).n, -1) << "a byte less is not";
  }
}

// One table for all three components in one DQT segment: the re-coded header carries it again as
// table 1, FF DB 00 43 01 and the same 64 values.
TEST(JpegRecode, OneQuantisationTableIsGivenTwice) {
  std::vector<uint8_t> src = made("cjpeg -optimize -qslots 0 src.ppm");
  recoded r = recode(src, static_cast<uint32_t>(src.size() * 2));
  ASSERT_GT(r.n, 0);
  size_t first = 0, second = 0;
  for (size_t i = 2; i + 4 < r.bytes.size() && r.bytes[i] == 0xFF && r.bytes[i + 1] != 0xDA;
       i += 2 + (size_t{r.bytes[i + 2]} << 8 | r.bytes[i + 3]))
    if (r.bytes[i + 1] == 0xDB) (first ? second : first) = i;
  ASSERT_NE(second, 0u);
  EXPECT_EQ(std::vector<uint8_t>(r.bytes.begin() + second, r.bytes.begin() + second + 5),
            (std::vector<uint8_t>{0xFF, 0xDB, 0x00, 0x43, 0x01}));
  EXPECT_EQ(std::vector<uint8_t>(r.bytes.begin() + second + 5, r.bytes.begin() + second + 69),
            std::vector<uint8_t>(r.bytes.begin() + first + 5, r.bytes.begin() + first + 69));
  EXPECT_EQ(md5_of(r.bytes), md5_of(src));
}

// Restarts every 4 MCUs: RST0 to RST7 in turn, the picture decoding across them as the original.
TEST(JpegRecode, RestartMarkersComeInTurn) {
  std::vector<uint8_t> src = made("cjpeg src.ppm | jpegtran -optimize -restart 4B");
  recoded r = recode(src, static_cast<uint32_t>(src.size() * 2));
  ASSERT_GT(r.n, 0);
  std::vector<int> seen;
  size_t sos = 0;
  for (size_t i = 2; i + 4 < r.bytes.size() && !sos; i += 2 + (size_t{r.bytes[i + 2]} << 8 | r.bytes[i + 3]))
    if (r.bytes[i + 1] == 0xDA) sos = i;
  for (size_t i = sos + 14; i + 1 < r.bytes.size(); i++)
    if (r.bytes[i] == 0xFF && r.bytes[i + 1] >= 0xD0 && r.bytes[i + 1] <= 0xD7) seen.push_back(r.bytes[i + 1] - 0xD0);
  // 640 x 480 at 4:2:0: 40 x 30 MCUs, a restart after every 4 but the last.
  ASSERT_EQ(seen.size(), 40u * 30 / 4 - 1);
  for (size_t k = 0; k < seen.size(); k++) EXPECT_EQ(seen[k], static_cast<int>(k % 8));
  EXPECT_EQ(md5_of(r.bytes), md5_of(src));
}

TEST(JpegRecode, AScanOfOneComponentFails) {
  std::vector<uint8_t> src = made("cjpeg -grayscale -optimize src.ppm");
  EXPECT_EQ(recode(src, static_cast<uint32_t>(src.size() * 2)).n, -1);
}

}   // namespace
