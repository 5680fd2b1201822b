// The player's core and tasks on a started camera, with spy pipes in the four types' places: the
// registry's limits, the routing of each command class to its task, a held command holding every
// player, the demux manager's delivery order, the display listener and the event flag's lock bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "mw_card.h"
#include "src/audio/audio_internal.h"
#include "src/mw/format/fmt.h"
#include "src/mw/mw_display.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/player/plyr.h"
#include "src/mw/player/plyr_photo.h"
#include "src/mw/player/plyr_qmp.h"
#include "src/mw/mw_system.h"
#include "src/mw/player/plyr_video.h"
#include "src/mw/recorder/rec.h"

namespace {

// What a spy pipe saw: the operation, the player, the word and the task that ran it.
struct seen {
  char op;   // i init, e enable, d disable, s set, g get, f func, t state, x demux
  int32_t player;
  uint32_t code;
  uintptr_t arg;
  ID task;
};
std::vector<seen> g_seen;

struct spy {
  int32_t player = -1;
  int32_t state = PLYR_IDLE;
  bool reaches_play = true;   // whether a play transition gets the pipe to PLAY
  uint32_t value = 0;
  uint32_t refused = 0;   // a direct command the pipe answers -1
  uint32_t asked = 0;     // a direct command answered with 'answer'
  int32_t answer = 0;
};
spy g_spy[PLYR_MAX];
int32_t g_last_result = 0;

ID self() {
  ID t = 0;
  get_tid(&t);
  return t;
}

void note(char op, int type, uint32_t code = 0, uintptr_t arg = 0) {
  g_seen.push_back({op, g_spy[type].player, code, arg, self()});
}

template <int T>
int32_t spy_init(int32_t id) {
  if (g_spy[T].player >= 0) return -1;   // one instance a type
  g_spy[T].player = id;
  note('i', T);
  plyr_set_event(PLYR_EV_DISPLAY_LOCK);
  return T;   // the handle: the type
}
template <int T>
int32_t spy_enable(int32_t) {
  note('e', T);
  return 0;
}
template <int T>
int32_t spy_disable(int32_t) {
  note('d', T);
  return 0;
}
template <int T>
int32_t spy_set(uint32_t ident, uint32_t value, int32_t h) {
  note('s', h, ident, value);
  g_spy[h].value = value;
  return 0;
}
template <int T>
int32_t spy_get(uint32_t ident, uint32_t* value, int32_t h) {
  note('g', h, ident);
  *value = g_spy[h].value;
  return 0;
}
template <int T>
int32_t spy_func(mw_cmd_t cmd, uintptr_t arg, int32_t h) {
  if (cmd == PLYR_GET_STATE) return g_spy[h].state;
  note('f', h, cmd, arg);
  if (cmd == g_spy[h].refused) return -1;
  if (cmd == g_spy[h].asked) return g_spy[h].answer;
  if (cmd == PLYR_RELEASE_HELD) {
    plyr_set_event(PLYR_EV_RELEASE);
    return g_last_result;
  }
  return 0;
}
int32_t spy_reserved(int32_t) { return -1; }
template <int T>
int32_t spy_state(mw_cmd_t cmd, uintptr_t arg, int32_t h) {
  note('t', h, cmd, arg);
  if (cmd & PLYR_CLASS_TRANSIT) {
    if ((cmd & 0xFFFF) == (PLYR_GO_IDLE & 0xFFFF)) g_spy[h].state = PLYR_IDLE;
    if ((cmd & 0xFFFF) == (PLYR_GO_PLAY_VIDEO & 0xFFFF) && g_spy[h].reaches_play) g_spy[h].state = PLYR_PLAY;
  } else {
    g_last_result = static_cast<int32_t>(cmd & 0xFF);
  }
  return 0;
}
template <int T>
int32_t spy_demux(uint32_t code, uintptr_t arg, int32_t h) {
  note('x', h, code, arg);
  return 0;
}

template <int T>
constexpr mw_plyr_pipe_ops_t SPY = {spy_init<T>, spy_enable<T>, spy_disable<T>, spy_set<T>,  spy_get<T>,
                                    spy_func<T>, spy_reserved,  spy_state<T>,   spy_demux<T>};
const mw_plyr_pipe_ops_t* const SPIES[PLYR_MAX] = {&SPY<0>, &SPY<1>, &SPY<2>, &SPY<3>};

std::vector<seen> taken(char op) {
  std::vector<seen> out;
  for (const seen& s : g_seen)
    if (s.op == op) out.push_back(s);
  return out;
}

// The start-up registered the core with the four pipes and made a player of each: the spies take the
// four types' places and players are made afresh for the first n types.
void start(int players) {
  for (int t = 0; t < PLYR_MAX; t++) {
    G_player.mw_plyr_pipe[t] = SPIES[t];
    G_player.type[t] = -1;
  }
  for (int t = 0; t < players; t++) {
    int32_t id = -9;
    ASSERT_EQ(plyr_module_func(PLYR_CORE_CREATE, static_cast<uintptr_t>(t), reinterpret_cast<uintptr_t>(&id)), t);
    ASSERT_EQ(id, t);
  }
}

uintptr_t u(int32_t v) { return static_cast<uintptr_t>(static_cast<uint32_t>(v)); }

// The registry: the start-up registered the core, the four pipes and a player of each; a fifth pipe
// type and a fifth player are refused and change nothing; a second player of one type is refused by its pipe and frees
// the id again; a playing player is not released, an idle one is disabled; direct commands run in the caller's task,
// set and get reach the pipe with its handle; the message pool gives up after about a second.
namespace {
std::vector<hmsg_code_t> g_words;
ER tap_words(hmsg_code_t code) {
  g_words.push_back(code);
  return E_OK;
}
}   // namespace

// The audio decoder's error notice reaches every player (a sound file's play): the started video
// pipe with no clip open stops nothing and reports nothing (it posted an error stop, 0x40040004 and
// 0x4004000D, and kept its "ended" sub-state while idle).
TEST(PlyrCore, AnAudioErrorLeavesAVideoPlayerWithoutAClipAlone) {
  std::string card = mw_make_card("plyr_audio_err.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  int32_t substate = -9;
  ASSERT_TRUE(mw_run_camera([&] {
    g_words.clear();
    mw_set_hmsg_callback(tap_words);
    plyr_dmgr_post(PLYR_AUDIO_DEC_NOTICE, 0, 0);
    dly_tsk(200);
    substate = mw_player_func(PLYR_GET_SUBSTATE, PLYR_VIDEO, 0);
  }));
  EXPECT_EQ(substate, PLYR_VSUB_IDLE);
  EXPECT_EQ(std::count_if(g_words.begin(), g_words.end(), [](hmsg_code_t w) { return (w >> 16) == 0x4004; }), 0);
}

// The application's scan-step rule reaches the video player (none is refused with its line).
uint32_t every_third(uint16_t, uint16_t, uint32_t, uint32_t, plyr_video_ctx*) { return 3; }
TEST(PlyrCore, TheVideoPlayerTakesTheApplicationsScanStepRule) {
  std::string card = mw_make_card("plyr_speed_rule.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  int32_t none = 0, rule = -9, lines = -1;
  ASSERT_TRUE(mw_run_camera([&] {
    int before = mw_count_printed_prefix("plyr_video_register_get_demux_speed_hdlr(): hdlr == NULL");
    none = QMP_play_set_demux_speed_hdlr(nullptr);
    lines = mw_count_printed_prefix("plyr_video_register_get_demux_speed_hdlr(): hdlr == NULL") - before;
    rule = QMP_play_set_demux_speed_hdlr(every_third);
  }));
  EXPECT_EQ(none, -1);
  EXPECT_EQ(lines, 1);
  EXPECT_EQ(rule, 0);
}

TEST(PlyrCore, TheRegistryKeepsItsLimitsAndRoutesByClass) {
  std::string card = mw_make_card("plyr_core.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  int32_t id = -9, fifth_type = -9, again = 0, fifth = 0, dup = 0, free_direct = 0, direct = -9;
  int32_t rel_playing = 0, rel_idle = -9, set = -9, get = -9, mpl_first = -9, mpl_exhausted = 0;
  uint32_t got = 0;
  uint64_t gave_up_ms = 0;
  ID caller = 0;
  const mw_plyr_pipe_ops_t* boot_pipes[PLYR_MAX] = {};
  int32_t boot_types[PLYR_MAX] = {}, boot_video_state = -9;
  ASSERT_TRUE(mw_run_camera([&] {
    caller = self();
    for (int t = 0; t < PLYR_MAX; t++) {
      boot_pipes[t] = G_player.mw_plyr_pipe[t];
      boot_types[t] = G_player.type[t];
    }
    boot_video_state = plyr_module_func(PLYR_GET_STATE, 0, 0);
    start(1);
    again = plyr_module_func(PLYR_CORE_REGISTER, reinterpret_cast<uintptr_t>(&mw_player_core_ops), 0);
    fifth_type = plyr_module_func(PLYR_CORE_REGISTER_PIPE, reinterpret_cast<uintptr_t>(SPIES[0]),
                                  reinterpret_cast<uintptr_t>(&fifth_type));
    dup = plyr_module_func(PLYR_CORE_CREATE, 0, reinterpret_cast<uintptr_t>(&id));
    free_direct = plyr_module_func(PLYR_GET_SUBSTATE, 3, 0);
    for (int t = 1; t < PLYR_MAX; t++)
      ASSERT_EQ(plyr_module_func(PLYR_CORE_CREATE, static_cast<uintptr_t>(t), reinterpret_cast<uintptr_t>(&id)), t);
    fifth = plyr_module_func(PLYR_CORE_CREATE, 2, reinterpret_cast<uintptr_t>(&id));
    direct = plyr_module_func(0xC0000210, 1, 77);
    g_spy[0].state = PLYR_PLAY;
    rel_playing = plyr_module_func(PLYR_CORE_RELEASE, 0, 0);
    rel_idle = plyr_module_func(PLYR_CORE_RELEASE, 2, 0);
    plyr_set_rec_t s{0, 3, 1234};
    set = plyr_module_func(PLYR_CORE_SET, 0xC0008105, reinterpret_cast<uintptr_t>(&s));
    plyr_get_rec_t g{0, 3, &got};
    get = plyr_module_func(PLYR_CORE_GET, 0xC0008106, reinterpret_cast<uintptr_t>(&g));
    // The pool's 8 KB taken in 1 KB blocks, then one more asked for.
    std::vector<void*> blocks;
    void* blk = nullptr;
    mpl_first = plyr_module_func(PLYR_CORE_MPL, 1024, reinterpret_cast<uintptr_t>(&blk));
    for (; blk; plyr_module_func(PLYR_CORE_MPL, 1024, reinterpret_cast<uintptr_t>(&blk))) {
      blocks.push_back(blk);
      if (blocks.size() > 8) break;
    }
    blocks.pop_back();
    uint64_t t0 = mw_now_ms();
    mpl_exhausted = plyr_module_func(PLYR_CORE_MPL, 4096, reinterpret_cast<uintptr_t>(&blk));
    gave_up_ms = mw_now_ms() - t0;
    for (void* b : blocks) rel_mpl(G_player.mpl, b);
  }));
  const mw_plyr_pipe_ops_t* const real[PLYR_MAX] = {&plyr_video_pipe_ops, &plyr_photo_pipe_ops, &plyr_sound_pipe_ops,
                                                    &plyr_thumb_pipe_ops};
  for (int t = 0; t < PLYR_MAX; t++) {
    EXPECT_EQ(boot_pipes[t], real[t]) << "pipe type " << t;
    EXPECT_EQ(boot_types[t], t) << "player " << t;
  }
  EXPECT_EQ(boot_video_state, PLYR_IDLE);
  EXPECT_EQ(again, -1) << "the core initialised once";
  EXPECT_EQ(fifth_type, -1) << "a fifth pipe type";
  EXPECT_EQ(dup, -1) << "a second player of one type";
  EXPECT_EQ(free_direct, -1) << "a direct command to a free id";
  EXPECT_EQ(fifth, -1) << "a fifth player";
  EXPECT_EQ(taken('i').size(), 4u) << "each type's pipe made once";
  for (int t = 0; t < PLYR_MAX; t++) EXPECT_EQ(g_spy[t].player, t) << "type " << t << " is player " << t;
  EXPECT_EQ(direct, 0);
  std::vector<seen> f = taken('f');
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].player, 1);
  EXPECT_EQ(f[0].code, 0xC0000210u);
  EXPECT_EQ(f[0].arg, 77u);
  EXPECT_EQ(f[0].task, caller) << "a direct command runs in the caller's task";
  EXPECT_EQ(rel_playing, -1) << "a playing player";
  EXPECT_EQ(rel_idle, 0);
  std::vector<seen> d = taken('d');
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].player, 2);
  EXPECT_EQ(set, 0);
  EXPECT_EQ(get, 0);
  EXPECT_EQ(got, 1234u);
  EXPECT_EQ(mpl_first, 0);
  EXPECT_EQ(mpl_exhausted, -1);
  // 100 tries, 10 ms apart (each wait a tick over its 10 ms).
  EXPECT_GE(gave_up_ms, 990u);
  EXPECT_LE(gave_up_ms, 1100u);
}

