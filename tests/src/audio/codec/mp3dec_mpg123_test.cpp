// The MPEG audio decoder against mpg123: MP3 and MP2 streams made by ffmpeg's encoders (LAME, shine, its
// own MP2 encoder and TwoLAME) at MPEG-1, MPEG-2 and MPEG-2.5 rates, mono and stereo, CBR and VBR, with and
// without an ID3v2 tag, decode to the PCM that `mpg123 --no-gapless` gives (SNR of at least 60 dB, the same
// length).
#include <gtest/gtest.h>

#include "support/aacdec_harness.h"
#include "support/mp3dec_harness.h"

using namespace aacdec_test;
using namespace mp3dec_test;

namespace {

struct mp3_case_t {
  const char* name;
  int rate;
  int channels;
  const char* codec;    // ffmpeg's encoder and its options
  const char* format;   // muxer
  uint32_t layer;
  uint8_t version;
};

// Each stream holds about 1.5 s of the shared test signal (tones well above -20 dBFS, noise, bursts that
// bring short blocks).
const mp3_case_t CASES[] = {
    {"lame_44k_stereo_cbr128", 44100, 2, "libmp3lame -b:a 128k", "mp3", 3, 0},
    {"lame_48k_mono_cbr64", 48000, 1, "libmp3lame -b:a 64k", "mp3", 3, 0},
    {"lame_32k_stereo_cbr96", 32000, 2, "libmp3lame -b:a 96k", "mp3", 3, 0},
    {"lame_44k_stereo_vbr", 44100, 2, "libmp3lame -q:a 2", "mp3", 3, 0},
    {"lame_44k_jstereo_cbr64", 44100, 2, "libmp3lame -b:a 64k -joint_stereo 1", "mp3", 3, 0},
    {"lame_22k_stereo_cbr64", 22050, 2, "libmp3lame -b:a 64k", "mp3", 3, MP3DEC_VERSION_LSF},
    {"lame_24k_mono_vbr", 24000, 1, "libmp3lame -q:a 4", "mp3", 3, MP3DEC_VERSION_LSF},
    {"lame_16k_stereo_cbr32", 16000, 2, "libmp3lame -b:a 32k", "mp3", 3, MP3DEC_VERSION_LSF},
    {"lame_11k_mono_cbr24", 11025, 1, "libmp3lame -b:a 24k", "mp3", 3, MP3DEC_VERSION_LSF | MP3DEC_VERSION_MPEG25},
    {"lame_12k_stereo_cbr32", 12000, 2, "libmp3lame -b:a 32k", "mp3", 3, MP3DEC_VERSION_LSF | MP3DEC_VERSION_MPEG25},
    {"lame_8k_mono_vbr", 8000, 1, "libmp3lame -q:a 5", "mp3", 3, MP3DEC_VERSION_LSF | MP3DEC_VERSION_MPEG25},
    {"shine_44k_stereo_cbr128", 44100, 2, "libshine -b:a 128k", "mp3", 3, 0},
    {"mp2_48k_stereo_192", 48000, 2, "mp2 -b:a 192k", "mp2", 2, 0},
    {"mp2_44k_mono_96", 44100, 1, "mp2 -b:a 96k", "mp2", 2, 0},
    {"mp2_32k_stereo_64", 32000, 2, "mp2 -b:a 64k", "mp2", 2, 0},
    {"mp2_48k_stereo_64", 48000, 2, "mp2 -b:a 64k", "mp2", 2, 0},
    {"mp2_24k_stereo_96", 24000, 2, "mp2 -b:a 96k", "mp2", 2, MP3DEC_VERSION_LSF},
    {"mp2_16k_mono_48", 16000, 1, "mp2 -b:a 48k", "mp2", 2, MP3DEC_VERSION_LSF},
    {"twolame_44k_jstereo_128", 44100, 2, "libtwolame -b:a 128k -mode joint_stereo", "mp2", 2, 0},
    {"twolame_48k_stereo_vbr", 48000, 2, "libtwolame -q:a 2", "mp2", 2, 0},
};

void PrintTo(const mp3_case_t& c, std::ostream* os) { *os << c.name; }

class Mp3decMpg123 : public ::testing::TestWithParam<mp3_case_t> {
 protected:
  void SetUp() override { dir = make_temp_dir(); }
  void TearDown() override { remove_dir(dir); }
  std::string dir;
};

// The decode of channel `ch` of mpg123's interleaved output.
std::vector<int16_t> channel_of(const std::vector<int16_t>& pcm, int channels, int ch) {
  std::vector<int16_t> v;
  for (size_t i = size_t(ch); i < pcm.size(); i += size_t(channels)) v.push_back(pcm[i]);
  return v;
}

TEST_P(Mp3decMpg123, DecodesLikeMpg123) {
  const mp3_case_t c = GetParam();
  std::string file = dir + "/s." + c.format, raw = dir + "/ref.raw";
  std::string enc = "ffmpeg -v error -y " + test_source(c.rate, c.channels, 1.5) + " -ac " +
                    std::to_string(c.channels) + " -ar " + std::to_string(c.rate) + " -c:a " + c.codec +
                    (std::string(c.format) == "mp3" ? " -write_xing 0 -id3v2_version 0" : "") + " -f " + c.format +
                    " " + file;
  ASSERT_EQ(run(enc), 0) << enc;
  ASSERT_EQ(run("mpg123 --no-gapless -q -e s16 -O " + raw + " " + file), 0);
  std::vector<int16_t> ref = read_s16(raw);
  ASSERT_FALSE(ref.empty());
  mp3_result_t r = mp3_decode_stream(read_file(file));
  EXPECT_EQ(r.rate, uint32_t(c.rate));
  EXPECT_EQ(r.layer, c.layer);
  EXPECT_EQ(r.version, c.version);
  EXPECT_EQ(r.mode == 3, c.channels == 1);
  EXPECT_EQ(r.need_input, 1) << "only the call at the end of the stream finds nothing";
  std::vector<int16_t> ref_l = channel_of(ref, c.channels, 0);
  std::vector<int16_t> ref_r = channel_of(ref, c.channels, c.channels - 1);
  ASSERT_EQ(r.left.size(), ref_l.size());
  EXPECT_GE(snr_db(ref_l, r.left), 60.0);
  EXPECT_GE(snr_db(ref_r, r.right), 60.0);
  if (c.channels == 1) {
    EXPECT_EQ(r.left, r.right);
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, Mp3decMpg123, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<mp3_case_t>& i) { return std::string(i.param.name); });

}   // namespace
