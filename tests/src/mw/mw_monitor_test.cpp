// The monitors: the storage monitor on a camera whose SD card a test fills, and the frame-rate and
// A/V sync monitors on the DSP model, whose frame interrupts pace them and whose stamps (90 kHz, 3003
// ticks a frame at 29.97 fps) they judge.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drv_harness.h"
#include "dsp_fixture.h"
#include "format/fmt_test_util.h"
#include "mw_card.h"
#include "platform/dsp/dsp_model.h"
#include "src/dsp/dsp_msg.h"
#include "src/drivers/vout/vdev.h"
#include "src/mw/mw.h"
#include "src/mw/mw_dsp_link.h"
#include "src/mw/mw_monitor.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_util.h"
#include "src/storage/ff.h"
#include "src/system/hmsg.h"

namespace {

uintptr_t p(const void* x) { return reinterpret_cast<uintptr_t>(x); }

int32_t mon_set(int word, uint32_t param, uint32_t value) {
  uintptr_t rec[2] = {param, value};
  return mw_monitor_func(0xB1000002, static_cast<uint32_t>(mw_monitor_ids[word]), p(rec));
}
int32_t mon_cmd(int word, mw_cmd_t cmd, const void* arg) {
  return mw_monitor_func(cmd, static_cast<uint32_t>(mw_monitor_ids[word]), p(arg));
}

// ---- storage monitor ----

std::vector<int> g_cb_order;
void cb_first() { g_cb_order.push_back(1); }
void cb_second() { g_cb_order.push_back(2); }
void cb_third() { g_cb_order.push_back(3); }
const mw_storagemon_cb_t k_cb1{cb_first}, k_cb2{cb_second}, k_cb3{cb_third};

constexpr const char* RUNNING_OUT = "STORAGE_MON: The memory space is running out!";

void fill(const char16_t* path, uint32_t mb) {
  std::vector<uint8_t> chunk(1 << 20, 0x5a);
  FF_FILE* f = ff_fopen(path, u"w");
  ASSERT_NE(f, nullptr);
  for (uint32_t i = 0; i < mb; i++) ff_fwrite(chunk.data(), 1, chunk.size(), f);
  ff_fclose(f);
}

TEST(MwStorageMonitor, WarnsTheRecorderOncePerValidationOrAtEveryCheckInReportModeFF) {
  std::string card = mw_make_card("card.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  struct phase {
    const char* what;
    int warnings;   // lines "running out" printed in the phase
    int reports;    // 0xBA000086 sent in the phase
    int checks;
  };
  std::vector<phase> phases;
  int reg[3] = {9, 9, 9};
  uintptr_t estimate = 0;
  int estimate_r = -1, bad_param = 0;
  std::vector<int> cb_calls;
  ASSERT_TRUE(mw_run_camera([&] {
    int32_t slot = 3;
    mw_set_active_slot(&slot);
    ASSERT_EQ(mon_set(MW_MON_STORAGE, 0xB1008006, 100), 0);
    bad_param = mon_set(MW_MON_STORAGE, 0xB1008007, 1);
    int warn0 = 0, rep0 = 0, checks0 = 0;
    auto mark = [&] {
      warn0 = mw_count_printed_prefix(RUNNING_OUT);
      rep0 = mw_storagemon_state().reports;
      checks0 = mw_storagemon_state().checks;
    };
    auto end = [&](const char* what) {
      phases.push_back({what, mw_count_printed_prefix(RUNNING_OUT) - warn0, mw_storagemon_state().reports - rep0,
                        mw_storagemon_state().checks - checks0});
    };
    int32_t free0 = QMP_system_cmd(0xB0000075, 'D', 0);
    // A reserve of 0 with nothing pending needs less than 0 KB free: never.
    int32_t none[3] = {0, 0, -1};
    mon_cmd(MW_MON_STORAGE, 0xB1000006, none);
    mark();
    dly_tsk(500);
    fill(u"d:\\FILL1.BIN", 8);
    dly_tsk(500);
    end("reserve 0");
    int32_t tight[3] = {free0 - 4096, 0, -1};
    mon_cmd(MW_MON_STORAGE, 0xB1000006, tight);
    mark();
    dly_tsk(500);
    end("validated, space left");
    mon_cmd(MW_MON_STORAGE, 0xB1000007, nullptr);
    ff_remove(u"d:\\FILL1.BIN");
    mon_cmd(MW_MON_STORAGE, 0xB1000006, tight);
    mark();
    dly_tsk(500);
    end("revalidated after freeing");
    mark();
    fill(u"d:\\FILL2.BIN", 8);
    dly_tsk(1000);
    end("filled");
    reg[0] = quvo_preview_proc_register(&k_cb1);
    reg[1] = mon_cmd(MW_MON_STORAGE, 0xB100000B, &k_cb2);
    reg[2] = mon_cmd(MW_MON_STORAGE, 0xB100000B, &k_cb3);
    ff_remove(u"d:\\FILL2.BIN");
    dly_tsk(500);
    mark();
    g_cb_order.clear();
    fill(u"d:\\FILL3.BIN", 8);
    dly_tsk(500);
    end("freed and filled again in the same validation");
    cb_calls = g_cb_order;
    uintptr_t get[2] = {0xB100800E, p(&estimate)};
    estimate_r = mw_monitor_func(0xB1000003, static_cast<uint32_t>(mw_monitor_ids[MW_MON_STORAGE]), p(get));
    mon_cmd(MW_MON_STORAGE, 0xB1000007, nullptr);
    mon_cmd(MW_MON_STORAGE, 0xB1000006, tight);
    mark();
    dly_tsk(500);
    end("a new validation");
    mark();
    mon_set(MW_MON_STORAGE, 0xB1008016, 7);   // any value but 0: report at every check
    dly_tsk(1000);
    end("report mode 0xFF");
    mon_cmd(MW_MON_STORAGE, 0xB1000007, nullptr);
  }));
  ASSERT_EQ(phases.size(), 7u);
  auto at = [&](int i) { return phases[static_cast<size_t>(i)]; };
  EXPECT_EQ(at(0).warnings, 0) << at(0).what;
  EXPECT_EQ(at(0).reports, 0) << at(0).what;
  EXPECT_GE(at(1).warnings, 3) << at(1).what;
  EXPECT_EQ(at(1).warnings, at(1).checks) << "every short check says so";
  EXPECT_EQ(at(1).reports, 1) << at(1).what;
  EXPECT_EQ(at(2).warnings, 0) << at(2).what;
  EXPECT_EQ(at(2).reports, 0) << at(2).what;
  EXPECT_GE(at(3).warnings, 3) << at(3).what;
  EXPECT_EQ(at(3).reports, 1) << at(3).what;
  EXPECT_GE(at(4).warnings, 1) << at(4).what;
  EXPECT_EQ(at(4).reports, 0) << "once per validation: " << at(4).what;
  EXPECT_GE(at(5).warnings, 3) << at(5).what;
  EXPECT_EQ(at(5).reports, 1) << at(5).what;
  EXPECT_GE(at(6).checks, 8) << at(6).what;
  EXPECT_EQ(at(6).reports, at(6).checks) << at(6).what;
  EXPECT_EQ(reg[0], 0);
  EXPECT_EQ(reg[1], 1);
  EXPECT_EQ(reg[2], -1);
  EXPECT_EQ(mw_count_printed_prefix("quvo_preview_proc_register: too many postproc functions."), 1);
  ASSERT_FALSE(cb_calls.empty());
  for (size_t i = 0; i < cb_calls.size(); i++) EXPECT_EQ(cb_calls[i], i % 2 == 0 ? 1 : 2) << "slot order";
  EXPECT_EQ(estimate_r, 0);
  EXPECT_GT(estimate, 0u) << "the free space changed since validation";
  EXPECT_EQ(bad_param, -1);
  EXPECT_EQ(mw_count_printed_prefix("QUVO_STORAGEMON didn't have parameter"), 1);
}

// ---- frame-rate and A/V sync monitors on the DSP model ----

// Pictures encoded, as the A/V sync monitor reads them: the DSP model writes status messages without
// encoding here, so the test counts its messages as pictures. The count reads 0 for the first
// checks after validation, as the DSP's count does when a recording starts.
uint64_t g_msgs_at_validate;
int g_pics_calls;
uint32_t test_pics() {
  if (g_pics_calls++ < 3) return 0;
  return static_cast<uint32_t>(dsp_model_get_state().messages - g_msgs_at_validate - 3);
}

std::vector<std::string> g_frmon_prints;
// What the A/V sync monitor asks of the audio input (no audio tasks run here).
int32_t g_audio_dropped, g_audio_inserted;
int count_drop(int32_t n) { return g_audio_dropped += n, 0; }
int count_insert(int32_t n) { return g_audio_inserted += n, 0; }
void frmon_body(VP_INT) {
  hmsg_init();
  mw_init();
  QMP_system_cmd(0xB0000021, 0, 0);   // the interrupt hooks, as the camera's start enables them
  mw_mon_source.enc_pics = test_pics;
  mon_set(MW_MON_VDSP, 0xB1008001, 0);   // 29.97 fps
  mon_set(MW_MON_AVSYNC, 0xB1008001, 0);
  mon_set(MW_MON_AVSYNC, 0xB1008006, 30);   // check every 30 pictures
  g_msgs_at_validate = dsp_model_get_state().messages;
  mon_cmd(MW_MON_VDSP, 0xB1000006, nullptr);
  mon_cmd(MW_MON_AVSYNC, 0xB1000006, nullptr);
  dly_tsk(2000);
  dsp_model_drop_frames(3);
  dly_tsk(2000);
  mon_cmd(MW_MON_AVSYNC, 0xB1000007, nullptr);
  mon_cmd(MW_MON_VDSP, 0xB1000007, nullptr);
  dly_tsk(200);
  g_frmon_prints = dsp_prints_with("");
  g_pics_calls = -1000;   // done
}

int count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const std::string& l : lines) n += l.rfind(prefix, 0) == 0;
  return n;
}

