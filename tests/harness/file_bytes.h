#pragma once
// A whole file's bytes in one read (empty when it cannot be opened). The tests' own code is compiled
// without optimisation, where a stream iterator's byte-by-byte copy of a card image of tens of megabytes
// took seconds under the sanitizers.
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

inline std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  std::vector<uint8_t> bytes(f ? static_cast<size_t>(f.tellg()) : 0);
  f.seekg(0);
  f.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// The same as a string (a movie's stream, a decoded picture file searched or indexed by the test).
inline std::string file_string(const std::string& path) {
  std::vector<uint8_t> bytes = file_bytes(path);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// 'size' bytes that look like noise (incompressible, no structure a reader could take for its own),
// the same on every run for one seed: /dev/urandom gives other bytes each time, and a test's input
// must not change between runs. False when the file cannot be written.
inline bool write_noise(const std::string& path, size_t size, uint64_t seed) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  std::vector<uint8_t> chunk(1 << 20);
  uint64_t x = seed;
  while (f && size > 0) {
    size_t n = size < chunk.size() ? size : chunk.size();
    for (size_t i = 0; i < n; i += 8) {
      // splitmix64: each step gives eight bytes
      uint64_t z = (x += 0x9e3779b97f4a7c15ull);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      z ^= z >> 31;
      for (size_t k = 0; k < 8 && i + k < n; k++) chunk[i + k] = static_cast<uint8_t>(z >> (8 * k));
    }
    f.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
    size -= n;
  }
  return static_cast<bool>(f);
}
