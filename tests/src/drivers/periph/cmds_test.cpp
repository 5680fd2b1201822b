// The peripheral test commands called as the shell calls them, their output captured: the forms the
// issue names and their refusals.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "periph_harness.h"
#include "soc/i2c.h"
#include "soc/pwm.h"
#include "src/drivers/periph/adc.h"
#include "src/drivers/periph/periph_cmds.h"
#include "src/drivers/periph/pwm.h"
#include "src/shell/quvsh.h"

namespace {

// Commands are called with a word list, as at a shell, and what they print is gathered in g_text.
// boot installs capture as the printer, starts the peripheral drivers on the chip models and runs
// the test's body there; afterwards the checks compare the text, the result code and what the PWM,
// I2C and ADC models show. The bodies cannot capture, so results pass through globals and static
// locals. boot does not empty g_text, so a test sees everything printed so far unless it clears
// the text itself.
std::string* g_text = new std::string;
int g_result;

int capture(quvsh_env*, const char* fmt, va_list ap) {
  // A single print of more than 1023 characters would be cut in g_text, although the returned
  // length is still the full one, as with vsnprintf itself.
  char buf[1024];
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  *g_text += buf;
  return n;
}

// The words are taken by value because a handler gets writable pointers into them, which stay
// valid until it returns. words[0] is the command's own name, and argc alone marks the end, since
// no null pointer follows.
int run(periph_cmd_handler h, std::vector<std::string> words) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  return h(nullptr, static_cast<int>(argv.size()), argv.data());
}

void boot(void (*body)()) {
  periph_cmds_set_printer(capture);
  periph_boot(body);
  drv_run_ms(2000);
}

TEST(Cmds, TableHoldsTheFiveCommands) {
  std::vector<std::string> names;
  for (const periph_cmd& c : periph_cmds) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"adc", "gpio", "pwm", "stepper_motor", "idc"}));
  EXPECT_EQ(run(t_stepper_motor, {"stepper_motor", "x"}), 0);
}

TEST(Cmds, DriversStageRegistersTheFiveAsShellTSubCommands) {
  static std::vector<std::pair<std::string, quvsh_handler>> found;
  periph_boot([] {
    // The walk ends at a null link or at the first record without the magic value. The list may
    // hold other commands too, so each of the five is looked for afterwards by name and handler
    // together.
    for (quvsh_t_cmd* r = quvsh_t_cmd_list(); r && r->magic == QUVSH_T_CMD_MAGIC; r = r->next)
      found.push_back({std::string(static_cast<const char*>(r->name)), static_cast<quvsh_handler>(r->handler)});
  });
  drv_run_ms(200);
  for (const periph_cmd& c : periph_cmds) {
    bool there = false;
    for (auto& [name, handler] : found) there |= name == c.name && handler == c.handler;
    EXPECT_TRUE(there) << c.name;
  }
}

TEST(Cmds, PwmConfigWithTooFewValuesSaysParameterErrorAndChangesNothing) {
  // config takes two values. With one of them missing nothing may be applied, so output 2 keeps 1
  // on tick and no complementary output.
  boot([] { g_result = run(t_pwm, {"pwm", "2", "config", "1"}); });
  EXPECT_EQ(*g_text, "parameter error");
  EXPECT_EQ(pwm_model_output(2).on_ticks, 1u);
  EXPECT_FALSE(pwm_model_output(2).complementary);
}

TEST(Cmds, PwmLevelsAndReadBack) {
  boot([] {
    run(t_pwm, {"pwm", "0", "config_levels", "30", "70", "100"});
    // Accepted settings print nothing, so the text begins with the read-back, where level 40 is
    // reported as 39.
    run(t_pwm, {"pwm", "0", "set_level", "40"});
    run(t_pwm, {"pwm", "0", "get_level"});
    run(t_pwm, {"pwm", "9", "enable"});
  });
  EXPECT_EQ(*g_text, "level :39\nUnknow PWM ID");
}

TEST(Cmds, PwmWithoutIdPrintsTheUsage) {
  boot([] { g_result = run(t_pwm, {"pwm"}); });
  EXPECT_EQ(g_result, -1);
  // rfind from position 0 can match only at the very start, so this is a prefix check and the rest
  // of the usage is left open.
  EXPECT_EQ(g_text->rfind("Usage: pwm [id]\n\t[id] enable\n", 0), 0u);
}

