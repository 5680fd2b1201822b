// The application's side of the value editors until the menu layer creates them: the preference
// hooks the editors store through, "t gui editor" and the keys it hands an open editor.
#pragma once

#include <cstdint>

// At start: the editors' preference hooks and the "t gui editor" words.
void app_gui_start();
// The remote's key path (its codes posted as keys), once: the way into the menus, which the panel's
// keys do not open.
void app_gui_remote_start();
// A key word for an open editor: handed to it, true; any other word, or no editor open: false.
bool app_gui_key(uint32_t word);
// An editor of a menu row's kind (3 date and time, 4 vehicle number, 5 night times, 6 time zone)
// opened at the first style's place over the current screen, the keys handed to it until it closes;
// 'confirm' gets its value at the confirmation (kinds 4-6 have stored theirs by then), 'closed' is
// told when it closes, confirmed or not. 0, or -1 (no such kind, or no graphics).
int app_gui_open_editor(uint32_t kind, int (*confirm)(uint32_t, void*, uint32_t), void (*closed)());
void app_gui_close_editor();
bool app_gui_editor_open();
// The save the editors' confirmations make: the whole preference record as the default image, with no
// reset pending in it.
void app_gui_save_defaults();
