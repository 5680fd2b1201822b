// Status icons by table: sizes and rates to the resource pack's bitmaps.
#include "app_icons.h"

#include <cstdio>

#include "src/app/app.h"
#include "src/app/app_pref.h"
#include "src/app/app_standins.h"
#include "src/app/ui/app_osd_text.h"
#include "src/app/ui/app_vmode.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_wstr.h"

namespace {

// Turns picture sizes, frame rates, preferences and status words into bitmap numbers and puts them
// on graphics objects. The lookups return the first matching table row, or the blank bitmap; the
// display functions read the current setting, choose a bitmap and mostly pass it to show_with. The
// resolution and rate icons share one path through the encode configuration of the preferred
// resolution. Several display functions depend on the system mode, which is read afresh at each
// call.
constexpr uint32_t ANY = 0;
struct size_row {
  uint16_t width, height;   // height ANY: every height of the width not listed before
  uint16_t bitmap;
};
// Searched from the top, so an exact height must stand above its width's ANY row: 720 x 480 gives
// 68 and 720 x 576 gives 69, but with the two rows swapped both would give 69.
constexpr size_row SIZES[] = {
    {1280, 1024, 1}, {1280, 720, 2},   {1280, 800, 3},   {1280, 960, 4},   {1920, ANY, 15},
    {2048, ANY, 16}, {720, 480, 68},   {720, ANY, 69},   {320, ANY, 36},   {2592, 1728, 25},
    {2592, ANY, 26}, {3264, 1836, 37}, {3264, 2176, 38}, {3264, 2448, 39},
};

struct rate_row {
  uint16_t rate;
  uint16_t progressive, interlaced;
};
// Matched by exact value, with no rounding. The small codes share the icons of real rates: 1 gives
// the same as 30, and 0 and 3 the same as 60.
constexpr rate_row RATES[] = {
    {15, 7, APP_BITMAP_BLANK},
    {24, 22, APP_BITMAP_BLANK},
    {25, 28, 27},
    {29, 34, 33},
    {30, 34, 33},
    {1, 34, 33},
    {50, 62, 61},
    {59, 65, 64},
    {60, 65, 64},
    {0, 65, 64},
    {3, 65, 64},
    {120, 0, 0},
    {180, 12, 12},
    {240, 21, 21},
    {300, 31, 31},
};

constexpr uint32_t STR_VIDEO_QUALITY = 622, OBJ_VIDEO_QUALITY = 33;
constexpr uint32_t SHOW = 0xB500000Cu, BITMAP = 0xB5000012u;

// The bitmap is bound before the object is shown, so the object does not come up with its previous
// picture.
void show_with(uint32_t object, uint32_t bitmap) {
  app_device().graphics(BITMAP, object, bitmap);
  app_device().graphics(SHOW, 0, object);
}
uint32_t system_mode() { return pref_get(P_SYSTEM_MODE); }
// On false, e holds nothing to rely on. The sign is tested before the cast, since -1 would become
// a huge index.
bool encode_config(mw_rec_encode_config_t* e) {
  int index = app_rec_mode_index(pref_get(P_VIDEO_RESOLUTION));
  return index >= 0 && QMP_rec_get_encode_config(static_cast<uint32_t>(index), e) == 0;
}

}   // namespace

uint32_t app_size_icon(uint32_t width, uint32_t height) {
  for (const size_row& r : SIZES)
    if (r.width == width && (r.height == height || r.height == ANY)) return r.bitmap;
  return APP_BITMAP_BLANK;
}

// Only scan 2 takes the interlaced column; other values count as progressive. Rate 25 gives 27
// with scan 2 and 28 with scan 1.
uint32_t app_rate_icon(uint32_t scan, uint32_t rate) {
  for (const rate_row& r : RATES)
    if (r.rate == rate) return scan == 2 ? r.interlaced : r.progressive;
  return APP_BITMAP_BLANK;
}

int app_show_mode_picture(int n) {
  char path[32];
  // 5 gives "Z:\mode_menu05.jpg". Even the longest int needs only 28 characters with the
  // terminator, so both buffers hold the name.
  snprintf(path, sizeof path, "Z:\\mode_menu%02d.jpg", n);
  char16_t wide[32] = {};
  mw_str_to_wstr(path, wide);
  const app_device_ops& d = app_device();
  return d.play_open ? d.play_open(wide, 0) : -1;
}

