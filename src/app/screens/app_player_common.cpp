// What the file players share about their own record (see the header).
#include "app_player_common.h"

#include <cstring>

#include "src/app/app_pref.h"
#include "src/app/app_standins.h"
#include "src/app/app_services.h"
#include "src/app/ui/app_list_view.h"
#include "src/app/ui/app_osd_text.h"
#include "src/app/ui/app_player_services.h"
#include "src/app/ui/app_util.h"
#include "src/drivers/periph/key_input.h"
#include "src/mw/dmf/dmf.h"
#include "src/system/hmsg.h"
#include "src/system/printk.h"

namespace {

constexpr uint32_t SHOW = 0xB500000Cu, HIDE = 0xB500000Du, TEXT = 0xB5000010u, BITMAP = 0xB5000012u,
                   UPDATE = 0xB5000019u;
constexpr uint32_t OP_DONE = 0x40060000u, OP_FAILED = 0x40060001u, EXIT_REQUEST = 0xf0020001u;
constexpr uint32_t OBJ_NAME_LINE = 68, STR_FILE_NAME = 31, OBJ_SOUND_PICTURE = 42, BMP_SOUND_PICTURE = 571;
constexpr uint32_t STR_DELETE_ONE = 321, STR_DELETING = 332, STR_DELETE_FAILED = 334, STR_READ_ONLY = 335;
constexpr int NOTICE_CARD_PROTECTED = 7;
constexpr uint32_t STR_OK = 308, STR_AUDIO_NOT_SUPPORTED = 358, KEY_MENU = 0xfffe0010u;
constexpr uint32_t HDMI_PLUGGED = 0x12000au, HDMI_REMOVED = 0x12000bu, HDMI_IN_USE = 2;
constexpr uint32_t FILE_MODE_LOCKED = 1;
constexpr int32_t PHOTOS = 0;
constexpr app_field P_PLAY_OPTIONS{0x5c, 1};
constexpr int NAME = 64;
// The turn codes of the rotation indexes 0-3 (EXIF orientation 1, 6, 3, 8).
constexpr int32_t TURNS[4] = {0, 0x1000, 0x3000, 0x2000};

// Set by player_delete_yes before it registers the wait timer, so wait_tick finds the box to step.
player_delete* g_running;   // the delete whose wait box is open

// The slide show: its player, its bit, whether photos are turned, the photo current before it.
struct slides {
  const player_app* player;
  uint32_t bit;
  bool turned;
  // Put back as the database's current photo by player_slides_end; empty when none was read, and
  // then nothing is put back.
  char16_t saved[NAME];
};
slides g_slides;

// The bit in the player's record decides, not the pointer: player_slides_end clears the bit and
// leaves g_slides.player set.
bool sliding() { return g_slides.player && (g_slides.player->rec().state & g_slides.bit); }
// Without turning, or when the photo's information can't be read, the orientation stays 0 and the
// photo opens unturned.
void open_photo(const char16_t* path) {
  const app_device_ops& d = app_device();
  if (!d.play_open) return;
  app_media_info info{};
  uint32_t orientation = g_slides.turned && app_get_media_info(path, &info) == 0 ? info.orientation : 0;
  d.play_open(path, player_photo_mode(orientation, 0));
}
void slide_tick(int why) {
  if (why != APP_TIMER_TICK || !sliding()) return;
  char16_t path[NAME] = {};
  // A failed step or an empty answer means the end of the list, and the show goes on from the
  // first photo.
  if (QMP_dmf_get_next_file(PHOTOS, path, NAME) < 0 || !path[0]) QMP_dmf_get_first_file(PHOTOS, path, NAME);
  if (path[0]) open_photo(path);
}

void wait_tick(int why) {
  if (why == APP_TIMER_TICK && g_running) app_wait_box_step(&g_running->wait);
}

// The box of a sound HDMI cannot carry, and the player it lies over.
int unsupported_ok();
app_dialog_item g_unsupported_ok{STR_OK, unsupported_ok};
app_dialog g_unsupported{
    1, STR_AUDIO_NOT_SUPPORTED, 1, 2, 2, {&app_dialog_spacer, &app_dialog_spacer, &g_unsupported_ok}};
const player_app* g_unsupported_player;
player_sound_hooks g_unsupported_hooks;

// The pointer outlives the box, so it proves nothing alone: the player's id must match and the bit
// must still stand in its record.
bool unsupported_open(const player_app& p) {
  return g_unsupported_player && g_unsupported_player->id == p.id && (p.rec().state & g_unsupported_hooks.bit);
}
void unsupported_close(const player_app& p) {
  app_dialog_close();
  p.rec().flags &= ~APP_NO_SWITCH;
  p.rec().state &= ~g_unsupported_hooks.bit;
}
// The box's flag and bit go before the leave hook runs, so the application switch starts from a
// record without them.
int unsupported_ok() {
  if (!g_unsupported_player) return 0;
  unsupported_close(*g_unsupported_player);
  g_unsupported_hooks.leave();
  return 0;
}

}   // namespace

