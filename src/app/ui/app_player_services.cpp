// The video player's services. The copy key copies the clip with the asynchronous copy (its end comes
// to the player as 0x40060000) after the GPS data file, which is small and copied at once; both land
// in the same folders on the other drive, which are made first when missing.
#include "app_player_services.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "src/app/app.h"
#include "src/app/app_pref.h"
#include "src/app/app_services.h"
#include "src/app/app_standins.h"
#include "src/app/car/car_datalog.h"
#include "src/app/ui/app_dialog.h"
#include "src/app/ui/app_fs.h"
#include "src/app/ui/app_list_view.h"
#include "src/app/ui/app_osd_text.h"
#include "src/app/ui/app_util.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/player/plyr_qmp.h"
#include "src/storage/ff.h"
#include "src/system/printk.h"

// Shared by most of the functions below: player_play_current fills in the clip's size and total
// time, the time tick the play time, and the progress bar reads both times.
player_osd_state player_osd;
int32_t app_play_direction, app_play_state = APP_PAUSED, app_play_speed = 0x100;

namespace {

constexpr uint32_t SHOW = 0xB500000Cu, HIDE = 0xB500000Du, BIND = 0xB5000010u, HIDE_ALL = 0xB5000014u,
                   SET_SIZE = 0xB500000Fu, UPDATE = 0xB5000019u;
constexpr uint32_t OBJ_NOTICE = 65, OBJ_BAR_FRAME = 387, OBJ_BAR_HIDE_A = 192, OBJ_BAR_HIDE_B = 384;
// The PRIVATE_ bits belong to the player record's state word, DIALOG_KEYS to its flags word. The
// two must not be mixed, as the values overlap.
constexpr uint32_t PRIVATE_VOLUME = 0x40, PRIVATE_COPY = 0x4, PRIVATE_DIALOG = 0x20, DIALOG_KEYS = 0x40;
constexpr uint32_t STOP = 0x130;
constexpr int32_t MOVIES = 2;
// The length of each movie path buffer here, zero included. Paths are copied and compared as whole
// buffers, so all of them must have this length.
constexpr int NAME = 64;
constexpr uint32_t STR_SET = 43, STR_PROCESSING = 330;

// Ticks left before the volume display goes; each volume key sets it back to 3.
int g_volume_countdown = 3;
// The clip last prepared by player_play_current. player_update_osd reads its lock from here, and
// player_current_clip hands it out.
player_clip g_clip;

// The clip's picture and rate as the output takes them (sys_status 0x30, 0x34, 0x2b, 0x2c).
constexpr app_field S_CLIP_WIDTH{0x30, 4}, S_CLIP_HEIGHT{0x34, 4}, S_CLIP_SCAN{0x2b, 1}, S_CLIP_RATE{0x2c, 4};
constexpr app_field P_PLAY_OPTIONS{0x5c, 1};
constexpr uint32_t OBJ_PLAY_STATE = 41, BITMAP_PLAY = 557, BITMAP_PAUSE = 23, BITMAP_STOP = 504, OBJ_LOCK = 491;
constexpr uint32_t OBJ_PLAY_TIME = 13, OBJ_TOTAL_TIME = 14, SET_BITMAP = 0xB5000012u;
// The objects taken off the screen together, by player_stop in mode 0 and by case 2 of
// player_update_osd.
constexpr uint32_t OSD_OBJECTS[] = {41, 62, 64, 13, 14, 142, 141, 68, 35, 37, 491};
// Two bits, cleared together when the zoom goes back to 100.
constexpr uint32_t PRIVATE_ZOOMED = 0x18;

void gfx(uint32_t cmd, uintptr_t a, uintptr_t b) { app_device().graphics(cmd, a, b); }
void show(uint32_t o) { gfx(SHOW, 0, o); }
void hide(uint32_t o) { gfx(HIDE, 0, o); }
// Looks the record up in the table at each call, so nothing here keeps a pointer to it.
app_record& player() { return *app_table[APP_VIDEO_PLAYER]; }
bool player_has_child() { return player().child != 0; }

// ---- The player's dialog: one button that closes it ----
int close_button() {
  player_close_dialog();
  return 0;
}
app_dialog_item g_close_item = {STR_SET, close_button};
// One dialog serves all the messages opened here; open_dialog writes the title anew each time. The
// close button is its third item, behind two spacers.
app_dialog g_dialog = {1, 0, 1, 2, 2, {&app_dialog_spacer, &app_dialog_spacer, &g_close_item}};
// The copy's wait box, its dots stepping on timer 3.
app_wait_box g_copy_wait{STR_PROCESSING, 9, 0, 0, 0, {&app_dialog_spacer, nullptr, nullptr}};
void copy_dots(int why) {
  if (why == APP_TIMER_TICK) app_wait_box_step(&g_copy_wait);
}
void close_copy_wait() {
  // The timer goes before the box, so that no tick steps the dots of a closed box.
  app_timer_unregister(3, copy_dots);
  app_wait_box_close(&g_copy_wait);
}
void open_dialog(uint32_t title) {
  g_dialog.title = title;
  // The state bit and the key flag are set as a pair, and player_close_dialog clears them as a
  // pair.
  player().state |= PRIVATE_DIALOG;
  player().flags |= DIALOG_KEYS;
  app_dialog_open(&g_dialog);
  gfx(UPDATE, 0, 0);
}

// The other drive: the internal memory (A:) for a clip on the card, the card (D:) for one in the
// internal memory.
char other_drive(char letter) { return letter == 'A' || letter == 'a' ? 'D' : 'A'; }
// Keeps the low byte of each character and cuts at the room given. It is used here for log lines,
// not for names that are opened.
void narrow(const char16_t* in, char* out, size_t room) {
  size_t n = 0;
  for (; in[n] && n + 1 < room; n++) out[n] = char(in[n]);
  out[n] = 0;
}
void make_folders(char letter) {
  char path[32];
  // The ff_ calls below take narrow paths, so narrow names are switched on around them. The
  // earlier setting is kept in 'was' and must be given back at the end.
  int was = app_narrow_names_begin();
  FF_STAT st{};
  // Outermost folder first, since each one lies inside the one before it. A folder that exists is
  // left alone.
  for (const char* tail : {"\\DCIM", "\\DCIM\\100MEDIA", "\\DCIM\\100MEDIA\\GPS"}) {
    snprintf(path, sizeof path, "%c:%s", letter, tail);
    if (ff_fstat(path, &st) != 0) ff_mkdir(path);
  }
  app_narrow_names_end(was);
}
// The free space of the other drive in bytes (0 when it has none or cannot tell).
uint64_t other_free_bytes(char letter) {
  int32_t kb = app_device().free_space_kb(letter);
  // Widened before the multiplication: 4194304 KB is 4 GB, which no longer fits 32 bits.
  return kb > 0 ? uint64_t(kb) * 1024 : 0;
}

}   // namespace

