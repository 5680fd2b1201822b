// Tables of the parametric stereo tool shared by the encoder and the decoder.
#pragma once

#include "sbr_tables.h"

namespace ps {

// Intensity differences: the default (coarse) grid, deltas -14..14, and the fine grid, -30..30; in
// frequency (f) and time (t) direction. Coherence: deltas -7..7.
extern const sbr::sbr_huff_book ps_f_iid_def, ps_t_iid_def;
extern const sbr::sbr_huff_book ps_f_iid_fine, ps_t_iid_fine;
extern const sbr::sbr_huff_book ps_f_icc, ps_t_icc;

}   // namespace ps
