// The JPEG Huffman re-encoder: the still decoder takes baseline JPEG only with the standard Huffman
// tables of T.81 Annex K, and only a luma sampled 2x1 or 2x2 over chroma sampled 1x1, so a picture
// with other tables is re-coded in place on its way into the decoder's buffer. The coefficients are
// not touched: each block is decoded with the picture's own tables and written again with the
// standard tables (only the DC differences are taken again from the values, which the block order
// may change).
//
// A 4:2:2 picture coded as luma 2x2 over chroma 1x2 (as ffmpeg writes it) is the decoder's 4:2:2
// (luma 2x1, chroma 1x1) in other MCUs: each 16 x 16 MCU's upper half (luma blocks 0 and 1, the
// upper chroma blocks) is one MCU of that form and its lower half the one below it. The upper halves
// of a row go out as they are read, the lower halves are kept and follow at the row's end (a lower
// half past the picture's last row is dropped). The re-coded picture has no restart interval.
//
// The re-coded data are staged in a ring inside the caller's scratch block and copied back over the
// source picture behind the reader (a safety distance of ring size / 1024 bytes), so no second
// picture-sized buffer is needed. Every size, count and position the picture gives is checked
// against the picture and the room before it is used: a bad picture answers -1.
#include <cstring>
#include <initializer_list>

#include "exif.h"

// The Annex K tables in segment form.
const uint8_t jpeg_std_dht[4][179] = {
    {0x00, 0x00, 0x01, 0x05, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b},
    {0x10, 0x00, 0x02, 0x01, 0x03, 0x03, 0x02, 0x04, 0x03, 0x05, 0x05, 0x04, 0x04, 0x00, 0x00, 0x01, 0x7d, 0x01,
     0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71, 0x14,
     0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82,
     0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38,
     0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a,
     0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83, 0x84,
     0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4,
     0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4,
     0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3,
     0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa},
    {0x01, 0x00, 0x03, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b},
    {0x11, 0x00, 0x02, 0x01, 0x02, 0x04, 0x04, 0x03, 0x04, 0x07, 0x05, 0x04, 0x04, 0x00, 0x01, 0x02, 0x77, 0x00,
     0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22, 0x32,
     0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a,
     0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37,
     0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
     0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x82,
     0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2,
     0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2,
     0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2,
     0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa},
};
const uint16_t jpeg_std_dht_len[4] = {29, 179, 29, 179};

