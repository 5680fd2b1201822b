// A camsim run read line by line as it goes: each debug print (and each event script's echo) with its
// simulated time (its stamp), the host seconds since the run started (when it reached this reader) and
// the runner's host CPU seconds then (all its threads), for spans timed each way.
#pragma once

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "camsim_runner.h"

// One debug print: its simulated seconds, the host seconds since the run started and the runner's host
// CPU seconds when it came (-1 when they could not be read).
struct stamped_line {
  double sim = -1, host = 0, cpu = -1;
  std::string text;
};

// The user and system time of process 'pid' (every thread of it), -1 when it cannot be read.
inline double process_cpu_s(long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t name_end = all.rfind(')');   // the command's name may hold spaces
  if (name_end == std::string::npos) return -1;
  unsigned long long utime = 0, stime = 0;
  // Fields 3 (state) to 15 (stime) after the name.
  if (sscanf(all.c_str() + name_end + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
    return -1;
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The runner with 'args' and --debug-print, its console output thrown away; the prints as they came. The
// run's exit status into *status and the host CPU seconds of what it ran into *cpu when they are given.
inline std::vector<stamped_line> run_stamped(const std::string& args, int* status = nullptr, double* cpu = nullptr) {
  std::vector<stamped_line> lines;
  double cpu0 = children_cpu_s();
  // The shell says its process id, which the runner keeps (exec).
  FILE* p = popen(
      ("echo $$; exec '" + camsim_runner() + "' " + args + " --debug-print </dev/null 2>&1 >/dev/null").c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return lines;
  }
  auto t0 = std::chrono::steady_clock::now();
  std::string line;
  long pid = 0;
  for (int c; (c = fgetc(p)) != EOF;) {
    if (c == '\0') continue;
    if (c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    stamped_line l;
    l.host = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (pid == 0) {
      pid = atol(line.c_str());
      line.clear();
      continue;
    }
    l.cpu = process_cpu_s(pid);
    if (sscanf(line.c_str(), "[ %lf]", &l.sim) != 1) sscanf(line.c_str(), "camsim: [%lf]", &l.sim);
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
