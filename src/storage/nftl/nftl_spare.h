// The translation layer's fields in the spare area, for the two page layouts.
//
// 512-byte pages (16-byte spare per page): bytes 0-1 the logical block number (zone-relative, LE),
// byte 5 the bad-block mark, bytes 6-10 the controller's check bytes, bytes 11-14 of page 0 the
// written-page bitmap (inverted, LE).
// 2 KB pages (64-byte spare as four 16-byte sections, one per sector): section bytes 2-3 the logical
// block number, page byte 0 the bad-block mark (every section's byte 0 when marking), section bytes
// 8-12 the controller's check bytes, and in the eight sections of pages 0-1 the eight words of the
// written-sector bitmap (word k in section k, bytes 5, 13, 14, 15, byte 5 the lowest, inverted).
//
// Log blocks (2 KB pages): every page carries no tag (an older reader takes such a block for an orphan
// and erases it, keeping the logical block's own block) but, in its spare, section 1 byte 4 the log
// mark 0x4C, section 1 bytes 6-7 the logical block number (LE) and section 0 byte 4 the page of the
// logical block whose copy it holds; page 0 carries the log's write number as any block does.
//
// Both layouts: page 0's spare also carries the block's write number (24 bits, low byte first; 512-byte
// pages bytes 3, 4 and 15, 2 KB pages section 0's bytes 1, 6 and 7), programmed with the bitmap of a
// block that takes a logical block afresh. Of two blocks a scan finds for one logical block the higher
// number is the newer copy; blocks written before the numbers read 0xFFFFFF and count as older than any
// numbered block and as equal among themselves (the lower block then keeps the logical block, as it
// always did).
#pragma once

#include <cstdint>
#include <cstring>

#include "nftl.h"
#include "src/storage/storage_util.h"

namespace nftl_spare {

constexpr uint8_t BM_BYTES[4] = {5, 13, 14, 15};

inline uint32_t mark_offset(uint8_t layout) { return layout == NFTL_LAYOUT_512 ? 5 : 0; }

// Offset of sector `sector`'s section inside its page's spare (2 KB pages), or of the page's spare.
inline uint32_t section(uint8_t layout, uint32_t sector) { return layout == NFTL_LAYOUT_512 ? 0 : sector * 16; }

inline uint16_t get_tag(uint8_t layout, const uint8_t* page_spare, uint32_t sector) {
  return layout == NFTL_LAYOUT_512 ? storage_util::get_le16(page_spare)
                                   : storage_util::get_le16(page_spare + section(layout, sector) + 2);
}

inline void put_tag(uint8_t layout, uint8_t* page_spare, uint32_t sector, uint16_t tag) {
  storage_util::put_le16(page_spare + (layout == NFTL_LAYOUT_512 ? 0 : section(layout, sector) + 2), tag);
}

// True when the spare of a sector shows neither a tag nor check bytes: nothing was programmed there.
inline bool unit_blank(uint8_t layout, const uint8_t* page_spare, uint32_t sector) {
  static constexpr uint8_t L1[] = {0, 1, 6, 7, 8, 9, 10};
  static constexpr uint8_t L2[] = {2, 3, 8, 9, 10, 11, 12};
  const uint8_t* s = page_spare + section(layout, sector);
  for (uint8_t o : layout == NFTL_LAYOUT_512 ? L1 : L2)
    if (s[o] != 0xFF) return false;
  return true;
}

// The bitmap from the spares of pages 0-3 (as read in one request).
inline void get_bitmap(uint8_t layout, const uint8_t* spare, nftl_bitmap* map) {
  nftl_bm_clear(map);
  if (layout == NFTL_LAYOUT_512) {
    map->w[0] = ~storage_util::get_le32(spare + 11);
    return;
  }
  for (uint32_t k = 0; k < 8; k++) {
    const uint8_t* s = spare + (k / 4) * 64 + (k % 4) * 16;
    uint32_t v = 0;
    for (int b = 0; b < 4; b++) v |= uint32_t(s[BM_BYTES[b]]) << (8 * b);
    map->w[k] = ~v;
  }
}

// A spare image of pages 0 (and 1) carrying only the bitmap; returns the pages it covers.
inline uint32_t put_bitmap(uint8_t layout, uint8_t* spare, const nftl_bitmap& map) {
  if (layout == NFTL_LAYOUT_512) {
    std::memset(spare, 0xFF, 16);
    storage_util::put_le32(spare + 11, ~map.w[0]);
    return 1;
  }
  std::memset(spare, 0xFF, 128);
  for (uint32_t k = 0; k < 8; k++) {
    uint8_t* s = spare + (k / 4) * 64 + (k % 4) * 16;
    for (int b = 0; b < 4; b++) s[BM_BYTES[b]] = uint8_t(~map.w[k] >> (8 * b));
  }
  return 2;
}

// ---- Log blocks ----

constexpr uint8_t LOG_MARK = 0x4C;

inline bool log_marked(const uint8_t* page_spare) { return page_spare[16 + 4] == LOG_MARK; }
inline uint16_t log_tag(const uint8_t* page_spare) { return storage_util::get_le16(page_spare + 16 + 6); }
inline uint8_t log_page(const uint8_t* page_spare) { return page_spare[4]; }

// The spare of one log page (64 bytes): the mark, the logical block and the page it holds.
inline void put_log_spare(uint8_t* page_spare, uint16_t tag, uint8_t page) {
  std::memset(page_spare, 0xFF, 64);
  page_spare[4] = page;
  page_spare[16 + 4] = LOG_MARK;
  storage_util::put_le16(page_spare + 16 + 6, tag);
}

// ---- Write numbers ----

constexpr uint32_t SEQ_NONE = 0xFFFFFF;   // erased: no number
constexpr uint32_t SEQ_MAX = 0xFFFFFE;    // the counter stops here (equal numbers: the lower block wins)

inline const uint8_t* seq_bytes(uint8_t layout) {
  static constexpr uint8_t L1[3] = {3, 4, 15};
  static constexpr uint8_t L2[3] = {1, 6, 7};
  return layout == NFTL_LAYOUT_512 ? L1 : L2;
}

inline uint32_t get_seq(uint8_t layout, const uint8_t* page0_spare) {
  const uint8_t* at = seq_bytes(layout);
  return uint32_t(page0_spare[at[0]]) | uint32_t(page0_spare[at[1]]) << 8 | uint32_t(page0_spare[at[2]]) << 16;
}

inline void put_seq(uint8_t layout, uint8_t* page0_spare, uint32_t seq) {
  const uint8_t* at = seq_bytes(layout);
  for (int b = 0; b < 3; b++) page0_spare[at[b]] = uint8_t(seq >> (8 * b));
}

// Whether a block numbered `a` holds a newer copy than one numbered `b`.
inline bool seq_newer(uint32_t a, uint32_t b) { return a != b && a != SEQ_NONE && (b == SEQ_NONE || a > b); }

// A 4-page spare image with the mark of this system (value 0) in pages 2 and 3.
inline void put_bad_marks(uint8_t layout, uint8_t* spare, uint32_t spare_size) {
  std::memset(spare, 0xFF, 4 * spare_size);
  for (uint32_t page = 2; page < 4; page++) {
    if (layout == NFTL_LAYOUT_512) {
      spare[page * spare_size + 5] = 0;
    } else {
      for (uint32_t s = 0; s < 4; s++) spare[page * spare_size + s * 16] = 0;
    }
  }
}

}   // namespace nftl_spare
