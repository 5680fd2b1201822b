// Reading a text playlist's header line and play items.
#include <cstdint>
#include <cstring>

#include "src/mw/mw_system.h"
#include "src/system/printk.h"
#include "tplist.h"

namespace {

constexpr uint32_t BLOCK_UNITS = 256;
constexpr char16_t DELIM = u'|';
constexpr int HEADER_FIELDS = 10;

// Up to BLOCK_UNITS characters from a byte offset; the count read.
uint32_t read_block(FF_FILE* f, uint32_t offset, char16_t* buf) {
  if (ff_fseek(f, offset, 0) != 0) return 0;
  int64_t n = ff_fread(buf, 2, BLOCK_UNITS, f);
  return n > 0 ? static_cast<uint32_t>(n) : 0;
}

// Walks '|'-ended fields of a block: each next() gives the start of the next field and its length,
// or false when no delimiter is left within the block.
struct fields {
  const char16_t* buf;
  uint32_t n, at = 0;
  bool next(const char16_t** start, uint32_t* len) {
    for (uint32_t i = at; i < n; i++)
      if (buf[i] == DELIM) {
        *start = buf + at;
        *len = i - at;
        at = i + 1;
        return true;
      }
    return false;
  }
};

uint32_t hex_digit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return 16;
}

// The reference frame rate: the double's eight bytes in memory order, two digits each.
double hex_double(const char16_t* s, uint32_t len) {
  uint8_t bytes[8] = {};
  for (uint32_t i = 0; i < 8 && 2 * i + 1 < len; i++) {
    uint32_t hi = hex_digit(s[2 * i]), lo = hex_digit(s[2 * i + 1]);
    if (hi > 15 || lo > 15) break;
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  double d;
  memcpy(&d, bytes, sizeof d);
  return d;
}

}   // namespace

uint32_t tplist_hex(const char16_t* text) {
  uint32_t v = 0;
  for (int i = 0; i < 8; i++) {
    uint32_t d = hex_digit(text[i]);
    if (d > 15) break;
    v = v << 4 | d;
  }
  return v;
}

int tplist_get_plist_info(FF_FILE* f, tplist_info* info) {
  char16_t buf[BLOCK_UNITS + 1] = {};
  uint32_t n = f ? read_block(f, 0, buf) : 0;
  if (n < 20) {
    printk("tplist_get_plist_info: Could not read file");
    return -1;
  }
  fields fs{buf, n};
  const char16_t* s = nullptr;
  uint32_t len = 0;
  if (buf[0] != u'#' || !fs.next(&s, &len)) {
    printk("tplist_get_plist_info: invalid playlist file...");
    return -1;
  }
  tplist_info h{};
  h.token_len = len;
  for (int step = 1; step <= HEADER_FIELDS; step++) {
    if (!fs.next(&s, &len)) {
      printk("tplist_get_plist_info: invalid step(%d)", step);
      return -1;
    }
    uint32_t v = tplist_hex(s);
    switch (step) {
      case 1: h.pi_start = v; break;
      case 2: h.pi_end = v; break;
      case 3: h.clip_count = static_cast<uint16_t>(v); break;
      case 4: h.mark_start = v; break;
      case 5: h.mark_end = v; break;
      case 6: h.mark_count = static_cast<uint16_t>(v); break;
      case 7: h.ref_width = v; break;
      case 8: h.ref_height = v; break;
      case 9: h.ref_frame_rate = hex_double(s, len); break;
      default: h.ref_pic_per_frame = static_cast<uint16_t>(v); break;
    }
  }
  *info = h;
  return 0;
}

