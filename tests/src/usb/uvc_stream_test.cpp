// The webcam's UVC video stream as a UVC host receives it: the UVC personality enumerated, a probe and
// commit of MJPEG, alternate 1 of the streaming interface, then the PC-camera stream's pictures on the
// isochronous endpoint 0x83, each cut into payloads behind their headers (the frame ID alternating
// from picture to picture, end-of-frame on each picture's last payload), one payload a microframe at
// most; alternate 0 ends it. The pictures are real JPEGs that djpeg judges; tshark judges the bus.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fat_image.h"
#include "file_bytes.h"
#include "host_shell.h"
#include "io.h"
#include "kernel.h"
#include "platform/usb/usbd.h"
#include "soc/udc.h"
#include "src/mw/mw.h"
#include "src/mw/mw_streams.h"
#include "src/system/memmap.h"
#include "src/usb/usb.h"
#include "usb_camera.h"

namespace {

constexpr uint8_t EP_VIDEO = 0x83, VS_INTERFACE = 1;

// What the camera's encoder side hands the stream: the pictures one after the other in DRAM.
struct uvc_job {
  std::vector<std::vector<uint8_t>> pictures;
  std::vector<int> results;
  int open_result = -2;
  uint32_t status_while_streaming = 0;   // the device status after the first picture
  volatile bool done = false;
};
uvc_job g_job;

// The PC-camera stream as the recorder drives it once the host has chosen alternate 1: open, one
// write a picture at the sensor's pace, close when the host has gone back to alternate 0.
void writer_task(VP_INT) {
  static bool initialised = false;
  if (!initialised) initialised = mw_stream_pccam.init() == 0;
  for (int i = 0; i < 500 && (uavc_get_function() != 2 || uavc_video_ready() != 0); i++) dly_tsk(10);
  size_t total = 0;
  for (const auto& p : g_job.pictures) total += p.size();
  void *ring = nullptr, *raw = nullptr;
  mw_stream_ctx_t ctx{};
  if (get_align_buf(&ring, &raw, static_cast<uint32_t>(total), 32, 1) == 0) {
    auto* at = static_cast<uint8_t*>(ring);
    g_job.open_result = mw_stream_pccam.open(&ctx, nullptr, nullptr);
    for (size_t i = 0; g_job.open_result == 0 && i < g_job.pictures.size(); i++) {
      const auto& p = g_job.pictures[i];
      memcpy(at, p.data(), p.size());
      uint32_t words[7] = {2, 0, static_cast<uint32_t>(3000 * i), 0, dram_phys(at), 0, 0};
      mw_stream_pccam.set(&ctx, MW_STREAM_PARAM + 0x02, reinterpret_cast<uintptr_t>(words));
      g_job.results.push_back(mw_stream_pccam.write(&ctx, static_cast<int32_t>(p.size()), at));
      if (i == 0) g_job.status_while_streaming = uavc_get_device_status();
      at += p.size();
      dly_tsk(33);
    }
    for (int i = 0; i < 500 && uavc_get_function() == 2; i++) dly_tsk(10);
    if (g_job.open_result == 0) mw_stream_pccam.close(&ctx);
    rel_align_buf(raw, 1);
  }
  g_job.done = true;
  ext_tsk();
}

void start_uvc(std::string* out) {
  uavc_select_uvc();
  *out = usb_class_initialize(7) == 0 ? "started" : "refused";
  T_CTSK ct{TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(writer_task), 30, 8192, nullptr};
  if (acre_tsk(&ct) <= 0) *out = "no writer task";
}

// Four 320 x 240 pictures of a test card, each a whole JPEG.
std::vector<std::vector<uint8_t>> test_pictures(const std::string& dir) {
  host_shell("ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=30 -frames:v 4 -q:v 4 '" + dir + "/in%d.jpg' 2>&1");
  std::vector<std::vector<uint8_t>> out;
  for (int i = 1; i <= 4; i++) out.push_back(file_bytes(dir + "/in" + std::to_string(i) + ".jpg"));
  return out;
}

TEST(UvcStream, ThePicturesArriveAsPayloadsFramedByFrameIdAndEndOfFrame) {
  std::string dir = scratch_dir(), pcap = dir + "/uvc_stream.pcap";
  g_job = uvc_job{};
  g_job.pictures = test_pictures(dir);
  ASSERT_EQ(g_job.pictures.size(), 4u);
  for (const auto& p : g_job.pictures) ASSERT_GT(p.size(), 2000u);
  usb_host_options ho;
  ho.speed = UDC_BUS_HIGH;
  ho.pcap = pcap;
  usb_host_device dev;
  std::string why;
  ASSERT_TRUE(usb_enumerate_class(start_uvc, ho, &dev, &why)) << why;
  ASSERT_EQ(dev.product, "UVC 1.0 Device");
  // The vendor extension unit through the class's control task: a setting and the longest answer,
  // the gamma curve, over several packets of the control pipe.
  uint8_t quality[4] = {250, 0, 0, 0}, back[4] = {};
  EXPECT_EQ(usb_host_control(0x21, 0x01, 13 << 8, 0xF000, quality, 4), 4);
  EXPECT_EQ(usb_host_control(0xA1, 0x81, 13 << 8, 0xF000, back, 4), 4);
  EXPECT_EQ(back[0], 100) << "quality 250 is 100";
  std::vector<uint8_t> gamma(1540, 0xEE);
  EXPECT_EQ(usb_host_control(0xA1, 0x81, 32 << 8, 0xF000, gamma.data(), 1540), 1540);
  EXPECT_EQ(gamma, std::vector<uint8_t>(1540, 0)) << "the curve as the class start left it";
  uint8_t kept[26] = {};
  ASSERT_EQ(usb_host_uvc_commit(VS_INTERFACE, 1, 1, 333333, kept), 0);
  EXPECT_EQ(kept[3], 1) << "320 x 240";
  ASSERT_EQ(usb_host_control(0x01, 0x0B, 1, VS_INTERFACE, nullptr, 0), 0);
  usb_host_uvc_stream got;
  ASSERT_EQ(usb_host_uvc_read(EP_VIDEO, g_job.pictures.size(), 2 * SIM_S, &got), 0);
  ASSERT_EQ(usb_host_control(0x01, 0x0B, 0, VS_INTERFACE, nullptr, 0), 0);
  for (int i = 0; i < 200 && !g_job.done; i++) usb_run_ms(10);
  ASSERT_TRUE(g_job.done);
  EXPECT_EQ(g_job.open_result, 0);
  EXPECT_EQ(g_job.status_while_streaming & UAVC_STATUS_VIDEO_FLOWING, UAVC_STATUS_VIDEO_FLOWING);
  EXPECT_EQ(uavc_get_device_status() & UAVC_STATUS_VIDEO_FLOWING, 0u) << "after the stream's close";
  ASSERT_EQ(got.frames.size(), g_job.pictures.size());
  EXPECT_EQ(got.bad_headers, 0u);
  EXPECT_EQ(got.unended, 0u);
  EXPECT_LE(got.largest, 512u) << "one payload a microframe";
  for (size_t i = 0; i < got.frames.size(); i++) {
    EXPECT_TRUE(got.frames[i] == g_job.pictures[i])
        << "picture " << i << ": " << got.frames[i].size() << " of " << g_job.pictures[i].size() << " bytes";
    if (i) EXPECT_NE(got.fids[i], got.fids[i - 1]) << "the frame ID toggles";
    std::string f = dir + "/out" + std::to_string(i) + ".jpg";
    std::ofstream(f, std::ios::binary)
        .write(reinterpret_cast<const char*>(got.frames[i].data()), static_cast<std::streamsize>(got.frames[i].size()));
    EXPECT_EQ(host_shell("djpeg -strict -pnm '" + f + "' | head -c 15 | sed -n 2p"), "320 240\n") << f;
  }
  EXPECT_EQ(usb_count_word(0xF1000006u), 1);
  EXPECT_EQ(usb_count_word(0xF1000007u), 1);
  usb_host_close();
  EXPECT_EQ(host_shell("{ tshark -r '" + pcap + "' -Y _ws.malformed 2>/dev/null; }"), "");
  std::string iso = host_shell("{ tshark -r '" + pcap +
                               "' -Y 'usb.transfer_type == 0 && usb.urb_type == 67 && usb.iso.iso_len == 512' "
                               "2>/dev/null | wc -l; }");
  EXPECT_GE(atoi(iso.c_str()), 20) << iso;
}

}   // namespace
