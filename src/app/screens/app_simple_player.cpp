// The simple video player: a playlist of the registry played as one movie (the player opens the
// playlist itself and runs through its entries), and its short names of the playlist and the entry.
#include "app_simple_player.h"

#include <cstring>
#include <initializer_list>

#include "src/app/app.h"
#include "src/app/app_pref.h"
#include "src/app/app_services.h"
#include "src/app/app_standins.h"
#include "src/app/car/app_icons.h"
#include "src/app/ui/app_dialog.h"
#include "src/app/ui/app_list_view.h"
#include "src/app/ui/app_osd_text.h"
#include "src/app/ui/app_player_services.h"
#include "src/app/ui/app_util.h"
#include "app_player_common.h"
#include "app_thumb_view.h"
#include "src/mw/mw_api.h"
#include "platform/kernel/kernel.h"
#include "src/system/printk.h"

namespace {

constexpr uint32_t SHOW = 0xB500000Cu, TEXT = 0xB5000010u;
constexpr uint32_t OBJ_PLAYLIST = 68, OBJ_ENTRY = 69, STR_PLAYLIST = 31, STR_ENTRY = 32, STR_BLANK = 30;

// The string must end in a zero unit, because nothing else bounds the count.
int length(const char16_t* s) {
  int n = 0;
  while (s[n]) n++;
  return n;
}
// Searches from the end, so dots earlier in the path don't count: for "a.b.c" with n = 5 the
// result is 3. An empty string gives -1.
int last_dot(const char16_t* s, int n) {
  for (int k = n - 1; k >= 0; k--)
    if (s[k] == u'.') return k;
  return -1;
}
// The characters [from, from + count) of the path onto 'out' at 'at', or false when they lie outside it.
bool take(const char16_t* path, int n, int from, int count, char16_t* out, int* at) {
  // The range is checked before the first unit is copied, so a refused call leaves both 'out' and
  // '*at' as they were.
  if (from < 0 || from + count > n) return false;
  for (int k = 0; k < count; k++) out[(*at)++] = path[from + k];
  return true;
}
// On failure the terminator goes to out[0], which hides whatever an earlier successful take had
// already written. The caller then sees an empty string, not half a name.
int finish(bool ok, char16_t* out, int at) {
  out[ok ? at : 0] = 0;
  return ok ? 0 : -1;
}

// With r non-zero 'name' is not read and the string slot keeps its old text; the object is pointed
// at the blank string instead. The object is shown in both cases, so a blank replaces the previous
// name on the screen.
int show(uint32_t object, uint32_t slot, const char16_t* name, int r) {
  if (r == 0) app_device().set_string(pref_get(P_LANGUAGE), slot, name);
  app_device().graphics(TEXT, object, r == 0 ? slot : STR_BLANK);
  app_device().graphics(SHOW, 0, object);
  return r;
}

}   // namespace

// For "pList0001.pls" n is 13 and the dot is at 9, so scheme 0 starts at 9 - 4 = 5 and scheme 1 at
// 13 - 8 = 5. The two agree only when the extension has three characters, since scheme 1 counts
// from the end of the path. Scheme 1 still needs a dot somewhere, though it does not use its
// position.
int simple_player_playlist_short_name(const char16_t* path, int scheme, char16_t* out) {
  int n = length(path), dot = last_dot(path, n), at = 0;
  bool ok = dot >= 0 && take(path, n, scheme == 1 ? n - 8 : dot - 4, 4, out, &at);
  return finish(ok, out, at);
}

