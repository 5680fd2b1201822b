// The movie-editing screens over the middleware's movie editors. Every edit names its editor by the
// editor kind; the editors run in their own task and answer with 0x4009xxxx words, the copy of an
// edited movie with the asynchronous file operation's 0x4006xxxx.
//
// The cut editor plays the movie while the user sets the points with OK; the points are play times
// in ms, which the editor turns into its own ticks. Divide needs point A only: the second OK opens its
// question. The progress bar is redrawn on the 1-second tick of timer 1, its markers at the first
// tick after a point was set.
#include "app_editor_pbar.h"

#include <cstring>
#include <initializer_list>

#include "src/app/app.h"
#include "src/app/app_pref.h"
#include "src/app/app_standins.h"
#include "src/app/car/app_short.h"
#include "src/app/screens/app_thumb_select.h"
#include "src/app/ui/app_dialog.h"
#include "src/app/ui/app_editor.h"
#include "src/app/ui/app_list_view.h"
#include "src/app/ui/app_osd_text.h"
#include "src/app/screens/app_player_common.h"
#include "src/app/ui/app_player_services.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/editor/editor.h"
#include "src/mw/mw.h"
#include "src/mw/mw_api.h"
#include "platform/kernel/kernel.h"
#include "src/system/bootparam.h"
#include "src/system/printk.h"

