// The task "Host Control Manager": the application's start-up and its message loop. Every word for the
// application passes here; the loop handles what concerns the whole system through a table of (word or
// range, action) and hands every other word to the current application.
#include <cstring>

#include "app.h"
#include "app_board.h"
#include "app_boot.h"
#include "app_card.h"
#include "app_msc.h"
#include "app_pref.h"
#include "app_services.h"
#include "app_standins.h"
#include "ui/app_vmode.h"
#include "src/app/cal/cal.h"
#include "src/app/car/car_gps.h"
#include "src/app/ui/app_gui.h"
#include "src/app/ui/app_osd_text.h"
#include "src/drivers/periph/jack.h"
#include "src/drivers/vout/vdev.h"
#include "src/image/aaa/aaa_link.h"
#include "src/mw/mw_api.h"
#include "src/mw/mw_system.h"
#include "src/mw/recorder/rec.h"
#include "src/system/bootparam.h"
#include "src/system/printk.h"
#include "src/system/tskstat.h"

// Shared by the loop, the timer callbacks and the card-check task. The task writes
// card_check_result and then posts 0x40060012; the loop reads the result when that word arrives
// and sets it back to 0.
app_loop_state_t app_loop_state;
// The -1 means that no card-check task exists; the other values equal those that reload_auto_off
// and reload_lcd_off put back. They fit a tick of ten seconds: 3 for lcd_off_30s, 6 for a minute,
// 18 for three, 30 for five.
app_idle_counters_t app_idle_counters = {-1, 6, 18, 30, 18, 6, 3};

