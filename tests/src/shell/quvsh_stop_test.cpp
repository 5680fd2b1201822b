// Commands stopped with Ctrl-C at the console of a camera: the drivers and the storage started on the
// chip models, an SD card model in the socket with a FAT32 volume made by mkfs.fat, the FAT library
// behind its server task, and the shell on UART 0. A stopped command or script gives back what it
// held: its files (a copy cut short is closed with what it wrote), its buffers and its parse; the
// card is judged by fsck.fat and mtools afterwards.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../drivers/console_operator.h"
#include "chips/sdcard.h"
#include "fat_image.h"
#include "soc/gpio.h"
#include "harness.h"
#include "src/shell/quvsh.h"
#include "src/storage/ff.h"
#include "src/storage/fio_tcmds.h"
#include "src/storage/nand/nand.h"
#include "rom_program.h"
#include "src/storage/scardmgr.h"
#include "src/storage/sm.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"
#include "src/system/tskstat.h"

namespace {

constexpr const char* CARD_PROMPT = "d:\\> ";
constexpr int SLOT_A = 0, SLOT_D = 3;
constexpr uint32_t BIG_SIZE = 4u << 20;

// Pool 1's and pool 2's free sizes, as the first task last saw them.
volatile SIZE g_pool1_free, g_pool2_free;
// Run once by the first task, when the test sets it.
void (*volatile g_body)();

// A command that watches for something in 1 ms sleeps, for as long as it runs.
int poll_every_ms(quvsh_env*, int, char**) {
  for (;;) dly_tsk(1);
}

// A console of the test's own instead of the UART, when set before the boot: a command then sees
// nothing of what is typed (no receive callback of the UART hears it); only the shell reads it.
struct own_console {
  bool used = false;
  std::string typed;
  size_t read = 0;
  std::string shown;
};
own_console g_own;

int own_getc(void*, char* c, int timeout_ms) {
  for (;;) {
    if (g_own.read < g_own.typed.size()) {
      *c = g_own.typed[g_own.read++];
      return uint8_t(*c);
    }
    if (timeout_ms > 0) {
      tslp_tsk(timeout_ms);
      return -1;
    }
    tslp_tsk(1);
  }
}
int own_putc(void*, int c, int) {
  if (c) g_own.shown.push_back(char(c));
  return 0;
}
int own_flush(void*) { return 0; }

void camera(VP_INT) {
  drv_start_camera();
  drv_wait_card(SLOT_A, SCARDMGR_EV_READY, 30000);
  drv_wait_card(SLOT_D, SCARDMGR_EV_READY, 30000);
  storage_tcmds_init();
  quvsh_t_cmd_add("poll_every_ms", poll_every_ms);
  if (g_own.used)
    quvsh_start_on_device(nullptr, own_getc, own_putc, own_flush);
  else
    quvsh_start(0);
  harness_first_task_never_returns();
  for (;;) {
    T_RMPL r{};
    ref_mpl(MEM_POOL_CACHED, &r);
    g_pool1_free = r.fmplsz;
    ref_mpl(MEM_POOL_NONCACHED, &r);
    g_pool2_free = r.fmplsz;
    if (void (*body)() = g_body) {
      body();
      g_body = nullptr;
    }
    dly_tsk(5);
  }
}

// A text file of numbered lines (cat's output then holds no prompt by chance).
std::string text_of(uint32_t size) {
  std::string s;
  for (uint32_t i = 0; s.size() < size; i++) s += "line " + std::to_string(i) + " of a file too big to wait for\n";
  s.resize(size);
  return s;
}

std::string g_card_path;
uint32_t g_part_start;   // the sector the card's FAT volume starts at: 0 on a card without a partition table

// The card's FAT volume as mtools takes it.
std::string card_volume() {
  return g_card_path + (g_part_start ? "@@" + std::to_string(uint64_t{g_part_start} * 512) : "");
}

void put_file(const std::string& name, const std::string& bytes) {
  std::string host = scratch_dir() + "/" + name;
  std::ofstream(host, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  ASSERT_EQ(run_cmd("mcopy -o -i '" + card_volume() + "' '" + host + "' ::/" + name), 0);
}

std::string card_file(const std::string& name) {
  std::string flat = name;
  std::replace(flat.begin(), flat.end(), '/', '_');
  std::string host = scratch_dir() + "/got_" + flat, out;
  unlink(host.c_str());
  if (run_cmd("mcopy -n -o -i '" + card_volume() + "' ::/" + name + " '" + host + "'", &out) != 0) return "<absent>";
  std::ifstream in(host, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A card with the files, and the camera booted to its first prompt. The card's FAT volume fills it,
// or starts at part_start behind a partition table.
void boot(const std::vector<std::pair<std::string, std::string>>& files, uint32_t part_start = 0) {
  g_part_start = part_start;
  if (part_start) {
    g_card_path = write_image(make_image(64 * 1024, "-F 32", part_start), "card.img");
  } else {
    g_card_path = scratch_dir() + "/card.img";
    ASSERT_EQ(run_cmd("truncate -s 64M '" + g_card_path + "' && mkfs.fat -F 32 '" + g_card_path + "' >/dev/null"), 0);
  }
  for (const auto& [name, bytes] : files) put_file(name, bytes);
  sdcard_options opt;
  opt.create = false;
  ASSERT_EQ(sdcard_insert(0, g_card_path, SDCARD_SDSC, opt), 0);
  g_seen = 0;
  drv_boot(camera);
  if (g_own.used) return;   // its test waits for the prompt there
  size_t at = run_until_shown(PROMPT, 0, 40000);
  ASSERT_NE(at, std::string::npos) << console();
  g_seen = at;
  type("cd d:\\\r");
  at = run_until_shown(CARD_PROMPT, g_seen, 2000);
  ASSERT_NE(at, std::string::npos) << console();
  g_seen = at;
}

// What line printed up to the next prompt, CR LF read as LF.
std::string card_command(const std::string& line) { return command_at(line, CARD_PROMPT); }

// Types line, lets it run for ms, presses Ctrl-C; true once the prompt is back (within bound_ms).
bool stop_after(const std::string& line, uint64_t ms, uint64_t bound_ms = 5000) {
  type(line + "\r");
  size_t echoed = run_until_shown(line + "\r", g_seen, 1000);
  if (echoed == std::string::npos) return false;
  drv_run_ms(ms);
  type("\x03");
  size_t back = run_until_shown(CARD_PROMPT, echoed, bound_ms);
  if (back == std::string::npos) return false;
  g_seen = back;
  return true;
}

// More stops than there are open files: every one gives its files back, so opens still work after.
TEST(ShellStop, FileCommandsStoppedWithCtrlCLeaveNoFileOpen) {
  const std::string big = text_of(BIG_SIZE);
  boot({{"big.txt", big}, {"small.txt", "small text\n"}});
  drv_run_ms(50);   // the shell settles at its prompt
  SIZE free_at_start = g_pool1_free;
  for (int round = 0; round < 25; round++) {
    // Different moments of each command: its opens, its reads and writes, its closes.
    uint64_t ms = 3 + uint64_t(round % 5) * 29;
    ASSERT_TRUE(stop_after("cat big.txt", ms)) << "cat, round " << round << console().substr(g_seen);
    ASSERT_TRUE(stop_after("cp big.txt copy.txt", ms)) << "cp, round " << round << console().substr(g_seen);
    ASSERT_TRUE(stop_after("md5 big.txt", ms)) << "md5, round " << round << console().substr(g_seen);
  }
  EXPECT_EQ(card_command("cat small.txt"), "small text\n");
  EXPECT_EQ(card_command("echo more > more.txt"), "");
  drv_run_ms(50);
  EXPECT_EQ(g_pool1_free, free_at_start) << "pool 1 is not back to where it started";

  fsck_result fsck = run_fsck_file(g_card_path);
  EXPECT_TRUE(fsck.clean) << fsck.output;
  // The copy cut short holds what cp wrote, and its entry says that size.
  std::string copy = card_file("copy.txt");
  EXPECT_LT(copy.size(), big.size());
  EXPECT_EQ(copy, big.substr(0, copy.size()));
  EXPECT_EQ(card_file("more.txt"), "more\n");
}

// A script stopped while its file is read gives back the text buffer and the parse; the next script
// runs.
TEST(ShellStop, AScriptStoppedWhileItLoadsGivesItsMemoryBack) {
  std::string script;
  while (script.size() < (4u << 20)) script += "echo never shown\n";
  boot({{"big.ash", script}, {"small.ash", "echo small script\n"}});
  drv_run_ms(50);   // the shell settles at its prompt
  SIZE free_at_start = g_pool1_free;
  for (uint64_t ms : {10, 40, 80}) ASSERT_TRUE(stop_after("big.ash", ms)) << console().substr(g_seen);
  EXPECT_EQ(console().substr(g_seen).find("never shown"), std::string::npos);
  EXPECT_EQ(card_command("small.ash"), "small script\n");
  drv_run_ms(50);
  EXPECT_EQ(g_pool1_free, free_at_start) << "pool 1 is not back to where it started";
}

// The `t` commands that exercise the library's own calls open their files from it directly: a stop
// closes those too, so the file a stopped run was writing opens again at once, and the card stays
// whole; their buffers go back too.
TEST(ShellStop, LibraryTestCommandsStoppedWithCtrlCLeaveNoFileOpen) {
  boot({});
  drv_run_ms(50);   // the shell settles at its prompt
  SIZE free_at_start = g_pool1_free;
  for (int round = 0; round < 8; round++) {
    // The write of the large file, its close, the read back.
    uint64_t ms = 5 + uint64_t(round % 4) * 37;
    ASSERT_TRUE(stop_after("t fioprf_lgfvrfy d 0x10000 0x400000", ms)) << "round " << round << console().substr(g_seen);
  }
  std::string out = card_command("t fioprf_lgfvrfy d 0x10000 0x40000");
  EXPECT_NE(out.find("test_fioprf_lgfvrfy succeed"), std::string::npos) << out;
  drv_run_ms(50);
  EXPECT_EQ(g_pool1_free, free_at_start) << "pool 1 is not back to where it started";
  fsck_result fsck = run_fsck_file(g_card_path);
  EXPECT_TRUE(fsck.clean) << fsck.output;
}

// ---- scripts that run themselves ----

// Tasks the kernel has: a stopped tree that left one behind has lost it for good.
int tasks_in_use() {
  int n = 0;
  for (ID id = 1; id <= TNUM_TSKID; id++) {
    T_RTSK r{};
    if (kernel_peek_tsk(id, &r) == E_OK) n++;
  }
  return n;
}

// What the shell keeps of the tree it ran: the interactive shell's environment alone, and no pipe or
// redirection file.
void expect_shell_alone() {
  const quvsh_stats_t& s = quvsh_stats;
  EXPECT_EQ(s.env_created - s.env_destroyed, 1u);
  ASSERT_NE(s.env_list, nullptr);
  EXPECT_EQ(s.env_list->next, nullptr);
  EXPECT_EQ(s.pipes_created, s.pipes_deleted);
  EXPECT_EQ(s.files_opened, s.files_closed);
}

// What the camera holds at its prompt, once the shell has settled there.
struct at_prompt {
  SIZE pool1_free;
  int tasks;
};
at_prompt settled_at_prompt() {
  drv_run_ms(50);
  return at_prompt{g_pool1_free, tasks_in_use()};
}

// After a stop: the shell alone again, with every task and byte of pool 1 it held at its prompt.
void expect_back_to(const at_prompt& start) {
  drv_run_ms(50);
  expect_shell_alone();
  EXPECT_EQ(tasks_in_use(), start.tasks);
  EXPECT_EQ(g_pool1_free, start.pool1_free) << "pool 1 is not back to where it started";
}

// A script that runs itself grows a tree of scripts and their commands, deeper and wider as it
// runs; Ctrl-C at the console stops the whole tree, whatever its shape, and the prompt comes back at
// once with every task, environment and byte of pool 1 given back.
TEST(ShellStop, CtrlCStopsAScriptThatRunsItselfWithEverythingItStarted) {
  struct self_running {
    const char* what;
    const char* script;
  } const cases[] = {
      {"twice", "ecra deeperecra deeper\nd:~;s0.ash\nd:~;s0.ash\n"},
      {"in the background", "s1.ash &\ns1.ash\n"},
      {"through a pipe", "s2.ash | cat\ns2.ash\n"},
      {"in a loop", "while true ; do s3.ash ; sleep 1 ; done\n"},
      {"in parentheses", "( s4.ash ; s4.ash )\n"},
  };
  std::vector<std::pair<std::string, std::string>> files = {{"small.ash", "echo small script\n"}};
  for (size_t i = 0; i < std::size(cases); i++) files.emplace_back("s" + std::to_string(i) + ".ash", cases[i].script);
  boot(files);
  at_prompt start = settled_at_prompt();
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].what);
    ASSERT_TRUE(stop_after("s" + std::to_string(i) + ".ash", 150, 200)) << "no prompt after Ctrl-C";
    expect_back_to(start);
  }
  EXPECT_EQ(card_command("small.ash"), "small script\n");
}

// A script that runs itself without end is refused past the nesting limit with a message: the
// system keeps its tasks, and the prompt comes back by itself.
TEST(ShellStop, AScriptThatRunsItselfEndsAtTheNestingLimit) {
  boot({{"self.ash", "echo in\nself.ash\necho out\n"}});
  drv_run_ms(50);   // the shell settles at its prompt
  SIZE free_at_start = g_pool1_free;
  int tasks_at_start = tasks_in_use();
  std::string levels;
  for (int i = 0; i < QUVSH_SCRIPT_NESTING; i++) levels += "in\n";
  levels += "-quvsh: self.ash: scripts nested too deep!\n";
  for (int i = 0; i < QUVSH_SCRIPT_NESTING; i++) levels += "out\n";
  EXPECT_EQ(card_command("self.ash"), levels);
  drv_run_ms(50);
  expect_shell_alone();
  EXPECT_EQ(tasks_in_use(), tasks_at_start);
  EXPECT_EQ(g_pool1_free, free_at_start) << "pool 1 is not back to where it started";
}

// "t flash" refuses blocks 1022-1023 inside drive a:'s partition: its cases here run with the
// partition ending before them, so that the test itself runs and is stopped.
void free_flash_test_blocks() {
  drv_run_ms(50);   // the NAND is identified and laid out
  nand_layout_entry& stg = nand_get_dev()->layout.part[NAND_PART_STG];
  if (stg.first_block + stg.blocks > 1022) stg.blocks = 1022 - stg.first_block;
}

// The NAND's test commands and the translation layer's throughput run hold block-sized buffers for
// long stretches of flash work: a stop at any moment gives them back.
TEST(ShellStop, NandTestCommandsStoppedWithCtrlCGiveTheirBuffersBack) {
  boot({});
  free_flash_test_blocks();
  drv_run_ms(50);   // the shell settles at its prompt
  SIZE free_at_start = g_pool1_free;
  const char* const lines[] = {"t flash 1", "t flash_op thruput 0x20000 1", "nftl thruput 0x20000 1 stg",
                               "t flash_op rp me inc 100 0 640", "nftl verify rand 0 20000 stg"};
  constexpr int LINES = sizeof lines / sizeof lines[0];
  for (int round = 0; round < 2 * LINES; round++) {
    const char* line = lines[round % LINES];
    uint64_t ms = 5 + uint64_t(round / LINES) * 23;
    ASSERT_TRUE(stop_after(line, ms)) << line << ", round " << round << console().substr(g_seen);
  }
  drv_run_ms(50);
  EXPECT_EQ(g_pool1_free, free_at_start) << "pool 1 is not back to where it started";
}

// ---- commands whose lower layers hold memory of their own while they work ----

// Runs body in the first task (a camera task, where the storage calls may wait).
void in_camera(void (*body)()) {
  g_body = body;
  for (int t = 0; t < 60000 && g_body; t += 10) drv_run_ms(10);
  ASSERT_EQ(g_body, nullptr) << "the camera task never ran it";
}

struct heaps {
  SIZE cached, noncached;
};
heaps heaps_now() { return {g_pool1_free, g_pool2_free}; }

// Each line stopped with Ctrl-C at several moments of its work, from the first milliseconds on;
// then both heaps are as they were before the first.
void stop_each_at_moments(const std::vector<std::string>& lines, int rounds, uint64_t first_ms, uint64_t step_ms) {
  drv_run_ms(50);   // the shell settles at its prompt
  heaps before = heaps_now();
  for (int round = 0; round < rounds; round++)
    for (const std::string& line : lines) {
      uint64_t ms = first_ms + uint64_t(round) * step_ms;
      ASSERT_TRUE(stop_after(line, ms)) << line << ", stopped after " << ms << " ms" << console().substr(g_seen);
    }
  drv_run_ms(50);
  EXPECT_EQ(g_pool1_free, before.cached) << "pool 1 is not back to where it started";
  EXPECT_EQ(g_pool2_free, before.noncached) << "pool 2 is not back to where it started";
}

// The data objects' commands hold file-sized buffers, and the object store under them takes its own
// buffers and sector lists for every save and load: a stop at any moment gives all of them back, and
// the objects stay whole (what a stopped save left is either the old object or the new one).
TEST(ShellStop, DataObjectCommandsStoppedWithCtrlCGiveTheirMemoryBack) {
  std::string object;
  for (uint32_t i = 0; object.size() < 60000; i++) object += char(i * 7 + i / 251);
  boot({{"obj.bin", object}});
  // The instances take their tables once, when they start.
  EXPECT_EQ(card_command("nvd save pref 1 d:\\obj.bin"), "");
  EXPECT_EQ(card_command("nvd save calib 1 d:\\obj.bin"), "");
  stop_each_at_moments({"nvd sf pref 4096 40", "nvd save pref 1 d:\\obj.bin", "nvd load pref 1 d:\\back.bin",
                        "nvd sf calib 2048 40", "nvd load calib 1 d:\\back.bin"},
                       6, 2, 9);
  EXPECT_EQ(card_command("nvd sf pref 512 2"), "nvd-pref:\ttest object 0 success\nnvd-pref:\ttest object 1 success\n");
  EXPECT_EQ(card_command("nvd load calib 1 d:\\back.bin"), "");
  // Object 1 is whole: the saved file, or the test objects' pattern when a stopped "sf" got as far as
  // saving object 1 (how far it gets before a stop depends on how fast the flash takes its writes).
  std::string sf_object;
  for (uint32_t i = 0; i < 2048; i++) sf_object += char(i);
  std::string back = card_file("back.bin");
  EXPECT_TRUE(back == object || back == sf_object) << back.size() << " bytes";
  fsck_result fsck = run_fsck_file(g_card_path);
  EXPECT_TRUE(fsck.clean) << fsck.output;
}

// mkboot reads the whole boot binary into memory and writes it in front of the card's partition: a
// stop while it reads or writes gives its buffers back, and the next mkboot writes the binary whole.
TEST(ShellStop, MkbootStoppedWithCtrlCGivesItsBuffersBack) {
  constexpr uint32_t PART_START = 8192, FIRST_SECTOR = 2;   // the default configuration's start block
  std::string binary;
  for (uint32_t i = 0; binary.size() < (3u << 20); i++) binary += char(i * 13 + i / 509);
  boot({{"boot.bin", binary}}, PART_START);
  EXPECT_EQ(card_command("mkboot d boot.bin"), "WARNING: This utility will format the target device.\n");
  stop_each_at_moments({"mkboot d boot.bin"}, 8, 3, 31);
  EXPECT_EQ(card_command("mkboot d boot.bin"), "mkboot successful!\n");
  std::string written;
  EXPECT_EQ(run_cmd("dd if='" + g_card_path + "' bs=512 skip=" + std::to_string(FIRST_SECTOR) +
                        " count=" + std::to_string(binary.size() / 512) + " status=none",
                    &written),
            0);
  EXPECT_TRUE(written == binary) << "the binary in front of the partition differs from the file";
  EXPECT_EQ(card_file("boot.bin"), binary);
}

void start_sector_medium() { ASSERT_EQ(sm_dev_init(SM_SLOT_SD), 0); }

// The sector medium's reads, writes and erases of the card hold their buffers across many card
// requests: a stop gives them back, and the card still takes and gives sectors afterwards.
TEST(ShellStop, SectorMediumCommandsStoppedWithCtrlCGiveTheirBuffersBack) {
  boot({});
  in_camera(start_sector_medium);
  // An erase takes its run of zeros once, at the first erase.
  EXPECT_EQ(card_command("sm erase bst"), "");
  // The dump is short enough that what it has printed before a stop drains within the stop's bound.
  stop_each_at_moments({"sm rs inc 0 4096 stg", "sm ws zero 0 4096 raw", "sm erase stg", "sm rs dump 0 16 bld"}, 5, 2,
                       11);
  EXPECT_EQ(card_command("sm ws inc 0 8 raw"), "write sector 0 with 8 sectors... \nsuccess\n");
  EXPECT_EQ(card_command("sm rs inc 0 8 raw"), "read sector 0 with 8 sectors... \nsuccess\n");
}

std::vector<uint8_t> g_firmware;
int g_rom_programmed = -1;
void program_rom() { g_rom_programmed = rom_program_from_firmware(g_firmware); }

std::string source_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A camera whose flash holds the build's ROM, programmed from its firmware file; the card holds
// that file as fw.bin when asked.
void boot_with_rom(bool file_on_card = false) {
  std::string fw = source_file(std::string(FW_DIR) + "/firmware.bin");
  ASSERT_FALSE(fw.empty());
  g_firmware.assign(fw.begin(), fw.end());
  if (file_on_card)
    boot({{"fw.bin", fw}});
  else
    boot({});
  in_camera(program_rom);
  ASSERT_EQ(g_rom_programmed, 0);
}

// romfs save copies the ROM's files onto the card through one buffer: a stop between two of its
// file calls gives it back, and the next save copies every byte.
TEST(ShellStop, RomfsSaveStoppedWithCtrlCGivesItsBufferBack) {
  ASSERT_NO_FATAL_FAILURE(boot_with_rom());
  EXPECT_EQ(card_command("romfs save d about.txt"), "");
  stop_each_at_moments({"romfs save d all"}, 8, 3, 17);
  EXPECT_EQ(card_command("romfs save d all"), "");
  EXPECT_EQ(card_file("romfs/about.txt"), source_file(std::string(SOURCE_DIR) + "/romfs/about.txt"));
  fsck_result fsck = run_fsck_file(g_card_path);
  EXPECT_TRUE(fsck.clean) << fsck.output;
}

// firmfl gen reads the flash's images through a unit buffer of the storage layer, firmfl prog_only
// checks and writes them through the programmer's, and format d writes the card's FATs through one:
// a stop at any moment gives them back (the shell releases what the stopped task's storage calls
// held), and they run whole afterwards.
TEST(ShellStop, FirmwareFileAndFormatStoppedWithCtrlCGiveTheStorageBuffersBack) {
  ASSERT_NO_FATAL_FAILURE(boot_with_rom(true));
  stop_each_at_moments({"firmfl gen 1 rom d:\\gen.bin", "firmfl prog_only d:\\fw.bin"}, 8, 2, 9);
  stop_each_at_moments({"format d"}, 8, 2, 9);
  EXPECT_EQ(card_command("format d"), "format successful!\n");
  EXPECT_NE(card_command("firmfl gen 1 rom d:\\gen.bin").find("progress: 100%"), std::string::npos);
}

// nftl erase of the storage partition takes drive a: down for the erase: stopped at any moment, it
// brings the drive back as a finished erase does. Stopped early (the drive down, the erase not yet at
// the blocks of a:'s root) a: lists its files again; afterwards it formats and holds files again.
TEST(ShellStop, AnEraseOfDriveAsPartitionStoppedWithCtrlCLeavesTheDriveMounted) {
  boot({});
  drv_run_ms(50);   // the shell settles at its prompt
  // Where the erase meets a:'s root depends on where the drive's writes left its blocks: 60 ms in,
  // it is still before them.
  for (uint64_t ms : {60}) {
    ASSERT_TRUE(stop_after("nftl erase e stg", ms)) << console().substr(g_seen);
    std::string listing = card_command("ls a:\\");
    EXPECT_NE(listing.find(" .history\n"), std::string::npos) << "stopped after " << ms << " ms: " << listing;
  }
  for (uint64_t ms : {100, 300, 1500}) ASSERT_TRUE(stop_after("nftl erase e stg", ms)) << console().substr(g_seen);
  EXPECT_EQ(card_command("format a"), "format successful!\n");
  EXPECT_EQ(card_command("echo kept > a:\\t.txt"), "");
  EXPECT_EQ(card_command("cat a:\\t.txt"), "kept\n");
}

// A DSP log file of n records, each pointing at a text of the code image.
std::string dsp_log(uint32_t n) {
  std::string s;
  for (uint32_t seq = 0; seq < n; seq++) {
    dsp_log_record r{seq, 0, 0, {}, 0xf0000010u, {seq}};
    s.append(reinterpret_cast<const char*>(&r), sizeof r);
  }
  return s;
}

// The log listings write line after line, into a file or a pipe that may keep a line waiting: a stop
// while a line waits there gives its buffer back.
TEST(ShellStop, LogListingsStoppedWithCtrlCGiveTheirBuffersBack) {
  boot({{"dsp.log", dsp_log(5000)}});
  stop_each_at_moments(
      {"dsputil display d:\\dsp.log 0 5000 > d:\\out.txt", "dsputil disp_all d:\\dsp.log > d:\\all.txt",
       "dmesg rtos -1000 > d:\\rtos.txt", "dmesg dsp -1000 > d:\\dmesg.txt"},
      30, 2, 7);
  EXPECT_EQ(card_command("dsputil display d:\\dsp.log 7 2"), "[code::7] ???[code::8] ???");
  fsck_result fsck = run_fsck_file(g_card_path);
  EXPECT_TRUE(fsck.clean) << fsck.output;
}

// The card diagnostics walk the card through its start-up with the card layer's own buffers (the
// read test, the switch status) and write and read blocks through the controller: a stop lands
// between two requests, never inside one, so the card layer gives its buffers back and the card
// answers the next diagnostics.
TEST(ShellStop, CardDiagnosticsStoppedWithCtrlCGiveTheCardLayersBuffersBack) {
  boot({});
  EXPECT_NE(card_command("t sd test_mode").find("SD diagnostic commands ready"), std::string::npos);
  stop_each_at_moments({"t sd basic 25000 1000", "t sd vdata 25000 256"}, 40, 1, 3);
  EXPECT_EQ(card_command("t sd vdata 25000 4").find("failed"), std::string::npos);
  EXPECT_NE(card_command("t sd rs inc 0 4").find("success"), std::string::npos);
  EXPECT_NE(card_command("t sd normal_mode").find("resume normal operations"), std::string::npos);
}

// Commands Ctrl-C stops as quickly as any other: one that polls in 1 ms sleeps (its stopper must not
// look only at the ticks it wakes at), a pipeline whose right side runs long, a slow-write check on
// raw sectors. Each gives the prompt back at once with every task, environment and byte of pool 1.
struct stopped_line {
  const char* name;
  const char* line;
};
void PrintTo(const stopped_line& l, std::ostream* os) { *os << l.line; }
class ShellStopAtOnce : public testing::TestWithParam<stopped_line> {};

TEST_P(ShellStopAtOnce, CtrlCGivesThePromptBackAtOnce) {
  const std::string line = GetParam().line;
  boot({});
  at_prompt start = settled_at_prompt();
  for (int round = 0; round < 2; round++) {
    ASSERT_TRUE(stop_after(line, 100, 200)) << "no prompt after Ctrl-C" << console().substr(g_seen);
    expect_back_to(start);
  }
  EXPECT_EQ(card_command("echo after"), "after\n");
}

INSTANTIATE_TEST_SUITE_P(Commands, ShellStopAtOnce,
                         testing::Values(stopped_line{"PollingIn1msSleeps", "t poll_every_ms"},
                                         stopped_line{"PipelineRightSideSleeping", "echo a | sleep 1000"},
                                         stopped_line{"PipelineBothSidesSleeping", "sleep 1000 | sleep 1000"},
                                         stopped_line{"PipelineRightSidePolling", "echo a | t poll_every_ms"},
                                         stopped_line{"PipelineInALoop", "while true ; do echo a | sleep 1000 ; done"},
                                         stopped_line{"ThreeSidedPipeline", "echo a | cat | sleep 1000"},
                                         stopped_line{"TimedCommandPolling", "time t poll_every_ms"},
                                         stopped_line{"TimedCommandInAPipeline", "time sleep 1000 | sleep 1000"},
                                         stopped_line{"SlowWriteCheckOnSectors", "t chk_low_spd d 0x20000 0 20 phy"},
                                         stopped_line{"SlowWriteCheckOnFiles", "t chk_low_spd d 0x20000 0 20"}),
                         [](const testing::TestParamInfo<stopped_line>& i) { return std::string(i.param.name); });

// Runs the board until the console of the test's own shows text after position from; the position
// after it, or npos when bound_ms of board time passed first.
size_t run_until_own_shows(const std::string& text, size_t from, uint64_t bound_ms) {
  for (uint64_t t = 0;; t += STEP_MS) {
    size_t at = g_own.shown.find(text, from);
    if (at != std::string::npos) return at + text.size();
    if (t >= bound_ms) return std::string::npos;
    drv_run_ms(STEP_MS);
  }
}

// At a console other than the UART only the shell hears Ctrl-C: a command that polls its card with
// no wait in between, writing raw sectors, stops all the same, as any other does.
TEST(ShellStop, CtrlCAtAConsoleOfItsOwnStopsEveryKindOfCommand) {
  const char* const lines[] = {"t chk_low_spd d 0x20000 0 20 phy", "t chk_low_spd d 0x20000 0 20", "t poll_every_ms",
                               "echo a | sleep 1000"};
  g_own = own_console{};
  g_own.used = true;
  boot({});
  size_t seen = run_until_own_shows(PROMPT, 0, 40000);
  ASSERT_NE(seen, std::string::npos) << g_own.shown;
  at_prompt start = settled_at_prompt();
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    g_own.typed += std::string(line) + "\r";
    size_t echoed = run_until_own_shows(std::string(line) + "\r", seen, 1000);
    ASSERT_NE(echoed, std::string::npos) << g_own.shown.substr(seen);
    drv_run_ms(100);
    g_own.typed += "\x03";
    seen = run_until_own_shows(PROMPT, echoed, 200);
    ASSERT_NE(seen, std::string::npos) << "no prompt after Ctrl-C" << g_own.shown.substr(echoed);
    expect_back_to(start);
  }
}

