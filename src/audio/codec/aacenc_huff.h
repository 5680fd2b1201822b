// The encoder's view of the shared Huffman codebooks (aac_tables.h): code words and lengths indexed the
// way the codebooks order their tuples.
#pragma once

#include <cstdint>

#include "aac_tables.h"

namespace aacenc {

constexpr int HCB_ESC = AAC_ESC_HCB;

inline int hcb_index(int cb, const int16_t* v) {
  const aac_huff_book_t& b = aac_spectral_books[cb];
  int idx = 0;
  for (int k = 0; k < b.dim; ++k) {
    int x = v[k];
    if (!b.is_signed) {
      x = x < 0 ? -x : x;
      if (x > AAC_ESC_VALUE) x = AAC_ESC_VALUE;
    }
    idx = idx * b.mod + x + b.offset;
  }
  return idx;
}

inline int hcb_len(int cb, int idx) { return aac_spectral_books[cb].lengths[idx]; }
inline uint32_t hcb_code(int cb, int idx) { return aac_spectral_books[cb].codes[idx]; }
inline int hcb_dim(int cb) { return aac_spectral_books[cb].dim; }
inline int hcb_lav(int cb) { return aac_spectral_books[cb].lav; }
inline bool hcb_signed(int cb) { return aac_spectral_books[cb].is_signed != 0; }
inline int scf_len(int delta) { return aac_sf_lengths[delta + AAC_SF_INDEX_OFFSET]; }
inline uint32_t scf_code(int delta) { return aac_sf_codes[delta + AAC_SF_INDEX_OFFSET]; }

}   // namespace aacenc
