// The boot loader: its memory map, the hand-off to the main program, the gzip driver and the hooks
// where its USB download, network boot and command interpreter join.
#pragma once

#include <cstdint>

namespace boot {

// Code and data from 0xc0000000; the zero-initialised data above holds these fixed areas.
constexpr uint32_t BLD_LINK_ADDR = 0xc0000000u;
constexpr uint32_t BLD_GUNZIP_WORK = 0xc0030000u;   // the decompressor's 32 KB, above the system stack
constexpr uint32_t BLD_GUNZIP_WORK_SIZE = 0x8000u;
constexpr uint32_t BLD_ATAG_AREA = 0xc0038000u;   // 4 KB
constexpr uint32_t BLD_ATAG_SIZE = 0x1000u;
constexpr uint32_t BLD_NAND_BOUNCE = 0xc0039000u;   // one page
constexpr uint32_t BLD_SPARE_BUF = 0xc003a000u;
constexpr uint32_t BLD_NAND_DMA = 0xc003a100u;
constexpr uint32_t BLD_SDMMC_WORK = 0xc003b000u;   // the card driver's bounce and test-read sectors
constexpr uint32_t BLD_WORK_BUF = 0xc0040000u;     // 128 KB
constexpr uint32_t BLD_STAGING = 0xc7e00000u;      // compressed images, at most 2 MB
constexpr uint32_t BLD_STAGING_SIZE = 0x200000u;
constexpr uint32_t BLD_MEM_SIZE = 0x8000000u;
constexpr uint32_t BLD_MACHINE_NUMBER = 0x00000d0cu;

// Storage medium codes of the loads.
enum : int { MEDIUM_NAND = 1, MEDIUM_NOR = 2, MEDIUM_SM = 3 };

int bld_main();
// What the main flow takes from the device record: the three switches and the command line. From a
// table read with result 'read' (0: read): a record with a wrong magic is replaced by the defaults
// and written back; an unread table turns every switch off and gives the default command line.
struct bld_settings {
  uint8_t usbdl, autoboot, autodl;
  char cmdline[512];
};
void bld_read_settings(int read, uint8_t* table, bld_settings* out);
void bld_print_banner();
int bld_load_partition(int medium, int id, const uint8_t* entry, int verbose);
int bld_nand_read_partition(int id, uint32_t dest, uint32_t len);
int bld_sm_read_partition(int id, uint32_t dest, uint32_t len);
// cmdline null: the device record's command line (the default one for a record without its magic),
// taken from the table the boot reads.
int bld_boot_flash(const char* cmdline, int verbose);
// The line a boot hands on: cmdline, or when it is null the device record's command line of this
// table read (the default one for a record without its magic), NUL-terminated in a buffer of its own.
const char* bld_boot_cmdline(const char* cmdline, const uint8_t* table);
int bld_boot_pba(const char* cmdline, int verbose);
void bld_setup_atags(const char* cmdline, uint32_t mem_size, uint32_t initrd_start, uint32_t initrd_size);
[[noreturn]] void bld_jump_to_image(uint32_t entry);
void bld_print_ptb(const uint8_t* table);
void bld_print_ptb_entry(const char* name, const uint8_t* entry);
void bld_print_dsp_version(const uint8_t* table);
// The gzip member in [start, end) inflated into [dest, dest_end) with the decompressor's state in the
// work area: nullptr and the bytes written in *count, or the text the loader halts with (nothing is
// written outside the room, whatever the member holds).
const char* bld_gunzip_into(uint32_t start, uint32_t end, uint32_t dest, uint32_t dest_end, uint32_t work_start,
                            uint32_t work_end, uint32_t* count);
// The same with the loader's messages: returns the bytes written; any error halts the system with its
// message.
uint32_t bld_gunzip(const char* name, uint32_t start, uint32_t end, uint32_t dest, uint32_t dest_end,
                    uint32_t work_start, uint32_t work_end);

// Where the other boot-loader features join: the command shell on this build.
struct bld_hooks {
  int (*usb_download)(int mode);   // returns when the download ended
  bool (*usb_vbus_present)();
  void (*eth_init)(const uint8_t* table);   // from the device record
  int (*net_boot)(const char* cmdline);     // returns only on failure
  void (*eth_stop)();
  void (*cmd_list_init)();
  void (*cmd_exec)(char* line);
  int (*select_pba_boot)();
};
extern bld_hooks g_bld_hooks;

}   // namespace boot
