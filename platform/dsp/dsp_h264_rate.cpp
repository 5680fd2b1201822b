#include "dsp_h264_rate.h"

#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

enum { KIND_I, KIND_P, KIND_B };
int kind_of(uint32_t type) { return type <= 2 ? KIND_I : type == 3 ? KIND_P : KIND_B; }

// The group's plan: I pictures this much finer than P, B this much coarser.
constexpr int I_OFFSET = -3, B_OFFSET = 2;
// How far the group's P quantiser moves from one picture to the next (6 steps: twice or half the bits).
constexpr int QP_STEP_DOWN = 6, QP_STEP_UP = 6;
// A first I picture is planned at this many bits per pixel and unit of activity at quantiser 26; a P
// at the I's, a B at half the P's, until one of its kind has been coded.
constexpr double PRIOR_BITS_PER_PIXEL = 0.1;
constexpr int PRIOR_QP = 26;
// The buffer's start and the level the constant rate steers it to; a picture is planned to take at
// most SAFE of what the buffer holds (a prediction may be off by half).
constexpr double FIRST_FULLNESS = 0.9, LEVEL = 0.75, SAFE = 0.5;
constexpr uint32_t ACTIVITY_ONE = 16, ACTIVITY_ROW_STEP = 4;

int clamp_qp(int qp) { return qp < DSP_RATE_QP_MIN ? DSP_RATE_QP_MIN : qp > DSP_RATE_QP_MAX ? DSP_RATE_QP_MAX : qp; }

// H.264's quantiser step: 0.625 at 0, doubling every 6.
double qstep(int qp) { return 0.625 * std::exp2(qp / 6.0); }

double complexity(const dsp_rate* r, int kind) {
  double i = r->complexity[KIND_I] > 0 ? r->complexity[KIND_I]
                                       : PRIOR_BITS_PER_PIXEL * r->pixels * qstep(PRIOR_QP) / ACTIVITY_ONE;
  if (kind == KIND_I) return i;
  double p = r->complexity[KIND_P] > 0 ? r->complexity[KIND_P] : i;
  if (kind == KIND_P) return p;
  return r->complexity[KIND_B] > 0 ? r->complexity[KIND_B] : p / 2;
}

double activity(const dsp_activity& a, int kind) { return kind == KIND_I ? a.intra : a.inter; }

// Predicted bits of a picture of this kind and activity at this quantiser.
double predict(const dsp_rate* r, int kind, double act, int qp) { return complexity(r, kind) * act / qstep(qp); }

int kind_qp(int qp_p, int kind) {
  return clamp_qp(kind == KIND_I ? qp_p + I_OFFSET : kind == KIND_B ? qp_p + B_OFFSET : qp_p);
}

// Bits a picture may take now, on average over its group.
double budget(const dsp_rate* r) {
  double aim = static_cast<double>(r->aim) / static_cast<double>(r->fps_num);
  double fps = static_cast<double>(r->fps_num) / static_cast<double>(r->fps_den);
  // The constant rate steers the buffer back toward its level, the variable rate what it is behind its
  // average, each over a second.
  double off = r->constant ? static_cast<double>(r->fullness) - LEVEL * static_cast<double>(r->size)
                           : static_cast<double>(r->behind);
  off /= static_cast<double>(r->fps_num);
  double b = aim + off / fps;
  return b > aim / 8 ? b : aim / 8;
}

}   // namespace

void dsp_rate_open(dsp_rate* r, bool constant, uint32_t bitrate, uint32_t ceiling, uint32_t fps_num, uint32_t fps_den,
                   uint32_t pixels, const dsp_gop& gop) {
  *r = dsp_rate{};
  r->constant = constant;
  r->fps_num = fps_num ? fps_num : 30000;
  r->fps_den = fps_den ? fps_den : 1001;
  r->aim = int64_t{bitrate} * r->fps_den;
  if (constant) {
    r->input = r->aim;
    r->size = int64_t{bitrate} / 2 * r->fps_num;
  } else if (ceiling > bitrate) {
    r->input = int64_t{ceiling} * r->fps_den;
    r->size = int64_t{ceiling} * r->fps_num;
  }
  r->fullness = static_cast<int64_t>(FIRST_FULLNESS * static_cast<double>(r->size));
  r->pixels = pixels;
  r->gop = gop;
  r->first = true;
}

namespace {
// The sums of |a[x] - b[x]| over x in [0, n): sixteen samples at a time by the processor's sum of
// absolute differences where it has one (the same integers), the rest one by one.
uint32_t abs_diff_sum(const uint8_t* a, const uint8_t* b, size_t n) {
  uint32_t sum = 0;
  size_t x = 0;
#if defined(__SSE2__)
  __m128i acc = _mm_setzero_si128();
  for (; x + 16 <= n; x += 16) {
    const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x));
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x));
    acc = _mm_add_epi64(acc, _mm_sad_epu8(u, v));
  }
  sum = static_cast<uint32_t>(_mm_cvtsi128_si32(acc)) +
        static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(acc, acc)));
