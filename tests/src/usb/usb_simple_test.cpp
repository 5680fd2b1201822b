// Class 5 "SIMPLE" as the board's USB host uses it: its identity, a block of 16384 bytes sent
// (0x123) and read back (0xabc) with the responses' opposite commands, a first 0xabc answered with
// nothing, 20000 bytes refused, and vendor control requests echoing through the 256-byte buffer.
// Last, the camera halts under the host.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cpu.h"
#include "src/usb/usb.h"
#include "usb_camera.h"

namespace {

void halt_cpu(std::string*) { cpu_halt("the test halts the camera"); }

void start_simple(std::string* out) { *out = usb_class_initialize(5) == 0 ? "started" : "refused"; }

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
std::vector<uint8_t> command(uint32_t cmd, uint32_t len) {
  std::vector<uint8_t> c(16);
  for (int i = 0; i < 4; i++) {
    c[i] = uint8_t(0x67023a45u >> (8 * i));
    c[4 + i] = uint8_t(cmd >> (8 * i));
    c[8 + i] = uint8_t(len >> (8 * i));
    c[12 + i] = uint8_t(0x98fdc5bau >> (8 * i));
  }
  return c;
}

TEST(UsbSimple, BlocksGoBothWaysVendorRequestsEchoAndAHaltLeavesNoDevice) {
  usb_host_options ho;
  ho.timeout = 200 * SIM_MS;
  usb_host_device dev;
  std::string why;
  ASSERT_TRUE(usb_enumerate_class(start_simple, ho, &dev, &why)) << why;
  EXPECT_EQ(dev.manufacturer, "QUVO");
  EXPECT_EQ(dev.product, "Quvo Simple Class");
  EXPECT_EQ(dev.serial, "123456789ABC");
  EXPECT_EQ(dev.bulk_in, 0x81);
  EXPECT_EQ(dev.bulk_out, 0x01);
  EXPECT_EQ(dev.interface_class, 0xFF);
  std::vector<uint8_t> resp(16), block(16384);
  // Nothing to send yet: no data and no response.
  std::vector<uint8_t> c = command(0xabc, 16384);
  ASSERT_EQ(usb_host_bulk_out(dev.bulk_out, c.data(), 16), 16);
  EXPECT_EQ(usb_host_bulk_in(dev.bulk_in, resp.data(), 16), USB_HOST_TIMEOUT);
  // A block to the camera, answered 0xabc; the same block back, answered 0x123.
  std::string pattern = usb_pattern(16384, 5);
  c = command(0x123, 16384);
  ASSERT_EQ(usb_host_bulk_out(dev.bulk_out, c.data(), 16), 16);
  ASSERT_EQ(usb_host_bulk_out(dev.bulk_out, reinterpret_cast<const uint8_t*>(pattern.data()), 16384), 16384);
  ASSERT_EQ(usb_host_bulk_in(dev.bulk_in, resp.data(), 16), 16);
  EXPECT_EQ(le32(&resp[0]), 0x67023a45u);
  EXPECT_EQ(le32(&resp[4]), 0xabcu);
  EXPECT_EQ(le32(&resp[8]), 16384u);
  EXPECT_EQ(le32(&resp[12]), 0x98fdc5bau);
  c = command(0xabc, 16384);
  ASSERT_EQ(usb_host_bulk_out(dev.bulk_out, c.data(), 16), 16);
  ASSERT_EQ(usb_host_bulk_in(dev.bulk_in, block.data(), 16384), 16384);
  EXPECT_EQ(std::string(block.begin(), block.end()), pattern) << "the block comes back as it went";
  ASSERT_EQ(usb_host_bulk_in(dev.bulk_in, resp.data(), 16), 16);
  EXPECT_EQ(le32(&resp[4]), 0x123u);
  // 20000 bytes are refused: nothing is received, no response comes.
  c = command(0x123, 20000);
  ASSERT_EQ(usb_host_bulk_out(dev.bulk_out, c.data(), 16), 16);
  EXPECT_EQ(usb_host_bulk_in(dev.bulk_in, resp.data(), 16), USB_HOST_TIMEOUT);
  // Vendor requests: 100 bytes in, the same 100 out; a read past the buffer gets its 256 bytes.
  std::string note = usb_pattern(100, 9);
  std::vector<uint8_t> out(note.begin(), note.end()), back(300);
  EXPECT_EQ(usb_host_control(0x40, 0x01, 0, 0, out.data(), 100), 100);
  ASSERT_EQ(usb_host_control(0xC0, 0x02, 0, 0, back.data(), 100), 100);
  EXPECT_EQ(std::string(back.begin(), back.begin() + 100), note);
  EXPECT_EQ(usb_host_control(0xC0, 0x02, 0, 0, back.data(), 300), 256);
  EXPECT_EQ(usb_host_control(0x40, 0x03, 0, 0, nullptr, 0), 0);
  // A halted camera answers nothing and its board's clock stands still, so a NAKed transfer's deadline
  // never comes: every transfer and wait after the halt ends at once with the device gone (the host
  // used to retry for ever), where the running board's NAKed reads above ended at their time-out.
  usb_camera_table_fn = halt_cpu;
  EXPECT_FALSE(usb_ask(usb_camera_cmd::table_checks, 100));
  ASSERT_TRUE(cpu_halted());
  EXPECT_EQ(usb_host_bulk_in(dev.bulk_in, resp.data(), 16), USB_HOST_GONE);
  EXPECT_EQ(usb_host_bulk_out(dev.bulk_out, resp.data(), 16), USB_HOST_GONE);
  EXPECT_EQ(usb_host_control(0xC0, 0x02, 0, 0, back.data(), 100), USB_HOST_GONE);
  EXPECT_EQ(usb_host_iso_in(0x83, back.data(), 64), USB_HOST_GONE);
  usb_host_device again;
  EXPECT_FALSE(usb_host_enumerate(&again, &why));
  usb_host_close();
}

}   // namespace
