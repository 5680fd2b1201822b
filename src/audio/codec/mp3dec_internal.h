// The MPEG audio decoder's context, tables and the entry points its layers share.
#pragma once

#include <cstdint>

#include "mp3dec.h"

namespace mp3dec {

constexpr int MAIN_BUF_BYTES = 3392;    // one main-data buffer of the Layer III reservoir
constexpr int MAIN_KEEP_BYTES = 2880;   // earlier main data kept for the next frame
constexpr int MAIN_PAD_BYTES = 16;      // zeros behind the data so that the bit reader may peek past it
constexpr int GRANULE_LINES = 576;
constexpr int SUBBANDS = 32;
constexpr int SYNTH_SLOTS = 16;
constexpr int FRAC_BITS = 24;   // sub-band samples and spectral values: 1.0 = 2^24

struct header_t {
  uint8_t channels;   // 1 single channel, else 2
  uint8_t lsf;        // lower sampling frequency (MPEG-2 or MPEG-2.5)
  uint8_t mpeg25;
  uint8_t layer;        // 1, 2, 3
  uint8_t protection;   // a 16-bit CRC follows the header
  uint8_t bitrate_index;
  uint8_t sf_index;   // 0-2 MPEG-1, 3-5 MPEG-2, 6-8 MPEG-2.5
  uint8_t padding;
  uint8_t private_bit;
  uint8_t mode;
  uint8_t mode_ext;
  uint8_t copyright, original;
  uint8_t emphasis;
  int32_t frame_len;   // bytes after the four header bytes; 0 for free format
  uint8_t sb_limit;
};

// MSB-first reader over a byte range; bits past the end read as zeros.
struct bits_t {
  const uint8_t* data;
  int32_t pos;   // in bits
  int32_t end;   // in bits
};

struct granule_t {
  uint16_t part2_3_length;
  uint16_t big_values;
  uint16_t global_gain;
  uint16_t scalefac_compress;
  uint8_t window_switching;
  uint8_t block_type;
  uint8_t mixed;
  uint8_t table_select[3];
  uint8_t subblock_gain[3];
  uint8_t region0_count, region1_count;
  uint8_t preflag, scalefac_scale, count1_table;
};

struct side_info_t {
  uint16_t main_data_begin;
  uint8_t scfsi[2][4];
  granule_t gr[2][2];
};

// One band of a granule's spectrum in the order its lines are coded.
struct band_t {
  uint16_t start;   // first line in coded order
  uint8_t width;
  uint8_t window;   // 0-2 for short bands, 3 for long bands
  uint8_t sfb;      // scale-factor band
};
constexpr int MAX_BANDS = 40;
struct band_map_t {
  band_t band[MAX_BANDS];
  uint8_t count;
};

struct ctx_t {
  // stream state
  uint8_t header_pending;
  uint8_t resync;
  uint8_t free_format;
  int32_t free_len;    // payload of a free-format frame without its padding byte; -1 until learned
  int32_t frame_pos;   // -1 until the first frame is found
  int32_t next_pos;
  int32_t id3_skip;   // bytes of a leading ID3v2 tag still to pass over
  header_t hdr;
  uint32_t hdr_word;
  uint8_t locked;
  uint8_t lock_layer, lock_sf_index, lock_channels;
  uint32_t lock_version_bits;

  // Layer III reservoir: earlier main data, then this frame's
  uint8_t main_data[MAIN_BUF_BYTES + MAIN_PAD_BYTES];
  int32_t main_len;

  side_info_t side;
  uint8_t sf_long[2][22];        // per channel and long band
  uint8_t sf_short[2][13][3];    // per channel, short band and window
  uint8_t max_long[2][22];       // largest value a band's scale factor could carry (lower-sampling
  uint8_t max_short[2][13][3];   // intensity stereo marks a band with it)
  int32_t xr[2][GRANULE_LINES];
  int32_t nonzero[2];   // lines up to the last non-zero one, per channel
  int32_t overlap[2][GRANULE_LINES];
  int32_t sb_samples[2][18][SUBBANDS];   // hybrid filter bank output per time slot

  // synthesis filter bank: per channel a ring of 64-word vectors, the ring position shared
  int32_t v[2][SYNTH_SLOTS][64];
  int32_t ring_pos;

  uint8_t* out;   // PCM position of the current call
};

extern ctx_t ctx;

// Tables built once.
extern int32_t synth_window_q30[512];
extern const uint16_t bitrate_kbps[2][3][16];
extern const uint32_t sample_rates[9];

// mp3dec_synth.cpp
void synth_run(int ch, const int32_t* samples, uint8_t* out);   // 32 sub-band samples -> 32 PCM pairs
void synth_step();                                              // the ring moves on after each run
void synth_init();

// mp3dec_layer12.cpp
void layer12_init();
int layer1_decode(const uint8_t* data, int32_t len);   // returns PCM bytes written
int layer2_decode(const uint8_t* data, int32_t len);

// mp3dec_layer3.cpp
void layer3_init();
int layer3_side_len(const header_t& h);
bool layer3_read_side(const uint8_t* data, int32_t len);
int layer3_decode(const uint8_t* main, int32_t begin_byte, int32_t end_byte);   // returns PCM bytes written

// mp3dec_bits.cpp helpers (inline)
inline void bits_init(bits_t* b, const uint8_t* d, int32_t bytes) {
  b->data = d;
  b->pos = 0;
  b->end = bytes * 8;
}
inline uint32_t bits_get(bits_t* b, int n) {   // n <= 25
  if (n == 0) return 0;
  uint32_t v = 0;
  int32_t p = b->pos;
  for (int i = 0; i < n; i++, p++) {
    uint32_t bit = p < b->end ? (b->data[p >> 3] >> (7 - (p & 7))) & 1 : 0;
    v = v << 1 | bit;
  }
  b->pos = p;
  return v;
}
// Saturates to 32 bits, symmetrically: every value it gives can be negated (frequency inversion, signs).
inline int32_t clamp32(int64_t v) { return v > INT32_MAX ? INT32_MAX : v < -INT32_MAX ? -INT32_MAX : int32_t(v); }

}   // namespace mp3dec
