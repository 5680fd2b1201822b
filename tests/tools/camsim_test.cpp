// camsim from the outside: options, a boot to the console shell with a typed script, the board directory's
// card as drive d:, determinism of the trace, and the boot parameters that silence the console.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "tests/harness/pty_console.h"

namespace {

struct run_result {
  int status;
  std::string out;   // stdout and stderr together, NULs dropped
};

std::string temp_dir() {
  char tmpl[] = "/tmp/camsim_test_XXXXXX";
  return mkdtemp(tmpl);
}

run_result run(const std::string& args) {
  std::string cmd = std::string(CAMSIM_PATH) + " " + args + " 2>&1 </dev/null";
  run_result r{-1, ""};
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    for (size_t i = 0; i < n; i++)
      if (buf[i]) r.out.push_back(buf[i]);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string write_file(const std::string& dir, const std::string& name, const std::string& text) {
  std::string path = dir + "/" + name;
  std::ofstream(path) << text;
  return path;
}

TEST(Camsim, HelpListsTheOptionsAndExitsZero) {
  run_result r = run("--help");
  EXPECT_EQ(r.status, 0);
  for (const char* opt : {"--board", "--realtime", "--for", "--events", "--console", "--cmdline", "--seed",
                          "--debug-print", "--digest"})
    EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
  // The verbs of the models, not only the runner's own, though no board is made for the help.
  for (const char* verb : {"  stop", "  echo", "  gpio", "  adc", "  key", "  ir", "  card_insert", "  card_eject",
                           "  card_wp"})
    EXPECT_NE(r.out.find(verb), std::string::npos) << verb;
}

// The board directory's NAND: the chip its configuration names (the default written there when it
// has none), its pages in sparse files that cost nothing until written; a chip kind it does not know
// leaves the board without NAND and says so.
TEST(Camsim, BoardDirectoryHoldsTheNandOfTheChipItsConfigurationNames) {
  struct chip_case {
    const char* cfg;       // nand.cfg before the run, or null for none
    const char* line;      // its first line after the run
    uint64_t main_bytes;   // size of nand.main, 0 for none
    const char* says;
  };
  const chip_case cases[] = {
      {nullptr, "chip = HY27UF082G2B", 256ull << 20, ""},
      {"chip = K9F1208\n", "chip = K9F1208", 64ull << 20, ""},
      {"chip = NO_SUCH_CHIP\n", "chip = NO_SUCH_CHIP", 0, "no NAND chip kind \"NO_SUCH_CHIP\""},
  };
  for (const chip_case& c : cases) {
    std::string dir = temp_dir();
    if (c.cfg) write_file(dir, "nand.cfg", c.cfg);
    run_result r = run("--board " + dir + " --for 0.05 --console /dev/null");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    std::ifstream in(dir + "/nand.cfg");
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, c.line);
    struct stat st {};
    bool has_main = stat((dir + "/nand.main").c_str(), &st) == 0;
    EXPECT_EQ(has_main ? static_cast<uint64_t>(st.st_size) : 0, c.main_bytes) << c.line;
    if (has_main) {
      EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, c.main_bytes / 16) << c.line << ": far less than the chip";
    }
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
  }
}

TEST(Camsim, BadArgumentsAreRefusedWithAReason) {
  std::string dir = temp_dir();
  struct bad {
    std::string args;
    const char* says;
  };
  std::string events = write_file(dir, "ev.txt", "1 echo fine\n2 press 14\n");
  const bad cases[] = {
      {"--frobnicate", "unknown option \"--frobnicate\""},
      {"--for soon", "--for takes seconds"},
      {"--board " + dir + "/b --for 1 --events " + events, "ev.txt:2: unknown verb \"press\""},
  };
  for (const bad& c : cases) {
    run_result r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }
}

