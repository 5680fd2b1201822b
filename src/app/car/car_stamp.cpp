// The texts are 8-bit; each byte is widened as its own code into the string slot, but the vehicle
// number's as a number's character (its Cyrillic letters: gui_number_wide), so the stamp shows the
// letters its editor stored.
#include "car_stamp.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "car_gps.h"
#include "src/app/app_pref.h"
#include "src/app/ui/app_vmode.h"
#include "src/drivers/soc/calendar.h"
#include "src/gui/gobj_blend.h"
#include "src/gui/gobj_layer.h"
#include "src/gui/gui_steps.h"
#include "src/mw/mw_api.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/recorder/rec.h"
#include "src/mw/recorder/rec_blend.h"
#include "src/system/printk.h"

rec_stamp_state rec_stamp;

namespace {

constexpr app_field P_DATE_OFF{0xd7, 1}, P_SPEED_OFF{0xd8, 1}, P_BRAND_OFF{0xd9, 1}, P_NUMBER_OFF{0xda, 1};
constexpr app_field S_GPS_DISPLAY{0x120, 1};
constexpr uint32_t NUMBER_OFFSET = 0xc4, NUMBER_CHARS = 9;
constexpr int MAX_SPEED = 300;
constexpr uint32_t COLOURS[3] = {11, 15, 237};
constexpr int STAMP_FONT_HEIGHT = 35;
constexpr int SMALL_W = 432, SMALL_H = 240;
// The recorder's area modes: the main stream's alone; the still's, which is also the main stream's
// while the second stream records; the second stream's.
constexpr uint32_t BLEND_MAIN = 1, BLEND_STILL = 4, BLEND_SECOND = 5;
constexpr uint32_t MODE_MAIN = 1, MODE_TWO_STREAMS = 2, MODE_STILL = 3;
constexpr int TARGET_MOVIE = 1, TARGET_PHOTO = 2, TARGET_SECOND = 8;

uintptr_t p(const void* v) { return reinterpret_cast<uintptr_t>(v); }

int camera_clock(calendar_time* out) { return QMP_system_get_time(p(out)) == 0 ? 0 : -1; }
int camera_text_width(uint32_t slot, int font_height) {
  return QMP_gobj_text_width(slot, static_cast<uintptr_t>(font_height));
}
void camera_set_text(uint32_t slot, uint32_t object, const char16_t* text, uint32_t colour) {
  QMP_gobj_set_color(object, 1, colour);
  QMP_gobj_set_string(pref_get(P_LANGUAGE), slot, p(text));
}
int camera_draw(uint32_t buffer, uint32_t object, int font_height, int width, int height, rec_blend_region* out) {
  uint8_t* planes[3] = {};
  uint32_t size[2] = {};
  auto dim = [](int v) { return static_cast<uintptr_t>(v > 0 ? v : 0); };
  uintptr_t resize = width > 0 && height > 0 ? 1 : 0;
  if (QMP_gobj_gblend_draw(buffer, object, static_cast<uintptr_t>(font_height), dim(width), dim(height), resize,
                           p(planes), p(size)) != 0)
    return -1;
  out->pitch = static_cast<uint16_t>(size[0]);
  out->width = static_cast<uint16_t>(size[0]);
  out->height = static_cast<uint16_t>(size[1]);
  out->y_addr = planes[0];
  out->uv_addr = planes[1];
  out->alpha_addr = planes[2];
  return 0;
}
int camera_send(const rec_blend_set* set) {
  return mw_recorder_func(0xBA002059u, static_cast<uintptr_t>(mw_rec_movie()), p(set));
}
int camera_picture(int kind, int32_t* width, int32_t* height) {
  if (kind == 8) {
    *width = static_cast<int32_t>(status_get(S_PREVIEW_W));
    *height = static_cast<int32_t>(status_get(S_PREVIEW_H));
    return 0;
  }
  const app_video_mode* m = app_video_mode_of(pref_get(P_VIDEO_RESOLUTION));
  if (!m) return -1;
  *width = m->width;
  *height = m->height;
  return 0;
}
// The blending buffers: a text line of the stamp's font fits each (the date's object sized as the
// recorder's own stamp sizes it).
constexpr uint32_t BLEND_POOL = 6889962, BLEND_BUFFER_BYTES = 565248, BLEND_CONFIG = 0x000000ffu;
constexpr uint16_t LINE_W = 736, LINE_H = 44;
int camera_setup() {
  if (!gobj_object(0, 0)) return -1;   // the GUI has not started
  uintptr_t movie = static_cast<uintptr_t>(mw_rec_movie());
  mw_recorder_func(0xBA002058u, movie, 1);
  mw_recorder_core_set(0xBA008011u, 1);   // regions checked against the encode size
  if (gblend_pool_size() == 0 && QMP_gobj_grow_gblend(BLEND_POOL) != 0) return -1;
  gblend_entry list[GBLEND_AREAS] = {};
  for (const uint8_t* buffers : {STAMP_BUFFER, STAMP_SECOND_BUFFER})
    for (int line = 0; line < STAMP_LINES; line++)
      list[buffers[line]] = {BLEND_CONFIG, static_cast<int32_t>(BLEND_BUFFER_BYTES)};
  if (QMP_gobj_free_gblend(GBLEND_AREAS, p(list)) != 0) return -1;
  static const uint16_t w[2] = {LINE_W, LINE_W}, h[2] = {LINE_H, LINE_H};
  for (uint16_t o : STAMP_OBJECT) QMP_gobj_set_size(o, p(w), p(h));
  return 0;
}
int camera_two_streams() { return rec_blend_two_streams() ? 1 : 0; }
const stamp_ops CAMERA = {camera_clock, camera_text_width, camera_set_text, camera_draw,
                          camera_send,  camera_picture,    camera_setup,    camera_two_streams};
const stamp_ops* g_ops = &CAMERA;

rec_blend_region g_region[STAMP_LINES], g_second[STAMP_LINES];
// The columns of each drawn number line that hold the number itself (the brand after it aside).
uint16_t g_number_cols, g_second_number_cols;
// Per area (the main stream's or the still's, the second stream's): its pixels when it was last
// fitted to the recorder's room (0: sent whole), so that a fit is told once, not every second.
uint32_t g_fitted_pixels[2];

void number_text(char* out) {
  if (pref_get(P_NUMBER_OFF) == 1) {
    strcpy(out, " ");
    return;
  }
  const uint8_t* n = app_pref_image() + NUMBER_OFFSET;
  char number[NUMBER_CHARS + 1] = {};
  for (uint32_t i = 0; i < NUMBER_CHARS; i++) number[i] = static_cast<char>(n[i]);
  if (pref_get(P_BRAND_OFF) == 1)
    snprintf(out, STAMP_TEXT_SIZE, "%s", number);
  else
    snprintf(out, STAMP_TEXT_SIZE, "%s  %s", number, STAMP_BRAND);
}

// The speed field is zero-padded to three digits ("%03s" of the C library pads with blanks).
void speed_text(char* out) {
  if (status_get(S_GPS_DISPLAY) != 1 || pref_get(P_SPEED_OFF) == 1) {
    strcpy(out, " ");
    return;
  }
  if (!gps_fix.fix) {
    snprintf(out, STAMP_TEXT_SIZE, "%03dkm/h", 0);
    return;
  }
  int speed = atoi(gps_rx.speed_text);
  if (speed > MAX_SPEED || speed < 0) speed = 0;
  snprintf(out, STAMP_TEXT_SIZE, "%03dkm/h %s%s", speed, gps_rx.latitude, gps_rx.longitude);
}

void date_text(char* out) {
  calendar_time t{};
  if (pref_get(P_DATE_OFF) == 1 || g_ops->clock(&t) != 0) {
    strcpy(out, " ");
    return;
  }
  snprintf(out, STAMP_TEXT_SIZE, "%04d/%02d/%02d %02d:%02d:%02d", static_cast<int>(t.year), static_cast<int>(t.mon + 1),
           static_cast<int>(t.mday), static_cast<int>(t.hour), static_cast<int>(t.min), static_cast<int>(t.sec));
}

// The number line's text without the brand after it: its length (the whole text's without one).
size_t number_part(const char* text) {
  size_t n = strlen(text), brand = strlen(STAMP_BRAND) + 2;
  return n > brand && strcmp(text + n - brand + 2, STAMP_BRAND) == 0 && text[n - brand] == ' ' ? n - brand : n;
}

// One text into its slot, laid out for the target and drawn into the buffer: its region, placed.
// For the number line 'number_cols' gets the columns of the region its number takes.
bool draw_line(int line, int target, uint8_t buffer, rec_blend_region& r, uint16_t* number_cols = nullptr) {
  char16_t wide[STAMP_TEXT_SIZE] = {};
  const char* text = rec_stamp.text[line];
  for (int i = 0; text[i] && i < STAMP_TEXT_SIZE - 1; i++) {
    uint8_t b = static_cast<uint8_t>(text[i]);
    wide[i] = line == STAMP_NUMBER ? gui_number_wide(b) : b;
  }
  uint32_t colour = pref_get(P_STAMP_COLOR) < 3 ? COLOURS[pref_get(P_STAMP_COLOR)] : COLOURS[0];
  size_t number = line == STAMP_NUMBER ? number_part(text) : 0;
  int number_width = 0;
  if (number && text[number]) {
    // The number alone is measured first, in the same slot: its share of the drawn line is what
    // the line keeps when the recorder's room makes it give way.
    char16_t alone[STAMP_TEXT_SIZE] = {};
    std::copy(wide, wide + number, alone);
    g_ops->set_text(STAMP_SLOT[line], STAMP_OBJECT[line], alone, colour);
    number_width = g_ops->text_width(STAMP_SLOT[line], STAMP_FONT_HEIGHT);
  }
  g_ops->set_text(STAMP_SLOT[line], STAMP_OBJECT[line], wide, colour);
  app_stamp_layout_t layout{};
  app_stamp_layout(target, &layout, STAMP_SLOT[line], 0);
  r = rec_blend_region{};
  // A box narrower than the text takes the text resized into it; a wider one (a photo's) keeps the
  // font's size.
  bool shrink = layout.scaled && layout.box_width < layout.text_width;
  if (g_ops->draw(buffer, STAMP_OBJECT[line], layout.font_height, shrink ? layout.box_width : 0,
                  shrink ? layout.box_height : 0, &r) != 0)
    return false;
  r.enable = 1;
  if (number_cols) {
    int whole = layout.text_width - 6;
    *number_cols = r.width;
    if (number_width > 0 && whole > number_width)
      *number_cols =
          static_cast<uint16_t>(std::min<int64_t>(r.width, (int64_t{number_width} * r.width + whole - 1) / whole + 2));
  }
  int32_t x = layout.x, y = layout.y;
  if (line == STAMP_SPEED) y -= r.height;   // on top of the date line
  if (line == STAMP_NUMBER) y /= 10;        // near the top
  // The drawing's frame is padded (32-row and 32-column steps, 64 columns at least): where it would
  // pass the picture's edge (a small picture's bottom line, a blank text near the right edge) it
  // moves in, so that the DSP reads no region outside the picture.
  x = std::min(x, layout.width - static_cast<int32_t>(r.pitch));
  y = std::min(y, layout.height - static_cast<int32_t>(r.height));
  r.x = static_cast<uint16_t>(x > 0 ? x & ~1 : 0);
  r.y = static_cast<uint16_t>(y > 0 ? y & ~1 : 0);
  return true;
}

// The pixels the recorder counts of a region: its width (the third region's pitch) by its height.
uint32_t pixels(const rec_blend_region& r, int line) {
  return r.enable ? uint32_t(line == STAMP_DATE ? r.pitch : r.width) * r.height : 0;
}

// The recorder refuses an area whose regions pass its blending room and then burns none of them (a
// long number with the speed line's position at 1920 x 1080). The date and the speed line are kept
// whole; the number line gives way: cut at its right end (the brand goes first) as long as its number
// stays whole, else left out; should the two others still pass, the speed line is left out too.
void fit(rec_blend_region* r, uint16_t number_cols, uint32_t& fitted_pixels) {
  uint32_t total =
      pixels(r[STAMP_NUMBER], STAMP_NUMBER) + pixels(r[STAMP_SPEED], STAMP_SPEED) + pixels(r[STAMP_DATE], STAMP_DATE);
  if (total <= REC_BLEND_LIMIT) {
    fitted_pixels = 0;
    return;
  }
  uint32_t others = pixels(r[STAMP_SPEED], STAMP_SPEED) + pixels(r[STAMP_DATE], STAMP_DATE);
  rec_blend_region& n = r[STAMP_NUMBER];
  uint32_t room = others < REC_BLEND_LIMIT && n.height ? (REC_BLEND_LIMIT - others) / n.height & ~1u : 0;
  if (n.enable && room >= number_cols && room > 0)
    n.width = static_cast<uint16_t>(std::min<uint32_t>(n.width, room));
  else
    n.enable = 0;
  if (others > REC_BLEND_LIMIT) r[STAMP_SPEED].enable = 0;
  if (pixels(r[STAMP_DATE], STAMP_DATE) > REC_BLEND_LIMIT) r[STAMP_DATE].enable = 0;
  if (total != fitted_pixels)
    printk("stamp: the lines' %u pixels pass the blending room of %u: number line %s%s", total, REC_BLEND_LIMIT,
           n.enable ? "cut at its end" : "left out", r[STAMP_SPEED].enable ? "" : ", speed line left out");
  fitted_pixels = total;
}

void send(uint32_t mode, uint32_t count, const rec_blend_region* regions, uint16_t number_cols) {
  rec_blend_region sent[STAMP_LINES] = {regions[STAMP_NUMBER], regions[STAMP_SPEED], regions[STAMP_DATE]};
  if (count) fit(sent, number_cols, g_fitted_pixels[mode == BLEND_SECOND ? 1 : 0]);
  rec_blend_set set{mode, count, {&sent[STAMP_NUMBER], &sent[STAMP_SPEED], &sent[STAMP_DATE]}};
  g_ops->send(&set);
}

}   // namespace

