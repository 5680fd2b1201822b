// Class 8 "ISO" through the board's USB host at high speed, reading its isochronous IN endpoint every
// microframe: the controller model sends each descriptor in the microframe stamped on it and skips
// the ones whose microframe passed; the driver's frame synchronisation (start-of-frame interrupts,
// the alarm) lets the stream begin, and the class's stop ends the alarm. The bus traffic is judged by
// tshark.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board_prints.h"
#include "host_shell.h"
#include "io.h"
#include "kernel.h"
#include "platform/usb/usbd.h"
#include "soc/udc.h"
#include "src/system/memmap.h"
#include "src/usb/udc.h"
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

namespace {

// A bare class in the controller driver's isochronous operating mode (2): one interface with the
// isochronous OUT 0x03 and IN 0x83 of 512 bytes a microframe (the stack's indexes 6 and 7).
#define U16(v) static_cast<uint8_t>((v)&0xFF), static_cast<uint8_t>(((v) >> 8) & 0xFF)
#define BARE_CONFIG \
  9, 2, U16(32), 1, 1, 0, 0xC0, 2, 9, 4, 0, 0, 2, 0xFF, 0, 0, 0, 7, 5, 0x03, 1, U16(512), 1, 7, 5, 0x83, 1, U16(512), 1
uint8_t g_bare_device[18] = {18, 1, U16(0x0200), 0xff, 0, 0, 64, U16(0x4255), U16(0x009a), U16(0), 0, 0, 0, 1};
uint8_t g_bare_hs[32] = {BARE_CONFIG}, g_bare_fs[32] = {BARE_CONFIG};
uint8_t g_bare_qualifier[10] = {10, 6, U16(0x0200), 0xff, 0, 0, 64, 1, 0};
usbd_desc_set g_bare_set = {
    g_bare_device, g_bare_hs, g_bare_fs, g_bare_qualifier, {nullptr, nullptr, nullptr, nullptr}};

// The class's task: once configured and asked, the driver's frame synchronisation (its alarm set up,
// then the wait for the frame), then one isochronous OUT receive of up to 512 bytes.
struct sync_job {
  volatile bool go = false, armed = false, done = false;
  uint64_t setup_ms = 0, frame_ms = 0;
  uint32_t status = 0, actual = 0;
  std::vector<uint8_t> got;
};
sync_job* g_sync = new sync_job;

void sync_task(VP_INT) {
  while (!g_sync->go || !usbd_configured()) dly_tsk(1);
  g_sync->setup_ms = sim_now() / SIM_MS;
  udc_iso_sync_setup();
  udc_iso_wait_frame();
  g_sync->frame_ms = sim_now() / SIM_MS;
  void *buf = nullptr, *raw = nullptr;
  if (get_align_buf(&buf, &raw, 512, 32, 1) != 0) ext_tsk();   // the controller's DMA writes DRAM
  usbd_xfer x{};
  x.ep = 6;
  x.buf = static_cast<uint8_t*>(buf);
  x.len = 512;
  x.wait_tmo = 1;
  x.tmo = 2000;
  g_sync->armed = true;
  USBRecvWait(&x);
  g_sync->status = x.status;
  g_sync->actual = x.actual;
  g_sync->got.assign(x.buf, x.buf + (x.actual <= 512 ? x.actual : 0));
  rel_align_buf(raw, 1);
  g_sync->done = true;
  ext_tsk();
}

size_t sync_lines() {
  size_t n = 0;
  for (const board_print_line& l : board_debug_lines()) n += l.text == "sync, carry = 0";
  return n;
}

}   // namespace

// Operating mode 2's frame synchronisation and isochronous OUT. From a bus reset the driver takes
// the start-of-frame interrupts: the frames are in step when one follows the frame and microframe
// the last one saved; the first such frame takes the carry (0), the next one that finds it equal is
// the sync, which masks the interrupt. udc_iso_sof_check, asked in every microframe from the reset,
// makes the same comparison: 0 until the sync, 1 in the microframe of it, 0 after (no interrupt saves
// a frame any more). udc_iso_wait_frame returns at the synchronisation alarm's first round (300 ms
// after its set-up) once the carry is 0; then an isochronous OUT receive takes the host's packet.
TEST(UsbIsoSync, TheFramesComeInStepTheFrameWaitEndsAtTheAlarmAndOutReceives) {
  *g_sync = sync_job{};
  ASSERT_TRUE(usb_boot(""));
  usb_host_options ho;
  ho.speed = UDC_BUS_HIGH;
  usb_host_open(ho);
  udc_model_set_cable(true);
  usb_run_ms(700);
  usb_bare_class_set = &g_bare_set;
  usb_bare_class_task = sync_task;
  usb_bare_class_mode = 2;
  usb_camera_table_fn = usb_start_bare_class;
  bool started = usb_ask(usb_camera_cmd::table_checks) && usb_camera_table == "started";
  usb_bare_class_mode = 0;
  ASSERT_TRUE(started) << usb_camera_table;
  ASSERT_TRUE(usb_host_wait_attach(2 * SIM_S));
  ASSERT_EQ(udc_bus_reset(UDC_BUS_HIGH), UDC_BUS_HIGH);
  std::vector<int> answers;
  int sync_at = -1;
  for (int f = 0; f < 64; f++) {
    usb_host_next_frame();
    answers.push_back(udc_iso_sof_check());
    if (sync_at < 0 && sync_lines() > 0) sync_at = f;
  }
  ASSERT_GE(sync_at, 8) << "the sync comes once a frame has wrapped into the next, twice";
  ASSERT_LT(sync_at, 48);
  for (int f = 0; f < static_cast<int>(answers.size()); f++)
    EXPECT_EQ(answers[f], f == sync_at ? 1 : 0) << "microframe " << f;
  usb_host_device dev;
  std::string why;
  ASSERT_TRUE(usb_host_enumerate(&dev, &why)) << why;
  g_sync->go = true;
  for (int i = 0; i < 1000 && !g_sync->armed; i++) usb_run_ms(1);
  ASSERT_TRUE(g_sync->armed);
  EXPECT_GE(g_sync->frame_ms, g_sync->setup_ms + 300) << "the frame wait ends at the alarm";
  EXPECT_LT(g_sync->frame_ms, g_sync->setup_ms + 310);
  usb_run_ms(2);
  std::string sent = usb_pattern(200, 21);
  EXPECT_EQ(usb_host_iso_out(0x03, reinterpret_cast<const uint8_t*>(sent.data()), 200), 200);
  for (int i = 0; i < 100 && !g_sync->done; i++) usb_run_ms(1);
  ASSERT_TRUE(g_sync->done);
  EXPECT_EQ(g_sync->actual, 200u);
  EXPECT_EQ(std::string(g_sync->got.begin(), g_sync->got.end()), sent) << "the host's packet, byte for byte";
  usb_host_close();
}
