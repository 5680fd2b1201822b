// The table area: a few blocks in front of a partition's data area where the tables are saved at
// close, in chunks of t pages (logical table, bad list, free-search hints, header), so that the next
// mount can load them instead of scanning every block.
//
// A saved chunk is trusted only while no write happened since: a mount that loads a complete chunk
// invalidates it at once and opens the next, and the first write after an explicit save does the
// same. The header page is programmed at most three times (open, complete, invalidate), each time
// only turning 0xFF bytes into their value, so it needs no erase in between.
#include <cstring>

#include "nftl.h"
#include "src/storage/storage_util.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

namespace {

constexpr uint32_t TC_MARK = 0x11335577u;
constexpr uint32_t TC_SIGNATURE = 0x27398067u;
constexpr uint8_t TC_VALID = 0xA5;
constexpr uint8_t TC_INVALID = 0x00;
enum : uint32_t { H_OPEN = 0, H_COMPLETE = 4, H_STATE = 8, H_SIGNATURE = 12 };
enum : int { R_LTBL = 0, R_BAD = 1, R_HINTS = 2, R_HEADER = 3 };

bool header_valid(const uint8_t* h) {
  return storage_util::get_le32(h + H_SIGNATURE) == TC_SIGNATURE && h[H_STATE] == TC_VALID;
}
bool header_complete(const uint8_t* h) {
  return header_valid(h) && storage_util::get_le32(h + H_OPEN) == TC_MARK &&
         storage_util::get_le32(h + H_COMPLETE) == TC_MARK;
}

bool area_bad(const nftl_ctx* c, uint32_t block) {
  for (uint32_t i = 0; i < c->ta_bad_count; i++)
    if (c->ta_bad[i] == block) return true;
  return false;
}

// Where page p of the area's page sequence lies: the (p / pages per block)-th good block.
void seq_page(const nftl_ctx* c, uint32_t p, uint32_t* block, uint32_t* page) {
  uint32_t k = p / c->pages_per_block, b = c->ta_first;
  for (;; b++) {
    if (area_bad(c, b)) continue;
    if (k == 0) break;
    k--;
  }
  *block = b;
  *page = p % c->pages_per_block;
}

// Pages [first, first + n) of chunk `chunk`, one page at a time (a chunk may straddle blocks).
int chunk_io(nftl_ctx* c, uint32_t chunk, uint32_t first, uint32_t n, uint8_t* buf, int area, bool write) {
  for (uint32_t i = 0; i < n; i++) {
    uint32_t block, page;
    seq_page(c, chunk * c->ta_pages + first + i, &block, &page);
    uint8_t* b = buf + i * c->page_size;
    int r = write ? nand_prog_pages(block, page, 1, b, area) : nand_read_pages(block, page, 1, b, area);
    if (r < 0) return r;
  }
  return 0;
}

int write_header(nftl_ctx* c, uint32_t chunk, bool open, bool complete, bool invalidate) {
  uint8_t* h = c->page_buf;
  std::memset(h, 0xFF, c->page_size);
  if (open) {
    storage_util::put_le32(h + H_OPEN, TC_MARK);
    h[H_STATE] = TC_VALID;
    storage_util::put_le32(h + H_SIGNATURE, TC_SIGNATURE);
  }
  if (complete) storage_util::put_le32(h + H_COMPLETE, TC_MARK);
  if (invalidate) h[H_STATE] = TC_INVALID;
  return chunk_io(c, chunk, c->ta_pages - 1, 1, h, NAND_AREA_MAIN, true);
}

int erase_area(nftl_ctx* c) {
  for (uint32_t b = c->ta_first; b < c->ta_first + c->ta_blocks; b++) {
    if (area_bad(c, b)) continue;
    int r = nand_erase_block(b);
    if (r < 0) return r;
  }
  return 0;
}

// Whether a mount could load the tables of `chunk`: its header reads complete, or cannot be read
// now (a later read might).
bool chunk_may_load(nftl_ctx* c, uint32_t chunk) {
  if (chunk_io(c, chunk, c->ta_pages - 1, 1, c->page_buf, NAND_AREA_MAIN, false) < 0) return true;
  return header_complete(c->page_buf);
}

// Makes `chunk` the open chunk: a fresh header, ready to take the tables at the next save.
int open_chunk(nftl_ctx* c, uint32_t chunk) {
  c->ta_chunk = chunk;
  int r = write_header(c, chunk, true, false, false);
  if (r == 0) c->ta_open = 1;
  return r;
}

// Moves on from the current chunk to a fresh one, wrapping (with an erase) after the last.
int advance(nftl_ctx* c) {
  uint32_t next = c->ta_chunk + 1;
  if (next >= c->ta_chunks) {
    int r = erase_area(c);
    if (r < 0) return r;
    next = 0;
  }
  return open_chunk(c, next);
}

}   // namespace

