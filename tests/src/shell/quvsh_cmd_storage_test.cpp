// The storage maintenance commands (ramdisk, vol, volcfg, ioerr) run as the shell runs a command, over
// a FAT card image at d:; what they leave on the card is judged by mtools, md5sum and fsck.fat.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fat_image.h"
#include "platform/fat/prfile2.h"
#include "shell_fixture.h"
#include "src/storage/ramdisk.h"
#include "storage_bench.h"

namespace {

struct ran {
  int status;
  std::string out;   // as the console shows it, CR LF read as LF
};

// A line beginning with '!' is not typed: it names a step of the test itself, run in the same task.
std::vector<std::string> g_lines;
std::vector<ran> g_ran;
// Holds plain function pointers, so a step written as a lambda cannot capture anything and has to
// pass its data through globals. Nothing here empties the map; a name stays bound until it is
// assigned again.
std::map<std::string, void (*)()> g_steps;

// Types the lines one after another in a single environment, on one attached card, so a ramdisk
// set up or a volume configured by one line is still there for the next.
void body() {
  attach_card();
  g_term = fake_terminal{};
  quvsh_env* env = make_console_env();
  strcpy(env->cwd, "d:\\");
  for (const std::string& l : g_lines) {
    // Indexing is valid for an empty line too: it gives the terminating NUL, and the line goes to
    // the shell.
    if (l[0] == '!') {
      // With at() a misspelt step name throws, where operator[] would insert a null pointer and
      // call it.
      g_steps.at(l)();
      // A dummy result keeps the results in step with the lines, so callers can use one index for
      // both.
      g_ran.push_back(ran{0, ""});
      continue;
    }
    line_result r = shell_run_line(env, l);
    std::string out;
    for (char c : r.out)
      if (c != '\r') out.push_back(c);
    g_ran.push_back(ran{r.status, out});
  }
}

std::vector<ran> run_lines(const std::vector<std::string>& lines) {
  g_lines = lines;
  g_ran.clear();
  // Not an ASSERT, because that returns without a value and cannot stand in a function that
  // returns one.
  EXPECT_TRUE(storage_run(body));
  return g_ran;
}

struct line_case {
  const char* line;
  int status;
  std::string out;   // '#' stands for any hexadecimal digit
};

// Compares the whole text; each '#' in want takes exactly one hexadecimal digit, so the width of a
// number is checked though its value is not. A literal '#' therefore cannot be asked for.
bool matches(const std::string& got, const std::string& want) {
  // The equal lengths are what makes indexing both strings in the loop valid.
  if (got.size() != want.size()) return false;
  for (size_t i = 0; i < got.size(); i++)
    if (want[i] == '#' ? !isxdigit(static_cast<unsigned char>(got[i])) : got[i] != want[i]) return false;
  return true;
}

// Runs all cases as one script before judging any of them, so a case may depend on those above it.
// The checks in the loop do not stop at a mismatch, and each message gives the index and text of
// its line.
void expect_lines(const std::vector<line_case>& cases) {
  std::vector<std::string> lines;
  for (const line_case& c : cases) lines.push_back(c.line);
  std::vector<ran> got = run_lines(lines);
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].status, cases[i].status) << "line " << i << ": " << cases[i].line;
    EXPECT_TRUE(matches(got[i].out, cases[i].out))
        << "line " << i << ": " << cases[i].line << "\n got: " << got[i].out << "want: " << cases[i].out;
  }
}

std::string host_file(const std::string& name, const std::vector<uint8_t>& bytes) {
  std::string path = scratch_dir() + "/" + name;
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the path is handed to mtools.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return path;
}

// What a tool prints, with its exit status required to be 0.
std::string tool(const std::string& cmd) {
  std::string out;
  EXPECT_EQ(run_cmd(cmd, &out), 0) << cmd << "\n" << out;
  return out;
}

// The number that follows 'label' in a tool's text; -1 when it is not there.
long long number_after(const std::string& text, const std::string& label) {
  // Only the first occurrence of the label counts. strtoll skips blanks and stops at the first
  // character that is not a digit, so a unit after the number does no harm; a label without a
  // number after it gives 0, not -1.
  size_t p = text.find(label);
  return p == std::string::npos ? -1 : strtoll(text.c_str() + p + label.size(), nullptr, 10);
}