TEST(MwFrameRateMonitors, DroppedFramesAreCountedAndTheAudioFollowsTheVideo) {
  dsp_fixture_options opt;
  opt.drivers = true;
  mw_audio_in_ops audio_in = mw_audio_in;
  mw_audio_in = {count_drop, count_insert};
  g_audio_dropped = g_audio_inserted = 0;
  dsp_fixture_boot(frmon_body, opt);
  for (int t = 0; t < 200 && g_pics_calls > -900; t++) drv_run_ms(50);
  ASSERT_LT(g_pics_calls, -900) << "the body ended";
  const std::vector<std::string>& out = g_frmon_prints;
  std::string all;
  for (const std::string& l : out)
    if (l.find("FRMON") != std::string::npos || l.find(" smp") != std::string::npos) all += l + "\n";
  // Three frames missed: the next stamp is four periods (12012 ticks) after the last.
  EXPECT_EQ(count_prefix(out, "QUVO_FRMON_VDSP: Dropped 3 frame(s) in "), 1) << all;
  EXPECT_EQ(count_prefix(out, "QUVO_FRMON_VDSP: Dropped"), 1) << all;
  EXPECT_NE(all.find("theoretic frate: 29.970030frm/sec."), std::string::npos) << all;
  EXPECT_EQ(count_prefix(out, "QUVO_FRMON_VDSP: Latest VDSP was BIASED for 9009ticks , which is 100.100000ms."), 1)
      << all;
  EXPECT_EQ(count_prefix(out, "QUVO_FRMON_VDSP: Frames arrived earlier"), 0) << all;
  EXPECT_EQ(count_prefix(out, "QUVO_FRMON_VDSP: lost VDSP"), 0) << all;
  // The video ran 9009 ticks (100.1 ms) ahead of the pictures: 100.1 ms of 48 kHz audio is dropped.
  EXPECT_EQ(count_prefix(out, "QUVO_FRMON_AVSYNC: Audio / Video OFFSYNC in REC mode,"), 1) << all;
  EXPECT_EQ(count_prefix(out, "QUVO_FRMON_AVSYNC: Audio drops 4804 samples."), 1) << all;
  EXPECT_EQ(count_prefix(out, "QUVO_FRMON_AVSYNC: Audio upsamples"), 0) << all;
  EXPECT_EQ(g_audio_dropped, 4804);
  EXPECT_EQ(g_audio_inserted, 0);
  mw_audio_in = audio_in;
  EXPECT_EQ(count_prefix(out, "QUVO_FRMON_AVSYNC: Stop recording. encoding frate: 29.970030frm/sec"), 1) << all;
  EXPECT_EQ(count_prefix(out, "dropped audio smp: 4804, upsampled audio smp: 0, audio smp freq: 48000smp/sec"), 1)
      << all;
}

