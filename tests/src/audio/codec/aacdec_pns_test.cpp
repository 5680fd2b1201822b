// Noise substitution against ffmpeg and faad: the substituted noise is each decoder's own, so samples
// differ, but the energy the stream asks for per band is the same. Streams from ffmpeg's encoder with
// noise substitution on, white and pink noise, at every sampling rate; the level of each 1.5 kHz band
// of our decode agrees with ffmpeg's and faad's decodes of the same stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <complex>

#include "aac_tables.h"
#include "aacdec_internal.h"
#include "support/aacdec_harness.h"

using namespace aacdec_test;

namespace {

void fft(std::vector<std::complex<double>>& a) {
  size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; i++) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    std::complex<double> w = std::polar(1.0, -2 * M_PI / double(len));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> t = 1;
      for (size_t k = 0; k < len / 2; k++, t *= w) {
        std::complex<double> u = a[i + k], v = a[i + k + len / 2] * t;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
}

// Power in dB of each band of `band_hz` of channel 0 (interleaved by `channels`): the mean over Hann-windowed
// blocks of 1024 samples per 48 kHz with half overlap, skipping the first and last `skip` samples, so that
// decodes of one stream at two output rates compare.
std::vector<double> band_db(const std::vector<int16_t>& pcm, int channels, int rate, double band_hz, size_t skip) {
  size_t n = rate > 24000 ? 1024 : 512;
  while (n * 48000 < size_t(rate) * 1024) n *= 2;
  size_t len = pcm.size() / size_t(channels);
  int bands = int(rate / 2 / band_hz + 0.999);
  std::vector<double> e(size_t(bands), 1e-9);
  std::vector<std::complex<double>> a(n);
  int blocks = 0;
  for (size_t at = skip; at + n + skip <= len; at += n / 2, blocks++) {
    for (size_t i = 0; i < n; i++) {
      double w = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(n));
      a[i] = w * pcm[(at + i) * size_t(channels)];
    }
    fft(a);
    for (size_t k = 1; k < n / 2; k++) {
      int b = int(double(k) * rate / double(n) / band_hz);
      if (b < bands) e[size_t(b)] += std::norm(a[k]);
    }
  }
  for (double& v : e) v = 10 * std::log10(v / std::max(blocks, 1) / double(n) / double(n));
  return e;
}