int player_volume_step(bool up) {
  // Going down stops at 0. Going up has no limit here: v + 1 is handed to app_set_volume as it is.
  int v = int(pref_get(P_VOLUME));
  if (up)
    v++;
  else if (v > 0)
    v--;
  app_set_volume(v);
  char text[8];
  // The preference is read again after app_set_volume, so the text and the result give the value
  // that was kept, not the one asked for.
  snprintf(text, sizeof text, "%02u", unsigned(pref_get(P_VOLUME) % 100));
  char16_t wide[8];
  app_str_to_wstr(wide, 8, text);
  app_device().set_string(pref_get(P_LANGUAGE), PLAYER_STR_VOLUME, wide);
  gfx(BIND, PLAYER_OBJ_VOLUME, PLAYER_STR_VOLUME);
  printk("sys_status.pref->volume=%d", int(pref_get(P_VOLUME)));
  return int(pref_get(P_VOLUME));
}

int player_volume_key(bool up) {
  int v = player_volume_step(up);
  show(PLAYER_OBJ_VOLUME);
  show(PLAYER_OBJ_VOLUME_ICON);
  player().state |= PRIVATE_VOLUME;
  // Set again at each key, so the display goes three ticks after the last press, not the first.
  g_volume_countdown = 3;
  app_timer_register(1, player_volume_hide_tick);
  gfx(UPDATE, 0, 0);
  return v;
}

