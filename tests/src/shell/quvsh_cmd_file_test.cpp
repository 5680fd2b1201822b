// The file, directory, boot-parameter, build and cache commands, run as the shell runs a command,
// over a FAT card image at d:; what they leave on the card is judged by mtools, fsck.fat and md5sum.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "fat_image.h"
#include "md5.h"
#include "platform/fat/prfile2.h"
#include "quvsh_cmd_file.h"
#include "shell_fixture.h"
#include "src/system/boot_tags.h"
#include "src/system/bootparam.h"
#include "storage_bench.h"
#include "str_case.h"
#include "tests/harness/file_bytes.h"

namespace {

// Runs shell commands against a card image and checks their status, their console text and what
// they leave on the card. Most tests build the image with card_with, store it in g_card.disk and
// call run_lines, which has storage_run execute body; body attaches the card, calls the optional
// g_before hook and passes each line to run_line. Lines, results, start directory and hook travel
// in globals because body takes no arguments, so a test that sets g_before clears it after its
// run. The later tests type at the interactive shell, or register card slots made of stub
// functions for cardmgr.
struct ran {
  int status;
  std::string out;   // as the console shows it, CR LF read as LF
};

std::vector<std::string> g_lines;
std::vector<ran> g_ran;
std::string g_cwd = "d:\\";
void (*g_before)() = nullptr;

std::string console_text() {
  std::string s;
  // NUL bytes are dropped along with CR, so neither can appear in an expected text.
  for (char c : g_term.output)
    if (c && c != '\r') s.push_back(c);
  return s;
}

// Splits a line into words as the shell would for a plain command and runs it in env.
ran run_line(quvsh_env* env, const std::string& line) {
  // Words are split at white space only, so a line here cannot use quotes. snprintf cuts each word
  // to QUVSH_NAME_LEN - 1 characters, which the md5 case with the overlong name relies on.
  std::istringstream in(line);
  std::string w;
  env->argc = 0;
  while (in >> w && env->argc < QUVSH_ARG_SLOTS) snprintf(env->args[env->argc++], QUVSH_NAME_LEN, "%s", w.c_str());
  // Cleared before each command, so that a result holds the text of its own line only.
  g_term.output.clear();
  quvsh_run_command(env);
  return ran{env->status, console_text()};
}

void body() {
  attach_card();
  g_term = fake_terminal{};
  // Called when the card is attached but before the first command, so a hook can register further
  // slots, fill memory or change the attached card's slot.
  if (g_before) g_before();
  quvsh_env* env = make_console_env();
  snprintf(env->cwd, sizeof env->cwd, "%s", g_cwd.c_str());
  for (const std::string& l : g_lines) {
    // "!eject" and "!insert" stand for the operator's hand at the card slot.
    if (l == "!eject" || l == "!insert") {
      // The card's state changes first, so that the driver finds the new state when it is told.
      // The call's return value is stored as a result of its own, which keeps results and lines at
      // the same index.
      g_card.present = l == "!insert";
      g_ran.push_back(ran{g_card.present ? pdm_media_inserted(pf_mem_disk()) : pdm_media_ejected(pf_mem_disk()), ""});
      continue;
    }
    g_ran.push_back(run_line(env, l));
  }
}

std::vector<ran> run_lines(const std::vector<std::string>& lines) {
  g_lines = lines;
  g_ran.clear();
  // EXPECT and not ASSERT, because a gtest ASSERT can only be used in a function that returns
  // void. After a failed run the result may therefore be shorter than the list of lines.
  EXPECT_TRUE(storage_run(body));
  return g_ran;
}

std::vector<uint8_t> slurp_file(const std::string& path) { return file_bytes(path); }

// A FAT12 card holding a host directory tree, copied in by mcopy with the files' dates kept.
// Each entry is "path" (a directory when it ends with '/') or "path=content"; optional " @date".
mem_disk card_with(const std::vector<std::string>& entries, uint32_t size_kb = 2048, const char* mkfs = "-F 12") {
  mem_disk d = make_image(size_kb, mkfs);
  // mcopy works on a file, so the empty image is written to the host, filled there and read back
  // into d at the end. Without that last step the returned card would still be empty.
  std::string img = write_image(d, "tree.img");
  std::string dir = scratch_dir() + "/tree";
  // The tree directory is reused by every call; files left in it from an earlier card would be
  // copied onto this one.
  run_cmd("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
  for (const std::string& e : entries) {
    std::string spec = e, date;
    // The date is cut off before the name and content are parted. "notes.txt=hello @2013-12-05
    // 14:30:08" gives the path notes.txt, the content "hello" and the date "2013-12-05 14:30:08".
    // Content can therefore not contain " @" itself.
    size_t at = spec.find(" @");
    if (at != std::string::npos) date = spec.substr(at + 2), spec = spec.substr(0, at);
    // Only the first '=' divides, so content may hold more of them. Without one, find gives npos,
    // the whole entry becomes the path and the file is created empty.
    size_t eq = spec.find('=');
    std::string path = spec.substr(0, eq);
    if (path.back() == '/') {
      run_cmd("mkdir -p '" + dir + "/" + path + "'");
      continue;
    }
    // Parent directories need no entries of their own: "a/b/deep.txt=d" creates a/b first.
    if (path.find('/') != std::string::npos) run_cmd("mkdir -p '" + dir + "/" + path.substr(0, path.rfind('/')) + "'");
    std::ofstream(dir + "/" + path, std::ios::binary) << (eq == std::string::npos ? "" : spec.substr(eq + 1));
    if (!date.empty()) run_cmd("touch -d '" + date + "' '" + dir + "/" + path + "'");
  }
  std::string out;
  // In an empty directory the shell would hand the '*' to mcopy unexpanded, and the copy would
  // fail.
  if (!entries.empty()) {
    int rc = run_cmd("cd '" + dir + "' && mcopy -s -m -i '" + img + "' * ::", &out);
    EXPECT_EQ(rc, 0) << out;
  }
  d.data = slurp_file(img);
  return d;
}

// Lists one full path per line, with a '/' after directories, such as "::/x/". A fresh copy of the
// image is written for each call, so the listing shows the card as it stands at that moment.
std::string mdir(const mem_disk& d, const std::string& path) {
  std::string out;
  run_cmd("mdir -b -i '" + write_image(d, "mdir.img") + "' '::" + path + "'", &out);
  return out;
}

std::string md5sum_of(const std::string& bytes) { return md5_of(std::vector<uint8_t>(bytes.begin(), bytes.end())); }

// ---- MD5 and the text comparisons ---------------------------------------------------------

TEST(Md5, DigestEqualsMd5sumAcrossBlockBoundaries) {
  // The lengths sit around the MD5 padding limits. One marker byte and 8 length bytes must still
  // fit into the last 64-byte block: 55 + 9 = 64 just fits, while 56 needs another block. 119 and
  // 120 do the same for the second block.
  for (uint32_t n : {0u, 1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 1000u, 300000u}) {
    std::vector<uint8_t> bytes = pattern_bytes(n, n + 7);
    uint8_t d[16];
    md5_buffer(bytes.data(), bytes.size(), d);
    char hex[33];
    // Each write needs room for two digits and the terminator; the last one starts at index 30 and
    // fills the array to its end at 32.
    for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%.2x", d[i]);
    EXPECT_EQ(std::string(hex), md5_of(bytes)) << n << " bytes";
  }
}

TEST(Md5, PiecesGiveTheDigestOfTheWhole) {
  std::vector<uint8_t> bytes = pattern_bytes(1000, 3);
  uint8_t whole[16], pieces[16];
  md5_buffer(bytes.data(), bytes.size(), whole);
  // Steps of 63 and 65 make the pieces drift across the 64-byte block edge, while 64 hits it
  // exactly. With 333 the last piece is a single byte, since three steps cover 999 of the 1000.
  for (size_t step : {1u, 7u, 63u, 64u, 65u, 333u}) {
    md5_ctx ctx;
    md5_init(&ctx);
    for (size_t at = 0; at < bytes.size(); at += step)
      md5_update(&ctx, bytes.data() + at, std::min(step, bytes.size() - at));
    md5_final(&ctx);
    md5_get_digest(&ctx, pieces);
    EXPECT_EQ(0, memcmp(whole, pieces, 16)) << "pieces of " << step;
  }
}

TEST(StrCase, ComparesAsLowerCaseBytes) {
  struct c {
    const char *a, *b;
    int want;
  } cases[] = {
      {"ICache", "icache", 0}, {"", "", 0},   {"a", "b", -1}, {"B", "a", 1},   {"abc", "ab", 1},
      {"ab", "abc", -1},       {"A", "_", 1}, {"_", "a", -1}, {"on", "ON", 0}, {"\xe9", "\xc9", 1},
  };
  // Folding to lower case decides the pair "A" and "_": 'a' (0x61) is above '_' (0x5f), while an
  // unfolded 'A' (0x41) would be below it. The bytes 0xe9 and 0xc9 differ only in the case bit,
  // yet must compare as different, so only ASCII letters are folded.
  for (const c& t : cases) EXPECT_EQ(str_casecmp(t.a, t.b), t.want) << t.a << " / " << t.b;
  // With a limit of 2 the differing third letters are not reached; with 3 they are, and 'x' is
  // below 'y'.
  EXPECT_EQ(str_ncasecmp("abX", "ABy", 2), 0);
  EXPECT_EQ(str_ncasecmp("abX", "ABy", 3), -1);
  EXPECT_EQ(str_ncasecmp("ab", "abc", 5), 0) << "stops at the end of the first text";
  EXPECT_EQ(str_ncasecmp("abc", "ab", 5), 1);
}

// ---- argument errors ----------------------------------------------------------------------

struct line_case {
  const char* line;
  int status;
  // Only the cd test allows null here, for a text that it does not compare. The other tables are
  // compared without a check and need a real string.
  const char* out;
};

TEST(FileCommands, ArgumentErrorsPrintTheirUsageAndStatus) {
  g_card.disk = card_with({"a.txt=a"});
  // The usage status is not uniform: mv, cp and bp return 0 after printing theirs, the others a
  // negative value. savebin has a status for each check: -2 for a name without a drive, -3 for a
  // drive that is not there, -4 for a word other than "to" or "l", -6 for a bad range. 0xc7fffff0
  // with length 0x20 starts in memory but ends at 0xc8000010, so the end is checked as well as the
  // start.
  const line_case cases[] = {
      {"rm", -1, "Usage: rm [file]\n"},
      {"rm a b", -1, "Usage: rm [file]\n"},
      {"rmdir", -1, "Usage: rmdir [dir]\n"},
      {"mkdir", -1, "Usage: mkdir [dir]\n"},
      {"mv a.txt", 0, "Usage: mv [from] [to]\n"},
      {"touch", -1, "Usage: touch [file]\n"},
      {"md5 a b", -1, "Usage: md5 [file]\n"},
      {"savebin a 0 to", -1, "Usage: savebin [filename] [from] to/l [to/len]\n"},
      {"savebin x.bin 0xc0000000 to 0xc00000ff", -2, "no drive assigned\n"},
      {"savebin e:\\x.bin 0xc0000000 to 0xc00000ff", -3, "media unavailable!\n"},
      {"savebin d:\\x.bin 0xc0000000 from 0xc00000ff", -4, "unknown syntax!\n"},
      {"savebin d:\\x.bin 0 l 16", -6, "savebin: 0x00000000..0x00000010 is not in memory!\n"},
      {"savebin d:\\x.bin 0xc7fffff0 l 0x20", -6, "savebin: 0xc7fffff0..0xc8000010 is not in memory!\n"},
      {"savebin d:\\x.bin 0xc0000100 to 0xc00000ff", -6, "savebin: 0xc00000ff is below 0xc0000100!\n"},
      // Read by their leading digits these saved another range than the one typed.
      {"savebin d:\\x.bin 0xc200O100 to 0xc20001ff", -1, "Usage: savebin [filename] [from] to/l [to/len]\n"},
      {"savebin d:\\x.bin 0xc2000100 l 16B", -1, "Usage: savebin [filename] [from] to/l [to/len]\n"},
      {"savebin d:\\x.bin -0xc2000100 l 16", -1, "Usage: savebin [filename] [from] to/l [to/len]\n"},
      {"cleandir d:\\", -1, "Usage: cleandir [path] [pattern]\n"},
      {"cat", -1, "Usage: cat [file]\n"},
      {"cat nothere.txt", -3, "cat: nothere.txt not found!\n"},
      {"rm nothere.txt", -3, "rm: nothere.txt not found!\n"},
      {"cd", -1, "Usage: cd [path]\n"},
      {"chmod a.txt", -1, "Usage1: chmod [+-R|+-A|+-S|+-H] [file]\nUsage2: chmod -d [+-R|+-A|+-S|+-H] [dir] [file]\n"},
      {"chmod +X a.txt", -2,
       "Usage1: chmod [+-R|+-A|+-S|+-H] [file]\nUsage2: chmod -d [+-R|+-A|+-S|+-H] [dir] [file]\n"},
      {"chmod +R +A +S +H -R -A -S a.txt", -1,
       "Usage1: chmod [+-R|+-A|+-S|+-H] [file]\nUsage2: chmod -d [+-R|+-A|+-S|+-H] [dir] [file]\n"},
      {"chmod -d +R d:\\", -1,
       "Usage1: chmod [+-R|+-A|+-S|+-H] [file]\nUsage2: chmod -d [+-R|+-A|+-S|+-H] [dir] [file]\n"},
      {"chmod -d +RR d:\\ *.*", -2,
       "Usage1: chmod [+-R|+-A|+-S|+-H] [file]\nUsage2: chmod -d [+-R|+-A|+-S|+-H] [dir] [file]\n"},
      {"cp a.txt", 0, "Usage: cp [from] [to]\n"},
      {"cp nothere.txt b.txt", -3, "cp: nothere.txt not found!\n"},
      // A name that matches nothing is said (md5 used to print nothing), also one cut at the word's 63
      // characters.
      {"md5 nothere.txt", -3, "md5: nothere.txt not found!\n"},
      {"md5 d:\\nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn.txt", -3,
       "md5: d:\\nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn not found!\n"},
      {"cpu icache", -1, "Usage: cpu [icache|dcache] [on|off]\n"},
      {"cpu l2cache on", -2, "Usage: cpu [icache|dcache] [on|off]\n"},
      {"cpu dcache maybe", -3, "Usage: cpu [icache|dcache] [on|off]\n"},
      {"deletedir", -1, "Usage: deletedir [path]\n"},
      {"bp get_value key", 0,
       "Usage: bp get_count [key]\nUsage: bp get_value [key] [index]\nUsage: bp exists [key] [value]\n"},
  };
  std::vector<std::string> lines;
  for (const line_case& c : cases) lines.push_back(c.line);
  std::vector<ran> got = run_lines(lines);
  // Stops here on a wrong count, because the loop below indexes the table with the position of the
  // result.
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].status, cases[i].status) << cases[i].line;
    EXPECT_EQ(got[i].out, cases[i].out) << cases[i].line;
  }
  EXPECT_EQ(mdir(g_card.disk, "/"), "::/a.txt\n") << "no failing command changed the card";
}

