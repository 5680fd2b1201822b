// The status path's remaining getters and prints: the status dump of either message copy, the
// decoder's status lines, the hand-made end of an encode stream, the audio decoder's data-low
// message from interrupt context, the build identification and the middleware's event bit.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "dsp_fixture.h"
#include "io.h"
#include "platform/dsp/dsp_model.h"
#include "src/dsp/dsp_core.h"
#include "src/dsp/dsp_msg.h"
#include "src/dsp/iav_api.h"
#include "src/dsp/iav_obj.h"
#include "src/system/build_info.h"
#include "src/system/mqueue.h"
#include "src/system/printk.h"

namespace {

using msg = dsp_mq_msg;
std::vector<msg> drain(int q) { return dsp_drain_mqueue(q); }

// The lines printed after a title, up to the next title or the end.
std::vector<std::string> lines_after(const std::string& title, const std::string& next = "") {
  std::vector<std::string> all = dsp_prints_with(""), out;
  bool in = false;
  for (const auto& l : all) {
    if (l == title) {
      in = true;
      out.clear();
      continue;
    }
    if (in && !next.empty() && l == next) break;
    if (in) out.push_back(l);
  }
  return out;
}

bool has(const std::vector<std::string>& v, const std::string& s) {
  for (const auto& l : v)
    if (l == s) return true;
  return false;
}

// Every word of a copy gets its own value, so a field printed from the wrong offset shows.
template <typename T>
void fill_words(T* copy) {
  uint8_t* p = reinterpret_cast<uint8_t*>(copy);
  for (size_t i = 0; i + 4 <= sizeof *copy; i += 4) {
    uint32_t v = 0x1000u + static_cast<uint32_t>(i);
    memcpy(p + i, &v, 4);
  }
}

dsp_enc_msg_t g_enc;
dsp_dec_msg_t g_dec;

TEST(DspStatus, TheDumpPrintsEveryFieldOfTheCopyOfTheCurrentMode) {
  dsp_fixture_boot([](VP_INT) {
    dsp_model_stall();   // no message overwrites the copies from here
    dly_tsk(100);
    loc_cpu();
    fill_words(&dsp_enc_msg);
    dsp_enc_msg.encode_op_mode = VIDEO_MODE;
    dsp_enc_msg.pre_encode_op_mode = TIMER_MODE;
    dsp_enc_msg.state = ENC_PAUSE_STATE;
    dsp_enc_msg.pre_state = 2;
    dsp_enc_msg.capture_state = CAP_BUSY_STATE;
    g_enc = dsp_enc_msg;
    unl_cpu();
    iav_print_status();
    dsp_print_dec_status();   // nothing outside DECODE_MODE
    printk("-- decode --");
    loc_cpu();
    fill_words(&dsp_dec_msg);
    dsp_dec_msg.state = DEC_JPEGSTILL_STATE;
    dsp_dec_msg.pre_state = DEC_H264DEC_STATE;
    dsp_dec_msg.jpeg_rescale_width = 1450;
    dsp_dec_msg.jpeg_rescale_height = 1088;
    g_dec = dsp_dec_msg;
    dsp_set_op_mode(DECODE_MODE);
    unl_cpu();
    iav_print_status();
    dsp_print_dec_status();
    dsp_set_op_mode(ENCODE_MODE);
  });
  drv_run_ms(300);
  auto enc = lines_after("DSP encode message: ", "-- decode --");
  EXPECT_EQ(enc.size(), 36u);   // every field of the encode copy, no decoder line
  char buf[96];
  struct {
    const char* label;
    uint32_t value;
  } hex[] = {{"num_cmds \t\t= ", g_enc.num_cmds},
             {"jpeg_bits_size \t\t= ", g_enc.jpeg_bits_size},
             {"preview_uv_pic_addr \t= ", g_enc.preview_uv_pic_addr},
             {"total_thumbnail_encoded_jpeg_mode = ", g_enc.total_thumbnail_encoded_jpeg_mode},
             {"total_still_pic_counter = ", g_enc.total_still_pic_counter},
             {"fade_in_out_gain \t= ", g_enc.fade_in_out_gain}};
  for (const auto& h : hex) {
    snprintf(buf, sizeof buf, "%s0x%x", h.label, h.value);
    EXPECT_TRUE(has(enc, buf)) << buf;
  }
  snprintf(buf, sizeof buf, "raw_pic_height \t\t= %u", g_enc.raw_pic_height);
  EXPECT_TRUE(has(enc, buf)) << buf;
  EXPECT_TRUE(has(enc, "encode_op_mode \t\t= VIDEO_MODE"));
  EXPECT_TRUE(has(enc, "pre_encode_op_mode \t= TIMER_MODE"));
  EXPECT_TRUE(has(enc, "state \t\t\t= ENC_PAUSE_STATE"));
  EXPECT_TRUE(has(enc, "pre_state \t\t= 0x2"));
  EXPECT_TRUE(has(enc, "capture_state \t\t= CAP_BUSY_STATE"));

  auto dec = lines_after("DSP decode message: ");
  ASSERT_GE(dec.size(), 27u + 5u);
  snprintf(buf, sizeof buf, "latest_pts \t\t= 0x%x", g_dec.latest_pts);
  EXPECT_TRUE(has(dec, buf)) << buf;
  snprintf(buf, sizeof buf, "bits_fifo_length \t= 0x%x", g_dec.bits_fifo_length);
  EXPECT_TRUE(has(dec, buf)) << buf;
  snprintf(buf, sizeof buf, "jpeg_capture_count \t= 0x%x", g_dec.jpeg_capture_count);
  EXPECT_TRUE(has(dec, buf)) << buf;
  snprintf(buf, sizeof buf, "jpeg_pitch \t\t= %u", g_dec.jpeg_pitch);   // sizes and pitches in decimal
  EXPECT_TRUE(has(dec, buf)) << buf;
  EXPECT_TRUE(has(dec, "jpeg_rescale_width \t= 1450"));
  EXPECT_TRUE(has(dec, "jpeg_rescale_height \t= 1088"));
  EXPECT_TRUE(has(dec, "state \t\t\t= DEC_JPEGSTILL_STATE"));
  EXPECT_TRUE(has(dec, "pre_state \t\t= DEC_H264DEC_STATE"));
  // The decoder's status lines follow the dump, in DECODE_MODE only.
  snprintf(buf, sizeof buf, "Latest Clock Counter : 0x%X", g_dec.latest_clock_counter);
  EXPECT_TRUE(has(dec, buf)) << buf;
  snprintf(buf, sizeof buf, "ERROR_COUNT : 0x%X", g_dec.total_error_count);
  EXPECT_TRUE(has(dec, buf)) << buf;
  snprintf(buf, sizeof buf, "TOTAL_DECODED_PIC : %d", static_cast<int>(g_dec.decoded_pic_number));
  EXPECT_TRUE(has(dec, buf)) << buf;
  EXPECT_EQ(dsp_prints_with("Latest Picture PTS : ").size(), 1u);
}

int64_t g[16];
int g_q;

TEST(DspStatus, DetectingABusyEncoderClosesTheVideoStreamByHand) {
  dsp_fixture_boot([](VP_INT) {
    g_q = cre_mqueue(8);
    int id = iavobj_create(0x10000, 0x400);
    h264_encode_setup_req setup{};
    setup.obj_id = id;
    set_video_encode_info(&setup, 1);
    iavobj_set_frame_thres_sync(g_q, id, 5);
    dly_tsk(100);
    dsp_model_stall();
    dly_tsk(100);
    loc_cpu();
    dsp_enc_msg.h264_pic_counter = 3;
    dsp_enc_msg.total_pic_encoded_h264_mode = 40;
    dsp_enc_msg.pre_state = 1;
    iav_state.enc_started = 1;
    dsp_ctl.enc_pause_pts = 9000;
    unl_cpu();
    const iav_obj_t* o = iavobj_get(id);
    uint32_t expected = o->desc_base;   // the descriptor at the write position of an empty ring
    iav_detect_enc_busy();
    g[0] = iavobj_check_avail_desc(id);
    g[1] = iavobj_peek_next_frame(id, 1) - expected;
    bits_info_t d{};
    memcpy(&d, dram_ptr(expected), sizeof d);
    g[2] = d.start;
    g[3] = bits_info_size(&d);
    g[4] = dsp_enc_msg.h264_pic_counter + dsp_enc_msg.total_pic_encoded_h264_mode + dsp_enc_msg.pre_state +
           iav_state.enc_started;
    g[5] = dsp_ctl.enc_pause_pts;
  });
  drv_run_ms(400);
  EXPECT_TRUE(dsp_printed("detect ENC_BUSY_STATE"));
  EXPECT_EQ(g[0], 1);
  EXPECT_EQ(g[1], 0);
  EXPECT_EQ(g[2], 0xdeadbeef);
  EXPECT_EQ(g[3], 0xffffff);   // the end-of-stream size
  EXPECT_EQ(g[4], 0);
  EXPECT_EQ(g[5], 0xffffffff);
  auto m = drain(g_q);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].code, VIDEO_DATA_READY);
  EXPECT_EQ(m[0].p1, 0xffffu);
}