// The settings both the video and the photo pipe keep reach the two players (a refusal by either
// answers -1, the other keeps it); the zoom rectangles come from the photo player when it is active,
// else from the video player, else from none.
TEST(PlyrCore, TheZoomAndDisplaySettingsReachTheVideoAndThePhotoPlayer) {
  std::string card = mw_make_card("plyr_both.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  struct sent {
    const char* what;
    uint32_t code, arg;
    int32_t result;
  };
  std::vector<sent> r;
  std::vector<std::vector<int32_t>> reached;   // the players each call reached
  std::vector<int32_t> info_from;              // the player that gave the rectangles (-1 none)
  ASSERT_TRUE(mw_run_camera([&] {
    start(PLYR_MAX);
    auto call = [&](const char* what, uint32_t code, uint32_t arg, int32_t result) {
      std::vector<int32_t> to;
      for (const seen& f : taken('f'))
        if (f.code == code && f.arg == arg) to.push_back(f.player);
      g_seen.clear();
      r.push_back({what, code, arg, result});
      reached.push_back(to);
    };
    g_seen.clear();
    call("zoom report", 0xC000020D, 1, QMP_play_set_zoom_report(1));
    call("osd scale", 0xC000020E, 2, QMP_play_set_osd_scale(2));
    call("alignment", 0xC0000225, 0x11, QMP_play_cmd225(0x11));
    call("fit", 0xC0000229, 3, QMP_play_cmd229(3));
    call("photo alignment", 0xC0000225, 0x22, QMP_play_cmd225_photo(0x22));
    g_spy[PLYR_PHOTO].refused = 0xC000020D;
    call("refused by the photo", 0xC000020D, 0, QMP_play_set_zoom_report(0));
    g_spy[PLYR_PHOTO].refused = 0;
    g_spy[PLYR_VIDEO].refused = 0xC000020E;
    call("refused by the video", 0xC000020E, 0, QMP_play_set_osd_scale(0));
    g_spy[PLYR_VIDEO].refused = 0;
    int32_t rects[8] = {};
    const int32_t states[3][2] = {{PLYR_IDLE, PLYR_IDLE}, {PLYR_PLAY, PLYR_IDLE}, {PLYR_PLAY, PLYR_PLAY}};
    for (const auto& st : states) {
      g_spy[PLYR_VIDEO].state = st[0];
      g_spy[PLYR_PHOTO].state = st[1];
      g_seen.clear();
      QMP_play_get_zoom_info(rects);
      int32_t from = -1;
      for (const seen& f : taken('f'))
        if (f.code == 0xC000020F) from = f.player;
      info_from.push_back(from);
    }
  }));
  const std::vector<int32_t> both = {PLYR_VIDEO, PLYR_PHOTO}, photo = {PLYR_PHOTO};
  const int32_t want_result[] = {0, 0, 0, 0, 0, -1, -1};
  ASSERT_EQ(r.size(), 7u);
  for (size_t i = 0; i < r.size(); i++) {
    EXPECT_EQ(r[i].result, want_result[i]) << r[i].what;
    EXPECT_EQ(reached[i], i == 4 ? photo : both) << r[i].what;
  }
  EXPECT_EQ(info_from, (std::vector<int32_t>{-1, PLYR_VIDEO, PLYR_PHOTO}));
}

