// The application's services: loop recording with its locks and the motion detection, the card
// fields the services read, and the free-space figures.
#pragma once

#include <cstdint>

#include "app_pref.h"

// ---- Preference bytes that pick a row of a table ----
// The value when it names a row of a table of 'rows', else the built-in default's (another firmware
// may have written the byte); 0 when that is out of the table too.
uint32_t app_pref_row(app_field f, uint32_t rows);

// ---- Loop recording, locks, motion detection, idle key ----
constexpr uint32_t HMSG_LOOP_RECYCLE = 0x4006ff02u, HMSG_START_RECORD = 0xfffe0054u, HMSG_STOP_RECORD = 0xfffe0055u,
                   HMSG_RESTART = 0x00120018u, HMSG_IDLE_KEY = 0xfffe000eu;
void app_loop_space_watch_handler(int why);   // timer 5
void app_loop_recycle();                      // word 0x4006ff02
int app_lock_file(int which, int lock);       // which 0 the previous movie, 1 the current one
int app_locked_files_size();
int app_free_space_mb();
int app_check_locked_quota();
void app_motion_timer_handler(int why);   // timer 4
// One statistics record of the AE tiles (12-byte entries, brightness in the 16-bit word at 4) of
// 'size' bytes.
void app_motion_detect(const uint8_t* stats, uint32_t size);
void app_idle_key_handler(int why);   // timer 0
// The loop's own state: 1 while a deletion or a lock change runs; MB locked since start.
uint32_t app_recycle_busy();
uint32_t app_locked_mb();
// Back to the state of a start (tests).
void app_loop_reset();

// ---- Cards and free space ----
// The letter of the active drive, 0 when none is.
char app_get_active_drive_letter();
// Free space of the active drive in KB; -1, -2 or -3 without a usable card (no drive, not formatted,
// invalid).
int app_free_space_kb();
