// camsim's picture log (--picture-log: each picture the movie decoder shows, its time, stamp and
// the hash of its planes) read against ffmpeg's decode of the movie.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

// The hash camsim's picture log gives a picture (its Y, Cb and Cr rows, w x h and two planes of
// (w + 1) / 2 x (h + 1) / 2, each row 8 bytes at a time, little-endian, then its last bytes; each step
// FNV-1a's with the high half folded down) of each frame ffmpeg decodes from a movie of w x h, in
// presentation order; the first most alone when given.
inline std::vector<uint64_t> frame_hashes(const std::string& movie, unsigned w, unsigned h, int most = -1) {
  std::vector<uint64_t> out;
  std::string first = most < 0 ? "" : " -frames:v " + std::to_string(most);
  // Straight from the tool (its store would copy hundreds of MB of pictures only to drop them as too
  // large to keep), decoded on one thread (the same pictures; the decoder's threads cost processor time
  // for their hand-overs, and the tests run side by side).
  FILE* p = popen(
      ("CAM_TOOL_CACHE=off ffmpeg -v error -threads 1 -i '" + movie + "'" + first + " -f rawvideo -pix_fmt yuv420p -")
          .c_str(),
      "r");
  if (!p) return out;
  const size_t cw = (w + 1) / 2, chh = (h + 1) / 2;
  std::vector<uint8_t> frame(size_t(w) * h + 2 * cw * chh);
  // Through a plain pointer: the tests' own code is not optimised, where the vector's iterators are calls
  // for every byte (a 720p movie is hundreds of MB).
  const uint8_t* bytes = frame.data();
  const size_t n = frame.size();
  while (fread(frame.data(), 1, n, p) == n) {
    uint64_t x = 0xcbf29ce484222325ull;
    const uint8_t* row = bytes;
    for (size_t r = 0; r < h + 2 * chh; r++) {
      const size_t width = r < h ? w : cw;
      size_t i = 0;
      for (; i + 8 <= width; i += 8) {
        uint64_t v = 0;
        memcpy(&v, row + i, 8);   // the host is little-endian, as the log's words are
        x = (x ^ v) * 0x100000001b3ull;
        x ^= x >> 32;
      }
      for (; i < width; i++) {
        x = (x ^ row[i]) * 0x100000001b3ull;
        x ^= x >> 32;
      }
      row += width;
    }
    out.push_back(x);
  }
  pclose(p);
  return out;
}

// A picture camsim's picture log names: its simulated time (ms), stamp and frame of the movie (-1:
// none that ffmpeg decodes).
struct logged_picture {
  unsigned ms = 0, stamp = 0;
  int frame = -1;
};

inline std::vector<logged_picture> picture_log(const std::string& path, const std::vector<uint64_t>& frames) {
  std::vector<logged_picture> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) {
    double t = 0;
    unsigned stamp = 0;
    unsigned long long hash = 0;
    if (sscanf(l.c_str(), "%lf %u %llx", &t, &stamp, &hash) != 3) continue;
    auto at = std::find(frames.begin(), frames.end(), uint64_t{hash});
    out.push_back({unsigned(t * 1000 + 0.5), stamp, at == frames.end() ? -1 : int(at - frames.begin())});
  }
  return out;
}
