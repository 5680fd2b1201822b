// The widget toolkit: records bound to one graphic object each, whose method slots turn every call
// into one command of the graphics service; and the window header the value editors extend. A widget
// keeps no copy of its object's state (position, size, colour, content live in the layouts' object),
// so two widgets of one object drive the same object. A record whose initialisation failed stays
// inert: every method but set_params answers -1 without a graphics call.
#pragma once

#include <cstdint>

constexpr uint32_t GUI_VALID = 1u << 0, GUI_ACTIVE = 1u << 1;

struct gui_widget {
  uint32_t object;
  uint32_t flags;
  uint32_t params[6];   // the owner's words; the toolkit reads none of them
  int (*set_params)(gui_widget* w, const uint32_t* params);
  int (*show)(gui_widget* w);
  int (*hide)(gui_widget* w);
  int (*get_flags)(gui_widget* w);
  int (*set_pos)(gui_widget* w, const uint16_t* x, const uint16_t* y);
  int (*set_text)(gui_widget* w, uint32_t content);         // picture widgets: unsupported
  int (*set_string)(gui_widget* w, const char16_t* text);   // base: unsupported
  int (*set_bitmap)(gui_widget* w, uint32_t content);       // extended: unsupported
  int (*set_colour)(gui_widget* w, uint32_t a, uint32_t b);
  int (*set_size)(gui_widget* w, const uint16_t* width, const uint16_t* height);
};

// The text widget: the base record, then its string id and the text slots.
struct gui_widget_ex {
  gui_widget base;
  uint32_t string_id;
  int (*bind_text)(gui_widget_ex* w, uint32_t string_id);
  int (*put_2digits)(gui_widget_ex* w, long value);
  int (*put_4digits)(gui_widget_ex* w, long value);
  int (*put_char)(gui_widget_ex* w, int c);
  int (*get_language)();   // the current string table's index
};

int gui_widget_init(gui_widget* w, uint32_t object, const uint32_t* params);
int gui_widget_pic_init(gui_widget* w, uint32_t object, const uint32_t* params);
int gui_widget_ex_init(gui_widget_ex* w, uint32_t object, uint32_t string_id, const uint32_t* params,
                       int (*get_language)());
// The menus' default method where a widget has nothing to do: 0 for a valid record.
int gui_widget_nop(gui_widget* w);

struct gui_window {
  uint32_t style;
  uint32_t flags;
  uint32_t owner;
  int (*create)(gui_window* win);
  int (*handle_event)(gui_window* win, uint32_t message);
  int (*modify_flags)(gui_window* win, uint32_t keep, uint32_t set);
  int (*get_flags)(gui_window* win);
  int (*open)(gui_window* win, uint32_t arg);
  int (*close)(gui_window* win, uint32_t arg);
};

// The plain window's header slots (the editors keep those they do not replace).
void gui_window_plain_slots(gui_window* win);
int gui_window_init(gui_window* win, uint32_t style, uint32_t owner);
