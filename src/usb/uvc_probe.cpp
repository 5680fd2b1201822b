// The probe and commit controls. The host negotiates the stream with probes (each applied to the
// current record field by field: what is out of range is ignored, never refused as a whole, and a
// following GET_CUR shows what was kept) and fixes it with a commit, which the webcam application
// reads through the getters when it starts encoding. The device always answers its own payload size.
#include "uvc_probe.h"

#include <cstring>

#include "src/system/hmsg.h"
#include "src/system/printk.h"

namespace {

// In these request codes bit 7 marks the direction: SET_CUR (0x01) brings data from the host, the
// GET requests (0x81 to 0x87) send it back.
constexpr uint8_t SET_CUR = 0x01, GET_CUR = 0x81, GET_MIN = 0x82, GET_MAX = 0x83, GET_RES = 0x84, GET_LEN = 0x85,
                  GET_INFO = 0x86, GET_DEF = 0x87;
constexpr uint8_t VS_PROBE = 1, VS_COMMIT = 2;
constexpr uint32_t MSG_ENCODE_CHANGED = 0xF1000003, MSG_QUALITY_CHANGED = 0xF100001F;
// FORMAT_MJPEG doubles as the host's bFormatIndex and the stored format. FORMAT_OTHER stands for
// any index but 1, so an index of 0 or 2 both end up as 0x0C.
constexpr uint8_t FORMAT_MJPEG = 1, FORMAT_OTHER = 0x0C;
constexpr uint8_t SIZE_640 = 0, SIZE_320 = 7, H264_SIZE = 2;

// Current (GET_CUR), minimum, maximum and default: 30 frames a second, 640 x 480 or 320 x 240 x 3.
uvc_probe_t g_cur = {0, 1, 1, 333333, 0, 0, 5000, 0, 0, 921600, 512};
// The values follow the member order of uvc_probe_t. The interval counts 100 ns units, so 333333
// is 30 frames a second; 921600 is 640 x 480 x 3 and 230400 is 320 x 240 x 3. These three records
// are only reported to the host: config_uvc_probe_control does not clamp to them.
const uvc_probe_t MIN_REC = {0, 1, 1, 333333, 0, 0, 2000, 0, 0, 230400, 512};
const uvc_probe_t MAX_REC = {0, 1, 2, 333333, 0, 0, 10000, 0, 0, 921600, 512};
const uvc_probe_t DEF_REC = {0, 1, 1, 333333, 0, 0, 10000, 0, 0, 230400, 192};

// What the webcam application sees of the negotiation. A commit fills all but mjpeg_quality, which
// config_uvc_probe_control writes as soon as a probe or commit changes the quality.
struct video_state {
  uint32_t frame_rate;
  uint8_t video_format, h264_size, encode_size, h264_mode;
  uint32_t mjpeg_quality;
};
video_state g_state;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The upper half is widened before the shift, because le16's result would promote to a signed int
// and a set top bit would be shifted into its sign.
uint32_t le32(const uint8_t* p) { return le16(p) | static_cast<uint32_t>(le16(p + 2)) << 16; }
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v));
  put16(p + 2, static_cast<uint16_t>(v >> 16));
}

uint16_t w_length(const uint8_t setup[8]) { return le16(setup + 6); }

// wLength bytes of the reply buffer, at most the buffer (a longer request gets what the buffer holds).
int reply_bytes(const uint8_t setup[8]) {
  // Held in 32 bits to compare with the buffer size: a wLength of 26 gives 26, one of 255 gives
  // 64.
  uint32_t n = w_length(setup);
  return static_cast<int>(n < UVC_REPLY_BYTES ? n : UVC_REPLY_BYTES);
}

// Packs the whole record whatever wLength is; a shorter request is cut by the returned count, so
// the host gets the leading fields.
int answer_record(const uvc_probe_t& rec, const uint8_t setup[8], uint8_t* reply) {
  uvc_probe_pack(rec, reply);
  printk("\t dwMaxPayloadTransferSize : 0x%X", static_cast<unsigned>(rec.dwMaxPayloadTransferSize));
  return reply_bytes(setup);
}

// Shared by probe and commit, so both apply the host's fields by the same rules. The payload size
// is printed only if all 26 bytes came, since it sits in the last four, and it is not taken into
// the current record.
void set_probe(const uint8_t setup[8], const uint8_t* data, uint32_t len) {
  printk("Length of Probe Control = %d.", static_cast<int>(w_length(setup)));
  if (data && len >= UVC_PROBE_BYTES)
    printk("\t dwMaxPayloadTransferSize : 0x%X", static_cast<unsigned>(le32(data + 22)));
  config_uvc_probe_control(data, len);
}

}   // namespace

