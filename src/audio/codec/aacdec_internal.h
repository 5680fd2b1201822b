// AAC decoder internals shared by its modules: the bit reader, CRC, transport records, channel stream
// records and the core object. Nothing outside the decoder includes this.
#pragma once

#include <cstdint>
#include <cstring>

#include "aac_tables.h"
#include "aacdec.h"

// ---- bit reader ------------------------------------------------------------------------------------------
//
// Reads most significant bit first through a ring of bytes, a byte at a time into a 16-bit cache: a read
// past the last byte of the ring continues at its first, so a parser that runs past its data reads stale
// ring bytes (never memory outside the ring) while `bits_left` goes negative; the frame driver turns that
// into a bad frame. When the cache holds bytes loaded from beyond the valid data (`overrun`), the next read
// loads them again from the ring, so bytes the writer has placed there since are the ones read.
//
// The bulk of a frame (scale factors and spectral data) is read through a wider register over the same ring
// (aacdec_ics.cpp): it starts at `aacdec_br_tell` and hands the bits it took back with `aacdec_br_advance`.
struct aacdec_bitstream_t {
  const uint8_t* start;   // first byte of the ring
  const uint8_t* end;     // last byte of the ring
  const uint8_t* rd;      // next byte to load into the cache
  const uint8_t* wr;      // write position: `start` after initialisation (the decoder only reads)
  uint8_t cached;         // valid bits in the read cache (the low bits of `cache`)
  uint8_t wr_free;        // free bits of the write cache: 16 after initialisation
  uint16_t cache;         // the last two bytes loaded, the newest in the low byte
  uint16_t wr_cache;
  uint8_t overrun;     // the cache holds bits beyond the valid data (bits_left < cached)
  int32_t bits_left;   // valid bits not yet read; negative after reading past the data
  int32_t bits_read;   // bits read since initialisation
};

// A ring of `ring_bits` (whole bytes) at `start`, nothing valid yet (the caller sets `bits_left`).
void aacdec_br_init(aacdec_bitstream_t* br, const uint8_t* start, uint32_t ring_bits);
// A ring of `ring_bytes` at `start` holding `bits` valid bits (SBR and PS payloads, the tests).
void aacdec_br_init_count(aacdec_bitstream_t* br, const uint8_t* start, uint32_t ring_bytes, int32_t bits);
// The whole reader state, cache included: a CRC region reads its bits again from such a copy.
void aacdec_br_copy(aacdec_bitstream_t* dst, const aacdec_bitstream_t* src);
// Moves the read position by n bits (negative: back), with the counters and `overrun` as a read sets them.
void aacdec_br_skip(aacdec_bitstream_t* br, int32_t n);
void aacdec_br_align(aacdec_bitstream_t* br, int32_t* mark);
// Loads the cache again from the ring at the current position (a read that finds `overrun` set).
void aacdec_br_reload(aacdec_bitstream_t* br);
uint32_t aacdec_br_peek32_wrapped(const aacdec_bitstream_t* br, uint32_t pos);

inline uint32_t aacdec_br_ring_bits(const aacdec_bitstream_t* br) { return uint32_t(br->end - br->start + 1) * 8; }

// The bit position of the next bit to read, counted from `start` (0 .. ring bits - 1).
inline uint32_t aacdec_br_tell(const aacdec_bitstream_t* br) {
  int32_t pos = int32_t(br->rd - br->start) * 8 - br->cached;
  while (pos < 0) pos += int32_t(aacdec_br_ring_bits(br));   // twice only for a one-byte ring
  return uint32_t(pos);
}

// The 32 bits of the ring from bit position `pos` on, without reading them.
inline uint32_t aacdec_br_peek32_at(const aacdec_bitstream_t* br, uint32_t pos) {
  uint32_t byte = pos >> 3;
  uint32_t ring_bytes = uint32_t(br->end - br->start) + 1;
  if (byte + 8 <= ring_bytes) {
    uint64_t v;
    memcpy(&v, br->start + byte, 8);
    return uint32_t((__builtin_bswap64(v) << (pos & 7)) >> 32);
  }
  return aacdec_br_peek32_wrapped(br, pos);
}

