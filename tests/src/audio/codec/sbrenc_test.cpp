// The SBR encoder (object type 1): HE-AAC streams judged by ffprobe, ffmpeg and faad, the energy
// above the crossover in their decodes, the payload limit, the downsampler and the fixed set-up
// values (tuning rows, header period, band tables).
#include <algorithm>
#include <random>
#include <complex>
#include <cstring>

#include "aacenc_core.h"
#include "aacenc_test_util.h"
#include "sbrdec.h"
#include "sbr_tables.h"
#include "sbrenc.h"
#include "support/aacdec_harness.h"
#include "support/he_aac.h"
#include "support/sbrenc_float_ref.h"

using namespace aacenc_test;
using namespace he_aac_test;

namespace {

// A level (at most 1) in Q31.
aacenc::s32 q31(double v) { return static_cast<aacenc::s32>(std::min(std::lround(v * 2147483648.0), 2147483647L)); }

// ffmpeg's decode of a stream as `channels` channels, checked to pass without a word on its error
// stream.
std::vector<int16_t> ffmpeg_pcm(const std::string& path, int channels) {
  std::string errs = path + ".err";
  run_result dec =
      run("ffmpeg -v error -xerror -i '" + path + "' -f s16le -ac " + std::to_string(channels) + " - 2>'" + errs + "'");
  EXPECT_EQ(dec.status, 0);
  std::vector<uint8_t> err = aacdec_test::read_file(errs);
  EXPECT_TRUE(err.empty()) << std::string(err.begin(), err.end());
  return as_pcm(dec.out);
}

// faad's decode of an ADTS stream of `frames` SBR frames, checked for an error line and full length.
std::vector<int16_t> faad_pcm(const std::string& path, size_t frames) {
  aacdec_test::faad_result_t fa = aacdec_test::faad_decode(path);
  EXPECT_EQ(fa.log.find("Error"), std::string::npos) << fa.log;
  EXPECT_EQ(fa.pcm.size(), (frames - 1) * 2048 * 2);
  return fa.pcm;
}

class SbrEncStream : public ::testing::TestWithParam<he_case> {};

// ffprobe names the stream HE-AAC at the full rate, ffmpeg (and faad for ADTS) decode it without a
// complaint and at full length, our decoder without an error, and the bands above the crossover of
// each decode carry the input's level.
TEST_P(SbrEncStream, OutsideToolsDecodeTheUpperBand) {
  const he_case& c = GetParam();
  std::vector<int16_t> pcm = noise_pairs(c.rate, 2.0, c.channels == 2 ? 0.5 : 1.0);
  he_stream e = encode_he(pcm, c.rate, c.channels, c.bitrate, c.transport);
  ASSERT_FALSE(e.bytes.empty());
  std::string path = temp_dir() + "/" + he_name(c) + (c.transport == 't' ? ".aac" : ".loas");
  write_file(path, e.bytes.data(), e.bytes.size());

  double seconds = 2.0;
  double kbps = 0;
  for (uint32_t b : e.frame_bits) kbps += b;
  kbps /= seconds * 1000;
  EXPECT_NEAR(kbps, c.bitrate / 1000.0, c.bitrate / 1000.0 * 0.1);

  run_result probe =
      run("ffprobe -v error -show_entries stream=profile,sample_rate -of default=nw=1 '" + path + "' 2>&1");
  EXPECT_EQ(probe.status, 0);
  // ffmpeg takes a mono stream with implicit SBR for a possible parametric-stereo one
  EXPECT_NE(probe.out.find(c.channels == 2 ? "profile=HE-AAC\n" : "profile=HE-AAC"), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("sample_rate=" + std::to_string(c.rate)), std::string::npos) << probe.out;

  std::vector<int16_t> got = ffmpeg_pcm(path, c.channels);
  EXPECT_GE(got.size(), static_cast<size_t>(c.channels) * (e.frame_bits.size() - 2) * 2048);

  aacdec_test::decode_result_t ours =
      aacdec_test::decode_stream(e.bytes, c.transport == 't' ? AACDEC_FORMAT_ADTS : AACDEC_FORMAT_LATM, c.channels);
  EXPECT_EQ(ours.frames, static_cast<int>(e.frame_bits.size()));
  for (int32_t err : ours.errors) EXPECT_EQ(err, 0);

  // each decode's bands above the crossover against the input's (faad gives two channels), the worst
  // difference printed
  struct decode {
    const char* name;
    std::vector<int16_t> pcm;
    int channels;
  } decodes[] = {{"ffmpeg", got, c.channels}, {"our decoder", ours.pcm, c.channels}, {"faad", {}, 2}};
  if (c.transport == 't') decodes[2].pcm = faad_pcm(path, e.frame_bits.size());
  for (const decode& d : decodes) {
    if (d.pcm.empty()) continue;
    double worst = 0;
    for (int ch = 0; ch < c.channels; ++ch) {
      band_levels in = third_octaves(pcm, 2, ch, c.rate, 8192);
      band_levels out = third_octaves(d.pcm, d.channels, ch, c.rate, 8192);
      ASSERT_EQ(in.level.size(), out.level.size()) << d.name;
      int checked = 0;
      for (size_t b = 0; b < in.level.size(); ++b) {
        double lo = in.centre[b] * std::pow(2.0, -1 / 6.0), hi = in.centre[b] * std::pow(2.0, 1 / 6.0);
        if (lo < e.crossover || hi > e.stop_hz) continue;
        EXPECT_NEAR(out.level[b], in.level[b], 3.0)
            << d.name << ", channel " << ch << " band " << in.centre[b] << " Hz";
        worst = std::max(worst, std::fabs(out.level[b] - in.level[b]));
        if (getenv("SBRDBG"))
          std::printf("  %s ch%d %.0f Hz %+.2f\n", d.name, ch, in.centre[b], out.level[b] - in.level[b]);
        ++checked;
      }
      EXPECT_GE(checked, 2) << d.name;
    }
    std::printf("%s: worst third octave above the crossover %.2f dB from the input\n", d.name, worst);
  }
}

// Our decoder plays our HE-AAC stream at the full rate, every frame without an error, with the input's
// level below the crossover (the core) and between the crossover and the stop frequency (the SBR band).
TEST(SbrEncStreamCore, OurDecoderPlaysTheStreamAtTheFullRate) {
  std::vector<int16_t> pcm = noise_pairs(48000, 1.0, 0.5);
  he_stream e = encode_he(pcm, 48000, 2, 48000, 't');
  aacdec_test::decode_result_t r = aacdec_test::decode_stream(e.bytes, AACDEC_FORMAT_ADTS, 2);
  EXPECT_EQ(r.frames, static_cast<int>(e.frame_bits.size()));
  for (int32_t err : r.errors) EXPECT_EQ(err, 0);
  EXPECT_EQ(r.rate, 48000);
  band_levels in = third_octaves(pcm, 2, 0, 48000, 8192);
  band_levels out = third_octaves(r.pcm, 2, 0, 48000, 8192);
  int core = 0, upper = 0;
  for (size_t b = 0; b < out.level.size(); ++b) {
    double lo = out.centre[b] * std::pow(2.0, -1 / 6.0), hi = out.centre[b] * std::pow(2.0, 1 / 6.0);
    bool in_core = out.centre[b] >= 500 && hi <= e.crossover * 0.8;
    bool in_upper = lo >= e.crossover && hi <= e.stop_hz;
    if (!in_core && !in_upper) continue;
    // within the narrowing the stereo pre-processing gives a pair at this rate
    EXPECT_NEAR(out.level[b], in.level[b], 3.0) << out.centre[b] << " Hz";
    (in_core ? core : upper)++;
  }
  EXPECT_GE(core, 5);
  EXPECT_GE(upper, 2);
}

const he_case HE_CASES[] = {
    {48000, 1, 24000, 't'}, {48000, 1, 32000, 't'}, {44100, 1, 40000, 't'},
    {32000, 1, 56000, 't'}, {48000, 2, 48000, 't'}, {44100, 2, 64000, 't'},
    {32000, 2, 32000, 't'}, {48000, 1, 32000, 'l'}, {44100, 2, 48000, 'l'},
};

INSTANTIATE_TEST_SUITE_P(Cases, SbrEncStream, ::testing::ValuesIn(HE_CASES),
                         [](const ::testing::TestParamInfo<he_case>& i) { return he_name(i.param); });

// Coupled values by the balance rule: level of the mean, balance = centre +- the nearest step to the
// quarter-log ratio (the first on a tie), in the bitstream's half units; noise floors alike on the
// coarse steps. Equal sides give the single-channel value and the centre.
TEST(SbrEncCoupling, LevelAndBalanceOfAPair) {
  // energies as value / 2^exp: the left one's scale is varied, which leaves every value as it is
  struct row {
    aacenc::s32 left, right;
    int fine, level, balance;
  } env_rows[] = {
      {4096, 4096, 1, aacenc::sbr_env_value(4096, 0, 1), 12},     // equal: centre 24 of 0..48
      {4096, 4096, 0, aacenc::sbr_env_value(4096, 0, 0), 6},      // equal: centre 12 of 0..24
      {16384, 4096, 1, aacenc::sbr_env_value(10240, 0, 1), 14},   // 6 dB left: r 4, step 4
      {16384, 4096, 0, aacenc::sbr_env_value(10240, 0, 0), 7},    // r 2, step 2
      {4096, 16384, 0, aacenc::sbr_env_value(10240, 0, 0), 5},
      {8192, 4096, 0, aacenc::sbr_env_value(6144, 0, 0), 6},       // 3 dB: r 1 lies between steps 0 and 2: 0
      {8192, 4096, 1, aacenc::sbr_env_value(6144, 0, 1), 13},      // r 2 on the fine steps
      {1 << 29, 0, 1, aacenc::sbr_env_value(1 << 28, 0, 1), 24},   // hard left: the largest step
      {0, 1 << 29, 0, aacenc::sbr_env_value(1 << 28, 0, 0), 0},    // hard right
  };
  for (const row& r : env_rows)
    for (int x : {0, 1}) {
      EXPECT_EQ(aacenc::sbr_coupled_env_level(r.left << x, x, r.right, 0, r.fine), r.level) << r.left << " " << r.right;
      EXPECT_EQ(aacenc::sbr_coupled_balance(r.left << x, x, r.right, 0, r.fine), r.balance) << r.left << " " << r.right;
    }
  // a log2(energy / 64) rounded: on both sides of half a step, the scale's exponent, up to 64, the top
  struct value_row {
    aacenc::s32 energy, exp;
    int fine, value;
  } value_rows[] = {
      {4096, 0, 1, 12},       {4096, 0, 0, 6},       {4096 << 5, 5, 1, 12},  {64, 0, 1, 0}, {65, 0, 1, 0},
      {76, 0, 1, 0},          {77, 0, 1, 1},         {90, 0, 0, 0},          {91, 0, 0, 1}, {1 << 30, 0, 1, 48},
      {1 << 30, -40, 1, 127}, {1 << 30, -40, 0, 63}, {2147483647, 40, 1, 0},
  };
  for (const value_row& r : value_rows)
    EXPECT_EQ(aacenc::sbr_env_value(r.energy, r.exp, r.fine), r.value) << r.energy << " / 2^" << r.exp;
  // the noise level of equal sides is their single-channel value, which the decoder's coupled form
  // gives each side alike (not 2 more)
  struct noise_row {
    double left, right;
    int level, balance;
  } noise_rows[] = {
      {0.01, 0.01, aacenc::sbr_noise_value(q31(0.01)), 6},
      {0.04, 0.01, aacenc::sbr_noise_value(q31(0.025)), 7},
      {0.01, 0.04, aacenc::sbr_noise_value(q31(0.025)), 5},
      {1.0, 1e-6, aacenc::sbr_noise_value(q31(0.5)), 12},
  };
  for (const noise_row& r : noise_rows) {
    EXPECT_EQ(aacenc::sbr_coupled_noise_level(q31(r.left), q31(r.right)), r.level) << r.left << " " << r.right;
    EXPECT_EQ(aacenc::sbr_coupled_noise_balance(q31(r.left), q31(r.right)), r.balance) << r.left << " " << r.right;
  }
}

// An envelope value comes from A, the quarter-log2 of the band energy (fx_ld4 of its mantissa and its
// exponent), as floor((a max(0, A - 24) + 2) / 4), a = 2 for 1.5 dB steps and 1 for 3 dB: each A - 24
// of 0-4 either resolution, at another exponent, the top values; over the energies' range that is
// a log2(energy / 64) rounded half up.
TEST(SbrEncCoding, EnvelopeValueFromTheQuarterLog2) {
  struct row {
    aacenc::s32 energy, exp;
    int fine, value;
  } rows[] = {
      {76, 0, 1, 0},        // 4 log2 76 = 24.99: A - 24 = 0
      {77, 0, 1, 1},        // 25.07: 1, (2 + 2) / 4
      {91, 0, 1, 1},        // 26.03: 2, (4 + 2) / 4
      {107, 0, 1, 1},       // 26.96: 2
      {108, 0, 1, 2},       // 27.02: 3, (6 + 2) / 4
      {152, 0, 1, 2},       // 28.98: 4
      {153, 0, 1, 3},       // 29.01: 5
      {90, 0, 0, 0},        // 25.97: 1, (1 + 2) / 4 on the coarse steps
      {91, 0, 0, 1},        // 2, (2 + 2) / 4
      {180, 0, 0, 1},       // 29.97: 5
      {182, 0, 0, 2},       // 30.03: 6, (6 + 2) / 4
      {91 << 9, 9, 1, 1},   // the exponent takes the shift back
      {108 << 20, 20, 1, 2},  {64, 0, 1, 0},         {1, 0, 1, 0}, {0, -40, 1, 0},   // silence
      {1 << 30, -40, 1, 127}, {1 << 30, -40, 0, 63},
  };
  for (const row& r : rows)
    EXPECT_EQ(aacenc::sbr_env_value(r.energy, r.exp, r.fine), r.value)
        << r.energy << " / 2^" << r.exp << (r.fine ? " fine" : " coarse");
  for (int fine : {0, 1})
    for (int step = 0; step < 25 * 97; step++) {   // every energy of 32 bits: 64 * 2^25 is past them
      const double l2 = step / 97.0;
      const aacenc::s32 m = static_cast<aacenc::s32>(std::lround(std::exp2(l2) * 64));
      const double v = (fine ? 2 : 1) * std::log2(m / 64.0);
      const int value = aacenc::sbr_env_value(m, 0, fine);
      // a value within a hair of a step's edge may go either way through fx_ld4's squares
      if (std::fabs(v - std::floor(v) - 0.5) < 1e-4) continue;
      EXPECT_EQ(value, std::max(0, static_cast<int>(std::floor(v + 0.5)))) << m << (fine ? " fine" : " coarse");
    }
}

// A noise-floor level (Q31, a quarter of the noise-to-tonal ratio) is coded as floor((18 - fx_ld4) / 4):
// the largest level 4, each step of the quarter-log2 either side of the steps' edges, the top value
// 30 from 53 (Q31) down, silence. Over the levels' whole range the decoder's 2^(6 - value) then lies
// within -0.75 and +0.25 octaves of the ratio (4 x the level).
TEST(SbrEncCoding, NoiseValueFromTheQuarterLog2) {
  struct row {
    aacenc::s32 level;
    int value;
  } rows[] = {
      {0x7fffffff, 4},   // fx_ld4 -1
      {q31(0.85), 4},    // -0.94: -1
      {q31(0.83), 5},    // -1.08: -2
      {0x40000000, 5},   // -4
      {q31(0.43), 5},    // -4.87: -5
      {q31(0.42), 6},    // -5.01: -6
      {q31(0.01), 11},   // -26.6: -27
      {54, 29},          // -100.98: -101
      {53, 30},          // -101.09: -102
      {1, 30},         {0, 30},
  };
  for (const row& r : rows) EXPECT_EQ(aacenc::sbr_noise_value(r.level), r.value) << r.level;
  for (double l2 = -24; l2 <= 0; l2 += 1.0 / 64) {
    const aacenc::s32 level = q31(std::exp2(l2));
    const double decoded = 6.0 - aacenc::sbr_noise_value(level);
    const double ratio = std::log2(4.0 * level / 2147483648.0);
    EXPECT_GE(decoded - ratio, -0.75 - 1e-6) << l2;
    EXPECT_LE(decoded - ratio, 0.25 + 1e-6) << l2;
  }
}

// The joined detector results of a coupled pair: the left result decides the shared grid.
TEST(SbrEncCoupling, JoinedTransientResults) {
  struct row {
    aacenc::s32 left[2], right[2], left_out[2], right_out[2];
  } rows[] = {
      {{9, 1}, {5, 1}, {5, 1}, {5, 1}},   // both: the earlier position
      {{9, 1}, {3, 0}, {9, 1}, {9, 0}},   // only the left: the right takes its position
      {{2, 0}, {7, 1}, {7, 0}, {7, 1}},   // only the right: the left takes its position, not its flag
      {{2, 0}, {3, 0}, {3, 0}, {3, 0}},   // neither: the larger split decision
  };
  for (const row& r : rows) {
    aacenc::s32 l[2] = {r.left[0], r.left[1]}, rr[2] = {r.right[0], r.right[1]};
    aacenc::sbr_join_results(l, rr);
    EXPECT_EQ(l[0], r.left_out[0]);
    EXPECT_EQ(l[1], r.left_out[1]);
    EXPECT_EQ(rr[0], r.right_out[0]);
    EXPECT_EQ(rr[1], r.right_out[1]);
  }
}

// A pair whose sides differ only in level is sent coupled (the cheaper form in stereo mode 3, always
// in mode 2); ffmpeg and faad decode it without complaint, and above the crossover each side keeps
// its level and the pair its level difference.
TEST(SbrEncCoupling, CoupledPairsKeepEachSidesLevel) {
  struct row {
    int rate, bitrate, mode;
    double right_gain;
  } rows[] = {
      {44100, 48000, 0, 0.5},
      {48000, 48000, 0, 0.25},
      {32000, 32000, 0, 1.0},
      {48000, 40000, 2, 0.5},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.rate) + " Hz, " + std::to_string(r.bitrate) + " b/s, mode " + std::to_string(r.mode) +
                 ", right x" + std::to_string(r.right_gain));
    std::vector<int16_t> pcm = noise_pairs(r.rate, 1.5, r.right_gain);
    he_stream e = encode_he(pcm, r.rate, 2, r.bitrate, 't', 1, r.mode);
    int frames = static_cast<int>(e.frame_bits.size());
    if (r.mode == 2) {
      EXPECT_EQ(e.coupled_frames, frames);
    } else {
      EXPECT_GE(e.coupled_frames, frames * 3 / 4);
    }
    std::string path = temp_dir() + "/coupled_" + std::to_string(r.rate) + "_" + std::to_string(r.mode) + ".aac";
    write_file(path, e.bytes.data(), e.bytes.size());
    std::vector<int16_t> got = ffmpeg_pcm(path, 2);
    faad_pcm(path, e.frame_bits.size());

