// The standard unit controls. No control refuses a value: the processing unit stores what the host
// sends (the application reads brightness and hue as signed), the extension unit clamps or ignores
// with a debug text, wrong lengths are ignored; unsupported selectors of the input terminal and the
// processing unit are stalled, selectors outside the standard's range get no answer.
#include "uvc_units.h"

#include <cstring>

#include "src/system/hmsg.h"
#include "src/system/printk.h"
#include "usb.h"

namespace {

constexpr uint8_t SET_CUR = 0x01, GET_CUR = 0x81, GET_MIN = 0x82, GET_MAX = 0x83, GET_RES = 0x84, GET_LEN = 0x85,
                  GET_INFO = 0x86, GET_DEF = 0x87;
constexpr uint32_t MSG_PREVIEW = 0xF1000001, MSG_ENCODE_CHANGED = 0xF1000003, MSG_VIDEO_SYSTEM = 0xF1000004,
                   MSG_3A = 0xF1000014, MSG_AUDIO_VOLUME = 0xF100002F, MSG_APP = 0xF1000040, MSG_RESTART = 0xF1000000;

// Shared by the processing unit, which fills the image fields, and the extension unit, which fills
// the automatic modes, video system and application control.
uvc_image_settings g_img;
uint8_t g_volume;   // the audio input's volume, 0..64
// What the host last set. volume_index is kept apart from g_volume so that muting can zero the
// effective volume and unmuting can bring the old one back.
struct fu_record {
  uint8_t mute, mid;
  uint16_t volume_index;
};
fu_record g_fu;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint8_t selector(const uint8_t setup[8]) { return setup[3]; }
uint16_t w_length(const uint8_t setup[8]) { return le16(setup + 6); }
// The count follows the host's wLength, not the size of the control, and stops at the 64 bytes of
// the reply buffer.
int reply_bytes(const uint8_t setup[8]) {
  uint32_t n = w_length(setup);
  return static_cast<int>(n < UVC_REPLY_BYTES ? n : UVC_REPLY_BYTES);
}
// Low byte first, bits above 15 dropped: 0xFF00, which is -256 as a signed value, goes out as 00
// FF.
int answer16(const uint8_t setup[8], uint8_t* reply, uint32_t v) {
  reply[0] = static_cast<uint8_t>(v);
  reply[1] = static_cast<uint8_t>(v >> 8);
  return reply_bytes(setup);
}
int answer32(const uint8_t setup[8], uint8_t* reply, uint32_t v) {
  for (int i = 0; i < 4; i++) reply[i] = static_cast<uint8_t>(v >> (8 * i));
  return reply_bytes(setup);
}
int answer8(const uint8_t setup[8], uint8_t* reply, uint8_t v) {
  reply[0] = v;
  return reply_bytes(setup);
}
// The received bytes of a SET, zeros past what came.
uint32_t received(const uint8_t* data, uint32_t len, uint32_t n) {
  // Little-endian, stopping at n or at len, whichever is less; null data gives 0. The result is
  // not sign-extended: one byte 0x80 with n = 2 reads as 0x0080, so a caller needing a sign must
  // cast.
  uint32_t v = 0;
  for (uint32_t i = 0; i < n && i < len && data; i++) v |= uint32_t{data[i]} << (8 * i);
  return v;
}

// ---- processing unit ----

struct pu_control {
  uint8_t selector;
  uint32_t uvc_image_settings::*field;
  uint16_t min, max, res, def;
  uint32_t message;
  const char* name;
};
// The lower limits 0xFF00 and 0xFF80 are -256 for brightness and -128 for hue. A new row is enough
// to add a control, as uvc_pu_request looks here before it stalls a selector.
const pu_control PU[] = {
    {0x02, &uvc_image_settings::brightness, 0xFF00, 256, 1, 0, 0xF100000E, "uvc_pu_process_brightness_control()"},
    {0x03, &uvc_image_settings::contrast, 0, 256, 1, 64, 0xF1000010, "uvc_pu_process_contrast_control()"},
    {0x06, &uvc_image_settings::hue, 0xFF80, 128, 1, 0, 0xF1000011, "uvc_pu_process_hue_control()"},
    {0x07, &uvc_image_settings::saturation, 0, 256, 1, 64, 0xF100000D, "uvc_pu_process_saturation_control()"},
    {0x08, &uvc_image_settings::sharpness, 0, 5, 1, 0, 0xF100000C, "uvc_pu_process_sharpness_control()"},
};

int pu_control_request(const pu_control& c, const uint8_t setup[8], const uint8_t* data, uint32_t len, uint8_t* reply) {
  switch (setup[1]) {
    case SET_CUR:
      // The value is not held to the row's min and max. It is stored zero-extended, so -1 arrives
      // as 0x0000FFFF, and it is in place before the message goes out.
      g_img.*c.field = received(data, len, 2);
      hmsg_post(c.message);
      return UVC_STATUS_ONLY;
    case GET_CUR: return answer16(setup, reply, g_img.*c.field & 0xFFFF);
    case GET_MIN: return answer16(setup, reply, c.min);
    case GET_MAX: return answer16(setup, reply, c.max);
    case GET_RES: return answer16(setup, reply, c.res);
    case GET_DEF:
      if (c.selector == 0x03) printk("Contrast Control : GET_DEF.");
      return answer16(setup, reply, c.def);
    // In GET_INFO answers bit 0 means the control can be read and bit 1 that it can be set, so 3
    // is both.
    case GET_INFO: return answer8(setup, reply, 3);
    default: printk("%s : Unknown bRequest = 0x%X", c.name, setup[1]); return reply_bytes(setup);
  }
}

// ---- UVC extension unit ----

using xu_handler = int (*)(const uint8_t setup[8], const uint8_t* data, uint32_t len, uint8_t* reply);

// Tests the length announced in the setup packet, not the bytes that came; if fewer arrive,
// received() fills up with zeros.
bool length_is(const uint8_t setup[8], uint16_t want, const char* name) {
  if (w_length(setup) == want) return true;
  printk("%s(): wLength should be %d, not %d.", name, want, w_length(setup));
  return false;
}

// Four switches packed into the low bits of a 32-bit value: a SET of 0x05 turns ae and af on and
// awb and fourth off. Higher bits are dropped. A wrong length changes nothing and posts nothing,
// but still ends in the normal status stage.
int xu_3a(const uint8_t setup[8], const uint8_t* data, uint32_t len, uint8_t* reply) {
  switch (setup[1]) {
    case SET_CUR:
      if (length_is(setup, 4, "uvc_xu_AE_AWB_AF_func")) {
        uint32_t v = received(data, len, 4);
        g_img.ae = v & 1;
        g_img.awb = v >> 1 & 1;
        g_img.af = v >> 2 & 1;
        g_img.fourth = v >> 3 & 1;
        hmsg_post(MSG_3A);
      }
      return UVC_STATUS_ONLY;
    case GET_CUR:
      return answer32(
          setup, reply,
          uint32_t{g_img.ae} | uint32_t{g_img.awb} << 1 | uint32_t{g_img.af} << 2 | uint32_t{g_img.fourth} << 3);
    case GET_MIN: return answer32(setup, reply, 0);
    case GET_MAX:
    // All four on, which is also the state uvc_units_reset sets.
    case GET_DEF: return answer32(setup, reply, 0x0F);
    case GET_RES: return answer32(setup, reply, 1);
    case GET_LEN: return answer32(setup, reply, 4);
    case GET_INFO: return answer8(setup, reply, 3);
    default: printk("uvc_xu_AE_AWB_AF_func() : Unknown bRequest = 0x%X", setup[1]); return reply_bytes(setup);
  }
}

int xu_video_system(const uint8_t setup[8], const uint8_t* data, uint32_t len, uint8_t* reply) {
  switch (setup[1]) {
    case SET_CUR:
      if (length_is(setup, 4, "uvc_xu_video_system")) {
        uint32_t v = received(data, len, 4);
        // Limited instead of refused: a 5 is stored as 1. The warning comes before the assignment
        // so that it shows the host's own value.
        if (v > 1) {
          printk("[Warning] video system(%d) > 1, set to 1.", static_cast<int>(v));
          v = 1;
        }
        g_img.video_system = static_cast<uint8_t>(v);
        hmsg_post(MSG_VIDEO_SYSTEM);
      }
      return UVC_STATUS_ONLY;
    case GET_CUR: return answer32(setup, reply, g_img.video_system);
    case GET_MIN:
    case GET_DEF: return answer32(setup, reply, 0);
    case GET_MAX:
    case GET_RES: return answer32(setup, reply, 1);
    case GET_LEN: return answer32(setup, reply, 4);
    case GET_INFO: return answer8(setup, reply, 3);
    default: printk("uvc_xu_video_system() : Unknown bRequest = 0x%X", setup[1]); return reply_bytes(setup);
  }
}

// The application control is one byte, stored without comparing it to the maximum of 4 that
// GET_MAX reports. GET_MAX is also more than a read: it can start the preview.
int xu_app(const uint8_t setup[8], const uint8_t* data, uint32_t len, uint8_t* reply) {
  switch (setup[1]) {
    case SET_CUR:
      if (length_is(setup, 1, "uvc_xu_uavc_app")) {
        g_img.app_control = static_cast<uint8_t>(received(data, len, 1));
        hmsg_post(MSG_APP);
      }
      return UVC_STATUS_ONLY;
    case GET_CUR: return answer8(setup, reply, g_img.app_control);
    case GET_MIN: return answer8(setup, reply, 0);
    case GET_MAX:
      // The preview trigger: the webcam application shows the 320 x 240 MJPEG preview.
      if (uavc_device_status_clear(UAVC_STATUS_PREVIEW_HELD)) {
        // The preview's format and size are set before the two messages, so that whoever handles
        // them reads the new state. The host is answered 4 whether or not the preview was
        // triggered.
        uvc_video_state_preview();
        hmsg_post(MSG_ENCODE_CHANGED);
        hmsg_post(MSG_PREVIEW);
      }
      return answer8(setup, reply, 4);
    case GET_RES:
    case GET_LEN: return answer8(setup, reply, 1);
    case GET_INFO: return answer8(setup, reply, 3);
    case GET_DEF: return reply_bytes(setup);
    default: printk("uvc_xu_uavc_app() : Unknown bRequest = 0x%X", setup[1]); return reply_bytes(setup);
  }
}

// Any SET_CUR posts the restart message: neither the length nor the data is looked at. Its
// GET_INFO answer is 2, settable only, although GET_CUR still answers 0.
int xu_reboot(const uint8_t setup[8], const uint8_t*, uint32_t, uint8_t* reply) {
  switch (setup[1]) {
    case SET_CUR: hmsg_post(MSG_RESTART); return UVC_STATUS_ONLY;
    case GET_CUR:
    case GET_MIN: return answer8(setup, reply, 0);
    case GET_MAX: return answer8(setup, reply, 4);
    case GET_RES:
    case GET_LEN: return answer8(setup, reply, 1);
    case GET_INFO: return answer8(setup, reply, 2);
    case GET_DEF: return reply_bytes(setup);
    default: printk("uvc_xu_reboot() : Unknown bRequest = 0x%X", setup[1]); return reply_bytes(setup);
  }
}

// Selectors without a control (and the firmware version of selector 3, whose image words are not
// kept in this build).
int xu_default(const uint8_t setup[8], const uint8_t*, uint32_t, uint8_t* reply) {
  // Handlers share the reply buffer, so it is cleared first; otherwise a GET that only returns a
  // count would send bytes left from an earlier answer.
  memset(reply, 0, UVC_REPLY_BYTES);
  switch (setup[1]) {
    case GET_CUR:
    case GET_MIN:
    case GET_MAX:
    case GET_DEF: return reply_bytes(setup);
    case GET_INFO: return answer8(setup, reply, 3);
    // The answer is a 16-bit number saying the control is 10 bytes long, not ten bytes of data.
    case GET_LEN: return answer16(setup, reply, 10);
    case GET_RES: return reply_bytes(setup);
    default: printk("UVC Default() : Unknown bRequest = 0x%X", setup[1]); return reply_bytes(setup);
  }
}

// Indexed by selector. Slots 0 and 3 and those from 6 up are null, and uvc_xu_request sends them
// to xu_default.
const xu_handler XU[32] = {nullptr, xu_3a, xu_video_system, nullptr, xu_app, xu_reboot};

// ---- UAC feature unit ----

int fu_mute(const uint8_t setup[8], const uint8_t* data, uint32_t len, uint8_t* reply) {
  switch (setup[1]) {
    case SET_CUR:
      g_fu.mute = static_cast<uint8_t>(received(data, len, 1));
      // Only the value 1 mutes; any other restores the last index set through fu_volume. With an
      // index of 40, a mute gives 0 and an unmute gives 40 again.
      g_volume = g_fu.mute == 1 ? 0 : static_cast<uint8_t>(g_fu.volume_index);
      hmsg_post(MSG_AUDIO_VOLUME);
      return UVC_STATUS_ONLY;
    case GET_CUR: return answer8(setup, reply, g_fu.mute);
    default: printk("uac_fu_process_mute_control() : Unknown bRequest = 0x%X", setup[1]); return reply_bytes(setup);
  }
}

int fu_volume(const uint8_t setup[8], const uint8_t* data, uint32_t len, uint8_t* reply) {
  switch (setup[1]) {
    case SET_CUR: {
      // The cast restores the sign that received() does not extend; without it, negative decibels
      // would read as large positive ones.
      auto v = static_cast<int16_t>(received(data, len, 2));
      int d = v >> 8;   // whole decibels, -128..127
      // Maps the decibel range onto 0..64 with 0 dB in the middle. -128 gives -8192 / 254 = -32
      // and so 0; 0 gives 32; 127 gives 32 + 32 = 64. Division truncates towards zero, so -6 gives
      // -1 and so 31.
      auto index = static_cast<uint8_t>(d * 64 / 254 + 32);
      g_fu.volume_index = index;
      g_volume = index;
      hmsg_post(MSG_AUDIO_VOLUME);
      return UVC_STATUS_ONLY;
    }
    case GET_CUR: return answer16(setup, reply, g_fu.volume_index);
    // The lowest and highest signed 16-bit values, which a SET maps to index 0 and index 64.
    case GET_MIN: return answer16(setup, reply, 0x8000);
    case GET_MAX: return answer16(setup, reply, 0x7FFF);
    case GET_RES: return answer16(setup, reply, 0x0001);
    default: printk("uac_fu_process_volume_control() : Unknown bRequest = 0x%X", setup[1]); return reply_bytes(setup);
  }
}

// The value is kept for GET_CUR and printed, but no message is posted and the volume is
// unaffected. The limits 0x80 and 0x7F are -128 and 127 as a signed byte.
int fu_mid(const uint8_t setup[8], const uint8_t* data, uint32_t len, uint8_t* reply) {
  switch (setup[1]) {
    case SET_CUR:
      g_fu.mid = static_cast<uint8_t>(received(data, len, 1));
      printk("                mid = 0x%X.", g_fu.mid);
      return UVC_STATUS_ONLY;
    case GET_CUR: return answer8(setup, reply, g_fu.mid);
    case GET_MIN: return answer8(setup, reply, 0x80);
    case GET_MAX: return answer8(setup, reply, 0x7F);
    case GET_RES: return answer8(setup, reply, 1);
    default: printk("uac_fu_process_volume_control() : Unknown bRequest = 0x%X", setup[1]); return reply_bytes(setup);
  }
}

}   // namespace

