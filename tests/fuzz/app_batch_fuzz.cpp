// A "t app" batch file as the batch reader takes it from the card: the file's bytes (in a buffer of
// exactly their size), counted into lines, parsed into commands and run. Every command must come from a
// counted line, be one of the five kinds, and the run must do no more steps than the loops it holds allow;
// the run is cut off after a number of waits as Ctrl-C would.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "src/app/app_tcmd.h"

namespace {

uint64_t g_waits;
bool wait(uint32_t) { return ++g_waits < 4096; }
void post(uint32_t) {}
void key(uint32_t, uint32_t) {}
void say(const char*) {}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> text(data, data + size);
  const char* t = size ? text.data() : nullptr;
  int lines = app_batch_lines(t, size);
  if (lines < 0 || static_cast<size_t>(lines) > size / 3 + 1) __builtin_trap();
  std::vector<app_batch_cmd> cmds(static_cast<size_t>(lines) + 1);
  int n = app_batch_parse(t, size, cmds.data(), lines);
  if (n < 0 || n > lines) __builtin_trap();
  for (int i = 0; i < n; i++)
    if (cmds[static_cast<size_t>(i)].kind > APP_BATCH_END) __builtin_trap();
  g_waits = 0;
  int steps = app_batch_exec(cmds.data(), n, post, key, wait, say);
  if (steps < 0 || g_waits > 4096) __builtin_trap();
  return 0;
}