    band_levels in[2] = {third_octaves(pcm, 2, 0, r.rate, 8192), third_octaves(pcm, 2, 1, r.rate, 8192)};
    band_levels out[2] = {third_octaves(got, 2, 0, r.rate, 8192), third_octaves(got, 2, 1, r.rate, 8192)};
    int checked = 0;
    for (size_t b = 0; b < in[0].level.size() && b < out[0].level.size(); ++b) {
      double lo = in[0].centre[b] * std::pow(2.0, -1 / 6.0), hi = in[0].centre[b] * std::pow(2.0, 1 / 6.0);
      if (lo < e.crossover || hi > e.stop_hz) continue;
      for (int c = 0; c < 2; ++c)
        EXPECT_NEAR(out[c].level[b], in[c].level[b], 3.0) << "channel " << c << " band " << in[0].centre[b] << " Hz";
      EXPECT_NEAR(out[0].level[b] - out[1].level[b], in[0].level[b] - in[1].level[b], 1.5)
          << "band " << in[0].centre[b] << " Hz";
      ++checked;
    }
    EXPECT_GE(checked, 2);
  }
}

// The counting pass writes into a copy: the payload buffer keeps its bytes and position, and the
// count is what the writer then writes, coupled or apart.
TEST(SbrEncCoupling, TheCountingPassLeavesTheBufferAsItWas) {
  std::vector<int16_t> pcm = noise_pairs(44100, 0.2, 0.5);
  encode_he(pcm, 44100, 2, 48000, 't');
  aacenc::sbr_enc& sbr = reinterpret_cast<aacenc::aacenc_instance*>(
                             (reinterpret_cast<uintptr_t>(work_memory().data() + 5) + 15) & ~uintptr_t{15})
                             ->sbr;
  for (int coupled = 0; coupled < 2; ++coupled) {
    uint8_t bytes[aacenc::SBR_PAYLOAD_BYTES];
    for (int i = 0; i < aacenc::SBR_PAYLOAD_BYTES; ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 5);
    aacenc::aac_bitbuf bb;
    aacenc::aac_bitbuf_create(&bb, bytes, aacenc::SBR_PAYLOAD_BYTES);
    aacenc::aac_bitbuf_write(&bb, 0xd, 4);
    uint8_t before[aacenc::SBR_PAYLOAD_BYTES];
    std::memcpy(before, bytes, sizeof(bytes));
    aacenc::aac_bitbuf rec = bb;
    int counted = aacenc::sbrenc_count_cpe(&bb, &sbr, 1, &sbr.ch[0].cd, &sbr.ch[1].cd, coupled);
    EXPECT_EQ(std::memcmp(before, bytes, sizeof(bytes)), 0);
    EXPECT_EQ(std::memcmp(&rec, &bb, sizeof(bb)), 0);
    int written = aacenc::sbrenc_write_cpe(&bb, &sbr, 1, &sbr.ch[0].cd, &sbr.ch[1].cd, coupled);
    EXPECT_EQ(counted, written);
    EXPECT_EQ(bb.count, 4 + written);
    EXPECT_GT(written, 30);
  }
}

// Power of a tone against the noise beside it (dB): the Welch spectrum's bins within 2 of the tone's
// over the median bin from 300 to 1500 Hz away on both sides.
double tone_prominence(const std::vector<int16_t>& pcm, int channels, int rate, double freq, double* tone_db) {
  const int N = 4096;
  const double pi = 3.14159265358979323846;
  std::vector<double> psd(N / 2 + 1, 0.0);
  std::vector<std::complex<double>> a(N);
  size_t n = pcm.size() / static_cast<size_t>(channels);
  for (size_t s = 8192; s + N <= n; s += N / 2) {
    for (int i = 0; i < N; ++i) a[i] = (0.5 - 0.5 * std::cos(2 * pi * i / N)) * pcm[(s + i) * channels];
    aacenc_test::fft_radix2(a);
    for (int k = 0; k <= N / 2; ++k) psd[k] += std::norm(a[k]);
  }
  int centre = static_cast<int>(std::lround(freq * N / rate));
  double tone = 0;
  for (int k = centre - 2; k <= centre + 2; ++k) tone += psd[k];
  std::vector<double> side;
  for (int k = 0; k <= N / 2; ++k) {
    double off = std::fabs(k - freq * N / rate) * rate / N;
    if (off >= 300 && off <= 1500) side.push_back(psd[k]);
  }
  std::nth_element(side.begin(), side.begin() + static_cast<long>(side.size() / 2), side.end());
  *tone_db = 10 * std::log10(tone + 1e-9);
  return 10 * std::log10(tone / (5 * side[side.size() / 2]) + 1e-12);
}

