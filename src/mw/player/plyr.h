// The middleware player, module byte 0xC0: the core record G_player with its registry of pipe types
// and players, the routing of command words, the flow-control and demux-manager tasks, the player
// event flag whose bits are both completion signals and the pipes' locks, the display listener and
// the decoder waits every pipe uses.
#pragma once

#include <cstdint>

#include "kernel.h"
#include "src/mw/mw.h"

// ---- command words: 0xC0, flags in bits 23-16, class in bits 11-8 ----
constexpr mw_cmd_t PLYR_FLAG_WAIT = 0x10000;   // the sender waits until the flow-control task handled it
constexpr mw_cmd_t PLYR_FLAG_HOLD = 0x20000;   // the flow-control task then holds until 0xC0000201
constexpr mw_cmd_t PLYR_FLAGS = 0xFF0000;
constexpr mw_cmd_t PLYR_CLASS_TRANSIT = 0x100, PLYR_CLASS_DIRECT = 0x200;

constexpr mw_cmd_t PLYR_CORE_REGISTER = 0xC0000000, PLYR_CORE_CREATE = 0xC0000001, PLYR_CORE_RELEASE = 0xC0000002,
                   PLYR_CORE_GET = 0xC0000003, PLYR_CORE_SET = 0xC0000004, PLYR_CORE_RESERVED = 0xC0000005,
                   PLYR_CORE_REGISTER_PIPE = 0xC0000006, PLYR_CORE_MPL = 0xC0000007;
constexpr mw_cmd_t PLYR_GO_IDLE = 0xC0000100, PLYR_GO_MULTI = 0xC0000101, PLYR_GO_PLAY_VIDEO = 0xC0000102,
                   PLYR_GO_PLAY_PHOTO = 0xC0000103, PLYR_GO_PLAY_SOUND = 0xC0000104;
constexpr mw_cmd_t PLYR_WAIT_VOUT_RESET = 0xC0000200, PLYR_RELEASE_HELD = 0xC0000201, PLYR_GET_STATE = 0xC0000208,
                   PLYR_GET_SUBSTATE = 0xC0000209, PLYR_VOUT_LAYER_CHANGE = 0xC000021D, PLYR_VOUT_RECONFIG = 0xC000021E;
constexpr mw_cmd_t PLYR_VOUT_CONFIGURED = 0xC000040E, PLYR_VOUT_LAYER_DONE = 0xC0000410;
constexpr mw_cmd_t PLYR_AUDIO_DEC_NOTICE = 0xC0000806, PLYR_DEMUX_STEP = 0xC0000807, PLYR_DMGR_END = 0xC0000434;

// ---- the player event flag ----
constexpr FLGPTN PLYR_EV_DISPLAY_LOCK = 0x1, PLYR_EV_DEMUX_LOCK = 0x2, PLYR_EV_VIDEO_LOCK = 0x4,
                 PLYR_EV_VIDEO_LOCK2 = 0x8, PLYR_EV_MOVIE_AUDIO = 0x10, PLYR_EV_SOUND_LOCK = 0x20,
                 PLYR_EV_PHOTO_LOCK = 0x40, PLYR_EV_THUMB_LOCK = 0x80, PLYR_EV_AUDIO_OUT = 0x100,
                 PLYR_EV_AUDIO_DEC = 0x200, PLYR_EV_TRANSITED = 0x10000, PLYR_EV_HANDLED = 0x20000,
                 PLYR_EV_RELEASE = 0x40000, PLYR_EV_DEMUX_DONE = 0x01000000;

// ---- pipe states ----
enum plyr_state_t : uint8_t { PLYR_IDLE = 0, PLYR_PLAY = 7, PLYR_MULTI = 8 };

constexpr int PLYR_MAX = 4;
// Pipe types and player ids the start-up fixes.
constexpr int32_t PLYR_VIDEO = 0, PLYR_PHOTO = 1, PLYR_SOUND = 2, PLYR_THUMB = 3;

// A pipe type: one static record each; every operation after init takes the pipe handle last.
struct mw_plyr_pipe_ops_t {
  int32_t (*init)(int32_t player_id);
  int32_t (*enable)(int32_t handle);
  int32_t (*disable)(int32_t handle);
  int32_t (*set)(uint32_t ident, uint32_t value, int32_t handle);
  int32_t (*get)(uint32_t ident, uint32_t* value, int32_t handle);
  int32_t (*func)(mw_cmd_t cmd, uintptr_t arg, int32_t handle);   // direct commands, in the caller's task
  int32_t (*reserved)(int32_t handle);
  int32_t (*state)(mw_cmd_t cmd, uintptr_t arg, int32_t handle);    // in the flow-control task
  int32_t (*demux)(uint32_t code, uintptr_t arg, int32_t handle);   // in the demux manager task
};

