// The edit-list front end: the movie-editing screens, the players and the car recorder's emergency
// clips send the middleware's movie editors one command word each through these functions, naming the
// editor by its kind. Editing runs in the editor task; its results come back as 0x4009xxxx words.
#pragma once

#include <cstdint>

// Kinds 0-5 pick one editor of those the middleware made at start; kind 4 is the picture-orientation
// editor, which only the add and clean functions (and the orientation call) take.
constexpr int APP_EDITOR_KINDS = 6, APP_EDITOR_ORIENTATION = 4;

// Each returns 0 once the command is sent, or -1 (with its error line) for a kind it does not take.
int app_editor_add_edit_list(int kind, const char16_t* file, uint32_t stream_id);
int app_editor_clean_edit_list(int kind);
// The edit list's check for a merge: 0 when its movies can be joined, -5 when their pictures' groups
// or formats differ, -6 when their sound does (or -1 for a kind it does not take).
int app_editor_run_edit_list(int kind);
int app_editor_merge(int kind);
int app_editor_cmd023(int kind);
int app_editor_cmd029(int kind);
int app_editor_cmd007(int kind, uintptr_t arg);
int app_editor_send(int kind, uint32_t cmd, uintptr_t arg);
// The add as a function pointer holds it.
using app_editor_add_fn = int (*)(int kind, const char16_t* file, uint32_t stream_id);
extern const app_editor_add_fn app_editor_add_entry;

// Sets a picture's orientation through the orientation editor: the last editor result (0 or negative).
int app_editor_set_orientation(const char16_t* file, uint32_t orientation);

// Test hook: the editor module's entry (command, editor id, argument); null restores the middleware's.
using app_editor_entry_fn = int32_t (*)(uint32_t cmd, uintptr_t editor, uintptr_t arg);
void app_editor_set_entry(app_editor_entry_fn fn);
// The editor id of a kind (-1 for none).
int32_t app_editor_id(int kind);
