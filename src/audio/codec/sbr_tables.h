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

}   // namespace sbr