// The slow-write check ends at a key, but Ctrl-C is no key of its own: pressed at any moment, it
// stops the check as it stops any other command, and with it the loop that runs it.
TEST(ShellStop, CtrlCStopsASlowWriteCheckInALoopAtAnyMoment) {
  boot({});
  at_prompt start = settled_at_prompt();
  for (uint64_t ms = 60; ms < 90; ms += 3) {
    SCOPED_TRACE(ms);
    ASSERT_TRUE(stop_after("while true ; do t chk_low_spd d 0x20000 0 20 phy ; done", ms, 200))
        << "no prompt after Ctrl-C" << console().substr(g_seen);
    expect_back_to(start);
  }
}

// The environment running a script whose name is given; nullptr when none does.
quvsh_env* env_running(const std::string& name) {
  for (quvsh_env* e = quvsh_stats.env_list; e; e = e->next)
    if (e->argc > 0 && name == e->argv[0]) return e;
  return nullptr;
}

// kill of a script's task stops everything the script started (its commands, pipes, scripts and
// jobs), whether the script runs as a job of the console or inside another script, which goes on
// with its next line; the job report then finds the job done, and every task, environment and byte
// of pool 1 comes back.
TEST(ShellStop, KillOfAScriptStopsEverythingItStarted) {
  struct killed_script {
    const char* what;
    const char* script;
    bool inside_another;   // run by outer.ash, which says when it goes on
  } const cases[] = {
      {"a command", "sleep 1000\n", false},
      {"a job and a command", "sleep 1000 &\nsleep 1000\n", false},
      {"a pipeline", "echo a | sleep 1000\n", false},
      {"a pipeline in the background", "sleep 1000 | sleep 1000 &\nsleep 1000\n", false},
      {"a script", "inner.ash\n", false},
      {"parentheses", "( sleep 1000 ; sleep 1000 )\n", false},
      {"a loop", "while true ; do sleep 1000 | sleep 1000 ; done\n", false},
      {"a script, inside another", "sleep 1000 &\ninner.ash\n", true},
  };
  std::vector<std::pair<std::string, std::string>> files = {
      {"inner.ash", "sleep 1000 &\necho a | sleep 1000\n"},
      {"outer.ash", "k" + std::to_string(std::size(cases) - 1) + ".ash\necho outer goes on\n"}};
  for (size_t i = 0; i < std::size(cases); i++) files.emplace_back("k" + std::to_string(i) + ".ash", cases[i].script);
  boot(files);
  at_prompt start = settled_at_prompt();
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].what);
    std::string name = "k" + std::to_string(i) + ".ash";
    std::string job = cases[i].inside_another ? "outer.ash" : name;
    EXPECT_EQ(card_command(job + " &"), "");
    drv_run_ms(100);
    quvsh_env* script = env_running(name);
    ASSERT_NE(script, nullptr);
    ID tid = script->task;
    size_t from = g_seen;
    EXPECT_EQ(card_command("kill " + std::to_string(tid)).find("kill: " + std::to_string(tid) + " killed\n"), 0u);
    drv_run_ms(50);
    // The job report comes before the prompt: after this line's answer, or a script inside another
    // one later still, once that one has gone on.
    EXPECT_EQ(card_command("echo next").find("next\n"), 0u);
    drv_run_ms(50);
    std::string shown = lf_only(console().substr(from));
    EXPECT_NE(shown.find("[1] Done\t" + job + " \n"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("outer goes on") != std::string::npos, cases[i].inside_another) << shown;
    expect_back_to(start);
  }
  // The shell a kill runs under would end the kill itself half way: refused, and the shell goes on.
  std::string shell = std::to_string(quvsh_stats.env_list->task);
  EXPECT_EQ(card_command("kill " + shell), "kill: illegal use!\n");
  EXPECT_EQ(card_command("( kill " + shell + " )"), "kill: illegal use!\n");
  EXPECT_EQ(card_command("echo still here"), "still here\n");
  expect_back_to(start);
}

