// The parametric stereo encoder (object type 3): HE-AACv2 streams judged by ffprobe, ffmpeg and
// faad, the decoded stereo image against the input's, and the coder's fixed behaviours (quantiser
// thresholds, the PS data of unchanged and independent frames, the hybrid filters' impulse response).
#include <algorithm>
#include <complex>

#include "aacenc_core.h"
#include "aacenc_test_util.h"
#include "psenc.h"
#include "sbrenc.h"
#include "support/aacdec_harness.h"

using namespace aacenc_test;

namespace {

constexpr double PI = 3.14159265358979323846;

std::vector<uint8_t>& work_memory() {
  static std::vector<uint8_t> work(AU_AACENC_WORK_MEM_SIZE + 64);
  return work;
}

struct v2_stream {
  std::vector<uint8_t> bytes;
  size_t frames;
};

v2_stream encode_v2(const std::vector<int16_t>& pcm, int rate, int bitrate, char transport) {
  au_aacenc_config_t& c = au_aacenc_config;
  std::memset(&c, 0, sizeof(c));
  c.sample_rate = static_cast<uint32_t>(rate);
  c.channels_in = 2;
  c.bitrate = static_cast<uint32_t>(bitrate);
  c.qc_mode = 2;
  c.tns_enable = 1;
  c.transport = transport;
  c.object_type = 3;
  c.work_mem = work_memory().data() + 7;
  v2_stream e{{}, 0};
  EXPECT_EQ(au_aacenc_setup(&c), 0);
  EXPECT_EQ(au_aacenc_open(), 0);
  std::vector<uint8_t> out(AU_AACENC_OUT_BUF_SIZE);
  e.frames = pcm.size() / 2 / AU_AACENC_SBR_FRAME_SAMPLES;
  for (size_t f = 0; f < e.frames; ++f) {
    c.in_pcm = pcm.data() + f * 2 * AU_AACENC_SBR_FRAME_SAMPLES;
    c.out_buf = out.data();
    EXPECT_EQ(au_aacenc_frame(), 0);
    e.bytes.insert(e.bytes.end(), out.begin(), out.begin() + (c.frame_bits + 7) / 8);
  }
  return e;
}

// Power spectrum of one channel, Welch average of 4096-point Hann-windowed blocks.
std::vector<double> spectrum(const std::vector<int16_t>& pcm, int channels, int c, size_t skip) {
  const int N = 4096;
  std::vector<double> psd(N / 2 + 1, 0.0);
  std::vector<std::complex<double>> a(N);
  size_t n = pcm.size() / static_cast<size_t>(channels);
  for (size_t s = skip; s + N <= n; s += N / 2) {
    for (int i = 0; i < N; ++i) a[i] = (0.5 - 0.5 * std::cos(2 * PI * i / N)) * pcm[(s + i) * channels + c];
    fft_radix2(a);
    for (int k = 0; k <= N / 2; ++k) psd[k] += std::norm(a[k]);
  }
  return psd;
}

double band_db(const std::vector<double>& psd, int rate, double lo, double hi) {
  double e = 1e-9;
  for (size_t k = 0; k < psd.size(); ++k) {
    double f = static_cast<double>(k) * rate / 4096;
    if (f >= lo && f < hi) e += psd[k];
  }
  return 10 * std::log10(e);
}

// One component of the test picture: noise in QMF bands [lo, hi) (a band is rate / 128 Hz wide,
// the stereo bands' unit) with the left channel `pan_db` above the right (a large value: hard
// left; a large negative one: hard right).
struct pan_band {
  double lo, hi, pan_db;
};

// Band-limited noise for each component, summed: built in the frequency domain over the whole
// signal so the bands do not overlap.
std::vector<int16_t> panned_noise(int rate, double seconds, const std::vector<pan_band>& bands) {
  int n = 1;
  while (n < rate * seconds) n <<= 1;
  std::vector<std::complex<double>> l(n), r(n);
  lcg rng{4242};
  for (const pan_band& b : bands) {
    double gl = b.pan_db >= 0 ? 1.0 : std::pow(10.0, b.pan_db / 20);
    double gr = b.pan_db <= 0 ? 1.0 : std::pow(10.0, -b.pan_db / 20);
    if (b.lo == b.hi) {   // a tone, about as loud as a band of noise
      int k = static_cast<int>(b.lo * n / 128);
      l[k] += gl * 32.0;
      r[k] += gr * 32.0;
      continue;
    }
    for (int k = 1; k < n / 2; ++k) {
      double f = static_cast<double>(k) * 128 / n;
      if (f < b.lo || f >= b.hi) continue;
      std::complex<double> v = std::polar(1.0, PI * rng.next());
      l[k] += gl * v;
      r[k] += gr * v;
    }
  }
  // the inverse transform of a real signal's half spectrum
  auto inverse = [n](std::vector<std::complex<double>>& a) {
    for (int k = 1; k < n / 2; ++k) a[n - k] = std::conj(a[k]);
    fft_radix2(a, true);
  };
  inverse(l);
  inverse(r);
  double peak = 1e-9;
  for (int i = 0; i < n; ++i) peak = std::max({peak, std::fabs(l[i].real()), std::fabs(r[i].real())});
  size_t len = static_cast<size_t>(rate * seconds);
  std::vector<int16_t> out(2 * len);
  for (size_t i = 0; i < len; ++i) {
    out[2 * i] = static_cast<int16_t>(std::lround(l[i].real() / peak * 12000));
    out[2 * i + 1] = static_cast<int16_t>(std::lround(r[i].real() / peak * 12000));
  }
  return out;
}

struct v2_case {
  int rate, bitrate;
  char transport;
};

std::string v2_name(const v2_case& c) {
  return std::to_string(c.rate) + "Hz_" + std::to_string(c.bitrate / 1000) + "k_" +
         (c.transport == 't' ? "adts" : "loas");
}

std::string stream_path(const v2_case& c, const std::string& what) {
  return temp_dir() + "/" + v2_name(c) + "_" + what + (c.transport == 't' ? ".aac" : ".loas");
}

std::vector<int16_t> ffmpeg_decode(const std::string& path, std::string* errors) {
  std::string errs = path + ".err";
  run_result dec = run("ffmpeg -v error -xerror -i '" + path + "' -f s16le -ac 2 - 2>'" + errs + "'");
  EXPECT_EQ(dec.status, 0);
  std::vector<uint8_t> err = aacdec_test::read_file(errs);
  *errors = std::string(err.begin(), err.end());
  return as_pcm(dec.out);
}

class PsEncStream : public ::testing::TestWithParam<v2_case> {};

// ffprobe names the stream HE-AACv2 at the full rate with two channels; ffmpeg (and faad for ADTS)
// decode it silently and at full length; the decoded left/right level difference of each band
// follows the input's.
TEST_P(PsEncStream, OutsideToolsDecodeTheStereoImage) {
  const v2_case& c = GetParam();
  // Each component fills stereo bands of its own at both resolutions, hard-panned ones with an
  // empty QMF band beside them (neighbouring QMF bands overlap); a tone 6 dB left at 16.5.
  const std::vector<pan_band> picture = {
      {0.2, 2.8, 7}, {3, 5, -7}, {6, 7, 40}, {8, 9, -40}, {11, 14, 10}, {16.5, 16.5, 6}, {23, 35, -10},
  };
  std::vector<int16_t> pcm = panned_noise(c.rate, 2.0, picture);
  v2_stream e = encode_v2(pcm, c.rate, c.bitrate, c.transport);
  ASSERT_FALSE(e.bytes.empty());
  std::string path = stream_path(c, "image");
  write_file(path, e.bytes.data(), e.bytes.size());
  double kbps = 8.0 * e.bytes.size() / (e.frames * 2048.0 / c.rate) / 1000;
  EXPECT_NEAR(kbps, c.bitrate / 1000.0, c.bitrate / 1000.0 * 0.1);

  run_result probe =
      run("ffprobe -v error -show_entries stream=profile,sample_rate,channels -of default=nw=1 '" + path + "' 2>&1");
  EXPECT_EQ(probe.status, 0);
  EXPECT_NE(probe.out.find("profile=HE-AACv2\n"), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("sample_rate=" + std::to_string(c.rate)), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("channels=2"), std::string::npos) << probe.out;

  std::string errors;
  std::vector<int16_t> got = ffmpeg_decode(path, &errors);
  EXPECT_TRUE(errors.empty()) << errors;
  EXPECT_GE(got.size(), 2 * (e.frames - 2) * 2048);
  if (c.transport == 't') {
    aacdec_test::faad_result_t fa = aacdec_test::faad_decode(path);
    EXPECT_EQ(fa.log.find("Error"), std::string::npos) << fa.log;
    EXPECT_EQ(fa.pcm.size(), (e.frames - 1) * 2048 * 2);
  }

  std::vector<double> in_l = spectrum(pcm, 2, 0, 8192), in_r = spectrum(pcm, 2, 1, 8192);
  std::vector<double> out_l = spectrum(got, 2, 0, 8192), out_r = spectrum(got, 2, 1, 8192);
  for (const pan_band& b : picture) {
    // the inner part of the band: neighbouring QMF bands overlap
    double w = b.lo == b.hi ? -0.3 : std::min(0.3, (b.hi - b.lo) * 0.15);
    double lo = (b.lo + w) * c.rate / 128, hi = (b.hi - w) * c.rate / 128;
    double in_diff = band_db(in_l, c.rate, lo, hi) - band_db(in_r, c.rate, lo, hi);
    double out_diff = band_db(out_l, c.rate, lo, hi) - band_db(out_r, c.rate, lo, hi);
    if (std::fabs(b.pan_db) >= 40) {
      // hard panning: the largest difference the parameters carry is 25 dB; the 10 stereo bands
      // below 21000 bit/s take in a neighbour's leakage as well
      double least = c.bitrate < 21000 ? 10.0 : 15.0;
      EXPECT_GE(out_diff * (b.pan_db > 0 ? 1 : -1), least) << lo << "-" << hi << " Hz";
    } else if (b.lo == b.hi && c.bitrate < 21000) {
      // the tone lies above the SBR crossover here and is sent as an added sine; in the 10 stereo
      // bands the decorrelated copy the decoder mixes in is a coherent sine, which moves the split
      EXPECT_NEAR(out_diff, in_diff, 4.5) << lo << "-" << hi << " Hz";
      EXPECT_GE(out_diff, 1.0) << lo << "-" << hi << " Hz";
    } else {
      EXPECT_NEAR(out_diff, in_diff, 2.0) << lo << "-" << hi << " Hz";
    }
  }
}

// Correlation of the decoded channels in a band, from the band-passed signals' cross spectrum.
double decoded_correlation(const std::vector<int16_t>& pcm, int rate, double lo, double hi) {
  const int N = 4096;
  std::vector<std::complex<double>> a(N), b(N);
  double sll = 0, srr = 0;
  std::complex<double> slr = 0;
  size_t n = pcm.size() / 2;
  for (size_t s = 8192; s + N <= n; s += N / 2) {
    for (int i = 0; i < N; ++i) {
      double w = 0.5 - 0.5 * std::cos(2 * PI * i / N);
      a[i] = w * pcm[2 * (s + i)];
      b[i] = w * pcm[2 * (s + i) + 1];
    }
    fft_radix2(a);
    fft_radix2(b);
    for (int k = 0; k <= N / 2; ++k) {
      double f = static_cast<double>(k) * rate / N;
      if (f < lo || f >= hi) continue;
      sll += std::norm(a[k]);
      srr += std::norm(b[k]);
      slr += a[k] * std::conj(b[k]);
    }
  }
  return slr.real() / std::sqrt(sll * srr + 1e-9);
}

// Uncorrelated noise in both channels decodes with a low correlation; the same noise in both with a
// high one.
class PsEncCoherence : public ::testing::TestWithParam<v2_case> {};

TEST_P(PsEncCoherence, FollowsTheInput) {
  const v2_case& c = GetParam();
  size_t n = static_cast<size_t>(c.rate * 1.5);
  std::vector<int16_t> apart(2 * n), same(2 * n);
  lcg rng{99};
  for (size_t i = 0; i < n; ++i) {
    apart[2 * i] = static_cast<int16_t>(std::lround(6000 * rng.next()));
    apart[2 * i + 1] = static_cast<int16_t>(std::lround(6000 * rng.next()));
    same[2 * i] = same[2 * i + 1] = apart[2 * i];
  }
  for (int k = 0; k < 2; ++k) {
    const std::vector<int16_t>& pcm = k == 0 ? apart : same;
    v2_stream e = encode_v2(pcm, c.rate, c.bitrate, c.transport);
    std::string path = stream_path(c, k == 0 ? "apart" : "same");
    write_file(path, e.bytes.data(), e.bytes.size());
    std::string errors;
    std::vector<int16_t> got = ffmpeg_decode(path, &errors);
    EXPECT_TRUE(errors.empty()) << errors;
    for (double lo : {250.0, 1000.0, 3000.0}) {
      double rho = decoded_correlation(got, c.rate, lo, 2 * lo);
      if (k == 0) {
        EXPECT_LT(std::fabs(rho), 0.4) << "uncorrelated, " << lo << " Hz";
      } else {
        EXPECT_GT(rho, 0.95) << "identical, " << lo << " Hz";
      }
    }
  }
}

TEST(PsEncCoder, QuantiserThresholds) {
  struct iid_row {
    int32_t v;
    int index;
  };
  const iid_row iid[] = {
      {0x00800000, 0}, {0x00A124AF, 0},  {0x0065AC6A, 0},  {0x00A124B0, 1},  {0x0065AC69, -1},
      {0x00FF65BA, 2}, {0x00FF65B9, 1},  {0x004026A8, -2}, {0x004026A9, -1}, {0x46A12A30, 7},
      {0x7FFFFFFF, 7}, {0x0000E7F9, -7}, {0, -7},          {0x13E82D8C, 6},  {0x00033707, -6},
  };
  for (const iid_row& r : iid) EXPECT_EQ(aacenc::ps_iid_index(r.v), r.index) << std::hex << r.v;
  const iid_row icc[] = {
      {0x7FFFFFFF, 0},
      {0x7BFC4C16, 0},
      {0x7BFC4C15, 1},
      {0x1EDA7023, 3},
      {0, 5},
      {static_cast<int32_t>(0xB06AAD1D), 6},
      {static_cast<int32_t>(0xB06AAD1C), 7},
      {static_cast<int32_t>(0x80000000), 7},
  };
  for (const iid_row& r : icc) EXPECT_EQ(aacenc::ps_icc_index(r.v), r.index) << std::hex << r.v;
  EXPECT_EQ(aacenc::ps_mode_for_bitrate(40000), 0);
  EXPECT_EQ(aacenc::ps_mode_for_bitrate(20000), aacenc::PS_MODE_10_BANDS);
}

uint32_t read_bits(aacenc::ps_enc* ps, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 1) | aacenc::aac_bitbuf_read(&ps->bb, 1);
  return v;
}

