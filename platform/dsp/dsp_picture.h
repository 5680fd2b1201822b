// The DSP's picture path: a raw Bayer frame of the video input demosaiced, scaled and converted to the
// encoder's 8-bit YCbCr 4:2:0 picture, then the OSD blending areas mixed in. Host work only: the
// picture is a pure function of the frame record, the commands and the DRAM the blend areas name.
#pragma once

#include <cstdint>
#include <vector>

#include "soc/vin.h"

// A planar 4:2:0 picture (Y, then Cb and Cr at half size each way), BT.601 limited range.
struct dsp_yuv {
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> y, cb, cr;
  void resize(uint32_t width, uint32_t height);
};

// The image commands the pictures are made with, from the command on (kept over the DSP's mode
// switches; a new board starts without). RGB to YUV: twelve little-endian u16, nine matrix values in
// 1/1024 (13-bit two's complement, row by row: Y, Cb, Cr) on the toned 8-bit RGB, then the offsets
// (Y 11 bits, Cb and Cr 9 bits) in 8-bit steps. Without one the pictures take BT.601 studio range.
void dsp_picture_set_rgb_to_yuv(const uint8_t* fields);
void dsp_picture_reset_image();
// The white-balance gains on the samples (black removed) before the demosaic, and on the statistics:
// red, green of the even rows, green of the odd rows, blue, as the DSP's gain words have them
// (65536 = 1.0).
constexpr uint32_t WB_UNITY = 65536;
void dsp_picture_set_wb_gains(const uint32_t gains[4]);
const uint32_t* dsp_picture_wb_gains();
// The colour matrix on the linear colours after the white balance: nine little-endian i16 in 1/1024,
// row by row (red, green, blue out). The identity costs nothing.
void dsp_picture_set_rgb_to_rgb(const uint8_t* fields);
// The tone curves of red, green and blue after the matrix: 256 little-endian u16 each, entry i the
// 10-bit output at i/255 of the linear range (black removed), straight between entries. Without them
// the pictures take a 1/2.2 gamma.
void dsp_picture_set_tone_curves(const uint8_t* red, const uint8_t* green, const uint8_t* blue);

// Vignette compensation: a gain per colour (red, green of the even lines, green of the odd lines,
// blue) at the corners of tiles of 64 or 128 pixels (flags bit 1 128-pixel columns, bit 0 128-line
// rows), u8 with 128 = 1.0, in rows of 20 entries of a 2048-byte table; straight between the
// corners, the last column and row held beyond the grid. It works on the samples after the black
// level and before the white balance, and on the statistics. Off (or a table missing) costs nothing.
constexpr uint32_t VIGNETTE_TABLE_BYTES = 2048, VIGNETTE_ROW = 20, VIGNETTE_UNITY = 128;
void dsp_picture_set_vignette(bool on, uint8_t flags, uint8_t columns, uint8_t rows, const uint8_t* const tables[4]);
bool dsp_picture_vignette_on();
// The gain (128 = 1.0) of colour c at (x, y) of the capture window: 128 while off.
uint32_t dsp_picture_vignette_gain(int c, uint32_t x, uint32_t y);
// The gains of colour c along line y at x0, x0 + step, ... (n of them), each as the one above gives it.
void dsp_picture_vignette_gains(int c, uint32_t y, uint32_t x0, uint32_t step, uint32_t n, uint32_t* gains);
// A raw sample at (x, y) of a frame whose first pair is in order o, compensated as the picture's are (its
// level above black times the gain of its colour there); the sample itself while the compensation is off.
uint16_t dsp_picture_vignette_sample(uint16_t v, vin_bayer_order o, uint32_t x, uint32_t y);

