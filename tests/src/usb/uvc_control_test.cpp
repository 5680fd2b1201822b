// The webcam's class requests by tables of requests in sequence (the state carries over from row
// to row): the probe and commit controls, the standard unit controls and the vendor extension unit. Each request's
// answer (a count of reply bytes, the status stage alone, no answer, or a stall), what its reply holds, the messages it
// posts to the webcam application and the class state after it.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "drv_harness.h"
#include "io.h"
#include "kernel.h"
#include "src/dsp/iav_obj.h"
#include "src/image/img_shading.h"
#include "src/system/hmsg.h"
#include "src/system/memmap.h"
#include "src/usb/uavc_xu.h"
#include "src/usb/usb.h"
#include "src/usb/uvc_probe.h"
#include "src/usb/uvc_units.h"

namespace {

// Bit 7 is set in the GET codes and clear in SET_CUR. The row loops of the three tables test that
// bit to choose the request type byte: 0xA1 for a class request that reads from the device, 0x21
// for one that sends to it.
constexpr uint8_t SET_CUR = 0x01, GET_CUR = 0x81, GET_MIN = 0x82, GET_MAX = 0x83, GET_LEN = 0x85, GET_INFO = 0x86,
                  GET_DEF = 0x87;

// Boots a board, runs the task in it and waits until it says it is done.
bool run_board(void (*task)(VP_INT), const bool* done) {
  // The task does the requests and only records what came back; the expectations run in the test
  // body once this function has returned. The flag must be false on entry, or the loop below ends
  // before the task has run its rows.
  drv_boot(task);
  // At most 200 steps of 10 ms. A task that hangs leaves the flag false, and the caller's
  // ASSERT_TRUE then ends the test before it indexes a half-filled result list.
  for (int t = 0; t < 2000 && !*done; t += 10) drv_run_ms(10);
  return *done;
}

namespace probe {

constexpr uint8_t PROBE = 1, COMMIT = 2;
// Message codes as hmsg_trcv hands them out; a row's posts must list them in the order they come
// from the queue.
constexpr uint32_t QUALITY = 0xF100001F, ENCODE = 0xF1000003;

// One request and what must follow from it. A field left at -1 is neither sent nor checked, so a
// row names only what it is about; answer and posts are compared for every row.
struct row {
  const char* name;
  uint8_t request, selector = PROBE;
  uint16_t length = 26;
  // A SET's control: the fields sent (the others as GET_CUR answered them before the row).
  int format = -1, frame = -1;
  // Wider than the 32-bit and 16-bit fields they fill, so that -1 can mean "not given" while 0 is
  // still a value to send: the rows with an interval of 0 need that difference.
  int64_t interval = -1, quality = -1;
  // The answer, the messages, then the state: the reply's fields for a GET, the class's after a SET.
  int answer = UVC_STATUS_ONLY;
  // An empty list is a check too: the request must post nothing, as when the same quality is sent
  // a second time.
  std::vector<uint32_t> posts = {};
  int64_t payload = -1, reply_quality = -1;   // a GET's dwMaxPayloadTransferSize and wCompQuality
  // Compared with the record that uvc_probe_current returns after the request, not with the reply,
  // so they also show a value that was kept out: frame 5 is sent and cur_frame stays 2.
  int cur_format = -1, cur_frame = -1;        // the current record after the row
  int64_t mjpeg_quality = -1, rate = -1;
  int video_format = -1, encode_size = -1;
};

// The order is part of the test, since each SET builds on the record the rows before it left. The
// short control, for example, sends four bytes that hold format and frame but not the quality
// 9900, so the GET_CUR after it still answers the 500 stored three rows earlier. A row added or
// removed before the commit of format 2 also shifts the index 13 that the test uses.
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

// A copy of everything a row may check, taken right after its request. The next row changes the
// class state, so reading it later from the test body would show only what the last row left.
struct outcome {
  int answer;
  std::vector<uint32_t> posts;
  uvc_probe_t reply, cur;
  uint32_t quality, rate;
  int format, size;
};
std::vector<outcome>* g_out = new std::vector<outcome>;
bool g_done;

// Runs in the board's task. Each turn builds a setup packet and a control, makes the request,
// empties the message queue and stores a snapshot; the result list therefore has the same order
// and indexes as ROWS.
void run_rows(VP_INT) {
  drv_start_drivers();
  // The first rows expect the class's default answers (payload 192 for GET_DEF, 512 for GET_CUR),
  // so the state has to start from its reset values.
  uvc_video_state_reset();
  for (const row& r : ROWS) {
    // The eight bytes of a USB setup packet. The selector is the high byte of wValue, and wLength
    // goes low byte first: 26 becomes 0x1A, 0x00 and 200 becomes 0xC8, 0x00.
    uint8_t setup[8] = {
        0x21, r.request, 0, r.selector, 0, 1, static_cast<uint8_t>(r.length), static_cast<uint8_t>(r.length >> 8)};
    if (r.request & 0x80) setup[0] = 0xA1;
    // Starting from the current record lets a row change one field and send the rest back
    // unaltered, as a host does after a GET_CUR. It also means that a wrongly stored value would
    // be sent again by the rows that follow.
    uvc_probe_t send = uvc_probe_current();
    if (r.format >= 0) send.bFormatIndex = static_cast<uint8_t>(r.format);
    if (r.frame >= 0) send.bFrameIndex = static_cast<uint8_t>(r.frame);
    if (r.interval >= 0) send.dwFrameInterval = static_cast<uint32_t>(r.interval);
    if (r.quality >= 0) send.wCompQuality = static_cast<uint16_t>(r.quality);
    // The reply starts as zeros for each row, so a field that the request did not write cannot
    // pass with bytes from an earlier answer.
    uint8_t data[UVC_PROBE_BYTES], reply[UVC_REPLY_BYTES] = {};
    uvc_probe_pack(send, data);
    outcome o{};
    // The data length follows wLength but stops at the size of the control, because data holds no
    // more than that: the row of length 4 passes 4 bytes, while the one of length 200 passes
    // UVC_PROBE_BYTES.
    o.answer =
        process_video_streaming_request(setup, data, r.length < UVC_PROBE_BYTES ? r.length : UVC_PROBE_BYTES, reply);
    // Done for every row, though it means something only for a GET. After a SET the unpacked
    // fields are not compared, because those rows leave payload and reply_quality at -1.
    uvc_probe_unpack(reply, &o.reply);
    o.cur = uvc_probe_current();
    // Polls without waiting until the queue has nothing more to give. A message left behind would
    // be counted as one of the next row's posts.
    for (hmsg_code_t got = 0; hmsg_trcv(&got, TMO_POL) == E_OK;) o.posts.push_back(got);
    o.quality = uavc_get_mjpeg_quality();
    o.rate = uavc_get_frame_rate();
    o.format = uvc_committed_format();
    o.size = uavc_get_encode_size();
    g_out->push_back(o);
  }
  // Set last: run_board stops running the board once it sees the flag, and the results must be
  // complete by then.
  g_done = true;
}

TEST(UvcProbe, RequestsInSequenceAnswerAndSetTheClassState) {
  ASSERT_TRUE(run_board(run_rows, &g_done));
  // The loop indexes both lists with the same i, so a differing length has to end the test here.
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
    // This answer is a single byte, not a probe record. Unpacked as one, it lands in the low byte
    // of the first field, bmHint; 3 is bit 0 (GET supported) plus bit 1 (SET supported).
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
  // Index 13 is the commit of format 2, the row after the commit with an interval of 0. That row
  // starts from the current record, so a stored 0 would have been sent again and would show here.
  EXPECT_NE((*g_out)[13].cur.dwFrameInterval, 0u);
  EXPECT_EQ(drv_count_printed("[Warning] Unsupported Frame Index(5)."), 1);
  // The host's 500 means a quality of 5, which is raised to 10. The record keeps 500 and later
  // rows send it again, so a count of 1 also shows that an unchanged quality is not clamped and
  // reported anew.
  EXPECT_EQ(drv_count_printed("[Warning] config_uvc_probe_control(): mjpeg quality(5) < 10, set to 10."), 1);
}

}   // namespace probe

namespace units {

// Selects the handler in run_rows. The unit is not carried in the setup packet, whose wIndex stays
// 0 for every row of this table.
enum unit { IT, PU, XU, FU, VC };

// Unlike the probe rows, each row here is complete in itself: value is the whole data of a SET.
// Only reply may be left unchecked, with -1; it is 64 bits wide so that no 32-bit answer can be
// mistaken for that mark.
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

// Rows come in sets that depend on order: a SET, then the GET that reads it back. Volumes are
// signed 16-bit values in steps of 1/256 dB, so 0x0A00 is 2560 / 256 = 10 dB and 0x8000 is -128
// dB. The 10 dB row must stay the last volume set before the mute, because unmuting has to bring
// back its index 34.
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

// The volume and the image settings are stored with every row, although the table has no columns
// for them; the test looks up the few it needs by the row's name through of().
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
  // Brings the units' controls back to their defaults, so that what a GET reads back comes from a
  // row of this table and not from an earlier test in the same process.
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
    // Low byte first, as USB sends it: 0xFFF6, which is -10 in 16 bits, becomes F6 FF 00 00, and
    // with a wLength of 2 the handler is given the first two bytes.
    uint8_t data[4] = {static_cast<uint8_t>(r.value), static_cast<uint8_t>(r.value >> 8),
                       static_cast<uint8_t>(r.value >> 16), static_cast<uint8_t>(r.value >> 24)};
    uint8_t reply[UVC_REPLY_BYTES] = {};
    // Limits both the data passed on and the reply bytes collected below to the four that data and
    // the 32-bit value can hold.
    uint32_t len = r.length < 4 ? r.length : 4;
    outcome o{};
    // The handlers differ in what they take: the IT one gets the setup packet alone, and the VC
    // one gets no data. For the IT rows the reply therefore stays zero, and those rows leave it
    // unchecked.
    switch (r.u) {
      case IT: o.answer = uvc_it_request(setup); break;
      case PU: o.answer = uvc_pu_request(setup, data, len, reply); break;
      case XU: o.answer = uvc_xu_request(setup, data, len, reply); break;
      case FU: o.answer = uac_fu_request(setup, data, len, reply); break;
      case VC: o.answer = process_video_control_request(setup, reply); break;
    }
    // Puts the answer together low byte first, the inverse of the split above: 00 80 becomes
    // 0x8000. Bytes past wLength are left out, so a two-byte answer compares as a 16-bit value,
    // without sign extension.
    for (uint32_t i = 0; i < len; i++) o.reply |= uint32_t{reply[i]} << (8 * i);
    for (hmsg_code_t got = 0; hmsg_trcv(&got, TMO_POL) == E_OK;) o.posts.push_back(got);
    o.volume = uavc_get_audio_volume();
    o.img = uavc_image_settings();
    g_out->push_back(o);
  }
  g_done = true;
}

