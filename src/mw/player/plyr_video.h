// The video pipe. Its demux half runs in the player's demux manager task: it builds one time line
// over every split file of every playlist item, drives the file's demuxer so that coded pictures
// and sound reach the decoder's IAV objects, crosses from one split file to the next, finds the end
// of the stream, reports playlist-item boundaries and counts the decoder's run-time errors. The
// control half (states, trick play) shares the context; what the demux half reads of it stands here.
#pragma once

#include <cstdint>

#include "kernel.h"
#include "src/audio/audio.h"
#include "src/dsp/dsp_cmd_dec.h"
#include "src/mw/mw.h"

// The decoder's error counting: macroblock errors (status 0x1C) and units without a 4-byte start
// code (status 1) are counted and reported once past err_max_count reports or err_max_total errors
// in all; any other status is reported at once; nothing once a report went.
struct plyr_video_errors {
  uint32_t err_max_total = 100;
  uint8_t err_max_count = 10;
  uint8_t err_count = 0;
  uint8_t err_reported = 0;
};
constexpr uint32_t PLYR_DEC_ERR_MB = 0x1C, PLYR_DEC_ERR_NO_4BYTE_HEADER = 1;
// One decoder status (message 0x50000050) with the decoder's total: true when DSP_RUN_TIME_ERROR
// (0xC0000423) is to be posted.
bool plyr_video_count_error(plyr_video_errors* e, uint32_t status, uint32_t total);
// A clip opened: its errors counted afresh.
void plyr_video_clear_errors(plyr_video_errors* e);

// The demux's end report carries the process mode it was found in (FMT_OP_FORWARD for the normal
// feed; a scan's direction in bits 16 and up, 1 forward and 2 backward, and its step in frames
// below). It counts only for the play going on now: the same direction and the step the play takes
// (1 in the normal play or paused); a report from before a change of speed or direction is stale.
bool plyr_video_eos_is_current(uint32_t mode, bool forward, uint32_t step);

// The sound's resampling for a clip whose frame rate differs a little from the display's: mode 0
// none, 1 a sample taken out every 'interval' samples (the clip runs faster than the display), 2 one
// put in (slower). fps: the clip's pictures a second (doubled to fields up to 30.1); rate_code: the
// display's (0 29.97, 1 59.94, else its whole rate), doubled for an interlaced display (scan 1). A
// difference above 4 is left to the DSP, which drops or repeats pictures (an NTSC clip on a PAL
// display and back), and printed.
struct plyr_audio_resample_t {
  uint8_t mode;
  uint32_t interval;
};
plyr_audio_resample_t plyr_video_audio_resample(double fps, uint8_t rate_code, uint8_t scan);

// The sound at a play from t (90 kHz) on a time line that ends at total, its next playlist item
// beginning at next: none closer than 76800 ticks to the end (the sound would start as the pictures
// stop); started at t; or, with the next item within that margin, left off until its boundary
// starts it.
constexpr uint64_t PLYR_AUDIO_MARGIN = 76800;
enum plyr_audio_start_t : int { PLYR_AUDIO_NONE = 0, PLYR_AUDIO_START = 1, PLYR_AUDIO_AT_BOUNDARY = 2 };
plyr_audio_start_t plyr_video_audio_start_rule(uint64_t t, uint64_t total, uint64_t next);

struct mw_format_ops_t;
struct mw_format_ctx_t;
struct mw_movie_info_t;

constexpr int PLYR_VIDEO_SEGS = 64;   // split files of all playlist items together
constexpr int PLYR_VIDEO_FORMATS = 10;