// The core's nine operations, in slot order.
struct mw_player_core_ops_t {
  int32_t (*init)();
  int32_t (*register_pipe)(const mw_plyr_pipe_ops_t* pipe, int32_t* type);
  int32_t (*create)(int32_t type, int32_t* id);
  int32_t (*release)(int32_t id);
  int32_t (*set)(uint32_t ident, uintptr_t rec);
  int32_t (*get)(uint32_t ident, uintptr_t rec);
  void* (*mpl_hdlr)(uint32_t size);
  int32_t (*func)(mw_cmd_t cmd, int32_t id, uintptr_t arg);
  int32_t (*reserved)();
};

// The records of the core set and get commands.
struct plyr_set_rec_t {
  uint32_t unused;
  int32_t id;
  uint32_t value;
};
struct plyr_get_rec_t {
  uint32_t unused;
  int32_t id;
  uint32_t* value;
};

struct g_player_t {
  uint8_t initialised;
  int16_t mutex;
  int16_t flag;
  int16_t mpl;
  const mw_plyr_pipe_ops_t* mw_plyr_pipe[PLYR_MAX];
  int32_t handle[PLYR_MAX];
  int32_t type[PLYR_MAX];   // -1: the player id is free
};
extern g_player_t G_player;
extern const mw_player_core_ops_t mw_player_core_ops;

// The core's entry (what mw_player_func routes to once the pipes are built) and its operations.
// 0xC0000007 (size, address of a pointer) writes the block there and answers 0, or -1 without one.
int32_t plyr_module_func(mw_cmd_t cmd, uintptr_t a, uintptr_t b);
int32_t mw_player_init();
int32_t mw_plyr_register_pipe(const mw_plyr_pipe_ops_t* pipe, int32_t* type);
int32_t mw_plyr_create(int32_t type, int32_t* id);
int32_t mw_plyr_release(int32_t id);
int32_t mw_plyr_set(uint32_t ident, uintptr_t rec);
int32_t mw_plyr_get(uint32_t ident, uintptr_t rec);
void* mw_plyr_mpl_hdlr(uint32_t size);
int32_t mw_plyr_func(mw_cmd_t cmd, int32_t id, uintptr_t arg);
int32_t mw_plyr_transit(mw_cmd_t cmd, int32_t id, uintptr_t arg);
// The argument word a queued command travels with: a block of the message pool (DRAM) by its
// physical address (the pipe takes it back with plyr_block_at), a number as it is.
uint32_t plyr_arg_word(uintptr_t arg);

// ---- tasks ----
int plyr_stmgr_init();
int plyr_dmgr_init();
int plyr_stmgr_post(uint32_t code, uint32_t a, uint32_t b);
// A display channel configured (0xC000040E): 200 ms for it to settle, then the reset count's step
// (0xC000040F) queued to the pipe.
void plyr_vout_settle(int32_t player_id, int32_t* vout_busy);
int plyr_dmgr_post(uint32_t code, uint32_t a, uint32_t b);
extern int16_t plyr_stmgr_queue, plyr_dmgr_queue;

// ---- the event flag: take (wait for all bits, then clear them; one task at a time), give ----
int plyr_wait_event(FLGPTN bits);
int plyr_clear_wait_event(FLGPTN bits);
int plyr_set_event(FLGPTN bits);
void plyr_signal_audio_out();
void plyr_signal_audio_dec();
void plyr_signal_movie_audio();
// The movie's sound confirmed started (bit 0x10): the output's ring running in movie mode, or the
// decoder finding no sound frame at or after the pictures' start. Cleared before a start, so that only
// that start's word counts; the wait takes the bit, 0, or -1 when it did not come within bound_ms.
void plyr_clear_movie_audio();
int plyr_wait_movie_audio(TMO bound_ms);
// Posts one demux step for the context's player and waits for its end.
int plyr_dmgr_request(int32_t player_id);

// ---- decoder waits (each polls the decoder state once a millisecond, at most 5000 times) ----
int plyr_wait_dec_idle();
int plyr_wait_dec_stopped();
int plyr_stop_dec_wait_idle();
int plyr_dec_claim();
int plyr_dec_release();
extern uint32_t plyr_active;   // 1 while a pipe holds the decoder for playback

// The listener mw_player_init adds to the display module: it keeps playback consistent while the
// output or a layer changes.
struct d1_listener_t;
extern d1_listener_t plyr_vout_listener;

// The sound pipe's decoder object, in frames of the file's coding: as many of frame_size bytes (and a
// 16-byte descriptor each) as the memory left to it holds, at most 64; 0 for a coding of no frame size.
constexpr uint32_t PLYR_SOUND_MAX_FRAMES = 64;
uint32_t plyr_sound_buffer_frames(uint32_t memory, uint32_t frame_size);

// ---- functions the pipes share ----
// The media kind of a name by its extension: 0 other, 1 movie, 2 image, 3 sound, 4 playlist.
enum plyr_media_kind : int { PLYR_KIND_OTHER = 0, PLYR_KIND_MOVIE, PLYR_KIND_IMAGE, PLYR_KIND_SOUND, PLYR_KIND_PLIST };
int plyr_media_kind_by_ext(const char16_t* name);
// A text playlist's first file (its first item's name, FMT_URL_UNITS units with the end): the
// playlist opened, the name read, the playlist closed again. 0, or the step that failed: 1 the open,
// 2 the first file (the playlist is closed all the same), 3 the close.
constexpr uint32_t PLYR_TYPE_PLAYLIST = 0x11;   // the format registry's file type of PLS and MPL
int plyr_plist_first_file(const char16_t* path, char16_t* first);

