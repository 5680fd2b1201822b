// MDCT filter bank of the encoder: windowing by sequence, time-domain aliasing into N/2 values, and a
// DCT-IV computed around an N/4-point complex FFT. Input headroom and output normalisation keep the
// 32-bit data in range; the spectrum's remaining scale is reported so that the gain can be restored.
#include <cstring>

#include "aac_tables.h"
#include "aacenc_internal.h"
#include "aacenc_tabgen.h"

namespace aacenc {

namespace {

using namespace tabgen;

constexpr int LONG_N = 2048;
constexpr int SHORT_N = 256;

// Pre- and post-rotation of the DCT-IV: exp(-i pi (8n + 1) / (8M)), Q31 (cos, sin).
template <int M>
constexpr std::array<s32, M> make_rotation() {
  std::array<s32, M> t{};
  for (int n = 0; n < M / 2; ++n) {
    double a = PI * (8 * n + 1) / (8.0 * M);
    t[2 * n] = cx_q(cx_cos(a), 31);
    t[2 * n + 1] = cx_q(cx_sin(a), 31);
  }
  return t;
}
constexpr auto ROT_LONG = make_rotation<1024>();
constexpr auto ROT_SHORT = make_rotation<128>();

// FFT twiddles: Q14 (cos, sin) of 2 pi p k / L, packed in one word (sine in the upper half), three
// (p = 1, 2, 3) per radix-4 butterfly k < L / 4 of each stage size L, after a first word holding the
// largest size: L = 32, 128, 512 for the sizes that start with a radix-8 stage (505 words), L = 16,
// 64 for those that start with a radix-4 stage.
template <int WORDS>
constexpr std::array<u32, WORDS> make_fft_twiddles(int first_l, int largest) {
  std::array<u32, WORDS> t{};
  t[0] = static_cast<u32>(largest);
  int w = 1;
  for (int l = first_l; l <= largest; l *= 4)
    for (int k = 0; k < l / 4; ++k)
      for (int p = 1; p <= 3; ++p) {
        double a = 2 * PI * p * k / l;
        s32 c = cx_q(cx_cos(a), 14), sn = cx_q(cx_sin(a), 14);
        t[w++] = (static_cast<u32>(sn) << 16) | (static_cast<u32>(c) & 0xffffu);
      }
  return t;
}
constexpr auto TWIDDLE8 = make_fft_twiddles<505>(32, 512);
constexpr auto TWIDDLE4 = make_fft_twiddles<61>(16, 64);
constexpr s32 COS_PI_4 = 0x2d41;   // cos(pi / 4), Q14

// 16 x 32-bit product keeping the upper 32 bits: with a Q14 factor, x * factor / 4.
inline s32 mul_q14(s32 x, s32 w) { return static_cast<s32>((static_cast<s64>(x) * w) >> 16); }

// Radix-4 stages from sub-transforms of `first` points up to `points`, each scaled by 1/4 (the Q14
// twiddle products keep the upper 32 bits; the untwiddled inputs are shifted by 2).
void radix4_stages(s32* d, int points, int first, const u32* tw) {
  for (int m = first; m < points; m *= 4) {
    const int l = 4 * m;
    for (int g = 0; g < points; g += l) {
      for (int k = 0; k < m; ++k) {
        s32* x0 = d + 2 * (g + k);
        s32* x1 = x0 + 2 * m;
        s32* x2 = x1 + 2 * m;
        s32* x3 = x2 + 2 * m;
        s32 ar[4], ai[4];
        ar[0] = x0[0] >> 2;
        ai[0] = x0[1] >> 2;
        s32* in[4] = {x0, x1, x2, x3};
        for (int p = 1; p <= 3; ++p) {
          u32 word = tw[3 * k + p - 1];
          s32 c = static_cast<int16_t>(word & 0xffffu), sn = static_cast<int16_t>(word >> 16);
          // x (c - i s)
          ar[p] = mul_q14(in[p][0], c) + mul_q14(in[p][1], sn);
          ai[p] = mul_q14(in[p][1], c) - mul_q14(in[p][0], sn);
        }
        s32 s0r = ar[0] + ar[2], s0i = ai[0] + ai[2], d0r = ar[0] - ar[2], d0i = ai[0] - ai[2];
        s32 s1r = ar[1] + ar[3], s1i = ai[1] + ai[3], d1r = ar[1] - ar[3], d1i = ai[1] - ai[3];
        x0[0] = s0r + s1r;
        x0[1] = s0i + s1i;
        x2[0] = s0r - s1r;
        x2[1] = s0i - s1i;
        // X[k + m] = a0 - i a1 - a2 + i a3, X[k + 3m] = a0 + i a1 - a2 - i a3
        x1[0] = d0r + d1i;
        x1[1] = d0i - d1r;
        x3[0] = d0r - d1i;
        x3[1] = d0i + d1r;
      }
    }
    tw += 3 * m;
  }
}

// Position in the input of the first value of first-stage block b: the base-4 digits of b reversed.
int block_source(int b, int digits) {
  int r = 0;
  for (int i = 0; i < digits; ++i, b >>= 2) r = (r << 2) | (b & 3);
  return r;
}

int log4(int v) {
  int n = 0;
  while (v > 1) v >>= 2, ++n;
  return n;
}

}   // namespace

int aacenc_cfft_radix4(s32* data, s32* scratch, int points) {
  if (points < 4 || points > static_cast<int>(TWIDDLE4[0]) || (points & (points - 1)) != 0 ||
      log4(points) * 2 != __builtin_ctz(points))
    return 1;
  // first stage: 4-point transforms of the digit-reversed input, scaled by 1/4
  std::memcpy(scratch, data, sizeof(s32) * 2 * static_cast<size_t>(points));
  const int stride = points / 4, digits = log4(stride);
  for (int b = 0; b < stride; ++b) {
    const s32* x = scratch + 2 * block_source(b, digits);
    s32 ar[4], ai[4];
    for (int j = 0; j < 4; ++j) {
      ar[j] = x[2 * stride * j] >> 2;
      ai[j] = x[2 * stride * j + 1] >> 2;
    }
    s32* o = data + 8 * b;
    o[0] = ar[0] + ar[1] + ar[2] + ar[3];
    o[1] = ai[0] + ai[1] + ai[2] + ai[3];
    o[2] = ar[0] - ar[2] + ai[1] - ai[3];
    o[3] = ai[0] - ai[2] - ar[1] + ar[3];
    o[4] = ar[0] - ar[1] + ar[2] - ar[3];
    o[5] = ai[0] - ai[1] + ai[2] - ai[3];
    o[6] = ar[0] - ar[2] - ai[1] + ai[3];
    o[7] = ai[0] - ai[2] + ar[1] - ar[3];
  }
  radix4_stages(data, points, 4, TWIDDLE4.data() + 1);
  return 0;
}

int aacenc_cfft(s32* data, s32* scratch, int points) {
  if (points < 4 || (points & (points - 1)) != 0) return 1;
  if (__builtin_ctz(points) % 2 == 0) return aacenc_cfft_radix4(data, scratch, points);
  if (points < 8 || points > static_cast<int>(TWIDDLE8[0])) return 1;
  // first stage: 8-point transforms of the digit-reversed input, scaled by 1/8
  std::memcpy(scratch, data, sizeof(s32) * 2 * static_cast<size_t>(points));
  const int stride = points / 8, digits = log4(stride);
  for (int b = 0; b < stride; ++b) {
    const s32* x = scratch + 2 * block_source(b, digits);
    s64 r[8], i[8];
    for (int j = 0; j < 8; ++j) {
      r[j] = x[2 * stride * j];
      i[j] = x[2 * stride * j + 1];
    }
    // two 4-point transforms of the even and odd inputs
    s64 er[4], ei[4], or_[4], oi[4];
    auto dft4 = [](const s64* xr, const s64* xi, int step, s64* yr, s64* yi) {
      s64 s0r = xr[0] + xr[2 * step], s0i = xi[0] + xi[2 * step];
      s64 d0r = xr[0] - xr[2 * step], d0i = xi[0] - xi[2 * step];
      s64 s1r = xr[step] + xr[3 * step], s1i = xi[step] + xi[3 * step];
      s64 d1r = xr[step] - xr[3 * step], d1i = xi[step] - xi[3 * step];
      yr[0] = s0r + s1r;
      yi[0] = s0i + s1i;
      yr[1] = d0r + d1i;
      yi[1] = d0i - d1r;
      yr[2] = s0r - s1r;
      yi[2] = s0i - s1i;
      yr[3] = d0r - d1i;
      yi[3] = d0i + d1r;
    };
    dft4(r, i, 2, er, ei);
    dft4(r + 1, i + 1, 2, or_, oi);
    // odd terms times exp(-2 pi i q / 8): 1, (1 - i) / sqrt 2, -i, -(1 + i) / sqrt 2
    s64 tr[4], ti[4];
    tr[0] = or_[0];
    ti[0] = oi[0];
    tr[1] = ((or_[1] + oi[1]) * COS_PI_4) >> 14;
    ti[1] = ((oi[1] - or_[1]) * COS_PI_4) >> 14;
    tr[2] = oi[2];
    ti[2] = -or_[2];
    tr[3] = ((oi[3] - or_[3]) * COS_PI_4) >> 14;
    ti[3] = (-(or_[3] + oi[3]) * COS_PI_4) >> 14;
    s32* o = data + 16 * b;
    for (int q = 0; q < 4; ++q) {
      o[2 * q] = static_cast<s32>((er[q] + tr[q]) >> 3);
      o[2 * q + 1] = static_cast<s32>((ei[q] + ti[q]) >> 3);
      o[2 * q + 8] = static_cast<s32>((er[q] - tr[q]) >> 3);
      o[2 * q + 9] = static_cast<s32>((ei[q] - ti[q]) >> 3);
    }
  }
  radix4_stages(data, points, 8, TWIDDLE8.data() + 1);
  return 0;
}

namespace {

// Windowed sample, halved so that the folding sums below cannot overflow.
inline s32 win_mul(s32 x, s32 w) { return static_cast<s32>((static_cast<s64>(x) * w) >> 32); }

// Window (rising then falling halves given by w(n)) and fold N samples into the M = N/2 DCT-IV inputs.
// x32 holds the N scaled input samples; win holds the N window values.
void fold(const s32* x32, const s32* win, int N, s32* u) {
  int M = N / 2;
  for (int n = 0; n < M / 2; ++n) {
    s32 c = win_mul(x32[3 * M / 2 - 1 - n], win[3 * M / 2 - 1 - n]);
    s32 d = win_mul(x32[3 * M / 2 + n], win[3 * M / 2 + n]);
    u[n] = sat32(-static_cast<s64>(c) - d);
  }
  for (int n = M / 2; n < M; ++n) {
    s32 a = win_mul(x32[n - M / 2], win[n - M / 2]);
    s32 b = win_mul(x32[3 * M / 2 - 1 - n], win[3 * M / 2 - 1 - n]);
    u[n] = sat32(static_cast<s64>(a) - b);
  }
}

}   // namespace

// The DCT-IV of the N folded values in place: pre-rotation (halved) into N/2 complex points in scratch
// (N values), the complex FFT, post-rotation back into data in order.
void aacenc_mdct_core(s32* data, const s32* pre, const s32* post, int n, int log2n, s32* scratch) {
  (void)log2n;   // the size is n; the FFT finds its own stages
  int points = n / 2;
  for (int k = 0; k < points; ++k) {
    s64 re = data[2 * k], im = data[n - 1 - 2 * k];
    s64 c = pre[2 * k], s = pre[2 * k + 1];
    // (re + i im) (c - i s), halved
    scratch[2 * k] = static_cast<s32>((re * c + im * s) >> 32);
    scratch[2 * k + 1] = static_cast<s32>((im * c - re * s) >> 32);
  }
  aacenc_cfft(scratch, data, points);   // data is free once rotated: the FFT's reordering space
  for (int k = 0; k < points; ++k) {
    s64 re = scratch[2 * k], im = scratch[2 * k + 1];
    s64 c = post[2 * k], s = post[2 * k + 1];
    data[2 * k] = sat32((re * c + im * s) >> 31);
    data[n - 1 - 2 * k] = sat32(-((im * c - re * s) >> 31));
  }
}

void aacenc_transform(s16* history, s32* spectrum, int stride, const s16* input, int window_sequence, s32* mdct_scale) {
  // The 2048 samples the window spans: the buffered ones, then the first 448 new ones.
  s16 x16[LONG_N];
  std::memcpy(x16, history, sizeof(s16) * HISTORY_LEN);
  for (int i = 0; i < LOOKAHEAD; ++i) x16[HISTORY_LEN + i] = input[i * stride];

  int first = window_sequence == LONG_WINDOW || window_sequence == START_WINDOW ? 0 : LOOKAHEAD;
  int max_shift = window_sequence == SHORT_WINDOW ? 8 : 11;
  int m = fx_norm16(x16 + first, LONG_N - first);
  if (m > max_shift) m = max_shift;

  s32 x32[LONG_N];
  for (int i = 0; i < LONG_N; ++i) x32[i] = static_cast<s32>(x16[i]) << (16 + m);

  s32 scratch[FRAME_LEN];
  if (window_sequence != SHORT_WINDOW) {
    s32 win[LONG_N];
    for (int n = 0; n < AAC_LONG_HALF; ++n) {
      win[n] = aac_kbd_long[n];
      win[LONG_N - 1 - n] = aac_kbd_long[n];
    }
    if (window_sequence == START_WINDOW) {
      for (int n = 1024; n < 1472; ++n) win[n] = MAX_32;
      for (int n = 0; n < AAC_SHORT_HALF; ++n) win[1472 + n] = aac_sine_short[AAC_SHORT_HALF - 1 - n];
      for (int n = 1600; n < LONG_N; ++n) win[n] = 0;
    } else if (window_sequence == STOP_WINDOW) {
      for (int n = 0; n < 448; ++n) win[n] = 0;
      for (int n = 0; n < AAC_SHORT_HALF; ++n) win[448 + n] = aac_sine_short[n];
      for (int n = 576; n < 1024; ++n) win[n] = MAX_32;
    }
    fold(x32, win, LONG_N, spectrum);
    aacenc_mdct_core(spectrum, ROT_LONG.data(), ROT_LONG.data(), FRAME_LEN, 10, scratch);
  } else {
    s32 win[SHORT_N];
    for (int n = 0; n < AAC_SHORT_HALF; ++n) {
      win[n] = aac_sine_short[n];
      win[SHORT_N - 1 - n] = aac_sine_short[n];
    }
    for (int w = 0; w < TRANS_FAC; ++w) {
      fold(x32 + LOOKAHEAD + SHORT_LEN * w, win, SHORT_N, spectrum + SHORT_LEN * w);
      aacenc_mdct_core(spectrum + SHORT_LEN * w, ROT_SHORT.data(), ROT_SHORT.data(), SHORT_LEN, 7, scratch);
    }
  }

  s64 energy = 0;
  for (int i = 0; i < FRAME_LEN; ++i) energy += (static_cast<s64>(spectrum[i]) * spectrum[i]) >> 31;
  s32 e = sat32(energy);
  int base = window_sequence == SHORT_WINDOW ? 8 : 11;
  int s = e == 0 ? 31 : norm_l(e) / 2;
  if (s > base - m) s = base - m;
  if (s > 0) fx_shift_vec32(spectrum, FRAME_LEN, static_cast<s16>(s));
  *mdct_scale = base - m - s;

  // Keep the last 576 buffered samples and append the whole new frame.
  std::memmove(history, history + FRAME_LEN, sizeof(s16) * (HISTORY_LEN - FRAME_LEN));
  for (int i = 0; i < FRAME_LEN; ++i) history[HISTORY_LEN - FRAME_LEN + i] = input[i * stride];
}

}   // namespace aacenc
