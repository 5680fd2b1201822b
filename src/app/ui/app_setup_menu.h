// The setup menu: the user's 32 settings as a table of items (a label, a list of values with their
// texts, and a get and a set function over the preferences), built over 100 slots into the header the
// menu widget of the desktop draws.
#pragma once

#include <cstdint>

constexpr int SETUP_MENU_ITEMS = 32, SETUP_MENU_SLOTS = 100;

struct setup_menu_value {
  int32_t value;
  uint32_t text;   // string id
};
// Kinds: 1 a choice from the value list; 3 the date and time editor, 4 the vehicle number's, 5 the
// night-mode times', 6 the time zone's.
struct setup_menu_item {
  uint32_t label;
  uint32_t reserved0;
  uint32_t kind;
  uint32_t reserved1;
  uint32_t reserved2;
  uint32_t count;
  const setup_menu_value* values;
  int (*get)(int* value);                 // writes the current value (kind 3: a calendar_time record)
  int (*set)(void* context, int value);   // stores and applies (kind 3: the context is a calendar_time*)
};
struct setup_menu_header {
  uint32_t title;    // 530 "SETUP"
  uint32_t second;   // 549, handed to the widget
  uint32_t count;
  const setup_menu_item* items[SETUP_MENU_ITEMS];
};
extern setup_menu_header setup_menu;
// The items in menu order (the build's result).
enum setup_menu_index {
  SETUP_RESOLUTION,
  SETUP_VIDEO_QUALITY,
  SETUP_RECORD_OVERWRITE,
  SETUP_MOTION_DETECTION,
  SETUP_POWER_ON_RECORD,
  SETUP_POWER_OFF_DELAY,
  SETUP_POWER_ON_DELAY,
  SETUP_MIC,
  SETUP_LANGUAGE,
  SETUP_DATE_TIME_STAMP,
  SETUP_TIME,
  SETUP_TV_TYPE,
  SETUP_AUTO_POWER_OFF,
  SETUP_FORMAT,
  SETUP_NUMBER,
  SETUP_BEEP,
  SETUP_AUTO_LCD_OFF,
  SETUP_NIGHT_MODE,
  SETUP_NIGHT_TIME,
  SETUP_DEFAULT_SETTING,
  SETUP_FLICKER,
  SETUP_GPS_TIME,
  SETUP_GMT,
  SETUP_CONTRAST,
  SETUP_SHARPNESS,
  SETUP_WHITE_BALANCE,
  SETUP_EV,
  SETUP_GSENSOR,
  SETUP_LCD_BRIGHTNESS,
  SETUP_STAMP_COLOR,
  SETUP_ACTIVE_SLOT,
  SETUP_FIRMWARE
};
// Rebuilds setup_menu (every start of the desktop).
void setup_menu_build();

// The desktop's side the items use: its application id, the flag its time-zone editor sets when the
// offset was edited, and the ON/OFF stamp dialog (open while the desktop's state bit 0x100 is set).
constexpr int SETUP_DESKTOP_APP = 0x35;
extern uint32_t setup_menu_gmt_edited;
struct app_dialog;
app_dialog* setup_stamp_dialog();
void setup_stamp_dialog_close();
// The format's wait box ("PROCESSING..." and its dots on timer 4): opened by FORMAT YES, closed at the
// format's end.
void setup_format_wait(bool on);
// The text of the firmware version in string 601.
constexpr uint32_t SETUP_STR_FIRMWARE = 601;
