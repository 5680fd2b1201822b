// Every codeword of every shared Huffman codebook means, to ffmpeg's decoder, what our tables say it means.
//
// For each codeword a frame carries it in the two lowest scale-factor bands (a silent frame between
// probes keeps the windows apart); ffmpeg decodes the stream to float and projecting each windowed block
// onto the transform's basis gives back the eight coefficients, hence the values the codeword stood for.
#include <gtest/gtest.h>

#include <cmath>

#include "aac_tables.h"
#include "aacdec_internal.h"
#include "support/aacdec_harness.h"

using namespace aacdec_test;

namespace {

constexpr int PROBE_GAIN = 140;   // every coefficient scaled by 2^((140 - 100) / 4) = 1024

std::vector<uint8_t> adts_frame(const bit_writer_t& raw) { return adts_wrap(raw, 3); }   // 48 kHz

void ics_header(bit_writer_t& w, int gain, int max_sfb) {
  w.put(AAC_ID_SCE, 3);
  w.put(0, 4);
  w.put(uint32_t(gain), 8);
  w.put(0, 1);
  w.put(AAC_ONLY_LONG, 2);
  w.put(0, 1);
  w.put(uint32_t(max_sfb), 6);
  w.put(0, 1);
}

std::vector<uint8_t> silent_frame() {
  bit_writer_t w;
  ics_header(w, 100, 0);
  w.put(0, 3);
  w.put(AAC_ID_END, 3);
  w.align();
  return adts_frame(w);
}

// Bands 0 and 1 (4 coefficients each at 48 kHz) in `book`, scale factors by the given sf codeword indices,
// each band's bits `band_bits` (a bit string).
std::vector<uint8_t> probe_frame(int book, int gain, int sf0, const std::string& band_bits) {
  bit_writer_t w;
  ics_header(w, gain, 2);
  w.put(uint32_t(book), 4);
  w.put(2, 5);
  w.put(aac_sf_codes[sf0], aac_sf_lengths[sf0]);
  w.put(aac_sf_codes[AAC_SF_INDEX_OFFSET], aac_sf_lengths[AAC_SF_INDEX_OFFSET]);
  w.put(0, 3);
  for (int b = 0; b < 2; b++)
    for (char c : band_bits) w.put(c == '1', 1);
  w.put(AAC_ID_END, 3);
  w.align();
  return adts_frame(w);
}

std::string bits_of(uint32_t code, int len) {
  std::string s;
  for (int i = len - 1; i >= 0; i--) s += char('0' + ((code >> i) & 1));
  return s;
}

// The values of a codeword index, first value first.
std::vector<int> index_values(const aac_huff_book_t& b, int idx) {
  std::vector<int> v(b.dim);
  for (int i = b.dim - 1; i >= 0; i--) {
    v[i] = idx % b.mod - b.offset;
    idx /= b.mod;
  }
  return v;
}

// One codeword with its sign bits (negative for odd positions) and escape words (value 16 exactly); the
// values it then carries go to `values`.
std::string codeword_bits(const aac_huff_book_t& b, int idx, std::vector<int>* values) {
  std::vector<int> v = index_values(b, idx);
  std::string s = bits_of(b.codes[idx], b.lengths[idx]);
  if (!b.is_signed) {
    for (int i = 0; i < b.dim; i++)
      if (v[i]) {
        s += (i & 1) ? '1' : '0';
        if (i & 1) v[i] = -v[i];
      }
    for (int i = 0; i < b.dim; i++)
      if (std::abs(v[i]) == AAC_ESC_VALUE && b.lav == AAC_ESC_VALUE) s += "00000";
  }
  values->insert(values->end(), v.begin(), v.end());
  return s;
}

class AacBooksFfmpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = make_temp_dir();
    for (int k = 0; k < 8; k++) {
      basis[k].resize(2048);
      for (int n = 0; n < 2048; n++)
        basis[k][n] = std::sin(M_PI / 2048 * (n + 0.5)) * std::cos(M_PI / 1024 * (n + 0.5 + 512) * (k + 0.5));
    }
  }
  void TearDown() override { remove_dir(dir); }

  // Decodes silent + (probe, silent)... with ffmpeg; returns the 8 coefficients of each probe.
  std::vector<std::vector<double>> ffmpeg_coefficients(const std::vector<std::vector<uint8_t>>& probes) {
    std::vector<uint8_t> stream = silent_frame();
    for (const auto& p : probes) {
      stream.insert(stream.end(), p.begin(), p.end());
      std::vector<uint8_t> s = silent_frame();
      stream.insert(stream.end(), s.begin(), s.end());
    }
    write_file(dir + "/probe.aac", stream);
    std::vector<std::vector<double>> out;
    if (run("ffmpeg -v error -y -i " + dir + "/probe.aac -f f32le -c:a pcm_f32le " + dir + "/probe.raw") != 0)
      return out;
    std::vector<uint8_t> raw = read_file(dir + "/probe.raw");
    size_t samples = raw.size() / 4;
    if (samples != (1 + 2 * probes.size()) * 1024) return out;
    std::vector<float> y(samples);
    memcpy(y.data(), raw.data(), samples * 4);
    for (size_t p = 0; p < probes.size(); p++) {
      const float* blk = y.data() + (2 * p + 1) * 1024;
      std::vector<double> c(8);
      for (int k = 0; k < 8; k++) {
        double acc = 0;
        for (int n = 0; n < 2048; n++) acc += blk[n] * basis[k][n];
        c[k] = acc * 65536;
      }
      out.push_back(c);
    }
    return out;
  }

  std::string dir;
  std::vector<double> basis[8];
};

