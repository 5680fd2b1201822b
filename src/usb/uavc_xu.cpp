// The vendor extension unit's 90 selectors. Most are a stored word with a length condition and a
// range (one row of SIMPLE each); the rest, whose forms differ, have a handler of their own. No
// control refuses a value: out-of-range values are clamped or replaced with a debug text, wrong
// lengths store nothing or a default. The one stall is a memory write outside the tuning memory.
#include "uavc_xu.h"

#include <cstring>

#include "io.h"
#include "kernel.h"
#include "src/drivers/soc/rtc.h"
#include "src/storage/fw_format.h"
#include "src/storage/fwprog.h"
#include "src/system/bootparam.h"
#include "src/system/hmsg.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"
#include "usb.h"
#include "uvc_probe.h"
#include "uvc_units.h"

namespace {

constexpr uint8_t SET_CUR = 0x01, GET_CUR = 0x81;
// This many reply bytes are zeroed before a GET_CUR answer is built, so the caller's reply buffer
// must hold at least that many even for a one-byte answer. The longest word answer here is 11
// words, 44 bytes, which stays inside it.
constexpr uint32_t CLEARED_REPLY = 64;
// The curve is the longest answer and sets the size of the whole reply buffer, so selector 32
// fills it exactly.
constexpr uint32_t GAMMA_BYTES = UAVC_XU_REPLY_BYTES;
constexpr TMO REBOOT_DELAY_MS = 100;
// The microcode's code image, where its loader puts it: its version and date words.
constexpr uint32_t UCODE_CODE_ADDR = 0xc7e00000u, UCODE_VERSION_OFF = 0x20, UCODE_DATE_OFF = 0x24;

// A message is only a code and carries no value. Handlers therefore store the new setting first
// and post afterwards, and the receiver has to fetch the setting from the shared state.
constexpr uint32_t MSG_RESTART = 0xF1000000, MSG_PREVIEW = 0xF1000001, MSG_ENCODE = 0xF1000003, MSG_VIDEO = 0xF1000004,
                   MSG_AUDIO_DEFAULTS = 0xF1000005, MSG_START_ENCODE = 0xF1000006, MSG_STOP_ENCODE = 0xF1000007,
                   MSG_AUDIO_OFF = 0xF1000009, MSG_AUDIO_ON = 0xF100000A, MSG_SHARPNESS = 0xF100000C,
                   MSG_SATURATION = 0xF100000D, MSG_BRIGHTNESS = 0xF100000E, MSG_CONTRAST = 0xF1000010,
                   MSG_HUE = 0xF1000011, MSG_WB_SHIFT = 0xF1000012, MSG_AGC = 0xF1000013, MSG_3A = 0xF1000014,
                   MSG_RECORD_K = 0xF1000017, MSG_TRIPLE_J = 0xF1000018, MSG_DATE_TIME = 0xF100001A,
                   MSG_DATE_TIME_NONE = 0xF100001B, MSG_QUALITY = 0xF100001F, MSG_OSD_ON = 0xF1000020,
                   MSG_OSD_OFF = 0xF1000021, MSG_DIAGNOSTICS = 0xF1000023, MSG_RECORD_L = 0xF1000024,
                   MSG_SENSOR_SN = 0xF1000025, MSG_COMMAND_U = 0xF1000027, MSG_PARAM_N = 0xF1000028,
                   MSG_AUDIO_H = 0xF1000029, MSG_CFA = 0xF100002B, MSG_PARAM_P = 0xF100002C, MSG_PARAM_Q = 0xF100002D,
                   MSG_RECORD_S = 0xF100002E, MSG_AIN_VOLUME = 0xF100002F, MSG_GAMMA = 0xF1000031,
                   MSG_PARAM_G = 0xF1000034, MSG_COMMAND_V = 0xF1000035, MSG_COMMAND_V_READ = 0xF1000036,
                   MSG_SWITCH_T = 0xF1000038, MSG_COMMAND_W = 0xF1000039, MSG_AIN_DEVICE = 0xF100003D;

// The settings and records behind the selectors, handed out read-only by uavc_xu_get_state() and
// set to their defaults by uavc_xu_reset(). The image settings, the frame rate, the audio volume
// and the JPEG quality live behind their own accessors instead.
uavc_xu_state g_xu;
// g_fw is grouped by slot, not by image: 0, 3 and 4 are words of the BLD entry, 1, 5 and 6 of the
// PRI entry, 8 of the DSP entry, and 2 and 7 are the microcode's date and version.
// uavc_fw_versions_load() fills it.
uint32_t g_fw[9], g_fw_image;
// Bit 0 set means off in both words. They are kept outside g_xu, so uavc_xu_reset() has to set
// them separately.
uint32_t g_video_control, g_audio_control;

// One request: its setup packet, its data stage and the reply being built.
struct xu_req {
  const uint8_t* setup;
  const uint8_t* data;
  // The number of bytes that 'data' holds. The handlers choose a form by wLength but read by this
  // count, so the two are kept apart.
  uint32_t len;
  uint8_t* reply;
  uint8_t request() const { return setup[1]; }
  // USB setup fields are little-endian, so byte 6 is the low half: bytes 0x14 0x00 give 20.
  uint16_t wlength() const { return static_cast<uint16_t>(setup[6] | setup[7] << 8); }
  // The u32 at 'off' of the data stage, zeros past what came.
  uint32_t u32(uint32_t off) const {
    uint32_t v = 0;
    // Bytes are gathered one at a time, so 'off' needs no alignment and a null or short stage
    // reads as zeros. With a 5-byte stage, u32(4) takes only byte 4 and returns a value of 0 to
    // 255.
    for (uint32_t i = 0; i < 4 && off + i < len && data; i++) v |= uint32_t{data[off + i]} << (8 * i);
    return v;
  }
  uint8_t u8(uint32_t off) const { return off < len && data ? data[off] : 0; }
  uint16_t u16(uint32_t off) const { return static_cast<uint16_t>(u8(off) | u8(off + 1) << 8); }
};
using xu_fn = int (*)(xu_req&);

// Stores the value low byte first at any alignment, so packed reply layouts do not depend on how
// the compiler would lay out a struct.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put16(uint8_t* p, uint16_t v) { p[0] = static_cast<uint8_t>(v), p[1] = static_cast<uint8_t>(v >> 8); }

// A GET_CUR answer of 'n' bytes: the first 64 bytes of the reply cleared, then filled by the caller.
int get_answer(xu_req& r, uint32_t n) {
  // The clearing gives zeros to padding and to fields a handler does not write. It must come
  // before the caller's own stores, because it would wipe them.
  memset(r.reply, 0, CLEARED_REPLY);
  return static_cast<int>(n);
}
// Nothing checks 'count' against the reply's size, so the caller must keep 4 * count within the
// buffer. The return value is the byte count to send, for example 20 for five words.
int answer_words(xu_req& r, const uint32_t* words, uint32_t count) {
  int n = get_answer(r, 4 * count);
  for (uint32_t i = 0; i < count; i++) put32(r.reply + 4 * i, words[i]);
  return n;
}
int answer_word(xu_req& r, uint32_t v) { return answer_words(r, &v, 1); }
// A SET_CUR taken: the word posted (none for 0) after the status stage is due.
int taken(uint32_t message) {
  // The message is posted before the return, so whatever the receiver will read must already be
  // stored when a handler calls this.
  if (message) hmsg_post(message);
  return UVC_STATUS_ONLY;
}

// ---- the stored-word rows ----

// How a row takes its value: from the data whatever wLength was, only from a 4-byte data stage (other
// lengths store nothing), or from a 4-byte stage with a default for other lengths.
enum class take : uint8_t { any, len4, len4_else };
// One row describes a selector completely, and simple_request() interprets it. The fields depend
// on 'how': 'fallback' counts for len4_else, or for take::any when has_fallback is set, and is
// ignored for len4.
struct simple_row {
  uint8_t selector;
  uint32_t (*get)();
  void (*set)(uint32_t);
  uint32_t message;
  take how;
  uint32_t fallback;   // len4_else: the value of other lengths; any: the value of an empty stage
  bool has_fallback;   // any: whether an empty stage gives the fallback
  uint32_t bytes;      // 4, or 1 for rows that take the first byte
  // The limit is compared unsigned and before 'set' runs, so it also protects setters that narrow
  // to a byte: a volume of 300 becomes 64 instead of wrapping to 44.
  uint32_t max;        // values above become max (0: no range)
  const char* over;    // the text of a value above max
};

uvc_image_settings& img() { return uavc_image_settings_for_update(); }

// A message of 0 marks a value that is stored without telling anyone, as for selectors 28, 36, 57
// and 63. Selector 63 replaces the whole audio control word, so its bit 0 also changes what
// uavc_audio_enabled() returns.
const simple_row SIMPLE[] = {
    {9, [] { return g_xu.param_a; }, [](uint32_t v) { g_xu.param_a = v; }, MSG_ENCODE, take::any, 0, false, 4, 0,
     nullptr},
    {10, [] { return g_xu.param_b; }, [](uint32_t v) { g_xu.param_b = v; }, MSG_ENCODE, take::any, 0, false, 4, 0,
     nullptr},
    {12, uavc_get_frame_rate, uavc_set_frame_rate, MSG_VIDEO, take::any, 30, true, 4, 0, nullptr},
    {22, [] { return g_xu.vin_device; }, [](uint32_t v) { g_xu.vin_device = v; }, MSG_VIDEO, take::any, 0, false, 4, 0,
     nullptr},
    {28, [] { return g_xu.param_m; }, [](uint32_t v) { g_xu.param_m = v; }, 0, take::any, 0, true, 4, 0, nullptr},
    {34, [] { return uint32_t{uavc_get_audio_volume()}; },
     [](uint32_t v) { uavc_set_audio_volume(static_cast<uint8_t>(v)); }, MSG_AIN_VOLUME, take::len4, 0, false, 4, 64,
     "[Warning] audio input volume(%d) > 64, set to 64."},
    {36, [] { return g_xu.param_e; }, [](uint32_t v) { g_xu.param_e = v; }, 0, take::len4_else, 0, false, 4, 0,
     nullptr},
    {38, [] { return g_xu.aout_volume; }, [](uint32_t v) { g_xu.aout_volume = v; }, MSG_ENCODE, take::len4, 0, false, 4,
     64, "[Warning] audio out volume(%d) > 64, set to 64."},
    {39, [] { return uint32_t{g_xu.ain_gain}; }, [](uint32_t v) { g_xu.ain_gain = static_cast<uint8_t>(v); },
     MSG_ENCODE, take::len4, 0, false, 1, 0, nullptr},
    {45, [] { return img().sharpness; }, [](uint32_t v) { img().sharpness = v; }, MSG_SHARPNESS, take::len4_else, 0,
     false, 4, 0, nullptr},
    {50, [] { return g_xu.param_g; }, [](uint32_t v) { g_xu.param_g = v; }, MSG_PARAM_G, take::any, 0, false, 4, 0,
     nullptr},
    {52, [] { return g_xu.agc; }, [](uint32_t v) { g_xu.agc = v; }, MSG_AGC, take::len4_else, 0, false, 4, 127,
     "[UAVC] agc value(%d) > 127, set to 127."},
    {57, [] { return static_cast<uint32_t>(uavc_get_stream_mode()); },
     [](uint32_t v) { uavc_set_stream_mode(static_cast<uint8_t>(v)); }, 0, take::len4_else, 0, false, 1, 0, nullptr},
    {63, uavc_get_audio_control, [](uint32_t v) { g_audio_control = v; }, 0, take::len4, 0, false, 4, 0, nullptr},
    {68, [] { return uint32_t{img().video_system}; }, [](uint32_t v) { img().video_system = static_cast<uint8_t>(v); },
     MSG_VIDEO, take::len4_else, 0, false, 4, 1, "[Warning] video system(%d) > 1, set to 1."},
    {69, [] { return g_xu.param_n; }, [](uint32_t v) { g_xu.param_n = v; }, MSG_PARAM_N, take::len4, 0, false, 4, 0,
     nullptr},
    {70, [] { return uint32_t{g_xu.audio_h}; }, [](uint32_t v) { g_xu.audio_h = static_cast<uint8_t>(v); }, MSG_AUDIO_H,
     take::len4, 0, false, 1, 0, nullptr},
    {72, [] { return g_xu.param_p; }, [](uint32_t v) { g_xu.param_p = v; }, MSG_PARAM_P, take::len4, 0, false, 4, 1,
     nullptr},
    {73, [] { return g_xu.param_q; }, [](uint32_t v) { g_xu.param_q = v; }, MSG_PARAM_Q, take::len4, 0, false, 4, 0,
     nullptr},
};

// A volume of 80 sent to selector 34 passes the length test, exceeds 64, is logged, stored as 64
// and then announced with MSG_AIN_VOLUME. The same request with 2 bytes stores nothing and posts
// nothing, yet still completes with a status stage.
int simple_request(const simple_row& row, xu_req& r) {
  if (r.request() == GET_CUR) return answer_word(r, row.get());
  if (r.request() != SET_CUR) return UVC_NO_ANSWER;
  uint32_t v;
  if (row.how == take::any) {
    v = row.bytes == 1 ? r.u8(0) : r.u32(0);
    // Only a really empty request takes the fallback. For selector 12 no data gives a frame rate
    // of 30, while a one-byte stage holding 15 gives 15, because the absent bytes read as zeros.
    if (r.wlength() == 0 && row.has_fallback) v = row.fallback;
  } else if (r.wlength() == 4) {
    v = row.bytes == 1 ? r.u8(0) : r.u32(0);
  } else if (row.how == take::len4_else) {
    v = row.fallback;
  } else {
    return UVC_STATUS_ONLY;
  }
  // The comparison is unsigned, so a negative number from the host counts as very large and
  // becomes the maximum, although the text prints it as negative.
  if (row.max && v > row.max) {
    if (row.over) printk(row.over, static_cast<int>(v));
    v = row.max;
  }
  row.set(v);
  return taken(row.message);
}

// ---- the image settings in the tools' 0..255 forms ----

int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// Brightness and hue: the tool's 0..255 around 128 (brightness in steps of 2).
void set_brightness(int32_t v) { img().brightness = static_cast<uint32_t>((clamp(v, 0, 255) - 128) * 2); }
// The inverse of set_brightness(): 200 is stored as (200 - 128) * 2 = 144 and read back as 144 / 2
// + 128 = 200. The stored word is signed in an unsigned field, so it must be cast before the
// division, or the negative half would come out as huge values.
uint32_t get_brightness() {
  return static_cast<uint32_t>(clamp(static_cast<int32_t>(img().brightness) / 2 + 128, 0, 255));
}
// The tool's 0..255 becomes -128..127, held as a signed value in an unsigned word. For example 100
// is stored as -28, and get_hue() returns 100 again.
void set_hue(int32_t v) { img().hue = static_cast<uint32_t>(clamp(v, 0, 255) - 128); }
uint32_t get_hue() { return static_cast<uint32_t>(clamp(static_cast<int32_t>(img().hue) + 128, 0, 255)); }
// The argument is unsigned, so a negative number from the host ends at 255 here, whereas
// brightness and hue take it as signed and end at 0.
void set_contrast(uint32_t v) { img().contrast = v > 255 ? 255 : v; }
uint32_t get_contrast() { return img().contrast > 255 ? 255 : img().contrast; }
void set_saturation(uint32_t v) { img().saturation = v > 255 ? 255 : v; }
uint32_t get_saturation() { return img().saturation > 256 ? 255 : img().saturation; }

// One setting of selectors 41-44: its form for a 4-byte stage, its default for other lengths.
struct image_row {
  uint8_t selector;
  void (*set)(uint32_t);
  uint32_t (*get)();
  // This is in the stored form, not the tool's form, and does not go through 'set'. The brightness
  // default 0 therefore reads back as 128, the middle of the tool's range, while passing 0 to
  // set_brightness() would store -256.
  uint32_t fallback;   // stored as it is
  uint32_t message;
  const char* incorrect;
};
const image_row IMAGE[] = {
    {41, [](uint32_t v) { set_brightness(static_cast<int32_t>(v)); }, get_brightness, 0, MSG_BRIGHTNESS,
     "[UAVC] Incorrect setting - default brightness"},
    {42, set_contrast, get_contrast, 64, MSG_CONTRAST, "[UAVC] Incorrect setting - default contrast"},
    {43, [](uint32_t v) { set_hue(static_cast<int32_t>(v)); }, get_hue, 0, MSG_HUE,
     "[UAVC] Incorrect setting - default hue"},
    {44, set_saturation, get_saturation, 64, MSG_SATURATION, "[UAVC] Incorrect setting - default saturation"},
};
// Gives direct access to the stored word, so that a fallback can skip the conversion in the row's
// setter. The default case stands for selector 44, so a new row in IMAGE needs a case of its own
// here.
uint32_t* image_field(uint8_t selector) {
  switch (selector) {
    case 41: return &img().brightness;
    case 42: return &img().contrast;
    case 43: return &img().hue;
    default: return &img().saturation;
  }
}

// Unlike the len4 rows, a wrong length is not ignored here: it resets the setting to its fallback
// and still posts the message, so the receiver applies the default.
int image_request(const image_row& row, xu_req& r) {
  if (r.request() == GET_CUR) return answer_word(r, row.get());
  if (r.request() != SET_CUR) return UVC_NO_ANSWER;
  if (r.wlength() == 4) {
    row.set(r.u32(0));
  } else {
    printk("%s", row.incorrect);
    *image_field(row.selector) = row.fallback;
  }
  return taken(row.message);
}

// ---- the handlers of their own ----

int xu_sensor_sn(xu_req& r) {
  if (r.request() == GET_CUR) return answer_words(r, g_xu.sensor_sn, 11);
  if (r.request() != SET_CUR) return UVC_NO_ANSWER;
  // The words past a short data stage are taken as zeros.
  if (r.wlength() >= 20) {
    for (uint32_t i = 0; i < 11; i++) g_xu.sensor_sn[i] = r.u32(4 * i);
    const uint32_t* w = g_xu.sensor_sn;
    printk("sensor_sn = %X-%X-%X-%X", w[6], w[5], w[4], w[3]);
    printk("sensor_sn = %X-%X-%X-%X", w[10], w[9], w[8], w[7]);
  }
  return taken(MSG_SENSOR_SN);
}

// Every request, SET_CUR included, answers the versions (the tool reads them with either).
int xu_fw_version(xu_req& r) {
  // Loading again on each request makes the answer follow the flash table and the microcode words
  // in memory as they are now, not as they were at the last reset.
  uavc_fw_versions_load();
  // Regroups g_fw by field for the host: the words at offset 8 of BLD and PRI and the microcode
  // date, then the words at offset 4 and the microcode version, then the words at offset 0 of BLD,
  // PRI and DSP. Reply word 4 is thus g_fw[5].
  static constexpr uint8_t ORDER[9] = {0, 1, 2, 3, 5, 7, 4, 6, 8};
  uint32_t words[10];
  for (int i = 0; i < 9; i++) words[i] = g_fw[ORDER[i]];
  words[9] = g_fw_image;
  return answer_words(r, words, 10);
}

int xu_reboot(xu_req& r) {
  // The delay runs in the calling task and applies to any request. Only a SET_CUR then posts the
  // restart.
  dly_tsk(REBOOT_DELAY_MS);
  if (r.request() == SET_CUR) hmsg_post(MSG_RESTART);
  return UVC_STATUS_ONLY;
}

// The request code is not looked at here or in the two encode commands below, so any request to
// these selectors posts the message and gets a status stage without data.
int xu_preview(xu_req&) {
  printk("[UAVC] boot dsp - enable preview");
  return taken(MSG_PREVIEW);
}
int xu_encode_start(xu_req&) { return taken(MSG_START_ENCODE); }
int xu_encode_stop(xu_req&) { return taken(MSG_STOP_ENCODE); }
int xu_nop(xu_req&) { return UVC_STATUS_ONLY; }

int xu_video_format(xu_req& r) {
  // The answer is the format committed through the probe and commit controls, not the value last
  // set through this selector, so a host may read back something other than it wrote.
  if (r.request() == GET_CUR) return answer_word(r, static_cast<uint32_t>(uvc_committed_format()));
  if (r.request() != SET_CUR) return UVC_STATUS_ONLY;
  uavc_set_video_format(r.u8(0));
  return taken(MSG_ENCODE);
}

int xu_mjpeg_quality(xu_req& r) {
  if (r.request() == GET_CUR) return answer_word(r, uavc_get_mjpeg_quality());
  if (r.request() != SET_CUR) return UVC_NO_ANSWER;
  // An empty stage means 50, the same default that uavc_xu_reset() sets. Other values end in
  // 10..100: 5 becomes 10 and 250 becomes 100. Since q is unsigned, -1 from the host also becomes
  // 100.
  uint32_t q = r.wlength() == 0 ? 50 : r.u32(0);
  if (q < 10) {
    printk("[UAVC] xu_mjpeg_quality(): mjpeg quality(%d) < 10, set to 10.", static_cast<int>(q));
    q = 10;
  } else if (q > 100) {
    printk("[UAVC] xu_mjpeg_quality(): mjpeg quality(%d) > 100, set to 100.", static_cast<int>(q));
    q = 100;
  }
  uavc_set_mjpeg_quality(q);
  return taken(MSG_QUALITY);
}

int xu_bit_rate(xu_req& r) {
  if (r.request() == GET_CUR) {
    const uint32_t w[2] = {g_xu.bit_rate, g_xu.quality};
    return answer_words(r, w, 2);
  }
  if (r.request() != SET_CUR) return UVC_NO_ANSWER;
  if (r.wlength() == 0) {
    g_xu.bit_rate = 8000, g_xu.quality = 0;
  } else {
    g_xu.bit_rate = r.u32(0);
    // A fifth byte is enough to give a quality, since u32(4) fills the absent bytes with zeros. A
    // 4-byte request sets only the bit rate and returns the quality to 0.
    g_xu.quality = r.wlength() >= 5 ? r.u32(4) : 0;
  }
  printk("set bit rate = %d, quality to %d", static_cast<int>(g_xu.bit_rate), static_cast<int>(g_xu.quality));
  return taken(MSG_ENCODE);
}

int xu_param_triple(xu_req& r) {
  if (r.request() == GET_CUR) return answer_words(r, g_xu.triple, 2);
  if (r.request() != SET_CUR) return UVC_NO_ANSWER;
  uint32_t* t = g_xu.triple;
  // The length selects the form. With 4 bytes the third word keeps its old value, with 8 it
  // becomes 1, with 12 it comes from the host, and any other length clears all three. A GET_CUR
  // returns only the first two.
  switch (r.wlength()) {
    case 4: t[0] = r.u32(0), t[1] = 0; break;
    case 8: t[0] = r.u32(0), t[1] = r.u32(4), t[2] = 1; break;
    case 12: t[0] = r.u32(0), t[1] = r.u32(4), t[2] = r.u32(8); break;
    default: t[0] = t[1] = t[2] = 0; break;
  }
  return taken(MSG_ENCODE);
}

int xu_device_status(xu_req& r) {
  if (r.request() == GET_CUR) return answer_word(r, uavc_get_device_status());
  return r.request() == SET_CUR ? UVC_STATUS_ONLY : UVC_NO_ANSWER;
}

int xu_encode_size(xu_req& r) {
  if (r.request() == GET_CUR) {
    const uint32_t w[2] = {static_cast<uint32_t>(uavc_get_h264_size()), static_cast<uint32_t>(uavc_get_encode_size())};
    return answer_words(r, w, 2);
  }
  if (r.request() != SET_CUR) return UVC_NO_ANSWER;
  // The sizes are taken only while selector 22 holds device 0. Otherwise they stay as they were,
  // but MSG_VIDEO is still posted.
  if (g_xu.vin_device != 0) {
    printk("[UAVC] xu_encode_size(): unsupported vin device %d.", static_cast<int>(g_xu.vin_device));
  } else {
    // An empty stage selects H.264 size 2, and any other length uses byte 0. The second size is
    // taken from byte 4 only when the request is exactly 8 bytes long, and is 0 otherwise.
    uavc_set_h264_size(r.wlength() == 0 ? 2 : r.u8(0));
    uavc_set_encode_size(r.wlength() == 8 ? r.u8(4) : 0);
    printk("set h264 size to %d, mjpeg size to %d.", uavc_get_h264_size(), uavc_get_encode_size());
  }
  return taken(MSG_VIDEO);
}

int xu_osd(xu_req& r) {
  if (r.request() == GET_CUR) return answer_word(r, g_xu.osd);
  if (r.request() != SET_CUR) return UVC_NO_ANSWER;
  if (r.wlength() != 4) {
    printk("[UAVC] xu_osd(): length(%d) must be 4.", r.wlength());
    return UVC_STATUS_ONLY;
  }
  // Only the first byte decides, even though 4 bytes are required: the word 0x00000100 has a zero
  // low byte and turns the display off.
  g_xu.osd = r.u8(0) ? 1 : 0;
  return taken(g_xu.osd ? MSG_OSD_ON : MSG_OSD_OFF);
}

int xu_ain_defaults(xu_req& r) {
  uint32_t* d = g_xu.ain_defaults;
  if (r.request() == GET_CUR) {
    int n = get_answer(r, 4);
    // The four words are packed as one byte each, so after a reset the reply is 1, 2, 1, 2 in 4
    // bytes.
    for (int i = 0; i < 4; i++) r.reply[i] = static_cast<uint8_t>(d[i]);
    return n;
  }
  if (r.request() != SET_CUR) return UVC_NO_ANSWER;
  // The host's data is not read. These are the same values uavc_xu_reset() sets, so the two places
  // must be changed together.
  d[0] = 1, d[1] = 2, d[2] = 1, d[3] = 2;
  return taken(MSG_AUDIO_DEFAULTS);
}

int xu_ain_clear(xu_req& r) {
  if (r.request() == GET_CUR) return answer_word(r, g_xu.ain_defaults[0]);
  if (r.request() != SET_CUR) return UVC_NO_ANSWER;
  // Clears only the first word and leaves the other three. The message is the same as for selector
  // 25, so the receiver can tell the two apart only by reading the stored words.
  g_xu.ain_defaults[0] = 0;
  return taken(MSG_AUDIO_DEFAULTS);
}

// Controls this camera does not have: the status stage for a SET, four zero bytes for a GET.
int unsupported(xu_req& r, const char* text) {
  printk("%s", text);
  if (r.request() == GET_CUR) return answer_word(r, 0);
  return r.request() == SET_CUR ? UVC_STATUS_ONLY : UVC_NO_ANSWER;
}
int xu_nand_prog(xu_req& r) { return unsupported(r, "[Error] xu_nand_prog(): unsupported."); }
int xu_cc_matrix(xu_req& r) { return unsupported(r, "[UAVC] xu_cc_matrix(): not supported."); }
// Differs from the two controls above in giving no answer to any request, GET_CUR and SET_CUR
// included.
int xu_calibrate_device(xu_req&) {
  printk("[Error] xu_calibrate_device(): unsupported.");
  return UVC_NO_ANSWER;
}

// This is a stored switch with its own on and off messages. It does not touch bit 0 of
// g_audio_control, so uavc_audio_enabled() is not changed by it.
int xu_audio_switch(xu_req& r) {
  if (r.request() == GET_CUR) return answer_word(r, g_xu.audio_switch ? 1 : 0);
  if (r.request() != SET_CUR) return UVC_NO_ANSWER;
  g_xu.audio_switch = r.u8(0) ? 1 : 0;
  return taken(g_xu.audio_switch ? MSG_AUDIO_ON : MSG_AUDIO_OFF);
}

int xu_gamma_curve(xu_req& r) {
  if (r.request() == GET_CUR) {
    get_answer(r, GAMMA_BYTES);
    memcpy(r.reply, g_xu.gamma, GAMMA_BYTES);
    return static_cast<int>(GAMMA_BYTES);
  }
  if (r.request() != SET_CUR) return UVC_NO_ANSWER;
  // Both lengths are checked because the copy below reads the data stage directly, without the
  // zero filling of u32(). A request that announced the full curve but delivered fewer bytes must
  // not be copied.
  if (r.wlength() != GAMMA_BYTES || r.len != GAMMA_BYTES) {
    printk("xu_gamma_curve(): length should be %d, not %d.", static_cast<int>(GAMMA_BYTES), r.wlength());
    return UVC_STATUS_ONLY;
  }
  memcpy(g_xu.gamma, r.data, GAMMA_BYTES);
  return taken(MSG_GAMMA);
}

int xu_switch_t(xu_req& r) {
  if (r.request() == GET_CUR) return answer_word(r, g_xu.switch_t);
  if (r.request() != SET_CUR) return UVC_NO_ANSWER;
  g_xu.switch_t = r.u8(0) ? 1 : 0;
  return taken(MSG_SWITCH_T);
}

int xu_ain_device(xu_req& r) {
  if (r.request() == GET_CUR) {
    int n = get_answer(r, 4);
    r.reply[0] = g_xu.ain_device, r.reply[1] = g_xu.ain_channel, r.reply[2] = g_xu.ain_gain;
    return n;
  }
  if (r.request() != SET_CUR) return UVC_NO_ANSWER;
  if (r.wlength() != 4) {
    printk("No data, set to default ain device");
    // Only the device and the channel return to 0. The gain is kept and no message is posted.
    g_xu.ain_device = g_xu.ain_channel = 0;
    return UVC_STATUS_ONLY;
  }
  uint8_t device = r.u8(0), channel = r.u8(1);
  if (device > 1) {
    printk("ain_device(%d) can not > 1.", device);
    device = 0;
  }
  // An out-of-range device or channel falls back to 0 and is not limited to the largest valid
  // value: channel 5 becomes 0, not 2.
  if (channel > 2) {
    printk("ain_channel(%d) can not > 2.", channel);
    channel = 0;
  }
  // The gain is the same byte that selector 39 reads and writes, so either selector changes what
  // the other returns.
  g_xu.ain_device = device, g_xu.ain_channel = channel, g_xu.ain_gain = r.u8(2);
  printk("ain_device = %d, ain_channel = %d, ain_gain = 0x%X", device, channel, g_xu.ain_gain);
  return taken(MSG_AIN_DEVICE);
}

int xu_param_cdf(xu_req& r) {
  if (r.request() == GET_CUR) {
    const uint32_t w[3] = {g_xu.param_c, g_xu.param_d, g_xu.param_f};
    return answer_words(r, w, 3);
  }
  if (r.request() != SET_CUR) return UVC_NO_ANSWER;
  if (r.wlength() != 12) return UVC_STATUS_ONLY;
  // The third value takes only one byte although it occupies a word in the request, so 0x102 is
  // stored as 2.
  g_xu.param_c = r.u32(0), g_xu.param_d = r.u32(4), g_xu.param_f = r.u8(8);
  return taken(MSG_ENCODE);
}

int xu_3a_enable(xu_req& r) {
  uvc_image_settings& s = img();
  if (r.request() == GET_CUR) {
    const uint32_t w[3] = {s.ae, s.awb, s.af};
    return answer_words(r, w, 3);
  }
  if (r.request() != SET_CUR) return UVC_NO_ANSWER;
  // Any length other than 12 turns all three functions on. With 12 bytes each word counts as on
  // when it is not zero.
  bool all = r.wlength() != 12;
  s.ae = all || r.u32(0) ? 1 : 0;
  s.awb = all || r.u32(4) ? 1 : 0;
  s.af = all || r.u32(8) ? 1 : 0;
  return taken(MSG_3A);
}

int xu_wb_shift(xu_req& r) {
  if (r.request() == GET_CUR) return answer_word(r, static_cast<uint32_t>(clamp(g_xu.wb_offset + 16, 0, 32)));
  if (r.request() != SET_CUR) return UVC_NO_ANSWER;
  int32_t v = r.wlength() == 4 ? static_cast<int32_t>(r.u32(0)) : 0;
  if (v > 32) {
    printk("[UAVC] white balance shift(%d) > 32, set to 32.", v);
    v = 32;
  }
  // The tool's 0..32 is centred on 16: 20 is stored as 4 and read back as 20. Values above 32 were
  // cut just before, and negative ones end at -16 through the clamp, without a text.
  g_xu.wb_offset = clamp(v - 16, -16, 16);
  return taken(MSG_WB_SHIFT);
}

// The five settings at once, each in its own selector's form; sharpness only when it changes.
int xu_image_settings(xu_req& r) {
  if (r.request() == GET_CUR) {
    const uint32_t w[5] = {get_brightness(), get_contrast(), get_hue(), img().sharpness, get_saturation()};
    return answer_words(r, w, 5);
  }
  if (r.request() != SET_CUR) return UVC_NO_ANSWER;
  // No length is checked, so settings past a short stage are set from zeros. A 4-byte request
  // would give contrast 0 and the lowest hue as well as its brightness.
  set_brightness(static_cast<int32_t>(r.u32(0)));
  hmsg_post(MSG_BRIGHTNESS);
  set_contrast(r.u32(4));
  hmsg_post(MSG_CONTRAST);
  set_hue(static_cast<int32_t>(r.u32(8)));
  hmsg_post(MSG_HUE);
  // Sharpness is stored as sent, with no range, and its message is left out when the value is the
  // same. The other four messages are posted every time.
  if (img().sharpness != r.u32(12)) {
    img().sharpness = r.u32(12);
    hmsg_post(MSG_SHARPNESS);
  }
  set_saturation(r.u32(16));
  return taken(MSG_SATURATION);
}

int xu_param_k(xu_req& r) {
  if (r.request() == GET_CUR) return answer_words(r, g_xu.record_k, 4);
  if (r.request() != SET_CUR) return UVC_NO_ANSWER;
  for (uint32_t i = 0; i < 4; i++) g_xu.record_k[i] = r.u32(4 * i);
  return taken(MSG_RECORD_K);
}

int xu_param_j(xu_req& r) {
  if (r.request() == GET_CUR) {
    const uint32_t w[4] = {0, g_xu.triple_j[0], g_xu.triple_j[1], g_xu.triple_j[2]};
    return answer_words(r, w, 4);
  }
  if (r.request() != SET_CUR) return UVC_NO_ANSWER;
  // Word 0 of the request is skipped and answered as 0, so the three stored words sit at offsets
  // 4, 8 and 12 in both directions.
  for (uint32_t i = 0; i < 3; i++) g_xu.triple_j[i] = r.u32(4 + 4 * i);
  return taken(MSG_TRIPLE_J);
}

// The tuning tool's memory access: one aligned value of DRAM read into the result word, or written.
// A read outside DRAM or not aligned to the width leaves the result as it was. A write lands only in
// the memory the tuning tools are meant to change (the DSP's buffers, the image tables); any other
// is refused with a stall, so that no host can change the firmware's code, data or stacks.
uint8_t* mem_at(uint32_t addr, uint32_t width) {
  // This may be 0 for a small width. It is used as a divisor only after the next line has limited
  // the width to 8, 16 or 32.
  uint32_t bytes = width / 8;
  if (width != 8 && width != 16 && width != 32) return nullptr;
  // The range test subtracts instead of adding, so an address near the top of the 32-bit space
  // cannot wrap past it. For a width of 32 the last accepted offset is MEM_TOTAL - 4.
  if (addr % bytes || addr < MEM_FIOS_START || addr - MEM_FIOS_START > MEM_TOTAL - bytes) return nullptr;
  return static_cast<uint8_t*>(dram_ptr(addr));
}
int xu_mem_access(xu_req& r) {
  uint8_t op = r.setup[2];
  // A read takes two requests: a SET_CUR with operation 1 fetches the value into mem_result, and a
  // GET_CUR with operation 1 returns it. The operation is the low byte of wValue, beside the
  // selector in the high byte.
  if (r.request() == GET_CUR) return op == 1 ? answer_word(r, g_xu.mem_result) : UVC_NO_ANSWER;
  if (r.request() != SET_CUR) return UVC_NO_ANSWER;
  uint32_t width = r.u32(0), addr = r.u32(4);
  uint8_t* p = op == 1 || op == 2 ? mem_at(addr, width) : nullptr;
  if (op == 1 && p) {
    // Starts at zero because an 8-bit or 16-bit read fills only part of the word.
    uint32_t v = 0;
    memcpy(&v, p, width / 8);
    g_xu.mem_result = v;
  } else if (op == 2) {
    // mem_at() proves only that the address is aligned and within DRAM. The second test narrows
    // this to the writable areas, and both must hold before the copy.
    if (!p || !mem_tuning_writable(addr, width / 8)) {
      printk("XU memory write refused: %u bits at 0x%08x are not tuning memory", width, addr);
      return UVC_STALL;
    }
    uint32_t v = r.u32(8);
    // The result word takes the full 32-bit value, while memory gets only width / 8 bytes of it.
    g_xu.mem_result = v;
    memcpy(p, &v, width / 8);
  }
  return UVC_STATUS_ONLY;
}

int xu_date_time(xu_req& r) {
  if (r.request() == GET_CUR) {
    calendar_time t{};
    __rtc_get_time(&t);
    int n = get_answer(r, 8);
    // The year is sent as an offset from 1900 to fit in a byte, so 2025 travels as 125. Bytes 3
    // and 7 are padding.
    const int32_t b[8] = {t.mday, t.mon, t.year - 1900, 0, t.sec, t.min, t.hour, 0};
    for (int i = 0; i < 8; i++) r.reply[i] = static_cast<uint8_t>(b[i]);
    return n;
  }
  if (r.request() != SET_CUR) return UVC_NO_ANSWER;
  // Day, month, year and the padding byte all zero mean that the host has no date. The stored date
  // is then left alone and a different message goes out.
  if (r.u32(0) == 0) return taken(MSG_DATE_TIME_NONE);
  uint32_t* d = g_xu.date_time;
  // Uses the same byte layout as the GET_CUR answer, skipping byte 3: day, month, year, second,
  // minute, hour. A year byte of 125 becomes 2025.
  d[0] = r.u8(0), d[1] = r.u8(1), d[2] = uint32_t{r.u8(2)} + 1900, d[3] = r.u8(4), d[4] = r.u8(5), d[5] = r.u8(6);
  return taken(MSG_DATE_TIME);
}

int xu_command_w(xu_req& r) {
  if (r.request() == GET_CUR) return answer_words(r, g_xu.w_record, 5);
  if (r.request() != SET_CUR) return UVC_NO_ANSWER;
  bool whole = r.wlength() == 20;
  uint32_t* w = g_xu.w_record;
  w[0] = whole ? r.u32(0) : 0;
  // Word 1 serves as a status: -1 for a command that was accepted and posted, -2 for a wrong
  // length, which posts nothing. The words after it are cleared so that no earlier result remains
  // beside the new status.
  w[1] = static_cast<uint32_t>(whole ? -1 : -2);
  w[2] = w[3] = w[4] = 0;
  return taken(whole ? MSG_COMMAND_W : 0);
}

int xu_diag_counter(xu_req& r) {
  if (r.request() == GET_CUR) {
    int n = answer_word(r, g_xu.diag_counter);
    // Reading clears the counter, so each GET_CUR reports what was counted since the one before.
    // The value is already in the reply at this point.
    g_xu.diag_counter = 0;
    return n;
  }
  return r.request() == SET_CUR ? UVC_STATUS_ONLY : UVC_NO_ANSWER;
}

int xu_record_l(xu_req& r) {
  uint32_t* l = g_xu.record_l;
  if (r.request() == GET_CUR) {
    int n = get_answer(r, 20);
    // The 20-byte layout is a word, two single bytes, two bytes of padding, then words at 8 and
    // 12. The last four bytes stay zero and are ignored in a SET_CUR.
    put32(r.reply, l[0]);
    r.reply[4] = static_cast<uint8_t>(l[1]), r.reply[5] = static_cast<uint8_t>(l[2]);
    put32(r.reply + 8, l[3]);
    put32(r.reply + 12, l[4]);
    return n;
  }
  if (r.request() != SET_CUR) return UVC_NO_ANSWER;
  if (r.wlength() != 20) return UVC_STATUS_ONLY;
  l[0] = r.u32(0), l[1] = r.u8(4), l[2] = r.u8(5), l[3] = r.u32(8), l[4] = r.u32(12);
  return taken(MSG_RECORD_L);
}

int xu_start_record(xu_req& r) {
  if (r.request() == GET_CUR) {
    int n = get_answer(r, 20);
    // The time that uavc_xu_reset() recorded, low half at 12 and high half at 16. The first 12
    // bytes stay zero.
    put32(r.reply + 12, g_xu.start_time[0]);
    put32(r.reply + 16, g_xu.start_time[1]);
    return n;
  }
  return r.request() == SET_CUR ? UVC_STATUS_ONLY : UVC_NO_ANSWER;
}

int xu_diagnostics(xu_req& r) {
  if (r.request() == GET_CUR) return answer_words(r, g_xu.diagnostics, 8);
  if (r.request() != SET_CUR) return UVC_NO_ANSWER;
  if (r.wlength() != 32) return UVC_STATUS_ONLY;
  if (r.u32(0) == 0) {
    printk("[UAVC] system diagnostics.diag_device(%d) should not be 0.", 0);
    return UVC_STATUS_ONLY;
  }
  // Word 1 is the camera's own and is kept.
  g_xu.diagnostics[0] = r.u32(0);
  // Starts at 2 to step over word 1, so whatever the host sends at offset 4 is dropped.
  for (uint32_t i = 2; i < 8; i++) g_xu.diagnostics[i] = r.u32(4 * i);
  return taken(MSG_DIAGNOSTICS);
}

int xu_cfa_noise_filter(xu_req& r) {
  if (r.request() == GET_CUR) {
    int n = get_answer(r, 10);
    for (int i = 1; i < 4; i++) r.reply[i] = g_xu.cfa_bytes[i];
    for (int i = 0; i < 3; i++) put16(r.reply + 4 + 2 * i, g_xu.cfa_words[i]);
    return n;
  }
  if (r.request() != SET_CUR) return UVC_NO_ANSWER;
  // Ten bytes are four single bytes followed by three 16-bit values at offsets 4, 6 and 8.
  if (r.wlength() != 10) return UVC_STATUS_ONLY;
  printk("[UAVC] Set CFA Noise Filter.");
  for (uint32_t i = 0; i < 4; i++) g_xu.cfa_bytes[i] = r.u8(i);
  for (uint32_t i = 0; i < 3; i++) g_xu.cfa_words[i] = r.u16(4 + 2 * i);
  return taken(MSG_CFA);
}

int xu_record_s(xu_req& r) {
  if (r.request() == GET_CUR) return answer_words(r, g_xu.record_s, 4);
  if (r.request() != SET_CUR) return UVC_NO_ANSWER;
  if (r.wlength() != 16) return UVC_STATUS_ONLY;
  for (uint32_t i = 0; i < 4; i++) g_xu.record_s[i] = r.u32(4 * i);
  return taken(MSG_RECORD_S);
}

// Command channel V: one command at a time; nothing in the camera completes it, so a second one
// finds the channel busy until the host's tool resets it with a new class start.
int xu_command_v(xu_req& r) {
  uavc_xu_state& x = g_xu;
  if (r.request() == GET_CUR) {
    // Status 0 asks for a new reading by message, and the reply is built straight afterwards from
    // the fields as they stand.
    if (x.v_status == 0) hmsg_post(MSG_COMMAND_V_READ);
    int n = get_answer(r, 24);
    put32(r.reply, static_cast<uint32_t>(x.v_status));
    put16(r.reply + 4, x.v_r0);
    put16(r.reply + 6, x.v_r1);
    put32(r.reply + 8, x.v_r2);
    put32(r.reply + 12, x.v_r3);
    put32(r.reply + 16, x.v_r4);
    r.reply[20] = x.v_r5;
    put16(r.reply + 22, x.v_r6);
    return n;
  }
  if (r.request() != SET_CUR) return UVC_NO_ANSWER;
  // The status tells the host why a command was not taken: -2 for a wrong length, -3 for a busy
  // channel, -21 for a command of 7 or more. The request itself still ends normally, so the host
  // must read the status to notice.
  if (r.wlength() != 8) {
    x.v_status = -2;
  } else if (x.v_ready == 0) {
    x.v_status = -3;
  } else {
    x.v_command = r.u32(0), x.v_parameter = r.u8(4);
    if (x.v_command < 7) {
      // Status and busy flag are set before the post, so the receiver finds the channel already
      // marked. A command refused with -21 leaves v_ready at 1, and the next one can be accepted
      // at once.
      x.v_status = -1, x.v_ready = 0;
      hmsg_post(MSG_COMMAND_V);
    } else {
      x.v_status = -21;
    }
  }
  return UVC_STATUS_ONLY;
}

int xu_command_u(xu_req& r) {
  if (r.request() == GET_CUR) return answer_word(r, static_cast<uint32_t>(g_xu.u_state));
  if (r.request() != SET_CUR) return UVC_NO_ANSWER;
  if (r.wlength() != 4) return UVC_STATUS_ONLY;
  uint32_t v = r.u32(0);
  // Commands 0 to 3 are accepted and set the state to -1. Others set -2, keep the previous command
  // and post nothing.
  if (v >= 4) {
    g_xu.u_state = -2;
    return UVC_STATUS_ONLY;
  }
  g_xu.u_command = v, g_xu.u_state = -1;
  return taken(MSG_COMMAND_U);
}

// Selectors 82-88: placeholders of the host tool's protocol. 83 and 87 answer what the reply holds.
int xu_stub(xu_req& r) {
  // One handler serves seven selectors, so it looks at the selector again, from the high byte of
  // wValue.
  uint8_t sel = r.setup[3];
  if (r.request() == SET_CUR) return sel == 82 ? UVC_NO_ANSWER : UVC_STATUS_ONLY;
  if (r.request() != GET_CUR) return UVC_NO_ANSWER;
  switch (sel) {
    case 82:
    case 85: return get_answer(r, 1);
    case 83: return 3;
    case 87: return 4;
    default: return UVC_NO_ANSWER;
  }
}

int xu_video_control(xu_req& r) {
  if (r.request() == GET_CUR) {   // written over the reply as it stands
    put32(r.reply, g_video_control);
    return 4;
  }
  if (r.request() != SET_CUR) return UVC_NO_ANSWER;
  // No message is posted for this word. Its effect comes from the code that calls
  // uavc_video_enabled() or uavc_get_video_control().
  if (r.wlength() != 4) {
    printk("[UAVC] [Error] xu_video_control(): length %d != 4.", r.wlength());
    return UVC_STATUS_ONLY;
  }
  uint32_t v = r.u32(0);
  if (v == g_video_control)
    printk("xu_video_control(): video control (%d) is the same.", static_cast<int>(v));
  else
    g_video_control = v;
  return UVC_STATUS_ONLY;
}

// The table by selector: a handler of its own, a stored-word row or an image row; empty otherwise.
struct xu_entry {
  xu_fn fn = nullptr;
  const simple_row* simple = nullptr;
  const image_row* image = nullptr;
};
// The lists are turned into an array so that a request is found by one index. Each selector must
// appear in just one list and stay below UAVC_XU_SELECTORS, since the constructor writes by
// selector without a check.
struct xu_table {
  xu_entry e[UAVC_XU_SELECTORS];
  constexpr xu_table() {
    struct own {
      uint8_t selector;
      xu_fn fn;
    };
    const own OWN[] = {{3, xu_sensor_sn},
                       {4, xu_fw_version},
                       {5, xu_reboot},
                       {6, xu_preview},
                       {7, xu_encode_start},
                       {8, xu_encode_stop},
                       {11, xu_video_format},
                       {13, xu_mjpeg_quality},
                       {16, xu_bit_rate},
                       {19, xu_param_triple},
                       {20, xu_device_status},
                       {21, xu_encode_size},
                       {24, xu_osd},
                       {25, xu_ain_defaults},
                       {26, xu_ain_clear},
                       {27, xu_nand_prog},
                       {29, xu_audio_switch},
                       {31, xu_cc_matrix},
                       {32, xu_gamma_curve},
                       {33, xu_switch_t},
                       {35, xu_ain_device},
                       {37, xu_param_cdf},
                       {40, xu_3a_enable},
                       {46, xu_nop},
                       {47, xu_param_k},
                       {48, xu_wb_shift},
                       {49, xu_image_settings},
                       {51, xu_param_j},
                       {56, xu_mem_access},
                       {59, xu_date_time},
                       {61, xu_command_w},
                       {62, xu_diag_counter},
                       {64, xu_calibrate_device},
                       {65, xu_record_l},
                       {66, xu_start_record},
                       {67, xu_diagnostics},
                       {71, xu_cfa_noise_filter},
                       {74, xu_record_s},
                       {75, xu_command_v},
                       {81, xu_command_u},
                       {82, xu_stub},
                       {83, xu_stub},
                       {84, xu_stub},
                       {85, xu_stub},
                       {86, xu_stub},
                       {87, xu_stub},
                       {88, xu_stub},
                       {89, xu_video_control}};
    for (const own& o : OWN) e[o.selector].fn = o.fn;
    for (const simple_row& row : SIMPLE) e[row.selector].simple = &row;
    for (const image_row& row : IMAGE) e[row.selector].image = &row;
  }
};
// Must stay below SIMPLE and IMAGE: the constructor walks both and keeps pointers to their rows,
// and objects in one file are initialised in the order of their definitions.
const xu_table TABLE;

}   // namespace

