// Standard tables of AAC shared by the decoder and the encoder: the spectral and scale-factor Huffman
// codebooks, the sampling-frequency index table, the scale-factor band offsets per sampling rate for long and
// short windows, the TNS band limits and the window shapes.
//
// Every codebook is given as the published figure: per codeword index its code (right-aligned, most
// significant bit sent first) and its bit length. The encoder writes `codes[i]` in `lengths[i]` bits; the
// decoder builds whatever decoding structure it likes from the same two arrays.
#pragma once

#include <cstdint>

// ---- Huffman codebooks ----------------------------------------------------------------------------------

// One spectral codebook. The codeword index packs `dim` values, the first value most significant:
// index = sum over values of (value + offset) * mod^(dim-1-position). Signed books carry -lav..lav in the
// index; unsigned books carry magnitudes 0..lav and a sign bit follows each nonzero value in the stream.
// Book 11 carries 0..16, where 16 announces an escape word after the sign bits.
struct aac_huff_book_t {
  const uint32_t* codes;
  const uint8_t* lengths;
  uint16_t count;      // number of codewords: mod^dim
  uint8_t dim;         // values per codeword: 4 (books 1-4) or 2 (books 5-11)
  uint8_t lav;         // largest magnitude the book codes directly (book 11: 16 = escape)
  uint8_t is_signed;   // 1: the index carries the sign; 0: sign bits follow
  uint8_t mod;         // radix of the index: 2*lav+1 for signed books, lav+1 (17 for book 11) otherwise
  uint8_t offset;      // value = index digit - offset (lav for signed books, 0 otherwise)
  uint8_t max_length;
};

constexpr int AAC_ZERO_HCB = 0;
constexpr int AAC_FIRST_PAIR_HCB = 5;
constexpr int AAC_ESC_HCB = 11;
constexpr int AAC_RESERVED_HCB = 12;
constexpr int AAC_NOISE_HCB = 13;
constexpr int AAC_INTENSITY_HCB2 = 14;
constexpr int AAC_INTENSITY_HCB = 15;
constexpr int AAC_ESC_VALUE = 16;

// Indexed by codebook number 1..11; entry 0 is empty (count 0).
extern const aac_huff_book_t aac_spectral_books[12];

// Scale-factor codebook: index = difference to the previous value + 60 (0..120).
constexpr int AAC_SF_CODEBOOK_SIZE = 121;
constexpr int AAC_SF_INDEX_OFFSET = 60;
constexpr int AAC_SF_MAX_LENGTH = 19;
extern const uint32_t aac_sf_codes[AAC_SF_CODEBOOK_SIZE];
extern const uint8_t aac_sf_lengths[AAC_SF_CODEBOOK_SIZE];

// ---- sampling rates and scale-factor bands ---------------------------------------------------------------

// Sampling-frequency index 0..12 (96000 .. 7350 Hz); 13 and 14 are reserved, 15 means an explicit rate.
constexpr int AAC_NUM_SAMPLE_RATES = 13;
extern const uint32_t aac_sample_rates[16];   // reserved entries hold 0

// Returns the index 0..12 of an exact rate, or -1.
int aac_sample_rate_index(uint32_t rate);

constexpr int AAC_MAX_SFB_LONG = 51;
constexpr int AAC_MAX_SFB_SHORT = 15;

// Band offsets of one sampling-frequency index: long_offsets[0..num_long] rising from 0 to 1024,
// short_offsets[0..num_short] rising from 0 to 128. Entries 13-15 are zero.
struct aac_sfb_info_t {
  uint8_t num_long;
  uint8_t num_short;
  const uint16_t* long_offsets;
  const uint16_t* short_offsets;
};
extern const aac_sfb_info_t aac_sfb_info[16];

// ---- TNS -----------------------------------------------------------------------------------------------

// Highest band TNS may filter in AAC-LC, per sampling-frequency index (long and short windows).
extern const uint8_t aac_tns_max_bands_long[16];
extern const uint8_t aac_tns_max_bands_short[16];
constexpr int AAC_TNS_MAX_ORDER_LONG = 12;   // AAC-LC
constexpr int AAC_TNS_MAX_ORDER_SHORT = 7;

// ---- windows -------------------------------------------------------------------------------------------

// Rising halves of the window shapes, Q31: long windows 1024 values (frame of 2048), short windows 128
// values (window of 256). Sine: sin(pi/N (n + 1/2)); KBD: Kaiser-Bessel-derived, alpha 4 long, 6 short.
// Each value was rounded to six decimal places before conversion to Q31.
constexpr int AAC_LONG_HALF = 1024;
constexpr int AAC_SHORT_HALF = 128;
extern const int32_t aac_sine_long[AAC_LONG_HALF];
extern const int32_t aac_kbd_long[AAC_LONG_HALF];
extern const int32_t aac_sine_short[AAC_SHORT_HALF];
extern const int32_t aac_kbd_short[AAC_SHORT_HALF];
