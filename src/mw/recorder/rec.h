// The recorder module (command byte 0xBA): one entry over a registry of recorder implementations
// (movie, sound, PC camera, photo, playback capture) and one recorder core. The core keeps the table
// of active recorders (ids 1-15), a kernel event flag whose low 24 bits are locks over the shared
// parameter records and whose high bits are events, and the global recorder settings. Execute
// commands become transition requests for the "Recorder State Transition Manager"; encoded data
// leaves the DSP's buffers through the mux contexts served by the "Recorder Mux Manager".
#pragma once

#include <cstdint>

#include "src/mw/mw.h"

// ---- implementation records ----

struct mw_recorder_ops_t;

struct mw_recorder_core_ops_t {
  int (*init)();
  int (*create)(const mw_recorder_ops_t* impl, int32_t* id);
  int (*release)(int32_t id);
  int (*set)(uint32_t code, uintptr_t value);
  int (*get)(uint32_t code, uintptr_t out);
  int32_t (*func)(mw_cmd_t cmd, uintptr_t a, uintptr_t b);
};

struct mw_recorder_ops_t {
  int (*init)();
  int (*create)(int rec_id);
  int (*release)(int inst);
  int (*set)(int inst, uint32_t cmd, uintptr_t value);
  int (*get)(int inst, uint32_t cmd, uintptr_t out);
  int (*mux)(uint32_t code, uint32_t param, int slot);
  int (*state)(uint32_t code, uint32_t param1, int inst);
  int (*wait)(int inst, uint32_t mask);
  int (*setflags)(int inst, uint32_t mask);
  int32_t (*func)(uint32_t cmd, int inst, uintptr_t arg);
};

constexpr int REC_MAX_IMPLS = 15;
constexpr int REC_MAX_PIPES = 16;   // entry 0 stays empty

struct rec_pipe_t {
  uint16_t active;
  uint16_t instance;
  const mw_recorder_ops_t* ops;
};

// ---- command words ----
enum : uint32_t {
  MW_REC_REGISTER_CORE = 0xBA000001,
  MW_REC_REGISTER = 0xBA000002,
  MW_REC_CREATE = 0xBA000003,
  MW_REC_RELEASE = 0xBA000004,
  MW_REC_CORE_SET = 0xBA000005,
  MW_REC_CORE_GET = 0xBA000006,
  MW_REC_EXEC_IDLE = 0xBA000101,
  MW_REC_EXEC_PREVIEW = 0xBA000102,
  MW_REC_EXEC_RECORD = 0xBA000103,
  MW_REC_EXEC_STILL_PREVIEW = 0xBA000104,
  MW_REC_EXEC_CAPTURE = 0xBA000105,
  MW_REC_EXEC_MJPEG = 0xBA000106,
  MW_REC_EXEC_SOUND = 0xBA000107,
  MW_REC_EXEC_PRERECORD = 0xBA000108,
};

// Recorder parameters the middleware and the test command use by name (the movie recorder's
// handler, rec_av.cpp, has the whole table).
enum : uint32_t {
  MW_REC_SET_CONTENT = 0xBA002001,
  MW_REC_GET_STATE = 0xBA002003,
  MW_REC_SET_ENCODER_CONFIG = 0xBA00200A,
  MW_REC_APPLY_VIDEO_MODE = 0xBA00200B,
  MW_REC_VIDEO_SET_BITRATE = 0xBA00200C,
  MW_REC_SET_SPLIT = 0xBA00200F,
  MW_REC_SET_FILE_FORMAT = 0xBA002015,
  MW_REC_RESUME = 0xBA00201A,
  MW_REC_PAUSE = 0xBA00201B,
  MW_REC_VIDEO_SET_GOP = 0xBA00201E,
  MW_REC_SET_SIZE_LIMIT = 0xBA00201F,
  MW_REC_SET_STREAM = 0xBA002020,
  MW_REC_SET_MONITOR_MODE = 0xBA00202E,
  MW_REC_SET_AUDIO = 0xBA002016,
  MW_REC_GET_AUDIO_FRAME_SIZE = 0xBA002066,
  MW_REC_SET_BRATE_REALTIME = 0xBA002024,
  MW_REC_GET_VIDEO_FORMAT = 0xBA002034,
  MW_REC_GET_PRERECORD_TIME = 0xBA00204D,
  MW_REC_SET_BUFFER_SIZE = 0xBA002061,
  MW_REC_SET_MONITOR = 0xBA002070,
  MW_REC_GET_FRAMERATE_MONITOR = 0xBA002076,
  MW_REC_SET_VIDEO_MODE = 0xBA002077,
  MW_REC_SET_MUX_FORMAT = 0xBA00207C,
  MW_REC_EXT_QUERY = 0xBA00208E,
  MW_REC_EXT_CONFIG = 0xBA00208F,
  MW_REC_SET_PRERECORD_LIMIT = 0xBA002081,
  MW_REC_SET_SPLIT_TIME = 0xBA002086,
  MW_REC_SPLIT_NOW = 0xBA002090,
  MW_REC_ADJUST_FRAME_RATE = 0xBA002091,
};

