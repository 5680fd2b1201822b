// Formatting a drive down to its block driver, and the two routines the FAT library calls back: the
// fast free-cluster count of FAT32 volumes and the zero-fill of cluster chains that cluster insertion
// links into a file. Both read the medium through the card manager's slot of the drive.
#include <cstring>
#include <optional>

#include "kernel.h"
#include "platform/fat/prfile2.h"
#include "src/storage/task_bufs.h"
#include "src/storage/fat_format.h"
#include "src/storage/scardmgr.h"
#include "src/storage/storage_util.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

using storage_util::get_le16;
using storage_util::get_le32;

namespace {

constexpr uint32_t SECTOR = FAT_FMT_SECTOR;
constexpr uint32_t MBR_FIRST_LBA = 454;
constexpr uint32_t FAT32_CLUSTER_MASK = 0x0fffffff;

bool is_fat32_type(uint32_t t) { return t == 11 || t == 12; }

// An aligned buffer from the cached pool, released when it goes (or by the shell that stops the task).
struct pool_buf {
  std::optional<ff_task_buf> buf;
  void* raw = nullptr;
  uint8_t* p = nullptr;
  uint32_t bytes = 0;
  bool get(uint32_t n) {
    buf.emplace(n, 32);
    if (!buf->p) {
      buf.reset();
      return false;
    }
    raw = buf->raw;
    p = buf->bytes();
    bytes = n;
    return true;
  }
  int release() {
    buf.reset();
    raw = nullptr;
    return 0;
  }
};

// What the two call-backs need of a volume, from its boot sector: at sector 0, or at the first MBR
// entry's start when sector 0 is no boot sector.
struct volume_geom {
  uint32_t part_start, fat_start, fat_size, data_start, spc, clusters;
  int width;
};

int read_geometry(int slot, uint8_t* sec, volume_geom* g) {
  if (scardmgr_read_sectors(slot, sec, 0, 1) < 0) return -3;
  uint32_t start = 0;
  if (!fat_boot_sector_type(sec)) {
    start = get_le32(sec + MBR_FIRST_LBA);
    if (!start || scardmgr_read_sectors(slot, sec, start, 1) < 0) return -3;
  }
  int type = fat_boot_sector_type(sec);
  if (!type || get_le16(sec + 11) != SECTOR) return -2;
  g->part_start = start;
  g->spc = sec[13];
  g->fat_start = start + get_le16(sec + 14);
  g->fat_size = get_le16(sec + 22) ? get_le16(sec + 22) : get_le32(sec + 36);
  uint32_t root = (uint32_t(get_le16(sec + 17)) * 32 + SECTOR - 1) / SECTOR;
  g->data_start = g->fat_start + uint32_t(sec[16]) * g->fat_size + root;
  g->clusters = fat_boot_sector_clusters(sec);
  // The width follows the cluster count, as every reader of the volume decides it.
  g->width = type == FAT_TYPE_FAT12 ? 12 : type == FAT_TYPE_FAT16 ? 16 : 32;
  return 0;
}

// Reads FAT entries of the first copy through a two-sector window (a FAT12 entry may straddle);
// buf is DRAM, where a card's DMA reaches.
struct fat_window {
  int slot;
  const volume_geom* g;
  uint8_t* buf;
  uint32_t first = UINT32_MAX;
  // The entry of cluster c, or -1 on a read failure.
  int64_t entry(uint32_t c) {
    uint64_t byte = g->width == 12 ? uint64_t(c) * 3 / 2 : uint64_t(c) * uint32_t(g->width / 8);
    uint32_t sector = uint32_t(byte / SECTOR), off = uint32_t(byte % SECTOR);
    if (sector + 1 > g->fat_size) return -1;
    if (sector != first) {
      uint32_t n = sector + 2 <= g->fat_size ? 2 : 1;
      if (scardmgr_read_sectors(slot, buf, g->fat_start + sector, n) < 0) return -1;
      first = sector;
    }
    const uint8_t* p = buf + off;
    if (g->width == 12) {
      uint32_t v = get_le16(p);
      return c & 1 ? v >> 4 : v & 0xfff;
    }
    if (g->width == 16) return get_le16(p);
    return get_le32(p) & FAT32_CLUSTER_MASK;
  }
};

bool end_of_chain(const volume_geom& g, uint32_t v) {
  return v >= (g.width == 12 ? 0xff8u : g.width == 16 ? 0xfff8u : 0x0ffffff8u);
}

}   // namespace