// No input terminal control is implemented, so the request code does not matter. Selectors 0, 0x0C
// and those above 0x11 get no answer.
int uvc_it_request(const uint8_t setup[8]) {
  uint8_t s = selector(setup);
  if ((s >= 0x01 && s <= 0x0B) || (s >= 0x0D && s <= 0x11)) return UVC_STALL;
  printk("Unknown Control Selector(0x%X)", s);
  return UVC_NO_ANSWER;
}

int uvc_pu_request(const uint8_t setup[8], const uint8_t* data, uint32_t len, uint8_t* reply) {
  uint8_t s = selector(setup);
  // The table is searched before the range test, because its selectors lie inside 0x01..0x12 and
  // would otherwise be stalled.
  for (const pu_control& c : PU)
    if (c.selector == s) return pu_control_request(c, setup, data, len, reply);
  if (s >= 0x01 && s <= 0x12) return UVC_STALL;
  printk("Unknown PU Control Selector(0x%X)", s);
  return UVC_NO_ANSWER;
}

int uvc_xu_request(const uint8_t setup[8], const uint8_t* data, uint32_t len, uint8_t* reply) {
  uint8_t s = selector(setup);
  // The bound is tested first, as a selector can be up to 255 and the table has 32 slots. Unlike
  // the other units, this one neither stalls nor stays silent: xu_default takes the rest.
  xu_handler h = s < 32 && XU[s] ? XU[s] : xu_default;
  return h(setup, data, len, reply);
}

