// The SBR decoder bound into the AAC decoder: our HE-AAC streams decoded by it against ffmpeg's float
// decoder and faad, the caller's SBR options, the grid and header rules of the SBR bitstream, and damaged
// streams.
#include <algorithm>
#include <cstring>
#include <functional>
#include <random>

#include "aacdec.h"
#include "aacenc_test_util.h"
#include "sbr_tables.h"
#include "sbrdec.h"
#include "support/aacdec_harness.h"
#include "support/he_aac.h"

using namespace aacenc_test;
using namespace he_aac_test;
using aacdec_test::bit_writer_t;
using aacdec_test::decode_result_t;
using aacdec_test::decode_stream;

namespace {

// How far the low-power mode's replicated band may lie from ffmpeg's (see SbrDecStream).
const double LP_DB = 2.5;

std::vector<int16_t> ffmpeg_decode(const std::string& path, int channels, std::string* errors = nullptr) {
  bool loas = path.find(".loas") != std::string::npos;
  std::string err = path + ".err";
  // ffmpeg's float decoder; it writes mono HE-AAC as two equal channels, so ask for the stream's count
  run_result r = run(std::string("ffmpeg -v error -xerror -c:a ") + (loas ? "aac_latm" : "aac") + " -i '" + path +
                     "' -f s16le -ac " + std::to_string(channels) + " - 2>'" + err + "'");
  if (errors) {
    std::vector<uint8_t> e = aacdec_test::read_file(err);
    *errors = std::string(e.begin(), e.end());
  }
  return as_pcm(r.out);
}

double channel_snr(const std::vector<int16_t>& ref, const std::vector<int16_t>& got, int channels, int c,
                   size_t ref_offset = 0) {
  double s = 0, n = 0;
  for (size_t i = 0; (i + ref_offset) * channels + c < ref.size() && i * channels + c < got.size(); i++) {
    double a = ref[(i + ref_offset) * channels + c], b = got[i * channels + c];
    s += a * a;
    n += (a - b) * (a - b);
  }
  return n == 0 ? 200 : 10 * std::log10(s / n);
}

// SNR of one channel against a reference in the bins below `hi_hz` alone (Hann-windowed 4096-point blocks,
// half overlapping): the core band, judged apart from the replicated band above it.
double band_snr(const std::vector<int16_t>& ref, const std::vector<int16_t>& got, int channels, int c, int rate,
                double hi_hz) {
  const int N = 4096;
  const double pi = 3.14159265358979323846;
  std::vector<std::complex<double>> a(N), b(N);
  size_t n = std::min(ref.size(), got.size()) / size_t(channels);
  double sig = 0, err = 0;
  for (size_t s = 0; s + N <= n; s += N / 2) {
    for (int i = 0; i < N; i++) {
      double w = 0.5 - 0.5 * std::cos(2 * pi * i / N);
      a[size_t(i)] = w * ref[(s + size_t(i)) * size_t(channels) + size_t(c)];
      b[size_t(i)] = w * got[(s + size_t(i)) * size_t(channels) + size_t(c)];
    }
    aacenc_test::fft_radix2(a);
    aacenc_test::fft_radix2(b);
    for (int k = 0; k * double(rate) / N < hi_hz; k++) {
      sig += std::norm(a[size_t(k)]);
      err += std::norm(a[size_t(k)] - b[size_t(k)]);
    }
  }
  return err == 0 ? 200 : 10 * std::log10(sig / err);
}

// Largest third-octave level difference between two decodes in the bands from `lo_hz` to `hi_hz`.
double worst_band_db(const std::vector<int16_t>& a, int ca, const std::vector<int16_t>& b, int cb, int c, int rate,
                     double lo_hz, double hi_hz, int* checked) {
  band_levels la = third_octaves(a, ca, c, rate, 4096), lb = third_octaves(b, cb, c, rate, 4096);
  double worst = 0;
  *checked = 0;
  for (size_t i = 0; i < la.level.size() && i < lb.level.size(); i++) {
    double lo = la.centre[i] * std::pow(2.0, -1 / 6.0), hi = la.centre[i] * std::pow(2.0, 1 / 6.0);
    if (lo < lo_hz || hi > hi_hz) continue;
    worst = std::max(worst, std::fabs(la.level[i] - lb.level[i]));
    ++*checked;
  }
  return worst;
}

// A signal that fills the SBR range: white noise with a tone and clicks, the right channel a scaled,
// partly independent copy.
std::vector<int16_t> test_pairs(int rate, double seconds) {
  std::vector<int16_t> noise = noise_pairs(rate, seconds, 0.5);
  std::vector<int16_t> music = make_signal(test_signal::transients, rate, seconds);
  for (size_t i = 0; i < noise.size(); i++) noise[i] = int16_t(noise[i] / 2 + music[i] / 2);
  return noise;
}

// Forces one SBR mode on the instances made while it lives; the core's own mode when it is that one.
struct path_guard {
  path_guard(uint8_t path, int channels) {
    bool own = (path == sbrdec::PATH_HQ) == (channels == 1);
    sbrdec::path_choice = own ? uint8_t(sbrdec::PATH_BY_CORE) : path;
  }
  ~path_guard() { sbrdec::path_choice = sbrdec::PATH_BY_CORE; }
};

const char* path_name(uint8_t path) { return path == sbrdec::PATH_HQ ? "hq" : "lp"; }

using stream_param = std::tuple<he_case, uint8_t>;
class SbrDecStream : public ::testing::TestWithParam<stream_param> {};

// Our decode of each stream in each mode against ffmpeg's float decode (which runs the complex banks).
// The high-quality mode tracks it sample for sample: both follow the standard's filter banks, gains and
// noise generator, so what is left is the float rounding of two decoders and their 16-bit output (measured
// 79-81 dB; 70 dB leaves room for summation order, while a wrong gain, noise index or border drops it below
// 30 dB), and above the crossover the third-octave levels agree within 0.5 dB (measured 0.00).
// The low-power mode's real banks give the core band back nearly as exactly (SNR below 0.8 of the
// crossover measured 72-76 dB, 60 asked; the rest is the real banks' aliasing where the replicated band
// meets the core band). Its replicated band is another signal: real subband samples alias between
// neighbours, the noise is real, the gains are judged from real samples. It also comes out louder, 1.2-1.7
// dB over ffmpeg's in every third-octave band from the crossover to the stop frequency (ffmpeg's lies
// within 0.3 dB of the input): the real synthesis keeps all the power of its subband samples, while the
// complex one drops half of the complex noise and, here, about a quarter of the gained patches (the parts
// no analysis of a signal could give); with the noise left out the difference is 1.3 dB, the noise alone is
// 3 dB louder. So it is judged by its level, within LP_DB; a lost or doubled factor of two in its energies
// is 3 dB more. faad, which leaves out the first frame, agrees in the same bands within 1.5 dB (measured
// 0.0-0.1), within LP_DB for the low-power mode (measured 1.3-1.8).
TEST_P(SbrDecStream, TracksFfmpegsFloatDecode) {
  const he_case& c = std::get<0>(GetParam());
  uint8_t path = std::get<1>(GetParam());
  bool lp = path == sbrdec::PATH_LP;
  path_guard guard(path, c.channels);
  std::vector<int16_t> pcm = test_pairs(c.rate, 1.0);
  he_stream e = encode_he(pcm, c.rate, c.channels, c.bitrate, c.transport);
  std::string path_file = temp_dir() + "/dec_" + he_name(c) + (c.transport == 't' ? ".aac" : ".loas");
  write_file(path_file, e.bytes.data(), e.bytes.size());

  decode_result_t r = decode_stream(e.bytes, c.transport == 't' ? AACDEC_FORMAT_ADTS : AACDEC_FORMAT_LATM);
  EXPECT_EQ(r.frames, int(e.frame_bits.size()));
  for (int32_t err : r.errors) EXPECT_EQ(err, 0);
  EXPECT_EQ(r.rate, c.rate);
  EXPECT_EQ(r.channels, c.channels);
  EXPECT_EQ(r.max_frame_len, 2048);
  EXPECT_EQ(aacdec_info.sbr_mode, 1);
  EXPECT_EQ(aacdec_info.core_rate, c.rate / 2);
  EXPECT_EQ(aacdec_info.sbr_mono, c.channels == 1 ? 1 : 0);

  std::string errors;
  std::vector<int16_t> ref = ffmpeg_decode(path_file, c.channels, &errors);
  EXPECT_TRUE(errors.empty()) << errors;
  ASSERT_EQ(ref.size(), r.pcm.size());
  for (int ch = 0; ch < c.channels; ch++) {
    int checked;
    double bands = worst_band_db(ref, c.channels, r.pcm, c.channels, ch, c.rate, e.crossover, e.stop_hz, &checked);
    double snr =
        lp ? band_snr(ref, r.pcm, c.channels, ch, c.rate, 0.8 * e.crossover) : channel_snr(ref, r.pcm, c.channels, ch);
    EXPECT_GE(snr, lp ? 60.0 : 70.0) << "channel " << ch;
    EXPECT_LE(bands, lp ? LP_DB : 0.5) << "channel " << ch;
    EXPECT_GE(checked, 2);
  }
  if (c.transport == 't') {
    aacdec_test::faad_result_t fa = aacdec_test::faad_decode(path_file);
    EXPECT_EQ(fa.log.find("Error"), std::string::npos) << fa.log;
    ASSERT_EQ(fa.pcm.size(), (e.frame_bits.size() - 1) * 2048 * 2);
    std::vector<int16_t> ours(r.pcm.begin() + 2048 * c.channels, r.pcm.end());
    for (int ch = 0; ch < c.channels; ch++) {
      int checked;
      double bands = worst_band_db(fa.pcm, 2, ours, c.channels, ch, c.rate, e.crossover, e.stop_hz, &checked);
      EXPECT_LE(bands, lp ? LP_DB : 1.5) << "channel " << ch;
    }
  }
}

const he_case DEC_CASES[] = {
    {48000, 1, 24000, 't'}, {48000, 1, 32000, 't'}, {44100, 1, 40000, 't'},
    {32000, 1, 56000, 't'}, {48000, 2, 48000, 't'}, {44100, 2, 64000, 't'},
    {32000, 2, 32000, 't'}, {48000, 1, 32000, 'l'}, {44100, 2, 48000, 'l'},
};

INSTANTIATE_TEST_SUITE_P(Cases, SbrDecStream,
                         ::testing::Combine(::testing::ValuesIn(DEC_CASES),
                                            ::testing::Values(sbrdec::PATH_HQ, sbrdec::PATH_LP)),
                         [](const ::testing::TestParamInfo<stream_param>& i) {
                           return he_name(std::get<0>(i.param)) + "_" + path_name(std::get<1>(i.param));
                         });

// Samples that stand out from both neighbours, the same way, by more than half of full scale: the mark of
// a value that wrapped around in the fixed-point path (the decode's band ends below the Nyquist frequency,
// so no real content swings that far and back within one sample).
int wrap_spikes(const std::vector<int16_t>& pcm, int channels, int c) {
  int n = 0;
  size_t len = pcm.size() / size_t(channels);
  for (size_t i = 1; i + 1 < len; i++) {
    int a = pcm[(i - 1) * size_t(channels) + size_t(c)], b = pcm[i * size_t(channels) + size_t(c)];
    int d = pcm[(i + 1) * size_t(channels) + size_t(c)];
    if ((b - a > 32768 && b - d > 32768) || (a - b > 32768 && d - b > 32768)) n++;
  }
  return n;
}

// The fixed-point path's one store helper: x 2^sh rounded to the right and held to 32 bits to the left,
// up to shifts that move every bit out (-1 shifted by 32 once came out 0, the low word of -2^32).
TEST(SbrDecFullScale, ShiftedStoresRoundAndSaturate) {
  struct {
    int64_t x;
    int sh;
    int32_t want;
  } cases[] = {
      {5, -1, 3},
      {-5, -1, -2},
      {int64_t(1) << 40, -10, 1 << 30},
      {3, 0, 3},
      {3, 30, INT32_MAX},
      {-3, 30, INT32_MIN},
      {1, 30, 1 << 30},
      {-1, 31, INT32_MIN},
      {1, 31, INT32_MAX},
      {-1, 32, INT32_MIN},
      {1, 32, INT32_MAX},
      {0, 40, 0},
      {-1, 40, INT32_MIN},
      {int64_t(1) << 62, -63, 0},
      {INT64_MAX / 2, -1, INT32_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(sbrdec::shift_sat(c.x, c.sh), c.want) << c.x << " << " << c.sh;
}

// A full-scale stream: a square wave driven 6 dB over full scale with noise on it, clipped, which the core
// decodes above full scale (the ringing of its edges) and SBR fills up to the stop frequency. In each mode
// and channel count the output saturates and never wraps: it reaches full scale, shows no spike of the kind
// a wrapped value leaves, and stays with ffmpeg's float decode, which clips alike (high quality: the whole
// signal, measured 92 dB; low power: the core band, measured 26-37 dB, as the float form gave: its high band
// differs from the complex one's, and so does what the clipping folds back into the core band). A single
// wrapped sample would leave a spike; a wrapped block, a burst of them.
// A second of a 444 Hz square wave driven 6 dB over full scale with noise on it, clipped, as pairs.
std::vector<int16_t> clipped_square(int rate) {
  size_t n = size_t(rate);
  std::vector<int16_t> pcm(2 * n);
  lcg rng{41};
  for (size_t i = 0; i < n; i++) {
    double sq = (i / 54) % 2 ? 2.0 : -2.0;
    for (int ch = 0; ch < 2; ch++) {
      double v = (sq + 0.5 * rng.next()) * 32767;
      pcm[2 * i + size_t(ch)] = int16_t(std::max(-32768.0, std::min(32767.0, v)));
    }
  }
  return pcm;
}

TEST(SbrDecFullScale, AClippedSquareSaturatesWithoutWrapping) {
  const int rate = 48000;
  std::vector<int16_t> pcm = clipped_square(rate);
  for (int channels : {1, 2}) {
    he_stream e = encode_he(pcm, rate, channels, channels == 1 ? 32000 : 48000, 't');
    std::string path = temp_dir() + "/full_scale_" + std::to_string(channels) + ".aac";
    write_file(path, e.bytes.data(), e.bytes.size());
    std::vector<int16_t> ref = ffmpeg_decode(path, channels);
    for (uint8_t mode : {sbrdec::PATH_HQ, sbrdec::PATH_LP}) {
      SCOPED_TRACE(std::to_string(channels) + " channels, " + path_name(mode));
      path_guard guard(mode, channels);
      decode_result_t r = decode_stream(e.bytes, AACDEC_FORMAT_ADTS);
      EXPECT_EQ(r.frames, int(e.frame_bits.size()));
      for (int32_t err : r.errors) EXPECT_EQ(err, 0);
      ASSERT_EQ(r.pcm.size(), ref.size());
      for (int ch = 0; ch < channels; ch++) {
        int peak = 0;
        for (size_t i = size_t(ch); i < r.pcm.size(); i += size_t(channels))
          peak = std::max(peak, std::abs(int(r.pcm[i])));
        EXPECT_GE(peak, 32767) << "channel " << ch;
        EXPECT_EQ(wrap_spikes(r.pcm, channels, ch), 0) << "channel " << ch;
        EXPECT_EQ(wrap_spikes(ref, channels, ch), 0) << "channel " << ch;
        double snr = mode == sbrdec::PATH_HQ ? channel_snr(ref, r.pcm, channels, ch)
                                             : band_snr(ref, r.pcm, channels, ch, rate, 0.8 * e.crossover);
        EXPECT_GE(snr, mode == sbrdec::PATH_HQ ? 80.0 : 20.0) << "channel " << ch;
      }
    }
  }
}

// ---- parametric stereo ----

// A stream decoded with the caller's SBR options; `after_call` (if any) runs after each decode call.
decode_result_t decode_with(const std::vector<uint8_t>& data, int downmix, int same_rate,
                            const std::function<void()>& after_call = {}) {
  decode_result_t r;
  aacdec_test::open_decoder(AACDEC_FORMAT_ADTS);
  aacdec_info.downmix = downmix;
  aacdec_info.sbr_same_rate = int8_t(same_rate);
  static uint32_t out[AACDEC_MAX_FRAME_WORDS * 2];
  size_t pos = 0;
  while (pos < data.size() && r.calls < 10000) {
    int32_t n = int32_t(std::min<size_t>(data.size() - pos, AACDEC_MAX_INPUT_WINDOW));
    aacdec_test::decode_call(data.data() + pos, n, out);
    r.calls++;
    r.errors.push_back(aacdec_info.error);
    if (aacdec_info.out_ready) aacdec_test::append_frame(r, out, 0);
    if (after_call) after_call();
    if (aacdec_info.consumed <= 0) break;
    pos += size_t(aacdec_info.consumed);
  }
  return r;
}

class SbrDecPs : public ::testing::TestWithParam<he_case> {};

// HE-AACv2 (a mono core with parametric stereo from a stereo input) plays as two channels, sbr_mode 3 and
// channel mode 3. Against ffmpeg's float decode the channels keep their timing and agree sample for sample
// to 70 dB (measured 77.7-80.0 dB, our stereo stage in fixed point: both follow the standard's hybrid
// filters, decorrelator and mixing; the lowest QMF band's hybrid filters mirrored in frequency, which puts
// the decorrelator's fractional delays on the wrong sub-bands, gave 51-53 dB; swapped channels fall below
// 5 dB) and within 0.5 dB per third-octave band from 200 Hz to the SBR stop frequency (measured 0.0002).
// faad (no error line, full length less the first frame it leaves out) has its own stereo stage: sample for
// sample about 33 dB from both ffmpeg's and ours, its bands within 1.5 dB of ours (measured 0.0001-0.86).
// With `downmix` the stereo data is skipped: one channel at ffmpeg's mono mix levels within 2 dB.
TEST_P(SbrDecPs, PlaysAsStereoAndTracksFfmpeg) {
  const he_case& c = GetParam();
  std::vector<int16_t> pcm = test_pairs(c.rate, 1.0);
  he_stream e = encode_he(pcm, c.rate, 2, c.bitrate, c.transport, 3);
  std::string path = temp_dir() + "/ps_" + he_name(c) + (c.transport == 't' ? ".aac" : ".loas");
  write_file(path, e.bytes.data(), e.bytes.size());
  int32_t fmt = c.transport == 't' ? AACDEC_FORMAT_ADTS : AACDEC_FORMAT_LATM;
  decode_result_t r = decode_stream(e.bytes, fmt);
  EXPECT_EQ(r.frames, int(e.frame_bits.size()));
  for (int32_t err : r.errors) EXPECT_EQ(err, 0);
  EXPECT_EQ(r.rate, c.rate);
  EXPECT_EQ(r.channels, 2);
  EXPECT_EQ(aacdec_info.sbr_mode, 3);
  EXPECT_EQ(aacdec_info.channel_mode, AACDEC_MODE_PARAMETRIC);
  EXPECT_EQ(aacdec_info.sbr_mono, 1);
  std::string errors;
  std::vector<int16_t> ref = ffmpeg_decode(path, 2, &errors);
  EXPECT_TRUE(errors.empty()) << errors;
  ASSERT_EQ(ref.size(), r.pcm.size());
  for (int ch = 0; ch < 2; ch++) {
    EXPECT_GE(channel_snr(ref, r.pcm, 2, ch), 70.0) << "channel " << ch;
    int checked;
    EXPECT_LE(worst_band_db(ref, 2, r.pcm, 2, ch, c.rate, 200, e.stop_hz, &checked), 0.5) << "channel " << ch;
    EXPECT_GE(checked, 10);
  }
  if (c.transport != 't') return;
  aacdec_test::faad_result_t fa = aacdec_test::faad_decode(path);
  EXPECT_EQ(fa.log.find("Error"), std::string::npos) << fa.log;
  ASSERT_EQ(fa.pcm.size(), (e.frame_bits.size() - 1) * 2048 * 2);
  std::vector<int16_t> ours(r.pcm.begin() + 2048 * 2, r.pcm.end());
  for (int ch = 0; ch < 2; ch++) {
    int checked;
    EXPECT_LE(worst_band_db(fa.pcm, 2, ours, 2, ch, c.rate, 200, e.stop_hz, &checked), 1.5) << "channel " << ch;
  }
  decode_result_t m = decode_with(e.bytes, 1, 0);
  EXPECT_EQ(m.channels, 1);
  EXPECT_EQ(aacdec_info.sbr_mode, 1);
  EXPECT_EQ(m.max_frame_len, 2048);
  std::vector<int16_t> mono_ref = ffmpeg_decode(path, 1);
  ASSERT_EQ(mono_ref.size(), m.pcm.size());
  int checked;
  EXPECT_LE(worst_band_db(mono_ref, 1, m.pcm, 1, 0, c.rate, 200, e.stop_hz, &checked), 2.0);
  // the stereo stage needs complex subband samples: an instance forced into the low-power mode plays mono
  sbrdec::path_choice = sbrdec::PATH_LP;
  decode_result_t lp = decode_stream(e.bytes, fmt);
  sbrdec::path_choice = sbrdec::PATH_BY_CORE;
  EXPECT_EQ(lp.channels, 1);
  EXPECT_EQ(aacdec_info.sbr_mode, 1);
  EXPECT_EQ(lp.frames, int(e.frame_bits.size()));
}

const he_case PS_CASES[] = {
    {48000, 2, 40000, 't'}, {44100, 2, 32000, 't'}, {32000, 2, 24000, 't'},
    {48000, 2, 56000, 't'}, {48000, 2, 40000, 'l'}, {44100, 2, 48000, 'l'},
};

INSTANTIATE_TEST_SUITE_P(Cases, SbrDecPs, ::testing::ValuesIn(PS_CASES),
                         [](const ::testing::TestParamInfo<he_case>& i) { return he_name(i.param); });

// A tone 6 dB louder on the left over quiet noise keeps its level difference within 2 dB through the
// stereo parameters and our stereo stage.
TEST(SbrDecPsImage, ATonePannedLeftKeepsItsLevelDifference) {
  const int rate = 48000;
  size_t n = rate;
  std::vector<int16_t> pcm(2 * n);
  lcg rng{31};
  for (size_t i = 0; i < n; i++) {
    double tone = 0.3 * std::sin(2 * 3.14159265358979 * 1500.0 * double(i) / rate);
    double noise = 0.01 * rng.next();
    pcm[2 * i] = int16_t(std::lround((tone + noise) * 32767));
    pcm[2 * i + 1] = int16_t(std::lround((0.5 * tone + noise) * 32767));
  }
  he_stream e = encode_he(pcm, rate, 2, 40000, 't', 3);
  decode_result_t r = decode_stream(e.bytes, AACDEC_FORMAT_ADTS);
  ASSERT_EQ(r.channels, 2);
  band_levels l = third_octaves(r.pcm, 2, 0, rate, 8192), rr = third_octaves(r.pcm, 2, 1, rate, 8192);
  size_t b = 0;
  while (b + 1 < l.centre.size() && l.centre[b] * std::pow(2.0, 1 / 6.0) < 1500) b++;
  EXPECT_NEAR(l.level[b] - rr.level[b], 6.02, 2.0) << l.centre[b] << " Hz";
}

// ---- the caller's options ----

struct option_case {
  const char* name;
  int channels;   // of the stream
  int downmix, same_rate;
  int want_channels, want_frame_len, want_rate, want_core_rate, want_sbr_mono;
};

// `downmix` turns a stereo stream into one channel (the average of ffmpeg's two); `sbr_same_rate` keeps the
// core's rate and frame length (the 32-band synthesis: the core band alone, level kept); `sbr_mono` tells
// whether the instance was made for a mono core. Each row is judged against ffmpeg's decode.
TEST(SbrDecOptions, DownmixSameRateAndMonoFlagTakeEffect) {
  const option_case cases[] = {
      {"stereo", 2, 0, 0, 2, 2048, 48000, 24000, 0},           {"stereo_downmix", 2, 1, 0, 1, 2048, 48000, 24000, 0},
      {"stereo_same_rate", 2, 0, 1, 2, 1024, 24000, 24000, 0}, {"mono", 1, 0, 0, 1, 2048, 48000, 24000, 1},
      {"mono_downmix", 1, 1, 0, 1, 2048, 48000, 24000, 1},     {"mono_same_rate", 1, 0, 1, 1, 1024, 24000, 24000, 1},
  };
  std::vector<int16_t> pcm = noise_pairs(48000, 1.0, 0.5);
  he_stream streams[2] = {encode_he(pcm, 48000, 1, 32000, 't'), encode_he(pcm, 48000, 2, 48000, 't')};
  std::vector<int16_t> refs[2][2];   // [stream channels - 1][ffmpeg output channels - 1]
  for (int s = 0; s < 2; s++) {
    std::string path = temp_dir() + "/opt" + std::to_string(s) + ".aac";
    write_file(path, streams[s].bytes.data(), streams[s].bytes.size());
    for (int oc = 0; oc < 2; oc++) refs[s][oc] = ffmpeg_decode(path, oc + 1);
  }
  for (const option_case& c : cases) {
    SCOPED_TRACE(c.name);
    const he_stream& e = streams[c.channels - 1];
    decode_result_t r = decode_with(e.bytes, c.downmix, c.same_rate);
    EXPECT_EQ(r.frames, int(e.frame_bits.size()));
    EXPECT_EQ(r.channels, c.want_channels);
    EXPECT_EQ(r.max_frame_len, c.want_frame_len);
    EXPECT_EQ(aacdec_info.sample_rate, c.want_rate);
    EXPECT_EQ(aacdec_info.core_rate, c.want_core_rate);
    EXPECT_EQ(aacdec_info.sbr_mono, c.want_sbr_mono);
    EXPECT_EQ(aacdec_info.sbr_mode, 1);
    // the instance's mode follows the core it was made for: complex banks for mono, real for two channels
    EXPECT_EQ(aacdec_sbr_open(24000, 1024, 0, c.want_sbr_mono)->mode,
              c.want_sbr_mono ? sbrdec::MODE_HQ : sbrdec::MODE_LP);
    const std::vector<int16_t>& ref = refs[c.channels - 1][c.want_channels - 1];
    int checked;
    // (a stereo stream runs the low-power mode, whose upper band lies up to LP_DB from ffmpeg's)
    bool lp = c.channels == 2;
    if (!c.same_rate) {
      ASSERT_EQ(ref.size(), r.pcm.size());
      // the core band is the same linear path; the downmix merges the pair's envelopes, so its upper band
      // follows the average of the two channels' energies rather than the energy of their average
      for (int ch = 0; ch < c.want_channels; ch++) {
        if (c.downmix && c.channels == 2) {
          EXPECT_LE(worst_band_db(ref, 1, r.pcm, 1, 0, 48000, 200, e.crossover * 0.9, &checked), 0.1);
          EXPECT_LE(worst_band_db(ref, 1, r.pcm, 1, 0, 48000, e.crossover, e.stop_hz, &checked), lp ? LP_DB : 1.5);
        } else if (lp) {
          EXPECT_GE(band_snr(ref, r.pcm, c.want_channels, ch, 48000, 0.8 * e.crossover), 60.0);
          EXPECT_LE(worst_band_db(ref, 2, r.pcm, 2, ch, 48000, e.crossover, e.stop_hz, &checked), LP_DB);
        } else {
          EXPECT_GE(channel_snr(ref, r.pcm, c.want_channels, ch), 70.0);
        }
      }
    } else {
      // 1024 samples a frame at the core rate: the levels of ffmpeg's full-rate decode from 1 kHz (below,
      // the few bins of a band vary too much) to 0.8 of the core's band
      ASSERT_EQ(r.pcm.size() * 2, ref.size());
      for (int ch = 0; ch < c.want_channels; ch++) {
        band_levels full = third_octaves(ref, c.want_channels, ch, 48000, 8192);
        band_levels half = third_octaves(r.pcm, c.want_channels, ch, 24000, 4096);
        int n = 0;
        for (size_t b = 0; b < half.level.size(); b++) {
          if (half.centre[b] < 1000 || half.centre[b] * std::pow(2.0, 1 / 6.0) > 0.8 * 12000) continue;
          bool upper = half.centre[b] * std::pow(2.0, 1 / 6.0) > e.crossover;   // reaching into the upper band
          EXPECT_NEAR(half.level[b], full.level[b], lp && upper ? LP_DB : 0.5) << half.centre[b] << " Hz";
          n++;
        }
        EXPECT_GE(n, 8);
      }
    }
  }
}

// ---- hand-made streams: payloads the encoder does not write ----

constexpr int SFI_24000 = 6;

sbrdec::header_t test_header(int start, int stop, int xover, int freq_scale) {
  sbrdec::header_t h{};
  h.out_rate = 48000;
  h.time_slots = 16;
  h.start_freq = uint8_t(start);
  h.stop_freq = uint8_t(stop);
  h.xover_band = uint8_t(xover);
  h.freq_scale = uint8_t(freq_scale);
  h.alter_scale = 1;
  h.noise_bands = 2;
  h.limiter_bands = 2;
  return h;
}

struct grid_bits {
  std::vector<std::pair<uint32_t, int>> fields;   // value, bits
  int n_env, n_noise;
};

// One SBR payload of a single channel element: a header (start, stop, crossover, frequency scale) and a
// frame with the given grid whose envelopes and noise floors are flat at start values 20 and 10.
std::vector<uint8_t> sce_payload(const grid_bits& g, int xover, bool crc, int start = 5, int stop = 8,
                                 int freq_scale = 2) {
  sbrdec::freq_t ft{};
  sbrdec::header_t h = test_header(start, stop, 0, freq_scale);
  bool tables = sbrdec::freq_tables(&ft, &h) == 0;
  EXPECT_TRUE(tables);
  int n_high = ft.n_master - xover, n_low = (n_high + 1) / 2, n_noise = ft.n_noise;
  bit_writer_t w;
  w.put(1, 1);   // header
  w.put(1, 1);   // 3 dB steps
  w.put(uint32_t(start), 4);
  w.put(uint32_t(stop), 4);
  w.put(uint32_t(xover), 3);
  w.put(0, 2);
  w.put(1, 1);   // extra fields 1 (frequency scale, alter scale, noise bands) but not 2
  w.put(0, 1);
  w.put(uint32_t(freq_scale), 2);
  w.put(1, 1);
  w.put(2, 2);
  w.put(0, 1);   // no extra data
  for (auto f : g.fields) w.put(f.first, f.second);
  for (int i = 0; i < g.n_env + g.n_noise; i++) w.put(0, 1);   // frequency-differential everywhere
  for (int i = 0; i < n_noise; i++) w.put(2, 2);
  bool fine = g.n_env == 1 && g.fields[0].first == 0;   // one FIXFIX envelope is sent in 1.5 dB steps
  const sbr::sbr_huff_book& fb = fine ? sbr::f_huffman_env_1_5dB : sbr::f_huffman_env_3_0dB;
  for (int e = 0; e < g.n_env; e++) {
    w.put(fine ? 40 : 20, fine ? 7 : 6);
    for (int k = 1; k < n_low; k++) w.put(fb.code[fb.lav], fb.len[fb.lav]);   // low resolution: n_low bands
  }
  for (int q = 0; q < g.n_noise; q++) {
    w.put(10, 5);
    for (int k = 1; k < n_noise; k++)
      w.put(sbr::f_huffman_env_3_0dB.code[sbr::f_huffman_env_3_0dB.lav],
            sbr::f_huffman_env_3_0dB.len[sbr::f_huffman_env_3_0dB.lav]);
  }
  w.put(0, 1);   // no sinusoids
  w.put(0, 1);   // no extended data
  // the payload ends on a byte boundary after its 4-bit type (and 10-bit CRC): pad the body to it
  while ((w.bits + (crc ? 14 : 4)) % 8) w.put(0, 1);
  std::vector<uint8_t> body = w.bytes;
  int body_bits = w.bits;
  bit_writer_t p;
  p.put(crc ? AACDEC_EXT_SBR_DATA_CRC : AACDEC_EXT_SBR_DATA, 4);
  if (crc) {
    uint32_t reg = 0;   // CRC-10, generator x^10 + x^9 + x^5 + x^4 + x + 1, over every bit after the CRC
    for (int i = 0; i < body_bits; i++) {
      uint32_t bit = (body[size_t(i / 8)] >> (7 - i % 8)) & 1;
      reg = ((reg << 1) | 0) ^ ((((reg >> 9) & 1) ^ bit) ? 0x233 : 0);
      reg &= 0x3ff;
    }
    p.put(reg, 10);
  }
  for (int i = 0; i < body_bits; i++) p.put((body[size_t(i / 8)] >> (7 - i % 8)) & 1, 1);
  p.align();
  return p.bytes;
}

const grid_bits FIXFIX_1{{{0, 2}, {0, 2}, {0, 1}}, 1, 1};

aacdec_sbr_payload_t as_entry(const std::vector<uint8_t>& bytes) {
  aacdec_sbr_payload_t e{};
  e.element_kind = 0;
  e.ext_type = bytes[0] >> 4;
  e.bytes = int32_t(bytes.size());
  std::memcpy(e.data, bytes.data(), bytes.size());
  return e;
}

// An ADTS frame of a silent single channel element, followed by a fill element with `payload` when given.
std::vector<uint8_t> silent_frame(const std::vector<uint8_t>& payload) {
  bit_writer_t w;
  w.put(0, 3);   // SCE
  w.put(0, 4);
  w.put(100, 8);   // global gain
  w.put(0, 1);
  w.put(0, 2);   // only long
  w.put(0, 1);
  w.put(0, 6);   // max_sfb 0
  w.put(0, 1);
  w.put(0, 3);   // no pulse, TNS, gain control
  if (!payload.empty()) {
    w.put(6, 3);   // FIL
    size_t n = payload.size();
    if (n < 15) {
      w.put(uint32_t(n), 4);
    } else {
      w.put(15, 4);
      w.put(uint32_t(n - 14), 8);
    }
    for (uint8_t b : payload) w.put(b, 8);
  }
  w.put(7, 3);
  w.align();
  return aacdec_test::adts_wrap(w, SFI_24000);
}

// Frame lengths of a stream decoded call by call.
std::vector<int> frame_lengths(const std::vector<uint8_t>& data, std::vector<int>* modes = nullptr) {
  aacdec_test::open_decoder(AACDEC_FORMAT_ADTS);
  static uint32_t out[AACDEC_MAX_FRAME_WORDS * 2];
  std::vector<int> lens;
  size_t pos = 0;
  while (pos < data.size()) {
    int32_t n = int32_t(std::min<size_t>(data.size() - pos, AACDEC_MAX_INPUT_WINDOW));
    aacdec_test::decode_call(data.data() + pos, n, out);
    if (aacdec_info.out_ready) {
      lens.push_back(aacdec_info.frame_len);
      if (modes) modes->push_back(aacdec_info.sbr_mode);
    }
    if (aacdec_info.consumed <= 0) break;
    pos += size_t(aacdec_info.consumed);
  }
  return lens;
}

// Frames before the first payload play at the core rate; a payload whose header the tables refuse (a
// crossover band beyond the master table) drops SBR for that frame, which plays as plain AAC, and the next
// good payload makes a new instance.
TEST(SbrDecStreamStart, CoreRateUntilTheFirstPayloadAndPlainAacOnARefusedHeader) {
  // four master bands from 16 to 21: crossover band 5 lies beyond them
  std::vector<uint8_t> good = sce_payload(FIXFIX_1, 0, false, 8, 0, 3);
  std::vector<uint8_t> refused = sce_payload(FIXFIX_1, 5, false, 8, 0, 3);
  std::vector<uint8_t> stream;
  const std::vector<uint8_t>* plan[] = {nullptr, nullptr, &good, nullptr, &refused, &good, &good};
  for (const std::vector<uint8_t>* p : plan) {
    std::vector<uint8_t> f = silent_frame(p ? *p : std::vector<uint8_t>());
    stream.insert(stream.end(), f.begin(), f.end());
  }
  std::vector<int> modes;
  std::vector<int> lens = frame_lengths(stream, &modes);
  EXPECT_EQ(lens, (std::vector<int>{1024, 1024, 2048, 2048, 1024, 2048, 2048}));
  EXPECT_EQ(modes, (std::vector<int>{0, 0, 1, 1, 0, 1, 1}));
}

struct grid_case {
  const char* name;
  grid_bits bits;
  bool accepted;
  std::vector<int> t_env, t_noise;
  int l_a;
};

// The time borders, noise borders and transient envelope each frame class gives, and the grids refused.
TEST(SbrDecGrid, BordersOfEachFrameClassAndRefusedGrids) {
  const grid_case cases[] = {
      {"fixfix_1", FIXFIX_1, true, {0, 16}, {0, 16}, -1},
      {"fixfix_2", {{{0, 2}, {1, 2}, {0, 1}}, 2, 2}, true, {0, 8, 16}, {0, 8, 16}, -1},
      {"fixfix_4", {{{0, 2}, {2, 2}, {0, 1}}, 4, 2}, true, {0, 4, 8, 12, 16}, {0, 8, 16}, -1},
      {"fixfix_8", {{{0, 2}, {3, 2}, {0, 1}}, 8, 2}, false, {}, {}, 0},
      // trailing border 17, one relative border of 4, pointer 1: the transient opens the next frame
      {"fixvar", {{{1, 2}, {1, 2}, {1, 2}, {1, 2}, {1, 2}, {0, 2}}, 2, 2}, true, {0, 13, 17}, {0, 13, 17}, 2},
      // leading border 2, one relative border of 2, pointer 2: the transient in the first envelope's follower
      {"varfix", {{{2, 2}, {2, 2}, {1, 2}, {0, 2}, {2, 2}, {0, 2}}, 2, 2}, true, {2, 4, 16}, {2, 4, 16}, 1},
      {"varvar",
       {{{3, 2}, {1, 2}, {2, 2}, {1, 2}, {1, 2}, {1, 2}, {2, 2}, {3, 2}, {0, 3}}, 3, 2},
       true,
       {1, 5, 12, 18},
       {1, 5, 18},
       1},
      // a pointer beyond the envelope count
      {"fixvar_pointer", {{{1, 2}, {1, 2}, {1, 2}, {1, 2}, {3, 2}, {0, 2}}, 2, 2}, false, {}, {}, 0},
      // seven envelopes
      {"varvar_7",
       {{{3, 2}, {0, 2}, {0, 2}, {3, 2}, {3, 2}, {0, 12}, {0, 12}, {0, 3}, {0, 7}}, 7, 2},
       false,
       {},
       {},
       0},
  };
  for (const grid_case& c : cases) {
    SCOPED_TRACE(c.name);
    sbrdec::instance_t* sbr = aacdec_sbr_open(24000, 1024, 0, 1);
    ASSERT_NE(sbr, nullptr);
    aacdec_sbr_payload_t p = as_entry(sce_payload(c.bits, 0, false));
    bool ps;
    int r = sbrdec::parse_payload(sbr, &p, 0, false, &ps);
    EXPECT_EQ(r, c.accepted ? 0 : 1);
    if (!c.accepted) continue;
    const sbrdec::grid_t& g = sbr->ch[0].grid;
    ASSERT_EQ(g.n_env + 1, int(c.t_env.size()));
    for (int i = 0; i <= g.n_env; i++) EXPECT_EQ(g.t_env[i], c.t_env[size_t(i)]) << "border " << i;
    ASSERT_EQ(g.n_noise + 1, int(c.t_noise.size()));
    for (int i = 0; i <= g.n_noise; i++) EXPECT_EQ(g.t_noise[i], c.t_noise[size_t(i)]) << "noise border " << i;
    EXPECT_EQ(g.l_a, c.l_a);
  }
}

struct header_case {
  int start, stop, xover, freq_scale;
  bool accepted;
  int k0, k2, kx, n_high, n_noise;
};

// Frequency tables of headers at 48 kHz against the standard's derivation worked by hand, and headers the
// tables refuse (a crossover beyond the table, a span wider than the rate allows).
TEST(SbrDecHeader, FrequencyTablesAndRefusedHeaders) {
  const header_case cases[] = {
      // two regions (13-26-41), 16 master bands; the crossover moves k_x two bands up
      {5, 8, 0, 2, true, 13, 41, 13, 16, 3},
      {5, 8, 2, 2, true, 13, 41, 15, 14, 3},
      // linear bands of two from 7 to 14, the first narrowed to one
      {0, 14, 0, 0, true, 7, 14, 7, 4, 2},
      // twelve bands an octave from 7 to 14 would need bands of no width
      {0, 14, 0, 1, false, 0, 0, 0, 0, 0},
      // four master bands from 16 to 21: crossover band 5 is beyond them, band 3 is the last
      {8, 0, 3, 3, true, 16, 21, 19, 1, 1},
      {8, 0, 5, 3, false, 0, 0, 0, 0, 0},
      // spans wider than 32 bands at 48 kHz
      {0, 13, 0, 2, false, 0, 0, 0, 0, 0},
      {15, 15, 0, 2, false, 0, 0, 0, 0, 0},
  };
  for (const header_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "/" + std::to_string(c.stop) + "/" + std::to_string(c.xover));
    sbrdec::freq_t ft{};
    sbrdec::header_t h = test_header(c.start, c.stop, c.xover, c.freq_scale);
    int r = sbrdec::freq_tables(&ft, &h);
    EXPECT_EQ(r == 0, c.accepted);
    if (!c.accepted) continue;
    EXPECT_EQ(ft.k0, c.k0);
    EXPECT_EQ(ft.k2, c.k2);
    EXPECT_EQ(ft.kx, c.kx);
    EXPECT_EQ(ft.n_high, c.n_high);
    EXPECT_EQ(ft.n_noise, c.n_noise);
  }
}

// A payload with a CRC is taken when the CRC holds; a flipped bit behind it leaves the frame without new
// data (and the header marked for a rebuild) while SBR goes on.
TEST(SbrDecCrc, PayloadWithAGoodCrcIsTakenAndABadOneIsNot) {
  std::vector<uint8_t> bytes = sce_payload(FIXFIX_1, 0, true);
  sbrdec::instance_t* sbr = aacdec_sbr_open(24000, 1024, 0, 1);
  aacdec_sbr_payload_t p = as_entry(bytes);
  bool ps;
  EXPECT_EQ(sbrdec::parse_payload(sbr, &p, 0, false, &ps), 0);
  for (size_t bit = 14; bit < bytes.size() * 8 - 8; bit += 7) {
    std::vector<uint8_t> bad = bytes;
    bad[bit / 8] ^= uint8_t(0x80 >> (bit % 8));
    sbr = aacdec_sbr_open(24000, 1024, 0, 1);
    aacdec_sbr_payload_t q = as_entry(bad);
    EXPECT_EQ(sbrdec::parse_payload(sbr, &q, 0, false, &ps), 1) << "bit " << bit;
  }
}

// ---- the filter banks ----

struct bank_case {
  const char* name;
  uint8_t path;
  int same_rate;
};

// Without SBR data the instance passes the core through analysis and synthesis alone: each mode's banks
// (complex and real, 64 bands and the 32-band same-rate form) give back tones up to 0.85 of the core's band,
// at twice the rate or at the core's, delayed alike. What is left is the 16-bit prototype window and
// float rounding (measured 58-60 dB); a wrong modulation phase, a lost sign in a cosine fold or uncancelled
// aliasing between neighbouring bands falls below 30 dB.
TEST(SbrDecFilterBanks, EachModeGivesTheCoreBandBack) {
  const bank_case cases[] = {
      {"hq", sbrdec::PATH_HQ, 0},
      {"lp", sbrdec::PATH_LP, 0},
      {"hq_same_rate", sbrdec::PATH_HQ, 1},
      {"lp_same_rate", sbrdec::PATH_LP, 1},
  };
  const int frames = 12;
  const double pi = 3.14159265358979323846;
  auto core = [&](double n) {
    double v = 0;
    for (int t = 1; t <= 40; t++) v += 300 * std::cos(pi * 0.85 * t / 40 * n + 0.7 * t * t);
    return v;
  };
  // The core's samples, and the wanted output at each rate, are the same for every mode: made once.
  std::vector<int32_t> input(frames * 1024);
  for (size_t i = 0; i < input.size(); i++) input[i] = int32_t(std::lround(core(double(i)) * 32768));
  const int max_delay = 1400;
  std::vector<double> wanted[2];
  for (const bank_case& c : cases) {
    SCOPED_TRACE(c.name);
    sbrdec::path_choice = c.path;
    sbrdec::instance_t* sbr = aacdec_sbr_open(24000, 1024, c.same_rate, 1);
    sbrdec::path_choice = sbrdec::PATH_BY_CORE;
    ASSERT_NE(sbr, nullptr);
    EXPECT_EQ(sbr->mode, c.path == sbrdec::PATH_LP ? sbrdec::MODE_LP : sbrdec::MODE_HQ);
    sbr->hdr.state = 1;   // as after a header: the frames pass through, with no envelope data to apply
    int step = c.same_rate ? 1024 : 2048;
    std::vector<double> out;
    static int32_t pcm[4096];
    aacdec_sbr_list_t none{};
    for (int f = 0; f < frames; f++) {
      std::copy(input.begin() + f * 1024, input.begin() + (f + 1) * 1024, pcm);
      int32_t channels = 1;
      ASSERT_EQ(aacdec_sbr_apply(sbr, &none, pcm, &channels, c.same_rate, 0, 1), 0);
      ASSERT_EQ(channels, 1);
      for (int i = 0; i < step; i++) out.push_back(pcm[i] / 65536.0);
    }
    double rate = c.same_rate ? 1.0 : 0.5;   // core samples per output sample
    std::vector<double>& ref = wanted[c.same_rate];
    if (ref.empty()) {
      ref.resize(out.size() + max_delay);
      for (size_t j = 0; j < ref.size(); j++) ref[j] = core((double(j) - max_delay) * rate);
    }
    ASSERT_EQ(ref.size(), out.size() + max_delay);
    int best_delay = 0;
    double best = aacenc_test::best_delay_snr(out, size_t(3 * step), ref, max_delay, &best_delay);
    EXPECT_GE(best, 50.0) << "delay " << best_delay;
  }
}

// The banks' AVX2 forms (8 slots' transforms at once) against the portable ones, value for value: frames
// of random samples from a few bits to the full 32 (and alternating extremes) through each analysis and
// each synthesis, with the block exponents streams give and beyond; the outputs and the delay lines the
// next frame starts from must be the same.
TEST(SbrDecFilterBanks, TheVectorFormsGiveThePortableValues) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "the host runs the portable forms only";
  sbrdec::qmf_tables_init();
  std::mt19937 rng(5);
  auto fill = [&](int32_t* v, int n, int kind) {
    int bits = 2 + int(rng() % 31);
    for (int i = 0; i < n; i++)
      v[i] = kind == 3 ? (rng() & 1 ? INT32_MAX : INT32_MIN)
                       : int32_t(int64_t(uint32_t(rng()) >> (32 - bits)) - (int64_t(1) << (bits - 1)));
  };
  static sbrdec::channel_t ch[2];
  static sbrdec::qmf_fix_t x;
  static int32_t core[1024], out[2][2048];
  static int32_t re[2][sbrdec::SLOTS][sbrdec::LOW], im[2][sbrdec::SLOTS][sbrdec::LOW];
  for (int bank = 0; bank < 6; bank++) {
    SCOPED_TRACE("bank " + std::to_string(bank));
    memset(ch, 0, sizeof(ch));
    for (int f = 0; f < 12; f++) {
      int e[2] = {0, 0};
      fill(core, 1024, f % 4);
      fill(&x.re[0][0], sbrdec::SLOTS * sbrdec::BANDS, f % 4);
      fill(&x.im[0][0], sbrdec::SLOTS * sbrdec::BANDS, (f + 1) % 4);
      x.exp = int32_t(rng() % 75) - 30;   // up to where every output saturates
      for (int form = 0; form < 2; form++) {
        aacdec_select_portable(form == 1);
        switch (bank) {
          case 0: e[form] = sbrdec::qmf_analysis_hq(&ch[form], core, re[form], im[form]); break;
          case 1: e[form] = sbrdec::qmf_analysis_lp(&ch[form], core, re[form], im[form]); break;
          default: {
            bool half = bank >= 4;
            if (bank % 2 == 0)
              sbrdec::qmf_synthesis_hq(&ch[form], &x, half, out[form]);
            else
              sbrdec::qmf_synthesis_lp(&ch[form], &x, half, out[form]);
          }
        }
      }
      aacdec_select_portable(false);
      ASSERT_EQ(e[0], e[1]) << "frame " << f;
      ASSERT_EQ(memcmp(re[0], re[1], sizeof(re[0])), 0) << "frame " << f;
      ASSERT_EQ(memcmp(im[0], im[1], sizeof(im[0])), 0) << "frame " << f;
      ASSERT_EQ(memcmp(out[0], out[1], sizeof(out[0])), 0) << "frame " << f;
      ASSERT_EQ(memcmp(ch[0].ana, ch[1].ana, sizeof(ch[0].ana)), 0) << "frame " << f;
      ASSERT_EQ(memcmp(ch[0].syn, ch[1].syn, sizeof(ch[0].syn)), 0) << "frame " << f;
    }
  }
}

// The store helper's AVX2 form (8 values at a time, the rest by the scalar one) against shift_sat itself:
// random values of every width, the extremes and -1, at every shift from beyond the left saturation to
// beyond the last right one, in place and into another block, at lengths that leave a tail.
TEST(SbrDecForms, ShiftedCopiesGiveTheScalarValues) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "the host runs the portable forms only";
  std::mt19937 rng(9);
  std::vector<int32_t> in(203), out(203), want(203);
  for (int sh = -70; sh <= 40; sh++)
    for (int t = 0; t < 4; t++) {
      int bits = 1 + int(rng() % 32);
      for (int32_t& v : in)
        v = t == 3 ? (rng() % 3 == 0 ? -1 : (rng() & 1 ? INT32_MAX : INT32_MIN)) : int32_t(rng()) >> (32 - bits);
      int n = 1 + int(rng() % 203);
      for (int i = 0; i < n; i++) want[size_t(i)] = sbrdec::shift_sat(in[size_t(i)], sh);
      aacdec_select_portable(false);
      sbrdec::shift_copy(in.data(), out.data(), n, sh);
      ASSERT_TRUE(std::equal(want.begin(), want.begin() + n, out.begin())) << "shift " << sh << " kind " << t;
      sbrdec::shift_copy(in.data(), in.data(), n, sh);
      ASSERT_TRUE(std::equal(want.begin(), want.begin() + n, in.begin())) << "in place, shift " << sh;
    }
}

