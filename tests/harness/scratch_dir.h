#pragma once
// Scratch directories for one test program: made under a base directory ($TMPDIR, else /tmp, unless the
// caller names one, e.g. /dev/shm for card images worked on in memory) and removed, with everything written
// into them, when the program ends. ctest runs every case in a process of its own, so a suite leaves nothing
// behind; a card image or board directory per case adds up to gigabytes otherwise.
// A program that ends without its exit handlers (killed by a timeout, or a child leaving by _exit) leaves its
// directories behind; each name carries its process id, so the next program making one of that prefix removes
// those of dead processes.
// CAM_KEEP_SCRATCH=1 keeps them for a look after a failure.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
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

inline std::string default_base() {
  const char* base = getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

// Removes BASE/PREFIX.PID.XXXXXX of every PID no longer running.
inline void remove_orphans(const std::string& prefix, const std::string& base) {
  if (getenv("CAM_KEEP_SCRATCH")) return;
  std::error_code ec;
  const std::string lead = prefix + ".";
  for (const auto& e : std::filesystem::directory_iterator(base, ec)) {
    std::string name = e.path().filename().string();
    if (name.compare(0, lead.size(), lead) != 0) continue;
    const char* digits = name.c_str() + lead.size();
    char* end = nullptr;
    long pid = strtol(digits, &end, 10);
    if (end == digits || *end != '.' || pid <= 0 || std::string(end + 1).size() != 6) continue;
    if (kill(pid_t(pid), 0) != 0 && errno == ESRCH) std::filesystem::remove_all(e.path(), ec);
  }
}

}   // namespace scratch_detail

// A new empty directory BASE/PREFIX.PID.XXXXXX; aborts when none can be made (nothing a test could do).
inline std::string scratch_dir(const std::string& prefix, const std::string& base = scratch_detail::default_base()) {
  scratch_detail::remove_orphans(prefix, base);
  std::string path = base + "/" + prefix + "." + std::to_string(getpid()) + ".XXXXXX";
  if (!mkdtemp(path.data())) {
    std::perror(("scratch_dir: " + path).c_str());
    std::abort();
  }
  scratch_detail::dirs().dirs.push_back(path);
  return path;
}