// Bad-pixel correction: a map of one bit a pixel of the capture window (least significant first, pitch
// bytes a line, lines lines), as the last set-up gave it (copied: the firmware sends a set-up again
// after it changes the map). A mapped sample is replaced by the mean of its line's nearest samples of
// its own colour that are not mapped themselves, before anything else sees the frame (the picture,
// the statistics, a raw capture). Off (or no map) costs nothing.
void dsp_picture_set_bad_pixel(bool on, const uint8_t* map, uint32_t pitch, uint32_t lines);
bool dsp_picture_bad_pixel_on();
// Corrects lines [y0, y0 + n) of the window held in s (pitch samples a line, w samples wide).
void dsp_picture_correct_lines(uint16_t* s, uint32_t y0, uint32_t n, uint32_t w, uint32_t pitch);
// Whether the correction replaces the sample at (x, y) of the window.
bool dsp_picture_bad_pixel_at(uint32_t x, uint32_t y);

// The image-parameter state the debug command dumps (DSP_PICTURE_DUMP_BYTES, little-endian; the rest
// of the buffer zero). A layout of this model's own, for the tuner's tools:
//     0  "IDSP"                  4  u16 layout 1          6  u16 bytes used (1632)
//     8  u32 x 4  white-balance gains (red, green even rows, green odd rows, blue; 65536 = 1.0)
//    24  u8 flags: bit 0 colour matrix (not the identity), 1 tone curves, 2 RGB to YUV, 3 vignette,
//        4 bad-pixel correction
//    32  i16 x 9  colour matrix (1/1024)   50  i16 x 9  RGB to YUV (1/1024)   68  i16 x 3  its offsets
//    74  i16 x 3  black-level correction (red, green, blue; 1/16 of a 10-bit step, added)
//    80  u8 x 4   vignette tile width and height (log2), grid columns, rows
//    84  u32 x 2  bad-pixel map pitch (bytes), lines
//    96  u16 x 768 tone curves (red, green, blue; 256 entries each)
constexpr uint32_t DSP_PICTURE_DUMP_BYTES = 8192, DSP_PICTURE_DUMP_USED = 1632;
void dsp_picture_dump_state(uint8_t out[DSP_PICTURE_DUMP_BYTES]);

// Renders the frame and scales its whole capture window to out's size (out must be sized, even
// width and height): a raw frame through the image pipeline's stages, a 4:2:2 frame of the video
// decoder as it comes. Without a frame (or a source that renders nothing) the picture is mid grey.
// 'workers': a large raw frame in bands side by side on the host's worker threads; false: all of it
// on the calling thread (the same picture).
void dsp_picture_from_input(const vin_frame* f, dsp_yuv* out, bool workers = true);

// Mixes the OSD blend command's areas into the picture. Each area: a Y plane and an interleaved CbCr
// plane (Cb, Cr for every two pixels of every second line) at its pitch, and an alpha plane of one byte
// per pixel at the same pitch (0 keeps the picture, 255 shows the OSD), placed at its start. The
// first area may name its own chroma alpha plane (one byte per CbCr pair at the pitch); the others
// take the alpha of each pair's top-left pixel. Areas that leave DRAM or the picture are clipped.
void dsp_picture_blend(dsp_yuv* pic, const uint8_t* blend_cmd);

// A fade toward black: each sample's distance from black (Y 16, Cb and Cr 128) scaled by gain / 256
// (256 keeps the picture, 0 is black).
constexpr uint32_t DSP_FADE_FULL = 256;
void dsp_picture_fade(dsp_yuv* pic, uint32_t gain);

// n Cb and n Cr samples into a line of interleaved chroma (Cb, Cr, Cb, ...: NV12's), and back.
void dsp_chroma_interleave(const uint8_t* cb, const uint8_t* cr, uint32_t n, uint8_t* out);
void dsp_chroma_deinterleave(const uint8_t* in, uint32_t n, uint8_t* cb, uint8_t* cr);

// A picture in memory (Y plane and interleaved CbCr plane at one pitch, w x h) mixed in place with a
// picture of the same layout at its own pitch, or with black when that is null: alpha is the other
// picture's weight out of 255.
void dsp_picture_mix_nv12(uint8_t* y, uint8_t* uv, uint32_t pitch, uint32_t w, uint32_t h, const uint8_t* oy,
                          const uint8_t* ouv, uint32_t opitch, uint32_t alpha);
