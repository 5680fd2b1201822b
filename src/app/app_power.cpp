// Power and device services of the application: the battery level from ADC channel 3 with its icon and
// the low-battery power-off, the charging animation, the record start on power and the recording kept
// after USB power is lost, the LED light, the TV-out line monitor (GPIO 41) and the volume. Each reads
// the preferences when it is called.
#include "app.h"
#include "app_board.h"
#include "app_boot.h"
#include "app_services.h"
#include "ui/app_dialog.h"
#include "app_standins.h"
#include "src/mw/mw_api.h"
#include "src/mw/mw_audio.h"
#include "src/mw/mw_system.h"
#include "src/system/printk.h"

namespace {

constexpr int BATTERY_ICON = 30, LOW_BATTERY_WARNING = 66, LED_ICON = 31;
constexpr uint32_t BMP_POWER = 0x73, BMP_FULL = 0x54;
constexpr hmsg_code_t HMSG_POWER_OFF = 0xfffe0057u, HMSG_RECORD = 0xfffe000cu;
constexpr uint32_t CHARGE_FULL_READING = 820;
constexpr uint32_t ICON_EVERY = 5, LOW_BATTERY_SAMPLES = 6;

// The upper reading of each level's band, by battery type.
constexpr uint32_t BATTERY_BANDS[2][5] = {{720, 741, 759, 774, 1023}, {860, 915, 970, 1021, 1023}};

// Shared by the battery timer, the icon calls and the charging animation, and cleared as a whole
// in app_power_reset.
struct battery_state {
  uint32_t level_samples[5];   // consecutive samples of each level
  // Counts up: it goes from 0 to ICON_EVERY and is then set back to 0.
  uint32_t icon_countdown;
  uint32_t low_countdown;   // 0: no low-battery state
  uint32_t low_battery_ticks;
  uint32_t charge_step;
  uint32_t charge_full;
};
battery_state g_battery;

constexpr int32_t POWER_LOSS_TICKS[4] = {11, 21, 31, 61};
// Ticks left for each delay choice, indexed by the preference row minus 1, since row 0 means no
// delay. reload_power_loss refills all four.
int32_t g_power_loss[4] = {11, 21, 31, 61};

uint32_t g_led_auto_on;

// The TV-out line monitor: one line, the words for its two levels.
struct gpio_monitor {
  uint32_t line;
  hmsg_code_t low_word, high_word;
  uint32_t samples;
  int last_sample;
  // The level last announced, or the one found at init; a stable level equal to it posts nothing.
  int reported;
};
gpio_monitor g_monitor = {BOARD_LINE_TVOUT_DETECT, 0x0012000fu, 0x0012000eu, 0, -1, 0};
ID g_monitor_cyc;

uint32_t battery_reading() {
  // Zeroed first, so a read that fills nothing counts as 0, which is level 0.
  uint32_t v[4] = {};
  app_device().read_adc(v);
  return v[3];
}

bool usb_class_runs() { return app_device().usb_class() > 0; }

void obj_show(int id) { app_device().graphics(0xB500000Cu, 0, static_cast<uintptr_t>(id)); }
void obj_hide(int id) { app_device().graphics(0xB500000Du, 0, static_cast<uintptr_t>(id)); }
void obj_bitmap(int id, uint32_t bmp) { app_device().graphics(0xB5000012u, static_cast<uintptr_t>(id), bmp); }

// Levels 0 and 1 share one bitmap, and a stored value above 4 is drawn as level 4.
uint32_t level_bitmap(uint32_t level) {
  static constexpr uint32_t BMP[5] = {0x57, 0x57, 0x52, 0x53, 0x54};
  return BMP[level < 5 ? level : 4];
}

void show_unless(int id, bool hide) {
  if (hide)
    obj_hide(id);
  else
    obj_show(id);
}

void battery_icon() {
  obj_bitmap(BATTERY_ICON, level_bitmap(pref_get(P_BATTERY_LEVEL)));
  int app = app_current_id();
  show_unless(BATTERY_ICON, usb_class_runs() || app == 27 || app == 22 || app == 53);
}

void reload_power_loss() {
  for (int i = 0; i < 4; i++) g_power_loss[i] = POWER_LOSS_TICKS[i];
}

// Debounces the line: a new level is posted once it has been read three times in a row. With 0
// reported, the readings 1, 1, 0, 1, 1, 1 give the counts 1, 2, 1, 1, 2, 3, and the high word goes
// out on the sixth. It runs as a cyclic handler, so nothing added here may wait.
void monitor_sample(VP_INT) {
  gpio_monitor& m = g_monitor;
  int level = app_gpio_read(m.line) ? 1 : 0;
  m.samples = level == m.last_sample ? m.samples + 1 : 1;
  m.last_sample = level;
  if (m.samples < 3 || level == m.reported) return;
  m.reported = level;
  hmsg_post(level ? m.high_word : m.low_word);
}

}   // namespace

