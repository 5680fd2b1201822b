// The DSP's boot, its frame clock, operation-mode switches and the hang check, on the DSP model.
#include <gtest/gtest.h>

#include <set>

#include "dsp_fixture.h"
#include "io.h"
#include "platform/board/soc/intc.h"
#include "platform/board/soc/vout.h"
#include "platform/dsp/dsp_model.h"
#include "platform/dsp/dsp_vout_link.h"
#include "src/dsp/dsp_cmd.h"
#include "src/dsp/dsp_cmdq.h"
#include "src/dsp/dsp_core.h"
#include "src/dsp/dsp_msg.h"
#include "src/dsp/iav_api.h"
#include "src/drivers/vin/ov5653.h"
#include "board_stop.h"

namespace {

// Starts at a value no test expects, so a task body that never ran cannot pass.
int g_result = -99;
int g_result2 = -99;

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

TEST(DspBoot, EncodeBootPrintsTheDoneLineWithTheBootTimeAndTheMicrocodeVersion) {
  // The fixture has already booted the DSP when this body runs; the repeat must return 0 and print
  // no second start line.
  dsp_fixture_boot([](VP_INT) { g_result = dsp_boot(0); });   // the second boot changes nothing
  drv_run_ms(500);
  EXPECT_EQ(g_result, 0);
  auto done = dsp_prints_with(" **** BOOT DONE in ENCODE_MODE, time: ");
  ASSERT_EQ(done.size(), 1u) << joined(dsp_prints_with(""));
  // The first status message arrives one frame (33 ms) after the clocks start.
  int ms = atoi(done[0].c_str() + strlen(" **** BOOT DONE in ENCODE_MODE, time: "));
  // The time is parsed from the printed line; atoi stops at the first character that is not a
  // digit.
  EXPECT_GE(ms, 33);
  EXPECT_LE(ms, 40);
  EXPECT_TRUE(dsp_printed("u_code version = 2026/12/1 1.0"));
  EXPECT_TRUE(dsp_printed("DSP boot done in ENCODE_MODE"));
  EXPECT_TRUE(dsp_printed("*** Chip ID: 1 ***"));
  EXPECT_EQ(dsp_prints_with("**** BOOT START").size(), 1u);
  EXPECT_EQ(dsp_get_op_mode(), ENCODE_MODE);
  EXPECT_EQ(dsp_get_enc_state(), ENC_IDLE_STATE);
  // The init data the DSP read.
  auto* in = static_cast<dsp_init_data_t*>(dram_ptr(DSP_INIT_DATA_ADDR));
  // Addresses and sizes are compared as literals, so a change of the memory layout must be made
  // here as well.
  EXPECT_EQ(in->cmd_data_size, 0x1000u);
  EXPECT_EQ(in->result_queue_size, 0x800u);
  EXPECT_EQ(in->default_binary_data_ptr, 0x07eb9c00u);
  EXPECT_EQ(in->vin_shadow_registers_ptr, 0x07ef9c00u);
  // The buffer runs from 0x200000 up to 0x4b00000, which gives 0x4900000 bytes.
  EXPECT_EQ(in->DSP_buf_size, 0x4b00000u - 0x200000u);
  EXPECT_EQ(in->enable_512mb, 0u);
  // Two 16-bit halves in one register: 0x7e above 0x7f, read back as 0x007e007f.
  EXPECT_EQ(readl(0x6000402cu), (0x7fu) | (0x7eu << 16));
}

TEST(DspBoot, ARefusedMicrocodeNeverAnswersAndTheBootEndsWithAText) {
  dsp_fixture_options opt;
  opt.corrupt_image = 1;
  dsp_fixture_boot([](VP_INT) {}, opt);
  // Runs past the 2000 ms the boot waits, so the timeout text has been printed by the time it is
  // looked for.
  drv_run_ms(3000);
  dsp_model_state s = dsp_model_get_state();
  EXPECT_TRUE(s.refused);
  EXPECT_STREQ(s.refused_reason, "checksum mismatch");
  // No status message at all: the boot has to end by its own timeout rather than by an answer.
  EXPECT_EQ(s.messages, 0u);
  EXPECT_EQ(dsp_prints_with("BOOT DONE").size(), 0u);
  auto err = dsp_prints_with("ERR: DSP not ready ");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_NE(err[0].find("2000 ms after boot start"), std::string::npos) << err[0];
  EXPECT_EQ(dsp_boot_result(), -1);
}

TEST(DspBoot, FrameInterruptsComeAtTheNtscRateAndEachRaisesTheSequenceNumber) {
  static uint32_t seq0, count0, seq1, count1;
  dsp_fixture_boot([](VP_INT) {
    // The init data holds the DSP's address of the command area; it is turned into an ARM address
    // and then into a host pointer.
    auto* area = static_cast<dsp_cmd_area_t*>(dram_ptr(arm_addr(dsp_init_master.cmd_data_ptr)));
    seq0 = area->seq;
    count0 = iav_state.vdsp_count;
    // 300 frames last 300 * 1001 / 30000 s = 10.01 s, a whole number of milliseconds, so the
    // counts can be compared exactly.
    dly_tsk(10010);   // 300 frames at 29.97 Hz
    seq1 = area->seq;
    count1 = iav_state.vdsp_count;
  });
  drv_run_ms(10500);
  EXPECT_EQ(count1 - count0, 300u);
  EXPECT_EQ(seq1 - seq0, 300u);   // also when nothing is sent
  intc_line_stats st = intc_stats(3);
  // A lower bound only, because the line has also risen for frames before the measured span.
  EXPECT_GE(st.rises, 300u);
  dsp_model_state m = dsp_model_get_state();
  EXPECT_EQ(m.frame_rate_num, 30000u);
  EXPECT_EQ(m.frame_rate_den, 1001u);
  EXPECT_GE(iav_state.enc_msg_count, 300u);
}

TEST(DspBoot, APreprocessingCommandSetsTheInputRate) {
  static uint32_t frames;
  dsp_fixture_boot([](VP_INT) {
    video_preproc_req req{};
    req.vin_frame_rate = 25;
    set_video_preproc(&req);
    // Lets the new rate take effect before counting begins, so no frame at the boot rate falls
    // into the measured span.
    dly_tsk(200);
    uint32_t before = iav_state.vdsp_count;
    // 4000 ms at 25 frames/s gives exactly 100 frames.
    dly_tsk(4000);
    frames = iav_state.vdsp_count - before;
  });
  drv_run_ms(5000);
  EXPECT_EQ(frames, 100u);
  EXPECT_EQ(dsp_model_get_state().frame_rate_num, 25u);
  EXPECT_EQ(iav_state.wd_reload, 37);
}

TEST(DspBoot, ModeSwitchToDecodeAndBack) {
  static int to_dec = -9, same = -9, back = -9, rejected = -9;
  static uint8_t mode_dec, mode_enc;
  dsp_fixture_boot([](VP_INT) {
    to_dec = dsp_switch_mode(DECODE_MODE);
    mode_dec = dsp_get_op_mode();
    // Asking for the mode already in force succeeds and prints a line saying so.
    same = dsp_switch_mode(DECODE_MODE);
    dly_tsk(200);
    back = dsp_switch_mode(ENCODE_MODE);
    mode_enc = dsp_get_op_mode();
    // While a switch is pending every other command is refused.
    iav_state.switch_req = 1;
    dsp_cmd_reset_operation();
    // The first word is the command code, and it is the number the rejection text prints.
    uint32_t w[1] = {0xff03};
    rejected = dsp_cmd_generic(w, 0);
    // The flag was set by hand, so it must be cleared by hand, or later commands would go on being
    // refused.
    iav_state.switch_req = 0;
  });
  drv_run_ms(3000);
  EXPECT_EQ(to_dec, 0);
  EXPECT_EQ(mode_dec, DECODE_MODE);
  EXPECT_TRUE(dsp_printed("DSP change mode done in DECODE_MODE"));
  EXPECT_TRUE(dsp_printed("entering timer mode successfully"));
  EXPECT_EQ(same, 0);
  EXPECT_TRUE(dsp_printed("DSP is in DECODE_MODE"));
  EXPECT_EQ(back, 0);
  EXPECT_EQ(mode_enc, ENCODE_MODE);
  EXPECT_TRUE(dsp_printed("DSP change mode done in ENCODE_MODE"));
  EXPECT_EQ(dsp_prints_with("DSP change mode timeout.").size(), 0u);
  EXPECT_EQ(rejected, -1);
  EXPECT_TRUE(dsp_printed("Reject dsp command 0xff03 during switch mode"));
  // The model numbers its modes itself: 0 after the return to encode, 1 after a decode boot.
  EXPECT_EQ(dsp_model_get_state().mode, 0);
}

TEST(DspBoot, LeavingEncodeWhileTheEncoderIsBusyIsRefused) {
  dsp_fixture_boot([](VP_INT) {
    dsp_enc_msg.state = ENC_BUSY_STATE;   // as the status message of a running encoder leaves it
    // Called right after the state is forced, with no delay between, since a status message may
    // set the state again.
    g_result = dsp_switch_mode(DECODE_MODE);
    g_result2 = dsp_get_op_mode();
    dsp_enc_msg.state = ENC_IDLE_STATE;
  });
  drv_run_ms(300);
  EXPECT_EQ(g_result, -1);
  // A refused switch must leave the mode as it was, not half changed.
  EXPECT_EQ(g_result2, ENCODE_MODE);
  EXPECT_TRUE(dsp_printed("ERR: DSP is not in ENC_IDLE_STATE"));
  EXPECT_TRUE(dsp_printed("ERR: change dsp mode"));
}

TEST(DspBoot, DecodeBootSendsTheChipSelect) {
  dsp_fixture_options opt;
  opt.mode = DECODE_MODE;
  dsp_fixture_boot([](VP_INT) { dly_tsk(200); }, opt);
  drv_run_ms(400);
  EXPECT_TRUE(dsp_printed("DSP boot done in DECODE_MODE"));
  EXPECT_EQ(dsp_prints_with("BOOT DONE in").size(), 0u);
  dsp_model_state m = dsp_model_get_state();
  EXPECT_EQ(m.mode, 1);
  bool chip_select = false;
  // Looks through the codes of the last commands the model recorded, as the chip select may stand
  // at any position. The top byte is masked off, as it is not part of the code compared.
  for (uint32_t i = 0; i < m.last_cmd_count; i++) chip_select |= (m.last_cmd_codes[i] & 0xffffff) == 0x1009;
  EXPECT_TRUE(chip_select);
}

TEST(DspBoot, TheHangCheckFindsAStalledDspReportsAndWakesIt) {
  dsp_fixture_boot([](VP_INT) {
    dly_tsk(100);
    dsp_model_stall();
    // Returns only after the recovery, so the mode read on the next line is already the one it
    // leaves behind.
    dsp_check_hang();
    g_result = dsp_get_enc_op_mode();
  });
  drv_run_ms(3000);
  auto hang = dsp_prints_with("DSP HANG vdsp_count = ");
  ASSERT_EQ(hang.size(), 1u) << joined(dsp_prints_with(""));
  EXPECT_TRUE(dsp_printed("wake up dsp"));
  EXPECT_EQ(g_result, TIMER_MODE);
  // The wake-up is judged by the model's own state as well as by the printed text.
  EXPECT_FALSE(dsp_model_get_state().stalled);
  EXPECT_EQ(dsp_prints_with("DSP NO HANG").size(), 0u);
  EXPECT_TRUE(dsp_printed("VOUT0 reset, 0"));
  EXPECT_TRUE(dsp_printed("VOUT0 restart, 0"));
}

TEST(DspBoot, TheHangCheckOfARunningDspSaysNoHangAndForcesTimerMode) {
  dsp_fixture_boot([](VP_INT) {
    dly_tsk(100);
    dsp_check_hang();
    g_result = dsp_get_enc_op_mode();
  });
  drv_run_ms(3000);
  EXPECT_TRUE(dsp_printed("DSP NO HANG"));
  EXPECT_TRUE(dsp_printed("force dsp to timer mode"));
  // The two outcomes exclude each other: a running DSP must not also be reported as hung.
  EXPECT_EQ(dsp_prints_with("DSP HANG").size(), 0u);
  EXPECT_EQ(g_result, TIMER_MODE);
  EXPECT_EQ(dsp_prints_with("Illegal signal").size(), 0u);
}

// Each frame the DSP hands the planes of the VOUT 0 set-up record to the video output, and none while
// the record holds the output in reset.
TEST(DspBoot, TheVoutRecordsPlanesReachTheVideoOutputExceptInReset) {
  static uint64_t held_before, held_during, handed_after;
  static uint32_t osd_seen;
  dsp_fixture_boot([](VP_INT) {
    dsp_vout_set_osd_addr(0, 0xc4000000u, 0);
    // About three frames at 29.97 Hz, enough for the new address to be handed over.
    dly_tsk(100);
    osd_seen = vout_model_frame().osd[0].addr;
    held_before = dsp_vout_link_get_stats().held;
    g_result = dsp_vout_reset(0);
    // Longer than one frame of 33.4 ms, so at least one hand-over must fall inside the reset and
    // be counted as held.
    dly_tsk(50);
    held_during = dsp_vout_link_get_stats().held;
    g_result2 = dsp_vout_restart(0);
    // The baseline is taken after the restart, so only later hand-overs count. The 100 ms that
    // follow span about three frames, and two are asked for to leave room for phase.
    uint64_t handed = dsp_vout_link_get_stats().handed;
    dly_tsk(100);
    handed_after = dsp_vout_link_get_stats().handed - handed;
  });
  drv_run_ms(600);
  EXPECT_EQ(osd_seen, 0xc4000000u);
  EXPECT_EQ(held_before, 0u);
  EXPECT_EQ(g_result, 0);
  EXPECT_GE(held_during, 1u);
  EXPECT_EQ(g_result2, 0);
  EXPECT_GE(handed_after, 2u);
  EXPECT_TRUE(dsp_printed("wait for VOUT reset"));
  // No display mode is set here: the DSP's frames stand in for the video output's line 1.
  EXPECT_GT(dsp_vout_link_get_stats().stand_in_irqs, 10u);
}

// Once a pre-processing command has selected the sensor, the DSP's frame interrupts come at the
// sensor's frame starts (line 2), not at the commanded rate; when the sensor stops, the DSP's own clock
// takes over at the commanded rate.
TEST(DspBoot, TheFrameClockFollowsTheSensorsFrameStartsAndItsOwnClockWhenTheyStop) {
  static uint64_t vin_frames, dsp_frames, own_frames;
  static uint32_t sampled, matched;
  static uint32_t msgs_before, msgs_after;
  dsp_fixture_options opt;
  opt.drivers = true;
  dsp_fixture_boot(
      [](VP_INT) {
        dsp_start_sensor(2, 25, 320, 240);   // the sensor at 29.97 frames/s, the command says 25
        std::set<sim_time_t> starts, irqs;
        uint64_t v0 = intc_stats(2).rises, d0 = intc_stats(3).rises;
        msgs_before = iav_state.enc_msg_count;
        SYSTIM t0 = 0, now = 0;
        get_tim(&t0);
        // Samples the time of the last rise on both lines every millisecond, far shorter than a
        // frame. The same time is seen many times over, and the sets reduce it to one entry per
        // interrupt.
        for (now = t0; now - t0 < 3000; get_tim(&now)) {
          dly_tsk(1);
          starts.insert(intc_stats(2).last_rise);
          irqs.insert(intc_stats(3).last_rise);
        }
        vin_frames = intc_stats(2).rises - v0;
        dsp_frames = intc_stats(3).rises - d0;
        msgs_after = iav_state.enc_msg_count;
        for (sim_time_t t : irqs) {
          sampled++;
          // Counts interrupt times that are also sensor frame starts. The times must be identical,
          // so a clock that merely ran at the same rate would not match.
          matched += starts.count(t) ? 1 : 0;
        }
        sensor_write_reg(0x3008, 0x42);   // standby: no more frame starts
        // Lets the DSP notice that the frame starts have stopped and move to its own clock before
        // counting.
        dly_tsk(200);
        uint64_t o0 = intc_stats(3).rises;
        dly_tsk(2000);
        own_frames = intc_stats(3).rises - o0;
      },
      opt);
  // The run must end by its time limit; any other stop fails, with the printed lines shown as a
  // help.
  EXPECT_EQ(drv_run_ms(7000), BOARD_STOP_TIME_LIMIT) << joined(dsp_prints_with(""));
  // 3000 ms at 29.97 frames/s is 89.9 frames, so one either way is allowed for the phase of the
  // window.
  EXPECT_GE(vin_frames, 89u);
  EXPECT_LE(vin_frames, 91u);
  // The counts are unsigned, so the smaller is taken from the larger; a plain difference could
  // wrap to a huge value.
  EXPECT_LE(dsp_frames > vin_frames ? dsp_frames - vin_frames : vin_frames - dsp_frames, 1u);
  EXPECT_GE(sampled, 85u);
  EXPECT_EQ(matched, sampled);                // every frame interrupt at a frame start of the sensor
  EXPECT_GE(msgs_after - msgs_before, 85u);   // and a status message handled for each
  // 2000 ms at 25 frames/s is 50, with one frame of tolerance. At the sensor's rate it would be
  // about 60, so the two clocks cannot be confused.
  EXPECT_GE(own_frames, 49u);                 // 25 frames/s of its own
  EXPECT_LE(own_frames, 51u);
}

// The getters answer only in the mode their value belongs to.
TEST(DspBoot, GettersGiveTheirDefaultsInTheOtherMode) {
  // raw_in_dec starts at 7 to show that the getter leaves the output untouched in decode mode; a
  // zero would not tell that apart from a cleared value.
  static uint32_t enc_pts, dec_raw, raw_in_dec = 7, dec_pts_enc;
  static int rescale_enc;
  dsp_fixture_boot([](VP_INT) {
    // Still in encode mode here, so the decoder getters must give their defaults: all ones for the
    // time stamp and -1 for the rescale information.
    dec_pts_enc = dsp_get_dec_latest_pts();
    dsp_rescale_info ri{};
    rescale_enc = dsp_get_dec_rescale_info(&ri);
    dly_tsk(100);
    enc_pts = dsp_get_enc_pts();
    dsp_switch_mode(DECODE_MODE);
    dec_raw = dsp_get_raw_pic_addr();
    // The unwanted outputs are passed as null; just the first one is watched.
    dsp_get_raw_pic_info(&raw_in_dec, nullptr, nullptr, nullptr);
  });
  drv_run_ms(1000);
  EXPECT_EQ(dec_pts_enc, 0xffffffffu);
  EXPECT_EQ(rescale_enc, -1);
  // Checked before the remainder, because a time stamp of 0 would also divide evenly by 3003.
  EXPECT_GT(enc_pts, 0u);
  EXPECT_EQ(enc_pts % 3003, 0u);   // 90 kHz ticks, one frame at 29.97 Hz is 3003
  EXPECT_EQ(dec_raw, 0u);
  EXPECT_EQ(raw_in_dec, 7u);
}

}   // namespace
