// The music player. Its start asks for the playback mode; the mode's ready word (7) opens the AUDIO
// list's current sound paused, with its lyrics, and starts the photos' slide show behind it. A sound
// is playable when its information reads as a sound and, while HDMI carries the output, its rate is
// one HDMI's audio takes (32, 44.1 or 48 kHz); others are walked over. OK and key 0 play and pause
// (OK while playing leaves); UP and DOWN open the previous and next sound, playing on when it played.
// While it plays, timer 3 refreshes the elapsed time, the play bar and the lyric line. The volume keys
// step by 4 and repeat every tick of timer 2 while held; the bar hides 5 s after the release.
#include "app_music_player.h"

#include <cstring>

#include "app_audio_list.h"
#include "app_player_common.h"
#include "kernel.h"
#include "src/app/app.h"
#include "src/app/app_pref.h"
#include "src/app/app_services.h"
#include "src/app/app_standins.h"
#include "src/app/ui/app_list_view.h"
#include "src/drivers/periph/key_input.h"
#include "src/app/ui/app_osd_text.h"
#include "src/app/ui/app_player_services.h"
#include "src/storage/ff.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

namespace {

constexpr int SELF = APP_MUSIC_PLAYER, APP_MENU = 3;
constexpr uint32_t KEY = 0xfffe0000u, RELEASE = 0xfffea000u;
constexpr uint32_t KEY_PAUSE = KEY + 0x00, KEY_UP = KEY + 0x02, KEY_DOWN = KEY + 0x03, KEY_VOLUME_UP = KEY + 0x08,
                   KEY_VOLUME_DOWN = KEY + 0x09, KEY_RECORD = KEY + 0x0c, KEY_MENU = KEY + 0x10, KEY_OK = KEY + 0x11,
                   KEY_OSD_LEVEL = KEY + 0x1c, KEY_DELETE = KEY + 0x26;
constexpr uint32_t MODE_READY = 7, END_OF_SOUND = 0x40040001u, TICKER_ON = 0x40040003u, TICKER_OFF = 0x40040004u;
constexpr uint32_t SHOW = 0xB500000Cu, HIDE = 0xB500000Du, HIDE_ALL = 0xB5000014u, TEXT = 0xB5000010u,
                   BITMAP = 0xB5000012u, SET_SIZE = 0xB500000Fu, UPDATE = 0xB5000019u, PANEL_SETTING = 0xB7000019u;
constexpr uint32_t SOUND_PLAYBACK = 0x60000000u;
constexpr int32_t OP_STOP = 304, OP_PLAY = 310, OP_PAUSE = 312;
constexpr uint32_t OBJ_PLAY_STATE = 62, OBJ_PLAY_BAR = 112, OBJ_PLAY_KNOB = 113, OBJ_VOLUME_BAR = 114,
                   OBJ_VOLUME_KNOB = 115, OBJ_LYRIC = 116, STR_LYRIC = 604, BITMAP_PLAY = 557, BITMAP_PAUSE = 23;
// The bars' widths on the TV layout (the panel's are half).
constexpr uint32_t PLAY_BAR_WIDTH = 624, VOLUME_BAR_WIDTH = 200, BAR_HEIGHT = 12;
constexpr uint32_t STR_YES = 41, STR_NO = 42, STR_OK = 308, STR_DELETE_FAILED = 334;
constexpr uint32_t HDMI_IN_USE = 2;
constexpr int VOLUME_MAX = 64, VOLUME_STEP = 4;
// The private word: the delete question, the delete running, the slide show, the box of a sound HDMI
// cannot carry, the result box.
constexpr uint32_t PRIVATE_ASK = 0x1, PRIVATE_DELETING = 0x2, PRIVATE_SLIDES = 0x4, PRIVATE_UNSUPPORTED = 0x8,
                   PRIVATE_RESULT = 0x10;
constexpr int32_t PLAYING = 1, PAUSED = 2;

music_player_state g_state;

constexpr player_app P{SELF};
app_record& self() { return P.rec(); }
constexpr auto gfx = player_gfx;

void leave() {
  self().flags &= ~APP_BUSY;
  g_state.play_state = PAUSED;
  player_back(P);
}

// A bar's knob drawn as its filled part, 'value' of 'max' of the bar's width.
void knob(uint32_t object, uint32_t width, int32_t value, int32_t max) {
  static uint16_t w[2], h[2];
  uint32_t v = max > 0 && value > 0 ? uint32_t(value > max ? max : value) : 0;
  w[0] = uint16_t(width * v / uint32_t(max > 0 ? max : 1));
  w[1] = uint16_t(w[0] / 2);
  h[0] = uint16_t(BAR_HEIGHT), h[1] = uint16_t(BAR_HEIGHT / 2);
  static uintptr_t size[3];
  size[0] = object, size[1] = reinterpret_cast<uintptr_t>(w), size[2] = reinterpret_cast<uintptr_t>(h);
  gfx(SET_SIZE, 0, reinterpret_cast<uintptr_t>(size));
  gfx(v ? SHOW : HIDE, 0, object);
}

void state_icon() {
  gfx(BITMAP, OBJ_PLAY_STATE, g_state.play_state == PLAYING ? BITMAP_PLAY : BITMAP_PAUSE);
  gfx(SHOW, 0, OBJ_PLAY_STATE);
}
void show_play_bar() {
  if (g_state.progress_mode != 1) return;
  gfx(SHOW, 0, OBJ_PLAY_BAR);
  knob(OBJ_PLAY_KNOB, PLAY_BAR_WIDTH, player_time_ms() / 1000, g_state.total);
}
void hide_lyric() { gfx(HIDE, 0, OBJ_LYRIC); }

// The screen of the sound: its picture, the icon, the times, the play bar and the name.
void show_screen() {
  player_show_sound_picture(true);
  state_icon();
  app_set_total_time(g_state.total);
  app_set_play_time(player_time_ms() / 1000);
  show_play_bar();
  player_show_name(g_state.path);
}

// ---- The lyrics ----
void lyrics_close() {
  if (g_state.text && rel_mpl(MEM_POOL_CACHED, g_state.text) != E_OK) printk("can not release memory");
  g_state.text = nullptr;
  g_state.size = 0;
  g_state.count = 0;
  g_state.shown = -1;
}
// The file beside the sound with "lrc" for its extension's three characters, read whole.
void lyrics_load() {
  lyrics_close();
  char16_t path[AUDIO_LIST_PATH];
  memcpy(path, g_state.path, sizeof path);
  size_t n = 0;
  while (n < size_t(AUDIO_LIST_PATH) - 1 && path[n]) n++;
  if (n < 3) return;
  path[n - 3] = u'l', path[n - 2] = u'r', path[n - 1] = u'c';
  app_wide_names wide;
  FF_STAT st{};
  if (ff_fstat(path, &st) != 0 || st.size == 0) {
    printk("audio file not exist");
    return;
  }
  FF_FILE* f = ff_fopen(path, u"r");
  if (!f) {
    printk("audio file fopen err");
    return;
  }
  VP text = nullptr;
  uint32_t size = st.size > 0xffffffu ? 0xffffffu : uint32_t(st.size);
  if (get_mpl(MEM_POOL_CACHED, size, &text) != E_OK) {
    printk("No more memory");
    ff_fclose(f);
    return;
  }
  int64_t got = ff_fread(text, 1, size, f);
  // The file is closed at once: the lines are read from the bytes kept, not from the card.
  ff_fclose(f);
  g_state.text = static_cast<uint8_t*>(text);
  if (got <= 0) {
    lyrics_close();
    return;
  }
  g_state.size = uint32_t(got);
  g_state.count = lyrics_parse(g_state.text, g_state.size, g_state.table, LYRIC_ENTRIES);
}

// Timer 3 while the sound plays: the elapsed time, the play bar and the lyric line of the play time.
void lyrics_tick(int why) {
  if (why != APP_TIMER_TICK || !(self().flags & APP_BUSY) || P.has_child()) return;
  int32_t t = player_time_ms();
  app_set_play_time(t / 1000);
  if (g_state.progress_mode == 1) knob(OBJ_PLAY_KNOB, PLAY_BAR_WIDTH, t / 1000, g_state.total);
  app_device().reset_layout();
  if (g_state.size == 0 || g_state.count == 0) return;
  int i = lyrics_entry_at(g_state.table, g_state.count, t);
  if (i < 0 || i == g_state.shown) return;
  char16_t line[LYRIC_LINE + 1];
  lyrics_line(g_state.text, g_state.size, g_state.table[i], line);
  app_device().set_string(pref_get(P_LANGUAGE), STR_LYRIC, line);
  gfx(TEXT, OBJ_LYRIC, STR_LYRIC);
  gfx(SHOW, 0, OBJ_LYRIC);
  app_device().reset_layout();
  g_state.shown = int16_t(i);
}

// ---- Play and pause ----
void play() {
  app_timer_register(3, lyrics_tick);
  self().flags |= APP_BUSY;
  player_control(OP_PLAY, 0);
  g_state.play_state = PLAYING;
  state_icon();
}
void pause() {
  if (player_control(OP_PAUSE, 0) != 0) return;
  g_state.play_state = PAUSED;
  self().flags &= ~APP_BUSY;
  state_icon();
  app_process_pending_events();
}
// Playback stopped: the lyric timer and the lyrics go, the line and the elapsed time clear.
void stop_playback() {
  self().flags &= ~APP_BUSY;
  app_timer_unregister(3, lyrics_tick);
  player_control(OP_STOP, 1);
  lyrics_close();
  hide_lyric();
  app_set_play_time(0);
}

bool playable(const char16_t* path, app_media_info* info) {
  if (!path[0] || app_get_media_info(path, info) != 0 || info->media_type != 3) return false;
  if (status_get(S_VOUT_TYPE) != HDMI_IN_USE) return true;
  return info->sample_rate == 32000 || info->sample_rate == 44100 || info->sample_rate == 48000;
}
int step_list(char16_t* path, int which) {
  return which == 2 ? audio_list_prev(path) : which == 1 ? audio_list_next(path) : audio_list_get_cur(path);
}

// ---- The volume bar ----
void volume_step(bool up) {
  int v = int(pref_get(P_VOLUME));
  v = up ? (v + VOLUME_STEP > VOLUME_MAX ? VOLUME_MAX : v + VOLUME_STEP) : (v - VOLUME_STEP < 1 ? 0 : v - VOLUME_STEP);
  gfx(SHOW, 0, OBJ_VOLUME_BAR);
  knob(OBJ_VOLUME_KNOB, VOLUME_BAR_WIDTH, v, VOLUME_MAX);
  app_set_volume(v);
}
void volume_hide(int why);
void volume_up_repeat(int why) {
  if (why == APP_TIMER_TICK) volume_step(true);
}
void volume_down_repeat(int why) {
  if (why == APP_TIMER_TICK) volume_step(false);
}
void volume_hide(int why) {
  if (why != APP_TIMER_TICK) return;
  gfx(HIDE, 0, OBJ_VOLUME_BAR);
  gfx(HIDE, 0, OBJ_VOLUME_KNOB);
  app_timer_unregister(5, volume_hide);
}
void volume_release(bool up) {
  app_timer_unregister(2, up ? volume_up_repeat : volume_down_repeat);
  app_timer_register(5, volume_hide);
}
void volume_key(bool up) {
  app_timer_unregister(5, volume_hide);
  volume_step(up);
  // A key of the remote posts no release (its repeat frames press it again): one step a press, the bar
  // hidden as after a release.
  if (ir_key_active)
    volume_release(up);
  else
    app_timer_register(2, up ? volume_up_repeat : volume_down_repeat);
}

// ---- The end of a sound by the play option ----
bool peek_next(char16_t* path) {
  int n = audio_list_count();
  return n > 0 && audio_list_get(path, (audio_list_cur_index() + 1) % n) == 0;
}
void make_current(const char16_t*) {
  char16_t path[AUDIO_LIST_PATH];
  audio_list_next(path);
}
int open_current() { return music_player_play(0); }
constexpr player_sound_list LIST{peek_next, make_current, open_current};
void end_of_sound() {
  stop_playback();
  if (player_end_of_sound(LIST, g_state.list_start, leave) && g_state.play_state == PLAYING && P.ready()) play();
}

// ---- Deleting ----
int delete_yes();
int delete_no();
int result_ok();
app_dialog_item g_yes{STR_YES, delete_yes}, g_no{STR_NO, delete_no}, g_ok{STR_OK, result_ok};
int locked(const char16_t* path) {
  int flag = 0;
  return audio_list_is_readonly(path, &flag) < 0 ? -1 : flag;
}
player_delete g_delete = player_delete_dialogs(-1, PRIVATE_ASK, PRIVATE_RESULT, PRIVATE_DELETING, 3, &g_yes, &g_no,
                                               &g_ok, locked, audio_list_delete);

int delete_yes() {
  stop_playback();
  player_delete_yes(P, g_delete, g_state.path);
  return 0;
}
int delete_no() {
  player_delete_close(P, g_delete);
  app_device().reset_layout();
  if (g_state.play_state == PLAYING) play();
  gfx(UPDATE, 0, 0);
  return 0;
}
int result_ok() {
  player_delete_close(P, g_delete);
  music_player_play(0);
  g_state.play_state = PAUSED;
  state_icon();
  gfx(UPDATE, 0, 0);
  return 0;
}
void delete_ended(bool done) {
  if (done) app_show_delete_progress(1, 1);
  if (!player_delete_end(P, g_delete, done)) return;
  if (audio_list_count() <= 0) {
    leave();
    return;
  }
  music_player_play(0);
  g_state.play_state = PAUSED;
  state_icon();
}
void pause_for_delete() {
  if (g_state.play_state != PLAYING || player_control(OP_PAUSE, 0) != 0) return;
  g_state.play_state = PAUSED;
  state_icon();
  self().flags &= ~APP_BUSY;
  app_timer_unregister(3, lyrics_tick);
}

void pause_for_hdmi() {
  if (g_state.play_state != PLAYING || player_control(OP_PAUSE, 0) != 0) return;
  g_state.play_state = PAUSED;
  self().flags &= ~APP_BUSY;
  state_icon();
}
constexpr player_sound_hooks HDMI_HOOKS{PRIVATE_UNSUPPORTED, pause_for_hdmi, stop_playback, leave};

// ---- The record ----
int on_message(uint32_t word) {
  int answer = 0;
  // Only the delete's result counts while it runs (and the exit request).
  if (player_words_first(P, g_delete, word, "Sound Player", delete_ended, nullptr, &answer)) return answer;
  switch (word) {
    case MODE_READY:
      if (P.ready()) return 0;
      self().flags |= APP_IDLE;
      app_device().display(PANEL_SETTING, 0, 0);
      audio_list_get_cur(g_state.list_start);
      if (music_player_play(0) == 0) player_slides_start(P, PRIVATE_SLIDES, true);
      return 0;
    case KEY_VOLUME_UP:
    case KEY_VOLUME_DOWN: volume_key(word == KEY_VOLUME_UP); return 0;
    case RELEASE + 0x08:
    case RELEASE + 0x09: volume_release(word == RELEASE + 0x08); return 0;
    case KEY_PAUSE:
      if (g_state.play_state == PLAYING)
        pause();
      else
        play();
      return 0;
    case KEY_UP:
    case KEY_DOWN:
      stop_playback();
      music_player_play(word == KEY_UP ? 2 : 1);
      if (g_state.play_state == PLAYING && P.ready()) play();
      return 0;
    case KEY_OK:
    case KEY_RECORD:
      if (g_state.play_state == PLAYING)
        leave();
      else
        play();
      return 0;
    case KEY_MENU:
      if (P.ready()) player_leave_to(APP_MENU);
      return 0;
    case KEY_OSD_LEVEL: app_standin("the on-screen display's level stepped"); return 0;
    case KEY_DELETE: player_delete_ask(P, g_delete, pause_for_delete); return 0;
    case 0xf0020003u:
    case 0xf0020004u: leave(); return 0;
    case END_OF_SOUND: end_of_sound(); return 0;
    case TICKER_ON: app_timer_register(3, lyrics_tick); return 0;
    case TICKER_OFF: app_timer_unregister(3, lyrics_tick); return 0;
    default: break;
  }
  if (player_hdmi_word(P, HDMI_HOOKS, word, g_state.path)) return 0;
  player_other_word(P, word, leave);
  return 0;
}

int start() {
  if (player_first_start(P, SOUND_PLAYBACK)) {
    app_standin("QMP_play_set_zoom_report 0");
    g_state.play_state = 0;
    app_play_direction = APP_PLAY_FORWARD;
    app_play_speed = 0x100;
    app_set_play_time(0);
    app_set_total_time(0);
  }
  if (P.ready()) {
    // Back from a covering child: the slide show and the screen again.
    player_slides_start(P, PRIVATE_SLIDES, true);
    show_screen();
  }
  return 0;
}

int stop() {
  app_record& r = self();
  gfx(HIDE_ALL, 0, 0);
  app_timer_unregister(2, volume_up_repeat);
  app_timer_unregister(2, volume_down_repeat);
  app_timer_unregister(5, volume_hide);
  player_slides_end(P, PRIVATE_SLIDES);
  if (!P.ready()) {
    // Being left: the sound stops, a dialog closes.
    app_device().reset_layout();
    stop_playback();
    r.state &= ~(PRIVATE_ASK | PRIVATE_DELETING | PRIVATE_RESULT);
    player_delete_abandon(P, g_delete);
  }
  return 0;
}

}   // namespace

