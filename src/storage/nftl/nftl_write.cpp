// The translation layer's write side: a run of logical sectors is cut per logical block; a piece that
// only touches unwritten sectors of the block already holding its logical block is appended in place,
// any other piece goes into a fresh block together with the old block's other sectors, and the old
// block is erased. A program failure repeats the operation on another block (the retry ring).
//
// The order of the steps is what keeps the flash readable after a power cut at any point: data and
// tags first, the new block's bitmap and write number next (from then on a scan finds it, and takes
// it over the old copy), the old block's erase last.
#include <algorithm>
#include <cstring>

#include "nftl.h"
#include "nftl_spare.h"
#include "src/system/printk.h"

using namespace nftl_spare;

namespace {

uint32_t zone_of(const nftl_ctx* c, uint32_t lba) { return lba / c->lblocks_per_zone; }
uint16_t zone_tag(const nftl_ctx* c, uint32_t lba) { return uint16_t(lba % c->lblocks_per_zone); }

bool in_bad_list(const nftl_ctx* c, uint32_t pba) { return nftl_is_bad_blk(const_cast<nftl_ctx*>(c), pba, nullptr, 2); }

bool usable(const nftl_ctx* c, uint32_t pba) { return c->pba_tbl[pba] == NFTL_NONE && !in_bad_list(c, pba); }

// First usable pba in [from, to) stepping by `step`, or -1.
int scan_range(const nftl_ctx* c, uint32_t from, uint32_t to, uint32_t step) {
  for (uint32_t p = from; p < to; p += step)
    if (usable(c, p)) return int(p);
  return -1;
}

// The copy-back placement: a window of the zone from which the controller can move pages of `src`
// inside the chip. Absolute block numbers, since planes and chips count from the device's start.
int search_window(nftl_ctx* c, uint32_t zone, uint32_t src) {
  if (!c->copyback_mode || !c->blocks_per_chip || !c->blocks_per_plane || !c->planes) return -1;
  uint32_t base = c->data_first;
  uint32_t lo = base + zone * c->blocks_per_zone, hi = lo + c->blocks_per_zone, b = base + src;
  uint32_t bpc = c->blocks_per_chip;
  if (lo / bpc != (hi - 1) / bpc) {
    lo = std::max(lo, b / bpc * bpc);
    hi = std::min(hi, (b / bpc + 1) * bpc);
  }
  uint32_t step = 1;
  if (c->copyback_mode == 1) {
    step = c->planes;
  } else if (c->copyback_mode == 2) {
    uint32_t bpp = c->blocks_per_plane;
    lo = std::max(lo, b / bpp * bpp);
    hi = std::min(hi, (b / bpp + 1) * bpp);
  } else if (c->copyback_mode == 3) {
    uint32_t half = bpc / 2 ? bpc / 2 : 1;
    lo = std::max(lo, b / half * half);
    hi = std::min(hi, (b / half + 1) * half);
    step = c->planes / 2;
  }
  if (step == 0 || (step & (step - 1))) step = 1;
  if (lo >= hi) return -1;
  uint32_t mask = step - 1;
  auto align = [&](uint32_t x) { return x + (((b & mask) - (x & mask)) & mask); };
  uint32_t h = base + c->hint[zone];
  if (h < lo || h >= hi) h = lo;
  int p = scan_range(c, align(h) - base, hi - base, step);
  if (p < 0) p = scan_range(c, align(lo) - base, h - base, step);
  return p;
}

int search(nftl_ctx* c, uint32_t lba, int src, const char* fail_msg) {
  uint32_t zone = zone_of(c, lba);
  if (zone >= c->zones) return NFTL_ERR_NO_BLOCK;
  for (int attempt = 0;; attempt++) {
    int p = src >= 0 ? search_window(c, zone, uint32_t(src)) : -1;
    if (p < 0) {
      uint32_t zs = zone * c->blocks_per_zone, ze = zs + c->blocks_per_zone;
      uint32_t h = c->hint[zone] >= zs && c->hint[zone] < ze ? c->hint[zone] : zs;
      p = scan_range(c, h, ze, 1);
      if (p < 0) p = scan_range(c, zs, h, 1);
    }
    if (p >= 0) {
      c->hint[zone] = uint32_t(p);
      return p;
    }
    printk(fail_msg, nftl_name(c));
    if (attempt == 1) return NFTL_ERR_NO_BLOCK;
    printk("%s: Try to do nftl_reclaim_bad_block...", nftl_name(c));
    if (nftl_reclaim_bad_block(c, 2, src) < 0) return NFTL_ERR_NO_BLOCK;
    if (nftl_free_tables(c) < 0) {
      printk("%s: free tables failed!", nftl_name(c));
      return NFTL_ERR_NO_BLOCK;
    }
    // The list the re-test left is kept: a scan finds only the blocks whose bad mark holds, and a
    // block that failed without taking one would come back as free, to fail the retry again.
    if (nftl_init_tables(c, true) < 0) {
      printk("%s: init tables failed!", nftl_name(c));
      return NFTL_ERR_NO_BLOCK;
    }
    printk("%s: Retry nftl_search_erased_block", nftl_name(c));
  }
}

// A free block ready for programming. A block whose bitmap says free may still hold pages when power
// was lost before its bitmap (or during its erase): programming over those would corrupt the new
// data, so a block whose spares are not blank is erased first.
int take_free(nftl_ctx* c, uint32_t lba, uint16_t src) {
  for (uint32_t tries = 0; tries <= c->blocks_per_zone; tries++) {
    int p = src == NFTL_NONE ? nftl_search_erased_block(c, lba) : nftl_search_erased_block_cb(c, lba, src);
    if (p < 0) return p;
    uint32_t bytes = c->pages_per_block * c->spare_size;
    bool blank = nand_oread(c->data_first, uint32_t(p), 0, c->pages_per_block, c->spare_buf, NAND_AREA_SPARE) == 0;
    for (uint32_t i = 0; i < bytes && blank; i++) blank = c->spare_buf[i] == 0xFF;
    if (blank) return p;
    printk("%s: free block %d is not blank, erase it", nftl_name(c), p);
    int r = nand_oerase(c->data_first, uint32_t(p));
    if (r == 0) return p;
    nftl_retire_unerased(c, uint32_t(p), r);
  }
  return NFTL_ERR_NO_BLOCK;
}

// True when nothing was programmed into sectors [first, first + n) of block pba (tags and check
// bytes blank): an append there cannot land on pages whose bitmap update a power cut lost.
bool unwritten(nftl_ctx* c, uint32_t pba, uint32_t first, uint32_t n) {
  uint32_t spp = c->sectors_per_page;
  uint32_t p0 = first / spp, p1 = (first + n - 1) / spp;
  if (nand_oread(c->data_first, pba, p0, p1 - p0 + 1, c->spare_buf, NAND_AREA_SPARE) < 0) return false;
  for (uint32_t s = first; s < first + n; s++)
    if (!unit_blank(c->layout, c->spare_buf + (s / spp - p0) * c->spare_size, s % spp)) return false;
  return true;
}

// What a block holds: its bitmap, plus every sector whose spare shows a tag or check bytes. The two
// differ only after a power cut between a program and its bitmap update; counting those sectors
// keeps an append from programming over them and a merge from dropping what reads back today.
int block_map(nftl_ctx* c, uint32_t pba, nftl_bitmap* map) {
  int r = nand_oread(c->data_first, pba, 0, c->pages_per_block, c->spare_buf, NAND_AREA_SPARE);
  if (r < 0) {
    nftl_add_bad_blk(c, pba);
    if (r == NAND_OP_READ_ER) c->read_errors++;
    return r;
  }
  get_bitmap(c->layout, c->spare_buf, map);
  uint32_t spp = c->sectors_per_page;
  for (uint32_t s = 0; s < c->sectors_per_block; s++)
    if (!unit_blank(c->layout, c->spare_buf + s / spp * c->spare_size, s % spp)) nftl_bm_set_range(map, s, 1);
  return 0;
}

// Programs sectors [first, first + n) of `pba` from buf, with their tags. Partial pages (2 KB pages)
// take the other sectors from `merge` where its bitmap marks them written (a new block replacing an
// old one), else 0xFF (an append: programming 0xFF leaves the page's earlier sectors as they are).
int write_seg(nftl_ctx* c, nftl_op* op, uint32_t pba, uint16_t merge, const nftl_bitmap& merge_map, uint32_t first,
              uint32_t n, const uint8_t* buf) {
  uint32_t spp = c->sectors_per_page, end = first + n;
  uint32_t p0 = first / spp, p1 = (end - 1) / spp;
  uint16_t tag = zone_tag(c, op->lba);
  op->fail_pba = uint16_t(pba);
  for (uint32_t p = p0; p <= p1;) {
    uint32_t s0 = p * spp;
    if (s0 >= first && s0 + spp <= end) {
      uint32_t q = p;
      while (q + 1 <= p1 && (q + 1) * spp + spp <= end) q++;
      int r = nand_oprog(c->data_first, pba, p, q - p + 1, buf + (s0 - first) * 512, NAND_AREA_MAIN_ECC);
      if (r < 0) return r;
      p = q + 1;
      continue;
    }
    std::memset(c->page_buf, 0xFF, c->page_size);
    bool old = false;
    for (uint32_t s = s0; s < s0 + spp; s++)
      old = old || (merge != NFTL_NONE && (s < first || s >= end) && nftl_bm_test(merge_map, s));
    if (old) {
      int r = nand_oread(c->data_first, merge, p, 1, c->page_buf, NAND_AREA_MAIN_ECC);
      if (r < 0) {
        op->fail_pba = merge;
        return r;
      }
      // Only sectors the old bitmap confirms are carried over.
      for (uint32_t s = s0; s < s0 + spp; s++)
        if (!nftl_bm_test(merge_map, s)) std::memset(c->page_buf + (s - s0) * 512, 0xFF, 512);
    }
    for (uint32_t s = std::max(s0, first); s < std::min(s0 + spp, end); s++)
      std::memcpy(c->page_buf + (s - s0) * 512, buf + (s - first) * 512, 512);
    int r = nand_oprog(c->data_first, pba, p, 1, c->page_buf, NAND_AREA_MAIN_ECC);
    if (r < 0) return r;
    p++;
  }
  uint8_t* sp = c->spare_buf;
  std::memset(sp, 0xFF, (p1 - p0 + 1) * c->spare_size);
  for (uint32_t s = p0 * spp; s < (p1 + 1) * spp; s++) {
    bool data = (s >= first && s < end) || (merge != NFTL_NONE && nftl_bm_test(merge_map, s));
    if (data) put_tag(c->layout, sp + (s / spp - p0) * c->spare_size, s % spp, tag);
  }
  return nand_oprog(c->data_first, pba, p0, p1 - p0 + 1, sp, NAND_AREA_SPARE);
}

// Reads page p of `pba` into the page buffer; `mark` false leaves a block it cannot correct unmarked.
int read_page(nftl_ctx* c, uint16_t pba, uint32_t p, bool mark) {
  return mark ? nand_oread(c->data_first, pba, p, 1, c->page_buf, NAND_AREA_MAIN_ECC)
              : nand_oread_unmarked(c->data_first, pba, p, 1, c->page_buf, NAND_AREA_MAIN_ECC);
}

// Copies page p through memory with fresh spares: the tags of the sectors `map` marks.
int copy_page_fresh(nftl_ctx* c, nftl_op* op, uint16_t src, uint32_t dst, uint32_t p, const nftl_bitmap& map,
                    bool mark_src = true) {
  uint32_t spp = c->sectors_per_page;
  op->fail_pba = src;
  int r = read_page(c, src, p, mark_src);
  if (r < 0) return r;
  op->fail_pba = uint16_t(dst);
  r = nand_oprog(c->data_first, dst, p, 1, c->page_buf, NAND_AREA_MAIN_ECC);
  if (r < 0) return r;
  std::memset(c->spare_buf, 0xFF, c->spare_size);
  for (uint32_t s = 0; s < spp; s++)
    if (nftl_bm_test(map, p * spp + s)) put_tag(c->layout, c->spare_buf, s, zone_tag(c, op->lba));
  return nand_oprog(c->data_first, dst, p, 1, c->spare_buf, NAND_AREA_SPARE);
}

// A -7 from a page copy is either block failing without taking the bad mark: the source's read or the
// destination's program. Blaming the destination for an unreadable source would repeat the copy on
// block after block, each meeting the same page.
bool page_readable(nftl_ctx* c, uint16_t pba, uint32_t p) {
  return nand_oread(c->data_first, pba, p, 1, c->page_buf, NAND_AREA_MAIN_ECC) == 0;
}

// Copies the pages of `src` its bitmap marks written, except those of [first, first + n). Page 0 goes
// through memory with a fresh spare: a page copy would bring the old block's write number along, and
// the new block's, programmed over it, would no longer read as newer. From a block that failed (and so
// carries the bad mark in pages 2-3) the first pages go that way too: a page copy would carry the mark
// into the new block.
int copy_pages(nftl_ctx* c, nftl_op* op, uint16_t src, uint32_t dst, const nftl_bitmap& map, uint32_t first, uint32_t n,
               bool src_failed) {
  uint32_t spp = c->sectors_per_page;
  uint32_t p0 = first / spp, p1 = (first + n - 1) / spp;
  for (uint32_t p = 0; p < c->pages_per_block; p++) {
    if (p >= p0 && p <= p1) continue;
    if (!nftl_bm_any_range(map, p * spp, spp)) continue;
    if (p == 0 || (src_failed && p < 4)) {
      int r = copy_page_fresh(c, op, src, dst, p, map);
      if (r < 0) return r;
      continue;
    }
    int r = nand_ocopy_page(c->data_first, src, p, dst);
    if (r < 0) {
      op->fail_pba =
          uint16_t(r == NAND_OP_READ_ER || (r == NAND_OP_MARK_BBLK_ER && !page_readable(c, src, p)) ? src : dst);
      return r;
    }
  }
  return 0;
}

// Programs the bitmap `map` into block pba, with the block's write number `seq` when it takes the
// logical block afresh (else none). With 2 KB pages, a page whose four words hold nothing new over
// `before` (what the block's bitmap already says) is left alone: one program less per append.
int write_bitmap(nftl_ctx* c, nftl_op* op, uint32_t pba, const nftl_bitmap& map, const nftl_bitmap* before,
                 uint32_t seq) {
  op->fail_pba = uint16_t(pba);
  uint32_t pages = put_bitmap(c->layout, c->spare_buf, map);
  if (seq != SEQ_NONE) put_seq(c->layout, c->spare_buf, seq);
  uint32_t first = 0;
  if (before && pages == 2) {
    auto adds = [&](int k0) {
      for (int k = k0; k < k0 + 4; k++)
        if (map.w[k] & ~before->w[k]) return true;
      return false;
    };
    bool p0 = adds(0), p1 = adds(4);
    if (!p0 && !p1) return 0;
    if (!p0) first = 1;
    if (!p1) pages = 1;
    pages -= first;
  }
  return nand_oprog(c->data_first, pba, first, pages, c->spare_buf + first * c->spare_size, NAND_AREA_SPARE);
}

// The old block of a rewritten logical block leaves service: erased (a failure lists it) and free.
void release_old(nftl_ctx* c, uint16_t old) {
  int r = nand_oerase(c->data_first, old);
  if (r < 0) nftl_retire_unerased(c, old, r);
  nftl_set_pba_entry(c, old, NFTL_NONE);
}

void map_block(nftl_ctx* c, uint32_t lba, uint32_t pba) {
  nftl_set_lba_entry(c, lba, uint16_t(pba));
  nftl_set_pba_entry(c, pba, uint16_t(lba));
}

// ---- Log blocks ----------------------------------------------------------------------------------

bool g_log_blocks = true;

constexpr uint32_t kLogPages = 64;   // 2 KB pages per block

// Free blocks a zone must keep besides a new log block: one for the merge that ends a log, one for the
// merge of an ordinary rewrite.
constexpr uint32_t kLogReserve = 2;

uint32_t zone_free(const nftl_ctx* c, uint32_t zone) {
  uint32_t n = 0, zs = zone * c->blocks_per_zone;
  for (uint32_t p = zs; p < zs + c->blocks_per_zone; p++) n += usable(c, p) ? 1 : 0;
  return n;
}

// Erases a block a scan found stale; a failed erase lists it.
void scan_erase_block(nftl_ctx* c, uint32_t pba) {
  int r = nand_oerase(c->data_first, pba);
  if (r < 0) nftl_retire_unerased(c, pba, r);
}

void log_clear(nftl_log* lg) {
  std::memset(static_cast<void*>(lg), 0, sizeof *lg);
  std::memset(lg->page, NFTL_LOG_NONE, sizeof lg->page);
}

// A log block leaves service: erased and free, or, after a failed program (the driver marked it),
// only unmapped; one whose mark did not hold is erased so no scan takes it up again.
void log_release(nftl_ctx* c, nftl_log* lg) {
  if (lg->failed == 0 || lg->failed == NAND_OP_MARK_BBLK_ER)
    release_old(c, lg->pba);
  else
    nftl_set_pba_entry(c, lg->pba, NFTL_NONE);
  log_clear(lg);
}

// Reads page p of the logical block's current copy into the page buffer: the log's latest copy, else
// the block's page (sectors its bitmap does not mark read as 0xFF), else 0xFF.
int log_current_page(nftl_ctx* c, const nftl_log* lg, uint16_t old, const nftl_bitmap& old_map, uint32_t p) {
  std::memset(c->page_buf, 0xFF, c->page_size);
  if (lg && lg->page[p] != NFTL_LOG_NONE)
    return nand_oread(c->data_first, lg->pba, lg->page[p], 1, c->page_buf, NAND_AREA_MAIN_ECC);
  if (old == NFTL_NONE || !nftl_bm_any_range(old_map, p * 4, 4)) return 0;
  int r = nand_oread(c->data_first, old, p, 1, c->page_buf, NAND_AREA_MAIN_ECC);
  if (r < 0) return r;
  for (uint32_t s = 0; s < 4; s++)
    if (!nftl_bm_test(old_map, p * 4 + s)) std::memset(c->page_buf + s * 512, 0xFF, 512);
  return 0;
}

// The logical block of a log can no longer be read whole: `failed` (the log or the logical block's
// block) has a page that cannot be corrected. It is given up, as a failed read or merge gives up a
// block: the failed block stays out of service with its mark (`marked`: the driver's mark held), the
// other one is erased, so that no scan takes up what is left (the block's pages under the log's newer
// copies would read as current).
void log_give_up(nftl_ctx* c, nftl_log* lg, uint16_t failed, bool marked) {
  uint16_t old = nftl_lba_to_pba(c, lg->lba);
  c->read_errors++;
  nftl_tables_change(c);
  nftl_set_lba_entry(c, lg->lba, NFTL_NONE);
  for (uint16_t b : {old, lg->pba}) {
    if (b == NFTL_NONE) continue;
    if (b == failed && marked)
      nftl_set_pba_entry(c, b, NFTL_NONE);
    else
      release_old(c, b);
  }
  log_clear(lg);
}

// A logical block whose log is gone (its pages with it) is given up: its block is erased, so that no
// scan takes the older pages up as current.
void give_up_unlogged(nftl_ctx* c, uint32_t lba) {
  uint16_t own = nftl_lba_to_pba(c, lba);
  if (own == NFTL_NONE) return;
  c->read_errors++;
  nftl_tables_change(c);
  nftl_set_lba_entry(c, lba, NFTL_NONE);
  release_old(c, own);
}

// Merges a log block with its logical block's block into a new block: the log's pages through memory
// with fresh tags, the block's other written pages copied. The new block's bitmap and a write number
// above the log's come last; from then on a scan takes it over both, and both are released.
//
// A merge for a write of the logical block (`own`) that meets a page it cannot read gives the logical
// block up, and the write fails with the read error. Any other merge (a close, a save, a slot wanted
// for another block's log) has no caller the loss could be told to: it reads without marking, and on
// such a page leaves the log and the block as they are (`stuck`), still readable, so that the loss
// shows where it belongs: as the error of a read of that page, or of a write of that logical block.
int log_merge(nftl_ctx* c, nftl_log* lg, bool own) {
  uint32_t lba = lg->lba;
  for (int attempt = 0; attempt < NFTL_RING; attempt++) {
    uint16_t old = nftl_lba_to_pba(c, lba);
    bool held = !nftl_bm_empty(lg->map);
    int n = take_free(c, lba, old);
    if (n < 0) return n;
    // Finding a free block may have rebuilt the tables (and the logs) from the flash.
    lg = nftl_log_of(c, lba);
    if (!lg && held) {
      // The rebuild dropped a log that held pages: a scan skips a marked block, and a log whose
      // program failed is marked. Its pages were the logical block's latest; the block's older ones
      // would read as current. The logical block is given up.
      printk("%s: log of lba %d lost in a rebuild of the tables", nftl_name(c), int(lba));
      give_up_unlogged(c, lba);
      return NAND_OP_READ_ER;
    }
    if (!lg) return 0;
    old = nftl_lba_to_pba(c, lba);
    nftl_op op{};
    op.lba = lba;
    op.old_pba = old;
    nftl_bitmap map;
    nftl_bm_clear(&map);
    int r = old == NFTL_NONE ? 0 : block_map(c, old, &map);
    uint16_t bad = old;
    uint32_t dst = uint32_t(n);
    for (uint32_t p = 0; p < kLogPages && r == 0; p++) {
      if (lg->page[p] != NFTL_LOG_NONE) {
        bad = lg->pba;
        r = read_page(c, lg->pba, lg->page[p], own);
        if (r < 0) break;
        bad = uint16_t(dst);
        r = nand_oprog(c->data_first, dst, p, 1, c->page_buf, NAND_AREA_MAIN_ECC);
        if (r < 0) break;
        std::memset(c->spare_buf, 0xFF, c->spare_size);
        for (uint32_t s = 0; s < 4; s++) put_tag(c->layout, c->spare_buf, s, zone_tag(c, lba));
        r = nand_oprog(c->data_first, dst, p, 1, c->spare_buf, NAND_AREA_SPARE);
        nftl_bm_set_range(&map, p * 4, 4);
        continue;
      }
      if (!nftl_bm_any_range(map, p * 4, 4)) continue;
      if (p == 0) {
        r = copy_page_fresh(c, &op, old, dst, 0, map, own);
        bad = op.fail_pba;
        continue;
      }
      if (!own) {
        // Unmarked, the source gives -7 for the destination only.
        r = nand_ocopy_page_unmarked(c->data_first, old, p, dst);
        if (r < 0) bad = r == NAND_OP_READ_ER ? old : uint16_t(dst);
        continue;
      }
      r = nand_ocopy_page(c->data_first, old, p, dst);
      if (r < 0)
        bad = r == NAND_OP_READ_ER || (r == NAND_OP_MARK_BBLK_ER && !page_readable(c, old, p)) ? old : uint16_t(dst);
    }
    if (r == 0) {
      r = write_bitmap(c, &op, dst, map, nullptr, nftl_take_seq(c, lg->seq));
      bad = uint16_t(dst);
    }
    if (r == 0) {
      if (old != NFTL_NONE) release_old(c, old);
      log_release(c, lg);
      map_block(c, lba, dst);
      return 0;
    }
    if (bad != dst && !own) {
      printk("%s: log block %d not merged (page unreadable)", nftl_name(c), int(lg->pba));
      scan_erase_block(c, dst);
      lg->stuck = 1;
      return r;
    }
    nftl_add_bad_blk(c, bad);
    if (bad != dst) {
      printk("%s: nftl_bad_blk_handler (NAND_OP_READ_ER)", nftl_name(c));
      log_give_up(c, lg, bad, r == NAND_OP_READ_ER);
      return NAND_OP_READ_ER;
    }
    c->prog_errors++;
    c->handler_calls++;
    if (r == NAND_OP_MARK_BBLK_ER) nand_oerase(c->data_first, dst);
  }
  return NFTL_ERR_FATAL;
}

// A slot for a new log: a free one, else the least recently written log is merged (one that will not
// merge is passed over). Null with `err` 1 when every log is stuck.
nftl_log* log_slot(nftl_ctx* c, int* err) {
  for (;;) {
    nftl_log* lru = nullptr;
    for (nftl_log& lg : c->logs) {
      if (!lg.active) return &lg;
      if (!lg.stuck && (!lru || lg.used < lru->used)) lru = &lg;
    }
    if (!lru) {
      *err = 1;
      return nullptr;
    }
    *err = log_merge(c, lru, false);
    if (*err >= 0) return lru;
    if (!lru->stuck || !lru->active) return nullptr;
  }
}

// A rewrite of sectors [first, first + n) of a logical block whose block `old` (bitmap `old_map`)
// already holds some of them, into the logical block's log: 0 when written, 1 when it goes the
// ordinary way (too long, no room for a log, a failure the ordinary way handles), or an error.
int log_write(nftl_ctx* c, uint32_t lba, uint16_t old, const nftl_bitmap& old_map, uint32_t old_seq, uint32_t first,
              uint32_t n, const uint8_t* buf) {
  uint32_t p0 = first / 4, p1 = (first + n - 1) / 4, np = p1 - p0 + 1;
  if (!g_log_blocks || c->layout != NFTL_LAYOUT_2K || np > NFTL_LOG_MAX_PAGES) return 1;
  nftl_log* lg = nftl_log_of(c, lba);
  if (lg && lg->next + np > kLogPages) {
    int r = log_merge(c, lg, true);
    if (r < 0) return r;
    return 1;   // the logical block moved: the piece is decided again
  }
  if (!lg) {
    if (zone_free(c, zone_of(c, lba)) < 1 + kLogReserve) return 1;
    int err = 0;
    nftl_log* slot = log_slot(c, &err);
    if (!slot) return err;
    if (err == 0 && nftl_lba_to_pba(c, lba) != old) return 1;   // a merge moved things: decide again
    int g = take_free(c, lba, NFTL_NONE);
    if (g < 0 || nftl_lba_to_pba(c, lba) != old || slot->active) return 1;
    log_clear(slot);
    slot->active = 1;
    slot->lba = lba;
    slot->pba = uint16_t(g);
    slot->seq = nftl_take_seq(c, old_seq);
    nftl_set_pba_entry(c, uint32_t(g), zone_tag(c, lba));
    lg = slot;
  }
  nftl_op op{};
  op.lba = lba;
  uint16_t q0 = lg->next;
  int r = 0;
  for (uint32_t p = p0; p <= p1 && r == 0; p++) {
    uint32_t s0 = p * 4, q = q0 + (p - p0);
    const uint8_t* data;
    if (s0 >= first && s0 + 4 <= first + n) {
      data = buf + (s0 - first) * 512;
    } else {
      int rr = log_current_page(c, lg, old, old_map, p);
      if (rr == NAND_OP_READ_ER || rr == NAND_OP_MARK_BBLK_ER) {
        // The page's other sectors do not read (the driver marked their block): the logical block is
        // given up and the write fails, as a merging write's does. Left mapped, the marked block would
        // be dropped by the next mount's scan with no error to tell of it.
        uint16_t failed = lg->page[p] != NFTL_LOG_NONE ? lg->pba : old;
        nftl_add_bad_blk(c, failed);
        printk("%s: nftl_bad_blk_handler (NAND_OP_READ_ER)", nftl_name(c));
        log_give_up(c, lg, failed, rr == NAND_OP_READ_ER);
        return NAND_OP_READ_ER;
      }
      if (rr < 0) return 1;
      for (uint32_t s = std::max(s0, first); s < std::min(s0 + 4, first + n); s++)
        std::memcpy(c->page_buf + (s - s0) * 512, buf + (s - first) * 512, 512);
      data = c->page_buf;
    }
    // From here on the page counts as used, whatever happens to its programs.
    lg->next = uint16_t(q + 1);
    r = nand_oprog(c->data_first, lg->pba, q, 1, data, NAND_AREA_MAIN_ECC);
    if (r == 0) {
      put_log_spare(c->spare_buf, zone_tag(c, lba), uint8_t(p));
      r = nand_oprog(c->data_first, lg->pba, q, 1, c->spare_buf, NAND_AREA_SPARE);
    }
  }
  if (r == 0) {
    // Only the pages just written join the bitmap: one a cut left behind stays out of it for good.
    nftl_bitmap map = lg->map;
    nftl_bm_set_range(&map, uint32_t(q0) * 4, np * 4);
    r = write_bitmap(c, &op, lg->pba, map, q0 ? &lg->map : nullptr, q0 ? SEQ_NONE : lg->seq);
    if (r == 0) lg->map = map;
  }
  if (r < 0) {
    // The pages written before stay readable: the log is merged without this piece, which then goes
    // the ordinary way.
    nftl_add_bad_blk(c, lg->pba);
    c->prog_errors++;
    c->handler_calls++;
    lg->failed = r;
    if (q0 == 0) {
      // Nothing of the log is worth keeping.
      log_release(c, lg);
      return 1;
    }
    int m = log_merge(c, lg, true);
    if (m < 0) {
      // Not merged (no free block, say): the log's pages are on a block the driver marked, which no
      // scan takes up again (a rebuild of the tables in the search may already have dropped it), and
      // the block's older pages would read as current. The logical block is given up with the write.
      if (nftl_log* still = nftl_log_of(c, lba))
        log_give_up(c, still, still->pba, still->failed != NAND_OP_MARK_BBLK_ER);
      else
        give_up_unlogged(c, lba);
    }
    return m < 0 ? m : 1;
  }
  for (uint32_t p = p0; p <= p1; p++) lg->page[p] = uint8_t(q0 + (p - p0));
  lg->used = ++c->log_clock;
  return 0;
}

// Kinds 0 and 3: the piece goes into unwritten sectors of the block already holding the logical block.
int do_inplace(nftl_ctx* c, nftl_op* op) {
  nftl_bitmap none, range;
  nftl_bm_clear(&none);
  nftl_bm_clear(&range);
  nftl_bm_set_range(&range, op->first, op->count);
  int r = write_seg(c, op, op->old_pba, NFTL_NONE, none, op->first, op->count, op->buf);
  if (r == 0) r = write_bitmap(c, op, op->old_pba, range, &op->old_map, SEQ_NONE);
  return r < 0 ? nftl_bad_blk_handler(c, op, r) : 0;
}

// Kinds 1 and 4, and the repetition of kinds 0 and 3 (`failed_inplace`: the old block failed and is
// given up instead of erased): the piece and the old block's other pages go into a new block.
int do_new(nftl_ctx* c, nftl_op* op, bool failed_inplace) {
  uint16_t old = op->old_pba;
  int n = take_free(c, op->lba, old);
  if (n < 0) {
    if (failed_inplace) return NFTL_ERR_FATAL;
    return nftl_bad_blk_handler(c, op, op->kind == NFTL_OP_HEAD_NEW ? NFTL_ERR_FATAL : NAND_OP_DRIVER_ER);
  }
  nftl_bitmap map = op->old_map;
  if (old == NFTL_NONE) nftl_bm_clear(&map);
  if (failed_inplace) {
    // An append decided on the bitmap alone: what else the failed block holds comes along too.
    nftl_bitmap full;
    int r = block_map(c, old, &full);
    if (r < 0) {
      op->fail_pba = old;
      return nftl_bad_blk_handler(c, op, r);
    }
    for (int k = 0; k < 8; k++) map.w[k] |= full.w[k];
  }
  int r = write_seg(c, op, uint32_t(n), old, map, op->first, op->count, op->buf);
  if (r == 0 && old != NFTL_NONE) r = copy_pages(c, op, old, uint32_t(n), map, op->first, op->count, failed_inplace);
  nftl_bm_set_range(&map, op->first, op->count);
  if (r == 0) r = write_bitmap(c, op, uint32_t(n), map, nullptr, nftl_take_seq(c, op->old_seq));
  if (r < 0) return nftl_bad_blk_handler(c, op, r);
  if (old != NFTL_NONE) {
    if (failed_inplace)
      nftl_set_pba_entry(c, old, NFTL_NONE);
    else
      release_old(c, old);
  }
  map_block(c, op->lba, uint32_t(n));
  return 0;
}

// Kind 2: whole logical blocks, each into a new block; the record follows the block being written.
int do_whole(nftl_ctx* c, nftl_op* op) {
  uint32_t block_bytes = c->sectors_per_block * 512u;
  while (op->count) {
    uint16_t old = nftl_lba_to_pba(c, op->lba);
    op->old_pba = NFTL_NONE;
    // After a scan every number on the flash is below the counter; otherwise the old block's is read.
    uint32_t old_seq = old != NFTL_NONE && !c->seq_scanned ? nftl_read_seq(c, old) : SEQ_NONE;
    int n = take_free(c, op->lba, NFTL_NONE);
    if (n < 0) return NFTL_ERR_FATAL;
    nftl_bitmap all, none;
    nftl_bm_clear(&all);
    nftl_bm_clear(&none);
    nftl_bm_set_range(&all, 0, c->sectors_per_block);
    int r = write_seg(c, op, uint32_t(n), NFTL_NONE, none, 0, c->sectors_per_block, op->buf);
    if (r == 0) r = write_bitmap(c, op, uint32_t(n), all, nullptr, nftl_take_seq(c, old_seq));
    if (r < 0) return nftl_bad_blk_handler(c, op, r);
    if (old != NFTL_NONE) release_old(c, old);
    // The new block is numbered above the log too, so a scan after a cut here takes it over the log.
    if (nftl_log* lg = nftl_log_of(c, op->lba)) log_release(c, lg);
    map_block(c, op->lba, uint32_t(n));
    op->lba++;
    op->count--;
    op->buf += block_bytes;
  }
  return 0;
}

int do_op(nftl_ctx* c, nftl_op* op) {
  switch (op->kind) {
    case NFTL_OP_HEAD_INPLACE:
    case NFTL_OP_TAIL_INPLACE: return do_inplace(c, op);
    case NFTL_OP_WHOLE: return do_whole(c, op);
    default: return do_new(c, op, false);
  }
}

// Repeats the operation kept at the current depth on another block.
int replay_op(nftl_ctx* c, nftl_op* op) {
  nftl_op* again = &c->ring[c->depth];
  *again = *op;
  int r;
  if (again->kind == NFTL_OP_HEAD_INPLACE || again->kind == NFTL_OP_TAIL_INPLACE)
    r = do_new(c, again, true);
  else
    r = do_op(c, again);
  if (r == 0) *op = *again;
  return r;
}

// One piece of a write: in place when the logical block's block has none of the piece's sectors
// written, a rewrite of a few pages into the logical block's log, else into a new block.
int write_piece(nftl_ctx* c, uint8_t inplace_kind, uint32_t lba, uint32_t first, uint32_t n, const uint8_t* buf) {
  for (int round = 0;; round++) {
    c->depth = 0;
    nftl_op op{};
    op.lba = lba;
    op.first = first;
    op.count = n;
    op.buf = buf;
    op.old_pba = nftl_lba_to_pba(c, lba);
    op.old_seq = SEQ_NONE;
    op.fail_pba = NFTL_NONE;
    nftl_bm_clear(&op.old_map);
    op.kind = uint8_t(inplace_kind + 1);
    if (op.old_pba != NFTL_NONE) {
      int r = nftl_read_blk_info(c, op.old_pba, &op.old_map);
      if (r < 0) return r;
      op.old_seq = get_seq(c->layout, c->spare_buf);
      if (!nftl_bm_any_range(op.old_map, first, n) && unwritten(c, op.old_pba, first, n)) {
        op.kind = inplace_kind;
      } else if ((r = block_map(c, op.old_pba, &op.old_map)) < 0) {
        return r;
      }
    }
    if (op.kind != inplace_kind && op.old_pba != NFTL_NONE && round < 2) {
      int r = log_write(c, lba, op.old_pba, op.old_map, op.old_seq, first, n, buf);
      if (r <= 0) return r;
      continue;
    }
    // Any other write of a logged block goes to the block alone: the log is merged into it first.
    if (nftl_log* lg = nftl_log_of(c, lba)) {
      int r = log_merge(c, lg, true);
      if (r < 0) return r;
      continue;
    }
    return do_op(c, &op);
  }
}

}   // namespace