int fat_count_free(int slot, int sectors_per_read) {
  scardmgr_status st{};
  if (scardmgr_get_status(slot, &st) < 0 || !st.present || !is_fat32_type(st.mbr_type)) return -2;
  pool_buf buf;
  if (sectors_per_read > 0) {
    if (!buf.get(uint32_t(sectors_per_read) * SECTOR)) return -1;
  } else {
    for (uint32_t n = 256; n && !buf.raw; n >>= 1) buf.get(n * SECTOR);
    if (!buf.raw) return -1;
  }
  volume_geom g{};
  int r = read_geometry(slot, buf.p, &g);
  if (r < 0) return r;
  if (g.width != 32) return -2;
  // Clusters 2 .. clusters + 1 are the data clusters; the FAT may hold fewer entries than that on a
  // damaged volume, and then only those are counted.
  uint64_t want = uint64_t(g.clusters) + 2;
  if (want > uint64_t(g.fat_size) * (SECTOR / 4)) want = uint64_t(g.fat_size) * (SECTOR / 4);
  uint32_t run = buf.bytes / SECTOR, free_count = 0;
  uint64_t index = 0;
  for (uint32_t s = 0; index < want; s += run) {
    uint32_t n = g.fat_size - s < run ? g.fat_size - s : run;
    if (scardmgr_read_sectors(slot, buf.p, g.fat_start + s, n) < 0) return -3;
    for (uint32_t i = 0; i < n * (SECTOR / 4) && index < want; i++, index++)
      if (index >= 2 && (get_le32(buf.p + 4 * i) & FAT32_CLUSTER_MASK) == 0) free_count++;
  }
  return int(free_count < g.clusters ? free_count : g.clusters);
}

int fat_zero_chain(int slot, uint32_t first, uint32_t count) {
  pool_buf window;
  volume_geom g{};
  if (!window.get(2 * SECTOR) || read_geometry(slot, window.p, &g) < 0) return -1;
  pool_buf buf;
  for (uint32_t n = g.spc * SECTOR; n >= SECTOR && !buf.raw; n >>= 1) buf.get(n);
  if (!buf.raw) return -1;
  memset(buf.p, 0, buf.bytes);
  uint32_t per_write = buf.bytes / SECTOR;
  fat_window fat{slot, &g, window.p, UINT32_MAX};
  uint32_t c = first;
  int r = 0;
  for (uint32_t i = 0; i < count && r == 0; i++) {
    // A chain that leaves the data area is damage on the medium: nothing outside it is written.
    if (c < 2 || c - 2 >= g.clusters) {
      r = -1;
      break;
    }
    uint32_t at = g.data_start + (c - 2) * g.spc;
    for (uint32_t s = 0; s < g.spc && r == 0; s += per_write)
      if (scardmgr_write_sectors(slot, buf.p, at + s, per_write) < 0) r = -1;
    if (r || i + 1 == count) break;
    int64_t next = fat.entry(c);
    if (next < 0 || end_of_chain(g, uint32_t(next))) r = -1;
    c = uint32_t(next);
  }
  if (buf.release() < 0) {
    printk("rel_align_buf failed");
    return -1;
  }
  return r;
}

// ---- drive format ------------------------------------------------------------------------------

namespace {

struct format_entry {
  char letter;
  int (*format)(const char* options);
  const char* failure;
};
const format_entry format_entries[] = {
    {'a', flprf2_format_drive, "flprf2_format_drive failed"},
    {'d', sd1prf2_format_drive, "sd1prf2_format_drive failed"},
    {'l', sdioprf2_format_drive, "sdioprf2_format_drive failed"},
};

}   // namespace

int drive_format(char drive, const char* options) {
  char letter = drive >= 'A' && drive <= 'Z' ? char(drive - 'A' + 'a') : drive;
  if (letter < 'a' || letter > 'z') return -1;
  int slot = letter - 'a';
  bool cache_was_on = scardmgr_fsi_cache_get(slot) > 0;
  if (cache_was_on) scardmgr_fsi_cache_set(slot, 0);
  int format_result = 0;
  for (const format_entry& e : format_entries)
    if (e.letter == letter) {
      format_result = e.format(options ? options : "");
      if (format_result < 0) printk("%s %d", e.failure, format_result);
    }
  int r = format_result;
  scardmgr_status st{};
  int s = scardmgr_get_status(slot, &st);
  if (s < 0) {
    printk("Can't get card status, skip enable fsi/fsi_cache %d", s);
    r = s;
  } else {
    if (is_fat32_type(st.mbr_type)) {
      // No drive of this system carries the FSInfo flag, so the free count is taken from the FAT.
      r = pf_setupfsi(letter, PF_FSI_RECOUNT);
      if (r < 0) printk("pf_setupfsi failed");
    }
    if (cache_was_on) {
      r = scardmgr_fsi_cache_set(slot, 2);
      if (r < 0) printk("fsi_cache_set failed");
    }
  }
  // A failed format is never reported as success by the steps that follow it.
  return format_result < 0 ? format_result : r;
}