namespace {

constexpr hmsg_code_t HMSG_POWER_OFF = 0xfffe0057u, HMSG_RECORD = 0xfffe000cu, HMSG_BUSY = 0xfffe9999u;
constexpr PRI CARD_TASK_PRI = 80;
constexpr SIZE CARD_TASK_STACK = 9472;
// One static stack serves the card-check task, so two such tasks must not exist together.
// on_card_inserted creates one only while card_task_id is negative.
uint8_t g_card_task_stack[CARD_TASK_STACK];
// Highest priority among the insertions that arrived while a card check was under way. It goes up
// as better slots turn up and returns to 0 when USB is removed from application 37.
uint32_t g_card_priority_seen;

// ---- Idle callbacks of timer 0 ----

void reload_auto_off() {
  // All three counts are reloaded, whichever one the setting uses, so a change of P_AUTO_POWER_OFF
  // starts from a full count.
  app_idle_counters.auto_off_1 = 6;
  app_idle_counters.auto_off_3 = 18;
  app_idle_counters.auto_off_5 = 30;
}
void reload_lcd_off() {
  app_idle_counters.lcd_off_3m = 18;
  app_idle_counters.lcd_off_1m = 6;
  app_idle_counters.lcd_off_30s = 3;
}

// Drops the idle callbacks after user activity. Their handlers answer APP_TIMER_REMOVED by
// reloading their counters, and app_handle_word registers them again with a later message, so
// idleness is counted afresh.
void remove_idle_callbacks() {
  app_timer_unregister(0, app_auto_power_off_handler);
  app_timer_unregister(0, app_idle_key_handler);
  app_timer_unregister(0, app_lcd_auto_off_handler);
}

bool busy(const app_record* r) { return r->flags & APP_BUSY; }
// Asks the recorder itself and not the application's APP_BUSY flag, so a recording that the
// console started counts too.
bool recording() {
  switch (app_device().rec_state()) {
    case REC_STATE_MRECORD:
    case REC_STATE_MJPEG:
    case REC_STATE_SOUND_RECORD:
    case REC_STATE_PRERECORD: return true;
    default: return false;
  }
}
// True for input modes 1 to 19; 0 and anything from 20 up count as no sensor, and the callers then
// pick another application or do nothing.
bool sensor_mode() {
  uint32_t m = status_get(S_VIN_MODE);
  return m >= 1 && m <= 19;
}
void forward(hmsg_code_t word, app_record* cur) { cur->on_message(word); }
void switch_to(app_record* cur, int id) { cur->switch_to(id); }
// Callers return right after this, so the key that wakes the panel does nothing else. The auto-off
// callback is registered again by the next message.
void lcd_wake() {
  app_lcd_backlight(1);
  app_timer_unregister(0, app_lcd_auto_off_handler);
}

// ---- Shutter profiling ----

enum profile_stamp {
  PS_SNAP1,
  PS_SNAP2,
  PS_FLOCK,
  PS_EXPOSURE,
  PS_CAPTURE_START,
  PS_CAPTURE_DONE,
  PS_QUICKVIEW_START,
  PS_QUICKVIEW_DONE,
  PS_FLUSH,
  PS_MODE_CHANGE,
  PS_PREVIEW,
  PS_COUNT
};
// Millisecond times indexed by profile_stamp. Zero stands for "not seen", which is what the tests
// on the lock, second press, exposure and mode change rely on.
uint32_t g_stamps[PS_COUNT];
uint32_t g_now;

// Runs before the word is dispatched, while S_SHUTTER_PROFILING is 1. Words listed in STAMPS store
// the current time; word 1 or 8 closes the measurement and prints either a mode change or a
// snapshot, never both.
void profile_step(hmsg_code_t word) {
  g_now = app_now_ms();
  struct stamp_word {
    hmsg_code_t word;
    profile_stamp stamp;
  };
  static constexpr stamp_word STAMPS[] = {
      {0xfffe000du, PS_SNAP1},           {0xfffe000eu, PS_SNAP2},          {0x00000003u, PS_FLOCK},
      {0x40080009u, PS_EXPOSURE},        {0x40030004u, PS_CAPTURE_START},  {0x40030005u, PS_CAPTURE_DONE},
      {0x40030006u, PS_QUICKVIEW_START}, {0x40030007u, PS_QUICKVIEW_DONE}, {0x00000012u, PS_FLUSH},
      {0xfffeff08u, PS_MODE_CHANGE},     {0xfffeff09u, PS_MODE_CHANGE},    {0xfffeff0au, PS_MODE_CHANGE},
      {0xfffe000fu, PS_MODE_CHANGE},
  };
  for (const stamp_word& s : STAMPS) {
    if (s.word != word) continue;
    g_stamps[s.stamp] = g_now;
    // A new first press forgets the previous focus lock, so the report can't pair this shot with
    // an old lock.
    if (s.stamp == PS_SNAP1) g_stamps[PS_FLOCK] = 0;
    // A focus lock means a shot is under way: dropping the pending mode change lets the next
    // closing word print the snapshot times.
    if (s.stamp == PS_FLOCK) g_stamps[PS_MODE_CHANGE] = 0;
  }
  if (word != 0x00000001u && word != 0x00000008u) return;
  uint32_t* t = g_stamps;
  // A pending mode change takes the whole report. Its stamp is cleared so that the next closing
  // word can report a snapshot.
  if (t[PS_MODE_CHANGE]) {
    printk("[RESULT] : mode change time %d", static_cast<int>(g_now - t[PS_MODE_CHANGE]));
    t[PS_MODE_CHANGE] = 0;
    return;
  }
  // The subtraction is unsigned, so an interval stays right when the millisecond counter wraps
  // between the two stamps.
  auto d = [](uint32_t later, uint32_t earlier) { return static_cast<int>(later - earlier); };
  printk("[TIME %d] : HMSG_USER_SNAP1_BUTTON received", static_cast<int>(t[PS_SNAP1]));
  if (t[PS_FLOCK])
    printk("[TIME %d] : HMSG_NEW_MW_STATE_FLOCK received, Still 3A %d", static_cast<int>(t[PS_FLOCK]),
           d(t[PS_FLOCK], t[PS_SNAP1]));
  printk("[TIME %d] : HMSG_USER_SNAP2_BUTTON received", static_cast<int>(t[PS_SNAP2]));
  if (t[PS_SNAP2] && t[PS_FLOCK] && t[PS_EXPOSURE]) {
    // Shutter lag runs from the later of the second press and the focus lock, since the exposure
    // needs both. With the press at 1000, the lock at 1200 and the exposure at 1250, the lag is 50
    // and not 250.
    uint32_t from = t[PS_SNAP2] > t[PS_FLOCK] ? t[PS_SNAP2] : t[PS_FLOCK];
    printk("[TIME %d] : HMSG_PHOTO_EXPOSURE_START received, Shutter Lag %d", static_cast<int>(t[PS_EXPOSURE]),
           d(t[PS_EXPOSURE], from));
  }
  printk("[TIME %d] : HMSG_PHOTO_CAPTURE_START received, Exposure %d", static_cast<int>(t[PS_CAPTURE_START]),
         d(t[PS_CAPTURE_START], t[PS_EXPOSURE]));
  printk("[TIME %d] : HMSG_PHOTO_CAPTURE_COMPLETE received, ReadOut %d", static_cast<int>(t[PS_CAPTURE_DONE]),
         d(t[PS_CAPTURE_DONE], t[PS_CAPTURE_START]));
  printk("[TIME %d] : HMSG_PHOTO_QUICKVIEW_START received, RAWtoYUV %d", static_cast<int>(t[PS_QUICKVIEW_START]),
         d(t[PS_QUICKVIEW_START], t[PS_CAPTURE_DONE]));
  printk("[TIME %d] : HMSG_PHOTO_QUICKVIEW_COMPLETE received", static_cast<int>(t[PS_QUICKVIEW_DONE]));
  printk("[TIME %d] : HMSG_NEW_MW_STATE_FILE_FLUSH received, YUVtoJPEG %d", static_cast<int>(t[PS_FLUSH]),
         d(t[PS_FLUSH], t[PS_QUICKVIEW_DONE]));
  printk("[TIME %d] : HMSG_NEW_MW_STATE_PREVIEW received, toPreview %d", static_cast<int>(g_now),
         d(g_now, t[PS_FLUSH]));
  printk("[RESULT] snapshot time %d", d(g_now, t[PS_SNAP1]));
  t[PS_SNAP1] = t[PS_FLOCK] = t[PS_SNAP2] = 0;
}

// ---- Dispatch actions ----

int card_event_priority(uint32_t slot) {
  switch (slot) {
    case 3: return 6;
    case 8: return 5;
    case 4: return 4;
    case 11: return 3;
    case 2: return 2;
    case 0: return 1;
    default: return 0;
  }
}

// ext_tsk ends the task but leaves it in existence, dormant; on_card_check_done deletes it and so
// frees the shared stack for the next check.
void card_check_task_body(VP_INT slot) {
  app_card_check_task(static_cast<int>(slot));
  ext_tsk();
}

// Starts the card check in a task of its own, so that the message loop keeps running meanwhile. An
// insertion that comes while that task exists is deferred: the best-ranked word is kept in
// S_DEFERRED_CARD_EVENT and posted again until the check has ended.
void on_card_inserted(hmsg_code_t word, app_record*) {
  // The slot is in bits 8 to 15: 0x00010301 gives 3 and 0x00010b01 gives 11.
  uint32_t slot = word >> 8 & 0xff;
  if (slot == 3) app_loop_state.card_inserted = 1;
  if (app_idle_counters.card_task_id < 0) {
    // TA_ACT makes the task start as soon as it is created, and the slot travels as its start
    // argument.
    T_CTSK ctsk{TA_HLNG | TA_ACT, static_cast<VP_INT>(slot), reinterpret_cast<FP>(card_check_task_body),
                CARD_TASK_PRI,    CARD_TASK_STACK,           g_card_task_stack};
    ER_ID id = acre_tsk(&ctsk);
    // acre_tsk returns a positive identifier or a negative error. After a failure card_task_id
    // stays -1, so the next insertion tries to create the task again.
    app_idle_counters.card_task_id = id > 0 ? static_cast<int32_t>(id) : -1;
    if (id > 0) task_set_name(static_cast<ID>(id), "card_insert_handler");
    return;
  }
  uint32_t p = static_cast<uint32_t>(card_event_priority(slot));
  // With nothing seen yet, slot 4 (priority 4) is stored; slot 2 (priority 2) arriving next leaves
  // it in place, and the word posted below is still slot 4's.
  if (p > g_card_priority_seen) {
    g_card_priority_seen = p;
    status_set(S_DEFERRED_CARD_EVENT, word);
  }
  // The word comes straight back through the queue while the check runs. Without this wait the
  // loop would spin on it and take time from the check.
  dly_tsk(10);
  hmsg_post(status_get(S_DEFERRED_CARD_EVENT));
}
// Goes through the queue, so on_power_off runs as a message of its own. Slot 0 has no ejection row
// in DISPATCH: its word 0x00010002 goes to the current application.
void on_card_ejected(hmsg_code_t, app_record*) { hmsg_post(HMSG_POWER_OFF); }
void on_power_off(hmsg_code_t, app_record* cur) {
  app_standin("app_rec_pre_power_off");
  switch_to(cur, 12);
}
void on_card_ready(hmsg_code_t, app_record* cur) {
  // The request is recorded before the tests, so it remains in sys_status when the switch can't be
  // made now. Firmware and recovery below do the same, and each gives way to the more urgent:
  // recovery (14) before firmware (13) before a ready card (10).
  status_set(S_CARD_READY_REQUEST, 1);
  if (app_can_switch() && status_get(S_STORAGE_STATE) == 2 &&
      (status_get(S_AUDIO_JACK_FLAG) == 0 || status_get(S_AUDIO_ROUTE) != 0) && !status_get(S_FW_UPDATE_PENDING) &&
      !status_get(S_RECOVERY_PENDING))
    switch_to(cur, 10);
}
void on_firmware_found(hmsg_code_t, app_record* cur) {
  status_set(S_FW_UPDATE_PENDING, 1);
  if (app_can_switch() && status_get(S_STORAGE_STATE) == 2 && !status_get(S_RECOVERY_PENDING)) switch_to(cur, 13);
}
void on_recovery_needed(hmsg_code_t, app_record* cur) {
  status_set(S_RECOVERY_PENDING, 1);
  if (app_can_switch() && status_get(S_STORAGE_STATE) == 2) switch_to(cur, 14);
}
void on_4006000e(hmsg_code_t word, app_record* cur) {
  // This word must wait for the card check: it is put back in the queue, after a short delay,
  // until on_card_check_done has set card_task_id to -1.
  if (app_idle_counters.card_task_id >= 0) {
    dly_tsk(10);
    hmsg_post(word);
    return;
  }
  forward(word, cur);
}
// Second half of the card check, run in the loop's task: it removes the finished task, applies the
// result and lets the next insertion start a check.
void on_card_check_done(hmsg_code_t, app_record*) {
  if (app_idle_counters.card_task_id >= 0) {
    ID tid = static_cast<ID>(app_idle_counters.card_task_id);
    // The result word can arrive before the task has reached ext_tsk, and del_tsk accepts only a
    // dormant task. Terminating first covers both cases; on a task already dormant ter_tsk just
    // returns an error, which is ignored.
    ter_tsk(tid);
    del_tsk(tid);
  }
  app_idle_counters.card_task_id = -1;
  // After a status error (-8) only the USB power is read again. A check that was put off (-12)
  // leaves notice and card state as they are; any other result, 0 included, refreshes them.
  if (app_loop_state.card_check_result == -8) {
    status_set(S_USB_POWER, app_usb_bus_power());
  } else if (app_loop_state.card_check_result != -12) {
    app_hide_notice();
    app_check_card_status();
  }
  app_post_card_messages();
  app_loop_state.card_check_result = 0;
  if (app_current_id() == 20) app_standin("app_show_remain_shots");
}
void usb_mass_storage(app_record* cur) {
  switch_to(cur, 37);
  // State 1 keeps on_card_ready, on_firmware_found and on_recovery_needed from switching
  // applications, as they ask for state 2.
  status_set(S_STORAGE_STATE, 1);
}
// The USB power flag is set even when the application can't be switched. Otherwise P_SYSTEM_MODE
// and P_USB_FUNCTION choose between mass storage (37) and applications 36 and 41. Function 3 with
// a sensor input in mode 0, for example, leads to 41, and without a sensor to mass storage.
void on_usb_connected(hmsg_code_t, app_record* cur) {
  status_set(S_USB_POWER, 1);
  if (app_can_switch() && app_loop_state.keys_blocked == 0) {
    app_timer_reset();
    uint32_t mode = pref_get(P_SYSTEM_MODE);
    if (mode <= 3) {
      switch (pref_get(P_USB_FUNCTION)) {
        case 0: usb_mass_storage(cur); break;
        case 1:
          if (mode != 3) usb_mass_storage(cur);
          break;
        case 2: switch_to(cur, 36); break;
        case 3:
          if (mode == 3) {
            usb_mass_storage(cur);
          } else {
            status_set(S_DZOOM_RESET_REQUEST, 1);
            app_check_dzoom_stop();
            if (sensor_mode())
              switch_to(cur, 41);
            else
              usb_mass_storage(cur);
          }
          break;
        default: break;
      }
    } else if (mode == 4) {
      // A USB class that is already running is stopped before the 3A class starts, so the two
      // don't overlap.
      if (mw_usb_get_class() > 0) mw_usb_stop_class();
      mw_usb_start_aaa_class();
    } else {
      rot_rdq(TPRI_SELF);
    }
  }
  status_set(S_USB_STATE, 2);
  // The charge indicator is for a plain power source: it is registered only when no USB class is
  // active.
  if (mw_usb_get_class() <= 0) app_timer_register(1, app_charge_indicator_handler);
}
// Serves both the removal (0x00030000) and 0xfffe005a. Applications 36, 37 and 41 are left in the
// first part; for any other, 0xfffe005a ends there and a removal goes on to decide between
// switching to application 12 and running on from the battery.
void on_usb_removed(hmsg_code_t word, app_record* cur) {
  status_set(S_USB_POWER, 0);
  int id = app_current_id();
  if (id == 37) {
    // While mass storage was active the host may have changed the cards, so all slots are probed
    // again and the priority record starts from 0, or earlier insertions would outrank the new
    // ones.
    g_card_priority_seen = 0;
    app_probe_all_slots();
    if (app_check_internal_drive() == -1) {
      uint8_t *inserted = nullptr, *pending = nullptr;
      app_get_card_slot_flags(0, &inserted, &pending);
      *inserted = 0;
    }
  }
  if (id == 37 || id == 41 || id == 36) {
    forward(0x00030000u, cur);
    // The application has just handled the removal and may have asked for a switch of its own.
    // That request wins over the choice made below.
    if (status_get(S_PENDING_APP) != 0) return;
    app_timer_reset();
    if (app_msc_charger_only()) {
      app_timer_register(1, app_charge_indicator_handler);
      app_timer_register(3, app_debug_page_key_handler);
    }
    // Uses app_current() and not cur, because the forwarded word may already have changed the
    // application.
    app_current()->switch_to(app_msc_host_seen() == 1 ? 12 : 16);
    return;
  }
  if (word == 0xfffe005au) return;
  // The slot is read as signed, so a stored 0xff counts as -1 and falls under the test. The -4
  // means less than 12,288 KB free.
  if (static_cast<int8_t>(status_get(S_ACTIVE_SLOT)) <= 1 || app_check_record_ready() == -4) switch_to(cur, 12);
  // With motion detection on, the camera stays on guard without USB power: the battery callback
  // replaces the charge indicator and the recorder's power-loss handling below is skipped.
  if (pref_get(P_MOTION_DETECT)) {
    app_timer_unregister(1, app_charge_indicator_handler);
    app_timer_register(1, app_battery_timer_handler);
    return;
  }
  if (id == 16 || id == 17) {
    // With a delay set, a busy recorder keeps running and app_power_loss_delay_handler is
    // registered. With none, the switch to 12 is asked for at once, busy or not.
    if (pref_get(P_POWER_OFF_DELAY)) {
      if (!busy(cur)) switch_to(cur, 12);
      app_timer_register(1, app_power_loss_delay_handler);
      app_timer_register(1, app_battery_timer_handler);
    } else {
      switch_to(cur, 12);
    }
    app_timer_unregister(1, app_charge_indicator_handler);
    return;
  }
  if (!busy(cur)) switch_to(cur, 12);
  app_timer_unregister(1, app_charge_indicator_handler);
  app_timer_register(1, app_battery_timer_handler);
}
// The low half of the word is the timer number: 0x000a0003 runs timer 3. The table lets numbers 0
// to 6 through.
void on_timer_tick(hmsg_code_t word, app_record*) { app_timer_tick(static_cast<int>(word & 0xffff)); }
void on_wake_key(hmsg_code_t word, app_record* cur) {
  if (app_loop_state.lcd_off) {
    lcd_wake();
    return;
  }
  forward(word, cur);
}
// Idle applications are left for another one, while a busy one stays: 22 and 34 get their own exit
// words, and 16 toggles the locked-space notice. Application 55 ignores the key altogether.
void on_mode_key(hmsg_code_t word, app_record* cur) {
  int id = app_current_id();
  if (id == 55) return;
  app_debug_pages_stop();
  if (app_loop_state.lcd_off) {
    lcd_wake();
    return;
  }
  int thumb = static_cast<int>(status_get(S_THUMB_APP));
  if (!busy(cur)) {
    printk("\nMI current app is %d", id);
    switch (id) {
      case 23:
        switch_to(cur, thumb);
        // Remembers where playback was entered from: 2 for application 23, 3 for 16. Application
        // 27 reads it below to choose between forwarding 0xfffe0035 and opening 53.
        status_set(S_PLAY_RETURN_MODE, 2);
        break;
      case 16:
        switch_to(cur, thumb);
        status_set(S_PLAY_RETURN_MODE, 3);
        break;
      case 20:
      case 53: switch_to(cur, 16); break;
      case 22: forward(0xfffe0015u, cur); break;
      case 27:
        if (status_get(S_PLAY_RETURN_MODE) == 3)
          forward(0xfffe0035u, cur);
        else
          switch_to(cur, 53);
        break;
      case 34: forward(HMSG_EXIT_REQUEST, cur); break;
      default: break;
    }
    printk("\nMI new app is %d", app_current_id());
    return;
  }
  if (id == 22) forward(0xfffe0015u, cur);
  if (id == 34) forward(HMSG_EXIT_REQUEST, cur);
  if (id == 16) app_standin("app_toggle_locked_space_notice");
  (void)word;
}
// S_POWER_KEY_TICKS ties the press, the hold callback and the release together. A press sets it to
// 0 and registers the callback, which counts it up; at 2 the hold posts the power-off, and the
// release uses the count to tell a hold from a short press.
void on_power_key(hmsg_code_t, app_record* cur) {
  if (app_loop_state.lcd_off) {
    lcd_wake();
    return;
  }
  if (app_current_id() == 20 || app_loop_state.power_key_hold_off) return;
  // A count still above 1 is left from a completed hold. It is cleared, and the key's line
  // decides: level 0 powers off at once, without going through the queue.
  if (status_get(S_POWER_KEY_TICKS) > 1) {
    uint16_t level = app_gpio_read(BOARD_LINE_POWER_KEY);
    status_set(S_POWER_KEY_TICKS, 0);
    if (level == 0) on_power_off(HMSG_POWER_OFF, cur);
    return;
  }
  status_set(S_POWER_KEY_TICKS, 0);
  // The recorder's elapsed-recording counter belongs to the recorder application, not built yet: a
  // busy recorder counts as just started.
  if (!(app_current_id() == 16 && busy(cur))) app_timer_register(1, app_power_key_hold_handler);
}
void on_power_key_release(hmsg_code_t word, app_record* cur) {
  int id = app_current_id();
  if (id == 20 || app_loop_state.power_key_hold_off) return;
  // The hold has already been acted on, so its release only clears the count and doesn't pass as a
  // short press.
  if (status_get(S_POWER_KEY_TICKS) > 1) {
    status_set(S_POWER_KEY_TICKS, 0);
    return;
  }
  if (id == 11) return;
  if (id == 16) app_cycle_led_light();
  if (id == 27 || id == 20 || id == 22 || id == 23) forward(word, cur);
  // Ends the count of a short press; otherwise the callback would go on to 2 and power the camera
  // off after the key was let go.
  app_timer_unregister(1, app_power_key_hold_handler);
  status_set(S_POWER_KEY_TICKS, 0);
}
void on_menu_key(hmsg_code_t word, app_record* cur) {
  if (status_get(S_OSD_ENABLED) == 0) QMP_disp_enable_layer(2);
  forward(word, cur);
}
// Picks the application from P_APP_TYPE, then P_SYSTEM_MODE and the input. Type 1 in mode 2 opens
// 20, in mode 3 the thumbnail application, and in other modes 16 with a sensor or 18 without. Type
// 2 without a sensor, outside mode 3, changes nothing, nor does a type above 2.
void on_enter_mode(hmsg_code_t, app_record* cur) {
  uint32_t type = pref_get(P_APP_TYPE), mode = pref_get(P_SYSTEM_MODE);
  int thumb = static_cast<int>(status_get(S_THUMB_APP));
  if (type == 0) {
    switch_to(cur, mode == 1 ? (sensor_mode() ? 17 : 18) : thumb);
  } else if (type == 1) {
    if (mode == 2)
      switch_to(cur, 20);
    else if (mode == 3)
      switch_to(cur, thumb);
    else
      switch_to(cur, sensor_mode() ? 16 : 18);
  } else if (type == 2) {
    if (mode == 3)
      switch_to(cur, thumb);
    else if (sensor_mode())
      switch_to(cur, 15);
  }
}
void on_playback_key(hmsg_code_t word, app_record* cur) {
  if (app_current_id() == 13 || busy(cur)) return;
  if (pref_get(P_SYSTEM_MODE) == 3)
    forward(word, cur);
  else
    switch_to(cur, static_cast<int>(status_get(S_THUMB_APP)));
}
void on_5b(hmsg_code_t, app_record* cur) {
  if (status_get(S_RECORDING) == 0) switch_to(cur, 12);
}
// Neither word has a row in DISPATCH, so the current application receives them. Those of
// on_av_toggle do have rows, and the handlers there change S_AV_OUT_FLAG.
void on_tv_toggle(hmsg_code_t, app_record*) {
  hmsg_post(status_get(S_TV_PLUGIN_FLAG) == 1 ? 0x0012000du : 0x0012000cu);
}
void on_av_toggle(hmsg_code_t, app_record*) { hmsg_post(status_get(S_AV_OUT_FLAG) == 1 ? 0x0012000fu : 0x0012000eu); }
void on_busy(hmsg_code_t, app_record*) { printk("busy now, don't handle user button"); }
void on_factory(hmsg_code_t, app_record* cur) {
  printk("HMSG_USER_FACTORY_MODE");
  if (app_current_id() == 16 && !busy(cur) && app_check_cal_version() == 0) switch_to(cur, 55);
}
// Takes the way through application 0, marked started and idle beforehand, so the test screen is
// entered from the root and not from whatever was running.
void root_to(int id) {
  app_table[0]->flags |= APP_STARTED | APP_IDLE;
  app_switch_to(0);
  app_switch_to(id);
}
void on_test_dv(hmsg_code_t, app_record*) {
  // The second word only clears the flag; it doesn't leave application 17.
  if (status_get(S_TEST_MODE)) {
    status_set(S_TEST_MODE, 0);
    return;
  }
  status_set(S_TEST_MODE, 1);
  root_to(17);
}
// The console's openers of the sound recorder and the video-input recorder (no key of this camera
// opens them).
void on_open_recorder(hmsg_code_t word, app_record* cur) {
  if (!busy(cur) && app_can_switch()) switch_to(cur, word == APP_HMSG_OPEN_AVIN_RECORDER ? 18 : 19);
}
void on_test_aaa(hmsg_code_t, app_record*) {
  if (sensor_mode() && app_can_switch()) root_to(38);
}
void on_test_dzscan(hmsg_code_t, app_record*) {
  if (sensor_mode()) root_to(43);
}
void on_ff04(hmsg_code_t, app_record*) { QMP_gobj_save_osd(); }
// Flips a status flag: any non-zero value becomes 0, and 0 becomes 1. A null busy_text means that
// the flag may change while the application is busy, as shutter profiling does.
void toggle(app_field f, const char* busy_text, const char* on_text, const char* off_text, app_record* cur) {
  if (busy_text && busy(cur)) {
    printk("%s", busy_text);
    return;
  }
  uint32_t v = status_get(f) ? 0 : 1;
  status_set(f, v);
  printk("%s", v ? on_text : off_text);
}
void on_stamp_logo(hmsg_code_t, app_record* cur) {
  toggle(S_STAMP_LOGO_ON, "System is busy, can't enable stamp logo.", "Stamp logo was enabled",
         "Stamp logo was disabled", cur);
}
void on_stamp_debug(hmsg_code_t, app_record* cur) {
  toggle(S_STAMP_DEBUG_ON, "System is busy, can't enable stamp debug message.", "Stamp debug message was enabled",
         "Stamp debug message was disabled", cur);
}
void on_profiling(hmsg_code_t, app_record* cur) {
  toggle(S_SHUTTER_PROFILING, nullptr, "Shutter profiling on.", "Shutter profiling off.", cur);
}
void on_ff0d(hmsg_code_t, app_record* cur) { switch_to(cur, 6); }
void on_orientation(hmsg_code_t, app_record*) { app_standin("app_lcd_orientation_update"); }
void on_yuv_input(hmsg_code_t word, app_record*) {
  bool set = word == 0x00120000u;
  status_set(S_YUV_INPUT_FLAG, set ? 1 : 0);
  printk(set ? "\n av set sys_status.pref->mic_status=%d ,sys_status.pref->mic_status1=%d\n"
             : "\n av clr sys_status.pref->mic_status=%d ,sys_status.pref->mic_status1=%d\n",
         static_cast<int>(pref_get(P_MIC_STATUS)), static_cast<int>(pref_get(P_MIC_STATUS1)));
}
bool shows_power_icon(int id) { return id == 16 || id == 17 || id == 20; }
void on_external_power(hmsg_code_t, app_record*) {
  pref_set(P_POWER_SOURCE, 1);
  if (shows_power_icon(app_current_id())) app_show_power_icon();
}
void on_battery_power(hmsg_code_t, app_record*) {
  pref_set(P_POWER_SOURCE, 2);
  if (shows_power_icon(app_current_id())) {
    app_show_battery_icon();
    app_timer_register(1, app_battery_timer_handler);
  }
}
// A recorder that is busy ignores the plug, and the flag stays as it was. Before the boot is done
// only the flag is set; afterwards the application handles the change first and then the panel
// goes dark.
void on_hdmi_plugged(hmsg_code_t word, app_record* cur) {
  if (app_current_id() == 16 && busy(cur)) return;
  status_set(S_HDMI_PLUGIN_FLAG, 1);
  printk("sys_status.hdmi_plugin_flag  is %d", 1);
  if (app_boot_done()) {
    forward(word, cur);
    app_lcd_backlight(0);
  }
}
void restore_panel() {
  app_standin("app_set_lcd_brightness");
  dly_tsk(100);
  app_lcd_backlight(1);
}
void on_hdmi_removed(hmsg_code_t word, app_record* cur) {
  // The flag must be cleared before restore_panel: app_lcd_backlight(1) leaves the light off while
  // an external display is flagged.
  status_set(S_HDMI_PLUGIN_FLAG, 0);
  forward(word, cur);
  restore_panel();
}
void on_tvout_high(hmsg_code_t word, app_record* cur) {
  status_set(S_AV_OUT_FLAG, 1);
  app_gpio_output(BOARD_LINE_ORIENTATION);
  app_gpio_write(BOARD_LINE_ORIENTATION, 1);
  app_lcd_backlight(0);
  forward(word, cur);
}
void on_tvout_low(hmsg_code_t word, app_record* cur) {
  status_set(S_AV_OUT_FLAG, 0);
  forward(word, cur);
  // The panel stays dark if HDMI is still connected when the analogue output goes away.
  if (!status_get(S_HDMI_PLUGIN_FLAG)) restore_panel();
}
void on_jack_in(hmsg_code_t word, app_record* cur) {
  status_set(S_AUDIO_JACK_FLAG, 1);
  forward(word, cur);
}
void on_jack_out(hmsg_code_t word, app_record* cur) {
  status_set(S_AUDIO_JACK_FLAG, 0);
  forward(word, cur);
}
void on_reboot(hmsg_code_t, app_record* cur) { switch_to(cur, 54); }
void on_loop_recycle(hmsg_code_t, app_record*) { app_loop_recycle(); }
void on_recorder_only(hmsg_code_t word, app_record* cur) {
  if (app_current_id() == 16) forward(word, cur);
}
void drop(hmsg_code_t, app_record*) {}

// Both ends of a row are included and the first match wins: 0x40050003 lies in 0x40050000 to
// 0x40050004 and runs on_firmware_found. A listed word reaches the application only if its action
// forwards it; a word without a row goes there directly.
constexpr app_dispatch_row DISPATCH[] = {
    {0x00010001u, 0x00010001u, on_card_inserted},
    {0x00010201u, 0x00010201u, on_card_inserted},
    {0x00010301u, 0x00010301u, on_card_inserted},
    {0x00010401u, 0x00010401u, on_card_inserted},
    {0x00010801u, 0x00010801u, on_card_inserted},
    {0x00010b01u, 0x00010b01u, on_card_inserted},
    {0x00010202u, 0x00010202u, on_card_ejected},
    {0x00010302u, 0x00010302u, on_card_ejected},
    {0x00010402u, 0x00010402u, on_card_ejected},
    {0x00010802u, 0x00010802u, on_card_ejected},
    {0x00010b02u, 0x00010b02u, on_card_ejected},
    {0xfffe0057u, 0xfffe0057u, on_power_off},
    {0x00010005u, 0x00010005u, on_card_ready},
    {0x40050000u, 0x40050004u, on_firmware_found},
    {0x4006000bu, 0x4006000bu, on_recovery_needed},
    {0x4006000eu, 0x4006000eu, on_4006000e},
    {0x40060012u, 0x40060012u, on_card_check_done},
    {0x00030001u, 0x00030001u, on_usb_connected},
    {0x00030000u, 0x00030000u, on_usb_removed},
    {0xfffe005au, 0xfffe005au, on_usb_removed},
    {0x000a0000u, 0x000a0006u, on_timer_tick},
    {0xfffe0002u, 0xfffe0003u, on_wake_key},
    {0xfffe000cu, 0xfffe000cu, on_wake_key},
    {0xfffe000eu, 0xfffe000eu, on_wake_key},
    {0xfffe0011u, 0xfffe0011u, on_wake_key},
    {0xfffe000fu, 0xfffe000fu, on_mode_key},
    {0xfffe000au, 0xfffe000au, on_power_key},
    {0xfffea00au, 0xfffea00au, on_power_key_release},
    {0xfffe0010u, 0xfffe0010u, on_menu_key},
    {0xfffe0027u, 0xfffe0027u, on_enter_mode},
    {0xfffe0035u, 0xfffe0035u, on_playback_key},
    {0xfffe005bu, 0xfffe005bu, on_5b},
    {0xfffe0091u, 0xfffe0091u, on_tv_toggle},
    {0xfffe0092u, 0xfffe0092u, on_av_toggle},
    {0xfffe9999u, 0xfffe9999u, on_busy},
    {0xfffebbbbu, 0xfffebbbbu, on_factory},
    {0xfffeff01u, 0xfffeff01u, on_test_dv},
    {0xfffeff02u, 0xfffeff02u, on_test_aaa},
    {0xfffeff03u, 0xfffeff03u, on_test_dzscan},
    {0xfffeff04u, 0xfffeff04u, on_ff04},
    {0xfffeff05u, 0xfffeff05u, on_stamp_logo},
    {0xfffeff06u, 0xfffeff06u, on_stamp_debug},
    {0xfffeff07u, 0xfffeff07u, on_profiling},
    {0xfffeff0du, 0xfffeff0du, on_ff0d},
    {APP_HMSG_OPEN_AVIN_RECORDER, APP_HMSG_OPEN_SOUND_RECORDER, on_open_recorder},
    {0x000e0001u, 0x000e0001u, on_orientation},
    {0x00120000u, 0x00120001u, on_yuv_input},
    {0x00120004u, 0x00120004u, on_external_power},
    {0x00120005u, 0x00120005u, on_battery_power},
    {0x0012000au, 0x0012000au, on_hdmi_plugged},
    {0x0012000bu, 0x0012000bu, on_hdmi_removed},
    {0x0012000eu, 0x0012000eu, on_tvout_high},
    {0x0012000fu, 0x0012000fu, on_tvout_low},
    {0x00120010u, 0x00120010u, on_jack_in},
    {0x00120011u, 0x00120011u, on_jack_out},
    {0x00120014u, 0x00120014u, on_jack_out},
    {0x00120018u, 0x00120018u, on_reboot},
    {0x4006ff02u, 0x4006ff02u, on_loop_recycle},
    {0x4006ff03u, 0x4006ff04u, on_recorder_only},
    {0x4006ff0fu, 0x4006ff0fu, drop},
};

// ---- Loop steps ----

constexpr hmsg_code_t NO_BEEP[] = {0xfffe0054u, 0xfffe0055u, 0xfffe0056u, 0xfffe0058u, 0xfffe0059u, 0xfffe000eu};

// Covers 0xfffe0000 to 0xfffe0045 and 0xfffe0091 to 0xfffe0093. The power-off word 0xfffe0057 lies
// outside, so it still works while keys are blocked.
bool is_key_press(hmsg_code_t word) {
  uint32_t k = word - 0xfffe0000u;
  return word >= 0xfffe0000u && (k < 70 || (k >= 0x91 && k <= 0x93));
}

// Beeps, applies the key block and restarts the idle counts. The word is taken by reference
// because a blocked key is replaced: app_handle_word then dispatches HMSG_BUSY, and on_busy prints
// a line instead of the key's action.
void user_command_step(hmsg_code_t& word) {
  if ((word & 0xfffff000u) == 0xfffe0000u && pref_get(P_BEEP_OFF) != 1) {
    bool quiet = false;
    for (hmsg_code_t q : NO_BEEP) quiet = quiet || q == word;
    if (!quiet) app_beep(2);
  }
  if (is_key_press(word) && app_loop_state.keys_blocked == 1) {
    word = HMSG_BUSY;
    remove_idle_callbacks();
  } else if (word != 0xfffe003fu && word != 0xfffe0040u) {
    remove_idle_callbacks();
  }
}

void turn_start_steps() {
  // The night-mode step of the OSD texts comes with them.
  app_led_light_auto();
}

// The order matters: the video mode table is built before its entry 2 is stored as the input mode,
// the settings are loaded before volume and delays are read from them, and timers and application
// table are set up before application 1 is entered.
void boot_up() {
  app_build_video_mode_table();
  app_standin("app_sensor_setup");
  app_pref_load();
  app_pref_init();
  app_set_core_flags();
  // The input's supported lists follow the core clock just read (the digital zoom is marked usable).
  app_input_init();
  app_card_start();
  app_read_display_options();
  app_dzoom_read_limit();
  status_set(S_USB_POWER, app_usb_bus_power());
  status_set(S_HDMI_PLUGIN_FLAG, static_cast<uint32_t>(jack_detect(4)));
  status_set(S_VIN_MODE, app_video_mode_table[2]);
  status_set(S_LCD_ON, 1);
  if (bp_exists("lcd", "off")) {
    status_set(S_LCD_DISABLED, 0xff);
    status_set(S_LCD_ON, 0);
  }
  app_set_volume(static_cast<int>(pref_get(P_VOLUME)));
  app_setup_graphics();
  app_gui_start();
  app_choose_thumb_app();
  // The calibration blocks reach the image pipeline before its first preview.
  cal_startup_load();
  // The 3A runs from the first preview (the image pipeline's 3A parameters enable it); the boot line's
  // "aaa=off" holds it off from the start, for a tuning or a test that needs the sensor's own exposure:
  // what the firmware switches on later (a calibration's 3A, the digital zoom's recovery) stays off
  // until the console's "t aaa ae|awb|af on" asks for it.
  if (bp_exists("aaa", "off")) {
    static const uint8_t NONE[8] = {};
    app_device().image(0xB6000857u, reinterpret_cast<uintptr_t>(NONE), 0);
    aaa_hold_off();
  }
  app_timer_init();
  app_gpio_output(BOARD_LINE_BACKLIGHT);
  app_table_reset();
  // The car recorder is the camera's; the boot line's "app16=disable" leaves a stand-in in its place
  // (the console's `t rec` shares the recorder with it either way).
  if (!bp_exists("app16", "disable")) app_use_car_recorder();
  app_gui_remote_start();
  app_switch_to(1);
  // Each unit of P_POWER_ON_DELAY is ten waits of 1000 ms, so 3 holds the start for 30 seconds.
  // The message loop isn't running yet; words posted meanwhile wait in the queue.
  if (status_get(S_USB_POWER) == 1)
    for (uint32_t s = 0; s < pref_get(P_POWER_ON_DELAY) * 10; s++) dly_tsk(1000);
  app_standin("app_rec_periodic_start");
  gps_init();
}

void init_platform() {
  app_apply_record_settings();
  app_check_clock();
  app_device().recorder(APP_REC_INDEX_SETUP, nullptr, 0);
  app_standin("the player's thumbnails and pictures");
  pref_set(P_06, 0);
  pref_set(P_FILE_NUMBER, 1);
  app_setup_file_system();
  app_button_setup();
  app_standin("the recorder's post-configuration and the display layer");
}

}   // namespace

