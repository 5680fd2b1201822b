// The peripheral test commands called as the shell calls them, their output captured: the forms the
// issue names and their refusals.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "periph_harness.h"
#include "soc/i2c.h"
#include "soc/pwm.h"
#include "src/drivers/periph/periph_cmds.h"
#include "src/drivers/periph/pwm.h"
#include "src/shell/quvsh.h"

namespace {

std::string* g_text = new std::string;
int g_result;

int capture(quvsh_env*, const char* fmt, va_list ap) {
  char buf[1024];
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  *g_text += buf;
  return n;
}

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
  boot([] { g_result = run(t_pwm, {"pwm", "2", "config", "1"}); });
  EXPECT_EQ(*g_text, "parameter error");
  EXPECT_EQ(pwm_model_output(2).on_ticks, 1u);
  EXPECT_FALSE(pwm_model_output(2).complementary);
}

TEST(Cmds, PwmLevelsAndReadBack) {
  boot([] {
    run(t_pwm, {"pwm", "0", "config_levels", "30", "70", "100"});
    run(t_pwm, {"pwm", "0", "set_level", "40"});
    run(t_pwm, {"pwm", "0", "get_level"});
    run(t_pwm, {"pwm", "9", "enable"});
  });
  EXPECT_EQ(*g_text, "level :39\nUnknow PWM ID");
}

TEST(Cmds, PwmWithoutIdPrintsTheUsage) {
  boot([] { g_result = run(t_pwm, {"pwm"}); });
  EXPECT_EQ(g_result, -1);
  EXPECT_EQ(g_text->rfind("Usage: pwm [id]\n\t[id] enable\n", 0), 0u);
}

TEST(Cmds, IdcReadOfMoreThan64ValuesReadsNothing) {
  boot([] {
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
    i2c_bus_add_mem_slave(0, 0x18, &chip);
    run(t_idc, {"idc", "config", "0", "0x30", "2"});
    run(t_idc, {"idc", "read", "0x10", "2"});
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
    run(t_adc, {"adc", "sense"});
  });
  EXPECT_EQ(*g_text,
            "enabled: 0\nrate: 30\nsampled: 0\nnwatchers: 0\ntriggers: 0\nnacqs: 0\nserved: 0\n"
            "1023 (3.30 V) 0 (0.00 V) 0 (0.00 V) 900 (2.90 V) \n");
}

}   // namespace