// Returns either the number of reply bytes to send or one of the UVC_ codes for a status stage, a
// stall or no answer. The handlers write shared state without a lock, so requests have to come one
// after another.
int uavc_xu_request(const uint8_t setup[8], const uint8_t* data, uint32_t len, uint8_t* reply) {
  xu_req r{setup, data, len, reply};
  uint8_t sel = setup[3];
  const xu_entry* e = sel < UAVC_XU_SELECTORS ? &TABLE.e[sel] : nullptr;
  // A selector with no entry is treated mildly: a SET_CUR completes without effect, a GET_CUR gets
  // four zero bytes, and other requests get no answer.
  if (!e || (!e->fn && !e->simple && !e->image)) {
    if (r.request() == SET_CUR) return UVC_STATUS_ONLY;
    return r.request() == GET_CUR ? answer_word(r, 0) : UVC_NO_ANSWER;
  }
  if (e->simple) return simple_request(*e->simple, r);
  if (e->image) return image_request(*e->image, r);
  return e->fn(r);
}

void uavc_xu_reset() {
  uint32_t sn[11];
  // The sensor number is carried across the reset, because the assignment below replaces the whole
  // state, including what the host stored with selector 3.
  memcpy(sn, g_xu.sensor_sn, sizeof sn);
  g_xu = uavc_xu_state{};
  memcpy(g_xu.sensor_sn, sn, sizeof sn);
  uint32_t* d = g_xu.ain_defaults;
  d[0] = 1, d[1] = 2, d[2] = 1, d[3] = 2;
  g_xu.param_f = 2;
  g_xu.record_l[0] = 1;
  g_xu.cfa_bytes[0] = 1, g_xu.cfa_bytes[1] = 12, g_xu.cfa_bytes[2] = 18, g_xu.cfa_bytes[3] = 12;
  g_xu.cfa_words[0] = g_xu.cfa_words[1] = g_xu.cfa_words[2] = 650;
  // Opens command channel V. Without this, each command of the right length would be refused as
  // busy.
  g_xu.v_ready = 1;
  uavc_set_audio_volume(1);
  uavc_set_mjpeg_quality(50);
  // Bit 0 is set in both control words, so video and audio start disabled until a switch function
  // or the host clears it.
  g_video_control = 0x3;
  g_audio_control = 0x10001;
  const char* cmdline = bp_get_cmdline();
  // The result is 0 only when the command line is exactly "pri". A missing command line or other
  // text gives 1.
  g_fw_image = cmdline && strcmp(cmdline, "pri") == 0 ? 0 : 1;
  SYSTIM now = 0;
  get_tim(&now);
  g_xu.start_time[0] = static_cast<uint32_t>(now);
  // Widening before the shift keeps it well defined even if SYSTIM is only 32 bits wide. The high
  // half is then 0.
  g_xu.start_time[1] = static_cast<uint32_t>(uint64_t{now} >> 32);
  uavc_fw_versions_load();
}