// A steady tone above the crossover over noise is one the transposed low band lacks: the frames flag
// it, and ffmpeg's and faad's decodes carry it as a tone standing above the noise beside it, near the
// input's level (a noise-coded band would spread its energy over the band). The decoder places an
// added sine at the middle channel of its band, so the tone sits there. Noise alone flags next to
// nothing.
TEST(SbrEncHarmonics, AToneTheTranspositionLacksIsSentAsAnAddedSine) {
  struct row {
    int rate, channels, bitrate, band_from_top;
  } rows[] = {{48000, 1, 32000, 3}, {44100, 2, 48000, 2}, {32000, 1, 24000, 2}, {48000, 1, 24000, 5}};
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.rate) + " Hz, " + std::to_string(r.channels) + " ch, " + std::to_string(r.bitrate) +
                 " b/s");
    const double pi = 3.14159265358979323846;
    std::vector<int16_t> pcm = noise_pairs(r.rate, 2.0, 1.0);
    he_stream probe = encode_he(std::vector<int16_t>(2 * 2048 * 2), r.rate, r.channels, r.bitrate, 't');
    const aacenc::sbr_freq_tables& ft =
        reinterpret_cast<aacenc::aacenc_instance*>((reinterpret_cast<uintptr_t>(work_memory().data() + 5) + 15) &
                                                   ~uintptr_t{15})
            ->sbr.ft;
    int b = ft.n_high - r.band_from_top;
    double freq = ((ft.high[b] + ft.high[b + 1]) / 2 + 0.5) * r.rate / 128.0;
    ASSERT_GT(freq, probe.crossover + 1000);
    for (size_t i = 0; i < pcm.size() / 2; ++i) {
      double t = 0.25 * std::sin(2 * pi * freq * static_cast<double>(i) / r.rate);
      for (int c = 0; c < 2; ++c) pcm[2 * i + c] = static_cast<int16_t>(std::lround(0.2 * pcm[2 * i + c] + t * 32767));
    }
    he_stream e = encode_he(pcm, r.rate, r.channels, r.bitrate, 't');
    int frames = static_cast<int>(e.frame_bits.size());
    EXPECT_GE(e.harmonic_frames, r.channels * frames * 9 / 10);
    std::string path = temp_dir() + "/harmonic_" + std::to_string(r.rate) + "_" + std::to_string(r.bitrate) + ".aac";
    write_file(path, e.bytes.data(), e.bytes.size());
    std::vector<int16_t> ff = ffmpeg_pcm(path, r.channels);
    std::vector<int16_t> fa = faad_pcm(path, e.frame_bits.size());
    double in_db = 0, ff_db = 0, faad_db = 0;
    double in_p = tone_prominence(pcm, 2, r.rate, freq, &in_db);
    double ff_p = tone_prominence(ff, r.channels, r.rate, freq, &ff_db);
    double faad_p = tone_prominence(fa, 2, r.rate, freq, &faad_db);
    EXPECT_GE(ff_p, 20.0) << "input " << in_p;
    EXPECT_GE(faad_p, 20.0) << "input " << in_p;
    EXPECT_NEAR(ff_db, in_db, 2.0);
    EXPECT_NEAR(faad_db, in_db, 2.0);
  }
  std::vector<int16_t> noise = noise_pairs(48000, 1.5, 1.0);
  for (size_t i = 0; i < 9600; ++i)   // faded in over 200 ms: an onset from silence is a transient
    for (int c = 0; c < 2; ++c)
      noise[2 * i + c] = static_cast<int16_t>(noise[2 * i + c] * (0.5 - 0.5 * std::cos(3.14159265358979 * i / 9600.0)));
  // a noise quota above 20 in a one-channel band is rare, not impossible
  EXPECT_LE(encode_he(noise, 48000, 1, 32000, 't').harmonic_frames, 2);
  EXPECT_LE(encode_he(noise, 44100, 2, 48000, 't').harmonic_frames, 2);
}

// The detector on quota rows of its own: a tone far above its source channels is flagged in its
// band once it has lasted two frames (at once in a transient frame); of two neighbouring tones a
// channel apart only the stronger stays; flat rows flag nothing; a reset to fewer bands keeps the
// bands counted from the top.
TEST(SbrEncHarmonics, DetectorRules) {
  const uint8_t edges[] = {20, 21, 22, 24, 26, 30};   // two one-channel bands, then wider ones
  uint8_t source[aacenc::SBR_QMF_BANDS];
  for (int k = 0; k < aacenc::SBR_QMF_BANDS; ++k) source[k] = static_cast<uint8_t>(k >= 20 ? k - 16 : 255);
  auto rows_with = [](std::initializer_list<std::pair<int, float>> tones) {
    std::vector<aacenc::s32> q(2 * aacenc::SBR_QMF_BANDS, 2048);
    for (auto [k, v] : tones) q[k] = q[aacenc::SBR_QMF_BANDS + k] = static_cast<aacenc::s32>(v * 2048);
    return q;
  };
  auto flags = [](const aacenc::sbr_mh_detector& d) {
    std::string f;
    for (int b = 0; b < d.n_bands; ++b) f += d.detect[b] ? '1' : '0';
    return f;
  };
  struct row {
    const char* what;
    std::initializer_list<std::pair<int, float>> tones;
    int transient;
    const char *first, *second;   // flags after one and after two frames
  } rows[] = {
      {"a tone in a wide band", {{27, 400.0f}}, 0, "00000", "00001"},
      {"the same in a transient frame", {{27, 400.0f}}, 1, "00001", "00001"},
      {"a tone in a one-channel band", {{21, 400.0f}}, 0, "00000", "01000"},
      {"two tones a channel apart", {{20, 300.0f}, {21, 900.0f}}, 0, "00000", "01000"},
      {"two tones apart", {{20, 300.0f}, {27, 300.0f}}, 0, "00000", "10001"},
      {"flat", {}, 0, "00000", "00000"},
  };
  for (const row& r : rows) {
    aacenc::sbr_mh_detector d;
    aacenc::sbrenc_mh_create(&d, 5);
    std::vector<aacenc::s32> q = rows_with(r.tones);
    const auto* m = reinterpret_cast<const aacenc::s32(*)[aacenc::SBR_QMF_BANDS]>(q.data());
    aacenc::sbrenc_mh_detect(&d, m, 2, source, edges, 5, r.transient);
    EXPECT_EQ(flags(d), r.first) << r.what;
    aacenc::sbrenc_mh_detect(&d, m, 2, source, edges, 5, r.transient);
    EXPECT_EQ(flags(d), r.second) << r.what;
    EXPECT_EQ(d.any, std::string(r.second).find('1') != std::string::npos ? 1 : 0) << r.what;
  }
  aacenc::sbr_mh_detector d;
  aacenc::sbrenc_mh_create(&d, 5);
  d.prev_detect[4] = 1;
  d.guide_diff[4] = 7 * 2048;
  aacenc::sbrenc_mh_reset(&d, 3);
  EXPECT_EQ(d.prev_detect[2], 1);
  EXPECT_EQ(d.guide_diff[2], 7 * 2048);
  aacenc::sbrenc_mh_reset(&d, 5);
  EXPECT_EQ(d.prev_detect[4], 1);
  EXPECT_EQ(d.prev_detect[0], 0);
}

// The envelope compensation beside a flagged tone (a transient frame, so that it goes out at once), by
// the octaves (rounded, at most 2) of the neighbouring band's tonality difference, its input's over its
// transposed quota: below a tone at its band's lowest channel and above one at its highest, while the
// channel beside the tone holds a tenth of the tone's quota; and beside a band between the first and the
// last when 0.75 x the two bands' differences is under 1.
TEST(SbrEncHarmonics, CompensationBesideATone) {
  const uint8_t edges[] = {20, 21, 22, 25, 27, 30};   // bands of 1, 1, 3, 2 and 3 channels
  uint8_t source[aacenc::SBR_QMF_BANDS];
  for (int k = 0; k < aacenc::SBR_QMF_BANDS; ++k) source[k] = static_cast<uint8_t>(k >= 20 ? k - 16 : 255);
  struct row {
    const char* what;
    int tone_chan;
    float tone;
    int band;          // the neighbouring band given its own quotas...
    float orig, sbr;   // ...in its channels and their sources
    std::vector<int> comp;
  } rows[] = {
      {"below, a neighbour as tonal as its source", 25, 30, 2, 4, 4, {0, 0, 0, 0, 0}},
      {"below, twice as tonal", 25, 30, 2, 4, 2, {0, 0, -1, 0, 0}},
      {"below, four times", 25, 30, 2, 4, 1, {0, 0, -2, 0, 0}},
      {"below, 2.8 times: 5 quarter octaves", 25, 22, 2, 2.8f, 1, {0, 0, -1, 0, 0}},
      {"below, 3 times: 6 quarter octaves", 25, 22, 2, 3, 1, {0, 0, -2, 0, 0}},
      {"below, the channel beside under a tenth", 25, 30, 2, 2, 0.5f, {0, 0, 0, 0, 0}},
      {"above a tone at the band's highest channel", 26, 30, 4, 4, 1, {0, 0, 0, 0, 2}},
      {"beside a middle band, the neighbour 0.05", 23, 25, 1, 0.05f, 1, {0, -2, 0, 0, 0}},
      {"beside a middle band, the neighbour 0.1", 23, 25, 1, 0.1f, 1, {0, 0, 0, 0, 0}},
  };
  for (const row& r : rows) {
    std::vector<aacenc::s32> q(2 * aacenc::SBR_QMF_BANDS, 2048);
    for (int s = 0; s < 2; ++s) {
      aacenc::s32* seg = q.data() + s * aacenc::SBR_QMF_BANDS;
      for (int k = edges[r.band]; k < edges[r.band + 1]; ++k) {
        seg[k] = static_cast<aacenc::s32>(r.orig * 2048);
        seg[source[k]] = static_cast<aacenc::s32>(r.sbr * 2048);
      }
      seg[r.tone_chan] = static_cast<aacenc::s32>(r.tone * 2048);
    }
    aacenc::sbr_mh_detector d;
    aacenc::sbrenc_mh_create(&d, 5);
    aacenc::sbrenc_mh_detect(&d, reinterpret_cast<const aacenc::s32(*)[aacenc::SBR_QMF_BANDS]>(q.data()), 2, source,
                             edges, 5, 1);
    std::vector<int> got(d.comp, d.comp + 5);
    EXPECT_EQ(got, r.comp) << r.what;
  }
}

// Inverse-filtering levels of one band (channels 32-35, transposed from 8-11) with steady quotas: the
// region tables by the input's and the transposed signal's tonality, the energy compensation, the top
// region from its border on, and the hysteresis that keeps a value next to a border in its last region.
TEST(SbrEncTools, InverseFilteringLevels) {
  const uint8_t borders[] = {32, 36};
  uint8_t source[aacenc::SBR_QMF_BANDS];
  for (int k = 0; k < aacenc::SBR_QMF_BANDS; ++k) source[k] = static_cast<uint8_t>(k >= 32 ? k - 24 : 255);
  struct step {
    float orig, sbr;   // quotas of the band's channels and of their sources
    float energy;      // of each segment, Q31 units of a full-scale channel window
  };
  struct row {
    const char* what;
    std::vector<step> steps;   // each held for three frames, so the smoothing settles
    int transient;
    int expect;
  } rows[] = {
      {"silence", {{0, 0, 0}}, 0, 0},
      {"noise in both", {{0, 0, 2e9f}}, 0, 2},
      {"a tonal input over a noisy transposition", {{100, 0, 2e9f}}, 0, 0},
      {"a noisy input over a tonal transposition (its border exactly)", {{0, 100, 2e9f}}, 0, 3},
      {"the same, quiet: compensated by 2", {{0, 100, 24}}, 0, 1},
      {"noise in a transient frame", {{0, 0, 2e9f}}, 1, 1},
      // the input's units 4, 2 and 1 about its border 3
      {"an input falling to 2 stays in the region above the border", {{3.0f, 0, 2e9f}, {1.74f, 0, 2e9f}}, 0, 0},
      {"an input rising to 2 stays below it", {{1.74f, 0, 2e9f}}, 0, 1},
      {"an input falling on to 1 leaves it", {{3.0f, 0, 2e9f}, {1.74f, 0, 2e9f}, {1.46f, 0, 2e9f}}, 0, 1},
  };
  for (const row& r : rows) {
    aacenc::sbr_invf_detector d;
    aacenc::sbrenc_invf_create(&d, borders, 1, 3, 0);
    uint8_t level = 9;
    for (const step& st : r.steps) {
      aacenc::s32 quota[4][aacenc::SBR_QMF_BANDS] = {};
      for (int s = 0; s < 4; ++s)
        for (int k = 0; k < 4; ++k) {
          quota[s][32 + k] = static_cast<aacenc::s32>(st.orig * 2048);
          quota[s][8 + k] = static_cast<aacenc::s32>(st.sbr * 2048);
        }
      const aacenc::s32 e = static_cast<aacenc::s32>(st.energy);
      const aacenc::s32 energy[4] = {e, e, e, e};
      for (int f = 0; f < 3; ++f) aacenc::sbrenc_invf_detect(&d, quota, energy, source, 1, 3, r.transient, &level);
    }
    EXPECT_EQ(level, r.expect) << r.what;
  }
}

