// Commands stopped with Ctrl-C at the console of a camera: the drivers and the storage started on the
// chip models, an SD card model in the socket with a FAT32 volume made by mkfs.fat, the FAT library
// behind its server task, and the shell on UART 0. A stopped command or script gives back what it
// held: its files (a copy cut short is closed with what it wrote), its buffers and its parse; the
// card is judged by fsck.fat and mtools afterwards.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

#include "../drivers/console_operator.h"
#include "chips/sdcard.h"
#include "fat_image.h"
#include "harness.h"
#include "src/shell/quvsh.h"
#include "src/storage/scardmgr.h"
#include "src/system/memmap.h"

namespace {

constexpr const char* CARD_PROMPT = "d:\\> ";
constexpr int SLOT_A = 0, SLOT_D = 3;
constexpr uint32_t BIG_SIZE = 4u << 20;

bool g_ready[4];
// Pool 1's free size, as the first task last saw it.
volatile SIZE g_pool1_free;

void listener(int slot, int event) {
  if ((slot == SLOT_A || slot == SLOT_D) && event == SCARDMGR_EV_READY) g_ready[slot] = true;
}

void camera(VP_INT) {
  drv_start_drives(listener);
  for (int t = 0; t < 30000 && !(g_ready[SLOT_A] && g_ready[SLOT_D]); t += 5) dly_tsk(5);
  quvsh_start(0);
  harness_first_task_never_returns();
  for (;;) {
    T_RMPL r{};
    ref_mpl(MEM_POOL_CACHED, &r);
    g_pool1_free = r.fmplsz;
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

void put_file(const std::string& name, const std::string& bytes) {
  std::string host = scratch_dir() + "/" + name;
  std::ofstream(host, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  ASSERT_EQ(run_cmd("mcopy -o -i '" + g_card_path + "' '" + host + "' ::/" + name), 0);
}

std::string card_file(const std::string& name) {
  std::string host = scratch_dir() + "/got_" + name, out;
  unlink(host.c_str());
  if (run_cmd("mcopy -n -o -i '" + g_card_path + "' ::/" + name + " '" + host + "'", &out) != 0) return "<absent>";
  std::ifstream in(host, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A card with the files, and the camera booted to its first prompt.
void boot(const std::vector<std::pair<std::string, std::string>>& files) {
  g_card_path = scratch_dir() + "/card.img";
  ASSERT_EQ(run_cmd("truncate -s 64M '" + g_card_path + "' && mkfs.fat -F 32 '" + g_card_path + "' >/dev/null"), 0);
  for (const auto& [name, bytes] : files) put_file(name, bytes);
  sdcard_options opt;
  opt.create = false;
  ASSERT_EQ(sdcard_insert(0, g_card_path, SDCARD_SDSC, opt), 0);
  for (bool& r : g_ready) r = false;
  g_seen = 0;
  drv_boot(camera);
  size_t at = run_until_shown(PROMPT, 0, 40000);
  ASSERT_NE(at, std::string::npos) << console();
  g_seen = at;
  type("cd d:\\\r");
  at = run_until_shown(CARD_PROMPT, g_seen, 2000);
  ASSERT_NE(at, std::string::npos) << console();
  g_seen = at;
}

// What line printed up to the next prompt, CR LF read as LF.
std::string card_command(const std::string& line) {
  type(line + "\r");
  size_t echoed = run_until_shown(line + "\r\r\n", g_seen, 1000);
  size_t end = echoed == std::string::npos ? echoed : run_until_shown(CARD_PROMPT, echoed, 5000);
  if (end == std::string::npos) return "<no prompt>" + console().substr(g_seen);
  g_seen = end;
  return lf_only(console().substr(echoed, end - echoed - strlen(CARD_PROMPT)));
}

// Types line, lets it run for ms, presses Ctrl-C; true once the prompt is back.
bool stop_after(const std::string& line, uint64_t ms) {
  type(line + "\r");
  size_t echoed = run_until_shown(line + "\r", g_seen, 1000);
  if (echoed == std::string::npos) return false;
  drv_run_ms(ms);
  type("\x03");
  size_t back = run_until_shown(CARD_PROMPT, echoed, 5000);
  if (back == std::string::npos) return false;
  g_seen = back;
  return true;
}

// More stops than there are open files: every one gives its files back, so opens still work after.
TEST(ShellStop, FileCommandsStoppedWithCtrlCLeaveNoFileOpen) {
  const std::string big = text_of(BIG_SIZE);
  boot({{"big.txt", big}, {"small.txt", "small text\n"}});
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
  SIZE free_at_start = g_pool1_free;
  for (uint64_t ms : {10, 40, 80}) ASSERT_TRUE(stop_after("big.ash", ms)) << console().substr(g_seen);
  EXPECT_EQ(console().substr(g_seen).find("never shown"), std::string::npos);
  EXPECT_EQ(card_command("small.ash"), "small script\n");
  drv_run_ms(50);
  EXPECT_EQ(g_pool1_free, free_at_start) << "pool 1 is not back to where it started";
}

}   // namespace