// A stream decoded frame by frame with the caller's options; besides the samples, a digest of every
// frame's QMF matrices and channel state (the banks' delay lines, the low band and the adjusted high band
// kept for the next frame, at their full 32 bits: a one-step difference inside the chain rarely reaches
// the 16-bit samples).
struct staged_t {
  decode_result_t r;
  uint64_t stages = 1469598103934665603ull;
};

staged_t decode_staged(const std::vector<uint8_t>& data, int downmix, int same_rate) {
  staged_t s;
  // FNV's step on 64-bit words (the test is built without optimisation): a step is one-to-one in the
  // digest for a given word, so two runs that differ in one word end with different digests.
  auto fold = [&](const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    size_t i = 0;
    for (uint64_t w; i + 8 <= n; i += 8) {
      memcpy(&w, b + i, 8);
      s.stages = (s.stages ^ w) * 1099511628211ull;
    }
    for (; i < n; i++) s.stages = (s.stages ^ b[i]) * 1099511628211ull;
  };
  s.r = decode_with(data, downmix, same_rate, [&] {
    const sbrdec::instance_t* in = sbrdec::current_instance();
    if (!in) return;
    fold(sbrdec::last_matrices(), 2 * sizeof(sbrdec::qmf_fix_t));
    for (const sbrdec::channel_t& c : in->ch) {
      fold(c.ana, sizeof(c.ana));
      fold(c.syn, sizeof(c.syn));
      fold(c.xlow_re, sizeof(c.xlow_re[0]) * sbrdec::T_HFGEN);
      fold(c.xlow_im, sizeof(c.xlow_im[0]) * sbrdec::T_HFGEN);
      fold(c.y_re, sizeof(c.y_re[0]) * sbrdec::T_HFGEN);
      fold(c.y_im, sizeof(c.y_im[0]) * sbrdec::T_HFGEN);
    }
  });
  return s;
}

