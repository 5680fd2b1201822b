// The NAND flash side of the flash-I/O unit: the controller driver (request layer, host operations
// and the block API), chip identification with the built-in part table and the partition layout, and
// the software Hamming codes the controller's own check bytes are verified against.
//
// Block numbers are absolute on the device (all banks in a row) except in the nand_o* forms, which add
// the partition's base block first. Page operations take a transfer area: what moves and with which
// ECC mode the controller works.
#pragma once

#include <cstdint>

#include "kernel.h"

// ---- Driver error codes (negative results of every block operation) ----
constexpr int NAND_OP_DRIVER_ER = -1;
constexpr int NAND_OP_ERASE_ER = -2;
constexpr int NAND_OP_PROG_ER = -3;
constexpr int NAND_OP_READ_ER = -4;
constexpr int NAND_OP_WP_ER = -5;
constexpr int NAND_OP_NOT_READY_ER = -6;
constexpr int NAND_OP_MARK_BBLK_ER = -7;

// "Driver error", "Erase error", ... for -1 .. -7; null for other codes.
const char* nand_strerror(int code);

// ---- Transfer areas ----
enum : int {
  NAND_AREA_MAIN = 0,        // main area, no ECC
  NAND_AREA_SPARE = 1,       // spare area, no ECC
  NAND_AREA_MAIN_ECC = 2,    // main area, ECC mode 2 (the controller writes and checks the check bytes)
  NAND_AREA_SPARE_ECC = 3,   // spare area, ECC mode 1
};

// ---- Bad-block classes (nand_is_bad_blk) ----
enum : int { NAND_BLK_GOOD = 0, NAND_BLK_FACTORY_BAD = 1, NAND_BLK_LATE_BAD = 2, NAND_BLK_UNKNOWN = 4 };

// ---- Layout partitions ----
constexpr int NAND_PARTS = 5;   // 0 "pref", 1 "calib", 2 "raw", 3 "stg", 4 "stg2"
enum : int { NAND_PART_PREF = 0, NAND_PART_CALIB = 1, NAND_PART_RAW = 2, NAND_PART_STG = 3, NAND_PART_STG2 = 4 };
constexpr int NAND_FL_INSTANCES = 1;   // flash block drivers (drive a:)

struct nand_layout_entry {
  uint32_t first_block;
  uint32_t blocks;    // logical plus reserve
  uint32_t reserve;   // reserve blocks per zone
  uint32_t zones;
  uint32_t table_chunks;   // 0: the partition keeps no table area
};

struct nand_layout {
  nand_layout_entry part[NAND_PARTS];
};

// Geometry of one translation-layer partition, eleven words in this order.
struct nand_part_geom {
  uint32_t first_block;
  uint32_t table_first_block;
  uint32_t table_blocks;
  uint32_t table_chunk_pages;
  uint32_t data_first_block;
  uint32_t data_blocks;
  uint32_t zones;
  uint32_t total_blocks;
  uint32_t blocks_per_zone;
  uint32_t lblocks_per_zone;
  uint32_t reserve_per_zone;
};

struct nand_host;
struct nand_dev;

// The host operations, one per command kind, in slot order. Every one takes the host and device
// records first; addresses are 64-bit byte addresses of the page (or block) start.
struct nand_host_ops {
  int (*reset)(nand_host* host, nand_dev* dev);
  int (*read_id)(nand_host* host, nand_dev* dev, uint64_t addr, uint32_t* id);
  int (*pre_init_read_id4)(nand_host* host, nand_dev* dev, uint64_t addr);
  int (*read_status)(nand_host* host, nand_dev* dev, uint64_t addr, uint32_t* status);
  int (*unsupported)(nand_host* host, nand_dev* dev);
  uint32_t (*get_status)(nand_host* host, nand_dev* dev);
  int (*copyback)(nand_host* host, nand_dev* dev, uint64_t src, uint32_t dst);
  int (*erase)(nand_host* host, nand_dev* dev, uint64_t addr);
  int (*read)(nand_host* host, nand_dev* dev, uint64_t addr, uint8_t* buf, uint32_t len, int area, int ecc);
  int (*read_once)(nand_host* host, nand_dev* dev, uint64_t addr, uint8_t* buf, uint32_t len, int area, int ecc);
  int (*program)(nand_host* host, nand_dev* dev, uint64_t addr, const uint8_t* buf, uint32_t len, int area, int ecc);
  int (*set_timing)(nand_host* host, nand_dev* dev);
};