// The bounds are inclusive: in the first row 741 is level 1 and 742 is level 2. A reading above
// the last bound also gives 4.
int app_battery_level_of(uint32_t reading) {
  const uint32_t* bands = BATTERY_BANDS[app_pref_row(P_BATTERY_TYPE, 2)];
  for (int level = 0; level < 5; level++)
    if (reading <= bands[level]) return level;
  return 4;
}

// More than a read: without USB power each call also moves the low-battery countdown one step, so
// extra callers shorten the time to power-off.
int app_read_battery_level() {
  int level = app_battery_level_of(battery_reading());
  if (status_get(S_USB_POWER)) {
    // USB power is what cancels a running countdown; a better reading alone doesn't stop it.
    g_battery.low_countdown = 0;
    g_battery.low_battery_ticks = 0;
    obj_hide(LOW_BATTERY_WARNING);
    return level;
  }
  if (level == 0) g_battery.low_battery_ticks++;
  if (g_battery.low_countdown == 0) {
    // Tests the stored level, not this reading, so a single dip seen by the timer starts nothing.
    // With steady level 0 samples, the timer stores 0 on the third tick, the countdown starts on
    // the fourth and power-off is posted on the tenth.
    if (pref_get(P_BATTERY_LEVEL) != 0) return level;
    // The stored level is empty: the recording is closed and the warning blinks until power-off.
    g_battery.low_countdown = LOW_BATTERY_SAMPLES;
    app_standin("app_rec_pre_power_off");
    return level;
  }
  // From 6 the calls see 5, 4, 3, 2, 1, 0: odd values show the warning, even ones hide it, and 0
  // posts the power-off.
  uint32_t left = --g_battery.low_countdown;
  if (left == 0) {
    hmsg_post(HMSG_POWER_OFF);
  } else if (left % 2) {
    app_set_colour(LOW_BATTERY_WARNING, 0x21, 0x0f);
    obj_show(LOW_BATTERY_WARNING);
  } else {
    obj_hide(LOW_BATTERY_WARNING);
  }
  return level;
}

void app_battery_timer_handler(int why) {
  if (why != APP_TIMER_TICK) return;
  if (pref_get(P_POWER_SOURCE) == 1) {
    app_timer_unregister(1, app_battery_timer_handler);
    app_show_power_icon();
    return;
  }
  int level = app_read_battery_level();
  // One sample of another level sets a level's run back to 0, so only three equal samples in a row
  // change the stored level.
  for (int l = 0; l < 5; l++) g_battery.level_samples[l] = l == level ? g_battery.level_samples[l] + 1 : 0;
  if (g_battery.level_samples[level] >= 3) pref_set(P_BATTERY_LEVEL, static_cast<uint32_t>(level));
  if (++g_battery.icon_countdown < ICON_EVERY) return;
  g_battery.icon_countdown = 0;
  battery_icon();
}

void app_show_battery_icon() {
  // Stores a single reading at once, without the timer's three-sample filter.
  pref_set(P_BATTERY_LEVEL, static_cast<uint32_t>(app_read_battery_level()));
  obj_bitmap(BATTERY_ICON, level_bitmap(pref_get(P_BATTERY_LEVEL)));
  int app = app_current_id();
  show_unless(BATTERY_ICON, usb_class_runs() || app == 53 || app == 22 || app == 23);
}

void app_show_power_icon() {
  obj_bitmap(BATTERY_ICON, BMP_POWER);
  obj_show(BATTERY_ICON);
  obj_hide(LOW_BATTERY_WARNING);
}

