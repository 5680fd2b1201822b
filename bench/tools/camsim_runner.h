// What the benchmarks that time camsim from outside share: the runner they start (this build's, or
// another one named by CAMSIM, to set two builds side by side) and a file read whole.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

inline std::string camsim_runner() {
  const char* other = getenv("CAMSIM");
  return other && *other ? other : CAMSIM_PATH;
}

inline std::string read_whole_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
