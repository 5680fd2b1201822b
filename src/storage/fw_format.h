// The firmware formats every program of the system shares: the 256-byte partition-image header, the
// firmware file (its 408-byte header with the image bounds and the partition information), the flash
// programmer's package (images followed by the 60-byte index) and the ROM file-system image. This is the
// one description of those layouts: the in-system programmer and the card update, the boot chain's flash
// programmer and the host tools that build the package (tools/) all read it. Only constants and tables
// live here, so that host programs can include it without the firmware.
#pragma once

#include <cstdint>

namespace fwfmt {

// Partition-image header.
constexpr uint32_t IMG_HDR_SIZE = 256;
constexpr uint32_t IMG_MAGIC = 0xa324eb90;
constexpr uint32_t IMG_OFF_CRC32 = 0x00;
constexpr uint32_t IMG_OFF_VER_NUM = 0x04;
constexpr uint32_t IMG_OFF_VER_DATE = 0x08;
constexpr uint32_t IMG_OFF_IMG_LEN = 0x0c;
constexpr uint32_t IMG_OFF_MEM_ADDR = 0x10;
constexpr uint32_t IMG_OFF_FLAG = 0x14;
constexpr uint32_t IMG_OFF_MAGIC = 0x18;
// Flag bits of the image header. Bit 1 is gzip (the boot loader inflates the data to mem_addr); the
// microcode loader's "table already in memory" reading of the same bit is not used: the DSP image is
// never compressed, so its bit 1 stays clear.
constexpr uint32_t IMG_FLAG_NOLOAD = 0x1;
constexpr uint32_t IMG_FLAG_GZIP = 0x2;

constexpr uint32_t ALIGN = 2048;   // every image header of a file or package starts on this boundary

// Firmware partition ids and names.
constexpr int PART_COUNT = 9;
enum : int { BST = 0, PTB = 1, BLD = 2, PBA = 3, PRI = 4, BAK = 5, RMD = 6, ROM = 7, DSP = 8 };
constexpr const char* PART_NAMES[PART_COUNT] = {"bst", "ptb", "bld", "pba", "pri", "bak", "rmd", "rom", "dsp"};
// The build's partition sizes in bytes, in id order.
constexpr uint32_t PART_BUILD_SIZES[PART_COUNT] = {4096, 0x80000, 0x180000, 0, 0x500000, 0, 0, 0x800000, 0x200000};
constexpr uint32_t BST_MAX_IMAGE = 2048;

// The seven image slots of a firmware file and of the package index, in their order there.
constexpr int SLOT_COUNT = 7;
struct image_slot {
  int part;             // firmware partition id
  const char* what;     // "%s found in firmware!" / "%s is not correct!" subject
  const char* found;    // the found line
  const char* bad;      // the refusal line
  const char* report;   // "Program to %s success|failure"
  uint32_t fail_flag;   // failure flag of the report
  uint32_t mem_addr;    // load address the build writes into the header
  uint32_t flag;        // header flag word the build writes
  uint32_t ver_num;     // version the build writes
  uint32_t ver_date;    // date the build writes
};
constexpr image_slot SLOTS[SLOT_COUNT] = {
    {BST, "BST code", "BST code found in firmware!", "BST code is not correct!", "BST", 0x1, 0, IMG_FLAG_NOLOAD,
     0x00010003, 0x07ea0c11},
    {BLD, "BLD code", "BLD code found in firmware!", "BLD code is not correct!", "BLD", 0x2, 0xc0000000, 0, 0x00010003,
     0x07ea0c11},
    {PBA, "PBA code", "PBA code found in firmware!", "PBA code is not correct!", "PBA", 0x2, 0, 0, 0x00010000,
     0x07ea0c11},
    {PRI, "kernel image", "kernel image found in firmware!", "kernel code is not correct!", "kernel", 0x4, 0xc0100000,
     0, 0x00000001, 0x07ea0c11},
    {RMD, "ramdisk", "ramdisk found in firmware!", "ramdisk code is not correct!", "ramdisk", 0x8, 0, 0, 0x00010000,
     0x07ea0c11},
    {ROM, "romfs", "romfs found in firmware!", "romfs code is not correct!", "romfs", 0x10, 0, IMG_FLAG_NOLOAD,
     0x00020000, 0x07ea0c11},
    {DSP, "DSP microcode", "DSP microcode found in firmware!", "DSP code is not correct!", "DSP", 0x20, 0xc34fffb0, 0,
     0x00010000, 0x07ea0c11},
};
// Slot index of a partition id, or -1 (ptb and bak have none).
constexpr int slot_of_part(int part) {
  for (int i = 0; i < SLOT_COUNT; i++)
    if (SLOTS[i].part == part) return i;
  return -1;
}

// Firmware file header (at offset 0 of a firmware file on the card).
constexpr uint32_t FILE_HDR_SIZE = 0x198;
constexpr uint32_t FILE_OFF_BOUNDS = 0x000;   // 7 x {begin, end}
constexpr uint32_t FILE_OFF_PI_MAGIC = 0x038;
constexpr uint32_t FILE_PI_MAGIC = 0x33219fbd;
constexpr uint32_t FILE_OFF_NAND_LAYOUT = 0x03c;   // 9 x {start block, blocks}
constexpr uint32_t FILE_OFF_NOR_LAYOUT = 0x084;    // 9 x {start, length}
constexpr uint32_t FILE_OFF_SM_LAYOUT = 0x0cc;     // 9 x {first sector, sectors}
constexpr uint32_t FILE_OFF_PART_SIZES = 0x114;    // 9 x size
constexpr uint32_t FILE_OFF_NFTL_SIZES = 0x138;    // pref, calib, raw, stg2
constexpr uint32_t FILE_OFF_NFTL_PARAMS = 0x148;   // 5 x {blocks per zone, spare per mille, min spare, flags}
constexpr uint32_t FILE_BOUNDS_MAX = 0x10000000;   // no bound of a legal file lies beyond this

// Translation-layer partitions in the file's order: pref, calib, raw, stg, stg2.
constexpr int NFTL_COUNT = 5;
constexpr uint32_t NFTL_BUILD_SIZES[4] = {0x100000, 0x80000, 0xc00000, 0};   // pref, calib, raw, stg2
constexpr uint32_t NFTL_BUILD_PARAMS[NFTL_COUNT][4] = {
    {1000, 24, 5, 0}, {1000, 24, 5, 0}, {1000, 24, 24, 0}, {1000, 24, 24, 16}, {1000, 24, 24, 16}};

// The flash programmer's package: the programmer first, then the images in slot order (absent ones take
// no space), each on an ALIGN boundary, then the index on an ALIGN boundary.
constexpr uint32_t INDEX_SIZE = 60;   // the 14 bound words of the file header, then one unused word

// Partition table.
constexpr uint32_t PTB_SIZE = 2048;
constexpr uint32_t PTB_ENTRY_SIZE = 28;
constexpr uint32_t PTB_MAGIC = 0x8732dfe6;
constexpr uint32_t PTB_OFF_DEV = 0x0e0;
constexpr uint32_t PTB_DEV_SIZE = 688;
// Entry index in the table by partition id (-1: no entry).
constexpr int PTB_ENTRY_OF_PART[PART_COUNT] = {0, -1, 1, 7, 2, 3, 4, 5, 6};
// A table block read back as erased holds no table: every table written carries the magic words.
// Of the blocks of the ptb partition a reader takes the first that holds one; an erased block stands
// for the table (a fresh partition) only when no block failed its read, since the table may lie in
// that one, and a caller that rewrites the table from an erased one would lose it.
constexpr bool ptb_erased(const uint8_t* table) {
  for (uint32_t i = 0; i < PTB_SIZE; i++)
    if (table[i] != 0xff) return false;
  return true;
}

// Sector-medium placement (512-byte sectors): fixed ranges for the nine firmware partitions and the
// five data partitions behind them (raw, stg, prf, cal and an unused one). Fills {first sector,
// sectors} for each of the 14; false (nothing filled) for a medium too small to hold them.
constexpr int SM_PART_COUNT = 14;
constexpr uint32_t SM_MIN_SECTORS = 65536 + 3072;   // stg must start below prf
constexpr bool sm_layout(uint64_t total, uint32_t out[SM_PART_COUNT][2]) {
  if (total <= SM_MIN_SECTORS || total > 0xffffffffu) return false;
  const uint32_t a = uint32_t(total);
  const uint32_t table[SM_PART_COUNT][2] = {{0, 8},
                                            {8, 1024},
                                            {1032, 3072},
                                            {0, 0},
                                            {4104, 10240},
                                            {0, 0},
                                            {0, 0},
                                            {14344, 16384},
                                            {30728, 4096},
                                            {34824, 24576},
                                            {65536, a - 3072 - 65536},
                                            {a - 3072, 2048},
                                            {a - 1024, 1024},
                                            {0, 0}};
  for (int i = 0; i < SM_PART_COUNT; i++) out[i][0] = table[i][0], out[i][1] = table[i][1];
  return true;
}
// The sector-1 record telling the boot ROM where a program lies.
constexpr uint32_t SM_BOOT_PARAM_MAGIC = 0x90abc314;

// ROM file-system image.
constexpr uint32_t ROMFS_HDR_SIZE = 2048;
constexpr uint32_t ROMFS_MAGIC = 0x66fc328a;
constexpr uint32_t ROMFS_ENTRY_SIZE = 128;
constexpr uint32_t ROMFS_NAME_MAX = 116;
constexpr uint32_t ROMFS_ENTRY_OFF_OFFSET = 116;
constexpr uint32_t ROMFS_ENTRY_OFF_SIZE = 120;
constexpr uint32_t ROMFS_ENTRY_OFF_MAGIC = 124;
constexpr uint32_t ROMFS_ENTRY_MAGIC = 0x2387ab76;
constexpr uint32_t ROMFS_ALIGN = 2048;

}   // namespace fwfmt
