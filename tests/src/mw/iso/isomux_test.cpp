// The MP4 and MOV muxers on the card: coded frames put into the video IAV object the way the encoder
// leaves them, written through the format records as the mux manager calls them, and the files judged
// by ffprobe and ffmpeg (every frame decodes to the pictures of the elementary stream), and fsck.fat.
#include <gtest/gtest.h>

#include "fat_image.h"
#include "fmt_test_util.h"
#include "io.h"
#include "iso_test_util.h"
#include "mw_card.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/format/fmt.h"

namespace {

struct flavour_case {
  const char* name;
  const mw_format_ops_t* fmt;
  const char16_t* url;
  const char* file;
  const char* x264;
  uint32_t frames;
  uint16_t gop_m;
};

class IsoMuxFlavours : public ::testing::TestWithParam<flavour_case> {};

TEST_P(IsoMuxFlavours, VideoDecodesAsTheElementaryStream) {
  const flavour_case& c = GetParam();
  std::string raw;
  std::vector<iso_frame> frames = iso_x264_frames(320, 240, static_cast<int>(c.frames), c.x264, &raw);
  ASSERT_EQ(frames.size(), c.frames);
  std::string card = mw_make_card(std::string("iso_") + c.name + ".img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  int open = -1, last = 0, close = -1;
  uint32_t written = 0;
  ASSERT_TRUE(mw_run_camera([&] {
    ASSERT_EQ(iav_pool_init(0x200000), 0);
    iso_producer v;
    ASSERT_TRUE(v.make(256 * 1024, 64));
    iso_recording m;
    m.setup(c.url, c.fmt, 320, 240, 30000, 1001, c.gop_m, 30, 1);
    m.rec.video_obj = v.ref();
    open = m.open();
    ASSERT_EQ(open, 0);
    last = iso_feed_all(m, v, frames, nullptr, nullptr);
    written = m.rec.video_count;
    close = m.close();
  }));
  EXPECT_EQ(last, ISOMUX_ALL_ENDED);
  EXPECT_EQ(written, c.frames);
  EXPECT_EQ(close, 0);
  std::string host = iso_copy_out(card, c.file);
  ASSERT_FALSE(host.empty());
  iso_verdict j = iso_judge(host);
  EXPECT_EQ(j.probe_errors, "");
  const std::string& out = j.probe;
  EXPECT_NE(out.find("codec_name=h264"), std::string::npos) << out;
  EXPECT_NE(out.find("width=320"), std::string::npos) << out;
  EXPECT_NE(out.find("nb_frames=" + std::to_string(c.frames)), std::string::npos) << out;
  EXPECT_NE(out.find("nb_read_frames=" + std::to_string(c.frames)), std::string::npos) << out;
  EXPECT_NE(out.find("r_frame_rate=30000/1001"), std::string::npos) << out;
  EXPECT_NE(out.find("start_time=0.000000"), std::string::npos) << out;
  EXPECT_EQ(j.decode_status, 0) << j.decode_errors;
  EXPECT_EQ(j.decode_errors, "");
  std::string want = iso_raw_md5s(raw);
  EXPECT_FALSE(want.empty());
  EXPECT_EQ(j.md5s, want);
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

const flavour_case FLAVOURS[] = {
    {"mp4", &fmt_mp4mux_rec, u"d:\\CLIP0001.MP4", "CLIP0001.MP4", "keyint=30:bframes=0", 300, 1},
    {"mov", &fmt_movmux_rec, u"d:\\CLIP0001.MOV", "CLIP0001.MOV", "keyint=30:bframes=0", 300, 1},
    {"mp4_b", &fmt_mp4mux_rec, u"d:\\CLIP0002.MP4", "CLIP0002.MP4",
     "keyint=30:bframes=2:b-adapt=0:b-pyramid=none:open-gop=0:scenecut=0", 300, 3},
    {"mov_b", &fmt_movmux_rec, u"d:\\CLIP0002.MOV", "CLIP0002.MOV",
     "keyint=30:bframes=2:b-adapt=0:b-pyramid=none:open-gop=0:scenecut=0", 300, 3},
};
INSTANTIATE_TEST_SUITE_P(Flavours, IsoMuxFlavours, ::testing::ValuesIn(FLAVOURS),
                         [](const auto& i) { return std::string(i.param.name); });

}   // namespace
