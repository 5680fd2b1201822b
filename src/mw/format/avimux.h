// The AVI muxer: OpenDML AVI files of H.264 video, one sound stream and up to two data streams.
//
// The file as closed (default arrangement, the header inserted in front of the media data):
//   "RIFF" size "AVI "  LIST "hdrl"  LIST "INFO"  "JUNK" (thumbnail box, private chunk, zeros)
//   LIST "movi": "ix00", "ix01", one standard index per data stream, then the media chunks as
//   recorded; past the RIFF limit further media chunks go into "RIFF" "AVIX" LIST "movi" parts.
// While recording only the media chunks are written, from the file's first byte; close inserts whole
// clusters in front of them for the header and the standard indexes, so media data is never moved.
// The header-reserved arrangement (insert flag off) writes zeros for the header at open, appends the
// standard indexes and a "JUNK" with the private chunk at close and rewrites the header in place.
//
// The private chunk (numbers big-endian): "QUVO", aspect x and y (u16), pictures per frame, gop M,
// gop N, gop structure (u8), idr interval, scale, rate, video bit rate, its second word, colour
// space (u32), "kfrm", K, K 1-based key-frame numbers, "pts ", one composition offset per video frame
// (90 kHz ticks: presentation less decode time, plus the B-frame delay): 48 + 4K + 4 x frames bytes.
//
// The index file (through the movie record's p_idx): the movie record at 0 (0x600 bytes), the
// instance at 0x600 (0x200 bytes), then the regions, each on a 2 KB boundary and sized at open:
// video index (offset, size pairs, little-endian), audio index, key-frame list and composition
// table (big-endian words), one index per data stream. The in-memory index is written to them in
// whole blocks when a block fills.
#pragma once

#include <cstdint>

#include "fmt.h"
#include "fmt_bytes.h"

constexpr int AVIMUX_INSTANCES = 2;
constexpr int AVIMUX_MISC_MAX = 2;   // the index memory holds two data-stream areas
constexpr int AVIMUX_AVIX_MAX = 16;

// ---- settings (set commands through the format's set operation, first argument 0) ----
enum : uint32_t {
  AVIMUX_SET_CUT_LAST = 0xB300800C,
  AVIMUX_SET_INSERT_HEADER = 0xB3008011,
  AVIMUX_SET_PRIVATE = 0xB3008012,
  AVIMUX_SET_RIFF_LIMIT = 0xB3008013,
  MW_FMT_SET_AVI_INAM = 0xB3008015,
  AVIMUX_SET_NO_INAM = 0xB3008016,
  MW_FMT_SET_AVI_ISFT = 0xB3008017,
  AVIMUX_SET_NO_ISFT = 0xB3008018,
  MW_FMT_SET_AVI_ICMT_ENABLE = 0xB3008019,
  AVIMUX_SET_NO_ICMT = 0xB300801A,
  AVIMUX_SET_THUMB = 0xB300801E,
};
constexpr uint32_t AVI_NAME_BYTES = 14, AVI_SOFTWARE_BYTES = 4, AVI_COMMENT_BYTES = 248;

// ---- index memory and index file ----
enum : int { AVI_R_VIDEO, AVI_R_AUDIO, AVI_R_KEYS, AVI_R_PTS, AVI_R_MISC, AVI_REGIONS = AVI_R_MISC + AVIMUX_MISC_MAX };
constexpr uint32_t AVIMUX_MEM_VIDEO = 0, AVIMUX_MEM_AUDIO = 8192, AVIMUX_MEM_KEYS = 16384, AVIMUX_MEM_PTS = 20480,
                   AVIMUX_MEM_MISC = 24576, AVIMUX_MEM_MISC_BYTES = 4096;
