// Layer III: side information, scale factors, Huffman decoding, requantisation, joint stereo, reordering,
// alias reduction, the IMDCT with overlap-add and frequency inversion, then the synthesis filter bank.
#include <cmath>
#include <cstring>

#include "mp3dec_internal.h"
#include "mp3dec_tables.h"
#include "mp3dec_vec.h"

namespace mp3dec {

namespace {

// ---- Tables built once ----

// Huffman decoding: a first-level table of up to 8 bits per code table, sub-tables of up to 6 bits below.
// An entry is a leaf (LEAF | bits used at its level << 16 | x << 4 | y) or a link (sub-table << 5 | its bits).
constexpr uint32_t LEAF = 1u << 31;
constexpr int HUFF_POOL = 12288;
uint32_t huff_pool[HUFF_POOL];
int huff_pool_used;
struct huff_lut_t {
  uint16_t offset;
  uint8_t bits;
};
huff_lut_t huff_lut[32];
huff_lut_t count1_lut;
bool tables_built;

uint32_t pow43_mant[8207];   // is^(4/3) = mant * 2^(exp - 30), mant in [2^30, 2^31)
int8_t pow43_exp[8207];
int32_t pow2_quarter_q30[4];                // 2^(r / 4)
int32_t imdct_long_q27[18][18];             // [k][row]: rows for outputs 0-8 and 18-26
alignas(32) int64_t imdct_long64[18][20];   // the same in 64-bit lanes, two zero rows of padding
int32_t imdct_short_q27[12][6];
int32_t window_q30[4][36];                 // block types 0, 1, 3 (index 2 holds the short window in 0-11)
alignas(32) int32_t window40_q30[4][40];   // the same rows with four zeros behind, for the vector form
int32_t alias_cs_q30[8], alias_ca_q30[8];
int32_t is_mpeg1_q30[7][2];     // intensity stereo left/right factors, MPEG-1
int32_t is_lsf_q30[2][32][2];   // lower sampling frequencies, per intensity scale

struct rate_map_t {
  uint16_t long_start[23];
  uint16_t short_start[14];
  band_map_t map[3];   // long, short, mixed
};
rate_map_t rate_maps[9];

int32_t q30(double v) { return int32_t(std::lround(v * (1 << 30))); }

int huff_build(const uint32_t* codes, int count, int dim, uint32_t prefix, int plen, int width) {
  int off = huff_pool_used;
  huff_pool_used += 1 << width;
  if (huff_pool_used > HUFF_POOL) return -1;
  int flen = plen + width;
  for (uint32_t e = 0; e < (1u << width); e++) {
    uint32_t full = prefix << width | e;
    uint32_t entry = 0;
    int longest = 0;
    for (int s = 0; s < count; s++) {
      uint32_t code = codes[s] >> 5;
      int len = int(codes[s] & 31);
      if (len <= flen) {
        if ((full >> (flen - len)) == code)
          entry = LEAF | uint32_t(len - plen) << 16 | uint32_t(s / dim) << 4 | uint32_t(s % dim);
      } else if ((code >> (len - flen)) == full && len > longest) {
        longest = len;
      }
    }
    if (!entry && longest) {
      int w = longest - flen < 6 ? longest - flen : 6;
      int sub = huff_build(codes, count, dim, full, flen, w);
      if (sub < 0) return -1;
      entry = uint32_t(sub) << 5 | uint32_t(w);
    }
    huff_pool[off + int(e)] = entry;
  }
  return off;
}

void build_lut(huff_lut_t* lut, uint16_t offset, int count, int dim) {
  int longest = 0;
  for (int s = 0; s < count; s++) longest = std::max(longest, int(mp3_huff_codes[offset + s] & 31));
  int w = longest < 8 ? longest : 8;
  lut->offset = uint16_t(huff_build(mp3_huff_codes + offset, count, dim, 0, 0, w));
  lut->bits = uint8_t(w);
}

void build_band_maps() {
  for (int r = 0; r < 9; r++) {
    rate_map_t& m = rate_maps[r];
    m.long_start[0] = 0;
    for (int i = 0; i < 22; i++) m.long_start[i + 1] = uint16_t(m.long_start[i] + sfb_long_width[r][i]);
    m.short_start[0] = 0;
    for (int i = 0; i < 13; i++) m.short_start[i + 1] = uint16_t(m.short_start[i] + sfb_short_width[r][i]);
    band_map_t& lm = m.map[0];
    lm.count = 22;
    for (int i = 0; i < 22; i++) lm.band[i] = {m.long_start[i], sfb_long_width[r][i], 3, uint8_t(i)};
    for (int kind = 1; kind <= 2; kind++) {
      band_map_t& sm = m.map[kind];
      sm.count = 0;
      uint16_t line = 0;
      int first_short = 0;
      if (kind == 2) {   // mixed: long bands over the first two sub-bands, then short bands
        for (int i = 0; i < 22 && m.long_start[i + 1] <= 36; i++) {
          sm.band[sm.count++] = {m.long_start[i], sfb_long_width[r][i], 3, uint8_t(i)};
          line = m.long_start[i + 1];
        }
        while (first_short < 13 && m.short_start[first_short] * 3 < line) first_short++;
        line = uint16_t(m.short_start[first_short] * 3);
      }
      for (int s = first_short; s < 13; s++)
        for (int w = 0; w < 3; w++) {
          sm.band[sm.count++] = {line, sfb_short_width[r][s], uint8_t(w), uint8_t(s)};
          line = uint16_t(line + sfb_short_width[r][s]);
        }
    }
  }
}

void build_tables() {
  huff_pool_used = 0;
  for (int t = 0; t < 32; t++) {
    const huff_table_t& h = huff_tables[t];
    if (h.dim) build_lut(&huff_lut[t], h.offset, h.dim * h.dim, h.dim);
  }
  build_lut(&count1_lut, HUFF_COUNT1_A, 16, 16);
  pow43_mant[0] = 0;
  pow43_exp[0] = 0;
  for (int i = 1; i < 8207; i++) {
    int e;
    double f = std::frexp(std::pow(double(i), 4.0 / 3.0), &e);   // f in [0.5, 1)
    uint64_t mant = uint64_t(std::llround(f * 2147483648.0));    // [2^30, 2^31]
    if (mant >= (1ull << 31)) {
      mant >>= 1;
      e++;
    }
    pow43_mant[i] = uint32_t(mant);
    pow43_exp[i] = int8_t(e - 1);
  }
  for (int r = 0; r < 4; r++) pow2_quarter_q30[r] = q30(std::pow(2.0, r / 4.0));
  int row = 0;
  for (int i = 0; i < 36; i++) {
    if (!(i < 9 || (i >= 18 && i < 27))) continue;
    for (int k = 0; k < 18; k++)
      imdct_long_q27[k][row] = int32_t(std::lround(std::cos(M_PI / 72 * (2 * i + 19) * (2 * k + 1)) * (1 << 27)));
    row++;
  }
  for (int k = 0; k < 18; k++)
    for (int r = 0; r < 20; r++) imdct_long64[k][r] = r < 18 ? imdct_long_q27[k][r] : 0;
  for (int i = 0; i < 12; i++)
    for (int k = 0; k < 6; k++)
      imdct_short_q27[i][k] = int32_t(std::lround(std::cos(M_PI / 24 * (2 * i + 7) * (2 * k + 1)) * (1 << 27)));
  for (int i = 0; i < 36; i++) {
    double sl = std::sin(M_PI / 36 * (i + 0.5));
    window_q30[0][i] = q30(sl);
    double start = i < 18 ? sl : i < 24 ? 1.0 : i < 30 ? std::sin(M_PI / 12 * (i - 18 + 0.5)) : 0.0;
    double stop = i < 6 ? 0.0 : i < 12 ? std::sin(M_PI / 12 * (i - 6 + 0.5)) : i < 18 ? 1.0 : sl;
    window_q30[1][i] = q30(start);
    window_q30[3][i] = q30(stop);
    window_q30[2][i] = i < 12 ? q30(std::sin(M_PI / 12 * (i + 0.5))) : 0;
  }
  for (int b = 0; b < 4; b++)
    for (int i = 0; i < 40; i++) window40_q30[b][i] = i < 36 ? window_q30[b][i] : 0;
  static const double ci[8] = {-0.6, -0.535, -0.33, -0.185, -0.095, -0.041, -0.0142, -0.0037};
  for (int i = 0; i < 8; i++) {
    double sq = std::sqrt(1.0 + ci[i] * ci[i]);
    alias_cs_q30[i] = q30(1.0 / sq);
    alias_ca_q30[i] = q30(ci[i] / sq);
  }
  for (int p = 0; p < 7; p++) {
    if (p == 6) {
      is_mpeg1_q30[p][0] = q30(1.0);
      is_mpeg1_q30[p][1] = 0;
      continue;
    }
    double t = std::tan(p * M_PI / 12);
    is_mpeg1_q30[p][0] = q30(t / (1 + t));
    is_mpeg1_q30[p][1] = q30(1 / (1 + t));
  }
  for (int s = 0; s < 2; s++)
    for (int p = 0; p < 32; p++) {
      double io = s ? std::sqrt(0.5) : std::pow(2.0, -0.25);
      double kl = 1, kr = 1;
      if (p & 1)
        kl = std::pow(io, (p + 1) / 2);
      else if (p)
        kr = std::pow(io, p / 2);
      is_lsf_q30[s][p][0] = q30(kl);
      is_lsf_q30[s][p][1] = q30(kr);
    }
  build_band_maps();
  tables_built = true;
}

// ---- Bits of the main data ----

// At least 57 bits from bit `pos` on, most significant first. Reads 8 bytes: a frame's main data is followed
// by MAIN_PAD_BYTES of zeros, and the decoder never reads more than a codeword and its escapes past its end.
inline uint64_t peek64(const uint8_t* d, int32_t pos) {
  uint64_t w;
  memcpy(&w, d + (pos >> 3), 8);
  return __builtin_bswap64(w) << (pos & 7);
}

// n = 1..32 bits from bit `pos` on.
inline uint32_t peek(const uint8_t* d, int32_t pos, int n) { return uint32_t(peek64(d, pos) >> (64 - n)); }

// n = 1..25 bits from the top of w, taken.
inline uint32_t take(uint64_t* w, int* used, int n) {
  uint32_t v = uint32_t(*w >> (64 - n));
  *w <<= n;
  *used += n;
  return v;
}

struct reader_t {
  const uint8_t* d;
  int32_t pos;
  int32_t end;   // bits of data; the buffer has MAIN_PAD_BYTES of zeros behind
  uint32_t get(int n) {
    if (n == 0) return 0;
    if (pos >= end) return 0;
    uint32_t v = peek(d, pos, n);
    pos += n;
    return v;
  }
};

// A codeword from the top of w, taken.
inline uint32_t huff_decode(uint64_t* w, int* used, const huff_lut_t& lut) {
  uint32_t off = lut.offset, width = lut.bits;
  for (;;) {
    uint32_t e = huff_pool[off + uint32_t(*w >> (64 - width))];
    if (e & LEAF) {
      int n = int((e >> 16) & 31);
      *w <<= n;
      *used += n;
      return e & 0xff;
    }
    if (!e) return 0;   // cannot happen with complete code tables
    take(w, used, int(width));
    off = e >> 5;
    width = e & 31;
  }
}

// ---- Scale factors ----

const uint8_t SLEN[2][16] = {{0, 0, 0, 0, 3, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4},
                             {0, 1, 2, 3, 0, 1, 2, 3, 1, 2, 3, 1, 2, 3, 2, 3}};

void scalefactors_mpeg1(reader_t& r, const side_info_t& side, int gr, int ch) {
  const granule_t& g = side.gr[gr][ch];
  int s1 = SLEN[0][g.scalefac_compress], s2 = SLEN[1][g.scalefac_compress];
  uint8_t* sl = ctx.scalefac[ch];
  if (g.window_switching && g.block_type == 2) {
    int first = 0;
    if (g.mixed) {
      for (int sfb = 0; sfb < 8; sfb++) sl[sfb] = uint8_t(r.get(s1));
      first = 3;
    }
    for (int sfb = first; sfb < 12; sfb++)
      for (int w = 0; w < 3; w++) sl[3 * sfb + w] = uint8_t(r.get(sfb < 6 ? s1 : s2));
    for (int w = 0; w < 3; w++) sl[36 + w] = 0;
    return;
  }
  static const uint8_t GROUP[5] = {0, 6, 11, 16, 21};
  for (int grp = 0; grp < 4; grp++) {
    if (gr == 1 && side.scfsi[ch][grp]) continue;   // kept from the first granule
    for (int sfb = GROUP[grp]; sfb < GROUP[grp + 1]; sfb++) sl[sfb] = uint8_t(r.get(grp < 2 ? s1 : s2));
  }
  sl[21] = 0;
}

void scalefactors_lsf(reader_t& r, side_info_t& side, int ch, bool intensity_right) {
  static const uint8_t NR[6][3][4] = {
      {{6, 5, 5, 5}, {9, 9, 9, 9}, {6, 9, 9, 9}},       {{6, 5, 7, 3}, {9, 9, 12, 6}, {6, 9, 12, 6}},
      {{11, 10, 0, 0}, {18, 18, 0, 0}, {15, 18, 0, 0}}, {{7, 7, 7, 0}, {12, 12, 12, 0}, {6, 15, 12, 0}},
      {{6, 6, 6, 3}, {12, 9, 9, 6}, {6, 12, 9, 6}},     {{8, 8, 5, 0}, {15, 12, 9, 0}, {6, 18, 9, 0}}};
  granule_t& g = side.gr[0][ch];
  int sfc = g.scalefac_compress;
  int slen[4] = {0, 0, 0, 0};
  int idx;
  g.preflag = 0;
  if (!intensity_right) {
    if (sfc < 400) {
      slen[0] = (sfc >> 4) / 5, slen[1] = (sfc >> 4) % 5, slen[2] = (sfc & 15) >> 2, slen[3] = sfc & 3;
      idx = 0;
    } else if (sfc < 500) {
      sfc -= 400;
      slen[0] = (sfc >> 2) / 5, slen[1] = (sfc >> 2) % 5, slen[2] = sfc & 3;
      idx = 1;
    } else {
      sfc -= 500;
      slen[0] = sfc / 3, slen[1] = sfc % 3;
      g.preflag = 1;
      idx = 2;
    }
  } else {
    int isc = sfc >> 1;
    if (isc < 180) {
      slen[0] = isc / 36, slen[1] = (isc % 36) / 6, slen[2] = (isc % 36) % 6;
      idx = 3;
    } else if (isc < 244) {
      isc -= 180;
      slen[0] = (isc % 64) >> 4, slen[1] = (isc % 16) >> 2, slen[2] = isc % 4;
      idx = 4;
    } else {
      isc -= 244;
      slen[0] = isc / 3, slen[1] = isc % 3;
      idx = 5;
    }
  }
  int kind = g.window_switching && g.block_type == 2 ? (g.mixed ? 2 : 1) : 0;
  // The slots in coded order: long bands, short bands by window, or six long bands then short from band 3.
  uint8_t* slot[40];
  int n = 0;
  uint8_t* sf = ctx.scalefac[ch];
  if (kind == 0) {
    for (int sfb = 0; sfb < 21; sfb++) slot[n++] = &sf[sfb];
  } else {
    int first = 0;
    if (kind == 2) {
      for (int sfb = 0; sfb < 6; sfb++) slot[n++] = &sf[sfb];
      first = 3;
    }
    for (int sfb = first; sfb < 12; sfb++)
      for (int w = 0; w < 3; w++) slot[n++] = &sf[3 * sfb + w];
  }
  int k = 0;
  for (int part = 0; part < 4; part++) {
    for (int i = 0; i < NR[idx][kind][part] && k < n; i++, k++) *slot[k] = uint8_t(r.get(slen[part]));
    if (ch == 1) {
      ctx.is_slen[part] = uint8_t(slen[part]);
      ctx.is_part_end[part] = uint8_t(k);
    }
  }
  for (; k < n; k++) *slot[k] = 0;
  if (kind == 0)
    sf[21] = 0;
  else
    for (int w = 0; w < 3; w++) sf[36 + w] = 0;
}

// The largest value the right channel's scale factor of a band could carry (lower rates): an intensity
// position equal to it marks the band as not intensity coded. Bands that carry no scale factor give 0.
int is_limit(int kind, int sfb, int w) {
  int k;
  if (w == 3)
    k = kind == 0 ? (sfb < 21 ? sfb : 255) : (kind == 2 && sfb < 6 ? sfb : 255);
  else if (sfb >= 12)
    k = 255;
  else if (kind == 2)
    k = sfb >= 3 ? 6 + 3 * (sfb - 3) + w : 255;
  else
    k = 3 * sfb + w;
  for (int part = 0; part < 4; part++)
    if (k < ctx.is_part_end[part]) return (1 << ctx.is_slen[part]) - 1;
  return 0;
}

// ---- Huffman decoding of one granule and channel ----

// Decodes the spectrum into ix (signed integers); returns the lines up to the last non-zero one, or -1 when
// the big values overran part2_3_length.
int huffman(reader_t& r, const granule_t& g, int32_t end, const rate_map_t& m, bool lsf, int32_t* ix) {
  int big = g.big_values * 2;
  int r1, r2;
  if (g.window_switching) {
    r1 = g.block_type == 2 && !g.mixed ? 3 * m.short_start[3] : m.long_start[8];
    r2 = GRANULE_LINES;
  } else {
    int a = g.region0_count + 1, b = g.region0_count + g.region1_count + 2;
    r1 = m.long_start[a > 22 ? 22 : a];
    r2 = m.long_start[b > 22 ? 22 : b];
  }
  (void)lsf;
  int i = 0;
  for (int region = 0; region < 3; region++) {
    int stop = region == 0 ? r1 : region == 1 ? r2 : GRANULE_LINES;
    if (stop > big) stop = big;
    int t = g.table_select[region];
    const huff_table_t& ht = huff_tables[t];
    if (t == 0) {
      for (; i < stop; i++) ix[i] = 0;
      continue;
    }
    if (!ht.dim) return -1;   // tables 4 and 14 do not exist
    const huff_lut_t& lut = huff_lut[t];
    int linbits = ht.linbits;
    for (; i < stop; i += 2) {
      // A pair with its escapes and signs takes at most 19 + 2 x 14 bits: one look at the data.
      uint64_t w = peek64(r.d, r.pos);
      int used = 0;
      uint32_t v = huff_decode(&w, &used, lut);
      int x = int(v >> 4), y = int(v & 15);
      if (linbits && x == 15) x += int(take(&w, &used, linbits));
      if (x && take(&w, &used, 1)) x = -x;
      if (linbits && y == 15) y += int(take(&w, &used, linbits));
      if (y && take(&w, &used, 1)) y = -y;
      r.pos += used;
      ix[i] = x;
      ix[i + 1] = y;
      if (r.pos > end) return -1;
    }
  }
  int last = i;
  while (i + 4 <= GRANULE_LINES && r.pos < end) {
    uint64_t w = peek64(r.d, r.pos);
    int used = 0;
    int v = g.count1_table ? int(take(&w, &used, 4)) ^ 15 : int(huff_decode(&w, &used, count1_lut) & 15);
    int q[4] = {(v >> 3) & 1, (v >> 2) & 1, (v >> 1) & 1, v & 1};
    for (int k = 0; k < 4; k++)
      if (q[k] && take(&w, &used, 1)) q[k] = -q[k];
    r.pos += used;
    if (r.pos > end) break;   // the last quadruple ran past the granule: it is not part of it
    for (int k = 0; k < 4; k++) ix[i + k] = q[k];
    i += 4;
    if (q[0] | q[1] | q[2] | q[3]) last = i;
  }
  for (int k = i; k < GRANULE_LINES; k++) ix[k] = 0;
  while (last > 0 && ix[last - 1] == 0) last--;
  return last;
}

// ---- Requantisation ----

inline int32_t requant_line(int32_t v, int32_t f_q30, int sh) {
  if (v == 0) return 0;
  uint32_t a = uint32_t(v < 0 ? -v : v);
  if (a > 8206) a = 8206;
  uint64_t prod = (uint64_t{pow43_mant[a]} * uint32_t(f_q30)) >> 30;   // < 2^32
  int shift = pow43_exp[a] - 6 + sh;
  int64_t mag;
  if (shift >= 0) {
    mag = shift > 31 ? INT32_MAX : int64_t(prod << shift);
    if (mag > INT32_MAX) mag = INT32_MAX;
  } else {
    int s = -shift;
    mag = s > 62 ? 0 : int64_t((prod + (1ull << (s - 1))) >> s);
  }
  return int32_t(v < 0 ? -mag : mag);
}

void requantise(int ch, const granule_t& g, const band_map_t& map, const int32_t* ix, int count) {
  int32_t* xr = ctx.xr[ch];
  int mult = g.scalefac_scale ? 2 : 1;
  for (int b = 0; b < map.count; b++) {
    const band_t& band = map.band[b];
    if (band.start >= count) break;
    int q;
    if (band.window == 3) {
      int sf = ctx.scalefac[ch][band.sfb] + (g.preflag ? pretab[band.sfb] : 0);
      q = g.global_gain - 210 - (sf << mult);
    } else {
      q = g.global_gain - 210 - 8 * g.subblock_gain[band.window] -
          (ctx.scalefac[ch][3 * band.sfb + band.window] << mult);
    }
    int32_t f = pow2_quarter_q30[q & 3];
    int sh = q >> 2;
    int end = band.start + band.width;
    if (end > count) end = count;
    for (int i = band.start; i < end; i++) xr[i] = requant_line(ix[i], f, sh);
  }
  for (int i = count; i < GRANULE_LINES; i++) xr[i] = 0;
}

// ---- Joint stereo ----

inline int32_t mul_q30(int64_t a, int32_t c) { return clamp32((a * c) >> 30); }

void ms_lines(int from, int to) {
  static const int32_t INV_SQRT2_Q30 = 759250125;
  int32_t* l = ctx.xr[0];
  int32_t* r = ctx.xr[1];
  for (int i = from; i < to; i++) {
    int64_t m = l[i], s = r[i];
    l[i] = mul_q30(m + s, INV_SQRT2_Q30);
    r[i] = mul_q30(m - s, INV_SQRT2_Q30);
  }
}

void stereo(const header_t& h, const granule_t& g1, const band_map_t& map, int* nonzero) {
  bool ms = h.mode == 1 && (h.mode_ext & 2);
  bool is = h.mode == 1 && (h.mode_ext & 1);
  int count = nonzero[0] > nonzero[1] ? nonzero[0] : nonzero[1];
  if (!is) {
    if (ms) ms_lines(0, count);
    nonzero[0] = nonzero[1] = count;
    return;
  }
  // The highest band of each window (3: long) that carries a non-zero right-channel line.
  int last_sfb[4] = {-1, -1, -1, -1};
  const int32_t* r = ctx.xr[1];
  bool short_nonzero = false;
  for (int b = 0; b < map.count; b++) {
    const band_t& band = map.band[b];
    for (int i = band.start; i < band.start + band.width && i < GRANULE_LINES; i++)
      if (r[i]) {
        last_sfb[band.window] = band.sfb;
        if (band.window != 3) short_nonzero = true;
        break;
      }
  }
  int iscale = g1.scalefac_compress & 1;
  int32_t* l = ctx.xr[0];
  int32_t* rr = ctx.xr[1];
  for (int b = 0; b < map.count; b++) {
    const band_t& band = map.band[b];
    int w = band.window;
    bool in_is = band.sfb > last_sfb[w] && !(w == 3 && short_nonzero);
    int end = band.start + band.width;
    if (!in_is) {
      if (ms) ms_lines(band.start, end);
      continue;
    }
    // The top band carries no scale factor of its own: it takes the one below.
    int sfb = band.sfb;
    bool top = (w == 3 && sfb == 21) || (w != 3 && sfb == 12);
    int src = top ? sfb - 1 : sfb;
    int pos = w == 3 ? ctx.scalefac[1][src] : ctx.scalefac[1][3 * src + w];
    int32_t kl, kr;
    if (!h.lsf) {
      if (pos >= 7) {
        if (ms) ms_lines(band.start, end);
        continue;
      }
      kl = is_mpeg1_q30[pos][0];
      kr = is_mpeg1_q30[pos][1];
    } else {
      int max = is_limit(g1.window_switching && g1.block_type == 2 ? (g1.mixed ? 2 : 1) : 0, src, w);
      if (pos == max) {
        if (ms) ms_lines(band.start, end);
        continue;
      }
      kl = is_lsf_q30[iscale][pos & 31][0];
      kr = is_lsf_q30[iscale][pos & 31][1];
    }
    for (int i = band.start; i < end; i++) {
      int64_t v = l[i];
      l[i] = mul_q30(v, kl);
      rr[i] = mul_q30(v, kr);
    }
  }
  nonzero[0] = nonzero[1] = GRANULE_LINES;
}

// ---- Hybrid synthesis ----

// Short bands to sub-band order: window frequency f of window w goes to (f / 6) * 18 + w * 6 + f % 6.
void reorder(int ch, const band_map_t& map, const rate_map_t& m, int first_band) {
  int32_t tmp[GRANULE_LINES];
  int32_t* xr = ctx.xr[ch];
  int lo = map.band[first_band].start;
  for (int i = lo; i < GRANULE_LINES; i++) tmp[i] = 0;
  for (int b = first_band; b < map.count; b++) {
    const band_t& band = map.band[b];
    int f0 = m.short_start[band.sfb];
    for (int j = 0; j < band.width; j++) {
      int f = f0 + j;
      int dst = (f / 6) * 18 + band.window * 6 + f % 6;
      if (dst < GRANULE_LINES && band.start + j < GRANULE_LINES) tmp[dst] = xr[band.start + j];
    }
  }
  for (int i = lo; i < GRANULE_LINES; i++) xr[i] = tmp[i];
}

void alias_reduce(int32_t* xr, int boundaries) {
  for (int sb = 1; sb <= boundaries; sb++) {
    int32_t* lo = xr + 18 * sb - 1;
    int32_t* hi = xr + 18 * sb;
    for (int i = 0; i < 8; i++) {
      int64_t a = lo[-i], b = hi[i];
      lo[-i] = clamp32((a * alias_cs_q30[i] - b * alias_ca_q30[i]) >> 30);
      hi[i] = clamp32((b * alias_cs_q30[i] + a * alias_ca_q30[i]) >> 30);
    }
  }
}

#if defined(__x86_64__)
using namespace mp3dec_vec;

// The 18 sums of the long IMDCT: the same exact 64-bit products, four rows at a time.
MP3DEC_AVX2 void imdct_long_sums_avx2(const int32_t* in, int64_t* acc) {
  __m256i a[5];
  for (int q = 0; q < 5; q++) a[q] = _mm256_setzero_si256();
  for (int k = 0; k < 18; k++) {
    if (!in[k]) continue;
    __m256i v = _mm256_set1_epi64x(in[k]);
    for (int q = 0; q < 5; q++)
      a[q] = _mm256_add_epi64(
          a[q], _mm256_mul_epi32(v, _mm256_load_si256(reinterpret_cast<const __m256i*>(imdct_long64[k] + 4 * q))));
  }
  for (int q = 0; q < 5; q++) _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc + 4 * q), a[q]);
}