// The next 32 bits without reading them.
inline uint32_t aacdec_br_peek32(const aacdec_bitstream_t* br) { return aacdec_br_peek32_at(br, aacdec_br_tell(br)); }

inline void aacdec_br_load(aacdec_bitstream_t* br) {
  br->cache = uint16_t(br->cache << 8 | *br->rd);
  br->rd = br->rd == br->end ? br->start : br->rd + 1;
  br->cached = uint8_t(br->cached + 8);
}

// k = 1..8 bits from the cache, refilled first when it holds 8 or fewer.
inline uint32_t aacdec_br_take(aacdec_bitstream_t* br, int k) {
  if (br->cached <= 8) aacdec_br_load(br);
  br->cached = uint8_t(br->cached - k);
  return (uint32_t(br->cache) >> br->cached) & ((1u << k) - 1);
}

inline void aacdec_br_count(aacdec_bitstream_t* br, int32_t n) {
  br->bits_left -= n;
  br->bits_read += n;
  br->overrun = br->bits_left < br->cached;
}

// n = 1..32: reads of more than 8 bits are made of 8-bit reads.
inline uint32_t aacdec_getbits(aacdec_bitstream_t* br, int n) {
  if (br->overrun) aacdec_br_reload(br);
  uint32_t v = 0;
  int k = n;
  for (; k > 8; k -= 8) v = v << 8 | aacdec_br_take(br, 8);
  v = v << k | aacdec_br_take(br, k);
  aacdec_br_count(br, n);
  return v;
}

inline uint32_t aacdec_get1(aacdec_bitstream_t* br) { return aacdec_getbits(br, 1); }

// Reads past n bits already peeked at (n >= 0): a skip forward.
inline void aacdec_br_advance(aacdec_bitstream_t* br, uint32_t n) {
  if (n <= br->cached) {
    br->cached = uint8_t(br->cached - n);
    aacdec_br_count(br, int32_t(n));
    return;
  }
  aacdec_br_skip(br, int32_t(n));
}

// ---- CRC -------------------------------------------------------------------------------------------------

constexpr int AACDEC_CRC_REGIONS = 5;
constexpr int AACDEC_CRC_HEADER_BITS = 56;
constexpr int AACDEC_CRC_ELEMENT_BITS = 192;
constexpr int AACDEC_CRC_SECOND_ICS_BITS = 128;

struct aacdec_crc_region_t {
  uint8_t active;
  int32_t nominal_bits;   // 0: the whole element
  int32_t actual_bits;
  aacdec_bitstream_t start;   // the reader as it was at the region's start
};

struct aacdec_crc_t {
  uint8_t enabled;
  uint16_t open;
  uint16_t crc_word;
  uint8_t overflow;   // a sixth region was wanted: the frame cannot be verified
  const uint16_t* table;
  aacdec_crc_region_t regions[AACDEC_CRC_REGIONS];
};

void aacdec_crc_init(aacdec_crc_t* crc);
void aacdec_crc_reset(aacdec_crc_t* crc);
int aacdec_crc_open(aacdec_crc_t* crc, const aacdec_bitstream_t* br, int32_t nominal_bits);
void aacdec_crc_close(aacdec_crc_t* crc, int index, const aacdec_bitstream_t* br);
int32_t aacdec_crc_verify(aacdec_crc_t* crc);
// CRC-16 (polynomial 0x8005, initial 0xffff, msb first) of whole bytes; used by the tests as well.
uint16_t aacdec_crc16_bytes(const uint8_t* data, uint32_t bytes);

// ---- transport records -------------------------------------------------------------------------------------

struct aacdec_frame_info_t {
  int32_t sfi;
  int32_t sample_rate;
  int32_t profile;
  int32_t channel_config;
  int32_t channels;
  int32_t bit_rate;
  int32_t frame_length;
  int32_t adts_frame_bytes;
  int32_t buffer_fullness;
};

