// The DSP model's picture pass on one 1080p raw frame (a 1920 x 1084 readout), on one host thread:
// the plain BT.601 step beside the commanded RGB-to-YUV conversion the firmware sends (its base and
// its negative), and beside every image command at once (vignette gains, a colour matrix, a tone
// curve and the conversion), on the same frame.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "host_workers.h"
#include "platform/dsp/dsp_picture.h"

namespace {

constexpr uint32_t W = 1920, H = 1084;

const std::vector<uint16_t>& frame() {
  static const std::vector<uint16_t> raw = [] {
    std::vector<uint16_t> r(size_t{W} * H);
    uint32_t s = 12345;
    for (uint16_t& v : r) {
      s = s * 1103515245u + 12345u;
      v = static_cast<uint16_t>((s >> 16) % 1024);
    }
    return r;
  }();
  return raw;
}

std::vector<uint8_t> command(const int m[9], int y) {
  std::vector<uint8_t> f(24);
  auto put = [&](int i, int value, int bits) {
    uint16_t w = static_cast<uint16_t>(value < 0 ? value + (1 << bits) : value);
    memcpy(f.data() + 2 * i, &w, 2);
  };
  for (int i = 0; i < 9; i++) put(i, m[i], 13);
  put(9, y, 11);
  put(10, 128, 9);
  put(11, 128, 9);
  return f;
}

constexpr int BT601[9] = {263, 516, 100, -152, -298, 450, 450, -377, -73};
constexpr int NEGATIVE[9] = {-263, -516, -100, 152, 298, -450, -450, 377, 73};

// Every image command: vignette gains over 128-pixel tiles rising towards the corners, a colour
// matrix, a tone curve, the conversion.
void all_commands() {
  static std::vector<uint8_t> tables[4];
  const uint8_t* t[4];
  for (int c = 0; c < 4; c++) {
    tables[c].assign(VIGNETTE_TABLE_BYTES, VIGNETTE_UNITY);
    for (uint32_t j = 0; j < 10; j++)
      for (uint32_t i = 0; i < 16; i++)
        tables[c][j * VIGNETTE_ROW + i] =
            static_cast<uint8_t>(VIGNETTE_UNITY + 4 * ((i > 8 ? i - 8 : 8 - i) + (j > 5 ? j - 5 : 5 - j)));
    t[c] = tables[c].data();
  }
  dsp_picture_set_vignette(true, 3, 16, 10, t);
  const int16_t m[9] = {1200, -120, -56, -90, 1180, -66, -30, -150, 1204};
  dsp_picture_set_rgb_to_rgb(reinterpret_cast<const uint8_t*>(m));
  std::vector<uint8_t> curve(512);
  for (int i = 0; i < 256; i++) {
    uint16_t w = static_cast<uint16_t>(i * 1023 / 255);
    memcpy(curve.data() + 2 * i, &w, 2);
  }
  dsp_picture_set_tone_curves(curve.data(), curve.data(), curve.data());
  dsp_picture_set_rgb_to_yuv(command(BT601, 16).data());
}

// 0 the plain step, 1 the commanded base, 2 the commanded negative, 3 every image command.
void BM_Picture1080(benchmark::State& state) {
  host_workers_set_count(1);
  dsp_picture_reset_image();
  if (state.range(0) == 1) dsp_picture_set_rgb_to_yuv(command(BT601, 16).data());
  if (state.range(0) == 2) dsp_picture_set_rgb_to_yuv(command(NEGATIVE, 234).data());
  if (state.range(0) == 3) all_commands();
  dsp_yuv out;
  out.resize(1920, 1080);
  for (auto _ : state) {
    dsp_picture_from_bayer(frame().data(), W, H, W, VIN_BAYER_GRBG, nullptr, &out);
    benchmark::DoNotOptimize(out.y.data());
  }
  dsp_picture_reset_image();
  host_workers_set_count(0);
}

}   // namespace

BENCHMARK(BM_Picture1080)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
