// The mode menu's nine pages and the reboot application. A page asks for the picture mode at its
// start; the mode's ready word (7) has the page draw its picture, and the page is busy until the
// player reports the picture shown (0x40040008) or not shown (0x40040009): keys before that do
// nothing, and the output events that come then are kept in sys_status for later.
#include "app_mode_menu.h"

#include "src/app/app.h"
#include "src/app/app_standins.h"
#include "src/app/car/app_icons.h"
#include "src/app/ui/app_util.h"
#include "src/system/printk.h"

namespace {

constexpr uint32_t KEY_UP = 0xfffe0000u, KEY_DOWN = 0xfffe0001u, KEY_LEFT = 0xfffe0002u, KEY_RIGHT = 0xfffe0003u,
                   KEY_RECORD = 0xfffe000cu, KEY_OK = 0xfffe0011u, KEY_0F = 0xfffe000fu;
constexpr uint32_t MODE_READY = 0x00000007u, PICTURE_SHOWN = 0x40040008u, PICTURE_FAILED = 0x40040009u;
constexpr uint32_t HIDE_ALL = 0xB5000014u, GRAPHICS_SETTING = 0xB500001Au;
constexpr uint32_t PLAYER_PAGE = 0xc000020du;
constexpr int APP_RECORDER = 0x10, APP_PHOTO = 0x14, APP_SOUND_RECORDER = 0x13, APP_SOUND_LIST = 0x1d,
              APP_MUSIC_LIST = 0x1c, APP_VIDEO_INPUT_RECORDER = 0x12, APP_ENG_MENU = 3;

app_record& page_record(int page) { return *app_table[MODE_MENU_FIRST_APP + page]; }
// The page takes keys and output events once its picture is shown.
bool idle(const app_record& r) { return (r.flags & APP_IDLE) && !(r.flags & APP_BUSY); }
bool sensor_mode() {
  uint32_t m = status_get(S_VIN_MODE);
  return m >= 1 && m <= 19;
}
void tell_player(uint32_t value) {
  if (status_get(S_MODE_MENU_PLAYER) == 1) app_player_control(PLAYER_PAGE, value);
}

void enter(app_record& r, int page) {
  int target = -1;
  switch (page) {
    case 0:
      if (!sensor_mode()) return;
      if (pref_get(P_FLICKER) == 0) app_device().image(0xB6000887u, 1, 0);
      target = APP_RECORDER;
      break;
    case 1:
      if (sensor_mode()) target = APP_PHOTO;
      break;
    case 2: target = APP_SOUND_RECORDER; break;
    case 3:
    case 4: target = static_cast<int>(status_get(S_THUMB_APP)); break;
    case 5: target = APP_SOUND_LIST; break;
    case 6: target = APP_MUSIC_LIST; break;
    case 7:
      if (!sensor_mode()) target = APP_VIDEO_INPUT_RECORDER;
      break;
    default: target = APP_ENG_MENU; break;
  }
  if (target >= 0) r.switch_to(target);
}

int page_on_message(int page, uint32_t word) {
  if (app_check_started(MODE_MENU_FIRST_APP + page) < 0) return -1;
  app_record& r = page_record(page);
  bool free = !(r.flags & APP_BUSY);
  switch (word) {
    case MODE_READY:
      if (r.flags & APP_IDLE) return 0;
      r.flags |= APP_IDLE | APP_BUSY;
      // A picture the player refuses, or cannot show, ends the wait too: busy for good, the page
      // would take no key again.
      if (app_show_mode_picture(page) != 0) r.flags &= ~APP_BUSY;
      return 0;
    case PICTURE_SHOWN:
    case PICTURE_FAILED:
      r.flags &= ~APP_BUSY;
      printk("mode menu: page %d %s", page, word == PICTURE_SHOWN ? "shown" : "not shown");
      return 0;
    case KEY_LEFT:
    case KEY_RIGHT:
    case KEY_UP:
    case KEY_DOWN: {
      // A page before its ready word is not busy but shows nothing yet: its keys wait for the picture.
      if (!free || !(r.flags & APP_IDLE)) return 0;
      mode_menu_key k = word == KEY_LEFT    ? MODE_LEFT
                        : word == KEY_RIGHT ? MODE_RIGHT
                        : word == KEY_UP    ? MODE_UP
                                            : MODE_DOWN;
      r.switch_to(MODE_MENU_FIRST_APP + mode_menu_neighbour(page, k));
      return 0;
    }
    // The board's OK is the record key, as in the other menus.
    case KEY_OK:
    case KEY_RECORD:
      if (free && (r.flags & APP_IDLE)) enter(r, page);
      return 0;
    case KEY_0F: return 0;
    default: break;
  }
  if (app_output_event_kept(word)) {
    if (idle(r))
      app_output_event(word);
    else
      status_set(S_DEFERRED_MESSAGE, word);
    return 0;
  }
  if (app_output_event_when_ready(word)) {
    if (idle(r)) app_output_event(word);
    return 0;
  }
  dly_tsk(0);
  return 0;
}

int page_start(int page) {
  app_record& r = page_record(page);
  tell_player(0);
  r.flags |= APP_INITIALISED | APP_STARTED;
  app_device().graphics(HIDE_ALL, 0, 0);
  app_player_transit(7, 0x20000000u);
  return 0;
}

int page_stop(int page) {
  tell_player(1);
  page_record(page).state &= ~APP_STARTED;
  return 0;
}

template <int PAGE>
int page_message(uint32_t word) {
  return page_on_message(PAGE, word);
}
template <int PAGE>
int page_start() {
  return page_start(PAGE);
}
template <int PAGE>
int page_stop() {
  return page_stop(PAGE);
}
struct page_ops {
  int (*on_message)(uint32_t);
  int (*start)();
  int (*stop)();
};
constexpr page_ops PAGE_OPS[MODE_MENU_PAGES] = {
    {page_message<0>, page_start<0>, page_stop<0>}, {page_message<1>, page_start<1>, page_stop<1>},
    {page_message<2>, page_start<2>, page_stop<2>}, {page_message<3>, page_start<3>, page_stop<3>},
    {page_message<4>, page_start<4>, page_stop<4>}, {page_message<5>, page_start<5>, page_stop<5>},
    {page_message<6>, page_start<6>, page_stop<6>}, {page_message<7>, page_start<7>, page_stop<7>},
    {page_message<8>, page_start<8>, page_stop<8>},
};

// ---- Reboot ----
int reboot_start() {
  app_record& r = *app_table[REBOOT_APP];
  r.flags |= APP_INITIALISED;
  if (!(r.flags & APP_STARTED)) {
    r.flags |= APP_IDLE | APP_STARTED | APP_BUSY;
    printk("QMP_gobj_hide_all()");
    app_device().graphics(HIDE_ALL, 0, 0);
    app_device().graphics(GRAPHICS_SETTING, 0x10, 0);
  }
  hmsg_post(KEY_OK);
  return 0;
}
int reboot_stop() { return 0; }
int reboot_on_message(uint32_t word) {
  if (app_check_started(REBOOT_APP) < 0) return -1;
  app_record& r = *app_table[REBOOT_APP];
  if (word == KEY_OK && (r.flags & APP_IDLE)) {
    r.flags &= ~(APP_IDLE | APP_BUSY);
    printk("=========================");
    printk("======= Reboot System =======");
    printk("=========================");
    app_device().reboot();
  }
  return 0;
}

}   // namespace

int mode_menu_neighbour(int page, mode_menu_key key) {
  static constexpr int STEP[4] = {8, 1, 6, 3};
  return (page + STEP[key]) % MODE_MENU_PAGES;
}

void app_mode_menu_install() {
  for (int p = 0; p < MODE_MENU_PAGES; p++) {
    app_record& r = page_record(p);
    r.on_message = PAGE_OPS[p].on_message;
    r.start = PAGE_OPS[p].start;
    r.stop = PAGE_OPS[p].stop;
  }
  app_record& r = *app_table[REBOOT_APP];
  r.on_message = reboot_on_message;
  r.start = reboot_start;
  r.stop = reboot_stop;
}
