// The video pipe's count of the decoder's run-time errors, by a table of status sequences: the
// reports it bears, the one it posts, and none after it until the next clip.
#include <gtest/gtest.h>

#include <vector>

#include "src/mw/player/plyr_video.h"

namespace {

TEST(PlyrVideoErrors, DamagedPicturesAreBorneUpToTenReportsOrAHundredErrors) {
  struct step {
    uint32_t status, total;
  };
  struct err_case {
    const char* name;
    std::vector<step> steps;
    std::vector<int> posted;   // the steps (from 0) that post DSP_RUN_TIME_ERROR
  };
  std::vector<step> ten_mb, eleven_mb, short_codes;
  for (uint32_t i = 1; i <= 10; i++) ten_mb.push_back({0x1C, i * 10});
  eleven_mb = ten_mb;
  for (uint32_t i = 0; i < 3; i++) eleven_mb.push_back({0x1C, 100});
  for (uint32_t i = 1; i <= 12; i++) short_codes.push_back({1, i});
  const err_case cases[] = {
      {"ten reports up to a total of 100", ten_mb, {}},
      {"the eleventh, once", eleven_mb, {10}},
      {"a total of 101", {{0x1C, 50}, {0x1C, 101}, {0x1C, 102}}, {1}},
      {"short start codes", short_codes, {10}},
      {"another status at once, each time", {{0x1C, 1}, {4, 2}, {4, 3}}, {1, 2}},
      {"nothing after a report", {{0x1C, 200}, {4, 201}}, {0}},
  };
  for (const err_case& c : cases) {
    SCOPED_TRACE(c.name);
    plyr_video_errors e;
    std::vector<int> posted;
    for (size_t i = 0; i < c.steps.size(); i++)
      if (plyr_video_count_error(&e, c.steps[i].status, c.steps[i].total)) posted.push_back(static_cast<int>(i));
    EXPECT_EQ(posted, c.posted);
    // The next clip counts afresh.
    plyr_video_clear_errors(&e);
    EXPECT_FALSE(plyr_video_count_error(&e, 0x1C, 1));
  }
}

}   // namespace
