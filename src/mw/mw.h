// The media middleware's calling convention: one 32-bit command word whose top byte names the module,
// passed with two arguments to that module's single entry. Modules are pluggable: mw_init registers
// implementation records (tables of operations) into them, and each registration hands back a small
// integer id by which callers address the implementation later. The dispatchers' state lives in one
// zero-initialised record, mw_registry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel.h"
#include "src/system/hmsg.h"

using mw_cmd_t = uint32_t;

// Module bytes (bits 24-31 of the command word).
enum : uint32_t {
  MW_MOD_SYSTEM = 0xB0,
  MW_MOD_MONITOR = 0xB1,
  MW_MOD_STREAM = 0xB2,
  MW_MOD_FORMAT = 0xB3,
  MW_MOD_INDEX = 0xB4,
  MW_MOD_GRAPHICS = 0xB5,
  MW_MOD_IMAGE = 0xB6,
  MW_MOD_DISPLAY = 0xB7,
  MW_MOD_RESOURCE = 0xB8,
  MW_MOD_RECORDER = 0xBA,
  MW_MOD_EDITOR = 0xBB,
  MW_MOD_DMF = 0xBC,
  MW_MOD_PLAYLIST = 0xBD,
  MW_MOD_PRINTORDER = 0xBE,
  MW_MOD_DBOS = 0xBF,
  MW_MOD_PLAYER = 0xC0,
  MW_MOD_EXTDATA = 0xC1,
};
constexpr uint32_t mw_module_of(mw_cmd_t cmd) { return cmd >> 24; }

// A module entry: (command, a, b) -> a non-negative value or -1. a and b carry a value, an id or a
// pointer (to an argument block or a result word), so they are pointer-sized here.
using mw_entry_t = int32_t (*)(mw_cmd_t cmd, uintptr_t a, uintptr_t b);

// The host-message callback: every middleware report to the application is one code through it.
using mw_hmsg_fn = ER (*)(hmsg_code_t code);

// ---- stream implementations ----

// A user's handle on one open stream: the kind word written by open, and the implementation's
// private instance record (null when not open).
struct mw_stream_ctx_t {
  uint32_t kind;
  void* priv;
};
enum : uint32_t {
  MW_STREAM_KIND_FILE = 0x1000001,
  MW_STREAM_KIND_MEM = 0x1000002,
  MW_STREAM_KIND_AIO = 0x1000003,
  MW_STREAM_KIND_PCCAM = 0x1000004,
  MW_STREAM_KIND_BIO = 0x1000005,
  MW_STREAM_KIND_USB = 0x1000006,
};

// Twelve operations, in this order; every implementation fills all of them. Names and modes are
// UTF-16 strings. get writes a pointer-sized result word, since some parameters are addresses.
struct mw_stream_ops_t {
  int (*init)();
  int (*set)(mw_stream_ctx_t* ctx, uint32_t id, uintptr_t value);
  int (*get)(mw_stream_ctx_t* ctx, uint32_t id, uintptr_t* result);
  int (*open)(mw_stream_ctx_t* ctx, const char16_t* name, const char16_t* mode);
  int (*close)(mw_stream_ctx_t* ctx);
  int (*read)(mw_stream_ctx_t* ctx, int32_t size, void* buf);
  int (*write)(mw_stream_ctx_t* ctx, int32_t size, const void* buf);
  int (*seek)(mw_stream_ctx_t* ctx, int64_t offset, int whence);
  int (*geteos)(mw_stream_ctx_t* ctx);
  int64_t (*getpos)(mw_stream_ctx_t* ctx);
  int64_t (*getlength)(mw_stream_ctx_t* ctx);
  int (*func)(uint32_t cmd, uintptr_t arg);
};

// Stream commands, parameter ids and special functions shared by the implementations.
enum : uint32_t {
  MW_STREAM_REGISTER = 0xB2010000,
  MW_STREAM_LOOKUP = 0xB2020000,
  MW_STREAM_CLEAR_WORD = 0xB2030000,
  MW_STREAM_SET = 0xB2040000,
  MW_STREAM_GET = 0xB2050000,
  MW_STREAM_SPECIAL = 0xB2060000,
  MW_STREAM_PARAM = 0xB2070000,
  MW_STREAM_WATCH_ON = 0xB2080000,
  MW_STREAM_WATCH_OFF = 0xB2090000,
};
constexpr int MW_STREAM_MAX = 15;
// Ten, not six: the car-video recorder joins clips while it records, and the recorder's file and
// index streams beside the movie editor's merge (two sources with their index streams, the result and
// its index) take eight.
constexpr int MW_STREAM_CONTEXTS = 10;

// ---- monitor implementations ----

struct mw_monitor_ops_t {
  int (*init)();
  int (*set)(uint32_t id, uintptr_t value);
  int (*get)(uint32_t id, uintptr_t* result);
  int (*enable)();
  int (*disable)();
  int (*func)(mw_cmd_t cmd, uintptr_t arg);
};
constexpr int MW_MONITOR_MAX = 11;

// ---- single-implementation modules (display, graphics, image managers, external data, ...) ----

struct mw_impl_ops_t {
  int (*init)();
  int (*service[4])(uintptr_t a, uintptr_t b);   // meaning given by each module
  int (*func)(mw_cmd_t cmd, uintptr_t a, uintptr_t b);
  int (*status)();
};

// The resource manager's two-operation record.
struct mw_resource_ops_t {
  int (*init)();
  int (*func)(mw_cmd_t cmd, uintptr_t a, uintptr_t b);
};

