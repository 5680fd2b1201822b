// The nftl command run as the shell runs a command, on the translation layer over the NAND driver and
// the board's NAND models (a fresh NAND): the partition's geometry, sectors written, read back and
// verified, both translation tables on a fresh and on a written partition, init and deinit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nand_stack.h"
#include "shell_fixture.h"
#include "src/storage/nftl/nftl_api.h"
#include "src/system/memmap.h"

namespace {

std::vector<std::string> g_lines;
// Holds one entry for each line in g_lines, the lines starting with '!' included, so a line's
// position in a test's list is also its index in the results.
std::vector<line_result> g_got;
// Filled only by a "!info" line and not cleared by run(), so a test that compares against it has
// to include such a line.
nftl_info g_info;
std::vector<uint8_t> g_sectors;   // sectors 0-63 of stg as the layer reads them after the lines

// Drops carriage returns and NUL bytes so the expected texts can be written with \n alone. Tabs
// and escape sequences stay and are compared.
std::string plain(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != '\r' && c != '\0') out += c;
  return out;
}

// Runs inside the NAND stack and takes no arguments, so it gets its lines from g_lines and leaves
// its results in globals. Lines starting with '!' are handled here and not passed on as typed; the
// rest go to the shell unchanged.
void body() {
  g_term = fake_terminal{};
  quvsh_env* env = make_console_env();
  for (const std::string& l : g_lines) {
    // Matches any line that begins with "!info"; the exact "!info prf" selects the other
    // partition's geometry.
    if (l.rfind("!info", 0) == 0) {   // the geometry as the layer gives it, for the checks below
      nftl_api_get_info(l == "!info prf" ? NFTL_PRF : NFTL_STG, &g_info);
      VP p = nullptr;
      get_mpl(MEM_POOL_CACHED, 64 * 512, &p);
      // If the read fails, g_sectors stays empty, and the size check in the storage test reports
      // it. The buffer goes back to the pool in both cases.
      if (nftl_api_read(NFTL_STG, static_cast<uint8_t*>(p), 0, 64) == 0)
        g_sectors.assign(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + 64 * 512);
      rel_mpl(MEM_POOL_CACHED, p);
      // A placeholder result that keeps later indexes in step with the list of lines.
      g_got.push_back({0, ""});
      continue;
    }
    std::string line = l;
    // Uses the result just before it, so this line can be neither the first nor separated from its
    // l2p.
    if (l == "!p2l") {   // p2l of the block the previous line (an l2p) named
      const std::string& prev = g_got.back().out;
      // Searching from the end for "block: " finds the line with the physical block; the heading
      // "for block 0:" has no colon right after the word and does not match. The 7 skips the
      // length of "block: ".
      size_t at = prev.rfind("block: ");
      line = "nftl p2l stg " + (at == std::string::npos ? std::string("x") : prev.substr(at + 7));
    }
    line_result r = shell_run_line(env, line);
    g_got.push_back({r.status, plain(r.out)});
  }
}

