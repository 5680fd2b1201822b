// The middleware's USB stream on the bulk IN endpoint, read by the board's USB host: banked writes
// go out in whole banks (a part-filled bank is not sent), direct mode sends each write as it comes,
// and a send the host never takes ends with the class's time-out and its message. The webcam class
// that uses the stream in the camera is not part of this build: a bare vendor class with one bulk
// pair stands in for it, so that the host has the endpoint to read. The same class's bulk OUT endpoint
// shows what the device stack reports of the host's transfers in both receive modes of the driver.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board_prints.h"
#include "drv_harness.h"
#include "host_shell.h"
#include "kernel.h"
#include "platform/usb/usbd.h"
#include "soc/udc.h"
#include "src/mw/mw.h"
#include "src/mw/mw_streams.h"
#include "src/system/memmap.h"
#include "src/usb/usb.h"
#include "usb_camera.h"

namespace {

uint8_t g_device[18] = {18, 1, 0x00, 0x02, 0xff, 0, 0, 64, 0x55, 0x42, 0x99, 0x00, 0, 0, 0, 0, 0, 1};
uint8_t g_config_hs[32] = {9, 2, 32, 0, 1,    1, 0,    0xc0, 50, 9, 4, 0,    0, 2,    0xff, 0,
                           0, 0, 7,  5, 0x81, 2, 0x00, 0x02, 0,  7, 5, 0x01, 2, 0x00, 0x02, 0};
uint8_t g_config_fs[32] = {9, 2, 32, 0, 1,    1, 0,  0xc0, 50, 9, 4, 0,    0, 2,  0xff, 0,
                           0, 0, 7,  5, 0x81, 2, 64, 0,    0,  7, 5, 0x01, 2, 64, 0,    0};
uint8_t g_qualifier[10] = {10, 6, 0x00, 0x02, 0xff, 0, 0, 64, 1, 0};
usbd_desc_set g_set = {g_device, g_config_hs, g_config_fs, g_qualifier, {nullptr, nullptr, nullptr, nullptr}};
// What the camera's writer task does with the stream.
struct writer_job {
  bool direct = false;
  std::string data;
  size_t chunk = 0;
  int results = 0;   // writes that returned their size
  int close_result = -2;
  volatile bool done = false;
};
writer_job g_job;

void writer_task(VP_INT) {
  // The stream starts once the host has configured the device, as a webcam's starts on the host's
  // request.
  for (int i = 0; i < 500 && !usbd_configured(); i++) dly_tsk(10);
  static bool initialised = false;
  if (!initialised) initialised = mw_stream_usb.init() == 0;
  // The data the camera sends lies in its DRAM, as an encoder's output does.
  void *data = nullptr, *raw = nullptr;
  mw_stream_ctx_t ctx{};
  if (get_align_buf(&data, &raw, uint32_t(g_job.data.size()), 32, 1) == 0 &&
      mw_stream_usb.open(&ctx, nullptr, nullptr) == 0) {
    memcpy(data, g_job.data.data(), g_job.data.size());
    if (g_job.direct) mw_stream_usb.set(&ctx, 0, 1);
    for (size_t at = 0; at < g_job.data.size(); at += g_job.chunk) {
      int32_t n = static_cast<int32_t>(std::min(g_job.chunk, g_job.data.size() - at));
      g_job.results += mw_stream_usb.write(&ctx, n, static_cast<uint8_t*>(data) + at) == n;
    }
    g_job.close_result = mw_stream_usb.close(&ctx);
    rel_align_buf(raw, 1);
  }
  g_job.done = true;
  ext_tsk();
}

// Boots, plugs the cable, starts the class and the writer, enumerates and reads up to 'want' bytes
// from the bulk IN endpoint (until the host's reads time out).
std::string host_reads(size_t want, usb_host_device* dev, udc_bus_speed speed = UDC_BUS_HIGH) {
  usb_bare_class_set = &g_set;
  usb_bare_class_task = writer_task;
  EXPECT_TRUE(usb_enumerate_bare_class(dev, speed, 500));
  std::string got;
  std::string buf(8224, '\0');
  while (got.size() < want) {
    int n = usb_host_bulk_in(dev->bulk_in, reinterpret_cast<uint8_t*>(buf.data()), uint32_t(buf.size()));
    if (n <= 0) break;
    got.append(buf.data(), size_t(n));
  }
  for (int i = 0; i < 200 && !g_job.done; i++) usb_run_ms(10);
  usb_host_close();
  return got;
}

bool printed(const std::string& text) {
  for (const board_print_line& l : board_debug_lines())
    if (has(l.text, text)) return true;
  return false;
}

}   // namespace

// Three banks and a part: the host reads exactly the three whole banks, byte for byte.
TEST(UsbStream, BankedWritesGoOutInWholeBanks) {
  g_job = writer_job{};
  g_job.data = usb_pattern(3 * 8224 + 1000, 17);
  g_job.chunk = 3000;
  usb_host_device dev;
  std::string got = host_reads(4 * 8224, &dev);
  EXPECT_TRUE(g_job.done);
  EXPECT_EQ(got.size(), 3u * 8224);
  EXPECT_TRUE(got == g_job.data.substr(0, 3 * 8224)) << "the bytes the host read differ";
  EXPECT_EQ(g_job.results, int((g_job.data.size() + 2999) / 3000));
  EXPECT_EQ(g_job.close_result, 0);
  EXPECT_TRUE(printed("close device"));
}