void nftl_split_request(uint8_t layout, uint32_t sector, uint32_t count, nftl_split* s) {
  *s = {};
  uint32_t head = 0;
  if (layout == NFTL_LAYOUT_512) {
    uint32_t off = sector % 32;
    s->page = uint16_t(off);
    s->lba = uint16_t(sector / 32);
    if (off) head = std::min(count, 32 - off);
    s->head_pages = uint16_t(head);
    uint32_t rest = count - head;
    s->blocks = uint16_t(rest / 32);
    s->tail_pages = uint16_t(rest % 32);
    return;
  }
  uint32_t off = sector % 256, page = off / 4, sec = off % 4;
  s->sector = uint16_t(sec);
  s->page = uint16_t(page);
  s->lba = uint16_t(sector / 256);
  if (off) {
    if (sec) {
      head = std::min(count, 4 - sec);
      s->head_sectors = uint16_t(head);
      page++;
    }
    if (page < 64) {
      uint32_t left = count - head;
      uint32_t whole = std::min(left / 4, 64 - page);
      s->head_pages = uint16_t(whole);
      head += 4 * whole;
      if (page + whole < 64) {
        s->head_last = uint16_t(left - 4 * whole);
        head += s->head_last;
      }
    }
  }
  uint32_t rest = count - head;
  s->blocks = uint16_t(rest / 256);
  s->tail_pages = uint16_t(rest % 256 / 4);
  s->tail_sectors = uint16_t(rest % 4);
}