constexpr int AACDEC_PCE_LIST = 8;
constexpr int AACDEC_PCE_COMMENT = 64;
constexpr uint8_t AACDEC_PCE_REFUSED = 0xff;

struct aacdec_pce_t {
  uint8_t channels;   // AACDEC_PCE_REFUSED when it describes more than two
  uint8_t present;
  uint8_t tag;
  uint8_t object_type;
  uint8_t sfi;
  uint8_t num_front, num_side, num_back, num_lfe, num_assoc, num_cc;
  uint8_t mono_mixdown_present, mono_mixdown_element;
  uint8_t stereo_mixdown_present, stereo_mixdown_element;
  uint8_t matrix_mixdown_present, matrix_mixdown_idx, pseudo_surround;
  uint8_t front_is_cpe[AACDEC_PCE_LIST], front_tag[AACDEC_PCE_LIST];
  uint8_t side_is_cpe[AACDEC_PCE_LIST], side_tag[AACDEC_PCE_LIST];
  uint8_t back_is_cpe[AACDEC_PCE_LIST], back_tag[AACDEC_PCE_LIST];
  uint8_t lfe_tag[AACDEC_PCE_LIST];
  uint8_t assoc_tag[AACDEC_PCE_LIST];
  uint8_t cc_ind_sw[AACDEC_PCE_LIST], cc_tag[AACDEC_PCE_LIST];
  uint8_t comment_len;
  uint8_t comment[AACDEC_PCE_COMMENT];
};

constexpr int AACDEC_ADIF_PCES = 16;
struct aacdec_adif_t {
  uint8_t copyright_id_present, original_copy, home, bitstream_type;
  int32_t bitrate;
  int32_t num_pce_minus1;
  aacdec_pce_t pce[AACDEC_ADIF_PCES];   // slot 0 is also the PCE that filters elements
};

struct aacdec_asc_t {
  uint8_t object_type;
  uint8_t sfi;
  uint8_t channel_config;
  uint8_t frame_length_flag;
  uint8_t depends_on_core;
  uint8_t extension_flag;
  uint16_t core_coder_delay;
  int32_t sample_rate;
  int32_t frame_length;
};

constexpr int AACDEC_LATM_PROGRAMS = 8;
constexpr int AACDEC_LATM_LAYERS = 8;
struct aacdec_latm_layer_t {
  uint8_t frame_length_type;
  uint8_t buffer_fullness;
  uint8_t stream_index;
  int32_t payload_bits;
  aacdec_asc_t asc;
};

struct aacdec_latm_t {
  uint8_t use_same_stream_mux;
  uint8_t audio_mux_version;
  uint8_t all_same_framing;
  uint8_t num_sub_frames;   // stored + 1
  uint8_t num_program;      // stored + 1
  uint8_t num_layer[AACDEC_LATM_PROGRAMS];
  uint8_t use_same_config;
  uint8_t other_data_present;
  int32_t other_data_bits;
  uint8_t crc_present;
  uint8_t crc;
  uint8_t config_seen;      // a StreamMuxConfig has been read since open
  int32_t frame_end_left;   // bits_left at the end of the current LOAS frame
  aacdec_latm_layer_t layer[AACDEC_LATM_PROGRAMS][AACDEC_LATM_LAYERS];
};

struct aacdec_dse_t {
  uint8_t tag;
  uint8_t byte_align;
  int32_t count;
};

// SBR payloads gathered from fill elements during a raw data block, for the SBR decoder to consume after it.
constexpr int AACDEC_SBR_PAYLOADS = 2;
constexpr int AACDEC_SBR_PAYLOAD_BYTES = 268;
constexpr int AACDEC_EXT_SBR_DATA = 13;
constexpr int AACDEC_EXT_SBR_DATA_CRC = 14;
struct aacdec_sbr_payload_t {
  int32_t element_kind;   // 0 SCE, 1 CPE
  int32_t ext_type;       // 13 or 14
  int32_t bytes;          // payload bytes, starting with the 4-bit extension type
  uint8_t data[AACDEC_SBR_PAYLOAD_BYTES];
};
struct aacdec_sbr_list_t {
  int32_t count;
  aacdec_sbr_payload_t entry[AACDEC_SBR_PAYLOADS];
};