TEST(FileCommands, AnOfflineDirectoryStopsEveryCommandThatUsesIt) {
  g_card.disk = card_with({"a.txt=a"});
  // The card is present but has no such directory, so the message comes without the "(no medium in
  // d:)" line that an ejected card adds. All the paths below are relative, which is what makes the
  // commands depend on this directory.
  g_cwd = "d:\\gone\\";
  const char* lines[] = {"ls",      "rm a.txt",  "rmdir x",   "mkdir x",        "mv a.txt b.txt",
                         "touch x", "md5 a.txt", "cat a.txt", "chmod +R a.txt", "cp a.txt b.txt",
                         "cd x"};
  std::vector<ran> got = run_lines(std::vector<std::string>(std::begin(lines), std::end(lines)));
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].status, -9999) << lines[i];
    EXPECT_EQ(got[i].out, "cwd 'd:\\gone\\' is offline!\n") << lines[i];
  }
  EXPECT_TRUE(run_fsck(g_card.disk).clean);
}

TEST(FileCommands, AnEjectedCardTakesTheDirectoryOfflineUntilItIsBack) {
  g_card.disk = card_with({"x/f.txt=f"});
  g_cwd = "d:\\x\\";
  // The two card movements take result slots 1 and 4. The last cat works without another cd, so
  // the current directory survives the ejection and is usable again once the card is back.
  std::vector<ran> got = run_lines({"cat f.txt", "!eject", "cat f.txt", "ls", "!insert", "cat f.txt"});
  EXPECT_EQ(got[0].out, "f");
  EXPECT_EQ(got[1].status, 0);
  EXPECT_EQ(got[2].status, -9999);
  EXPECT_EQ(got[2].out, "cwd 'd:\\x\\' is offline!\n(no medium in d:)\n") << "the reason is the drive's";
  EXPECT_EQ(got[3].status, -9999);
  EXPECT_EQ(got[5].out, "f");
}

