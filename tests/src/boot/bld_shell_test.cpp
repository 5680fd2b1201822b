// The boot loader's command shell on the board: lines typed at its prompt, what it prints, what it
// leaves in memory and in the partition table. Each power-on is a process of its own on one board
// directory, as a power cycle is; the loader is entered directly (the bootstrap's work is the boot
// chain's test).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "board_program.h"
#include "board_dram.h"
#include "chips/nand_chip.h"
#include "expect_in_order.h"
#include "hostio.h"
#include "io.h"
#include "sim.h"
#include "soc/gpio.h"
#include "soc/spi.h"
#include "src/boot/bld/hal.h"
#include "src/boot/bld/spi.h"
#include "bld_board.h"
#include "tests/harness/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

// The SPI driver from a program of its own: its checks, the divider, and frames through the
// controller as the model saw them, all reported on the console.
void spi_probe_main(uint32_t, uint32_t, uint32_t) {
  using namespace boot;
  uart_init();
  spi_config(8, 0, 0xf, 1000000);
  spi_config(0, 9, 0xf, 1000000);
  spi_config(1, 5, 0xf, 1000000);
  static const uint16_t FRAMES[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 0xabcd};
  int r = spi_write(1, FRAMES, 3);
  uart_putstr(r == -1 ? "microwire odd refused\r\n" : "microwire odd taken\r\n");
  spi_config(0, 3, 0xf, int32_t(rct_get_apb_freq() / 7));
  uart_putstr("baud ");
  uart_putdec(g_spi_cfg[0].baud);
  uart_putstr("\r\n");
  spi_model_clear_frames();
  r = spi_write(0, FRAMES, 20);
  const std::vector<spi_frame_record>& sent = spi_model_frames();
  bool same = sent.size() == 20;
  for (size_t i = 0; same && i < 20; i++) same = sent[i].channel == 0 && sent[i].tx == FRAMES[i] && sent[i].bits == 16;
  uart_putstr(r == 0 && same ? "write 20 frames ok\r\n" : "write 20 frames wrong\r\n");
  uint16_t rx[4] = {};
  r = spi_write_read(0, FRAMES, rx, 2, 4);
  // Nothing drives the input line on chip select 0: every frame reads all ones.
  uart_putstr(r == 0 && rx[0] == 0xffff && rx[3] == 0xffff ? "write-read ok\r\n" : "write-read wrong\r\n");
  uart_drain();
  cpu_halt("the SPI probe has finished");
}
BOARD_PROGRAM(spi_probe, spi_probe_main);

// The hardware layer's smaller entries from a program of their own: a software input read through
// gpio_get as the board drives it, the USB PHY's suspend bit, the IR receiver's dividers, the fault
// blink's waits, and words joined to fit their field.
void hal_probe_main(uint32_t, uint32_t, uint32_t) {
  using namespace boot;
  uart_init();
  gpio_init();
  gpio_set_input(70);
  gpio_model_set_input(70, true);
  int high = gpio_get(70);
  gpio_model_set_input(70, false);
  int low = gpio_get(70);
  uart_putstr(high == 1 && low == 0 && !gpio_model_is_output(70) ? "input ok\r\n" : "input wrong\r\n");
  rct_usb_phy_suspend();
  uint32_t suspended = readl(0x70170088u) & 0x20u;
  rct_usb_phy_resume();
  uart_putstr(suspended && !(readl(0x70170088u) & 0x20u) ? "phy ok\r\n" : "phy wrong\r\n");
  rct_ir_clock();
  uart_putstr((readl(0x70170044u) & 0xffffu) == 0x800 && readl(0x7017003cu) == 1 ? "ir ok\r\n" : "ir wrong\r\n");
  dcache_clean_all();
  dcache_flush_all();
  icache_invalidate_range(0xc0100000u, 64);
  sim_time_t t0 = sim_now();
  board_fault_blink(2);
  sim_time_t two = sim_now() - t0;
  t0 = sim_now();
  board_fault_blink(0);
  sim_time_t none = sim_now() - t0;
  uart_putstr(two > 4 * none && none > 0 ? "blink ok\r\n" : "blink wrong\r\n");
  static char words_a[] = "quvoot", words_b[] = "console=tty0", words_c[] = "x";
  char* const words[] = {words_a, words_b, words_c};
  struct {
    uint32_t size;
    int count;
    const char* want;
  } joins[] = {{64, 3, "quvoot console=tty0 x"},
               {10, 3, "quvoot co"},
               {7, 2, "quvoot"},
               {8, 2, "quvoot "},
               {1, 3, ""},
               {64, 0, ""}};
  for (auto& j : joins) {
    char out[64];
    memset(out, '#', sizeof out);
    bld_join_words(out, j.size, j.count, words);
    bool ok = strcmp(out, j.want) == 0 && (j.size == sizeof out || out[j.size] == '#');
    uart_putstr(ok ? "join ok\r\n" : "join wrong\r\n");
  }
  uart_drain();
  cpu_halt("the hardware-layer probe has finished");
}
BOARD_PROGRAM(hal_probe, hal_probe_main);

