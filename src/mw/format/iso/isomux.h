// The ISO base-media muxer: one core for the MOV, MP4 and 3GP flavours (and the instance records the
// MS-MP4 writer shares), the box writers of the file layout, and the index file it keeps on the card
// while it records, from which an interrupted recording is rebuilt.
//
// The file, from its first byte: the `ftyp` box (24 bytes MOV, 32 MP4/3GP); while recording a `free`
// box up to C - 4 (C: the drive's cluster size), after closing the `moov` box up to C + I - 4, with a
// `free` box as its last child; the `mdat` size word at C + I - 4 and "mdat" at C + I; the samples
// from C + I + 4 to the end, in the order written. I is the whole clusters inserted in front of the
// media data when the movie box did not fit into the first cluster, so the media data is never moved.
//
// The index file (an index implementation of the index registry, reached as a stream through
// fmt_isomux_idx_stream, or any seekable stream):
//   0      the movie snapshot slot, 1536 bytes: two copies of ISOMUX_SNAP_MOVIE_BYTES each
//   1536   the instance snapshot slot, 1024 bytes: two copies of ISOMUX_SNAP_INST_BYTES each
//   4096   region 0 audio sizes, then region 1 audio chunk offsets, 2 video sizes, 3 video chunk
//          offsets, 4 sync-sample numbers, 5 composition offsets (pairs), 6.. per extra track its
//          sizes then its offsets; each region starts on a 2 KB boundary and is sized at open.
// Entries are 32-bit, big-endian as they go into the file, except the chunk offsets, which stay
// little-endian (they are shifted by I when the movie box is written).
//
// Spills: the in-memory tables are written at their regions' write positions when a block is full
// and at the start of every group of pictures (the I frame that begins it), so frames on the card
// are described in the index within one group; every spill ends with a snapshot pair. The snapshots
// alternate between the two copies of each slot (copy = sequence & 1) and carry a check word, so a
// power cut that tears the copy being written leaves the previous pair whole: a reader takes the
// newest pair whose movie and instance copies both check and carry the same sequence number.
#pragma once

#include <cstdint>

#include "src/mw/format/fmt.h"
#include "src/mw/format/fmt_bytes.h"

// ---- flavours ----
enum : uint32_t { ISOMUX_MSMP4 = 1, ISOMUX_MOV = 2, ISOMUX_MP4 = 3, ISOMUX_3GP = 4 };

// ---- box tag table ----
enum : int {
  ISO_TAG_TKHD,
  ISO_TAG_EDTS,
  ISO_TAG_TAPT,
  ISO_TAG_MDIA,
  ISO_TAG_MDHD,
  ISO_TAG_HDLR,
  ISO_TAG_MINF,
  ISO_TAG_VMHD,
  ISO_TAG_DHLR,
  ISO_TAG_DINF,
  ISO_TAG_STBL,
  ISO_TAG_STSD,
  ISO_TAG_PASP,
  ISO_TAG_CLAP,
  ISO_TAG_AVCC,
  ISO_TAG_BTRT,
  ISO_TAG_STTS,
  ISO_TAG_CTTS,
  ISO_TAG_STSC,
  ISO_TAG_STSZ,
  ISO_TAG_STCO,
  ISO_TAG_STSS,
  ISO_TAG_SDTP,
  ISO_TAGS
};
constexpr uint8_t ISO_TAG_PARENT_TRAK = 255;
constexpr uint8_t ISO_TAG_MANDATORY = 0x1, ISO_TAG_SWITCHABLE = 0x2;

struct isomux_box_tag {
  uint8_t enabled, flags, parent, container;
  uint32_t base_size, size;   // size: filled by the size calculation before each movie box
};
extern isomux_box_tag isomux_box_tag_mov[ISO_TAGS];
extern isomux_box_tag isomux_box_tag_mp4[ISO_TAGS];