int nftl_search_erased_block(nftl_ctx* c, uint32_t lba) {
  return search(c, lba, -1, "%s: nftl_search_erased_block fail!");
}

int nftl_search_erased_block_cb(nftl_ctx* c, uint32_t lba, uint32_t src_pba) {
  return search(c, lba, int(src_pba), "%s: nftl_search_erased_block_cb fail!");
}

int nftl_bad_blk_handler(nftl_ctx* c, nftl_op* op, int error) {
  c->depth++;
  c->handler_calls++;
  if (c->depth >= NFTL_RING) return NFTL_ERR_FATAL;
  const char* n = nftl_name(c);
  switch (error) {
    case NAND_OP_MARK_BBLK_ER: {
      printk("%s: nftl_bad_blk_handler (NAND_OP_MARK_BBLK_ER)", n);
      if (op->fail_pba == NFTL_NONE) return error;
      nftl_add_bad_blk(c, op->fail_pba);
      // The old block is only read, except by an append's first attempt (depth 1 here), which
      // programs it. Its repetition into a new block (the depths past it) reads it like a merge does.
      bool append = op->kind == NFTL_OP_HEAD_INPLACE || op->kind == NFTL_OP_TAIL_INPLACE;
      bool read_of_old = op->fail_pba == op->old_pba && (!append || c->depth > 1);
      if (read_of_old) {
        c->read_errors++;
        nftl_set_lba_entry(c, op->lba, NFTL_NONE);
        nftl_set_pba_entry(c, op->old_pba, NFTL_NONE);
        return NAND_OP_READ_ER;
      }
      // A block that failed a program and would not take the bad mark: the operation goes to another
      // block as after any program failure, and the failed block is erased once nothing maps it, so
      // that no scan finds a stale or half-written copy there to prefer. A new block is erased before
      // the repetition (one that runs out of free blocks rebuilds the tables by a scan); the logical
      // block's own block, after the repetition has moved its data off it.
      c->prog_errors++;
      uint16_t failed = op->fail_pba;
      bool unmapped = c->pba_tbl[failed] == NFTL_NONE;
      if (unmapped) nand_oerase(c->data_first, failed);
      int r = replay_op(c, op);
      if (!unmapped && c->pba_tbl[failed] == NFTL_NONE) nand_oerase(c->data_first, failed);
      return r;
    }
    case NAND_OP_NOT_READY_ER: printk("%s: nftl_bad_blk_handler (NAND_OP_NOT_READY_ER)", n); return error;
    case NAND_OP_WP_ER: printk("%s: nftl_bad_blk_handler (NAND_OP_WP_ER)", n); return error;
    case NAND_OP_READ_ER:
      printk("%s: nftl_bad_blk_handler (NAND_OP_READ_ER)", n);
      c->read_errors++;
      if (op->fail_pba != NFTL_NONE) nftl_add_bad_blk(c, op->fail_pba);
      nftl_set_lba_entry(c, op->lba, NFTL_NONE);
      if (op->old_pba != NFTL_NONE) nftl_set_pba_entry(c, op->old_pba, NFTL_NONE);
      return error;
    case NAND_OP_PROG_ER:
      printk("%s: nftl_bad_blk_handler (NAND_OP_PROG_ER)", n);
      c->prog_errors++;
      if (op->fail_pba != NFTL_NONE) nftl_add_bad_blk(c, op->fail_pba);
      return replay_op(c, op);
    case NAND_OP_ERASE_ER: printk("%s: nftl_bad_blk_handler (NAND_OP_ERASE_ER)", n); return 0;
    case NAND_OP_DRIVER_ER: printk("%s: nftl_bad_blk_handler (NAND_OP_DRIVER_ER)", n); return error;
    default: printk("%s: nftl_bad_blk_handler (fatal error)", n); return NFTL_ERR_FATAL;
  }
}

