// IAV objects: creation and its refusals, ring positions, and the frames the DSP model writes moving
// the descriptors and posting the frame-threshold and memory-run-out messages.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dsp_fixture.h"
#include "io.h"
#include "src/dsp/dsp_cmdq.h"
#include "src/dsp/dsp_msg.h"
#include "src/dsp/iav_api.h"
#include "src/dsp/iav_audio.h"
#include "src/dsp/iav_cavlc.h"
#include "src/dsp/iav_obj.h"
#include "src/system/mqueue.h"

namespace {

using msg = dsp_mq_msg;
std::vector<msg> drain(int q) { return dsp_drain_mqueue(q); }

int64_t g[16];

TEST(IavObj, CreationRulesAndTheirRefusals) {
  dsp_fixture_options opt;
  opt.boot = false;
  dsp_fixture_boot(
      [](VP_INT) {
        g[0] = iavobj_create(0x10000, 100);   // not a multiple of 16
        g[1] = iavobj_create(0x10000, 0);     // no descriptors
        g[2] = iavobj_get_desc_buf_len(static_cast<int>(g[1]));
        for (int i = 0; i < 8; i++) g[3] = iavobj_create(0x2000, 0x400);
        g[4] = iavobj_create(0x2000, 0x400);   // the tenth with nine live
        iavobj_delete(static_cast<int>(g[1]));
        g[5] = iavobj_create(0x2000000, 0x400);   // more than the IAV pool holds
        g[6] = iavobj_create(0x2000, 0x400);      // the refused record was released
      },
      opt);
  drv_run_ms(100);
  EXPECT_EQ(g[0], 0);
  EXPECT_TRUE(dsp_printed("iavobj_create: desc_buf_len is not multiple of bits_info_t"));
  EXPECT_EQ(g[1], 1);
  EXPECT_EQ(g[2], 0);
  EXPECT_TRUE(dsp_printed("desc buffer is zero or negative"));
  EXPECT_EQ(g[3], 9);
  EXPECT_EQ(g[4], 0);
  EXPECT_EQ(g[5], 0);
  EXPECT_TRUE(dsp_printed("ERR: iavobj_create allocate bits buffer fail"));
  EXPECT_EQ(g[6], 1);
  EXPECT_EQ(iavobj_get(1)->bits_len, 0x2000u);
}

// The decoder's check before it takes frames: bound to any kind (the stream kinds and the external
// slots), and no longer once unbound or deleted.
TEST(IavObj, AnObjectIsBoundWhileAKindOrAnExternalSlotHoldsIt) {
  dsp_fixture_options opt;
  opt.boot = false;
  dsp_fixture_boot(
      [](VP_INT) {
        int a = iavobj_create(0x2000, 0x400), b = iavobj_create(0x2000, 0x400), c = iavobj_create(0x2000, 0x400);
        g[0] = iavobj_is_bound(a);
        iav_bind_obj(1, a);
        iavobj_set_ext_use_mode(c);
        g[1] = iavobj_is_bound(a);
        g[2] = iavobj_is_bound(b);
        g[3] = iavobj_is_bound(c);
        g[4] = iavobj_is_bound(0);
        iav_bind_obj(1, b);
        g[5] = iavobj_is_bound(a);
        g[6] = iavobj_is_bound(b);
        iavobj_delete(b);
        g[7] = iavobj_is_bound(b);
      },
      opt);
  drv_run_ms(100);
  const int64_t want[8] = {0, 1, 0, 1, 0, 0, 1, 0};
  for (int i = 0; i < 8; i++) EXPECT_EQ(g[i], want[i]) << i;
}

TEST(IavObj, RingPositions) {
  dsp_fixture_options opt;
  opt.boot = false;
  dsp_fixture_boot(
      [](VP_INT) {
        int id = iavobj_create(0x10000, 0x400);
        const iav_obj_t* o = iavobj_get(id);
        g[0] = iavobj_query_bits_space(id);
        g[1] = iavobj_remove_next_frame(id);
        g[2] = o->desc_rp;
        // A frame of 0x1000 bytes that starts 0x800 bytes before the end of the ring wraps.
        uint32_t d = o->desc_base;
        bits_info_t desc = {7, 0x1234, dsp_addr(o->bits_limit - 0x7ff), (0x1000u << 8) | 1};
        memcpy(dram_ptr(d), &desc, sizeof desc);
        iavobj_dsp_frame_done(id);
        g[3] = o->bits_wp - o->bits_base;
        g[5] = iavobj_peek_next_frame(id, 1) - d;
        g[6] = iavobj_remove_next_frame(id);
        g[7] = o->bits_rp - o->bits_base;
        g[8] = iavobj_check_avail_desc(id);
        bits_info_t back{};
        memcpy(&back, dram_ptr(d), sizeof back);
        g[9] = back.type_size;   // the consumed descriptor's size field is cleared, its type kept
        g[10] = back.time;       // the DSP's word is preserved
      },
      opt);
  drv_run_ms(100);
  EXPECT_EQ(g[0], 0xfffc);
  EXPECT_EQ(g[1], 0);
  EXPECT_TRUE(dsp_printed("No frame to be removed"));
  EXPECT_EQ(g[3], 0x7ff);
  EXPECT_EQ(g[5], 0);
  EXPECT_EQ(g[6], 0);
  EXPECT_EQ(g[7], 0x7ff);
  EXPECT_EQ(g[8], 0);
  EXPECT_EQ(g[9], 1);
  EXPECT_EQ(g[10], 0x1234);
}

int g_frame_q, g_mem_q;

// Encoding on the model's test frames: the descriptors follow the DSP's totals, the first frame is
// announced at once, later ones at the threshold, the memory message once, and the end of stream.
TEST(IavObj, EncodedFramesMoveTheDescriptorsAndPostTheMailboxes) {
  dsp_fixture_boot([](VP_INT) {
    g_frame_q = cre_mqueue(64);
    g_mem_q = cre_mqueue(8);
    int id = iavobj_create(0x40000, 0x400);
    h264_encode_setup_req setup{};
    setup.obj_id = id;
    g[0] = set_video_encode_info(&setup, 1);
    iavobj_set_frame_thres_sync(g_frame_q, id, 5);
    iavobj_set_mem_runout_sync(g_mem_q, id, IAV_MEM_DESC, 12);
    h264_encode_req enc{};
    g[1] = start_video_encode(&enc, 1);
    dly_tsk(1000);
    g[2] = iavobj_check_avail_desc(id);
    g[3] = dsp_get_h264_pic_total();
    h264_encode_stop_req stop = {0, 0, 1};   // method 1 waits for the end of stream
    g[4] = stop_video_encode(&stop, 1);
    g[5] = dsp_get_enc_state();
    g[6] = iavobj_check_avail_desc(id);
    g[7] = dsp_get_h264_pic_total();
  });
  drv_run_ms(2000);
  EXPECT_EQ(g[0], 0);
  EXPECT_EQ(g[1], 0);
  EXPECT_GE(g[3], 25);
  EXPECT_NEAR(g[2], g[3], 1);
  EXPECT_EQ(g[4], 0);
  EXPECT_EQ(g[5], ENC_IDLE_STATE);
  EXPECT_EQ(g[6], g[7] + 1);   // every frame, then the end descriptor
  std::vector<msg> f = drain(g_frame_q);
  ASSERT_GE(f.size(), 3u);
  EXPECT_EQ(f[0].code, VIDEO_DATA_READY);
  EXPECT_EQ(f[0].p1, 1u);   // the first frame at once
  uint32_t frames = 0;
  for (size_t i = 0; i + 1 < f.size(); i++) {
    EXPECT_EQ(f[i].code, VIDEO_DATA_READY);
    if (i) {
      EXPECT_EQ(f[i].p1, 5u);
    }
    frames += f[i].p1;
  }
  EXPECT_EQ(f.back().code, VIDEO_DATA_READY);
  EXPECT_EQ(f.back().p1, 0xffffu);
  EXPECT_LE(frames, g[6]);
  std::vector<msg> m = drain(g_mem_q);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].code, VIDEO_UNSAVED_OVER_THRESHOLD);
  EXPECT_EQ(m[0].p1, 12u);
}

