// The file-system test commands, run through the shell's 't' command over a FAT card image at d:
// whose reads and writes cost simulated time (so the timed loops see a card of a known speed). What
// they leave on the card is judged by mtools and fsck.fat.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fat_image.h"
#include "shell_fixture.h"
#include "src/storage/fio_tcmds.h"
#include "storage_bench.h"

namespace {

// The card's speed: one millisecond per this many sectors (2 MB/s, 16 Mbit/s).
constexpr uint32_t SECTORS_PER_MS = 4;
// Sectors moved but not yet paid for with time; below SECTORS_PER_MS after each call.
uint32_t g_io_sectors;
// Charges the calling task for card traffic. The rest is carried over, so many small transfers
// cost as much as one large one: two calls with 3 sectors each sleep 1 ms in all and leave 2
// sectors for the next call.
void timed_io(uint32_t sectors) {
  g_io_sectors += sectors;
  if (g_io_sectors >= SECTORS_PER_MS) {
    dly_tsk(g_io_sectors / SECTORS_PER_MS);
    g_io_sectors %= SECTORS_PER_MS;
  }
}

struct t_result {
  // Stays at -999 when the command never returned, which no expected status equals.
  int status = -999;
  std::string out;      // shell output
  std::string prints;   // debug prints, one per line
};

// The run takes a plain function without arguments, so the words, the result and the hook pass
// through these globals.
std::vector<std::string> g_words;
t_result g_result;
// Runs inside the board after the commands are registered and just before the command itself. The
// hooks here capture locals of their test by reference, so the test has to reset this before it
// ends.
std::function<void()> g_before;

// Calls the 't' command directly with ready-made words, without a shell reading a line. The
// commands must be registered and the terminal renewed before the call, as the command looks
// through the registry and prints to g_term.
void run_t_body() {
  attach_card();
  storage_tcmds_init();
  if (g_before) g_before();
  g_term = fake_terminal{};
  quvsh_env* env = make_console_env();
  std::vector<char*> argv;
  static std::string t = "t";
  argv.push_back(t.data());
  // The command takes writable text, so it gets the strings' own buffers. They stay valid because
  // g_words does not change during the run.
  for (std::string& w : g_words) argv.push_back(w.data());
  g_result.status = quvsh_cmd_t(env, int(argv.size()), argv.data());
}

// Runs "t <line>" on a card image made by mkfs.fat with the given size and options.
t_result run_t(const std::string& line, uint32_t size_kb = 8192, const std::string& mkfs = "-F 16 -s 1",
               bool timed = true) {
  // An image the test has already put on the card is kept, and size_kb and mkfs then have no
  // effect.
  if (g_card.disk.data.empty()) g_card.disk = make_image(size_kb, mkfs);
  // The hook sleeps the calling task, so it is attached just for the run and taken off again
  // afterwards.
  g_card.disk.on_io = timed ? timed_io : nullptr;
  g_words.clear();
  size_t at = 0;
  while (at < line.size()) {
    size_t sp = line.find(' ', at);
    if (sp == std::string::npos) sp = line.size();
    // Several blanks in a row give no empty words.
    if (sp > at) g_words.push_back(line.substr(at, sp - at));
    at = sp + 1;
  }
  g_result = t_result{};
  EXPECT_TRUE(storage_run(run_t_body, true, 3600000)) << line;
  g_result.out = term_text();
  for (const std::string& p : harness_prints()) g_result.prints += p + "\n";
  g_card.disk.on_io = nullptr;
  return g_result;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- registry ----

TEST(FioTcmds, RegisteredInTheirOrderAfterTheConstantRecords) {
  std::vector<std::string> names;
  g_before = [&] {
    // The walk also ends at a record with a different magic, not just at a null pointer. It has to
    // happen during the run, after storage_tcmds_init has linked its records.
    for (quvsh_t_cmd* r = quvsh_t_cmd_list(); r && r->magic == QUVSH_T_CMD_MAGIC; r = r->next) names.push_back(r->name);
  };
  run_t("help");
  g_before = nullptr;
  std::vector<std::string> want = {"help",           "fast_ecn",
                                   "chk_low_spd",    "fioffs_thruput",
                                   "fioffs_uc",      "fioffs_randvrfy",
                                   "fioprf_lgfvrfy", "fioprf_randvrfy",
                                   "fioprf_thruput", "sd",
                                   "flash_op",       "flash"};
  EXPECT_EQ(names, want);
}

// ---- argument errors ----

struct arg_case {
  // Lets a failing case show its command line instead of the bytes of the struct.
  friend void PrintTo(const arg_case& c, std::ostream* os) { *os << c.line; }
  const char* name;
  const char* line;
  // -1 stands for a wrong number of words or a bad number, -2 for a slot word that names no usable
  // slot, and -3 for a slot without a medium.
  int status;
  const char* printed;   // a part of the shell output
};

// Lines that must be refused before the test starts. Where the usage text is given in part, it is
// still long enough to tell which command printed it.
const arg_case ARG_CASES[] = {
    {"lgfvrfy_two_arguments", "fioprf_lgfvrfy d 4096", -1, "Usage: fioprf_lgfvrfy [slot] [bs] [fs]\r\n"},
    {"lgfvrfy_block_size_zero", "fioprf_lgfvrfy d 0 4096", -1, "Usage: fioprf_lgfvrfy"},
    {"thruput_without_slot", "fioprf_thruput", -1, "Usage: fioprf_thruput [slot] [bs] [areas]"},
    {"thruput_too_many", "fioffs_thruput d 1 2 3", -1, "Usage: fioffs_thruput [slot]\r\n"},
    {"slot_word_not_a_letter", "fioprf_thruput sd1", -2, "Usage: fioprf_thruput [slot]"},
    {"slot_letter_past_m", "fioffs_randvrfy z", -2, "Usage: fioffs_randvrfy [slot] [all|times] [delay] [keep]"},
    {"slot_without_medium", "fioffs_uc e", -3, "e: has no medium"},
    {"randvrfy_too_many", "fioprf_randvrfy d 0 1 0 keep x", -1, "Usage: fioprf_randvrfy [slot] [size]"},
    {"uc_without_slot", "fioffs_uc", -1, "Usage: fioffs_uc [slot]"},
    {"low_spd_too_many", "chk_low_spd d 1 2 3 phy x", -1, "Usage: chk_low_spd [slot] [bs] [ms] [lim] [phy]"},
    {"low_spd_block_zero", "chk_low_spd d 0", -1, "Usage: chk_low_spd"},
    // Number words that are not wholly numbers: read by their leading digits they ran the test with
    // other sizes, counts and times (a file size of 0 fills the card, a delay of -1 waits for ever).
    {"thruput_block_with_a_unit", "fioprf_thruput d 4K", -1, "Usage: fioprf_thruput [slot] [bs] [areas]"},
    {"thruput_all_mistyped", "fioffs_thruput d al", -1, "Usage: fioffs_thruput [slot] [bs] [areas]"},
    {"thruput_areas_a_word", "fioprf_thruput d 0x10000 three", -1, "Usage: fioprf_thruput [slot] [bs] [areas]"},
    {"prf_randvrfy_size_with_a_unit", "fioprf_randvrfy d 5k 1", -1, "Usage: fioprf_randvrfy [slot] [size]"},
    {"prf_randvrfy_all_mistyped", "fioprf_randvrfy d 5000 al", -1, "Usage: fioprf_randvrfy [slot] [size]"},
    {"prf_randvrfy_delay_with_a_unit", "fioprf_randvrfy d 5000 1 1s", -1, "Usage: fioprf_randvrfy [slot] [size]"},
    {"ffs_randvrfy_times_with_a_letter", "fioffs_randvrfy d tw0", -1, "Usage: fioffs_randvrfy [slot] [all|times]"},
    {"ffs_randvrfy_negative_delay", "fioffs_randvrfy d 1 -1", -1, "Usage: fioffs_randvrfy [slot] [all|times]"},
    {"lgfvrfy_file_size_a_word", "fioprf_lgfvrfy d 4096 x", -1, "Usage: fioprf_lgfvrfy [slot] [bs] [fs]"},
    {"lgfvrfy_file_size_with_a_unit", "fioprf_lgfvrfy d 4096 8k", -1, "Usage: fioprf_lgfvrfy [slot] [bs] [fs]"},
    {"lgfvrfy_block_with_a_unit", "fioprf_lgfvrfy d 4k 4096", -1, "Usage: fioprf_lgfvrfy [slot] [bs] [fs]"},
    {"low_spd_block_with_a_unit", "chk_low_spd d 64k", -1, "Usage: chk_low_spd"},
    {"low_spd_interval_with_a_letter", "chk_low_spd d 4096 1OO", -1, "Usage: chk_low_spd"},
    {"low_spd_limit_past_32_bits", "chk_low_spd d 4096 100 4294967296", -1, "Usage: chk_low_spd"},
};

class FioArgs : public ::testing::TestWithParam<arg_case> {};

// A refusal has to come before anything is written, so besides the code and the usage the whole
// card image is compared.
TEST_P(FioArgs, RefusedWithUsageAndCode) {
  const arg_case& c = GetParam();
  std::vector<uint8_t> card_before;
  // Taken after the card is attached and the commands are registered, so a difference can only
  // come from the command.
  g_before = [&] { card_before = g_card.disk.data; };
  // Card time plays no part here, so the run goes without it.
  t_result r = run_t(c.line, 2048, "-F 12", false);
  g_before = nullptr;
  EXPECT_EQ(r.status, c.status);
  EXPECT_TRUE(has(r.out, c.printed)) << r.out;
  EXPECT_FALSE(has(r.out, "completed")) << r.out;
  EXPECT_TRUE(g_card.disk.data == card_before) << "nothing written";
}

// The number forms the commands take (decimal, 0x hexadecimal, 0 octal), each run with its value.
struct taken_case {
  friend void PrintTo(const taken_case& c, std::ostream* os) { *os << c.line; }
  const char* name;
  const char* line;
  const char* printed;   // a part of the shell output or of the debug prints
};
// The printed text shows the value after conversion: 0x1388 is 5000, octal 02 is 2, and 4096 and
// 8192 come back as 0x1000 and 0x2000.
const taken_case TAKEN_CASES[] = {
    {"prf_randvrfy_hex_size_octal_times", "fioprf_randvrfy d 0x1388 02 0", "2 files with random pattern"},
    {"prf_randvrfy_size", "fioprf_randvrfy d 0x1388 1", "write 5000 bytes random pattern"},
    {"ffs_randvrfy_times_and_delay", "fioffs_randvrfy d 1 0x10", "1 files with random pattern"},
    {"lgfvrfy_hex_and_decimal", "fioprf_lgfvrfy d 4096 8192", "bs: 0x1000    fs: 0x2000\r\n"},
};
class FioTaken : public ::testing::TestWithParam<taken_case> {};

TEST_P(FioTaken, RunWithTheValue) {
  const taken_case& c = GetParam();
  t_result r = run_t(c.line, 2048, "-F 12", false);
  EXPECT_EQ(r.status, 0) << r.out;
  // Some commands report the value on the shell and others in the debug prints, so both are
  // searched.
  EXPECT_TRUE(has(r.out + r.prints, c.printed)) << r.out << r.prints;
}

// The case names become the names of the tests, so they have to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, FioTaken, ::testing::ValuesIn(TAKEN_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Cases, FioArgs, ::testing::ValuesIn(ARG_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- random-pattern verification ----

// Files i and i + 1 are windows one byte apart over one pattern.
void expect_sliding_windows(const std::vector<std::string>& files) {
  // Written as i + 1 < size because size - 1 would wrap round for an empty list.
  for (size_t i = 0; i + 1 < files.size(); i++) {
    ASSERT_EQ(files[i].size(), files[i + 1].size());
    // File i without its first byte must equal file i + 1 without its last: for a pattern abcdef
    // and files of four bytes, abcd and bcde share bcd.
    EXPECT_EQ(files[i].substr(1), files[i + 1].substr(0, files[i + 1].size() - 1)) << "files " << i << ", " << i + 1;
  }
}

// The words after the slot are the size, the number of files, the delay and keep, and keep leaves
// the files on the card to be compared.
TEST(FioTcmds, PrfRandomPatternFilesAreKeptAsSlidingWindowsOfOnePattern) {
  t_result r = run_t("fioprf_randvrfy d 5000 3 0 keep");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(has(r.out, "test_fioprf_randvrfy is successful\r\ntest_fioprf_randvrfy completed!\r\n")) << r.out;
  EXPECT_TRUE(has(r.prints, "3 files with random pattern to be tested")) << r.prints;
  EXPECT_TRUE(has(r.prints, "write 5000 bytes random pattern and verify---d:\\test\\1\\test2_pat.bin")) << r.prints;
  std::vector<std::string> files;
  for (int i = 0; i < 3; i++) files.push_back(mtools_read(g_card.disk, "test/1/test" + std::to_string(i) + "_pat.bin"));
  EXPECT_EQ(files[0].size(), 5000u);
  expect_sliding_windows(files);
  // Files filled with one repeated byte would also pass the window comparison, so that case is
  // excluded here.
  EXPECT_NE(files[0], std::string(5000, files[0][0])) << "a random pattern";
  EXPECT_TRUE(run_fsck(g_card.disk).clean);
}

TEST(FioTcmds, FfsRandomPatternWithoutKeepLeavesOnlyTheDirectories) {
  t_result r = run_t("fioffs_randvrfy d 2");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(has(r.out, "test_fioffs_randvrfy is successful\r\ntest_fioffs_randvrfy completed!\r\n")) << r.out;
  EXPECT_TRUE(has(r.prints, "2 files with random pattern to be tested")) << r.prints;
  // Without a size word the files have 524288 bytes, which is 512 KB. Numbering starts at 0, so
  // the second file is test1.
  EXPECT_TRUE(has(r.prints, "write 524288 bytes random pattern and verify---d:\\test\\1\\test1_pat.bin"));
  // The sums cover files only, so the directories the command made do not count.
  EXPECT_EQ(mtools_md5_all(g_card.disk).size(), 0u) << "no file left";
  EXPECT_TRUE(run_fsck(g_card.disk).clean);
}

TEST(FioTcmds, AllFillsTheFreeSpaceWithoutRunningOut) {
  // 4 MB FAT12: the FAT-library form leaves a cluster per hundred files spare, so every file fits.
  t_result r = run_t("fioprf_randvrfy d 0x40000 all 0 keep", 4096, "-F 12 -s 8");
  EXPECT_EQ(r.status, 0) << r.out << r.prints;
  EXPECT_TRUE(has(r.out, "test_fioprf_randvrfy is successful")) << r.out;
  size_t p = r.prints.find(" files with random pattern to be tested");
  ASSERT_NE(p, std::string::npos);
  // Goes back from the text to the start of its line, where the number stands. If it is the first
  // line, rfind gives npos, and adding 1 makes that 0.
  int files = atoi(r.prints.c_str() + r.prints.rfind('\n', p) + 1);
  // 4096 KB hold at most 16 files of 256 KB. The file system's own sectors and the spare clusters
  // take some of that, hence the range.
  EXPECT_GE(files, 14);
  EXPECT_LE(files, 16);
  // The count announced at the start must equal the number of files on the card, so none was left
  // out on the way.
  EXPECT_EQ(int(mtools_md5_all(g_card.disk).size()), files);
  EXPECT_TRUE(run_fsck(g_card.disk).clean);
}

TEST(FioTcmds, WritesTheCardDropsAreFoundAndReportedAsFailure) {
  g_card.disk = make_image(8192, "-F 16 -s 1");
  // Four files of 65536 bytes need 512 sectors of 512 bytes, so the card stops taking data long
  // before the last. The writes still seem to succeed, and only reading back can show the loss.
  g_card.disk.write_budget = 200;   // the card silently takes nothing after 200 sectors
  t_result r = run_t("fioprf_randvrfy d 0x10000 4");
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(has(r.out, "files with random pattern tested are failed")) << r.out;
  EXPECT_FALSE(has(r.out, "is successful")) << r.out;
  EXPECT_TRUE(has(r.prints, "write random pattern and verify failbyte counts")) << r.prints;
  // The closing line is printed after a failed run too, so it is no sign of success.
  EXPECT_TRUE(has(r.out, "test_fioprf_randvrfy completed!")) << r.out;
}

// ---- large-file verification ----

TEST(FioTcmds, LargeFileIsWrittenReadAndComparedBlockByBlock) {
  t_result r = run_t("fioprf_lgfvrfy d 0x10000 0x100000");
  EXPECT_EQ(r.status, 0);
  // One dot per block: 0x100000 / 0x10000 is 16, once for writing and once for reading.
  std::string dots(16, '.');
  EXPECT_TRUE(has(r.out, "bs: 0x10000    fs: 0x100000\r\nStart to write large file\r\n" + dots +
                             "\r\n"
                             "Start to read large file\r\n" +
                             dots + "\r\ntest_fioprf_lgfvrfy succeed\r\n"))
      << r.out;
  std::string file = mtools_read(g_card.disk, "test/test_lgfvrfy.bin");
  ASSERT_EQ(file.size(), 0x100000u);
  // Every block holds the same pattern, so each is compared with the first.
  for (size_t i = 1; i < 16; i++) EXPECT_EQ(file.compare(i * 0x10000, 0x10000, file, 0, 0x10000), 0) << i;
  EXPECT_TRUE(run_fsck(g_card.disk).clean);
}

TEST(FioTcmds, LargeFileThatCannotBeCreatedFails) {
  g_card.disk = make_image(2048, "-F 12");
  std::string dir = scratch_dir();
  // The content does not matter; the name is enough to keep the directory d:\test from being made.
  ASSERT_EQ(run_cmd("echo x > " + dir + "/test"), 0);
  mtools_put(g_card.disk, dir + "/test", "test");   // a file where the directory should be
  t_result r = run_t("fioprf_lgfvrfy d 4096 8192");
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(has(r.out, "fopen 'd:\\test\\test_lgfvrfy.bin' failed (")) << r.out;
  EXPECT_TRUE(has(r.out, "test_fioprf_lgfvrfy fail\r\n")) << r.out;
}

// ---- UTF-16 names ----

TEST(FioTcmds, UnicodeNamesMakeADirectoryAndA72ByteFile) {
  t_result r = run_t("fioffs_uc d");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(has(r.out, "ffs unicode testing:\r\n")) << r.out;
  EXPECT_FALSE(has(r.out, "failed")) << r.out;
  std::string file = mtools_read(g_card.disk, "UNICODE/NEWFILE.TXT");
  ASSERT_EQ(file.size(), 72u);
  // ff fe is the byte order mark of little-endian UTF-16.
  EXPECT_EQ(uint8_t(file[0]), 0xff);
  EXPECT_EQ(uint8_t(file[1]), 0xfe);
  // The last 40 of the 72 bytes are 20 characters of two bytes each. The length is given because
  // the text contains NULs and would otherwise end at the first.
  EXPECT_EQ(file.substr(32), std::string("T\0h\0i\0s\0 \0f\0i\0l\0e\0 \0i\0s\0 \0U\0N\0I\0C\0O\0D\0E\0", 40));
  // The mixed directory's long name, as mtools lists it.
  std::string listing;
  run_cmd("MTOOLS_SKIP_CHECK=1 mdir -i " + write_image(g_card.disk, "uc.img") + " ::/UNICODE", &listing);
  EXPECT_TRUE(has(listing,
                  "A\xe7\xbe\x8e"
                  "B\xe5\x9c\x8b"
                  "C\xe6\x96\xb0"
                  "D\xe5\xb7\x9e"
                  "EF"))
      << listing;
  // The command dumps each UTF-16 unit with its low byte first: 0x8e 0x7f is U+7F8E, which mtools
  // lists above as e7 be 8e.
  EXPECT_TRUE(has(r.out, "LongName: 0x41 0x00 0x8e 0x7f 0x42 0x00 0x0b 0x57 ")) << r.out;
  EXPECT_TRUE(has(r.out, "LongName: 0x4e 0x00 0x45 0x00 0x57 0x00 ")) << r.out;
  EXPECT_TRUE(run_fsck(g_card.disk).clean);
}

// ---- throughput ----

// The number after 'label' in the prints.
double printed_number(const std::string& prints, const std::string& label) {
  // A missing label gives -1, which fails the checks for a positive value instead of passing as
  // zero. Otherwise atof stops at the first character that is not part of the number.
  size_t p = prints.find(label);
  return p == std::string::npos ? -1 : atof(prints.c_str() + p + label.size());
}

TEST(FioTcmds, LargeFileThroughputIsMeasuredOnTheSimulatedClock) {
  // No block size is given, so the default of 131072 bytes applies, shown as 128K in the result
  // file.
  t_result r = run_t("fioffs_thruput d");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(has(r.out, "test_fioffs_thruput completed!\r\n")) << r.out;
  EXPECT_TRUE(has(r.prints, "--- large file write with bs=131072 ---")) << r.prints;
  for (const char* dir : {"write", "read"}) {
    std::string k = std::string("(bs=131072) ") + dir;
    // The byte count has its own wording, "wrote" against "read", so it cannot use the label k of
    // the other two values.
    double bytes = printed_number(r.prints, std::string("(bs=131072) ") + (dir[0] == 'w' ? "wrote " : "read "));
    double secs = printed_number(r.prints, k + " time elapsed : ");
    double mbps = printed_number(r.prints, k + " throughput : ");
    EXPECT_GT(bytes, 0) << r.prints;
    // The loop runs for a fixed time, not a fixed size: 20 simulated seconds for each direction.
    EXPECT_NEAR(secs, 20.0, 0.1) << dir;
    // Here 131072 is not the block size but 2^20 / 8, the bytes in one Mbit. At full speed the
    // card moves 2048000 bytes a second, which is 15.625 Mbit/s.
    EXPECT_NEAR(mbps, bytes / 131072.0 / secs, 0.01) << dir;
    // The card moves 4 sectors a millisecond at most: 16 Mbit/s.
    EXPECT_LE(mbps, 16.01) << dir;
    // The lower limit catches a rate that is positive but far below what the card can do.
    EXPECT_GT(mbps, 4.0) << dir;
  }
  std::string txt = mtools_read(g_card.disk, "thruput.txt");
  EXPECT_TRUE(has(txt, "--- large file write with bs=128K : ")) << txt;
  EXPECT_TRUE(has(txt, "--- large file read with bs=128K : ")) << txt;
  auto files = mtools_md5_all(g_card.disk);
  EXPECT_EQ(files.count("throughput_131072.bin"), 0u) << "the test file is removed";
  EXPECT_TRUE(run_fsck(g_card.disk).clean);
}

TEST(FioTcmds, ThroughputWithABlockOver16MBMakesNoRunAndAnEmptyResultFile) {
  // 0x2000000 is 32 MB. The command still ends with status 0, so the missing prints and the empty
  // result file are what show that no run took place.
  t_result r = run_t("fioffs_thruput d 0x2000000");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(has(r.out, "test_fioffs_thruput completed!\r\n")) << r.out;
  EXPECT_FALSE(has(r.prints, "large file write")) << r.prints;
  std::string listing;
  run_cmd("mdir -i " + write_image(g_card.disk, "empty.img") + " ::/", &listing);
  // mdir lists name and extension in columns, without a dot, followed by the size.
  EXPECT_TRUE(has(listing, "thruput  txt         0 ")) << listing;
}

TEST(FioTcmds, AreaThroughputFillsEachAreaAndLogsOneLinePerArea) {
  t_result r = run_t("fioprf_thruput d 0x10000 3", 8192, "-F 16 -s 1");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(has(r.out, "test_fioprf_thruput completed!\r\n")) << r.out;
  double area_mb = printed_number(r.prints, "area_size: ");
  // The share is about 2.3 MB and is printed in whole megabytes, so 2.
  EXPECT_EQ(area_mb, 2) << r.prints;   // (about 7.9 MB free - 1 MB) / 3
  std::string log = mtools_read(g_card.disk, "test/log.csv");
  std::vector<std::string> lines;
  // Takes only lines that end in a newline, so an unfinished last line would make the count below
  // fall short.
  for (size_t at = 0, nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(log.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 3u) << log;
  // The log counts areas from 1 while the file names count from 0, so the second line begins with
  // 2.
  EXPECT_EQ(lines[1].rfind("2,", 0), 0u) << lines[1];
  for (const std::string& l : lines) {
    // The write rate follows the first comma and the read rate the last one.
    double wr = atof(l.c_str() + l.find(',') + 1), rd = atof(l.c_str() + l.rfind(',') + 1);
    EXPECT_GT(wr, 4.0) << l;
    EXPECT_LE(wr, 16.01) << l;
    EXPECT_GT(rd, 4.0) << l;
  }
  std::string f0 = mtools_read(g_card.disk, "test/0/throughput_0.bin");
  std::string f2 = mtools_read(g_card.disk, "test/0/throughput_2.bin");
  EXPECT_EQ(f0.size(), f2.size());
  // The files take the full share, not the rounded figure from the print, so they are larger than
  // 2 MB.
  EXPECT_GT(f0.size(), 2u << 20);
  EXPECT_TRUE(run_fsck(g_card.disk).clean);
}

// ---- slow-write detection ----

TEST(FioTcmds, SlowWriteCheckRunsUntilTheCardIsFullAndSummarises) {
  // Sampled every 100 ms against a limit above the card's 16 Mbit/s: every sample is a low-speed event.
  t_result r = run_t("chk_low_spd d 0x10000 100 20", 4096, "-F 12");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out,
                  "------- start file write -------\r\r\nbs = 65536, time interval = 100 ms, limit = 20 Mbit/sec\r\r\n"
                  "press any key to stop..."))
      << r.out;
  size_t p = r.out.find("total calc ");
  ASSERT_NE(p, std::string::npos) << r.out;
  // The number starts 11 characters on, the length of "total calc ".
  int samples = atoi(r.out.c_str() + p + 11);
  EXPECT_GT(samples, 5);
  // The limit of 20 lies above anything the card can reach, so the samples, the slow ones and the
  // longest slow series must all be the same number.
  EXPECT_TRUE(has(r.out, "low speed " + std::to_string(samples) + " times")) << r.out;
  EXPECT_TRUE(has(r.out, "max consecutive number is " + std::to_string(samples) + " times")) << r.out;
  EXPECT_TRUE(has(r.out, "--[1]low speed (1 times)! rate: ")) << r.out;
  std::string file = mtools_read(g_card.disk, "test0.bin");
  // The file must fill most of the 4 MB card, which shows that the run ended for lack of space and
  // not early.
  EXPECT_GT(file.size(), 3u << 20);
  // The file ends on a whole block of 64 KB, so no part of a block that did not fit is left in it.
  EXPECT_EQ(file.size() % 0x10000, 0u);
  EXPECT_TRUE(run_fsck(g_card.disk).clean);
}

}   // namespace
