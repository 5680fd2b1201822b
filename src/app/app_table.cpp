// The table of applications and the switcher: the stack of records by tier, switching up, sideways and
// down, the switch put off while the stack is busy, and the Boot Splash. Applications whose own code is
// not built yet are stand-ins that start, become idle and log the words they are given.
#include <array>
#include <utility>

#include "app.h"
#include "app_msc.h"
#include "car/app_fw_update.h"
#include "car/app_movie_recovery.h"
#include "car/app_power_off.h"
#include "car/app_photo.h"
#include "car/app_rec_dv.h"
#include "car/app_rec_avin.h"
#include "car/app_rec_sound.h"
#include "car/app_rec_main.h"
#include "car/car_video.h"
#include "ui/app_eng_menu.h"
#include "ui/app_vio.h"
#include "app_pref.h"
#include "app_standins.h"
#include "cal/dzscan.h"
#include "cal/factory.h"
#include "usb/usb_mode.h"
#include "src/system/printk.h"

namespace {

// One row per application id, and the row's position is the id. The tier orders the stack: a
// switch to a higher tier nests on top of the running application, a switch to the same or a lower
// one replaces or pops.
struct app_fixed {
  const char* name;
  int32_t tier;
  uint32_t flags;
};
// Name in its messages, tier and initial flags of every id.
constexpr app_fixed FIXED[APP_COUNT] = {
    {"(root)", 0, 0x106},
    {"Boot Splash", 1, 0},
    {"VIO", 4, 0x8},
    {"Widget", 2, 0x8},
    {"Widget", 3, 0x8},
    {"Widget", 3, 0x8},
    {"Widget", 3, 0x8},
    {"Widget", 3, 0x8},
    {"Widget", 3, 0x8},
    {"Widget", 3, 0x8},
    {"Dialog", 2, 0x8},
    {"Dialog", 2, 0x8},
    {"PowerOff", 1, 0},
    {"Firmfl", 1, 0},
    {"mvrecover", 1, 0},
    {"Recorder", 1, 0},
    {"Recorder", 1, 0},
    {"Recorder", 1, 0},
    {"Recorder", 1, 0},
    {"Recorder", 1, 0},
    {"Photo capturer", 1, 0},
    {"Video Player", 1, 0},
    {"Video Player", 1, 0},
    {"Image Player", 1, 0},
    {"Sound Player", 1, 0},
    {"Video Player", 1, 0},
    {"Sound Player", 1, 0},
    {"Thumbnail Movie", 1, 0},
    {"Thumbnail Movie", 1, 0},
    {"Thumbnail Movie", 1, 0},
    {"Thumbnail Movie", 1, 0},
    {"Thumbnail Movie", 1, 0},
    {"Thumbnail Movie", 1, 0},
    {"Thumbnail Movie", 1, 0},
    {"Video Player", 1, 0},
    {"Video Player", 2, 0x8},
    {"USB image", 1, 0},
    {"MSC", 1, 0},
    {"AAA", 1, 0},
    {"Video Player", 2, 0x8},
    {"Video Player", 2, 0x8},
    {"USB", 1, 0},
    {"JACK", 4, 0x8},
    {"DZSCAN", 1, 0},
    {"Mode menu", 1, 0},
    {"Mode menu", 1, 0},
    {"Mode menu", 1, 0},
    {"Mode menu", 1, 0},
    {"Mode menu", 1, 0},
    {"Mode menu", 1, 0},
    {"Mode menu", 1, 0},
    {"Mode menu", 1, 0},
    {"Mode menu", 1, 0},
    {"Image Player", 2, 0x10e},
    {"Reboot", 1, 0},
    {"Factory", 2, 0},
};
// These ids are positions in FIXED. The switches below also write several as plain numbers (10,
// 12, 13, 14, 16, 37 and others), so a row inserted or moved means changing both.
constexpr int APP_ROOT = 0, APP_SPLASH = 1, APP_POWEROFF = 12, APP_FW_UPDATE = 13, APP_MOVIE_RECOVERY = 14,
              APP_CAR_VIDEO = 15, APP_RECORDER = 16, APP_DV_RECORDER = 17, APP_AVIN_RECORDER = 18,
              APP_SOUND_RECORDER = 19, APP_PHOTO = 20, APP_MSC = 37, APP_REBOOT = 54;

// The id on top of the stack. The records below it are reached through parent links, down to the
// root.
int g_current = APP_ROOT;
// Set by the splash's first stop and cleared by app_table_reset.
bool g_boot_done;
// Keeps a second splash_start from requesting the mode switch, and so the ready word, again.
bool g_splash_started;

// ---- Stand-ins: every record but the root and the Boot Splash until its own code is built ----

template <int ID>
int standin_message(uint32_t word) {
  // Words for an application that is not on the stack are refused with -1, so a late message
  // cannot act on a stopped record.
  if (app_check_started(ID) < 0) return -1;
  printk("app %d (%s) takes 0x%08x", ID, FIXED[ID].name, word);
  return 0;
}
template <int ID>
int standin_start() {
  app_record* r = app_table[ID];
  r->flags |= APP_INITIALISED | APP_STARTED | APP_IDLE;
  printk("app %d (%s) starts", ID, FIXED[ID].name);
  if (ID == APP_REBOOT) app_device().reboot();
  return 0;
}
template <int ID>
int standin_stop() {
  printk("app %d (%s) stops", ID, FIXED[ID].name);
  return 0;
}

// ---- The root: ignores everything ----
int root_message(uint32_t) { return 0; }
// Serves as both start and stop, so covering and uncovering the root has no effect.
int root_op() { return 0; }

// ---- Boot Splash ----
int splash_message(uint32_t word);
int splash_start();
int splash_stop();

template <int ID>
constexpr app_record make_record() {
  if constexpr (ID == APP_ROOT)
    return app_record{ID, FIXED[ID].tier, 0, 0, 0, FIXED[ID].flags, 0, root_message, app_switch_to, root_op, root_op};
  else if constexpr (ID == APP_SPLASH)
    return app_record{ID,           FIXED[ID].tier, 0, 0, 0, FIXED[ID].flags, 0, splash_message, app_switch_to,
                      splash_start, splash_stop};
  else if constexpr (ID == DZSCAN_APP)
    return app_record{ID,           FIXED[ID].tier, 0, 0, 0, FIXED[ID].flags, 0, dzscan_on_message, app_switch_to,
                      dzscan_start, dzscan_stop};
  else if constexpr (ID == FACTORY_APP)
    return app_record{
        ID,          FIXED[ID].tier, 0, 0, 0, FIXED[ID].flags, 0, factory_on_message, app_switch_to, factory_start,
        factory_stop};
  else if constexpr (ID == APP_POWEROFF)
    return app_record{ID,
                      FIXED[ID].tier,
                      0,
                      0,
                      0,
                      FIXED[ID].flags,
                      0,
                      power_off_on_message,
                      app_switch_to,
                      power_off_start,
                      power_off_stop};
  else if constexpr (ID == APP_FW_UPDATE)
    return app_record{ID,
                      FIXED[ID].tier,
                      0,
                      0,
                      0,
                      FIXED[ID].flags,
                      0,
                      fw_update_on_message,
                      app_switch_to,
                      fw_update_start,
                      fw_update_stop};
  else if constexpr (ID == APP_MOVIE_RECOVERY)
    return app_record{ID,
                      FIXED[ID].tier,
                      0,
                      0,
                      0,
                      FIXED[ID].flags,
                      0,
                      movie_recovery_on_message,
                      app_switch_to,
                      movie_recovery_start,
                      movie_recovery_stop};
  else if constexpr (ID == APP_DV_RECORDER)
    return app_record{ID,           FIXED[ID].tier, 0, 0, 0, FIXED[ID].flags, 0, rec_dv_on_message, app_switch_to,
                      rec_dv_start, rec_dv_stop};
  else if constexpr (ID == APP_AVIN_RECORDER)
    return app_record{
        ID,           FIXED[ID].tier, 0, 0, 0, FIXED[ID].flags, 0, rec_avin_on_message, app_switch_to, rec_avin_start,
        rec_avin_stop};
  else if constexpr (ID == APP_SOUND_RECORDER)
    return app_record{ID,
                      FIXED[ID].tier,
                      0,
                      0,
                      0,
                      FIXED[ID].flags,
                      0,
                      rec_sound_on_message,
                      app_switch_to,
                      rec_sound_start,
                      rec_sound_stop};
  else if constexpr (ID == APP_PHOTO)
    return app_record{
        ID,          FIXED[ID].tier, 0, 0, 0, FIXED[ID].flags, 0, photo_capturer_on_message, app_switch_to,
        photo_start, photo_stop};
  else if constexpr (ID == APP_VIO)
    return app_record{ID,        FIXED[ID].tier, 0, 0, 0, FIXED[ID].flags, 0, vio_on_message, app_switch_to,
                      vio_start, vio_stop};
  else if constexpr (ID == APP_MSC)
    return app_record{
        ID,          FIXED[ID].tier, 0, 0, 0, FIXED[ID].flags, 0, app_msc_on_message, app_switch_to, app_msc_start,
        app_msc_stop};
  else
    return app_record{ID,
                      FIXED[ID].tier,
                      0,
                      0,
                      0,
                      FIXED[ID].flags,
                      0,
                      standin_message<ID>,
                      app_switch_to,
                      standin_start<ID>,
                      standin_stop<ID>};
}
// The index pack expands in order, so element n is the record of id n, which is what makes
// app_table[id] valid.
template <size_t... I>
constexpr std::array<app_record, APP_COUNT> make_records(std::index_sequence<I...>) {
  return {make_record<static_cast<int>(I)>()...};
}
std::array<app_record, APP_COUNT> g_records = make_records(std::make_index_sequence<APP_COUNT>{});

template <size_t... I>
constexpr std::array<app_record*, APP_COUNT> make_pointers(std::index_sequence<I...>) {
  return {&g_records[I]...};
}

// Does no range check: an id from outside must be checked first, as app_do_switch and
// app_check_started do.
app_record& rec(int id) { return *app_table[id]; }

// Clears what belongs to being on the stack. The initialised flag and the previous id stay, and
// the parent link is lost, so callers fetch the parent before this.
void leave_stack(app_record& r) {
  r.flags &= ~(APP_STARTED | APP_IDLE);
  r.parent = 0;
}

// Walks the child links up from the root and answers the first id carrying the flag. 0 means none,
// so a flag on the root itself reads as none. The step limit ends the walk even if the links form
// a ring.
int find_flag(uint32_t flag) {
  int id = APP_ROOT;
  for (int steps = 0; steps <= APP_COUNT; steps++) {
    if (rec(id).flags & flag) return id;
    int next = rec(id).child;
    if (next <= 0 || next >= APP_COUNT || next == id) return 0;
    id = next;
  }
  return 0;
}

// Pops records above 'tier' from the current one down; answers whether any popped one covered its
// parent. With 'stop_all' false the walk ends at the first record whose tier is not above 'tier'.
bool pop_above(int32_t tier) {
  // The root's tier is 0, so the loop ends there at the latest for a target tier of 0 or more.
  bool covered = false;
  while (rec(g_current).tier > tier) {
    app_record& cur = rec(g_current);
    app_record& parent = rec(cur.parent);
    parent.child = 0;
    int was = g_current;
    // The parent becomes current before the popped record's stop runs, so app_current() called
    // from that stop already names the parent.
    g_current = cur.parent;
    leave_stack(rec(was));
    rec(was).stop();
    if (rec(was).flags & APP_COVERS) covered = true;
  }
  return covered;
}

// Puts next in cur's place under the same parent. While cur.stop() runs, g_current still names
// cur, although its started flag is already cleared.
void replace(app_record& cur, app_record& next) {
  app_record& parent = rec(cur.parent);
  next.parent = cur.parent;
  next.previous = cur.id;
  bool cur_covers = cur.flags & APP_COVERS, next_covers = next.flags & APP_COVERS;
  leave_stack(cur);
  parent.child = next.id;
  cur.stop();
  // The parent's running state follows the change of cover: it starts again when a covering record
  // gives way to one that does not cover, and stops in the opposite case. If both cover or neither
  // does, it is left alone.
  if (cur_covers && !next_covers) parent.start();
  if (!cur_covers && next_covers) parent.stop();
  // Start comes last, with links and g_current complete, so a start that switches again works on a
  // consistent stack.
  g_current = next.id;
  next.start();
}

// Input modes 1 to 19 count as the sensor; 0 and anything from 20 up do not.
bool sensor_mode() {
  uint32_t m = status_get(S_VIN_MODE);
  return m >= 1 && m <= 19;
}

// The storage state is set whether the switch happened at once or was put off, since switch_to
// answers 0 in both cases.
void mass_storage_path() {
  app_current()->switch_to(37);
  status_set(S_STORAGE_STATE, 1);
}

// ---- Boot Splash ----

int splash_message(uint32_t word) {
  if (app_check_started(APP_SPLASH) < 0) return -1;
  app_record& r = rec(APP_SPLASH);
  if (word == 0xfffe0011u) {
    // A power-off word that comes before the splash is idle is swallowed: it answers 0 and nothing
    // is remembered.
    if (r.flags & APP_IDLE) {
      r.switch_to(APP_POWEROFF);
      printk("=========================");
      printk("======= power dowm =======");
      printk("=========================");
    }
    return 0;
  }
  // The idle flag doubles as a once-only guard, so a second ready word does not run the sequence
  // again.
  if (word != 0x00000007u || (r.flags & APP_IDLE)) return 0;
  // Must precede the switches at the end: app_switch_to drops a sideways request from a record
  // that is not idle.
  r.flags |= APP_IDLE;
  // A quiet restart skips the picture, the beep and the 2100 units of delay. The backlight is lit
  // on either path.
  if (!pref_get(P_QUIET_RESTART)) {
    app_player_open(APP_SPLASH_PICTURE);
    dly_tsk(100);
    app_lcd_backlight(1);
    dly_tsk(1000);
    app_beep(0);
    dly_tsk(1000);
  }
  app_lcd_backlight(1);
  // Cleared here so that the quiet start holds for one start. The switch below saves the settings,
  // as it goes sideways within tier 1.
  pref_set(P_QUIET_RESTART, 0);
  // Stops the picture's player before the next application starts.
  app_player_control(0x130, 0);
  status_set(S_USB_POWER, app_usb_bus_power());
  if (status_get(S_USB_POWER) == 1) {
    app_timer_reset();
    r.switch_to(37);
  } else if (pref_get(P_SYSTEM_MODE) == DZSCAN_SYSTEM_MODE) {
    // A digital-zoom scan rebooted after its step: on with the next one.
    r.switch_to(DZSCAN_APP);
  } else {
    r.switch_to(16);
  }
  return 0;
}

int splash_start() {
  app_record& r = rec(APP_SPLASH);
  r.flags |= APP_INITIALISED;
  if (!g_splash_started) {
    g_splash_started = true;
    // Set before the mode switch, because splash_message refuses the ready word that the switch
    // posts unless the splash counts as started.
    r.flags |= APP_STARTED;
    app_set_vout_mode();
    app_player_transit(7, 0x20000000u);
  }
  return 0;
}

int splash_stop() {
  g_boot_done = true;
  // An HDMI plug noted in the status during start-up is passed on as a message when the splash
  // stops.
  if (status_get(S_HDMI_PLUGIN_FLAG) == 1) hmsg_post(0x0012000au);
  return 0;
}

}   // namespace

