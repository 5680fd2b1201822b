// Video modes and the input's set-up: the two tables of resolution codes, the recorder's encode entry
// of each, the supported list by the core clock, the sensor's mode ids and the YUV decoder's ports.
#include "app_vmode.h"

#include <cstdio>
#include <initializer_list>

#include "app_osd_text.h"
#include "src/app/app.h"
#include "src/app/app_boot.h"
#include "src/app/app_pref.h"
#include "src/app/app_standins.h"
#include "src/app/cal/cal.h"
#include "src/system/printk.h"

namespace {

// These are codes rather than frame rates: 0 stands for 60i, 1 for 30p and 3 for 60p, while 0x19,
// 0x32, 0x78, 0xb4 and 0xf0 are the rates themselves (25, 50, 120, 180, 240).
constexpr uint8_t R60I = 0, R30 = 1, R60 = 3, R15 = 0x0f, R25 = 0x19, R50 = 0x32, R60X = 0x3c, R50I = 0x99, R120 = 0x78,
                  R180 = 0xb4, R240 = 0xf0;
constexpr uint8_t A43 = 1, A169 = 2;

// The position is the resolution code, shared with the preference, the support masks and the index
// tables below: code 9 is 1280x720 at 30 frames here and at 25 in MODES_50. Inserting a row would
// put the later codes out of step with those.
constexpr app_video_mode MODES_60[APP_RESOLUTIONS] = {
    {1, 0, 0, A169, R60X},       {1, 1920, 1080, A169, R60}, {1, 1920, 1080, A169, R30},  {1, 1920, 1080, A169, R60I},
    {1, 1920, 1080, A169, R15},  {1, 1440, 1080, A169, R60}, {1, 1440, 1080, A169, R30},  {1, 1440, 1080, A169, R60I},
    {1, 1280, 720, A169, R60},   {1, 1280, 720, A169, R30},  {1, 720, 480, A169, R60},    {1, 720, 480, A43, R30},
    {1, 352, 240, A43, R30},     {1, 848, 480, A169, R60},   {1, 848, 480, A169, R30},    {1, 640, 480, A43, R30},
    {1, 320, 240, A43, R30},     {1, 1920, 1080, A169, R60}, {1, 1920, 1080, A169, R60I}, {1, 1440, 1080, A169, R60},
    {1, 1440, 1080, A169, R60I}, {1, 1280, 720, A169, R60},  {1, 720, 480, A43, R60},     {1, 720, 480, A43, R60I},
    {1, 352, 240, A43, R30},     {1, 352, 240, A43, R60I},   {1, 320, 240, A43, R120},    {1, 320, 240, A43, R180},
    {1, 320, 240, A43, R240},
};
constexpr app_video_mode MODES_50[APP_RESOLUTIONS] = {
    {1, 0, 0, A169, R50},        {1, 1920, 1080, A169, R50}, {1, 1920, 1080, A169, R25},  {1, 1920, 1080, A169, R50I},
    {1, 1920, 1080, A169, R15},  {1, 1440, 1080, A169, R50}, {1, 1440, 1080, A169, R25},  {1, 1440, 1080, A169, R50I},
    {1, 1280, 720, A169, R50},   {1, 1280, 720, A169, R25},  {1, 720, 576, A169, R50},    {1, 720, 576, A43, R25},
    {1, 352, 288, A43, R25},     {1, 848, 480, A169, R50},   {1, 848, 480, A169, R25},    {1, 640, 480, A43, R25},
    {1, 320, 240, A43, R25},     {1, 1920, 1080, A169, R50}, {1, 1920, 1080, A169, R50I}, {1, 1440, 1080, A169, R50},
    {1, 1440, 1080, A169, R50I}, {1, 1280, 720, A169, R50},  {1, 720, 576, A43, R50},     {1, 720, 576, A43, R50I},
    {1, 352, 288, A43, R25},     {1, 352, 240, A43, R60I},   {1, 320, 240, A43, R120},    {1, 320, 240, A43, R180},
    {1, 320, 240, A43, R240},
};

// The recorder's encode-configuration entry of each code: the entry of the code's size, scan and rate
// (codes 0 and 25 have none of their own and keep the nearest mode of their system).
constexpr uint8_t INDEX_60[APP_RESOLUTIONS] = {13, 0,  2, 1, 3, 4, 6,  5,  10, 11, 12, 13, 26, 15, 16,
                                               18, 24, 0, 1, 4, 5, 10, 12, 14, 26, 1,  55, 56, 57};
// Each entry is the 60 Hz one plus 27 (code 9: 11 + 27 = 38), except for codes 4 and 25 to 28,
// whose modes and entries are the same in both systems.
constexpr uint8_t INDEX_50[APP_RESOLUTIONS] = {40, 27, 29, 28, 3,  31, 33, 32, 37, 38, 39, 40, 53, 42, 43,
                                               45, 51, 27, 28, 31, 32, 37, 39, 41, 53, 1,  55, 56, 57};

constexpr uint32_t LIST_FAST[] = {2, 6, 8, 9, 13, 14, 15, 16, 26};
constexpr uint32_t LIST_SLOW[] = {9, 13, 14, 15, 16, 26};
constexpr uint32_t HIGH_CLOCK_HZ = 162000000;
constexpr uint32_t SLOT_MODE_TEXTS = 136, SLOT_PHOTO_TEXTS = 370;
constexpr uint32_t PHOTO_SIZE_COUNT = 5;
constexpr const char* PHOTO_TEXTS[PHOTO_SIZE_COUNT] = {"3.0M (2048x1536 4:3)", "4.8M (2592x1944 4:3)",
                                                       "7.3M (3200x2400 4:3)", "11.4M (4000x3000 4:3)",
                                                       "16M (4608x3456 4:3)"};
constexpr uint16_t PHOTO_SIZES[PHOTO_SIZE_COUNT][2] = {
    {2048, 1536}, {2592, 1944}, {3200, 2400}, {4000, 3000}, {4608, 3456}};

constexpr uint32_t IMG_COLOUR_STYLE = 0xB6000889, IMG_BPC_LOAD = 0xB6000840;
// The video-mode table's YUV words: the default input (101 or 117), the component 480i (104 or 120)
// and the composite (115 or 131) modes.
constexpr int YUV_DEFAULT_WORD = 9, YUV_COMPONENT_WORD = 11, YUV_COMPOSITE_WORD = 12;
constexpr int32_t YUV_CANNOT_TELL = 0x80;
constexpr int YUV_LOCK_WAIT_MS = 500, YUV_LOCK_POLL_MS = 20;

uint32_t g_port_calls;

bool fast_clock() { return status_get(S_HD_CAPABLE) != 0; }
bool fifty_hz() { return pref_get(P_VIDEO_SYSTEM) != 0; }
bool sensor_mode(uint32_t m) { return m >= 1 && m <= 19; }
bool yuv_mode(uint32_t m) { return m >= 100 && m <= 131; }

const char* rate_text(uint8_t rate) {
  switch (rate) {
    case R30: return "30p";
    case R60: return "60p";
    case R25: return "25p";
    case R50: return "50p";
    case R120: return "120p";
    case R60I: return "60i";
    case R50I: return "50i";
    default: return "";
  }
}

void set_slot_text(uint32_t slot, const char* text) {
  char16_t wide[32];
  app_str_to_wstr(wide, 32, text);
  app_device().set_string(pref_get(P_LANGUAGE), slot, wide);
}

// The codes a YUV mode supports (0 for a mode the decoder does not know).
uint32_t yuv_supported_mask(uint32_t mode) {
  // Bit n stands for resolution code n: 0x1580000 has bits 19, 20, 22 and 24 set, and 0x1800000
  // has bits 23 and 24, the interlaced 720-wide mode and the 352-wide one.
  switch (mode) {
    case 100:
    case 116: return 0x1580000;
    case 101:
    case 117: return fast_clock() ? 0x1940000 : 0x1900000;
    case 102:
    case 118: return 0x1600000;
    case 103:
    case 119: return 0x1400000;
    // The composite modes of both families: 115 and, under 50 Hz, 131 (a PAL source: each 50 Hz mode is
    // its 60 Hz one plus 16). 123 is kept as well.
    case 104:
    case 115:
    case 120:
    case 123:
    case 131: return 0x1800000;
    default: return 0;
  }
}
uint32_t g_yuv_list[APP_RESOLUTIONS];

}   // namespace

