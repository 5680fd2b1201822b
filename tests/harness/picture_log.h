// camsim's picture log (--picture-log: each picture the movie decoder shows, its time, stamp and
// the hash of its planes) read against ffmpeg's decode of the movie.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

// The FNV-1a hash of each frame ffmpeg decodes from a movie of w x h (its Y, Cb and Cr rows, as
// camsim's picture log hashes a shown picture), in presentation order; the first most alone when given.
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
  std::vector<uint8_t> frame(size_t(w) * h * 3 / 2);
  // Through a plain pointer: the tests' own code is not optimised, where the vector's iterators are calls
  // for every byte (a 720p movie is hundreds of MB).
  const uint8_t* bytes = frame.data();
  const size_t n = frame.size();
  while (fread(frame.data(), 1, n, p) == n) {
    uint64_t x = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; i++) x = (x ^ bytes[i]) * 0x100000001b3ull;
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