app_record* app_table[APP_COUNT];
namespace {
// The table points at the records; filled once, at static initialisation.
struct table_filler {
  // g_records is defined earlier in this file and so is ready here. Static initialisers in other
  // files have no fixed order against this one and must not use app_table.
  table_filler() {
    auto p = make_pointers(std::make_index_sequence<APP_COUNT>{});
    for (int i = 0; i < APP_COUNT; i++) app_table[i] = p[static_cast<size_t>(i)];
  }
} g_table_filler;
}   // namespace

const char* app_name(int id) { return id >= 0 && id < APP_COUNT ? FIXED[id].name : "?"; }
int app_current_id() { return g_current; }
app_record* app_current() { return app_table[g_current]; }
bool app_boot_done() { return g_boot_done; }

// Returns to the state before the splash without calling any stop, so running applications are not
// wound down.
void app_table_reset() {
  g_records = make_records(std::make_index_sequence<APP_COUNT>{});
  app_eng_menu_install();
  fw_update_reset();
  vio_reset();
  rec_dv_reset();
  rec_avin_reset();
  rec_sound_reset();
  photo_reset();
  app_usb_mode_install();
  usb_mode_reset();
  g_current = APP_ROOT;
  g_boot_done = false;
  g_splash_started = false;
}

void app_use_car_recorder() {
  app_record& r = rec(APP_RECORDER);
  r.on_message = rec_main_on_message;
  r.start = rec_main_start;
  r.stop = rec_main_stop;
  app_record& car = rec(APP_CAR_VIDEO);
  car.on_message = rec_car_video_on_message;
  car.start = rec_car_video_start;
  car.stop = rec_car_video_stop;
}