// The device record, filled by identification.
struct nand_dev {
  uint32_t id;   // maker << 24 | device << 16 | third << 8 | fourth
  char name[64];
  uint32_t control;   // controller control value (chip-enable code in bits 2-3)
  uint32_t flag;      // part-table flag word (carried, not interpreted)
  uint8_t identified;
  uint8_t out_of_space;   // the layout did not fit
  uint32_t banks;         // chip enables that answered with the same ID, 1-4
  uint32_t page_size, spare_size, page_spare_size, sector_size;
  uint32_t pages_per_block, sectors_per_page, sectors_per_block;
  uint32_t blocks_per_plane, blocks_per_chip, planes_per_chip;
  uint32_t blocks_per_zone;   // blocks per translation zone (part-table word 14)
  uint32_t copyback_mask, copyback_mode;
  uint32_t column_cycles, row_cycles, id_length, bus_width, capacity_mb;
  uint32_t media_type;   // part-table word 27 (8 in every row)
  uint32_t timing[6];
  nand_layout layout;
  nand_part_geom part[NAND_PARTS];
  int32_t part_type[NAND_FL_INSTANCES];   // FAT type code of drive a:'s volume, -1 until read, 0 none
  nand_host_ops ops;
};

// ---- Start-up and the device ----
void nand_host_init();   // from the flash-I/O start-up, before the SD hosts
void nand_media_init(nand_host* host);
nand_dev* nand_get_dev();   // null before nand_media_init ran
int nand_media_present();   // the identified flag (0 before initialisation)
nand_host* nand_get_host();
// The NAND drive's card-manager slot: fills slot 0 ("NFTL Media") with the drive's callbacks and posts
// its insert event to the storage task. Called by nand_media_init whether or not a chip was found.
void nand_drive_register();
// Interrupt work, called by the flash-I/O interrupt handlers.
void nand_cmd_isr();
void nand_dma_isr();

// ---- The flash-I/O unit, whose page the NAND controller shares with its other devices ----
// Its start-up values and its two interrupt lines (command and DMA), from the flash-I/O start-up.
void fio_unit_start();
// Routes the unit's DMA and pins to device 0-4 (NAND, CF, SD, SDIO/MS, the second SD). True when the
// second device's pins were switched over just now: they need a moment before use.
bool fio_unit_route(int device);

// ---- Block API: 0 or a driver error code ----
int nand_read_pages(uint32_t block, uint32_t page, uint32_t pages, uint8_t* buf, int area);
int nand_prog_pages(uint32_t block, uint32_t page, uint32_t pages, const uint8_t* buf, int area);
int nand_read_block_pages(uint32_t block, uint32_t page, uint32_t pages, uint8_t* buf, int area);
int nand_prog_block_pages(uint32_t block, uint32_t page, uint32_t pages, const uint8_t* buf, int area);
int nand_read_sectors(uint32_t block, uint32_t page, uint32_t sector, uint32_t sectors, uint8_t* buf, int area);
int nand_write_sectors(uint32_t block, uint32_t page, uint32_t sector, uint32_t sectors, const uint8_t* buf, int area);
int nand_read_page_sectors(uint32_t block, uint32_t page, uint32_t sector, uint32_t sectors, uint8_t* buf, int area);
int nand_prog_page_sectors(uint32_t block, uint32_t page, uint32_t sector, uint32_t sectors, const uint8_t* buf,
                           int area);
