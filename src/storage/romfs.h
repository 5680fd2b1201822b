// The ROM file system: the read-only resources image in the "rom" firmware partition, read in place
// page by page. Callers find files by name or index; the file API serves it as drive z: through the
// back-end calls below; the card manager knows it as slot 25 ("ROMFS").
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/storage/ff.h"

constexpr int ROMFS_SLOT = 25;
constexpr int ROMFS_MAX_BAD_BLOCKS = 128;
constexpr int ROMFS_PATH_MAX = 255;      // names the back end resolves
constexpr int ROMFS_PATTERN_MAX = 511;   // search patterns, drive prefix included
constexpr int ROMFS_EXPAND_MAX = 256;    // the work buffer of the wildcard expansion, terminator included

// Start-up: reads the header and the entry table and builds the directory tree. 0 or -1.
int romfs_init();
int romfs_is_ready();
void romfs_register_slot();

// The directory tree, depth first from the root (an empty name at depth 0): each node, then its
// children one level deeper.
using romfs_inode_visit = void (*)(const char* name, bool is_file, int depth, void* arg);
void romfs_walk_inodes(romfs_inode_visit visit, void* arg);

int romfs_get_file_count();
// Copies min(n, name length) bytes of the name (no terminator); the length, or -1.
int romfs_get_file_name(int index, char* buf, int n);
int romfs_file_exists(const char* name);
int romfs_lookup(const char* name);
int romfs_get_file_size(const char* name);
int romfs_size_by_index(int index);
// Reads min(size, file size - offset) bytes; -1 for a missing file, 0 at or past the end, the bytes
// copied so far when a page read fails.
int romfs_read_file(const char* name, void* buf, uint32_t size, uint32_t offset);
int romfs_read_by_index(int index, void* buf, uint32_t size, uint32_t offset);

// The medium's figures for the file API's device and volume calls.
struct romfs_info {
  char label[16];   // "quv_romfs\n", empty when not ready
  uint32_t total_clusters;
  uint32_t empty_clusters;
  uint32_t bytes_per_sector;
  uint32_t sectors_per_cluster;
};
void romfs_get_info(int drive, romfs_info* info);

// ---- File-API back end (8-bit names; the file API narrows UTF-16 names first) ----
using romfs_file = ff_rom_file;
// 'cwd' is the ROM drive's directory text, for names without a drive prefix.
int romfs_be_open(const char* path, const char* cwd,
                  romfs_file* f);   // 0, or -1 with the last error (2, lookup result)
int romfs_be_close(romfs_file* f);
int64_t romfs_be_read(romfs_file* f, void* buf, size_t size, size_t count);   // items read
int romfs_be_seek(romfs_file* f, int64_t offset, int origin);
int64_t romfs_be_tell(const romfs_file* f);
int romfs_be_eof(const romfs_file* f);
int romfs_be_stat(const char* path, const char* cwd, FF_STAT* st);
// Search: the DTA's names are filled in the caller's width ('wide').
int romfs_be_fsfirst(const char* pattern, const char* cwd, FF_DTA* dta, bool wide);
int romfs_be_fsnext(FF_DTA* dta, bool wide);
// Directory change; on success 'cwd' (room for 256 characters) receives the drive's new directory text
// and the caller makes drive z: current.
int romfs_be_chdir(const char* path, char* cwd);

// The ROM file system's error text by its code (the file API's last-error category 2).
const char* romfs_strerror(int code);