// (a b) >> 30 in eight lanes whose results fit 32 bits: bits 30-61 of each exact product.
MP3DEC_AVX2 inline __m256i mul30_8(__m256i a, __m256i b) {
  __m256i even = _mm256_srli_epi64(_mm256_mul_epi32(a, b), 30);
  __m256i odd = _mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32));
  return _mm256_blend_epi32(even, _mm256_slli_epi64(_mm256_srli_epi64(odd, 30), 32), 0xaa);
}

// A long block from its 18 lines `in` to its 18 output samples at `x` (which may be `in`): the sums, the
// clamp, the window, the overlap with `ov` (left holding the block's second half) and the frequency inversion
// of odd samples when `invert`; the same values as the portable steps.
MP3DEC_AVX2 void long_block_avx2(const int32_t* in, const int32_t* w, int32_t* ov, int32_t* x, bool invert) {
  alignas(32) int64_t acc[20];
  imdct_long_sums_avx2(in, acc);
  alignas(32) int32_t c[20];
  for (int q = 0; q < 5; q++) {
    // acc >> 27 held to +-(2^31 - 1): acc held to [-(2^31 - 1) 2^27, 2^58 - 1], then its bits 27-58
    __m256i v = clamp64(load4x64(acc + 4 * q), -(int64_t{INT32_MAX} << 27), (int64_t{1} << 58) - 1);
    _mm_store_si128(reinterpret_cast<__m128i*>(c + 4 * q), low_words(_mm256_srli_epi64(v, 27)));
  }
  alignas(32) int32_t u[40], z[40];
  for (int i = 0; i < 9; i++) {
    u[i] = c[i];
    u[17 - i] = -c[i];
    u[18 + i] = c[9 + i];
    u[35 - i] = c[9 + i];
  }
  u[36] = u[37] = u[38] = u[39] = 0;
  for (int q = 0; q < 5; q++)
    _mm256_store_si256(reinterpret_cast<__m256i*>(z + 8 * q),
                       mul30_8(_mm256_load_si256(reinterpret_cast<const __m256i*>(u + 8 * q)),
                               _mm256_load_si256(reinterpret_cast<const __m256i*>(w + 8 * q))));
  const __m256i sign = invert ? _mm256_setr_epi32(1, -1, 1, -1, 1, -1, 1, -1) : _mm256_set1_epi32(1);
  for (int q = 0; q < 4; q++) {   // samples 0-15, four at a time
    __m256i sum = _mm256_add_epi64(widen4(z + 4 * q), widen4(ov + 4 * q));
    __m128i out = low_words(clamp64(sum, -INT32_MAX, INT32_MAX));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(x + 4 * q), _mm_sign_epi32(out, _mm256_castsi256_si128(sign)));
  }
  for (int t = 16; t < 18; t++) {
    int32_t v = clamp32(int64_t{z[t]} + ov[t]);
    x[t] = invert && (t & 1) ? -v : v;
  }
  memcpy(ov, z + 18, 18 * sizeof(int32_t));
}
#endif

