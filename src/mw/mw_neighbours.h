// What the middleware core calls of the modules and subsystems around it: the entries of the modules
// that other subsystems (or the second half of the core) own, the implementation records mw_init
// registers into them, and the DSP interface's services. Until a module is built its entry and
// records are stand-ins in mw_standins.cpp (they register and answer -1), and the DSP services go
// through mw_dsp_link.cpp; the developer who builds the real one deletes the stand-in.
#pragma once

#include <cstdint>

#include "src/mw/dmf/dmf.h"
#include "mw.h"
#include "src/mw/mw_index.h"

// ---- module entries owned elsewhere ----
int32_t mw_format_func(mw_cmd_t cmd, uintptr_t a, uintptr_t b);
int32_t mw_graphics_func(mw_cmd_t cmd, uintptr_t a, uintptr_t b);
int32_t mw_sensorimg_func(mw_cmd_t cmd, uintptr_t a, uintptr_t b);
int32_t mw_yuvimg_func(mw_cmd_t cmd, uintptr_t a, uintptr_t b);
int32_t mw_display_func(mw_cmd_t cmd, uintptr_t a, uintptr_t b);
int32_t mw_resource_func(mw_cmd_t cmd, uintptr_t a, uintptr_t b);
int32_t mw_recorder_func(mw_cmd_t cmd, uintptr_t a, uintptr_t b);
int32_t mw_editor_func(mw_cmd_t cmd, uintptr_t a, uintptr_t b);
int32_t mw_dmf_func(mw_cmd_t cmd, uintptr_t a, uintptr_t b);
int32_t mw_playlist_func(mw_cmd_t cmd, uintptr_t a, uintptr_t b);
int32_t mw_printorder_func(mw_cmd_t cmd, uintptr_t a, uintptr_t b);
int32_t mw_dbos_func(mw_cmd_t cmd, uintptr_t a, uintptr_t b);
int32_t mw_player_func(mw_cmd_t cmd, uintptr_t a, uintptr_t b);
int32_t mw_extdata_func(mw_cmd_t cmd, uintptr_t a, uintptr_t b);

// The asynchronous operation manager's start, and its queue of file operations: 0x07000001 copy
// (source, destination), 0x07000002 move, 0x07000003 delete (path, 1 while parts follow),
// 0x07000004/5 delete all of a root type, 0x07000010 remove a folder (path, 0x10000 + root type),
// 0x07000011 delete a date segment. -1 when no request slot is free.
void mw_asyncop_init();
int32_t mw_async_op_cmd(uint32_t op, uintptr_t a, uintptr_t b);
// The audio input's sample drop and insert, which the A/V sync monitor asks for: the audio input
// task's (src/mw/mw_audio.cpp); a test may put its own here.
struct mw_audio_in_ops {
  int (*drop)(int32_t samples);
  int (*insert)(int32_t samples);
};
extern mw_audio_in_ops mw_audio_in;
// What start-up hands the middleware of the image pipeline above it: the sensor-image and YUV-image
// implementations mw_init registers, and the image manager's request that does nothing (a settling
// step before flushes and resets). Null until start-up links them: nothing is registered, and the
// request is done at once.
struct mw_image_link_t {
  const mw_impl_ops_t* sensorimg;
  const mw_impl_ops_t* yuvimg;
  int (*req_noop)();
  // The build's image-quality tables (colour styles, 3A parameters, video and still filters), which
  // "t rec" hands to the sensor-image module's loads (0xB6000820 .. 0xB6000823) as the application's
  // start-up hands its own.
  const void* iq_tables[4];
  // The EXIF record (136 bytes, exif_image_info_t) of a still's picture; -1 when the still has none.
  int (*still_exif)(uint32_t capture, void* out);
  // The raw-capture set-up the still path prepares (size, option bytes, the sensor layer's words),
  // kept by the image pipeline for its dumps, which put it back after their own.
  void (*raw_buffer)(uint16_t width, uint16_t height, uint8_t opt1, uint8_t opt2, uint32_t a, uint32_t b);
};
extern mw_image_link_t mw_image_link;
int img_req_noop();
// The image pipeline's preparation of a raw capture: the picture size and two option bytes, with two
// further arguments for the sensor layer. The stand-in keeps the last call for the tests.
struct img_capture_size {
  uint16_t width, height;
  uint8_t opt1, opt2;
};
int img_prepare_capture(const img_capture_size* size, uint32_t a, uint32_t b);
struct mw_standin_capture_call {
  img_capture_size size;
  uint32_t a, b;
  int count;
};
extern mw_standin_capture_call mw_standin_capture;

// ---- records registered by mw_init ----
extern const mw_resource_ops_t mw_resource_rec;
extern const mw_impl_ops_t mw_display_rec, mw_graphics_rec, mw_extdata_rec;
extern const mw_monitor_ops_t mw_yuvmon_rec, mw_avsyncmon_rec, mw_storagemon_rec, mw_pcbrmon_rec, mw_voutmon_rec,
    mw_vout2mon_rec, mw_vdspmon_rec;
// Formats in registration order: dummy, MP4, MOV, custom, EXIF and AVI muxers; ISO, EXIF, AC3, AAC,
// MP3, WAV and AVI demuxers; the ISO editor. Then the EXIF and AVI editors (src/mw/format).
struct mw_format_ops_t;
constexpr int MW_FORMAT_RECS = 14;
extern const mw_format_ops_t* const mw_format_recs[MW_FORMAT_RECS];
extern const mw_format_ops_t mw_exif_editor_rec, mw_avi_editor_rec;
// The playlist implementation QMP_plist_init registers.
extern const mw_impl_ops_t mw_plist_rec;
// The DCF, registered twice as media-file implementations 0 and 2.
extern const dmf_impl_ops_t mw_dmf_recs[2];
struct mw_editor_ops_t;
extern const mw_editor_ops_t mw_editor_core_rec;   // src/mw/editor
// Recorders: movie, sound, PC camera, photo, playback capture (src/mw/recorder).
struct mw_recorder_core_ops_t;
struct mw_recorder_ops_t;
extern const mw_recorder_core_ops_t mw_recorder_core_rec;
extern const mw_recorder_ops_t* const mw_recorder_recs[5];
// Players: the core and the pipes of the video, photo, sound and thumbnail players (src/mw/player).
struct mw_player_core_ops_t;
struct mw_plyr_pipe_ops_t;
extern const mw_player_core_ops_t mw_player_core_ops;
extern const mw_plyr_pipe_ops_t plyr_video_pipe_ops, plyr_photo_pipe_ops, plyr_sound_pipe_ops, plyr_thumb_pipe_ops;

// The commands the stand-ins took, in order (the start order made visible).
constexpr int MW_STANDIN_TRACE = 128;
extern mw_cmd_t mw_standin_trace[MW_STANDIN_TRACE];
extern int mw_standin_trace_count;
// The same commands with their arguments (the recorders', players' and playlists' stand-ins fill
// them), and an answer a test may give in the place of the recorders, players and playlists to the commands their
// stand-ins do not take themselves (none: -1). Records passed by address live only during the call: a test reads them
// in its answer.
struct mw_standin_call {
  mw_cmd_t cmd;
  uintptr_t a, b;
};
extern mw_standin_call mw_standin_calls[MW_STANDIN_TRACE];
extern int32_t (*mw_standin_answer)(mw_cmd_t cmd, uintptr_t a, uintptr_t b);
