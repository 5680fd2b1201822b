// dsputil over a FAT card image at d:: DSP log files captured from the print layer and printed back,
// the microcode header, the debug-level call of an absent DSP interface. Files are made and judged
// by mtools.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fat_image.h"
#include "io.h"
#include "shell_fixture.h"
#include "src/system/printk.h"
#include "storage_bench.h"

namespace {

// Exercises the dsputil shell command end to end. on_card builds a FAT12 card image, copies host
// files onto it and leaves the command lines in g_lines; storage_run then executes run_lines,
// which runs them in order and collects the results in g_got. The two globals carry the data
// because run_lines takes no arguments. Tests match status and printed text to the lines by index,
// and the capture tests also read the card back with mtools. Log files are built byte by byte from
// record, so each expected text can be worked out from a sequence number.
std::vector<std::string> g_lines;
std::vector<line_result> g_got;

// One environment serves all the lines, so a later line sees what an earlier one left behind; the
// openlog and closelog test depends on that.
void run_lines() {
  attach_card();
  g_term = fake_terminal{};
  quvsh_env* env = make_console_env();
  strcpy(env->cwd, "d:\\");
  for (const std::string& l : g_lines) g_got.push_back(shell_run_line(env, l));
}

// Runs the lines on a card holding 'files' (name -> bytes); what each printed is in g_got.
void on_card(const std::vector<std::pair<std::string, std::string>>& files, const std::vector<std::string>& lines) {
  g_card.disk = make_image(2048, "-F 12");
  std::string dir = scratch_dir();
  for (const auto& [name, bytes] : files) {
    std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
    mtools_put(g_card.disk, dir + "/" + name, name);
  }
  g_lines = lines;
  // run_lines only appends, so results left from an earlier call would shift every index the tests
  // use.
  g_got.clear();
  ASSERT_TRUE(storage_run(run_lines));
  ASSERT_EQ(g_got.size(), lines.size());
}

// Writes the low byte first whatever the host's byte order: 0x00020003 becomes the bytes 03 00 02
// 00.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// A DSP log record: sequence number, segment, format address and one argument.
std::string record(uint32_t seq, uint8_t segment, uint32_t format, uint32_t arg) {
  // The parts add up to 32 bytes: 4 for the sequence number, 1 segment, 3 zero, 4 format address,
  // 4 argument and 16 zero. The capture test compares a file with these bytes, so the layout has
  // to stay equal to that of dsp_log_record.
  std::string r = le32(seq) + std::string(1, static_cast<char>(segment)) + std::string(3, '\0') + le32(format) +
                  le32(arg) + std::string(16, '\0');
  return r;
}

// Records seq first..first+n-1, each pointing at the code image's text at offset 0x10.
std::string log_file(uint32_t first, uint32_t n) {
  std::string s;
  // The argument repeats the sequence number, which makes the text predictable: record 150 prints
  // "frame 150".
  for (uint32_t i = 0; i < n; i++) s += record(first + i, 0, 0xf0000010u, first + i);
  return s;
}

// A code image whose text at offset 0x10 is a DSP format.
std::string code_image() {
  std::string s(0x10, 'x');
  // A std::string made from a literal leaves out the terminator, so the NUL that ends the format
  // in the image is added by hand.
  s += std::string("frame %d\n") + '\0';
  return s;
}

const char* const LIST =
    "valid commands are:\r\n\topenlog\r\n\tcloselog\r\n\tdisp_all\r\n\tstat\r\n\tdisplay\r\n\tver\r\n\tset_debug\r\n";
const char* const SET_DEBUG_USAGE =
    "Usage: set_debug <module> <debug level>\r\n\twhere <module> is\r\n\t\t0:ALL, 1:ENCODER, 2:DECODER, 3:IDSP, "
    "4:VOUT, 5:API\r\n\tand <debug level> is\r\n\t\t0: OFF, 1: NORMAL, 2: VERBOSE, 3: DEBUG\r\n";
const char* const DISPLAY_USAGE =
    "usage: display [filename] [start sequence] [number of sequence] [codefile] [memdfile]\r\n";

struct line_case {
  const char* line;
  int status;
  std::string printed;
};

TEST(Dsputil, SubCommandsAndTheirArgumentErrors) {
  // For set_debug the status tells which check failed: -1 the word count, -2 the module, -3 the
  // level, -4 a well-formed call with no DSP interface to take it. Module 6 and level 4 are the
  // first values past their ranges. Numbers must be whole words, so "1O" (with a letter O), "2x"
  // and "+1" are refused. Sub-command names are matched by case ("Stat" is unknown), while module
  // and level names are not. display takes both image files or neither.
  const std::vector<line_case> cases = {
      {"dsputil", -1, LIST},
      {"dsputil foo", -2, LIST},
      {"dsputil Stat x", -2, LIST},
      {"dsputil openlog", -1, "usage: openlog [filename]\r\n"},
      {"dsputil closelog x", -1, "usage: closelog\r\n"},
      {"dsputil closelog", -1, ""},
      {"dsputil stat", -1, "usage: stat [filename]\r\n"},
      {"dsputil display a 1", -1, DISPLAY_USAGE},
      {"dsputil display a 1 2 b", -1, DISPLAY_USAGE},
      {"dsputil display a 1O 2", -1, DISPLAY_USAGE},
      {"dsputil display a 1 2x", -1, DISPLAY_USAGE},
      {"dsputil disp_all", -1, "usage: disp_all [filename] [codefile] [memdfile]\r\n"},
      {"dsputil ver", -1, "usage: ver [filename]\r\n"},
      {"dsputil ver d:\\none.bin", -1, "ff_fopen d:\\none.bin failed!\r\n"},
      {"dsputil set_debug 1", -1, SET_DEBUG_USAGE},
      {"dsputil set_debug 6 1", -2, SET_DEBUG_USAGE},
      {"dsputil set_debug bogus 1", -2, SET_DEBUG_USAGE},
      {"dsputil set_debug 1 4", -3, SET_DEBUG_USAGE},
      {"dsputil set_debug 1x 1", -2, SET_DEBUG_USAGE},
      {"dsputil set_debug 1 +1", -3, SET_DEBUG_USAGE},
      {"dsputil set_debug ENCODER Verbose", -4, "symbol not supported (IAV absent)!\r\n"},
      {"dsputil set_debug 0 off", -4, "symbol not supported (IAV absent)!\r\n"},
  };
  std::vector<std::string> lines;
  for (const line_case& c : cases) lines.push_back(c.line);
  on_card({}, lines);
  for (size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ(g_got[i].status, cases[i].status) << cases[i].line;
    EXPECT_EQ(g_got[i].out, cases[i].printed) << cases[i].line;
  }
}

TEST(Dsputil, StatCountsTheRecordsOfAFile) {
  // 100 records from sequence 100 end at 100 + 100 - 1 = 199.
  on_card({{"log.bin", log_file(100, 100)}}, {"dsputil stat d:\\log.bin", "dsputil stat d:\\none.bin"});
  EXPECT_EQ(g_got[0].status, 0);
  EXPECT_EQ(g_got[0].out, "Total sequence number: 100\r\nFirst sequence number: 100\r\nLast sequence number : 199\r\n");
  // A file that cannot be opened still gives status 0 here; the failure shows only in the first
  // printed line and the zero counts.
  EXPECT_EQ(g_got[1].status, 0);
  EXPECT_EQ(g_got[1].out,
            "ff_fopen d:\\none.bin failed!\r\nTotal sequence number: 0\r\nFirst sequence number: 0\r\n"
            "Last sequence number : 0\r\n");
}

TEST(Dsputil, DisplayPrintsRecordsFromAStartSequence) {
  // The file covers 100 to 199, so a start of 50 lies before it, 150 with a count of 2 gives 150
  // and 151, and 198 with a count of 5 finds only two records.
  on_card({{"log.bin", log_file(100, 100)}, {"code.bin", code_image()}},
          {"dsputil display d:\\log.bin 50 10", "dsputil display d:\\log.bin 150 2 d:\\code.bin d:\\code.bin",
           "dsputil display d:\\log.bin 198 5", "dsputil display d:\\none.bin 1 1"});
  EXPECT_EQ(g_got[0].status, -1);
  EXPECT_EQ(g_got[0].out, "The start sequence is less then the first sequence in file!\r\n");
  EXPECT_EQ(g_got[1].status, 0);
  EXPECT_EQ(g_got[1].out, "[code::150] frame 150\r\n[code::151] frame 151\r\n");
  // Without image files named (and no DSP booted) the texts cannot be found.
  EXPECT_EQ(g_got[2].status, -3) << "the file ends after two of the five";
  // The line breaks of the other outputs come from the format text itself, so records whose text
  // is not found run together.
  EXPECT_EQ(g_got[2].out, "[code::198] ???[code::199] ???");
  EXPECT_EQ(g_got[3].status, -1);
  EXPECT_EQ(g_got[3].out, "ff_fopen d:\\none.bin failed!\r\n");
}

TEST(Dsputil, DispAllPrintsEveryRecordWithTheImages) {
  std::string code;
  on_card({{"log.bin", log_file(7, 3)}, {"code.bin", code_image()}},
          {"dsputil disp_all d:\\log.bin d:\\code.bin", "dsputil disp_all d:\\log.bin d:\\missing.bin",
           "dsputil disp_all d:\\empty.bin"});
  EXPECT_EQ(g_got[0].status, 0);
  EXPECT_EQ(g_got[0].out, "[code::7] frame 7\r\n[code::8] frame 8\r\n[code::9] frame 9\r\n");
  EXPECT_EQ(g_got[1].status, -1);
  // "usage: " is 7 characters long and "display" another 7, so the replacement turns the display
  // usage into that of disp_all.
  EXPECT_EQ(g_got[1].out,
            "dsputil_load_file d:\\missing.bin failed!\r\n\r\n" + std::string(DISPLAY_USAGE).replace(7, 7, "disp_all"));
  // No empty.bin is put on the card, so this line names a missing file.
  EXPECT_EQ(g_got[2].status, -1);
}

TEST(Dsputil, ATooLargeImageFileIsRefused) {
  std::string big(0xb9c00 + 1, 'x');   // one byte more than the code image's room
  on_card({{"log.bin", log_file(1, 1)}, {"big.bin", big}}, {"dsputil display d:\\log.bin 1 1 d:\\big.bin d:\\big.bin"});
  EXPECT_EQ(g_got[0].status, -1);
  EXPECT_EQ(g_got[0].out, "dsputil_load_file d:\\big.bin failed!\r\n\r\n" + std::string(DISPLAY_USAGE));
}

TEST(Dsputil, VerReadsTheMicrocodeHeader) {
  // After 32 bytes come the version word, high half 2 and low half 3 for "2.3", and the date word
  // with the year in the upper 16 bits, then a byte each for month and day. The 34 bytes of
  // short.bin end inside the version word.
  std::string ucode = std::string(32, '\0') + le32(0x00020003u) + le32((2013u << 16) | (8u << 8) | 5u) + "rest";
  on_card({{"ucode.bin", ucode}, {"short.bin", std::string(34, '\0')}},
          {"dsputil ver d:\\ucode.bin", "dsputil ver d:\\short.bin"});
  // Success is 4 for this sub-command, not 0.
  EXPECT_EQ(g_got[0].status, 4);
  EXPECT_EQ(g_got[0].out, "version:2.3\r\r\ndate   :2013/8/5\r\r\n");
  EXPECT_EQ(g_got[1].status, -1) << "a short file is no success";
  EXPECT_EQ(g_got[1].out, "ver: d:\\short.bin has no microcode header\r\n");
}

// The DSP writes records into the print layer's log ring; the capture file holds exactly them.
void dsp_writes_records() {
  ring_printf_level(0, "start");
  auto* ring = static_cast<dsp_log_record*>(dram_ptr(0xc0080000u));
  // These values must match the record() calls in the capture test: sequence 1 to 3, arguments 10
  // to 12. Members left out of the braces are zero, like the padding that record writes.
  for (uint32_t i = 0; i < 3; i++) ring[i] = dsp_log_record{1 + i, 0, 0, {}, 0xf0000010u, {10 + i}};
}

TEST(Dsputil, OneCaptureAtATimeAndCloselogClosesIt) {
  on_card({}, {"dsputil openlog d:\\dsp.log", "dsputil openlog d:\\two.log", "dsputil closelog", "dsputil closelog"});
  // Without a running print layer nothing arrives, and the consumer still goes.
  EXPECT_EQ(g_got[0].status, 0);
  // The refused second open leaves the first capture running, as the closelog after it still
  // succeeds.
  EXPECT_EQ(g_got[1].status, -1);
  EXPECT_EQ(g_got[1].out, "openlog: a DSP log file is already open\r\n");
  EXPECT_EQ(g_got[2].status, 0);
  EXPECT_EQ(g_got[3].status, -1) << "no file open any more";
  EXPECT_EQ(mtools_read(g_card.disk, "dsp.log"), "");
  EXPECT_TRUE(run_fsck(g_card.disk).clean);
}

TEST(Dsputil, TheCaptureFileHoldsTheRecords) {
  g_card.disk = make_image(2048, "-F 12");
  g_got.clear();
  // on_card does not fit here, because the records have to be written between two commands of the
  // same run. Closing without the wait would end the capture before the daemon had passed them on.
  ASSERT_TRUE(storage_run([] {
    attach_card();
    g_term = fake_terminal{};
    quvsh_env* env = make_console_env();
    g_got.push_back(shell_run_line(env, "dsputil openlog d:\\dsp.log"));
    dsp_writes_records();
    dly_tsk(600);   // the print daemon's poll takes them to the consumer
    g_got.push_back(shell_run_line(env, "dsputil closelog"));
    g_got.push_back(shell_run_line(env, "dsputil stat d:\\dsp.log"));
  }));
  ASSERT_EQ(g_got.size(), 3u);
  EXPECT_EQ(g_got[0].status, 0);
  EXPECT_EQ(g_got[1].status, 0);
  std::string want;
  for (uint32_t i = 0; i < 3; i++) want += record(1 + i, 0, 0xf0000010u, 10 + i);
  EXPECT_EQ(mtools_read(g_card.disk, "dsp.log"), want);
  EXPECT_EQ(g_got[2].out, "Total sequence number: 3\r\nFirst sequence number: 1\r\nLast sequence number : 3\r\n");
  EXPECT_TRUE(run_fsck(g_card.disk).clean);
}

}   // namespace