// The end-of-stream search stops after one turn of the descriptor ring when the DSP never wrote its
// end mark, instead of spinning the status task for ever.
TEST(IavObj, TheEndOfStreamSearchIsBoundedByTheDescriptorCount) {
  dsp_fixture_boot([](VP_INT) {
    g_frame_q = cre_mqueue(8);
    int id = iavobj_create(0x2000, 0x40);   // four descriptors, none an end mark
    iav_bind_obj(IAV_VIDEO_ENC, id);
    iavobj_set_frame_thres_sync(g_frame_q, id, 5);
    dsp_enc_msg.pre_state = 1;   // as after a recording, the next idle message closes the stream
    dly_tsk(100);
    g[0] = iav_state.enc_msg_count;
    dly_tsk(100);
    g[1] = iav_state.enc_msg_count;
  });
  drv_run_ms(400);
  EXPECT_TRUE(dsp_printed("ERR: no end of stream in 4 descriptors"));
  EXPECT_GT(g[1], g[0]);   // the task goes on with the next messages
  std::vector<msg> f = drain(g_frame_q);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].p1, 0xffffu);
}

// A DSP that falls into timer mode by itself while a stream is open: the stream is closed by hand,
// skipping filled descriptors at most once round the ring.
TEST(IavObj, TheTimerModeCloseIsBoundedAndAnnouncesTheIllegalSignal) {
  static int illegal_q;
  dsp_fixture_boot([](VP_INT) {
    g_frame_q = cre_mqueue(8);
    illegal_q = cre_mqueue(8);
    iav_register_illegal_signal_queue(illegal_q);
    int id = iavobj_create(0x2000, 0x40);
    iav_bind_obj(IAV_VIDEO_ENC, id);
    iavobj_set_frame_thres_sync(g_frame_q, id, 5);
    const iav_obj_t* o = iavobj_get(id);
    for (uint32_t d = o->desc_base; d < o->desc_limit; d += 16) {
      bits_info_t b = {1, 0, dsp_addr(o->bits_base), 16u << 8};
      memcpy(dram_ptr(d), &b, sizeof b);
    }
    iav_state.enc_started = 1;
    uint32_t cmd[2] = {0x1008, 0};
    dsp_cmd_write_direct(cmd, sizeof cmd);   // timer mode without a request
    dly_tsk(200);
  });
  drv_run_ms(400);
  EXPECT_TRUE(dsp_printed("Illegal signal detected by DSP. Enter TIMER_MODE automatically."));
  std::vector<msg> f = drain(g_frame_q);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].p1, 0xffffu);
  std::vector<msg> il = drain(illegal_q);
  ASSERT_EQ(il.size(), 1u);
  EXPECT_EQ(il[0].code, ILLEGAL_SIGNAL_TIMER_MODE);
  EXPECT_EQ(iav_state.timer_mode_req, 2u);
}

