// Encoded streams judged by outside tools: ffprobe reads them as AAC-LC with the asked rate and
// channels, ffmpeg and faad decode them without error, and the decoded sound is close to the input.
#include "aacenc_test_util.h"

#include <algorithm>

#include "support/aacdec_harness.h"

using namespace aacenc_test;

namespace {

struct stream_case {
  test_signal sig;
  int rate;
  int channels;
  int bitrate;
  double min_snr;   // dB floor of ffmpeg's decode against the input
};

std::string case_name(const stream_case& c) {
  return std::string(signal_name(c.sig)) + "_" + std::to_string(c.rate) + "Hz_" + std::to_string(c.channels) + "ch_" +
         std::to_string(c.bitrate / 1000) + "k";
}

class AacEncStream : public ::testing::TestWithParam<stream_case> {};

TEST_P(AacEncStream, OutsideToolsDecodeIt) {
  const stream_case& c = GetParam();
  std::vector<int16_t> pcm = make_signal(c.sig, c.rate, 1.5);
  encoded e = encode(pcm, c.rate, c.channels, c.bitrate, 't');
  std::string path = temp_dir() + "/" + case_name(c) + ".aac";
  write_file(path, e.bytes.data(), e.bytes.size());

  // every frame is ADTS, LC, with the rate's index and the channel count
  std::vector<adts_frame> frames = parse_adts(e.bytes);
  ASSERT_EQ(frames.size(), e.frame_bits.size());
  for (const adts_frame& f : frames) {
    EXPECT_EQ(f.profile, 1);
    EXPECT_EQ(f.channels, c.channels);
    EXPECT_EQ(aac_sf_from_index(f.sf_index), c.rate);
  }

  run_result probe =
      run("ffprobe -v error -show_entries stream=codec_name,profile,sample_rate,channels -of "
          "default=nw=1 '" +
          path + "' 2>&1");
  EXPECT_EQ(probe.status, 0);
  EXPECT_NE(probe.out.find("codec_name=aac"), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("profile=LC"), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("sample_rate=" + std::to_string(c.rate)), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("channels=" + std::to_string(c.channels)), std::string::npos) << probe.out;

  aacdec_test::faad_result_t fa = aacdec_test::faad_decode(path);
  EXPECT_EQ(fa.log.find("Error"), std::string::npos) << fa.log;
  EXPECT_EQ(fa.pcm.size(), aacdec_test::faad_samples(frames.size(), c.rate));

  // decoded once: the PCM on stdout, any complaint of ffmpeg's decoder in a file of its own
  std::string errs = path + ".err";
  run_result dec =
      run("ffmpeg -v error -i '" + path + "' -f s16le -ac " + std::to_string(c.channels) + " - 2>'" + errs + "'");
  ASSERT_EQ(dec.status, 0);
  run_result err_text = run("cat '" + errs + "'");
  EXPECT_EQ(err_text.out, "") << err_text.out;
  std::vector<int16_t> out = as_pcm(dec.out);
  std::vector<int16_t> ref = interleave_for(pcm, c.channels);

  // our own decoder gives the PCM ffmpeg gives
  aacdec_test::decode_result_t own = aacdec_test::decode_stream(e.bytes, AACDEC_FORMAT_ADTS, c.channels);
  EXPECT_EQ(own.frames, static_cast<int>(frames.size()));
  for (int32_t err : own.errors) EXPECT_EQ(err, 0);
  EXPECT_EQ(own.pcm.size(), out.size());
  EXPECT_GT(aacdec_test::snr_db(out, own.pcm), 60.0);

  if (c.sig == test_signal::silence) {
    int16_t peak = 0;
    for (int16_t v : out) peak = std::max<int16_t>(peak, static_cast<int16_t>(std::abs(v)));
    EXPECT_LE(peak, 2);
    return;
  }
  int delay = 0;
  double snr = aligned_snr(ref, out, c.channels, &delay);
  std::printf("%-34s delay %d  SNR %.1f dB\n", case_name(c).c_str(), delay, snr);
  EXPECT_EQ(delay, 1600);
  EXPECT_GT(snr, c.min_snr);
}

const stream_case CASES[] = {
    {test_signal::silence, 48000, 2, 128000, 0},    {test_signal::sweep, 48000, 2, 128000, 12},
    {test_signal::music, 48000, 2, 128000, 12},     {test_signal::pink, 48000, 2, 256000, 12},
    {test_signal::transients, 48000, 2, 128000, 3}, {test_signal::music, 44100, 2, 96000, 10},
    {test_signal::music, 44100, 1, 64000, 10},      {test_signal::sweep, 32000, 1, 48000, 8},
    {test_signal::pink, 32000, 2, 64000, 4},        {test_signal::music, 24000, 2, 48000, 8},
    {test_signal::transients, 22050, 1, 32000, 4},  {test_signal::music, 16000, 1, 32000, 8},
    {test_signal::sweep, 12000, 1, 32000, 6},       {test_signal::music, 11025, 2, 40000, 6},
    {test_signal::music, 8000, 1, 32000, 6},        {test_signal::silence, 8000, 1, 8000, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, AacEncStream, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<stream_case>& i) { return case_name(i.param); });

}   // namespace