void imdct_long(const int32_t* in, int32_t* z, int block_type) {
  int64_t acc[20] = {};
#if defined(__x86_64__)
  if (mp3dec_avx2) {
    imdct_long_sums_avx2(in, acc);
  } else
#endif
  {
    for (int k = 0; k < 18; k++) {   // coefficient by coefficient, the 18 sums side by side
      int64_t v = in[k];
      if (!v) continue;
      for (int row = 0; row < 18; row++) acc[row] += v * imdct_long_q27[k][row];
    }
  }
  // Outputs 0-8 and 18-26 are the sums; 9-17 mirror 0-8 negated and 27-35 mirror 18-26. The clamp is
  // symmetric, so a mirrored value is clamped with its sum; a clamped value times a window word of at most
  // 1.0 stays inside 32 bits.
  int32_t c[18];
  for (int row = 0; row < 18; row++) c[row] = clamp32(acc[row] >> 27);
  const int32_t* w = window_q30[block_type];
  for (int i = 0; i < 9; i++) {
    z[i] = int32_t((int64_t{c[i]} * w[i]) >> 30);
    z[17 - i] = int32_t((-int64_t{c[i]} * w[17 - i]) >> 30);
    z[18 + i] = int32_t((int64_t{c[9 + i]} * w[18 + i]) >> 30);
    z[35 - i] = int32_t((int64_t{c[9 + i]} * w[35 - i]) >> 30);
  }
}

