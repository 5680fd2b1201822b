// Tables of the parametric stereo tool shared by the encoder and the decoder.
#pragma once

#include "sbr_tables.h"

namespace ps {

// Intensity differences: the default (coarse) grid, deltas -14..14, and the fine grid, -30..30; in
// frequency (f) and time (t) direction. Coherence: deltas -7..7.
extern const sbr::sbr_huff_book ps_f_iid_def, ps_t_iid_def;
extern const sbr::sbr_huff_book ps_f_iid_fine, ps_t_iid_fine;
extern const sbr::sbr_huff_book ps_f_icc, ps_t_icc;

// ---- the decoder's stereo processing (fixed point) ----

// A complex coefficient, Q31.
struct ps_coef {
  int32_t re, im;
};

// Hybrid filters of the three lowest QMF bands, 13 taps each: the 8-band complex filters of band 0, the
// convolutions y_q(k) = sum_n g_q[n] x(k - n) with g_q[n] = p[n] e^(j 2 pi (q + 1/2)(n - 6) / 8), held oldest
// input first (tap t is g_q[12 - t]), and the first 7 taps of the symmetric 2-band real prototype of bands 1
// and 2; Q31.
extern const ps_coef ps_hybrid8[8][13];
extern const int32_t ps_hybrid2[7];

// The decorrelator: the fractional delay of the pre-delay and of each of the three all-pass links per
// all-pass sub-band (e^(-j pi q f) at the sub-band's centre frequency f), the links' gains, and the decay
// factor of the transient detector's peak; Q31.
extern const ps_coef ps_phi_fract[30];
extern const ps_coef ps_q_fract[30][3];
extern const int32_t ps_allpass_gain[3];
extern const int32_t ps_peak_decay;

// Mixing matrix (h11, h12, h21, h22: left and right from the mono signal, then from the decorrelated one)
// by the IID index's magnitude and the ICC index, for the default and the fine IID grid; Q29, computed at
// start-up from the grids (the fine grid shares five of its levels with the default one). A negative IID
// index swaps the channels: h11 and h12 change places, and h21, h22 change places and sign.
extern const int32_t (&ps_mix_default)[8][8][4];
extern const int32_t (&ps_mix_fine)[16][8][4];

}   // namespace ps