// kill of the command time runs, from the prompt while time runs as a job: the command stops with
// what it started, time reports its times at once, as at any end of its command, and the job report
// finds it done; every task, environment and byte of pool 1 comes back.
TEST(ShellStop, KillOfATimedCommandLeavesTimeToReport) {
  const char* const lines[] = {"time t poll_every_ms", "time k.ash"};
  boot({{"k.ash", "sleep 1000 &\n( t poll_every_ms | t poll_every_ms ; sleep 1000 )\n"}});
  at_prompt start = settled_at_prompt();
  // At every moment of the command's run (time's own wait must not be what decides when it reports).
  for (uint64_t ms = 100; ms < 200; ms += 5) {
    const char* line = lines[ms / 5 % 2];
    SCOPED_TRACE(line);
    SCOPED_TRACE(ms);
    EXPECT_EQ(card_command(std::string(line) + " &"), "");
    drv_run_ms(ms);
    quvsh_env* timed = nullptr;
    for (quvsh_env* e = quvsh_stats.env_list; e; e = e->next)
      if (e->parent && e->parent->argc > 0 && !strcmp(e->parent->argv[0], "time")) timed = e;
    ASSERT_NE(timed, nullptr);
    std::string tid = std::to_string(timed->task);
    size_t from = g_seen;
    EXPECT_EQ(card_command("kill " + tid).find("kill: " + tid + " killed\n"), 0u);
    drv_run_ms(50);
    EXPECT_EQ(card_command("echo next").find("next\n"), 0u);
    std::string shown = lf_only(console().substr(from));
    EXPECT_NE(shown.find("\nreal       0m 0."), std::string::npos) << shown;
    EXPECT_NE(shown.find("[1] Done\t" + std::string(line) + " \n"), std::string::npos) << shown;
    expect_back_to(start);
  }
}

