// The DSP model's rate control: the quantiser of each picture, chosen from the bits the stream's
// pictures before it took, and the filler data that keeps a constant rate constant.
//
// The encoder codes every picture at the quantiser given here (forced on x264 for each picture), so
// what a picture costs depends on the stream alone: never on how far another thread has got with
// another part of the picture, which is what x264's own rate control reads when its threads share a
// buffer. That is what lets the encoder's threads give the same bits on every host.
//
// The model is the decoder's coded picture buffer, counted in bits x fps_num so that a frame period's
// input (rate x fps_den) is exact: it starts 90% full, each picture takes its bits out, each frame
// period puts the rate's share in.
//   constant rate: the buffer is half a second at the commanded rate; what would overfill it goes into
//     the picture as filler data, so that the stream spends exactly the rate;
//   variable rate: the pictures aim at the commanded average over the stream, with a ceiling above it
//     a buffer of one second at the ceiling that no picture may empty; a scene that needs fewer bits
//     than the average at the finest quantiser simply costs less.
// A picture's size is predicted from the last picture of its kind (I, P, B): its bits per unit of
// activity (how much the picture differs from itself one sample over, or from the picture before it:
// dsp_rate_activity) at its quantiser, the bits halving for every 6 steps of quantiser, times the new
// picture's activity, so that a cut from a still scene to a busy one is seen before it is coded. The
// group's pictures are planned together (I three steps finer than P, B two steps coarser) so that the
// group spends the budget (all at the finest quantiser where the budget allows), and a picture that might take more
// than half the buffer is coded coarser.
#pragma once

#include <cstdint>

#include "dsp_h264.h"

constexpr int DSP_RATE_QP_MIN = 0, DSP_RATE_QP_MAX = 51;

struct dsp_rate {
  bool constant = true;
  int64_t fps_num = 30000, fps_den = 1001;
  int64_t input = 0;      // bits x fps_num put in per frame period: rate x fps_den
  int64_t aim = 0;        // bits x fps_num a picture may take on average: average x fps_den
  int64_t size = 0;       // the buffer in bits x fps_num; 0: no buffer (variable rate without ceiling)
  int64_t fullness = 0;   // bits x fps_num in the buffer before the next picture is taken out
  int64_t behind = 0;     // variable rate: bits x fps_num the stream has spent below its average
  uint32_t pixels = 0;
  dsp_gop gop;
  double complexity[3] = {0, 0, 0};   // bits x quantiser step / activity of the last picture of each kind; 0 unknown
  int qp_p = 26;       // the group's P quantiser, from which I and B are offset (down to QP_MIN - the B offset)
  bool first = true;   // no picture planned yet: the P quantiser starts where the plan says
};

// bitrate, ceiling in bits per second (ceiling at or below bitrate: none).
void dsp_rate_open(dsp_rate* r, bool constant, uint32_t bitrate, uint32_t ceiling, uint32_t fps_num, uint32_t fps_den,
                   uint32_t pixels, const dsp_gop& gop);
// A picture's activity: the mean difference of a luma sample (16ths) from its neighbours to the right
// and below (intra, for I pictures) or from the same sample of 'before' (P and B), over every fourth
// line, plus one; the same for every host.
struct dsp_activity {
  uint32_t intra, inter;
};
dsp_activity dsp_rate_activity(const uint8_t* y, const uint8_t* before, uint32_t w, uint32_t h);
// The quantiser of the next picture of this type (1 IDR, 2 I, 3 P, 4 B).
int dsp_rate_qp(dsp_rate* r, uint32_t type, const dsp_activity& a);
// A picture came out of the encoder at 'qp' with 'bytes': the model goes on; the result is the bytes of
// filler data to put after it in its access unit (0, or at least DSP_FILLER_MIN).
uint32_t dsp_rate_coded(dsp_rate* r, uint32_t type, int qp, const dsp_activity& a, uint32_t bytes);

// A filler data unit: start code, unit header, 0xFF bytes, the stop bit.
constexpr uint32_t DSP_FILLER_MIN = 6;
void dsp_rate_put_filler(uint8_t* to, uint32_t bytes);