namespace {

// A minute of sound alternating between demanding and easy passages, so that the reservoir is drained
// and refilled: ADTS frame sizes average to the asked rate and the decoder's buffer model holds.
TEST(AacEncRate, OneMinuteMeetsTheRateAndTheReservoirHolds) {
  const int rate = 48000, channels = 2, bitrate = 128000;
  std::vector<int16_t> music = make_signal(test_signal::music, rate, 2.0);
  std::vector<int16_t> noise = make_signal(test_signal::pink, rate, 2.0);
  std::vector<int16_t> quiet(music.size(), 0);
  std::vector<int16_t> minute;
  for (int i = 0; i < 30; ++i) {
    const std::vector<int16_t>& part = i % 3 == 0 ? noise : (i % 3 == 1 ? music : quiet);
    minute.insert(minute.end(), part.begin(), part.end());
  }
  encoded e = encode(minute, rate, channels, bitrate, 't', 1, 0);
  std::vector<adts_frame> frames = parse_adts(e.bytes);
  ASSERT_EQ(frames.size(), e.frame_bits.size());
  double mean_bits = static_cast<double>(bitrate) * 1024 / rate;
  double total = 0;
  const double max_res = 6144.0 * channels - mean_bits;
  double level = max_res, lo = level, hi = level;
  for (const adts_frame& f : frames) {
    total += 8.0 * f.length;
    level += mean_bits - 8.0 * f.length;
    lo = std::min(lo, level);
    hi = std::max(hi, level);
    double announced = 32.0 * channels * f.fullness;
    EXPECT_LE(announced, max_res);
    // the announced fullness follows the buffer model (to its 64-bit unit and the padding byte)
    EXPECT_NEAR(announced, level, 32.0 * channels + 16);
  }
  double kbps = total / (frames.size() * 1024.0 / rate);
  std::printf("mean %.1f kb/s, reservoir %.0f .. %.0f of %.0f bits\n", kbps / 1000, lo, hi, max_res);
  EXPECT_NEAR(kbps, bitrate, bitrate * 0.02);
  EXPECT_GE(lo, -8.0);
  EXPECT_LE(hi, max_res + 8.0);
  EXPECT_LT(lo, max_res * 0.8);   // the demanding passages really used the reservoir
}

}   // namespace

