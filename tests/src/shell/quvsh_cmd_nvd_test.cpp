// The nvd command run as the shell runs a command, over the two data instances on partitions in
// memory and a FAT card image at d:; the files it writes are judged by mtools, md5sum and fsck.fat.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fat_image.h"
#include "nand_stack.h"
#include "nvd_mem_part.h"
#include "shell_fixture.h"
#include "storage_bench.h"

namespace {

// One line of a script. An empty says demands that the command print nothing at all, which is
// stricter than null.
struct step {
  const char* line;
  int status;
  const char* says;   // the whole output, CR LF read as LF; null: not checked here
};

// The script and its results are globals because the function handed to the bench takes no
// arguments. The result at an index belongs to the step at the same index.
std::vector<step> g_steps;
std::vector<line_result> g_got;

// Drops each CR wherever it stands, so that the expected texts can be written with LF alone.
std::string plain(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != '\r') out += c;
  return out;
}

// Runs inside storage_run, with the card attached and the partitions bound before the first
// command. One environment and one pair of partitions serve the whole script, so what a step saves
// or erases is there for the steps after it.
void body() {
  attach_card();
  mem_part_bind();
  g_term = fake_terminal{};
  quvsh_env* env = make_console_env();
  for (const step& s : g_steps) g_got.push_back(shell_run_line(env, s.line));
}

void check_steps() {
  // The loop indexes both vectors, so a run that stopped early has to be caught here first.
  ASSERT_EQ(g_got.size(), g_steps.size());
  for (size_t i = 0; i < g_steps.size(); i++) {
    EXPECT_EQ(g_got[i].status, g_steps[i].status) << g_steps[i].line;
    if (g_steps[i].says) {
      EXPECT_EQ(plain(g_got[i].out), g_steps[i].says) << g_steps[i].line;
    }
  }
}

// Clears the old results because body only appends. The assertion on the run comes before
// check_steps, so a bench that failed is reported as such and not as a list of wrong steps.
void run_steps(const std::vector<step>& steps) {
  g_steps = steps;
  g_got.clear();
  ASSERT_TRUE(storage_run(body));
  check_steps();
}

// A file of the card's root, put there with mtools.
void put_card_file(const std::vector<uint8_t>& bytes, const std::string& name) {
  std::string host = scratch_dir() + "/" + name;
  FILE* f = fopen(host.c_str(), "wb");
  fwrite(bytes.data(), 1, bytes.size(), f);
  // Closing flushes the buffered bytes, so it has to come before mtools reads the host file.
  fclose(f);
  mtools_put(g_card.disk, host, name);
}

class NvdCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // The partitions are globals, so they are replaced before each test; otherwise objects saved
    // by one test would show in the next one's stat.
    g_part[0] = g_part[1] = mem_part{};
    g_card.disk = make_image(2048, "-F 12");
    g_card.mbr_type = 1;
  }
};

// Ends with the failure line that goes with status -1, so a refused step can compare its whole
// output with this one text.
const char* const kUsage =
    "Usage: nvd save [pref|calib] [id] [filename]\n"
    "       nvd load [pref|calib] [id] [filename]\n"
    "       nvd erase [pref|calib|all] [id|all]\n"
    "       nvd erase_entire [pref|calib|all]\n"
    "       nvd sf [pref|calib|all] [size] [objects]\n"
    "       nvd stat [pref|calib|all]\n"
    "       nvd deinit [pref|calib|all]\n"
    "failed (-1) ...\n";

TEST_F(NvdCommand, FileSavedAsAnObjectComesBackIntoAnotherFileUnchanged) {
  // 3333 bytes are six sectors of 512 and 261 bytes more, so the load has to restore the exact
  // length and not a whole number of sectors.
  std::vector<uint8_t> calib = pattern_bytes(3333, 7);
  put_card_file(calib, "cal.bin");
  // The deinit stands between save and load, so the object has to outlast it. The last two steps
  // fail on purpose, one for a missing source file and one for an object that was never saved.
  run_steps({
      {"nvd save calib 4 d:\\cal.bin", 0, ""},
      {"nvd deinit calib", 0, ""},
      {"nvd load calib 4 d:\\back.bin", 0, ""},
      {"nvd save pref 1 d:\\none.bin", -1, "File is not exist!\nfailed (-1) ...\n"},
      {"nvd load pref 1 d:\\absent.bin", -32, "failed (-32) ...\n"},
  });
  std::string back = mtools_read(g_card.disk, "back.bin");
  EXPECT_EQ(md5_of(std::vector<uint8_t>(back.begin(), back.end())), md5_of(calib));
  EXPECT_NE(mtools_read(g_card.disk, "absent.bin").find("not found"), std::string::npos);   // no file made
  EXPECT_TRUE(run_fsck(g_card.disk).clean);
}