constexpr uint32_t AVIMUX_MEM_BYTES = AVIMUX_MEM_MISC + AVIMUX_MISC_MAX * AVIMUX_MEM_MISC_BYTES;
constexpr uint32_t AVIMUX_BLOCK_ENTRIES = 1024, AVIMUX_MISC_ENTRIES = 512;
constexpr uint32_t AVIMUX_IDX_MOVIE = 0, AVIMUX_IDX_MOVIE_BYTES = 0x600;
constexpr uint32_t AVIMUX_IDX_INST = 0x600, AVIMUX_IDX_INST_BYTES = 0x200;
constexpr uint32_t AVIMUX_IDX_REGIONS = 0x800;

struct avimux_module_t {
  uint8_t initialised, max_instances;
  ID mutex;
  struct avimux_instance_t* instances;
  uint32_t riff_limit_mb;   // all ones: never
  uint8_t insert_header, private_chunk;
  uint8_t name_set, software_set;
  char name[AVI_NAME_BYTES];
  char software[AVI_SOFTWARE_BYTES];
  char* comment;   // a 256-byte block of pool 1, or null
  uintptr_t comment_raw;
  uint32_t thumb_size;
  uint16_t cut_ms;
};
extern avimux_module_t avimux_module;

// One AVIX part: where its "RIFF" lies (as the file lies while recording) and the counts before it.
struct avimux_avix_t {
  uint64_t pos;
  uint32_t video, audio;
};

// The instance, one per open file. Its first bytes (up to AVIMUX_IDX_INST_BYTES) are what the
// index file keeps of it.
struct avimux_instance_t {
  uint8_t index, in_use, in_file, saved;
  uint8_t insert, priv, name_set, software_set;
  int32_t key_count, keys_mem;
  uint32_t mem_v, mem_a, mem_misc[AVIMUX_MISC_MAX];
  uint32_t video_frames, audio_frames, misc_frames[AVIMUX_MISC_MAX];
  uint32_t misc_code[AVIMUX_MISC_MAX];
  uint32_t junk_len, priv_len, header_size;
  uint32_t region[AVI_REGIONS], wpos[AVI_REGIONS];
  uint32_t region_end, idx_size;
  uint32_t riff_limit_mb;
  uint16_t cut_ms;
  uint32_t thumb_size;
  uint32_t info_len;
  uint32_t frame_limit, reserved_kb;
  uint32_t max_video, max_audio, max_misc[AVIMUX_MISC_MAX];
  uint64_t riff_start;   // where the current RIFF began
  uint32_t avix_count;
  avimux_avix_t avix[AVIMUX_AVIX_MAX];
  uint64_t ix_pos[2 + AVIMUX_MISC_MAX];   // standard index chunks: video, audio, data streams
  uint64_t end_pos;                       // end of the media data
  double f, a;                            // 90 kHz ticks per video and per audio frame
  int64_t first_pts;
  uint32_t vtime_offset;
  // Not kept in the index file.
  uint8_t* mem;
  uintptr_t mem_raw;
  uint8_t mem_own;
  // Where the file begins on the recording's time line (90 kHz ticks; the record's vdts_off and,
  // with sound, audio_pts_base at open, which the saved record keeps): the streams' start in their
  // headers. 0 for a file of its own.
  uint64_t start_v, start_a;
  uint32_t synced[AVI_REGIONS];   // bytes of each memory block already in the index file
  uint8_t* work;                  // output gathering and index copies
  uintptr_t work_raw;
  uint32_t work_size, work_pool;
  uint8_t gather_on;
  uint32_t gather_used;
  uint8_t limit_ended;   // a limit ended the file in front of an IDR frame (a split)
  // The editor's outputs: their chunks are another file's and stay as they are (a failed edit puts
  // them back); the bytes of the first cluster in front of the first chunk (a file split off
  // another at a chunk keeps its cluster whole), and the clusters the close inserted.
  uint8_t edit;
  uint32_t lead, inserted_clusters;
  int64_t gather_at;
  char name[AVI_NAME_BYTES];
  char software[AVI_SOFTWARE_BYTES];
  char comment[AVI_COMMENT_BYTES];
};