// ---- ramdisk ----

const std::string RD_USAGE =
    "Usage: ramdisk setup <size in KB>\n       ramdisk create <file>\n       ramdisk save <file>\n"
    "       ramdisk status\n       ramdisk destroy\n";

// The address is passed as text so that a caller can put '#' in it: "c#######" accepts any address
// of eight digits that begins with c. The write and read counts are fixed at 0, so the text fits
// only a disk whose counts have not moved.
std::string rd_status_text(const char* rdptr, int kb, int bs, int ns) {
  char b[256];
  snprintf(b, sizeof b,
           "rdptr:\t0x%s\nsize:\t\t%d KB\nbs:\t\t%d Bytes\nns:\t\t%d sectors\nnswrite:\t0 times\nnsread:\t0 times\n",
           rdptr, kb, bs, ns);
  return b;
}

std::vector<uint8_t> g_disk_bytes;
// Has to run as a step of the script, while the disk exists, because a later line destroys it.
// Without a disk the record is all zero, so the copy is empty and no read is made.
void snapshot_disk() {
  rd_state_t s;
  rd_status(&s);
  g_disk_bytes.assign(s.size, 0);
  if (s.ns) rd_read_sectors(g_disk_bytes.data(), 0, s.ns);
}

TEST(RamdiskCommand, EachSubCommandSaysWhatTheDiskDid) {
  std::vector<uint8_t> file = pattern_bytes(1500, 15);
  g_card.disk = make_image(2048, "-F 12");
  mtools_put(g_card.disk, host_file("f1500.bin", file), "F1500.BIN");
  mtools_put(g_card.disk, host_file("empty.bin", {}), "EMPTY.BIN");
  g_steps["!snapshot"] = snapshot_disk;
  const std::string none = rd_status_text("00000000", 0, 0, 0);
  // The refused setups and creates are followed by a status that must still show no disk. After
  // "setup 0x4" there is one, and then a second setup and a create are refused, each with its own
  // code. Hexadecimal is accepted, but "4K" is not. 4194305 KB would be 4294968320 bytes, which
  // would wrap to 1024 in 32 bits; the message shows the largest 32-bit number instead.
  expect_lines({
      {"ramdisk", -1, RD_USAGE},
      {"ramdisk status", 0, none},   // no disk is not a failure: the record is all zero
      {"ramdisk destroy", -1, "rd_destroy() failed (-1)\n"},
      {"ramdisk save d:\\x.bin", -1, "rd_save_to_file() failed (-1)\n"},
      {"ramdisk setup", -2, RD_USAGE},
      {"ramdisk setup 1 2", -2, RD_USAGE},
      {"ramdisk status now", -2, RD_USAGE},
      {"ramdisk Status", -2, RD_USAGE},
      {"ramdisk format 4", -2, RD_USAGE},
      {"ramdisk setup 0", -1, "rd_setup(0) failed (-1)\n"},
      {"ramdisk setup many", -2, RD_USAGE},
      {"ramdisk setup 4K", -2, RD_USAGE},
      {"ramdisk setup 4194305", -3, "rd_setup(4294967295) failed (-3)\n"},   // past 4 GB: no wrap
      {"ramdisk setup 262144", -3, "rd_setup(268435456) failed (-3)\n"},     // more than the heap
      {"ramdisk create d:\\none.bin", -1, "rd_create_from_file() failed (-1)\n"},
      {"ramdisk create d:\\empty.bin", -1, "rd_create_from_file() failed (-1)\n"},
      {"ramdisk status", 0, none},
      {"ramdisk setup 0x4", 0, ""},
      {"ramdisk setup 4", -2, "rd_setup(4096) failed (-2)\n"},
      {"ramdisk create d:\\f1500.bin", -3, "rd_create_from_file() failed (-3)\n"},
      {"ramdisk save q:\\x.bin", -2, "rd_save_to_file() failed (-2)\n"},
      {"ramdisk status", 0, rd_status_text("c#######", 4, 512, 8)},
      {"!snapshot", 0, ""},
      {"ramdisk save d:\\four.bin", 0, ""},
      {"ramdisk destroy", 0, ""},
      {"ramdisk status", 0, none},
      {"ramdisk create d:\\f1500.bin", 0, ""},
      {"ramdisk status", 0, rd_status_text("c#######", 2, 512, 4)},
      {"ramdisk save d:\\copy.bin", 0, ""},
      {"ramdisk destroy", 0, ""},
  });
  // The tools work on files, so the card in memory is written out first, after the script has
  // ended.
  std::string img = write_image(g_card.disk, "rd.img"), dir = scratch_dir();
  // The exact listing also shows that the refused saves left nothing behind: x.bin is not in it.
  EXPECT_EQ(tool("mdir -b -i '" + img + "' ::"), "::/F1500.BIN\n::/EMPTY.BIN\n::/four.bin\n::/copy.bin\n");
  // With -n mcopy overwrites without asking, so files left in the scratch directory cannot make it
  // wait for an answer.
  tool("mcopy -n -i '" + img + "' ::four.bin ::copy.bin '" + dir + "'");
  // A 4 KB disk saves as exactly 4096 bytes, the disk's own; a disk filled from 1500 bytes holds
  // them first, in a disk rounded up to 2 KB.
  EXPECT_EQ(tool("stat -c %s '" + dir + "/four.bin'"), "4096\n");
  // md5sum reads its standard input here and prints "-" where the file name would be, hence the
  // two spaces and the dash after the digest.
  EXPECT_EQ(tool("md5sum < '" + dir + "/four.bin'"), md5_of(g_disk_bytes) + "  -\n");
  EXPECT_EQ(tool("stat -c %s '" + dir + "/copy.bin'"), "2048\n");
  // Only the first 1500 bytes are the source file's; the other 548 of the 2048 are the rest of the
  // disk, and their content is not checked.
  EXPECT_EQ(tool("head -c 1500 '" + dir + "/copy.bin' | md5sum"), md5_of(file) + "  -\n");
  EXPECT_TRUE(run_fsck(g_card.disk).clean);
}