uint32_t nftl_tchunk_count(uint32_t pages_per_block, uint32_t good_blocks, uint32_t chunk_pages) {
  return chunk_pages ? pages_per_block * good_blocks / chunk_pages : 0;
}

namespace {

// The area's place, its factory-bad blocks and its chunk format, from the partition's geometry: 0, or
// -12 when the partition keeps no usable area.
int area_geometry(nftl_ctx* c) {
  const nand_part_geom& g = c->dev->part[c->id];
  if (!g.table_blocks || !g.table_chunk_pages) return NFTL_ERR_NO_BLOCK;
  c->ta_first = g.table_first_block;
  c->ta_blocks = g.table_blocks;
  c->ta_bad_count = 0;
  for (uint32_t b = c->ta_first; b < c->ta_first + c->ta_blocks; b++) {
    if (nand_is_bad_blk(b) != NAND_BLK_FACTORY_BAD) continue;
    // More factory-bad blocks than the list holds: the area is not used, the mounts scan.
    if (c->ta_bad_count == NFTL_TAREA_BAD_MAX) return NFTL_ERR_NO_BLOCK;
    c->ta_bad[c->ta_bad_count++] = b;
  }
  uint32_t t = g.table_chunk_pages, bl = 4096 / c->page_size;
  if (t < bl + 3) return NFTL_ERR_NO_BLOCK;
  c->ta_pages = t;
  c->ta_data_pages = t - 1;
  c->ta_reg_off[R_LTBL] = 0;
  c->ta_reg_pages[R_LTBL] = t - bl - 2;
  c->ta_reg_off[R_BAD] = t - bl - 2;
  c->ta_reg_pages[R_BAD] = bl;
  c->ta_reg_off[R_HINTS] = t - 2;
  c->ta_reg_pages[R_HINTS] = 1;
  c->ta_reg_off[R_HEADER] = t - 1;
  c->ta_reg_pages[R_HEADER] = 1;
  if (c->zones * c->lblocks_per_zone * 2 > c->ta_reg_pages[R_LTBL] * c->page_size || c->zones * 4 > c->page_size)
    return NFTL_ERR_NO_BLOCK;
  c->ta_chunks = nftl_tchunk_count(c->pages_per_block, c->ta_blocks - c->ta_bad_count, t);
  return c->ta_chunks ? 0 : NFTL_ERR_NO_BLOCK;
}

// Makes sure no chunk of the area can load at a mount: each one that could is invalidated
// (`invalidate_first`), and when that does not hold, or without it, has the block of its header erased
// (a header of 0xFF bytes is not valid). The chunks it took out, or -1 while one still can load.
int unload_chunks(nftl_ctx* c, bool invalidate_first) {
  int n = 0;
  for (uint32_t i = 0; i < c->ta_chunks; i++) {
    if (!chunk_may_load(c, i)) continue;
    n++;
    if (invalidate_first && write_header(c, i, false, false, true) == 0 && !chunk_may_load(c, i)) continue;
    uint32_t block, page;
    seq_page(c, i * c->ta_pages + c->ta_pages - 1, &block, &page);
    if (nand_erase_block(block) < 0 || chunk_may_load(c, i)) return -1;
  }
  return n;
}

}   // namespace

