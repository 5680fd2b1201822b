// The polyphase synthesis filter bank: 32 sub-band samples of one channel become 32 PCM samples through a
// 32-point DCT, a ring of 16 vectors and the 512-tap window.
#include <cmath>
#include <cstring>

#include "mp3dec_internal.h"
#include "mp3dec_tables.h"

namespace mp3dec {

int32_t synth_window_q30[512];

namespace {

int32_t dct_even[16][16];   // cos((2k + 1) m pi / 32), Q30
int32_t dct_odd[16][16];    // cos((2k + 1) (2m + 1) pi / 64), Q30

int32_t q30(double v) { return int32_t(std::lround(v * (1 << 30))); }

// X[i] = sum_k s[k] cos((2k + 1) i pi / 64), split into the halves symmetric and antisymmetric in k.
void dct32(const int32_t* s, int64_t* x) {
  int64_t a[16], d[16];
  for (int k = 0; k < 16; k++) {
    a[k] = int64_t{s[k]} + s[31 - k];
    d[k] = int64_t{s[k]} - s[31 - k];
  }
  for (int m = 0; m < 16; m++) {
    int64_t e = 0, o = 0;
    for (int k = 0; k < 16; k++) {
      e += a[k] * dct_even[m][k];
      o += d[k] * dct_odd[m][k];
    }
    x[2 * m] = e >> 30;
    x[2 * m + 1] = o >> 30;
  }
}

// The 16 window taps of any output add up to less than 2.75 in magnitude, so a window sum over 32-bit vector
// values stays inside 64 bits.
int32_t v_clamp(int64_t v) { return clamp32(v); }

// The window sum in Q27 to a 16-bit sample: saturated when fewer than four spare sign bits remain.
int16_t to_pcm(int64_t acc) {
  int32_t value = clamp32(acc >> 27);
  int32_t spare = value < 0 ? __builtin_clz(uint32_t(~value)) - 1 : (value ? __builtin_clz(uint32_t(value)) - 1 : 31);
  if (spare < 4) return value < 0 ? int16_t(-32768) : int16_t(32767);
  return int16_t(int32_t(uint32_t(value) << 4) >> 16);
}

}   // namespace

void synth_init() {
  for (int i = 0; i < 512; i++) synth_window_q30[i] = mp3_synth_window[i] * (1 << 14);
  for (int m = 0; m < 16; m++)
    for (int k = 0; k < 16; k++) {
      dct_even[m][k] = q30(std::cos((2 * k + 1) * m * M_PI / 32));
      dct_odd[m][k] = q30(std::cos((2 * k + 1) * (2 * m + 1) * M_PI / 64));
    }
  ctx.ring_pos = 1;
}

void synth_step() { ctx.ring_pos = (ctx.ring_pos + SYNTH_SLOTS - 1) % SYNTH_SLOTS; }

void synth_run(int ch, const int32_t* samples, uint8_t* out) {
  int32_t s[32];
  for (int k = 0; k < 32; k++) {
    int32_t v = samples[k];
    s[k] = v > (1 << 27) ? (1 << 27) : v < -(1 << 27) ? -(1 << 27) : v;
  }
  int64_t x[32];
  dct32(s, x);
  int32_t* v = ctx.v[ch][ctx.ring_pos];
  for (int i = 0; i < 16; i++) v[i] = v_clamp(x[i + 16]);
  v[16] = 0;
  for (int i = 17; i < 48; i++) v[i] = v_clamp(-x[48 - i]);
  for (int i = 48; i < 64; i++) v[i] = v_clamp(-x[i - 48]);

  const int32_t* vec[16];
  for (int k = 0; k < 16; k++) vec[k] = ctx.v[ch][(ctx.ring_pos + k) % SYNTH_SLOTS];
  int16_t* pcm = reinterpret_cast<int16_t*>(out);
  bool mono = ctx.hdr.channels == 1;
  for (int j = 0; j < 32; j++) {
    int64_t acc = 0;
    for (int a = 0; a < 8; a++) {
      acc += int64_t{vec[2 * a][j]} * synth_window_q30[j + 64 * a];
      acc += int64_t{vec[2 * a + 1][32 + j]} * synth_window_q30[j + 64 * a + 32];
    }
    int16_t p = to_pcm(acc);
    if (mono) {
      pcm[2 * j] = p;
      pcm[2 * j + 1] = p;
    } else {
      pcm[2 * j + ch] = p;
    }
  }
}

}   // namespace mp3dec