// The fields are read at their wire offsets instead of copying the struct: dwMaxVideoFrameSize
// sits at byte 18 on the wire, but alignment normally puts it at 20 in memory.
void uvc_probe_unpack(const uint8_t* b, uvc_probe_t* p) {
  p->bmHint = le16(b);
  p->bFormatIndex = b[2];
  p->bFrameIndex = b[3];
  p->dwFrameInterval = le32(b + 4);
  p->wKeyFrameRate = le16(b + 8);
  p->wPFrameRate = le16(b + 10);
  p->wCompQuality = le16(b + 12);
  p->wCompWindowSize = le16(b + 14);
  p->wDelay = le16(b + 16);
  p->dwMaxVideoFrameSize = le32(b + 18);
  p->dwMaxPayloadTransferSize = le32(b + 22);
}

// The inverse of uvc_probe_unpack; the two must keep the same offsets, as config_uvc_probe_control
// packs the current record and unpacks it again. The buffer needs at least 26 bytes.
void uvc_probe_pack(const uvc_probe_t& p, uint8_t* b) {
  put16(b, p.bmHint);
  b[2] = p.bFormatIndex;
  b[3] = p.bFrameIndex;
  put32(b + 4, p.dwFrameInterval);
  put16(b + 8, p.wKeyFrameRate);
  put16(b + 10, p.wPFrameRate);
  put16(b + 12, p.wCompQuality);
  put16(b + 14, p.wCompWindowSize);
  put16(b + 16, p.wDelay);
  put32(b + 18, p.dwMaxVideoFrameSize);
  put32(b + 22, p.dwMaxPayloadTransferSize);
}

void config_uvc_probe_control(const uint8_t* data, uint32_t len) {
  if (!data) return;
  // A short data stage: the fields it does not reach read as the current record's.
  uint8_t b[UVC_PROBE_BYTES];
  // The current record is laid down first and the host's bytes over it. With 4 bytes received,
  // only the hint and the two indexes are new, and every later field compares equal to what is
  // already held.
  uvc_probe_pack(g_cur, b);
  // Bytes past the 26th are dropped, which also keeps the copy inside b.
  memcpy(b, data, len < UVC_PROBE_BYTES ? len : UVC_PROBE_BYTES);
  uvc_probe_t in{};
  uvc_probe_unpack(b, &in);
  // Index 0 is taken here, unlike a frame index of 0, and a commit then treats it as the non-MJPEG
  // format. An index of 3 or more leaves the old one without a message.
  if (in.bFormatIndex <= 2) g_cur.bFormatIndex = in.bFormatIndex;
  if (in.bFrameIndex == 1 || in.bFrameIndex == 2)
    g_cur.bFrameIndex = in.bFrameIndex;
  else if (in.bFrameIndex != 0)
    printk("[Warning] Unsupported Frame Index(%d).", in.bFrameIndex);
  if (in.dwFrameInterval != 0 && in.dwFrameInterval != g_cur.dwFrameInterval)
    g_cur.dwFrameInterval = in.dwFrameInterval;
  // Only a changed quality is passed on, so a host repeating the same probe does not post the
  // message each time.
  if (in.wCompQuality != g_cur.wCompQuality) {
    // The record keeps the host's raw value for GET_CUR; only the copy for the encoder is scaled
    // and limited to 10..50. So 650 gives 6 and becomes 10, 3000 gives 30, and 10000 gives 100 and
    // becomes 50.
    g_cur.wCompQuality = in.wCompQuality;
    uint32_t q = in.wCompQuality / 100u;
    if (q < 10) {
      printk("[Warning] config_uvc_probe_control(): mjpeg quality(%d) < 10, set to 10.", static_cast<int>(q));
      q = 10;
    } else if (q > 50) {
      q = 50;
    }
    g_state.mjpeg_quality = q;
    hmsg_post(MSG_QUALITY_CHANGED);
  }
  if (in.dwMaxVideoFrameSize != 0) g_cur.dwMaxVideoFrameSize = in.dwMaxVideoFrameSize;
}

