// The storage test commands on the whole camera under camsim: typed at the console shell of the
// booted system with a card image made by mkfs.fat in the board directory; mtools and fsck.fat judge
// what they leave on the card.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/harness/host_shell.h"
#include "tests/harness/scratch_dir.h"

namespace {

// Boots the camera on a new board with a FAT16 card (its image in *card), types the lines and gives
// the console's output after the given simulated seconds.
std::string typed_at_console(const std::string& name, const std::string& lines, int seconds, std::string* card) {
  std::string dir = scratch_dir(name);
  std::string board = dir + "/b";
  EXPECT_EQ(mkdir(board.c_str(), 0755), 0);
  *card = board + "/sdcard.img";
  EXPECT_EQ(system(("truncate -s 64M " + *card + " && mkfs.fat -F 16 " + *card + " >/dev/null").c_str()), 0);
  std::ofstream(dir + "/typed.txt") << lines;
  return host_shell(std::string(CAMSIM_PATH) + " --direct --board " + board + " --for " + std::to_string(seconds) +
                    " --console " + dir + "/typed.txt </dev/null");
}

TEST(CamsimTcmds, StorageTestCommandsAtTheCamerasConsole) {
  std::string card;
  // The card is ready about two seconds after power-on (debounce and settle time).
  std::string out = typed_at_console("tcmds_camsim",
                                     "sleep 3\nt\nt fioprf_lgfvrfy d 0x10000 0x40000\nt sd test_mode\n"
                                     "t sd parse bs sd1\nt sd normal_mode\n",
                                     12, &card);
  EXPECT_TRUE(has(out,
                  "\tfast_ecn\r\n\tchk_low_spd\r\n\tfioffs_thruput\r\n\tfioffs_uc\r\n\tfioffs_randvrfy\r\n"
                  "\tfioprf_lgfvrfy\r\n\tfioprf_randvrfy\r\n\tfioprf_thruput\r\n\tsd\r\n"))
      << out;
  EXPECT_TRUE(has(out, "bs: 0x10000    fs: 0x40000\r\n")) << out;
  EXPECT_TRUE(has(out, "test_fioprf_lgfvrfy succeed\r\n")) << out;
  EXPECT_TRUE(has(out, "suspended task NAME=stktask_func ID=")) << out;
  EXPECT_TRUE(has(out, "read BS from sector 0... \r\n\r\nJump Command:\t\teb\r\nCreate SYS ID:\t\tmkfs.fat")) << out;
  EXPECT_TRUE(has(out, "File System type:\tFAT16   \r\n")) << out;
  EXPECT_TRUE(has(out, "resumed task NAME=stktask_func ID=")) << out;
  std::string dirlist = host_shell("MTOOLS_SKIP_CHECK=1 mdir -i " + card + " ::/test");
  EXPECT_TRUE(has(dirlist, "262144")) << dirlist;
  EXPECT_TRUE(has(dirlist, "test_lgfvrfy.bin")) << dirlist;
  std::string fsck = host_shell("fsck.fat -n " + card + "; echo status $?");
  EXPECT_TRUE(has(fsck, "status 0")) << fsck;
  EXPECT_FALSE(has(fsck, "Reclaimed") || has(fsck, "wrong")) << fsck;
}

// A number word of firmfl gen or romfs load that is not wholly a number is refused with the usage:
// read by its leading digits "1x" wrote a firmware file and "0xc200O000" named another address.
TEST(CamsimTcmds, FirmwareAndRomNumberWordsMustBeWhollyNumbers) {
  std::string card;
  std::string out = typed_at_console(
      "numbers_camsim", "sleep 3\nfirmfl gen 1x pri d:\\fw.bin\nromfs load x.pcm 0xc200O000\nromfs save d 0 1k\n", 8,
      &card);
  EXPECT_TRUE(has(out, "[number of partition] [bst] [bld] [pri]")) << out;
  EXPECT_TRUE(has(out, "Usage: ls - list ROMFS files\r\n")) << out;
  EXPECT_FALSE(has(out, "load failed")) << out;
  size_t first = out.find("Usage: ls - list ROMFS files");
  EXPECT_NE(out.find("Usage: ls - list ROMFS files", first + 1), std::string::npos) << "save refused too: " << out;
  std::string dirlist = host_shell("MTOOLS_SKIP_CHECK=1 mdir -i " + card + " ::/ 2>&1");
  EXPECT_FALSE(has(dirlist, "fw       bin")) << dirlist;
}

}   // namespace
