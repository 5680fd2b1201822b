// Volume core: mounting, the sector cache, FAT entries, cluster chains and FSInfo.
#include "platform/fat/fat_internal.h"

#include <algorithm>

namespace {

// Mounts a FAT volume from a caller-supplied block device and then reads and changes its
// allocation table through 64 one-sector buffers. The boot sector gives the geometry that the
// later sector arithmetic relies on. fat_set changes only buffered sectors and the free count;
// fat_commit later writes the dirty sectors to each FAT copy, and op_end follows with FSInfo. The
// chain functions are loops over fat_get and fat_set. A pointer from cache_get is good only until
// the next cache_get, which may reuse the buffer.
constexpr uint32_t kCacheSectors = 64;
constexpr uint32_t kFsinfoLead = 0x41615252, kFsinfoStruct = 0x61417272, kFsinfoTrail = 0xaa550000;

// Both hooks belong to the process, not to a volume, so they apply to all mounts.
uint32_t (*g_time_source)() = nullptr;
int (*g_free_source)(void*) = nullptr;
uint32_t g_mount_ids = 0;

// Boot sector fields.
enum : unsigned {
  BS_BPS = 11,
  BS_SPC = 13,
  BS_RSVD = 14,
  BS_NFATS = 16,
  BS_ROOTENT = 17,
  BS_TOTSEC16 = 19,
  BS_MEDIA = 21,
  BS_FATSZ16 = 22,
  BS_TOTSEC32 = 32,
  BS_FATSZ32 = 36,
  BS_ROOTCLUS = 44,
  BS_FSINFO = 48,
  BS16_SERIAL = 39,
  BS32_SERIAL = 67,
};

// The first test is needed because zero would pass the bit test too.
bool is_pow2(uint32_t x) { return x && !(x & (x - 1)); }

// Checks a boot sector and fills the geometry; false when it is not a FAT volume we accept.
bool parse_boot(fat_volume* v, const uint8_t* b, uint32_t medium_bps, uint32_t medium_sectors, uint32_t start) {
  if (b[510] != 0x55 || b[511] != 0xaa) return false;
  uint32_t bps = get_le16(b + BS_BPS), spc = b[BS_SPC];
  if (bps != medium_bps || (bps != 512 && bps != 1024 && bps != 2048 && bps != 4096)) return false;
  // The product caps a cluster at 64 KB: 128 sectors of 512 bytes pass, 128 of 1024 do not.
  if (!is_pow2(spc) || spc > 128 || bps * spc > 65536) return false;
  uint32_t rsvd = get_le16(b + BS_RSVD), nfats = b[BS_NFATS], rootent = get_le16(b + BS_ROOTENT);
  uint32_t tot = get_le16(b + BS_TOTSEC16);
  if (!tot) tot = get_le32(b + BS_TOTSEC32);
  uint32_t fatsz16 = get_le16(b + BS_FATSZ16), fatsz = fatsz16 ? fatsz16 : get_le32(b + BS_FATSZ32);
  if (!rsvd || !nfats || nfats > 4 || !fatsz || !tot) return false;
  // Callers pass a start of 0 or one below medium_sectors, so the subtraction cannot wrap.
  if (tot > medium_sectors - start) return false;
  // Rounded up to whole sectors: 512 entries of 32 bytes fill 32 sectors of 512 bytes; no entries
  // give 0.
  uint32_t root_secs = (rootent * 32 + bps - 1) / bps;
  // Summed in 64 bits because a bogus FAT size could overflow 32. Once this is known to be below
  // tot, the 32-bit sector sums stored at the end stay within the medium.
  uint64_t meta = uint64_t(rsvd) + uint64_t(nfats) * fatsz + root_secs;
  if (meta >= tot) return false;
  uint32_t ncl = uint32_t((tot - meta) / spc);
  // The FAT32 layout is told by its BPB (no 16-bit FAT size), as dosfstools and Linux do, so that
  // small FAT32 volumes that mkfs.fat makes mount as FAT32; 12 or 16 bits by the cluster count.
  int bits = fatsz16 == 0 ? 32 : ncl < 4085 ? 12 : 16;
  if (bits == 16 && ncl >= 65525) return false;
  // Clusters are numbered from 2 to ncl + 1, so this keeps the highest number below the
  // end-of-chain marks.
  if (ncl > 0x0ffffff5 - 2) return false;
  // The FAT must hold an entry for every cluster.
  uint64_t need = bits == 12 ? (uint64_t(ncl + 2) * 3 + 1) / 2 : uint64_t(ncl + 2) * (bits / 8);
  // For 2847 clusters at 12 bits, need is (2849 * 3 + 1) / 2 = 4274 bytes: 9 sectors of 512 are
  // enough, 8 are refused. fat_get relies on this to stay inside one FAT copy.
  if (uint64_t(fatsz) * bps < need) return false;
  if (bits == 32) {
    if (rootent) return false;
    v->root_cluster = get_le32(b + BS_ROOTCLUS);
    if (v->root_cluster < 2 || v->root_cluster > ncl + 1) return false;
    uint32_t fsi = get_le16(b + BS_FSINFO);
    // A pointer outside the reserved area counts as no FSInfo; 0 makes fsinfo_write do nothing.
    v->fsinfo_lba = (fsi && fsi < rsvd) ? start + fsi : 0;
    v->serial = get_le32(b + BS32_SERIAL);
  } else {
    if (!rootent) return false;
    v->root_cluster = 0;
    v->fsinfo_lba = 0;
    v->serial = get_le32(b + BS16_SERIAL);
  }
  // fat_mount may try one volume object on several partitions. An accepted sector sets these
  // fields as well as the root cluster, FSInfo sector and serial, so nothing is carried over from
  // a refused one.
  v->bps = bps;
  v->spc = spc;
  v->cluster_bytes = bps * spc;
  v->part_start = start;
  v->reserved = rsvd;
  v->nfats = nfats;
  v->fat_sectors = fatsz;
  v->root_entries = rootent;
  v->root_sectors = root_secs;
  v->total_sectors = tot;
  v->fat_lba = start + rsvd;
  v->root_lba = v->fat_lba + nfats * fatsz;
  v->data_lba = v->root_lba + root_secs;
  v->nclusters = ncl;
  v->bits = bits;
  v->media = b[BS_MEDIA];
  return true;
}

// The type only picks candidates; parse_boot decides the entry width from the boot sector.
bool mbr_fat_type(uint8_t t) { return t == 0x01 || t == 0x04 || t == 0x06 || t == 0x0b || t == 0x0c || t == 0x0e; }

// A count from the hook is taken only if it lies within 0 to nclusters; otherwise every entry is
// read. The scan goes through the cache, so the buffers must exist first, and a read error leaves
// free_count as it was.
int scan_free(fat_volume* v) {
  if (g_free_source) {
    int n = g_free_source(v->dev.ctx);
    if (n >= 0 && uint32_t(n) <= v->nclusters) {
      v->free_count = uint32_t(n);
      return 0;
    }
  }
  uint32_t n = 0;
  for (uint32_t c = 2; c < v->nclusters + 2; c++) {
    uint32_t val;
    int r = fat_get(v, c, &val);
    if (r < 0) return r;
    if (!val) n++;
  }
  v->free_count = n;
  return 0;
}

}   // namespace