// A path that names its drive does not depend on the current directory: with the current drive
// offline (a fresh board's a: while its first format runs) every command still works on d: by whole
// paths (they all answered "cwd 'a:\' is offline!"); a relative path still needs the current
// directory, and a listing of a drive that is not there says so.
TEST(FileCommands, AWholePathDoesNotDependOnTheCurrentDirectory) {
  g_card.disk = card_with({"a.txt=hello"});
  g_cwd = "q:\\";
  // The steps build on each other and undo themselves: b.txt is copied from a.txt, renamed to
  // c.txt, made read-only and writable again, and removed at the end. The read-only flag has to go
  // before the rm, which refuses such a file. Only a.txt is left for the final listing.
  const struct {
    const char* line;
    int status;
    const char* out;
  } cases[] = {
      {"md5 d:\\a.txt", 0, "5d41402abc4b2a76b9719d911017c592\td:\\A.TXT\n"},
      {"cat d:\\a.txt", 0, "hello"},
      {"cp d:\\a.txt d:\\b.txt", 0, ""},
      {"mv d:\\b.txt d:\\c.txt", 0, ""},
      {"chmod +R d:\\c.txt", 0, ""},
      {"chmod -R d:\\c.txt", 0, ""},
      {"mkdir d:\\sub", 0, ""},
      {"rmdir d:\\sub", 0, ""},
      {"rm d:\\c.txt", 0, ""},
      {"md5 a.txt", -9999, "cwd 'q:\\' is offline!\n(no medium in q:)\n"},
      {"ls q:\\*", -2, "ls: drive 'q:' is offline!\n(no medium in q:)\n"},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) lines.push_back(c.line);
  // Kept out of the table because a.txt got no fixed date; its listing line changes with the time
  // of the run and can only be searched for names.
  lines.push_back("ls d:\\*");
  std::vector<ran> got = run_lines(lines);
  ASSERT_EQ(got.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_EQ(got[i].status, cases[i].status) << cases[i].line;
    EXPECT_EQ(got[i].out, cases[i].out) << cases[i].line;
  }
  EXPECT_EQ(got.back().out.find("c.txt"), std::string::npos);
  EXPECT_NE(got.back().out.find("a.txt"), std::string::npos) << got.back().out;
  EXPECT_EQ(mdir(g_card.disk, "/"), "::/a.txt\n");
  EXPECT_TRUE(run_fsck(g_card.disk).clean);
}

// ---- ls ------------------------------------------------------------------------------------

TEST(Ls, LongLinesShowTypeAttributesDateSizeAndName) {
  // FAT stores seconds in steps of two, so the dates use even seconds to come back unchanged. The
  // '%' in a name shows that names are not used as a print format.
  g_card.disk = card_with({"notes.txt=hello @2013-12-05 14:30:08", "Long File Name.dat=12345678 @2020-01-31 23:59:58",
                           "100%done.txt=x @1999-06-01 00:00:00", "sub/"});
  g_lines = {"ls", "ls -l", "ls *.txt", "ls -l *.dat", "ls nothing.*"};
  g_ran.clear();
  ASSERT_TRUE(storage_run(body));
  std::vector<ran> got = g_ran;
  // The directory's own date is the image's; everything else is fixed by the files.
  std::string all = got[0].out;
  EXPECT_NE(all.find("f-a-- Dec  5 2013 14:30:08            5 notes.txt\n"), std::string::npos) << all;
  EXPECT_NE(all.find("f-a-- Jan 31 2020 23:59:58            8 Long File Name.dat\n"), std::string::npos) << all;
  EXPECT_NE(all.find("f-a-- Jun  1 1999 00:00:00            1 100%done.txt\n"), std::string::npos) << all;
  EXPECT_NE(all.find("            0 [sub]\n"), std::string::npos) << all;
  // Goes back from "[sub]" to the line break before it and takes the first 6 characters of that
  // line. If the entry is on the first line, rfind gives npos, and npos + 1 wraps to 0, the start
  // of the text.
  EXPECT_EQ(all.substr(all.rfind('\n', all.find("[sub]")) + 1, 6), "d---- ") << all;
  EXPECT_EQ(got[1].out, all) << "ls -l prints what ls prints";
  EXPECT_EQ(got[2].out,
            "f-a-- Jun  1 1999 00:00:00            1 100%done.txt\n"
            "f-a-- Dec  5 2013 14:30:08            5 notes.txt\n");
  EXPECT_EQ(got[3].out, "f-a-- Jan 31 2020 23:59:58            8 Long File Name.dat\n");
  EXPECT_EQ(got[4].out, "");
  for (const ran& r : got) EXPECT_EQ(r.status, 0);
}

// The date word of a directory entry, written into the image where mcopy put the short name.
void set_date_word(mem_disk& d, const char name11[12], uint16_t date) {
  // Directory entries are 32 bytes long and lie at multiples of 32, so the scan needs no knowledge
  // of where the directory starts. The name is the 11-byte form, padded with blanks and without a
  // dot. The last-write date is the little-endian word at offset 24.
  for (size_t at = 0; at + 32 <= d.data.size(); at += 32) {
    if (memcmp(&d.data[at], name11, 11) != 0) continue;
    d.data[at + 24] = uint8_t(date);
    d.data[at + 25] = uint8_t(date >> 8);
    return;
  }
  ADD_FAILURE() << "no entry " << name11;
}

TEST(Ls, AMonthOutsideTheCalendarShowsNul) {
  g_card.disk = card_with({"zero.txt=z", "thirt.txt=t"});
  // A FAT date holds the years since 1980 from bit 9, the month from bit 5 and the day below: 33
  // is 2013. The 4-bit month can hold 0 and 13 to 15, which name no month; 0 and 13 are the values
  // next to the valid range.
  set_date_word(g_card.disk, "ZERO    TXT", uint16_t((33 << 9) | (0 << 5) | 9));
  set_date_word(g_card.disk, "THIRT   TXT", uint16_t((33 << 9) | (13 << 5) | 1));
  std::vector<ran> got = run_lines({"ls"});
  EXPECT_NE(got[0].out.find(" Nul  9 2013 "), std::string::npos) << got[0].out;
  EXPECT_NE(got[0].out.find(" Nul  1 2013 "), std::string::npos) << got[0].out;
}

