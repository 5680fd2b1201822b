// camsim from the outside: options, a boot to the console shell with a typed script, the board directory's
// card as drive d:, determinism of the trace, and the boot parameters that silence the console.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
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
#include <iterator>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "tests/harness/file_bytes.h"
#include "tests/harness/host_shell.h"
#include "tests/harness/pty_console.h"
#include "tests/harness/scratch_dir.h"

namespace {

struct run_result {
  int status;
  std::string out;   // stdout and stderr together, NULs dropped
};

std::string temp_dir() { return scratch_dir("camsim_test"); }

// The runner with 'args'; from power-on (the boot ROM onwards) when 'direct' is false; 'input' is what
// its standard input gives (a shell command's output), /dev/null when empty. A run that would go on for
// ever on a fault ends after 'wall_s' seconds of wall time (status 124).
run_result run(const std::string& args, bool direct = true, const std::string& input = "", int wall_s = 0) {
  std::string limit = wall_s ? "timeout -k 5 " + std::to_string(wall_s) + " " : "";
  std::string cmd = limit + CAMSIM_PATH + (direct ? " --direct " : " ") + args + " 2>&1";
  cmd = input.empty() ? cmd + " </dev/null" : input + " | " + cmd;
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
  for (const char* opt :
       {"--board", "--realtime", "--for", "--events", "--console", "--cmdline", "--seed", "--debug-print", "--digest"})
    EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
  // The verbs of the models, not only the runner's own, though no board is made for the help.
  for (const char* verb :
       {"  stop", "  echo", "  gpio", "  adc", "  key", "  ir", "  card_insert", "  card_eject", "  card_wp"})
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
    std::string says;
    bool direct = true;
  };
  std::string events = write_file(dir, "ev.txt", "1 echo fine\n2 press 14\n");
  auto script = [&](const std::string& name, const std::string& line) {
    return "--board " + dir + "/b --for 10 --events " + write_file(dir, name, "0.5 echo fine\n" + line + "\n");
  };
  std::string not_a_dir = write_file(dir, "plain_file", "x");
  // Options that would otherwise run: a short run on a board of their own.
  auto board = [&](const std::string& args) { return args + " --board " + dir + "/r --for 0.05 --console /dev/null"; };
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int not_allowed = 0;
  while (CPU_ISSET(not_allowed, &allowed)) not_allowed++;
  std::string cpu = std::to_string(not_allowed);
  const bad cases[] = {
      {"--frobnicate", "unknown option \"--frobnicate\""},
      {"--for soon", "--for takes seconds"},
      {"--board " + dir + "/b --for 1 --events " + events, "ev.txt:2: unknown verb \"press\""},
      // What cannot be a time: an overflow of the clock, not-a-number, for ever.
      {"--for 1e12", "--for takes seconds from 0 to"},
      {"--for nan", "--for takes seconds from 0 to"},
      {"--for inf", "--for takes seconds from 0 to"},
      {"--rtc 2026-13-01T00:00:00", "--rtc takes YYYY-MM-DDThh:mm:ss"},
      {"--rtc 2026-02-30", "--rtc takes"},
      {"--rtc 2040-01-01T00:00:00", "--rtc takes"},
      {"--rtc tomorrow", "--rtc takes"},
      // Every event's arguments are checked before the run, not when the event fires.
      {script("adc.txt", "2 adc 9 5000"), "adc.txt:2: adc wants <channel 0-3>"},
      {script("gpio.txt", "2 gpio 96 1"), "gpio.txt:2: gpio wants a pin 0-95"},
      {script("eject.txt", "2 card_eject 3"), "eject.txt:2: slot 0 or 1 expected"},
      {script("insert.txt", "2 card_insert 0 " + dir + "/no_such.img"), "insert.txt:2: " + dir + "/no_such.img: "},
      {script("key.txt", "2 key 99 100"), "key.txt:2: key wants"},
      {script("ir.txt", "2 ir nec 300 1"), "ir.txt:2: ir wants"},
      {"--host-cpu fast", "--host-cpu takes a processor number, auto or any, not \"fast\""},
      {"--dsp-threads 0", "--dsp-threads takes a number of threads from 1 to 16, not \"0\""},
      {"--dsp-threads 4x", "--dsp-threads takes a number of threads from 1 to 16"},
      {"--board " + not_a_dir + " --for 1",
       "cannot use " + not_a_dir + " as the board directory: it is not a directory"},
      // Numbers are whole numbers; no count of boots means none.
      {board("--seed abc"), "--seed takes a number (decimal, or hex after 0x), not \"abc\""},
      {board("--seed 12abc"), "--seed takes a number (decimal, or hex after 0x), not \"12abc\""},
      {board("--seed -1"), "--seed takes a number"},
      {board("--boots 0"), "--boots takes a number of boots from 1 to 1000000, not \"0\""},
      {board("--boots abc"), "--boots takes a number of boots from 1"},
      {board("--boots 2x"), "--boots takes a number of boots from 1"},
      {board("--host-cpu " + cpu), "--host-cpu " + cpu + ": this process may run only on processor"},
      // Options that mean nothing for the run asked, and files that cannot be what they are given for.
      {board("--firmware " + std::string(FW_DIR) + "/firmware.bin"), "--firmware is for --direct runs", false},
      {board("--loader-prompt"), "--loader-prompt stops the boot loader, which a --direct run does not start"},
      {board("--screenshot-dir " + dir + "/nonexistent"),
       "--screenshot-dir " + dir + "/nonexistent: no such directory"},
      {board("--screenshot-dir " + not_a_dir), "--screenshot-dir " + not_a_dir + ": no such directory"},
      {board("--package /etc/passwd"), "--package /etc/passwd: not a firmware package", false},
      {board("--package " + dir + "/no_such.bin"), "--package " + dir + "/no_such.bin: No such file", false},
  };
  for (const bad& c : cases) {
    run_result r = run(c.args, c.direct);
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

// fsck.fat on the partition of a card make_card made in 'board' (copied out: fsck.fat takes no offset).
bool card_is_clean(const std::string& board) {
  std::string part = board + "/part.img";
  return system(("dd if='" + board + "/sdcard.img' of='" + part + "' bs=1M skip=" +
                 std::to_string(kCardStart * 512 >> 20) + " status=none && fsck.fat -n '" + part + "' >/dev/null 2>&1")
                    .c_str()) == 0;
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
  EXPECT_TRUE(card_is_clean(board)) << "fsck.fat finds the card's partition damaged";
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
  ASSERT_EQ(command_output("mmd -i " + img + " ::/DCIM && mcopy -i " + img + " '" + clip + "' ::/DCIM/CLIP0001.BIN"),
            "");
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
  EXPECT_TRUE(card_is_clean(board)) << "fsck.fat finds the card's partition damaged";
}

// A new user's first lines on a fresh board: the console starts in a:, which is offline while its
// first format runs; whole paths on d: work meanwhile (they all answered "cwd 'a:\' is offline!"),
// and a command that needs a: says why it is offline. A card image that is no FAT volume (random
// bytes, or a FAT volume cut short) is not silently no card: a listing says what was found.
TEST(Camsim, AFreshBoardsFirstSecondsAndACardThatIsNoFatVolume) {
  struct card_case {
    const char* name;
    const char* make;   // run with CARD the image's path (NOISE: 16 MB of noise)
    const char* ls_d;   // what "ls d:\" answers first
  };
  const card_case cases[] = {
      {"fat", "truncate -s 64M CARD && mkfs.fat -F 32 CARD >/dev/null && echo hi | mcopy -i CARD - ::/HI.TXT", ""},
      {"random", "NOISE",
       "ls: drive 'd:' is offline!\n(the medium in d: holds nothing it can read: unknown file system type; "
       "'format d' makes a file system)\n"},
      {"cut", "truncate -s 64M CARD && mkfs.fat -F 32 CARD >/dev/null && truncate -s 8M CARD",
       "ls: drive 'd:' is offline!\n(the medium in d: holds nothing it can read: unknown file system type; "
       "'format d' makes a file system)\n"},
  };
  for (const card_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = temp_dir();
    std::string board = dir + "/b";
    ASSERT_EQ(mkdir(board.c_str(), 0755), 0);
    std::string make = c.make;
    for (size_t at = make.find("CARD"); at != std::string::npos; at = make.find("CARD", at))
      make.replace(at, 4, "'" + board + "/sdcard.img'");
    if (make == "NOISE")
      ASSERT_TRUE(write_noise(board + "/sdcard.img", 16 << 20, 16));
    else
      ASSERT_EQ(system(make.c_str()), 0);
    std::string typed = write_file(dir, "typed.txt", "ls\nmd5 d:\\HI.TXT\nls d:\\\nsleep 8\nls\n");
    run_result r = run("--board " + board + " --for 12 --console " + typed, false);
    std::string out;
    for (char ch : r.out)
      if (ch != '\r') out.push_back(ch);
    auto answer = [&](const std::string& cmd, size_t from) {
      size_t at = out.find("> " + cmd + "\n", from);
      if (at == std::string::npos) return std::string();
      at += cmd.size() + 3;
      return out.substr(at, out.find("a:\\> ", at) - at);
    };
    size_t first = out.find("a:\\> ls\n");
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_EQ(answer("ls", 0),
              "cwd 'a:\\' is offline!\n(drive a: is being formatted for its first use; whole paths such as d:\\... "
              "work meanwhile)\n");
    if (std::string(c.name) == "fat") {
      EXPECT_EQ(answer("md5 d:\\HI.TXT", 0), "764efa883dda1e11db47671c4a3bbd9e\td:\\HI.TXT\n");
      EXPECT_NE(answer("ls d:\\", 0).find(" HI.TXT\n"), std::string::npos) << out;
    } else {
      EXPECT_EQ(answer("ls d:\\", 0), c.ls_d);
    }
    EXPECT_NE(answer("ls", out.find("sleep 8")).find(".history"), std::string::npos) << "a: is there after it";
  }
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

// A script's console written into a file of its own is gathered into blocks; shared with standard
// error it goes out byte by byte. Either way the bytes are the same, and so is the run wherever the
// board's threads run.
TEST(Camsim, TheConsoleAndTheRunAreTheSameHoweverTheOutputIsWrittenAndWhereverTheBoardRuns) {
  std::string dir = temp_dir();
  std::string script = write_file(dir, "typed.txt", "echo a\nhelp\necho b\n");
  std::string common = std::string(CAMSIM_PATH) + " --direct --for 3 --digest --console " + script;
  ASSERT_EQ(system((common + " --board " + dir + "/b1 >" + dir + "/shared.txt 2>&1").c_str()), 0);
  ASSERT_EQ(system((common + " --board " + dir + "/b2 --host-cpu any >" + dir + "/alone.txt 2>/dev/null").c_str()), 0);
  auto slurp = [](const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  };
  std::string shared = slurp(dir + "/shared.txt"), alone = slurp(dir + "/alone.txt");
  // What standard error said, whole lines of the runner's, is left out of the shared file.
  for (size_t p; (p = shared.find("camsim: ")) != std::string::npos;) shared.erase(p, shared.find('\n', p) + 1 - p);
  EXPECT_NE(alone.find("help"), std::string::npos) << alone;
  EXPECT_NE(alone.find("digest "), std::string::npos) << alone;
  EXPECT_EQ(shared, alone);
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

// A watch point fed for a second and then left silent: the system monitor stops restarting the
// hardware watchdog, which resets the board; the runner boots again on the same board directory,
// where the script's next lines do it again until no boots are left.
TEST(Camsim, ASilentWatchPointLetsTheWatchdogResetTheBoardWhichBootsAgain) {
  std::string dir = temp_dir();
  std::string watch = "sysmon enable\nt sysmon feed 100 1\nsysmon stat\nsleep 5\n";
  std::string script = write_file(dir, "typed.txt", watch + watch);
  run_result r = run("--board " + dir + "/b --for 20 --boots 2 --console " + script);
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
  std::string b_console = without_debug_prints(b.out);
  EXPECT_NE(b_console.find("a:\\> cat a:\\f.txt\r\r\nx\r\n"), std::string::npos) << b.out;
  EXPECT_NE(b_console.find("run\r\r\nfrom the first run\r\n"), std::string::npos) << "recalled and run\n" << b.out;
  run_result c = run("--board " + board + " --for 30 --console " + third);
  ASSERT_EQ(c.status, 0) << c.out;
  EXPECT_NE(c.out.find("format successful!"), std::string::npos) << c.out;
  EXPECT_EQ(c.out.find("\r\nx\r\n"), std::string::npos) << "the file is gone\n" << c.out;
  EXPECT_NE(c.out.find("a:\\> cat a:\\g.txt\r\r\ny\r\n"), std::string::npos) << c.out;
}

// The console on a pseudo-terminal, in real time: what is typed there reaches the shell through the
// UART, and the answer comes back on the terminal.
TEST(Camsim, ConsoleOnAPseudoTerminal) {
  pty_console con(CAMSIM_PATH);
  ASSERT_GE(con.tty, 0);
  EXPECT_NE(con.banner.find("quvsh ;)"), std::string::npos) << con.banner;
  ASSERT_TRUE(con.type("echo over the pty\r"));
  std::string answer = read_until(con.tty, "over the pty\r\n", PTY_WAIT_MS);
  EXPECT_NE(answer.find("over the pty\r\n"), std::string::npos) << answer;
}

// A line typed on the terminal while a command runs is kept by the UART and the shell, and runs when
// the prompt comes back, as an operator at a serial console expects.
TEST(Camsim, ALineTypedAheadOnThePseudoTerminalRunsAfterTheCommand) {
  pty_console con(CAMSIM_PATH);
  ASSERT_GE(con.tty, 0);
  ASSERT_TRUE(con.type("sleep 1\r"));
  std::string got = read_until(con.tty, "sleep 1\r\r\n", PTY_WAIT_MS);
  ASSERT_NE(got.find("sleep 1\r\r\n"), std::string::npos) << got;
  ASSERT_TRUE(con.type("echo typed ahead\r"));
  got += read_until(con.tty, "typed ahead\r\n", PTY_WAIT_MS);
  EXPECT_NE(got.find("sleep 1\r\r\na:\\> echo typed ahead\r\r\ntyped ahead\r\n"), std::string::npos) << got;
}

// ---- What a new user meets ----

// A card image as mkfs.fat makes it without a partition table (FAT32, one sector a cluster), holding
// the given files; the image path, or "" when a tool failed.
std::string make_plain_card(const std::string& path, uint64_t mb,
                            const std::vector<std::pair<std::string, std::string>>& files) {
  std::string dir = path + ".files";
  if (mkdir(dir.c_str(), 0755) != 0) return "";
  if (system(("truncate -s " + std::to_string(mb) + "M '" + path + "' && mkfs.fat -F 32 -s 1 '" + path +
              "' >/dev/null 2>&1")
                 .c_str()) != 0)
    return "";
  for (const auto& [name, text] : files) {
    std::string src = write_file(dir, name, text);
    if (command_output("mcopy -i '" + path + "' '" + src + "' ::/" + name) != "") return "";
  }
  return path;
}

// The board's clock is set before power-on with --rtc; the next run on the board keeps counting from
// there, and "host" takes this computer's date.
TEST(Camsim, RtcOptionSetsANewBoardsClock) {
  std::string dir = temp_dir();
  std::string typed = write_file(dir, "date.txt", "date\n");
  run_result a = run("--board " + dir + "/b --rtc 2026-12-17T10:20:30 --for 3 --console " + typed);
  ASSERT_EQ(a.status, 0) << a.out;
  long first = time_of_day_after(a.out, "a:\\> date\r\r\n");
  EXPECT_NE(a.out.find("Thu Dec 17 10:20:"), std::string::npos) << a.out;
  EXPECT_GE(first, 10 * 3600L + 20 * 60 + 30) << a.out;
  EXPECT_LE(first, 10 * 3600L + 20 * 60 + 33) << a.out;
  run_result b = run("--board " + dir + "/b --for 3 --console " + typed);
  ASSERT_EQ(b.status, 0) << b.out;
  EXPECT_NE(b.out.find("Thu Dec 17 10:20:"), std::string::npos) << "the battery kept it\n" << b.out;
  EXPECT_GT(time_of_day_after(b.out, "a:\\> date\r\r\n"), first) << b.out;
  run_result c = run("--board " + dir + "/c --rtc host --for 3 --console " + typed);
  ASSERT_EQ(c.status, 0) << c.out;
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  EXPECT_NE(c.out.find(" " + std::to_string(local.tm_year + 1900) + "\r\n"), std::string::npos) << c.out;
}

// A file written after the clock was set carries that date and time, at the console and on a PC.
TEST(Camsim, FilesAreDatedByTheCalendar) {
  std::string dir = temp_dir();
  std::string board = dir + "/b";
  ASSERT_EQ(mkdir(board.c_str(), 0755), 0);
  std::string card = make_plain_card(board + "/sdcard.img", 64, {});
  ASSERT_FALSE(card.empty());
  std::string typed =
      write_file(dir, "typed.txt", "date -s 2026/12/17 10:20:30\ncd d:\\\necho dated > dated.txt\nls -l\n");
  run_result r = run("--board " + board + " --for 4 --console " + typed);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Dec 17 2026 10:20:3"), std::string::npos) << r.out;
  std::string listing = command_output("mdir -i '" + card + "' ::/DATED.TXT");
  EXPECT_NE(listing.find("2026-12-17  10:20"), std::string::npos) << listing;
}

// A halted CPU with no watchdog armed: nothing can happen any more, and the runner says so and exits 2
// at once, with or without a time limit. With the watchdog armed the board resets, as the chip does.
TEST(Camsim, AHaltEndsTheRunAtOnceUnlessTheWatchdogResetsTheBoard) {
  std::string dir = temp_dir();
  std::string trap = write_file(dir, "trap.txt", "trap dat\n");
  for (const char* limit : {"--for 60", ""}) {
    run_result r = run("--board " + dir + "/b " + limit + " --console " + trap);
    EXPECT_EQ(r.status, 2) << limit << "\n" << r.out;
    size_t at = r.out.find("camsim: stopped at ");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_LT(atof(r.out.c_str() + at + 19), 5.0) << "no time runs on after the halt\n" << r.out;
    EXPECT_NE(r.out.find("no watchdog is armed to reset it: nothing can happen any more"), std::string::npos) << r.out;
  }
  std::string armed = write_file(dir, "armed.txt", "sysmon enable\ntrap dat\n");
  run_result w = run("--board " + dir + "/b --for 60 --boots 1 --console " + armed);
  EXPECT_EQ(w.status, 3) << w.out;
  EXPECT_NE(w.out.find("CPU halted"), std::string::npos) << w.out;
  EXPECT_NE(w.out.find("camsim: board reset (watchdog) at "), std::string::npos) << w.out;
}

// A board directory the runner cannot keep the board in is an error, not a board without NAND and card.
TEST(Camsim, AReadOnlyBoardDirectoryIsRefused) {
  std::string dir = temp_dir();
  std::string board = dir + "/ro";
  ASSERT_EQ(mkdir(board.c_str(), 0755), 0);
  std::string cmd = std::string(CAMSIM_PATH) + " --direct --board " + board + " --for 1 --console /dev/null";
  if (geteuid() == 0) {
    // Root writes through the permission bits: a read-only mount in a private namespace refuses.
    if (system(("unshare -m sh -c 'mount --bind " + board + " " + board + " && mount -o remount,bind,ro " + board +
                " " + board + "' >/dev/null 2>&1")
                   .c_str()) != 0)
      GTEST_SKIP() << "no private mount namespace here";
    cmd = "unshare -m sh -c 'mount --bind " + board + " " + board + " && mount -o remount,bind,ro " + board + " " +
          board + " && exec " + cmd + "'";
  } else {
    ASSERT_EQ(chmod(board.c_str(), 0555), 0);
  }
  std::string out = command_output("(" + cmd + ") 2>&1; echo status=$?");
  EXPECT_NE(out.find("camsim: cannot use " + board + " as the board directory: cannot write there"), std::string::npos)
      << out;
  EXPECT_NE(out.find("status=1"), std::string::npos) << out;
}

// card_insert without a kind takes it from the image's size, as the board's own sdcard.img does: a
// 64 MB image made by mkfs.fat goes in as a standard-capacity card and is drive d:.
TEST(Camsim, CardInsertChoosesTheKindByTheImagesSize) {
  std::string dir = temp_dir();
  std::string card = make_plain_card(dir + "/small.img", 64, {{"HELLO.TXT", "from the inserted card\n"}});
  ASSERT_FALSE(card.empty());
  std::string events = write_file(dir, "ev.txt", "0.5 card_insert 0 " + card + "\n");
  std::string typed = write_file(dir, "typed.txt", "sleep 2\ncd d:\\\ncat HELLO.TXT\n");
  run_result r = run("--board " + dir + "/b --for 6 --events " + events + " --console " + typed);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("does not suit"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("d:\\> cat HELLO.TXT\r\r\nfrom the inserted card\r\n"), std::string::npos) << r.out;
}

// The first cluster of a file in the root directory of a FAT32 image, and the offsets of its FATs.
struct fat32_layout {
  uint32_t bps = 0, fat_offset = 0, fat_bytes = 0, fats = 0;
};
bool read_layout(const std::string& img, fat32_layout* l) {
  std::ifstream f(img, std::ios::binary);
  uint8_t b[512];
  if (!f.read(reinterpret_cast<char*>(b), sizeof b)) return false;
  l->bps = b[11] | b[12] << 8;
  uint32_t reserved = b[14] | b[15] << 8;
  l->fats = b[16];
  uint32_t fat_sectors = b[36] | b[37] << 8 | b[38] << 16 | uint32_t(b[39]) << 24;
  l->fat_offset = reserved * l->bps;
  l->fat_bytes = fat_sectors * l->bps;
  return l->bps == 512;
}
// Sets FAT entry 'cluster' to 'value' in every FAT of the image.
void set_fat_entry(const std::string& img, const fat32_layout& l, uint32_t cluster, uint32_t value) {
  std::fstream f(img, std::ios::binary | std::ios::in | std::ios::out);
  for (uint32_t i = 0; i < l.fats; i++) {
    f.seekp(l.fat_offset + i * l.fat_bytes + cluster * 4);
    uint8_t v[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    f.write(reinterpret_cast<const char*>(v), 4);
  }
}

// Byte offset of the first partition of an image with an MBR.
uint64_t first_partition_offset(const std::string& img) {
  std::ifstream f(img, std::ios::binary);
  uint8_t e[4] = {};
  f.seekg(446 + 8);
  f.read(reinterpret_cast<char*>(e), 4);
  return uint64_t(e[0] | e[1] << 8 | e[2] << 16 | uint32_t(e[3]) << 24) * 512;
}

// A FAT whose chain comes back on itself or leaves the volume is a read error, never a digest of
// whatever the clusters hold; an intact file beside them still reads.
TEST(Camsim, AFatChainThatLoopsOrLeavesTheVolumeIsAnIoError) {
  std::string dir = temp_dir();
  std::string board = dir + "/b";
  ASSERT_EQ(mkdir(board.c_str(), 0755), 0);
  // One sector a cluster: each file's clusters follow the previous file's, from cluster 3.
  std::string four(4 * 512, 'a'), good(1000, 'g');
  std::string card =
      make_plain_card(board + "/sdcard.img", 64, {{"LOOP.BIN", four}, {"OUT.BIN", four}, {"GOOD.BIN", good}});
  ASSERT_FALSE(card.empty());
  fat32_layout l;
  ASSERT_TRUE(read_layout(card, &l));
  set_fat_entry(card, l, 4, 3);             // LOOP.BIN: 3 -> 4 -> 3 ...
  set_fat_entry(card, l, 8, 0x00f00000u);   // OUT.BIN: 7 -> 8 -> far past the last cluster
  std::string typed = write_file(dir, "typed.txt", "cd d:\\\nmd5 LOOP.BIN\nmd5 OUT.BIN\nmd5 GOOD.BIN\n");
  run_result r = run("--board " + board + " --for 5 --console " + typed);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("\tLOOP.BIN"), std::string::npos) << "no digest\n" << r.out;
  EXPECT_EQ(r.out.find("\tOUT.BIN"), std::string::npos) << "no digest\n" << r.out;
  EXPECT_NE(r.out.find("md5: 'LOOP.BIN' "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("md5: 'OUT.BIN' "), std::string::npos) << r.out;
  std::string md5 = command_output("printf '%s' '" + good + "' | md5sum").substr(0, 32);
  EXPECT_NE(r.out.find(md5 + "\tGOOD.BIN"), std::string::npos) << r.out;
}

// The shell's own messages where a user meets them: a script that does not parse says where; the
// card's error log is empty after a clean boot; a format option is taken in either case.
TEST(Camsim, ConsoleMessagesAScriptErrorACleanCardLogAndFormatOptions) {
  std::string dir = temp_dir();
  std::string board = dir + "/b";
  ASSERT_EQ(mkdir(board.c_str(), 0755), 0);
  std::string card = make_plain_card(board + "/sdcard.img", 64, {{"bad.ash", "if true ; then echo never\n"}});
  ASSERT_FALSE(card.empty());
  std::string typed = write_file(dir, "typed.txt", "ioerr d\ncd d:\\\nbad.ash\n");
  run_result r = run("--board " + board + " --for 4 --console " + typed);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("Timeout in SD I/O."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("-quvsh: bad.ash: line 2: syntax error"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("-quvsh: bad.ash: command not found!"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("never"), std::string::npos) << r.out;

  for (const char* option : {"FAT16,SPC=8", "fat16,spc=8"}) {
    std::string fmt = write_file(dir, "format.txt", std::string("format d ") + option + "\n");
    run_result f = run("--board " + board + " --for 8 --console " + fmt);
    ASSERT_EQ(f.status, 0) << f.out;
    EXPECT_NE(f.out.find("format successful!"), std::string::npos) << option << "\n" << f.out;
    std::string info = command_output("minfo -i '" + card + "@@" + std::to_string(first_partition_offset(card)) + "'");
    EXPECT_NE(info.find("cluster size: 8 sectors"), std::string::npos) << option << "\n" << info;
  }
}

// A paste of 200 lines through the pseudo-terminal: the line never drops a byte, so every line runs,
// in order, however far the paste runs ahead of the shell. A line longer than the editor takes is
// refused whole, and the line after it runs as typed.
TEST(Camsim, APasteOnThePseudoTerminalRunsEveryLineAndALongLineIsRefusedWhole) {
  // Real time on a loaded host runs behind the wall clock: the limits are generous (the camera is
  // powered off once the paste has run).
  pty_console con(CAMSIM_PATH, 90);
  ASSERT_GE(con.tty, 0);
  std::string paste = "echo " + std::string(5000, 'x') + "\recho after the long line\r";
  for (int i = 0; i < 200; i++) paste += "echo pasted " + std::to_string(i) + "\r";
  ASSERT_TRUE(con.type(paste));
  std::string got = read_until(con.tty, "pasted 199\r\n", 80000);
  EXPECT_NE(got.find("-quvsh: line longer than 253 characters: not run!"), std::string::npos) << got.substr(0, 2000);
  EXPECT_EQ(got.find("\r\n" + std::string(200, 'x')), std::string::npos) << "no part of it runs";
  EXPECT_NE(got.find("a:\\> echo after the long line\r\r\nafter the long line\r\n"), std::string::npos);
  size_t at = 0;
  for (int i = 0; i < 200; i++) {
    std::string line = "\r\npasted " + std::to_string(i) + "\r\n";
    size_t next = got.find(line, at);
    ASSERT_NE(next, std::string::npos) << "line " << i << " is missing or out of order\n" << got.substr(at, 600);
    at = next;
  }
}

// The keys of a Linux terminal on the pseudo-terminal do what they say in the camera's editor:
// Backspace erases, Home and End move, and Delete, function keys and modified keys change nothing
// (they no longer throw the line away or type their tails into it).
TEST(Camsim, TerminalKeysOnThePseudoTerminal) {
  pty_console con(CAMSIM_PATH);
  ASSERT_GE(con.tty, 0);
  struct key_case {
    const char* typed;
    const char* runs;   // what the line prints
  };
  const key_case cases[] = {
      {"echo abcX\x7f\r", "\r\nabc\r\n"},
      {"echo one\x1b[3~ two\r", "\r\none two\r\n"},
      {"cho three\x1b[He\x1b[F!\r", "\r\nthree!\r\n"},
      {"cho four\x1bOHe\x1bOF!\r", "\r\nfour!\r\n"},
      {"echo fi\x1b[15~ve\x1b[1;5C\x1b[2~\x1b"
       "b\r",
       "\r\nfive\r\n"},
  };
  for (const key_case& c : cases) {
    ASSERT_TRUE(con.type(c.typed));
    std::string got = read_until(con.tty, c.runs, PTY_WAIT_MS);
    EXPECT_NE(got.find(c.runs), std::string::npos) << c.typed << "\n" << got;
  }
}

// Erasing the flash partition under drive a: takes the drive's volume away first: a: no longer shows
// the files the erase took, and `format a` makes it usable again.
TEST(Camsim, ErasingTheStoragePartitionUnmountsDriveA) {
  std::string dir = temp_dir();
  std::string typed = write_file(dir, "typed.txt",
                                 "until cd a:\\ ; do sleep 1 ; done\necho x > a:\\f.txt\nnftl erase e stg\n"
                                 "ls a:\\\nformat a\necho y > a:\\g.txt\nls a:\\\n");
  run_result r = run("--board " + dir + "/b --for 40 --console " + typed);
  ASSERT_EQ(r.status, 0) << r.out;
  size_t erased = r.out.find("erase succeed");
  ASSERT_NE(erased, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("f.txt", erased), std::string::npos) << "the erased file is gone\n" << r.out;
  EXPECT_NE(r.out.find("format successful!", erased), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("g.txt", erased), std::string::npos) << r.out;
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

// A camera without a card takes the DSP microcode from its own flash: the DSP partition the factory
// package wrote, read through the partition table's entry.
TEST(Camsim, TheDspBootsFromTheMicrocodeInTheFlash) {
  std::string dir = temp_dir();
  // A fresh board's application first sets up its preference store on the flash: the DSP boots after.
  run_result r = run("--board " + dir + "/b --for 7 --debug-print --console /dev/null");
  EXPECT_EQ(r.status, 0) << r.out;
  for (const char* line : {"Load main(code) ucode to 0xc7e00000 successful, size = 65536",
                           "Load sub0(me) ucode to 0xc7f00000 successful, size = 32768",
                           "Load default binary ucode to 0xc7eb9c00 successful, size = 32768",
                           " **** BOOT DONE in ENCODE_MODE, time: ", "DSP boot done in ENCODE_MODE"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out.substr(0, 4000);
  EXPECT_EQ(r.out.find("ucode load from card"), std::string::npos);
}

// The factory package and the firmware file without the DSP image: a board whose flash holds no
// microcode, so that the loader takes it from a card. The options that give them to camsim, empty when
// they cannot be made.
std::string firmware_without_dsp(const std::string& dir) {
  std::string fw = FW_DIR, parts = " bst=" + fw + "/bst.bin rom=" + fw + "/romfs.bin";
  std::string package = dir + "/nodsp_pkg.bin", file = dir + "/nodsp_fw.bin";
  std::string cmd = std::string(FWPKG) + " package " + package + " " + fw + "/fwprog_stub.bin bld=" + fw +
                    "/bld_full.bin pri=" + fw + "/pri_full.bin" + parts + " && " + FWPKG + " file " + file +
                    " bld=" + fw + "/bld.bin pri=" + fw + "/pri.bin" + parts;
  return system(cmd.c_str()) == 0 ? " --package " + package + " --firmware " + file : "";
}

// A minute of the camera with the DSP in encode mode and no recording: the flash holds no microcode, the
// loader takes it from the card, the DSP boots, its frame interrupts keep the NTSC rate (the frame-interrupt log shows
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
  std::string firmware = firmware_without_dsp(dir);
  ASSERT_FALSE(firmware.empty());
  run_result r = run("--board " + board + " --for 60 --debug-print" + firmware + " --console " + script);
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
  std::string firmware = firmware_without_dsp(dir);
  ASSERT_FALSE(firmware.empty());
  run_result r = run("--board " + board + " --for 9 --debug-print" + firmware + " --console /dev/null");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("ucode loader fstat err of d:\\u_code_release\\memd.bin"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Load d:\\u_code_release\\default_binary.1Gbit.bin to 0xc7eb9c00 successful"),
            std::string::npos);
  // The bound is 2000 ms; the report gives the time that had passed when it was checked.
  EXPECT_NE(r.out.find("ERR: DSP not ready 200"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" ms after boot start: no status message (microcode refused?)"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("BOOT DONE"), std::string::npos);
}
}   // namespace

// A board strapped to boot from the card, its NAND blank: the build's card image (made by the package
// builder's card writer) boots through the boot loader into the main program's banner and prompt; the
// card's FAT partition is drive d: (a file put there by mtools lists and reads, a line typed at the
// shell writes one) and fsck.fat finds it clean; no flash programmer runs on the blank NAND.
TEST(Camsim, ABoardStrappedForTheCardBootsFromTheBuildsCardImage) {
  std::string dir = temp_dir();
  std::string board = dir + "/b";
  ASSERT_EQ(mkdir(board.c_str(), 0755), 0);
  std::string card = board + "/sdcard.img";
  ASSERT_EQ(system(("cp --sparse=always '" + std::string(FW_DIR) + "/card.img' '" + card + "'").c_str()), 0);
  std::string fat = "'" + card + "@@" + std::to_string(65536 * 512) + "'";
  write_file(dir, "hello.txt", "hello from the card\n");
  ASSERT_EQ(system(("mcopy -i " + fat + " '" + dir + "/hello.txt' ::/HELLO.TXT").c_str()), 0);
  // The blank NAND's drive a: is offline until formatted, so the shell first moves to d:.
  std::string script = write_file(dir, "typed.txt", "cd d:\\\nls\ncat hello.txt\necho booted > booted.txt\n");
  run_result r = run("--board " + board + " --boot card --for 6 --console " + script, false);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("flash programmer"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("quvsh ;)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("HELLO.TXT"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("hello from the card"), std::string::npos) << r.out;
  EXPECT_EQ(command_output("mtype -i " + fat + " ::/booted.txt"), "booted\n") << r.out;
  std::string part = dir + "/part.img";
  ASSERT_EQ(system(("dd if='" + card + "' of='" + part + "' bs=512 skip=65536 status=none").c_str()), 0);
  EXPECT_EQ(system(("fsck.fat -n '" + part + "' >/dev/null 2>&1").c_str()), 0);
}

// ---- One runner a board, signals, scripts across resets, piped input ----

namespace {

// A runner in the background, its standard output and error on one pipe, its input /dev/null.
struct background_run {
  pid_t pid = -1;
  int out = -1;
  std::string got;

  // The runner's standard error goes to 'err_file' when one is named, else into the same pipe.
  explicit background_run(const std::string& args, const std::string& err_file = "") {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      close(fds[0]);
      close(fds[1]);
      std::string cmd = "exec " + std::string(CAMSIM_PATH) + " " + args + " </dev/null";
      if (!err_file.empty()) cmd += " 2>'" + err_file + "'";
      execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    out = fds[0];
  }
  // Reads until 'want' has come after 'after' (true) or the runner's output ends or the wall-clock bound
  // passes.
  bool wait_for(const std::string& want, int ms = 120000, const std::string& after = "") {
    got += read_until_after(out, after, want, ms);
    size_t at = got.find(after);
    return at != std::string::npos && got.find(want, at + after.size()) != std::string::npos;
  }
  // Reads to the end and reaps the runner: its exit status, -1 when a signal killed it.
  int finish() {
    wait_for("\x01never\x01", 300000);
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -2;
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  ~background_run() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }
};

// Two runners on one board directory would both write its card: the second is refused while the first
// runs, says which lock and which process stop it, and touches nothing; the first run's files are whole
// and fsck.fat finds its card clean.
TEST(CamsimBoard, ASecondRunnerOnABoardInUseIsRefusedAndTheFirstsCardStaysClean) {
  std::string dir = temp_dir();
  std::string board = dir + "/b";
  ASSERT_EQ(mkdir(board.c_str(), 0755), 0);
  std::string img = make_card(board);
  ASSERT_FALSE(img.empty());
  std::string first = write_file(dir, "first.txt",
                                 "cd d:\\\necho one > one.txt\necho first up\nsleep 2\ncp one.txt two.txt\n"
                                 "echo three > three.txt\npoweroff yes\n");
  std::string second = write_file(dir, "second.txt", "cd d:\\\necho second > second.txt\n");
  background_run a("--direct --realtime --board " + board + " --for 60 --console " + first);
  ASSERT_TRUE(a.wait_for("first up\r\n")) << a.got;
  run_result b = run("--board " + board + " --for 5 --console " + second);
  EXPECT_EQ(b.status, 1) << b.out;
  EXPECT_NE(b.out.find("camsim: cannot use " + board + " as the board directory: another camsim (process " +
                       std::to_string(a.pid) + ") runs on it and holds its lock " + board + "/camsim.lock"),
            std::string::npos)
      << b.out;
  EXPECT_EQ(b.out.find("quvsh ;)"), std::string::npos) << "the second never booted\n" << b.out;
  EXPECT_EQ(a.finish(), 0) << a.got;
  EXPECT_NE(a.got.find("camsim: power-off after "), std::string::npos) << a.got;
  EXPECT_EQ(command_output("mtype -i " + img + " ::/two.txt"), "one\n");
  EXPECT_EQ(command_output("mtype -i " + img + " ::/three.txt"), "three\n");
  std::string listing = command_output("mdir -b -i " + img + " ::/");
  for (char& ch : listing) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  EXPECT_NE(listing.find("THREE"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("SECOND"), std::string::npos) << listing;
  EXPECT_TRUE(card_is_clean(board)) << "fsck.fat finds the card's partition damaged";
  // Free again once the first has ended, and again after a reset, which a runner goes through holding it.
  std::string reboot = write_file(dir, "reboot.txt", "reboot yes\necho after the reset\n");
  background_run c("--direct --realtime --board " + board + " --for 60 --console " + reboot);
  ASSERT_TRUE(c.wait_for("after the reset\r\n")) << c.got;
  run_result d = run("--board " + board + " --for 5 --console " + second);
  EXPECT_EQ(d.status, 1) << d.out;
  EXPECT_NE(d.out.find("holds its lock " + board + "/camsim.lock"), std::string::npos) << d.out;
  kill(c.pid, SIGTERM);
  EXPECT_EQ(c.finish(), 143) << c.got;
  EXPECT_EQ(run("--board " + board + " --for 1 --console /dev/null").status, 0);
}

// Ctrl-C where the console is not the terminal, Ctrl-\ and kill's SIGTERM end the run as a power cut
// would, but the board's state is saved first: the clock set at the console is read in the next run.
// The runner's exit status is 128 and the signal's number.
TEST(CamsimBoard, ASignalEndsTheRunWithTheRtcSavedAndItsOwnExitStatus) {
  struct signal_case {
    int sig;
    int status;
    const char* name;
  };
  const signal_case cases[] = {{SIGINT, 130, "SIGINT"}, {SIGQUIT, 131, "SIGQUIT"}, {SIGTERM, 143, "SIGTERM"}};
  std::string dir = temp_dir();
  std::string set = write_file(dir, "set.txt", "date -s 2026/12/16 10:00:00\necho clock set\nsleep 100000\n");
  std::string read = write_file(dir, "read.txt", "date\n");
  for (const signal_case& c : cases) {
    std::string board = dir + "/" + c.name;
    background_run a("--direct --board " + board + " --console " + set);
    ASSERT_TRUE(a.wait_for("clock set\r\n")) << c.name << "\n" << a.got;
    ASSERT_EQ(kill(a.pid, c.sig), 0);
    EXPECT_EQ(a.finish(), c.status) << c.name << "\n" << a.got;
    EXPECT_NE(a.got.find(std::string("camsim: stopped by ") + c.name + " at "), std::string::npos) << a.got;
    run_result b = run("--board " + board + " --for 3 --console " + read);
    EXPECT_EQ(b.status, 0) << b.out;
    EXPECT_NE(b.out.find("a:\\> date\r\r\nWed Dec 16 10:"), std::string::npos) << c.name << "\n" << b.out;
  }
}

// A script's console in a pipe of its own is written a block at a time; a line the board wrote before
// falling silent still comes out soon after, not with the board's next output (an hour of board time
// later here), so that a reader waiting for it can act on the board while it still sleeps.
TEST(CamsimBoard, ALineBeforeASilenceReachesAPipeOfItsOwnWhileTheBoardSleeps) {
  std::string dir = temp_dir();
  std::string script = write_file(dir, "typed.txt", "echo ready\nsleep 3600\necho late\n");
  background_run a("--direct --board " + dir + "/b --console " + script, dir + "/err.txt");
  ASSERT_TRUE(a.wait_for("ready\r\n", 60000)) << a.got;
  ASSERT_EQ(kill(a.pid, SIGTERM), 0);
  EXPECT_EQ(a.finish(), 143) << a.got;
  EXPECT_EQ(a.got.find("late"), std::string::npos) << a.got;
  std::ifstream err(dir + "/err.txt");
  std::string said((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  size_t at = said.find("camsim: stopped by SIGTERM at ");
  ASSERT_NE(at, std::string::npos) << said;
  EXPECT_LT(atof(said.c_str() + at + 30), 3600.0) << said;
}

// A script that resets the camera in its middle goes on with its next line in the new boot, once;
// --for counts the time of both boots; without it, or with --script-ends beside it, the run ends at the
// prompt after the last line.
TEST(CamsimBoard, AScriptWithARebootGoesOnAcrossTheResetAndEnds) {
  struct script_case {
    const char* limit;
    const char* ends;
  };
  const script_case cases[] = {{"--for 12", "camsim: time limit after 12.000000 s ("},
                               {"", "camsim: the console's input has run: stopped at "},
                               {"--for 600 --script-ends", "camsim: the console's input has run: stopped at "}};
  std::string dir = temp_dir();
  std::string script = write_file(dir, "typed.txt", "echo before\nreboot yes\necho after\n");
  for (const script_case& c : cases) {
    run_result r = run("--board " + dir + "/b " + c.limit + " --console " + script, true, "", 120);
    EXPECT_EQ(r.status, 0) << c.limit << "\n" << r.out.substr(0, 3000);
    EXPECT_EQ(count_of(r.out, "quvsh ;)"), 2u) << r.out.substr(0, 3000);
    EXPECT_EQ(count_of(r.out, "\r\nbefore\r\n"), 1u) << r.out.substr(0, 3000);
    EXPECT_EQ(count_of(r.out, "\r\nafter\r\n"), 1u) << r.out.substr(0, 3000);
    EXPECT_EQ(count_of(r.out, "camsim: board reset (reset) at "), 1u) << r.out.substr(0, 3000);
    EXPECT_LT(r.out.find("\r\nbefore\r\n"), r.out.find("board reset"));
    EXPECT_NE(r.out.find(c.ends), std::string::npos) << r.out.substr(0, 3000);
    EXPECT_NE(r.out.find(" into boot 2)"), std::string::npos) << r.out.substr(0, 3000);
  }
}

// Lines piped into the runner reach the main shell, typed at its prompts as a script's are (not into the
// boot loader's window at power-on), and the run ends with them; --loader-prompt stops the boot loader
// on purpose, and the lines are typed at its prompt. A program that feeds its lines slowly feeds a camera
// in real time, which waits for them as it would for a person.
TEST(CamsimBoard, PipedInputReachesTheMainShellAndEndsTheRun) {
  struct pipe_case {
    const char* feed;   // the shell command piped in
    const char* extra;
    std::vector<std::string> says;
  };
  const pipe_case cases[] = {
      {"printf 'echo piped\\n'",
       "",
       {"a:\\> echo piped\r\r\npiped\r\n", "camsim: the console's input has run: stopped at "}},
      {"printf 'echo piped\\npoweroff yes\\n'", "", {"a:\\> echo piped\r\r\npiped\r\n", "camsim: power-off after "}},
      {"printf 'echo no newline at the end'", "", {"\r\nno newline at the end\r\n", "the console's input has run"}},
      {"(echo 'echo first' ; sleep 3 ; echo 'echo second')",
       "",
       {"a:\\> echo first\r\r\nfirst\r\n", "a:\\> echo second\r\r\nsecond\r\n", "the console's input has run"}},
      {"printf 'help\\nboot\\necho in main\\n'",
       "--loader-prompt",
       {"quvoot> help\r\n", "quvoot> boot\r\n", "a:\\> echo in main\r\r\nin main\r\n", "the console's input has run"}},
  };
  std::string dir = temp_dir();
  for (const pipe_case& c : cases) {
    run_result r = run("--board " + dir + "/b " + c.extra, false, c.feed, 120);
    EXPECT_EQ(r.status, 0) << c.feed << "\n" << r.out.substr(0, 4000);
    for (const std::string& line : c.says) EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    if (!*c.extra) {
      EXPECT_EQ(r.out.find("quvoot> "), std::string::npos) << r.out;
    }
  }
}

// The console on a pseudo-terminal is someone's terminal: its clock keeps to the wall clock unless
// --fast is given, so the time that passes while nobody types is the wall's, never more.
TEST(CamsimBoard, APseudoTerminalConsoleRunsInRealTime) {
  std::string dir = temp_dir();
  auto t0 = std::chrono::steady_clock::now();
  background_run a("--direct --board " + dir + "/b --for 600 --console pty");
  ASSERT_TRUE(a.wait_for("\n", PTY_WAIT_MS, "console on ")) << a.got;
  size_t at = a.got.find("console on ");
  ASSERT_NE(at, std::string::npos) << a.got;
  std::string name = a.got.substr(at + 11, a.got.find('\n', at) - at - 11);
  int tty = open(name.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0) << name;
  std::string banner = read_until(tty, "a:\\> ", PTY_WAIT_MS);
  ASSERT_NE(banner.find("a:\\> "), std::string::npos) << banner;
  sleep(2);
  ASSERT_EQ(write(tty, "poweroff yes\r", 13), 13);
  EXPECT_EQ(a.finish(), 0) << a.got;
  close(tty);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  size_t off = a.got.find("camsim: power-off after ");
  ASSERT_NE(off, std::string::npos) << a.got;
  double simulated = atof(a.got.c_str() + off + 24);
  EXPECT_GE(simulated, 2.0) << a.got;
  EXPECT_LE(simulated, wall + 0.1) << "the board ran ahead of the wall clock\n" << a.got;
}

// A reboot typed at the pseudo-terminal keeps the console there: the next boot's banner and prompt come
// on the terminal the user is on, and what is typed there reaches the new boot's shell.
TEST(CamsimBoard, ThePseudoTerminalStaysTheConsoleAcrossAReboot) {
  pty_console con(CAMSIM_PATH);
  ASSERT_GE(con.tty, 0);
  ASSERT_TRUE(con.type("reboot yes\r"));
  std::string got = read_until_after(con.tty, "reboot yes", "a:\\> ", PTY_WAIT_MS);
  EXPECT_NE(got.find("quvsh ;)"), std::string::npos) << got;
  ASSERT_TRUE(con.type("echo after the reboot\r"));
  got = read_until(con.tty, "after the reboot\r\n", PTY_WAIT_MS);
  EXPECT_NE(got.find("\r\nafter the reboot\r\n"), std::string::npos) << got;
}

// scripts/run builds every program the README has a user run from the build tree.
TEST(CamsimBoard, TheRunScriptBuildsTheToolsTheReadmeNames) {
  std::ifstream readme(std::string(SOURCE_DIR) + "/README.md"), run_script(std::string(SOURCE_DIR) + "/scripts/run");
  std::string text((std::istreambuf_iterator<char>(readme)), std::istreambuf_iterator<char>());
  std::string script((std::istreambuf_iterator<char>(run_script)), std::istreambuf_iterator<char>());
  size_t targets = script.find("targets=(");
  ASSERT_NE(targets, std::string::npos) << script;
  std::string built = " " + script.substr(targets + 9, script.find(')', targets) - targets - 9) + " ";
  int named = 0;
  const std::string tools = "build/release/tools/";
  for (size_t at = text.find(tools); at != std::string::npos; at = text.find(tools, at + 1)) {
    size_t end = text.find('/', at + tools.size());
    std::string name = text.substr(at + tools.size(), end - at - tools.size());
    named++;
    EXPECT_NE(built.find(" " + name + " "), std::string::npos) << name << " is not built by scripts/run";
  }
  EXPECT_GE(named, 2);
}

}   // namespace