int nand_erase_block(uint32_t block);
int nand_is_bad_blk(uint32_t block);
int nand_mark_bad_blk(uint32_t block);
int nand_set_bad_mark(uint32_t block, uint8_t value);
// Copy-back when the chip allows it between the two blocks and the source page's main data agree with
// their check bytes, else read (corrected) and program; -4 when the source cannot be corrected.
int nand_copy_page(uint32_t src_block, uint32_t page, uint32_t dst_block);
// The same for a copy the caller makes on its own account, not for a read it was asked for: a source
// that cannot be corrected gives -4 and stays unmarked (the caller decides what becomes of its block).
int nand_copy_page_unmarked(uint32_t src_block, uint32_t page, uint32_t dst_block);
// The two forms: through memory, and the chip's own copy-back of the bits as they are.
int nand_copy_page_rw(uint32_t src_block, uint32_t page, uint32_t dst_block);
int nand_copyback_page(uint32_t src_block, uint32_t page, uint32_t dst_block);
int nand_reset();
int nand_read_status_chip(uint32_t* status, int bank);
int nand_read_id_chip(uint8_t* id, int bank);
// Test forms: no bad-block marking.
int nand_raw_read_pages(uint32_t block, uint32_t page, uint32_t pages, uint8_t* buf, int area);
int nand_raw_read_pages_alt(uint32_t block, uint32_t page, uint32_t pages, uint8_t* buf, int area);
int nand_raw_prog_pages(uint32_t block, uint32_t page, uint32_t pages, const uint8_t* buf, int area);
int nand_raw_erase_block(uint32_t block);
// Partition-relative forms of the translation layer.
int nand_oread(uint32_t base, uint32_t block, uint32_t page, uint32_t pages, uint8_t* buf, int area);
int nand_oprog(uint32_t base, uint32_t block, uint32_t page, uint32_t pages, const uint8_t* buf, int area);
int nand_oerase(uint32_t base, uint32_t block);
int nand_ocopy_page(uint32_t base, uint32_t src_block, uint32_t page, uint32_t dst_block);
// Reads and copies that leave a source they cannot correct unmarked.
int nand_oread_unmarked(uint32_t base, uint32_t block, uint32_t page, uint32_t pages, uint8_t* buf, int area);
int nand_ocopy_page_unmarked(uint32_t base, uint32_t src_block, uint32_t page, uint32_t dst_block);
int nand_oread_sectors(uint32_t base, uint32_t block, uint32_t page, uint32_t sector, uint32_t sectors, uint8_t* buf,
                       int area);
int nand_owrite_sectors(uint32_t base, uint32_t block, uint32_t page, uint32_t sector, uint32_t sectors,
                        const uint8_t* buf, int area);
// Whole layout partitions.
int nand_erase_part_blocks(int part, int skip_marked);
int nand_erase_part_test1(int part);
int nand_erase_part_test2(int part);

// ---- Identification and layout ----
int nand_identify(nand_host* host, nand_dev* dev);
void nand_layout_default(nand_dev* dev, nand_layout* layout, uint32_t first_free_block);
void nand_layout_apply(nand_dev* dev, const nand_layout* layout);
void nand_layout_part(nand_dev* dev, int id, uint32_t first, uint32_t end, uint32_t zones, uint32_t reserve,
                      uint32_t table_chunks);
void nand_zone_reserve(uint32_t blocks, uint32_t zone_size, uint32_t rate, uint32_t minimum, uint32_t* zones,
                       uint32_t* reserve);
extern const char* const nand_part_names[NAND_PARTS];   // "pref", "calib", "raw", "stg", "stg2"
// Row i of the built-in part table as the console lists it: the chip's name and the two numbers that
// follow it in the row (1, and the chip enables the row describes). 0, or -1 past the table's end.
int nand_part_table_entry(int i, const char** name, uint32_t* a, uint32_t* b);

// ---- Software Hamming codes (each returns 0) ----
int nand_ecc_256(const uint8_t* data, uint8_t code[3]);
int nand_ecc_512(const uint8_t* data, uint8_t code[3]);
void nand_ecc_3(const uint8_t* data, uint8_t code[2]);