int nftl_tchunk_init(nftl_ctx* c) {
  int g = area_geometry(c);
  if (g < 0) return g;
  uint32_t t = c->ta_pages;
  void* p = nullptr;
  if (get_align_buf(&p, &c->ta_image_raw, t * c->page_size, 8, 1) != 0) return -1;
  c->ta_image = static_cast<uint8_t*>(p);
  std::memset(c->ta_image, 0xFF, t * c->page_size);
  for (int i = 0; i < 4; i++) c->ta_reg[i] = c->ta_image + c->ta_reg_off[i] * c->page_size;

  int r = 0;
  bool wrap = true;
  for (uint32_t i = 0; i < c->ta_chunks; i++) {
    if (chunk_io(c, i, t - 1, 1, c->page_buf, NAND_AREA_MAIN, false) < 0 || !header_valid(c->page_buf)) continue;
    if (chunk_io(c, i, 0, t - 1, c->ta_image, NAND_AREA_MAIN_ECC, false) < 0 ||
        chunk_io(c, i, t - 1, 1, c->ta_reg[R_HEADER], NAND_AREA_MAIN, false) < 0 ||
        !header_valid(c->ta_reg[R_HEADER])) {
      std::memset(c->ta_image, 0xFF, t * c->page_size);
      continue;
    }
    c->ta_chunk = i;
    if (header_complete(c->ta_reg[R_HEADER])) {
      c->ta_loaded = 1;
    } else {
      // An open chunk whose save never completed may hold half-programmed pages: the next save
      // must not program over them, so it is given up like a consumed one.
      std::memset(c->ta_image, 0xFF, t * c->page_size);
    }
    r = write_header(c, i, false, false, true);
    if (r < 0 && c->ta_loaded) {
      // A complete chunk that cannot be invalidated would load again at the next mount, however
      // stale by then. The area stays in use with no open chunk, as after an explicit save: the
      // first write invalidates the chunk or starts the area over, and is refused when neither works.
      c->ta_open = 0;
      c->ta_active = 1;
      return 0;
    }
    if (r == 0 && i + 1 < c->ta_chunks) {
      r = open_chunk(c, i + 1);
      wrap = false;
    }
    break;
  }
  if (r == 0 && wrap) {
    r = erase_area(c);
    if (r == 0) r = open_chunk(c, 0);
  }
  if (r < 0) {
    rel_align_buf(c->ta_image_raw, 1);
    c->ta_image = nullptr;
    c->ta_image_raw = nullptr;
    c->ta_loaded = 0;
    c->ta_open = 0;
    return r;
  }
  c->ta_active = 1;
  return 0;
}

int nftl_tchunk_save(nftl_ctx* c) {
  uint8_t* bad = c->ta_reg[R_BAD];
  std::memset(bad, 0xFF, c->ta_reg_pages[R_BAD] * c->page_size);
  storage_util::put_le32(bad, c->bad_count);
  for (uint32_t i = 0; i < c->bad_count; i++) storage_util::put_le32(bad + 4 + 4 * i, c->bad_list[i]);
  std::memset(c->ta_reg[R_HINTS], 0xFF, c->page_size);
  for (uint32_t z = 0; z < c->zones; z++) storage_util::put_le32(c->ta_reg[R_HINTS] + 4 * z, c->hint[z]);
  int r = chunk_io(c, c->ta_chunk, 0, c->ta_data_pages, c->ta_image, NAND_AREA_MAIN_ECC, true);
  if (r == 0) r = write_header(c, c->ta_chunk, false, true, false);
  return r;
}

int nftl_save_tables(nftl_ctx* c) {
  if (!c->ta_active || !c->ta_open) return -1;
  // The saved tables know no log blocks.
  if (nftl_log_merge_all(c) < 0) return -1;
  c->ta_open = 0;
  return nftl_tchunk_save(c);
}

int nftl_tables_change(nftl_ctx* c) {
  if (!c->ta_active || c->ta_open) return 0;
  if (nftl_validate_next_tchunk(c) == 0) return 0;
  printk("%s: nftl_validate_next_tchunk failed", nftl_name(c));
  return nftl_tchunk_restart(c) < 0 && nftl_tchunk_give_up(c) < 0 ? -1 : 0;
}

int nftl_validate_next_tchunk(nftl_ctx* c) {
  if (!c->ta_active) return -1;
  int r = write_header(c, c->ta_chunk, false, false, true);
  if (r == 0) r = advance(c);
  return r;
}

int nftl_tchunk_restart(nftl_ctx* c) {
  if (!c->ta_active) return 0;
  int r = erase_area(c);
  if (r == 0) r = open_chunk(c, 0);
  return r;
}

int nftl_tchunk_give_up(nftl_ctx* c) {
  if (!c->ta_active) return 0;
  if (unload_chunks(c, false) < 0) return -1;
  printk("%s: table area given up, the next mount scans", nftl_name(c));
  // The image stays until the close: the logical table may live in it.
  c->ta_active = 0;
  c->ta_open = 0;
  c->ta_loaded = 0;
  return 0;
}

int nftl_tchunk_forget(nftl_ctx* c) {
  if (area_geometry(c) < 0) return 0;
  int n = unload_chunks(c, true);
  if (n > 0) printk("%s: saved tables invalidated (mounted without the table area)", nftl_name(c));
  return n < 0 ? -1 : 0;
}

int nftl_tchunk_deinit(nftl_ctx* c) {
  int r = 0;
  if (c->ta_active && c->ta_open) r = nftl_tchunk_save(c);
  // The image goes even when the save failed: the context is cleared after this, and the chunk
  // left open and incomplete only makes the next mount scan.
  if (c->ta_image_raw) rel_align_buf(c->ta_image_raw, 1);
  c->ta_image = nullptr;
  c->ta_image_raw = nullptr;
  c->ta_active = 0;
  c->ta_open = 0;
  return r;
}
