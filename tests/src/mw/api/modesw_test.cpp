// The recorder and player mode switch: the commands it sends to the recorders and players, in order
// and with their arguments, by a table of modes, flags and the states the players and recorders
// report (the recorders are observers and the players spy pipes in the player core, answering as the
// case says).
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "drv_harness.h"
#include "format/fmt_test_util.h"
#include "src/mw/mw_api.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/player/plyr.h"
#include "src/system/boot_tags.h"
#include "src/system/bootparam.h"
#include "src/system/memmap.h"

namespace {

struct call {
  mw_cmd_t cmd;
  uintptr_t a, b;
  bool operator==(const call&) const = default;
};
std::ostream& operator<<(std::ostream& os, const call& c) {
  return os << std::hex << "{0x" << c.cmd << ", " << c.a << ", 0x" << c.b << "}" << std::dec;
}

// What the stand-ins answer: player states (video, photo, sound, thumbnail), whether recorder 0-4 is
// active, and the answer of a synchronous stop.
struct world {
  int player_state[4];
  int recorder_active[5];
  int stop_answer;
};
world g_world;
bool g_world_quiet;   // the core's own state reads after a synchronous transition are not the switch's

int32_t answer(mw_cmd_t cmd, uintptr_t a, uintptr_t) {
  switch (cmd) {
    case 0xBA002003:
      for (int i = 0; i < 5; i++)
        if (static_cast<uintptr_t>(mw_ids.rec_sm[i]) == a) return g_world.recorder_active[i];
      return 0;
    default: return 0;
  }
}

// The recorders as the switch sees them: each command joins the stand-ins' trace (where the players'
// commands go), so the two modules' commands keep their order.
int32_t observed_recorder(mw_cmd_t cmd, uintptr_t a, uintptr_t b) {
  if (mw_standin_trace_count < MW_STANDIN_TRACE) {
    mw_standin_calls[mw_standin_trace_count] = {cmd, a, b};
    mw_standin_trace[mw_standin_trace_count++] = cmd;
  }
  return answer(cmd, a, b);
}

void note(mw_cmd_t cmd, uintptr_t a, uintptr_t b) {
  if (mw_standin_trace_count < MW_STANDIN_TRACE) {
    mw_standin_calls[mw_standin_trace_count] = {cmd, a, b};
    mw_standin_trace[mw_standin_trace_count++] = cmd;
  }
}

// The players: spy pipes in the four types' places (the handle is the player id). Each reports the
// case's state; a stop reaches IDLE when the case's stop answer is 0, an idle request MULTI, a start
// PLAY. The calls join the trace as the switch made them (a synchronous transition before the
// switch goes on).
int32_t spy_init(int32_t id) { return id; }
int32_t spy_zero(int32_t) { return 0; }
int32_t spy_set(uint32_t, uint32_t, int32_t) { return -1; }
int32_t spy_get(uint32_t, uint32_t*, int32_t) { return -1; }
int32_t spy_func(mw_cmd_t cmd, uintptr_t arg, int32_t h) {
  if (cmd != 0xC0000208) return 0;
  if (g_world_quiet)
    g_world_quiet = false;
  else
    note(cmd, static_cast<uintptr_t>(h), arg);
  return g_world.player_state[h];
}
int32_t spy_state(mw_cmd_t cmd, uintptr_t arg, int32_t h) {
  note(cmd, static_cast<uintptr_t>(h), static_cast<uint32_t>(arg));
  g_world_quiet = static_cast<int32_t>(arg) < 0;   // the caller's core reads the state next
  if (cmd == 0xC0000100 && g_world.stop_answer == 0) g_world.player_state[h] = 0;
  if (cmd == 0xC0000101) g_world.player_state[h] = 8;
  if (cmd >= 0xC0000102 && cmd <= 0xC0000104) g_world.player_state[h] = 7;
  return 0;
}
int32_t spy_demux(uint32_t, uintptr_t, int32_t) { return 0; }
const mw_plyr_pipe_ops_t SPY = {spy_init, spy_zero, spy_zero,  spy_set,  spy_get,
                                spy_func, spy_zero, spy_state, spy_demux};

// In the camera: the spies take the places of the pipes the start-up registered.
void spy_players() {
  for (int t = 0; t < PLYR_MAX; t++) {
    G_player.mw_plyr_pipe[t] = &SPY;
    G_player.type[t] = -1;
  }
  for (int t = 0; t < PLYR_MAX; t++) {
    int32_t id = -1;
    mw_player_func(0xC0000001, static_cast<uintptr_t>(t), reinterpret_cast<uintptr_t>(&id));
  }
}

constexpr uintptr_t SYNC = 0x80000000;
// In the table a recorder is named by its index (movie 0, sound 1, PC camera 2, photo 3, playback
// capture 4): the test turns it into the id start-up gave it. Players are video 0, photo 1, sound 2,
// thumbnail 3.
uintptr_t rec_id(uintptr_t index) { return static_cast<uintptr_t>(mw_ids.rec_sm[index]); }
constexpr call Q(uintptr_t player) { return {0xC0000208, player, 0}; }
constexpr call STOP(uintptr_t player) { return {0xC0000100, player, SYNC}; }

struct transit_case {
  const char* name;
  int32_t mode;
  uint32_t flag;
  int32_t current;   // the current recorder before
  world w;
  std::vector<call> calls;
  int32_t result;
  int32_t current_after;
};

const world IDLE = {{0, 0, 0, 0}, {0, 0, 0, 0, 0}, 0};
const world VIDEO_PLAYING = {{7, 0, 0, 0}, {0, 0, 0, 0, 0}, 0};

const transit_case CASES[] = {
    {"record mode from the photo recorder",
     1,
     0x30000000,
     3,
     IDLE,
     {Q(0), Q(1), Q(2), Q(3), {0xBA010101, 3, 0}, {0xBA002030, 0, 0}, {0xBA000102, 0, 0}},
     0,
     0},
    {"option bit 17 and bit 3 make sub mode 9",
     2,
     0x30020008,
     0,
     IDLE,
     {Q(0), Q(1), Q(2), Q(3), {0xBA002002, 0, 9}, {0xBA002045, 0, 0}, {0xBA040104, 0, 0}},
     0,
     0},
    {"sound recorder leaves playback running",
     9,
     0x70000000,
     0,
     VIDEO_PLAYING,
     {{0xBA010101, 0, 0}, {0xBA002002, 1, 1}, {0xBA002045, 1, 0}, {0xBA000107, 1, 0}},
     0,
     1},
    {"a recorder mode stops a playing player",
     0,
     0x30000000,
     0,
     {{7, 0, 0, 0}, {0, 0, 0, 0, 0}, -1},
     {Q(0), STOP(0), Q(1), Q(2), Q(3), {0xBA002002, 0, 1}, {0xBA002045, 0, 0}, {0xBA000101, 0, 0}},
     -1,
     0},
    {"record with audio bit 22 and sub mode 0x20",
     5,
     0x30600020,
     0,
     IDLE,
     {Q(0), Q(1), Q(2), Q(3), {0xBA002001, 0, 2}, {0xBA002002, 0, 0x20}, {0xBA002045, 0, 1}, {0xBA000103, 0, 0}},
     0,
     0},
    {"bit 23 wins and 0xA1 sends no second value",
     14,
     0x33A000A1,
     0,
     IDLE,
     {Q(0), Q(1), Q(2), Q(3), {0xBA002001, 0, 1}, {0xBA002002, 0, 0x10000}, {0xBA000108, 0, 0}},
     0,
     0},
    {"options of bits 31 16 19 20 and 0xA0",
     4,
     0xB01900A0,
     0,
     IDLE,
     {Q(0), Q(1), Q(2), Q(3), {0xBA002002, 0, 0xA0}, {0xBA002045, 0, 2}, {0xBA1B0105, 0, 0}},
     0,
     0},
    {"a mode without a code sends code 0",
     3,
     0x30000000,
     0,
     IDLE,
     {Q(0), Q(1), Q(2), Q(3), {0xBA002002, 0, 1}, {0xBA002045, 0, 0}, {0, 0, 0}},
     0,
     0},
    {"play photo and sound",
     7,
     0x60000000,
     0,
     {{7, 0, 0, 0}, {0x101, 0, 0, 0, 0}, 0},
     {{0xBA002003, 0, 0}, {0xBA010101, 0, 0}, Q(3), Q(0), STOP(0), {0xC0000103, 1, SYNC}, {0xC0000104, 2, SYNC}},
     0,
     0},
    {"play video makes playback capture current",
     7,
     0x10000000,
     0,
     IDLE,
     {{0xBA002003, 0, 0}, Q(3), Q(1), Q(2), {0xC0000102, 0, SYNC}},
     0,
     4},
    {"play without a player starts nothing", 7, 0, 0, IDLE, {{0xBA002003, 0, 0}, Q(3), Q(0), Q(1), Q(2)}, 0, 0},
    {"browsing stops the players and idles the thumbnail player with the flag",
     8,
     0x80000001,
     0,
     {{7, 0, 7, 0}, {0x101, 0, 0, 0, 0}, 0},
     {{0xBA002003, 0, 0}, {0xBA010101, 0, 0}, Q(0), STOP(0), Q(1), Q(2), STOP(2), {0xC0000101, 3, 0x80000001}},
     0,
     0},
};

void PrintTo(const transit_case& c, std::ostream* os) { *os << c.name; }

class ModeSwitch : public ::testing::TestWithParam<transit_case> {};

TEST_P(ModeSwitch, SendsTheCommandsOfTheModeAndFlags) {
  const transit_case& c = GetParam();
  std::vector<call> got, want;
  int32_t result = -9, after = -9, want_after = -9;
  ASSERT_TRUE(fmt_run([&] {
    for (call k : c.calls) {
      if ((k.cmd >> 24) == 0xBA || k.cmd == 0) k.a = rec_id(k.a);
      want.push_back(k);
    }
    want_after = mw_ids.rec_sm[c.current_after];
    g_world = c.w;
    spy_players();
    mw_rec_transit_recorder = observed_recorder;
    mw_cur_recorder = mw_ids.rec_sm[c.current];
    mw_standin_trace_count = 0;
    result = mw_rec_transit(c.mode, c.flag);
    after = mw_cur_recorder;
    for (int i = 0; i < mw_standin_trace_count; i++) {
      const mw_standin_call& s = mw_standin_calls[i];
      got.push_back({s.cmd, s.a, s.b});
    }
  }));
  EXPECT_EQ(got, want);
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(after, want_after);
}

INSTANTIATE_TEST_SUITE_P(Cases, ModeSwitch, ::testing::ValuesIn(CASES), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

TEST(ModeSwitchText, NoSuchExecAndThePlayModeWithoutAPlayerSaySo) {
  ASSERT_TRUE(fmt_run([] {
    spy_players();
    mw_rec_transit_recorder = observed_recorder;
    mw_rec_transit(3, 0);
    mw_rec_transit(STM_PLAY, 0);
  }));
  EXPECT_EQ(drv_count_printed("mw_rec_transit: No such EXEC"), 1);
  EXPECT_EQ(drv_count_printed("The QMP_config(STM_PLAY, flag) has been modified. Please assign STM_VIDEO_PLYR, "
                              "STM_PHOTO_PLYR, or STM_SOUND_PLYR in flag parameter"),
            1);
}

TEST(ModeSwitchText, MwaudioDisableChoosesAudio1WhateverTheBitsSay) {
  std::vector<uintptr_t> audio;
  ASSERT_TRUE(fmt_run([&] {
    boot_tags_write(BOOT_TAGS_ADDR, "mwaudio=disable");
    boot_tag_list = BOOT_TAGS_ADDR;
    bp_copy_cmdline();
    spy_players();
    mw_rec_transit_recorder = observed_recorder;
    mw_standin_trace_count = 0;
    mw_rec_transit(5, 0x30400000);
    mw_rec_transit(5, 0x30000000);
    for (int i = 0; i < mw_standin_trace_count; i++)
      if (mw_standin_calls[i].cmd == 0xBA002001) audio.push_back(mw_standin_calls[i].b);
  }));
  EXPECT_EQ(audio, (std::vector<uintptr_t>{1, 1}));
}

}   // namespace
