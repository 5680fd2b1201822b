// The polyphase synthesis filter bank: 32 sub-band samples of one channel become 32 PCM samples through a
// 32-point DCT, a ring of 16 vectors and the 512-tap window.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "mp3dec_internal.h"
#include "mp3dec_tables.h"
#include "mp3dec_vec.h"

namespace mp3dec {

int32_t synth_window_q30[512];

namespace {

int32_t dct_even[16][16];   // cos((2k + 1) m pi / 32), Q30
int32_t dct_odd[16][16];    // cos((2k + 1) (2m + 1) pi / 64), Q30
int32_t win_rows[8][4][SYNTH_HALF];
// The same tables in 64-bit lanes for the vector form (products of the low 32 bits of each lane).
alignas(32) int64_t dct_even64[16][16], dct_odd64[16][16];
alignas(32) int64_t win_rows64[8][4][16];

int32_t q30(double v) { return int32_t(std::lround(v * (1 << 30))); }

// ---- the vector forms: the same exact 64-bit products and sums ----

#if defined(__x86_64__)
using namespace mp3dec_vec;

// X[2m] from the even sums, X[2m + 1] from the odd ones: each sum >> 30, held to +-(2^31 - 1). A sum held to
// [-(2^31 - 1) 2^30, 2^61 - 1] has that value in bits 30-61, which a logical shift brings down.
MP3DEC_AVX2 inline __m256i clamp_shift30(__m256i v) {
  return _mm256_srli_epi64(clamp64(v, -(int64_t{INT32_MAX} << 30), (int64_t{1} << 61) - 1), 30);
}

MP3DEC_AVX2 void dct_avx2(const int32_t* a, const int32_t* d, int32_t* x) {
  __m256i ev[4], ov[4];
  for (int q = 0; q < 4; q++) ev[q] = ov[q] = _mm256_setzero_si256();
  for (int k = 0; k < 16; k++) {
    __m256i ak = _mm256_set1_epi64x(a[k]), dk = _mm256_set1_epi64x(d[k]);
    for (int q = 0; q < 4; q++) {
      ev[q] = _mm256_add_epi64(ev[q], _mm256_mul_epi32(ak, load4x64(dct_even64[k] + 4 * q)));
      ov[q] = _mm256_add_epi64(ov[q], _mm256_mul_epi32(dk, load4x64(dct_odd64[k] + 4 * q)));
    }
  }
  const __m256i low32 = _mm256_set1_epi64x(0xffffffff);
  for (int q = 0; q < 4; q++) {
    __m256i pair =
        _mm256_or_si256(_mm256_and_si256(clamp_shift30(ev[q]), low32), _mm256_slli_epi64(clamp_shift30(ov[q]), 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(x + 8 * q), pair);
  }
}

// The window sums of samples 0-15 (lo) and 32 - m for m = 1-15 (hi[m]); lo[16] is the caller's.
MP3DEC_AVX2 void window_sums_avx2(const int32_t* const* va, const int32_t* const* vb, int64_t* lo, int64_t* hi) {
  __m256i l[4], h[4];
  for (int q = 0; q < 4; q++) l[q] = h[q] = _mm256_setzero_si256();
  for (int i = 0; i < 8; i++) {
    const int64_t(*w)[16] = win_rows64[i];
    for (int q = 0; q < 4; q++) {
      __m256i a = widen4(va[i] + 4 * q), b = widen4(vb[i] + 4 * q);
      l[q] = _mm256_add_epi64(l[q], _mm256_add_epi64(_mm256_mul_epi32(a, load4x64(w[0] + 4 * q)),
                                                     _mm256_mul_epi32(b, load4x64(w[1] + 4 * q))));
      h[q] = _mm256_add_epi64(h[q], _mm256_add_epi64(_mm256_mul_epi32(a, load4x64(w[2] + 4 * q)),
                                                     _mm256_mul_epi32(b, load4x64(w[3] + 4 * q))));
    }
  }
  for (int q = 0; q < 4; q++) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lo + 4 * q), l[q]);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(hi + 4 * q), h[q]);
  }
}

// The 32 sub-band samples, `stride` words apart, held to +-2^27.
MP3DEC_AVX2 void gather_clamped_avx2(const int32_t* samples, int stride, int32_t* s) {
  const __m256i lim = _mm256_set1_epi32(1 << 27), nlim = _mm256_set1_epi32(-(1 << 27));
  const __m256i idx = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(stride));
  for (int q = 0; q < 4; q++) {
    __m256i v = _mm256_i32gather_epi32(samples + 8 * q * stride, idx, 4);
    _mm256_store_si256(reinterpret_cast<__m256i*>(s + 8 * q), _mm256_max_epi32(_mm256_min_epi32(v, lim), nlim));
  }
}

bool host_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#else
bool host_avx2() { return false; }
#endif

// X[i] = sum_k s[k] cos((2k + 1) i pi / 64), split into the halves symmetric and antisymmetric in k, held to
// +-(2^31 - 1).
void dct32(const int32_t* s, int32_t* x) {
  int32_t a[16], d[16];   // |s| <= 2^27: sums and differences fit 32 bits
  for (int k = 0; k < 16; k++) {
    a[k] = s[k] + s[31 - k];
    d[k] = s[k] - s[31 - k];
  }
#if defined(__x86_64__)
  if (mp3dec_avx2) return dct_avx2(a, d, x);
#endif
  // Row by row over k, so that the sums of all 16 outputs run side by side.
  int64_t e[16] = {}, o[16] = {};
  for (int k = 0; k < 16; k++)
    for (int m = 0; m < 16; m++) {
      e[m] += int64_t{a[k]} * dct_even[k][m];
      o[m] += int64_t{d[k]} * dct_odd[k][m];
    }
  for (int m = 0; m < 16; m++) {
    x[2 * m] = clamp32(e[m] >> 30);
    x[2 * m + 1] = clamp32(o[m] >> 30);
  }
}

