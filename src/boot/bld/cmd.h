// The boot loader's command shell and what its commands call: the line interpreter over the command
// records, the number and address syntax every command shares, the board diagnostics, the NAND
// diagnostics and the XMODEM download over the console.
#pragma once

#include <cstdint>

namespace boot {

constexpr uint32_t BLD_CMD_MAGIC = 0x436d6420u;   // "Cmd " as a little-endian word
constexpr int BLD_CMD_WORDS = 32;

struct bld_cmd {
  uint32_t magic;
  const char* name;
  const char* help;
  int (*handler)(int argc, char* argv[]);
  const bld_cmd* next;
};

void bld_cmd_list_init();
int bld_cmd_exec_line(char* line);
void bld_cmd_exec(char* line);   // the main flow's hook: the result is the operator's to read

// "0x" and lower-case hexadecimal digits, or decimal digits; the empty string and a bare "0x" read
// as 0. False for any other character or a value beyond 32 bits.
bool bld_strtoul(const char* s, uint32_t* out);

// Where the memory commands may look: peripherals 0x60000000-0x7fffffff and DRAM as far as it goes
// (nothing answers in 0xc8000000-0xcfffffff, which the address decoding would otherwise admit).
bool bld_addr_in_window(uint32_t addr);
// Where a command may store a program or a pattern: DRAM above the boot loader's own 1 MB, up to the
// last byte of DRAM.
constexpr uint32_t BLD_LOAD_MIN = 0xc0100000u;
constexpr uint32_t BLD_LOAD_MAX = 0xc7ffffffu;
bool bld_load_range_ok(uint32_t first, uint32_t last);

// The progress line of the long NAND commands: " n/count (p%)" and tabs, back to the line's start.
void bld_put_progress(uint32_t n, uint32_t count);

// Board diagnostics.
void diag_adc();
void diag_gpio();
void diag_ir();
void diag_mem();
void diag_nor_verify();

// NAND diagnostics; the device's image partitions are blocks 0 to F - 1, the storage area F to the end.
enum nand_diag_range { NAND_DIAG_BOOT, NAND_DIAG_STORAGE, NAND_DIAG_ALL };
void nand_diag_read();
void nand_diag_prog();
void nand_diag_erase(uint32_t end_block);
int nand_diag_verify(int range, bool ecc);
void nand_diag_reclaim(int kinds);
int nand_diag_part(const char* name, uint32_t rounds);

// XMODEM (checksum, CRC, 128- and 1024-byte blocks) into DRAM: the bytes received, -1 when cancelled.
int xmodem_receive(uint32_t dest, uint32_t max_len);

}   // namespace boot
