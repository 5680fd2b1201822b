// What the benchmarks that time camsim from outside share: the runner they start (this build's, or
// another one named by CAMSIM, to set two builds side by side), a fresh board directory with its card, and a
// file read whole.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

inline std::string camsim_runner() {
  const char* other = getenv("CAMSIM");
  return other && *other ? other : CAMSIM_PATH;
}

// DIR/b with a new 256 MB FAT32 card image (sdcard.img), DIR under TMPDIR named by 'name' and the
// process; "" when the card cannot be made.
inline std::string camsim_fresh_board(const std::string& name) {
  std::string dir =
      std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/" + name + "." + std::to_string(getpid());
  std::string board = dir + "/b";
  if (system(("rm -rf " + dir + " && mkdir -p " + board + " && truncate -s 256M " + board +
              "/sdcard.img && mkfs.fat -F 32 " + board + "/sdcard.img >/dev/null")
                 .c_str()) != 0)
    return "";
  return dir;
}

inline std::string read_whole_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
