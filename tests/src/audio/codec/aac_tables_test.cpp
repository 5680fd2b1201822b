// Structural checks of the shared AAC and IMA tables: every Huffman codebook is a complete prefix code
// of the right size, band offsets rise to the frame length, the windows are the shapes they claim to be.
// (That each codeword means what the tables say is shown against ffmpeg's decoder in aac_books_ffmpeg_test.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "aac_tables.h"
#include "ima_tables.h"

namespace {

// Checks the shared constant tables against properties worked out here, without decoding any
// audio. Each Huffman codebook is wrapped in a small view that borrows the table's pointers and
// goes through one checker, used for both the spectral books and the scale-factor book. Band
// tables are compared with counts written out in the test, and windows with curves recomputed in
// double precision. The tests share only constant tables, so they can run in any order.
struct book_view {
  const uint32_t* codes;
  const uint8_t* lengths;
  int count;
  int max_length;
};

// Kraft sum exactly 1 and no codeword a prefix of another: a complete prefix code.
void expect_complete_prefix_code(const book_view& b, const std::string& name) {
  std::vector<std::string> words;
  // A codeword of length L adds 2^(32-L): lengths 1, 2, 2 give 2^31 + 2^30 + 2^30 = 2^32, a full
  // code. That total needs 33 bits, hence the 64-bit sum.
  uint64_t kraft = 0;   // in units of 2^-32
  for (int i = 0; i < b.count; i++) {
    int len = b.lengths[i];
    ASSERT_GE(len, 1) << name << " index " << i;
    ASSERT_LE(len, b.max_length) << name << " index " << i;
    ASSERT_LT(uint64_t(b.codes[i]), uint64_t(1) << len) << name << " index " << i;
    kraft += uint64_t(1) << (32 - len);
    std::string w;
    // Most significant bit first and with leading zeros kept, so code 1 of length 3 becomes "001".
    for (int k = len - 1; k >= 0; k--) w += char('0' + ((b.codes[i] >> k) & 1));
    words.push_back(w);
  }
  EXPECT_EQ(kraft, uint64_t(1) << 32) << name << " is not complete";
  // After sorting, a word is followed directly by the words that start with it, so comparing
  // neighbours finds a prefix pair anywhere in the book. Duplicate codewords are caught too.
  std::sort(words.begin(), words.end());
  for (size_t i = 0; i + 1 < words.size(); i++)
    EXPECT_NE(words[i + 1].compare(0, words[i].size(), words[i]), 0)
        << name << ": " << words[i] << " is a prefix of " << words[i + 1];
}

TEST(AacTables, SpectralCodebooksAreCompletePrefixCodesOfTheirSize) {
  struct expect_t {
    int dim, lav, is_signed;
  };
  const expect_t expected[12] = {{0, 0, 0}, {4, 1, 1}, {4, 1, 1}, {4, 2, 0},  {4, 2, 0},  {2, 4, 1},
                                 {2, 4, 1}, {2, 7, 0}, {2, 7, 0}, {2, 12, 0}, {2, 12, 0}, {2, 16, 0}};
  EXPECT_EQ(aac_spectral_books[0].count, 0);
  for (int n = 1; n <= 11; n++) {
    const aac_huff_book_t& b = aac_spectral_books[n];
    SCOPED_TRACE("book " + std::to_string(n));
    EXPECT_EQ(b.dim, expected[n].dim);
    EXPECT_EQ(b.lav, expected[n].lav);
    EXPECT_EQ(b.is_signed, expected[n].is_signed);
    // A signed book covers -lav..lav, an unsigned one 0..lav. Signed with lav 1 and dim 4 gives
    // 3^4 = 81 entries; unsigned with lav 16 and dim 2 gives 17^2 = 289.
    int mod = b.is_signed ? 2 * b.lav + 1 : b.lav + 1;
    EXPECT_EQ(b.mod, mod);
    EXPECT_EQ(b.offset, b.is_signed ? b.lav : 0);
    EXPECT_EQ(b.count, b.dim == 4 ? mod * mod * mod * mod : mod * mod);
    int longest = 0;
    for (int i = 0; i < b.count; i++) longest = std::max<int>(longest, b.lengths[i]);
    // The prefix check only uses max_length as an upper bound; here it must equal the longest
    // length really present.
    EXPECT_EQ(b.max_length, longest);
    expect_complete_prefix_code({b.codes, b.lengths, b.count, b.max_length}, "book " + std::to_string(n));
  }
}

TEST(AacTables, ScalefactorCodebookIsCompleteWithZeroDifferenceShortest) {
  expect_complete_prefix_code({aac_sf_codes, aac_sf_lengths, AAC_SF_CODEBOOK_SIZE, AAC_SF_MAX_LENGTH},
                              "scalefactor book");
  EXPECT_EQ(aac_sf_lengths[AAC_SF_INDEX_OFFSET], 1);
  EXPECT_EQ(aac_sf_codes[AAC_SF_INDEX_OFFSET], 0u);
}

TEST(AacTables, BandOffsetsRiseToTheFrameLengthForEverySamplingRate) {
  // Band counts per sampling-frequency index, long and short windows.
  const int num_long[13] = {41, 41, 47, 49, 49, 51, 47, 47, 43, 43, 43, 40, 40};
  const int num_short[13] = {12, 12, 12, 14, 14, 14, 15, 15, 15, 15, 15, 15, 15};
  for (int i = 0; i < AAC_NUM_SAMPLE_RATES; i++) {
    SCOPED_TRACE("index " + std::to_string(i));
    const aac_sfb_info_t& s = aac_sfb_info[i];
    // The counts must hold before going on, because they index the offset arrays below. N bands
    // need N + 1 offsets, the last being the end of the final band.
    ASSERT_EQ(s.num_long, num_long[i]);
    ASSERT_EQ(s.num_short, num_short[i]);
    ASSERT_LE(s.num_long, AAC_MAX_SFB_LONG);
    ASSERT_LE(s.num_short, AAC_MAX_SFB_SHORT);
    EXPECT_EQ(s.long_offsets[0], 0);
    EXPECT_EQ(s.short_offsets[0], 0);
    for (int b = 0; b < s.num_long; b++) {
      EXPECT_LT(s.long_offsets[b], s.long_offsets[b + 1]) << "long band " << b;
      // Codewords of the four-dimensional books span four coefficients, so a long band has to hold
      // a whole number of them.
      EXPECT_EQ(s.long_offsets[b] % 4, 0) << "long band " << b;
    }
    for (int b = 0; b < s.num_short; b++) EXPECT_LT(s.short_offsets[b], s.short_offsets[b + 1]) << "short band " << b;
    EXPECT_EQ(s.long_offsets[s.num_long], 1024);
    EXPECT_EQ(s.short_offsets[s.num_short], 128);
    EXPECT_LE(aac_tns_max_bands_long[i], s.num_long);
    EXPECT_LE(aac_tns_max_bands_short[i], s.num_short);
    EXPECT_GT(aac_tns_max_bands_long[i], 0);
  }
  for (int i = AAC_NUM_SAMPLE_RATES; i < 16; i++) {
    EXPECT_EQ(aac_sfb_info[i].num_long, 0);
    EXPECT_EQ(aac_sample_rates[i], 0u);
  }
}

TEST(AacTables, SampleRateIndexIsAnExactLookup) {
  EXPECT_EQ(aac_sample_rate_index(96000), 0);
  EXPECT_EQ(aac_sample_rate_index(48000), 3);
  EXPECT_EQ(aac_sample_rate_index(44100), 4);
  EXPECT_EQ(aac_sample_rate_index(8000), 11);
  EXPECT_EQ(aac_sample_rate_index(7350), 12);
  EXPECT_EQ(aac_sample_rate_index(44000), -1);
  EXPECT_EQ(aac_sample_rate_index(0), -1);
}

double bessel_i0(double x) {
  double sum = 1, term = 1;
  for (int k = 1; k < 200; k++) {
    // Each term of the I0 series follows from the one before by a factor (x/2k)^2, which avoids
    // factorials. The largest x used here is about 6 pi = 18.8, so terms shrink from k = 10 on and
    // 200 is ample.
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
  }
  return sum;
}

// Rising half of a KBD window of length n with the given alpha, straight from its definition.
std::vector<double> kbd_half(int n, double alpha) {
  std::vector<double> kernel(n / 2 + 1);
  double total = 0;
  for (int j = 0; j <= n / 2; j++) {
    // Maps j = 0..n/2 to r = -1..1, so the square root below never gets a negative argument. For n
    // = 256, j = 64 gives r = 0, the kernel's peak.
    double r = (j - n / 4.0) / (n / 4.0);
    kernel[j] = bessel_i0(M_PI * alpha * std::sqrt(1 - r * r));
    total += kernel[j];
  }
  std::vector<double> w(n / 2);
  double acc = 0;
  for (int i = 0; i < n / 2; i++) {
    acc += kernel[i];
    // The kernel is symmetric, so acc at i and acc at n/2 - 1 - i add up to total, and the squares
    // of the two window values add up to 1.
    w[i] = std::sqrt(acc / total);
  }
  return w;
}

TEST(AacTables, WindowsMatchTheirShapesAndReconstructPerfectly) {
  struct win_t {
    const int32_t* w;
    int half;
    bool kbd;
    double alpha;
  } wins[] = {{aac_sine_long, 1024, false, 0},
              {aac_kbd_long, 1024, true, 4},
              {aac_sine_short, 128, false, 0},
              {aac_kbd_short, 128, true, 6}};
  for (const win_t& t : wins) {
    std::vector<double> ref = t.kbd ? kbd_half(2 * t.half, t.alpha) : std::vector<double>(t.half);
    if (!t.kbd) {
      for (int i = 0; i < t.half; i++) ref[i] = std::sin(M_PI / (2 * t.half) * (i + 0.5));
    }
    for (int i = 0; i < t.half; i++) {
      // Window entries are fractions scaled by 2^31.
      double v = t.w[i] / 2147483648.0;
      ASSERT_NEAR(v, ref[i], 6e-7) << (t.kbd ? "kbd " : "sine ") << t.half << " at " << i;
      // Princen-Bradley: the rising half and the mirrored falling half sum to unit power.
      double m = t.w[t.half - 1 - i] / 2147483648.0;
      ASSERT_NEAR(v * v + m * m, 1.0, 2e-6) << i;
      if (i > 0) {
        ASSERT_GE(t.w[i], t.w[i - 1]);
      }
    }
  }
}

TEST(ImaTables, StepTableRisesByAboutATenthFrom7To32767) {
  EXPECT_EQ(ima_step_table[0], 7);
  EXPECT_EQ(ima_step_table[IMA_MAX_STEP_INDEX], 32767);
  for (int i = 1; i < IMA_STEP_COUNT; i++) {
    EXPECT_GT(ima_step_table[i], ima_step_table[i - 1]);
    // Below 50, rounding to whole steps distorts the ratio too much: 7 to 8 is already 1.14.
    if (ima_step_table[i - 1] >= 50) {
      double r = double(ima_step_table[i]) / ima_step_table[i - 1];
      EXPECT_NEAR(r, 1.1, 0.01) << i;
    }
  }
  for (int c = 0; c < 16; c++) {
    EXPECT_EQ(ima_index_table[c], ima_index_table[c & 7]) << "sign bit must not change the index";
    // Magnitudes 0 to 3 lower the step index by one, and 4 to 7 raise it by 2, 4, 6 and 8. For
    // code 13 the low bits are 5, giving 2 * (5 - 3) = 4.
    EXPECT_EQ(ima_index_table[c], (c & 7) < 4 ? -1 : 2 * ((c & 7) - 3));
  }
}

}   // namespace
