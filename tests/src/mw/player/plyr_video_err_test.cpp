// The video pipe's count of the decoder's run-time errors, by a table of status sequences: the
// reports it bears, the one it posts, and none after it until the next clip. And, by tables, which of
// the demux's end reports count for the play going on, and how the sound is resampled for a clip
// whose frame rate differs from the display's.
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

// An end report found at one speed or direction arrives after the play changed: only a report of
// the play going on (its direction and step) ends it.
TEST(PlyrVideoEos, AnEndReportCountsOnlyForTheSpeedAndDirectionItWasFoundAt) {
  constexpr uint32_t NORMAL = 5, FWD = 0x10000, BWD = 0x20000;
  struct eos_case {
    const char* name;
    uint32_t mode;   // the report's process mode
    bool forward;    // the play now
    uint32_t step;
    bool counts;
  };
  const eos_case cases[] = {
      {"the normal play's own", NORMAL, true, 1, true},
      {"a forward scan's own", FWD | 4, true, 4, true},
      {"a backward scan's own", BWD | 4, false, 4, true},
      {"a scan's at its old step, the speed raised since", FWD | 4, true, 8, false},
      {"the normal play's, a scan started since", NORMAL, true, 4, false},
      {"a scan's, the normal play (or a pause) since", FWD | 4, true, 1, false},
      {"a forward scan's, a backward scan at the same step since", FWD | 4, false, 4, false},
      {"a backward scan's, the normal play since", BWD | 1, true, 1, false},
  };
  for (const eos_case& c : cases) EXPECT_EQ(plyr_video_eos_is_current(c.mode, c.forward, c.step), c.counts) << c.name;
}

// A frame rate up to 30.1 counts in fields; a display's rate doubles when it is interlaced. Close
// rates resample the sound a sample every N; a difference above 4 (PAL and NTSC apart, or 27.5 fps on
// 59.94) is left to the DSP's dropped or repeated pictures.
TEST(PlyrVideoResample, TheSoundFollowsSmallFrameRateDifferencesAndLeavesLargeOnesToTheDsp) {
  struct resample_case {
    const char* name;
    double fps;
    uint8_t rate_code, scan;   // scan 1 interlaced, 2 progressive
    uint8_t mode;
    uint32_t interval;
  };
  const resample_case cases[] = {
      {"29.97 on 59.94: the same rate", 29.97, 1, 2, 0, 0},
      {"59.94 on 59.94", 59.94, 1, 2, 0, 0},
      {"29.97 on an interlaced 29.97", 29.97, 0, 1, 0, 0},
      {"29.97 on a progressive 29.97: twice the fields, to the DSP", 29.97, 0, 2, 0, 0},
      {"25 on 59.94: PAL on NTSC, to the DSP", 25, 1, 2, 0, 0},
      {"27.5 on 59.94: 4.94 apart, to the DSP", 27.5, 1, 2, 0, 0},
      {"50 on an interlaced 25", 50, 25, 1, 0, 0},
      {"26 on 50: faster, a sample out every 25", 26, 50, 2, 1, 25},
      {"24 on 50: slower, a sample in every 25", 24, 50, 2, 2, 25},
      {"48 on 50", 48, 50, 2, 2, 25},
      {"30 on 29.97 interlaced: a sample out about every 999", 30, 0, 1, 1, 999},
  };
  for (const resample_case& c : cases) {
    SCOPED_TRACE(c.name);
    plyr_audio_resample_t r = plyr_video_audio_resample(c.fps, c.rate_code, c.scan);
    EXPECT_EQ(r.mode, c.mode);
    // Single precision: 59.94 / 0.06 comes out a little below 999.
    EXPECT_NEAR(static_cast<double>(r.interval), c.interval, 1.0);
  }
}

}   // namespace
