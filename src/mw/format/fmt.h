// The format registry (command byte 0xB3) and the one interface every container format stands
// behind: muxers, demuxers and editors of MP4/MOV, AVI, JPEG/EXIF and the audio-only files each fill
// one seven-operation record, registered at start-up in a fixed order; callers reach a format by its
// id, or find the first that accepts a file name. Beside it: the media-information records of
// files, the format cache that keeps them per name, the pool of four format contexts through which a
// caller runs one open-process-close sequence, and the time conversions in 90 kHz ticks.
#pragma once

#include <cstdint>

#include "exif.h"
#include "src/mw/mw.h"

// ---- format interface ----

struct mw_format_ctx_t;

// Seven operations in this order. set and get take a word the caller chooses, the format's
// parameter code (0xB3008xxx) and a value or an address.
struct mw_format_ops_t {
  int (*init)();
  int (*set)(uintptr_t a, uint32_t cmd, uintptr_t value);
  int (*get)(uintptr_t a, uint32_t cmd, uintptr_t value);
  int (*open)(mw_format_ctx_t* ctx);
  int (*close)(mw_format_ctx_t* ctx);
  int (*process)(mw_format_ctx_t* ctx, uint32_t mode, uintptr_t arg, uintptr_t arg2);
  int (*func)(uint32_t cmd, uintptr_t arg);
};

// Kind flags (the answer to MW_FMT_GET_KIND).
enum : int { FMT_KIND_MUX = 1, FMT_KIND_DEMUX = 2, FMT_KIND_EDIT = 4 };

// Process modes shared by the formats; each format's own file gives what it does with the others.
enum : uint32_t {
  FMT_OP_GET_INFO = 1,
  FMT_OP_FULL_VIEW = 2,
  FMT_OP_THUMB = 3,
  FMT_OP_SCREENNAIL = 4,
  FMT_OP_FORWARD = 5,
  FMT_OP_RESUME_AUDIO = 10,
  FMT_OP_SPEED_FW = 11,
  FMT_OP_SPEED_BW = 12,
  FMT_OP_TIME_SEARCH_FW = 13,
  FMT_OP_TIME_SEARCH_BW = 14,
  FMT_OP_FEED_EOS = 15,
  FMT_OP_SPLIT_INFO = 16,
  FMT_OP_FWD_SCAN = 0x10000,
  FMT_OP_BWD_SCAN = 0x20000,
};

// Registry commands (bit 0x100 clear) and general commands (bit 0x100 set). 0x111, 0x116 and 0x118
// are also the commands of a format's own func.
enum : uint32_t {
  MW_FMT_REGISTER = 0xB3000001,
  MW_FMT_GET_IMPL = 0xB3000002,
  MW_FMT_RESET_HANDLE = 0xB3000003,
  MW_FMT_SET_PARAM = 0xB3000004,
  MW_FMT_GET_PARAM = 0xB3000005,
  MW_FMT_GET_TYPE_BY_EXT = 0xB3000100,
  MW_FMT_GET_MEDIA_INFO_EX = 0xB3000101,
  MW_FMT_GET_MEDIA_INFO = 0xB3000102,
  MW_FMT_CREATE_CACHE = 0xB3000103,
  MW_FMT_CACHE_MOVIE = 0xB3000104,
  MW_FMT_CACHE_IMAGE = 0xB3000105,
  MW_FMT_CACHE_SOUND = 0xB3000106,
  MW_FMT_PAD_BITS = 0xB3000107,
  MW_FMT_FRAME_TICKS = 0xB3000108,
  MW_FMT_FRAME_TIME = 0xB3000109,
  MW_FMT_AUDIO_TICKS = 0xB300010A,
  MW_FMT_FIT_SIZE = 0xB300010B,
  MW_FMT_DESC_CLASS = 0xB300010C,
  MW_FMT_AUDIO_CLOCK_TICKS = 0xB300010D,
  MW_FMT_GET_CONTEXT = 0xB300010F,
  MW_FMT_REL_CONTEXT = 0xB3000110,
  MW_FMT_ACCEPT_URL = 0xB3000111,
  MW_FMT_MUX_QUERY1 = 0xB3000112,
  MW_FMT_MUX_QUERY2 = 0xB3000113,
  MW_FMT_GET_FILE_INFO = 0xB3000114,
  MW_FMT_GET_MEDIA_CLASS = 0xB3000115,
  MW_FMT_GET_KIND = 0xB3000116,
  MW_FMT_FIND_DEMUXER = 0xB3000117,
  MW_FMT_QUERY = 0xB3000118,
  MW_FMT_FIND_EDITOR = 0xB300011A,
};
constexpr int MW_FORMAT_MAX = 31;