// Finds a row's outcome by the row's text, so the checks that use it survive rows being added or
// moved, but not renamed. It relies on the size check made earlier in the test, as it indexes the
// results by the row's position.
const outcome& of(const char* name) {
  for (size_t i = 0; i < std::size(ROWS); i++)
    if (std::string(ROWS[i].name) == name) return (*g_out)[i];
  // A static object, so that the reference stays valid after the return. An unknown name fails the
  // test through ADD_FAILURE, and the caller goes on with zeros instead of reading outside the
  // list.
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
  // The 16 bits are stored without sign extension: -10 is 65536 - 10 = 65526. The extension unit's
  // brightness, tested further down, is stored as a full 32-bit negative number instead.
  EXPECT_EQ(of("brightness -10 is kept as sent").img.brightness, 65526u);
  const uvc_image_settings& a = of("3A: AE and AF on, AWB and the fourth off").img;
  // Rebuilds the mask the host sent from the four separate switches: AE 1 + AF 4 = 5, with AWB (2)
  // and the fourth (8) off.
  EXPECT_EQ(a.ae + 2 * a.awb + 4 * a.af + 8 * a.fourth, 5);
  EXPECT_EQ(of("its -128 dB 0").volume, 0);
  EXPECT_EQ(of("127 dB 64").volume, 64);
  EXPECT_EQ(of("muted").volume, 0);
  EXPECT_EQ(of("unmuted").volume, 34) << "the stored index back";
  EXPECT_EQ(drv_count_printed("[Warning] video system(7) > 1, set to 1."), 1);
  EXPECT_EQ(drv_count_printed("uvc_xu_video_system(): wLength should be 4, not 2."), 1);
  // Read from the class itself after the run, so it is the state the whole table left behind and
  // not that of one row.
  EXPECT_EQ(uvc_committed_format(), 1) << "the preview trigger's MJPEG";
  EXPECT_EQ(uavc_get_encode_size(), 7);
}

}   // namespace units

}   // namespace