void fat_set_time_source(uint32_t (*now)()) { g_time_source = now; }

void fat_set_free_count_source(int (*count)(void*)) { g_free_source = count; }

uint32_t fat_now() {
  if (g_time_source) return g_time_source();
  // The date packs years since 1980, month and day: 46 << 9 | 1 << 5 | 1 is 0x5c21, and the time
  // half is zero.
  return (uint32_t((2026 - 1980) << 9 | 1 << 5 | 1) << 16);
}

int dev_read(fat_volume* v, uint8_t* buf, uint32_t lba, uint32_t count) {
  return v->dev.read(v->dev.ctx, buf, lba, count) < 0 ? -FAT_EIO : 0;
}

int dev_write(fat_volume* v, const uint8_t* buf, uint32_t lba, uint32_t count) {
  return v->dev.write(v->dev.ctx, buf, lba, count) < 0 ? -FAT_EIO : 0;
}

// ---- sector cache ----------------------------------------------------------------------------

int cache_get(fat_volume* v, uint32_t lba, bool load, uint8_t** out) {
  // Neighbouring entries share a sector, 256 of them for FAT16 with 512 bytes, so a chain walk
  // often ends its lookup here.
  if (v->cache_last >= 0 && v->cache[v->cache_last].lba == lba) {
    v->cache[v->cache_last].stamp = ++v->cache_stamp;
    *out = v->cache[v->cache_last].data;
    return 0;
  }
  int victim = -1;
  for (uint32_t i = 0; i < v->cache.size(); i++) {
    fat_cache_sector& e = v->cache[i];
    if (e.lba == lba) {
      e.stamp = ++v->cache_stamp;
      v->cache_last = int(i);
      *out = e.data;
      return 0;
    }
    // Dirty buffers are passed over, since reusing one would lose a FAT change. Among clean ones
    // an empty buffer wins, then the lowest stamp. The search goes on after finding a candidate
    // because the wanted sector may sit further along.
    if (!e.dirty &&
        (victim < 0 || e.lba == UINT32_MAX || (v->cache[victim].lba != UINT32_MAX && e.stamp < v->cache[victim].stamp)))
      victim = int(i);
  }
  if (victim < 0) {
    // Every sector holds uncommitted FAT changes: write them out (the order of FAT sector writes
    // within a change does not matter, see fat_commit) and reuse the oldest.
    int r = fat_commit(v);
    if (r < 0) return r;
    victim = 0;
    for (uint32_t i = 1; i < v->cache.size(); i++)
      if (v->cache[i].stamp < v->cache[victim].stamp) victim = int(i);
  }
  fat_cache_sector& e = v->cache[victim];
  // Marked empty before the read, so that a failed read cannot leave half-filled data under a
  // valid sector number.
  e.lba = UINT32_MAX;
  // Without load the buffer keeps its former contents, and the caller must fill the whole sector.
  if (load) {
    int r = dev_read(v, e.data, lba, 1);
    if (r < 0) return r;
  }
  e.lba = lba;
  e.dirty = false;
  e.stamp = ++v->cache_stamp;
  // fat_set and fat_set_byte mark their change dirty through this index, so it must name the
  // buffer just returned.
  v->cache_last = victim;
  *out = e.data;
  return 0;
}