// The captures' waits are bounded: a movie that is not paused refuses the still after a second of
// polls (the Part's message); a playback-capture recorder that never reports idle again (here one
// that takes every command and does nothing) gives the still and the photo capture up after their
// polls with a line each, and the photo player gets its picture buffer back. The application task
// that asked goes on (the Part polls without end).
mw_recorder_ops_t g_busy_recorder;
int32_t busy_recorder_func(uint32_t cmd, int, uintptr_t) { return cmd == MW_REC_GET_STATE ? 3 : 0; }

TEST(PlyrCore, TheCapturesGiveUpOnAMovieNotPausedAndOnARecorderThatNeverIdles) {
  std::string card = mw_make_card("plyr_capture.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  struct run {
    int32_t result = 0;
    uint64_t ms = 0;
    int lines = 0;
  };
  run not_paused, still, frame;
  size_t frame_ends = 0;
  ASSERT_TRUE(mw_run_camera([&] {
    start(PLYR_MAX);
    auto timed = [](const char* line, const std::function<int32_t()>& f) {
      run r;
      int before = mw_count_printed_prefix(line);
      uint64_t t0 = mw_now_ms();
      r.result = f();
      r.ms = mw_now_ms() - t0;
      r.lines = mw_count_printed_prefix(line) - before;
      return r;
    };
    not_paused = timed("Player is not in video paused state", [] { return QMP_play_capture_still(0); });
    rec_pipe_t* pbcap = rec_pipe(mw_ids.rec_sm[4]);
    ASSERT_NE(pbcap, nullptr);
    const mw_recorder_ops_t* kept = pbcap->ops;
    g_busy_recorder = *kept;
    g_busy_recorder.func = busy_recorder_func;
    pbcap->ops = &g_busy_recorder;
    g_spy[PLYR_VIDEO].asked = 0xC0000203;
    g_spy[PLYR_VIDEO].answer = 1;
    still = timed("QMP_play_capture_still: the capture never ended", [] { return QMP_play_capture_still(0); });
    g_seen.clear();
    frame = timed("QMP_play_capture_frame: the capture never ended", [] { return QMP_play_capture_frame(); });
    for (const seen& f : taken('f')) frame_ends += f.player == PLYR_PHOTO && f.code == 0xC0000221;
    pbcap->ops = kept;
  }));
  EXPECT_EQ(not_paused.result, -1);
  EXPECT_EQ(not_paused.lines, 1);
  EXPECT_GE(not_paused.ms, 990u);
  EXPECT_LE(not_paused.ms, 1200u);
  for (const run* r : {&still, &frame}) {
    EXPECT_EQ(r->result, -1);
    EXPECT_EQ(r->lines, 1);
    EXPECT_GE(r->ms, 10000u) << "a thousand polls 10 ms apart";
    EXPECT_LE(r->ms, 11500u);
  }
  EXPECT_EQ(frame_ends, 1u) << "the photo player's buffer given back";
}