// Media types, the first word of every media-information record and of a format context.
enum : uint32_t { MW_MEDIA_MOVIE = 0x20001, MW_MEDIA_SOUND = 0x20002, MW_MEDIA_IMAGE = 0x20003 };

// ---- media-information records ----

// A stream binding: the implementation record and the address of the word that holds its open
// handle (a stream context of the stream module).
struct fmt_stream_ref {
  const mw_stream_ops_t* ops;
  mw_stream_ctx_t** handle;
};

// An IAV object with its bit-stream ring [base, limit) in physical addresses (limit one past the
// ring's last byte).
struct fmt_iav_ref {
  int32_t id;
  uint32_t base, limit;
};

constexpr int FMT_URL_UNITS = 64;

struct fmt_misc_track {
  uint32_t handler;   // handler code, e.g. 'text'
  fmt_iav_ref obj;
  uint32_t next, count, ticks;
  uint64_t pts, pts_base;
};

// The record of one movie file. It is also kept whole in a recording's index file, so it holds no
// pointers that must survive a copy apart from the stream and buffer references, which are bound
// again after reading.
struct mw_movie_info_t {
  uint32_t media_type;
  uint32_t file_type;
  uint8_t recorder_words[32];   // byte 16: the storage slot of the recording
  char16_t url[FMT_URL_UNITS];
  fmt_stream_ref p_source;
  fmt_stream_ref p_idx;
  char creation_date[24];
  char creation_time[12];
  uint8_t color_space;
  uint32_t limit;   // demuxers: length in ms; muxers: file-size limit in KB (0: the card decides)
  uint32_t link_mode;
  uint32_t audio_format, audio_channels, audio_rate;
  uint64_t audio_pts, audio_pts_base;
  fmt_iav_ref audio_obj;
  uint8_t audio_bits;
  uint32_t video_bitrate_aux, video_bitrate, video_fourcc;
  uint16_t pic_per_frame, gop_struct, gop_m, gop_n;
  uint32_t idr_interval;
  uint16_t aspect_x, aspect_y;
  uint32_t width, height;
  uint32_t rate, scale;
  uint32_t time_scale;
  uint64_t video_pts, vdts_off;
  fmt_iav_ref video_obj;
  uint32_t audio_count, ano, video_count, vno;
  void* idx_mem;
  uint16_t frmsz_a;
  uint8_t misc_count;
  fmt_misc_track misc[2];
  uint32_t movi_pos, ix_bytes;
  uint64_t fsize;
  uint8_t parsed, valid, error;
  uint32_t creation_date_len, creation_time_len;
  uint32_t comment_len, comment_pos;
  uint32_t thm_size;
  uint16_t thm_pos_hi;   // thumbnail fields of the demuxers
  uint32_t last_key_frame;
  uint32_t no_dts_offset;
  uint32_t trick_count;
  uint32_t pps_flag;
  uint16_t bmp_width, bmp_height;
  double audio_chunk_ticks, video_frame_ticks;
  // Muxer timing.
  uint64_t enc_pts_last, enc_pts_cur, enc_pts_first;
  int64_t dts_offset;
  double clock_ratio;    // track ticks per encoder tick
  double clock_ratio2;   // the second clock factor of the first frame's time stamp
  uint8_t field_flag;
  uint32_t frame_counter;
  uint8_t stream_kind, first_frame_mode;
  uint32_t thm_box_pos, thm_jpeg_size;
  // The descriptor class the recording wants (2: an object of pictures alone, whose every end mark
  // is theirs) and the dummy muxer's field toggle.
  uint32_t desc_class;
  uint8_t pic_toggle;
  // The ISO muxer's further inputs, filled by the mux manager with the rest of the record: the
  // display size (0: the encoded size), the duration limit of one file in seconds (0: none), the
  // time source (1: the accumulated video time instead of the encoder's stamps), a work buffer
  // from the IAV memory for the table copies at close, no B-frame reorder delay at the time origin,
  // and the recording's speed factor (0 taken as 1.0).
  uint32_t disp_width, disp_height;
  uint32_t time_limit_s;
  // The longest a file without a limit of its own can last, in seconds (0: as its limits and the free
  // space give): a second stream changes files at its next IDR picture after the main stream has, so
  // its index is planned for the main stream's split time, as the main's is.
  uint32_t plan_s;
  uint8_t time_source, want_work_buf, no_time_origin;
  double speed;
  // The ISO demuxer's further outputs: the MS-MP4 layout (chunks of several samples), the maker
  // thumbnail box (payload size, the JPEG's picture size) and the file length's low word.
  uint8_t msmp4;
  uint16_t track_width, track_height;
  uint32_t thm_box_size;
  uint16_t thm_width, thm_height;
  uint32_t file_size;
  // The custom muxer's own: the time of the last video frame it sent, and how many audio
  // descriptors past the object's read pointer it has sent.
  uint32_t custom_vtime, custom_acursor;
};