const app_video_mode* app_video_mode_of(uint32_t code) {
  if (code >= APP_RESOLUTIONS) return nullptr;
  return fifty_hz() ? &MODES_50[code] : &MODES_60[code];
}

int app_rec_mode_index(uint32_t code) {
  if (code >= APP_RESOLUTIONS) return -1;
  return fifty_hz() ? INDEX_50[code] : INDEX_60[code];
}

int app_rec_set_video_mode(uint32_t a, uint32_t b, uint32_t code) {
  int index = app_rec_mode_index(code);
  if (index < 0) return -1;
  const uint32_t v[3] = {a, b, static_cast<uint32_t>(index)};
  int32_t answer = app_device().recorder(APP_REC_VIDEO_MODE, v, 3);
  // The stored bad-pixel maps are unpacked for the new readout; a camera never calibrated for them
  // takes no map memory.
  if (cal_badpixel_stored()) app_device().image(IMG_BPC_LOAD, 1, 0);
  return answer;
}

// Checks a code against a mask of codes and turns the mask into the code's position in the list it
// stands for. With mask 0x1900000 (codes 20, 23, 24), code 23 stays, the mask becomes 1 and the
// answer is 0; code 9 is replaced by 20, the mask by 0, and the answer is 1. An empty mask changes
// nothing and answers 0.
int app_input_validate(uint32_t* code, uint32_t* mask) {
  if (*mask == 0) return 0;
  if (*code < 32 && (*mask >> *code & 1)) {
    uint32_t below = *mask & ((1u << *code) - 1);
    *mask = static_cast<uint32_t>(__builtin_popcount(below));
    return 0;
  }
  *code = static_cast<uint32_t>(__builtin_ctz(*mask));
  *mask = 0;
  return 1;
}