// ---- channel stream records ----------------------------------------------------------------------------------

enum : uint8_t {
  AAC_ONLY_LONG = 0,
  AAC_LONG_START = 1,
  AAC_EIGHT_SHORT = 2,
  AAC_LONG_STOP = 3,
};

enum : uint8_t {
  AAC_ID_SCE = 0,
  AAC_ID_CPE = 1,
  AAC_ID_CCE = 2,
  AAC_ID_LFE = 3,
  AAC_ID_DSE = 4,
  AAC_ID_PCE = 5,
  AAC_ID_FIL = 6,
  AAC_ID_END = 7,
};

struct aacdec_ics_info_t {
  uint8_t valid;
  uint8_t reserved_bit;
  uint8_t window_shape;
  uint8_t window_sequence;
  uint8_t max_sfb;
  uint8_t scale_factor_grouping;
  uint8_t num_swb;
  uint8_t sfi;
  uint8_t profile;
  uint8_t num_window_groups;
  uint8_t window_group_length[8];
};

constexpr int AACDEC_TNS_MAX_FILT = 3;
constexpr int AACDEC_TNS_MAX_COEF = 31;
struct aacdec_tns_filt_t {
  uint8_t bottom;
  uint8_t top;
  int8_t direction;   // +1 up, -1 down
  uint8_t coef_res;   // 3 or 4 bits of table resolution
  uint8_t order;      // at most 12
  int8_t coef[AACDEC_TNS_MAX_COEF];
};
struct aacdec_tns_t {
  uint8_t present;
  uint8_t n_filt[8];
  aacdec_tns_filt_t filt[8][AACDEC_TNS_MAX_FILT];
};

struct aacdec_pulse_t {
  uint8_t present;
  uint8_t number_minus1;
  uint8_t start_sfb;
  uint8_t offset[4];
  uint8_t amp[4];
};

// Section table of one channel (in the working block): per group/window x 16 bands.
struct aacdec_section_t {
  uint8_t cb[128];         // section codebook per group x 16 + band
  int16_t band_exp[128];   // band exponent per window x 16 + band (long: band)
  int16_t sf[128];         // scale factor - 100, intensity position - 100, or noise energy per group x 16 + band
  int16_t win_exp[8];
};

constexpr int16_t AACDEC_EXP_SILENT = -0x4000;   // exponent of a band with no energy

struct aacdec_pair_t {
  uint8_t ms_mask_present;
  uint8_t ms_used[64];    // bit g: M/S in window group g
  uint32_t corr_map[4];   // bands (group x 16 + band) whose noise the right channel copies from the left
  uint16_t saved_seed[128];
};

struct aacdec_stream_t {
  aacdec_section_t* sect;
  int32_t* spec;
  aacdec_pair_t* pair;
  aacdec_ics_info_t ics;
  aacdec_tns_t tns;
  aacdec_pulse_t pulse;
  uint8_t common_window;
  uint8_t tag;
  uint8_t global_gain;
  uint32_t pns_map[4];
  uint8_t pns_used;
  int32_t noise_energy;
};

struct aacdec_overlap_t {
  uint8_t prev_shape;
  uint8_t prev_seq;
  int32_t* buf;   // 512 values: the folded second half of the previous frame
};

// ---- core object ------------------------------------------------------------------------------------------

struct aacdec_core_t {
  uint8_t frame_good;
  uint8_t second_sce;
  uint8_t format;
  uint8_t adif_flag;
  uint8_t pce_filter;   // slot 0 of the ADIF record was read in this call
  int32_t option;
  int32_t mark;   // bits_left where the current frame began (byte alignment)
  aacdec_bitstream_t* br;
  int32_t* pcm;
  aacdec_sbr_list_t* sbr_list;
  aacdec_adif_t* adif;
  aacdec_crc_t* crc;
  aacdec_latm_t* latm;
  aacdec_frame_info_t* fi;
  aacdec_dse_t* dse;
  aacdec_stream_t* stream[2];
  aacdec_overlap_t* overlap[2];
  aacdec_pair_t* pair;
  int32_t frame_counter;
  int32_t channels;           // channels of the last good frame (0: none yet)
  int32_t latm_payload_end;   // bits_left at the end of the LATM payload
};

