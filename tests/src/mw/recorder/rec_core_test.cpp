// The recorder registry, core and movie state machine on the chip models with the middleware started
// (no DSP, no card): the registry's limits and texts, the routing of parameter, execute and event
// commands, the core settings, and the movie recorder's transitions with the state words the
// application receives, by tables of cases; the preview YUV processor's registrations and idle task,
// and the still quality's choice.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "board_prints.h"
#include "drv_harness.h"
#include "src/mw/mw.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/recorder/rec.h"
#include "src/mw/recorder/rec_av.h"
#include "src/mw/recorder/rec_mmgr.h"
#include "src/mw/recorder/rec_preview.h"
#include "src/mw/recorder/rec_sound.h"
#include "src/audio/audio.h"
#include "src/mw/recorder/rec_support.h"
#include "src/system/hmsg.h"
#include "src/system/memmap.h"
#include "src/system/mqueue.h"
#include "src/drivers/soc/rct.h"
#include "src/system/stage_stubs.h"

namespace {

std::function<void()> g_body;
bool g_done;

void first_task(VP_INT) {
  drv_start_drivers();
  mw_init();
  g_body();
  g_done = true;
}

bool run(const std::function<void()>& body, uint64_t limit_ms = 60000) {
  g_body = body;
  g_done = false;
  drv_boot(first_task);
  for (uint64_t t = 0; t < limit_ms && !g_done; t += 10) drv_run_ms(10);
  return g_done;
}

// The words the application queue holds now, in order.
std::vector<uint32_t> drain() {
  std::vector<uint32_t> out;
  hmsg_code_t got = 0;
  while (hmsg_trcv(&got, TMO_POL) == E_OK) out.push_back(got);
  return out;
}

uintptr_t u(uint32_t v) { return v; }
uintptr_t p(const void* x) { return reinterpret_cast<uintptr_t>(x); }
constexpr int MOVIE = 1;   // the movie recorder's id: the first one the middleware creates

// ---- a fake implementation that records what reaches it ----
struct fake_call {
  uint32_t cmd;
  int inst;
};
std::vector<fake_call>* g_calls = new std::vector<fake_call>;
uint8_t g_fake_state[16];
bool g_fake_refuses;
int fake_init() { return 0; }
int fake_init_refuse() { return -1; }
int g_next_inst;
int fake_create(int) { return g_next_inst++; }
int fake_release(int) { return 0; }
int fake_set(int, uint32_t, uintptr_t) { return 0; }
int fake_get(int, uint32_t, uintptr_t) { return 0; }
int fake_mux(uint32_t, uint32_t, int) { return 0; }
int fake_state(uint32_t, uint32_t p1, int inst) {
  if (!g_fake_refuses) g_fake_state[inst] = static_cast<uint8_t>(p1 & 0xffff);
  return 0;
}
bool g_handled;
int fake_wait(int, uint32_t) {
  for (int i = 0; i < 100 && !g_handled; i++) dly_tsk(1);
  return g_handled ? 0 : -1;
}
int fake_setflags(int, uint32_t) { return 0; }
int32_t fake_func(uint32_t cmd, int inst, uintptr_t) {
  if (cmd == MW_REC_GET_STATE) return g_fake_state[inst];
  g_calls->push_back({cmd, inst});
  return 7;
}
const mw_recorder_ops_t FAKE = {fake_init, fake_create, fake_release, fake_set,      fake_get,
                                fake_mux,  fake_state,  fake_wait,    fake_setflags, fake_func};
const mw_recorder_ops_t REFUSING = {fake_init_refuse, fake_create, fake_release, fake_set,      fake_get,
                                    fake_mux,         fake_state,  fake_wait,    fake_setflags, fake_func};

// ---- registry ----

TEST(RecRegistry, SixteenthImplementationRefusedAndTheOthersStayUsable) {
  int32_t refused_id = 77, last_id = 77, sixteenth = 0, reg_result = 0, rec_id = 0, refused_id2 = 0;
  int count_after = 0;
  ASSERT_TRUE(run([&] {
    // Five recorders are registered at start; a refusing init gets no id and takes no place.
    reg_result = mw_recorder_func(MW_REC_REGISTER, p(&REFUSING), p(&refused_id));
    for (int i = 0; i < 10; i++) mw_recorder_func(MW_REC_REGISTER, p(&FAKE), p(&last_id));
    sixteenth = mw_recorder_func(MW_REC_REGISTER, p(&FAKE), p(&refused_id2));
    count_after = rec_impl_count;
    mw_recorder_func(MW_REC_CREATE, u(static_cast<uint32_t>(last_id)), p(&rec_id));
  }));
  EXPECT_EQ(reg_result, 0);
  EXPECT_EQ(refused_id, -1);
  EXPECT_EQ(last_id, 14);
  EXPECT_EQ(sixteenth, -1);
  EXPECT_EQ(count_after, 15);
  EXPECT_EQ(drv_count_printed("Too many MW stream implementation were registered."), 1);
  EXPECT_EQ(rec_id, 6) << "the fifteenth implementation still makes a recorder";
}

TEST(RecRegistry, CreateReleaseAndTheirTexts) {
  int32_t ids[12] = {}, never = 0, rel_twice = 0, rel_free = 0, no_impl = 0;
  ASSERT_TRUE(run([&] {
    int32_t impl = -1;
    mw_recorder_func(MW_REC_REGISTER, p(&FAKE), p(&impl));
    for (int i = 0; i < 11; i++) mw_recorder_func(MW_REC_CREATE, u(static_cast<uint32_t>(impl)), p(&ids[i]));
    no_impl = mw_recorder_func(MW_REC_CREATE, 14, p(&never));
    rel_free = mw_recorder_func(MW_REC_RELEASE, 6, 0);
    rel_twice = mw_recorder_func(MW_REC_RELEASE, 6, 0);
  }));
  EXPECT_EQ(ids[0], 6);
  EXPECT_EQ(ids[9], 15);
  EXPECT_EQ(ids[10], -1) << "fifteen recorders at most";
  EXPECT_EQ(drv_count_printed("Too many instances RECORDER_CONTEXT"), 1);
  EXPECT_EQ(no_impl, -1);
  EXPECT_EQ(never, -1);
  EXPECT_EQ(drv_count_printed("recorder id not yet register"), 1);
  EXPECT_EQ(rel_free, 0);
  EXPECT_EQ(rel_twice, -1);
  EXPECT_EQ(drv_count_printed("ID=6 recorder context not used"), 1);
}

// Sound contexts over a pool's 272-byte sound records (the sound recorder's pool: contexts and two
// records): each context gets its own record, cleared and typed 0x20002, and a slot; a third finds
// no record and gives its context back; the release of a context of the other kind is refused with
// its text, and a released record comes back cleared.
TEST(RecMmgr, SoundContextsTakeThePoolsSoundRecords) {
  bool made = false, third_none = false, again_same = false, again_clear = false, movie_ok = false;
  int wrong = 0, wrong_movie = 0, rel = -9, rel_movie = -9;
  uint32_t types[2] = {}, media[2] = {};
  int slots[2] = {-1, -1};
  const void* recs[2] = {};
  ASSERT_TRUE(run([&] {
    mmgr_pool_t* pool = mmgr_pool_create(3, 0, 0, 2);
    mmgr_pool_t* movies = mmgr_pool_create(1, 1, 0, 0);
    made = pool && movies;
    if (!made) return;
    mmgr_ctx_req req{2, 0, pool};
    mmgr_ctx_t* c[2] = {mw_mmgr_get_sound_context(&req), mw_mmgr_get_sound_context(&req)};
    for (int i = 0; i < 2 && c[i]; i++) {
      types[i] = c[i]->type;
      media[i] = mmgr_sound_of(c[i])->info.media_type;
      slots[i] = c[i]->slot;
      recs[i] = c[i]->rec;
    }
    third_none = mw_mmgr_get_sound_context(&req) == nullptr && !pool->ctxs[2].used;
    wrong = rel_movie_context(c[0]);
    mmgr_sound_of(c[0])->size_limit = 1234;
    rel = rel_sound_context(c[0]);
    mmgr_ctx_t* back = mw_mmgr_get_sound_context(&req);
    again_same = back && back->rec == recs[0];
    again_clear = back && mmgr_sound_of(back)->size_limit == 0;
    mmgr_ctx_req mreq{1, 0, movies};
    mmgr_ctx_t* m = mw_mmgr_get_movie_context(&mreq);
    movie_ok = m && mmgr_movie_of(m) != nullptr;
    wrong_movie = rel_sound_context(m);
    rel_movie = rel_movie_context(m);
    rel_sound_context(back);
    rel_sound_context(c[1]);
  }));
  ASSERT_TRUE(made);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(types[i], 0x20002u);
    EXPECT_EQ(media[i], 0x20002u);
    EXPECT_GE(slots[i], 0);
  }
  EXPECT_NE(slots[0], slots[1]);
  EXPECT_EQ(static_cast<const uint8_t*>(recs[1]) - static_cast<const uint8_t*>(recs[0]), 272);
  EXPECT_TRUE(third_none);
  EXPECT_EQ(drv_count_printed("mw_mmgr_get_sound_context: too many instances"), 1);
  EXPECT_EQ(wrong, -1);
  EXPECT_EQ(wrong_movie, -1);
  EXPECT_EQ(drv_count_printed("ctx_type error at rel_movie_context"), 2);
  EXPECT_EQ(rel, 0);
  EXPECT_TRUE(again_same);
  EXPECT_TRUE(again_clear);
  EXPECT_TRUE(movie_ok);
  EXPECT_EQ(rel_movie, 0);
}