namespace {

constexpr uint32_t SYMBOL_AREA = 17 * 256;   // length L's k-th symbol at L * 256 + k
constexpr uint32_t RING_AT = 4 * SYMBOL_AREA;
constexpr uint32_t BLOCK_BYTES = 64 * sizeof(int16_t);
constexpr uint8_t NO_SYMBOL_LEN = 48;   // a symbol the standard table lacks
enum { STD_LUM_DC, STD_LUM_AC, STD_CHR_DC, STD_CHR_AC };

struct enc_table {
  uint32_t code[256];
  uint8_t len[256];
};
enc_table g_enc[4];
bool g_enc_built;

struct dec_table {
  bool defined;
  uint8_t bits[17];
  int32_t mincode[18], maxcode[18];   // maxcode -1: no code of that length
  uint8_t* symbols;                   // length L's k-th symbol at L * 256 + k
  uint8_t start_len[17];
};
dec_table g_dec[2][2];   // [class 0 DC / 1 AC][id]

// ---- input ----

struct bit_reader {
  const uint8_t* p;
  const uint8_t* pos;   // the next byte to load
  const uint8_t* end;   // the picture's end
  uint64_t acc;
  int bits;
  const uint8_t* marker;   // where a marker stopped the loading
};

void fill(bit_reader& r) {
  while (r.bits <= 56) {
    uint8_t b = 0xFF;
    if (!r.marker && r.pos < r.end) {
      b = *r.pos;
      if (b == 0xFF) {
        uint8_t next = r.pos + 1 < r.end ? r.pos[1] : 0xD9;
        if (next == 0x00) {
          r.pos += 2;
        } else {
          // A marker is not passed: the reader goes on delivering one-bits.
          r.marker = r.pos;
        }
      } else {
        r.pos++;
      }
    }
    r.acc |= uint64_t{b} << (56 - r.bits);
    r.bits += 8;
  }
}

uint32_t peek16(bit_reader& r) {
  if (r.bits < 16) fill(r);
  return static_cast<uint32_t>(r.acc >> 48);
}

uint32_t take(bit_reader& r, int n) {
  if (!n) return 0;
  if (r.bits < n) fill(r);
  uint32_t v = static_cast<uint32_t>(r.acc >> (64 - n));
  r.acc <<= n;
  r.bits -= n;
  return v;
}

// One symbol through a decoder table; -1 for a code no length holds.
int decode(bit_reader& r, const dec_table& t) {
  uint32_t look = peek16(r);
  int ones = __builtin_clz(~look << 16 | 0x8000u);   // leading one-bits of the 16, at most 16
  int len = t.start_len[ones > 16 ? 16 : ones];
  while (len <= 16 && static_cast<int32_t>(look >> (16 - len)) > t.maxcode[len]) len++;
  if (len > 16) return -1;
  int32_t k = static_cast<int32_t>(look >> (16 - len)) - t.mincode[len];
  if (k < 0 || k >= t.bits[len]) return -1;
  r.acc <<= len;
  r.bits -= len;
  return t.symbols[len * 256 + k];
}

// ---- output ----

struct ring_writer {
  uint8_t* ring;
  uint32_t size, mask;
  uint32_t wp, rp;   // offsets; wp == rp: empty
  uint64_t acc;
  int bits;
  bool full;
};

bool put_byte(ring_writer& w, uint8_t b) {
  uint32_t next = (w.wp + 1) & w.mask;
  if (next == w.rp) {
    w.full = true;
    return false;
  }
  w.ring[w.wp] = b;
  w.wp = next;
  return true;
}

bool put_bytes(ring_writer& w, const uint8_t* b, uint32_t n) {
  for (uint32_t i = 0; i < n; i++)
    if (!put_byte(w, b[i])) return false;
  return true;
}

bool put_bits(ring_writer& w, uint32_t code, int len) {
  w.acc = w.acc << len | (code & ((uint64_t{1} << len) - 1));
  w.bits += len;
  while (w.bits >= 8) {
    uint8_t b = static_cast<uint8_t>(w.acc >> (w.bits - 8));
    w.bits -= 8;
    if (!put_byte(w, b) || (b == 0xFF && !put_byte(w, 0x00))) return false;
  }
  return true;
}

bool jpeg_flush_bits(ring_writer& w) {
  if (w.bits & 7) put_bits(w, 0x7F, 8 - (w.bits & 7));
  w.acc = 0;
  w.bits = 0;
  return !w.full;
}

uint32_t pending(const ring_writer& w) { return (w.wp - w.rp) & w.mask; }

// Moves n ring bytes to *out.
void copy_out(ring_writer& w, uint8_t** out, uint32_t n) {
  while (n) {
    uint32_t run = w.size - w.rp < n ? w.size - w.rp : n;
    memmove(*out, w.ring + w.rp, run);
    *out += run;
    w.rp = (w.rp + run) & w.mask;
    n -= run;
  }
}

// ---- tables ----

void build_encoder(enc_table& e, const uint8_t* seg) {
  for (int s = 0; s < 256; s++) {
    e.code[s] = 0;
    e.len[s] = NO_SYMBOL_LEN;
  }
  uint32_t code = 0;
  const uint8_t* sym = seg + 17;
  for (int len = 1; len <= 16; len++) {
    for (int i = 0; i < seg[len]; i++) {
      e.code[*sym] = code++;
      e.len[*sym++] = static_cast<uint8_t>(len);
    }
    code <<= 1;
  }
}

// A decoder table from a DHT table's counts and symbols; false for codes that overflow their lengths.
bool build_decoder(dec_table& t, const uint8_t* counts, const uint8_t* symbols, uint8_t* area) {
  t.symbols = area;
  t.bits[0] = 0;
  int32_t code = 0;
  const uint8_t* s = symbols;
  for (int len = 1; len <= 16; len++) {
    t.bits[len] = counts[len - 1];
    t.mincode[len] = code;
    code += t.bits[len];
    if (code > (1 << len)) return false;
    t.maxcode[len] = t.bits[len] ? code - 1 : -1;
    for (int k = 0; k < t.bits[len]; k++) area[len * 256 + k] = *s++;
    code <<= 1;
  }
  t.maxcode[17] = 0x7FFFFFFF;
  // For n leading one-bits, the first length at which a code can match: a length up to n only when
  // its all-ones code is a code, a longer one when n ones followed by zeros is not above its codes.
  for (int n = 0; n <= 16; n++) {
    int len = 1;
    for (; len <= 16; len++) {
      int32_t pattern = len <= n ? (1 << len) - 1 : ((1 << n) - 1) << (len - n);
      if (len <= n ? t.maxcode[len] == pattern : pattern <= t.maxcode[len]) break;
    }
    t.start_len[n] = static_cast<uint8_t>(len);
  }
  t.defined = true;
  return true;
}

bool in_picture(uint32_t pos, uint32_t len, uint32_t size) { return pos >= 2 && len >= 2 && pos + len - 2 <= size; }

int jpeg_parse_dht(const uint8_t* p, uint32_t size, const jpeg_segment_table_t* t, uint8_t* scratch) {
  memset(g_dec, 0, sizeof g_dec);
  if (t->dht_count < 0 || t->dht_count > 4) return -1;
  for (int i = 0; i < t->dht_count; i++) {
    if (!in_picture(t->dht_pos[i], t->dht_len[i], size)) return -1;
    const uint8_t* s = p + t->dht_pos[i];
    uint32_t left = t->dht_len[i] - 2;
    while (left >= 17) {
      uint8_t cls = s[0] >> 4, id = s[0] & 0x0F;
      if (cls > 1 || id > 1) return -1;
      uint32_t total = 0;
      for (int k = 1; k <= 16; k++) total += s[k];
      // Counts that run past the segment fail the re-code.
      if (total > 256 || total > left - 17) return -1;
      uint8_t* area = scratch + (cls * 2 + id) * SYMBOL_AREA;
      if (!build_decoder(g_dec[cls][id], s + 1, s + 17, area)) return -1;
      s += 17 + total;
      left -= 17 + total;
    }
  }
  return 0;
}

struct scan_layout {
  uint8_t dc[3], ac[3];   // table ids of components 1-3
};

int jpeg_parse_sos(const uint8_t* p, uint32_t size, const jpeg_segment_table_t* t, scan_layout* out) {
  if (!in_picture(t->sos_pos, t->sos_len, size) || t->sos_len < 3) return -1;
  const uint8_t* s = p + t->sos_pos;
  uint32_t len = uint32_t{s[-2]} << 8 | s[-1];
  if (len != t->sos_len || s[0] != 3 || len < 2 + 1 + 6) return -1;
  for (int c = 0; c < 3; c++) {
    uint8_t sel = s[1 + 2 * c], tables = s[2 + 2 * c];
    if (sel < 1 || sel > 3) return -1;
    out->dc[sel - 1] = tables >> 4;
    out->ac[sel - 1] = tables & 0x0F;
    if (out->dc[sel - 1] > 1 || out->ac[sel - 1] > 1) return -1;
  }
  return 0;
}

bool copy_segment(ring_writer& w, uint8_t marker, const uint8_t* p, uint32_t pos, uint32_t len) {
  const uint8_t m[2] = {0xFF, marker};
  return put_bytes(w, m, 2) && put_bytes(w, p + pos - 2, len);
}

// The header of the re-coded picture: the picture's quantisation tables (one table given for all
// three components is given again as table 1), its frame header (the sampling of a re-laid-out
// picture set to luma 2x1 over chroma 1x1), its restart interval unless re-laid out, the standard
// tables, and a scan of the three components.
int jpeg_put_header(ring_writer& w, const uint8_t* p, uint32_t size, const jpeg_segment_table_t* t, bool relayout) {
  static const uint8_t SOI[2] = {0xFF, 0xD8}, DHT[4] = {0xFF, 0xC4, 0x01, 0xA2};
  static const uint8_t SOS[14] = {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00};
  if (!put_bytes(w, SOI, 2) || t->dqt_count < 1 || t->dqt_count > 3) return -1;
  for (int i = 0; i < t->dqt_count; i++)
    if (!in_picture(t->dqt_pos[i], t->dqt_len[i], size) || !copy_segment(w, 0xDB, p, t->dqt_pos[i], t->dqt_len[i]))
      return -1;
  if (t->dqt_count == 1 && t->dqt_len[0] == 67) {
    static const uint8_t again[5] = {0xFF, 0xDB, 0x00, 0x43, 0x01};
    if (!put_bytes(w, again, 5) || !put_bytes(w, p + t->dqt_pos[0] + 1, 64)) return -1;
  }
  constexpr uint32_t SOF_BYTES = 17;   // length, precision, size, count and three components
  if (!in_picture(t->sof_pos, t->sof_len, size) || t->sof_len != SOF_BYTES) return -1;
  uint8_t sof[2 + SOF_BYTES] = {0xFF, 0xC0};
  memcpy(sof + 2, p + t->sof_pos - 2, SOF_BYTES);
  if (relayout) sof[11] = 0x21, sof[14] = sof[17] = 0x11;
  if (!put_bytes(w, sof, sizeof sof)) return -1;
  if (t->dri_len && !relayout &&
      (!in_picture(t->dri_pos, t->dri_len, size) || !copy_segment(w, 0xDD, p, t->dri_pos, t->dri_len)))
    return -1;
  if (!put_bytes(w, DHT, 4)) return -1;
  for (int k : {STD_LUM_DC, STD_CHR_DC, STD_LUM_AC, STD_CHR_AC})
    if (!put_bytes(w, jpeg_std_dht[k], jpeg_std_dht_len[k])) return -1;
  return put_bytes(w, SOS, 14) ? 0 : -1;
}

int extend(uint32_t v, int size) {
  return size && v < (1u << (size - 1)) ? static_cast<int>(v) - (1 << size) + 1 : static_cast<int>(v);
}

// One block's coefficients in zig-zag order, the DC as its value (pred: the component's last).
int jpeg_decode_block(bit_reader& r, const dec_table& dc, const dec_table& ac, int& pred, int16_t* c) {
  memset(c, 0, BLOCK_BYTES);
  int s = decode(r, dc);
  if (s < 0 || s > 11) return -1;
  pred += extend(take(r, s), s);
  c[0] = static_cast<int16_t>(pred);
  for (int k = 1; k < 64;) {
    int rs = decode(r, ac);
    if (rs < 0) return -1;
    int run = rs >> 4, size = rs & 0x0F;
    if (size == 0) {
      if (run != 15) break;
      k += 16;
      continue;
    }
    if (size > 10 || k + run > 63) return -1;
    k += run;
    c[k++] = static_cast<int16_t>(extend(take(r, size), size));
  }
  return 0;
}

bool put_value(ring_writer& w, const enc_table& e, int run, int v) {
  int mag = v < 0 ? -v : v, size = mag ? 32 - __builtin_clz(static_cast<uint32_t>(mag)) : 0;
  int sym = run << 4 | size;
  if (sym > 255 || e.len[sym] == NO_SYMBOL_LEN) return false;
  return put_bits(w, e.code[sym], e.len[sym]) && put_bits(w, static_cast<uint32_t>(v < 0 ? v - 1 : v), size);
}

// One block with the standard tables (pred: the DC its difference is taken from, then this one's).
int jpeg_encode_block(ring_writer& w, const int16_t* c, const enc_table& edc, const enc_table& eac, int& pred) {
  if (!put_value(w, edc, 0, c[0] - pred)) return -1;
  pred = c[0];
  int run = 0;
  for (int k = 1; k < 64; k++) {
    if (!c[k]) {
      run++;
      continue;
    }
    for (; run > 15; run -= 16)
      if (!put_bits(w, eac.code[0xF0], eac.len[0xF0])) return -1;
    if (!put_value(w, eac, run, c[k])) return -1;
    run = 0;
  }
  return run && !put_bits(w, eac.code[0x00], eac.len[0x00]) ? -1 : 0;
}

// Past the restart marker the scan has reached: the reader starts again at the byte after it.
bool skip_restart(bit_reader& r) {
  const uint8_t* at = r.marker ? r.marker : r.pos;
  while (at + 1 < r.end && !(at[0] == 0xFF && at[1] >= 0xD0 && at[1] <= 0xD7)) at++;
  if (at + 1 >= r.end) return false;
  r.pos = at + 2;
  r.marker = nullptr;
  r.acc = 0;
  r.bits = 0;
  return true;
}

}   // namespace

