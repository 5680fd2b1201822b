// The translation layer's mount (by scan or from the table area), its tables, the read path, the
// bad-block list, bad-block reclaim and the health scan.
#include <algorithm>
#include <cstring>

#include "io.h"
#include "nftl.h"
#include "nftl_spare.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

using namespace nftl_spare;

namespace {

void release_buffers(nftl_ctx* c) {
  if (c->page_raw) rel_align_buf(c->page_raw, 1);
  if (c->spare_raw) rel_align_buf(c->spare_raw, 1);
  if (c->bad_raw) rel_align_buf(c->bad_raw, 1);
  c->page_raw = c->spare_raw = c->bad_raw = nullptr;
  c->page_buf = c->spare_buf = nullptr;
  c->bad_list = nullptr;
}

bool in_bad_list(const nftl_ctx* c, uint32_t pba) {
  for (uint32_t i = 0; i < c->bad_count; i++)
    if (c->bad_list[i] == pba) return true;
  return false;
}

// Counts the error of a failed transfer in the statistics.
void count_error(nftl_ctx* c, int r) {
  if (r == NAND_OP_READ_ER) c->read_errors++;
  if (r == NAND_OP_PROG_ER) c->prog_errors++;
}

// Reads a run of sectors inside one block, area 2.
int read_run(nftl_ctx* c, uint32_t pba, uint32_t first, uint32_t n, uint8_t* buf) {
  if (c->layout == NFTL_LAYOUT_512) return nand_oread(c->data_first, pba, first, n, buf, NAND_AREA_MAIN_ECC);
  return nand_oread_sectors(c->data_first, pba, first / 4, first % 4, n, buf, NAND_AREA_MAIN_ECC);
}

// Takes the tables the table area delivered; false when they do not describe a partition of this
// geometry (the mount then scans instead).
bool take_loaded_tables(nftl_ctx* c) {
  const uint8_t* bad = c->ta_reg[1];
  uint32_t count = storage_util::get_le32(bad);
  if (count > NFTL_BAD_LIST_MAX) return false;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t pba = storage_util::get_le32(bad + 4 + 4 * i);
    if (pba >= c->zones * c->blocks_per_zone) return false;
  }
  uint32_t hints[NFTL_MAX_ZONES];
  for (uint32_t z = 0; z < c->zones; z++) {
    hints[z] = storage_util::get_le32(c->ta_reg[2] + 4 * z);
    if (hints[z] < z * c->blocks_per_zone || hints[z] >= (z + 1) * c->blocks_per_zone) return false;
  }
  std::memset(c->bad_list, 0xFF, NFTL_BAD_LIST_BYTES);
  c->bad_count = 0;
  for (uint32_t i = 0; i < count; i++) nftl_add_bad_blk(c, storage_util::get_le32(bad + 4 + 4 * i));
  std::memcpy(c->hint, hints, sizeof(uint32_t) * c->zones);
  c->lba_tbl = reinterpret_cast<uint16_t*>(c->ta_reg[0]);
  return nftl_cre_pba_tbl(c) == 0;
}

void reset_hints(nftl_ctx* c) {
  for (uint32_t z = 0; z < c->zones; z++) c->hint[z] = z * c->blocks_per_zone;
}

// Erases a block the scan found inconsistent; a failed erase lists it.
void scan_erase(nftl_ctx* c, uint32_t pba) {
  int r = nand_oerase(c->data_first, pba);
  if (r < 0) nftl_retire_unerased(c, pba, r);
}

}   // namespace

void nftl_clear_ctx(nftl_ctx* c) {
  int id = c->id;
  ID mtx = c->mtx;
  uint8_t created = c->mtx_created;
  std::memset(static_cast<void*>(c), 0, sizeof *c);
  c->id = id;
  c->mtx = mtx;
  c->mtx_created = created;
}

const char* nftl_name(const nftl_ctx* c) { return c->id >= 0 && c->id < NFTL_PARTS ? nftl_part_names[c->id] : "nftl"; }

