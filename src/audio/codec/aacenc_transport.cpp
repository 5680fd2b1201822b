// Transport framing of the encoder's raw data blocks: ADTS headers, one ADIF header at the start of the
// stream, LOAS/LATM multiplex elements or nothing. The payload is written first, behind room for the
// header; once its length is known the header is written in front of it. No write ever leaves the
// output buffer the descriptor names.
#include <cstring>

#include "aacenc.h"
#include "aacenc_internal.h"

using aacenc::aac_bitbuf;
using aacenc::aac_tp;

namespace {

// Buffer size in bytes that aac_tp_begin assumes when the descriptor gives 0.
constexpr uint32_t NOMINAL_SIZE = 1636;
constexpr int ADTS_HEADER_BITS = 56;
constexpr int ADTS_CRC_HEADER_BITS = 72;
// Equals 1536 bytes, whose LATM length field is six 0xFF bytes and a final 6. The shift of the
// header start in aac_tp_end relies on that maximum of six.
constexpr int LATM_MAX_PAYLOAD_BITS = 12288;

}   // namespace

namespace aacenc {

namespace {

// Pending bits sit left-aligned in acc. The byte count advances even past the end of the buffer,
// so positions stay right while the overrun flag records that nothing was stored.
void bs_emit(aac_bs* w) {
  while (w->bits >= 8) {
    if (w->bytes < w->size) {
      w->buf[w->bytes] = static_cast<uint8_t>(w->acc >> 24);
    } else {
      w->overrun = 1;
    }
    ++w->bytes;
    w->acc <<= 8;
    w->bits -= 8;
  }
}

}   // namespace

void aac_bs_init(aac_bs* w, uint8_t* buf, u32 size, u32 start_bit) {
  w->buf = buf;
  w->size = size;
  w->bytes = start_bit / 8;
  w->bits = static_cast<s32>(start_bit % 8);
  w->overrun = 0;
  // A start inside a byte reloads the bits before it, so they survive when the byte is written
  // back. Start bit 11 keeps the top three bits of byte 1.
  w->acc = w->bits != 0 && w->bytes < size ? static_cast<u32>(buf[w->bytes]) << 24 & ~(0xffffffffu >> w->bits) : 0;
}

// After the emit up to 7 bits can be pending, so a value of up to 25 bits fits at any position.
// bit_writer::put splits longer ones.
void aac_bs_put(aac_bs* w, int n, u32 value) {
  if (n <= 0) return;
  bs_emit(w);
  u32 v = n >= 32 ? value : value & ((1u << n) - 1);
  w->acc |= v << (32 - w->bits - n);
  w->bits += n;
}

// Completes the last byte with the bits already in the buffer. A LATM header can end inside the
// byte in which the payload, written earlier, begins; zero padding would wipe out those payload
// bits.
void aac_bs_align_keep(aac_bs* w) {
  int pad = (8 - w->bits % 8) % 8;
  // Whole bytes must go out first, so that w->bytes points at the partial byte read next.
  bs_emit(w);
  if (pad != 0 && w->bytes < w->size) w->acc |= static_cast<u32>(w->buf[w->bytes] & ((1u << pad) - 1)) << 24;
  w->bits += pad;
  bs_emit(w);
}

// Pads with zeros, unlike aac_bs_align_keep, and returns the number of padding bits.
int aac_bs_flush(aac_bs* w) {
  int pad = (8 - w->bits % 8) % 8;
  w->bits += pad;
  bs_emit(w);
  return pad;
}

}   // namespace aacenc

