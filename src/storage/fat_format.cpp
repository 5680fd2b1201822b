// The FAT formatter: option parsing with its size rules, the master boot record, the boot sector
// with FSInfo, the FAT copies and FAT sizing, and the boot-sector check. All structures are those of
// the published FAT12/16/32 and MBR formats; the values chosen are the camera's own.
#include "src/storage/task_bufs.h"
#include "src/storage/fat_format.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "kernel.h"
#include "src/storage/storage_util.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"
#include "src/system/sysutil.h"

using storage_util::get_le16;
using storage_util::get_le32;
using storage_util::put_le16;
using storage_util::put_le32;

namespace {

constexpr uint32_t DEFAULT_SERIAL = 0x87654321;
// Must hold at least ZERO_RUN sectors, since fat_create_fats clears and writes runs of that length
// from this one buffer.
constexpr uint32_t FAT_BUF_BYTES = 16 * 1024;
constexpr uint32_t ZERO_RUN = 32;      // sectors per zeroing write
constexpr uint32_t FAT32_BACKUP = 6;   // backup boot sector, relative to the partition start
constexpr uint32_t FSI_LEAD_SIG = 0x41615252;
constexpr uint32_t FSI_STRUCT_SIG = 0x61417272;
constexpr size_t MAX_TOKEN = 128;

// Boot-sector fields.
enum : uint32_t {
  BS_JUMP = 0,
  BS_OEM = 3,
  BS_BPS = 11,
  BS_SPC = 13,
  BS_RESERVED = 14,
  BS_FATS = 16,
  BS_ROOT = 17,
  BS_TOTAL16 = 19,
  BS_MEDIA = 21,
  BS_FATSZ16 = 22,
  BS_SPT = 24,
  BS_HEADS = 26,
  BS_HIDDEN = 28,
  BS_TOTAL32 = 32,
  BS_FATSZ32 = 36,
  BS_ROOT_CLUSTER = 44,
  BS_FSINFO = 48,
  BS_BACKUP = 50,
  // The extended fields have the same layout for all widths but start at a different place, so the
  // EXT_ offsets are added to one of these bases: the serial lies at 0x27 on FAT12 and FAT16 and
  // at 0x43 on FAT32.
  BS_EXT16 = 0x24,
  BS_EXT32 = 0x40,
  BS_SIG = 510,
  // Inside the extended fields.
  EXT_DRIVE = 0,
  EXT_SIG = 2,
  EXT_SERIAL = 3,
  EXT_LABEL = 7,
  EXT_TYPE = 18,
  // FSInfo sector.
  FSI_LEAD = 0,
  FSI_STRUCT = 484,
  FSI_FREE = 488,
  FSI_NEXT = 492,
  // MBR.
  MBR_ENTRY = 0x1be,
};

constexpr uint8_t MEDIA_FIXED = 0xf8;

// 0 means that no serial was set; fat_get_volume_serial then gives DEFAULT_SERIAL.
uint32_t g_serial = 0;

bool has_signature(const uint8_t* s) { return s[BS_SIG] == 0x55 && s[BS_SIG + 1] == 0xaa; }
void put_signature(uint8_t* s) {
  s[BS_SIG] = 0x55;
  s[BS_SIG + 1] = 0xaa;
}

// Both FAT16 type codes give 16: they differ in the partition type of the MBR, not in the size of
// a FAT entry.
int width_of_type(uint16_t type) {
  switch (type) {
    case FAT_TYPE_FAT12: return 12;
    case FAT_TYPE_FAT16_SMALL:
    case FAT_TYPE_FAT16: return 16;
    case FAT_TYPE_FAT32: return 32;
    default: return 0;
  }
}

// Takes the powers of two from 1 to 128. 0 fails, which is how a number that token_number could
// not read is turned down.
bool valid_spc(long v) {
  for (long c = 1; c <= 128; c <<= 1)
    if (v == c) return true;
  return false;
}

// The number after position `at` of a token ("spc=64", "bs=63": the digits after the '='); 0, which
// no option takes, when the rest is not wholly a number.
long token_number(const char* tok, size_t at) {
  long v = 0;
  // The length is tested first because a bare "spc" ends before position 4, and tok + at would
  // point past its NUL.
  if (strlen(tok) <= at || str_to_long_whole(tok + at, &v) < 0) return 0;
  return v;
}

uint32_t default_spc(int width, uint32_t mb) {
  if (width == 32) {
    if (mb < 260) return 1;
    if (mb < 8192) return 8;
    if (mb < 16384) return 16;
    if (mb < 32768) return 32;
    return 64;
  }
  if (width == 16) {
    if (mb < 16) return 2;
    if (mb < 128) return 4;
    if (mb < 256) return 8;
    if (mb < 512) return 16;
    if (mb < 1024) return 32;
    if (mb < 2048) return 64;
    return 128;
  }
  return 2;
}

// The largest cluster FAT32 may have for a volume of mb (0: FAT32 is not allowed).
uint32_t fat32_max_spc(uint32_t mb) {
  // With 0 as the limit, any cluster size fails the caller's check. Above 32 MB the limit starts
  // at one sector up to 64 MB and doubles with the volume: 100 MB gives 2, 4096 MB gives 64, and
  // it stops at 128.
  if (mb <= 32) return 0;
  uint32_t limit = 64, spc = 1;
  while (mb > limit && spc < 128) {
    limit <<= 1;
    spc <<= 1;
  }
  return spc;
}

int low_level_format(uint16_t kind, int level) {
  int partition = kind == FAT_MEDIUM_NAND ? 3 : 4;
  if (nftl_api_erase_partition(partition, level) < 0) {
    printk("low level %d format failed", level);
    return -2;
  }
  return 0;
}

// The boot sector and the cluster count both take the reserved sectors from here, so the two agree
// when the field was left at 0.
uint32_t reserved_of(const fat_format_params* p) {
  if (p->reserved) return p->reserved;
  return p->fat_bits == 32 ? 32 : 1;
}

uint16_t root_entries_of(const fat_format_params* p) {
  // A FAT32 root directory is an ordinary cluster chain and has no fixed area.
  if (p->fat_bits == 32) return 0;
  return p->root_entries ? p->root_entries : 256;
}

void put_chs(uint8_t* e, uint32_t lba, const fat_format_params* p) {
  uint32_t spt = p->sectors_per_track ? p->sectors_per_track : 63;
  uint32_t heads = p->heads ? p->heads : 255;
  uint32_t sector = lba % spt + 1;
  uint32_t head = (lba / spt) % heads;
  uint32_t cyl = lba / (spt * heads);
  e[0] = uint8_t(head);
  // The cylinder has ten bits: its low eight go into e[2], bits 8 and 9 into the top of this byte
  // beside the six-bit sector, which counts from 1. Cylinder 300 (0x12c) puts 0x40 here and 0x2c
  // in e[2]. With 63 sectors and 255 heads, sector 8192 is cylinder 0, head 130, sector 3.
  e[1] = uint8_t((sector & 0x3f) | ((cyl >> 2) & 0xc0));
  e[2] = uint8_t(cyl);
}

}   // namespace