void imdct_short(const int32_t* in, int32_t* z) {
  int64_t acc36[36] = {};
  for (int w = 0; w < 3; w++) {
    for (int i = 0; i < 12; i++) {
      int64_t acc = 0;
      for (int k = 0; k < 6; k++) acc += int64_t{in[w * 6 + k]} * imdct_short_q27[i][k];
      int64_t y = clamp32(acc >> 27);
      acc36[6 + 6 * w + i] += (y * window_q30[2][i]) >> 30;
    }
  }
  for (int i = 0; i < 36; i++) z[i] = clamp32(acc36[i]);
}

void hybrid(int ch, const granule_t& g, int subbands) {
  int32_t* xr = ctx.xr[ch];
  int32_t* ov = ctx.overlap[ch];
  for (int sb = 0; sb < SUBBANDS; sb++) {
    int32_t* o = ov + 18 * sb;
    int32_t out[18];
    if (sb >= subbands) {
      for (int t = 0; t < 18; t++) out[t] = o[t], o[t] = 0;
    } else {
      int32_t z[36];
      int bt = g.window_switching ? g.block_type : 0;
      if (g.window_switching && g.mixed && sb < 2) bt = 0;
#if defined(__x86_64__)
      if (mp3dec_avx2 && bt != 2) {
        long_block_avx2(xr + 18 * sb, window40_q30[bt], o, xr + 18 * sb, sb & 1);
        continue;
      }
#endif
      if (bt == 2)
        imdct_short(xr + 18 * sb, z);
      else
        imdct_long(xr + 18 * sb, z, bt);
      for (int t = 0; t < 18; t++) {
        out[t] = clamp32(int64_t{z[t]} + o[t]);
        o[t] = z[t + 18];
      }
    }
    int32_t* x = xr + 18 * sb;   // in place: this sub-band's lines are read already
    for (int t = 0; t < 18; t++) x[t] = (sb & 1) && (t & 1) ? -out[t] : out[t];
  }
}

}   // namespace