// Writes to this one sector only, with no mirror copies, and leaves the dirty flag alone. A sector
// that is not cached is an error.
int cache_write(fat_volume* v, uint32_t lba) {
  for (auto& e : v->cache)
    if (e.lba == lba) return dev_write(v, e.data, lba, 1);
  return -FAT_ERR_GENERAL;
}

// Drops buffers without writing them, dirty ones included. Comparing the difference avoids
// overflow in lba + count: for 100 and 4, sector 103 goes and 104 stays.
void cache_invalidate_range(fat_volume* v, uint32_t lba, uint32_t count) {
  for (auto& e : v->cache)
    if (e.lba != UINT32_MAX && e.lba >= lba && e.lba - lba < count) {
      e.lba = UINT32_MAX;
      e.dirty = false;
    }
  v->cache_last = -1;
}

// ---- FAT entries -----------------------------------------------------------------------------

uint32_t fat_eoc(const fat_volume* v) { return v->bits == 12 ? 0xfff : v->bits == 16 ? 0xffff : 0x0fffffff; }

// The top eight values all end a chain when read, although fat_eoc supplies just the highest for
// writing.
bool fat_is_eoc(const fat_volume* v, uint32_t val) {
  return val >= (v->bits == 12 ? 0xff8u : v->bits == 16 ? 0xfff8u : 0x0ffffff8u);
}

bool fat_valid_cluster(const fat_volume* v, uint32_t c) { return c >= 2 && c < v->nclusters + 2; }

// Needs c >= 2, or the subtraction wraps. With data at sector 100 and 8 sectors per cluster,
// cluster 5 starts at 124.
uint32_t cluster_lba(const fat_volume* v, uint32_t c) { return v->data_lba + (c - 2) * v->spc; }