TEST(Ls, AnEmptyDirectoryPrintsNothing) {
  g_card.disk = card_with({"empty/"});
  g_cwd = "d:\\empty\\";
  std::vector<ran> got = run_lines({"ls"});
  EXPECT_EQ(got[0].status, 0);
  // Only the directory's own "." and ".." entries.
  std::string out = got[0].out;
  EXPECT_NE(out.find("[.]\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[..]\n"), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
}

TEST(Ls, RecursiveListingGoesDepthFirstWithSlashedHeaders) {
  g_card.disk = card_with({"a/b/deep.txt=d", "a/one.txt=1", "c/two.txt=22", "top.txt=t"});
  std::vector<ran> got = run_lines({"ls -R *.txt"});
  std::string out = got[0].out;
  // The texts must occur in this order, with other lines allowed in between. A directory's own
  // files come before its subdirectories, so top.txt precedes A and one.txt precedes A/B. The
  // pattern *.txt selects files but does not keep the listing from entering directories whose
  // names do not match.
  std::vector<std::string> order = {"\nd:\\:\n",     "top.txt\n",  "\nd:\\A/:\n", "one.txt\n",
                                    "\nd:\\A/B/:\n", "deep.txt\n", "\nd:\\C/:\n", "two.txt\n"};
  size_t at = 0;
  for (const std::string& s : order) {
    size_t p = out.find(s, at);
    EXPECT_NE(p, std::string::npos) << "'" << s << "' after " << at << " in\n" << out;
    // The position moves only after a hit, so one missing text does not make all the later ones
    // fail too.
    if (p != std::string::npos) at = p + s.size();
  }
  EXPECT_EQ(got[0].status, 0);
}

TEST(Ls, ATreeDeeperThanThePathBufferIsCutNotOverrun) {
  std::string deep;
  // Each level adds 9 characters, as in "dir0xxxx/", so the 20 levels make a path of 180. The
  // names fit the 8.3 form and are therefore listed in upper case.
  for (int i = 0; i < 20; i++) deep += "dir" + std::to_string(i % 10) + "xxxx/";
  g_card.disk = card_with({deep + "f.txt=x"});
  std::vector<ran> got = run_lines({"ls -R"});
  EXPECT_EQ(got[0].status, 0);
  EXPECT_NE(got[0].out.find("path too long!"), std::string::npos) << got[0].out;
  for (const std::string& line : {std::string("\nd:\\DIR0XXXX/:\n")})
    EXPECT_NE(got[0].out.find(line), std::string::npos);
}

// ---- changing the card ---------------------------------------------------------------------

TEST(FileCommands, CreateMoveRemoveLandOnTheCard) {
  g_card.disk = card_with({"a.txt=alpha", "b.log=bee", "c.log=sea", "junk.tmp=j", "keep/", "old/"});
  std::vector<ran> got = run_lines({
      "mkdir d:\\x",     // absolute
      "mkdir x\\y",      // relative to d:\ .
      "mkdir x",         // exists
      "touch new.txt",   // created empty
      "touch a.txt",     // kept as it is
      "touch d:\\x\\t.txt",
      "mv a.txt z.txt",   // a rename
      "mv *.log x",       // into x, keeping the names
      "mv nothing.* x", "rm *.tmp",
      "rm keep",   // only directories match
      "rmdir old",
      "rmdir keep\\..",   // "." and ".." are never removed
  });
  // One entry for each line above, in the same order. Creating an existing directory is an error,
  // and its message shows the full path although "x" was typed.
  std::vector<std::pair<int, std::string>> want = {
      {0, ""},
      {0, ""},
      {-2, "mkdir: 'd:\\x': cannot create directory!\n"},
      {0, ""},
      {0, ""},
      {0, ""},
      {0, ""},
      {0, ""},
      {-3, "mv: nothing.* not found!\n"},
      {0, ""},
      {-3, "rm: keep not found!\n"},
      {0, ""},
      {-3, "rmdir: keep\\.. not found!\n"},
  };
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(got[i].status, want[i].first) << i;
    EXPECT_EQ(got[i].out, want[i].second) << i;
  }
  EXPECT_EQ(mdir(g_card.disk, "/"), "::/keep/\n::/x/\n::/new.txt\n::/z.txt\n");
  EXPECT_EQ(mdir(g_card.disk, "/x"), "::/x/y/\n::/x/t.txt\n::/x/b.log\n::/x/c.log\n");
  // Covers two steps at once: touch left the content of a.txt alone, and the rename carried it
  // over.
  EXPECT_EQ(mtools_read(g_card.disk, "Z.TXT"), "alpha");
  EXPECT_EQ(mtools_read(g_card.disk, "x/C.LOG"), "sea");
  EXPECT_EQ(mtools_read(g_card.disk, "NEW.TXT"), "");
  EXPECT_TRUE(run_fsck(g_card.disk).clean);
}

TEST(FileCommands, RemovalStopsAtTheFirstEntryItCannotRemove) {
  g_card.disk = card_with({"a.txt=1", "b.txt=2", "c.txt=3"});
  // Sets the read-only flag in the host copy attr.img, not in g_card.disk, so the image has to be
  // read back before the run.
  run_cmd("mattrib -i '" + write_image(g_card.disk, "attr.img") + "' +r ::B.TXT");
  g_card.disk.data = slurp_file(scratch_dir() + "/attr.img");
  std::vector<ran> got = run_lines({"rm *.txt"});
  EXPECT_EQ(got[0].status, -2);
  EXPECT_EQ(got[0].out, "rm: 'B.TXT': Permission denied!\n");
  // a.txt went before the refusal and c.txt was not reached, so a failed rm can leave part of its
  // matches deleted.
  EXPECT_EQ(mdir(g_card.disk, "/"), "::/b.txt\n::/c.txt\n");
}

TEST(FileCommands, MovingToAnotherDriveThatIsAbsentLosesNothing) {
  g_card.disk = card_with({"a.txt=alpha"});
  std::vector<ran> got = run_lines({"mv a.txt e:\\a.txt"});
  EXPECT_LT(got[0].status, 0);
  // rfind with position 0 can match only at the very start, so this checks that the text begins
  // with "mv: ".
  EXPECT_EQ(got[0].out.rfind("mv: ", 0), 0u) << got[0].out;
  EXPECT_EQ(mtools_read(g_card.disk, "A.TXT"), "alpha");
}

TEST(FileCommands, ChmodSetsAndClearsInOneWrite) {
  g_card.disk = card_with({"a.txt=1", "b.txt=2", "d/", "d/in.txt=3", "d/in.dat=4"});
  // Attribute letters work in either case. Copied files start with the archive flag: a.txt loses
  // it and becomes read-only, and b.txt keeps it beside the two new flags. In d the second command
  // clears it from both files without touching the read-only flag that in.txt got from the command
  // before.
  std::vector<ran> got = run_lines(
      {"chmod +R -A a.txt", "chmod +h +S b.*", "chmod -d +R d *.txt", "chmod -d -A d *.*", "chmod -d +H e:\\ *.*"});
  for (size_t i = 0; i < 4; i++) EXPECT_EQ(got[i].status, 0) << got[i].out;
  EXPECT_NE(got[4].status, 0);
  EXPECT_EQ(got[4].out, "number of change: 0\ndo_chmoddir fail!\n");
  std::string out;
  run_cmd("mattrib -i '" + write_image(g_card.disk, "m.img") + "' -/ ::", &out);
  EXPECT_NE(out.find("       R     ::/a.txt\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  A  SH      ::/b.txt\n"), std::string::npos) << out;
  EXPECT_NE(out.find("       R     ::/d/in.txt\n"), std::string::npos) << out;
  EXPECT_NE(out.find("             ::/d/in.dat\n"), std::string::npos) << out;
  EXPECT_TRUE(run_fsck(g_card.disk).clean);
}

TEST(FileCommands, CopiesAreByteEqualAndFollowTheDestinationRules) {
  std::vector<uint8_t> big = pattern_bytes(300000, 5);   // over two copy buffers
  g_card.disk = card_with({"src/a.txt=alpha", "src/b.txt=bravo", "src/c.dat=charlie", "x/"});
  std::string host = scratch_dir() + "/big.bin";
  std::ofstream(host, std::ios::binary).write(reinterpret_cast<const char*>(big.data()), long(big.size()));
  mtools_put(g_card.disk, host, "src/BIG.BIN");
  g_cwd = "d:\\src\\";
  std::vector<ran> got = run_lines({
      "cp big.bin d:\\x\\copy.bin",
      "cp *.txt d:\\x",     // the directory part of d:\x is d:\ .
      "cp *.txt d:\\x\\",   // into d:\x\ .
      "cp c.dat ..",        // ".." is a directory: the name is kept
      "cp a.txt .",         // onto itself: refused, nothing lost
  });
  for (size_t i = 0; i < 4; i++) EXPECT_EQ(got[i].status, 0) << i << got[i].out;
  EXPECT_EQ(got[4].status, -2);
  EXPECT_EQ(got[4].out, "cp: '.\\a.txt' Can not lock the file!\n");
  // Looking up a path that is not in the map gives an empty digest, so a missing copy shows up as
  // a failed comparison.
  std::map<std::string, std::string> md5 = mtools_md5_all(g_card.disk);
  EXPECT_EQ(md5["/x/copy.bin"], md5_of(big));
  EXPECT_EQ(md5["/a.txt"], md5sum_of("alpha"));
  EXPECT_EQ(md5["/b.txt"], md5sum_of("bravo"));
  EXPECT_EQ(md5["/x/a.txt"], md5sum_of("alpha"));
  EXPECT_EQ(md5["/x/b.txt"], md5sum_of("bravo"));
  EXPECT_EQ(md5["/c.dat"], md5sum_of("charlie"));
  EXPECT_EQ(md5["/src/a.txt"], md5sum_of("alpha"));
  EXPECT_TRUE(run_fsck(g_card.disk).clean);
}

