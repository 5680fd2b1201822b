// The SD block driver's sector paths: raw reads and writes for the card manager, the file system's
// reads and writes (which never write a sector alone), the I/O statistics and the drive's own mutex
// and bounce buffer. Driver ids: slot index << 1 | host index (0: drive d:, 2: drive l:).
#pragma once

#include <cstdint>

#include "kernel.h"
#include "platform/fat/prfile2.h"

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

// The drive for the FAT library: disk, partition, cache memory and the drive table to attach.
PF_DRV_TBL* sdprf_init(int id);
// The storage task's call after a card was brought up or went away: media state, partition type,
// the FSInfo cache across the change, and the unmount of a drive whose card left.
void sdprf_card_changed(int id);
// The drive's disk in the library's disk manager (null before sdprf_init).
PDM_DISK* sdprf_disk(int id);
// Reads sector 0 (and the first partition's boot sector) and records the card's partition type.
void sdprf_check_format(int id);
int sdprf_get_disk_info(int id, void* disk, PDM_DISK_INFO* info);
int sdprf_get_boot_sector(int id, uint8_t* buf512);

// FSInfo cache of a FAT32 card: absorbs the library's FSInfo writes, the flusher writes it back.
int sdprf_fsi_enable(int id, int on);
int sdprf_fsi_enabled(int id);
int sdprf_fsi_flush(int id, int from_interrupt);
int sdprf_fsi_free_count(int id);
int sdprf_fsi_locked_write(int id, const uint8_t* buf, uint32_t sector, uint32_t count);

// Throughput in Mbit/s (2^17 bytes) of bytes moved in ms milliseconds; never divides by 0.
double sdprf_rate_mbit(uint64_t bytes, uint32_t ms);

// Creates the drive's mutex and its 1 KB bounce buffer (controller-reachable, 1 KB aligned).
int sdprf_io_init(int id);

// The whole card's sectors.
int sd_pread(int id, uint8_t* buf, uint32_t sector, uint32_t count);
int sd_pwrite(int id, const uint8_t* buf, uint32_t sector, uint32_t count);
// The sectors the drive owns: on the card the system started from, its storage partition (sector 0
// is the partition's first; a range past its end prints "Slot %d of SM partition %d cross boundary"
// and gives -1 without touching the card), elsewhere the whole card.
int sd_slot_pread(int id, uint8_t* buf, uint32_t sector, uint32_t count);
int sd_slot_pwrite(int id, const uint8_t* buf, uint32_t sector, uint32_t count);
// The sectors the drive owns (the storage partition's count on the boot card), 0 without a card.
uint64_t sdprf_drive_sectors(int id);
int sdprf2_pread(int id, void* disk, uint8_t* buf, uint32_t sector, uint32_t count, uint32_t* done);
int sdprf2_pwrite(int id, void* disk, const uint8_t* buf, uint32_t sector, uint32_t count, uint32_t* done);

int sdprf_iostat_ctrl(int id, int on);
int sdprf_iostat_get(int id, sdprf_iostat* out);

// The histogram bucket of a transfer of n sectors: the first k with 2^k >= n, 15 above 32768.
int sdprf_hist_bucket(uint32_t sectors);