TEST(Cmds, IdcReadOfMoreThan64ValuesReadsNothing) {
  boot([] {
    // Cleared after the boot so that only the two commands count. Storing the configuration must
    // cause no bus traffic either, and 65 is one value past the limit.
    i2c_model_clear_trace();
    run(t_idc, {"idc", "config", "0", "0x30", "2"});
    g_result = run(t_idc, {"idc", "read", "0x10", "65"});
  });
  EXPECT_EQ(*g_text, "Cannot not read more than 64 data at once.\n");
  EXPECT_EQ(i2c_model_trace_text(), "");
}

TEST(Cmds, IdcConfigReadAndCheck) {
  static i2c_mem_slave chip;
  boot([] {
    chip.mem[0x10] = 0x5a;
    chip.mem[0x11] = 0xa5;
    // The model's chip has the 7-bit address 0x18, while the command takes the 8-bit form that
    // leaves room for the direction bit: 0x18 * 2 = 0x30.
    i2c_bus_add_mem_slave(0, 0x18, &chip);
    run(t_idc, {"idc", "config", "0", "0x30", "2"});
    run(t_idc, {"idc", "read", "0x10", "2"});
    // Two data words go to consecutive registers, 7 to 0x20 and 8 to 0x21. A successful write
    // prints nothing.
    run(t_idc, {"idc", "write", "0x20", "7", "8"});
    run(t_idc, {"idc", "check"});
  });
  EXPECT_EQ(*g_text,
            " 0010h: 0x005a\n 0011h: 0x00a5\nCurrent settings for this IDC test command:\n"
            "  Master Instance:\t0 (IDC_0)\n  Slave Address:\t0x30 (48)\n  Protocol Type:\t2 "
            "( 8-bit addr,  8-bit regidx,  8-bit data)\n");
  EXPECT_EQ(chip.mem[0x20], 7);
  EXPECT_EQ(chip.mem[0x21], 8);
}

TEST(Cmds, IdcWithoutOptionOrWithAnUnknownOne) {
  static int results[2];
  boot([] {
    results[0] = run(t_idc, {"idc"});
    results[1] = run(t_idc, {"idc", "frob"});
  });
  EXPECT_EQ(results[0], -1);
  EXPECT_EQ(results[1], -2);
  EXPECT_EQ(g_text->rfind("Usage: t idc [option]\nOptions:\n", 0), 0u);
  EXPECT_NE(g_text->find("      0       8-bit    ------    8-bit        6       16-bit   ------    8-bit \n"),
            std::string::npos);
}

TEST(Cmds, IdcSpeedRefusesOtherValues) {
  boot([] {
    run(t_idc, {"idc", "speed", "50"});
    run(t_idc, {"idc", "speed"});
    // The accepted speed comes last and is given in kHz: 10 puts the model's clock at 10000 Hz.
    run(t_idc, {"idc", "speed", "10"});
  });
  EXPECT_EQ(*g_text, "The valid value is 10/100/400.\n\tt idc speed [10|100|400]\n");
  EXPECT_EQ(i2c_model_scl_hz(), 10000u);
}

TEST(Cmds, GpioDumpListsEveryPin) {
  boot([] { run(t_gpio, {"gpio", "dump"}); });
  int lines = 0;
  for (char c : *g_text) lines += c == '\n';
  EXPECT_EQ(lines, 81);
  EXPECT_EQ(g_text->rfind("gpio0:\t ", 0), 0u);
}

TEST(Cmds, GpioBadPinPrintsTheUsage) {
  boot([] { g_result = run(t_gpio, {"gpio", "x1", "sw", "out0"}); });
  EXPECT_EQ(g_result, -1);
  EXPECT_EQ(g_text->rfind("Usage:\n\tgpio dump - dump the GPIO status\n", 0), 0u);
}

TEST(Cmds, AdcStatusAndSense) {
  boot([] {
    run(t_adc, {"adc"});
    // sense works while the status still says enabled: 0. Full scale is 1023 for 3.30 V, so 900
    // becomes 900 * 3.3 / 1023 = 2.90 V.
    run(t_adc, {"adc", "sense"});
  });
  EXPECT_EQ(*g_text,
            "enabled: 0\nrate: 30\nsampled: 0\nnwatchers: 0\ntriggers: 0\nnacqs: 0\nserved: 0\n"
            "1023 (3.30 V) 0 (0.00 V) 0 (0.00 V) 900 (2.90 V) \n");
}

