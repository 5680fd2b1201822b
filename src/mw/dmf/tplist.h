// The text playlist file (UTF-16 little-endian, every field ended by '|', numbers in fixed-width hex):
// the reading of its header line and of its play items, as the file information of a playlist walks
// them. Each read takes one block of at most 256 characters, so a playlist of any length is read in
// fixed memory.
#pragma once

#include <cstdint>

#include "src/storage/ff.h"

struct tplist_info {
  uint32_t token_len;   // "#" and the title, in characters
  uint32_t pi_start, pi_end;
  uint16_t clip_count;
  uint32_t mark_start, mark_end;
  uint16_t mark_count;
  uint32_t ref_width, ref_height;
  double ref_frame_rate;
  uint16_t ref_pic_per_frame;
};

struct tplist_pi_item {
  uint32_t offset;        // in: the item's byte offset
  uint32_t name_offset;   // out from here: the clip name's offset (offset + 24)
  uint32_t length;        // the item's length in bytes
  uint8_t kind;           // 1 a movie clip
  uint32_t name_len;      // characters
  uint16_t parts;
  uint32_t ele_offset;   // the first part element
  uint32_t size0, start0, end0;
};

// The value of up to 8 leading hex digits of either case; reading stops at the first other character.
uint32_t tplist_hex(const char16_t* text);
// 0, or -1 with "tplist_get_plist_info: Could not read file" (fewer than 20 characters),
// "tplist_get_plist_info: invalid playlist file..." (no '#') or "tplist_get_plist_info: invalid step(%d)"
// (field %d missing).
int tplist_get_plist_info(FF_FILE* f, tplist_info* info);
// Reads the item at item->offset; path (when not null, cap units) receives the clip's path with the
// active drive in front. 0, or -1 ("tplist_get_pi_item: this is a new play list,no PI exists" at
// offset 0, "tplist_get_pi_item: fail to read PI info" for an item that does not read).
int tplist_get_pi_item(FF_FILE* f, tplist_pi_item* item, char16_t* path, uint32_t cap);
// The offset of the item after this one.
inline uint32_t tplist_next_pi(const tplist_pi_item& item) { return item.offset + item.length + 4; }

struct tplist_mark_item {
  uint32_t offset;   // in: where the item is written
  uint32_t length;   // out: the item's length in bytes
  uint32_t mark_offset;
  uint16_t count;   // marks of the clip (at most the first is written)
  uint16_t part;    // the first mark
  uint32_t time;
  uint8_t flag;
};

// Reads the mark item at item->offset: its length, count and first mark. 0, or -1
// ("tplist_get_mark_item: This is a new playlist,no Mark exists" at offset 0,
// "tplist_get_mark_item: fail to read mark info").
int tplist_get_mark_item(FF_FILE* f, tplist_mark_item* item);
// The first count '|'-ended hex values at a byte offset: a part's element (three values) or a mark
// (part, time, flag). 0 or -1.
int tplist_get_ele(FF_FILE* f, uint32_t offset, uint32_t* values, int count);

// ---- writing (tplist_write.cpp) ----
constexpr uint32_t TPLIST_TITLE_MAX = 20;

// value as fixed-width lower-case hex: width bytes give 2 x width digits, width 0 eight; the number
// of digits written, or -1 ("uitohex: the value is out of max length!") for a value that needs more.
int uitohex(uint32_t value, char16_t* out, int width);
int uitohex64(uint64_t value, char16_t* out, int width);
// The header token at the start of the file: "#", the title (cut to 20 characters) and '|'; sets
// info->token_len. 0 or -1.
int tplist_write_token(FF_FILE* f, const char16_t* title, tplist_info* info);
// The ten header fields and CR LF behind the token, then the file synced. 0 or -1.
int tplist_write_plist_info(FF_FILE* f, const tplist_info* info);
// A play item for clip (a full path; its first three characters, the drive, are not written) at
// item->offset: kind, part count and part 0 from the record, the further parts' elements from their
// files; item->length receives its length. 0 or -1.
int tplist_write_pi_item(FF_FILE* f, tplist_pi_item* item, const char16_t* clip);
// A mark item at item->offset with its first mark, if any (a count above 1 is written as 1). 0 or -1.
int tplist_write_mark_item(FF_FILE* f, tplist_mark_item* item);
