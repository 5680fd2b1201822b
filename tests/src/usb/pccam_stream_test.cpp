// The middleware's PC-camera stream through the device stack, read by the board's USB host: plain
// bulk frames on the video and audio endpoints (a frame that wraps at its ring's end arrives whole),
// the audio replicator's refusals, the MJPEG frame-rate drop down to the host's rate, the frames a
// pipe that is not ready does not take, and the stop request after six failed sends. A bare vendor
// class with the bulk IN endpoints stands in for the webcam class (whose bulk personality streams
// only once the webcam application says so), and the test sets the streaming state the class's
// request handling would record. The UVC personality's stream has a test of its own (uvc_stream_test).
// Last, the controller driver's operating mode 1 (the webcam personality's): a send armed right after
// the last one waits for the host's next IN token.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board_prints.h"
#include "drv_harness.h"
#include "host_shell.h"
#include "io.h"
#include "kernel.h"
#include "platform/usb/usbd.h"
#include "soc/udc.h"
#include "src/mw/mw.h"
#include "src/mw/mw_streams.h"
#include "src/system/memmap.h"
#include "src/usb/uavc_xu.h"
#include "src/usb/udc.h"
#include "src/usb/usb.h"
#include "usb_camera.h"

namespace {

// Endpoint addresses of the stack's indexes 3 (video) and 5 (audio).
constexpr uint8_t EP_VIDEO = 0x81, EP_AUDIO = 0x82;

uint8_t g_device[18] = {18, 1, 0x00, 0x02, 0xff, 0, 0, 64, 0x55, 0x42, 0x9a, 0x00, 0, 0, 0, 0, 0, 1};
uint8_t g_config_hs[46] = {9, 2, 46,   0, 1,    1,    0,    0xc0, 50, 9,    4, 0,    0,    4,    0xff, 0,
                           0, 0, 7,    5, 0x81, 2,    0x00, 0x02, 0,  7,    5, 0x82, 2,    0x00, 0x02, 0,
                           7, 5, 0x83, 2, 0x00, 0x02, 0,    7,    5,  0x01, 2, 0x00, 0x02, 0};
uint8_t g_config_fs[46] = {9, 2, 46, 0, 1,    1, 0,  0xc0, 50, 9, 4, 0,    0, 4,  0xff, 0, 0, 0, 7,    5, 0x81, 2, 64,
                           0, 0, 7,  5, 0x82, 2, 64, 0,    0,  7, 5, 0x83, 2, 64, 0,    0, 7, 5, 0x01, 2, 64,   0, 0};
uint8_t g_qualifier[10] = {10, 6, 0x00, 0x02, 0xff, 0, 0, 64, 1, 0};
usbd_desc_set g_set = {g_device, g_config_hs, g_config_fs, g_qualifier, {nullptr, nullptr, nullptr, nullptr}};
constexpr uint32_t RING = 16384;

struct frame_job {
  uint32_t kind;     // 0 audio, 2 video
  uint32_t offset;   // where the frame starts in the ring
  uint32_t size;
};

// What the camera's encoder side does with the stream: one ring in DRAM, frames taken from it.
struct pccam_job {
  uavc_stream_state state{0, 0, 30};
  bool video_off = false;   // the class's video control word with its off bit
  std::vector<frame_job> frames;
  std::string ring;   // the ring's bytes
  std::vector<int> results;
  int open_result = -2, close_result = -2;
  volatile bool done = false;
};
pccam_job g_job;

void writer_task(VP_INT) {
  for (int i = 0; i < 500 && !usbd_configured(); i++) dly_tsk(10);
  static bool initialised = false;
  if (!initialised) initialised = mw_stream_pccam.init() == 0;
  uavc_set_stream_state(g_job.state);
  uavc_video_switch(g_job.video_off ? 0 : 1);
  uavc_audio_switch(1);
  void *ring = nullptr, *raw = nullptr;
  mw_stream_ctx_t ctx{};
  if (get_align_buf(&ring, &raw, RING, 32, 1) == 0) {
    memcpy(ring, g_job.ring.data(), RING);
    auto* base = static_cast<uint8_t*>(ring);
    g_job.open_result = mw_stream_pccam.open(&ctx, nullptr, nullptr);
    if (g_job.open_result == 0) {
      for (const frame_job& f : g_job.frames) {
        uint32_t words[7] = {f.kind, 0, 3003, 0, dram_phys(base + f.offset), dram_phys(base), dram_phys(base + RING)};
        mw_stream_pccam.set(&ctx, MW_STREAM_PARAM + 0x02, reinterpret_cast<uintptr_t>(words));
        g_job.results.push_back(mw_stream_pccam.write(&ctx, static_cast<int32_t>(f.size), base + f.offset));
      }
      g_job.close_result = mw_stream_pccam.close(&ctx);
    }
    rel_align_buf(raw, 1);
  }
  g_job.done = true;
  ext_tsk();
}

// Boots, starts the class and the writer, enumerates and reads what arrives on one endpoint until the
// host's reads time out (nothing read at all when 'ep' is 0).
std::string host_reads(uint8_t ep) {
  usb_bare_class_set = &g_set;
  usb_bare_class_task = writer_task;
  usb_host_device dev;
  EXPECT_TRUE(usb_enumerate_bare_class(&dev, UDC_BUS_HIGH, 300));
  std::string got;
  std::string buf(65536, '\0');
  while (ep) {
    int n = usb_host_bulk_in(ep, reinterpret_cast<uint8_t*>(buf.data()), uint32_t(buf.size()));
    if (n <= 0) break;
    got.append(buf.data(), size_t(n));
  }
  for (int i = 0; i < 300 && !g_job.done; i++) usb_run_ms(10);
  usb_host_close();
  return got;
}

// The bytes of a frame of the ring, taken across its end.
std::string frame_bytes(const frame_job& f) {
  std::string out;
  for (uint32_t i = 0; i < f.size; i++) out += g_job.ring[(f.offset + i) % RING];
  return out;
}

bool printed(const std::string& text) {
  for (const board_print_line& l : board_debug_lines())
    if (has(l.text, text)) return true;
  return false;
}

void new_job(int function, int format, uint32_t host_rate) {
  g_job = pccam_job{};
  g_job.state = {function, format, host_rate};
  g_job.ring = usb_pattern(RING, 41);
}

}   // namespace

