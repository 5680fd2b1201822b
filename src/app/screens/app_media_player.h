// The media player (application 0x15): the media-file database's mixed list of movies and photos, one
// entry at a time through the pipe of its kind (movies through the video player, photos through the
// photo player, the playback mode switched when the kind changes). UP and DOWN step through the list
// (round it, over entries that are neither), OK plays a movie or runs a slide show over the photos,
// the delete key asks to delete the entry shown. The file browser hands its current file here;
// leaving returns to the previous application.
#pragma once

#include <cstdint>

constexpr int32_t MEDIA_PLAYER_LIST = 3;
// The media kinds of the database's answer: a movie, a photo (anything else is walked over).
constexpr int32_t MEDIA_KIND_MOVIE = 1, MEDIA_KIND_PHOTO = 2;

struct media_player_state {
  int32_t total;                       // photos plus movies of the list
  int32_t shown_kind;                  // the kind of the entry shown, -1 before the first
  int32_t rotation, stored_rotation;   // a photo's turn index 0-3 shown, and the one its file keeps
  int32_t photo_zoom, photo_pan_step, movie_zoom;
  uint32_t movie_scan, movie_rate;   // the movie shown: its interlace flag and frame rate (1080i's in fields)
  char16_t path[64];                 // the entry shown (or asked for)
  char16_t list_start[64];           // the movie the play of the list began or went on at
  char16_t slide_start[64];          // the photo the slide show began at
};
const media_player_state& media_player();

// Shows the list's current entry: 'open_mode' 0 a movie opened paused, 1 paused at its start for a
// play, 2 opened again where it was in its direction and speed; 'photo_direction' 0 or 1 walks forward
// over unusable entries, 2 backward. 0, or -1 when nothing could be shown.
int media_player_play_current(int open_mode, int photo_direction);

// The record's handlers installed in the application table.
void app_media_player_install();
// Back to the state of a start (tests).
void media_player_reset();
