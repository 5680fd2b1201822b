// The per-frame flow with frame interrupts raised on the interrupt controller: a held Image Manager
// loses the frames beyond its 128-message queue with one warning each, and once released handles
// only the newest frame (every queued one in a still capture from its third frame); the frame sync
// skips a second wait inside 5 ms and gives up when line 2 has stopped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drv_harness.h"
#include "format/fmt_test_util.h"
#include "platform/board/soc/intc.h"
#include "src/dsp/dsp_msg.h"
#include "src/drivers/soc/irq.h"
#include "src/dsp/dsp_types.h"
#include "src/image/img_frame.h"
#include "src/image/img_mgr.h"
#include "src/image/img_sensor.h"
#include "src/image/img_still_seq.h"
#include "src/mw/mw_neighbours.h"

namespace {

constexpr char MORE[] = "Warning: more than 128 messages!";

class ImageFrames : public ::testing::Test {
 protected:
  void SetUp() override { img_link_middleware(); }
  void TearDown() override { mw_image_link = {}; }
};

void frames(int n) {
  for (int i = 0; i < n; i++) {
    intc_pulse_line(IMG_IRQ_FRAME);
    dly_tsk(1);
  }
}
uint32_t now() {
  SYSTIM t = 0;
  get_tim(&t);
  return static_cast<uint32_t>(t);
}

// The DSP layer's part of the two lines (this middleware runs without it): their trigger types and
// the acknowledgement of the frame line.
void ack_frame(uintptr_t) { vic_clear_edge(IMG_IRQ_FRAME); }
void dsp_lines() {
  vic_set_type(IMG_IRQ_LINE2, VIC_RISING_EDGE);
  vic_set_type(IMG_IRQ_FRAME, VIC_FALLING_EDGE);
  request_irq(IMG_IRQ_FRAME, IRQF_MASK_WHILE_RUNNING | IRQF_SHARED, ack_frame, 0);
  irq_enable(IMG_IRQ_FRAME, ack_frame);
}

// The video mode on sensor source 1, the frame interrupts on.
void start_video() {
  dsp_lines();
  dsp_set_op_mode(ENCODE_MODE);
  mw_sensorimg_func(0xB60008E0, IMGR_VIDEO_SOURCE, 1);
  mw_sensorimg_func(0xB6000850, IMG_MODE_VIDEO, 0);
  dly_tsk(5);
}

struct held_case {
  const char* name;
  uint8_t mode;
  uint32_t frame_in_mode;   // on entry
  uint32_t handled;         // frames handled after the release and one more frame (128 queued, 2 lost)
};

TEST_F(ImageFrames, HeldManagerDropsFramesBeyond128AndThenHandlesOnlyTheNewest) {
  const std::vector<held_case> cases = {
      {"idle just entered", IMG_MODE_IDLE, 0, 1},   // the handler stays in until idle's third frame
      {"video", IMG_MODE_VIDEO, 5, 1},
      {"still preview", IMG_MODE_STILL_PREVIEW, 5, 1},
      {"preflash at its second frame", IMG_MODE_PREFLASH, 1, 1},
      {"mode 5", IMG_MODE_5, 5, 1},
      {"still capture from its third frame", IMG_MODE_STILL, 3, 129},
  };
  std::vector<std::string> wrong;
  std::vector<int> warnings;
  ASSERT_TRUE(fmt_run(
      [&] {
        start_video();
        for (const held_case& c : cases) {
          img_kernel_state.mode = img_kernel_state.next_mode = c.mode;
          img_kernel_state.frame_in_mode = c.frame_in_mode;
          // The preflash from where its first frame leaves it: had the queued frames been handled, its
          // steps would have run on to the still mode.
          img_kernel_state.preflash_step = c.mode == IMG_MODE_PREFLASH ? 2 : 0;
          int before = drv_count_printed(MORE);
          sus_tsk(img_mgr_state.task);
          frames(130);
          warnings.push_back(drv_count_printed(MORE) - before);
          rsm_tsk(img_mgr_state.task);
          dly_tsk(5);
          frames(1);
          dly_tsk(5);
          uint32_t handled = img_kernel_state.frame_in_mode - c.frame_in_mode;
          if (handled != c.handled) wrong.push_back(std::string(c.name) + ": " + std::to_string(handled));
        }
      },
      60000));
  EXPECT_EQ(warnings, (std::vector<int>{2, 2, 2, 2, 2, 2})) << "one warning per frame beyond the 128 waiting";
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

// Idle from a sensor mode: the recorder hears of it from the kernel's frame 3, and frame messages then
// stop (the frame interrupt handler is removed).
TEST_F(ImageFrames, IdleStopsTheFrameMessagesFromItsThirdFrame) {
  uint32_t in_idle = 0, later = 0;
  uint8_t installed = 1;
  ASSERT_TRUE(fmt_run([&] {
    start_video();
    frames(3);
    mw_sensorimg_func(0xB6000850, IMG_MODE_IDLE, 0);
    frames(10);
    in_idle = img_kernel_state.frame_in_mode;
    installed = img_mgr_state.frame_handler_installed;
    uint32_t last = img_kernel_state.last_frame;
    frames(5);
    later = img_kernel_state.last_frame - last;
  }));
  EXPECT_EQ(in_idle, 3u);
  EXPECT_EQ(installed, 0);
  EXPECT_EQ(later, 0u) << "no frame messages after idle";
}

TEST_F(ImageFrames, SyncWaitSkipsInside5MsAndGivesUpWhenLine2Stops) {
  int first = -9, second = -9, stopped = -9;
  uint32_t gave_up_after = 0, skip_lines = 0;
  ASSERT_TRUE(fmt_run([&] {
    start_video();
    sus_tsk(img_mgr_state.task);    // the waits below are the only ones
    for (int i = 0; i < 3; i++) {   // frames at 30 a second: a period of 33 ms measured
      intc_pulse_line(IMG_IRQ_FRAME);
      dly_tsk(33);
    }
    intc_pulse_line(IMG_IRQ_LINE2);
    dly_tsk(1);
    first = img_wait_frame_sync();
    uint32_t released = now();
    while (now() - released < 4) dly_tsk(1);   // 4 ms after the release
    second = img_wait_frame_sync();
    dly_tsk(20);
    uint32_t t0 = now();
    stopped = img_wait_frame_sync();   // no line 2 any more
    gave_up_after = now() - t0;
    rsm_tsk(img_mgr_state.task);
  }));
  for (const std::string& line : drv_prints())
    if (line.rfind("**** skip one VDSP ***** time:", 0) == 0) skip_lines++;
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(skip_lines, 1u);
  EXPECT_EQ(stopped, 0);
  EXPECT_GE(gave_up_after, 2 * 33u) << "two frame periods";
  EXPECT_LE(gave_up_after, 2 * 35u);
}

}   // namespace

namespace {

std::vector<uint32_t> g_told;
int32_t told_recorder(mw_cmd_t cmd, uintptr_t, uintptr_t) {
  g_told.push_back(cmd);
  return 0;
}

}   // namespace

// The still preview asked for in the video mode with statistics on: the switch waits for the still
// 3A's result (here left after the third frame held, as its frame callback leaves it), then the
// recorder hears the still preview reached and the still's lock (0xBA00008D, its state 3) once before
// the still preview's own first frame tells it again; a 3A that never gives a result (no statistics
// come) holds the switch 60 frames at most, with its text.
TEST_F(ImageFrames, AStillPreviewAskedForWaitsForTheStill3aThenTellsTheLockOnce) {
  struct lock_case {
    const char* name;
    uint16_t result_after;   // frames held before the result; 0 none
    uint16_t held;           // the frames the switch waited
  };
  const lock_case cases[] = {{"a result after three frames", 3, 3}, {"no result", 0, IMG_PRECAPTURE_MAX_FRAMES - 1}};
  std::vector<std::string> got;
  std::vector<std::vector<uint32_t>> told;
  int texts = -1;
  ASSERT_TRUE(fmt_run(
      [&] {
        start_video();
        frames(3);
        img_still_io.recorder = told_recorder;
        for (const lock_case& c : cases) {
          img_kernel_state.aaa_stat_switch = 1;
          g_told.clear();
          mw_sensorimg_func(0xB6000850, IMG_MODE_STILL_PREVIEW, 0);
          uint16_t held = 0;
          for (int f = 0; f < 400 && img_kernel_state.mode == IMG_MODE_VIDEO; f++) {
            held = img_precapture.held;
            if (c.result_after && held >= c.result_after) img_precapture.ready = 1;
            frames(1);
            dly_tsk(3);
          }
          got.push_back(std::string(c.name) + ": mode " + std::to_string(img_kernel_state.mode) + " after " +
                        std::to_string(held) + " frames held");
          frames(2);
          dly_tsk(3);
          told.push_back(g_told);
          mw_sensorimg_func(0xB6000850, IMG_MODE_VIDEO, 0);
          frames(3);
          dly_tsk(3);
        }
        texts = drv_count_printed("still 3A: no result in 60 frames; the still takes the video's exposure");
        img_kernel_state.aaa_stat_switch = 0;
        img_still_io_default();
      },
      60000));
  std::vector<std::string> want;
  for (const lock_case& c : cases)
    want.push_back(std::string(c.name) + ": mode 2 after " + std::to_string(c.held) + " frames held");
  EXPECT_EQ(got, want);
  const std::vector<uint32_t> sequence = {0xBA000043, 0xBA000044, 0xBA00008D, 0xBA000043, 0xBA000044};
  for (const std::vector<uint32_t>& t : told) EXPECT_EQ(t, sequence) << "the lock once, before the still preview";
  EXPECT_EQ(texts, 1);
}