void stamp_set_ops(const stamp_ops* ops) { g_ops = ops ? ops : &CAMERA; }

int app_stamp_layout(int kind, app_stamp_layout_t* l, uint32_t slot, int small) {
  int32_t w = l->width, h = l->height;
  bool movie = kind == 1 || kind == 3 || kind == 9;
  if (kind == 2)
    app_still_size(&w, &h);
  else if (movie || kind == 8)
    g_ops->picture(kind, &w, &h);
  if (small && (kind == 1 || kind == 9)) w = SMALL_W, h = SMALL_H;
  if (kind == 3 && w == 1440 &&
      (status_get(S_HDMI_PLUGIN_FLAG) || (status_get(S_TV_PLUGIN_FLAG) && status_get(S_VOUT_HD) == 1)))
    w = 1920;
  l->width = w;
  l->height = h;
  if (movie || kind == 2 || kind == 8) l->font_height = STAMP_FONT_HEIGHT;
  l->bottom_margin = h / 15;
  l->right_margin = w >= 848 ? w / 15 : h / 15;
  l->scale = 1.0f;
  if (kind == 2 && h >= 27) {
    l->scale = static_cast<float>(l->font_height) / static_cast<float>(h / 27);
    if (l->scale < 1.2f) l->scale = 1.2f;
  }
  int width = g_ops->text_width(slot, l->font_height);
  l->text_width = width + 6;
  if (w == 640 || w == 1440) {
    l->box_width = static_cast<int32_t>(static_cast<float>(width) * 0.75f);
    l->box_height = l->font_height;
    l->scaled = 1;
    l->scale = 1.0f;
  } else if (kind == 2) {
    l->box_width = static_cast<int32_t>(static_cast<float>(l->text_width) * l->scale);
    l->box_height = static_cast<int32_t>(static_cast<float>(l->font_height) * l->scale);
    l->scaled = 1;
  } else {
    l->box_width = l->text_width;
    l->box_height = l->font_height;
    l->scaled = 0;
  }
  // A box wider than the picture between its margins (the 320- and 352-wide movies, a second stream
  // of the preview window's size) narrows to fit, in steps of the blending's 32 columns, as the 640-
  // and 1440-wide pictures' boxes do: at the font's width the line would run past the picture's
  // edge. The height stays the font's, so the lines still stack a text height apart.
  int32_t room = w - 2 * l->right_margin;
  if (room > 0 && l->box_width > room) {
    l->box_width = room >= 32 ? room & ~31 : room;
    l->scaled = 1;
  }
  l->x = w - l->right_margin - l->box_width;
  l->y = h - l->bottom_margin - l->box_height;
  return 0;
}

