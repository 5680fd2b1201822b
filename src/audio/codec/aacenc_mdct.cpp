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

// FFT twiddles exp(-2 pi i k / 512), k < 256, Q31 (cos, sin); smaller sizes step through it.
constexpr std::array<s32, 512> make_twiddles() {
  std::array<s32, 512> t{};
  for (int k = 0; k < 256; ++k) {
    double a = 2 * PI * k / 512.0;
    t[2 * k] = cx_q(cx_cos(a), 31);
    t[2 * k + 1] = cx_q(cx_sin(a), 31);
  }
  return t;
}
constexpr auto TWIDDLE = make_twiddles();
constexpr int FFT_MAX = 512;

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

int aacenc_cfft(s32* data, int points) {
  if (points > FFT_MAX || points < 2 || (points & (points - 1)) != 0) return 1;
  // bit-reversed reordering
  for (int i = 1, j = 0; i < points; ++i) {
    int bit = points >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      s32 t0 = data[2 * i], t1 = data[2 * i + 1];
      data[2 * i] = data[2 * j];
      data[2 * i + 1] = data[2 * j + 1];
      data[2 * j] = t0;
      data[2 * j + 1] = t1;
    }
  }
  // radix-2 stages, each scaled by 1/2 so that the whole transform is scaled by 1/points
  for (int len = 2; len <= points; len <<= 1) {
    int half = len >> 1;
    int step = FFT_MAX / len;
    for (int i = 0; i < points; i += len) {
      for (int k = 0; k < half; ++k) {
        s64 c = TWIDDLE[2 * k * step], s = TWIDDLE[2 * k * step + 1];
        s32* a = data + 2 * (i + k);
        s32* b = data + 2 * (i + k + half);
        // t = b * (c - i s)
        s64 tr = (b[0] * c + b[1] * s) >> 31;
        s64 ti = (b[1] * c - b[0] * s) >> 31;
        s64 ar = a[0], ai = a[1];
        a[0] = static_cast<s32>((ar + tr) >> 1);
        a[1] = static_cast<s32>((ai + ti) >> 1);
        b[0] = static_cast<s32>((ar - tr) >> 1);
        b[1] = static_cast<s32>((ai - ti) >> 1);
      }
    }
  }
  return 0;
}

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
  aacenc_cfft(scratch, points);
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
