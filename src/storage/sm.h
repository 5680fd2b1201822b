// The sector medium: a card the system can start from, cut into the firmware partitions, the storage
// partition that holds the card's file system, and the preference and calibration partitions at its
// end. Sector access inside a partition, the 128-byte boot parameter block the card boot ROM reads
// from sector 1 of the bootstrap partition, and its text form "quvprom.cfg".
#pragma once

#include <cstdint>

constexpr int SM_PARTS = 14;
constexpr int SM_WHOLE_CARD = 14;   // sm_get_part_sectors and sm_part_erase: the whole card
constexpr int SM_PART_RAW = 9, SM_PART_STG = 10, SM_PART_PRF = 11, SM_PART_CAL = 12;
constexpr uint32_t SM_SECTOR = 512;
// Card-manager slots a card can be set up on: the socket (drive d:) and the second slot (drive l:).
constexpr int SM_SLOT_SD = 3, SM_SLOT_SDIO = 11;

struct sm_part_desc {
  uint32_t first;
  uint32_t sectors;
};

struct sm_dev {
  sm_part_desc part[SM_PARTS];
  uint32_t initialised;
  uint32_t slot;   // also the kind the sm command names (3 "SD", 11 "SDIO")
  uint32_t sector_size;
  uint32_t sectors;
  int (*read)(uint8_t* buf, uint32_t first, uint32_t count);
  int (*write)(const uint8_t* buf, uint32_t first, uint32_t count);
};

// Sets the device up on the card of a slot: 0, or -1 with "Secotr-Media initial failure: %d"; a
// negative slot (the system did not start from a card) is returned as it is.
int sm_dev_init(int slot);
sm_dev* sm_get_dev();
const sm_part_desc* sm_get_part(int id);   // null for 14 or above
uint32_t sm_is_init();
// The medium is the card the system started from (its programs, ROM and data partitions are the
// system's own).
bool sm_is_boot_medium();
uint32_t sm_get_part_sectors(int id);
// Sector access inside partition id: -1 for a range reaching past the partition's end.
int sm_part_read(int id, uint8_t* buf, uint32_t sector, uint32_t count);
int sm_part_write(int id, const uint8_t* buf, uint32_t sector, uint32_t count);
// Fills the partition (14: the whole card) with zeros; the last write's result.
int sm_part_erase(int id, int unused);
int sm_init_none();

// The boot parameter block.
constexpr uint32_t SM_BOOT_PARAM_SIZE = 128;
constexpr uint32_t SM_BP_OFF_INIT_DELAY = 0x08;
constexpr uint32_t SM_BP_OFF_START = 0x70;
constexpr uint32_t SM_BP_OFF_BLOCKS = 0x74;
constexpr uint32_t SM_BP_OFF_TARGET = 0x78;
// Kind 2 (bld), 3 (pba) or 4 (pri): the block telling the boot ROM where that image lies; else -1.
int sm_build_boot_param(int kind, uint8_t block[SM_BOOT_PARAM_SIZE]);
// Writes the default "quvprom.cfg" in the calling task's current directory: the length of its last
// line, or -1 (not created), -2 .. -15 (the line that could not be written).
int mkboot_write_cfg();
// Fills the block from the text of a "quvprom.cfg" (which it cuts into tokens in place): 0.
int sm_parse_boot_cfg(char* text, uint8_t block[SM_BOOT_PARAM_SIZE]);
