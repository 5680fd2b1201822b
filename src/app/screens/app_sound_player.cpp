// The sound player. Its start asks for the playback mode; the mode's ready word (7) opens the list's
// current sound paused and starts the photos' slide show behind it (the logo when there is no photo).
// A sound is playable when its information reads as a sound and, while HDMI carries the output, its
// rate is one HDMI's audio takes (32, 44.1 or 48 kHz); others are walked over. OK plays, and OK while
// playing leaves; key 0 pauses; UP and DOWN open the previous and next sound (playing on when it
// played). The end of a sound follows the play option (pref 0x5c) as the video player's does.
#include "app_sound_player.h"

#include <cstring>

#include "src/app/app.h"
#include "src/app/app_pref.h"
#include "src/app/app_services.h"
#include "src/app/app_standins.h"
#include "src/app/ui/app_dialog.h"
#include "src/app/ui/app_list_view.h"
#include "src/app/ui/app_osd_text.h"
#include "src/app/ui/app_player_services.h"
#include "src/app/ui/app_util.h"
#include "app_player_common.h"
#include "src/mw/dmf/dmf.h"
#include "src/system/printk.h"

namespace {

constexpr int SELF = APP_SOUND_PLAYER, APP_MENU = 3;
constexpr int32_t SOUNDS = 1;
constexpr int NAME = 64;
constexpr uint32_t KEY = 0xfffe0000u;
constexpr uint32_t KEY_PAUSE = KEY + 0x00, KEY_UP = KEY + 0x02, KEY_DOWN = KEY + 0x03, KEY_VOLUME_UP = KEY + 0x08,
                   KEY_VOLUME_DOWN = KEY + 0x09, KEY_RECORD = KEY + 0x0c, KEY_MENU = KEY + 0x10, KEY_OK = KEY + 0x11,
                   KEY_OSD_LEVEL = KEY + 0x1c, KEY_DELETE = KEY + 0x26;
constexpr uint32_t MODE_READY = 7, END_OF_SOUND = 0x40040001u, TICKER_ON = 0x40040003u, TICKER_OFF = 0x40040004u,
                   CARD_CHECKED = 0xf0020003u, CARD_REMOVED = 0xf0020004u;
constexpr uint32_t SHOW = 0xB500000Cu, HIDE_ALL = 0xB5000014u, BITMAP = 0xB5000012u, UPDATE = 0xB5000019u,
                   PANEL_SETTING = 0xB7000019u;
constexpr uint32_t SOUND_PLAYBACK = 0x60000000u;
constexpr int32_t OP_STOP = 304, OP_PLAY = 310, OP_PAUSE = 312;
constexpr uint32_t OBJ_PLAY_STATE = 62, BITMAP_PLAY = 557, BITMAP_PAUSE = 23;
constexpr uint32_t STR_YES = 41, STR_NO = 42, STR_DELETE_FAILED = 334, STR_SET = 43;
constexpr uint32_t HDMI_IN_USE = 2;
// The private word: the delete question, the delete running, the slide show, the box of a sound HDMI
// cannot carry, the result box.
constexpr uint32_t PRIVATE_ASK = 0x1, PRIVATE_DELETING = 0x2, PRIVATE_SLIDES = 0x4, PRIVATE_UNSUPPORTED = 0x8,
                   PRIVATE_RESULT = 0x10;
constexpr int32_t PLAYING = 1, PAUSED = 2;

sound_player_state g_state;

constexpr player_app P{SELF};
app_record& self() { return P.rec(); }
constexpr auto gfx = player_gfx;
constexpr auto leave_to = player_leave_to;

void leave() {
  self().flags &= ~APP_BUSY;
  g_state.play_state = PAUSED;
  player_back(P);
}

void state_icon() {
  gfx(BITMAP, OBJ_PLAY_STATE, g_state.play_state == PLAYING ? BITMAP_PLAY : BITMAP_PAUSE);
  gfx(SHOW, 0, OBJ_PLAY_STATE);
}
void show_name() { player_show_name(g_state.path); }

// Timer 3: the elapsed time while the sound plays.
void time_tick(int why) {
  if (why != APP_TIMER_TICK || !(self().flags & APP_BUSY) || P.has_child()) return;
  app_set_play_time(player_time_ms() / 1000);
}

void play() {
  player_control(OP_PLAY, 0);
  g_state.play_state = PLAYING;
  self().flags |= APP_BUSY;
  app_timer_register(3, time_tick);
  state_icon();
}
bool pause() {
  if (player_control(OP_PAUSE, 0) != 0) return false;
  g_state.play_state = PAUSED;
  self().flags &= ~APP_BUSY;
  state_icon();
  return true;
}

bool playable(const char16_t* path) {
  app_media_info info{};
  if (app_get_media_info(path, &info) != 0 || info.media_type != 3) return false;
  if (status_get(S_VOUT_TYPE) != HDMI_IN_USE) return true;
  return info.sample_rate == 32000 || info.sample_rate == 44100 || info.sample_rate == 48000;
}

bool step_list(char16_t* path, int which) {
  if (which == 2) return QMP_dmf_get_prev_file(SOUNDS, path, NAME) >= 0 && path[0];
  if (which == 1) return QMP_dmf_get_next_file(SOUNDS, path, NAME) >= 0 && path[0];
  return QMP_dmf_get_cur_file(SOUNDS, path, NAME) >= 0 && path[0];
}

void slides_start() { player_slides_start(P, PRIVATE_SLIDES, false); }
void slides_end() { player_slides_end(P, PRIVATE_SLIDES); }

// ---- The end of a sound by the play option ----
bool peek_next(char16_t* path) {
  return step_list(path, 1) || (QMP_dmf_get_first_file(SOUNDS, path, NAME) >= 0 && path[0]);
}
void make_current(const char16_t* path) { QMP_dmf_set_cur_file(SOUNDS, path); }
int open_current() { return sound_player_show(0); }
constexpr player_sound_list LIST{peek_next, make_current, open_current};
void end_of_sound() {
  player_control(OP_STOP, 1);
  if (player_end_of_sound(LIST, g_state.list_start, leave) && g_state.play_state == PLAYING && P.ready()) play();
}

// ---- Deleting ----
int delete_yes();
int delete_no();
int result_ok();
app_dialog_item g_yes{STR_YES, delete_yes}, g_no{STR_NO, delete_no}, g_set{STR_SET, result_ok};
player_delete g_delete =
    player_delete_dialogs(SOUNDS, PRIVATE_ASK, PRIVATE_RESULT, PRIVATE_DELETING, 3, &g_yes, &g_no, &g_set);

int delete_yes() {
  player_control(OP_STOP, 1);
  player_delete_yes(P, g_delete, g_state.path);
  return 0;
}
int delete_no() {
  player_delete_close(P, g_delete);
  if (g_state.play_state == PLAYING) play();
  gfx(UPDATE, 0, 0);
  return 0;
}
int result_ok() {
  if (player_delete_close(P, g_delete)) sound_player_show(0);
  g_state.play_state = PAUSED;
  state_icon();
  gfx(UPDATE, 0, 0);
  return 0;
}
void delete_ended(bool done) {
  if (!player_delete_end(P, g_delete, done)) return;
  if (QMP_dmf_get_file_amount(SOUNDS) <= 0) {
    leave();
    return;
  }
  sound_player_show(0);
  g_state.play_state = PAUSED;
  state_icon();
}
// The sound's play state is kept: NO plays on.
void pause_for_delete() {
  if (g_state.play_state != PLAYING || player_control(OP_PAUSE, 0) != 0) return;
  self().flags &= ~APP_BUSY;
  app_timer_unregister(3, time_tick);
}

void pause_for_hdmi() { pause(); }
void stop_for_hdmi() { player_control(OP_STOP, 1); }
constexpr player_sound_hooks HDMI_HOOKS{PRIVATE_UNSUPPORTED, pause_for_hdmi, stop_for_hdmi, leave};

// ---- The record ----
int on_message(uint32_t word) {
  int answer = 0;
  // Only the delete's result counts while it runs (and the exit request).
  if (player_words_first(P, g_delete, word, "Sound Player", delete_ended, nullptr, &answer)) return answer;
  switch (word) {
    case MODE_READY:
      if (P.ready()) return 0;
      self().flags |= APP_IDLE | APP_BUSY;
      app_device().display(PANEL_SETTING, 0, 0);
      QMP_dmf_get_cur_file(SOUNDS, g_state.list_start, NAME);
      player_show_sound_picture(true);
      if (sound_player_show(0) < 0) {
        player_show_sound_picture(false);
        return 0;
      }
      slides_start();
      g_state.play_state = PAUSED;
      state_icon();
      return 0;
    case KEY_VOLUME_UP: app_set_volume(int(pref_get(P_VOLUME)) + 2); return 0;
    case KEY_VOLUME_DOWN: {
      int v = int(pref_get(P_VOLUME)) - 2;
      app_set_volume(v < 3 ? 0 : v);
      return 0;
    }
    case KEY_PAUSE:
      if (pause()) app_process_pending_events();
      return 0;
    case KEY_UP:
    case KEY_DOWN:
      player_control(OP_STOP, 1);
      sound_player_show(word == KEY_UP ? 2 : 1);
      if (g_state.play_state == PLAYING && P.ready()) play();
      return 0;
    case KEY_OK:
    case KEY_RECORD:
      if (g_state.play_state != PLAYING)
        play();
      else
        leave();
      return 0;
    case KEY_MENU: leave_to(APP_MENU); return 0;
    case KEY_OSD_LEVEL: app_standin("the on-screen display's level stepped"); return 0;
    case KEY_DELETE: player_delete_ask(P, g_delete, pause_for_delete); return 0;
    case CARD_CHECKED:
    case CARD_REMOVED: leave(); return 0;
    case END_OF_SOUND: end_of_sound(); return 0;
    case TICKER_ON: app_timer_register(3, time_tick); return 0;
    case TICKER_OFF: app_timer_unregister(3, time_tick); return 0;
    default: break;
  }
  if (player_hdmi_word(P, HDMI_HOOKS, word, g_state.path)) return 0;
  player_other_word(P, word, leave);
  return 0;
}

int start() {
  if (player_first_start(P, SOUND_PLAYBACK)) {
    g_state.play_state = PAUSED;
    app_play_direction = APP_PLAY_FORWARD;
    app_play_speed = 0x100;
    app_set_play_time(0);
  }
  if (P.ready()) {
    // Back from a covering child: the screen and the slide show again.
    slides_start();
    state_icon();
    show_name();
    app_set_play_time(player_time_ms() / 1000);
  }
  return 0;
}

int stop() {
  app_record& r = self();
  gfx(HIDE_ALL, 0, 0);
  slides_end();
  if (!(r.flags & APP_IDLE)) {
    // Being left: the sound stops, a dialog closes.
    app_device().reset_layout();
    player_control(OP_STOP, 1);
    r.flags &= ~APP_BUSY;
    r.state &= ~(PRIVATE_ASK | PRIVATE_DELETING | PRIVATE_RESULT);
    app_timer_unregister(3, time_tick);
    player_delete_abandon(P, g_delete);
  }
  return 0;
}

}   // namespace

