// The two movie-editing screens. The cut editor (application 0x22) plays the current movie under a
// progress bar on which OK sets point A and then point B; after its question it crops (and copies),
// deletes the part between the points, or divides the movie at A, and a successful edit is copied to
// the other drive. The merge editor (application 0x23) joins the two movies marked in the movie grid
// (application 0x1f) once they agree in picture and streams.
#pragma once

#include <cstdint>

constexpr int APP_EDITOR_VIDEO_PBAR = 0x22, APP_EDITOR_MERGE_PBAR = 0x23;

// The editor kind every editing call names: by the file system (pref 0x4d), the browse kind (4 a
// playlist) and the boot line's "dravoapp" container (the AVI ones take the AVI editor).
int editor_pbar_kind();

// The cut editor's state: the stage (0 nothing set, 1 A set, 2 question pending, 3 done), the points in
// ms of play time, the range being drawn, and the movie's media flag (its speed limit).
struct editor_cut_state {
  int32_t stage;
  int32_t point_a, point_b;
  bool range_shown;
  uint8_t media_flag;
  int32_t total_seconds, elapsed_seconds;
};
const editor_cut_state& editor_cut();

void app_editor_pbar_install();
// Back to the state of a start (tests).
void editor_pbar_reset();