int fat_get(fat_volume* v, uint32_t c, uint32_t* val) {
  uint8_t* s;
  int r;
  if (v->bits == 12) {
    // Entries take one and a half bytes: clusters 4 and 5 start at bytes 6 and 7 and share byte 7.
    // Even clusters use the low 12 bits of the two bytes read, odd ones the high 12.
    uint32_t off = c + c / 2;
    uint32_t lba = v->fat_lba + off / v->bps, o = off % v->bps;
    if ((r = cache_get(v, lba, true, &s)) < 0) return r;
    // Copied out before the second cache_get, which may reuse this buffer. With 512-byte sectors,
    // cluster 341 starts at byte 511 and is the first to straddle.
    uint32_t lo = s[o], hi;
    if (o + 1 == v->bps) {   // the entry straddles two FAT sectors
      if ((r = cache_get(v, lba + 1, true, &s)) < 0) return r;
      hi = s[0];
    } else {
      hi = s[o + 1];
    }
    uint32_t w = lo | (hi << 8);
    *val = (c & 1) ? w >> 4 : w & 0xfff;
    return 0;
  }
  uint32_t width = v->bits / 8, off = c * width;
  if ((r = cache_get(v, v->fat_lba + off / v->bps, true, &s)) < 0) return r;
  *val = width == 2 ? get_le16(s + off % v->bps) : (get_le32(s + off % v->bps) & 0x0fffffff);
  return 0;
}

// Changes only the bits under mask. It looks up its own sector, so the two bytes of a FAT12 entry
// may lie in different sectors.
static int fat_set_byte(fat_volume* v, uint32_t off, uint8_t mask, uint8_t bits) {
  uint8_t* s;
  uint32_t lba = v->fat_lba + off / v->bps;
  int r = cache_get(v, lba, true, &s);
  if (r < 0) return r;
  s[off % v->bps] = uint8_t((s[off % v->bps] & ~mask) | (bits & mask));
  v->cache[v->cache_last].dirty = true;
  return 0;
}

// The change stays in the cache until a commit. The old value is read first because the free count
// moves only when an entry turns from zero to nonzero or back; relinking a used cluster leaves it
// alone.
int fat_set(fat_volume* v, uint32_t c, uint32_t val) {
  if (!fat_valid_cluster(v, c)) return -FAT_ERR_GENERAL;
  uint32_t old;
  int r = fat_get(v, c, &old);
  if (r < 0) return r;
  if (v->bits == 12) {
    uint32_t off = c + c / 2;
    val &= 0xfff;
    // Storing 0xabc for cluster 5 puts 0xc in the high half of byte 7 and 0xab in byte 8; the low
    // half of byte 7 belongs to cluster 4.
    if (c & 1) {
      if ((r = fat_set_byte(v, off, 0xf0, uint8_t(val << 4))) < 0) return r;
      if ((r = fat_set_byte(v, off + 1, 0xff, uint8_t(val >> 4))) < 0) return r;
    } else {
      if ((r = fat_set_byte(v, off, 0xff, uint8_t(val))) < 0) return r;
      if ((r = fat_set_byte(v, off + 1, 0x0f, uint8_t(val >> 8))) < 0) return r;
    }
  } else {
    uint8_t* s;
    uint32_t width = v->bits / 8, off = c * width;
    if ((r = cache_get(v, v->fat_lba + off / v->bps, true, &s)) < 0) return r;
    if (width == 2) {
      put_le16(s + off % v->bps, uint16_t(val));
    } else {
      // The top four bits of a FAT32 entry are reserved and kept.
      uint32_t w = get_le32(s + off % v->bps);
      put_le32(s + off % v->bps, (w & 0xf0000000) | (val & 0x0fffffff));
    }
    v->cache[v->cache_last].dirty = true;
  }
  if (!old && val) {
    v->free_count--;
    v->fsinfo_dirty = true;
  } else if (old && !val) {
    v->free_count++;
    v->fsinfo_dirty = true;
  }
  return 0;
}

namespace {

// Writes the cached sectors (sorted by number) to one FAT copy, each run of consecutive sectors in one
// request: a card takes a run for little more than one sector's cost.
int write_runs(fat_volume* v, const std::vector<fat_cache_sector*>& secs, uint32_t copy) {
  std::vector<uint8_t> run;
  // Dirty sectors 40, 41, 42 and 50 become two requests, of three sectors and one. Longer runs are
  // gathered in a buffer first, because cache buffers need not be adjacent in the same order.
  for (size_t i = 0; i < secs.size();) {
    size_t j = i + 1;
    while (j < secs.size() && secs[j]->lba == secs[j - 1]->lba + 1) j++;
    const uint8_t* data = secs[i]->data;
    if (j - i > 1) {
      run.resize((j - i) * v->bps);
      for (size_t k = i; k < j; k++) std::memcpy(run.data() + (k - i) * v->bps, secs[k]->data, v->bps);
      data = run.data();
    }
    int r = dev_write(v, data, secs[i]->lba + copy * v->fat_sectors, uint32_t(j - i));
    if (r < 0) return r;
    i = j;
  }
  return 0;
}

}   // namespace

