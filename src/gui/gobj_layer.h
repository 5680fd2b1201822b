// The GUI object layer's state and operations: the installed layouts, the per-channel state (current
// layout, font chain, bitmap set, eight layer lists of shown ids, dirty state), the save slots, the
// layer's settings that the graphics service holds, and the operations on objects, text and the
// screen update. Channels 0 and 1 carry objects; 2-7 are only drawing targets (gobj_prim.h).
#pragma once

#include <cstdint>

#include "gobj.h"
#include "gobj_prim.h"
#include "gobj_res.h"

constexpr int GOBJ_LAYERS = 8;
constexpr int GOBJ_SLOTS = 128;
constexpr int GOBJ_SAVE_SLOTS = 6;
constexpr int GOBJ_VOUTS = 2;

// Runtime marks in an object's flags, kept apart from the fill style (bits 4-7).
constexpr uint32_t GOBJ_MARK_SHOWN0 = 1u << 8, GOBJ_MARK_SAVED0 = 1u << 10;
inline uint32_t gobj_shown_mark(int ch) { return GOBJ_MARK_SHOWN0 << ch; }
inline uint32_t gobj_saved_mark(int ch) { return GOBJ_MARK_SAVED0 << ch; }

struct gobj_layer {
  uint8_t on;
  int32_t ids[GOBJ_SLOTS];   // -1 free
  int count, removed, live;
};

struct gobj_vout {
  int layout_index;   // -1 none
  gobj_t** layout;
  gobj_font_page* first_page;   // the font chain
  gobj_font_page* last_page;
  gobj_layer layers[GOBJ_LAYERS];
  int dirty_layer, dirty_index, inval_count;
  int rotation, old_rotation;
  int pos_mode;       // 0-9, 10 none (the offsets given)
  int rot_x, rot_y;   // the rotation offsets
  int osd_on;         // the display's OSD layer state at the last update
};

// The settings the graphics service keeps for the layer.
struct gobj_config_t {
  int deferred;    // 0: the screen update runs after every invalidation
  int mirror;      // -1 independent; 0 channel 1 mirrors 0; 1 channel 0 mirrors 1
  int text_edge;   // 1: text edges in colour A
  uint8_t background, clear;
  int osd_scaling;
  int double_buffer;
  int scale_priority;   // the scaler's task priority
};
extern gobj_config_t gobj_config;

gobj_vout* gobj_vout_of(int ch);
// Clears the whole layer: no layouts, every layer on and empty, nothing dirty.
void gobj_layer_reset();
int gobj_install_layouts(int count, gobj_t** const* layouts);
int gobj_layout_count();
gobj_t* gobj_object(int layout, uint32_t id);   // null past the layout's end
gobj_t* gobj_cur_object(int ch, uint32_t id);

int gobj_get_max_layout(int* index, int* w, int* h);
int gobj_get_min_layout(int* index, int* w, int* h);
int gobj_get_layout_size(int ch, int* index, int* w, int* h);
int gobj_set_layout(int ch, int n);
int gobj_show(int ch, int layer, uint32_t id);
int gobj_hide(int ch, int layer, uint32_t id);
int gobj_hide_all(int ch);
int gobj_find_in_layer(int ch, int layer, uint32_t id);
void gobj_compact_layers(int ch);
void gobj_clear_shown_flags(int ch);
void gobj_set_shown_flags(int ch);
int gobj_save_shown(int ch, int slot);
int gobj_restore_shown(int ch, int slot);
int gobj_reset_channel(int ch);
void gobj_release_bitmap(int ch, uint32_t id);
int gobj_map_vout(int ch);
int gobj_align(const gobj_t& o, int cw, int ch, int* x, int* y, int* w, int* h);
// Whether the channel has a buffer to draw in (operations on one without do nothing).
bool gobj_has_osd(int ch);

// ---- fonts and text ----
int gobj_select_font(int ch, int source, int height, char16_t c);
gobj_font_page* gobj_cur_font_page(int ch);
char16_t* gobj_load_text_glyphs(int ch, uint32_t id, int height, int source);
int gobj_text_width(const gobj_font_page* chain, const char16_t* text, int n);
const char16_t* gobj_text_break(const gobj_font_page* chain, const char16_t* start, const char16_t* p, int limit,
                                int step);
int gobj_get_str_width(uint32_t id, int a);
int gobj_draw_text(int ch, const gobj_t& o);
int gobj_blit_glyphs(int ch, int x, int y, const gobj_rect& clip, const char16_t* text, int count,
                     const gobj_style& style, int mode);
int gobj_page_height(const gobj_font_page* page);
char16_t gobj_replacement_char();

// ---- invalidation, drawing and the screen update ----
int gobj_invalidate_all(int ch, int layer, int index);
int gobj_invalidate(int ch, uint32_t id, int layer, int index);
int gobj_mark_dirty(int ch, gobj_rect r, int layer, int index, bool count);
int gobj_add_dirty_rect(int ch, gobj_rect* r, bool count);
int gobj_update_screen();
int gobj_need_redraw(int ch);
int gobj_is_scaled(int ch);
int gobj_rotation_changed(int ch);
int gobj_redraw_channel(int a, int b, int c);
int gobj_redraw_layers(int layer, int index, int a, int b);
int gobj_draw_object(int ch, uint32_t id);
int gobj_draw_bitmap(int ch, const gobj_t& o);
gobj_rect gobj_update_area(int i);   // areas 0-5

// A test's view of the drawing: called with (channel, id) for every object drawn.
extern void (*gobj_draw_trace)(int ch, uint32_t id);
