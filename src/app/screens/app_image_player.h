// The image player (application 0x17): the photos of the media-file database one at a time through the
// photo player, turned by their EXIF orientation; UP and DOWN step through the list (round it), OK runs
// a slide show a photo every five seconds, once round unless the repeat preference is set; the delete
// keys ask to delete the photo shown. The thumbnail views switch here; leaving returns to the previous
// application.
#pragma once

#include <cstdint>

constexpr int APP_IMAGE_PLAYER = 0x17;

struct image_player_state {
  int32_t rotation, stored_rotation;   // index 0-3 of the turn the photo is opened with
  int32_t zoom, pan_step;
  char16_t path[64];          // the photo shown (or asked for)
  char16_t slide_start[64];   // the photo the slide show began at
};
const image_player_state& image_player();

// Shows the current (0), next (1) or previous (2) photo; the photo's file id, or -1 when refused.
int image_player_show(int which);

// The record's handlers installed in the application table.
void app_image_player_install();
// Back to the state of a start (tests).
void image_player_reset();