// The sound player asks from its interrupt handler: an alarm handler stands in for it.
int g_aud, g_mem_q;
void ask_from_interrupt(VP_INT) {
  g[8] = sns_ctx();
  iav_check_audio_dec_low();
}
void ask_once() {
  T_CALM calm = {TA_HLNG, 0, reinterpret_cast<FP>(ask_from_interrupt)};
  ER_ID alm = acre_alm(&calm);
  sta_alm(alm, 1);
  dly_tsk(5);
  del_alm(alm);
}

// Short of data: the frames left to the decoder at or below the threshold (the notice carries the
// free descriptors). Taken as the free ones at or below it, the notice never came while the decoder
// ran dry: the sound player's object has 16 descriptors for each frame its bitstream holds.
TEST(DspStatus, TheAudioDecoderShortOfDataIsToldFromInterruptContext) {
  static std::vector<msg> seen[4];
  dsp_fixture_options opt;
  opt.boot = false;
  dsp_fixture_boot(
      [](VP_INT) {
        g_mem_q = cre_mqueue(8);
        g_aud = iavobj_create(0x4000, 0x400);   // 64 descriptors
        iav_bind_obj(IAV_AUDIO_DEC, g_aud);
        for (int i = 0; i < 3; i++) iavobj_update_desc_wp(g_aud);
        iavobj_set_mem_runout_sync(g_mem_q, g_aud, IAV_MEM_BITS, 8);
        ask_once();   // a bitstream-size slot is not the decoder's descriptor count
        seen[0] = drain(g_mem_q);
        iavobj_set_mem_runout_sync(g_mem_q, g_aud, IAV_MEM_DESC, 2);
        ask_once();   // 3 frames left
        seen[1] = drain(g_mem_q);
        iavobj_update_desc_rp(g_aud);
        ask_once();   // 2 left: at the threshold, 62 free
        seen[2] = drain(g_mem_q);
        iavobj_clear_mem_runout_sync(g_aud);
        ask_once();
        seen[3] = drain(g_mem_q);
      },
      opt);
  drv_run_ms(200);
  EXPECT_EQ(g[8], 1);   // the question came from interrupt context
  EXPECT_TRUE(seen[0].empty());
  EXPECT_TRUE(seen[1].empty());
  ASSERT_EQ(seen[2].size(), 1u);
  EXPECT_EQ(seen[2][0].code, AUDIO_DECODE_DATA_LOW);
  EXPECT_EQ(seen[2][0].p1, 62u);
  EXPECT_TRUE(seen[3].empty());
}