int app_input_mode_list(const uint32_t** codes) {
  *codes = fast_clock() ? LIST_FAST : LIST_SLOW;
  // Must equal the lengths of LIST_FAST and LIST_SLOW, as callers walk the array by this count.
  return fast_clock() ? 9 : 6;
}

// Has to run before app_input_init and the mode lists, which read this flag. The comparison is
// strict: a core at exactly 162 MHz counts as slow.
void app_set_core_flags() { status_set(S_HD_CAPABLE, app_core_clock_hz() > HIGH_CLOCK_HZ ? 1 : 0); }

void app_still_size(int32_t* width, int32_t* height) {
  // A status value below 5 is used directly as the table row. Otherwise the row is worked out from
  // the preference on local copies, so neither the preference nor the status changes; it stays
  // inside the table while APP_PHOTO_SIZES has at most five bits.
  uint32_t entry = status_get(S_PHOTO_SIZES);
  if (entry >= PHOTO_SIZE_COUNT) {
    uint32_t code = pref_get(P_PHOTO_SIZE);
    entry = APP_PHOTO_SIZES;
    app_input_validate(&code, &entry);
  }
  *width = PHOTO_SIZES[entry][0];
  *height = PHOTO_SIZES[entry][1];
}

int32_t app_apply_still_size() {
  int32_t w = 0, h = 0;
  app_still_size(&w, &h);
  const uint32_t size[2] = {static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
  return app_device().recorder(APP_REC_STILL_SIZE, size, 2);
}

int app_input_init() {
  status_set(S_SENSOR_MODES, fast_clock() ? APP_MODES_FAST : APP_MODES_SLOW);
  status_set(S_PHOTO_SIZES, APP_PHOTO_SIZES);
  status_set(S_88, 28);
  status_set(S_DZOOM_ACTIVE, 1);
  const uint32_t* codes = nullptr;
  int n = app_input_mode_list(&codes);
  app_build_mode_texts(codes, n);
  for (uint32_t i = 0; i < PHOTO_SIZE_COUNT; i++) set_slot_text(SLOT_PHOTO_TEXTS + i, PHOTO_TEXTS[i]);
  return n;
}

void app_build_mode_texts(const uint32_t* codes, int n) {
  for (int i = 0; i < n; i++) {
    const app_video_mode* m = app_video_mode_of(codes[i]);
    // A code outside the table is skipped but keeps its slot, so slot 136 + i matches list
    // position i. On a slow clock slot 136 gets code 9: "1280x720 30p 16:9", or 25p under 50 Hz.
    if (!m) continue;
    char text[32];
    // The 120-frame mode is the same in both systems.
    snprintf(text, sizeof text, "%ux%u %s %s", m->width, m->height, rate_text(m->rate_code),
             m->aspect == A43 ? "4:3" : "16:9");
    set_slot_text(SLOT_MODE_TEXTS + static_cast<uint32_t>(i), text);
  }
}

int app_menu_resolution_list(const uint32_t** codes) {
  if (!app_vin_is_yuv()) return app_input_mode_list(codes);
  // The mode's own table: the word the decoder's refresh writes is a list position once validated.
  uint32_t mask = yuv_supported_mask(status_get(S_VIN_MODE));
  int n = 0;
  // Ascending codes give the same positions that app_input_validate counts: mask 0x1900000 lists
  // 20, 23 and 24, and code 23 is at position 1 in both.
  for (uint32_t code = 0; code < APP_RESOLUTIONS; code++)
    if (mask >> code & 1) g_yuv_list[n++] = code;
  *codes = g_yuv_list;
  return n;
}

// out is written only on success, so callers put the present mode in it first and can store it
// back whatever the answer. Codes 0, 4, 17 to 25, 27 and 28 are refused.
int app_sensor_set_mode(uint32_t code, uint8_t* out) {
  int word = -1;
  switch (code) {
    case 1:
    case 2:
    case 3:
    case 5:
    case 6:
    case 7: word = 0; break;
    case 8: word = 2; break;
    case 9:
    case 14: word = 3; break;
    case 10:
    case 13: word = 4; break;
    case 11:
    case 12:
    case 15:
    case 16: word = 5; break;
    case 26: word = 23; break;
    default: break;
  }
  if (word < 0) {
    printk("Sensor ov5653 doesn't support this resolution");
    return -1;
  }
  *out = static_cast<uint8_t>(app_video_mode_table[word]);
  return 0;
}

int app_sensor_update_mode() {
  if (!sensor_mode(status_get(S_VIN_MODE))) return 0;
  uint8_t mode = static_cast<uint8_t>(status_get(S_VIN_MODE));
  app_sensor_set_mode(pref_get(P_VIDEO_RESOLUTION), &mode);
  status_set(S_VIN_MODE, mode);
  return 0;
}

int app_rec_apply_video_mode() {
  uint32_t code = pref_get(P_VIDEO_RESOLUTION);
  if (yuv_mode(status_get(S_VIN_MODE))) {
    app_yuv_refresh();
  } else {
    uint8_t mode = static_cast<uint8_t>(status_get(S_VIN_MODE));
    app_sensor_set_mode(code, &mode);
    status_set(S_VIN_MODE, mode);
    const app_video_mode* m = app_video_mode_of(code);
    bool small = m && (m->width < 1280 || m->height < 720);
    app_device().image(IMG_COLOUR_STYLE, small ? 1 : 0, 0);
  }
  // The preference is read again instead of using code, because app_yuv_refresh may have replaced
  // a resolution the input does not support.
  app_rec_set_video_mode(status_get(S_VIN_MODE), status_get(S_VIN_SUBMODE), pref_get(P_VIDEO_RESOLUTION));
  return 0;
}

// A code without a class here, such as 26, answers the class stored last and leaves it in place,
// so the result can depend on the code asked before.
uint32_t app_input_class_value(uint32_t code) {
  uint32_t v = 0;
  switch (code) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 5:
    case 6:
    case 7:
    case 18: v = 76; break;
    case 8:
    case 9: v = 54; break;
    case 10:
    case 11:
    case 13:
    case 14:
    case 15: v = 35; break;
    case 12:
    case 16: v = 20; break;
    case 19: v = 12; break;
    default: return status_get(S_RES_CLASS);
  }
  status_set(S_RES_CLASS, v);
  return v;
}