int nftl_lwrite(nftl_ctx* c, const uint8_t* buf, uint32_t sector, uint32_t count) {
  if (!nand_media_present() || !c->initialised || count < 1 || !buf || uint64_t{sector} + count > c->sectors) return -1;
  if (nftl_tables_change(c) < 0) return -1;
  nftl_split s;
  nftl_split_request(c->layout, sector, count, &s);
  uint32_t spp = c->sectors_per_page, spb = c->sectors_per_block;
  uint32_t lba = sector / spb;
  uint32_t head = c->layout == NFTL_LAYOUT_512 ? s.head_pages : s.head_sectors + s.head_pages * spp + s.head_last;
  if (head) {
    int r = write_piece(c, NFTL_OP_HEAD_INPLACE, lba, sector % spb, head, buf);
    if (r < 0) return r;
    lba++;
    buf += head * 512;
  }
  if (s.blocks) {
    c->depth = 0;
    nftl_op op{};
    op.kind = NFTL_OP_WHOLE;
    op.lba = lba;
    op.count = s.blocks;
    op.buf = buf;
    op.old_pba = NFTL_NONE;
    op.old_seq = SEQ_NONE;
    int r = do_whole(c, &op);
    if (r < 0) return r;
    lba += s.blocks;
    buf += s.blocks * spb * 512;
  }
  uint32_t tail = c->layout == NFTL_LAYOUT_512 ? s.tail_pages : s.tail_pages * spp + s.tail_sectors;
  if (tail) {
    int r = write_piece(c, NFTL_OP_TAIL_INPLACE, lba, 0, tail, buf);
    if (r < 0) return r;
  }
  return 0;
}