void app_charge_indicator_handler(int why) {
  if (why != APP_TIMER_TICK) return;
  // Exactly 820 still animates. The step is kept while full, so the animation resumes where it
  // stopped.
  if (battery_reading() > CHARGE_FULL_READING) {
    g_battery.charge_full = 1;
    obj_bitmap(BATTERY_ICON, BMP_FULL);
  } else {
    g_battery.charge_full = 0;
    static constexpr uint32_t STEPS[4] = {0x51, 0x52, 0x53, 0x54};
    obj_bitmap(BATTERY_ICON, STEPS[g_battery.charge_step]);
    g_battery.charge_step = (g_battery.charge_step + 1) % 4;
    obj_hide(LOW_BATTERY_WARNING);
  }
  int app = app_current_id();
  show_unless(BATTERY_ICON, usb_class_runs() || app == 53 || app == 22 || app == 23);
}

void app_auto_record_on_power_handler(int why) {
  if (why != APP_TIMER_TICK) return;
  if (pref_get(P_POWER_ON_RECORD) != 1) {
    app_timer_unregister(1, app_auto_record_on_power_handler);
    return;
  }
  // Until all of this holds the handler stays registered and tries again on the next tick; after
  // posting it leaves, so one registration starts one recording. The signed cast matters because
  // "no slot" is stored as 255, which would otherwise pass as above 1.
  if (status_get(S_USB_POWER) && app_loop_state.card_inserted && static_cast<int8_t>(status_get(S_ACTIVE_SLOT)) > 1 &&
      pref_get(P_MOTION_DETECT) == 0 && !usb_class_runs() && app_current_id() == 16 &&
      status_get(S_STORAGE_STATE) == 2 && status_get(S_USB_STATE) == 2 && app_can_switch() == 1) {
    hmsg_post(HMSG_RECORD);
    app_timer_unregister(1, app_auto_record_on_power_handler);
  }
}

void app_power_loss_delay_handler(int why) {
  if (why == APP_TIMER_REMOVED) {
    reload_power_loss();
    return;
  }
  uint32_t delay = app_pref_row(P_POWER_OFF_DELAY, 5);
  // No delay chosen: the switch comes at once, whatever application is current.
  if (delay == 0) {
    app_timer_unregister(1, app_power_loss_delay_handler);
    app_current()->switch_to(12);
    return;
  }
  if (app_current_id() != 16) return;
  if (status_get(S_USB_POWER)) {
    reload_power_loss();
    app_timer_unregister(1, app_power_loss_delay_handler);
    return;
  }
  // Without a usable card the count stands still, as it does outside application 16.
  if (!app_loop_state.card_inserted || static_cast<int8_t>(status_get(S_ACTIVE_SLOT)) <= 1) return;
  if (status_get(S_RECORDING) != 1) {
    hmsg_post(HMSG_RECORD);   // the last seconds are recorded
    return;
  }
  // Only ticks with the recording running are counted: row 1 starts at 11 and switches on the
  // eleventh.
  if (--g_power_loss[delay - 1] > 0) return;
  status_set(S_POWER_KEY_TICKS, 2);
  app_current()->switch_to(12);
  reload_power_loss();
}

void app_set_led_light(int on) {
  app_gpio_output(BOARD_LINE_LED_LIGHT);
  app_gpio_write(BOARD_LINE_LED_LIGHT, on ? 1 : 0);
}

// Two thresholds keep the light from flickering: it goes on at 128 or below and off above 180, and
// a value such as 150 leaves it as it is. Without a brightness source nothing changes.
void app_led_light_auto() {
  int app = app_current_id();
  if ((app != 16 && app != 20) || app_pref_row(P_FLASHLIGHT, 3) != 1) return;
  int32_t brightness = app_device().scene_brightness ? app_device().scene_brightness() : -1;
  if (brightness < 0) return;
  if (g_led_auto_on && brightness > 180) {
    g_led_auto_on = 0;
    app_set_led_light(0);
  } else if (!g_led_auto_on && brightness <= 128) {
    g_led_auto_on = 1;
    app_set_led_light(1);
  }
}

