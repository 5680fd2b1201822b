// The video and audio class's personalities as the board's USB host enumerates them at both speeds:
// identity, configuration totals and the video class headers' sums (the descriptor walk), the
// WebCam's bulk pair; on the UVC personality the probe's answers, a probe, a commit and a unit
// control set through control transfers with their data stages, and SET_INTERFACE's start and stop
// words; the class driver's stop entry, which ends the class's tasks in the IP camera alone. The bus
// traffic is judged by tshark.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "board_prints.h"
#include "host_shell.h"
#include "soc/udc.h"
#include "src/usb/usb.h"
#include "src/usb/uvc_probe.h"
#include "src/usb/uvc_units.h"
#include "usb_camera.h"

namespace {

struct personality_case {
  const char* name;
  void (*select)();
  const char *product, *serial;
  uint16_t release;
  uint8_t power, device_class;
  uint16_t total_hs, total_fs;
  uint8_t interfaces = 2;
};
const personality_case CASES[] = {
    {"Uvc", uavc_select_uvc, "UVC 1.0 Device", "0776", 0x0200, 0xFA, 0xEF, 266, 266},
    {"Uac", uavc_select_uac, "UAC 1.0 Device", "0221", 0x0200, 0xFA, 0xEF, 116, 116},
    {"WebCam", uavc_select_webcam, "WebCam", "20080811", 0x0000, 0x32, 0x00, 41, 41},
    {"PcCamera", uavc_select_pccam, "PC Camera", "123456789", 0x0000, 0x32, 0xFF, 171, 169},
    {"IpCamera", uavc_select_ipcam, "IP Camera", "123456789", 0x0000, 0x32, 0x00, 46, 46, 1},
};

const personality_case* g_case = nullptr;
void start_class(std::string* out) {
  g_case->select();
  *out = usb_class_initialize(7) == 0 ? "started" : "refused";
}

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return uint32_t{le16(p)} | uint32_t{le16(p + 2)} << 16; }

// The debug lines so far that read 'text'.
size_t times_printed(const std::string& text) {
  size_t n = 0;
  for (const board_print_line& l : board_debug_lines()) n += l.text == text;
  return n;
}

// The offset of the n-th class-specific interface descriptor of the subtype (0: none).
size_t cs_interface(const std::vector<uint8_t>& cfg, uint8_t subtype, int n) {
  for (size_t at = 0; at + 3 <= cfg.size() && cfg[at]; at += cfg[at])
    if (cfg[at + 1] == 0x24 && cfg[at + 2] == subtype && n-- == 0) return at;
  return 0;
}

class UavcPersonality : public ::testing::TestWithParam<std::tuple<int, udc_bus_speed>> {};

