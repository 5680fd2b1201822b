// The boot programs' polled NAND driver: chip identification against the chip table, timings,
// geometry and the image partitions' placement in one device record, page and spare transfers with
// the controller's ECC, block erase and the bad-block marker convention. Buffers are physical DRAM
// addresses, as the DMA sees them.
#pragma once

#include <cstdint>

namespace boot {

constexpr int NAND_IMAGE_PARTS = 9;   // bst, ptb, bld, pba, pri, bak, rmd, rom, dsp

struct nand_part {
  uint32_t first_block;
  uint32_t blocks;
};

struct nand_dev {
  uint32_t control;
  uint32_t timing[6];
  uint32_t chips;
  uint32_t blocks_per_chip;
  uint32_t main_size;
  uint32_t spare_size;
  uint32_t pages_per_block;
  uint32_t addr_mode;
  nand_part part[NAND_IMAGE_PARTS];
};
extern nand_dev g_nand;

// Where the driver keeps its DMA descriptor and status word (64 bytes of DRAM the program owns).
void nand_set_dma_area(uint32_t addr);

int nand_init();
void nand_start();
int nand_read_pages(uint32_t block, uint32_t page, uint32_t count, uint32_t buf);
int nand_prog_pages(uint32_t block, uint32_t page, uint32_t count, uint32_t buf);
int nand_read_spare(uint32_t block, uint32_t page, uint32_t count, uint32_t buf);
int nand_prog_spare(uint32_t block, uint32_t page, uint32_t count, uint32_t buf);
int nand_erase_block(uint32_t block);
int nand_read_pages_desc(uint32_t block, uint32_t page, uint32_t count, uint32_t buf);
// One page's main area, as the descriptor-mode forms (no parameter checks).
int nand_read_page_desc(uint32_t block, uint32_t page, uint32_t buf);
int nand_prog_page_desc(uint32_t block, uint32_t page, uint32_t buf);
// One transfer of length bytes of main data at a flash byte address, with (ecc 1) or without (ecc 0) the
// controller's ECC: without it a program writes no codes into the spares and a read delivers the
// bytes as they lie, a flipped bit uncorrected. 0 or -1.
int nand_read_raw(uint32_t address, uint32_t length, uint32_t buf, int ecc);
int nand_prog_raw(uint32_t address, uint32_t length, uint32_t buf, int ecc);
// The byte address of a page (the device's page map).
uint32_t nand_page_address(uint32_t block, uint32_t page);
// Offset of the bad-block marker in a page's spare bytes.
uint32_t nand_marker_offset();
uint32_t nand_total_blocks();
// Lays the nine image partitions out on the geometry (end to end from block 0, in number order).
void nand_layout();
// Hands the flash unit's pins to the SD host: its DMA serves the SD device (bits 28-29), and mode bit
// 0 routes the pins to the second device (a card on the pins the flash shares).
void fio_route_sd(bool second_device);

}   // namespace boot