// No dirty buffer carries the number UINT32_MAX, which marks empty ones, so no sector is held
// back.
int fat_commit(fat_volume* v) { return fat_commit_last(v, UINT32_MAX); }

int fat_commit_last(fat_volume* v, uint32_t last_lba) {
  // First copy of every changed sector, then the mirrors: a cut between leaves the second copy one
  // change behind, and fsck takes the first. The order within a copy does not matter, but for the
  // sector last_lba, which goes to the first copy after all the others.
  std::vector<fat_cache_sector*> dirty, last;
  for (auto& e : v->cache)
    if (e.dirty) (e.lba == last_lba ? last : dirty).push_back(&e);
  if (dirty.empty() && last.empty()) return 0;
  std::sort(dirty.begin(), dirty.end(), [](auto* a, auto* b) { return a->lba < b->lba; });
  int r;
  if ((r = write_runs(v, dirty, 0)) < 0 || (r = write_runs(v, last, 0)) < 0) return r;
  // Only the first copy needs the special order; in the mirrors this sector is sorted in with the
  // rest to allow longer runs.
  if (!last.empty()) {
    dirty.push_back(last[0]);
    std::sort(dirty.begin(), dirty.end(), [](auto* a, auto* b) { return a->lba < b->lba; });
  }
  for (uint32_t copy = 1; copy < v->nfats; copy++)
    if ((r = write_runs(v, dirty, copy)) < 0) return r;
  // Flags are cleared only after all copies are written, so after a failure the next commit writes
  // the whole set again.
  for (auto* e : dirty) e->dirty = false;
  return 0;
}

// Gives the first-copy sector in the form fat_commit_last takes. For a straddling FAT12 entry it
// is the sector of the first byte.
uint32_t fat_entry_lba(const fat_volume* v, uint32_t c) {
  uint32_t off = v->bits == 12 ? c + c / 2 : c * uint32_t(v->bits / 8);
  return v->fat_lba + off / v->bps;
}

// ---- chains ----------------------------------------------------------------------------------

int chain_alloc(fat_volume* v, uint32_t n, uint32_t hint, std::vector<uint32_t>& out) {
  out.clear();
  if (!n) return 0;
  if (n > v->free_count) return -FAT_ENOSPC;
  // The search starts at the caller's hint if it is a real cluster, then at the remembered
  // position, then at the first data cluster.
  uint32_t c = fat_valid_cluster(v, hint) ? hint : (fat_valid_cluster(v, v->next_free) ? v->next_free : 2);
  for (uint32_t scanned = 0; out.size() < n && scanned < v->nclusters; scanned++) {
    uint32_t val;
    int r = fat_get(v, c, &val);
    if (r < 0) return r;
    if (!val) out.push_back(c);
    // Wraps to the start: with 100 clusters, 101 is followed by 2. The scanned count ends the
    // search after one full round.
    if (++c >= v->nclusters + 2) c = 2;
  }
  if (out.size() < n) {
    out.clear();
    return -FAT_ENOSPC;   // the free count was wrong; nothing was marked
  }
  // Mark the new chain: until something links it in, it is owned by nobody.
  for (uint32_t i = 0; i < n; i++) {
    // Clusters 7, 8 and 12 become 7 to 8, 8 to 12, and 12 to the end mark. Only the cache is
    // changed here; the caller has to commit.
    int r = fat_set(v, out[i], i + 1 < n ? out[i + 1] : fat_eoc(v));
    if (r < 0) return r;
  }
  v->next_free = c;
  return 0;
}

// Lists the clusters in file order. A first cluster of 0 is an empty file and succeeds with an
// empty list; a chain must otherwise reach an end mark, and a free or out-of-range link is an I/O
// error. On failure the list holds what was read so far.
int chain_walk(fat_volume* v, uint32_t first, std::vector<uint32_t>& out) {
  out.clear();
  uint32_t c = first;
  while (fat_valid_cluster(v, c)) {
    if (out.size() > v->nclusters) return -FAT_EIO;   // a loop
    out.push_back(c);
    uint32_t next;
    int r = fat_get(v, c, &next);
    if (r < 0) return r;
    if (fat_is_eoc(v, next)) return 0;
    if (!fat_valid_cluster(v, next)) return -FAT_EIO;
    c = next;
  }
  return first ? -FAT_EIO : 0;
}