void player_volume_hide_tick(int why) {
  // Hiding is done on removal and not at the last tick, so the display also goes when something
  // else removes the timer.
  if (why == APP_TIMER_REMOVED) {
    g_volume_countdown = 3;
    player().state &= ~PRIVATE_VOLUME;
    hide(PLAYER_OBJ_VOLUME);
    hide(PLAYER_OBJ_VOLUME_ICON);
    gfx(UPDATE, 0, 0);
    return;
  }
  // Counts 3 to 2, 1 and 0: the third tick removes the timer.
  if (--g_volume_countdown <= 0) app_timer_unregister(1, player_volume_hide_tick);
}

void player_blink_tick(int why) {
  if (why == APP_TIMER_REMOVED) {
    player_osd.blink = 0;
    hide(OBJ_NOTICE);
    return;
  }
  // At count 0 the tick only counts. After that odd counts hide and even ones show: hidden at 1
  // and 3, shown at 2 and 4, hidden at 5, where the timer ends. With a child application open the
  // count goes on but nothing is drawn; "> 4" then ends the blink at the next odd count.
  if (player_osd.blink > 0 && !player_has_child()) {
    if (player_osd.blink % 2 == 0) {
      show(OBJ_NOTICE);
    } else {
      hide(OBJ_NOTICE);
      if (player_osd.blink > 4) app_timer_unregister(2, player_blink_tick);
    }
  }
  player_osd.blink++;
}

int32_t player_time_ms() {
  const app_device_ops& d = app_device();
  // A device without this operation reads as time 0.
  return d.play_time ? d.play_time() : 0;
}

void player_time_tick(int) {
  // A child application covers the player, so the time is neither read nor drawn until it is gone.
  if (player_has_child()) return;
  player_osd.play_time = player_time_ms() / 1000;
  app_set_play_time(player_osd.play_time);
  gfx(UPDATE, 0, 0);
}

void player_show_state_icon() {
  // Only the paused state gets the pause picture; each other state gets the play picture.
  gfx(SET_BITMAP, OBJ_PLAY_STATE, app_play_state == APP_PAUSED ? BITMAP_PAUSE : BITMAP_PLAY);
  show(OBJ_PLAY_STATE);
}

// 0 resets the values to those of a stopped player, 1 shows a clip's fixed data, 2 hides the
// player's objects and 3 renews the play time. Each of these ends with the update command; any
// other value returns without it.
void player_update_osd(int what) {
  switch (what) {
    case 0:
      gfx(SET_BITMAP, OBJ_PLAY_STATE, BITMAP_STOP);
      player_osd.play_state = 1;
      player_osd.speed = 256;
      player_osd.total_time = player_osd.play_time = 0;
      break;
    case 1:
      show(OBJ_PLAY_STATE);
      hide(OBJ_PLAY_TIME);
      // Stored before its object is shown, so the previous clip's total does not appear.
      app_set_total_time(player_osd.total_time);
      show(OBJ_TOTAL_TIME);
      app_show_zoom_ratio(int(player_osd.zoom));
      if (g_clip.locked)
        show(OBJ_LOCK);
      else
        hide(OBJ_LOCK);
      break;
    case 2:
      for (uint32_t o : OSD_OBJECTS) hide(o);
      break;
    case 3:
      player_osd.play_time = player_time_ms() / 1000;
      app_set_play_time(player_osd.play_time);
      show(OBJ_PLAY_TIME);
      break;
    default: return;
  }
  gfx(UPDATE, 0, 0);
}