void player_photo_setup(const app_media_info& info) {
  constexpr app_field S_PLAY_PHOTO_W{0x38, 4}, S_PLAY_PHOTO_H{0x3c, 4}, S_PLAY_ISO{0xd0, 1};
  // The ratio is in tenths, rounded down, with 10 standing in for a height of 0. So 1920x1080
  // gives 17 and window 1, 2000x3000 gives 6 and window 3, and 1080x1920 gives 5 and window 2.
  uint32_t ratio = info.height ? info.width * 10 / info.height : 10;
  app_set_preview_window(ratio < 6 ? 2 : ratio == 6 ? 3 : 1);
  status_set(S_PLAY_PHOTO_W, info.width);
  status_set(S_PLAY_PHOTO_H, info.height);
  status_set(S_PLAY_ISO, player_iso_index(info.iso_speed));
}

// The index counts from 1, so ISO 100 gives 2. A speed that is not exactly in the table gives 0.
uint32_t player_iso_index(uint32_t iso_speed) {
  static constexpr uint32_t SPEEDS[8] = {50, 100, 200, 400, 800, 1600, 3200, 6400};
  for (uint32_t i = 0; i < 8; i++)
    if (SPEEDS[i] == iso_speed) return i + 1;
  return 0;
}

// Adds 'delta' and holds the result between 100 and 'max': 390 plus 20 with a maximum of 400 gives
// 400, and a further step up returns false. The caller's zoom is written after the device has
// accepted the move, so false means that it is unchanged.
bool player_zoom_step(int32_t* zoom, int32_t delta, int32_t max) {
  int32_t old = *zoom, z = old + delta;
  z = z < 100 ? 100 : z > max ? max : z;
  if (z == old) return false;
  if (player_zoom_move(0, 0, z) != 0) return false;
  *zoom = z;
  app_show_zoom_ratio(int(z));
  player_gfx(UPDATE, 0, 0);
  return true;
}

// A device without the operation answers -1, which player_zoom_step takes as a refused move.
int32_t player_zoom_move(int32_t a, int32_t b, int32_t zoom) {
  const app_device_ops& d = app_device();
  return d.play_zoom ? d.play_zoom(a, b, zoom) : -1;
}

// Unlike the zoom, a missing fade operation counts as success.
int32_t player_fade(int32_t level, int32_t duration) {
  const app_device_ops& d = app_device();
  return d.play_fade ? d.play_fade(level, duration) : 0;
}

namespace {
// There is one slot for the held key's step, so a new start replaces the step before it.
void (*g_repeat)();
void repeat_tick(int why) {
  if (why == APP_TIMER_TICK && g_repeat) g_repeat();
}
}   // namespace

// The first step runs at once, so a short press moves by one; timer 2 adds the further steps until
// player_repeat_stop.
void player_repeat_start(void (*step)()) {
  g_repeat = step;
  step();
  // A key of the remote posts no release (its repeat frames press it again): it steps once a press, a
  // repeat it started would run on for good.
  if (ir_key_active) {
    player_repeat_stop();
    return;
  }
  app_timer_register(2, repeat_tick);
}
void player_repeat_stop() {
  app_timer_unregister(2, repeat_tick);
  g_repeat = nullptr;
}

