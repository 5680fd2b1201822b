// Small utilities. The CRC table is the standard 256-entry one, built once at first use.
#include "sysutil.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "bootparam.h"
#include "io.h"
#include "memmap.h"
#include "neighbours.h"
#include "printk.h"

namespace {

constexpr uint32_t CRC32_POLY = 0xedb88320u;

constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t n = 0; n < 256; n++) {
    uint32_t c = n;
    for (int k = 0; k < 8; k++) c = (c & 1) ? CRC32_POLY ^ (c >> 1) : c >> 1;
    t[n] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> crc_table = make_crc_table();

constexpr size_t CRC_FILE_CHUNK = 0x10000;
constexpr uint32_t CRC_FILE_ALIGN = 32;

// The key held at power-on reads between these on ADC channel 1.
constexpr uint32_t KEY_HELD_LOW = 0x1ea;
constexpr uint32_t KEY_HELD_HIGH = 0x21c;
constexpr RELTIM KEY_HELD_WAIT_MS = 500;

enum jack_id { JACK_HDMI = 4, JACK_YUV = 5, JACK_ALWAYS = 6 };
constexpr int HDMI_STATE_CONNECTED = 1;

}  // namespace

uint32_t crc32_init() { return 0xffffffffu; }

uint32_t crc32_update(const void* buf, size_t len, uint32_t crc) {
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  for (size_t i = 0; i < len; i++) crc = crc_table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
  return crc;
}

uint32_t crc32_final(uint32_t crc) { return ~crc; }

uint32_t crc32(const void* buf, size_t len) { return crc32_final(crc32_update(buf, len, crc32_init())); }

int64_t crc32_file(FF_FILE* file, int64_t offset, int64_t len) {
  if (!file || len < 0) return -1;
  void* aligned = nullptr;
  void* raw = nullptr;
  if (get_align_buf(&aligned, &raw, CRC_FILE_CHUNK, CRC_FILE_ALIGN, 1) != 0) return -1;
  int64_t result = -1;
  if (ff_fseek(file, offset, 0) >= 0) {
    uint32_t crc = crc32_init();
    int64_t left = len;
    while (left > 0) {
      size_t want = left < static_cast<int64_t>(CRC_FILE_CHUNK) ? static_cast<size_t>(left) : CRC_FILE_CHUNK;
      int64_t got = ff_fread(aligned, 1, want, file);
      if (got != static_cast<int64_t>(want)) break;
      crc = crc32_update(aligned, want, crc);
      left -= got;
    }
    if (left == 0) result = crc32_final(crc);
  }
  rel_align_buf(raw, 1);
  return result;
}

int str_to_u32(const char* text, uint32_t* value) {
  *value = static_cast<uint32_t>(strtoul(text ? text : "", nullptr, 0));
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

int jack_detect(int id) {
  switch (id) {
    case 1:
    case 3:
    case 7:
      return 0;
    case JACK_HDMI:
      return hdmi_output_state(0) == HDMI_STATE_CONNECTED ? 1 : 0;
    case JACK_YUV:
      if (bp_exists("yuv", "enable")) {
        printk("YUV OUTPUT");
        return 1;
      }
      printk("SENSOR OUTPUT");
      return 0;
    case JACK_ALWAYS:
      return 1;
    default:
      printk("There is no this Jack.");
      return 0;
  }
}

int adc_update_key_held() {
  for (int i = 0; i < 2; i++) {
    uint32_t ch[4] = {};
    adc_read_all(&ch[0], &ch[1], &ch[2], &ch[3]);
    if (ch[1] < KEY_HELD_LOW || ch[1] > KEY_HELD_HIGH) return 0;
    dly_tsk(KEY_HELD_WAIT_MS);
  }
  return 1;
}

void cache_invalidate_all() {
  cpu_icache_invalidate_all();
  cpu_dcache_invalidate_all();
}