namespace {

using aacenc::aac_bs;

// The header writers' view of the bit writer: put and the position.
struct bit_writer {
  aac_bs bs;
  // Bit position where this writer began; count() is relative to it.
  int start;
  bool ok() const { return bs.overrun == 0; }
  // the last partial byte into the buffer, beside the bits already there
  void finish() { aacenc::aac_bs_align_keep(&bs); }
  void put(uint32_t v, int n) {
    // Sends the upper part first, so 32 bits go out as two halves of 16 and the order stays most
    // significant bit first.
    if (n > 24) {
      aacenc::aac_bs_put(&bs, n - 16, v >> 16);
      n = 16;
    }
    aacenc::aac_bs_put(&bs, n, v);
  }
  int count() const { return static_cast<int>(aacenc::aac_bs_pos(&bs)) - start; }
};

void writer_at(bit_writer* w, uint8_t* buf, uint32_t size, int start_bit) {
  aacenc::aac_bs_init(&w->bs, buf, size, static_cast<uint32_t>(start_bit));
  w->start = start_bit;
}

// Program configuration element; -2 for syntax this encoder does not write. `base_bits` is the position
// of the writer's first bit in the enclosing header (byte alignment counts from the header's start).
int write_pce(bit_writer* w, const aac_pce* p, int base_bits) {
  // All checks come before the first bit. Unsupported syntax gives -2, and a count too large for
  // its field gives -1.
  if (p->mono_mixdown || p->stereo_mixdown || p->matrix_mixdown) return -2;
  if (p->num_assoc_data != 0 || p->num_cc != 0 || p->comment_len != 0) return -2;
  if (p->num_front > 15 || p->num_side > 15 || p->num_back > 15 || p->num_lfe > 3) return -1;
  w->put(p->element_instance_tag, 4);
  w->put(p->object_type, 2);
  w->put(p->sf_index, 4);
  w->put(p->num_front, 4);
  w->put(p->num_side, 4);
  w->put(p->num_back, 4);
  w->put(p->num_lfe, 2);
  w->put(p->num_assoc_data, 3);
  w->put(p->num_cc, 4);
  w->put(0, 1);
  w->put(0, 1);
  w->put(0, 1);
  for (int i = 0; i < p->num_front; ++i) {
    w->put(p->front_is_cpe[i], 1);
    w->put(p->front_tag[i], 4);
  }
  for (int i = 0; i < p->num_side; ++i) {
    w->put(p->side_is_cpe[i], 1);
    w->put(p->side_tag[i], 4);
  }
  for (int i = 0; i < p->num_back; ++i) {
    w->put(p->back_is_cpe[i], 1);
    w->put(p->back_tag[i], 4);
  }
  for (int i = 0; i < p->num_lfe; ++i) w->put(p->lfe_tag[i], 4);
  int at = base_bits + w->count();
  // Pads to a byte boundary: at = 39 adds one bit, at = 40 adds none.
  w->put(0, (8 - at % 8) % 8);
  w->put(0, 8);   // comment_field_bytes
  return 0;
}

// Returns -1 for values that do not fit their fields and -2 for unsupported syntax. Some failures
// come after bits were written, so callers must discard the output on a negative result.
int write_asc(bit_writer* w, const aac_asc* a, int base_bits) {
  if (a->object_type >= 32) return -1;
  if (a->sample_rate >= (1u << 24)) return -1;
  if (a->channel_config > 15) return -1;
  w->put(a->object_type, 5);
  int idx = aac_sf_index(a->sample_rate);
  // Looking the index up again shows whether the rate is exactly a table rate. If not, the escape
  // index 15 is followed by the rate itself in 24 bits.
  if (aac_sf_from_index(idx) != static_cast<int32_t>(a->sample_rate)) {
    w->put(15, 4);
    w->put(a->sample_rate, 24);
  } else {
    w->put(static_cast<uint32_t>(idx), 4);
  }
  w->put(a->channel_config, 4);
  switch (a->object_type) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 7: break;
    default: return -2;
  }
  if (a->depends_on_core || a->extension_flag) return -2;
  w->put(a->frame_length == 960 ? 1 : 0, 1);
  w->put(0, 1);
  w->put(0, 1);
  if (a->channel_config == 0) {
    if (!a->pce_present) return -1;
    return write_pce(w, &a->pce, base_bits);
  }
  return 0;
}