// Transitions and queued commands run in the flow-control task: a transition with a negative
// argument answers 0 only when the pipe reached the state; a held command (flags 0x03) holds every
// later command of every player until 0xC0000201, which answers the held command's result.
TEST(PlyrCore, AHeldCommandHoldsEveryPlayerUntilItsResultIsRead) {
  std::string card = mw_make_card("plyr_held.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  int32_t reached = -9, refused = 0, idle = -9, held = -9, result = -9;
  size_t during = 0, after = 0;
  std::vector<seen> order;
  ID caller = 0;
  ASSERT_TRUE(mw_run_camera([&] {
    caller = self();
    start(PLYR_MAX);
    reached = mw_plyr_func(PLYR_GO_PLAY_VIDEO, 0, u(-1));
    g_spy[1].reaches_play = false;
    refused = mw_plyr_func(PLYR_GO_PLAY_VIDEO, 1, u(-1));
    idle = mw_plyr_func(PLYR_GO_IDLE, 0, u(-1));
    g_seen.clear();
    held = mw_plyr_func(0xC003041B, 0, 5);   // waits until handled, then the task holds
    EXPECT_EQ(mw_plyr_func(PLYR_GO_IDLE, 1, 0), 0);
    EXPECT_EQ(mw_plyr_func(0xC000042E, 1, 6), 0);
    EXPECT_EQ(mw_plyr_func(0xC0000425, 2, 7), 0);
    dly_tsk(200);
    during = taken('t').size();
    result = mw_plyr_func(PLYR_RELEASE_HELD, 0, 0);
    dly_tsk(50);
    after = taken('t').size();
    order = taken('t');
  }));
  EXPECT_EQ(reached, 0);
  EXPECT_EQ(refused, -1) << "the state was not reached";
  EXPECT_EQ(idle, 0);
  EXPECT_EQ(held, 0);
  EXPECT_EQ(during, 1u) << "only the held command ran";
  EXPECT_EQ(result, 0x1B) << "the held command's result";
  ASSERT_EQ(after, 4u);
  const uint32_t want[4] = {0xC003041B, PLYR_GO_IDLE, 0xC000042E, 0xC0000425};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(order[i].code, want[i]) << i;
    EXPECT_NE(order[i].task, caller) << "in the flow-control task";
  }
  EXPECT_EQ(order[1].player, 1);
  EXPECT_EQ(order[3].player, 2);
}

