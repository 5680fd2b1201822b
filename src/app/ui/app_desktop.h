// The main desktop (application 0x35): the overlay that carries the setup menu over the recorder. Its
// container widget holds the menu (a menu page over the setup menu's items, four rows a screen) and
// passes it the keys; a chosen value goes to the item's set.
#pragma once

#include <cstdint>

#include "src/gui/widgets/gui_classes.h"

// The container of the menu layer: up to six children, one with the focus; a message goes to the
// focused child first, and the left and menu keys it does not take run the container's leave.
constexpr int GUI_CONTAINER_CHILDREN = 6;
struct gui_container {
  uint32_t flags;   // GUI_ACTIVE once built
  uint32_t parent_key;
  gui_class* children[GUI_CONTAINER_CHILDREN];
  uint32_t keys[GUI_CONTAINER_CHILDREN];
  uint32_t count;
  int focus;   // child index, -1 none
  int (*on_message)(gui_container* c, uint32_t message, uint32_t a, uint32_t b);
  int (*add)(gui_container* c, gui_class* child, uint32_t key);
  int (*set_focus)(gui_container* c, int32_t key, int32_t position);
  int (*leave)(gui_container* c);
  void (*left)(uint32_t parent_key);   // the owner's: run by leave
};
// 0, or -1 for a null record.
int gui_container_create(gui_container* c, uint32_t parent_key, void (*left)(uint32_t parent_key));

// The desktop's application record operations (installed with the engineering menu's).
void app_desktop_install();
int desktop_start();
int desktop_stop();
int desktop_on_message(uint32_t word);
// After a format: the media layer reads the active drive again (it lets go of its root first when it
// holds this slot's); -1, with the storage state 2, when that fails.
int app_format_repair_root();
// The menu's current item (the remembered position).
int desktop_position();
// The layout of the desktop's menu: title 300 ("SETUP"), frame 301, four rows of a caption (302-305)
// over its value (306-309, slots 730-733).
extern const gui_menu_page_desc desktop_menu_layout;
