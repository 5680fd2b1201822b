// What several muxers and demuxers share: the muxers' time-stamp arithmetic (the encoder's 30-bit
// stamps made 64-bit track times, the B-frame decode delay, the video time at a frame), the GOP
// level table, the AAC configuration words, the demuxers' feeding of a thumbnail, a data-track
// sample or audio frames into the decoder's IAV objects, block reads of an index stream, the zero
// padding of a bit-stream ring and the positional writer of a muxer's index file.
#pragma once

#include <cstdint>

#include "fmt.h"
#include "fmt_bytes.h"

uint32_t fmt_aac_freq_index(uint32_t rate);   // 0xFF for a rate without an index
uint32_t fmt_aac_config(uint32_t rate, uint32_t channels);
uint32_t fmt_aac_adts_word(uint32_t rate);

// n = 0 builds the shared table from the record's GOP and answers its level count; n > 0 answers
// the level of frame n.
uint32_t fmt_gop_level_table(const mw_movie_info_t* r, uint32_t n);
int64_t fmt_mux_calc_pts(mw_movie_info_t* r, uint32_t t);
uint64_t fmt_mux_calc_video_time(const mw_movie_info_t* r);
int fmt_mux_reset_timing(mw_movie_info_t* r);

// Zeros at the ring's write pointer up to the next multiple of align (a power of two), committed.
int fmt_bits_pad_align(int32_t obj, uint32_t align);

// A time or count worked out in double precision from a file's values, held to the range of its
// integer (a file's words can ask for more than any integer holds).
inline uint64_t fmt_sat_u64(double v) { return v <= 0 ? 0 : v >= 1.8e19 ? ~uint64_t{0} : static_cast<uint64_t>(v); }
inline uint32_t fmt_sat_u32(double v) {
  return v <= 0 ? 0 : v >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}
// The frames a trick speed n steps back to: 2 every frame (n up to N), 1 IDR frames only (n at least
// N x idr_interval), 0 I and IDR frames between.
inline int fmt_trick_frame_kind(uint32_t n, uint32_t gop_n, uint32_t idr_interval) {
  return n == 1 || n <= gop_n ? 2 : n >= gop_n * idr_interval ? 1 : 0;
}

int fmt_demux_feed_thumb(mw_movie_info_t* r, fmt_stream_t s, fmt_handle_t h);
int fmt_idx_seek_read(fmt_stream_t s, fmt_handle_t h, uint32_t pos, uint32_t size, void* buf);
void fmt_demux_commit_desc(int32_t obj, const uint32_t d[4]);
int feed_misc(mw_movie_info_t* r, fmt_stream_t s, fmt_handle_t h, uint32_t size, uint32_t i, uint32_t desc[4]);
uint32_t fmt_auddemux_forward(mw_sound_info_t* a, fmt_stream_t s, fmt_handle_t h, uint32_t n);
void fmt_auddemux_feed_end(mw_sound_info_t* a, fmt_stream_t s, fmt_handle_t h);
void fmt_auddemux_feed_frame(mw_sound_info_t* a, fmt_stream_t s, fmt_handle_t h, bool end);

// Opens a muxer's index file (the movie record's p_idx) for a recording of r->url, asking for want
// bytes (the index stream's size setting, id 1): named as the media-file manager names a movie's
// temporary index, which is what the recovery looks for after a power loss. granted: the size the
// store gave (want when it cannot say). 0, or -1 (no index stream, or the open failed).
int fmt_idxfile_open(mw_movie_info_t* r, uint32_t want, uint32_t* granted);

// Writes size bytes at a byte position of an index stream that reads and writes whole 512-byte
// sectors: the sector holding an unaligned start is read, changed and written back.
int fmt_idxfile_write(uint32_t pos, uint32_t size, const void* data, fmt_handle_t h, fmt_stream_t s);