TEST_P(UavcPersonality, EnumeratesWithItsIdentityAndLengths) {
  const personality_case& c = CASES[std::get<0>(GetParam())];
  udc_bus_speed speed = std::get<1>(GetParam());
  bool high = speed == UDC_BUS_HIGH;
  g_case = &c;
  std::string pcap = scratch_dir() + "/uavc_" + c.name + ".pcap";
  usb_host_options ho;
  ho.speed = speed;
  ho.pcap = pcap;
  usb_host_device dev;
  std::string why;
  ASSERT_TRUE(usb_enumerate_class(start_class, ho, &dev, &why)) << why;
  EXPECT_EQ(dev.speed, speed);
  EXPECT_EQ(dev.manufacturer, "Quvorette");
  EXPECT_EQ(dev.product, c.product);
  EXPECT_EQ(dev.serial, c.serial);
  ASSERT_EQ(dev.device.size(), 18u);
  EXPECT_EQ(dev.device[4], c.device_class);
  EXPECT_EQ(le16(&dev.device[8]), USB_VENDOR_ID);
  EXPECT_EQ(le16(&dev.device[12]), c.release);
  const std::vector<uint8_t>& cfg = dev.config;
  ASSERT_GE(cfg.size(), 9u);
  EXPECT_EQ(le16(&cfg[2]), high ? c.total_hs : c.total_fs);
  EXPECT_EQ(cfg.size(), le16(&cfg[2]));
  EXPECT_EQ(cfg[4], c.interfaces);
  EXPECT_EQ(uavc_is_ipcam(), std::string(c.name) == "IpCamera");
  EXPECT_EQ(cfg[5], 1);
  EXPECT_EQ(cfg[7], 0x80);
  EXPECT_EQ(cfg[8], c.power);
  std::string name = c.name;
  if (name == "Uvc") {
    size_t vc = cs_interface(cfg, 1, 0), vs = cs_interface(cfg, 1, 1);
    ASSERT_GT(vc, 0u);
    ASSERT_GT(vs, 0u);
    EXPECT_EQ(le16(&cfg[vc + 5]), 78) << "the video-control header's total";
    EXPECT_EQ(le16(&cfg[vs + 4]), 125) << "the video-streaming input header's total";
    EXPECT_EQ(cfg[vs + 3], 1) << "formats: motion JPEG alone at both speeds";
    for (size_t at = vs; at + 3 <= cfg.size() && cfg[at]; at += cfg[at])
      EXPECT_FALSE(cfg[at + 1] == 0x24 && cfg[at + 2] == 4) << "no uncompressed format at " << at;
    // The probe's default and current answers through the control pipe.
    uint8_t probe[26] = {};
    ASSERT_EQ(usb_host_control(0xA1, 0x87, 0x0100, 0x0001, probe, 26), 26);
    EXPECT_EQ(le32(probe + 22), 192u) << "GET_DEF's payload size";
    ASSERT_EQ(usb_host_control(0xA1, 0x81, 0x0100, 0x0001, probe, 26), 26);
    EXPECT_EQ(le32(probe + 22), 512u) << "GET_CUR's payload size";
    // SETs with their data stage reach the handlers: a probe asking quality 7000 (taken as 50), a
    // commit of MJPEG 640 x 480 at 666666 (15 a second), the processing unit's brightness -10.
    probe[12] = uint8_t(7000 & 0xFF), probe[13] = uint8_t(7000 >> 8);
    EXPECT_EQ(usb_host_control(0x21, 0x01, 0x0100, 0x0001, probe, 26), 26);
    uint8_t commit[26];
    memcpy(commit, probe, 26);
    commit[2] = 1, commit[3] = 2;
    for (int i = 0; i < 4; i++) commit[4 + i] = uint8_t(666666 >> (8 * i));
    EXPECT_EQ(usb_host_control(0x21, 0x01, 0x0200, 0x0001, commit, 26), 26);
    uint8_t minus10[2] = {0xF6, 0xFF};
    EXPECT_EQ(usb_host_control(0x21, 0x01, 0x0200, 0x0500, minus10, 2), 2);
    usb_run_ms(20);
    ASSERT_TRUE(usb_ask(usb_camera_cmd::none));
    EXPECT_EQ(uavc_get_mjpeg_quality(), 50u);
    EXPECT_EQ(uavc_get_frame_rate(), 15u);
    EXPECT_EQ(uvc_committed_format(), 1);
    EXPECT_EQ(uavc_get_encode_size(), 0) << "640 x 480";
    EXPECT_EQ(uavc_image_settings().brightness, 0xFFF6u);
    EXPECT_EQ(usb_count_word(0xF100001Fu), 1) << "the quality changed";
    EXPECT_EQ(usb_count_word(0xF1000003u), 1) << "the encoding changed";
    EXPECT_EQ(usb_count_word(0xF100000Eu), 1) << "the brightness changed";
    uint8_t back[2] = {};
    ASSERT_EQ(usb_host_control(0xA1, 0x81, 0x0200, 0x0500, back, 2), 2);
    EXPECT_EQ(le16(back), 0xFFF6);
    // An input-terminal control the camera does not have is stalled.
    uint8_t two[2] = {};
    EXPECT_EQ(usb_host_control(0xA1, 0x81, 0x0200, 0x0100, two, 2), USB_HOST_STALL);
    // Each request went to the task of the entity it addresses, one task each: the input terminal's
    // and the interfaces' tasks say so. Entity 0x02 is an interface's (the probe answered); 0x0B the
    // UVC extension unit's (its default length); a vendor request gets the status stage alone.
    for (const char* text :
         {"Start to run UVC it control task", "Start to run UVC pu control task", "Start to run xu control task",
          "Start to run UVC oc control task", "Start to run UVC xu control task", "Start to run UAC FU control task"})
      EXPECT_EQ(times_printed(text), 1u) << text;
    const char *IT = "Received UVC IT mailbox message", *OC = "Received UVC OC mailbox message";
    EXPECT_EQ(times_printed(IT), 1u);
    const size_t oc = times_printed(OC);
    EXPECT_EQ(oc, 4u) << "GET_DEF, GET_CUR, the probe and the commit";
    ASSERT_EQ(usb_host_control(0xA1, 0x81, 0x0100, 0x0201, probe, 26), 26);
    EXPECT_EQ(le32(probe + 22), 512u);
    EXPECT_EQ(times_printed(OC), oc + 1);
    ASSERT_EQ(usb_host_control(0xA1, 0x85, 0x0A00, 0x0B00, two, 2), 2);
    EXPECT_EQ(le16(two), 10);
    EXPECT_EQ(usb_host_control(0x40, 0x01, 0, 0, nullptr, 0), 0);
    EXPECT_EQ(times_printed(OC), oc + 1);
    EXPECT_EQ(times_printed(IT), 1u);
    // The video-control interface's status endpoint (0x89) has no endpoint of the controller's behind
    // it: the controller NAKs the host's IN tokens, which time out, the device still there.
    usb_host_set_timeout(20 * SIM_MS);
    EXPECT_EQ(usb_host_bulk_in(0x89, two, 2), USB_HOST_TIMEOUT);
    EXPECT_EQ(usb_host_control(0xA1, 0x81, 0x0200, 0x0500, back, 2), 2);
    // Streaming starts with alternate 1 and stops with alternate 0; the PC-camera stream's state
    // follows: the video function with the committed MJPEG at its 15 a second and the video pipe
    // taking data, then none.
    EXPECT_EQ(uavc_video_ready(), 1);
    EXPECT_EQ(usb_host_control(0x01, 0x0B, 1, 1, nullptr, 0), 0);
    usb_run_ms(20);
    EXPECT_EQ(uavc_get_stream_mode(), 2);
    EXPECT_EQ(uavc_get_function(), 2);
    EXPECT_EQ(uavc_get_video_format(), UAVC_STREAM_MJPEG);
    EXPECT_EQ(uavc_get_host_state(), 15u);
    EXPECT_EQ(uavc_video_ready(), 0);
    EXPECT_EQ(usb_host_control(0x01, 0x0B, 0, 1, nullptr, 0), 0);
    usb_run_ms(20);
    EXPECT_EQ(usb_count_word(0xF1000006u), 1);
    EXPECT_EQ(usb_count_word(0xF1000007u), 1);
    EXPECT_EQ(uavc_get_stream_mode(), 0);
    EXPECT_EQ(uavc_get_function(), 0);
    EXPECT_EQ(uavc_video_ready(), 1);
  }
  if (name == "Uac") {
    size_t ac = cs_interface(cfg, 1, 0);
    ASSERT_GT(ac, 0u);
    EXPECT_EQ(le16(&cfg[ac + 5]), 38) << "the audio-control header's total";
  }
  if (name == "WebCam") {
    EXPECT_EQ(dev.bulk_in, 0x81);
    EXPECT_EQ(dev.bulk_in_max, high ? 512 : 64);
    EXPECT_EQ(dev.interface_class, 0xFF);
    EXPECT_EQ(dev.interface_protocol, high ? 0xFF : 0x00);
  }
  ASSERT_TRUE(usb_ask(usb_camera_cmd::none));
  EXPECT_EQ(usb_count_word(0xF1000041u), 1) << "the class driver started";
  // The stack's class stop ends the class's tasks in the IP camera alone: started again, only it makes
  // its unit tasks anew.
  const bool ip = name == "IpCamera";
  const std::string word = name == "PcCamera" ? "pccam"
                           : ip               ? "ipcam"
                           : name == "WebCam" ? "webcam"
                           : name == "Uvc"    ? "uvc"
                                              : "uac";
  usb_camera_line = "t usb class " + word;
  ASSERT_TRUE(usb_ask(usb_camera_cmd::console));
  EXPECT_EQ(times_printed("uavc_task_terminate(): terminate all tasks."), ip ? 1u : 0u);
  EXPECT_EQ(times_printed("[UAVC] uavc_task_terminate(): don't terminate all tasks in PCCAM mode."), ip ? 0u : 1u);
  EXPECT_EQ(times_printed("Start to run UVC it control task"), ip ? 2u : 1u);
  usb_host_close();
  // One reading of the capture (a start of tshark costs a third of a processor second): each packet that
  // is malformed or a configuration descriptor, with tshark's malformed mark (any) and its total.
  std::string rows = host_shell("{ tshark -r '" + pcap +
                                "' -Y '_ws.malformed || usb.bDescriptorType == 2' -T fields -e _ws.malformed "
                                "-e usb.wTotalLength 2>/dev/null; }");
  std::string malformed, totals;
  for (size_t at = 0; at < rows.size();) {
    size_t end = rows.find('\n', at);
    std::string row = rows.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? rows.size() : end + 1;
    size_t tab = row.find('\t');
    if (tab != 0) malformed += row + "\n";
    if (tab != std::string::npos) totals += row.substr(tab + 1) + "\n";
  }
  EXPECT_EQ(malformed, "");
  EXPECT_NE(totals.find(std::to_string(high ? c.total_hs : c.total_fs)), std::string::npos) << totals;
}