// Process result codes.
enum : int {
  AVIMUX_NOT_READY = -2,
  AVIMUX_SIZE_LIMIT = -3,
  AVIMUX_FRAME_LIMIT = -4,
  AVIMUX_TIME_LIMIT = -5,
  AVIMUX_ALL_ENDED = -6,
};
constexpr uint64_t AVIMUX_END_TIME = ~uint64_t{0};

// ---- the layout (close, editor, recovery) ----
// A buffered writer over a stream: bytes gathered in buf and written in large pieces.
struct avi_wr {
  fmt_stream_t s;
  fmt_handle_t h;
  uint8_t* buf;
  uint32_t cap, used;
  int err;
};
void avi_put(avi_wr* w, const void* p, uint32_t n);
void avi_le16(avi_wr* w, uint32_t v);
void avi_le32(avi_wr* w, uint32_t v);
void avi_be32(avi_wr* w, uint32_t v);
void avi_cc(avi_wr* w, const char* four);
void avi_zeros(avi_wr* w, uint32_t n);
int avi_flush(avi_wr* w);

// The INFO list's length with its list header, from the texts the instance carries.
uint32_t fmt_avimux_info_len(const avimux_instance_t* x);
// Header bytes from "RIFF" to the "movi" code without the header JUNK (H).
uint32_t fmt_avimux_header_bytes(const mw_movie_info_t* r, uint32_t info_len);
uint32_t fmt_avimux_priv_len(const mw_movie_info_t* r, const avimux_instance_t* x);
// Writes the header from "RIFF" to the "movi" code at the writer's position (0).
int fmt_avimux_write_header(mw_movie_info_t* r, avimux_instance_t* x, avi_wr* w, uint32_t riff_size,
                            uint32_t movi_size);
// The standard index chunks in order, at the writer's position.
int fmt_avimux_put_indexes(mw_movie_info_t* r, avimux_instance_t* x, avi_wr* w, uint32_t add);
// A table's k-th 32-bit word (entries of the region's kind), from the index file or from memory.
int fmt_avimux_table_word(mw_movie_info_t* r, avimux_instance_t* x, int region, uint32_t k, uint32_t* out);
uint32_t fmt_avimux_mem_offset(int region);
// The private chunk from "QUVO" to the end of the composition table.
int fmt_avimux_priv_data(mw_movie_info_t* r, avimux_instance_t* x, avi_wr* w);

// The INFO list's creation date and time ("%.4d-%.2d-%.2d", "%.2d:%.2d:%.2d") from the clock.
void fmt_avimux_stamp_now(mw_movie_info_t* r);

// Closing steps once the counts are final (the close after its cut, the recovery after its walk):
// the sound frame that outlasts the pictures goes, what the indexes no longer name becomes JUNK, and
// the header and standard indexes are written for the arrangement in force. end: the media data's
// end as the index's positions give it; inserted: the clusters already in front of the media data
// (0, or the whole header's clusters left by an earlier run). With x->lead bytes in front of the
// first chunk (the index's positions count from that chunk), the header area ends exactly at it and
// covers them. *sink_open tells whether the output stream is still open afterwards. 0 or -1.
int fmt_avimux_finish(avimux_instance_t* x, mw_movie_info_t* r, uint64_t end, uint64_t inserted, bool* sink_open);

// Rebuilds a recording that was cut off, from the instance and movie record read back from its
// index file (the record's output stream, index stream and name bound to the file and its index).
// 0 when the file was rebuilt (the index is then closed); AVIMUX_RECOVER_REFUSED when the recording
// cannot be rebuilt (the file was not changed); AVIMUX_RECOVER_UNFINISHED when a step after the
// first change failed (the caller keeps the index, so a later run can finish the file).
int fmt_avimux_recover(avimux_instance_t* x, mw_movie_info_t* r);
constexpr int AVIMUX_RECOVER_REFUSED = -1, AVIMUX_RECOVER_UNFINISHED = -2;