// ---- shared settings (set commands 0xB3008xxx through the format set operation) ----
enum : uint32_t {
  ISOMUX_SET_END_AT_GOP = 0xB3008000,
  ISOMUX_SET_APERTURE = 0xB3008008,   // tapt, pasp and clap together
  ISOMUX_SET_UDTA_ADD = 0xB3008009,   // value: isomux_udta_req*
  ISOMUX_SET_UDTA_DEL = 0xB300800A,   // value: four letters
  ISOMUX_SET_CUT_LAST = 0xB300800C,
  ISOMUX_SET_MAKER = 0xB300801B,
  ISOMUX_SET_UDTA_LIMIT = 0xB300801C,
  ISOMUX_SET_MSMP4 = 0xB300801D,
  ISOMUX_SET_THUMB = 0xB300801E,
  ISOMUX_SET_PADDING = 0xB3008025,
  ISOMUX_SET_TAG_OFF = 0xB3008029,   // value: uint32_t[2] {0x76, tag}
  ISOMUX_SET_MISC_KIND = 0xB300802A,
  ISOMUX_SET_TIME_SCALE = 0xB300802B,
  ISOMUX_SET_TAG_ON = 0xB300802D,
};
// Sample padding options.
constexpr uint8_t ISOMUX_PAD_KEEP_PS = 0x1, ISOMUX_PAD_VIDEO = 0x2, ISOMUX_PAD_AUDIO = 0x4;

struct isomux_udta_req {
  uint32_t fourcc, size;
  const void* data;   // null: size zero bytes
};
struct isomux_udta_entry {
  uint32_t used, fourcc, size;
  uint8_t* data;
  uintptr_t raw;
};
constexpr int ISOMUX_UDTA_ENTRIES = 5;
constexpr int ISOMUX_INSTANCES = 2;
constexpr int ISOMUX_MISC_MAX = 2;

struct ctx_fmt_isomux_t;
struct fmt_isomux_settings_t {
  uint8_t initialised, max_instances;
  uint32_t flavours;   // type 1 bit 0x1, type 2 bit 0x4, type 3 bit 0x2, type 4 bit 0x8
  ID mutex;
  ctx_fmt_isomux_t* instances;
  uint8_t end_at_gop;
  uint16_t cut_last_ms;
  uint8_t maker_option, maker_ext;
  uint16_t udta_limit;
  uint8_t msmp4_opt[2];
  uint8_t padding;
  uint8_t misc_kind;   // 1 text, otherwise data
  uint32_t thumb_size;
  uint32_t time_scale;
  uint32_t udta_total;
  isomux_udta_entry udta[ISOMUX_UDTA_ENTRIES];
};
extern fmt_isomux_settings_t fmt_isomux_settings;

// ---- the index file ----
enum : int {
  ISO_R_ASIZE,
  ISO_R_AOFF,
  ISO_R_VSIZE,
  ISO_R_VOFF,
  ISO_R_SYNC,
  ISO_R_CTTS,
  ISO_R_MISC,   // sizes of track i at ISO_R_MISC + 2i, offsets at ISO_R_MISC + 2i + 1
  ISO_REGIONS = ISO_R_MISC + 2 * ISOMUX_MISC_MAX
};
constexpr uint32_t ISOMUX_SLOT_MOVIE = 0, ISOMUX_SLOT_MOVIE_BYTES = 1536;
constexpr uint32_t ISOMUX_SLOT_INST = 1536, ISOMUX_SLOT_INST_BYTES = 1024;
constexpr uint32_t ISOMUX_SNAP_MOVIE_BYTES = ISOMUX_SLOT_MOVIE_BYTES / 2;   // one copy
constexpr uint32_t ISOMUX_SNAP_INST_BYTES = ISOMUX_SLOT_INST_BYTES / 2;
constexpr uint32_t ISOMUX_REGION_BASE = 4096;
constexpr uint32_t ISOMUX_SNAP_MAGIC = 0x51495358;   // "XSIQ" little-endian
constexpr uint32_t ISOMUX_SNAP_VERSION = 1;

// In-memory table blocks inside the 36 KB table buffer (byte offsets) and their capacities.
constexpr uint32_t ISOMUX_MEM_ASIZE = 0, ISOMUX_MEM_AOFF = 4096, ISOMUX_MEM_VSIZE = 8192, ISOMUX_MEM_VOFF = 12288,
                   ISOMUX_MEM_SYNC = 16384, ISOMUX_MEM_CTTS = 20480, ISOMUX_MEM_MISC = 28672;
