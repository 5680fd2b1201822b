// The car-video recorder's (application 15) event handling: the emergency-clip machine, which builds a
// clip of the minute before and the minute after the emergency key from the recorded clips with the
// movie editor and moves it into the emergency folder with a copy task, and the lock mode, which locks
// the clips around the key instead. Everything but the copy task runs in the application task.
#pragma once

#include <cstdint>

#include "kernel.h"

constexpr int REC_CAR_NAME_UNITS = 64;
constexpr int32_t REC_CAR_EMERGENCY_MODE = 0xf1, REC_CAR_LOCK_MODE = 0xf0;
// The copy task's report to the application: the whole file written and both closed, or not.
constexpr uint32_t REC_CAR_COPY_DONE = 0x4006ff21u, REC_CAR_COPY_FAILED = 0x4006ff22u;
// What the emergency folder holds at most.
constexpr int REC_CAR_FOLDER_LIMIT = 3;

struct rec_car_video_t {
  int32_t lock_remaining;    // lock mode: clips still to lock; -1 before the first split, -2 trigger before it
  uint64_t storage_volume;   // the card's bytes, by the capacity check
  int32_t mark_start;        // elapsed second at which the current clip began
  int32_t mark_ref;          // elapsed second of the trigger
  int32_t pre_seconds;       // seconds from the end of the clip before the trigger's, or -1
  int32_t cut_offset;        // start in seconds into the clip with the trigger, or -1
  int32_t post_countdown;    // -1 idle, 60 down to 1, -2 once the second split is asked for
  char16_t src_name[REC_CAR_NAME_UNITS], mid_name[REC_CAR_NAME_UNITS], dst_name[REC_CAR_NAME_UNITS];
  int32_t state;   // the build's step, 0 idle
  int32_t edits_done, edits_sent;
  int32_t step_pending;   // 0 none, 1 the split step, 2 the edit step
};
extern rec_car_video_t rec_car_video;

struct rec_car_status_t {
  uint8_t meter_channel;
  int32_t elapsed;     // seconds since the recording started
  int32_t countdown;   // delayed-start seconds left
  int32_t record_kind, pause_state;
  int32_t mode;   // REC_CAR_EMERGENCY_MODE or REC_CAR_LOCK_MODE
  int32_t still_request, retry_ticks;
  uint32_t zoom_state[3];
};
extern rec_car_status_t rec_car_status;

// The start's part: the mode by the boot parameter "interval" ("5min": emergency clips) and a fresh
// machine.
void rec_car_video_reset();
// A recording starts: the clip and trigger references begin again at second 0.
void rec_car_recording_started();
// The editor kind of every edit command (the file system, the media kind, the boot parameter
// "demoapp").
int rec_car_editor_kind();

// Key 14 in the emergency-clip mode: 0 when the recorder was asked to split, -1 refused.
int rec_car_emergency_trigger();
// The recorder's split report (0x40060013).
void rec_car_split_report();
void rec_car_emergency_split();
void rec_car_emergency_edit();
// An editor result word (0x40090000 done, 0x40090001-0x40090005 failures).
void rec_car_editor_result(uint32_t word);
// The copy task's report (REC_CAR_COPY_DONE or REC_CAR_COPY_FAILED).
void rec_car_copy_result(uint32_t word);
// The recording ended (stop, error stop, card pulled) while a clip may be in the making: with the card
// still there the clip is completed with what was recorded.
void rec_car_recording_ended(int card_present);
// A clip is being built (the trigger is refused).
bool rec_car_building();
// The recording tick on timer 1.
void rec_car_tick(int why);
// Body of the task "RoadX File Copy".
void rec_car_sensor_copy_tsk(VP_INT exinf);

// Lock mode: key 14, the split report's part, and the lock callback on timer 1.
void rec_car_lock_trigger();
void rec_car_lock_split_report();
void rec_car_sensor_lock_file(int why);

// The card is full (0x40060003): deletes the oldest unlocked movie, never the one being written nor a
// source of the clip in the making. 0 when one was deleted, -1 when none could be.
int rec_car_card_full();
// 1 when the active card is larger than 1.5 GiB, else -1; refreshes storage_volume.
int rec_car_check_capacity();

// Test hook: a movie's length in ms (-1 unknown); null restores the demuxer's.
using rec_car_length_fn = int32_t (*)(const char16_t* name);
void rec_car_set_length_fn(rec_car_length_fn fn);
// Back to the state of a start (tests).
void rec_car_emergency_reset_all();
