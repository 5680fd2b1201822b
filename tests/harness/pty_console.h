// camsim in real time with its console on a pseudo-terminal, for tests that type at the camera as an
// operator at a serial terminal does.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/harness/scratch_dir.h"

// Reads from fd until 'want' has been seen after the first 'after' (empty: anywhere) or the wall-clock
// deadline passes; returns all read. One read may bring an echo and the answer behind it together.
inline std::string read_until_after(int fd, const std::string& after, const std::string& want, int ms) {
  std::string got;
  auto seen = [&] {
    size_t at = got.find(after);
    return at != std::string::npos && got.find(want, at + after.size()) != std::string::npos;
  };
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!seen() && std::chrono::steady_clock::now() < end) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 50) <= 0) continue;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; i++)
      if (buf[i]) got.push_back(buf[i]);
  }
  return got;
}

// Reads from fd until 'want' has been seen or the wall-clock deadline passes; returns all read.
inline std::string read_until(int fd, const std::string& want, int ms) { return read_until_after(fd, "", want, ms); }

// How long a test waits at most for what the camera owes it: the terminal's name, the banner, an echo,
// an answer. A loaded host runs the camera's real time far behind the wall clock, and every wait ends
// as soon as its text is there: the bound only decides how long a broken camera takes to fail.
constexpr int PTY_WAIT_MS = 60000;
// The camera's own limit for a run, in seconds of its time: generous for the same reason, since the
// camera is powered off as soon as the test is done with it.
constexpr int PTY_RUN_S = 60;

// Starts camsim (its path, a fresh board directory, extra options) for at most 'seconds' of real time
// and opens the terminal once the banner's prompt is there. The camera is powered off when the test is
// done with it, so that a run lasts as long as the test needs, not its whole limit.
struct pty_console {
  FILE* run = nullptr;
  int tty = -1;
  std::string banner;
  pty_console(const std::string& camsim, int seconds = PTY_RUN_S, const std::string& extra = "") {
    std::string dir = scratch_dir("camsim_pty");
    std::string cmd = camsim + " --direct --board " + dir + "/b --realtime --for " + std::to_string(seconds) +
                      " --console pty " + extra + " 2>&1";
    run = popen(cmd.c_str(), "r");
    if (!run) return;
    int out = fileno(run);
    std::string said = read_until_after(out, "console on ", "\n", PTY_WAIT_MS);
    size_t at = said.find("console on ");
    if (at == std::string::npos) return;
    std::string name = said.substr(at + 11);
    name = name.substr(0, name.find('\n'));
    tty = open(name.c_str(), O_RDWR | O_NOCTTY);
    if (tty >= 0) banner = read_until(tty, "a:\\> ", PTY_WAIT_MS);
  }
  ~pty_console() {
    if (tty >= 0) {
      type("poweroff yes\r");
      close(tty);
    }
    if (run) pclose(run);
  }
  bool type(const std::string& text) const {
    return write(tty, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
};