// Demux-manager messages of the video pipe and what the demux posts to the flow-control task.
enum : uint32_t {
  PLYR_VDMX_CLOSE = 0xC0000800,
  PLYR_VDMX_FEED = 0xC0000801,
  PLYR_VDMX_FEED_FWD = 0xC0000802,
  PLYR_VDMX_FEED_BWD = 0xC0000803,
  PLYR_VDMX_FAKE_RESUME_A = 0xC0000804,
  PLYR_VDMX_RESUME_A = 0xC0000805,
  PLYR_VDMX_SYNC = 0xC0000807,
  PLYR_VDMX_OPEN = 0xC0000808,
  PLYR_VDMX_MODE = 0xC0000809,
  PLYR_VDMX_SEEK_FWD = 0xC000080A,
  PLYR_VDMX_SEEK_BWD = 0xC000080B,
  PLYR_VDMX_LOOKUP = 0xC0000814,
  PMSG_VIDEO_EOS = 0xC0000421,
  PMSG_VIDEO_PLIST_EOS = 0xC0000422,
  DSP_RUN_TIME_ERROR = 0xC0000423,
  AUDIO_RUN_TIME_ERROR = 0xC0000424,
  PMSG_VIDEO_EOS_CHECK = 0xC0000426,   // (ours) the end watch's look at the shown picture, twice a second
};
// The DSP's notices the demux half takes.
enum : uint32_t {
  DSP_EV_FRAME_THRES = 0x50000000,
  DSP_EV_MEM_RUNOUT = 0x5000000D,
  DSP_EV_EOS_WATCH = 0x50000022,
  DSP_EV_PLIST_WATCH = 0x50000023,
  DSP_EV_DEC_STATUS = 0x50000050,
};
// Play sub-states of the control half.
enum : int32_t {
  PLYR_VSUB_IDLE = 0,
  PLYR_VSUB_PLAY = 1,
  PLYR_VSUB_READY = 2,
  PLYR_VSUB_NORMAL = 3,
  PLYR_VSUB_PAUSED = 4,
  PLYR_VSUB_FWD_SCAN = 5,
  PLYR_VSUB_BWD_SCAN = 6,
  PLYR_VSUB_CLOSED = 7,
  PLYR_VSUB_EOS_PENDING = 0x80,
  PLYR_VSUB_ENDED = 0x81,
  PLYR_VSUB_VOUT = 0x90,
};
// What begins at a segment of the time line.
enum : int32_t { PLYR_SEG_ONLY = 0, PLYR_SEG_SPLIT = 1, PLYR_SEG_ITEM = 2, PLYR_SEG_END = 3 };

struct plyr_video_demux_t {
  uint8_t initialised;
  ID dmgr_mutex;
  const mw_format_ops_t* fmt_ops;
  mw_format_ctx_t* fmt_ctx;
  int32_t seg_total, seg_cur, plist_items;
  uint32_t bits_end;
  uint32_t demux_mode;
  uintptr_t file_handle;   // the open file, for its cluster-link cache
  mw_movie_info_t* cur_info;
  // The streams handed to the demuxer: the file's and the index's, with their open contexts.
  const mw_stream_ops_t* stream[2];
  mw_stream_ctx_t* pos[2];
  int32_t stream_id;
  mw_movie_info_t* seg_info[PLYR_VIDEO_SEGS];
  uint64_t seg_start[PLYR_VIDEO_SEGS];
  uint64_t seg_aoff[PLYR_VIDEO_SEGS];
  int32_t seg_kind[PLYR_VIDEO_SEGS + 1];
  // The video position of a segment left for the audio's sake (all 0: none).
  uint64_t resume_vdts_off;
  uint32_t resume_vno, resume_aux1, resume_aux2;
  uint32_t eos_state;   // 0 running, 1 end found, 2 closed
  plyr_video_errors err;
};

// A display channel as the video is placed on it.
struct plyr_vchan_t {
  uint32_t out_type;   // 0: the PC domain (the panel); any other: the TV domain
  uint8_t mode, disp_byte;
  uint16_t src_w, src_h;
  uint16_t full_w, full_h;
  uint16_t win_w, win_h, win_x, win_y;   // the video window
};

// Zoom and pan: the clip's size, the centre in its pixels, the factor in percent (100 fits the
// window) and the window fit's horizontal scale (1/256).
struct plyr_zoom_t {
  int32_t src_w, src_h, cx, cy, z;
  uint32_t h_scale;
};

