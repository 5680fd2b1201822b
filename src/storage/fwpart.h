// The firmware partitions on the boot flash: their layout record, the default NAND layout built when
// the NAND device is identified, the flash driver's error texts and the bad-block report of the
// programmer. The reader and the in-system programmer grow here.
#pragma once

#include <cstdint>

#include "src/storage/fw_format.h"

struct nand_dev;

// Firmware partition ids, in layout order.
enum : int {
  FWPART_BST = 0,
  FWPART_PTB = 1,
  FWPART_BLD = 2,
  FWPART_PBA = 3,
  FWPART_PRI = 4,
  FWPART_BAK = 5,
  FWPART_RMD = 6,
  FWPART_ROM = 7,
  FWPART_DSP = 8,
};
constexpr int FWPART_COUNT = 9;

struct fwpart_desc {
  uint32_t start_block;
  uint32_t blocks;
};

// The boot flash's geometry and the nine partitions.
struct fwpart_flash_info {
  uint32_t page_size;
  uint32_t spare_size;
  uint32_t pages_per_block;
  uint32_t block_size;
  uint32_t chips;
  uint32_t blocks_per_chip;
  fwpart_desc part[FWPART_COUNT];
};
extern fwpart_flash_info fwpart_flash;

// The build's partition sizes in bytes, in id order.
inline constexpr const uint32_t (&fwpart_build_sizes)[FWPART_COUNT] = fwfmt::PART_BUILD_SIZES;

// Lays partitions of the given byte sizes out from block 0 in id order, each rounded up to whole
// blocks: bst, ptb, bld and pba always take the running start; from pri on an empty partition gets
// start 0. Returns the first block behind them (the sum of the block counts).
uint32_t fwpart_layout_sizes(fwpart_flash_info* info, const uint32_t sizes[FWPART_COUNT]);
// Records the NAND device's geometry and the build's layout in fwpart_flash; returns the first block
// behind the firmware partitions.
uint32_t fwpart_nand_default_layout(const nand_dev* dev);

// A block the programmer or the partition eraser steps over, by its class from nand_is_bad_blk:
// "Initial bad block. <block %d>", "Late developed bad block. <block %d>" or "Other bad block.
// <block %d>", then "Try next block...".
void fwprog_print_bad_block(uint32_t block, int bad_class);
