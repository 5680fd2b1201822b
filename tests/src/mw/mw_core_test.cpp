// The middleware's registries and start-up, the stream contexts and the system module, on the chip
// models with the drivers started: what mw_init registers and in which order, the limits of the
// registries with their texts, and the system commands' answers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "drv_harness.h"
#include "format/fmt_test_util.h"
#include "image_tracer.h"
#include "src/drivers/soc/calendar.h"
#include "src/mw/format/fmt.h"
#include "src/mw/mw.h"
#include "src/mw/mw_dsp_link.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_streams.h"
#include "src/mw/mw_system.h"
#include "src/mw/mw_util.h"
#include "src/system/hmsg.h"
#include "src/system/memmap.h"
#include "src/drivers/soc/rct.h"
#include "src/system/stage_stubs.h"

namespace {

// ---- start-up ----

TEST(MwInit, StartsTheServicesInOrderAndKeepsTheIds) {
  // The body runs inside fmt_run and gathers what it sees in these locals; the expectations below
  // read them once fmt_run has returned.
  std::vector<mw_cmd_t> trace;
  mw_ids_t ids{};
  std::vector<int32_t> monitor_ids;
  int32_t streams = 0, monitors = 0;
  std::vector<const mw_stream_ops_t*> stream_recs;
  mw_hmsg_fn callback = nullptr;
  int32_t startup_mode = 0;
  // Which demuxer each player finds for a name of each kind (null: none of its list).
  const char16_t* const names[4] = {u"D:\\A.MP4", u"D:\\A.AVI", u"D:\\A.JPG", u"D:\\A.WAV"};
  // A slot that a player does not fill stays null, so a null here means that no demuxer was handed
  // over, whether the command wrote null or left the word alone.
  const mw_format_ops_t* found[4][4] = {};
  int32_t player_states[4] = {-9, -9, -9, -9};
  // Set before the run, so that the start-up inside fmt_run already finds the two tracers in the
  // image managers' place.
  mw_image_link = {&sensor_tracer_rec, &yuv_tracer_rec, nullptr, {}, nullptr, nullptr};
  ASSERT_TRUE(fmt_run([&] {
    // Copied before the body sends any command of its own, so the trace holds what start-up did
    // and nothing added by the calls further down.
    trace.assign(mw_standin_trace, mw_standin_trace + mw_standin_trace_count);
    ids = mw_ids;
    for (int i = 0; i < 4; i++) {
      player_states[i] = mw_player_func(0xC0000208, static_cast<uintptr_t>(mw_ids.players[i]), 0);
      for (int k = 0; k < 4; k++) {
        // The command has one argument word left after the player's id, so the name and the place
        // for the answer travel as two words behind a pointer, in this order.
        const uintptr_t q[2] = {reinterpret_cast<uintptr_t>(names[k]), reinterpret_cast<uintptr_t>(&found[i][k])};
        mw_player_func(0xC000021B, static_cast<uintptr_t>(mw_ids.players[i]), reinterpret_cast<uintptr_t>(q));
      }
    }
    monitor_ids.assign(mw_monitor_ids, mw_monitor_ids + MW_MONITOR_IDS);
    streams = mw_registry.stream_count;
    monitors = mw_registry.monitor_count;
    // The range ends at the count read two lines above, so table entries past the registered
    // streams are not looked at.
    stream_recs.assign(mw_registry.streams, mw_registry.streams + streams);
    callback = mw_registry.hmsg;
    // startup_mode begins at 0, so the -1 expected below has to be written by the command through
    // this pointer.
    QMP_system_cmd(0xB0000002, reinterpret_cast<uintptr_t>(&startup_mode), 0);
  }));
  // The link is a global that outlives the test; clearing it keeps the tracers out of the start-up
  // of a later test in the same process.
  mw_image_link = {};
  // The stand-ins (and the image managers in the pipeline's place) saw the modules in the start order.
  std::vector<mw_cmd_t> want = {0xB6000801, 0xB6000001, 0xB6000011};
  // (The format registry is built: its registrations are checked by the format tests.)
  // (The media files and the editors are built: their start is checked by their own tests.)
  EXPECT_EQ(trace, want);

  EXPECT_EQ(callback, &hmsg_post);
  EXPECT_EQ(startup_mode, -1) << "no pending start-up mode";
  // Streams in registration order, each at its id.
  ASSERT_EQ(streams, 8);
  EXPECT_EQ(stream_recs, (std::vector<const mw_stream_ops_t*>{&mw_stream_fio, &mw_stream_mem, &mw_stream_aio,
                                                              &mw_stream_ext, &mw_stream_pccam, &mw_stream_bio,
                                                              &mw_stream_usb, &mw_stream_usbmjpeg}));
  EXPECT_EQ(ids.str_fio, 0);
  EXPECT_EQ(ids.str_mem, 1);
  EXPECT_EQ(ids.str_aio, 2);
  EXPECT_EQ(ids.str_ext, 3);
  EXPECT_EQ(ids.str_pccam, 4);
  EXPECT_EQ(ids.str_bio, 5);
  EXPECT_EQ(ids.str_usb, 6);
  EXPECT_EQ(ids.str_usbmjpeg, 7);
  // Monitors: YUV first, then A/V sync, storage, PCBR, VOUT, second VOUT, VDSP; the table keeps its
  // own order with 255 in the spare words and the movie recorder's id last.
  EXPECT_EQ(monitors, 7);
  // Ids count registrations while the position in this table is fixed: A/V sync registered second
  // and has id 1, yet it stands at index 7, after VDSP's id 6. A new monitor registered in between
  // shifts the later ids here.
  EXPECT_EQ(monitor_ids, (std::vector<int32_t>{0, 2, 3, 4, 5, 255, 6, 1, 255, 1}));
  EXPECT_EQ(ids.fmt_dummy_mux, 0);
  EXPECT_EQ(ids.fmt_iso_editor, 13);
  EXPECT_EQ(ids.fmt_exif_editor, 14);
  EXPECT_EQ(ids.fmt_avi_editor, 15);
  EXPECT_EQ(ids.dmf[0], 0);
  EXPECT_EQ(ids.dmf[1], 2);
  EXPECT_EQ(ids.recorders[4], 4);
  EXPECT_EQ(ids.rec_sm[0], 1) << "recorder ids start at 1";
  EXPECT_EQ(ids.rec_sm[4], 5);
  // The players: video, photo, sound and thumbnail, pipe types and ids 0-3, all idle; each reads the
  // files of its demuxers (the movie demuxers the video player, the still-image demuxer the photo
  // player, the sound demuxers the sound player, the movie and still-image ones the thumbnail player).
  EXPECT_EQ(ids.player_core, 0);
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(ids.pipes[i], i);
    EXPECT_EQ(ids.players[i], i);
    EXPECT_EQ(player_states[i], 0) << "player " << i;
  }
  // Rows are the players by id, columns the names A.MP4, A.AVI, A.JPG and A.WAV. The last row, the
  // thumbnail player, finds a demuxer for the first three and none for the sound file.
  const mw_format_ops_t* const want_found[4][4] = {{&fmt_isodemux_rec, &fmt_avidemux_rec, nullptr, nullptr},
                                                   {nullptr, nullptr, &fmt_exifdemux_rec, nullptr},
                                                   {nullptr, nullptr, nullptr, &fmt_wavdemux_rec},
                                                   {&fmt_isodemux_rec, &fmt_avidemux_rec, &fmt_exifdemux_rec, nullptr}};
  for (int i = 0; i < 4; i++)
    for (int k = 0; k < 4; k++) EXPECT_EQ(found[i][k], want_found[i][k]) << "player " << i << ", name " << k;
  // The players' buffer settings: start-up gives none, each pipe refuses the empty record, start-up
  // says so and goes on.
  EXPECT_EQ(drv_count_printed("Set iavbuf param to video player fail. Use default settings"), 1);
  EXPECT_EQ(drv_count_printed("Set iavbuf param to thumb player fail. Use default settings"), 1);
}

