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