TEST(FileCommands, CatPrintsEveryMatchInTurn) {
  g_card.disk = card_with({"1.txt=one\n", "2.txt=two\n", "3.txt=three\n", "dir.txt/"});
  // dir.txt matches the pattern, but cat takes files only: the directory is skipped silently among
  // other matches and reported when it is the only one. The last line finds 2.txt through a name
  // typed in another case.
  std::vector<ran> got = run_lines({"cat *.txt", "cat dir.txt", "cat 2.TXT"});
  EXPECT_EQ(got[0].out, "one\ntwo\nthree\n");
  EXPECT_EQ(got[0].status, 0);
  EXPECT_EQ(got[1].out, "cat: dir.txt not found!\n");
  EXPECT_EQ(got[1].status, -3);
  EXPECT_EQ(got[2].out, "two\n");
}

TEST(FileCommands, Md5PrintsWhatMd5sumPrints) {
  std::vector<std::string> entries;
  std::vector<uint32_t> sizes = {0, 1, 55, 56, 64, 70000};
  mem_disk d = card_with({});
  std::string dir = scratch_dir();
  std::map<std::string, std::string> want;
  for (uint32_t n : sizes) {
    std::vector<uint8_t> b = pattern_bytes(n, n);
    // The names are upper-case 8.3 names, so the card returns them as they are written here, while
    // the command's pattern is in lower case.
    std::string name = "F" + std::to_string(n) + ".BIN";
    std::ofstream(dir + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), long(n));
    mtools_put(d, dir + "/" + name, name);
    std::string out;
    run_cmd("md5sum '" + dir + "/" + name + "'", &out);
    // An md5sum line starts with the 32 digits of the digest. The expected lines are kept by name
    // because the test does not fix the order in which the files are printed.
    want[name] = out.substr(0, 32) + "\t" + name;
  }
  g_card.disk = d;
  std::vector<ran> got = run_lines({"md5 *.bin"});
  EXPECT_EQ(got[0].status, 0);
  std::istringstream lines(got[0].out);
  std::string line;
  size_t seen = 0;
  while (std::getline(lines, line)) {
    std::string name = line.substr(line.find('\t') + 1);
    EXPECT_EQ(line, want[name]);
    seen++;
  }
  // The loop alone would pass on empty output; the count makes sure that every file was printed.
  EXPECT_EQ(seen, sizes.size()) << got[0].out;
}

void fill_memory() {
  auto* p = static_cast<uint8_t*>(dram_ptr(0xc2000000));
  // The factor 7 is odd, so 256 neighbouring bytes are all different and a range that is off by a
  // byte shows at once.
  for (int i = 0; i < 0x1000; i++) p[i] = uint8_t(i * 7 + 3);
}

TEST(FileCommands, SavebinWritesTheMemoryRange) {
  g_card.disk = card_with({});
  g_before = fill_memory;
  std::vector<ran> got =
      run_lines({"savebin d:\\to.bin 0xc2000100 to 0xc20001ff", "savebin d:\\len.bin 0xc2000010 l 3"});
  g_before = nullptr;
  for (const ran& r : got) EXPECT_EQ(r.status, 0) << r.out;
  std::string to = mtools_read(g_card.disk, "TO.BIN");
  // "to" names the last address and includes it: 0x1ff - 0x100 + 1 = 256 bytes. "l" gives a
  // length, so the second file holds 3 bytes from offset 0x10: 0x73, 0x7a and 0x81.
  ASSERT_EQ(to.size(), 256u);
  for (int i = 0; i < 256; i++) EXPECT_EQ(uint8_t(to[size_t(i)]), uint8_t((0x100 + i) * 7 + 3)) << i;
  EXPECT_EQ(mtools_read(g_card.disk, "LEN.BIN"),
            std::string({char(0x10 * 7 + 3), char(0x11 * 7 + 3), char(0x12 * 7 + 3)}));
}

TEST(FileCommands, CleandirAndDeletedirRemoveWhatTheyName) {
  g_card.disk = card_with({"t/a.tmp=1", "t/b.tmp=2", "t/keep.txt=3", "tree/x/y/f.txt=4", "tree/g.txt=5"});
  // cleandir takes only the matching files and leaves the directory, while deletedir removes a
  // tree with all its levels. The repeated deletedir finds nothing and has to fail.
  std::vector<ran> got = run_lines({"cleandir d:\\t *.tmp", "deletedir d:\\tree", "deletedir d:\\tree"});
  EXPECT_EQ(got[0].status, 0);
  EXPECT_EQ(got[1].status, 0);
  EXPECT_LT(got[2].status, 0);
  EXPECT_EQ(got[2].out, "deletedir: 'd:\\tree' No such file or directory!\n");
  EXPECT_EQ(mdir(g_card.disk, "/"), "::/t/\n");
  EXPECT_EQ(mdir(g_card.disk, "/t"), "::/t/keep.txt\n");
  EXPECT_TRUE(run_fsck(g_card.disk).clean);
}

// ---- cd and pwd ----------------------------------------------------------------------------

TEST(Cd, MovesThroughTheTreeAndStopsAtTheRoot) {
  g_card.disk = card_with({"x/y/", "x/f.txt=f"});
  // The pwd steps show where each cd led: ".." at the root stays there, "." changes nothing, and
  // "d:" alone means the root. The last pwd follows three failed cd commands, for a missing name,
  // a file and an absent drive, and shows that none of them moved the current directory.
  std::vector<line_case> steps = {
      {"pwd", 0, "d:\\\n"},
      {"cd ..", 0, ""},
      {"pwd", 0, "d:\\\n"},
      {"cd x", 0, ""},
      {"pwd", 0, "d:\\x\\\n"},
      {"cd y", 0, ""},
      {"pwd", 0, "d:\\x\\y\\\n"},
      {"cd ..", 0, ""},
      {"pwd", 0, "d:\\x\\\n"},
      {"cd .", 0, ""},
      {"pwd", 0, "d:\\x\\\n"},
      {"ls f.txt", 0, nullptr},
      {"cd d:\\x\\y", 0, ""},
      {"pwd", 0, "d:\\x\\y\\\n"},
      {"cd d:", 0, ""},
      {"pwd", 0, "d:\\\n"},
      {"cd nothere", -2, "cd 'd:\\nothere' No such file or directory\n"},
      {"cd f.txt", -2, nullptr},
      {"cd e:\\", -2, nullptr},
      {"pwd", 0, "d:\\\n"},
  };
  std::vector<std::string> lines;
  for (const line_case& s : steps) lines.push_back(s.line);
  std::vector<ran> got = run_lines(lines);
  ASSERT_EQ(got.size(), steps.size());
  for (size_t i = 0; i < steps.size(); i++) {
    EXPECT_EQ(got[i].status, steps[i].status) << i << " " << steps[i].line << ": " << got[i].out;
    if (steps[i].out) {
      EXPECT_EQ(got[i].out, steps[i].out) << i << " " << steps[i].line;
    }
  }
  // 11 is the place of "ls f.txt" in the table and 18 that of "cd e:\"; adding a step before them
  // means changing these numbers.
  EXPECT_NE(got[11].out.find(" f.txt\n"), std::string::npos) << "relative paths follow cd";
  EXPECT_EQ(got[18].out, "cd: 'e:\\': unknown file system type!\n");
}

// ---- boot parameters, build configuration, caches ------------------------------------------

void set_cmdline() {
  // bp_copy_cmdline takes no arguments, so the tags must be written and boot_tag_list set before
  // it is called.
  boot_tags_write(BOOT_TAGS_ADDR, "usb=disable k=a,b k=c");
  boot_tag_list = BOOT_TAGS_ADDR;
  bp_copy_cmdline();
}

