// The peripheral test commands typed at the console shell: the drivers stage on the chip models, the
// shell on UART 0, a FAT card image as drive d:. An operator types each line once the prompt is back
// and drives the ADC and GPIO inputs through the board's event verbs, as camsim's control commands
// do; what comes back on the console is compared with the commands' own text, and the card is judged
// by mtools and fsck.fat.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "events.h"
#include "fat_image.h"
#include "hostio.h"
#include "../console_operator.h"
#include "periph_harness.h"
#include "soc/gpio.h"
#include "soc/i2c.h"
#include "soc/pwm.h"
#include "src/shell/quvsh.h"
#include "src/storage/ff.h"
#include "storage_bench.h"

namespace {

// Takes every leading copy of unit off text; how many there were.
int take_repeats(std::string* text, const std::string& unit) {
  int n = 0;
  while (text->compare(0, unit.size(), unit) == 0) {
    text->erase(0, unit.size());
    n++;
  }
  return n;
}

void verb(const std::string& line) {
  std::string error;
  ASSERT_TRUE(board_run_verb(line, &error)) << line << ": " << error;
}

// The camera as far as these commands need it: the drivers stage (which registers the commands),
// the card manager and the file API with the card as d:, and the console shell.
void camera() {
  scardmgr_init();
  ff_init();
  attach_card();
  quvsh_start(0);
}

void boot_to_prompt() {
  g_card.disk = make_image(2048, "-F 12");
  g_seen = 0;
  periph_boot(camera);
  size_t at = run_until_shown(PROMPT, 0, 3000);
  ASSERT_NE(at, std::string::npos) << console();
  g_seen = at;
}

// ---- lines and their answers ----

struct typed_case {
  const char* name;
  std::vector<std::string> before;   // event verbs and lines typed first (lines start with "t ")
  std::string line;
  std::string answer;
};
void PrintTo(const typed_case& c, std::ostream* os) { *os << c.name; }
class Typed : public testing::TestWithParam<typed_case> {};

TEST_P(Typed, AnswersWithTheCommandsText) {
  boot_to_prompt();
  for (const std::string& b : GetParam().before) {
    if (b.rfind("t ", 0) == 0)
      command(b);
    else
      verb(b);
  }
  EXPECT_EQ(command(GetParam().line), GetParam().answer);
}

const std::string ADC_USAGE =
    "Usage: adc - Display ADC driver status\n\t\tenable - enable ADC\n\t\tdisable - disable ADC\n\t\tdisplay - "
    "display all ADC channel\n\t\tsense - Sense the current voltages\n\t\tset_rate [interval]\n\t\tacquire [file] "
    "[bufsize] [sec]\n";
const std::string GPIO_USAGE =
    "Usage:\n\tgpio dump - dump the GPIO status\n\tgpio [line] sw out0 - set SW mode and output 0\n\tgpio [line] sw "
    "out1 - set SW mode and output 1\n\tgpio [line] sw in-poll - set SW mode input and poll the line\n\tgpio [line] "
    "sw in-isr - set SW mode input and install an ISR to handle events\n\tgpio [line] hw - set HW mode\n\n\tgpio "
    "Note: set GPIO48 as s/w function\n\tgpio issue \"t gpio 86 sw out 0\" first\n";
const std::string PWM_USAGE =
    "Usage: pwm [id]\n\t[id] enable\n\t[id] disable\n\t[id] config [sync_to_vin] [inverted]\n\t[id] config_levels "
    "[on_ticks] [off_ticks] [total_lvls]\n\t[id] pwm_config_clocks [clk_div] [pulse_div] [sync_vin] [inverted]\n\t[id] "
    "set_level [level]\n\t[id] get_level\n";

INSTANTIATE_TEST_SUITE_P(
    Lines, Typed,
    testing::Values(typed_case{"adc_status_after_boot",
                               {},
                               "t adc",
                               "enabled: 0\nrate: 30\nsampled: 0\nnwatchers: 0\ntriggers: 0\nnacqs: 0\nserved: 0\n"},
                    typed_case{"adc_sense_reads_what_the_channels_see",
                               {"adc 0 512", "adc 1 100", "adc 2 0", "adc 3 1023"},
                               "t adc sense",
                               "512 (1.65 V) 100 (0.32 V) 0 (0.00 V) 1023 (3.30 V) \n"},
                    typed_case{"adc_set_rate", {}, "t adc set_rate 60", "setting sampling interval to 60 ms\n"},
                    typed_case{"adc_set_rate_shows_in_the_status",
                               {"t adc set_rate 60"},
                               "t adc",
                               "enabled: 0\nrate: 60\nsampled: 0\nnwatchers: 0\ntriggers: 0\nnacqs: 0\nserved: 0\n"},
                    typed_case{"adc_other_word_prints_the_usage", {}, "t adc frob", ADC_USAGE},
                    typed_case{"gpio_without_a_form_prints_the_usage", {}, "t gpio", GPIO_USAGE},
                    typed_case{"gpio_pin_out_of_range_prints_the_usage", {}, "t gpio 81 sw out1", GPIO_USAGE},
                    typed_case{"pwm_too_few_values", {}, "t pwm 2 config 1", "parameter error"},
                    typed_case{"pwm_unknown_output", {}, "t pwm 5 enable", "Unknow PWM ID"},
                    typed_case{"pwm_without_an_id", {}, "t pwm", PWM_USAGE},
                    typed_case{"pwm_levels_read_back",
                               {"t pwm 0 config_levels 30 70 100", "t pwm 0 set_level 40"},
                               "t pwm 0 get_level",
                               "level :39\n"},
                    typed_case{
                        "pwm_stored_configuration",
                        {"t pwm 1 config 0 1"},
                        "t pwm 1",
                        "on ticks :128\noff ticks :128\ntotal levels :256\nclk div:2\npluse div :2\nsync to vin :0\n"
                        "inverted :1\nTesting Pluse Width Modulator...\n"},
                    typed_case{"stepper_motor_does_nothing", {}, "if t stepper_motor ; then echo ok ; fi", "ok\n"},
                    typed_case{"idc_read_limit",
                               {"t idc config 0 0x30 2"},
                               "t idc read 0x10 65",
                               "Cannot not read more than 64 data at once.\n"},
                    typed_case{"idc_check",
                               {"t idc config 1 0x4a 9"},
                               "t idc check",
                               "Current settings for this IDC test command:\n  Master Instance:\t1 (IDC_1)\n  Slave "
                               "Address:\t0x4A (74)\n  Protocol Type:\t9 (16-bit addr,  8-bit regidx, 16-bit data)\n"},
                    typed_case{"idc_config_wrong_count",
                               {},
                               "t idc config 0 0x30",
                               "\tt idc config [idc_inst] [slave_addr] [slave_type]\n"},
                    typed_case{"idc_speed_other_value", {}, "t idc speed 50", "The valid value is 10/100/400.\n"},
                    typed_case{"idc_unknown_option_fails",
                               {},
                               "if t idc frob > d:\\u.txt ; then echo ok ; else echo failed ; fi",
                               "failed\n"}),
    [](const testing::TestParamInfo<typed_case>& i) { return std::string(i.param.name); });

TEST(Typed, TListsTheFiveCommands) {
  boot_to_prompt();
  std::string listed = command("t");
  std::istringstream words(listed);
  std::vector<std::string> seen;
  for (std::string w; words >> w;) seen.push_back(w);
  for (const char* name : {"adc", "gpio", "pwm", "stepper_motor", "idc"})
    EXPECT_NE(std::find(seen.begin(), seen.end(), name), seen.end()) << name << " in\n" << listed;
}

// ---- what the commands do to the chip ----

TEST(Typed, PwmFormsProgramTheOutputs) {
  boot_to_prompt();
  command("t pwm 0 config_levels 30 70 100");
  command("t pwm 0 set_level 40");
  command("t pwm 0 enable");
  command("t pwm 3 config 0 1");
  command("t pwm 3 set_level 10");
  command("t pwm 3 enable");
  command("t pwm 3 disable");
  pwm_model_wave w0 = pwm_model_output(0), w3 = pwm_model_output(3);
  EXPECT_TRUE(w0.enabled);
  EXPECT_EQ(w0.on_ticks, 40u);
  EXPECT_EQ(w0.off_ticks, 60u);
  EXPECT_FALSE(w3.enabled);
  EXPECT_TRUE(w3.complementary);
  EXPECT_EQ(w3.on_ticks, 10u);
  EXPECT_EQ(w3.off_ticks, 246u);
}

TEST(Typed, GpioOutputsReachThePinsAndTheDumpShowsThem) {
  boot_to_prompt();
  command("t gpio 70 sw out1");
  command("t gpio 72 sw out0");
  EXPECT_TRUE(gpio_model_is_output(70));
  EXPECT_TRUE(gpio_model_pin_level(70));
  EXPECT_TRUE(gpio_model_is_output(72));
  EXPECT_FALSE(gpio_model_pin_level(72));
  std::string dump = command("t gpio dump");
  EXPECT_NE(dump.find("gpio70:\t SW 1\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("gpio72:\t SW 0\n"), std::string::npos) << dump;
  EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 81);
  EXPECT_EQ(dump.rfind("gpio0:\t ", 0), 0u);
  EXPECT_NE(dump.find("gpio80:\t "), std::string::npos);
  command("t gpio 70 hw");
  EXPECT_FALSE(gpio_model_is_output(70));
  EXPECT_NE(command("t gpio dump").find("gpio70:\t HW "), std::string::npos);
}

// The poll form prints the level every 500 ms until a key is typed.
TEST(Typed, GpioInPollShowsTheLevelUntilAKeyArrives) {
  boot_to_prompt();
  type("t gpio 40 sw in-poll\r");
  size_t at = run_until_shown("press any key to stop ...\r\n", g_seen, 1000);
  ASSERT_NE(at, std::string::npos) << console();
  drv_run_ms(1200);
  verb("gpio 40 0");
  drv_run_ms(1000);
  type("\r");
  size_t end = run_until_shown(PROMPT, at, 1500);
  ASSERT_NE(end, std::string::npos) << console().substr(at);
  std::string shown = lf_only(console().substr(at, end - at - strlen(PROMPT)));
  std::string rest = shown;
  int high = take_repeats(&rest, "gpio40: 1\r\n"), low = take_repeats(&rest, "gpio40: 0\r\n");
  EXPECT_TRUE(high >= 2 && high <= 3 && low >= 2 && low <= 3 && rest == "\n") << shown;
}

// The interrupt form prints the level at every edge and nothing in between.
TEST(Typed, GpioInIsrShowsEveryEdge) {
  boot_to_prompt();
  type("t gpio 41 sw in-isr\r");
  ASSERT_NE(run_until_shown("t gpio 41 sw in-isr\r", g_seen, 1000), std::string::npos);
  drv_run_ms(100);
  size_t at = console().size();
  for (const char* v : {"gpio 41 0", "gpio 41 1", "gpio 41 0"}) {
    verb(v);
    drv_run_ms(700);
  }
  type("\r");
  size_t end = run_until_shown(PROMPT, at, 1500);
  ASSERT_NE(end, std::string::npos) << console().substr(at);
  EXPECT_EQ(lf_only(console().substr(at, end - at - strlen(PROMPT))), "gpio41: 0\r\ngpio41: 1\r\ngpio41: 0\r\n\n");
  // The hook is gone: an edge now prints nothing.
  g_seen = end;
  verb("gpio 41 1");
  drv_run_ms(200);
  EXPECT_EQ(console().substr(end), "");
}

// Ctrl-C ends in-isr with its hook still on the line: the hook must print nowhere once its shell
// environment is gone, and the next in-isr on the pin takes it over.
TEST(Typed, GpioInIsrStoppedWithCtrlCLeavesNoHookBehind) {
  boot_to_prompt();
  type("t gpio 41 sw in-isr\r");
  ASSERT_NE(run_until_shown("t gpio 41 sw in-isr\r", g_seen, 1000), std::string::npos);
  drv_run_ms(100);
  type("\x03");
  g_seen = run_until_shown(PROMPT, g_seen, 2000);
  ASSERT_NE(g_seen, std::string::npos) << console();
  for (int i = 0; i < 3; i++) command("t gpio dump");
  size_t quiet = console().size();
  verb("gpio 41 0");
  drv_run_ms(200);
  verb("gpio 41 1");
  drv_run_ms(200);
  EXPECT_EQ(console().substr(quiet), "");
  type("t gpio 41 sw in-isr\r");
  ASSERT_NE(run_until_shown("t gpio 41 sw in-isr\r", g_seen, 1000), std::string::npos);
  drv_run_ms(100);
  size_t at = console().size();
  verb("gpio 41 0");
  drv_run_ms(700);
  type("\r");
  size_t end = run_until_shown(PROMPT, at, 1500);
  ASSERT_NE(end, std::string::npos) << console().substr(at);
  EXPECT_EQ(lf_only(console().substr(at, end - at - strlen(PROMPT))), "gpio41: 0\r\n\n");
}

TEST(Typed, IdcWritesReadsAndScansTheBus) {
  static i2c_mem_slave codec, sensor;
  boot_to_prompt();
  codec.mem[0x10] = 0x5a;
  codec.mem[0x11] = 0xa5;
  sensor.mem[0x10] = 0x77;
  i2c_bus_add_mem_slave(0, 0x18, &codec);
  i2c_bus_add_mem_slave(0, 0x4c, &sensor);
  EXPECT_EQ(command("t idc config 0 0x30 2"), "");
  EXPECT_EQ(command("t idc write 0x20 7 8 0x109"), "");
  EXPECT_EQ(codec.mem[0x20], 7);
  EXPECT_EQ(codec.mem[0x21], 8);
  EXPECT_EQ(codec.mem[0x22], 9);
  i2c_model_clear_trace();
  EXPECT_EQ(command("t idc read 0x10 2"), " 0010h: 0x005a\n 0011h: 0x00a5\n");
  EXPECT_EQ(i2c_model_trace_text(), "S 30 10 Sr 31 r5a ra5n P");
  // The board's accelerometer answers at 0x38 (register 0x10 is not one of its outputs) and its video
  // decoder at 0x42 (its register 0x10 reads 0 with no source locked); the image sensor is powered down
  // and silent.
  EXPECT_EQ(command("t idc scan 0 2 0x10"),
            "Found!! Slave 0030h: 0x005a\nFound!! Slave 0038h: 0x0000\nFound!! Slave 0042h: 0x0000\nFound!! Slave "
            "0098h: 0x0077\n");
  EXPECT_EQ(command("t idc read 0x10"), "\tt idc read [reg_addr] [size]\n");
}

TEST(Typed, AdcSamplerRunsAtTheRateSet) {
  boot_to_prompt();
  command("t adc enable");
  auto sampled = [] {
    std::string st = command("t adc");
    size_t at = st.find("\nsampled: ");
    EXPECT_NE(at, std::string::npos) << st;
    return at == std::string::npos ? 0 : atoi(st.c_str() + at + 10);
  };
  int a = sampled();
  drv_run_ms(3000);
  int b = sampled();
  EXPECT_NEAR(b - a, 100, 2);
  command("t adc set_rate 60");
  a = sampled();
  drv_run_ms(3000);
  b = sampled();
  EXPECT_NEAR(b - a, 50, 2);
  command("t adc disable");
  a = sampled();
  drv_run_ms(600);
  EXPECT_EQ(sampled(), a);
}

// The display form never returns: it writes the four channels over one line every 500 ms.
TEST(Typed, AdcDisplayRewritesOneLineEveryHalfSecond) {
  boot_to_prompt();
  verb("adc 1 7");
  verb("adc 3 900");
  type("t adc display\r");
  size_t at = run_until_shown("================================\r\n", g_seen, 1000);
  ASSERT_NE(at, std::string::npos) << console();
  EXPECT_NE(console().find("\r\n chan 0  chan 1  chan 2  chan 3 \r\n", g_seen), std::string::npos);
  drv_run_ms(1900);
  verb("adc 1 512");
  drv_run_ms(1000);
  std::string shown = console().substr(at);
  const std::string before = "   1023       7       0     900                \r";
  const std::string after = "   1023     512       0     900                \r";
  std::string rest = shown;
  EXPECT_EQ(take_repeats(&rest, before), 4) << shown;
  EXPECT_EQ(take_repeats(&rest, after), 2) << shown;
  EXPECT_EQ(rest, "");
}

// ---- acquisition to a file on the card ----

// Every line of an acquisition file: the sample numbers run from 0 without a gap, and the channel
// values are one of the phases the inputs went through, in order.
void expect_samples(const std::string& text, size_t count, const std::vector<std::string>& phases) {
  std::istringstream in(text);
  std::string line;
  size_t n = 0, phase = 0;
  while (std::getline(in, line)) {
    char num[16];
    snprintf(num, sizeof num, "%8zu ", n);
    ASSERT_EQ(line.substr(0, 9), num) << "line " << n;
    std::string values = line.substr(9);
    while (phase < phases.size() && values != phases[phase]) phase++;
    ASSERT_LT(phase, phases.size()) << "line " << n << ": \"" << values << "\" out of order";
    n++;
  }
  EXPECT_EQ(n, count);
  EXPECT_EQ(text.back(), '\n');
}

TEST(Typed, AdcAcquireOfOneSecondWritesItsPointsToTheCard) {
  boot_to_prompt();
  for (const char* v : {"adc 0 100", "adc 1 200", "adc 2 300", "adc 3 1023"}) verb(v);
  command("t adc enable");
  EXPECT_EQ(command("t adc acquire d:\\adc.txt 4 1", 5000),
            "Acquiring 1 sec data to 'd:\\adc.txt' with 4 KB buffer\nWARNING: small buffer size affects accuracy!\n"
            "In 1 sec we need to collect 33 data points\nSetting threshold to 33 points\n"
            "Acquisition loop to iterate 1 times\nLast iteration has left-over of 33 points\n"
            "Starting to capture data with threshold 33 filled every 990 ms...+\n");
  std::string text = mtools_read(g_card.disk, "adc.txt");
  expect_samples(text, 33, {" 100  200  300 1023"});
  EXPECT_TRUE(run_fsck(g_card.disk).clean);
  // The client is gone and its buffer back in the pool.
  EXPECT_NE(command("t adc").find("nacqs: 0\n"), std::string::npos);
}

// Ten seconds with a 1 KB buffer: three iterations over rings of 256 samples, the last one collecting
// only what is left; the inputs change midway, and the file must show the change once, in order.
TEST(Typed, AdcAcquireOverSeveralIterationsKeepsTheSamplesInOrder) {
  boot_to_prompt();
  for (const char* v : {"adc 0 11", "adc 1 22", "adc 2 33", "adc 3 44"}) verb(v);
  command("t adc enable");
  type("t adc acquire d:\\long.txt 1 10\r");
  size_t at = run_until_shown("+", g_seen, 6000);
  ASSERT_NE(at, std::string::npos) << console();
  verb("adc 2 999");
  size_t end = run_until_shown(PROMPT, at, 10000);
  ASSERT_NE(end, std::string::npos) << console();
  std::string shown = lf_only(console().substr(g_seen, end - g_seen));
  EXPECT_NE(shown.find("In 10 sec we need to collect 333 data points\nSetting threshold to 128 points\n"
                       "Acquisition loop to iterate 3 times\nLast iteration has left-over of 77 points\n"
                       "Starting to capture data with threshold 128 filled every 3840 ms...+++\n"),
            std::string::npos)
      << shown;
  std::string text = mtools_read(g_card.disk, "long.txt");
  expect_samples(text, 333, {"  11   22   33   44", "  11   22  999   44"});
  EXPECT_NE(text.find("  999"), std::string::npos);
  EXPECT_TRUE(run_fsck(g_card.disk).clean);
}

// Ctrl-C ends the command's task where it stands, so none of its own clean-up runs: the sampler
// must never write through what the ended task owned, and the next acquisition starts clean.
TEST(Typed, AcquisitionStoppedWithCtrlCLeavesNothingBehind) {
  boot_to_prompt();
  for (const char* v : {"adc 0 1", "adc 1 2", "adc 2 3", "adc 3 4"}) verb(v);
  command("t adc enable");
  type("t adc acquire d:\\first.txt 1 10\r");
  size_t at = run_until_shown("+", g_seen, 6000);
  ASSERT_NE(at, std::string::npos) << console();
  type("\x03");
  g_seen = run_until_shown(PROMPT, at, 2000);
  ASSERT_NE(g_seen, std::string::npos) << console().substr(at);
  // Commands that take the ended task's memory while the sampler runs on.
  for (int i = 0; i < 3; i++) command("t gpio dump");
  drv_run_ms(1000);
  EXPECT_NE(command("t adc acquire d:\\second.txt 4 1").find("Acquisition loop to iterate 1 times\n"),
            std::string::npos);
  expect_samples(mtools_read(g_card.disk, "second.txt"), 33, {"   1    2    3    4"});
  EXPECT_NE(command("t adc").find("nacqs: 0\n"), std::string::npos);
  std::string first = mtools_read(g_card.disk, "first.txt");
  expect_samples(first, static_cast<size_t>(std::count(first.begin(), first.end(), '\n')), {"   1    2    3    4"});
  EXPECT_TRUE(run_fsck(g_card.disk).clean);
}

// With every event flag of the kernel taken the sampler cannot register the client, which is then
// never woken: the capture must fail, not pass an empty file for one second of samples.
TEST(Typed, AcquisitionTheSamplerCannotTakeIsReportedAsFailed) {
  g_card.disk = make_image(2048, "-F 12");
  g_seen = 0;
  periph_boot([] {
    camera();
    T_CFLG cflg{TA_CLR, 0};
    while (acre_flg(&cflg) > 0) {}
  });
  size_t at = run_until_shown(PROMPT, 0, 3000);
  ASSERT_NE(at, std::string::npos) << console();
  g_seen = at;
  command("t adc enable");
  std::string answer = command("if t adc acquire d:\\adc.txt 4 1 ; then echo passed ; else echo failed ; fi", 5000);
  EXPECT_NE(answer.find("unable to register the acquisition!\n"), std::string::npos) << answer;
  EXPECT_EQ(answer.substr(answer.size() - 7), "failed\n") << answer;
  EXPECT_NE(command("t adc").find("nacqs: 0\n"), std::string::npos);
  EXPECT_TRUE(run_fsck(g_card.disk).clean);
}

struct acquire_refusal {
  const char* name;
  std::string line;
  std::string says;
  bool enabled = true;   // "t adc enable" first
};
void PrintTo(const acquire_refusal& c, std::ostream* os) { *os << c.name; }
class AcquireRefused : public testing::TestWithParam<acquire_refusal> {};

// A refused capture loses nothing: the file it names, already on the card, keeps what it held.
TEST_P(AcquireRefused, SaysWhyAndLeavesTheCardSound) {
  boot_to_prompt();
  command("echo kept > d:\\keep.txt");
  std::string kept = mtools_read(g_card.disk, "keep.txt");
  ASSERT_FALSE(kept.empty());
  if (GetParam().enabled) command("t adc enable");
  std::string answer = command(GetParam().line);
  EXPECT_NE(answer.find(GetParam().says), std::string::npos) << answer;
  EXPECT_EQ(answer.find("Starting to capture"), std::string::npos) << answer;
  EXPECT_NE(command("t adc").find("nacqs: 0\n"), std::string::npos);
  EXPECT_EQ(mtools_read(g_card.disk, "keep.txt"), kept);
  EXPECT_TRUE(run_fsck(g_card.disk).clean);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, AcquireRefused,
    testing::Values(acquire_refusal{"no_such_directory", "t adc acquire d:\\nodir\\a.txt 4 1",
                                    "unable to open 'd:\\nodir\\a.txt'!\n"},
                    acquire_refusal{"no_such_drive", "t adc acquire q:\\a.txt 4 1", "unable to open 'q:\\a.txt'!\n"},
                    acquire_refusal{"buffer_larger_than_the_pool", "t adc acquire d:\\big.txt 100000 1",
                                    "cannot allocate 102400000 memory!\n"},
                    acquire_refusal{"buffer_size_that_would_wrap", "t adc acquire d:\\big.txt 4194304 1",
                                    "cannot allocate 0 memory!\n"},
                    // With the converter off no sample ever comes: the capture would wait for ever.
                    acquire_refusal{"converter_off", "t adc acquire d:\\adc.txt 4 1",
                                    "ADC is not sampling: enable it first!\n", false},
                    acquire_refusal{"no_time_keeps_the_file", "t adc acquire d:\\keep.txt 4 0",
                                    "cannot allocate 4096 memory!\n"}),
    [](const testing::TestParamInfo<acquire_refusal>& i) { return std::string(i.param.name); });

}   // namespace
