// The movie grid in which movies are marked (application 0x1f): for merging two movies in the editor,
// or for a new playlist or the current one. The marked movies are the selection list, which the
// editor and the playlist applications take over.
#pragma once

#include <cstdint>

#include "src/app/screens/app_thumb_view.h"

constexpr int APP_THUMB_SELECT = 0x1f;
constexpr int THUMB_SELECT_SLOTS = 64;
// Where the marked movies go: the merge editor, the new playlist, the current playlist.
constexpr int APP_EDITOR_CUT = 0x22, APP_EDITOR_MERGE = 0x23, APP_PLIST_NEW = 0x27, APP_PLIST_ADD = 0x28,
              APP_THUMB_PLAYLIST = 0x20;

struct thumb_selection {
  char16_t paths[THUMB_SELECT_SLOTS][THUMB_NAME];   // an empty slot starts with 0
  int32_t count;
  // The first marked movie's sound stream (format, channels, samples per second) and container
  // extension, which a movie marked for merging must share.
  uint32_t stream[3];
  char16_t extension[8];
  int32_t marks[THUMB_CELLS];   // the page's cells marked
};
thumb_selection& thumb_selection_list();
bool thumb_selection_has(const char16_t* path);
// The slots, the count and the page's marks cleared, the mark icons hidden.
void thumb_selection_clear();
// Marks the current movie, or unmarks it when it was: 1 marked, 0 unmarked, -1 refused (the limit,
// or a movie that cannot be merged with the first one).
int thumb_select_toggle_mark();

void app_thumb_select_install();