// ---- stream registry ----

int g_fake_calls;
int fake_init_ok() { return 0; }
int fake_init_refuse() { return -1; }
// The running count is both kept and returned, so a call that reaches a fake operation shows in
// the answer as well as in g_fake_calls.
int fake_set(mw_stream_ctx_t*, uint32_t, uintptr_t) { return ++g_fake_calls; }
int fake_get(mw_stream_ctx_t*, uint32_t, uintptr_t*) { return ++g_fake_calls; }
int fake_func(uint32_t, uintptr_t) { return ++g_fake_calls; }
// The null members are operations these tests do not use on the record; a test that needs one has
// to fill it in first.
const mw_stream_ops_t fake_stream = {fake_init_ok, fake_set, fake_get, nullptr, nullptr, nullptr,
                                     nullptr,      nullptr,  nullptr,  nullptr, nullptr, fake_func};
// Differs from fake_stream in its init alone, so a different outcome of the registration can come
// only from the -1 that init answers.
const mw_stream_ops_t refusing_stream = {fake_init_refuse, fake_set, fake_get, nullptr, nullptr, nullptr,
                                         nullptr,          nullptr,  nullptr,  nullptr, nullptr, fake_func};

// Start-up has taken ids 0 to 7. The refused record uses up no index, the next one gets 8 and the
// six in the loop get 9 to 14, which makes fifteen; the one after that meets the limit. A stream
// added to start-up changes these numbers and the loop count.
TEST(MwStreams, RegistryTakesFifteenThenRefusesAndLeavesTheTableAlone) {
  std::vector<int32_t> got;
  // 77 is neither an id nor an error answer, which tells the two refusals apart: a refusing init
  // gets -1 written over it, while a full registry leaves the 77 standing.
  int32_t refused_id = 77, sixteenth_id = 77, after_refused = 0;
  int sixteenth = 0, count_before = 0, count_after = 0;
  const mw_stream_ops_t* last = nullptr;
  ASSERT_TRUE(fmt_run([&] {
    mw_stream_func(MW_STREAM_REGISTER, reinterpret_cast<uintptr_t>(&refusing_stream),
                   reinterpret_cast<uintptr_t>(&refused_id));
    mw_stream_func(MW_STREAM_REGISTER, reinterpret_cast<uintptr_t>(&fake_stream),
                   reinterpret_cast<uintptr_t>(&after_refused));
    for (int i = 0; i < 6; i++) {
      // A fresh -5 for each round, so an id word the registry failed to write would show up in the
      // list instead of repeating the last id.
      int32_t id = -5;
      mw_stream_func(MW_STREAM_REGISTER, reinterpret_cast<uintptr_t>(&fake_stream), reinterpret_cast<uintptr_t>(&id));
      got.push_back(id);
    }
    count_before = mw_registry.stream_count;
    // Index 14 is the last of the fifteen places; the fake found there shows that the table is
    // filled to its end before the refusal.
    last = mw_registry.streams[14];
    sixteenth = mw_stream_func(MW_STREAM_REGISTER, reinterpret_cast<uintptr_t>(&fake_stream),
                               reinterpret_cast<uintptr_t>(&sixteenth_id));
    count_after = mw_registry.stream_count;
  }));
  EXPECT_EQ(refused_id, -1) << "an init that refuses gets no id";
  EXPECT_EQ(after_refused, 8) << "the next registration takes the index the refused one would have had";
  EXPECT_EQ(got, (std::vector<int32_t>{9, 10, 11, 12, 13, 14}));
  EXPECT_EQ(count_before, 15);
  EXPECT_EQ(sixteenth, -1);
  EXPECT_EQ(sixteenth_id, 77) << "the id word is left alone";
  EXPECT_EQ(count_after, 15);
  EXPECT_EQ(last, &fake_stream);
  EXPECT_EQ(drv_count_printed("Too many MW stream implementation were registered."), 1);
}

