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
// The locked clips' quota: locking stops at 1024 MB of locked movies.
constexpr int32_t APP_LOCKED_QUOTA_MB = 1024;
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
// The MB locked since start set as if that much had been locked (tests).
void app_loop_set_locked_mb(uint32_t mb);
// The browsing views' lock toggle: MB locked (positive) or unlocked (negative); never below 0.
void app_locked_mb_add(int32_t mb);

// ---- Cards and free space ----
// The letter of the active drive, 0 when none is.
char app_get_active_drive_letter();
// Free space of the active drive in KB; -1, -2 or -3 without a usable card (no drive, not formatted,
// invalid).
int app_free_space_kb();
// The seconds of recording the active drive still holds at the rate control's bit rate: free KB x 8 /
// (whole Mbit/s x 1000), 0 without free space, -1 before a bit rate is chosen.
int app_recordable_seconds();
// That estimate as the remaining-time text (object 15; "unknown" before a bit rate, 0 without a usable
// drive, whose free space is not asked: no "Card error" box).
int app_refresh_remaining_time();
// The photos the card still holds: the estimate of one (the photo size's width x height / 7000 KB, by
// the photo quality) into pref photo_size_kb, the free space above the 12,288 KB reserve over it into
// pref remain_shots (0 without room or estimate); the shots.
int app_calc_remain_shots();
// -4 when the card cannot hold another picture (no shot remains by the estimate above), else 0.
int app_check_capture_space();
// With the photo quality that asks for the estimate (pref 0x4f = 3): whether the card holds fewer
// shots than one press takes (the sequence's count, or a bracket's 3 or 5).
bool app_photo_room_short();
// The remaining shots as their text ("remain shots: %d") on object 16.
int app_show_remain_shots();

// ---- Battery, power and device services ----
int app_battery_level_of(uint32_t reading);   // 0..4 by the battery type's bands
int app_read_battery_level();
void app_battery_timer_handler(int why);          // timer 1
void app_charge_indicator_handler(int why);       // timer 1
void app_auto_record_on_power_handler(int why);   // timer 1
void app_power_loss_delay_handler(int why);       // timer 1
void app_show_battery_icon();
void app_show_power_icon();
void app_set_led_light(int on);
void app_led_light_auto();   // each loop turn
void app_cycle_led_light();
// The TV-out line monitor: a 50-ms cyclic handler posts 0x0012000e (high) or 0x0012000f (low) after
// three equal samples that differ from the last level it reported (at first the level at start).
int app_gpio_monitor_init();
void app_gpio_monitor_stop();
int app_set_volume(int volume);
int app_set_capture_number();
// Back to the state of a start (tests).
void app_power_reset();

// ---- Image-pipeline settings ----
int app_apply_sharpness();
// The white balance of pref white_balance (0 auto, a light source, 13 manual) with the manual gains kept
// in img_params (measured at the first manual use); 0, or -1 when the pipeline refuses the mode.
int app_apply_white_balance();
int app_apply_contrast();
int app_apply_effect();
int app_apply_color_mode();
int app_apply_flicker();
// The AE options of the preferences (exposure mode pref 0x42, anti-flicker 0x3b, metering 0x47, ISO
// 0x48) into the image pipeline's AE control record, the rest of the record kept. The pipeline numbers
// the anti-flicker 0 automatic, 1 60 Hz mains, 2 50 Hz mains; each menu numbers pref 0x3b its own way:
// the setup menu (and the preference's own definition) 0 60 Hz, 1 50 Hz; the engineering menu 0 AUTO,
// 1 60 Hz, 2 50 Hz. 0, or -1 when the pipeline refuses the record.
enum app_flicker_numbering { APP_FLICKER_SETUP, APP_FLICKER_ENGINEERING };
int app_apply_ae_options(app_flicker_numbering numbering = APP_FLICKER_SETUP);
// The AE options with the exposure mode 0, the anti-flicker and metering of the preferences and the
// fourth byte 1 (0 while the status record's byte 0x7b is set): 0, or -1 when the pipeline refuses.
int app_apply_ae_defaults();
// The 3A enable record's four switches for a still: AE on, AWB unless the balance is manual (13), AF
// while pref iso_mode is set, the adjustments on; the clear form switches all four off. Only from a
// sensor (vin_mode 1..19) outside system mode 4 (else nothing, 0); the rest of the record kept.
int app_apply_still_options();
int app_clear_still_options();
// The EV index 0..12 (6 = 0 EV; another value as 6): its icon and the exposure.
int app_show_exposure_bias(int value);
// The night window of the preferences: night at or after the evening hour (pref 0xce, 19 by default)
// or before the morning hour (pref 0xd2, 10).
bool app_is_night(int hour);
// The automatic night mode (pref 0xaf) by the clock's hour, in the recorder and the photo capturer
// (applications 0x10 and 0x14; elsewhere the night icon, object 488, is hidden): 1 sets the night
// scene (pref 0x42 = 1, bitmap 212, the stored exposure bias) at night and restores the day's by day;
// 2 lowers the exposure against glare (bitmap 139, -1.3 EV) once at each change to night and
// restores the day's once at each change to day; 0 restores the day's when the night scene is set.
void app_night_mode_tick(int why);
// The same at a redraw of the whole OSD: applied by the clock whatever was applied before.
void app_night_mode_apply(bool redraw);
void app_night_mode_reset();
// At start: the appliers in their order.
int app_apply_record_settings();

// ---- Audio output route ----
// The route by what is plugged in: HDMI (8 with the HDMI output in mode 1, else 7), the TV-out line or
// the jack on route 3 (4), the speaker or the jack on route 2 (2), otherwise 1. Without keep_input the
// input mode goes back to the video-mode table's and the input sub-mode and output mode are cleared.
uint32_t app_audio_route();
int app_apply_audio_route(int keep_input);
int app_set_audio_route();

// ---- Digital zoom ----
// 0 where the zoom may take over, -1 for the recording resolutions it cannot serve.
int app_dzoom_available();
// sys_status dzoom_limit from the image module's zoom words (0xB60008A2: the steps of its zoom table
// first): the step the zoom-in keys move the digital zoom to (read at the start, and at a zoom key
// while it is 0). Left as it was when the module answers nothing.
void app_dzoom_read_limit();
// The zoom keys 8 and 9 off (their releases posted, so a running zoom stops) and on again.
void app_dzoom_keys_menu();
void app_dzoom_keys_zoom();
// Resets a zoom left standing where the mode asks it, then waits for the zoom to come to rest (33-ms
// polls; a zoom that never stops is given up after ten waits).
void app_check_dzoom_stop();
void app_dzoom_finish(int why);       // timer 5
void app_dzoom_bar_update(int why);   // timer 3
// The recorder applications' zoom keys (their three state words pass through unchanged): 0 handled,
// 1 not for the zoom, -1 no zoom here (another application, or the zoom locked by one of them).
// The left and right keys drive the digital zoom; the zoom keys 8 and 9 the continuous zoom and,
// past its end, the digital one.
int app_dzoom_key_handler(uint32_t s1, uint32_t s2, uint32_t s3, uint32_t word);
int app_dzoom_on_message(uint32_t s1, uint32_t s2, uint32_t s3, uint32_t word);
