// The format byte helpers: stream values, bounded memory values, ring transfers, the memory reader,
// TIFF entries and the EXIF date text.
#include "fmt_bytes.h"

#include <cstdio>
#include <cstring>

#include "src/drivers/soc/rtc.h"
#include "src/system/printk.h"

namespace {

// Messages print addresses with %x, which takes an unsigned int, so only the low 32 bits of a
// pointer are shown.
unsigned lo(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

// Builds the value first byte first: bytes 12 34 with n = 2 give 0x1234, where read_le gives
// 0x3412. n stays at 4 or less, because a fifth byte would push the first one out of the 32-bit
// result.
uint32_t read_n(fmt_stream_t s, fmt_handle_t h, int n) {
  uint8_t b[8] = {};
  s->read(h, n, b);
  uint32_t v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | b[i];
  return v;
}
uint32_t read_le(fmt_stream_t s, fmt_handle_t h, int n) {
  uint8_t b[8] = {};
  s->read(h, n, b);
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = v << 8 | b[i];
  return v;
}
int write_bytes(fmt_stream_t s, fmt_handle_t h, const uint8_t* b, int n) { return s->write(h, n, b); }
// Keeps the low n bytes of v and drops the rest: 0x1234 with n = 2 is shifted by 8, then 0, giving
// 12 34. n must not exceed 4, since shifting a 32-bit value by 32 or more is undefined; the 64-bit
// putters therefore fill only half of their buffer through here.
void be(uint8_t* b, uint32_t v, int n) {
  for (int i = 0; i < n; i++) b[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}
void le(uint8_t* b, uint32_t v, int n) {
  for (int i = 0; i < n; i++) b[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The limit itself counts as outside. An area filled exactly to its end therefore refuses the next
// store, even one of zero bytes.
bool outside(const void* p, const void* base, const void* limit) {
  auto* q = static_cast<const uint8_t*>(p);
  return q < static_cast<const uint8_t*>(base) || q >= static_cast<const uint8_t*>(limit);
}

// Stores the first bytes of b (as many as fit before the limit) and advances the cursor.
int mem_store(const char* who, uint8_t** cur, const uint8_t* base, const uint8_t* limit, const uint8_t* b, uint32_t n) {
  if (outside(*cur, base, limit)) {
    printk("%s: ptr %x out of (%x, %x)", who, lo(*cur), lo(base), lo(limit));
    return -1;
  }
  // The check above leaves at least one byte of room, so the subtraction cannot go negative and
  // wrap.
  uint32_t room = static_cast<uint32_t>(limit - *cur);
  uint32_t k = n < room ? n : room;
  if (k) memcpy(*cur, b, k);
  *cur += k;
  return static_cast<int>(k);
}

// The value is laid out in file order before the store cuts it, so a cut keeps the leading file
// bytes. With two bytes of room, 0x11223344 leaves 11 22 in big-endian order and 44 33 in
// little-endian order.
int mem_value(const char* who, uint8_t** cur, const uint8_t* base, const uint8_t* limit, uint32_t v, int n, bool big) {
  uint8_t b[4];
  if (big)
    be(b, v, n);
  else
    le(b, v, n);
  return mem_store(who, cur, base, limit, b, static_cast<uint32_t>(n));
}

// put32 moves the cursor, so the second word lands right behind the first. The caller picks which
// half comes first, and that decides the byte order of the 64-bit value.
int mem_pair(int (*put32)(uint8_t**, const uint8_t*, const uint8_t*, uint32_t), uint8_t** cur, const uint8_t* base,
             const uint8_t* limit, uint32_t first, uint32_t second) {
  int a = put32(cur, base, limit, first);
  if (a < 0) return -1;
  int b = put32(cur, base, limit, second);
  // When the first word ends at the limit, the second store prints its message and answers -1, but
  // the bytes already stored still count. Four bytes of room give 4, and six give 4 + 2 = 6.
  return b < 0 ? a : a + b;
}

}   // namespace

// ---- stream values ----

uint32_t get_byte(fmt_stream_t s, fmt_handle_t h) { return read_n(s, h, 1); }
uint32_t get_le16(fmt_stream_t s, fmt_handle_t h) { return read_le(s, h, 2); }
uint32_t get_le32(fmt_stream_t s, fmt_handle_t h) { return read_le(s, h, 4); }
uint32_t get_le64(fmt_stream_t s, fmt_handle_t h) {
  uint32_t v = read_le(s, h, 4);
  // The high word comes second in little-endian order. It is read only to move the stream past all
  // eight bytes.
  read_le(s, h, 4);
  return v;
}
uint32_t get_be16(fmt_stream_t s, fmt_handle_t h) { return read_n(s, h, 2); }
uint32_t get_be32(fmt_stream_t s, fmt_handle_t h) { return read_n(s, h, 4); }
uint32_t get_be64(fmt_stream_t s, fmt_handle_t h) {
  // Here the high word comes first and is dropped, so the next read returns the low one.
  read_n(s, h, 4);
  return read_n(s, h, 4);
}

int put_byte(fmt_stream_t s, fmt_handle_t h, uint32_t v) {
  uint8_t b = static_cast<uint8_t>(v);
  return write_bytes(s, h, &b, 1);
}
int put_le16(fmt_stream_t s, fmt_handle_t h, uint32_t v) {
  uint8_t b[2];
  le(b, v, 2);
  return write_bytes(s, h, b, 2);
}
int put_le32(fmt_stream_t s, fmt_handle_t h, uint32_t v) {
  uint8_t b[4];
  le(b, v, 4);
  return write_bytes(s, h, b, 4);
}
int put_le64(fmt_stream_t s, fmt_handle_t h, uint32_t v) {
  uint8_t b[8] = {};
  le(b, v, 4);
  return write_bytes(s, h, b, 8);
}
int put_be16(fmt_stream_t s, fmt_handle_t h, uint32_t v) {
  uint8_t b[2];
  be(b, v, 2);
  return write_bytes(s, h, b, 2);
}
int put_be32(fmt_stream_t s, fmt_handle_t h, uint32_t v) {
  uint8_t b[4];
  be(b, v, 4);
  return write_bytes(s, h, b, 4);
}
int put_be64(fmt_stream_t s, fmt_handle_t h, uint32_t v) {
  uint8_t b[8] = {};
  // The low word belongs in the last four bytes; the zeros in front of it are the high word.
  be(b + 4, v, 4);
  return write_bytes(s, h, b, 8);
}

int put_padding(fmt_stream_t s, fmt_handle_t h, uint32_t n) {
  static const uint8_t zeros[512] = {};
  int written = 0;
  // The loop leaves 1 to 512 bytes for the final write: 1300 goes out as 512, 512 and 276. With n
  // = 0 the final write is still made, with a length of zero.
  while (n > 512) {
    int r = s->write(h, 512, zeros);
    // A failed write is left out of the sum and does not stop the loop, so a result below n is the
    // only sign of trouble.
    if (r > 0) written += r;
    n -= 512;
  }
  int r = s->write(h, static_cast<int32_t>(n), zeros);
  if (r > 0) written += r;
  return written;
}

uint32_t fmt_bswap32(uint32_t v) { return v >> 24 | (v >> 8 & 0xff00u) | (v << 8 & 0xff0000u) | v << 24; }

// ---- memory values ----

int memput_byte(uint8_t** cur, const uint8_t* base, const uint8_t* limit, uint32_t v) {
  uint8_t b = static_cast<uint8_t>(v);
  return mem_store("memput_byte", cur, base, limit, &b, 1);
}
int memput_le16(uint8_t** cur, const uint8_t* base, const uint8_t* limit, uint32_t v) {
  return mem_value("memput_le16", cur, base, limit, v, 2, false);
}
int memput_le32(uint8_t** cur, const uint8_t* base, const uint8_t* limit, uint32_t v) {
  return mem_value("memput_le32", cur, base, limit, v, 4, false);
}
int memput_be16(uint8_t** cur, const uint8_t* base, const uint8_t* limit, uint32_t v) {
  return mem_value("memput_be16", cur, base, limit, v, 2, true);
}
int memput_be32(uint8_t** cur, const uint8_t* base, const uint8_t* limit, uint32_t v) {
  return mem_value("memput_be32", cur, base, limit, v, 4, true);
}
// The 64-bit forms: two 32-bit stores, the 32-bit value with four zero bytes on its high side.
int memput_le64(uint8_t** cur, const uint8_t* base, const uint8_t* limit, uint32_t v) {
  return mem_pair(memput_le32, cur, base, limit, v, 0);
}
int memput_be64(uint8_t** cur, const uint8_t* base, const uint8_t* limit, uint32_t v) {
  return mem_pair(memput_be32, cur, base, limit, 0, v);
}
int memput_bytes(uint8_t** cur, const uint8_t* base, const uint8_t* limit, uint32_t n, const void* src) {
  return mem_store("memput_be32", cur, base, limit, static_cast<const uint8_t*>(src), n);
}
// Follows the same bounds and cut rules as mem_store, but fills in place, so no source block of n
// zeros is needed.
int memput_padding(uint8_t** cur, const uint8_t* base, const uint8_t* limit, uint32_t n) {
  if (outside(*cur, base, limit)) {
    printk("memput_padding: ptr %x out of (%x, %x)", lo(*cur), lo(base), lo(limit));
    return -1;
  }
  uint32_t room = static_cast<uint32_t>(limit - *cur);
  uint32_t k = n < room ? n : room;
  memset(*cur, 0, k);
  *cur += k;
  return static_cast<int>(k);
}

// ---- ring transfers ----

int fmt_write_stream(fmt_stream_t s, fmt_handle_t h, uint32_t n, const uint8_t* p, const uint8_t* base,
                     const uint8_t* limit) {
  if (outside(p, base, limit)) {
    printk("FMT: ptr %x out of (%x, %x)", lo(p), lo(base), lo(limit));
    return -1;
  }
  // Bytes left before the wrap. In a ring of 100 with p at offset 90, a write of 30 goes out as 10
  // bytes from p and then 20 from base.
  uint32_t to_end = static_cast<uint32_t>(limit - p);
  if (n <= to_end) {
    int r = s->write(h, static_cast<int32_t>(n), p);
    if (r != static_cast<int>(n)) {
      printk("fmt_write_stream(): detect writing error, size %x, r %x", n, r);
      return -1;
    }
    return 0;
  }
  int r = s->write(h, static_cast<int32_t>(to_end), p);
  if (r != static_cast<int>(to_end)) {
    printk("fmt_write_stream(): Detect writing error, size %x, r %x", to_end, r);
    return -1;
  }
  uint32_t rest = n - to_end;
  // The second part starts at base, so capping it at the ring length keeps the stream from reading
  // memory beyond the limit.
  if (rest > static_cast<uint32_t>(limit - base)) rest = static_cast<uint32_t>(limit - base);
  r = s->write(h, static_cast<int32_t>(rest), base);
  if (r != static_cast<int>(rest)) {
    printk("fmt_write_stream(): Detect writing error, size %x, r %x", rest, r);
    return -1;
  }
  return 0;
}

intptr_t fmt_read_stream(fmt_stream_t s, fmt_handle_t h, uint32_t n, uint8_t* p, uint8_t* base, uint8_t* limit) {
  if (outside(p, base, limit)) {
    printk("FMT: ptr %x out of (%x, %x)", lo(p), lo(base), lo(limit));
    return -1;
  }
  // A transfer longer than the ring would overwrite what it just read: never more than the ring.
  uint32_t ring = static_cast<uint32_t>(limit - base);
  if (n > ring) n = ring;
  uint32_t to_end = static_cast<uint32_t>(limit - p);
  uint8_t* q;
  if (n <= to_end) {
    int r = s->read(h, static_cast<int32_t>(n), p);
    if (r != static_cast<int>(n)) {
      printk("fmt_read_stream(): Detect reading error, size %x, r %x", n, r);
      return 0;
    }
    q = p + n;
  } else {
    int r = s->read(h, static_cast<int32_t>(to_end), p);
    if (r != static_cast<int>(to_end)) {
      printk("fmt_read_stream(): Detect reading error, size %x, r %x", to_end, r);
      return 0;
    }
    r = s->read(h, static_cast<int32_t>(n - to_end), base);
    if (r != static_cast<int>(n - to_end)) {
      printk("fmt_read_stream(): Detect reading error, size %x, r %x", n - to_end, r);
      return 0;
    }
    // After a wrap the new position is the length of the second part: 30 bytes from offset 90 in a
    // ring of 100 end at offset 20. A full-ring read comes back to p.
    q = base + (n - to_end);
  }
  // The end of the ring and its start are the same place, but outside() refuses the limit. Without
  // this step the next transfer from the returned position would answer -1.
  if (q == limit) q = base;
  return reinterpret_cast<intptr_t>(q);
}

intptr_t fmt_ring_advance(uint32_t n, const uint8_t* p, const uint8_t* base, const uint8_t* limit) {
  if (outside(p, base, limit)) {
    printk("FMT: ptr %x out of (%x, %x)", lo(p), lo(base), lo(limit));
    return -1;
  }
  uint64_t ring = static_cast<uint64_t>(limit - base);
  // The 64-bit sum cannot overflow for a large n, and the ring is not empty once p has passed the
  // check, so the division is valid. Offset 90 plus 30 in a ring of 100 gives 20.
  uint64_t off = (static_cast<uint64_t>(p - base) + n) % ring;
  return reinterpret_cast<intptr_t>(base + off);
}

intptr_t fmt_ring_back(uint32_t n, const uint8_t* p, const uint8_t* base, const uint8_t* limit) {
  if (outside(p, base, limit)) {
    printk("FMT: ptr %x out of (%x, %x)", lo(p), lo(base), lo(limit));
    return -1;
  }
  uint64_t ring = static_cast<uint64_t>(limit - base);
  // One ring length is added before subtracting because the numbers are unsigned and must not go
  // below zero. Offset 10 back by 30 in a ring of 100 is 10 + 100 - 30 = 80.
  uint64_t off = (static_cast<uint64_t>(p - base) + ring - n % ring) % ring;
  return reinterpret_cast<intptr_t>(base + off);
}

intptr_t fmt_ring_copy_in(const void* src, uint32_t n, uint8_t* p, uint8_t* base, uint8_t* limit) {
  if (outside(p, base, limit)) {
    printk("FMT: ptr %x out of (%x, %x)", lo(p), lo(base), lo(limit));
    return -1;
  }
  uint32_t ring = static_cast<uint32_t>(limit - base);
  // Only the first ring length of src is copied when n is larger, so the second memcpy cannot run
  // past p.
  if (n > ring) n = ring;
  auto* s = static_cast<const uint8_t*>(src);
  uint32_t to_end = static_cast<uint32_t>(limit - p);
  uint8_t* q;
  if (n > to_end) {
    memcpy(p, s, to_end);
    memcpy(base, s + to_end, n - to_end);
    q = base + (n - to_end);
  } else {
    memcpy(p, s, n);
    q = p + n;
  }
  if (q == limit) q = base;
  return reinterpret_cast<intptr_t>(q);
}

// ---- memory reader ----

int mreader_read(fmt_mem_reader* r, uint32_t n, void* dst) {
  auto* d = static_cast<uint8_t*>(dst);
  // A reference to the caller's own pointer: each step below moves the cursor the caller sees, and
  // readers sharing that pointer move together.
  const uint8_t*& cur = *r->cur;
  if (!r->window) {
    // A cursor at or past the limit gives a count of 0 here, not the -1 that the memory stores
    // answer.
    uint32_t room = cur < r->limit ? static_cast<uint32_t>(r->limit - cur) : 0;
    uint32_t k = n < room ? n : room;
    if (k) memcpy(d, cur, k);
    cur += k;
    return static_cast<int>(k);
  }
  // The window reads the file: cur, base and limit are positions in it, counted from a null base.
  uint32_t copied = 0;
  while (copied < n && cur < r->limit) {
    uintptr_t pos = reinterpret_cast<uintptr_t>(cur) - reinterpret_cast<uintptr_t>(r->base);
    // Rounds down to a 256-byte block: position 700 falls in the block at 512, and its byte is
    // window[188].
    uintptr_t block = pos & ~uintptr_t{255};
    const uint8_t* start = r->base + block;
    if (!r->win_start || start != r->win_start) {
      // The stream's position is saved and put back around the block read, so filling the window
      // does not disturb other reading through the same handle.
      int64_t keep = r->s->getpos(r->h);
      r->s->seek(r->h, static_cast<int64_t>(block), 0);
      int got = r->s->read(r->h, 256, r->window);
      r->s->seek(r->h, keep, 0);
      if (got <= 0) return got;
      // A short block is padded with zeros so that bytes of the previously loaded block do not
      // remain behind it.
      if (got < 256) memset(r->window + got, 0, static_cast<size_t>(256 - got));
      r->win_start = start;
      // win_end is the last byte of the block, inclusive, unlike limit, which is one past the end.
      r->win_end = start + 255;
    }
    d[copied++] = r->window[pos - block];
    cur++;
  }
  return static_cast<int>(copied);
}

int mreader_write(fmt_mem_reader* r, uint32_t n, const void* src) {
  // The const is cast away and the bytes go to the address in the cursor, without regard to
  // window. The reader must therefore stand over real, writable memory, not over a file position.
  uint8_t*& cur = *const_cast<uint8_t**>(r->cur);
  if (outside(cur, r->base, r->limit)) {
    printk("memput_be32: ptr %x out of (%x, %x)", lo(cur), lo(r->base), lo(r->limit));
    return -1;
  }
  uint32_t room = static_cast<uint32_t>(r->limit - cur);
  uint32_t k = n < room ? n : room;
  memcpy(cur, src, k);
  cur += k;
  return static_cast<int>(k);
}

// The target is clamped to the range from base to limit and the answer is 0 even then, so a caller
// learns of a cut seek only from mreader_getpos.
int mreader_seek(fmt_mem_reader* r, int64_t offset, int whence) {
  intptr_t base = reinterpret_cast<intptr_t>(r->base), limit = reinterpret_cast<intptr_t>(r->limit);
  intptr_t cur = reinterpret_cast<intptr_t>(*r->cur);
  intptr_t t;
  switch (whence) {
    case 0: t = base + static_cast<intptr_t>(offset); break;
    case 1: t = cur + static_cast<intptr_t>(offset); break;
    // From the end, the offset is subtracted: 8 means eight bytes before the limit, and a negative
    // offset is clamped to the limit.
    case 2: t = limit - static_cast<intptr_t>(offset); break;
    default: t = -1; break;
  }
  if (t > limit) t = limit;
  if (t < base) t = base;
  *r->cur = reinterpret_cast<const uint8_t*>(t);
  return 0;
}

// The same subtraction serves memory and files, since a file position is kept as a pointer counted
// from base.
int64_t mreader_getpos(const fmt_mem_reader* r) { return *r->cur - r->base; }
int64_t mreader_getlength(const fmt_mem_reader* r) { return r->limit - r->base; }

namespace {
// The count read is not passed on, and bytes past the end stay zero. If only 12 34 remain, a
// 4-byte read gives 0x12340000 in big-endian order and 0x3412 in little-endian order.
uint32_t mget(fmt_mem_reader* r, int n, bool big) {
  uint8_t b[4] = {};
  mreader_read(r, static_cast<uint32_t>(n), b);
  uint32_t v = 0;
  if (big)
    for (int i = 0; i < n; i++) v = v << 8 | b[i];
  else
    for (int i = n - 1; i >= 0; i--) v = v << 8 | b[i];
  return v;
}
}   // namespace

uint32_t mget_byte(fmt_mem_reader* r) { return mget(r, 1, true); }
uint32_t mget_le16(fmt_mem_reader* r) { return mget(r, 2, false); }
uint32_t mget_le32(fmt_mem_reader* r) { return mget(r, 4, false); }
uint32_t mget_le64(fmt_mem_reader* r) {
  uint32_t v = mget(r, 4, false);
  mget(r, 4, false);
  return v;
}
uint32_t mget_be16(fmt_mem_reader* r) { return mget(r, 2, true); }
uint32_t mget_be32(fmt_mem_reader* r) { return mget(r, 4, true); }
uint32_t mget_be64(fmt_mem_reader* r) {
  mget(r, 4, true);
  return mget(r, 4, true);
}

// ---- TIFF ----

namespace {
// The byte order of the TIFF file in hand: one global, set at the start of each read or write.
struct tiff_order_t {
  int (*memput16)(uint8_t**, const uint8_t*, const uint8_t*, uint32_t);
  int (*memput32)(uint8_t**, const uint8_t*, const uint8_t*, uint32_t);
  int (*put16)(fmt_stream_t, fmt_handle_t, uint32_t);
  int (*put32)(fmt_stream_t, fmt_handle_t, uint32_t);
  uint32_t (*get16)(fmt_mem_reader*);
  uint32_t (*get32)(fmt_mem_reader*);
};
constexpr tiff_order_t tiff_mm = {memput_be16, memput_be32, put_be16, put_be32, mget_be16, mget_be32};
constexpr tiff_order_t tiff_ii = {memput_le16, memput_le32, put_le16, put_le32, mget_le16, mget_le32};
// Big-endian order applies until a header is read or tiff_set_byte_order is called.
const tiff_order_t* g_tiff = &tiff_mm;
}   // namespace

// Call this before writing a file's first TIFF value. tiff_get_header changes the same global, so
// reading one file's header between writes to another changes the order of the remaining values.
void tiff_set_byte_order(bool big_endian) { g_tiff = big_endian ? &tiff_mm : &tiff_ii; }
int tiff_memput16(uint8_t** cur, const uint8_t* base, const uint8_t* limit, uint32_t v) {
  return g_tiff->memput16(cur, base, limit, v);
}
int tiff_memput32(uint8_t** cur, const uint8_t* base, const uint8_t* limit, uint32_t v) {
  return g_tiff->memput32(cur, base, limit, v);
}

int tiff_get_header(fmt_mem_reader* r) {
  // Both letters of a mark are equal, so it reads the same in either byte order and can be fetched
  // before the order is known.
  uint32_t mark = mget_be16(r);
  g_tiff = mark == 0x4D4D ? &tiff_mm : &tiff_ii;
  // The order must be chosen first, because 42 is stored in it: 00 2A after "MM", 2A 00 after
  // "II". On success the cursor is left at the 32-bit offset of the first directory.
  if (g_tiff->get16(r) != 42) return -1;
  return mark == 0x4D4D ? 0 : 1;
}

int tiff_get_ifd_entry(fmt_mem_reader* r, uint32_t* tag, uint32_t* type, uint32_t* count, uint32_t* value) {
  *tag = g_tiff->get16(r);
  *type = g_tiff->get16(r);
  *count = g_tiff->get32(r);
  // Type 1 holds single bytes, which have no byte order, so they are read big-endian for any file
  // and the first byte ends up on top.
  if (*type == 1) {
    *value = mget_be32(r);
  } else if (*type == 3) {
    uint32_t first = g_tiff->get16(r);
    // The second half is read even when count is 1, so the entry always takes its full 12 bytes
    // from the reader. Two values of 8 come back as 0x00080008.
    uint32_t second = g_tiff->get16(r);
    *value = *count == 1 ? first : (first << 16 | (second & 0xffff));
  } else {
    *value = g_tiff->get32(r);
  }
  return 0;
}

int tiff_memput_ifd_entry(uint8_t** cur, const uint8_t* base, const uint8_t* limit, uint32_t tag, uint32_t type,
                          uint32_t count, uint32_t value) {
  int n = g_tiff->memput16(cur, base, limit, tag);
  n += g_tiff->memput16(cur, base, limit, type);
  n += g_tiff->memput32(cur, base, limit, count);
  // Byte data keeps its sequence whatever the file's order: 0x30323330 is stored as 30 32 33 30 in
  // both.
  if (type == 1 || type == 7) {
    n += memput_be32(cur, base, limit, value);
  } else if (type == 3) {
    // A short sits at the start of the 4-byte field, followed by padding. Stored as 32 bits in an
    // "MM" file, 8 would become 00 00 00 08, and its first short would read as 0.
    n += g_tiff->memput16(cur, base, limit, value);
    n += g_tiff->memput16(cur, base, limit, 0);
  } else {
    n += g_tiff->memput32(cur, base, limit, value);
  }
  return n;
}

int tiff_memput_ifd_entry_2s(uint8_t** cur, const uint8_t* base, const uint8_t* limit, uint32_t tag, uint32_t type,
                             uint32_t count, uint32_t first, uint32_t second) {
  int n = g_tiff->memput16(cur, base, limit, tag);
  n += g_tiff->memput16(cur, base, limit, type);
  n += g_tiff->memput32(cur, base, limit, count);
  // Two shorts fill the value field exactly. With type 3 and count 2, tiff_get_ifd_entry returns
  // them as first << 16 | second.
  n += g_tiff->memput16(cur, base, limit, first);
  n += g_tiff->memput16(cur, base, limit, second);
  return n;
}

int tiff_memput_ifd_entry_ofs(uint8_t** cur, const uint8_t* base, const uint8_t* limit, uint32_t tag, uint32_t count,
                              uint32_t value) {
  int n = g_tiff->memput16(cur, base, limit, tag);
  // The type is fixed at 3, yet the value goes out as 32 bits. Three or more shorts need at least
  // 6 bytes and do not fit the field, so it carries their offset, which tiff_memput_ifd_entry
  // would cut to 16 bits for this type.
  n += g_tiff->memput16(cur, base, limit, 3);
  n += g_tiff->memput32(cur, base, limit, count);
  n += g_tiff->memput32(cur, base, limit, value);
  return n;
}

int fmt_exif_date_text(char* buf) {
  calendar_time t{};
  __rtc_get_time(&t);
  char text[48];
  // The remainders keep each number within its column width, and mon counts from 0, so January
  // prints as 01. The text is then 19 characters plus the terminator, the 20 bytes copied below.
  snprintf(text, sizeof text, "%.4d:%.2d:%.2d %.2d:%.2d:%.2d", static_cast<int>(t.year % 10000),
           static_cast<int>(t.mon + 1) % 100, static_cast<int>(t.mday) % 100, static_cast<int>(t.hour) % 100,
           static_cast<int>(t.min) % 100, static_cast<int>(t.sec) % 100);
  memcpy(buf, text, 20);
  // Ends the text within the caller's 20 bytes even if a field came out wider than its column.
  buf[19] = 0;
  return 0;
}
