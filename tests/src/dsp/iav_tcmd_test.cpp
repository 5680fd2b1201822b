// "t iavinfo iav_dump": the command log saved to a card file, judged by mtools and fsck.fat; a card
// with no room for the log must give a failure, never the success line over a short file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_prints.h"
#include "src/dsp/dsp_cmdq.h"
#include "src/dsp/iav_tcmd.h"
#include "src/storage/ff.h"
#include "storage_bench.h"

namespace {

bool printed(const std::string& text) {
  for (const board_print_line& l : board_debug_lines())
    if (l.text == text) return true;
  return false;
}

// Takes every free cluster of the card with one file, so the next file gets no data.
void fill_card() {
  FF_FILE* f = ff_fopen("d:\\fill.bin", "w");
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> block(4096, 0x55);
  while (ff_fwrite(block.data(), 1, block.size(), f) == static_cast<int64_t>(block.size())) {}
  ASSERT_EQ(ff_fclose(f), 0);
}

struct dump_case {
  const char* name;
  bool full_card;
  int result;
  const char* says;
};
void PrintTo(const dump_case& c, std::ostream* os) { *os << c.name; }
class IavDump : public testing::TestWithParam<dump_case> {};
const dump_case* g_case;
int g_result;
std::string* g_log = new std::string;

TEST_P(IavDump, SavesTheLogOrSaysItCouldNot) {
  g_case = &GetParam();
  g_card.disk = make_image(512, "-F 12");
  ASSERT_TRUE(storage_run([] {
    attach_card();
    if (g_case->full_card) fill_card();
    iav_log_init();
    for (int i = 0; i < 200; i++) iav_log(1, 0, "cmd 0x%08x line %d", 0x1000u + static_cast<unsigned>(i), i);
    *g_log = std::string(reinterpret_cast<const char*>(iav_msg.base), iav_msg.count);
    g_result = iav_dump("d:\\iav.txt");
  }));
  EXPECT_EQ(g_result, GetParam().result);
  EXPECT_TRUE(printed(GetParam().says));
  if (GetParam().result == 0)
    EXPECT_EQ(mtools_read(g_card.disk, "iav.txt"), *g_log);
  else
    EXPECT_FALSE(printed("iav msg d:\\iav.txt dump ok"));
  EXPECT_TRUE(run_fsck(g_card.disk).clean);
}
INSTANTIATE_TEST_SUITE_P(Cases, IavDump,
                         testing::Values(dump_case{"room_for_the_log", false, 0, "iav msg d:\\iav.txt dump ok"},
                                         dump_case{"full_card", true, -1, "d:\\iav.txt file write failed"}),
                         [](const testing::TestParamInfo<dump_case>& i) { return std::string(i.param.name); });

}   // namespace
