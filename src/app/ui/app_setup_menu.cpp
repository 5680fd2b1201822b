// The setup menu's items: each get reads its preference (some adjust what they read), each set stores
// a chosen value and applies it (the timers it adds or removes, the image settings, the output's TV
// system, the format, the reset, the active slot's power-off).
#include "app_setup_menu.h"

#include <cstdio>

#include "src/app/app.h"
#include "src/app/app_card.h"
#include "src/app/app_pref.h"
#include "src/app/app_services.h"
#include "src/app/app_standins.h"
#include "src/app/car/car_gps.h"
#include "src/app/ui/app_dialog.h"
#include "src/app/ui/app_gui.h"
#include "src/app/ui/app_osd_text.h"
#include "src/app/ui/app_util.h"
#include "src/app/ui/app_vmode.h"
#include "src/drivers/soc/calendar.h"
#include "src/storage/scardmgr.h"
#include "src/system/hmsg.h"
#include "src/system/printk.h"

namespace {

constexpr uint32_t HMSG_POWER_OFF = 0xfffe0057u, MSG_TV_TYPE = 0xf0030500u;
constexpr uint32_t SET_LANGUAGE = 0xB5000009u, BIND = 0xB5000010u, EV_COMMAND = 0xB6000861u;
constexpr uint32_t OBJ_WAIT_TEXT = 323, STR_PROCESSING = 330, STR_ON = 467, STR_OFF = 780, STR_OK = 308;
constexpr uint32_t UPDATE = 0xB5000019u;
// While a stamp dialog is open both bits are set on the desktop's record, 0x100 in its state and
// 0x40 in its flags; set_stamp sets them together and stamp_dialog_done clears them together.
constexpr uint32_t DESKTOP_KEYS_TO_DIALOG = 0x100, DESKTOP_DIALOG_FLAG = 0x40;
constexpr uint64_t INTERNAL_DRIVE_MIN = 0x2000000;   // 32 MiB
// Each field is a byte offset and a width in the preferences. P_LAST_IDS covers twelve bytes, 0x68
// to 0x73, which set_format clears one at a time.
constexpr app_field P_MOTION_STATE{0xef, 4}, P_STAMP_OFF_DATE{0xd7, 1}, P_STAMP_OFF_SPEED{0xd8, 1},
    P_STAMP_OFF_LOGO{0xd9, 1}, P_STAMP_OFF_NUMBER{0xda, 1}, P_LAST_IDS{0x68, 12};
constexpr const char* FIRMWARE_TEXT = "FIRMWARE: VER.20100101";

// The status value is cut to its low byte and sign-extended, so a stored 0xff reads as -1. The
// tests for "<= 1" therefore take a negative slot the same way as slots 0 and 1.
int32_t active_slot() { return int32_t(int8_t(status_get(S_ACTIVE_SLOT))); }
int stored(app_field f, int* v) {
  *v = int(pref_get(f));
  return 0;
}
// The sets that store only when the value changed, and those that store whatever comes.
bool changed(app_field f, int v) { return pref_get(f) != uint32_t(v); }

// ---- 0 resolution ----
int get_resolution(int* v) {
  // Reading can write: a stored 0 is replaced by 9 in the preferences. With video system 1, a
  // stored 9 or 6 is reported as 31, a value V_RESOLUTION does not hold, while the preference
  // itself stays as it was.
  uint32_t r = pref_get(P_VIDEO_RESOLUTION);
  if (r == 0) {
    r = 9;
    pref_set(P_VIDEO_RESOLUTION, r);
  }
  // Under 50 Hz the 30-frame modes are not offered: no entry is current.
  *v = pref_get(P_VIDEO_SYSTEM) == 1 && (r == 9 || r == 6) ? 31 : int(r);
  return 0;
}
int set_resolution(void*, int v) {
  uint32_t old = pref_get(P_VIDEO_RESOLUTION);
  // The comparison is with the stored value, not with what get_resolution showed. With 9 stored
  // and 31 reported, choosing 9 changes nothing and returns here.
  if (uint32_t(v) == old) return 0;
  pref_set(P_VIDEO_RESOLUTION, uint32_t(v));
  // In this case the new resolution is already in the preferences, but nothing is applied: the old
  // value goes into S_RESOLUTION_CHANGE_REQUEST and the sensor, zoom and display steps below are
  // skipped.
  if (app_find_busy() && pref_get(P_SYSTEM_MODE) == 1) {
    status_set(S_RESOLUTION_CHANGE_REQUEST, old);
    return 0;
  }
  app_sensor_update_mode();
  app_check_dzoom_stop();
  app_standin("app_vout_switch_resolution");
  app_standin("app_vout_set_when_ready (1)");
  app_standin("display command 9 (2)");
  app_standin("app_vout_refresh (1)");
  app_rc_qmode_selector();
  app_standin("the OSD's resolution label");
  app_refresh_remaining_time();
  return 0;
}

// ---- 1 quality ----
int get_quality(int* v) { return stored(P_RC_QMODE, v); }
// A new quality is stored and applied only while P_RC_SELECT is 0; otherwise the choice is
// dropped. The remaining time is refreshed in either case.
int set_quality(void*, int v) {
  if (changed(P_RC_QMODE, v) && pref_get(P_RC_SELECT) == 0) {
    pref_set(P_RC_QMODE, uint32_t(v));
    app_rc_qmode_selector();
  }
  app_refresh_remaining_time();
  return 0;
}

// ---- 2 record overwrite, 3 motion detection ----
int get_overwrite(int* v) { return stored(P_LOOP_SEGMENT, v); }
// There is no test for a changed value, so choosing the same entry again registers or unregisters
// the handlers again.
int set_overwrite(void*, int v) {
  pref_set(P_LOOP_SEGMENT, uint32_t(v));
  if (v == 0) {
    app_timer_unregister(1, app_loop_space_watch_handler);
    return 0;
  }
  // Turning overwrite on turns motion detection off, both its preference and its handler on timer
  // 4, so set_motion's work has to be undone here in full. Turning overwrite off leaves motion
  // detection alone.
  pref_set(P_MOTION_DETECT, 0);
  app_timer_register(1, app_loop_space_watch_handler);
  app_timer_unregister(4, app_motion_timer_handler);
  return 0;
}
int get_motion(int* v) { return stored(P_MOTION_DETECT, v); }
int set_motion(void*, int v) {
  pref_set(P_MOTION_DETECT, uint32_t(v));
  if (v) {
    // The motion state is zeroed before the handler is registered, so its first tick does not
    // start from what an earlier run left behind.
    pref_set(P_MOTION_STATE, 0);
    app_timer_register(4, app_motion_timer_handler);
  } else {
    app_timer_unregister(4, app_motion_timer_handler);
  }
  return 0;
}

// ---- Stored only ----
template <const app_field& F>
int get_plain(int* v) {
  return stored(F, v);
}
template <const app_field& F>
int set_plain(void*, int v) {
  pref_set(F, uint32_t(v));
  return 0;
}
// Like set_plain, but choosing the value already stored causes no write to the preferences.
template <const app_field& F>
int set_when_changed(void*, int v) {
  if (changed(F, v)) pref_set(F, uint32_t(v));
  return 0;
}
// Leaves the caller's value untouched, so a caller must not expect a result from it. It serves the
// items whose kind has its own editor instead of a value list.
int nothing_get(int*) { return 0; }
int nothing_set(void*, int) { return 0; }

// ---- 8 language ----
int set_language(void*, int v) {
  pref_set(P_LANGUAGE, uint32_t(v));
  app_device().graphics(SET_LANGUAGE, uintptr_t(v), 0);
  return 0;
}

// ---- 9 the stamps' ON/OFF dialog ----
const app_field* g_stamp_flag = &P_STAMP_OFF_DATE;
// Shared by both buttons and by setup_stamp_dialog_close. It gives back the two desktop bits only;
// the dialog itself is closed elsewhere.
void stamp_dialog_done() {
  app_table[SETUP_DESKTOP_APP]->flags &= ~DESKTOP_DIALOG_FLAG;
  app_table[SETUP_DESKTOP_APP]->state &= ~DESKTOP_KEYS_TO_DIALOG;
}
// The preferences hold "off" flags, so ON stores 0 and OFF stores 1. The button gets no argument
// and works on the field g_stamp_flag points to, which set_stamp must have chosen first.
int stamp_on() {
  pref_set(*g_stamp_flag, 0);
  stamp_dialog_done();
  return 0;
}
int stamp_off() {
  pref_set(*g_stamp_flag, 1);
  stamp_dialog_done();
  return 0;
}
app_dialog_item g_stamp_on{STR_ON, stamp_on}, g_stamp_off{STR_OFF, stamp_off};
// The spacer takes the middle place, so the two buttons sit at positions 0 (ON) and 2 (OFF);
// set_stamp uses these numbers for the starting position.
app_dialog g_stamp_dialog{2, 0, 2, 0, 0, {&g_stamp_on, &app_dialog_spacer, &g_stamp_off}};
// The list names four stamps, not states, so there is no current value to report and the first
// entry is given.
int get_stamp(int* v) {
  *v = 0;
  return 0;
}
// The value picks a stamp, and nothing is stored until a button of the dialog is pressed.
int set_stamp(void*, int v) {
  struct stamp {
    uint32_t title;
    const app_field* off;
  };
  // The rows must stay in the order of V_STAMP, because the chosen value is the index: value 2 is
  // title 654 in both and leads to P_STAMP_OFF_SPEED.
  static const stamp STAMPS[4] = {
      {128, &P_STAMP_OFF_DATE}, {656, &P_STAMP_OFF_LOGO}, {654, &P_STAMP_OFF_SPEED}, {655, &P_STAMP_OFF_NUMBER}};
  // A value outside 0 to 3 falls back to the first stamp, so the table is not read past its end.
  const stamp& s = STAMPS[v >= 0 && v < 4 ? v : 0];
  app_dialog_set_menu_style(1);
  app_table[SETUP_DESKTOP_APP]->flags |= DESKTOP_DIALOG_FLAG;
  app_table[SETUP_DESKTOP_APP]->state |= DESKTOP_KEYS_TO_DIALOG;
  g_stamp_flag = s.off;
  // The dialog opens on the present state: an "off" flag that is set gives position 2, the OFF
  // button, and a clear one gives 0. The whole record is assigned again so that the title and
  // position of the last stamp do not remain.
  uint32_t position = pref_get(*s.off) != 0 ? 2 : 0;
  g_stamp_dialog = {2, s.title, 2, position, position, {&g_stamp_on, &app_dialog_spacer, &g_stamp_off}};
  app_dialog_open(&g_stamp_dialog);
  printk("setup_stamp_selection_on_set_bn param1=%d", v);
  return 0;
}

// ---- 10 time ----
int get_time(int* v) { return app_device().get_time(reinterpret_cast<calendar_time*>(v)); }
// The editor's calendar record comes as the context: a pointer does not fit the int value on every
// build.
int set_time(void* context, int) {
  return context ? app_device().set_time(static_cast<const calendar_time*>(context)) : -1;
}

// ---- 11 TV type ----
int get_tv_type(int* v) { return stored(P_TV_TYPE, v); }
int set_tv_type(void*, int v) {
  if (!changed(P_TV_TYPE, v)) return 0;
  // Values other than 0 and 1 are not stored. The status below is therefore copied from the
  // preference and not from v, so the two agree even then.
  if (v == 0 || v == 1) pref_set(P_TV_TYPE, uint32_t(v));
  status_set(S_TV_TYPE, pref_get(P_TV_TYPE));
  app_vout_select_tv_system();
  app_standin("the exposure options");
  printk("message=%x", MSG_TV_TYPE);
  int parent = app_table[SETUP_DESKTOP_APP]->parent;
  // The parent is called directly, so it has handled the message before this returns. The test
  // keeps the index inside app_table, takes 0 as no parent, and stops the desktop from sending the
  // message to itself.
  if (parent > 0 && parent < APP_COUNT && parent != SETUP_DESKTOP_APP) app_table[parent]->on_message(MSG_TV_TYPE);
  return 0;
}

// ---- 12 auto power off ----
int get_auto_power_off(int* v) { return stored(P_AUTO_POWER_OFF, v); }
int set_auto_power_off(void*, int v) {
  pref_set(P_AUTO_POWER_OFF, uint32_t(v));
  // The hold flag is the inverse of the choice: 0 (off) sets it to 1, and any delay, such as 2,
  // clears it.
  pref_set(P_AUTO_OFF_HOLD, v == 0 ? 1 : 0);
  return 0;
}

// ---- 13 format ----
// The format's wait box: "PROCESSING..." with its dots stepped on timer 4 until the format's end.
app_dialog_item g_wait_button{STR_OK, nullptr};
app_wait_box g_format_wait{STR_PROCESSING, 9, 0, 0, 0, {&g_wait_button, nullptr, nullptr}};
bool g_format_waiting;
// The handler is called with a reason, and only a real tick moves the dots; the redraw follows the
// step so that the new dots are shown.
void format_wait_tick(int why) {
  if (why != APP_TIMER_TICK) return;
  app_wait_box_step(&g_format_wait);
  app_device().graphics(UPDATE, 0, 0);
}
int get_format(int* v) {
  *v = 0;
  return 0;
}
// Only value 1 formats; 0, the value get_format reports, does nothing. The wait box opened here
// stays open on return, and setup_format_wait(false) has to close it.
int set_format(void*, int v) {
  if (v != 1) return 0;
  scardmgr_status internal{};
  bool status = app_device().card_status(0, &internal) == 0;
  // Widening before the multiplication keeps large drives right: 0x800000 sectors of 512 bytes are
  // 0x100000000, which does not fit 32 bits. A failed status query counts as capacity 0.
  uint64_t capacity = status ? uint64_t(internal.total_sectors) * internal.sector_size : 0;
  // Without a card the internal drive must hold at least the minimum: 65536 sectors of 512 bytes
  // just pass, 65535 do not. A refusal returns 0, like the choice not to format.
  if (!app_loop_state.card_inserted && capacity < INTERNAL_DRIVE_MIN) return 0;
  int r = active_slot() <= 1 ? app_format_internal_drive() : app_format_active_drive();
  // A format that could not start leaves before the keys are blocked and the wait box is opened,
  // so nothing has to be undone.
  if (r < 0) {
    printk("show failed gui");
    return -1;
  }
  app_device().graphics(BIND, OBJ_WAIT_TEXT, STR_PROCESSING);
  app_loop_state.keys_blocked = 1;
  setup_format_wait(true);
  if (pref_get(P_FILE_NUMBER) == 1) {
    // A one-byte field is built for each offset, so all twelve bytes are zeroed whatever the kinds
    // of file they belong to. This happens only when P_FILE_NUMBER is 1.
    for (uint16_t k = 0; k < P_LAST_IDS.width; k++) pref_set({uint16_t(P_LAST_IDS.offset + k), 1}, 0);
    app_standin("QMP_dmf_set_cur_id of kinds 2, 0 and 1 to 0");
  }
  app_standin("the loop-recording check on timer 1");
  // The free-space watcher goes on timer 5 here (on 1 in the overwrite item): each keeps its own.
  app_timer_register(5, app_loop_space_watch_handler);
  if (pref_get(P_MOTION_DETECT)) app_timer_register(4, app_motion_timer_handler);
  if (app_device().usb_host_configured()) app_timer_register(1, app_charge_indicator_handler);
  app_standin("the GPS track logger on timer 1");
  return 0;
}

// ---- 16 auto LCD off, 17 night mode (stored when changed) ----
// ---- 19 default setting ----
int get_defaults(int* v) { return stored(P_RESET_REQUEST, v); }
int set_defaults(void*, int v) {
  if (v != 1) return 0;
  // The request is set before the save so that the saved preferences carry it; the power-off is
  // posted last, after both preference calls.
  pref_set(P_RESET_REQUEST, 1);
  app_pref_save();
  app_pref_car_defaults();
  hmsg_post(HMSG_POWER_OFF);
  return 0;
}

// ---- 20 flicker ----
int get_flicker(int* v) {
  // Reading has an effect here: the saved value is copied over P_FLICKER, so a differing working
  // value is lost when the item is read.
  pref_set(P_FLICKER, pref_get(P_FLICKER_SAVED));
  return stored(P_FLICKER_SAVED, v);
}
// Both copies are written before the two apply calls, so those calls and the next get_flicker see
// the same value.
int set_flicker(void*, int v) {
  if (!changed(P_FLICKER_SAVED, v)) return 0;
  pref_set(P_FLICKER_SAVED, uint32_t(v));
  pref_set(P_FLICKER, uint32_t(v));
  app_apply_ae_options();
  app_apply_flicker();
  return 0;
}

// ---- 22 time zone ----
int set_gmt(void*, int) {
  // The chosen value is ignored. The flag set by the time-zone editor decides, and it is cleared
  // here, so one edit resets gps_fix.clock_set once.
  if (setup_menu_gmt_edited) {
    setup_menu_gmt_edited = 0;
    gps_fix.clock_set = 0;
  }
  return 0;
}

// ---- 23 contrast, 24 sharpness, 25 white balance ----
int set_contrast(void*, int v) {
  // An unchanged value returns 0 without applying anything; a changed one returns the answer of
  // the apply call. Sharpness and white balance follow the same pattern.
  if (!changed(P_CONTRAST, v)) return 0;
  pref_set(P_CONTRAST, uint32_t(v));
  return app_apply_contrast();
}
int set_sharpness(void*, int v) {
  if (!changed(P_SHARPNESS, v)) return 0;
  pref_set(P_SHARPNESS, uint32_t(v));
  return app_apply_sharpness();
}
int set_white_balance(void*, int v) {
  if (!changed(P_WHITE_BALANCE, v)) return 0;
  pref_set(P_WHITE_BALANCE, uint32_t(v));
  printk("sys_status.pref->white_balance=%d", v);
  return app_apply_white_balance();
}

// ---- 26 exposure bias, in sixteenths of a stop ----
int get_ev(int* v) {
  *v = int(int16_t(pref_get(P_AE_BIAS)));
  printk("sys_status.pref->ae_bias=%d", *v);
  return 0;
}
// The preference holds the list index, 0 to 12, and not the bias itself. Index 6 is no bias, index
// 3 gives -16, one stop down, and index 12 gives 32, two stops up.
int set_ev(void*, int v) {
  static constexpr int8_t SIXTEENTHS[13] = {-32, -27, -21, -16, -11, -5, 0, 5, 11, 16, 21, 27, 32};
  // The range is checked before anything is stored, because v also indexes the table below.
  if (int(int16_t(pref_get(P_AE_BIAS))) == v || v < 0 || v > 12) return 0;
  pref_set(P_AE_BIAS, uint32_t(uint16_t(int16_t(v))));
  printk("sys_status.pref->ae_bias=%d", v);
  // The cast through intptr_t keeps the sign, so -16 reaches the device as a sign-extended word
  // and not as 240.
  app_device().image(EV_COMMAND, uintptr_t(intptr_t(SIXTEENTHS[v])), 0);
  return 0;
}

// ---- 27 G-sensor, 30 active slot: without a card (slot 0 or 1) they read OFF and NAND FLASH ----
int get_gsensor(int* v) {
  // Reading the item in slot 0 or 1 also writes 0 to the preference, so an earlier sensitivity
  // does not come back when a card is active again.
  if (active_slot() <= 1) {
    pref_set(P_GSENSOR_TRIGGER, 0);
    *v = 0;
    return 0;
  }
  return stored(P_GSENSOR_TRIGGER, v);
}
int set_gsensor(void*, int v) {
  if (!changed(P_GSENSOR_TRIGGER, v)) return 0;
  pref_set(P_GSENSOR_TRIGGER, active_slot() <= 1 ? 0 : uint32_t(v));
  // Prints what was stored, which is 0 and not v when the active slot is 0 or 1.
  printk("sys_status.pref->Gsensor_trigger_val=%d", int(pref_get(P_GSENSOR_TRIGGER)));
  return 0;
}
int get_active_slot(int* v) {
  *v = active_slot() <= 1 ? 1 : int(pref_get(P_ACTIVE_SLOT_SETUP));
  return 0;
}
int set_active_slot(void*, int v) {
  // Choosing the slot already set returns here, so it causes neither a save nor a power-off.
  if (!changed(P_ACTIVE_SLOT_SETUP, v)) return 0;
  pref_set(P_ACTIVE_SLOT_SETUP, active_slot() <= 0 ? 1 : uint32_t(v));
  // Saved at once as the default image (without a pending reset), then the camera powers off.
  app_gui_save_defaults();
  hmsg_post(HMSG_POWER_OFF);
  return 0;
}

// ---- 28 LCD brightness ----
int set_brightness(void*, int v) {
  if (!changed(P_LCD_BRIGHTNESS, v)) return 0;
  pref_set(P_LCD_BRIGHTNESS, uint32_t(v));
  app_standin("the panel's brightness registers");
  printk("sys_status.pref->lcd_brightness_val=%d", v);
  return 0;
}

// ---- 31 firmware version ----
int get_firmware(int* v) {
  char16_t wide[32];
  app_str_to_wstr(wide, 32, FIRMWARE_TEXT);
  app_device().set_string(pref_get(P_LANGUAGE), SETUP_STR_FIRMWARE, wide);
  *v = 0;
  return 0;
}

// These are named objects because get_plain and set_plain take their field by reference as a
// template argument, which needs an object with static storage. P_LCD_OFF_ is two bytes wide, the
// rest one.
constexpr app_field P_POWER_ON_RECORD_{0xb1, 1}, P_POWER_OFF_DELAY_{0xb2, 1}, P_POWER_ON_DELAY_{0xb0, 1},
    P_MIC_{0xb4, 1}, P_BEEP_{0xa0, 1}, P_LCD_OFF_{0xa9, 2}, P_NIGHT_{0xaf, 1}, P_GPS_TIME_{0xdb, 1},
    P_STAMP_COLOUR_{0xe6, 1}, P_LANGUAGE_{0x04, 1}, P_CONTRAST_{0x45, 1}, P_SHARPNESS_{0x46, 1},
    P_WHITE_BALANCE_{0x43, 1}, P_BRIGHTNESS_{0xe0, 1};

// The items in menu order; value pairs {value, string of its text}.
constexpr setup_menu_value V_RESOLUTION[] = {{2, 449}, {6, 450}, {9, 451}, {13, 452}, {14, 453}};
constexpr setup_menu_value V_QUALITY[] = {{0, 455}, {1, 456}, {2, 457}};
// The first number is the value stored, not the row: 3 is absent, so the fourth row stores 4. Code
// that needs the row must search for the value.
constexpr setup_menu_value V_OVERWRITE[] = {{0, 42},  {1, 459}, {2, 460}, {4, 461},
                                            {5, 462}, {6, 463}, {7, 464}, {8, 465}};
constexpr setup_menu_value V_MOTION[] = {{0, 780}, {1, 467}};
constexpr setup_menu_value V_POWER_ON_RECORD[] = {{0, 780}, {1, 467}};
constexpr setup_menu_value V_POWER_OFF_DELAY[] = {{0, 780}, {1, 470}, {2, 471}, {3, 472}};
constexpr setup_menu_value V_POWER_ON_DELAY[] = {{0, 780}, {1, 470}, {2, 471}, {3, 472}};
// Inverted against the other switches: 0 is ON (467) and 1 is OFF (780). V_BEEP is laid out the
// same way.
constexpr setup_menu_value V_MIC[] = {{0, 467}, {1, 780}};
constexpr setup_menu_value V_LANGUAGE[] = {{0, 3}, {1, 4}, {2, 5}, {3, 6}, {4, 7}, {7, 10}};
constexpr setup_menu_value V_STAMP[] = {{0, 128}, {1, 656}, {2, 654}, {3, 655}};
constexpr setup_menu_value V_TV_TYPE[] = {{0, 477}, {1, 478}};
constexpr setup_menu_value V_AUTO_POWER_OFF[] = {{0, 780}, {1, 459}, {2, 480}, {3, 461}};
constexpr setup_menu_value V_FORMAT[] = {{0, 42}, {1, 41}};
constexpr setup_menu_value V_BEEP[] = {{0, 467}, {1, 780}};
constexpr setup_menu_value V_LCD_OFF[] = {{0, 780}, {1, 472}, {2, 484}, {3, 480}};
constexpr setup_menu_value V_NIGHT[] = {{0, 780}, {1, 486}, {2, 487}};
constexpr setup_menu_value V_DEFAULTS[] = {{0, 42}, {1, 41}};
constexpr setup_menu_value V_FLICKER[] = {{0, 490}, {1, 491}};
constexpr setup_menu_value V_GPS_TIME[] = {{0, 780}, {1, 467}};
constexpr setup_menu_value V_CONTRAST[] = {{0, 495}, {1, 496}, {2, 499}};
constexpr setup_menu_value V_SHARPNESS[] = {{0, 495}, {1, 496}, {2, 499}};
// The rows are not in value order; the last one stores 1.
constexpr setup_menu_value V_WHITE_BALANCE[] = {{0, 502}, {4, 503}, {5, 504}, {9, 505}, {1, 506}};
constexpr setup_menu_value V_EV[] = {{0, 507}, {1, 508}, {2, 509}, {3, 510},  {4, 511},  {5, 512}, {6, 513},
                                     {7, 514}, {8, 515}, {9, 516}, {10, 517}, {11, 518}, {12, 519}};
// After OFF the values run down from 7 to 1, while V_BRIGHTNESS shows the same seven texts with
// values rising from 1 to 7. Text 516 thus means 7 here and 1 there.
constexpr setup_menu_value V_GSENSOR[] = {{0, 780}, {7, 516}, {6, 519}, {5, 521},
                                          {4, 522}, {3, 523}, {2, 524}, {1, 525}};
constexpr setup_menu_value V_BRIGHTNESS[] = {{1, 516}, {2, 519}, {3, 521}, {4, 522}, {5, 523}, {6, 524}, {7, 525}};
constexpr setup_menu_value V_STAMP_COLOUR[] = {{0, 528}, {1, 529}};
constexpr setup_menu_value V_ACTIVE_SLOT[] = {{0, 532}, {1, 533}};
constexpr setup_menu_value V_FIRMWARE[] = {{0, 601}};
// The rows must follow setup_menu_index, since FIXED_SLOTS looks them up by those names. The sixth
// number must equal the length of the row's value list, such as 13 for V_EV; rows of a kind other
// than 1 have no list and a count of 0.
const setup_menu_item ITEMS[SETUP_MENU_ITEMS] = {
    {448, 0, 1, 0, 0, 5, V_RESOLUTION, get_resolution, set_resolution},
    {454, 0, 1, 0, 0, 3, V_QUALITY, get_quality, set_quality},
    {458, 0, 1, 0, 0, 8, V_OVERWRITE, get_overwrite, set_overwrite},
    {466, 0, 1, 0, 0, 2, V_MOTION, get_motion, set_motion},
    {468, 0, 1, 0, 0, 2, V_POWER_ON_RECORD, get_plain<P_POWER_ON_RECORD_>, set_plain<P_POWER_ON_RECORD_>},
    {469, 0, 1, 0, 0, 4, V_POWER_OFF_DELAY, get_plain<P_POWER_OFF_DELAY_>, set_plain<P_POWER_OFF_DELAY_>},
    {473, 0, 1, 0, 0, 4, V_POWER_ON_DELAY, get_plain<P_POWER_ON_DELAY_>, set_plain<P_POWER_ON_DELAY_>},
    {474, 0, 1, 0, 0, 2, V_MIC, get_plain<P_MIC_>, set_plain<P_MIC_>},
    {2, 0, 1, 0, 0, 6, V_LANGUAGE, get_plain<P_LANGUAGE_>, set_language},
    {128, 0, 1, 0, 0, 4, V_STAMP, get_stamp, set_stamp},
    {475, 0, 3, 0, 0, 0, nullptr, get_time, set_time},
    {476, 0, 1, 0, 0, 2, V_TV_TYPE, get_tv_type, set_tv_type},
    {479, 0, 1, 0, 0, 4, V_AUTO_POWER_OFF, get_auto_power_off, set_auto_power_off},
    {558, 0, 1, 0, 0, 2, V_FORMAT, get_format, set_format},
    {481, 0, 4, 0, 0, 0, nullptr, nothing_get, nothing_set},
    {482, 0, 1, 0, 0, 2, V_BEEP, get_plain<P_BEEP_>, set_plain<P_BEEP_>},
    {483, 0, 1, 0, 0, 4, V_LCD_OFF, get_plain<P_LCD_OFF_>, set_when_changed<P_LCD_OFF_>},
    {485, 0, 1, 0, 0, 3, V_NIGHT, get_plain<P_NIGHT_>, set_when_changed<P_NIGHT_>},
    {488, 0, 5, 0, 0, 0, nullptr, nothing_get, nothing_set},
    {559, 0, 1, 0, 0, 2, V_DEFAULTS, get_defaults, set_defaults},
    {489, 0, 1, 0, 0, 2, V_FLICKER, get_flicker, set_flicker},
    {492, 0, 1, 0, 0, 2, V_GPS_TIME, get_plain<P_GPS_TIME_>, set_plain<P_GPS_TIME_>},
    {493, 0, 6, 0, 0, 0, nullptr, nothing_get, set_gmt},
    {494, 0, 1, 0, 0, 3, V_CONTRAST, get_plain<P_CONTRAST_>, set_contrast},
    {500, 0, 1, 0, 0, 3, V_SHARPNESS, get_plain<P_SHARPNESS_>, set_sharpness},
    {501, 0, 1, 0, 0, 5, V_WHITE_BALANCE, get_plain<P_WHITE_BALANCE_>, set_white_balance},
    {544, 0, 1, 0, 0, 13, V_EV, get_ev, set_ev},
    {520, 0, 1, 0, 0, 8, V_GSENSOR, get_gsensor, set_gsensor},
    {526, 0, 1, 0, 0, 7, V_BRIGHTNESS, get_plain<P_BRIGHTNESS_>, set_brightness},
    {527, 0, 1, 0, 0, 2, V_STAMP_COLOUR, get_plain<P_STAMP_COLOUR_>, set_plain<P_STAMP_COLOUR_>},
    {531, 0, 1, 0, 0, 2, V_ACTIVE_SLOT, get_active_slot, set_active_slot},
    {534, 0, 1, 0, 0, 1, V_FIRMWARE, get_firmware, nothing_set},
};

// The seven items at fixed slots; the others fill the free ones in this order.
constexpr int FIXED_SLOTS[][2] = {
    {9, SETUP_DATE_TIME_STAMP}, {10, SETUP_TIME},     {14, SETUP_NUMBER}, {17, SETUP_NIGHT_MODE},
    {18, SETUP_NIGHT_TIME},     {21, SETUP_GPS_TIME}, {22, SETUP_GMT}};

}   // namespace