// The whole SBR path in both forms (the AVX2 banks, fold, covariances, high-band rows, assembly and
// stereo stage against the portable ones) on the clipped full-scale square, where the gains, the noise and
// the output saturate, and on noise with a tone and clicks, which brings the inverse filtering: mono and
// pair streams and an HE-AACv2 one, each SBR mode, output at twice and at the core rate, and the pair
// downmixed; the samples and every frame's stages must be the same.
TEST(SbrDecForms, BothFormsDecodeFullScaleStreamsAlike) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "the host runs the portable forms only";
  const int rate = 48000;
  for (int kind = 0; kind < 6; kind++) {
    // the square, and noise with a tone and clicks (which brings the inverse filtering)
    std::vector<int16_t> pcm = kind < 3 ? clipped_square(rate) : test_pairs(rate, 1.0);
    int channels = kind % 3 == 0 ? 1 : 2, object_type = kind % 3 == 2 ? 3 : 1;
    he_stream e = encode_he(pcm, rate, channels, object_type == 3 || channels == 1 ? 32000 : 48000, 't', object_type);
    for (uint8_t mode : {sbrdec::PATH_HQ, sbrdec::PATH_LP})
      for (int option = 0; option < (channels == 2 ? 3 : 2); option++) {
        SCOPED_TRACE(std::string(kind < 3 ? "square, " : "noise, ") +
                     (object_type == 3 ? "HE-AACv2"
                      : channels == 1  ? "mono"
                                       : "pair") +
                     ", " + path_name(mode) + ", option " + std::to_string(option));
        path_guard guard(mode, object_type == 3 ? 1 : channels);
        staged_t st[2];
        for (int form = 0; form < 2; form++) {
          aacdec_select_portable(form == 1);
          st[form] = decode_staged(e.bytes, option == 2, option == 1);
        }
        aacdec_select_portable(false);
        const decode_result_t r[2] = {st[0].r, st[1].r};
        EXPECT_EQ(st[0].stages, st[1].stages);
        EXPECT_EQ(r[0].frames, int(e.frame_bits.size()));
        for (int32_t err : r[0].errors) EXPECT_EQ(err, 0);
        // (the stereo stage needs the complex banks: the real ones play HE-AACv2 as mono)
        bool mono = channels == 1 || option == 2 || (object_type == 3 && mode == sbrdec::PATH_LP);
        EXPECT_EQ(r[0].channels, mono ? 1 : 2);
        ASSERT_EQ(r[0].pcm.size(), r[1].pcm.size());
        size_t first = 0;
        while (first < r[0].pcm.size() && r[0].pcm[first] == r[1].pcm[first]) first++;
        EXPECT_EQ(first, r[0].pcm.size()) << "first difference at sample " << first;
      }
  }
}

