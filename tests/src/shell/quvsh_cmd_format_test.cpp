// The format command typed at the shell over a card image at d:, whose slot reads and writes the
// image: what it says, what it returns, and what it leaves on the card (md5 and fsck.fat judge).
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "fat_image.h"
#include "quvsh_cmd_format.h"
#include "shell_fixture.h"
#include "storage_bench.h"

namespace {

// Widening first to 64 bits keeps the range check from wrapping: first 0xffffffff with count 1
// sums to 4294967296 and is refused, where a 32-bit sum would be 0 and pass. A refused range
// returns -1 before the copy, so buf is left alone.
int image_read(uint8_t* buf, uint32_t first, uint32_t count) {
  if (uint64_t(first) + count > g_card.disk.sectors()) return -1;
  memcpy(buf, g_card.disk.data.data() + uint64_t(first) * 512, size_t(count) * 512);
  return 0;
}
// Applies the same bound as image_read before copying, since the memcpy itself would run past the
// end of the image's buffer.
int image_write(const uint8_t* buf, uint32_t first, uint32_t count) {
  if (uint64_t(first) + count > g_card.disk.sectors()) return -1;
  memcpy(g_card.disk.data.data() + uint64_t(first) * 512, buf, size_t(count) * 512);
  return 0;
}
// Reports success and drops the data, so a caller can only notice the loss by reading the sectors
// back.
int image_lost_write(const uint8_t*, uint32_t, uint32_t) { return 0; }

scardmgr_slot g_image_slot;

struct format_line {
  const char* name;
  const char* line;
  bool lying_medium;   // the card takes writes and keeps nothing
  int status;
  const char* says;
};
const format_line format_lines[] = {
    {"no_drive", "format", false, -1, "usage: format [drive] [param]\n"},
    {"no_medium", "format q", false, -2, "media unavailable!\n"},
    {"udf", "format d UDF", false, 0, "format successful!\n"},
    {"udf_upper_case_drive", "format D UDF", false, 0, "format successful!\n"},
    {"no_card_driver", "format d FAT12", false, -3, "format: "},   // this fixture has no SD formatter
    {"medium_keeps_nothing", "format d UDF", true, -3, "format: "},
};

const format_line* g_line;
int g_status;
std::string g_said;

void body() {
  attach_card();
  // A copy of the fixture's slot, so replacing the two transfer handlers leaves the fixture's own
  // slot as it was.
  g_image_slot = *card_slot();
  g_image_slot.read_sectors = image_read;
  g_image_slot.write_sectors = g_line->lying_medium ? image_lost_write : image_write;
  // Index 3 is drive d:, with a: counted as 0.
  scardmgr_register_slot(3, &g_image_slot);
  g_term = fake_terminal{};
  quvsh_env* env = make_console_env();
  // Splits the line at white space, so "format d UDF" gives three arguments with the command's
  // name as args[0].
  std::istringstream in(g_line->line);
  std::string w;
  env->argc = 0;
  while (in >> w && env->argc < QUVSH_ARG_SLOTS) snprintf(env->args[env->argc++], QUVSH_NAME_LEN, "%s", w.c_str());
  quvsh_run_command(env);
  g_status = env->status;
  g_said = term_text();
}

class FormatCommand : public ::testing::TestWithParam<format_line> {};

TEST_P(FormatCommand, SaysWhatHappenedAndLeavesAnUnformattedCardAsItWas) {
  g_line = &GetParam();
  g_card.disk = make_image(2048, "-F 12");
  g_card.mbr_type = 1;
  std::string before = md5_of(g_card.disk.data);
  ASSERT_TRUE(storage_run(body));
  EXPECT_EQ(g_status, g_line->status);
  std::string said;
  for (char c : g_said)
    if (c != '\r') said += c;
  // rfind from position 0 matches only at the start, so "format: " in the table leaves the rest of
  // the message open.
  EXPECT_EQ(said.rfind(g_line->says, 0), 0u) << said;
  // Holds for every line of the table, the UDF lines that report success included.
  EXPECT_EQ(md5_of(g_card.disk.data), before);
  EXPECT_TRUE(run_fsck(g_card.disk).clean);
}

INSTANTIATE_TEST_SUITE_P(Lines, FormatCommand, ::testing::ValuesIn(format_lines),
                         [](const auto& i) { return std::string(i.param.name); });

}   // namespace