// The card is checked before the pause, so a refused capture leaves playback undisturbed. 'pause'
// may be null when nothing has to be held; if it returns false, the capture is given up and
// 'resume' is not called.
int player_capture_still(bool (*pause)(), void (*resume)()) {
  constexpr uint32_t STR_CARD_FULL = 37, STR_CARD_PROTECTED = 38;
  if (status_get(S_CARD_WRITE_PROTECTED) != 0) {
    app_show_notice_string(STR_CARD_PROTECTED, 1);
    return -1;
  }
  if (app_check_capture_space() == -4) {
    app_beep(4);
    app_show_notice_string(STR_CARD_FULL, 1);
    return -1;
  }
  if (pause && !pause()) return -1;
  const app_device_ops& d = app_device();
  int r = d.play_capture_still ? d.play_capture_still(0) : -1;
  // Runs after a failed capture too, so that playback does not stay paused because of it.
  if (pause && resume) resume();
  return r < 0 ? -1 : 0;
}

void player_install(const player_app& p, int (*on_message)(uint32_t), int (*start)(), int (*stop)()) {
  app_record& r = p.rec();
  r.on_message = on_message;
  r.start = start;
  r.stop = stop;
}

// Turns a play speed (0x100 is normal) into a frame step, snapped to the clip's structure as the
// speed grows. With idr 8, m 32 and mn 64: 4x divides 8 and steps 4, 10x steps 8, 14x steps 32,
// 20x steps 64, and 40x steps 128. A speed up to normal steps 1.
uint32_t player_frame_step_rule(uint16_t idr, uint16_t m, uint32_t mn, uint32_t speed) {
  if (speed <= 0x100) return 1;
  uint32_t n = speed >> 8, r = 0;
  if (n <= 3u * idr / 2)
    r = idr % n == 0 ? n : idr;
  else if (n < m / 2u)
    r = m;
  else if (n < mn / 2)
    r = mn;
  else {
    // A clip of no GOP in its media information (M x N below 2) would divide by 0.
    uint32_t half = mn / 2 ? mn / 2 : 1;
    // Rounds up in units of half of mn: 40 over 32 counts as 2, so the step is 2 times 64.
    r = mn * (n / half + (n % half ? 1 : 0));
  }
  // An mn of 0 can leave r at 0; the step returned is at least 1.
  return r ? r : 1;
}

// Has to come before player_first_start, which sets APP_INITIALISED and so turns later calls into
// nothing.
void player_offer_step_rule(const player_app& p) {
  if ((p.rec().flags & APP_INITIALISED) || pref_get(P_FILE_SYSTEM) != 1) return;
  const app_device_ops& d = app_device();
  if (d.play_step_rule) d.play_step_rule(player_frame_step_rule);
}

// True on the first start, while APP_STARTED is still clear; a return from a covering child gets
// false and must not set the playback mode again.
bool player_first_start(const player_app& p, uint32_t mode) {
  app_record& r = p.rec();
  r.flags |= APP_INITIALISED;
  if (r.flags & APP_STARTED) return false;
  r.flags |= APP_STARTED;
  app_player_transit(7, mode);
  return true;
}

void player_other_word(const player_app& p, uint32_t word, void (*leave)()) {
  if (player_shared_word(p.rec(), word, leave)) return;
  if (app_output_event_due(word, p.ready())) app_output_event(word);
}

// Words 0x12000a to 0x12000f change the output under an open movie, so the movie is stopped, the
// event handled, and the movie opened again at the same time, direction and speed, or paused if it
// was not playing. Other words that are due are just passed on.
void player_movie_output_word(const player_app& p, uint32_t word, const char16_t* path) {
  if (!app_output_event_due(word, p.ready())) return;
  if (word < 0x12000au || word > 0x12000fu) {
    app_output_event(word);
    return;
  }
  // Time and play state are read before the stop, since they describe the playback that the stop
  // ends.
  int32_t at = player_time_ms();
  bool was_playing = app_play_state == APP_PLAYING;
  player_control(304, 0);
  app_output_event(word);
  const app_device_ops& d = app_device();
  if (!d.play_open || d.play_open(path, 3) != 0) return;
  player_control(320, uint32_t(at));
  if (was_playing)
    player_control(app_play_direction == APP_PLAY_BACKWARD ? 311 : 310, uint32_t(app_play_speed));
  else
    player_control(312, 0);
  player_osd.zoom = 100;
}

void player_gfx(uint32_t cmd, uintptr_t a, uintptr_t b) { app_device().graphics(cmd, a, b); }

void player_leave_to(int id) {
  if (id >= 0 && id < APP_COUNT) app_current()->switch_to(id);
}

