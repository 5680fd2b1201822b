// AAC decoder channel stream syntax: single channel and channel pair elements, ics_info, section data,
// scale factors, pulse and TNS data, and the Huffman-coded spectral data.
#include "aacdec_internal.h"

namespace {

// ---- Huffman trees ----------------------------------------------------------------------------------------
//
// One tree per spectral codebook and one for scale factors, built once from the shared code tables. A node
// has four u16 entries indexed by the next two bits. Entry bit 0 set: a leaf whose codeword index is
// entry >> 2; bit 1 also set: the code ended one bit earlier. Bit 0 clear: entry >> 2 is the next node
// (never 0, the root; an entry of 0 marks a bit pattern no codeword starts with).
constexpr int HUFF_MAX_NODES = 320;
// In front of each tree, a table of the first 10 bits: entry bit 0 set, a codeword of at most 10 bits
// (index entry >> 5, length (entry >> 1) & 15); bit 0 clear, the tree node those 10 bits lead to.
constexpr int HUFF_FAST_BITS = 10;
struct huff_tree_t {
  uint16_t node[HUFF_MAX_NODES][4];
  uint16_t fast[1 << HUFF_FAST_BITS];
  int nodes;
};

huff_tree_t spectral_trees[12];
// The values of each spectral codeword index, one signed byte per value (first value in the low byte).
constexpr int HUFF_MAX_INDEX = 289;
uint32_t spectral_values[12][HUFF_MAX_INDEX];
// How many of those values are nonzero (the sign bits that follow in books without signed indices).
uint8_t spectral_nonzero[12][HUFF_MAX_INDEX];
// Books without signed indices: the values of codeword index i with sign bits p (the first nonzero value's
// sign in the most significant of its nonzero-count bits) at entry (i << dim) + p.
// (Books 3-4 have 81 indices of four values, 7-8 64 and 9-10 169 of two, 11 289 of two.)
constexpr int SIGNED_POOL = 2 * (81 << 4) + 2 * (64 << 2) + 2 * (169 << 2) + (289 << 2);
uint32_t signed_pool[SIGNED_POOL];
const uint32_t* spectral_signed[12];
huff_tree_t sf_tree;
bool trees_built;

bool tree_add(huff_tree_t* t, uint32_t code, int len, int value) {
  int n = 0;
  while (len > 2) {
    int i = int((code >> (len - 2)) & 3);
    uint16_t e = t->node[n][i];
    if (e == 0) {
      if (t->nodes >= HUFF_MAX_NODES) return false;
      e = uint16_t(t->nodes++ << 2);
      t->node[n][i] = e;
    } else if (e & 1) {
      return false;
    }
    n = e >> 2;
    len -= 2;
  }
  if (len == 2) {
    t->node[n][code & 3] = uint16_t((value << 2) | 1);
  } else {
    int b = int(code & 1);
    t->node[n][b * 2] = uint16_t((value << 2) | 3);
    t->node[n][b * 2 + 1] = uint16_t((value << 2) | 3);
  }
  return true;
}

void tree_build(huff_tree_t* t, const uint32_t* codes, const uint8_t* lengths, int count) {
  memset(t, 0, sizeof(*t));
  t->nodes = 1;
  for (int i = 0; i < count; i++) tree_add(t, codes[i], lengths[i], i);
  for (uint32_t p = 0; p < (1u << HUFF_FAST_BITS); p++) {
    int n = 0, used = 0;
    uint16_t fast = 0;
    while (used < HUFF_FAST_BITS) {
      uint16_t e = t->node[n][(p >> (HUFF_FAST_BITS - 2 - used)) & 3];
      if (e & 1) {
        used += (e & 2) ? 1 : 2;
        fast = uint16_t(((e >> 2) << 5) | (used << 1) | 1);
        break;
      }
      if (e == 0) break;   // no codeword starts so: the walk from the root finds that out again
      n = e >> 2;
      used += 2;
    }
    if (!(fast & 1)) fast = uint16_t(used == HUFF_FAST_BITS ? n << 1 : 0);
    t->fast[p] = fast;
  }
}

// The codeword at the top of `bits`: its index with *len its length, or -1 for a bit pattern that is no
// codeword. No codeword is longer than 19 bits, so 32 bits hold any of them.
inline int huff_lookup(uint32_t bits, const huff_tree_t* t, int* len) {
  uint16_t fast = t->fast[bits >> (32 - HUFF_FAST_BITS)];
  if (fast & 1) {
    *len = (fast >> 1) & 15;
    return fast >> 5;
  }
  if (!fast) return -1;
  int n = fast >> 1;
  for (int used = HUFF_FAST_BITS; used <= 28; used += 2) {
    uint16_t e = t->node[n][(bits >> (30 - used)) & 3];
    if (e & 1) {
      *len = used + ((e & 2) ? 1 : 2);
      return e >> 2;
    }
    if (e == 0) return -1;
    n = e >> 2;
  }
  return -1;
}

// ---- the reader of scale factors and spectral data --------------------------------------------------------
//
// Scale factors and spectral data, most of a frame's bits, are read through a register holding up to 64 bits of the
// ring, refilled 32 at a time from where the ring reader stands plus what is already held; at the end the
// bits taken are handed back to the ring reader. The bits are the ring reader's own, its wrap and its
// reading past the data included.
struct spec_reader_t {
  const aacdec_bitstream_t* br;
  uint64_t cache;   // the next bits, most significant first
  int avail;        // bits held
  uint32_t fetch;   // ring position of the first bit not held
  uint32_t used;    // bits taken
};

// At least 33 bits held afterwards.
inline void sr_fill(spec_reader_t* r) {
  while (r->avail <= 32) {
    r->cache |= uint64_t(aacdec_br_peek32_at(r->br, r->fetch)) << (32 - r->avail);
    r->avail += 32;
    uint32_t ring_bits = aacdec_br_ring_bits(r->br);
    r->fetch += 32;
    while (r->fetch >= ring_bits) r->fetch -= ring_bits;
  }
}

inline void sr_start(spec_reader_t* r, const aacdec_bitstream_t* br) {
  *r = {br, 0, 0, aacdec_br_tell(br), 0};
  sr_fill(r);
}

inline uint32_t sr_top32(const spec_reader_t* r) { return uint32_t(r->cache >> 32); }

inline void sr_skip(spec_reader_t* r, int n) {
  r->cache <<= n;
  r->avail -= n;
  r->used += uint32_t(n);
}

// n = 1..32, with n bits held.
inline uint32_t sr_get(spec_reader_t* r, int n) {
  uint32_t v = uint32_t(r->cache >> (64 - n));
  sr_skip(r, n);
  return v;
}

// A codeword from the held bits (at least 32 of them), its bits taken; -1 (nothing taken) for a bit pattern
// that is no codeword.
inline int sr_huff(spec_reader_t* r, const huff_tree_t* t) {
  int len;
  int idx = huff_lookup(sr_top32(r), t, &len);
  if (idx >= 0) sr_skip(r, len);
  return idx;
}

// ---- ics_info -----------------------------------------------------------------------------------------------

int32_t ics_info_parse(aacdec_bitstream_t* br, aacdec_ics_info_t* ics) {
  ics->reserved_bit = uint8_t(aacdec_get1(br));
  ics->window_sequence = uint8_t(aacdec_getbits(br, 2));
  ics->window_shape = uint8_t(aacdec_get1(br));
  const aac_sfb_info_t& sfb = aac_sfb_info[ics->sfi & 15];
  if (ics->window_sequence == AAC_EIGHT_SHORT) {
    ics->max_sfb = uint8_t(aacdec_getbits(br, 4));
    ics->scale_factor_grouping = uint8_t(aacdec_getbits(br, 7));
    ics->num_swb = sfb.num_short;
    ics->num_window_groups = 1;
    ics->window_group_length[0] = 1;
    for (int w = 1; w < 8; w++) {
      if (ics->scale_factor_grouping & (1 << (7 - w))) {
        ics->window_group_length[ics->num_window_groups - 1]++;
      } else {
        ics->window_group_length[ics->num_window_groups] = 1;
        ics->num_window_groups++;
      }
    }
  } else {
    ics->max_sfb = uint8_t(aacdec_getbits(br, 6));
    ics->num_swb = sfb.num_long;
    if (aacdec_get1(br)) return AAC_DEC_PREDICTION_NOT_SUPPORTED_IN_LC_AAC;
    ics->num_window_groups = 1;
    ics->window_group_length[0] = 1;
  }
  // A band count past the table of this rate would index past the band offsets.
  if (ics->max_sfb > ics->num_swb) return AAC_DEC_DECODE_FRAME_ERROR;
  ics->valid = 1;
  return AAC_DEC_OK;
}

void ics_reset(aacdec_stream_t* s, const aacdec_frame_info_t* fi) {
  s->ics.valid = 0;
  s->ics.num_swb = 0;
  s->ics.max_sfb = 0;
  s->ics.sfi = uint8_t(fi->sfi & 15);
  s->ics.profile = uint8_t(fi->profile);
}

// ---- section data and scale factors --------------------------------------------------------------------------

int32_t section_parse(aacdec_bitstream_t* br, aacdec_stream_t* s) {
  const aacdec_ics_info_t& ics = s->ics;
  bool shorts = ics.window_sequence == AAC_EIGHT_SHORT;
  int sect_bits = shorts ? 3 : 5;
  uint32_t esc = (1u << sect_bits) - 1;
  uint8_t* cb = s->sect->cb;
  memset(cb, 0, sizeof(s->sect->cb));
  for (int g = 0; g < ics.num_window_groups; g++) {
    int k = 0;
    while (k < ics.max_sfb) {
      uint32_t c = aacdec_getbits(br, 4);
      if (c == AAC_RESERVED_HCB) return AAC_DEC_INVALID_CODE_BOOK;
      int len = 0;
      uint32_t incr;
      do {
        incr = aacdec_getbits(br, sect_bits);
        len += int(incr);
      } while (incr == esc && len <= 64);
      int end = k + len;
      // A section past max_sfb would describe bands that carry no data; empty sections are legal but
      // must not spin on a reader that has run past its data.
      if (end > ics.max_sfb || br->bits_left < 0) return AAC_DEC_DECODE_FRAME_ERROR;
      for (; k < end; k++) cb[g * 16 + k] = uint8_t(c);
    }
  }
  return AAC_DEC_OK;
}

constexpr int SF_MIN = 0, SF_MAX = 255;
constexpr int IS_MIN = -155, IS_MAX = 100;
constexpr int NOISE_MIN = -100, NOISE_MAX = 155;

int32_t scalefactors(spec_reader_t* r, aacdec_stream_t* s) {
  const aacdec_ics_info_t& ics = s->ics;
  int sf = s->global_gain;
  int is_pos = 0;
  int noise = s->global_gain - 90 - 256;
  bool first_noise = true;
  for (int g = 0; g < ics.num_window_groups; g++) {
    for (int b = 0; b < ics.max_sfb; b++) {
      int i = g * 16 + b;
      int c = s->sect->cb[i];
      if (c == AAC_ZERO_HCB) {
        s->sect->sf[i] = 0;
        continue;
      }
      sr_fill(r);
      if (c == AAC_NOISE_HCB) {
        if (first_noise) {
          noise += int(sr_get(r, 9));
          first_noise = false;
        } else {
          int d = sr_huff(r, &sf_tree);
          if (d < 0) return AAC_DEC_DECODE_FRAME_ERROR;
          noise += d - AAC_SF_INDEX_OFFSET;
        }
        if (noise < NOISE_MIN || noise > NOISE_MAX) return AAC_DEC_DECODE_FRAME_ERROR;
        s->sect->sf[i] = int16_t(noise);
        s->pns_map[i >> 5] |= 1u << (i & 31);
        s->pns_used = 1;
        continue;
      }
      int d = sr_huff(r, &sf_tree);
      if (d < 0) return AAC_DEC_DECODE_FRAME_ERROR;
      if (c == AAC_INTENSITY_HCB || c == AAC_INTENSITY_HCB2) {
        is_pos += d - AAC_SF_INDEX_OFFSET;
        if (is_pos < IS_MIN || is_pos > IS_MAX) return AAC_DEC_DECODE_FRAME_ERROR;
        s->sect->sf[i] = int16_t(is_pos - 100);
      } else {
        sf += d - AAC_SF_INDEX_OFFSET;
        if (sf < SF_MIN || sf > SF_MAX) return AAC_DEC_DECODE_FRAME_ERROR;
        s->sect->sf[i] = int16_t(sf - 100);
      }
    }
  }
  return AAC_DEC_OK;
}

int32_t scalefactor_parse(aacdec_bitstream_t* br, aacdec_stream_t* s) {
  spec_reader_t r;
  sr_start(&r, br);
  int32_t err = scalefactors(&r, s);
  aacdec_br_advance(br, r.used);
  return err;
}

int32_t pulse_parse(aacdec_bitstream_t* br, aacdec_stream_t* s) {
  aacdec_pulse_t& p = s->pulse;
  p.present = uint8_t(aacdec_get1(br));
  if (!p.present) return AAC_DEC_OK;
  p.number_minus1 = uint8_t(aacdec_getbits(br, 2));
  p.start_sfb = uint8_t(aacdec_getbits(br, 6));
  for (int i = 0; i <= p.number_minus1; i++) {
    p.offset[i] = uint8_t(aacdec_getbits(br, 5));
    p.amp[i] = uint8_t(aacdec_getbits(br, 4));
  }
  if (s->ics.window_sequence == AAC_EIGHT_SHORT) {
    p.present = 0;   // not a tool of short windows: read and ignored
    return AAC_DEC_OK;
  }
  if (p.start_sfb >= s->ics.num_swb) return AAC_DEC_DECODE_FRAME_ERROR;
  return AAC_DEC_OK;
}

int32_t tns_parse(aacdec_bitstream_t* br, aacdec_stream_t* s) {
  aacdec_tns_t& t = s->tns;
  t.present = uint8_t(aacdec_get1(br));
  if (!t.present) return AAC_DEC_OK;
  bool shorts = s->ics.window_sequence == AAC_EIGHT_SHORT;
  int windows = shorts ? 8 : 1;
  int nf_bits = shorts ? 1 : 2, len_bits = shorts ? 4 : 6, ord_bits = shorts ? 3 : 5;
  for (int w = 0; w < windows; w++) {
    t.n_filt[w] = uint8_t(aacdec_getbits(br, nf_bits));
    if (!t.n_filt[w]) continue;
    int coef_res = int(aacdec_get1(br)) + 3;
    int top = s->ics.num_swb;
    for (int f = 0; f < t.n_filt[w]; f++) {
      aacdec_tns_filt_t& tf = t.filt[w][f];
      int length = int(aacdec_getbits(br, len_bits));
      int bottom = top - length;
      if (bottom < 0) return AAC_DEC_TNS_RANGE_ERROR;
      tf.top = uint8_t(top);
      tf.bottom = uint8_t(bottom);
      top = bottom;
      int order = int(aacdec_getbits(br, ord_bits));
      tf.order = uint8_t(order > AAC_TNS_MAX_ORDER_LONG ? AAC_TNS_MAX_ORDER_LONG : order);
      tf.coef_res = uint8_t(coef_res);
      if (order) {
        tf.direction = aacdec_get1(br) ? -1 : 1;
        int compress = int(aacdec_get1(br));
        int bits = coef_res - compress;
        for (int i = 0; i < order; i++) {
          int v = int(aacdec_getbits(br, bits));
          if (v & (1 << (bits - 1))) v -= 1 << bits;
          tf.coef[i] = int8_t(v);
        }
      }
    }
  }
  return AAC_DEC_OK;
}

// ---- spectral data --------------------------------------------------------------------------------------------

// The n values of one band [out, out + n) in one codebook: codeword, then the sign bits of its nonzero
// values (books without signed indices), then the escapes (book 11). A template per kind of book keeps
// the per-codeword work free of tests of the book; the signs go on without a branch. Returns false on a
// bad codeword or escape.
template <int DIM, bool SIGNED, bool ESC>
inline bool decode_values(spec_reader_t* r, const huff_tree_t* tree, const uint32_t* values, const uint8_t* nonzero,
                          int32_t* out, int n) {
  for (int k = 0; k < n; k += DIM) {
    sr_fill(r);
    int idx = sr_huff(r, tree);
    if (idx < 0) return false;
    uint32_t packed;
    if (SIGNED) {
      packed = values[idx];
    } else {
      // the sign bits of the nonzero values, in order, pick the entry (a codeword and its signs fit in the
      // bits held)
      uint32_t nonzeros = nonzero[idx];
      uint32_t signs = (sr_top32(r) >> 1) >> (31 - nonzeros);
      sr_skip(r, int(nonzeros));
      packed = values[(uint32_t(idx) << DIM) + signs];
    }
    int32_t v[DIM];
    for (int i = 0; i < DIM; i++) v[i] = int8_t(packed >> (8 * i));
    if (ESC) {
      for (int i = 0; i < DIM; i++) {
        int a = v[i] < 0 ? -v[i] : v[i];
        if (a != AAC_ESC_VALUE) continue;
        sr_fill(r);
        int e = 4;
        while (sr_get(r, 1)) {
          // an escape of 2^13 or more is outside the quantiser's range
          if (++e > 12) return false;
        }
        int word = int(sr_get(r, e));
        a = (1 << e) + word;
        if (a > 8191) return false;
        v[i] = v[i] < 0 ? -a : a;
      }
    }
    for (int i = 0; i < DIM; i++) out[k + i] = v[i];
  }
  return true;
}

// One band on a copy of the reader, which the compiler can keep in registers.
template <int DIM, bool SIGNED, bool ESC>
bool decode_band(spec_reader_t* r, const huff_tree_t* tree, const uint32_t* values, const uint8_t* nonzero,
                 int32_t* out, int n) {
  spec_reader_t local = *r;
  bool ok = decode_values<DIM, SIGNED, ESC>(&local, tree, values, nonzero, out, n);
  *r = local;
  return ok;
}

bool decode_band(spec_reader_t* r, int cbn, int32_t* out, int n) {
  const huff_tree_t* t = &spectral_trees[cbn];
  const uint32_t *v = spectral_values[cbn], *vs = spectral_signed[cbn];
  const uint8_t* nz = spectral_nonzero[cbn];
  switch (cbn) {
    case 1:
    case 2: return decode_band<4, true, false>(r, t, v, nz, out, n);
    case 3:
    case 4: return decode_band<4, false, false>(r, t, vs, nz, out, n);
    case 5:
    case 6: return decode_band<2, true, false>(r, t, v, nz, out, n);
    case AAC_ESC_HCB: return decode_band<2, false, true>(r, t, vs, nz, out, n);
    default: return decode_band<2, false, false>(r, t, vs, nz, out, n);
  }
}

int32_t spectral_bands(spec_reader_t* r, aacdec_stream_t* s) {
  const aacdec_ics_info_t& ics = s->ics;
  const aac_sfb_info_t& sfb = aac_sfb_info[ics.sfi & 15];
  int32_t* spec = s->spec;
  uint8_t* cb = s->sect->cb;
  if (ics.window_sequence != AAC_EIGHT_SHORT) {
    const uint16_t* off = sfb.long_offsets;
    for (int b = 0; b < ics.max_sfb; b++) {
      int c = cb[b];
      if (c == AAC_ZERO_HCB || c > AAC_ESC_HCB) continue;
      if (!decode_band(r, c, spec + off[b], off[b + 1] - off[b])) return AAC_DEC_DECODE_FRAME_ERROR;
    }
    return AAC_DEC_OK;
  }
  const uint16_t* off = sfb.short_offsets;
  int w0 = 0;
  for (int g = 0; g < ics.num_window_groups; g++) {
    for (int b = 0; b < ics.max_sfb; b++) {
      int c = cb[g * 16 + b];
      if (c == AAC_ZERO_HCB || c > AAC_ESC_HCB) continue;
      for (int w = w0; w < w0 + ics.window_group_length[g]; w++)
        if (!decode_band(r, c, spec + w * 128 + off[b], off[b + 1] - off[b])) return AAC_DEC_DECODE_FRAME_ERROR;
    }
    w0 += ics.window_group_length[g];
  }
  return AAC_DEC_OK;
}

int32_t spectral_parse(aacdec_bitstream_t* br, aacdec_stream_t* s) {
  memset(s->spec, 0, 1024 * sizeof(int32_t));
  spec_reader_t r;
  sr_start(&r, br);
  int32_t err = spectral_bands(&r, s);
  aacdec_br_advance(br, r.used);
  return err;
}

int32_t apply_pulses(aacdec_stream_t* s) {
  const aacdec_pulse_t& p = s->pulse;
  int k = aac_sfb_info[s->ics.sfi & 15].long_offsets[p.start_sfb];
  for (int i = 0; i <= p.number_minus1; i++) {
    k += p.offset[i];
    if (k >= 1024) return AAC_DEC_DECODE_FRAME_ERROR;
    int32_t& q = s->spec[k];
    q = q > 0 ? q + p.amp[i] : q - p.amp[i];
  }
  return AAC_DEC_OK;
}

// Inverse quantisation of every coded band; other bands get the silent exponent.
void inverse_quantise(aacdec_stream_t* s) {
  const aacdec_ics_info_t& ics = s->ics;
  const aac_sfb_info_t& sfb = aac_sfb_info[ics.sfi & 15];
  aacdec_section_t* sect = s->sect;
  for (int i = 0; i < 128; i++) sect->band_exp[i] = AACDEC_EXP_SILENT;
  if (ics.window_sequence != AAC_EIGHT_SHORT) {
    const uint16_t* off = sfb.long_offsets;
    for (int b = 0; b < ics.max_sfb; b++) {
      int c = sect->cb[b];
      if (c == AAC_ZERO_HCB || c > AAC_ESC_HCB) continue;
      aacdec_band_iquant(s->spec + off[b], off[b + 1] - off[b], sect->sf[b], &sect->band_exp[b]);
    }
    return;
  }
  const uint16_t* off = sfb.short_offsets;
  int w0 = 0;
  for (int g = 0; g < ics.num_window_groups; g++) {
    for (int b = 0; b < ics.max_sfb; b++) {
      int c = sect->cb[g * 16 + b];
      if (c == AAC_ZERO_HCB || c > AAC_ESC_HCB) continue;
      for (int w = w0; w < w0 + ics.window_group_length[g]; w++)
        aacdec_band_iquant(s->spec + w * 128 + off[b], off[b + 1] - off[b], sect->sf[g * 16 + b],
                           &sect->band_exp[w * 16 + b]);
    }
    w0 += ics.window_group_length[g];
  }
}

int32_t ics_parse(aacdec_core_t* core, aacdec_stream_t* s, bool common_window) {
  aacdec_bitstream_t* br = core->br;
  s->global_gain = uint8_t(aacdec_getbits(br, 8));
  s->common_window = common_window;
  if (!common_window) {
    int32_t err = ics_info_parse(br, &s->ics);
    if (err) return err;
  }
  int32_t err = section_parse(br, s);
  if (!err) err = scalefactor_parse(br, s);
  if (!err) err = pulse_parse(br, s);
  if (!err) err = tns_parse(br, s);
  if (err) return err;
  if (aacdec_get1(br)) return AAC_DEC_UNIMPLEMENTED_GAIN_CONTROL_DATA;
  err = spectral_parse(br, s);
  if (err) return err;
  if (s->pulse.present) {
    err = apply_pulses(s);
    if (err) return err;
  }
  inverse_quantise(s);
  return AAC_DEC_OK;
}

void stream_clear(aacdec_stream_t* s) {
  s->pulse.present = 0;
  s->tns.present = 0;
  memset(s->pns_map, 0, sizeof(s->pns_map));
  s->pns_used = 0;
}

}   // namespace