TEST_F(NvdCommand, StraightforwardTestThenStatShowsBothInstances) {
  std::vector<uint8_t> pattern(1024);
  // The cast wraps at 256, so the 1024 bytes are the values 0 to 255 four times over. The crc that
  // stat prints for each test object has to be zlib's crc of this pattern.
  for (size_t i = 0; i < pattern.size(); i++) pattern[i] = uint8_t(i);
  char crc[16];
  // No padding is asked for, so a crc with leading zeros is expected without them. At most 2 + 8
  // characters and the NUL are written, which fits the 16 bytes.
  snprintf(crc, sizeof crc, "0x%x", unsigned(::crc32(0, pattern.data(), 1024)));
  run_steps({
      {"nvd sf pref 1024 3", 0,
       "nvd-pref:\ttest object 0 success\nnvd-pref:\ttest object 1 success\nnvd-pref:\ttest object 2 success\n"},
      {"nvd stat all", 0, nullptr},
  });
  std::string stat = plain(g_got[1].out);
  // Each object of 1024 bytes takes two sectors after the two of meta-data, hence the starts 2, 4
  // and 6; 192 free sectors of 512 bytes are 96 KB. The spelling "sotred" is what the command
  // prints and must stay. The text stops inside object 2, as it is compared only as the beginning
  // of the output.
  std::string pref = std::string("nvd-pref\n----------------------------------\n") +
                     "sector number of meta: 2\nnumber of max objects: 5\nnumber of objects sotred: 3\n"
                     "number of free sectors: 192\nnumber of free size: 96 KB\n\n"
                     "<object ID 0>\nobject data size:        1024\nstart sector of object:  2\n"
                     "sector number of object: 2\ncrc check sum of object: " +
                     crc +
                     "\n\n"
                     "<object ID 1>\nobject data size:        1024\nstart sector of object:  4\n"
                     "sector number of object: 2\ncrc check sum of object: " +
                     crc +
                     "\n\n"
                     "<object ID 2>\nobject data size:        1024\nstart sector of object:  6\n";
  // 63 sectors are 31.5 KB, shown rounded down as 31. An instance without objects still lists its
  // ids, with zeros throughout.
  std::string calib = std::string("nvd-calib\n----------------------------------\n") +
                      "sector number of meta: 1\nnumber of max objects: 5\nnumber of objects sotred: 0\n"
                      "number of free sectors: 63\nnumber of free size: 31 KB\n\n"
                      "<object ID 0>\nobject data size:        0\nstart sector of object:  0\n"
                      "sector number of object: 0\ncrc check sum of object: 0x0\n\n";
  EXPECT_EQ(stat.find(pref), 0u) << stat;
  // Needed beside the order check below: a missing calib part would give npos, which is greater
  // than any position and would pass there.
  EXPECT_NE(stat.find(calib), std::string::npos) << stat;
  EXPECT_GT(stat.find(calib), stat.find(pref));
}

TEST_F(NvdCommand, EraseFormsAndRefusedWords) {
  // The order matters, since all steps work on the same partitions: the fill with seven objects
  // comes before the erases that need something to erase. It is also read below by its index 5, so
  // a step added ahead of it moves that index.
  run_steps({
      {"nvd", -1, kUsage},
      {"nvd stat", -1, kUsage},
      {"nvd sf pref 10", -1, kUsage},
      {"nvd stat prefs", -1, "wrong nvd, it should be pref or calibfailed (-1) ...\n"},
      {"nvd save all 0 d:\\x.bin", -1, "wrong nvd, it should be pref or calibfailed (-1) ...\n"},
      {"nvd sf all 600 7", 0, nullptr},
      {"nvd erase pref 1", 0, ""},
      {"nvd erase all 7", -1, "nvd-pref: erase object 7 fail\nnvd-calib: erase object 7 fail\nfailed (-1) ...\n"},
      {"nvd erase calib all", 0, ""},
      {"nvd sf calib 600 1", 0, "nvd-calib:\ttest object 0 success\n"},
      {"nvd erase_entire all", 0, ""},
      {"nvd sf pref 120000 1", -25,
       "nvd-pref:\ttest object 0 failure\nnvd straightforward failure!\nfailed (-25) ...\n"},
      {"nvd deinit all", 0, ""},
  });
  // sf all 600 7: ids 0-4 then 0-1 again, per instance.
  std::string sf = plain(g_got[5].out);
  EXPECT_EQ(sf.find("nvd-pref:\ttest object 0 success\n"), 0u);
  // The seventh pref object has id 6 - 5 = 1, and calib's first line follows it directly, so one
  // instance is finished before the other begins.
  EXPECT_NE(sf.find("nvd-pref:\ttest object 1 success\nnvd-calib:\ttest object 0 success\n"), std::string::npos);
  // Ids have one digit, so the pref lines are equally long, 32 characters. A calib line is one
  // longer for its name, and there are seven: 14 * 32 + 7 = 455.
  EXPECT_EQ(sf.size(), std::string("nvd-pref:\ttest object 0 success\n").size() * 7 * 2 + 7);
  // Nothing but fresh meta-data is left after erase_entire (the sf of 120000 bytes did not fit).
  EXPECT_EQ(g_part[1].data[512], 0xff);
}