// Plain bulk frames: video on its endpoint in order, the one that wraps at the ring's end whole.
TEST(PcCamStream, VideoFramesGoOutWholeOnTheBulkEndpointAlsoAcrossTheRingsEnd) {
  new_job(0, 0, 30);
  g_job.frames = {{2, 0, 3000}, {2, 3000, 5000}, {2, RING - 700, 2100}, {2, 1400, 500}};
  std::string got = host_reads(EP_VIDEO);
  ASSERT_TRUE(g_job.done);
  EXPECT_EQ(g_job.open_result, 0);
  std::string want;
  for (const frame_job& f : g_job.frames) want += frame_bytes(f);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the bytes the host read differ";
  EXPECT_EQ(g_job.results, (std::vector<int>{3000, 5000, 2100, 500}));
  EXPECT_EQ(g_job.close_result, 0);
  EXPECT_EQ(uavc_get_device_status() & UAVC_STATUS_VIDEO_FLOWING, 0u) << "streaming left set after the close";
}

// Audio frames in the plain function go to the audio endpoint.
TEST(PcCamStream, AudioFramesGoToTheAudioEndpoint) {
  new_job(0, 0, 30);
  g_job.frames = {{0, 100, 1024}, {0, 1124, 600}};
  std::string got = host_reads(EP_AUDIO);
  ASSERT_TRUE(g_job.done);
  EXPECT_TRUE(got == frame_bytes(g_job.frames[0]) + frame_bytes(g_job.frames[1])) << got.size();
}

// The audio function refuses a video frame and a frame larger than an eighth of the send buffer, each
// with its warning, sends nothing for them and still accounts the whole frame. (Its sends themselves go
// on the isochronous IN pipe, which the controller sets up only in its isochronous mode, not in the bare
// class's.)
TEST(PcCamStream, TheAudioReplicatorRefusesVideoAndOversizedFrames) {
  new_job(3, 0, 30);
  g_job.frames = {{2, 2000, 300}, {0, 3000, 0x19000 / 8 + 1}};
  EXPECT_EQ(host_reads(EP_VIDEO), "");
  ASSERT_TRUE(g_job.done);
  EXPECT_EQ(g_job.results, (std::vector<int>{300, 0x19000 / 8 + 1}));
  EXPECT_TRUE(printed("[Warning] Usb Audio Class only transmit Audio frame."));
  EXPECT_TRUE(printed("[Warning] size(12801) > 12800, drop it."));
  EXPECT_FALSE(printed("uavc_tx : timeout")) << "a refused frame was sent";
}

// MJPEG at a host rate of 15 of 30: every other frame goes.
TEST(PcCamStream, MjpegFramesAreDroppedToTheHostsRate) {
  new_job(0, 2, 15);
  for (uint32_t i = 0; i < 6; i++) g_job.frames.push_back({2, i * 1000, 700});
  std::string got = host_reads(EP_VIDEO);
  ASSERT_TRUE(g_job.done);
  std::string want;
  for (size_t i = 0; i < g_job.frames.size(); i += 2) want += frame_bytes(g_job.frames[i]);
  EXPECT_TRUE(got == want) << "read " << got.size() << " of " << want.size();
  EXPECT_TRUE(printed("pccam_stream(): MJPEG default fr = 30, MJPEG current fr = 15."));
}