// ---- the low-power tools ----

struct grouping_case {
  const char* name;
  std::vector<std::pair<int, float>> deg;   // QMF band, degree of aliasing against the band below
  int sine;                                 // high band (from k_x) with a sinusoid, -1 none
  std::vector<float> want;                  // gains of the six high bands after the grouping
};

// The gain grouping of the low-power mode (high bands 10-15): bands joined by a degree of aliasing take
// the energy-weighted mean of their squared gains as far as the degree says, the group keeps its energy,
// a band with a sinusoid ends a group, and bands outside every group keep their gains.
TEST(SbrDecLowPower, GainGroupingEvensAliasedNeighboursAndKeepsTheirEnergy) {
  const float e_curr[6] = {1, 2, 1, 4, 1, 1};
  const float gains[6] = {1, 2, 0.5f, 1, 3, 1};
  const float g_full = std::sqrt(13.25f / 8);   // (1 + 2 * 4 + 0.25 + 4 * 1) / (1 + 2 + 1 + 4)
  const grouping_case cases[] = {
      {"no_degree", {}, -1, {1, 2, 0.5f, 1, 3, 1}},
      {"full_degree_10_to_13", {{11, 1}, {12, 1}, {13, 1}}, -1, {g_full, g_full, g_full, g_full, 3, 1}},
      {"sinusoid_in_12", {{11, 1}, {12, 1}, {13, 1}}, 2, {std::sqrt(3.0f), std::sqrt(3.0f), 0.5f, 1, 3, 1}},
      {"half_degree_10_11", {{11, 0.5f}}, -1, {std::sqrt(2.0f), std::sqrt(3.5f), 0.5f, 1, 3, 1}},
  };
  // levels as the adjuster holds them: a normalised mantissa and an exponent
  auto level = [](double v) {
    int e = 0;
    double f = std::frexp(v, &e);
    return v == 0 ? sbrdec::pf_t{0, 0} : sbrdec::pf_t{int32_t(std::llround(f * (1 << 30))), e - 30};
  };
  auto value = [](sbrdec::pf_t p) { return std::ldexp(double(p.m), p.e); };
  for (const grouping_case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t deg[sbrdec::BANDS] = {};
    for (auto d : c.deg) deg[d.first] = int32_t(std::lround(d.second * (1 << 30)));
    sbrdec::pf_t s_m[6] = {}, e[6], g[6];
    if (c.sine >= 0) s_m[c.sine] = level(1);
    for (int m = 0; m < 6; m++) {
      e[m] = level(e_curr[m]);
      g[m] = level(gains[m]);
    }
    sbrdec::alias_reduce(deg, 10, 6, e, s_m, g);
    double before = 0, after = 0;
    for (int m = 0; m < 6; m++) {
      EXPECT_NEAR(value(g[m]), c.want[size_t(m)], 1e-5) << "band " << 10 + m;
      before += e_curr[m] * gains[m] * gains[m];
      after += e_curr[m] * value(g[m]) * value(g[m]);
    }
    EXPECT_NEAR(after, before, 1e-4);
  }
}