TEST(RecRegistry, ParameterForIdZeroReachesEveryRecorderOnceInIdOrder) {
  int32_t r = -5, r_addressed = 0, r_inactive = 0, r_event = 0, r_bad_event = 0;
  std::vector<fake_call> calls;
  ASSERT_TRUE(run([&] {
    int32_t impl = -1, a = 0, b = 0;
    mw_recorder_func(MW_REC_REGISTER, p(&FAKE), p(&impl));
    mw_recorder_func(MW_REC_CREATE, u(static_cast<uint32_t>(impl)), p(&a));
    mw_recorder_func(MW_REC_CREATE, u(static_cast<uint32_t>(impl)), p(&b));
    g_calls->clear();
    r = mw_recorder_func(0xBA002099, 0, 5);
    r_addressed = mw_recorder_func(0xBA002099, u(static_cast<uint32_t>(b)), 5);
    r_inactive = mw_recorder_func(0xBA002099, 9, 5);
    r_event = mw_recorder_func(0xBA000042, 0, 0);
    r_bad_event = mw_recorder_func(0xBA000050, 0, 0);
    calls = *g_calls;
  }));
  EXPECT_EQ(r, 0) << "a broadcast answers 0 whatever the recorders answer";
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].inst, 0);
  EXPECT_EQ(calls[1].inst, 1);
  EXPECT_EQ(calls[2].inst, 1) << "then the addressed one alone";
  EXPECT_EQ(r_addressed, 7);
  EXPECT_EQ(r_inactive, -1);
  EXPECT_EQ(drv_count_printed("Pipeline 9 is not active"), 1);
  EXPECT_EQ(r_event, 0);
  EXPECT_EQ(r_bad_event, -1);
}

