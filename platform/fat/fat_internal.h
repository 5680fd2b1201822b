// Records and helpers shared by the volume core's files. Not for use outside platform/fat.
#pragma once

#include "platform/fat/fat_volume.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

inline uint16_t get_le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t get_le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void put_le16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void put_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// Directory entry layout (32 bytes).
enum : unsigned {
  DE_NAME = 0,
  DE_ATTR = 11,
  DE_CASE = 12,   // bit 3: base in lower case, bit 4: extension in lower case
  DE_CTIME_MS = 13,
  DE_CTIME = 14,
  DE_CDATE = 16,
  DE_ADATE = 18,
  DE_CLUS_HI = 20,
  DE_MTIME = 22,
  DE_MDATE = 24,
  DE_CLUS_LO = 26,
  DE_SIZE = 28,
  DE_SIZE_BYTES = 32,
  LFN_ORD = 0,
  LFN_NAME1 = 1,   // 5 units
  LFN_ATTR = 11,
  LFN_CSUM = 13,
  LFN_NAME2 = 14,   // 6 units
  LFN_NAME3 = 28,   // 2 units
  LFN_LAST = 0x40,
  DE_DELETED = 0xe5,
};

struct fat_cache_sector {
  uint32_t lba = UINT32_MAX;
  uint32_t stamp = 0;
  bool dirty = false;   // FAT sectors only: changed, not yet written to every copy
  uint8_t* data = nullptr;
};

struct fat_volume {
  fat_blockdev dev{};
  uint32_t bps = 0, spc = 0, cluster_bytes = 0;
  uint32_t part_start = 0, reserved = 0, nfats = 0, fat_sectors = 0;
  uint32_t root_entries = 0, root_sectors = 0, total_sectors = 0;
  uint32_t fat_lba = 0, root_lba = 0, data_lba = 0;
  uint32_t nclusters = 0;      // data clusters: valid numbers are 2 .. nclusters + 1
  uint32_t root_cluster = 0;   // FAT32 root; 0 for the fixed root
  int bits = 0;
  uint8_t media = 0;
  uint32_t serial = 0;
  uint32_t fsinfo_lba = 0;   // 0: none
  uint32_t free_count = 0, next_free = 2;
  bool fsinfo_dirty = false;
  uint32_t cwd = 0;   // current directory's start cluster (0 = root)
  uint32_t mount_id = 0;

  std::vector<uint8_t> cache_mem;
  std::vector<fat_cache_sector> cache;
  uint32_t cache_stamp = 0;
  int cache_last = -1;

  // Chain walk memo for directory sector lookups.
  uint32_t walk_dir = UINT32_MAX, walk_index = 0, walk_cluster = 0;

  std::vector<fat_file*> files;
  std::vector<uint8_t> sector_buf;   // read-modify-write of partial data sectors
};

struct fat_file {
  fat_volume* vol = nullptr;
  unsigned mode = 0;
  uint32_t dir_cluster = 0, sfn_index = 0;
  uint32_t ent_lba = 0, ent_off = 0;
  uint32_t first = 0, size = 0, pos = 0;
  uint8_t attr = 0;
  bool entry_dirty = false;     // time stamp to refresh at close/sync
  bool chain_known = false;     // nclus and last valid
  bool chain_checked = false;   // the chain was found to hold the file's bytes (read side)
  uint32_t nclus = 0, last = 0;
  bool cur_valid = false;
  uint32_t cur_index = 0, cur_cluster = 0;
  uint32_t* link_buf = nullptr;
  uint32_t link_entries = 0, link_filled = 0;
  uint16_t link_interval = 0;
};

// A directory entry found by a scan.
struct fat_hit {
  uint32_t dir_cluster = 0;
  uint32_t sfn_index = 0, lfn_index = 0;
  uint8_t raw[32]{};
  bool has_lfn = false;
  std::u16string long_name;   // the long name, or the short name as shown
};

// Volume core internals (fat_volume.cpp).
int cache_get(fat_volume* v, uint32_t lba, bool load, uint8_t** out);
int cache_write(fat_volume* v, uint32_t lba);   // write-through of a cached sector
void cache_invalidate_range(fat_volume* v, uint32_t lba, uint32_t count);
int dev_read(fat_volume* v, uint8_t* buf, uint32_t lba, uint32_t count);
int dev_write(fat_volume* v, const uint8_t* buf, uint32_t lba, uint32_t count);

int fat_get(fat_volume* v, uint32_t c, uint32_t* val);
int fat_set(fat_volume* v, uint32_t c, uint32_t val);
int fat_commit(fat_volume* v);   // dirty FAT sectors, first copy first
// The same, with the sector last_lba written to the first copy after every other one.
int fat_commit_last(fat_volume* v, uint32_t last_lba);
uint32_t fat_entry_lba(const fat_volume* v, uint32_t c);   // the (first) FAT sector holding c's entry
bool fat_is_eoc(const fat_volume* v, uint32_t val);
uint32_t fat_eoc(const fat_volume* v);
bool fat_valid_cluster(const fat_volume* v, uint32_t c);
uint32_t cluster_lba(const fat_volume* v, uint32_t c);
int chain_alloc(fat_volume* v, uint32_t n, uint32_t hint, std::vector<uint32_t>& out);
int chain_free(fat_volume* v, uint32_t first);   // frees first and everything behind it
int chain_walk(fat_volume* v, uint32_t first, std::vector<uint32_t>& out);
int chain_length(fat_volume* v, uint32_t first, uint32_t* count, uint32_t* last);
int fsinfo_write(fat_volume* v);
int op_end(fat_volume* v, int result);   // FSInfo after a changing call
uint32_t fat_now();
void vol_invalidate_file_cursors(fat_volume* v);

// Directories and names (fat_dir.cpp).
int dir_sector(fat_volume* v, uint32_t dir, uint32_t sec, uint32_t* lba);
int dir_entry_lba(fat_volume* v, uint32_t dir, uint32_t index, uint32_t* lba, uint32_t* off);
struct fat_path {
  uint32_t parent = 0;   // directory holding the last component
  std::u16string name;   // last component ("" for the root itself)
  bool found = false;
  bool is_root = false;
  fat_hit hit;
};
int path_resolve(fat_volume* v, std::u16string_view path, fat_path* out);
int dir_lookup(fat_volume* v, uint32_t dir, std::u16string_view name, fat_hit* hit);
// New entry set for name; fields gives everything but the name. before_write runs once the slots
// are found, before anything is written (rename removes the old name there); same is an entry
// that may carry the name already (a rename that changes only the case).
int dir_add(fat_volume* v, uint32_t dir, std::u16string_view name, const uint8_t sfn_fields[32], fat_hit* out);
int dir_add(fat_volume* v, uint32_t dir, std::u16string_view name, const uint8_t sfn_fields[32], fat_hit* out,
            const std::function<int()>& before_write, const fat_hit* same);
int dir_remove_entry(fat_volume* v, const fat_hit& hit);
int dir_update_entry(fat_volume* v, const fat_hit& hit, const uint8_t raw[32]);
uint32_t entry_cluster(const fat_volume* v, const uint8_t* raw);
void entry_set_cluster(uint8_t* raw, uint32_t c);
void entry_fill(uint8_t* raw, uint8_t attr, uint32_t cluster, uint32_t size);   // name blank, stamps now
void entry_to_info(const fat_volume* v, const fat_hit& hit, fat_entry_info* info);
bool dir_is_empty(fat_volume* v, uint32_t dir, int* err);
fat_file* vol_find_open(fat_volume* v, uint32_t dir, uint32_t sfn_index);