// In "D:\DCIM\100MEDIA\FILE0001.MOV" the dot is at 25: 25 - 17 = 8 is the start of "100" and 25 -
// 4 = 21 the start of "0001". The fixed distance of 17 holds only for an eight-character folder
// and an eight-character file name. The longest result is 3 + 1 + 4 units and the terminator, 9 of
// the 12 in the buffer.
int simple_player_entry_short_name(const char16_t* path, int scheme, char16_t* out) {
  int n = length(path), dot = last_dot(path, n), at = 0;
  bool ok = dot >= 0;
  if (ok && scheme == 1) {
    ok = take(path, n, dot - 5, 5, out, &at);
  } else if (ok) {
    ok = take(path, n, dot - 17, 3, out, &at);
    if (ok) out[at++] = u'-';
    ok = ok && take(path, n, dot - 4, 4, out, &at);
  }
  return finish(ok, out, at);
}

// The scheme is read from the status at every call, so a name shown later follows a change of it.
int simple_player_show_playlist_name(const char16_t* path) {
  char16_t name[SIMPLE_PLAYER_SHORT_NAME];
  int r = simple_player_playlist_short_name(path, int(status_get(S_FILE_SYSTEM)), name);
  return show(OBJ_PLAYLIST, STR_PLAYLIST, name, r);
}

int simple_player_show_entry_name(const char16_t* path) {
  char16_t name[SIMPLE_PLAYER_SHORT_NAME];
  int r = simple_player_entry_short_name(path, int(status_get(S_FILE_SYSTEM)), name);
  return show(OBJ_ENTRY, STR_ENTRY, name, r);
}