int process_probe_control(const uint8_t setup[8], const uint8_t* data, uint32_t len, uint8_t* reply) {
  switch (setup[1]) {
    case SET_CUR: set_probe(setup, data, len); return UVC_STATUS_ONLY;
    case GET_CUR: return answer_record(g_cur, setup, reply);
    case GET_MIN: return answer_record(MIN_REC, setup, reply);
    case GET_MAX: return answer_record(MAX_REC, setup, reply);
    case GET_DEF: return answer_record(DEF_REC, setup, reply);
    case GET_INFO: reply[0] = 3; return reply_bytes(setup);
    case GET_RES:
    case GET_LEN: return reply_bytes(setup);
    default: printk("process_probe_control() : Unknown VS request (0x%X)", setup[1]); return reply_bytes(setup);
  }
}

// A commit is a probe whose result is also turned into the application's settings. A SET_CUR
// without data still commits, using the record as the earlier probes left it.
int uvc_commit_control(const uint8_t setup[8], const uint8_t* data, uint32_t len, uint8_t* reply) {
  (void)reply;
  switch (setup[1]) {
    case SET_CUR:
      // Must come first: the frame rate, format and size below are derived from the record this
      // call updates.
      set_probe(setup, data, len);
      // The interval is never 0 (a 0 is not taken).
      g_state.frame_rate = 10000000u / g_cur.dwFrameInterval;
      g_state.h264_size = H264_SIZE;
      if (g_cur.bFormatIndex == FORMAT_MJPEG) {
        g_state.video_format = FORMAT_MJPEG;
        // The record's frame index is only ever 1 or 2, so one of these two lines sets the size.
        if (g_cur.bFrameIndex == 1) g_state.encode_size = SIZE_320;
        if (g_cur.bFrameIndex == 2) g_state.encode_size = SIZE_640;
      } else {
        // Any other format is fixed at 320 x 240, whatever frame index the host chose.
        g_state.video_format = FORMAT_OTHER;
        g_state.h264_mode = 0;
        g_state.encode_size = SIZE_320;
      }
      // Posted after the fields are written, so that a receiver reading the getters finds the
      // committed values.
      hmsg_post(MSG_ENCODE_CHANGED);
      return UVC_STATUS_ONLY;
    case GET_CUR:
    case GET_MIN:
    case GET_MAX:
    case GET_RES:
    case GET_LEN:
    case GET_INFO:
    case GET_DEF: return reply_bytes(setup);
    default: printk("process_probe_control() : Unknown VS request (0x%X)", setup[1]); return reply_bytes(setup);
  }
}

int process_video_streaming_request(const uint8_t setup[8], const uint8_t* data, uint32_t len, uint8_t* reply) {
  uint8_t selector = setup[3];
  if (selector == VS_PROBE) return process_probe_control(setup, data, len, reply);
  if (selector == VS_COMMIT) return uvc_commit_control(setup, data, len, reply);
  printk("process_video_streaming_request() : Unknown VS Control Selector(0x%X)", selector);
  return UVC_NO_ANSWER;
}

const uvc_probe_t& uvc_probe_current() { return g_cur; }

void uvc_video_state_reset() { g_state = video_state{}; }
// Frame rate, quality and H.264 mode stay as they were. No message is posted here; the caller does
// that.
void uvc_video_state_preview() {
  g_state.h264_size = H264_SIZE;
  g_state.encode_size = SIZE_320;
  g_state.video_format = FORMAT_MJPEG;
}
uint32_t uavc_get_frame_rate() { return g_state.frame_rate; }
int uavc_get_encode_size() { return g_state.encode_size; }
int uavc_get_h264_mode() { return g_state.h264_mode; }
int uavc_get_h264_size() { return g_state.h264_size; }
uint32_t uavc_get_mjpeg_quality() { return g_state.mjpeg_quality; }
int uvc_committed_format() { return g_state.video_format; }
// The setters store without a range check and post nothing, so a caller that wants the change
// acted on must post the message itself. They leave the probe record alone, and the next commit
// overwrites all but the quality.
void uavc_set_frame_rate(uint32_t rate) { g_state.frame_rate = rate; }
void uavc_set_video_format(int format) { g_state.video_format = static_cast<uint8_t>(format); }
void uavc_set_encode_size(int index) { g_state.encode_size = static_cast<uint8_t>(index); }
void uavc_set_h264_size(int index) { g_state.h264_size = static_cast<uint8_t>(index); }
void uavc_set_mjpeg_quality(uint32_t quality) { g_state.mjpeg_quality = quality; }