namespace {

// The clip's media information, and whether this core decodes it.
bool playable(const char16_t* path, app_media_info* info) {
  // Fills 'info' on the way, and the caller goes on to use it for the clip that passed.
  if (app_get_media_info(path, info) != 0 || info->media_type != 1) return false;
  return app_check_video_playable({info->width, info->frame_rate, info->cavlc}) == 0;
}

// Back to the previous application: nothing of the list plays.
int give_up(const char16_t* from) {
  // Puts the list's current file back to 'from', stops the player and clears its screen. The -1 is
  // there for player_play_current to pass on.
  printk("No valid files.");
  QMP_dmf_set_cur_file(MOVIES, from);
  // Cleared without waiting for the stop's result, unlike in player_stop.
  player().flags &= ~APP_BUSY;
  player_control(int32_t(STOP), 0);
  player_update_osd(2);
  player_osd.zoom = 100;
  // Switches only while the player is still the current application and has one to go back to.
  if (app_current_id() == APP_VIDEO_PLAYER && player().previous > 0) app_current()->switch_to(player().previous);
  return -1;
}

}   // namespace

const player_clip& player_current_clip() { return g_clip; }

// Finds a playable clip, tells the output its size and rate, records it in g_clip and opens it.
// With 'how' 1 zoom and time start afresh; with 2 the clip is reopened at the time it had reached;
// otherwise it is opened paused with speed 0.
int player_play_current(int how) {
  char16_t path[NAME] = {}, start[NAME] = {};
  if (QMP_dmf_get_cur_file(MOVIES, path, NAME) < 0 || !path[0]) return give_up(path);
  // The search below overwrites 'path', so the starting movie is kept here, both to notice a full
  // round and to give back to the list on failure.
  memcpy(start, path, sizeof start);
  char text[NAME];
  narrow(path, text, sizeof text);
  printk("Start playing %s", text);
  app_media_info info{};
  if (!playable(path, &info)) {
    // The next playable movie in the play direction, once round the list at most; with play option 1
    // the movie the search began at ends it too.
    int n = QMP_dmf_get_file_amount(MOVIES);
    bool found = false;
    for (int k = 0; k < n && !found; k++) {
      int r = app_play_direction == APP_PLAY_BACKWARD ? QMP_dmf_get_prev_file(MOVIES, path, NAME)
                                                      : QMP_dmf_get_next_file(MOVIES, path, NAME);
      // A failed step ends the search, and so does coming back to the start with play option 1.
      // Otherwise the loop ends after n files.
      if (r < 0 || (pref_get(P_PLAY_OPTIONS) == 1 && memcmp(path, start, sizeof path) == 0)) break;
      found = playable(path, &info);
    }
    if (!found) return give_up(start);
    // The list moves only once a playable movie is found; 'info' already describes that movie.
    QMP_dmf_set_cur_file(MOVIES, path);
  }
  uint32_t rate = player_clip_rate(info.width, info.height, info.scan, info.frame_rate);
  status_set(S_CLIP_WIDTH, info.width);
  status_set(S_CLIP_HEIGHT, info.height);
  status_set(S_CLIP_SCAN, info.scan);
  status_set(S_CLIP_RATE, rate);
  app_vout_for_video(info.width, info.scan, rate);
  // Compared before player_osd takes the new size. A zoom made for one picture size is not carried
  // over to another.
  bool resized = info.width != player_osd.width || info.height != player_osd.height;
  memcpy(g_clip.path, path, sizeof g_clip.path);
  g_clip.width = info.width, g_clip.height = info.height, g_clip.rate = rate, g_clip.scan = info.scan;
  g_clip.duration_ms = info.duration_ms;
  uint32_t mode = 0;
  // A failed query counts as not locked.
  g_clip.locked = QMP_dmf_get_file_mode(MOVIES, path, &mode) >= 0 && mode == 1;
  printk("mode is %d", int(mode));
  player_osd.total_time = int32_t(info.duration_ms / 1000);
  if (how == 1 || resized) {
    player_osd.width = info.width;
    player_osd.height = info.height;
    // Rounds height / 32 up to a multiple of 4: 1080 gives 33 and then 36, 720 gives 22 and then
    // 24.
    player_osd.pitch = (info.height / 32 + 3) & ~3u;
    player_osd.zoom = 100;
    player().state &= ~PRIVATE_ZOOMED;
  }
  // The OSD is left alone when another application is on the screen.
  if (app_current_id() == APP_VIDEO_PLAYER) player_update_osd(1);
  const app_device_ops& d = app_device();
  if (how == 2) {
    // Again at the time it had reached, in its direction and speed.
    int32_t at = player_time_ms();
    if (!d.play_open || d.play_open(path, 3) != 0) return -1;
    // Keeps the speed within 4 to 0x400. The lower bound matters because a clip opened with 'how'
    // other than 1 was left with speed 0.
    if (app_play_speed < 4) app_play_speed = 4;
    if (app_play_speed > 0x400) app_play_speed = 0x400;
    player_control(320, uint32_t(at));
    // A paused clip is only put back at its time. A playing one is also set running again, 311
    // backward or 310 forward, and marked busy.
    if (app_play_state == APP_PLAYING) {
      player_control(app_play_direction == APP_PLAY_BACKWARD ? 311 : 310, uint32_t(app_play_speed));
      player().flags |= APP_BUSY;
    }
    player_show_state_icon();
    return 0;
  }
  // A player already busy is not opened again. When it is idle and the open fails, the state,
  // direction and speed keep their old values.
  if (!(player().flags & APP_BUSY) && (!d.play_open || d.play_open(path, 1) != 0)) return -1;
  app_play_state = APP_PAUSED;
  app_play_direction = APP_PLAY_FORWARD;
  app_play_speed = how == 1 ? 0x100 : 0;
  if (how == 1) {
    player_osd.play_time = 0;
    app_set_play_time(0);
  }
  player_show_state_icon();
  return 0;
}