// Direct mode at full speed: every write goes out whole, as it was given.
TEST(UsbStream, DirectModeSendsEachWrite) {
  g_job = writer_job{};
  g_job.direct = true;
  g_job.data = usb_pattern(5 * 700, 23);
  g_job.chunk = 700;
  usb_host_device dev;
  std::string got = host_reads(g_job.data.size(), &dev, UDC_BUS_FULL);
  EXPECT_EQ(dev.bulk_in_max, 64);
  EXPECT_TRUE(got == g_job.data) << "read " << got.size() << " bytes";
  EXPECT_EQ(g_job.results, 5);
}

// A host that never reads: each bank's send ends after the class's 200 ms with its message, the
// stream goes on and closes.
TEST(UsbStream, ABankTheHostNeverTakesTimesOut) {
  g_job = writer_job{};
  g_job.data = usb_pattern(2 * 8224, 29);
  g_job.chunk = 8224;
  usb_host_device dev;
  host_reads(0, &dev);
  EXPECT_TRUE(g_job.done);
  EXPECT_EQ(g_job.results, 2);
  EXPECT_TRUE(printed("uavc_tx : timeout(1).")) << "no time-out message";
  EXPECT_TRUE(printed("uavc_tx : timeout(2).")) << "no second time-out message";
}

namespace {

// One receive of 16 KB a host transfer: each reported as the stack gave it.
constexpr uint32_t RECV_CALL = 16384;
struct recv_result {
  uint32_t status, actual;
  std::string bytes;
};
std::vector<recv_result> g_received;
volatile size_t g_receives_done;
size_t g_receives_wanted;

void reader_task(VP_INT) {
  for (int i = 0; i < 500 && !usbd_configured(); i++) dly_tsk(10);
  uint8_t* buf = usbd_alloc(RECV_CALL);
  for (size_t i = 0; buf && i < g_receives_wanted; i++) {
    memset(buf, 0xee, RECV_CALL);   // what a stale count would hand on
    usbd_xfer x{USBD_BULK_OUT, buf, RECV_CALL, 0, 0, 0, 0, 0};
    USBRecvWait(&x);
    g_received.push_back({x.status, x.actual, std::string(reinterpret_cast<char*>(buf), x.actual)});
    g_receives_done = i + 1;
  }
  usbd_free(buf);
  ext_tsk();
}

}   // namespace

// Host transfers that end short anywhere inside the device's 16 KB receive (one packet, inside the
// second, whole packets closed by a zero-length packet, deep in the chain) are reported short with
// their own length and bytes, a full one as done; in chunk mode (one descriptor for the whole
// receive) as in the mode of one descriptor a packet.
class UsbRecv : public ::testing::TestWithParam<uint32_t> {};

TEST_P(UsbRecv, AShortHostTransferReportsItsOwnLength) {
  const std::vector<uint32_t> lengths = {100, 700, 1024, RECV_CALL, 5000};
  g_received.clear();
  g_receives_done = 0;
  g_receives_wanted = lengths.size();
  usb_bare_class_set = &g_set;
  usb_bare_class_task = reader_task;
  usb_bare_class_chunk = GetParam();
  usb_host_device dev;
  bool enumerated = usb_enumerate_bare_class(&dev, UDC_BUS_HIGH, 500);
  usb_bare_class_chunk = 0;
  ASSERT_TRUE(enumerated);
  for (size_t i = 0; i < lengths.size(); i++) {
    std::string data = usb_pattern(lengths[i], 31 + uint32_t(i));
    EXPECT_EQ(usb_host_bulk_out(dev.bulk_out, reinterpret_cast<const uint8_t*>(data.data()), lengths[i]),
              int(lengths[i]));
    // A transfer of whole packets shorter than the device asked for ends with a zero-length packet.
    if (lengths[i] % dev.bulk_out_max == 0 && lengths[i] < RECV_CALL) usb_host_bulk_out(dev.bulk_out, nullptr, 0);
    for (int t = 0; t < 100 && g_receives_done <= i; t++) usb_run_ms(5);
    ASSERT_EQ(g_receives_done, i + 1) << lengths[i] << " bytes: the receive never ended";
    const recv_result& r = g_received[i];
    EXPECT_EQ(r.actual, lengths[i]);
    EXPECT_EQ(r.status, lengths[i] < RECV_CALL ? USBD_XFER_SHORT : USBD_XFER_DONE) << lengths[i] << " bytes";
    EXPECT_TRUE(r.bytes == data) << lengths[i] << " bytes: the data differ";
  }
  usb_host_close();
}

INSTANTIATE_TEST_SUITE_P(Modes, UsbRecv, ::testing::Values(0u, 1u), [](const ::testing::TestParamInfo<uint32_t>& i) {
  return std::string(i.param ? "ChunkMode" : "PacketMode");
});