// The flash's write-protect line, which the NAND controller's driver lifts for each program or
// erase only.
constexpr int NAND_WP_PIN = 39;

// A stop never lands inside a NAND command: one cut in the middle of a program or an erase would
// leave the write-protect line lifted for good (and the controller writing into a buffer the stop
// gives back). After every stop the flash is protected again, the partition test's block buffers are
// back, and the commands run afterwards.
TEST(ShellStop, FlashCommandsStoppedWithCtrlCLeaveTheFlashWriteProtected) {
  boot({});
  free_flash_test_blocks();
  drv_run_ms(50);   // the shell settles at its prompt
  ASSERT_FALSE(gpio_model_pin_level(NAND_WP_PIN)) << "the flash is not protected at the prompt";
  SIZE free_at_start = g_pool1_free;
  const char* const lines[] = {"t flash_op wp me inc 100 0 640", "t flash_op erase 100 40", "nftl ws inc 0 20000 stg",
                               "t flash 1", "nftl erase vrfy raw"};
  for (int round = 0; round < 8; round++)
    for (const char* line : lines) {
      uint64_t ms = 2 + uint64_t(round) * 7;
      ASSERT_TRUE(stop_after(line, ms)) << line << console().substr(g_seen);
      drv_run_ms(5);
      EXPECT_FALSE(gpio_model_pin_level(NAND_WP_PIN)) << line << ", stopped after " << ms << " ms";
    }
  drv_run_ms(50);
  EXPECT_EQ(g_pool1_free, free_at_start) << "pool 1 is not back to where it started";
  EXPECT_NE(card_command("t flash_op wp me inc 100 0 4").find("success"), std::string::npos);
  EXPECT_NE(card_command("t flash_op rp me inc 100 0 4").find("success"), std::string::npos);
  EXPECT_EQ(card_command("t flash 0"), "") << "the low-level test ran on free blocks";
}

