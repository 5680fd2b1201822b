// The video player (application 22): the movie list played one movie after the other on the output,
// with pause, scans forwards and backwards, the volume and the hand-over to the movie editor. The
// browsing views make a movie current and switch here; leaving returns to the previous application.
#pragma once

#include <cstdint>

// The record's handlers installed in the application table.
void app_video_player_install();

// The player's own state beside the shared play globals.
struct video_player_state {
  int32_t up_ticks, down_ticks;   // the hold counters of the panel's UP (key 2) and DOWN (key 3)
  char16_t list_start[64];        // the movie the play of the list began or went on at
};
const video_player_state& video_player();

// Back to the state of a start (tests).
void video_player_reset();