// A stamp that wraps past 2^32 is extended, not taken for a jump back.
uint32_t wrapping_pts() { return dsp_get_enc_pts() + 0xFFFF0000u; }
bool g_wrap_done;
std::vector<std::string> g_wrap_prints;
uint32_t g_wrap_first, g_wrap_last;
void wrap_body(VP_INT) {
  hmsg_init();
  mw_init();
  QMP_system_cmd(0xB0000021, 0, 0);
  mw_mon_source.enc_pts = wrapping_pts;
  mon_set(MW_MON_VDSP, 0xB1008001, 0);
  g_wrap_first = wrapping_pts();
  mon_cmd(MW_MON_VDSP, 0xB1000006, nullptr);
  dly_tsk(3000);
  g_wrap_last = wrapping_pts();
  mon_cmd(MW_MON_VDSP, 0xB1000007, nullptr);
  g_wrap_prints = dsp_prints_with("QUVO_FRMON_VDSP");
  g_wrap_done = true;
}

TEST(MwFrameRateMonitors, AWrappingStampIsNoJumpBack) {
  dsp_fixture_options opt;
  opt.drivers = true;
  dsp_fixture_boot(wrap_body, opt);
  for (int t = 0; t < 200 && !g_wrap_done; t++) drv_run_ms(50);
  ASSERT_TRUE(g_wrap_done);
  EXPECT_GT(g_wrap_first, 0xF0000000u);
  EXPECT_LT(g_wrap_last, 0x10000000u) << "the stamps wrapped during the run";
  EXPECT_TRUE(g_wrap_prints.empty()) << g_wrap_prints.front();
}

}   // namespace