TEST(SystemCommands, BootParameters) {
  g_card.disk = card_with({});
  g_before = set_cmdline;
  // Values are numbered from 1: index 1 of k is a and index 2 is b. Index 0, index 3 and a word
  // that is not wholly a number print an empty line. The c of the second k= entry is still found
  // by exists. An unknown key counts as -1, and the status is 0 in every case.
  const line_case cases[] = {
      {"bp", 0, "usb=disable k=a,b k=c\n"},
      {"bp get_count k", 0, "2\n"},
      {"bp get_count none", 0, "-1\n"},
      {"bp get_value k 2", 0, "b\n"},
      {"bp get_value k 1", 0, "a\n"},
      {"bp get_value k 3", 0, "\n"},
      {"bp get_value usb 0", 0, "\n"},
      {"bp get_value k 2nd", 0, "\n"},   // names no value, where its leading digit named the second
      {"bp get_value k 0x2", 0, "b\n"},
      {"bp exists k c", 0, "found\n"},
      {"bp exists usb enable", 0, "does not exist!\n"},
  };
  std::vector<std::string> lines;
  for (const line_case& c : cases) lines.push_back(c.line);
  std::vector<ran> got = run_lines(lines);
  g_before = nullptr;
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].status, cases[i].status) << cases[i].line;
    EXPECT_EQ(got[i].out, cases[i].out) << cases[i].line;
  }
}

TEST(SystemCommands, CpuSwitchesTheCacheBits) {
  g_card.disk = card_with({});
  // The plain cpu between the switches prints both states, so each step shows that only the named
  // cache changed. Both start switched on, and the words are accepted in any case.
  std::vector<ran> got = run_lines({"cpu", "cpu DCache OFF", "cpu", "cpu icache off", "cpu", "cpu dcache on", "cpu"});
  EXPECT_EQ(got[0].out, "icache = on\ndcache = on\n");
  EXPECT_EQ(got[2].out, "icache = on\ndcache = off\n");
  EXPECT_EQ(got[4].out, "icache = off\ndcache = off\n");
  EXPECT_EQ(got[6].out, "icache = off\ndcache = on\n");
  for (const ran& r : got) EXPECT_EQ(r.status, 0);
}

TEST(SystemCommands, ConfigPrintsTheBuildOptions) {
  g_card.disk = card_with({});
  std::vector<ran> got = run_lines({"config"});
  EXPECT_EQ(got[0].status, 0);
  EXPECT_EQ(got[0].out, quvsh_build_config);
  // Comparing with quvsh_build_config would also pass if that text were empty; these two searches
  // ask for actual options in it.
  EXPECT_NE(got[0].out.find("CONFIG_BUILD_TYPE="), std::string::npos) << got[0].out;
  EXPECT_NE(got[0].out.find("CONFIG_src_shell=y\n"), std::string::npos) << got[0].out;
}

// ---- typed at the interactive shell ---------------------------------------------------------

void interactive() {
  attach_card();
  g_term = fake_terminal{};
  // The CR at the end of each line is the Enter key.
  for (const std::string& l : g_lines) g_term.typed.push_back(typed_entry{l + "\r", true, 20});
  quvsh_start_on_device(nullptr, fake_getc, fake_putc, fake_flush);
  // The lines are handled after the shell has been started, so the body has to wait before it ends
  // and the test reads the terminal text.
  dly_tsk(3000);
}

TEST(ShellFileCommands, AnOperatorWalksTheCard) {
  g_card.disk = card_with({"DCIM/clip.txt=recorded\n"});
  g_lines = {"pwd", "cd d:\\", "cd DCIM", "cat clip.txt", "cp clip.txt copy.txt", "ls", "pwd"};
  ASSERT_TRUE(storage_run(interactive));
  std::string out = term_text();
  EXPECT_NE(out.find("a:\\> pwd\r\r\na:\\\r\n"), std::string::npos) << "a fresh shell starts at a:\\" << out;
  // Looks for prompt, typed line and output as one text, so the prompt also proves which directory
  // the command ran in.
  EXPECT_NE(out.find("d:\\DCIM\\> cat clip.txt\r\r\nrecorded\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" copy.txt\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("d:\\DCIM\\> pwd\r\r\nd:\\DCIM\\\r\n"), std::string::npos) << out;
  EXPECT_EQ(mtools_read(g_card.disk, "DCIM/COPY.TXT"), "recorded\n");
  EXPECT_TRUE(run_fsck(g_card.disk).clean);
}

}   // namespace

// ---- cardmgr ---------------------------------------------------------------------------------

namespace cards {

// What the stub functions below record. mode_set starts at -1 because 0 is the value that
// pccard_mem leaves, and the test has to tell it from no call at all.
int mode_set = -1, pm = 0, cache_on = 0;

int ok() { return 0; }
int ok1(int) { return 0; }
int set_mode(int m) { return mode_set = m, 0; }
int set_pm(int v) { return pm = v, 0; }
int get_pm() { return pm; }
int formatted_already() { return 1; }
// The counts are in buckets that double in size: index n stands for 2^n sectors, so 0, 3 and 7 are
// the lines for 1, 8 and 128. Only these three are written, and the rest must print as 0, so the
// caller has to pass cleared arrays. The read time of 0 is there for the rate calculation.
int iostat(uint64_t* rd, uint64_t* wr, uint32_t* rd_ms, uint32_t* wr_ms, uint32_t* rd_counts, uint32_t* wr_counts) {
  *rd = 4096, *wr = 1 << 20, *rd_ms = 0, *wr_ms = 500;
  rd_counts[0] = 8;
  wr_counts[3] = 2, wr_counts[7] = 4;
  return 0;
}
int sd_status(scardmgr_status* st) {
  *st = {};
  // Printed by the info case as "SDHC memory", with 0x0c shown as "FAT32L". This card is not
  // mechanical, so fsi_cache_set 1 stops at its type.
  st->present = 1, st->type = 0x29, st->bus_width = 4, st->total_sectors = 15523840, st->sector_size = 512;
  st->mbr_type = 0x0c;
  snprintf(st->name, sizeof st->name, "SD16G");
  snprintf(st->speed, sizeof st->speed, "%d Hz", 48000000);
  return 0;
}
int cf_status(scardmgr_status* st) {
  *st = {};
  // The mechanical, write-protected card. It passes the type check of fsi_cache_set and is refused
  // for its file system instead. Fields left at zero print as 0 or as empty names.
  st->present = 1, st->type = 5, st->mbr_type = 0x8c, st->write_protect = 1;
  return 0;
}
int io_status(scardmgr_status* st) {
  *st = {};
  st->present = 1, st->type = 2;
  return 0;
}
int empty_status(scardmgr_status* st) {
  *st = {};
  return 0;
}
// Every operation that asks for the status first meets this failure; the message is the same, but
// each operation has its own code, such as -10 for info and -20 for insert.
int broken_status(scardmgr_status*) { return -5; }

// Builds a slot whose operations succeed, with the given status function deciding what card it
// seems to hold. The value-initialised struct leaves any operation not assigned here null.
// set_mode, set_pm and fsi_cache_ctrl store their argument, and get_pm and fsi_cache_state hand
// the stored value back to the command.
scardmgr_slot full(int (*status)(scardmgr_status*)) {
  scardmgr_slot s{};
  s.status = status;
  s.insert = s.eject = s.sync = s.media_unload = s.media_unlock = s.finalize = s.format_unit = ok;
  s.suspend = s.resume = [](uint32_t) { return 0; };
  s.set_mode = set_mode;
  s.set_pm = set_pm;
  s.get_pm = get_pm;
  s.iostat_ctrl = ok1;
  s.iostat_get = iostat;
  s.fsi_flush = ok1;
  s.fsi_cache_ctrl = [](int on) { return cache_on = on, 0; };
  s.fsi_cache_state = [] { return cache_on; };
  return s;
}

// Registration passes the addresses of these slots, so they must outlive register_all and cannot
// be local to it.
scardmgr_slot c_slot, e_slot, f_slot, g_slot, h_slot, i_slot;

void register_all() {
  // Slot numbers count drive letters from a = 0, so 2 is c and 8 is i. Number 3, d, is left to the
  // attached card image, and j stays unregistered. g reports an empty slot, f fails its status
  // call and h has nothing but a status, which gives the three ways an operation can be turned
  // down. Filling the slots anew on each call also undoes changes made to them.
  c_slot = full(cf_status);
  c_slot.format_unit = formatted_already;
  e_slot = full(sd_status);
  f_slot = full(broken_status);
  g_slot = full(empty_status);
  h_slot = scardmgr_slot{};
  h_slot.status = sd_status;
  i_slot = full(io_status);
  scardmgr_register_slot(2, &c_slot);
  scardmgr_register_slot(4, &e_slot);
  scardmgr_register_slot(5, &f_slot);
  scardmgr_register_slot(6, &g_slot);
  scardmgr_register_slot(7, &h_slot);
  scardmgr_register_slot(8, &i_slot);
}

const char* const USAGE =
    "Usage: cardmgr [drive] op\n\tvalid ops:\n\tinfo - information of card\n\tinsert - software insert\n"
    "\teject - software eject\n\tsuspend - suspend card operations\n\tresume - resume card operations\n"
    "\tsync - sync card operations\n\ten_ffmon - enable free fall monitor\n\tdis_ffmon - disable free fall monitor\n"
    "\tset_susp_act - set suspend action [action]\n\tget_susp_act - get suspend action\n"
    "\treinit - re-initialize devices operations\n\t\tSD working frequence:\n\t\t\t[KHz]\n"
    "\t\tCF transfer mode list:\n\t\t\tpccard_mem\n\t\t\tpccard_cont_io\n\t\t\tpccard_pri_io\n\t\t\tpccard_sec_io\n"
    "\t\t\tide_pio[0|1|2|3|4|5|6]\n\t\t\tide_mdma[0|1|2|3|4]\n\t\t\tide_udma[0|1|2|3|4]\n\tmount [slot]\n"
    "\tunmount [slot]\n\tfast_ecn [slot] [pages]\n\tset_pm [val]\n\tget_pm\n\tiostat_enable\n\tiostat_disable\n"
    "\tiostat [diagram bar number]\n\tfs_fsi [on|off]\n\tfsi_cache_set [1|0]\n\tfsi_status\n\tfsi_get\n"
    "\tfat32_ecl\n\tfsi_sync\n\tfsi_flush\n\tswitch [cf|sd2]\n\tlock\n\tunlock\n\tformat_unit\n\tfinalize\n\tudf\n"
    "\tdebou\n";

const char* const DEBOU_USAGE =
    "Usage: debou op\n\tvalid ops:\n\ton - debou on\n\toff - debou off\n\tmesg_on - debou mesg on\n"
    "\tmesg_off - debou mesg off\n\tthresh [ms] - set debou threshold\n\tejalm [ms] - set debou eject alarm\n";

}   // namespace cards