// The 16 window taps of any output add up to less than 2.75 in magnitude, so a window sum over 32-bit vector
// values stays inside 64 bits.

// The window sum in Q27 to a 16-bit sample: saturated when fewer than four spare sign bits remain (the value
// needs more than 28 bits), else bits 12-27.
// That is the sum >> 39 held to the 16-bit range.
int16_t to_pcm(int64_t acc) {
  int64_t v = acc >> 39;
  return int16_t(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
}

}   // namespace

void synth_init() {
  for (int i = 0; i < 512; i++) synth_window_q30[i] = mp3_synth_window[i] * (1 << 14);
  for (int m = 0; m < 16; m++)
    for (int k = 0; k < 16; k++) {
      dct_even[k][m] = q30(std::cos((2 * k + 1) * m * M_PI / 32));
      dct_odd[k][m] = q30(std::cos((2 * k + 1) * (2 * m + 1) * M_PI / 64));
    }
  // The window in rows of 16 taps for the two half-vectors: sample m (0-16) takes the first four words of
  // each pair of slots, sample 32 - m (m = 1-15) the other two, the first of them negated.
  for (int i = 0; i < 8; i++)
    for (int m = 0; m < 17; m++) {
      const int32_t* w = synth_window_q30 + 64 * i;
      win_rows[i][0][m] = w[m];
      win_rows[i][1][m] = w[32 + m];
      win_rows[i][2][m] = m >= 1 && m <= 15 ? -w[32 - m] : 0;
      win_rows[i][3][m] = m >= 1 && m <= 15 ? w[64 - m] : 0;
    }
  for (int k = 0; k < 16; k++)
    for (int m = 0; m < 16; m++) {
      dct_even64[k][m] = dct_even[k][m];
      dct_odd64[k][m] = dct_odd[k][m];
    }
  for (int i = 0; i < 8; i++)
    for (int r = 0; r < 4; r++)
      for (int m = 0; m < 16; m++) win_rows64[i][r][m] = win_rows[i][r][m];
  ctx.ring_pos = 1;
}

bool mp3dec_avx2 = host_avx2();

void mp3dec_select_portable(bool portable) { mp3dec_avx2 = !portable && host_avx2(); }

void synth_step() { ctx.ring_pos = (ctx.ring_pos + SYNTH_SLOTS - 1) % SYNTH_SLOTS; }

// A slot's vector V (64 words) is antisymmetric about word 16 in its first half and symmetric about word 48
// in its second, so each half is kept as 17 words: A = V[0..16], B = V[32..48]. The window reads A of the
// slots at an even distance from the newest and B of the others; the newest slot's A goes to the half of the
// ring position's parity, so that a run reads the same half of every slot: the one of its own position.
void synth_run(int ch, const int32_t* samples, int stride, uint8_t* out) {
  alignas(32) int32_t s[32];
#if defined(__x86_64__)
  if (mp3dec_avx2) {
    gather_clamped_avx2(samples, stride, s);
  } else
#endif
  {
    for (int k = 0; k < 32; k++) s[k] = std::min(std::max(samples[k * stride], -(1 << 27)), 1 << 27);
  }
  int32_t x[32];
  dct32(s, x);
  int p = ctx.ring_pos;
  int32_t* a = ctx.syn[ch][p][p & 1];
  int32_t* b = ctx.syn[ch][p][(p & 1) ^ 1];
  memcpy(a, x + 16, 16 * sizeof(int32_t));
  a[16] = 0;
  for (int m = 0; m <= 16; m++) b[m] = -x[16 - m];   // the clamp is symmetric

  const int32_t* va[8];
  const int32_t* vb[8];
  for (int i = 0; i < 8; i++) {
    int se = (p + 2 * i) & (SYNTH_SLOTS - 1), so = (se + 1) & (SYNTH_SLOTS - 1);
    va[i] = ctx.syn[ch][se][p & 1];
    vb[i] = ctx.syn[ch][so][p & 1];
  }
  int64_t lo[17] = {}, hi[17] = {};
#if defined(__x86_64__)
  if (mp3dec_avx2) {
    window_sums_avx2(va, vb, lo, hi);
    for (int i = 0; i < 8; i++) lo[16] += int64_t{vb[i][16]} * win_rows[i][1][16];   // A[16] is 0
  } else
#endif
  {
    // Tap by tap over the 17 sample pairs, so that the sums run side by side.
    for (int i = 0; i < 8; i++) {
      const int32_t(*w)[SYNTH_HALF] = win_rows[i];
      for (int m = 0; m < 17; m++) {
        lo[m] += int64_t{va[i][m]} * w[0][m] + int64_t{vb[i][m]} * w[1][m];
        hi[m] += int64_t{va[i][m]} * w[2][m] + int64_t{vb[i][m]} * w[3][m];
      }
    }
  }
  int16_t* pcm = reinterpret_cast<int16_t*>(out);
  bool mono = ctx.hdr.channels == 1;
  for (int j = 0; j < 32; j++) {
    int16_t v = to_pcm(j <= 16 ? lo[j] : hi[32 - j]);
    if (mono) {
      pcm[2 * j] = v;
      pcm[2 * j + 1] = v;
    } else {
      pcm[2 * j + ch] = v;
    }
  }
}

}   // namespace mp3dec