// The same for two pictures of one size (nothing happens when the sizes differ).
void dsp_picture_mix(dsp_yuv* pic, const dsp_yuv& other, uint32_t alpha);

// Studio-range samples to full range (a stream that says it is full range, a JPEG of a picture the
// output shows).
void dsp_picture_to_full_range(dsp_yuv* pic);

// Raw Bayer samples (10-bit in 16-bit words, 'pitch' samples a line, the first pair in 'order')
// demosaiced and scaled as the input's frames are, with the black-level correction of each colour
// that the video input's frame 'live' carries (none without one). Without samples the picture is
// mid grey.
//
// Both go through one pass over the source's quad lines (see dsp_picture.cpp), in bands of lines on the
// host's worker threads (host_workers.h); the picture is the same on any number of them. On one host
// thread a 1080p picture costs about 1.5 ms, most of it the tone curve's table look-ups. A step of
// the image kernel added in its place, over the 960 quads of each of a 1080p picture's 540 quad lines,
// costs about (one thread, measured with the loops' shapes): black level per Bayer channel 0.5 ms,
// a vignette gain per sample from a gain line 1.2 ms, white-balance gains 1 ms, the 3x3 colour matrix
// 1 ms, a second table (tone curve) 0.7 ms, zone sums for the statistics 0.2 ms; a gain kept in 16 bits
// (the product's high half) takes about half the time of one widened to 32 bits. Those figures are
// for quad lines that all differ: a quad line the same as the one made before it is not made again
// but its output line copied, and a chart's band under steady light is one quad line over and over,
// so the camera's usual picture costs a fraction of that (0.6 ms of CPU at 1080p in the encode bench).
void dsp_picture_from_bayer(const uint16_t* samples, uint32_t width, uint32_t height, uint32_t pitch,
                            vin_bayer_order order, const vin_frame* live, dsp_yuv* out);

// A picture in memory (a Y plane and an interleaved CbCr plane, each at its pitch, 4:2:0) into 'out' (sized):
// scaled into the box at (bx, by) of bw x bh (each output sample the mean of the source samples it
// covers), the rest of 'out' filled with the colour 'fill' (Y, Cb, Cr). An empty box fills it all.
struct dsp_box {
  uint32_t x, y, w, h;
};
void dsp_picture_from_nv12(const uint8_t* y, uint32_t pitch, const uint8_t* uv, uint32_t uv_pitch, uint32_t w,
                           uint32_t h, const dsp_box& box, const uint8_t fill[3], dsp_yuv* out);

// A picture turned: rotation 0 as it is, 1 a quarter turn clockwise, 2 a quarter turn counter-
// clockwise, 3 a half turn, 4 mirrored left to right (out takes the turned size); the players fit a
// picture of code 1 or 2 in its turned shape. False, out untouched, for any other code.
constexpr uint32_t DSP_ROTATIONS = 5;
inline bool dsp_rotation_is_quarter(uint32_t rotation) { return rotation == 1 || rotation == 2; }
bool dsp_picture_rotate(const dsp_yuv& src, uint32_t rotation, dsp_yuv* out);

// A picture scaled (area averaging) into the box of 'out', which keeps its other samples.
void dsp_picture_scale_into(const dsp_yuv& src, const dsp_box& box, dsp_yuv* out);

// The rendered Bayer samples of a frame (width x height, packed), rendered once per frame however
// many pictures and statistics take it; null when the frame renders nothing. looks, when not null,
// takes the lines' looks as the source gave them (vin_frame_render; height of them), all 0 where
// the bad-pixel correction may have made two lines of one look differ.
const uint16_t* dsp_picture_render(const vin_frame& f, const uint32_t** looks = nullptr);
std::vector<uint16_t>& dsp_picture_raw_scratch();