// ---- vol ----

// A FAT16 card with a label and some files, so that used and free space are both non-zero.
mem_disk labelled_card() {
  mem_disk d = make_image(16384, "-F 16 -n CAMLABEL");
  mtools_put(d, host_file("a.bin", pattern_bytes(5000, 1)), "A.BIN");
  mtools_put(d, host_file("b.bin", pattern_bytes(70000, 2)), "B.BIN");
  return d;
}

// The expected text is worked out from what the tools say about the same image, with no figures
// written in, so the card can be changed without touching the test. The total comes from fsck.fat,
// the free space from mdir and the sector and cluster sizes from minfo.
TEST(VolCommand, ShowsTheLabelAndSpaceThatMtoolsAndFsckReport) {
  g_card.disk = labelled_card();
  std::vector<ran> got = run_lines({"vol d", "vol D"});
  std::string img = write_image(g_card.disk, "vol.img");
  std::string fsck = tool("fsck.fat -n -v '" + img + "'");
  std::string minfo = tool("minfo -i '" + img + "' ::");
  // mdir groups the digits of the free bytes with blanks. Without them the line starts with one
  // unbroken number, and stoll below stops at the "b" of "bytes".
  std::string mdir = tool("mdir -i '" + img + "' :: | grep 'bytes free' | tr -d ' '");
  long long bps = number_after(minfo, "sector size: "), spc = number_after(minfo, "cluster size: ");
  size_t dc = fsck.find(" data clusters");
  ASSERT_NE(dc, std::string::npos) << fsck;
  // Goes back from the label to the start of its line, where the number stands. On the very first
  // line rfind gives npos, and adding 1 makes that 0, which is again the start of the line.
  long long total = strtoll(fsck.c_str() + fsck.rfind('\n', dc) + 1, nullptr, 10);
  long long empty = std::stoll(mdir) / (bps * spc);
  // Whole kilobytes in a cluster: 512 * 4 / 1024 is 2. The division drops any remainder, so the
  // image needs clusters of at least 1 KB; with a single sector of 512 bytes it would give 0.
  long long kb = bps * spc / 1024;
  std::ostringstream want;
  want << "volume: CAMLABEL\ntotal clusters: " << total << "\nempty clusters: " << empty
       << "\nbytes per sector: " << bps << "\nsectors per cluster: " << spc << "\ntotal space: " << total * kb
       << " KB\nused space: " << (total - empty) * kb << " KB\nfree space: " << empty * kb << " KB\n";
  EXPECT_EQ(got[0].status, 0);
  EXPECT_EQ(got[0].out, want.str());
  EXPECT_EQ(got[1].out, want.str()) << "the drive letter in either case";
  EXPECT_GT(total - empty, 0) << "the card's files take space";
}