int music_player_play(int which) {
  char16_t path[AUDIO_LIST_PATH] = {};
  app_media_info info{};
  step_list(path, which);
  int n = audio_list_count();
  int step = which == 2 ? 2 : 1;
  for (int tries = 0; tries < n && !playable(path, &info); tries++) step_list(path, step);
  if (!playable(path, &info)) {
    printk("No valid files.");
    self().flags = (self().flags & ~APP_BUSY) | APP_IDLE;
    leave();
    return -1;
  }
  memcpy(g_state.path, path, sizeof g_state.path);
  // A sound whose information gives no duration has no play bar and shows the no-time text.
  g_state.progress_mode = info.duration_ms ? 1 : 2;
  g_state.total = info.duration_ms ? int32_t(info.duration_ms / 1000) : -1;
  app_set_total_time(g_state.total);
  app_set_play_time(0);
  lyrics_load();
  const app_device_ops& d = app_device();
  if (!d.play_open || d.play_open(path, 1) != 0) {
    leave();
    return -1;
  }
  app_play_direction = APP_PLAY_FORWARD;
  app_play_speed = 0x100;
  if (g_state.play_state == 0) g_state.play_state = PAUSED;
  if (app_current_id() == SELF) show_screen();
  return 0;
}

const music_player_state& music_player() { return g_state; }

void app_music_player_install() {
  player_install(P, on_message, start, stop);
  music_player_reset();
}

void music_player_reset() {
  g_state = {};
  g_state.shown = -1;
  g_delete.result.title = STR_DELETE_FAILED;
  audio_list_reset();
}
