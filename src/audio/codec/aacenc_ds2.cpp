// 2:1 downsampler of the SBR encoder: a symmetric 49-tap half-band low-pass in Q14, evaluated at
// every second input sample, over one channel of interleaved pairs.
#include <cstring>

#include "aacenc_ds2.h"

namespace aacenc {

namespace {

const s16 DS2_COEF[AAC_DS2_TAPS] = {-6,   -5,    17,    51,   43,  -25, -75,  -11,   108,   92,   -96,  -199, 9,
                                    291,  173,   -306,  -443, 162, 761, 247,  -1064, -1191, 1282, 5020, 6831, 5020,
                                    1282, -1191, -1064, 247,  761, 162, -443, -306,  173,   291,  9,    -199, -96,
                                    92,   108,   -11,   -75,  -25, 43,  51,   17,    -5,    -6};

}   // namespace

int aac_ds2_init(aac_ds2* ds, s32 in_rate, s32 out_rate) {
  if (ds == nullptr || out_rate <= 0 || in_rate != 2 * out_rate) return -1;
  std::memset(ds, 0, sizeof(*ds));
  ds->coef = DS2_COEF;
  ds->taps = AAC_DS2_TAPS;
  ds->in_rate = in_rate;
  ds->out_rate = out_rate;
  ds->delay = (AAC_DS2_TAPS + 1) / 2;
  return 0;
}

void aac_ds2_run(aac_ds2* ds, const s16* in, s16* out, int stride, int n_in) {
  const int taps = ds->taps;
  for (int i = 0; 2 * i + 1 < n_in; ++i) {
    // the history holds the newest `taps` inputs, oldest first
    std::memmove(ds->history, ds->history + 2, sizeof(s16) * static_cast<size_t>(taps - 2));
    ds->history[taps - 2] = in[(2 * i) * stride];
    ds->history[taps - 1] = in[(2 * i + 1) * stride];
    s32 acc = 0;
    for (int t = 0; t < taps; ++t) acc += static_cast<s32>(ds->coef[t]) * ds->history[t];
    s64 shifted = static_cast<s64>(acc) * 4;
    if (shifted > 0x7fffffffLL) shifted = 0x7fffffffLL;
    if (shifted < -0x80000000LL) shifted = -0x80000000LL;
    s64 rounded = (shifted + 0x8000) >> 16;
    if (rounded > 32767) rounded = 32767;
    out[i * stride] = static_cast<s16>(rounded);
  }
}

}   // namespace aacenc
