// SBR decoder bitstream: the extension payload's CRC, header and channel elements (grid, direction
// flags, inverse-filtering modes, Huffman-coded envelopes and noise floors, sinusoids, extended data),
// and the frequency band tables a header selects.
#include <cmath>

#include "sbr_tables.h"
#include "sbrdec.h"

namespace sbrdec {

namespace {

// Turns one SBR extension payload into per-channel grids, quantised envelopes and noise floors,
// and flags. parse_payload drives it: it checks the CRC if there is one, lets parse_header rebuild
// the band tables through freq_tables, then reads the element part by part in bitstream order and
// ends with dequantise. Each part leans on earlier ones: the grid sets how many direction flags
// follow, and those flags and the band tables steer the envelope and noise decoding. Header,
// tables and last decoded values stay in the instance, since a later payload may omit the header
// or code differences in time.
bool in_list(const int* v, int n, int x) {
  for (int i = 0; i < n; i++)
    if (v[i] == x) return true;
  return false;
}

// Builds the limiter borders from the low-resolution borders plus the interior patch borders, then
// thins out those that lie too close. It reads kx, low and the patch fields of ft, so these must
// be filled first.
void limiter_table(freq_t* ft, int limiter_bands) {
  if (limiter_bands == 0) {
    ft->lim[0] = ft->low[0];
    ft->lim[1] = ft->low[ft->n_low];
    ft->n_lim = 1;
    return;
  }
  static const double per_octave[3] = {1.2, 2.0, 3.0};
  double q = per_octave[limiter_bands - 1];
  int border[MAX_PATCH + 1];
  border[0] = ft->kx;
  for (int i = 1; i <= ft->n_patch; i++) border[i] = border[i - 1] + ft->patch_bands[i - 1];
  int t[64 + MAX_PATCH];
  int n = 0;
  for (int i = 0; i <= ft->n_low; i++) t[n++] = ft->low[i];
  for (int i = 1; i < ft->n_patch; i++) t[n++] = border[i];
  sbr::sort_ints(t, n);
  int k = 1;
  // Two borders stay apart only if their distance in octaves times q reaches 0.49. With q = 2.0,
  // 20 and 22 are 0.14 octaves apart (0.28, one is dropped), while 20 and 24 are 0.26 apart (0.53,
  // both stay). After a drop k stands still, so the next border is measured against the survivor.
  while (k < n) {
    double octaves = std::log(double(t[k]) / t[k - 1]) / std::log(2.0);
    if (octaves * q < 0.49) {
      int drop;
      // Patch borders win over plain band borders: the upper value goes if it is a duplicate or no
      // patch border, else the lower one if that is no patch border. Two distinct patch borders
      // both stay, however close.
      if (t[k] == t[k - 1] || !in_list(border, ft->n_patch + 1, t[k])) {
        drop = k;
      } else if (!in_list(border, ft->n_patch + 1, t[k - 1])) {
        drop = k - 1;
      } else {
        k++;
        continue;
      }
      for (int i = drop; i < n - 1; i++) t[i] = t[i + 1];
      n--;
    } else {
      k++;
    }
  }
  if (n - 1 > MAX_LIM) n = MAX_LIM + 1;
  for (int i = 0; i < n; i++) ft->lim[i] = uint8_t(t[i]);
  ft->n_lim = n - 1;
}

// ---- Huffman ----

int huff_decode(aacdec_bitstream_t* br, const sbr::sbr_huff_book& b) {
  uint32_t peek = aacdec_br_peek32(br);
  int n = 2 * b.lav + 1;
  // The book lists the symbols -lav .. lav in order, so index i stands for i - lav; with lav = 12,
  // index 14 gives +2. Each codeword is compared with the top len bits of the peeked word, and
  // bits are consumed only once the length is known.
  for (int i = 0; i < n; i++) {
    int len = b.len[i];
    if ((peek >> (32 - len)) == b.code[i]) {
      aacdec_br_advance(br, uint32_t(len));
      return i - b.lav;
    }
  }
  aacdec_br_advance(br, 1);   // no codeword: the reader runs on and the frame fails on its budget
  return 0;
}

// ---- channel element parts ----

int bits_for(int n) {   // ceil(log2(n + 1))
  // For n = 3 this gives 2 bits (values 0..3), for n = 4 it gives 3 bits (0..7), so a field of
  // this width can exceed n and its reader has to check the range.
  int b = 0;
  while ((1 << b) < n + 1) b++;
  return b;
}

// Reads the time grid: envelope borders in slots, the frequency resolution of each envelope, and
// the noise floor borders derived from them. Returns 1 for an impossible grid; t_env and n_env are
// written only once the borders have passed the checks.
int parse_grid(aacdec_bitstream_t* br, grid_t* g, const header_t* h) {
  g->frame_class = uint8_t(aacdec_getbits(br, 2));
  g->amp_res = h->amp_res;
  int n_slots = h->time_slots;
  int lead = 0, trail = n_slots, n_rel_lead = 0, n_rel_trail = 0, pointer = 0;
  int rel_lead[4] = {0}, rel_trail[4] = {0};
  int n_env;
  switch (g->frame_class) {
    case 0: {   // FIXFIX
      int code = int(aacdec_getbits(br, 2));
      if (code == 3) return 1;   // eight envelopes do not fit the envelope record
      n_env = 1 << code;
      if (n_env == 1) g->amp_res = 0;
      uint8_t res = uint8_t(aacdec_get1(br));
      for (int e = 0; e < n_env; e++) g->freq_res[e] = res;
      n_rel_lead = n_env - 1;
      // Only the inner borders come from this division; the last is the fixed trail. With 15 slots
      // and 4 envelopes the borders are 0, 3, 6, 9, 15, the last envelope taking the remainder.
      for (int i = 0; i < n_rel_lead; i++) rel_lead[i] = n_slots / n_env;
      break;
    }
    case 1: {   // FIXVAR
      trail = int(aacdec_getbits(br, 2)) + n_slots;
      n_rel_trail = int(aacdec_getbits(br, 2));
      n_env = n_rel_trail + 1;
      for (int i = 0; i < n_rel_trail; i++) rel_trail[i] = 2 * int(aacdec_getbits(br, 2)) + 2;
      pointer = int(aacdec_getbits(br, bits_for(n_env)));
      // In this class the flags arrive from the last envelope backwards, as the relative borders
      // do, hence the reversed index.
      for (int e = 0; e < n_env; e++) g->freq_res[n_env - 1 - e] = uint8_t(aacdec_get1(br));
      break;
    }
    case 2: {   // VARFIX
      lead = int(aacdec_getbits(br, 2));
      n_rel_lead = int(aacdec_getbits(br, 2));
      n_env = n_rel_lead + 1;
      for (int i = 0; i < n_rel_lead; i++) rel_lead[i] = 2 * int(aacdec_getbits(br, 2)) + 2;
      pointer = int(aacdec_getbits(br, bits_for(n_env)));
      for (int e = 0; e < n_env; e++) g->freq_res[e] = uint8_t(aacdec_get1(br));
      break;
    }
    default: {   // VARVAR
      lead = int(aacdec_getbits(br, 2));
      trail = int(aacdec_getbits(br, 2)) + n_slots;
      n_rel_lead = int(aacdec_getbits(br, 2));
      n_rel_trail = int(aacdec_getbits(br, 2));
      n_env = n_rel_lead + n_rel_trail + 1;
      // Up to 3 + 3 + 1 = 7 envelopes can be coded here, so the count is checked before it indexes
      // freq_res and t.
      if (n_env > MAX_ENV) return 1;
      for (int i = 0; i < n_rel_lead; i++) rel_lead[i] = 2 * int(aacdec_getbits(br, 2)) + 2;
      for (int i = 0; i < n_rel_trail; i++) rel_trail[i] = 2 * int(aacdec_getbits(br, 2)) + 2;
      pointer = int(aacdec_getbits(br, bits_for(n_env)));
      for (int e = 0; e < n_env; e++) g->freq_res[e] = uint8_t(aacdec_get1(br));
      break;
    }
  }
  if (pointer > n_env) return 1;
  int t[MAX_ENV + 1];
  t[0] = lead;
  t[n_env] = trail;
  for (int l = 1; l <= n_rel_lead; l++) t[l] = t[l - 1] + rel_lead[l - 1];
  // Trailing borders are laid backwards from the end: trail 18 with lengths 4 and 2 gives 14, then
  // 12. Leading ones fill 1 .. n_rel_lead and these the rest, so each inner border is set once.
  for (int i = 0; i < n_rel_trail; i++) t[n_env - 1 - i] = t[n_env - i] - rel_trail[i];
  // Variable lengths can run past the opposite border, for example 16 - 8 - 8 = 0 meeting a lead
  // of 0. Checking for strict increase on plain ints, before the narrowing to uint8_t, also
  // catches negative borders.
  for (int l = 0; l < n_env; l++)
    if (t[l] >= t[l + 1]) return 1;
  for (int l = 0; l <= n_env; l++) g->t_env[l] = uint8_t(t[l]);
  g->n_env = n_env;
  // The pointer counts from the end of the frame in the classes with a variable trail: with 3
  // envelopes, 3 gives l_a = 1 and 1 gives l_a = 3, the closing border. -1 means none.
  switch (g->frame_class) {
    case 0: g->l_a = -1; break;
    case 2: g->l_a = pointer > 1 ? pointer - 1 : -1; break;
    default: g->l_a = pointer > 0 ? n_env + 1 - pointer : -1; break;
  }
  g->n_noise = n_env > 1 ? 2 : 1;
  g->t_noise[0] = g->t_env[0];
  g->t_noise[g->n_noise] = g->t_env[n_env];
  // With two noise floors the border between them is an inner envelope border. As n_env is at
  // least 2 and pointer at most n_env, middle stays within 1 .. n_env - 1 and neither floor is
  // empty.
  if (g->n_noise == 2) {
    int middle;
    switch (g->frame_class) {
      case 0: middle = n_env / 2; break;
      case 2: middle = pointer == 0 ? 1 : (pointer == 1 ? n_env - 1 : pointer - 1); break;
      default: middle = pointer > 1 ? n_env + 1 - pointer : n_env - 1; break;
    }
    g->t_noise[1] = g->t_env[middle];
  }
  return 0;
}

void parse_dtdf(aacdec_bitstream_t* br, channel_t* c) {
  for (int e = 0; e < c->grid.n_env; e++) c->df_env[e] = uint8_t(aacdec_get1(br));
  for (int n = 0; n < c->grid.n_noise; n++) c->df_noise[n] = uint8_t(aacdec_get1(br));
}

void parse_invf(aacdec_bitstream_t* br, channel_t* c, int n_noise) {
  for (int n = 0; n < n_noise; n++) c->invf[n] = uint8_t(aacdec_getbits(br, 2));
}

// Band of the other resolution that band k of resolution `res` takes its time-differential reference from.
int prev_band(const freq_t* ft, int res, int prev_res, int k) {
  if (res == prev_res) return k;
  if (res == 0) {   // low now, high before: the high band that starts where the low one does
    for (int i = 0; i < ft->n_high; i++)
      if (ft->high[i] == ft->low[k]) return i;
    return 0;
  }
  for (int i = 0; i < ft->n_low; i++)   // high now, low before: the low band holding the high one's start
    if (ft->low[i] <= ft->high[k] && ft->high[k] < ft->low[i + 1]) return i;
  return 0;
}

// Decodes the envelopes as running sums of Huffman-coded differences, along frequency or against
// the preceding envelope. Balance values have half the resolution and are stored doubled: a start
// of 10 and a difference of -1 become 20 and 18.
void parse_envelope(aacdec_bitstream_t* br, channel_t* c, const freq_t* ft, bool balance) {
  const grid_t& g = c->grid;
  const sbr::sbr_huff_book *t_book, *f_book;
  int start_bits, delta = balance ? 2 : 1;
  if (balance) {
    t_book = g.amp_res ? &sbr::t_huffman_env_bal_3_0dB : &sbr::t_huffman_env_bal_1_5dB;
    f_book = g.amp_res ? &sbr::f_huffman_env_bal_3_0dB : &sbr::f_huffman_env_bal_1_5dB;
    start_bits = g.amp_res ? 5 : 6;
  } else {
    t_book = g.amp_res ? &sbr::t_huffman_env_3_0dB : &sbr::t_huffman_env_1_5dB;
    f_book = g.amp_res ? &sbr::f_huffman_env_3_0dB : &sbr::f_huffman_env_1_5dB;
    start_bits = g.amp_res ? 6 : 7;
  }
  for (int e = 0; e < g.n_env; e++) {
    int res = g.freq_res[e];
    int n = res ? ft->n_high : ft->n_low;
    int16_t* v = c->env[e];
    if (c->df_env[e] == 0) {
      v[0] = int16_t(int(aacdec_getbits(br, start_bits)) * delta);
      for (int k = 1; k < n; k++) v[k] = int16_t(v[k - 1] + delta * huff_decode(br, *f_book));
    } else {
      int prev_res = e == 0 ? c->freq_res_prev : g.freq_res[e - 1];
      // The first envelope refers to the last one of the previous frame, whose resolution may
      // differ; prev_band maps the band index between the two tables.
      const int16_t* p = e == 0 ? c->env_prev : c->env[e - 1];
      for (int k = 0; k < n; k++) v[k] = int16_t(p[prev_band(ft, res, prev_res, k)] + delta * huff_decode(br, *t_book));
    }
  }
  // Saved after the loop, because envelope 0 still needs the previous frame's values and
  // resolution.
  c->freq_res_prev = g.freq_res[g.n_env - 1];
  int n_last = c->freq_res_prev ? ft->n_high : ft->n_low;
  for (int k = 0; k < n_last; k++) c->env_prev[k] = c->env[g.n_env - 1][k];
}

void parse_noise(aacdec_bitstream_t* br, channel_t* c, const freq_t* ft, bool balance) {
  const sbr::sbr_huff_book* t_book = balance ? &sbr::t_huffman_noise_bal_3_0dB : &sbr::t_huffman_noise_3_0dB;
  // Differences along frequency use the 3 dB envelope books; only those along time have noise
  // books of their own.
  const sbr::sbr_huff_book* f_book = balance ? &sbr::f_huffman_env_bal_3_0dB : &sbr::f_huffman_env_3_0dB;
  int delta = balance ? 2 : 1;
  for (int n = 0; n < c->grid.n_noise; n++) {
    int16_t* v = c->noise[n];
    const int16_t* p = n == 0 ? c->noise_prev : c->noise[0];
    if (c->df_noise[n] == 0) {
      v[0] = int16_t(int(aacdec_getbits(br, 5)) * delta);
      for (int k = 1; k < ft->n_noise; k++) v[k] = int16_t(v[k - 1] + delta * huff_decode(br, *f_book));
    } else {
      for (int k = 0; k < ft->n_noise; k++) v[k] = int16_t(p[k] + delta * huff_decode(br, *t_book));
    }
  }
  for (int k = 0; k < ft->n_noise; k++) c->noise_prev[k] = c->noise[c->grid.n_noise - 1][k];
}

void parse_sinusoids(aacdec_bitstream_t* br, channel_t* c, const freq_t* ft) {
  c->add_harmonic_flag = uint8_t(aacdec_get1(br));
  // Cleared in every frame, so flags of an earlier frame do not survive when the element carries
  // none.
  for (int k = 0; k < BANDS; k++) c->add_harmonic[k] = 0;
  if (c->add_harmonic_flag)
    for (int k = 0; k < ft->n_high; k++) c->add_harmonic[k] = uint8_t(aacdec_get1(br));
}

// Extended data of a channel element; 0 or 1 when it is refused. Parametric stereo data (id 2) goes to the
// PS parser, or is skipped when the caller downmixes.
int parse_extended(aacdec_bitstream_t* br, bool single, bool downmix, psdec::ps_dec_t* ps_rec, bool* ps) {
  if (!aacdec_get1(br)) return 0;
  int32_t count = int32_t(aacdec_getbits(br, 4));
  // 15 is an escape: 15 followed by 20 means 35 bytes, so left starts at 280 bits.
  if (count == 15) count += int32_t(aacdec_getbits(br, 8));
  int32_t left = 8 * count;
  bool ps_here = false;
  while (left > 7) {
    int id = int(aacdec_getbits(br, 2));
    left -= 2;
    if (id == 2) {
      if (!single || ps_here) return 1;
      ps_here = true;
      if (!downmix) {
        ps_rec->downmix = 0;
        int used = psdec::ps_data_parse(ps_rec, br, left);
        // The parser's count is capped at what is left, so left cannot go negative and the final
        // skip stays valid.
        left -= used < left ? used : left;
        continue;
      }
    }
    aacdec_br_skip(br, left);
    left = 0;
  }
  aacdec_br_skip(br, left);
  *ps = ps_here && !downmix;
  return 0;
}

int parse_header(aacdec_bitstream_t* br, instance_t* sbr) {
  header_t& h = sbr->hdr;
  // The copy is needed because the fields are overwritten in place and compared afterwards.
  header_t old = h;
  h.amp_res = uint8_t(aacdec_get1(br));
  h.start_freq = uint8_t(aacdec_getbits(br, 4));
  h.stop_freq = uint8_t(aacdec_getbits(br, 4));
  h.xover_band = uint8_t(aacdec_getbits(br, 3));
  aacdec_getbits(br, 2);
  bool extra1 = aacdec_get1(br), extra2 = aacdec_get1(br);
  if (extra1) {
    h.freq_scale = uint8_t(aacdec_getbits(br, 2));
    h.alter_scale = uint8_t(aacdec_get1(br));
    h.noise_bands = uint8_t(aacdec_getbits(br, 2));
  } else {
    h.freq_scale = 2;
    h.alter_scale = 1;
    h.noise_bands = 2;
  }
  if (extra2) {
    h.limiter_bands = uint8_t(aacdec_getbits(br, 2));
    h.limiter_gains = uint8_t(aacdec_getbits(br, 2));
    h.interpol_freq = uint8_t(aacdec_get1(br));
    h.smoothing_mode = uint8_t(aacdec_get1(br));
  } else {
    h.limiter_bands = 2;
    h.limiter_gains = 2;
    h.interpol_freq = 1;
    h.smoothing_mode = 1;
  }
  if (br->bits_left < 0) return 1;
  bool change = old.state == 0 || old.changed || h.start_freq != old.start_freq || h.stop_freq != old.stop_freq ||
                h.xover_band != old.xover_band || h.freq_scale != old.freq_scale || h.alter_scale != old.alter_scale ||
                h.noise_bands != old.noise_bands;
  bool limiter_change = h.limiter_bands != old.limiter_bands;
  if (change) {
    if (freq_tables(&sbr->ft, &h)) {
      // State 0 makes parse_payload refuse data until a header yields usable tables, and forces
      // the next header to rebuild them even if its fields are equal.
      h.state = 0;
      return 2;
    }
    // The history is indexed by bands of the old tables, so time differences against it would be
    // meaningless under the new ones.
    for (int c = 0; c < 2; c++) {
      channel_t& ch = sbr->ch[c];
      memset(ch.env_prev, 0, sizeof(ch.env_prev));
      memset(ch.noise_prev, 0, sizeof(ch.noise_prev));
      memset(ch.sine_prev, 0, sizeof(ch.sine_prev));
      memset(ch.invf_prev, 0, sizeof(ch.invf_prev));
      memset(ch.bw, 0, sizeof(ch.bw));
      ch.freq_res_prev = 0;
      ch.gains_valid = 0;
      ch.data_valid = 0;
    }
    h.changed = 0;
  } else if (limiter_change) {
    // Limiter borders do not affect how the stored values are indexed, so the history is kept
    // here. The branch above needs no such call, as freq_tables ends with it.
    limiter_table(&sbr->ft, h.limiter_bands);
  }
  if (h.state == 0) h.state = 1;
  return 0;
}

}   // namespace

// Bitwise CRC, most significant bit first, starting from 0: a single 1 bit gives 0x233, and a 0
// bit after it gives 0x255. It consumes the bits it covers.
uint32_t crc10(aacdec_bitstream_t* br, int32_t bits) {
  uint32_t crc = 0;
  for (int32_t i = 0; i < bits; i++) {
    uint32_t bit = aacdec_get1(br);
    uint32_t top = (crc >> 9) & 1;
    crc = (crc << 1) & 0x3ff;
    if (top ^ bit) crc ^= 0x233 & 0x3ff;
  }
  return crc;
}

// Derives all band tables from the header and returns 1 if they break a limit. ft is cleared
// first, so after a failure it no longer holds the former tables.
int freq_tables(freq_t* ft, const header_t* h) {
  memset(ft, 0, sizeof(*ft));
  int fs = h->out_rate;
  int k0 = sbr::sbr_start_channel(h->start_freq, fs);
  int k2 = sbr::sbr_stop_channel(h->stop_freq, fs, k0);
  if (k0 < 1 || k2 <= k0) return 1;
  if (k2 - k0 > sbr::sbr_max_span(fs)) return 1;
  ft->k0 = k0;
  ft->k2 = k2;
  ft->n_master = sbr::sbr_master_table(ft->master, k0, k2, h->freq_scale, h->alter_scale, false);
  sbr::sbr_band_tables t;
  if (sbr::sbr_derived_tables(&t, ft->master, ft->n_master, h->xover_band, h->noise_bands)) return 1;
  ft->n_high = t.n_high;
  ft->n_low = t.n_low;
  ft->kx = t.kx;
  ft->m = t.high[t.n_high] - t.kx;
  // The high band must start within the 32 bands the core supplies and end within the 64 QMF
  // bands.
  if (ft->kx > 32 || ft->m <= 0 || ft->kx + ft->m > 64) return 1;
  if (ft->n_low < 1 || ft->n_low > 24 || t.n_noise_wanted > MAX_NOISE) return 1;
  ft->n_noise = t.n_noise;
  memcpy(ft->high, t.high, sizeof(ft->high));
  memcpy(ft->low, t.low, sizeof(ft->low));
  memcpy(ft->noise, t.noise, sizeof(ft->noise));
  ft->n_patch = sbr::sbr_patches(ft->master, ft->n_master, ft->kx, ft->m, fs, ft->patch_bands, ft->patch_start);
  if (ft->n_patch < 1 || ft->n_patch > 5) return 1;
  limiter_table(ft, h->limiter_bands);
  return 0;
}

// Returns 0 on success and nonzero when the payload is refused; *ps becomes true only if
// parametric stereo data was read for use.
int parse_payload(instance_t* sbr, const aacdec_sbr_payload_t* p, int first_channel, bool downmix, bool* ps) {
  *ps = false;
  aacdec_bitstream_t br;
  int32_t bits = p->bytes * 8;
  aacdec_br_init_count(&br, p->data, uint32_t(p->bytes), bits);
  aacdec_getbits(&br, 4);   // the extension type
  if (p->ext_type == AACDEC_EXT_SBR_DATA_CRC) {
    if (bits < 14) return 1;
    uint32_t want = aacdec_getbits(&br, 10);
    aacdec_bitstream_t probe = br;
    // The CRC covers everything after the 4 type bits and its own 10: 146 bits of a 20-byte
    // payload. It runs on a copy of the reader, so parsing goes on from the same place.
    if (crc10(&probe, bits - 14) != want) return 1;
  }
  if (aacdec_get1(&br)) {
    int r = parse_header(&br, sbr);
    if (r) return r;
  }
  if (sbr->hdr.state == 0) return 1;
  const freq_t* ft = &sbr->ft;
  bool pair = p->element_kind == 1;
  if (!pair && first_channel > 1) return 1;
  channel_t* c0 = &sbr->ch[first_channel];
  if (aacdec_get1(&br)) aacdec_getbits(&br, pair ? 8 : 4);   // reserved
  if (!pair) {
    if (parse_grid(&br, &c0->grid, &sbr->hdr)) return 1;
    parse_dtdf(&br, c0);
    parse_invf(&br, c0, ft->n_noise);
    parse_envelope(&br, c0, ft, false);
    parse_noise(&br, c0, ft, false);
    parse_sinusoids(&br, c0, ft);
    if (parse_extended(&br, true, downmix, &sbr->ps, ps)) return 1;
    // The part parsers do not report running out of bits, so the overrun is caught here, before
    // the values are dequantised.
    if (br.bits_left < 0) return 1;
    dequantise(sbr, first_channel, false);
    return 0;
  }
  channel_t* c1 = &sbr->ch[1];
  bool coupling = aacdec_get1(&br);
  if (coupling) {
    if (parse_grid(&br, &c0->grid, &sbr->hdr)) return 1;
    // Coupled channels share one grid. It has to be copied before the second channel's parse_dtdf,
    // which takes its flag counts from it.
    c1->grid = c0->grid;
    parse_dtdf(&br, c0);
    parse_dtdf(&br, c1);
    parse_invf(&br, c0, ft->n_noise);
    for (int n = 0; n < ft->n_noise; n++) c1->invf[n] = c0->invf[n];
    parse_envelope(&br, c0, ft, false);
    parse_noise(&br, c0, ft, false);
    // The second coupled channel carries balance values, and its envelope follows the first
    // channel's noise; uncoupled pairs send both envelopes before both noise floors.
    parse_envelope(&br, c1, ft, true);
    parse_noise(&br, c1, ft, true);
  } else {
    if (parse_grid(&br, &c0->grid, &sbr->hdr)) return 1;
    if (parse_grid(&br, &c1->grid, &sbr->hdr)) return 1;
    parse_dtdf(&br, c0);
    parse_dtdf(&br, c1);
    parse_invf(&br, c0, ft->n_noise);
    parse_invf(&br, c1, ft->n_noise);
    parse_envelope(&br, c0, ft, false);
    parse_envelope(&br, c1, ft, false);
    parse_noise(&br, c0, ft, false);
    parse_noise(&br, c1, ft, false);
  }
  parse_sinusoids(&br, c0, ft);
  parse_sinusoids(&br, c1, ft);
  if (parse_extended(&br, false, downmix, &sbr->ps, ps)) return 1;
  if (br.bits_left < 0) return 1;
  if (coupling) {
    dequantise(sbr, 0, true);
  } else {
    dequantise(sbr, 0, false);
    dequantise(sbr, 1, false);
  }
  return 0;
}

}   // namespace sbrdec