// ---- states, requests and messages ----

enum rec_state_t : uint8_t {
  REC_STATE_IDLE = 0,
  REC_STATE_PREVIEW = 1,
  REC_STATE_STILL_PREVIEW = 2,
  REC_STATE_FLOCK = 3,
  REC_STATE_STILL_CAPTURE = 4,
  REC_STATE_MRECORD = 5,
  REC_STATE_MJPEG = 6,
  REC_STATE_SOUND_RECORD = 9,
  REC_STATE_NO_SIGNAL = 10,
  REC_STATE_11 = 11,
  REC_STATE_PRERECORD = 14,
  REC_STATE_RAW_READY = 15,
  REC_STATE_YUV_READY = 16,
  REC_STATE_JPEG_ENCODE = 17,
  REC_STATE_FILE_FLUSH = 18,
};

constexpr uint32_t REC_MSG_TRANSIT = 0x40010001;
enum : uint32_t {
  REC_TRANSIT_SIGNAL = 0x10000,
  REC_TRANSIT_WAIT = 0x20000,
  REC_TRANSIT_DIRECT = 0x40000,
  REC_TRANSIT_QUIET = 0x80000,
  REC_TRANSIT_ABORT = 0x100000,
};
// Instance event-flag bits of the state machine.
enum : uint32_t {
  REC_IFLG_STOPPED = 0x1,
  REC_IFLG_VIDEO = 0x2,
  REC_IFLG_STILL = 0x4,
  REC_IFLG_CAPTURE = 0x8,
  REC_IFLG_ENCODE = 0x10,
  REC_IFLG_PERMIT = 0x20,
  REC_IFLG_FILE_GONE = 0x200,
  REC_IFLG_RAW_DONE = 0x40000,
  REC_IFLG_YUV_DONE = 0x80000,
  REC_IFLG_JPEG_BUSY = 0x100000,
  // A motion-JPEG capture's first pictures have come, and its context has ended.
  REC_IFLG_MJPEG_FIRST = 0x10000,
  REC_IFLG_MJPEG_DONE = 0x20000,
  REC_IFLG_LOCK = 0x2000000,
  REC_IFLG_HANDLED = 0x40000000,
};

// Events the state functions handle besides REC_MSG_TRANSIT.
enum : uint32_t {
  REC_EV_FILE_LIMIT = 0xBA000081,
  REC_EV_STREAM_END = 0xBA000082,
  REC_EV_STORAGE = 0xBA000084,
  REC_EV_SPACE_LOW = 0xBA000086,
  REC_EV_MUX_FAIL = 0xBA000087,
  REC_EV_IO_SLOW = 0xBA000089,
  REC_EV_VIN_LOST = 0xBA00008A,
  REC_EV_PIC_CLOSED = 0xBA00008B,
  REC_EV_SPLIT_POINT = 0xBA00008C,
  REC_EV_FLOCK = 0xBA00008D,
  // The recorder's own: a picture context that coded into a spare capture object has ended (param1
  // the object).
  REC_EV_SPARE_OBJ_DONE = 0xBA0000F0,
};

// Application messages (through the middleware's host-message callback).
enum : uint32_t {
  HMSG_REC_PICTURE_DONE = 0x40030003,
  HMSG_REC_STORAGE_FULL = 0x40060003,
  HMSG_REC_UNSAVED_OVER = 0x40060004,
  HMSG_REC_FILE_LIMIT = 0x4006000A,
  HMSG_REC_MUX_FAIL = 0x4006000C,
  HMSG_REC_PIC_CLOSED = 0x40060011,
  HMSG_REC_AUTO_SPLIT = 0x40060013,
};