TEST(RecRegistry, ExecuteWhileAnotherRecorderPreviewsIsRefusedAndPostsNothing) {
  int32_t r = 0, unknown = 0;
  uint8_t movie_state = 99;
  std::vector<uint32_t> words;
  ASSERT_TRUE(run([&] {
    int32_t impl = -1, other = 0;
    mw_recorder_func(MW_REC_REGISTER, p(&FAKE), p(&impl));
    mw_recorder_func(MW_REC_CREATE, u(static_cast<uint32_t>(impl)), p(&other));
    g_fake_state[0] = REC_STATE_PREVIEW;
    drain();
    r = mw_recorder_func(MW_REC_EXEC_PREVIEW, MOVIE, 0);
    unknown = mw_recorder_func(MW_REC_EXEC_PREVIEW, 12, 0);
    dly_tsk(200);
    movie_state = rec_av_inst(0)->state;
    words = drain();
  }));
  EXPECT_EQ(r, -1);
  EXPECT_EQ(drv_count_printed("other recorder pipe is action"), 1);
  EXPECT_EQ(unknown, -1);
  EXPECT_EQ(drv_count_printed("ID unknow pipe"), 1);
  EXPECT_EQ(movie_state, REC_STATE_IDLE);
  EXPECT_TRUE(words.empty()) << "nothing reached the state machine";
}

TEST(RecRegistry, SignalledExecuteAnswersMinusOneWhenTheStateWasNotReached) {
  int32_t r = 0;
  ASSERT_TRUE(run([&] {
    int32_t impl = -1, id = 0;
    mw_recorder_func(MW_REC_REGISTER, p(&FAKE), p(&impl));
    mw_recorder_func(MW_REC_CREATE, u(static_cast<uint32_t>(impl)), p(&id));
    g_fake_state[0] = REC_STATE_PREVIEW;
    g_fake_refuses = true;
    g_handled = true;
    r = mw_recorder_func(uint32_t{MW_REC_EXEC_IDLE} | REC_TRANSIT_SIGNAL, u(static_cast<uint32_t>(id)), 0);
  }));
  EXPECT_EQ(r, -1);
}

TEST(RecCore, SettingsKeepTheirBounds) {
  uint32_t extra = 0, res_before = 0, res_after = 0, res_ok = 0;
  int32_t wait_r = -1, ref_after = 0;
  uint64_t waited = 0;
  ASSERT_TRUE(run([&] {
    mw_recorder_func(MW_REC_CORE_SET, 0xBA008007, 40);
    extra = rec_core.extra_limit;
    res_before = rec_core.res_rate_min;
    mw_recorder_func(MW_REC_CORE_SET, 0xBA008013, 101);
    res_after = rec_core.res_rate_min;
    mw_recorder_func(MW_REC_CORE_SET, 0xBA008013, 80);
    res_ok = rec_core.res_rate_min;
    // A lock bit nobody sets: the wait gives up after its time-out, clears it and goes on.
    recorder_clear_flags(0x800000);
    SYSTIM t0 = 0, t1 = 0;
    get_tim(&t0);
    wait_r = recorder_wait_flags(0x800000, 300);
    get_tim(&t1);
    waited = t1 - t0;
    recorder_set_flags(0x800000);
    recorder_wait_flags(0x800000, 0);
    ref_after = recorder_ref_flags(0x800000);
  }));
  EXPECT_EQ(extra, 16u);
  EXPECT_EQ(res_before, 50u);
  EXPECT_EQ(res_after, 50u);
  EXPECT_EQ(drv_count_printed("RES_RATE_MIN Valid value is between 0 and 100"), 1);
  EXPECT_EQ(res_ok, 80u);
  EXPECT_EQ(wait_r, 0);
  EXPECT_GE(waited, 300u);
  EXPECT_EQ(drv_count_printed("recorder_wait_flags: timeout waiting 800000"), 1);
  EXPECT_EQ(ref_after, -1) << "taken bits are clear";
}

// The movie recorder's answers by a table: a command of its own range that it does not know is
// refused with its number (it answered 0 as if done); the commands of the core, of the other
// recorders and of the players that reach it answer 0 and print nothing.
TEST(RecAvFunc, TheAnswerOfACommandWithoutWorkHere) {
  struct row {
    uint32_t cmd;
    int32_t answer;
  };
  const row rows[] = {{0xBA0020FE, -1}, {0xBA0020A0, -1}, {0xBA00202A, 0}, {0xBA00202B, 0}, {0xBA002031, 0},
                      {0xBA002035, 0},  {0xBA002036, 0},  {0xBA002037, 0}, {0xBA00203A, 0}, {0xBA002050, 0},
                      {0xBA00205A, 0},  {0xBA00205C, 0},  {0xBA00205F, 0}, {0xBA002029, 0}, {0xBA00206F, 0}};
  std::vector<int32_t> answers;
  ASSERT_TRUE(run([&] {
    for (const row& r : rows) answers.push_back(mw_recorder_func(r.cmd, MOVIE, 0));
  }));
  ASSERT_EQ(answers.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); i++) {
    char text[48];
    snprintf(text, sizeof text, "AV_REC: unknown command 0x%08x", rows[i].cmd);
    SCOPED_TRACE(text);
    EXPECT_EQ(answers[i], rows[i].answer);
    EXPECT_EQ(drv_count_printed(text), rows[i].answer == -1 ? 1 : 0);
  }
}

