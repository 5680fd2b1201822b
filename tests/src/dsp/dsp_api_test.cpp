// The IAV command API's interval capture, pre-processing repeat, timer-mode cycle, raw-encode object
// and AAA snapshots, judged by the commands the DSP model reads and the state it reports; the audio
// requests against a stand-in audio layer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dsp_fixture.h"
#include "io.h"
#include "platform/dsp/dsp_model.h"
#include "src/dsp/dsp_msg.h"
#include "src/dsp/iav_api.h"
#include "src/dsp/iav_audio.h"
#include "src/dsp/iav_obj.h"
#include "src/system/memmap.h"

namespace {

// Every block the DSP reads, as the list of its commands.
struct block {
  // One entry per command, each the raw 128 bytes, so tests pick words out by byte offset and can
  // compare two commands whole.
  std::vector<std::vector<uint8_t>> cmds;
};
// Filled by tap while the simulated system runs and read by with_code after the run has ended.
std::vector<block>* g_blocks = new std::vector<block>;
// Commands follow an 8-byte header at a stride of 128 bytes. The cap of 31 keeps the copy inside a
// 0x1000-byte area: 8 + 31 * 128 = 3976, while a 32nd command would end at 4104. The bytes are
// copied, so later writes to the area do not alter what was recorded.
void tap(uint32_t, uint32_t count, const uint8_t* area) {
  block b;
  for (uint32_t i = 0; i < count && i < 31; i++) b.cmds.emplace_back(area + 8 + 128 * i, area + 8 + 128 * (i + 1));
  // Blocks without commands are dropped, so a block's index counts only those that carried some.
  // The order is still the reading order, which is what the index comparisons rely on.
  if (!b.cmds.empty()) g_blocks->push_back(b);
}
// Reads a 32-bit word in host byte order. memcpy avoids an aligned, typed access to a byte buffer;
// at + 4 must stay within the 128 bytes, as nothing checks it.
uint32_t w(const std::vector<uint8_t>& c, uint32_t at) {
  uint32_t v;
  memcpy(&v, c.data() + at, 4);
  return v;
}
// The commands of one code in the order the DSP read them, with the index of their block.
struct seen {
  // Index into g_blocks: equal means read in the same block, smaller means read earlier.
  size_t block;
  std::vector<uint8_t> cmd;
};
// Only the low 24 bits of the first word are compared, so commands that differ in the top byte
// still count as the same code.
std::vector<seen> with_code(uint32_t code) {
  std::vector<seen> out;
  for (size_t i = 0; i < g_blocks->size(); i++)
    for (const auto& c : (*g_blocks)[i].cmds)
      if ((w(c, 0) & 0xffffff) == code) out.push_back({i, c});
  return out;
}

// The boot lambdas capture nothing, so results leave the simulated task through globals and
// statics, and the expectations run after drv_run_ms has returned.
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
    // A non-zero interval makes this start enter interval capture as well; the value comes back as
    // the word at offset 8 of the INTERVAL_START command.
    enc.interval = 1;
    g_r[1] = start_video_encode(&enc, 1);
    g_active[0] = iav_interval_capture_active();
    dly_tsk(100);
    g_r[2] = start_interval_capture(5);
    dly_tsk(100);
    h264_encode_stop_req stop = {0, 0, 0};
    g_r[3] = stop_video_encode(&stop, 1);
    // Read straight after the stop returns, with no delay, so the mode must already be off by
    // then.
    g_active[1] = iav_interval_capture_active();
    dly_tsk(100);
    // The same request that succeeded during the stream must be refused once the stream has
    // stopped.
    g_r[4] = start_interval_capture(5);
    dsp_model_set_block_tap(nullptr);
  });
  drv_run_ms(2500);
  EXPECT_EQ(g_r[0], -1);
  EXPECT_EQ(g_r[1], 0);
  EXPECT_TRUE(g_active[0]);
  EXPECT_TRUE(dsp_printed("ERR: start_interval_capture API: dsp is not in interval capture mode"));
  // In a 0x4014 command the word at offset 4 tells start, capture and end apart, and the word at
  // offset 8 holds the count.
  auto starts = with_code(0x3004), caps = with_code(0x4014), stops = with_code(0x3007);
  ASSERT_EQ(starts.size(), 1u);
  // Three captures for five calls that could send one: the refused requests before the start and
  // after the stop must not reach the DSP.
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
  // The end may share the stop's block, so equality passes; only an end read in a later block
  // fails.
  EXPECT_LE(caps[2].block, stops[0].block);
  EXPECT_EQ(g_r[3], 0);
  EXPECT_FALSE(g_active[1]);
  EXPECT_EQ(g_r[4], -1);
  EXPECT_EQ(dsp_prints_with("dsp enter interval capture mode, time = ").size(), 1u);
}