// Mux-manager commands of the movie contexts.
enum : uint32_t {
  MMGR_MOVIE_START = 0x40030011,
  // The pause's two steps: 0x40030013 holds the file while the encoder stops, 0x40030012 (sent by
  // the resume) lets the pictures after the pause into it again.
  MMGR_MOVIE_RESUME = 0x40030012,
  MMGR_MOVIE_PAUSE = 0x40030013,
  MMGR_MOVIE_EDITOR = 0x40030014,
  MMGR_MOVIE_CLOSE = 0x40030015,
  MMGR_MOVIE_DROP = 0x40030016,
  MMGR_SPLIT_NOW = 0x40030051,
  MMGR_END_TASK = 0x40030000,
  MMGR_FORCE_STOP_I = 2,
};

// ---- the recorder core ----

// Core flag bits: locks (free when set) and events.
enum : uint32_t {
  REC_LOCK_VENC = 0x1,
  REC_LOCK_AUDIO = 0x2,
  REC_LOCK_FORMAT = 0x4,
  REC_LOCK_PREVIEW = 0x8,
  REC_LOCK_JPEG_Q = 0x10,
  REC_LOCK_STILL = 0x20,
  REC_LOCK_RAW_JPEG = 0x80,
  REC_LOCK_PIC_OBJ = 0x100,
  REC_LOCK_PCCAM = 0x200,
  REC_LOCK_RAWMEM = 0x400,
  REC_LOCK_FRATE = 0x800,
  REC_LOCK_PBCAP = 0x1000,
  REC_LOCK_THUMB_Q = 0x2000,
  REC_LOCK_MUX_PRI = 0x10000,
  REC_LOCK_MUX_SEC = 0x20000,
  REC_LOCK_MUX_PIC = 0x40000,
  REC_CORE_PRI_OPEN = 0x80000,
  REC_CORE_SEC_OPEN = 0x100000,
  REC_CORE_PAUSE_CLOSED = 0x400000,
  REC_CORE_PRE_ENDED = 0x4000,
  REC_CORE_SIGNAL = 0x2000000,
  REC_CORE_RAW_VALID = 0x4000000,
  REC_CORE_RAW_ENDED = 0x8000000,
};
constexpr uint32_t REC_CORE_FLAG_INIT = 0x00FFFFFF;

struct d1_listener_t;

struct rec_core_t {
  ID mutex;
  ID flag;
  uint8_t initialised;
  uint8_t input_kind = 0xFF;   // 0 none, 1 the video decoder's YUV input, 2 and above a sensor
  uint8_t video_mode = 0xFF;
  uint8_t setting_8001;
  uint8_t* counters;     // 3 bytes; the third is setting 0xBA00800D
  rec_pipe_t* pipes;     // REC_MAX_PIPES
  uint8_t* rawpic_par;   // 12 bytes
  uint32_t extra_limit;
  uint32_t mux_busy;
  uint32_t display_aspect;
  uint32_t still_target_aspect, mjpeg_target_aspect, encode_aspect, still_source_aspect, mjpeg_source_aspect;
  uint32_t rawmem_aspect;
  uint32_t raw_result[3];
  uint32_t required_space;   // KB
  uint8_t capture_space;
  uint8_t setting_800b;
  uint32_t still_options;
  uint32_t still_left;
  uint32_t burst_count;              // setting 0xBA008006
  const d1_listener_t* display_cb;   // the display listener record the core registers
  uint8_t* vin_config;               // 20 bytes
  uint8_t options[4];                // settings 0xBA00800F-0xBA008012
  uint8_t res_rate_min;
};
extern rec_core_t rec_core;

// Registry entry and the direct forms of its six operations.
int32_t mw_recorder_func(mw_cmd_t cmd, uintptr_t a, uintptr_t b);
int mw_recorder_register_core(const mw_recorder_core_ops_t* core);
int mw_recorder_register(const mw_recorder_ops_t* impl, int32_t* id);
int mw_recorder_create_by_impl(int32_t impl_id, int32_t* rec_id);
int mw_recorder_release_pipe(int32_t rec_id);
int mw_recorder_core_set(uint32_t code, uintptr_t value);
int mw_recorder_core_get(uint32_t code, uintptr_t out);
int mw_recorder_wait_pipe(uint32_t mask, int32_t rec_id);
// The core record the middleware registers.
extern const mw_recorder_core_ops_t mw_recorder_core_rec;
// State visible to tests: the implementations registered so far.
extern int32_t rec_impl_count;
extern const mw_recorder_ops_t* rec_impls[REC_MAX_IMPLS];