// Implementations registered into modules that other subsystems own (formats, media files, editors,
// recorders, players, pipes). Their records are theirs; the middleware only passes them on.
struct mw_impl_rec_t {
  const char* name;
  int (*init)();
  int (*func)(mw_cmd_t cmd, uintptr_t a, uintptr_t b);
};

// ---- the registry ----

struct mw_multi_part {
  int32_t count;
  const void* recs[32];
};

struct mw_registry_t {
  // System part.
  int32_t startup_mode;
  uint16_t flg_line1, flg_spare, flg_line2, flg_line3;
  // Streams.
  int32_t stream_count;
  const mw_stream_ops_t* streams[MW_STREAM_MAX];
  // Formats and index files (their own subsystems lay these out).
  mw_multi_part formats;
  const void* index;
  // Monitors.
  int32_t monitor_count;
  const mw_monitor_ops_t* monitors[MW_MONITOR_MAX];
  // Graphics, editor, image managers, display.
  const mw_impl_ops_t* graphics;
  mw_multi_part editors;
  const mw_impl_ops_t* sensorimg;
  const mw_impl_ops_t* yuvimg;
  const mw_impl_ops_t* display;
  // Resource manager.
  const mw_resource_ops_t* resource;
  // Recorders, external data, playlist, print order, DBOS, players, media files.
  mw_multi_part recorders;
  const mw_impl_ops_t* extdata;
  const mw_impl_ops_t* playlist;
  const mw_impl_ops_t* printorder;
  const mw_impl_ops_t* dbos;
  mw_multi_part players;
  mw_multi_part dmf;
  // The host-message callback: the last word of the record.
  mw_hmsg_fn hmsg;
};
extern mw_registry_t mw_registry;

// The entry of a module with one implementation in its registry slot: base + 1 registers it (a second
// registration is refused with "<name> has been registered."), base + 2 to base + 5 are its four
// services, base + 6 its status, every other command its own; before registration each answers -1
// with "No <name> was registered.".
int32_t mw_single_entry(const mw_impl_ops_t*& slot, mw_cmd_t base, const char* name, mw_cmd_t cmd, uintptr_t a,
                        uintptr_t b);

// The start-up id table: the ids the registrations returned, read by the recorder, the players and
// the public interface.
struct mw_ids_t {
  // Streams.
  int32_t str_fio, str_mem, str_aio, str_pccam, str_bio, str_usb, str_usbmjpeg, str_ext;
  // Formats: muxers, demuxers, the ISO editor format, then the editor format instances.
  int32_t fmt_dummy_mux, fmt_mp4_mux, fmt_mov_mux, fmt_custom_mux, fmt_exif_mux, fmt_avi_mux;
  int32_t fmt_iso_demux, fmt_exif_demux, fmt_ac3_demux, fmt_aac_demux, fmt_mp3_demux, fmt_wav_demux, fmt_avi_demux;
  int32_t fmt_iso_editor, fmt_exif_editor, fmt_avi_editor;
  int32_t inst_iso_editor, inst_exif_editor, inst_avi_editor;
  int32_t inst_spare[2];   // two editor slots start-up leaves at 0
  // Media-file managers, editors.
  int32_t dmf[2];
  int32_t editor_core;
  int32_t editors[5];
  // Recorders: core result, then recorder and state-machine ids (movie, sound, PC camera, photo,
  // playback capture).
  int32_t rec_core;
  int32_t recorders[5];
  int32_t rec_sm[5];
  // External data and players (video, photo, sound, thumbnail).
  int32_t extdata;
  int32_t player_core;
  int32_t pipes[4];
  int32_t players[4];
  // Format instances the recorders' container choice names that no registration of start-up gives:
  // the muxer of mux value 1 (the MP4 muxer), the plain writer of stills, raw pictures and audio
  // frames and the PC camera's two (each the dummy muxer, which writes frames without a container);
  // the TS, MTS, AAC, WAV and TDT writers, which this system does not have (-1).
  int32_t fmt_mux1, fmt_plain, fmt_pccam, fmt_pccam2, fmt_ts_mux, fmt_mts_mux, fmt_aac, fmt_wav, fmt_tdt;
};
extern mw_ids_t mw_ids;

// Monitor ids: YUV signal, storage, PCBR, VOUT, second VOUT, (255), VDSP, A/V sync, (255), and the
// movie recorder's state-machine instance (the current recorder).
constexpr int MW_MONITOR_IDS = 10;
enum {
  MW_MON_YUV = 0,
  MW_MON_STORAGE = 1,
  MW_MON_PCBR = 2,
  MW_MON_VOUT = 3,
  MW_MON_VOUT2 = 4,
  MW_MON_SPARE5 = 5,
  MW_MON_VDSP = 6,
  MW_MON_AVSYNC = 7,
  MW_MON_SPARE8 = 8,
  MW_MON_CUR_RECORDER = 9,
};
extern int32_t mw_monitor_ids[MW_MONITOR_IDS];
#define mw_cur_recorder (mw_monitor_ids[MW_MON_CUR_RECORDER])

// Runs once from the start-up task, after the DSP interface.
void mw_init();

// Reports one code to the application through the registered callback (nothing before start-up
// registered it).
void mw_hmsg_send(hmsg_code_t code);

// Module entries built here.
int32_t QMP_system_cmd(mw_cmd_t cmd, uintptr_t a, uintptr_t b);
int32_t mw_stream_func(mw_cmd_t cmd, uintptr_t a, uintptr_t b);
int32_t mw_monitor_func(mw_cmd_t cmd, uintptr_t a, uintptr_t b);
