// What the translation layer's tests share: data patterns, reads of the stg partition through the API,
// and md5sum as the judge of whole images.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "src/storage/nftl/nftl.h"
#include "tests/harness/scratch_dir.h"

namespace nftl_test {

constexpr int P = NFTL_STG;

inline std::vector<uint8_t> pattern(uint32_t sectors, uint32_t seed) {
  std::vector<uint8_t> v(sectors * 512);
  std::mt19937 rng(seed);
  for (uint8_t& b : v) b = uint8_t(rng());
  return v;
}

// Seeded bytes eight at a time (xorshift64*), for data judged only against a copy of itself: the
// campaigns' thousands of small writes, each of which would set up a Mersenne twister of its own.
// The stored images were written with pattern's bytes, which stay as they are.
inline std::vector<uint8_t> quick_pattern(uint32_t sectors, uint32_t seed) {
  std::vector<uint8_t> v(sectors * 512);
  uint64_t x = (uint64_t{seed} << 32 | 0x9e3779b9u) ^ 0x2545f4914f6cdd1dull;
  for (size_t i = 0; i < v.size(); i += 8) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    uint64_t w = x * 0x2545f4914f6cdd1dull;
    std::memcpy(v.data() + i, &w, 8);
  }
  return v;
}

inline nftl_ctx* ctx() { return nftl_api_get_part(P); }

// Sectors of stg through nftl_api_read; with `result` the caller judges the code, else it must be 0.
inline std::vector<uint8_t> read_back(uint32_t sector, uint32_t count, int* result = nullptr) {
  std::vector<uint8_t> v(count * 512, 0x5A);
  int r = nftl_api_read(P, v.data(), sector, count);
  if (result) *result = r;
  EXPECT_TRUE(result || r == 0) << "read " << sector << "+" << count << " gave " << r;
  return v;
}

// Whether sectors [sector, sector + count) read back as the same sectors of ref.
inline bool reads_as(const std::vector<uint8_t>& ref, uint32_t sector, uint32_t count) {
  std::vector<uint8_t> got = read_back(sector, count);
  return std::equal(got.begin(), got.end(), ref.begin() + sector * 512);
}

inline bool all_ff(const std::vector<uint8_t>& v) {
  for (uint8_t b : v)
    if (b != 0xFF) return false;
  return true;
}

// md5sum of a byte image, as the tool computes it.
inline std::string md5(const std::vector<uint8_t>& data, const char* tag) {
  static const std::string dir = scratch_dir("nftl_test");
  std::string path = dir + "/" + tag + ".bin";
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
  FILE* p = popen(("md5sum " + path).c_str(), "r");
  char out[64] = {};
  if (fgets(out, sizeof out, p) == nullptr) out[0] = 0;
  pclose(p);
  remove(path.c_str());
  return std::string(out).substr(0, 32);
}

}   // namespace nftl_test