// The commands with work of their own: the container's option bytes, the external-data handler's
// frame size asked and set through the recorder, and a video mode set for the recorder (the
// thumbnail record, the main stream's copy and timing, the frame-rate adjustment cleared).
TEST(RecAvFuncWork, TheOptionBytesTheTracksFrameSizeAndTheVideoModeSetUp) {
  uint8_t format = 0, opt[8] = {};
  uint16_t bits = 0, thumb[6] = {};
  int32_t mux = -9, size0 = -9, size1 = -9, set = -9, set_null = -9, mode = -9, mode_null = -9;
  uint8_t copy = 0, option = 0, adjust_flag = 9;
  uint32_t adjust[2] = {9, 9}, scale = 0, duration = 0;
  uint8_t pccam_format = 0, pccam_flip[2] = {9, 9};
  ASSERT_TRUE(run([&] {
    // The PC camera's container byte, then its flip bytes from the same value (bits 0-1: 2, 4-5: 1).
    mw_recorder_func(MW_REC_SET_MUX_FORMAT, static_cast<uint32_t>(mw_rec_pccam()), 0x12);
    const rec_av_ctx_t* cam = rec_av_inst(REC_PCCAM_INSTANCE);
    pccam_format = cam->mux_cfg->mux_format;
    memcpy(pccam_flip, cam->flip, 2);
    rec_av_ctx_t* c = rec_av_inst(0);
    c->mux_cfg->option_bits = 0x5;   // the scan bit and a bit a movie file clears
    mux = mw_recorder_func(MW_REC_SET_MUX_FORMAT, MOVIE, 1);
    format = c->mux_cfg->mux_format;
    bits = c->mux_cfg->option_bits;
    memcpy(opt, c->mux_cfg->opt, 8);
    uint32_t size[2] = {1, 2048};
    set = mw_recorder_func(MW_REC_EXT_CONFIG, MOVIE, p(size));
    set_null = mw_recorder_func(MW_REC_EXT_CONFIG, MOVIE, 0);
    size0 = mw_recorder_func(MW_REC_EXT_QUERY, MOVIE, 0);
    size1 = mw_recorder_func(MW_REC_EXT_QUERY, MOVIE, 1);
    // The core hands the record on to each recorder after its own part (the source's selection).
    c->venc[0].frame_rate = 25;
    c->adjust[0] = 24, c->adjust[1] = 1, c->vfmt[0].adjust[0] = 1;
    c->vfmt[0].time_scale = 360000;
    uint8_t video_mode[12] = {5, 0};
    mode = rec_av_func(MW_REC_SET_VIDEO_MODE, 0, p(video_mode));
    mode_null = rec_av_func(MW_REC_SET_VIDEO_MODE, 0, 0);
    memcpy(thumb, c->thumb, sizeof thumb);
    copy = c->venc[0].copy_flag;
    option = c->venc[0].option_byte;
    adjust[0] = c->adjust[0], adjust[1] = c->adjust[1];
    adjust_flag = c->vfmt[0].adjust[0];
    scale = c->vfmt[0].time_scale;
    duration = c->vfmt[0].frame_duration;
  }));
  EXPECT_EQ(mux, 0);
  EXPECT_EQ(format, 1);
  EXPECT_EQ(bits, 0xEF03) << "bits 0x2, 0x100-0x800, 0x2000-0x8000 set, 0x4 cleared, the scan kept";
  EXPECT_EQ(std::vector<uint8_t>(opt, opt + 8), (std::vector<uint8_t>{1, 0, 40, 0, 0, 16, 16, 1}));
  EXPECT_EQ(set, 0);
  EXPECT_EQ(set_null, -1);
  EXPECT_EQ(size0, 512) << "the handler's own size";
  EXPECT_EQ(size1, 2048);
  EXPECT_EQ(mode, 0);
  EXPECT_EQ(mode_null, -1);
  EXPECT_EQ(std::vector<uint16_t>(thumb, thumb + 6), (std::vector<uint16_t>{0, 1, 352, 240, 352, 240}));
  EXPECT_EQ(copy, 1);
  EXPECT_EQ(option, 1);
  EXPECT_EQ(adjust[0], 0u);
  EXPECT_EQ(adjust[1], 0u);
  EXPECT_EQ(adjust_flag, 0);
  EXPECT_EQ(scale, 180000u);
  EXPECT_EQ(duration, 7200u) << "180000 / 25";
  EXPECT_EQ(pccam_format, 0x12);
  EXPECT_EQ(pccam_flip[0], 0) << "1 - (2 >> 1) + (2 & 1)";
  EXPECT_EQ(pccam_flip[1], 2) << "1 - (1 >> 1) + (1 & 1)";
}

// ---- the movie recorder's state machine ----

struct transit_case {
  const char* name;
  std::vector<uint32_t> requests;   // request words (state | flags), posted one after the other
  uint8_t final_state;
  std::vector<uint32_t> words;   // what the application receives
};

class RecAvTransit : public ::testing::TestWithParam<transit_case> {};

TEST_P(RecAvTransit, StateAndReports) {
  const transit_case& tc = GetParam();
  uint8_t state = 99;
  std::vector<uint32_t> words;
  ASSERT_TRUE(run([&] {
    drain();
    for (uint32_t req : tc.requests) {
      if (req == REC_EV_VIN_LOST) {
        mw_recorder_func(MW_REC_CORE_SET, 0xBA00800E, 1);   // the video decoder's input
        rec_stm_post(REC_EV_VIN_LOST, 0, MOVIE);
      } else {
        rec_stm_post(REC_MSG_TRANSIT, req, MOVIE);
      }
      dly_tsk(300);
    }
    state = rec_av_inst(0)->state;
    words = drain();
  }));
  EXPECT_EQ(state, tc.final_state);
  EXPECT_EQ(words, tc.words);
}