int app_check_started(int id) {
  if (id >= 0 && id < APP_COUNT && (rec(id).flags & APP_STARTED)) return 0;
  printk("%s handles message for other application!", app_name(id));
  return -1;
}

int app_find_flag_0x80() { return find_flag(APP_LOCKED); }
int app_find_busy() { return find_flag(APP_BUSY); }

// Sideways and downward switches need an idle top record and no busy or locked record anywhere on
// the stack.
int app_can_switch() {
  if (!(app_current()->flags & APP_IDLE)) return 0;
  return app_find_busy() == 0 && app_find_flag_0x80() == 0 ? 1 : 0;
}

// Makes the switch now or refuses with -1; it never queues. For example, with the root, 16 (tier
// 1) and dialog 10 (tier 2) stacked, a switch to 20 (tier 1) pops 10 and then replaces 16.
int app_do_switch(int id) {
  if (id < 0 || id >= APP_COUNT) return -1;
  if (id == g_current) return 0;
  app_record& next = rec(id);
  app_record& cur = rec(g_current);
  // Going up needs no idle or busy check, because the current record stays on the stack beneath
  // the new one.
  if (next.tier > cur.tier) {
    cur.child = id;
    next.parent = cur.id;
    if (next.flags & APP_COVERS) cur.stop();
    g_current = id;
    next.start();
    return 0;
  }
  // The target is already on the stack: whatever lies above it is popped, busy or not, and it is
  // started again only if a popped record had covered its parent.
  if (next.flags & APP_STARTED) {
    bool covered = pop_above(next.tier);
    if (covered) next.start();
    g_current = id;
    return 0;
  }
  if (!(cur.flags & APP_IDLE) || app_find_busy() || app_find_flag_0x80()) {
    printk("Stop running application first!");
    return -1;
  }
  if (cur.tier > next.tier) pop_above(next.tier);
  // The current record is looked up again because pop_above may have changed it.
  replace(rec(g_current), next);
  return 0;
}