// ---- Timer callbacks ----

void app_auto_power_off_handler(int why) {
  // Called on timer 0's ticks and, with APP_TIMER_REMOVED, when it is taken off. app_handle_word
  // keeps it registered while the application isn't busy.
  if (why == APP_TIMER_REMOVED) {
    reload_auto_off();
    return;
  }
  // These holds freeze the countdown and don't reload it: it resumes where it stopped.
  if (pref_get(P_MOTION_DETECT) || status_get(S_IDLE_TIMER_HOLD) || pref_get(P_AUTO_OFF_HOLD)) return;
  // A recording is not idleness, whoever started it (an application, or `t rec` at the console): the
  // camera must not cut its clip, and the minutes start again from its end.
  if (recording()) {
    reload_auto_off();
    return;
  }
  int32_t* count = nullptr;
  switch (pref_get(P_AUTO_POWER_OFF)) {
    case 1: count = &app_idle_counters.auto_off_1; break;
    case 2: count = &app_idle_counters.auto_off_3; break;
    case 3: count = &app_idle_counters.auto_off_5; break;
    default: return;
  }
  // The count reaches 0 on its last tick: setting 1 starts at 6 and powers off on the sixth. A
  // setting outside 1 to 3 has returned above, so it never does.
  if (--*count > 0) return;
  reload_auto_off();
  app_current()->switch_to(12);
}