void jpeg_encoder_tables_init() {
  if (g_enc_built) return;
  for (int k = 0; k < 4; k++) build_encoder(g_enc[k], jpeg_std_dht[k]);
  g_enc_built = true;
}

int jpeg_transcode(uint8_t* p, uint8_t* scratch, uint32_t scratch_size, uint32_t room, const jpeg_picture_info_t* d,
                   const jpeg_segment_table_t* t) {
  if (!p || !scratch || !d || !t) return -1;
  jpeg_encoder_tables_init();
  uint32_t size = d->size < room ? d->size : room;
  scan_layout scan{};
  if (jpeg_parse_sos(p, size, t, &scan) != 0) return -1;
  if (scratch_size < 1024 || scratch_size < RING_AT + 1024) return -1;
  if (jpeg_parse_dht(p, size, t, scratch) != 0) return -1;
  for (int c = 0; c < 3; c++)
    if (!g_dec[0][scan.dc[c]].defined || !g_dec[1][scan.ac[c]].defined) return -1;
  // The luma blocks of an MCU (then one block of each chroma component, two when re-laid out).
  uint32_t samp = uint32_t{d->h_samp} << 4 | d->v_samp;
  bool relayout = samp == 0x22 && d->chroma_samp == 0x12;
  if (!relayout && d->chroma_samp != 0x11) return -1;
  int y_blocks = samp == 0x11 ? 1 : samp == 0x21 || samp == 0x12 ? 2 : samp == 0x22 ? 4 : 0;
  if (!y_blocks) return -1;
  uint32_t mcu_w = d->h_samp == 2 ? 16 : 8, mcu_h = d->v_samp == 2 ? 16 : 8;
  uint32_t per_row = (d->width + mcu_w - 1) / mcu_w, rows = (d->height + mcu_h - 1) / mcu_h;
  if (!per_row || !rows) return -1;
  // A re-laid-out row's lower halves wait after the ring: two luma and two chroma blocks an MCU.
  uint64_t kept = relayout ? uint64_t{per_row} * 4 * BLOCK_BYTES : 0;
  if (uint64_t{RING_AT} + kept + 1024 > scratch_size) return -1;
  uint32_t ring_size = 1;
  while (uint64_t{ring_size} * 2 + RING_AT + kept <= scratch_size) ring_size *= 2;
  auto* lower = reinterpret_cast<int16_t*>(scratch + RING_AT + ring_size);
  ring_writer w{scratch + RING_AT, ring_size, ring_size - 1, 0, 0, 0, 0, false};
  if (jpeg_put_header(w, p, size, t, relayout) != 0) return -1;
  uint32_t data = t->sos_pos + t->sos_len - 2;
  bit_reader r{p, p + data, p + size, 0, 0, nullptr};
  uint32_t t_copy = ring_size / 1024;
  if (!t_copy) return -1;
  const dec_table* dc[3] = {&g_dec[0][scan.dc[0]], &g_dec[0][scan.dc[1]], &g_dec[0][scan.dc[2]]};
  const dec_table* ac[3] = {&g_dec[1][scan.ac[0]], &g_dec[1][scan.ac[1]], &g_dec[1][scan.ac[2]]};
  const enc_table* edc[3] = {&g_enc[STD_LUM_DC], &g_enc[STD_CHR_DC], &g_enc[STD_CHR_DC]};
  const enc_table* eac[3] = {&g_enc[STD_LUM_AC], &g_enc[STD_CHR_AC], &g_enc[STD_CHR_AC]};
  // An MCU's blocks: the component of each as read, and the blocks in the order they are written
  // (a re-laid-out MCU: its upper half now, its lower half at the row's end).
  static const int READ[3][8] = {{0, 1, 2}, {0, 0, 1, 2}, {0, 0, 0, 0, 1, 2}};
  static const int READ_RELAID[8] = {0, 0, 0, 0, 1, 1, 2, 2};
  static const int PUT[8] = {0, 1, 2, 3, 4, 5, 6, 7}, PUT_RELAID[8] = {0, 1, 4, 6, 2, 3, 5, 7};
  const int* read_comp = relayout ? READ_RELAID : READ[y_blocks == 4 ? 2 : y_blocks - 1];
  const int* put = relayout ? PUT_RELAID : PUT;
  int blocks = relayout ? 8 : y_blocks + 2, now = relayout ? 4 : blocks;
  uint32_t restart = t->dri_len ? d->restart_interval : 0;
  uint32_t since_restart = 0, total = rows * per_row, done = 0;
  uint8_t restart_no = 0;
  int in_pred[3] = {}, out_pred[3] = {};
  int16_t mcu[8][64];
  uint8_t* out = p;
  for (uint32_t row = 0; row < rows; row++) {
    for (uint32_t col = 0; col < per_row; col++) {
      for (int b = 0; b < blocks; b++)
        if (jpeg_decode_block(r, *dc[read_comp[b]], *ac[read_comp[b]], in_pred[read_comp[b]], mcu[b]) != 0) return -1;
      for (int b = 0; b < now; b++) {
        int c = read_comp[put[b]];
        if (jpeg_encode_block(w, mcu[put[b]], *edc[c], *eac[c], out_pred[c]) != 0) return -1;
      }
      for (int b = now; b < blocks; b++) memcpy(lower + (size_t{col} * 4 + (b - now)) * 64, mcu[put[b]], BLOCK_BYTES);
      done++;
      if (restart && ++since_restart == restart && done < total) {
        if (!skip_restart(r)) return -1;
        in_pred[0] = in_pred[1] = in_pred[2] = 0;
        if (!relayout) {
          if (!jpeg_flush_bits(w)) return -1;
          const uint8_t rst[2] = {0xFF, static_cast<uint8_t>(0xD0 + restart_no)};
          if (!put_bytes(w, rst, 2)) return -1;
          restart_no = (restart_no + 1) & 7;
          out_pred[0] = out_pred[1] = out_pred[2] = 0;
        }
        since_restart = 0;
      }
      // Copy-back behind the reader: never up to bytes not yet read.
      uint32_t read_at = static_cast<uint32_t>((r.marker ? r.marker : r.pos) - p);
      uint32_t written = static_cast<uint32_t>(out - p);
      uint32_t distance = read_at > written ? read_at - written : 0;
      if (distance > t_copy && pending(w) > t_copy) {
        uint32_t n = pending(w) < distance - t_copy ? pending(w) : distance - t_copy;
        if (written + n > room) return -1;
        copy_out(w, &out, n);
      }
    }
    if (relayout && row * 16 + 8 < d->height)
      for (uint32_t col = 0; col < per_row; col++)
        for (int b = 0; b < 4; b++)
          if (int c = read_comp[PUT_RELAID[4 + b]];
              jpeg_encode_block(w, lower + (size_t{col} * 4 + b) * 64, *edc[c], *eac[c], out_pred[c]) != 0)
            return -1;
  }
  if (!jpeg_flush_bits(w)) return -1;
  static const uint8_t EOI[2] = {0xFF, 0xD9};
  if (!put_bytes(w, EOI, 2)) return -1;
  uint32_t left = pending(w);
  if (static_cast<uint64_t>(out - p) + left > room) return -1;
  copy_out(w, &out, left);
  return static_cast<int>(out - p);
}