setup_menu_header setup_menu;
uint32_t setup_menu_gmt_edited = 0;

// Places the seven fixed items first, then lets the others take the free slots in table order, and
// copies the result into setup_menu. The header receives pointers into ITEMS, so nothing has to be
// freed and a rebuild gives the same menu.
void setup_menu_build() {
  struct slot {
    bool used;
    const setup_menu_item* item;
  };
  slot work[SETUP_MENU_SLOTS] = {};
  bool fixed[SETUP_MENU_ITEMS] = {};
  for (const auto& f : FIXED_SLOTS) {
    work[f[0]] = {true, &ITEMS[f[1]]};
    fixed[f[1]] = true;
  }
  // This index only moves forward, past slots already taken. Items 0 to 8 fill slots 0 to 8; the
  // next free item is 11, and since 9 and 10 are fixed it lands in slot 11. Each item so ends at
  // its own index.
  int next = 0;
  for (int k = 0; k < SETUP_MENU_ITEMS; k++) {
    if (fixed[k]) continue;
    while (next < SETUP_MENU_ITEMS && work[next].used) next++;
    if (next >= SETUP_MENU_ITEMS) break;
    work[next++] = {true, &ITEMS[k]};
  }
  setup_menu.title = 530;
  setup_menu.second = 549;
  setup_menu.count = SETUP_MENU_ITEMS;
  // Only the first 32 slots are copied, so a fixed slot of 32 or more would drop its item and
  // leave a null pointer in the header. Seven fixed and 25 other items fill these slots exactly.
  for (int k = 0; k < SETUP_MENU_ITEMS; k++) setup_menu.items[k] = work[k].item;
}

void setup_format_wait(bool on) {
  // Repeated calls with the same state do nothing, so the box is not opened twice and closing it
  // when it is not open has no effect.
  if (on == g_format_waiting) return;
  g_format_waiting = on;
  if (on) {
    app_wait_box_open(&g_format_wait);
    app_timer_register(4, format_wait_tick);
  } else {
    // The timer handler goes before the box is closed, so that no tick steps a closed box; opening
    // uses the reverse order.
    app_timer_unregister(4, format_wait_tick);
    app_wait_box_close(&g_format_wait);
  }
}

app_dialog* setup_stamp_dialog() { return &g_stamp_dialog; }
// Closes the dialog without storing a choice: the desktop bits are cleared, the dialog closed, and
// the menu style that set_stamp had set to 1 put back to 0.
void setup_stamp_dialog_close() {
  stamp_dialog_done();
  app_dialog_close();
  app_dialog_set_menu_style(0);
}
