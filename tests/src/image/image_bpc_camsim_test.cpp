// "t img -bpc" on a booted camera: the grid test pattern written to the card is the map's layout (one
// bit a pixel, least significant first, 352-byte lines for the full readout), read back it replaces
// whatever the map held, and a short file leaves no half-read map behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/harness/file_bytes.h"
#include "tests/harness/host_shell.h"
#include "tests/harness/scratch_dir.h"

namespace {

std::vector<std::pair<uint32_t, uint32_t>> set_pixels(const std::vector<uint8_t>& map, uint32_t pitch) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (size_t i = 0; i < map.size(); i++)
    for (uint32_t b = 0; b < 8; b++)
      if (map[i] & (1u << b))
        out.emplace_back(static_cast<uint32_t>(i % pitch) * 8 + b, static_cast<uint32_t>(i / pitch));
  return out;
}

TEST(BpcCamsim, TheConsolesMapGoesToTheCardAndBack) {
  std::string dir = scratch_dir("bpc_camsim"), board = dir + "/b", card = board + "/sdcard.img";
  ASSERT_EQ(mkdir(board.c_str(), 0755), 0);
  ASSERT_EQ(system(("truncate -s 64M '" + card + "' && mkfs.fat -F 32 '" + card + "' >/dev/null").c_str()), 0);
  std::ofstream(dir + "/short.bin") << std::string(100, '\x01');
  ASSERT_EQ(system(("mcopy -i '" + card + "' '" + dir + "/short.bin' ::/SHORT.BIN").c_str()), 0);
  std::ofstream(dir + "/typed.txt") << "sleep 3\n"
                                       "t img -bpc test v\n"
                                       "t img -bpc wr v d:\\grid.bin\n"
                                       "t img -bpc set v 2 255\n"
                                       "t img -bpc rd v d:\\grid.bin\n"
                                       "t img -bpc wr v d:\\back.bin\n"
                                       "t img -bpc rd v d:\\short.bin\n"
                                       "t img -bpc wr v d:\\after.bin\n"
                                       "t img -bpc set v 7\n";
  std::string console = host_output(std::string(CAMSIM_PATH) + " --direct --board " + board + " --for 6 --console " +
                                    dir + "/typed.txt 2>/dev/null </dev/null");
  EXPECT_NE(console.find("Set static bad pixel mask as:0xff"), std::string::npos) << console;
  EXPECT_NE(console.find("read d:\\short.bin: 100 of 685696 bytes"), std::string::npos) << console;
  EXPECT_NE(console.find("usage: t img -bpc"), std::string::npos) << "level 7 refused";
  for (const char* f : {"GRID.BIN", "BACK.BIN", "AFTER.BIN"})
    ASSERT_EQ(system(("mcopy -o -i '" + card + "' ::/" + f + " '" + dir + "/" + f + "'").c_str()), 0) << f;
  std::vector<uint8_t> grid = file_bytes(dir + "/GRID.BIN"), back = file_bytes(dir + "/BACK.BIN"),
                       after = file_bytes(dir + "/AFTER.BIN");
  // The full readout: 2592 x 1948 in lines of ((2592 / 8) + 31) & ~31 = 352 bytes.
  ASSERT_EQ(grid.size(), 352u * 1948);
  std::vector<std::pair<uint32_t, uint32_t>> want;
  for (uint32_t y : {243u, 730u, 1217u, 1704u})
    for (uint32_t x : {324u, 972u, 1620u, 2268u}) want.emplace_back(x, y);
  std::vector<std::pair<uint32_t, uint32_t>> got = set_pixels(grid, 352);
  std::sort(got.begin(), got.end(),
            [](auto a, auto b) { return std::pair(a.second, a.first) < std::pair(b.second, b.first); });
  EXPECT_EQ(got, want);
  EXPECT_EQ(back, grid) << "the file read back replaced the filled mask";
  EXPECT_EQ(after, std::vector<uint8_t>(grid.size(), 0)) << "a short file leaves an empty map, not a mixed one";
  EXPECT_EQ(system(("fsck.fat -n '" + card + "' >/dev/null").c_str()), 0);
}

}   // namespace
