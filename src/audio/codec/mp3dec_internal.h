// The MPEG audio decoder's context, tables and the entry points its layers share.
#pragma once

#include <cstdint>

#include "mp3dec.h"

namespace mp3dec {

constexpr int MAIN_BUF_BYTES = 3392;                                 // one main-data buffer of the Layer III reservoir
constexpr int MAIN_KEEP_BYTES = 2880;                                // earlier main data a buffer holds at most
constexpr int MAIN_FRONT_BYTES = MAIN_BUF_BYTES - MAIN_KEEP_BYTES;   // room for the reservoir in front
constexpr int MAIN_PAD_BYTES = 16;   // zeros behind a frame's main data: the bit reader peeks past it
constexpr int GRANULE_LINES = 576;
constexpr int SUBBANDS = 32;
constexpr int SYNTH_SLOTS = 16;
constexpr int SYNTH_HALF = 17;   // words of one half-vector of a synthesis slot
constexpr int FRAC_BITS = 24;    // sub-band samples and spectral values: 1.0 = 2^24
constexpr int SF_BYTES = 39;     // scale factors of a channel: 22 long bands or 13 x 3 short ones
constexpr int SIDE_BYTES = 32;   // the longest side information: MPEG-1, two channels
constexpr size_t CTX_POINTERS = 4;
constexpr size_t CTX_BYTES = 20572 + CTX_POINTERS * (sizeof(void*) - 4);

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
  uint8_t sb_limit;
  uint16_t frame_len;   // bytes after the four header bytes; 0 for free format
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
  uint16_t scalefac_compress;
  uint8_t global_gain;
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

// A buffer of input; the decoder follows `next` when one ends.
struct input_t {
  const uint8_t* data;
  int32_t size;
  int32_t pos;
  const input_t* next;
};

// The decoder's whole state, laid into the one static context `mp3dec_ctx` and cleared by open. Its size is the
// camera's; the pointers it holds are wider on a 64-bit host, and only they.
struct ctx_t {
  input_t in;         // the caller's buffer
  bits_t bits;        // the bit reader of side information and of Layers I and II
  uint8_t* main_wr;   // write position in the current main-data buffer

  // stream state
  int32_t frame_pos;        // bytes since the start of the last frame; -1 until the first frame is found
  int32_t next_pos;         // of the next frame; -1 while unknown
  int32_t avail;            // bytes of input available to the call
  int32_t id3_skip;         // bytes of a leading ID3v2 tag still to pass over
  uint32_t hdr_word;        // the four header bytes, big-endian
  int16_t free_len;         // payload of a free-format frame without its padding byte; -1 until learned
  int16_t frame_len;        // payload of the pending frame; -1 while none
  uint16_t main_len;        // its main data
  uint16_t side_len;        // its side information with the CRC word
  uint16_t main_end[2];     // end of the bytes held in each main-data buffer
  uint16_t main_front[2];   // valid bytes in front of MAIN_FRONT_BYTES
  uint8_t header_pending;   // a header is parsed, its frame not yet complete
  uint8_t side_read;        // ... its side information read
  uint8_t main_read;        // ... its main data read
  uint8_t free_format;
  uint8_t resync;   // the next scan is a first one (the loose header check)
  uint8_t locked;   // the first header fixed layer, sampling-frequency index and channels
  uint8_t lock_layer, lock_sf_index, lock_channels, lock_version;
  uint8_t cur_buf;    // main-data buffer of the current frame
  uint8_t ring_pos;   // synthesis ring position, shared by both channels (from 1)
  header_t hdr;

  // Layer III: the side information of two granules and two channels as read, the scale factors
  uint8_t side[SIDE_BYTES];
  uint8_t scalefac[2][SF_BYTES];   // long band b at b, short band s of window w at 3 s + w
  uint8_t is_slen[4];              // the right channel's scale-factor bits per partition (lower rates),
  uint8_t is_part_end[4];          // the slots each partition ends at: an intensity position's limit

  // Layer III reservoir: two buffers used by turns, each [front: earlier main data | this frame's and what
  // follows it]; a frame's main data is read after MAIN_FRONT_BYTES, the earlier bytes copied in front of it.
  uint8_t main_data[2][MAIN_BUF_BYTES];

  // synthesis filter bank: per channel a ring of 16 slots of two half-vectors
  int32_t syn[2][SYNTH_SLOTS][2][SYNTH_HALF];

  // Layer III spectra, then the hybrid bank's output in place (sub-band sb, slot t at 18 sb + t); Layers I
  // and II keep their sub-band samples here (slot t, sub-band sb at 32 t + sb)
  int32_t xr[2][GRANULE_LINES];
  int32_t overlap[2][GRANULE_LINES];   // the IMDCT's second halves, per channel
};
static_assert(sizeof(ctx_t) <= CTX_BYTES, "the decoder's state fits its context");

extern uint8_t mp3dec_ctx[CTX_BYTES];
extern ctx_t& ctx;

// Tables built once.
extern int32_t synth_window_q30[512];
extern const uint16_t bitrate_kbps[2][3][16];
extern const uint32_t sample_rates[9];

// The hot loops (synthesis DCT and window, the IMDCT) run in AVX2 where the host has it, else in portable
// code; both give the same values. Tests select the portable form to compare the two.
extern bool mp3dec_avx2;
void mp3dec_select_portable(bool portable);

// mp3dec_synth.cpp
// 32 sub-band samples, `stride` words apart, -> 32 PCM pairs at `out`.
void synth_run(int ch, const int32_t* samples, int stride, uint8_t* out);
void synth_step();   // the ring moves on after each run
void synth_init();

// mp3dec_layer12.cpp
void layer12_init();
int layer1_decode(const uint8_t* data, int32_t len, uint8_t* out);   // returns PCM bytes written
int layer2_decode(const uint8_t* data, int32_t len, uint8_t* out);

// mp3dec_layer3.cpp
void layer3_init();
int layer3_side_len(const header_t& h);
void layer3_read_side(const uint8_t* data, int32_t len);   // keeps it in the context as read
int layer3_main_data_begin();
int layer3_decode(const uint8_t* main, int32_t begin_byte, int32_t end_byte, uint8_t* out);   // PCM bytes written

// mp3dec_bits.cpp helpers (inline)
inline void bits_init(bits_t* b, const uint8_t* d, int32_t bytes) {
  b->data = d;
  b->pos = 0;
  b->end = bytes * 8;
}
inline uint32_t bits_get(bits_t* b, int n) {   // n <= 25
  uint32_t v = 0;
  int32_t p = b->pos;
  b->pos = p + n;
  while (n > 0) {   // a byte at a time, never reading past the end
    if (p >= b->end) return v << n;
    int bit = p & 7;
    int take = 8 - bit;
    if (take > n) take = n;
    if (take > b->end - p) take = b->end - p;
    v = v << take | ((uint32_t(b->data[p >> 3]) >> (8 - bit - take)) & ((1u << take) - 1));
    p += take;
    n -= take;
  }
  return v;
}
// Saturates to 32 bits, symmetrically: every value it gives can be negated (frequency inversion, signs).
inline int32_t clamp32(int64_t v) { return v > INT32_MAX ? INT32_MAX : v < -INT32_MAX ? -INT32_MAX : int32_t(v); }

}   // namespace mp3dec
