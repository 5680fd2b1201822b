// The AAC decoder's AVX2 lane helpers, shared by its vector forms. Each does in 32-bit lanes what the
// portable code does to one value (the same products, roundings and saturations), so both forms give the
// same values. Only the decoder's modules include this, and only on x86-64.
#pragma once

#if defined(__x86_64__)
#include <immintrin.h>

#include <cstdint>

#define AACDEC_AVX2 __attribute__((target("avx2")))

namespace aacdec_vec {

AACDEC_AVX2 inline __m256i load8(const int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

AACDEC_AVX2 inline void store8(int32_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// Eight values of a band, or its last four (the rest of the vector zero): bands are multiples of four.
AACDEC_AVX2 inline __m256i load_part(const int32_t* p, int left) {
  if (left >= 8) return load8(p);
  return _mm256_inserti128_si256(_mm256_setzero_si256(), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), 0);
}

AACDEC_AVX2 inline void store_part(int32_t* p, int left, __m256i v) {
  if (left >= 8)
    store8(p, v);
  else
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(v));
}

AACDEC_AVX2 inline __m256i reverse8(__m256i v) {
  return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0));
}

// v ^ (v >> 31): the one's-complement magnitude whose OR finds the top bit in use.
AACDEC_AVX2 inline __m256i mag8(__m256i v) { return _mm256_xor_si256(v, _mm256_srai_epi32(v, 31)); }

AACDEC_AVX2 inline uint32_t or_lanes(__m256i v) {
  __m128i o = _mm_or_si128(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  o = _mm_or_si128(o, _mm_shuffle_epi32(o, 0x4e));
  o = _mm_or_si128(o, _mm_shuffle_epi32(o, 0xb1));
  return uint32_t(_mm_cvtsi128_si32(o));
}

// Eight Q31 products (a b) >> 31, as aacdec_mulq31: the exact 64-bit products of the even and the odd
// lanes, bits 31-62 of each kept.
AACDEC_AVX2 inline __m256i mulq31_8(__m256i a, __m256i b) {
  __m256i even = _mm256_mul_epi32(a, b);
  __m256i odd = _mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32));
  return _mm256_blend_epi32(_mm256_srli_epi64(even, 31), _mm256_slli_epi64(odd, 1), 0xaa);
}

// -v, with -2^31 giving 2^31 - 1.
AACDEC_AVX2 inline __m256i neg_sat8(__m256i v) {
  return _mm256_add_epi32(_mm256_sub_epi32(_mm256_setzero_si256(), v),
                          _mm256_cmpeq_epi32(v, _mm256_set1_epi32(INT32_MIN)));
}

// The limit a result overflowing on the side of a's sign is held to.
AACDEC_AVX2 inline __m256i limit_of(__m256i a) {
  return _mm256_xor_si256(_mm256_set1_epi32(INT32_MAX), _mm256_srai_epi32(a, 31));
}

// a + b and a - b held to the 32-bit range.
AACDEC_AVX2 inline __m256i add_sat8(__m256i a, __m256i b) {
  __m256i sum = _mm256_add_epi32(a, b);
  __m256i over = _mm256_srai_epi32(_mm256_and_si256(_mm256_xor_si256(sum, a), _mm256_xor_si256(sum, b)), 31);
  return _mm256_blendv_epi8(sum, limit_of(a), over);
}

AACDEC_AVX2 inline __m256i sub_sat8(__m256i a, __m256i b) {
  __m256i diff = _mm256_sub_epi32(a, b);
  __m256i over = _mm256_srai_epi32(_mm256_and_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(a, diff)), 31);
  return _mm256_blendv_epi8(diff, limit_of(a), over);
}

// (v + 2^(d-1)) >> d for d = 1..31 (c holds d, c1 d - 1): v >> d plus bit d - 1 of v, in 32 bits.
AACDEC_AVX2 inline __m256i round_shift8(__m256i v, __m128i c, __m128i c1) {
  return _mm256_add_epi32(_mm256_sra_epi32(v, c), _mm256_and_si256(_mm256_sra_epi32(v, c1), _mm256_set1_epi32(1)));
}

}   // namespace aacdec_vec
#endif