// A picture fitted into a display window. Aspect codes: 0 none, 1 4:3, 2 16:9, 4 1:1, others from
// the width and height.
struct plyr_fit_t {
  uint32_t crop_flag;   // 0: the picture may be cropped to fill
  uint8_t pic_aspect, disp_aspect;
  uint16_t pic_w, pic_h, win_w, win_h;
  uint16_t out_w, out_h, out_x, out_y;
};
constexpr uint32_t PLYR_ROTATE_90 = 0x1000, PLYR_ROTATE_270 = 0x2000;
// A movie's aspect code for the fit: 1 for 4:3, 2 for 16:9 by its aspect ratio, else 0xFF (from the
// size: a ratio of 1:1 is the pixels').
struct mw_movie_info_t;
uint8_t plyr_movie_aspect_code(const mw_movie_info_t* r);
// Fills the record's out size and offsets and the scale (0x100 = 1); 0. core_mhz is the core clock
// (above 180 MHz a filling picture is scaled by the DSP instead of made wider).
int plyr_fit_window(plyr_fit_t* fit, uint32_t rotation, bool disp_rotated, bool fill, uint32_t* scale,
                    uint32_t core_mhz);

// The colour-space conversion: nine coefficients (0x400 = 1.0) and the Y, U and V offsets as the
// DSP's RGB-to-YUV set-up takes them (twelve 16-bit little-endian words: a negative coefficient
// + 0x2000 in 13 bits, a negative Y offset + 0x800 in 12 bits, a negative U or V offset + 0x200 in
// 10 bits), and the set-up issued.
void plyr_csc_words(const int32_t coef_and_offsets[12], uint8_t out[24]);
int plyr_set_csc(const int32_t coef_and_offsets[12]);

// The demuxer of a file: the first of the list (format ids, 0 skipped; or records) whose func
// accepts the name (0xB3000111 answers 0). 1 with *found set, or 0 with it null.
struct mw_format_ops_t;
int plyr_find_format_by_id(const char16_t* name, int count, const int32_t* ids, const mw_format_ops_t** found);
int plyr_find_format(const char16_t* name, int count, const mw_format_ops_t* const* recs,
                     const mw_format_ops_t** found);
// A pipe's list of demuxer ids: 0xC0000219 stores one in the first free entry (1; 0 when full),
// 0xC000021B {name, address of the format} answers plyr_find_format_by_id over it.
int plyr_add_format(int32_t* list, int count, int32_t id);
int plyr_probe_format(uintptr_t arg, int count, const int32_t* list);
int32_t plyr_format_cmd(mw_cmd_t cmd, uintptr_t arg, int count, int32_t* list);   // 0xC0000219 or 0xC000021B

// A word the pipe keeps under a lock bit of the event flag, read or written with the bit taken.
int32_t plyr_locked_read(FLGPTN bit, const int32_t* v);
void plyr_locked_write(FLGPTN bit, int32_t* v, int32_t value);

// The display channels as the pipes see them: whether the video layer of a channel is enabled
// (0xB7000008 layer 1), the channel's record (0xB700001D), the alignment bits of 0xC0000225 (vertical
// 1 - bit 5 + bit 4, horizontal 1 - bit 1 + bit 0: 0 top or left, 1 centre, 2 bottom or right).
struct d1_vout_t;
bool plyr_channel_on(int ch);
// The DSP for a still pipe's playback: its decode resource, the DSP in decode mode (the encode
// resource taken and given back), the outputs' images reset, the decoder claimed.
void plyr_take_decode(uint32_t resource);
void plyr_give_decode(uint32_t resource);   // the decoder released, then the resource
// An image's picture (op FMT_OP_FULL_VIEW, _THUMB or _SCREENNAIL) read by the first of a pipe's
// demuxers that takes the name, into the object its record is bound to (the demux manager's step);
// the record's error byte set on a failure. msgs: the lines for no demuxer and for a failed open,
// process and close.
struct mw_stream_ops_t;
void plyr_demux_image(const char16_t* name, int count, const int32_t* formats, const mw_stream_ops_t* stream,
                      uint32_t op, const char* const msgs[4]);
d1_vout_t plyr_channel_info(int ch);
// The HDMI transmitter's audio for a player's output rate. On an HDMI output (channel 0) it is
// programmed when the rate differs from the one last programmed (*programmed, which takes the rate);
// on any other output the transmitter stays at 48 kHz and *programmed says so. channel_mode: 0xB
// for a 5.1 output, else 0. True when the transmitter was programmed.
bool plyr_on_hdmi();
bool plyr_hdmi_audio(uint32_t* programmed, uint32_t rate, uint32_t channel_mode);
void plyr_align_of(uint32_t bits, uint8_t* valign, uint8_t* halign);
