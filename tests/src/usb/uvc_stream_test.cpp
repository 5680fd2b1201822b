// The webcam's UVC video stream as a UVC host receives it: the UVC personality enumerated, a probe and
// commit of MJPEG, alternate 1 of the streaming interface, then the PC-camera stream's pictures on the
// isochronous endpoint 0x83, each cut into payloads behind their headers (the frame ID alternating
// from picture to picture, end-of-frame on each picture's last payload), one payload a microframe at
// most; alternate 0 ends it. The pictures are real JPEGs that djpeg judges; tshark judges the bus.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "fat_image.h"
#include "file_bytes.h"
#include "host_shell.h"
#include "soc/udc.h"
#include "src/usb/usb.h"
#include "usb_camera.h"

namespace {

constexpr uint8_t EP_VIDEO = 0x83, VS_INTERFACE = 1;

// Four 320 x 240 pictures of a test card, each a whole JPEG.
std::vector<std::vector<uint8_t>> test_pictures(const std::string& dir) {
  host_shell("ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=30 -frames:v 4 -q:v 4 '" + dir + "/in%d.jpg' 2>&1");
  std::vector<std::vector<uint8_t>> out;
  for (int i = 1; i <= 4; i++) out.push_back(file_bytes(dir + "/in" + std::to_string(i) + ".jpg"));
  return out;
}

TEST(UvcStream, ThePicturesArriveAsPayloadsFramedByFrameIdAndEndOfFrame) {
  std::string dir = scratch_dir(), pcap = dir + "/uvc_stream.pcap";
  usb_uvc_job& job = usb_uvc_writer_job;
  job = usb_uvc_job{};
  job.pictures = test_pictures(dir);
  ASSERT_EQ(job.pictures.size(), 4u);
  for (const auto& p : job.pictures) ASSERT_GT(p.size(), 2000u);
  usb_host_options ho;
  ho.speed = UDC_BUS_HIGH;
  ho.pcap = pcap;
  usb_host_device dev;
  std::string why;
  ASSERT_TRUE(usb_enumerate_class(usb_start_uvc_with_writer, ho, &dev, &why)) << why;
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
  ASSERT_EQ(usb_host_uvc_read(EP_VIDEO, job.pictures.size(), 2 * SIM_S, &got), 0);
  ASSERT_EQ(usb_host_control(0x01, 0x0B, 0, VS_INTERFACE, nullptr, 0), 0);
  for (int i = 0; i < 200 && !job.done; i++) usb_run_ms(10);
  ASSERT_TRUE(job.done);
  EXPECT_EQ(job.open_result, 0);
  EXPECT_EQ(job.status_while_streaming & UAVC_STATUS_VIDEO_FLOWING, UAVC_STATUS_VIDEO_FLOWING);
  EXPECT_EQ(uavc_get_device_status() & UAVC_STATUS_VIDEO_FLOWING, 0u) << "after the stream's close";
  ASSERT_EQ(got.frames.size(), job.pictures.size());
  EXPECT_EQ(got.bad_headers, 0u);
  EXPECT_EQ(got.unended, 0u);
  EXPECT_LE(got.largest, 512u) << "one payload a microframe";
  for (size_t i = 0; i < got.frames.size(); i++) {
    EXPECT_TRUE(got.frames[i] == job.pictures[i])
        << "picture " << i << ": " << got.frames[i].size() << " of " << job.pictures[i].size() << " bytes";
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