// ffmpeg's encoder substitutes no bands at 8 kHz: a stream of our own making, where every band of every
// long window is noise, with levels that vary by band and frame.
std::vector<uint8_t> noise_stream_8k(int frames) {
  const int sfi = 11, bands = 40, gain = 100;
  std::vector<uint8_t> out;
  for (int f = 0; f < frames; f++) {
    bit_writer_t w;
    w.put(AAC_ID_SCE, 3);
    w.put(0, 4);
    w.put(gain, 8);
    w.put(0, 1);
    w.put(AAC_ONLY_LONG, 2);
    w.put(0, 1);
    w.put(bands, 6);
    w.put(0, 1);
    w.put(AAC_NOISE_HCB, 4);
    w.put(31, 5);
    w.put(bands - 31, 5);
    int nrg = 0;
    for (int b = 0; b < bands; b++) {
      int want = 60 + ((b * 7 + f * 3) % 13) - (b / 4);
      if (b == 0)
        w.put(uint32_t(want - (gain - 90 - 256)), 9);
      else
        w.put(aac_sf_codes[AAC_SF_INDEX_OFFSET + want - nrg], aac_sf_lengths[AAC_SF_INDEX_OFFSET + want - nrg]);
      nrg = want;
    }
    w.put(0, 3);   // no pulse, TNS or gain control data
    w.put(AAC_ID_END, 3);
    w.align();
    std::vector<uint8_t> frame = adts_wrap(w, sfi);
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

struct pns_case_t {
  int rate;
  int kbps;
  const char* color;
};

class AacdecPns : public ::testing::TestWithParam<pns_case_t> {
 protected:
  void SetUp() override { dir = make_temp_dir(); }
  void TearDown() override { remove_dir(dir); }
  std::string dir;
};

TEST_P(AacdecPns, BandLevelsMatchFfmpegAndFaad) {
  const pns_case_t c = GetParam();
  std::string aac = dir + "/n.aac", raw = dir + "/ref.raw";
  if (c.kbps == 0)
    write_file(aac, noise_stream_8k(c.rate / 1024));
  else
    ASSERT_EQ(
        run("ffmpeg -v error -y -f lavfi -i \"anoisesrc=c=" + std::string(c.color) + ":r=" + std::to_string(c.rate) +
            ":a=0.3:d=1.0:s=7\" -ac 1 -c:a aac -aac_pns 1 -b:a " + std::to_string(c.kbps) + "k -f adts " + aac),
        0);
  ASSERT_EQ(run("ffmpeg -v error -y -i " + aac + " -f s16le -c:a pcm_s16le " + raw), 0);
  std::vector<int16_t> ref = read_s16(raw);
  faad_result_t fd = faad_decode(aac);
  EXPECT_EQ(fd.log.find("Error"), std::string::npos) << fd.log;
  ASSERT_EQ(fd.pcm.size(), faad_samples(ref.size() / 1024, c.rate));
  const std::vector<int16_t>& fa = fd.pcm;
  int faad_up = c.rate <= 24000 ? 2 : 1;
  std::vector<uint8_t> stream = read_file(aac);
  decode_result_t r = decode_stream(stream, AACDEC_FORMAT_ADTS, 1);
  for (int32_t e : r.errors) ASSERT_EQ(e, 0);
  ASSERT_EQ(r.pcm.size(), ref.size());
  EXPECT_LT(snr_db(ref, r.pcm), 40.0) << "the stream should carry noise bands";

  std::vector<int16_t> ours(r.pcm.begin() + 1024, r.pcm.end());
  std::vector<int16_t> theirs(ref.begin() + 1024, ref.end());
  std::vector<double> a = band_db(theirs, 1, c.rate, 1500, 1024),
                      b = band_db(fa, 2, c.rate * faad_up, 1500, 1024 * size_t(faad_up)),
                      o = band_db(ours, 1, c.rate, 1500, 1024);
  // the bands that carry the noise; the weak ones at the band limit are the decoders' (and faad's
  // resampling) own
  double loudest = *std::max_element(a.begin(), a.end());
  int substituted = 0;
  for (size_t k = 0; k < a.size(); k++) {
    if (a[k] < loudest - 20) continue;
    if ((k + 1) * 1500 > size_t(c.rate) / 2) continue;   // faad's doubled rate leaks its images into it
    substituted++;
    EXPECT_NEAR(b[k], a[k], 0.5) << "faad against ffmpeg, band " << k;
    EXPECT_NEAR(o[k], a[k], 0.5) << "band " << k << " (" << k * 1.5 << " kHz up)";
  }
  EXPECT_GE(substituted, 2);
}

// ffmpeg substitutes noise from 24 kb/s on at the lower rates.
const pns_case_t pns_cases[] = {
    {96000, 64, "white"}, {88200, 64, "white"}, {64000, 48, "pink"},  {48000, 40, "white"}, {48000, 40, "pink"},
    {44100, 40, "white"}, {32000, 32, "white"}, {24000, 24, "white"}, {22050, 24, "pink"},  {16000, 24, "white"},
    {12000, 24, "white"}, {11025, 24, "pink"},  {8000, 0, "made"},
};

INSTANTIATE_TEST_SUITE_P(Rates, AacdecPns, ::testing::ValuesIn(pns_cases), [](const auto& info) {
  return std::to_string(info.param.rate) + "Hz_" + std::to_string(info.param.kbps) + "k_" + info.param.color;
});

}   // namespace