int app_yuv_set_supported() {
  uint32_t mask = yuv_supported_mask(status_get(S_VIN_MODE));
  if (mask == 0) {
    printk("Unknown YUV signal");
    return -1;
  }
  status_set(S_YUV_MODES, mask);
  return 0;
}

uint32_t app_yuv_port_code(uint32_t flags) {
  uint32_t port = 0x80;
  if (flags & 0x18)
    port = 4;
  else if (flags & 0x1)
    port = 1;
  else if (flags & 0x2)
    port = 3;
  else if (flags & 0x4)
    port = 2;
  else
    printk("YUV_NOT_SUPPORTED");
  // Flag 0x2 does not settle on one port: the answers alternate 3, 2, 3 from one such call to the
  // next, so a repeated attempt tries the other one. The counter moves in this case only.
  if (port != 3) return port;
  return g_port_calls++ % 2 == 0 ? 3 : 2;
}

bool app_vin_is_yuv() { return yuv_mode(status_get(S_VIN_MODE)); }

int app_yuv_refresh() {
  if (!app_vin_is_yuv()) return 0;
  // The mask is written afresh each time, because app_input_validate below turns it into a list
  // position, which then overwrites it in S_YUV_MODES.
  app_yuv_set_supported();
  uint32_t code = pref_get(P_VIDEO_RESOLUTION), mask = status_get(S_YUV_MODES);
  app_input_validate(&code, &mask);
  pref_set(P_VIDEO_RESOLUTION, code);
  status_set(S_YUV_MODES, mask);
  return 0;
}

int app_yuv_default(uint8_t* mode, uint8_t* port) {
  *mode = static_cast<uint8_t>(app_video_mode_table[YUV_DEFAULT_WORD]);
  *port = 1;
  return 0;
}

