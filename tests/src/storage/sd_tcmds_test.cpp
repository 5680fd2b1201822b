// The SD diagnostics, run through the shell's 't sd' against the SD host controller and card models:
// what they print, and what they leave on the card image (read back from the image file, and
// checked against mtools' own reading of the boot sector).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fat_image.h"
#include "harness.h"
#include "hostio.h"
#include "sim.h"
#include "io.h"
#include "sd_tcmd_bench.h"
#include "sdmmc.h"
#include "shell_fixture.h"
#include "soc/sdhc.h"
#include "src/drivers/soc/uart.h"
#include "src/storage/ff.h"
#include "src/storage/scardmgr.h"
#include "src/storage/sd/sd_tcmds.h"
#include "src/system/tskstat.h"

namespace {

// The result of one shell line: out holds only the text this line printed, with NUL bytes dropped
// so that it compares with plain string literals, and status is the return value of quvsh_cmd_t.
struct sd_line {
  std::string out;
  int status;
};

// Runs each line as "t <line>" in one boot and gives what each printed and returned. before runs
// first and between after line i (in the test task) when set.
std::vector<sd_line> run_t_lines(const sd_tcmd_card& card, const std::vector<std::string>& lines,
                                 std::function<void(size_t)> between = nullptr,
                                 std::function<void()> before = nullptr) {
  // Filled by reference from the body, which runs as the first task of the booted kernel while
  // this function is still inside sd_tcmd_run. Entry i belongs to lines[i], and tests rely on that
  // when they index the results.
  std::vector<sd_line> res;
  bool ok = sd_tcmd_run(card, [&] {
    g_term = fake_terminal{};
    quvsh_env* env = make_console_env();
    // Runs once the console environment exists but before any line is taken, so what it schedules
    // or creates is in place when the first command starts. With an empty list of lines it is the
    // whole test.
    if (before) before();
    for (size_t i = 0; i < lines.size(); i++) {
      // Splits the line at spaces into the argument words, with "t" as word 0. The sp > at check
      // drops empty words, so a trailing or doubled space adds no argument: "fast_ecn " becomes
      // just "t" and "fast_ecn".
      std::vector<std::string> words = {"t"};
      for (size_t at = 0; at < lines[i].size();) {
        size_t sp = lines[i].find(' ', at);
        if (sp == std::string::npos) sp = lines[i].size();
        if (sp > at) words.push_back(lines[i].substr(at, sp - at));
        at = sp + 1;
      }
      // The pointers lead into the strings' own buffers, which the command may write to. words
      // must therefore stay unchanged from here until the command has returned, since growing it
      // could move the strings.
      std::vector<char*> argv;
      for (std::string& w : words) argv.push_back(w.data());
      // The terminal collects the output of the whole boot. Remembering its length before the call
      // lets the substr below cut out what this one line added.
      size_t before_out = g_term.output.size();
      int st = quvsh_cmd_t(env, int(argv.size()), argv.data());
      std::string clean;
      for (char c : g_term.output.substr(before_out))
        if (c) clean += c;
      res.push_back(sd_line{clean, st});
      // Called with the index of the line just finished, after its result is stored and before the
      // next line starts. It still runs in the test task, so it may use kernel, driver and storage
      // calls.
      if (between) between(i);
    }
  });
  EXPECT_TRUE(ok);
  return res;
}

// The same for "t sd <line>".
std::vector<sd_line> run_sd(const sd_tcmd_card& card, const std::vector<std::string>& lines,
                            std::function<void(size_t)> between = nullptr) {
  std::vector<std::string> t;
  // An empty line becomes plain "sd" without a trailing word, which is how a test reaches the
  // command with no sub-command at all.
  for (const std::string& l : lines) t.push_back(l.empty() ? "sd" : "sd " + l);
  return run_t_lines(card, t, between);
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Makes a card of zeros, mb megabytes long. The old file is removed first because truncate alone
// would keep the contents of an earlier image. The file is sparse, so even a 4096 MB card takes
// little disk space. It has the same path as fat32_card's image, so a test can have only one of
// the two.
std::string blank_card(uint64_t mb = 64) {
  std::string path = scratch_dir() + "/card.img";
  std::string out;
  run_cmd("rm -f " + path + " && truncate -s " + std::to_string(mb) + "M " + path, &out);
  return path;
}

// Reads the image through the host's file calls, past the storage code under test, so a wrong
// write cannot be hidden by an equally wrong read. A file that cannot be opened gives an empty
// vector and a short read a shorter one, so callers that index the bytes assert the size first.
std::vector<uint8_t> image_bytes(const std::string& path, uint64_t sector, size_t count) {
  std::vector<uint8_t> v(count * 512);
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return {};
  fseek(f, long(sector * 512), SEEK_SET);
  size_t n = fread(v.data(), 1, v.size(), f);
  fclose(f);
  v.resize(n);
  return v;
}

// A FAT32 volume in partition 1 of an MBR, at sector 2048, made by mkfs.fat.
std::string fat32_card(uint32_t mb = 64) {
  // The size is given in KiB: 64 MB is 65536. One sector per cluster leaves this small volume far
  // more than the 65525 clusters FAT32 needs; larger clusters could take it below that. The start
  // at sector 2048 is byte 1048576, which is why the mtools calls below address the volume with
  // "@@1M".
  mem_disk d = make_image(mb * 1024, "-F 32 -s 1", 2048);
  std::string path = scratch_dir() + "/card.img";
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(d.data.data(), 1, d.data.size(), f);
  fclose(f);
  return path;
}

TEST(SdTcmds, WithoutSubCommandListsTheTargets) {
  auto r = run_sd({blank_card()}, {""});
  EXPECT_EQ(r[0].status, -1);
  EXPECT_TRUE(has(r[0].out, "valid test targets for SD are:\r\n\ttest_mode\r\n\tnormal_mode\r\n\tclkon\r\n"))
      << r[0].out;
  EXPECT_TRUE(has(r[0].out, "\tchk_fmt\r\n\tdc\r\n")) << r[0].out;
  EXPECT_EQ(sdmmc_strerror(-6), nullptr);
}

// Every sub-command that touches a card waits for test mode, and does nothing before it.
TEST(SdTcmds, CardCommandsRefuseToRunBeforeTestMode) {
  std::string img = blank_card();
  std::vector<std::string> lines = {"clkon 400 sd1",  "clkoff sd1",        "rs inc 0 1 sd1",
                                    "ws inc 0 1 sd1", "basic 25000 1 sd1", "vdata 25000 1 sd1",
                                    "dsr sd1 1 1",    "parse mbr sd1",     "chk_fmt quvo sd1"};
  // All the lines are well formed and test_mode is missing from the list on purpose, so the
  // refusal can come only from the mode and not from the arguments. The last check looks at sector
  // 0, where the write commands in the list would have left their pattern.
  auto r = run_sd({img}, lines);
  for (size_t i = 0; i < lines.size(); i++) {
    EXPECT_EQ(r[i].out, "please enable SD test mode before proceeding!\r\n") << lines[i];
    EXPECT_NE(r[i].status, 0) << lines[i];
  }
  EXPECT_EQ(image_bytes(img, 0, 1), std::vector<uint8_t>(512, 0)) << "nothing written";
}

// One command line with its expected return code and a part of its output. name becomes the suffix
// of the test's name, so it has to be unique within its table and made of letters, digits and
// underscores. PrintTo makes a failure report show the command line instead of the raw bytes of
// the struct.
struct arg_case {
  friend void PrintTo(const arg_case& c, std::ostream* os) { *os << c.line; }
  const char* name;
  const char* line;
  int status;
  const char* printed;
};
// Each line runs after test_mode, so these refusals come from the arguments or the slot. The codes
// tell the causes apart: for parse, a missing slot gives -1, an unknown one -2, and a known slot
// without a memory card -3. The pattern lists of ws and rs differ: zero is only for writing and
// dump only for reading.
const arg_case ARG_CASES[] = {
    {"test_mode_with_argument", "test_mode now", -1, "Usage: test_mode\r\n"},
    {"parse_without_slot", "parse mbr", -1, "Usage: parse [mbr|bs|fs] [sd1|sd2|sdio]\r\n"},
    {"parse_unknown_slot", "parse mbr sd3", -2, "Usage: parse [mbr|bs|fs] [sd1|sd2|sdio]\r\n"},
    {"ws_unknown_pattern", "ws ones 0 1 sd1", -1, "Usage: ws [rand|inc|dec|zero]"},
    {"ws_dump_is_for_reading", "ws dump 0 1 sd1", -1, "Usage: ws"},
    {"rs_zero_is_for_writing", "rs zero 0 1 sd1", -1, "Usage: rs [rand|inc|dec|dump]"},
    {"rs_no_sectors", "rs inc 0 0", -1, "Usage: rs"},
    {"ws_to_sdio_not_offered", "ws inc 0 1 sdio", -1, "Usage: ws"},
    {"ws_sector_not_a_number", "ws inc mbr 1 sd1", -1, "Usage: ws"},
    {"ws_sector_with_a_letter", "ws inc 1O 1 sd1", -1, "Usage: ws"},
    {"rs_count_not_a_number", "rs inc 0 two sd1", -1, "Usage: rs"},
    {"chk_fmt_unknown_step", "chk_fmt sdxc sd1", -1, "1.format with sd formatter then set to [sdhc]\r\n"},
    {"timeout_unknown_kind", "timeout 100 data sd1", -1, "[timeout value] [init|tran]"},
    {"dc", "dc", -1, "Unsupport CHIP_REV\r\r\n"},
    {"rs_on_empty_sdio_slot", "rs rand 0 1 sdio", -2, "not a memory card!\r\n"},
    {"parse_on_empty_sdio_slot", "parse mbr sdio", -3, "not a memory card!\r\n"},
    {"sd2_has_no_host", "basic 25000 1 sd2", -2, "not a memory card!\r\n"},
};
class SdArgs : public ::testing::TestWithParam<arg_case> {};

// r[0] is the answer to test_mode and r[1] that of the case. Only a part of the text is compared,
// since several usages go on after the part given in the table.
TEST_P(SdArgs, RefusedWithUsageAndCode) {
  const arg_case& c = GetParam();
  auto r = run_sd({blank_card()}, {"test_mode", c.line});
  EXPECT_EQ(r[1].status, c.status);
  EXPECT_TRUE(has(r[1].out, c.printed)) << r[1].out;
}
INSTANTIATE_TEST_SUITE_P(Cases, SdArgs, ::testing::ValuesIn(ARG_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The lines as "t sd <line>", with the storage task's state after each; stk gets its id.
std::vector<sd_line> run_sd_watching_storage_task(const std::vector<std::string>& lines, std::vector<STAT>* states,
                                                  ID* stk) {
  // The callback pushes one state per line, so states[i] is the storage task's state right after
  // lines[i]. The task is found by its name, as its id is given out at start-up. If no task has
  // that name stk keeps the caller's 0, which the tests rule out before they use the rest.
  return run_sd({blank_card()}, lines, [&](size_t) {
    for (ID t = 1; t < TASK_NAME_SLOTS; t++)
      if (task_get_name(t) && std::string(task_get_name(t)) == "stktask_func") *stk = t;
    T_RTSK rt{};
    ref_tsk(*stk, &rt);
    states->push_back(rt.tskstat);
  });
}

TEST(SdTcmds, TestModeSuspendsTheStorageTaskAndNormalModeResumesIt) {
  std::vector<STAT> states;
  ID stk = 0;
  auto r = run_sd_watching_storage_task({"test_mode", "normal_mode"}, &states, &stk);
  ASSERT_GT(stk, 0);
  EXPECT_EQ(r[0].out, "suspended task NAME=stktask_func ID=" + std::to_string(stk) +
                          "\r\nSD diagnostic commands ready to be used!\r\n");
  EXPECT_EQ(r[1].out, "resumed task NAME=stktask_func ID=" + std::to_string(stk) +
                          "\r\nSD diagnostic finished, resume normal operations\r\n");
  ASSERT_EQ(states.size(), 2u);
  // The state is tested as a bit, not for equality: a task suspended while it waits is in the
  // combined state, 0x04 for waiting plus 0x08 for suspended, and must count as suspended too.
  EXPECT_TRUE(states[0] & TTS_SUS);
  EXPECT_FALSE(states[1] & TTS_SUS);
}

// Test mode asked for twice suspends the storage task once: normal mode then lets it run again.
TEST(SdTcmds, TestModeTwiceThenNormalModeResumesTheStorageTask) {
  std::vector<STAT> states;
  ID stk = 0;
  // Suspensions nest in the kernel, so a second one would need a second resume. The second answer
  // must therefore lack the "suspended task" line, and the single normal_mode at the end must be
  // enough to clear the suspended state.
  auto r = run_sd_watching_storage_task({"test_mode", "test_mode", "normal_mode"}, &states, &stk);
  ASSERT_GT(stk, 0);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[1].out, "SD diagnostic commands ready to be used!\r\n");
  EXPECT_EQ(r[2].status, 0);
  ASSERT_EQ(states.size(), 3u);
  EXPECT_TRUE(states[1] & TTS_SUS);
  EXPECT_FALSE(states[2] & TTS_SUS) << "the storage task stays suspended after normal mode";
}

TEST(SdTcmds, WrittenPatternsReachTheCardAndAreCheckedOnRead) {
  std::string img = blank_card();
  // Lines without a slot word work on the same card as those naming sd1. Sectors 100 to 102 get
  // the rising pattern and 200 to 201 the falling one; then sector 101 alone is zeroed, so that a
  // later check has one bad sector between two good ones.
  auto r = run_sd({img}, {"test_mode", "ws inc 100 3 sd1", "rs inc 100 3 sd1", "rs dec 100 3", "ws dec 200 2",
                          "rs dec 200 2", "ws zero 101 1", "rs inc 100 3", "rs dump 200 1"});
  EXPECT_EQ(r[1].out, "write to sector 100 with 3 sectors... success\r\n");
  EXPECT_EQ(r[1].status, 0);
  EXPECT_EQ(r[2].out, "read from sector 100 with 3 sectors ... success\r\n");
  EXPECT_EQ(r[2].status, 0);
  EXPECT_EQ(r[3].status, -1);
  // Each sector reports its first wrong byte and the check goes on with the next sector. The
  // rising pattern starts at 0x00 and the falling one at 0xff, so here the mismatch is at byte 0
  // of all three sectors.
  EXPECT_TRUE(has(r[3].out,
                  "sector 100 byte 0 is 0x0 but should be 0xff\r\nsector 101 byte 0 is 0x0 but should be 0xff\r\n"
                  "sector 102 byte 0 is 0x0 but should be 0xff\r\n"))
      << r[3].out;
  EXPECT_EQ(r[5].status, 0) << r[5].out;
  EXPECT_EQ(r[7].status, -1);
  // The zeroed sector agrees with the rising pattern at byte 0, which is 0 in both, so the first
  // difference is at byte 1. Sector 100 must not be named, as the write to 101 may not touch its
  // neighbour.
  EXPECT_TRUE(has(r[7].out, "sector 101 byte 1 is 0x0 but should be 0x1\r\n")) << r[7].out;
  EXPECT_FALSE(has(r[7].out, "sector 100 byte")) << r[7].out;
  EXPECT_TRUE(has(r[8].out, "\r\n\tsector 200 (0xc8)\r\nFF FE FD FC FB FA F9 F8 F7 F6 F5 F4 F3 F2 F1 F0 \r\n"))
      << r[8].out;
  auto inc = image_bytes(img, 100, 3), dec = image_bytes(img, 200, 2);
  ASSERT_EQ(inc.size(), 1536u);
  ASSERT_EQ(dec.size(), 1024u);
  // The patterns repeat every 256 bytes: byte 256 of the rising one is 0 again, byte 256 of the
  // falling one 255. Bytes 512 to 1023 of the first range are sector 101, which was zeroed after
  // it had been written.
  for (size_t n = 0; n < 1536; n++) ASSERT_EQ(inc[n], n / 512 == 1 ? 0 : uint8_t(n)) << n;
  for (size_t n = 0; n < 1024; n++) ASSERT_EQ(dec[n], uint8_t(255 - n % 256)) << n;
}

// A card kind with an image size in megabytes that suits it: standard capacity ends at 2 GB, so
// the high-capacity case uses 4096 MB.
struct kind_case {
  const char* name;
  sdcard_kind kind;
  uint64_t mb;
};
class SdStartUp : public ::testing::TestWithParam<kind_case> {};

// Byte-addressed and block-addressed cards alike.
TEST_P(SdStartUp, StepsOneByOneThenVerifiedDataOnTheCard) {
  std::string img = blank_card(GetParam().mb);
  // vdata writes the rising pattern from sector 0, so the rs after it checks the same three
  // sectors through the other read path. On a byte-addressed card sector 1 is address 512 and on a
  // block-addressed one it is 1; a mix-up would put blocks 1 and 2 in the wrong place, while block
  // 0 would still look right.
  auto r = run_sd({img, GetParam().kind}, {"test_mode", "basic 25000 5 sd1", "vdata 12000 3 sd1", "rs inc 0 3 sd1"});
  EXPECT_EQ(r[1].out, "");
  EXPECT_EQ(r[1].status, 0);
  EXPECT_EQ(r[2].out,
            "Writing 3 block(s) of data to card\r\nCard content *WILL* be destroyed!\r\n"
            "Please reformat card before normal use ...\r\n");
  EXPECT_EQ(r[2].status, 0);
  EXPECT_EQ(r[3].status, 0) << "the raw sector path still works after the steps: " << r[3].out;
  auto b = image_bytes(img, 0, 4);
  ASSERT_EQ(b.size(), 2048u);
  for (size_t n = 0; n < 1536; n++) ASSERT_EQ(b[n], uint8_t(n)) << n;
  EXPECT_EQ(b[1536], 0) << "only the asked blocks";
}
INSTANTIATE_TEST_SUITE_P(Kinds, SdStartUp,
                         ::testing::Values(kind_case{"sdsc", SDCARD_SDSC, 64}, kind_case{"sdhc", SDCARD_SDHC, 4096}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SdTcmds, ClockOnAndOffReachTheCard) {
  // The starting values are the opposite of what is expected, so the checks fail if the callback
  // never samples the clock. Index 1 is the state after clkon and index 2 the state after clkoff.
  uint32_t on_hz = 0, off_hz = 1;
  auto r = run_sd({blank_card()}, {"test_mode", "clkon 400 sd1", "clkoff sd1"}, [&](size_t i) {
    if (i == 1) on_hz = sdhc_card_clock_hz();
    if (i == 2) off_hz = sdhc_card_clock_hz();
  });
  EXPECT_TRUE(has(r[1].out, "SD/MMC desired clk = 400\r\nSD/MMC actual clk  = ")) << r[1].out;
  // 14 is the length of the label "actual clk  = ", so atoi starts at the figure. The command
  // prints kHz while the card model reports Hz, hence 400 here and 400000 below. The controller
  // may give less than was asked but not more.
  int actual = atoi(r[1].out.c_str() + r[1].out.find("actual clk  = ") + 14);
  EXPECT_GT(actual, 0);
  EXPECT_LE(actual, 400);
  EXPECT_GT(on_hz, 0u);
  EXPECT_LE(on_hz, 400000u);
  EXPECT_EQ(r[2].out, "SDCLK turned off!\r\n");
  EXPECT_EQ(off_hz, 0u);
}

// A clock asked above what the controller's base gives runs at the base, however far above: one past
// 4.29 GHz in Hz is no slower than one of 1 GHz.
TEST(SdTcmds, AClockAskedFarAboveTheBaseRunsAtTheBase) {
  uint32_t gigahertz_hz = 0, above_hz = 0;
  // 4294968 is the first kHz value whose product with 1000 does not fit 32 bits: 4294968000 would
  // wrap to 704 Hz. 2147483647 is the largest signed 32-bit value. 1000000 kHz, still within range
  // as Hz, gives the clock the other two must match.
  auto r = run_sd({blank_card()}, {"test_mode", "clkon 1000000 sd1", "clkon 4294968 sd1", "clkon 2147483647 sd1"},
                  [&](size_t i) {
                    if (i == 1) gigahertz_hz = sdhc_card_clock_hz();
                    if (i == 2) above_hz = sdhc_card_clock_hz();
                    if (i == 3) {
                      EXPECT_EQ(sdhc_card_clock_hz(), gigahertz_hz);
                    }
                  });
  EXPECT_GT(gigahertz_hz, 0u);
  EXPECT_EQ(above_hz, gigahertz_hz);
  // The printed figure is compared as well as the card's clock, so the command must also report
  // the same base for the request that is too large for 32 bits in Hz.
  int base = atoi(r[1].out.c_str() + r[1].out.find("actual clk  = ") + 14);
  EXPECT_TRUE(has(r[2].out, "SD/MMC actual clk  = " + std::to_string(base) + "\r\n")) << r[2].out;
}

TEST(SdTcmds, DriverStageRegisterIsRefusedByACardWithoutIt) {
  // The read afterwards shows that the refused dsr leaves the card usable. It uses rand because
  // the card is all zeros, which would fail the check against the inc or dec pattern.
  auto r = run_sd({blank_card()}, {"test_mode", "dsr sd1 0x10 0x4", "rs rand 0 1"});
  EXPECT_EQ(r[1].out, "csd is not implemented in sd card\r\n");
  EXPECT_EQ(r[2].status, 0) << "the card is selected again: " << r[2].out;
}

TEST(SdTcmds, TimeoutsAreShownAndSet) {
  // No test_mode is needed for these. Without a slot word, show answers for SDMMC [0], the same as
  // sd1, while sdio is SDMMC [2]. The values are kept per slot and per kind: setting tran to 300
  // on one and init to 40 on the other leaves the remaining two at 1000 and 5000.
  auto r = run_sd({blank_card()}, {"timeout show sd1", "timeout 300 tran sd1", "timeout 40 init sdio", "timeout show",
                                   "timeout show sdio"});
  EXPECT_EQ(r[0].out, "\r\nSDMMC [0] init timeout = 1000 ms\r\nSDMMC [0] tran timeout = 5000 ms\r\n");
  EXPECT_EQ(r[3].out, "\r\nSDMMC [0] init timeout = 1000 ms\r\nSDMMC [0] tran timeout = 300 ms\r\n");
  EXPECT_EQ(r[4].out, "\r\nSDMMC [2] init timeout = 40 ms\r\nSDMMC [2] tran timeout = 5000 ms\r\n");
}

// ---- number words ----

// A clock, count, time-out or register word that is not wholly a number (or a register byte that does
// not fit one) is refused with the usage: the card clock, the time-outs and the card stay as they were,
// where a reader of leading digits would have set 40 kHz, 3 ms, or written a block.
const arg_case REFUSED_NUMBERS[] = {
    {"clock_with_a_letter", "clkon 40O sd1", -2, "Usage: clkon [KHz] [sd1|sd2]\r\n"},
    {"clock_a_word", "clkon fast sd1", -2, "Usage: clkon [KHz] [sd1|sd2]\r\n"},
    {"clock_negative", "clkon -400 sd1", -2, "Usage: clkon [KHz] [sd1|sd2]\r\n"},
    {"basic_clock_with_a_unit", "basic 25MHz 1 sd1", -1, "Usage: basic [KHz] [count] [sd1|sd2]\r\n"},
    {"basic_count_a_word", "basic 25000 many sd1", -1, "Usage: basic [KHz] [count] [sd1|sd2]\r\n"},
    {"vdata_count_with_a_letter", "vdata 25000 1O sd1", -1, "Usage: vdata [KHz] [count] [sd1|sd2]\r\n"},
    {"vdata_clock_past_32_bits", "vdata 4294967296 1 sd1", -1, "Usage: vdata [KHz] [count] [sd1|sd2]\r\n"},
    // The card's clock field is a signed 32-bit kHz value: one past it would be a negative clock.
    {"clock_past_the_clock_field", "clkon 2147483648 sd1", -2, "Usage: clkon [KHz] [sd1|sd2]\r\n"},
    {"clock_widest_word", "clkon 0xffffffff sd1", -2, "Usage: clkon [KHz] [sd1|sd2]\r\n"},
    {"basic_clock_past_the_clock_field", "basic 2147483648 1 sd1", -1, "Usage: basic [KHz] [count] [sd1|sd2]\r\n"},
    {"vdata_clock_past_the_clock_field", "vdata 4294967295 1 sd1", -1, "Usage: vdata [KHz] [count] [sd1|sd2]\r\n"},
    {"dsr_value_a_word", "dsr sd1 fast 1", -1, "Usage: dsr [sd1|sd2] [dsr1] [dsr2]\r\n"},
    {"dsr_value_past_a_byte", "dsr sd1 1 0x100", -1, "Usage: dsr [sd1|sd2] [dsr1] [dsr2]\r\n"},
    {"timeout_with_a_unit", "timeout 3OOms tran sd1", -1, "[timeout value] [init|tran]"},
    {"timeout_negative", "timeout -1 init sd1", -1, "[timeout value] [init|tran]"},
};
class SdRefusedNumbers : public ::testing::TestWithParam<arg_case> {};

TEST_P(SdRefusedNumbers, UsageAndNothingChanges) {
  const arg_case& c = GetParam();
  std::string img = blank_card();
  // The two start values differ, so the equality below fails if the callback does not run. The
  // first sample is taken after the line just before the case, so anything test_mode itself does
  // to the clock is left out of the comparison.
  uint32_t clock_before = 1, clock_after = 2;
  auto r = run_sd({img}, {"test_mode", "timeout show sd1", c.line, "timeout show sd1"}, [&](size_t i) {
    if (i == 1) clock_before = sdhc_card_clock_hz();
    if (i == 2) clock_after = sdhc_card_clock_hz();
  });
  EXPECT_EQ(r[2].status, c.status);
  EXPECT_TRUE(has(r[2].out, c.printed)) << r[2].out;
  // The same show command runs before and after the case, and its two outputs must be identical.
  // This covers both time-outs of the slot without fixing their values here.
  EXPECT_EQ(r[3].out, r[1].out) << "the time-outs stay";
  EXPECT_EQ(clock_after, clock_before) << "the card clock stays";
  EXPECT_EQ(image_bytes(img, 0, 4), std::vector<uint8_t>(2048, 0)) << "nothing written";
}
INSTANTIATE_TEST_SUITE_P(Cases, SdRefusedNumbers, ::testing::ValuesIn(REFUSED_NUMBERS),
                         [](const auto& info) { return std::string(info.param.name); });

// The forms the commands take: decimal, 0x hexadecimal and 0 octal, each with its value.
struct taken_case {
  friend void PrintTo(const taken_case& c, std::ostream* os) { *os << c.line; }
  const char* name;
  const char* line;
  const char* then;      // run after it ("" for none)
  const char* printed;   // a part of the last line's output
};
// The first two lines write the same clock in two ways: 0x190 is 256 + 144 = 400 and 0620 is 6 *
// 64 + 2 * 8 = 400. 0x12c is 300. The dsr line has both bytes at their upper limit, and the card's
// own refusal shows that the words were accepted.
const taken_case TAKEN_NUMBERS[] = {
    {"clock_hex", "clkon 0x190 sd1", "", "SD/MMC desired clk = 400\r\n"},
    {"clock_octal", "clkon 0620 sd1", "", "SD/MMC desired clk = 400\r\n"},
    {"clock_widest_the_field_holds", "clkon 2147483647 sd1", "", "SD/MMC desired clk = 2147483647\r\n"},
    {"timeout_hex", "timeout 0x12c tran sd1", "timeout show sd1", "tran timeout = 300 ms\r\n"},
    {"timeout_decimal", "timeout 40 init sd1", "timeout show sd1", "init timeout = 40 ms\r\n"},
    {"vdata_count_hex", "vdata 25000 0x2 sd1", "", "Writing 2 block(s) of data to card\r\n"},
    {"dsr_widest_bytes", "dsr sd1 0xff 255", "", "csd is not implemented in sd card\r\n"},
};
class SdTakenNumbers : public ::testing::TestWithParam<taken_case> {};

TEST_P(SdTakenNumbers, RunWithTheValue) {
  const taken_case& c = GetParam();
  std::vector<std::string> lines = {"test_mode", c.line};
  // The time-out cases need a second command to show the value that was set. The others print it
  // themselves, so r.back() is then the case's own line, r[1].
  if (*c.then) lines.push_back(c.then);
  auto r = run_sd({blank_card()}, lines);
  EXPECT_EQ(r[1].status, 0) << r[1].out;
  EXPECT_TRUE(has(r.back().out, c.printed)) << r.back().out;
}
INSTANTIATE_TEST_SUITE_P(Cases, SdTakenNumbers, ::testing::ValuesIn(TAKEN_NUMBERS),
                         [](const auto& info) { return std::string(info.param.name); });

// The value minfo (mtools) gives after 'label'.
long minfo_value(const std::string& minfo, const std::string& label) {
  size_t p = minfo.find(label);
  return p == std::string::npos ? -1 : strtol(minfo.c_str() + p + label.size(), nullptr, 10);
}
// Finds a figure in the command's output by its label, which must include the tabs exactly as
// printed. Base 0 lets strtol take decimal and 0x figures alike, and it stops at the line end. A
// missing label gives -1.
long printed(const std::string& out, const std::string& label) {
  size_t p = out.find(label);
  return p == std::string::npos ? -1 : strtol(out.c_str() + p + label.size(), nullptr, 0);
}

TEST(SdTcmds, PartitionTableBootSectorAndFsInfoAgreeWithMtools) {
  std::string img = fat32_card();
  std::string minfo;
  ASSERT_EQ(run_cmd("minfo -i " + img + "@@1M ::", &minfo), 0) << minfo;
  // The partition's start sector from the MBR is what the next two commands build on: the boot
  // sector is read from 2048 and the FS information from 2048 + 1 = 2049.
  auto r = run_sd({img}, {"test_mode", "parse mbr sd1", "parse bs sd1", "parse fs sd1"});
  const std::string& mbr = r[1].out;
  // Both codes mean FAT32 in a partition table, 0x0b with CHS and 0x0c with LBA addressing, so
  // either one is accepted. The length below is the 131072 sectors of the 64 MB card less the 2048
  // in front of the partition, 129024.
  EXPECT_TRUE(has(mbr, "Fat type:\t0xc\r\n") || has(mbr, "Fat type:\t0xb\r\n")) << mbr;
  EXPECT_EQ(printed(mbr, "Strat Lba :\t"), 2048) << mbr;
  EXPECT_EQ(printed(mbr, "Total Sectors:\t"), 64 * 2048 - 2048) << mbr;
  EXPECT_TRUE(has(mbr, "\r\nSuccess!\r\n")) << mbr;
  const std::string& bs = r[2].out;
  EXPECT_TRUE(has(bs, "read BS from sector 2048... \r\n\r\nJump Command:\t\teb\r\nCreate SYS ID:\t\tmkfs.fat")) << bs;
  EXPECT_EQ(printed(bs, "Sector Size:\t\t"), minfo_value(minfo, "sector size: ")) << bs;
  EXPECT_EQ(printed(bs, "Reserved Sec:\t\t"), minfo_value(minfo, "reserved (boot) sectors: ")) << bs;
  EXPECT_EQ(printed(bs, "Numbers of FATS:\t"), minfo_value(minfo, "fats: ")) << bs;
  EXPECT_EQ(printed(bs, "Numbers of Hidden Sec:\t"), minfo_value(minfo, "hidden sectors: ")) << bs;
  EXPECT_EQ(printed(bs, "Total Sectors:\t\t"), minfo_value(minfo, "big size: ")) << bs;
  EXPECT_EQ(printed(bs, "Sector Per FAT32:\t"), minfo_value(minfo, "Big fatlen=")) << bs;
  EXPECT_EQ(printed(bs, "Root Cluster:\t\t"), minfo_value(minfo, "rootCluster=")) << bs;
  EXPECT_EQ(printed(bs, "FS Info:\t\t"), minfo_value(minfo, "infoSector location=")) << bs;
  EXPECT_EQ(printed(bs, "Numbers of Side:\t"), minfo_value(minfo, "heads: ")) << bs;
  EXPECT_TRUE(has(bs, "File System type:\tFAT32   \r\n")) << bs;
  const std::string& fs = r[3].out;
  EXPECT_TRUE(has(fs,
                  "Get FS info from sector 2049\r\nLead Signaure:\t\t52 52 61 41\r\n"
                  "Structure Signaure:\t72 72 41 61\r\n"))
      << fs;
  EXPECT_EQ(r[3].status, 0);
}

TEST(SdTcmds, BlankCardHasNoMbrAndNoBootSector) {
  // Without an MBR the start of the volume is taken as sector 0, so the boot sector is looked for
  // at 0 and the FS information at 1. Finding nothing is not an error of the command: each one
  // still ends with "Success!".
  auto r = run_sd({blank_card()}, {"test_mode", "parse mbr sd1", "parse bs sd1", "parse fs sd1"});
  EXPECT_EQ(r[1].out, "no MBR on the media\r\n\r\nSuccess!\r\n");
  EXPECT_EQ(r[2].out, "read BS from sector 0... \r\n\r\nNo BS Info\r\n\r\n\r\nSuccess!\r\n");
  EXPECT_EQ(r[3].out, "Get FS info from sector 1\r\nNo FS Info\r\n\r\n\r\nSuccess!\r\n");
}

TEST(SdTcmds, BootSectorComparisonNamesTheFieldsThatDiffer) {
  std::string img = fat32_card();
  // chk_fmt sdhc is step 1 and remembers the boot sector as the reference; chk_fmt quvo compares
  // the card with it. The order runs through all the answers: comparing too early, step 1, step 1
  // again, an equal comparison, and one after the change made in the callback.
  auto r = run_sd(
      {img},
      {"test_mode", "chk_fmt quvo sd1", "chk_fmt sdhc sd1", "chk_fmt sdhc sd1", "chk_fmt quvo sd1", "chk_fmt quvo sd1"},
      [&](size_t i) {
        if (i != 4) return;
        // Another formatter's layout: other cluster size and reserved sectors.
        uint8_t* bs = static_cast<uint8_t*>(dram_ptr(0xc6000000u));
        // The sector is read, changed and written back, so every field but the two altered ones
        // keeps its value and must still be reported as ok. 2048 is the volume's boot sector, and
        // slot 3 is the slot the test boot waits on for its card.
        scardmgr_read_sectors(3, bs, 2048, 1);
        // In a FAT boot sector byte 13 holds the sectors per cluster, and byte 14 is the low byte
        // of the reserved sector count. The values go from 1 to 8 and from 32 to 38, which are the
        // two differences the last comparison must name.
        bs[13] = 8;
        bs[14] = 38;
        scardmgr_write_sectors(3, bs, 2048, 1);
      });
  EXPECT_EQ(r[1].out, "please do step 1 first\r\n\r\n");
  EXPECT_EQ(r[2].out, "");
  EXPECT_EQ(r[2].status, 0);
  EXPECT_EQ(r[3].out, "step 1 has already done!\r\n\r\n");
  EXPECT_EQ(r[4].status, 0) << r[4].out;
  EXPECT_FALSE(has(r[4].out, "should be")) << r[4].out;
  EXPECT_TRUE(has(r[4].out, "Sector Size:\t\t512\tok\r\nSector Per Cluster:\t1\tok\r\n")) << r[4].out;
  EXPECT_EQ(r[5].status, -1) << r[5].out;
  EXPECT_TRUE(has(r[5].out, "Sector Size:\t\t512\tok\r\n")) << r[5].out;
  EXPECT_TRUE(has(r[5].out, "Sector Per Cluster:\t8\tshould be 1\r\n")) << r[5].out;
  EXPECT_TRUE(has(r[5].out, "Reserved Sec:\t\t38\tshould be 32\r\n")) << r[5].out;
  EXPECT_TRUE(has(r[5].out, "Numbers of Hidden Sec:\t2048\tok\r\n")) << r[5].out;
  EXPECT_TRUE(has(r[5].out, "Root Cluster:\t\t2\tok\r\nFS Info:\t\t1\tok\r\n")) << r[5].out;
}

// ---- the fast free-count command's forms ----

struct ecn_case {
  // Shows the command line in failure reports; name gives the test its suffix, as in arg_case.
  friend void PrintTo(const ecn_case& c, std::ostream* os) { *os << c.line; }
  const char* name;
  const char* line;
  int status;
  const char* printed;   // the whole shell output
};
// The card holds 64 MB, so a start that gets past the arguments ends with the message about
// storage over 2GB and still returns 0. The sizes 2 and 33 return 0 without any output, while a
// word that is not wholly a number gets the usage and -1.
const ecn_case ECN_CASES[] = {
    {"no_argument", "", -1,
     "Usage: fast_ecn [slot]\r\nUsage: fast_ecn [slot] [size(GB)]\r\nUsage: fast_ecn [status]\r\n"
     "Usage: fast_ecn [on|off]\r\n"},
    {"three_arguments", "d 4 x", -1,
     "Usage: fast_ecn [slot]\r\nUsage: fast_ecn [slot] [size(GB)]\r\n"
     "Usage: fast_ecn [status]\r\nUsage: fast_ecn [on|off]\r\n"},
    {"unknown_slot", "sd1", -2,
     "Usage: fast_ecn [slot]\r\nUsage: fast_ecn [slot] [size(GB)]\r\n"
     "Usage: fast_ecn [status]\r\nUsage: fast_ecn [on|off]\r\n"},
    {"size_2_does_nothing", "d 2", 0, ""},
    {"size_33_does_nothing", "d 33", 0, ""},
    {"size_with_a_unit", "d 4GB", -1,
     "Usage: fast_ecn [slot]\r\nUsage: fast_ecn [slot] [size(GB)]\r\n"
     "Usage: fast_ecn [status]\r\nUsage: fast_ecn [on|off]\r\n"},
    {"size_hex", "d 0x4", 0, "Fast ecn only used on FAT32 storage over 2GB\r\ntest_fast_ecn completed!\r\n"},
    {"status_after_start_up", "status", 0, "fast_ecn mode = 1\r\n"},
    {"small_card_refused", "d", 0, "Fast ecn only used on FAT32 storage over 2GB\r\ntest_fast_ecn completed!\r\n"},
    {"small_card_refused_at_any_size", "d all", 0,
     "Fast ecn only used on FAT32 storage over 2GB\r\ntest_fast_ecn completed!\r\n"},
};
class FastEcn : public ::testing::TestWithParam<ecn_case> {};

TEST_P(FastEcn, AnswersItsForms) {
  const ecn_case& c = GetParam();
  // For the case with an empty line the trailing space adds no word, so the command sees no
  // argument. The whole output is compared here, which also proves that the silent cases print
  // nothing.
  auto r = run_t_lines({fat32_card()}, {std::string("fast_ecn ") + c.line});
  EXPECT_EQ(r[0].status, c.status);
  EXPECT_EQ(r[0].out, c.printed);
}
INSTANTIATE_TEST_SUITE_P(Cases, FastEcn, ::testing::ValuesIn(ECN_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SdTcmds, FastCountModeTurnsOffAndOn) {
  // The mode is kept between commands of one boot, so each status line shows the effect of the
  // command before it. Ending with "on" also shows that "off" can be undone.
  auto r = run_t_lines({fat32_card()}, {"fast_ecn off", "fast_ecn status", "fast_ecn on", "fast_ecn status"});
  EXPECT_EQ(r[0].out, "fast_ecn mode turns off\r\n");
  EXPECT_EQ(r[1].out, "fast_ecn mode = 0\r\n");
  EXPECT_EQ(r[2].out, "fast_ecn mode turns on\r\n");
  EXPECT_EQ(r[3].out, "fast_ecn mode = 1\r\n");
}

// ---- slow-write check on the card, stopped by a key ----

void key_event(void*, uint64_t) { hostio_push(HOSTIO_CONSOLE, "x", 1); }

TEST(SdTcmds, SlowWriteCheckStopsAtTheFirstKeyAndSummarises) {
  std::string img = fat32_card();
  sim_time_t key_at = 0;
  // The key is timed from just before the command starts, 1500 ms of simulated time later. The
  // command has to notice it by itself between its writes; nothing else here ends it.
  auto r = run_t_lines({img}, {"chk_low_spd d 0x20000 200 20"}, nullptr, [&] {
    key_at = sim_now() + 1500 * SIM_MS;
    sim_schedule_at(key_at, key_event, nullptr);
  });
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, 0) << r[0].out;
  size_t p = r[0].out.find("total calc ");
  ASSERT_NE(p, std::string::npos) << r[0].out;
  // 11 is the length of "total calc ", so atoi starts at the count. The lower bound shows that the
  // check was really measuring before the key came.
  int samples = atoi(r[0].out.c_str() + p + 11);
  EXPECT_GE(samples, 5) << r[0].out;
  EXPECT_LE(samples, 9) << "stopped at the key, not at the end of the card: " << r[0].out;
  EXPECT_TRUE(has(r[0].out, "max access speed is ")) << r[0].out;
  EXPECT_TRUE(has(r[0].out, "max consecutive number is ")) << r[0].out;
  std::string listing;
  // mtools reads the directory from the image after the run, so the test file must have its entry
  // on the card and not only in the firmware's memory.
  run_cmd("mdir -i " + img + "@@1M ::/", &listing);
  EXPECT_TRUE(has(listing, "test0    bin")) << listing;
}

// ---- slow-write checks stopped with Ctrl-C ----

// The shell stops a command with Ctrl-C by ending its task, which runs no more of its code: a
// slow-write check that watched the console through a receive callback of the UART leaves it behind.
// The next run must not add it a second time, or stopped runs fill the port's table and the other
// commands' key watches find no room.
void slow_write_check(VP_INT env) {
  // Static and writable, so the words do not lie on the stack of the task, which is ended in the
  // middle of the command. The runs share them, one after the other.
  static char w0[] = "t", w1[] = "chk_low_spd", w2[] = "d", w3[] = "4096", w4[] = "0", w5[] = "20";
  char* argv[] = {w0, w1, w2, w3, w4, w5};
  quvsh_cmd_t(reinterpret_cast<quvsh_env*>(env), 6, argv);
}

// Counts the used entries of the port's callback table. The test compares two counts, so callbacks
// that other code registered earlier do not matter.
int receive_callbacks() {
  int n = 0;
  for (uart_rx_callback cb : uart_port_record()->rx_callbacks) n += cb != nullptr;
  return n;
}

TEST(SdTcmds, SlowWriteChecksStoppedWithCtrlCHoldOneReceiveCallbackAtMost) {
  std::string img = fat32_card();
  int before = -1, after = -1;
  bool stopped = true;
  // No lines are given: all the work happens in the before function, and the result list must come
  // back empty.
  auto r = run_t_lines({img}, {}, nullptr, [&] {
    quvsh_env* env = make_console_env();
    before = receive_callbacks();
    for (int round = 0; round < 3; round++) {
      // TA_ACT starts the task on creation. The command needs a task of its own because the test
      // has to end it from outside; run directly, it would keep the test task busy.
      T_CTSK ct{TA_HLNG | TA_ACT,
                reinterpret_cast<VP_INT>(env),
                reinterpret_cast<FP>(slow_write_check),
                QUVSH_TASK_PRI,
                16384,
                nullptr};
      ER_ID id = acre_tsk(&ct);
      if (id <= 0) return;
      dly_tsk(200);   // well inside its writes: the card holds seconds of them
      T_RTSK st{};
      // Every round must find its task alive. A run that had already returned would be dormant
      // (TTS_DMT), and the round would then say nothing about a stopped command.
      stopped = stopped && ref_tsk(id, &st) == E_OK && st.tskstat != TTS_DMT;
      // As the shell stops a command at Ctrl-C: the task ended, its files closed.
      ff_stop_task(id);
      // The order matters: the files are closed only once the task can no longer use them, and the
      // kernel deletes only a task that has ended.
      ff_close_task_files(id);
      del_tsk(id);
    }
    after = receive_callbacks();
  });
  EXPECT_TRUE(r.empty());
  EXPECT_TRUE(stopped) << "a run ended before it was stopped";
  ASSERT_GE(before, 0);
  // One is allowed because the first stopped run may leave its callback in the table for the next
  // ones to find. A run that registered without looking would bring the difference to 3.
  EXPECT_LE(after - before, 1) << after - before << " callbacks left by 3 stopped runs";
}

// ---- a read stopped while the card cannot answer ----

// With the card clock off a read never ends by itself; the stop's patience runs out inside the card
// request and the task is ended there. The controller must not be left working for it: its next
// interrupt (the clock back on) would answer into the ended task's request record and its DMA would
// write into the task's buffer, given back by then.
void read_with_the_clock_off(VP_INT env) {
  // The same as typing "t sd rs inc 0 1 sd1", with static words so that they do not depend on the
  // stack of the task that gets ended.
  static char w0[] = "t", w1[] = "sd", w2[] = "rs", w3[] = "inc", w4[] = "0", w5[] = "1", w6[] = "sd1";
  char* argv[] = {w0, w1, w2, w3, w4, w5, w6};
  quvsh_cmd_t(reinterpret_cast<quvsh_env*>(env), 7, argv);
}

TEST(SdTcmds, AReadStoppedInsideItsCardRequestLeavesTheControllerToTheNext) {
  std::string img = fat32_card();
  bool was_running = false, request_left = true;
  // The callback acts after index 2, when the clock has just gone off. The clkon that follows is
  // the moment a request still held by the controller could complete, and the read after it needs
  // the controller free.
  auto r =
      run_sd({img}, {"test_mode", "clkon 400 sd1", "clkoff sd1", "clkon 400 sd1", "rs dump 2048 1 sd1", "normal_mode"},
             [&](size_t i) {
               if (i != 2) return;
               T_CTSK ct{TA_HLNG | TA_ACT,
                         reinterpret_cast<VP_INT>(make_console_env()),
                         reinterpret_cast<FP>(read_with_the_clock_off),
                         QUVSH_TASK_PRI,
                         16384,
                         nullptr};
               ER_ID id = acre_tsk(&ct);
               if (id <= 0) return;
               // Long enough for the read to be waiting inside its card request, yet well below
               // the default transfer time-out of 5000 ms, so the request has not given up by
               // itself.
               dly_tsk(500);
               T_RTSK st{};
               was_running = ref_tsk(id, &st) == E_OK && st.tskstat != TTS_DMT;
               ff_stop_task(id);
               sdmmc_host_t* host = sdmmc_get_host(0);
               // Sampled right after the stop, before the files are closed and the task is
               // deleted, so it is the stop itself that must have taken the request back.
               // request_left starts as true, so a callback that leaves early fails the test.
               request_left = host->cur_req != nullptr || host->slots[0].in_flight;
               ff_close_task_files(id);
               del_tsk(id);
             });
  ASSERT_EQ(r.size(), 6u);
  EXPECT_TRUE(was_running) << "the read ended before it was stopped";
  EXPECT_FALSE(request_left) << "the controller still holds the ended task's request";
  // Both the clock command and the read must work again, which shows that the stopped request
  // blocks neither the controller nor the card for the next user.
  EXPECT_EQ(r[3].status, 0) << r[3].out;
  EXPECT_EQ(r[4].status, 0) << r[4].out;
  EXPECT_TRUE(has(r[4].out, "success")) << r[4].out;
}

}   // namespace