// The colour-space settings of 0xC0000215: the automatic flag, the matrix (0x400 = 1.0), the offsets.
constexpr int PLYR_CSC_WORDS = 13;

// The video pipe's context: the common head, the control half and the demux half.
struct plyr_video_ctx {
  int32_t player_id;
  uint8_t initialised;
  ID mutex;
  uint8_t state;   // plyr_state_t, under event bit 0x1
  int32_t vout_resets, vout_busy;
  // The decoder buffers' settings (0xC000021C) and objects.
  uint32_t iav_max;
  uint8_t iav_opt[4];
  uint32_t iav_extra;
  int32_t video_obj, audio_obj;
  uint32_t video_bits, video_runout, video_descs, audio_bits, audio_descs;
  // Frames a scan step advances: (idr interval, M, M x N, speed, context).
  using speed_hdlr = uint32_t (*)(uint16_t, uint16_t, uint32_t, uint32_t, plyr_video_ctx*);
  speed_hdlr demux_speed_hdlr;
  int32_t audio_on;
  int32_t audio_paused;   // the sound paused with the picture (it goes on at a resume)
  bool av_monitors;       // the display's A/V sync monitors validated
  // Sound starts whose word came (0) and did not come (1) within the bound, since the pipe began.
  uint32_t audio_confirms[2];
  int32_t last_result;     // of the last queued control command, read with 0xC0000201
  mw_movie_info_t* info;   // the open clip's first file
  char16_t* path;
  int32_t flush_pending, slowed, same_speed;
  int32_t sub_state;   // under event bit 0x4
  uint32_t speed;
  uint64_t saved_pts;
  uint32_t frame_dur;
  int32_t direction;   // under event bit 0x8: 0 forward, 1 backward
  int32_t resume_state;
  // What a display change suspended (sub-state 0x90): the play goes on from there on the new display.
  struct {
    int32_t sub_state;
    uint32_t speed;
    uint64_t pts;
    uint32_t frame_dur;
    int32_t direction;
  } vout_saved;
  // The 64-bit time from the DSP's 31-bit stamps: a base and the period (bits 29-30) it stands for.
  uint64_t pts_base;
  uint8_t pts_period;
  uint32_t eos_pts, eos_window;
  // The end watch's own bound: the shown stamp when last looked at, and how long it has stood there.
  uint32_t eos_seen_pts, eos_still_ms;
  uint32_t hdmi_rate;
  audio_dec_cfg acfg;
  uint8_t param_byte;
  uint32_t param_word;
  int32_t formats[PLYR_VIDEO_FORMATS];
  // Display, colour domain, zoom and pan.
  int16_t vout_on[2];
  plyr_vchan_t chan[2];
  rescale_postproc_req rescale;
  int32_t csc[PLYR_CSC_WORDS];
  plyr_zoom_t zoom;
  uint8_t valign, halign, fit_mode;
  int32_t zoom_report, osd_scale_mode;
  int32_t zoom_rect[8];   // the whole picture and its visible part {x, y, w, h}, on channel 0's OSD
  plyr_video_demux_t dm;
};

// The movie request of 0xC0000415 (a block of the message pool, as is its path): the path, a word,
// the stream the movie is read through and the file stream (the index), the file stream's id.
struct plyr_movie_req_t {
  char16_t* path;
  uint32_t word;
  const mw_stream_ops_t* stream[2];
  int32_t stream_id;
};

// The decoder-buffer parameters of 0xC000021C.
struct plyr_iav_param_t {
  uint32_t max_size;
  uint8_t opt[4];
  uint32_t extra;
};

// The video pipe's record (pipe type 0).
struct mw_plyr_pipe_ops_t;
extern const mw_plyr_pipe_ops_t plyr_video_pipe_ops;

// The demux-manager record's slots.
int plyr_video_demux_init(plyr_video_ctx* c);
int plyr_video_dmgr_dispatch(uint32_t code, uintptr_t arg, plyr_video_ctx* c);
// 0xC0000206 {item, int64_t*}: an item's start (all ones past the list, answering -1);
// 0xC0000207 {item, char16_t*}: the name of its first file (empty and -1 past the list).
int plyr_video_demux_func(mw_cmd_t cmd, uintptr_t arg, plyr_video_ctx* c);

