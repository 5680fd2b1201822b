// "t img -bpc" on a booted camera: the grid test pattern written to the card is the map's layout (one
// bit a pixel, least significant first, 352-byte lines for the full readout), read back it replaces
// whatever the map held, and a short file leaves no half-read map behind. A detection, by the console
// or by the calibration script, finds the sensor's defects and the DSP replaces exactly those.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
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
  // Once the recorder's preview has come: the sensor's readout the maps are taken for is set by then.
  std::ofstream(dir + "/typed.txt") << "t app wait 16 ready\n"
                                       "t img -bpc test v\n"
                                       "t img -bpc wr v d:\\grid.bin\n"
                                       "t img -bpc set v 2 255\n"
                                       "t img -bpc rd v d:\\grid.bin\n"
                                       "t img -bpc wr v d:\\back.bin\n"
                                       "t img -bpc rd v d:\\short.bin\n"
                                       "t img -bpc wr v d:\\after.bin\n"
                                       "t img -bpc set v 7\n";
  std::string console = host_output(std::string(CAMSIM_PATH) + " --direct --board " + board + " --console " + dir +
                                    "/typed.txt 2>/dev/null </dev/null");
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

// The raw picture the console took before the correction (RAW.RAW), the verification's after it and
// its coordinate file, from the card: the defects are what the uncorrected picture shows at full
// scale or at black; the verification file must list exactly those, and the corrected picture mark
// exactly those (bit 15) with values of their neighbours.
void expect_exactly_the_defects_replaced(const std::string& dir, const std::string& card, const std::string& console) {
  ASSERT_NE(console.find("raw: "), std::string::npos) << console;
  ASSERT_NE(console.find("verify"), std::string::npos) << console;
  ASSERT_EQ(system(("mcopy -o -i '" + card + "' ::/RAW.RAW ::/BPC_COORD_VIDEO.TXT '" + dir + "'").c_str()), 0);
  // The raw picture's size is the video's as the camera chose it: "raw: A B C, WxH, ...".
  unsigned w = 0, h = 0;
  size_t at = console.find(", ", console.find("raw: "));
  ASSERT_EQ(sscanf(console.c_str() + at, ", %ux%u", &w, &h), 2) << console;
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  ASSERT_EQ(system(("mcopy -o -i '" + card + "' ::/bpc_video_" + size + ".raw '" + dir + "/after.raw'").c_str()), 0);
  EXPECT_EQ(system(("ffmpeg -v error -f rawvideo -pix_fmt bayer_bggr16le -s " + size + " -i '" + dir +
                    "/RAW.RAW' -frames:v 1 -y '" + dir + "/raw.png'")
                       .c_str()),
            0)
      << "ffmpeg reads the raw picture";
  std::vector<uint8_t> before = file_bytes(dir + "/RAW.RAW"), after = file_bytes(dir + "/after.raw");
  ASSERT_EQ(before.size(), size_t{w} * h * 2);
  ASSERT_EQ(after.size(), before.size());
  auto sample = [](const std::vector<uint8_t>& b, size_t i) {
    return static_cast<uint16_t>(b[2 * i] | b[2 * i + 1] << 8);
  };
  std::string defects;
  size_t n = 0, marked_elsewhere = 0, still_bad = 0;
  for (size_t i = 0; i < size_t{w} * h; i++) {
    uint16_t v = sample(before, i), a = sample(after, i);
    bool defect = v >= 1023 || v <= 16;
    if (defect) {
      char line[32];
      snprintf(line, sizeof line, "%4zu,%4zu\n", i % w, i / w);
      defects += line;
      n++;
      uint16_t r = a & 0x3ff;
      if (!(a & 0x8000) || r >= 1023 || r <= 16) still_bad++;
    } else if (a & 0x8000) {
      marked_elsewhere++;
    }
  }
  EXPECT_GE(n, 10u) << "the card's window holds some of the 40";
  std::vector<uint8_t> coords = file_bytes(dir + "/BPC_COORD_VIDEO.TXT");
  EXPECT_EQ(std::string(coords.begin(), coords.end()), defects + "count=" + std::to_string(n));
  EXPECT_EQ(still_bad, 0u) << "every defect replaced and marked";
  EXPECT_EQ(marked_elsewhere, 0u);
  EXPECT_EQ(system(("fsck.fat -n '" + card + "' >/dev/null").c_str()), 0);
}

