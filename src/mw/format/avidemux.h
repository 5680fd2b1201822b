// The AVI demuxer: reads the AVI files the camera's AVI muxer writes (avimux.h gives the layout) for
// the players and the editor. The header is walked once per file into a per-file context (64 kept,
// reused in turn); the standard indexes are then read in windows of 8192 video frames, with the
// sound and data chunks that play during them, through a second stream on the same file.
//
// The window memory, one block of the IAV memory (native-endian words): audio sizes and positions
// (A each), 8192 video words (frame type in bits 29-31, reference level in bits 26-27, size in bits
// 0-25), 8192 video positions, the key-frame list (big-endian, as in the file; room for the count
// rounded up to 1024 and one more block), 8192 presentation times (64-bit; the raw index entries
// and the composition entries are read through this area too), then per data stream its sizes and
// positions.
#pragma once

#include <cstdint>

#include "fmt.h"
#include "fmt_bytes.h"
#include "fmt_timing.h"

constexpr uint32_t AVIDEMUX_WIN = 8192;
constexpr uint32_t AVIDEMUX_CONTEXTS = 64;
enum : uint32_t { AVI_FRM_IDR = FMT_FRM_IDR, AVI_FRM_I = FMT_FRM_I, AVI_FRM_P = FMT_FRM_P, AVI_FRM_B = FMT_FRM_B };

struct avidemux_file_ctx {
  uint8_t slot, valid, priv_seen;
  char16_t url[FMT_URL_UNITS];
  uint32_t file_size;
  int32_t key_count;
  uint32_t audio_ix, video_ix, keys_pos, cts_pos, misc_ix[2];
  uint32_t first_size, first_pos;
  uint32_t last_key;
  int32_t cts_base;
  int32_t key_idx;
  uint32_t off_a, off_v, off_m[2];
  int32_t gop_pos, b_run;
  uint32_t riff_size, total_frames, info_size;
  uint8_t inam, isft;
  uint32_t video_hint, audio_hint;
  char inam_text[14], isft_text[6];
  // Window sizes and the block.
  uint32_t audio_win, misc_win[2], key_room;
  uintptr_t mem_raw;
};

// The per-file context a format context opened by this demuxer holds.
avidemux_file_ctx* fmt_avidemux_ctx(mw_format_ctx_t* ctx);

// 0 for a valid file, -1 otherwise (the record's valid and error tell why).
int fmt_avidemux_parse(avidemux_file_ctx* c, mw_movie_info_t* r, fmt_stream_t s, fmt_handle_t h);

// ---- index windows (avidemux_win.cpp) ----
uint32_t fmt_avidemux_win_size();
uint32_t fmt_avidemux_audio_win_entries(const mw_movie_info_t* r);
uint32_t fmt_avidemux_misc_win_entries(const mw_movie_info_t* r, int i);
int fmt_avidemux_init_mem(avidemux_file_ctx* c, mw_movie_info_t* r, int dir);
void fmt_avidemux_release_mem(avidemux_file_ctx* c, mw_movie_info_t* r);
int fmt_avidemux_load_v(avidemux_file_ctx* c, mw_movie_info_t* r, int read_keys);
int fmt_avidemux_bw_load_v(avidemux_file_ctx* c, mw_movie_info_t* r);
int fmt_avidemux_match_k_v(avidemux_file_ctx* c, mw_movie_info_t* r, int read_keys);
void fmt_avidemux_get_key_range(const avidemux_file_ctx* c, const mw_movie_info_t* r, int32_t k, uint32_t* s,
                                uint32_t* e);
// Window entries of frame (chunk, sample) n, which must lie in its window.
uint32_t avi_vword(const avidemux_file_ctx* c, const mw_movie_info_t* r, uint32_t n);
uint32_t avi_vpos(const avidemux_file_ctx* c, const mw_movie_info_t* r, uint32_t n);
uint64_t avi_vpts(const avidemux_file_ctx* c, const mw_movie_info_t* r, uint32_t n);
uint32_t avi_asize(const avidemux_file_ctx* c, const mw_movie_info_t* r, uint32_t n);
uint32_t avi_apos(const avidemux_file_ctx* c, const mw_movie_info_t* r, uint32_t n);
uint32_t avi_msize(const avidemux_file_ctx* c, const mw_movie_info_t* r, int i, uint32_t n);
uint32_t avi_mpos(const avidemux_file_ctx* c, const mw_movie_info_t* r, int i, uint32_t n);
bool avi_v_in_window(const avidemux_file_ctx* c, const mw_movie_info_t* r);
bool avi_a_in_window(const avidemux_file_ctx* c, const mw_movie_info_t* r);
bool avi_m_in_window(const avidemux_file_ctx* c, const mw_movie_info_t* r, int i);
inline uint32_t avi_frame_type(uint32_t word) { return word >> 29; }
inline uint32_t avi_frame_level(uint32_t word) { return (word >> 26) & 3; }
inline uint32_t avi_frame_size(uint32_t word) { return word & 0x3FFFFFF; }

// ---- feeding (avidemux_feed.cpp) ----
int fmt_avidemux_forward(avidemux_file_ctx* c, mw_movie_info_t* r, uint32_t count, int mode, uint32_t speed);
// Fast forward over IDR frames (speed at least N x idr_interval): every speed / (N x idr_interval)-th.
int fmt_avidemux_forward_idr(avidemux_file_ctx* c, mw_movie_info_t* r, uint32_t count, uint32_t speed);
// Backward play at speed N and above: every I and IDR frame at N, every gap-th IDR frame above it,
// newest first, each behind an end of sequence; the stream ends at frame 0.
int fmt_avidemux_backward_key(avidemux_file_ctx* c, mw_movie_info_t* r, uint32_t count, uint32_t speed);
// Backward play below speed N: forward pieces from an I or IDR frame on, each closed by an end of
// sequence and followed by a jump back; the stream ends at the file's first group.
int fmt_avidemux_backward(avidemux_file_ctx* c, mw_movie_info_t* r, uint32_t count, uint32_t speed);
// Sound from time T on after a pause or a seek: at least 50 chunks (fewer only at the file's end).
int fmt_avidemux_resume_a(avidemux_file_ctx* c, mw_movie_info_t* r, uint64_t T);

// ---- positioning (avidemux_seek.cpp) ----
// The play position at time T (90 kHz): the first frame of its group whose presentation time lies
// within half a frame of T (the file's last frame when none does); sound and data follow it.
int fmt_avidemux_time_search(avidemux_file_ctx* c, mw_movie_info_t* r, uint64_t T, int dir);
// vno back to the previous IDR frame (kind 1) or I or IDR frame (kind 2); kind 0 only steps over a
// trailing I frame.
int fmt_avidemux_prev_frame(avidemux_file_ctx* c, mw_movie_info_t* r, int kind);
// The thumbnail frame at T into the video ring (T 0: the file's first frame, with no index memory).
int fmt_avidemux_thumb(avidemux_file_ctx* c, mw_movie_info_t* r, uint64_t T);

extern const mw_format_ops_t fmt_avidemux_rec;
