// The sound recordings' list (application 29) and the music list (application 28): the list view's pages
// of the media-file manager's sound recordings or of the AUDIO folder's sounds, stepped and paged by the
// keys, the highlighted one played by OK, and deleted one at a time or all together behind the delete
// question, the wait box and the failure's message box.
#pragma once

#include <cstdint>

// The private flag word (the record's state): the questions, the wait box and the result box open.
constexpr uint32_t SOUND_LIST_ASK_ALL = 0x1, SOUND_LIST_ASK_ONE = 0x2, SOUND_LIST_WAITING = 0x4,
                   SOUND_LIST_RESULT = 0x8;
// The string of the delete question's first button.
constexpr uint32_t SOUND_LIST_STR_ALL = 573;
// The AUDIO folder's sounds one delete of every file takes at most.
constexpr int APP_LIST_DELETE_ROOM = 200;

// The two records' handlers in place of the stand-ins (with the engineering menu's).
void app_sound_list_install();
// The deletion's count: the files to go and those gone (tests and the progress text).
int app_sound_list_remaining();
// Back to the state of a start (tests).
void app_sound_list_reset();
