// Integer arithmetic of the AAC encoder: saturating Q31/Q15 operations, division, quarter-log2 levels,
// powers of two, square roots, block headroom and the small list helpers every encoder stage shares.
// All functions are stateless leaves; nothing here allocates or blocks.
#pragma once

#include <cstdint>

namespace aacenc {

using s32 = int32_t;
using s16 = int16_t;
using u32 = uint32_t;
using s64 = int64_t;

constexpr s32 MAX_32 = 0x7fffffff;
constexpr s32 MIN_32 = static_cast<s32>(0x80000000u);

inline s32 sat32(s64 v) { return v > MAX_32 ? MAX_32 : (v < MIN_32 ? MIN_32 : static_cast<s32>(v)); }
inline s16 sat16(s32 v) { return static_cast<s16>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v)); }
inline s32 add_sat(s32 a, s32 b) { return sat32(static_cast<s64>(a) + b); }
inline s32 sub_sat(s32 a, s32 b) { return sat32(static_cast<s64>(a) - b); }
inline s32 abs_sat(s32 a) { return a == MIN_32 ? MAX_32 : (a < 0 ? -a : a); }
// Q31 product: the high word of the 64-bit product doubled, saturating (only MIN*MIN overflows).
inline s32 qmul(s32 a, s32 b) { return sat32((static_cast<s64>(a) * b) >> 31); }
// High word of the 64-bit product (a*b / 2^32).
inline s32 mul_hi(s32 a, s32 b) { return static_cast<s32>((static_cast<s64>(a) * b) >> 32); }
// 32 x upper-16 product as the ARM halfword multiply: (a * (b >> 16)) >> 15.
inline s32 qmul_16(s32 a, s16 b) { return sat32((static_cast<s64>(a) * b) >> 15); }
inline s32 shl_sat(s32 v, int n) {
  if (n <= 0) return n <= -31 ? (v < 0 ? -1 : 0) : (v >> -n);
  if (n >= 31) return v == 0 ? 0 : (v > 0 ? MAX_32 : MIN_32);
  return sat32(static_cast<s64>(v) << n);
}
inline s32 shr(s32 v, int n) { return shl_sat(v, -n); }
// Leading zeros of the unsigned word (32 for 0).
inline int clz32(u32 v) { return v == 0 ? 32 : __builtin_clz(v); }
// Leading sign bits minus one: the left shift that normalises v (0 for 0).
inline int norm_l(s32 v) {
  if (v == 0) return 0;
  u32 u = static_cast<u32>(v < 0 ? ~v : v);
  return clz32(u) - 1;
}

s32 fx_div(s32 a, s32 b);
s32 fx_div_sat(s32 a, s32 b);
s32 fx_mul_div(s32 a, s32 b, s32 c);
s32 fx_pow2_frac(s32 a, s32 b);
s32 fx_ld4(s32 x);
s32 fx_inv_sqrt(s32 x);
s32 fx_sqrt(s32 x);
s32 fx_scale_118(s32 x);
int fx_norm16(const s16* v, int count);
int fx_norm16_stride(const s16* v, int count, int stride);
int fx_norm16_block(const s16* v, int count, int stride);
int fx_norm32(const s32* v, int count);
void fx_shift_vec32(s32* v, int count, s16 shift);
void fx_shift_vec16(s16* v, int count, s16 shift);
void fx_add_vec_sat(s32* dst, const s32* a, const s32* b, int count);
s16 fx_ld2_diff(int i, int j);
s16 fx_div_bitwise(s32 a, s32 b);

// Block floating point: 16-bit mantissa with an 8-bit exponent.
struct bf_num {
  s16 m;
  int8_t e;
};
bf_num bf_add(bf_num a, bf_num b);
bf_num bf_div(bf_num a, bf_num b);
bf_num bf_sqrt(bf_num a);

void list_append(s32* list, int* count, s32 value);
void list_prepend(s32* list, int* count, const s32* source, int n);
void aacenc_copy_words(s32* dst, int count, const s32* src);
void shell_sort(s32* v, int count);

}   // namespace aacenc