int nftl_is_init(const nftl_ctx* c) { return c->initialised; }

int nftl_init(nftl_ctx* c, uint32_t mode) {
  if (c->initialised) return NFTL_ERR_NO_BLOCK;
  nftl_clear_ctx(c);
  nand_dev* dev = nand_get_dev();
  if (!dev || !dev->identified || c->id < 0 || c->id >= NAND_PARTS) return NFTL_ERR_NO_BLOCK;
  const nand_part_geom& g = dev->part[c->id];
  if (g.reserve_per_zone >= g.data_blocks || g.zones == 0 || g.blocks_per_zone == 0 || g.lblocks_per_zone == 0 ||
      g.blocks_per_zone > NFTL_MAX_BLOCKS || g.zones > NFTL_MAX_ZONES || g.data_first_block > 0xFFFF)
    return NFTL_ERR_NO_BLOCK;
  uint8_t layout = NFTL_LAYOUT_NONE;
  if (dev->page_size == 512 && dev->pages_per_block == 32 && dev->spare_size == 16) layout = NFTL_LAYOUT_512;
  if (dev->page_size == 2048 && dev->pages_per_block == 64 && dev->spare_size == 64) layout = NFTL_LAYOUT_2K;
  // No other geometry has a spare format here: refuse rather than write a format nobody can read.
  if (layout == NFTL_LAYOUT_NONE) return NFTL_ERR_NO_BLOCK;
  c->dev = dev;

  void* p = nullptr;
  if (get_align_buf(&p, &c->spare_raw, NFTL_SPARE_BUF, 8, 1) != 0) return nftl_deinit(c), -1;
  c->spare_buf = static_cast<uint8_t*>(p);
  if (get_align_buf(&p, &c->page_raw, NFTL_PAGE_BUF, 8, 1) != 0) return nftl_deinit(c), -1;
  c->page_buf = static_cast<uint8_t*>(p);
  if (get_align_buf(&p, &c->bad_raw, NFTL_BAD_LIST_BYTES, 8, 1) != 0) return nftl_deinit(c), -1;
  c->bad_list = static_cast<uint32_t*>(p);
  std::memset(c->bad_list, 0xFF, NFTL_BAD_LIST_BYTES);

  c->page_size = uint16_t(dev->page_size);
  c->spare_size = uint16_t(dev->spare_size);
  c->sectors_per_page = uint8_t(dev->page_size / 512);
  c->pages_per_block = uint16_t(dev->pages_per_block);
  c->sectors_per_block = uint16_t(dev->pages_per_block * (dev->page_size / 512));
  c->blocks = g.data_blocks;
  if (c->blocks > 0xFFFF) {
    c->blocks = NFTL_MAX_BLOCKS;
    printk("%s: exceed the maximun supported blocks, set total blocks to 0x%x", nftl_name(c), c->blocks);
  }
  c->blocks_per_zone = uint16_t(g.blocks_per_zone);
  c->lblocks_per_zone = uint16_t(g.lblocks_per_zone);
  c->zones = g.zones;
  // Only whole zones inside the (possibly cut) block count are used, so that every pba fits 16 bits.
  if (c->zones * c->blocks_per_zone > c->blocks) c->zones = c->blocks / c->blocks_per_zone;
  if (c->zones == 0) return nftl_deinit(c), NFTL_ERR_NO_BLOCK;
  c->sectors = c->sectors_per_block * c->zones * c->lblocks_per_zone;
  c->data_first = uint16_t(g.data_first_block);
  c->blocks_per_plane = uint16_t(dev->blocks_per_plane);
  c->planes = uint16_t(dev->planes_per_chip);
  c->blocks_per_chip = uint16_t(dev->blocks_per_chip);
  c->copyback_mode = uint8_t(dev->copyback_mode);
  c->layout = layout;

  c->mode |= mode;
  if (c->mode & NFTL_MODE_TABLE_AREA) {
    int r = nftl_tchunk_init(c);
    if (r < 0) printk("%s: nftl_tchunk_init failed (%d), scan only", nftl_name(c), r);
  }
  // Not asked for, or not mounted: nothing of this mount reaches the area.
  if (!c->ta_active && nftl_tchunk_forget(c) < 0) {
    printk("%s: saved tables cannot be invalidated: not mounted without the table area", nftl_name(c));
    nftl_deinit(c);
    return NFTL_ERR_NO_BLOCK;
  }
  bool loaded = c->ta_active && c->ta_loaded && take_loaded_tables(c);
  if (!loaded) {
    if (c->ta_active && c->ta_loaded) {
      printk("%s: saved tables do not fit the partition, scanning", nftl_name(c));
      c->ta_loaded = 0;
      c->lba_tbl = nullptr;
      std::memset(c->bad_list, 0xFF, NFTL_BAD_LIST_BYTES);
      c->bad_count = 0;
    }
    reset_hints(c);
    int r = nftl_cre_lba_tbl(c);
    if (r == 0) r = nftl_cre_pba_tbl(c);
    if (r == 0) r = nftl_log_attach(c);
    if (r < 0) {
      nftl_deinit(c);
      return r;
    }
  }
  if (c->bad_overflow) {
    printk("%s: dranger! too many bad blocks!", nftl_name(c));
    nftl_deinit(c);
    return NFTL_ERR_NO_BLOCK;
  }
  c->initialised = 1;
  return 0;
}

