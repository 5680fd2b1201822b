// For tests that run a host program (camsim, mtools, fsck.fat) and judge what it printed.
#pragma once

#include <cstdio>
#include <string>

// Runs 'cmd' through the host shell and gives what it wrote on its standard output and error, with any
// NUL bytes (the console's string terminators) left out.
inline std::string host_shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    for (size_t i = 0; i < n; i++)
      if (buf[i]) out.push_back(buf[i]);
  pclose(p);
  return out;
}

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