// Needs fat_size, part_size and spc filled in. A FAT16 partition of 65536 sectors with 64-sector
// FATs, one reserved sector, 256 root entries and 4 sectors a cluster loses 1 + 128 + 16 = 145
// sectors and keeps 65391 / 4 = 16347 clusters. The result is 0 when the system area leaves no
// room.
uint32_t fat_params_clusters(const fat_format_params* p) {
  uint32_t root = p->fat_bits == 32 ? 0 : (uint32_t(root_entries_of(p)) * 32 + FAT_FMT_SECTOR - 1) / FAT_FMT_SECTOR;
  uint64_t system = uint64_t(reserved_of(p)) + 2ull * p->fat_size + root;
  return system >= p->part_size || !p->spc ? 0 : uint32_t((p->part_size - system) / p->spc);
}

void fat_set_volume_serial(uint32_t serial) { g_serial = serial; }
uint32_t fat_get_volume_serial() { return g_serial ? g_serial : DEFAULT_SERIAL; }

// The caller sets medium_kind beforehand, as it decides whether the ll options count. Tokens are
// handled from left to right, a later one replacing an earlier one of its kind, and unknown ones
// are passed over. Type and cluster size are settled after the loop, because the default cluster
// size depends on the type. After a negative return the parameters may be half filled.
int fat_parse_format_options(uint32_t mb, const char* text, fat_format_params* p) {
  p->fat_type = FAT_FMT_CHOOSE;
  p->spc = FAT_FMT_CHOOSE;
  p->reserved = 0;
  p->bs_override = 0;
  const char* s = text ? text : "";
  while (*s) {
    const char* end = strchr(s, ',');
    size_t n = end ? size_t(end - s) : strlen(s);
    char tok[MAX_TOKEN];
    if (n >= sizeof tok) n = sizeof tok - 1;
    memcpy(tok, s, n);
    tok[n] = 0;
    s += end ? n + 1 : n;
    // Keywords in either case: the usage line shows them in capitals, scripts often write them small.
    if (!strcasecmp(tok, "FAT12")) {
      if (mb > 4) {
        printk("FAT12 can't support this disk size (%d)", int(mb));
        return -1;
      }
      p->fat_type = FAT_TYPE_FAT12;
    } else if (!strcasecmp(tok, "FAT16")) {
      if (mb < 4 || mb > 4096) {
        printk("FAT16 can't support this disk size (%d)", int(mb));
        return -1;
      }
      p->fat_type = mb < 32 ? FAT_TYPE_FAT16_SMALL : FAT_TYPE_FAT16;
    } else if (!strcasecmp(tok, "FAT32")) {
      if (mb < 32) {
        printk("FAT32 can't support this disk size (%d)", int(mb));
        return -1;
      }
      p->fat_type = FAT_TYPE_FAT32;
    } else if ((p->medium_kind == FAT_MEDIUM_NAND || p->medium_kind == FAT_MEDIUM_NAND2) &&
               (!strcmp(tok, "ll1") || !strcmp(tok, "ll2") || !strcmp(tok, "ll3"))) {
      // The erase runs at once, while the options are still being read and before the size checks
      // after the loop.
      int r = low_level_format(p->medium_kind, tok[2] - '0');
      if (r < 0) return r;
    } else if (!strncasecmp(tok, "spc", 3)) {
      long v = token_number(tok, 4);
      printk("spc value %d ", int(v));
      if (valid_spc(v)) {
        p->spc = uint16_t(v);
      } else {
        printk("invalid SecPerClus value %d", int(v));
        // A value that is no valid cluster size is not an error: the default is used. A valid one
        // that does not suit the disk does fail, in the checks below.
        p->spc = FAT_FMT_CHOOSE;
      }
    } else if (!strncasecmp(tok, "bs", 2)) {
      long v = token_number(tok, 3);
      printk("BootSec value %d ", int(v));
      p->bs_override = v > 0 ? uint32_t(v) : 0;
    }
  }
  if (p->fat_type == FAT_FMT_CHOOSE) {
    if (mb < 4)
      p->fat_type = FAT_TYPE_FAT12;
    else if (mb < 32)
      p->fat_type = FAT_TYPE_FAT16_SMALL;
    else if (mb < 256)
      p->fat_type = FAT_TYPE_FAT16;
    else
      p->fat_type = FAT_TYPE_FAT32;
  }
  // The type is one of the four known codes by now, so the width is never 0 and the shift below
  // stays positive.
  p->fat_bits = uint16_t(width_of_type(p->fat_type));
  if (p->spc == FAT_FMT_CHOOSE) p->spc = uint16_t(default_spc(p->fat_bits, mb));
  // An entry of fat_bits bits can number 2^fat_bits clusters of spc 512-byte sectors, which is spc
  // << (fat_bits - 11) megabytes. FAT16 with spc=2 reaches 2 << 5 = 64 MB, so a 200 MB disk is
  // refused.
  if (uint64_t(mb) > (uint64_t(p->spc) << (p->fat_bits - 11))) {
    printk("Can't support this format for this disk size!");
    return -1;
  }
  uint32_t max_spc = p->fat_bits == 12 ? 8 : p->fat_bits == 16 ? 128 : fat32_max_spc(mb);
  if (p->spc > max_spc) {
    printk("Can't support this spc for this disk size!");
    return -1;
  }
  return 0;
}

