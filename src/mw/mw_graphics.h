// The graphics (OSD) service (module byte 0xB5): the command front of the GUI object layer. The
// application shows, hides, moves and recolours numbered graphic objects of every layout, switches
// layouts, turns layers on and off, controls OSD double buffering and rotation through it, and saves
// the on-screen OSD as a bitmap file. The service asks the display service for OSD buffers, output
// geometry and flips.
//
// The objects, layouts, layer lists, resources, text and the screen update are the GUI object
// layer's (src/gui): the service turns each command into the layer's operations on every layout and
// into redraw marks. It keeps per channel only what it asks the display service for: the OSD's size,
// pitch and buffers, and the rotation. The blending commands reach the layer's blending areas.
#pragma once

#include <cstdint>

#include "mw.h"
#include "src/gui/gobj.h"

constexpr int GFX_CHANNELS = 2;

// The OSD of one channel as the display service gave it, and its rotation.
struct gfx_channel_t {
  uint32_t osd_w, osd_h, pitch;
  uint8_t* line[2];   // the first row of the front and the back buffer; row r is line[t] + r x pitch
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
// Registers "t gui" (at the service's registration).
void gfx_tcmd_init();
// The words "t gui editor" and "t gui menu" go to the layer above (the widgets' owner), once it is there.
struct quvsh_env;
void gfx_tcmd_set_widgets(int (*handler)(quvsh_env* env, int argc, char** argv));
