// Parametric stereo (PS) decoder of the SBR decoder: parses the PS data of the SBR extended data,
// decodes the intensity differences (IID) and coherences (ICC) per envelope, and turns the mono QMF
// matrix of a frame into a left and a right matrix (hybrid analysis of the lowest QMF bands,
// decorrelation, mixing, hybrid synthesis). Baseline PS: no phase parameters; 34-band parameters
// are mapped onto the 20 bands the filter bank resolves.
#pragma once

#include <cstddef>
#include <cstdint>

#include "aacdec_internal.h"

namespace psdec {

constexpr int PS_SLOTS = 32;   // QMF slots of one frame
constexpr int PS_BANDS = 64;
constexpr int PS_MAX_ENV = 5;   // 4 coded and the one that ends the frame
constexpr int PS_MAX_PAR = 34;
constexpr int PS_PAR20 = 20;
constexpr int PS_SUB_BANDS = 71;         // 10 hybrid sub-bands of QMF bands 0-2, then QMF bands 3-63
constexpr int PS_HYB_DELAY = 6;          // slots
constexpr int PS_HYBRID_QMF_BANDS = 3;   // QMF bands the hybrid filters split
constexpr int PS_HYB_HISTORY = 12;
constexpr int PS_ALLPASS_BANDS = 30;
constexpr int PS_LONG_DELAY_BANDS = 42;   // sub-bands 30-41 are delayed by 14 slots, the rest by 1
constexpr int PS_LONG_DELAY = 14;

// The complex QMF matrix of one channel and frame in the order the 64-band synthesis takes it: signed
// 32-bit mantissas with one block exponent, value = mantissa * 2^exp.
struct ps_qmf_t {
  int32_t re[PS_SLOTS][PS_BANDS];
  int32_t im[PS_SLOTS][PS_BANDS];
  int32_t exp;
};

struct ps_cplx {
  int32_t re, im;
};

constexpr int PS_LOW_ROWS = PS_HYB_HISTORY + PS_SLOTS;
constexpr int PS_LINKS = 3;
constexpr int PS_LINK_ROWS = 3 + 4 + 5;   // the links' delays
constexpr int PS_LONG_BANDS = PS_LONG_DELAY_BANDS - PS_ALLPASS_BANDS;
constexpr int PS_SHORT_BANDS = PS_SUB_BANDS - PS_LONG_DELAY_BANDS;
constexpr int PS_ROW = 72;   // a slot's sub-bands, rounded up to whole 8-lane vectors

// The stereo stage's delay lines and decorrelator states, in the AAC decoder's working block: mantissas of
// the record's `state_exp`. The decorrelator's lines come first, one 32-bit span; then QMF bands 0-2 of the
// last frame's final 12 slots (states too) and of this frame's slots behind them (the frame's own).
struct ps_buffers_t {
  int32_t pre_re[2][PS_ALLPASS_BANDS], pre_im[2][PS_ALLPASS_BANDS];   // two slots of pre-delay
  // the all-pass links' delay lines: link 0 rows 0-2, link 1 rows 3-6, link 2 rows 7-11
  int32_t link_re[PS_LINK_ROWS][PS_ALLPASS_BANDS], link_im[PS_LINK_ROWS][PS_ALLPASS_BANDS];
  int32_t long_re[PS_LONG_DELAY][PS_LONG_BANDS], long_im[PS_LONG_DELAY][PS_LONG_BANDS];
  int32_t short_re[PS_SHORT_BANDS], short_im[PS_SHORT_BANDS];
  ps_cplx low[PS_LOW_ROWS][PS_HYBRID_QMF_BANDS];
};

// One slot's sub-band samples (`s`) and their decorrelated form (`d`), then the left and the right ones the
// mixing writes over them; in the working block's scratch (4-byte aligned).
struct ps_scratch_t {
  int32_t s_re[PS_ROW], s_im[PS_ROW], d_re[PS_ROW], d_im[PS_ROW];
};

// Where a record's buffers live.
struct ps_mem_t {
  ps_buffers_t* buf;
  ps_scratch_t* tmp;
};

// The PS record: what the parser read, the frame's envelopes, the mixing state and the transient detector's
// band powers, and the pointers to its buffers.
struct ps_dec_t {
  uint8_t downmix;   // set: the PS data is skipped and the output stays mono
  uint8_t present;   // this frame carried valid PS data
  uint8_t header_seen;
  uint8_t enable_iid, enable_icc, enable_ext;
  uint8_t iid_mode, icc_mode;   // 0-2: 10, 20 or 34 bands
  uint8_t iid_fine;
  uint8_t frame_class;
  uint8_t num_env;
  uint8_t border[PS_MAX_ENV];           // last slot of each envelope
  int8_t iid[PS_MAX_ENV][PS_MAX_PAR];   // decoded indices in the coded resolution
  int8_t icc[PS_MAX_ENV][PS_MAX_PAR];
  // the previous frame's last envelope for time-differential data, held at 20 or 34 bands (10 coded bands
  // each twice); the bands it did not code keep older values
  int8_t last_iid[PS_MAX_PAR], last_icc[PS_MAX_PAR];
  uint8_t last_iid_bands, last_icc_bands;
  // the frame's envelopes for the stereo processing, on 20 bands
  uint8_t n_env;
  uint8_t env_border[PS_MAX_ENV];
  int8_t env_iid[PS_MAX_ENV][PS_PAR20];
  int8_t env_icc[PS_MAX_ENV][PS_PAR20];
  uint8_t env_fine;
  uint8_t link_pos[PS_LINKS], long_pos;   // where each delay line's oldest row is
  // mixing matrix at the end of the last envelope (h11, h12, h21, h22 per band), Q29
  int32_t h_prev[PS_PAR20][4];
  // the exponent of the buffers' mantissas; the transient detector's band powers in the scale of its square
  int32_t state_exp;
  int64_t peak_decay[PS_PAR20], power_smooth[PS_PAR20], diff_smooth[PS_PAR20];
  ps_mem_t mem;
};

// The record's size in the SBR instance.
constexpr size_t PS_RECORD_BYTES = 2312;
static_assert(sizeof(ps_dec_t) <= PS_RECORD_BYTES, "the PS record");

// Clears the record and binds it to its buffers, which it clears too. A record without buffers (mem.buf
// null) parses, but its stereo stage gives the mono matrix on both sides.
void ps_init(ps_dec_t* ps, ps_mem_t mem);
// Parses one PS extension of `bits_left` bits; returns the bits used (bits_left when the data is
// invalid or the downmix flag is set: the rest is skipped).
int ps_data_parse(ps_dec_t* ps, aacdec_bitstream_t* br, int bits_left);
// The frame's envelopes from the parsed data, or one that repeats the last frame's parameters when
// this frame carried none. Call once per frame.
void ps_decode_params(ps_dec_t* ps);
// x: the mono matrix in, the left matrix out; right: the right matrix out. QMF bands 0-2 of x come
// PS_HYB_DELAY slots ahead of the others (the hybrid filters centre on their slot), so the output keeps
// the timing of bands 3-63, which pass undelayed. The input's mantissas stay below 2^30; both outputs
// get one exponent and may use the whole 32-bit range.
void ps_apply(ps_dec_t* ps, ps_qmf_t* x, ps_qmf_t* right);

}   // namespace psdec
