// The RAM disk: one block of the cached heap (memory pool 1) seen as 512-byte sectors, made empty or
// from a file, saved to a file, and reached only through these calls (no drive letter is bound to
// it). It does not survive a restart.
#pragma once

#include <cstdint>

constexpr uint32_t RD_SECTOR_SIZE = 512;

// The disk's state; all fields 0 while no disk exists.
struct rd_state_t {
  uint32_t rdptr;     // physical address of the disk's first byte
  uint32_t size;      // bytes, a multiple of 1024
  uint32_t bs;        // sector size, 512
  uint32_t ns;        // sectors, size / 512
  uint32_t nswrite;   // sectors written through rd_write_sectors since the disk was made
  uint32_t nsread;    // sectors read through rd_read_sectors since the disk was made
};

// size in bytes, rounded up to a multiple of 1024: 0; -1 size 0; -2 a disk exists; -3 no memory.
int rd_setup(uint32_t size);
// A disk holding the file (its size rounded up to 1024): 0; -1 the file's status cannot be read or
// it is empty; -2 it cannot be opened; -3 a disk exists already or no memory; -4 the file could
// not be read whole (no disk is left).
int rd_create_from_file(const char* path);
// Writes the whole disk to the file (created or truncated): 0; -1 no disk; -2 the file cannot be
// opened; -3 fewer bytes than the disk's size reached the file.
int rd_save_to_file(const char* path);
// A copy of the state; always 0.
int rd_status(rd_state_t* out);
// 0; -1 no disk.
int rd_destroy();
// Bytes copied (count * 512); -1 no disk; -2 count 0 (or no buffer); -3 first beyond the last
// sector; -4 the run does not fit in the disk.
int rd_read_sectors(void* buf, uint32_t first, uint32_t count);
int rd_write_sectors(const void* buf, uint32_t first, uint32_t count);
