// The DSP model's motion record for digital stabilisation: a textured picture moved by a known amount
// shows that motion (as the place before less the place now) in most matched blocks of each axis;
// blocks with nothing to match along an axis count as unmatched there.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/dsp/dsp_dis.h"

namespace {

constexpr uint32_t W = 448, H = 320;

uint32_t hash(int32_t x, int32_t y) {
  uint32_t h = static_cast<uint32_t>(x) * 0x9e3779b1u ^ static_cast<uint32_t>(y) * 0x85ebca77u;
  h ^= h >> 15;
  h *= 0x2c1b3c6du;
  return h ^ (h >> 13);
}

// A picture of the endless texture f seen with its origin moved by (dx, dy): the sample at (x, y) is
// f's at (x - dx, y - dy).
template <typename F>
std::vector<uint16_t> picture(F f, int32_t dx, int32_t dy) {
  std::vector<uint16_t> p(size_t{W} * H);
  for (uint32_t y = 0; y < H; y++)
    for (uint32_t x = 0; x < W; x++)
      p[size_t{y} * W + x] = f(static_cast<int32_t>(x) - dx, static_cast<int32_t>(y) - dy);
  return p;
}

uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint16_t bin(const uint8_t* rec, int axis, int b) { return u16(rec + 0x10 + 2 * (axis * 64 + b)); }
uint16_t count(const uint8_t* rec, int k) { return u16(rec + 0x110 + 2 * k); }

// A picture's detail: random levels on a 12-pixel lattice, bilinear between them.
uint16_t random_texture(int32_t x, int32_t y) {
  constexpr int32_t L = 12;
  const int32_t gx = (x >= 0 ? x : x - L + 1) / L, gy = (y >= 0 ? y : y - L + 1) / L;
  const double fx = (x - gx * L) / double{L}, fy = (y - gy * L) / double{L};
  auto at = [](int32_t i, int32_t j) { return double(hash(i, j) % 800); };
  const double top = at(gx, gy) * (1 - fx) + at(gx + 1, gy) * fx,
               bottom = at(gx, gy + 1) * (1 - fx) + at(gx + 1, gy + 1) * fx;
  return static_cast<uint16_t>(64 + top * (1 - fy) + bottom * fy);
}
uint16_t flat(int32_t, int32_t) { return 300; }
// Steps along the rows only (every row the same): nothing to match up and down.
uint16_t columns_only(int32_t x, int32_t) { return static_cast<uint16_t>(64 + hash(x / 3, 0) % 800); }

TEST(DspDisMatch, AMovedTextureShowsItsMotionInEachAxisHistogram) {
  struct motion {
    int32_t dx, dy;
  };
  // Vectors reach -32 .. 31: motions -31 .. 32.
  static const motion CASES[] = {{0, 0}, {5, -3}, {-12, 7}, {32, -31}, {-31, 1}};
  const std::vector<uint16_t> before = picture(random_texture, 0, 0);
  for (const motion& m : CASES) {
    SCOPED_TRACE(testing::Message() << m.dx << ", " << m.dy);
    uint8_t rec[DSP_DIS_RECORD_BYTES] = {};
    ASSERT_TRUE(dsp_dis_match(before.data(), picture(random_texture, m.dx, m.dy).data(), W, H, rec));
    const uint32_t columns = u16(rec + 12), rows = u16(rec + 14);
    EXPECT_EQ(columns, (W - 65) / DSP_DIS_BLOCK);
    EXPECT_EQ(rows, (H - 65) / DSP_DIS_BLOCK);
    EXPECT_EQ(count(rec, 0), columns * rows) << "every block of the texture matches both ways";
    // A picture moved right by dx: each block stood dx further left before, so its vector is -dx.
    EXPECT_EQ(bin(rec, 0, -m.dx & 63), columns * rows);
    EXPECT_EQ(bin(rec, 1, -m.dy & 63), columns * rows);
  }
}

TEST(DspDisMatch, BlocksWithNothingToMatchAlongAnAxisCountAsUnmatchedThere) {
  uint8_t rec[DSP_DIS_RECORD_BYTES] = {};
  ASSERT_TRUE(dsp_dis_match(picture(flat, 0, 0).data(), picture(flat, 3, 3).data(), W, H, rec));
  const uint32_t blocks = uint32_t{u16(rec + 12)} * u16(rec + 14);
  EXPECT_EQ(count(rec, 3), blocks);
  for (int b = 0; b < 64; b++) EXPECT_EQ(bin(rec, 0, b) + bin(rec, 1, b), 0) << b;

  ASSERT_TRUE(dsp_dis_match(picture(columns_only, 0, 0).data(), picture(columns_only, -6, 4).data(), W, H, rec));
  EXPECT_EQ(count(rec, 1), blocks) << "matched across only";
  EXPECT_EQ(bin(rec, 0, 6), blocks);

  // Pictures too small for a block with its search range, or none.
  std::vector<uint16_t> small(64 * 64, 100);
  EXPECT_FALSE(dsp_dis_match(small.data(), small.data(), 64, 64, rec));
  EXPECT_FALSE(dsp_dis_match(nullptr, small.data(), 64, 64, rec));
}

}   // namespace
