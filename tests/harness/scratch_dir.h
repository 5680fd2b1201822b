#pragma once
// Scratch directories for one test program: made under $TMPDIR (else /tmp) and removed, with everything
// written into them, when the program ends. ctest runs every case in a process of its own, so a suite
// leaves nothing behind; a card image or board directory per case adds up to gigabytes otherwise.
// CAM_KEEP_SCRATCH=1 keeps them for a look after a failure.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace scratch_detail {

struct registry {
  pid_t owner = getpid();
  std::vector<std::string> dirs;
  ~registry() {
    // A forked child that leaves through exit() must not take its parent's directories with it.
    if (getpid() != owner || getenv("CAM_KEEP_SCRATCH")) return;
    std::error_code ec;
    for (const std::string& d : dirs) std::filesystem::remove_all(d, ec);
  }
};

inline registry& dirs() {
  static registry r;
  return r;
}

}   // namespace scratch_detail

// A new empty directory named PREFIX_XXXXXX; aborts when none can be made (nothing a test could do).
inline std::string scratch_dir(const std::string& prefix) {
  const char* base = getenv("TMPDIR");
  std::string path = std::string(base && *base ? base : "/tmp") + "/" + prefix + "_XXXXXX";
  if (!mkdtemp(path.data())) {
    std::perror(("scratch_dir: " + path).c_str());
    std::abort();
  }
  scratch_detail::dirs().dirs.push_back(path);
  return path;
}
