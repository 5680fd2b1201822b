// The NAND flash translation layer: each layout partition becomes an array of 512-byte logical sectors
// with block-level remapping. Every logical block lives in some physical block of its zone; rewriting
// part of it either appends into unwritten pages of that block or writes a fresh block merged with the
// old one. The mapping lives on flash in the spare areas (every written page carries its logical block
// number, a block's first pages carry the bitmap of its written sectors), so the tables can always be
// rebuilt by a scan; partitions with a table area also save the tables there at close.
//
// Numbering inside the layer: a pba is data-area relative and zone-major (zone * blocks per zone +
// index), an lba zone-major over the logical blocks (zone * logical blocks per zone + index); the table
// entries themselves are zone-relative indexes, 0xFFFF meaning none.
//
// Every entry point expects the caller (the partition API) to hold the partition's mutex.
#pragma once

#include <cstdint>

#include "kernel.h"
#include "src/storage/nand/nand.h"
#include "src/storage/nftl/nftl_api.h"

constexpr uint16_t NFTL_NONE = 0xFFFF;
constexpr uint32_t NFTL_MAX_BLOCKS = 65534;   // 16-bit entries, 0xFFFF reserved
constexpr uint32_t NFTL_MAX_ZONES = 256;
constexpr uint32_t NFTL_BAD_LIST_BYTES = 4096;
constexpr uint32_t NFTL_BAD_LIST_MAX = 1023;   // the list and its count fill the chunk's bad-list region
constexpr uint32_t NFTL_TAREA_BAD_MAX = 16;
constexpr int NFTL_RING = 15;   // retry ring: replays nest at most this deep
constexpr uint32_t NFTL_PAGE_BUF = 2048;
constexpr uint32_t NFTL_SPARE_BUF = 4096;     // the spares of a whole block of 2 KB pages
constexpr uint32_t NFTL_LOGS = 8;             // log blocks open at once in a partition
constexpr uint32_t NFTL_LOG_FOUND = 32;       // log blocks a scan can take note of
constexpr uint32_t NFTL_LOG_MAX_PAGES = 16;   // the largest rewrite that goes into a log block
constexpr uint8_t NFTL_LOG_NONE = 0xFF;

// Page layouts the layer supports.
enum : uint8_t { NFTL_LAYOUT_NONE = 0, NFTL_LAYOUT_512 = 1, NFTL_LAYOUT_2K = 2 };

// Write operation kinds (the retry ring replays them).
enum : uint8_t {
  NFTL_OP_HEAD_INPLACE = 0,
  NFTL_OP_HEAD_NEW = 1,
  NFTL_OP_WHOLE = 2,
  NFTL_OP_TAIL_INPLACE = 3,
  NFTL_OP_TAIL_NEW = 4,
};

// A run of logical sectors cut by logical block (and, with 2 KB pages, by page).
struct nftl_split {
  uint16_t sector;         // sector within the first page (2 KB pages)
  uint16_t page;           // first page within the first logical block
  uint16_t lba;            // first logical block
  uint16_t head_sectors;   // sectors completing the first partial page
  uint16_t head_pages;     // whole pages of the head inside the first block
  uint16_t head_last;      // sectors of a last partial page of the head
  uint16_t blocks;         // whole logical blocks
  uint16_t tail_pages;     // whole pages of the tail (in the last block)
  uint16_t tail_sectors;   // sectors of the tail's last partial page
};

// Written sectors of a block (bit i = sector i of the block; pages with 512-byte pages). In memory
// the bits are plain; on flash they are stored inverted.
struct nftl_bitmap {
  uint32_t w[8];
};

// One write operation: enough to perform it again on another block.
struct nftl_op {
  uint8_t kind;
  uint32_t lba;     // partition-global logical block
  uint32_t first;   // first sector within the block (kinds 0, 1, 3, 4)
  uint32_t count;   // sectors (kinds 0, 1, 3, 4) or whole blocks (kind 2)
  const uint8_t* buf;
  nftl_bitmap old_map;   // the old block's bitmap before the operation
  uint16_t old_pba;      // NFTL_NONE when the logical block had no block
  uint32_t old_seq;      // the old block's write number, when read (else none)
  uint16_t fail_pba;     // the block whose operation failed (listed as bad)
};

// A log block: rewrites of written pages of one logical block, appended page by page, so that a small
// rewrite costs one page program instead of a copy of the whole block. The logical block's own block
// stays as it is; a page the log holds reads from the log (its latest copy), any other from the block.
// When the log is full, or the logical block is written otherwise, the two are merged into a new block.
struct nftl_log {
  uint8_t active;     // the slot holds a log (a cleared context has none)
  uint32_t lba;       // partition-global logical block
  uint16_t pba;       // the log block (zone-global)
  uint32_t seq;       // its write number: above the logical block's block, below any later copy
  uint16_t next;      // next unprogrammed page
  uint32_t used;      // when it was written last (the least recently written is merged first)
  int failed;         // a program into it failed with this code (0: none): merged at once, not reused
  uint8_t stuck;      // a merge other than for a write of it met a page it cannot read: left as it is
  uint8_t page[64];   // per page of the logical block: the log page holding its latest copy, or none
  nftl_bitmap map;    // the log's pages holding a copy (its bitmap): not a page a cut left half written
};

