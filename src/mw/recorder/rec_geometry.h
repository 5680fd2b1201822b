// Where the live picture lies on the output: the preview's size and place for the picture's aspect
// on the output's (letter-box, pillar-box, pan and scan), a centred capture window, the preview size
// a sensor mode gives, and the window of a picture in memory.
#pragma once

#include <cstdint>

struct d1_vout_t;
struct rec_av_ctx_t;

// Aspect classes of pictures and outputs.
enum : uint8_t { REC_ASPECT_4_3 = 1, REC_ASPECT_16_9 = 3, REC_ASPECT_3_2 = 4 };

struct rec_geom_req_t {
  uint8_t type;       // 1 the movie recorder's preview, 3 the PC camera's
  uint8_t aspect;     // the picture's aspect class; 0 the output's
  uint8_t scan;       // the picture's scan byte
  uint8_t out_flag;   // the preview flag for the output
  uint8_t out_byte;   // the output's interlace byte
  uint16_t width, height, x, y;
  uint8_t hold[2];
  uint8_t sd;   // a standard-definition sensor recording
  uint8_t channel;
};

// The aspect class of a configured output: the panel is 4:3 whatever its dot count; a standard-
// definition output has the variant it was configured with (2 16:9); others their pixels' shape.
uint8_t rec_vout_aspect(const d1_vout_t& v);

struct rec_fit_t {
  uint16_t w, h, x, y;
  uint8_t kind;   // 0 the whole output, 1 letter-box, 2 pillar-box, 3 pan and scan
};
// The preview of a picture of aspect class `picture` on an output of out_w x out_h and class `output`.
rec_fit_t rec_fit_preview(uint32_t out_w, uint32_t out_h, uint8_t output, uint8_t picture, bool pan_scan);

// Reads the output of r->channel and fills r's size, place and output bytes; -1 without an output
// record.
int rec_preview_geometry(rec_geom_req_t* r, int scale);

struct rec_window_t {
  uint8_t mode;   // 1 sizes rounded up to multiples of 16
  uint8_t aspect_a, aspect_b;
  uint16_t w, h;
  uint32_t field_x, field_y;   // the source's centre, 16.16
  uint16_t x, y, out_w, out_h;
  uint32_t zoom;
};
void rec_center_window(rec_window_t* w);

// The preview size of the sensor's current mode (the core clock decides for the binned modes).
void rec_sensor_preview_size(uint16_t* w, uint16_t* h);
// The same by a sensor mode and core clock.
void rec_sensor_preview_size_of(uint8_t mode, uint32_t core_hz, uint16_t src_w, uint16_t src_h, uint16_t* w,
                                uint16_t* h);

struct rec_mem_window_t {
  uint8_t aspect;   // the picture's aspect class
  uint16_t w, h;
};
// Place of a picture in memory on the current output; -1 without an output.
int rec_rawmem_vout_changed(const rec_mem_window_t* win, uint16_t* x, uint16_t* y, uint16_t* w, uint16_t* h);

// The recorder's preview for the current output: its geometry stored in the instance (a 1080-line
// preview on HDMI widened to 1920).
void rec_preview_for_output(rec_av_ctx_t* c);
// The source's size read again and the preview applied anew (zoom and window changes).
int rec_preview_update(rec_av_ctx_t* c);
// The output's whole video window given back when the preview ends (a player fits its own).
void rec_preview_release_output(rec_av_ctx_t* c);
