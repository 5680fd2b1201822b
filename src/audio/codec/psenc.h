// Parametric stereo (PS) encoder of the AAC encoder's object type 3: the hybrid analysis of the
// lowest QMF bands, the extraction of the intensity differences (IID) and coherences (ICC) per
// stereo band from the left and right QMF samples, and their quantisation and coding into the PS
// data the SBR payload's extended data carries. Only the encoder's own files include this.
#pragma once

#include <cstdint>

#include "aacenc_internal.h"

namespace aacenc {

constexpr int PS_COLS = 32;          // QMF columns of one frame
constexpr int PS_HYB_QMF = 3;        // QMF bands the hybrid analysis splits
constexpr int PS_HYB_BANDS = 16;     // their sub-bands: 8 of band 0, 4 of band 1, 4 of band 2
constexpr int PS_HYB_HISTORY = 12;   // columns before the frame the hybrid filters reach back to
constexpr int PS_MAX_BANDS = 20;
constexpr int PS_QMF_TOP = 48;   // the highest stereo band ends here
constexpr int PS_BITBUF_BYTES = 270;
constexpr s32 PS_MODE_10_BANDS = 0x20000;
constexpr int PS_EXTENSION_ID = 2;

// Rows of the lowest QMF bands of one frame (16-bit real and imaginary samples).
struct ps_qmf_rows {
  s16 re[PS_COLS][PS_HYB_QMF];
  s16 im[PS_COLS][PS_HYB_QMF];
};

// The columns before the frame, oldest first.
struct ps_history_rows {
  s16 re[PS_HYB_HISTORY][PS_HYB_QMF];
  s16 im[PS_HYB_HISTORY][PS_HYB_QMF];
};

struct ps_hybrid_rows {
  s16 re[PS_COLS][PS_HYB_BANDS];
  s16 im[PS_COLS][PS_HYB_BANDS];
};

// Powers and cross products of one stereo band over half a frame, at the scale 2^(2 * shift) of
// the 16-bit samples they came from.
struct ps_band_sums {
  s64 pl, pr, cross_re, cross_im;
};

struct ps_enc {
  uint8_t resolution;   // 1: 20 stereo bands, 0: 10
  uint8_t bands;
  s32 mode;
  uint8_t iid_off_prev, icc_off_prev;
  aac_bitbuf bb;
  uint8_t buf[PS_BITBUF_BYTES];
  ps_history_rows history[2];          // left, right
  s32 history_shift;                   // the scale of the history rows
  ps_band_sums stored[PS_MAX_BANDS];   // the previous frame's second half
  s32 stored_shift;
  s32 iid[PS_MAX_BANDS];   // this frame's values, Q31
  s32 icc[PS_MAX_BANDS];
  int8_t prev_iid_index[PS_MAX_BANDS];
  int8_t prev_icc_index[PS_MAX_BANDS];
};

// The frame's input to the parameter extraction: the lowest QMF bands in rows (for the hybrid
// analysis) and the sums of the QMF bands 3..47, both at 16-bit scale 2^shift.
struct ps_frame_input {
  ps_qmf_rows low[2];
  ps_band_sums qmf_sums[2][PS_MAX_BANDS];   // [half][stereo band], bands 8..19 only
  s32 shift;
};

s32 ps_mode_for_bitrate(s32 bitrate);
int ps_enc_open(ps_enc* ps, s32 mode);
// The stereo band (8..19) a QMF band 3..47 belongs to, -1 outside.
int ps_stereo_band_of_qmf(int qmf_band);
// Hybrid analysis of both inputs, the half-frame sums and this frame's IID and ICC values; the
// histories move on to the next frame.
void ps_enc_analyse(ps_enc* ps, ps_frame_input* in, ps_hybrid_rows hybrid[2]);

void ps_hybrid_analysis(const ps_qmf_rows* qmf, ps_hybrid_rows* out, const ps_history_rows* history);
void ps_fft4(s32* z);
void ps_fft8(s32* z);
// The PS data (extension identifier first) into the record's bit buffer: its bit count, or -1 when
// the buffer still holds bits not read out.
int ps_write_data(ps_enc* ps, int independent);
// Quantisers of the coder.
int ps_iid_index(s32 v);
int ps_icc_index(s32 v);
// Clears the program-wide flag that the first PS header has gone out (for tests).
void ps_reset_header_sent();

}   // namespace aacenc
