// Browsing by date as a user meets it: camsim with its clock a little before midnight records a clip
// in 10 s split parts whose first file runs over midnight (created on the 17th, written last on the
// 18th), then one after midnight, and the console walks the dates;
// the date files on the card are read back with mtools.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/harness/scratch_dir.h"

namespace {

// The console's NULs (the terminal's padding) and carriage returns dropped.
std::string output_of(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " | tr -d '\\000\\r'").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

std::vector<int32_t> card_ids(const std::string& card, const std::string& dir, const std::string& name) {
  std::string to = dir + "/" + name;
  if (system(("mcopy -n -i '" + card + "' ::/MISC/D/" + name + " '" + to + "' 2>/dev/null").c_str()) != 0) return {};
  std::ifstream in(to, std::ios::binary);
  std::vector<int32_t> ids;
  uint8_t b[4];
  while (in.read(reinterpret_cast<char*>(b), 4))
    ids.push_back(int32_t(b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24));
  return ids;
}

constexpr int32_t id_of(int folder, int file) { return int32_t(0x40000000u | uint32_t(folder) << 17 | uint32_t(file)); }

TEST(DcfDateCamsim, AClipOverMidnightIsFiledUnderTheDayItBegan) {
  std::string dir = scratch_dir("dcf_date_camsim");
  std::string board = dir + "/b", card = board + "/sdcard.img";
  ASSERT_EQ(mkdir(board.c_str(), 0755), 0);
  ASSERT_EQ(system(("truncate -s 64M '" + card + "' && mkfs.fat -F 32 '" + card + "' >/dev/null").c_str()), 0);
  // The walk once the two recordings are made, and again after date sorting is built anew from a
  // scan of the card.
  std::ofstream(dir + "/typed.txt")
      << "t app wait 16 ready\nt dmf datesort on\nt rec start 240 split 10 mode 3\nsleep 40\n"
         "t rec stop\nt rec start 240\nsleep 3\nt rec stop\nt dmf date\n"
         "t dmf datesort off\nt dmf datesort on\nt dmf date\nt dmf date last\n"
         "t dmf date next\n"
         // A playlist of the two clips, the first of five parts.
         "t plist create\nt plist open 1\nt plist add D:\\DCIM\\100MEDIA\\FILE0001.MP4\n"
         "t plist add D:\\DCIM\\100MEDIA\\FILE0002.MP4\n"
         "t plist mark D:\\DCIM\\100MEDIA\\FILE0001.MP4 0 90000\n"
         "t plist title Night drive\nt plist move 1 0\nt plist list\n";
  std::string out = output_of(std::string(CAMSIM_PATH) + " --direct --board " + board +
                              " --rtc 2026-12-17T23:59:50 --for 75 --console " + dir + "/typed.txt 2>&1 </dev/null");
  const std::string walk =
      "2 dates\n"
      "date 2026-12-17: 1 files\n"
      "  D:\\DCIM\\100MEDIA\\FILE0001.MP4\n"
      "date 2026-12-18: 1 files\n"
      "  D:\\DCIM\\100MEDIA\\FILE0002.MP4\n";
  size_t first = out.find(walk);
  ASSERT_NE(first, std::string::npos) << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
  EXPECT_NE(out.find(walk, first + walk.size()), std::string::npos) << "the same after the rescan";
  EXPECT_NE(out.find("t dmf date last\ndate 2026-12-18: 1 files\n"), std::string::npos);
  EXPECT_NE(out.find("t dmf date next\nno such date\n"), std::string::npos) << "no date after the last";
  // 2026-12-17 and -18 are the date codes 23953 and 23954; the clip over midnight has four parts
  // and one id.
  std::string list = output_of("mdir -b -i '" + card + "' ::/MISC/D");
  EXPECT_EQ(list, "::/MISC/D/23953.DBX\n::/MISC/D/23954.DBX\n");
  EXPECT_EQ(card_ids(card, dir, "23953.DBX"), (std::vector<int32_t>{id_of(100, 1)}));
  EXPECT_EQ(card_ids(card, dir, "23954.DBX"), (std::vector<int32_t>{id_of(100, 2)}));
  EXPECT_NE(output_of("mdir -b -i '" + card + "' ::/DCIM/100MEDIA").find("FI030001.MP4"), std::string::npos)
      << "the first clip was recorded in four parts";
  // Its entry's write date is the next day: the day it ended.
  EXPECT_NE(output_of("mdir -i '" + card + "' ::/DCIM/100MEDIA/FILE0001.MP4").find("2026-12-18"), std::string::npos);
  // The playlist: made from the recorded clips (their format read by the movie demuxer), retitled,
  // its clips moved; its text as iconv shows it.
  EXPECT_NE(out.find("t plist list\n1 playlists\n  D:\\MISC\\pList0001.pls \"Night drive\"\nopen playlist: 3 marks\n"
                     "  mark 0: D:\\DCIM\\100MEDIA\\FILE0002.MP4\n  mark 1: D:\\DCIM\\100MEDIA\\FILE0001.MP4\n"
                     "  mark 2: D:\\DCIM\\100MEDIA\\FILE0001.MP4\n"),
            std::string::npos)
      << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  std::string text = output_of("mcopy -n -i '" + card + "' ::/MISC/pList0001.pls - | iconv -f UTF-16LE -t UTF-8");
  EXPECT_EQ(text.substr(0, 13), "#Night drive|");
  EXPECT_NE(text.find("|01|DCIM\\100MEDIA\\FILE0001.MP4|0005|"), std::string::npos) << text;
  EXPECT_NE(text.find("|0002|0000|00000000|00|0000|00015f90|00|"), std::string::npos)
      << "FILE0001's marks: 0 and 90000";
  EXPECT_EQ(output_of("mdir -b -i '" + card + "' ::/MISC"), "::/MISC/pList0001.pls\n") << "no temporary file beside it";
  EXPECT_EQ(system(("fsck.fat -n '" + card + "' >/dev/null 2>&1").c_str()), 0);
}

}   // namespace
