// What the boot programs share about firmware images and partitions: the image check, the partition
// table on the boot medium (read, repair and write), and the programming library the flash programmer
// and the boot loader's commands use (bad-block handling, partition writers, one image into its
// partition, erasing, progress and reports, a whole firmware held in memory). Layouts are those of
// src/storage/fw_format.h; buffers are physical DRAM addresses.
#pragma once

#include <cstdint>

namespace boot {

// Results and their texts.
enum : int {
  FW_OK = 0,
  FW_BAD_MAGIC = -1,
  FW_BAD_LENGTH = -2,
  FW_BAD_CRC = -3,
  FW_BAD_VERSION = -4,
  FW_BAD_DATE = -5,
  FW_PROGRAM_FAILED = -6,
  FW_GET_PTB_FAILED = -7,
  FW_SET_PTB_FAILED = -8,
};

// Partition-table device record fields (offsets in the 2048-byte table).
constexpr uint32_t PTB_DEV_USBDL_MODE = 0x100;
constexpr uint32_t PTB_DEV_AUTO_BOOT = 0x101;
constexpr uint32_t PTB_DEV_CMDLINE = 0x102;
constexpr uint32_t PTB_DEV_CMDLINE_SIZE = 512;
constexpr uint32_t PTB_DEV_AUTO_DL = 0x316;
constexpr uint32_t PTB_DEV_MAGIC = 0x38c;
constexpr const char* PTB_DEFAULT_CMDLINE =
    "mmc8=disable prf2=mixedvol 320x240=enable dravoapp=def_type2 dravoapp=dcf_mov_aac dravoapp=dsc_type";

// The boot medium the programs work on (the straps' flags) and their work buffers: 128 KB for
// read-back and the table, 256 bytes for four pages' spares.
void fwlib_init(uint32_t boot_media, uint32_t work_buf, uint32_t spare_buf);
uint32_t fwlib_boot_media();

uint32_t get_le32(const uint8_t* p);
void put_le32(uint8_t* p, uint32_t v);

int fw_image_check(uint32_t header);
int ptb_get(uint8_t* table);
int ptb_set(uint8_t* table);
void ptb_dev_defaults(uint8_t* dev_in_table);

int nand_is_bad_block(uint32_t block);
int nand_mark_bad_block(uint32_t block);
void nand_show_bad_block(uint32_t block, int kind);
using fw_progress_fn = void (*)(int percent);
int nand_write_partition(uint32_t data, uint32_t length, uint32_t first, uint32_t count, fw_progress_fn progress);
int nand_write_bst(uint32_t data, uint32_t length, uint32_t first, uint32_t count, fw_progress_fn progress);

int sm_write_partition(uint32_t data, uint32_t length, uint32_t first, uint32_t count, fw_progress_fn progress);

int fw_program_partition(int number, uint32_t image);
// The bootstrap where the straps allow it (-1 elsewhere), then, on a card, the boot-parameter record
// in sector 1 that points the boot ROM at the boot loader.
int fw_program_bst(uint32_t image);
int fw_erase_partition(int number);
void fw_show_progress(int percent);
void fw_dump_header(uint32_t header);
void fw_show_result(int code);
void fw_report_line(const char* name, uint32_t word);
uint32_t fw_report_word(uint32_t bytes, int result);
// A firmware file received into memory (its image bounds at offset 0): 0, or the negative count of
// images whose bounds do not lie within the 'length' bytes received (then nothing is written).
int fw_program_memory(uint32_t buffer, uint32_t length);

}   // namespace boot