int nftl_deinit(nftl_ctx* c) {
  // Saved tables know no log blocks: they are merged first, and when that fails nothing is saved (the
  // next mount scans and finds them).
  if (c->initialised && c->ta_active && c->ta_open && nftl_log_merge_all(c) < 0) c->ta_open = 0;
  // The tables go first: the save needs only the chunk image, which holds the logical table.
  int f = nftl_free_tables(c);
  int r = nftl_tchunk_deinit(c);
  if (f < 0 && r == 0) r = -1;
  release_buffers(c);
  nftl_clear_ctx(c);
  return r;
}

int nftl_free_tables(nftl_ctx* c) {
  // The logs are part of the tables: a rebuild takes them up again from the flash.
  for (nftl_log& lg : c->logs) lg.active = 0;
  int r = 0;
  bool in_image = c->ta_image && reinterpret_cast<uint8_t*>(c->lba_tbl) == c->ta_reg[0];
  if (c->lba_tbl && !in_image && rel_mpl(MEM_POOL_CACHED, c->lba_tbl) != E_OK) r = -1;
  if (c->pba_tbl && rel_mpl(MEM_POOL_CACHED, c->pba_tbl) != E_OK) r = -1;
  c->lba_tbl = nullptr;
  c->pba_tbl = nullptr;
  return r;
}

int nftl_init_tables(nftl_ctx* c, bool keep_bad) {
  if (!keep_bad) {
    std::memset(c->bad_list, 0xFF, NFTL_BAD_LIST_BYTES);
    c->bad_count = 0;
    c->bad_overflow = 0;
  }
  reset_hints(c);
  int r = nftl_cre_lba_tbl(c);
  if (r == 0) r = nftl_cre_pba_tbl(c);
  if (r == 0) r = nftl_log_attach(c);
  return r;
}

int nftl_read_blk_info(nftl_ctx* c, uint32_t pba, nftl_bitmap* map) {
  int r = nand_oread(c->data_first, pba, 0, 4, c->spare_buf, NAND_AREA_SPARE);
  if (r < 0) {
    nftl_add_bad_blk(c, pba);
    count_error(c, r);
    return r;
  }
  get_bitmap(c->layout, c->spare_buf, map);
  return 0;
}

uint32_t nftl_read_seq(nftl_ctx* c, uint32_t pba) {
  if (nand_oread(c->data_first, pba, 0, 1, c->spare_buf, NAND_AREA_SPARE) < 0) return SEQ_NONE;
  return get_seq(c->layout, c->spare_buf);
}

