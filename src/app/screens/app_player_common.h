// What the file players (the video, image and sound players) share about their own record: the tests
// of its flags, the way back to where the file was chosen, the file's name on the name line, and the
// delete of the file shown behind "DELETE FILE?" (the question, the wait box while the database
// deletes, the read-only and failed result box).
#pragma once

#include <cstdint>

#include "src/app/app.h"
#include "src/app/ui/app_dialog.h"

// A player's record and the tests every player makes of it.
struct player_app {
  int id;
  app_record& rec() const { return *app_table[id]; }
  bool ready() const { return rec().flags & APP_IDLE; }   // the playback mode is ready
  bool dialog_open() const { return rec().flags & APP_NO_SWITCH; }
  bool has_child() const { return rec().child != 0; }
};

// The record's handlers put in the application table.
void player_install(const player_app& p, int (*on_message)(uint32_t), int (*start)(), int (*stop)());

// The start's first part: the record initialised and, the first time since it was left, started and
// the playback mode asked for ('mode', its ready word 7). True that first time.
bool player_first_start(const player_app& p, uint32_t mode);
// The video and media players' scan-step rule (handed to the player on their first start when the
// preference byte 0x4d is 1): the frames a step of a scan at 'speed' advances in a clip of IDR interval
// idr, M and M x N (mn). The normal speed and below step 1 frame; n = speed / 0x100 up to 1.5 IDR
// intervals steps n frames when n divides the interval, else the interval; then M below M / 2, M x N
// below M x N / 2, else M x N times n / (M x N / 2) rounded up (for a clip whose media information
// gives no GOP, M x N below 2, the half counts as 1); never less than a frame.
uint32_t player_frame_step_rule(uint16_t idr, uint16_t m, uint32_t mn, uint32_t speed);
// The rule handed to the player, once: on the record's first start, when the preference byte 0x4d is 1.
void player_offer_step_rule(const player_app& p);
// A word no case of the player took: the words every player takes alike, else an output event when
// one is due.
void player_other_word(const player_app& p, uint32_t word, void (*leave)());
// An output word under a movie, once due: an output plugged or pulled (0x12000a-0x12000f) stops the
// movie, chooses the outputs again (the display setting reset first for a, c, e), opens the movie at
// 'path' again where it was and plays on in its direction and speed, or pauses again; the zoom back to
// 100. Other output words take their event.
void player_movie_output_word(const player_app& p, uint32_t word, const char16_t* path);

void player_gfx(uint32_t cmd, uintptr_t a, uintptr_t b);
// To application 'id' (out of range: nowhere).
void player_leave_to(int id);
// Back to where the file was chosen: the player's previous application, or the return-to word when
// another application is current.
void player_back(const player_app& p);
// The file's name (its folder left out: every file of a list shares it) on the name line.
void player_show_name(const char16_t* path);
// The sound players' picture of the sound on show (object 42), or hidden.
void player_show_sound_picture(bool on);

// The end of a sound by the play option (pref 0x5c): 0 leaves; 1 opens the next sound unless the list
// has come round to 'start' (then it leaves, the sound before it staying current); 2 opens the same
// sound again; 3 the next one round the list; others do nothing. True when a sound was opened, for the
// caller to play on when it played.
struct player_sound_list {
  bool (*peek_next)(char16_t* path);   // the entry after the current one, round the list
  void (*make_current)(const char16_t* path);
  int (*open_current)();   // 0 when opened
};
bool player_end_of_sound(const player_sound_list& list, const char16_t* start, void (*leave)());

// "AUDIO STREAM NOT SUPPORTED." under a sound. HDMI plugged (0x12000a; its output event runs first)
// while the open sound's rate is one HDMI's audio cannot carry: 'pause' pauses it and the box opens (the
// player's private bit 'bit'), whose OK leaves. HDMI removed (0x12000b) while the box is open: 'stop'
// stops the sound, the box closes and the player leaves. Other output words take their event when it
// is due. True when the word was an output word.
struct player_sound_hooks {
  uint32_t bit;
  void (*pause)();
  void (*stop)();
  void (*leave)();
};
bool player_hdmi_word(const player_app& p, const player_sound_hooks& h, uint32_t word, const char16_t* path);

// The photos' slide show behind a sound: the logo alone without photos; else from the first photo, the
// next at every tick of timer 5 (round the list), each opened turned by its EXIF orientation when
// 'turned'. Its end makes the photo current before it current again. 'bit' is the player's private
// bit of a running show.
void player_slides_start(const player_app& p, uint32_t bit, bool turned);
void player_slides_end(const player_app& p, uint32_t bit);
// The next (or previous) entry of a media-file list, round from the last to the first (the first to
// the last); the list's current entry moves with it. False when the list has none.
bool player_step_list(int32_t list, char16_t* path, bool forward);
// The rotation index 0-3 of an EXIF orientation (3 gives 2, 6 gives 1, 8 gives 3, any other 0).
int32_t player_rotation_index(uint32_t orientation);
// A photo's open mode in the photo player: the turn of its EXIF orientation (3, 6, 8) plus 'zoom'.
int32_t player_photo_mode(uint32_t orientation, int32_t zoom);