struct nftl_ctx {
  uint8_t initialised;
  uint32_t mode;
  int id;
  nand_dev* dev;

  // Table area.
  uint8_t ta_active;
  uint32_t ta_first, ta_blocks;
  uint32_t ta_bad[NFTL_TAREA_BAD_MAX];
  uint32_t ta_bad_count;
  uint32_t ta_chunk;   // current chunk
  uint32_t ta_chunks;
  uint8_t ta_loaded;   // complete tables were loaded at mount
  uint8_t ta_open;     // the current chunk is open and may be saved
  uint8_t* ta_image;
  void* ta_image_raw;
  uint32_t ta_data_pages;                    // pages of a chunk before the header
  uint32_t ta_pages;                         // pages per chunk
  uint32_t ta_reg_off[4], ta_reg_pages[4];   // logical table, bad list, hints, header
  uint8_t* ta_reg[4];

  uint16_t page_size, spare_size;
  uint8_t sectors_per_page;
  uint16_t pages_per_block, sectors_per_block;
  uint32_t blocks;    // physical blocks in the data area
  uint32_t sectors;   // logical sectors
  uint16_t blocks_per_plane, planes, blocks_per_chip;
  uint8_t copyback_mode;
  uint8_t layout;

  uint16_t* lba_tbl;   // per logical block: zone-relative pba or NFTL_NONE
  uint16_t* pba_tbl;   // per physical block: zone-relative lba or NFTL_NONE
  uint16_t lblocks_per_zone, blocks_per_zone;
  uint32_t zones;
  uint16_t data_first;

  uint32_t hint[NFTL_MAX_ZONES];   // zone-global pba where the last free-block search ended

  uint32_t bad_count;
  uint8_t* page_buf;
  uint8_t* spare_buf;
  uint32_t* bad_list;
  void* page_raw;
  void* spare_raw;
  void* bad_raw;
  uint8_t bad_overflow;   // a bad block did not fit into the list

  nftl_op ring[NFTL_RING];
  int depth;

  // Write numbers of blocks taking a logical block afresh. After a scan the next one is above every
  // number on the flash; after tables loaded from the table area only above those of the listed bad
  // blocks (which may hold stale copies), so each new block is also numbered above its old block.
  uint32_t next_seq;
  uint8_t seq_scanned;   // next_seq is above every number on the flash
  uint32_t seq_listed;   // bad-list entries whose numbers next_seq is above

  uint32_t handler_calls, prog_errors, read_errors, failed_erases;

  // Log blocks (2 KB pages only), and those the last scan found, attached once the tables exist.
  nftl_log logs[NFTL_LOGS];
  uint32_t log_clock;
  uint16_t log_found[NFTL_LOG_FOUND];
  uint32_t log_found_count;

  ID mtx;
  uint8_t mtx_created;
};

// ---- Mount, tables, reads, bad blocks (nftl_core.cpp) ----
int nftl_init(nftl_ctx* c, uint32_t mode);
int nftl_deinit(nftl_ctx* c);
int nftl_is_init(const nftl_ctx* c);
int nftl_lread(nftl_ctx* c, uint8_t* buf, uint32_t sector, uint32_t count);
// Builds the tables by a scan. The bad-block list starts empty and holds the blocks the scan finds
// marked, or (`keep_bad`) keeps what it holds as well.
int nftl_init_tables(nftl_ctx* c, bool keep_bad = false);
int nftl_free_tables(nftl_ctx* c);
int nftl_cre_lba_tbl(nftl_ctx* c);
int nftl_cre_pba_tbl(nftl_ctx* c);
// Re-tests the listed blocks of the classes in the mask. `in_use`: a block an operation under way still
// reads from (the search for a block to write its copy to passes it), left as it is.
int nftl_reclaim_bad_block(nftl_ctx* c, uint32_t class_mask, int in_use = -1);
uint16_t nftl_lba_to_pba(const nftl_ctx* c, uint32_t lba);
void nftl_set_lba_entry(nftl_ctx* c, uint32_t lba, uint16_t value);
void nftl_set_pba_entry(nftl_ctx* c, uint32_t pba, uint16_t value);
int nftl_is_bad_blk(nftl_ctx* c, uint32_t pba, uint8_t* spare, int mode);
void nftl_add_bad_blk(nftl_ctx* c, uint32_t pba);
int nftl_makr_bad_blk(nftl_ctx* c, uint32_t pba);
// A block whose erase failed (erase_result) leaves service: listed, and counted. Its data stays on
// the flash, so when the driver's mark did not hold either the layer marks it once more: unmarked, the
// next mount's scan could take a stale copy of a logical block from it.
void nftl_retire_unerased(nftl_ctx* c, uint32_t pba, int erase_result);
uint16_t* nftl_get_lba_table(nftl_ctx* c);
uint16_t* nftl_get_pba_table(nftl_ctx* c);
int nftl_health_scan(nftl_ctx* c, nftl_health_rec* records, uint32_t capacity);
int nftl_count_zero_bits8(uint8_t v);
int nftl_count_one_bits16(uint16_t v);
// Reads the spares of pages 0-3 into the spare buffer and extracts the written-sector bitmap.
int nftl_read_blk_info(nftl_ctx* c, uint32_t pba, nftl_bitmap* map);
// The write number of a block, read from its first spare into the spare buffer (none on a failed read).
uint32_t nftl_read_seq(nftl_ctx* c, uint32_t pba);
// The number for a block that takes a logical block afresh, above `old_seq` (its old block's, or none).
uint32_t nftl_take_seq(nftl_ctx* c, uint32_t old_seq);
const char* nftl_name(const nftl_ctx* c);
// Clears a context, keeping what survives it: the partition id and the mutex.
void nftl_clear_ctx(nftl_ctx* c);

