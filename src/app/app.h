// The camera application's frame: the task "Host Control Manager" and its message loop, the table of
// applications with the switcher, the eight application timers, and the services the loop needs.
#pragma once

#include <cstdint>

#include "src/system/hmsg.h"

// ---- Application records ----
constexpr int APP_COUNT = 56;
constexpr uint32_t APP_BUSY = 0x1, APP_INITIALISED = 0x2, APP_STARTED = 0x4, APP_COVERS = 0x8, APP_NO_SWITCH = 0x40,
                   APP_LOCKED = 0x80, APP_IDLE = 0x100;
constexpr hmsg_code_t HMSG_EXIT_REQUEST = 0xf0020001u;
// The console's openers of the sound recorder (t app open 19) and the video-input recorder (t app open
// 18), two of the main loop's test words.
constexpr hmsg_code_t APP_HMSG_OPEN_SOUND_RECORDER = 0xfffeff19u, APP_HMSG_OPEN_AVIN_RECORDER = 0xfffeff18u;

struct app_record {
  int32_t id;
  int32_t tier;
  int32_t parent;
  int32_t previous;
  int32_t child;
  uint32_t flags;
  uint32_t state;
  int (*on_message)(uint32_t word);
  int (*switch_to)(int id);
  int (*start)();
  int (*stop)();
};
extern app_record* app_table[APP_COUNT];
const char* app_name(int id);
int app_current_id();
app_record* app_current();
// Puts every record back to its fixed values and makes the root current (start-up and tests).
void app_table_reset();
// Applications 16 and 15 (the car recorders) in their records in place of the stand-ins (at start unless the boot
// line has "app16=disable"; the frame's tests).
void app_use_car_recorder();

int app_find_flag_0x80();
int app_find_busy();
int app_can_switch();
int app_do_switch(int id);
int app_switch_to(int id);
int app_check_system_switch();
int app_process_pending_events();
int app_mode_app_id();
// The common start of every handler: 0 when the record is started, else the refusal (-1, printed).
int app_check_started(int id);
// The boot-done flag the Boot Splash sets when it stops.
bool app_boot_done();

// ---- Application timers ----
constexpr int APP_TIMERS = 8, APP_TIMER_SLOTS = 8;
using app_timer_cb = void (*)(int why);   // 1 tick, 2 removed
constexpr int APP_TIMER_TICK = 1, APP_TIMER_REMOVED = 2;
int app_timer_init();
int app_timer_register(int timer, app_timer_cb cb);
int app_timer_unregister(int timer, app_timer_cb cb);
int app_timer_tick(int timer);
int app_timer_reset();
// The number of callbacks on a timer (tests and `t app`); -1 for a bad timer.
int app_timer_count(int timer);
// Whether the callback is registered on the timer.
bool app_timer_holds(int timer, app_timer_cb cb);

// ---- The task and its loop ----
void app_main();
void app_host_task_start();   // creates "Host Control Manager" and then the APP Button Task
void app_hdmi_hotplug_cb(int connected);
// One word through the loop's steps after the receive (tests drive the loop with it).
void app_handle_word(hmsg_code_t word);
// The dispatch table: a row for one word or a range, and its action.
struct app_dispatch_row {
  hmsg_code_t from;
  hmsg_code_t to;
  void (*action)(hmsg_code_t word, app_record* cur);
};
const app_dispatch_row* app_dispatch_rows(int* count);
void app_dispatch(hmsg_code_t word, app_record* cur);
void app_idle_timers_enable(int suspend);
void app_auto_power_off_handler(int why);
void app_lcd_auto_off_handler(int why);
void app_power_key_hold_handler(int why);
void app_card_check_task(int slot);

// The loop's state shared with the applications.
struct app_loop_state_t {
  uint32_t card_inserted;
  uint32_t lcd_off;
  uint32_t power_key_hold_off;
  int32_t card_check_result;
  uint32_t keys_blocked;
};
extern app_loop_state_t app_loop_state;
struct app_idle_counters_t {
  int32_t card_task_id;
  int32_t auto_off_1, auto_off_3, auto_off_5;
  int32_t lcd_off_3m, lcd_off_1m, lcd_off_30s;
};
extern app_idle_counters_t app_idle_counters;

// ---- Services ----
void app_beep(int id);
void app_log_timed(const char* text);
void app_lcd_backlight(int on);

// ---- APP Button Task ----
void app_button_task_init();
void app_button_setup();
void app_button_enable();
void app_button_disable();
int app_button_set(uint32_t code, uintptr_t value);
int app_button_get(uint32_t code, uintptr_t* value);
int app_button_combkey(uint32_t command, int key_a, int key_b, int result);
void app_button_key_callback(int key, int state);

// ---- Test command and diagnostics ----
int app_tcmd_register();
int app_boot_from_card();
void app_debug_page_key_handler(int why);
void app_debug_pages_stop();