// Follows the same rules as chain_walk without storing the list. The last cluster it reports is
// where a chain can be extended.
int chain_length(fat_volume* v, uint32_t first, uint32_t* count, uint32_t* last) {
  *count = 0;
  *last = 0;
  uint32_t c = first;
  if (!c) return 0;
  for (;;) {
    if (!fat_valid_cluster(v, c) || *count > v->nclusters) return -FAT_EIO;
    ++*count;
    *last = c;
    uint32_t next;
    int r = fat_get(v, c, &next);
    if (r < 0) return r;
    if (fat_is_eoc(v, next)) return 0;
    c = next;
  }
}

int chain_free(fat_volume* v, uint32_t first) {
  // The chain is already unreachable from any entry: freeing it in any order leaves at most
  // clusters that nobody owns.
  uint32_t c = first, n = 0;
  // The link is read before fat_set clears it, or the rest of the chain would be lost. In a loop
  // such as 5, 6, 5 the second visit to 5 reads zero and stops.
  while (fat_valid_cluster(v, c) && n++ <= v->nclusters) {
    uint32_t next;
    int r = fat_get(v, c, &next);
    if (r < 0) return r;
    if (!next) break;
    if ((r = fat_set(v, c, 0)) < 0) return r;
    if (fat_is_eoc(v, next)) break;
    c = next;
  }
  return fat_commit(v);
}

// ---- FSInfo ----------------------------------------------------------------------------------

int fsinfo_write(fat_volume* v) {
  if (!v->fsinfo_lba || !v->fsinfo_dirty) return 0;
  uint8_t* s;
  int r = cache_get(v, v->fsinfo_lba, true, &s);
  if (r < 0) return r;
  // A sector without the expected signatures is rebuilt from zeros before the counts go in.
  if (get_le32(s) != kFsinfoLead || get_le32(s + 484) != kFsinfoStruct) {
    std::memset(s, 0, v->bps);
    put_le32(s, kFsinfoLead);
    put_le32(s + 484, kFsinfoStruct);
    put_le32(s + 508, kFsinfoTrail);
  }
  put_le32(s + 488, v->free_count);
  put_le32(s + 492, v->next_free);
  // Written directly instead of being marked dirty, because fat_commit treats dirty sectors as FAT
  // sectors and would repeat this one at mirror offsets. If it fails, fsinfo_dirty stays set for
  // another try.
  if ((r = cache_write(v, v->fsinfo_lba)) < 0) return r;
  v->fsinfo_dirty = false;
  return 0;
}

// Commits even when the operation failed, and writes FSInfo only once the FAT is out. The
// operation's own error takes precedence, and a positive result passes through when the writes
// succeed.
int op_end(fat_volume* v, int result) {
  int r = fat_commit(v);
  if (r >= 0) r = fsinfo_write(v);
  return result < 0 ? result : (r < 0 ? r : result);
}

// ---- mount -----------------------------------------------------------------------------------