TEST(MwStreams, CommandsForIdsNotAssignedCallNothing) {
  struct id_case {
    int32_t id;
    const char* text;
  };
  // Three ways to miss the registered ids 0 to 7: the -1 that a refused registration leaves
  // behind, which has a text of its own, the first id past the end, and another negative number.
  const id_case cases[] = {{-1, "MW_STREAM id not yet assign -- -1"},
                           {8, "MW didn't have such stream implementation -- 8"},
                           {-7, "MW didn't have such stream implementation -- -7"}};
  std::vector<int> results;
  int lookup = 0;
  ASSERT_TRUE(fmt_run([&] {
    g_fake_calls = 0;
    for (const id_case& c : cases) {
      uintptr_t words[3] = {0, MW_STREAM_PARAM + 0x13, 5};
      // The id goes in as an unsigned 32-bit word, -1 as 0xFFFFFFFF; the expected texts show that
      // the module reads it as signed again, so a range check has to cover negative ids too.
      results.push_back(mw_stream_func(MW_STREAM_SET, static_cast<uint32_t>(c.id), reinterpret_cast<uintptr_t>(words)));
      results.push_back(mw_stream_func(MW_STREAM_SPECIAL + 1, static_cast<uint32_t>(c.id), 0));
    }
    const mw_stream_ops_t* rec = nullptr;
    lookup = mw_stream_func(MW_STREAM_LOOKUP, static_cast<uint32_t>(-1), reinterpret_cast<uintptr_t>(&rec));
  }));
  for (int r : results) EXPECT_EQ(r, -1);
  EXPECT_EQ(g_fake_calls, 0);
  // At least one line and not exactly one, because each id was sent two commands and both may
  // complain.
  for (const id_case& c : cases) EXPECT_GE(drv_count_printed(c.text), 1) << c.text;
  EXPECT_EQ(lookup, -1);
  // Three commands carried the id -1, the set, the special one and the lookup, but this second
  // text may appear for just one of them.
  EXPECT_EQ(drv_count_printed("MW didn't have such stream implementation -- -1"), 1) << "lookup says only the first";
}

