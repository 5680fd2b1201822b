// Standard tables of MPEG audio (Layer II allocation, Layer III bands and Huffman codes, the synthesis
// window), in the decoder's own layout.
#pragma once

#include <cstdint>

namespace mp3dec {

extern const uint32_t mp3_huff_codes[1410];   // code << 5 | length
extern const int32_t mp3_synth_window[512];   // units of 2^-16

// A Huffman table of Layer III: its codes in mp3_huff_codes, the size of a row, the escape bits.
struct huff_table_t {
  uint16_t offset;
  uint8_t dim;   // 0: the table is not used
  uint8_t linbits;
};
extern const huff_table_t huff_tables[32];
constexpr uint16_t HUFF_COUNT1_A = 1378;
constexpr uint16_t HUFF_COUNT1_B = 1394;

// Layer III scale-factor band widths for the nine rates: long bands, short bands (per window).
extern const uint8_t sfb_long_width[9][22];
extern const uint8_t sfb_short_width[9][13];
extern const uint8_t pretab[22];

// Layer II: a quantisation class (levels, bits per code, grouped codes carry three samples).
struct l2_class_t {
  uint16_t levels;
  uint8_t bits;
  uint8_t grouped;
};
extern const l2_class_t l2_classes[17];
// A row of allocation: bits of the allocation field, then the class of each allocation value from 1.
struct l2_row_t {
  uint8_t nbal;
  uint8_t cls[15];
};
extern const l2_row_t l2_rows[8];
struct l2_table_t {
  uint8_t sb_limit;
  uint8_t row[30];
};
extern const l2_table_t l2_tables[5];

}   // namespace mp3dec