// The record of one picture file: the EXIF muxer writes a photo from it, the EXIF demuxer fills it
// from a file's header (the recorder's image contexts give it 1168 bytes).
struct mw_image_info_t {
  uint32_t media_type;
  uint32_t kind;   // the second word: file type; 0xB marks a raw sensor capture for the muxer
  char16_t url[FMT_URL_UNITS];
  uint32_t info_words[6];
  fmt_stream_ref p_source;   // the file read, or the file a muxer writes
  fmt_iav_ref pic_obj;       // the picture encoder's object (muxers), the still decoder's (demuxer)
  uint32_t width, height;
  uint32_t pic_mode;   // 2: pictures taken during video recording (descriptors shared with other frames)
  uint8_t sampling;    // 2: pictures of twice the size the descriptor gives
  uint64_t fsize;
  uint8_t parsed, valid, error;
  uint32_t dvcsetdesc_size, dvcsetdesc_pos;   // size 0 when the tag is absent
  uint8_t orientation;
  char date_time[20];
  uint32_t exif_words[8];
  // The EXIF muxer's further inputs and outputs.
  uint32_t thm_width, thm_height;
  uint32_t thm_pos, thm_size;   // demuxer: the byte after the thumbnail's SOI, its length with SOI
  uint32_t ifd1_len_pos;        // muxer: where IFD1's thumbnail length lies in the file
  uint8_t has_exif_info;        // the record carries its own exposure information
  uint32_t capture_index;
  uint16_t three_pic;   // non-zero: three-picture mode at open
  // The EXIF demuxer's further outputs.
  uint32_t scr_width, scr_height, scr_pos, scr_size;
  uint16_t scr_present;
  uint32_t mknote_count, mknote_pos;
  uint32_t orientation_pos;
  uint32_t app13_len, app13_pos;
  uint32_t main_sampling;
  uint8_t byte_order, exif_present;
  exif_image_info_t exif;
  uint32_t main_pos, main_size;
  int32_t transcode[3];   // by EXIF_PIC_*: -1 when the picture must be re-coded
  jpeg_segment_table_t seg[3];
  jpeg_picture_info_t pic[3];
  uint8_t gps_present;
  exif_gps_info_t gps;
};
static_assert(sizeof(mw_image_info_t) <= 1168, "the recorder's image contexts hold 1168 bytes");