TEST(VolCommand, SetsTheLabelForMtoolsAndLeavesTheVolumeClean) {
  g_card.disk = labelled_card();
  // The name is typed in small letters and has to come back in capitals, from the command as well
  // as from the tools.
  std::vector<ran> got = run_lines({"vol d camera01", "vol d"});
  EXPECT_EQ(got[0].status, 0);
  EXPECT_EQ(got[0].out, "volume on d drive changed\n");
  EXPECT_EQ(got[1].out.substr(0, got[1].out.find('\n')), "volume: CAMERA01");
  std::string img = write_image(g_card.disk, "label.img");
  // A label fills eleven characters, so the eight of CAMERA01 are followed by three blanks, here
  // and in the boot sector below.
  EXPECT_EQ(tool("mlabel -s -i '" + img + "' ::"), " Volume label is CAMERA01   \n");
  EXPECT_NE(tool("minfo -i '" + img + "' ::").find("disk label=\"CAMERA01   \""), std::string::npos)
      << "the boot sector's copy follows";
  fsck_result f = run_fsck(g_card.disk);
  EXPECT_TRUE(f.clean) << f.output;
}

TEST(VolCommand, RefusalsSayWhyAndLeaveTheCardAsItWas) {
  g_card.disk = labelled_card();
  // The digest covers the whole card, so a refused label that changed even one byte of a FAT or a
  // directory would show.
  std::string before = md5_of(g_card.disk.data);
  // The commands are refused at three levels, each with its own status: wrong form gives -1, a
  // drive that is not there -2, and a label that the library does not take -3.
  expect_lines({
      {"vol", -1, "Usage: vol [drive] [name]\n"},
      {"vol dd", -1, "Usage: vol [drive] [name]\n"},
      {"vol d a b", -1, "Usage: vol [drive] [name]\n"},
      {"vol q", -2, "drive q volume is not ready!\n"},
      // Twelve characters do not fit the eleven of a label; the library refuses them whole.
      {"vol d TWELVECHARSX", -3, "set volume on d drive failed: Invalid argument!\n"},
      {"vol d twelvecharsxyz", -3, "set volume on d drive failed: Invalid argument!\n"},
      {"vol d a*b", -3, "set volume on d drive failed: Invalid argument!\n"},
  });
  EXPECT_EQ(md5_of(g_card.disk.data), before);
}

// ---- volcfg ----

const char VOLCFG_USAGE[] =
    "Usage: volcfg set [drive] -fat value \n                      -data value \n\t\t get [drive]\n";

TEST(VolcfgCommand, GetShowsWhatSetChanged) {
  g_card.disk = make_image(2048, "-F 12");
  // Each get shows the sum of the sets before it. Setting the data cache size changes the flag
  // line but leaves the FAT size at 64. An unknown option and an option without a value both
  // return 0 and change nothing, whereas a malformed number is refused with the usage.
  expect_lines({
      {"volcfg", -1, VOLCFG_USAGE},
      {"volcfg get", -1, VOLCFG_USAGE},
      {"volcfg put d", -1, VOLCFG_USAGE},
      {"volcfg get d", 0, "FAT cache size : 0\ndata cache size : 0\n"},   // neither flag: the sizes only
      {"volcfg set d -fat 64", 0, ""},
      {"volcfg get d", 0, "set FAT cache size\nFAT cache size : 64\ndata cache size : 0\n"},
      {"volcfg set d -data 32", 0, ""},
      {"volcfg get d", 0, "set data cache size\nFAT cache size : 64\ndata cache size : 32\n"},
      {"volcfg set d -other 5", 0, ""},
      {"volcfg set d -fat", 0, ""},
      {"volcfg get d", 0, "set data cache size\nFAT cache size : 64\ndata cache size : 32\n"},
      // A size that is not wholly a decimal number sets nothing (its leading digits set 6, or 0).
      {"volcfg set d -fat 6K", -1, VOLCFG_USAGE},
      {"volcfg set d -data 0x20", -1, VOLCFG_USAGE},
      {"volcfg get d", 0, "set data cache size\nFAT cache size : 64\ndata cache size : 32\n"},
      {"volcfg get q", -1, "get volume configuration failed!\n"},
      {"volcfg set q -fat 8", -1, "get volume configuration failed!\n"},
  });
}

