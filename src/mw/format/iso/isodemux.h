// The ISO base-media demuxer: reads MP4 and MOV files as the camera's muxer writes them (one H.264
// track, at most one sound track, at most two text or data tracks, the maker box that tells the GOP
// structure) for the players and the movie editor. The movie box is walked once per file into a
// per-file context; the sample tables are then read in windows of 8192 video samples, with the sound
// and data samples that play during them, through a second stream on the same file.
//
// The window memory, one block of the IAV memory (entries native-endian, read from the file's
// big-endian tables): audio sizes and offsets (A each), 8192 video words (frame type in bits 29-31,
// reference level in bits 26-27, size in bits 0-25), 8192 video offsets, the whole key table (room
// for K rounded up to 1024 and one more block), 8192 presentation times (64-bit), then per data
// track its sizes and offsets.
#pragma once

#include <cstdint>

#include "src/mw/format/fmt.h"
#include "src/mw/format/fmt_bytes.h"
#include "src/mw/format/fmt_timing.h"

// A GOP structure the application registers for files without the maker box.
struct iso_udta_info_t {
  uint16_t width, height;   // 0xFFFF x 0xFFFF: any size
  uint32_t sample_delta, time_scale;
  uint16_t gop_m, gop_n, gop_struct, idr_interval;
};

enum : uint32_t {
  MW_FMT_SET_ISO_UDTA_INFO_PARAM = 0xB3008009,
  MW_FMT_SET_ISO_UDTA_BOX = 0xB300800B,
  MW_FMT_SET_ISO_WIDE_1440 = 0xB3008010,
  MW_FMT_SET_ISO_THUMB_MODE = 0xB3008014,
};

// Frame types of the video words.
enum : uint32_t { ISO_FRM_IDR = FMT_FRM_IDR, ISO_FRM_I = FMT_FRM_I, ISO_FRM_P = FMT_FRM_P, ISO_FRM_B = FMT_FRM_B };
constexpr uint32_t ISODEMUX_WIN = 8192;
constexpr uint32_t ISODEMUX_SPS_ROOM = 64, ISODEMUX_PPS_ROOM = 36;

struct isodemux_misc_tab {
  uint32_t stsz_pos, stco_pos, last_offset, last_size;
  uint32_t entry_type;
};

struct isodemux_file_ctx {
  uint32_t slot;
  char16_t url[FMT_URL_UNITS];
  uint32_t file_size, parsed;
  uint16_t samples_per_chunk;   // video, second 'stsc' entry
  uint8_t msmp4_marker, msmp4_value, sdtp;
  uint32_t sps_len;
  uint8_t sps[ISODEMUX_SPS_ROOM];
  uint32_t pps_len;
  uint8_t pps[ISODEMUX_PPS_ROOM];
  uint32_t creation_time, modification_time;
  uint32_t audio_stco_count, audio_stsc_count;
  uint32_t key_count;
  uint32_t stsz_v, stco_v, stss_v, ctts_v, stsc_v;
  uint32_t stsz_v_size, stco_v_size, stss_v_size, ctts_v_size, stsc_v_size;   // box sizes
  uint32_t stco_v_count, ctts_v_count, stsc_v_count;
  int32_t comp_ref;
  uint32_t stsz_a, stco_a, stsc_a;
  uint32_t stsz_a_count;
  uint32_t audio_bytes_per_frame;   // PCM and IMA ADPCM: bytes of one fed frame
  isodemux_misc_tab misc[2];
  uint32_t inf_pos, inf_size, udta_size;
  uint8_t maker_major, maker_minor;
  uint8_t maker;                       // the file has the maker box (its GOP and display aspect come from it)
  uint32_t first_size, first_offset;   // the first video sample
  // Window state.
  uint32_t off_v, off_a, off_m[2];
  uint32_t key_idx;
  uint32_t since_key;
  uint32_t b_run;
  uint32_t audio_win;   // A, entries
  uint32_t misc_win[2];
  uint32_t key_room;
  uintptr_t mem_raw;
  // The ctts bookmark of the last window (entry, first sample of the entry), run-length files.
  uint32_t ctts_mark_entry, ctts_mark_sample;
};

// The per-file context of a format context opened by this demuxer.
isodemux_file_ctx* fmt_isodemux_ctx(mw_format_ctx_t* ctx);

// 0 for a valid file, -1 otherwise (the record's valid and error tell why).
int fmt_isodemux_parse(isodemux_file_ctx* c, mw_movie_info_t* r, fmt_stream_t s, fmt_handle_t h);