void nftl_set_log_blocks(bool on) { g_log_blocks = on; }

nftl_log* nftl_log_of(nftl_ctx* c, uint32_t lba) {
  for (nftl_log& lg : c->logs)
    if (lg.active && lg.lba == lba) return &lg;
  return nullptr;
}

void nftl_log_read_failed(nftl_ctx* c, nftl_log* lg, uint16_t failed, int r) {
  nftl_add_bad_blk(c, failed);
  // -7: an uncorrectable page whose block would not take the mark; still a read error.
  if (r != NAND_OP_READ_ER && r != NAND_OP_MARK_BBLK_ER) return;
  printk("%s: nftl_lread (NAND_OP_READ_ER) (lba = %d, pba = %d)", nftl_name(c), int(lg->lba), int(failed));
  log_give_up(c, lg, failed, r == NAND_OP_READ_ER);
}

bool nftl_log_marked(const nftl_ctx* c, const uint8_t* page_spare) {
  return c->layout == NFTL_LAYOUT_2K && log_marked(page_spare);
}

int nftl_log_merge_all(nftl_ctx* c) {
  bool any = false;
  for (const nftl_log& lg : c->logs) any = any || lg.active;
  if (!any) return 0;
  if (!nand_media_present() || !c->lba_tbl || !c->pba_tbl) return -1;
  int result = 0;
  for (nftl_log& lg : c->logs)
    if (lg.active) {
      int r = log_merge(c, &lg, false);
      if (r < 0 && result == 0) result = r;
    }
  return result;
}