class AacSpectralBookFfmpeg : public AacBooksFfmpeg, public ::testing::WithParamInterface<int> {};

TEST_P(AacSpectralBookFfmpeg, EveryCodewordDecodesToItsValues) {
  const double gain = std::pow(2.0, (PROBE_GAIN - 100) / 4.0);
  {
    int book = GetParam();
    const aac_huff_book_t& b = aac_spectral_books[book];
    std::vector<std::vector<uint8_t>> probes;
    std::vector<std::vector<int>> expect;
    for (int idx = 0; idx < b.count; idx++) {
      std::vector<int> values;
      std::string band;
      for (int c = 0; c < 4 / b.dim; c++) band += codeword_bits(b, idx, &values);
      probes.push_back(probe_frame(book, PROBE_GAIN, AAC_SF_INDEX_OFFSET, band));
      values.insert(values.end(), values.begin(), values.end());   // band 1 repeats band 0
      expect.push_back(values);
    }
    std::vector<std::vector<double>> got = ffmpeg_coefficients(probes);
    ASSERT_EQ(got.size(), probes.size()) << "book " << book << ": ffmpeg refused a probe";
    for (int idx = 0; idx < b.count; idx++)
      for (int k = 0; k < 8; k++) {
        int v = expect[size_t(idx)][size_t(k)];
        double want = (v < 0 ? -1 : 1) * std::pow(std::abs(v), 4.0 / 3.0) * gain;
        ASSERT_NEAR(got[size_t(idx)][size_t(k)], want, 0.01 * gain + 1e-4 * std::abs(want))
            << "book " << book << " index " << idx << " coefficient " << k;
      }
  }
}

INSTANTIATE_TEST_SUITE_P(Books, AacSpectralBookFfmpeg, ::testing::Range(1, 12),
                         [](const auto& info) { return "book" + std::to_string(info.param); });

TEST_F(AacBooksFfmpeg, EveryScalefactorCodewordDecodesToItsDifference) {
  const int gain = 160;
  // Book 1, index of (1, 0, 0, 0): the first coefficient of each band is 1 quantum.
  const aac_huff_book_t& b1 = aac_spectral_books[1];
  int one = 2 * 27 + 1 * 9 + 1 * 3 + 1;
  std::string band = bits_of(b1.codes[one], b1.lengths[one]);
  std::vector<std::vector<uint8_t>> probes;
  for (int i = 0; i < AAC_SF_CODEBOOK_SIZE; i++) probes.push_back(probe_frame(1, gain, i, band));
  std::vector<std::vector<double>> got = ffmpeg_coefficients(probes);
  ASSERT_EQ(got.size(), probes.size()) << "ffmpeg refused a probe";
  for (int i = 0; i < AAC_SF_CODEBOOK_SIZE; i++) {
    double sf = gain + (i - AAC_SF_INDEX_OFFSET);
    double want = std::pow(2.0, (sf - 100) / 4.0);
    ASSERT_NEAR(got[size_t(i)][0] / want, 1.0, 1e-3) << "index " << i;
    ASSERT_NEAR(got[size_t(i)][4] / want, 1.0, 1e-3) << "index " << i << " (second band)";
  }
}

}   // namespace
