// What the benchmarks that time camsim from outside share: the runner they start (this build's, or
// another one named by CAMSIM, to set two builds side by side), a fresh board directory with its card, and a
// file read whole.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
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

// Host CPU time (user and system) of every child process waited for so far.
inline double children_cpu_s() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs cmd once: its wall seconds into *wall and the host CPU seconds of what it ran into *cpu; the
// status system() gives.
inline int timed_system(const std::string& cmd, double* wall, double* cpu) {
  double cpu0 = children_cpu_s();
  auto t0 = std::chrono::steady_clock::now();
  int status = system(cmd.c_str());
  *wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  *cpu = children_cpu_s() - cpu0;
  return status;
}

inline std::string read_whole_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
