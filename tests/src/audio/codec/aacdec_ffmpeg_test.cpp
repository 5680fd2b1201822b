// The AAC decoder against ffmpeg: streams made by ffmpeg's AAC encoder in ADTS, LATM/LOAS and as raw
// access units from an MP4 decode without error to the PCM ffmpeg's own decoder gives (SNR above 60 dB,
// equal length, no offset).
#include <gtest/gtest.h>

#include "support/aacdec_harness.h"

using namespace aacdec_test;

namespace {

struct stream_case_t {
  int rate;
  int channels;
  int kbps;
};

std::string case_name(const stream_case_t& c) {
  return std::to_string(c.rate) + "Hz_" + std::to_string(c.channels) + "ch_" + std::to_string(c.kbps) + "k";
}

// Index of the first 1024-sample frame whose SNR is below 60 dB, for the failure message.
int first_poor_frame(const std::vector<int16_t>& ref, const std::vector<int16_t>& got, int channels) {
  size_t fs = 1024 * size_t(channels);
  for (size_t f = 0; (f + 1) * fs <= std::min(ref.size(), got.size()); f++) {
    std::vector<int16_t> a(ref.begin() + long(f * fs), ref.begin() + long((f + 1) * fs));
    std::vector<int16_t> b(got.begin() + long(f * fs), got.begin() + long((f + 1) * fs));
    if (snr_db(a, b) < 60) return int(f);
  }
  return -1;
}

class AacdecFfmpeg : public ::testing::TestWithParam<stream_case_t> {
 protected:
  void SetUp() override { dir = make_temp_dir(); }
  void TearDown() override { remove_dir(dir); }
  std::string dir;

