// The services the video player (application 22) calls: the volume keys and their level on the
// screen, the blink and play-time timers, stopping, the position bar, the fast-play step, the clip's
// frame rate as the output takes it, and the copy key (the current clip and its GPS data file to the
// other drive).
#pragma once

#include <cstdint>

#include "src/app/app.h"

constexpr int APP_VIDEO_PLAYER = 22;

struct player_osd_state {
  int32_t play_time, total_time;   // seconds
  uint32_t play_state;             // 1 playing, 2 reverse search, else paused or stopped
  uint32_t direction;
  uint32_t speed;   // 256 normal
  uint32_t blink;
  uint32_t zoom;   // 100 none
  uint32_t width, height, pitch;
  uint32_t fast_play;
};
extern player_osd_state player_osd;

// The play globals the players share: the direction (0 none, 1 forward, 2 backward), the state (0
// playing, 1 paused, 2 stepping one frame) and the speed (8.8 fixed point, 0x100 normal).
extern int32_t app_play_direction, app_play_state, app_play_speed;
constexpr int32_t APP_PLAY_FORWARD = 1, APP_PLAY_BACKWARD = 2, APP_PLAYING = 0, APP_PAUSED = 1;

// Objects: the volume level 478 (slot 603) and its icon 479; the notice 65; the position bar's frame
// 387-390 and bar 391.
constexpr uint32_t PLAYER_OBJ_VOLUME = 478, PLAYER_OBJ_VOLUME_ICON = 479, PLAYER_STR_VOLUME = 603, PLAYER_OBJ_BAR = 391,
                   PLAYER_BAR_WIDTH = 194, PLAYER_BAR_HEIGHT = 6;
constexpr uint32_t PLAYER_STR_READ_ONLY = 335, PLAYER_STR_NO_SPACE = 739, PLAYER_STR_COPY_TO_CARD = 574,
                   PLAYER_STR_COPY_TO_FLASH = 575, PLAYER_STR_COPY_FINISHED = 576, PLAYER_STR_COPY_FAILED = 577;

// One volume step (up, or down while above 0) through the volume setting: the new volume, its two
// digits in slot 603 on object 478.
int player_volume_step(bool up);
// The volume keys as the player takes them: the step, the level and its icon shown, hidden three
// ticks of timer 1 after the last key.
int player_volume_key(bool up);
void player_volume_hide_tick(int why);   // timer 1
void player_blink_tick(int why);         // timer 2
void player_time_tick(int why);          // timer 1
// Playback stopped (0x130 with the mode); mode 0 also resets the layout and the zoom.
int player_stop(uint32_t mode);
// A player operation (the device table's QMP_play_control) and the play time in ms (its
// QMP_play_get_time).
int32_t player_control(int32_t op, uint32_t arg);
// The words every player takes alike: the exit request (a busy player goes to the return-to
// application), a card pulled during a transfer (the card looked at again, then 'leave'), the media
// scan's end. True when the word was one of them.
bool player_shared_word(app_record& player, uint32_t word, void (*leave)());
int32_t player_time_ms();
// The play-state OSD: 0 reset (the stop icon, no times), 1 shown (icon, total time, zoom, the lock
// icon by the file's mode), 2 hidden, 3 the play time read from the player and shown.
void player_update_osd(int what);
// The play-state icon (object 41) by app_play_state: the pause bitmap while paused, else play.
void player_show_state_icon();
// The current movie of the movie list played: how 0 opened paused, 1 opened paused at its start (the
// play time 0, normal speed kept for the next play), 2 opened again at the current speed and time. An
// unplayable movie is skipped for the next playable one in the play direction; with none the player
// goes back to its previous application and -1 is returned, as for a refused open.
int player_play_current(int how);
// The movie player_play_current took (its path, its size and total time).
struct player_clip {
  char16_t path[64];
  uint32_t width, height, rate, scan, duration_ms;
  uint8_t locked;
};
const player_clip& player_current_clip();
void player_progress_bar(int why);
int player_step_size(int a, int b, int c, int d);
// The frame rate the player keeps for a clip: 1920 x 1080 interlaced clips at 29 and 25 count as 59
// and 50 (their fields), every other clip its own rate.
uint32_t player_clip_rate(uint32_t width, uint32_t height, uint32_t scan, uint32_t rate);

// The copy key: the current movie and its GPS data file to the same folders on the other drive (the
// card and the internal memory). A read-only movie or one larger than the other drive's free space
// opens the player's dialog instead. 0.
int player_copy_to_other_drive();
// While the copy runs (the player's private bit 0x4) the player hands every word here first: the copy's
// end (0x40060000 "COPY FINISHED", 0x40060001 "COPY FAILED") closes the wait box and opens the result
// box; a card gone (0xf0020004, 0xf0010001) closes the wait box and the word goes on to the player (1),
// as do 0xf0020001 and 0xf0020003; every other word is swallowed (0).
int player_copy_result(uint32_t word);
// The asynchronous copy of a movie (64 units) to the same path on drive 'target', printed as it starts:
// the file operation's answer (1 when it does not fit). Its end comes as 0x40060000 or 0x40060001.
int player_start_copy(const char16_t* movie, char target);
// The folders a copy lands in (DCIM, DCIM\100MEDIA and its GPS folder) made on drive 'letter' where
// they are missing.
void player_make_folders(char letter);
// The current movie's GPS data file copied to the same path on the other drive: 0, or -1.
int player_copy_gps_data();
void player_close_dialog();
// The player's one-button dialog (the copy's refusals), which takes the keys while it is open.
struct app_dialog;
app_dialog* player_dialog();

// Back to the state of a start (tests).
void player_services_reset();