// ---- a stop during a file-system call ----

constexpr uint32_t CHUNK = 64 * 1024;
int g_chunks_written;   // writes that came back to the writer
ER_ID g_writer;
ER g_stop_result;
int g_closed;

// Writes chunks into a file for as long as it runs, at a shell command's priority.
void writer(VP_INT) {
  ff_set_my_unicode(0);
  VP chunk = nullptr;
  FF_FILE* f = ff_fopen("d:\\w.bin", "w");
  if (!f || pget_mpl(MEM_POOL_CACHED, CHUNK, &chunk) != E_OK) return;
  memset(chunk, 'w', CHUNK);
  while (ff_fwrite(chunk, 1, CHUNK, f) == CHUNK) g_chunks_written++;
}

void stop_the_writer() {
  T_CTSK ct{TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(writer), QUVSH_TASK_PRI, 4096, nullptr};
  g_writer = acre_tsk(&ct);
  dly_tsk(100);   // the writer is in one of its writes nearly all the time
  g_stop_result = ff_stop_task(g_writer);
  g_closed = ff_close_task_files(g_writer);
}

// The write under way when the stop comes is finished and seen by the task: the file holds exactly
// the writes that came back, and its entry says so.
TEST(TaskStop, AWriteUnderWayEndsBeforeTheTaskDoes) {
  boot({});
  g_chunks_written = 0;
  g_body = stop_the_writer;
  for (int t = 0; t < 3000 && g_body; t += 10) drv_run_ms(10);
  ASSERT_EQ(g_body, nullptr);
  EXPECT_EQ(g_stop_result, E_OK);
  EXPECT_EQ(g_closed, 1);
  EXPECT_GT(g_chunks_written, 2);
  T_RTSK r{};
  ASSERT_EQ(kernel_peek_tsk(g_writer, &r), E_OK);
  EXPECT_EQ(r.tskstat, TTS_DMT);
  std::string file = card_file("w.bin");
  EXPECT_EQ(file.size(), size_t(g_chunks_written) * CHUNK);
  EXPECT_EQ(file.find_first_not_of('w'), std::string::npos);
  fsck_result fsck = run_fsck_file(g_card_path);
  EXPECT_TRUE(fsck.clean) << fsck.output;
}

