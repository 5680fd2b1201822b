// The IAV command API's interval capture, pre-processing repeat, timer-mode cycle, raw-encode object
// and AAA snapshots, judged by the commands the DSP model reads and the state it reports.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dsp_fixture.h"
#include "io.h"
#include "platform/dsp/dsp_model.h"
#include "src/dsp/dsp_msg.h"
#include "src/dsp/iav_api.h"
#include "src/dsp/iav_obj.h"
#include "src/system/memmap.h"

namespace {

// Every block the DSP reads, as the list of its commands.
struct block {
  std::vector<std::vector<uint8_t>> cmds;
};
std::vector<block>* g_blocks = new std::vector<block>;
void tap(uint32_t, uint32_t count, const uint8_t* area) {
  block b;
  for (uint32_t i = 0; i < count && i < 31; i++) b.cmds.emplace_back(area + 8 + 128 * i, area + 8 + 128 * (i + 1));
  if (!b.cmds.empty()) g_blocks->push_back(b);
}
uint32_t w(const std::vector<uint8_t>& c, uint32_t at) {
  uint32_t v;
  memcpy(&v, c.data() + at, 4);
  return v;
}
// The commands of one code in the order the DSP read them, with the index of their block.
struct seen {
  size_t block;
  std::vector<uint8_t> cmd;
};
std::vector<seen> with_code(uint32_t code) {
  std::vector<seen> out;
  for (size_t i = 0; i < g_blocks->size(); i++)
    for (const auto& c : (*g_blocks)[i].cmds)
      if ((w(c, 0) & 0xffffff) == code) out.push_back({i, c});
  return out;
}

int g_r[8];
bool g_active[3];

TEST(IavApi, IntervalCaptureStartsWithTheStreamCapturesAndEndsBeforeItsStop) {
  dsp_fixture_boot([](VP_INT) {
    dsp_model_set_block_tap(tap);
    g_r[0] = start_interval_capture(2);   // not started
    int id = iavobj_create(0x40000, 0x400);
    h264_encode_setup_req setup{};
    setup.obj_id = id;
    set_video_encode_info(&setup, 1);
    h264_encode_req enc{};
    enc.interval = 1;
    g_r[1] = start_video_encode(&enc, 1);
    g_active[0] = iav_interval_capture_active();
    dly_tsk(100);
    g_r[2] = start_interval_capture(5);
    dly_tsk(100);
    h264_encode_stop_req stop = {0, 0, 0};
    g_r[3] = stop_video_encode(&stop, 1);
    g_active[1] = iav_interval_capture_active();
    dly_tsk(100);
    g_r[4] = start_interval_capture(5);
    dsp_model_set_block_tap(nullptr);
  });
  drv_run_ms(2500);
  EXPECT_EQ(g_r[0], -1);
  EXPECT_EQ(g_r[1], 0);
  EXPECT_TRUE(g_active[0]);
  EXPECT_TRUE(dsp_printed("ERR: start_interval_capture API: dsp is not in interval capture mode"));
  auto starts = with_code(0x3004), caps = with_code(0x4014), stops = with_code(0x3007);
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_EQ(caps.size(), 3u);
  ASSERT_EQ(stops.size(), 1u);
  // Started with the stream, in its block; then a capture of 5; the end before the stream's stop.
  EXPECT_EQ(caps[0].block, starts[0].block);
  EXPECT_EQ(w(caps[0].cmd, 4), INTERVAL_START);
  EXPECT_EQ(w(caps[0].cmd, 8), 1u);
  EXPECT_EQ(g_r[2], 0);
  EXPECT_EQ(w(caps[1].cmd, 4), INTERVAL_CAPTURE);
  EXPECT_EQ(w(caps[1].cmd, 8), 5u);
  EXPECT_EQ(w(caps[2].cmd, 4), INTERVAL_END);
  EXPECT_LE(caps[2].block, stops[0].block);
  EXPECT_EQ(g_r[3], 0);
  EXPECT_FALSE(g_active[1]);
  EXPECT_EQ(g_r[4], -1);
  EXPECT_EQ(dsp_prints_with("dsp enter interval capture mode, time = ").size(), 1u);
}

TEST(IavApi, ThePreprocessingRequestIsSentAgainAsItWasAndTheTimerModeCycleEndsInTimerMode) {
  static uint8_t op_after;
  dsp_fixture_boot([](VP_INT) {
    g_r[0] = set_video_preproc_again();   // nothing to repeat yet
    dsp_model_set_block_tap(tap);
    video_preproc_req pre{};
    pre.vin_frame_rate = 25;
    pre.vidcap_w = pre.main_w = pre.encode_w = 320;
    pre.vidcap_h = pre.main_h = pre.encode_h = 240;
    set_video_preproc(&pre);
    pre.vidcap_w = 640;   // the caller's record changes afterwards: the copy is what goes again
    dly_tsk(100);
    g_r[1] = set_video_preproc_again();
    dly_tsk(100);
    int id = iavobj_create(0x40000, 0x400);
    h264_encode_setup_req setup{};
    setup.obj_id = id;
    set_video_encode_info(&setup, 1);
    h264_encode_req enc{};
    start_video_encode(&enc, 1);
    dly_tsk(100);
    timer_mode_req t = {0, 0};
    g_r[2] = dsp_timer_mode_cycle(&t);
    op_after = dsp_get_enc_op_mode();
    dsp_model_set_block_tap(nullptr);
  });
  drv_run_ms(2000);
  EXPECT_EQ(g_r[0], -1);
  EXPECT_EQ(g_r[1], 0);
  auto pre = with_code(0x3001);
  ASSERT_EQ(pre.size(), 2u);
  EXPECT_EQ(pre[0].cmd, pre[1].cmd);
  EXPECT_EQ(w(pre[1].cmd, 8) & 0xffff, 320u);
  EXPECT_GE(g_r[2], 0);
  EXPECT_EQ(with_code(0x1008).size(), 1u);
  EXPECT_EQ(op_after, TIMER_MODE);
}

// A statistics block of 0xa00 bytes whose every byte says where it came from and which call it was.
uint8_t pattern(uint32_t call, uint32_t at) { return static_cast<uint8_t>(at * 7 + call * 31 + (at >> 8)); }

std::vector<uint8_t>* g_area = new std::vector<uint8_t>[2];
uint8_t* g_area_in_dec;
int g_raw_bound;

TEST(IavApi, AaaSnapshotsKeepTheBlocksPiecesInFourSlotsAndTheRawObjectIsBound) {
  dsp_fixture_boot([](VP_INT) {
    dsp_model_stall();   // the statistics address is the test's from here
    dly_tsk(100);
    g_r[0] = aaa_snapshot();   // no block yet
    void* raw = nullptr;
    void* aligned = nullptr;
    get_align_buf(&aligned, &raw, 0xa00, 32, 1);
    uint8_t* blk = static_cast<uint8_t*>(aligned);
    iav_state.prev_aaa_addr = dram_phys(blk);
    for (uint32_t call = 0; call < 5; call++) {
      for (uint32_t i = 0; i < 0xa00; i++) blk[i] = pattern(call, i);
      g_r[1 + call] = aaa_snapshot();
      if (call == 3) g_area[0].assign(get_aaa_snapshot_area(), get_aaa_snapshot_area() + AAA_SNAPSHOT_BYTES);
    }
    g_area[1].assign(get_aaa_snapshot_area(), get_aaa_snapshot_area() + AAA_SNAPSHOT_BYTES);
    int id = iavobj_create(0x10000, 0);
    set_raw_encode_obj(id);
    g_raw_bound = iav_bound_obj(IAV_RAW_ENC) == id;
    dsp_set_op_mode(DECODE_MODE);
    g_area_in_dec = get_aaa_snapshot_area();
    g_r[6] = set_raw_encode_obj(id);
    dsp_set_op_mode(ENCODE_MODE);
  });
  drv_run_ms(400);
  EXPECT_EQ(g_r[0], -1);
  for (int i = 1; i <= 5; i++) EXPECT_EQ(g_r[i], 0) << i;
  struct piece {
    uint32_t from, to, size;
  } pieces[] = {{0x000, 0x0000, 0x480}, {0x480, 0x1200, 0x140}, {0x5c0, 0x1700, 0x100},
                {0x6c0, 0x1b00, 0x100}, {0x7c0, 0x1f00, 0x100}, {0x8c0, 0x2300, 0x100}};
  // After four calls every slot holds its call's pieces.
  for (uint32_t slot = 0; slot < 4; slot++)
    for (const piece& p : pieces)
      for (uint32_t k = 0; k < p.size; k++)
        ASSERT_EQ(g_area[0][p.to + slot * p.size + k], pattern(slot, p.from + k))
            << "slot " << slot << " piece at 0x" << std::hex << p.to << " byte " << k;
  // The fifth call starts over at slot 0 on a cleared area.
  for (const piece& p : pieces)
    for (uint32_t k = 0; k < p.size; k++) {
      ASSERT_EQ(g_area[1][p.to + k], pattern(4, p.from + k));
      ASSERT_EQ(g_area[1][p.to + p.size + k], 0) << "slot 1 is cleared";
    }
  EXPECT_EQ(g_area_in_dec, nullptr);
  EXPECT_TRUE(g_raw_bound);
  EXPECT_EQ(g_r[6], -1);
}

}   // namespace
