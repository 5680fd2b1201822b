// The digital-zoom scan on the whole camera under camsim, by a table of cards (lists made with printf
// and mcopy): one step a boot, the list's position and results read back with mtype and od, the end
// without a further reboot; the status-file list, a status file already there left alone; both lists
// present; a list longer than the table refused. A step whose capture hangs on a stalled DSP: the
// watchdog resets the board, the next boot marks that step hung and finishes the scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/harness/host_shell.h"
#include "tests/harness/scratch_dir.h"

namespace {

struct scan_case {
  const char* name;
  const char* files;   // printf FORMAT > NAME pairs, ';'-joined shell commands run in the card's directory
  int resets;          // boards resets the run makes
  const char* printed;
  const char* list;       // the list file read back, od's hex bytes
  const char* list_hex;   // its bytes afterwards
  const char* card_dir;   // what mdir must show of the status files ("" none)
};

const scan_case CASES[] = {
    {"three steps, one a boot", "printf '\\003\\000\\020\\040\\000\\021\\041\\000\\022\\042\\000' > dzscan.bin", 3,
     "---------------------Ddzoom scan end-------------------------", "dzscan.bin", " 03 03 10 20 01 11 21 01 12 22 01",
     ""},
    {"status files, one kept",
     "printf '\\002\\000\\020\\040\\000\\021\\041\\000' > dzscanc.bin; printf keep > cur_status_17_33.bin", 2,
     "Ddzoom scan existed steps to be started", "dzscanc.bin", " 02 02 10 20 01 11 21 01",
     "cur_status_16_32.bin 65|cur_status_17_33.bin 4|"},
    {"both lists: the fresh one wins",
     "printf '\\001\\000\\020\\040\\000' > dzscan.bin; printf '\\001\\000\\021\\041\\000' > dzscanc.bin", 1,
     "Ddzoom scan to be started", "dzscanc.bin", " 01 00 11 21 00", ""},
    {"97 steps refused", "printf '\\141\\000\\020\\040\\000' > dzscan.bin", 0, "refused: 97 steps, at most 96",
     "dzscan.bin", " 61 00 10 20 00", ""},
};

TEST(DzscanCamsim, OneStepABootByATableOfCards) {
  for (const scan_case& c : CASES) {
    SCOPED_TRACE(c.name);
    std::string dir = scratch_dir("dzscan_camsim");
    std::string card = dir + "/board/sdcard.img";
    ASSERT_EQ(system(("mkdir -p '" + dir + "/board' '" + dir + "/files' && truncate -s 64M '" + card +
                      "' && mkfs.fat -F 32 '" + card + "' >/dev/null && cd '" + dir + "/files' && " + c.files +
                      " && MTOOLS_SKIP_CHECK=1 mcopy -i '" + card + "' * ::/")
                         .c_str()),
              0);
    std::ofstream(dir + "/typed.txt") << "sleep 10\nt app hmi 0xfffeff03\n";
    std::string out = host_shell(std::string(CAMSIM_PATH) + " --board '" + dir + "/board' --for " +
                                 std::to_string(20 + 9 * (c.resets + 1)) + " --debug-print --console '" + dir +
                                 "/typed.txt' </dev/null 2>&1 | tr -d '\\000'");
    EXPECT_TRUE(has(out, "app 43 (DZSCAN) starts")) << out;
    EXPECT_TRUE(has(out, c.printed)) << out;
    size_t resets = 0;
    for (size_t at = out.find("camsim: board reset"); at != std::string::npos;
         at = out.find("camsim: board reset", at + 1))
      resets++;
    EXPECT_EQ(resets, static_cast<size_t>(c.resets)) << out;
    EXPECT_EQ(host_output("MTOOLS_SKIP_CHECK=1 mtype -i '" + card + "' ::/" + c.list + " | od -An -tx1 | tr -d '\\n'"),
              c.list_hex);
    std::string status = host_output("MTOOLS_SKIP_CHECK=1 mdir -a -i '" + card +
                                     "' ::/ | awk '/cur_status_/ {print $NF \" \" $3}' | sort | tr '\\n' '|'");
    EXPECT_EQ(status, c.card_dir);
  }
}

// One list entry, input mode 1 with a table of three zoom steps of the test's own; the DSP stalls in step 1's
// video-capture stage (the "after" lines wait, in order, at each boot: step 1 is tested only at the first). The
// watchdog resets the board; at the next boot the scan marks step 1 hung (11), tests step 2 whole (13), ends and the
// list entry passes; the third boot finds the list done. The zoom walks the file's records; each step records a
// movie at its zoom.
TEST(DzscanCamsim, AStageTheStalledDspHangsEndsInAWatchdogResetAndIsMarkedHungAtTheNextBoot) {
  std::string dir = scratch_dir("dzscan_hang_camsim");
  std::string card = dir + "/board/sdcard.img";
  ASSERT_EQ(system(("mkdir -p '" + dir + "/board' '" + dir + "/files' && truncate -s 64M '" + card +
                    "' && mkfs.fat -F 32 '" + card + "' >/dev/null && cd '" + dir +
                    "/files' && printf '\\001\\000\\001\\000\\000' > dzscan.bin && printf "
                    "'\\003\\000\\000\\000\\000\\000\\000' > status_1_0.bin")
                       .c_str()),
            0);
  // The zoom records (26 bytes: zoom x 1000, width, height, x, y, the pipeline bytes (Bayer pattern 1),
  // a spare, binning, a spare, the readout column): crops of the 1080p readout (column 2, 1920 x 1084),
  // narrower than the sensor's own steps so the capture windows show whose table the zoom walked.
  const uint16_t steps[3][5] = {{1000, 1920, 1080, 0, 4}, {1250, 1536, 864, 192, 110}, {1500, 1280, 720, 320, 182}};
  std::ofstream table(dir + "/files/table_1_0.bin", std::ios::binary);
  for (const auto& st : steps) {
    uint8_t rec[26] = {};
    for (int i = 0; i < 5; i++)
      rec[2 * i] = static_cast<uint8_t>(st[i]), rec[2 * i + 1] = static_cast<uint8_t>(st[i] >> 8);
    rec[10] = 1;   // the Bayer pattern
    rec[25] = 2;   // the column
    table.write(reinterpret_cast<const char*>(rec), sizeof rec);
  }
  table.close();
  ASSERT_EQ(system(("MTOOLS_SKIP_CHECK=1 mcopy -i '" + card + "' '" + dir + "/files/'* ::/").c_str()), 0);
  std::ofstream(dir + "/typed.txt") << "sleep 10\nt app hmi 0xfffeff03\n";
  std::ofstream(dir + "/events.txt") << "after Testing step 1\nafter TESTING_RECORD_PASS\n+0.5 dsp stall\n";
  std::string out = host_shell(std::string(CAMSIM_PATH) + " --board '" + dir + "/board' --for 62 --boots 3 " +
                               "--debug-print --console '" + dir + "/typed.txt' --events '" + dir +
                               "/events.txt' </dev/null 2>&1 | tr -d '\\000'");
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) n++;
    return n;
  };
  EXPECT_EQ(count("camsim: board reset (watchdog)"), 1u) << out;
  EXPECT_EQ(count("camsim: board reset (reset)"), 1u) << "the list entry's reboot";
  EXPECT_EQ(count("####Dzoom scan test done"), 1u);
  EXPECT_TRUE(has(out, "Ddzoom scan end"));
  EXPECT_TRUE(has(out, "dzoom step 1: capture window 192 110 1536x864")) << "the file's step 1";
  EXPECT_TRUE(has(out, "dzoom step 2: capture window 320 182 1280x720")) << "the file's step 2";
  auto card_hex = [&](const char* name) {
    return host_output("MTOOLS_SKIP_CHECK=1 mtype -i '" + card + "' ::/" + name + " | od -An -tx1 | tr -d '\\n'");
  };
  EXPECT_EQ(card_hex("status_1_0.bin"), " 03 00 03 00 0d 0b 0d") << "step 0 assumed, 1 hung in its capture, 2 passed";
  EXPECT_EQ(card_hex("dzscan.bin"), " 01 01 01 00 02");
  std::string header = host_output("MTOOLS_SKIP_CHECK=1 mtype -i '" + card + "' ::/table_1_0.h");
  EXPECT_EQ(header.substr(0, 6), "\t1,\t11") << header;
  EXPECT_NE(header.find("\n\t2,\t13,"), std::string::npos) << header;
  // Then the video set-up the scan ran under: its 27 lines, the window and zoom of the last step.
  EXPECT_EQ(std::count(header.begin(), header.end(), '\n'), 2 + 27) << header;
  for (const char* line :
       {"\nInput format:", "\nvidcap_w:1920\nvidcap_h:1080\n", "\ninput_center_x:960\n", "\ninput_center_y:542\n",
        "\nzoom_factor_x:1500\n", "\nbit_resolution:10\n", "\nvin_decimation_frame_rate:"})
    EXPECT_NE(header.find(line), std::string::npos) << line << header;
  EXPECT_EQ(host_output("MTOOLS_SKIP_CHECK=1 mdir -b -i '" + card + "' ::/ | grep -ci dz_scan_stat"), "1\n");
  // Each step records at its zoom (the A/V sync watched) and rests the chip; a step starts without the
  // recordings before it, so the card keeps step 2's movie alone, which ffprobe reads.
  EXPECT_EQ(count("AVoffsync num:0, sec:1"), 2u) << "step 1 at the first boot, step 2 at the second";
  EXPECT_EQ(count("Cooling chip for 1 secs, sec:0"), 1u) << "step 2's (step 1 hung before its rest)";
  EXPECT_EQ(host_output("MTOOLS_SKIP_CHECK=1 mdir -/ -b -i '" + card + "' ::/DCIM | grep -ci '\\.MOV$'"), "1\n");
  const std::string movie = dir + "/step2.mov";
  ASSERT_EQ(
      system(("MTOOLS_SKIP_CHECK=1 mcopy -o -i '" + card + "' ::/DCIM/100MEDIA/FILE0002.MOV '" + movie + "'").c_str()),
      0)
      << "step 1's FILE0001 went at step 2's start";
  EXPECT_EQ(
      host_output("ffprobe -v error -select_streams v -show_entries stream=codec_name,width,height -of csv=p=0 '" +
                  movie + "'"),
      "h264,1920,1080\n");
  EXPECT_EQ(system(("fsck.fat -n '" + card + "' >/dev/null").c_str()), 0);
}

}   // namespace