// Each log the scan noted: its logical block from its first page, its pages from all its spares. A log
// belongs to the logical block's block only when numbered above it; a log of a logical block without a
// block, a second log of one, or one numbered below its block is what a cut left of a merge: erased.
int nftl_log_attach(nftl_ctx* c) {
  for (nftl_log& lg : c->logs) log_clear(&lg);
  uint32_t found = std::min(c->log_found_count, NFTL_LOG_FOUND);
  c->log_found_count = 0;
  for (uint32_t i = 0; i < found; i++) {
    uint16_t g = c->log_found[i];
    if (nand_oread(c->data_first, g, 0, c->pages_per_block, c->spare_buf, NAND_AREA_SPARE) < 0) {
      nftl_add_bad_blk(c, g);
      continue;
    }
    nftl_bitmap map;
    get_bitmap(c->layout, c->spare_buf, &map);
    uint32_t seq = get_seq(c->layout, c->spare_buf);
    uint16_t tag = log_tag(c->spare_buf);
    uint32_t zone = g / c->blocks_per_zone, lba = zone * c->lblocks_per_zone + tag;
    uint16_t own = tag < c->lblocks_per_zone ? nftl_lba_to_pba(c, lba) : NFTL_NONE;
    nftl_log* other = tag < c->lblocks_per_zone ? nftl_log_of(c, lba) : nullptr;
    bool keep = own != NFTL_NONE && seq_newer(seq, nftl_read_seq(c, own)) && (!other || seq_newer(seq, other->seq));
    if (!keep) {
      printk("%s: nftl_cre_lba_tbl erase current block %d", nftl_name(c), int(g));
      scan_erase_block(c, g);
      continue;
    }
    if (other) {
      printk("%s: nftl_cre_lba_tbl erase older block %d", nftl_name(c), int(other->pba));
      scan_erase_block(c, other->pba);
      nftl_set_pba_entry(c, other->pba, NFTL_NONE);
      log_clear(other);
    }
    // Read again: the checks above used the spare buffer.
    if (nand_oread(c->data_first, g, 0, c->pages_per_block, c->spare_buf, NAND_AREA_SPARE) < 0) {
      nftl_add_bad_blk(c, g);
      continue;
    }
    int err = 0;
    nftl_log* slot = log_slot(c, &err);
    // With every log stuck this one has no place: left out, its block's older pages would read as
    // current, so the mount fails instead.
    if (!slot) return err > 0 ? NFTL_ERR_NO_BLOCK : err;
    if (slot->active) continue;   // the merge rebuilt the logs
    log_clear(slot);
    slot->active = 1;
    slot->lba = lba;
    slot->pba = g;
    slot->seq = seq;
    slot->used = ++c->log_clock;
    slot->map = map;
    if (nand_oread(c->data_first, g, 0, c->pages_per_block, c->spare_buf, NAND_AREA_SPARE) < 0) return -1;
    for (uint32_t q = 0; q < kLogPages; q++) {
      const uint8_t* sp = c->spare_buf + q * c->spare_size;
      bool programmed = false;
      for (uint32_t s = 0; s < 4; s++) programmed = programmed || !unit_blank(c->layout, sp, s);
      programmed = programmed || log_marked(sp);
      if (programmed) slot->next = uint16_t(q + 1);
      if (nftl_bm_any_range(map, q * 4, 4) && log_marked(sp) && log_tag(sp) == tag && log_page(sp) < kLogPages)
        slot->page[log_page(sp)] = uint8_t(q);
    }
    nftl_set_pba_entry(c, g, tag);
  }
  return 0;
}
