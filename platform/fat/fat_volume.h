// FAT12/16/32 volume core: everything the library knows about the bytes on a medium, over a
// caller-supplied block device. No kernel, no drive letters, no handles: the pdm_/pf_ layer
// (prfile2.h) sits on top of this and serialises calls.
//
// Names are UTF-16 throughout; the 8-bit forms of the API convert from ISO-8859-1 (each byte is the
// code point of the same value) before they reach this layer. Short names are generated from ASCII
// only; any other character becomes '_' in the alias and the long name carries it.
//
// Write order (power cuts): every metadata sector goes to the device when it is changed (the cache
// is write-through), and each change is sequenced so that a cut after any sector leaves at most
// clusters that no file owns, or clusters past the end of the file that is being grown. Both FAT
// copies are written, the first one first. A directory entry set of up to one sector's worth of
// slots is always placed inside one sector so that it appears and disappears in one write.
// Two cases cannot be made atomic on a medium that writes whole sectors: a FAT12 entry that
// straddles two FAT sectors, and a long name of more than 195 characters whose entries span two
// directory sectors; the power-cut guarantee is for FAT16 and FAT32 with shorter names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Block device of one medium, supplied by the caller (the SD block driver on the camera, a memory
// image in the tests). read/write return 0 or negative; sector numbers are absolute on the medium.
struct fat_blockdev {
  void* ctx;
  int (*read)(void* ctx, uint8_t* buf, uint32_t sector, uint32_t count);
  int (*write)(void* ctx, const uint8_t* buf, uint32_t sector, uint32_t count);
  uint32_t (*sector_count)(void* ctx);
  uint32_t (*sector_size)(void* ctx);
};

// Error numbers (pf_errnum); the shell has a text for each.
enum : int {
  FAT_ERR_GENERAL = -1,
  FAT_EPERM = 1,   // operation not possible here (root, "." ...)
  FAT_ENOENT = 2,
  FAT_EIO = 5,
  FAT_ENOEXEC = 8,   // volume structure the library refuses
  FAT_EBADF = 9,
  FAT_ENOMEM = 12,
  FAT_EACCES = 13,   // read-only entry, wrong open mode
  FAT_EBUSY = 16,
  FAT_EEXIST = 17,
  FAT_EISDIR = 21,
  FAT_EINVAL = 22,
  FAT_ENFILE = 23,
  FAT_EMFILE = 24,
  FAT_EFBIG = 27,   // over 4 GB - 1
  FAT_ENOSPC = 28,
  FAT_ELOCK = 46,   // the file is open elsewhere
  FAT_ENOSYS = 88,
  FAT_ENOTEMPTY = 90,
  FAT_EDRIVER = 4096,
};

enum : uint8_t {
  FAT_ATTR_READONLY = 0x01,
  FAT_ATTR_HIDDEN = 0x02,
  FAT_ATTR_SYSTEM = 0x04,
  FAT_ATTR_VOLUME = 0x08,
  FAT_ATTR_DIR = 0x10,
  FAT_ATTR_ARCHIVE = 0x20,
  FAT_ATTR_LFN = 0x0f,
  FAT_ATTR_CHANGEABLE = 0x27,   // what chmod may set
};

// Open modes.
enum : unsigned {
  FAT_O_READ = 1,
  FAT_O_WRITE = 2,
  FAT_O_CREATE = 4,
  FAT_O_TRUNC = 8,
  FAT_O_APPEND = 16,
};

struct fat_volume;
struct fat_file;

// Entry as directory searches and status calls report it.
struct fat_entry_info {
  uint8_t attr;
  uint16_t ctime, cdate, adate, mtime, mdate;
  uint32_t size;
  uint32_t first_cluster;
  char short_name[13];       // "NAME.EXT", terminated (as stored: upper case, case bits applied)
  char16_t long_name[256];   // terminated; the short name when the entry has no long name
};

// Directory search state, kept by the caller between first and next.
struct fat_find {
  uint32_t dir_cluster;       // 0: the fixed root of FAT12/16
  uint32_t next_index;        // next entry slot to look at
  uint32_t found_index;       // slot of the short entry found last
  uint32_t found_lfn_index;   // first slot of its long name (== found_index without one)
  uint32_t mount_id;          // which mount the state belongs to
  uint8_t attr_mask;
  uint8_t active;
  uint16_t pattern_len;
  char16_t pattern[256];
};

struct fat_volume_info {
  int fat_bits;               // 12, 16, 32
  uint32_t partition_start;   // sector of the boot sector on the medium
  uint32_t bytes_per_sector;
  uint32_t sectors_per_cluster;
  uint32_t cluster_count;   // data clusters
  uint32_t free_clusters;
  uint32_t fat_count;
  uint8_t media;
  uint32_t serial;
  uint32_t mount_id;   // unique per mount in this process
};