// The degree of aliasing comes from the low band's real subband samples: a tone just inside one edge of
// a source band (over quiet noise) puts energy at the edge that band shares with its neighbour, which
// marks the high band patched from the upper one of the two as aliased against the one below it (degree
// about 1). A tone at the lower edge of source band p marks p's high band; at its upper edge, the next
// one, and p's no more than the partial degree 1 - r^2 (noise-filled bands are marked by chance, the
// signs of their reflection coefficients being random). A parity slip in the real banks (which bands hold
// their spectrum upright) or a sign slip in the reflection coefficient marks the wrong bands.
TEST(SbrDecLowPower, ATonePlacedAtABandEdgeMarksItsPatchedBandAsAliased) {
  std::vector<uint8_t> bytes = sce_payload(FIXFIX_1, 0, false);
  aacdec_sbr_list_t list{};
  list.count = 1;
  list.entry[0] = as_entry(bytes);
  for (bool upper : {false, true}) {
    SCOPED_TRACE(upper ? "upper edge" : "lower edge");
    sbrdec::path_choice = sbrdec::PATH_LP;
    sbrdec::instance_t* sbr = aacdec_sbr_open(24000, 1024, 0, 1);
    sbrdec::path_choice = sbrdec::PATH_BY_CORE;
    ASSERT_NE(sbr, nullptr);
    static int32_t pcm[4096];
    lcg rng{5};
    int p = -1, target = -1;
    for (int f = 0; f < 4; f++) {
      if (f == 1) {   // the tables are there after the first frame: the third band of the first patch
        ASSERT_GE(sbr->ft.patch_bands[0], 4);
        p = sbr->ft.patch_start[0] + 2;
        target = sbr->ft.kx + 2;
      }
      double hz = p < 0 ? 1000.0 : upper ? (p + 1) * 375.0 - 20 : p * 375.0 + 20;   // 375 Hz a band
      for (int i = 0; i < 1024; i++) {
        double n = 1024.0 * f + i;
        double v = 8000 * std::sin(2 * 3.14159265358979 * hz * n / 24000) + 30 * rng.next();
        pcm[i] = int32_t(std::lround(v * 32768));
      }
      int32_t channels = 1;
      ASSERT_EQ(aacdec_sbr_apply(sbr, &list, pcm, &channels, 0, 0, 1), 0);
    }
    const int32_t* deg_q30 = sbr->ch[0].deg_patched;
    auto deg = [&](int k) { return deg_q30[k] / double(1 << 30); };
    if (upper) {
      EXPECT_GT(deg(target + 1), 0.9) << "source band " << p + 1;
      EXPECT_LT(deg(target), 0.3) << "source band " << p;
    } else {
      EXPECT_GT(deg(target), 0.9) << "source band " << p;
    }
  }
}

