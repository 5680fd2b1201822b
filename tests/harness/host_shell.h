// For tests that run a host program (camsim, mtools, fsck.fat) and judge what it printed.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>

// Runs 'cmd' through the host shell and gives its standard output byte for byte (a tool's raw pictures
// or sound included); status, when asked for, gets the shell's wait status ("" and -1 when the shell
// could not be started).
inline std::string host_output(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (status) *status = -1;
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (status) *status = st;
  return out;
}

// What 'cmd' wrote on its standard output and error, with any NUL bytes (the console's string
// terminators) left out.
inline std::string host_shell(const std::string& cmd) {
  std::string out = host_output(cmd + " 2>&1");
  out.erase(std::remove(out.begin(), out.end(), '\0'), out.end());
  return out;
}

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The console's text of a camsim run whose debug prints ("[    4.350015] text" lines, written on stderr)
// were merged into it: each print taken out wherever it fell, also inside a console line.
inline std::string without_debug_prints(const std::string& merged) {
  std::string out;
  size_t i = 0;
  while (i < merged.size()) {
    if (merged[i] == '[') {
      size_t j = i + 1;
      while (j < merged.size() && merged[j] == ' ') j++;
      size_t digits = j;
      while (j < merged.size() && merged[j] >= '0' && merged[j] <= '9') j++;
      bool stamp = j > digits && j + 8 < merged.size() && merged[j] == '.';
      for (size_t k = 1; stamp && k <= 6; k++) stamp = merged[j + k] >= '0' && merged[j + k] <= '9';
      if (stamp && merged[j + 7] == ']' && merged[j + 8] == ' ') {
        size_t end = merged.find('\n', j);
        i = end == std::string::npos ? merged.size() : end + 1;
        continue;
      }
    }
    out.push_back(merged[i++]);
  }
  return out;
}

// camsim's boot line for a run whose pictures must not move with the 3A, which the camera runs from
// its first preview: the sensor's exposure and the white balance stay as they start.
inline const char CAMSIM_FIXED_EXPOSURE[] = " --cmdline aaa=off";

// ffmpeg as a judge runs it: every decoder (this option comes before each -i it applies to) and filter
// graph on one thread. The pictures and figures are the same on any number of threads; the threads'
// hand-overs cost processor time (a whole 720p movie's decode and filters about a fifth more on two
// processors, nearly twice as much on fifteen), and the tests run side by side.
inline const char FFMPEG_ONE_THREAD[] = "ffmpeg -filter_threads 1 -filter_complex_threads 1 -threads 1";