void app_show_photo_quality_icon(uint32_t object) {
  if (system_mode() > 2) return;
  static constexpr uint32_t BITMAPS[4] = {475, 473, 474, 472};
  uint32_t q = pref_get(P_PHOTO_QUALITY);
  // A quality of 4 or more leaves the bound bitmap as it is; the object is shown all the same.
  if (q < 4) app_device().graphics(BITMAP, object, BITMAPS[q]);
  app_device().graphics(SHOW, 0, object);
}

void app_show_video_quality() {
  if (system_mode() > 1 || pref_get(P_RC_SELECT) != 0) return;
  static constexpr const char* LETTERS[3] = {"H", "M", "L"};
  uint32_t q = pref_get(P_RC_QMODE);
  if (q > 2) return;
  // Room for one letter and its terminator. The string is replaced before the object is shown.
  char16_t wide[2];
  app_str_to_wstr(wide, 2, LETTERS[q]);
  app_device().set_string(0, STR_VIDEO_QUALITY, wide);
  app_device().graphics(SHOW, 0, OBJ_VIDEO_QUALITY);
}

namespace {
// An icon of the preferred resolution's encode entry, in the recorder modes (else the object alone).
void show_encode_icon(uint32_t object, uint32_t (*icon)(const mw_rec_encode_config_t&)) {
  mw_rec_encode_config_t e{};
  // The mode is tested first, so the encode configuration is not looked up outside modes 0 and 1.
  if (system_mode() > 1 || !encode_config(&e)) {
    app_device().graphics(SHOW, 0, object);
    return;
  }
  show_with(object, icon(e));
}
}   // namespace

void app_show_resolution_icon(uint32_t object) {
  show_encode_icon(object, [](const mw_rec_encode_config_t& e) { return app_size_icon(e.width, e.height); });
}

void app_show_rate_icon(uint32_t object) {
  show_encode_icon(object, [](const mw_rec_encode_config_t& e) { return app_rate_icon(e.scan, e.rate_code); });
}

void app_show_photo_size_icon(uint32_t object) {
  constexpr app_field S_LAST_KIND{0xcb, 1}, S_PLAY_PHOTO_W{0x38, 4}, S_PLAY_PHOTO_H{0x3c, 4};
  uint32_t bitmap;
  if (system_mode() <= 2 && status_get(S_LAST_KIND) != static_cast<uint32_t>(app_current()->id)) {
    // Zeros match no row of SIZES, so a size that stays unset ends as the blank bitmap.
    int32_t w = 0, h = 0;
    app_still_size(&w, &h);
    bitmap = app_size_icon(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
  } else {
    bitmap = app_size_icon(status_get(S_PLAY_PHOTO_W), status_get(S_PLAY_PHOTO_H));
  }
  show_with(object, bitmap);
}

void app_show_iso_icon(uint32_t object, uint32_t index) {
  constexpr uint32_t ISO_AUTO = 562, ISO_LAST = 8;
  // Index 0 gives 562 and index 8 gives 570. The 0xff that app_iso_index_of_pref returns for an
  // unknown code ends as the blank.
  show_with(object, index <= ISO_LAST ? ISO_AUTO + index : APP_BITMAP_BLANK);
}

uint32_t app_iso_index_of_pref() {
  // Codes 1-5 are ISO 100-1600, one index past the playback's ISO 50.
  uint32_t code = pref_get(P_ISO);
  // Index 1 is skipped because the preference has no code for ISO 50: code 1 gives 2 and code 5
  // gives 6.
  return code == 0 ? 0 : code <= 5 ? code + 1 : 0xff;
}

void app_show_photo_mode_icon(uint32_t object, int still_submode) {
  uint32_t m = pref_get(P_VIDEO_OUT_MODE);
  // The sub-mode matters only when m is 2: 1 gives 499, anything else 500.
  uint32_t bitmap = m == 1 || (m == 2 && still_submode == 1) ? 499 : m == 2 ? 500 : APP_BITMAP_BLANK;
  show_with(object, bitmap);
}

// With a = 100, b = 50, k = 1 and d = 4 the sum is 112.5 and the result 112; the cut is toward
// zero, so -112.5 gives -112. Each element is read before it is written, so out may be the same
// array as a or b.
void app_interpolate3(int16_t out[3], const int16_t a[3], const int16_t b[3], int32_t d, int32_t k) {
  float div = static_cast<float>(d == 0 ? 1 : d);
  for (int i = 0; i < 3; i++)
    out[i] = static_cast<int16_t>(static_cast<int32_t>(a[i] + static_cast<float>(k) * b[i] / div));
}