// The record of one sound file, filled by the audio demuxers.
struct mw_sound_info_t {
  uint32_t media_type;
  uint32_t file_type;
  char16_t url[FMT_URL_UNITS];
  fmt_stream_ref p_source;
  uint8_t parsed, valid, error;
  uint8_t bits_per_sample;   // a WAV the dummy muxer writes: the PCM sample size (0 taken as 16)
  uint64_t fsize;
  uint32_t channels, sample_rate, bitrate, duration_ms, vbr;
  fmt_iav_ref audio_obj;
  uint32_t codec_type, stream_format;
  uint32_t frames_fed;
  // A sound file the dummy muxer writes as WAV (the sound recorder's): the WAVE format tag (1 PCM,
  // 0x11 IMA-ADPCM; 0 bare frames).
  uint32_t format_tag;
  uint64_t end_mark;
  uint32_t frame_size, data_start, samples_per_block;
  uint32_t desc_class;   // the descriptor class the dummy muxer takes
};

// A format context: one open-process-close sequence of one format on one record.
struct mw_format_ctx_t {
  uint32_t media_type;
  void* info;       // mw_movie_info_t, mw_image_info_t or mw_sound_info_t by media_type
  void* instance;   // the format's own instance, set by its open
};
constexpr int MW_FORMAT_CONTEXTS = 4;

// ---- file information (what the application shows) ----

struct mw_file_info_t {
  uint32_t media_class;   // 1 movie, 2 image, 3 sound, 4 playlist
  // Movie.
  uint32_t width, height, duration_ms;
  double frame_rate, video_bitrate;
  uint32_t video_bitrate_aux;
  uint16_t pic_per_frame;
  uint32_t gop_word;
  uint32_t audio_format, audio_rate, audio_channels;
  char creation_date[24];
  char creation_time[12];
  uint32_t creation_date_len, creation_time_len, comment_pos, comment_len;
  uint8_t rate_family, aspect_class, pps_flag, misc_count;
  uint32_t misc_handler[2];
  uint8_t color_space;
  // Image.
  const char* date_time;
  uint8_t orientation;
  // Sound.
  uint16_t codec_type, vbr;
  uint32_t sample_rate, channels, bitrate;
  // Playlist: the clips do not all have the first clip's picture size.
  uint8_t mixed;
};

struct mw_file_info_req_t {
  const mw_format_ops_t* fmt;
  const char16_t* name;
  mw_file_info_t* info;
  int32_t stream_id;
  int32_t idx_stream_id;
};

// ---- the registry ----

int32_t mw_format_func(mw_cmd_t cmd, uintptr_t a, uintptr_t b);

// The extension after the last '.', or null (empty name, no '.').
const char16_t* fmt_get_extension(const char16_t* name);
uint32_t fmt_get_type_by_ext(const char16_t* name);
int fmt_get_media_class(const char16_t* name);
// 0 when the name's extension equals one of the list (null-terminated), by the system module's
// comparison; -1 otherwise. The formats' MW_FMT_ACCEPT_URL answers through it.
int fmt_accept_ext(const char16_t* name, const char16_t* const* exts);
// A format's message naming a file: fmt's one %s is the name (its first FMT_URL_UNITS - 1 units, as
// UTF-8).
void fmt_say_name(const char* fmt, const char16_t* name);

int fmt_find(const char16_t* name, int kind, const mw_format_ops_t** found);
mw_format_ctx_t* mw_format_get_context();
int mw_format_rel_context(mw_format_ctx_t* ctx);
int fmt_get_media_info(const mw_format_ops_t* fmt, void* info, int32_t stream_id, int32_t idx_stream_id);
int fmt_get_media_info_ex(const mw_format_ops_t* fmt, mw_movie_info_t* info, mw_movie_info_t* first, int32_t stream_id);
int get_list_file_info(const mw_file_info_req_t* req);

// Format cache: the record of a name (never null); a record whose file changed size is marked for
// a new parse.
int fmt_create_cache();
mw_movie_info_t* fmt_cache_lookup(const char16_t* name);
mw_image_info_t* fmt_cache_lookup_image(const char16_t* name);
mw_sound_info_t* fmt_cache_lookup_sound(const char16_t* name);