constexpr uint32_t ISOMUX_MEM_BYTES = 36 * 1024;
constexpr uint32_t ISOMUX_BLOCK_ENTRIES = 1024, ISOMUX_MISC_BLOCK_ENTRIES = 512;
constexpr uint32_t ISOMUX_PS_MAX = 64;
constexpr uint32_t ISOMUX_SILENT_MAX = 64;
// A movie record whose frame duration is this has its parameter set's timing words made 1 and 0x37.
constexpr uint32_t ISOMUX_SPS_PATCH_SCALE = 2;

// The movie snapshot, one copy (at most ISOMUX_SNAP_MOVIE_BYTES). Its first 168 bytes are those of
// the movie record (media type 0x20001, file type, recorder words with the slot at byte 16, the
// name at byte 40), which the index stores' recovery check reads back.
struct isomux_snap_movie_t {
  uint32_t media_type, file_type;
  uint8_t recorder_words[32];
  char16_t url[FMT_URL_UNITS];
  uint32_t magic, version, seq, bytes;
  uint32_t audio_format, audio_channels, audio_rate, audio_bits, frmsz_a;
  uint32_t video_fourcc, video_bitrate, video_bitrate_aux;
  uint16_t pic_per_frame, gop_struct, gop_m, gop_n;
  uint32_t idr_interval;
  uint16_t aspect_x, aspect_y;
  uint32_t width, height, disp_width, disp_height;
  uint32_t rate, scale, time_scale;
  uint32_t no_dts_offset, color_space, limit, time_limit_s;
  uint32_t misc_count;
  uint32_t misc_handler[ISOMUX_MISC_MAX], misc_ticks[ISOMUX_MISC_MAX];
  char creation_date[24];
  uint32_t check;   // CRC-32 of every byte before it
};
static_assert(sizeof(isomux_snap_movie_t) <= ISOMUX_SNAP_MOVIE_BYTES);

// The instance snapshot, one copy (at most ISOMUX_SNAP_INST_BYTES). Counts are what the index
// regions hold up to their write positions when the snapshot was taken.
struct isomux_snap_inst_t {
  uint32_t magic, version, seq, bytes;
  uint32_t type;   // flavour
  uint32_t padding, maker_option, maker_ext, maker_size, udta_limit, thumb_size, misc_kind, time_scale;
  uint32_t creation_time;   // seconds since 1904
  uint32_t sps_len, pps_len, sps_pad, pps_pad;
  uint8_t sps[ISOMUX_PS_MAX], pps[ISOMUX_PS_MAX];
  uint32_t region[ISO_REGIONS], wpos[ISO_REGIONS];
  uint32_t video_frames, audio_frames, sync_count;
  uint32_t misc_frames[ISOMUX_MISC_MAX];
  uint32_t alt_delta;
  uint32_t end_pos;     // media data end (file position) when the snapshot was taken
  uint32_t idx_size;    // bytes of the index file in use
  uint32_t first_cts;   // the edit list's media time
  uint32_t start_lo, start_hi, audio_start_lo, audio_start_hi;   // the instance's start times
  uint32_t check;                                                // CRC-32 of every byte before it
};
static_assert(sizeof(isomux_snap_inst_t) <= ISOMUX_SNAP_INST_BYTES);

// ---- the instance ----
// The tables' state at a spill (the start of a group of pictures): what the file holds when its
// media data ends at 'end'. A file whose last writes failed is closed at the last of these that lies
// wholly on the card.
constexpr int ISOMUX_SPILLS_KEPT = 32;
struct isomux_spill_state {
  uint32_t video, audio, sync, last_i;
  uint32_t misc[ISOMUX_MISC_MAX];
  uint32_t wpos[ISO_REGIONS];
  uint64_t end;
};

