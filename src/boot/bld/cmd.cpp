// The boot loader's command shell: every console line after the prompt is split into words, the
// command found by prefix among the records and its handler run. The handlers inspect and change
// memory, erase flash, show and edit the partition table's device record, download over the console
// or the network, start programs and run the board's diagnostics.
#include "src/boot/bld/cmd.h"

#include <cstring>

#include "baremetal.h"
#include "src/boot/bld/bld.h"
#include "src/boot/bld/hal.h"
#include "src/boot/bld/nand.h"
#include "src/boot/bld/net.h"
#include "src/boot/bld/usbdl.h"
#include "src/boot/boot_media.h"
#include "src/boot/fwprog/fwlib.h"
#include "src/storage/fw_format.h"

namespace boot {
namespace {

// Device-record fields beyond those the main flow reads (offsets in the table).
constexpr uint32_t DEV_SN = 0x0e0, DEV_TEXT_SIZE = 32;
// Byte offsets in the packed record. Fields follow one another without alignment, such as the
// 6-byte MAC from 0x304 and the first address at 0x30a, so words in it are accessed with get_le32
// and put_le32.
constexpr uint32_t DEV_ETH_MAC = 0x304, DEV_LAN_IP = 0x30a, DEV_LAN_MASK = 0x30e, DEV_LAN_GW = 0x312;
constexpr uint32_t DEV_TFTPD = 0x317;
// Each image has a group of 37 bytes: a 4-byte address, a 32-byte file name and a one-byte flag.
// 0x31b + 37 gives 0x340, where the next group begins.
constexpr uint32_t DEV_PRI_ADDR = 0x31b, DEV_PRI_FILE = 0x31f, DEV_PRI_COMP = 0x33f;
constexpr uint32_t DEV_RMD_ADDR = 0x340, DEV_RMD_FILE = 0x344, DEV_RMD_COMP = 0x364;
constexpr uint32_t DEV_DSP_ADDR = 0x365, DEV_DSP_FILE = 0x369, DEV_DSP_COMP = 0x389;

constexpr uint32_t BOOT_LINE_SIZE = 64;   // the command line that `boot`, `bios` and `netboot` build
// Upper limit for one XMODEM transfer; cmd_xmdl lowers it to the DRAM left above the address. It
// also keeps the byte count well inside an int.
constexpr uint32_t XMDL_MAX_LEN = 0x10000000u;
constexpr uint32_t PING_BUDGET_MS = 5000;
// Capacity of each list in show_bb, which ends its scan when one of them is full.
constexpr uint32_t BB_LIST_MAX = 2048;
constexpr uint32_t TICK_IRQ_LINE = 12;   // the 100 ms tick, masked while USB download runs

// Head of the command list. It is null until bld_cmd_list_init has run, and until then every
// lookup finds nothing.
const bld_cmd* g_cmd_head;

void put_line(const char* s) { uart_putstr(s); }

bool is(const char* a, const char* b) { return strcmp(a, b) == 0; }

// Bytes per unit for the width word, or 0 for any other word, which callers report as an error.
int width_of(const char* w) { return is(w, "8") ? 1 : is(w, "16") ? 2 : is(w, "32") ? 4 : 0; }

// The last address of the window holding addr (peripherals or DRAM).
uint32_t window_last(uint32_t addr) { return addr >= DRAM_BASE ? BLD_LOAD_MAX : 0x7fffffffu; }

// Both ends must lie in the same window. Testing each alone would accept a range that begins in
// the peripherals and ends in DRAM, with unmapped addresses between them.
bool in_window_range(uint32_t first, uint32_t last) {
  return bld_addr_in_window(first) && bld_addr_in_window(last) && window_last(first) == window_last(last);
}

// A store may reach any register, but in DRAM only what lies above the boot loader.
bool store_ok(uint32_t first, uint32_t last) {
  // This test comes first, so what passes the line below as lower than DRAM_BASE is known to be a
  // peripheral address.
  if (!in_window_range(first, last)) return false;
  return first < DRAM_BASE || bld_load_range_ok(first, last);
}

void put_dotted(const uint8_t* ip) {
  for (int i = 0; i < 4; i++) {
    if (i) uart_putc('.');
    uart_putdec(ip[i]);
  }
}

// Stops at a NUL or after n bytes, so a text that fills its field without a terminator prints
// correctly.
void put_text(const uint8_t* s, uint32_t n) {
  for (uint32_t i = 0; i < n && s[i]; i++) uart_putc(static_cast<char>(s[i]));
}

// ---- help ----

int cmd_help(int argc, char* argv[]) {
  if (argc < 2) {
    put_line("The following commands are supported:\r\n");
    int n = 0;
    for (const bld_cmd* c = g_cmd_head; c; c = c->next) {
      uart_putstr(c->name);
      uart_putc('\t');
      // Four names to a line.
      if (++n % 4 == 0) put_line("\r\n");
    }
    put_line("\r\n");
    put_line("Use 'help' to get help on a specific command\r\n");
    return 0;
  }
  for (const bld_cmd* c = g_cmd_head; c; c = c->next) {
    // Help wants the full name, while bld_cmd_exec_line accepts a prefix: "sh" runs show, but
    // "help sh" finds nothing and returns -1 without a message.
    if (!is(c->name, argv[1])) continue;
    put_line("Help for '");
    uart_putstr(argv[1]);
    put_line("':\r\nUsage: ");
    uart_putstr(c->help);
    return 0;
  }
  return -1;
}

// ---- booting ----

// Without words the main program gets the device record's line from the table its boot reads.
int cmd_boot_common(int argc, char* argv[], bool pba) {
  // Static, so that the joined line outlives the console buffer's words and takes no stack; the
  // next boot command overwrites it.
  static char line[PTB_DEV_CMDLINE_SIZE];
  if (argc < 2) return pba ? bld_boot_pba(nullptr, 1) : bld_boot_flash(nullptr, 1);
  // The words typed after the command replace the record's line for this boot and are not saved.
  // BOOT_LINE_SIZE limits them to a smaller size than the buffer has.
  bld_join_words(line, BOOT_LINE_SIZE, argc - 1, argv + 1);
  return pba ? bld_boot_pba(line, 1) : bld_boot_flash(line, 1);
}
int cmd_boot(int argc, char* argv[]) { return cmd_boot_common(argc, argv, false); }
int cmd_bios(int argc, char* argv[]) { return cmd_boot_common(argc, argv, true); }

// Without words too, the line comes from the table the network boot reads its settings from.
int cmd_netboot(int argc, char* argv[]) {
  static char line[PTB_DEV_CMDLINE_SIZE];
  if (argc < 2) {
    // Null asks for the record's line. Only this branch adds a failure message of its own.
    int r = bld_netboot(nullptr);
    if (r < 0) put_line("failed! ...\r\n");
    return r;
  }
  bld_join_words(line, BOOT_LINE_SIZE, argc - 1, argv + 1);
  return bld_netboot(line);
}

// Enters a program in memory as the chip would run it: caches clean and off, interrupts masked.
[[noreturn]] void jump_to(uint32_t addr) {
  put_line("jumping to 0x");
  uart_puthex(addr);
  put_line(" ...\r\n");
  if (g_bld_hooks.eth_stop) g_bld_hooks.eth_stop();
  // Output still waiting in the UART is let out before the new program can set the port up anew.
  uart_drain();
  // Flushing comes before the caches go off: a program just downloaded or written with setmem may
  // still sit in the data cache, and the jump would fetch old DRAM contents.
  cache_flush_all();
  icache_off();
  dcache_off();
  irq_disable();
  cpu_jump(addr, 0, 0, 0);
}

int cmd_exec(int argc, char* argv[]) {
  uint32_t addr = 0;
  if (argc != 2 || !bld_strtoul(argv[1], &addr)) {
    put_line("address (eg. 0xc0100000) is required\r\n");
    return -1;
  }
  // Only memory above the loader's own part is accepted; being inside it is all that is checked,
  // not whether a program is there.
  if (!bld_load_range_ok(addr, addr)) {
    put_line("address out of range!\r\n");
    return -1;
  }
  jump_to(addr);
}

// ---- memory ----

constexpr uint64_t SETMEM_KEY_STRIDE = 4096;

// Takes one address, or a start and an end with a "-" as a word of its own, so 3 or 5 words with
// the command. Bytes are read one at a time and printed in address order, 16 to a line; the width
// only decides how far the last unit reaches.
int cmd_dump(int argc, char* argv[]) {
  if (argc != 3 && argc != 5) {
    put_line("Type 'help dump' for help\r\n");
    return -1;
  }
  int width = width_of(argv[1]);
  if (!width) {
    put_line("2nd argument be [8|16|32]!\r\n");
    return -1;
  }
  uint32_t start = 0, end = 0;
  if (!bld_strtoul(argv[2], &start)) {
    put_line("invalid start sddress!\r\n");
    return -1;
  }
  if (!bld_addr_in_window(start)) {
    put_line("start address out of range!\r\n");
    return -1;
  }
  // Without an end address one unit is shown: "dump 32 0x60000000" prints the four bytes from
  // 0x60000000 to 0x60000003.
  end = start;
  if (argc == 5) {
    if (!is(argv[3], "-")) {
      put_line("syntax error!\r\n");
      return -1;
    }
    if (!bld_strtoul(argv[4], &end)) {
      put_line("invalid end address!\r\n");
      return -1;
    }
    // The end must share the start's window, since the addresses between the peripherals and DRAM
    // must not be read.
    if (!bld_addr_in_window(end) || window_last(end) != window_last(start)) {
      put_line("end address out of range!\r\n");
      return -1;
    }
    if (end < start) {
      put_line("end address must be larger than start address\r\n");
      return -1;
    }
  }
  // Whole units while the unit's first byte is not beyond the end; never past the window. Escape or
  // Ctrl-C stops it at the start of a line: a whole window takes hours on the console.
  uint32_t last = window_last(start);
  uint64_t count = 0;
  bool stopped = false;
  // The address is kept in 64 bits, so stepping past the end cannot wrap round and restart the
  // loop.
  for (uint64_t a = start; a <= end && !stopped; a += uint64_t(width))
    for (int k = 0; k < width && a + uint64_t(k) <= last; k++) {
      uint32_t at = uint32_t(a + uint64_t(k));
      if (count % 16 == 0) {
        // The first line is printed without looking for a key; the break leaves the inner loop and
        // the flag ends the outer one.
        if (count && uart_break_key()) {
          stopped = true;
          break;
        }
        if (count) put_line("\r\n");
        put_line("0x");
        uart_puthex(at);
        uart_putc(' ');
      }
      uart_puthex2(readb(at));
      uart_putc(' ');
      count++;
    }
  put_line("\r\n");
  return 0;
}

// The command needs exactly seven words, the "-" and the ":" standing alone: setmem 16 START - END
// : PATTERN. Everything is checked before the first byte is stored.
int cmd_setmem(int argc, char* argv[]) {
  if (argc != 7) {
    put_line("Type 'help setmem' for help\r\n");
    return -1;
  }
  int width = width_of(argv[1]);
  if (!width) {
    put_line("2nd argument must be [8|16|32]!\r\n");
    return -1;
  }
  uint32_t start = 0, end = 0, pattern = 0;
  if (!bld_strtoul(argv[2], &start)) {
    put_line("invalid start address!\r\n");
    return -1;
  }
  // store_ok instead of the plain window test: a fill that began in the loader's own memory would
  // overwrite the running code.
  if (!store_ok(start, start)) {
    put_line("start address out of range!\r\n");
    return -1;
  }
  if (!is(argv[3], "-")) {
    put_line("syntax error!\r\n");
    return -1;
  }
  if (!bld_strtoul(argv[4], &end)) {
    put_line("incorrect ending address\r\n");
    return -1;
  }
  // The window is compared as well, because both ends can be storable while the range between them
  // crosses from registers into DRAM.
  if (!store_ok(end, end) || window_last(end) != window_last(start)) {
    put_line("end address out of range!\r\n");
    return -1;
  }
  if (end < start) {
    put_line("end address must be larger than start address\r\n");
    return -1;
  }
  if (!is(argv[5], ":")) {
    put_line("syntax error!\r\n");
    return -1;
  }
  if (!bld_strtoul(argv[6], &pattern)) {
    put_line("invalid pattern!\r\n");
    return -1;
  }
  // A pattern wider than the unit is refused, not cut: 0x1ff does not pass for width 8.
  if ((width == 1 && pattern > 0xff) || (width == 2 && pattern > 0xffff)) return -1;
  // Escape or Ctrl-C stops the fill, looked for every 4 KB.
  uint32_t last = window_last(start);
  for (uint64_t a = start; a <= end; a += uint64_t(width)) {
    // All three widths divide 4096, so the offset hits each multiple exactly; the first unit is
    // written before any key is looked for.
    if (a != start && (a - start) % SETMEM_KEY_STRIDE == 0 && uart_break_key()) break;
    // The pattern goes out low byte first: width 16 with 0x1234 stores 0x34, then 0x12. The test
    // against last keeps the final unit inside the window when the end is not on a unit boundary.
    for (int k = 0; k < width && a + uint64_t(k) <= last; k++)
      writeb(uint32_t(a + uint64_t(k)), static_cast<uint8_t>(pattern >> (8 * k)));
  }
  return 0;
}

// r8/r16/r32 and w8/w16/w32: one family, a row each.
struct rw_row {
  const char* name;
  int width;
  // Selects the number of words, the address check and the direction of the access in cmd_rw.
  bool write;
  // Printed when the address does not parse; the text is kept per row because w8 words it
  // differently.
  const char* bad_address;
};
// cmd_r8 to cmd_w32 pick their row by index, so a row moved or inserted here must be followed
// there.
const rw_row RW_ROWS[] = {
    {"r8", 1, false, "invalid address!\r\n"},  {"r16", 2, false, "invalid address!\r\n"},
    {"r32", 4, false, "invalid address!\r\n"}, {"w8", 1, true, "incorrect address!\r\n"},
    {"w16", 2, true, "invalid address!\r\n"},  {"w32", 4, true, "invalid address!\r\n"},
};

// Shared body of the six commands. Reads may go anywhere in the two windows; writes must also pass
// store_ok, which protects the loader's memory.
int cmd_rw(const rw_row& row, int argc, char* argv[]) {
  if (argc != (row.write ? 3 : 2)) {
    put_line("Type 'help ");
    uart_putstr(row.name);
    put_line("' for help\r\n");
    return -1;
  }
  uint32_t addr = 0, value = 0;
  if (!bld_strtoul(argv[1], &addr)) {
    put_line(row.bad_address);
    return -1;
  }
  // The last byte is checked too. An access that wraps, such as r16 at 0xffffffff with its last
  // byte at 0, is caught because last comes out below addr.
  uint32_t last = addr + uint32_t(row.width - 1);
  if (last < addr || !(row.write ? store_ok(addr, last) : in_window_range(addr, last))) {
    put_line("address out of range!\r\n");
    return -1;
  }
  if (!row.write) {
    uint32_t v = row.width == 1 ? readb(addr) : row.width == 2 ? readw(addr) : readl(addr);
    put_line("0x");
    uart_puthex(addr);
    put_line("  :  0x");
    // Two hex digits per byte from the top nibble down, so r8 prints 2 digits and r32 prints 8,
    // leading zeros included.
    for (int i = 2 * row.width - 1; i >= 0; i--) uart_putc("0123456789abcdef"[(v >> (4 * i)) & 0xf]);
    put_line("\r\n");
    return 0;
  }
  if (!bld_strtoul(argv[2], &value)) {
    put_line("incorrect value!\r\n");
    return -1;
  }
  // Checked before the casts below, which would drop the upper bits without a word.
  if ((row.width == 1 && value > 0xff) || (row.width == 2 && value > 0xffff)) {
    put_line("value out of range!\r\n");
    return -1;
  }
  if (row.width == 1)
    writeb(addr, static_cast<uint8_t>(value));
  else if (row.width == 2)
    writew(addr, static_cast<uint16_t>(value));
  else
    writel(addr, value);
  return 0;
}
int cmd_r8(int argc, char* argv[]) { return cmd_rw(RW_ROWS[0], argc, argv); }
int cmd_r16(int argc, char* argv[]) { return cmd_rw(RW_ROWS[1], argc, argv); }
int cmd_r32(int argc, char* argv[]) { return cmd_rw(RW_ROWS[2], argc, argv); }
int cmd_w8(int argc, char* argv[]) { return cmd_rw(RW_ROWS[3], argc, argv); }
int cmd_w16(int argc, char* argv[]) { return cmd_rw(RW_ROWS[4], argc, argv); }
int cmd_w32(int argc, char* argv[]) { return cmd_rw(RW_ROWS[5], argc, argv); }

// ---- the chip and the terminal ----

int cmd_reboot(int argc, char*[]) {
  if (argc != 1) {
    put_line("reboot does not accept arguments\r\n");
    return -1;
  }
  // The console's pending output has to leave before the chip goes down.
  uart_drain();
  rct_reboot();
  return 0;
}

int cmd_reset(int argc, char*[]) {
  if (argc != 1) {
    put_line("reset does not accept arguments\r\n");
    return -1;
  }
  // ESC c is the terminal's full reset. The literal is split because c is a hex digit: written
  // together, it would be read as part of the \x escape.
  put_line(
      "          \x1b"
      "c");
  // Blank lines push the old text off the screen, also on a terminal that ignores the sequence;
  // the reset is then sent again.
  for (int i = 0; i < 100; i++) put_line("\r\n");
  put_line(
      "\x1b"
      "c");
  return 0;
}

// ---- flash ----

struct erase_name {
  const char* name;
  // The number given to fw_erase_partition. The first nine follow the partition order BST to DSP;
  // the later ones select areas beyond the partition table, and "all" takes 14.
  int number;
};
const erase_name ERASE_NAMES[] = {{"bst", 0},  {"ptb", 1},  {"bld", 2},  {"pba", 3}, {"pri", 4},
                                  {"bak", 5},  {"rmd", 6},  {"rom", 7},  {"dsp", 8}, {"raw", 9},
                                  {"stg", 10}, {"prf", 11}, {"cal", 12}, {"all", 14}};

int cmd_erase(int argc, char* argv[]) {
  if (argc != 2) {
    put_line("partition needs to be specified!\r\n");
    return -1;
  }
  if (is(argv[1], "boot")) {
    int r = 0;
    for (int id = 0; id < fwfmt::PART_COUNT; id++) r = fw_erase_partition(id);
    return r;
  }
  // The name must match completely: a prefix is accepted for the command word but not for the
  // partition.
  for (const erase_name& e : ERASE_NAMES)
    if (is(argv[1], e.name)) return fw_erase_partition(e.number);
  put_line("parition name not recognized!\r\n");
  return -1;
}

int getc_blocking() {
  for (;;) {
    int c = uart_getc_nb();
    if (c >= 0) return c;
    // Sleeps between polls, so it needs interrupts to be enabled: any of them, such as the tick,
    // wakes the core for another look at the UART.
    cpu_wait_for_interrupt();
  }
}

int cmd_nand_erase(int argc, char* argv[]) {
  uint32_t first = 0, count = 0;
  // A missing or malformed number prints the usage and the block total instead of erasing
  // anything.
  if (argc != 3 || !bld_strtoul(argv[1], &first) || !bld_strtoul(argv[2], &count)) {
    put_line("nand_erase [block] [blocks]!\r\n");
    put_line("Total blocks: ");
    uart_putdec(nand_total_blocks());
    put_line("\r\n");
    return -1;
  }
  put_line("erase nand blocks including any bad blocks...\r\n");
  put_line("press enter to start!\r\n");
  put_line("press any key to terminate!\r\n");
  for (;;) {
    int c = getc_blocking();
    // Enter or Escape starts the erase; other keys are swallowed and the wait goes on. There is no
    // way to call it off here, only to stop the loop below with a key.
    if (c == '\r' || c == '\n' || c == 0x1b) break;
  }
  uint32_t total = nand_total_blocks();
  for (uint32_t i = 0; i < count; i++) {
    uint32_t block = first + i;
    // A waiting key ends the run before the next block, as does the end of the chip, so a count
    // that is too large is harmless. The key is not read here and stays in the receiver.
    if (uart_rx_ready() || block >= total) break;
    // No bad-block test comes before this call, as the text above announces. A failure is reported
    // and the run continues with the next block.
    if (nand_erase_block(block) != 0) {
      put_line("\r\nfailed at block ");
      uart_putdec(block);
      put_line("\r\n");
    }
    put_line(".");
    // After every 16th block: with 64 blocks the first report comes at i = 15 and shows 15/64
    // (23%).
    if ((i + 1) % 16 == 0) bld_put_progress(i, count);
  }
  put_line("\r\ndone!\r\n");
  return 0;
}

// ---- network ----

int cmd_ping(int argc, char* argv[]) {
  uint8_t ip[4];
  if (argc != 2) {
    put_line("Type 'help ping' for help\r\n");
    return -1;
  }
  // Checked before the network is used; only a dotted address is taken, as the text goes straight
  // to net_parse_ip.
  if (net_parse_ip(argv[1], ip) < 0) {
    put_line("IP addr error!\r\n");
    return -1;
  }
  if (net_ping(ip, PING_BUDGET_MS) == 0) {
    put_line("alive!\r\n");
    return 0;
  }
  put_line("no echo reply! ...\r\n");
  return -1;
}

// ---- the device record ----

void show_bb() {
  // Static because three lists of 2048 words are 24 KB, a lot for a boot loader's stack.
  static uint32_t list[3][BB_LIST_MAX];
  uint32_t n[3] = {0, 0, 0};
  uint32_t total = nand_total_blocks();
  for (uint32_t b = 0; b < total; b++) {
    int kind = nand_is_bad_block(b);
    if (!kind) continue;
    // Kind 1 goes to the initial list, 2 to the late one and every other non-zero value to the
    // third.
    int k = kind == 1 ? 0 : kind == 2 ? 1 : 2;
    list[k][n[k]++] = b;
    // A full list ends the whole scan, so the next block cannot be stored past the array; the
    // totals then cover the blocks seen so far.
    if (n[k] == BB_LIST_MAX) break;
  }
  static const char* const HEAD[3] = {"----- Initial bad blocks -----", "\r\n----- Late developed bad blocks -----",
                                      "\r\n----- Other bad blocks -----"};
  for (int k = 0; k < 3; k++) {
    // Only the first heading is dropped when its list is empty; the other two are printed in any
    // case.
    if (k == 0 && n[0] == 0) continue;
    put_line(HEAD[k]);
    for (uint32_t i = 0; i < n[k]; i++) {
      // Five numbers to a line: the break before the first one also ends the heading's line.
      put_line(i % 5 == 0 ? "\r\n" : "\t");
      uart_putdec(list[k][i]);
    }
  }
  uint32_t count = n[0] + n[1] + n[2];
  if (count == 0) {
    put_line("\r\nNo bad blocks\r\n");
  } else {
    put_line("\r\nTotal bad blocks: ");
    uart_putdec(count);
    put_line("\r\n");
  }
}

void show_partition_lines() {
  static const char* const PREFIX[8] = {
      "BST partition blocks: ", "BLD partition blocks: ", "PBA partition blocks: ", "PRI partition blocks: ",
      "BAK partition blocks: ", "RMD partition blocks: ", "ROM partition blocks: ", "DSP partition blocks: "};
  // Goes with PREFIX index by index, so both lists must be changed together. PTB has no line.
  static const int ID[8] = {fwfmt::BST, fwfmt::BLD, fwfmt::PBA, fwfmt::PRI,
                            fwfmt::BAK, fwfmt::RMD, fwfmt::ROM, fwfmt::DSP};
  for (int i = 0; i < 8; i++) {
    const nand_part& p = g_nand.part[ID[i]];
    put_line(PREFIX[i]);
    uart_putdec(p.first_block);
    put_line(" - ");
    // The second number is the block after the partition's last: first block 8 with 4 blocks
    // prints 8 - 12.
    uart_putdec(p.first_block + p.blocks);
    put_line("\r\n");
  }
}

void show_netboot(const uint8_t* t) {
  put_line("eth_mac: ");
  for (int i = 0; i < 6; i++) {
    if (i) uart_putc(':');
    uart_puthex2(t[DEV_ETH_MAC + i]);
  }
  put_line("\r\n");
  // Label and offset for each 4-byte address, so that one loop prints the three of them.
  struct ip_row {
    const char* label;
    uint32_t off;
  };
  static const ip_row IPS[] = {{"lan_ip: ", DEV_LAN_IP}, {"lan_mask: ", DEV_LAN_MASK}, {"lan_gw: ", DEV_LAN_GW}};
  for (const ip_row& r : IPS) {
    put_line(r.label);
    put_dotted(t + r.off);
    put_line("\r\n");
  }
  put_line("auto_dl: ");
  uart_putdec(t[PTB_DEV_AUTO_DL]);
  put_line("\r\ntftpd: ");
  put_dotted(t + DEV_TFTPD);
  put_line("\r\n");
  struct file_row {
    const char* name;
    uint32_t addr, file, comp;
  };
  // The rows give the three groups of the record; the name becomes the prefix of each printed
  // label, as in pri_addr, which is also the key setenv takes.
  static const file_row FILES[] = {{"pri", DEV_PRI_ADDR, DEV_PRI_FILE, DEV_PRI_COMP},
                                   {"rmd", DEV_RMD_ADDR, DEV_RMD_FILE, DEV_RMD_COMP},
                                   {"dsp", DEV_DSP_ADDR, DEV_DSP_FILE, DEV_DSP_COMP}};
  for (const file_row& f : FILES) {
    uart_putstr(f.name);
    put_line("_addr: 0x");
    uart_puthex(get_le32(t + f.addr));
    put_line("\r\n");
    uart_putstr(f.name);
    put_line("_file: ");
    // Bounded by the field size, since a name of 32 characters is stored without a terminator.
    put_text(t + f.file, DEV_TEXT_SIZE);
    put_line("\r\n");
    uart_putstr(f.name);
    put_line("_comp: ");
    uart_putdec(t[f.comp]);
    put_line("\r\n");
  }
}

int cmd_show(int argc, char* argv[]) {
  if (argc != 2) {
    put_line("requires an argument!\r\n");
    return -1;
  }
  const char* w = argv[1];
  uint32_t media = fwlib_boot_media();
  static uint8_t table[fwfmt::PTB_SIZE];
  if (is(w, "logo")) {
    bld_print_banner();
  } else if (is(w, "bb")) {
    show_bb();
  } else if (is(w, "flash")) {
    // On any other medium the command prints nothing and still succeeds.
    if (media != 0x1 && media != 0x8000) return 0;
    put_line("RCT configured to NAND mode\r\n");
    put_line("main size: ");
    uart_putdec(g_nand.main_size);
    put_line("\r\npages per block: ");
    uart_putdec(g_nand.pages_per_block);
    put_line("\r\n");
    show_partition_lines();
  } else if (is(w, "sm")) {
    // This board boots from NAND only: no sector-medium layout to show.
    if (media != 0x4 && media != 0x1f0) return 0;
    put_line("RCT configured to sector media mode\r\n");
  } else if (is(w, "ptb") || is(w, "netboot")) {
    // Both words need a fresh copy of the table, so changes saved by setenv show up at once; a
    // read that fails prints none of it.
    if (ptb_get(table) != 0) {
      put_line("PTB load error!\r\n");
      return -1;
    }
    if (is(w, "netboot")) {
      show_netboot(table);
      return 0;
    }
    bld_print_ptb(table);
    put_line("S/N: ");
    put_text(table + DEV_SN, DEV_TEXT_SIZE);
    put_line("\r\nusbdl_mode: ");
    uart_putdec(table[PTB_DEV_USBDL_MODE]);
    put_line("\r\nauto_boot: ");
    uart_putdec(table[PTB_DEV_AUTO_BOOT]);
    put_line("\r\ncmdline: \"");
    put_text(table + PTB_DEV_CMDLINE, PTB_DEV_CMDLINE_SIZE);
    put_line("\"\r\n");
  } else {
    put_line("show '");
    uart_putstr(w);
    put_line("' is not recognized...\r\n");
    return -1;
  }
  return 0;
}

// How a value is checked and stored. MAC, IP and number values can be refused; a text is cut to
// its field, and a switch takes any word.
enum setenv_kind { SET_TEXT, SET_SWITCH, SET_CMDLINE, SET_MAC, SET_IP, SET_U32 };
struct setenv_row {
  const char* key;
  setenv_kind kind;
  // Offset from the start of the whole table, not from the device record.
  uint32_t off;
};
// A new setting needs a row here, and a case in cmd_setenv only if its kind is new. The help text
// in g_cmds is kept by hand.
const setenv_row SETENV_ROWS[] = {
    {"sn", SET_TEXT, DEV_SN},
    {"usbdl_mode", SET_SWITCH, PTB_DEV_USBDL_MODE},
    {"auto_boot", SET_SWITCH, PTB_DEV_AUTO_BOOT},
    {"cmdline", SET_CMDLINE, PTB_DEV_CMDLINE},
    {"eth_mac", SET_MAC, DEV_ETH_MAC},
    {"lan_ip", SET_IP, DEV_LAN_IP},
    {"lan_mask", SET_IP, DEV_LAN_MASK},
    {"lan_gw", SET_IP, DEV_LAN_GW},
    {"auto_dl", SET_SWITCH, PTB_DEV_AUTO_DL},
    {"tftpd", SET_IP, DEV_TFTPD},
    {"pri_addr", SET_U32, DEV_PRI_ADDR},
    {"pri_file", SET_TEXT, DEV_PRI_FILE},
    {"pri_comp", SET_SWITCH, DEV_PRI_COMP},
    {"rmd_addr", SET_U32, DEV_RMD_ADDR},
    {"rmd_file", SET_TEXT, DEV_RMD_FILE},
    {"rmd_comp", SET_SWITCH, DEV_RMD_COMP},
    {"dsp_addr", SET_U32, DEV_DSP_ADDR},
    {"dsp_file", SET_TEXT, DEV_DSP_FILE},
    {"dsp_comp", SET_SWITCH, DEV_DSP_COMP},
};

// Looks up the key, checks the value, reads the table, changes one field and writes the whole
// table back, so the other fields and the partition entries keep what was just read.
int cmd_setenv(int argc, char* argv[]) {
  const setenv_row* row = nullptr;
  // With fewer than three words the search is skipped and row stays null, which leads to the same
  // hint as an unknown key.
  if (argc >= 3)
    for (const setenv_row& r : SETENV_ROWS)
      if (is(argv[1], r.key)) row = &r;
  if (!row) {
    put_line("Type 'help setenv' for help\r\n");
    return -1;
  }
  // The value is checked before the table is touched: a bad one changes nothing.
  const char* v = argv[2];
  // Six bytes hold the longest parsed form, a MAC; an IP address uses the first four.
  uint8_t bytes[6];
  uint32_t number = 0;
  if (row->kind == SET_MAC && net_parse_mac(v, bytes) < 0) {
    put_line("hwaddr error!\r\n");
    return -1;
  }
  if (row->kind == SET_IP && net_parse_ip(v, bytes) < 0) {
    put_line("IP addr error!\r\n");
    return -1;
  }
  if (row->kind == SET_U32 && !bld_strtoul(v, &number)) {
    put_line("incorrect value!\r\n");
    return -1;
  }
  static uint8_t table[fwfmt::PTB_SIZE];
  // The change is made on a copy that was read successfully; without one, saving would replace the
  // stored table with whatever the buffer held.
  if (ptb_get(table) != 0) {
    put_line("PTB load error!\r\n");
    return -1;
  }
  uint8_t* f = table + row->off;
  switch (row->kind) {
    // strncpy clears the rest of the field after a shorter text. One of 32 characters or more
    // fills it without a terminator, which put_text allows for.
    case SET_TEXT: strncpy(reinterpret_cast<char*>(f), v, DEV_TEXT_SIZE); break;
    // Exactly "1" turns the switch on; every other word, "on" and "yes" included, turns it off.
    case SET_SWITCH: *f = is(v, "1") ? 1 : 0; break;
    case SET_CMDLINE:
      // Cleared first, so that nothing of a longer old line is left behind the new one.
      memset(f, 0, PTB_DEV_CMDLINE_SIZE);
      // The one kind that takes several words: everything after the key is joined into the line.
      // The other kinds use the first word only.
      bld_join_words(reinterpret_cast<char*>(f), PTB_DEV_CMDLINE_SIZE, argc - 2, argv + 2);
      break;
    case SET_MAC: memcpy(f, bytes, 6); break;
    case SET_IP: memcpy(f, bytes, 4); break;
    case SET_U32: put_le32(f, number); break;
  }
  if (ptb_set(table) < 0) {
    put_line("PTB save error!\r\n");
    return -1;
  }
  return 0;
}

// ---- downloads ----

int cmd_usbdl(int argc, char* argv[]) {
  // Chooses the mode, the address and whether to run the result, then makes one usbdl_run call for
  // every mode. Without words the host drives the transfer with the default address.
  if (argc > 3) {
    put_line("Invalid parameter\r\n");
    return -1;
  }
  uint32_t addr = USBDL_DEFAULT_ADDR, mode = USBDL_HOST_DRIVEN;
  bool exec = false;
  if (argc >= 2 && is(argv[1], "test")) {
    if (argc == 3 && !is(argv[2], "download") && !is(argv[2], "pll")) {
      put_line("Invalid test\r\n");
      return -1;
    }
    // "usbdl test" alone means the download test.
    mode = argc == 3 && is(argv[2], "pll") ? USBDL_TEST_PLL : USBDL_TEST_DOWNLOAD;
  } else if (argc >= 2 && is(argv[1], "ext")) {
    put_line("Using external osc for USB\r\n");
    usbdl_set_external_clock();
    // Only switches the clock source and transfers nothing, so it is given before the actual
    // download command.
    return 0;
  } else if (argc >= 2 && (is(argv[1], "fwprog") || is(argv[1], "kernel"))) {
    mode = is(argv[1], "fwprog") ? USBDL_FIRMWARE : USBDL_KERNEL;
    exec = true;
  } else if (argc >= 2 && is(argv[1], "upload")) {
    mode = USBDL_UPLOAD;
  } else if (argc >= 2) {
    // The image lands above the boot loader's own megabyte, as every other download does.
    if (!bld_strtoul(argv[1], &addr) || addr < BLD_LOAD_MIN || addr > 0xc4000000u) {
      put_line("Invalid hex address\r\n");
      return -1;
    }
    mode = USBDL_ONE_IMAGE;
    // "exec" or "1" asks for the image to be run; another third word is ignored and the image is
    // just loaded.
    exec = argc == 3 && (is(argv[2], "exec") || is(argv[2], "1"));
  }
  put_line("Start transferring using USB...\r\n");
  usbdl_phy_prepare();
  // The tick stays masked only for the duration of usbdl_run. It is enabled again before the
  // result is looked at, so a failed transfer does not leave the timer off.
  vic_disable(TICK_IRQ_LINE);
  int total = usbdl_run(addr, exec, mode);
  vic_enable(TICK_IRQ_LINE);
  if (total < 0) {
    put_line("\r\ntransfer failed!\r\n");
    return -1;
  }
  put_line("\r\nSuccessfully transferred ");
  uart_putdec(uint32_t(total));
  put_line(" bytes.\r\n");
  return 0;
}

int cmd_xmdl(int argc, char* argv[]) {
  uint32_t addr = BLD_LOAD_MIN;
  // "firmware" must be the only word. It skips the address parsing and uses BLD_LOAD_MIN, which
  // needs no range check.
  bool exec = false, firmware = argc == 2 && is(argv[1], "firmware");
  if (!firmware) {
    if ((argc != 2 && argc != 3) || !bld_strtoul(argv[1], &addr)) {
      put_line("address (eg. 0xc0100000) is required\r\n");
      return -1;
    }
    if (argc == 3 && !is(argv[2], "exec")) {
      put_line("3rd argument must be exec...\r\n");
      return -1;
    }
    exec = argc == 3;
    // Also needed by the size computed below: with addr not above BLD_LOAD_MAX the room is at
    // least one byte and cannot wrap.
    if (!bld_load_range_ok(addr, addr)) {
      put_line("address out of range!\r\n");
      return -1;
    }
  }
  put_line("download to 0x");
  uart_puthex(addr);
  put_line("\r\n");
  put_line("start sending using the XMODEM protocol...\r\n");
  put_line("  press ^X to quit\r\n");
  // Nothing is written beyond the end of DRAM, whatever the sender has.
  uint32_t room = BLD_LOAD_MAX - addr + 1;
  int n = xmodem_receive(addr, room < XMDL_MAX_LEN ? room : XMDL_MAX_LEN);
  if (n < 0) {
    put_line("\r\ndownload failed!\r\n");
    return -1;
  }
  put_line("\r\nsuccessfully received ");
  uart_putdec(uint32_t(n));
  put_line(" bytes.\r\n");
  // The image is programmed from where it was received, with the received length, and the
  // programming result becomes the command's.
  if (firmware) return fw_program_memory(addr, uint32_t(n));
  // Reached only after a complete transfer; jump_to does not return.
  if (exec) jump_to(addr);
  return 0;
}

// ---- diagnostics ----

const char DIAG_HELP[] =
    "diag [command]\r\nRun diagnostic code to test various system hardware.\r\nThe available commands "
    "are:\r\n\tdiag adc  - Test ADC.\r\n\tdiag gpio - Test GPIO.\r\n\tdiag ir   - Test IR.\r\n\tdiag mem  - "
    "Test DRAM.\r\n\tdiag nand erase [end_block] - Test NAND erase.\r\n\tdiag nand read - Test NAND "
    "read.\r\n\tdiag nand prog - Test NAND prog.\r\n\tdiag nand rclm [init|late|other|all]- Reclaim nand bad "
    "blocks.\r\n\tdiag nand verify [boot|storage|all]- Test NAND read write verify.\r\n\tdiag nand part "
    "[partition|all] [times] -\r\n\t\tWhere partition is bst|bld|pri|bak|rmd|rom|dsp\r\n\t\tCheck CRC32 for "
    "every partition.\r\n\tdiag nor verify - Test NOR read write verify.\r\n";

// argc still counts "diag" and "nand", so 3 means a test without options. Test names match in
// full, and some, such as part, exist only with options.
int diag_nand(int argc, char* argv[]) {
  if (argc == 3) {
    const char* w = argv[2];
    if (is(w, "erase"))
      nand_diag_erase(0);
    else if (is(w, "read"))
      nand_diag_read();
    else if (is(w, "prog"))
      nand_diag_prog();
    else if (is(w, "verify"))
      return nand_diag_verify(NAND_DIAG_STORAGE, true);
    else
      put_line(DIAG_HELP);
    return 0;
  }
  if (argc != 4 && argc != 5) {
    put_line(DIAG_HELP);
    return 0;
  }
  const char *w = argv[2], *arg = argv[3];
  if (is(w, "verify")) {
    // -1 marks an unknown range and ends the command before the test can touch any block.
    int range = is(arg, "boot")      ? NAND_DIAG_BOOT
                : is(arg, "storage") ? NAND_DIAG_STORAGE
                : is(arg, "all")     ? NAND_DIAG_ALL
                                     : -1;
    if (range < 0) return -1;
    // ECC is used unless the fifth word is exactly "no_ecc".
    bool ecc = !(argc == 5 && is(argv[4], "no_ecc"));
    return nand_diag_verify(range, ecc);
  }
  if (is(w, "erase")) {
    uint32_t end = 0;
    if (!bld_strtoul(arg, &end)) return -1;
    nand_diag_erase(end);
  } else if (is(w, "rclm")) {
    // One bit for each class of bad block, so "all" is 1 + 2 + 4 = 7 and 0 is free to mean an
    // unknown word.
    int kinds = is(arg, "init") ? 1 : is(arg, "late") ? 2 : is(arg, "other") ? 4 : is(arg, "all") ? 7 : 0;
    if (!kinds) return -1;
    nand_diag_reclaim(kinds);
  } else if (is(w, "part") && argc == 5) {
    // The number of rounds is required here: with four words, "part" matches no branch and the
    // function returns 0 without testing.
    uint32_t rounds = 0;
    if (!bld_strtoul(argv[4], &rounds)) return -1;
    return nand_diag_part(arg, rounds);
  }
  return 0;
}

// Runs the test named by the second word. Results of the board tests are not passed on; only the
// NAND branch returns one.
int cmd_diag(int argc, char* argv[]) {
  if (argc < 2) {
    put_line(DIAG_HELP);
    return -1;
  }
  const char* w = argv[1];
  if (is(w, "adc"))
    diag_adc();
  else if (is(w, "gpio"))
    diag_gpio();
  else if (is(w, "ir"))
    diag_ir();
  else if (is(w, "mem"))
    diag_mem();
  else if (is(w, "nor")) {
    if (argc == 3 && is(argv[2], "verify")) diag_nor_verify();
  } else if (is(w, "nand"))
    return diag_nand(argc, argv);
  else {
    put_line("unrecognized diag command!\r\n");
    return -1;
  }
  return 0;
}

// ---- the records, in table order ----

#define BLD_CMD(name, help, fn) \
  bld_cmd { BLD_CMD_MAGIC, name, help, fn, nullptr }
// The order here is the order of the help list. Names are also matched by prefix, and any record
// whose name starts with the typed word counts, so a name that begins another one could no longer
// be run. The next pointers are filled in by bld_cmd_list_init.
bld_cmd g_cmds[] = {
    BLD_CMD("help",
            "help [command]\r\nGet help on [command], or a list of supported commands if a command is omitted.\r\n",
            cmd_help),
    BLD_CMD("bios", "bios\r\nLoad the PBA image from flash and boot to BIOS\r\n", cmd_bios),
    BLD_CMD("boot", "boot <param>\r\nLoad images from flash to memory and boot\r\n", cmd_boot),
    BLD_CMD("diag", DIAG_HELP, cmd_diag),
    BLD_CMD("dump",
            "dump [8|16|32] [start address] - [end address]\r\nDump memory content in either 8-bit, 16-bit, or "
            "32-bit mode\r\nfrom specified starting and ending addresses\r\n",
            cmd_dump),
    BLD_CMD("erase",
            "erase [bst|ptb|bld|pba|pri|bak|rmd|rom|dsp|\r\n              raw|stg|prf|cal|all|boot]\r\nWhere "
            "[boot] means bst, ptb, pba, pri, bak, rmd, rom ,dsp partitions.\r\n      [all]  means full "
            "chip.Erase a parition as specified\r\n",
            cmd_erase),
    BLD_CMD("nand_erase", "nand_erase [block] [blocks]\r\nForce to erase nand blocks including initial bad blocks\r\n",
            cmd_nand_erase),
    BLD_CMD("exec", "exec [address]\r\nExecute program in memory location specified by address\r\n", cmd_exec),
    BLD_CMD("netboot", "netboot <cmdline>\r\nLoad images from TFTP server to memory and boot\r\n", cmd_netboot),
    BLD_CMD("ping", "ping [addr]\r\nPING a host\r\n", cmd_ping),
    BLD_CMD("r8", "r8 [address]\r\nRead an 8-bit data from an address\r\n", cmd_r8),
    BLD_CMD("r16", "r16 [address]\r\nRead a 16-bit data from an address\r\n", cmd_r16),
    BLD_CMD("r32", "r32 [address]\r\nRead a 32-bit data from an address\r\n", cmd_r32),
    BLD_CMD("reboot", "reboot\r\nReboot the system by reseting hardware\r\n", cmd_reboot),
    BLD_CMD("reset", "reset\r\nReset terminal\r\n", cmd_reset),
    BLD_CMD("setenv",
            "setenv [param] [val]\r\nsn - Serial number\r\nauto_boot - Automatic boot\r\ncmdline - Boot "
            "parameters\r\neth_mac - MAC address\r\nlan_ip - LAN IP address\r\nlan_mask - LAN netmask "
            "address\r\nlan_gw - LAN gateway address\r\nauto_dl - Automatically try to boot over "
            "network\r\ntftpd - TFTP server address\r\npri_addr - RTOS download address\r\npri_file - RTOS file "
            "name\r\npri_comp - RTOS compressed?\r\nrmd_addr - Ramdisk download address\r\nrmd_file - Ramdisk "
            "file name\r\nrmd_comp - Ramdisk compressed?\r\ndsp_addr - DSP download address\r\ndsp_file - DSP "
            "file name\r\ndsp_comp - DSP compressed?\r\n",
            cmd_setenv),
    BLD_CMD("setmem",
            "setmem [8|16|32] [start address] - [end address] : [pattern]\r\nSet memory content with 8/16/32-bit "
            "a pattern\r\nfrom specified starting and ending addresses\r\n",
            cmd_setmem),
    BLD_CMD("show",
            "\r\nshow logo      - boot loader logo\r\nshow flash     - flash info and allocation scheme\r\nshow "
            "ptb       - flash partition table\r\nshow bb\t- show NAND bad blocks\r\nshow netboot   - netboot "
            "parameters\r\nDisplay various system properties\r\n",
            cmd_show),
    BLD_CMD("usbdl",
            "The command execute actions over USB\r\nusbdl (Perform actions controlled by Host)\r\nusbdl ADDRESS "
            "exec (Download image to target address and execute it)\r\nusbdl fwprog (Download firware and "
            "program it into flash)\r\nusbdl ext (Turn on USB external clock)\r\nusbdl kernel (Download kernel "
            "files and execute it)\r\nusbdl upload (Upload data to Host by host's request)\r\nusbdl test "
            "[download | pll] (Test download or dll power-on/off)\r\n",
            cmd_usbdl),
    BLD_CMD("w8", "w8 [address] [value]\r\nWrite an 8-bit data into an address\r\n", cmd_w8),
    BLD_CMD("w16", "w16 [address] [value]\r\nWrite a 16-bit data into an address\r\n", cmd_w16),
    BLD_CMD("w32", "w32 [address] [value]\r\nWrite a 32-bit data into an address\r\n", cmd_w32),
    BLD_CMD("xmdl",
            "xmdl [address] [exec]\r\nxmdl firmware\r\nDownload binary image to target memory address over "
            "UART\r\nusing the XMODEM protocol\r\n",
            cmd_xmdl),
};
#undef BLD_CMD

}   // namespace

// Reads decimal, or hex after a lower-case 0x with lower-case digits. Signs, blanks and trailing
// characters are refused. *out is written only on success, so a caller's initial value survives a
// bad word.
bool bld_strtoul(const char* s, uint32_t* out) {
  uint64_t v = 0;
  if (s[0] == '0' && s[1] == 'x') {
    for (s += 2; *s; s++) {
      int d = *s >= '0' && *s <= '9' ? *s - '0' : *s >= 'a' && *s <= 'f' ? *s - 'a' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + uint64_t(d);
      // Tested after every digit, so the 64-bit sum cannot overflow however long the word is:
      // 0x100000000 fails at its ninth digit.
      if (v > 0xffffffffu) return false;
    }
  } else {
    for (; *s; s++) {
      if (*s < '0' || *s > '9') return false;
      v = v * 10 + uint64_t(*s - '0');
      if (v > 0xffffffffu) return false;
    }
  }
  *out = uint32_t(v);
  return true;
}

// Ends in a carriage return without a line feed, so the next report overwrites this one.
void bld_put_progress(uint32_t n, uint32_t count) {
  put_line(" ");
  uart_putdec(n);
  put_line("/");
  uart_putdec(count);
  put_line(" (");
  // Multiplied in 64 bits, since 100 * n leaves 32 bits from n = 42949673 on. A count of 0 shows
  // 0% instead of dividing by it.
  uart_putdec(count ? uint32_t(uint64_t{100} * n / count) : 0);
  put_line("%)\t\t\r");
}

bool bld_addr_in_window(uint32_t addr) {
  // The top four bits 6 and 7 cover the peripherals, 0x60000000 to 0x7fffffff, whose last address
  // window_last returns.
  uint32_t top = addr >> 28;
  return top == 0x6 || top == 0x7 || (addr >= DRAM_BASE && addr <= BLD_LOAD_MAX);
}

// Both bounds are inclusive, so a single address is tested by passing it twice, as exec and xmdl
// do.
bool bld_load_range_ok(uint32_t first, uint32_t last) {
  return first >= BLD_LOAD_MIN && last <= BLD_LOAD_MAX && first <= last;
}

void bld_cmd_list_init() {
  constexpr size_t N = sizeof g_cmds / sizeof g_cmds[0];
  // i + 1 < N leaves out the last record, which gets its null below. Running it again gives the
  // same list.
  for (size_t i = 0; i + 1 < N; i++) g_cmds[i].next = &g_cmds[i + 1];
  g_cmds[N - 1].next = nullptr;
  g_cmd_head = &g_cmds[0];
}

void bld_cmd_exec(char* line) { bld_cmd_exec_line(line); }

// Returns the handler's result, 0 for a blank line, and a negative code when no single command
// fits. The line is cut up in place and argv points into it, so a handler must copy what has to
// outlive the caller's buffer.
int bld_cmd_exec_line(char* line) {
  if (!line || !line[0]) return 0;
  // One slot more than the word limit, for the null pointer that ends the list.
  char* argv[BLD_CMD_WORDS + 1];
  int argc = 0;
  for (char* p = line; *p; p++)
    if (*p == '\t') *p = ' ';
  // Words beyond the table's 32 are ignored.
  for (char* p = line; *p && argc < BLD_CMD_WORDS;) {
    while (*p == ' ') p++;
    // Blanks at the end of the line bring the scan here; without this test they would add an empty
    // word.
    if (!*p) break;
    argv[argc++] = p;
    while (*p && *p != ' ') p++;
    // The blank after a word becomes its terminator. At the end of the line p stays on the
    // existing NUL, so the loop condition can stop there.
    if (*p) *p++ = 0;
  }
  argv[argc] = nullptr;
  if (argc == 0) return 0;
  // Only as many characters as were typed are compared: "sh" finds show, while "set" fits both
  // setenv and setmem.
  size_t len = strlen(argv[0]);
  int matches = 0;
  const bld_cmd* found = nullptr;
  for (const bld_cmd* c = g_cmd_head; c; c = c->next) {
    // A record without its magic means the list is damaged, so the search stops before its name or
    // link is followed.
    if (c->magic != BLD_CMD_MAGIC) return -1;
    if (strncmp(c->name, argv[0], len) == 0) {
      matches++;
      found = c;
    }
  }
  // No match and several matches get the same message; an ambiguous prefix never runs the first
  // command it fits.
  if (matches != 1) {
    put_line("'");
    uart_putstr(argv[0]);
    put_line("' is not a recognized command! Type 'help' for help...\r\n");
    return -1;
  }
  // The second pass: the record found must still be on the list.
  const bld_cmd* c = g_cmd_head;
  while (c && c != found) c = c->next;
  if (!c) return -2;
  if (c->magic != BLD_CMD_MAGIC) return -3;
  return c->handler(argc, argv);
}

}   // namespace boot
