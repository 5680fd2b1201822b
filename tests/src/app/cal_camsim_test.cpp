// The calibration script on the whole camera under camsim: a card with cal.txt (made by mkfs.fat and
// mcopy) inserted while the recorder runs starts the countdown, whose screenshots step from the two to
// the one; the reset runs at its end, tesseract reads its message line, and the console then finds the
// calibration blocks and the status block stored.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/harness/host_shell.h"
#include "tests/harness/scratch_dir.h"

namespace {

// The panel's bottom line (where the message line is drawn): its white text as black on white,
// enlarged three times, read by tesseract, the spaces left out.
std::string message_line(const std::string& dir, const std::string& shot) {
  host_output(
      "/usr/bin/python3 -c \"from PIL import Image\n"
      "b=Image.open('" +
      shot +
      "').convert('L').crop((0,198,320,228)).point(lambda v: 0 if v>200 else 255)\n"
      "b.resize((b.width*3,b.height*3),Image.NEAREST).save('" +
      dir + "/line.png')\"");
  std::string read = host_output("OMP_THREAD_LIMIT=1 tesseract '" + dir + "/line.png' - --psm 7 2>/dev/null");
  std::string out;
  for (char c : read)
    if (c != ' ' && c != '\n' && c != '\f') out += c;
  return out;
}

// The mean grey of a rectangle of a screenshot.
int mean_grey(const std::string& shot, int x, int y, int w, int h) {
  std::string v = host_output(
      "/usr/bin/python3 -c \"from PIL import Image, ImageStat\n"
      "print(int(ImageStat.Stat(Image.open('" +
      shot + "').convert('L').crop((" + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(x + w) +
      "," + std::to_string(y + h) + "))).mean[0]))\"");
  return atoi(v.c_str());
}

// A fresh card holding cal.txt with the script's text, and a board directory beside it; the card's path,
// "" when the card could not be made.
std::string card_with_script(const std::string& dir, const std::string& script) {
  std::string card = dir + "/cal.img";
  std::ofstream(dir + "/cal.txt", std::ios::binary) << script;
  int rc = system(("mkdir -p '" + dir + "/board' && truncate -s 64M '" + card + "' && mkfs.fat -F 32 '" + card +
                   "' >/dev/null && MTOOLS_SKIP_CHECK=1 mcopy -i '" + card + "' '" + dir + "/cal.txt' ::/cal.txt")
                      .c_str());
  return rc == 0 ? card : "";
}

TEST(CalCamsim, AScriptOnAnInsertedCardCountsDownAndShowsItsResult) {
  std::string dir = scratch_dir("cal_camsim");
  std::string card = card_with_script(dir, "// the gyro back to its defaults\r\ncal reset gyro\r\n");
  ASSERT_NE(card, "");
  // The countdown's second ticks fall anywhere in the second after the script was parsed: two shows
  // from 1-2 s to 3-4 s after it, one from 3-4 s to 5-6 s, the result from 6-7 s.
  std::ofstream(dir + "/events.txt") << "after app 16 (Recorder) starts\n2 card_insert 0 " << card
                                     << "\nafter [CAL]execute sys command:0xf1(reset)\n2.5 screenshot lcd two\n"
                                        "4.5 screenshot lcd one\n7.8 screenshot lcd done\n";
  std::ofstream(dir + "/typed.txt") << "sleep 19\nt cal status gyro\nnvd stat calib\n";
  std::string out = host_shell(std::string(CAMSIM_PATH) + " --board '" + dir +
                               "/board' --for 30 --debug-print --events '" + dir + "/events.txt' --screenshot-dir '" +
                               dir + "' --console '" + dir + "/typed.txt' </dev/null 2>&1 | tr -d '\\000'");
  ASSERT_TRUE(has(out, "[CAL]execute sys command:0xf1(reset)")) << out;
  EXPECT_TRUE(has(out, "[CAL]save calib ID:2 size:4096")) << out;
  EXPECT_TRUE(has(out, "Calibration site reset is finished")) << out;
  // The frame (navy) with the two, then the one in the same place: the digit's box differs.
  std::string two = dir + "/two.png", one = dir + "/one.png";
  EXPECT_LT(mean_grey(two, 112, 56, 8, 8), 60) << "the frame's navy";
  // (Dark digits in a white box: the one leaves more of it white.)
  int digit_two = mean_grey(two, 140, 112, 40, 40), digit_one = mean_grey(one, 140, 112, 40, 40);
  EXPECT_GT(digit_one - digit_two, 8) << digit_two << " " << digit_one;
  EXPECT_EQ(message_line(dir, dir + "/done.png"), "[RESET]gyro");
  EXPECT_TRUE(has(out, " 2 gyro     device   0 version 1 status 0x00 enable 1 size    256")) << out;
  EXPECT_TRUE(has(out, "number of objects sotred: 4")) << out;
}

// The menu's texts: white on the navy frame and the yellow bar, read as black on white, enlarged three
// times (the lines joined by spaces).
std::string menu_text(const std::string& dir, const std::string& shot) {
  host_output(
      "/usr/bin/python3 -c \"from PIL import Image\n"
      "b=Image.open('" +
      shot +
      "').convert('L').crop((30,25,290,215)).point(lambda v: 0 if v>240 else 255)\n"
      "b.resize((b.width*3,b.height*3),Image.NEAREST).save('" +
      dir + "/menu.png')\"");
  std::string read = host_output("OMP_THREAD_LIMIT=1 tesseract '" + dir + "/menu.png' - --psm 6 2>/dev/null");
  for (char& c : read)
    if (c == '\n' || c == '\f') c = ' ';
  return read;
}

// Factory mode on the panel: key 2 held two seconds opens it (D:\CAL\ver.cal is on the card); the first
// key brings the menu in, UP on the first entry selects the last on the second page (its fourth slot
// hidden), DOWN goes back to the first, and the board's OK runs its script (D:\CAL\br_bpix.cal, here with
// a mode the site refuses) through the countdown; after it the remote's menu key brings the menu back and,
// again, leaves for the recorder (the panel's mode key is the main loop's, which leaves factory mode alone).
TEST(CalCamsim, FactoryModeRunsTheChosenEntrysScriptAndLeavesForTheRecorder) {
  std::string dir = scratch_dir("factory_camsim");
  std::string card = card_with_script(dir, "// nothing here: the factory menu runs its own scripts\r\n");
  ASSERT_NE(card, "");
  std::ofstream(dir + "/ver.cal") << "1\n";
  std::ofstream(dir + "/br_bpix.cal") << "cal badpixel 3 500 500 1 1 3 0\r\n";
  ASSERT_EQ(system(("MTOOLS_SKIP_CHECK=1 mmd -i '" + card + "' ::/CAL && MTOOLS_SKIP_CHECK=1 mcopy -i '" + card +
                    "' '" + dir + "/ver.cal' '" + dir + "/br_bpix.cal' ::/CAL/")
                       .c_str()),
            0);
  std::ofstream(dir + "/events.txt") << "after app 16 (Recorder) starts\n2 card_insert 0 " << card
                                     << "\n3 key 2 2500\nafter factory_start\n0.5 screenshot lcd first\n"
                                        "0.8 key 3 200\n1.4 key 2 200\n1.9 screenshot lcd last\n2.2 key 3 200\n"
                                        "2.7 key 17 200\nafter Calibration site badpixel is finished\n"
                                        "0.5 screenshot lcd done\n1.0 ir nec 0 0x09\n1.6 ir nec 0 0x09\n";
  std::string out =
      host_shell(std::string(CAMSIM_PATH) + " --board '" + dir + "/board' --for 28 --debug-print --events '" + dir +
                 "/events.txt' --screenshot-dir '" + dir + "' </dev/null 2>&1 | tr -d '\\000'");
  ASSERT_TRUE(has(out, "factory_start")) << out;
  const std::string first = menu_text(dir, dir + "/first.png"), last = menu_text(dir, dir + "/last.png");
  for (const char* t : {"BRIGHT BAD PIXEL", "DARK BAD PIXEL", "HIGH TEMP WB", "LOW TEMP WB"})
    EXPECT_TRUE(has(first, t)) << t << ": " << first;
  for (const char* t : {"LENS SHADING", "FIX FOCUS", "AUTO FOCUS"}) EXPECT_TRUE(has(last, t)) << t << ": " << last;
  EXPECT_FALSE(has(last, "WB")) << last;
  EXPECT_TRUE(has(out, "CAL_ID=6")) << out;
  EXPECT_TRUE(has(out, "[CAL]execute cal site:7(badpixel)")) << out;
  EXPECT_EQ(message_line(dir, dir + "/done.png").substr(0, 23), "NG:badpixelcalibration:") << "the line is wider "
                                                                                              "than the panel";
  EXPECT_TRUE(has(out, "factory_stop")) << out;
}

// The black level by gain on a capped lens whose black rises 2 levels (8 in 12-bit terms) every 6 dB: the
// site measures -64 .. -96 at 0 .. 24 dB in both pipelines, within its threshold of 40 of the nominal
// -64, fills the upper entries as its table gives and stores them.
TEST(CalCamsim, TheBlackLevelOfACappedLensIsMeasuredAtEachGainAndStored) {
  std::string dir = scratch_dir("cal_blc_camsim");
  std::string card = card_with_script(dir, "cal blc 40\r\n");
  ASSERT_NE(card, "");
  std::ofstream(dir + "/events.txt") << "0 scene dark\n0 sensor black_slope 2\nafter app 16 (Recorder) starts\n"
                                        "2 card_insert 0 "
                                     << card << "\n";
  std::ofstream(dir + "/typed.txt") << "sleep 34\nt cal status blc\n";
  std::string out =
      host_shell(std::string(CAMSIM_PATH) + " --board '" + dir + "/board' --for 37 --debug-print --events '" + dir +
                 "/events.txt' --console '" + dir + "/typed.txt' </dev/null 2>&1 | tr -d '\\000'");
  ASSERT_TRUE(has(out, "[CAL]execute cal site:10(blc)")) << out;
  EXPECT_TRUE(has(out, "[OK]BLC Calibration")) << out;
  EXPECT_TRUE(has(out, "video: -64\t-72\t-80\t-88\t-96\t-96\t-96\t-96\t-96\t-64")) << out;
  EXPECT_TRUE(has(out, "still: -64\t-72\t-80\t-88\t-96\t-96\t-96\t-96\t-72\t-64")) << out;
  EXPECT_TRUE(has(out, "[CAL]save calib ID:4 size:2048")) << out;
  EXPECT_TRUE(has(out, "10 blc      device   0 version 2 status 0x01")) << out;
}

}   // namespace