int fat_mount(fat_volume** out, const fat_blockdev* dev) {
  *out = nullptr;
  if (!dev || !dev->read || !dev->write || !dev->sector_count || !dev->sector_size) return -FAT_EINVAL;
  uint32_t bps = dev->sector_size(dev->ctx), nsec = dev->sector_count(dev->ctx);
  // Checked before reading, since the signature bytes at 510 and 511 need a buffer of at least 512
  // bytes.
  if (bps != 512 && bps != 1024 && bps != 2048 && bps != 4096) return -FAT_ENOEXEC;
  if (nsec < 2) return -FAT_ENOEXEC;
  auto* v = new fat_volume;
  v->dev = *dev;
  std::vector<uint8_t> b(bps);
  if (dev->read(dev->ctx, b.data(), 0, 1) < 0) {
    delete v;
    return -FAT_EIO;
  }
  bool ok = parse_boot(v, b.data(), bps, nsec, 0);
  // A partition table carries the same signature as a boot sector, so it is considered only after
  // sector 0 has failed as a volume.
  if (!ok && b[510] == 0x55 && b[511] == 0xaa) {
    // A partition table: the first FAT partition that holds a valid boot sector.
    for (int i = 0; i < 4 && !ok; i++) {
      const uint8_t* pe = b.data() + 446 + 16 * i;
      uint32_t start = get_le32(pe + 8), len = get_le32(pe + 12);
      // Skipping starts at or past the end of the medium upholds what parse_boot assumes. The
      // length is only tested for zero; the volume size comes from the boot sector.
      if (!mbr_fat_type(pe[4]) || !start || start >= nsec || !len) continue;
      std::vector<uint8_t> bs(bps);
      if (dev->read(dev->ctx, bs.data(), start, 1) < 0) {
        delete v;
        return -FAT_EIO;
      }
      ok = parse_boot(v, bs.data(), bps, nsec, start);
    }
  }
  if (!ok) {
    delete v;
    return -FAT_ENOEXEC;
  }
  v->cache_mem.assign(size_t(kCacheSectors) * bps, 0);
  v->cache.resize(kCacheSectors);
  // The buffers point into cache_mem, which must therefore not be resized while the volume lives.
  for (uint32_t i = 0; i < kCacheSectors; i++) v->cache[i].data = v->cache_mem.data() + size_t(i) * bps;
  v->sector_buf.resize(bps);
  v->mount_id = ++g_mount_ids;
  v->cwd = 0;
  // Must follow the cache setup. The count comes from here, and FSInfo below supplies just a
  // starting point for allocation.
  int r = scan_free(v);
  if (r < 0) {
    delete v;
    return r;
  }
  if (v->fsinfo_lba) {
    uint8_t* s;
    // An unreadable FSInfo sector does not fail the mount; allocation then starts without its
    // hint.
    if (cache_get(v, v->fsinfo_lba, true, &s) == 0 && get_le32(s) == kFsinfoLead &&
        get_le32(s + 484) == kFsinfoStruct) {
      uint32_t hint = get_le32(s + 492);
      if (fat_valid_cluster(v, hint)) v->next_free = hint;
      // An FSInfo count that disagrees with the FAT is mended at the first write-back.
      v->fsinfo_dirty = get_le32(s + 488) != v->free_count;
    }
  }
  *out = v;
  return 0;
}

void fat_get_info(fat_volume* v, fat_volume_info* info) {
  info->fat_bits = v->bits;
  info->partition_start = v->part_start;
  info->bytes_per_sector = v->bps;
  info->sectors_per_cluster = v->spc;
  info->cluster_count = v->nclusters;
  info->free_clusters = v->free_count;
  info->fat_count = v->nfats;
  info->media = v->media;
  info->serial = v->serial;
  info->mount_id = v->mount_id;
}

// Uncommitted FAT changes are lost with the cache, and pointers to the volume and its open files
// become invalid.
void fat_discard(fat_volume* v) {
  for (fat_file* f : v->files) delete f;
  delete v;
}

int fat_open_count(fat_volume* v) { return int(v->files.size()); }

// FSInfo is rewritten even when the count has not changed. The scan sees FAT changes that are
// still only in the cache.
int fat_recount_free(fat_volume* v) {
  uint32_t before = v->free_count;
  int r = scan_free(v);
  if (r < 0) return r;
  if (before != v->free_count) v->fsinfo_dirty = true;
  v->fsinfo_dirty = true;
  return fsinfo_write(v);
}

// A file that fails does not stop the others from being synced; the first error is the one
// returned.
int fat_sync(fat_volume* v) {
  int r = 0;
  for (fat_file* f : v->files) {
    int e = fat_fsync(f);
    if (e < 0 && r == 0) r = e;
  }
  return op_end(v, r);
}

// The volume is freed even if the sync fails, so the pointer must not be used again whatever the
// result. The closing loop ends only because fat_close takes the file out of the list.
int fat_unmount(fat_volume* v) {
  int r = fat_sync(v);
  while (!v->files.empty()) fat_close(v->files.back());
  delete v;
  return r;
}

// Resets every open file, since the volume does not track here whose chain was edited. A
// remembered position could otherwise name a cluster that has moved to another place in the chain.
void vol_invalidate_file_cursors(fat_volume* v) {
  for (fat_file* f : v->files) {
    f->cur_valid = false;
    f->link_filled = 0;
  }
}