// ---- YUV signal and PCBR monitors ----

uint32_t g_lock_bits;
int fake_lock_status() { return static_cast<int>(g_lock_bits); }
const vin_dec_dev k_fake_decoder = {"test decoder", nullptr, nullptr, nullptr, nullptr, nullptr, fake_lock_status};

TEST(MwYuvMonitor, TellsTheRecorderOnceWhenTheLockGoesAndNotWhenItComesBack) {
  struct phase {
    uint32_t bits;
    int reports, texts;
  };
  std::vector<phase> got;
  std::vector<int> after_reset;
  int no_decoder = 0, validated = -1;
  ASSERT_TRUE(fmt_run([&] {
    no_decoder = mon_cmd(MW_MON_YUV, 0xB1000006, nullptr);
    vin_dec_register(&k_fake_decoder);
    mon_set(MW_MON_YUV, 0xB1008006, 100);
    mon_set(MW_MON_YUV, 0xB1008009, 2);   // locked is bit 0x02
    g_lock_bits = 0x02;
    validated = mon_cmd(MW_MON_YUV, 0xB1000006, nullptr);
    for (uint32_t bits : {0x02u, 0x01u, 0x00u, 0x02u, 0x00u, 0x12u}) {
      int r0 = mw_yuvmon_reports(), t0 = drv_count_printed("YUV signal is unlocked");
      g_lock_bits = bits;
      dly_tsk(450);
      got.push_back({bits, mw_yuvmon_reports() - r0, drv_count_printed("YUV signal is unlocked") - t0});
    }
    mon_cmd(MW_MON_YUV, 0xB1000007, nullptr);
    // Validated while the decoder has not locked (an input's set-up has just reset it): no loss until
    // the lock has been seen.
    g_lock_bits = 0x00;
    mon_cmd(MW_MON_YUV, 0xB1000006, nullptr);
    for (uint32_t bits : {0x00u, 0x02u, 0x00u}) {
      int r0 = mw_yuvmon_reports();
      g_lock_bits = bits;
      dly_tsk(450);
      after_reset.push_back(mw_yuvmon_reports() - r0);
    }
    mon_cmd(MW_MON_YUV, 0xB1000007, nullptr);
  }));
  EXPECT_EQ(after_reset, (std::vector<int>{0, 0, 1}));
  EXPECT_EQ(no_decoder, -1);
  EXPECT_EQ(drv_count_printed("QUVO_YUVMON: the YUV device didn't support auto detect"), 1);
  EXPECT_EQ(validated, 0);
  const int want[] = {0, 1, 0, 0, 1, 0};   // lost (0x01 is not this input's bit), gone on, back, lost, back
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].reports, want[i]) << "bits " << got[i].bits;
    EXPECT_EQ(got[i].texts, want[i]) << "bits " << got[i].bits;
  }
}