// The switch_to of every record. It answers 0 whether the switch was made, put off or dropped, so
// callers cannot learn the outcome from it.
int app_switch_to(int id) {
  if (id < 0 || id >= APP_COUNT) return 0;
  app_record& cur = *app_current();
  app_record& next = rec(id);
  int32_t cur_tier = cur.tier;
  if (app_can_switch() == 1 || cur_tier < next.tier || (next.flags & APP_IDLE)) {
    // Taken before the switch changes g_current. Switching to the running application also answers
    // 0 and must not cause a save.
    bool same = id == g_current;
    if (app_do_switch(id) == 0 && !same && cur_tier >= next.tier) app_pref_save();
    return 0;
  }
  // Here something on the stack is busy or locked. The target is kept for
  // app_process_pending_events and the current application is asked to finish. If the current one
  // is not idle, the request is dropped.
  if (cur.flags & APP_IDLE) {
    // A pending power-off (12) is not overwritten by a later request.
    if (status_get(S_PENDING_APP) != 12) status_set(S_PENDING_APP, static_cast<uint32_t>(id));
    cur.on_message(HMSG_EXIT_REQUEST);
  }
  return 0;
}

// Checks in order of priority: movie recovery, firmware update, card dialog, USB. The first that
// applies answers 0 and ends the pass; -1 lets the caller go on to a pending switch.
int app_check_system_switch() {
  app_record* cur = app_current();
  if (status_get(S_RECOVERY_PENDING) == 1) {
    cur->switch_to(14);
    return 0;
  }
  if (status_get(S_FW_UPDATE_PENDING) == 1) {
    cur->switch_to(13);
    return 0;
  }
  if (status_get(S_CARD_READY_REQUEST) == 1) {
    cur->switch_to(10);
    return 0;
  }
  // System mode 4 keeps running when USB power appears. Otherwise this branch answers 0 even where
  // no switch is made, as with function 1 in mode 3.
  if (status_get(S_USB_POWER) == 1 && pref_get(P_SYSTEM_MODE) != 4) {
    uint32_t mode = pref_get(P_SYSTEM_MODE);
    switch (pref_get(P_USB_FUNCTION)) {
      case 0: mass_storage_path(); break;
      case 1:
        if (mode != 3) mass_storage_path();
        break;
      case 2: cur->switch_to(36); break;
      case 3:
        // Function 3 needs the sensor as input and a mode other than 3 to reach application 41;
        // otherwise it falls back to mass storage.
        if (mode == 3 || !sensor_mode())
          mass_storage_path();
        else
          cur->switch_to(41);
        break;
      default: break;
    }
    return 0;
  }
  uint32_t deferred = status_get(S_DEFERRED_MESSAGE);
  if (deferred) {
    // Cleared before delivery, so a message the handler defers again is not lost.
    status_set(S_DEFERRED_MESSAGE, 0);
    cur->on_message(deferred);
  }
  uint32_t jack = status_get(S_AUDIO_JACK_FLAG), route = status_get(S_AUDIO_ROUTE);
  // Compares the jack with the audio route and reports only a mismatch: plugged with route 0, or
  // unplugged with a route still set. It repeats on later passes until the two agree.
  if (jack == 1 && route == 0) cur->on_message(0x00120010u);
  if (jack == 0 && route != 0) cur->on_message(0x00120011u);
  return -1;
}