int uac_fu_request(const uint8_t setup[8], const uint8_t* data, uint32_t len, uint8_t* reply) {
  switch (selector(setup)) {
    case 0x01: return fu_mute(setup, data, len, reply);
    case 0x02: return fu_volume(setup, data, len, reply);
    case 0x04: return fu_mid(setup, data, len, reply);
    // An unknown selector is stalled here, where the video units leave one outside their range
    // unanswered.
    default: printk("Unknown Control Selector(0x%X)", selector(setup)); return UVC_STALL;
  }
}

// The interface's own controls: power mode (1) and request error code (2). Neither keeps state: a
// SET of the power mode is acknowledged without storing it, and GET_CUR answers constants.
int process_video_control_request(const uint8_t setup[8], uint8_t* reply) {
  switch (selector(setup)) {
    case 0x01:
      switch (setup[1]) {
        case SET_CUR: printk("Power Mode Control : UVC_SET_CUR."); return UVC_STATUS_ONLY;
        case GET_CUR: printk("Power Mode Control : UVC_GET_CUR."); return answer8(setup, reply, 0x80);
        case GET_INFO: printk("Power Mode Control : GET_INFO."); return answer8(setup, reply, 3);
        default:
          printk("process_power_mode_control() : Unknown VC request (0x%X)", setup[1]);
          return reply_bytes(setup);
      }
    case 0x02:
      switch (setup[1]) {
        case GET_CUR: printk("Request Error Code Control : UVC_GET_CUR."); return answer8(setup, reply, 0);
        // Only bit 0 is set: the error code can be read but not set, and a SET_CUR falls to the
        // default branch.
        case GET_INFO: printk("Request Error Code Control : GET_INFO."); return answer8(setup, reply, 1);
        default:
          printk("process_request_error_code_control() : Unknown VC request (0x%X)", setup[1]);
          return reply_bytes(setup);
      }
    default:
      printk("process_video_control_request() : Unknown VS Control Selector(0x%X)", selector(setup));
      return UVC_NO_ANSWER;
  }
}

// The four automatic modes start on; the other fields take the struct's initial values. The audio
// side, g_fu and g_volume, is not touched, so mute and volume outlast a reset.
void uvc_units_reset() {
  g_img = uvc_image_settings{};
  g_img.ae = g_img.awb = g_img.af = g_img.fourth = 1;
}

// A reference to the live settings, not a snapshot: a later SET from the host shows through it.
const uvc_image_settings& uavc_image_settings() { return g_img; }
uint8_t uavc_get_audio_volume() { return g_volume; }
// Changes the effective volume only. The feature unit still reports its own index, and the host's
// next mute or volume SET overwrites this value.
void uavc_set_audio_volume(uint8_t volume) { g_volume = volume; }
// Writes through this reference show in the next GET_CUR but post no message.
uvc_image_settings& uavc_image_settings_for_update() { return g_img; }
