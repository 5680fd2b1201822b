// Faults of the partition table's NAND page, put in by the boot programs' tests on the board of the
// running process.
#pragma once

#include <cstdint>

#include "chips/nand_chip.h"
#include "src/storage/fw_format.h"

// The first page of the partition table's first block (no block before it is bad).
inline uint64_t ptb_first_page() {
  const nand_chip_kind* k = nand_chip_kind_now();
  uint32_t block_bytes = k->page_size * k->pages_per_block;
  uint32_t blocks = (fwfmt::PART_BUILD_SIZES[fwfmt::BST] + block_bytes - 1) / block_bytes;
  return uint64_t{blocks} * k->pages_per_block;
}

// Two bits of one sector of the table's page read flipped for its next 'reads' reads: past what the
// controller's ECC corrects.
inline void spoil_ptb_reads(uint32_t reads) {
  nand_chip_flip(ptb_first_page(), 0x250, 0, reads);
  nand_chip_flip(ptb_first_page(), 0x251, 1, reads);
}
