// Boot parameters: the tag-list walk over whatever DRAM holds, and the queries over the parsed line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board_run.h"
#include "boot_tags.h"
#include "bootparam.h"
#include "io.h"
#include "system_fixture.h"

namespace {

// ---- The tag walk ----

struct raw_tag {
  // Size in words, the two header words included. It is written as given and need not match data,
  // which is how the malformed lists are made.
  uint32_t size;
  uint32_t tag;
  std::string data;   // bytes after the header
};

// Writes tags one after another, each 'size' words after the previous (or right after its data when
// the size would overlap it), so that a size of 0 or 1 is written as such.
void write_tags(uint32_t addr, const std::vector<raw_tag>& tags) {
  uint32_t at = addr;
  for (const raw_tag& t : tags) {
    uint8_t* p = static_cast<uint8_t*>(dram_ptr(at));
    uint32_t hdr[2] = {t.size, t.tag};
    memcpy(p, hdr, 8);
    memcpy(p + 8, t.data.data(), t.data.size());
    uint32_t data_words = static_cast<uint32_t>((t.data.size() + 3) / 4);
    // A core tag of size 5 with 12 bytes of data moves 20 bytes on; a memory tag of size 0 without
    // data moves 8, past its header. A huge size has to be on the last tag: 0x40000000 words times
    // 4 wraps to 0 in 32 bits.
    at += 4 * (t.size >= 2 + data_words ? t.size : 2 + data_words);
  }
}

raw_tag core() { return {5, ATAG_CORE, std::string(12, '\0')}; }
raw_tag mem() { return {4, ATAG_MEM, std::string(8, '\0')}; }
raw_tag cmdline(const std::string& line) {
  // Adding 4 before dividing makes room for the terminator and rounds up to words: usb=disable has
  // 11 characters, so 2 + 15 / 4 gives 5 words.
  return {static_cast<uint32_t>(2 + (line.size() + 4) / 4), ATAG_CMDLINE, line + '\0'};
}
raw_tag none() { return {0, ATAG_NONE, ""}; }

struct walk_case {
  const char* name;
  uint32_t addr;
  std::vector<raw_tag> tags;
  std::string want;
  friend void PrintTo(const walk_case& c, std::ostream* os) { *os << c.name; }
};

// With its terminator this line fills 1024 bytes and is still accepted; one character more gives
// an empty line, not a cut one.
const std::string line_1023(1023, 'x');
const std::string line_1024(1024, 'x');

std::vector<walk_case> walk_cases() {
  const uint32_t a = BOOT_TAGS_ADDR;
  // A two-word core tag at dram_end - 8 ends exactly at the limit, so no next tag can be read. At
  // dram_end - 28 the core tag takes 20 bytes and the line's header the last 8, so its 40 words
  // run past the end.
  const uint32_t dram_end = DRAM_BASE + DRAM_SIZE;
  // A command line of size 3 has one data word: usb fits with its terminator, a byte not written
  // here that has to be 0 in DRAM already, while usbx fills the word and is refused.
  return {
      {"valid", a, {core(), mem(), cmdline("usb=disable audio=disable"), none()}, "usb=disable audio=disable"},
      {"valid_without_other_tags", a, {core(), cmdline("a=b")}, "a=b"},
      {"skipped_tags_before_the_line",
       a,
       {core(), {3, ATAG_SERIAL, "abcd"}, {3, ATAG_REVISION, "abcd"}, {4, ATAG_MEMCLK, "abcdefgh"}, cmdline("k=v")},
       "k=v"},
      {"core_not_first", a, {mem(), core(), cmdline("usb=disable")}, ""},
      {"unknown_tag_before_the_line", a, {core(), {3, 0x12345678, "abcd"}, cmdline("usb=disable")}, ""},
      {"none_before_the_line", a, {core(), none(), cmdline("usb=disable")}, ""},
      {"control_character", a, {core(), cmdline("usb=disable\taudio=disable")}, ""},
      {"non_ascii_character",
       a,
       {core(), cmdline("usb=dis\xe9"
                        "able")},
       ""},
      {"line_of_1023", a, {core(), cmdline(line_1023)}, line_1023},
      {"line_of_1024", a, {core(), cmdline(line_1024)}, ""},
      {"cmdline_size_below_3", a, {core(), {2, ATAG_CMDLINE, "usb=disable"}}, ""},
      {"cmdline_size_3_holds_three_characters", a, {core(), {3, ATAG_CMDLINE, "usb"}}, "usb"},
      {"cmdline_without_terminator", a, {core(), {3, ATAG_CMDLINE, "usbx"}, none()}, ""},
      {"core_size_0", a, {{0, ATAG_CORE, ""}, cmdline("usb=disable")}, ""},
      {"core_size_1", a, {{1, ATAG_CORE, ""}, cmdline("usb=disable")}, ""},
      {"mem_size_0", a, {core(), {0, ATAG_MEM, ""}, cmdline("usb=disable")}, ""},
      {"mem_size_1", a, {core(), {1, ATAG_MEM, ""}, cmdline("usb=disable")}, ""},
      {"walk_leaves_dram", a, {core(), {0x02000000, ATAG_MEM, "abcdefgh"}}, ""},
      {"size_wraps_the_address", a, {core(), {0x40000000, ATAG_MEM, "abcdefgh"}}, ""},
      {"list_at_the_end_of_dram", dram_end - 8, {{2, ATAG_CORE, ""}}, ""},
      {"line_runs_past_dram", dram_end - 28, {core(), {40, ATAG_CMDLINE, ""}}, ""},
  };
}

class TagWalk : public ::testing::TestWithParam<walk_case> {};

TEST_P(TagWalk, TakesTheRightLineOrNoneAndEnds) {
  board_config cfg;
  cfg.bare = true;
  board_create(cfg);
  write_tags(GetParam().addr, GetParam().tags);
  boot_tag_list = GetParam().addr;
  bp_copy_cmdline();
  EXPECT_EQ(std::string(bp_get_cmdline()), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(Lists, TagWalk, ::testing::ValuesIn(walk_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TagWalkAddress, OutsideDramGivesAnEmptyLine) {
  board_config cfg;
  cfg.bare = true;
  board_create(cfg);
  write_tags(BOOT_TAGS_ADDR, {core(), cmdline("usb=disable")});
  // A good list stays in DRAM throughout and must not be found from these addresses: 0, the word
  // just below DRAM, the first byte past it, and one where adding an 8-byte header wraps to 0.
  for (uint32_t addr : {0u, 0xbffffffcu, 0xc8000000u, 0xfffffff8u}) {
    boot_tag_list = addr;
    bp_copy_cmdline();
    EXPECT_STREQ(bp_get_cmdline(), "") << std::hex << addr;
  }
}

TEST(BootTagsWrite, WritesWhatTheWalkTakes) {
  board_config cfg;
  cfg.bare = true;
  board_create(cfg);
  EXPECT_GT(boot_tags_write(BOOT_TAGS_ADDR, "iav=disable mw=disable"), 0u);
  boot_tag_list = BOOT_TAGS_ADDR;
  bp_copy_cmdline();
  EXPECT_STREQ(bp_get_cmdline(), "iav=disable mw=disable");
  // Sixteen bytes can't hold even a 20-byte core tag, so the write reports 0.
  EXPECT_EQ(boot_tags_write(DRAM_BASE + DRAM_SIZE - 16, "x"), 0u);
}

// ---- Queries ----

struct query_case {
  const char* line;
  const char* key;
  const char* value;   // for bp_exists
  // Later occurrences of the key are searched too: for k=a,b k=c, c is found. An empty value is
  // not found, even for e=.
  int exists;
  // Values in the first occurrence only, 2 for k=a,b k=c. Empty ones count, so f=a,,b has 3; a
  // bare key has 0 and an absent or empty key -1.
  int count;
  // Counts from 1, within the first occurrence as well; 0, a negative or too large an index gives
  // an empty string, not null.
  int index;   // for bp_get_value
  const char* at_index;
};

const query_case query_cases[] = {
    {"usb=disable audio=disable", "usb", "disable", 1, 1, 1, "disable"},
    {"usb=disable audio=disable", "usb", "enable", 0, 1, 2, ""},
    {"usb=disable audio=disable", "audio", "disable", 1, 1, 0, ""},
    {"usb=disable audio=disable", "USB", "disable", 0, -1, 1, ""},
    {"k=a,b k=c", "k", "c", 1, 2, 3, ""},
    {"k=a,b k=c", "k", "b", 1, 2, 2, "b"},
    {"k=a,b k=c", "k", "a", 1, 2, -1, ""},
    {"bare other=1", "bare", "bare", 0, 0, 1, ""},
    {"e= f=a,,b", "e", "", 0, 1, 1, ""},
    {"e= f=a,,b", "f", "b", 1, 3, 3, "b"},
    {"e= f=a,,b", "f", "a", 1, 3, 2, ""},
    {"   lead=1    trail=2   ", "trail", "2", 1, 1, 1, "2"},
    {"usb=Disable", "usb", "disable", 0, 1, 1, "Disable"},
    {"usb=disabled", "usb", "disable", 0, 1, 1, "disabled"},
    {"", "usb", "disable", 0, -1, 1, ""},
    {"x=1", "", "1", 0, -1, 1, ""},
};

void query_body(VP_INT arg) {
  // The task argument carries the address of a table row, which has static storage and so outlives
  // the task.
  const query_case& c = *reinterpret_cast<const query_case*>(arg);
  boot_tags_write(BOOT_TAGS_ADDR, c.line);
  boot_tag_list = BOOT_TAGS_ADDR;
  bp_copy_cmdline();
  EXPECT_EQ(bp_exists(c.key, c.value), c.exists) << c.line << " / " << c.key << "=" << c.value;
  EXPECT_EQ(bp_get_count(c.key), c.count) << c.line << " / " << c.key;
  const char* v = bp_get_value(c.key, c.index);
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, c.at_index) << c.line << " / " << c.key << " #" << c.index;
  EXPECT_EQ(bp_exists(nullptr, "x"), 0);
  EXPECT_EQ(bp_exists(c.key, nullptr), 0);
  EXPECT_EQ(bp_get_count(nullptr), -1);
  EXPECT_STREQ(bp_get_value(nullptr, 1), "");
}

class BootParamQuery : public ::testing::TestWithParam<size_t> {};
TEST_P(BootParamQuery, AnswersAsTheLineSays) {
  services_boot(query_body, reinterpret_cast<VP_INT>(&query_cases[GetParam()]));
  harness_run_ms(1);
}
// The parameter is an index, so a row added to the table is picked up without a change here.
INSTANTIATE_TEST_SUITE_P(Cases, BootParamQuery, ::testing::Range<size_t>(0, std::size(query_cases)));

}   // namespace
