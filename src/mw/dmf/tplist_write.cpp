// Writing a text playlist's header line, play items and mark items. Items are put together in a block
// of 256 characters and written whenever the block cannot take another element, so that an item of
// any length is written in fixed memory; each item begins and ends with its own length.
#include <cstdint>
#include <cstring>

#include "src/mw/dmf/dmf.h"
#include "src/mw/mw_wstr.h"
#include "src/system/printk.h"
#include "tplist.h"

namespace {

constexpr uint32_t BLOCK_UNITS = 256;
constexpr uint32_t ELEMENT_UNITS = 27;   // three 8-digit values, each ended by '|'
constexpr uint32_t MARK_UNITS = 17;      // part (4), time (8), flag (2), each ended by '|'

const char16_t HEX[] = u"0123456789abcdef";

// An item put together block by block: the characters written so far and those in the block.
struct item_out {
  FF_FILE* f;
  uint32_t offset;   // where the item begins
  uint32_t done = 0;
  uint32_t n = 0;
  char16_t buf[BLOCK_UNITS] = {};
  bool ok = true;

  bool flush() {
    if (!ok || n == 0) return ok;
    ok = ff_fseek(f, int64_t{offset} + int64_t{done} * 2, 0) == 0 && ff_fwrite(buf, 2, n, f) == int64_t{n};
    done += n;
    n = 0;
    return ok;
  }
  // Room for count more characters, the block written first when it has too little.
  bool room(uint32_t count) { return BLOCK_UNITS - n >= count || flush(); }
  void field(uint32_t value, int width) {
    if (!room(9)) return;
    int digits = uitohex(value, buf + n, width);
    if (digits < 0) {
      ok = false;
      return;
    }
    n += static_cast<uint32_t>(digits);
    buf[n++] = u'|';
  }
  void text(const char16_t* s) {
    for (; *s && ok; s++) {
      if (!room(1)) return;
      buf[n++] = *s;
    }
  }
  uint32_t chars() const { return done + n; }
};

// Ends an item with its length (the characters up to and including the closing 8 digits) and CR LF,
// then puts the same length in its first 8 digits. The length in bytes, 0 on failure.
uint32_t close_item(item_out& o) {
  uint32_t len = o.chars() + 8;
  if (!o.room(10)) return 0;
  uitohex(len, o.buf + o.n, 4);
  o.n += 8;
  o.buf[o.n++] = u'\r';
  o.buf[o.n++] = u'\n';
  char16_t head[8];
  uitohex(len, head, 4);
  if (!o.flush() || ff_fseek(o.f, o.offset, 0) != 0 || ff_fwrite(head, 2, 8, o.f) != 8) return 0;
  return len * 2;
}

}   // namespace

int uitohex(uint32_t value, char16_t* out, int width) { return uitohex64(value, out, width); }

int uitohex64(uint64_t value, char16_t* out, int width) {
  int digits = width == 0 ? (value > UINT32_MAX ? 16 : 8) : 2 * width;
  if (width < 0 || width > 8 || (digits < 16 && (value >> (4 * digits)) != 0)) {
    printk("uitohex: the value is out of max length!");
    return -1;
  }
  for (int i = digits - 1; i >= 0; i--, value >>= 4) out[i] = HEX[value & 15];
  return digits;
}

int tplist_write_token(FF_FILE* f, const char16_t* title, tplist_info* info) {
  if (!f || !info) return -1;
  char16_t token[TPLIST_TITLE_MAX + 2] = u"#";
  uint32_t len = 1;
  for (; title && title[len - 1] && len <= TPLIST_TITLE_MAX; len++) token[len] = title[len - 1];
  token[len] = u'|';
  if (ff_fseek(f, 0, 0) != 0 || ff_fwrite(token, 2, len + 1, f) != len + 1) return -1;
  info->token_len = len;
  return 0;
}