void aacdec_huff_init() {
  if (trees_built) return;
  int pool_used = 0;
  for (int n = 1; n <= 11; n++) {
    const aac_huff_book_t& b = aac_spectral_books[n];
    tree_build(&spectral_trees[n], b.codes, b.lengths, b.count);
    for (int idx = 0; idx < b.count && idx < HUFF_MAX_INDEX; idx++) {
      uint32_t packed = 0;
      int rest = idx;
      for (int i = b.dim - 1; i >= 0; i--) {
        int v = rest % b.mod - b.offset;
        rest /= b.mod;
        packed |= uint32_t(uint8_t(int8_t(v))) << (8 * i);
      }
      spectral_values[n][idx] = packed;
      int nonzero = 0;
      for (int i = 0; i < b.dim; i++) nonzero += (packed >> (8 * i)) & 0xff ? 1 : 0;
      spectral_nonzero[n][idx] = uint8_t(nonzero);
    }
    if (b.offset == 0 && pool_used + (b.count << b.dim) <= SIGNED_POOL) {
      uint32_t* entries = signed_pool + pool_used;
      pool_used += b.count << b.dim;
      for (int idx = 0; idx < b.count; idx++)
        for (uint32_t p = 0; p < (1u << b.dim); p++) {
          uint32_t packed = spectral_values[n][idx];
          int bit = spectral_nonzero[n][idx];
          for (int i = 0; i < b.dim; i++) {
            int8_t v = int8_t(packed >> (8 * i));
            if (!v) continue;
            bit--;
            if (bit >= 0 && ((p >> bit) & 1))
              packed = (packed & ~(0xffu << (8 * i))) | uint32_t(uint8_t(-v)) << (8 * i);
          }
          entries[(idx << b.dim) + int(p)] = packed;
        }
      spectral_signed[n] = entries;
    }
  }
  tree_build(&sf_tree, aac_sf_codes, aac_sf_lengths, AAC_SF_CODEBOOK_SIZE);
  trees_built = true;
}

