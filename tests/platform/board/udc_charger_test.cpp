// The car charger's cable: VBUS rises as with a host's cable, but no host ever sees the device.
#include <gtest/gtest.h>

#include <string>

#include "board_run.h"
#include "events.h"
#include "soc/intc.h"
#include "soc/udc.h"

namespace {

TEST(UdcCharger, VbusWithoutAHostUntilUnpluggedOrAHostsCable) {
  board_config cfg;
  board_create(cfg);
  std::string error;
  ASSERT_TRUE(board_run_verb("usb_plug", &error)) << error;
  bool host_sees = udc_bus_attached();
  ASSERT_TRUE(board_run_verb("usb_plug charger", &error)) << error;
  EXPECT_TRUE(udc_model_cable());
  EXPECT_TRUE(intc_line_level(UDC_VBUS_IRQ_LINE)) << "VBUS";
  EXPECT_FALSE(udc_bus_attached()) << "no host on the data lines";
  ASSERT_TRUE(board_run_verb("usb_unplug", &error)) << error;
  EXPECT_FALSE(intc_line_level(UDC_VBUS_IRQ_LINE));
  ASSERT_TRUE(board_run_verb("usb_plug", &error)) << error;
  EXPECT_EQ(udc_bus_attached(), host_sees) << "a host's cable again";
  EXPECT_FALSE(board_run_verb("usb_plug hub", &error));
}

}   // namespace