// Values the field they go into cannot hold whole, and transfers whose address or register the
// protocol cannot carry, are refused with a reason: nothing reaches the outputs or the bus (a cut
// value would reach another register, device or waveform than the one typed).
struct refusal {
  const char* name;
  std::vector<std::vector<std::string>> before;   // run first
  std::vector<std::string> words;
  std::string says;
};
void PrintTo(const refusal& c, std::ostream* os) { *os << c.name; }
class Refused : public testing::TestWithParam<refusal> {};

// Gives null for an unknown name, so the first word of a row in the refusal table has to be a name
// in periph_cmds.
periph_cmd_handler handler_of(const std::string& name) {
  for (const periph_cmd& c : periph_cmds)
    if (name == c.name) return c.handler;
  return nullptr;
}

// A snapshot of both sides of the PWM driver: what the model puts out and what the driver has
// stored. A refused command that left the outputs alone but kept the bad values would still be
// caught.
struct outputs_seen {
  pwm_model_wave wave[PWM_OUTPUTS];
  pwm_cfg cfg[PWM_OUTPUTS];
  uint32_t adc_rate;
  bool operator==(const outputs_seen& o) const {
    for (int i = 0; i < PWM_OUTPUTS; i++) {
      const pwm_model_wave &a = wave[i], &b = o.wave[i];
      if (a.enabled != b.enabled || a.on_ticks != b.on_ticks || a.off_ticks != b.off_ticks ||
          a.complementary != b.complementary || a.pulse_div != b.pulse_div ||
          memcmp(&cfg[i], &o.cfg[i], sizeof cfg[i]) != 0)
        return false;
    }
    return adc_rate == o.adc_rate;
  }
};
outputs_seen outputs_now() {
  // Zeroed first, since the stored configurations are later compared byte by byte.
  outputs_seen s{};
  for (int i = 0; i < PWM_OUTPUTS; i++) {
    s.wave[i] = pwm_model_output(i);
    pwm_get_config(i, &s.cfg[i]);
  }
  adc_status st;
  adc_get_status(&st);
  s.adc_rate = st.rate;
  return s;
}

TEST_P(Refused, SaysWhyAndChangesNothing) {
  static outputs_seen before, after;
  static const refusal* c;
  c = &GetParam();
  boot([] {
    for (const auto& w : c->before) run(handler_of(w[0]), w);
    // The preparing commands may print and change settings, so the text, the snapshot and the bus
    // trace all start after them and only the refused command is judged.
    g_text->clear();
    before = outputs_now();
    i2c_model_clear_trace();
    g_result = run(handler_of(c->words[0]), c->words);
    after = outputs_now();
  });
  EXPECT_EQ(g_result, -1);
  EXPECT_EQ(*g_text, GetParam().says);
  EXPECT_TRUE(before == after);
  EXPECT_EQ(i2c_model_trace_text(), "");
}

// Expected when a word is not wholly a number or does not fit a long, such as 7O with a letter at
// its end. The write is refused as a whole before the bus is touched.
const std::string IDC_WRITE_USAGE = "\tt idc write [reg_addr] [data1] [data2] ... \n";
const std::string ADC_USAGE =
    "Usage: adc - Display ADC driver status\n\t\tenable - enable ADC\n\t\tdisable - disable ADC\n\t\t"
    "display - display all ADC channel\n\t\tsense - Sense the current voltages\n\t\tset_rate "
    "[interval]\n\t\tacquire [file] [bufsize] [sec]\n";
const std::string PWM_USAGE =
    "Usage: pwm [id]\n\t[id] enable\n\t[id] disable\n\t[id] config [sync_to_vin] [inverted]\n\t[id] config_levels "
    "[on_ticks] [off_ticks] [total_lvls]\n\t[id] pwm_config_clocks [clk_div] [pulse_div] [sync_vin] [inverted]\n\t[id] "
    "set_level [level]\n\t[id] get_level\n";
