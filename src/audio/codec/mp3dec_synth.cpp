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
int32_t win_rows[8][4][SYNTH_HALF];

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
  ctx.ring_pos = 1;
}

void synth_step() { ctx.ring_pos = (ctx.ring_pos + SYNTH_SLOTS - 1) % SYNTH_SLOTS; }

// A slot's vector V (64 words) is antisymmetric about word 16 in its first half and symmetric about word 48
// in its second, so each half is kept as 17 words: A = V[0..16], B = V[32..48]. The window reads A of the
// slots at an even distance from the newest and B of the others; the newest slot's A goes to the half of the
// ring position's parity, so that a run reads the same half of every slot: the one of its own position.
void synth_run(int ch, const int32_t* samples, int stride, uint8_t* out) {
  int32_t s[32];
  for (int k = 0; k < 32; k++) {
    int32_t v = samples[k * stride];
    s[k] = v > (1 << 27) ? (1 << 27) : v < -(1 << 27) ? -(1 << 27) : v;
  }
  int64_t x[32];
  dct32(s, x);
  int p = ctx.ring_pos;
  int32_t* a = ctx.syn[ch][p][p & 1];
  int32_t* b = ctx.syn[ch][p][(p & 1) ^ 1];
  for (int m = 0; m < 16; m++) a[m] = v_clamp(x[16 + m]);
  a[16] = 0;
  for (int m = 0; m <= 16; m++) b[m] = v_clamp(-x[16 - m]);

  // Tap by tap over the 17 sample pairs, so that the sums run side by side.
  int64_t lo[17] = {}, hi[17] = {};
  for (int i = 0; i < 8; i++) {
    int se = (p + 2 * i) & (SYNTH_SLOTS - 1), so = (se + 1) & (SYNTH_SLOTS - 1);
    const int32_t* va = ctx.syn[ch][se][p & 1];
    const int32_t* vb = ctx.syn[ch][so][p & 1];
    const int32_t(*w)[SYNTH_HALF] = win_rows[i];
    for (int m = 0; m < 17; m++) {
      lo[m] += int64_t{va[m]} * w[0][m] + int64_t{vb[m]} * w[1][m];
      hi[m] += int64_t{va[m]} * w[2][m] + int64_t{vb[m]} * w[3][m];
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