struct ctx_fmt_isomux_t {
  uint16_t id, in_use;
  uint32_t type;
  const isomux_box_tag* tags;   // the flavour's table (a copy of its enabled bits, see aperture)
  isomux_box_tag own_tags[ISO_TAGS];
  // Settings copied at open.
  uint8_t end_at_gop, padding, maker_option, maker_ext, misc_kind;
  uint32_t maker_size, udta_limit, thumb_size, time_scale;
  uint16_t cut_last_ms;
  // Parameter sets of the stream (from the first IDR frame).
  uint8_t sps[ISOMUX_PS_MAX], pps[ISOMUX_PS_MAX];
  uint32_t sps_len, pps_len, sps_pad, pps_pad;
  uint32_t creation_time, modification_time;   // seconds since 1904
  // Counters: frames written, sync samples (k), entries in memory per table.
  uint32_t video_frames, audio_frames, sync_count;
  uint32_t misc_frames[ISOMUX_MISC_MAX];
  uint32_t mem_v, mem_a, mem_sync, mem_misc[ISOMUX_MISC_MAX];
  uint32_t last_i;   // index of the last IDR or I frame
  // Counts at the end of the last group of gop_m frames that began at an I frame (end-at-last-GOP).
  uint32_t gop_video, gop_audio, gop_sync;
  uint8_t tables_in_index, index_kept_open, alt_delta, limit_hit;
  uint32_t region[ISO_REGIONS], wpos[ISO_REGIONS];
  uint32_t idx_size;
  uint32_t region_end;   // end of the last region
  uint32_t snap_seq;
  uint32_t frame_limit;
  uint32_t reserved_kb;
  // Descriptors the encoders had written over before the muxer took them, counted at open.
  uint32_t overruns_at_open;
  isomux_spill_state spills[ISOMUX_SPILLS_KEPT];   // a ring, the latest at (spill_count - 1)
  uint32_t spill_count;
  uint64_t end_pos;    // media data end
  uint32_t inserted;   // I
  uint32_t moov_size;
  uint32_t first_frame_size;
  uint32_t first_cts;   // the first sample's composition offset: the edit list's media time
  // Sizes filled by the size calculation.
  uint32_t sound_desc_size, audio_stsz_size;
  uint32_t audio_chunk_bytes;   // the sound track's chunk table (stsc) and its stco entries
  // MS-MP4: one coded silent sound frame (without ADTS header) that fills the sound track up to the
  // pictures' end at close.
  uint8_t silent[ISOMUX_SILENT_MAX];
  uint32_t silent_size;
  // Timing.
  double video_ticks, audio_ticks;   // 90 kHz ticks per frame
  int64_t time_origin;
  // Where the file begins on the recording's time line (90 kHz ticks; the record's vdts_off and,
  // with sound, audio_pts_base at open): its pictures' and its sound's first times, written as the
  // edit lists' empty edits. 0 for a file of its own.
  uint64_t start_time, audio_start;
  // Buffers: the in-memory tables and the work buffer for table copies.
  uint8_t* mem;
  uintptr_t mem_raw;
  uint8_t* work;
  uintptr_t work_raw;
  uint32_t work_size;
  uint32_t work_pool;
  uint8_t mem_own;
  // Sample bytes gathered in the work buffer (idle until the close) during one process call.
  uint8_t gather_on;
  uint32_t gather_used;
  int64_t gather_at;   // file position of the first gathered byte
};

// ---- format operations (shared by the front ends) ----
int fmt_isomux_init(uint32_t type);
int fmt_isomux_set(uintptr_t ctx, uint32_t cmd, uintptr_t value);
int fmt_isomux_get(uintptr_t ctx, uint32_t cmd, uintptr_t value);
int fmt_isomux_open(mw_format_ctx_t* ctx, uint32_t type);
// The instance's settings from the shared ones (set commands), as a file of the flavour is opened
// with them; the box tag table of the flavour.
void fmt_isomux_take_settings(ctx_fmt_isomux_t* x, uint32_t type);
// The sound and tracks of the record are ones the flavour writes (the open's check, and the rebuild's
// of a snapshot): 0, or -1 with its message, which names `who` refuses. MS-MP4 sets the AAC frame size.
int fmt_isomux_check_tracks(uint32_t type, mw_movie_info_t* r, const char* who);
// Whether a user-data box of `limit` bytes holds its own header, entries of `used` bytes (headers
// included) and, after them, nothing or a free box of 8 bytes or more.
bool fmt_isomux_udta_fits(uint32_t limit, uint32_t used);
// The bytes every sound frame has where the format fixes them (PCM: a frame's samples; IMA-ADPCM:
// its block), 0 where frames vary (AAC).
uint32_t fmt_isomux_audio_frame_bytes(const mw_movie_info_t* r);
int fmt_isomux_process(mw_format_ctx_t* ctx, uint32_t mode, uintptr_t wanted, uintptr_t);
int fmt_isomux_close(mw_format_ctx_t* ctx, uint32_t type);
int fmt_isomux_estimate_space(const uint32_t* block);

