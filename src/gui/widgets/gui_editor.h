// The value editors: modal windows of a frame widget and a row of text widgets, a field table (a
// widget and a step rule per field) and a binding to their owner, which loads the value before
// editing and takes it at the confirmation. The menu layer creates an editor, binds it, opens it and
// hands it the key words.
#pragma once

#include <cstdint>

#include "gui_widget.h"
#include "src/gui/gui_steps.h"

// Read per style index: the frame's object, place and size, its bitmaps while active and inactive,
// a field's normal colour word and the editor's position; the language getter is one for all.
struct gui_editor_style {
  uint32_t frame_object;
  uint16_t frame_x, frame_y, frame_w, frame_h;
  uint32_t bitmap_active, bitmap_inactive;
  uint16_t normal_colour;
  uint16_t x, y;
};
constexpr int GUI_EDITOR_STYLES = 4;
struct gui_editor_styles {
  gui_editor_style style[GUI_EDITOR_STYLES];
  int (*get_language)();
};

// The owner's side: bit 0 of flags is set by bind when the binding can load.
struct gui_binding {
  uint32_t flags;
  uint32_t owner;
  int (*load)(void* value, uint32_t, uint32_t);
  int (*confirm)(uint32_t key, void* value, uint32_t);
};

struct gui_field {
  int widget;   // index into the editor's text widgets
  gui_field_step step;
};

// The layout index the application last gave channel 0 with its video output (1 the panel's 320 x 240,
// 0 the TV's 640 x 480): where the editors place their rows.
void gui_editor_set_layout(int layout);
int gui_editor_layout();

constexpr uint32_t GUI_HIGHLIGHT = 0x0f10;
constexpr uint32_t GUI_KEY_UP = 0xfffe0000, GUI_KEY_DOWN = 0xfffe0001, GUI_KEY_LEFT = 0xfffe0002,
                   GUI_KEY_RIGHT = 0xfffe0003, GUI_KEY_OK = 0xfffe0011;

// Where the vehicle-number, night-time and time-zone editors store a confirmed value: the
// application's preference record and its save as the default image (handed over at start; without
// it the editors store nothing and only call their owner).
struct gui_editor_prefs {
  void (*set_vehicle)(const char chars[GUI_VEHICLE_CHARS]);
  void (*set_night)(uint32_t from, uint32_t to);
  void (*set_gmt)(int8_t offset);
  void (*save)();
};
void gui_editor_set_prefs(const gui_editor_prefs* prefs);

// One record for the four editors; the kind (its row, field table, value forms and what its
// confirmation stores) is chosen by the initialiser.
constexpr int GUI_EDITOR_WIDGETS = 10, GUI_EDITOR_FIELDS = 9;
constexpr int GUI_DATE_WIDGETS = 8, GUI_DATE_FIELDS = 5;
union gui_editor_value {
  gui_date_value date;
  char vehicle[GUI_VEHICLE_CHARS];
  gui_night_value night;
  gui_gmt_value gmt;
};
struct gui_editor_kind;

struct gui_editor {
  gui_window hdr;
  uint32_t pos;
  gui_widget frame;
  gui_widget_ex text[GUI_EDITOR_WIDGETS];
  gui_editor_value value;
  const gui_editor_styles* styles;
  gui_binding* binding;
  const gui_field* fields;
  int (*is_valid)(gui_editor* e);
  int (*place)(gui_editor* e, int x, int y);
  int (*refresh)(gui_editor* e);
  int (*increment)(gui_editor* e);
  int (*decrement)(gui_editor* e);
  int (*previous_field)(gui_editor* e);
  int (*next_field)(gui_editor* e);
  int (*next_or_confirm)(gui_editor* e, uint32_t key);
  int (*show)(gui_editor* e, uint32_t mode);
  int (*hide)(gui_editor* e);
  int (*bind)(gui_editor* e, gui_binding* b);
  const gui_editor_kind* kind;
};
using gui_date_editor = gui_editor;
using gui_vehicle_editor = gui_editor;
using gui_night_editor = gui_editor;
using gui_gmt_editor = gui_editor;

// -> the result of create, or -1 without a record or styles, or for a style index of 4 or more.
int gui_date_editor_init(gui_editor* e, uint32_t style, const gui_editor_styles* styles);
int gui_vehicle_editor_init(gui_editor* e, uint32_t style, const gui_editor_styles* styles);
int gui_night_editor_init(gui_editor* e, uint32_t style, const gui_editor_styles* styles);
int gui_gmt_editor_init(gui_editor* e, uint32_t style, const gui_editor_styles* styles);
