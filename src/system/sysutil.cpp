// Small utilities. The CRC tables are made at compile time.
#include "sysutil.h"

#include <array>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bootparam.h"
#include "io.h"
#include "printk.h"

namespace {

constexpr uint32_t CRC32_POLY = 0xedb88320u;

// The standard table and seven more for eight bytes at a time: table k is the CRC of a byte followed by
// k zero bytes, so a little-endian word's eight bytes are looked up at once, each in the table of the
// bytes that follow it.
constexpr std::array<std::array<uint32_t, 256>, 8> make_crc_tables() {
  std::array<std::array<uint32_t, 256>, 8> t{};
  for (uint32_t n = 0; n < 256; n++) {
    uint32_t c = n;
    for (int k = 0; k < 8; k++) c = (c & 1) ? CRC32_POLY ^ (c >> 1) : c >> 1;
    t[0][n] = c;
  }
  for (uint32_t n = 0; n < 256; n++)
    for (int k = 1; k < 8; k++) t[k][n] = t[0][t[k - 1][n] & 0xff] ^ (t[k - 1][n] >> 8);
  return t;
}
constexpr std::array<std::array<uint32_t, 256>, 8> crc_tables = make_crc_tables();

}   // namespace

uint32_t crc32_init() { return 0xffffffffu; }

uint32_t crc32_update(const void* buf, size_t len, uint32_t crc) {
  static_assert(std::endian::native == std::endian::little);
  const auto& t = crc_tables;
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  for (; len >= 8; p += 8, len -= 8) {
    uint32_t lo, hi;
    memcpy(&lo, p, 4);
    memcpy(&hi, p + 4, 4);
    lo ^= crc;
    crc = t[7][lo & 0xff] ^ t[6][lo >> 8 & 0xff] ^ t[5][lo >> 16 & 0xff] ^ t[4][lo >> 24] ^ t[3][hi & 0xff] ^
          t[2][hi >> 8 & 0xff] ^ t[1][hi >> 16 & 0xff] ^ t[0][hi >> 24];
  }
  for (; len; p++, len--) crc = t[0][(crc ^ *p) & 0xff] ^ (crc >> 8);
  return crc;
}

uint32_t crc32_final(uint32_t crc) { return ~crc; }

uint32_t crc32(const void* buf, size_t len) { return crc32_final(crc32_update(buf, len, crc32_init())); }

int str_to_u32(const char* text, uint32_t* value) {
  *value = static_cast<uint32_t>(strtoul(text ? text : "", nullptr, 0));
  return 0;
}

int str_to_u32_whole(const char* text, uint32_t* value, int base) {
  if (!text || !isdigit(static_cast<unsigned char>(text[0]))) return -1;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(text, &end, base);
  if (*end || errno || v > UINT32_MAX) return -1;
  *value = static_cast<uint32_t>(v);
  return 0;
}

int str_to_long_whole(const char* text, long* value, int base) {
  if (!text) return -1;
  // strtol itself would pass over leading spaces and take a sign before them.
  const char* digits = text + (text[0] == '-' || text[0] == '+');
  if (!isdigit(static_cast<unsigned char>(digits[0]))) return -1;
  char* end = nullptr;
  errno = 0;
  long v = strtol(text, &end, base);
  if (*end || errno) return -1;
  *value = v;
  return 0;
}

int count_diff_bytes(const void* a, const void* b, size_t len) {
  const uint8_t* pa = static_cast<const uint8_t*>(a);
  const uint8_t* pb = static_cast<const uint8_t*>(b);
  int n = 0;
  for (size_t i = 0; i < len; i++) n += pa[i] != pb[i];
  if (n) printk("(data error byte counts %d)", n);
  return n;
}

