// Class 8 "ISO" through the board's USB host at high speed, reading its isochronous IN endpoint every
// microframe: the controller model sends each descriptor in the microframe stamped on it and skips
// the ones whose microframe passed; the driver's frame synchronisation (start-of-frame interrupts,
// the alarm) lets the stream begin, and the class's stop ends the alarm. The bus traffic is judged by
// tshark.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host_shell.h"
#include "kernel.h"
#include "soc/udc.h"
#include "src/usb/usb.h"
#include "usb_camera.h"

namespace {

void start_iso(std::string* out) { *out = usb_class_initialize(8) == 0 ? "started" : "refused"; }

// The cyclic handlers started at a moment, as a list of their ids.
std::string started_cyclics() {
  std::string ids;
  for (ID id = 1; id <= TNUM_CYCID; id++) {
    T_RCYC r{};
    if (ref_cyc(id, &r) == E_OK && (r.cycstat & TCYC_STA)) ids += std::to_string(id) + " ";
  }
  return ids;
}
std::string g_cyclics_before, g_cyclics_streaming;
void start_iso_after_noting_cyclics(std::string* out) {
  g_cyclics_before = started_cyclics();
  start_iso(out);
}
void stop_iso_after_noting_cyclics(std::string* out) {
  g_cyclics_streaming = started_cyclics();
  usb_class_stop();
  *out = "stopped";
}
void note_cyclics(std::string* out) { *out = started_cyclics(); }

uint32_t word_at(const std::vector<uint8_t>& b, size_t i) {
  return uint32_t{b[4 * i]} | uint32_t{b[4 * i + 1]} << 8 | uint32_t{b[4 * i + 2]} << 16 | uint32_t{b[4 * i + 3]} << 24;
}

// Alternate 2: both endpoints carry 128 bytes a microframe. The host reads endpoint 0x83 in every
// microframe and gets the pattern's words 0 to 76799 in order, 128 bytes in each microframe that
// has data (none before the stream starts: a zero-length packet); when the host lets eight
// microframes pass without reading, their packets are gone (skipped as late) and the words go on
// from a later frame's packet, never repeating; an isochronous OUT packet is taken; tshark finds
// no malformed frame among the isochronous URBs.
TEST(UsbIso, ThePatternComesInOrderAMicroframeAtATimeAndMissedFramesAreSkipped) {
  std::string pcap = scratch_dir() + "/usb_iso.pcap";
  usb_host_options ho;
  ho.speed = UDC_BUS_HIGH;
  ho.pcap = pcap;
  usb_host_device dev;
  std::string why;
  ASSERT_TRUE(usb_enumerate_class(start_iso, ho, &dev, &why)) << why;
  EXPECT_EQ(dev.product, "Quvo ISO Class");
  EXPECT_EQ(dev.config.size(), USB_ISO_CONFIG_BYTES);
  ASSERT_EQ(usb_host_control(0x01, 0x0B, 2, 0, nullptr, 0), 0);
  usb_run_ms(1);
  EXPECT_EQ(udc_bus_max_packet(3, true), 128u);
  EXPECT_EQ(udc_bus_max_packet(3, false), 128u);
  const size_t words = 76800, whole = 4 * words;
  std::vector<uint8_t> got, packet(1024);
  size_t other_sizes = 0, empty_before = 0;
  for (int f = 0; f < 16000 && got.size() < whole + 4096; f++) {
    int n = usb_host_iso_in(0x83, packet.data(), 1024);
    ASSERT_GE(n, 0);
    if (n == 0 && got.empty()) empty_before++;
    if (n != 0 && n != 128) other_sizes++;
    got.insert(got.end(), packet.begin(), packet.begin() + n);
  }
  ASSERT_GE(got.size(), whole + 4096) << "the stream within two seconds";
  EXPECT_EQ(other_sizes, 0u);
  EXPECT_GT(empty_before, 8u) << "nothing until the frames are in step";
  size_t out_of_order = 0;
  for (size_t i = 0; i < words + 1024; i++)
    if (word_at(got, i) != i % words) out_of_order++;
  EXPECT_EQ(out_of_order, 0u);
  // Eight microframes unread, then the next packet: its first word follows the last one read by a
  // whole number of packets that went out unseen, at most eight of them.
  uint32_t last = word_at(got, got.size() / 4 - 1);
  usb_run_ms(1);
  int n = 0;
  for (int f = 0; f < 64 && n == 0; f++) n = usb_host_iso_in(0x83, packet.data(), 1024);
  ASSERT_EQ(n, 128);
  uint32_t next = uint32_t{packet[0]} | uint32_t{packet[1]} << 8 | uint32_t{packet[2]} << 16;
  uint32_t lost = (next + words - last - 1) % words;
  EXPECT_GT(lost, 0u);
  EXPECT_LE(lost, 10u * 32);
  EXPECT_EQ(lost % 32, 0u);
  std::vector<uint8_t> out(128, 0x5A);
  EXPECT_EQ(usb_host_iso_out(0x03, out.data(), 128), 128);
  usb_host_close();
  EXPECT_EQ(host_shell("{ tshark -r '" + pcap + "' -Y _ws.malformed 2>/dev/null; }"), "");
  std::string iso = host_shell("{ tshark -r '" + pcap +
                               "' -Y 'usb.transfer_type == 0 && usb.urb_type == 67 && usb.iso.iso_len == 128' "
                               "2>/dev/null | wc -l; }");
  EXPECT_GE(atoi(iso.c_str()), 2400) << iso;
}

// At full speed the bus has 1-ms frames and the host reads the endpoint once a frame: every
// descriptor the driver chains is stamped with a frame of its own, so once the stream runs the frames
// bring their 128 bytes with at most the lead's few empty frames between two chains of 16, and the
// words follow on without a gap (a chain stamped in microframes would be all but its first
// descriptor late, its words lost).
TEST(UsbIso, AtFullSpeedEveryFrameCarriesItsPacket) {
  usb_host_options ho;
  ho.speed = UDC_BUS_FULL;
  usb_host_device dev;
  std::string why;
  ASSERT_TRUE(usb_enumerate_class(start_iso_after_noting_cyclics, ho, &dev, &why)) << why;
  ASSERT_EQ(dev.speed, UDC_BUS_FULL);
  ASSERT_EQ(usb_host_control(0x01, 0x0B, 2, 0, nullptr, 0), 0);
  usb_run_ms(1);
  std::vector<uint8_t> got, packet(1024);
  size_t empty_after = 0, other_sizes = 0;
  for (int f = 0; f < 2000 && got.size() < 128 * 200; f++) {
    int n = usb_host_iso_in(0x83, packet.data(), 1024);
    ASSERT_GE(n, 0);
    if (n == 0 && !got.empty()) empty_after++;
    if (n != 0 && n != 128) other_sizes++;
    got.insert(got.end(), packet.begin(), packet.begin() + n);
  }
  ASSERT_EQ(got.size(), 128u * 200) << "the stream within two seconds";
  EXPECT_LE(empty_after, 200u / 16 * 3) << "frames without their packet once the stream ran";
  EXPECT_EQ(other_sizes, 0u);
  size_t out_of_order = 0;
  for (size_t i = 0; i < got.size() / 4; i++)
    if (word_at(got, i) != i) out_of_order++;
  EXPECT_EQ(out_of_order, 0u);
  // The class's stop ends the frame synchronisation's alarm with it.
  usb_camera_table_fn = stop_iso_after_noting_cyclics;
  ASSERT_TRUE(usb_ask(usb_camera_cmd::table_checks));
  usb_run_ms(700);
  usb_camera_table_fn = note_cyclics;
  ASSERT_TRUE(usb_ask(usb_camera_cmd::table_checks));
  EXPECT_NE(g_cyclics_streaming, g_cyclics_before) << "the alarm ran while the stream did";
  EXPECT_EQ(usb_camera_table, g_cyclics_before) << "no cyclic handler of the class is left running";
  usb_host_close();
}

}   // namespace
