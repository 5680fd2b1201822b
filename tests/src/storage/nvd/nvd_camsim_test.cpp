// The data objects on the whole camera under camsim: a calibration file on the card saved as an object
// at the console, the camera powered off, and on the next run of the same board directory the object
// loaded back into another file; md5sum and mtools judge it, fsck.fat the card.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/harness/file_bytes.h"
#include "tests/harness/host_shell.h"
#include "tests/harness/scratch_dir.h"

namespace {

TEST(NvdCamsim, AnObjectSavedAtTheConsoleIsThereAfterAPowerCycle) {
  std::string dir = scratch_dir("nvd_camsim");
  std::string board = dir + "/b";
  ASSERT_EQ(mkdir(board.c_str(), 0755), 0);
  std::string card = board + "/sdcard.img";
  ASSERT_EQ(system(("truncate -s 64M " + card + " && mkfs.fat -F 16 " + card + " >/dev/null").c_str()), 0);
  ASSERT_TRUE(write_noise(dir + "/cal.bin", 2048, 2048));
  ASSERT_EQ(system(("MTOOLS_SKIP_CHECK=1 mcopy -i " + card + " " + dir + "/cal.bin ::/cal.bin").c_str()), 0);
  std::string camsim = std::string(CAMSIM_PATH) + " --direct --board " + board + " --for 25 --console ";
  // The card is ready once the recorder's preview has come (on the first power-on the blank NAND
  // drive is formatted first). The start-up has made the calibration blocks (objects 0-3, object 3
  // of 2048 bytes): the object saved keeps that size, or the next start-up would rebuild it.
  std::ofstream(dir + "/first.txt")
      << "t app wait 16 ready\nnvd save calib 3 d:\\cal.bin\nnvd stat calib\npoweroff yes\n";
  std::string first = host_shell(camsim + dir + "/first.txt </dev/null");
  EXPECT_TRUE(has(first, "number of objects sotred: 4\r\n")) << first;
  EXPECT_TRUE(has(first, "<object ID 3>\r\nobject data size:        2048\r\n")) << first;
  EXPECT_FALSE(has(first, "failed (")) << first;

  std::ofstream(dir + "/second.txt") << "t app wait 16\nnvd load calib 3 d:\\back.bin\nnftl status cal\npoweroff yes\n";
  std::string second = host_shell(camsim + dir + "/second.txt </dev/null");
  EXPECT_FALSE(has(second, "failed (")) << second;
  EXPECT_TRUE(has(second, "name: \t\t\tnftl_cal\r\nstart_ichunk_block: ")) << second;
  std::string want = host_shell("md5sum < " + dir + "/cal.bin").substr(0, 32);
  std::string got = host_shell("MTOOLS_SKIP_CHECK=1 mtype -i " + card + " ::/back.bin | md5sum").substr(0, 32);
  EXPECT_EQ(got, want);
  std::string fsck = host_shell("fsck.fat -n " + card + "; echo status $?");
  EXPECT_TRUE(has(fsck, "status 0")) << fsck;
}

}   // namespace