int tplist_get_pi_item(FF_FILE* f, tplist_pi_item* item, char16_t* path, uint32_t cap) {
  if (!item || item->offset == 0) {
    printk("tplist_get_pi_item: this is a new play list,no PI exists");
    return -1;
  }
  // Length, kind, path, part count and the first part's element all stand in the item's first block.
  char16_t buf[BLOCK_UNITS + 1] = {};
  uint32_t n = f ? read_block(f, item->offset, buf) : 0;
  fields fs{buf, n};
  const char16_t* s[7];
  uint32_t len[7];
  for (int i = 0; i < 7; i++)
    if (!fs.next(&s[i], &len[i])) {
      printk("tplist_get_pi_item: fail to read PI info");
      return -1;
    }
  tplist_pi_item it = *item;
  // The length counts characters: one whose bytes, or the next item's offset behind them, pass 2^32
  // would wrap and put the next item inside this one.
  uint64_t bytes = uint64_t{tplist_hex(s[0])} * 2;
  if (it.offset + bytes + 4 > UINT32_MAX) {
    printk("tplist_get_pi_item: fail to read PI info");
    return -1;
  }
  it.length = static_cast<uint32_t>(bytes);
  it.kind = static_cast<uint8_t>(tplist_hex(s[1]));
  it.name_offset = it.offset + 24;
  it.name_len = len[2];
  it.parts = static_cast<uint16_t>(tplist_hex(s[3]));
  it.ele_offset = it.offset + static_cast<uint32_t>(s[4] - buf) * 2;
  it.size0 = tplist_hex(s[4]);
  it.start0 = tplist_hex(s[5]);
  it.end0 = tplist_hex(s[6]);
  // An item shorter than its own fields would walk backwards or stand still.
  if (it.length < static_cast<uint32_t>(s[6] + len[6] + 1 - buf) * 2) {
    printk("tplist_get_pi_item: fail to read PI info");
    return -1;
  }
  if (path && cap) {
    int slot = QMP_system_cmd(0xB0000084, 0, 0);
    if (slot < 0 || slot > 25 || it.name_len + 4 > cap) {
      path[0] = 0;
      printk("tplist_get_pi_item: fail to read PI info");
      return -1;
    }
    path[0] = static_cast<char16_t>(u'A' + slot);
    path[1] = u':';
    path[2] = u'\\';
    memcpy(path + 3, s[2], it.name_len * 2);
    path[3 + it.name_len] = 0;
  }
  *item = it;
  return 0;
}

int tplist_get_mark_item(FF_FILE* f, tplist_mark_item* item) {
  if (!item || item->offset == 0) {
    printk("tplist_get_mark_item: This is a new playlist,no Mark exists");
    return -1;
  }
  char16_t buf[BLOCK_UNITS + 1] = {};
  uint32_t n = f ? read_block(f, item->offset, buf) : 0;
  fields fs{buf, n};
  const char16_t* s[5];
  uint32_t len[5];
  for (int i = 0; i < 2; i++)
    if (!fs.next(&s[i], &len[i])) {
      printk("tplist_get_mark_item: fail to read mark info");
      return -1;
    }
  tplist_mark_item it = *item;
  it.length = tplist_hex(s[0]) * 2;
  it.count = static_cast<uint16_t>(tplist_hex(s[1]));
  it.mark_offset = it.offset + static_cast<uint32_t>(fs.at) * 2;
  it.part = 0, it.time = 0, it.flag = 0;
  if (it.count) {
    for (int i = 2; i < 5; i++)
      if (!fs.next(&s[i], &len[i])) {
        printk("tplist_get_mark_item: fail to read mark info");
        return -1;
      }
    it.part = static_cast<uint16_t>(tplist_hex(s[2]));
    it.time = tplist_hex(s[3]);
    it.flag = static_cast<uint8_t>(tplist_hex(s[4]));
  }
  *item = it;
  return 0;
}

int tplist_get_ele(FF_FILE* f, uint32_t offset, uint32_t* values, int count) {
  char16_t buf[32] = {};
  if (!f || count < 1 || count > 3 || ff_fseek(f, offset, 0) != 0) return -1;
  int64_t n = ff_fread(buf, 2, 27, f);
  fields fs{buf, n > 0 ? static_cast<uint32_t>(n) : 0};
  for (int i = 0; i < count; i++) {
    const char16_t* s = nullptr;
    uint32_t len = 0;
    if (!fs.next(&s, &len)) return -1;
    values[i] = tplist_hex(s);
  }
  return 0;
}