// The record's previous application is used while this player is the current one; otherwise the
// target is the thumbnail application kept in the status.
void player_back(const player_app& p) {
  player_leave_to(app_current_id() == p.id ? p.rec().previous : int(status_get(S_THUMB_APP)));
}

// Keeps what follows the last backslash: "AUDIO\SONG.MP3" shows "SONG.MP3", and a path without one
// is shown whole.
void player_show_name(const char16_t* path) {
  const char16_t* name = path;
  for (const char16_t* q = name; *q; q++)
    if (*q == u'\\') name = q + 1;
  app_device().set_string(pref_get(P_LANGUAGE), STR_FILE_NAME, name);
  player_gfx(TEXT, OBJ_NAME_LINE, STR_FILE_NAME);
  player_gfx(SHOW, 0, OBJ_NAME_LINE);
}

void player_show_sound_picture(bool on) {
  if (!on) {
    player_gfx(HIDE, 0, OBJ_SOUND_PICTURE);
    return;
  }
  player_gfx(BITMAP, OBJ_SOUND_PICTURE, BMP_SOUND_PICTURE);
  player_gfx(SHOW, 0, OBJ_SOUND_PICTURE);
}

// Option 0 leaves, 1 plays on until the next sound would be the one the play began at, 2 opens the
// same sound again, and 3 goes round without end. With three sounds and option 1, a play begun at
// the second goes on to the third and the first, then leaves. True means a sound is open and the
// caller may start it.
bool player_end_of_sound(const player_sound_list& list, const char16_t* start, void (*leave)()) {
  uint32_t option = pref_get(P_PLAY_OPTIONS);
  if (option == 0) {
    leave();
    return false;
  }
  if (option == 1 || option == 3) {
    char16_t next[NAME] = {};
    list.peek_next(next);
    // The compare covers all 64 characters, past the terminator too, so 'start' must be a full
    // buffer of that size.
    if (option == 1 && memcmp(next, start, sizeof next) == 0) {
      leave();
      return false;
    }
    list.make_current(next);
  } else if (option != 2) {
    return false;
  }
  return list.open_current() == 0;
}

// Steps 'path' in place and wraps at either end, so a list of one entry gives the same entry
// again. False means that the wrap found nothing either.
bool player_step_list(int32_t list, char16_t* path, bool forward) {
  if (forward) {
    if (QMP_dmf_get_next_file(list, path, NAME) >= 0 && path[0]) return true;
    return QMP_dmf_get_first_file(list, path, NAME) >= 0 && path[0];
  }
  if (QMP_dmf_get_prev_file(list, path, NAME) >= 0 && path[0]) return true;
  return QMP_dmf_get_last_file(list, path, NAME) >= 0 && path[0];
}

// The mirrored EXIF orientations (2, 4, 5, 7) count as unturned, like 0 and 1.
int32_t player_rotation_index(uint32_t orientation) {
  return orientation == 3 ? 2 : orientation == 6 ? 1 : orientation == 8 ? 3 : 0;
}

// The turn code and the zoom share one number: orientation 6 with zoom 100 gives 0x1000 + 100 =
// 0x1064. A zoom of 0x1000 or more would run into the turn code.
int32_t player_photo_mode(uint32_t orientation, int32_t zoom) {
  int index = player_rotation_index(orientation);
  return TURNS[index] + zoom;
}

void player_slides_start(const player_app& p, uint32_t bit, bool turned) {
  const app_device_ops& d = app_device();
  if (QMP_dmf_get_file_amount(PHOTOS) <= 0) {
    if (d.play_open) d.play_open(u"Z:\\logo.jpg", 0);
    return;
  }
  // The address of 'p' is kept for the timer's ticks, so the player must outlive the show.
  g_slides = {&p, bit, turned, {}};
  QMP_dmf_get_cur_file(PHOTOS, g_slides.saved, NAME);
  char16_t path[NAME] = {};
  if (QMP_dmf_get_first_file(PHOTOS, path, NAME) < 0) return;
  // Set once a first photo is found and before the timer starts: slide_tick ignores ticks without
  // the bit, and player_slides_end undoes nothing without it.
  p.rec().state |= bit;
  app_standin("QMP_play_set_fade 0xff 1000");
  open_photo(path);
  app_timer_register(5, slide_tick);
}