uint32_t nftl_take_seq(nftl_ctx* c, uint32_t old_seq) {
  // Without a scan (tables loaded from the table area), blocks listed bad since the last look may hold
  // stale copies numbered above the counter: it goes past them first. Only a block a later scan would
  // take for a copy counts: one that reads good and holds a bitmap (a factory-bad block's spare says
  // nothing).
  for (; !c->seq_scanned && c->seq_listed < c->bad_count; c->seq_listed++) {
    uint32_t pba = c->bad_list[c->seq_listed];
    nftl_bitmap map;
    if (nand_oread(c->data_first, pba, 0, 4, c->spare_buf, NAND_AREA_SPARE) < 0) continue;
    get_bitmap(c->layout, c->spare_buf, &map);
    if (nftl_is_bad_blk(c, pba, c->spare_buf, 1) != 0 || nftl_bm_empty(map)) continue;
    uint32_t s = get_seq(c->layout, c->spare_buf);
    if (s != SEQ_NONE && s >= c->next_seq) c->next_seq = s < SEQ_MAX ? s + 1 : SEQ_MAX;
  }
  uint32_t seq = c->next_seq;
  if (old_seq != SEQ_NONE && old_seq >= seq) seq = old_seq < SEQ_MAX ? old_seq + 1 : SEQ_MAX;
  c->next_seq = seq < SEQ_MAX ? seq + 1 : SEQ_MAX;
  return seq;
}

int nftl_cre_lba_tbl(nftl_ctx* c) {
  uint32_t entries = c->zones * c->lblocks_per_zone;
  if (!c->lba_tbl) {
    if (c->ta_active) {
      std::memset(c->ta_reg[0], 0xFF, c->ta_reg_pages[0] * c->page_size);
      c->lba_tbl = reinterpret_cast<uint16_t*>(c->ta_reg[0]);
    } else {
      VP blk = nullptr;
      if (pget_mpl(MEM_POOL_CACHED, entries * 2, &blk) != E_OK) {
        printk("%s: pget_mpl() failed for logical NAND translation table", nftl_name(c));
        return NFTL_ERR_NO_BLOCK;
      }
      c->lba_tbl = static_cast<uint16_t*>(blk);
    }
  }
  std::memset(c->lba_tbl, 0xFF, entries * 2);
  c->log_found_count = 0;
  uint32_t top = SEQ_NONE;   // the highest write number seen
  for (uint32_t z = 0; z < c->zones; z++) {
    for (uint32_t i = 0; i < c->blocks_per_zone; i++) {
      uint32_t pba = z * c->blocks_per_zone + i;
      nftl_bitmap map;
      int r = nftl_read_blk_info(c, pba, &map);
      if (r < 0) return r;
      if (nftl_is_bad_blk(c, pba, c->spare_buf, 1) != 0) {
        nftl_add_bad_blk(c, pba);
        continue;
      }
      if (nftl_bm_empty(map)) continue;
      uint32_t seq = get_seq(c->layout, c->spare_buf);
      if (seq_newer(seq, top)) top = seq;
      if (nftl_log_marked(c, c->spare_buf)) {
        // A log block: taken up once the logical blocks' own blocks are known.
        if (c->log_found_count < NFTL_LOG_FOUND) {
          c->log_found[c->log_found_count++] = uint16_t(pba);
        } else {
          printk("%s: nftl_cre_lba_tbl erase current block %d", nftl_name(c), int(pba));
          scan_erase(c, pba);
        }
        continue;
      }
      uint16_t tag = get_tag(c->layout, c->spare_buf, 0);
      if (tag == NFTL_NONE) {
        // The first tagged sector names the block: normally the first written one, but after a power
        // cut (or a page copied from such a block) some written sectors may carry no tag.
        r = nand_oread(c->data_first, pba, 0, c->pages_per_block, c->spare_buf, NAND_AREA_SPARE);
        if (r < 0) {
          nftl_add_bad_blk(c, pba);
          count_error(c, r);
          return r;
        }
        uint32_t spp = c->sectors_per_page;
        for (int pass = 0; pass < 2 && tag == NFTL_NONE; pass++)
          for (uint32_t u = 0; u < c->sectors_per_block && tag == NFTL_NONE; u++)
            if (pass == 1 || nftl_bm_test(map, u))
              tag = get_tag(c->layout, c->spare_buf + u / spp * c->spare_size, u % spp);
      }
      uint32_t slot = z * c->lblocks_per_zone + tag;
      if (tag == NFTL_NONE) {
        printk("%s: nftl_cre_lba_tbl erase current block %d", nftl_name(c), int(pba));
        scan_erase(c, pba);
      } else if (tag >= c->lblocks_per_zone) {
        printk("%s: nftl_cre_lba_tbl LBA abnormal, erase block %d", nftl_name(c), int(pba));
        scan_erase(c, pba);
      } else if (c->lba_tbl[slot] != NFTL_NONE) {
        // Two copies (a rewrite cut short before the old block's erase, or an old block that would
        // not erase nor take a mark): the newer one keeps the logical block; between equal numbers
        // (blocks written before the numbers) the block found first, the lower pba.
        uint32_t first = z * c->blocks_per_zone + c->lba_tbl[slot];
        if (seq_newer(seq, nftl_read_seq(c, first))) {
          printk("%s: nftl_cre_lba_tbl erase older block %d", nftl_name(c), int(first));
          scan_erase(c, first);
          c->lba_tbl[slot] = uint16_t(i);
        } else {
          printk("%s: nftl_cre_lba_tbl erase current block %d", nftl_name(c), int(pba));
          scan_erase(c, pba);
        }
      } else {
        c->lba_tbl[slot] = uint16_t(i);
      }
    }
  }
  c->next_seq = top == SEQ_NONE ? 0 : top < SEQ_MAX ? top + 1 : SEQ_MAX;
  c->seq_scanned = 1;
  c->seq_listed = c->bad_count;
  return 0;
}