void app_lcd_auto_off_handler(int why) {
  if (why == APP_TIMER_REMOVED) {
    reload_lcd_off();
    return;
  }
  // Only application 16 lets its panel go dark by itself; elsewhere the count stands still.
  if (app_current_id() != 16) return;
  int32_t* count = nullptr;
  switch (pref_get(P_LCD_AUTO_OFF)) {
    case 1: count = &app_idle_counters.lcd_off_30s; break;
    case 2: count = &app_idle_counters.lcd_off_1m; break;
    case 3: count = &app_idle_counters.lcd_off_3m; break;
    default: return;
  }
  if (--*count > 0) return;
  reload_lcd_off();
  app_lcd_backlight(0);
  // Set here and not in app_lcd_backlight(0), because a panel darkened for an external display
  // must not make the keys act as wake keys. app_lcd_backlight(1) clears it.
  app_loop_state.lcd_off = 1;
}

void app_power_key_hold_handler(int why) {
  if (why == APP_TIMER_REMOVED || app_loop_state.power_key_hold_off) return;
  uint32_t ticks = status_get(S_POWER_KEY_TICKS) + 1;
  status_set(S_POWER_KEY_TICKS, ticks);
  // Acts on exactly the second tick, so one hold posts one power-off. The count is left at 2 for
  // the release handler to recognise.
  if (ticks != 2) return;
  app_timer_unregister(1, app_power_key_hold_handler);
  // Clears the marks that hold the application in place before the power-off word is posted,
  // unless the input's submode is 1.
  if (status_get(S_VIN_SUBMODE) != 1) app_current()->flags &= ~(APP_LOCKED | APP_BUSY);
  hmsg_post(HMSG_POWER_OFF);
}