// The SBR payloads the fill elements of the last raw data block carried, for the SBR decoder.
const aacdec_sbr_list_t* aacdec_sbr_payloads();
// The reader of the caller's input as the last call left it (the tests look at its counters).
const aacdec_bitstream_t* aacdec_bit_reader();

// ---- module entry points -----------------------------------------------------------------------------------

// Transport (aacdec_transport.cpp)
int32_t aacdec_adts_sync(aacdec_core_t* core, uint8_t* state);
int32_t aacdec_adts_header(aacdec_core_t* core, int32_t* raw_blocks);
int32_t aacdec_adif_header(aacdec_core_t* core);
int32_t aacdec_loas_sync(aacdec_core_t* core, uint8_t* state);
int32_t aacdec_latm_step(aacdec_core_t* core, uint8_t* state);
int32_t aacdec_audio_mux_element(aacdec_core_t* core);
int32_t aacdec_pce_parse(aacdec_bitstream_t* br, aacdec_pce_t* pce, int32_t* mark);
void aacdec_dse_parse(aacdec_bitstream_t* br, aacdec_dse_t* dse, int32_t* mark);
int32_t aacdec_asc_parse(aacdec_bitstream_t* br, aacdec_asc_t* asc);
void aacdec_fill_parse(aacdec_core_t* core, int prev_element);

// Channel syntax (aacdec_ics.cpp)
void aacdec_huff_init();
int32_t aacdec_sce_parse(aacdec_core_t* core, aacdec_stream_t* s, int* tag);
int32_t aacdec_cpe_parse(aacdec_core_t* core, aacdec_stream_t* s0, aacdec_stream_t* s1, int* tag);

// Spectral tools (aacdec_spectral.cpp)
void aacdec_band_iquant(int32_t* q, int n, int sf, int16_t* band_exp);
void aacdec_reconstruct_sce(aacdec_stream_t* s, int is_left);
void aacdec_reconstruct_cpe(aacdec_stream_t* s0, aacdec_stream_t* s1);
// The noise generator as at power-on. The decoder never resets it (opening a stream keeps it running);
// tests that pin the samples of noise-substituted bands start from here.
void aacdec_pns_generator_reset();

// Filter bank (aacdec_filterbank.cpp)
void aacdec_filterbank(aacdec_overlap_t* ov, aacdec_stream_t* s, int32_t* pcm);
// The DCT-IV of m = 1024 or 128 values (u may be x): the true transform is u * 2^returned shift.
int aacdec_dct4(const int32_t* x, int32_t* u, int m);

// ---- vector forms ---------------------------------------------------------------------------------------------
//
// The hot loops (transform, overlap, inverse quantisation, alignment) run in AVX2 where the host has it,
// else in portable code; both give the same values. `aacdec_avx2` says which form runs; tests select the
// portable one to compare the two.
extern bool aacdec_avx2;
void aacdec_select_portable(bool portable);

// Fixed-point helpers
inline int32_t aacdec_sat32(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return int32_t(v);
}

// Q31 multiply: the doubled high word of the product.
inline int32_t aacdec_mulq31(int32_t a, int32_t b) { return int32_t((int64_t(a) * b) >> 31); }

// x * 2^sh with saturation (sh may be negative: arithmetic right shift).
inline int32_t aacdec_shift_sat(int32_t x, int sh) {
  if (sh >= 0) {
    if (sh > 31) return x > 0 ? INT32_MAX : (x < 0 ? INT32_MIN : 0);
    return aacdec_sat32(int64_t(x) << sh);
  }
  if (sh < -31) return x < 0 ? -1 : 0;
  return x >> -sh;
}

inline int aacdec_clz32(uint32_t v) { return v ? __builtin_clz(v) : 32; }