// True means the word was dealt with here and the caller need not handle it. 'leave' is the
// caller's own way out, called after the card's state has been shown.
bool player_shared_word(app_record& r, uint32_t word, void (*leave)()) {
  switch (word) {
    case 0xf0020001u:   // the exit request
      // A player that is not busy does not switch, yet the request still counts as handled.
      if (r.flags & APP_BUSY) {
        r.flags &= ~APP_BUSY;
        uint32_t to = status_get(S_THUMB_APP);
        // Compared unsigned, so a value that would be negative as an int is refused as well.
        if (to < uint32_t(APP_COUNT)) app_current()->switch_to(int(to));
      }
      return true;
    case 0xf0010001u:   // the card pulled during a transfer
      printk("Illegal operation: Remove card during IO/busy");
      app_check_card_status();
      leave();
      return true;
    case 0x4006000eu:   // the media scan done
      status_set(S_STORAGE_STATE, 2);
      app_hide_notice();
      return true;
    default: return false;
  }
}

int32_t player_control(int32_t op, uint32_t arg) {
  const app_device_ops& d = app_device();
  // Without the operation the answer is 0, which callers such as player_stop take as success.
  return d.play_control ? d.play_control(op, arg) : 0;
}

int player_stop(uint32_t mode) {
  int r = player_control(int32_t(STOP), mode);
  // Mode 0 also clears the screen, and does so whatever the stop returned. Other modes leave the
  // OSD and the zoom as they are.
  if (mode == 0) {
    for (uint32_t o : OSD_OBJECTS) hide(o);
    app_device().reset_layout();
    player_osd.zoom = 100;
  }
  // Busy is cleared only by a stop that succeeded.
  if ((player().flags & APP_BUSY) && r == 0) player().flags &= ~APP_BUSY;
  return r;
}

