// The byte helpers every format reads and writes its container through: fixed-width values on a
// stream (get_/put_), into a bounded memory area (memput_), from a memory reader (mget_); bulk
// transfers between a stream and a bit-stream ring shared with the DSP, with wrap-around; TIFF
// directory entries in the file's byte order; and the EXIF date text.
#pragma once

#include <cstdint>

#include "src/mw/mw.h"

using fmt_stream_t = const mw_stream_ops_t*;
using fmt_handle_t = mw_stream_ctx_t*;

// Stream values. Getters do not check the count (a failed read gives an undefined value); the
// 64-bit forms return the low 32 bits. Putters answer the byte count the stream reported.
uint32_t get_byte(fmt_stream_t s, fmt_handle_t h);
uint32_t get_le16(fmt_stream_t s, fmt_handle_t h);
uint32_t get_le32(fmt_stream_t s, fmt_handle_t h);
uint32_t get_le64(fmt_stream_t s, fmt_handle_t h);
uint32_t get_be16(fmt_stream_t s, fmt_handle_t h);
uint32_t get_be32(fmt_stream_t s, fmt_handle_t h);
uint32_t get_be64(fmt_stream_t s, fmt_handle_t h);
int put_byte(fmt_stream_t s, fmt_handle_t h, uint32_t v);
int put_le16(fmt_stream_t s, fmt_handle_t h, uint32_t v);
int put_le32(fmt_stream_t s, fmt_handle_t h, uint32_t v);
int put_le64(fmt_stream_t s, fmt_handle_t h, uint32_t v);
int put_be16(fmt_stream_t s, fmt_handle_t h, uint32_t v);
int put_be32(fmt_stream_t s, fmt_handle_t h, uint32_t v);
int put_be64(fmt_stream_t s, fmt_handle_t h, uint32_t v);
// n zero bytes, in writes of at most 512. Answers the bytes the stream took: a caller that must
// know the padding is on the card compares it with n.
int put_padding(fmt_stream_t s, fmt_handle_t h, uint32_t n);
uint32_t fmt_bswap32(uint32_t v);

// Memory values at a cursor inside [base, limit): the value is cut at the limit; the answer is the
// bytes stored, or -1 (with the function's message) when the cursor is outside.
int memput_byte(uint8_t** cur, const uint8_t* base, const uint8_t* limit, uint32_t v);
int memput_le16(uint8_t** cur, const uint8_t* base, const uint8_t* limit, uint32_t v);
int memput_le32(uint8_t** cur, const uint8_t* base, const uint8_t* limit, uint32_t v);
int memput_le64(uint8_t** cur, const uint8_t* base, const uint8_t* limit, uint32_t v);
int memput_be16(uint8_t** cur, const uint8_t* base, const uint8_t* limit, uint32_t v);
int memput_be32(uint8_t** cur, const uint8_t* base, const uint8_t* limit, uint32_t v);
int memput_be64(uint8_t** cur, const uint8_t* base, const uint8_t* limit, uint32_t v);
int memput_bytes(uint8_t** cur, const uint8_t* base, const uint8_t* limit, uint32_t n, const void* src);
int memput_padding(uint8_t** cur, const uint8_t* base, const uint8_t* limit, uint32_t n);

// Ring transfers over [base, limit) in host memory.
int fmt_write_stream(fmt_stream_t s, fmt_handle_t h, uint32_t n, const uint8_t* p, const uint8_t* base,
                     const uint8_t* limit);
// The new write position, 0 after a short read, -1 for a position outside the ring.
intptr_t fmt_read_stream(fmt_stream_t s, fmt_handle_t h, uint32_t n, uint8_t* p, uint8_t* base, uint8_t* limit);
intptr_t fmt_ring_advance(uint32_t n, const uint8_t* p, const uint8_t* base, const uint8_t* limit);
intptr_t fmt_ring_back(uint32_t n, const uint8_t* p, const uint8_t* base, const uint8_t* limit);
intptr_t fmt_ring_copy_in(const void* src, uint32_t n, uint8_t* p, uint8_t* base, uint8_t* limit);

// Memory reader: memory between base and limit, or a file through a 256-byte window.
struct fmt_mem_reader {
  const uint8_t** cur;
  const uint8_t* base;
  const uint8_t* limit;
  uint8_t* window;   // 256 bytes, or null to read memory
  const uint8_t* win_start;
  const uint8_t* win_end;
  fmt_stream_t s;
  fmt_handle_t h;
};
int mreader_read(fmt_mem_reader* r, uint32_t n, void* dst);
int mreader_write(fmt_mem_reader* r, uint32_t n, const void* src);
int mreader_seek(fmt_mem_reader* r, int64_t offset, int whence);
int64_t mreader_getpos(const fmt_mem_reader* r);
int64_t mreader_getlength(const fmt_mem_reader* r);
uint32_t mget_byte(fmt_mem_reader* r);
uint32_t mget_le16(fmt_mem_reader* r);
uint32_t mget_le32(fmt_mem_reader* r);
uint32_t mget_le64(fmt_mem_reader* r);
uint32_t mget_be16(fmt_mem_reader* r);
uint32_t mget_be32(fmt_mem_reader* r);
uint32_t mget_be64(fmt_mem_reader* r);

// TIFF: the byte order of the file being read or written is one global, set per file.
int tiff_get_header(fmt_mem_reader* r);   // 0 "MM", 1 "II", -1
int tiff_get_ifd_entry(fmt_mem_reader* r, uint32_t* tag, uint32_t* type, uint32_t* count, uint32_t* value);
void tiff_set_byte_order(bool big_endian);
// 16 and 32 bits at a cursor in the file's byte order.
int tiff_memput16(uint8_t** cur, const uint8_t* base, const uint8_t* limit, uint32_t v);
int tiff_memput32(uint8_t** cur, const uint8_t* base, const uint8_t* limit, uint32_t v);
int tiff_memput_ifd_entry(uint8_t** cur, const uint8_t* base, const uint8_t* limit, uint32_t tag, uint32_t type,
                          uint32_t count, uint32_t value);
int tiff_memput_ifd_entry_2s(uint8_t** cur, const uint8_t* base, const uint8_t* limit, uint32_t tag, uint32_t type,
                             uint32_t count, uint32_t first, uint32_t second);
int tiff_memput_ifd_entry_ofs(uint8_t** cur, const uint8_t* base, const uint8_t* limit, uint32_t tag, uint32_t count,
                              uint32_t value);
// "YYYY:MM:DD hh:mm:ss" of the calendar's current time; buf holds 20 bytes.
int fmt_exif_date_text(char* buf);