void player_slides_end(const player_app& p, uint32_t bit) {
  if (!(p.rec().state & bit)) return;
  p.rec().state &= ~bit;
  app_standin("QMP_play_set_fade -1 -1");
  app_timer_unregister(5, slide_tick);
  if (g_slides.saved[0]) QMP_dmf_set_cur_file(PHOTOS, g_slides.saved);
}

// A player with its own list passes 'locked' and 'remove'; where they are null, player_delete_yes
// asks the media database with 'list' instead. The items stay the caller's and must live as long
// as the dialogs.
player_delete player_delete_dialogs(int32_t list, uint32_t ask_bit, uint32_t result_bit, uint32_t deleting_bit,
                                    int wait_timer, app_dialog_item* yes, app_dialog_item* no, app_dialog_item* button,
                                    int (*locked)(const char16_t*), int (*remove)(const char16_t*)) {
  return {list,
          ask_bit,
          result_bit,
          deleting_bit,
          wait_timer,
          {2, STR_DELETE_ONE, 2, 2, 2, {yes, &app_dialog_spacer, no}},
          {1, STR_DELETE_FAILED, 1, 2, 2, {&app_dialog_spacer, &app_dialog_spacer, button}},
          {STR_DELETING, 9, 0, 0, 0, {&app_dialog_spacer, nullptr, nullptr}},
          locked,
          remove};
}

void player_delete_open(const player_app& p, player_delete& d, app_dialog& box, uint32_t bit) {
  // Slot 2, counted from 0, is "no" in the question and the single button in the result box, so a
  // hasty OK deletes nothing.
  box.current = box.selected = 2;
  p.rec().flags |= APP_NO_SWITCH;
  // Both bits are cleared before one is set, so the question and the result are not marked open
  // together.
  p.rec().state = (p.rec().state & ~(d.ask_bit | d.result_bit)) | bit;
  app_dialog_open(&box);
  player_gfx(UPDATE, 0, 0);
}

bool player_delete_allowed(const player_app& p) {
  if (p.has_child()) return false;
  if (status_get(S_CARD_WRITE_PROTECTED) != 0) {
    app_show_notice(NOTICE_CARD_PROTECTED, 1);
    return false;
  }
  return true;
}

// Playback is paused before the question covers it; a refused delete returns earlier and leaves it
// running.
void player_delete_ask(const player_app& p, player_delete& d, void (*pause)()) {
  if (!player_delete_allowed(p)) return;
  pause();
  if (!p.dialog_open()) player_delete_open(p, d, d.ask, d.ask_bit);
}

// Without the question's bit the word goes to the result box, so a dialog must be open when this
// is called.
bool player_delete_key(const player_app& p, player_delete& d, uint32_t word) {
  app_dialog* box = p.rec().state & d.ask_bit ? &d.ask : &d.result;
  return app_dialog_on_message(box, word) == 0;
}

void player_delete_yes(const player_app& p, player_delete& d, const char16_t* path) {
  app_dialog_close();
  app_record& r = p.rec();
  r.state &= ~d.ask_bit;
  uint32_t mode = 0;
  // A 'locked' callback must answer exactly 1 to stop the delete; from the database, the mode must
  // be readable and have its lock bit set.
  bool locked =
      d.locked ? d.locked(path) == 1 : QMP_dmf_get_file_mode(d.list, path, &mode) >= 0 && (mode & FILE_MODE_LOCKED);
  if (locked) {
    d.result.title = STR_READ_ONLY;
    player_delete_open(p, d, d.result, d.result_bit);
    return;
  }
  // Set before the removal starts, so that player_words_first holds other words back until the end
  // word arrives.
  r.state |= d.deleting_bit;
  r.flags |= APP_BUSY;
  g_running = &d;
  app_wait_box_open(&d.wait);
  app_timer_register(d.wait_timer, wait_tick);
  int result = d.remove ? d.remove(path) : QMP_dmf_del_file(d.list, path);
  app_show_delete_progress(1, 1);
  player_gfx(UPDATE, 0, 0);
  // The database's delete has ended here; another deleter posts its end itself, but not a refusal.
  if (!d.remove || result < 0) hmsg_post(result < 0 ? OP_FAILED : OP_DONE);
}

