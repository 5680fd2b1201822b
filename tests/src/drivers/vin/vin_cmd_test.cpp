// The vin command typed at the console shell over the drivers stage, with the sensor path started the
// way the image pipeline starts it: the decoded registers of a running block, the measured input
// frame rate, the dump, the pad mode and the argument errors, compared with the command's own text.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "../console_operator.h"
#include "src/drivers/soc/irq.h"
#include "src/drivers/vin/ov5653.h"
#include "src/shell/quvsh.h"
#include "src/storage/ff.h"
#include "src/storage/scardmgr.h"
#include "vin_harness.h"

namespace {

// boot stores its argument here because the body given to vin_run cannot capture it.
bool g_sensor = true;

// Line 2 taken as the DSP interface takes it, so that its interrupts are counted.
void aux_isr(uintptr_t) { irq_clear(2, aux_isr); }

void boot(bool sensor) {
  g_sensor = sensor;
  g_seen = 0;
  vin_run(
      [] {
        if (g_sensor) {
          // The handler is in place before sensor_init starts the frames, so their first
          // interrupts already find it.
          vic_set_type(2, VIC_RISING_EDGE);
          request_irq(2, IRQF_MASK_WHILE_RUNNING | IRQF_SHARED, aux_isr, 0);
          irq_enable(2, aux_isr);
          sensor_init(0);
        }
        scardmgr_init();
        ff_init();
        quvsh_start(0);
      },
      0);
  // vin_run was given no extra run time, so the wait for the prompt happens here, with 5000 as its
  // bound; g_seen then moves up to the prompt.
  size_t at = run_until_shown(PROMPT, 0, 5000);
  ASSERT_NE(at, std::string::npos) << console();
  g_seen = at;
}

const std::string LIST = "valid command for vin are:\n\tinfo\n\tirq\n\trct\n";

// The word 0x10082 has three bits set, and against the idle answer further down three settings
// differ: hs_pol is rising, win_en is 1 and input_select is 1. The state line reads run in both,
// so it does not tell a running block from an idle one; the vsync line does.
TEST(VinCommand, ParseShowsARunningSensorPath) {
  boot(true);
  std::string a = command("vin info parse");
  EXPECT_EQ(a.rfind("S_Control:\t\t0x10082\n", 0), 0u) << a;
  for (const char* line :
       {"vs_pol:\t\t\tfalling edge\n", "hs_pol:\t\t\trising edge\n", "daata edge:\t\t\tfalling edge\n",
        "emb_sync:\t\t\t601\n", "sync_dir:\t\t\tslave\n", "win_en :\t\t1\n", "yuv_mode :\t\t0x0\n",
        "input_select :\t\t0x1\n", "state:\t\t\trun\n\n\n", "vsync: vsync detected\n", "S_Hcap_start:\t\t0\n",
        "S_Vcap_start:\t\t4\n", "S_Hcap_end:\t\t1919\n", "S_Vcap_end:\t\t1083\n"})
    EXPECT_NE(a.find(line), std::string::npos) << line << "\n" << a;
  EXPECT_EQ(a.find("short"), std::string::npos) << a;
}

TEST(VinCommand, IrqMeasuresTheInputFrameRateOverTheGivenSeconds) {
  boot(true);
  // Whole frames over the interval: 2 s hold 59 or 60 of them.
  std::string a = command("vin irq 2", 5000);
  // Both start values would fail the checks below, so a pass needs numbers really read from the
  // answer.
  float vin = 0, vout = -1;
  ASSERT_EQ(sscanf(a.c_str(), "Vin frame rate:\t\t%f\nVout frame rate:\t%f\n", &vin, &vout), 2) << a;
  // Over 2 s, 59 frames read as 29.5 and 60 as 30.0; both lie within 0.5 of 29.97.
  EXPECT_NEAR(vin, 29.97, 0.5) << a;
  EXPECT_EQ(vout, 0.0f);
  EXPECT_NE(a.find(".", a.find("\t\t")), std::string::npos);
  // Measured from Vout to the end of the answer, a fourth decimal or any later text would change
  // the length.
  EXPECT_EQ(a.size() - a.find("Vout"), std::string("Vout frame rate:\t0.000\n").size()) << "three decimals";
}

TEST(VinCommand, DumpGivesSixteenLinesOfFourWords) {
  boot(true);
  std::string a = command("vin info dump");
  EXPECT_EQ(a.rfind("00000000: 00010082 00000000 00000041 ", 0), 0u) << a;
  // Lines are numbered by word: the capture window is words 11 and 12.
  EXPECT_NE(a.find("\n00000008: 00000000 00000000 00000000 00000004 \n0000000c: 077f043b "), std::string::npos) << a;
  // Sixteen lines of four words make 64 words, so the last line starts at word 0x3c = 60.
  EXPECT_NE(a.find("\n0000003c: "), std::string::npos) << a;
  size_t lines = 0;
  for (char c : a) lines += c == '\n';
  EXPECT_EQ(lines, 16u);
}

// The name becomes the test's suffix, so it holds just letters and underscores. The answer is
// compared whole, so an extra or absent newline fails.
struct typed_case {
  const char* name;
  const char* line;
  std::string answer;
};
void PrintTo(const typed_case& c, std::ostream* os) { *os << c.name; }
class Typed : public testing::TestWithParam<typed_case> {};

TEST_P(Typed, AnswersWithTheCommandsText) {
  boot(false);
  EXPECT_EQ(command(GetParam().line), GetParam().answer);
}
// The block is idle in these cases, so its registers read 0 and the answers can be fixed texts.
// The seconds must be a bare number, as 1s is refused, and a surplus word gets the usage line, as
// rct dump x shows.
INSTANTIATE_TEST_SUITE_P(
    Lines, Typed,
    testing::Values(typed_case{"no_word_lists", "vin", LIST}, typed_case{"unknown_word_lists", "vin foo", LIST},
                    typed_case{"info_without_word", "vin info", "Usage: info [dump|parse]\n"},
                    typed_case{"info_other_word", "vin info all", "Usage: info [dump|parse]\n"},
                    typed_case{"irq_without_seconds", "vin irq", "Usage: irq [time_sec]\n"},
                    typed_case{"irq_seconds_with_a_unit", "vin irq 1s", "Usage: irq [time_sec]\n"},
                    typed_case{"irq_with_nothing_running", "vin irq 1",
                               "Vin frame rate:\t\t0.000\nVout frame rate:\t0.000\n"},
                    typed_case{"rct_parse_header_only", "vin rct parse", "LVDS_LVCMOS and LVDS_ASYNC Status: "},
                    typed_case{"rct_two_words", "vin rct dump x", "Usage: rct [dump|parse]\n"},
                    typed_case{"parse_idle_block", "vin info parse",
                               "S_Control:\t\t0x0\nvs_pol:\t\t\tfalling edge\nhs_pol:\t\t\tfalling edge\ndaata "
                               "edge:\t\t\tfalling edge\nemb_sync:\t\t\t601\nsync_dir:\t\t\tslave\nwin_en :\t\t0\n"
                               "field0_pol :\t\t0\nsony_field_mode :\t\t0\nvin_reset_on_interrupt_en:\t\t0\nyuv_mode "
                               ":\t\t0x0\ninput_select :\t\t0x0\nstate:\t\t\trun\n\n\nS_Status:\t\t0x0\nvsync: no "
                               "vsync\n\nS_Hwidth:\t\t0\nS_Vwidth:\t\t0\nS_Hoffset_bot:\t\t0\nS_Hoffset_top:\t\t0\n"
                               "S_H:\t\t0\nS_V:\t\t0\nS_Hcap_start:\t\t0\nS_Vcap_start:\t\t0\nS_Hcap_end:\t\t0\n"
                               "S_Vcap_end:\t\t0\n"}),
    [](const testing::TestParamInfo<typed_case>& i) { return std::string(i.param.name); });

TEST(VinCommand, RctDumpShowsTheFourClockWords) {
  boot(false);
  std::string a = command("vin rct dump");
  // Just the first two words and the final newline are compared; the words between are free to
  // differ.
  EXPECT_EQ(a.rfind("00000000: 0f100101 00000000 ", 0), 0u) << a;
  EXPECT_EQ(a.back(), '\n');
}

}   // namespace