void fat_build_mbr(const fat_format_params* p, uint8_t* s) {
  memset(s, 0, FAT_FMT_SECTOR);
  uint8_t* e = s + MBR_ENTRY;
  // The one entry is marked active; the other three stay zero.
  e[0] = 0x80;
  put_chs(e + 1, p->part_start, p);
  e[4] = uint8_t(p->fat_type);
  put_chs(e + 5, p->last_sector, p);
  put_le32(e + 8, p->part_start);
  put_le32(e + 12, p->part_size);
  put_signature(s);
}

void fat_build_boot_sector(const fat_format_params* p, uint8_t* s) {
  memset(s, 0, FAT_FMT_SECTOR);
  bool f32 = p->fat_bits == 32;
  s[BS_JUMP] = 0xeb;
  // The jump lands just behind the extended fields, counted from the end of its two bytes: 2 +
  // 0x3c = 0x3e = 0x24 + 26, and 2 + 0x58 = 0x5a = 0x40 + 26.
  s[BS_JUMP + 1] = f32 ? 0x58 : 0x3c;
  s[BS_JUMP + 2] = 0x90;
  memcpy(s + BS_OEM, "MSWIN4.1", 8);
  put_le16(s + BS_BPS, FAT_FMT_SECTOR);
  s[BS_SPC] = uint8_t(p->spc);
  put_le16(s + BS_RESERVED, reserved_of(p));
  s[BS_FATS] = 2;
  put_le16(s + BS_ROOT, root_entries_of(p));
  // True below 65536 sectors, the most a 16-bit field can tell: 65535 >> 11 is 31. The field not
  // used stays 0, which sends readers to the other one.
  if ((p->part_size >> 11) < 32)
    put_le16(s + BS_TOTAL16, p->part_size);
  else
    put_le32(s + BS_TOTAL32, p->part_size);
  s[BS_MEDIA] = MEDIA_FIXED;
  // Left at 0 on FAT32, where it tells fat_create_fats and fat_boot_sector_clusters to read the
  // 32-bit size.
  if (!f32) put_le16(s + BS_FATSZ16, p->fat_size);
  put_le16(s + BS_SPT, p->sectors_per_track);
  put_le16(s + BS_HEADS, p->heads);
  put_le32(s + BS_HIDDEN, p->part_start);
  uint8_t* ext = s + BS_EXT16;
  const char* type = p->fat_bits == 12 ? "FAT12   " : "FAT16   ";
  if (f32) {
    put_le32(s + BS_FATSZ32, p->fat_size);
    put_le32(s + BS_ROOT_CLUSTER, 2);
    put_le16(s + BS_FSINFO, 1);
    put_le16(s + BS_BACKUP, FAT32_BACKUP);
    ext = s + BS_EXT32;
    type = "FAT32   ";
  }
  ext[EXT_DRIVE] = 0x80;
  ext[EXT_SIG] = 0x29;
  put_le32(ext + EXT_SERIAL, fat_get_volume_serial());
  memcpy(ext + EXT_LABEL, "NO NAME    ", 11);
  memcpy(ext + EXT_TYPE, type, 8);
  put_signature(s);
}