TEST(IavApi, ThePreprocessingRequestIsSentAgainAsItWasAndTheTimerModeCycleEndsInTimerMode) {
  // Static so that the captureless lambda can write it and the test body can read it afterwards.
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
    // Gives the DSP time to read the first command before the repeat is asked for.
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
    // Read without a delay, so the cycle has to have reached timer mode before it returns,
    // although a stream was running when it was called.
    op_after = dsp_get_enc_op_mode();
    dsp_model_set_block_tap(nullptr);
  });
  drv_run_ms(2000);
  EXPECT_EQ(g_r[0], -1);
  EXPECT_EQ(g_r[1], 0);
  auto pre = with_code(0x3001);
  ASSERT_EQ(pre.size(), 2u);
  // Compares all 128 bytes, so a repeat that differs in any field fails, not just one with another
  // width.
  EXPECT_EQ(pre[0].cmd, pre[1].cmd);
  // The width is the low half of the word at offset 8. A repeat built from the caller's changed
  // record would show 640 here.
  EXPECT_EQ(w(pre[1].cmd, 8) & 0xffff, 320u);
  EXPECT_GE(g_r[2], 0);
  EXPECT_EQ(with_code(0x1008).size(), 1u);
  EXPECT_EQ(op_after, TIMER_MODE);
}

// A statistics block of 0xa00 bytes whose every byte says where it came from and which call it was.
uint8_t pattern(uint32_t call, uint32_t at) { return static_cast<uint8_t>(at * 7 + call * 31 + (at >> 8)); }

// Copies of the snapshot area: [0] after the fourth call, when all slots are filled, and [1] after
// the fifth.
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
    // The state holds the address as the DSP sees it, so the pointer is converted first.
    iav_state.prev_aaa_addr = dram_phys(blk);
    for (uint32_t call = 0; call < 5; call++) {
      // Refilled before each call, so a copied byte tells its call. For call 1, byte 0x480 is 8064
      // + 31 + 4 = 8099, stored as 163. The at >> 8 term matters because at * 7 repeats every 256
      // bytes: without it the four 0x100-byte pieces would look alike and a mix-up would pass.
      for (uint32_t i = 0; i < 0xa00; i++) blk[i] = pattern(call, i);
      g_r[1 + call] = aaa_snapshot();
      // Copied now because the fifth call clears the area.
      if (call == 3) g_area[0].assign(get_aaa_snapshot_area(), get_aaa_snapshot_area() + AAA_SNAPSHOT_BYTES);
    }
    g_area[1].assign(get_aaa_snapshot_area(), get_aaa_snapshot_area() + AAA_SNAPSHOT_BYTES);
    int id = iavobj_create(0x10000, 0);
    set_raw_encode_obj(id);
    g_raw_bound = iav_bound_obj(IAV_RAW_ENC) == id;
    // Decode mode lasts just for the next two calls, which must give a null area and a refusal;
    // encode mode is then put back.
    dsp_set_op_mode(DECODE_MODE);
    g_area_in_dec = get_aaa_snapshot_area();
    g_r[6] = set_raw_encode_obj(id);
    dsp_set_op_mode(ENCODE_MODE);
  });
  drv_run_ms(400);
  EXPECT_EQ(g_r[0], -1);
  for (int i = 1; i <= 5; i++) EXPECT_EQ(g_r[i], 0) << i;
  struct piece {
    // Offset in the block, offset in the area, and bytes per slot. The four slots of a piece lie
    // together, so each area offset is the previous one plus four sizes: 0x0000 + 4 * 0x480 =
    // 0x1200, then 0x1200 + 4 * 0x140 = 0x1700.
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
      // Slot 1 held call 1's bytes before, so zeros here prove the clearing.
      ASSERT_EQ(g_area[1][p.to + p.size + k], 0) << "slot 1 is cleared";
    }
  EXPECT_EQ(g_area_in_dec, nullptr);
  EXPECT_TRUE(g_raw_bound);
  EXPECT_EQ(g_r[6], -1);
}

// ---- Audio requests ----
// A stand-in audio layer: frames of 768 bytes encoded, 1024 decoded; every call recorded.
std::vector<std::string>* g_calls = new std::vector<std::string>;
const void* g_cfg_seen;
// The entries are positional and must keep the order of iav_audio_ops. A coding other than 2 gets
// frame size 0, which makes the encode set-up refuse it. Null entries are operations this layer
// does not offer.
const iav_audio_ops STAND_IN = {
    [](uint8_t coding) { return coding == 2 ? 768u : 0u; },
    [](uint8_t) { return 1024u; },
    [](const void* cfg) {
      g_cfg_seen = cfg;
      g_calls->push_back("enc_setup_open");
    },
    [] { g_calls->push_back("enc_run"); },
    [] { g_calls->push_back("enc_stop"); },
    [] { g_calls->push_back("enc_stop_sync"); },
    nullptr,   // no external codec
    nullptr,
    nullptr,
    nullptr,
    [](const void*) { g_calls->push_back("dec_setup"); },
    [] { g_calls->push_back("dec_start"); },
    [] { g_calls->push_back("out_stop"); },
    nullptr,
    [](uint32_t* out) { *out = 48000; },
};