int sound_player_show(int which) {
  char16_t path[NAME] = {};
  bool have = step_list(path, which);
  if (!have && which != 0)
    have = which == 1 ? QMP_dmf_get_first_file(SOUNDS, path, NAME) >= 0 && path[0]
                      : QMP_dmf_get_last_file(SOUNDS, path, NAME) >= 0 && path[0];
  int n = QMP_dmf_get_file_amount(SOUNDS);
  int step = which == 2 ? 2 : 1;
  for (int tries = 0; have && !playable(path); tries++) {
    have = tries < n && step_list(path, step);
    if (!have && tries < n)
      have = step == 1 ? QMP_dmf_get_first_file(SOUNDS, path, NAME) >= 0 && path[0]
                       : QMP_dmf_get_last_file(SOUNDS, path, NAME) >= 0 && path[0];
  }
  if (!have) {
    printk("No valid files.");
    self().flags = (self().flags & ~APP_BUSY) | APP_IDLE;
    leave();
    return -1;
  }
  QMP_dmf_set_cur_file(SOUNDS, path);
  memcpy(g_state.path, path, sizeof g_state.path);
  const app_device_ops& d = app_device();
  if (!d.play_open || d.play_open(path, 1) != 0) {
    leave();
    return -1;
  }
  show_name();
  return 0;
}

const sound_player_state& sound_player() { return g_state; }

void app_sound_player_install() {
  player_install(P, on_message, start, stop);
  sound_player_reset();
}

void sound_player_reset() {
  g_state = {};
  g_delete.result.title = STR_DELETE_FAILED;
}
