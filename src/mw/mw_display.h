// The display service (module byte 0xB7), implementation "d1": the two video-output channels above
// their drivers. It knows which device drives each channel and in which mode, which layers show,
// where the video image sits in the output, where the OSD buffer lies and how it is scaled onto the
// output, the OSD palette, and who must hear of an output change. The drivers do the register work;
// the DSP interface gets each output's format, size and OSD address, which the DSP scans out.
#pragma once

#include <cstdint>

#include "mw.h"

constexpr int D1_CHANNELS = 2;
constexpr int D1_WINDOWS = 32;       // per layer
constexpr int D1_MULTIWINS = 32;     // multi-window entries
constexpr int D1_CELLS = 32;         // cells per multi-window entry
constexpr int D1_OSD_WINDOWS = 16;   // OSD size overrides per channel
constexpr int D1_LISTENERS = 10;

// Output device classes of a mode key; 0xFF is "no device", 0xFE a wildcard in table entries.
enum : uint32_t {
  D1_DEV_LCD = 0,
  D1_DEV_TVE = 1,
  D1_DEV_HDMI = 2,
  D1_DEV_DEV3 = 3,
  D1_DEV_ANY = 0xFE,
  D1_DEV_NONE = 0xFF,
};
// Layer bits: video, OSD; 0x10 names the whole output when disabling.
constexpr uint32_t D1_LAYER_VIDEO = 0x1, D1_LAYER_OSD = 0x2, D1_WHOLE_OUTPUT = 0x10;
// DSP output formats.
enum : uint8_t {
  D1_FMT_PROGRESSIVE = 0,
  D1_FMT_INTERLACED = 1,
  D1_FMT_BG_PROGRESSIVE = 2,
  D1_FMT_BG_INTERLACED = 3,
  D1_FMT_OFF = 6,
};
// The 3D side-by-side flag ORed into an HDMI mode.
constexpr uint32_t D1_MODE_3D_SBS = 0x88000;

struct d1_mode_key_t {
  uint32_t device;
  uint32_t mode;      // only the low 15 bits are compared
  uint32_t variant;   // 0 is a wildcard in table entries
  uint32_t extra;     // 0xFE is a wildcard in table entries
};
static_assert(sizeof(d1_mode_key_t) == 16);
bool d1_key_match(const d1_mode_key_t& a, const d1_mode_key_t& b);

struct d1_rect_t {
  uint16_t x, y, w, h;
};
struct d1_image_t {
  uint16_t w, h, x, y;
};

struct d1_vout_t {
  d1_mode_key_t key;
  uint16_t width, height;
  d1_image_t image;
  uint8_t frame_rate, frame_rate_copy;
  uint8_t scan;   // 2 progressive, 1 interlaced
  uint8_t dsp_format;
  uint16_t layers;
  uint8_t enabled;
  uint8_t h_repeat;
  uint16_t window_set[2];
  d1_rect_t window[2];   // 0 video, 1 OSD
  d1_rect_t cells[D1_CELLS];
  uint32_t cell_count;
  uint32_t timing;   // 1 internal, 2 externally locked, 3 internal started without synchronisation
  uint32_t flip;
  uint32_t rotate;
  uint32_t in_3d, out_3d, sbs_3d;
};

struct d1_osd_window_t {
  d1_mode_key_t key;
  uint16_t w, h;
};

struct d1_osd_t {
  uint32_t width, height;
  uint32_t pitch;
  uint32_t size;
  uint32_t current;   // 0 single-buffered, 1 buffer 0 on screen, 2 buffer 1 on screen
  uint32_t fill;
  uint32_t clear_pending;
  uint32_t start_offset;
  uint32_t h_scale, v_scale;
  uintptr_t block;
  uint8_t* buffer[2];
  uint32_t level;
  uint32_t osd_window_count;
  d1_osd_window_t osd_windows[D1_OSD_WINDOWS];
  // Channel 0 only: the caller's palette (256 x {R, G, B}), its blend table (256 bytes) and the
  // YCbCr table (3072 bytes of pool 1; the first 768 hold 256 x {Y, Cb, Cr}).
  const uint8_t* rgb;
  const uint8_t* blend;
  uint8_t* ycc;
};

// A module that must hear of output changes (the recorders, the players). Callbacks get the channel.
struct d1_listener_t {
  void (*on_change)(int channel);
  uint32_t change_on_event2, change_on_event4;
  void (*on_done)(int channel);
  uint32_t done_on_event3, done_on_event5;
  void (*on_layer)(int channel);
  uint32_t layer_on_event6, layer_on_event8;
  void (*on_layer_done)(int channel);
  uint32_t layer_done_on_event7, layer_done_on_event9;
  uint32_t stage;   // the argument of events 3 and 5 for which on_done is called
};

// Argument records of the commands (the public interface builds them on its stack).
struct d1_window_req_t {   // 0xB7000011, 0xB7000012 (rect unused)
  const d1_mode_key_t* key;
  uint32_t layer;
  const d1_rect_t* rect;
  uint32_t flag;   // set: notify on an OSD window; delete: likewise
};
struct d1_multiwin_req_t {   // 0xB7000013
  const d1_mode_key_t* key;
  uint32_t count;
  const d1_rect_t* cells;
};
struct d1_osd_window_req_t {   // 0xB7000024
  const d1_mode_key_t* key;
  uint32_t w, h;
};
struct d1_size_req_t {   // 0xB7000010
  uint32_t width, height;
};
struct d1_image_req_t {   // 0xB7000021
  uint32_t w, h, x, y;
};
struct d1_restart_req_t {   // 0xB7000022
  uint32_t timing, force;
};
struct d1_3d_req_t {   // 0xB700002D
  uint32_t in, out;
};

// Parameters.
constexpr uint32_t D1_PARAM_DOUBLE_BUFFER = 0xB7008001;
constexpr uint32_t D1_PARAM_DUAL_OUTPUT = 0xB7008002;
constexpr uint32_t D1_PARAM_OSD_CURRENT = 0xB7008003;
constexpr uint32_t D1_PARAM_HDMI_TRIES = 0xB7008004;

// The implementation record mw_init registers.
extern const mw_impl_ops_t mw_display_rec;

// The console's outputs (t gui start lcd|tv, t play): once the console has set an output up, it keeps
// it for the rest of the run, and the application sets none.
void mw_display_console_takes_output();
bool mw_display_console_holds_output();
// The console's screen (t gui start): the objects on it are the console's, and the application draws
// none of its own there any more.
void mw_display_console_takes_screen();
bool mw_display_console_holds_screen();