int fat_write_boot(const fat_format_params* p, const fat_writer* w) {
  // The sectors go out of DRAM: a card's DMA cannot reach the stack.
  ff_task_buf mem(3 * FAT_FMT_SECTOR, 32);
  if (!mem.p) return -1;
  uint8_t* sec = mem.bytes();
  fat_build_boot_sector(p, sec);
  int r;
  if (p->fat_bits != 32) {
    r = w->write(w->ctx, sec, p->part_start, 1);
  } else {
    uint8_t* fsi = sec + FAT_FMT_SECTOR;
    memset(fsi, 0, 2 * FAT_FMT_SECTOR);
    put_le32(fsi + FSI_LEAD, FSI_LEAD_SIG);
    put_le32(fsi + FSI_STRUCT, FSI_STRUCT_SIG);
    // The real count (every cluster but the root directory's), so that a fresh volume's FSInfo
    // agrees with its FAT for every checker.
    put_le32(fsi + FSI_FREE, fat_params_clusters(p) - 1);
    put_le32(fsi + FSI_NEXT, 0);
    put_signature(fsi);
    // The third boot sector carries nothing but its signature.
    put_signature(fsi + FAT_FMT_SECTOR);
    r = w->write(w->ctx, sec, p->part_start, 3);
    if (r >= 0) r = w->write(w->ctx, sec, p->part_start + FAT32_BACKUP, 3);
  }
  return r;
}

int fat_create_fats(const fat_format_params* p, const uint8_t* boot, const fat_writer* w) {
  ff_task_buf mem(FAT_BUF_BYTES, 32);
  if (!mem.p) {
    printk("get_mpl() failed for create_fat buffer");
    return -1;
  }
  uint8_t* buf = mem.bytes();
  // The layout is taken from the boot sector, so the FATs land where that sector says they are.
  uint32_t fats = boot[BS_FATS];
  uint32_t fat_size = get_le16(boot + BS_FATSZ16);
  if (!fat_size) fat_size = get_le32(boot + BS_FATSZ32);
  uint32_t start = p->part_start + get_le16(boot + BS_RESERVED);
  int r = 0;
  for (uint32_t copy = 0; copy < fats && r >= 0 && fat_size; copy++) {
    uint32_t first = start + copy * fat_size;
    memset(buf, 0, FAT_FMT_SECTOR);
    buf[0] = boot[BS_MEDIA];
    // Entries 0 and 1 are reserved: three bytes on FAT12, four on FAT16, eight on FAT32.
    buf[1] = 0xff;
    buf[2] = 0xff;
    if (p->fat_bits == 16) buf[3] = 0xff;
    if (p->fat_bits == 32) {
      put_le32(buf, 0x0fffff00u | boot[BS_MEDIA]);
      put_le32(buf + 4, 0x0fffffff);
      put_le32(buf + 8, 0x0fffffff);   // the root directory's one cluster
    }
    r = w->write(w->ctx, buf, first, 1);
    // The first sector's entries must go, and the rest of the buffer has not been cleared yet.
    // Zero entries mark free clusters.
    memset(buf, 0, ZERO_RUN * FAT_FMT_SECTOR);
    for (uint32_t s = 1; s < fat_size && r >= 0;) {
      // The last run is cut to the FAT's end: 100 sectors go out as 1, 32, 32, 32 and 3.
      uint32_t n = fat_size - s < ZERO_RUN ? fat_size - s : ZERO_RUN;
      r = w->write(w->ctx, buf, first + s, n);
      s += n;
    }
  }
  return r < 0 ? r : 0;
}

