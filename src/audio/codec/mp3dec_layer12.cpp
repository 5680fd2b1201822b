// Layers I and II: bit allocation, scale factors and samples (Layer II grouped codes through the tables
// built at open), requantisation, then the synthesis filter bank.
#include <cmath>
#include <cstring>

#include "mp3dec_internal.h"
#include "mp3dec_tables.h"

namespace mp3dec {

namespace {

int32_t scalefactor_q29[64];   // 2^(1 - i / 3) for the 63 scale factors; index 63 (invalid) gives 0
int32_t inv_levels_q31[17];    // 2^31 / levels per Layer II class
int32_t layer1_inv_q31[16];    // 2^31 / (2^nb - 1) for nb = allocation + 1
// All combinations of three values of the 3-, 5- and 9-level classes, three values per entry.
uint8_t group3[27][3], group5[125][3], group9[729][3];

const uint8_t (*group_of(int levels))[3] { return levels == 3 ? group3 : levels == 5 ? group5 : group9; }

// One requantised sample: scale factor * (2c - (levels - 1)) / levels, in FRAC_BITS.
inline int32_t requant(uint32_t code, int32_t levels, int32_t inv_q31, int32_t sf_q29) {
  int64_t t = (int64_t(2 * int32_t(code) - (levels - 1)) * inv_q31);   // |t| < 2^31
  return clamp32((t * sf_q29) >> (31 + 29 - FRAC_BITS));
}

int bound_of(const header_t& h, int sb_limit) {
  int bound = h.mode == 1 ? 4 * (h.mode_ext + 1) : sb_limit;
  return bound > sb_limit ? sb_limit : bound;
}

// The sub-band samples of slot t (both layers fill up to three slots of 32 at a time).
inline int32_t* sb_sample(int ch, int t, int sb) { return &ctx.xr[ch][SUBBANDS * t + sb]; }

// Runs the synthesis filter bank over `slots` time slots of sub-band samples (both channels), writing PCM at
// *out and moving it on.
int synth_slots(int slots, uint8_t** out) {
  int channels = ctx.hdr.channels;
  for (int t = 0; t < slots; t++) {
    synth_step();
    for (int ch = 0; ch < channels; ch++) synth_run(ch, sb_sample(ch, t, 0), 1, *out);
    *out += 128;
  }
  return slots * 128;
}

}   // namespace

void layer12_init() {
  for (int i = 0; i < 63; i++) scalefactor_q29[i] = int32_t(std::lround(std::pow(2.0, 1.0 - i / 3.0) * (1 << 29)));
  scalefactor_q29[63] = 0;
  for (int c = 0; c < 17; c++) inv_levels_q31[c] = int32_t(std::lround(2147483648.0 / l2_classes[c].levels));
  for (int nb = 2; nb <= 16; nb++) layer1_inv_q31[nb - 1] = int32_t(std::lround(2147483648.0 / ((1 << nb) - 1)));
  for (int i = 0; i < 27; i++) {
    group3[i][0] = uint8_t(i % 3);
    group3[i][1] = uint8_t(i / 3 % 3);
    group3[i][2] = uint8_t(i / 9 % 3);
  }
  for (int i = 0; i < 125; i++) {
    group5[i][0] = uint8_t(i % 5);
    group5[i][1] = uint8_t(i / 5 % 5);
    group5[i][2] = uint8_t(i / 25 % 5);
  }
  for (int i = 0; i < 729; i++) {
    group9[i][0] = uint8_t(i % 9);
    group9[i][1] = uint8_t(i / 9 % 9);
    group9[i][2] = uint8_t(i / 81 % 9);
  }
}

int layer1_decode(const uint8_t* data, int32_t len, uint8_t* out) {
  const header_t& h = ctx.hdr;
  int channels = h.channels;
  int bound = bound_of(h, SUBBANDS);
  bits_t b;
  bits_init(&b, data, len);
  uint8_t alloc[2][SUBBANDS] = {};
  uint8_t sf[2][SUBBANDS] = {};
  for (int sb = 0; sb < SUBBANDS; sb++) {
    if (sb < bound) {
      for (int ch = 0; ch < channels; ch++) alloc[ch][sb] = uint8_t(bits_get(&b, 4));
    } else {
      alloc[0][sb] = alloc[1][sb] = uint8_t(bits_get(&b, 4));
    }
  }
  for (int sb = 0; sb < SUBBANDS; sb++)
    for (int ch = 0; ch < channels; ch++)
      if (alloc[ch][sb]) sf[ch][sb] = uint8_t(bits_get(&b, 6));
  for (int t = 0; t < 12; t++) {
    for (int sb = 0; sb < SUBBANDS; sb++) {
      uint32_t shared = 0;
      for (int ch = 0; ch < channels; ch++) {
        int a = alloc[ch][sb];
        int32_t* dst = sb_sample(ch, t, sb);
        if (a == 0 || a == 15) {   // 15 is forbidden: the sub-band stays silent
          *dst = 0;
          continue;
        }
        int nb = a + 1;
        uint32_t code;
        if (sb >= bound && ch == 1) {
          code = shared;
        } else {
          code = bits_get(&b, nb);
          shared = code;
        }
        *dst = requant(code, (1 << nb) - 1, layer1_inv_q31[nb - 1], scalefactor_q29[sf[ch][sb]]);
      }
    }
  }
  return synth_slots(12, &out);
}

int layer2_decode(const uint8_t* data, int32_t len, uint8_t* out) {
  const header_t& h = ctx.hdr;
  int channels = h.channels;
  int table;
  if (h.lsf) {
    table = 4;
  } else {
    uint32_t fs = sample_rates[h.sf_index];
    uint32_t per_channel = bitrate_kbps[0][1][h.bitrate_index] / (channels == 2 ? 2 : 1);
    if (h.bitrate_index == 0)
      table = fs == 48000 ? 0 : 1;
    else if (per_channel <= 48)
      table = fs == 32000 ? 3 : 2;
    else if (per_channel <= 80)
      table = 0;
    else
      table = fs == 48000 ? 0 : 1;
  }
  const l2_table_t& tab = l2_tables[table];
  int sb_limit = tab.sb_limit;
  int bound = bound_of(h, sb_limit);
  bits_t b;
  bits_init(&b, data, len);
  uint8_t alloc[2][SUBBANDS] = {};   // class + 1, 0 for none
  uint8_t scfsi[2][SUBBANDS] = {};
  uint8_t sf[2][SUBBANDS][3] = {};
  for (int sb = 0; sb < sb_limit; sb++) {
    const l2_row_t& row = l2_rows[tab.row[sb]];
    int chs = sb < bound ? channels : 1;
    for (int ch = 0; ch < chs; ch++) {
      uint32_t a = bits_get(&b, row.nbal);
      alloc[ch][sb] = a ? uint8_t(row.cls[a - 1] + 1) : 0;
    }
    if (sb >= bound) alloc[1][sb] = alloc[0][sb];
  }
  for (int sb = 0; sb < sb_limit; sb++)
    for (int ch = 0; ch < channels; ch++)
      if (alloc[ch][sb]) scfsi[ch][sb] = uint8_t(bits_get(&b, 2));
  for (int sb = 0; sb < sb_limit; sb++)
    for (int ch = 0; ch < channels; ch++) {
      if (!alloc[ch][sb]) continue;
      uint8_t* s = sf[ch][sb];
      switch (scfsi[ch][sb]) {
        case 0:
          s[0] = uint8_t(bits_get(&b, 6));
          s[1] = uint8_t(bits_get(&b, 6));
          s[2] = uint8_t(bits_get(&b, 6));
          break;
        case 1:
          s[0] = s[1] = uint8_t(bits_get(&b, 6));
          s[2] = uint8_t(bits_get(&b, 6));
          break;
        case 2: s[0] = s[1] = s[2] = uint8_t(bits_get(&b, 6)); break;
        default:
          s[0] = uint8_t(bits_get(&b, 6));
          s[1] = s[2] = uint8_t(bits_get(&b, 6));
          break;
      }
    }
  int written = 0;
  for (int gr = 0; gr < 12; gr++) {
    int part = gr / 4;
    for (int sb = 0; sb < SUBBANDS; sb++) {
      uint32_t shared[3] = {};
      for (int ch = 0; ch < channels; ch++) {
        int a = alloc[ch][sb];
        if (sb >= sb_limit || !a) {
          for (int i = 0; i < 3; i++) *sb_sample(ch, i, sb) = 0;
          continue;
        }
        const l2_class_t& c = l2_classes[a - 1];
        uint32_t v[3];
        if (sb >= bound && ch == 1) {
          for (int i = 0; i < 3; i++) v[i] = shared[i];
        } else if (c.grouped) {
          uint32_t g = bits_get(&b, c.bits);
          uint32_t count = c.levels == 3 ? 27 : c.levels == 5 ? 125 : 729;
          if (g >= count) g = 0;   // a code past the last combination: treated as the first
          const uint8_t(*tabg)[3] = group_of(c.levels);
          for (int i = 0; i < 3; i++) v[i] = tabg[g][i];
        } else {
          for (int i = 0; i < 3; i++) v[i] = bits_get(&b, c.bits);
        }
        if (sb >= bound && ch == 0)
          for (int i = 0; i < 3; i++) shared[i] = v[i];
        int32_t sfq = scalefactor_q29[sf[ch][sb][part]];
        for (int i = 0; i < 3; i++) {
          uint32_t code = v[i] >= c.levels ? c.levels - 1 : v[i];
          *sb_sample(ch, i, sb) = requant(code, c.levels, inv_levels_q31[a - 1], sfq);
        }
      }
    }
    written += synth_slots(3, &out);   // a granule of three samples per sub-band at a time
  }
  return written;
}

}   // namespace mp3dec