void player_progress_bar(int why) {
  // The test for a total of 0 also protects the division below.
  if (why == APP_TIMER_REMOVED || player_osd.total_time == 0) {
    for (uint32_t o = OBJ_BAR_FRAME; o <= PLAYER_OBJ_BAR; o++) hide(o);
    return;
  }
  // At time 0 the bar's objects stay as they were.
  if (player_osd.play_time == 0) return;
  hide(OBJ_BAR_HIDE_A);
  hide(OBJ_BAR_HIDE_B);
  // Whole percents, so the bar moves in steps of a hundredth: 30 of 120 seconds gives 25 and a
  // quarter of the full width.
  int64_t percent = int64_t(player_osd.play_time) * 100 / player_osd.total_time;
  uint32_t width = uint32_t(int64_t(PLAYER_BAR_WIDTH) * percent / 100);
  // The size per layout (the TV's and the panel's), the same on both.
  static uint16_t w[2], h[2];
  w[0] = w[1] = uint16_t(width);
  h[0] = h[1] = uint16_t(PLAYER_BAR_HEIGHT);
  // Static like the two arrays it points to, so the addresses given to the graphics service stay
  // valid after the return.
  static uintptr_t size[3];
  size[0] = PLAYER_OBJ_BAR, size[1] = reinterpret_cast<uintptr_t>(w), size[2] = reinterpret_cast<uintptr_t>(h);
  gfx(SET_SIZE, 0, reinterpret_cast<uintptr_t>(size));
  for (uint32_t o = OBJ_BAR_FRAME; o < PLAYER_OBJ_BAR; o++) show(o);
  // Below one percent the width is 0 and the bar is hidden while its frame stays: 5 of 1200
  // seconds gives 0.
  if (width)
    show(PLAYER_OBJ_BAR);
  else
    hide(PLAYER_OBJ_BAR);
}

int player_step_size(int a, int b, int c, int d) {
  // Anything above 256 makes q at least 1, so the remainder below never divides by zero.
  if (d <= 256) return 1;
  int q = d / 256;
  // While q is at most one and a half times a, q itself is the step if it divides a evenly, else
  // a: with a = 30, d = 512 gives 2, and d = 1024 gives q = 4 and so 30.
  if (2 * q <= 3 * a) return a % q == 0 ? q : a;
  if (q < b / 2) return b;
  if (q < c / 2) return c;
  // At least 1, so that a c of 0 or 1 does not divide by zero.
  int half = c / 2 > 0 ? c / 2 : 1;
  // A multiple of c, with q divided by half of c and rounded up: c = 10 and q = 12 give (12 + 4) /
  // 5 = 3, so 30.
  return c * ((q + half - 1) / half);
}

// Only a 1920 x 1080 clip with scan 2 changes its rate, 29 to 59 and 25 to 50. Every other
// combination passes through.
uint32_t player_clip_rate(uint32_t width, uint32_t height, uint32_t scan, uint32_t rate) {
  if (width == 1920 && height == 1080 && scan == 2) {
    if (rate == 29) return 59;
    if (rate == 25) return 50;
  }
  return rate;
}

int player_copy_gps_data() {
  char16_t movie[NAME] = {};
  char from[NAME * 2], to[NAME * 2];
  if (QMP_dmf_get_cur_file(MOVIES, movie, NAME) < 0 || !movie[0] || !gps_log_path(movie, from, sizeof from)) return -1;
  printk("-----datfilename:%s", from);
  // Both buffers have the same size, so the copy fits. Only the drive letter then differs, which
  // is why the folders must already exist on the other drive.
  strcpy(to, from);
  to[0] = other_drive(from[0]);
  int was = app_narrow_names_begin();
  int r = ff_copy(from, to);
  app_narrow_names_end(was);
  return r < 0 ? -1 : 0;
}

// Returns 0 in each case: a refusal is told by a dialog, and the end of the copy by a later word
// to player_copy_result.
int player_copy_to_other_drive() {
  char16_t movie[NAME] = {};
  if (QMP_dmf_get_cur_file(MOVIES, movie, NAME) < 0 || !movie[0]) return 0;
  char target = other_drive(char(movie[0]));
  // The target's folders, whichever drive it is (a clip in the internal memory goes to the card).
  make_folders(target);
  // Playback stops and the screen is cleared before the checks, so a refusal dialog also opens on
  // an empty screen.
  player_stop(0);
  gfx(HIDE_ALL, 0, 0);
  uint32_t mode = 0, size = 0;
  // A locked clip is not copied.
  if (QMP_dmf_get_file_mode(MOVIES, movie, &mode) >= 0 && mode == 1) {
    open_dialog(PLAYER_STR_READ_ONLY);
    return 0;
  }
  // A size that cannot be read is treated like a lack of space. Only the movie is counted, not its
  // GPS file.
  if (QMP_dmf_get_file_size(MOVIES, movie, &size) < 0 || uint64_t(size) > other_free_bytes(target)) {
    open_dialog(PLAYER_STR_NO_SPACE);
    return 0;
  }
  // Holds the idle timer for the length of the copy; the DONE word in player_copy_result releases
  // it.
  status_set(S_IDLE_TIMER_HOLD, 1);
  player().state |= PRIVATE_COPY;
  player().flags |= APP_BUSY | DIALOG_KEYS;
  // Opened before the GPS file, which is copied within this call, so the box is asked for before
  // that wait begins.
  app_wait_box_open(&g_copy_wait);
  app_timer_register(3, copy_dots);
  gfx(UPDATE, 0, 0);
  // The result is not looked at: a clip without GPS data is copied all the same.
  player_copy_gps_data();
  player_start_copy(movie, target);
  return 0;
}

