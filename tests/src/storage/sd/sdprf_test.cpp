// The SD block driver's sector paths on the controller and card models: how file-system and raw
// transfers are split at 512 KB buffer regions, the pre-erase count before every write, the
// neighbour-sector rule that keeps file-system writes multi-block, and the statistics buckets. The
// card model's command trace and its image judge the outcome.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "chips/sdcard.h"
#include "io.h"
#include "sd_bench.h"
#include "sdmmc.h"
#include "sdprf.h"
#include "tests/harness/scratch_dir.h"

namespace {

// 0xc0380000 is a multiple of 0x80000. The buffers at 0xc0300000 start the region just below it,
// so they have the full 512 KB before a split is due.
constexpr uint32_t REGION_END = 0xc0380000u;   // a 512 KB boundary

struct SdBlock : ::testing::Test {
  std::string dir;
  void SetUp() override {
    dir = scratch_dir("sdprf_test");
    sdcard_options opt;
    opt.size = 4ull << 30;
    ASSERT_EQ(sdcard_insert(0, dir + "/card.img", SDCARD_SDHC, opt), 0);
  }
  void TearDown() override { sdcard_eject(0); }
  // Brings the driver up and then runs the body inside the bench. The slot must be marked present
  // and the card initialised before the block layer starts. The trace is cleared last, so that
  // writes() shows the body's commands and not those of the set-up. A failed assertion in the
  // lambda leaves the body unrun; the callers' starting values, such as rc = -9, then fail their
  // own checks.
  void run(const std::function<void()>& body) {
    ASSERT_TRUE(sd_bench_run([&] {
      sdquv_host_init(0);
      sdmmc_host_t* host = sdmmc_get_host(0);
      host->slots[0].present = 1;
      ASSERT_EQ(sdmmc_init_card(host, &host->slots[0], 20, 0), 0);
      ASSERT_EQ(sdprf_io_init(0), 0);
      sdcard_trace_clear(sdcard_in_slot(0));
      body();
    }));
  }
  // The data commands of the trace as "ACMD23:n CMD25@sector+blocks".
  std::vector<std::string> writes() const {
    std::vector<std::string> out;
    for (const sdcard_trace_entry& e : sdcard_trace(sdcard_in_slot(0))) {
      // Index 23 counts only as an application command, where its argument is the pre-erase block
      // count. For the data commands the argument is the sector itself, because an SDHC card is
      // addressed by block and not by byte.
      if (e.app && e.index == 23)
        out.push_back("pre" + std::to_string(e.arg));
      else if (!e.app && (e.index == 24 || e.index == 25 || e.index == 17 || e.index == 18))
        out.push_back("CMD" + std::to_string(e.index) + "@" + std::to_string(e.arg) + "+" + std::to_string(e.blocks));
    }
    return out;
  }
  // Returns only the bytes actually read, and nothing if the file can't be opened, so callers
  // check the size before comparing.
  std::vector<uint8_t> image(uint64_t sector, size_t count) const {
    std::vector<uint8_t> v(count * 512);
    FILE* f = fopen((dir + "/card.img").c_str(), "rb");
    if (!f) return {};
    fseek(f, static_cast<long>(sector * 512), SEEK_SET);
    size_t n = fread(v.data(), 1, v.size(), f);
    fclose(f);
    v.resize(n);
    return v;
  }
};

uint8_t* pattern(uint32_t addr, uint32_t sectors, int seed) {
  auto* p = static_cast<uint8_t*>(dram_ptr(addr));
  // The i term repeats every 256 bytes, so 17 per sector is what tells sectors apart: with seed 3,
  // sector 0 starts with 3 and sector 1 with 20. A swapped or repeated sector therefore shows in
  // the compare.
  for (uint32_t i = 0; i < sectors * 512; i++) p[i] = static_cast<uint8_t>(i / 512 * 17 + i + seed);
  return p;
}

struct split_case {
  // Makes a failing case print its name instead of the raw bytes of the struct.
  friend void PrintTo(const split_case& c, std::ostream* os) { *os << c.name; }
  const char* name;
  uint32_t buf;   // physical address of the buffer
  uint32_t count;
  std::vector<std::string> want;
};
class SdBlockSplit : public SdBlock, public ::testing::WithParamInterface<split_case> {};

TEST_P(SdBlockSplit, FileSystemWriteGoesOutAsMultiBlockCommandsWithThePreEraseCount) {
  const split_case& sc = GetParam();
  uint8_t* src = pattern(sc.buf, sc.count, 3);
  int rc = -9;
  uint32_t done = 0;
  int disk = 0;
  run([&] { rc = sdprf2_pwrite(0, &disk, src, 100, sc.count, &done); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(done, sc.count);
  EXPECT_EQ(writes(), sc.want);
  auto img = image(100, sc.count);
  ASSERT_EQ(img.size(), sc.count * 512);
  EXPECT_EQ(memcmp(img.data(), src, sc.count * 512), 0);
}

// With 1024 bytes before the boundary, two of three sectors fit and one is left over. The second
// command then starts at 101, not 102, writing sector 101 again so that the tail is still a
// two-block write. Four sectors divide evenly into 100+2 and 102+2, with no overlap. A lone sector
// has no neighbour to join and goes out as CMD24.
INSTANTIATE_TEST_SUITE_P(
    Splits, SdBlockSplit,
    ::testing::Values(
        split_case{"aligned_three", 0xc0300000u, 3, {"pre3", "CMD25@100+3"}},
        split_case{"three_1k_before_boundary", REGION_END - 1024, 3, {"pre2", "CMD25@100+2", "pre2", "CMD25@101+2"}},
        split_case{"four_1k_before_boundary", REGION_END - 1024, 4, {"pre2", "CMD25@100+2", "pre2", "CMD25@102+2"}},
        split_case{"straddling_first", REGION_END - 256, 3, {"pre2", "CMD25@100+2", "pre2", "CMD25@101+2"}},
        split_case{"single", 0xc0300000u, 1, {"pre1", "CMD24@100+1"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SdBlock, RawReadSplitsOnlyAtRegionsAndBouncesAStraddlingSector) {
  uint8_t* src = pattern(0xc0300000u, 8, 9);
  auto* dst = static_cast<uint8_t*>(dram_ptr(REGION_END - 256));
  int w = -9, r = -9, one = -9;
  run([&] {
    w = sd_pwrite(0, src, 500, 8);
    // Drops the preparing write, leaving just the two reads in the trace.
    sdcard_trace_clear(sdcard_in_slot(0));
    r = sd_pread(0, dst, 500, 8);
    one = sd_pread(0, static_cast<uint8_t*>(dram_ptr(REGION_END - 256)), 500, 1);
  });
  EXPECT_EQ(w, 0);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(one, 0);
  EXPECT_EQ(memcmp(dst, src, 512), 0);
  // Sector 500 crosses the boundary and is read alone; the other seven follow in one command.
  // Unlike the file-system write, no neighbour is transferred twice.
  std::vector<std::string> want = {"CMD17@500+1", "CMD18@501+7", "CMD17@500+1"};
  EXPECT_EQ(writes(), want);
}

TEST_F(SdBlock, StatisticsCountTransfersInTheirBuckets) {
  EXPECT_EQ(sdprf_hist_bucket(1), 0);
  EXPECT_EQ(sdprf_hist_bucket(9), 4);
  EXPECT_EQ(sdprf_hist_bucket(32768), 15);
  // 32768 is 2^15 and already in bucket 15, so larger counts stay there too.
  EXPECT_EQ(sdprf_hist_bucket(40000), 15);
  sdprf_iostat st{};
  int off = 0, on = -9;
  run([&] {
    // Counting has not been switched on yet, so this call must fail.
    off = sdprf_iostat_get(0, &st);
    sdprf_iostat_ctrl(0, 1);
    sd_pread(0, static_cast<uint8_t*>(dram_ptr(0xc0300000u)), 0, 9);
    on = sdprf_iostat_get(0, &st);
  });
  EXPECT_EQ(off, -1);
  EXPECT_EQ(on, 0);
  EXPECT_EQ(st.read_hist[4], 1u);
  EXPECT_EQ(st.bytes_read, 9u * 512);
}

TEST_F(SdBlock, AbsentCardFailsAtOnceWithoutTouchingTheBus) {
  int rc = 0;
  uint32_t done = 7;
  int disk = 0;
  run([&] {
    // Has to come inside the body, since run() marks the card present and initialises it first.
    sdmmc_get_host(0)->slots[0].present = 0;
    rc = sdprf2_pwrite(0, &disk, static_cast<uint8_t*>(dram_ptr(0xc0300000u)), 0, 4, &done);
  });
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(writes().empty());
}

}   // namespace
