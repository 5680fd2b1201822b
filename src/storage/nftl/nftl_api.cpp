// The partition API: the five translation-layer partitions by id, each call under the partition's
// mutex (once the storage task created it; before that the calls run unlocked).
#include "src/storage/nftl/nftl_api.h"

#include <cstring>

#include "io.h"
#include "nftl.h"
#include "src/system/printk.h"

const char* const nftl_part_names[NFTL_PARTS] = {"nftl_prf", "nftl_cal", "nftl_raw", "nftl_stg", "nftl_stg2"};

namespace {

nftl_ctx g_parts[NFTL_PARTS];

bool valid(int id) { return id >= 0 && id < NFTL_PARTS; }

// The context of a call: the id goes in first so that every message carries the instance name.
nftl_ctx* enter(int id) {
  nftl_ctx* c = &g_parts[id];
  c->id = id;
  if (c->mtx_created && loc_mtx(c->mtx) != E_OK) printk("%s: lock failure", nftl_part_names[id]);
  return c;
}

void leave(nftl_ctx* c) {
  if (c->mtx_created && unl_mtx(c->mtx) != E_OK) printk("%s: unlock failure", nftl_part_names[c->id]);
}

template <typename F>
int locked(int id, F&& body) {
  if (!valid(id)) return -1;
  nftl_ctx* c = enter(id);
  int r = body(c);
  leave(c);
  return r;
}

}   // namespace

nftl_ctx* nftl_api_get_part(int id) { return valid(id) ? &g_parts[id] : nullptr; }

int nftl_api_init_lock(int id) {
  if (!valid(id)) return -1;
  nftl_ctx* c = &g_parts[id];
  c->id = id;
  if (c->mtx_created) return 0;
  T_CMTX pk{};
  pk.mtxatr = TA_TFIFO;
  ER_ID m = acre_mtx(&pk);
  if (m <= 0) return -1;
  c->mtx = ID(m);
  c->mtx_created = 1;
  return 0;
}

int nftl_api_deinit_lock(int id) {
  if (!valid(id)) return -1;
  nftl_ctx* c = &g_parts[id];
  if (!c->mtx_created) return -1;
  if (del_mtx(c->mtx) != E_OK) return -1;
  c->mtx_created = 0;
  c->mtx = 0;
  return 0;
}

int nftl_api_is_init(int id) {
  return locked(id, [](nftl_ctx* c) { return nftl_is_init(c); });
}

int nftl_api_init(int id, uint32_t mode) {
  return locked(id, [mode](nftl_ctx* c) { return nftl_init(c, mode); });
}

int nftl_api_deinit(int id) {
  return locked(id, [](nftl_ctx* c) { return nftl_deinit(c); });
}

int nftl_api_erase_partition(int id, int mode) {
  return locked(id, [id, mode](nftl_ctx* c) {
    const char* n = nftl_part_names[id];
    int r = -1;
    // An erase stopped half-way leaves the blocks it has not reached as they were: each logical block
    // whole in one block, not spread over a block and a log the erase may reach first.
    if (c->initialised && mode >= 1 && mode <= 3) nftl_log_merge_all(c);
    if (mode == 1) {
      bool was_init = c->initialised;
      r = nand_erase_part_blocks(id, 1);
      if (r == 0) r = nftl_reclaim_bad_block(c, 2);
      // The re-test mounts a partition it finds closed; the caller gets it back closed, so that its
      // own init (with the table area or without) still runs.
      if (!was_init && c->initialised) nftl_deinit(c);
    } else if (mode == 2) {
      r = nand_erase_part_test1(id);
    } else if (mode == 3) {
      r = nand_erase_part_test2(id);
    }
    if (r < 0) {
      printk("%s: erase_partition: blanking failed!", n);
      return r;
    }
    if (c->initialised) {
      if (nftl_free_tables(c) < 0) {
        printk("%s: erase_partition: free tables failed!", n);
        return -1;
      }
      r = nftl_init_tables(c);
      if (r < 0) printk("%s: erase_partition: init tables failed!", n);
      // The erase took the table area's chunks with it; the open one must be written afresh.
      if (r == 0 && nftl_tchunk_restart(c) < 0) printk("%s: nftl_tchunk_restart failed", n);
    }
    return r;
  });
}

int nftl_api_save_tables(int id) {
  return locked(id, [](nftl_ctx* c) { return c->initialised ? nftl_save_tables(c) : -1; });
}

int nftl_api_read(int id, uint8_t* buf, uint32_t sector, uint32_t count) {
  return locked(id, [=](nftl_ctx* c) { return nftl_lread(c, buf, sector, count); });
}

int nftl_api_write(int id, const uint8_t* buf, uint32_t sector, uint32_t count) {
  return locked(id, [=](nftl_ctx* c) { return nftl_lwrite(c, buf, sector, count); });
}

uint32_t nftl_api_get_total_sectors(int id) {
  uint32_t n = 0;
  locked(id, [&n](nftl_ctx* c) {
    n = c->initialised ? c->sectors : 0;
    return 0;
  });
  return n;
}

int nftl_api_get_info(int id, nftl_info* info) {
  if (!info) return -1;
  return locked(id, [info](nftl_ctx* c) {
    *info = {};
    // The areas come from the layout, so that a closed partition still shows where it lies.
    const nand_dev* d = nand_get_dev();
    if (d) {
      info->table_first_block = d->part[c->id].table_first_block;
      info->table_blocks = d->part[c->id].table_blocks;
      info->data_first_block = d->part[c->id].data_first_block;
      info->data_blocks = d->part[c->id].data_blocks;
    }
    if (c->initialised) info->data_blocks = c->blocks;
    info->lblocks_per_zone = c->lblocks_per_zone;
    info->blocks_per_zone = c->blocks_per_zone;
    info->bad_blocks = c->bad_count;
    info->logical_sectors = c->sectors;
    info->zones = c->zones;
    return 0;
  });
}

int nftl_api_reclaim_bad_blocks(int id, uint32_t class_mask) {
  return locked(id, [class_mask](nftl_ctx* c) { return nftl_reclaim_bad_block(c, class_mask); });
}

int nftl_api_health(int id, nftl_health_rec* records, uint32_t capacity) {
  return locked(id, [=](nftl_ctx* c) { return nftl_health_scan(c, records, capacity); });
}

int nftl_api_get_stats(int id, nftl_stats* stats) {
  if (!stats) return -1;
  return locked(id, [stats](nftl_ctx* c) {
    *stats = {};
    stats->bad_blocks = c->bad_count;
    stats->bad_list_addr = c->bad_list ? dram_phys(c->bad_list) : 0;
    stats->handler_calls = c->handler_calls;
    stats->prog_errors = c->prog_errors;
    stats->read_errors = c->read_errors;
    stats->failed_erases = c->failed_erases;
    return 0;
  });
}