TEST(Cardmgr, EveryOperationSaysWhatHappened) {
  g_card.disk = card_with({"a.txt=a"});
  g_before = cards::register_all;
  // The order of the cases matters: get_pm prints the 5 set just before it, and each get_susp_act
  // shows the action chosen by the line above. The first get_susp_act has to come before any set,
  // since it checks the initial action. Cases for c, e and i run against cards that are present,
  // those for g, f and h against the empty, the failing and the bare slot.
  const line_case cases[] = {
      {"cardmgr", -1, cards::USAGE},
      {"cardmgr d", -1, cards::USAGE},
      {"cardmgr dd info", -1, cards::USAGE},
      {"cardmgr d foo 1", -2, cards::USAGE},
      {"cardmgr e info", 0,
       "slot 'e' info\npresent:\tyes\ntype:\t\tSDHC memory\nname:\t\tSD16G\nbus width:\t4\ntotal sectors:\t15523840\n"
       "sector size:\t512\nwrite-protect:\tno\nformat:\t\tFAT32L\nspeed:\t\t48000000 Hz\n"},
      {"cardmgr C info", 0,
       "slot 'c' info\npresent:\tyes\ntype:\t\tmechanical memory\nname:\t\t\nbus width:\t0\ntotal sectors:\t0\n"
       "sector size:\t0\nwrite-protect:\tyes\nformat:\t\tROMFS\nspeed:\t\t\n"},
      {"cardmgr i info", 0, "slot 'i' info\npresent:\tyes\ntype:\t\tI/O\n"},
      {"cardmgr g info", 0, "slot 'g' info\npresent:\tno\n"},
      {"cardmgr f info", -10, "cannot get status!\n"},
      {"cardmgr e insert", -21, "card already present!\n"},
      {"cardmgr g insert", 0, "card inserted\n"},
      {"cardmgr f insert", -20, "cannot get status!\n"},
      {"cardmgr e eject", 0, "card ejected\n"},
      {"cardmgr j eject", 0, "cannot eject card!\n"},
      {"cardmgr e sync", 0, "card sync'ed\n"},
      {"cardmgr g sync", -31, "no card in slot!\n"},
      {"cardmgr f sync", -30, "cannot get status!\n"},
      {"cardmgr h sync", 0, "cannot sync card!\n"},
      {"cardmgr e suspend", 0, "card suspended\n"},
      {"cardmgr e resume", 0, "card resumed\n"},
      {"cardmgr g resume", -41, "no card in slot!\n"},
      {"cardmgr e reinit", -60, cards::USAGE},
      {"cardmgr e reinit 25000", 0, ""},
      {"cardmgr c reinit ide_udma2", 0, "card reinit to ide_udma2 mode\n"},
      {"cardmgr c reinit ide_pio5", 0, ""},
      {"cardmgr c reinit pccard_mem", 0, "card reinit to pccard_mem mode\n"},
      {"cardmgr c reinit ide_pio7", -60, cards::USAGE},
      {"cardmgr h reinit 1", 0, "not supported!\n"},
      {"cardmgr g reinit 1", -51, "no card in slot!\n"},
      {"cardmgr f reinit 1", -50, "cannot get status!\n"},
      {"cardmgr e set_pm 5", 0, "power management value set\n"},
      {"cardmgr e get_pm", 0, "power management value is 0x05\n"},
      {"cardmgr e set_pm x", -60, cards::USAGE},
      {"cardmgr h set_pm 1", 0, "cannot set power management!\n"},
      {"cardmgr g set_pm 1", -62, "no card in slot!\n"},
      {"cardmgr f get_pm", -70, "cannot get status!\n"},
      {"cardmgr h get_pm", 0, "cannot get power management!\n"},
      {"cardmgr e iostat_enable", 0, "IO statistics enabled\n"},
      {"cardmgr e iostat_disable", 0, "IO statistics disabled\n"},
      {"cardmgr h iostat", 0, "Get IO statistics fail!\n"},
      {"cardmgr e fsi_flush", 0, "FSI flushed\n"},
      {"cardmgr e fs_fsi", 0, "file system fsi turn off\n"},
      {"cardmgr e fs_fsi on", 0, "file system fsi fail\n"},
      {"cardmgr e fs_fsi off", 0, "file system fsi fail\n"},
      {"cardmgr e fs_fsi maybe", -2, cards::USAGE},
      {"cardmgr g fs_fsi", -41, "no card in slot!\n"},
      {"cardmgr e fsi_cache_set 1", 0, "Card is not mechanical type!\n"},
      {"cardmgr c fsi_cache_set 1", 0, "Don't support on non-FAT32 file system\n"},
      {"cardmgr h fsi_cache_set 1", 0, "Card is not presented!\n"},
      {"cardmgr e fsi_status", 0, "fsi cache status: 0\n"},
      {"cardmgr e fsi_cache_set 0", 0, "FSI cache status set\n"},
      {"cardmgr e fsi_cache_set 2", -2, cards::USAGE},
      {"cardmgr e fsi_cache_set on", -2, cards::USAGE},
      {"cardmgr g fsi_status", -41, "no card in slot!\n"},
      {"cardmgr h fsi_flush", 0, ""},
      {"cardmgr e en_ffmon", 0, ""},
      {"cardmgr e dis_ffmon", 0, ""},
      {"cardmgr e get_susp_act", 0, "Controlled unload.\n"},
      {"cardmgr e set_susp_act 1", 0, ""},
      {"cardmgr e get_susp_act", 0, "Uncontrolled unload - Wait DMA done.\n"},
      {"cardmgr e set_susp_act 2", 0, ""},
      {"cardmgr e get_susp_act", 0, "Uncontrolled unload - Force to power off.\n"},
      {"cardmgr e set_susp_act x", -2, cards::USAGE},
      {"cardmgr e lock", 0, "Door locked\n"},
      {"cardmgr e unlock", 0, "Door unlocked\n"},
      {"cardmgr h lock", 0, ""},
      {"cardmgr c format_unit", 0, "Disc already ATAPI formatted\n"},
      {"cardmgr e format_unit", 0, "Disc ATAPI formatted\n"},
      {"cardmgr e finalize", 0, "Disc finalized\n"},
      {"cardmgr g finalize", -41, "no card in slot!\n"},
      {"cardmgr e udf", -1, "Unsupported!\n"},
      {"cardmgr switch sd2", 0, "failed!\n"},
      {"cardmgr switch cf", 0, "failed!\n"},
      {"cardmgr switch usb", -2, cards::USAGE},
      {"cardmgr switch", -1, cards::USAGE},
      {"cardmgr d debou", -1, cards::DEBOU_USAGE},
      {"cardmgr d debou on", 0, "debou on\n"},
      {"cardmgr d debou off", 0, "debou off\n"},
      {"cardmgr d debou mesg_on", 0, "debou mesg on\n"},
      {"cardmgr d debou mesg_off", 0, "debou mesg off\n"},
      {"cardmgr d debou thresh 300", 0, "set debou threshold to 300 ms\n"},
      {"cardmgr d debou ejalm 1500", 0, "set debou eject alarm to 1500 ms\n"},
      {"cardmgr d debou thresh", -1, cards::DEBOU_USAGE},
      {"cardmgr d debou ejalm soon", -1, cards::DEBOU_USAGE},
      // Number words must be wholly numbers: read by their leading digits these set what was not typed.
      {"cardmgr d debou thresh 300ms", -1, cards::DEBOU_USAGE},
      {"cardmgr e set_pm 5x", -60, cards::USAGE},
      {"cardmgr e reinit 25000k", -60, cards::USAGE},
      {"cardmgr e set_susp_act 1O", -2, cards::USAGE},
      {"cardmgr e iostat 5O", -1, cards::USAGE},
      {"cardmgr d fast_ecn 16p", -1, cards::USAGE},
      {"cardmgr d debou wobble", -1, cards::DEBOU_USAGE},
      {"cardmgr g mount", 0, "mount failed!\n"},
  };
  std::vector<std::string> lines;
  for (const line_case& c : cases) lines.push_back(c.line);
  std::vector<ran> got = run_lines(lines);
  g_before = nullptr;
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].status, cases[i].status) << cases[i].line;
    EXPECT_EQ(got[i].out, cases[i].out) << cases[i].line;
  }
  // The reinit lines after pccard_mem are all refused, so a refusal that still called set_mode
  // would show up here.
  EXPECT_EQ(cards::mode_set, 0) << "the last mode set was pccard_mem on c:";
}

