// The DSP model's H.264 encoder: per encode stream one libx264 encoder, fed one picture per DSP
// frame from the picture path, its access units written into the stream's rings.
//
// Same output on every run and host, on any number of host threads: no lookahead, no scene cut, fixed
// parameters, each picture's quantiser from the model's own rate control (dsp_h264_rate.h); each
// picture's type is forced from the GOP the set-up and encode commands give:
//   G = N x idr_interval pictures from IDR to IDR (N when idr_interval is 0), in display order;
//   picture n of the stream (from 0): IDR when n % G == 0, else I when n % N == 0, else P when
//   n % M == 0, else B; a B that would end the group before an IDR is coded P (an IDR has no leading
//   pictures in H.264, so nothing after it may be shown before it);
//   firstGOPstartB set: the stream starts as though M - 1 B pictures had come before its first IDR,
//   which the encoder leaves out (nothing before the IDR to predict them from), so the first group is
//   G - (M - 1) pictures long: n counts from M - 1 after the first picture.
// A picture of up to 21 macroblock rows in one slice, a larger one in slices of 11 rows or more, at
// most four (each coded on a thread of its own: 720 and 1080 lines make four); an access unit delimiter before each
// picture, SPS and PPS before every IDR, filler data at the end of a constant-rate picture that needs fewer bits than
// the rate. The encoding runs on a host worker thread one picture behind: a picture's units reach the rings at the next
// frame (or at the stop), decided by simulated frames alone.
#pragma once

#include <cstdint>

#include "dsp_model.h"

// The GOP of a stream as the commands give it.
struct dsp_gop {
  uint32_t M = 1, N = 1, idr_interval = 0;
  bool first_gop_start_b = false;
};
// The picture type (1 IDR, 2 I, 3 P, 4 B, as in descriptor word 3) of display picture n.
uint32_t dsp_gop_type(const dsp_gop& g, uint64_t n);

// Opens the encoders of the streams whose encode command has been taken (stream 0, and stream 1 when
// its set-up and the second-stream size arrived). False when the commands give no usable size.
bool dsp_h264_start(dsp_model_ctx* c);
bool dsp_h264_running();
// One DSP frame: the input's picture through every open stream's encoder; the access units that
// come out go into the rings and raise h264_total. 'packed_time': the picture's time stamp is one
// frame period after the stream's previous picture (interval capture) instead of the frame's own.
void dsp_h264_frame(dsp_model_ctx* c, bool packed_time = false);
// A frame that takes no picture: what the encoder made of the previous one goes into the rings.
void dsp_h264_collect(dsp_model_ctx* c);
// The real-time bit-rate scale (256 the commanded rate; 0 taken as 256): the main stream codes from
// its next IDR at the set-up's rate x scale / 256 (a new encoder opened at that picture, the pictures
// before it out first), or from its first picture when it has not started. Kept across encodings.
constexpr uint32_t DSP_RATE_SCALE_ONE = 256;
void dsp_h264_set_rate_scale(uint32_t scale);
// Encode stop: the pictures still inside the encoders come out, then the encoders close.
void dsp_h264_stop(dsp_model_ctx* c);
// Drops the encoders without output (reset, a new board).
void dsp_h264_reset();
// Bench interface: off, each picture is encoded within its frame on the board's thread and its units
// go into the rings at once, one frame earlier than with the worker (the same bytes).
void dsp_h264_set_pipelined(bool on);

// Test and bench interface: the settings of the main stream's encoder as opened.
struct dsp_h264_info {
  uint32_t width, height, fps_num, fps_den, bitrate_kbps, rc;   // rc: 0 constant, 1 variable
  dsp_gop gop;
  uint64_t pictures_in, units_out;
};
dsp_h264_info dsp_h264_get_info(int stream);