// Several rows pick values that would turn into usable ones if cut to their field: slave 0x130
// would become 0x30, register 0x120 would become 0x20 and instance 256 would become 0. The
// generator holds up to 1024 off ticks, and the off ticks are the total levels less the level:
// with 2000 levels, level 100 leaves 2000 - 100 = 1900 and is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refused,
    testing::Values(
        refusal{"pwm_level_without_levels", {}, {"pwm", "0", "set_level", "40"}, "parameter out of range\n"},
        refusal{"pwm_level_above_the_levels",
                {{"pwm", "0", "config_levels", "30", "70", "100"}},
                {"pwm", "0", "set_level", "101"},
                "parameter out of range\n"},
        refusal{"pwm_negative_level",
                {{"pwm", "0", "config_levels", "30", "70", "100"}},
                {"pwm", "0", "set_level", "-1"},
                "parameter out of range\n"},
        refusal{"pwm_level_leaving_more_off_ticks_than_the_generator_holds",
                {{"pwm", "3", "config_levels", "10", "10", "2000"}},
                {"pwm", "3", "set_level", "100"},
                "parameter out of range\n"},
        refusal{"pwm_off_ticks_past_the_generator",
                {},
                {"pwm", "1", "config_levels", "10", "2000", "100"},
                "parameter out of range\n"},
        refusal{"pwm_no_on_ticks", {}, {"pwm", "0", "config_levels", "0", "10", "10"}, "parameter out of range\n"},
        refusal{"pwm_on_ticks_past_the_field",
                {},
                {"pwm", "0", "config_levels", "70000", "1", "1"},
                "parameter out of range\n"},
        refusal{"pwm_negative_clock_divider",
                {},
                {"pwm", "0", "pwm_config_clocks", "-1", "2", "0", "0"},
                "parameter out of range\n"},
        refusal{"pwm_sync_past_the_field", {}, {"pwm", "2", "config", "256", "0"}, "parameter out of range\n"},
        refusal{"pwm_pulse_divider_past_output_0s_register",
                {},
                {"pwm", "0", "pwm_config_clocks", "2", "0x80000001", "0", "0"},
                "parameter out of range\n"},
        refusal{"idc_slave_past_an_8_bit_address",
                {{"idc", "config", "0", "0x130", "2"}},
                {"idc", "write", "0x20", "7"},
                "Slave address 0x130 does not fit protocol 2.\n"},
        refusal{"idc_slave_past_a_two_byte_address",
                {{"idc", "config", "0", "0x930", "8"}},
                {"idc", "read", "0x20", "1"},
                "Slave address 0x930 does not fit protocol 8.\n"},
        refusal{"idc_register_past_an_8_bit_index",
                {{"idc", "config", "0", "0x30", "2"}},
                {"idc", "write", "0x120", "7"},
                "Register address 0x120 does not fit protocol 2.\n"},
        refusal{"idc_register_past_a_16_bit_index",
                {{"idc", "config", "1", "0x30", "4"}},
                {"idc", "read", "0x10000", "1"},
                "Register address 0x10000 does not fit protocol 4.\n"},
        refusal{"idc_instance_past_the_field",
                {},
                {"idc", "config", "256", "0x30", "2"},
                "\tt idc config [idc_inst] [slave_addr] [slave_type]\n"},
        refusal{"idc_value_past_a_long",
                {{"idc", "config", "0", "0x30", "2"}},
                {"idc", "write", "0x20", "99999999999999999999"},
                IDC_WRITE_USAGE},
        refusal{"idc_scan_of_no_instance", {}, {"idc", "scan", "7", "0", "0"}, "No such instance or protocol.\n"},
        refusal{"idc_scan_of_no_protocol", {}, {"idc", "scan", "0", "12", "0"}, "No such instance or protocol.\n"},
        refusal{"adc_rate_past_32_bits", {}, {"adc", "set_rate", "4294967296"}, ADC_USAGE},
        // A number word must be wholly one: no unit, no letter for a digit, no space before it.
        refusal{"adc_rate_with_a_unit", {}, {"adc", "set_rate", "100ms"}, ADC_USAGE},
        refusal{"idc_register_after_a_space",
                {{"idc", "config", "0", "0x30", "2"}},
                {"idc", "write", " 0x20", "7"},
                IDC_WRITE_USAGE},
        refusal{"idc_data_with_a_letter",
                {{"idc", "config", "0", "0x30", "2"}},
                {"idc", "write", "0x20", "7O"},
                IDC_WRITE_USAGE},
        refusal{"pwm_id_hex_without_digits", {}, {"pwm", "0x", "enable"}, PWM_USAGE},
        refusal{"pwm_level_with_a_unit",
                {{"pwm", "0", "config_levels", "30", "70", "100"}},
                {"pwm", "0", "set_level", "40%"},
                PWM_USAGE}),
    [](const testing::TestParamInfo<refusal>& i) { return std::string(i.param.name); });