// LATM AudioMuxElement, with the LOAS sync header for kind 4. Returns its length in bits or < 0.
int write_latm_header(aac_tp* tp, uint8_t* buf, uint32_t size, int start_bit, uint32_t payload_bits,
                      uint32_t fullness) {
  // The length field counts whole bytes, so other bit counts are refused.
  if (payload_bits % 8 != 0 || payload_bits > static_cast<uint32_t>(LATM_MAX_PAYLOAD_BITS)) return -2;
  bit_writer w;
  writer_at(&w, buf, size, start_bit);
  int len_pos = -1;
  if (tp->kind == AAC_TP_LOAS) {
    w.put(0x2B7, 11);
    // The length is not known yet; its position is kept and 13 zero bits hold the place.
    len_pos = start_bit + w.count();
    w.put(0, 13);
  }
  const aac_latm_config& c = tp->cfg.latm;
  if (c.smc_in_band) {
    // A nonzero countdown means the receiver reuses the last configuration, signalled by a single
    // bit.
    if (tp->countdown != 0) {
      w.put(1, 1);
    } else {
      w.put(0, 1);
      w.put(0, 1);   // audioMuxVersion
      w.put(1, 1);   // allStreamsSameTimeFraming
      w.put(0, 6);   // numSubFrames
      w.put(0, 4);   // numProgram
      w.put(0, 3);   // numLayer
      int r = write_asc(&w, &c.asc, 0);
      if (r < 0) return r;
      w.put(0, 3);   // frameLengthType
      w.put(fullness > 255 ? 255 : fullness, 8);
      w.put(0, 1);   // otherDataPresent
      w.put(c.crc_present, 1);
      if (c.crc_present) w.put(0, 8);
    }
  }
  uint32_t bytes = payload_bits / 8;
  // Each 255 means that more follows, so the last byte is below 255 and must be present even when
  // it is 0: 600 bytes give 255, 255, 90, and 510 bytes give 255, 255, 0.
  while (bytes >= 255) {
    w.put(255, 8);
    bytes -= 255;
  }
  w.put(bytes, 8);
  // Counted before finish(), which would add the padding bits to the position.
  int header_bits = w.count();
  w.finish();
  if (!w.ok()) return -3;
  if (len_pos >= 0) {
    int after_sync = start_bit + 24;
    int end = start_bit + header_bits + static_cast<int>(payload_bits);
    // Bytes after the 24 bits of sync word and length, rounded up. A 33-bit header with 800
    // payload bits leaves 809 bits, hence 102 bytes.
    uint32_t len = static_cast<uint32_t>((end - after_sync + 7) / 8);
    bit_writer lw;
    writer_at(&lw, buf, size, len_pos);
    lw.put(len & 0x1fff, 13);
    lw.finish();
  }
  return header_bits;
}

}   // namespace

int aac_tp_init_raw(aac_tp* tp) {
  std::memset(tp, 0, sizeof(*tp));
  tp->kind = AAC_TP_RAW;
  tp->nominal_size = NOMINAL_SIZE;
  return 0;
}

int aac_tp_init_adts(aac_tp* tp, const aac_adts_config* cfg) {
  std::memset(tp, 0, sizeof(*tp));
  tp->cfg.adts = *cfg;
  tp->kind = AAC_TP_ADTS;
  tp->nominal_size = NOMINAL_SIZE;
  tp->adts_header_bits = cfg->protection_absent ? ADTS_HEADER_BITS : ADTS_CRC_HEADER_BITS;
  return cfg->protection_absent ? 0 : 1;
}

int aac_tp_init_adif(aac_tp* tp, const aac_adif_config* cfg) {
  std::memset(tp, 0, sizeof(*tp));
  tp->cfg.adif = *cfg;
  tp->kind = AAC_TP_ADIF;
  tp->nominal_size = NOMINAL_SIZE;
  return 0;
}

