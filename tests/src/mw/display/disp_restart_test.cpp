// The display service's timing restarts and the recovery of output 0 on the DSP model, with a device
// of the fourth class on channel 0: the listeners' events, the timing kept, the controller's timing
// bit, the HD echo set-up the DSP reads, and what happens without frame interrupts: output 0's
// clock stopped and the DSP stalled (it raises line 1 in the output's place while the output does
// not scan), so that the output handshakes time out until the recovery wakes the DSP.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "io.h"
#include "platform/dsp/dsp_model.h"
#include "soc/vout.h"
#include "src/dsp/dsp_msg.h"
#include "disp_fixture.h"
#include "src/mw/mw_api.h"
#include "src/mw/mw_display.h"
#include "src/mw/mw_neighbours.h"
#include "src/system/hmsg.h"
#include "tests/src/dsp/dsp_fixture.h"

namespace {

constexpr uint32_t VOUT_CTRL = 0x400, CTRL_TIMING_BIT = 1u << 20;
constexpr uint32_t RCT_VOUT_PREDIV = 0x70170000u + 0x01c;   // 0: no pixel clock for output 0
constexpr uint32_t DSP_HD_ECHO = 0x100a;

struct restart_case {
  const char* name;
  uint32_t from_timing;   // the timing the output runs before the step
  bool stall;             // the DSP stops answering just before the step
  bool no_clock;          // output 0's pixel clock stopped just before the step: no frame interrupts
  bool recover;           // the step is the channel-0 recovery (0xB7000028), else a restart
  d1_restart_req_t req;
  int result;
  std::vector<std::string> events;
  uint32_t timing;
  bool timing_bit;
  bool check_echo;
  std::vector<uint32_t> echo;   // the HD echo set-ups the DSP read, in order
  bool stalled_after;           // the DSP still stalled after the step
};

const std::vector<std::string> RESTART_EVENTS = {"4", "5.0", "5.1"};
const restart_case CASES[] = {
    {"SameTimingDoesNothing", 1, false, false, false, {1, 0}, 0, {}, 1, false, true, {}, false},
    {"ForcedRestartAtTheSameTiming", 1, false, false, false, {1, 1}, 0, RESTART_EVENTS, 1, false, true, {0}, false},
    {"ExternallyLockedTiming", 1, false, false, false, {2, 0}, 0, RESTART_EVENTS, 2, true, true, {1}, false},
    {"BackToInternalTiming", 2, false, false, false, {1, 0}, 0, RESTART_EVENTS, 1, false, true, {0}, false},
    {"InternalTimingWithoutSynchronisation",
     1,
     false,
     false,
     false,
     {3, 0},
     0,
     RESTART_EVENTS,
     3,
     false,
     true,
     {0},
     false},
    // No frame interrupt at all: the DSP's output restart times out and the locked timing gives way
    // to the recovery, which wakes the DSP and leaves channel 0 at internal timing.
    {"LockedRestartWithoutFrameInterruptsIsRecovered",
     1,
     true,
     true,
     false,
     {2, 0},
     0,
     RESTART_EVENTS,
     1,
     false,
     false,
     {},
     false},
    {"ForcedLockedRestartIsNotRecovered", 1, true, true, false, {2, 1}, 0, RESTART_EVENTS, 2, true, false, {}, true},
    {"RecoveryOfARunningOutput", 2, false, false, true, {}, 0, {}, 1, false, true, {0}, false},
    // The output's own interrupts go on: the recovery is done after its first wait and leaves a
    // stalled DSP to the DSP's hang check.
    {"RecoveryOfARunningOutputBesideAStalledDsp", 2, true, false, true, {}, 0, {}, 1, false, false, {}, true},
    // The interrupts come only after the wake: -1, with the DSP running again.
    {"RecoveryWithoutFrameInterruptsWakesTheDsp", 2, true, true, true, {}, -1, {}, 1, false, false, {}, false},
};
void PrintTo(const restart_case& c, std::ostream* os) { *os << c.name; }

const restart_case* g_case;
struct outcome {
  bool done = false;
  int result = -9;
  std::vector<std::string> events;
  uint32_t timing = 0, ctrl = 0;
  std::vector<uint32_t> echo;
  bool stalled_after = false, ran_before = false, dark_before = false, output_after = false;
};
outcome* g_out = new outcome;
bool g_tapping;

void echo_tap(uint32_t, uint32_t count, const uint8_t* area) {
  if (!g_tapping) return;
  for (uint32_t i = 0; i < count && i < 31; i++) {
    uint32_t code = 0, enable = 0;
    memcpy(&code, area + 8 + i * 128, 4);
    memcpy(&enable, area + 8 + i * 128 + 4, 4);
    if ((code & 0xffffff) == DSP_HD_ECHO) g_out->echo.push_back(enable & 0xff);
  }
}

void heard_change(int) { g_out->events.push_back("4"); }
void heard_done0(int) { g_out->events.push_back("5.0"); }
void heard_done1(int) { g_out->events.push_back("5.1"); }

// Whether output 0 raises frame interrupts over the next 100 ms.
bool output_runs() {
  uint64_t fields = vout_model_fields();
  dly_tsk(100);
  return vout_model_fields() > fields;
}

void body(VP_INT) {
  hmsg_init();
  mw_init();
  disp_register_fake_device();
  d1_mode_key_t key{D1_DEV_DEV3, 3, 1, 0};   // 320 x 240
  mw_display_func(0xB700000A, 0, reinterpret_cast<uintptr_t>(&key));
  QMP_disp_enable_layer(D1_LAYER_VIDEO);
  if (g_case->from_timing != 1) {
    d1_restart_req_t to{g_case->from_timing, 1};
    mw_display_func(0xB7000022, 0, reinterpret_cast<uintptr_t>(&to));
  }
  dly_tsk(200);
  static d1_listener_t before{}, after{};
  before.on_change = heard_change;
  before.change_on_event4 = 1;
  before.on_done = heard_done0;
  before.done_on_event5 = 1;
  before.stage = 0;
  after.on_done = heard_done1;
  after.done_on_event5 = 1;
  after.stage = 1;
  mw_display_func(0xB700001B, reinterpret_cast<uintptr_t>(&before), 0);
  mw_display_func(0xB700001B, reinterpret_cast<uintptr_t>(&after), 0);
  g_out->ran_before = output_runs();
  if (g_case->no_clock) {
    writel(RCT_VOUT_PREDIV, 0);   // the fake device never programs the clock again
    g_out->dark_before = !output_runs();
  }
  dsp_model_set_block_tap(echo_tap);
  g_tapping = true;
  if (g_case->stall) dsp_model_stall();
  if (g_case->recover)
    g_out->result = mw_display_func(0xB7000028, 0, 0);
  else
    g_out->result = mw_display_func(0xB7000022, 0, reinterpret_cast<uintptr_t>(&g_case->req));
  dly_tsk(200);
  g_tapping = false;
  d1_vout_t v{};
  mw_display_func(0xB700001D, 0, reinterpret_cast<uintptr_t>(&v));
  g_out->timing = v.timing;
  g_out->ctrl = vout_model_reg(VOUT_CTRL);
  g_out->stalled_after = dsp_model_get_state().stalled;
  g_out->output_after = output_runs();
  g_out->done = true;
}

class DisplayRestart : public ::testing::TestWithParam<restart_case> {};

TEST_P(DisplayRestart, RestartsAtItsTimingAndRecoversChannel0WithoutFrameInterrupts) {
  const restart_case& c = GetParam();
  g_case = &c;
  dsp_fixture_options opt;
  opt.drivers = true;
  dsp_fixture_boot(body, opt);
  for (int t = 0; t < 300 && !g_out->done; t++) drv_run_ms(50);
  ASSERT_TRUE(g_out->done);
  EXPECT_EQ(g_out->result, c.result);
  EXPECT_EQ(g_out->events, c.events) << "the listeners' events, in order";
  EXPECT_EQ(g_out->timing, c.timing);
  EXPECT_EQ((g_out->ctrl & CTRL_TIMING_BIT) != 0, c.timing_bit) << "the controller's timing bit";
  if (c.check_echo) {
    EXPECT_EQ(g_out->echo, c.echo) << "the HD echo set-ups the DSP read";
  }
  EXPECT_EQ(g_out->stalled_after, c.stalled_after);
  EXPECT_TRUE(g_out->ran_before) << "output 0 raised frame interrupts before the step";
  if (c.no_clock) {
    EXPECT_TRUE(g_out->dark_before) << "output 0 without its clock";
  } else {
    EXPECT_TRUE(g_out->output_after) << "output 0 raises frame interrupts after the step";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DisplayRestart, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}   // namespace