// The demux manager: the DSP's notices go to the players in id order up to the first free id, the
// audio decoder's to every player; a message for a free id is dropped (also its end-of-task word),
// a player's own message reaches its pipe, and the end word for a player ends the task.
TEST(PlyrCore, TheDemuxManagerHandsNoticesToThePlayersInIdOrder) {
  std::string card = mw_make_card("plyr_dmgr.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  ID caller = 0;
  ASSERT_TRUE(mw_run_camera([&] {
    caller = self();
    start(3);
    g_seen.clear();
    plyr_dmgr_post(0x50000000, 9, 0);
    plyr_dmgr_post(PLYR_AUDIO_DEC_NOTICE, 0, 0);
    plyr_dmgr_post(PLYR_DMGR_END, 3, 0);   // a free id: dropped
    plyr_dmgr_post(PLYR_DEMUX_STEP, 1, 4);
    plyr_dmgr_post(PLYR_DMGR_END, 0, 0);
    plyr_dmgr_post(PLYR_DEMUX_STEP, 2, 5);   // after the end: nobody reads it
    dly_tsk(100);
  }));
  std::vector<seen> x = taken('x');
  struct want {
    int32_t player;
    uint32_t code;
    uintptr_t arg;
  };
  const want w[] = {{0, 0x50000000, 9},
                    {1, 0x50000000, 9},
                    {2, 0x50000000, 9},
                    {0, PLYR_AUDIO_DEC_NOTICE, 0},
                    {1, PLYR_AUDIO_DEC_NOTICE, 0},
                    {2, PLYR_AUDIO_DEC_NOTICE, 0},
                    {1, PLYR_DEMUX_STEP, 4},
                    {0, PLYR_DMGR_END, 0}};
  ASSERT_EQ(x.size(), std::size(w));
  for (size_t i = 0; i < std::size(w); i++) {
    EXPECT_EQ(x[i].player, w[i].player) << i;
    EXPECT_EQ(x[i].code, w[i].code) << i;
    EXPECT_EQ(x[i].arg, w[i].arg) << i;
    EXPECT_NE(x[i].task, caller) << i;
  }
}

// The display listener: with no player holding the decoder it does nothing but its
// after-configuration callback gives the display lock back; with one, the busy players are told
// before (0xC000021E, 0xC000021D directly) and after (0xC000040E, 0xC0000410 queued) each change.
TEST(PlyrCore, TheDisplayListenerTellsTheBusyPlayersOnlyWhileOneDecodes) {
  std::string card = mw_make_card("plyr_vout.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  bool lock_back = false, lock_after = false;
  std::vector<seen> quiet, busy;
  ASSERT_TRUE(mw_run_camera([&] {
    start(PLYR_MAX);
    g_spy[1].state = PLYR_PLAY;
    g_seen.clear();
    plyr_vout_listener.on_change(0);
    plyr_vout_listener.on_done(0);
    plyr_vout_listener.on_layer(0);
    plyr_vout_listener.on_layer_done(0);
    dly_tsk(20);
    quiet = g_seen;
    T_RFLG r{};
    ref_flg(G_player.flag, &r);
    lock_back = (r.flgptn & PLYR_EV_DISPLAY_LOCK) != 0;
    plyr_dec_claim();
    g_seen.clear();
    plyr_vout_listener.on_change(1);
    plyr_vout_listener.on_done(1);
    plyr_vout_listener.on_layer(1);
    plyr_vout_listener.on_layer_done(1);
    dly_tsk(20);
    busy = g_seen;
    ref_flg(G_player.flag, &r);
    lock_after = (r.flgptn & PLYR_EV_DISPLAY_LOCK) != 0;
    plyr_dec_release();
  }));
  EXPECT_TRUE(quiet.empty());
  EXPECT_TRUE(lock_back);
  EXPECT_TRUE(lock_after);
  ASSERT_EQ(busy.size(), 4u);
  const std::pair<char, uint32_t> want[4] = {{'f', PLYR_VOUT_RECONFIG},
                                             {'f', PLYR_VOUT_LAYER_CHANGE},
                                             {'t', PLYR_VOUT_CONFIGURED},
                                             {'t', PLYR_VOUT_LAYER_DONE}};
  // The queued words arrive when the flow-control task runs; the direct ones at once.
  std::vector<std::pair<char, uint32_t>> got;
  for (const seen& s : busy) {
    EXPECT_EQ(s.player, 1);
    got.push_back({s.op, s.code});
  }
  std::sort(got.begin(), got.end());
  std::vector<std::pair<char, uint32_t>> sorted(want, want + 4);
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(got, sorted);
}

// A 720 x 480 clip on a 576-line television output is placed in the output reduced by 1.2 (the
// scaler's tweak for NTSC on PAL) and centred in it; on a 480-line output it takes the whole height.
TEST(PlyrCore, AnNtscClipOnA576LineOutputGetsTheReducedCentredWindow) {
  std::string card = mw_make_card("plyr_pal.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  struct placed {
    int ch = -1;
    plyr_vchan_t v{};
  };
  placed pal, ntsc;
  ASSERT_TRUE(mw_run_camera([&] {
    start(PLYR_MAX);
    auto place = [](uint32_t tv_mode, uint16_t lines, placed* out) {
      QMP_disp_config_vout(D1_DEV_TVE, tv_mode, 0, 0);
      dly_tsk(100);
      for (int ch = 0; ch < 2; ch++)
        if (plyr_channel_info(ch).key.device == D1_DEV_TVE && plyr_channel_info(ch).height == lines) out->ch = ch;
      if (out->ch < 0) return;
      static mw_movie_info_t clip;
      clip = mw_movie_info_t{};
      clip.width = 720;
      clip.height = 480;
      clip.aspect_x = 4;
      clip.aspect_y = 3;
      auto c = std::make_unique<plyr_video_ctx>();
      c->info = &clip;
      plyr_video_setup_display(out->ch, 0, c.get());
      out->v = c->chan[out->ch];
    };
    place(4, 576, &pal);
    place(2, 480, &ntsc);
  }));
  ASSERT_GE(pal.ch, 0) << "no 576-line television channel";
  ASSERT_GE(ntsc.ch, 0) << "no 480-line television channel";
  EXPECT_EQ(pal.v.full_w, 720);
  EXPECT_EQ(pal.v.full_h, 576);
  // Within 600 x 480, as large as the clip's shape lets it, and centred in 720 x 576.
  EXPECT_LE(pal.v.win_w, 600);
  EXPECT_LE(pal.v.win_h, 480);
  EXPECT_TRUE(pal.v.win_w == 600 || pal.v.win_h == 480) << pal.v.win_w << " x " << pal.v.win_h;
  EXPECT_NEAR(2 * pal.v.win_x + pal.v.win_w, 720, 2) << pal.v.win_x;
  EXPECT_NEAR(2 * pal.v.win_y + pal.v.win_h, 576, 2) << pal.v.win_y;
  // On 480 lines the whole height, nothing reduced (the 4:3 clip between bands on the wide output).
  EXPECT_EQ(ntsc.v.win_h, 480);
  EXPECT_EQ(ntsc.v.win_y, 0);
  EXPECT_EQ(2 * ntsc.v.win_x + ntsc.v.win_w, 720) << ntsc.v.win_x;
  EXPECT_GT(ntsc.v.win_w, pal.v.win_w) << "a window the 576-line output reduces";
}

// A lock bit of the event flag: one give wakes every task waiting for it, and exactly one of them
// takes it; the next takes it when the holder gives it back.
int g_holding, g_most, g_took;
void locker(VP_INT) {
  plyr_wait_event(PLYR_EV_VIDEO_LOCK);
  g_took++;
  g_most = std::max(g_most, ++g_holding);
  dly_tsk(50);
  g_holding--;
  plyr_set_event(PLYR_EV_VIDEO_LOCK);
  ext_tsk();
}

// The movie's sound confirmed (bit 0x10): the player's wait ends on the audio tasks' word (both the
// output's ring start and the decoder's "no frame after the pictures' start" give it), a word from
// before the clear does not count, the tasks' other words do not end it, and without a word the wait
// gives up at its bound.
int g_wake_after_ms;
audio_wake g_wake_kind;
void waker(VP_INT) {
  dly_tsk(g_wake_after_ms);
  audio_wake_player(g_wake_kind);
  ext_tsk();
}
TEST(PlyrCore, TheWaitForTheMoviesSoundEndsOnTheAudioTasksWordOrItsBound) {
  std::string card = mw_make_card("plyr_movie_audio.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  struct wait_case {
    const char* name;
    bool stale;          // a word before the clear
    int wake_after_ms;   // the word from another task (-1: none)
    audio_wake kind;
    int32_t result;
    uint64_t least_ms, most_ms;
  };
  const wait_case cases[] = {
      {"the word ends it", false, 40, AUDIO_WAKE_MOVIE, 0, 40, 45},
      {"a word before the clear does not count", true, -1, AUDIO_WAKE_MOVIE, -1, 200, 205},
      {"the sound-alone output's word does not end it", false, 40, AUDIO_WAKE_OUT, -1, 200, 205},
      {"the sound-alone decoder's word does not end it", false, 40, AUDIO_WAKE_DEC, -1, 200, 205},
      {"no word: the bound", false, -1, AUDIO_WAKE_MOVIE, -1, 200, 205},
  };
  struct result {
    int32_t r = -9;
    uint64_t ms = 0;
  };
  std::vector<result> got(std::size(cases));
  static uint8_t stack[4096];
  ASSERT_TRUE(mw_run_camera([&] {
    for (size_t i = 0; i < std::size(cases); i++) {
      const wait_case& k = cases[i];
      if (k.stale) audio_wake_player(AUDIO_WAKE_MOVIE);
      plyr_clear_movie_audio();
      if (k.wake_after_ms >= 0) {
        g_wake_after_ms = k.wake_after_ms;
        g_wake_kind = k.kind;
        T_CTSK ct{TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(waker), 60, sizeof stack, stack};
        ASSERT_GT(acre_tsk(&ct), 0);
      }
      uint64_t t0 = mw_now_ms();
      got[i].r = plyr_wait_movie_audio(200);
      got[i].ms = mw_now_ms() - t0;
      dly_tsk(100);
      plyr_clear_movie_audio();
      clr_flg(G_player.flag, ~(PLYR_EV_AUDIO_OUT | PLYR_EV_AUDIO_DEC));
    }
  }));
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(got[i].r, cases[i].result);
    EXPECT_GE(got[i].ms, cases[i].least_ms);
    EXPECT_LE(got[i].ms, cases[i].most_ms);
  }
}

// The photo player's five post-processor slots: each registration takes the first free one; a sixth,
// with all five taken, answers -1 (told apart from slot 0), as does a registration without a record.
int32_t no_change(const uint32_t*) { return 0; }
TEST(PlyrCore, ThePhotoPlayersFivePostProcessorSlotsRefuseASixth) {
  std::string card = mw_make_card("plyr_postproc.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  static const plyr_postproc_impl_t impl{no_change};
  std::vector<int32_t> slots;
  int32_t none = 0;
  ASSERT_TRUE(mw_run_camera([&] {
    for (int i = 0; i < 6; i++)
      slots.push_back(mw_player_func(0xC0000212, PLYR_PHOTO, reinterpret_cast<uintptr_t>(&impl)));
    none = mw_player_func(0xC0000212, PLYR_PHOTO, 0);
  }));
  EXPECT_EQ(slots, (std::vector<int32_t>{0, 1, 2, 3, 4, -1}));
  EXPECT_EQ(none, -1);
}

TEST(PlyrCore, ALockBitIsHeldByOneTaskAtATime) {
  std::string card = mw_make_card("plyr_lock.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  int took_first = -1, took_later = -1;
  static uint8_t stacks[3][4096];
  ASSERT_TRUE(mw_run_camera([&] {
    start(0);
    plyr_wait_event(PLYR_EV_VIDEO_LOCK);   // the video pipe gave it at start-up
    for (auto& s : stacks) {
      T_CTSK ct{TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(locker), 60, sizeof s, s};
      ASSERT_GT(acre_tsk(&ct), 0);
    }
    dly_tsk(10);
    plyr_set_event(PLYR_EV_VIDEO_LOCK);
    dly_tsk(20);
    took_first = g_took;
    dly_tsk(300);
    took_later = g_took;
  }));
  EXPECT_EQ(took_first, 1) << "one give, one holder";
  EXPECT_EQ(took_later, 3);
  EXPECT_EQ(g_most, 1) << "never two holders at once";
}

}   // namespace

namespace {

// The demuxer of a file is the first of the pipe's list that accepts its name; ids of 0 are passed
// over, a name no format of the list accepts finds none.
TEST(PlyrCore, TheDemuxerOfAFileIsTheFirstOfTheListThatAcceptsIt) {
  std::string card = mw_make_card("plyr_find.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  struct find_case {
    const char16_t* name;
    const mw_format_ops_t* want;
  };
  const find_case cases[] = {{u"D:\\DCIM\\100MEDIA\\FILE0001.MP4", &fmt_isodemux_rec},
                             {u"D:\\DCIM\\100MEDIA\\FILE0001.MOV", &fmt_isodemux_rec},
                             {u"D:\\DCIM\\100MEDIA\\FILE0001.AVI", &fmt_avidemux_rec},
                             {u"D:\\DCIM\\100MEDIA\\FILE0001.JPG", &fmt_exifdemux_rec},
                             {u"D:\\DCIM\\100MEDIA\\FILE0001.TXT", nullptr}};
  std::vector<const mw_format_ops_t*> by_id, by_rec;
  std::vector<int> by_id_rc, by_rec_rc;
  ASSERT_TRUE(mw_run_camera([&] {
    // The registry's ids of the three demuxers, found by their records.
    int32_t ids[4] = {0, -1, -1, -1};
    const mw_format_ops_t* const want[3] = {&fmt_avidemux_rec, &fmt_exifdemux_rec, &fmt_isodemux_rec};
    for (int32_t id = 1; id < 32; id++) {
      const mw_format_ops_t* f = nullptr;
      if (mw_format_func(MW_FMT_GET_IMPL, static_cast<uintptr_t>(id), reinterpret_cast<uintptr_t>(&f)) != 0) continue;
      for (int k = 0; k < 3; k++)
        if (f == want[k]) ids[k + 1] = id;
    }
    for (const find_case& c : cases) {
      const mw_format_ops_t* f = &fmt_mp4mux_rec;
      by_id_rc.push_back(plyr_find_format_by_id(c.name, 4, ids, &f));
      by_id.push_back(f);
      by_rec_rc.push_back(plyr_find_format(c.name, 3, want, &f));
      by_rec.push_back(f);
    }
  }));
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_EQ(by_id_rc[i], cases[i].want ? 1 : 0) << i;
    EXPECT_EQ(by_id[i], cases[i].want) << i;
    EXPECT_EQ(by_rec_rc[i], cases[i].want ? 1 : 0) << i;
    EXPECT_EQ(by_rec[i], cases[i].want) << i;
  }
}

}   // namespace
