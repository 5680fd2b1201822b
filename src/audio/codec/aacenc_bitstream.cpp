// Bit buffer and raw data block writer: channel elements with their side information, fill elements
// for extension payloads and surplus bits, the end element and the byte alignment.
#include <cstdio>
#include <cstring>

#include "aac_tables.h"
#include "aacenc_internal.h"

namespace aacenc {

void aac_bitbuf_create(aac_bitbuf* bb, uint8_t* base, int size) { aac_bitbuf_create_at(bb, base, size, 0); }

// Bits fill each byte from position 7 down, so start_bit 10 means byte 1, position 5. size is the
// room left after start_bit and count starts at 0, so both are relative to that point. end is the
// last byte itself, not the one after it.
void aac_bitbuf_create_at(aac_bitbuf* bb, uint8_t* base, int size, int start_bit) {
  bb->base = base;
  bb->end = base + size - 1;
  bb->read = base + start_bit / 8;
  bb->write = base + start_bit / 8;
  bb->read_bit_pos = 7 - (start_bit % 8);
  bb->write_bit_pos = 7 - (start_bit % 8);
  bb->count = 0;
  bb->size = 8 * size - start_bit;
}

// Writes the low n bits of value, highest first, and leaves the other bits of a shared byte as
// they are. The result is n even if bits were dropped, so it does not reveal an overflow.
int aac_bitbuf_write(aac_bitbuf* bb, u32 value, int n) {
  // Bits beyond the buffer are counted but never stored: a frame that does not fit must not wrap
  // around onto its own beginning (or past the caller's buffer); the caller sees count > size.
  for (int i = n - 1; i >= 0; --i) {
    if (bb->count >= bb->size) {
      ++bb->count;
      continue;
    }
    u32 bit = (value >> i) & 1;
    uint8_t mask = static_cast<uint8_t>(1u << bb->write_bit_pos);
    *bb->write = static_cast<uint8_t>((*bb->write & ~mask) | (bit ? mask : 0));
    if (--bb->write_bit_pos < 0) {
      bb->write_bit_pos = 7;
      ++bb->write;
    }
    ++bb->count;
  }
  return n;
}

u32 aac_bitbuf_read(aac_bitbuf* bb, int n) {
  // A request for more than 24 bits returns 0 and consumes nothing.
  if (n > 24) return 0;
  u32 v = 0;
  for (int i = 0; i < n; ++i) {
    v = (v << 1) | ((*bb->read >> bb->read_bit_pos) & 1);
    if (--bb->read_bit_pos < 0) {
      bb->read_bit_pos = 7;
      bb->read = bb->read == bb->end ? bb->base : bb->read + 1;
    }
  }
  // Reading lowers count, which therefore stands for bits written and not yet read.
  bb->count -= n;
  return v;
}

// Moves the write position back by n bits without clearing them; the next writes replace them bit
// by bit.
void aac_bitbuf_wind(aac_bitbuf* bb, int n) {
  for (int i = 0; i < n; ++i) {
    if (++bb->write_bit_pos > 7) {
      bb->write_bit_pos = 0;
      bb->write = bb->write == bb->base ? bb->end : bb->write - 1;
    }
  }
  bb->count -= n;
}

int aac_bitbuf_count(const aac_bitbuf* bb) { return bb->count; }

int aac_bitbuf_copy(const aac_bitbuf* src, aac_bitbuf* dst) {
  long bytes = src->end - src->base + 1;
  // Too small a target is refused before anything in it changes.
  if (dst->end - dst->base + 1 < bytes) return -1;
  std::memmove(dst->base, src->base, static_cast<size_t>(bytes));
  // Positions are carried over as offsets, because the two buffers start at different addresses.
  // dst->end shrinks to the length of the source.
  dst->read = dst->base + (src->read - src->base);
  dst->write = dst->base + (src->write - src->base);
  dst->end = dst->base + (bytes - 1);
  dst->read_bit_pos = src->read_bit_pos;
  dst->write_bit_pos = src->write_bit_pos;
  dst->count = src->count;
  dst->size = src->size;
  return 0;
}

// Copies the pointers too, so both objects then refer to the same bytes. This can save and restore
// a position but does not bring back overwritten contents.
void aac_bitbuf_copy_state(const aac_bitbuf* src, aac_bitbuf* dst) { *dst = *src; }

// Splits bits into fill elements and returns how many were written; a rest below 7, the size of
// the smallest element, stays unwritten. For 20 bits the count is 1, so 15 are written and 5
// remain. A null payload gives zero bytes.
int aac_write_fill(const uint8_t* payload, int bits, aac_bitbuf* bb) {
  int written = 0;
  while (bits >= 7) {
    int cnt = (bits - 7) / 8 < 15 ? (bits - 7) / 8 : 15;
    aac_bitbuf_write(bb, 6, 3);
    aac_bitbuf_write(bb, static_cast<u32>(cnt), 4);
    bits -= 7;
    written += 7;
    int bytes = cnt;
    if (cnt == 15) {
      // A count of 15 announces an extra length byte, and the element then holds esc + 14 bytes.
      // With 127 bits, 120 remain after the header, esc is 0, and 8 bits of length plus 14 bytes
      // use them up. One element holds at most 269 bytes; the loop opens another for the rest.
      int esc = (bits) / 8 - 15;
      if (esc > 255) esc = 255;
      aac_bitbuf_write(bb, static_cast<u32>(esc), 8);
      bits -= 8;
      written += 8;
      bytes = esc + 14;
    }
    for (int i = 0; i < bytes; ++i) {
      aac_bitbuf_write(bb, payload != nullptr ? *payload++ : 0, 8);
      bits -= 8;
      written += 8;
    }
  }
  return written;
}

namespace {

// Takes 11 bits for long windows and 15 for short ones, the figures aacenc_static_bit_demand uses.
void write_ics_info(aac_bitbuf* bb, const psy_out_channel* p) {
  aac_bitbuf_write(bb, 0, 1);   // ics_reserved_bit
  aac_bitbuf_write(bb, static_cast<u32>(p->window_sequence), 2);
  aac_bitbuf_write(bb, static_cast<u32>(p->window_shape), 1);
  if (p->window_sequence != SHORT_WINDOW) {
    aac_bitbuf_write(bb, static_cast<u32>(p->max_sfb_per_group), 6);
    aac_bitbuf_write(bb, 0, 1);   // predictor_data_present
  } else {
    aac_bitbuf_write(bb, static_cast<u32>(p->max_sfb_per_group), 4);
    aac_bitbuf_write(bb, p->grouping_mask & 0x7f, 7);
  }
}

// Makes the same choices as aacenc_tns_side_bits, including the coefficient width, so a change
// here needs the same change there.
void write_tns(aac_bitbuf* bb, const tns_info* ti, int window_sequence) {
  int windows = window_sequence == SHORT_WINDOW ? TRANS_FAC : 1;
  bool any = false;
  for (int w = 0; w < windows; ++w) any = any || ti->tns_active[w];
  aac_bitbuf_write(bb, any ? 1 : 0, 1);
  if (!any) return;
  bool is_long = windows == 1;
  for (int w = 0; w < windows; ++w) {
    if (!ti->tns_active[w]) {
      aac_bitbuf_write(bb, 0, is_long ? 2 : 1);   // n_filt 0
      continue;
    }
    aac_bitbuf_write(bb, 1, is_long ? 2 : 1);
    int res = ti->coef_res[w];
    aac_bitbuf_write(bb, res == 4 ? 1 : 0, 1);
    aac_bitbuf_write(bb, static_cast<u32>(ti->length[w]), is_long ? 6 : 4);
    int order = ti->order[w];
    aac_bitbuf_write(bb, static_cast<u32>(order), is_long ? 5 : 3);
    if (order == 0) continue;
    const s32* coef = ti->coef + (is_long ? 0 : w * TNS_MAX_ORDER_SHORT);
    bool compress = true;
    for (int i = 0; i < order; ++i) {
      if (res == 4 && (coef[i] < -4 || coef[i] > 3)) compress = false;
      if (res == 3 && (coef[i] < -2 || coef[i] > 1)) compress = false;
    }
    aac_bitbuf_write(bb, 0, 1);   // direction: upward
    aac_bitbuf_write(bb, compress ? 1 : 0, 1);
    int bits = res - (compress ? 1 : 0);
    // The mask keeps the low bits of the two's complement value: -3 in 3 bits is 101.
    for (int i = 0; i < order; ++i) aac_bitbuf_write(bb, static_cast<u32>(coef[i]) & ((1u << bits) - 1), bits);
  }
}

}   // namespace

// Writes one channel in the fixed order of gain, sections, scalefactors, tools and spectrum. Each
// counted part is compared with the totals in sd; a mismatch is only reported on stderr and
// writing goes on. The comparison also works with a full buffer, since dropped bits are still
// counted.
void aac_write_ics(aac_bitbuf* bb, int common_window, const psy_out_channel* p, const qc_out_channel* q) {
  const section_data& sd = q->sd;
  // Subtracting the scalefactor of the first coded band makes the gain the starting point for the
  // differences, the first of which is 0.
  s32 gg = q->global_gain - q->scf[sd.first_scf] + 4 * (16 + q->mdct_scale) + 100;
  aac_bitbuf_write(bb, static_cast<u32>(gg) & 0xff, 8);
  if (!common_window) write_ics_info(bb, p);

  bool is_short = p->window_sequence == SHORT_WINDOW;
  int esc = is_short ? 7 : 31;
  int len_bits = is_short ? 3 : 5;
  int start = bb->count;
  for (int s = 0; s < sd.no_of_sections; ++s) {
    aac_bitbuf_write(bb, static_cast<u32>(sd.section[s].codebook), 4);
    int n = sd.section[s].sfb_cnt;
    // Must also run when n equals esc: a length field with the escape value tells the decoder to
    // add another one, so 31 long bands are sent as 31 and 0.
    while (n >= esc) {
      aac_bitbuf_write(bb, static_cast<u32>(esc), len_bits);
      n -= esc;
    }
    aac_bitbuf_write(bb, static_cast<u32>(n), len_bits);
  }
  if (bb->count - start != sd.side_info_bits) std::fputs("ERROR writing sectionData\n", stderr);

  s16 deltas[MAX_GROUPED_SFB] = {};
  // Recomputes the differences with the function that counted them, so the codes match
  // scalefac_bits as long as the scalefactors and maxima have not changed since.
  aacenc_scf_count(&sd, q->max_value_in_sfb, q->scf, deltas);
  start = bb->count;
  for (int s = 0; s < sd.no_of_sections; ++s) {
    const section_info& si = sd.section[s];
    if (si.codebook == 0 || si.codebook == 13) continue;
    for (int b = si.sfb_start; b < si.sfb_start + si.sfb_cnt; ++b)
      if (aacenc_code_scf_delta(deltas[b], bb) != 0) std::fputs("\nLAV for scf violated\n", stderr);
  }
  if (bb->count - start != sd.scalefac_bits) std::fputs("ERROR writing scalefacData\n", stderr);

  aac_bitbuf_write(bb, 0, 1);   // pulse_data_present
  write_tns(bb, &p->tns, p->window_sequence);
  aac_bitbuf_write(bb, 0, 1);   // gain_control_data_present

  start = bb->count;
  for (int s = 0; s < sd.no_of_sections; ++s) {
    const section_info& si = sd.section[s];
    if (si.codebook == 0) continue;
    for (int b = si.sfb_start; b < si.sfb_start + si.sfb_cnt; ++b)
      aacenc_code_values(q->quant_spec + p->sfb_offset[b], p->sfb_offset[b + 1] - p->sfb_offset[b], si.codebook, bb);
  }
  if (bb->count - start != sd.huffman_bits) std::fputs("ERROR writing spectralData\n", stderr);
}

// Returns 1 for an unknown sample rate or a channel count other than 1 or 2. The fields are filled
// in either case.
int aac_bse_init(aac_bse* bse, s32 sample_rate, s32 channels) {
  bse->sample_rate = sample_rate;
  bse->sf_index = aac_sample_rate_index(static_cast<uint32_t>(sample_rate));
  bse->channels = channels;
  bse->own_header = 0;
  return bse->sf_index < 0 || channels < 1 || channels > 2 ? 1 : 0;
}

// Returns 0 on success, 1 if an element type is unknown and -1 if the block length differs from
// the planned one. Running out of buffer has no code of its own; it shows as count > size.
int aac_write_raw_block(aac_bitbuf* bb, const aac_el_info* el_info, qc_out* qc, psy_out_channel psy_ch[],
                        psy_out_element psy_el[], const uint8_t* ext_payload, int ext_bytes) {
  int start = bb->count;
  int result = 0;
  int ext_bits_total = 0;
  for (int e = 0; e < el_info->n_elements; ++e) {
    const aac_element& el = el_info->el[e];
    switch (el.type) {
      case EL_SCE:
      case EL_LFE: {
        aac_bitbuf_write(bb, el.type == EL_SCE ? 0 : 3, 3);
        aac_bitbuf_write(bb, el.instance_tag, 4);
        int c = el.channel_index[0];
        aac_write_ics(bb, 0, &psy_ch[c], &qc->ch[c]);
        break;
      }
      case EL_CPE: {
        aac_bitbuf_write(bb, 1, 3);
        aac_bitbuf_write(bb, el.instance_tag, 4);
        int c0 = el.channel_index[0], c1 = el.channel_index[1];
        const psy_out_element& pe = psy_el[e];
        aac_bitbuf_write(bb, pe.common_window ? 1 : 0, 1);
        // With a common window the window information is written once here, and aac_write_ics
        // leaves it out for both channels.
        if (pe.common_window) {
          const psy_out_channel& p = psy_ch[c0];
          write_ics_info(bb, &p);
          aac_bitbuf_write(bb, static_cast<u32>(pe.ms_digest), 2);
          if (pe.ms_digest == 1)
            for (int g = 0; g < p.sfb_cnt; g += p.sfb_per_group)
              for (int k = 0; k < p.max_sfb_per_group; ++k) aac_bitbuf_write(bb, pe.ms_mask[g + k] ? 1 : 0, 1);
        }
        aac_write_ics(bb, pe.common_window, &psy_ch[c0], &qc->ch[c0]);
        aac_write_ics(bb, pe.common_window, &psy_ch[c1], &qc->ch[c1]);
        break;
      }
      case EL_DSE: break;   // ancillary data is not enabled in this system
      default: result = 1; break;
    }
  }
  if (ext_payload != nullptr && ext_bytes > 0) {
    // From 15 bytes on the length byte has to be paid for as well: 15 bytes ask for 135 bits,
    // which aac_write_fill turns into esc = 1 and 15 bytes again.
    int bits = ext_bytes >= 15 ? 8 * (ext_bytes + 1) + 7 : 8 * ext_bytes + 7;
    ext_bits_total = aac_write_fill(ext_payload, bits, bb);
  }
  aac_write_fill(nullptr, qc->fill_bits, bb);
  aac_bitbuf_write(bb, 7, 3);   // ID_END
  int used = bb->count - start;
  // The outer remainder turns 8 into 0 for a block that already ends on a byte: 13 used bits get 3
  // more, 16 get none.
  int pad = (8 - used % 8) % 8;
  aac_bitbuf_write(bb, 0, pad);
  // The padding above counts from the start of the block. If that start was inside a byte, the
  // write position is still not at a byte boundary, and these zeros complete the byte.
  if (bb->count < bb->size && bb->write_bit_pos != 7) aac_bitbuf_write(bb, 0, bb->write_bit_pos + 1);
  int total = bb->count - start;
  // There is no separate term for the extension bytes or the end marker, so the five fields
  // together have to cover them.
  int expect = qc->static_bits_used + qc->dyn_bits_used + qc->fill_bits + qc->anc_bits_used + qc->align_bits;
  (void)ext_bits_total;
  if (result == 0 && total != expect) result = -1;
  return result;
}

}   // namespace aacenc