// Needs a pool with no context in use after start-up: the loop takes MW_STREAM_CONTEXTS of them
// and each has to be non-null, so a context held by some service would make the last one fail.
TEST(MwStreams, EveryContextOfThePoolThenOutOfStreamContext) {
  std::vector<mw_stream_ctx_t*> got;
  // Starts as a non-null value, so the null expected later must be the answer of the exhausted
  // pool and not a leftover.
  mw_stream_ctx_t* one_more = reinterpret_cast<mw_stream_ctx_t*>(1);
  mw_stream_ctx_t* again = nullptr;
  mw_stream_ctx_t bogus{};
  int rel_bogus = 0, rel_ok = -1;
  ASSERT_TRUE(fmt_run([&] {
    for (int i = 0; i < MW_STREAM_CONTEXTS; i++) got.push_back(mw_stream_get_context());
    one_more = mw_stream_get_context();
    // Makes the context dirty on purpose; without it the check for a cleared kind would pass even
    // if the release wiped nothing.
    got[3]->kind = 99;
    rel_ok = mw_stream_rel_context(got[3]);
    // The pool is still empty except for the context just released, so this call can return no
    // other one.
    again = mw_stream_get_context();
    // A context on the test's own stack does not belong to the pool, and the release has to notice
    // that and answer -1.
    rel_bogus = mw_stream_rel_context(&bogus);
  }));
  for (auto* c : got) EXPECT_NE(c, nullptr);
  EXPECT_EQ(one_more, nullptr);
  EXPECT_EQ(drv_count_printed("OUT OF STREAM_CONTEXT"), 1);
  EXPECT_EQ(rel_ok, 0);
  EXPECT_EQ(again, got[3]) << "a released context is handed out again";
  EXPECT_EQ(again->kind, 0u) << "released cleared";
  EXPECT_EQ(rel_bogus, -1);
  EXPECT_EQ(drv_count_printed("stream context release fail"), 1);
}