std::vector<line_result> run(const std::vector<std::string>& lines) {
  g_lines = lines;
  g_got.clear();
  g_sectors.clear();
  EXPECT_TRUE(nand_stack_run(body));
  EXPECT_EQ(g_got.size(), lines.size());
  // If the board stopped early, the missing results become empty entries. The count check above
  // has then already failed, and the tests can still index every line without leaving the vector.
  g_got.resize(lines.size());
  return g_got;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(NftlCommand, ListsItsSubCommandsAndRefusesOthers) {
  // A missing sub-command gives -1 and an unknown one -2, both with the same list. A sector count
  // of 0 is an invalid argument, whereas an unknown partition such as stgx brings up the usage
  // line.
  auto got = run({"nftl", "nftl bogus", "nftl rs inc 0 0 stg", "nftl rs inc 0 1 stgx", "nftl status",
                  "nftl thruput 100 4 stg", "nftl thruput 4096 0 stg"});
  std::string list = "valid test targets for flash are:\n";
  for (const char* n : {"rs", "ws", "verify", "pr", "pw", "erase", "thruput", "init", "deinit", "status", "rclm_bb",
                        "health", "bbm", "l2p", "p2l", "ulba", "uupba", "mark_bb"})
    list += std::string("\t") + n + "\n";
  EXPECT_EQ(got[0].status, -1);
  EXPECT_EQ(got[0].out, list);
  EXPECT_EQ(got[1].status, -2);
  EXPECT_EQ(got[1].out, list);
  EXPECT_EQ(got[2].status, -1);
  EXPECT_EQ(got[2].out, "invalid argument!\n");
  EXPECT_EQ(got[3].status, -1);
  EXPECT_EQ(got[3].out, "Usage: rs [rand|inc|dec|dump] [sector] [sectors] [prf|cal|raw|stg|stg2]\n");
  EXPECT_EQ(got[4].status, -1);
  EXPECT_EQ(got[4].out, "Usage: status [prf|cal|raw|stg|stg2|all]\n");
  // A transfer below one sector would never end an area, and no areas have no size.
  for (int i : {5, 6}) {
    EXPECT_EQ(got[i].status, -1);
    EXPECT_EQ(got[i].out, "invalid argument!\n");
  }
}

TEST(NftlCommand, InitStatusTablesAndSectorsOnTheStoragePartition) {
  // The order of the lines matters: the tables are asked before the first write, when nothing is
  // mapped, and again after it, and the deinit comes late so that the last two lines meet a closed
  // partition.
  auto got = run({
      "nftl status stg",              // 0
      "nftl init stg 0",              // 1
      "nftl init stg 0",              // 2
      "nftl status stg",              // 3
      "nftl l2p stg 0",               // 4: fresh: nothing mapped
      "nftl p2l stg 0",               // 5
      "nftl ws inc 0 64 stg",         // 6
      "nftl rs inc 0 64 stg",         // 7
      "nftl rs dec 0 64 stg",         // 8
      "nftl verify inc 100 20 stg",   // 9
      "nftl l2p stg 0",               // 10
      "nftl l2p stg 0 1 2",           // 11
      "nftl ulba stg",                // 12
      "!info",                        // 13
      "nftl deinit stg",              // 14
      "nftl rs inc 0 1 stg",          // 15
      "nftl status stg",              // 16
  });
  EXPECT_EQ(got[0].out, "-------------------------------------\nname: \t\t\tnftl_stg\nnot initialized\n");
  EXPECT_EQ(got[1].status, 0);
  EXPECT_EQ(got[1].out, "nftl_stg: nftl init succeed\n");
  EXPECT_EQ(got[2].out, "nftl_stg: already initialized\n");
  // The geometry lines agree with the layer's own record and with each other.
  const nftl_info& g = g_info;
  std::string st = got[3].out;
  EXPECT_TRUE(has(st, "start_ftl_block: \t" + std::to_string(g.data_first_block) + "\n")) << st;
  EXPECT_TRUE(has(st, "lblks_per_zone: \t" + std::to_string(g.lblocks_per_zone) + "\n")) << st;
  // The reserve of a zone is what remains after its logical blocks.
  EXPECT_TRUE(has(st, "rblks_per_zone: \t" + std::to_string(g.blocks_per_zone - g.lblocks_per_zone) + "\n"));
  EXPECT_TRUE(has(st, "total_logical_blocks: \t" + std::to_string(g.lblocks_per_zone * g.zones) + "\n"));
  EXPECT_TRUE(has(st, "total_sectors: \t\t" + std::to_string(g.logical_sectors) + "\n"));
  // Sectors are 512 bytes, so half their number is the size in KB.
  EXPECT_TRUE(has(st, "total_size: \t\t" + std::to_string(g.logical_sectors / 2) + " KB\n"));
  EXPECT_GT(g.logical_sectors, 0u);
  EXPECT_GT(g.blocks_per_zone, g.lblocks_per_zone);

  EXPECT_EQ(got[4].status, 0);
  EXPECT_EQ(got[4].out, "no physical address\n");
  EXPECT_EQ(got[5].out, "no logical address\n");
  EXPECT_EQ(got[6].out, "write sector 0 with 64 sectors... \nsuccess\n");
  EXPECT_EQ(got[7].status, 0);
  EXPECT_EQ(got[7].out, "read sector 0 with 64 sectors... \nsuccess\n");
  EXPECT_EQ(got[8].status, -1);
  // The sectors hold the rising pattern, which starts at 0, while dec expects a falling one from
  // 0xff, so the comparison already stops at the first byte.
  EXPECT_EQ(got[8].out, "read sector 0 with 64 sectors... \nsector 0 byte 0 is 0x0 but should be 0xff\nfailed!\n");
  // What the layer itself reads back is the pattern ws wrote.
  ASSERT_EQ(g_sectors.size(), 64u * 512);
  // The pattern is the byte's position modulo 256, so it runs through twice in each 512-byte
  // sector and every sector starts at 0 again.
  for (size_t i = 0; i < g_sectors.size(); i++) ASSERT_EQ(g_sectors[i], uint8_t(i)) << i;

  // The progress line shows 16 dots and then the zero-based index 15 of 20, where 15 * 100 / 20 is
  // 75%. Four dots for the remaining sectors follow. The escape sequences around it switch the
  // terminal to replace mode and back to insert mode.
  std::string dots(16, '.');
  EXPECT_EQ(got[9].status, 0);
  EXPECT_EQ(got[9].out, "verify sector 100 with 20 sectors... \n\033[4l" + dots + " 15/20 (75%)\t\t" + "...." +
                            "\033[4h\nsuccess\n");

  // Logical block 0 now has a block; the reverse table says so too.
  EXPECT_EQ(got[10].status, 0);
  std::string l2p = got[10].out;
  // Must hold before the number is cut out, as stoi throws on text that does not start with one.
  ASSERT_EQ(l2p.rfind("physical address for block 0:\nblock: ", 0), 0u) << l2p;
  int physical = std::stoi(l2p.substr(strlen("physical address for block 0:\nblock: ")));
  // A page and a sector after the block are added to the answer. Only the start is compared, which
  // leaves the absolute sector's number open.
  EXPECT_EQ(got[11].out.rfind("physical address for block 0:\nblock: " + std::to_string(physical) + "\npage: 1\n" +
                                  "sector: 2\nabsolute sector: ",
                              0),
            0u)
      << got[11].out;
  EXPECT_TRUE(has(got[12].out, "number of used logical blocks: ")) << got[12].out;
  EXPECT_TRUE(has(got[12].out, "total number of logical blocks: " + std::to_string(g.lblocks_per_zone * g.zones)));

  EXPECT_EQ(got[14].out, "nftl_stg: nftl deinit succeed\n");
  // After the deinit a read fails with -3, a different status from the -1 of a pattern that does
  // not match.
  EXPECT_EQ(got[15].status, -3);
  EXPECT_EQ(got[15].out, "read sector 0 with 1 sectors... \nread error!\n");
  EXPECT_TRUE(has(got[16].out, "not initialized\n"));
}

TEST(NftlCommand, ReverseTableAndLimitsAgree) {
  // Writing a single sector is enough to give logical block 0 a physical block, which the l2p
  // lines then find.
  auto got = run({"nftl init stg 0", "nftl ws zero 0 1 stg", "!info", "nftl l2p stg 0", "nftl l2p stg 100000",
                  "nftl p2l stg 100000", "nftl l2p prf 0", "nftl l2p stg 0", "!p2l"});
  std::string l2p = got[3].out;
  int physical = std::stoi(l2p.substr(strlen("physical address for block 0:\nblock: ")));
  // l2p is limited by the logical blocks of all zones together, p2l by the larger set of physical
  // data blocks, so the two maximum addresses below come from different counts.
  uint32_t lblocks = g_info.lblocks_per_zone * g_info.zones;
  EXPECT_EQ(got[4].status, -1);
  EXPECT_EQ(got[4].out, "the maximun block address is " + std::to_string(lblocks - 1) + "\n");
  EXPECT_EQ(got[5].status, -1);
  EXPECT_EQ(got[5].out, "the maximun block address is " + std::to_string(g_info.data_blocks - 1) + "\n");
  EXPECT_EQ(got[6].status, -1);
  EXPECT_EQ(got[6].out, "not initialized\n");
  // p2l of the block l2p gave leads back to logical block 0.
  EXPECT_EQ(got[8].status, 0);
  EXPECT_EQ(got[8].out, "logical address for block " + std::to_string(physical) + "\nblock: 0\n");
}

// A block, sector, page, count or mode word that is not wholly a number is refused with the usage
// and changes nothing: read by its leading digits "1O" marked block 1 bad, "8x" wrote eight sectors.
TEST(NftlCommand, NumberWordsThatAreNotWhollyNumbersAreRefused) {
  // The refused words hold a letter O in place of a zero or a trailing letter. Valid commands
  // stand among them to show afterwards that neither the bad-block marks nor the stg partition
  // changed.
  auto got = run({
      "nftl init prf 0",            // 0
      "nftl mark_bb prf 1O",        // 1
      "nftl mark_bb prf 3 x",       // 2
      "nftl uupba prf",             // 3
      "nftl ws inc 0 8x prf",       // 4
      "nftl ws inc O 8 prf",        // 5
      "nftl pw prf m inc 2 0 2p",   // 6
      "nftl l2p prf O",             // 7
      "nftl init stg x",            // 8
      "nftl l2p stg 0",             // 9
      "nftl thruput 4k 1 stg",      // 10
      "nftl mark_bb prf 0x2",       // 11
  });
  EXPECT_EQ(got[0].status, 0) << got[0].out;
  const struct {
    size_t line;
    const char* usage;
  } refused[] = {{1, "Usage: mark_bb [prf|"}, {2, "Usage: mark_bb [prf|"}, {4, "Usage: ws [rand|"},
                 {5, "Usage: ws [rand|"},     {6, "Usage: pw [prf|"},      {7, "Usage: l2p [prf|"},
                 {8, "Usage: init [prf|"},    {10, "Usage: thruput [bs]"}};
  // Compares only the start of each usage text, enough to tell which sub-command refused the line.
  for (const auto& u : refused) {
    EXPECT_EQ(got[u.line].status, -1) << u.line;
    EXPECT_EQ(got[u.line].out.rfind(u.usage, 0), 0u) << u.line << ": " << got[u.line].out;
  }
  // uupba puts a star after a bad block's number. It runs before the valid mark_bb at the end, so
  // no star may appear yet.
  EXPECT_FALSE(has(got[3].out, "*")) << "no block marked bad: " << got[3].out;
  EXPECT_EQ(got[9].out, "not initialized\n") << "stg left as it was";
  // Hexadecimal is accepted, so a block number need not be decimal to count as wholly a number.
  EXPECT_EQ(got[11].out, "mark bad block 2 success\n");
}

TEST(NftlCommand, BadBlocksHealthEraseAndRawPages) {
  // Later lines build on earlier ones: block 1 is marked before uupba and bbm look for it, and the
  // erase comes before the raw page writes, because NAND pages have to be erased before they are
  // programmed.
  auto got = run({
      "nftl health prf dump b",      // 0
      "nftl init prf 0",             // 1
      "nftl health prf check b",     // 2
      "nftl mark_bb prf 1 999999",   // 3
      "nftl mark_bb prf 1",          // 4
      "nftl uupba prf",              // 5
      "nftl bbm prf",                // 6
      "nftl ws inc 0 8 prf",         // 7
      "nftl erase e prf",            // 8
      "nftl l2p prf 0",              // 9
      "nftl pw prf m inc 2 0 2",     // 10
      "nftl pr prf m inc 2 0 2",     // 11
      "nftl pr prf m dec 2 1 1",     // 12
      "nftl pr prf x inc 2 0 1",     // 13
      "!info prf",                   // 14
  });
  EXPECT_EQ(got[0].status, 0);
  EXPECT_EQ(got[0].out, "No reports!\n");
  // The geometry comes from the "!info prf" line at the end of the list. That is early enough,
  // since all checks run after the whole list has finished.
  const std::string offset = "partition offset: " + std::to_string(g_info.data_first_block) + "\n";
  EXPECT_EQ(got[2].out, "-------------------------------------\nnftl_prf: \nabnormal sectors: 0\n" + offset);
  // The blocks named on one line are handled in turn, so block 1 is already marked when the second
  // number is refused. This is why the next line finds it bad.
  EXPECT_EQ(got[3].out,
            "mark bad block 1 success\nthe maximun block address is " + std::to_string(g_info.data_blocks) + "\n");
  EXPECT_EQ(got[4].out, "already bad block: 1\n");
  EXPECT_TRUE(has(got[5].out, "   1*")) << got[5].out;
  EXPECT_TRUE(has(got[5].out, "   0 ")) << got[5].out;
  std::string bbm = got[6].out;
  EXPECT_TRUE(has(bbm, "number of bad_blk_handler called: 0\n")) << bbm;
  EXPECT_TRUE(has(bbm, "zone 0: 0 - " + std::to_string(g_info.blocks_per_zone) + "\n")) << bbm;
  EXPECT_TRUE(has(bbm, "\t1\n")) << bbm;
  // The spare count is the zone's reserve minus one, because the block marked bad has used up a
  // spare.
  EXPECT_TRUE(has(
      bbm, "\tavaiable spare blocks: " + std::to_string(g_info.blocks_per_zone - g_info.lblocks_per_zone - 1) + "\n"))
      << bbm;
  EXPECT_EQ(got[8].status, 0);
  EXPECT_EQ(got[8].out, "erase succeed\n");
  // The eight sectors written before the erase had mapped logical block 0; the erase has to drop
  // that mapping along with the data.
  EXPECT_EQ(got[9].out, "no physical address\n");
  EXPECT_EQ(got[10].out, "write block 2 page 0 with 2 pages... \nsuccess\n");
  EXPECT_EQ(got[11].status, 0);
  EXPECT_EQ(got[11].out, "read block 2 page 0 with 2 pages... \nsuccess\n");
  EXPECT_EQ(got[12].status, -1);
  // The page in the mismatch message counts from the first page read: the command starts at page
  // 1, and the message says page 0.
  EXPECT_EQ(got[12].out, "read block 2 page 1 with 1 pages... \npage 0 byte 0 is 0x0 but should be 0xff\nfailed!\n");
  EXPECT_EQ(got[13].status, -1);
  // The x is not one of the listed modes m, me and s, so the command stops at the usage line
  // before it reads a page.
  EXPECT_EQ(got[13].out, "Usage: pr [prf|cal|raw|stg|stg2] [m|me|s] [rand|inc|dec|dump] [block] [page] [pages]\n");
}

}   // namespace
