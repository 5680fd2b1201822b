// "t usb class ..." at a console of the USB tests' camera: the class the command names is the one the
// board's USB host then enumerates; a word it does not know prints the usage and starts nothing;
// "stop" takes the device off the bus.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kernel.h"
#include "src/shell/quvsh.h"
#include "src/usb/usb.h"
#include "usb_camera.h"

namespace {

struct tcmd_row {
  const char* word;
  const char* product;
};
constexpr tcmd_row ROWS[] = {{"uvc", "UVC 1.0 Device"}, {"iso", "Quvo ISO Class"}, {"simple", "Quvo Simple Class"}};
const tcmd_row* g_row = nullptr;

// Runs "t usb class WORD" in the calling task; its status, the printed text in usb_camera_printed.
int t_usb_class(const char* word) { return usb_camera_run_line(std::string("t usb class ") + word); }

void start_by_console(std::string* out) {
  int r = t_usb_class(g_row->word);
  *out = r == 0 && usb_camera_printed.find("started") != std::string::npos
             ? "started"
             : "status " + std::to_string(r) + ": " + usb_camera_printed;
}

std::string g_unknown, g_stop;
int g_unknown_status = 0, g_stop_status = -1;
void unknown_then_stop(std::string* out) {
  g_unknown_status = t_usb_class("mtp");
  g_unknown = usb_camera_printed;
  g_stop_status = t_usb_class("stop");
  g_stop = usb_camera_printed;
  *out = "done";
}

class UsbTcmd : public ::testing::TestWithParam<int> {};

TEST_P(UsbTcmd, TheConsoleStartsTheClassTheHostFinds) {
  g_row = &ROWS[GetParam()];
  usb_host_options ho;
  ho.timeout = 200 * SIM_MS;
  usb_host_device dev;
  std::string why;
  ASSERT_TRUE(usb_enumerate_class(start_by_console, ho, &dev, &why)) << why;
  EXPECT_EQ(dev.product, g_row->product);
  usb_camera_table_fn = unknown_then_stop;
  ASSERT_TRUE(usb_ask(usb_camera_cmd::table_checks));
  EXPECT_EQ(g_unknown_status, -1);
  EXPECT_NE(g_unknown.find("Usage: t usb class"), std::string::npos) << g_unknown;
  EXPECT_EQ(g_stop_status, 0) << g_stop;
  usb_run_ms(50);
  EXPECT_FALSE(usb_host_wait_attach(200 * SIM_MS)) << "the device left the bus";
  usb_host_close();
}

INSTANTIATE_TEST_SUITE_P(Classes, UsbTcmd, ::testing::Range(0, int(std::size(ROWS))),
                         [](const auto& info) { return std::string(ROWS[info.param].word); });

}   // namespace