int tplist_write_plist_info(FF_FILE* f, const tplist_info* info) {
  if (!f) {
    printk("tplist_write_plist_info: No any List file opened");
    return -1;
  }
  item_out o{f, (info->token_len + 1) * 2};
  o.field(info->pi_start, 4);
  o.field(info->pi_end, 4);
  o.field(info->clip_count, 2);
  o.field(info->mark_start, 4);
  o.field(info->mark_end, 4);
  o.field(info->mark_count, 2);
  o.field(info->ref_width, 4);
  o.field(info->ref_height, 4);
  // The frame rate: the double's eight bytes in memory order, two digits each.
  uint8_t bytes[8];
  memcpy(bytes, &info->ref_frame_rate, sizeof bytes);
  for (uint8_t b : bytes) {
    o.buf[o.n++] = HEX[b >> 4];
    o.buf[o.n++] = HEX[b & 15];
  }
  o.buf[o.n++] = u'|';
  o.field(info->ref_pic_per_frame, 2);
  o.buf[o.n++] = u'\r';
  o.buf[o.n++] = u'\n';
  return o.flush() && ff_fsync(f) == 0 ? 0 : -1;
}

int tplist_write_pi_item(FF_FILE* f, tplist_pi_item* item, const char16_t* clip) {
  if (!f || !item || !clip || mw_wstr_len(clip) < 4) return -1;
  item_out o{f, item->offset};
  o.field(0, 4);
  o.field(item->kind, 1);
  o.text(clip + 3);
  o.text(u"|");
  uint32_t count_at = o.chars();
  o.field(item->parts, 2);
  item->ele_offset = item->offset + o.chars() * 2;
  o.field(item->size0, 4);
  o.field(item->start0, 4);
  o.field(item->end0, 4);
  // The further parts from their files; a part whose file cannot be read ends the list.
  uint32_t start = item->start0, written = 1;
  for (uint32_t part = 1; part < item->parts && o.ok; part++) {
    char16_t name[256];
    FF_STAT st;
    if (dmf_get_split_file(2, clip, name, 256, static_cast<int32_t>(part)) != 0 || ff_fstat(name, &st) != 0) break;
    start += part == 1 ? item->end0 : UINT32_MAX;
    if (!o.room(ELEMENT_UNITS)) break;
    o.field(static_cast<uint32_t>(st.size), 4);
    o.field(start, 4);
    o.field(start - 1, 4);
    written++;
  }
  uint32_t len = o.ok ? close_item(o) : 0;
  if (len == 0) {
    printk("tplist_write_pi_item: fseek fail(%d) error=%d", static_cast<int>(item->offset), -1);
    return -1;
  }
  // The part count says how many elements follow: a part that could not be read is not counted.
  if (written != item->parts) {
    char16_t digits[4];
    uitohex(written, digits, 2);
    if (ff_fseek(f, int64_t{item->offset} + int64_t{count_at} * 2, 0) != 0 || ff_fwrite(digits, 2, 4, f) != 4)
      return -1;
    item->parts = static_cast<uint16_t>(written);
  }
  item->name_offset = item->offset + 24;
  item->name_len = static_cast<uint32_t>(mw_wstr_len(clip) - 3);
  item->length = len;
  return 0;
}

int tplist_write_mark_item(FF_FILE* f, tplist_mark_item* item) {
  if (!f || !item) return -1;
  item_out o{f, item->offset};
  // The count says how many marks follow: at most the first is written.
  if (item->count > 1) item->count = 1;
  o.field(0, 4);
  o.field(item->count, 2);
  item->mark_offset = item->offset + o.chars() * 2;
  if (item->count) {
    o.room(MARK_UNITS);
    o.field(item->part, 2);
    o.field(item->time, 4);
    o.field(item->flag, 1);
  }
  uint32_t len = o.ok ? close_item(o) : 0;
  if (len == 0) {
    printk("tplist_write_mark_item: fseek fail (%d)", static_cast<int>(item->offset));
    return -1;
  }
  if (ff_fsync(f) != 0) {
    printk("tplist_write_mark_item: ff_fsync fail (%d)", static_cast<int>(item->offset));
    return -1;
  }
  item->length = len;
  return 0;
}