// A stream whose position grows by a set number of KB at every read.
uint32_t g_kb_per_check;
int g_getpos_calls;
uint64_t g_pos;
int64_t fake_getpos(mw_stream_ctx_t*) {
  g_getpos_calls++;
  g_pos += uint64_t{g_kb_per_check} << 10;
  return static_cast<int64_t>(g_pos);
}
const mw_stream_ops_t k_fake_stream = {nullptr, nullptr, nullptr, nullptr,     nullptr, nullptr,
                                       nullptr, nullptr, nullptr, fake_getpos, nullptr, nullptr};
std::vector<uint32_t> g_scales;
void capture_scale(uint32_t s) { g_scales.push_back(s); }

TEST(MwPcbrMonitor, ScalesTheBitRateTowardTheTargetAndNeverByAZeroScale) {
  struct rate_case {
    const char* what;
    int32_t target_bps;
    uint32_t kb_per_check;
    int seconds;
    bool touched;
    uint32_t last;
  };
  // Target 81,920 bit/s: 25 KB a 1-second check ((81920 + 128000) >> 13), scale base 640.
  const rate_case cases[] = {
      {"a target below 8 kbit/s has no scale base", 4000, 100, 6, false, 0},
      {"exactly on target", 81920, 25, 6, false, 0},
      {"far too much written", 81920, 200, 12, true, 100},
      {"nothing written", 81920, 0, 30, true, 0x200},
  };
  struct seen {
    int getpos;
    std::vector<uint32_t> scales;
  };
  std::vector<seen> got;
  ASSERT_TRUE(fmt_run(
      [&] {
        mw_mon_source.set_bitrate_scale = capture_scale;
        mon_set(MW_MON_PCBR, 0xB1008006, 1000);
        for (const rate_case& c : cases) {
          mon_set(MW_MON_PCBR, 0xB1008011, static_cast<uint32_t>(c.target_bps));
          g_kb_per_check = c.kb_per_check;
          g_getpos_calls = 0;
          g_scales.clear();
          mw_stream_ctx_t ctx{};
          uintptr_t v[2] = {p(&k_fake_stream), p(&ctx)};
          mon_cmd(MW_MON_PCBR, 0xB1000006, v);
          dly_tsk(static_cast<RELTIM>(c.seconds * 1000 - 500));
          mon_cmd(MW_MON_PCBR, 0xB1000007, nullptr);
          got.push_back({g_getpos_calls, g_scales});
          dly_tsk(1000);
        }
      },
      120000));
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); i++) {
    const rate_case& c = cases[i];
    EXPECT_GE(got[i].getpos, c.seconds - 1) << c.what;
    if (!c.touched) {
      EXPECT_TRUE(got[i].scales.empty()) << c.what;
      continue;
    }
    // The first two checks only note the position; every later one asks for a scale.
    EXPECT_EQ(static_cast<int>(got[i].scales.size()), got[i].getpos - 2) << c.what;
    ASSERT_FALSE(got[i].scales.empty()) << c.what;
    EXPECT_EQ(got[i].scales.back(), c.last) << c.what;
    for (uint32_t s : got[i].scales) {
      EXPECT_GE(s, 100u) << c.what;
      EXPECT_LE(s, 0x200u) << c.what;
    }
  }
}

// ---- VOUT monitors ----