int nftl_cre_pba_tbl(nftl_ctx* c) {
  uint32_t entries = c->zones * c->blocks_per_zone;
  if (!c->pba_tbl) {
    VP blk = nullptr;
    if (pget_mpl(MEM_POOL_CACHED, entries * 2, &blk) != E_OK) {
      printk("%s: pget_mpl() failed for physical NAND translation table", nftl_name(c));
      return NFTL_ERR_NO_BLOCK;
    }
    c->pba_tbl = static_cast<uint16_t*>(blk);
  }
  std::memset(c->pba_tbl, 0xFF, entries * 2);
  for (uint32_t z = 0; z < c->zones; z++) {
    for (uint32_t l = 0; l < c->lblocks_per_zone; l++) {
      uint16_t v = c->lba_tbl[z * c->lblocks_per_zone + l];
      if (v == NFTL_NONE) continue;
      // Two logical blocks on one physical block would let a write destroy the other's data.
      if (v >= c->blocks_per_zone || c->pba_tbl[z * c->blocks_per_zone + v] != NFTL_NONE) return NFTL_ERR_NO_BLOCK;
      c->pba_tbl[z * c->blocks_per_zone + v] = uint16_t(l);
    }
  }
  return 0;
}

uint16_t nftl_lba_to_pba(const nftl_ctx* c, uint32_t lba) {
  if (!c->lba_tbl || lba >= c->zones * c->lblocks_per_zone) return NFTL_NONE;
  uint16_t v = c->lba_tbl[lba];
  if (v == NFTL_NONE) return NFTL_NONE;
  return uint16_t(lba / c->lblocks_per_zone * c->blocks_per_zone + v);
}

void nftl_set_lba_entry(nftl_ctx* c, uint32_t lba, uint16_t value) {
  if (!c->lba_tbl || lba >= c->zones * c->lblocks_per_zone) return;
  c->lba_tbl[lba] = value == NFTL_NONE ? NFTL_NONE : uint16_t(value % c->blocks_per_zone);
}

