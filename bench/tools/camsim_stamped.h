// A camsim run read line by line as it goes: each debug print with its simulated time (its stamp) and
// the host seconds since the run started (when it reached this reader), for spans timed both ways.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "camsim_runner.h"

// One debug print: its simulated seconds and the host seconds since the run started.
struct stamped_line {
  double sim = -1, host = 0;
  std::string text;
};

// The runner with 'args' and --debug-print, its console output thrown away; the prints as they came. The
// run's exit status into *status and the host CPU seconds of what it ran into *cpu when they are given.
inline std::vector<stamped_line> run_stamped(const std::string& args, int* status = nullptr, double* cpu = nullptr) {
  std::vector<stamped_line> lines;
  double cpu0 = children_cpu_s();
  FILE* p = popen(("'" + camsim_runner() + "' " + args + " --debug-print </dev/null 2>&1 >/dev/null").c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return lines;
  }
  auto t0 = std::chrono::steady_clock::now();
  std::string line;
  for (int c; (c = fgetc(p)) != EOF;) {
    if (c == '\0') continue;
    if (c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    stamped_line l;
    l.host = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    sscanf(line.c_str(), "[ %lf]", &l.sim);
    l.text = line;
    lines.push_back(l);
    line.clear();
  }
  int st = pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  if (cpu) *cpu = children_cpu_s() - cpu0;
  return lines;
}

// The first stamped print at or after 'from' holding 'text', or null.
inline const stamped_line* first_with(const std::vector<stamped_line>& lines, const std::string& text,
                                      const stamped_line* from = nullptr) {
  for (size_t i = from ? static_cast<size_t>(from - lines.data()) : 0; i < lines.size(); i++)
    if (lines[i].sim >= 0 && lines[i].text.find(text) != std::string::npos) return &lines[i];
  return nullptr;
}
inline const stamped_line* last_with(const std::vector<stamped_line>& lines, const std::string& text) {
  for (size_t i = lines.size(); i-- > 0;)
    if (lines[i].sim >= 0 && lines[i].text.find(text) != std::string::npos) return &lines[i];
  return nullptr;
}