TEST(MwVoutMonitors, OffByDefaultThenTheSecondResetsTheOutputAfterTwoMissedInterrupts) {
  constexpr const char* RESET = "QUVO_FRMON_VOUT2: lost VOUT more than 76ms, reset VOUT";
  int while_off = -1, vout_while_off = -1, resets = 0, after_invalidate = 0, vout_valid = -1;
  ASSERT_TRUE(fmt_run([&] {
    // Default off (255): validation does nothing, so neither monitor waits for interrupts.
    mon_cmd(MW_MON_VOUT, 0xB1000006, nullptr);
    mon_cmd(MW_MON_VOUT2, 0xB1000006, nullptr);
    dly_tsk(1000);
    while_off = drv_count_printed(RESET);
    vout_while_off = mw_count_printed_prefix("QUVO_FRMON_VOUT: lost VOUT");
    mon_set(MW_MON_VOUT2, 0xB100800F, 0);
    mon_set(MW_MON_VOUT2, 0xB1008001, 0);   // 29.97 Hz: waits of 38 ms
    vout_valid = mon_cmd(MW_MON_VOUT2, 0xB1000006, nullptr);
    // No video output runs on this board: every wait times out.
    dly_tsk(1000);
    resets = drv_count_printed(RESET);
    mon_cmd(MW_MON_VOUT2, 0xB1000007, nullptr);
    dly_tsk(500);
    after_invalidate = drv_count_printed(RESET) - resets;
  }));
  EXPECT_EQ(while_off, 0);
  EXPECT_EQ(vout_while_off, 0);
  EXPECT_EQ(vout_valid, 0);
  // Two lost waits (2 x 38 ms), the reset, then 100 ms before counting again: about 177 ms a reset.
  EXPECT_GE(resets, 4);
  EXPECT_LE(resets, 7);
  EXPECT_LE(after_invalidate, 1);
}

// ---- the VOUT monitor's drift correction in playback ----

// The decoder's stamps as the monitor reads them at each check: the video a frame (3003 ticks) on, the
// audio clock a frame and a drift on; and the output's PLL scale as the monitor sets it.
int32_t g_drift_per_check;
uint32_t g_video_pts, g_audio_clock;
uint32_t g_pll = 0x100000;
std::vector<uint32_t> g_pll_sets;
void drifting_stamps(uint32_t* video, uint32_t* audio) {
  g_video_pts += 3003;
  g_audio_clock += uint32_t(3003 + g_drift_per_check);
  *video = g_video_pts;
  *audio = g_audio_clock;
}
uint32_t pll_get() { return g_pll; }
void pll_set(uint32_t scale) { g_pll_sets.push_back(scale); }

struct drift_case {
  const char* name;
  int32_t drift;                  // audio clock ticks more than the video per check
  std::vector<uint32_t> scales;   // the first scales set, in sign and magnitude (bit 31 minus)
};
const drift_case DRIFT_CASES[] = {
    // Audio ahead: the output's clock is stepped up, 0x100000 a step, from the scale it had.
    {"audio_ahead", 400, {0x200000, 0x300000, 0x400000}},
    // Video ahead: stepped down through zero to minus.
    {"video_ahead", -400, {0x0, 0x80100000, 0x80200000}},
};
class MwVoutDrift : public testing::TestWithParam<drift_case> {};

int g_drift_valid, g_drift_invalid;
bool g_drift_done;
void drift_body(VP_INT) {
  hmsg_init();
  mw_init();
  mw_mon_source.dec_pts_clock = drifting_stamps;
  mw_mon_source.vout_pll_get = pll_get;
  mw_mon_source.vout_pll_set = pll_set;
  mon_set(MW_MON_VOUT, 0xB1008007, 1);   // a check at every interrupt
  mon_set(MW_MON_VOUT, 0xB100800F, 0);   // on
  mon_set(MW_MON_VOUT, 0xB1008012, 1);   // print the scales
  g_drift_valid = mon_cmd(MW_MON_VOUT, 0xB1000006, nullptr);
  // The output's interrupts, as its line hook would raise them (no video output runs here).
  for (int i = 0; i < 12; i++) {
    dly_tsk(5);
    set_flg(mw_registry.flg_line1, 1);
  }
  dly_tsk(5);
  g_drift_invalid = mon_cmd(MW_MON_VOUT, 0xB1000007, nullptr);
  g_drift_done = true;
}

