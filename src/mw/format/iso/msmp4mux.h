// The MS-MP4 flavour of the ISO muxer (type ISOMUX_MSMP4): its record, for a caller that registers
// it (the middleware registers only MOV and MP4 at start), and the boxes the core's writers ask for
// when an instance is of this flavour.
//
// The file: `ftyp` (28 bytes, major brand "MSNV"), the profile box `uuid` "PROF" (148 bytes with
// sound, 104 without), then as in the other flavours: a `free` box up to C - 4 while recording, the
// movie box after closing (without user data; each track ends with a `uuid` "USMT" metadata box),
// the `mdat` size word at C + I - 4 and the samples from C + I + 4.
#pragma once

#include "isomux.h"

extern const mw_format_ops_t fmt_msmp4mux_rec;

constexpr uint32_t FMT_MSMP4_USMT_BYTES = 52, FMT_MSMP4_AUDIO_STSD_BYTES = 91;
constexpr uint32_t FMT_MSMP4_HDLR_BYTES = 52;     // the handler names are 20-byte strings
constexpr uint32_t FMT_MSMP4_LANGUAGE = 0x55C4;   // "und", packed

// What the flavour cannot record (sound other than AAC, extra tracks, chunk tables over their 9 KB
// block): -1 with its message, naming `who` refuses. Sets the sound's 1024 samples a frame.
int fmt_msmp4mux_check(mw_movie_info_t* r, const char* who);
// ftyp and the profile box, and in mode 0 (at open) the free box and the mdat header after them.
int fmt_msmp4mux_put_header(const mw_movie_info_t* r, fmt_stream_t s, fmt_handle_t h, uint32_t cluster, uint32_t mode);
uint32_t fmt_msmp4mux_header_size(const mw_movie_info_t* r);
int fmt_msmp4mux_put_uuid_USMT(fmt_stream_t s, fmt_handle_t h);
int fmt_msmp4mux_put_audio_stsd(const mw_movie_info_t* r, fmt_stream_t s, fmt_handle_t h);
// Samples of one track that lie one after the other in the file form a chunk. The size of that
// track's chunk table (16 + 12 x its entries, one entry per run of chunks of equal sample count),
// and its number of chunks; -1 when the index cannot be read.
int64_t fmt_msmp4mux_calc_stsc_size(ctx_fmt_isomux_t* x, mw_movie_info_t* r, bool video, uint32_t* chunks);
