// Drive formatting and free space: the FAT formatter (option parsing and size rules, master boot
// record, boot sector, FSInfo, the FAT copies, FAT sizing), the boot-sector check the drivers use
// to recognise a FAT volume, the two routines the FAT library calls back (fast free-cluster count,
// cluster-chain zero-fill), and the drive-level format entry.
//
// Every on-medium record is little-endian and written byte-wise; sectors are 512 bytes.
#pragma once

#include <cstdint>

#include "src/storage/nftl/nftl_api.h"   // the partition erase behind "ll1".."ll3"

constexpr uint32_t FAT_FMT_SECTOR = 512;
constexpr uint16_t FAT_FMT_CHOOSE = 0xffff;

// FAT type values; each doubles as the MBR partition type.
enum : uint16_t {
  FAT_TYPE_FAT12 = 1,
  FAT_TYPE_FAT16_SMALL = 4,   // FAT16 under 32 MB
  FAT_TYPE_FAT16 = 6,
  FAT_TYPE_FAT32 = 11,
};

// Medium kinds: only the NAND drive's partitions take a low-level format.
enum : uint16_t { FAT_MEDIUM_NAND = 0, FAT_MEDIUM_NAND2 = 5 };

// One format run, filled by the block driver and by option parsing.
struct fat_format_params {
  uint32_t part_start;    // sector of the boot sector
  uint32_t bs_override;   // "bs=": where the boot sector goes (0: the driver's default)
  uint32_t last_sector;   // last sector of the partition
  uint32_t reserved;      // 0: default (32 for FAT32, 1 otherwise)
  uint32_t part_size;     // sectors of the partition
  uint16_t heads;
  uint16_t sectors_per_track;
  uint16_t spc;            // sectors per cluster; FAT_FMT_CHOOSE: by size
  uint16_t root_entries;   // 0: default (FAT12/16 256, FAT32 none)
  uint32_t fat_size;       // sectors per FAT copy
  uint16_t fat_bits;       // 12, 16, 32
  uint16_t fat_type;       // FAT_TYPE_*; FAT_FMT_CHOOSE: by size
  uint16_t medium_kind;
};

// Writes count sectors from buf at the absolute sector first; 0 or negative.
typedef int (*fat_sector_writer)(void* ctx, const uint8_t* buf, uint32_t first, uint32_t count);
struct fat_writer {
  fat_sector_writer write;
  void* ctx;
};

// The volume serial number of new boot sectors; 0 restores the default 0x87654321.
void fat_set_volume_serial(uint32_t serial);
uint32_t fat_get_volume_serial();

// Option text ("FAT32", "FAT16,spc=64", "ll1", "bs=63", "") for a medium of size_mb: fills fat_type,
// fat_bits, spc and bs_override. 0 valid, -1 rejected (nothing written), -2 low-level format failed.
int fat_parse_format_options(uint32_t size_mb, const char* text, fat_format_params* p);

// Data clusters of a filled-in layout (two FATs).
uint32_t fat_params_clusters(const fat_format_params* p);

void fat_build_mbr(const fat_format_params* p, uint8_t* sector);
void fat_build_boot_sector(const fat_format_params* p, uint8_t* sector);
// The boot sector at the partition start; FAT32: boot, FSInfo and a signature sector, twice (the
// copy at start + 6). The writer's failure is returned.
int fat_write_boot(const fat_format_params* p, const fat_writer* w);
// Both FAT copies: reserved entries in the first sector, zeros after. -1 without a buffer.
int fat_create_fats(const fat_format_params* p, const uint8_t* boot_sector, const fat_writer* w);

// Sectors per FAT copy.
uint32_t fat_size_nand(int width, uint32_t clusters, uint32_t spc);
uint32_t fat_size_sd(int width, uint32_t total, uint32_t reserved, uint32_t root_sectors, uint32_t spc);

// Data clusters of the volume a boot sector describes, or 0 when it is no FAT boot sector.
uint32_t fat_boot_sector_clusters(const uint8_t* sector);
// 0 unless sector is a FAT boot sector; else 1 (FAT12), 6 (FAT16) or 11 (FAT32) by cluster count.
int fat_boot_sector_type(const uint8_t* sector);

// Library call-backs over the card manager's slot. fat_count_free: the empty clusters of a FAT32
// volume (-2 other types, -1 no buffer, -3 read failure). fat_zero_chain: zeros count clusters of
// the chain from first (-1 on failure).
int fat_count_free(int slot, int sectors_per_read);
int fat_zero_chain(int slot, uint32_t first, uint32_t count);

// Formats the drive of a letter with an option text, then sets its FSInfo handling up again.
int drive_format(char drive, const char* options);

// The format entries of the drives' block drivers (option text as given to ff_format).
int flprf2_format_drive(const char* options);
int sd1prf2_format_drive(const char* options);
int sdioprf2_format_drive(const char* options);