// Checks on every output interrupt (count 1): after three warm-up checks the threshold is half a
// frame (1501 ticks); each check whose drift is past it and still growing steps the PLL scale toward
// the lagging side and says so ("SCALE: 0x..."); invalidation puts the scale the output had back.
TEST_P(MwVoutDrift, TheOutputClockIsSteppedTowardTheLaggingSideAndPutBackAfter) {
  const drift_case& c = GetParam();
  g_drift_per_check = c.drift;
  g_video_pts = g_audio_clock = 1000;
  g_pll_sets.clear();
  g_drift_valid = g_drift_invalid = -1;
  g_drift_done = false;
  dsp_fixture_options opt;
  opt.drivers = true;
  dsp_fixture_boot(drift_body, opt);
  for (int t = 0; t < 100 && !g_drift_done; t++) drv_run_ms(50);
  ASSERT_TRUE(g_drift_done);
  EXPECT_EQ(g_drift_valid, 0);
  EXPECT_EQ(g_drift_invalid, 0);
  ASSERT_GE(g_pll_sets.size(), c.scales.size() + 1) << "the scales set";
  for (size_t i = 0; i < c.scales.size(); i++) {
    EXPECT_EQ(g_pll_sets[i], c.scales[i]) << "step " << i;
    char text[64];
    snprintf(text, sizeof text, "QUVO_FRMON_VOUT: SCALE: 0x%x", c.scales[i]);
    EXPECT_EQ(drv_count_printed(text), 1) << text;
  }
  EXPECT_EQ(g_pll_sets.back(), 0x100000u) << "the output's own scale back at invalidation";
}

INSTANTIATE_TEST_SUITE_P(Drifts, MwVoutDrift, testing::ValuesIn(DRIFT_CASES),
                         [](const testing::TestParamInfo<drift_case>& i) { return std::string(i.param.name); });

// ---- the PCBR monitor's bit-rate scale at the DSP ----

namespace {

// The real-time bit-rate commands (0xff0a) the DSP read from its command area, with their scales.
std::vector<uint32_t> g_scales_at_dsp;
void scale_tap(uint32_t, uint32_t count, const uint8_t* area) {
  for (uint32_t i = 0; i < count && i < 31; i++) {
    uint32_t code, scale;
    memcpy(&code, area + 8 + i * 128, 4);
    memcpy(&scale, area + 8 + i * 128 + 4, 4);
    if (code == 0xff0a) g_scales_at_dsp.push_back(scale);
  }
}

struct scale_case {
  const char* name;
  int mode;   // the DSP's operation mode
  int answer;
  std::vector<uint32_t> at_dsp;
};
const scale_case SCALE_CASES[] = {
    {"encoding", 0, 0, {0x180, 100}},
    {"decoding", 1, -1, {}},
};
const scale_case* g_scale_case;
int g_scale_answer;

class MwPcbrScale : public testing::TestWithParam<scale_case> {};
TEST_P(MwPcbrScale, TheMonitorsScaleReachesAnEncodingDspOnly) {
  g_scale_case = &GetParam();
  g_scales_at_dsp.clear();
  g_scale_answer = -2;
  dsp_fixture_options opt;
  opt.mode = GetParam().mode;
  dsp_fixture_boot(
      [](VP_INT) {
        dsp_model_set_block_tap(scale_tap);
        g_scale_answer = mw_dsp_set_bitrate_scale(0x180);
        mw_mon_source.set_bitrate_scale(100);   // the monitor's own way
        dly_tsk(200);
        dsp_model_set_block_tap(nullptr);
      },
      opt);
  drv_run_ms(1500);
  EXPECT_EQ(g_scale_answer, GetParam().answer);
  EXPECT_EQ(g_scales_at_dsp, GetParam().at_dsp);
}
INSTANTIATE_TEST_SUITE_P(Cases, MwPcbrScale, testing::ValuesIn(SCALE_CASES),
                         [](const testing::TestParamInfo<scale_case>& i) { return std::string(i.param.name); });

}   // namespace