// A photo about to be shown: the preview aspect by its width x 10 / height (below 6: 2, 6: 3, above: 1),
// its size in the status record's words 0x38 and 0x3c (the playback's photo-size icon), the ISO icon's
// index of its EXIF ISO speed (status byte 0xd0).
struct app_media_info;
void player_photo_setup(const app_media_info& info);
// The ISO icon's index of a speed: 50, 100, 200, 400, 800, 1600, 3200, 6400 give 1-8, any other 0.
uint32_t player_iso_index(uint32_t iso_speed);

// The zoom of the picture shown: 'zoom' stepped by 'delta' within 100..'max' and applied with its
// window where it is (QMP_play_zoom (0, 0, zoom)); a refusal puts the old value back. The ratio is
// shown (object 64, above 100). True when the zoom changed.
bool player_zoom_step(int32_t* zoom, int32_t delta, int32_t max);
// The zoom window moved by (a, b) at 'zoom': 0, or the player's refusal.
int32_t player_zoom_move(int32_t a, int32_t b, int32_t zoom);
// The photo player's fade into the next photo (the device's play_fade): {0xff, 1000} a slide show's,
// {0, 0} cleared and the photo decoded again, {-1, -1} cleared without a decode.
int32_t player_fade(int32_t level, int32_t duration);
// A held zoom or pan key repeated every tick of timer 2 (500 ms): 'step' once now and at each tick,
// until the key's release stops it (or the player is left). A key of the remote, which posts no
// release, steps once a press.
void player_repeat_start(void (*step)());
void player_repeat_stop();
// The still key under a picture: refused on a write-protected card ("CARD PROTECTED") or a full one
// ("CARD FULL", beep 4); else a playing movie is paused ('pause', null when nothing plays; its refusal
// ends it), the picture shown written as a photo, and the movie played on ('resume'). 0, or -1.
int player_capture_still(bool (*pause)(), void (*resume)());

// The delete's dialogs and the player's private bits for them. One player is current at a time, so
// the wait box's icon turns through one timer callback for whichever delete runs.
struct player_delete {
  int32_t list;                                 // the media-file list the file is in
  uint32_t ask_bit, result_bit, deleting_bit;   // the player's private-word bits
  int wait_timer;                               // the timer whose ticks turn the wait box's icon
  app_dialog ask, result;
  app_wait_box wait;
  // The file's lock (1 locked) and its delete, whose end the deleter posts; null: the media-file
  // database's of 'list', whose delete ends at once.
  int (*locked)(const char16_t* path);
  int (*remove)(const char16_t* path);
};
// The question and the result box with the player's buttons (YES and NO; the result's one button).
player_delete player_delete_dialogs(int32_t list, uint32_t ask_bit, uint32_t result_bit, uint32_t deleting_bit,
                                    int wait_timer, app_dialog_item* yes, app_dialog_item* no, app_dialog_item* button,
                                    int (*locked)(const char16_t*) = nullptr, int (*remove)(const char16_t*) = nullptr);

// Opens one of the delete's dialogs (its bit set in the private word), its last button current.
void player_delete_open(const player_app& p, player_delete& d, app_dialog& box, uint32_t bit);
// The delete key's refusals: a child over the player, a write-protected card (its notice). True when
// the question may open.
bool player_delete_allowed(const player_app& p);
// The delete key of a sound's player: unless refused, 'pause' pauses a playing sound and the question
// opens (unless a dialog is open already).
void player_delete_ask(const player_app& p, player_delete& d, void (*pause)());
// A key while a dialog is open: the panel's record key is its OK there. True when the dialog took it.
bool player_delete_key(const player_app& p, player_delete& d, uint32_t word);
// YES: the question closes; a locked file opens the read-only box, any other is deleted behind the
// wait box, and the delete's end is posted as the word an asynchronous delete posts (0x40060000 done,
// 0x40060001 failed), so that one path ends the wait.
void player_delete_yes(const player_app& p, player_delete& d, const char16_t* path);
// The delete's end word: the wait box closes; a failure opens the failed box. True when done.
bool player_delete_end(const player_app& p, player_delete& d, bool done);
// A dialog's button closes it: true when it was the read-only box (the file is to be shown again).
bool player_delete_close(const player_app& p, player_delete& d);
// The words a player takes before its own table: while it is not started none (the print of 'who',
// -1); while the delete runs only its end ('ended') and the exit request ('exit_request', null: to the
// return-to application); while a dialog is open the keys the dialog takes. True when the word ended
// there, its answer in *answer.
bool player_words_first(const player_app& p, player_delete& d, uint32_t word, const char* who, void (*ended)(bool done),
                        void (*exit_request)(), int* answer);
// The player being left: the wait box's icon stops and an open dialog (the delete's, or the box of a
// sound HDMI cannot carry) closes.
void player_delete_abandon(const player_app& p, player_delete& d);
