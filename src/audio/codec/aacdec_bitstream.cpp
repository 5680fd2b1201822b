// AAC decoder bit reader over a byte ring, and the ADTS CRC-16 with its protected regions.
#include "aacdec_internal.h"

namespace {

// The ring of a reader bound to no bytes: it reads zeros and never touches the caller's memory.
const uint8_t empty_ring[1] = {0};

// Puts the next bit to read at ring position `pos`, the cache loaded from the ring.
void set_position(aacdec_bitstream_t* br, uint32_t pos) {
  br->rd = br->start + (pos >> 3);
  br->cached = 0;
  br->cache = 0;
  if (pos & 7) {
    aacdec_br_load(br);
    br->cached = uint8_t(8 - (pos & 7));
  }
}

}   // namespace

void aacdec_br_init(aacdec_bitstream_t* br, const uint8_t* start, uint32_t ring_bits) {
  uint32_t bytes = (ring_bits + 7) / 8;
  if (!start || bytes == 0) {
    start = empty_ring;
    bytes = 1;
  }
  br->start = start;
  br->end = start + bytes - 1;
  br->rd = start;
  br->wr = start;
  br->cached = 0;
  br->wr_free = 16;
  br->cache = 0;
  br->wr_cache = 0;
  br->overrun = 0;
  br->bits_left = 0;
  br->bits_read = 0;
}

void aacdec_br_init_count(aacdec_bitstream_t* br, const uint8_t* start, uint32_t ring_bytes, int32_t bits) {
  aacdec_br_init(br, start, ring_bytes * 8);
  br->bits_left = bits;
  br->overrun = bits < 0;
}

void aacdec_br_copy(aacdec_bitstream_t* dst, const aacdec_bitstream_t* src) { *dst = *src; }

// Slow path of a peek: the bytes straddle the end of the ring (or the ring is shorter than 8 bytes).
uint32_t aacdec_br_peek32_wrapped(const aacdec_bitstream_t* br, uint32_t pos) {
  const uint8_t* p = br->start + (pos >> 3);
  uint64_t v = 0;
  for (int i = 0; i < 5; i++) {
    v = (v << 8) | *p;
    p = p == br->end ? br->start : p + 1;
  }
  return uint32_t(v >> (8 - (pos & 7)));
}

void aacdec_br_skip(aacdec_bitstream_t* br, int32_t n) {
  if (n >= 0 && n <= br->cached) {
    br->cached = uint8_t(br->cached - n);
  } else {
    int64_t ring = aacdec_br_ring_bits(br);
    int64_t p = (int64_t(aacdec_br_tell(br)) + n) % ring;
    if (p < 0) p += ring;
    set_position(br, uint32_t(p));
  }
  aacdec_br_count(br, n);
}

// A skip back and forward over the cached bits: they are loaded again from the ring.
void aacdec_br_reload(aacdec_bitstream_t* br) {
  set_position(br, aacdec_br_tell(br));
  br->overrun = br->bits_left < br->cached;
}

// Skip to the next byte boundary counted from where the structure began (`*mark` = bits_left there).
void aacdec_br_align(aacdec_bitstream_t* br, int32_t* mark) {
  int32_t used = *mark - br->bits_left;
  int32_t pad = (8 - (used & 7)) & 7;
  if (pad) aacdec_br_skip(br, pad);
  *mark = br->bits_left;
}

// ---- CRC -------------------------------------------------------------------------------------------------

namespace {

uint16_t crc_table[256];

uint16_t crc_feed_byte(uint16_t crc, uint8_t byte) {
  return uint16_t((crc << 8) ^ crc_table[((crc >> 8) ^ byte) & 0xff]);
}

uint16_t crc_feed_bit(uint16_t crc, uint32_t bit) {
  uint32_t top = ((crc >> 15) ^ bit) & 1;
  crc = uint16_t(crc << 1);
  if (top) crc ^= 0x8005;
  return crc;
}

}   // namespace

void aacdec_crc_init(aacdec_crc_t* crc) {
  for (int i = 0; i < 256; i++) {
    uint16_t c = uint16_t(i << 8);
    for (int k = 0; k < 8; k++) c = uint16_t((c & 0x8000) ? (c << 1) ^ 0x8005 : (c << 1));
    crc_table[i] = c;
  }
  crc->table = crc_table;
  crc->enabled = 0;
  aacdec_crc_reset(crc);
}

void aacdec_crc_reset(aacdec_crc_t* crc) {
  crc->open = 0;
  crc->overflow = 0;
  crc->crc_word = 0;
  for (aacdec_crc_region_t& r : crc->regions) r.active = 0;
}

int aacdec_crc_open(aacdec_crc_t* crc, const aacdec_bitstream_t* br, int32_t nominal_bits) {
  if (crc->open >= AACDEC_CRC_REGIONS) {
    crc->overflow = 1;
    return -1;
  }
  aacdec_crc_region_t& r = crc->regions[crc->open];
  r.active = 1;
  r.nominal_bits = nominal_bits;
  r.actual_bits = 0;
  aacdec_br_copy(&r.start, br);
  return crc->open++;
}

void aacdec_crc_close(aacdec_crc_t* crc, int index, const aacdec_bitstream_t* br) {
  if (index < 0 || index >= crc->open) return;
  aacdec_crc_region_t& r = crc->regions[index];
  r.actual_bits = br->bits_read - r.start.bits_read;
  if (r.actual_bits < 0) r.actual_bits = 0;
}

int32_t aacdec_crc_verify(aacdec_crc_t* crc) {
  uint16_t c = 0xffff;
  for (int i = 0; i < crc->open; i++) {
    aacdec_crc_region_t& r = crc->regions[i];
    int32_t n = r.nominal_bits && r.nominal_bits < r.actual_bits ? r.nominal_bits : r.actual_bits;
    aacdec_bitstream_t rd;
    aacdec_br_copy(&rd, &r.start);
    for (; n >= 8; n -= 8) c = crc_feed_byte(c, uint8_t(aacdec_getbits(&rd, 8)));
    for (; n > 0; n--) c = crc_feed_bit(c, aacdec_get1(&rd));
    for (int32_t z = r.nominal_bits - r.actual_bits; z > 0; z--) c = crc_feed_bit(c, 0);
  }
  int overflow = crc->overflow;
  uint16_t want = crc->crc_word;
  aacdec_crc_reset(crc);
  return (overflow || c != want) ? AAC_DEC_CRC_CHECK_ERROR : AAC_DEC_OK;
}

uint16_t aacdec_crc16_bytes(const uint8_t* data, uint32_t bytes) {
  if (crc_table[1] == 0) {
    aacdec_crc_t scratch;
    aacdec_crc_init(&scratch);
  }
  uint16_t c = 0xffff;
  for (uint32_t i = 0; i < bytes; i++) c = crc_feed_byte(c, data[i]);
  return c;
}