// Suspends the three idle callbacks, or registers them again. A busy application keeps them off
// even when suspend is 0.
void app_idle_timers_enable(int suspend) {
  if (suspend == 1 || busy(app_current())) {
    remove_idle_callbacks();
    return;
  }
  app_timer_register(0, app_auto_power_off_handler);
  app_timer_register(0, app_lcd_auto_off_handler);
  app_timer_register(0, app_idle_key_handler);
}

// Runs in the card-check task. The result is stored before the word is posted, since the loop
// reads it as soon as that word arrives.
void app_card_check_task(int slot) {
  app_loop_state.card_check_result = app_check_card(slot);
  hmsg_post(0x40060012u);
}

const app_dispatch_row* app_dispatch_rows(int* count) {
  *count = static_cast<int>(sizeof DISPATCH / sizeof DISPATCH[0]);
  return DISPATCH;
}

// cur is the application that was current when the word arrived; an action that switches leaves it
// pointing at the old record.
void app_dispatch(hmsg_code_t word, app_record* cur) {
  for (const app_dispatch_row& r : DISPATCH)
    if (word >= r.from && word <= r.to) {
      r.action(word, cur);
      return;
    }
  forward(word, cur);
}

// One turn of the loop for one word: idle callbacks, key rules, the automatic recording start,
// profiling, then the takers in turn. The callbacks are registered with each message, so
// registering one again must stay harmless.
void app_handle_word(hmsg_code_t word) {
  app_record* cur = app_current();
  // A busy application must not be powered off or sent an idle key, so those two callbacks come
  // off; the panel's auto-off stays registered either way.
  if (busy(cur)) {
    app_timer_unregister(0, app_auto_power_off_handler);
    app_timer_unregister(0, app_idle_key_handler);
  } else {
    app_timer_register(0, app_auto_power_off_handler);
    app_timer_register(0, app_idle_key_handler);
  }
  app_timer_register(0, app_lcd_auto_off_handler);
  // Stored before the key rules, so it keeps the key as received even when a block turns the word
  // into HMSG_BUSY.
  status_set(S_LAST_MESSAGE, word);
  if ((word >> 16) == 0xfffeu) user_command_step(word);
  // One-shot start of loop recording: the request is cleared before HMSG_RECORD is posted, so
  // later messages don't start it again. The free-space watch goes on timer 5 first, and a
  // P_LOOP_SEGMENT of 0 leaves the request standing.
  if (pref_get(P_LOOP_SEGMENT) && app_can_switch() == 1 && status_get(S_AUTO_RECORD_REQUEST) == 1 &&
      app_current_id() == 16) {
    status_set(S_AUTO_RECORD_REQUEST, 0);
    app_timer_register(5, app_loop_space_watch_handler);
    hmsg_post(HMSG_RECORD);
  }
  if (status_get(S_SHUTTER_PROFILING) == 1) profile_step(word);
  // The calibration sees the word first, then the GUI; the table and the application get it only
  // if neither has taken it.
  if (!cal_ff_key(word) && !app_gui_key(word)) app_dispatch(word, cur);
  app_device().reset_layout();
}