TEST(Camsim, BootsToTheShellAndRunsATypedScript) {
  std::string dir = temp_dir();
  std::string script = write_file(dir, "typed.txt", "echo hello camera\nif true ; then echo yes ; fi\nnosuch\n");
  run_result r = run("--board " + dir + "/b --for 4 --console " + script);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("quvsh ;)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("a:\\> echo hello camera\r\r\nhello camera\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("yes\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("-quvsh: nosuch: command not found!"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("camsim: time limit after 4.000000 s"), std::string::npos) << r.out;
}

// A card as a user makes one: mkfs.fat's FAT32 inside one MBR partition from sector 2048, in the board
// directory. Returns the image as mtools names it ("file@@offset").
const uint64_t kCardStart = 2048;

std::string make_card(const std::string& board) {
  std::string card = board + "/sdcard.img";
  const uint64_t size = 36ull << 20, sectors = size / 512 - kCardStart;
  FILE* f = fopen(card.c_str(), "wb");
  if (!f || ftruncate(fileno(f), static_cast<off_t>(size)) != 0) return "";
  fclose(f);
  std::string mkfs = "mkfs.fat -F 32 -s 1 --offset " + std::to_string(kCardStart) + " '" + card + "' " +
                     std::to_string(sectors / 2) + " >/dev/null 2>&1";
  if (system(mkfs.c_str()) != 0) return "";
  // The partition table: one FAT32 (LBA) partition from sector 2048 to the end.
  uint8_t entry[16] = {0, 0, 0, 0, 0x0c, 0, 0, 0};
  for (int i = 0; i < 4; i++) entry[8 + i] = static_cast<uint8_t>(kCardStart >> (8 * i));
  for (int i = 0; i < 4; i++) entry[12 + i] = static_cast<uint8_t>(sectors >> (8 * i));
  const uint8_t sig[2] = {0x55, 0xaa};
  f = fopen(card.c_str(), "r+b");
  if (!f) return "";
  fseek(f, 446, SEEK_SET);
  fwrite(entry, 1, sizeof entry, f);
  fseek(f, 510, SEEK_SET);
  fwrite(sig, 1, sizeof sig, f);
  fclose(f);
  return "'" + card + "@@" + std::to_string(kCardStart * 512) + "'";
}

std::string command_output(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// What a user does: a card image made by mkfs.fat put in the board directory is drive d: from boot; a
// line typed at the shell writes a file that mtools reads and fsck.fat accepts.
TEST(Camsim, TheBoardDirectorysCardIsDriveDFromBoot) {
  std::string dir = temp_dir();
  std::string board = dir + "/b";
  ASSERT_EQ(mkdir(board.c_str(), 0755), 0);
  std::string img = make_card(board);
  ASSERT_FALSE(img.empty());
  // The "> " of the redirection, echoed, is not the next prompt: the line after it is still typed.
  std::string script = write_file(dir, "typed.txt", "echo hello card > d:\\hello.txt\necho next line\n");
  run_result r = run("--board " + board + " --for 5 --console " + script);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\nnext line"), std::string::npos) << r.out;
  EXPECT_EQ(command_output("mtype -i " + img + " ::/hello.txt"), "hello card\n") << r.out;
  std::string part = dir + "/part.img";
  ASSERT_EQ(system(("dd if='" + board + "/sdcard.img' of='" + part + "' bs=1M skip=1 status=none").c_str()), 0);
  EXPECT_EQ(system(("fsck.fat -n '" + part + "' >/dev/null 2>&1").c_str()), 0);
}

// The start-up script on the card runs before the operator's first line; a ".tcl" name is found by
// the search but never run as a script.
TEST(Camsim, TheCardsAutoexecRunsAtBoot) {
  std::string dir = temp_dir();
  std::string board = dir + "/b";
  ASSERT_EQ(mkdir(board.c_str(), 0755), 0);
  std::string img = make_card(board);
  ASSERT_FALSE(img.empty());
  std::string ash = write_file(dir, "autoexec.ash", "echo from autoexec\nif true ; then echo still autoexec ; fi\n");
  ASSERT_EQ(command_output("mcopy -i " + img + " '" + ash + "' ::/autoexec.ash"), "");
  std::string script = write_file(dir, "typed.txt", "echo typed\n");
  run_result r = run("--board " + board + " --for 5 --console " + script);
  EXPECT_EQ(r.status, 0) << r.out;
  size_t a = r.out.find("from autoexec"), b = r.out.find("still autoexec"), t = r.out.find("\ntyped");
  ASSERT_NE(a, std::string::npos) << r.out;
  ASSERT_NE(b, std::string::npos) << r.out;
  ASSERT_NE(t, std::string::npos) << r.out;
  EXPECT_LT(a, b);
  EXPECT_LT(b, t);
}

// An engineer at the console of the running camera walks the card and copies a file: what the shell
// prints is judged by md5sum, what it leaves on the card by mtools and fsck.fat.
TEST(Camsim, FileCommandsAtTheConsoleWorkOnTheCard) {
  std::string dir = temp_dir();
  std::string board = dir + "/b";
  ASSERT_EQ(mkdir(board.c_str(), 0755), 0);
  std::string img = make_card(board);
  ASSERT_FALSE(img.empty());
  std::string clip = write_file(dir, "clip.bin", std::string(70000, 'c') + "end");
  ASSERT_EQ(command_output("mmd -i " + img + " ::/DCIM && mcopy -i " + img + " '" + clip + "' ::/DCIM/CLIP0001.BIN"), "");
  std::string typed = write_file(dir, "typed.txt",
                                 "cd d:\\\ncd DCIM\nls\nmd5 *.BIN\ncp CLIP0001.BIN COPY.BIN\nmkdir KEEP\n"
                                 "mv COPY.BIN KEEP\\COPY.BIN\ncd ..\npwd\n");
  run_result r = run("--board " + board + " --for 8 --console " + typed);
  EXPECT_EQ(r.status, 0) << r.out;
  std::string md5 = command_output("md5sum < '" + clip + "'").substr(0, 32);
  EXPECT_NE(r.out.find("d:\\DCIM\\> "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("        70003 CLIP0001.BIN\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(md5 + "\tCLIP0001.BIN\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("d:\\> pwd\r\r\nd:\\\r\n"), std::string::npos) << r.out;
  EXPECT_EQ(command_output("mtype -i " + img + " ::/DCIM/KEEP/COPY.BIN | md5sum").substr(0, 32), md5);
  std::string part = dir + "/part.img";
  ASSERT_EQ(system(("dd if='" + board + "/sdcard.img' of='" + part + "' bs=1M skip=1 status=none").c_str()), 0);
  EXPECT_EQ(system(("fsck.fat -n '" + part + "' >/dev/null 2>&1").c_str()), 0);
}

TEST(Camsim, WithoutTheShellTheConsoleStaysSilent) {
  std::string dir = temp_dir();
  run_result r = run("--board " + dir + "/b --for 3 --cmdline quvsh=disable");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("quvsh ;)"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("a:\\>"), std::string::npos) << r.out;
}

std::string digest_of(const std::string& args) {
  run_result r = run(args + " --digest");
  size_t p = r.out.find("digest ");
  return p == std::string::npos ? "" : r.out.substr(p + 7, 16);
}

TEST(Camsim, SameRunSameDigestOtherSeedOtherDigest) {
  std::string dir = temp_dir();
  std::string script = write_file(dir, "typed.txt", "echo a\nhelp\n");
  std::string common = " --for 3 --console " + script;
  std::string a = digest_of("--board " + dir + "/b1" + common);
  std::string b = digest_of("--board " + dir + "/b2" + common);
  std::string c = digest_of("--board " + dir + "/b3 --seed 2" + common);
  ASSERT_EQ(a.size(), 16u);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

// A watch point fed for a second and then left silent: the system monitor stops restarting the
// hardware watchdog, which resets the board; the runner boots again on the same board directory,
// where the same typed lines do it again until no boots are left.
TEST(Camsim, ASilentWatchPointLetsTheWatchdogResetTheBoardWhichBootsAgain) {
  std::string dir = temp_dir();
  std::string script = write_file(dir, "typed.txt", "sysmon enable\nt sysmon feed 100 1\nsysmon stat\n");
  run_result r = run("--board " + dir + "/b --for 5 --boots 2 --console " + script);
  EXPECT_EQ(r.status, 3) << "the second reset finds no boots left\n" << r.out;
  EXPECT_EQ(count_of(r.out, "camsim: board reset (watchdog) at "), 2u) << r.out;
  EXPECT_EQ(count_of(r.out, "quvsh ;)"), 2u) << "booted twice\n" << r.out;
  EXPECT_EQ(count_of(r.out, "sysmon: dog 0 no longer fed\r\n"), 2u) << r.out;
  EXPECT_NE(r.out.find("enabled: 1\r\n"), std::string::npos) << r.out;
  size_t fed = r.out.find("no longer fed");
  size_t reset = r.out.find("board reset (watchdog) at ");
  ASSERT_NE(reset, std::string::npos);
  EXPECT_LT(fed, reset) << "nothing resets while the dog is fed";
}

// Seconds of the day of the first "Www Mmm dd hh:mm:ss yyyy" after 'from' in text; -1 when none.
long time_of_day_after(const std::string& text, const std::string& from) {
  size_t p = text.find(from);
  if (p == std::string::npos) return -1;
  int hh, mm, ss;
  if (sscanf(text.c_str() + p + from.size(), "%*3s %*3s %*2d %2d:%2d:%2d", &hh, &mm, &ss) != 3) return -1;
  return hh * 3600L + mm * 60L + ss;
}

// The clock set in one run keeps counting on the board's battery-backed RTC: the next run on the same
// board directory reads the set time plus the simulated time that passed, nothing else.
TEST(Camsim, TheClockSetInOneRunIsReadInTheNext) {
  std::string dir = temp_dir();
  std::string first = write_file(dir, "set.txt", "date -s 2026/12/16 10:00:00\nsleep 2\npoweroff yes\n");
  std::string second = write_file(dir, "read.txt", "date\n");
  run_result a = run("--board " + dir + "/b --for 10 --console " + first);
  ASSERT_EQ(a.status, 0) << a.out;
  size_t off = a.out.find("camsim: power-off after ");
  ASSERT_NE(off, std::string::npos) << a.out;
  double powered = atof(a.out.c_str() + off + 24);
  run_result b = run("--board " + dir + "/b --for 3 --console " + second);
  ASSERT_EQ(b.status, 0) << b.out;
  long read = time_of_day_after(b.out, "a:\\> date\r\r\n");
  ASSERT_GE(read, 0) << b.out;
  EXPECT_NE(b.out.find("Wed Dec 16 10:00:"), std::string::npos) << b.out;
  // Both runs reach their first prompt at the same simulated time, so the second run's date is typed
  // as long after its start as the set was after the first run's: the clock moved on by the first
  // run's remaining time plus that, i.e. by the power-off time, within the second it rounds to.
  long want = 10 * 3600L + static_cast<long>(powered);
  EXPECT_GE(read, want - 1) << b.out;
  EXPECT_LE(read, want + 1) << b.out;
}

// Drive a: is the NAND's storage partition. A fresh board formats it at its first boot; a file written
// there and the lines typed at the prompt are on the flash of the board directory, so the next run reads
// the file back and recalls the first run's lines with the up arrow; `format a` empties the drive.
TEST(Camsim, DriveAOnTheNandKeepsFilesAndTheShellHistoryAcrossRuns) {
  std::string dir = temp_dir();
  std::string board = dir + "/b";
  // The first boot formats the blank flash while the shell already runs: the operator waits for a:.
  std::string first = write_file(dir, "first.txt",
                                 "until cd a:\\ ; do sleep 1 ; done\necho x > a:\\f.txt\necho from the first run\n"
                                 "poweroff yes\n");
  // Up three times: this run's cat, the first run's power-off, then its echo.
  std::string second = write_file(dir, "second.txt", "cat a:\\f.txt\n\x1b[A\x1b[A\x1b[A\npoweroff yes\n");
  std::string third = write_file(dir, "third.txt", "format a\ncat a:\\f.txt\necho y > a:\\g.txt\ncat a:\\g.txt\n");
  run_result a = run("--board " + board + " --for 30 --debug-print --console " + first);
  ASSERT_EQ(a.status, 0) << a.out;
  EXPECT_EQ(count_of(a.out, "A drive is not formatted: format a"), 1u) << a.out;
  EXPECT_NE(a.out.find("a:\\> echo from the first run\r\r\nfrom the first run\r\n"), std::string::npos) << a.out;
  run_result b = run("--board " + board + " --for 30 --debug-print --console " + second);
  ASSERT_EQ(b.status, 0) << b.out;
  EXPECT_EQ(count_of(b.out, "A drive is not formatted"), 0u) << "formatted once only\n" << b.out;
  EXPECT_NE(b.out.find("a:\\> cat a:\\f.txt\r\r\nx\r\n"), std::string::npos) << b.out;
  EXPECT_NE(b.out.find("run\r\r\nfrom the first run\r\n"), std::string::npos) << "recalled and run\n" << b.out;
  run_result c = run("--board " + board + " --for 30 --console " + third);
  ASSERT_EQ(c.status, 0) << c.out;
  EXPECT_NE(c.out.find("format successful!"), std::string::npos) << c.out;
  EXPECT_EQ(c.out.find("\r\nx\r\n"), std::string::npos) << "the file is gone\n" << c.out;
  EXPECT_NE(c.out.find("a:\\> cat a:\\g.txt\r\r\ny\r\n"), std::string::npos) << c.out;
}

// The console on a pseudo-terminal, in real time: what is typed there reaches the shell through the
// UART, and the answer comes back on the terminal.
TEST(Camsim, ConsoleOnAPseudoTerminal) {
  pty_console con(CAMSIM_PATH, 6);
  ASSERT_GE(con.tty, 0);
  EXPECT_NE(con.banner.find("quvsh ;)"), std::string::npos) << con.banner;
  ASSERT_TRUE(con.type("echo over the pty\r"));
  std::string answer = read_until(con.tty, "over the pty\r\n", 3000);
  EXPECT_NE(answer.find("over the pty\r\n"), std::string::npos) << answer;
}

// A line typed on the terminal while a command runs is kept by the UART and the shell, and runs when
// the prompt comes back, as an operator at a serial console expects.
TEST(Camsim, ALineTypedAheadOnThePseudoTerminalRunsAfterTheCommand) {
  pty_console con(CAMSIM_PATH, 6);
  ASSERT_GE(con.tty, 0);
  ASSERT_TRUE(con.type("sleep 1\r"));
  std::string got = read_until(con.tty, "sleep 1\r\r\n", 3000);
  ASSERT_NE(got.find("sleep 1\r\r\n"), std::string::npos) << got;
  ASSERT_TRUE(con.type("echo typed ahead\r"));
  got += read_until(con.tty, "typed ahead\r\n", 4000);
  EXPECT_NE(got.find("sleep 1\r\r\na:\\> echo typed ahead\r\r\ntyped ahead\r\n"), std::string::npos) << got;
}


// The DSP microcode as a user puts it on a card: the folder the loader reads, with our images.
std::string card_with_ucode(const std::string& board, bool corrupt_code, bool with_memd) {
  std::string img = make_card(board);
  if (img.empty()) return "";
  std::string ucode = UCODE_DIR;
  std::string files = "'" + ucode + "/default_binary.1Gbit.bin'";
  if (with_memd) files += " '" + ucode + "/memd.bin'";
  std::string code = ucode + "/code.bin";
  if (corrupt_code) {
    code = board + "/../code.bin";
    if (system(("cp '" + ucode + "/code.bin' '" + code + "' && printf 'X' | dd of='" + code +
                "' bs=1 seek=4096 conv=notrunc status=none")
                   .c_str()) != 0)
      return "";
  }
  files += " '" + code + "'";
  if (command_output("mmd -i " + img + " ::/u_code_release && mcopy -i " + img + " " + files + " ::/u_code_release/") !=
      "")
    return "";
  return img;
}

// A minute of the camera with the DSP in encode mode and no recording: the loader takes the microcode
// from the card, the DSP boots, its frame interrupts keep the NTSC rate (the frame-interrupt log shows
// 33 or 34 ms between them), the watchdog stays fed, and "t iavinfo" answers at the console.
TEST(Camsim, AMinuteWithTheDspInEncodeMode) {
  std::string dir = temp_dir();
  std::string board = dir + "/b";
  ASSERT_EQ(mkdir(board.c_str(), 0755), 0);
  ASSERT_FALSE(card_with_ucode(board, false, true).empty());
  std::string script = write_file(dir, "typed.txt",
                                  "sleep 50\nt iavinfo vdsp on\nsleep 2\nt iavinfo vdsp off\nt iavinfo\n"
                                  "t iavinfo dsp_info\nt iavinfo dsp_cmd maybe\nt iavinfo iav_dump d:\\iav.txt\n");
  auto t0 = std::chrono::steady_clock::now();
  run_result r = run("--board " + board + " --for 60 --debug-print --console " + script);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  printf("60 s simulated in %.1f s wall: ratio %.1f\n", wall, 60.0 / wall);
  EXPECT_EQ(r.status, 0) << r.out;
  for (const char* line : {"Load d:\\u_code_release\\code.bin to 0xc7e00000 successful, size = 65536",
                           "Load d:\\u_code_release\\memd.bin to 0xc7f00000 successful, size = 32768",
                           "Load d:\\u_code_release\\default_binary.1Gbit.bin to 0xc7eb9c00 successful, size = 32768",
                           " **** BOOT DONE in ENCODE_MODE, time: ", "u_code version = 2026/12/1 1.0",
                           "DSP boot done in ENCODE_MODE", "Usage: iavinfo [info] op", "\tvalid ops:",
                           "Dsp init info: ", "iav_dump not enabled", "camsim: time limit after 60.000000 s"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out.substr(0, 4000);
  EXPECT_EQ(r.out.find("watchdog"), std::string::npos);
  // The frame-interrupt lines of the two seconds the log was on.
  int frames = 0, off_rate = 0;
  for (size_t at = r.out.find("] vdsp "); at != std::string::npos; at = r.out.find("] vdsp ", at + 1)) {
    size_t d = r.out.find("delta ", at);
    int delta = atoi(r.out.c_str() + d + 6);
    frames++;
    if (frames > 1 && delta != 33 && delta != 34) off_rate++;
  }
  EXPECT_GE(frames, 55);
  EXPECT_EQ(off_rate, 0);
  // "dsp_cmd" with a word other than on or off prints the usage once more.
  size_t first = r.out.find("Usage: iavinfo [info] op");
  EXPECT_NE(r.out.find("Usage: iavinfo [info] op", first + 1), std::string::npos);
}

// Microcode a card cannot give whole: a missing file is reported and the next one still loaded; the
// DSP model refuses the corrupt code image, so the boot ends at its bound with a clear text.
TEST(Camsim, AMissingOrCorruptMicrocodeFileEndsTheDspBootWithAText) {
  std::string dir = temp_dir();
  std::string board = dir + "/b";
  ASSERT_EQ(mkdir(board.c_str(), 0755), 0);
  ASSERT_FALSE(card_with_ucode(board, true, false).empty());
  run_result r = run("--board " + board + " --for 6 --debug-print --console /dev/null");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("ucode loader fstat err of d:\\u_code_release\\memd.bin"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Load d:\\u_code_release\\default_binary.1Gbit.bin to 0xc7eb9c00 successful"),
            std::string::npos);
  // The bound is 2000 ms; the report gives the time that had passed when it was checked.
  EXPECT_NE(r.out.find("ERR: DSP not ready 200"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" ms after boot start: no status message (microcode refused?)"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("BOOT DONE"), std::string::npos);
}
}  // namespace
