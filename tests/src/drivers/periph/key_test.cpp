// Keys end to end: panel keys on the GPIO and ladder models, the scans, the button task and the key
// hook, judged by the application messages that come out; IR remote frames through the receiver, the
// decoder and the IR key distribution.
#include <gtest/gtest.h>

#include <vector>

#include "chips/ir_remote.h"
#include "chips/panel_keys.h"
#include "periph_harness.h"
#include "sim.h"
#include "soc/adc.h"
#include "src/drivers/periph/key_input.h"

namespace {

using words = std::vector<uint32_t>;

void keys_running() {
  button_task_start();
  key_input_start();
}

void run_keys(void (*body)()) {
  periph_boot(body);
  drv_run_ms(100);   // the ladder settles on "no key" and the scans know the idle levels
}

TEST(Keys, GpioKey14Held200msPostsOnePressAndOneRelease) {
  run_keys(keys_running);
  panel_key_press(14, 200);
  drv_run_ms(400);
  EXPECT_EQ(periph_messages(), (words{0xfffe000e, 0xfffea00e}));
}

TEST(Keys, GpioKey10HeldThroughManyScansPostsOnce) {
  run_keys(keys_running);
  panel_key_set(10, true);
  drv_run_ms(1000);
  EXPECT_EQ(periph_messages(), (words{0xfffe000a}));
  panel_key_set(10, false);
  drv_run_ms(100);
  EXPECT_EQ(periph_messages(), (words{0xfffe000a, 0xfffea00a}));
}

// Ladder cases: channel-0 values, each held for a time, and the messages that must come out.
struct ladder_case {
  const char* name;
  std::vector<std::pair<uint32_t, uint32_t>> steps;   // (value, ms held)
  words want;
};
void PrintTo(const ladder_case& c, std::ostream* os) { *os << c.name; }
class Ladder : public testing::TestWithParam<ladder_case> {};

TEST_P(Ladder, ValuesGiveTheirKeysAfterFourEqualScans) {
  run_keys(keys_running);
  for (auto [value, ms] : GetParam().steps) {
    adc_model_set_input(0, value);
    drv_run_ms(ms);
  }
  EXPECT_EQ(periph_messages(), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, Ladder,
    testing::Values(
        ladder_case{"key17_press_and_idle_release", {{50, 200}, {1023, 200}}, {0xfffe0011, 0xfffea011}},
        ladder_case{"value_100_is_key15_not_17", {{100, 200}, {1023, 200}}, {0xfffe000f, 0xfffea00f}},
        ladder_case{"key2_and_key3", {{575, 200}, {1023, 200}, {375, 200}}, {0xfffe0002, 0xfffea002, 0xfffe0003}},
        ladder_case{"three_equal_scans_are_not_enough", {{50, 75}, {1023, 200}}, {}},
        ladder_case{
            "seventeen_to_fifteen_releases_first", {{50, 200}, {175, 200}}, {0xfffe0011, 0xfffea011, 0xfffe000f}},
        ladder_case{"between_ranges_changes_nothing", {{50, 200}, {280, 300}}, {0xfffe0011}},
        ladder_case{"changing_every_scan_never_presses",
                    {{50, 30}, {175, 30}, {50, 30}, {175, 30}, {50, 30}, {175, 30}, {50, 30}, {175, 30}},
                    {}}),
    [](const testing::TestParamInfo<ladder_case>& i) { return std::string(i.param.name); });

// Words posted straight to the button queue and what the key hook makes of them.
struct post_case {
  const char* name;
  std::vector<std::pair<int, int>> posts;   // (key id, event)
  words want;
};
void PrintTo(const post_case& c, std::ostream* os) { *os << c.name; }
class ButtonWords : public testing::TestWithParam<post_case> {};
const post_case* g_post;

TEST_P(ButtonWords, KeyHookPostsTheApplicationCodes) {
  g_post = &GetParam();
  periph_boot([] {
    button_task_start();
    for (auto [key, event] : g_post->posts) button_post_event(key, event);
  });
  drv_run_ms(50);
  EXPECT_EQ(periph_messages(), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, ButtonWords,
    testing::Values(
        post_case{"key_0x38_and_event_3_reach_no_handler", {{0x38, 0}, {0x40, 1}, {5, 3}, {0x37, 0}}, {0xfffe0037}},
        post_case{"hold_posts_once_for_the_last_held_key", {{14, 2}, {14, 2}}, {0xfffe000e}},
        post_case{"hold_of_another_key_posts", {{14, 2}, {15, 2}, {14, 2}}, {0xfffe000e, 0xfffe000f, 0xfffe000e}},
        post_case{"two_presses_of_key3_in_one_ms_post_one", {{3, 0}, {3, 0}}, {0xfffe0003}},
        post_case{"two_presses_of_key12_post_two", {{12, 0}, {12, 0}}, {0xfffe000c, 0xfffe000c}},
        post_case{"release_ends_the_press_debounce", {{3, 0}, {3, 1}, {3, 0}}, {0xfffe0003, 0xfffea003, 0xfffe0003}}),
    [](const testing::TestParamInfo<post_case>& i) { return std::string(i.param.name); });

TEST(Keys, RepeatTimeoutRepeatsAPressUntilTheRelease) {
  periph_boot([] {
    button_task_start();
    button_set_repeat(100);
    button_post_event(12, 0);
    dly_tsk(350);
    button_post_event(12, 1);
  });
  drv_run_ms(800);
  EXPECT_EQ(periph_messages(), (words{0xfffe000c, 0xfffe000c, 0xfffe000c, 0xfffe000c, 0xfffea00c}));
}

TEST(Keys, RemovedKeyHookPostsNothingAndCanComeBack) {
  periph_boot([] {
    button_task_start();
    key_hook_remove();
    button_post_event(12, 0);
    dly_tsk(10);
    key_hook_install();
    button_post_event(13, 0);
  });
  drv_run_ms(50);
  EXPECT_EQ(periph_messages(), (words{0xfffe000d}));
}

// ---- IR ----

// The remote's command bytes for the codes of the key table (sent least significant bit first, read
// most significant first): key 9 = 0x00ffd02f, key 2 = 0x00ff8877, key 15 = 0x00ffb04f.
constexpr uint8_t CMD_KEY9 = 0x0b, CMD_KEY2 = 0x11, CMD_KEY15 = 0x0d;

struct ir_case {
  const char* name;
  uint8_t command;
  uint32_t hold_ms;
  bool repeat_hold;
  words want;
  uint32_t repeat_ms = 0;   // the button task's repeat time-out
};
void PrintTo(const ir_case& c, std::ostream* os) { *os << c.name; }
class IrKeys : public testing::TestWithParam<ir_case> {};
const ir_case* g_ir;

TEST_P(IrKeys, NecFramesGiveKeyPressesAndRepeatsOnlyForHeldKeys) {
  g_ir = &GetParam();
  periph_boot([] {
    button_task_start();
    ir_key_start();
    ir_repeat_hold = g_ir->repeat_hold ? 1 : 0;
    button_set_repeat(g_ir->repeat_ms);
  });
  drv_run_ms(100);   // the drivers stage takes its time
  ir_remote_hold_nec(0x00, GetParam().command, GetParam().hold_ms);
  drv_run_ms(GetParam().hold_ms + 600);
  EXPECT_EQ(periph_messages(), GetParam().want);
  EXPECT_EQ(ir_key_active, 1u);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, IrKeys,
    testing::Values(ir_case{"key15_single_frame", CMD_KEY15, 0, false, {0xfffe000f}},
                    ir_case{"key9_repeats_press_again", CMD_KEY9, 250, false, {0xfffe0009, 0xfffe0009, 0xfffe0009}},
                    ir_case{"key9_repeats_held_back_by_the_application", CMD_KEY9, 250, true, {0xfffe0009}},
                    ir_case{"key2_repeats_post_nothing", CMD_KEY2, 250, false, {0xfffe0002}},
                    // The remote reports no release, so the button task's time-out cannot repeat an IR
                    // press (it would never stop): the remote's own repeat frames do, for the keys meant
                    // to be held.
                    ir_case{"key15_with_a_repeat_timeout_posts_once", CMD_KEY15, 0, false, {0xfffe000f}, 100},
                    ir_case{"key9_with_a_repeat_timeout_repeats_by_its_frames",
                            CMD_KEY9,
                            250,
                            false,
                            {0xfffe0009, 0xfffe0009, 0xfffe0009},
                            100}),
    [](const testing::TestParamInfo<ir_case>& i) { return std::string(i.param.name); });

// A repeat frame names no key: it repeats the key whose frame came just before it. Once the remote's
// repeat frames stop, the key is over, and repeat frames coming later (another remote's, or those of a
// key the table lacks) repeat nothing. The last key never ran out, so they pressed it again.
struct ir_after_case {
  const char* name;
  void (*then)();   // a second after the held key's last frame
  words want;
};
void PrintTo(const ir_after_case& c, std::ostream* os) { *os << c.name; }
class IrRepeatsAfterAKey : public testing::TestWithParam<ir_after_case> {};

TEST_P(IrRepeatsAfterAKey, RepeatOnlyTheKeyWhileItsFramesGoOn) {
  periph_boot([] {
    button_task_start();
    ir_key_start();
  });
  drv_run_ms(100);
  ir_remote_hold_nec(0x00, CMD_KEY9, 120);   // the frame and one repeat
  drv_run_ms(1200);
  GetParam().then();
  drv_run_ms(600);
  EXPECT_EQ(periph_messages(), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(Cases, IrRepeatsAfterAKey,
                         testing::Values(ir_after_case{"a_lone_repeat_frame_a_second_later",
                                                       [] { ir_remote_send_nec_repeat(); },
                                                       {0xfffe0009, 0xfffe0009}},
                                         ir_after_case{"an_unknown_key_held_a_second_later",
                                                       [] { ir_remote_hold_nec(0x40, 0x01, 250); },
                                                       {0xfffe0009, 0xfffe0009}},
                                         ir_after_case{"the_key_pressed_and_held_again",
                                                       [] { ir_remote_hold_nec(0x00, CMD_KEY9, 120); },
                                                       {0xfffe0009, 0xfffe0009, 0xfffe0009, 0xfffe0009}}),
                         [](const testing::TestParamInfo<ir_after_case>& i) { return std::string(i.param.name); });

TEST(Keys, GpioKeyPressClearsTheIrKeyFlag) {
  run_keys([] {
    keys_running();
    ir_key_active = 1;
  });
  panel_key_press(14, 100);
  drv_run_ms(200);
  EXPECT_EQ(ir_key_active, 0u);
}

}   // namespace