namespace {
namespace vendor {

constexpr uint32_t QUALITY = 0xF100001F, BRIGHTNESS = 0xF100000E, CONTRAST = 0xF1000010, HUE = 0xF1000011,
                   SHARPNESS = 0xF100000C, SATURATION = 0xF100000D, WB_SHIFT = 0xF1000012, VIDEO = 0xF1000004,
                   COMMAND_U = 0xF1000027, COMMAND_V = 0xF1000035, DATE_TIME = 0xF100001A, NO_DATE_TIME = 0xF100001B,
                   AIN_VOLUME = 0xF100002F, SENSOR_SN = 0xF1000025;
// The curve fills the whole reply buffer, which makes it the longest transfer of the table and the
// one that needs both bytes of wLength.
constexpr uint32_t GAMMA = UAVC_XU_REPLY_BYTES;

// Packs 32-bit words low byte first, the form in which this unit's requests carry numbers:
// words({300}) is 2C 01 00 00.
std::vector<uint8_t> words(std::initializer_list<uint32_t> w) {
  std::vector<uint8_t> b;
  for (uint32_t v : w)
    for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}
// The 32-bit two's complement of v, for status codes and settings that are negative: minus(2) is
// 0xFFFFFFFE, sent as FE FF FF FF. Unsigned subtraction wraps by definition, so no signed
// conversion is needed.
constexpr uint32_t minus(uint32_t v) { return 0u - v; }

// One request to the extension unit. Rows name just the fields that differ from a SET that
// completes with the status stage and posts nothing.
struct row {
  const char* name;
  uint8_t request, selector;
  std::vector<uint8_t> data = {};
  // A GET has no data, so it has to give its length. A SET normally leaves -1 and announces
  // exactly the bytes it carries, which is how the rows with too few bytes come about.
  int length = -1;   // wLength: the data's size unless given
  uint8_t op = 0;    // wValue's low byte
  int answer = UVC_STATUS_ONLY;
  std::vector<uint32_t> posts = {};
  // Only as many bytes as are listed are compared: four for the gamma curve, though the answer is
  // far longer. An empty list compares nothing.
  std::vector<uint8_t> reply = {};   // the answer's first bytes
};

// The order matters throughout. Brightness is stored as twice the distance from 128: 0 gives -256,
// and 300, cut to 255, gives 254, answered as 254 / 2 + 128 = 255. White balance is stored less
// 16: 40 is cut to 32 and kept as 16. The size rows need the video input set just before them, and
// the second command V is busy only because the first is still pending.
const row ROWS[] = {
    {.name = "selector 90 is unsupported: a SET gets the status stage",
     .request = SET_CUR,
     .selector = 90,
     .data = words({7})},
    {.name = "and a GET four zero bytes",
     .request = GET_CUR,
     .selector = 90,
     .length = 4,
     .answer = 4,
     .reply = words({0})},
    {.name = "so does 255", .request = GET_CUR, .selector = 255, .length = 4, .answer = 4, .reply = words({0})},
    {.name = "an empty entry answers nothing else",
     .request = GET_MIN,
     .selector = 0,
     .length = 4,
     .answer = UVC_NO_ANSWER},
    {.name = "quality 5 is 10", .request = SET_CUR, .selector = 13, .data = words({5}), .posts = {QUALITY}},
    {.name = "read back", .request = GET_CUR, .selector = 13, .length = 4, .answer = 4, .reply = words({10})},
    {.name = "250 is 100", .request = SET_CUR, .selector = 13, .data = words({250}), .posts = {QUALITY}},
    {.name = "read back 100", .request = GET_CUR, .selector = 13, .length = 4, .answer = 4, .reply = words({100})},
    {.name = "no data is 50", .request = SET_CUR, .selector = 13, .posts = {QUALITY}},
    {.name = "read back 50", .request = GET_CUR, .selector = 13, .length = 4, .answer = 4, .reply = words({50})},
    {.name = "brightness 0 is stored as -256",
     .request = SET_CUR,
     .selector = 41,
     .data = words({0}),
     .posts = {BRIGHTNESS}},
    {.name = "and answered 0", .request = GET_CUR, .selector = 41, .length = 4, .answer = 4, .reply = words({0})},
    {.name = "300 is 254", .request = SET_CUR, .selector = 41, .data = words({300}), .posts = {BRIGHTNESS}},
    {.name = "answered 255", .request = GET_CUR, .selector = 41, .length = 4, .answer = 4, .reply = words({255})},
    {.name = "white balance 40 is 16", .request = SET_CUR, .selector = 48, .data = words({40}), .posts = {WB_SHIFT}},
    {.name = "answered 32", .request = GET_CUR, .selector = 48, .length = 4, .answer = 4, .reply = words({32})},
    {.name = "0 is -16", .request = SET_CUR, .selector = 48, .data = words({0}), .posts = {WB_SHIFT}},
    {.name = "answered 0", .request = GET_CUR, .selector = 48, .length = 4, .answer = 4, .reply = words({0})},
    {.name = "saturation 100", .request = SET_CUR, .selector = 44, .data = words({100}), .posts = {SATURATION}},
    {.name = "answered 100", .request = GET_CUR, .selector = 44, .length = 4, .answer = 4, .reply = words({100})},
    {.name = "the five settings at once, sharpness changed",
     .request = SET_CUR,
     .selector = 49,
     .data = words({128, 64, 200, 3, 64}),
     .posts = {BRIGHTNESS, CONTRAST, HUE, SHARPNESS, SATURATION}},
    {.name = "the same again: sharpness not posted",
     .request = SET_CUR,
     .selector = 49,
     .data = words({128, 64, 200, 3, 64}),
     .posts = {BRIGHTNESS, CONTRAST, HUE, SATURATION}},
    {.name = "answered in the tools' forms",
     .request = GET_CUR,
     .selector = 49,
     .length = 20,
     .answer = 20,
     .reply = words({128, 64, 200, 3, 64})},
    {.name = "video input 1", .request = SET_CUR, .selector = 22, .data = words({1}), .posts = {VIDEO}},
    {.name = "then no size changes, the word still posted",
     .request = SET_CUR,
     .selector = 21,
     .data = words({5, 3}),
     .posts = {VIDEO}},
    {.name = "sizes unchanged", .request = GET_CUR, .selector = 21, .length = 8, .answer = 8, .reply = words({0, 0})},
    {.name = "video input 0", .request = SET_CUR, .selector = 22, .data = words({0}), .posts = {VIDEO}},
    {.name = "sizes taken", .request = SET_CUR, .selector = 21, .data = words({5, 3}), .posts = {VIDEO}},
    {.name = "sizes read back", .request = GET_CUR, .selector = 21, .length = 8, .answer = 8, .reply = words({5, 3})},
    {.name = "command U 3 is taken", .request = SET_CUR, .selector = 81, .data = words({3}), .posts = {COMMAND_U}},
    {.name = "pending", .request = GET_CUR, .selector = 81, .length = 4, .answer = 4, .reply = words({minus(1)})},
    {.name = "4 is refused", .request = SET_CUR, .selector = 81, .data = words({4})},
    {.name = "refused", .request = GET_CUR, .selector = 81, .length = 4, .answer = 4, .reply = words({minus(2)})},
    {.name = "command V of 6 bytes", .request = SET_CUR, .selector = 75, .data = {1, 0, 0, 0, 0, 0}},
    {.name = "a wrong length",
     .request = GET_CUR,
     .selector = 75,
     .length = 24,
     .answer = 24,
     .reply = words({minus(2)})},
    {.name = "command V 9", .request = SET_CUR, .selector = 75, .data = words({9, 1})},
    {.name = "not accepted",
     .request = GET_CUR,
     .selector = 75,
     .length = 24,
     .answer = 24,
     .reply = words({minus(21)})},
    {.name = "command V 2", .request = SET_CUR, .selector = 75, .data = words({2, 1}), .posts = {COMMAND_V}},
    {.name = "pending", .request = GET_CUR, .selector = 75, .length = 24, .answer = 24, .reply = words({minus(1)})},
    {.name = "a second before it completes", .request = SET_CUR, .selector = 75, .data = words({3, 1})},
    {.name = "busy", .request = GET_CUR, .selector = 75, .length = 24, .answer = 24, .reply = words({minus(3)})},
    {.name = "a date of 0 is not one",
     .request = SET_CUR,
     .selector = 59,
     .data = words({0, 0}),
     .posts = {NO_DATE_TIME}},
    {.name = "a date",
     .request = SET_CUR,
     .selector = 59,
     .data = {20, 11, 126, 0, 30, 15, 10, 0},
     .posts = {DATE_TIME}},
    {.name = "a gamma curve of 1000 bytes is not taken",
     .request = SET_CUR,
     .selector = 32,
     .data = std::vector<uint8_t>(1000, 7)},
    {.name = "the curve answered whole",
     .request = GET_CUR,
     .selector = 32,
     .length = GAMMA,
     .answer = static_cast<int>(GAMMA),
     .reply = {0, 0, 0, 0}},
    {.name = "a whole curve",
     .request = SET_CUR,
     .selector = 32,
     .data = std::vector<uint8_t>(GAMMA, 9),
     .posts = {0xF1000031}},
    {.name = "read back",
     .request = GET_CUR,
     .selector = 32,
     .length = GAMMA,
     .answer = static_cast<int>(GAMMA),
     .reply = {9, 9, 9, 9}},
    {.name = "an input volume of 100 is 64",
     .request = SET_CUR,
     .selector = 34,
     .data = words({100}),
     .posts = {AIN_VOLUME}},
    {.name = "two bytes store nothing", .request = SET_CUR, .selector = 34, .data = {3, 0}},
    {.name = "read back 64", .request = GET_CUR, .selector = 34, .length = 4, .answer = 4, .reply = words({64})},
    {.name = "a frame rate without data is 30", .request = SET_CUR, .selector = 12, .posts = {VIDEO}},
    {.name = "read back 30", .request = GET_CUR, .selector = 12, .length = 4, .answer = 4, .reply = words({30})},
    {.name = "selector 83 answers the reply as the last answer left it",
     .request = GET_CUR,
     .selector = 83,
     .length = 3,
     .answer = 3,
     .reply = {30, 0, 0}},
    {.name = "the calibration is never answered",
     .request = SET_CUR,
     .selector = 64,
     .data = words({1}),
     .answer = UVC_NO_ANSWER},
    {.name = "the firmware versions: 40 bytes to any request", .request = SET_CUR, .selector = 4, .answer = 40},
    {.name = "the sensor's serial: eleven words",
     .request = SET_CUR,
     .selector = 3,
     .data = words({9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}),
     .posts = {SENSOR_SN}},
    {.name = "five words: the six the host did not send are zeros",
     .request = SET_CUR,
     .selector = 3,
     .data = words({1, 2, 3, 4, 5}),
     .posts = {SENSOR_SN}},
    {.name = "four words store nothing",
     .request = SET_CUR,
     .selector = 3,
     .data = words({7, 7, 7, 7}),
     .posts = {SENSOR_SN}},
    {.name = "the serial read back",
     .request = GET_CUR,
     .selector = 3,
     .length = 44,
     .answer = 44,
     .reply = words({1, 2, 3, 4, 5, 0, 0, 0, 0, 0, 0})},
};

// The memory access (selector 56): each row's SET (wValue's low byte the operation; width, address
// and value in its data), then what a GET of the read operation answers and the word at the row's
// address (rounded down to a word; -1: as it was before the row). Reads reach any aligned value of
// DRAM; writes only the tuning memory (the DSP's buffers, the shading tables), the rest stalls.
// Where a row points: the test's word holding 0x12345678 in a heap block of its own (one byte past
// it), a register page outside DRAM, the start of the firmware's code, a 64-byte buffer of the
// DSP's (its last word, the pool's header past it, its own header, one byte past its start), and
// the first of the shading tables (bytes of 0x80).
enum class at { word, odd, outside, code, dsp, dsp_last, dsp_past, dsp_header, dsp_odd, shading };
// A row makes two requests: a SET that does the access, answered with answer, then a GET that must
// return result. The result is kept between accesses, so a refused row expects the value of the
// last access that succeeded.
struct mem_row {
  const char* name;
  uint8_t op;
  uint32_t width;
  at where;
  uint32_t value;
  int answer;
  uint32_t result;
  int64_t word;
};
// What the refused writes try to store. It differs from the words the table expects, so a write
// that landed in spite of the stall would show in the comparison of the word.
constexpr uint32_t OTHER = 0xCAFEF00D;
// A narrow access touches the low end of the word: reading 16 bits of 0x12345678 gives 0x5678, and
// writing 0x7F over a table word of 0x80808080 leaves 0x8080807F. A write that succeeds also
// becomes the result, which is why the refusals after 0x01020304 go on answering that value.
const mem_row MEM_ROWS[] = {
    {"a read of width 16 gives the low half", 1, 16, at::word, 0, UVC_STATUS_ONLY, 0x5678, 0x12345678},
    {"an unaligned read leaves the result", 1, 32, at::odd, 0, UVC_STATUS_ONLY, 0x5678, -1},
    {"a read outside memory too", 1, 16, at::outside, 0, UVC_STATUS_ONLY, 0x5678, -1},
    {"a width of 24 reads nothing", 1, 24, at::word, 0, UVC_STATUS_ONLY, 0x5678, -1},
    {"a read of width 32", 1, 32, at::word, 0, UVC_STATUS_ONLY, 0x12345678, 0x12345678},
    {"a write to the firmware's own heap block is refused", 2, 32, at::word, OTHER, UVC_STALL, 0x12345678, 0x12345678},
    {"so is one to its code", 2, 32, at::code, OTHER, UVC_STALL, 0x12345678, -1},
    {"16 bits into a DSP buffer land", 2, 16, at::dsp, 0xBEEF, UVC_STATUS_ONLY, 0xBEEF, 0xBEEF},
    {"32 bits at its last word", 2, 32, at::dsp_last, 0x01020304, UVC_STATUS_ONLY, 0x01020304, 0x01020304},
    {"the pool's header past it is refused", 2, 32, at::dsp_past, OTHER, UVC_STALL, 0x01020304, -1},
    {"so is the buffer's own header", 2, 32, at::dsp_header, OTHER, UVC_STALL, 0x01020304, -1},
    {"an unaligned write in the buffer", 2, 16, at::dsp_odd, OTHER, UVC_STALL, 0x01020304, -1},
    {"a width of 24 in the buffer", 2, 24, at::dsp, OTHER, UVC_STALL, 0x01020304, -1},
    {"a write outside DRAM", 2, 32, at::outside, OTHER, UVC_STALL, 0x01020304, -1},
    {"8 bits into a shading table land", 2, 8, at::shading, 0x7F, UVC_STATUS_ONLY, 0x7F, 0x8080807F},
    {"the buffer read back", 1, 16, at::dsp, 0, UVC_STATUS_ONLY, 0xBEEF, 0xBEEF},
};

struct outcome {
  int answer;
  std::vector<uint32_t> posts;
  std::vector<uint8_t> reply;
};
std::vector<outcome>* g_out = new std::vector<outcome>;
uavc_xu_state* g_state = new uavc_xu_state;
uint32_t g_brightness_after_first_set;
bool g_done;

// Like the loops above, but with one reply buffer for the whole run and with rows that may carry
// no data at all.
void run_rows(VP_INT) {
  drv_start_drivers();
  uvc_video_state_reset();
  uvc_units_reset();
  uavc_xu_reset();
  // Created once and not cleared between rows: the row for selector 83 expects the 30 that the
  // frame rate answer left in it. A buffer made anew for each row would break that check.
  std::vector<uint8_t> reply(UAVC_XU_REPLY_BYTES);
  for (const row& r : ROWS) {
    const std::vector<uint8_t>& data = r.data;
    // An explicit length wins over the size of the data, so a row can announce a wLength that its
    // data does not have.
    uint16_t length = static_cast<uint16_t>(r.length >= 0 ? r.length : static_cast<int>(data.size()));
    uint8_t setup[8] = {
        0x21, r.request, r.op, r.selector, 0, 0xF0, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
    if (r.request & 0x80) setup[0] = 0xA1;
    outcome o{};
    // Without data the handler gets a null pointer and a length of 0. The rows "no data is 50" and
    // "a frame rate without data is 30" depend on that form.
    o.answer =
        uavc_xu_request(setup, data.empty() ? nullptr : data.data(), static_cast<uint32_t>(data.size()), reply.data());
    // Keeps only the bytes the row compares, so the vectors can be tested for equality directly; a
    // row may not list more bytes than the reply buffer holds.
    o.reply.assign(reply.begin(), reply.begin() + static_cast<long>(r.reply.size()));
    for (hmsg_code_t got = 0; hmsg_trcv(&got, TMO_POL) == E_OK;) o.posts.push_back(got);
    // The results hold ten entries when the row with index 10, the first brightness SET, has just
    // run. The later SET to 300 overwrites the setting, so it is saved here. A row inserted before
    // that one makes the condition miss it.
    if (r.selector == 41 && g_out->size() == 10) g_brightness_after_first_set = uavc_image_settings().brightness;
    g_out->push_back(o);
  }
  *g_state = uavc_xu_get_state();
  g_done = true;
}

// Keeps the word from before the request as well, since the rows marked -1 can only be checked
// against what was there.
struct mem_outcome {
  int answer, result_answer;
  uint32_t result, word, before;
};
std::vector<mem_outcome>* g_mem_out = new std::vector<mem_outcome>;
int g_other_op_answer;

// Makes one request to selector 56, with the operation in the low byte of wValue. A GET asks for 4
// bytes, and a SET announces the size of its data. The high byte of wLength is fixed at 0, so the
// data must stay below 256 bytes; the rows send 12.
int mem_request(uint8_t request, uint8_t op, const std::vector<uint8_t>& data, uint32_t* result) {
  uint16_t length = request == GET_CUR ? 4 : static_cast<uint16_t>(data.size());
  const uint8_t setup[8] = {
      request == GET_CUR ? uint8_t{0xA1} : uint8_t{0x21}, request, op, 56, 0, 0xF0, static_cast<uint8_t>(length), 0};
  // A fresh, zeroed buffer for each call, so a GET that is not answered gives 0 and not the result
  // of the call before.
  std::vector<uint8_t> reply(UAVC_XU_REPLY_BYTES);
  int n =
      uavc_xu_request(setup, data.empty() ? nullptr : data.data(), static_cast<uint32_t>(data.size()), reply.data());
  if (result) memcpy(result, reply.data(), 4);
  return n;
}

void run_mem_rows(VP_INT) {
  drv_start_drivers();
  uavc_xu_reset();
  // The pool has to exist before iav_mem_alloc can take the 64-byte buffer from it, and the
  // shading tables have to be set up before their address is read into where.
  iav_pool_init(0x10000);
  img_shading_init();
  VP blk = nullptr, dsp = nullptr;
  get_mpl(MEM_POOL_CACHED, 64, &blk);
  iav_mem_alloc(&dsp, nullptr, 64);
  // The rows compare whole words, so the bytes around a narrow write must be known: 16 bits of
  // 0xBEEF in a zeroed word read back as 0x0000BEEF.
  memset(dsp, 0, 64);
  const uint8_t held[4] = {0x78, 0x56, 0x34, 0x12};
  memcpy(blk, held, 4);
  // The requests carry physical addresses, as a host tool would send them; dram_ptr turns them
  // back into pointers for the checks.
  const uint32_t word = dram_phys(blk), buffer = dram_phys(dsp);
  // Indexed by the value of at, so the entries must keep the order of that enumeration. The buffer
  // is 64 bytes long: +60 is its last whole word, +64 the first byte past it, and -16 lies in its
  // own header.
  const uint32_t where[] = {word,        word + 1,    0x60006000u, MEM_PROGRAM_START, buffer,
                            buffer + 60, buffer + 64, buffer - 16, buffer + 1,        img_shading.unity_tables};
  for (const mem_row& r : MEM_ROWS) {
    uint32_t a = where[static_cast<int>(r.where)];
    // An address below MEM_FIOS_START is not dereferenced. Its word counts as 0 both before and
    // after, so for that row the answer, the result and the console line are the real checks.
    bool in_dram = a >= MEM_FIOS_START;
    // Rounded down because two rows point one byte into a word: word + 1 is checked through the
    // word at word.
    uint32_t before = in_dram ? *static_cast<uint32_t*>(dram_ptr(a & ~3u)) : 0;
    mem_outcome o{};
    // Three words: width, address, value. A read is started by a SET as well, with operation 1,
    // and its value of 0 is unused; only the GET that follows fetches what was read.
    o.answer = mem_request(SET_CUR, r.op, words({r.width, a, r.value}), nullptr);
    // Made after writes too, always with the read operation. It shows whether the access replaced
    // the kept result or, when refused, left it alone.
    o.result_answer = mem_request(GET_CUR, 1, {}, &o.result);
    o.word = in_dram ? *static_cast<uint32_t*>(dram_ptr(a & ~3u)) : 0;
    o.before = before;
    g_mem_out->push_back(o);
  }
  g_other_op_answer = mem_request(GET_CUR, 2, {}, nullptr);
  g_done = true;
}

}   // namespace vendor
}   // namespace

// The extension unit's selectors by the rows above: clamps and forms, lengths that store nothing,
// the command channels' states and the stored records.
TEST(UavcXu, RequestsInSequenceAnswerAndSetTheClassState) {
  using namespace vendor;
  ASSERT_TRUE(run_board(vendor::run_rows, &vendor::g_done));
  ASSERT_EQ(vendor::g_out->size(), std::size(vendor::ROWS));
  for (size_t i = 0; i < std::size(vendor::ROWS); i++) {
    const vendor::row& r = vendor::ROWS[i];
    const vendor::outcome& o = (*vendor::g_out)[i];
    SCOPED_TRACE(r.name);
    EXPECT_EQ(o.answer, r.answer);
    EXPECT_EQ(o.posts, r.posts);
    EXPECT_EQ(o.reply, r.reply);
  }
  EXPECT_EQ(g_brightness_after_first_set, minus(256)) << "brightness 0 in the pipeline's form";
  const uavc_xu_state& s = *g_state;
  EXPECT_EQ(std::vector<uint32_t>(s.date_time, s.date_time + 6), (std::vector<uint32_t>{20, 11, 2026, 30, 15, 10}));
  EXPECT_EQ(s.wb_offset, -16);
  EXPECT_EQ(s.v_ready, 0u);
  EXPECT_EQ(s.v_command, 2u) << "the busy channel kept the first command";
}

TEST(UavcXu, TheMemoryAccessReadsDramAndWritesOnlyTheTuningMemory) {
  using vendor::g_mem_out, vendor::MEM_ROWS;
  // The other test of this unit uses the same flag and leaves it true when both run in one
  // process; run_board would then return before this task had filled its list.
  vendor::g_done = false;
  ASSERT_TRUE(run_board(vendor::run_mem_rows, &vendor::g_done));
  ASSERT_EQ(g_mem_out->size(), std::size(MEM_ROWS));
  for (size_t i = 0; i < std::size(MEM_ROWS); i++) {
    const vendor::mem_row& r = MEM_ROWS[i];
    const vendor::mem_outcome& o = (*g_mem_out)[i];
    SCOPED_TRACE(r.name);
    EXPECT_EQ(o.answer, r.answer);
    // The GET answers four bytes after every row, also after a stalled write: a refusal ends that
    // one request and does not block the next.
    EXPECT_EQ(o.result_answer, 4);
    EXPECT_EQ(o.result, r.result);
    EXPECT_EQ(o.word, r.word < 0 ? o.before : r.word);
  }
  // Counts the refusals from the table itself, so a new row that stalls raises the expected number
  // of console lines with no change here. The present table has seven.
  int stalls = 0;
  for (const vendor::mem_row& r : MEM_ROWS) stalls += r.answer == UVC_STALL;
  int refused = 0;
  for (const std::string& line : drv_prints()) refused += line.starts_with("XU memory write refused: ");
  EXPECT_EQ(refused, stalls) << "each refused write says so on the console";
  EXPECT_EQ(vendor::g_other_op_answer, UVC_NO_ANSWER) << "a GET of another operation";
}