// The flag lines: the first flag set in their order, then the access-date line.
struct cfg_case {
  // The two words that are put in the volume's configuration. lines is only the flag part of the
  // output; the test adds the two cache sizes.
  uint32_t flags, flags2;
  const char* lines;
};
// Several bits are set at once to show which one wins. In the first row 0x1 hides 0x2 and 0x10000;
// in the third, 0x10000 hides 0x20000, and in the second word 0x1 hides 0x2. The last row has only
// bits without a line of their own, so no flag line appears.
const cfg_case cfg_cases[] = {
    {0x1 | 0x2 | 0x10000, 0x1, "set FAT cache size\nprohibits access date update\n"},
    {0x2 | 0x20000, 0x2, "set data cache size\npermits access date update\n"},
    {0x10000 | 0x20000, 0x3, "disables illegal character checking\nprohibits access date update\n"},
    {0x20000, 0, "enables illegal character checking\n"},
    {0x100, 0x4, ""},
};
// The next row for the step "!config", which cannot capture a loop index and so counts its own
// calls.
size_t g_cfg_next;

TEST(VolcfgCommand, GetNamesTheFirstFlagOfEachWord) {
  g_card.disk = make_image(2048, "-F 12");
  // Each step puts the next case's configuration in place.
  g_steps["!config"] = [] {
    const cfg_case& c = cfg_cases[g_cfg_next++];
    // 3 and 5 come back as the FAT and the data cache size; they differ so that an exchange of the
    // two would be noticed.
    PF_VOL_CFG cfg{c.flags, c.flags2, 3, 5};
    pf_set_volume_config('d', &cfg);
  };
  std::vector<std::string> lines;
  // Two lines for each case, so the output of the get for case i is at 2 * i + 1.
  for (size_t i = 0; i < std::size(cfg_cases); i++) lines.insert(lines.end(), {"!config", "volcfg get d"});
  std::vector<ran> got = run_lines(lines);
  ASSERT_EQ(got.size(), lines.size());
  for (size_t i = 0; i < std::size(cfg_cases); i++)
    EXPECT_EQ(got[2 * i + 1].out, std::string(cfg_cases[i].lines) + "FAT cache size : 3\ndata cache size : 5\n")
        << std::hex << cfg_cases[i].flags << " " << cfg_cases[i].flags2;
}

// ---- ioerr ----

const std::string IOERR_HEAD = "time\terror code\tmessage\n==============================================\n";
// The time is printed as two numbers with nothing between them, high word first, so a time of zero
// reads "00".
const std::string IOERR_EMPTY_ROW = "00\t0(0x00000000)\t\n";