void layer3_init() {
  if (!tables_built) build_tables();
}

int layer3_side_len(const header_t& h) {
  int len = h.lsf ? (h.channels == 1 ? 9 : 17) : (h.channels == 1 ? 17 : 32);
  return len + (h.protection ? 2 : 0);
}

namespace {

// The side information kept in the context as read, parsed into its fields; false when a granule is
// inconsistent.
bool side_parse(const header_t& h, side_info_t* out) {
  bits_t& b = ctx.bits;
  bits_init(&b, ctx.side, ctx.side_len - (h.protection ? 2 : 0));
  side_info_t& s = *out;
  int channels = h.channels;
  bool ok = true;
  if (!h.lsf) {
    s.main_data_begin = uint16_t(bits_get(&b, 9));
    bits_get(&b, channels == 1 ? 5 : 3);
    for (int ch = 0; ch < channels; ch++)
      for (int i = 0; i < 4; i++) s.scfsi[ch][i] = uint8_t(bits_get(&b, 1));
  } else {
    s.main_data_begin = uint16_t(bits_get(&b, 8));
    bits_get(&b, channels == 1 ? 1 : 2);
  }
  int granules = h.lsf ? 1 : 2;
  for (int gr = 0; gr < granules; gr++)
    for (int ch = 0; ch < channels; ch++) {
      granule_t& g = s.gr[gr][ch];
      g.part2_3_length = uint16_t(bits_get(&b, 12));
      g.big_values = uint16_t(bits_get(&b, 9));
      g.global_gain = uint8_t(bits_get(&b, 8));
      g.scalefac_compress = uint16_t(bits_get(&b, h.lsf ? 9 : 4));
      g.window_switching = uint8_t(bits_get(&b, 1));
      if (g.window_switching) {
        g.block_type = uint8_t(bits_get(&b, 2));
        g.mixed = uint8_t(bits_get(&b, 1));
        for (int i = 0; i < 2; i++) g.table_select[i] = uint8_t(bits_get(&b, 5));
        g.table_select[2] = 0;
        for (int i = 0; i < 3; i++) g.subblock_gain[i] = uint8_t(bits_get(&b, 3));
        g.region0_count = g.block_type == 2 && !g.mixed ? 8 : 7;
        g.region1_count = uint8_t(20 - g.region0_count);
        if (g.block_type == 0) ok = false;   // window switching always names a non-normal block
      } else {
        g.block_type = 0;
        g.mixed = 0;
        for (int i = 0; i < 3; i++) g.table_select[i] = uint8_t(bits_get(&b, 5));
        for (int i = 0; i < 3; i++) g.subblock_gain[i] = 0;
        g.region0_count = uint8_t(bits_get(&b, 4));
        g.region1_count = uint8_t(bits_get(&b, 3));
      }
      g.preflag = h.lsf ? 0 : uint8_t(bits_get(&b, 1));
      g.scalefac_scale = uint8_t(bits_get(&b, 1));
      g.count1_table = uint8_t(bits_get(&b, 1));
      if (g.big_values > 288) ok = false;
    }
  return ok;
}

}   // namespace