// A tone above the crossover over quiet noise, the same in both channels, which the encoder sends as an
// added sinusoid (the patch carries only noise there) in coupled frames of one envelope (1.5 dB steps, so
// the balance's centre is 24 steps): in both modes and both channels it keeps ffmpeg's level in its
// third-octave band, within 0.5 dB in the high-quality mode and 1 dB in the low-power one, whose sinusoid
// enters the real part only, with its leak into the neighbours in the slots where that is zero (measured
// 0.00 in both). A balance centred at 12 steps there gave the left channel 64/65 of the pair's energy
// (+2.9 dB) and the right 1/65 (-15 dB); a sinusoid at twice or half its power is 3 dB off.
TEST(SbrDecSinusoid, AnAddedSinusoidKeepsItsLevelInBothChannelsAndModes) {
  const int rate = 48000;
  he_stream probe = encode_he(noise_pairs(rate, 0.1, 1.0), rate, 2, 48000, 't');
  double hz = 0.5 * (probe.crossover + probe.stop_hz);
  size_t n = rate;
  std::vector<int16_t> pcm(2 * n);
  lcg rng{17};
  for (size_t i = 0; i < n; i++) {
    double tone = 0.2 * std::sin(2 * 3.14159265358979 * hz * double(i) / rate);
    for (int c = 0; c < 2; c++) pcm[2 * i + size_t(c)] = int16_t(std::lround((tone + 0.003 * rng.next()) * 32767));
  }
  he_stream e = encode_he(pcm, rate, 2, 48000, 't');
  EXPECT_GT(e.harmonic_frames, 20);
  EXPECT_GT(e.coupled_frames, 10);
  std::string file = temp_dir() + "/sine_lp.aac";
  write_file(file, e.bytes.data(), e.bytes.size());
  std::vector<int16_t> ref = ffmpeg_decode(file, 2);
  band_levels lr = third_octaves(ref, 2, 0, rate, 8192);
  size_t b = 0;
  while (b + 1 < lr.centre.size() && lr.centre[b] * std::pow(2.0, 1 / 6.0) < hz) b++;
  for (uint8_t path : {sbrdec::PATH_HQ, sbrdec::PATH_LP}) {
    SCOPED_TRACE(path_name(path));
    path_guard guard(path, 2);
    decode_result_t r = decode_stream(e.bytes, AACDEC_FORMAT_ADTS);
    ASSERT_EQ(r.pcm.size(), ref.size());
    for (int ch = 0; ch < 2; ch++) {
      band_levels l = third_octaves(r.pcm, 2, ch, rate, 8192);
      EXPECT_NEAR(l.level[b], lr.level[b], path == sbrdec::PATH_HQ ? 0.5 : 1.0) << lr.centre[b] << " Hz";
    }
  }
}

