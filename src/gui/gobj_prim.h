// The drawing targets and the 2-D primitives every drawing ends in. A target is one of eight display
// channels' buffers, reached only through its current line table (row addresses); the primitives write
// 8-bit palette indexes and obey the global clip rectangle where they say so. Whatever the arguments,
// nothing is ever written outside the target's buffer. Angles are integer degrees, 0 pointing right and
// 90 up on the screen (counter-clockwise), reduced modulo 360.
#pragma once

#include <cstdint>

#include "gobj.h"

constexpr int GOBJ_CHANNELS = 8;
constexpr int GOBJ_MAX_ROWS = 1440;

struct gobj_rect {
  uint16_t x0, y0, x1, y1;   // inclusive corners
};
struct gobj_style {
  uint8_t line, fill, reserved, flags;   // flags bit 0: fill the interior
};
constexpr uint8_t GOBJ_STYLE_FILL = 1;

// A channel's buffer as the primitives see it.
struct gobj_osd_buf {
  uint8_t** cur;   // the front or the back table: every primitive writes through it
  uint32_t width, height;
  uint32_t size, alloc_size;   // bytes in use; the largest allocated (heap channels)
  void* raw;                   // the pool block (heap channels)
  uint8_t* buffer;
  uint8_t* front[GOBJ_MAX_ROWS];
  uint8_t* back[GOBJ_MAX_ROWS];
  int back_in_use;
};
gobj_osd_buf* gobj_osd(int channel);
// Points the channel's front table at rows of pitch bytes from base (a buffer of the caller's); used
// by the buffer set-ups and by tests.
void gobj_osd_attach(int channel, uint8_t* base, uint32_t width, uint32_t height, uint32_t pitch);

// The line pitch of an output OSD of width w: a multiple of 1024 below 1024, else of 32.
uint32_t gobj_osd_pitch(uint32_t w);
// The OSD size of an output of w x h under the largest OSD max_w x max_h: the smallest divisors that
// bring w (against max_w rounded like a pitch) and h within them, a vertical divisor above 1 made even.
void gobj_osd_divisors(uint32_t w, uint32_t h, uint32_t max_w, uint32_t max_h, uint32_t* out_w, uint32_t* out_h);

// The drawing target and the clip rectangle.
void gobj_set_target(int channel);
int gobj_target();
void gobj_set_clip(const gobj_rect& r);
gobj_rect gobj_clip();

// Primitives.
int gobj_fill_hspans(int x0, int x1, int y, int rows, uint8_t colour);
int gobj_fill_vspans(int y0, int y1, int x, int width, uint8_t colour);
int gobj_fill_rect(int x0, int x1, int y0, int y1, uint8_t colour);
int gobj_fill_gradient(int x0, int x1, int y0, int y1, uint8_t base, int range);
int gobj_xor_hdots(int x0, int x1, int y);
int gobj_xor_vdots(int y0, int y1, int x);
int gobj_draw_rect(gobj_rect* rect, const gobj_style& style, uint32_t widths);
int gobj_draw_round_rect(const gobj_rect& rect, const gobj_style& style, int w, int r);
int gobj_draw_circle(int cx, int cy, int r, const gobj_style& style, int w);
int gobj_draw_ellipse(const gobj_rect& rect, const gobj_style& style, int w);
int gobj_fill_ellipse(const gobj_rect& rect, uint8_t colour);
int gobj_draw_arc(int cx, int cy, int r, int start, int end, const gobj_style& style, int w);
int gobj_fill_pie(int cx, int cy, int r, int start, int end, uint8_t colour);
void gobj_sin_cos(int angle, int* sin, int* cos);
int gobj_draw_shape(const gobj_t& object);
void gobj_draw_dot_grid(const gobj_rect& rect, int step);

// Rectangle helpers.
inline int gobj_rect_w(const gobj_rect& r) { return int(r.x1) - int(r.x0) + 1; }
inline int gobj_rect_h(const gobj_rect& r) { return int(r.y1) - int(r.y0) + 1; }
bool gobj_rect_inside(const gobj_rect& inner, const gobj_rect& outer);
bool gobj_rect_contains(const gobj_rect& r, int x, int y);
bool gobj_rect_overlap(const gobj_rect& a, const gobj_rect& b);
bool gobj_rect_intersect(gobj_rect* a, const gobj_rect& b);   // in place; false when disjoint
void gobj_rect_union(gobj_rect* a, const gobj_rect& b);       // an all-zero rectangle takes the other
bool gobj_rect_empty(const gobj_rect& r);                     // all four 0
void gobj_rect_inset(gobj_rect* r, int n);
