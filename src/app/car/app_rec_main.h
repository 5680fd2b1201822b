// Application 16, the car recorder the camera runs after start-up ("Recorder" in its messages): the
// movie recorder kept in preview, recordings started and stopped by the keys and by the system's
// words, the recording light and elapsed time, the clip locks, and the storage and recorder failures
// turned into the notice line.
#pragma once

#include <cstdint>
#include <span>

// The private word of its record (word 6).
constexpr uint32_t REC_PRIV_RECORDING = 0x1, REC_PRIV_STOP_PENDING = 0x2, REC_PRIV_STILL_ARMED = 0x10,
                   REC_PRIV_STILL_READY = 0x20, REC_PRIV_STOPPING = 0x40, REC_PRIV_ZOOM = 0x80,
                   REC_PRIV_DELAY_ARMED = 0x100, REC_PRIV_DELAY_RUNNING = 0x200, REC_PRIV_DELAY_DONE = 0x400,
                   REC_PRIV_CAPTURE = 0x800;
// Its flag word beside the framework's: a storage error stopped the recording; a stop with the
// waiting indicator runs.
constexpr uint32_t REC_FLAG_STORAGE_ERROR = 0x10, REC_FLAG_STOPPING = 0x40;

struct rec_main_state_t {
  uint8_t meter_channel;
  uint8_t led_phase;
  uint32_t elapsed_total;   // seconds since the recording started
  uint32_t elapsed_clip;    // seconds since the clip began
  uint32_t clip_locked;
  int32_t lock_total_mb, lock_limit_mb, lock_init;
  int32_t countdown;
  int32_t record_kind;   // 0 nothing, 1 movie, 2 still
  int32_t pause_state;   // 0 none, 1 recording, 2 paused
  int32_t lock_icon_on;
  int32_t light_ticks;
  uint32_t zoom_state[3];
  // The record key pressed while the card's check was under way, started once the storage is ready.
  uint32_t held_record_key;
};
extern rec_main_state_t rec_main_state;
extern uint32_t rec_main_zoom_allowed;

int rec_main_on_message(uint32_t word);
int rec_main_start();
int rec_main_stop();
// Ends a running recording at once (the main loop, the battery and power watchers): 0, or -1 when
// timer 4 had no callbacks.
int rec_main_force_stop();

void rec_main_tick(int why);             // timers 1, 5 or 6 while recording
void rec_main_countdown_tick(int why);   // timer 1
void rec_main_light_tick(int why);       // timer 1
void rec_main_osd(int mode);

struct app_record;
// The waiting indicator of a stop, a timer callback: the wait box opened at its first tick, a dot
// every fifth tick, closed when it is removed.
void rec_wait_indicator(int why);
// A display or output event (0x120000-0x120014) of a recorder application 'self' that is ready for it:
// the video input's application opened or left (the preferred resolution put aside or back), the jack
// application, a remembered output event replayed, the output following the plugged displays.
void rec_output_event(uint32_t word, int self);
// A still's stamp before its capture: with the date stamp on (pref 0x64) the stamp areas reset and the
// stamp drawn for a still; else the areas reset only when a stamp test switch is on.
void rec_still_stamp();
// The record key's card check of 17 and 18: a write-protected card refused with notice 7
// (REC_CARD_PROTECTED), a full one (-4) with beep 4, notice 8 and, when asked, the recorder back to
// preview; otherwise the card check's answer.
constexpr int REC_CARD_PROTECTED = -7;
// The card being checked again (0x4006000d): storage not ready, the steady notice 1 of 17 and 18.
void rec_storage_refreshing(uint32_t word);
int rec_record_card_check(bool preview_when_full);
// The pause key of a movie that records (pause_state 1 recording, 2 paused): the recorder paused, the
// tick (timer 1) off, the elapsed seconds and the paused icon (object 62) shown; or resumed, the stamp
// drawn, the tick back, the icon blank and hidden.
void rec_pause_or_resume(int32_t* pause_state, uint32_t elapsed, void (*tick)(int why), void (*stamp)());
// The resolution preference is a movie mode (codes 1-19).
bool rec_movie_resolution();
// A recorder state request (mw_rec_transit's mode and flags) of a recorder application; the recorder
// the console holds (t rec) is asked for nothing (-1).
int32_t rec_app_transit(int32_t mode, uint32_t flags);
// A recorder setting of one value.
int32_t rec_app_setting(uint32_t what, uint32_t v);
// Shared by the recorder applications. A start's part: the record initialised once (the meter's
// channel 2) and, at its first start, started with the preview set-up below and no capture kind;
// true at that first start.
bool rec_app_begin(app_record& r, uint8_t* meter_channel);
// The first start's set-up: the sensor mode, the output for the
// resolution, the recorder idle when coming from the photo capturer, preview window 0, the video mode
// and GOP, and the preview request.
void rec_preview_setup();
// The first preview's bookkeeping: a pending switch to 'self' cleared, the stored pending message
// posted.
void rec_first_preview(int self);
// At storage ready: the notice hidden and the card state refreshed; -1 (pending firmware update,
// recovery and card request cleared) when no card is usable.
int rec_storage_refresh();
// The recorder's set-up of a movie recording, shared by the recorder applications: the entropy mode,
// the media files, GOP and rate, the split time of the loop's segment (a card in slot 2 or higher),
// the record buffer and a new file at each split.
void rec_movie_setup();
// The recorder's reports and the record and photo keys while the console holds the recorder (t rec):
// the console's, which the recorder applications neither follow nor act on.
bool rec_console_word(uint32_t word);

// The recorder's split time of loop recording's segment preference (pref 0xa4), in seconds.
uint32_t rec_main_segment_seconds(uint32_t segment);
// Back to the state of a start (tests).
void rec_main_reset();

// A recorder application's message table: the action of the first row whose range holds the word.
struct app_word_row {
  uint32_t from, to;
  void (*action)(uint32_t word);
};
void app_dispatch_word(std::span<const app_word_row> rows, uint32_t word);
// A recorder application's word: -1 while it is not started; the console's recorder words left to
// the console; a running zoom's words to the zoom (its three words); then the table's row. 0.
int rec_app_on_message(int self, uint32_t word, std::span<const app_word_row> rows, uint32_t* zoom_state);