int player_start_copy(const char16_t* movie, char target) {
  // The names outlive the call: the file task reads them while it copies.
  static char16_t source[NAME], destination[NAME];
  // Copies the full 64 characters, so 'movie' must point to a buffer of that length and not merely
  // to a shorter string.
  memcpy(source, movie, sizeof source);
  memcpy(destination, movie, sizeof destination);
  destination[0] = char16_t(target);
  char text[NAME];
  narrow(source, text, sizeof text);
  printk("copy %s", text);
  narrow(destination, text, sizeof text);
  printk("  to %s", text);
  int r = app_async_file_op1(source, destination);
  printk(" ret is %d", r);
  return r;
}

app_dialog* player_dialog() { return &g_dialog; }

void player_make_folders(char letter) { make_folders(letter); }

// 1 for the card and exit words, 0 for the copy's own end and for words not known here.
int player_copy_result(uint32_t word) {
  constexpr uint32_t DONE = 0x40060000u, FAILED = 0x40060001u, CARD_REMOVED = 0xf0020004u,
                     CARD_LOST_IN_IO = 0xf0010001u, EXIT_REQUEST = 0xf0020001u, CARD_CHECKED = 0xf0020003u;
  app_record& r = player();
  switch (word) {
    case DONE:
    case FAILED:
      printk(word == DONE ? "HMSG_ASYNC_OPR_FINISH!!!" : "HMSG_ASYNC_OPR_FAILED!!!");
      if (word == DONE) status_set(S_IDLE_TIMER_HOLD, 0);
      close_copy_wait();
      hide(13);   // the play time
      // The copy's marks go before the dialog opens, since open_dialog sets marks of its own.
      r.state &= ~PRIVATE_COPY;
      r.flags &= ~APP_BUSY;
      open_dialog(word == DONE ? PLAYER_STR_COPY_FINISHED : PLAYER_STR_COPY_FAILED);
      return 0;
    case CARD_REMOVED:
    case CARD_LOST_IN_IO:
      close_copy_wait();
      r.state &= ~PRIVATE_COPY;
      // No dialog follows here, so the key flag that came with the wait box is cleared too.
      r.flags &= ~(APP_BUSY | DIALOG_KEYS);
      return 1;
    case EXIT_REQUEST:
    case CARD_CHECKED: return 1;
    default: return 0;
  }
}

void player_close_dialog() {
  player().state &= ~PRIVATE_DIALOG;
  player().flags &= ~DIALOG_KEYS;
  app_dialog_close();
  gfx(UPDATE, 0, 0);
  // After a message the player goes back to the application noted in S_THUMB_APP; 0 or a number
  // out of range leaves the current one in place.
  int back = int(status_get(S_THUMB_APP));
  if (back > 0 && back < APP_COUNT) app_current()->switch_to(back);
}

// Resets variables only: no timer is removed and no object hidden.
void player_services_reset() {
  g_clip = {};
  app_play_direction = 0;
  app_play_state = APP_PAUSED;
  app_play_speed = 0x100;
  // Speed and zoom are set after the clearing because their resting values are 256 and 100, not 0.
  player_osd = {};
  player_osd.speed = 256;
  player_osd.zoom = 100;
  g_volume_countdown = 3;
}