class BldShell : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = scratch_dir("bld_shell"); }
  std::string dir_;
};

TEST_F(BldShell, HelpListsTheCommandsAndPrefixesFindThem) {
  std::string out = power_on(dir_, 3, "help\rh dump\rr 1\rre\rxyz\rhe\r");
  expect_in_order(out, {"quvoot> ",
                        "The following commands are supported:\r\n"
                        "help\tbios\tboot\tdiag\t\r\n"
                        "dump\terase\tnand_erase\texec\t\r\n"
                        "netboot\tping\tr8\tr16\t\r\n"
                        "r32\treboot\treset\tsetenv\t\r\n"
                        "setmem\tshow\tusbdl\tw8\t\r\n"
                        "w16\tw32\txmdl\t\r\n"
                        "Use 'help' to get help on a specific command\r\n",
                        "Help for 'dump':\r\nUsage: dump [8|16|32] [start address] - [end address]\r\n",
                        "'r' is not a recognized command! Type 'help' for help...\r\n",
                        "'re' is not a recognized command! Type 'help' for help...\r\n",
                        "'xyz' is not a recognized command! Type 'help' for help...\r\n",
                        "The following commands are supported:\r\n"});
}

// Each line and what it must print; the memory commands' ranges included, those that nothing answers
// in and the boot loader's own megabyte.
TEST_F(BldShell, CommandsCheckTheirWordsAndRanges) {
  struct line_case {
    const char* line;
    const char* text;
  };
  const line_case CASES[] = {
      {"dump 32 0xc0000000", "0xc0000000 de ad be ef \r\n"},
      {"dump\t8\t0xc0000002  -  0xc0000003", "0xc0000002 be ef \r\n"},
      {"dump 16 0xc0000000 - 0xc0000013",
       "0xc0000000 de ad be ef 00 00 00 00 00 00 00 00 00 00 00 00 \r\n0xc0000010 00 00 00 00 \r\n"},
      {"dump 64 0xc0000000", "2nd argument be [8|16|32]!\r\n"},
      {"dump 32 0xc00g", "invalid start sddress!\r\n"},
      {"dump 32 0x10000000", "start address out of range!\r\n"},
      {"dump 32 0xc8000000", "start address out of range!\r\n"},
      {"dump 32 0xc7fffff0 - 0xc8000000", "end address out of range!\r\n"},
      {"dump 32 0xc0000010 - 0xc0000000", "end address must be larger than start address\r\n"},
      {"dump 32 0xc0000000 + 0xc0000010", "syntax error!\r\n"},
      {"dump 32", "Type 'help dump' for help\r\n"},
      {"setmem 8 0xc0100000 - 0xc0100002 : 0xab", "quvoot> "},
      {"setmem 8 0xc0100003 - 0xc0100003 : 0x1ff", "quvoot> "},
      {"setmem 32 0xc0100004 - 0xc0100007 : 0x11223344", "quvoot> "},
      {"dump 8 0xc0100000 - 0xc0100007", "0xc0100000 ab ab ab 00 44 33 22 11 \r\n"},
      {"setmem 32 0xc0000000 - 0xc0000010 : 1", "start address out of range!\r\n"},
      {"setmem 8 0xc7fffff0 - 0xc8000000 : 1", "end address out of range!\r\n"},
      {"setmem 8 0xc0100000 - 0xc0100010 ; 1", "syntax error!\r\n"},
      {"setmem 8 0xc0100000 - 0xc0100010 : x", "invalid pattern!\r\n"},
      {"setmem 8 0xc0100000", "Type 'help setmem' for help\r\n"},
      {"w32 0xc0100010 0xcafef00d", "quvoot> "},
      {"r32 0xc0100010", "0xc0100010  :  0xcafef00d\r\n"},
      {"r16 0xc0100010", "0xc0100010  :  0xf00d\r\n"},
      {"r8 0xc0000001", "0xc0000001  :  0xad\r\n"},
      {"r32 0xcc000000", "address out of range!\r\n"},
      {"r32 0xc7fffffe", "address out of range!\r\n"},
      {"r32 0xc01000zz", "invalid address!\r\n"},
      {"w32 0xc0000100 1", "address out of range!\r\n"},
      {"w8 0xc0100000 0x100", "value out of range!\r\n"},
      {"w8 0xc010000g 1", "incorrect address!\r\n"},
      {"w16 0xc0100000 0x1g", "incorrect value!\r\n"},
      {"w32 0xc0100000", "Type 'help w32' for help\r\n"},
      {"exec", "address (eg. 0xc0100000) is required\r\n"},
      {"exec 0xc8000000", "address out of range!\r\n"},
      {"exec 0xc0000000", "address out of range!\r\n"},
      {"xmdl 0xc0000000", "address out of range!\r\n"},
      {"xmdl 0xc8000000", "address out of range!\r\n"},
      {"xmdl 0xc0100000 run", "3rd argument must be exec...\r\n"},
      {"usbdl 0xc0000000", "Invalid hex address\r\n"},
      {"usbdl 0xc4000004", "Invalid hex address\r\n"},
      {"usbdl test foo", "Invalid test\r\n"},
      {"usbdl 0xc0100000 exec now", "Invalid parameter\r\n"},
      {"usbdl ext", "Using external osc for USB\r\n"},
      {"reboot now", "reboot does not accept arguments\r\n"},
      {"reset now", "reset does not accept arguments\r\n"},
      {"erase", "partition needs to be specified!\r\n"},
      {"erase foo", "parition name not recognized!\r\n"},
      {"ping 1.2.3", "IP addr error!\r\n"},
      {"ping 1.2.3.256", "IP addr error!\r\n"},
      {"ping", "Type 'help ping' for help\r\n"},
      {"show", "requires an argument!\r\n"},
      {"show foo", "show 'foo' is not recognized...\r\n"},
      {"show flash",
       "RCT configured to NAND mode\r\nmain size: 2048\r\npages per block: 64\r\n"
       "BST partition blocks: 0 - 1\r\nBLD partition blocks: 5 - 17\r\n"},
      {"show bb", "\r\nNo bad blocks\r\n"},
      {"setenv", "Type 'help setenv' for help\r\n"},
      {"setenv sn", "Type 'help setenv' for help\r\n"},
      {"setenv lan_ip 10.0.0", "IP addr error!\r\n"},
      {"setenv eth_mac 0:1:2:3:4", "hwaddr error!\r\n"},
      {"diag", "diag [command]\r\n"},
      {"diag foo", "unrecognized diag command!\r\n"},
      {"diag nor verify", "NOR disabled!\r\n"},
  };
  std::string typed;
  std::vector<std::string> texts;
  for (const line_case& c : CASES) {
    typed += std::string(c.line) + "\r";
    texts.push_back(std::string(c.line) + "\r\n");   // the echo: each text is looked for after its line
    texts.push_back(c.text);
  }
  std::string out = power_on(dir_, 20, typed, [] {
    static const uint8_t WORD[4] = {0xde, 0xad, 0xbe, 0xef};
    memcpy(dram_ptr(0xc0000000u), WORD, 4);
    memset(dram_ptr(0xc0000004u), 0, 16);
  });
  expect_in_order(out, texts);
  // Every line was answered: the last prompt stands after the last command's output.
  EXPECT_GE(out.rfind("quvoot> "), out.rfind("NOR disabled!"));
}