// A command that polls in one-tick sleeps, and a stop that looks at it after a delay: both at a shell
// task's priority. A one-tick sleep lasts two ticks (the tick under way does not count), so one of
// two delays a tick apart lets the stop look at a tick where the poller wakes too, ahead of it.
void poll_in_ticks(VP_INT) {
  for (;;) dly_tsk(1);
}
ER_ID g_poller;
volatile bool g_poller_stopped;
RELTIM g_stop_delay;
SYSTIM g_stop_took;

void stop_the_poller(VP_INT) {
  dly_tsk(g_stop_delay);
  SYSTIM before = 0, after = 0;
  get_tim(&before);
  g_stop_result = ff_stop_task(g_poller);
  get_tim(&after);
  g_stop_took = after - before;
  g_poller_stopped = true;
}

void start_poller_and_stopper() {
  T_CTSK poller{TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(poll_in_ticks), QUVSH_TASK_PRI, 4096, nullptr};
  g_poller = acre_tsk(&poller);
  T_CTSK stopper{TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(stop_the_poller), QUVSH_TASK_PRI, 4096, nullptr};
  acre_tsk(&stopper);
}

// Whether or not the poller wakes at the tick the stop looks at, it is stopped at once, not after
// the stop's whole patience.
TEST(TaskStop, ACommandPollingInOneTickSleepsIsStoppedAtOnce) {
  boot({});
  for (RELTIM delay : {99u, 100u}) {
    SCOPED_TRACE(delay);
    g_poller_stopped = false;
    g_stop_delay = delay;
    g_body = start_poller_and_stopper;
    for (int t = 0; t < 30000 && !g_poller_stopped; t += 10) drv_run_ms(10);
    ASSERT_TRUE(g_poller_stopped);
    EXPECT_EQ(g_stop_result, E_OK);
    EXPECT_LE(g_stop_took, 2u) << "ms of board time";
    T_RTSK r{};
    ASSERT_EQ(kernel_peek_tsk(g_poller, &r), E_OK);
    EXPECT_EQ(r.tskstat, TTS_DMT);
  }
}

}   // namespace