// ---- The player ----
namespace {

constexpr int SELF = APP_SIMPLE_PLAYER, APP_MENU = 3;
constexpr uint32_t KEY = 0xfffe0000u;
constexpr uint32_t KEY_PAUSE = KEY + 0x00, KEY_REVERSE = KEY + 0x01, KEY_SLOWER = KEY + 0x02, KEY_FASTER = KEY + 0x03,
                   KEY_RECORD = KEY + 0x0c, KEY_CAPTURE = KEY + 0x0e, KEY_MENU = KEY + 0x10, KEY_OK = KEY + 0x11,
                   KEY_OSD_LEVEL = KEY + 0x1c, KEY_DELETE = KEY + 0x26;
constexpr uint32_t MODE_READY = 7, END_OF_PLAYLIST = 0x40040001u, TICKER_ON = 0x40040003u, TICKER_OFF = 0x40040004u,
                   LEAVE = 0x4004000du, OUTPUT_CHANGED = 0xf0030500u, CARD_CHECKED = 0xf0020003u,
                   CARD_REMOVED = 0xf0020004u;
constexpr uint32_t HIDE = 0xB500000Du, HIDE_ALL = 0xB5000014u, BITMAP = 0xB5000012u, UPDATE = 0xB5000019u,
                   PANEL_SETTING = 0xB7000019u;
constexpr uint32_t MOVIE_PLAYBACK = 0x10000000u;
constexpr int32_t OP_STEP = 303, OP_STOP = 304, OP_PLAY = 310, OP_PLAY_BACK = 311, OP_PAUSE = 312, OP_SEEK = 320,
                  OP_ITEM = 322;
constexpr uint32_t OBJ_PICTURE = 41, OBJ_STATE = 62, OBJ_RESOLUTION = 35, OBJ_RATE = 37, OBJ_PLAY_TIME = 13,
                   OBJ_TOTAL_TIME = 14;
constexpr uint32_t BITMAP_PICTURE = 477, BITMAP_PLAY = 557, BITMAP_PAUSE = 23, BITMAP_STEP = 521;
constexpr uint32_t STR_DELETE_FILE = 321, STR_YES = 41, STR_NO = 42, STR_CARD_PROTECTED = 38;
// Set in the record's state while the delete question is open; on_message offers words to the
// dialog first as long as it is set.
constexpr uint32_t PRIVATE_DELETE = 0x2;
// Speeds are in 1/256 of normal: 0x100 is x1, 4 is 1/64, 0x400 is x4 and 0x4000 is x64.
constexpr int32_t SPEED_NORMAL = 0x100, SPEED_MIN = 4, SPEED_MAX = 0x400, SPEED_MAX_CABAC = 0x4000;
constexpr int TIMER_TIME = 3, STEP_SHOWN_MS = 200;
constexpr app_field P_PLAY_OPTIONS{0x5c, 1};
constexpr int32_t PLIST_NAME = 128;

simple_player_state g_state;

constexpr player_app P{SELF};
app_record& self() { return P.rec(); }
constexpr auto gfx = player_gfx;
uintptr_t w(const void* q) { return reinterpret_cast<uintptr_t>(q); }
void set_busy(bool on) {
  if (on)
    self().flags |= APP_BUSY;
  else
    self().flags &= ~APP_BUSY;
}
bool backward() { return app_play_direction == APP_PLAY_BACKWARD; }
thumb_page* entries_page() { return thumb_page_of(THUMB_KIND_ENTRIES); }
// Goes to the application held in the status, while leave_to_previous goes to the one in this
// record. The busy flag is dropped before either switch.
void leave_to_return() {
  set_busy(false);
  player_leave_to(int(status_get(S_THUMB_APP)));
}
void leave_to_previous() {
  set_busy(false);
  player_leave_to(self().previous);
}

void icon(uint32_t bitmap) {
  gfx(BITMAP, OBJ_STATE, bitmap);
  gfx(SHOW, 0, OBJ_STATE);
}
void state_icon() {
  icon(app_play_state == APP_PLAYING ? BITMAP_PLAY : app_play_state == 2 ? BITMAP_STEP : BITMAP_PAUSE);
}

// With the x4 limit, doubling from 0x100 gives 0x200, then 0x400, and 0x800 is cut back to 0x400.
// Halving stops at 4, and a speed of 0 is also raised to 4.
int32_t clamp_speed(int32_t v) {
  int32_t top = g_state.media_flag ? SPEED_MAX_CABAC : SPEED_MAX;
  return v < SPEED_MIN ? SPEED_MIN : v > top ? top : v;
}
// Play on in the current direction at the current speed.
int32_t play_on() {
  // The caller sets app_play_state before coming here, because state_icon draws from it.
  int32_t r = player_control(backward() ? OP_PLAY_BACK : OP_PLAY, uint32_t(app_play_speed));
  state_icon();
  set_busy(true);
  return r;
}
// A pause; false when the player refused it.
bool pause() {
  // A refusal returns before anything is changed, so state, speed and icon still describe the
  // playing movie. On success the speed goes back to normal but the direction is kept, and pending
  // events are handled last, when the paused state is complete.
  if (player_control(OP_PAUSE, 0) != 0) return false;
  app_play_state = APP_PAUSED;
  app_play_speed = SPEED_NORMAL;
  state_icon();
  set_busy(false);
  app_process_pending_events();
  return true;
}

// ---- The display ----
void osd(int mode) {
  // Mode 0 sets the values of a fresh start without showing the objects, 1 fills them from g_state
  // and shows them, 2 hides them and 3 rewrites just the elapsed time. An unknown mode returns
  // before the final update.
  switch (mode) {
    case 0:
      gfx(BITMAP, OBJ_PICTURE, BITMAP_PICTURE);
      app_play_direction = APP_PLAY_FORWARD;
      app_play_speed = SPEED_NORMAL;
      app_play_state = APP_PAUSED;
      gfx(BITMAP, OBJ_STATE, BITMAP_PAUSE);
      app_set_total_time(0);
      app_set_play_time(0);
      break;
    case 1:
      gfx(SHOW, 0, OBJ_PICTURE);
      gfx(SHOW, 0, OBJ_STATE);
      gfx(BITMAP, OBJ_RESOLUTION, app_size_icon(g_state.width, g_state.height));
      gfx(SHOW, 0, OBJ_RESOLUTION);
      gfx(BITMAP, OBJ_RATE, app_rate_icon(g_state.scan, g_state.rate));
      gfx(SHOW, 0, OBJ_RATE);
      app_set_total_time(int32_t(g_state.duration_ms / 1000));
      gfx(SHOW, 0, OBJ_TOTAL_TIME);
      gfx(SHOW, 0, OBJ_PLAY_TIME);
      break;
    case 2:
      for (uint32_t o : {OBJ_PICTURE, OBJ_STATE, OBJ_RESOLUTION, OBJ_RATE, OBJ_PLAY_TIME, OBJ_TOTAL_TIME})
        gfx(HIDE, 0, o);
      break;
    case 3: app_set_play_time(player_time_ms() / 1000); break;
    default: return;
  }
  gfx(UPDATE, 0, 0);
}

// ---- The playlist ----
int32_t item_at(int32_t ms, char16_t* name) {
  const app_device_ops& d = app_device();
  // Without the device operation the answer is entry 0 and 'name' is left untouched, so callers
  // that look at the name clear it first.
  return d.play_item_at_time ? d.play_item_at_time(ms, name) : 0;
}
void set_cursor(int32_t index) {
  // Without an entries page the index is dropped, and cursor() then answers 0.
  if (thumb_page* p = entries_page()) p->cursor = index;
}
int32_t cursor() {
  thumb_page* p = entries_page();
  return p ? p->cursor : 0;
}
// The playlist's movie: the first entry's picture and rate, every entry's length added up. False
// when the playlist does not open or holds no readable entry.
bool read_playlist(const char16_t* playlist) {
  // This return comes before the playlist is open; from here on the function has one way out,
  // through the closing call below.
  if (QMP_plist_cmd027(w(playlist)) != 0) return false;
  int32_t n = QMP_plist_cmd02e();
  char16_t name[PLIST_NAME] = {};
  int32_t index = 0;
  uint32_t total = 0;
  bool first = true;
  for (int32_t k = 0; k < n; k++) {
    int r =
        k == 0 ? QMP_plist_cmd01a(w(name), PLIST_NAME, w(&index)) : QMP_plist_cmd01e(w(name), PLIST_NAME, w(&index));
    app_media_info info{};
    // An entry that cannot be read, or is not of media type 1, is passed over without failing the
    // playlist. Lengths of 10000 ms, unreadable and 5000 ms add up to 15000.
    if (r != 0 || app_get_media_info(name, &info) != 0 || info.media_type != 1) continue;
    // This is the first readable entry, which need not be entry 0.
    if (first) {
      g_state.width = info.width, g_state.height = info.height, g_state.scan = info.scan;
      g_state.rate = player_clip_rate(info.width, info.height, info.scan, info.frame_rate);
      first = false;
    }
    total += info.duration_ms;
  }
  QMP_plist_cmd028(0, 0);
  g_state.duration_ms = total;
  return !first;
}

void show_names() {
  simple_player_show_playlist_name(g_state.playlist);
  simple_player_show_entry_name(g_state.entry);
}

}   // namespace