// Only posts a word, so the display change itself is handled in the loop's task. Any value but 1
// counts as a removal.
void app_hdmi_hotplug_cb(int connected) { hmsg_post(connected == 1 ? 0x0012000au : 0x0012000bu); }

void app_main() {
  app_log_timed("@@@@@@@@@@@@@@@  dravoApp start to init ");
  // The update key is looked at before any set-up, so a start from the card doesn't depend on
  // settings or drivers of the normal boot.
  if (adc_update_key_held()) app_boot_from_card();
  printk_rtos_mesg_on();
  boot_up();
  app_log_timed("@@@@@@@@@@@@@@@@@@@@  dravoApp boot DSP ");
  QMP_gobj_reset_layout();
  hdmi_add_hotplug_cb(0, app_hdmi_hotplug_cb);
  mw_dsp_boot_mode(0);
  init_platform();
  app_tcmd_register();
  app_gpio_monitor_init();
  app_log_timed("@@@@@@@@@@@@@@@  dravoApp start to handle messages ");
  app_card_slot_setup();
  memset(g_stamps, 0, sizeof g_stamps);
  // Looks at the setting once, at the start, and registers the motion callback on timer 4 if it is
  // on.
  if (pref_get(P_MOTION_DETECT)) app_timer_register(4, app_motion_timer_handler);
  app_timer_register(3, app_debug_page_key_handler);
  app_loop_state.lcd_off = 0;
  for (;;) {
    turn_start_steps();
    hmsg_code_t word = 0;
    // A failed receive handles nothing; the loop goes round through turn_start_steps and waits
    // again.
    if (hmsg_rcv(&word) != E_OK) continue;
    app_handle_word(word);
  }
}