// Noise-floor levels of one band with steady quotas: the transposed over the input tonality (weighted
// by 0.25, at least 1) over 4 x the input's, at most the largest level; the default ratio where the frame
// has a harmonic or the inverse filtering is 2 or less. Quotas count from 3 (Q11) in either: a band
// with both below is taken as 2^(20/3) = 208064 / 2048 in both, one with either at 3 or more as at
// least 1 in both.
TEST(SbrEncTools, NoiseFloorLevels) {
  const double silent = 2048.0 / 208064;
  const uint8_t low[] = {32, 36, 40};
  uint8_t source[aacenc::SBR_QMF_BANDS];
  for (int k = 0; k < aacenc::SBR_QMF_BANDS; ++k) source[k] = static_cast<uint8_t>(k >= 32 ? k - 24 : 255);
  struct row {
    float orig, sbr;
    int harmonics;
    uint8_t invf;
    int32_t max_db;
    double expect;
  } rows[] = {
      {2, 40, 0, 3, 6, 0.625},                              // 0.25 x 40 / 2 = 5, over 4 x 2
      {2, 40, 0, 3, 3, 0.5},                                // the largest level, 0.25 x 2^(3/3)
      {2, 40, 1, 3, 6, 0.125},                              // a harmonic: the default 1 over 4 x 2
      {2, 40, 0, 2, 6, 0.125},                              // little inverse filtering: the default
      {2, 4, 0, 3, 6, 0.125},                               // 0.25 x 4 / 2 is under 1
      {0, 0, 0, 3, 6, 0.25 * silent},                       // silence: both 2^(20/3), ratio 1 over 4 x 2^(20/3)
      {2 / 2048.0f, 2 / 2048.0f, 0, 3, 6, 0.25 * silent},   // both just below 3
      {3 / 2048.0f, 0, 0, 3, 6, 0.25},                      // the input at 3: both at least 1
      {0, 3 / 2048.0f, 0, 3, 6, 0.25},                      // the transposed at 3
      {2 / 2048.0f, 0, 1, 3, 6, 0.25 * silent},             // a harmonic: the default over 4 x 2^(20/3)
  };
  for (const row& r : rows) {
    aacenc::sbr_noise_floor nf;
    ASSERT_EQ(aacenc::sbrenc_nf_create(&nf, r.max_db, 0, low, 2, 1, 0), 0);
    ASSERT_EQ(nf.n_bands, 1);
    aacenc::s32 quota[4][aacenc::SBR_QMF_BANDS] = {};
    for (int s = 0; s < 4; ++s)
      for (int k = 0; k < 8; ++k) {
        quota[s][32 + k] = static_cast<aacenc::s32>(r.orig * 2048);
        quota[s][8 + k] = static_cast<aacenc::s32>(r.sbr * 2048);
      }
    aacenc::sbr_frame_info fi{};
    fi.n_noise = 1;
    const uint8_t invf[aacenc::SBR_MAX_NOISE] = {r.invf};
    aacenc::s32 levels[2][aacenc::SBR_MAX_NOISE] = {};
    aacenc::sbrenc_nf_estimate(&nf, &fi, quota, source, r.harmonics, 0, 1, invf, levels);
    EXPECT_NEAR(levels[0][0] / 2147483648.0, r.expect, 1e-6) << r.orig << " " << r.sbr << " " << r.harmonics;
  }
}

// A floor that jumps from the silent default (0.0025) to 0.625 is smoothed over the frames, unless the
// frame is marked as a transient one, whose floor is its own.
TEST(SbrEncTools, ATransientFramesNoiseFloorIsNotSmoothed) {
  const uint8_t low[] = {32, 36, 40};
  uint8_t source[aacenc::SBR_QMF_BANDS];
  for (int k = 0; k < aacenc::SBR_QMF_BANDS; ++k) source[k] = static_cast<uint8_t>(k >= 32 ? k - 24 : 255);
  for (int transient = 0; transient < 2; ++transient) {
    aacenc::sbr_noise_floor nf;
    ASSERT_EQ(aacenc::sbrenc_nf_create(&nf, 6, 0, low, 2, 1, 0), 0);
    aacenc::s32 quota[4][aacenc::SBR_QMF_BANDS] = {};
    aacenc::sbr_frame_info fi{};
    fi.n_noise = 1;
    const uint8_t invf[aacenc::SBR_MAX_NOISE] = {3};
    aacenc::s32 levels[2][aacenc::SBR_MAX_NOISE] = {};
    const double silent = 512.0 / 208064;   // the default 1 over 4 x 2^(20/3)
    aacenc::sbrenc_nf_estimate(&nf, &fi, quota, source, 0, 0, 1, invf, levels);
    EXPECT_NEAR(levels[0][0] / 2147483648.0, silent, 1e-6);
    for (int s = 0; s < 4; ++s)
      for (int k = 0; k < 8; ++k) {
        quota[s][32 + k] = 2 * 2048;
        quota[s][8 + k] = 40 * 2048;
      }
    aacenc::sbrenc_nf_estimate(&nf, &fi, quota, source, 0, transient, 1, invf, levels);
    EXPECT_NEAR(levels[0][0] / 2147483648.0, transient ? 0.625 : silent + 0.4 * (0.625 - silent), 1e-6) << transient;
  }
}

// The integer logs the code values come from: floor(8 log2 v) exact on both sides of every eighth-octave
// step; and a segment's energy scaled to one full-scale channel window as the double form scales it.
TEST(SbrEncTools, LevelsInLogSteps) {
  for (int e : {20, 31, 40, 50}) {
    for (int i = 0; i < 8; ++i) {
      long double x = std::pow(2.0L, e + i / 8.0L);
      auto at = static_cast<uint64_t>(std::ceil(x));
      EXPECT_EQ(aacenc::sbr_log2_8(at), 8 * e + i) << e << " " << i;
      EXPECT_EQ(aacenc::sbr_log2_8(at - 1), 8 * e + i - 1) << e << " " << i;
    }
  }
  EXPECT_EQ(aacenc::sbr_log2_8(1), 0);
  EXPECT_EQ(aacenc::sbr_log2_8(7), 22);   // 8 x 2.807
  EXPECT_EQ(aacenc::sbr_log2_8(0), 0);    // taken as 1
  EXPECT_EQ(aacenc::sbr_log2_8(~uint64_t{0}), 8 * 63 + 7);
  EXPECT_EQ(aacenc::sbr_log2_8(uint64_t{1} << 63), 8 * 63);

  double taps = 0;
  for (int i = 0; i < 640; ++i) taps += std::fabs(static_cast<double>(sbr::sbr_qmf_window[i]));
  const double peak = 32767.0 * taps / 32768.0, full = 14.0 * peak * peak;
  for (double sum : {1.0, 1000.0, 1e9, 1e12, 0x1p41, 0x1p45})
    for (int exp : {-13, -6, 0, 9, 17}) {
      double want = std::min(std::ldexp(sum, -2 * exp) / full * 2147483648.0, 2147483647.0);
      double got = aacenc::sbr_segment_energy(static_cast<aacenc::s64>(sum), exp);
      EXPECT_NEAR(got, want, std::max(1.0, want * 1e-8)) << sum << " at " << exp;
    }
  EXPECT_EQ(aacenc::sbr_segment_energy(0, 0), 0);
}

// Stereo sound that keeps changing, one kind a second: white noise, a chord with its harmonics over
// faint noise, clicks and short bursts in silence, noise bursts at changing levels, a sweep, noise
// with a speech-like beat, steady tones above any crossover over noise, a crescendo out of near
// silence, a tone in every low QMF channel under one strong high tone. The right channel differs in
// level and in part in content.
std::vector<int16_t> varied_sound(int rate, double seconds, uint32_t seed) {
  const double pi = 3.14159265358979323846;
  size_t n = static_cast<size_t>(rate * seconds);
  std::vector<int16_t> out(2 * n);
  lcg rng{seed};
  double lp[2] = {0, 0}, phase = 0;
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    const int kind = static_cast<int>(t) % 9;
    const double u = t - std::floor(t);   // within the second
    double v[2] = {0, 0};
    for (int c = 0; c < 2; ++c) {
      double w = rng.next();
      lp[c] += 0.2 * (w - lp[c]);
      switch (kind) {
        case 0: v[c] = 0.25 * w; break;
        case 1:
          for (int h = 1; h <= 40; ++h) v[c] += 0.2 / h * std::sin(2 * pi * 330.0 * h * t + c);
          v[c] += 0.003 * w;
          break;
        case 2: {
          double k = std::fmod(u, 0.25);
          v[c] = k < 1.0 / rate ? 0.9 : (k > 0.1 && k < 0.105 ? 0.5 * w : 0.0);
          break;
        }
        case 3: v[c] = std::fmod(u, 0.1) < 0.05 ? (0.02 + 0.3 * u) * w : 0.001 * w; break;
        case 4: {
          if (c == 0) phase += 2 * pi * 200.0 * std::pow(0.45 * rate / 200.0, u) / rate;
          v[c] = 0.3 * std::sin(phase + c);
          break;
        }
        case 5: v[c] = (0.5 + 0.5 * std::sin(2 * pi * 4.0 * t)) * (c == 0 ? 0.6 * lp[c] : 0.2 * w); break;
        case 6:   // tones over the SBR range, one of them gliding, over faint noise
          for (int j = 0; j < 4; ++j) v[c] += 0.08 * std::sin(2 * pi * (0.19 + 0.06 * j) * rate * t);
          v[c] += 0.08 * std::sin(2 * pi * 0.22 * rate * t * (1 + 0.02 * u)) + 0.02 * w;
          break;
        case 7: v[c] = std::pow(10.0, -3 + 2.7 * u) * w; break;
        default:   // a tone in each channel's middle below, faint noise and one strong tone above
          for (int k = 2; k < 20; ++k) v[c] += 0.02 * std::sin(2 * pi * (k + 0.5) * rate / 128 * t + k);
          v[c] += 0.01 * w + 0.2 * std::sin(2 * pi * 0.3 * rate * t);
          break;
      }
    }
    out[2 * i] = static_cast<int16_t>(std::lround(32767 * std::clamp(v[0], -1.0, 1.0)));
    out[2 * i + 1] = static_cast<int16_t>(std::lround(32767 * std::clamp(0.7 * v[1], -1.0, 1.0)));
  }
  return out;
}

