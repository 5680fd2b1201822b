// 256 MB written in 128 KB calls to a FAT32 image in memory and read back through the pf_ calls,
// beside mcopy -i moving the same data into and out of the same image (a file on tmpfs). Reports
// both throughputs and the library's ratio to mtools (above 1: the library is faster), and the
// library's write requests to the medium. The image has 4 KB clusters, enough of them (more than
// 65,524) that every reader takes it for FAT32. Every figure is checked: the file the library wrote
// must come out of the image through mcopy with the data's md5, and the file mcopy wrote must come
// back out with it too; a failing peer command fails the benchmark.
#include "fat_image.h"
#include "platform/fat/prfile2.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

constexpr uint32_t kTotal = 256u << 20, kChunk = 128u << 10;
constexpr uint32_t kImageKB = 300 * 1024;
constexpr uint32_t kFat32MinClusters = 65525;

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Data clusters of the volume in the image, from its boot sector.
uint32_t clusters_of(const mem_disk& d) {
  const uint8_t* b = d.data.data();
  auto le16 = [&](int o) { return uint32_t(b[o] | b[o + 1] << 8); };
  auto le32 = [&](int o) { return le16(o) | le16(o + 2) << 16; };
  uint32_t total = le16(19) ? le16(19) : le32(32), fat = le16(22) ? le16(22) : le32(36);
  uint32_t root = (le16(17) * 32 + 511) / 512, spc = b[13];
  uint32_t data = total - le16(14) - b[16] * fat - root;
  return spc ? data / spc : 0;
}

// md5 of a file, "" when md5sum fails.
std::string md5_of(const std::string& path) {
  std::string out;
  if (run_cmd("md5sum '" + path + "'", &out) != 0 || out.size() < 32) return "";
  return out.substr(0, 32);
}

struct run_result {
  double lib_write, lib_read, mt_write, mt_read;   // seconds
  uint64_t lib_write_requests;
  std::string error;   // non-empty: the run cannot be believed
};

run_result run_once() {
  run_result r{};
  mem_disk d = make_image(kImageKB, "-F 32 -s 8");
  if (uint32_t n = clusters_of(d); n < kFat32MinClusters) {
    r.error = "the image has " + std::to_string(n) + " clusters: not FAT32 to every reader";
    return r;
  }
  std::vector<uint8_t> data = pattern_bytes(kChunk, 1), back(kChunk);
  std::string host = scratch_dir() + "/data.bin", out = scratch_dir() + "/out.bin";
  FILE* h = std::fopen(host.c_str(), "wb");
  for (uint32_t at = 0; at < kTotal; at += kChunk) std::fwrite(data.data(), 1, kChunk, h);
  std::fclose(h);
  std::string want = md5_of(host);
  // The image is in memory before the clock starts, as mtools' image file is in the page cache.
  volatile uint8_t* touch = d.data.data();
  for (size_t i = 0; i < d.data.size(); i += 4096) touch[i] = touch[i];
  pf_attach_mem(&d);
  auto t = std::chrono::steady_clock::now();
  PF_FILE* f = pf_fopen("d:\\DATA.BIN", "w");
  uint64_t put = 0;
  for (uint32_t at = 0; f && at < kTotal; at += kChunk) put += pf_fwrite(data.data(), 1, kChunk, f);
  if (f) pf_fclose(f);
  r.lib_write = seconds_since(t);
  r.lib_write_requests = d.write_requests;
  t = std::chrono::steady_clock::now();
  f = pf_fopen("d:\\DATA.BIN", "r");
  uint64_t got = 0;
  bool same = true;
  while (f) {
    uint32_t n = pf_fread(back.data(), 1, kChunk, f);
    if (!n) break;
    same = same && std::equal(back.begin(), back.begin() + n, data.begin());
    got += n;
  }
  if (f) pf_fclose(f);
  r.lib_read = seconds_since(t);
  pf_unmount('d', 0);
  if (put != kTotal || got != kTotal || !same) {
    r.error = "the library wrote " + std::to_string(put) + " and read back " + std::to_string(got) +
              (same ? " bytes" : " bytes, not the same");
    return r;
  }
  // mtools judges what the library wrote.
  std::string lib_img = write_image(d, "lib.img"), msg;
  if (run_cmd("mcopy -n -i '" + lib_img + "' ::/DATA.BIN '" + out + "'", &msg) != 0 || md5_of(out) != want) {
    r.error = "mcopy cannot read back what the library wrote: " + msg;
    return r;
  }

  // The same data through mtools, into a fresh copy of the empty image.
  mem_disk e = make_image(kImageKB, "-F 32 -s 8");
  std::string img = write_image(e, "bench.img");
  unlink(out.c_str());
  t = std::chrono::steady_clock::now();
  int st = run_cmd("mcopy -i '" + img + "' '" + host + "' ::/DATA.BIN", &msg);
  r.mt_write = seconds_since(t);
  if (st != 0) {
    r.error = "mcopy into the image failed: " + msg;
    return r;
  }
  t = std::chrono::steady_clock::now();
  st = run_cmd("mcopy -n -i '" + img + "' ::/DATA.BIN '" + out + "'", &msg);
  r.mt_read = seconds_since(t);
  if (st != 0 || md5_of(out) != want) {
    r.error = "mcopy out of the image failed or gave other data: " + msg;
    return r;
  }
  return r;
}

// The machine is shared, so each side's best of five runs is reported.
void BM_Write256MBIn128KBCalls(benchmark::State& state) {
  for (auto _ : state) {
    run_result best{1e9, 1e9, 1e9, 1e9, 0, ""};
    for (int i = 0; i < 5; i++) {
      run_result r = run_once();
      if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
      }
      best = run_result{std::min(best.lib_write, r.lib_write),
                        std::min(best.lib_read, r.lib_read),
                        std::min(best.mt_write, r.mt_write),
                        std::min(best.mt_read, r.mt_read),
                        r.lib_write_requests,
                        ""};
    }
    state.SetIterationTime(best.lib_write);
    double mb = kTotal / 1048576.0;
    state.counters["lib_write_MBps"] = mb / best.lib_write;
    state.counters["mtools_write_MBps"] = mb / best.mt_write;
    state.counters["write_ratio"] = best.mt_write / best.lib_write;
    state.counters["lib_read_MBps"] = mb / best.lib_read;
    state.counters["mtools_read_MBps"] = mb / best.mt_read;
    state.counters["read_ratio"] = best.mt_read / best.lib_read;
    state.counters["lib_write_requests"] = static_cast<double>(best.lib_write_requests);
  }
}
BENCHMARK(BM_Write256MBIn128KBCalls)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}   // namespace

BENCHMARK_MAIN();
