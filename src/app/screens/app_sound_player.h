// The sound player (application 0x18): the sound recordings of the media-file database played one
// after the other, with pause, previous and next, the volume, the end-of-sound play option, the
// delete of the current sound and a slide show of the photos behind it. The sound list switches here;
// leaving returns to the previous application.
#pragma once

#include <cstdint>

constexpr int APP_SOUND_PLAYER = 0x18;

struct sound_player_state {
  int32_t play_state;        // 1 playing, 2 paused
  char16_t path[64];         // the sound open
  char16_t list_start[64];   // the sound current when the mode became ready
};
const sound_player_state& sound_player();

// Opens the current (0), next (1) or previous (2) playable sound, paused at its start; 0, or -1 after
// leaving when the list has none.
int sound_player_show(int which);

// The record's handlers installed in the application table.
void app_sound_player_install();
// Back to the state of a start (tests).
void sound_player_reset();