void nftl_set_pba_entry(nftl_ctx* c, uint32_t pba, uint16_t value) {
  if (!c->pba_tbl || pba >= c->zones * c->blocks_per_zone) return;
  c->pba_tbl[pba] = value == NFTL_NONE ? NFTL_NONE : uint16_t(value % c->lblocks_per_zone);
}

uint16_t* nftl_get_lba_table(nftl_ctx* c) { return c->lba_tbl; }
uint16_t* nftl_get_pba_table(nftl_ctx* c) { return c->pba_tbl; }

int nftl_is_bad_blk(nftl_ctx* c, uint32_t pba, uint8_t* spare, int mode) {
  if (mode == 3) {
    for (uint32_t i = 0; i < c->ta_bad_count; i++)
      if (c->ta_bad[i] == pba) return 1;
    return 0;
  }
  if (mode == 2) return in_bad_list(c, pba) ? 1 : 0;
  if (!spare) spare = c->spare_buf;
  if (mode == 0 && nand_oread(c->data_first, pba, 0, 4, spare, NAND_AREA_SPARE) < 0) {
    printk("%s: nand_oread failed, failed at %d", nftl_name(c), int(pba));
    return 4;
  }
  for (uint32_t page = 0; page < 4; page++)
    if (spare[page * c->spare_size + mark_offset(c->layout)] != 0xFF) return page < 2 ? 1 : 2;
  return 0;
}

void nftl_add_bad_blk(nftl_ctx* c, uint32_t pba) {
  if (!c->bad_list || in_bad_list(c, pba)) return;
  if (c->bad_count >= NFTL_BAD_LIST_MAX) {
    printk("%s: dranger! too many bad blocks!", nftl_name(c));
    c->bad_overflow = 1;
    return;
  }
  c->bad_list[c->bad_count++] = pba;
}

// Each of the four spares is programmed on its own, so that one failing page does not keep the mark
// from the other.
int nftl_makr_bad_blk(nftl_ctx* c, uint32_t pba) {
  uint8_t* img = c->spare_buf;
  put_bad_marks(c->layout, img, c->spare_size);
  for (uint32_t page = 0; page < 4; page++)
    nand_oprog(c->data_first, pba, page, 1, img + page * c->spare_size, NAND_AREA_SPARE);
  if (nftl_is_bad_blk(c, pba, img, 0) == 0) return NFTL_ERR_FATAL;
  nftl_add_bad_blk(c, pba);
  return 0;
}

void nftl_retire_unerased(nftl_ctx* c, uint32_t pba, int erase_result) {
  if (erase_result == NAND_OP_MARK_BBLK_ER) nftl_makr_bad_blk(c, pba);
  nftl_add_bad_blk(c, pba);
  c->failed_erases++;
}