// Left = right: IID 0 dB and ICC 1 in every band, so both parameter types are off. A frame with
// the SBR header sends the PS header and one envelope without codewords (9 bits); the next frame
// sends "unchanged" (6 bits); the coder refuses to write over bits not yet read out.
TEST(PsEncCoder, IdenticalChannelsGiveTheShortestData) {
  static aacenc::ps_enc ps;
  ASSERT_EQ(aacenc::ps_enc_open(&ps, 0), 0);
  aacenc::ps_reset_header_sent();
  EXPECT_EQ(ps.bands, 20);
  for (int b = 0; b < 20; ++b) {
    ps.iid[b] = 0x00800000;
    ps.icc[b] = 0x7FFFFFFF;
  }
  ASSERT_EQ(aacenc::ps_write_data(&ps, 1), 9);
  EXPECT_EQ(aacenc::ps_write_data(&ps, 0), -1);
  // identifier 2, header, IID off, ICC off, no extension, fixed borders, one envelope
  EXPECT_EQ(read_bits(&ps, 9), 0b10'1'0'0'0'0'01u);
  ASSERT_EQ(aacenc::ps_write_data(&ps, 0), 6);
  EXPECT_EQ(read_bits(&ps, 6), 0b10'0'0'00u);
  // IID on in one band: a header (the off flag changed) with the 20-band mode and codewords
  ps.iid[3] = 0x7FFFFFFF;
  int bits = aacenc::ps_write_data(&ps, 0);
  EXPECT_EQ(read_bits(&ps, 2 + 1 + 1 + 3 + 1 + 1 + 1 + 2), 0b10'1'1'001'0'0'0'01u);
  EXPECT_GT(bits, 12);
  read_bits(&ps, bits - 13);
}

// The extraction on the SBR encoder's own QMF path: identical inputs give ICC 1.0 and IID 1/256 in
// every band; a silent right input gives IID 1.0 (saturated) and ICC +1.0.
TEST(PsEncExtraction, IdenticalAndSilentRightInputs) {
  static aacenc::sbr_enc enc;
  static aacenc::sbr_area area;
  static aacenc::sbr_qmf_scratch scratch;
  for (int right_silent = 0; right_silent < 2; ++right_silent) {
    aacenc::sbr_config cfg;
    ASSERT_EQ(aacenc::sbr_config_defaults(&cfg, 2, 1024), 0);
    ASSERT_EQ(aacenc::sbr_config_adjust(&cfg, 40000, 1, 24000, 8, 24000, 0, 0, 1, 0, 1000), 1);
    int32_t bw = 0;
    ASSERT_EQ(aacenc::sbr_enc_open(&enc, &cfg, &bw, &area), 0);
    ASSERT_EQ(enc.ps_on, 1);
    EXPECT_EQ(enc.ps.bands, 20);
    std::vector<int16_t> pcm(2 * 2048);
    lcg rng{5};
    uint8_t payload[aacenc::SBR_PAYLOAD_BYTES];
    for (int f = 0; f < 3; ++f) {
      for (int i = 0; i < 2048; ++i) {
        pcm[2 * i] = static_cast<int16_t>(std::lround(8000 * rng.next()));
        pcm[2 * i + 1] = right_silent ? 0 : pcm[2 * i];
      }
      int bytes = 0;
      aacenc::sbr_enc_frame(&enc, pcm.data(), 2, &bytes, payload, 0, &scratch);
    }
    for (int b = 0; b < 20; ++b) {
      EXPECT_EQ(enc.ps.icc[b], 0x7FFFFFFF) << "band " << b << (right_silent ? " right silent" : " identical");
      EXPECT_EQ(enc.ps.iid[b], right_silent ? 0x7FFFFFFF : 0x00800000) << "band " << b;
    }
  }
  aacenc::sbr_config cfg;
  aacenc::sbr_config_defaults(&cfg, 2, 1024);
  aacenc::sbr_config_adjust(&cfg, 20000, 1, 24000, 8, 24000, 0, 0, 1, 0, 1000);
  int32_t bw = 0;
  ASSERT_EQ(aacenc::sbr_enc_open(&enc, &cfg, &bw, &area), 0);
  EXPECT_EQ(enc.ps.bands, 10);
}

// An impulse in QMF band 0 shows from its slot to 12 slots later, largest 6 slots after it (the
// filters' centre tap); a complex tone lands in the sub-band of its frequency (band 0's eight
// sub-bands and band 1's four each split a full turn).
TEST(PsEncHybrid, ImpulseResponseAndSubBandOfATone) {
  static aacenc::ps_qmf_rows q;
  static aacenc::ps_history_rows h;
  static aacenc::ps_hybrid_rows out;
  std::memset(&q, 0, sizeof(q));
  std::memset(&h, 0, sizeof(h));
  q.re[10][0] = 10000;
  aacenc::ps_hybrid_analysis(&q, &out, &h);
  for (int sub = 0; sub < 8; ++sub) {
    int peak_slot = -1;
    double peak = 0;
    for (int k = 0; k < 32; ++k) {
      double m = std::hypot(out.re[k][sub], out.im[k][sub]);
      if (k < 10 || k > 22) {
        EXPECT_EQ(m, 0) << "sub-band " << sub << " slot " << k;
      }
      if (m > peak) {
        peak = m;
        peak_slot = k;
      }
    }
    EXPECT_EQ(peak_slot, 16) << "sub-band " << sub;
    EXPECT_NEAR(std::hypot(out.re[16][sub], out.im[16][sub]), 10000 * 0.125, 2) << sub;
  }
  struct tone_row {
    int qmf_band;
    double turns;   // per slot
    int sub_band;
  };
  for (const tone_row& t : {tone_row{0, 0.15, 1}, tone_row{0, 0.70, 5}, tone_row{1, 0.80, 11}, tone_row{2, 0.1, 12}}) {
    std::memset(&q, 0, sizeof(q));
    for (int k = 0; k < 32; ++k) {
      q.re[k][t.qmf_band] = static_cast<int16_t>(std::lround(8000 * std::cos(2 * PI * t.turns * k)));
      q.im[k][t.qmf_band] = static_cast<int16_t>(std::lround(8000 * std::sin(2 * PI * t.turns * k)));
    }
    aacenc::ps_hybrid_analysis(&q, &out, &h);
    int first = t.qmf_band == 0 ? 0 : (t.qmf_band == 1 ? 8 : 12), count = t.qmf_band == 0 ? 8 : 4;
    int best = -1;
    double best_e = -1;
    for (int sub = first; sub < first + count; ++sub) {
      double e = 0;
      for (int k = 16; k < 32; ++k) e += std::pow(out.re[k][sub], 2) + std::pow(out.im[k][sub], 2);
      if (e > best_e) {
        best_e = e;
        best = sub;
      }
    }
    EXPECT_EQ(best, t.sub_band) << "band " << t.qmf_band << " at " << t.turns;
  }
}

const v2_case V2_CASES[] = {
    {48000, 40000, 't'}, {44100, 32000, 't'}, {32000, 24000, 't'}, {48000, 56000, 't'},
    {48000, 20000, 't'}, {48000, 40000, 'l'}, {44100, 48000, 'l'},
};

INSTANTIATE_TEST_SUITE_P(Cases, PsEncStream, ::testing::ValuesIn(V2_CASES),
                         [](const ::testing::TestParamInfo<v2_case>& i) { return v2_name(i.param); });

const v2_case COHERENCE_CASES[] = {{48000, 40000, 't'}, {44100, 32000, 't'}, {48000, 20000, 't'}};

INSTANTIATE_TEST_SUITE_P(Cases, PsEncCoherence, ::testing::ValuesIn(COHERENCE_CASES),
                         [](const ::testing::TestParamInfo<v2_case>& i) { return v2_name(i.param); });

}   // namespace
