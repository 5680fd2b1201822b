// Constant tables of the AAC decoder's fixed-point tools (all signed Q31 unless stated).
#pragma once

#include <cstdint>

// (1 + i/256)^(4/3) / 2^(4/3), i = 0..256 (the last entry saturated).
constexpr int AACDEC_POW43_ENTRIES = 257;
extern const int32_t aacdec_pow43_table[AACDEC_POW43_ENTRIES];

// 2^(4b/3 + s/4) = gain_mant[s][b] * 2^gain_exp[s][b] with the mantissa in [0.5, 1): s = scale factor
// modulo 4, b = bit length of the quantised value.
extern const int32_t aacdec_gain_mant[4][14];
extern const int8_t aacdec_gain_exp[4][14];

// 2^(k/4) / 2: the quarter-step gains of perceptual noise substitution and intensity stereo.
extern const int32_t aacdec_pns_gain[4];
extern const int32_t aacdec_is_gain[4];

// Inverse-quantised TNS reflection coefficients, indexed by the signed coefficient + 4 (3-bit) or + 8 (4-bit).
extern const int32_t aacdec_tns_coef_3[8];
extern const int32_t aacdec_tns_coef_4[16];

// {cos, -sin} of 2 pi k / 512: twiddles of the 512-point FFT (the 64-point FFT takes every eighth).
extern const int32_t aacdec_fft_twiddle[256][2];

// DCT-IV rotations for M = 1024 (long) and 128 (short): pre {cos, sin} of -pi (4n+1) / 4M, post of -pi k / M.
extern const int32_t aacdec_pre_long[512][2];
extern const int32_t aacdec_post_long[512][2];
extern const int32_t aacdec_pre_short[64][2];
extern const int32_t aacdec_post_short[64][2];
