// OSD buffers, rotation and the software scaler. The outputs' OSD memory (channels 0 and 1) comes
// from the display service; the full-size buffers of channels 2 and 3 and channel 4's come from the
// cached heap. When a layout is larger than the OSD its output shows, or the panel is mounted rotated,
// the objects are drawn at layout size into channel 2 (or 3) and the scaler copies the changed area,
// scaled and rotated, into the output's OSD.
#pragma once

#include <cstdint>

#include "gobj_prim.h"

struct gobj_resize_req;

constexpr int GOBJ_SCALE_COLS = 1920, GOBJ_SCALE_ROWS = 1440;

// What the layer asks of the display and system services; the graphics service fills these in.
// Unset, the layer asks nothing (no OSD buffer, no flip, no wait).
struct gobj_services_t {
  // Sets output ch's OSD to w x h and gives its first buffer (null when none) and line pitch.
  uint8_t* (*osd_buffer)(int ch, uint32_t w, uint32_t h, uint32_t* pitch);
  int (*flip)(int ch);        // shows the other OSD buffer of the output
  int (*osd_state)(int ch);   // the OSD layer's state: 0 off
  // The output's active size and its OSD zoom factors.
  void (*output)(int ch, uint32_t* w, uint32_t* h, uint32_t* h_zoom, uint32_t* v_zoom);
  int (*override_size)(int ch, uint32_t* w, uint32_t* h);   // 1 with an OSD size override for its mode
  int (*wait_frames)(int count, int ms);
  // The blending areas': channel ch's OSD palette (256 x {Y, U, V}, null without one), the picture
  // resize (system command 0xB0000091, its request record) and a wait for video frames.
  const uint8_t* (*palette)(int ch);
  int (*resize)(gobj_resize_req* req);
  int (*wait_video)(int count, int ms);
};
extern gobj_services_t gobj_services;

// Forgets every buffer record (at the graphics service's init: the heap is new after a boot).
void gobj_osd_reset();
int gobj_alloc_osd_buffer(int ch, int dbl, uint32_t w, uint32_t h);
int gobj_set_vout_osd(int ch, uint32_t w, uint32_t h);
// Table 0 front, 1 back; target row -1: each row to its own row, else the rows from that one down.
int gobj_copy_rect(int src, int src_table, int dst, int dst_table, gobj_rect* r, int dst_row);

int gobj_rotate_point(int x, int y, int* xo, int* yo, int ch);
void gobj_rotate_rect(const gobj_rect& r, gobj_rect* out, int ch);
uint8_t* gobj_pixel_ptr(int x, int y, int ch, int table);
void gobj_rotation_offsets(int ch);
// The rotated layout of an output: its position mode's offsets, or (mode 10) the two values given.
int gobj_rotate_layout(int ch, int mode, int x, int y);

// Repeat tables: how many times each source column and row is written (sum: the target sizes).
// same: 2 nothing changes, 1 only the rows change, 0 the columns change.
void gobj_scale_tables(int sw, int sh, int tw, int th, uint8_t* cols, uint8_t* rows, int* same);
int gobj_scale(int a, int b, int mode, int x, int y, int* xo, int* yo, int w, int h, int* wo, int* ho);

// The fast path's request: a rectangle of source channel src, the full source and target sizes; the
// widened rectangle's target position and size come back.
struct gobj_scale_req {
  int src;
  int x, y, w, h;
  int sw, sh, tw, th;
  int tx, ty, tww, thh;
};
void gobj_scale_lines(gobj_scale_req* req, int dst);
// The column counts the fast path gives one period of source (count: the period's length).
int gobj_scale_period(int s, int t, uint8_t* counts);

// Scales rectangle from of channel src onto rectangle to of channel dst (nearest source pixel),
// writing only inside clip and dst's buffer.
void gobj_scale_rect(int src, const gobj_rect& from, int dst, const gobj_rect& to, const gobj_rect& clip);

int gobj_scale_to_vout(int a, int c, int b);
int gobj_flip_double();
