// Test support for the non-volatile data objects: partitions held in memory, whose bytes a test can
// read, damage and make fail, bound under the two instances in place of the translation layer.
#pragma once

#include <cstdint>
#include <vector>

#include "src/storage/nvd/nvd.h"

struct mem_part {
  std::vector<uint8_t> data;
  bool started = false;
  bool can_start = true;
  uint32_t fail_read_from = UINT32_MAX;   // reads touching sectors from here fail
  uint32_t fail_write_from = UINT32_MAX;
  bool slow = false;   // every write takes 1 ms, so other tasks run meanwhile
  // The byte at this partition offset reads with bit 6 flipped from the `flip_from`-th read of its
  // sector on (1: every read), as a weak cell that gives way between two reads.
  uint32_t flip_byte = UINT32_MAX;
  int flip_from = 1;
  int flip_seen = 0;   // reads of that sector so far
  int erases = 0;
};
extern mem_part g_part[NVD_INSTANCES];
extern const nvd_backend_ops mem_part_ops;

uint32_t mem_part_sectors(int part);
// Blank (erased) partitions of the given sizes where none is set yet, bound under both instances;
// call in the firmware before the first nvd call.
void mem_part_bind(uint32_t pref_sectors = 200, uint32_t calib_sectors = 64);