std::string blank_card(const std::string& dir) {
  std::string board = dir + "/b", card = board + "/sdcard.img";
  EXPECT_EQ(mkdir(board.c_str(), 0755), 0);
  EXPECT_EQ(system(("truncate -s 64M '" + card + "' && mkfs.fat -F 32 '" + card + "' >/dev/null").c_str()), 0);
  std::ofstream(dir + "/events.txt") << "0 sensor defects 40\n0 scene flat\n";
  return card;
}

// The sensor's defects on a flat grey card: found by a bright and a dark detection, replaced by the DSP
// once the correction is on.
TEST(BpcCamsim, ADetectionFindsTheSensorsDefectsAndTheDspReplacesThem) {
  std::string dir = scratch_dir("bpc_detect_camsim"), card = blank_card(dir);
  std::ofstream(dir + "/typed.txt") << "t app wait 16 ready\n"
                                       "t rec raw\n"
                                       "t img -bpc run v 0 3 100 0 30\n"
                                       "t img -bpc run v 1 3 100 0 30\n"
                                       "t img -bpc set v 3\n"
                                       "sleep 1\n"
                                       "t img -bpc verify v\n";
  std::string console = host_output(std::string(CAMSIM_PATH) + " --direct --board " + dir + "/b --for 14 --console " +
                                    dir + "/typed.txt --events " + dir + "/events.txt 2>/dev/null </dev/null");
  expect_exactly_the_defects_replaced(dir, card, console);
}

// The production line's bad-pixel calibration (a script on the card) stores the maps with the
// calibration data; after a restart the start-up hands them to the image pipeline, the switch to the
// video mode unpacks them, and the DSP replaces the defects without a new detection (from the start: the
// picture the defects are judged on is taken with the correction switched off).
TEST(BpcCamsim, TheCalibratedMapsOutliveARestart) {
  std::string dir = scratch_dir("bpc_restart_camsim"), card = blank_card(dir);
  // The bright pixels on an empty map, then the dark ones added to the stored map.
  std::ofstream(dir + "/br.cal") << "cal badpixel 0 500 500 1 1 3 0\n";
  std::ofstream(dir + "/dk.cal") << "cal badpixel 1 500 500 1 0 3 0\n";
  ASSERT_EQ(system(("mcopy -i '" + card + "' '" + dir + "/br.cal' '" + dir + "/dk.cal' ::/").c_str()), 0);
  std::ofstream(dir + "/typed.txt") << "t app wait 16 ready\n"
                                       "t cal run d:\\br.cal now\n"
                                       "t cal run d:\\dk.cal now\n"
                                       "t cal status badpixel\n"
                                       "reset\n"
                                       "t app wait 16 ready\n"
                                       "t img -bpc set v 0\n"
                                       "t rec raw\n"
                                       "t img -bpc set v 3\n"
                                       "sleep 1\n"
                                       "t img -bpc verify v\n";
  const std::string log = host_shell(std::string(CAMSIM_PATH) + " --direct --board " + dir +
                                     "/b --boots 2 --for 30 --debug-print --console " + dir + "/typed.txt --events " +
                                     dir + "/events.txt </dev/null"),
                    console = without_debug_prints(log);
  ASSERT_NE(console.find("cal: OK:badpixel calibration:"), std::string::npos) << console;
  EXPECT_NE(console.find("badpixel device  28 version 2 status 0x06"), std::string::npos) << "bright and dark";
  const size_t second_boot = console.find("reset");
  ASSERT_NE(second_boot, std::string::npos);
  ASSERT_NE(log.find("packed badpixel mask: page:0 count:"), std::string::npos) << log;
  // The second start detects nothing: what the DSP replaces is the stored map's.
  EXPECT_EQ(log.find("Bad pixel detection", log.find("a:\\> reset")), std::string::npos);
  expect_exactly_the_defects_replaced(dir, card, console.substr(second_boot));
}

}   // namespace