TEST_F(BldShell, SetenvKeepsTheRecordAcrossAReset) {
  std::string out = power_on(dir_, 5,
                             "setenv cmdline console=ttyS0   quiet\tinit=/linuxrc\rsetenv auto_boot yes\r"
                             "setenv sn CAM-0042\rsetenv eth_mac 00:1A:2b:3:04:5\rsetenv lan_ip 10.1.2.3\r"
                             "setenv tftpd 10.1.2.1\rsetenv pri_addr 0xc0100000\rsetenv pri_file main.bin\r"
                             "setenv pri_comp 1\rsetenv pri_addr 12z\r");
  EXPECT_NE(out.find("incorrect value!\r\n"), std::string::npos) << out;
  out = power_on(dir_, 5, "show ptb\rshow netboot\r");
  expect_in_order(out, {"show ptb\r\n", "S/N: CAM-0042\r\nusbdl_mode: 0\r\nauto_boot: 0\r\n",
                        "cmdline: \"console=ttyS0 quiet init=/linuxrc\"\r\n", "eth_mac: 00:1a:2b:03:04:05\r\n",
                        "lan_ip: 10.1.2.3\r\nlan_mask: 0.0.0.0\r\nlan_gw: 0.0.0.0\r\nauto_dl: 0\r\n"
                        "tftpd: 10.1.2.1\r\npri_addr: 0xc0100000\r\npri_file: main.bin\r\npri_comp: 1\r\n"});
}

