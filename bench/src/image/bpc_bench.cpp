// The bad-pixel maps' costs on the host: packing a full-resolution map (the sensor's 2592 x 1948
// readout, 685,696 bytes) with the calibration store's run-length code beside zlib's deflate of the
// same map, time and size, for a few and for many defects; and an 8-picture average detection at the
// still size through the capture path (the pictures from memory, as the recorder would hand them).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "io.h"
#include "src/image/img_bpc.h"
#include "src/image/img_kernel.h"

namespace {

constexpr uint32_t W = 2592, H = 1948, PITCH = ((W / 8) + 31) & ~31u;

// A map of the full readout with n defects at seeded places.
std::vector<uint8_t> map_with(uint32_t n) {
  std::vector<uint8_t> map(size_t{PITCH} * H, 0);
  std::mt19937 rng(7);
  for (uint32_t i = 0; i < n; i++) {
    uint32_t x = rng() % W, y = rng() % H;
    map[size_t{y} * PITCH + x / 8] |= static_cast<uint8_t>(1u << (x % 8));
  }
  return map;
}

void BM_PackFullMap(benchmark::State& state) {
  std::vector<uint8_t> map = map_with(static_cast<uint32_t>(state.range(0)));
  std::vector<uint8_t> out(map.size() * 2);
  uint32_t size = 0;
  for (auto _ : state) {
    size = static_cast<uint32_t>(out.size());
    benchmark::DoNotOptimize(img_bpc_pack(map.data(), PITCH * 8 * H, out.data(), &size));
  }
  state.counters["bytes"] = size;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(map.size()));
}
BENCHMARK(BM_PackFullMap)->Arg(40)->Arg(4096)->Unit(benchmark::kMicrosecond);

void BM_DeflateFullMap(benchmark::State& state) {
  std::vector<uint8_t> map = map_with(static_cast<uint32_t>(state.range(0)));
  std::vector<uint8_t> out(compressBound(static_cast<uLong>(map.size())));
  uLongf size = 0;
  for (auto _ : state) {
    size = static_cast<uLongf>(out.size());
    compress2(out.data(), &size, map.data(), static_cast<uLong>(map.size()), Z_DEFAULT_COMPRESSION);
    benchmark::ClobberMemory();
  }
  state.counters["bytes"] = static_cast<double>(size);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(map.size()));
}
BENCHMARK(BM_DeflateFullMap)->Arg(40)->Arg(4096)->Unit(benchmark::kMicrosecond);

// ---- The detection: one page of the full readout, a grey card with defects from memory ----

uint32_t g_next = DRAM_BASE + 0x06000000u, g_raw = 0;

int describe(int p, img_bpc_desc_t* out) {
  *out = p == 0 ? img_bpc_desc_t{1, 0, 0, 0, 0, W, H, 1, 0x01} : img_bpc_desc_t{};
  return 0;
}
uint32_t alloc(uint32_t size) {
  uint32_t a = g_next;
  g_next += (size + 31) & ~31u;
  return a;
}
int window(int, uint16_t* x, uint16_t* y, uint16_t* w, uint16_t* h) {
  *x = *y = 0;
  *w = W;
  *h = H;
  return 0;
}
int video_page() { return 0; }
uint8_t pattern() { return 1; }
int dsp_setup(const uint8_t*) { return 0; }
int nodelay(const uint32_t*) { return 0; }

int capture(uint32_t, img_bpc_raw_t* out) {
  *out = {g_raw, W * 2, W, H};
  return 0;
}
int release() { return 0; }
int write(const char*, const void*, uint32_t) { return 0; }
void wait(uint32_t) {}

void BM_DetectAverageOf8AtTheStillSize(benchmark::State& state) {
  img_bpc_reset();
  img_bpc_io = {describe, alloc, window, video_page, pattern, dsp_setup, nodelay};
  g_raw = alloc(W * H * 2);
  auto* px = static_cast<uint16_t*>(dram_ptr(g_raw));
  for (uint32_t y = 0; y < H; y++)
    for (uint32_t x = 0; x < W; x++) px[size_t{y} * W + x] = static_cast<uint16_t>(x % 2 ? 300 : 200);
  std::mt19937 rng(7);
  for (int i = 0; i < 40; i++) px[(rng() % H) * W + rng() % W] = i % 2 ? 1023 : 16;
  img_bpc_capture_ops = {capture, release, write, wait};
  if (img_bpc_mem_init() != 0) {
    state.SkipWithError("no map memory");
    return;
  }
  img_bpc_params_t p{};
  p.frames = 8;
  p.type = 2;
  p.method = 0;
  p.agc_db = 0;
  p.shutter_index = 100;
  p.bright_thresh = p.dark_thresh = 500;
  int found = 0;
  for (auto _ : state) found = img_bpc_detect_capture(4, &p);
  state.counters["found"] = found;
  img_bpc_capture_ops_default();
  img_bpc_reset();
  img_bpc_io_default();
}
BENCHMARK(BM_DetectAverageOf8AtTheStillSize)->Unit(benchmark::kMillisecond);

}   // namespace

BENCHMARK_MAIN();