#endif
  for (; x < n; x++) sum += static_cast<uint32_t>(a[x] > b[x] ? a[x] - b[x] : b[x] - a[x]);
  return sum;
}
}   // namespace

dsp_activity dsp_rate_activity(const uint8_t* y, const uint8_t* before, uint32_t w, uint32_t h) {
  uint64_t intra = 0, inter = 0, samples = 0;
  for (uint32_t row = 0; row + 1 < h; row += ACTIVITY_ROW_STEP) {
    const uint8_t* line = y + size_t{row} * w;
    const uint8_t* below = line + w;
    const size_t n = w > 0 ? w - 1 : 0;
    // Each sample but the line's last against the one to its right and the one below it.
    intra += abs_diff_sum(line + 1, line, n) + abs_diff_sum(below, line, n);
    if (before) inter += abs_diff_sum(line, before + size_t{row} * w, n);
    samples += w - 1;
  }
  if (!samples) return {ACTIVITY_ONE, ACTIVITY_ONE};
  // Intra counts two differences a sample.
  return {static_cast<uint32_t>(intra * ACTIVITY_ONE / 2 / samples) + ACTIVITY_ONE,
          static_cast<uint32_t>(before ? inter * ACTIVITY_ONE / samples : intra * ACTIVITY_ONE / 2 / samples) +
              ACTIVITY_ONE};
}

int dsp_rate_qp(dsp_rate* r, uint32_t type, const dsp_activity& a) {
  // The group's make-up: one I, then P every M pictures, B between.
  double n = r->gop.N ? r->gop.N : 1, m = r->gop.M ? r->gop.M : 1;
  double n_p = std::floor(n / m) - 1, n_i = 1;
  if (n_p < 0) n_p = 0;
  double n_b = n - n_i - n_p;
  double target = budget(r);
  // The plan may go below the finest quantiser by the B pictures' offset: where the budget allows,
  // every picture is coded at the finest.
  int qp = DSP_RATE_QP_MIN - B_OFFSET;
  for (; qp < DSP_RATE_QP_MAX; qp++) {
    double group = n_i * predict(r, KIND_I, a.intra, kind_qp(qp, KIND_I)) +
                   n_p * predict(r, KIND_P, a.inter, kind_qp(qp, KIND_P)) +
                   n_b * predict(r, KIND_B, a.inter, kind_qp(qp, KIND_B));
    if (group / n <= target) break;
  }
  if (!r->first) {
    if (qp < r->qp_p - QP_STEP_DOWN) qp = r->qp_p - QP_STEP_DOWN;
    if (qp > r->qp_p + QP_STEP_UP) qp = r->qp_p + QP_STEP_UP;
  }
  r->first = false;
  r->qp_p = qp;
  int kind = kind_of(type);
  qp = kind_qp(r->qp_p, kind);
  // Never plan a picture that might empty the buffer.
  if (r->size) {
    double room = SAFE * static_cast<double>(r->fullness) / static_cast<double>(r->fps_num);
    while (qp < DSP_RATE_QP_MAX && predict(r, kind, activity(a, kind), qp) > room) qp++;
  }
  return qp;
}

uint32_t dsp_rate_coded(dsp_rate* r, uint32_t type, int qp, const dsp_activity& a, uint32_t bytes) {
  int kind = kind_of(type);
  double bits = 8.0 * bytes;
  double c = (bits > 8 ? bits : 8) * qstep(qp) / activity(a, kind);
  // An I picture stands for itself (a group apart, perhaps a new scene); P and B follow the scene
  // smoothed over two pictures.
  r->complexity[kind] = kind == KIND_I || r->complexity[kind] <= 0 ? c : (r->complexity[kind] + c) / 2;
  int64_t spent = int64_t{bytes} * 8 * r->fps_num;
  if (!r->constant) {
    // What the stream has not spent of its average may be spent later, up to a second's worth.
    int64_t second = r->aim * r->fps_num / r->fps_den;
    r->behind += r->aim - spent;
    if (r->behind > second) r->behind = second;
    if (r->behind < -2 * second) r->behind = -2 * second;
  }
  if (!r->size) return 0;
  r->fullness += r->input - spent;
  if (r->fullness <= r->size) return 0;
  if (!r->constant) {
    // A variable rate's buffer simply stops filling.
    r->fullness = r->size;
    return 0;
  }
  int64_t unit = 8 * r->fps_num;
  int64_t filler = (r->fullness - r->size + unit - 1) / unit;
  // Fewer bytes than a filler unit takes stay in the buffer (a few bytes over) until there are enough.
  if (filler < DSP_FILLER_MIN) return 0;
  r->fullness -= filler * unit;
  return static_cast<uint32_t>(filler);
}

void dsp_rate_put_filler(uint8_t* to, uint32_t bytes) {
  if (bytes < DSP_FILLER_MIN) return;
  to[0] = to[1] = to[2] = 0;
  to[3] = 1;
  to[4] = 12;   // nal_ref_idc 0, filler data
  memset(to + 5, 0xff, bytes - DSP_FILLER_MIN);
  to[bytes - 1] = 0x80;
}
