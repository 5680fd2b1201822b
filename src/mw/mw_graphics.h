// The graphics (OSD) service (module byte 0xB5): the command front of the GUI object layer. The
// application shows, hides, moves and recolours numbered graphic objects of every layout, switches
// layouts, turns layers on and off, controls OSD double buffering and rotation through it, and saves
// the on-screen OSD as a bitmap file. The service asks the display service for OSD buffers, output
// geometry and flips.
//
// The GUI object layer's drawing, resources and text are not part of this build: the service keeps
// the layer's records it works on (the layouts, per channel the current layout, OSD size, line
// tables and layer lists) and marks changes for a redraw that nothing performs yet; the commands
// that only the drawing layer answers (resource loading, strings, text width, blending areas) answer
// -1.
#pragma once

#include <cstdint>

#include "mw.h"

constexpr int GFX_CHANNELS = 2;
constexpr int GFX_LAYERS = 8;
constexpr int GFX_LAYER_SLOTS = 128;
constexpr int GFX_MAX_LINES = 1440;

// A graphic object as one layout holds it.
struct gfx_object_t {
  uint16_t type;   // bits 12-15 kind, 8-11 layer, 4-7 sub-kind, 0-3 font index
  uint16_t colour;
  const void* content;
  uint16_t x, y, w, h;   // layout pixels
  uint32_t channels;     // bit 2 << channel: shown there; bit 3 << channel: kept by a saved-objects slot
  uint32_t value;
};
// A layout: its objects by id; object 0 describes the layout's screen (its w and h are the layout size).
struct gfx_layout_t {
  uint32_t count;
  gfx_object_t* const* objects;
};

// The GUI layer's state of one channel, as the service reads it.
struct gfx_channel_t {
  int32_t layout;   // -1 none
  uint32_t osd_w, osd_h, pitch;
  uint8_t* line[2];   // the first row of the front and the back buffer; row r is line[t] + r x pitch
  uint8_t layer_on[GFX_LAYERS];
  int16_t list[GFX_LAYERS][GFX_LAYER_SLOTS];   // shown object ids, -1 free
  uint32_t redraw;                             // redraw marks since the last screen update
  int32_t angle, old_angle, rot_mode, rot_v1, rot_v2;
};

// Parameters.
enum : uint32_t {
  GFX_PARAM_CFG1 = 0xB5008001,
  GFX_PARAM_CFG2 = 0xB5008002,
  GFX_PARAM_CFG3 = 0xB5008003,
  GFX_PARAM_CFG4 = 0xB5008004,
  GFX_PARAM_DOUBLE_BUFFER = 0xB5008005,
  GFX_PARAM_RESOURCE_PATH = 0xB5008006,
  GFX_PARAM_OSD_CUSTOM = 0xB5008007,
  GFX_PARAM_OSD_WIDTH = 0xB5008009,
  GFX_PARAM_OSD_HEIGHT = 0xB500800A,
  GFX_PARAM_CFG0B = 0xB500800B,
  GFX_PARAM_ROTATE_CH1 = 0xB500800C,
  GFX_PARAM_BLEND_LAYOUT = 0xB500800D,
  GFX_PARAM_CFG0E = 0xB500800E,
};
constexpr int GFX_RESOURCE_PATH_UNITS = 16;   // 15 characters and the terminator

// The implementation record mw_init registers, and the GUI layer's channel state (for tests).
extern const mw_impl_ops_t mw_graphics_rec;
const gfx_channel_t* gfx_channel(int channel);
