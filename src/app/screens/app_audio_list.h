// The AUDIO folder list: the sound files in the active drive's "\AUDIO\" folder, in the folder's order,
// with a current index kept between visits (clamped at each count). An entry counts when its name (the
// long one when the folder holds one, else the short one) has 1 to 54 characters and names a sound;
// folders and the volume label never count. The music player plays it and the thumbnail views' AUDIO
// page browses it.
#pragma once

#include <cstdint>

constexpr int AUDIO_LIST_PATH = 64;   // UTF-16 units of a path, the terminator included

// While one lives, the calling task's file calls take UTF-16 names and paths.
struct app_wide_names {
  int was = -1;
  app_wide_names();
  ~app_wide_names();
  app_wide_names(const app_wide_names&) = delete;
  app_wide_names& operator=(const app_wide_names&) = delete;
};

// The path of entry 'index' into 'path' (room AUDIO_LIST_PATH): 0, or negative when the folder ended
// first (path emptied).
int audio_list_get(char16_t* path, int index);
int audio_list_count();
void audio_list_set_cur(int index);
int audio_list_cur_index();
int audio_list_get_cur(char16_t* path);
// The next (previous) entry made current, round from the last to the first (the first to the last).
int audio_list_next(char16_t* path);
int audio_list_prev(char16_t* path);
// The file handed to the asynchronous delete (its end is posted: 0x40060000 done, 0x40060001
// failed); the count drops and a current index past the new end steps back. -1 when the file is not
// there (nothing posted).
int audio_list_delete(const char16_t* path);
// The file's read-only attribute into 'flag' (0 or 1); -1 when the file cannot be examined.
int audio_list_is_readonly(const char16_t* path, int* flag);

// Back to the state of a start (tests).
void audio_list_reset();