// Undoes what player_delete_yes set up. After a failure APP_NO_SWITCH stays on for the result box,
// and player_delete_close drops it; true tells the caller to move on to another file.
bool player_delete_end(const player_app& p, player_delete& d, bool done) {
  app_record& r = p.rec();
  r.flags &= ~APP_BUSY;
  r.state &= ~d.deleting_bit;
  app_timer_unregister(d.wait_timer, wait_tick);
  app_wait_box_close(&d.wait);
  if (!done) {
    d.result.title = STR_DELETE_FAILED;
    player_delete_open(p, d, d.result, d.result_bit);
    return false;
  }
  r.flags &= ~APP_NO_SWITCH;
  return true;
}

bool player_delete_close(const player_app& p, player_delete& d) {
  app_dialog_close();
  app_record& r = p.rec();
  r.flags &= ~APP_NO_SWITCH;
  // Read before the lines below clear the bit and put the default title back, as both are needed
  // to tell a read-only refusal from a failed delete.
  bool read_only = r.state & d.result_bit && d.result.title == STR_READ_ONLY;
  r.state &= ~(d.ask_bit | d.result_bit);
  d.result.title = STR_DELETE_FAILED;
  return read_only;
}

// Run ahead of a player's own switch; true means the word is used up and '*answer' is what the
// handler returns. The order matters: a record not started refuses everything, then comes the HDMI
// box, then a running delete, then an open dialog.
bool player_words_first(const player_app& p, player_delete& d, uint32_t word, const char* who, void (*ended)(bool done),
                        void (*exit_request)(), int* answer) {
  *answer = 0;
  app_record& r = p.rec();
  if (!(r.flags & APP_STARTED)) {
    printk("%s handles message for other application!", who);
    *answer = -1;
    return true;
  }
  if (unsupported_open(p)) {
    // The box takes the keys; the menu key goes nowhere while it is open.
    if (word == KEY_MENU) return true;
    if (app_dialog_on_message(&g_unsupported, word) == 0) return true;
  }
  // Every word ends here while a delete runs; just its two end words and the exit request have an
  // effect.
  if (r.state & d.deleting_bit) {
    if (word == OP_DONE || word == OP_FAILED) ended(word == OP_DONE);
    if (word == EXIT_REQUEST) {
      if (exit_request)
        exit_request();
      else
        player_leave_to(int(status_get(S_THUMB_APP)));
    }
    return true;
  }
  return p.dialog_open() && player_delete_key(p, d, word);
}

bool player_hdmi_word(const player_app& p, const player_sound_hooks& h, uint32_t word, const char16_t* path) {
  // An event that is not due is still claimed when it is kept or waits for the player to be ready,
  // so that the caller does not handle it a second time.
  if (!app_output_event_due(word, p.ready())) return app_output_event_kept(word) || app_output_event_when_ready(word);
  app_output_event(word);
  // With HDMI gone while the box is open, the sound is stopped and the box closed before leaving,
  // as if its button had been pressed.
  if (word == HDMI_REMOVED && unsupported_open(p)) {
    h.stop();
    unsupported_close(p);
    app_device().reset_layout();
    printk("=====> Removed HDMI before press ok. Switch back to thumbnail lists");
    h.leave();
  } else if (word == HDMI_PLUGGED && !unsupported_open(p) && status_get(S_VOUT_TYPE) == HDMI_IN_USE) {
    app_media_info info{};
    // A sound whose information can't be read opens no box and is left as it is.
    if (app_get_media_info(path, &info) == 0 && info.sample_rate != 32000 && info.sample_rate != 44100 &&
        info.sample_rate != 48000) {
      h.pause();
      // The player and the hooks must be in place with the bit, since unsupported_open and the
      // box's button work from them.
      g_unsupported_player = &p;
      g_unsupported_hooks = h;
      p.rec().flags |= APP_NO_SWITCH;
      p.rec().state |= h.bit;
      g_unsupported.current = g_unsupported.selected = 2;
      app_dialog_open(&g_unsupported);
      player_gfx(UPDATE, 0, 0);
    }
  }
  return true;
}

// For a player being left: the wait timer and an open dialog go without an answer, and the leave
// hook is not called because the switch is already under way.
void player_delete_abandon(const player_app& p, player_delete& d) {
  app_timer_unregister(d.wait_timer, wait_tick);
  if (p.dialog_open()) app_dialog_close();
  p.rec().flags &= ~APP_NO_SWITCH;
  if (unsupported_open(p)) p.rec().state &= ~g_unsupported_hooks.bit;
}
