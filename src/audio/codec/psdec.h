// Parametric stereo (PS) decoder of the SBR decoder: parses the PS data of the SBR extended data,
// decodes the intensity differences (IID) and coherences (ICC) per envelope, and turns the mono QMF
// matrix of a frame into a left and a right matrix (hybrid analysis of the lowest QMF bands,
// decorrelation, mixing, hybrid synthesis). Baseline PS: no phase parameters; 34-band parameters
// are mapped onto the 20 bands the filter bank resolves.
#pragma once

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
  // the previous frame's last envelope, in its coded resolution, for time-differential data
  int8_t last_iid[PS_MAX_PAR], last_icc[PS_MAX_PAR];
  uint8_t last_iid_bands, last_icc_bands;
  // the frame's envelopes for the stereo processing, on 20 bands
  uint8_t n_env;
  uint8_t env_border[PS_MAX_ENV];
  int8_t env_iid[PS_MAX_ENV][PS_PAR20];
  int8_t env_icc[PS_MAX_ENV][PS_PAR20];
  uint8_t env_fine;
  // mixing matrix at the end of the last envelope (h11, h12, h21, h22 per band), Q29
  int32_t h_prev[PS_PAR20][4];
  // The filter bank's and the decorrelator's states, mantissas of the block exponent `state_exp`; the
  // transient detector's band powers in the scale of its square.
  int32_t state_exp;
  ps_cplx hyb_hist[PS_HYB_HISTORY][3];   // QMF bands 0-2, oldest first
  ps_cplx pre_delay[2][PS_ALLPASS_BANDS];
  ps_cplx link0[3][PS_ALLPASS_BANDS], link1[4][PS_ALLPASS_BANDS], link2[5][PS_ALLPASS_BANDS];
  uint8_t link_pos[3];
  ps_cplx long_delay[PS_LONG_DELAY][PS_LONG_DELAY_BANDS - PS_ALLPASS_BANDS];
  uint8_t long_pos;
  ps_cplx short_delay[PS_SUB_BANDS - PS_LONG_DELAY_BANDS];
  int64_t peak_decay[PS_PAR20], power_smooth[PS_PAR20], diff_smooth[PS_PAR20];
};

void ps_init(ps_dec_t* ps);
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