int nftl_lread(nftl_ctx* c, uint8_t* buf, uint32_t sector, uint32_t count) {
  if (!nand_media_present() || !c->initialised || count < 1 || !buf || uint64_t{sector} + count > c->sectors) return -1;
  uint32_t spb = c->sectors_per_block;
  while (count) {
    uint32_t lba = sector / spb, first = sector % spb;
    uint32_t n = spb - first < count ? spb - first : count;
    uint16_t pba = nftl_lba_to_pba(c, lba);
    nftl_log* lg = nftl_log_of(c, lba);
    if (lg) {
      // Page by page: the log's latest copy where it holds one.
      for (uint32_t s = first; s < first + n;) {
        uint32_t p = s / c->sectors_per_page, k = std::min(first + n, (p + 1) * c->sectors_per_page) - s;
        uint8_t* at = buf + (s - first) * 512;
        int r = 0;
        uint16_t from = lg->page[p] != NFTL_LOG_NONE ? lg->pba : pba;
        if (from == lg->pba)
          r = read_run(c, lg->pba, lg->page[p] * c->sectors_per_page + s % c->sectors_per_page, k, at);
        else if (pba != NFTL_NONE)
          r = read_run(c, pba, s, k, at);
        else
          std::memset(at, 0xFF, k * 512);
        if (r < 0) {
          // Given up as an unlogged block is: the driver marked the failed block, and the next mount
          // would take the other one up alone (the block's pages under the log's copies as current, or
          // the log erased) with no error to tell of it.
          nftl_log_read_failed(c, lg, from, r);
          return r;
        }
        s += k;
      }
    } else if (pba == NFTL_NONE) {
      std::memset(buf, 0xFF, n * 512);
    } else {
      int r = read_run(c, pba, first, n, buf);
      if (r < 0) {
        nftl_add_bad_blk(c, pba);
        // A read gives -7 only for an uncorrectable page whose block would not take the bad mark: still a
        // read error. Left mapped, the logical block would stay on a block no write can merge from.
        bool unreadable = r == NAND_OP_READ_ER || r == NAND_OP_MARK_BBLK_ER;
        if (unreadable) {
          c->read_errors++;
          printk("%s: nftl_lread (NAND_OP_READ_ER) (lba = %d, pba = %d)", nftl_name(c), int(lba), int(pba));
          nftl_set_lba_entry(c, lba, NFTL_NONE);
          nftl_set_pba_entry(c, pba, NFTL_NONE);
          // Saved tables still name the block: loaded at the next mount, they would give the logical
          // block back its marked block. They are invalidated, so the close saves these instead.
          nftl_tables_change(c);
        } else {
          count_error(c, r);
        }
        return r;
      }
    }
    buf += n * 512;
    sector += n;
    count -= n;
  }
  return 0;
}

int nftl_reclaim_bad_block(nftl_ctx* c, uint32_t class_mask, int in_use) {
  if (!c->initialised) {
    int r = nftl_init(c, 0);
    if (r < 0) return r;
  }
  uint32_t block_bytes = c->pages_per_block * c->page_size;
  uint32_t spare_bytes = c->pages_per_block * c->spare_size;
  void *pat_raw = nullptr, *rd_raw = nullptr, *list_raw = nullptr, *p = nullptr;
  uint8_t *pat = nullptr, *rd = nullptr;
  uint32_t* old = nullptr;
  if (get_align_buf(&p, &pat_raw, block_bytes, 8, 1) == 0) pat = static_cast<uint8_t*>(p);
  if (pat && get_align_buf(&p, &rd_raw, block_bytes, 8, 1) == 0) rd = static_cast<uint8_t*>(p);
  if (rd && get_align_buf(&p, &list_raw, NFTL_BAD_LIST_BYTES, 8, 1) == 0) old = static_cast<uint32_t*>(p);
  if (!old) {
    if (pat_raw) rel_align_buf(pat_raw, 1);
    if (rd_raw) rel_align_buf(rd_raw, 1);
    return -1;
  }
  std::memset(pat, 0, block_bytes);
  uint32_t n = c->bad_count;
  std::memcpy(old, c->bad_list, NFTL_BAD_LIST_BYTES);
  std::memset(c->bad_list, 0xFF, NFTL_BAD_LIST_BYTES);
  c->bad_count = 0;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t pba = old[i];
    int cls = nftl_is_bad_blk(c, pba, c->spare_buf, 0);
    uint32_t bit = cls == 1 ? 1u : cls == 2 ? 2u : cls == 4 ? 4u : 0u;
    // A block still holding a logical block is never erased by a re-test; nor is the one a write under
    // way copies from, which an earlier rebuild of the tables may have unmapped (a scan skips a listed
    // block) while its data is still to be moved.
    bool mapped = pba < c->zones * c->blocks_per_zone && c->pba_tbl && c->pba_tbl[pba] != NFTL_NONE;
    mapped = mapped || int64_t{pba} == in_use;
    // The saved tables may still name the block (a logical block given up on a read error since the
    // save): they stop holding before its data goes.
    if (!(class_mask & bit) || mapped || nftl_tables_change(c) < 0) {
      nftl_add_bad_blk(c, pba);
      continue;
    }
    bool ok = nand_oerase(c->data_first, pba) == 0;
    ok = ok && nand_oprog(c->data_first, pba, 0, c->pages_per_block, pat, NAND_AREA_MAIN_ECC) == 0;
    std::memset(rd, 0xFF, block_bytes);
    ok = ok && nand_oread(c->data_first, pba, 0, c->pages_per_block, rd, NAND_AREA_MAIN_ECC) == 0;
    ok = ok && std::memcmp(rd, pat, block_bytes) == 0;
    ok = ok && nand_oprog(c->data_first, pba, 0, c->pages_per_block, pat, NAND_AREA_SPARE) == 0;
    std::memset(rd, 0xFF, spare_bytes);
    ok = ok && nand_oread(c->data_first, pba, 0, c->pages_per_block, rd, NAND_AREA_SPARE) == 0;
    ok = ok && std::memcmp(rd, pat, spare_bytes) == 0;
    ok = ok && nand_oerase(c->data_first, pba) == 0;
    if (ok) continue;
    if (nftl_makr_bad_blk(c, pba) != 0) {
      // Unmarked, the block would be free with the test pattern in it (zeros, whose check bytes read
      // as an erased spare): a block taken for data would be programmed over it. Erased and listed.
      printk("%s: nftl_makr_bad_blk failure!", nftl_name(c));
      nand_oerase(c->data_first, pba);
      nftl_add_bad_blk(c, pba);
    }
  }
  // The list kept some of its entries, in their order: the write numbers of all of them were looked at
  // when all the old ones were, else they are looked at again.
  c->seq_listed = c->seq_listed >= n ? c->bad_count : 0;
  rel_align_buf(pat_raw, 1);
  rel_align_buf(rd_raw, 1);
  rel_align_buf(list_raw, 1);
  return 0;
}