INSTANTIATE_TEST_SUITE_P(Personalities, UavcPersonality,
                         ::testing::Combine(::testing::Range(0, int(std::size(CASES))),
                                            ::testing::Values(UDC_BUS_HIGH, UDC_BUS_FULL)),
                         [](const auto& info) {
                           return std::string(CASES[std::get<0>(info.param)].name) +
                                  (std::get<1>(info.param) == UDC_BUS_HIGH ? "High" : "Full");
                         });

// The walk of a webcam configuration: a total other than the given length, or a zero bLength,
// leaves the configuration as it was.
TEST(UavcLengths, AConfigurationThatDoesNotAddUpIsLeftAsItWas) {
  // configuration, a VC header, one unit, a zero-length tail
  std::vector<uint8_t> cfg = {9, 2, 0, 0, 1, 1, 0, 0x80, 0xFA, 13, 0x24, 1, 0, 1,  0, 0,
                              0, 0, 0, 0, 1, 1, 9, 0x24, 3,    3,  1,    1, 0, 10, 0};
  std::vector<uint8_t> before = cfg;
  EXPECT_EQ(usb_uvc_fix_lengths(cfg.data(), static_cast<uint32_t>(cfg.size() - 1)), -1) << "runs past the length";
  EXPECT_EQ(cfg, before);
  std::vector<uint8_t> zero = cfg;
  zero.push_back(0);
  zero.push_back(0);
  before = zero;
  EXPECT_EQ(usb_uvc_fix_lengths(zero.data(), static_cast<uint32_t>(zero.size())), -1) << "a zero bLength";
  EXPECT_EQ(zero, before);
  EXPECT_EQ(usb_uvc_fix_lengths(cfg.data(), static_cast<uint32_t>(cfg.size())), 0);
  EXPECT_EQ(le16(&cfg[2]), cfg.size());
  EXPECT_EQ(le16(&cfg[9 + 5]), 22) << "the header and the terminal";
}

}   // namespace