// Queries of the control half.
const plyr_video_ctx* plyr_video_context();
int64_t plyr_video_plist_item_start(int32_t n, const plyr_video_ctx* c);   // -1 past the list
int plyr_video_plist_item_name(int32_t n, char16_t* wname, const plyr_video_ctx* c);
uint64_t plyr_video_total_duration(const plyr_video_ctx* c);   // the end of the last segment's last frame
uint64_t plyr_video_next_item_time(uint64_t t, const plyr_video_ctx* c);
uint64_t plyr_video_first_frame_time(const plyr_video_ctx* c);
// The shown time of the picture the last seek landed on (the feed starts there).
uint64_t plyr_video_seek_landed(const plyr_video_ctx* c);
uint32_t plyr_video_demux_eos(const plyr_video_ctx* c);
int32_t plyr_video_demux_last_result();
// Feed requests queued before a flush, seek or stop are dropped: the generation moves on, and the
// demux adopts it when the sync runs behind the new commands.
void plyr_video_demux_invalidate(plyr_video_ctx* c);
void plyr_video_demux_sync(plyr_video_ctx* c);

// A demux job posted for the video player, waited for (its end sets bit 0x1000000); a time block
// {high word, low word} of t, by its queue word.
void plyr_video_demux_ask(plyr_video_ctx* c, uint32_t code, uint32_t word);
uint32_t plyr_time_block(uint64_t t);

// The control half's words the demux reads: each under its lock bit.
int32_t plyr_video_get_substate(plyr_video_ctx* c);
int32_t plyr_video_get_direction(plyr_video_ctx* c);
// The shown picture's time on the 64-bit line (-1: none); peek leaves the period count alone.
int64_t plyr_video_get_cur_pts(bool peek, plyr_video_ctx* c);
// Display, colour domain, zoom and pan (plyr_video_disp.cpp).
void plyr_video_disp_defaults(plyr_video_ctx* c);
void plyr_video_setup_displays(plyr_video_ctx* c);   // every enabled channel, for the open clip
void plyr_video_setup_display(int ch, uint8_t src_domain, plyr_video_ctx* c);
// The colour conversion a channel of output type out_type (0 the PC domain) gets for a clip of
// src_domain (0 TV, 1 PC), from the settings of 0xC0000215 (word 0 the automatic flag): the 13 words.
void plyr_video_csc_for(const int32_t set[PLYR_CSC_WORDS], uint32_t out_type, uint8_t src_domain,
                        int32_t m[PLYR_CSC_WORDS]);
void plyr_video_rescale(int ch, plyr_video_ctx* c);
void plyr_video_zoom_indicator(int ch, plyr_video_ctx* c);
// The zoom indicators and the application's word, when the zoom is reported.
void plyr_video_report_zoom(plyr_video_ctx* c);
int32_t plyr_video_check_zoom(int ch, int32_t dx, int32_t dy, int32_t z, plyr_video_ctx* c);
void plyr_video_pan_zoom(int32_t dx, int32_t dy, int32_t z, plyr_video_ctx* c);
// The display's direct commands (0xC0000202, 20D-20F, 215, 224, 225, 229): true with *result set.
bool plyr_video_disp_cmd(mw_cmd_t cmd, uintptr_t arg, plyr_video_ctx* c, int32_t* result);
uint8_t plyr_audio_dec_format(const mw_movie_info_t* r, bool avi);   // the audio decoder's format code

// The 8-byte blocks of the demux's reports and the control half's times: {high word, low word} of a
// time, or {the end time's low word, the demuxer command}. Words of the player's queues carry
// them by their physical address.
uint32_t* plyr_block_get(uint32_t size);
void plyr_block_rel(void* block);
uint32_t plyr_word_of(const void* block);
void* plyr_block_at(uintptr_t word);
