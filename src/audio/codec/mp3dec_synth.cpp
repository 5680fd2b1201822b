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
  // Row by row over k, so that the sums of all 16 outputs run side by side.
  int64_t e[16] = {}, o[16] = {};
  for (int k = 0; k < 16; k++)
    for (int m = 0; m < 16; m++) {
      e[m] += a[k] * dct_even[k][m];
      o[m] += d[k] * dct_odd[k][m];
    }
  for (int m = 0; m < 16; m++) {
    x[2 * m] = e[m] >> 30;
    x[2 * m + 1] = o[m] >> 30;
  }
}

// The 16 window taps of any output add up to less than 2.75 in magnitude, so a window sum over 32-bit vector
// values stays inside 64 bits.
int32_t v_clamp(int64_t v) { return clamp32(v); }

// The window sum in Q27 to a 16-bit sample: saturated when fewer than four spare sign bits remain (the value
// needs more than 28 bits), else bits 12-27.
int16_t to_pcm(int64_t acc) {
  int32_t value = clamp32(acc >> 27);
  if (value >= (1 << 27)) return 32767;
  if (value < -(1 << 27)) return -32768;
  return int16_t(value >> 12);
}

}   // namespace

void synth_init() {
  for (int i = 0; i < 512; i++) synth_window_q30[i] = mp3_synth_window[i] * (1 << 14);
  for (int m = 0; m < 16; m++)
    for (int k = 0; k < 16; k++) {
      dct_even[k][m] = q30(std::cos((2 * k + 1) * m * M_PI / 32));
      dct_odd[k][m] = q30(std::cos((2 * k + 1) * (2 * m + 1) * M_PI / 64));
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
  // Tap by tap over all 32 outputs, so that the 32 sums run side by side.
  int64_t acc[32] = {};
  for (int a = 0; a < 8; a++) {
    const int32_t* even = vec[2 * a];
    const int32_t* odd = vec[2 * a + 1] + 32;
    const int32_t* w = synth_window_q30 + 64 * a;
    for (int j = 0; j < 32; j++) acc[j] += int64_t{even[j]} * w[j] + int64_t{odd[j]} * w[j + 32];
  }
  for (int j = 0; j < 32; j++) {
    int16_t p = to_pcm(acc[j]);
    if (mono) {
      pcm[2 * j] = p;
      pcm[2 * j + 1] = p;
    } else {
      pcm[2 * j + ch] = p;
    }
  }
}

}   // namespace mp3dec
