// Firmware partitions: the default NAND layout, the flash driver's error texts and the programmer's
// bad-block report.
#include "src/storage/fwpart.h"

#include "src/storage/nand/nand.h"
#include "src/system/printk.h"

fwpart_flash_info fwpart_flash;

const char* nand_strerror(int code) {
  static const char* const TEXT[] = {"Driver error",  "Erase error", "Program error",       "Read error",
                                     "Write protect", "Not ready",   "Mark bad block error"};
  if (code > NAND_OP_DRIVER_ER || code < NAND_OP_MARK_BBLK_ER) return nullptr;
  return TEXT[-code - 1];
}

uint32_t fwpart_layout_sizes(fwpart_flash_info* info, const uint32_t sizes[FWPART_COUNT]) {
  uint32_t next = 0;
  for (int id = 0; id < FWPART_COUNT; id++) {
    uint32_t blocks = info->block_size ? (sizes[id] + info->block_size - 1) / info->block_size : 0;
    // The boot chain finds bst, ptb, bld and pba at their running place even when one is empty.
    uint32_t start = (blocks == 0 && id >= FWPART_PRI) ? 0 : next;
    info->part[id] = fwpart_desc{start, blocks};
    next += blocks;
  }
  return next;
}

uint32_t fwpart_nand_default_layout(const nand_dev* dev) {
  fwpart_flash_info& f = fwpart_flash;
  f = fwpart_flash_info{};
  f.page_size = dev->page_size;
  f.spare_size = dev->spare_size;
  f.pages_per_block = dev->pages_per_block;
  f.block_size = dev->pages_per_block * dev->page_size;
  f.chips = dev->banks;
  f.blocks_per_chip = dev->blocks_per_chip;
  return fwpart_layout_sizes(&f, fwpart_build_sizes);
}

void fwprog_print_bad_block(uint32_t block, int bad_class) {
  if (bad_class & NAND_BLK_FACTORY_BAD)
    printk("Initial bad block. <block %u>", block);
  else if (bad_class & NAND_BLK_LATE_BAD)
    printk("Late developed bad block. <block %u>", block);
  else
    printk("Other bad block. <block %u>", block);
  printk("Try next block...");
}
