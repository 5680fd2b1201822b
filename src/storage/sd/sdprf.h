// The SD block driver's sector paths: raw reads and writes for the card manager, the file system's
// reads and writes (which never write a sector alone), the I/O statistics and the drive's own mutex
// and bounce buffer. Driver ids: slot index << 1 | host index (0: drive d:, 2: drive l:).
#pragma once

#include <cstdint>

#include "kernel.h"

constexpr int SDPRF_DRIVES = 3;
constexpr int SDPRF_HIST_BUCKETS = 16;

struct sdprf_iostat {
  uint8_t enabled;
  uint64_t bytes_read;
  uint64_t bytes_written;
  uint32_t read_ms;
  uint32_t write_ms;
  uint32_t read_hist[SDPRF_HIST_BUCKETS];
  uint32_t write_hist[SDPRF_HIST_BUCKETS];
};

// Creates the drive's mutex and its 1 KB bounce buffer (controller-reachable, 1 KB aligned).
int sdprf_io_init(int id);

int sd_pread(int id, uint8_t* buf, uint32_t sector, uint32_t count);
int sd_pwrite(int id, const uint8_t* buf, uint32_t sector, uint32_t count);
int sdprf2_pread(int id, void* disk, uint8_t* buf, uint32_t sector, uint32_t count, uint32_t* done);
int sdprf2_pwrite(int id, void* disk, const uint8_t* buf, uint32_t sector, uint32_t count, uint32_t* done);

int sdprf_iostat_ctrl(int id, int on);
int sdprf_iostat_get(int id, sdprf_iostat* out);
// Reads sector 0 again and keeps the card's partition type in its card record.
void sdprf_check_format(int id);

// The histogram bucket of a transfer of n sectors: the first k with 2^k >= n, 15 above 32768.
int sdprf_hist_bucket(uint32_t sectors);