int nftl_health_scan(nftl_ctx* c, nftl_health_rec* records, uint32_t capacity) {
  if (!c->initialised) return -1;
  int found = 0;
  uint32_t unit_bytes = c->layout == NFTL_LAYOUT_512 ? c->page_size : 512;
  for (uint32_t pba = 0; pba < c->zones * c->blocks_per_zone; pba++) {
    if (in_bad_list(c, pba)) continue;
    nftl_bitmap map;
    if (nftl_read_blk_info(c, pba, &map) < 0) return -1;
    if (nftl_is_bad_blk(c, pba, c->spare_buf, 1) != 0) continue;
    uint32_t held = UINT32_MAX;   // the page in the page buffer
    for (uint32_t u = 0; u < c->sectors_per_block; u++) {
      if (nftl_bm_test(map, u)) continue;
      // Read unmarked: a page that does not read is a failed check, not a bad block the driver marks
      // under a logical block still mapped there (the next scan would drop it with no error to tell).
      uint32_t page = u * unit_bytes / c->page_size;
      if (page != held && nand_oread_unmarked(c->data_first, pba, page, 1, c->page_buf, NAND_AREA_MAIN_ECC) < 0)
        return -1;
      held = page;
      const uint8_t* unit = c->page_buf + u * unit_bytes % c->page_size;
      bool blank = true;
      for (uint32_t i = 0; i < unit_bytes && blank; i++) blank = unit[i] == 0xFF;
      if (blank) continue;
      if (uint32_t(found) < capacity && records) {
        uint16_t page = uint16_t(c->layout == NFTL_LAYOUT_512 ? u : u / 4);
        uint16_t sector = uint16_t(c->layout == NFTL_LAYOUT_512 ? 0 : u % 4);
        records[found] = {uint16_t(pba), page, sector};
      }
      found++;
    }
  }
  return found;
}

int nftl_count_zero_bits8(uint8_t v) { return 8 - __builtin_popcount(v); }
int nftl_count_one_bits16(uint16_t v) { return __builtin_popcount(v); }