// The list has five rows whatever was logged, and unused ones show zeros. The script reads it
// empty, for a drive that is not there, after two errors were logged, and once more after the card
// is ejected.
TEST(IoerrCommand, ListsTheLoggedErrorsNewestFirstAndZerosWithout) {
  g_card.disk = make_image(2048, "-F 12");
  g_steps["!log"] = [] {
    dly_tsk(1234);
    scardmgr_log_ioerr(3, -5, "read timeout");
    dly_tsk(10);
    // The text is 32 characters with its full stop. The row below is expected without the stop, so
    // 31 are kept.
    scardmgr_log_ioerr(3, 0x7f, "a message of exactly thirty-one.");
  };
  g_steps["!eject"] = [] { g_card.present = false; };
  std::string empty = IOERR_HEAD;
  for (int i = 0; i < 5; i++) empty += IOERR_EMPTY_ROW;
  // In "ioerr x d" the last word is the drive: the errors of d are listed, without a word about x.
  std::vector<ran> got = run_lines({"ioerr", "ioerr d", "ioerr q", "!log", "ioerr x d", "!eject", "ioerr d"});
  // The card is a global that other tests use too, so the eject is undone before anything is
  // checked.
  g_card.present = true;
  EXPECT_EQ(got[0].status, -1);
  EXPECT_EQ(got[0].out, "usage: ioerr [drive]\n");
  EXPECT_EQ(got[1].status, 0);
  EXPECT_EQ(got[1].out, empty);
  EXPECT_EQ(got[2].status, 0);
  EXPECT_EQ(got[2].out, "media unavailable!\nerror list unavailable!\n" + empty) << "the table shows anyway";
  // The times are the simulated milliseconds at which the errors were logged.
  const std::string& t = got[4].out;
  EXPECT_EQ(got[4].status, 0);
  ASSERT_EQ(t.substr(0, IOERR_HEAD.size()), IOERR_HEAD);
  std::istringstream rows(t.substr(IOERR_HEAD.size()));
  std::string first, second, rest;
  std::getline(rows, first);
  std::getline(rows, second);
  // With NUL as the delimiter this takes all remaining rows at once, line ends included.
  std::getline(rows, rest, '\0');
  // stoll reads decimal and stops at the tab, so the leading zero of the high word does not
  // matter: "01234" is 1234.
  long long t1 = std::stoll(first), t2 = std::stoll(second);
  EXPECT_EQ(first.substr(first.find('\t')), "\t127(0x0000007f)\ta message of exactly thirty-one");
  EXPECT_EQ(second.substr(second.find('\t')), "\t-5(0xfffffffb)\tread timeout");
  EXPECT_EQ(first[0], '0') << "the high word of the time comes first";
  EXPECT_GE(t1 - t2, 10);
  // The second error was logged after a delay of 10 ms; one more is allowed, since a delay may end
  // on the following tick.
  EXPECT_LE(t1 - t2, 11);
  EXPECT_GE(t2, 1234);
  EXPECT_EQ(rest, IOERR_EMPTY_ROW + IOERR_EMPTY_ROW + IOERR_EMPTY_ROW);
  // 19 is the length of "media unavailable!" with its line end. What follows must equal the
  // listing made before the eject, times included.
  EXPECT_EQ(got[6].out.substr(0, 19), "media unavailable!\n") << "an ejected card still shows its errors";
  EXPECT_EQ(got[6].out.substr(19), t);
}

// ---- nanddb ----

TEST(NanddbCommand, ListsEveryRowOfThePartTableWithItsTwoNumbers) {
  g_card.disk = make_image(2048, "-F 12");
  std::vector<ran> got = run_lines({"nanddb"});
  EXPECT_EQ(got[0].status, 0);
  std::istringstream rows(got[0].out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(rows, l);) lines.push_back(l);
  // Asserted first, because front() and back() below need a list that is not empty.
  ASSERT_EQ(lines.size(), 41u) << got[0].out;
  EXPECT_EQ(lines.front(), "RENSAS HN29V1G91T_256MB_PG2K (1, 1)");
  EXPECT_EQ(lines.back(), "Power_flash_asu1ga30ht_128MB_PG2K (1, 1)");
  // The second number is the chip enables a row describes: the stacked parts show theirs.
  for (const char* stacked : {"SAMSUNG K9NBG08_4GB_PG2K (1, 4)", "SAMSUNG K9W8G08_1GB_PG2K (1, 2)",
                              "SAMSUNG K9WAG08_2GB_PG2K (1, 2)", "Micron MT29F8G08DAA_1GB_PG2K (1, 2)"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), stacked), lines.end()) << stacked;
  // 37 rows and the four stacked ones above make 41, so no other row may have a different pair of
  // numbers.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.ends_with(" (1, 1)"); }), 37);
}

}   // namespace