// Core flag operations (time-out in ms, -1 for ever).
int recorder_wait_flags(uint32_t mask, int32_t tmo_ms);
// The same wait that tells its time-out: -1 and nothing taken (the wait above always answers 0 and
// goes on as if it had the bits).
int recorder_take_flags(uint32_t mask, int32_t tmo_ms);
int recorder_ref_flags(uint32_t mask);
int recorder_set_flags(uint32_t mask);
int recorder_clear_flags(uint32_t mask);
int recorder_poll_flags(uint32_t mask);
// Takes and gives back a lock at once (a wait for the one who holds it).
void recorder_pass_flags(uint32_t mask, int32_t tmo_ms);

// The active pipe of an id (nullptr for an inactive or out-of-range id).
rec_pipe_t* rec_pipe(int32_t rec_id);
// Sends a parameter command to every active recorder (ids 1-15 in order).
void rec_broadcast(uint32_t cmd, uintptr_t arg);
// The first initialisation of the core or of the sound recorder: its mutex (-1 with the registry's
// text when it was initialised before or no mutex can be made).
int rec_init_mutex(bool initialised, ID* mutex);
// A cleared block of the cached heap (nullptr when it has none left).
void* rec_take_cleared(uint32_t size);
// An implementation's `wait`: the instance flag's mask within 10 s, then cleared; -1 (with the
// kernel's error) when it never came.
int rec_inst_wait(ID flag, uint32_t mask);
// Posts a report through the host-message callback.
void rec_hmsg(uint32_t code);

// ---- the two tasks ----
struct rec_stm_t {
  uint32_t ready;
  ID task_id;
  int16_t queue_id;
};
extern rec_stm_t rec_stm;
extern int16_t rec_stm_queue_id;
int rec_stm_init();
int rec_stm_post(uint32_t code, uint32_t param1, uint32_t param2);
// The codes the task has taken, in order (what tests and reports look at).
constexpr int REC_STM_TRACE = 256;
extern uint32_t rec_stm_trace[REC_STM_TRACE];
extern int rec_stm_trace_count;
int rec_stm_count(uint32_t code);

struct mmgr_ctx_t;
struct mmgr_slot_t {
  uint8_t used, pipe, instance, record;
  mmgr_ctx_t* ctx;
};
struct rec_mmgr_t {
  uint32_t ready;
  ID task_id;
  int16_t queue_id;
  uint32_t slot_count;
  mmgr_slot_t* slots;
};
constexpr uint32_t MMGR_SLOTS = 20;
extern rec_mmgr_t rec_mmgr;
extern int16_t rec_mmgr_queue_id;
int mw_mmgr_init();
int rec_mmgr_post(uint32_t code, uint32_t param1, uint32_t param2);

// ---- the preview YUV processor (its task and the registration the core passes on) ----
int quvo_preview_proc_init();
int quvo_preview_proc_register(uintptr_t fn);
int quvo_preview_proc_enable(uint32_t id, uint32_t mode);

// The console's "t rec".
void rec_tcmd_init();

// ---- the recorder implementations, in the middleware's registration order ----
extern const mw_recorder_ops_t mw_av_recorder_rec;
extern const mw_recorder_ops_t mw_sound_recorder_rec, mw_pccam_recorder_rec, mw_photo_recorder_rec,
    mw_pbcapture_recorder_rec;

// ---- the playback-capture recorder ----
// What the player hands over for a capture of the picture on show (0xBA00202B): the source file, the
// capture mode (0 a photo, else a file beside the movie), the largest picture the capture may code,
// the main and thumbnail sizes, the picture structure and the thumbnail's letterbox colour.
struct rec_pbcap_req_t {
  const char16_t* file_name;
  uint32_t mode;
  uint32_t max_bits;
  uint16_t width, height;
  uint16_t thumb_width, thumb_height;
  uint8_t pic_structure;
  uint8_t strip[3];
  const void* pic_info;   // a 136-byte picture information record for the EXIF header, or nullptr
};
constexpr uint32_t MW_REC_PBCAP_CAPTURE = 0xBA00202B;
