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

// The zoom check by a table: a factor whose scale passes 8 or whose crop falls under 136 columns is
// refused with -2 (which of the two comes first depends on the window), as is a channel without a
// window; a move is answered with a bit for each edge it would cross: right at W - hx - 17 (0x1),
// left at hx (0x2), down at H - hy - 1 (0x4), up at hy (0x8).
TEST(PlyrVideoZoom, TheCheckRefusesTooLargeFactorsAndSetsABitForEachEdgeAMoveCrosses) {
  struct zoom_case {
    const char* name;
    int32_t W, H, win_w, win_h, full_w, full_h;
    int32_t dx, dy, z;
    int32_t want;
  };
  // 720p in the panel's 320 x 180 band (of 320 x 240): the scale is z / 400, the crop 128000 / z
  // columns; at 200 the half sizes shown are hx 320, hy 240 about the centre 640, 360.
  // 1080p filling a 1080p output: the scale is z / 100, its crop 192000 / z.
  const zoom_case cases[] = {
      {"720p: crop 136 allowed", 1280, 720, 320, 180, 320, 240, 0, 0, 941, 0},
      {"720p: crop under 136 refused", 1280, 720, 320, 180, 320, 240, 0, 0, 942, -2},
      {"1080p: scale 8 allowed", 1920, 1080, 1920, 1080, 1920, 1080, 0, 0, 800, 0},
      {"1080p: scale past 8 refused", 1920, 1080, 1920, 1080, 1920, 1080, 0, 0, 801, -2},
      {"no window", 1280, 720, 0, 0, 320, 240, 0, 0, 110, -2},
      {"right to W - hx - 17", 1280, 720, 320, 180, 320, 240, 303, 0, 200, 0},
      {"right past it", 1280, 720, 320, 180, 320, 240, 304, 0, 200, 0x1},
      {"left to hx", 1280, 720, 320, 180, 320, 240, -320, 0, 200, 0},
      {"left past it", 1280, 720, 320, 180, 320, 240, -321, 0, 200, 0x2},
      {"down to H - hy - 1", 1280, 720, 320, 180, 320, 240, 0, 119, 200, 0},
      {"down past it", 1280, 720, 320, 180, 320, 240, 0, 120, 200, 0x4},
      {"up past hy", 1280, 720, 320, 180, 320, 240, 0, -121, 200, 0x8},
      {"right and down past both", 1280, 720, 320, 180, 320, 240, 304, 120, 200, 0x5},
      {"left and up past both", 1280, 720, 320, 180, 320, 240, -321, -121, 200, 0xA},
  };
  for (const zoom_case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = std::make_unique<plyr_video_ctx>();
    c->zoom = {k.W, k.H, k.W / 2, k.H / 2, 100, 256};
    plyr_vchan_t& v = c->chan[0];
    v.win_w = static_cast<uint16_t>(k.win_w);
    v.win_h = static_cast<uint16_t>(k.win_h);
    v.full_w = static_cast<uint16_t>(k.full_w);
    v.full_h = static_cast<uint16_t>(k.full_h);
    EXPECT_EQ(plyr_video_check_zoom(0, k.dx, k.dy, k.z, c.get()), k.want);
  }
}

// Where a play starts, the sound starts with it only far enough from the end (76800 ticks: closer, the
// pictures stop before the sound has settled) and from the next playlist item (whose boundary starts
// that item's sound).
TEST(PlyrVideoAudio, ASoundStartsOnlyMoreThan76800TicksBeforeTheEndOrTheNextItem) {
  constexpr uint64_t M = PLYR_AUDIO_MARGIN, T = 30 * 90000;
  struct start_case {
    const char* name;
    uint64_t t, total, next;
    plyr_audio_start_t want;
  };
  const start_case cases[] = {
      {"from the start", 0, T, T, PLYR_AUDIO_START},
      {"one tick more than the margin before the end", T - M - 1, T, T, PLYR_AUDIO_START},
      {"the margin before the end: none", T - M, T, T, PLYR_AUDIO_NONE},
      {"half a second before the end: none", T - 45000, T, T, PLYR_AUDIO_NONE},
      {"at the end: none", T, T, T, PLYR_AUDIO_NONE},
      {"past the end: none", T + 3003, T, T, PLYR_AUDIO_NONE},
      {"the next item far off", 0, T, T / 2, PLYR_AUDIO_START},
      {"the next item the margin away", T / 2 - M, T, T / 2, PLYR_AUDIO_AT_BOUNDARY},
      {"the next item a frame away", T / 2 - 3003, T, T / 2, PLYR_AUDIO_AT_BOUNDARY},
      {"the next item one tick past the margin", T / 2 - M - 1, T, T / 2, PLYR_AUDIO_START},
      {"near the end and the next item: none", T - 3003, T, T - 1000, PLYR_AUDIO_NONE},
  };
  for (const start_case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(plyr_video_audio_start_rule(k.t, k.total, k.next), k.want);
  }
  EXPECT_EQ(M, 76800u);
}

}   // namespace