uint32_t fat_size_nand(int width, uint32_t clusters, uint32_t spc) {
  auto entries = [width](uint64_t n) -> uint64_t {
    return width == 12 ? n * 1024 / 3 : width == 16 ? n * 256 : n * 128;
  };
  if (!spc) spc = 1;
  uint32_t n = 1, left = clusters;
  while (entries(n) < left) {
    n++;
    // Each spc sectors of FAT take one cluster from those to be mapped. For FAT16 with 1000
    // clusters of 4 sectors, n reaches 4, left drops to 999, and 4 * 256 entries are enough.
    if (n % spc == 0) left = clusters > n / spc ? clusters - n / spc : 0;
  }
  return n;
}

uint32_t fat_size_sd(int width, uint32_t total, uint32_t reserved, uint32_t root_sectors, uint32_t spc) {
  auto entries_per = [width](uint64_t n) -> uint64_t {
    return width == 12 ? n * 1024 / 3 : width == 16 ? n * 256 : n * 128;
  };
  if (!spc) spc = 1;
  uint32_t system = reserved + root_sectors;
  if (total <= system) return 1;
  uint32_t q = (total - system) / spc, r = (total - system) % spc;
  uint64_t entries = uint64_t(q) + (width == 32 ? 3 : 2);
  // The sectors left over from whole clusters are split between the two copies. FAT16 with total
  // 100000, system 17 and spc 4 has q = 24995 and r = 3, so n starts at 1 and entries at 24997.
  // After 49 steps of 2, n is 99 and entries 24948, which 99 * 256 covers.
  uint32_t n = r / 2;
  // Both copies grow together by one cluster's worth of sectors per step, so the data area stays
  // aligned to clusters.
  uint32_t step = spc == 1 ? 1 : spc / 2;
  // A step costs both copies together 2 * step sectors: two clusters when a cluster is one sector,
  // otherwise exactly one.
  uint32_t less = spc == 1 ? 2 : 1;
  while (entries_per(n) < entries) {
    n += step;
    entries = entries > less ? entries - less : 0;
  }
  return n ? n : 1;
}

uint32_t fat_boot_sector_clusters(const uint8_t* s) {
  // The signature alone does not tell a boot sector from an MBR, which has it too. An MBR made by
  // fat_build_mbr has 0 at the sector-size field and so fails the next check.
  if (!has_signature(s)) return 0;
  uint32_t bps = get_le16(s + BS_BPS);
  if (bps != 512 && bps != 1024 && bps != 2048 && bps != 4096) return 0;
  uint32_t spc = s[BS_SPC];
  if (!valid_spc(long(spc)) || bps * spc > 65536) return 0;
  uint32_t total = get_le16(s + BS_TOTAL16);
  if (!total) total = get_le32(s + BS_TOTAL32);
  uint32_t fat_size = get_le16(s + BS_FATSZ16);
  if (!fat_size) fat_size = get_le32(s + BS_FATSZ32);
  uint64_t root = (uint64_t(get_le16(s + BS_ROOT)) * 32 + bps - 1) / bps;
  uint64_t system = uint64_t(get_le16(s + BS_RESERVED)) + uint64_t(s[BS_FATS]) * fat_size + root;
  // Keeps the unsigned subtraction below from wrapping.
  if (system >= total) return 0;
  return uint32_t((total - system) / spc);
}

// The cluster count alone decides, not the type text in the sector: 4084 clusters are FAT12, 4085
// FAT16 and 65525 FAT32. FAT_TYPE_FAT16_SMALL is not returned, and 0 means no usable boot sector.
int fat_boot_sector_type(const uint8_t* s) {
  uint32_t clusters = fat_boot_sector_clusters(s);
  if (!clusters) return 0;
  if (clusters < 4085) return FAT_TYPE_FAT12;
  if (clusters < 65525) return FAT_TYPE_FAT16;
  return FAT_TYPE_FAT32;
}
