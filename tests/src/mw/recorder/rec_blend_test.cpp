// The movie recorder's G-blending command on the chip models with the DSP booted: refused while
// G-blending is off and for modes past its three areas, checked against the encode size and the
// DSP's blending room (by a table of region totals), sent with the OSD blend command only when the
// checks pass, kept for the recording's start while the encoder is idle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drv_harness.h"
#include "kernel.h"
#include "rec_fixture.h"
#include "src/dsp/dsp_cmd.h"
#include "src/mw/recorder/rec.h"
#include "src/mw/recorder/rec_av.h"
#include "src/mw/recorder/rec_blend.h"
#include "src/mw/recorder/rec_tcmd.h"
#include "src/system/memmap.h"

namespace {

uintptr_t p(const void* x) { return reinterpret_cast<uintptr_t>(x); }
int32_t rec_cmd(uint32_t cmd, uintptr_t arg) { return mw_recorder_func(cmd, 1, arg); }

int blend_commands() { return drv_count_printed("OSD blend command"); }

}   // namespace

TEST(RecBlend, TheCommandIsRefusedOffAndPastItsAreasAndSendsOnlyWhatPassesItsChecks) {
  int off = 0, mode0 = 0, mode7 = 0, bad_off_mode = 0, idle_kept = 0, pending = 0, outside = 0, over = 0,
      option_off = 0, sent_after = 0, sent_before = 0, over_sent = 0, option_sent = 0;
  std::vector<int> totals;
  ASSERT_TRUE(rec_run("", [&] {
    rec_console_opts o;
    rec_console_configure(o);   // 1280 x 720
    void* raw = nullptr;
    void* mem = nullptr;
    get_align_buf(&mem, &raw, 3 * 256 * 64, 32, 1);
    auto* m = static_cast<uint8_t*>(mem);
    rec_blend_region r{1, 1000, 600, 256, 256, 64, m, m + 256 * 64, m + 2 * 256 * 64};
    rec_blend_set one{1, 1, {&r, nullptr, nullptr}};
    off = rec_cmd(0xBA002059, p(&one));
    rec_cmd(0xBA002058, 1);
    rec_blend_set m0{0, 1, {&r}}, m7{7, 1, {&r}}, stop2{2, 0, {}};
    mode0 = rec_cmd(0xBA002059, p(&m0));
    mode7 = rec_cmd(0xBA002059, p(&m7));
    bad_off_mode = rec_cmd(0xBA002059, p(&stop2));
    dsp_cmd_state.log_on = 1;
    rec_av_ctx_t* c = rec_av_inst(0);
    // Idle: the area waits for the recording's start.
    mw_recorder_core_set(0xBA008011, 1);
    idle_kept = rec_cmd(0xBA002059, p(&one));
    sent_before = blend_commands();
    pending = rec_blend_apply_pending(c);
    sent_after = blend_commands();
    // A region leaving the picture is reported, and still sent.
    rec_blend_region wide{1, 1200, 680, 128, 128, 64, m, m + 256 * 64, m + 2 * 256 * 64};
    rec_blend_set w{1, 1, {&wide}};
    rec_cmd(0xBA002059, p(&w));
    outside = rec_blend_apply_pending(c);
    // Totals of the room check, the third region counted by its pitch.
    struct total_row {
      uint16_t w1, h1, w2, h2, pitch3, w3, h3;
    };
    const total_row rows[] = {{65535, 1, 11265, 1, 0, 0, 0},
                              {65535, 1, 11266, 1, 0, 0, 0},
                              {320, 200, 0, 0, 160, 2, 80},
                              {320, 200, 0, 0, 161, 2, 80}};
    for (const total_row& t : rows) {
      c->blend_area[0] = osd_blend_req{};
      c->blend_area[0].area[0] = {1, t.w1, t.w1, t.h1, 0, 0, 0, 0, 0};
      c->blend_area[0].area[1] = {uint8_t(t.w2 != 0), t.w2, t.w2, t.h2, 0, 0, 0, 0, 0};
      c->blend_area[0].area[2] = {uint8_t(t.pitch3 != 0), t.w3, t.pitch3, t.h3, 0, 0, 0, 0, 0};
      totals.push_back(rec_blend_check(c, 2, 0));
    }
    // Through the command: 76,804 pixels are refused at the start, nothing sent.
    rec_blend_region big{1, 0, 0, 322, 322, 240, m, m, m};
    rec_blend_set b{1, 1, {&big}};
    rec_cmd(0xBA002059, p(&b));
    int before = blend_commands();
    over = rec_blend_apply_pending(c);
    over_sent = blend_commands() - before;
    // Without core option 3 the geometry check refuses.
    mw_recorder_core_set(0xBA008011, 0);
    rec_cmd(0xBA002059, p(&one));
    before = blend_commands();
    option_off = rec_blend_apply_pending(c);
    option_sent = blend_commands() - before;
    rel_align_buf(raw, 1);
  }));
  EXPECT_EQ(off, -1);
  EXPECT_TRUE(drv_printed("WARNING: Do G-blending failed! G-blending is not turned on."));
  EXPECT_EQ(mode0, -1) << "mode 0 would take area -1";
  EXPECT_EQ(mode7, -1) << "mode 7 would take area 3";
  EXPECT_EQ(bad_off_mode, -1);
  EXPECT_TRUE(drv_printed("ERR: blending mode 2 in av_pipeline is not allowed!"));
  EXPECT_EQ(idle_kept, 0);
  EXPECT_EQ(pending, 0);
  EXPECT_EQ(sent_after - sent_before, 1) << "sent at the recording's start";
  EXPECT_EQ(outside, 0);
  EXPECT_TRUE(drv_printed("ERR: area[0] offset_x 1200 + pitch 128 > encode_w 1280 !"));
  EXPECT_TRUE(drv_printed("ERR: area[0] offset_y 680 + height 64 > encode_h 720 !"));
  EXPECT_EQ(totals, (std::vector<int>{1, 0, 1, 0})) << "76,800 pixels fit, 76,801 do not";
  EXPECT_TRUE(drv_printed("ERR: blending area 0 cannot exceed 75*32*32 !"));
  EXPECT_EQ(over, -1);
  EXPECT_EQ(over_sent, 0) << "nothing reaches the DSP";
  EXPECT_EQ(option_off, -1);
  EXPECT_EQ(option_sent, 0);
}
