// Integer arithmetic shared by every stage of the AAC encoder.
#include "aacenc_fixmath.h"

#include "aacenc_tabgen.h"

namespace aacenc {

namespace {

using namespace tabgen;

// 2^(-i/256) in Q31 with 24 significant bits; entry 0 is the largest Q31 value.
constexpr std::array<s32, 256> make_pow2_table() {
  std::array<s32, 256> t{};
  // 1.0 does not fit in Q31, and the general formula below would overflow for i = 0.
  t[0] = MAX_32;
  for (int i = 1; i < 256; ++i) t[i] = cx_round(cx_exp2(-i / 256.0) * (1 << 24)) << 7;
  return t;
}
constexpr auto POW2_TABLE = make_pow2_table();

// log2(n) in Q12 for n = 0..64 (entry 0 stands for "minus infinity").
constexpr std::array<s16, 65> make_ld2_table() {
  std::array<s16, 65> t{};
  t[0] = -16384;
  for (int n = 1; n <= 64; ++n) t[n] = static_cast<s16>(cx_round(cx_log(n) / LN2 * 4096.0));
  return t;
}
constexpr auto LD2_TABLE = make_ld2_table();

// Reciprocals of 1.125, 1.25 ... 2.0 in Q15: the seed of the Goldschmidt division.
constexpr s16 DIV_SEED[8] = {29127, 26214, 23831, 21845, 20164, 18724, 17476, 16384};

// Q15 tables of the block-floating-point helpers: 1/(1 + i/256) and sqrt((1 + i/256)/2).
constexpr std::array<s16, 256> make_bf_recip() {
  std::array<s16, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<s16>(cx_round(32767.0 / (1.0 + i / 256.0)));
  return t;
}
constexpr auto BF_RECIP = make_bf_recip();
constexpr std::array<s16, 256> make_bf_sqrt() {
  std::array<s16, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<s16>(cx_round(cx_sqrt((256.0 + i) / 512.0) * 32767.0));
  return t;
}
constexpr auto BF_SQRT = make_bf_sqrt();

// Goldschmidt step product: high word of a*b shifted left by 2.
inline s32 gs_mul(s32 a, s32 b) { return static_cast<s32>(static_cast<u32>(mul_hi(a, b)) << 2); }

}   // namespace

// Returns a/b in Q31 for |a| < |b| and saturates to plus or minus MAX_32 otherwise, including b =
// 0. A zero numerator is tested first, so 0/0 gives 0.
s32 fx_div(s32 a, s32 b) {
  if (a == 0) return 0;
  bool neg = (a < 0) != (b < 0);
  s32 n = abs_sat(a), d = abs_sat(b);
  if (d == 0) return neg ? -MAX_32 : MAX_32;
  if (n >= d) return neg ? -MAX_32 : MAX_32;
  int sh = clz32(static_cast<u32>(d)) - 1;
  d <<= sh;
  n <<= sh;
  // d now lies in [2^30, 2^31), so its three bits below the leading one choose the seed. Each seed
  // belongs to the upper end of its interval, which keeps the scaled d just below 1.0.
  s32 seed = DIV_SEED[(d >> 27) & 7];
  // 16x32 multiply keeping the high half, then shifted left by 2: x * seed / 2^14.
  d = static_cast<s32>(((static_cast<s64>(d) * seed) >> 16) << 2);
  n = static_cast<s32>(((static_cast<s64>(n) * seed) >> 16) << 2);
  for (int i = 0; i < 4; ++i) {
    // f is (2 - d)/2, and gs_mul makes up for the half, so both values are multiplied by 2 - d.
    // That squares the distance of d from 1.0: at worst 1/9, then 1/81, 1/6561 and so on, while n
    // approaches the quotient.
    s32 f = MAX_32 - (d >> 1);
    n = gs_mul(n, f);
    d = gs_mul(d, f);
  }
  if (n < 0) n = MAX_32;   // the quotient reached 1.0
  return neg ? -n : n;
}

s32 fx_div_sat(s32 a, s32 b) { return a < b ? fx_div(a, b) : MAX_32; }

// a * b / c on the scale of a, with b and c shifted alike for precision: 1000000 * 3 / 4 gives
// about 750000. Keep b below about 2c; past that the shifted b saturates and the result stops
// growing near 2a.
s32 fx_mul_div(s32 a, s32 b, s32 c) {
  int h = norm_l(c);
  s32 cs = c << h;
  s32 bs = shl_sat(b, h);
  return fx_div(qmul(a, bs), cs);
}

// 2^(a/b) in Q31 for a <= 0; a positive a counts as 0. The exponent splits into whole halvings and
// 256ths: a = -3, b = 2 gives q = 1, r = 128, so 0.7071 >> 1, about 0.3536.
s32 fx_pow2_frac(s32 a, s32 b) {
  if (b <= 0) return MAX_32;
  if (a > 0) a = 0;
  s64 na = -static_cast<s64>(a);
  s64 q = na / b;
  s64 r = ((na - b * q) * 256) / b;
  if (r > 255) r = 255;
  int sh = q > 31 ? 31 : static_cast<int>(q);
  // an exact power of two: 1.0 itself is not representable, its halves are
  if (r == 0 && sh > 0 && sh < 31) return static_cast<s32>(0x40000000u >> (sh - 1));
  return POW2_TABLE[r] >> sh;
}

s32 fx_ld4(s32 x) {
  // Below every real level: the smallest positive input, 1, yields -124.
  if (x <= 0) return -128;
  int lz = clz32(static_cast<u32>(x));
  int n = lz - 1;
  s32 xn = x << n;
  // The fourth power turns quarter steps of log2 into whole bits that clz32 can count. For 0.75,
  // x^4 is 0.316 with two leading zeros, so the level is -2, the floor of 4 * log2(0.75) = -1.66.
  s32 x2 = qmul(xn, xn);
  s32 x4 = qmul(x2, x2);
  return -(4 * n + clz32(static_cast<u32>(x4)));
}

s32 fx_inv_sqrt(s32 x) {
  // 0.5/sqrt(x) for x in [0.25, 1): quadratic seed (error about 3 %), three Newton steps.
  if (x <= 0) return MAX_32;
  // r0 = 1.3953 - 1.8096 x + 0.9143 x^2, evaluated in Q30.
  s64 xq = x;                           // Q31
  s64 r = (static_cast<s64>(1498213376) /* 1.3953 Q30 */
           - ((static_cast<s64>(1943066706) /* 1.8096 Q30 */ * xq) >> 31) +
           ((((static_cast<s64>(981719040) /* 0.9143 Q30 */ * xq) >> 31) * xq) >> 31));
  s32 y = sat32(r << 1);   // Q31
  for (int i = 0; i < 3; ++i) {
    // At the solution x * y^2 equals 0.25, which is 0x20000000 in Q31; d is the remaining error,
    // and 2 * y * d is the Newton correction.
    s32 t = qmul(qmul(x, y), y);
    s32 d = 0x20000000 - t;
    y = add_sat(y, shl_sat(qmul(y, d), 1));
  }
  return y;
}

s32 fx_sqrt(s32 x) {
  if (x <= 0) return 0;
  // The shift must be even so that its root is a whole shift, and it leaves xn in the [0.25, 1)
  // range fx_inv_sqrt requires.
  int n = (clz32(static_cast<u32>(x)) - 1) & ~1;
  s32 xn = x << n;
  s32 r = fx_inv_sqrt(xn);
  s32 p = qmul(xn, r);   // sqrt(xn) / 2
  // p is half the root, so one of the right shifts cancels. For 0.125, n is 2, xn is 0.5 and p is
  // 0.3536, already the answer. With no shift to cancel, p is doubled instead.
  int half = n >> 1;
  if (half == 0) return shl_sat(p, 1);
  return p >> (half - 1);
}

s32 fx_scale_118(s32 x) { return static_cast<s32>(static_cast<s64>(x) * 118 / 100); }

int fx_norm16_stride(const s16* v, int count, int stride) {
  u32 acc = 0;
  for (int i = 0; i < count; ++i) {
    s32 s = v[i * stride];
    // Folding negatives onto their one's complement lets a single OR collect the highest bit used.
    // A peak of 1000 occupies 10 bits, so the headroom is 5 and 1000 << 5 = 32000 still fits. A
    // block of only 0 and -1 returns 31.
    acc |= static_cast<u32>(s ^ (s >> 15));
  }
  if (acc == 0) return 31;
  return clz32(acc << 16) - 1;
}
int fx_norm16(const s16* v, int count) { return fx_norm16_stride(v, count, 1); }
int fx_norm16_block(const s16* v, int count, int stride) { return fx_norm16_stride(v, count, stride); }

int fx_norm32(const s32* v, int count) {
  u32 acc = 0;
  for (int i = 0; i < count; ++i) acc |= static_cast<u32>(v[i] ^ (v[i] >> 31));
  if (acc == 0) return 31;
  return clz32(acc) - 1;
}

void fx_shift_vec32(s32* v, int count, s16 shift) {
  for (int i = 0; i < count; ++i) v[i] = shl_sat(v[i], shift);
}
void fx_shift_vec16(s16* v, int count, s16 shift) {
  // Saturation is to 32 bits only, so a left shift must stay within the block's 16-bit headroom;
  // negative counts shift right.
  for (int i = 0; i < count; ++i) v[i] = static_cast<s16>(shl_sat(v[i], shift));
}
void fx_add_vec_sat(s32* dst, const s32* a, const s32* b, int count) {
  for (int i = 0; i < count; ++i) dst[i] = add_sat(a[i], b[i]);
}

s16 fx_ld2_diff(int i, int j) {
  if (i < 0) i = 0;
  if (j < 0) j = 0;
  if (i > 64) i = 64;
  if (j > 64) j = 64;
  // log2(j/i) in Q12: i = 8 and j = 32 give 20480 - 12288 = 8192, which is 2.0.
  return static_cast<s16>(LD2_TABLE[j] - LD2_TABLE[i]);
}

s16 fx_div_bitwise(s32 a, s32 b) {
  bool neg = (a < 0) != (b < 0);
  s64 n = a < 0 ? -static_cast<s64>(a) : a;
  s64 d = b < 0 ? -static_cast<s64>(b) : b;
  if (d == 0) return neg ? -32767 : 32767;
  s32 q = 0;
  // Restoring division, one quotient bit per round: 1/3 gives 10922 in Q15. If |a| >= |b| every
  // round sets its bit, so the result is 32767 with the proper sign.
  for (int i = 0; i < 15; ++i) {
    n <<= 1;
    q <<= 1;
    if (n >= d) {
      n -= d;
      q |= 1;
    }
  }
  if (q > 32767) q = 32767;
  return static_cast<s16>(neg ? -q : q);
}

bf_num bf_add(bf_num a, bf_num b) {
  if (a.e < b.e) {
    bf_num t = a;
    a = b;
    b = t;
  }
  int d = a.e - b.e;
  // Aligns b to the larger exponent; past 15 places only its sign is left, as an arithmetic shift
  // would give.
  s32 bm = d > 15 ? (b.m < 0 ? -1 : 0) : (b.m >> d);
  s32 half = (a.m >> 1) + (bm >> 1);
  // The halved sum shows whether the full one could leave 16 bits; if so it is returned with the
  // exponent raised by one. Smaller sums keep full precision and are not renormalised.
  if (half < -16383 || half > 16382) return {static_cast<s16>(half), static_cast<int8_t>(a.e + 1)};
  s32 sum = a.m + bm;
  if (sum > 32767 || sum < -32768) return {static_cast<s16>(half), static_cast<int8_t>(a.e + 1)};
  return {static_cast<s16>(sum), a.e};
}

bf_num bf_div(bf_num a, bf_num b) {
  // A zero divisor yields the extreme mantissa with exponent 127, signed like a; 0/0 counts as
  // positive.
  if (b.m == 0) return {static_cast<s16>(a.m < 0 ? -32768 : 32767), 127};
  bool neg = (b.m < 0);
  s32 bm = b.m < 0 ? -b.m : b.m;
  int sb = norm_l(bm << 16);
  bm = (bm << sb) >> 7;   // 9 significant bits: 256..511
  s32 idx = (bm - 256) & 255;
  s32 q = (static_cast<s32>(a.m) * BF_RECIP[idx]) >> 15;
  if (neg) q = -q;
  int sn = q == 0 ? 0 : norm_l(q << 16);
  q <<= sn;
  return {sat16(q), static_cast<int8_t>(a.e - b.e + sb - sn + 1)};
}

bf_num bf_sqrt(bf_num a) {
  if (a.m <= 0) return {0, -16};
  s32 m = a.m;
  int s = norm_l(m << 16);
  m <<= s;
  int e = a.e - s;
  // m was normalised to 16384..32767, so m >> 6 is 256..511 and the index covers the table: 24576
  // gives 128.
  s32 idx = ((m >> 6) - 256) & 255;
  s32 r = BF_SQRT[idx];   // sqrt(m / 2^15) scaled to Q15 with a factor 1/sqrt(2)
  // BF_SQRT holds sqrt(f/2) for f in [1, 2): one extra 1/sqrt(2) for odd exponents.
  if (e & 1) {
    r = (r * 46340) >> 16;
    e += 1;
  }
  r = (r * 46341) >> 15;   // undo the table's 1/sqrt(2) normalisation
  if (r > 32767) r = 32767;
  return {static_cast<s16>(r), static_cast<int8_t>(e >> 1)};
}

// No capacity is known here, so the caller must guarantee a free slot.
void list_append(s32* list, int* count, s32 value) { list[(*count)++] = value; }

void list_prepend(s32* list, int* count, const s32* source, int n) {
  // Inserting from the back keeps the source order: [1, 2] before [7] goes through [2, 7] to [1,
  // 2, 7]. Each insertion moves the whole list, so it suits short lists.
  for (int k = n - 1; k >= 0; --k) {
    for (int i = *count; i > 0; --i) list[i] = list[i - 1];
    list[0] = source[k];
    ++*count;
  }
}

void aacenc_copy_words(s32* dst, int count, const s32* src) {
  for (int i = 0; i < count; ++i) dst[i] = src[i];
}

void shell_sort(s32* v, int count) {
  // Ascending sort with gaps 1, 4, 13 and so on: 20 entries start at 13, then 4, then 1. The last
  // pass is a plain insertion sort, which guarantees the order.
  int h = 1;
  while (3 * h + 1 <= count) h = 3 * h + 1;
  for (; h > 0; h /= 3) {
    for (int i = h; i < count; ++i) {
      s32 t = v[i];
      int j = i;
      while (j >= h && v[j - h] > t) {
        v[j] = v[j - h];
        j -= h;
      }
      v[j] = t;
    }
  }
}

}   // namespace aacenc