// ---- Services ----

void app_beep(int id) {
  if (pref_get(P_BEEP_OFF)) return;
  // In application 16 the beep is dropped while app_find_busy() reports a busy application.
  if (app_current_id() == 16 && app_find_busy()) return;
  app_play_beep(static_cast<uint32_t>(id));
}

void app_log_timed(const char* text) { printk("%s --- %d", text, static_cast<int>(app_now_ms())); }

// Switches the panel's light and writes the line only when its level has to change. Off doesn't
// touch lcd_off; on clears it.
void app_lcd_backlight(int on) {
  app_gpio_output(BOARD_LINE_BACKLIGHT);
  uint16_t level = app_gpio_read(BOARD_LINE_BACKLIGHT);
  if (on) {
    // Cleared before the external-display test: even when the panel stays dark for HDMI or TV, the
    // next key must act normally and not be spent on waking it.
    app_loop_state.lcd_off = 0;
    // Until the boot is done the external-display flags don't count, and the panel is lit
    // regardless.
    if (app_boot_done() &&
        (status_get(S_HDMI_PLUGIN_FLAG) || status_get(S_TV_PLUGIN_FLAG) || status_get(S_AV_OUT_FLAG)))
      return;
    if (level == 0) app_gpio_write(BOARD_LINE_BACKLIGHT, 1);
    return;
  }
  if (level != 0) app_gpio_write(BOARD_LINE_BACKLIGHT, 0);
}