// Time conversions, 90 kHz ticks.
uint32_t fmt_video_frame_ticks(const mw_movie_info_t* r);
uint64_t fmt_video_frame_to_ticks(const mw_movie_info_t* r, uint32_t n);
int64_t fmt_audio_frames_to_ticks(const mw_movie_info_t* r, uint32_t n);
// The demuxers' picture times run behind the times the pictures are shown at by the B pictures'
// reorder delay (a recording with B pictures shows its first picture M - 1 pictures after decoding
// it, and its times count from the decode), unless the file has no such offset: a time search for a
// shown time t looks for t + this delay.
uint64_t fmt_reorder_delay(const mw_movie_info_t* r);
// The shown time of the picture at vno after a time search and a speed change (the feed starts
// there): from the picture time a demuxer leaves in video_pts, else from the decode place.
uint64_t fmt_landed_time(const mw_movie_info_t* r);
// The frame types of a demuxer's window from the pictures' order of show (the composition offsets): a
// key frame is an IDR picture; any other picture is an anchor when it is shown after every picture
// decoded since its key frame, else a B picture, its level by its place in the run of B pictures behind
// the anchor; an anchor shown a whole GOP length (or several) after its key frame is an I picture, and
// a picture before the first key frame starts the sequence as the encoder's I picture. A rule from the
// picture's place in its group alone cannot tell them apart: the encoder ends a group before an IDR
// picture with a P picture where the group's pattern would have an I or a B one, and shows an I picture
// of an open group after B pictures decoded behind it. The pictures are given in decode order.
struct fmt_show_order {
  bool keyed;
  double key_at, latest;
  uint32_t run;
};
enum : uint32_t { FMT_FRM_IDR = 1, FMT_FRM_I = 2, FMT_FRM_P = 3, FMT_FRM_B = 4 };
// The next picture's type (bits 29-31) and reference level (bits 26-27), shown at `at`, a key frame or
// not; D: a frame's duration in the unit of `at`.
uint32_t fmt_show_order_next(fmt_show_order* s, const mw_movie_info_t* r, bool key, double at, double D);
uint64_t fmt_audio_clock_ticks(uint32_t t, uint32_t base, uint32_t counter, uint32_t rate);
uint32_t fmt_fit_size(uint32_t p, uint32_t q, uint32_t unit, uint32_t s);
// 0, 1 or 2 for a bit-stream descriptor (the four words of bits_info_t).
int fmt_desc_classify(const uint32_t desc[4]);
// The bit-stream descriptor at the DRAM address an IAV object gave for it.
uint32_t* fmt_desc_at(int64_t addr);
// A muxer's next descriptor of an IAV object that is not marked consumed (video: of want_class),
// looking no further than bound descriptors (0: every available one); with after, the next one
// behind that descriptor (the second field of a pair behind its first). Null when there is none;
// *peek_fail, when given, is set when the object gave no place for a descriptor it has.
uint32_t* fmt_next_desc(const fmt_iav_ref& o, uint32_t bound, bool video, uint32_t want_class,
                        const uint32_t* after = nullptr, bool* peek_fail = nullptr);
// The drive a movie's file is written to: its name's drive letter (upper case), else the active
// card slot's letter, else 0.
uint32_t fmt_movie_drive(const mw_movie_info_t* r);
// Bit 7 of a video descriptor's type byte: the first field of a field pair, whose second field is
// the next descriptor of the same stream.
constexpr uint32_t FMT_DESC_FIRST_FIELD = 0x80;

int fmt_set_image_param(uint32_t cmd, const mw_format_ops_t* fmt, uint32_t value);

// The registered records (ids by position).
extern const mw_format_ops_t fmt_dummymux_rec;
// The records of the formats other pieces build; each answers its kind and its names.
extern const mw_format_ops_t fmt_mp4mux_rec, fmt_movmux_rec, fmt_custommux_rec, fmt_exifmux_rec, fmt_avimux_rec,
    fmt_isodemux_rec, fmt_exifdemux_rec, fmt_ac3demux_rec, fmt_aacdemux_rec, fmt_mp3demux_rec, fmt_wavdemux_rec,
    fmt_avidemux_rec, fmt_isoeditor_rec;
// The EXIF and AVI editors (ids 14 and 15) are mw_exif_editor_rec and mw_avi_editor_rec.
