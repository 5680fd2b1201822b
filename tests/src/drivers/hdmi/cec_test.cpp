// The CEC stack on the transmitter's CEC engine and the television of the sink model: the camera
// takes a logical address after a plug-in and announces itself, answers the television's requests,
// refuses frames the descriptor table does not allow, and the test menu's commands reach the bus.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../periph/periph_harness.h"
#include "chips/hdmi_sink.h"
#include "io.h"
#include "soc/hdmi.h"
#include "src/drivers/hdmi/hdmi_cec.h"
#include "src/drivers/hdmi/hdmi_tcmd.h"
#include "src/shell/quvsh.h"
#include "src/drivers/vout/vdev.h"
#include "tools/mkedid/edid_fixtures.h"

namespace {

using frame = std::vector<uint8_t>;
int g_result[8];
void (*g_then)() = nullptr;

// Plugs the television in and examines it as the display service does once the report came.
void plugged_body() {
  hdmi_sink_plug(edid_fixture("tv"));
  dly_tsk(1200);
  hdmi_check(0, 0, 0, 0);
  dly_tsk(600);
  if (g_then) g_then();
}

std::vector<frame> camera_frames() {
  std::vector<frame> out;
  for (const hdmi_cec_frame& f : hdmi_model_cec_trace())
    if (f.from_camera) out.push_back(f.bytes);
  return out;
}
bool sent(const frame& f) {
  for (const frame& g : camera_frames())
    if (g == f) return true;
  return false;
}

void other_device(void*, const hdmi_cec_frame&) {}

TEST(HdmiCec, APlugInTakesAddressOneAnnouncesItAndAnswersTheTelevisionsNameRequest) {
  periph_boot(plugged_body);
  drv_run_ms(2500);
  EXPECT_EQ(g_hdmi_cec.own_addr, 1);
  EXPECT_EQ(g_hdmi_cec.phys_addr, 0x1000);
  EXPECT_EQ(hdmi_model_cec_own_address(), 1);
  // Poll of 1 (nobody answers), the announcement, then the reply to <Give OSD Name>.
  std::vector<frame> f = camera_frames();
  ASSERT_GE(f.size(), 3u);
  EXPECT_EQ(f[0], (frame{0x11}));
  EXPECT_EQ(f[1], (frame{0x1f, 0x84, 0x10, 0x00, 0x01}));
  EXPECT_EQ(f[2], (frame{0x10, 0x47, 'Q', 'u', 'v', 'o', ' ', 'C', 'a', 'm'}));
  EXPECT_EQ(hdmi_sink_tv().osd_name, "Quvo Cam");
  EXPECT_TRUE(drv_printed("CEC Message Handler task ready"));
  EXPECT_TRUE(drv_printed("Send EDID down to CEC"));
}

TEST(HdmiCec, WithOneAndTwoTakenTheCameraTakesNineAndTriesNineFirstAfterAReplug) {
  periph_boot([] {
    hdmi_model_cec_add_device(1, other_device, nullptr);
    hdmi_model_cec_add_device(2, other_device, nullptr);
    plugged_body();
    g_result[0] = g_hdmi_cec.own_addr;
    hdmi_sink_unplug();
    dly_tsk(200);
    hdmi_model_cec_clear_trace();
    hdmi_sink_plug(edid_fixture("tv"));
    dly_tsk(1200);
    hdmi_stop(0);
    hdmi_check(0, 0, 0, 0);
    dly_tsk(600);
  });
  drv_run_ms(5000);
  EXPECT_EQ(g_result[0], 9);
  EXPECT_EQ(g_hdmi_cec.own_addr, 9);
  std::vector<frame> f = camera_frames();
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f[0], (frame{0x99}));
}

