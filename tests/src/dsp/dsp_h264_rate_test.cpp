// The DSP model's rate control against an encoder whose pictures cost what their activity and
// quantiser step make them cost (bits halving every 6 steps, a busy scene's unit of activity costing
// more than a still one's, some pictures a fifth over or under), over scenes a camera meets: a still
// scene that needs far fewer bits than the rate, a busy one, a cut from one to the other. The decoder's buffer is
// followed here on its own: it never runs dry, a constant rate's filler never lets it overflow and the stream spends
// the commanded rate, a variable rate stays within its average over the stream and its ceiling.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dsp/dsp_h264_rate.h"

namespace {

struct scene {
  dsp_activity activity;
  double bits;   // what a unit of activity costs at quantiser 26
};
// A busy scene's activity costs half as much again as a still one's: the prediction at a cut is off
// by that and the picture's own deviation, together under the factor of two the planning allows.
constexpr scene STILL{{60, 17}, 600}, BUSY{{400, 300}, 900};

struct rate_case {
  const char* name;
  bool constant;
  uint32_t bitrate, ceiling;
  uint32_t M, N;
  scene before, after;   // the scene cuts at picture CUT
};
void PrintTo(const rate_case& c, std::ostream* os) { *os << c.name; }
constexpr uint32_t PICTURES = 600, CUT = 300, FPS_NUM = 30000, FPS_DEN = 1001;
constexpr uint32_t PIXELS = 1920 * 1080;

// What a picture of this type costs at qp: the scene's cost scaled by the quantiser step, a B half a
// P, never more than 12 bits a pixel nor under a few bytes; the n-th picture off by up to a fifth.
uint32_t picture_bytes(const scene& s, uint32_t type, int qp, uint32_t n) {
  double units = type <= 2 ? s.activity.intra : type == 3 ? s.activity.inter : s.activity.inter / 2.0;
  double bits = units * s.bits * std::exp2((26 - qp) / 6.0);
  bits *= 1 + 0.2 * std::sin(n * 1.7);
  bits = std::fmin(bits, 12.0 * PIXELS);
  return static_cast<uint32_t>(bits / 8) + 4;
}

class DspRate : public ::testing::TestWithParam<rate_case> {};

TEST_P(DspRate, TheBufferNeitherRunsDryNorOverflowsAndTheRateIsKept) {
  const rate_case& c = GetParam();
  dsp_gop gop{c.M, c.N, 0, false};
  dsp_rate r;
  dsp_rate_open(&r, c.constant, c.bitrate, c.ceiling, FPS_NUM, FPS_DEN, PIXELS, gop);
  // The buffer in bits: drained at the rate (the ceiling for a variable rate with one), starting 90% full.
  double in_rate = c.constant ? c.bitrate : c.ceiling;
  double size = c.constant ? c.bitrate / 2.0 : c.ceiling;
  double per_picture = in_rate * FPS_DEN / FPS_NUM;
  double fullness = 0.9 * size, lowest = fullness;
  double spent[2] = {0, 0};
  for (uint32_t n = 0; n < PICTURES; n++) {
    uint32_t type = dsp_gop_type(gop, n);
    const scene& now = n < CUT ? c.before : c.after;
    int qp = dsp_rate_qp(&r, type, now.activity);
    ASSERT_GE(qp, DSP_RATE_QP_MIN);
    ASSERT_LE(qp, DSP_RATE_QP_MAX);
    uint32_t bytes = picture_bytes(now, type, qp, n);
    uint32_t filler = dsp_rate_coded(&r, type, qp, now.activity, bytes);
    if (!c.constant) {
      EXPECT_EQ(filler, 0u) << "picture " << n;
    } else if (filler) {
      EXPECT_GE(filler, DSP_FILLER_MIN);
    }
    double bits = 8.0 * (bytes + filler);
    spent[n < CUT ? 0 : 1] += bits;
    fullness -= bits;
    if (fullness < lowest) lowest = fullness;
    ASSERT_GE(fullness, 0) << "picture " << n << " empties the buffer (qp " << qp << ")";
    fullness += per_picture;
    if (c.constant) {
      ASSERT_LE(fullness, size + 8.0 * DSP_FILLER_MIN) << "picture " << n << " overflows the buffer";
    } else if (fullness > size) {
      fullness = size;
    }
  }
  // Each half's rate, past its first second (the buffer settling from its start or from the cut).
  double seconds = static_cast<double>(CUT) * FPS_DEN / FPS_NUM;
  for (int half = 0; half < 2; half++) {
    double rate = spent[half] / seconds;
    RecordProperty(half ? "rate_after" : "rate_before", std::to_string(rate));
    if (c.constant) {
      EXPECT_NEAR(rate / c.bitrate, 1.0, 0.03) << "half " << half;
    } else {
      EXPECT_LE(rate, c.ceiling) << "half " << half;
    }
  }
  // A variable rate may spend later, up to a second's worth, what a still scene left of its average.
  if (!c.constant) {
    EXPECT_LE((spent[0] + spent[1]) / seconds / 2, c.bitrate * 1.02);
  }
  RecordProperty("lowest", std::to_string(lowest / size));
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, DspRate,
    ::testing::Values(rate_case{"constant12MStillToBusy", true, 12000000, 0, 1, 15, STILL, BUSY},
                      rate_case{"constant12MBusyToStill", true, 12000000, 0, 1, 15, BUSY, STILL},
                      rate_case{"constant4MBusyWithB", true, 4000000, 0, 3, 15, BUSY, BUSY},
                      rate_case{"variable8Mto12MStillToBusy", false, 8000000, 12000000, 1, 30, STILL, BUSY},
                      rate_case{"variable2Mto3MBusyWithB", false, 2000000, 3000000, 3, 15, BUSY, BUSY}),
    [](const ::testing::TestParamInfo<rate_case>& i) { return std::string(i.param.name); });

// A filler unit is a start code, the filler type, 0xFF bytes and the stop bit, as many bytes as asked.
TEST(DspRate, AFillerUnitIsAsLongAsAsked) {
  uint8_t b[16];
  memset(b, 0, sizeof b);
  dsp_rate_put_filler(b, 9);
  const uint8_t want[9] = {0, 0, 0, 1, 12, 0xff, 0xff, 0xff, 0x80};
  EXPECT_EQ(memcmp(b, want, sizeof want), 0);
  EXPECT_EQ(b[9], 0);
}

// A picture's activity is the mean of its samples' differences as the rate control was first written
// (sample by sample), whatever the width: a line shorter than the processor's sixteen samples at a
// time, one of them exactly, one more, a 1080p line; every value of a sample (noise), flat and busy
// pictures, a picture against itself and against another.
TEST(DspRate, ActivityIsTheMeanDifferenceSampleBySample) {
  auto by_sample = [](const uint8_t* y, const uint8_t* before, uint32_t w, uint32_t h) {
    uint64_t intra = 0, inter = 0, samples = 0;
    for (uint32_t row = 0; row + 1 < h; row += 4) {
      for (uint32_t x = 0; x + 1 < w; x++) {
        const uint8_t* p = y + size_t{row} * w + x;
        intra += static_cast<uint64_t>(std::abs(p[1] - p[0]) + std::abs(p[w] - p[0]));
        if (before) inter += static_cast<uint64_t>(std::abs(p[0] - before[size_t{row} * w + x]));
      }
      samples += w - 1;
    }
    return dsp_activity{static_cast<uint32_t>(intra * 16 / 2 / samples) + 16,
                        static_cast<uint32_t>(before ? inter * 16 / samples : intra * 16 / 2 / samples) + 16};
  };
  uint64_t seed = 88172645463325252ull;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return static_cast<uint8_t>(seed >> 32);
  };
  for (uint32_t w : {2u, 3u, 15u, 16u, 17u, 18u, 33u, 1920u})
    for (int kind = 0; kind < 3; kind++) {
      const uint32_t h = 9;
      std::vector<uint8_t> a(size_t{w} * h), b(a.size());
      for (size_t i = 0; i < a.size(); i++) {
        a[i] = kind == 0 ? next() : kind == 1 ? 128 : static_cast<uint8_t>(i % 2 ? 250 : 3);
        b[i] = next();
      }
      for (const uint8_t* before : {static_cast<const uint8_t*>(nullptr), static_cast<const uint8_t*>(a.data()),
                                    static_cast<const uint8_t*>(b.data())}) {
        const dsp_activity got = dsp_rate_activity(a.data(), before, w, h), want = by_sample(a.data(), before, w, h);
        EXPECT_EQ(got.intra, want.intra) << "width " << w << ", picture " << kind;
        EXPECT_EQ(got.inter, want.inter) << "width " << w << ", picture " << kind;
      }
    }
}

}   // namespace
