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

TEST(CamsimTcmds, StorageTestCommandsAtTheCamerasConsole) {
  std::string dir = scratch_dir("tcmds_camsim");
  std::string board = dir + "/b";
  ASSERT_EQ(mkdir(board.c_str(), 0755), 0);
  std::string card = board + "/sdcard.img";
  ASSERT_EQ(system(("truncate -s 64M " + card + " && mkfs.fat -F 16 " + card + " >/dev/null").c_str()), 0);
  // The card is ready about two seconds after power-on (debounce and settle time).
  std::ofstream(dir + "/typed.txt") << "sleep 3\nt\nt fioprf_lgfvrfy d 0x10000 0x40000\nt sd test_mode\n"
                                       "t sd parse bs sd1\nt sd normal_mode\n";
  std::string out = host_shell(std::string(CAMSIM_PATH) + " --direct --board " + board + " --for 12 --console " + dir +
                               "/typed.txt </dev/null");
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

}   // namespace