// A coupled pair's noise floors decode as those of the same frame coded apart: the decoder gives each
// side 2^(7 - level) / (1 + 2^(12 - balance)) and 2^(6 - value) to a single channel, so the level of
// equal sides is the single value of their floor (a level 2 more would play both sides' floors a
// quarter, 6 dB, low). Judged on every noise floor of pairs in stereo mode 2 (one grid for both), coded
// both ways: equal sides, a side 6 dB down, and the varied sound.
TEST(SbrEncCoupling, CoupledNoiseFloorsDecodeAsTheSameFrameCodedApart) {
  for (int kind = 0; kind < 3; ++kind) {
    std::vector<int16_t> pcm = kind < 2 ? noise_pairs(48000, 1.5, kind == 0 ? 1.0 : 0.5) : varied_sound(48000, 9, 5);
    double sum[2] = {}, worst[2] = {};
    long n = 0;
    encode_he(pcm, 48000, 2, 40000, 't', 1, 2, 0, [&](const aacenc::sbr_enc& enc) {
      const aacenc::sbr_channel* ch = enc.ch;
      for (int e = 0; e < ch[0].fgen.info.n_noise; ++e)
        for (int b = 0; b < enc.ft.n_noise; ++b) {
          const aacenc::s32 l = ch[0].noise_lvl[e][b], r = ch[1].noise_lvl[e][b];
          // the balance, doubled by the decoder
          const double pan = 12 - 2 * aacenc::sbr_coupled_noise_balance(l, r);
          const double left = 7 - aacenc::sbr_coupled_noise_level(l, r) - std::log2(1 + std::exp2(pan));
          const double side[2] = {left, left + pan};
          const int apart[2] = {aacenc::sbr_noise_value(l), aacenc::sbr_noise_value(r)};
          for (int c = 0; c < 2; ++c) {
            const double d = side[c] - (6 - apart[c]);   // octaves
            sum[c] += d;
            worst[c] = std::max(worst[c], std::fabs(d));
          }
          ++n;
        }
    });
    ASSERT_GT(n, 100);
    for (int c = 0; c < 2; ++c) {
      std::printf("sound %d, side %d: coupled floors %+.2f octaves from apart on average, %.2f at worst\n", kind, c,
                  sum[c] / n, worst[c]);
      EXPECT_NEAR(sum[c] / n, 0.0, 0.25) << "sound " << kind << ", side " << c;
    }
  }
}

// The integer stages decide as the floating-point form did (kept in the test support as the
// reference), fed the same quotas, energies, slot energies, grids and transient flags every frame, on
// 60 s of varied sound over mono, pair (apart, coupled) and parametric-stereo encodings. Counted per
// decision: the inverse-filtering level of each band, the add-harmonic flag and the envelope
// compensation of each band, the coded noise-floor value of each band and noise envelope, and the
// envelope value of each band and envelope, single and, where a pair shares its grid, coupled (level
// and balance).
TEST(SbrEncAnalysis, TheIntegerStagesDecideAsTheFloatForm) {
  struct row {
    int rate, channels, bitrate, object_type, stereo_mode;
    double seconds;
  } rows[] = {
      {48000, 1, 32000, 1, 0, 12}, {44100, 2, 48000, 1, 0, 12}, {48000, 2, 40000, 1, 2, 12},
      {48000, 2, 32000, 3, 0, 12}, {32000, 1, 24000, 1, 0, 12},
  };
  long decisions[4] = {}, differ[4] = {};
  // envelope values: single, coupled level, coupled balance; equal, one step off, more, and those
  // off by more for an energy within 12 dB of the zero level (64): on the louder half's scale the
  // quieter half's slot energies of such a band keep next to no bits
  long env[3][4] = {};
  auto count_env = [&](int kind, int a, int b, double energy) {
    int d = std::min(std::abs(a - b), 2);
    ++env[kind][d == 2 && energy < 1024 ? 3 : d];
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.rate) + " Hz, " + std::to_string(r.channels) + " ch, " + std::to_string(r.bitrate) +
                 " b/s, type " + std::to_string(r.object_type));
    std::vector<int16_t> pcm = varied_sound(r.rate, r.seconds, static_cast<uint32_t>(r.rate + r.channels));
    static sbrenc_float_ref::channel_tools ref[2];
    static double nrg[2][aacenc::SBR_MAX_ENV][64];
    bool opened = false;
    long tones = 0, compensated = 0;
    auto compare = [&](const aacenc::sbr_enc& enc) {
      for (int c = 0; c < enc.channels; ++c) {
        const aacenc::sbr_channel& ch = enc.ch[c];
        if (!opened) sbrenc_float_ref::tools_open(&ref[c], enc, ch);
        sbrenc_float_ref::tools_frame(&ref[c], enc, ch);
        for (int b = 0; b < ch.invf.n_bands; ++b) {
          ++decisions[0];
          differ[0] += ch.invf_mode[b] != ref[c].invf_mode[b];
        }
        for (int b = 0; b < enc.ft.n_high; ++b) {
          decisions[1] += 1;
          decisions[2] += 1;
          differ[1] += ch.mh.detect[b] != ref[c].mh.detect[b];
          differ[2] += ch.mh.comp[b] != ref[c].mh.comp[b];
          tones += ch.mh.detect[b];
          compensated += ch.mh.comp[b] != 0;
        }
        for (int e = 0; e < ch.fgen.info.n_noise; ++e)
          for (int b = 0; b < ch.nf.n_bands; ++b) {
            ++decisions[3];
            differ[3] +=
                aacenc::sbr_noise_value(ch.noise_lvl[e][b]) != sbrenc_float_ref::noise_value(ref[c].noise_lvl[e][b]);
          }
        sbrenc_float_ref::envelope_estimate(enc, ch, nrg[c]);
        const aacenc::sbr_frame_info& fi = ch.fgen.info;
        for (int e = 0; e < fi.n_env; ++e)
          for (int j = 0; j < (fi.freq_res[e] ? enc.ft.n_high : enc.ft.n_low); ++j)
            count_env(0, aacenc::sbr_env_value(ch.env_nrg[e][j], ch.env_exp[e], !ch.cd.amp_res),
                      sbrenc_float_ref::env_value(nrg[c][e][j], !ch.cd.amp_res), nrg[c][e][j]);
      }
      const aacenc::sbr_channel &l = enc.ch[0], &rr = enc.ch[1];
      if (enc.channels == 2 && l.fgen.info.n_env == rr.fgen.info.n_env &&
          std::memcmp(l.fgen.info.borders, rr.fgen.info.borders, sizeof(l.fgen.info.borders)) == 0 &&
          std::memcmp(l.fgen.info.freq_res, rr.fgen.info.freq_res, sizeof(l.fgen.info.freq_res)) == 0) {
        const int fine = !l.cd.amp_res;
        for (int e = 0; e < l.fgen.info.n_env; ++e)
          for (int j = 0; j < (l.fgen.info.freq_res[e] ? enc.ft.n_high : enc.ft.n_low); ++j) {
            const aacenc::s32 le = l.env_nrg[e][j], lx = l.env_exp[e], re = rr.env_nrg[e][j], rx = rr.env_exp[e];
            const double mean = 0.5 * (nrg[0][e][j] + nrg[1][e][j]);
            count_env(1, aacenc::sbr_coupled_env_level(le, lx, re, rx, fine), sbrenc_float_ref::env_value(mean, fine),
                      mean);
            count_env(2, aacenc::sbr_coupled_balance(le, lx, re, rx, fine),
                      sbrenc_float_ref::coupled_balance(nrg[0][e][j], nrg[1][e][j], fine),
                      std::min(nrg[0][e][j], nrg[1][e][j]));
          }
      }
      opened = true;
    };
    encode_he(pcm, r.rate, r.channels, r.bitrate, 't', r.object_type, r.stereo_mode, 0, compare);
    EXPECT_GT(tones, 0);
    EXPECT_GT(compensated, 0);
    std::printf("%.0f s at %d Hz, %d channels, %d b/s: %ld band-frames flagged, %ld compensated\n", r.seconds, r.rate,
                r.channels, r.bitrate, tones, compensated);
  }
  const char* what[4] = {"inverse-filtering levels", "add-harmonic flags", "envelope compensations",
                         "noise-floor values"};
  for (int i = 0; i < 4; ++i) {
    std::printf("%s: %ld of %ld differ\n", what[i], differ[i], decisions[i]);
    EXPECT_GT(decisions[i], 1000);
  }
  EXPECT_EQ(differ[0] + differ[1] + differ[2], 0);
  // the integer means drop the fractions of a Q11 unit the float form kept: a level within a few
  // hundredths of a percent of the middle of two steps may round the other way
  EXPECT_LE(differ[3], decisions[3] / 2000);
  const char* kinds[3] = {"envelope values", "coupled levels", "coupled balances"};
  for (int k = 0; k < 3; ++k) {
    long n = env[k][0] + env[k][1] + env[k][2] + env[k][3];
    std::printf("%s: %ld, %ld one step off, %ld more, %ld more near the zero level\n", kinds[k], n, env[k][1],
                env[k][2], env[k][3]);
    EXPECT_GT(n, 5000);
    EXPECT_EQ(env[k][2], 0) << kinds[k];
    // one step where a value lies near the middle of two: the quieter half's slot energies lose their
    // low bits on the louder half's scale (1.2 % at worst here), and the integer means their fractions
    EXPECT_LE(env[k][1], n / 1000) << kinds[k];
    EXPECT_LE(env[k][3], n / 1000) << kinds[k];
  }
}

// The slots and channels an envelope's band energies take. Slots: each envelope's borders, but the
// envelope just before the transient envelope ends a slot early, in the frame-info generator's frames
// for clicks at slots 14 and 19 and for two in a row (whose transient envelope may lie in the next
// frame). Channels: a first band of 2 or more channels (high resolution) or 3 or more (low) leaves
// out its lowest.
TEST(SbrEncEnvelope, SlotsAndChannelsOfTheBandEnergies) {
  struct span_case {
    const char* name;
    std::vector<std::pair<int, int>> results;              // detector results per frame
    std::vector<std::vector<std::pair<int, int>>> spans;   // [s0, s1) per envelope of each frame
  } cases[] = {
      {"steady", {{0, 0}}, {{{0, 16}}}},
      {"split", {{1, 0}}, {{{0, 8}, {8, 16}}}},
      {"click at 14", {{10, 1}, {0, 0}}, {{{0, 8}, {8, 13}, {14, 16}}, {{0, 4}, {4, 16}}}},
      {"click at 19", {{15, 1}, {0, 0}}, {{{0, 11}, {11, 18}}, {{3, 5}, {5, 9}, {9, 16}}}},
      {"two clicks", {{15, 1}, {10, 1}}, {{{0, 11}, {11, 18}}, {{3, 5}, {5, 9}, {9, 13}, {14, 16}}}},
  };
  for (const span_case& c : cases) {
    aacenc::sbr_frame_gen_state g;
    aacenc::sbr_frame_gen_open(&g, 1, 2, 0, 16, 1);
    for (size_t f = 0; f < c.results.size(); ++f) {
      aacenc::s32 r[2] = {c.results[f].first, c.results[f].second};
      const aacenc::sbr_frame_info* fi = aacenc::sbr_frame_gen(&g, r);
      ASSERT_EQ(fi->n_env, static_cast<int>(c.spans[f].size())) << c.name << ", frame " << f;
      for (int e = 0; e < fi->n_env; ++e) {
        int s0 = -1, s1 = -1;
        aacenc::sbr_envelope_span(fi, e, &s0, &s1);
        EXPECT_EQ(s0, c.spans[f][e].first) << c.name << ", frame " << f << ", envelope " << e;
        EXPECT_EQ(s1, c.spans[f][e].second) << c.name << ", frame " << f << ", envelope " << e;
      }
    }
  }
  struct channel_case {
    std::vector<uint8_t> tab;
    int j, high_res, first;
  } channels[] = {
      {{20, 21, 23}, 0, 1, 20}, {{20, 22, 24}, 0, 1, 21}, {{20, 22, 24}, 1, 1, 22},
      {{20, 22, 26}, 0, 0, 20}, {{20, 23, 26}, 0, 0, 21}, {{20, 23, 26}, 1, 0, 23},
  };
  for (const channel_case& c : channels)
    EXPECT_EQ(aacenc::sbr_band_first_channel(c.tab.data(), c.j, c.high_res), c.first)
        << int(c.tab[0]) << "-" << int(c.tab[1]) << " band " << c.j << (c.high_res ? " high" : " low");
}