TEST_F(BldShell, NetbootRefusesAnIncompleteRecord) {
  std::string out = power_on(dir_, 5,
                             "netboot\rsetenv eth_mac 2:0:0:0:0:1\rnetboot\rsetenv lan_ip 10.0.0.2\rnetboot\r"
                             "setenv lan_mask 255.255.255.0\rnetboot\r");
  expect_in_order(out, {"netboot parameter 'eth_mac' is invalid!\r\n", "failed! ...\r\n",
                        "netboot parameter 'lan_ip' is invalid!\r\n", "netboot parameter 'lan_mask' is invalid!\r\n",
                        "netboot parameter 'tftpd' is invalid!\r\n", "failed! ...\r\n"});
}

// Escape or Ctrl-C while "dump" or "setmem" runs over a large range stops it (the whole DRAM would take
// hours to dump on the console); the keys typed ahead of the next lines do not, and still make them.
TEST_F(BldShell, EscapeOrCtrlCStopsALongDumpOrFill) {
  std::string out = power_on(dir_, 10,
                             "dump 8 0xc0100000 - 0xc7ffffff\r\x1b"
                             "setmem 32 0xc0100000 - 0xc7fffffc : 0x1\r\x03"
                             "r8 0xc0100000\rr8 0xc7000000\rdump 8 0xc0100000 - 0xc010001f\r");
  expect_in_order(out,
                  {"dump 8 0xc0100000 - 0xc7ffffff\r\n0xc0100000 00 00 ", "quvoot> ",
                   "setmem 32 0xc0100000 - 0xc7fffffc : 0x1\r\n", "quvoot> ", "0xc0100000  :  0x01\r\n",
                   "0xc7000000  :  0x00\r\n", "0xc0100000 01 00 00 00 ", "\r\n0xc0100010 01 00 00 00 ", "quvoot> "});
  EXPECT_EQ(out.find("0xc0100100 "), std::string::npos) << out.substr(0, 2000);
}