namespace {

std::vector<std::vector<uint8_t>> split_frames(const encoded& e) {
  std::vector<std::vector<uint8_t>> units;
  size_t pos = 0;
  for (uint32_t bits : e.frame_bits) {
    size_t n = (bits + 7) / 8;
    units.emplace_back(e.bytes.begin() + static_cast<long>(pos), e.bytes.begin() + static_cast<long>(pos + n));
    pos += n;
  }
  return units;
}

// The same sound framed as LOAS/LATM, ADIF and raw data blocks: the outside tools that read each
// framing decode it (ffmpeg the LOAS stream, which faad cannot read; faad the ADIF stream), and so does our
// decoder, to the same sound (to ffmpeg's very PCM for LOAS).
TEST(AacEncTransports, LoasAdifAndRawDecode) {
  const int rate = 48000, ch = 2;
  std::vector<int16_t> pcm = make_signal(test_signal::music, rate, 1.5);
  std::vector<int16_t> ref = pcm;

  encoded loas = encode(pcm, rate, ch, 128000, 'l');
  std::string lpath = temp_dir() + "/music.loas";
  write_file(lpath, loas.bytes.data(), loas.bytes.size());
  run_result probe =
      run("ffprobe -v error -show_entries stream=codec_name,profile,sample_rate,channels -of "
          "default=nw=1 '" +
          lpath + "' 2>&1");
  EXPECT_NE(probe.out.find("profile=LC"), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("sample_rate=48000"), std::string::npos) << probe.out;
  std::string lerr = lpath + ".err";
  run_result ldec = run("ffmpeg -v error -f loas -i '" + lpath + "' -f s16le -ac 2 - 2>'" + lerr + "'");
  ASSERT_EQ(ldec.status, 0);
  EXPECT_EQ(run("cat '" + lerr + "'").out, "");
  std::vector<int16_t> lout = as_pcm(ldec.out);
  EXPECT_GT(aligned_snr(ref, lout, ch), 20.0);
  // our decoder, one LOAS frame a call, gives the PCM ffmpeg gives
  aacdec_test::open_decoder(AACDEC_FORMAT_LATM);
  static uint32_t words[AACDEC_MAX_FRAME_WORDS * 2];
  aacdec_test::decode_result_t lown;
  for (const std::vector<uint8_t>& unit : split_frames(loas)) {
    aacdec_test::decode_call(unit.data(), static_cast<int32_t>(unit.size()), words);
    EXPECT_EQ(aacdec_info.error, 0);
    EXPECT_EQ(aacdec_info.consumed, static_cast<int32_t>(unit.size()));
    if (aacdec_info.out_ready) aacdec_test::append_frame(lown, words, ch);
  }
  EXPECT_EQ(lown.frames, static_cast<int>(loas.frame_bits.size()));
  EXPECT_EQ(lown.pcm.size(), lout.size());
  EXPECT_GT(aacdec_test::snr_db(lout, lown.pcm), 60.0);

  encoded adif = encode(pcm, rate, ch, 128000, 'a');
  ASSERT_GE(adif.bytes.size(), 4u);
  EXPECT_EQ(std::memcmp(adif.bytes.data(), "ADIF", 4), 0);
  std::string apath = temp_dir() + "/music.adif.aac";
  write_file(apath, adif.bytes.data(), adif.bytes.size());
  aacdec_test::faad_result_t fa = aacdec_test::faad_decode(apath);
  EXPECT_EQ(fa.log.find("Error"), std::string::npos) << fa.log;
  EXPECT_EQ(fa.pcm.size(), aacdec_test::faad_samples(adif.frame_bits.size(), rate));
  EXPECT_GT(aligned_snr(ref, fa.pcm, ch), 20.0);
  aacdec_test::decode_result_t aown = aacdec_test::decode_stream(adif.bytes, AACDEC_FORMAT_ADIF, ch);
  for (int32_t err : aown.errors) EXPECT_EQ(err, 0);
  EXPECT_GT(aligned_snr(ref, aown.pcm, ch), 20.0);

  encoded raw = encode(pcm, rate, ch, 128000, 'r');
  aacdec_test::decode_result_t rown = aacdec_test::decode_units(split_frames(raw), rate, ch);
  for (int32_t err : rown.errors) EXPECT_EQ(err, 0);
  EXPECT_EQ(rown.frames, static_cast<int>(raw.frame_bits.size()));
  EXPECT_GT(aligned_snr(ref, rown.pcm, ch), 20.0);
}

// A caller's output buffer too small for the frame: nothing is written past it and the frame call
// says so instead of handing back a cut-off frame.
TEST(AacEncTransports, OutputBufferIsNeverOverrun) {
  static std::vector<uint8_t> work(AU_AACENC_WORK_MEM_SIZE);
  std::vector<int16_t> pcm = make_signal(test_signal::pink, 48000, 0.2);
  const char kinds[] = {'t', 'l', 'a', 'r'};
  for (char kind : kinds) {
    au_aacenc_config_t& c = start_encoder(work.data(), 48000, 2, 256000, kind);
    std::vector<uint8_t> out(1200, 0xA5);
    const uint32_t size = 200;
    int refused = 0;
    for (int f = 0; f < 8; ++f) {
      c.in_pcm = pcm.data() + f * 2048;
      c.out_buf = out.data();
      c.out_buf_size = size;
      int r = au_aacenc_frame();
      if (r != 0) {
        ++refused;
        EXPECT_EQ(c.frame_bits, 0u);
      } else {
        EXPECT_LE((c.frame_bits + 7) / 8, size);
      }
      for (size_t i = size; i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5) << kind << " frame " << f << " byte " << i;
    }
    EXPECT_GT(refused, 0) << kind;
  }
}

}   // namespace