// Streams whose grids carry transient envelopes (clicks and bursts in noise, and a chord with clicks)
// decode with ffmpeg without a complaint and at full length, and the ADTS ones with faad without an
// error line and at full length, mono, pair, coupled pair and parametric stereo.
TEST(SbrEncEnvelope, StreamsWithTransientEnvelopesDecode) {
  struct row {
    int rate, channels, bitrate, object_type, stereo_mode;
    char transport;
  } rows[] = {
      {48000, 1, 32000, 1, 0, 't'}, {44100, 2, 48000, 1, 0, 't'}, {48000, 2, 40000, 1, 2, 't'},
      {48000, 2, 32000, 3, 0, 't'}, {32000, 1, 24000, 1, 0, 'l'},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.rate) + " Hz, " + std::to_string(r.channels) + " ch, " + std::to_string(r.bitrate) +
                 " b/s, type " + std::to_string(r.object_type) + ", " + r.transport);
    // the varied sound's clicks (from 2 s) and bursts (from 3 s), 2.5 s of it
    std::vector<int16_t> all = varied_sound(r.rate, 4.5, 99);
    std::vector<int16_t> pcm(all.begin() + 2 * 2 * r.rate, all.end());
    int shortened = 0;
    encode_he(pcm, r.rate, r.channels, r.bitrate, r.transport, r.object_type, r.stereo_mode, 0,
              [&](const aacenc::sbr_enc& enc) {
                const aacenc::sbr_frame_info& fi = enc.ch[0].fgen.info;
                shortened += fi.tran_env >= 1 && fi.borders[fi.tran_env] - fi.borders[fi.tran_env - 1] >= 2;
              });
    he_stream e = encode_he(pcm, r.rate, r.channels, r.bitrate, r.transport, r.object_type, r.stereo_mode);
    EXPECT_GE(shortened, 5);
    std::string path = temp_dir() + "/transients_" + std::to_string(r.rate) + "_" + std::to_string(r.channels) + "_" +
                       std::to_string(r.object_type) + (r.transport == 't' ? ".aac" : ".loas");
    write_file(path, e.bytes.data(), e.bytes.size());
    const int out_channels = r.object_type == 3 ? 2 : r.channels;
    std::vector<int16_t> got = ffmpeg_pcm(path, out_channels);
    EXPECT_GE(got.size(), static_cast<size_t>(out_channels) * (e.frame_bits.size() - 2) * 2048);
    if (r.transport == 't') faad_pcm(path, e.frame_bits.size());
  }
}

// The marks the detectors get: a transient before the frame's last border marks this frame, one at or
// beyond it the next frame (which is then marked whatever it holds).
TEST(SbrEncTools, TransientMarksByTheTransientsSlot) {
  static aacenc::sbr_channel ch;
  struct row {
    int32_t pos, flag;
    int32_t this_frame, next_frame;
  } frames[] = {
      {0, 0, 0, 0},    // steady: FIXFIX
      {10, 1, 1, 0},   // slot 14, before the border 16
      {0, 0, 0, 0},    // VARFIX after it: nothing carried
      {0, 0, 0, 0},    //
      {15, 1, 0, 1},   // slot 19, the FIXVAR frame's last border
      {0, 0, 1, 0},    // carried into the VARFIX frame after it
      {0, 0, 0, 0},
  };
  aacenc::sbr_frame_gen_open(&ch.fgen, 1, 2, 0, 16, 1);
  ch.tran_mark_next = 0;
  int f = 0;
  for (const row& r : frames) {
    int32_t result[2] = {r.pos, r.flag};
    const aacenc::sbr_frame_info* fi = aacenc::sbr_frame_gen(&ch.fgen, result);
    int32_t mark_this = -1, mark_next = -1;
    aacenc::sbr_transient_marks(&ch, result, &mark_this, &mark_next);
    EXPECT_EQ(mark_this, r.this_frame) << "frame " << f << ", last border " << fi->borders[fi->n_env];
    EXPECT_EQ(mark_next, r.next_frame) << "frame " << f;
    ++f;
  }
}

// A largest payload too small for the core's share and the SBR payload together drops the SBR
// payload, and no frame passes the limit; a generous one keeps every payload.
TEST(SbrEncPayload, MaxPayloadBitsDropsTheSbrPayloadFirst) {
  std::vector<int16_t> pcm = noise_pairs(48000, 1.0, 1.0);
  for (int limit : {65528, 2000, 1200}) {
    aacenc_handle h{};
    uint8_t* base =
        reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(work_memory().data()) + 15) & ~uintptr_t{15});
    h.inst = reinterpret_cast<aacenc::aacenc_instance*>(base);
    static std::vector<uint8_t> a4(4096), a16(16384);
    h.area4k = a4.data();
    h.area16k = a16.data();
    ASSERT_EQ(aacenc_init(&h, 48000, 1, 32000, 1, 0, 1, 1), 0);
    std::vector<uint8_t> out(AU_AACENC_OUT_BUF_SIZE);
    int frames = static_cast<int>(pcm.size() / 2 / AU_AACENC_SBR_FRAME_SAMPLES), too_big = 0;
    for (int f = 0; f < frames; ++f) {
      aac_out_desc d{out.data(), static_cast<uint32_t>(out.size()), 0, 0};
      int r = aacenc_encode(&h, pcm.data() + f * 2 * AU_AACENC_SBR_FRAME_SAMPLES, &d, 0, limit);
      if (r == 0 && d.end_bit - d.start_bit > static_cast<uint32_t>(limit)) ++too_big;
    }
    EXPECT_EQ(too_big, 0) << limit;
    if (limit == 65528) {
      EXPECT_EQ(h.inst->sbr_dropped, 0);
    } else {
      EXPECT_GT(h.inst->sbr_dropped, 0) << limit;
    }
  }
}

// The integer analysis bank against the same bank in double precision (prototype taps and modulation
// exact): full-scale noise, noise 40 dB down and a quiet tone keep the 16-bit output's precision by
// the block exponent (the input's headroom, at most 15 bits, less the bank's 6 bits of gain).
TEST(SbrEncAnalysis, TheBankTracksADoubleReferenceAtEveryLevel) {
  static aacenc::sbr_enc enc;
  static aacenc::sbr_area area;
  static aacenc::sbr_qmf_scratch q;
  struct row {
    double amplitude;
    int tone;   // 0 noise, else a sine at this frequency (48 kHz)
    int32_t exp;
    double min_snr;
  } rows[] = {
      {32000, 0, -6, 70},
      {320, 0, 0, 66},
      {40, 2500, 3, 66},
      {0, 0, 9, 0},
  };
  std::vector<double> w(640);
  for (int i = 0; i < 640; ++i) w[i] = sbr::sbr_qmf_window[i] / 32768.0;
  const double pi = 3.14159265358979323846;
  for (const row& r : rows) {
    aacenc::sbr_config cfg;
    aacenc::sbr_config_defaults(&cfg, 2, 1024);
    aacenc::sbr_config_adjust(&cfg, 32000, 1, 24000, 8, 24000, 0, 0, 0, 0, 1000);
    int32_t bw = 0;
    ASSERT_EQ(aacenc::sbr_enc_open(&enc, &cfg, &bw, &area), 0);
    std::vector<int16_t> pcm(2 * 2048);
    lcg rng{9};
    for (int i = 0; i < 2048; ++i)
      pcm[2 * i] = static_cast<int16_t>(
          std::lround(r.tone ? r.amplitude * std::sin(2 * pi * r.tone * i / 48000.0) : r.amplitude * rng.next()));
    aacenc::sbr_qmf_analysis(&enc, 0, &q, pcm.data(), 2);
    EXPECT_EQ(q.exp, r.exp) << r.amplitude;
    // the bank sees the held pairs (silence after open) and then the input, after an empty delay line
    std::vector<double> seq(576 + aacenc::SBR_DELAY_PAIRS, 0.0);
    for (int i = 0; i < 2048 - aacenc::SBR_DELAY_PAIRS; ++i) seq.push_back(pcm[2 * i]);
    double sig = 0, err = 0;
    for (int l = 0; l < aacenc::SBR_COLS; ++l) {
      double u[128] = {};
      for (int n = 0; n < 640; ++n) u[n % 128] += seq[576 + 64 * (l + 1) - 1 - n] * w[n];
      for (int k = 0; k < aacenc::SBR_QMF_BANDS; ++k) {
        double re = 0, im = 0;
        for (int n = 0; n < 128; ++n) {
          re += u[n] * std::cos(pi * (k + 0.5) * (2 * n - 0.5) / 128);
          im += u[n] * std::sin(pi * (k + 0.5) * (2 * n - 0.5) / 128);
        }
        double gr = std::ldexp(q.re[l][k], -q.exp), gi = std::ldexp(q.im[l][k], -q.exp);
        sig += re * re + im * im;
        err += (gr - re) * (gr - re) + (gi - im) * (gi - im);
      }
    }
    if (r.amplitude == 0) {
      EXPECT_EQ(sig, 0);
      EXPECT_EQ(err, 0);
    } else {
      EXPECT_GE(10 * std::log10(sig / err), r.min_snr) << r.amplitude;
    }
  }
}

// The bank's AVX2 modulation against the portable one, value for value: frames of noise from a few bits to
// full scale, a full-scale square and the extremes alternating, through a fresh bank each, every column's
// bands, the block exponent and the delay line the next frame starts from the same.
TEST(SbrEncAnalysis, TheVectorFormGivesThePortableValues) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "the host runs the portable form only";
  static aacenc::sbr_enc enc[2];
  static aacenc::sbr_area area[2];
  static aacenc::sbr_qmf_scratch q[2];
  std::mt19937 rng(7);
  aacenc::sbr_config cfg;
  aacenc::sbr_config_defaults(&cfg, 2, 1024);
  aacenc::sbr_config_adjust(&cfg, 32000, 1, 24000, 8, 24000, 0, 0, 0, 0, 1000);
  for (int kind = 0; kind < 6; ++kind) {
    SCOPED_TRACE("kind " + std::to_string(kind));
    for (int form = 0; form < 2; ++form) {
      int32_t bw = 0;
      ASSERT_EQ(aacenc::sbr_enc_open(&enc[form], &cfg, &bw, &area[form]), 0);
    }
    for (int f = 0; f < 4; ++f) {
      std::vector<int16_t> pcm(2 * 2048);
      const int bits_of[4] = {2, 6, 11, 16};
      const int bits = kind < 4 ? bits_of[kind] : 16;
      for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = kind == 4   ? static_cast<int16_t>((i / 64) % 2 ? 32767 : -32768)
                 : kind == 5 ? static_cast<int16_t>(i % 2 ? 32767 : -32768)
                             : static_cast<int16_t>(static_cast<int32_t>(rng() >> (32 - bits)) - (1 << (bits - 1)));
      for (int form = 0; form < 2; ++form) {
        aacenc::sbrenc_select_portable(form == 1);
        aacenc::sbr_qmf_analysis(&enc[form], 0, &q[form], pcm.data(), 2);
      }
      aacenc::sbrenc_select_portable(false);
      EXPECT_EQ(q[0].exp, q[1].exp) << "frame " << f;
      EXPECT_EQ(std::memcmp(q[0].re, q[1].re, sizeof(q[0].re)), 0) << "frame " << f;
      EXPECT_EQ(std::memcmp(q[0].im, q[1].im, sizeof(q[0].im)), 0) << "frame " << f;
      EXPECT_EQ(std::memcmp(enc[0].ch[0].qmf_state, enc[1].ch[0].qmf_state, sizeof(enc[0].ch[0].qmf_state)), 0)
          << "frame " << f;
    }
  }
  EXPECT_TRUE(aacenc::sbrenc_avx2);
}

namespace {

// The covariance-method quota P / (E - P) of one channel's 16 columns in double precision.
double reference_quota(const std::vector<std::complex<double>>& x) {
  auto phi = [&](int i, int j) {
    std::complex<double> s = 0;
    for (int n = 2; n < 16; ++n) s += x[n - i] * std::conj(x[n - j]);
    return s;
  };
  double e = phi(0, 0).real(), p11 = phi(1, 1).real(), p22 = phi(2, 2).real();
  std::complex<double> p01 = phi(0, 1), p02 = phi(0, 2), p12 = phi(1, 2);
  double det = p11 * p22 - std::norm(p12);
  double p =
      det > 0
          ? ((p01 * p22 - p02 * std::conj(p12)) * std::conj(p01) + (p02 * p11 - p01 * p12) * std::conj(p02)).real() /
                det
          : std::norm(p01) / p11;
  return p / (e - p);
}

}   // namespace