// The decoder-side position calls: the descriptor write position moved by bytes (wrapping, only for a
// decoder object, nothing for 0), and the checker addresses within the bitstream ring.
TEST(IavObj, DecoderPositionsAndCheckerAddressesWrapWithinTheirRings) {
  dsp_fixture_options opt;
  opt.boot = false;
  dsp_fixture_boot(
      [](VP_INT) {
        int dec = iavobj_create(0x1000, 0x100);   // sixteen descriptors
        int enc = iavobj_create(0x1000, 0x100);
        iav_bind_obj(IAV_VIDEO_DEC, dec);
        iav_bind_obj(IAV_VIDEO_ENC, enc);
        const iav_obj_t* o = iavobj_get(dec);
        g[0] = iavobj_advance_desc_wp(dec, 0x30);   // from the empty ring's last byte: three descriptors
        g[1] = o->desc_wp - o->desc_base;
        g[2] = iavobj_advance_desc_wp(dec, 0xe0);   // the rest of the ring and one more
        g[3] = o->desc_wp - o->desc_base;
        g[4] = iavobj_advance_desc_wp(dec, 0);
        g[5] = iavobj_advance_desc_wp(enc, 0x10);   // not a decoder
        g[6] = iavobj_get(enc)->desc_wp - iavobj_get(enc)->desc_limit;
        g[7] = iavobj_check_avail_desc(dec);   // positions only: nothing is counted
        // Checker addresses: empty ring (write position at the limit) and after 0xff0 bytes.
        g[8] = iavobj_get_checker_addr(dec, 0) - o->bits_base;
        iavobj_write_bits(dec, 0xff0);
        g[9] = iavobj_get_checker_addr(dec, 0x20) - o->bits_base;   // wraps past the limit
        g[10] = iavobj_get_next_checker_addr(dec, o->bits_limit) - o->bits_base;
        g[11] = iavobj_get_next_checker_addr(dec, o->bits_base + 5) - o->bits_base;
        g[12] = iavobj_get_checker_addr(42, 0);
      },
      opt);
  drv_run_ms(100);
  EXPECT_EQ(g[0], 0);
  EXPECT_EQ(g[1], 0x2f);
  EXPECT_EQ(g[2], 0);
  EXPECT_EQ(g[3], 0x0f);
  EXPECT_EQ(g[4], -1);
  EXPECT_TRUE(dsp_printed("copy desc size is zero"));
  EXPECT_EQ(g[5], -1);
  EXPECT_EQ(g[6], 0);
  EXPECT_EQ(g[7], 0);
  EXPECT_EQ(g[8], 0);
  EXPECT_EQ(g[9], 0x10);   // write position 0xfef, + 0x21 = 0x1010 -> 0x10
  EXPECT_EQ(g[10], 0);
  EXPECT_EQ(g[11], 6);
  EXPECT_EQ(g[12], -1);
  EXPECT_TRUE(dsp_printed("ERR: Invalid IAV object"));
}