// The number forms the commands take: decimal, 0x hexadecimal, 0 octal, and a negative number where
// one means something (a read of no values).
TEST(Cmds, NumberFormsAreTakenWithTheirValues) {
  // 0x64, octal 0144 (64 + 32 + 4) and 100 are the same number, so the three messages must be
  // identical.
  static int results[4];
  boot([] {
    results[0] = run(t_adc, {"adc", "set_rate", "0x64"});
    results[1] = run(t_adc, {"adc", "set_rate", "0144"});
    results[2] = run(t_adc, {"adc", "set_rate", "100"});
    run(t_idc, {"idc", "config", "0", "0x30", "2"});
    // A count of -1 is a well-formed number and passes as a read of nothing, with no text and no
    // error code.
    results[3] = run(t_idc, {"idc", "read", "0x10", "-1"});
  });
  EXPECT_EQ(*g_text,
            "setting sampling interval to 100 ms\nsetting sampling interval to 100 ms\n"
            "setting sampling interval to 100 ms\n");
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0);
  EXPECT_EQ(results[2], 0);
  EXPECT_GE(results[3], 0);
}

// What still fits goes through: the widest values each field holds.
TEST(Cmds, ValuesAtTheEdgesOfTheirFieldsGoThrough) {
  static i2c_mem_slave chip;
  static int results[4];
  boot([] {
    // Two index bytes address 65536 cells, so 0xffff is the last one. The chip's address 0x7f
    // doubled is the 0xfe that the command is given.
    chip.index_bytes = 2;
    chip.mem.assign(0x10000, 0);
    i2c_bus_add_mem_slave(0, 0x7f, &chip);
    run(t_idc, {"idc", "config", "0", "0xfe", "4"});
    results[0] = run(t_idc, {"idc", "write", "0xffff", "0x5a"});
    results[1] = run(t_pwm, {"pwm", "3", "config_levels", "65535", "1024", "1025"});
    // Level 1 of 1025 gives 1 on tick and 1025 - 1 = 1024 off ticks, the most the generator holds.
    results[2] = run(t_pwm, {"pwm", "3", "set_level", "1"});
    results[3] = run(t_pwm, {"pwm", "0", "pwm_config_clocks", "4294967295", "1", "255", "65535"});
  });
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(chip.mem[0xffff], 0x5a);
  EXPECT_EQ(results[1], 0);
  EXPECT_EQ(results[2], 0);
  EXPECT_EQ(pwm_model_output(3).on_ticks, 1u);
  EXPECT_EQ(pwm_model_output(3).off_ticks, 1024u);
  EXPECT_EQ(results[3], 0);
  // Reading the stored configuration shows that neither value was cut: the clock divider needs all
  // 32 bits and inverted all 16.
  pwm_cfg c;
  pwm_get_config(0, &c);
  EXPECT_EQ(c.clk_div, 4294967295u);
  EXPECT_EQ(c.inverted, 65535);
}

// Output 0's pulse divider goes whole into its control register up to the widest it holds; the other
// outputs take none, so any 32-bit value is only stored.
TEST(Cmds, PulseDividersUpToWhatTheRegisterHoldsGoThroughWhole) {
  static int results[2];
  boot([] {
    // 0x80000000 is the largest divider output 0 takes; one more is refused in the table above.
    // Output 1 puts its divider in no register, so 4294967295 is judged only by the stored
    // configuration.
    results[0] = run(t_pwm, {"pwm", "0", "pwm_config_clocks", "2", "0x80000000", "0", "0"});
    results[1] = run(t_pwm, {"pwm", "1", "pwm_config_clocks", "2", "4294967295", "0", "0"});
  });
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(pwm_model_output(0).pulse_div, 0x80000000u);
  EXPECT_EQ(results[1], 0);
  pwm_cfg c;
  pwm_get_config(0, &c);
  EXPECT_EQ(c.pulse_div, 0x80000000u);
  pwm_get_config(1, &c);
  EXPECT_EQ(c.pulse_div, 4294967295u);
}

}   // namespace