// The television's requests and what the camera sends back (nothing where the table refuses).
TEST(HdmiCec, TheTelevisionsRequestsGetTheirAnswers) {
  g_then = [] {
    struct step {
      frame in;
      frame answer;   // empty: nothing is sent
    };
    static const step steps[] = {
        {{0x01, 0x8f}, {0x10, 0x90, 0x00}},               // power status: on
        {{0x01, 0x1a, 0x02}, {}},                         // deck status requests off: nothing
        {{0x01, 0x42, 0x01}, {}},                         // deck control wind: deck info 0x1b
        {{0x01, 0x1a, 0x01}, {0x10, 0x1b, 0x1b}},         // deck status once
        {{0x01, 0xff}, {0x10, 0x00, 0x00, 0x00}},         // abort: feature abort
        {{0x0f, 0x8f}, {}},                               // broadcast power request: refused (-6)
        {{0x02, 0x8f}, {}},                               // for address 2: not ours (-4)
        {{0x01, 0x47, 'T', 'V', 0, 0, 0, 0, 0}, {}},      // seven operands of eight: refused (-3)
        {{0x01, 0x99}, {}},                               // not in the table (-2)
        {{0x01, 0x83}, {0x1f, 0x84, 0x10, 0x00, 0x01}},   // physical address
        {{0x01, 0x36}, {}},                               // standby
        {{0x01, 0x8f}, {0x10, 0x90, 0x01}},               // power status: standby
    };
    int i = 0;
    for (const step& s : steps) {
      hdmi_model_cec_clear_trace();
      hdmi_model_cec_send(s.in);
      dly_tsk(700);   // the longest exchange: a request, the announcement, the name asked and given
      std::vector<frame> f = camera_frames();
      bool ok = s.answer.empty() ? f.empty() : (!f.empty() && f[0] == s.answer);
      g_result[0] |= ok ? 0 : 1 << i;
      i++;
    }
  };
  periph_boot(plugged_body);
  drv_run_ms(11000);
  EXPECT_EQ(g_result[0], 0) << "failed steps (bits)";
  EXPECT_EQ(g_hdmi_cec.status & CEC_POWER_MASK, CEC_POWER_STANDBY);
  EXPECT_EQ(g_hdmi_cec.deck_info, 0x1f);
}

TEST(HdmiCec, PlayWhileStoppedWakesTheTelevisionAndThePlayCommandDiffers) {
  g_then = [] {
    hdmi_model_cec_clear_trace();
    hdmi_model_cec_send({0x01, 0x41, 0x05});   // search forward while stopped
    dly_tsk(400);
    g_result[0] = g_hdmi_cec.deck_info;
    g_result[1] = sent({0x10, 0x04});
    hdmi_model_cec_clear_trace();
    hdmi_model_cec_send({0x01, 0x41, 0x24});   // play forward
    dly_tsk(400);
    g_result[2] = g_hdmi_cec.deck_info;
    g_result[3] = static_cast<int>(camera_frames().size());
    g_result[4] = hdmi_cec_play(0x07);
    g_result[5] = g_hdmi_cec.deck_info;
  };
  periph_boot(plugged_body);
  drv_run_ms(4000);
  EXPECT_EQ(g_result[0], 0x17);
  EXPECT_EQ(g_result[1], 1);
  EXPECT_EQ(g_result[2], 0x11);
  EXPECT_EQ(g_result[3], 0);
  EXPECT_EQ(g_result[4], 0);
  EXPECT_EQ(g_result[5], 0x1d);
}

TEST(HdmiCec, TheTestMenusCommandsReachTheBus) {
  g_then = [] {
    hdmi_model_cec_clear_trace();
    g_result[0] = hdmi_cec_one_touch_play(&g_hdmi_cec);
    g_result[1] = hdmi_cec_osd_test();
    g_result[2] = hdmi_cec_menu(0);
    g_result[3] = hdmi_cec_standby(&g_hdmi_cec);
    g_result[4] = hdmi_cec_deck_control(3);   // standby now: refused
    // An opcode outside the table has no length: nothing is sent.
    uint8_t record[CEC_RECORD_BYTES] = {};
    record[CEC_REC_OPCODE] = 0x99;
    g_result[5] = g_hdmi_cec_dev.send(&g_hdmi_cec_dev, record);
    g_result[6] = hdmi_cec_init();   // a second initialisation is refused
  };
  periph_boot(plugged_body);
  drv_run_ms(4000);
  EXPECT_EQ(g_result[0], 0);
  EXPECT_EQ(g_result[1], 0);
  EXPECT_EQ(g_result[2], 0);
  EXPECT_EQ(g_result[3], 0);
  EXPECT_EQ(g_result[4], -2);
  EXPECT_EQ(g_result[5], -1);
  EXPECT_EQ(g_result[6], -1);
  std::vector<frame> f = camera_frames();
  std::vector<frame> want = {
      {0x10, 0x04},
      {0x1f, 0x82, 0x10, 0x00},
      {0x10, 0x64, 'Q', 'u', 'v', 'o', ' ', 'O', 'S', 'D', ' ', 'T', 'e', 's'},
      {0x10, 0x8e, 0x00},
      {0x1f, 0x36},
  };
  EXPECT_EQ(f, want);
  EXPECT_EQ(hdmi_sink_tv().active_source, 0x1000);
  // The television takes the first operand as the display control, as the standard has it.
  EXPECT_EQ(hdmi_sink_tv().osd_string, "uvo OSD Tes");
  EXPECT_FALSE(hdmi_sink_tv().on);
  EXPECT_TRUE(drv_printed("| Quvo   Test   Menu |"));
  // The engine's timing at a 216 MHz core: the prescaler 128 reference cycles rescaled.
  EXPECT_EQ(hdmi_model_reg(0x514), 1024u);
}

