// The application's side of the value editors until the menu layer creates them: the preference
// hooks the editors store through, "t gui editor" and the keys it hands an open editor.
#pragma once

#include <cstdint>

// At start: the editors' preference hooks and the "t gui editor" words.
void app_gui_start();
// A key word for an open editor: handed to it, true; any other word, or no editor open: false.
bool app_gui_key(uint32_t word);
// The save the editors' confirmations make: the whole preference record as the default image, with no
// reset pending in it.
void app_gui_save_defaults();
