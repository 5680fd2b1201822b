// The photo pipe's zoom-navigation overlay, the part that works on plain frames: the paste of the
// reduced whole picture, the two frames' lines and the two rectangles reported to the application.
// Everything drawn is clipped to the frame it goes into.
#pragma once

#include <cstdint>

// A frame as the DSP's still decoder leaves it: a luma plane and, U and V interleaved, a chroma plane
// at the same pitch with half the luma's rows; w x h pixels.
struct plyr_nav_frame {
  uint8_t* y;
  uint8_t* uv;
  uint32_t pitch, w, h;
};

// A line {Y, U, V} from (x0, y0) to (x1, y1), horizontal (y0 = y1) or vertical (x0 = x1), thickness
// rounded down to even (1 for 0 or 1): |x1 - x0| bytes of each of thickness rows from y0, or thickness
// bytes of each of |y1 - y0| rows; the chroma of the same pixels, U at even x and V at odd.
void plyr_nav_line(const plyr_nav_frame& f, uint32_t thickness, const uint8_t yuv[3], int32_t x0, int32_t y0,
                   int32_t x1, int32_t y1);

// The four lines of a frame around {x, y, w, h}, t thick.
void plyr_nav_frame_rect(const plyr_nav_frame& f, int32_t t, const uint8_t yuv[3], const int32_t rect[4]);

// Copies w x rows pixels from (sx, sy) of src to (dx, dy) of dst, both planes.
void plyr_nav_paste(const plyr_nav_frame& src, int32_t sx, int32_t sy, const plyr_nav_frame& dst, int32_t dx,
                    int32_t dy, int32_t w, int32_t rows);

// What the two rectangles are found from: the pasted thumbnail's place and size, the picture's
// rotation code and zoom, the rescale's factors (16.16), the fit record's picture size, the centre
// (in the picture as stored) and the rescale's output size; k trims the thumbnail's right (or, turned a
// quarter, bottom) edge.
struct plyr_nav_geom {
  int32_t x, y, w, h;
  uint8_t rotation;
  int32_t zoom;
  uint32_t factor_x, factor_y;
  int32_t pic_w, pic_h, centre_x, centre_y, out_w, out_h;
  float k;
};

// {whole x, y, w, h; visible x, y, w, h}: the whole picture's rectangle and, inside it, the part on
// show (equal to it at zoom 100).
void plyr_nav_rects(const plyr_nav_geom& g, int32_t out[8]);