// <Menu Status> goes out as the camera's own logical address: without one (no sink, or every
// recording-device address already taken) the menu is refused, its bit unchanged and nothing sent.
struct no_address_case {
  const char* name;
  bool plugged;
};
void PrintTo(const no_address_case& c, std::ostream* os) { *os << c.name; }
class CecMenuWithoutAddress : public testing::TestWithParam<no_address_case> {};
const no_address_case* g_no_address;

TEST_P(CecMenuWithoutAddress, IsRefusedAndSendsNothing) {
  g_no_address = &GetParam();
  static uint8_t status_before, status_after, own;
  periph_boot([] {
    if (g_no_address->plugged) {
      for (uint8_t a : {1, 2, 9}) hdmi_model_cec_add_device(a, other_device, nullptr);
      plugged_body();
    }
    own = g_hdmi_cec.own_addr;
    hdmi_model_cec_clear_trace();
    status_before = g_hdmi_cec.status;
    g_result[0] = hdmi_cec_menu(0);
    g_result[1] = hdmi_cec_menu(1);
    status_after = g_hdmi_cec.status;
  });
  drv_run_ms(5000);
  EXPECT_EQ(own, CEC_UNREGISTERED);
  EXPECT_EQ(g_result[0], -1);
  EXPECT_EQ(g_result[1], -1);
  EXPECT_EQ(status_after, status_before);
  EXPECT_TRUE(hdmi_model_cec_trace().empty());
  EXPECT_FALSE(drv_printed("| Quvo   Test   Menu |"));
}
INSTANTIATE_TEST_SUITE_P(Cases, CecMenuWithoutAddress,
                         testing::Values(no_address_case{"no_sink", false},
                                         no_address_case{"every_recorder_address_taken", true}),
                         [](const testing::TestParamInfo<no_address_case>& i) { return std::string(i.param.name); });

// "t hdmi" takes only numbers for its numbers: a word that is none (or one outside 32 bits, which a
// bare strtoul would wrap) gets the usage, and nothing goes out on the bus or to the output.
TEST(HdmiCec, TheTestCommandRefusesWordsThatAreNoNumbers) {
  static const std::vector<std::vector<std::string>> LINES = {
      {"hdmi", "mode", "1x"},       {"hdmi", "mode", "-4294967295"}, {"hdmi", "mode", "1", "2z"},
      {"hdmi", "audio", "48000.0"}, {"hdmi", "cec", "play", "5z"},   {"hdmi", "cec", "deck", "0x100000001"},
      {"hdmi", "cec", "menu", ""}};
  static std::vector<int> results;
  static size_t frames;
  g_then = [] {
    hdmi_tcmd_init();
    quvsh_handler t = nullptr;
    for (quvsh_t_cmd* r = quvsh_t_cmd_list(); r && r->magic == QUVSH_T_CMD_MAGIC; r = r->next)
      if (std::string(static_cast<const char*>(r->name)) == "hdmi") t = r->handler;
    hdmi_model_cec_clear_trace();
    for (std::vector<std::string> words : LINES) {
      std::vector<char*> argv;
      for (std::string& w : words) argv.push_back(w.data());
      results.push_back(t ? t(nullptr, static_cast<int>(argv.size()), argv.data()) : 0);
    }
    dly_tsk(1000);
    frames = camera_frames().size();
  };
  periph_boot(plugged_body);
  drv_run_ms(5000);
  EXPECT_EQ(results, std::vector<int>(LINES.size(), -1));
  EXPECT_EQ(frames, 0u);
}

}   // namespace