// ---- monitor registry ----

int mon_init() { return 0; }
int mon_set(uint32_t, uintptr_t) { return 0; }
int mon_get(uint32_t, uintptr_t*) { return 0; }
// Serves as both switch operations of the record. The 5 is an answer the registry would not give
// by itself, so getting it back shows that the call went through to the monitor.
int mon_onoff() { return 5; }
int mon_func(mw_cmd_t, uintptr_t) { return 0; }
const mw_monitor_ops_t fake_monitor = {mon_init, mon_set, mon_get, mon_onoff, mon_onoff, mon_func};

// Start-up registers seven monitors, ids 0 to 6. Four of the five rounds fit and get 7 to 10,
// which makes eleven; the fifth would be the twelfth and gets -1.
TEST(MwMonitors, TheTwelfthRegistrationIsRefused) {
  std::vector<int32_t> ids;
  int twelfth = 0, enable_unknown = 0, enable_known = 0;
  ASSERT_TRUE(fmt_run([&] {
    for (int i = 0; i < 5; i++) {
      int32_t id = -5;
      int r = mw_monitor_func(0xB1000001, reinterpret_cast<uintptr_t>(&fake_monitor), reinterpret_cast<uintptr_t>(&id));
      // Keeps the id of an accepted registration and the error of a refused one in the same list,
      // so the whole sequence is compared at once.
      ids.push_back(r < 0 ? r : id);
    }
    twelfth = ids.back();
    // 11 is the id the refused registration would have had, and 10 the highest one in use: the two
    // sides of the limit.
    enable_unknown = mw_monitor_func(0xB1000004, 11, 0);
    enable_known = mw_monitor_func(0xB1000004, 10, 0);
  }));
  EXPECT_EQ(ids, (std::vector<int32_t>{7, 8, 9, 10, -1}));
  EXPECT_EQ(twelfth, -1);
  EXPECT_EQ(drv_count_printed("Too many MW monitor implementation were registered."), 1);
  EXPECT_EQ(enable_unknown, -1);
  EXPECT_EQ(enable_known, 5);
}

// ---- system module ----

TEST(MwSystem, InterruptWaitsNeedABootedDsp) {
  int before = 0, zero = 0, timed_out = 0, boot = -1, mode = -1, unknown = 0;
  uint64_t waited_ms = 0;
  ASSERT_TRUE(fmt_run([&] {
    // Has to come before the boot below: the same kind of wait is refused at once while no DSP
    // runs, and later calls can no longer show that.
    before = QMP_system_cmd(0xB0000022, 1, 10);
    boot = mw_dsp_boot_mode(0);
    mode = mw_dsp_op_mode();
    QMP_system_cmd(0xB0000021, 0, 0);
    zero = QMP_system_cmd(0xB0000024, 0, 10);
    uint64_t t0 = sim_now();
    timed_out = QMP_system_cmd(0xB0000025, 2, 30);   // no DSP model raises line 3 here
    // Simulated time, so the load of the host does not matter; the division drops the part of a
    // millisecond.
    waited_ms = (sim_now() - t0) / SIM_MS;
    unknown = QMP_system_cmd(0xB0000999, 0, 0);
  }));
  EXPECT_EQ(before, -1);
  EXPECT_EQ(boot, 0);
  EXPECT_EQ(mode, MW_DSP_MODE_ENCODE);
  EXPECT_EQ(drv_count_printed("================ Booting DSP start to encode"), 1);
  EXPECT_EQ(drv_count_printed("================ Booting DSP end"), 1);
  EXPECT_EQ(zero, 0);
  EXPECT_EQ(timed_out, -1);
  EXPECT_GE(waited_ms, 30u);
  // The lower bound shows that the 30 ms were waited out, the upper one leaves 10 ms for the tick
  // and the task switch.
  EXPECT_LT(waited_ms, 40u);
  EXPECT_EQ(unknown, -1);
  EXPECT_EQ(drv_count_printed("QMP_system_cmd: unknown system command B0000999"), 1);
}