void layer3_read_side(const uint8_t* data, int32_t len) {
  if (len > SIDE_BYTES) len = SIDE_BYTES;
  memset(ctx.side, 0, sizeof(ctx.side));
  memcpy(ctx.side, data, size_t(len));
}

// The first field: 9 bits (MPEG-1) or 8.
int layer3_main_data_begin() { return ctx.hdr.lsf ? ctx.side[0] : ctx.side[0] << 1 | ctx.side[1] >> 7; }

int layer3_decode(const uint8_t* main, int32_t begin_byte, int32_t end_byte, uint8_t* out) {
  const header_t& h = ctx.hdr;
  const rate_map_t& m = rate_maps[h.sf_index];
  int channels = h.channels;
  int granules = h.lsf ? 1 : 2;
  reader_t r{main, begin_byte * 8, end_byte * 8};
  side_info_t side;
  if (!side_parse(h, &side)) return 0;   // an inconsistent granule: nothing of the frame is decoded
  int written = 0;
  for (int gr = 0; gr < granules; gr++) {
    const band_map_t* maps[2] = {};
    int nonzero[2] = {};   // lines up to the last non-zero one, per channel
    for (int ch = 0; ch < channels; ch++) {
      granule_t& g = side.gr[gr][ch];
      int32_t start = r.pos;
      if (start > r.end) return written;   // an earlier granule claimed more bits than the frame has
      int32_t end = start + g.part2_3_length;
      if (end > r.end) end = r.end;
      reader_t sr{main, start, end};
      if (!h.lsf)
        scalefactors_mpeg1(sr, side, gr, ch);
      else
        scalefactors_lsf(sr, side, ch, ch == 1 && h.mode == 1 && (h.mode_ext & 1));
      int kind = g.window_switching && g.block_type == 2 ? (g.mixed ? 2 : 1) : 0;
      maps[ch] = &m.map[kind];
      int32_t ix[GRANULE_LINES];
      int count = sr.pos > end ? -1 : huffman(sr, g, end, m, h.lsf, ix);
      if (count < 0) return written;   // the granule overran its bits: the rest of the frame is lost
      requantise(ch, g, *maps[ch], ix, count);
      nonzero[ch] = count;
      r.pos = start + g.part2_3_length;
    }
    if (channels == 2) stereo(h, side.gr[gr][1], *maps[1], nonzero);
    for (int ch = 0; ch < channels; ch++) {
      const granule_t& g = side.gr[gr][ch];
      int subbands = (nonzero[ch] + 17) / 18;
      if (g.window_switching && g.block_type == 2) {
        int first = 0;
        if (g.mixed)
          while (first < maps[ch]->count && maps[ch]->band[first].window == 3) first++;
        if (first < maps[ch]->count) reorder(ch, *maps[ch], m, first);
        subbands = SUBBANDS;
        if (g.mixed) alias_reduce(ctx.xr[ch], 1);
      } else {
        int bounds = subbands < SUBBANDS ? subbands : SUBBANDS - 1;
        alias_reduce(ctx.xr[ch], bounds);
        subbands = bounds + 1 > SUBBANDS ? SUBBANDS : bounds + 1;
      }
      hybrid(ch, g, subbands);
    }
    for (int t = 0; t < 18; t++) {
      synth_step();
      for (int ch = 0; ch < channels; ch++) synth_run(ch, ctx.xr[ch] + t, 18, out);
      out += 128;
    }
    written += 18 * 128;
  }
  return written;
}

}   // namespace mp3dec