// Fixed-size audio frames: the step by kind, the slots one after the other, back to the base when a
// slot would pass the limit; the CAVLC hooks of a system without that encoder.
TEST(IavObj, AudioSlotsStepByTheirFrameSizeAndTheCavlcHooksAnswerNothing) {
  static int64_t slot[6];
  static cavlc_enc_info_t info;
  dsp_fixture_options opt;
  opt.boot = false;
  dsp_fixture_boot(
      [](VP_INT) {
        int aenc = iavobj_create(0x1000, 0x100);
        int adec = iavobj_create(0x1000, 0x100);
        int other = iavobj_create(0x1000, 0x100);
        iav_bind_obj(IAV_AUDIO_ENC, aenc);
        iav_bind_obj(IAV_AUDIO_DEC, adec);
        g[0] = iav_set_audio_frame_step(0, 0x600);
        g[1] = iav_set_audio_frame_step(6, 0x400);
        g[2] = iav_set_audio_frame_step(3, 0x100);
        uint32_t eb = iavobj_get(aenc)->bits_base, db = iavobj_get(adec)->bits_base;
        slot[0] = iavobj_get_audio_slot(aenc) - eb;
        slot[1] = iavobj_get_audio_slot(aenc) - eb;
        slot[2] = iavobj_get_audio_slot(aenc) - eb;   // 0xc00 + 0x600 passes 0x1000: back to the base
        slot[3] = iavobj_get_audio_slot(adec) - db;
        slot[4] = iavobj_get_audio_slot(adec) - db;
        slot[5] = iavobj_get_audio_slot(other);
        g[3] = iavobj_get(aenc)->bits_wp - eb;
        memset(&info, 0xa5, sizeof info);
        g[4] = cavlc_enc_get_info(&info);
        cavlc_enc_start();
        cavlc_enc_stop();
        g[5] = cavlc_enc_is_enabled() + cavlc_enc_get_frame_count() + cavlc_enc_get_bits_size();
      },
      opt);
  drv_run_ms(100);
  EXPECT_EQ(g[0], 0);
  EXPECT_EQ(g[1], 0);
  EXPECT_EQ(g[2], -1);
  EXPECT_TRUE(dsp_printed("ERR: UNKNOWN DSP MODE"));
  EXPECT_EQ(slot[0], 0);
  EXPECT_EQ(slot[1], 0x600);
  EXPECT_EQ(slot[2], 0);
  EXPECT_EQ(slot[3], 0);
  EXPECT_EQ(slot[4], 0x400);
  EXPECT_EQ(slot[5], -1);
  EXPECT_EQ(g[3], 0x5ff);   // the write position ends the slot just handed out
  EXPECT_EQ(g[4], 0);
  for (uint32_t i = 0; i < CAVLC_ENC_INFO_BYTES; i++) ASSERT_EQ(info.bytes[i], 0) << i;
  EXPECT_EQ(g[5], 0);
  EXPECT_EQ(dsp_prints_with("========== CAVLC ENCODER NOT ENABLE ==========").size(), 1u);
}