struct audio_results {
  int none, odd_buffer, bad_coding, setup, slot0, slot1, start, stop, sync, ext, ext_stop, dec, dec_start, out, rate_r,
      hook;
  bool enc_bound, flushed, dec_bound, cfg_passed;
  uint8_t type;
  uint32_t rate;
  int64_t base;
};
audio_results* g_audio = new audio_results{};

TEST(IavAudio, TheRequestsSetTheFrameStepBindTheObjectsAndCallTheAudioLayer) {
  g_calls->clear();
  dsp_fixture_boot([](VP_INT) {
    audio_results& a = *g_audio;
    int cfg = 7;
    audio_encode_setup_req enc{0, 2, 0, &cfg};
    // 768 * 64 is exactly 64 encoder frames, which the set-up requires.
    enc.obj_id = iavobj_create(768 * 64, 0x400);
    a.none = setup_audio_encode(&enc);   // no audio layer registered yet
    iav_set_audio_ops(&STAND_IN);
    audio_encode_setup_req odd = enc;
    // 0x10000 is 65536, or 85 frames of 768 and 256 bytes left over.
    odd.obj_id = iavobj_create(0x10000, 0x400);   // not whole frames of 768 bytes
    a.odd_buffer = setup_audio_encode(&odd);
    audio_encode_setup_req bad = enc;
    bad.coding = 9;   // no frame size
    a.bad_coding = setup_audio_encode(&bad);
    a.setup = setup_audio_encode(&enc);
    a.enc_bound = iav_bound_obj(IAV_AUDIO_ENC) == enc.obj_id;
    a.cfg_passed = g_cfg_seen == &cfg;
    a.base = static_cast<int64_t>(iavobj_get(enc.obj_id)->bits_base);
    // Each call hands out the next slot, so asking twice gives offsets 0 and 768 from the base.
    a.slot0 = static_cast<int>(iavobj_get_audio_slot(enc.obj_id) - a.base);
    a.slot1 = static_cast<int>(iavobj_get_audio_slot(enc.obj_id) - a.base);
    a.start = start_audio_encode();
    a.flushed = iavobj_get(enc.obj_id)->bits_wp == iavobj_get(enc.obj_id)->bits_limit;
    a.stop = stop_audio_encode();
    a.sync = stop_audio_encode_sync();
    audio_encode_ext_setup_req ext{768, enc.obj_id, &cfg};
    // The object and configuration are good; the refusal comes from the null entries in the table.
    a.ext = setup_audio_encode_ext(&ext);
    a.ext_stop = stop_audio_encode_ext();
    audio_decode_setup_req dec{2, 3, iavobj_create(0x10000, 0x400), &cfg};
    a.dec = setup_audio_decode(&dec);
    a.dec_bound = iav_bound_obj(IAV_AUDIO_DEC) == dec.obj_id;
    a.type = iav_audio_decode_type();
    a.dec_start = start_audio_decode();
    a.out = stop_audio_output();
    a.rate_r = audio_out_rate(&a.rate);
    // A missing decode hook counts as success, unlike the missing external codec above, which
    // gives -1.
    a.hook = audio_decode_hook();
    iav_set_audio_ops(nullptr);
  });
  drv_run_ms(300);
  const audio_results& a = *g_audio;
  EXPECT_EQ(a.none, -1);
  EXPECT_EQ(a.odd_buffer, -1) << "the buffer must hold whole frames";
  EXPECT_EQ(a.bad_coding, -1);
  EXPECT_EQ(a.setup, 0);
  EXPECT_TRUE(a.enc_bound);
  EXPECT_TRUE(a.cfg_passed) << "the audio layer's own configuration, untouched";
  // Fixed-size slots of the encoder's frame size, one after the other.
  EXPECT_EQ(a.slot0, 0);
  EXPECT_EQ(a.slot1, 768);
  EXPECT_EQ(a.start, 0);
  EXPECT_TRUE(a.flushed) << "the object starts empty";
  EXPECT_EQ(a.stop, 0);
  EXPECT_EQ(a.sync, 0);
  EXPECT_EQ(a.ext, -1) << "an audio layer without the external path";
  EXPECT_EQ(a.ext_stop, -1);
  EXPECT_EQ(a.dec, 0);
  EXPECT_TRUE(a.dec_bound);
  EXPECT_EQ(a.type, 3);
  EXPECT_EQ(a.dec_start, 0);
  EXPECT_EQ(a.out, 0);
  EXPECT_EQ(a.rate_r, 0);
  EXPECT_EQ(a.rate, 48000u);
  EXPECT_EQ(a.hook, 0) << "no decode hook: nothing to do";
  // Order matters too: the vector must match call for call. The frame-size and rate entries record
  // nothing, so they do not appear.
  const std::vector<std::string> want = {"enc_setup_open", "enc_run",   "enc_stop", "enc_stop_sync",
                                         "dec_setup",      "dec_start", "out_stop"};
  EXPECT_EQ(*g_calls, want) << "the refused set-ups called nothing";
}

}   // namespace