// Reads the playlist, sets the output, checks the current entry, opens the player and then starts
// it by mode. The result is 0 on the failure paths too, so callers can't learn from it whether the
// movie plays. g_state.playlist must be set before the call.
int simple_player_play(int mode) {
  if (!read_playlist(g_state.playlist)) {
    leave_to_previous();
    return 0;
  }
  constexpr app_field S_CLIP_WIDTH{0x30, 4}, S_CLIP_HEIGHT{0x34, 4}, S_CLIP_SCAN{0x2b, 1}, S_CLIP_RATE{0x2c, 4};
  status_set(S_CLIP_WIDTH, g_state.width);
  status_set(S_CLIP_HEIGHT, g_state.height);
  status_set(S_CLIP_SCAN, g_state.scan);
  status_set(S_CLIP_RATE, g_state.rate);
  app_vout_for_video(g_state.width, g_state.scan, g_state.rate);
  app_set_total_time(int32_t(g_state.duration_ms / 1000));
  // The registry's current entry: the playlist's first once opened. The registry's copy is closed
  // again at once (the player reads the playlist itself): held open, it would keep the file from
  // being removed by the entries' grid once the player is left.
  char16_t name[PLIST_NAME] = {};
  int32_t index = 0;
  QMP_plist_cmd027(w(g_state.playlist));
  if (QMP_plist_cmd01c(w(name), PLIST_NAME, w(&index)) == 0) {
    // 'name' is twice as long as the entry field, so the copy stays inside it and may cut a long
    // name; the next line puts the terminator back. If the registry gives no entry, the earlier
    // g_state.entry stays and is the one checked below.
    memcpy(g_state.entry, name, sizeof g_state.entry);
    g_state.entry[SIMPLE_PLAYER_NAME - 1] = 0;
  }
  QMP_plist_cmd028(0, 0);
  show_names();
  app_media_info info{};
  bool readable = app_get_media_info(g_state.entry, &info) == 0 && info.media_type == 1;
  // The media information carries no entropy-coding flag: the x4 limit that every stream decodes at.
  g_state.media_flag = 0;
  // The order matters: an unreadable entry ends the test before the fields of 'info' are used.
  if (!readable || app_check_video_playable({info.width, info.frame_rate, info.cavlc}) != 0) {
    leave_to_previous();
    return 0;
  }
  osd(1);
  const app_device_ops& d = app_device();
  set_busy(true);
  // A player that does not open leaves this application on the screen with the busy flag cleared,
  // unlike the checks above, which go back to the previous one.
  if (!d.play_open || d.play_open(g_state.playlist, 3) != 0) {
    set_busy(false);
    d.reset_layout();
    return 0;
  }
  bool refused = false;
  if (mode == 1) {
    // The entry is selected before the pause, so that the movie stands at the cursor's entry.
    // delete_yes relies on this by moving the cursor before it calls with mode 1.
    player_control(OP_ITEM, uint32_t(cursor()));
    player_control(OP_PAUSE, 0);
    app_play_direction = APP_PLAY_FORWARD;
    app_play_state = APP_PAUSED;
    app_play_speed = SPEED_NORMAL;
    icon(BITMAP_PAUSE);
    app_set_play_time(0);
    set_busy(false);
  } else {
    if (app_play_direction == 0) app_play_direction = APP_PLAY_FORWARD;
    // The speed comes from the playlist played before, so it is brought within the limit set for
    // this one.
    app_play_speed = clamp_speed(app_play_speed);
    state_icon();
    if (app_play_state == APP_PLAYING && !backward()) {
      refused = player_control(OP_PLAY, uint32_t(app_play_speed)) != 0;
      set_busy(!refused);
    } else if (app_play_state == APP_PLAYING) {
      // Backward play has to begin at the end of the whole movie, so the position moves there
      // first, and the elapsed time is set to the total to match.
      player_control(OP_SEEK, g_state.duration_ms);
      refused = player_control(OP_PLAY_BACK, uint32_t(app_play_speed)) != 0;
      set_busy(!refused);
      app_set_play_time(int32_t(g_state.duration_ms / 1000));
    } else {
      app_play_direction = APP_PLAY_FORWARD;
      app_play_speed = 0;
      refused = player_control(OP_PAUSE, 0) != 0;
      set_busy(false);
    }
  }
  if (!refused) osd(3);
  d.reset_layout();
  return 0;
}

