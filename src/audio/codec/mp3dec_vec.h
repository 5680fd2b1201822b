// The MPEG audio decoder's AVX2 lane helpers, shared by its vector forms: 32 x 32-bit products kept whole in
// 64-bit lanes, so that both forms make the same sums. Only the decoder's modules include this, and only on
// x86-64.
#pragma once

#if defined(__x86_64__)
#include <immintrin.h>

#include <cstdint>

#define MP3DEC_AVX2 __attribute__((target("avx2")))

namespace mp3dec_vec {

MP3DEC_AVX2 inline __m256i load4x64(const int64_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }

// Four 32-bit words as four 64-bit lanes.
MP3DEC_AVX2 inline __m256i widen4(const int32_t* p) {
  return _mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Four 64-bit lanes held to [lo, hi].
MP3DEC_AVX2 inline __m256i clamp64(__m256i v, int64_t lo, int64_t hi) {
  const __m256i h = _mm256_set1_epi64x(hi), l = _mm256_set1_epi64x(lo);
  v = _mm256_blendv_epi8(v, h, _mm256_cmpgt_epi64(v, h));
  return _mm256_blendv_epi8(v, l, _mm256_cmpgt_epi64(l, v));
}

// The low words of four 64-bit lanes.
MP3DEC_AVX2 inline __m128i low_words(__m256i v) {
  return _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
}

}   // namespace mp3dec_vec
#endif
