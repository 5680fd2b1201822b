// Firmware images on the boot flash: the partition table (ptb_get / ptb_set), the firmware-partition
// reader that steps over bad blocks, and the in-system programmer that writes the images of a firmware
// file to their partitions. The formats are those of fw_format.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/storage/ff.h"
#include "src/storage/fw_format.h"

// Results of programming.
enum : int {
  FWPROG_OK = 0,
  FWPROG_ERR_MAGIC = -1,
  FWPROG_ERR_LENGTH = -2,
  FWPROG_ERR_CRC = -3,
  FWPROG_ERR_VER_NUM = -4,
  FWPROG_ERR_VER_DATE = -5,
  FWPROG_ERR_PROGRAM = -6,
  FWPROG_ERR_GET_PTB = -7,
  FWPROG_ERR_SET_PTB = -8,
  FWPROG_ERR_FILE = -9,
  FWPROG_ERR_FLAG = -10,
  FWPROG_ERR_MEMORY = -11,
  FWPROG_ERR_HEADER = -15,
  FWPROG_ERR_NO_PINFO = -16,
  FWPROG_ERR_LAYOUT = -18,
};
const char* fwprog_result_text(int code);   // "program ok", "wrong magic number", ...
// Prints a result as the programmer reports it: "\n\r%s\r\n" for 0, "\r\nfailed: (%s)!\r\n" otherwise.
void fwprog_print_result(int code);

// Boot device kinds from the boot-media flags.
enum fwprog_boot_kind : int { BOOT_DEV_UNKNOWN = -1, BOOT_DEV_NAND = 0, BOOT_DEV_NOR = 1, BOOT_DEV_SM = 2 };
int fwprog_boot_kind();

// ---- Partition table ----
int ptb_get(uint8_t table[fwfmt::PTB_SIZE]);
int ptb_set(uint8_t table[fwfmt::PTB_SIZE]);
// The entry of a partition id inside a table, or null (ptb, unknown ids).
uint8_t* ptb_entry_of(uint8_t* table, int id);
void ptb_dump_entry(const char* name, const uint8_t* entry);
void fw_dump_header(const uint8_t* header, uint32_t slot_len);

// ---- Firmware-partition reader ----
int fwpart_init();
uint32_t fwpart_get_offset(int id);
int fwpart_read(void* buf, uint32_t offset, uint32_t len);
void fwpart_scan_bad_blocks(int id);
void fwpart_get_block_range(int id, uint32_t* first, uint32_t* last);
int fwpart_is_bad_block(int id, uint32_t block);
uint32_t fwpart_count_bad_blocks(int id, uint32_t first, uint32_t last);
int fwpart_image_present(int id);   // rom and dsp only: 0, -1 damaged or other id, -2 absent, -7
void fwpart_get_range(int id, uint32_t* start, uint32_t* count);
// What the DSP's microcode loader reads: the partition table's DSP entry (0 with the entry's flag word and
// load address when the table names a DSP image, -1 when it has none or cannot be read), and bytes of the
// DSP partition from its start (0, or -1 when they lie outside the partition or cannot be read).
int ptb_get_dsp_entry(uint32_t* flags, uint32_t* load_addr);
int fwpart_read_dsp(uint32_t offset, void* buf, uint32_t len);

// ---- Programmer ----
// Where the bytes of a firmware file come from: an open card file, or a package in memory (the boot
// loader's in-memory programming, and camsim's first power-on).
struct fwprog_src {
  void* ctx;
  // Reads len bytes at offset; the count read or negative.
  int64_t (*read)(void* ctx, uint64_t offset, void* buf, uint32_t len);
  uint64_t size;
};
using fwprog_progress = int (*)(int percent, void* arg);

int fwprog_program_file(FF_FILE* file, uint64_t size, uint32_t unused, fwprog_progress cb, void* arg);
int fwprog_program_src(const fwprog_src* src, fwprog_progress cb, void* arg);
int fwprog_program_image(int id, const fwprog_src* src, uint64_t header_offset, uint32_t slot_len, fwprog_progress cb,
                         void* arg);
int fwprog_erase_partition(int id);
// Checks a whole firmware file before anything is written: the file header, every image's header and
// crc32, and the partition layout the file declares. 0, or the result that refuses the file.
int fwprog_check_src(const fwprog_src* src);
// Applies the file header's partition sizes to the boot flash's layout (the default-layout rule).
int fw_file_apply_layout(const uint8_t header[fwfmt::FILE_HDR_SIZE]);
void fwprog_report(const uint32_t lengths[fwfmt::SLOT_COUNT], uint32_t failures);

// The translation-layer layout a firmware file declares, checked as the update checks it. Fills the
// five records {first block, blocks, reserve, zones, flags}; 0 or FWPROG_ERR_LAYOUT ("Wrong NAND
// partition configuration in firmfl").
struct fwprog_nftl_part {
  uint32_t first, blocks, reserve, zones, flags;
};
int fwprog_nftl_layout(const uint8_t header[fwfmt::FILE_HDR_SIZE], fwprog_nftl_part out[fwfmt::NFTL_COUNT]);

// A package in memory as a programming source (camsim's first power-on passes one on the command line
// as "fwprog_mem=ADDR:LEN"): programs it and initialises the ROM file system again. 0 when there was
// none to program.
int fwprog_program_boot_package();