int aac_tp_init_loas(aac_tp* tp, const aac_latm_config* cfg) {
  std::memset(tp, 0, sizeof(*tp));
  tp->cfg.latm = *cfg;
  tp->kind = AAC_TP_LOAS;
  tp->nominal_size = NOMINAL_SIZE;
  uint32_t rate = cfg->asc.sample_rate;
  uint32_t flen = cfg->asc.frame_length ? cfg->asc.frame_length : 1024;
  // Converts the period from milliseconds to frames: 500 ms at 48000 Hz with 1024 samples gives
  // 23. Anything above zero becomes at least one frame, while 0 sends the configuration in the
  // first frame alone.
  uint32_t frames = static_cast<uint32_t>((static_cast<uint64_t>(cfg->period) * rate) / (flen * 1000ull));
  tp->cfg.latm.period = cfg->period == 0 ? 0 : (frames < 1 ? 1 : frames);
  tp->countdown = 0;
  return cfg->crc_present ? 2 : 0;
}

static int adif_header(aac_tp* tp, uint8_t* buf, uint32_t size) {
  const aac_adif_config& c = tp->cfg.adif;
  if (c.num_pce > 1) return -2;
  bit_writer w;
  writer_at(&w, buf, size, 0);
  w.put('A', 8);
  w.put('D', 8);
  w.put('I', 8);
  w.put('F', 8);
  w.put(c.copyright_id_present, 1);
  if (c.copyright_id_present) {
    w.put(0, 32);
    w.put(0, 32);
    w.put(0, 8);
  }
  w.put(c.original_copy, 1);
  w.put(c.home, 1);
  w.put(c.bitstream_type, 1);
  w.put(c.bitrate & 0x7fffff, 23);
  // The field stores the count less one, so 0 announces the single element written below.
  w.put(0, 4);   // num_program_config_elements - 1
  if (c.bitstream_type == 0) w.put(c.buffer_fullness & 0xfffff, 20);
  int r = write_pce(&w, &c.pce, 0);
  if (r < 0) return r;
  // write_pce ends on a byte boundary, so there is no padding to add and the flush just moves the
  // last bytes into the buffer.
  int bits = w.count() + aacenc::aac_bs_flush(&w.bs);
  if (!w.ok()) return -3;
  return bits;
}

// Sets start_bit and end_bit to where the payload must begin. Returns 1 for an unknown kind, 2 for
// a header that cannot be written and 3 when the buffer is too small for it.
int aac_tp_begin(aac_tp* tp, aac_out_desc* d) {
  if (tp->kind < 0 || tp->kind > AAC_TP_LOAS) return 1;
  if (d->size == 0) d->size = tp->nominal_size;
  switch (tp->kind) {
    case AAC_TP_RAW: d->start_bit = d->end_bit = 0; break;
    case AAC_TP_ADIF:
      if (tp->frame_count == 0) {
        int n = adif_header(tp, d->buffer, d->size);
        if (n < 0) return n == -3 ? 3 : 2;
        d->start_bit = d->end_bit = static_cast<uint32_t>(n);
      } else {
        d->start_bit = d->end_bit = 0;
      }
      break;
    case AAC_TP_ADTS:
      tp->out = d->buffer;
      // Just reserves the room; the header needs the frame length and is written in aac_tp_end.
      d->start_bit = d->end_bit = tp->adts_header_bits;
      break;
    default: {
      // Writes a trial header for the largest payload to learn the greatest header size for this
      // frame. The countdown must not change before aac_tp_end, or the final header would have
      // another size.
      int n = write_latm_header(tp, d->buffer, d->size, 0, LATM_MAX_PAYLOAD_BITS, 255);
      if (n < 0) return n == -3 ? 3 : 2;
      tp->probe_bits = static_cast<uint16_t>(n);
      d->start_bit = d->end_bit = static_cast<uint32_t>(n);
      break;
    }
  }
  return 0;
}

