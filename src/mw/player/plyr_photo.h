// The photo pipe's context and what the public interface and its tests read of it.
#pragma once

#include <cstdint>

#include "plyr.h"
#include "src/dsp/dsp_cmd_dec.h"

struct mw_stream_ops_t;

constexpr int PLYR_PHOTO_FORMATS = 5, PLYR_PHOTO_POSTPROCS = 5, PLYR_PHOTO_NAME = 64;

// Sub-states of the photo pipe.
enum : int32_t {
  PLYR_PSUB_IDLE = 0,
  PLYR_PSUB_PLAY = 1,
  PLYR_PSUB_DECODING = 2,
  PLYR_PSUB_FAILED = 3,
  PLYR_PSUB_SHOWN = 4,
  PLYR_PSUB_ZOOMING = 5,
  PLYR_PSUB_ROTATING = 6,
  PLYR_PSUB_STILL_CAPTURE = 7,
};

// The open request of 0xC000042E (a block of the message pool, as is its path): the path, the packed
// word (mode in the top byte, the rotation code x 0x1000 in bits 12-15, the zoom in bits 0-11), the
// stream the picture is read through and its id.
struct plyr_photo_req_t {
  char16_t* path;
  uint32_t packed;
  const mw_stream_ops_t* stream;
  int32_t stream_id;
};

struct plyr_photo_postproc_t {
  int32_t enabled;
  void* impl;
};

// A post-processor (registered with 0xC0000212): a record whose first member is its process
// operation, run on the decoded photo before it is shown. It gets the job record and answers
// negative on a failure. Job words: 1-25 all ones, 26 the picture's image word, 27-31 the decoded
// picture {luma, chroma (ARM addresses), pitch, width, height}, 32 0x21, 33-37 the displayed
// (rescaled) picture's five words, 38-42 those five again. The displayed planes are what shows.
constexpr int PLYR_POSTPROC_JOB_WORDS = 43;
struct plyr_postproc_impl_t {
  int32_t (*process)(const uint32_t* job);
};

// The navigation overlay's buffer (channel 0's): the OSD's width x height of luma from pool 1, its
// chroma in the block's second half; the reduced whole picture lies in it at the thumbnail's place.
struct plyr_photo_nav_t {
  uintptr_t block;
  uint8_t *y, *uv;
  uint32_t pitch, rows;
  int32_t thumb_x, thumb_y, thumb_w, thumb_h;
  uint32_t shown_pitch;
};

struct plyr_photo_ctx {
  int32_t player_id;
  uint8_t state;
  int32_t sub_state;   // under event bit 0x40
  int32_t vout_resets, vout_busy;
  int32_t decoded;
  uint32_t iav_max;
  uint8_t iav_option;
  uint32_t iav_extra;
  int32_t pic_obj;
  uint32_t pic_size, pic_desc;
  int32_t pic_w, pic_h, centre_x, centre_y, zoom;
  uint32_t image_word;
  char16_t name[PLYR_PHOTO_NAME];
  uint32_t h_factor;
  int32_t fade_wait;
  int16_t vout_on[2];
  int32_t zoom_report, osd_scale_mode;
  int32_t nav_rect[8];
  plyr_photo_nav_t nav;
  plyr_fit_t fit[2];
  uint16_t full_w[2], full_h[2];   // each channel's size as the display gives it
  uint8_t pic_aspect;
  uint32_t fade_level, fade_step, fade_frames;
  jpeg_decode_req dec;
  uint8_t rotation;
  rescale_postproc_req rescale;
  int32_t csc[12];   // nine coefficients, the Y, U, V offsets
  // The open request's fields while it runs.
  const char16_t* req_name;
  uint32_t req_mode;
  uint16_t req_rotation;
  uint32_t req_zoom;
  plyr_photo_postproc_t postproc[PLYR_PHOTO_POSTPROCS];
  int32_t formats[PLYR_PHOTO_FORMATS];
  int32_t freeze_mode;
  int32_t postproc_result;   // of the last composed decode's post-processors
  uint8_t frame_bytes[4];
  const mw_stream_ops_t* stream;
  int32_t stream_id;
  uint8_t valign, halign, zoom_grow, fit_mode;
  uint32_t h_scale;
  uint16_t out_w, out_h;
  uint32_t dm_gen, dm_req_gen;
  uint8_t decoding;   // the decode resources and the decoder are the pipe's (from its first open)
};

plyr_photo_ctx* plyr_photo_context();
// The geometry of a channel: the rescale (the centre clamped, the record filled and, for the last
// enabled channel, sent) and the pan check of 0xC0000202 (the request {dx, dy, zoom} shortened in
// place; the limit bits in display terms).
void plyr_photo_rescale(int ch, plyr_photo_ctx* c);
int32_t plyr_photo_pan_check(int ch, int32_t* req, plyr_photo_ctx* c);
