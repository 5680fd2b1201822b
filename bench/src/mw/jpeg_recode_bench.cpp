// The JPEG Huffman re-encoder on a 12-Mpx photo with optimised tables (cjpeg -optimize, 4000 x 3000),
// host CPU, beside jpegtran re-coding the same file with the standard tables (jpegtran without
// -optimize, as a separate process: its start-up counts, a few milliseconds). The aim: within 2x.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "jpeg_segments.h"
#include "src/mw/format/exif.h"

namespace {

// Set by the first call of photo(), so a path built from it needs that call before it.
std::string g_dir;

// The photo is made and read on the first call and kept in a static for both benchmarks. A failed
// command or open leaves the vector empty for the rest of the process, with no second try, so
// callers test empty() first.
const std::vector<uint8_t>& photo() {
  static std::vector<uint8_t> bytes = [] {
    char tmpl[] = "/tmp/jpeg_recode_bench.XXXXXX";
    g_dir = mkdtemp(tmpl) ? tmpl : "/tmp";
    std::string cmd = "cd '" + g_dir +
                      "' && ffmpeg -v error -y -f lavfi -i testsrc2=size=4000x3000 -frames:v 1 src.ppm && "
                      "cjpeg -optimize -quality 90 src.ppm > opt.jpg && rm -f src.ppm";
    std::vector<uint8_t> b;
    if (system(cmd.c_str()) != 0) return b;
    FILE* f = fopen((g_dir + "/opt.jpg").c_str(), "rb");
    if (!f) return b;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
    fclose(f);
    return b;
  }();
  return bytes;
}

void BM_JpegTranscode12Mpx(benchmark::State& state) {
  const std::vector<uint8_t>& src = photo();
  jpeg_segment_table_t t;
  jpeg_picture_info_t d;
  if (src.empty() || !jpeg_segments(src.data(), src.size(), &t, &d)) {
    state.SkipWithError("no photo");
    return;
  }
  std::vector<uint8_t> scratch(JPEG_RECODE_SCRATCH), buf(src.size() + JPEG_RECODE_SCRATCH);
  int n = 0;
  for (auto _ : state) {
    // The transcoder gets buf as writable memory, so each pass starts from a fresh copy of the
    // photo; the copy counts in the measured time.
    memcpy(buf.data(), src.data(), src.size());
    n = jpeg_transcode(buf.data(), scratch.data(), JPEG_RECODE_SCRATCH, static_cast<uint32_t>(buf.size()), &d, &t);
    benchmark::DoNotOptimize(n);
  }
  if (n < 0) state.SkipWithError("transcode failed");
  // The rate counts input bytes, as in the jpegtran case, so the two compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
  state.counters["out_bytes"] = n;
}
BENCHMARK(BM_JpegTranscode12Mpx)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Jpegtran12Mpx(benchmark::State& state) {
  if (photo().empty()) {
    state.SkipWithError("no photo");
    return;
  }
  std::string cmd = "jpegtran '" + g_dir + "/opt.jpg' > /dev/null";
  for (auto _ : state)
    if (system(cmd.c_str()) != 0) state.SkipWithError("jpegtran failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * photo().size()));
}
// jpegtran works in a child process, whose CPU time this process's own clock leaves out; wall time
// covers both cases alike.
BENCHMARK(BM_Jpegtran12Mpx)->Unit(benchmark::kMillisecond)->UseRealTime();

}   // namespace

BENCHMARK_MAIN();
