// The shell's history file "a:\.history" read back from the internal flash drive, as the interactive
// shell reads it: at the operator's first line (or first Up key), into the history ring, which the
// same line then joins and the shell saves. The input is a mode byte, then the file's bytes (written
// onto a small FAT volume at a:). Mode bit 0: the operator presses Up first and browses the whole ring
// back and forth before Enter (otherwise types "ls"); bit 1: a line was typed while drive a: was not
// ready, so the ring holds it when the file is loaded; bit 2: there is no history file.
// After the save, every entry of the ring must be one whole line (its text, its LF, its NUL inside the
// slot), the ring must hold the file's newest loadable lines in their order (a last line without its LF
// counts, with one), the file must end with the ring's entries
// (what the next save appends to, and the next start loads), the editor's line must fit its buffer and every byte taken
// from pool 1 must be back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_card.h"
#include "fuzz_input.h"
#include "fuzz_shell.h"
#include "fuzz_task.h"
#include "quvsh.h"
#include "quvsh_history.h"
#include "src/storage/ff.h"

namespace {

const char* const HISTORY_FILE = "a:\\.history";

struct keys_t {
  const char* data;
  size_t size;
  size_t pos;
};
keys_t g_keys;

int keys_getc(void*, char* c, int) {
  if (g_keys.pos >= g_keys.size) return -1;
  *c = g_keys.data[g_keys.pos++];
  return uint8_t(*c);
}
int keys_putc(void*, int, int) { return 0; }
int keys_flush(void*) { return 0; }

quvsh_env* g_env;
bool g_drive_ready = true;

int flash_status(scardmgr_status* st) {
  int r = fuzz_card::card_status(st);
  st->present = g_drive_ready;
  return r;
}

void setup() {
  fuzz_task::firmware_pools();
  scardmgr_init();
  ff_init();
  fuzz_card::make('a', 512);
  fuzz_card::g_slot.status = flash_status;
  g_env = fuzz_shell::console_env(keys_getc, keys_putc, keys_flush);
}

// One line at the prompt as the interactive shell edits and saves it; true when it saved (a line that
// is not empty).
bool type_line(const std::string& keys) {
  g_keys = {keys.data(), keys.size(), 0};
  char line[256 + 16];
  memset(line, 0x55, sizeof line);
  int n = quvsh_line_edit(g_env, line, 254, 1);
  if (n > 254 || (n > 0 && (memchr(line, 0, 255) == nullptr || line[255] != 0x55))) __builtin_trap();
  if (n > 0) quvsh_history_save(g_env);
  return n > 0;
}

using fuzz_input::input_t;

void run_history(const void* arg) {
  const auto* in = static_cast<const input_t*>(arg);
  if (in->size == 0) return;
  uint8_t mode = in->data[0];
  fuzz_card::restore();
  g_drive_ready = true;
  bool no_file = mode & 4;
  if (!no_file) {
    FF_FILE* f = ff_fopen(HISTORY_FILE, "w");
    if (!f) __builtin_trap();
    if (in->size > 1 && ff_fwrite(in->data + 1, 1, in->size - 1, f) != int64_t(in->size - 1)) __builtin_trap();
    if (ff_fclose(f) != 0) __builtin_trap();
  }

  quvsh_history* h = g_env->history;
  memset(h->slots, 0, sizeof h->slots);
  h->oldest = h->head = h->browse = 0;
  h->enabled = 1;
  quvsh_stats.history_loaded = 0;
  SIZE before = fuzz_task::pool1_free();
  if (mode & 2) {
    g_drive_ready = false;
    type_line("pwd\r");
    g_drive_ready = true;
  }
  bool saved;
  if (mode & 1) {
    // Past the oldest entry, three down, one up again: the line recalled is run.
    std::string keys;
    for (int i = 0; i < QUVSH_HISTORY_SLOTS + 8; i++) keys += "\x1b[A";
    for (int i = 0; i < 3; i++) keys += "\x1b[B";
    saved = type_line(keys + "\x1b[A\r");
  } else {
    saved = type_line("ls\r");
  }
  if (!quvsh_stats.history_loaded) __builtin_trap();   // the drive is there: the file was read
  if (fuzz_task::pool1_free() != before) __builtin_trap();

  // The ring: indices in range, every entry a whole line within its slot, the head slot empty.
  for (int i : {h->oldest, h->head, h->browse})
    if (i < 0 || i >= QUVSH_HISTORY_SLOTS) __builtin_trap();
  if (h->slots[h->head][0] != 0) __builtin_trap();
  std::string entries;
  std::vector<std::string> ring;
  for (int i = h->oldest; i != h->head; i = (i + 1) % QUVSH_HISTORY_SLOTS) {
    const char* e = h->slots[i];
    size_t len = strnlen(e, QUVSH_HISTORY_LINE);
    if (len == 0 || len == size_t(QUVSH_HISTORY_LINE)) __builtin_trap();
    if (e[len - 1] != '\n' || memchr(e, '\n', len - 1) != nullptr) __builtin_trap();
    entries.append(e, len);
    ring.emplace_back(e, len);
  }
  // The ring holds the newest of the lines it had and the file's loadable lines (each with its LF,
  // under 256 bytes, without a NUL), then the line just run.
  std::vector<std::string> lines;
  if (mode & 2) lines.push_back("pwd\n");
  auto loadable = [](const std::string& l) {
    return l.size() < size_t(QUVSH_HISTORY_LINE) && l.find('\0') == std::string::npos;
  };
  size_t start = 1;
  for (size_t i = 1; !no_file && i < in->size; i++) {
    if (in->data[i] != '\n') continue;
    std::string l(reinterpret_cast<const char*>(in->data) + start, i + 1 - start);
    if (loadable(l)) lines.push_back(l);
    start = i + 1;
  }
  // A last line the power cut left without its LF is kept with one.
  if (!no_file && start < in->size) {
    std::string l = std::string(reinterpret_cast<const char*>(in->data) + start, in->size - start) + "\n";
    if (loadable(l)) lines.push_back(l);
  }
  size_t kept = ring.size() - (saved ? 1 : 0);
  if (ring.size() != std::min(lines.size() + (saved ? 1 : 0), size_t(QUVSH_HISTORY_SLOTS - 1))) __builtin_trap();
  if (!std::equal(ring.begin(), ring.begin() + long(kept), lines.end() - long(kept))) __builtin_trap();
  // Once saved, the file ends with the ring's entries: the next start loads them in this order.
  if (!saved) return;
  std::vector<uint8_t> bytes = fuzz_card::read_file(HISTORY_FILE);
  std::string text(bytes.begin(), bytes.end());
  if (text.size() < entries.size() || text.compare(text.size() - entries.size(), entries.size(), entries) != 0)
    __builtin_trap();
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (256u << 10)) return 0;   // the volume holds 512 KB
  input_t in{data, size};
  fuzz_task::run(setup, run_history, &in);
  return 0;
}