// Quotas in Q11 by the covariance method: a steady tone is all predicted, noise little, a decaying
// rotating resonance in between; the integer form follows the double one within 1% where the ratio is
// moderate; silence and a window too weak to judge give 0.
TEST(SbrEncAnalysis, TonalityQuotasByTheCovarianceMethod) {
  static int16_t re[16][aacenc::SBR_QMF_BANDS], im[16][aacenc::SBR_QMF_BANDS];
  struct row {
    const char* name;
    double amplitude;
    int kind;   // 0 tone, 1 noise, 2 resonance
  } rows[] = {{"tone", 12000, 0},
              {"noise", 8000, 1},
              {"quiet noise", 60, 1},
              {"resonance", 9000, 2},
              {"quiet resonance", 200, 2}};
  lcg rng{3};
  for (const row& r : rows) {
    std::vector<std::complex<double>> x(16);
    std::complex<double> state = r.amplitude;
    for (int n = 0; n < 16; ++n) {
      std::complex<double> v;
      if (r.kind == 0) v = std::polar(r.amplitude, 0.7 * n);
      if (r.kind == 1) v = {r.amplitude * rng.next(), r.amplitude * rng.next()};
      if (r.kind == 2) {
        state = state * std::polar(0.8, 1.1) +
                std::complex<double>(0.5 * r.amplitude * rng.next(), 0.5 * r.amplitude * rng.next());
        v = state;
      }
      x[n] = {std::round(v.real()), std::round(v.imag())};
      re[n][5] = static_cast<int16_t>(x[n].real());
      im[n][5] = static_cast<int16_t>(x[n].imag());
    }
    int64_t energy = 0;
    int32_t q = aacenc::sbr_tonality_quota(re, im, 5, &energy);
    double want = reference_quota(x);
    if (r.kind == 0) {
      EXPECT_GT(q, 2048 * 10000) << r.name;
    } else {
      EXPECT_NEAR(q / 2048.0, want, 0.01 * want + 1.0 / 2048) << r.name;
    }
    double e = 0;
    for (int n = 2; n < 16; ++n) e += std::norm(x[n]);
    EXPECT_EQ(energy, static_cast<int64_t>(e)) << r.name;
  }
  for (int amplitude : {0, 1, 2}) {
    for (int n = 0; n < 16; ++n) {
      re[n][5] = static_cast<int16_t>(n % 2 ? amplitude : -amplitude);
      im[n][5] = static_cast<int16_t>(amplitude);
    }
    int64_t energy = 0;
    EXPECT_EQ(aacenc::sbr_tonality_quota(re, im, 5, &energy), 0) << amplitude;
  }
}

// The SBR encoder alone for 48000 Hz mono at 32000 bit/s, opened and primed with its silent frame.
void open_mono_48k(aacenc::sbr_enc* enc, aacenc::sbr_area* area, aacenc::sbr_qmf_scratch* scratch) {
  aacenc::sbr_config cfg;
  aacenc::sbr_config_defaults(&cfg, 2, 1024);
  aacenc::sbr_config_adjust(&cfg, 32000, 1, 24000, 8, 24000, 0, 0, 0, 0, 1000);
  int32_t bw = 0;
  ASSERT_EQ(aacenc::sbr_enc_open(enc, &cfg, &bw, area), 0);
  aacenc::sbr_enc_prime(enc, scratch);
}

// The inverse-filtering levels describe the frame the payload codes: analysis frame n (input samples
// 2048 n - 768 onwards, QMF column l ending at 2048 n - 768 + 64 (l + 1)) codes its slot rows 0-15,
// the second half of frame n - 1 and its own first half, which this encoder codes behind its input.
// Noise that turns into steady tones in the second half of an analysis frame changes the levels in the
// next frame, whose coded rows begin with that half and are tones in the rest: not a frame later.
TEST(SbrEncAnalysis, InverseFilteringFollowsTheCodedFrame) {
  static aacenc::sbr_enc enc;
  static aacenc::sbr_area area;
  static aacenc::sbr_qmf_scratch scratch;
  const double pi = 3.14159265358979323846;
  struct row {
    int start;   // first sample of the tones
    int frame;   // the first frame whose coded rows hold them
  } rows[] = {
      {2048 * 12 - 1472, 12},   // column 20 of frame 11
      {2048 * 12 - 1600, 12},   // column 18
      {2048 * 12 + 600, 13},    // column 21 of frame 12
  };
  const std::vector<int16_t> noise = noise_pairs(48000, 0.6, 1.0);
  auto levels_of = [&](const std::vector<int16_t>& in) {
    open_mono_48k(&enc, &area, &scratch);
    uint8_t payload[aacenc::SBR_PAYLOAD_BYTES];
    std::vector<std::string> levels;
    for (int f = 0; f < 14; ++f) {
      int bytes = 0;
      aacenc::sbr_enc_frame(&enc, in.data() + f * 4096, 2, &bytes, payload, 0, &scratch);
      std::string l;
      for (int b = 0; b < enc.ch[0].invf.n_bands; ++b) l += static_cast<char>('0' + enc.ch[0].invf_mode[b]);
      levels.push_back(l);
    }
    return levels;
  };
  const std::vector<std::string> steady = levels_of(noise);
  for (const row& r : rows) {
    std::vector<int16_t> pcm = noise;
    for (size_t i = static_cast<size_t>(r.start); i < pcm.size() / 2; ++i) {
      double v = 0;
      for (int j = 1; j <= 30; ++j) v += 0.03 * std::sin(2 * pi * 375.0 * j * static_cast<double>(i) / 48000 + j);
      pcm[2 * i] = pcm[2 * i + 1] = static_cast<int16_t>(std::lround(32767 * v));
    }
    const std::vector<std::string> changed = levels_of(pcm);
    int first = -1;
    for (int f = 0; f < 14 && first < 0; ++f)
      if (changed[f] != steady[f]) first = f;
    EXPECT_EQ(first, r.frame) << r.start << ": noise " << steady[r.frame] << ", tones " << changed[r.frame] << " then "
                              << changed[r.frame + 1];
  }
}

// Through the whole integer chain (bank, slot energies, detector): steady noise keeps FIXFIX frames, at
// a loud and at a quiet level, and a burst 30 dB up in it gives a FIXVAR frame, then VARFIX.
TEST(SbrEncAnalysis, ABurstInSteadyNoiseIsATransient) {
  static aacenc::sbr_enc enc;
  static aacenc::sbr_area area;
  static aacenc::sbr_qmf_scratch scratch;
  for (double level : {0.5, 0.005}) {
    for (int burst = 0; burst < 2; ++burst) {
      open_mono_48k(&enc, &area, &scratch);
      std::vector<int16_t> pcm = noise_pairs(48000, 1.0, level);
      const size_t at = 2048 * 12 + 1000;
      for (size_t i = at; burst && i < at + 200; ++i)
        pcm[2 * i] = static_cast<int16_t>(std::clamp(pcm[2 * i] * 31, -32768, 32767));
      uint8_t payload[aacenc::SBR_PAYLOAD_BYTES];
      std::string classes;
      for (int f = 0; f < 20; ++f) {
        int bytes = 0;
        aacenc::sbr_enc_frame(&enc, pcm.data() + f * 4096, 2, &bytes, payload, 0, &scratch);
        const aacenc::sbr_frame_gen_state& g = enc.ch[0].fgen;
        classes += static_cast<char>('0' + g.grid.frame_class);
        if (!burst && f >= 2) {
          EXPECT_EQ(g.grid.frame_class, aacenc::FIXFIX) << level << " frame " << f;
        }
      }
      if (burst) {
        EXPECT_NE(classes.find("12"), std::string::npos) << level << ": " << classes;
      }
    }
  }
}

// With the configuration's CRC flag every payload is of type 14 with the CRC-10 of its data after the
// check word, as our decoder's check computes it; ffmpeg and faad decode the streams without a complaint
// (neither checks the word) and our decoder, which refuses a payload whose word is wrong, plays the
// upper band from them.
TEST(SbrEncPayload, CrcPayloadsCarryTheWordTheDecoderChecks) {
  static aacenc::sbr_enc enc;
  static aacenc::sbr_area area;
  static aacenc::sbr_qmf_scratch scratch;
  for (int channels = 1; channels <= 2; ++channels) {
    aacenc::sbr_config cfg;
    ASSERT_EQ(aacenc::sbr_config_defaults(&cfg, 2, 1024), 0);
    ASSERT_EQ(aacenc::sbr_config_adjust(&cfg, 24000 * channels + 8000, channels, 24000, 8, 24000, 0, 0, 0, 0, 1000), 1);
    cfg.crc = 1;
    int32_t bw = 0;
    ASSERT_EQ(aacenc::sbr_enc_open(&enc, &cfg, &bw, &area), 0);
    aacenc::sbr_enc_prime(&enc, &scratch);
    std::vector<int16_t> pcm = noise_pairs(48000, 0.5, 0.7);
    uint8_t payload[aacenc::SBR_PAYLOAD_BYTES];
    for (int f = 0; f < 10; ++f) {
      int bytes = 0;
      aacenc::sbr_enc_frame(&enc, pcm.data() + (f % 5) * 4096, 2, &bytes, payload, 0, &scratch);
      ASSERT_GT(bytes, 2);
      EXPECT_EQ(payload[0] >> 4, aacenc::SBR_EXT_TYPE_CRC);
      aacdec_bitstream_t br;
      aacdec_br_init_count(&br, payload, static_cast<uint32_t>(bytes), bytes * 8);
      aacdec_getbits(&br, 4);
      uint32_t word = aacdec_getbits(&br, 10);
      EXPECT_EQ(sbrdec::crc10(&br, bytes * 8 - 14), word) << channels << " channels, frame " << f;
      payload[bytes - 1] ^= 0x10;
      EXPECT_NE(aacenc::sbr_crc10(payload, 14, bytes * 8 - 14), word);
    }
  }
  aacenc::sbr_config cfg;
  aacenc::sbr_config_defaults(&cfg, 2, 1024);
  aacenc::sbr_config_adjust(&cfg, 48000, 2, 24000, 8, 24000, 0, 0, 0, 0, 1000);
  int32_t bw = 0;
  EXPECT_EQ(aacenc::sbr_enc_open(&enc, &cfg, &bw, nullptr), 2);

  for (const he_case& c :
       {he_case{48000, 1, 32000, 't'}, he_case{44100, 2, 48000, 't'}, he_case{48000, 2, 64000, 'l'}}) {
    std::vector<int16_t> pcm = noise_pairs(c.rate, 1.0, c.channels == 2 ? 0.5 : 1.0);
    he_stream e = encode_he(pcm, c.rate, c.channels, c.bitrate, c.transport, 1, 0, 1);
    std::string path = temp_dir() + "/crc_" + he_name(c) + (c.transport == 't' ? ".aac" : ".loas");
    write_file(path, e.bytes.data(), e.bytes.size());
    std::vector<int16_t> got = ffmpeg_pcm(path, c.channels);
    EXPECT_GE(got.size(), static_cast<size_t>(c.channels) * (e.frame_bits.size() - 2) * 2048) << path;
    if (c.transport == 't') faad_pcm(path, e.frame_bits.size());
    aacdec_test::decode_result_t r =
        aacdec_test::decode_stream(e.bytes, c.transport == 't' ? AACDEC_FORMAT_ADTS : AACDEC_FORMAT_LATM, c.channels);
    EXPECT_EQ(r.frames, static_cast<int>(e.frame_bits.size()));
    for (int32_t err : r.errors) EXPECT_EQ(err, 0);
    EXPECT_EQ(r.rate, c.rate);
    band_levels in = third_octaves(pcm, 2, 0, c.rate, 8192);
    band_levels out = third_octaves(r.pcm, c.channels, 0, c.rate, 8192);
    int upper = 0;
    for (size_t b = 0; b < out.level.size(); ++b) {
      double lo = out.centre[b] * std::pow(2.0, -1 / 6.0), hi = out.centre[b] * std::pow(2.0, 1 / 6.0);
      if (lo < e.crossover || hi > e.stop_hz) continue;
      EXPECT_NEAR(out.level[b], in.level[b], 3.0) << path << " " << out.centre[b] << " Hz";
      ++upper;
    }
    EXPECT_GE(upper, 2) << path;
  }
}