// "usbdl" with no host on the bus would wait for ever with the tick masked: Escape or Ctrl-C on the
// console gives the run up as a failed transfer. The terminal's line feed after the command's carriage
// return does not, and reaches the prompt as an empty line.
TEST_F(BldShell, EscapeOrCtrlCGivesUpADownloadNoHostServes) {
  for (const char* key : {"\x1b", "\x03"}) {
    SCOPED_TRACE(int(key[0]));
    std::string out = power_on(dir_, 5, std::string("usbdl\r\n") + key + "show logo\r");
    expect_in_order(out, {"Start transferring using USB...\r\n", "entering usb_task\r\n", "\r\ntransfer failed!\r\n",
                          "quvoot> \r\nquvoot> ", "show logo\r\n", "quvoot> "});
    EXPECT_EQ(out.find("Successfully"), std::string::npos) << out;
  }
}

// A stuck bit of the DRAM array, seen through the bus as the processor stores and loads: the test
// stops at the first region holding it.
TEST_F(BldShell, DiagMemFindsAStuckWord) {
  std::string out = power_on(dir_, 30, "diag mem\r", [] { dram_inject_stuck_bits(0xc0200404u, 1u << 9, 0); });
  expect_in_order(out, {"running memory test ...\r\n", "region 0xc0000000 - 0xc00fffff skipped\r\n",
                        "testing 0xc0100000 - 0xc01fffff ... done\r\n",
                        "testing 0xc0200000 - 0xc02fffff ... \r\nmemory failure at 0xc0200000!\r\n", "quvoot> "});
  EXPECT_EQ(out.find("testing 0xc0300000"), std::string::npos);
}

// Factory-bad blocks are shown and counted; a block that cannot be programmed fails its round and
// is counted too.
TEST_F(BldShell, DiagNandVerifyCountsBadBlocks) {
  std::ofstream(dir_ + "/nand.cfg") << "chip = HY27UF082G2B\nfactory_bad = 3 70\n";
  std::string out = power_on(dir_, 30, "diag nand verify boot\r", [] { nand_chip_fail_block(9, true, false); });
  expect_in_order(out,
                  {"running nand stress test ...\r\npress any key to terminate!\r\n", "\r\nnand_prog_block failed\r\n",
                   "\r\nfailed at block 9\r\n", "\r\ntotal bad blocks: 3\r\n", "\r\ndone!\r\n", "quvoot> "});
}

// A bit of block 60 that the flash reads flipped: the sweep with the controller's ECC reads it corrected
// and passes the block; with no_ecc the data come back as they lie and the block fails its compare.
TEST_F(BldShell, DiagNandVerifyWithoutEccSeesTheBitTheEccCorrects) {
  std::ofstream(dir_ + "/nand.cfg") << "chip = HY27UF082G2B\n";
  std::string out = power_on(dir_, 60, "diag nand verify boot\rdiag nand verify boot no_ecc\r",
                             [] { nand_chip_flip(60 * 64 + 5, 100, 3, 1000); });
  expect_in_order(out, {"running nand stress test ...\r\n", "\r\ntotal bad blocks: 0\r\n", "\r\ndone!\r\n",
                        "running nand stress test ...\r\n", "\r\nnand verify data error count 1",
                        "\r\nfailed at block 60\r\n", "\r\ntotal bad blocks: 1\r\n", "\r\ndone!\r\n", "quvoot> "});
}

TEST_F(BldShell, HardwareLayerEntriesDoWhatTheyName) {
  std::string out = power_on(dir_, 5, "", {}, "hal_probe");
  expect_in_order(out, {"input ok\r\n", "phy ok\r\n", "ir ok\r\n", "blink ok\r\n"});
  size_t joins = 0;
  for (size_t at = 0; (at = out.find("join ok\r\n", at)) != std::string::npos; at++) joins++;
  EXPECT_EQ(joins, 6u) << out;
}

TEST_F(BldShell, SpiDriverChecksItsArgumentsAndMovesFrames) {
  std::string out = power_on(dir_, 2, "", {}, "spi_probe");
  expect_in_order(out, {"Invalid SPI ID!\r\n", "Invalid SPI Mode!\r\n", "Invalid size!\r\nmicrowire odd refused\r\n",
                        "baud 8\r\n", "write 20 frames ok\r\n", "write-read ok\r\n"});
}

}   // namespace