void rec_stamp_texts() {
  number_text(rec_stamp.text[STAMP_NUMBER]);
  speed_text(rec_stamp.text[STAMP_SPEED]);
  date_text(rec_stamp.text[STAMP_DATE]);
}

void rec_stamp_update(uint32_t mode) {
  if (!rec_stamp.ready) return;
  rec_stamp_texts();
  // The lines for two streams need the second stream: without it the main stream's area of two
  // streams would be the still's, which the movie never shows, so the movie takes its own area.
  if (mode == MODE_TWO_STREAMS && !g_ops->two_streams()) mode = MODE_MAIN;
  if (mode == STAMP_OFF) {
    if (rec_stamp.configured) send(BLEND_MAIN, 0, g_region, 0);
    // The second stream's blending is switched off by its own mode.
    if (rec_stamp.configured == MODE_TWO_STREAMS) send(BLEND_SECOND, 0, g_second, 0);
    rec_stamp.configured = 0;
    return;
  }
  int target = mode == MODE_STILL ? TARGET_PHOTO : TARGET_MOVIE;
  uint32_t kind = mode == MODE_TWO_STREAMS ? MODE_TWO_STREAMS : mode == MODE_STILL ? MODE_STILL : MODE_MAIN;
  // Another mode than the last lays out (or, with the second stream, draws) every line anew.
  bool all = rec_stamp.configured != kind;
  for (int line = 0; line < STAMP_LINES; line++) {
    if (!all && strcmp(rec_stamp.text[line], rec_stamp.previous[line]) == 0) continue;
    if (!draw_line(line, target, STAMP_BUFFER[line], g_region[line], line == STAMP_NUMBER ? &g_number_cols : nullptr))
      continue;
    // The same line laid out for the second stream, into its own buffer.
    if (mode == MODE_TWO_STREAMS && !draw_line(line, TARGET_SECOND, STAMP_SECOND_BUFFER[line], g_second[line],
                                               line == STAMP_NUMBER ? &g_second_number_cols : nullptr))
      continue;
    memcpy(rec_stamp.previous[line], rec_stamp.text[line], STAMP_TEXT_SIZE);
  }
  if (mode == MODE_TWO_STREAMS) {
    send(BLEND_STILL, STAMP_LINES, g_region, g_number_cols);
    send(BLEND_SECOND, STAMP_LINES, g_second, g_second_number_cols);
  } else {
    send(mode == MODE_STILL ? BLEND_STILL : BLEND_MAIN, STAMP_LINES, g_region, g_number_cols);
  }
  rec_stamp.configured = kind;
}

void rec_stamp_refresh(uint32_t mode) {
  if (pref_get(P_DATE_STAMP) != 0) rec_stamp_update(mode);
}

void rec_stamp_reset() {
  rec_stamp = rec_stamp_state{};
  g_fitted_pixels[0] = g_fitted_pixels[1] = 0;
}

int rec_stamp_enable() {
  rec_stamp_reset();
  rec_stamp.ready = g_ops->setup() == 0 ? 1 : 0;
  return rec_stamp.ready ? 0 : -1;
}