TEST(DspStatus, BuildInformationAndTheMiddlewaresEventBit) {
  static const char* text;
  static uint32_t version, time, stamp;
  static int before, after, too_far;
  static FLGPTN bits;
  dsp_fixture_options opt;
  opt.boot = false;
  dsp_fixture_boot(
      [](VP_INT) {
        build_info_init();
        iav_build_info(&text, &version, &time);
        stamp = build_info_stamp(build_info_name(0));
        before = mw_set_event_bit(3);   // no flag named yet
        T_CFLG cflg = {TA_TFIFO | TA_WMUL, 0};
        ID flag = acre_flg(&cflg);
        iav_set_mw_event_flag(flag);
        after = mw_set_event_bit(5);
        too_far = mw_set_event_bit(32);
        T_RFLG r{};
        ref_flg(flag, &r);
        bits = r.flgptn;
      },
      opt);
  drv_run_ms(50);
  EXPECT_STREQ(text, IAV_BUILD_TEXT);
  EXPECT_EQ(version, 0x00010000u);
  EXPECT_EQ(time, stamp);
  EXPECT_GT(time, 1700000000u);   // a build time of this century, in seconds since 1970
  EXPECT_EQ(before, -1);
  EXPECT_EQ(after, 0);
  EXPECT_EQ(too_far, -1);
  EXPECT_EQ(bits, FLGPTN{1} << 5);
}

}   // namespace
