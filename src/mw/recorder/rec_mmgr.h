// The mux manager's contexts: the common context every output registers with the "Recorder Mux
// Manager", the pool of contexts and kind-specific records each recorder instance owns, and the movie
// record a movie context writes its files from.
#pragma once

#include <cstdint>

#include "rec.h"
#include "src/mw/format/exif.h"
#include "src/mw/format/fmt.h"

constexpr uint32_t MMGR_OWNER_MARK = 0x12345678;
constexpr uint32_t MMGR_SIDE_BUF = 36 * 1024;
constexpr int MMGR_NAME_UNITS = 64;
// The split mode (recorder command 0xBA00200F) whose every file is a movie of its own.
constexpr uint32_t MMGR_SPLIT_NEW_MOVIE = 4;

struct mmgr_track_t {
  uint32_t kind;   // 0x67707320 "gps " for a GPS track
  int32_t obj;
  uint32_t consumed;
  uint32_t period_ticks;
};

// A movie record: the media-information record the muxer reads, then the recorder's own fields.
struct mmgr_movie_ctx_t {
  mw_movie_info_t info;
  uint32_t owner_mark;
  uint32_t format_id;
  char16_t ext[5];
  int32_t file_stream, index_stream;
  char16_t file_name[MMGR_NAME_UNITS];
  char16_t index_name[MMGR_NAME_UNITS];
  char16_t tmp_name[MMGR_NAME_UNITS];
  const mw_stream_ops_t* file_ops;
  mw_stream_ctx_t* file_ctx;
  const mw_stream_ops_t* index_ops;
  mw_stream_ctx_t* index_ctx_stream;
  uint32_t limit;      // KB; 0 lets the muxer take the free space
  uint32_t split_at;   // frame within the file, 0xFFFFFFFF none
  // 0, 1: a limit ends the recording; 2: a new file; 3: a new file from time 0 (both the recording's
  // next part); 4: a new file from time 0 that is a movie of its own (the next number), the clips of
  // the car-video recorder, whose edits and locks take one clip at a time.
  uint32_t split_mode;
  uint32_t split_time;   // seconds
  uint8_t closed;
  uint32_t split_count;   // file number in the recording, from 1
  uint32_t audio_on;
  int64_t adts, vdts;
  // Split mode 2: where the next file begins on the recording's time line (90 kHz), its pictures and
  // its sound: the time the files before it took.
  int64_t vdts_off, pts_off;
  int32_t audio_obj, video_obj;
  uint32_t acfno, vcfno;
  uint32_t a_desc_limit, v_desc_limit;
  uint8_t* side_buf;
  uint16_t brmon_mode;
  uint8_t continued;
  uint8_t n_tracks;
  mmgr_track_t tracks[2];
  int32_t index_ctx;
  uint32_t stream_id;
  uint32_t a_consumed;
  // Bookkeeping of the context.
  mw_format_ctx_t* fctx;
  uint32_t bitrate;
  uint32_t first_frame;    // frames of the recording before this file
  uint32_t frames_total;   // frames written over the recording
  uint32_t files_total;
  uint8_t limits_seen;
  uint8_t desc_set;
  uint8_t held_eos, hold_done;   // a pause: the encoder's end seen; every picture before it written
  uint8_t rebase;                // the first pictures after a resume move the file's times over the pause
  uint8_t times_seen;
  uint64_t last_shown;     // the latest presentation time taken (extended encoder time)
  uint64_t track_pts[2];   // the extension tracks' next times while a pause keeps them out
};

// A sound record: the format framework's sound record the muxer writes from (its name, stream,
// format tag, channels, rate, audio object and bits), then the recorder's own fields. It fits the
// pool's 272-byte blocks.
struct mmgr_sound_ctx_t {
  mw_sound_info_t info;
  uint32_t format_id;
  char16_t ext[5];
  int32_t file_stream;
  uint32_t size_limit;   // bytes
  uint32_t consumed;     // frames the muxer wrote since the last release pass
};
constexpr uint32_t MMGR_SOUND_BYTES = 272;
static_assert(sizeof(mmgr_sound_ctx_t) <= MMGR_SOUND_BYTES);

struct mmgr_pool_t;
struct mmgr_ctx_t {
  uint8_t used, state, instance, slot, index, record, quiet;
  const mw_format_ops_t* format;
  void* media;
  uint32_t start_code;
  uint32_t type;
  void* rec;
  uint32_t v_done, a_done, t_done[2];
  uint8_t pipe;
  mmgr_pool_t* pool;             // the pool the context and its record belong to
  mw_stream_ctx_t* stream_ctx;   // a sound context's output stream
};

