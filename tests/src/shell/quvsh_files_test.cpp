// Lines with redirections at the interactive shell, over a FAT card image at d:, judged by mtools.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fat_image.h"
#include "shell_fixture.h"
#include "storage_bench.h"

namespace {

std::vector<typed_entry> g_lines;
const char* g_cwd = "a:\\";

// The shell starts in g_cwd (a shell task is less urgent than the test task, so it has not run yet).
void shell_with_card() {
  attach_card();
  g_term = fake_terminal{};
  g_term.typed = g_lines;
  quvsh_env* env = quvsh_start_on_device(nullptr, fake_getc, fake_putc, fake_flush);
  snprintf(env->cwd, sizeof env->cwd, "%s", g_cwd);
  dly_tsk(3000);
}

std::string run_on_card(const std::vector<std::string>& lines) {
  g_card.disk = make_image(2048, "-F 12");
  g_lines.clear();
  for (const std::string& l : lines) g_lines.push_back(typed_entry{l + "\r", true, 20});
  EXPECT_TRUE(storage_run(shell_with_card));
  return term_text();
}

TEST(ShellFiles, RedirectionWritesAppendsAndReadsFiles) {
  std::string out = run_on_card({"echo a > d:\\x.txt", "echo b >> d:\\x.txt", "( echo c ; echo d ) > d:\\y.txt",
                                 "echo never > d:\\nodir\\z.txt"});
  EXPECT_EQ(mtools_read(g_card.disk, "x.txt"), "a\nb\n");
  EXPECT_EQ(mtools_read(g_card.disk, "y.txt"), "c\nd\n");
  EXPECT_NE(out.find("cannot open 'd:\\nodir\\z.txt'!"), std::string::npos) << out;
  EXPECT_EQ(out.find("\r\na\r\n"), std::string::npos) << "redirected text stays off the console";
  EXPECT_TRUE(run_fsck(g_card.disk).clean);
}

// Binary data through a redirection arrives byte for byte: NULs where cat's pieces end and at the
// end of the file are data, not the end of a text.
TEST(ShellFiles, CatOfABinaryFileIntoARedirectionKeepsEveryByte) {
  g_card.disk = make_image(2048, "-F 12");
  std::vector<uint8_t> bytes = pattern_bytes(3 * 255 + 100, 11);
  for (size_t at : {size_t{254}, size_t{509}, size_t{510}, size_t{764}, bytes.size() - 1}) bytes[at] = 0;
  std::string host = scratch_dir() + "/bin.dat";
  std::ofstream(host, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  mtools_put(g_card.disk, host, "bin.dat");
  g_lines = {typed_entry{"cat d:\\bin.dat > d:\\copy.dat\r", true, 20},
             typed_entry{"cat d:\\bin.dat >> d:\\append.dat\r", true, 20}};
  g_cwd = "d:\\";   // cat works from the current directory
  ASSERT_TRUE(storage_run(shell_with_card));
  std::map<std::string, std::string> md5 = mtools_md5_all(g_card.disk);
  ASSERT_EQ(md5.count("/bin.dat"), 1u) << term_text();
  EXPECT_EQ(md5["/bin.dat"], md5_of(bytes));
  EXPECT_EQ(md5["/copy.dat"], md5["/bin.dat"]) << term_text();
  EXPECT_EQ(md5["/append.dat"], md5["/bin.dat"]) << term_text();
  EXPECT_TRUE(run_fsck(g_card.disk).clean);
}

TEST(ShellFiles, AScriptOnTheCardRuns) {
  g_card.disk = make_image(2048, "-F 12");
  std::string dir = scratch_dir();
  run_cmd("printf 'echo from script\\nif true ; then echo yes ; fi\\n' > " + dir + "/s.ash");
  mtools_put(g_card.disk, dir + "/s.ash", "s.ash");
  g_lines = {typed_entry{"d:\\s.ash\r", true, 20}};
  g_cwd = "d:\\";
  ASSERT_TRUE(storage_run(shell_with_card));
  std::string out = term_text();
  EXPECT_NE(out.find("from script\r\nyes\r\n"), std::string::npos) << out;
}

// Drive a: stands for the internal flash: an image that outlives the run, as the flash outlives a
// reboot. Each run is a fresh process, so nothing but the image carries over.
mem_disk g_flash;

int flash_status(scardmgr_status* st) {
  *st = {};
  st->present = 1;
  st->total_sectors = g_flash.sectors();
  st->sector_size = 512;
  st->mbr_type = 1;
  return 0;
}

void shell_on_flash() {
  static scardmgr_slot slot{};
  slot.status = flash_status;
  pf_attach_mem(&g_flash, 'a');
  scardmgr_register_slot(0, &slot);
  g_term = fake_terminal{};
  g_term.typed = g_lines;
  quvsh_start_on_device(nullptr, fake_getc, fake_putc, fake_flush);
  dly_tsk(3000);
}

TEST(ShellFiles, HistoryIsKeptInTheFlashFileAcrossARestart) {
  g_flash = make_image(1024, "-F 12");
  std::string img = scratch_dir() + "/flash.img";
  pid_t pid = fork();
  if (pid == 0) {   // the first run, up to its power-off
    g_lines = {typed_entry{"echo one\r", true, 20}, typed_entry{"echo two\r", true, 20}};
    bool ok = storage_run(shell_on_flash);
    std::ofstream(img, std::ios::binary)
        .write(reinterpret_cast<const char*>(g_flash.data.data()), std::streamsize(g_flash.data.size()));
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(img, std::ios::binary);
  g_flash.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  EXPECT_EQ(mtools_read(g_flash, ".history"), "echo one\necho two\n");

  // After the restart, two steps back recall the first run's first line.
  g_lines = {typed_entry{"\x1b[A\x1b[A\r", true, 20}};
  ASSERT_TRUE(storage_run(shell_on_flash));
  std::string out = term_text();
  EXPECT_NE(out.find("echo one\r\r\none\r\n"), std::string::npos) << out;
  EXPECT_EQ(mtools_read(g_flash, ".history"), "echo one\necho two\necho one\n");
  EXPECT_TRUE(run_fsck(g_flash).clean);
}

// A history file larger than the free heap (taken by other work) still gives its newest lines, and
// the next save writes the file again from the ring.
TEST(ShellFiles, AHistoryFileLargerThanTheFreeHeapGivesItsNewestLines) {
  g_flash = make_image(2048, "-F 12");
  std::string host = scratch_dir() + "/.history";
  {
    std::ofstream out(host, std::ios::binary);
    for (int i = 0; i < 40000; i++) out << "echo line " << i << "\n";   // 630 KB
  }
  mtools_put(g_flash, host, ".history");
  g_lines = {typed_entry{"\x1b[A\x1b[A\r", true, 20}};
  static bool busy_taken;
  busy_taken = false;
  ASSERT_TRUE(storage_run([] {
    T_RMPL r{};
    ref_mpl(1, &r);
    VP busy = nullptr;
    busy_taken = pget_mpl(1, r.fmplsz - 256 * 1024, &busy) == E_OK;
    shell_on_flash();
    if (busy_taken) rel_mpl(1, busy);
  }));
  ASSERT_TRUE(busy_taken);
  std::string out = term_text();
  EXPECT_NE(out.find("echo line 39998\r\r\nline 39998\r\n"), std::string::npos) << out.substr(out.size() - 300);
  std::string file = mtools_read(g_flash, ".history");
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 255);
  EXPECT_EQ(file.substr(0, 16), "echo line 39746\n");
  EXPECT_EQ(file.substr(file.size() - 32), "echo line 39999\necho line 39998\n");
}

// A power cut during an append leaves the last line without its LF: it is loaded, Up recalls it,
// and the next save writes the file again with it (with its LF) before the new line.
TEST(ShellFiles, AHistoryLineCutBeforeItsLfIsKept) {
  g_flash = make_image(1024, "-F 12");
  std::string host = scratch_dir() + "/.history";
  std::ofstream(host, std::ios::binary) << "echo one\necho two";
  mtools_put(g_flash, host, ".history");
  g_lines = {typed_entry{"\x1b[A\r", true, 20}};
  ASSERT_TRUE(storage_run(shell_on_flash));
  std::string out = term_text();
  EXPECT_NE(out.find("echo two\r\r\ntwo\r\n"), std::string::npos) << out;
  EXPECT_EQ(mtools_read(g_flash, ".history"), "echo one\necho two\necho two\n");
  EXPECT_TRUE(run_fsck(g_flash).clean);
}

}   // namespace