TEST(MwSystem, TimeSetThroughTheModuleReadsBack) {
  calendar_time set{}, got{};
  set.year = 2026;
  set.mon = 11;
  set.mday = 17;
  set.hour = 3;
  set.min = 4;
  set.sec = 5;
  int r_set = -1, r_get = -1;
  ASSERT_TRUE(fmt_run([&] {
    r_set = QMP_system_cmd(0xB0000062, reinterpret_cast<uintptr_t>(&set), 0);
    r_get = QMP_system_cmd(0xB0000061, reinterpret_cast<uintptr_t>(&got), 0);
  }));
  EXPECT_EQ(r_set, 0);
  EXPECT_EQ(r_get, 0);
  // The seconds are not compared, since the clock may move on between the two commands. From
  // 3:04:05 the minute would change only after 55 seconds, so the other fields hold.
  EXPECT_EQ(got.year, 2026);
  EXPECT_EQ(got.mon, 11);
  EXPECT_EQ(got.mday, 17);
  EXPECT_EQ(got.hour, 3);
  EXPECT_EQ(got.min, 4);
}

TEST(MwSystem, HostMessagesAndPoolBlocks) {
  hmsg_code_t got = 0;
  int post = -1, plain = -1, aligned = -1, iav = -1, iav_rel = -1, rel = -1, mode_again = 0;
  // Two requests of equal size, one with the plain flag and one without, show the difference
  // between a block and an aligned address; the third goes to the IAV pool.
  mw_mpl_req a{0, MW_MPL_PLAIN, 1000}, b{0, 0, 1000}, c{0, MW_MPL_PLAIN, 4096};
  int chk_iav = 0;
  ASSERT_TRUE(fmt_run([&] {
    post = QMP_system_cmd(0xB0000093, 0x40060004, 0);
    hmsg_trcv(&got, 10);
    plain = QMP_system_cmd(0xB0000011, MEM_POOL_CACHED, reinterpret_cast<uintptr_t>(&a));
    aligned = QMP_system_cmd(0xB0000011, MEM_POOL_CACHED, reinterpret_cast<uintptr_t>(&b));
    // Blocks are released by block and not by addr, which may lie further inside. The two answers
    // are joined with a bitwise or, so the result is 0 only if both releases gave 0.
    rel = QMP_system_cmd(0xB0000012, MEM_POOL_CACHED, a.block) | QMP_system_cmd(0xB0000012, MEM_POOL_CACHED, b.block);
    iav = QMP_system_cmd(0xB0000011, MW_POOL_IAV, reinterpret_cast<uintptr_t>(&c));
    // Asked while c is still held, between its allocation and its release.
    chk_iav = QMP_system_cmd(0xB0000013, MW_POOL_IAV, 0);
    iav_rel = QMP_system_cmd(0xB0000012, MW_POOL_IAV, c.block);
    mode_again = QMP_system_cmd(0xB0000001, 5, 0);
  }));
  EXPECT_EQ(post, 0);
  EXPECT_EQ(got, 0x40060004u) << "the code reaches the application queue";
  EXPECT_EQ(plain, 0);
  EXPECT_EQ(a.addr, a.block) << "a plain allocation gives its block as the address";
  EXPECT_EQ(aligned, 0);
  // These three checks leave one possible address, the first multiple of 32 at or above the block:
  // a block at 0x1010 has to give 0x1020, 16 bytes in.
  EXPECT_EQ(b.addr % 32, 0u);
  EXPECT_GE(b.addr, b.block);
  EXPECT_LT(b.addr, b.block + 32);
  EXPECT_EQ(rel, 0);
  EXPECT_EQ(iav, 0);
  EXPECT_EQ(c.addr, c.block);
  EXPECT_GT(chk_iav, 0);
  EXPECT_EQ(iav_rel, 0);
  EXPECT_EQ(mode_again, -1) << "the start-up mode is taken once";
}

}   // namespace