namespace {

constexpr int CUT = APP_EDITOR_VIDEO_PBAR, MERGE = APP_EDITOR_MERGE_PBAR;
constexpr int32_t MOVIES = 2, BROWSE_PLAYLIST = 4;
constexpr int NAME = 64, PLIST_NAME = 128;

constexpr uint32_t KEY = 0xfffe0000u;
constexpr uint32_t KEY_PAUSE = KEY + 0, KEY_REVERSE = KEY + 1, KEY_SLOWER = KEY + 2, KEY_FASTER = KEY + 3,
                   KEY_RECORD = KEY + 0x0c, KEY_IGNORED = KEY + 0x0e, KEY_BACK = KEY + 0x10, KEY_OK = KEY + 0x11,
                   KEY_OSD_LEVEL = KEY + 0x1c;
constexpr uint32_t MODE_READY = 7, END_OF_MOVIE = 0x40040001u, TICKER_ON = 0x40040003u, TICKER_OFF = 0x40040004u,
                   CARD_LOST_IN_IO = 0xf0010001u, EXIT_REQUEST = 0xf0020001u, CARD_CHECKED = 0xf0020003u,
                   CARD_REMOVED = 0xf0020004u, COPY_DONE = 0x40060000u, COPY_FAILED = 0x40060001u;
constexpr uint32_t OUTPUT_FIRST = 0x120000u, OUTPUT_LAST = 0x120014u;
constexpr int32_t OP_STEP = 303, OP_STOP = 304, OP_FORWARD = 310, OP_BACKWARD = 311, OP_PAUSE = 312, OP_SEEK = 320;
constexpr uint32_t MOVIE_PLAYBACK = 0x10000000u, MERGED_THUMBNAIL = 0x90080000u;

constexpr uint32_t SHOW = 0xB500000Cu, HIDE = 0xB500000Du, SET_POS = 0xB500000Eu, SET_SIZE = 0xB500000Fu,
                   BITMAP = 0xB5000012u, HIDE_ALL = 0xB5000014u, HIDE_LAYER = 0xB5000015u, SHOW_LAYER = 0xB5000016u,
                   UPDATE = 0xB5000019u;
// The play information's objects: the state icon, the file line, two status icons it hides, the play
// and total times; the progress bar's frame, bar, A and B markers and the A-B range; the wait icon;
// the movie grid's mark icons.
constexpr uint32_t OBJ_STATE = 41, OBJ_FILE_LINE = 62, OBJ_ICON_A = 35, OBJ_ICON_B = 37, OBJ_PLAY_TIME = 13,
                   OBJ_TOTAL_TIME = 14, OBJ_BAR_FRAME = 337, OBJ_BAR = 338, OBJ_MARK_A = 339, OBJ_MARK_B = 340,
                   OBJ_RANGE = 341, OBJ_WAIT_ICON = 386, OBJ_FIRST_MARK = 82, OBJ_LAST_MARK = 87;
constexpr uint32_t BITMAP_PLAY = 504;
// The bar's place in each layout (the TV's 640 x 480, the panel's 320 x 240).
constexpr uint16_t BAR_X[2] = {40, 20}, BAR_Y[2] = {424, 212}, BAR_W[2] = {560, 280}, BAR_H[2] = {12, 6},
                   MARK_W[2] = {4, 2}, MARK_H[2] = {24, 12};

constexpr uint32_t STR_YES = 41, STR_NO = 42, STR_OK = 308, STR_PROCESSING = 330, STR_RESOLUTION = 346,
                   STR_COPY_TO_CARD = 574, STR_COPY_FAILED = 577, STR_NO_SPACE = 739, STR_CROP_AND_COPY = 623,
                   STR_PARTIAL_DELETE = 624, STR_DIVIDE = 625, STR_CROP_FAIL = 626, STR_LIST_FULL = 627,
                   STR_DISK_FULL = 628, STR_UNKNOWN_FORMAT = 629, STR_ILLEGAL_INTERVAL = 630, STR_DONE = 631,
                   STR_FAIL = 632, STR_MERGE = 633, STR_GOP_DIFFERS = 634, STR_AUDIO_DIFFERS = 635;

// Status bytes: the selection mode (0 crop, 1 partial delete, 2 divide, 3 merge, 0xff none), the
// switch put off while editing, the movie's picture as the outputs take it.
constexpr app_field S_SELECTION{0x1c, 1}, S_CLIP_SCAN{0x2b, 1}, S_CLIP_RATE{0x2c, 4}, S_CLIP_WIDTH{0x30, 4},
    S_CLIP_HEIGHT{0x34, 4};
// Crop and partial delete need both points, divide only A, and merge belongs to the other editor.
// SEL_NONE is left behind when a result box is acknowledged, and cut_start turns it back into
// crop.
constexpr uint32_t SEL_CROP = 0, SEL_PARTIAL_DELETE = 1, SEL_DIVIDE = 2, SEL_MERGE = 3, SEL_NONE = 0xff;

// The cut editor's private word.
constexpr uint32_t C_ASKING = 0x2, C_EDITING = 0x4, C_A_PENDING = 0x8, C_B_PENDING = 0x10, C_RESULT = 0x20,
                   C_TICKER = 0x40, C_END = 0x80;
// The merge editor's.
constexpr uint32_t M_ASKING = 0x2, M_MERGING = 0x4, M_RESULT = 0x8, M_ABORT = 0x800;

// The graphics commands and the middleware's numbered calls take integers, so pointers travel as
// uintptr_t. What they point to has to stay alive for the length of the call; place(), for
// example, passes arrays on its own stack.
uintptr_t w(const void* p) { return reinterpret_cast<uintptr_t>(p); }
void gfx(uint32_t cmd, uintptr_t a, uintptr_t b) { app_device().graphics(cmd, a, b); }
void show(uint32_t o) { gfx(SHOW, 0, o); }
void hide(uint32_t o) { gfx(HIDE, 0, o); }
app_record& rec(int id) { return *app_table[id]; }
// Each UTF-16 unit is cut to its low byte, so only plain ASCII names come out readable; the one
// use is the log line. At most room - 1 characters are written before the terminator, 63 for a
// 64-byte buffer.
void narrow(const char16_t* in, char* out, size_t room) {
  size_t n = 0;
  for (; in[n] && n + 1 < room; n++) out[n] = char(in[n]);
  out[n] = 0;
}

// The current movie: the playlist's current entry while a playlist is browsed, else the movie list's.
bool current_movie(char16_t* out) {
  // Emptied first, because emptiness is also the result: when a call below fails before anything
  // is written, the final test returns false.
  out[0] = 0;
  if (status_get(S_PLAY_RETURN_MODE) == BROWSE_PLAYLIST) {
    char16_t playlist[PLIST_NAME] = {}, entry[PLIST_NAME] = {};
    int32_t index = 0;
    if (QMP_plist_cmd012(w(playlist)) == 0 && QMP_plist_cmd027(w(playlist)) == 0) {
      if (QMP_plist_cmd01c(w(entry), PLIST_NAME, w(&index)) == 0) {
        // The entry is read into a 128-unit buffer but callers offer only NAME units, so the first
        // 64 are copied and the last is overwritten with a terminator. A longer path is thus cut
        // to 63 units.
        memcpy(out, entry, NAME * sizeof(char16_t));
        out[NAME - 1] = 0;
      }
      // Runs whenever cmd027 succeeded, even if reading the entry failed, so both outcomes leave
      // the playlist calls in the same state.
      QMP_plist_cmd028(0, 0);
    }
  } else {
    QMP_dmf_get_cur_file(MOVIES, out, NAME);
  }
  return out[0] != 0;
}

// ======================================================================== the cut editor
editor_cut_state g_cut;
int32_t g_remembered_ms;   // where a reopen continues backwards from
char16_t g_path[NAME];     // the movie playing

bool cut_ready() { return rec(CUT).flags & APP_IDLE; }
bool cut_busy() { return rec(CUT).flags & APP_BUSY; }
// A reference into the application record, not a copy: setting or clearing bits through it changes
// what cut_on_message tests for the next word.
uint32_t& cut_private() { return rec(CUT).state; }

int cut_yes();
int cut_no();
int cut_ok();
app_dialog_item g_cut_yes{STR_YES, cut_yes}, g_cut_no{STR_NO, cut_no}, g_cut_ok{STR_OK, cut_ok};
app_dialog g_cut_ask{2, STR_COPY_TO_CARD, 2, 2, 2, {&g_cut_yes, &app_dialog_spacer, &g_cut_no}};
app_dialog g_cut_result{1, STR_DONE, 1, 2, 2, {&app_dialog_spacer, &app_dialog_spacer, &g_cut_ok}};
app_wait_box g_cut_wait{STR_PROCESSING, 9, 0, 0, 0, {&app_dialog_spacer, nullptr, nullptr}};

void cut_wait_icon(int why) {
  if (why != APP_TIMER_TICK) return;
  app_wait_box_step(&g_cut_wait);
  show(OBJ_WAIT_ICON);
  gfx(UPDATE, 0, 0);
}

// The limit follows the movie being played, so play_current sets media_flag before it calls
// clamp_speed.
int32_t speed_limit() { return g_cut.media_flag ? 0x4000 : 0x400; }
void clamp_speed() {
  // Speeds are doubled and halved from 0x100, and this keeps them in range: 0x400 doubled gives
  // 0x800 and comes back to 0x400, while 4 halved gives 2 and comes back to 4. The lower bound
  // also keeps repeated halving from reaching 0.
  if (app_play_speed < 4) app_play_speed = 4;
  if (app_play_speed > speed_limit()) app_play_speed = speed_limit();
}
void play_on(int32_t direction) {
  player_control(direction == APP_PLAY_BACKWARD ? OP_BACKWARD : OP_FORWARD, uint32_t(app_play_speed));
}
// The speed goes back to 0x100 as well, so the first faster key after a pause gives 0x200 whatever
// the speed was before.
void pause() {
  player_control(OP_PAUSE, 0);
  app_play_state = APP_PAUSED;
  app_play_speed = 0x100;
}

// ---- The progress bar ----
// An object placed at x (from the bar's left edge, in thousandths of its width) and sized w x h, in
// both layouts.
void place(uint32_t object, int32_t from_permille, int32_t width_permille, const uint16_t* h) {
  // Both layouts are computed in one pass and handed over together. A position of 250 thousandths
  // becomes x = 40 + 560 * 250 / 1000 = 180 on the TV and 20 + 70 = 90 on the panel.
  uint16_t x[2], y[2], ww[2], hh[2];
  for (int l = 0; l < 2; l++) {
    x[l] = uint16_t(BAR_X[l] + BAR_W[l] * from_permille / 1000);
    // A negative width asks for a marker of fixed size; a width of 0 or more is a share of the
    // bar.
    ww[l] = uint16_t(width_permille < 0 ? MARK_W[l] : BAR_W[l] * width_permille / 1000);
    hh[l] = h[l];
    // Centres the object on the bar's height. A TV marker 24 high on the 12-high bar starts at 424
    // - 6 = 418, and an object as high as the bar keeps the bar's own y.
    y[l] = uint16_t(BAR_Y[l] - (h[l] - BAR_H[l]) / 2);
  }
  const uintptr_t pos[3] = {object, w(x), w(y)}, size[3] = {object, w(ww), w(hh)};
  gfx(SET_SIZE, 0, w(size));
  gfx(SET_POS, 0, w(pos));
}
// Turns a play time into thousandths of the movie, held to 0 to 1000, with 0 when the length is
// unknown. The time is first cut to whole seconds, the same step the bar moves in: 12500 ms of a
// 50-second movie counts as 12 seconds and gives 240.
int32_t permille(int32_t ms) {
  if (g_cut.total_seconds <= 0) return 0;
  int64_t p = int64_t(ms) / 1000 * 1000 / g_cut.total_seconds;
  return int32_t(p < 0 ? 0 : p > 1000 ? 1000 : p);
}
// The frame spans the full width and the bar the share already played: 30 of 120 seconds is 250
// thousandths, 140 pixels on the TV. At 0 the bar is hidden rather than drawn with no width.
void draw_bar() {
  place(OBJ_BAR_FRAME, 0, 1000, BAR_H);
  int32_t at = g_cut.total_seconds > 0 ? g_cut.elapsed_seconds * 1000 / g_cut.total_seconds : 0;
  if (at > 1000) at = 1000;
  place(OBJ_BAR, 0, at, BAR_H);
  show(OBJ_BAR_FRAME);
  if (at > 0)
    show(OBJ_BAR);
  else
    hide(OBJ_BAR);
}
void draw_marker(uint32_t object, int32_t ms) {
  place(object, permille(ms), -1, MARK_H);
  show(object);
}
// The range runs from point A to the elapsed time, not to B, so it grows with each tick. When play
// is at or before A, as after reversing, nothing is drawn and the last range stays as it was.
void draw_range() {
  int32_t a = permille(g_cut.point_a), now = permille(g_cut.elapsed_seconds * 1000);
  if (now <= a) return;
  place(OBJ_RANGE, a, now - a, BAR_H);
  show(OBJ_RANGE);
}
// The tick's drawing: the play time (unless a child lies over the editor), the bar, the markers set
// since the last tick, the range while it grows.
void refresh(bool read_time) {
  if (read_time) {
    // draw_bar and draw_range work from this stored value, so without read_time they redraw the
    // position of the last reading.
    g_cut.elapsed_seconds = player_time_ms() / 1000;
    app_set_play_time(g_cut.elapsed_seconds);
    show(OBJ_PLAY_TIME);
  }
  draw_bar();
  // mark() only records the point and sets the pending bit; the marker is drawn here once and the
  // bit cleared. Divide has no B, so the range is started only for crop and partial delete.
  if (cut_private() & C_A_PENDING) {
    cut_private() &= ~C_A_PENDING;
    draw_marker(OBJ_MARK_A, g_cut.point_a);
    uint32_t sel = status_get(S_SELECTION);
    if (sel == SEL_CROP || sel == SEL_PARTIAL_DELETE) g_cut.range_shown = true;
  }
  if (g_cut.range_shown) draw_range();
  // Comes after draw_range so that the range is drawn one last time up to the current position
  // before B stops its growth.
  if (cut_private() & C_B_PENDING) {
    cut_private() &= ~C_B_PENDING;
    draw_marker(OBJ_MARK_B, g_cut.point_b);
    g_cut.range_shown = false;
  }
  gfx(UPDATE, 0, 0);
}
// The tick sent on removal must not draw, since the removal is part of taking the screen down. The
// play time is read only while the editor is busy and no child application lies over it.
void cut_tick(int why) {
  if (why == APP_TIMER_REMOVED) return;
  refresh(cut_busy() && rec(CUT).child == 0);
}

// ---- The play information ----
void show_info(int mode) {
  // Mode 0 resets the values for a new movie, 1 shows the objects, 2 hides them, and 3 refreshes
  // the play time with the total hidden. Any other mode returns without the screen update.
  switch (mode) {
    case 0:
      gfx(BITMAP, OBJ_STATE, BITMAP_PLAY);
      app_play_direction = APP_PLAY_FORWARD;
      app_play_speed = 0x100;
      g_cut.total_seconds = g_cut.elapsed_seconds = 0;
      break;
    case 1:
      for (uint32_t o : {OBJ_STATE, OBJ_FILE_LINE, OBJ_PLAY_TIME}) show(o);
      app_set_total_time(g_cut.total_seconds);
      show(OBJ_TOTAL_TIME);
      // The loop relies on the five bar objects having consecutive numbers, 337 to 341. They are
      // left out while the result box is up.
      if (!(cut_private() & C_RESULT))
        for (uint32_t o = OBJ_BAR_FRAME; o <= OBJ_RANGE; o++) show(o);
      break;
    case 2:
      for (uint32_t o : {OBJ_STATE, OBJ_FILE_LINE, OBJ_PLAY_TIME, OBJ_TOTAL_TIME, OBJ_ICON_A, OBJ_ICON_B}) hide(o);
      break;
    case 3:
      hide(OBJ_TOTAL_TIME);
      g_cut.elapsed_seconds = player_time_ms() / 1000;
      app_set_play_time(g_cut.elapsed_seconds);
      break;
    default: return;
  }
  gfx(UPDATE, 0, 0);
}

// The current movie played: open mode 1 opens it paused at its start, any other reopens it and goes
// on in its direction (backwards from where it was).
int play_current(int how) {
  char16_t path[NAME];
  if (!current_movie(path)) return -1;
  // Kept beyond this call because the output words reopen the movie by this path.
  memcpy(g_path, path, sizeof g_path);
  char text[NAME];
  narrow(path, text, sizeof text);
  printk("Start playing %s", text);
  app_media_info info{};
  // Everything that can refuse the movie up to here comes before the status values are written, so
  // a refused movie leaves the previous picture values in place.
  if (app_get_media_info(path, &info) != 0 || info.media_type != 1) return -1;
  status_set(S_CLIP_WIDTH, info.width);
  status_set(S_CLIP_HEIGHT, info.height);
  status_set(S_CLIP_SCAN, info.scan);
  status_set(S_CLIP_RATE, player_clip_rate(info.width, info.height, info.scan, info.frame_rate));
  // The media information carries no entropy-coding byte: every movie keeps the lower speed limit.
  g_cut.media_flag = 0;
  // Whole seconds, the fraction dropped: 59900 ms gives 59. A movie shorter than one second gives
  // 0, which the bar code treats as an unknown length.
  g_cut.total_seconds = int32_t(info.duration_ms / 1000);
  clamp_speed();
  const app_device_ops& d = app_device();
  if (how == 1) {
    // The device may provide no play_open at all; that counts as a failed open. On success the
    // movie stands paused, and the ready word's handler starts it.
    if (!d.play_open || d.play_open(path, 1) != 0) return -1;
    app_play_direction = APP_PLAY_FORWARD;
    app_play_state = APP_PAUSED;
    app_play_speed = 0x100;
    g_cut.elapsed_seconds = 0;
  } else {
    if (!d.play_open || d.play_open(path, 3) != 0) return -1;
    if (app_play_direction == APP_PLAY_BACKWARD) player_control(OP_SEEK, uint32_t(g_remembered_ms));
    play_on(app_play_direction);
  }
  show_info(1);
  return 0;
}

// ---- The A-B step ----
void open_question() {
  // Mark has usually paused the movie already; the test avoids a second pause command when the
  // question is reopened.
  if (app_play_state == APP_PLAYING) pause();
  // Both marks are needed: cut_on_message offers words to the question only when APP_NO_SWITCH and
  // C_ASKING are set together. APP_NO_SWITCH also keeps OK from setting another point.
  rec(CUT).flags |= APP_NO_SWITCH;
  cut_private() |= C_ASKING;
  g_cut_ask.current = g_cut_ask.selected = 2;
  gfx(HIDE_LAYER, 0, 0);
  app_dialog_open(&g_cut_ask);
  gfx(UPDATE, 0, 0);
}
void mark() {
  uint32_t sel = status_get(S_SELECTION);
  int kind = editor_pbar_kind();
  // The stage says what the next OK does: 0 sets A, 1 sets B, 2 opens the question. Crop and
  // partial delete pass through all three, while divide goes from 0 straight to 2. For a crop with
  // OK at 5000 ms and again at 12000 ms, A is 5000, B is 12000, and the question opens with the
  // second press.
  switch (g_cut.stage) {
    case 0:
      if (sel == SEL_DIVIDE) {
        g_cut.stage = 2;
        g_cut_ask.title = STR_DIVIDE;
        // Divide pauses before the time is read below, so the picture stands still at the dividing
        // point until the next OK asks the question. The other modes play on towards B.
        pause();
      } else {
        g_cut.stage = 1;
        // The title is chosen with point A, while the selection is at hand, and open_question uses
        // it as it is. The slot byte is read as signed, so 0xff counts as -1.
        g_cut_ask.title = sel == SEL_PARTIAL_DELETE                ? STR_PARTIAL_DELETE
                          : int8_t(status_get(S_ACTIVE_SLOT)) == 1 ? STR_COPY_TO_CARD
                                                                   : STR_CROP_AND_COPY;
      }
      g_cut.point_a = player_time_ms();
      app_editor_send(kind, MW_EDITOR_SET_MARK_A, uintptr_t(g_cut.point_a));
      cut_private() |= C_A_PENDING;
      printk("point_a_time=%d", int(g_cut.point_a));
      return;
    case 1: {
      int32_t b = player_time_ms();
      // A range of no length is refused with a beep. The stage stays 1, so play goes on and the
      // next OK tries again.
      if (b == g_cut.point_a) {
        app_beep(4);
        return;
      }
      g_cut.point_b = b;
      g_cut.stage = 2;
      app_editor_send(kind, MW_EDITOR_SET_MARK_B, uintptr_t(b));
      cut_private() |= C_B_PENDING;
      printk("point_b_time=%d", int(b));
      pause();
      open_question();
      return;
    }
    case 2: open_question(); return;
    default: return;
  }
}

// ---- YES, NO and the result ----
void show_result(uint32_t title) {
  // Every end of an edit comes here, good or bad. C_EDITING gives way to C_RESULT, so further
  // words go to the result box and no longer to cut_edit_result.
  g_cut_result.title = title;
  cut_private() = (cut_private() & ~C_EDITING) | C_RESULT;
  // The timer goes before the wait box is closed, so that no later tick steps a closed box or
  // shows the wait icon again.
  app_timer_unregister(4, cut_wait_icon);
  app_wait_box_close(&g_cut_wait);
  hide(OBJ_WAIT_ICON);
  hide(OBJ_PLAY_TIME);
  g_cut_result.current = g_cut_result.selected = 2;
  rec(CUT).flags |= APP_NO_SWITCH;
  app_dialog_open(&g_cut_result);
  gfx(UPDATE, 0, 0);
}

int cut_yes() {
  // The tick reads the play time and redraws the bar, so it is removed before the player is
  // stopped and the play information hidden.
  app_timer_unregister(1, cut_tick);
  player_control(OP_STOP, 0);
  show_info(2);
  cut_private() &= ~(C_ASKING | C_EDITING | C_RESULT | C_TICKER);
  char16_t path[NAME];
  current_movie(path);
  // From here until show_result the editor's and the copy's answers reach cut_edit_result, and the
  // back key and exit request do not leave the screen.
  cut_private() |= C_EDITING;
  rec(CUT).flags |= APP_NO_SWITCH;
  gfx(HIDE_LAYER, 0, 0);
  app_wait_box_open(&g_cut_wait);
  app_timer_register(4, cut_wait_icon);
  gfx(UPDATE, 0, 0);
  int kind = editor_pbar_kind();
  // The movie has to be on the editor's list before the command below acts on it. The points are
  // not sent again: mark() gave them to the editor as they were set.
  app_editor_add_edit_list(kind, path, uint32_t(mw_ids.str_fio));
  switch (status_get(S_SELECTION)) {
    case SEL_CROP: app_editor_cmd023(kind); break;
    case SEL_PARTIAL_DELETE: app_editor_cmd029(kind); break;
    case SEL_DIVIDE:
      if (status_get(S_PLAY_RETURN_MODE) == BROWSE_PLAYLIST) {
        static const edt_mark_info_t playlist_mark{1, 0, 0xffff, {0, 0, 0}};
        // For a playlist entry the mark information is sent ahead of the divide command, which
        // then works with it.
        mw_editor_func(MW_EDITOR_SET_MARK_INFO, uintptr_t(app_editor_id(kind)), w(&playlist_mark));
      }
      app_editor_send(kind, MW_EDITOR_DIVIDE, 0);
      break;
    default: break;
  }
  return 0;
}

// The way out is the thumbnail application stored in the status, not the record's parent. Callers
// clear the busy and no-switch flags first.
void leave_to_return() {
  app_record& r = rec(CUT);
  r.switch_to(int(status_get(S_THUMB_APP)));
}

int cut_no() {
  gfx(SHOW_LAYER, 0, 0);
  app_record& r = rec(CUT);
  // The flags that hold the application in place are cleared before the switch is asked for. A
  // marker for B still waiting to be drawn is dropped along with the question.
  r.flags &= ~(APP_BUSY | APP_NO_SWITCH);
  r.state &= ~(C_ASKING | C_B_PENDING);
  leave_to_return();
  return 0;
}

int cut_ok() {
  // The selection is spent once the result has been acknowledged, so the thumbnail views do not
  // find an old edit mode.
  status_set(S_SELECTION, SEL_NONE);
  app_record& r = rec(CUT);
  r.flags &= ~(APP_BUSY | APP_NO_SWITCH);
  r.state &= ~C_RESULT;
  app_dialog_close();
  gfx(SHOW_LAYER, 0, 0);
  if (status_get(S_PLAY_RETURN_MODE) == BROWSE_PLAYLIST) {
    // The playlist read again at its current entry, for its grid.
    char16_t playlist[PLIST_NAME] = {};
    if (QMP_plist_cmd012(w(playlist)) == 0) QMP_plist_cmd028(0, 0);
    r.switch_to(APP_THUMB_PLAYLIST);
    return 0;
  }
  leave_to_return();
  return 0;
}

// The edited movie to the other drive: the same path with the drive letter swapped, if it fits there.
void copy_edited() {
  char16_t movie[NAME] = {};
  uint32_t size = 0;
  int8_t slot = int8_t(status_get(S_ACTIVE_SLOT));
  if (slot < 1) return;   // no drive to copy to: the wait box stays
  // A movie that cannot be named or measured cannot be checked against the free space, so it ends
  // in the same box as a full drive.
  if (QMP_dmf_get_cur_file(MOVIES, movie, NAME) < 0 || !movie[0] || QMP_dmf_get_file_size(MOVIES, movie, &size) < 0) {
    show_result(STR_NO_SPACE);
    return;
  }
  char target = slot == 1 ? 'D' : 'A';
  // A device without the free-space call, or one that returns 0 or less, counts as having no room,
  // so a movie of any size above 0 is refused.
  int32_t kb = app_device().free_space_kb ? app_device().free_space_kb(target) : 0;
  // Widened before the multiplication: 8000000 KB is 8192000000 bytes, which no longer fits in 32
  // bits.
  uint64_t free_bytes = kb > 0 ? uint64_t(kb) * 1024 : 0;
  if (uint64_t(size) > free_bytes) {
    show_result(STR_NO_SPACE);
    return;
  }
  char other = movie[0] == u'D' || movie[0] == u'd' ? 'A' : 'D';
  player_make_folders(other);
  // Folders are made first so that the copy finds its place. A return of 1 ends the edit at once;
  // otherwise the wait box stays until COPY_DONE or COPY_FAILED arrives.
  if (player_start_copy(movie, other) == 1) show_result(STR_NO_SPACE);
}

// The editor's and the copy's answers while editing: true when the word was one of them.
bool cut_edit_result(uint32_t word) {
  printk("editor_video_pbar_on_message(%x)", unsigned(word));
  switch (word) {
    // The editor's success is only the halfway point: C_EDITING stays set and the copy's answer is
    // awaited through this same switch.
    case EDT_MSG_DONE: copy_edited(); return true;
    case EDT_MSG_FAILED: show_result(STR_CROP_FAIL); return true;
    case EDT_MSG_LIST_FULL: show_result(STR_LIST_FULL); return true;
    case EDT_MSG_NO_SPACE: show_result(STR_DISK_FULL); return true;
    case EDT_MSG_NOT_SUPPORTED: show_result(STR_UNKNOWN_FORMAT); return true;
    case EDT_MSG_BAD_MARKS: show_result(STR_ILLEGAL_INTERVAL); return true;
    case COPY_DONE:
      printk("HMSG_ASYNC_OPR_FINISH!!");
      show_result(STR_DONE);
      return true;
    case COPY_FAILED: show_result(STR_COPY_FAILED); return true;
    default: return false;
  }
}

void cut_card_gone() {
  app_record& r = rec(CUT);
  r.flags &= ~APP_NO_SWITCH;
  // The busy flag is cleared on whichever application is current, which may be a child over the
  // editor, while the rest of the clearing concerns the editor's own record.
  app_current()->flags &= ~APP_BUSY;
  r.state &= ~(C_ASKING | C_A_PENDING | C_B_PENDING);
  leave_to_return();
}

int cut_on_message(uint32_t word) {
  app_record& r = rec(CUT);
  if (!(r.flags & APP_STARTED)) {
    printk("Video Player handles message for other application!");
    return -1;
  }
  // While a box or an edit holds the screen, pause and reverse are swallowed and the active stage
  // gets each word first. A word it does not take goes on to the switch below, so card and exit
  // words still work.
  if (r.flags & APP_NO_SWITCH) {
    if (word == KEY_PAUSE || word == KEY_REVERSE) return 0;
    if ((r.state & C_ASKING) && app_dialog_on_message(&g_cut_ask, word) == 0) return 0;
    if ((r.state & C_EDITING) && cut_edit_result(word)) return 0;
    if ((r.state & C_RESULT) && app_dialog_on_message(&g_cut_result, word) == 0) return 0;
  }
  // After the end of the movie, pause and the speed keys do nothing. Reverse clears the bit and
  // sets the movie going again.
  bool ended = r.state & C_END;
  switch (word) {
    case MODE_READY:
      // The ready word can come again; once APP_IDLE is set, a repeat must not open the movie a
      // second time.
      if (cut_ready()) return 0;
      r.flags |= APP_IDLE | APP_BUSY;
      if (play_current(1) != 0) {
        r.flags &= ~APP_BUSY;
        leave_to_return();
        return 0;
      }
      r.state |= C_TICKER;
      hide(OBJ_TOTAL_TIME);
      // play_current(1) leaves the state paused at speed 0x100; the play itself starts here, and
      // only then the tick that follows it.
      app_play_state = APP_PLAYING;
      app_play_speed = 0x100;
      play_on(app_play_direction == APP_PLAY_BACKWARD ? APP_PLAY_BACKWARD : APP_PLAY_FORWARD);
      app_timer_register(1, cut_tick);
      return 0;
    case KEY_PAUSE:
      if (ended) return 0;
      if (app_play_state == APP_PLAYING) {
        pause();
      } else {
        // On a paused movie the key steps one picture in the current direction and stays paused.
        // Normal play comes back through reverse or a speed key.
        player_control(OP_STEP, app_play_direction == APP_PLAY_BACKWARD ? 1 : 0);
        app_play_state = 2;
        app_device().reset_layout();
        dly_tsk(200);
        app_play_state = APP_PAUSED;
      }
      return 0;
    case KEY_REVERSE:
      r.state &= ~C_END;
      app_play_state = APP_PLAYING;
      app_play_speed = 0x100;
      app_play_direction = app_play_direction == APP_PLAY_BACKWARD ? APP_PLAY_FORWARD : APP_PLAY_BACKWARD;
      play_on(app_play_direction);
      return 0;
    case KEY_SLOWER:
    case KEY_FASTER:
      if (ended) return 0;
      app_play_state = APP_PLAYING;
      app_play_speed = word == KEY_SLOWER ? app_play_speed / 2 : app_play_speed * 2;
      clamp_speed();
      play_on(app_play_direction == APP_PLAY_BACKWARD ? APP_PLAY_BACKWARD : APP_PLAY_FORWARD);
      return 0;
    case KEY_RECORD:
    case KEY_OK:
      // Record and OK do the same. The press counts only when the editor is the current
      // application and no box is open, so an OK meant for a box or a child never sets a point.
      if (app_current_id() == CUT && !(r.flags & APP_NO_SWITCH)) mark();
      return 0;
    case KEY_IGNORED: return 0;
    case KEY_BACK:
      if (r.state & C_EDITING) {
        // An edit under way is not interrupted: the wish to change application is dropped and the
        // screen stays.
        status_set(S_PENDING_APP, 0);
      } else {
        r.flags &= ~APP_BUSY;
        r.switch_to(APP_THUMB_SELECT);
      }
      return 0;
    case KEY_OSD_LEVEL: app_standin("the on-screen display's level stepped"); return 0;
    case END_OF_MOVIE:
      r.state |= C_END;
      // Drawn once before the pause command, so that the bar shows the time at which the movie
      // ended.
      refresh(true);
      player_control(OP_PAUSE, 0);
      app_play_state = APP_PAUSED;
      return 0;
    case TICKER_ON:
      r.state |= C_TICKER;
      app_timer_register(1, cut_tick);
      return 0;
    case TICKER_OFF: return 0;
    case CARD_LOST_IN_IO:
      printk("Illegal operation: Remove card during IO/busy");
      app_short_card_lost();
      cut_card_gone();
      return 0;
    case EXIT_REQUEST:
      if (r.state & C_EDITING) {
        status_set(S_PENDING_APP, 0);
      } else {
        r.flags &= ~APP_BUSY;
        leave_to_return();
      }
      return 0;
    case CARD_REMOVED: cut_card_gone(); return 0;
    default: break;
  }
  // The output words by the players' rule: kept until the editor is ready, then the movie reopened
  // where it was on the output chosen again.
  if (word >= OUTPUT_FIRST && word <= OUTPUT_LAST) player_movie_output_word({CUT}, word, g_path);
  return 0;
}

int cut_start() {
  app_record& r = rec(CUT);
  r.flags |= APP_INITIALISED;
  // The first start clears the points and hands over to the player transit; a later one, after a
  // child closed, keeps both and only restores the screen.
  if (!(r.flags & APP_STARTED)) {
    r.flags |= APP_STARTED;
    g_cut = {};
    // Through the players' transit, whose ready word (7) starts the play: the editor waits for it.
    app_player_transit(7, MOVIE_PLAYBACK);
    show_info(0);
    app_play_direction = 0;
  } else if (g_cut.stage == 2 && (r.state & C_ASKING)) {
    // At stage 2 mark() does nothing but open the question, so this brings back a question that
    // was open when the screen was left.
    mark();
  }
  if (cut_ready()) {
    show_info(3);
    show_info(1);
    if (r.state & C_TICKER) draw_bar();
  }
  status_set(S_SELECTION, status_get(S_SELECTION) == SEL_NONE ? SEL_CROP : status_get(S_SELECTION));
  return 0;
}

int cut_stop() {
  app_record& r = rec(CUT);
  // Read before OP_STOP below, while the player still has a position to report.
  g_remembered_ms = player_time_ms();
  gfx(HIDE_ALL, 0, 0);
  // With APP_IDLE still set, only the position is saved and the display cleared: play, tick, box
  // and private bits are kept for a later start. Otherwise everything is taken down, whatever
  // stage the edit was in.
  if (!(r.flags & APP_IDLE)) {
    app_timer_unregister(1, cut_tick);
    player_control(OP_STOP, 0);
    show_info(2);
    if (r.flags & APP_NO_SWITCH) app_dialog_close();
    r.flags &= ~APP_NO_SWITCH;
    r.state &= ~(C_ASKING | C_EDITING | C_RESULT | C_TICKER | C_END);
    app_timer_unregister(3, cut_wait_icon);
    app_timer_unregister(4, cut_wait_icon);
    gfx(SHOW_LAYER, 0, 0);
  }
  return 0;
}

// ======================================================================== the merge editor
int merge_yes();
int merge_no();
int merge_abort_ok();
int merge_ok();
app_dialog_item g_merge_yes{STR_YES, merge_yes}, g_merge_no{STR_NO, merge_no}, g_merge_abort_ok{STR_OK, merge_abort_ok},
    g_merge_ok{STR_OK, merge_ok};
app_dialog g_merge_ask{2, STR_MERGE, 2, 2, 2, {&g_merge_yes, &app_dialog_spacer, &g_merge_no}};
app_dialog g_merge_abort{1, STR_RESOLUTION, 1, 2, 2, {&app_dialog_spacer, &app_dialog_spacer, &g_merge_abort_ok}};
app_dialog g_merge_result{1, STR_DONE, 1, 2, 2, {&app_dialog_spacer, &app_dialog_spacer, &g_merge_ok}};
app_wait_box g_merge_wait{STR_PROCESSING, 9, 0, 0, 0, {&app_dialog_spacer, nullptr, nullptr}};

uint32_t& merge_private() { return rec(MERGE).state; }
void merge_dots(int why) {
  if (why == APP_TIMER_TICK) app_wait_box_step(&g_merge_wait);
}
// The three bits M_ASKING, M_RESULT and M_ABORT say which box gets the next words, so the bit
// passed has to match the dialog.
void merge_open(app_dialog& d, uint32_t bit) {
  d.current = d.selected = 2;
  rec(MERGE).flags |= APP_NO_SWITCH;
  merge_private() |= bit;
  app_dialog_open(&d);
  gfx(UPDATE, 0, 0);
}
void to_parent() {
  app_record& r = rec(MERGE);
  // Without a parent the selection screen is the way back.
  r.switch_to(r.parent > 0 ? r.parent : APP_THUMB_SELECT);
}

// The two marked movies, in the order they were marked (false when there are not two).
bool marked_pair(const char16_t* (&out)[2]) {
  const thumb_selection& sel = thumb_selection_list();
  // Empty places in the selection are skipped, so the two marked paths need not lie side by side.
  // The pointers lead into the selection itself and hold only until it is cleared.
  int n = 0;
  for (const auto& path : sel.paths)
    if (path[0] && n < 2) out[n++] = path;
  return n == 2;
}

int merge_yes() {
  merge_private() = (merge_private() & ~M_ASKING) | M_MERGING;
  rec(MERGE).flags |= APP_BUSY | APP_NO_SWITCH;
  gfx(HIDE_LAYER, 0, 0);
  app_wait_box_open(&g_merge_wait);
  app_timer_register(3, merge_dots);
  gfx(UPDATE, 0, 0);
  // The list was filled and checked in merge_start; only the command is sent here, and its answer
  // comes to merge_result.
  if (status_get(S_SELECTION) == SEL_MERGE) app_editor_merge(editor_pbar_kind());
  return 0;
}
int merge_no() {
  gfx(SHOW_LAYER, 0, 0);
  rec(MERGE).flags &= ~APP_NO_SWITCH;
  merge_private() &= ~M_ASKING;
  // merge_start put both movies on the editor's list, so declining has to empty it again.
  app_editor_clean_edit_list(editor_pbar_kind());
  to_parent();
  return 0;
}
int merge_abort_ok() {
  merge_private() &= ~M_ABORT;
  rec(MERGE).flags &= ~APP_NO_SWITCH;
  app_dialog_close();
  app_editor_clean_edit_list(editor_pbar_kind());
  to_parent();
  return 0;
}
int merge_ok() {
  status_set(S_SELECTION, SEL_NONE);
  app_record& r = rec(MERGE);
  r.flags &= ~(APP_BUSY | APP_NO_SWITCH);
  r.state &= ~M_RESULT;
  app_dialog_close();
  // Waiting events are dealt with while the selection still exists; after that the paths, the mark
  // icons and the editor's list are cleared together, before the grid is shown again.
  app_process_pending_events();
  thumb_selection_clear();
  for (uint32_t o = OBJ_FIRST_MARK; o <= OBJ_LAST_MARK; o++) hide(o);
  app_editor_clean_edit_list(editor_pbar_kind());
  gfx(SHOW_LAYER, 0, 0);
  r.switch_to(int(status_get(S_THUMB_APP)));
  return 0;
}

// The merged movie's thumbnail, captured from its first picture (the "thm_mode=auto" boot option,
// ISO files).
void merged_thumbnail() {
  char16_t movie[NAME] = {};
  if (QMP_dmf_get_cur_file(MOVIES, movie, NAME) < 0 || !movie[0]) return;
  const app_device_ops& d = app_device();
  d.rec_transit(7, MERGED_THUMBNAIL);
  if (!d.play_open || d.play_open(movie, 1) != 0) return;
  // Gives the opened movie time to deliver its first picture before the capture is asked for; the
  // player is stopped afterwards whether or not the device can capture.
  dly_tsk(100);
  if (d.play_capture_still) d.play_capture_still(1);
  player_control(OP_STOP, 0);
}

bool merge_result(uint32_t word) {
  // The upper half alone decides whether the word is the editor's, so every 0x4009xxxx word ends
  // the merge, including codes without a title of their own.
  if ((word & 0xffff0000u) != 0x40090000u) return false;
  printk("editor_merge_pbar_on_message(%x)", unsigned(word));
  static constexpr uint32_t TITLES[8] = {
      STR_DONE, STR_FAIL, STR_LIST_FULL, STR_DISK_FULL, STR_UNKNOWN_FORMAT, STR_ILLEGAL_INTERVAL, STR_FAIL, STR_FAIL};
  uint32_t code = word & 0xffff;
  // The lower half picks the title: 0x40090003 gives code 3, the disk-full text. Codes of 8 and
  // more would lie beyond the table and get the general failure.
  g_merge_result.title = code < 8 ? TITLES[code] : STR_FAIL;
  // Done before the wait box closes, so it stays up during the capture.
  if (word == EDT_MSG_DONE && bp_exists("thm_mode", "auto") && pref_get(P_FILE_SYSTEM) == 0) merged_thumbnail();
  app_record& r = rec(MERGE);
  r.state = (r.state & ~M_MERGING) | M_RESULT;
  r.flags &= ~APP_BUSY;
  app_timer_unregister(3, merge_dots);
  app_wait_box_close(&g_merge_wait);
  g_merge_result.current = g_merge_result.selected = 2;
  app_dialog_open(&g_merge_result);
  gfx(UPDATE, 0, 0);
  return true;
}

int merge_on_message(uint32_t word) {
  app_record& r = rec(MERGE);
  if (!(r.flags & APP_STARTED)) {
    printk("Video Player handles message for other application!");
    return -1;
  }
  // Done for each word received: the selection screen must not stay marked busy while the merge
  // lies over it.
  rec(APP_THUMB_SELECT).flags &= ~APP_BUSY;
  // Each stage is offered the word first, and a word it does not take falls through to the common
  // ones. Unlike the cut editor, this does not depend on APP_NO_SWITCH.
  if ((r.state & M_ASKING) && app_dialog_on_message(&g_merge_ask, word) == 0) return 0;
  if ((r.state & M_MERGING) && merge_result(word)) return 0;
  if ((r.state & M_RESULT) && app_dialog_on_message(&g_merge_result, word) == 0) return 0;
  if ((r.state & M_ABORT) && app_dialog_on_message(&g_merge_abort, word) == 0) return 0;
  switch (word) {
    case KEY_BACK: r.switch_to(r.previous); return 0;
    case CARD_LOST_IN_IO:
      printk("Illegal operation: Remove card during IO/busy");
      app_short_card_lost();
      r.flags &= ~APP_BUSY;
      r.switch_to(int(status_get(S_THUMB_APP)));
      return 0;
    case EXIT_REQUEST:
      if (r.state & M_MERGING)
        status_set(S_PENDING_APP, 0);
      else
        r.flags &= ~APP_BUSY;
      return 0;
    case CARD_CHECKED:
    case CARD_REMOVED:
      r.flags &= ~APP_BUSY;
      r.switch_to(int(status_get(S_THUMB_APP)));
      return 0;
    default:
      // The merge screen plays nothing itself, so an output change is the parent's to handle. The
      // test against MERGE keeps the handler from calling itself without end.
      if (word >= OUTPUT_FIRST && word <= OUTPUT_LAST && r.parent > 0 && r.parent != MERGE)
        return rec(r.parent).on_message(word);
      return 0;
  }
}

int merge_start() {
  app_record& r = rec(MERGE);
  r.flags |= APP_INITIALISED | APP_STARTED | APP_IDLE;
  const char16_t* pair[2] = {};
  if (!marked_pair(pair)) {
    to_parent();
    return 0;
  }
  // The media information of both, the list's current movie kept.
  char16_t saved[NAME] = {};
  // Reading the media information may move the list's current movie, so it is noted here and put
  // back after both reads. An empty name means there was none to restore.
  QMP_dmf_get_cur_file(MOVIES, saved, NAME);
  app_media_info a{}, b{};
  bool read = app_get_media_info(pair[0], &a) == 0 && app_get_media_info(pair[1], &b) == 0;
  if (saved[0]) QMP_dmf_set_cur_file(MOVIES, saved);
  int kind = editor_pbar_kind();
  // With the question already open, the list was filled by an earlier start; filling it again
  // would add the pair twice. The order of the two calls is the order of marking.
  if (!(r.state & M_ASKING)) {
    app_editor_clean_edit_list(kind);
    app_editor_add_edit_list(kind, pair[0], uint32_t(mw_ids.str_fio));
    app_editor_add_edit_list(kind, pair[1], uint32_t(mw_ids.str_fio));
  }
  // A movie whose information could not be read counts as not matching. Two movies of 1920 and
  // 1280 pixels width, for example, end in the message box and never reach the editor's own check.
  if (!read || a.width != b.width || a.frame_rate != b.frame_rate || a.scan != b.scan || a.height != b.height ||
      a.cavlc != b.cavlc) {
    g_merge_abort.title = STR_RESOLUTION;
    merge_open(g_merge_abort, M_ABORT);
    return 0;
  }
  // The editors' check of the pair: -5 their pictures' groups or formats differ, -6 their sound.
  int check = app_editor_run_edit_list(kind);
  if (check == -5 || check == -6) {
    g_merge_abort.title = check == -5 ? STR_GOP_DIFFERS : STR_AUDIO_DIFFERS;
    merge_open(g_merge_abort, M_ABORT);
    return 0;
  }
  merge_open(g_merge_ask, M_ASKING);
  return 0;
}

int merge_stop() {
  app_record& r = rec(MERGE);
  gfx(HIDE_ALL, 0, 0);
  // As in cut_stop, the timer, box and layer are touched only once APP_IDLE has been cleared;
  // otherwise just the objects are hidden.
  if (!(r.flags & APP_IDLE)) {
    r.state &= ~(M_ASKING | M_MERGING | M_RESULT);
    app_timer_unregister(3, merge_dots);
    if (r.flags & APP_NO_SWITCH) app_dialog_close();
    r.flags &= ~APP_NO_SWITCH;
    gfx(SHOW_LAYER, 0, 0);
  }
  return 0;
}

}   // namespace

