// The player's public interface (movies; the other players are idle until they are built).
#pragma once

#include <cstdint>

// Opens a movie: mode 0 open only, 1 open paused, 2 open and play at normal speed. 0, or the video
// player's answer to the first play command; -1 when the file is refused or cannot be read.
int32_t QMP_play_open(const char16_t* path, int32_t mode);
// A playback operation (301 play, 303 step, 304 stop, 310 forward at a speed, 311 backward, 312
// pause, 320 jump to a time in ms, 322 go to a playlist item): the video player's result, or 0 with
// every player idle.
int32_t QMP_play_control(int32_t op, uint32_t arg);
// The current time in ms of the sound player when it plays, else of the video player, else 0.
int32_t QMP_play_get_time();
int32_t QMP_play_get_state(int32_t player);
int32_t QMP_play_get_substate(int32_t player);
// A picture of the paused movie (plyr_capture.cpp): mode 0 a photo, else the movie's side file;
// 0 when the recorder has ended it, -1 when the movie is not paused or the capture never ended.
int32_t QMP_play_capture_still(uint32_t mode);
