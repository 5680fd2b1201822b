// Tables shared by the spectral band replication encoder and decoder.
#pragma once

#include <cstdint>

namespace sbr {

// One Huffman codebook of envelope or noise-floor deltas: index = delta + lav.
struct sbr_huff_book {
  int lav;
  const uint32_t* code;
  const uint8_t* len;
};

extern const sbr_huff_book t_huffman_env_1_5dB, f_huffman_env_1_5dB;
extern const sbr_huff_book t_huffman_env_bal_1_5dB, f_huffman_env_bal_1_5dB;
extern const sbr_huff_book t_huffman_env_3_0dB, f_huffman_env_3_0dB;
extern const sbr_huff_book t_huffman_env_bal_3_0dB, f_huffman_env_bal_3_0dB;
extern const sbr_huff_book t_huffman_noise_3_0dB, t_huffman_noise_bal_3_0dB;

// Prototype of the 64-band QMF banks (the 32-band banks take every second tap), Q15.
extern const int16_t sbr_qmf_window[640];

// Noise of the decoder's noise floor: 512 complex values (real, imaginary).
extern const float sbr_noise_table[512][2];

// ---- frequency band tables (sbr_freq.cpp) ----

constexpr int SBR_MAX_NOISE_BANDS = 5;
constexpr int SBR_MAX_PATCHES = 8;

// Ascending insertion sort of a few values.
void sort_ints(int* v, int n);
// First and last QMF channel (k0, k2) of a header's start and stop frequency codes at the SBR rate fs.
int sbr_start_channel(int start_freq, int fs);
int sbr_stop_channel(int stop_freq, int fs, int k0);
// The widest span k2 - k0 the standard allows at the SBR rate fs.
int sbr_max_span(int fs);
// Master table (band edges from k0 to k2): the band count, 0 when the header gives no valid table.
// `strict` also refuses the tables whose upper region decoders widen differently (the encoder's choice).
int sbr_master_table(uint8_t* master, int k0, int k2, int freq_scale, int alter_scale, bool strict);

struct sbr_band_tables {
  int kx, n_high, n_low, n_noise;
  int n_noise_wanted;   // noise bands before the limit of 5
  uint8_t high[65], low[65], noise[SBR_MAX_NOISE_BANDS + 1];
};
// High- and low-resolution tables from the crossover band on, and the noise-floor table; 1 when the
// crossover lies beyond the master table.
int sbr_derived_tables(sbr_band_tables* t, const uint8_t* master, int n_master, int xover, int noise_bands);
// The transposer's patches (count, then per patch the width and first source channel, at most
// SBR_MAX_PATCHES); the count may exceed what a decoder accepts.
int sbr_patches(const uint8_t* master, int n_master, int kx, int m, int fs, uint8_t* bands, uint8_t* start);

}   // namespace sbr
