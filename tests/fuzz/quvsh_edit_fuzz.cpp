// The shell's line editor on an untrusted key sequence from the serial console: lines are edited one
// after the other until the keys run out (then Enter ends the last one), with the history ring to
// browse. The first byte picks echo on or off and the line size (the shell's 254, or a short one).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_shell.h"
#include "fuzz_task.h"
#include "quvsh.h"
#include "quvsh_history.h"

namespace {

struct keys_t {
  const uint8_t* data;
  size_t size;
  size_t pos;
};
keys_t g_keys;

int keys_getc(void*, char* c, int) {
  *c = g_keys.pos < g_keys.size ? char(g_keys.data[g_keys.pos++]) : '\r';
  return uint8_t(*c);
}
int keys_putc(void*, int, int) { return 0; }
int keys_flush(void*) { return 0; }

quvsh_env* g_env;

void setup() {
  fuzz_task::make_pool1();
  g_env = fuzz_shell::console_env(keys_getc, keys_putc, keys_flush);
  quvsh_stats.history_loaded = 1;   // no flash drive here: nothing to load
}

void edit(const void*) {
  if (g_keys.size == 0) return;
  uint8_t mode = g_keys.data[g_keys.pos++];
  int echo = mode & 1;
  int size = mode & 2 ? 8 : 254;
  quvsh_history* h = g_env->history;
  memset(h->slots, 0, sizeof h->slots);
  h->oldest = h->head = h->browse = 0;
  h->enabled = 1;
  char line[256 + 16];
  // Each line takes at least one key; a bounded number of lines whatever the editor does.
  for (size_t lines = 0; g_keys.pos < g_keys.size && lines <= g_keys.size; lines++) {
    memset(line, 0x55, sizeof line);
    int r = quvsh_line_edit(g_env, line, size, echo);
    // The shell's buffer holds the size it passes and the NUL after it.
    if (r > size) __builtin_trap();
    if (r > 0 && (memchr(line, 0, size_t(size) + 1) == nullptr || line[size + 1] != 0x55)) __builtin_trap();
  }
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_keys = {data, size, 0};
  fuzz_task::run(setup, edit, nullptr);
  return 0;
}