// This refers to the live state, not a copy, so the values change with the next request or reset.
const uavc_xu_state& uavc_xu_get_state() { return g_xu; }

uint32_t uavc_get_video_control() { return g_video_control; }
uint32_t uavc_get_audio_control() { return g_audio_control; }
// The bit is a disable flag: the reset value 0x3 gives 0 here, and after uavc_video_switch(1) the
// word is 0x2 and the answer is 1.
int uavc_video_enabled() { return (g_video_control & 1) ? 0 : 1; }
int uavc_audio_enabled() { return (g_audio_control & 1) ? 0 : 1; }
// Only bit 0 changes, so other bits the host set through selector 89 survive switching on and off.
void uavc_video_switch(int enable) { g_video_control = enable ? g_video_control & ~1u : g_video_control | 1u; }
void uavc_audio_switch(int enable) { g_audio_control = enable ? g_audio_control & ~1u : g_audio_control | 1u; }

void uavc_fw_versions_load() {
  // Static storage keeps the partition table off the caller's stack, but it means that two calls
  // must not overlap.
  static uint8_t table[fwfmt::PTB_SIZE];
  if (ptb_get(table) != 0) {
    printk("Can't get partition information from flash device.");
    memset(table, 0, sizeof table);   // nothing was read
  }
  // Reads a little-endian word byte by byte, so the entry needs no alignment. A partition that has
  // no entry gives version 0.
  auto word = [](const uint8_t* e, uint32_t off) -> uint32_t {
    return e ? uint32_t{e[off]} | uint32_t{e[off + 1]} << 8 | uint32_t{e[off + 2]} << 16 | uint32_t{e[off + 3]} << 24
             : 0;
  };
  const uint8_t* bld = ptb_entry_of(table, fwfmt::BLD);
  const uint8_t* pri = ptb_entry_of(table, fwfmt::PRI);
  const uint8_t* dsp = ptb_entry_of(table, fwfmt::DSP);
  g_fw[0] = word(bld, 8), g_fw[3] = word(bld, 4), g_fw[4] = word(bld, 0);
  g_fw[1] = word(pri, 8), g_fw[5] = word(pri, 4), g_fw[6] = word(pri, 0);
  g_fw[8] = word(dsp, 0);
  // These two words come from the microcode in memory, not from flash, so they describe what is at
  // that address at the time of the call.
  g_fw[7] = readl(UCODE_CODE_ADDR + UCODE_VERSION_OFF);
  g_fw[2] = readl(UCODE_CODE_ADDR + UCODE_DATE_OFF);
}

uint32_t uavc_fw_version(uint32_t index) {
  // Valid indexes are 0 to 8, in g_fw's own order, which differs from the order selector 4 sends.
  // Index 4 here is the BLD word at offset 0, while word 4 of that reply is the PRI word at offset
  // 4.
  if (index >= 9) {
    printk("[UAVC] firmware version index(%d) >= %d.", static_cast<int>(index), 9);
    return 0;
  }
  return g_fw[index];
}
uint32_t uavc_fw_image_index() { return g_fw_image; }