namespace {

// Timer 3, 250 ms: the entries page's cursor on the entry playing, its short name when it changes,
// the elapsed time every fourth tick.
void time_tick(int why) {
  // Nothing is drawn or moved while a child covers the player.
  if (why != APP_TIMER_TICK || P.has_child()) return;
  int32_t t = player_time_ms();
  char16_t name[SIMPLE_PLAYER_NAME] = {};
  // The elapsed time is the source of both results: the index for the cursor and the name, which
  // is compared below.
  set_cursor(item_at(t, name));
  // Runs 1, 2, 3, 0, so at 250 ms a tick the time is rewritten once a second.
  g_state.ticks = (g_state.ticks + 1) % 4;
  if (g_state.ticks == 0) app_set_play_time(t / 1000);
  // The whole array is compared, not just the text, which is why 'name' is cleared before it is
  // filled. An empty name keeps the one shown.
  if (name[0] && memcmp(name, g_state.entry, sizeof name) != 0) {
    simple_player_show_entry_name(name);
    memcpy(g_state.entry, name, sizeof name);
  }
  gfx(UPDATE, 0, 0);
}

// The next (or previous) playlist of the registry into the playlist path: 0, or -1.
int step_registry(bool back, char16_t* out) { return back ? QMP_plist_cmd017(w(out)) : QMP_plist_cmd016(w(out)); }
void play_playlist(const char16_t* name) {
  // Copies the full 64 units, so 'name' must point at an array of SIMPLE_PLAYER_NAME units and not
  // at a shorter string.
  memcpy(g_state.playlist, name, sizeof g_state.playlist);
  simple_player_play(2);
}

// The playlist's end, by the play option: 0 leaves; 1 the next playlist (the previous backwards)
// until the registry comes back to the one the play began at, which leaves with the one before it
// current; 2 the same again; 3 round the registry.
void end_of_playlist() {
  app_timer_unregister(2, app_notice_blink);
  if (player_control(OP_STOP, 1) == 0) set_busy(false);
  char16_t next[SIMPLE_PLAYER_NAME] = {};
  switch (pref_get(P_PLAY_OPTIONS)) {
    case 0: leave_to_return(); return;
    case 1:
      if (step_registry(backward(), next) != 0) {
        leave_to_return();
        return;
      }
      // With playlists A, B, C and a start at B, the order is B, C, A; the next step gives B
      // again, which equals list_start. The step the other way then gives A, and that one is made
      // current before leaving.
      if (memcmp(next, g_state.list_start, sizeof next) != 0) {
        play_playlist(next);
        return;
      }
      step_registry(!backward(), next);
      QMP_plist_cmd013(w(next));
      leave_to_return();
      return;
    case 2:
      if (QMP_plist_cmd012(w(next)) == 0) play_playlist(next);
      return;
    case 3:
      if (step_registry(backward(), next) == 0) play_playlist(next);
      return;
    default: return;
  }
}

// ---- Keys ----
void scan(bool faster) {
  app_play_state = APP_PLAYING;
  // Works from a pause as well: at 0x100 the faster key starts play at 0x200 and the slower one at
  // 0x80.
  app_play_speed = clamp_speed(faster ? app_play_speed * 2 : app_play_speed / 2);
  play_on();
}
// Any scan speed is dropped, and a paused movie starts to play in the new direction.
void reverse() {
  app_play_state = APP_PLAYING;
  app_play_speed = SPEED_NORMAL;
  app_play_direction = backward() ? APP_PLAY_FORWARD : APP_PLAY_BACKWARD;
  play_on();
}
void pause_or_step() {
  if (app_play_state == APP_PLAYING) {
    pause();
    return;
  }
  // State 2 lasts only while the step's icon is up; it ends as a pause, so the next press steps
  // again.
  app_play_state = 2;
  player_control(OP_STEP, backward() ? 1 : 0);
  icon(BITMAP_STEP);
  app_device().reset_layout();
  // The calling task sleeps here, which keeps the step icon visible for 200 ms before the pause
  // icon replaces it.
  dly_tsk(STEP_SHOWN_MS);
  app_play_state = APP_PAUSED;
  icon(BITMAP_PAUSE);
  set_busy(false);
}
// Leaves only from play at normal speed, in either direction. During a scan or a pause it returns
// to normal speed and keeps the direction.
void ok_key() {
  if (app_play_state == APP_PLAYING && app_play_speed == SPEED_NORMAL) {
    leave_to_previous();
    return;
  }
  app_play_state = APP_PLAYING;
  app_play_speed = SPEED_NORMAL;
  play_on();
}
void notice(uint32_t string) { app_show_notice_string(string, 1); }
// A still of the picture; a playing movie plays on in its direction and speed after it.
int32_t g_capture_speed;
void capture() {
  if (P.has_child()) self().switch_to(SELF);
  bool was_playing = app_play_state == APP_PLAYING;
  // Saved before the pause, because pause() sets the speed back to normal. It is a file-level
  // variable since the callback that plays on has no captures.
  g_capture_speed = app_play_speed;
  player_capture_still(was_playing ? pause : nullptr, [] {
    app_play_state = APP_PLAYING;
    app_play_speed = g_capture_speed;
    play_on();
  });
}

// ---- Deleting the playing entry ----
int delete_yes();
int delete_no();
app_dialog_item g_yes{STR_YES, delete_yes}, g_no{STR_NO, delete_no};
app_dialog g_ask{2, STR_DELETE_FILE, 2, 2, 2, {&g_yes, &app_dialog_spacer, &g_no}};

// Also called from stop() when no question is open; clearing flags that are not set changes
// nothing.
void close_question() {
  self().flags &= ~APP_NO_SWITCH;
  self().state &= ~PRIVATE_DELETE;
}
int delete_yes() {
  // The time is taken while the movie is still open, before the stop, because the entry to delete
  // is found from it.
  int32_t t = player_time_ms();
  if (player_control(OP_STOP, 0) == 0) set_busy(false);
  osd(2);
  self().state &= ~PRIVATE_DELETE;
  int32_t at = item_at(t, nullptr);
  set_cursor(at);
  QMP_plist_cmd027(w(g_state.playlist));
  QMP_plist_cmd031(w(g_state.playlist), uint32_t(at));
  self().flags &= ~APP_NO_SWITCH;
  // The count is read after the removal and before the registry's playlist is closed.
  int32_t left = QMP_plist_cmd02e();
  if (thumb_page* p = entries_page()) p->total = left < 0 ? 0 : left;
  QMP_plist_cmd028(0, 0);
  if (left <= 0) {
    set_busy(false);
    // The playlist is already closed here; the file goes together with its last entry, and there
    // is nothing left to play.
    QMP_plist_cmd023(w(g_state.playlist));
    leave_to_return();
    return 0;
  }
  // Deleting entry 4 of five leaves four, so the cursor moves to 3. Deleting entry 1 leaves the
  // cursor at 1, which is now the entry that followed.
  if (at >= left) set_cursor(left - 1);
  simple_player_play(1);
  return 0;
}
int delete_no() {
  close_question();
  return 0;
}
void ask_delete() {
  if (P.has_child()) return;
  if (status_get(S_CARD_WRITE_PROTECTED) != 0) {
    notice(STR_CARD_PROTECTED);
    return;
  }
  // The movie must be paused before the question is put; if the player refuses, no question
  // appears. The dialog test comes after it because pause() handles pending events.
  if (app_play_state == APP_PLAYING && !pause()) return;
  if (P.dialog_open()) return;
  self().flags |= APP_NO_SWITCH;
  self().state |= PRIVATE_DELETE;
  // Set at every opening, so the choice made last time is not carried over.
  g_ask.current = g_ask.selected = 2;
  app_dialog_open(&g_ask);
  gfx(UPDATE, 0, 0);
}

// ---- The record ----
int on_message(uint32_t word) {
  if (app_check_started(SELF) < 0) return -1;
  // The record key counts as OK in the dialog. A word the dialog answers with 0 ends here; others
  // go on to the switch.
  if ((self().state & PRIVATE_DELETE) && app_dialog_on_message(&g_ask, word == KEY_RECORD ? KEY_OK : word) == 0)
    return 0;
  switch (word) {
    case MODE_READY:
      // A second ready word is ignored, so the playlist is not opened again under a running movie.
      if (P.ready()) return 0;
      self().flags |= APP_IDLE;
      app_device().display(PANEL_SETTING, 0, 0);
      QMP_plist_cmd012(w(g_state.playlist));
      // Replaces the list start that start() had set: the end of a playlist is compared with the
      // one play really began at.
      memcpy(g_state.list_start, g_state.playlist, sizeof g_state.list_start);
      set_busy(true);
      simple_player_play(1);
      return 0;
    case KEY_FASTER:
    case KEY_SLOWER: scan(word == KEY_FASTER); return 0;
    case KEY_REVERSE: reverse(); return 0;
    case KEY_PAUSE: pause_or_step(); return 0;
    // The panel's OK is its record key, as in the menus.
    case KEY_OK:
    case KEY_RECORD:
      if (P.ready()) ok_key();
      return 0;
    case KEY_CAPTURE:
      if (!P.dialog_open()) capture();
      return 0;
    case KEY_MENU: player_leave_to(APP_MENU); return 0;
    case KEY_OSD_LEVEL: app_standin("the on-screen display's level stepped"); return 0;
    case KEY_DELETE: ask_delete(); return 0;
    case OUTPUT_CHANGED: app_vout_for_video(g_state.width, g_state.scan, g_state.rate); return 0;
    case CARD_CHECKED:
    case CARD_REMOVED: leave_to_return(); return 0;
    case END_OF_PLAYLIST: end_of_playlist(); return 0;
    case TICKER_ON: app_timer_register(TIMER_TIME, time_tick); return 0;
    case TICKER_OFF: app_timer_unregister(TIMER_TIME, time_tick); return 0;
    case LEAVE:
      app_timer_unregister(2, app_notice_blink);
      leave_to_return();
      return 0;
    default: break;
  }
  // Both ends of the range belong to it. A word that is not due is still taken here and does not
  // reach the shared handler.
  if (word >= 0x120000u && word <= 0x120014u) {
    if (app_output_event_due(word, P.ready())) app_output_event(word);
    return 0;
  }
  player_shared_word(self(), word, leave_to_return);
  return 0;
}

// Runs on the first start and again when a child that covered the player closes; the second block
// is for the latter.
int start() {
  if (player_first_start(P, MOVIE_PLAYBACK)) {
    app_play_direction = 0;
    app_standin("the playback menu's entries 0x01-0x08 unavailable, 0x10-0x40 available");
    memset(g_state.entry, 0, sizeof g_state.entry);
    // The list start is the registry's first playlist; the current one stays current.
    char16_t current[SIMPLE_PLAYER_NAME] = {};
    QMP_plist_cmd012(w(current));
    QMP_plist_cmd014(w(g_state.list_start));
    QMP_plist_cmd013(w(current));
    osd(0);
  }
  if (P.ready()) {
    // Back from a covering child.
    show_names();
    // The time is written before mode 1 shows its object, so the old value does not appear first.
    osd(3);
    osd(1);
  }
  return 0;
}

// Also runs when a child covers the player. APP_IDLE is then still set, so the screen is cleared
// but the movie, timer and flags stay for start() to take up again.
int stop() {
  app_record& r = self();
  gfx(HIDE_ALL, 0, 0);
  if (!(r.flags & APP_IDLE)) {
    // Being left: the playlist stops.
    if (player_control(OP_STOP, 0) == 0) set_busy(false);
    osd(2);
    app_timer_unregister(TIMER_TIME, time_tick);
    // The flag tells whether the question is open, so it is tested before close_question clears
    // it.
    if (r.flags & APP_NO_SWITCH) app_dialog_close();
    close_question();
  }
  return 0;
}

}   // namespace

const simple_player_state& simple_player() { return g_state; }

void app_simple_player_install() { player_install(P, on_message, start, stop); }

// Clears g_state alone; the play direction, state and speed are kept elsewhere and are not
// touched.
void simple_player_reset() { g_state = {}; }