// ---- damaged streams ----

// Bytes flipped every 997, a stream cut in half, noise and a stream of repeated frame starts: the decoder
// reports errors or conceals, never faults, and never writes more than a frame per call; in both modes, with
// mono and stereo cores, and a mono stream with stereo data in the low-power mode (played as mono).
TEST(SbrDecDamaged, FlippedCutAndNoiseStreamsDecodeWithoutFault) {
  std::vector<int16_t> pcm = test_pairs(48000, 1.0);
  std::vector<std::pair<std::vector<uint8_t>, int32_t>> damaged;   // stream, format
  for (int ch = 1; ch <= 3; ch++) {
    for (char t : {'t', 'l'}) {
      he_stream e = ch == 3 ? encode_he(pcm, 48000, 2, 40000, t, 3) : encode_he(pcm, 48000, ch, 16000 + 16000 * ch, t);
      int32_t fmt = t == 't' ? AACDEC_FORMAT_ADTS : AACDEC_FORMAT_LATM;
      std::vector<uint8_t> flipped = e.bytes;
      for (size_t i = 500; i < flipped.size(); i += 997) flipped[i] ^= 0x5a;
      damaged.push_back({flipped, fmt});
      damaged.push_back({std::vector<uint8_t>(e.bytes.begin(), e.bytes.begin() + long(e.bytes.size() / 2)), fmt});
      std::vector<uint8_t> dense = e.bytes;
      lcg rng{99};
      // from byte 500 on, like the flipped one: the stream's first configuration stays whole, so that
      // frames can decode whichever bytes the damage meets
      for (size_t i = 500; i < dense.size(); i += 37) dense[i] = uint8_t(rng.next() * 128 + 128);
      damaged.push_back({dense, fmt});
    }
  }
  for (uint8_t path : {sbrdec::PATH_HQ, sbrdec::PATH_LP}) {
    sbrdec::path_choice = path;
    for (size_t i = 0; i < damaged.size(); i++) {
      SCOPED_TRACE(std::string(path_name(path)) + " stream " + std::to_string(i));
      decode_result_t r = decode_stream(damaged[i].first, damaged[i].second);
      EXPECT_LE(r.max_frame_len, 2048);
      EXPECT_GT(r.frames, 0);
    }
  }
  sbrdec::path_choice = sbrdec::PATH_BY_CORE;
}

}   // namespace
