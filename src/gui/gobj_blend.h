// Graphic blending areas: one text or bitmap object at a time rendered into planes the video hardware
// blends into the encoded picture (a Y plane, an interleaved chroma plane and an alpha plane). Nine
// areas, each with two frames of each plane, take their memory from a pool of their own carved from
// pool 1; a tenth record, the major area, is the staging canvas the object is first drawn into at its
// natural size (drawing channels 5, 6 and 7), before it is copied or resized into the area's next
// frame. The graphics service reaches these through commands 0xB5000025-0xB5000027.
#pragma once

#include <cstdint>

constexpr int GBLEND_AREAS = 9;
constexpr uint8_t GBLEND_NONE = 255;   // no current area: drawing goes to the display buffers

struct gb_area_t {
  uint32_t config;          // byte 0 drawn alpha, 1 background alpha, 2 background palette index, 3 chroma layout
  int32_t size;             // bytes configured; 0 or less: unused
  uint32_t width, height;   // padded size of the current frames
  uint8_t* y[3];            // frame 0, frame 1, raw block
  uint8_t* uv[3];
  uint8_t* alpha[3];
  uint8_t frame;   // the frame written last
  uint8_t valid;
};
inline uint8_t gblend_drawn_alpha(const gb_area_t& a) { return uint8_t(a.config); }
inline uint8_t gblend_back_alpha(const gb_area_t& a) { return uint8_t(a.config >> 8); }
inline uint8_t gblend_back_index(const gb_area_t& a) { return uint8_t(a.config >> 16); }
inline bool gblend_row_pairs(const gb_area_t& a) { return (a.config >> 24) == 1; }

// One entry of a configuration list, in area order.
struct gblend_entry {
  uint32_t config;
  int32_t size;
};
// What to draw: a text object (value: the font height) or a bitmap object (value: the layout its
// tables are taken from); the low byte of flags set resizes the object to the requested size.
struct gblend_object {
  uint32_t id, value, width, height, flags;
};
// A draw request: the object, and where the written frame's Y, chroma and alpha addresses and its
// padded width and height (the pitch and the row count of all three) go.
struct gblend_request {
  const gblend_object* object;
  uint8_t** buffers;   // [3]
  uint32_t* size;      // [2]
};

// The picture resize request of system command 0xB0000091, all u32 (addresses physical).
struct gobj_resize_req {
  uint32_t src_addr, src_pitch, src_height;
  uint32_t dst_addr, dst_pitch, dst_height;
  uint32_t src_x, src_y, src_w, src_h;
  uint32_t dst_x, dst_y, dst_w, dst_h;
  uint32_t method, last;
};

// Forgets every record (the heap is new after a boot), then takes the area table from pool 1.
int gblend_init_areas();
int gblend_alloc_buffer(uint32_t size);
int gblend_set_areas(uint32_t count, const gblend_entry* list);
int gblend_draw(uint32_t area, const gblend_request* request);
int gblend_get_block(uint8_t** addr, uint8_t** raw, uint32_t size);
// Chroma of frame f over w x h from the staging U and V planes (rows of the natural width), or, when
// resized, from the frame's Y and alpha buffers (rows of the padded width); rows of pitch pw.
void gblend_pack_chroma(gb_area_t* area, int f, uint32_t w, uint32_t h, uint32_t pw, bool resized);
// The value a 2 x 2 block of one chroma plane packs to (samples a, b on the top row, c, d below).
uint8_t gblend_block_value(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
void gblend_set_plane_lines(int channel, uint8_t* p0, uint8_t* p1, uint32_t w, uint32_t h);
void gblend_report(int code, int area, int required, int available);

// The state, for the service's users and the tests.
const gb_area_t* gblend_area(int i);   // null past the table or without one
const gb_area_t* gblend_major();
int gblend_pool_id();   // 0 without a pool
uint32_t gblend_pool_size();

// The drawing code's view: whether an area is current, the target of plane mode 1-4 (Y, U, V,
// alpha) selected, and the value a palette index writes in that mode.
bool gblend_active();
void gblend_select_plane(int mode);
uint8_t gblend_plane_value(int mode, uint8_t colour);
