// The flash block driver of drive a: the NAND's storage partition (translation-layer partition 3,
// nftl_stg) as a FAT drive. One state record has two faces: the block driver the FAT library's disk
// manager calls (sector reads and writes, geometry, format, medium insertion and removal) and the
// card-manager slot 0 "NFTL Media" (raw sector access for the other storage users, card status, I/O
// statistics, the FSInfo cache, the boot-sector copy, insert, eject, table save). This build has one
// instance (index 0, named FL1 in messages).
#pragma once

#include <cstdint>

#include "platform/fat/prfile2.h"
#include "src/storage/nand/nand.h"

constexpr int FLPRF_SLOT = 0;        // card-manager slot, drive a:
constexpr int FLPRF_PARTITION = 3;   // nftl_stg
constexpr int FLPRF_HIST_BUCKETS = 16;
// FSInfo writes absorbed by the cache before one also goes to flash.
constexpr uint32_t FLPRF_FSI_ABSORB = 100;
// The partition type of a drive whose sector 0 could not be read: not "no file system" (0), so that
// a read error never leads to the drive being formatted.
constexpr int32_t FLPRF_TYPE_UNREADABLE = -2;

// The drive's library entry: disk and partition opened, cache memory chosen ("flprf2_cache").
PF_DRV_TBL* flprf_init();

// Reads sector 0 (and the first partition's boot sector) into the driver's copies and records the
// drive's partition type in the NAND device record.
void flprf_read_ptable(int instance);
// After the translation layer was initialised or shut down: medium state, partition table and the
// FSInfo cache across the change, and the unmount of a drive whose flash went away.
void flprf_resync();
// The disk manager's format: lays a FAT volume out over the whole partition. 0 or negative.
int flprf_format(int instance, void* disk, const uint8_t* params);
// Unmounts, formats, reports the medium and reads the new partition table; the format's result.
int flprf_reformat(const char* params);
// drive_format's entry for letter a:.
int flprf2_format_drive(const char* options);

// The card-manager slot record of slot 0 and its insert event to the storage task (steps 3 and 4 of
// the NAND start-up; run whether or not the chip was identified).
void nand_drive_register();
// The storage task's work for a slot-0 message: brings the partition and the drive up or down and
// gives the card-manager event (1 ready, 2 removed, 6 layout rejected), or 0 for none.
int flprf_medium_change();

// The slot operations, also reached through the card manager.
int flprf_iostat_ctrl(int on);
struct flprf_iostat {
  uint8_t enabled;
  uint64_t bytes_read, bytes_written;
  uint32_t read_ms, write_ms;
  uint32_t read_hist[FLPRF_HIST_BUCKETS], write_hist[FLPRF_HIST_BUCKETS];
};
int flprf_iostat_get(flprf_iostat* out);
// The histogram counter of a transfer of n sectors: the first i with 2^i >= n, 15 when none.
int flprf_hist_bucket(uint32_t sectors);

// The partition below the drive. The defaults are the translation layer's partition API and the NAND
// device record; a test may stand a small medium in for them (null restores the defaults).
struct flprf_media {
  nand_dev* (*get_dev)();
  int (*is_init)(int part);
  int (*read)(int part, uint8_t* buf, uint32_t sector, uint32_t count);
  int (*write)(int part, const uint8_t* buf, uint32_t sector, uint32_t count);
  uint32_t (*total_sectors)(int part);
  int (*save_tables)(int part);
};
void flprf_set_media(const flprf_media* media);

// The disk handle the driver opened (null before flprf_init or when the disk manager refused).
PDM_DISK* flprf_disk();
// Whether the drive's first format (a fresh NAND's storage partition, at its first start) is under
// way: until it ends the drive is not there.
bool flprf_first_format_running();