void app_cycle_led_light() {
  if (status_get(S_OSD_ENABLED) == 0) QMP_disp_enable_layer(2);
  uint32_t v;
  if (pref_get(P_BATTERY_LEVEL) < 3 && !status_get(S_USB_POWER)) {
    v = 0;   // a low battery keeps the light off
  } else {
    // Steps 0 (off), 1 (automatic), 2 (on) and back to 0.
    v = (app_pref_row(P_FLASHLIGHT, 3) + 1) % 3;
  }
  pref_set(P_FLASHLIGHT, v);
  pref_set(P_FLASHLIGHT_SAVED, v);
  // The automatic mode starts from a dark light, matching the line written next for v = 1.
  g_led_auto_on = 0;
  app_set_led_light(v == 2);
  static constexpr uint32_t ICON[3] = {0x82, 0x81, 0x80};
  obj_bitmap(LED_ICON, ICON[v]);
  int app = app_current_id();
  if (app == 16 || app == 20) obj_show(LED_ICON);
}

int app_gpio_monitor_init() {
  app_gpio_input(g_monitor.line);
  // The level at start is the camera's state at start (the start-up probes the jacks itself): only a
  // change from it is reported.
  g_monitor.samples = 0;
  g_monitor.last_sample = -1;
  g_monitor.reported = app_gpio_read(g_monitor.line) ? 1 : 0;
  // A repeated call takes a new starting level but keeps the existing cyclic handler.
  if (g_monitor_cyc > 0) return 0;
  // TA_STA starts the handler on creation, so the monitor's state has to be set before this.
  T_CCYC cyc{TA_HLNG | TA_STA, 0, reinterpret_cast<FP>(monitor_sample), 50, 0};
  ER_ID id = acre_cyc(&cyc);
  if (id <= 0) {
    printk("app_gpio_monitor_init: no cyclic handler (%d)", static_cast<int>(id));
    return -1;
  }
  g_monitor_cyc = static_cast<ID>(id);
  return 0;
}

void app_gpio_monitor_stop() {
  if (g_monitor_cyc > 0) del_cyc(g_monitor_cyc);
  // Clearing the id makes a second stop do nothing and lets init create the handler again.
  g_monitor_cyc = 0;
}

int app_set_volume(int volume) {
  // The clamped value is both stored and sent: 80 becomes 64, -5 becomes 0.
  int v = volume < 0 ? 0 : volume > 64 ? 64 : volume;
  pref_set(P_VOLUME, static_cast<uint32_t>(v));
  return app_device().set_volume(static_cast<uint32_t>(v));
}

int app_set_capture_number() {
  uint32_t s = pref_get(P_SEQUENCE_CAPTURE);
  int n = s == 1 ? 2 : s == 2 ? 3 : 1;
  printk("Set capture number %d", n);
  return n;
}

// Also deletes the line monitor's handler, so app_gpio_monitor_init must run again before changes
// are reported.
void app_power_reset() {
  g_battery = battery_state{};
  reload_power_loss();
  g_led_auto_on = 0;
  app_gpio_monitor_stop();
}

// ---- Audio output route ----

uint32_t app_audio_route() {
  bool jack = status_get(S_AUDIO_JACK_FLAG) != 0;
  uint32_t route = status_get(S_AUDIO_ROUTE);
  // The order is the priority: HDMI wins over the AV output, and both win over the jack and
  // speaker settings. A jack with route 3 gives 4, but 7 or 8 once HDMI is plugged in.
  if (status_get(S_HDMI_PLUGIN_FLAG)) return status_get(S_VOUT_TYPE) == 2 && status_get(S_HDMI_MODE) == 1 ? 8 : 7;
  if (status_get(S_AV_OUT_FLAG)) return 4;
  if (jack && route == 3) return 4;
  if (status_get(S_SPEAKER_ROUTE)) return 2;
  if (jack && route == 2) return 2;
  return 1;
}

// A zero keep_input resets the video input and output modes before the route is applied; otherwise
// this equals app_set_audio_route.
int app_apply_audio_route(int keep_input) {
  if (!keep_input) {
    status_set(S_VIN_MODE, app_video_mode_table[2]);
    status_set(S_VIN_SUBMODE, 0);
    status_set(S_VOUT_MODE, 0);
  }
  return app_device().audio_output(app_audio_route());
}

int app_set_audio_route() { return app_device().audio_output(app_audio_route()); }