// A picture request: what a capture hands the picture context it starts.
struct mmgr_image_req_t {
  int32_t bits_obj;   // the IAV object the pictures are coded into
  uint16_t width, height;
  uint16_t thumb_width, thumb_height;
  uint8_t instance;
  uint8_t movie_thumb;   // 1: the picture belongs to the current movie
  uint16_t format_id;
  uint8_t stream;
  uint8_t kind;   // bits 0-6 the picture kind, bit 7 quiet
  uint8_t append;
  uint8_t pictures;
  char16_t ext[5];
  // A movie on the card whose thumbnail box takes the picture (the console's thumbnail update);
  // nullptr for every other picture.
  const char16_t* into_movie;
  // 1: the object is the recorder's spare one, given back once the context has ended.
  uint8_t spare_obj;
};
enum : uint8_t { MMGR_PIC_TWO_FRAMES = 0, MMGR_PIC_RAW = 1, MMGR_PIC_FILE = 2, MMGR_PIC_DROP = 3, MMGR_PIC_SIGNAL = 4 };
constexpr uint8_t MMGR_PIC_QUIET = 0x80;
constexpr uint32_t MMGR_IMAGE_RECORD = 1168;

// A picture context's record: the media-information record the muxer reads lies in the pool's
// 1168-byte block (its file name is the record's), the context's own fields beside it.
struct mmgr_image_ctx_t {
  mw_image_info_t* info;
  uint32_t format_id;
  char16_t ext[6];
  int32_t file_stream;
  const mw_stream_ops_t* file_ops;
  mw_stream_ctx_t* file_ctx;
  mw_format_ctx_t* fctx;
  uint32_t width, height, thumb_width, thumb_height;
  int32_t bits_obj;
  uint32_t bits_start, bits_end;
  uint32_t pictures;
  uint32_t raw_size;
  uint16_t append, file_open;
  uint8_t own_picture, kind, burst_index;
  uint8_t into_movie;     // the picture goes into the thumbnail box of the movie the record names
  uint8_t spare_obj;      // the recorder is told when the context ends (its object goes then)
  uint32_t frame_class;   // 0 photos, 2 pictures taken while recording or by a motion-JPEG capture
  uint16_t written;
  uint8_t motion_jpeg;   // the still-MJPEG context of a motion-JPEG capture
  uint8_t in_stream;     // a still coded beside the PC camera's stream, alone in its object
};

struct mmgr_pool_t {
  uint8_t n_ctx, n_movie, n_image, n_sound;
  mmgr_ctx_t* ctxs;
  mmgr_movie_ctx_t* movies;
  uint8_t* images;   // image and sound records are the picture contexts' (their own size)
  uint8_t* sounds;
  uint8_t movie_used[2];
  uint8_t image_used[2];
  mmgr_image_ctx_t image_recs[2];
  uint8_t sound_used[2];
};

// The pool of an implementation instance, from the cached heap (nullptr with the Part's text).
mmgr_pool_t* mmgr_pool_create(uint8_t n_ctx, uint8_t n_movie, uint8_t n_image, uint8_t n_sound);

struct mmgr_ctx_req {
  uint8_t rec_id, instance;
  mmgr_pool_t* pool;
};
int mw_mmgr_mark(uint8_t rec_id, uint8_t instance, mmgr_ctx_t* ctx);
int mw_mmgr_unmark(uint32_t slot);
mmgr_ctx_t* mw_mmgr_get_movie_context(const mmgr_ctx_req* req);
int rel_movie_context(mmgr_ctx_t* ctx);
// An image context of the pool (its 1168-byte record cleared, media type 0x20003); nullptr when the
// pool has none free. Its release frees the record.
mmgr_ctx_t* mw_mmgr_get_image_context(const mmgr_ctx_req* req);
int rel_image_context(mmgr_ctx_t* ctx);
mmgr_image_ctx_t* mmgr_image_of(mmgr_ctx_t* ctx);
// The sound recorder's contexts over its pool's 272-byte sound records (type 0x20002); the release
// of a context of another type is refused with the movie release's text.
mmgr_ctx_t* mw_mmgr_get_sound_context(const mmgr_ctx_req* req);
int rel_sound_context(mmgr_ctx_t* ctx);
mmgr_sound_ctx_t* mmgr_sound_of(mmgr_ctx_t* ctx);
mmgr_ctx_t* mmgr_slot_ctx(int slot);
mmgr_movie_ctx_t* mmgr_movie_of(mmgr_ctx_t* ctx);

// The movie contexts (rec_movie_mux.cpp).
struct rec_av_ctx_t;
int mmgr_setup_movie(rec_av_ctx_t* c, int stream);
int mmgr_video_data_ready(uint32_t count, mmgr_ctx_t* ctx);
// A movie context's file for another writer of movie records (the PC camera's motion JPEG): named
// and created (on storage) and the muxer opened on it, 0 or the result byte; closed by the muxer,
// counted in the report, and its streams freed.
int mmgr_movie_open(mmgr_ctx_t* ctx, mmgr_movie_ctx_t* m);
void mmgr_movie_close(mmgr_ctx_t* ctx, mmgr_movie_ctx_t* m);