TEST(PcCamStream, APipeThatIsNotReadyTakesNothing) {
  new_job(0, 0, 30);
  g_job.video_off = true;
  g_job.frames = {{2, 0, 700}, {2, 700, 700}};
  EXPECT_EQ(host_reads(EP_VIDEO), "");
  EXPECT_EQ(g_job.results, (std::vector<int>{700, 700}));
}

// A host that never reads: each send fails after the stream's 40 ms, and the sixth failure asks the
// application to stop the encoding (0xF1000007), once per six.
TEST(PcCamStream, SixFailedSendsAskTheApplicationToStopEncoding) {
  new_job(0, 0, 30);
  for (uint32_t i = 0; i < 7; i++) g_job.frames.push_back({2, i * 600, 600});
  host_reads(0);
  ASSERT_TRUE(g_job.done);
  EXPECT_EQ(g_job.results, std::vector<int>(7, -1));
  EXPECT_TRUE(printed("pccam_str_write(): tx fail count reach 6 * N, stop encode."));
  EXPECT_EQ(usb_count_word(0xF1000007), 1);
}

namespace {

// Two sends on the video endpoint in the driver's operating mode 1 (the webcam personality's): each
// one's status and the board's millisecond when it returned.
struct deferred_job {
  std::string first = usb_pattern(1000, 7), second = usb_pattern(700, 9);
  uint32_t status[2] = {0, 0};
  uint64_t returned_ms[2] = {0, 0};
  volatile bool done = false;
};
deferred_job* g_deferred = new deferred_job;

void deferred_writer(VP_INT) {
  for (int i = 0; i < 500 && !usbd_configured(); i++) dly_tsk(10);
  const std::string* data[2] = {&g_deferred->first, &g_deferred->second};
  void *buf = nullptr, *raw = nullptr;
  if (get_align_buf(&buf, &raw, 1024, 32, 1) != 0) ext_tsk();   // the controller's DMA reads DRAM
  for (int i = 0; i < 2; i++) {
    memcpy(buf, data[i]->data(), data[i]->size());
    usbd_xfer x{3, static_cast<uint8_t*>(buf), static_cast<uint32_t>(data[i]->size()), 0, 1, 2000, 0, 0};
    USBSendWait(&x);
    g_deferred->status[i] = x.status;
    g_deferred->returned_ms[i] = sim_now() / SIM_MS;
  }
  rel_align_buf(raw, 1);
  g_deferred->done = true;
  ext_tsk();
}

}   // namespace

// Operating mode 1: a transfer armed once the last one's packets went out is not started at once (the
// host's IN token of the last one is still on its way); it waits for the host's next IN token, which
// is answered with a NAK, and then goes out whole on the following one. Nothing is lost or sent
// twice, and the send returns only once the host has read it.
TEST(PcCamStream, InTheWebcamModeASendAfterTheLastOneWaitsForTheHostsNextToken) {
  *g_deferred = deferred_job{};
  usb_bare_class_set = &g_set;
  usb_bare_class_task = deferred_writer;
  usb_bare_class_mode = 1;
  usb_host_device dev;
  bool enumerated = usb_enumerate_bare_class(&dev, UDC_BUS_HIGH, 300);
  usb_bare_class_mode = 0;
  ASSERT_TRUE(enumerated);
  std::string buf(4096, '\0');
  int n = usb_host_bulk_in(EP_VIDEO, reinterpret_cast<uint8_t*>(buf.data()), uint32_t(buf.size()));
  ASSERT_EQ(n, 1000);
  EXPECT_EQ(buf.substr(0, 1000), g_deferred->first);
  usb_run_ms(50);
  EXPECT_EQ(g_deferred->status[0], USBD_XFER_DONE);
  EXPECT_EQ(udc_ep_start_deferred(3), 1) << "the second send waits for the host";
  EXPECT_EQ(g_deferred->returned_ms[1], 0u);
  uint64_t asked = sim_now() / SIM_MS;
  n = usb_host_bulk_in(EP_VIDEO, reinterpret_cast<uint8_t*>(buf.data()), uint32_t(buf.size()));
  ASSERT_EQ(n, 700);
  EXPECT_EQ(buf.substr(0, 700), g_deferred->second);
  for (int i = 0; i < 100 && !g_deferred->done; i++) usb_run_ms(1);
  ASSERT_TRUE(g_deferred->done);
  EXPECT_EQ(g_deferred->status[1], USBD_XFER_DONE);
  EXPECT_GE(g_deferred->returned_ms[1], asked);
  EXPECT_EQ(udc_ep_start_deferred(3), 0);
  usb_host_close();
}