const transit_case TRANSIT_CASES[] = {
    {"IdleToPreviewAndBack", {1, 0}, 0, {1, 0}},
    {"PreviewToItselfRefusedReportsOne", {1, 1}, 1, {1, 1}},
    {"StillPreviewThenBackToVideo", {1, 2, 1}, 1, {1, 2, 1}},
    {"UnknownRequestInStillPreviewDropsToPreview", {1, 2, 9}, 1, {1, 2, 1}},
    {"PlayerStateRefusedFromIdle", {7}, 0, {0}},
    {"RecordFromIdleRefused", {5}, 0, {0}},
    {"QuietSuccessReportsNothing", {1, uint32_t{REC_TRANSIT_QUIET}}, 0, {1}},
    {"QuietFailureReportsTheState", {1, 1u | REC_TRANSIT_QUIET}, 1, {1, 1}},
    {"NoCardRecordingRefusedStaysInPreview", {1, 5}, 1, {1, 1}},
    {"LostYuvInputThenIdle", {1, REC_EV_VIN_LOST, 0}, 0, {1, 10, 0}},
    {"CaptureNotBuiltRefusedInPreview", {1, 4}, 1, {1, 1}},
};
INSTANTIATE_TEST_SUITE_P(Table, RecAvTransit, ::testing::ValuesIn(TRANSIT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the playback-capture recorder's one request ----

class RecPbcapTransit : public ::testing::TestWithParam<transit_case> {};

// Only a capture from idle is taken; every way a capture ends (here: no card, so no room for the
// picture) sends the recorder back to idle without a state word, ready for the next.
TEST_P(RecPbcapTransit, OnlyACaptureFromIdleIsTakenAndEveryCaptureEndsIdle) {
  const transit_case& tc = GetParam();
  uint8_t state = 99;
  int32_t signalled = 0;
  std::vector<uint32_t> words;
  ASSERT_TRUE(run([&] {
    const uint32_t id = static_cast<uint32_t>(mw_ids.rec_sm[4]);
    drain();
    for (uint32_t req : tc.requests) {
      rec_stm_post(REC_MSG_TRANSIT, req, id);
      dly_tsk(300);
    }
    state = static_cast<uint8_t>(mw_recorder_func(MW_REC_GET_STATE, id, 0));
    words = drain();
    signalled = mw_recorder_func(uint32_t{MW_REC_EXEC_PREVIEW} | REC_TRANSIT_SIGNAL, id, 0);
  }));
  EXPECT_EQ(state, tc.final_state);
  EXPECT_EQ(words, tc.words);
  EXPECT_EQ(signalled, -1) << "preview is no request of the playback capture";
}

// The strips of a playback capture's 160 x 120 thumbnail: the movie's form letter-boxes a wider
// picture; the photo's form letter-boxes a wider one and pillar-boxes a narrower one; a picture
// taller than the thumbnail gets no strips from the movie's form (its formula would go below 0).
TEST(RecPbcap, ThumbnailStripsByTable) {
  struct strip_case {
    uint32_t w, h, tw, th;
    int kind;
    uint16_t x, y;
  };
  const strip_case cases[] = {
      {320, 240, 160, 120, 1, 0, 0},  {1280, 720, 160, 120, 1, 0, 15}, {720, 408, 160, 120, 1, 0, 15},
      {640, 720, 160, 120, 1, 0, 0},  {640, 480, 160, 120, 2, 0, 0},   {1920, 1080, 160, 120, 2, 0, 15},
      {480, 640, 160, 120, 2, 35, 0}, {1280, 720, 320, 240, 1, 0, 0},  {1280, 720, 160, 120, 3, 0, 0},
      {1280, 0, 160, 120, 1, 0, 0},
  };
  for (const strip_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " kind " + std::to_string(c.kind));
    uint16_t x = 9, y = 9;
    rec_pbcap_thumb_strips(c.w, c.h, c.tw, c.th, c.kind, &x, &y);
    EXPECT_EQ(x, c.x);
    EXPECT_EQ(y, c.y);
  }
}

const transit_case PBCAP_CASES[] = {
    {"PreviewRefused", {1}, 0, {0}},
    {"RecordRefused", {5}, 0, {0}},
    {"IdleRefused", {0}, 0, {0}},
    {"CaptureWithoutACardEndsIdle", {4}, 0, {4, 0x40060003}},
    {"QuietCaptureReportsOnlyTheCard", {4u | REC_TRANSIT_QUIET}, 0, {0x40060003}},
    {"ACaptureAfterAnEndedOne", {4, 4}, 0, {4, 0x40060003, 4, 0x40060003}},
};
INSTANTIATE_TEST_SUITE_P(Table, RecPbcapTransit, ::testing::ValuesIn(PBCAP_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RecAvTransit, NoCardRefusalSaysWhy) {
  ASSERT_TRUE(run([&] {
    rec_stm_post(REC_MSG_TRANSIT, 1, MOVIE);
    rec_stm_post(REC_MSG_TRANSIT, 5, MOVIE);
    dly_tsk(500);
  }));
  int n = 0;
  for (const std::string& l : drv_prints())
    n += l.rfind("RECORDER: Storage freespace = 0KB, min required space = ", 0) == 0;
  EXPECT_EQ(n, 1);
}

TEST(RecAvTransit, SignalledExecuteReturnsAfterTheStateFunction) {
  int32_t r = -5;
  uint8_t state_at_return = 99;
  ASSERT_TRUE(run([&] {
    r = mw_recorder_func(uint32_t{MW_REC_EXEC_PREVIEW} | REC_TRANSIT_SIGNAL, MOVIE, 0);
    state_at_return = rec_av_inst(0)->state;
  }));
  EXPECT_EQ(r, 0);
  EXPECT_EQ(state_at_return, REC_STATE_PREVIEW);
}

// ---- the sound recorder's state machine ----

// Requests and events to the sound recorder (transit words are state | flags, the others event
// codes), in order; the words the application receives. Without a card a recording is refused: the
// card-full report and the unchanged state.
struct sound_case {
  const char* name;
  std::vector<std::pair<uint32_t, uint32_t>> posted;   // code, parameter 1
  std::vector<uint32_t> words;
};

class RecSoundTransit : public ::testing::TestWithParam<sound_case> {};

TEST_P(RecSoundTransit, StateAndReports) {
  const sound_case& tc = GetParam();
  uint8_t state = 99;
  std::vector<uint32_t> words;
  ASSERT_TRUE(run([&] {
    auto sound = static_cast<uint32_t>(mw_ids.rec_sm[1]);
    drain();
    for (auto [code, p1] : tc.posted) {
      rec_stm_post(code, p1, sound);
      dly_tsk(300);
    }
    state = static_cast<uint8_t>(mw_recorder_func(MW_REC_GET_STATE, sound, 0));
    words = drain();
  }));
  EXPECT_EQ(state, 0);
  EXPECT_EQ(words, tc.words);
}

const sound_case SOUND_CASES[] = {
    {"RecordingWithoutCardRefusedCardFull", {{REC_MSG_TRANSIT, 9}}, {0, 0x40060003}},
    {"MovieStatesRefusedFromIdle", {{REC_MSG_TRANSIT, 5}, {REC_MSG_TRANSIT, 1}}, {0, 0}},
    {"StopInIdleRefused", {{REC_MSG_TRANSIT, 0}}, {0}},
    {"QuietRefusalPostsNothing", {{REC_MSG_TRANSIT, 5u | REC_TRANSIT_QUIET}}, {}},
    {"CardFull", {{0xBA000086, 0}}, {0x40060003}},
    {"FileLimitThenAQuietIdle", {{0xBA000084, 0}}, {0x4006000A}},
    {"StorageFailure", {{0xBA000087, 0}}, {0x4006000C}},
    {"WriteTooSlowThenAQuietIdle", {{0x5000000C, 0}}, {0x40060004}},
    {"OtherEventsIgnored", {{0xBA000089, 0}, {0xBA00008A, 0}}, {}},
};
INSTANTIATE_TEST_SUITE_P(Table, RecSoundTransit, ::testing::ValuesIn(SOUND_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The sound context's muxer answers: -3 (the file at its limit) raises the file-limit event for
// every recorder; "no data" (-2) and 0 raise nothing; in the idle state the muxer is not asked.
int g_sound_answer, g_sound_calls;
int sound_process(mw_format_ctx_t*, uint32_t, uintptr_t, uintptr_t) {
  g_sound_calls++;
  return g_sound_answer;
}
int sound_nothing(mw_format_ctx_t*) { return 0; }
TEST(RecSoundMux, TheMuxersLimitAnswerRaisesTheFileLimitEvent) {
  int raised[4] = {-1, -1, -1, -1}, calls[4] = {};
  ASSERT_TRUE(run([&] {
    const mw_format_ops_t fake{nullptr, nullptr, nullptr, sound_nothing, sound_nothing, sound_process, nullptr};
    static mw_format_ctx_t fctx;
    mmgr_pool_t* pool = mmgr_pool_create(1, 0, 0, 1);
    mmgr_ctx_req req{static_cast<uint8_t>(mw_ids.rec_sm[1]), 0, pool};
    mmgr_ctx_t* ctx = pool ? mw_mmgr_get_sound_context(&req) : nullptr;
    if (!ctx) return;
    ctx->format = &fake;
    ctx->media = &fctx;
    const int answers[4] = {-3, -2, 0, -3};
    for (int i = 0; i < 4; i++) {
      ctx->state = i == 3 ? 0 : 2;   // the last one idle
      g_sound_answer = answers[i];
      g_sound_calls = 0;
      int before = rec_stm_count(0xBA000084);
      mw_sound_recorder_rec.mux(AUDIO_ENC_PROGRESS, 46, ctx->slot);
      dly_tsk(100);
      raised[i] = rec_stm_count(0xBA000084) - before;
      calls[i] = g_sound_calls;
    }
    rel_sound_context(ctx);
  }));
  EXPECT_EQ(raised[0], 1);
  EXPECT_EQ(calls[0], 1);
  EXPECT_EQ(raised[1], 0);
  EXPECT_EQ(raised[2], 0);
  EXPECT_EQ(raised[3], 0);
  EXPECT_EQ(calls[3], 0);
}

// ---- the movie recorder's parameters and support functions ----

TEST(RecAvParams, SettingsByTable) {
  int32_t adj20 = 0, adj30 = 0, adj40 = 0, fmt720 = 0, cavlc = 0, cavlc_fast = 0;
  uint32_t kept = 0, dropped = 0, kept30 = 9, period = 0, m = 0, n = 0, idr = 0;
  uint32_t avg_before = 0, avg_after = 0;
  ASSERT_TRUE(run([&] {
    rec_av_ctx_t* c = rec_av_inst(0);
    c->venc[0].frame_rate = 30;
    adj20 = mw_recorder_func(MW_REC_ADJUST_FRAME_RATE, MOVIE, 20);
    kept = c->adjust[0];
    dropped = c->adjust[1];
    adj30 = mw_recorder_func(MW_REC_ADJUST_FRAME_RATE, MOVIE, 30);
    kept30 = c->adjust[0];
    adj40 = mw_recorder_func(MW_REC_ADJUST_FRAME_RATE, MOVIE, 40);
    uint32_t track = static_cast<uint32_t>(mw_recorder_func(0xBA002087, MOVIE, 3));
    uint32_t ext[4] = {track, 1, 200, 7};
    mw_recorder_func(0xBA002088, MOVIE, p(ext));
    period = c->tracks[track].period;
    c->venc[0].width = 1280;
    c->venc[0].height = 720;
    fmt720 = mw_recorder_func(MW_REC_GET_VIDEO_FORMAT, MOVIE, 0);
    uint32_t gop[5] = {2, 0, 3, 16, 40};
    mw_recorder_func(MW_REC_VIDEO_SET_GOP, MOVIE, p(gop));
    m = c->venc[0].M, n = c->venc[0].N, idr = c->venc[0].idr_interval;
    // While the encoder runs the packed bit rate changes nothing.
    c->encoding = 1;
    avg_before = c->venc[0].avg_bitrate;
    uint32_t rate[4] = {1, 4000000, 64u << 23, 0};
    mw_recorder_func(MW_REC_VIDEO_SET_BITRATE, MOVIE, p(rate));
    avg_after = c->venc[0].avg_bitrate;
    c->encoding = 0;
    mw_recorder_func(0xBA002026, MOVIE, 1);
    cavlc_fast = static_cast<int32_t>(c->entropy);
    rct_set_core_freq(180000000);
    mw_recorder_func(0xBA002026, MOVIE, 1);
    cavlc = static_cast<int32_t>(c->entropy);
  }));
  EXPECT_EQ(adj20, 0);
  EXPECT_EQ(kept, 2u);
  EXPECT_EQ(dropped, 1u);
  EXPECT_EQ(adj30, 0);
  EXPECT_EQ(kept30, 0u);
  EXPECT_EQ(adj40, -1);
  EXPECT_EQ(drv_count_printed("adjust enc frame rate cannot bigger than original enc frame rate"), 1);
  EXPECT_EQ(period, 500u);
  EXPECT_EQ(drv_count_printed("MW_REC_SET_EXT_PERIOD: Period must >= 500ms"), 1);
  EXPECT_EQ(fmt720, 5);
  EXPECT_EQ(m, 3u);
  EXPECT_EQ(n, 15u);
  EXPECT_EQ(idr, 2u) << "40 rounded down to 30, divided by 15";
  EXPECT_EQ(avg_before, avg_after);
  EXPECT_EQ(cavlc_fast, 1) << "the board's core runs above 180 MHz";
  EXPECT_EQ(cavlc, 0) << "at 180 MHz CAVLC is refused";
  EXPECT_EQ(drv_count_printed("FATAL ERROR: K7T30 does not support CAVLC"), 1);
}

// The still's thumbnail size by both commands: a width of 32s up to 720 is taken; any other gives
// 160 x 120 and -1, and the first command also wants the still options and clears them on a refusal.
TEST(RecAvParams, StillThumbnailSizesByTable) {
  struct thumb_case {
    uint32_t cmd, options, w, h;
    int32_t result;
    uint16_t thumb_w, thumb_h;
    uint32_t options_after;
  };
  const thumb_case cases[] = {
      {0xBA002027, 0, 320, 240, 0, 320, 240, 0},  {0xBA002027, 0, 704, 480, 0, 704, 480, 0},
      {0xBA002027, 0, 720, 480, -1, 160, 120, 0}, {0xBA002027, 0, 100, 80, -1, 160, 120, 0},
      {0xBA002027, 0, 0, 120, -1, 160, 120, 0},   {0xBA002027, 0, 160, 0, -1, 160, 120, 0},
      {0xBA002006, 3, 320, 240, 0, 320, 240, 3},  {0xBA002006, 0, 320, 240, -1, 160, 120, 0},
      {0xBA002006, 3, 330, 240, -1, 160, 120, 0},
  };
  struct seen {
    int32_t result;
    uint16_t w, h;
    uint32_t options;
  };
  std::vector<seen> got;
  ASSERT_TRUE(run([&] {
    rec_av_ctx_t* c = rec_av_inst(0);
    for (const thumb_case& t : cases) {
      rec_core.still_options = t.options;
      uint32_t size[2] = {t.w, t.h};
      int32_t r = mw_recorder_func(t.cmd, MOVIE, p(size));
      got.push_back({r, c->still->thumb_w, c->still->thumb_h, rec_core.still_options});
    }
  }));
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].result, cases[i].result);
    EXPECT_EQ(got[i].w, cases[i].thumb_w);
    EXPECT_EQ(got[i].h, cases[i].thumb_h);
    EXPECT_EQ(got[i].options, cases[i].options_after);
  }
}

TEST(RecAvParams, VbrCalibrationAndRateBounds) {
  int32_t cal = 0, miss = -1;
  uint32_t max = 0;
  ASSERT_TRUE(run([&] {
    rec_vbr_req r{1920, 1088, 1, 0, 20000000, 1, 8, 4};
    cal = rec_calc_vbr_calibration(&r);
    rec_vbr_req none{1000, 1000, 1, 0, 20000000, 1, 8, 4};
    miss = rec_calc_vbr_calibration(&none);
    rec_av_ctx_t* c = rec_av_inst(0);
    rec_rate_req q{3, 8000000, 5000000, 4000000};
    rec_set_rate_control(c, &c->venc[0], &c->vfmt[0], &q, 0);
    max = c->vfmt[0].max;
  }));
  EXPECT_EQ(cal, 282);
  EXPECT_GE(miss, 0);
  EXPECT_LE(miss, 254);
  int n = 0;
  for (const std::string& l : drv_prints())
    n += l.find("rec_calc_vbr_calibration: Cannot find fitting data") != std::string::npos;
  EXPECT_EQ(n, 1);
  EXPECT_EQ(max, 8000000u);
  EXPECT_EQ(drv_count_printed("max_brate 5000000 < average_bitrate 8000000. be set equal"), 1);
}

TEST(RecSupport, FrameRateCodes) {
  struct row {
    uint32_t code;
    double fps;
  };
  const row rows[] = {{0, 29.97}, {1, 29.97}, {3, 59.94}, {25, 25.0}, {120, 119.88}, {240, 239.76}, {200, 59.94}};
  std::vector<double> got;
  ASSERT_TRUE(run([&] {
    for (const row& r : rows) got.push_back(rec_frame_rate_lut(r.code));
  }));
  for (size_t i = 0; i < std::size(rows); i++) EXPECT_NEAR(got[i], rows[i].fps, 0.005) << rows[i].code;
  EXPECT_EQ(drv_count_printed("rec_frame_rate_lut: Unsupported frame rate"), 1);
}

// ---- what the recorder hands the image managers ----

// Image managers of the test's own: each keeps the words that reach it, answers the video-input
// record (0xB6000812) in its byte layout and refuses a mode change (so nothing waits for it).
struct image_call {
  uint32_t cmd;
  uintptr_t a, b;
};
std::vector<image_call>* g_sensor_calls = new std::vector<image_call>;
std::vector<image_call>* g_yuv_calls = new std::vector<image_call>;
int image_svc(uintptr_t, uintptr_t) { return -1; }
int image_status() { return -1; }
int image_init() { return 0; }
int sensor_take(mw_cmd_t cmd, uintptr_t a, uintptr_t b) {
  g_sensor_calls->push_back({cmd, a, b});
  if (cmd != 0xB6000812) return cmd == 0xB6000849 ? 0 : -1;
  auto* info = reinterpret_cast<uint8_t*>(a);
  info[8] = 0x00, info[9] = 0x05;     // 1280
  info[10] = 0xd0, info[11] = 0x02;   // 720
  info[20] = 5;
  info[28] = 4;   // the video source
  return 0;
}
int yuv_take(mw_cmd_t cmd, uintptr_t a, uintptr_t b) {
  g_yuv_calls->push_back({cmd, a, b});
  return cmd == 0xB6000849 ? 0 : -1;
}
const mw_impl_ops_t SENSOR_TAKER = {
    image_init, {image_svc, image_svc, image_svc, image_svc}, sensor_take, image_status};
const mw_impl_ops_t YUV_TAKER = {image_init, {image_svc, image_svc, image_svc, image_svc}, yuv_take, image_status};

bool took(const std::vector<image_call>& calls, uint32_t cmd, uintptr_t a, uintptr_t b) {
  for (const image_call& c : calls)
    if (c.cmd == cmd && c.a == a && c.b == b) return true;
  return false;
}

// A YUV mode selects the decoder's input in the YUV manager, a sensor mode the sensor's source in the
// sensor manager; the mode change carries mode and option as values; the video-input record is read
// at its offsets.
TEST(RecSupport, TheImageWordsReachTheManagerOfTheSourcesKindWithTheirValues) {
  g_sensor_calls->clear();
  g_yuv_calls->clear();
  mw_image_link = {&SENSOR_TAKER, &YUV_TAKER, nullptr, {}, nullptr, nullptr};
  rec_source_info info{};
  bool read = false;
  ASSERT_TRUE(run([&] {
    rec_vin_mode_req yuv{101, 2};
    rec_vin_check_mode(&yuv);
    rec_vin_mode_req sensor{4, 0};
    rec_vin_check_mode(&sensor);
    read = rec_read_source_info(&info);
    rec_stm_post(REC_MSG_TRANSIT, 1, MOVIE);
    dly_tsk(300);
  }));
  mw_image_link = {};
  EXPECT_TRUE(took(*g_yuv_calls, 0xB6000849, 101, 2));
  EXPECT_FALSE(took(*g_sensor_calls, 0xB6000849, 101, 2)) << "a YUV input is not the sensor's";
  EXPECT_TRUE(took(*g_sensor_calls, 0xB6000849, 4, 0));
  EXPECT_TRUE(took(*g_sensor_calls, 0xB6000850, 1, 0)) << "the preview's mode 1 and option 0 as values";
  ASSERT_TRUE(read);
  EXPECT_EQ(info.mode, 4);
  EXPECT_EQ(info.width, 1280);
  EXPECT_EQ(info.height, 720);
  EXPECT_EQ(info.frame_rate, 5);
}

// ---- the preview YUV processor and the still quality ----

bool printed(const std::string& text) {
  for (const board_print_line& l : board_debug_lines())
    if (l.text == text) return true;
  return false;
}

uint32_t g_called;
void count_call(rec_preview_picture_t*) { g_called++; }

TEST(PreviewProc, FourRegistrationsTheTaskWakesOnceASecondAndCallsNothingWithoutVideo) {
  static rec_preview_reg_t regs[5] = {{count_call}, {count_call}, {count_call}, {count_call}, {count_call}};
  int answers[6] = {};
  uint32_t idle_wakes = 0, enabled_wakes = 0, calls = 0;
  ASSERT_TRUE(run([&] {
    answers[0] = mw_recorder_func(0xBA00206C, 0, 0);
    for (int i = 0; i < 5; i++) answers[i + 1] = mw_recorder_func(0xBA00206C, 0, reinterpret_cast<uintptr_t>(&regs[i]));
    uint32_t w0 = rec_preview_proc.wakes;
    dly_tsk(5000);
    idle_wakes = rec_preview_proc.wakes - w0;
    // Enabled, but no video is being encoded (no DSP runs): the task waits for frames and calls
    // nothing.
    uint32_t on[2] = {0, 1};
    mw_recorder_func(0xBA00206D, 0, reinterpret_cast<uintptr_t>(on));
    w0 = rec_preview_proc.wakes;
    dly_tsk(3000);
    enabled_wakes = rec_preview_proc.wakes - w0;
    calls = rec_preview_proc.calls;
  }));
  EXPECT_EQ(answers[0], -1);
  EXPECT_TRUE(printed("quvo_preview_proc_register: impl == NULL."));
  for (int i = 0; i < 4; i++) EXPECT_EQ(answers[i + 1], i);
  EXPECT_EQ(answers[5], -1);
  EXPECT_TRUE(printed("quvo_preview_proc_register: too many postproc functions."));
  EXPECT_TRUE(printed("quvo_preview_proc_register -1 0"));
  EXPECT_GE(idle_wakes, 4u);
  EXPECT_LE(idle_wakes, 6u);
  EXPECT_GE(enabled_wakes, 1u);
  EXPECT_EQ(calls, 0u);
  EXPECT_EQ(g_called, 0u);
}

TEST(StillQuality, KeysActivitiesAndTheChoiceByTables) {
  // Keys onto qualities: the table's ends, a threshold itself, and between thresholds (rounded).
  const struct {
    uint16_t key;
    uint8_t quality;
  } keys[] = {{0, 50},    {443, 50},  {444, 50},   {481, 55},   {900, 82},
              {1024, 85}, {2000, 95}, {3372, 100}, {3373, 100}, {65535, 100}};
  for (const auto& k : keys) EXPECT_EQ(rec_still_quality_of_key(k.key), k.quality) << k.key;
  // The activity's range 28-116 onto 5578-9002, and beyond it on the same line.
  const uint32_t map[][2] = {{28, 5578}, {116, 9002}, {72, 7290}, {0, 4489}, {200, 12270}};
  for (const auto& m : map) EXPECT_EQ(rec_still_activity_map(m[0]), m[1]) << m[0];
  // The whole choice: tiles of 100 on a 1024 x 1024 picture are activity 100 (mapped 8379), a budget
  // of 8379 the key 1024; without statistics or a size the table's own quality stays.
  uint16_t tiles[40];
  for (uint16_t& t : tiles) t = 100;
  EXPECT_EQ(rec_still_quality_pick(8379, tiles, 40, 1024, 1024, 70), 85);
  EXPECT_EQ(rec_still_quality_pick(8379, tiles, 0, 1024, 1024, 70), 70);
  EXPECT_EQ(rec_still_quality_pick(8379, tiles, 40, 0, 1024, 70), 70);
  EXPECT_EQ(rec_still_quality_pick(8379, tiles, 40, 1024, 0, 70), 70);
  EXPECT_EQ(rec_still_quality_pick(8379, nullptr, 40, 1024, 1024, 70), 70);
}

}   // namespace