// While any record above the root is busy nothing is handled and the answer is -1; the requests
// stay in the status for a later pass.
int app_process_pending_events() {
  if (app_find_busy()) return -1;
  if (status_get(S_PENDING_APP) == 12) {
    status_set(S_PENDING_APP, 0);
    // Saved before the switch, since PowerOff's start runs inside it.
    app_pref_save();
    app_current()->switch_to(12);
    return 0;
  }
  if (status_get(S_VOUT_CHANGE_REQUEST)) app_standin("app_select_vout_mode");
  if (status_get(S_RESOLUTION_CHANGE_REQUEST)) {
    status_set(S_RESOLUTION_CHANGE_REQUEST, 0);
    app_standin("app_switch_output_resolution");
  }
  app_standin("app_check_pending_card");
  // A system switch goes first and leaves the pending id in place for a later pass.
  if (app_check_system_switch() == -1 && status_get(S_PENDING_APP) != 0) {
    int id = static_cast<int>(status_get(S_PENDING_APP));
    app_current()->switch_to(id);
    app_pref_save();
    status_set(S_PENDING_APP, 0);
  }
  return 0;
}

// Chooses the application for the stored type and mode; 0 means none fits. With type 1, mode 2 and
// input mode 5 it answers 20, and with input mode 0 it answers 18. Type 2 looks at the mode only
// for the value 4.
int app_mode_app_id() {
  uint32_t type = pref_get(P_APP_TYPE), mode = pref_get(P_SYSTEM_MODE);
  int thumb = static_cast<int>(status_get(S_THUMB_APP));
  bool sensor = sensor_mode();
  if (mode > 4 || type > 2) return 0;
  if (mode == 4) return 38;
  if (type == 0 || type == 1) {
    if (mode == 3) return pref_get(P_MODE_BY_MENU) == 1 ? 44 : thumb;
    if (type == 0) return sensor ? 17 : 18;
    if (mode == 1) return sensor ? 16 : 18;
    return sensor ? 20 : 18;
  }
  return sensor ? 16 : 0;
}