// Process result codes.
enum : int {
  ISOMUX_NOT_READY = -2,
  ISOMUX_SIZE_LIMIT = -3,
  ISOMUX_FRAME_LIMIT = -4,
  ISOMUX_TIME_LIMIT = -5,
  ISOMUX_ALL_ENDED = -6,
};
constexpr uint64_t ISOMUX_END_TIME = ~uint64_t{0};

// The front ends' records (MP4 and MOV are registered at start; 3GP for a caller that registers it).
extern const mw_format_ops_t fmt_3gpmux_rec;

// ---- the layout (close and recovery) ----
// Movie box size for the flavour; fills the computed sizes of the instance's tags.
uint32_t fmt_isomux_calc_moov_size(ctx_fmt_isomux_t* x, mw_movie_info_t* r);
int fmt_isomux_put_header(uint32_t type, fmt_stream_t s, fmt_handle_t h, uint32_t cluster, uint32_t mode);
// Writes the movie box content (header with size field moov_field, every child but the final free).
int fmt_isomux_put_moov(ctx_fmt_isomux_t* x, mw_movie_info_t* r, fmt_stream_t s, fmt_handle_t h, uint32_t moov_field);
uint32_t fmt_isomux_header_size(uint32_t type);
// The clusters to insert in front of the media data so a movie box of moov bytes fits: I in bytes.
uint32_t fmt_isomux_insert_bytes(uint32_t type, uint32_t cluster, uint32_t moov);
// Finishes the layout of a file closed on entry (and on return): inserts what is missing of the I
// bytes after its first cluster, then writes ftyp, the movie box, its closing free box and the mdat
// size. end: the end of the media data as the file lies now; already: bytes a previous, interrupted
// finish inserted (the tables' chunk offsets never include them). The instance's tables, counts and
// parameter sets must be complete (in memory, or in the index file with tables_in_index set).
int fmt_isomux_finish_file(ctx_fmt_isomux_t* x, mw_movie_info_t* r, uint32_t cluster, uint64_t end,
                           uint32_t already = 0);

// ---- snapshots ----
uint32_t fmt_isomux_crc32(const void* p, uint32_t n);
void fmt_isomux_snap_fill(const ctx_fmt_isomux_t* x, const mw_movie_info_t* r, isomux_snap_movie_t* m,
                          isomux_snap_inst_t* i);
// Reads the newest whole snapshot pair of an index stream (positioned reads); -1 when none checks.
int fmt_isomux_snap_read(fmt_stream_t s, fmt_handle_t h, isomux_snap_movie_t* m, isomux_snap_inst_t* i);
// Fills an instance and a movie record from a snapshot pair (streams, buffers and IAV objects are
// the caller's to bind); the counts are those of the regions' write positions.
void fmt_isomux_snap_restore(const isomux_snap_movie_t* m, const isomux_snap_inst_t* i, ctx_fmt_isomux_t* x,
                             mw_movie_info_t* r);

// ---- the index implementation as a stream ----
// A stream over the registered index implementation: set(handle, ISOMUX_IDX_SIZE, bytes) before open
// asks for the size, get(handle, ISOMUX_IDX_SIZE, &granted) after open answers what was granted;
// reads and writes go to any byte position and length (whole sectors underneath). set(handle,
// ISOMUX_IDX_KEEP, 1) on an open stream makes its close keep the store for a later recovery run.
constexpr uint32_t ISOMUX_IDX_SIZE = 1, ISOMUX_IDX_KEEP = 2;
extern const mw_stream_ops_t fmt_isomux_idx_stream;