// The picture contexts (rec_pic_mux.cpp): photos of a capture, pictures taken while recording.
int mmgr_init_photo(const mmgr_image_req_t* req);
// -1 without a free context (nothing is started).
int mmgr_init_piv(const mmgr_image_req_t* req);
// A motion-JPEG capture's context: the request's pictures, each a file of its own; -1 without a
// free context. It ends when they are written (or the DSP's session ends), deleting the object.
int mmgr_init_still_mjpeg(const mmgr_image_req_t* req);
// A still beside the PC camera's stream: one photo (main picture and thumbnail) from the request's
// picture object, written as a picture in the video is (MMGR_PIV_START); -1 without a free context.
int mmgr_init_still_in_stream(const mmgr_image_req_t* req);
void mmgr_image_flush(mmgr_ctx_t* ctx);
int mmgr_photo_write(uint32_t n, mmgr_ctx_t* ctx);
// The picture contexts' share of the movie recorder's mux slot.
int mmgr_image_mux(mmgr_ctx_t* ctx, uint32_t code, uint32_t param);
// The photo recorder's picture contexts over its own pool (-1 without a free context, or without the
// format or the stream of the pictures): the preview's picture object, which outlives them; and its
// mux slot.
int mmgr_init_pure_photo(const mmgr_image_req_t* req);
int recmux_photo_func(uint32_t code, uint32_t param, int slot);
// The playback capture's picture context (always quiet) over the playback-capture recorder's pool:
// the picture request, the recorder's id and pool, the picture information record for the EXIF
// header (or nullptr) and the source file's name (a side file's picture goes beside it).
struct mmgr_capvpic_req_t {
  mmgr_image_req_t pic;
  uint8_t rec_id;
  mmgr_pool_t* pool;
  const exif_image_info_t* info;
  const char16_t* file_name;
};
int mmgr_init_capvpic(const mmgr_capvpic_req_t* req);
// The playback-capture recorder's mux slot.
int rec_pbcap_mux(uint32_t code, uint32_t param, int slot);
// The decoder-side picture encode of the playback capture: kind 1 the picture of a paused movie,
// kind 2 the photo on show; the DSP's answer (-1 when the decoder refused it).
struct rec_pbcap_jpeg_req_t {
  int32_t obj;
  uint16_t width, height;
  uint16_t thumb_width, thumb_height;
  uint8_t pic_structure;
  uint8_t strip[3];
  uint8_t q[128];
};
int rec_pbcapture_jpeg_request(const rec_pbcap_jpeg_req_t* r, int kind);
// The letterbox (y, above and below) or pillarbox (x, each side) strips of a 160 x 120 thumbnail of
// a w x h picture for the request's kind; 0 for any other thumbnail size.
void rec_pbcap_thumb_strips(uint32_t w, uint32_t h, uint32_t tw, uint32_t th, int kind, uint16_t* x, uint16_t* y);
// What the picture contexts did, for the test command and tests.
struct mmgr_photo_report_t {
  uint32_t files;      // photo files written
  uint32_t flushed;    // contexts that ended through a flush
  uint32_t no_space;   // pictures refused for the free space
  uint32_t dropped;    // motion-JPEG pictures the muxer dropped (no file left)
  char16_t last[64];   // the last photo's name
};
extern mmgr_photo_report_t mmgr_photo_report;
void detect_dmf_fail_in_video_rec(mmgr_ctx_t* ctx);
// Recorder-side counters of the last recording, for tests and the test command.
struct mmgr_movie_report_t {
  uint32_t files;
  uint32_t frames;
  uint32_t encoded;   // the pictures the DSP reported encoded when the recording stopped
  uint32_t file_frames[80];
  uint32_t first_pts[80], last_pts[80];
  // The second stream's files.
  uint32_t second_files, second_frames;
  uint32_t second_file_frames[80];
  // The pictures made after the recording's last file ended (they are in no file), and why it
  // ended: MMGR_DROPPED_LIMIT or MMGR_DROPPED_FAILED.
  uint32_t dropped, second_dropped;
  uint8_t dropped_why;
  // The main stream's first file: 0 not yet made, 1 open, -1 it could not be made.
  int8_t first_open;
  // The temporary and corresponding names the format asked for at the main stream's last file
  // (empty: none).
  char16_t tmp_name[MMGR_NAME_UNITS], index_name[MMGR_NAME_UNITS];
};
enum : uint8_t { MMGR_DROPPED_LIMIT = 1, MMGR_DROPPED_FAILED = 2 };
extern mmgr_movie_report_t mmgr_movie_report;