// Windows (the index memory and p_idx are taken by init_mem, given back by release_mem).
int init_mem(isodemux_file_ctx* c, mw_movie_info_t* r, int dir);
void fmt_isodemux_release_mem(isodemux_file_ctx* c, mw_movie_info_t* r);
int fmt_isodemux_fw_load_v(isodemux_file_ctx* c, mw_movie_info_t* r, fmt_stream_t s, fmt_handle_t h, int read_keys);
int bw_load_v(isodemux_file_ctx* c, mw_movie_info_t* r, fmt_stream_t s, fmt_handle_t h, int read_keys);
int fmt_isodemux_load_a(isodemux_file_ctx* c, mw_movie_info_t* r, fmt_stream_t s, fmt_handle_t h);
void fmt_isodemux_match_k_v(isodemux_file_ctx* c, mw_movie_info_t* r, fmt_stream_t s, fmt_handle_t h, int read_keys);
void fmt_isodemux_get_key_range(const isodemux_file_ctx* c, const mw_movie_info_t* r, uint32_t* prev, uint32_t* next,
                                uint32_t k);
int fmt_isodemux_v_in_window(const isodemux_file_ctx* c, const mw_movie_info_t* r);
int fmt_isodemux_a_in_window(const isodemux_file_ctx* c, const mw_movie_info_t* r);
uint32_t fmt_isodemux_audio_win_entries(const mw_movie_info_t* r);

// Window entries of sample n (which must lie in its window).
uint32_t iso_vword(const isodemux_file_ctx* c, const mw_movie_info_t* r, uint32_t n);
uint32_t iso_voff(const isodemux_file_ctx* c, const mw_movie_info_t* r, uint32_t n);
uint64_t iso_vpts(const isodemux_file_ctx* c, const mw_movie_info_t* r, uint32_t n);
uint32_t iso_asize(const isodemux_file_ctx* c, const mw_movie_info_t* r, uint32_t n);
uint32_t iso_aoff(const isodemux_file_ctx* c, const mw_movie_info_t* r, uint32_t n);
uint32_t iso_key(const isodemux_file_ctx* c, const mw_movie_info_t* r, uint32_t k);   // 1-based sample
uint32_t iso_msize(const isodemux_file_ctx* c, const mw_movie_info_t* r, int i, uint32_t n);
uint32_t iso_moff(const isodemux_file_ctx* c, const mw_movie_info_t* r, int i, uint32_t n);
int iso_m_in_window(const isodemux_file_ctx* c, const mw_movie_info_t* r, int i);
// The composition offsets of samples first .. first + n - 1 as the file stores them (through p_idx).
int fmt_isodemux_read_ctts(isodemux_file_ctx* c, mw_movie_info_t* r, uint32_t first, uint32_t n, int32_t* out);
// The composition reference of a video track whose first composition offset is first_ctts (with the
// record's GOP M and rates): false when it does not fit in 32 bits, and the track is not read.
bool fmt_isodemux_comp_ref(const mw_movie_info_t* r, bool no_dts_offset, uint32_t first_ctts, int32_t* out);

// Feeding (the player's process modes).
int fmt_isodemux_forward(isodemux_file_ctx* c, mw_movie_info_t* r, uint32_t count, int mode, uint32_t speed);
int fmt_isodemux_forward_idr(isodemux_file_ctx* c, mw_movie_info_t* r, uint32_t count, uint32_t speed);
int fmt_isodemux_feed_eos(isodemux_file_ctx* c, mw_movie_info_t* r);
int fmt_isodemux_backward(isodemux_file_ctx* c, mw_movie_info_t* r, uint32_t count, uint32_t speed);
int bw_i_idr(isodemux_file_ctx* c, mw_movie_info_t* r, uint32_t count, uint32_t speed);
int fmt_isodemux_backward_idr(isodemux_file_ctx* c, mw_movie_info_t* r, uint32_t count, uint32_t speed);
int time_search(isodemux_file_ctx* c, mw_movie_info_t* r, uint64_t t, int dir);
int point_to_prev_frm_typ(isodemux_file_ctx* c, mw_movie_info_t* r, int kind);
int fmt_isodemux_resume_a(isodemux_file_ctx* c, mw_movie_info_t* r, uint64_t t);
int fmt_isodemux_idr_thumb(isodemux_file_ctx* c, mw_movie_info_t* r, uint64_t t, int mode);
// The module's flags the feeding reads and sets.
uint8_t* fmt_isodemux_audio_end_flag();
inline uint32_t iso_frame_type(uint32_t word) { return word >> 29; }
inline uint32_t iso_frame_level(uint32_t word) { return (word >> 26) & 3; }
inline uint32_t iso_frame_size(uint32_t word) { return word & 0x3FFFFFF; }

extern const mw_format_ops_t fmt_isodemux_rec;
