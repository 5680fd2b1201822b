// The webcam's class requests by tables of requests in sequence (the state carries over from row
// to row): the probe and commit controls, and the standard unit controls. Each request's answer (a
// count of reply bytes, the status stage alone, no answer, or a stall), what its reply holds, the
// messages it posts to the webcam application and the class state after it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drv_harness.h"
#include "kernel.h"
#include "src/system/hmsg.h"
#include "src/usb/usb.h"
#include "src/usb/uvc_probe.h"
#include "src/usb/uvc_units.h"

namespace {

constexpr uint8_t SET_CUR = 0x01, GET_CUR = 0x81, GET_MIN = 0x82, GET_MAX = 0x83, GET_LEN = 0x85, GET_INFO = 0x86,
                  GET_DEF = 0x87;

// Boots a board, runs the task in it and waits until it says it is done.
bool run_board(void (*task)(VP_INT), const bool* done) {
  drv_boot(task);
  for (int t = 0; t < 2000 && !*done; t += 10) drv_run_ms(10);
  return *done;
}

namespace probe {

constexpr uint8_t PROBE = 1, COMMIT = 2;
constexpr uint32_t QUALITY = 0xF100001F, ENCODE = 0xF1000003;

struct row {
  const char* name;
  uint8_t request, selector = PROBE;
  uint16_t length = 26;
  // A SET's control: the fields sent (the others as GET_CUR answered them before the row).
  int format = -1, frame = -1;
  int64_t interval = -1, quality = -1;
  // The answer, the messages, then the state: the reply's fields for a GET, the class's after a SET.
  int answer = UVC_STATUS_ONLY;
  std::vector<uint32_t> posts = {};
  int64_t payload = -1, reply_quality = -1;   // a GET's dwMaxPayloadTransferSize and wCompQuality
  int cur_format = -1, cur_frame = -1;        // the current record after the row
  int64_t mjpeg_quality = -1, rate = -1;
  int video_format = -1, encode_size = -1;
};

const row ROWS[] = {
    {.name = "the default answers its own payload size",
     .request = GET_DEF,
     .answer = 26,
     .payload = 192,
     .reply_quality = 10000},
    {.name = "the current one 512", .request = GET_CUR, .answer = 26, .payload = 512, .reply_quality = 5000},
    {.name = "the minimum", .request = GET_MIN, .answer = 26, .payload = 512, .reply_quality = 2000},
    {.name = "the maximum", .request = GET_MAX, .answer = 26, .payload = 512, .reply_quality = 10000},
    {.name = "a format past 2 is kept out, the frame index 2 taken; quality 7000 is 50",
     .request = SET_CUR,
     .format = 3,
     .frame = 2,
     .quality = 7000,
     .posts = {QUALITY},
     .cur_format = 1,
     .cur_frame = 2,
     .mjpeg_quality = 50},
    {.name = "quality 500 is 10", .request = SET_CUR, .quality = 500, .posts = {QUALITY}, .mjpeg_quality = 10},
    {.name = "the same quality again posts nothing", .request = SET_CUR, .quality = 500, .mjpeg_quality = 10},
    {.name = "an unsupported frame index is kept out", .request = SET_CUR, .frame = 5, .cur_frame = 2},
    {.name = "a short control changes only what it holds",
     .request = SET_CUR,
     .length = 4,
     .format = 1,
     .frame = 1,
     .interval = 0,
     .quality = 9900,
     .cur_format = 1,
     .cur_frame = 1},
    {.name = "GET_CUR shows what was kept", .request = GET_CUR, .answer = 26, .payload = 512, .reply_quality = 500},
    {.name = "a commit of MJPEG 640 x 480 at 15",
     .request = SET_CUR,
     .selector = COMMIT,
     .format = 1,
     .frame = 2,
     .interval = 666666,
     .posts = {ENCODE},
     .mjpeg_quality = 10,
     .rate = 15,
     .video_format = 1,
     .encode_size = 0},
    {.name = "at 25",
     .request = SET_CUR,
     .selector = COMMIT,
     .interval = 400000,
     .posts = {ENCODE},
     .rate = 25,
     .video_format = 1,
     .encode_size = 0},
    {.name = "an interval of 0 is not taken",
     .request = SET_CUR,
     .selector = COMMIT,
     .frame = 1,
     .interval = 0,
     .posts = {ENCODE},
     .rate = 25,
     .encode_size = 7},
    {.name = "format 2 is the other format",
     .request = SET_CUR,
     .selector = COMMIT,
     .format = 2,
     .posts = {ENCODE},
     .cur_format = 2,
     .rate = 25,
     .video_format = 0x0C,
     .encode_size = 7},
    {.name = "GET_INFO: get and set", .request = GET_INFO, .length = 1, .answer = 1},
    {.name = "a longer GET than the reply buffer gets the buffer",
     .request = GET_CUR,
     .length = 200,
     .answer = static_cast<int>(UVC_REPLY_BYTES)},
    {.name = "another selector is not answered", .request = GET_CUR, .selector = 3, .answer = UVC_NO_ANSWER},
};

struct outcome {
  int answer;
  std::vector<uint32_t> posts;
  uvc_probe_t reply, cur;
  uint32_t quality, rate;
  int format, size;
};
std::vector<outcome>* g_out = new std::vector<outcome>;
bool g_done;

void run_rows(VP_INT) {
  drv_start_drivers();
  uvc_video_state_reset();
  for (const row& r : ROWS) {
    uint8_t setup[8] = {
        0x21, r.request, 0, r.selector, 0, 1, static_cast<uint8_t>(r.length), static_cast<uint8_t>(r.length >> 8)};
    if (r.request & 0x80) setup[0] = 0xA1;
    uvc_probe_t send = uvc_probe_current();
    if (r.format >= 0) send.bFormatIndex = static_cast<uint8_t>(r.format);
    if (r.frame >= 0) send.bFrameIndex = static_cast<uint8_t>(r.frame);
    if (r.interval >= 0) send.dwFrameInterval = static_cast<uint32_t>(r.interval);
    if (r.quality >= 0) send.wCompQuality = static_cast<uint16_t>(r.quality);
    uint8_t data[UVC_PROBE_BYTES], reply[UVC_REPLY_BYTES] = {};
    uvc_probe_pack(send, data);
    outcome o{};
    o.answer =
        process_video_streaming_request(setup, data, r.length < UVC_PROBE_BYTES ? r.length : UVC_PROBE_BYTES, reply);
    uvc_probe_unpack(reply, &o.reply);
    o.cur = uvc_probe_current();
    for (hmsg_code_t got = 0; hmsg_trcv(&got, TMO_POL) == E_OK;) o.posts.push_back(got);
    o.quality = uavc_get_mjpeg_quality();
    o.rate = uavc_get_frame_rate();
    o.format = uvc_committed_format();
    o.size = uavc_get_encode_size();
    g_out->push_back(o);
  }
  g_done = true;
}

TEST(UvcProbe, RequestsInSequenceAnswerAndSetTheClassState) {
  ASSERT_TRUE(run_board(run_rows, &g_done));
  ASSERT_EQ(g_out->size(), std::size(ROWS));
  for (size_t i = 0; i < std::size(ROWS); i++) {
    const row& r = ROWS[i];
    const outcome& o = (*g_out)[i];
    SCOPED_TRACE(r.name);
    EXPECT_EQ(o.answer, r.answer);
    EXPECT_EQ(o.posts, r.posts);
    if (r.payload >= 0) {
      EXPECT_EQ(o.reply.dwMaxPayloadTransferSize, r.payload);
    }
    if (r.reply_quality >= 0) {
      EXPECT_EQ(o.reply.wCompQuality, r.reply_quality);
    }
    if (r.request == GET_INFO) {
      EXPECT_EQ(o.reply.bmHint & 0xFF, 3);
    }
    if (r.cur_format >= 0) {
      EXPECT_EQ(o.cur.bFormatIndex, r.cur_format);
    }
    if (r.cur_frame >= 0) {
      EXPECT_EQ(o.cur.bFrameIndex, r.cur_frame);
    }
    if (r.mjpeg_quality >= 0) {
      EXPECT_EQ(o.quality, r.mjpeg_quality);
    }
    if (r.rate >= 0) {
      EXPECT_EQ(o.rate, r.rate);
    }
    if (r.video_format >= 0) {
      EXPECT_EQ(o.format, r.video_format);
    }
    if (r.encode_size >= 0) {
      EXPECT_EQ(o.size, r.encode_size);
    }
  }
  EXPECT_NE((*g_out)[13].cur.dwFrameInterval, 0u);
  EXPECT_EQ(drv_count_printed("[Warning] Unsupported Frame Index(5)."), 1);
  EXPECT_EQ(drv_count_printed("[Warning] config_uvc_probe_control(): mjpeg quality(5) < 10, set to 10."), 1);
}

}   // namespace probe

namespace units {

enum unit { IT, PU, XU, FU, VC };

struct row {
  const char* name;
  unit u;
  uint8_t request, selector;
  uint16_t length;
  uint32_t value;   // a SET's data, little-endian
  int answer;
  int64_t reply = -1;   // the reply's first wLength bytes (up to 4) as a little-endian value
  std::vector<uint32_t> posts = {};
};

const row ROWS[] = {
    {"brightness -10 is kept as sent", PU, SET_CUR, 0x02, 2, 0xFFF6, UVC_STATUS_ONLY, -1, {0xF100000E}},
    {"and answered so", PU, GET_CUR, 0x02, 2, 0, 2, 0xFFF6},
    {"sharpness at most 5", PU, GET_MAX, 0x08, 2, 0, 2, 5},
    {"saturation 64 by default", PU, GET_DEF, 0x07, 2, 0, 2, 64},
    {"brightness from -256", PU, GET_MIN, 0x02, 2, 0, 2, 0xFF00},
    {"the power-line frequency is stalled", PU, GET_CUR, 0x05, 2, 0, UVC_STALL},
    {"a selector past the standard's is not answered", PU, GET_CUR, 0x13, 2, 0, UVC_NO_ANSWER},
    {"the terminal's 0x0C is not answered", IT, GET_CUR, 0x0C, 2, 0, UVC_NO_ANSWER},
    {"its 0x0B is stalled", IT, GET_CUR, 0x0B, 2, 0, UVC_STALL},
    {"3A: AE and AF on, AWB and the fourth off", XU, SET_CUR, 1, 4, 0x05, UVC_STATUS_ONLY, -1, {0xF1000014}},
    {"answered as set", XU, GET_CUR, 1, 4, 0, 4, 0x05},
    {"a video system past 1 is 1", XU, SET_CUR, 2, 4, 7, UVC_STATUS_ONLY, -1, {0xF1000004}},
    {"so", XU, GET_CUR, 2, 4, 0, 4, 1},
    {"a wrong length stores nothing and completes", XU, SET_CUR, 2, 2, 0, UVC_STATUS_ONLY},
    {"still 1", XU, GET_CUR, 2, 4, 0, 4, 1},
    {"selector 9's length is 10", XU, GET_LEN, 9, 2, 0, 2, 10},
    {"and its value zeros", XU, GET_CUR, 9, 4, 0, 4, 0},
    {"the preview trigger", XU, GET_MAX, 4, 1, 0, 1, 4, {0xF1000003, 0xF1000001}},
    {"a restart asked for", XU, SET_CUR, 5, 1, 1, UVC_STATUS_ONLY, -1, {0xF1000000}},
    {"the volume's 0 dB is index 32", FU, SET_CUR, 2, 2, 0x0000, UVC_STATUS_ONLY, -1, {0xF100002F}},
    {"its -128 dB 0", FU, SET_CUR, 2, 2, 0x8000, UVC_STATUS_ONLY, -1, {0xF100002F}},
    {"127 dB 64", FU, SET_CUR, 2, 2, 0x7F00, UVC_STATUS_ONLY, -1, {0xF100002F}},
    {"10 dB 34", FU, SET_CUR, 2, 2, 0x0A00, UVC_STATUS_ONLY, -1, {0xF100002F}},
    {"answered as the index", FU, GET_CUR, 2, 2, 0, 2, 34},
    {"the volume's range", FU, GET_MIN, 2, 2, 0, 2, 0x8000},
    {"muted", FU, SET_CUR, 1, 1, 1, UVC_STATUS_ONLY, -1, {0xF100002F}},
    {"unmuted", FU, SET_CUR, 1, 1, 0, UVC_STATUS_ONLY, -1, {0xF100002F}},
    {"an unknown feature is stalled", FU, GET_CUR, 3, 1, 0, UVC_STALL},
    {"no request error", VC, GET_CUR, 2, 1, 0, 1, 0},
    {"the power mode", VC, GET_CUR, 1, 1, 0, 1, 0x80},
    {"GET_INFO of the request error code", VC, GET_INFO, 2, 1, 0, 1, 1},
    {"another interface control is not answered", VC, GET_CUR, 3, 1, 0, UVC_NO_ANSWER},
};

struct outcome {
  int answer;
  uint32_t reply;
  std::vector<uint32_t> posts;
  uint8_t volume;
  uvc_image_settings img;
};
std::vector<outcome>* g_out = new std::vector<outcome>;
bool g_done;

void run_rows(VP_INT) {
  drv_start_drivers();
  uvc_units_reset();
  for (const row& r : ROWS) {
    uint8_t setup[8] = {static_cast<uint8_t>(r.request & 0x80 ? 0xA1 : 0x21),
                        r.request,
                        0,
                        r.selector,
                        0,
                        0,
                        static_cast<uint8_t>(r.length),
                        static_cast<uint8_t>(r.length >> 8)};
    uint8_t data[4] = {static_cast<uint8_t>(r.value), static_cast<uint8_t>(r.value >> 8),
                       static_cast<uint8_t>(r.value >> 16), static_cast<uint8_t>(r.value >> 24)};
    uint8_t reply[UVC_REPLY_BYTES] = {};
    uint32_t len = r.length < 4 ? r.length : 4;
    outcome o{};
    switch (r.u) {
      case IT: o.answer = uvc_it_request(setup); break;
      case PU: o.answer = uvc_pu_request(setup, data, len, reply); break;
      case XU: o.answer = uvc_xu_request(setup, data, len, reply); break;
      case FU: o.answer = uac_fu_request(setup, data, len, reply); break;
      case VC: o.answer = process_video_control_request(setup, reply); break;
    }
    for (uint32_t i = 0; i < len; i++) o.reply |= uint32_t{reply[i]} << (8 * i);
    for (hmsg_code_t got = 0; hmsg_trcv(&got, TMO_POL) == E_OK;) o.posts.push_back(got);
    o.volume = uavc_get_audio_volume();
    o.img = uavc_image_settings();
    g_out->push_back(o);
  }
  g_done = true;
}

const outcome& of(const char* name) {
  for (size_t i = 0; i < std::size(ROWS); i++)
    if (std::string(ROWS[i].name) == name) return (*g_out)[i];
  static outcome none{};
  ADD_FAILURE() << "no row " << name;
  return none;
}

TEST(UvcUnits, RequestsInSequenceAnswerAndSetTheClassState) {
  ASSERT_TRUE(run_board(run_rows, &g_done));
  ASSERT_EQ(g_out->size(), std::size(ROWS));
  for (size_t i = 0; i < std::size(ROWS); i++) {
    const row& r = ROWS[i];
    const outcome& o = (*g_out)[i];
    SCOPED_TRACE(r.name);
    EXPECT_EQ(o.answer, r.answer);
    if (r.reply >= 0) {
      EXPECT_EQ(o.reply, r.reply);
    }
    EXPECT_EQ(o.posts, r.posts);
  }
  EXPECT_EQ(of("brightness -10 is kept as sent").img.brightness, 65526u);
  const uvc_image_settings& a = of("3A: AE and AF on, AWB and the fourth off").img;
  EXPECT_EQ(a.ae + 2 * a.awb + 4 * a.af + 8 * a.fourth, 5);
  EXPECT_EQ(of("its -128 dB 0").volume, 0);
  EXPECT_EQ(of("127 dB 64").volume, 64);
  EXPECT_EQ(of("muted").volume, 0);
  EXPECT_EQ(of("unmuted").volume, 34) << "the stored index back";
  EXPECT_EQ(drv_count_printed("[Warning] video system(7) > 1, set to 1."), 1);
  EXPECT_EQ(drv_count_printed("uvc_xu_video_system(): wLength should be 4, not 2."), 1);
  EXPECT_EQ(uvc_committed_format(), 1) << "the preview trigger's MJPEG";
  EXPECT_EQ(uavc_get_encode_size(), 7);
}

}   // namespace units

}   // namespace