int editor_pbar_kind() {
  // Worked out afresh on each call. The browse mode and the file-system preference therefore must
  // not change between filling an editor's list and commanding it, or the command would go to a
  // different editor.
  bool playlist = status_get(S_PLAY_RETURN_MODE) == BROWSE_PLAYLIST;
  // A non-zero file-system preference gives 3 for a playlist and 1 for a movie. With 0, a playlist
  // gives 2 and a movie gives 5 when one of the three AVI boot options is present, else 0.
  if (pref_get(P_FILE_SYSTEM) != 0) return playlist ? 3 : 1;
  if (playlist) return 2;
  for (const char* avi : {"dcf_avi_aac", "dcf_avi_ac3", "dcf_avi_adpcm"})
    if (bp_exists("dravoapp", avi)) return 5;
  return 0;
}

// A live reference: later ticks and key presses show through it.
const editor_cut_state& editor_cut() { return g_cut; }

void app_editor_pbar_install() {
  // The records have to exist in app_table already, since rec() follows the pointer unchecked.
  app_record& c = rec(CUT);
  c.on_message = cut_on_message;
  c.start = cut_start;
  c.stop = cut_stop;
  app_record& m = rec(MERGE);
  m.on_message = merge_on_message;
  m.start = merge_start;
  m.stop = merge_stop;
  editor_pbar_reset();
}

void editor_pbar_reset() {
  // Only this file's own variables are cleared; flags and private bits in the two application
  // records stay as they are.
  g_cut = {};
  g_remembered_ms = 0;
  g_path[0] = 0;
}