// An object id, size or count that is not wholly a number is refused with the usage and touches no
// object: read by its leading digits "1O" erased object 1 and "x" object 0, and a load or save went to
// an object the operator did not name.
TEST_F(NvdCommand, NumberWordsThatAreNotWhollyNumbersTouchNoObject) {
  std::vector<uint8_t> calib = pattern_bytes(700, 5);
  put_card_file(calib, "cal.bin");
  // The two stat steps, at indexes 1 and 9, enclose the refused ones, so equal texts mean that
  // nothing changed between them. The last two steps show which forms count as whole numbers: 0x2
  // and 02 both name object 2, so the load returns what the save wrote.
  run_steps({
      {"nvd sf all 600 3", 0, nullptr},
      {"nvd stat all", 0, nullptr},
      {"nvd erase pref 1O", -1, kUsage},
      {"nvd erase all x", -1, kUsage},
      {"nvd erase calib -1", -1, kUsage},
      {"nvd save pref 2k d:\\cal.bin", -1, kUsage},
      {"nvd load calib 0x d:\\out.bin", -1, kUsage},
      {"nvd sf pref 1k 1", -1, kUsage},
      {"nvd sf pref 600 3x", -1, kUsage},
      {"nvd stat all", 0, nullptr},
      {"nvd save pref 0x2 d:\\cal.bin", 0, ""},
      {"nvd load pref 02 d:\\back.bin", 0, ""},
  });
  EXPECT_EQ(plain(g_got[9].out), plain(g_got[1].out)) << "every object as it was";
  // The refusal has to come before the target file is created, not only before the object is read.
  EXPECT_NE(mtools_read(g_card.disk, "out.bin").find("not found"), std::string::npos);
  std::string back = mtools_read(g_card.disk, "back.bin");
  EXPECT_EQ(md5_of(std::vector<uint8_t>(back.begin(), back.end())), md5_of(calib));
}

// The same command on the camera's own partitions: the NAND driver on the board's NAND models under
// the translation layer, the card at d:.
nvd_summary g_sum[2];
// Unlike body, it neither attaches the card nor binds partitions in memory; the card is asked for
// through the options of nand_stack_run. The summaries are taken after the last command, so they
// agree with the stat that ended the script.
void nand_body() {
  g_term = fake_terminal{};
  quvsh_env* env = make_console_env();
  for (const step& s : g_steps) g_got.push_back(shell_run_line(env, s.line));
  for (int i = 0; i < 2; i++) nvd_obj_dump(i, &g_sum[i]);
}

TEST_F(NvdCommand, FileObjectAndStatOnTheNandPartitions) {
  std::vector<uint8_t> pref = pattern_bytes(1024, 3);
  put_card_file(pref, "pref.bin");
  // Filled in by hand because run_steps would start the other bench, the one with partitions in
  // memory.
  g_steps = {
      {"nvd sf pref 1024 3", 0,
       "nvd-pref:\ttest object 0 success\nnvd-pref:\ttest object 1 success\nnvd-pref:\ttest object 2 success\n"},
      {"nvd save pref 0 d:\\pref.bin", 0, ""},
      {"nvd deinit all", 0, ""},
      {"nvd load pref 0 d:\\back.bin", 0, ""},
      {"nvd stat all", 0, nullptr},
  };
  g_got.clear();
  nand_stack_opts o;
  o.card = true;
  ASSERT_TRUE(nand_stack_run(nand_body, o));
  check_steps();
  std::string back = mtools_read(g_card.disk, "back.bin");
  EXPECT_EQ(md5_of(std::vector<uint8_t>(back.begin(), back.end())), md5_of(pref));
  EXPECT_TRUE(run_fsck(g_card.disk).clean);
  std::string stat = plain(g_got[4].out);
  // The sector counts are taken from the summary and not written as constants, so the expected
  // text follows the size of the partition.
  uint32_t m = g_sum[0].meta_sectors;
  EXPECT_EQ(stat.find("nvd-pref\n----------------------------------\nsector number of meta: " + std::to_string(m) +
                      "\nnumber of max objects: 5\nnumber of objects sotred: 3\nnumber of free sectors: " +
                      std::to_string(g_sum[0].free_sectors) + "\n"),
            0u)
      << stat;
  // Objects 0 and 1 take two sectors each after the meta-data, so object 2 starts at m + 4. Saving
  // pref.bin over object 0, with the same 1024 bytes, must not move it.
  EXPECT_NE(stat.find("<object ID 2>\nobject data size:        1024\nstart sector of object:  " +
                      std::to_string(m + 4) + "\n"),
            std::string::npos)
      << stat;
  EXPECT_GT(stat.find("nvd-calib\n"), stat.find("nvd-pref\n"));
}

}   // namespace