namespace {

int32_t yuv_lock_flags() {
  auto f = app_device().yuv_decoder;
  return f ? f(APP_YUV_LOCK, nullptr) : 0;
}
bool yuv_locked(int32_t flags) { return flags != 0 && flags != YUV_CANNOT_TELL; }
// A new video mode resets the decoder, which locks to its input again some tens of milliseconds later:
// the flags are read until they show a lock, for half a second at most (read at once they would show
// none on every input).
int32_t yuv_lock_flags_settled() {
  int32_t flags = yuv_lock_flags();
  // The first read comes before any wait, so an input already locked costs no delay. Otherwise
  // there are up to 500 / 20 = 25 more reads; with no decoder function the flags stay 0 and the
  // full time passes.
  for (int waited = 0; waited < YUV_LOCK_WAIT_MS && !yuv_locked(flags); waited += YUV_LOCK_POLL_MS) {
    dly_tsk(YUV_LOCK_POLL_MS);
    flags = yuv_lock_flags();
  }
  return flags;
}
uint32_t yuv_detect() {
  auto f = app_device().yuv_decoder;
  uint8_t mode = 0xff;
  return f && f(APP_YUV_DETECT, &mode) == 0 ? mode : 0xff;
}
void set_input(uint32_t mode, uint32_t port) {
  status_set(S_VIN_MODE, mode);
  status_set(S_VIN_SUBMODE, port);
}
void set_video_mode() {
  app_rec_set_video_mode(status_get(S_VIN_MODE), status_get(S_VIN_SUBMODE), pref_get(P_VIDEO_RESOLUTION));
}
// A new input mode: its resolutions, then the recorder's video mode.
void apply_input(uint32_t mode, uint32_t port) {
  set_input(mode, port);
  // The refresh comes before the recorder call, as it may change the resolution preference that
  // set_video_mode sends.
  app_yuv_refresh();
  set_video_mode();
}

}   // namespace

// Answers -1 when nothing locks, 0 when the signal's standard cannot be told, else the lock flags.
// It first gets a lock, then matches the port, then the standard; the flags are read again after
// the fallback mode because a new video mode resets the decoder.
int32_t app_yuv_follow_signal() {
  int32_t flags = yuv_lock_flags_settled();
  if (!yuv_locked(flags)) {
    // Nothing locked: the default port, or from mode 1 the composite mode on its second port.
    if (status_get(S_VIN_MODE) != 1) {
      status_set(S_VIN_SUBMODE, 1);
      set_video_mode();
    } else {
      apply_input(app_video_mode_table[YUV_COMPOSITE_WORD], 3);
    }
    flags = yuv_lock_flags_settled();
    if (!yuv_locked(flags)) return -1;
  }
  uint32_t port = app_yuv_port_code(static_cast<uint32_t>(flags));
  if (port != status_get(S_VIN_SUBMODE))
    apply_input(app_video_mode_table[port == 2 || port == 3 ? YUV_COMPOSITE_WORD : YUV_COMPONENT_WORD], port);
  uint32_t standard = yuv_detect();
  if (standard == 0xff) return 0;
  if (standard == status_get(S_VIN_MODE)) return flags;
  // The detected standard is itself an input mode number. Detection runs once more after it is
  // applied, since the change can lose the signal, and 0 then tells app_yuv_resync to go back.
  apply_input(standard, status_get(S_VIN_SUBMODE));
  return yuv_detect() == 0xff ? 0 : flags;
}

int app_yuv_resync() {
  for (int id : {16, 17, 18})
    if (app_table[id]->flags & APP_BUSY) return 0;
  set_video_mode();
  if (!app_vin_is_yuv()) return 0;
  uint32_t mode = status_get(S_VIN_MODE), port = status_get(S_VIN_SUBMODE);
  // The signal's standard could not be told, so the mode and port from before the attempt are put
  // back and sent to the recorder again.
  if (app_yuv_follow_signal() == 0) {
    set_input(mode, port);
    set_video_mode();
  }
  // Two passes: the second sees whether the decoder reports yet another standard after the first
  // one was applied. A pass that finds no standard, or the present one, changes nothing.
  for (int i = 0; i < 2; i++) {
    uint32_t standard = yuv_detect();
    if (standard == 0xff || standard == status_get(S_VIN_MODE)) continue;
    status_set(S_VIN_MODE, standard);
    set_video_mode();
    if (app_table[3]->flags & APP_STARTED) app_standin("the engineering menu drawn again");
  }
  return 0;
}

// Restarts the alternation in app_yuv_port_code, so the next flag 0x2 gives port 3.
void app_vmode_reset() { g_port_calls = 0; }