  // Encodes the test signal with ffmpeg's AAC encoder (no noise substitution, whose noise is the
  // decoder's own) into ADTS and decodes it with ffmpeg (which trims nothing from ADTS).
  bool make_adts(const stream_case_t& c, std::vector<uint8_t>* adts, std::vector<int16_t>* ref) {
    std::string aac = dir + "/s.aac", raw = dir + "/ref.raw";
    std::string cmd = "ffmpeg -v error -y " + test_source(c.rate, c.channels, 1.0) + " -ac " +
                      std::to_string(c.channels) + " -c:a aac -aac_pns 0 -b:a " + std::to_string(c.kbps) +
                      "k -f adts " + aac;
    if (run(cmd) != 0) return false;
    if (run("ffmpeg -v error -y -i " + aac + " -f s16le -c:a pcm_s16le " + raw) != 0) return false;
    *adts = read_file(aac);
    *ref = read_s16(raw);
    return !adts->empty() && !ref->empty();
  }
};

TEST_P(AacdecFfmpeg, AdtsDecodesLikeFfmpeg) {
  const stream_case_t c = GetParam();
  std::vector<uint8_t> adts;
  std::vector<int16_t> ref;
  ASSERT_TRUE(make_adts(c, &adts, &ref));
  decode_result_t r = decode_stream(adts, AACDEC_FORMAT_ADTS, c.channels);
  for (size_t i = 0; i < r.errors.size(); i++)
    ASSERT_EQ(r.errors[i], 0) << "call " << i << ": " << aacdec_error_text(r.errors[i]);
  EXPECT_EQ(aacdec_info.channels, c.channels);
  EXPECT_EQ(aacdec_info.sample_rate, c.rate);
  EXPECT_EQ(aacdec_info.channel_mode, c.channels == 2 ? AACDEC_MODE_PAIR : AACDEC_MODE_MONO);
  ASSERT_EQ(r.pcm.size(), ref.size());
  double snr = snr_db(ref, r.pcm);
  EXPECT_GT(snr, 60.0) << "first poor frame " << first_poor_frame(ref, r.pcm, c.channels);
}

void expect_clean_match(const decode_result_t& r, const std::vector<int16_t>& ref, int channels) {
  for (size_t i = 0; i < r.errors.size(); i++)
    ASSERT_EQ(r.errors[i], 0) << "call " << i << ": " << aacdec_error_text(r.errors[i]);
  ASSERT_EQ(r.pcm.size(), ref.size());
  double snr = snr_db(ref, r.pcm);
  EXPECT_GT(snr, 60.0) << "first poor frame " << first_poor_frame(ref, r.pcm, channels);
}

// LATM in LOAS from ffmpeg's latm muxer (a StreamMuxConfig every 20 frames), against ffmpeg's decode of the
// same file.
class AacdecFfmpegTransport : public AacdecFfmpeg {};

TEST_P(AacdecFfmpegTransport, LatmDecodesLikeFfmpeg) {
  const stream_case_t c = GetParam();
  std::string latm = dir + "/s.latm", raw = dir + "/ref.raw";
  ASSERT_EQ(run("ffmpeg -v error -y " + test_source(c.rate, c.channels, 1.0) + " -ac " + std::to_string(c.channels) +
                " -c:a aac -aac_pns 0 -b:a " + std::to_string(c.kbps) + "k -f latm " + latm),
            0);
  ASSERT_EQ(run("ffmpeg -v error -y -f loas -i " + latm + " -f s16le -c:a pcm_s16le " + raw), 0);
  std::vector<int16_t> ref = read_s16(raw);
  decode_result_t r = decode_stream(read_file(latm), AACDEC_FORMAT_LATM, c.channels);
  expect_clean_match(r, ref, c.channels);
  EXPECT_EQ(aacdec_info.sample_rate, c.rate);
  EXPECT_EQ(aacdec_info.latm_object_type, 2);
  EXPECT_EQ(aacdec_info.profile, 1);
}

// Raw access units and their AudioSpecificConfig taken from an MP4 that ffmpeg made from the ADTS stream;
// ffmpeg's decode of the ADTS (which trims no priming) is the reference.
TEST_P(AacdecFfmpegTransport, RawAccessUnitsFromMp4DecodeLikeFfmpeg) {
  const stream_case_t c = GetParam();
  std::vector<uint8_t> adts;
  std::vector<int16_t> ref;
  ASSERT_TRUE(make_adts(c, &adts, &ref));
  std::string m4a = dir + "/s.m4a";
  ASSERT_EQ(run("ffmpeg -v error -y -i " + dir + "/s.aac -c copy " + m4a), 0);
  mp4_audio_t mp4;
  ASSERT_TRUE(mp4_read_audio(read_file(m4a), &mp4));
  int rate = 0, channels = 0;
  asc_rate_channels(mp4.asc, &rate, &channels);
  ASSERT_EQ(rate, c.rate);
  ASSERT_EQ(channels, c.channels);
  decode_result_t r = decode_units(mp4.units, rate, c.channels);
  expect_clean_match(r, ref, c.channels);
  EXPECT_EQ(aacdec_info.header_kind, 0);
}

// An ADIF stream of our own making with the same raw data blocks decodes exactly as its ADTS twin.
TEST_P(AacdecFfmpegTransport, AdifDecodesLikeItsAdtsTwin) {
  const stream_case_t c = GetParam();
  std::vector<uint8_t> adts;
  std::vector<int16_t> ref;
  ASSERT_TRUE(make_adts(c, &adts, &ref));
  decode_result_t twin = decode_stream(adts, AACDEC_FORMAT_ADTS, c.channels);
  int sfi = (adts[2] >> 2) & 15;
  std::vector<uint8_t> adif = adif_from_adts(adts, c.channels, sfi, uint32_t(c.kbps) * 1000);
  decode_result_t r = decode_stream(adif, AACDEC_FORMAT_ADIF, c.channels);
  expect_clean_match(r, ref, c.channels);
  EXPECT_EQ(r.pcm, twin.pcm);
  EXPECT_EQ(aacdec_info.sample_rate, c.rate);
  EXPECT_EQ(aacdec_info.header_kind, 1);
}

// LOAS frames that reuse a configuration nobody has sent are passed over; from the next frame that carries
// a StreamMuxConfig on, every frame decodes (ffmpeg's muxer sends one every 20 frames).
TEST_F(AacdecFfmpeg, LatmWaitsForAStreamMuxConfig) {
  std::string latm = dir + "/s.latm";
  ASSERT_EQ(
      run("ffmpeg -v error -y " + test_source(48000, 1, 1.0) + " -ac 1 -c:a aac -aac_pns 0 -b:a 64k -f latm " + latm),
      0);
  std::vector<uint8_t> d = read_file(latm);
  std::vector<size_t> starts;
  for (size_t p = 0; p + 3 <= d.size();) {
    ASSERT_EQ((d[p] << 3) | (d[p + 1] >> 5), 0x2b7);
    starts.push_back(p);
    p += 3 + (((d[p + 1] & 0x1fu) << 8) | d[p + 2]);
  }
  ASSERT_GT(starts.size(), 40u);
  decode_result_t whole = decode_stream(d, AACDEC_FORMAT_LATM, 1);
  ASSERT_EQ(whole.frames, int(starts.size()));
  std::vector<uint8_t> headless(d.begin() + long(starts[1]), d.end());
  decode_result_t r = decode_stream(headless, AACDEC_FORMAT_LATM, 1);
  EXPECT_EQ(r.frames, int(starts.size()) - 20);
  ASSERT_GE(r.frames, 1);
  std::vector<int16_t> tail(whole.pcm.end() - long(r.pcm.size()), whole.pcm.end());
  // The first decoded frame starts without the previous frame's overlap; from the second on they agree.
  EXPECT_TRUE(std::equal(tail.begin() + 1024, tail.end(), r.pcm.begin() + 1024));
}

double rms(const std::vector<int16_t>& v, size_t from, size_t n) {
  double e = 0;
  for (size_t i = from; i < from + n && i < v.size(); i++) e += double(v[i]) * v[i];
  return std::sqrt(e / double(n));
}

// Noise substitution: the noise is each decoder's own, so the samples differ, but the energy the stream
// asks for is the same: ours and ffmpeg's agree on the level frame by frame.
TEST_F(AacdecFfmpeg, NoiseSubstitutionGivesFfmpegsLevels) {
  std::string aac = dir + "/n.aac", raw = dir + "/ref.raw";
  ASSERT_EQ(run("ffmpeg -v error -y -f lavfi -i \"anoisesrc=c=pink:r=48000:a=0.3:d=0.7:s=7\" -ac 1 -c:a aac "
                "-aac_pns 1 -b:a 40k -f adts " +
                aac),
            0);
  ASSERT_EQ(run("ffmpeg -v error -y -i " + aac + " -f s16le -c:a pcm_s16le " + raw), 0);
  std::vector<int16_t> ref = read_s16(raw);
  decode_result_t r = decode_stream(read_file(aac), AACDEC_FORMAT_ADTS, 1);
  ASSERT_EQ(r.pcm.size(), ref.size());
  for (int32_t e : r.errors) ASSERT_EQ(e, 0);
  EXPECT_LT(snr_db(ref, r.pcm), 40.0) << "the stream should carry noise bands";
  for (size_t f = 4; (f + 4) * 1024 <= ref.size(); f += 4) {
    double a = rms(ref, f * 1024, 4096), b = rms(r.pcm, f * 1024, 4096);
    ASSERT_GT(a, 100.0);
    EXPECT_NEAR(20 * std::log10(b / a), 0.0, 1.0) << "frames " << f << "-" << f + 3;
  }
}

const stream_case_t cases[] = {
    {48000, 2, 128}, {48000, 1, 64}, {48000, 2, 256}, {44100, 2, 96}, {44100, 1, 32}, {32000, 2, 64}, {24000, 1, 48},
    {22050, 2, 64},  {16000, 1, 32}, {12000, 2, 32},  {11025, 1, 32}, {8000, 1, 32},  {8000, 2, 48},
};

INSTANTIATE_TEST_SUITE_P(Streams, AacdecFfmpeg, ::testing::ValuesIn(cases),
                         [](const auto& info) { return case_name(info.param); });

// The transports carry the same raw data blocks: a few rates and both channel counts suffice.
const stream_case_t transport_cases[] = {{48000, 2, 128}, {44100, 1, 64}, {22050, 2, 48}, {8000, 1, 32}};

INSTANTIATE_TEST_SUITE_P(Streams, AacdecFfmpegTransport, ::testing::ValuesIn(transport_cases),
                         [](const auto& info) { return case_name(info.param); });

}   // namespace