// Call once per frame after aac_tp_begin and the payload, with the same descriptor. The descriptor
// then spans header and payload.
int aac_tp_end(aac_tp* tp, uint32_t payload_bits, uint32_t fullness, aac_out_desc* d) {
  if (tp->kind < 0 || tp->kind > AAC_TP_LOAS) return 1;
  int result = 0;
  switch (tp->kind) {
    case AAC_TP_RAW: d->end_bit = d->start_bit + payload_bits; break;
    case AAC_TP_ADIF:
      // The end depends on the old start, so it is set before start_bit is moved back to include
      // the header.
      d->end_bit = d->start_bit + payload_bits;
      d->start_bit = 0;
      break;
    case AAC_TP_ADTS: {
      const aac_adts_config& c = tp->cfg.adts;
      uint32_t total = payload_bits + tp->adts_header_bits;
      bit_writer w;
      writer_at(&w, d->buffer, d->size, 0);
      w.put(0xFFF, 12);
      w.put(c.id, 1);
      w.put(0, 2);
      w.put(c.protection_absent, 1);
      w.put(c.profile, 2);
      w.put(c.sf_index, 4);
      w.put(c.private_bit, 1);
      w.put(c.channel_config, 3);
      w.put(c.original_copy, 1);
      w.put(c.home, 1);
      w.put(0, 1);
      w.put(0, 1);
      // The length covers the header too: 800 payload bits and a 56-bit header give 107 bytes.
      w.put((total >> 3) & 0x1fff, 13);
      w.put(fullness > 0x7ff ? 0x7ff : fullness, 11);
      w.put(0, 2);
      w.finish();
      d->start_bit = 0;
      d->end_bit = total;
      break;
    }
    default: {
      uint32_t nff = payload_bits / 2040;
      // The payload already lies behind the longest header, so a shorter one starts later to end
      // at the same bit. For 600 bytes, two of the six 0xFF bytes are used and the start moves to
      // bit 32.
      int start = 48 - 8 * static_cast<int>(nff);
      if (start < 0) start = 0;
      // the probe carried six 0xFF length bytes; the real header is as much shorter
      int n = write_latm_header(tp, d->buffer, d->size, start, payload_bits, fullness);
      if (n < 0) {
        result = 2;
        n = 0;
      }
      // Any other end would leave a gap before the payload or overwrite part of it.
      if (start + n != tp->probe_bits) result = 2;
      tp->last_start_bit = static_cast<uint8_t>(start);
      d->start_bit = static_cast<uint32_t>(start);
      d->end_bit = ((static_cast<uint32_t>(start + n) + payload_bits) + 7) & ~7u;
      if (tp->cfg.latm.period != 0) {
        // With a period of 3, frames 0, 3 and 6 carry the configuration.
        if (tp->countdown == 0) tp->countdown = tp->cfg.latm.period;
        --tp->countdown;
      } else {
        tp->countdown = 1;
      }
      break;
    }
  }
  ++tp->frame_count;
  return result;
}

int aac_tp_header_bits(const aac_tp* tp) {
  switch (tp->kind) {
    case AAC_TP_ADTS: return tp->adts_header_bits;
    case AAC_TP_LATM:
    // Reflects the last finished frame; after aac_tp_begin alone, the start bit is still that of
    // the frame before.
    case AAC_TP_LOAS: return tp->probe_bits - tp->last_start_bit;
    default: return 0;
  }
}

int aac_tp_max_payload_bits(const aac_tp* tp) {
  switch (tp->kind) {
    case AAC_TP_RAW: return 65528;
    case AAC_TP_ADIF: return 2147483647;
    // The 13-bit length field allows 8191 bytes, or 65528 bits, with the header included.
    case AAC_TP_ADTS: return 65528 - tp->adts_header_bits;
    case AAC_TP_LATM:
    case AAC_TP_LOAS: return LATM_MAX_PAYLOAD_BITS;
    default: return 0;
  }
}

int aac_write_asc(const aac_asc* asc, uint8_t* buf, uint32_t size) {
  bit_writer w;
  writer_at(&w, buf, size, 0);
  int r = write_asc(&w, asc, 0);
  if (r < 0) return r;
  // The length excludes the unused bits of the last byte, which finish() leaves as they were in
  // the buffer.
  int bits = w.count();
  w.finish();
  if (!w.ok()) return -3;
  return bits;
}