int compare_dump(const void* src, const void* dst, size_t len) {
  const uint8_t* s = static_cast<const uint8_t*>(src);
  const uint8_t* d = static_cast<const uint8_t*>(dst);
  // The neighbours of the first and last byte are the byte itself: nothing outside the buffers is read.
  auto at = [len](const uint8_t* p, size_t i, int step) {
    if (step < 0) return i ? p[i - 1] : p[i];
    return i + 1 < len ? p[i + 1] : p[i];
  };
  int n = 0;
  for (size_t i = 0; i < len; i++) {
    if (s[i] == d[i]) continue;
    n++;
    printk("\nsrc 0x%.2x: 0x%.2x [0x%.2x] 0x%.2x", static_cast<unsigned>(i), at(s, i, -1), s[i], at(s, i, 1));
    printk("dst 0x%.2x: 0x%.2x [0x%.2x] 0x%.2x", static_cast<unsigned>(i), at(d, i, -1), d[i], at(d, i, 1));
  }
  if (n) printk("(data error byte counts %d)", n);
  return n;
}

int count_zero_bits(const uint32_t* words, uint32_t bits) {
  uint32_t zeros = 0;
  for (uint32_t i = 0; i < bits; i++)
    if (!((words[i / 32] >> (i % 32)) & 1)) zeros++;
  return static_cast<int>(zeros & 0xff);
}

void get_time_start(SYSTIM* start) {
  ER er = get_tim(start);
  if (er != E_OK) printk("get_time_start: get_tim failed (%d)", er);
}

uint32_t get_time_end(const SYSTIM* start, SYSTIM* end) {
  ER er = get_tim(end);
  if (er != E_OK) printk("get_time_end: get_tim failed (%d)", er);
  return static_cast<uint32_t>(*end) - static_cast<uint32_t>(*start);
}

int get_drive_id(char letter) {
  char c = (letter >= 'A' && letter <= 'Z') ? static_cast<char>(letter - 'A' + 'a') : letter;
  return c - 'a';
}

uint8_t get_drive_char(int drive) { return static_cast<uint8_t>('a' + drive); }

// Burst copies: whole 32-byte blocks only; the word side is read or written as 32-bit words, the other
// side in its own access size, assembled little-endian.
void memcpy_burst32(void* dst, const void* src, size_t len) {
  uint32_t* d = static_cast<uint32_t*>(dst);
  const uint32_t* s = static_cast<const uint32_t*>(src);
  for (size_t w = 0; w < (len / 32) * 8; w++) d[w] = s[w];
}

void memcpy_burst32_from_half(void* dst, const void* src, size_t len) {
  uint32_t* d = static_cast<uint32_t*>(dst);
  const uint16_t* s = static_cast<const uint16_t*>(src);
  for (size_t w = 0; w < (len / 32) * 8; w++) d[w] = s[2 * w] | (static_cast<uint32_t>(s[2 * w + 1]) << 16);
}

void memcpy_burst32_to_half(const void* src, void* dst, size_t len) {
  const uint32_t* s = static_cast<const uint32_t*>(src);
  uint16_t* d = static_cast<uint16_t*>(dst);
  for (size_t w = 0; w < (len / 32) * 8; w++) {
    d[2 * w] = static_cast<uint16_t>(s[w]);
    d[2 * w + 1] = static_cast<uint16_t>(s[w] >> 16);
  }
}

void memcpy_burst32_from_byte(void* dst, const void* src, size_t len) {
  uint32_t* d = static_cast<uint32_t*>(dst);
  const uint8_t* s = static_cast<const uint8_t*>(src);
  for (size_t w = 0; w < (len / 32) * 8; w++)
    d[w] = s[4 * w] | (s[4 * w + 1] << 8) | (s[4 * w + 2] << 16) | (static_cast<uint32_t>(s[4 * w + 3]) << 24);
}

void memcpy_burst32_to_byte(const void* src, void* dst, size_t len) {
  const uint32_t* s = static_cast<const uint32_t*>(src);
  uint8_t* d = static_cast<uint8_t*>(dst);
  for (size_t w = 0; w < (len / 32) * 8; w++)
    for (int b = 0; b < 4; b++) d[4 * w + b] = static_cast<uint8_t>(s[w] >> (8 * b));
}

void cache_invalidate_all() {
  cpu_icache_invalidate_all();
  cpu_dcache_invalidate_all();
}