// Time stamps for new and changed entries: FAT date in the high 16 bits, FAT time in the low 16.
// Without a source every stamp is 2026-01-01 00:00:00.
void fat_set_time_source(uint32_t (*now)());

// Optional fast free-cluster counter, given the block device's ctx (replaces the FAT scan at
// mount; negative = not available).
void fat_set_free_count_source(int (*count)(void* dev_ctx));

// Optional cluster zero-fill for clusters that cluster insertion links in (first cluster of an
// already chained run and its length); without one the library writes zeros itself.
void fat_set_cluster_clear_hook(int (*clear)(void* dev_ctx, uint32_t first, uint32_t count));

// Mount the volume of a medium: a boot sector at sector 0, or an MBR whose first FAT partition
// holds it. Returns 0 or a negative error number.
int fat_mount(fat_volume** out, const fat_blockdev* dev);
int fat_unmount(fat_volume* vol);    // writes FSInfo back; open files are closed
int fat_sync(fat_volume* vol);       // FSInfo and every file's entry
void fat_discard(fat_volume* vol);   // the medium is gone: forget everything, write nothing
int fat_open_count(fat_volume* vol);
void fat_get_info(fat_volume* vol, fat_volume_info* info);
int fat_recount_free(fat_volume* vol);
int fat_get_label(fat_volume* vol, char label[12]);
int fat_set_label(fat_volume* vol, std::string_view label);

// Paths: '\' or '/' separated; a leading separator starts at the root, anything else at the
// volume's current directory. "." and ".." are honoured.
int fat_chdir(fat_volume* vol, std::u16string_view path);
int fat_open(fat_volume* vol, std::u16string_view path, unsigned mode, fat_file** out);
int fat_close(fat_file* f);
int64_t fat_read(fat_file* f, void* buf, uint32_t len);          // bytes or negative
int64_t fat_write(fat_file* f, const void* buf, uint32_t len);   // bytes or negative
int fat_seek(fat_file* f, uint32_t pos);
// Grows the file to size bytes of clusters without writing them: what the clusters held before
// reads back there (for a store that writes every byte before it reads it). 0 or negative.
int fat_reserve(fat_file* f, uint32_t size);
uint32_t fat_tell(fat_file* f);
uint32_t fat_size(fat_file* f);
int fat_eof(fat_file* f);
int fat_fsync(fat_file* f);
// Seek accelerator: remember every (interval + 1)-th cluster of the chain in the caller's buffer.
int fat_set_cluster_link(fat_file* f, uint32_t* buffer, uint32_t entries, uint16_t interval);
int fat_clear_cluster_link(fat_file* f);

int fat_stat(fat_volume* vol, std::u16string_view path, fat_entry_info* info);
int fat_remove(fat_volume* vol, std::u16string_view path);
int fat_rename(fat_volume* vol, std::u16string_view path, std::u16string_view new_path);
int fat_mkdir(fat_volume* vol, std::u16string_view path);
int fat_rmdir(fat_volume* vol, std::u16string_view path);
int fat_chmod(fat_volume* vol, std::u16string_view path, uint8_t attr);
int fat_remove_tree(fat_volume* vol, std::u16string_view path);

// pattern: directory part plus a last component with '*' and '?'.
int fat_find_first(fat_volume* vol, std::u16string_view pattern, uint8_t attr_mask, fat_find* fd, fat_entry_info* info);
int fat_find_next(fat_volume* vol, fat_find* fd, fat_entry_info* info);
// Attributes of the entry found last: new = (old & ~mask) | (value & mask).
int fat_chmod_found(fat_volume* vol, fat_find* fd, uint8_t mask, uint8_t value, fat_entry_info* info);

// Cluster editing, in place. Positions and sizes are bytes and must fall on cluster boundaries
// (the position of a divide need not). See fat_cluster.cpp for the write order of each.
int fat_cinsert(fat_volume* vol, std::u16string_view path, uint32_t pos, uint32_t size);   // clusters inserted
int fat_cdelete(fat_volume* vol, std::u16string_view path, uint32_t pos, uint32_t size);   // clusters removed
int fat_divide(fat_volume* vol, std::u16string_view path, std::u16string_view second, uint32_t pos);
int fat_combine(fat_volume* vol, std::u16string_view path, std::u16string_view second);

// Wildcard match, case-insensitive for ASCII and Latin-1 letters.
bool fat_name_match(std::u16string_view pattern, std::u16string_view name);
