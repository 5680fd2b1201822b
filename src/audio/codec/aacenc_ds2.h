// 2:1 downsampler that feeds the AAC core from the full-rate input when SBR codes the upper band.
#pragma once

#include "aacenc_fixmath.h"

namespace aacenc {

constexpr int AAC_DS2_TAPS = 49;

struct aac_ds2 {
  const s16* coef;
  s32 taps;
  s16 history[64];
  s32 in_rate, out_rate;
  s32 delay;   // in input samples
};

// -1 for any ratio other than exactly 2:1.
int aac_ds2_init(aac_ds2* ds, s32 in_rate, s32 out_rate);
// Filters n_in samples of one channel (every stride-th value of in) into n_in / 2 outputs (every
// stride-th value of out).
void aac_ds2_run(aac_ds2* ds, const s16* in, s16* out, int stride, int n_in);

}   // namespace aacenc