int32_t aacdec_sce_parse(aacdec_core_t* core, aacdec_stream_t* s, int* tag) {
  ics_reset(s, core->fi);
  stream_clear(s);
  s->tag = uint8_t(aacdec_getbits(core->br, 4));
  *tag = s->tag;
  return ics_parse(core, s, false);
}

int32_t aacdec_cpe_parse(aacdec_core_t* core, aacdec_stream_t* s0, aacdec_stream_t* s1, int* tag) {
  aacdec_bitstream_t* br = core->br;
  s0->tag = uint8_t(aacdec_getbits(br, 4));
  *tag = s0->tag;
  ics_reset(s0, core->fi);
  ics_reset(s1, core->fi);
  stream_clear(s0);
  stream_clear(s1);
  aacdec_pair_t* pair = s0->pair;
  pair->ms_mask_present = 0;
  memset(pair->ms_used, 0, sizeof(pair->ms_used));
  bool common = aacdec_get1(br);
  if (common) {
    int32_t err = ics_info_parse(br, &s0->ics);
    if (err) return err;
    s1->ics = s0->ics;
    pair->ms_mask_present = uint8_t(aacdec_getbits(br, 2));
    if (pair->ms_mask_present == 1) {
      for (int g = 0; g < s0->ics.num_window_groups; g++)
        for (int b = 0; b < s0->ics.max_sfb; b++)
          if (aacdec_get1(br)) pair->ms_used[b] |= uint8_t(1 << g);
    } else if (pair->ms_mask_present == 2) {
      memset(pair->ms_used, 0xff, sizeof(pair->ms_used));
    }
  }
  int32_t err = ics_parse(core, s0, common);
  if (err) return err;
  int region = -1;
  if (core->crc->enabled) region = aacdec_crc_open(core->crc, br, AACDEC_CRC_SECOND_ICS_BITS);
  err = ics_parse(core, s1, common);
  if (region >= 0) aacdec_crc_close(core->crc, region, br);
  if (!err && common) {
    s0->common_window = 1;
    s1->common_window = 1;
  }
  return err;
}