TEST(SbrEncDownsampler, UnityAtDcStopsAboveTheNewNyquistAndRefusesOtherRatios) {
  aacenc::aac_ds2 ds;
  EXPECT_EQ(aacenc::aac_ds2_init(&ds, 48000, 32000), -1);
  EXPECT_EQ(aacenc::aac_ds2_init(&ds, 44100, 22000), -1);
  ASSERT_EQ(aacenc::aac_ds2_init(&ds, 48000, 24000), 0);
  std::vector<int16_t> in(2 * 2048), out(2 * 1024);
  for (int i = 0; i < 2048; ++i) in[2 * i] = 10000;
  aacenc::aac_ds2_run(&ds, in.data(), out.data(), 2, 2048);
  EXPECT_NEAR(out[2 * 1000], 10000, 100);   // the filter's gain at DC is 1.007
  // 18 kHz at 48 kHz lies far above the 12 kHz of the halved rate
  ASSERT_EQ(aacenc::aac_ds2_init(&ds, 48000, 24000), 0);
  for (int i = 0; i < 2048; ++i)
    in[2 * i] = static_cast<int16_t>(10000 * std::sin(2 * 3.14159265358979 * 18000 * i / 48000));
  aacenc::aac_ds2_run(&ds, in.data(), out.data(), 2, 2048);
  double peak = 0;
  for (int i = 100; i < 1024; ++i) peak = std::max(peak, std::fabs(static_cast<double>(out[2 * i])));
  EXPECT_LT(peak, 10000 * 0.01);   // at least 40 dB down
}

TEST(SbrEncSetup, HeaderPeriodInFrames) {
  struct row {
    int rate, frames;
  };
  for (row r : {row{48000, 23}, row{44100, 21}, row{32000, 15}})
    EXPECT_EQ(aacenc::sbr_header_period(1000, r.rate, 2048), r.frames) << r.rate;
  EXPECT_EQ(aacenc::sbr_header_period(0, 48000, 2048), 0);
  EXPECT_EQ(aacenc::sbr_header_period(10, 48000, 2048), 1);
}

// The header goes out in the first frame and then every period-th frame.
TEST(SbrEncSetup, HeaderRepeatsEveryPeriod) {
  static aacenc::sbr_enc enc;
  static aacenc::sbr_area area;
  aacenc::sbr_config cfg;
  ASSERT_EQ(aacenc::sbr_config_defaults(&cfg, 2, 1024), 0);
  ASSERT_EQ(aacenc::sbr_config_adjust(&cfg, 32000, 1, 24000, 8, 24000, 0, 0, 0, 0, 1000), 1);
  int32_t bw = 0;
  ASSERT_EQ(aacenc::sbr_enc_open(&enc, &cfg, &bw, &area), 0);
  std::vector<int16_t> pcm = noise_pairs(48000, 1.0, 1.0);
  std::vector<int> with_header;
  uint8_t payload[aacenc::SBR_PAYLOAD_BYTES];
  static aacenc::sbr_qmf_scratch scratch;
  aacenc::sbr_enc_prime(&enc, &scratch);
  for (int f = 0; f < 47; ++f) {
    int bytes = 0;
    aacenc::sbr_enc_frame(&enc, pcm.data() + (f % 20) * 4096, 2, &bytes, payload, 0, &scratch);
    ASSERT_GT(bytes, 0);
    EXPECT_EQ(payload[0] >> 4, aacenc::SBR_EXT_TYPE);
    if (payload[0] & 0x08) with_header.push_back(f);   // bs_header_flag follows the extension type
  }
  EXPECT_EQ(with_header, (std::vector<int>{0, 23, 46}));
}

TEST(SbrEncSetup, TuningRowsAndRefusals) {
  struct row {
    int bitrate, channels, core;
    int start, stop, noise_bands, stereo_mode, freq_scale;
  };
  const row rows[] = {
      {20000, 1, 24000, 4, 8, 2, 0, 2}, {24000, 1, 24000, 7, 8, 2, 0, 2},   {30000, 1, 24000, 10, 8, 2, 0, 2},
      {34000, 2, 22050, 7, 8, 2, 3, 2}, {64000, 2, 22050, 14, 12, 3, 1, 1}, {26000, 2, 24000, 5, 6, 1, 3, 3},
      {30000, 2, 24000, 7, 8, 2, 3, 2}, {48000, 2, 24000, 12, 8, 3, 3, 2},
  };
  for (const row& r : rows) {
    aacenc::sbr_config cfg;
    ASSERT_EQ(aacenc::sbr_config_defaults(&cfg, 2, 1024), 0);
    ASSERT_EQ(aacenc::sbr_config_adjust(&cfg, r.bitrate, r.channels, r.core, 8, 24000, 0, 0, 0, 0, 1000), 1);
    EXPECT_EQ(cfg.start_freq, r.start) << r.bitrate;
    EXPECT_EQ(cfg.stop_freq, r.stop) << r.bitrate;
    EXPECT_EQ(cfg.noise_bands, r.noise_bands) << r.bitrate;
    EXPECT_EQ(cfg.stereo_mode, r.stereo_mode) << r.bitrate;
    EXPECT_EQ(cfg.freq_scale, r.freq_scale) << r.bitrate;
  }
  aacenc::sbr_config cfg;
  EXPECT_EQ(aacenc::sbr_config_defaults(&cfg, 1, 1024), 1);
  EXPECT_EQ(aacenc::sbr_config_defaults(&cfg, 2, 960), 1);
  EXPECT_EQ(aacenc::sbr_tuning_index(7000, 1, 24000), -1);
  EXPECT_EQ(aacenc::sbr_tuning_index(32000, 1, 12345), -1);
  int32_t core = 0;
  EXPECT_EQ(aacenc::sbr_setting_available(32000, 0, 1, 24000, &core), 0);
  EXPECT_EQ(aacenc::sbr_setting_available(32000, 0, 1, 48000, &core), 1);
  EXPECT_EQ(core, 24000);
  // parametric coding goes off below 16000 bit/s mono and 20000 stereo
  aacenc::sbr_config_defaults(&cfg, 2, 1024);
  aacenc::sbr_config_adjust(&cfg, 14000, 1, 16000, 8, 24000, 0, 0, 0, 0, 1000);
  EXPECT_EQ(cfg.parametric_coding, 0);
  aacenc::sbr_config_defaults(&cfg, 2, 1024);
  aacenc::sbr_config_adjust(&cfg, 20000, 1, 16000, 8, 24000, 0, 0, 0, 0, 1000);
  EXPECT_EQ(cfg.parametric_coding, 1);
  // SBR needs a tuning row for the core rate and the bit rate
  EXPECT_EQ(aacenc_check_params(24000, 1, 32000, 1), 3);
}

// Every tuning row gives band tables the standard accepts, at every rate the encoder runs SBR at,
// and a span beyond the rate's limit is refused.
TEST(SbrEncSetup, EveryRowOpensAndWideSpansAreRefused) {
  static aacenc::sbr_enc enc;
  static aacenc::sbr_area area;
  int opened = 0;
  for (int i = 0; aacenc::sbr_tuning_row_at(i) != nullptr; ++i) {
    const aacenc::sbr_tuning_row& r = *aacenc::sbr_tuning_row_at(i);
    aacenc::sbr_config cfg;
    aacenc::sbr_config_defaults(&cfg, 2, 1024);
    ASSERT_EQ(aacenc::sbr_config_adjust(&cfg, r.from, r.channels, r.rate, 8, 24000, 0, 0, 0, 0, 1000), 1);
    int32_t bw = 0;
    ASSERT_EQ(aacenc::sbr_enc_open(&enc, &cfg, &bw, &area), 0) << "row " << i;
    EXPECT_GE(bw, 3000);
    EXPECT_LT(bw, r.rate / 2);
    EXPECT_GE(enc.ft.n_noise, 1);
    EXPECT_LE(enc.ft.n_noise, 5);
    // the noise-floor estimator forms the noise bands the decoder derives from the header
    for (int c = 0; c < enc.channels; ++c) {
      ASSERT_EQ(enc.ch[c].nf.n_bands, enc.ft.n_noise) << "row " << i;
      for (int b = 0; b <= enc.ft.n_noise; ++b) EXPECT_EQ(enc.ch[c].nf.borders[b], enc.ft.noise[b]) << "row " << i;
    }
    EXPECT_EQ(enc.ft.high[0], enc.ft.kx);
    EXPECT_EQ(enc.ft.low[enc.ft.n_low], enc.ft.high[enc.ft.n_high]);
    ++opened;
  }
  EXPECT_GT(opened, 50);
  aacenc::sbr_header_data h{};
  h.freq_scale = 0;
  h.alter_scale = 1;
  h.noise_bands = 2;
  h.start_freq = 0;
  h.stop_freq = 14;   // 2 x k0
  aacenc::sbr_freq_tables ft;
  EXPECT_EQ(aacenc::sbr_freq_tables_build(&ft, &h, 48000), 0);
  h.stop_freq = 13;   // k2 = 64, k0 = 7: a span of 57 bands
  EXPECT_EQ(aacenc::sbr_freq_tables_build(&ft, &h, 48000), 1);
  EXPECT_EQ(aacenc::sbr_freq_tables_build(&ft, &h, 32000), 1);
  h.xover_band = 7;   // beyond the master table of a narrow span
  h.stop_freq = 0;
  h.start_freq = 15;
  EXPECT_EQ(aacenc::sbr_freq_tables_build(&ft, &h, 48000), 1);
}

}   // namespace

namespace {

// The first envelope of each of 40 frames of steady noise through the SBR encoder alone (a header, which
// always goes in frequency direction, every 23 frames): 1 where it went in time direction.
std::string first_envelope_directions(int32_t base, int32_t inc, int32_t channels, int32_t bitrate) {
  static aacenc::sbr_enc enc;
  static aacenc::sbr_area area;
  aacenc::sbr_config cfg;
  aacenc::sbr_config_defaults(&cfg, 2, 1024);
  aacenc::sbr_config_adjust(&cfg, bitrate, channels, 24000, 8, 24000, 0, 0, 0, 0, 1000);
  cfg.dt_weight_base = base;
  cfg.dt_weight_inc = inc;
  int32_t bw = 0;
  if (aacenc::sbr_enc_open(&enc, &cfg, &bw, &area) != 0) return "refused";
  std::vector<int16_t> pcm = noise_pairs(48000, 2.0, 0.3);
  static aacenc::sbr_qmf_scratch scratch;
  aacenc::sbr_enc_prime(&enc, &scratch);
  uint8_t payload[aacenc::SBR_PAYLOAD_BYTES];
  std::string dirs;
  for (int f = 0; f < 40; ++f) {
    int bytes = 0;
    aacenc::sbr_enc_frame(&enc, pcm.data() + f * 4096, 2, &bytes, payload, 0, &scratch);
    bool dt = false;
    for (int c = 0; c < channels; ++c) dt = dt || enc.ch[c].cd.dt_env[0] != 0;
    dirs += dt ? '1' : '0';
  }
  return dirs;
}

}   // namespace

size_t longest_run(const std::string& dirs) {
  size_t best = 0, run = 0;
  for (char c : dirs) {
    run = c == '1' ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

// On steady noise a frame's first envelope would go in time direction frame after frame (the plain
// fewer-bits rule, weights 0); with the weights 1 + 0.3 + 0.3 n it still does where it saves enough,
// but each run ends soon, in mono and in a pair.
TEST(SbrEncCoding, FirstEnvelopeGoesInTimeDirectionInShortRunsOnly) {
  for (int32_t ch : {1, 2}) {
    std::string plain = first_envelope_directions(0, 0, ch, ch * 32000);
    std::string weighted = first_envelope_directions(9830, 9830, ch, ch * 32000);
    EXPECT_GE(longest_run(plain), 10u) << ch << " " << plain;
    EXPECT_LE(longest_run(weighted), 3u) << ch << " " << weighted;
    EXPECT_GE(std::count(weighted.begin(), weighted.end(), '1'), 5) << ch << " " << weighted;
  }
}