// The room for the next audio frame is bounded by the oldest unread frame that holds bytes: an empty
// frame and an end-of-stream mark are placed at the write position and hold none, and the room runs
// from the write position to that frame's start, going round the buffer's end only where the frames
// read have left it free.
constexpr int READ = -1, END = -2;   // steps besides the sizes of frames written
struct room_case {
  const char* name;
  std::vector<int> steps;
  uint32_t need;
  int64_t want;   // offset of the room in the buffer, or -1
};
const room_case ROOM_CASES[] = {
    {"AnUnreadEmptyFrameAfterAReadOne", {0x100, READ, 0}, 0x800, 0x100},
    {"OnlyEmptyFramesUnread", {0, 0}, 0x800, 0},
    {"AnUnreadEndOfStream", {0x100, READ, END}, 0x800, 0x100},
    {"AnEmptyFrameBeforeOneWithBytes", {0x100, READ, 0, 0x600}, 0x800, 0x700},
    {"TooLittleBehindTheFrameWithBytes", {0x100, READ, 0, 0x600}, 0xb00, -1},
    {"TheRestBeforeTheOldestFrame", {0xf00, READ, 0x100, 0x400}, 0xb00, 0x400},
    {"NoWrapOverTheFramesAtTheStart", {0xf00, READ, 0x100, 0x400}, 0xd00, -1},
    {"AFullBuffer", {0x800, 0x800}, 1, -1},
};

void PrintTo(const room_case& c, std::ostream* os) { *os << c.name << ", " << c.need << " bytes"; }

class IavAudioRoom : public ::testing::TestWithParam<room_case> {};

const room_case* g_room;
int64_t g_room_got, g_room_steps_failed;

// A frame written as the audio tasks write one: a descriptor at the write pointer, its bytes where
// the object has room for them.
int64_t put_frame(int id, int step) {
  int64_t d = iavobj_get_desc_wp(id);
  uint32_t size = step == END ? 0 : static_cast<uint32_t>(step);
  int64_t at = iavobj_get_desc_bitsbuf(id, size);
  if (d < 0 || at < 0) return -1;
  auto* b = static_cast<bits_info_t*>(dram_ptr(static_cast<uint32_t>(d)));
  b->frame = step == END ? BITS_INFO_EOS_FRAME : 1;
  b->start = static_cast<uint32_t>(at);
  b->type_size = (step == END ? BITS_INFO_EOS_SIZE : size) << 8;
  iavobj_commit_bits(id, static_cast<uint32_t>(at), size);
  return iavobj_update_desc_wp(id);
}

TEST_P(IavAudioRoom, IsWhatTheUnreadFramesLeave) {
  g_room = &GetParam();
  dsp_fixture_options opt;
  opt.boot = false;
  dsp_fixture_boot(
      [](VP_INT) {
        int id = iavobj_create(0x1000, 0x100);
        for (int step : g_room->steps)
          if ((step == READ ? iavobj_update_desc_rp(id) : put_frame(id, step)) != 0) g_room_steps_failed++;
        int64_t at = iavobj_get_desc_bitsbuf(id, g_room->need);
        g_room_got = at < 0 ? at : at - iavobj_get(id)->bits_base;
      },
      opt);
  drv_run_ms(10);
  EXPECT_EQ(g_room_steps_failed, 0);
  EXPECT_EQ(g_room_got, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Cases, IavAudioRoom, testing::ValuesIn(ROOM_CASES),
                         [](const testing::TestParamInfo<room_case>& i) { return std::string(i.param.name); });

}   // namespace
