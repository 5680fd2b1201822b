// The music player (application 0x1a): the sound files of the AUDIO folder list played one after the
// other, the line of a lyric file of the sound's name ("SONG.lrc" beside "SONG.MP3") following the play
// time, the volume on a bar while its keys are held (repeating every half second), the end-of-sound
// play option, the delete of the current sound and the photos' slide show behind it, each turned by
// its EXIF orientation. The AUDIO page of the thumbnail views opens it; leaving returns to the previous
// application.
#pragma once

#include <cstdint>

#include "app_lyrics.h"

constexpr int APP_MUSIC_PLAYER = 0x1a;

struct music_player_state {
  int32_t play_state;      // 0 nothing opened yet, 1 playing, 2 paused
  int32_t progress_mode;   // 1 the sound has a duration (the play bar is drawn), 2 it has none
  int32_t total;           // seconds, -1 without a duration
  char16_t path[64];       // the sound open
  char16_t list_start[64];
  // The lyrics: the file's bytes (from memory pool 1), its timed lines, the line on show.
  uint8_t* text;
  uint32_t size;
  int count;
  lyric_entry table[LYRIC_ENTRIES];
  int16_t shown;
};
const music_player_state& music_player();

// Opens the current (0), next (1) or previous (2) playable sound of the AUDIO list, paused at its
// start, with its lyrics; 0, or -1 after leaving when the list has none.
int music_player_play(int which);

// The record's handlers installed in the application table.
void app_music_player_install();
// Back to the state of a start (tests).
void music_player_reset();