TEST(Cardmgr, IostatDrawsHistogramsScaledToTheBarCount) {
  g_card.disk = card_with({});
  g_before = cards::register_all;
  // The largest count in each direction gets the full 8 stars and the others their share: among
  // the writes 4 draws 8 stars, and 2 draws 2 * 8 / 4 = 4.
  std::vector<ran> got = run_lines({"cardmgr e iostat 8"});
  g_before = nullptr;
  std::string out = got[0].out;
  EXPECT_EQ(got[0].status, 0);
  EXPECT_NE(out.find("read:\n     1 sectors          8 |********\n     2 sectors          0 |\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("     8 sectors          2 |****\n"), std::string::npos) << out;
  EXPECT_NE(out.find("   128 sectors          4 |********\n"), std::string::npos) << out;
  EXPECT_NE(out.find("total read: 4096 bytes in 0 ms\n"), std::string::npos) << "no division by an elapsed 0";
  // 1048576 bytes are 1024 KB, and in half a second that makes 2048 KB/s.
  EXPECT_NE(out.find("total write: 1048576 bytes in 500 ms (2048 KB/s)\n"), std::string::npos) << out;
}

TEST(Cardmgr, UnmountLastsUntilMountAndRemountKeepsTheCardWhole) {
  g_card.disk = card_with({"a.txt=alpha"});
  // An unmounted drive is left alone (a USB host may own the medium now): nothing reads or writes it
  // until it is mounted again.
  std::vector<ran> got = run_lines({"cardmgr d umount", "cat d:\\a.txt", "touch d:\\b.txt", "cardmgr d mount",
                                    "cat d:\\a.txt", "cardmgr d remount", "cat d:\\a.txt", "cardmgr g umount"});
  for (int i : {0, 3, 5}) EXPECT_EQ(got[size_t(i)].out, "") << i;
  // The statuses of cat and touch are only required to be non-zero; what matters is that neither
  // the content nor a new file gets through while the drive is unmounted.
  EXPECT_NE(got[1].status, 0) << got[1].out;
  EXPECT_EQ(got[1].out.find("alpha"), std::string::npos) << got[1].out;
  EXPECT_NE(got[2].status, 0) << got[2].out;
  for (int i : {4, 6}) EXPECT_EQ(got[size_t(i)].out, "alpha") << i;
  EXPECT_EQ(got[7].out, "umount failed!\n") << "g: has no card registered here";
  std::string listing = mdir(g_card.disk, "/");
  EXPECT_NE(listing.find("a.txt"), std::string::npos) << listing;
  // Searches for the name in both cases, because a listing may show a short name either way.
  EXPECT_TRUE(listing.find("B.TXT") == std::string::npos && listing.find("b.txt") == std::string::npos)
      << "nothing written while unmounted: " << listing;
  EXPECT_TRUE(run_fsck(g_card.disk).clean);
}

// The free-space operations on a FAT32 card, against the free space mdir and minfo report.
TEST(Cardmgr, FreeSpaceOfAFat32CardAgreesWithMtools) {
  // FAT32 needs at least 65525 clusters. With one 512-byte sector per cluster, 40 MB gives about
  // 81900, and a smaller card or larger clusters could fall below the limit. The 5000-byte file
  // takes 10 clusters, so the free count is not simply that of an empty card.
  g_card.disk = card_with({"a.bin=" + std::string(5000, 'x')}, 40 * 1024, "-F 32 -s 1");
  g_before = [] {
    cards::register_all();
    // The fast count reads the FAT itself, through the slot.
    card_slot()->read_sectors = [](uint8_t* buf, uint32_t first, uint32_t count) {
      // The sum is made in 64 bits, because first + count could wrap in 32 bits and pass the
      // check; a read beyond the image returns -1.
      if (uint64_t(first) + count > g_card.disk.sectors()) return -1;
      memcpy(buf, g_card.disk.data.data() + size_t(first) * 512, size_t(count) * 512);
      return 0;
    };
  };
  std::vector<ran> got = run_lines({"cardmgr d fat32_ecl", "cardmgr d fast_ecn 16", "cardmgr d fsi_get",
                                    "cardmgr d fsi_sync time", "cardmgr d fsi_cache_set 1", "cardmgr d fast_ecn",
                                    "cardmgr g fat32_ecl", "cardmgr d fsi_cache_set 2"});
  g_before = nullptr;
  std::string img = write_image(g_card.disk, "free.img"), out;
  // mdir groups the digits with blanks. tr removes them, and stoull then reads the number and
  // stops at the letters that follow.
  run_cmd("mdir -i '" + img + "' :: | grep 'bytes free' | tr -d ' '", &out);
  unsigned long long bytes_free = std::stoull(out);
  // Dividing by 512 gives clusters only because the card was made with one sector per cluster.
  std::string clusters = std::to_string(bytes_free / 512);
  EXPECT_EQ(got[0].out, "Free clusters(from FAT32): " + clusters + "\n");
  // The elapsed time differs from run to run, so only the text around it is compared.
  EXPECT_EQ(got[1].out.substr(0, 7), "\nTakes ") << got[1].out;
  EXPECT_NE(got[1].out.find(" ms to get free space!\nempty clusters: " + clusters + "\n"), std::string::npos)
      << got[1].out;
  EXPECT_EQ(got[2].out, "Free clusters(from cache): " + clusters + "\n");
  EXPECT_EQ(got[3].out.substr(0, 1), "\n");
  EXPECT_NE(got[3].out.find("(ms)\nFSI sync OK\n"), std::string::npos) << got[3].out;
  EXPECT_EQ(got[4].out, "Card is not presented!\n") << "the slot keeps no FSInfo cache";
  EXPECT_EQ(got[5].status, -1);
  EXPECT_EQ(got[5].out, cards::USAGE);
  EXPECT_EQ(got[6].status, -41);
  EXPECT_EQ(got[7].status, -2);
  for (int i : {0, 1, 2, 3, 4}) EXPECT_EQ(got[size_t(i)].status, 0) << i;
  EXPECT_TRUE(run_fsck(g_card.disk).clean);
}