// ---- Writes (nftl_write.cpp) ----
int nftl_lwrite(nftl_ctx* c, const uint8_t* buf, uint32_t sector, uint32_t count);
void nftl_split_request(uint8_t layout, uint32_t sector, uint32_t count, nftl_split* out);
int nftl_search_erased_block(nftl_ctx* c, uint32_t lba);
int nftl_search_erased_block_cb(nftl_ctx* c, uint32_t lba, uint32_t src_pba);
int nftl_bad_blk_handler(nftl_ctx* c, nftl_op* op, int error);

// ---- Log blocks (nftl_write.cpp) ----
// Whether small rewrites go into log blocks (on by default; off writes as the layer did before them,
// for the benches' comparison).
void nftl_set_log_blocks(bool on);
// The log block of a logical block, or null.
nftl_log* nftl_log_of(nftl_ctx* c, uint32_t lba);
// Takes the log blocks the scan noted (after both tables were built): the stale ones are erased.
int nftl_log_attach(nftl_ctx* c);
// Merges every log block into its logical block's block (before the tables are saved). A log with a
// page that cannot be read stays as it is (the call fails): its loss is a read's or a write's to tell.
int nftl_log_merge_all(nftl_ctx* c);
// A read of a logged block failed (`r`) on a page of `failed`, the log or the block: the logical
// block is given up (with a read error; the failed block listed).
void nftl_log_read_failed(nftl_ctx* c, nftl_log* lg, uint16_t failed, int r);
// True when the spare of a page of 2 KB carries a log block's mark.
bool nftl_log_marked(const nftl_ctx* c, const uint8_t* page_spare);

// ---- Table area (nftl_tchunk.cpp) ----
int nftl_tchunk_init(nftl_ctx* c);
int nftl_tchunk_save(nftl_ctx* c);
int nftl_save_tables(nftl_ctx* c);
int nftl_validate_next_tchunk(nftl_ctx* c);
// The flash is about to stop matching the saved tables (a write, a re-test's erase): they are
// invalidated first. Should that fail, a complete chunk naming blocks the change may free would load
// at the next mount: the area starts over instead, or, when it cannot, is left for this mount once no
// chunk of it can load. -1 (the change must not go ahead) only while one still can.
int nftl_tables_change(nftl_ctx* c);
// A mount without the table area of a partition that has one: no saved chunk may load after it (what
// this mount changes never reaches the area), so each one that could is invalidated first. -1 while one
// still can.
int nftl_tchunk_forget(nftl_ctx* c);
int nftl_tchunk_deinit(nftl_ctx* c);
// After the partition was erased under it: the area starts again from an open chunk 0.
int nftl_tchunk_restart(nftl_ctx* c);
// An area that can neither invalidate its saved chunk nor start over is left for the rest of the
// mount, once no chunk of it can load (a complete one has the block of its header erased): the
// partition goes on as one without a table area, and the next mount scans. -1 while one still can.
int nftl_tchunk_give_up(nftl_ctx* c);
// Chunk count for an area of `good_blocks` blocks: pages per block * good blocks / chunk pages.
uint32_t nftl_tchunk_count(uint32_t pages_per_block, uint32_t good_blocks, uint32_t chunk_pages);

// ---- Bitmap helpers ----
inline void nftl_bm_clear(nftl_bitmap* m) {
  for (uint32_t& w : m->w) w = 0;
}
inline bool nftl_bm_test(const nftl_bitmap& m, uint32_t i) { return (m.w[i >> 5] >> (i & 31)) & 1; }
inline void nftl_bm_set_range(nftl_bitmap* m, uint32_t first, uint32_t n) {
  for (uint32_t i = first; i < first + n; i++) m->w[i >> 5] |= 1u << (i & 31);
}
inline bool nftl_bm_any_range(const nftl_bitmap& m, uint32_t first, uint32_t n) {
  for (uint32_t i = first; i < first + n; i++)
    if (nftl_bm_test(m, i)) return true;
  return false;
}
inline bool nftl_bm_empty(const nftl_bitmap& m) {
  for (uint32_t w : m.w)
    if (w) return false;
  return true;
}
